/*
 * Checks GuitarDistortionNode's property surface, its bus rule, and how it drives the Quarrytone
 * GuitarDistortion kit effect it owns. Most tests push planar or interleaved blocks through
 * runBlock and compare the output exactly with a GuitarDistortion that the test runs itself: the
 * same frames, interleaved into a work buffer and processed in place. The kit's sample rate comes
 * only from an accepted bus format, never from the buffers. Settings reach the kit either through
 * the string-keyed properties or through direct writes to node.kit(). The last tests cover
 * allocation-free processing, EQ changes while noise plays, and property writes from a second
 * thread.
 */
#include "extension/GuitarDistortionNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::InterleavedBlock;
using qt::test::PlanarBlock;
using qt::test::runBlock;
using Quarrytone::GuitarDistortion;

// One row per registered property, compared position by position with getProperties(), so the
// array order is the registration order.
struct PropertyRow {
    const char* name;
    const char* type;
    const char* description;
    float minimum, maximum;
    // Booleans keep minimum and maximum at zero, and only the float branch of the schema test
    // reads them.
    float defaultValue;  // a bool's default as 0 or 1
};

// The node's surface, in registration order.
const PropertyRow kProperties[] = {
    {"enabled", "boolean", "Enables the guitar distortion effect.", 0, 0, 0},
    {"distortion-sound-1", "boolean", "Enables the first distortion sound, that is similar to Boss DS-1.", 0, 0, 0},
    {"distortion-sound-2", "boolean", "Enables the second distortion sound, that is similar to Boss DS-2.", 0, 0, 0},
    {"marshall-cabinet-simulation", "boolean", "Enables Marshall cabinet simulation.", 0, 0, 0},
    {"ada-cabinet-simulation", "boolean", "Enables ADA cabinet simulation.", 0, 0, 0},
    {"vtwin-cabinet-simulation", "boolean", "Enables V-Twin cabinet simulation.", 0, 0, 0},
    {"gain", "float", "Gain in decibels.", -96, 24, 0},
    {"drive", "float", "Drive amount.", 0, 1, 0.5f},
    {"bass-frequency", "float", "Bass frequency in Hz.", 1, 250, 100},
    {"treble-frequency", "float", "Treble frequency in Hz.", 6000, 23900, 12000},
    {"eq-80hz", "float", "Equalizer 80Hz in decibels.", -96, 24, 0},
    {"eq-240hz", "float", "Equalizer 240Hz in decibels.", -96, 24, 0},
    {"eq-750hz", "float", "Equalizer 750Hz in decibels.", -96, 24, 0},
    {"eq-2200hz", "float", "Equalizer 2200Hz in decibels.", -96, 24, 0},
    {"eq-6600hz", "float", "Equalizer 6600Hz in decibels.", -96, 24, 0},
};

using qt::test::readFloat;

// Returns false when getValue fails, after recording the failure, so a caller that expects true
// fails as well instead of converting a missing value.
bool readBool(GuitarDistortionNode& node, const std::string& name) {
    Result<LWAny> value = node.getValue(name);
    EXPECT_TRUE(value.isOk()) << name;
    return value.isOk() && value.value().convert<bool>();
}

