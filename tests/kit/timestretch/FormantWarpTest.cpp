/*
 * Checks formantWarp, which, once configured with a pitch shift in cents and an amount, multiplies
 * each bin of a stereo magnitude spectrum by a gain read from a shifted bin. The gains are
 * smoothed across bins, then everything is rescaled so the total of the bins that survive the
 * shift is kept. The tests cover the configuration table: the active range, the warped bin count
 * K, the 16.16 fixed-point read step and the smoothing weight. They also cover the raw gains,
 * agreement with a double-precision reference, where a smooth envelope ends up, the bounds of
 * every warped read, degenerate sizes, and that configure and process never allocate.
 */
#include "kit/timestretch/formantWarp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/AllocationCounter.h"

using namespace Quarrytone;

namespace {

// A 2048-point transform gives 1024 magnitude bins per channel, and the table values below assume
// this size.
constexpr int32_t kN = 2048;
constexpr int32_t kB = kN / 2;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FormantWarp, ConfigureTable) {
    struct Case {
        int32_t cents;
        float amount;
        bool active;
        int32_t K;     // checked when active
        int32_t step;  // checked when active
    };
    // With s = 2^(cents x min(amount, 1) / 1200), step is s in 16.16 fixed point and K is the
    // number of bins read. At 1200 cents s = 2, so step = 2 x 65536 = 131072 and K = 1024 / 2 =
    // 512. At -1200 cents s = 0.5, so step = 32768 and all 1024 bins are read.
    const Case cases[] = {
        {49, 1.0f, false, 0, 0},
        {-49, 1.0f, false, 0, 0},
        {0, 1.0f, false, 0, 0},
        {1200, 0.0f, false, 0, 0},
        {1200, kNaN, false, 0, 0},
        {1200, -0.5f, false, 0, 0},
        {50, 1.0f, true, -1, -1},
        {-50, 1.0f, true, -1, -1},
        {1200, 1.0f, true, 512, 131072},
        {-1200, 1.0f, true, 1024, 32768},
        // s = ratio^amount = sqrt(2): the envelope moves half the shift.
        {1200, 0.5f, true, 724, 92681},
        {2400, 1.0f, true, 256, 262144},
        {-2400, 1.0f, true, 1024, 16384},
        {2400, 0.5f, true, 512, 131072},
        // Amounts above 1 act as 1.
        {1200, 2.0f, true, 512, 131072},
        {1200, std::numeric_limits<float>::infinity(), true, 512, 131072},
    };
    for (const Case& c : cases) {
        formantWarp w(kN);
        EXPECT_EQ(w.bins(), kB);
        w.configure(c.cents, c.amount);
        EXPECT_EQ(w.isActive(), c.active) << c.cents << " " << c.amount;
        // A K of -1 marks the rows at the 50-cent edge, where only the active flag is checked.
        if (c.active && c.K >= 0) {
            EXPECT_EQ(w.warpedBins(), c.K) << c.cents << " " << c.amount;
            EXPECT_EQ(w.warpStep(), c.step) << c.cents << " " << c.amount;
        }
    }

    // The smoothing weight x = 0.01 + 0.19 x amount.
    formantWarp w(kN);
    // 0.01 + 0.19 x 1 = 0.2, 0.01 + 0.19 x 0.5 = 0.105, and 0.01 + 0.19 x 0.01 = 0.0119.
    w.configure(1200, 1.0f);
    EXPECT_FLOAT_EQ(w.smoothingWeight(), 0.2f);
    w.configure(1200, 0.5f);
    EXPECT_FLOAT_EQ(w.smoothingWeight(), 0.105f);
    w.configure(1200, 0.01f);
    EXPECT_FLOAT_EQ(w.smoothingWeight(), 0.0119f);
}

