// What CompressorNode, GateNode and BitcrusherNode share, one typed suite over the
// three: names and property schemas, new-node read-backs, bus rules, pass-through
// while disabled, equivalence with the bare kit effect (and which bus gives the
// rate), long blocks in scratch-sized pieces, wrong value types, no allocation in
// process, and property writes from a control thread while blocks run.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "extension/BitcrusherNode.h"
#include "extension/CompressorNode.h"
#include "extension/GateNode.h"
#include "support/AllocationCounter.h"
#include "tests/extension/KitEffectReference.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;
using qt::test::runKitOnChannels;

struct ExpectedProperty {
    std::string name;
    bool boolean;
    std::string description;
    float minimum;           // float properties only
    float maximum;           // float properties only
    LWAny advertisedDefault;  // bool or float
    AccessorForm form;
    LWAny newNodeValue;  // what a new node reads back (the kit's construction value)
};

ExpectedProperty booleanProperty(const char* name, const char* description, AccessorForm form) {
    return {name, true, description, 0.0f, 0.0f, LWAny(false), form, LWAny(false)};
}
ExpectedProperty floatProperty(const char* name, const char* description, float minimum, float maximum,
                           float advertisedDefault, AccessorForm form, float newNodeValue) {
    return {name, false, description, minimum, maximum, LWAny(advertisedDefault), form, LWAny(newNodeValue)};
}

template <typename NodeClass>
struct Traits;

template <>
struct Traits<CompressorNode> {
    using Kit = Quarrytone::Compressor;
    static constexpr const char* nodeName = "CompressorNode";
    static constexpr BusRule rule = BusRule::Stereo;
    static constexpr bool rateFromInputBus = true;  // the stereo path

    static std::vector<ExpectedProperty> properties() {
        const AccessorForm r = AccessorForm::Result;
        return {
            booleanProperty("enabled", "Enables the compressor effect.", r),
            floatProperty("attack", "The attack time in seconds.", 0.0001f, 1.0f, 0.003f, r, 0.003f),
            floatProperty("high-pass-cutoff-frequency", "The high pass filter cutoff frequency in Hz.", 1.0f,
                          10000.0f, 1.0f, r, 1.0f),
            floatProperty("input-gain", "The input gain in decibels.", -24.0f, 24.0f, 0.0f, r, 0.0f),
            floatProperty("output-gain", "The output gain in decibels.", -24.0f, 24.0f, 0.0f, r, 0.0f),
            floatProperty("ratio", "The compression ratio.", 1.0f, 10.0f, 3.0f, r, 3.0f),
            floatProperty("release", "The release time in seconds.", 0.1f, 4.0f, 0.3f, r, 0.3f),
            floatProperty("threshold", "The threshold in decibels.", -40.0f, 0.0f, 0.0f, r, 0.0f),
            floatProperty("wet", "The wet signal level. 0 means no wet signal, 1 means maximum wet signal.",
                          0.0f, 1.0f, 1.0f, r, 1.0f),
        };
    }
    // Enabled and clearly compressing noise of +-0.5.
    static void configure(Kit& kit) {
        kit.enabled = true;
        kit.threshold = -20.0f;
        kit.ratio = 4.0f;
        kit.attack = 0.001f;
        kit.release = 0.1f;
        kit.inputGain = 3.0f;
        kit.highPassCutoffFrequency = 80.0f;
    }
    static void writeAccessors(CompressorNode&, uint32_t) {}
};

template <>
struct Traits<GateNode> {
    using Kit = Quarrytone::Gate;
    static constexpr const char* nodeName = "GateNode";
    static constexpr BusRule rule = BusRule::AtMostStereo;
    static constexpr bool rateFromInputBus = false;  // the view path

