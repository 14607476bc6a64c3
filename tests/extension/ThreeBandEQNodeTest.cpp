/*
 * Checks ThreeBandEQNode as a host sees it: its starting state, its property schemas, the info
 * text the command-line host prints, which bus formats it accepts, and how values written through
 * setValue or the setters act on processing. Output is compared with a kit ThreeBandEQ run by the
 * test on the same frames, or with a twin node holding the clamped value. readFloat reads a gain
 * back through the node. The last cases count allocations during processing and run a control
 * thread against the audio loop.
 */
#include "extension/ThreeBandEQNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/TestPaths.h"
#include "tests/extension/KitEffectReference.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;
using qt::test::runKitOnChannels;
using Quarrytone::ThreeBandEQ;

using qt::test::readFloat;

TEST(ThreeBandEQNode, NewNodeIsAnEnabledFlatEqualiser) {
    // Both constructors are checked, and the one given a map with low at 2 still ends up with
    // every gain at 1.
    for (bool configured : {false, true}) {
        std::unique_ptr<ThreeBandEQNode> made =
            configured ? std::make_unique<ThreeBandEQNode>(LWAnyMap{{"low", LWAny(2.0f)}})
                       : std::make_unique<ThreeBandEQNode>();
        ThreeBandEQNode& node = *made;
        EXPECT_EQ(node.name, "ThreeBandEQNode");
        // The kit starts at 44100 Hz until a block tells it the bus rate.
        EXPECT_TRUE(bool(node.kit().enabled)) << "switched on by the constructor";
        EXPECT_EQ(uint32_t(node.kit().samplerate), 44100u);
        Result<LWAny> enabled = node.getValue("enabled");
        ASSERT_TRUE(enabled.isOk());
        EXPECT_TRUE(enabled.value().convert<bool>());
        // The kit's own gains, not the advertised default 0 (the map is not read).
        EXPECT_EQ(readFloat(node, "low"), 1.0f);
        EXPECT_EQ(readFloat(node, "mid"), 1.0f);
        EXPECT_EQ(readFloat(node, "high"), 1.0f);
        // The node offers properties only, with no configurations or actions.
        EXPECT_TRUE(node.getConfigurations().empty());
        EXPECT_TRUE(node.getActions().empty());
    }
}

TEST(ThreeBandEQNode, PropertiesInOrderWithTheirSchemaTexts) {
    ThreeBandEQNode node;
    const auto& properties = node.getProperties();
    ASSERT_EQ(properties.size(), 4u);

    EXPECT_EQ(properties[0].name, "enabled");
    const LWAnyMap& enabled = properties[0].schema;
    // The key order is part of the schema: the switch lists type first, while the gains list
    // description first.
    EXPECT_EQ(enabled.keys(), (std::vector<std::string>{"type", "description", "default", "getter", "setter"}));
    EXPECT_EQ(enabled.at("type").convert<std::string>(), "boolean");
    EXPECT_EQ(enabled.at("description").convert<std::string>(), "Enables the three band EQ effect.");
    EXPECT_TRUE(enabled.at("default").convert<bool>());
    // The switch uses the Result form of getter and setter, while the gains use the plain form.
    EXPECT_TRUE(enabled.at("getter").is<LWAny::Getter>()) << "Result form";
    EXPECT_TRUE(enabled.at("setter").is<LWAny::Setter>());

    const char* names[] = {"low", "mid", "high"};
    const char* texts[] = {
        "Linear gain of the low band: 1 leaves it unchanged, 8 is +18 dB, below 0.01 kills it.",
        "Linear gain of the mid band: 1 leaves it unchanged, 8 is +18 dB, below 0.01 kills it.",
        "Linear gain of the high band: 1 leaves it unchanged, 8 is +18 dB, below 0.01 kills it."};
    for (int i = 0; i < 3; i++) {
        const auto& p = properties[size_t(i) + 1];
        EXPECT_EQ(p.name, names[i]);
        EXPECT_EQ(p.schema.keys(), (std::vector<std::string>{"description", "type", "min", "max",
                                                              "default", "getter", "setter"}))
            << "no unit";
        EXPECT_EQ(p.schema.at("description").convert<std::string>(), texts[i]);
        EXPECT_EQ(p.schema.at("type").convert<std::string>(), "float");
        EXPECT_EQ(p.schema.at("min").convert<float>(), 0.0f);
        EXPECT_EQ(p.schema.at("max").convert<float>(), 8.0f);
        EXPECT_EQ(p.schema.at("default").convert<float>(), 1.0f);
        EXPECT_TRUE(p.schema.at("getter").is<LWAny::PlainGetter>()) << names[i] << ": plain form";
        EXPECT_TRUE(p.schema.at("setter").is<LWAny::PlainSetter>()) << names[i];
    }
}

