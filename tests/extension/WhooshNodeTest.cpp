/*
 * Tests the node that wraps a kit Whoosh effect: its name and three property schemas, the values a
 * new node reads back, which bus shapes it accepts, passthrough while disabled, exact equality
 * with a separately driven reference Whoosh, clamping, type errors, allocation-free processing and
 * concurrent control. Reference tests keep a Whoosh with the same settings, run it over copies of
 * the input through runKitOnChannels and compare the planar output exactly. Settings are written
 * before each runBlock, because the kit object takes them, and clamps them, only while a block
 * runs.
 */
#include "extension/WhooshNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/extension/KitEffectReference.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;
using qt::test::runKitOnChannels;
using Quarrytone::Whoosh;

// Reads a property through the host interface and converts it to float; value() is called
// unchecked, so only properties the node has may be passed.
float floatValue(WhooshNode& node, const char* property) {
    return node.getValue(property).value().convert<float>();
}

TEST(WhooshNode, NameAndPropertiesWithTheirSchemas) {
    WhooshNode node;
    EXPECT_EQ(node.name, "Whoosh");
    EXPECT_TRUE(node.getConfigurations().empty());
    EXPECT_TRUE(node.getActions().empty());
    const auto& properties = node.getProperties();
    // Later checks reach properties by index, so this order is part of what is tested.
    ASSERT_EQ(properties.size(), 3u);
    EXPECT_EQ(properties[0].name, "enabled");
    EXPECT_EQ(properties[1].name, "frequency");
    EXPECT_EQ(properties[2].name, "wet");

    qt::test::expectBooleanSchema(properties[0].schema, "Enables the whoosh effect.");

    struct FloatSchema {
        size_t index;
        const char* description;
        float min, max, defaultValue;
    };
    // Indices refer to the properties vector above; each float schema is checked with the Plain
    // accessor form.
    const FloatSchema floats[] = {
        {1, "Low-pass filter frequency Hz.", 0.0f, 500.0f, 250.0f},
        {2, "White noise signal volume.", 0.0f, 0.4f, 0.2f},
    };
    for (const FloatSchema& f : floats) {
        SCOPED_TRACE(f.description);
        qt::test::expectFloatSchema(properties[f.index].schema, f.description, f.min, f.max, f.defaultValue,
                                    AccessorForm::Plain);
    }
}

// The advertised defaults (250 Hz, 0.2) are information for the host; a new node
// reads back the kit object's own values.
TEST(WhooshNode, NewNodeReadsBackTheKitValues) {
    WhooshNode node;
    // Although this map asks for 250 Hz and enabled, the loop below expects 500 Hz and disabled,
    // so a constructor map does not reach the kit object.
    WhooshNode configured(LWAnyMap{{"frequency", LWAny(250.0f)}, {"enabled", LWAny(true)}});
    for (WhooshNode* n : {&node, &configured}) {
        EXPECT_EQ(n->getValue("enabled").value().convert<bool>(), false);
        EXPECT_EQ(floatValue(*n, "frequency"), 500.0f);
        EXPECT_EQ(floatValue(*n, "wet"), 0.4f);
        // Before any block the kit keeps its constructed rate; after a block it takes the output
        // bus rate, as a later test checks.
        EXPECT_EQ(uint32_t(n->kit().samplerate), 44100u);
    }
}

TEST(WhooshNode, StereoBusRule) {
    WhooshNode node;
    // Each row gives a bus shape (rate, channels, frames) and whether the rule accepts it: one or
    // three channels are refused, 63 frames are refused and 64 are accepted.
    qt::test::expectBusRule(node, {
                                      {{48000, 1, 64}, {}, false},
                                      {{48000, 2, 63}, {}, false},
                                      {{48000, 2, 64}, {}, true},
                                      {{44100, 2, 4096}, {}, true},
                                      {{48000, 3, 512}, {}, false},
                                  });
}

