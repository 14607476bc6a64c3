// The grain shifter: the recurrence window of GrainResynth, the mirrored input
// rings, grain placement and slots, and unity resynthesis when the output period
// equals the detected period.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kit/vocal/GrainResynth.h"
#include "kit/vocal/VocalPitchCorrector.h"
#include "tests/kit/vocal/VocalPitchCorrectorTestAccess.h"

namespace Quarrytone {
namespace {

using Access = VocalPitchCorrectorTestAccess;
constexpr double kPi = 3.14159265358979323846;

// gain/2 (1 - cos(phi0 + n w)), w = 2 pi / length, in double.
double windowValue(double length, double gain, double fraction, int n) {
    // With a non-zero fraction the first value sits at phase (1 - fraction) w rather than 0. For
    // example, length 300.6 and fraction 0.6 give 0.4 w, which is what the fractional-start test
    // checks against.
    const double w = 2.0 * kPi / length;
    const double phase = fraction == 0.0 ? 0.0 : (1.0 - fraction) * w;
    return gain / 2.0 * (1.0 - std::cos(phase + n * w));
}

// The buffer is 64 values longer than the grain and starts at -1, so a single nextWindow call can
// return the whole window. Resizing to the returned count keeps exactly the values the grain
// produced.
std::vector<float> wholeWindow(float length, float gain, float fraction) {
    GrainResynth grain{};
    grain.start(length, gain, fraction);
    std::vector<float> out(size_t(length) + 64, -1.0f);
    const int32_t got = grain.nextWindow(out.data(), int32_t(out.size()));
    out.resize(size_t(got));
    return out;
}

TEST(GrainShifterWindow, MatchesRaisedCosineToTheEndOfLongGrains) {
    struct Case {
        float length, gain, fraction;
    };
    const Case cases[] = {{32000.0f, 1.0f, 0.0f}, {32000.0f, 1.0f, 0.37f}, {512.0f, 1.0f, 0.0f},
                          {400.5f, 2.0f, 0.5f},   {257.25f, 1.0f, 0.25f},  {17.0f, 1.0f, 0.0f}};
    for (const Case& c : cases) {
        const std::vector<float> w = wholeWindow(c.length, c.gain, c.fraction);
        // The grain yields floor(length - fraction) values. For example, 257.25 with fraction 0.25
        // gives 257, and 32000 with 0.37 gives floor(31999.63) = 31999.
        ASSERT_EQ(w.size(), size_t(std::floor(c.length - c.fraction))) << c.length << " " << c.fraction;
        double worst = 0.0;
        for (size_t n = 0; n < w.size(); n++)
            worst = std::max(worst, std::fabs(double(w[n]) - windowValue(c.length, c.gain, c.fraction, int(n))));
        // The 1e-4 tolerance is checked at every index, including the far end of the 32000-sample
        // grains.
        EXPECT_LT(worst, 1e-4) << "length " << c.length << " fraction " << c.fraction;
    }
}

TEST(GrainShifterWindow, FractionalStartBeginsAtPhaseOneMinusFraction) {
    const float length = 300.6f, fraction = 0.6f;
    const std::vector<float> w = wholeWindow(length, 1.0f, fraction);
    const double step = 2.0 * kPi / length;
    EXPECT_NEAR(w[0], 0.5 * (1.0 - std::cos(0.4 * step)), 1e-7);
    EXPECT_NEAR(w[1], 0.5 * (1.0 - std::cos(1.4 * step)), 1e-7);
    // A whole-sample start begins at exactly 0.
    EXPECT_EQ(wholeWindow(300.0f, 1.0f, 0.0f)[0], 0.0f);
}

// Vector equality compares floats exactly, so piecewise calls of 1, 7, 32 or 100 values must
// reproduce the single-call window bit for bit. The 128-value buffer covers the largest call size.
TEST(GrainShifterWindow, ContinuousAcrossCallSizes) {
    const std::vector<float> reference = wholeWindow(1000.0f, 1.0f, 0.0f);
    for (int32_t size : {1, 7, 32, 100}) {
        GrainResynth grain{};
        grain.start(1000.0f, 1.0f, 0.0f);
        std::vector<float> pieces;
        float buffer[128];
        for (int32_t got; (got = grain.nextWindow(buffer, size)) > 0;) {
            EXPECT_LE(got, size);
            pieces.insert(pieces.end(), buffer, buffer + got);
        }
        EXPECT_EQ(pieces, reference) << "call size " << size;
        EXPECT_EQ(grain.nextWindow(buffer, 5), 0);  // used up
    }
}

TEST(GrainShifterWindow, BadLengthGivesNoValues) {
    // Zero, sub-sample, negative and non-finite lengths all leave the grain with nothing to emit.
    for (float length : {0.0f, 0.5f, -3.0f, NAN, INFINITY}) {
        GrainResynth grain{};
        grain.start(length, 1.0f, 0.0f);
        float out[8];
        EXPECT_EQ(grain.nextWindow(out, 8), 0) << length;
    }
}

// A corrector whose shifter runs with fixed periods: no block is marked as
// analysed, so the target-note choice leaves the periods alone.
struct ShifterFixture {
    // Detected and output periods are set equal, so grains are spaced exactly one input period
    // apart and should rebuild the input.
    explicit ShifterFixture(float period) {
        auto& s = Access::state(corrector);
        s.detectedPeriod = period;
        s.outputPeriod = period;
        s.blockAnalysed = false;
    }
    VocalPitchCorrector corrector;
};

// Input with a period of exactly `period` samples.
std::vector<float> periodicSignal(size_t n, int period) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; i++) {
        // Taking i modulo the period makes the signal repeat exactly every `period` samples.
        // Harmonics 1, 3 and 7 keep it from being a plain sine.
        const double p = 2.0 * kPi * double(i % size_t(period)) / period;
        x[i] = float(0.4 * std::sin(p) + 0.2 * std::sin(3 * p + 0.5) + 0.1 * std::cos(7 * p));
    }
    return x;
}

