/*
 * Tests ReverbNode through its public surface: the schemas of its four properties, the bus formats
 * it accepts, an exact passthrough while disabled and equality with the kit's Reverb when enabled,
 * the fully wet case, clamping of stored values, type errors, finite output at odd rates and
 * sizes, a bounded low cut at its cap, and a process path that allocates nothing. Each test builds
 * its own node from an empty LWAnyMap and drives it with runBlock over PlanarBlock buffers.
 */
#include "extension/ReverbNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/extension/KitEffectReference.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;

// Reads a property through the generic getValue path, so the checks see the value a host would see
// rather than a typed getter's.
float floatValue(ReverbNode& node, const char* property) {
    return node.getValue(property).value().convert<float>();
}

TEST(TimeEffectNodesTestReverb, NameAndPropertiesWithTheirSchemas) {
    ReverbNode node(LWAnyMap{});
    EXPECT_EQ(node.name, "ReverbNode");
    const auto& properties = node.getProperties();
    // Index 0 is "enabled" and indices 1 to 3 are the float properties, which is why the loop
    // below reads properties[i + 1] against floats[i].
    ASSERT_EQ(properties.size(), 4u);
    EXPECT_EQ(properties[0].name, "enabled");
    qt::test::expectBooleanSchema(properties[0].schema, "Enables the reverb effect.");
    struct FloatSchema {
        const char* name;
        const char* description;
        float defaultValue;
    } floats[] = {
        {"dry", "Dry signal level. 0 means no dry signal, 1 means maximum dry signal.", 0.0f},
        {"wet", "Wet signal level. 0 means no wet signal, 1 means maximum wet signal.", 0.587f},
        {"mix", "Mix signal level. 0 means no mix signal, 1 means maximum mix signal.", 0.4f},
    };
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(properties[i + 1].name, floats[i].name);
        qt::test::expectFloatSchema(properties[i + 1].schema, floats[i].description, 0.0f, 1.0f,
                                    floats[i].defaultValue, AccessorForm::Result);
    }
    // A new node reads the kit's own values, not the advertised defaults.
    EXPECT_FALSE(node.getValue("enabled").value().convert<bool>());
    // The advertised default of dry is 0, yet a new node reports about 0.98769; the tolerance of
    // 1e-5 also tells wet's 0.58779 apart from its advertised 0.587.
    EXPECT_NEAR(floatValue(node, "dry"), 0.98769f, 1e-5f);
    EXPECT_NEAR(floatValue(node, "wet"), 0.58779f, 1e-5f);
    EXPECT_NEAR(floatValue(node, "mix"), 0.4f, 1e-7f);
}

TEST(TimeEffectNodesTestReverb, AcceptsOnlyStereoOfAtLeast64Frames) {
    // Each row gives an input format, an output format and whether the pair is accepted: only 2
    // channels of 64 frames pass, while 1 or 3 channels, or 63 frames, are refused.
    qt::test::expectBusRule([] { return ReverbNode(LWAnyMap{}); },
                            {{{48000, 1, 64}, {48000, 1, 64}, false},
                             {{48000, 2, 63}, {48000, 2, 63}, false},
                             {{48000, 2, 64}, {48000, 2, 64}, true},
                             {{48000, 3, 64}, {48000, 3, 64}, false}});
}

TEST(TimeEffectNodesTestReverb, FreshNodePassesAudioThroughAndEnabledNodeEqualsTheKit) {
    ReverbNode node(LWAnyMap{});
    PlanarBlock in(2, 512, 44100), out(2, 512, 44100);
    qt::test::fillStereoNoise(in, 3, 4);
    ASSERT_TRUE(runBlock(node, in, out));
    // A disabled node must copy its input exactly, so whole channels are compared for equality.
    EXPECT_EQ(out.channel(0), in.channel(0));
    EXPECT_EQ(out.channel(1), in.channel(1));

    ReverbNode enabledNode(LWAnyMap{});
    // The reference gets the same enabled flag, pre-delay and low cut as the node, and both are
    // fed identical noise over 12 blocks of 2000 frames, so the state carried from block to block
    // must match as well.
    Quarrytone::Reverb reference(44100, 48000);
    ASSERT_TRUE(enabledNode.setValue("enabled", LWAny(true)).isOk());
    enabledNode.setPreDelayMs(12.0f);
    enabledNode.setLowCutFrequency(200.0f);
    reference.enabled = true;
    reference.preDelayMs = 12.0f;
    reference.lowCutFrequency = 200.0f;
    for (int block = 0; block < 12; block++) {
        PlanarBlock bin(2, 2000, 44100), bout(2, 2000, 44100);
        qt::test::fillStereoNoise(bin, 10 + block, 50 + block);
        ASSERT_TRUE(runBlock(enabledNode, bin, bout));
        qt::test::expectStereoEqualsKit(bin, bout, reference, 2000);
    }
}