TEST(WhooshNode, NewNodePassesAudioThroughUntilEnabledThenFadesTheNoiseIn) {
    WhooshNode node;
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    qt::test::fillStereoNoise(in, 1, 2);
    // Three disabled blocks show the output equals the input exactly and stays so.
    for (int block = 0; block < 3; block++) {
        EXPECT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(out.channel(0), in.channel(0));
        EXPECT_EQ(out.channel(1), in.channel(1));
    }
    ASSERT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
    EXPECT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(out.channel(0)[0], in.channel(0)[0]) << "the fade starts at gain 0";
    EXPECT_NE(out.channel(0)[511], in.channel(0)[511]);
    ASSERT_TRUE(node.setValue("enabled", LWAny(false)).isOk());
    // One block after disabling still carries the fade-out, so passthrough is only expected again
    // on the next block.
    EXPECT_TRUE(runBlock(node, in, out));  // the fade-out block
    EXPECT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(out.channel(0), in.channel(0));
}

// The enabled node equals a kit Whoosh run on the same interleaved blocks at the
// output bus's sample rate (the input bus says otherwise here).
TEST(WhooshNode, EqualsTheKitEffectAtTheOutputBusRate) {
    WhooshNode node;
    Whoosh reference(44100);
    // The input bus is 22050 and the output 48000, so the reference must run at 48000 to match the
    // node.
    reference.samplerate = 48000;
    node.setEnabled(true);
    reference.enabled = true;
    // 30000 Hz lies above the kit's range: after the last block the node reads back 20000.
    const float cutoffs[] = {500.0f, 500.0f, 2500.0f, 12000.0f, 30000.0f};
    const float wets[] = {0.4f, 1.0f, 1.0f, 0.7f, 0.7f};
    PlanarBlock in(2, 700, 22050), out(2, 700, 48000);
    for (int block = 0; block < 5; block++) {
        qt::test::fillStereoNoise(in, 10 + block, 20 + block);
        ASSERT_TRUE(node.setValue("frequency", LWAny(cutoffs[block])).isOk());
        ASSERT_TRUE(node.setValue("wet", LWAny(wets[block])).isOk());
        reference.frequency = cutoffs[block];
        reference.wet = wets[block];
        EXPECT_TRUE(runBlock(node, in, out));
        // Copies, because runKitOnChannels processes the channels in place.
        std::vector<float> left = in.channel(0), right = in.channel(1);
        runKitOnChannels(reference, left, right, 700);
        EXPECT_EQ(out.channel(0), left) << "block " << block;
        EXPECT_EQ(out.channel(1), right) << "block " << block;
        EXPECT_EQ(uint32_t(node.kit().samplerate), 48000u);
    }
    EXPECT_EQ(floatValue(node, "frequency"), 20000.0f);
}

// A mono bus: the kit object sees the channel on both sides; the right half,
// written last, remains in channel 0.
TEST(WhooshNode, MonoBusKeepsTheRightHalf) {
    WhooshNode node;
    Whoosh reference(48000);
    node.setEnabled(true);
    reference.enabled = true;
    PlanarBlock in(1, 512, 48000), out(1, 512, 48000);
    qt::test::fillNoise(in.channel(0), 30);
    for (int block = 0; block < 2; block++) {
        EXPECT_TRUE(runBlock(node, in, out));
        // Both sides start as the one mono channel; the kit writes left then right, and the node's
        // single output matches right, not left.
        std::vector<float> left = in.channel(0), right = in.channel(0);
        runKitOnChannels(reference, left, right, 512);
        EXPECT_EQ(out.channel(0), right);
        EXPECT_NE(left, right);
    }
}

TEST(WhooshNode, LongBlockEqualsTheKitInScratchSizedCalls) {
    WhooshNode node;
    Whoosh reference(48000);
    node.setEnabled(true);
    reference.enabled = true;
    // 100000 frames is more than one scratch-sized call, so matching the kit run over the whole
    // block shows the split changes nothing.
    PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000);
    qt::test::fillStereoNoise(in, 40, 41);
    EXPECT_TRUE(runBlock(node, in, out));
    qt::test::expectStereoEqualsKit(in, out, reference, 48000);
}