// Error of y against x delayed by the best lag (0..maxLag), after `skip` samples, in dB.
double alignedErrorDb(const std::vector<float>& x, const std::vector<float>& y, size_t skip, size_t maxLag) {
    // skip must be at least maxLag, or x[i - lag] indexes before the start. Callers pass 4000 and
    // 1000. The smallest ratio over all lags is kept, so an output delayed by up to maxLag samples
    // still scores well.
    double best = 1e300;
    for (size_t lag = 0; lag <= maxLag; lag++) {
        double err = 0.0, ref = 0.0;
        for (size_t i = skip; i < y.size(); i++) {
            const double d = double(y[i]) - double(x[i - lag]);
            err += d * d;
            ref += double(x[i - lag]) * x[i - lag];
        }
        // -60 dB means the error energy is one millionth of the delayed input's energy.
        best = std::min(best, 10.0 * std::log10(err / ref));
    }
    return best;
}

TEST(GrainShifterResynthesis, EqualPeriodsReproduceAPeriodicInput) {
    // 25600 samples are fed as 200 mono blocks of 128; the stereo half uses 256 blocks of 100, so
    // its last block is also full.
    const size_t total = 200 * 128;
    const std::vector<float> x = periodicSignal(total, 200);
    {
        ShifterFixture f(200.0f);
        std::vector<float> y(total);
        float out[VocalPitchCorrector::scratchSize];
        for (size_t i = 0; i < total; i += 128) {
            Access::shiftMono(f.corrector, x.data() + i, out, 128);
            std::copy(out, out + 128, y.begin() + long(i));
        }
        EXPECT_LT(alignedErrorDb(x, y, 4000, 1000), -60.0);
    }
    {
        // Stereo: the right channel is the left one, inverted and halved.
        ShifterFixture f(200.0f);
        std::vector<float> right(total), yl(total), yr(total);
        for (size_t i = 0; i < total; i++) right[i] = -0.5f * x[i];
        float outL[VocalPitchCorrector::scratchSize], outR[VocalPitchCorrector::scratchSize];
        for (size_t i = 0; i < total; i += 100) {
            const int32_t n = int32_t(std::min<size_t>(100, total - i));
            Access::shiftStereo(f.corrector, x.data() + i, right.data() + i, outL, outR, n);
            std::copy(outL, outL + n, yl.begin() + long(i));
            std::copy(outR, outR + n, yr.begin() + long(i));
        }
        EXPECT_LT(alignedErrorDb(x, yl, 4000, 1000), -60.0);
        // The comparison is exact. Scaling by -0.5 is a power of two, so the right output matches
        // -0.5 times the left only if both channels use the same grain positions and windows.
        for (size_t i = 0; i < total; i++) ASSERT_EQ(yr[i], -0.5f * yl[i]) << i;
    }
}

