/*
 * Holds the real FFT and its polar form to references that do not depend on any backend: a naive
 * double DFT, exact impulse and sinusoid spectra, the unnormalised Hermitian sum, and the fast
 * angle functions' own formulas. Split stores an N-sample signal the way the transforms take it,
 * even samples in real and odd samples in imaginary. The forward output puts 2X[0] in real[0] and
 * 2X[N/2] in imaginary[0], and 2X[k] in slot k. FFTBackendTest caches one FFTContext per log size
 * for the backend under test, while the context-free calls run the default backend. Further tests
 * cover rejected sizes, null arrays, allocation, threads and the reproducibility of plans.
 */
#include "kit/timestretch/FFT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"

using namespace Quarrytone;

namespace {

// The references are computed in double so that their own rounding stays far below the float
// tolerances checked.
constexpr double pi = 3.14159265358979323846;

// A split time signal: real[n] = x[2n], imaginary[n] = x[2n+1].
struct Split {
    std::vector<float> real;
    std::vector<float> imaginary;

    // n is expected to be even: Split(32) holds 32 samples as 16 reals and 16 imaginaries.
    explicit Split(int32_t n) : real(static_cast<size_t>(n / 2)), imaginary(static_cast<size_t>(n / 2)) {}

    // Sample 5 lives in imaginary[2] and sample 4 in real[2].
    float& at(int32_t i) { return (i & 1) ? imaginary[static_cast<size_t>(i / 2)] : real[static_cast<size_t>(i / 2)]; }
    // Comparing bytes tells -0 from 0 and compares NaNs by their bits, which == would not do. Both
    // Splits must have the same sizes.
    bool sameBits(const Split& other) const {
        return std::memcmp(real.data(), other.real.data(), real.size() * sizeof(float)) == 0 &&
               std::memcmp(imaginary.data(), other.imaginary.data(), imaginary.size() * sizeof(float)) == 0;
    }
};

// The same seed always gives the same signal, which lets EightThreadsPlanAtOnce rebuild its inputs
// after the threads have run.
std::vector<float> randomSignal(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = dist(rng);
    return x;
}

Split splitOf(const std::vector<float>& x) {
    Split s(static_cast<int32_t>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) s.at(static_cast<int32_t>(i)) = x[i];
    return s;
}

// X[k] = sum x[n] e^(-2 pi i k n / N) in double, for k = 0..N/2.
void naiveDft(const std::vector<float>& x, std::vector<double>& re, std::vector<double>& im) {
    const size_t n = x.size();
    std::vector<double> c(n), s(n);
    for (size_t i = 0; i < n; ++i) {
        c[i] = std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(n));
        s[i] = std::sin(2.0 * pi * static_cast<double>(i) / static_cast<double>(n));
    }
    re.assign(n / 2 + 1, 0.0);
    im.assign(n / 2 + 1, 0.0);
    for (size_t k = 0; k <= n / 2; ++k) {
        double sr = 0.0, si = 0.0;
        // index tracks k * i mod n, so each term reads the precomputed table instead of evaluating
        // cos and sin at an ever larger argument.
        size_t index = 0;
        for (size_t i = 0; i < n; ++i) {
            sr += static_cast<double>(x[i]) * c[index];
            // The minus sign is the e^(-i...) of the forward transform.
            si -= static_cast<double>(x[i]) * s[index];
            index += k;
            if (index >= n) index -= n;
        }
        re[k] = sr;
        im[k] = si;
    }
}

// kiss is always listed and fftw only when the build has it, so each parameterised test runs once
// or twice.
std::vector<FFTBackend> builtInBackends() {
    std::vector<FFTBackend> backends{FFTBackend::kiss};
    if (fftBackendBuiltIn(FFTBackend::fftw)) backends.push_back(FFTBackend::fftw);
    return backends;
}

std::string backendName(const ::testing::TestParamInfo<FFTBackend>& info) { return fftBackendName(info.param); }

