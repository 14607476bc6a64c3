#include "extension/GateNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/extension/KitEffectReference.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;

// Runs a constant signal through the node in blocks and returns channel 0 and 1.
struct GateOutput {
    std::vector<float> left, right;
};
GateOutput runConstant(GateNode& node, uint32_t channels, float value, uint32_t frames, uint32_t blockFrames,
                uint32_t inRate, uint32_t outRate) {
    GateOutput run;
    for (uint32_t offset = 0; offset < frames; offset += blockFrames) {
        const uint32_t n = std::min(blockFrames, frames - offset);
        PlanarBlock in(channels, n, inRate), out(channels, n, outRate);
        for (uint32_t c = 0; c < channels; c++) std::fill(in.channel(c).begin(), in.channel(c).end(), value);
        EXPECT_TRUE(runBlock(node, in, out));
        run.left.insert(run.left.end(), out.channel(0).begin(), out.channel(0).end());
        run.right.insert(run.right.end(), out.channel(channels - 1).begin(), out.channel(channels - 1).end());
    }
    return run;
}

// The kit defaults (40 bpm, 1 beat, wet 1) at 44100 Hz: phases of 66150 frames.
// Open phases pass the signal untouched; closed phases are silent from the end of
// the block in which they begin (the ramp runs to the end of that block).
TEST(GateNode, DefaultsAtFortyFourOneGateInPhasesOf66150Frames) {
    GateNode node;
    ASSERT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
    constexpr uint32_t phase = 66150, blockFrames = 512, frames = 3 * phase + 2000;
    const GateOutput run = runConstant(node, 2, 0.5f, frames, blockFrames, 44100, 44100);
    ASSERT_EQ(run.left.size(), frames);
    EXPECT_EQ(run.left, run.right);
    for (uint32_t f = 0; f <= phase; f++) ASSERT_EQ(run.left[f], 0.5f) << f;
    EXPECT_LT(run.left[phase + 1], 0.5f) << "the ramp starts at the change";
    const uint32_t closedFrom = (phase / blockFrames + 1) * blockFrames;
    for (uint32_t f = phase + 1; f < closedFrom; f++) ASSERT_LE(run.left[f], run.left[f - 1]) << f;
    for (uint32_t f = closedFrom; f <= 2 * phase; f++) ASSERT_EQ(run.left[f], 0.0f) << f;
    EXPECT_GT(run.left[2 * phase + 1], 0.0f) << "reopens at the next change";
    const uint32_t openFrom = (2 * phase / blockFrames + 1) * blockFrames;
    for (uint32_t f = openFrom; f <= 3 * phase; f++) ASSERT_EQ(run.left[f], 0.5f) << f;
    EXPECT_LT(run.left[3 * phase + 1], 0.5f);
}

// The view path takes the rate from the output bus: 120 bpm, 1/4 beat gives
// 6000-frame phases at the output's 48000 Hz (5513 at the input's 44100 Hz).
TEST(GateNode, PhaseLengthFollowsTheOutputBusRate) {
    GateNode node;
    node.setEnabled(true);
    node.setBpm(120.0f);
    node.setBeats(0.25f);
    const GateOutput run = runConstant(node, 2, 1.0f, 13000, 500, 44100, 48000);
    size_t firstChange = 0;
    while (firstChange < run.left.size() && run.left[firstChange] == 1.0f) firstChange++;
    EXPECT_EQ(firstChange, 6001u) << "untouched up to and including frame 6000";
    EXPECT_EQ(uint32_t(node.kit().samplerate), 48000u);

    // A new output rate changes the phase length from that block on: 44100 Hz
    // gives ceil(5512.5) = 5513 frames. A fresh node, so that the first phase shows.
    GateNode other;
    other.setEnabled(true);
    other.setBpm(120.0f);
    other.setBeats(0.25f);
    const GateOutput slower = runConstant(other, 2, 1.0f, 13000, 500, 48000, 44100);
    firstChange = 0;
    while (firstChange < slower.left.size() && slower.left[firstChange] == 1.0f) firstChange++;
    EXPECT_EQ(firstChange, 5514u);
}

// A mono bus: both halves of the view are channel 0, so the gate sees the mono
// signal on left and right alike and the gated signal lands in channel 0.
TEST(GateNode, MonoBusIsGatedAsIdenticalLeftAndRight) {
    GateNode node;
    AudioBusFormat in{48000, 1, 512}, out;
    ASSERT_TRUE(node.setBusFormats(in, out));
    node.setEnabled(true);
    node.setBpm(250.0f);
    node.setBeats(0.015625f);
    node.setWet(0.7f);
    Quarrytone::Gate reference(44100);
    reference.enabled = true;
    reference.bpm = 250.0f;
    reference.beats = 0.015625f;
    reference.wet = 0.7f;
    for (uint32_t b = 0; b < 6; b++) {
        PlanarBlock monoIn(1, 512, 48000), monoOut(1, 512, 48000);
        qt::test::fillNoise(monoIn.channel(0), 30 + b);
        ASSERT_TRUE(runBlock(node, monoIn, monoOut));
        std::vector<float> left = monoIn.channel(0), right = monoIn.channel(0);
        qt::test::runKitOnChannels(reference, left, right, 512, 48000);
        EXPECT_EQ(left, right);
        ASSERT_EQ(monoOut.channel(0), right) << "block " << b;
        if (b > 0) {
            EXPECT_NE(monoOut.channel(0), monoIn.channel(0));
        }
    }
}

// The accessors store unchanged; the gate clamps wet and beats on every call,
// bpm only on a call that processes (not while the gate is off).
TEST(GateNode, AccessorValuesAreStoredThenClampedByTheGate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* field;
        void (GateNode::*set)(float);
        float (GateNode::*get)() const;
        float value;
        float afterEnabledBlock;
        float afterDisabledBlock;
    };
    const Case cases[] = {
        {"wet", &GateNode::setWet, &GateNode::getWet, -1.0f, 0.0f, 0.0f},
        {"wet", &GateNode::setWet, &GateNode::getWet, nan, 1.0f, 1.0f},
        {"wet", &GateNode::setWet, &GateNode::getWet, 0.5f, 0.5f, 0.5f},
        {"beats", &GateNode::setBeats, &GateNode::getBeats, 8.0f, 4.0f, 4.0f},
        {"beats", &GateNode::setBeats, &GateNode::getBeats, 0.0f, 0.015625f, 0.015625f},
        {"bpm", &GateNode::setBpm, &GateNode::getBpm, 20.0f, 40.0f, 20.0f},
        {"bpm", &GateNode::setBpm, &GateNode::getBpm, 300.0f, 250.0f, 300.0f},
        {"bpm", &GateNode::setBpm, &GateNode::getBpm, 120.0f, 120.0f, 120.0f},
    };
    for (const Case& c : cases) {
        for (bool enabled : {true, false}) {
            SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value) + (enabled ? " on" : " off"));
            GateNode node;
            node.setEnabled(enabled);
            (node.*c.set)(c.value);
            const float stored = (node.*c.get)();
            EXPECT_TRUE(stored == c.value || (std::isnan(stored) && std::isnan(c.value)));
            PlanarBlock in(2, 256, 44100), out(2, 256, 44100);
            ASSERT_TRUE(runBlock(node, in, out));
            EXPECT_EQ((node.*c.get)(), enabled ? c.afterEnabledBlock : c.afterDisabledBlock);
        }
    }
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
