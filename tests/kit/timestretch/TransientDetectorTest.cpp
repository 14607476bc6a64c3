/*
 * Tests a rolling 19-value percentile and a transient detector that uses two of them.
 * runningPercentile turns a percent into a rank from 0 to 18, starts from nineteen zeros, and
 * returns that rank of its window after each push; it is checked against a sort-everything model,
 * including NaN and infinite input. transientDetector::analyse takes one frame of left and right
 * magnitudes (N / 4 bins each, either pointer may be null), sets the silent and percussive flags
 * and returns a value; its own state includes the previous magnitudes, a weighted energy sum, the
 * onset value, a rise count and the two percentiles. The tests pin its first and second frames,
 * the 3 dB rising-share rule, the onset peak, what reset keeps, non-finite and null input, tiny
 * sizes, equal bits on every vector path, and that analysing allocates nothing.
 */
#include "kit/timestretch/transientDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kit/foundation/VectorPath.h"
#include "support/AllocationCounter.h"
#include "support/VectorPathCap.h"

using namespace Quarrytone;

namespace {

// ---- runningPercentile --------------------------------------------------------

// The obvious model: the last 19 values (zeros before the first push), sorted.
struct NaivePercentile {
    // Starts as nineteen zeros, as the percentile does before any push; each push drops the oldest
    // value, appends the new one and reads the rank from a sorted copy.
    explicit NaivePercentile(int rank) : rank(rank), window(19, 0.0f) {}
    float push(float v) {
        window.erase(window.begin());
        window.push_back(v);
        std::vector<float> s = window;
        std::sort(s.begin(), s.end());
        return s[static_cast<size_t>(rank)];
    }
    int rank;
    std::vector<float> window;
};

// At 85 percent the rank is 16: after pushing 1, 2 and 3 the sorted window is sixteen zeros then
// 1, 2, 3, so index 16 first reaches 1 on the third push. Once full, index 16 of 19 ascending
// values is the newest minus two.
TEST(TransientDetectorPercentile, AscendingRunGivesZerosThenTrailsByTwo) {
    runningPercentile p(85.0f);
    EXPECT_EQ(p.rank(), 16);
    // 16 zeros still fill the lower ranks after three pushes.
    const float expected[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(p.push(static_cast<float>(i + 1)), expected[i]) << "after value " << i + 1;
    }
    // After the 19th value the window holds 1..19; now it holds 3..21 in order.
    for (int i = 0; i < 19; ++i) EXPECT_EQ(p.sortedValues()[i], static_cast<float>(i + 3));
}

TEST(TransientDetectorPercentile, RanksFromPercent) {
    struct Case {
        float percent;
        int32_t rank;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Ranks run 0 to 18: percents past 100 clamp to 18, and negatives or NaN give 0.
    const Case cases[] = {{85.0f, 16}, {90.0f, 17}, {0.0f, 0},    {50.0f, 9},
                          {100.0f, 18}, {250.0f, 18}, {-5.0f, 0}, {nan, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(runningPercentile(c.percent).rank(), c.rank) << c.percent;
    }
}

// Four runs: 40 down through zero to -10, a duplicate-heavy run, 400 values drawn from seven
// half-steps, and 430 wide values with both infinities in the middle. Every push must equal the
// model's, at each of four percents.
TEST(TransientDetectorPercentile, MatchesSortedWindowOnDescendingDuplicateAndMixedRuns) {
    std::vector<std::vector<float>> runs;
    std::vector<float> descending;
    for (int i = 40; i >= -10; --i) descending.push_back(static_cast<float>(i));
    runs.push_back(descending);
    runs.push_back({5, 5, 5, 3, 3, 7, 7, 7, 7, 0, 0, 5, 3, 3, 3, 9, 9, 9, 9, 9, 9, 9, 9,
                    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1, 1, 1, 1, 5, 5});
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> few(-3, 3);  // many repeats, negatives and zeros
    std::vector<float> mixed;
    for (int i = 0; i < 400; ++i) mixed.push_back(static_cast<float>(few(rng)) * 0.5f);
    runs.push_back(mixed);
    std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
    std::vector<float> spread;
    for (int i = 0; i < 400; ++i) spread.push_back(wide(rng));
    spread.push_back(std::numeric_limits<float>::infinity());
    spread.push_back(-std::numeric_limits<float>::infinity());
    for (int i = 0; i < 30; ++i) spread.push_back(wide(rng));
    runs.push_back(spread);

    for (float percent : {85.0f, 90.0f, 0.0f, 100.0f}) {
        for (size_t r = 0; r < runs.size(); ++r) {
            runningPercentile p(percent);
            NaivePercentile model(p.rank());
            for (size_t i = 0; i < runs[r].size(); ++i) {
                ASSERT_EQ(p.push(runs[r][i]), model.push(runs[r][i]))
                    << "percent " << percent << " run " << r << " push " << i;
            }
            // The sorted copy must still be ascending after all the inserts and removals.
            ASSERT_TRUE(std::is_sorted(p.sortedValues(), p.sortedValues() + 19));
        }
    }
}

TEST(TransientDetectorPercentile, DescendingRunValues) {
    // 19, 18, 17: sixteen zeros, then 17, 18, 19.
    runningPercentile p(85.0f);
    EXPECT_EQ(p.push(19.0f), 0.0f);
    EXPECT_EQ(p.push(18.0f), 0.0f);
    EXPECT_EQ(p.push(17.0f), 17.0f);
    EXPECT_EQ(p.push(16.0f), 17.0f);  // 0 x 15, 16, 17, 18, 19: rank 16 is 17
}

// After 30 pushes and a reset, 90 percent still means rank 17 and both arrays are zero again. The
// window is then eighteen zeros and 1, giving 0 at rank 17, then seventeen zeros, 1 and 2, giving
// 1.
TEST(TransientDetectorPercentile, ResetRefillsZerosAndKeepsRank) {
    runningPercentile p(90.0f);
    for (int i = 0; i < 30; ++i) p.push(static_cast<float>(i));
    p.reset();
    EXPECT_EQ(p.rank(), 17);
    EXPECT_EQ(p.writePosition(), 18u);
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(p.sortedValues()[i], 0.0f);
        EXPECT_EQ(p.ringValues()[i], 0.0f);
    }
    EXPECT_EQ(p.push(1.0f), 0.0f);
    EXPECT_EQ(p.push(2.0f), 1.0f);
}

// NaN arrives every seventh push; the model is fed 0 in its place, and the sorted array must never
// hold a NaN, even after that value leaves the window.
TEST(TransientDetectorPercentile, NaNEntersAsZeroAndLeavesCleanly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    runningPercentile p(85.0f);
    NaivePercentile model(16);
    for (int i = 0; i < 60; ++i) {
        const float v = (i % 7 == 3) ? nan : static_cast<float>(i % 11);
        ASSERT_EQ(p.push(v), model.push(std::isnan(v) ? 0.0f : v)) << i;
        for (int j = 0; j < 19; ++j) ASSERT_FALSE(std::isnan(p.sortedValues()[j]));
    }
}

// ---- transientDetector --------------------------------------------------------

constexpr uint32_t kN = 2048;
// k3dB is 10^(3/20), the amplitude ratio of 3 dB, which is the smallest rise the rising-share
// cases count.
constexpr int kBins = kN / 4;  // 512
constexpr float k3dB = 1.4125376f;

struct Result {
    float value;
    bool silent;
    bool percussive;
};

// One frame with both channels carrying half of each summed level.
Result frame(transientDetector& d, const std::vector<float>& summed, bool silentIn = false) {
    std::vector<float> half(summed.size());
    for (size_t k = 0; k < summed.size(); ++k) half[k] = summed[k] * 0.5f;
    Result r{0.0f, silentIn, !silentIn};
    r.value = d.analyse(half.data(), half.data(), r.silent, r.percussive);
    return r;
}

// The first nonZeroBins bins hold v and the rest are zero.
std::vector<float> level(float v, int nonZeroBins = kBins) {
    std::vector<float> m(kBins, 0.0f);
    for (int k = 0; k < nonZeroBins; ++k) m[static_cast<size_t>(k)] = v;
    return m;
}

TEST(TransientDetector, FirstAndSecondFrames) {
    transientDetector d(kN);
    EXPECT_EQ(d.bins(), kBins);

    // The first frame is a transient whatever it holds; `silent` stays as given.
    for (bool given : {false, true}) {
        transientDetector fresh(kN);
        const Result r = frame(fresh, level(0.0f), given);
        EXPECT_EQ(r.value, 1.0f);
        EXPECT_TRUE(r.percussive);
        EXPECT_EQ(r.silent, given);
    }

    // The second frame counts every bin as rising: value B / non-silent bins.
    struct Case {
        int nonZeroBins;
        float value;
        bool silent;
        bool percussive;
    };
    // On the second frame the value is 512 over the non-zero bins: 512 / 100 = 5.12, 512 / 1 =
    // 512. With no content at all the frame is silent and scores 0.
    const Case cases[] = {
        {kBins, 1.0f, false, true},
        {100, 5.12f, false, true},
        {1, 512.0f, false, true},
        {0, 0.0f, true, false},
    };
    for (const Case& c : cases) {
        transientDetector det(kN);
        frame(det, level(3.0f));
        const Result r = frame(det, level(0.25f, c.nonZeroBins));
        EXPECT_FLOAT_EQ(r.value, c.value) << c.nonZeroBins;
        EXPECT_EQ(r.silent, c.silent) << c.nonZeroBins;
        EXPECT_EQ(r.percussive, c.percussive) << c.nonZeroBins;
    }
}

// Frames 1 and 2 of `base`, then `third`: the first frame where the 3 dB rule holds.
Result thirdFrame(const std::vector<float>& base, const std::vector<float>& third) {
    transientDetector d(kN);
    frame(d, base);
    frame(d, base);
    return frame(d, third);
}

TEST(TransientDetector, RisingShareTable) {
    const std::vector<float> ones = level(1.0f);
    struct Case {
        const char* name;
        std::vector<float> base;
        std::vector<float> third;
        float value;
        bool silent;
        bool percussive;
    };
    // Scales bins from to from + count - 1 by factor and leaves the rest as they are.
    auto rise = [](std::vector<float> m, int from, int count, float factor) {
        for (int k = from; k < from + count; ++k) m[static_cast<size_t>(k)] *= factor;
        return m;
    };
    // 400 non-silent bins and 112 zero bins (which count as rising).
    const std::vector<float> partial = level(1.0f, 400);
    // The value is the rising share of non-silent bins, and zero bins count as rising. The
    // percussive threshold is strict: 140 / 400 is exactly 35 percent and does not count, while
    // 141 / 400 does. In the sparse case 461 zero bins over 51 with content gives a value above 9.
    const std::vector<Case> cases = {
        // 205 of 512 bins (40 %) rising by exactly 3 dB.
        {"40 percent", ones, rise(ones, 0, 205, k3dB), 205.0f / 512.0f, false, true},
        {"just under 3 dB", ones, rise(ones, 0, 300, 1.412f), 0.0f, false, false},
        {"steady", ones, ones, 0.0f, false, false},
        // 28 rising + 112 zero bins = 140 of 400 non-silent: exactly 35 %.
        {"exactly 35 percent", partial, rise(partial, 0, 28, k3dB), 0.0f, false, false},
        {"just over 35 percent", partial, rise(partial, 0, 29, k3dB), 141.0f / 400.0f, false, true},
        // Content in 10 % of the bins: the zero bins make every frame percussive.
        {"sparse", level(1.0f, 51), level(1.0f, 51), 461.0f / 51.0f, false, true},
        {"all zero", ones, level(0.0f), 0.0f, true, false},
    };
    for (const Case& c : cases) {
        const Result r = thirdFrame(c.base, c.third);
        EXPECT_FLOAT_EQ(r.value, c.value) << c.name;
        EXPECT_EQ(r.silent, c.silent) << c.name;
        EXPECT_EQ(r.percussive, c.percussive) << c.name;
    }
}

TEST(TransientDetector, OnsetPeakAfterASteadyRiseGivesHalf) {
    // A level growing by 30 % a frame never rises 3 dB, but its weighted energy
    // climbs above its percentiles; the first frame after the climb is a peak.
    transientDetector d(kN);
    // 1.3 a frame stays below the 3 dB ratio of about 1.4125, so no bin ever counts as rising.
    // Eleven steps take v from 0.01 to about 0.18.
    float v = 0.01f;
    frame(d, level(v));
    frame(d, level(v));
    for (int i = 0; i < 11; ++i) {
        v *= 1.3f;
        const Result r = frame(d, level(v));
        EXPECT_EQ(r.value, 0.0f) << i;
        EXPECT_FALSE(r.percussive) << i;
    }
    EXPECT_GT(d.onsetRiseCount(), 3u);
    EXPECT_GT(d.previousOnset(), 0.0f);
    const Result peak = frame(d, level(v));  // the level holds: the onset falls
    EXPECT_EQ(peak.value, 0.5f);
    EXPECT_FALSE(peak.percussive);
    EXPECT_FALSE(peak.silent);
    EXPECT_EQ(d.onsetRiseCount(), 0u);
    // The next frame no longer has a climb behind it.
    EXPECT_EQ(frame(d, level(v)).value, 0.0f);
}

// Nine frames of a fixed ragged shape leave non-zero magnitudes, a weighted sum and a rise count.
// Reset must clear the sum, the onset and both percentiles, keep the magnitudes and the rise
// count, and mark the first frame as pending.
TEST(TransientDetector, ResetKeepsMagnitudesAndRiseCount) {
    transientDetector d(kN);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    // A fixed ragged shape whose level climbs 30 % a frame: the onset rises.
    std::vector<float> shape(kBins), m(kBins);
    for (float& x : shape) x = 0.5f + u(rng);
    float gain = 0.01f;
    for (int f = 0; f < 9; ++f) {
        if (f >= 2) gain *= 1.3f;
        for (size_t k = 0; k < m.size(); ++k) m[k] = shape[k] * gain;
        frame(d, m);
    }
    const std::vector<float> magnitudes(d.previousMagnitudes(), d.previousMagnitudes() + kBins);
    const uint32_t rises = d.onsetRiseCount();
    ASSERT_GT(rises, 0u);
    ASSERT_NE(d.previousWeightedSum(), 0.0f);

    d.reset();
    EXPECT_TRUE(d.firstFramePending());
    EXPECT_EQ(d.onsetRiseCount(), rises);
    EXPECT_EQ(d.previousWeightedSum(), 0.0f);
    EXPECT_EQ(d.previousOnset(), 0.0f);
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(d.energyPercentile().sortedValues()[i], 0.0f);
        EXPECT_EQ(d.differencePercentile().sortedValues()[i], 0.0f);
    }
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(d.previousMagnitudes()[k], magnitudes[static_cast<size_t>(k)]);

    // A reset while the first frame is pending changes nothing.
    d.reset();
    EXPECT_EQ(d.onsetRiseCount(), rises);

    // Frame 1 after the reset is a transient and leaves the magnitudes alone;
    // frame 2 counts every bin as rising again.
    Result r = frame(d, level(0.0f));
    EXPECT_EQ(r.value, 1.0f);
    EXPECT_TRUE(r.percussive);
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(d.previousMagnitudes()[k], magnitudes[static_cast<size_t>(k)]);
    // Half the bins at 0.5 and every bin counted as rising gives 512 / 256 = 2.
    r = frame(d, level(0.5f, 256));
    EXPECT_FLOAT_EQ(r.value, 2.0f);
    EXPECT_TRUE(r.percussive);
}

// Compares every part of two detectors' history: magnitudes, both percentiles' sorted and ring
// arrays, weighted sum, onset and rise count. The sorted values must also be finite.
void expectSameState(const transientDetector& a, const transientDetector& b, const char* where) {
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(a.previousMagnitudes()[k], b.previousMagnitudes()[k]) << where;
    for (int i = 0; i < 19; ++i) {
        ASSERT_EQ(a.energyPercentile().sortedValues()[i], b.energyPercentile().sortedValues()[i]) << where;
        ASSERT_EQ(a.differencePercentile().sortedValues()[i], b.differencePercentile().sortedValues()[i])
            << where;
        ASSERT_EQ(a.energyPercentile().ringValues()[i], b.energyPercentile().ringValues()[i]) << where;
        ASSERT_EQ(a.differencePercentile().ringValues()[i], b.differencePercentile().ringValues()[i]) << where;
        ASSERT_TRUE(std::isfinite(a.energyPercentile().sortedValues()[i])) << where;
        ASSERT_TRUE(std::isfinite(a.differencePercentile().sortedValues()[i])) << where;
    }
    ASSERT_EQ(a.previousWeightedSum(), b.previousWeightedSum()) << where;
    ASSERT_EQ(a.previousOnset(), b.previousOnset()) << where;
    ASSERT_EQ(a.onsetRiseCount(), b.onsetRiseCount()) << where;
}

// Each case feeds one detector a bad frame and another the frame it should act like, after
// identical history. Afterwards value, flags and all state must match, and must go on matching
// through twelve more frames. In the overflow case 3e38 + 3e38 exceeds the float range, so the
// whole bin reads as 0 even though each side is finite.
TEST(TransientDetector, NonFiniteMagnitudesActAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<std::vector<float>> history(12, std::vector<float>(kBins));
    for (auto& f : history)
        for (float& x : f) x = u(rng);

    struct Case {
        const char* name;
        float left;   // the bad frame's left value (every bin)
        float right;  // its right value
        float cleanLeft;
        float cleanRight;
    };
    const Case cases[] = {
        {"NaN both", nan, nan, 0.0f, 0.0f},
        {"+Inf both", inf, inf, 0.0f, 0.0f},
        {"-Inf left, NaN right", -inf, nan, 0.0f, 0.0f},
        {"NaN left only", nan, 0.25f, 0.0f, 0.25f},
        {"sum overflows", 3e38f, 3e38f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        transientDetector bad(kN), clean(kN);
        bool s1 = false, p1 = false, s2 = false, p2 = false;
        for (const auto& f : history) {
            bad.analyse(f.data(), f.data(), s1, p1);
            clean.analyse(f.data(), f.data(), s2, p2);
        }
        const std::vector<float> badL(kBins, c.left), badR(kBins, c.right);
        const std::vector<float> cleanL(kBins, c.cleanLeft), cleanR(kBins, c.cleanRight);
        const float vb = bad.analyse(badL.data(), badR.data(), s1, p1);
        const float vc = clean.analyse(cleanL.data(), cleanR.data(), s2, p2);
        EXPECT_EQ(vb, vc) << c.name;
        EXPECT_EQ(s1, s2) << c.name;
        EXPECT_EQ(p1, p2) << c.name;
        expectSameState(bad, clean, c.name);
        // And it stays the same afterwards.
        for (const auto& f : history) {
            const float a = bad.analyse(f.data(), f.data(), s1, p1);
            const float b = clean.analyse(f.data(), f.data(), s2, p2);
            ASSERT_EQ(a, b) << c.name;
            ASSERT_TRUE(std::isfinite(a)) << c.name;
        }
        expectSameState(bad, clean, c.name);
    }

    // The all-NaN frame itself reads as silent, not percussive.
    transientDetector d(kN);
    bool silent = false, percussive = true;
    for (const auto& f : history) d.analyse(f.data(), f.data(), silent, percussive);
    const std::vector<float> nans(kBins, nan);
    const float v = d.analyse(nans.data(), nans.data(), silent, percussive);
    EXPECT_TRUE(silent);
    EXPECT_FALSE(percussive);
    // Either 0 or 0.5 is accepted here; only the flags are pinned for this frame.
    EXPECT_TRUE(v == 0.0f || v == 0.5f);
}

// A null channel must act exactly like an array of zeros; with both channels null the frame reads
// as silent and not percussive.
TEST(TransientDetector, NullArraysReadAsZeros) {
    transientDetector a(kN), b(kN);
    const std::vector<float> m = level(0.8f, 300);
    const std::vector<float> zeros(kBins, 0.0f);
    bool s1 = false, p1 = false, s2 = false, p2 = false;
    for (int f = 0; f < 4; ++f) {
        const float va = a.analyse(m.data(), nullptr, s1, p1);
        const float vb = b.analyse(m.data(), zeros.data(), s2, p2);
        EXPECT_EQ(va, vb);
        EXPECT_EQ(p1, p2);
        EXPECT_EQ(s1, s2);
    }
    const float v = a.analyse(nullptr, nullptr, s1, p1);
    EXPECT_TRUE(v == 0.0f || v == 0.5f);
    EXPECT_FALSE(p1);
    EXPECT_TRUE(s1);
}

TEST(TransientDetector, SmallSizesStayInBounds) {
    // N below 4 has no bins: every frame after the first is silent.
    for (uint32_t n : {0u, 2u, 4u, 8u}) {
        transientDetector d(n);
        std::vector<float> m(static_cast<size_t>(n / 4), 1.0f);
        bool silent = false, percussive = false;
        d.analyse(m.data(), m.data(), silent, percussive);
        d.analyse(m.data(), m.data(), silent, percussive);
        EXPECT_EQ(silent, n < 4) << n;
    }
}

TEST(TransientDetector, EveryVectorPathGivesTheSameFrames) {
    // Frame after frame of awkward levels (negative, NaN, infinite, tiny, huge,
    // zero runs), for bin counts with and without a tail past the last group of
    // eight, one channel missing now and then: every path gives the same
    // values, flags and history, bit for bit.
    const float awkward[] = {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             1e-9f, 3e38f, 2.0f};
    // Bin counts 1, 9, 25, 512 and 515: 512 is a whole number of groups of eight and the others
    // leave a tail.
    for (uint32_t n : {4u, 36u, 100u, 2048u, 2060u}) {
        SCOPED_TRACE(::testing::Message() << "N " << n);
        const size_t bins = n / 4;
        struct Run {
            std::vector<float> values;
            std::vector<int> flags;
            std::vector<float> previous;
            float sum = 0.0f;
        };
        const auto run = [&](VectorPath path) {
            qt::test::VectorPathCap cap(path);
            transientDetector d(n);
            std::mt19937 rng(7 + n);
            std::uniform_real_distribution<float> u(0.0f, 2.0f);
            std::uniform_int_distribution<int> pick(0, 39);
            std::vector<float> l(bins), r(bins);
            Run out;
            for (int f = 0; f < 40; ++f) {
                for (size_t k = 0; k < bins; ++k) {
                    const int a = pick(rng), b = pick(rng);
                    // Each channel value is awkward with chance 8 in 40, and on frames 3, 10, 17,
                    // 24, 31 and 38 the left values are scaled by 4.
                    l[k] = a < 8 ? awkward[a] : u(rng) * (f % 7 == 3 ? 4.0f : 1.0f);
                    r[k] = b < 8 ? awkward[b] : u(rng);
                }
                bool silent = false, percussive = false;
                // Left is null on frames 4, 13, 22 and 31 and right on frames 6, 17, 28 and 39;
                // the reset after frame 20 also puts a fresh first frame in the middle of the run.
                const float* left = f % 9 == 4 ? nullptr : l.data();
                const float* right = f % 11 == 6 ? nullptr : r.data();
                out.values.push_back(d.analyse(left, right, silent, percussive));
                out.flags.push_back(int(silent) * 2 + int(percussive));
                if (f == 20) d.reset();
            }
            out.previous.assign(d.previousMagnitudes(), d.previousMagnitudes() + bins);
            out.sum = d.previousWeightedSum();
            return out;
        };
        const Run plain = run(VectorPath::scalar);
        for (VectorPath path : {VectorPath::sse2, VectorPath::avx2}) {
            const Run other = run(path);
            ASSERT_EQ(other.values.size(), plain.values.size());
            for (size_t i = 0; i < plain.values.size(); ++i) {
                // memcmp compares bits, so a NaN, or a -0 against a +0, counts as a mismatch where
                // == would mislead.
                EXPECT_EQ(std::memcmp(&other.values[i], &plain.values[i], sizeof(float)), 0) << "frame " << i;
                EXPECT_EQ(other.flags[i], plain.flags[i]) << "frame " << i;
            }
            EXPECT_EQ(std::memcmp(other.previous.data(), plain.previous.data(), bins * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(&other.sum, &plain.sum, sizeof(float)), 0);
        }
    }
}

TEST(TransientDetector, AnalyseAndResetAllocateNothing) {
    transientDetector d(kN);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> l(kBins), r(kBins);
    bool silent = false, percussive = false;
    // The scope is opened only after the detector and both input vectors exist, so it counts just
    // what analyse and reset do.
    qt::test::AllocationScope scope;
    float total = 0.0f;
    for (int f = 0; f < 64; ++f) {
        for (int k = 0; k < kBins; ++k) {
            l[static_cast<size_t>(k)] = u(rng);
            r[static_cast<size_t>(k)] = u(rng);
        }
        total += d.analyse(l.data(), r.data(), silent, percussive);
        if (f % 16 == 15) d.reset();
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_TRUE(std::isfinite(total));
}

}  // namespace