    static std::vector<ExpectedProperty> properties() {
        return {booleanProperty("enabled", "Enables the gate effect.", AccessorForm::Result)};
    }
    // Phases of 180 frames at 48000 Hz and 83 at 22050 Hz, so a 512-frame block
    // holds several changes.
    static void configure(Kit& kit) {
        kit.enabled = true;
        kit.bpm = 250.0f;
        kit.beats = 0.015625f;
        kit.wet = 0.8f;
    }
    static void writeAccessors(GateNode& node, uint32_t i) {
        const float bpms[] = {120.0f, 20.0f, 1e9f, std::numeric_limits<float>::quiet_NaN()};
        const float beats[] = {0.25f, 0.0f, 8.0f, -std::numeric_limits<float>::infinity()};
        const float wets[] = {0.5f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
        node.setBpm(bpms[i % 4]);
        node.setBeats(beats[(i / 3) % 4]);
        node.setWet(wets[(i / 5) % 4]);
        (void)node.getBpm();
        (void)node.getBeats();
        (void)node.getWet();
    }
};

template <>
struct Traits<BitcrusherNode> {
    using Kit = Quarrytone::Bitcrusher;
    static constexpr const char* nodeName = "Bitcrusher";
    static constexpr BusRule rule = BusRule::Stereo;
    static constexpr bool rateFromInputBus = false;  // the view path

