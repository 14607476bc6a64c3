#include "kit/effects/Compressor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "tests/kit/effects/DynamicsTestSignals.h"

namespace {

using namespace dynamics_test;
using Quarrytone::Compressor;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr uint32_t rate = 48000;

// The gain of a zero envelope: the float whose pattern is trunc(126.942696 x 2^23),
// the constant taken as a float.
const float zeroEnvelopeGain =
    std::bit_cast<float>(static_cast<uint32_t>(126.942696f * 8388608.0f));

// Output level in dB (RMS over the second half) of a 1 kHz sine at `inputDb`.
double steadyOutputDb(Compressor& c, double inputDb) {
    const Buffer in = sine(2 * rate, std::pow(10.0, inputDb / 20.0), 1000.0, rate);
    Buffer out(in.size());
    runBlocks(c, in, out, 480);
    double sum = 0.0;
    for (size_t i = in.size() / 2; i < in.size(); ++i) sum += double(out[i]) * out[i];
    return 10.0 * std::log10(sum / double(in.size() / 2));
}

TEST(Compressor, ZeroEnvelopeGainIsTheBitPatternFloat) {
    EXPECT_EQ(std::bit_cast<uint32_t>(zeroEnvelopeGain), 1064872512u);
    EXPECT_NEAR(zeroEnvelopeGain, 0.9713478f, 1e-7f);
}

// The first enabled block starts at the input times the zero-envelope gain (wet
// gain 1, dry 0) and ramps linearly to the set gains over the call.
TEST(Compressor, FirstEnabledBlockRampsFromTheZeroEnvelopeGain) {
    Compressor c(rate);
    c.enabled = true;
    const Buffer in = sine(512, 0.1, 440.0, rate, 0.5);  // -20 dBFS: never reduced
    Buffer out(in.size());
    ASSERT_TRUE(c.process(in.data(), out.data(), 512));
    EXPECT_EQ(out[0], in[0] * zeroEnvelopeGain);
    EXPECT_EQ(out[1], in[1] * zeroEnvelopeGain);
    for (uint32_t f = 1; f < 512; ++f) {
        const double m = zeroEnvelopeGain * (1.0 + (1.310017 - 1.0) * f / 512.0);
        EXPECT_NEAR(out[2 * f], in[2 * f] * m, 2e-6) << f;
        EXPECT_NEAR(out[2 * f + 1], in[2 * f + 1] * m, 2e-6) << f;
    }
}

// With the defaults (threshold 0, ratio 3, no gains, wet 1) a signal 20 dB below
// full scale is not reduced and comes out times 0.9713478 x 1.310017; a
// full-scale one is reduced.
TEST(Compressor, QuietSignalComesOutTimesTheZeroEnvelopeGainAndWetScale) {
    Compressor c(rate);
    c.enabled = true;
    const Buffer in = sine(rate, 0.1, 1000.0, rate);
    Buffer out(in.size());
    runBlocks(c, in, out, 512);
    for (uint32_t f = rate / 2; f < rate; f += 97) {
        if (std::fabs(in[2 * f]) < 1e-3f) continue;
        EXPECT_NEAR(out[2 * f] / in[2 * f], 1.2724821f, 1e-6f) << f;
    }
    EXPECT_EQ(c.readGainReductionDb(), 20.0f * std::log10(zeroEnvelopeGain));

    Compressor loud(rate);
    loud.enabled = true;
    EXPECT_LT(steadyOutputDb(loud, 0.0), 20.0 * std::log10(1.2724821) - 3.0103 - 0.5);
}

// Above the knee a 10 dB louder input comes out 10 / ratio dB louder.
TEST(Compressor, StaticSlopeFollowsTheRatio) {
    for (float ratio : {2.0f, 4.0f, 10.0f}) {
        Compressor a(rate), b(rate);
        for (Compressor* c : {&a, &b}) {
            c->enabled = true;
            c->threshold = -20.0f;
            c->ratio = ratio;
        }
        const double rise = steadyOutputDb(b, 0.0) - steadyOutputDb(a, -10.0);
        EXPECT_NEAR(rise, 10.0 / ratio, 0.3) << "ratio " << ratio;
    }
}

// The ratio picks the first table entry at least as large; above 10 or NaN the last.
TEST(Compressor, RatioSelectsATableEntry) {
    const Buffer in = noise(rate / 2, 1.0f, 21);
    auto render = [&](float ratio) {
        Compressor c(rate);
        c.enabled = true;
        c.threshold = -30.0f;
        c.ratio = ratio;
        Buffer out(in.size());
        runBlocks(c, in, out, 512);
        const float readBack = c.ratio;
        EXPECT_TRUE(bitEqual(&readBack, &ratio, 1)) << "never written back";
        return out;
    };
    EXPECT_EQ(render(1.0f), render(1.5f));
    EXPECT_EQ(render(2.5f), render(3.0f));
    EXPECT_EQ(render(6.0f), render(10.0f));
    const Buffer ten = render(10.0f);
    EXPECT_EQ(render(11.0f), ten);
    EXPECT_TRUE(bitEqual(render(nan).data(), ten.data(), ten.size()));
    EXPECT_NE(render(4.0f), render(5.0f));
}

// Only one timing parameter is applied per call, so attack and release changed
// together take two calls, exactly like changing them in successive calls.
TEST(Compressor, AttackAndReleaseChangedTogetherEqualSuccessiveChanges) {
    const Buffer in = noise(8 * 512, 1.0f, 5);
    Compressor together(rate), apart(rate), attackOnly(rate);
    Buffer a(in.size()), b(in.size()), c(in.size());
    for (Compressor* k : {&together, &apart, &attackOnly}) {
        k->enabled = true;
        k->threshold = -30.0f;
    }
    for (uint32_t block = 0; block < 8; ++block) {
        if (block == 2) {
            together.attack = 0.05f;
            together.release = 2.0f;
            apart.attack = 0.05f;
            attackOnly.attack = 0.05f;
        }
        if (block == 3) apart.release = 2.0f;
        together.process(in.data() + 1024 * block, a.data() + 1024 * block, 512);
        apart.process(in.data() + 1024 * block, b.data() + 1024 * block, 512);
        attackOnly.process(in.data() + 1024 * block, c.data() + 1024 * block, 512);
    }
    EXPECT_EQ(a, b);
    // The release did change something from the fourth block on.
    EXPECT_TRUE(bitEqual(a.data(), c.data(), 3 * 1024));
    EXPECT_FALSE(bitEqual(a.data() + 3 * 1024, c.data() + 3 * 1024, 5 * 1024));
}

// wet 0: from the call after the change the output is the input times
// 10^(outputGain / 20), whatever the compression.
TEST(Compressor, WetZeroGivesTheInputTimesTheOutputGain) {
    Compressor c(rate);
    c.enabled = true;
    c.threshold = -40.0f;
    c.ratio = 10.0f;
    c.inputGain = 12.0f;
    const Buffer in = noise(4 * 512, 1.0f, 8);
    Buffer out(in.size());
    runBlocks(c, in, out, 512);
    c.wet = 0.0f;
    c.outputGain = 6.0f;
    ASSERT_TRUE(c.process(in.data(), out.data(), 512));  // the ramp
    ASSERT_TRUE(c.process(in.data(), out.data(), 512));
    const double gain = std::pow(10.0, 6.0 / 20.0);
    for (size_t i = 0; i < 1024; ++i) EXPECT_NEAR(out[i], in[i] * gain, 1e-6) << i;
}

// The side-chain high-pass is off up to 20 Hz (1 and 20 give the same output)
// and on from 21 Hz.
TEST(Compressor, CutoffAtOrBelowTwentyHertzLeavesTheSideChainUnfiltered) {
    const Buffer in = sine(rate / 2, 0.9, 50.0, rate, 0.2);
    auto render = [&](float cutoff) {
        Compressor c(rate);
        c.enabled = true;
        c.threshold = -30.0f;
        c.highPassCutoffFrequency = cutoff;
        Buffer out(in.size());
        runBlocks(c, in, out, 512);
        return out;
    };
    const Buffer off = render(1.0f);
    EXPECT_EQ(render(20.0f), off);
    EXPECT_NE(render(21.0f), off);
}

// A filter switched off after running leaves no offset in the side chain: a
// signal far below the threshold is not reduced afterwards.
TEST(Compressor, SwitchingTheSideChainFilterOffLeavesNoOffset) {
    Compressor c(rate);
    c.enabled = true;
    c.threshold = -40.0f;  // compression starts about 5 dB lower, near -45 dBFS
    c.highPassCutoffFrequency = 10000.0f;
    c.release = 0.1f;  // the reduction has released well within the quiet second
    const Buffer loud = noise(rate / 4, 1.0f, 77);
    Buffer out(loud.size());
    runBlocks(c, loud, out, 512);
    c.highPassCutoffFrequency = 1.0f;
    const Buffer quiet = sine(rate, 0.0001, 1000.0, rate);  // -80 dBFS
    Buffer quietOut(quiet.size());
    runBlocks(c, quiet, quietOut, 512);
    for (uint32_t f = rate / 2; f < rate; f += 101) {
        if (std::fabs(quiet[2 * f]) < 1e-5f) continue;
        EXPECT_NEAR(quietOut[2 * f] / quiet[2 * f], 1.2724821f, 1e-5f) << f;
    }
}

struct ClampCase {
    const char* field;
    float written;
    float readBack;
};

// A changed field is clamped on the next call and the clamped value written
// back; a value that is not finite becomes the middle of its range.
TEST(Compressor, ChangedFieldsAreClampedAndWrittenBack) {
    const ClampCase cases[] = {
        {"threshold", nan, -20.0f},       {"threshold", -50.0f, -40.0f},
        {"threshold", 3.0f, 0.0f},        {"threshold", -inf, -20.0f},
        {"inputGain", inf, 0.0f},         {"inputGain", 30.0f, 24.0f},
        {"outputGain", -30.0f, -24.0f},   {"outputGain", nan, 0.0f},
        {"wet", nan, 0.5f},               {"wet", 1.5f, 1.0f},
        {"wet", -0.5f, 0.0f},             {"attack", nan, 0.50005f},
        {"attack", 0.0f, 0.0001f},        {"release", inf, 2.05f},
        {"release", 0.01f, 0.1f},         {"release", 9.0f, 4.0f},
        {"highPassCutoffFrequency", nan, 5000.5f},
        {"highPassCutoffFrequency", 0.0f, 1.0f},
        {"highPassCutoffFrequency", 20000.0f, 10000.0f},
    };
    const Buffer in = noise(256, 0.5f, 1);
    Buffer out(in.size());
    for (const ClampCase& k : cases) {
        Compressor c(rate);
        c.enabled = true;
        ASSERT_TRUE(c.process(in.data(), out.data(), 256));
        Quarrytone::Param<float>* field = nullptr;
        const std::string name = k.field;
        if (name == "threshold") field = &c.threshold;
        if (name == "inputGain") field = &c.inputGain;
        if (name == "outputGain") field = &c.outputGain;
        if (name == "wet") field = &c.wet;
        if (name == "attack") field = &c.attack;
        if (name == "release") field = &c.release;
        if (name == "highPassCutoffFrequency") field = &c.highPassCutoffFrequency;
        ASSERT_NE(field, nullptr);
        *field = k.written;
        ASSERT_TRUE(c.process(in.data(), out.data(), 256));
        EXPECT_EQ(static_cast<float>(*field), k.readBack) << k.field << " = " << k.written;
        EXPECT_TRUE(allFinite(out.data(), out.size()));
    }
}

// A field is clamped only when an enabled call applies it.
TEST(Compressor, FieldsWaitWhileOff) {
    Compressor c(rate);
    c.threshold = -50.0f;
    const Buffer in = noise(64, 0.5f, 1);
    Buffer out(in.size());
    EXPECT_FALSE(c.process(in.data(), out.data(), 64));
    EXPECT_EQ(static_cast<float>(c.threshold), -50.0f);
    c.enabled = true;
    EXPECT_TRUE(c.process(in.data(), out.data(), 64));
    EXPECT_EQ(static_cast<float>(c.threshold), -40.0f);
}

TEST(Compressor, ReadGainReductionDbStartsANewPeriod) {
    Compressor c(rate);
    EXPECT_EQ(c.readGainReductionDb(), 0.0f);
    c.enabled = true;
    const Buffer in = sine(rate / 4, 1.0, 1000.0, rate);
    Buffer out(in.size());
    runBlocks(c, in, out, 512);
    const float reduction = c.readGainReductionDb();
    EXPECT_LE(reduction, -0.2525f);
    EXPECT_LT(reduction, -1.0f);  // a full-scale sine at threshold 0 is reduced
    EXPECT_EQ(c.readGainReductionDb(), 0.0f);
}

// Disabling under gain reduction ramps to the plain dry input over the block, so
// the caller's dry signal in the next block follows without a step.
TEST(Compressor, DisablingEndsOnTheDryInput) {
    Compressor c(rate);
    c.enabled = true;
    c.threshold = -40.0f;
    c.ratio = 10.0f;
    c.outputGain = 3.0f;
    c.wet = 0.8f;
    const uint32_t n = 512;
    const Buffer in = constant(rate / 2, 0.5f);
    Buffer out(in.size());
    runBlocks(c, in, out, n);
    ASSERT_LE(c.readGainReductionDb(), -10.0f);
    const float lastOn = out[in.size() - 2];

    c.enabled = false;
    Buffer fade(2 * n);
    ASSERT_TRUE(c.process(in.data(), fade.data(), n));
    EXPECT_NEAR(fade[0], lastOn, 0.5f * 2.0f / n) << "no step into the fade";
    EXPECT_NEAR(fade[2 * (n - 1)], 0.5f, 0.5f / n) << "ends within 1/n of the dry input";
    EXPECT_NEAR(fade[2 * (n - 1) + 1], 0.5f, 0.5f / n);
    for (uint32_t f = 1; f < n; ++f) EXPECT_GE(fade[2 * f], fade[2 * (f - 1)]) << f;

    Buffer after = constant(n, sentinel);
    EXPECT_FALSE(c.process(in.data(), after.data(), n));
    EXPECT_EQ(after, constant(n, sentinel));

    // Enabling again fades in from the zero-envelope gain.
    c.enabled = true;
    ASSERT_TRUE(c.process(in.data(), after.data(), n));
    EXPECT_EQ(after[0], 0.5f * zeroEnvelopeGain);
}

}  // namespace