// Float and boolean schemas list their keys in different orders, and comparing keys() against a
// vector checks that order as well as the set of keys.
TEST(GuitarDistortionNode, NameAndFifteenPropertiesInOrderWithTheirSchemas) {
    GuitarDistortionNode node;
    EXPECT_EQ(node.name, "GuitarDistortionNode");
    EXPECT_TRUE(node.getConfigurations().empty());
    EXPECT_TRUE(node.getActions().empty());
    const auto& properties = node.getProperties();
    ASSERT_EQ(properties.size(), std::size(kProperties));
    for (size_t i = 0; i < properties.size(); ++i) {
        const PropertyRow& row = kProperties[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(properties[i].name, row.name);
        const LWAnyMap& schema = properties[i].schema;
        EXPECT_EQ(schema.at("type").convert<std::string>(), row.type);
        EXPECT_EQ(schema.at("description").convert<std::string>(), row.description);
        EXPECT_TRUE(schema.at("getter").is<LWAny::Getter>()) << "Result form";
        EXPECT_TRUE(schema.at("setter").is<LWAny::Setter>()) << "Result form";
        if (std::string(row.type) == "boolean") {
            EXPECT_EQ(schema.keys(), (std::vector<std::string>{"type", "description", "default", "getter", "setter"}));
            EXPECT_EQ(schema.at("default").convert<bool>(), row.defaultValue != 0);
        } else {
            EXPECT_EQ(schema.keys(), (std::vector<std::string>{"description", "type", "min", "max", "default",
                                                                "getter", "setter"}));
            EXPECT_EQ(schema.at("min").convert<float>(), row.minimum);
            EXPECT_EQ(schema.at("max").convert<float>(), row.maximum);
            EXPECT_EQ(schema.at("default").convert<float>(), row.defaultValue);
        }
    }
}

// The advertised defaults are information only: a new node reads back the kit's
// construction values, which differ for drive, bass and treble.
TEST(GuitarDistortionNode, NewNodeReadsBackTheKitConstructionValues) {
    // The same expectations hold for the default constructor, a 96000 rate argument and a
    // configuration map, so neither the argument nor the map changes the kit's starting state.
    for (int form = 0; form < 3; ++form) {
        std::unique_ptr<GuitarDistortionNode> node;
        if (form == 0) node = std::make_unique<GuitarDistortionNode>();
        if (form == 1) node = std::make_unique<GuitarDistortionNode>(96000u);
        if (form == 2)
            node = std::make_unique<GuitarDistortionNode>(
                LWAnyMap{{"drive", LWAny(0.7f)}, {"enabled", LWAny(true)}});  // not read
        for (const char* name : {"enabled", "distortion-sound-1", "distortion-sound-2", "marshall-cabinet-simulation",
                                 "ada-cabinet-simulation", "vtwin-cabinet-simulation"})
            EXPECT_FALSE(readBool(*node, name)) << name;
        EXPECT_EQ(readFloat(*node, "gain"), 0.0f);
        // Drive 0, bass 1 and treble 21950 are the kit's construction values, not the advertised
        // 0.5, 100 and 12000.
        EXPECT_EQ(readFloat(*node, "drive"), 0.0f);
        EXPECT_EQ(readFloat(*node, "bass-frequency"), 1.0f);
        EXPECT_EQ(readFloat(*node, "treble-frequency"), 21950.0f);
        for (const char* band : {"eq-80hz", "eq-240hz", "eq-750hz", "eq-2200hz", "eq-6600hz"})
            EXPECT_EQ(readFloat(*node, band), 0.0f) << band;
        EXPECT_EQ(uint32_t(node->kit().samplerate), 44100u) << "the kit runs at 44100 Hz whatever the argument";
    }
}

// All cases run in sequence on one node, so kitRateAfter carries over from the previous case:
// after 48000 is accepted, the refused 96000 rows still leave 48000.
TEST(GuitarDistortionNode, StereoBusRuleAndTheKitRateFromTheAcceptedFormatOnly) {
    GuitarDistortionNode node;
    struct Case {
        AudioBusFormat in, out;
        bool accepted;
        uint32_t kitRateAfter;
    };
    // The 96000-to-44100 row is stereo and long enough but is refused because the rates differ. A
    // zero rate is accepted yet leaves the kit at the rate it already has.
    const Case cases[] = {
        {{48000, 1, 512}, {}, false, 44100},
        {{48000, 2, 63}, {}, false, 44100},
        {{48000, 2, 64}, {}, true, 48000},
        {{96000, 1, 512}, {}, false, 48000},
        {{96000, 2, 512}, {44100, 2, 512}, false, 48000},  // the matcher refuses
        {{0, 2, 512}, {}, true, 48000},                     // rate left unset: the kit keeps its rate
        {{22050, 2, 4096}, {}, true, 22050},
    };
    for (const Case& c : cases) {
        AudioBusFormat in = c.in, out = c.out;
        EXPECT_EQ(node.setBusFormats(in, out), c.accepted) << in.toString();
        EXPECT_EQ(uint32_t(node.kit().samplerate), c.kitRateAfter) << in.toString();
    }
    // process never sets the rate, whatever the buffers say.
    PlanarBlock in(2, 256, 96000), out(2, 256, 96000);
    qt::test::fillNoise(in.channel(0), 1);
    node.setEnabled(true);
    // The enabled block uses 96000 Hz buffers, yet the kit stays at 22050, the last accepted rate.
    // A node that never accepted a format stays at 44100.
    EXPECT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(uint32_t(node.kit().samplerate), 22050u);
    GuitarDistortionNode fresh;
    EXPECT_TRUE(runBlock(fresh, in, out));
    EXPECT_EQ(uint32_t(fresh.kit().samplerate), 44100u);
}

// Distortion sound 1 and 12 dB of gain are set but the node is not enabled, so three blocks in a
// row must copy the input bit for bit.
TEST(GuitarDistortionNode, DisabledNodePassesItsInputThrough) {
    GuitarDistortionNode node;
    node.setDistortionSound1(true);
    node.setGain(12.0f);
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    qt::test::fillStereoNoise(in, 2, 3);
    for (int block = 0; block < 3; ++block) {
        EXPECT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(out.channel(0), in.channel(0));
        EXPECT_EQ(out.channel(1), in.channel(1));
    }
}

// Applied both to the node's kit and to the reference, so the two start from identical fields.
// This writes the kit directly and bypasses the property setters.
void configure(GuitarDistortion& kit) {
    kit.distortionSound1 = true;
    kit.vtwinCabinetSimulation = true;
    kit.gain = -4.0f;
    kit.drive = 0.45f;
    kit.bassFrequency = 90.0f;
    kit.trebleFrequency = 10000.0f;
    kit.eq750Hz = 4.0f;
    kit.enabled = true;
}

// The node against the kit effect run by the test on the same interleaved blocks.
TEST(GuitarDistortionNode, EnabledNodeEqualsTheKitEffectOnTheSameInterleavedBlocks) {
    // The planar pass and the interleaved pass must both match a reference that only ever sees
    // interleaved frames.
    for (bool interleavedBus : {false, true}) {
        GuitarDistortionNode node;
        AudioBusFormat format{48000, 2, 700}, outFormat;
        ASSERT_TRUE(node.setBusFormats(format, outFormat));
        configure(node.kit());
        // Marshall goes in through the property on the node but directly on the reference, so both
        // routes have to reach the same kit field.
        ASSERT_TRUE(node.setValue("marshall-cabinet-simulation", LWAny(true)).isOk());

        // The accepted 700-frame format set the node's kit to 48000, so the reference is moved
        // from 44100 to the same rate.
        GuitarDistortion reference(44100);
        reference.samplerate = 48000;
        configure(reference);
        reference.marshallCabinetSimulation = true;

        // One block laid out as L,R pairs (left at 2*i, right at 2*i+1) that the reference
        // overwrites in place.
        std::vector<float> work(2 * 700);
        for (uint32_t block = 0; block < 6; ++block) {
            std::vector<float> left(700), right(700);
            qt::test::fillNoise(left, 10 + block);
            qt::test::fillNoise(right, 20 + block);
            std::vector<float> gotLeft, gotRight;
            if (interleavedBus) {
                // The buffers say 22050 Hz; the kit keeps the accepted 48000.
                InterleavedBlock in(2, 700, 22050), out(2, 700, 22050);
                for (uint32_t i = 0; i < 700; ++i) {
                    in.at(0, i) = left[i];
                    in.at(1, i) = right[i];
                }
                ASSERT_TRUE(runBlock(node, in, out));
                for (uint32_t i = 0; i < 700; ++i) {
                    gotLeft.push_back(out.at(0, i));
                    gotRight.push_back(out.at(1, i));
                }
            } else {
                PlanarBlock in(2, 700, 22050), out(2, 700, 22050);
                in.channel(0) = left;
                in.channel(1) = right;
                ASSERT_TRUE(runBlock(node, in, out));
                gotLeft = out.channel(0);
                gotRight = out.channel(1);
            }
            for (uint32_t i = 0; i < 700; ++i) {
                work[2 * i] = left[i];
                work[2 * i + 1] = right[i];
            }
            ASSERT_TRUE(reference.process(work.data(), work.data(), 700));
            for (uint32_t i = 0; i < 700; ++i) {
                // Exact equality needs the node to hand the kit the same samples, in the same
                // order, with the same number of calls per block.
                ASSERT_EQ(gotLeft[i], work[2 * i]) << "block " << block << " frame " << i;
                ASSERT_EQ(gotRight[i], work[2 * i + 1]) << "block " << block << " frame " << i;
            }
            // The enabled distortion must alter the signal, so the match above cannot come from a
            // pass-through.
            EXPECT_NE(gotLeft, left);
        }
        // Six blocks whose buffers claimed 22050 Hz leave the accepted 48000 in place.
        EXPECT_EQ(uint32_t(node.kit().samplerate), 48000u);
    }
}

// A block longer than the scratch goes through the kit in pieces of 48000 frames.
TEST(GuitarDistortionNode, LongBlockEqualsTheKitInScratchSizedCalls) {
    // No format is accepted, so the node's kit stays at 44100, like the reference's default. The
    // node is enabled only through configure.
    GuitarDistortionNode node;
    configure(node.kit());
    PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000);
    qt::test::fillStereoNoise(in, 30, 31);
    ASSERT_TRUE(runBlock(node, in, out));

    GuitarDistortion reference(44100);
    configure(reference);
    std::vector<float> work(2 * 48000);
    // 100000 frames give calls of 48000, 48000 and 4000 at offsets 0, 48000 and 96000. The kit's
    // state carries across calls, so the reference has to split at the same points as the node.
    for (uint32_t offset = 0; offset < 100000; offset += 48000) {
        const uint32_t n = std::min(48000u, 100000u - offset);
        for (uint32_t i = 0; i < n; ++i) {
            work[2 * i] = in.channel(0)[offset + i];
            work[2 * i + 1] = in.channel(1)[offset + i];
        }
        reference.process(work.data(), work.data(), n);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(out.channel(0)[offset + i], work[2 * i]) << offset + i;
            ASSERT_EQ(out.channel(1)[offset + i], work[2 * i + 1]) << offset + i;
        }
    }
}

