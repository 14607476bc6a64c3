#include "kit/effects/Compressor2.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "tests/kit/effects/DynamicsTestSignals.h"

namespace {

using namespace dynamics_test;
using Quarrytone::Compressor2;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The target below the knee before make-up: the float with the pattern 1064866816.
const float belowKneeTarget = std::bit_cast<float>(1064866816u);
// Automatic make-up at the defaults (threshold -6, knee 6, ratio 4): the exact
// curve's reciprocal at level 1, (1 / 10^(-6/20))^(3/4).
const double defaultMakeup = std::pow(std::pow(10.0, 6.0 / 20.0), 0.75);

// At a sample rate of 1 Hz every time coefficient is 1 and the hold is 0 frames,
// so the gain jumps to the target on every frame: out / in shows the target curve
// (exactly while successive gains lie within a factor 2 of each other, where
// gain + (target - gain) rounds to nothing but the target).
Buffer targetsAtOneHertz(Compressor2& c, const Buffer& sidechain, float inputLevel = 0.25f) {
    c.samplerate = 1;
    c.enabled = true;
    const Buffer in = constant(framesOf(sidechain), inputLevel);
    Buffer out(in.size());
    EXPECT_TRUE(c.processWithSidechain(in.data(), sidechain.data(), out.data(), framesOf(in)));
    Buffer gains(framesOf(in));
    for (size_t f = 0; f < gains.size(); ++f) gains[f] = out[2 * f] / inputLevel;
    return gains;
}

TEST(Compressor2, SilentAndFullScaleSideChainTargets) {
    EXPECT_NEAR(defaultMakeup, 1.678804, 1e-6);
    Compressor2 c(48000);
    const Buffer silent = targetsAtOneHertz(c, constant(64, 0.0f));
    EXPECT_NEAR(silent[63], belowKneeTarget * defaultMakeup, 2e-6);
    EXPECT_NEAR(silent[63], 1.6301327, 2e-6);
    const Buffer full = targetsAtOneHertz(c, constant(64, 1.0f));
    EXPECT_NEAR(full[63], 0.96709, 5e-5);

    // At real rates the gain settles there, up to where a release step of
    // coefficient x distance no longer moves a float near 1.63 (one ulp / coefficient).
    for (uint32_t rate : {44100u, 48000u, 96000u}) {
        const double coefficient = 1.0 - std::pow(0.1, 1.0 / (rate * 0.05));
        const double settled = 1.2e-7 / coefficient + 1e-6;
        Compressor2 k(rate);
        k.enabled = true;
        const Buffer in = constant(rate, 0.25f);
        Buffer out(in.size());
        Buffer zeros = constant(rate, 0.0f);
        ASSERT_TRUE(k.processWithSidechain(in.data(), zeros.data(), out.data(), rate));
        EXPECT_NEAR(out[2 * rate - 2] / 0.25f, belowKneeTarget * defaultMakeup, settled) << rate;
        const Buffer ones = constant(rate, 1.0f);
        ASSERT_TRUE(k.processWithSidechain(in.data(), ones.data(), out.data(), rate));
        EXPECT_NEAR(out[2 * rate - 2] / 0.25f, 0.96709, settled) << rate;
    }
}

// Above the knee the target follows (x / m)^(1/ratio - 1) x make-up through the
// bit-pattern power, within its few percent of error.
TEST(Compressor2, TargetAboveTheKneeFollowsThePowerLaw) {
    for (float ratio : {2.0f, 4.0f, 20.0f}) {
        Compressor2 c(48000);
        c.ratio = ratio;
        c.threshold = -30.0f;
        c.automaticMakeup = false;
        Buffer side(2 * 5);
        const float levels[] = {0.1f, 0.2f, 0.4f, 0.7f, 1.0f};
        for (int i = 0; i < 5; ++i) side[2 * i] = side[2 * i + 1] = levels[i];
        const Buffer gains = targetsAtOneHertz(c, side);
        const double m = std::pow(10.0, -30.0 / 20.0);
        for (int i = 0; i < 5; ++i) {
            const double exact = std::pow(levels[i] / m, 1.0 / ratio - 1.0);
            EXPECT_NEAR(gains[i] / exact, 1.0, 0.06) << "ratio " << ratio << " level " << levels[i];
        }
    }
}

// There is no fade of its own: the first enabled call starts from gain 1, and
// the hold (240 frames at 48 kHz) keeps it there before the gain may rise.
TEST(Compressor2, EnablingStartsFromUnityGain) {
    Compressor2 c(48000);
    c.enabled = true;
    const Buffer in = sine(512, 0.05, 440.0, 48000.0, 0.3);
    Buffer out(in.size());
    ASSERT_TRUE(c.process(in.data(), out.data(), 512));
    EXPECT_TRUE(bitEqual(out.data(), in.data(), 2 * 240));
    EXPECT_GT(std::fabs(out[2 * 300]), std::fabs(in[2 * 300]));
}

// hold 0.005 at 48 kHz is 240 frames: after the last downward step the gain stays
// flat for 239 frames and releases from the frame after.
TEST(Compressor2, HoldKeepsTheGainFlatAfterTheLastDownwardStep) {
    Compressor2 c(48000);
    c.enabled = true;
    const uint32_t loudFrames = 4800;
    Buffer in = constant(loudFrames + 1000, 0.01f);
    for (uint32_t f = 0; f < loudFrames; ++f) in[2 * f] = in[2 * f + 1] = 1.0f;
    Buffer out(in.size());
    ASSERT_TRUE(c.process(in.data(), out.data(), framesOf(in)));
    const uint32_t last = loudFrames - 1;  // the last downward step
    const float held = out[2 * last] / in[2 * last];
    EXPECT_LT(out[2 * last] / in[2 * last], out[2 * (last - 1)] / in[2 * (last - 1)]);
    for (uint32_t f = last + 1; f <= last + 239; ++f) {
        EXPECT_EQ(out[2 * f] / in[2 * f], held) << f - last;
    }
    EXPECT_GT(out[2 * (last + 240)] / in[2 * (last + 240)], held);
}

TEST(Compressor2, ProcessEqualsProcessWithTheInputAsSideChain) {
    const Buffer in = noise(10000, 1.0f, 4);
    Compressor2 a(48000), b(48000);
    a.enabled = b.enabled = true;
    a.threshold = b.threshold = -20.0f;
    Buffer outA(in.size()), outB(in.size());
    for (uint32_t f = 0; f < 10000; f += 1000) {
        ASSERT_TRUE(a.process(in.data() + 2 * f, outA.data() + 2 * f, 1000));
        ASSERT_TRUE(b.processWithSidechain(in.data() + 2 * f, in.data() + 2 * f,
                                           outB.data() + 2 * f, 1000));
    }
    EXPECT_EQ(outA, outB);
}

// Targets are computed sixteen frames at a time and the rest singly: a loud
// side-chain frame lowers the gain from its own frame on wherever it falls.
TEST(Compressor2, LoudSideChainFrameLowersTheGainFromThatFrame) {
    for (uint32_t j : {5u, 20u, 35u}) {  // first group, second group, remainder of 40
        Compressor2 c(48000);
        c.enabled = true;
        const Buffer settle = constant(48000, 0.1f);
        const Buffer silent = constant(48000, 0.0f);
        Buffer out(settle.size());
        ASSERT_TRUE(c.processWithSidechain(settle.data(), silent.data(), out.data(), 48000));

        Buffer side = constant(40, 0.0f);
        side[2 * j] = 1.0f;
        const Buffer in = constant(40, 0.1f);
        Buffer block(in.size());
        ASSERT_TRUE(c.processWithSidechain(in.data(), side.data(), block.data(), 40));
        for (uint32_t f = 0; f < j; ++f) EXPECT_EQ(block[2 * f], out[2 * 47999]) << j << ":" << f;
        EXPECT_LT(block[2 * j], block[2 * j - 2]) << j;
        for (uint32_t f = j + 1; f < 40; ++f) EXPECT_EQ(block[2 * f], block[2 * j]) << "held";
    }
}

// Disabling ramps the gain linearly back to 1 over one call; then false.
TEST(Compressor2, DisablingRampsTheGainBackToUnity) {
    Compressor2 c(48000);
    c.enabled = true;
    c.automaticMakeup = false;
    c.threshold = -8.0f;
    c.knee = 0.0f;
    const Buffer in = constant(48000, 1.0f);
    Buffer out(in.size());
    ASSERT_TRUE(c.process(in.data(), out.data(), 48000));
    const float gain = out[2 * 47999];
    ASSERT_NEAR(gain, 0.5f, 0.1f);

    c.enabled = false;
    const uint32_t n = 512;
    const Buffer tone = sine(n, 0.5, 1000.0, 48000.0, 0.1);
    Buffer fade(tone.size());
    ASSERT_TRUE(c.process(tone.data(), fade.data(), n));
    for (uint32_t f = 0; f < n; ++f) {
        const double g = gain + (1.0 - gain) * f / n;
        EXPECT_NEAR(fade[2 * f], tone[2 * f] * g, 1e-5) << f;
        EXPECT_NEAR(fade[2 * f + 1], tone[2 * f + 1] * g, 1e-5) << f;
    }
    Buffer after = constant(n, sentinel);
    EXPECT_FALSE(c.process(tone.data(), after.data(), n));
    EXPECT_EQ(after, constant(n, sentinel));
    EXPECT_EQ(c.readGainReductionDb(), 0.0f);
}

// ratio 1: exponent 0 everywhere, so the gain is 0.97100830 x 10^(makeupGain / 20)
// for any side-chain level.
TEST(Compressor2, RatioOneGivesAConstantGain) {
    Compressor2 c(48000);
    c.ratio = 1.0f;
    c.makeupGain = 6.0f;
    const Buffer gains = targetsAtOneHertz(c, noise(256, 2.0f, 3));
    const double expected = belowKneeTarget * std::pow(10.0, 6.0 / 20.0);
    for (float g : gains) EXPECT_NEAR(g, expected, 2e-6);
}

TEST(Compressor2, NotANumberThresholdChangesNothing) {
    const Buffer in = noise(8192, 1.0f, 12);
    Compressor2 a(48000), b(48000);
    a.enabled = b.enabled = true;
    Buffer outA(in.size()), outB(in.size());
    ASSERT_TRUE(a.process(in.data(), outA.data(), 4096));
    ASSERT_TRUE(b.process(in.data(), outB.data(), 4096));
    b.threshold = nan;
    ASSERT_TRUE(a.process(in.data() + 8192, outA.data() + 8192, 4096));
    ASSERT_TRUE(b.process(in.data() + 8192, outB.data() + 8192, 4096));
    EXPECT_EQ(outA, outB);
    EXPECT_EQ(static_cast<float>(b.threshold), -6.0f);
}

// A value that is not finite is ignored: the value in use stays and is written
// back. Out-of-range values are clamped and written back.
TEST(Compressor2, FieldsAreValidatedAndWrittenBack) {
    struct Case {
        const char* field;
        float written;
        float readBack;
    };
    const Case cases[] = {
        {"attack", nan, 0.05f},     {"attack", 0.0f, 0.00001f},  {"attack", 20.0f, 10.0f},
        {"hold", inf, 0.005f},      {"hold", -1.0f, 0.0f},       {"hold", 2.0f, 1.0f},
        {"release", -inf, 0.05f},   {"release", 11.0f, 10.0f},   {"ratio", nan, 4.0f},
        {"ratio", 0.5f, 1.0f},      {"ratio", 2000.0f, 1000.0f}, {"threshold", -80.0f, -60.0f},
        {"threshold", 5.0f, 0.0f},  {"knee", -1.0f, 0.0f},       {"knee", 20.0f, 12.0f},
        {"knee", inf, 6.0f},        {"makeupGain", 30.0f, 24.0f}, {"makeupGain", -30.0f, -24.0f},
        {"makeupGain", nan, 0.0f},
    };
    const Buffer in = noise(256, 1.0f, 1);
    Buffer out(in.size());
    for (const Case& k : cases) {
        Compressor2 c(48000);
        c.enabled = true;
        Quarrytone::Param<float>* field = nullptr;
        const std::string name = k.field;
        if (name == "attack") field = &c.attack;
        if (name == "hold") field = &c.hold;
        if (name == "release") field = &c.release;
        if (name == "ratio") field = &c.ratio;
        if (name == "threshold") field = &c.threshold;
        if (name == "knee") field = &c.knee;
        if (name == "makeupGain") field = &c.makeupGain;
        ASSERT_NE(field, nullptr);
        *field = k.written;
        ASSERT_TRUE(c.process(in.data(), out.data(), 256));
        EXPECT_EQ(static_cast<float>(*field), k.readBack) << k.field << " = " << k.written;
        EXPECT_TRUE(allFinite(out.data(), out.size())) << k.field << " = " << k.written;
    }
}

// A side-chain frame that is not finite counts as silence; every output frame
// stays finite.
TEST(Compressor2, NonFiniteSideChainFrameCountsAsSilence) {
    for (float bad : {nan, inf, -inf}) {
        Compressor2 c(48000);
        c.enabled = true;
        const Buffer in = noise(1000, 1.0f, 2);
        Buffer side = noise(1000, 1.0f, 6);
        side[2 * 500] = bad;
        side[2 * 700 + 1] = bad;
        Buffer out(in.size());
        ASSERT_TRUE(c.processWithSidechain(in.data(), side.data(), out.data(), 1000));
        EXPECT_TRUE(allFinite(out.data(), out.size())) << bad;
    }
    Compressor2 c(48000);
    Buffer side = constant(3, 0.0f);
    side[2] = side[3] = nan;
    const Buffer gains = targetsAtOneHertz(c, side);
    EXPECT_EQ(gains[1], gains[0]);
}

// With a hard knee a level exactly at the threshold takes the below-threshold
// weight (knee weight 0 x infinity), also in the make-up of threshold 0.
TEST(Compressor2, HardKneeAtExactlyTheThreshold) {
    Compressor2 c(48000);
    c.knee = 0.0f;
    c.threshold = 0.0f;
    Buffer side = constant(3, 1.0f);
    side[2] = side[3] = 0.5f;
    side[4] = side[5] = 1.5f;
    const Buffer gains = targetsAtOneHertz(c, side);
    EXPECT_EQ(gains[0], belowKneeTarget);  // make-up 1 at threshold 0
    EXPECT_EQ(gains[1], belowKneeTarget);
    EXPECT_TRUE(std::isfinite(gains[2]));
    EXPECT_LT(gains[2], 0.9f);
}

TEST(Compressor2, ReadGainReductionDbIsNeverAboveZero) {
    Compressor2 c(48000);
    EXPECT_EQ(c.readGainReductionDb(), 0.0f);
    c.enabled = true;
    const Buffer quiet = constant(4800, 0.01f);
    Buffer out(quiet.size());
    ASSERT_TRUE(c.process(quiet.data(), out.data(), 4800));  // gain rises above 1
    EXPECT_EQ(c.readGainReductionDb(), 0.0f);
    const Buffer loud = constant(4800, 1.0f);
    c.automaticMakeup = false;
    ASSERT_TRUE(c.process(loud.data(), out.data(), 4800));
    EXPECT_LT(c.readGainReductionDb(), -1.0f);
    EXPECT_EQ(c.readGainReductionDb(), 0.0f);
}

}  // namespace