namespace {

// Side-chain filter and envelope tails that sink towards zero in silence are set
// to 0 at the end of a call once negligible (so they never crawl through
// denormals). That changes no output, whatever the block split: loud, a long
// silence, loud again.
TEST(Compressor, TailsInSilenceDoNotDependOnTheBlockSplit) {
    const uint32_t loudFrames = rate / 2, quietFrames = 5 * rate;
    Buffer in = noise(2 * loudFrames + quietFrames, 1.0f, 31);
    std::fill(in.begin() + 2 * loudFrames, in.begin() + 2 * (loudFrames + quietFrames), 0.0f);
    auto render = [&](uint32_t block) {
        Compressor c(rate);
        c.enabled = true;
        c.threshold = -30.0f;
        c.release = 0.1f;
        c.highPassCutoffFrequency = 60.0f;
        Buffer out(in.size());
        EXPECT_TRUE(c.process(in.data(), out.data(), 4096));
        EXPECT_TRUE(runBlocks(c, in, out, block, 4096));
        return out;
    };
    const Buffer reference = render(4096);
    EXPECT_TRUE(bitEqual(render(64).data(), reference.data(), reference.size()));
    EXPECT_TRUE(bitEqual(render(1000).data(), reference.data(), reference.size()));
}

}  // namespace
