// The player's stem mastering chain as its engine drives it: one Compressor and
// one Limiter at the player's rate, settings from a stem file's mastering data,
// thresholds and ceiling following the master volume in decibels, the compressor
// in place, then the limiter into a separate output buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/effects/Compressor.h"
#include "kit/effects/Limiter.h"
#include "tests/kit/effects/DynamicsTestSignals.h"

namespace {

using namespace dynamics_test;
using Quarrytone::Compressor;
using Quarrytone::Limiter;

struct MasteringSettings {
    float compressorThreshold = -18.0f;
    float inputGain = 2.0f;
    float outputGain = 1.0f;
    float dryWetPercent = 75.0f;
    float ratio = 4.0f;
    float attack = 0.01f;
    float release = 0.2f;
    float highPassCutoff = 80.0f;
    float limiterRelease = 0.1f;
    float limiterThreshold = -3.0f;
    float limiterCeiling = -0.3f;
};

class StemMasterChain {
public:
    Compressor compressor{48000};
    Limiter limiter{48000};

    StemMasterChain() {
        compressor.enabled = true;
        limiter.enabled = true;
    }

    // What the engine writes when a stems source has opened.
    void open(const MasteringSettings& s) {
        bases = s;
        compressor.inputGain = s.inputGain;
        compressor.outputGain = s.outputGain;
        compressor.wet = s.dryWetPercent * 0.01f;
        compressor.ratio = s.ratio;
        compressor.attack = s.attack;
        compressor.release = s.release;
        compressor.highPassCutoffFrequency = s.highPassCutoff;
        limiter.release = s.limiterRelease;
        lastVolume = -1000.0f;
    }