// The transforms of one backend, through contexts of that backend made on first use
// per size. Every test below runs once per backend the build has; each holds the
// backend to the same references (a naive double DFT, exact vectors, the fast
// angles' definitions), so neither is checked against the other.
class FFTBackendTest : public ::testing::TestWithParam<FFTBackend> {
protected:
    // A context is made on the first request for a size and then kept for the test's lifetime.
    // logSize indexes the array, so it must lie in 0..maxLogSize.
    FFTContext& context(int32_t logSize) {
        std::unique_ptr<FFTContext>& c = contexts[static_cast<size_t>(logSize)];
        if (!c) c = std::make_unique<FFTContext>(logSize, GetParam());
        return *c;
    }
    void real(Split& s, int32_t logSize, bool forward) {
        realFFT(context(logSize), s.real.data(), s.imaginary.data(), forward);
    }
    void polar(Split& s, int32_t logSize, bool forward, float piValue) {
        polarFFT(context(logSize), s.real.data(), s.imaginary.data(), forward, piValue);
    }

private:
    std::array<std::unique_ptr<FFTContext>, FFTContext::maxLogSize + 1> contexts;
};

using RealFFT = FFTBackendTest;
using PolarFFT = FFTBackendTest;

}  // namespace

// Both aliases share one fixture but are instantiated as separate suites.
INSTANTIATE_TEST_SUITE_P(Backends, RealFFT, ::testing::ValuesIn(builtInBackends()), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, PolarFFT, ::testing::ValuesIn(builtInBackends()), backendName);

// Asking for fftw in a build without it, or passing a cast value that is not a built-in backend,
// gives the default backend instead of failing.
TEST(FFTBackendChoice, FftwIsTheDefaultWhenBuiltInAndAMissingBackendGivesTheDefault) {
    EXPECT_TRUE(fftBackendBuiltIn(FFTBackend::kiss));
    const FFTBackend expected = fftBackendBuiltIn(FFTBackend::fftw) ? FFTBackend::fftw : FFTBackend::kiss;
    EXPECT_EQ(defaultFFTBackend(), expected);
    EXPECT_EQ(FFTContext(11).backend(), expected);
    EXPECT_EQ(FFTContext(11, FFTBackend::kiss).backend(), FFTBackend::kiss);
    EXPECT_EQ(FFTContext(11, FFTBackend::fftw).backend(), expected);
    EXPECT_EQ(FFTContext(11, static_cast<FFTBackend>(7)).backend(), expected);
    EXPECT_STREQ(fftBackendName(FFTBackend::fftw), "fftw");
    EXPECT_STREQ(fftBackendName(FFTBackend::kiss), "kiss");
}

// For each rejected size, the context-free calls and the calls through an invalid context all run
// forward and inverse. They must leave the 2^15-sample arrays bit-identical, and an invalid
// context reports size 0.
TEST_P(RealFFT, SizeOutsideFiveToThirteenOrNullArraysLeaveEverythingUntouched) {
    for (int32_t logSize : {-1, 0, 4, 14, 31}) {
        SCOPED_TRACE(logSize);
        Split arrays = splitOf(randomSignal(1 << 15, 7));
        const Split before = arrays;
        for (bool forward : {true, false}) {
            realFFT(arrays.real.data(), arrays.imaginary.data(), logSize, forward);
            polarFFT(arrays.real.data(), arrays.imaginary.data(), logSize, forward, 0.5f);
            FFTContext context(logSize, GetParam());
            EXPECT_FALSE(context.valid());
            EXPECT_EQ(context.size(), 0);
            realFFT(context, arrays.real.data(), arrays.imaginary.data(), forward);
            polarFFT(context, arrays.real.data(), arrays.imaginary.data(), forward, 0.5f);
        }
        EXPECT_TRUE(arrays.sameBits(before));
    }
    // A null array on either side does nothing to the other one.
    Split arrays = splitOf(randomSignal(64, 8));
    const Split before = arrays;
    FFTContext context(6, GetParam());
    for (bool forward : {true, false}) {
        realFFT(nullptr, arrays.imaginary.data(), 6, forward);
        realFFT(arrays.real.data(), nullptr, 6, forward);
        polarFFT(nullptr, arrays.imaginary.data(), 6, forward, 0.5f);
        polarFFT(arrays.real.data(), nullptr, 6, forward, 0.5f);
        realFFT(context, nullptr, arrays.imaginary.data(), forward);
        polarFFT(context, arrays.real.data(), nullptr, forward, 0.5f);
    }
    EXPECT_TRUE(arrays.sameBits(before));
}