    static std::vector<ExpectedProperty> properties() {
        return {
            booleanProperty("enabled", "Enables the bitcrusher effect.", AccessorForm::Result),
            // Advertised 1000; a new node reads back the kit's 8000.
            floatProperty("frequency", "Low-pass filter frequency Hz.", 20.0f, 20000.0f, 1000.0f,
                          AccessorForm::Plain, 8000.0f),
        };
    }
    static void configure(Kit& kit) {
        kit.enabled = true;
        kit.bits = 6;
        kit.frequency = 3000;
    }
    static void writeAccessors(BitcrusherNode& node, uint32_t i) {
        const int32_t bits[] = {8, 0, 200, -1, 16};
        node.setBits(bits[i % 5]);
        (void)node.getBits();
    }
};

template <typename NodeClass>
class KitEffectNodes : public ::testing::Test {};
template <typename NodeClass>
class KitEffectNodesConcurrency : public ::testing::Test {};

using NodeTypes = ::testing::Types<CompressorNode, GateNode, BitcrusherNode>;
TYPED_TEST_SUITE(KitEffectNodes, NodeTypes);
TYPED_TEST_SUITE(KitEffectNodesConcurrency, NodeTypes);

TYPED_TEST(KitEffectNodes, NameAndPropertySchemasAreTheSystemsOwn) {
    using T = Traits<TypeParam>;
    TypeParam node;
    EXPECT_EQ(node.name, T::nodeName);
    EXPECT_EQ(node.getDisplayName(), T::nodeName);
    EXPECT_TRUE(node.getConfigurations().empty());
    EXPECT_TRUE(node.getActions().empty());

    const std::vector<ExpectedProperty> expectedProperties = T::properties();
    const auto& registered = node.getProperties();
    ASSERT_EQ(registered.size(), expectedProperties.size());
    for (size_t i = 0; i < expectedProperties.size(); i++) {
        const ExpectedProperty& expected = expectedProperties[i];
        const LWAnyMap& schema = registered[i].schema;
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(registered[i].name, expected.name);
        if (expected.boolean) {
            qt::test::expectBooleanSchema(schema, expected.description, expected.advertisedDefault.convert<bool>(),
                                          expected.form);
        } else {
            qt::test::expectFloatSchema(schema, expected.description, expected.minimum, expected.maximum,
                                        expected.advertisedDefault.convert<float>(), expected.form);
        }
    }
}

TYPED_TEST(KitEffectNodes, NewNodeReadsBackTheKitConstructionValues) {
    using T = Traits<TypeParam>;
    TypeParam node;
    EXPECT_EQ(uint32_t(node.kit().samplerate), 44100u);
    for (const ExpectedProperty& expected : T::properties()) {
        SCOPED_TRACE(expected.name);
        Result<LWAny> value = node.getValue(expected.name);
        ASSERT_TRUE(value.isOk());
        if (expected.boolean) {
            EXPECT_EQ(value.value().convert<bool>(), expected.newNodeValue.convert<bool>());
        } else {
            EXPECT_EQ(value.value().convert<float>(), expected.newNodeValue.convert<float>());
        }
    }
    // The configuration constructor does not read its map.
    TypeParam configured(LWAnyMap{{"enabled", LWAny(true)}, {"frequency", LWAny(50.0f)}});
    EXPECT_FALSE(configured.isEnabled());
    EXPECT_EQ(configured.getProperties().size(), T::properties().size());
    EXPECT_EQ(configured.name, T::nodeName);
}

TYPED_TEST(KitEffectNodes, BusRule) {
    using T = Traits<TypeParam>;
    struct Case {
        AudioBusFormat in, out;
        bool stereoRule, atMostStereoRule;
    };
    const Case cases[] = {
        {{48000, 2, 64}, {}, true, true},
        {{48000, 2, 4096}, {}, true, true},
        {{48000, 2, 63}, {}, false, true},
        {{48000, 1, 512}, {}, false, true},
        {{48000, 1, 63}, {}, false, true},
        {{48000, 3, 512}, {}, false, false},
        {{48000, 2, 512}, {48000, 1, 512}, false, false},  // the matcher refuses
        {{48000, 2, 512}, {44100, 0, 0}, false, false},
    };
    for (const Case& c : cases) {
        TypeParam node;
        AudioBusFormat in = c.in, out = c.out;
        const bool expected = T::rule == BusRule::Stereo ? c.stereoRule : c.atMostStereoRule;
        EXPECT_EQ(node.setBusFormats(in, out), expected)
            << in.numberOfChannels << " channels, " << in.numberOfFrames << " frames";
        if (expected) {
            EXPECT_EQ(out.numberOfChannels, in.numberOfChannels);
            EXPECT_EQ(out.sampleRate, in.sampleRate);
        }
    }
}

TYPED_TEST(KitEffectNodes, NewNodePassesItsInputThrough) {
    for (uint32_t channels : {1u, 2u}) {
        TypeParam node;
        PlanarBlock in(channels, 512, 48000), out(channels, 512, 48000);
        for (uint32_t c = 0; c < channels; c++) qt::test::fillNoise(in.channel(c), 10 + c);
        for (int block = 0; block < 3; block++) {
            EXPECT_TRUE(runBlock(node, in, out));
            for (uint32_t c = 0; c < channels; c++) EXPECT_EQ(out.channel(c), in.channel(c));
        }
    }
}

// The node against a kit object of the same settings, run by the test on the
// interleaved block at the rate of the bus that the node's path names. The rates
// of the two buses differ and swap half-way, so the wrong bus (or a rate that
// does not follow the bus) shows; a third kit object at the other bus's rate
// proves that the rate makes a difference.
TYPED_TEST(KitEffectNodes, EnabledNodeEqualsItsKitEffectAtTheRateOfItsBus) {
    using T = Traits<TypeParam>;
    TypeParam node;
    T::configure(node.kit());
    typename T::Kit reference(44100), otherBus(44100);
    T::configure(reference);
    T::configure(otherBus);

    qt::test::expectEqualsKitAtTheRateOfItsBus(node, reference, otherBus, 24, T::rateFromInputBus);
}

// Enabled, then disabled: the block after the disable still fades out of the
// effect, and from the next one on the node passes its input through again.
TYPED_TEST(KitEffectNodes, DisabledNodeIsBackToPassThroughAfterOneBlock) {
    using T = Traits<TypeParam>;
    TypeParam node;
    T::configure(node.kit());
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    // Nine blocks: the gate's 180-frame phases then have it closed when the disable comes.
    for (uint32_t b = 0; b < 9; b++) {
        qt::test::fillStereoNoise(in, 500 + b, 600 + b);
        ASSERT_TRUE(runBlock(node, in, out));
    }
    EXPECT_NE(out.channel(0), in.channel(0));
    ASSERT_TRUE(node.setValue("enabled", LWAny(false)).isOk());
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_NE(out.channel(0), in.channel(0)) << "the disabling block fades out of the effect";
    for (uint32_t b = 0; b < 3; b++) {
        qt::test::fillStereoNoise(in, 700 + b, 800 + b);
        ASSERT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(out.channel(0), in.channel(0));
        EXPECT_EQ(out.channel(1), in.channel(1));
    }
}

TYPED_TEST(KitEffectNodes, BlockLongerThanTheScratchRunsInScratchSizedPieces) {
    using T = Traits<TypeParam>;
    TypeParam node;
    T::configure(node.kit());
    typename T::Kit reference(44100);
    T::configure(reference);

    constexpr uint32_t frames = 100000;  // 48000 + 48000 + 4000
    PlanarBlock in(2, frames, 48000), out(2, frames, 48000);
    qt::test::fillStereoNoise(in, 200, 201);
    ASSERT_TRUE(runBlock(node, in, out));

    std::vector<float> left = in.channel(0), right = in.channel(1);
    runKitOnChannels(reference, left, right, scratchFrames, 48000);
    EXPECT_EQ(out.channel(0), left);
    EXPECT_EQ(out.channel(1), right);
    EXPECT_NE(left, in.channel(0));
}

TYPED_TEST(KitEffectNodes, ValueOfTheWrongTypeIsAnErrorAndLeavesTheFieldAlone) {
    using T = Traits<TypeParam>;
    TypeParam node;
    for (const ExpectedProperty& expected : T::properties()) {
        SCOPED_TRACE(expected.name);
        // A stored value that is not the construction value, so that a reset shows.
        const LWAny good = expected.boolean ? LWAny(true) : LWAny(123.0f);
        ASSERT_TRUE(node.setValue(expected.name, good).isOk());
        const std::string stored = node.getValue(expected.name).value().toString();
        const LWAny wrong[] = {LWAny(1.0), LWAny(int32_t(1)), LWAny("1"),
                               expected.boolean ? LWAny(1.0f) : LWAny(false), LWAny(LWAnyMap{})};
        for (const LWAny& value : wrong) {
            EXPECT_TRUE(node.setValue(expected.name, value).isError()) << value.typeName();
            EXPECT_EQ(node.getValue(expected.name).value().toString(), stored) << value.typeName();
        }
    }
    EXPECT_TRUE(node.setValue("no-such-property", LWAny(1.0f)).isError());
}

TYPED_TEST(KitEffectNodes, ProcessAllocatesNothing) {
    using T = Traits<TypeParam>;
    TypeParam node;
    T::configure(node.kit());
    node.setEnabled(false);
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    PlanarBlock mono(1, 512, 48000), monoOut(1, 512, 48000);
    PlanarBlock longIn(2, 60000, 48000), longOut(2, 60000, 48000);
    PlanarBlock empty(2, 0, 48000), emptyOut(2, 0, 48000);
    PlanarBlock fast(2, 512, 96000), fastOut(2, 512, 96000);
    qt::test::fillStereoNoise(in, 300, 301);
    qt::test::fillNoise(mono.channel(0), 302);
    runBlock(node, in, out);

    qt::test::AllocationScope scope;
    runBlock(node, in, out);
    node.setEnabled(true);
    runBlock(node, in, out);  // switching on
    runBlock(node, in, out);
    runBlock(node, mono, monoOut);
    runBlock(node, longIn, longOut);
    runBlock(node, empty, emptyOut);
    T::configure(node.kit());  // the same values again: nothing to redesign
    runBlock(node, fast, fastOut);  // a new rate from the bus
    node.setEnabled(false);
    runBlock(node, in, out);  // switching off
    runBlock(node, in, out);
    EXPECT_EQ(scope.count(), 0u);
}

// A control thread writes every property through the host boundary (in range,
// out of range, not finite) and every accessor-only field, while the audio side
// runs blocks. The output stays finite and the run is clean under ThreadSanitizer.
TYPED_TEST(KitEffectNodesConcurrency, PropertyWritesWhileProcessing) {
    using T = Traits<TypeParam>;
    TypeParam node;
    T::configure(node.kit());
    const std::vector<ExpectedProperty> expectedProperties = T::properties();
    // At least 300 blocks, and on until the control side has made 200 rounds of writes.
    qt::test::processWhileControlling(
        node, 400, 401, 300,
        [&](uint32_t i) {
            for (const ExpectedProperty& expected : expectedProperties) {
                if (expected.boolean) {
                    if (i % 16 == 0) (void)node.setValue(expected.name, LWAny((i / 16) % 2 == 0));
                } else {
                    const float values[] = {expected.minimum,
                                            expected.maximum,
                                            expected.advertisedDefault.convert<float>(),
                                            expected.minimum - 1000.0f,
                                            expected.maximum * 1000.0f,
                                            std::numeric_limits<float>::quiet_NaN(),
                                            -std::numeric_limits<float>::infinity(),
                                            1e30f};
                    (void)node.setValue(expected.name, LWAny(values[(i + expected.name.size()) % 8]));
                }
                (void)node.getValue(expected.name);
            }
            T::writeAccessors(node, i);
        },
        200);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