// A setter stores the raw value. One block while enabled lets the kit clamp it, and the clamped
// value is read back; a disabled block leaves the raw value.
TEST(GuitarDistortionNode, OutOfRangeValueIsStoredThenClampedByAnEnabledBlockOnly) {
    struct Case {
        const char* property;
        float value;
        uint32_t acceptedRate;  // 0: no format accepted (44100 Hz)
        float afterEnabledBlock;
    };
    // Treble's upper limit depends on the kit's rate: 23900 reads back as 21950 at 44100 but stays
    // 23900 once 48000 is accepted. At that rate 5000 is raised to 6000.
    const Case cases[] = {
        {"drive", 2.0f, 0, 1.0f},
        {"drive", -1.0f, 0, 0.0f},
        {"gain", 30.0f, 0, 24.0f},
        {"bass-frequency", 300.0f, 0, 250.0f},
        {"bass-frequency", 0.5f, 0, 1.0f},
        {"treble-frequency", 23900.0f, 0, 21950.0f},
        {"treble-frequency", 23900.0f, 48000, 23900.0f},
        {"treble-frequency", 5000.0f, 48000, 6000.0f},
        {"eq-80hz", -200.0f, 0, -96.0f},
        {"eq-6600hz", 40.0f, 0, 24.0f},
    };
    for (const Case& c : cases) {
        for (bool enabled : {true, false}) {
            SCOPED_TRACE(std::string(c.property) + " " + std::to_string(c.value) + " at " +
                         std::to_string(c.acceptedRate) + (enabled ? " enabled" : " disabled"));
            GuitarDistortionNode node;
            // A zero acceptedRate skips setBusFormats, so the kit keeps 44100.
            if (c.acceptedRate) {
                AudioBusFormat in{c.acceptedRate, 2, 256}, out;
                ASSERT_TRUE(node.setBusFormats(in, out));
            }
            ASSERT_TRUE(node.setValue("enabled", LWAny(enabled)).isOk());
            ASSERT_TRUE(node.setValue(c.property, LWAny(c.value)).isOk());
            EXPECT_EQ(readFloat(node, c.property), c.value) << "stored unchanged";
            PlanarBlock in(2, 256, 48000), out(2, 256, 48000);
            qt::test::fillNoise(in.channel(0), 40);
            ASSERT_TRUE(runBlock(node, in, out));
            EXPECT_EQ(readFloat(node, c.property), enabled ? c.afterEnabledBlock : c.value);
        }
    }
}