TEST(FormantWarp, InactiveKeepsSettingsAndLeavesMagnitudesAlone) {
    formantWarp w(kN);
    w.configure(1200, 1.0f);
    ASSERT_TRUE(w.isActive());
    w.configure(30, 1.0f);  // counts as 0 cents
    EXPECT_FALSE(w.isActive());
    // Turning inactive leaves K and the step from the last active configuration in place.
    EXPECT_EQ(w.warpedBins(), 512);
    EXPECT_EQ(w.warpStep(), 131072);
    w.configure(-700, kNaN);
    EXPECT_FALSE(w.isActive());
    EXPECT_EQ(w.warpedBins(), 512);

    std::vector<float> l(kB), r(kB);
    for (int32_t k = 0; k < kB; ++k) {
        l[static_cast<size_t>(k)] = 1.0f + static_cast<float>(k % 7);
        r[static_cast<size_t>(k)] = 0.5f * static_cast<float>(k % 3);
    }
    const std::vector<float> l0 = l, r0 = r;
    // While inactive, process must leave both channels unchanged bit for bit.
    w.process(l.data(), r.data());
    EXPECT_EQ(l, l0);
    EXPECT_EQ(r, r0);

    // A null channel does nothing, even while active.
    w.configure(1200, 1.0f);
    w.process(nullptr, r.data());
    w.process(l.data(), nullptr);
    EXPECT_EQ(l, l0);
    EXPECT_EQ(r, r0);
}

TEST(FormantWarp, GainsBeforeSmoothing) {
    // s = 2 (one octave at amount 1): bin k reads the level at bin 2k.
    {
        formantWarp w(kN);
        w.configure(1200, 1.0f);
        std::vector<float> l(kB, 0.005f), r(kB, 0.005f);
        l[10] = r[10] = 0.5f;  // c = 1
        l[20] = r[20] = 1.5f;  // w = 3: gain 3
        l[40] = r[40] = 0.0f;  // c = 0
        l[80] = r[80] = 50.0f; // w = 100: capped at 500
        l[41] = r[41] = 0.001f;
        l[82] = r[82] = 0.3f;  // 0.6 / 0.002 = 300: under the cap
        w.process(l.data(), r.data());
        // gains() holds the raw per-bin ratio w / c before smoothing, where c = l[k] + r[k] and w
        // is the same sum at the source bin.
        const float* g = w.gains();
        // Bin 10 has c = 0.5 + 0.5 = 1 and w = 1.5 + 1.5 = 3, giving 3. Bin 100 reads bin 200 on
        // the floor, so 0.01 / 0.01 = 1.
        EXPECT_FLOAT_EQ(g[10], 3.0f);
        EXPECT_EQ(g[40], formantWarp::gainCap);
        EXPECT_FLOAT_EQ(g[41], 300.0f);
        EXPECT_FLOAT_EQ(g[100], 1.0f);
        // Bins from K = 512 upward have no source below B, so their gain is 0.
        for (int32_t k = 512; k < kB; ++k) ASSERT_EQ(g[k], 0.0f) << k;
    }
    // s = sqrt(2): K = 724 is not a whole number of 16-bin blocks. Bins of whole
    // blocks divide by max(c, 2^-20), the last four by c + 2^-20; both cap at 500.
    {
        formantWarp w(kN);
        w.configure(1200, 0.5f);
        ASSERT_EQ(w.warpedBins(), 724);
        const int64_t step = w.warpStep();
        // This recomputes the fixed-point read index so that the test values land on the exact
        // source bins the warp reads.
        auto warped = [step](int32_t k) { return static_cast<size_t>((k * step) >> 16); };
        ASSERT_EQ(warped(722), 1021u);
        ASSERT_EQ(warped(723), 1022u);
        ASSERT_EQ(warped(700), 989u);
        // K & ~15 = 720, so bins 720 to 723 form the tail and bin 700 lies in a whole block.
        std::vector<float> l(kB, 0.25f), r(kB, 0.25f);
        l[722] = r[722] = 0.0f;  // a zero bin under a loud one: capped
        l[1021] = r[1021] = 10.0f;
        // c = 2^-20 under w = 2^-15: 32 in a whole block, 16 in the tail.
        l[700] = r[700] = 0x1p-21f;
        l[989] = r[989] = 0x1p-16f;
        l[723] = r[723] = 0x1p-21f;
        l[1022] = r[1022] = 0x1p-16f;
        w.process(l.data(), r.data());
        const float* g = w.gains();
        EXPECT_EQ(g[722], formantWarp::gainCap);
        // Bin 700 gives 2^-15 / max(2^-20, 2^-20) = 32. Tail bin 723 gives 2^-15 / (2^-20 + 2^-20)
        // = 16.
        EXPECT_EQ(g[700], 32.0f);
        EXPECT_EQ(g[723], 16.0f);
        EXPECT_FLOAT_EQ(g[650], 1.0f);
        for (int32_t k = 724; k < kB; ++k) ASSERT_EQ(g[k], 0.0f) << k;
    }
}

