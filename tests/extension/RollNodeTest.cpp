/*
 * Checks RollNode's property schema, bus rule and accessors, then drives it block by block with
 * runBlock and compares its output either with the input frames it should pass or repeat, or with
 * a kit Roll reference fed the same frames through runKitOnChannels. The later cases cover a mono
 * bus, a slice longer than the buffer, and bus rates from 0 up to the largest uint32_t with no
 * allocation.
 */
#include "extension/RollNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/extension/KitEffectReference.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;
using Quarrytone::Roll;

TEST(TimeEffectNodesTestRoll, NameEnabledPropertyAndBusRule) {
    // The map asks for enabled, yet the node reads back disabled, so construction from this map
    // leaves the switch off.
    RollNode node(LWAnyMap{{"enabled", LWAny(true)}});
    EXPECT_EQ(node.name, "RollNode");
    const auto& properties = node.getProperties();
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[0].name, "enabled");
    qt::test::expectBooleanSchema(properties[0].schema, "Enables the roll effect.");
    EXPECT_FALSE(node.getValue("enabled").value().convert<bool>());
    EXPECT_EQ(uint32_t(node.kit().samplerate), 44100u);
    // A float is the wrong type for the boolean switch: the write is an error and the node stays
    // disabled.
    EXPECT_TRUE(node.setValue("enabled", LWAny(2.0f)).isError());
    EXPECT_FALSE(node.isEnabled());

    // Mono and stereo are accepted, even at 63 frames, while three channels are refused.
    qt::test::expectBusRule(node, {{{48000, 1, 64}, {}, true},
                                   {{48000, 2, 63}, {}, true},
                                   {{48000, 2, 64}, {}, true},
                                   {{48000, 3, 64}, {}, false}});
}

TEST(TimeEffectNodesTestRoll, AccessorsStoreUnchangedForTheRollToLimit) {
    RollNode node(44100, 48000);
    // Each setter stores its value as given, even past the ranges that a block later enforces.
    node.setBeats(8.0f);
    node.setBpm(300.0f);
    node.setWet(-1.0f);
    EXPECT_EQ(node.getBeats(), 8.0f);
    EXPECT_EQ(node.getBpm(), 300.0f);
    EXPECT_EQ(node.getWet(), -1.0f);
    PlanarBlock in(2, 64, 44100), out(2, 64, 44100);
    // The node is still disabled, yet this block limits beats to 4 and wet to 0.
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(node.getBeats(), 4.0f);
    EXPECT_EQ(node.getWet(), 0.0f);
    EXPECT_EQ(node.getBpm(), 300.0f) << "bpm is taken over only by a call that writes output";
    // Once enabled, the block writes output, and bpm is limited to 250 only then.
    node.setEnabled(true);
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(node.getBpm(), 250.0f);
}

// A fresh node passes its input; enabled with the defaults at 44.1 kHz the
// output is the input until 66150 frames have passed, then those frames repeat.
// The node equals the kit roll run on the same interleaved blocks.
TEST(TimeEffectNodesTestRoll, PassesThroughThenRollsTheFirstBeat) {
    RollNode node(LWAnyMap{});
    Roll reference(44100, 48000);
    PlanarBlock in(2, 4096, 44100), out(2, 4096, 44100);
    qt::test::fillStereoNoise(in, 1, 2);
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(out.channel(0), in.channel(0));
    EXPECT_EQ(out.channel(1), in.channel(1));

    ASSERT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
    reference.enabled = true;
    std::vector<float> inLeft, outLeft;
    // Forty 4096-frame blocks give 163840 frames, enough to cross the 66150-frame point and repeat
    // the slice more than once.
    for (uint32_t b = 0; b < 40; ++b) {
        qt::test::fillStereoNoise(in, 10 + b, 20 + b);
        ASSERT_TRUE(runBlock(node, in, out));
        std::vector<float> left = in.channel(0), right = in.channel(1);
        qt::test::runKitOnChannels(reference, left, right, 4096, 44100);
        ASSERT_EQ(out.channel(0), left) << "block " << b;
        ASSERT_EQ(out.channel(1), right) << "block " << b;
        inLeft.insert(inLeft.end(), in.channel(0).begin(), in.channel(0).end());
        outLeft.insert(outLeft.end(), out.channel(0).begin(), out.channel(0).end());
    }
    // The first enabled block only has to match within 1e-6; from frame 4096 on the match must be
    // exact.
    for (size_t f = 0; f < 4096; ++f) ASSERT_NEAR(outLeft[f], inLeft[f], 1e-6f) << f;
    for (size_t f = 4096; f < 66150; ++f) ASSERT_EQ(outLeft[f], inLeft[f]) << f;
    // Past the slice, frame f repeats input frame f % 66150: frame 70000 plays input frame 3850.
    for (size_t f = 66150; f < outLeft.size(); ++f) ASSERT_EQ(outLeft[f], inLeft[f % 66150]) << f;

    node.setEnabled(false);
    ASSERT_TRUE(runBlock(node, in, out));  // fades back to the input
    // After the fade block, a block of fresh noise comes out equal to the input.
    qt::test::fillStereoNoise(in, 90, 91);
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(out.channel(0), in.channel(0));
}