TEST(GrainShifterResynthesis, ShorterOutputPeriodRaisesThePitch) {
    // Grains every 180 samples from a 200-sample input: the output repeats every 180.
    ShifterFixture f(200.0f);
    // The output period is set after the fixture, so grains come every 180 samples while reading a
    // 200-sample input period.
    Access::state(f.corrector).outputPeriod = 180.0f;
    const size_t total = 150 * 128;
    const std::vector<float> x = periodicSignal(total, 200);
    std::vector<float> y(total);
    float out[VocalPitchCorrector::scratchSize];
    for (size_t i = 0; i < total; i += 128) {
        Access::shiftMono(f.corrector, x.data() + i, out, 128);
        std::copy(out, out + 128, y.begin() + long(i));
    }
    double err = 0.0, ref = 0.0;
    // The first 8000 samples are skipped before checking that the output repeats with a lag of
    // 180. A residual below 2 % of the signal energy counts as periodic.
    for (size_t i = 8000; i < total; i++) {
        err += (double(y[i]) - y[i - 180]) * (double(y[i]) - y[i - 180]);
        ref += double(y[i]) * y[i];
    }
    EXPECT_LT(err / ref, 0.02);
}

TEST(GrainShifterRing, BlockAcrossTheEndLandsInTheMirrorAndAtTheStart) {
    ShifterFixture f(200.0f);
    auto& s = Access::state(f.corrector);
    // With 128 samples written from 32700, 68 fit before index 32768 and the other 60 wrap to the
    // start. That leaves the write position at 60.
    s.ringWritePosition = 32700;
    std::vector<float> in(128);
    for (int i = 0; i < 128; i++) in[size_t(i)] = float(i + 1);
    float out[VocalPitchCorrector::scratchSize];
    Access::shiftMono(f.corrector, in.data(), out, 128);
    EXPECT_EQ(s.ringWritePosition, 60);
    for (int i = 0; i < 68; i++) EXPECT_EQ(s.ringLeft[32700 + i], float(i + 1));
    for (int i = 0; i < 60; i++) {
        EXPECT_EQ(s.ringLeft[i], float(68 + i + 1)) << i;
        // Wrapped samples are also written into the mirror region starting at 32768, so reads past
        // the ring's end see the same values.
        EXPECT_EQ(s.ringLeft[32768 + i], float(68 + i + 1)) << i;
    }
}

TEST(GrainShifterRing, RandomBlockSizesKeepTheMirrorAndTheHistory) {
    ShifterFixture f(200.0f);
    auto& s = Access::state(f.corrector);
    std::mt19937 random(1234);
    std::uniform_int_distribution<int32_t> sizes(1, 128);
    std::uniform_real_distribution<float> samples(-1.0f, 1.0f);
    std::vector<float> left, right;
    float inL[128], inR[128], outL[VocalPitchCorrector::scratchSize], outR[VocalPitchCorrector::scratchSize];
    bool mirrorOk = true;
    // Random block sizes from 1 to 128 over 480000 samples wrap the 32768-sample ring many times
    // at varied offsets.
    while (left.size() < 480000) {
        const int32_t n = sizes(random);
        for (int32_t i = 0; i < n; i++) {
            inL[i] = samples(random);
            inR[i] = samples(random);
        }
        left.insert(left.end(), inL, inL + n);
        right.insert(right.end(), inR, inR + n);
        Access::shiftStereo(f.corrector, inL, inR, outL, outR, n);
        // The first 512 mirrored values of both channels are checked after every block, not only
        // at the end.
        for (int32_t i = 0; i < 512; i++)
            mirrorOk = mirrorOk && s.ringLeft[32768 + i] == s.ringLeft[i] && s.ringRight[32768 + i] == s.ringRight[i];
    }
    EXPECT_TRUE(mirrorOk);
    EXPECT_EQ(size_t(s.ringWritePosition), left.size() % 32768);
    for (size_t k = 1; k <= 32768; k++) {
        // Masking with 32767 walks back from the write position across the wrap. This relies on
        // the ring length being 32768, a power of two.
        const size_t index = size_t(s.ringWritePosition - int32_t(k)) & 32767;
        ASSERT_EQ(s.ringLeft[index], left[left.size() - k]) << k;
        ASSERT_EQ(s.ringRight[index], right[right.size() - k]) << k;
    }
}