// What a host is told, as the command-line host prints it: the three gains are
// linear (the node passes them to the equaliser unchanged), 0 .. 8, default 1;
// the flat default the node itself starts with.
TEST(ThreeBandEQNode, InfoPrintsTheLinearGainSchema) {
    std::string out;
    // The host binary is run with info ThreeBandEQ and must exit with 0; its text is searched band
    // by band.
    ASSERT_EQ(qt::test::runCommand("'" + qt::test::hostPath().string() + "' info ThreeBandEQ", &out), 0) << out;
    for (const char* band : {"low", "mid", "high"}) {
        const std::string name = std::string("  ") + band;
        const size_t at = out.find("\n" + name + " ");
        ASSERT_NE(at, std::string::npos) << out;
        // end is the second newline after the band's header, so lines holds the header, which
        // carries the type and range, plus the description line below it.
        const size_t end = out.find('\n', out.find('\n', at + 1) + 1);
        const std::string lines = out.substr(at + 1, end - at - 1);
        EXPECT_NE(lines.find("float, min 0, max 8, default 1\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find(std::string("Linear gain of the ") + band +
                             " band: 1 leaves it unchanged, 8 is +18 dB, below 0.01 kills it."),
                  std::string::npos)
            << lines;
    }
    // The advertised default is what a new node holds and passes unchanged.
    ThreeBandEQNode node;
    for (const char* band : {"low", "mid", "high"}) EXPECT_EQ(readFloat(node, band), 1.0f) << band;
}

TEST(ThreeBandEQNode, AcceptsOnlyStereoBusesOfAtLeast64Frames) {
    struct Case {
        AudioBusFormat in, out;
        bool accepted;
    };
    // Mono, 63 frames and three channels are each refused; an empty output format is accepted with
    // a valid input, and an output whose rate differs from the input's is refused.
    const Case cases[] = {
        {{48000, 1, 512}, {}, false},
        {{48000, 2, 63}, {}, false},
        {{48000, 2, 64}, {}, true},
        {{44100, 2, 4096}, {44100, 2, 4096}, true},
        {{48000, 3, 512}, {}, false},
        {{48000, 2, 512}, {44100, 2, 512}, false},  // the matcher refuses
    };
    for (const Case& c : cases) {
        ThreeBandEQNode node;
        AudioBusFormat in = c.in, out = c.out;
        EXPECT_EQ(node.setBusFormats(in, out), c.accepted)
            << in.numberOfChannels << " channels, " << in.numberOfFrames << " frames";
    }
}

TEST(ThreeBandEQNode, NewNodeReturnsEveryBlockUnchanged) {
    // A new node is enabled at gains of 1, so the same block comes out equal to its input three
    // times in a row.
    ThreeBandEQNode node;
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    qt::test::fillStereoNoise(in, 1, 2);
    for (int block = 0; block < 3; block++) {
        EXPECT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(out.channel(0), in.channel(0));
        EXPECT_EQ(out.channel(1), in.channel(1));
    }
}