// After the six wrong-typed writes fail, every field still holds its earlier value: drive 0.25,
// sound 2 on, and gain, enabled and eq-750hz at their construction values.
TEST(GuitarDistortionNode, WrongValueTypeIsAnErrorAndLeavesTheFieldUnchanged) {
    GuitarDistortionNode node;
    ASSERT_TRUE(node.setValue("drive", LWAny(0.25f)).isOk());
    ASSERT_TRUE(node.setValue("distortion-sound-2", LWAny(true)).isOk());
    struct Case {
        const char* property;
        LWAny value;
    };
    const Case cases[] = {
        {"drive", LWAny(0.9)},                     // a double, not a float
        {"drive", LWAny(std::string("loud"))},
        {"gain", LWAny(int32_t(3))},
        {"enabled", LWAny(1.0f)},
        {"distortion-sound-2", LWAny(int32_t(0))},
        {"eq-750hz", LWAny(true)},
    };
    for (const Case& c : cases) EXPECT_TRUE(node.setValue(c.property, c.value).isError()) << c.property;
    EXPECT_EQ(readFloat(node, "drive"), 0.25f);
    EXPECT_TRUE(readBool(node, "distortion-sound-2"));
    EXPECT_EQ(readFloat(node, "gain"), 0.0f);
    EXPECT_FALSE(readBool(node, "enabled"));
    EXPECT_EQ(readFloat(node, "eq-750hz"), 0.0f);
}

