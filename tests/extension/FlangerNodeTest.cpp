// FlangerNode: its name and eight property schemas, the stereo bus rule, pass-
// through while disabled, equivalence with the bare kit Flanger at the input
// bus's rate, the limits the kit writes back (and the clipper settings it does
// not), wrong value types, refused buses that are processed anyway, and long
// blocks.
#include "extension/FlangerNode.h"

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

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct PropertyRow {
    const char* name;
    bool boolean;
    const char* description;
    float minimum, maximum, advertisedDefault;
    AccessorForm form;
};

const PropertyRow properties[] = {
    {"enabled", true, "Enables the flanger effect.", 0, 0, 0, AccessorForm::Result},
    {"stereo", true, "Enables stereo flanger effect.", 0, 0, 0, AccessorForm::Result},
    {"wet", false, "Wet signal level. 0 means no wet signal, 1 means maximum wet signal.", 0.0f, 1.0f, 0.7f,
     AccessorForm::Plain},
    {"depth", false, "Depth of the flanger effect. 0 means no flanger effect, 1 means maximum flanger effect.",
     0.0f, 1.0f, 0.16f, AccessorForm::Plain},
    {"lfo-beats", false, "Length in beats between the \"lowest\" and \"highest\" jet sound. Depends on bpm.",
     0.25f, 128.0f, 16.0f, AccessorForm::Plain},
    {"bpm", false, "BPM of the current audio.", 40.0f, 250.0f, 128.0f, AccessorForm::Plain},
    {"clipper-threshold", false, "ThresholdDb parameter of the built-in Clipper.", -80.0f, 0.0f, -3.0f,
     AccessorForm::Plain},
    {"clipper-maximum", false, "MaximumDb parameter of the built-in Clipper.", -80.0f, 12.0f, 6.0f,
     AccessorForm::Plain},
};


TEST(TimeEffectNodesTestFlanger, NameAndSchemas) {
    FlangerNode node(44100);
    EXPECT_EQ(node.name, "FlangerNode");
    EXPECT_TRUE(node.getConfigurations().empty());
    EXPECT_TRUE(node.getActions().empty());
    const auto& registered = node.getProperties();
    ASSERT_EQ(registered.size(), std::size(properties));
    for (size_t i = 0; i < std::size(properties); i++) {
        const PropertyRow& row = properties[i];
        const LWAnyMap& schema = registered[i].schema;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(registered[i].name, row.name);
        if (row.boolean) {
            qt::test::expectBooleanSchema(schema, row.description, false, row.form);
        } else {
            qt::test::expectFloatSchema(schema, row.description, row.minimum, row.maximum, row.advertisedDefault,
                                        row.form);
        }
    }
    // The description as the host shows it, quotes included.
    EXPECT_EQ(registered[4].schema.at("description").convert<std::string>(),
              std::string("Length in beats between the ") + '"' + "lowest" + '"' + " and " + '"' + "highest" +
                  '"' + " jet sound. Depends on bpm.");
}

// A new node reads back the kit's construction values, which are the advertised
// defaults; the configuration constructor is FlangerNode(44100) and ignores its map.
TEST(TimeEffectNodesTestFlanger, NewNodeReadsTheAdvertisedDefaults) {
    FlangerNode configured(LWAnyMap{{"enabled", LWAny(true)}, {"wet", LWAny(0.1f)}});
    EXPECT_EQ(uint32_t(configured.kit().samplerate), 44100u);
    FlangerNode fast(96000);
    EXPECT_EQ(uint32_t(fast.kit().samplerate), 96000u);
    for (const PropertyRow& row : properties) {
        SCOPED_TRACE(row.name);
        Result<LWAny> value = configured.getValue(row.name);
        ASSERT_TRUE(value.isOk());
        if (row.boolean) {
            EXPECT_FALSE(value.value().convert<bool>());
        } else {
            EXPECT_EQ(value.value().convert<float>(), row.advertisedDefault);
        }
    }
}

