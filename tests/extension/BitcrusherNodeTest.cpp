#include "extension/BitcrusherNode.h"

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

// "frequency" through the host: the float is truncated to a 64-bit integer whose
// low 32 bits are stored; the kit limits the field on its next block to
// 20 .. min(samplerate / 2 - 1, 20000), enabled or not, and writes it back.
TEST(BitcrusherNode, FrequencySetterStoresTheLowBitsThenTheKitLimitsThem) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        uint32_t stored;
        uint32_t afterBlock;  // at 44100 Hz: upper limit 20000
    };
    const Case cases[] = {
        {1000.9f, 1000u, 1000u},
        {50000.0f, 50000u, 20000u},
        {-5.0f, 4294967291u, 20000u},       // wraps, then lowered to the upper limit
        {nan, 0u, 20u},                     // no integer: 0, raised to the lower limit
        {1e20f, 0u, 20u},                   // beyond 2^63: 0
        {-1e20f, 0u, 20u},
        {inf, 0u, 20u},
        {4294967808.0f, 512u, 512u},        // 2^32 + 512: the low 32 bits
        {-0.75f, 0u, 20u},
        {10.0f, 10u, 20u},
        {20000.0f, 20000u, 20000u},
        {22049.0f, 22049u, 20000u},
    };
    for (const Case& c : cases) {
        for (bool enabled : {false, true}) {
            SCOPED_TRACE(std::to_string(c.value) + (enabled ? " enabled" : " disabled"));
            BitcrusherNode node;
            ASSERT_TRUE(node.setValue("enabled", LWAny(enabled)).isOk());
            ASSERT_TRUE(node.setValue("frequency", LWAny(c.value)).isOk());
            EXPECT_EQ(uint32_t(node.kit().frequency), c.stored);
            EXPECT_EQ(node.getValue("frequency").value().convert<float>(), float(c.stored));
            PlanarBlock in(2, 128, 48000), out(2, 128, 44100);  // the output bus gives the rate
            qt::test::fillNoise(in.channel(0), 3);
            ASSERT_TRUE(runBlock(node, in, out));
            EXPECT_EQ(uint32_t(node.kit().frequency), c.afterBlock);
            EXPECT_EQ(node.getFrequency(), float(c.afterBlock));
        }
    }
}

// The conversion itself, with values that a float cannot carry (2^32 + 5).
TEST(BitcrusherNode, FrequencyConversionKeepsTheLow32BitsOfTheTruncatedValue) {
    const double two63 = 9223372036854775808.0;
    const struct {
        double value;
        uint32_t stored;
    } cases[] = {
        {4294967301.0, 5u},  // 2^32 + 5
        {4294967295.9, 4294967295u},
        {-5.0, 4294967291u},
        {-4294967296.0, 0u},
        {1000.9, 1000u},
        {-0.9, 0u},
        {two63 - 1024.0, 0xFFFFFC00u},  // the largest double below 2^63
        {-(two63 - 1024.0), 0x400u},
        {two63, 0u},
        {-two63, 0u},
        {1e300, 0u},
        {std::numeric_limits<double>::quiet_NaN(), 0u},
        {-std::numeric_limits<double>::infinity(), 0u},
    };
    for (const auto& c : cases) EXPECT_EQ(bitcrusherFrequencyFromValue(c.value), c.stored) << c.value;
}