// The first block runs before the scope opens, so only later calls are counted. These include a
// disabled block, enabling with new settings, a 60000-frame block longer than one 48000-frame
// piece, and disabling.
TEST(GuitarDistortionNode, ProcessAllocatesNothing) {
    GuitarDistortionNode node;
    AudioBusFormat format{48000, 2, 512}, outFormat;
    ASSERT_TRUE(node.setBusFormats(format, outFormat));
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000), longIn(2, 60000, 48000), longOut(2, 60000, 48000);
    qt::test::fillStereoNoise(in, 50, 51);
    runBlock(node, in, out);
    qt::test::AllocationScope scope;
    runBlock(node, in, out);
    configure(node.kit());
    node.setAdaCabinetSimulation(true);
    node.setDistortionSound2(true);
    runBlock(node, in, out);
    node.setDrive(0.9f);
    node.setEq2200Hz(-5.0f);
    runBlock(node, in, out);
    runBlock(node, longIn, longOut);
    node.setEnabled(false);
    runBlock(node, in, out);
    runBlock(node, in, out);
    EXPECT_EQ(scope.count(), 0u);
}

// An EQ band turned between its ends while noise plays, through the property
// between blocks of 512 at 44.1 kHz: the output stays within twice the larger
// of the levels the node gives at either setting held still (the band's old
// state once left +84 dBFS of DC or a burst ten times the steady level).
TEST(GuitarDistortionNode, EqBandTurnedBetweenItsEndsStaysWithinTheSteadyLevels) {
    // changeAt = 44100 / 512 * 512 = 44032, the last block boundary before one second. frames =
    // 132300, three seconds.
    const uint32_t rate = 44100, block = 512, frames = 3 * rate, changeAt = rate / block * block;
    std::vector<std::vector<float>> input(2, std::vector<float>(frames));
    qt::test::fillNoise(input[0], 70);
    qt::test::fillNoise(input[1], 71);
    // Each direction is tested: the band switched from its lowest to its highest setting, and
    // back.
    for (const auto& [from, to] : {std::pair{-96.0f, 24.0f}, std::pair{24.0f, -96.0f}}) {
        SCOPED_TRACE(std::to_string(from) + " dB to " + std::to_string(to) + " dB");
        // Builds a fresh enabled node with eq-80hz at startDb and runs the whole input in
        // 512-frame blocks. The callback receives a frame position and, in the changing run only,
        // sets the band to `to` when that position is changeAt.
        auto run = [&](float startDb, bool change) {
            GuitarDistortionNode node;
            AudioBusFormat in{rate, 2, block}, out;
            EXPECT_TRUE(node.setBusFormats(in, out));
            EXPECT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
            EXPECT_TRUE(node.setValue("eq-80hz", LWAny(startDb)).isOk());
            return qt::test::runPlanar(node, input, rate, 0, block, [&](uint32_t frame) {
                if (change && frame == changeAt) {
                    EXPECT_TRUE(node.setValue("eq-80hz", LWAny(to)).isOk());
                }
            });
        };
        // changed switches settings mid-stream, while alone holds the final setting from the start
        // and gives the steady level to compare with.
        const auto changed = run(from, true), alone = run(to, false);
        std::vector<std::vector<float>> before(2);
        // The half second before the change, frames 21982 to 44031, is the old setting's steady
        // level.
        for (int c = 0; c < 2; c++)
            before[c].assign(changed[c].begin() + (changeAt - rate / 2), changed[c].begin() + changeAt);
        // As the check half a second after the change shows, the second argument is a start frame:
        // the first quarter second of alone is left out of its peak.
        const float oldPeak = qt::test::planarPeak(before), newPeak = qt::test::planarPeak(alone, rate / 4);
        // The peak over the whole changed run, transition included, must stay within twice the
        // larger steady level.
        EXPECT_LE(qt::test::planarPeak(changed), 2.0f * std::max(oldPeak, newPeak))
            << "old steady " << oldPeak << ", new steady " << newPeak;
        // From frame 66082 on, the output must already be within twice the new setting's steady
        // level.
        EXPECT_LE(qt::test::planarPeak(changed, changeAt + rate / 2), 2.0f * newPeak) << "half a second on";
    }
}