// The node against the kit effect run by the test on the same interleaved blocks,
// at the input bus's rate (the output bus says otherwise on purpose).
TEST(ThreeBandEQNode, EqualsTheKitEqualiserAtTheInputBusRate) {
    ThreeBandEQNode node;
    ASSERT_TRUE(node.setValue("low", LWAny(2.0f)).isOk());
    ASSERT_TRUE(node.setValue("mid", LWAny(0.5f)).isOk());
    ASSERT_TRUE(node.setValue("high", LWAny(2.0f)).isOk());
    // The reference is built at 44100 Hz and then set to 48000, the input bus rate, which the node
    // also takes up while the output bus claims 44100.
    ThreeBandEQ reference(44100);
    reference.enabled = true;
    reference.low = 2.0f;
    reference.mid = 0.5f;
    reference.high = 2.0f;
    reference.samplerate = 48000;

    constexpr uint32_t frames = 480;
    PlanarBlock in(2, frames, 48000), out(2, frames, 44100);
    for (int block = 0; block < 10; block++) {
        // Mid drops to 0 at block 4 and the switch goes off at block 7, so a fade in each
        // direction is compared frame for frame with the kit.
        if (block == 4) {
            ASSERT_TRUE(node.setValue("mid", LWAny(0.0f)).isOk());
            reference.mid = 0.0f;
        }
        if (block == 7) {
            ASSERT_TRUE(node.setValue("enabled", LWAny(false)).isOk());
            reference.enabled = false;
        }
        qt::test::fillStereoNoise(in, 10 + block, 30 + block);
        std::vector<float> left = in.channel(0), right = in.channel(1);
        runKitOnChannels(reference, left, right, frames);
        EXPECT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(uint32_t(node.kit().samplerate), 48000u);
        EXPECT_EQ(out.channel(0), left) << "block " << block;
        EXPECT_EQ(out.channel(1), right) << "block " << block;
        if (block == 2) {
            EXPECT_NE(out.channel(0), in.channel(0));
        }
        // Two blocks after the switch goes off, the output equals the input.
        if (block == 9) {
            EXPECT_EQ(out.channel(0), in.channel(0)) << "disabled: passes through";
        }
    }
}

TEST(ThreeBandEQNode, LongBlockEqualsTheKitInScratchSizedCalls) {
    ThreeBandEQNode node;
    node.setLow(0.25f);
    node.setHigh(3.0f);
    // A single 100000-frame block is run; the node has to split it into scratch-sized calls and
    // still match the kit, which is fed the same frames.
    PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000);
    qt::test::fillStereoNoise(in, 60, 61);
    EXPECT_TRUE(runBlock(node, in, out));

    ThreeBandEQ reference(48000);
    reference.enabled = true;
    reference.low = 0.25f;
    reference.high = 3.0f;
    qt::test::expectStereoEqualsKit(in, out, reference, 48000);
}

// Gains outside 0 .. 8 are stored and kept (the kit clamps a private copy only)
// and act as their clamped values.
TEST(ThreeBandEQNode, OutOfRangeGainsAreStoredKeptAndActClamped) {
    struct Case {
        const char* name;
        float value;
        float actsAs;
    };
    // Each case pairs a stored value with the value it acts as: -8 acts as 0 and 1e9 acts as 8,
    // while 0.5 lies inside the range.
    const Case cases[] = {
        {"low", 10.0f, 8.0f}, {"low", -8.0f, 0.0f}, {"mid", -0.5f, 0.0f},
        {"high", 1e9f, 8.0f}, {"mid", 0.5f, 0.5f},  // inside the kit's range, outside nothing
    };
    for (const Case& c : cases) {
        ThreeBandEQNode node, twin;
        ASSERT_TRUE(node.setValue(c.name, LWAny(c.value)).isOk());
        // The twin holds the clamped value, so equal output shows that the out-of-range gain acts
        // as its clamp.
        ASSERT_TRUE(twin.setValue(c.name, LWAny(c.actsAs)).isOk());
        EXPECT_EQ(readFloat(node, c.name), c.value) << c.name << ": stored unchanged";
        PlanarBlock in(2, 512, 48000), out(2, 512, 48000), twinOut(2, 512, 48000);
        for (int block = 0; block < 3; block++) {
            qt::test::fillStereoNoise(in, 70 + block, 80 + block);
            runBlock(node, in, out);
            runBlock(twin, in, twinOut);
            EXPECT_EQ(out.channel(0), twinOut.channel(0)) << c.name << " " << c.value;
            EXPECT_EQ(out.channel(1), twinOut.channel(1)) << c.name << " " << c.value;
        }
        EXPECT_EQ(readFloat(node, c.name), c.value) << c.name << ": still as set after blocks";
    }
}

