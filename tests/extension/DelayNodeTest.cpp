/*
 * Checks the delay node from the host side and by its output: one plain-form delayMs property,
 * mono or stereo buses of any length, and an output that is the input plus the input delayed by
 * delayMs converted to frames at the bus rate. runSignal and noise push a long stereo noise signal
 * through the node in blocks, so each test can compare the output frame by frame against the
 * input. Further tests cover clamping on the next block, mono buses, block-size independence, odd
 * rates, wrong value types and processing that allocates nothing.
 */
#include "extension/DelayNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;

// Runs a long stereo signal (left, right) through the node in blocks; returns
// the output channels.
struct Stereo {
    std::vector<float> left, right;
};
// Feeds the signal in blocks of blockFrames, with a shorter last block: 100000 frames in blocks of
// 48000 run as 48000, 48000 and 4000. Each block gets fresh buffers, so only the node carries
// history from one block to the next, and the returned channels have the input's length.
Stereo runSignal(DelayNode& node, const Stereo& in, uint32_t blockFrames, uint32_t rate) {
    Stereo out;
    const uint32_t frames = uint32_t(in.left.size());
    for (uint32_t offset = 0; offset < frames; offset += blockFrames) {
        const uint32_t n = std::min(blockFrames, frames - offset);
        PlanarBlock a(2, n, rate), b(2, n, rate);
        std::copy(in.left.begin() + offset, in.left.begin() + offset + n, a.channel(0).begin());
        std::copy(in.right.begin() + offset, in.right.begin() + offset + n, a.channel(1).begin());
        EXPECT_TRUE(runBlock(node, a, b));
        out.left.insert(out.left.end(), b.channel(0).begin(), b.channel(0).end());
        out.right.insert(out.right.end(), b.channel(1).begin(), b.channel(1).end());
    }
    return out;
}

// The two channels use different seeds, so a swapped or mixed-up channel shows in the comparisons.
Stereo noise(uint32_t frames, uint32_t seed) {
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    qt::test::fillNoise(s.left, seed);
    qt::test::fillNoise(s.right, seed + 1);
    return s;
}

TEST(TimeEffectNodesTestDelay, NameAndPlainFormDelayProperty) {
    DelayNode node(LWAnyMap{});
    EXPECT_EQ(node.name, "DelayNode");
    const auto& properties = node.getProperties();
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[0].name, "delayMs");
    qt::test::expectFloatSchema(properties[0].schema, "The delay time in milliseconds.", 0.0f, 5000.0f, 0.0f,
                                AccessorForm::Plain);
    // The advertised maximum stays 5000 whatever the node was built with.
    DelayNode small(48000, 48000, 100);
    EXPECT_EQ(small.getProperties()[0].schema.at("max").convert<float>(), 5000.0f);
}

TEST(TimeEffectNodesTestDelay, AcceptsMonoAndStereoOfAnyLength) {
    // Output formats equal the inputs; one or two channels pass at any frame count, including the
    // odd 63, while three channels are refused.
    qt::test::expectBusRule([] { return DelayNode(LWAnyMap{}); },
                            {{{48000, 1, 64}, {48000, 1, 64}, true},
                             {{48000, 2, 63}, {48000, 2, 63}, true},
                             {{48000, 2, 64}, {48000, 2, 64}, true},
                             {{48000, 3, 64}, {48000, 3, 64}, false}});
}

// delayFrames is delayMs x rate / 1000, for example 250 ms at 44100 Hz gives 11025; at 192000 Hz,
// 5000 ms would be 960000 frames, but the node is expected to use 720000.
TEST(TimeEffectNodesTestDelay, OutputsTheInputPlusTheDelayedInput) {
    struct Case {
        uint32_t rate;
        float delayMs;
        uint32_t delayFrames;
    } cases[] = {
        {44100, 250.0f, 11025},
        {44100, 0.0f, 0},  // a fresh node doubles its input after the first block
        // Above the design rate the delay is held inside the ring: 768000 - 48000.
        {192000, 5000.0f, 720000},
    };
    for (const Case& c : cases) {
        DelayNode node(LWAnyMap{});
        node.setDelayMs(c.delayMs);
        // The 60000 frames past the delay leave a long stretch where the delayed term is real
        // input.
        const uint32_t frames = c.delayFrames + 60000;
        const Stereo in = noise(frames, 3);
        const Stereo out = runSignal(node, in, 4096, c.rate);
        // Checking starts at frame 4096 to skip the first block's fade-in and uses exact equality,
        // so the sum must be bit-exact; before delayFrames the delayed term is silence.
        for (uint32_t t = 4096; t < frames; t++) {
            const float dl = t >= c.delayFrames ? in.left[t - c.delayFrames] : 0.0f;
            const float dr = t >= c.delayFrames ? in.right[t - c.delayFrames] : 0.0f;
            ASSERT_EQ(out.left[t], in.left[t] + dl) << c.rate << " Hz, frame " << t;
            ASSERT_EQ(out.right[t], in.right[t] + dr) << c.rate << " Hz, frame " << t;
        }
        // The first block fades in from silence (the mixer starts at level 0).
        EXPECT_EQ(out.left[0], 0.0f);
    }
}