// A unit impulse at sample 0 has X[k] = 1 in every bin, and the forward output is doubled. Every
// real slot therefore holds 2, every imaginary slot 0, and imaginary[0] holds the Nyquist bin's 2.
TEST_P(RealFFT, ImpulseGivesTwoInEveryBinWithNyquistBesideDc) {
    Split arrays(32);
    arrays.real[0] = 1.0f;
    real(arrays, 5, true);
    EXPECT_EQ(arrays.real[0], 2.0f);       // 2 X[0]
    EXPECT_EQ(arrays.imaginary[0], 2.0f);  // 2 X[N/2]
    for (int k = 1; k < 16; ++k) {
        EXPECT_EQ(arrays.real[static_cast<size_t>(k)], 2.0f) << k;
        EXPECT_EQ(arrays.imaginary[static_cast<size_t>(k)], 0.0f) << k;
    }
}

// The forward output is 2X, and the unnormalised inverse of that gives 2N times the input. For
// logSize 5, every sample comes back multiplied by 64.
TEST_P(RealFFT, EverySizeMatchesDoubleDftAndRoundTripsToTwoNTimesTheInput) {
    for (int32_t logSize = 5; logSize <= 13; ++logSize) {
        SCOPED_TRACE(logSize);
        const int32_t n = 1 << logSize;
        const std::vector<float> x = randomSignal(n, 1000u + static_cast<uint32_t>(logSize));
        std::vector<double> re, im;
        naiveDft(x, re, im);

        Split arrays = splitOf(x);
        real(arrays, logSize, true);
        double largest = 0.0, worst = 0.0;
        auto compare = [&](float ours, double expected) {
            largest = std::max(largest, std::fabs(expected));
            worst = std::max(worst, std::fabs(static_cast<double>(ours) - expected));
        };
        // For real input, DC and Nyquist have no imaginary part, so packing both into slot 0 keeps
        // all of the spectrum. The check that im[0] is near zero confirms that the reference
        // agrees.
        compare(arrays.real[0], 2.0 * re[0]);
        compare(arrays.imaginary[0], 2.0 * re[static_cast<size_t>(n / 2)]);
        EXPECT_NEAR(im[0], 0.0, 1e-9);
        for (int32_t k = 1; k < n / 2; ++k) {
            compare(arrays.real[static_cast<size_t>(k)], 2.0 * re[static_cast<size_t>(k)]);
            compare(arrays.imaginary[static_cast<size_t>(k)], 2.0 * im[static_cast<size_t>(k)]);
        }
        // The error is taken relative to the largest reference value, so the same bound serves
        // every size.
        EXPECT_LE(worst / largest, 1e-5);

        real(arrays, logSize, false);
        double roundTrip = 0.0;
        for (int32_t i = 0; i < n; ++i)
            roundTrip = std::max(roundTrip, std::fabs(static_cast<double>(arrays.at(i)) - 2.0 * n * x[static_cast<size_t>(i)]));
        // Dividing by 2n compares the error in the input's own units.
        EXPECT_LE(roundTrip / (2.0 * n), 1e-5);
    }
}

TEST_P(RealFFT, InverseOfAnySpectrumIsTheUnnormalisedHermitianSum) {
    // t[n] = DC + Nyquist (-1)^n + 2 sum_k (re[k] cos(2 pi k n/N) - im[k] sin(2 pi k n/N)):
    // the inverse reads slot 0 as DC and Nyquist and ignores nothing else.
    for (int32_t logSize : {5, 9, 12}) {
        SCOPED_TRACE(logSize);
        const int32_t n = 1 << logSize;
        // Random values serve as a spectrum. Slot 0 is read as DC in real and as Nyquist in
        // imaginary.
        const std::vector<float> spectrum = randomSignal(n, 77u + static_cast<uint32_t>(logSize));
        Split arrays = splitOf(spectrum);  // any values will do as a spectrum
        const Split input = arrays;
        real(arrays, logSize, false);
        double worst = 0.0, largest = 0.0;
        for (int32_t t = 0; t < n; ++t) {
            double sum = input.real[0] + ((t & 1) ? -1.0 : 1.0) * input.imaginary[0];
            for (int32_t k = 1; k < n / 2; ++k) {
                // Reducing k * t modulo n before scaling keeps the cos and sin arguments within
                // one turn.
                const double angle = 2.0 * pi * static_cast<double>((static_cast<int64_t>(k) * t) % n) / n;
                sum += 2.0 * (input.real[static_cast<size_t>(k)] * std::cos(angle) -
                              input.imaginary[static_cast<size_t>(k)] * std::sin(angle));
            }
            largest = std::max(largest, std::fabs(sum));
            worst = std::max(worst, std::fabs(arrays.at(t) - sum));
        }
        EXPECT_LE(worst / largest, 1e-5);
    }
}