TEST(TimeEffectNodesTestFlanger, StereoBusRule) {
    qt::test::expectBusRule([] { return FlangerNode(44100); }, {
                                                                   {{48000, 1, 64}, {}, false},
                                                                   {{48000, 2, 63}, {}, false},
                                                                   {{48000, 2, 64}, {}, true},
                                                                   {{48000, 3, 64}, {}, false},
                                                                   {{44100, 2, 48000}, {}, true},
                                                               });
    FlangerNode node(44100);
    AudioBusFormat in{48000, 2, 512}, out{44100, 2, 512};
    EXPECT_FALSE(node.setBusFormats(in, out)) << "the matcher refuses";
}

TEST(TimeEffectNodesTestFlanger, NewNodePassesItsInputThroughBitExactly) {
    FlangerNode node(44100);
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    for (int block = 0; block < 4; block++) {
        qt::test::fillStereoNoise(in, 10 + block, 20 + block);
        in.channel(0)[7] = 3.0f;  // above the clipper's range: untouched while off
        ASSERT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(out.channel(0), in.channel(0));
        EXPECT_EQ(out.channel(1), in.channel(1));
    }
}

// The node against a kit Flanger run by the test on the same interleaved blocks
// at the input bus's rate, from the enabling block on; the output bus's rate
// differs (and swaps half-way), so taking the wrong one shows. Then a disable:
// one fade-out block, then pass-through.
TEST(TimeEffectNodesTestFlanger, EnabledNodeEqualsItsKitFlangerAtTheInputRate) {
    FlangerNode node(44100);
    ASSERT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
    ASSERT_TRUE(node.setValue("stereo", LWAny(true)).isOk());
    ASSERT_TRUE(node.setValue("depth", LWAny(0.6f)).isOk());
    ASSERT_TRUE(node.setValue("lfo-beats", LWAny(1.0f)).isOk());
    Quarrytone::Flanger reference(44100), otherRate(44100);
    for (Quarrytone::Flanger* k : {&reference, &otherRate}) {
        k->enabled = true;
        k->stereo = true;
        k->depth = 0.6f;
        k->lfoBeats = 1.0f;
    }
    ASSERT_NO_FATAL_FAILURE(qt::test::expectEqualsKitAtTheRateOfItsBus(node, reference, otherRate, 40, true));

    node.setEnabled(false);
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    qt::test::fillStereoNoise(in, 7, 8);
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_NE(out.channel(0), in.channel(0)) << "the fade-out block";
    for (int b = 0; b < 2; b++) {
        ASSERT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(out.channel(0), in.channel(0));
        EXPECT_EQ(out.channel(1), in.channel(1));
    }
}

// The setters store values unchanged. The flanger limits wet, depth, lfo-beats
// and bpm on its next block, also while off, and writes them back; the clipper
// settings are corrected inside the clipper only and read back as set.
TEST(TimeEffectNodesTestFlanger, SetValuesAreLimitedByTheNextBlockEvenWhileOff) {
    struct Case {
        const char* property;
        float value, afterBlock;
    };
    const Case cases[] = {
        {"lfo-beats", 300.0f, 128.0f},           {"lfo-beats", 0.1f, 0.25f},
        {"lfo-beats", nan, 16.0f},               {"bpm", 300.0f, 250.0f},
        {"bpm", nan, 128.0f},                    {"wet", 1.5f, 1.0f},
        {"wet", nan, 0.0f},                      {"depth", nan, 0.0f},
        {"depth", -2.0f, 0.0f},                  {"clipper-threshold", -120.0f, -120.0f},
        {"clipper-threshold", -2.5f, -2.5f},     {"clipper-maximum", 60.0f, 60.0f},
        {"clipper-maximum", nan, nan},           {"clipper-maximum", -90.0f, -90.0f},
    };
    for (const Case& c : cases) {
        for (bool enabled : {false, true}) {
            SCOPED_TRACE(std::string(c.property) + " " + std::to_string(c.value) + (enabled ? " on" : " off"));
            FlangerNode node(44100);
            PlanarBlock out(2, 256, 48000);
            ASSERT_NO_FATAL_FAILURE(qt::test::expectStoredUnchangedThenAfterABlock(node, enabled, c.property, c.value,
                                                                                   c.afterBlock, out));
            EXPECT_TRUE(qt::test::stereoIsFinite(out));
        }
    }
}