// Fully wet: the output of a block no longer depends on that block's input (the
// shortest comb is longer than the block). Twins share their history and differ
// only in the block under test.
TEST(TimeEffectNodesTestReverb, MixOneReadsBackAndTurnsFullyWetFromTheBlockAfter) {
    // Returns only the left channel; both twins get the same seeds except in the block under test.
    auto run = [](ReverbNode& node, uint32_t seed) {
        PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
        qt::test::fillStereoNoise(in, seed, seed + 1);
        EXPECT_TRUE(runBlock(node, in, out));
        return out.channel(0);
    };
    // Eight warm-up blocks with seeds 0 to 7 give every twin the same history; the block with seed
    // 100 then runs with mix 1, after which wet reads 1 and dry 0. A rampSeed of -1 skips the
    // extra shared block.
    auto prepared = [&](int rampSeed) {
        auto node = std::make_unique<ReverbNode>(LWAnyMap{});
        node->setEnabled(true);
        for (uint32_t i = 0; i < 8; i++) run(*node, i);
        EXPECT_TRUE(node->setValue("mix", LWAny(1.0f)).isOk());
        run(*node, 100);
        EXPECT_EQ(floatValue(*node, "mix"), 1.0f);
        EXPECT_EQ(floatValue(*node, "wet"), 1.0f);
        EXPECT_EQ(floatValue(*node, "dry"), 0.0f);
        if (rampSeed >= 0) run(*node, uint32_t(rampSeed));
        return node;
    };
    auto a = prepared(-1), b = prepared(-1);
    // With no shared block after the seed-100 one, the next block's output still depends on its
    // input.
    EXPECT_NE(run(*a, 200), run(*b, 300)) << "the ramp block still carries its input";
    for (uint32_t later = 0; later < 3; later++) {
        // After the shared seed-200 block and 0, 1 or 2 further identical blocks, different inputs
        // (400 against 500) must give identical output.
        auto c = prepared(200), d = prepared(200);
        for (uint32_t k = 0; k < later; k++) EXPECT_EQ(run(*c, 700 + k), run(*d, 700 + k));
        EXPECT_EQ(run(*c, 400), run(*d, 500)) << later << " blocks after the ramp";
    }
}

// A disabled node stores 2.0 as given; the first enabled block clamps it to 1, and then room size
// -1 to 0 and pre-delay 900 ms to 500 ms.
TEST(TimeEffectNodesTestReverb, OutOfRangeValuesAreStoredUntilAnEnabledBlockClampsThem) {
    ReverbNode node(LWAnyMap{});
    ASSERT_TRUE(node.setValue("wet", LWAny(2.0f)).isOk());
    PlanarBlock in(2, 256, 48000), out(2, 256, 48000);
    runBlock(node, in, out);
    EXPECT_EQ(floatValue(node, "wet"), 2.0f);  // off: nothing taken over
    node.setEnabled(true);
    runBlock(node, in, out);
    EXPECT_EQ(floatValue(node, "wet"), 1.0f);
    node.setRoomSize(-1.0f);
    node.setPreDelayMs(900.0f);
    runBlock(node, in, out);
    EXPECT_EQ(node.getRoomSize(), 0.0f);
    EXPECT_EQ(node.getPreDelayMs(), 500.0f);
}

TEST(TimeEffectNodesTestReverb, WrongValueTypeIsAnErrorAndChangesNothing) {
    ReverbNode node(LWAnyMap{});
    ASSERT_TRUE(node.setValue("dry", LWAny(0.25f)).isOk());
    // A double, a string and an empty LWAny are each refused by both a float and a bool property,
    // and the dry value of 0.25 set earlier survives.
    for (const LWAny& value : {LWAny(1.0), LWAny("0.5"), LWAny()}) {
        EXPECT_TRUE(node.setValue("dry", value).isError()) << value.typeName();
        EXPECT_TRUE(node.setValue("enabled", value).isError()) << value.typeName();
    }
    EXPECT_EQ(floatValue(node, "dry"), 0.25f);
    EXPECT_FALSE(node.isEnabled());
}