TEST(ThreeBandEQNode, AllGainsZeroFadesToSilenceThenStaysSilent) {
    ThreeBandEQNode node;
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    qt::test::fillStereoNoise(in, 90, 91);
    for (const char* name : {"low", "mid", "high"}) ASSERT_TRUE(node.setValue(name, LWAny(0.0f)).isOk());
    // With every gain at 0, the first block fades: its first frame is still dry and its last is
    // under 4/512 = 0.0078125.
    EXPECT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(out.channel(0)[0], in.channel(0)[0]) << "starts dry";
    EXPECT_LT(std::fabs(out.channel(0)[511]), 4.0f / 512);
    // From the second block on, both channels are exactly zero.
    EXPECT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(out.channel(0), std::vector<float>(512, 0.0f));
    EXPECT_EQ(out.channel(1), std::vector<float>(512, 0.0f));
}

TEST(ThreeBandEQNode, WrongValueTypeIsAnErrorAndLeavesTheFieldAlone) {
    ThreeBandEQNode node;
    node.setLow(2.0f);
    // A double, an int32, a string, a bool and an empty value are each refused by a float gain,
    // and each leaves the stored gain as it was.
    const LWAny wrongForFloat[] = {LWAny(2.5), LWAny(int32_t(3)), LWAny("4"), LWAny(true), LWAny()};
    for (const LWAny& v : wrongForFloat) {
        for (const char* name : {"low", "mid", "high"}) {
            const float before = readFloat(node, name);
            EXPECT_TRUE(node.setValue(name, v).isError()) << name << " <- " << v.typeName();
            EXPECT_EQ(readFloat(node, name), before) << name;
        }
    }
    // The switch refuses a float, an int and the string "false", so it stays on.
    const LWAny wrongForBool[] = {LWAny(0.0f), LWAny(int32_t(0)), LWAny("false")};
    for (const LWAny& v : wrongForBool) {
        EXPECT_TRUE(node.setValue("enabled", v).isError()) << v.typeName();
        EXPECT_TRUE(node.isEnabled());
    }
}

TEST(ThreeBandEQNode, ProcessAllocatesNothing) {
    ThreeBandEQNode node;
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
    PlanarBlock longIn(2, 60000, 48000), longOut(2, 60000, 48000);
    qt::test::fillStereoNoise(in, 100, 101);
    // This first block runs before counting starts, so only the blocks after it must allocate
    // nothing.
    runBlock(node, in, out);
    qt::test::AllocationScope scope;
    node.setLow(2.0f);
    node.setMid(0.5f);
    runBlock(node, in, out);
    runBlock(node, in, out);
    node.setHigh(0.0f);
    // A 60000-frame block is longer than the 512-frame ones and goes through the node's splitting
    // path.
    runBlock(node, longIn, longOut);
    node.setLow(0.0f);
    node.setMid(0.0f);
    // Zero gains and then the disable fade are also run inside the counted scope.
    runBlock(node, in, out);
    runBlock(node, in, out);
    node.setEnabled(false);
    runBlock(node, in, out);
    runBlock(node, in, out);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(ThreeBandEQNodeConcurrency, ControlSetsEveryPropertyWhileProcessing) {
    ThreeBandEQNode node;
    std::atomic<bool> done{false};
    // The control thread writes random gains, including -8 and 10, and turns the switch on three
    // times in four, while it reads values back. The audio loop runs 2000 blocks and needs every
    // output to stay finite.
    std::thread control([&] {
        std::mt19937 rng(11);
        const float gains[] = {0.0f, 0.5f, 1.0f, 2.0f, 8.0f, -8.0f, 10.0f};
        std::uniform_int_distribution<int> which(0, 3);
        std::uniform_int_distribution<size_t> gain(0, std::size(gains) - 1);
        const char* names[] = {"low", "mid", "high"};
        while (!done.load(std::memory_order_acquire)) {
            const int w = which(rng);
            if (w == 3) {
                node.setValue("enabled", LWAny(rng() % 4 != 0));
            } else {
                node.setValue(names[w], LWAny(gains[gain(rng)]));
                node.getValue(names[w]);
            }
            node.getValue("enabled");
            std::this_thread::yield();
        }
    });
    PlanarBlock in(2, 256, 48000), out(2, 256, 48000);
    qt::test::fillStereoNoise(in, 110, 111);
    bool finite = true;
    for (int block = 0; block < 2000; block++) {
        runBlock(node, in, out);
        finite = finite && qt::test::stereoIsFinite(out);
    }
    // The release store pairs with the thread's acquire load, so the loop ends once processing is
    // done and join returns.
    done.store(true, std::memory_order_release);
    control.join();
    EXPECT_TRUE(finite);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
