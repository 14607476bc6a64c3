#include "kit/effects/Limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/kit/effects/DynamicsTestSignals.h"

namespace {

using namespace dynamics_test;
using Quarrytone::Limiter;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr uint32_t delay = 32;
const double halfDbBelowFullScale = std::pow(10.0, -0.5 / 20.0);  // 0.9440609

TEST(Limiter, ConstantsOfTheDefaults) {
    EXPECT_NEAR(halfDbBelowFullScale, 0.9440609, 1e-7);
    EXPECT_EQ(Limiter::lookAheadFrames, delay);
}

// The first enabled call crossfades from the present input (dry 1 to 0) to the
// limited signal 32 frames late (wet 0 to the ceiling gain); the ring starts
// silent. Modelled in double on a constant input below the threshold.
TEST(Limiter, FirstEnabledBlockFadesToTheLateSignal) {
    const uint32_t rate = 48000, n = 512;
    Limiter l(rate);
    l.enabled = true;
    const float x = 0.5f;
    const Buffer in = constant(2 * n, x);
    Buffer out(in.size());
    ASSERT_TRUE(l.process(in.data(), out.data(), n));
    ASSERT_TRUE(l.process(in.data() + 2 * n, out.data() + 2 * n, n));
    EXPECT_EQ(out[0], x);

    const double g = halfDbBelowFullScale;  // ceiling 0 and threshold 0
    const double thresholdGain = halfDbBelowFullScale;
    const double attack = std::exp(-1.0 / (0.001 * rate));
    const double release = std::exp(-1.0 / (0.05 * rate));
    double held = 1.0, envelope = 1.0;
    int counter = 0;
    for (uint32_t f = 0; f < 2 * n; ++f) {
        const double m = std::max<double>(x, thresholdGain);
        if (++counter >= 32 || m > held) {
            held = m;
            counter = 0;
        }
        envelope = held + (envelope - held) * (held > envelope ? attack : release);
        const double delayed = f < delay ? 0.0 : x;
        const double wet = f < n ? g * f / n : g;
        const double dry = f < n ? 1.0 - double(f) / n : 0.0;
        const double expected = delayed * wet / envelope + x * dry;
        EXPECT_NEAR(out[2 * f], expected, 2e-6) << f;
        EXPECT_NEAR(out[2 * f + 1], expected, 2e-6) << f;
    }
}

TEST(Limiter, DelaysByExactlyThirtyTwoFrames) {
    Limiter l(48000);
    l.enabled = true;
    Buffer in = constant(4096, 0.0f);
    Buffer out(in.size());
    ASSERT_TRUE(l.process(in.data(), out.data(), 1024));
    in[2 * 2000] = 0.25f;
    in[2 * 2500 + 1] = -0.25f;
    ASSERT_TRUE(runBlocks(l, in, out, 100, 1024));
    for (uint32_t f = 1024; f < 4096; ++f) {
        const bool left = f == 2000 + delay, right = f == 2500 + delay;
        EXPECT_EQ(out[2 * f] != 0.0f, left) << f;
        EXPECT_EQ(out[2 * f + 1] != 0.0f, right) << f;
    }
}

// threshold -6, ceiling 0: a quiet signal comes out 32 frames late and times
// 10^(6 / 20).
TEST(Limiter, QuietSignalIsRaisedByCeilingMinusThreshold) {
    Limiter l(48000);
    l.enabled = true;
    l.threshold = -6.0f;
    const Buffer in = sine(48000, 0.1, 440.0, 48000.0, 0.7);
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, 512));
    const double gain = std::pow(10.0, 6.0 / 20.0);
    EXPECT_NEAR(gain, 1.9953, 1e-4);
    // The envelope releases from 1 towards the threshold gain and comes to rest
    // where a release step falls below half a float step: 7.5e-5 above it.
    for (uint32_t f = 24000; f < 48000; f += 7) {
        const double left = in[2 * (f - delay)] * gain, right = in[2 * (f - delay) + 1] * gain;
        EXPECT_NEAR(out[2 * f], left, std::fabs(left) * 1e-4) << f;
        EXPECT_NEAR(out[2 * f + 1], right, std::fabs(right) * 1e-4) << f;
    }
}

// threshold and ceiling 0: below 0.9440609 the output is the input 32 frames late.
TEST(Limiter, BothAtZeroPassTheLateInputBelowTheCeiling) {
    Limiter l(48000);
    l.enabled = true;
    const Buffer in = sine(48000, 0.94, 1000.0, 48000.0, 1.0);
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, 480));
    for (uint32_t f = 24000; f < 48000; ++f) {
        EXPECT_NEAR(out[2 * f], in[2 * (f - delay)], std::fabs(in[2 * (f - delay)]) * 1e-4) << f;
    }
}