// The host's control side writes every property (and renegotiates the format)
// while the audio side runs blocks.
TEST(GuitarDistortionNodeConcurrency, PropertiesWrittenWhileProcessing) {
    GuitarDistortionNode node;
    node.setEnabled(true);
    // This generator is used only inside the control lambda, which gets an iteration index i.
    std::mt19937 rng(60);  // the control thread's own
    std::uniform_real_distribution<float> any(-120.0f, 30000.0f);
    qt::test::processWhileControlling(node, 61, 62, 400, [&](int i) {
        for (const PropertyRow& row : kProperties) {
            if (std::string(row.type) == "boolean") {
                // enabled is turned off on every 40th iteration and on otherwise, so the audio
                // side keeps seeing disable and re-enable. The other booleans are random.
                const bool on = std::string(row.name) == "enabled" ? (i % 40) != 0 : (rng() & 1) != 0;
                (void)node.setValue(row.name, LWAny(on));
            } else {
                // One value in three is drawn from -120 to 30000, outside most ranges. The rest
                // sit 30% into the range, e.g. gain -96 + 120 * 0.3 = -60.
                const float v = (rng() % 3 == 0) ? any(rng) : row.minimum + (row.maximum - row.minimum) * 0.3f;
                (void)node.setValue(row.name, LWAny(v));
            }
            (void)node.getValue(row.name);
        }
        // Every tenth iteration renegotiates the format: 48000 when i is a multiple of 20 (0, 20,
        // 40…) and 44100 otherwise (10, 30…).
        if (i % 10 == 0) {
            AudioBusFormat in{(i % 20) ? 44100u : 48000u, 2, 256}, out;
            node.setBusFormats(in, out);
        }
    });
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