TEST(GrainShifterRing, NonFiniteSamplesEnterAsZero) {
    ShifterFixture f(200.0f);
    auto& s = Access::state(f.corrector);
    std::vector<float> in = periodicSignal(128, 200);
    in[3] = NAN;
    in[50] = INFINITY;
    in[51] = -INFINITY;
    float out[VocalPitchCorrector::scratchSize];
    // 20 blocks write 2560 samples, far fewer than the ring holds. The checks at indices 3, 50 and
    // 51 rely on a fresh corrector starting to write at index 0, so those slots still hold the
    // first block.
    for (int block = 0; block < 20; block++) {
        Access::shiftMono(f.corrector, in.data(), out, 128);
        for (int i = 0; i < 128; i++) ASSERT_TRUE(std::isfinite(out[i]));
    }
    EXPECT_EQ(s.ringLeft[3], 0.0f);
    EXPECT_EQ(s.ringLeft[50], 0.0f);
    EXPECT_EQ(s.ringLeft[51], 0.0f);
}

// Traced cases: 1000 + 2 x 200 = 1400 is not past the reference 5000, so it is kept. 4900 + 400 =
// 5300 steps back twice to 4900. 32700 + 200 wraps to 132, which is past the reference 100, so it
// drops one period to 32. 0 + 2 x 100.25 = 200.5 starts at index 200.
TEST(GrainShifterGrains, PlacementFollowsWholePeriodsBehindTheReference) {
    struct Case {
        float last;
        int32_t reference;
        float period;
        int32_t startIndex;
        float position;
    };
    const Case cases[] = {
        {0.0f, 32752, 256.0f, 32512, -256.0f},  // first grain after a reset: just behind, in silence
        {1000.0f, 5000, 200.0f, 1400, 1400.0f},  // previous + 2P is not ahead
        {4900.0f, 5000, 200.0f, 4900, 4900.0f},  // ahead: back one period at a time
        {32700.0f, 100, 100.0f, 32, 32.0f},      // across the ring's end
        {0.0f, 1000, 100.25f, 200, 200.5f},      // a fractional position
        {0.0f, 1000, 5.0f, 512, 512.0f},         // a period below 8 counts as 256
        {0.0f, 1000, NAN, 512, 512.0f},          // so does a non-finite one
    };
    for (const Case& c : cases) {
        VocalPitchCorrector corrector;
        auto& s = Access::state(corrector);
        s.lastGrainPosition = c.last;
        s.ringReference = c.reference;
        s.detectedPeriod = c.period;
        GrainResynth* grain = Access::startGrain(corrector);
        EXPECT_EQ(grain->startIndex, c.startIndex) << c.last << " " << c.reference << " " << c.period;
        EXPECT_EQ(s.lastGrainPosition, c.position);
        // Same rule as the placement: a period below 8 or a non-finite one is treated as 256, and
        // the grain spans two periods.
        const float p = std::isfinite(c.period) && c.period >= 8.0f ? c.period : 256.0f;
        EXPECT_EQ(grain->length, int32_t(2.0f * p));
        EXPECT_EQ(grain->active, 1);
        EXPECT_EQ(grain->written, 0);
    }
}