// The 1 ms attack is slower than the 32-frame look-ahead: a single sample of 1.0
// after a settled quiet passage comes out above the ceiling gain.
TEST(Limiter, SingleFullScaleSampleOvershootsTheCeilingSlightly) {
    const uint32_t rate = 44100;
    Limiter l(rate);
    l.enabled = true;
    Buffer in = sine(rate, 0.1, 300.0, rate);
    const uint32_t spike = rate - 1000;
    in[2 * spike] = 1.0f;
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, 512));
    // 32 attack steps towards 1 from the settled 0.9440609, then one release step.
    const double a = std::exp(-1.0 / (0.001 * rate)), r = std::exp(-1.0 / (0.05 * rate));
    const double t = halfDbBelowFullScale;
    const double envelope = t + (1.0 - (1.0 - t) * std::pow(a, 32) - t) * r;
    // (the settled envelope rests a float-precision 7.5e-5 above the threshold gain)
    EXPECT_NEAR(out[2 * (spike + delay)], t / envelope, 5e-5);
    EXPECT_NEAR(out[2 * (spike + delay)], 0.9703, 1e-4);
}

TEST(Limiter, SustainedFullScaleSineSettlesAtTheCeilingGain) {
    Limiter l(48000);
    l.enabled = true;
    const Buffer in = sine(48000, 1.0, 1000.0, 48000.0);
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, 512));
    const float p = peak(out.data() + 48000, 48000);
    EXPECT_NEAR(p, halfDbBelowFullScale, 0.01);
    EXPECT_EQ(l.readGainReductionDb(), 0.0f) << "within full scale";
}

// A peak followed by quiet is held for 32 frames; then the envelope releases
// towards the threshold gain with the release time constant.
TEST(Limiter, PeakIsHeldThenReleased) {
    const uint32_t rate = 48000;
    Limiter l(rate);
    l.enabled = true;
    l.threshold = -20.0f;
    Buffer in = constant(rate, 0.01f);  // below the threshold gain
    const uint32_t spike = 30000;
    in[2 * spike] = 0.8f;
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, 256));
    // The envelope at output frame F: wet gain x input of frame F - 32 / output.
    auto envelope = [&](uint32_t F) {
        return halfDbBelowFullScale * in[2 * (F - delay)] / out[2 * F];
    };
    const double thresholdGain = std::pow(10.0, -20.5 / 20.0);
    EXPECT_NEAR(envelope(spike - 100), thresholdGain, thresholdGain * 1e-4);
    // Attack while the peak is held (frames spike .. spike + 31) ...
    for (uint32_t F = spike + 1; F < spike + delay; ++F) {
        EXPECT_GT(envelope(F), envelope(F - 1)) << F;
    }
    // ... then exponential release with the release time constant.
    const double r = std::exp(-1.0 / (0.05 * rate));
    for (uint32_t F = spike + delay + 1; F < spike + 2000; ++F) {
        const double ratio = (envelope(F) - thresholdGain) / (envelope(F - 1) - thresholdGain);
        EXPECT_NEAR(ratio, r, 1e-5) << F;
    }
    EXPECT_LT(envelope(spike + delay), envelope(spike + delay - 1));
}

// Disabling crossfades back to the present input over one call, then resets:
// later calls return false; a new enable starts from a silent ring.
TEST(Limiter, DisablingFadesToTheDryInputAndResets) {
    Limiter l(48000);
    l.enabled = true;
    l.threshold = -12.0f;
    l.ceiling = -1.0f;
    const uint32_t n = 512;
    const Buffer in = sine(8 * n, 0.9, 300.0, 48000.0);
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, n));
    l.enabled = false;
    Buffer fade(2 * n);
    ASSERT_TRUE(l.process(in.data(), fade.data(), n));
    EXPECT_NEAR(fade[2 * (n - 1)], in[2 * (n - 1)], 2.0 / n);
    EXPECT_NEAR(fade[2 * (n - 1) + 1], in[2 * (n - 1) + 1], 2.0 / n);
    Buffer after = constant(n, sentinel);
    EXPECT_FALSE(l.process(in.data(), after.data(), n));
    EXPECT_EQ(after, constant(n, sentinel));

    l.enabled = true;
    ASSERT_TRUE(l.process(in.data(), after.data(), n));
    for (uint32_t f = 0; f < delay; ++f) {
        EXPECT_NEAR(after[2 * f], in[2 * f] * (1.0 - double(f) / n), 1e-6) << "ring silent";
    }
}

TEST(Limiter, ReadGainReductionDbIsNegativeOnlyAfterPeaksAboveFullScale) {
    Limiter l(48000);
    EXPECT_EQ(l.readGainReductionDb(), 0.0f);
    l.enabled = true;
    const Buffer in = sine(4800, 1.0, 1000.0, 48000.0);
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, 480));
    EXPECT_EQ(l.readGainReductionDb(), 0.0f);
    const Buffer loud = sine(4800, 2.0, 1000.0, 48000.0);
    ASSERT_TRUE(runBlocks(l, loud, out, 480));
    EXPECT_LT(l.readGainReductionDb(), -5.0f);
    EXPECT_EQ(l.readGainReductionDb(), 0.0f);
}