TEST(TimeEffectNodesTestFlanger, ValueOfTheWrongTypeIsAnErrorAndLeavesTheFieldAlone) {
    FlangerNode node(44100);
    for (const PropertyRow& row : properties) {
        SCOPED_TRACE(row.name);
        const LWAny good = row.boolean ? LWAny(true) : LWAny(0.5f);
        ASSERT_TRUE(node.setValue(row.name, good).isOk());
        const std::string stored = node.getValue(row.name).value().toString();
        const LWAny wrong[] = {LWAny(1.0), LWAny(int32_t(1)), LWAny("1"), row.boolean ? LWAny(1.0f) : LWAny(false),
                               LWAny(LWAnyMap{})};
        for (const LWAny& value : wrong) {
            EXPECT_TRUE(node.setValue(row.name, value).isError()) << value.typeName();
            EXPECT_EQ(node.getValue(row.name).value().toString(), stored) << value.typeName();
        }
    }
}

// A bus that the stereo rule refuses but that the host processes anyway: a mono
// bus, and a stereo bus of fewer than 64 frames. Nothing is read outside the bus
// (the sanitizer build checks), and the kit gets no frames left in the scratch by
// an earlier block: two nodes whose earlier (disabled) blocks differed in the
// right channel behave the same from the mono block on.
// (A mono bus processed anyway: StereoPathRefusedBusTest.cpp.)
TEST(TimeEffectNodesTestFlanger, ShortStereoBlocksProcessedAnyway) {
    // Short stereo blocks: processed like any other block.
    FlangerNode node(44100);
    node.setEnabled(true);
    Quarrytone::Flanger reference(44100);
    reference.enabled = true;
    for (uint32_t frames : {1u, 17u, 63u}) {
        PlanarBlock in(2, frames, 48000), out(2, frames, 48000);
        qt::test::fillStereoNoise(in, frames, frames + 1);
        ASSERT_TRUE(runBlock(node, in, out));
        qt::test::expectStereoEqualsKit(in, out, reference, frames, 48000);
    }
}

// A block longer than the scratch runs as consecutive 48000-frame pieces; a
// 0-frame block copies (nothing) and returns true.
TEST(TimeEffectNodesTestFlanger, LongAndEmptyBlocks) {
    FlangerNode node(44100);
    node.setEnabled(true);
    node.setDepth(1.0f);
    Quarrytone::Flanger reference(44100);
    reference.enabled = true;
    reference.depth = 1.0f;
    PlanarBlock empty(2, 0, 48000), emptyOut(2, 0, 48000);
    EXPECT_TRUE(runBlock(node, empty, emptyOut));
    EXPECT_FALSE(reference.process(nullptr, nullptr, 0));
    constexpr uint32_t frames = 100000;
    PlanarBlock in(2, frames, 48000), out(2, frames, 48000);
    qt::test::fillStereoNoise(in, 200, 201);
    ASSERT_TRUE(runBlock(node, in, out));
    qt::test::expectStereoEqualsKit(in, out, reference, scratchFrames, 48000);
}

TEST(TimeEffectNodesTestFlanger, ProcessAllocatesNothing) {
    FlangerNode node(44100);
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    PlanarBlock longIn(2, 60000, 96000), longOut(2, 60000, 96000);
    qt::test::fillStereoNoise(in, 300, 301);
    runBlock(node, in, out);
    qt::test::AllocationScope scope;
    runBlock(node, in, out);
    node.setEnabled(true);
    node.setStereo(true);
    runBlock(node, in, out);
    runBlock(node, longIn, longOut);
    node.setClipperThreshold(-2.5f);
    node.setBpm(1000.0f);
    runBlock(node, in, out);
    node.setEnabled(false);
    runBlock(node, in, out);
    runBlock(node, in, out);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