TEST(TimeEffectNodesTestReverb, OddRatesRefusedBusesAndLongBlocksStayInBounds) {
    // The rates run from 0 up to the largest uint32; with 500 ms of pre-delay and a 500 Hz low
    // cut, four 4096-frame blocks at each rate must stay finite.
    for (uint32_t rate : {0u, 1u, 50u, 8000u, 44100u, 48000u, 96000u, 192000u, 384000u, 4294967295u}) {
        ReverbNode node(LWAnyMap{});
        node.setEnabled(true);
        node.setPreDelayMs(500.0f);
        node.setLowCutFrequency(500.0f);
        for (int block = 0; block < 4; block++) {
            PlanarBlock in(2, 4096, rate), out(2, 4096, rate);
            qt::test::fillStereoNoise(in, 7, 8);
            ASSERT_TRUE(runBlock(node, in, out));
            ASSERT_TRUE(qt::test::stereoIsFinite(out)) << rate;
        }
    }
    // A mono or short bus that setBusFormats refused, processed anyway.
    ReverbNode node(LWAnyMap{});
    node.setEnabled(true);
    // A mono bus, and a 32-frame bus, are both formats the bus rule refuses, yet process still
    // returns true and finite samples.
    for (uint32_t channels : {1u, 2u}) {
        PlanarBlock in(channels, 32, 48000), out(channels, 32, 48000);
        qt::test::fillNoise(in.channel(0), 4);
        EXPECT_TRUE(runBlock(node, in, out));
        for (float v : out.channel(0)) ASSERT_TRUE(std::isfinite(v));
    }
    // A block longer than the scratch runs in pieces.
    ReverbNode longNode(LWAnyMap{});
    longNode.setEnabled(true);
    // 100000 frames is longer than the node's scratch, so the block is processed in pieces.
    PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000);
    qt::test::fillStereoNoise(in, 1, 2);
    EXPECT_TRUE(runBlock(longNode, in, out));
    EXPECT_TRUE(qt::test::stereoIsFinite(out));
}

// The low cut is a -12 dB shelf. Asked for 30000 Hz at 44.1 kHz it sits at the
// cap, 22049 Hz, where its float design used to grow without bound (a voice
// came out at 1e25); moved there from 4665 Hz while running it kept growing
// too. On a spoken voice the output now stays within twice its input, and its
// tail, the last of three seconds after the voice, is that of a low cut at
// 20 kHz.
TEST(TimeEffectNodesTestReverb, LowCutAtTheCapKeepsAVoiceBounded) {
    const uint32_t rate = 44100;
    const auto voice = qt::test::spokenVoice(rate, 2);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
    const float inputPeak = qt::test::planarPeak(voice);
    const size_t moveAt = voice[0].size() / 2;
    // Runs three seconds of the voice in 512-frame blocks; the callback gets a frame index and,
    // once that reaches half the voice, moves the low cut to movedTo, while a movedTo of 0 leaves
    // it alone.
    auto run = [&](float lowCut, float movedTo) {
        ReverbNode node(LWAnyMap{});
        node.setEnabled(true);
        node.setLowCutFrequency(lowCut);
        return qt::test::runPlanar(node, voice, rate, 3 * rate, 512, [&](uint32_t frame) {
            if (movedTo > 0.0f && frame >= moveAt) node.setLowCutFrequency(movedTo);
        });
    };
    const auto reference = run(20000.0f, 0.0f);
    // The peak of the last second, counted from the end minus one second of frames, taken at a 20
    // kHz low cut.
    const float referenceTail = qt::test::planarPeak(reference, reference[0].size() - rate);
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved from 4665 Hz while running" : "set before the first block");
        const auto out = moved ? run(4665.0f, 30000.0f) : run(30000.0f, 0.0f);
        EXPECT_LE(qt::test::planarPeak(out), 2.0f * inputPeak);
        EXPECT_LE(qt::test::planarPeak(out, out[0].size() - rate), 1.5f * referenceTail) << "last second";
    }
}

// The buffers are built before the scope starts counting; enabling, changing mix, disabling and
// eight blocks must not allocate at all.
TEST(TimeEffectNodesTestReverb, ProcessAllocatesNothing) {
    ReverbNode node(LWAnyMap{});
    PlanarBlock in(2, 4096, 48000), out(2, 4096, 48000);
    qt::test::fillStereoNoise(in, 1, 2);
    qt::test::AllocationScope scope;
    node.setEnabled(true);
    for (int i = 0; i < 4; i++) runBlock(node, in, out);
    node.setMix(0.8f);
    node.setEnabled(false);
    for (int i = 0; i < 4; i++) runBlock(node, in, out);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