// Sets store the value unchanged; the kit object clamps it on the next block,
// enabled or not, and the getter returns the clamped value.
TEST(WhooshNode, OutOfRangeSetsAreStoredThenClampedAfterOneBlock) {
    struct Case {
        const char* property;
        float written;
        float readBack;
    };
    // Each case is written, read back unchanged, then read again after one block: frequency 10
    // becomes 20 and 30000 becomes 20000; wet 1.5 becomes 1.0 and -1 becomes 0.
    const Case cases[] = {
        {"frequency", 10.0f, 20.0f},       {"frequency", 0.0f, 20.0f}, {"frequency", 30000.0f, 20000.0f},
        {"frequency", 250.0f, 250.0f},     {"frequency", 900.0f, 900.0f}, {"wet", 1.5f, 1.0f},
        {"wet", -1.0f, 0.0f},              {"wet", 0.3f, 0.3f},        {"wet", 0.9f, 0.9f},
    };
    for (const Case& c : cases) {
        // Both states, because clamping happens on the next block whether or not the effect is on.
        for (bool enabled : {false, true}) {
            WhooshNode node;
            node.setEnabled(enabled);
            ASSERT_TRUE(node.setValue(c.property, LWAny(c.written)).isOk());
            EXPECT_EQ(floatValue(node, c.property), c.written) << c.property << " stored unchanged";
            PlanarBlock in(2, 64, 48000), out(2, 64, 48000);
            EXPECT_TRUE(runBlock(node, in, out));
            EXPECT_EQ(floatValue(node, c.property), c.readBack)
                << c.property << " " << c.written << (enabled ? " enabled" : " disabled");
        }
    }
}

TEST(WhooshNode, AValueOfTheWrongTypeIsAnErrorAndChangesNothing) {
    WhooshNode node;
    ASSERT_TRUE(node.setValue("frequency", LWAny(800.0f)).isOk());
    ASSERT_TRUE(node.setValue("wet", LWAny(0.25f)).isOk());
    // A double 1.0 is refused for these float properties just like a bool, an int, a string or an
    // empty value.
    const LWAny wrong[] = {LWAny(true), LWAny(1.0), LWAny(int32_t(5)), LWAny("1000"), LWAny()};
    for (const LWAny& value : wrong) {
        for (const char* property : {"frequency", "wet"}) {
            EXPECT_TRUE(node.setValue(property, value).isError()) << property << " " << value.typeName();
        }
        // A bool is a valid value for enabled, so it is left out here; enabled therefore stays
        // false.
        if (!value.is<bool>()) {
            EXPECT_TRUE(node.setValue("enabled", value).isError()) << value.typeName();
        }
    }
    EXPECT_EQ(floatValue(node, "frequency"), 800.0f);
    EXPECT_EQ(floatValue(node, "wet"), 0.25f);
    EXPECT_FALSE(node.isEnabled());
}

TEST(WhooshNode, ProcessAllocatesNothing) {
    WhooshNode node;
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000), mono(1, 512, 48000), monoOut(1, 512, 48000);
    PlanarBlock longIn(2, 60000, 48000), longOut(2, 60000, 48000);
    qt::test::fillNoise(in.channel(0), 50);
    // Only allocations made after this point count; all buffers already exist. The calls cover
    // disabled, fade-in, parameter changes, a mono bus, a long block and the fade-out.
    qt::test::AllocationScope scope;
    runBlock(node, in, out);
    node.setEnabled(true);
    runBlock(node, in, out);
    runBlock(node, in, out);
    node.setFrequency(4000.0f);
    node.setWet(0.9f);
    runBlock(node, in, out);
    runBlock(node, mono, monoOut);
    runBlock(node, longIn, longOut);
    node.setEnabled(false);
    runBlock(node, in, out);
    runBlock(node, in, out);
    EXPECT_EQ(scope.count(), 0u);
}

// The control side sets every property through the host interface while the
// audio side runs blocks.
TEST(WhooshNodeConcurrency, PropertiesSetWhileProcessing) {
    WhooshNode node;
    // Frequencies run from 10 to 29860 Hz and wet from 0 to 1.2, so values outside the range are
    // written while blocks run; enabled is written every 40 iterations, true when i is a multiple
    // of 80.
    qt::test::processWhileControlling(node, 60, 61, 1000, [&](int i) {
        (void)node.setValue("frequency", LWAny(float(10 + (i % 200) * 150)));
        (void)node.setValue("wet", LWAny(float(i % 5) * 0.3f));
        if (i % 40 == 0) (void)node.setValue("enabled", LWAny(i % 80 == 0));
        (void)node.getValue("frequency");
        (void)node.getValue("wet");
        (void)node.getValue("enabled");
    });
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