namespace {

// The target of a frame is the same whether it is computed in a group of sixteen
// or singly, also for levels at the edges: 0, denormal, huge, not finite, and
// exactly at a hard knee; and with settings that drive the power pattern to its
// limits.
TEST(Compressor2, GroupedTargetsEqualSingleFrameTargets) {
    const float levels[] = {0.0f, -0.0f, 1e-40f, 1e-20f, 0.001f, 0.5f, 1.0f, -1.0f,
                            4.0f, 1e30f, -1e30f, FLT_MAX, inf, -inf, nan, 0.25f};
    Buffer side(2 * 32);
    for (int f = 0; f < 32; ++f) {
        side[2 * f] = levels[f % 16];
        side[2 * f + 1] = levels[(f * 7 + 3) % 16];
    }
    struct Setting {
        float threshold, ratio, knee;
    };
    for (const Setting& s : {Setting{-6.0f, 4.0f, 6.0f}, Setting{-60.0f, 1000.0f, 0.0f},
                             Setting{0.0f, 1.0f, 12.0f}, Setting{-0.0f, 1000.0f, 0.0f}}) {
        Compressor2 grouped(48000), single(48000);
        for (Compressor2* c : {&grouped, &single}) {
            c->threshold = s.threshold;
            c->ratio = s.ratio;
            c->knee = s.knee;
        }
        // One call of 32 frames (two groups) against 32 calls of one frame (the
        // single-frame path), from the same state.
        const Buffer a = targetsAtOneHertz(grouped, side);
        single.samplerate = 1;
        single.enabled = true;
        const Buffer in = constant(32, 0.25f);
        Buffer out(in.size());
        for (uint32_t f = 0; f < 32; ++f) {
            ASSERT_TRUE(single.processWithSidechain(in.data() + 2 * f, side.data() + 2 * f,
                                                    out.data() + 2 * f, 1));
        }
        Buffer b(32);
        for (uint32_t f = 0; f < 32; ++f) b[f] = out[2 * f] / 0.25f;
        EXPECT_TRUE(bitEqual(a.data(), b.data(), 32)) << s.threshold << " " << s.ratio;
        EXPECT_TRUE(allFinite(a.data(), 32));
    }
}

}  // namespace