// The warp in double with the smoothing as a plain per-bin recurrence.
void referenceWarp(int32_t B, int32_t K, int32_t step, double x, std::vector<double>& L,
                   std::vector<double>& R) {
    const double tiny = std::ldexp(1.0, -20);
    std::vector<double> g(static_cast<size_t>(B), 0.0);
    // Only bins below K add to the input total; the same sum is kept as keptInput in the test
    // below.
    double inputSum = tiny;
    // whole rounds K down to a multiple of 16 (724 gives 720), mirroring the block and tail
    // divisor rule checked in GainsBeforeSmoothing.
    const int32_t whole = K & ~15;
    for (int32_t k = 0; k < K; ++k) {
        const size_t at = static_cast<size_t>((static_cast<int64_t>(k) * step) >> 16);
        const double w = L[at] + R[at];
        const double c = L[static_cast<size_t>(k)] + R[static_cast<size_t>(k)];
        inputSum += c;
        const double q = k < whole ? w / std::max(c, tiny) : w / (c + tiny);
        g[static_cast<size_t>(k)] = std::min(500.0, q);
    }
    // The one-pole smoother starts at gain 1 and runs over all B bins, so bins at and above K,
    // whose raw gain is 0, decay instead of dropping at once. Starting newSum at 4 x tiny keeps
    // the division below finite.
    double y = 1.0, newSum = 4.0 * tiny;
    for (int32_t k = 0; k < B; ++k) {
        y = x * g[static_cast<size_t>(k)] + (1.0 - x) * y;
        L[static_cast<size_t>(k)] *= y;
        R[static_cast<size_t>(k)] *= y;
        newSum += L[static_cast<size_t>(k)] + R[static_cast<size_t>(k)];
    }
    // Scaling by inputSum / newSum makes the output total equal the input total of the bins below
    // K.
    const double scale = inputSum / newSum;
    for (int32_t k = 0; k < B; ++k) {
        L[static_cast<size_t>(k)] *= scale;
        R[static_cast<size_t>(k)] *= scale;
    }
}