    void master(float* input, float* output, uint32_t frames, float volume) {
        if (volume != lastVolume) {
            lastVolume = volume;
            const float g = 20.0f * std::log10(volume);
            compressor.threshold = bases.compressorThreshold + g;
            limiter.threshold = bases.limiterThreshold + g;
            limiter.ceiling = bases.limiterCeiling + g;
        }
        compressor.process(input, input, frames);
        limiter.process(input, output, frames);
    }

private:
    MasteringSettings bases;
    float lastVolume = -1000.0f;
};

TEST(StemMasterChain, VolumeOneLeavesTheBasesInForce) {
    StemMasterChain chain;
    const MasteringSettings s;
    chain.open(s);
    Buffer block = noise(512, 0.5f, 1);
    Buffer out(block.size());
    chain.master(block.data(), out.data(), 512, 1.0f);
    EXPECT_EQ(static_cast<float>(chain.compressor.threshold), s.compressorThreshold);
    EXPECT_EQ(static_cast<float>(chain.limiter.threshold), s.limiterThreshold);
    EXPECT_EQ(static_cast<float>(chain.limiter.ceiling), s.limiterCeiling);
    EXPECT_EQ(static_cast<float>(chain.compressor.inputGain), s.inputGain);
    EXPECT_EQ(static_cast<float>(chain.compressor.outputGain), s.outputGain);
    EXPECT_EQ(static_cast<float>(chain.compressor.wet), 0.75f);
    EXPECT_EQ(static_cast<float>(chain.compressor.attack), s.attack);
    EXPECT_EQ(static_cast<float>(chain.compressor.release), s.release);
    EXPECT_EQ(static_cast<float>(chain.compressor.highPassCutoffFrequency), s.highPassCutoff);
    EXPECT_EQ(static_cast<float>(chain.limiter.release), s.limiterRelease);
}

// 20 log10(0) is -infinity: the effects treat the non-finite thresholds and
// ceiling as the middle of their range, -20 dB (not their lowest value).
TEST(StemMasterChain, VolumeZeroReadsBackMinusTwentyDecibels) {
    StemMasterChain chain;
    chain.open(MasteringSettings{});
    Buffer block = noise(512, 0.5f, 2);
    Buffer out(block.size());
    chain.master(block.data(), out.data(), 512, 0.0f);
    EXPECT_EQ(static_cast<float>(chain.compressor.threshold), -20.0f);
    EXPECT_EQ(static_cast<float>(chain.limiter.threshold), -20.0f);
    EXPECT_EQ(static_cast<float>(chain.limiter.ceiling), -20.0f);
    EXPECT_TRUE(allFinite(out.data(), out.size()));

    // A finite volume folds in as written.
    chain.master(block.data(), out.data(), 512, 0.5f);
    const float g = 20.0f * std::log10(0.5f);
    EXPECT_EQ(static_cast<float>(chain.compressor.threshold), -18.0f + g);
    EXPECT_EQ(static_cast<float>(chain.limiter.threshold), -3.0f + g);
    EXPECT_EQ(static_cast<float>(chain.limiter.ceiling), -0.3f + g);
}

// The settling run after a stems source: 64 frames of silence leave every state
// finite, even after a block of bad samples.
TEST(StemMasterChain, SixtyFourFramesOfSilenceLeaveEveryStateFinite) {
    StemMasterChain chain;
    chain.open(MasteringSettings{});
    Buffer loud = noise(4096, 1.0f, 3);
    Buffer out(loud.size());
    chain.master(loud.data(), out.data(), 4096, 1.0f);
    Buffer bad = noise(512, 1.0f, 4);
    bad[100] = std::numeric_limits<float>::quiet_NaN();
    bad[801] = std::numeric_limits<float>::infinity();
    bad[1023] = -std::numeric_limits<float>::infinity();
    chain.master(bad.data(), out.data(), 512, 1.0f);

    Buffer silence = constant(64, 0.0f);
    Buffer settled(silence.size());
    chain.master(silence.data(), settled.data(), 64, 1.0f);
    EXPECT_TRUE(allFinite(settled.data(), settled.size()));
    EXPECT_TRUE(allFinite(silence.data(), silence.size()));

    Buffer next = noise(512, 1.0f, 5);
    chain.master(next.data(), out.data(), 512, 1.0f);
    EXPECT_TRUE(allFinite(out.data(), 1024));
    EXPECT_TRUE(std::isfinite(chain.compressor.readGainReductionDb()));
    EXPECT_TRUE(std::isfinite(chain.limiter.readGainReductionDb()));
}

// The limiter reads the compressor's output and never writes it.
TEST(StemMasterChain, LimiterNeverWritesItsInput) {
    StemMasterChain chain;
    chain.open(MasteringSettings{});
    Buffer block = noise(1024, 1.0f, 6);
    Buffer out(block.size());
    for (int call = 0; call < 20; ++call) {
        block = noise(1024, 1.0f, 100 + call);
        ASSERT_TRUE(chain.compressor.process(block.data(), block.data(), 1024));
        const Buffer compressed = block;
        ASSERT_TRUE(chain.limiter.process(block.data(), out.data(), 1024));
        EXPECT_EQ(block, compressed) << call;
    }
}

// On loud program material the chain's output peaks sit near the ceiling.
TEST(StemMasterChain, OutputPeaksFollowTheCeiling) {
    StemMasterChain chain;
    chain.open(MasteringSettings{});
    Buffer program = noise(48000, 1.0f, 7);
    const Buffer tone = sine(48000, 1.0, 60.0, 48000.0);
    for (size_t i = 0; i < program.size(); ++i) program[i] += tone[i];
    Buffer out(program.size());
    for (uint32_t f = 0; f < 48000; f += 480) {
        chain.master(program.data() + 2 * f, out.data() + 2 * f, 480, 1.0f);
    }
    const double ceilingGain = std::pow(10.0, (-0.3 - 0.5) / 20.0);
    const float p = peak(out.data() + 48000, 48000);
    EXPECT_LT(p, ceilingGain * 1.04);
    EXPECT_GT(p, ceilingGain * 0.9);
}

}  // namespace