TEST(GrainShifterGrains, FractionalPositionStartsTheWindowAtItsPhase) {
    VocalPitchCorrector corrector;
    auto& s = Access::state(corrector);
    s.ringReference = 1000;
    s.detectedPeriod = 100.25f;  // position 200.5, fraction 0.5
    GrainResynth* grain = Access::startGrain(corrector);
    float w[4];
    // The grain started at position 200.5 has fraction 0.5, so its length is 200.5 and the first
    // value sits at phase 0.5 of one step.
    ASSERT_EQ(grain->nextWindow(w, 4), 4);
    EXPECT_NEAR(w[0], 0.5 * (1.0 - std::cos(0.5 * 2.0 * kPi / 200.5)), 1e-7);
    EXPECT_EQ(grain->remaining, 200 - 4);  // whole part of 200.5 - 0.5, less 4
}

TEST(GrainShifterGrains, NinthGrainReusesTheFirstSlot) {
    VocalPitchCorrector corrector;
    auto& s = Access::state(corrector);
    // A period of 3 is treated as 256, giving grains of 512 samples. None of the eight grains can
    // finish before the ninth start.
    s.detectedPeriod = 3.0f;
    GrainResynth* first = Access::startGrain(corrector);
    EXPECT_EQ(first->length, 512);
    for (int i = 1; i < 8; i++) {
        GrainResynth* g = Access::startGrain(corrector);
        EXPECT_EQ(g, &s.grains[i]);
        // Slots fill in order, and each slot's active value is checked against one more than its
        // index.
        EXPECT_EQ(g->active, i + 1);
    }
    for (const GrainResynth& g : s.grains) EXPECT_NE(g.active, 0);
    first->written = 300;
    GrainResynth* ninth = Access::startGrain(corrector);
    // The ninth start takes slot 0 again even though that grain has written only 300 of its 512
    // samples. The slot counter then moves on to 1.
    EXPECT_EQ(ninth, first);
    EXPECT_EQ(ninth->active, 1);
    EXPECT_EQ(ninth->written, 0);  // cut off and started again
    EXPECT_EQ(s.nextGrainSlot, 1);
}

TEST(GrainShifterGrains, GrainEndsAfterItsLength) {
    // One grain of 2 x 100 samples, added in pieces, reads 200 ring samples and stops.
    VocalPitchCorrector corrector;
    auto& s = Access::state(corrector);
    // Ones occupy indices 0 to 999. The grain, placed at 0 + 2 x 100 = 200 behind reference 900,
    // reads indices 200 to 399.
    for (int i = 0; i < 1000; i++) s.ringLeft[i] = 1.0f;
    s.ringReference = 900;
    s.detectedPeriod = 100.0f;
    GrainResynth* grain = Access::startGrain(corrector);  // position 200
    ASSERT_EQ(grain->startIndex, 200);
    std::vector<float> y;
    float out[VocalPitchCorrector::scratchSize];
    // Whole shifter blocks of 70 silent frames with no new grain due: only this
    // grain adds to the output. The ring's ones stay where the grain reads.
    while (grain->active != 0) {
        const int32_t before = grain->written;
        // Resetting these each pass keeps any new grain from starting. It also makes the silent
        // input land at 950 onward, away from the indices the grain reads.
        s.timeToNextGrain = 1e9f;
        s.ringWritePosition = 950;
        float silence[70] = {};
        Access::shiftMono(corrector, silence, out, 70);
        // Only as many output samples as the grain added in this call are kept, so y collects this
        // grain's contribution alone.
        y.insert(y.end(), out, out + (grain->written - before));
    }
    ASSERT_EQ(y.size(), 200u);
    for (size_t n = 0; n < y.size(); n++) EXPECT_NEAR(y[n], windowValue(200.0, 1.0, 0.0, int(n)), 1e-6);
    // After its 200 reads the grain's start index has moved from 200 to 400.
    EXPECT_EQ(grain->startIndex, 400);
}

}  // namespace
}  // namespace Quarrytone
