/*
 * Checks the echo node against the kit's Quarrytone::Echo run on the same samples: a lone
 * result-form enabled property, a configuration map that is not read, one or two channels
 * accepted, and setters that store values as given until a block clamps them. While enabled, and
 * while the tail rings out after disabling, the node must agree bit for bit with the kit. Further
 * tests pin the first echo's timing, mono buses, long and empty blocks, and finite,
 * allocation-free output at any bus rate.
 */
#include "extension/EchoNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/extension/KitEffectReference.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;
using Quarrytone::Echo;

TEST(TimeEffectNodesTestEcho, NameAndEnabledPropertyInResultForm) {
    // The map asks for enabled true, yet the node reads back disabled, so the map has no effect.
    EchoNode node(LWAnyMap{{"enabled", LWAny(true)}});
    EXPECT_EQ(node.name, "EchoNode");
    const auto& properties = node.getProperties();
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[0].name, "enabled");
    qt::test::expectBooleanSchema(properties[0].schema, "Enables the echo effect.");
    // The configuration map is not read: 44100 Hz, a 48000 Hz ring, disabled.
    EXPECT_FALSE(node.getValue("enabled").value().convert<bool>());
    EXPECT_EQ(uint32_t(node.kit().samplerate), 44100u);
    EXPECT_EQ(node.getWet(), 0.5f);
    EXPECT_EQ(node.getDry(), 1.0f);

    // Only a bool is taken: a double, an int32, a string and even a float are each errors and
    // leave the node disabled.
    for (const LWAny& wrong : {LWAny(1.0), LWAny(int32_t(1)), LWAny("1"), LWAny(1.0f)}) {
        EXPECT_TRUE(node.setValue("enabled", wrong).isError()) << wrong.typeName();
        EXPECT_FALSE(node.isEnabled());
    }
    ASSERT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
    EXPECT_TRUE(node.getValue("enabled").value().convert<bool>());
}

TEST(TimeEffectNodesTestEcho, AtMostStereoBusRule) {
    EchoNode node(44100, 48000);
    qt::test::expectBusRule(node, {{{48000, 1, 64}, {}, true},
                                   {{48000, 2, 63}, {}, true},
                                   {{48000, 2, 64}, {}, true},
                                   {{48000, 3, 64}, {}, false}});
}

// setMix(0.8) gives wet 0.8 and dry 0.7. The other setters keep even out-of-range values until a
// block runs with the node enabled, which brings bpm 300 to 250, beats 0.01 to 0.03125, decay 1 to
// 0.99, dry -2 to 0 and wet 2 to 1.
TEST(TimeEffectNodesTestEcho, AccessorsStoreUnchangedAndSetMixAppliesTheMixRule) {
    EchoNode node(44100, 48000);
    node.setBpm(300.0f);
    node.setBeats(0.01f);
    node.setDecay(1.0f);
    node.setDry(-2.0f);
    EXPECT_EQ(node.getBpm(), 300.0f);
    EXPECT_EQ(node.getBeats(), 0.01f);
    node.setMix(0.8f);
    EXPECT_FLOAT_EQ(node.getWet(), 0.8f);
    EXPECT_FLOAT_EQ(node.getDry(), 0.7f);
    node.setDry(-2.0f);
    node.setWet(2.0f);
    node.setEnabled(true);
    PlanarBlock in(2, 64, 44100), out(2, 64, 44100);
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(node.getBpm(), 250.0f);
    EXPECT_EQ(node.getBeats(), 0.03125f);
    EXPECT_EQ(node.getDecay(), 0.99f);
    EXPECT_EQ(node.getDry(), 0.0f);
    EXPECT_EQ(node.getWet(), 1.0f);
}

// Fresh node: bit-exact pass-through. Enabled: equal to the kit echo run on the
// same interleaved blocks at the output bus's rate, from the enable block on;
// disabled: the echo rings out, then the node passes its input again.
TEST(TimeEffectNodesTestEcho, PassesThroughThenEqualsTheKitEchoThenRingsOut) {
    EchoNode node(44100, 48000);
    Echo reference(44100, 48000);
    PlanarBlock in(2, 1000, 48000), out(2, 1000, 48000);
    qt::test::fillStereoNoise(in, 1, 2);
    // The first block runs with the node disabled, so its output must equal the noise input bit
    // for bit.
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(out.channel(0), in.channel(0));
    EXPECT_EQ(out.channel(1), in.channel(1));

    node.setBeats(0.125f);
    node.setBpm(200.0f);
    reference.beats = 0.125f;
    reference.bpm = 200.0f;
    node.setEnabled(true);
    reference.enabled = true;
    int block = 0;
    // Each step fills new noise, runs the node, runs the reference on copies of the input as 1000
    // frames at 48000 Hz, and requires identical output; block numbers the failure messages.
    auto step = [&](uint32_t seedLeft, uint32_t seedRight) {
        qt::test::fillStereoNoise(in, seedLeft, seedRight);
        ASSERT_TRUE(runBlock(node, in, out));
        std::vector<float> left = in.channel(0), right = in.channel(1);
        qt::test::runKitOnChannels(reference, left, right, 1000, 48000);
        ASSERT_EQ(out.channel(0), left) << "block " << block;
        ASSERT_EQ(out.channel(1), right) << "block " << block;
        ++block;
    };
    for (int i = 0; i < 8; ++i) step(10 + i, 20 + i);
    EXPECT_NE(out.channel(0), in.channel(0));
    // Node and reference are disabled together, and the next five blocks must still match while
    // the echo decays.
    node.setEnabled(false);
    reference.enabled = false;
    for (int i = 0; i < 5; ++i) step(40 + i, 50 + i);
    EXPECT_NE(out.channel(0), in.channel(0)) << "the echo rings on after the disable";
    // Silent input until the tail has ended: then the input passes again.
    for (auto& c : in.samples) std::fill(c.begin(), c.end(), 0.0f);
    // 400 silent blocks of 1000 frames (about 8.3 s at 48 kHz) let the tail die out before fresh
    // noise is checked for exact pass-through.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(runBlock(node, in, out));
    qt::test::fillStereoNoise(in, 60, 61);
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(out.channel(0), in.channel(0));
    EXPECT_EQ(out.channel(1), in.channel(1));
}