TEST(FormantWarp, MatchesPerBinRecurrenceAndKeepsTheTotal) {
    struct Case {
        int32_t N;
        int32_t cents;
        float amount;
    };
    // Sizes run from 6 (three bins, all in the tail) to 8192, so both the block rule and the tail
    // rule are compared.
    const Case cases[] = {
        {2048, 1200, 1.0f}, {2048, -1200, 1.0f}, {2048, 1200, 0.5f}, {2048, 300, 0.75f},
        {2048, -700, 0.2f}, {2048, 2400, 0.01f}, {512, 50, 1.0f},   {8192, -2400, 1.0f},
        {40, 700, 1.0f},    {6, 1200, 1.0f},
    };
    // The fixed seed repeats the same partials on every run.
    std::mt19937 rng(21);
    for (const Case& c : cases) {
        const int32_t B = c.N / 2;
        formantWarp w(c.N);
        w.configure(c.cents, c.amount);
        ASSERT_TRUE(w.isActive());
        // A smooth envelope with ragged partials on it.
        std::uniform_real_distribution<float> u(0.2f, 1.0f);
        std::vector<float> l(static_cast<size_t>(B)), r(static_cast<size_t>(B));
        for (int32_t k = 0; k < B; ++k) {
            const float env = 0.05f + std::exp(-std::pow((static_cast<float>(k) - 0.1f * B) / (0.05f * B + 1), 2.0f)) +
                              0.5f * std::exp(-std::pow((static_cast<float>(k) - 0.3f * B) / (0.08f * B + 1), 2.0f));
            l[static_cast<size_t>(k)] = env * u(rng);
            r[static_cast<size_t>(k)] = env * u(rng);
        }
        std::vector<double> L(l.begin(), l.end()), R(r.begin(), r.end());
        double keptInput = 0.0;
        // Only bins below K count, since the rescaling preserves exactly that total.
        for (int32_t k = 0; k < w.warpedBins(); ++k) keptInput += L[static_cast<size_t>(k)] + R[static_cast<size_t>(k)];
        referenceWarp(B, w.warpedBins(), w.warpStep(), static_cast<double>(w.smoothingWeight()), L, R);
        w.process(l.data(), r.data());
        double total = 0.0;
        for (int32_t k = 0; k < B; ++k) {
            const size_t i = static_cast<size_t>(k);
            // The relative 1e-4 tolerance covers float versus double rounding, and the 1e-9 floor
            // covers bins near zero.
            ASSERT_NEAR(l[i], L[i], 1e-4 * std::fabs(L[i]) + 1e-9) << c.N << " " << c.cents << " bin " << k;
            ASSERT_NEAR(r[i], R[i], 1e-4 * std::fabs(R[i]) + 1e-9) << c.N << " " << c.cents << " bin " << k;
            total += static_cast<double>(l[i]) + static_cast<double>(r[i]);
        }
        // The total of the bins that survive the shift is kept.
        EXPECT_NEAR(total, keptInput, 1e-4 * keptInput) << c.N << " " << c.cents;
    }
}

TEST(FormantWarp, SmoothEnvelopeMovesToHundredOverS) {
    // A bump at bin 100 on a 0.01 floor, L = R. After the warp the bump sits at
    // 100 / s, so that moving bin k to k x ratio puts it back near 100 x ratio^(1 - amount);
    // the upward smoothing lets it lag by at most 2 / x bins.
    struct Case {
        int32_t cents;
        float amount;
        int32_t lowest;
        int32_t highest;
    };
    // In the third row s = sqrt 2 puts the bump near 70.7, and x = 0.105 allows a lag of 2 / x,
    // about 19 bins, hence the upper limit of 90.
    const Case cases[] = {
        {1200, 1.0f, 50, 60},
        {-1200, 1.0f, 200, 210},
        {1200, 0.5f, 71, 90},
    };
    for (const Case& c : cases) {
        formantWarp w(kN);
        w.configure(c.cents, c.amount);
        std::vector<float> l(kB), r(kB);
        for (int32_t k = 0; k < kB; ++k) {
            const float d = (static_cast<float>(k) - 100.0f) / 20.0f;
            l[static_cast<size_t>(k)] = r[static_cast<size_t>(k)] = 0.01f + std::exp(-0.5f * d * d);
        }
        w.process(l.data(), r.data());
        const int32_t peak = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
        EXPECT_GE(peak, c.lowest) << c.cents << " " << c.amount;
        EXPECT_LE(peak, c.highest) << c.cents << " " << c.amount;
        const double s = std::exp2(c.amount * c.cents / 1200.0);
        const double x = 0.01 + 0.19 * c.amount;
        EXPECT_GE(peak, std::floor(100.0 / s));
        EXPECT_LE(peak, 100.0 / s + 2.0 / x);
        // The input has L = R and both channels take the same gain per bin, so they stay equal.
        EXPECT_EQ(l, r);
    }
}