TEST(Limiter, ChangedFieldsAreClampedAndWrittenBack) {
    struct Case {
        const char* field;
        float written;
        float readBack;
    };
    const Case cases[] = {
        {"ceiling", nan, -20.0f},    {"ceiling", 5.0f, 0.0f},     {"ceiling", -50.0f, -40.0f},
        {"threshold", -inf, -20.0f}, {"threshold", -50.0f, -40.0f}, {"threshold", 1.0f, 0.0f},
        {"release", inf, 0.5005f},   {"release", 0.0f, 0.001f},   {"release", 2.0f, 1.0f},
    };
    const Buffer in = noise(256, 1.0f, 1);
    Buffer out(in.size());
    for (const Case& k : cases) {
        Limiter l(48000);
        l.enabled = true;
        ASSERT_TRUE(l.process(in.data(), out.data(), 256));
        Quarrytone::Param<float>* field = nullptr;
        const std::string name = k.field;
        if (name == "ceiling") field = &l.ceiling;
        if (name == "threshold") field = &l.threshold;
        if (name == "release") field = &l.release;
        ASSERT_NE(field, nullptr);
        *field = k.written;
        ASSERT_TRUE(l.process(in.data(), out.data(), 256));
        EXPECT_EQ(static_cast<float>(*field), k.readBack) << k.field << " = " << k.written;
        EXPECT_TRUE(allFinite(out.data(), out.size()));
    }
}

// A new ceiling ramps the wet gain over the call it is seen in.
TEST(Limiter, CeilingChangeRampsOverOneCall) {
    Limiter l(48000);
    l.enabled = true;
    const uint32_t n = 480;
    const Buffer in = constant(48000, 0.5f);  // a second: the envelope settles
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, n));
    l.ceiling = -6.0f;
    Buffer ramp(2 * n), after(2 * n);
    ASSERT_TRUE(l.process(in.data(), ramp.data(), n));
    ASSERT_TRUE(l.process(in.data(), after.data(), n));
    const double from = 0.5, to = 0.5 * std::pow(10.0, -6.0 / 20.0);
    EXPECT_NEAR(ramp[0], from, 1e-4 * from);
    for (uint32_t f = 0; f < n; ++f) {
        EXPECT_NEAR(ramp[2 * f], from + (to - from) * f / n, 1e-4 * from) << f;
    }
    EXPECT_NEAR(after[0], to, 1e-4 * to);
}

// At a sample rate of 0 (or a few hertz) the release still lasts a frame: huge
// but finite samples in the look-ahead ring leave as finite output when the
// held peak ends before they do. With no release at all they were divided by
// the floor of the detector and came out infinite.
TEST(Limiter, HugeSamplesAtDegenerateRatesLeaveFinite) {
    for (const uint32_t rate : {0u, 1u, 7u}) {
        Limiter l(48000);
        l.enabled = true;
        l.threshold = -40.0f;
        l.samplerate = rate;
        Buffer huge(2 * 160, 3.4e38f), quiet(2 * 64, 0.0f), out(2 * 160);
        ASSERT_TRUE(l.process(huge.data(), out.data(), 160));
        for (int call = 0; call < 4; ++call) {
            ASSERT_TRUE(l.process(quiet.data(), out.data(), 4)) << rate;
            EXPECT_TRUE(allFinite(out.data(), 2 * 4)) << rate << " call " << call;
        }
        ASSERT_TRUE(l.process(quiet.data(), out.data(), 64));
        EXPECT_TRUE(allFinite(out.data(), 2 * 64)) << rate;
    }
}

// Where a release lasts a frame or more, it is what the formula gives: at 8 kHz
// the shortest release (1 ms) is 8 frames.
TEST(Limiter, ShortestReleaseAtLowRatesFollowsItsTimeConstant) {
    const uint32_t rate = 8000;
    Limiter l(rate);
    l.enabled = true;
    l.threshold = -20.0f;
    l.release = 0.001f;
    Buffer in = constant(rate, 0.01f);
    const uint32_t spike = 4000;
    in[2 * spike] = 0.8f;
    Buffer out(in.size());
    ASSERT_TRUE(runBlocks(l, in, out, 256));
    auto envelope = [&](uint32_t F) { return halfDbBelowFullScale * in[2 * (F - delay)] / out[2 * F]; };
    const double thresholdGain = std::pow(10.0, -20.5 / 20.0);
    const double r = std::exp(-1.0 / (0.001 * rate));
    for (uint32_t F = spike + delay + 1; F < spike + delay + 6; ++F) {
        const double ratio = (envelope(F) - thresholdGain) / (envelope(F - 1) - thresholdGain);
        EXPECT_NEAR(ratio, r, 1e-3) << F;
    }
}

}  // namespace