// AllocationScope counts the heap allocations made while it lives. With a ready context, forward
// and inverse, rectangular and polar, must make none.
TEST_P(RealFFT, ContextCallsAllocateNothing) {
    constexpr int32_t logSize = 11;
    FFTContext context(logSize, GetParam());
    ASSERT_TRUE(context.valid());
    EXPECT_EQ(context.size(), 2048);
    EXPECT_EQ(context.logSize(), logSize);
    const Split input = splitOf(randomSignal(2048, 5));

    // Separate copies let the rectangular and polar pairs each start from the same input.
    Split rect = input, polar = input;
    {
        qt::test::AllocationScope scope;
        realFFT(context, rect.real.data(), rect.imaginary.data(), true);
        realFFT(context, rect.real.data(), rect.imaginary.data(), false);
        polarFFT(context, polar.real.data(), polar.imaginary.data(), true, 0.5f);
        polarFFT(context, polar.real.data(), polar.imaginary.data(), false, 0.5f);
        EXPECT_EQ(scope.count(), 0u);
    }
}

// The context-free calls run the default backend, so they give the bits of a
// context made without naming one.
TEST(RealFFTContextFree, MatchesADefaultContext) {
    constexpr int32_t logSize = 11;
    FFTContext context(logSize);
    const Split input = splitOf(randomSignal(2048, 5));
    Split rect = input, polar = input;
    realFFT(context, rect.real.data(), rect.imaginary.data(), true);
    realFFT(context, rect.real.data(), rect.imaginary.data(), false);
    polarFFT(context, polar.real.data(), polar.imaginary.data(), true, 0.5f);
    polarFFT(context, polar.real.data(), polar.imaginary.data(), false, 0.5f);
    Split rectFree = input, polarFree = input;
    // The context-free form takes the log size directly instead of a context.
    realFFT(rectFree.real.data(), rectFree.imaginary.data(), logSize, true);
    realFFT(rectFree.real.data(), rectFree.imaginary.data(), logSize, false);
    polarFFT(polarFree.real.data(), polarFree.imaginary.data(), logSize, true, 0.5f);
    polarFFT(polarFree.real.data(), polarFree.imaginary.data(), logSize, false, 0.5f);
    EXPECT_TRUE(rect.sameBits(rectFree));
    EXPECT_TRUE(polar.sameBits(polarFree));
}