TEST(FormantWarp, WarpedReadsStayInsideTheBins) {
    // Every configuration the stretcher can make, and far beyond it: the last
    // warped read is below B.
    for (int32_t N : {512, 2048, 8192}) {
        formantWarp w(N);
        for (float amount : {0.01f, 0.25f, 0.5f, 0.99f, 1.0f}) {
            // Every cent from -2400 to 2400 is tried for each size and amount; inactive settings
            // are skipped because process leaves them alone.
            for (int32_t cents = -2400; cents <= 2400; ++cents) {
                w.configure(cents, amount);
                if (!w.isActive()) continue;
                const int32_t K = w.warpedBins();
                ASSERT_GE(K, 0);
                ASSERT_LE(K, N / 2);
                if (K > 0) {
                    // The largest source index is (K - 1) x step >> 16, computed in 64 bits so the
                    // product cannot overflow.
                    ASSERT_LT((static_cast<int64_t>(K - 1) * w.warpStep()) >> 16, N / 2)
                        << N << " " << cents << " " << amount;
                }
            }
        }
        // Cents near INT_MIN and INT_MAX must still give an active warp with K and step in range.
        for (int32_t cents : {INT_MIN, -2147483640, -100000, 100000, INT_MAX}) {
            w.configure(cents, 1.0f);
            ASSERT_TRUE(w.isActive());
            ASSERT_GE(w.warpedBins(), 0);
            ASSERT_LE(w.warpedBins(), N / 2);
            ASSERT_GE(w.warpStep(), 0);
            if (w.warpedBins() > 0) {
                ASSERT_LT((static_cast<int64_t>(w.warpedBins() - 1) * w.warpStep()) >> 16, N / 2);
            }
        }
    }
}

TEST(FormantWarp, ExtremeShiftsProcessInBoundsAndFinite) {
    // The arrays are exactly B long, so an address sanitizer build catches any read
    // or write past them.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (int32_t N : {512, 2048, 8192}) {
        const size_t B = static_cast<size_t>(N / 2);
        for (int32_t cents : {-2400, 2400, -2399, 2399, 50, -50, -2147483640, INT_MAX}) {
            for (float amount : {0.01f, 1.0f}) {
                formantWarp w(N);
                w.configure(cents, amount);
                std::vector<float> l(B), r(B);
                for (size_t k = 0; k < B; ++k) {
                    l[k] = u(rng);
                    // Zeros in every fifth right-channel bin put small sums under the gain
                    // divisor.
                    r[k] = (k % 5 == 0) ? 0.0f : u(rng);
                }
                w.process(l.data(), r.data());
                for (size_t k = 0; k < B; ++k) {
                    ASSERT_TRUE(std::isfinite(l[k]) && std::isfinite(r[k])) << N << " " << cents << " " << amount;
                    ASSERT_GE(l[k], 0.0f);
                }
            }
        }
    }
}

TEST(FormantWarp, DegenerateSizes) {
    // bins() is N / 2 for positive N and 0 otherwise, so only N = 2 has a bin.
    for (int32_t N : {0, -4, 1, 2}) {
        formantWarp w(N);
        EXPECT_EQ(w.bins(), N > 0 ? N / 2 : 0);
        w.configure(1200, 1.0f);
        // One-element arrays are enough because bins() is at most 1 for these sizes.
        float l[1] = {1.0f}, r[1] = {1.0f};
        w.process(l, r);
        EXPECT_TRUE(std::isfinite(l[0]));
    }
}

TEST(FormantWarp, ConfigureAndProcessAllocateNothing) {
    formantWarp w(kN);
    std::vector<float> l(kB, 0.5f), r(kB, 0.25f);
    // Allocations are counted only from here on, after the warp and the buffers have been built.
    qt::test::AllocationScope scope;
    for (int i = 0; i < 50; ++i) {
        // Cents run from -2400 to 2353 in steps of 97 and the amount from 0 to 0.98, so the first
        // call is inactive and later ones mix settings.
        w.configure(-2400 + 97 * i, 0.02f * static_cast<float>(i));
        w.process(l.data(), r.data());
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