// A written value reads back as written, then one block clamps it into 0..5000: NaN goes to 0 and
// infinity to 5000. NaN is checked with isnan because it never compares equal.
TEST(TimeEffectNodesTestDelay, OutOfRangeDelayReadsBackClampedAfterABlock) {
    struct Case {
        float written, after;
    } cases[] = {{8000.0f, 5000.0f}, {-5.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {std::numeric_limits<float>::infinity(), 5000.0f}, {1234.5f, 1234.5f}, {-1.0f, 0.0f}};
    for (const Case& c : cases) {
        DelayNode node(LWAnyMap{});
        node.setValue("delayMs", LWAny(c.written));
        const float before = node.getValue("delayMs").value().convert<float>();
        if (std::isnan(c.written)) EXPECT_TRUE(std::isnan(before));
        else EXPECT_EQ(before, c.written);
        PlanarBlock in(2, 64, 44100), out(2, 64, 44100);
        // A silent 64-frame block is enough to apply the clamp; its result is not checked.
        runBlock(node, in, out);
        EXPECT_EQ(node.getValue("delayMs").value().convert<float>(), c.after) << c.written;
    }
}

// Channel 0 of a mono bus gets the same input-plus-delayed sum; checking starts after the first
// 1024-frame block.
TEST(TimeEffectNodesTestDelay, MonoBusIsDelayedAndSummedInChannelZero) {
    DelayNode node(LWAnyMap{});
    node.setDelayMs(10.0f);  // 441 frames at 44.1 kHz
    std::vector<float> signal(8192);
    qt::test::fillNoise(signal, 5);
    std::vector<float> result;
    for (uint32_t offset = 0; offset < 8192; offset += 1024) {
        PlanarBlock in(1, 1024, 44100), out(1, 1024, 44100);
        std::copy(signal.begin() + offset, signal.begin() + offset + 1024, in.channel(0).begin());
        ASSERT_TRUE(runBlock(node, in, out));
        result.insert(result.end(), out.channel(0).begin(), out.channel(0).end());
    }
    for (uint32_t t = 1024; t < 8192; t++) ASSERT_EQ(result[t], signal[t] + signal[t - 441]) << t;
}

// One 100000-frame call must give bit-identical output to calls of at most 48000 frames with the
// same 700 ms delay (33600 frames at 48 kHz).
TEST(TimeEffectNodesTestDelay, LongBlocksRunInPiecesLikeShortOnes) {
    DelayNode a(LWAnyMap{}), b(LWAnyMap{});
    a.setDelayMs(700.0f);
    b.setDelayMs(700.0f);
    const Stereo in = noise(100000, 9);
    const Stereo whole = runSignal(a, in, 100000, 48000);
    const Stereo pieces = runSignal(b, in, 48000, 48000);
    EXPECT_EQ(whole.left, pieces.left);
    EXPECT_EQ(whole.right, pieces.right);
}

// An empty block still returns true; at the maximum delay, every rate from 0 to 4294967295 must
// give finite samples over three 4096-frame blocks.
TEST(TimeEffectNodesTestDelay, EmptyBlockAndOddRatesAreHandled) {
    DelayNode node(LWAnyMap{});
    PlanarBlock empty(2, 0, 48000), emptyOut(2, 0, 48000);
    EXPECT_TRUE(runBlock(node, empty, emptyOut));
    for (uint32_t rate : {0u, 1u, 50u, 8000u, 44100u, 48000u, 96000u, 192000u, 384000u, 4294967295u}) {
        DelayNode n(LWAnyMap{});
        n.setDelayMs(5000.0f);
        const Stereo out = runSignal(n, noise(3 * 4096, 2), 4096, rate);
        for (size_t i = 0; i < out.left.size(); i++)
            ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << rate;
    }
}

// Only a float is accepted: a bool, a double 1.0 and a string are each errors, and the earlier 20
// ms stays.
TEST(TimeEffectNodesTestDelay, WrongValueTypeIsAnErrorAndChangesNothing) {
    DelayNode node(LWAnyMap{});
    node.setDelayMs(20.0f);
    for (const LWAny& value : {LWAny(true), LWAny(1.0), LWAny("5")})
        EXPECT_TRUE(node.setValue("delayMs", value).isError()) << value.typeName();
    EXPECT_EQ(node.getDelayMs(), 20.0f);
}

// Repeated, changed and mono blocks, including setting the same delay twice in a row, run inside
// the counting scope and must allocate nothing.
TEST(TimeEffectNodesTestDelay, ProcessAllocatesNothing) {
    DelayNode node(LWAnyMap{});
    PlanarBlock in(2, 4096, 48000), out(2, 4096, 48000), mono(1, 512, 48000), monoOut(1, 512, 48000);
    qt::test::fillStereoNoise(in, 1, 2);
    qt::test::AllocationScope scope;
    for (float ms : {0.0f, 100.0f, 100.0f, 3000.0f}) {
        node.setDelayMs(ms);
        runBlock(node, in, out);
        runBlock(node, mono, monoOut);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