// A mono bus is recorded and played as identical left and right; the rolled
// signal lands in channel 0. Blocks shorter than 64 frames work.
TEST(TimeEffectNodesTestRoll, MonoBusAndShortBlocks) {
    RollNode node(44100, 48000);
    Roll reference(44100, 48000);
    node.setBpm(250.0f);
    node.setBeats(0.015625f);  // 180 frames at 48 kHz
    reference.bpm = 250.0f;
    reference.beats = 0.015625f;
    node.setEnabled(true);
    reference.enabled = true;
    qt::test::expectMonoBusEqualsKit(node, reference, 37, 48000, 20, 30);
}

// On a 96 kHz bus four beats at 40 bpm (576000 frames) are more than the
// 288768-frame buffer of RollNode(config): the slice is limited to the buffer.
TEST(TimeEffectNodesTestRoll, SliceIsLimitedToTheBufferAboveTheMaximumRate) {
    RollNode node(LWAnyMap{});
    node.setBeats(4.0f);
    node.setEnabled(true);
    // Thirteen 48000-frame blocks give 624000 frames, which is past both 576000 and twice the
    // 288768-frame period.
    constexpr uint32_t block = 48000, period = 288768;
    std::vector<float> inLeft, outLeft;
    PlanarBlock in(2, block, 96000), out(2, block, 96000);
    for (uint32_t b = 0; b < 13; ++b) {
        qt::test::fillStereoNoise(in, 40 + b, 50 + b);
        ASSERT_TRUE(runBlock(node, in, out));
        inLeft.insert(inLeft.end(), in.channel(0).begin(), in.channel(0).end());
        outLeft.insert(outLeft.end(), out.channel(0).begin(), out.channel(0).end());
    }
    // The first block is skipped; frame 300000 then plays input frame 300000 - 288768 = 11232.
    for (size_t f = block; f < outLeft.size(); ++f) ASSERT_EQ(outLeft[f], inLeft[f % period]) << f;
}

TEST(TimeEffectNodesTestRoll, AnyBusRateLongAndEmptyBlocksAllocateNothing) {
    // The rates run from 0 to the largest uint32_t, so both a zero rate and a rate that overflows
    // cannot be left out.
    const uint32_t rates[] = {0, 1, 50, 8000, 44100, 48000, 96000, 192000, 384000, 4294967295u};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        RollNode node(44100, 48000);
        node.setEnabled(true);
        node.setBeats(4.0f);
        PlanarBlock in(2, 512, rate), out(2, 512, rate), empty(2, 0, rate), emptyOut(2, 0, rate);
        qt::test::fillStereoNoise(in, 60, 61);
        // Only allocations made after the node, its blocks and the noise exist are counted, and
        // the count must stay at zero.
        qt::test::AllocationScope scope;
        for (int b = 0; b < 6; ++b) {
            ASSERT_TRUE(runBlock(node, in, out));
            ASSERT_TRUE(qt::test::stereoIsFinite(out));
        }
        // An empty block must also succeed without allocating.
        EXPECT_TRUE(runBlock(node, empty, emptyOut));
        EXPECT_EQ(scope.count(), 0u);
    }
    RollNode node(44100, 48000);
    Roll reference(44100, 48000);
    qt::test::expectEnabledLongBlockEqualsKit(node, reference, 70, 71);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
