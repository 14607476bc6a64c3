#include "extension/CompressorNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;


// A value set through the host is stored as it stands; the compressor clamps it on
// its next block that is not off and writes the clamped value back. A disabled
// compressor does not look at its fields, so the value stays.
TEST(CompressorNode, OutOfRangeValueIsStoredThenClampedByAnEnabledBlockOnly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* property;
        float value;
        float afterEnabledBlock;
    };
    const Case cases[] = {
        {"threshold", -50.0f, -40.0f},
        {"threshold", 6.0f, 0.0f},
        {"threshold", nan, -20.0f},  // not finite: the middle of the range
        {"attack", 5.0f, 1.0f},
        {"attack", 0.0f, 0.0001f},
        {"release", 0.01f, 0.1f},
        {"release", 10.0f, 4.0f},
        {"input-gain", 30.0f, 24.0f},
        {"output-gain", -30.0f, -24.0f},
        {"wet", 2.0f, 1.0f},
        {"wet", -1.0f, 0.0f},
        {"high-pass-cutoff-frequency", 20000.0f, 10000.0f},
        {"high-pass-cutoff-frequency", 0.5f, 1.0f},
        {"ratio", 50.0f, 50.0f},  // never clamped: it picks an entry of the ratio table
        {"ratio", 0.5f, 0.5f},
        {"ratio", 7.0f, 7.0f},
    };
    for (const Case& c : cases) {
        for (bool enabled : {true, false}) {
            SCOPED_TRACE(std::string(c.property) + " " + std::to_string(c.value) +
                         (enabled ? " enabled" : " disabled"));
            CompressorNode node;
            PlanarBlock out(2, 256, 48000);
            const float expected = enabled ? c.afterEnabledBlock : c.value;
            qt::test::expectStoredUnchangedThenAfterABlock(node, enabled, c.property, c.value, expected, out);
        }
    }
}

// The output of an enabled node over a few blocks of noise, with one setting changed.
std::vector<float> compressedNoise(const char* property, float value) {
    CompressorNode node;
    node.setEnabled(true);
    node.setThreshold(-20.0f);
    EXPECT_TRUE(node.setValue(property, LWAny(value)).isOk());
    std::vector<float> all;
    for (uint32_t b = 0; b < 8; b++) {
        PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
        qt::test::fillStereoNoise(in, 10 + b, 20 + b);
        EXPECT_TRUE(runBlock(node, in, out));
        all.insert(all.end(), out.channel(0).begin(), out.channel(0).end());
        all.insert(all.end(), out.channel(1).begin(), out.channel(1).end());
    }
    EXPECT_EQ(node.getRatio(), value) << "ratio reads back what was set";
    return all;
}

TEST(CompressorNode, RatioPicksTheFirstTableEntryAtLeastTheValue) {
    EXPECT_EQ(compressedNoise("ratio", 1.0f), compressedNoise("ratio", 1.5f));
    EXPECT_EQ(compressedNoise("ratio", 7.0f), compressedNoise("ratio", 10.0f));
    EXPECT_EQ(compressedNoise("ratio", 2.5f), compressedNoise("ratio", 3.0f));
    EXPECT_NE(compressedNoise("ratio", 3.0f), compressedNoise("ratio", 10.0f));
}

// Enabling through the host at the defaults on a -20 dBFS sine: the compressor's
// static curve at threshold 0 lifts a quiet signal by its fixed make-up
// (x1.2724821 once the envelope has settled).
TEST(CompressorNode, QuietSineAtTheDefaultsComesOutWithTheSettledGain) {
    CompressorNode node;
    ASSERT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
    constexpr uint32_t rate = 48000, blockFrames = 480, blocks = 200;  // 2 s
    const double amplitude = 0.1;                                     // -20 dBFS
    float lastPeak = 0.0f;
    for (uint32_t b = 0; b < blocks; b++) {
        PlanarBlock in(2, blockFrames, rate), out(2, blockFrames, rate);
        for (uint32_t i = 0; i < blockFrames; i++) {
            const double t = double(b * blockFrames + i) / rate;
            in.channel(0)[i] = in.channel(1)[i] = float(amplitude * std::sin(2.0 * M_PI * 1000.0 * t));
        }
        ASSERT_TRUE(runBlock(node, in, out));
        lastPeak = 0.0f;
        for (float v : out.channel(0)) lastPeak = std::max(lastPeak, std::fabs(v));
    }
    EXPECT_NEAR(lastPeak / amplitude, 1.2724821, 2e-3);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