// Four threads each run the context-free polar transform 20 times on their own copy. Every result
// must equal the single-threaded one bit for bit, so concurrent calls do not disturb one another.
TEST(RealFFTConcurrency, EachThreadGetsItsOwnContext) {
    const Split input = splitOf(randomSignal(4096, 11));
    Split expected = input;
    polarFFT(expected.real.data(), expected.imaginary.data(), 12, true, 0.5f);
    std::vector<Split> results(4, input);
    std::vector<std::thread> threads;
    for (Split& r : results) {
        threads.emplace_back([&r] {
            for (int pass = 0; pass < 20; ++pass) {
                Split work = r;
                polarFFT(work.real.data(), work.imaginary.data(), 12, true, 0.5f);
                // Only the last pass is kept; the earlier passes keep the threads running at the
                // same time.
                if (pass == 19) r = work;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const Split& r : results) EXPECT_TRUE(r.sameBits(expected));
}

// Eight threads make contexts of every size and backend at the same moment, so
// that (in a process of its own, as CTest runs each test) the first plans of every
// size are made concurrently; each thread then transforms with them. Every result
// equals, bit for bit, the same transform through a context made afterwards.
TEST(RealFFTConcurrency, EightThreadsPlanAtOnce) {
    constexpr int kThreads = 8;
    const std::vector<FFTBackend> backends = builtInBackends();
    struct Job {
        FFTBackend backend;
        int32_t logSize;
        Split data;
    };
    std::vector<std::vector<Job>> jobs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread its own order, so that different sizes meet in the planner.
        constexpr int32_t kSizes = FFTContext::maxLogSize - FFTContext::minLogSize + 1;
        for (int32_t i = 0; i < kSizes; ++i) {
            // Thread t starts t sizes above minLogSize and wraps around, so the threads visit the
            // sizes in different orders.
            const int32_t logSize = FFTContext::minLogSize + (i + t) % kSizes;
            // The seed depends only on the thread, so the check below can rebuild each input
            // exactly.
            const uint32_t seed = 500u + static_cast<uint32_t>(t);
            for (FFTBackend backend : backends)
                jobs[t].push_back(Job{backend, logSize, splitOf(randomSignal(1 << logSize, seed))});
        }
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A spin barrier: each thread counts itself in and waits until all eight have arrived,
            // so context construction starts as nearly together as possible.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (Job& job : jobs[t]) {
                // A context is made per job inside the concurrent section, so planning itself runs
                // concurrently.
                FFTContext context(job.logSize, job.backend);
                polarFFT(context, job.data.real.data(), job.data.imaginary.data(), true, 0.5f);
                realFFT(context, job.data.real.data(), job.data.imaginary.data(), false);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (const Job& job : jobs[t]) {
            // The expected results use contexts made after every thread has joined, so planning
            // runs alone here.
            Split expected = splitOf(randomSignal(1 << job.logSize, 500u + static_cast<uint32_t>(t)));
            FFTContext context(job.logSize, job.backend);
            polarFFT(context, expected.real.data(), expected.imaginary.data(), true, 0.5f);
            realFFT(context, expected.real.data(), expected.imaginary.data(), false);
            EXPECT_TRUE(job.data.sameBits(expected)) << fftBackendName(job.backend) << " " << job.logSize;
        }
    }
}

// Two fresh contexts give the same bits for the same input: the plans do not depend
// on when or where they were made.
TEST_P(RealFFT, FreshContextsGiveIdenticalResults) {
    // Each context lives only inside its braces, so the second is built after the first is
    // destroyed.
    for (int32_t logSize = FFTContext::minLogSize; logSize <= FFTContext::maxLogSize; ++logSize) {
        const Split input = splitOf(randomSignal(1 << logSize, 900u + static_cast<uint32_t>(logSize)));
        Split first = input, second = input;
        {
            FFTContext context(logSize, GetParam());
            polarFFT(context, first.real.data(), first.imaginary.data(), true, 0.5f);
            polarFFT(context, first.real.data(), first.imaginary.data(), false, 0.5f);
        }
        {
            FFTContext context(logSize, GetParam());
            polarFFT(context, second.real.data(), second.imaginary.data(), true, 0.5f);
            polarFFT(context, second.real.data(), second.imaginary.data(), false, 0.5f);
        }
        EXPECT_TRUE(first.sameBits(second)) << logSize;
    }
}

// A unit cosine at bin 5 has X[5] = N/2, and the doubled output gives magnitude N: 64 for logSize
// 6. With piValue 0.5, phases are in turns.
TEST_P(PolarFFT, CosineAndSineAtBinFive) {
    for (int32_t logSize : {6, 11}) {
        SCOPED_TRACE(logSize);
        const int32_t n = 1 << logSize;
        Split cosine(n), sine(n);
        for (int32_t i = 0; i < n; ++i) {
            const double angle = 2.0 * pi * 5.0 * i / n;
            cosine.at(i) = static_cast<float>(std::cos(angle));
            sine.at(i) = static_cast<float>(std::sin(angle));
        }
        polar(cosine, logSize, true, 0.5f);
        polar(sine, logSize, true, 0.5f);
        EXPECT_NEAR(cosine.real[5], static_cast<float>(n), n * 1e-5);
        EXPECT_NEAR(cosine.imaginary[5], 0.0f, 1e-5);
        EXPECT_NEAR(sine.real[5], static_cast<float>(n), n * 1e-5);
        // A sine is a cosine delayed by a quarter turn, so its phase is -0.25 turns.
        EXPECT_NEAR(sine.imaginary[5], -0.25f, 1e-5);
        // The polar form sets slot 0 to zero, as the bit-exact test below also checks.
        EXPECT_EQ(cosine.real[0], 0.0f);
        EXPECT_EQ(cosine.imaginary[0], 0.0f);
        // Every other bin's magnitude must stay below the bin-5 tolerance.
        for (int32_t k = 1; k < n / 2; ++k) {
            if (k != 5) {
                EXPECT_LT(cosine.real[static_cast<size_t>(k)], n * 1e-5) << k;
            }
        }
    }
}

// The polar calls are the rectangular transform plus the fast angles, bin by bin and
// bit for bit; this holds the vectorised conversion to the scalar definition.
TEST_P(PolarFFT, EqualsRectangularTransformWithTheFastAnglesBitForBit) {
    for (float piValue : {0.5f, 1.0f, 0.0f}) {
        for (int32_t logSize : {5, 8, 11, 13}) {
            SCOPED_TRACE(::testing::Message() << "piValue " << piValue << " logSize " << logSize);
            const int32_t n = 1 << logSize;
            const Split input = splitOf(randomSignal(n, 31u + static_cast<uint32_t>(logSize)));
            Split polarOut = input, rect = input;
            polar(polarOut, logSize, true, piValue);
            real(rect, logSize, true);
            EXPECT_EQ(polarOut.real[0], 0.0f);
            EXPECT_EQ(polarOut.imaginary[0], 0.0f);
            int mismatches = 0;
            for (int32_t k = 1; k < n / 2; ++k) {
                const float re = rect.real[static_cast<size_t>(k)], im = rect.imaginary[static_cast<size_t>(k)];
                // The reference magnitude uses float arithmetic on the rectangular output, so it
                // must match exactly, not just closely.
                mismatches += polarOut.real[static_cast<size_t>(k)] != std::sqrt(re * re + im * im);
                mismatches += polarOut.imaginary[static_cast<size_t>(k)] != fastArctangent(im, re, piValue);
            }
            EXPECT_EQ(mismatches, 0);

            // Inverse: phases across the whole float range, ties of the nearest-integer
            // step, huge values beyond int32, and a nonzero slot 0 that must be ignored.
            const double unit = piValue == 0.0f ? pi : piValue;
            std::mt19937 rng(static_cast<uint32_t>(logSize));
            std::uniform_real_distribution<float> turns(-3.0f, 3.0f);
            Split spectrum(n);
            for (int32_t k = 0; k < n / 2; ++k) {
                spectrum.real[static_cast<size_t>(k)] = 1.0f + 0.01f * static_cast<float>(k % 17);
                float ph = static_cast<float>(turns(rng) * unit);
                // (k % 5) * 0.5 gives whole and half multiples of a half-turn. For k = 8 that is
                // 1.5 half-turns, a tie for the nearest integer. A later condition overrides an
                // earlier one when k meets both.
                if (k % 7 == 1) ph = static_cast<float>((k % 5) * 0.5 * unit);       // exact ties
                if (k % 11 == 2) ph = static_cast<float>((1e6 + k) * unit);          // large
                if (k % 13 == 3) ph = static_cast<float>((3e9 + 1024.0 * k) * unit);  // beyond int32
                spectrum.imaginary[static_cast<size_t>(k)] = ph;
            }
            // viaRect's slot 0 stays zero, so bit equality shows that the polar inverse ignores
            // the 5 and the 0.3 in slot 0.
            spectrum.real[0] = 5.0f;
            spectrum.imaginary[0] = 0.3f;
            Split viaPolar = spectrum, viaRect(n);
            // toHalfTurns is rounded to float here, so the reference scales each phase with the
            // same float factor.
            const float toHalfTurns = static_cast<float>(1.0 / unit);
            for (int32_t k = 1; k < n / 2; ++k) {
                const float u = spectrum.imaginary[static_cast<size_t>(k)] * toHalfTurns;
                viaRect.real[static_cast<size_t>(k)] = spectrum.real[static_cast<size_t>(k)] * fastCosine(u);
                viaRect.imaginary[static_cast<size_t>(k)] = spectrum.real[static_cast<size_t>(k)] * fastSine(u);
            }
            polar(viaPolar, logSize, false, piValue);
            real(viaRect, logSize, false);
            EXPECT_TRUE(viaPolar.sameBits(viaRect));
            // Finite output shows that even phases beyond int32 were reduced to an angle, not
            // turned into NaN.
            for (float v : viaPolar.real) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

TEST_P(PolarFFT, ForwardThenInverseRestoresTwoNTimesTheSignalWithinTheAngleApproximation) {
    // DC and Nyquist are dropped by the polar form, so the test signal has neither.
    constexpr int32_t logSize = 10, n = 1 << logSize;
    Split signal(n);
    std::vector<double> x(n, 0.0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> amp(0.1, 1.0), phase(0.0, 2.0 * pi);
    // Bin 511 is N/2 - 1, the last bin the polar form keeps, and bins 40 and 41 are neighbours.
    for (int32_t k : {3, 40, 41, 200, 511}) {
        const double a = amp(rng), p = phase(rng);
        for (int32_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] += a * std::cos(2.0 * pi * k * i / n + p);
    }
    for (int32_t i = 0; i < n; ++i) signal.at(i) = static_cast<float>(x[static_cast<size_t>(i)]);
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    // The round trip must hold in every angle unit, radians included.
    for (float piValue : {0.5f, 1.0f, 0.0f}) {
        Split arrays = signal;
        polar(arrays, logSize, true, piValue);
        polar(arrays, logSize, false, piValue);
        double worst = 0.0;
        for (int32_t i = 0; i < n; ++i)
            worst = std::max(worst, std::fabs(arrays.at(i) / (2.0 * n) - x[static_cast<size_t>(i)]));
        // Angle error up to 0.01 rad plus sine error 0.0011 per component.
        EXPECT_LT(worst / peak, 0.03) << piValue;
    }
}

// fastSine(u) approximates sin(pi u), with u in half-turns: u = 0.5 gives 1.
TEST(PolarFFTFastAngles, SineVectorsAndDenseSweep) {
    EXPECT_NEAR(fastSine(0.5f), 1.0f, 1e-6f);
    EXPECT_NEAR(fastSine(0.25f), 0.7078125f, 1e-6f);  // true value 0.7071
    EXPECT_EQ(fastSine(0.0f), 0.0f);
    EXPECT_NEAR(fastCosine(0.0f), 1.0f, 1e-6f);
    double worstSine = 0.0, worstCosine = 0.0;
    for (int i = -400000; i <= 400000; ++i) {
        // The sweep covers 800001 points over four half-turns either side of zero.
        const float u = static_cast<float>(i) * 1e-5f;  // -4 .. 4 half-turns
        worstSine = std::max(worstSine, std::fabs(fastSine(u) - std::sin(pi * u)));
        worstCosine = std::max(worstCosine, std::fabs(fastCosine(u) - std::cos(pi * u)));
    }
    EXPECT_LE(worstSine, 0.0011);
    EXPECT_LE(worstCosine, 0.0011);
    EXPECT_GT(worstSine, 0.0009);  // the approximation itself, not a library sine
    // Far phases: the nearest integer is taken in float, so values beyond int32 stay exact.
    EXPECT_NEAR(fastSine(1000000.5f), 1.0f, 1e-6f);
    // 3e9 is a whole number of half-turns that does not fit in int32, yet its sine is still
    // exactly 0.
    EXPECT_EQ(fastSine(3.0e9f), 0.0f);
    EXPECT_EQ(fastSine(-6.0e12f), 0.0f);
}

TEST(PolarFFTFastAngles, ArctangentSweepAndExactFormulaPoints) {
    double worst = 0.0;
    // The tiny radius is where the 1e-10 offset in the formula matters.
    for (double radius : {1e-6, 1.0, 3.5e4}) {
        for (int i = 0; i < 200000; ++i) {
            const double angle = -pi + 2.0 * pi * (i + 0.5) / 200000.0;
            const float y = static_cast<float>(radius * std::sin(angle));
            const float x = static_cast<float>(radius * std::cos(angle));
            const double exact = std::atan2(static_cast<double>(y), static_cast<double>(x)) / (2.0 * pi);
            double error = std::fabs(fastArctangent(y, x, 0.5f) - exact);
            error = std::min(error, 1.0 - error);  // -0.5 and 0.5 turns are the same angle
            worst = std::max(worst, error);
        }
    }
    // The cubic's own worst case is 0.0101496 rad = 0.0016154 turns (at e = -0.785, numpy
    // in double); float rounding and the 1e-10 offset at tiny radii add about 2e-6.
    EXPECT_LE(worst, 0.00162);
    EXPECT_GT(worst, 0.0016);  // the approximation itself, not a library arctangent

    // Points of the formula evaluated in double: the base, the polynomial and the sign.
    struct Point { float y, x; };
    for (Point p : {Point{1, 1}, Point{1, 0}, Point{0, -1}, Point{-0.3f, -2}, Point{-2, 0.7f}, Point{0, 1},
                    Point{-0.0f, -1}}) {
        // Worked example for {-0, -1}: y < 0 is false for -0, so the sign stays positive. c is
        // about 1e-10 and e is about -1, so the angle is 3pi/4 - 0.1963 + 0.9817, about +pi.
        const double c = std::fabs(static_cast<double>(p.y)) + 1e-10;
        const double e = p.x < 0 ? (c + p.x) / (c - p.x) : (p.x - c) / (p.x + c);
        double angle = (p.x < 0 ? 3.0 * pi / 4.0 : pi / 4.0) + (0.1963 * e * e * e - 0.9817 * e);
        if (p.y < 0) angle = -angle;
        EXPECT_NEAR(fastArctangent(p.y, p.x, 0.0f), angle, 2e-6) << p.y << "," << p.x;
        EXPECT_NEAR(fastArctangent(p.y, p.x, 0.5f), angle / (2.0 * pi), 2e-7) << p.y << "," << p.x;
    }
}

TEST(PolarFFTFastAngles, PiValueZeroHalfAndOneGiveTheSameAngleInTheirOwnUnits) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    for (int i = 0; i < 20000; ++i) {
        const float y = dist(rng), x = dist(rng);
        const double halfTurns = fastArctangent(y, x, 1.0f);
        // Radians divided by pi, and turns multiplied by 2, must both give the half-turn result.
        EXPECT_NEAR(fastArctangent(y, x, 0.0f) / pi, halfTurns, 1e-6);
        EXPECT_NEAR(fastArctangent(y, x, 0.5f) * 2.0, halfTurns, 1e-6);
    }
    // Through the transforms: the same phases in three units, the same spectra back.
    constexpr int32_t logSize = 9, n = 1 << logSize;
    const Split input = splitOf(randomSignal(n, 4));
    Split radians = input, turns = input, half = input;
    // The context-free calls run the same spectrum through all three units.
    polarFFT(radians.real.data(), radians.imaginary.data(), logSize, true, 0.0f);
    polarFFT(turns.real.data(), turns.imaginary.data(), logSize, true, 0.5f);
    polarFFT(half.real.data(), half.imaginary.data(), logSize, true, 1.0f);
    for (int32_t k = 1; k < n / 2; ++k) {
        const size_t i = static_cast<size_t>(k);
        EXPECT_NEAR(radians.imaginary[i] / pi, half.imaginary[i], 1e-6);
        EXPECT_NEAR(turns.imaginary[i] * 2.0, half.imaginary[i], 1e-6);
    }
    polarFFT(radians.real.data(), radians.imaginary.data(), logSize, false, 0.0f);
    polarFFT(turns.real.data(), turns.imaginary.data(), logSize, false, 0.5f);
    polarFFT(half.real.data(), half.imaginary.data(), logSize, false, 1.0f);
    for (int32_t i = 0; i < n; ++i) {
        // The per-unit float conversions differ slightly, so the signals recovered in the three
        // units agree only within 2e-3.
        EXPECT_NEAR(radians.at(i), half.at(i), 2e-3) << i;
        EXPECT_NEAR(turns.at(i), half.at(i), 2e-3) << i;
    }
}