TEST(BitcrusherNode, BitsKeepTheirLowEightBitsThenTheKitLimitsThem) {
    const struct {
        int32_t value;
        float stored;
        float afterBlock;
    } cases[] = {{8, 8, 8}, {16, 16, 16}, {1, 1, 1}, {0, 0, 1}, {17, 17, 16}, {200, 200, 16},
                 {264, 8, 8}, {-1, 255, 16}, {256, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        BitcrusherNode node;
        EXPECT_EQ(node.getBits(), 8.0f) << "the kit's construction value";
        node.setBits(c.value);
        EXPECT_EQ(node.getBits(), c.stored);
        PlanarBlock in(2, 64, 44100), out(2, 64, 44100);
        ASSERT_TRUE(runBlock(node, in, out));
        EXPECT_EQ(node.getBits(), c.afterBlock);
    }
}

// 16 bits at the highest frequency: the kit is in pass-through and writes nothing,
// so an enabled node returns its input.
TEST(BitcrusherNode, SixteenBitsAtTheUpperLimitPassTheInputThroughWhileEnabled) {
    for (uint32_t rate : {44100u, 48000u}) {
        BitcrusherNode node;
        node.setEnabled(true);
        node.setBits(16);
        ASSERT_TRUE(node.setValue("frequency", LWAny(20000.0f)).isOk());
        for (uint32_t b = 0; b < 4; b++) {
            PlanarBlock in(2, 512, rate), out(2, 512, rate);
            qt::test::fillStereoNoise(in, 40 + b, 50 + b);
            EXPECT_TRUE(runBlock(node, in, out));
            EXPECT_EQ(out.channel(0), in.channel(0)) << rate;
            EXPECT_EQ(out.channel(1), in.channel(1)) << rate;
        }
    }
}

// The rate comes from the output bus: 12000 Hz at 48000 Hz samples exactly one
// frame in four (frames 3, 7, 11, ... of the stream, across block boundaries that
// are not multiples of four) and holds it; at the input's 44100 Hz it would not.
TEST(BitcrusherNode, SampleAndHoldRunsAtTheOutputBusRate) {
    BitcrusherNode node;
    node.setEnabled(true);
    node.setBits(16);
    node.setFrequency(12000.0f);
    constexpr uint32_t blockFrames = 500;
    uint32_t frame = 0;
    for (uint32_t b = 0; b < 6; b++) {
        PlanarBlock in(2, blockFrames, 44100), out(2, blockFrames, 48000);
        qt::test::fillStereoNoise(in, 60 + b, 70 + b);
        ASSERT_TRUE(runBlock(node, in, out));
        constexpr uint32_t fade = Quarrytone::Bitcrusher::fadeFrames;  // the switch-on crossfade
        for (uint32_t i = 0; i < blockFrames; i++, frame++) {
            if (frame < fade) continue;
            for (uint32_t c = 0; c < 2; c++) {
                if (frame % 4 == 3) {
                    const float level = float(Quarrytone::bitcrusherLevel(in.channel(c)[i], 65536.0f));
                    ASSERT_EQ(out.channel(c)[i], level / 65536.0f) << "frame " << frame;
                } else if (i > 0 && frame > fade) {  // held from a frame past the fade
                    ASSERT_EQ(out.channel(c)[i], out.channel(c)[i - 1]) << "frame " << frame;
                }
            }
        }
    }
}

// A mono bus is refused by the bus rule; if the host runs one all the same, both
// halves of the view are channel 0 and the crushed signal is written back into it.
TEST(BitcrusherNode, MonoBusIsRefusedButProcessedAsIdenticalLeftAndRight) {
    BitcrusherNode node;
    AudioBusFormat monoFormat{48000, 1, 512}, out;
    EXPECT_FALSE(node.setBusFormats(monoFormat, out));
    node.setEnabled(true);
    node.setBits(4);
    node.setFrequency(5000.0f);
    Quarrytone::Bitcrusher reference(44100);
    reference.enabled = true;
    reference.bits = 4;
    reference.frequency = 5000;
    for (uint32_t b = 0; b < 3; b++) {
        PlanarBlock monoIn(1, 512, 48000), monoOut(1, 512, 48000);
        qt::test::fillNoise(monoIn.channel(0), 80 + b);
        EXPECT_TRUE(runBlock(node, monoIn, monoOut));
        std::vector<float> left = monoIn.channel(0), right = monoIn.channel(0);
        qt::test::runKitOnChannels(reference, left, right, 512, 48000);
        EXPECT_EQ(left, right);
        EXPECT_EQ(monoOut.channel(0), right) << "block " << b;
        EXPECT_NE(monoOut.channel(0), monoIn.channel(0));
    }
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