// At 44.1 kHz with the kit defaults the first echo sounds round(60 / 128 x 44100
// x 0.5) = 10336 frames after the enable.
TEST(TimeEffectNodesTestEcho, FirstEchoComes10336FramesAfterTheEnable) {
    // Built from the map, the node's kit runs at 44100 Hz, the same rate as the bus here.
    EchoNode node(LWAnyMap{});
    ASSERT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
    std::vector<float> outLeft;
    for (int b = 0; b < 30; ++b) {
        PlanarBlock in(2, 512, 44100), out(2, 512, 44100);
        if (b == 0) {
            in.channel(0)[1] = 1.0f;  // frame 0 enters the ring at gain 0: use frame 1
            in.channel(1)[1] = 1.0f;
        }
        ASSERT_TRUE(runBlock(node, in, out));
        outLeft.insert(outLeft.end(), out.channel(0).begin(), out.channel(0).end());
    }
    // The search starts at frame 2 to skip the dry impulse at frame 1; its echo lands 10336 frames
    // later, well within the 15360 frames of 30 blocks.
    size_t first = 2;
    while (first < outLeft.size() && outLeft[first] == 0.0f) ++first;
    EXPECT_EQ(first, 10336u + 1);
}

// A mono bus: the kit sees the channel on both sides, and the echoed signal
// lands in channel 0.
TEST(TimeEffectNodesTestEcho, MonoBusIsEchoedInChannelZero) {
    EchoNode node(44100, 48000);
    Echo reference(44100, 48000);
    node.setBeats(0.03125f);
    reference.beats = 0.03125f;
    node.setEnabled(true);
    reference.enabled = true;
    // Node and reference get the same beats and the same enable, so they can be compared sample
    // for sample.
    qt::test::expectMonoBusEqualsKit(node, reference, 700, 48000, 6, 70);
}

TEST(TimeEffectNodesTestEcho, LongAndEmptyBlocks) {
    EchoNode node(44100, 48000);
    Echo reference(44100, 48000);
    qt::test::expectEnabledLongBlockEqualsKit(node, reference, 80, 81);

    PlanarBlock empty(2, 0, 48000), emptyOut(2, 0, 48000);
    // An empty stereo block after the long run must still return true.
    EXPECT_TRUE(runBlock(node, empty, emptyOut));
}

TEST(TimeEffectNodesTestEcho, AnyBusRateGivesFiniteOutputAndAllocatesNothing) {
    const uint32_t rates[] = {0, 1, 50, 8000, 44100, 48000, 96000, 192000, 384000, 4294967295u};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        EchoNode node(44100, 48000);
        node.setEnabled(true);
        // Below 8000 Hz the shortest settings seen in the clamp test are used (0.03125 beats at
        // 250 bpm); otherwise a long 2 beats at 40 bpm.
        node.setBeats(rate < 8000 ? 0.03125f : 2.0f);
        node.setBpm(rate < 8000 ? 250.0f : 40.0f);
        PlanarBlock in(2, 512, rate), out(2, 512, rate), mono(1, 63, rate), monoOut(1, 63, rate);
        qt::test::fillStereoNoise(in, 90, 91);
        qt::test::fillNoise(mono.channel(0), 92);
        // The scope covers stereo and 63-frame mono blocks alternating on one node, plus the
        // disabling block, and must count no allocation.
        qt::test::AllocationScope scope;
        for (int b = 0; b < 6; ++b) {
            ASSERT_TRUE(runBlock(node, in, out));
            ASSERT_TRUE(qt::test::stereoIsFinite(out));
            ASSERT_TRUE(runBlock(node, mono, monoOut));
        }
        node.setEnabled(false);
        ASSERT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(scope.count(), 0u);
        for (float v : monoOut.channel(0)) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
