/*
 * Tests the automatic vocal pitch correction node against a bare VocalPitchCorrector that is fed
 * the same samples. Mono is compared with one in-place kit call, and stereo with a kit call on the
 * interleaved frames, so each test fills a PlanarBlock or InterleavedBlock, runs it through
 * runBlock and compares the two sample for sample. The helpers make a harmonic tone so the
 * corrector has a pitch to work on. Other tests cover the property schema, bus rules, pass-through
 * while disabled, channel counts other than one or two, out-of-range rates, allocation-free
 * processing and settings written from a second thread.
 */
#include "extension/AutomaticVocalPitchCorrectionNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/QuarrytoneNodeFactory.h"
#include "support/AllocationCounter.h"
#include "tests/extension/NodeTestSupport.h"
#include "tests/kit/vocal/VocalPitchCorrectorTestAccess.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::InterleavedBlock;
using qt::test::PlanarBlock;
using qt::test::runBlock;
using Quarrytone::VocalPitchCorrector;
using Access = Quarrytone::VocalPitchCorrectorTestAccess;
constexpr double kPi = 3.14159265358979323846;

// A slightly sharp voice-like tone (a few harmonics of 226 Hz) from sample `first`.
float voiceAt(uint64_t i, uint32_t rate, float gain = 0.4f) {
    // Sums harmonics k = 1..6 of 226 Hz at amplitude 1/k with a phase offset of k radians. The
    // largest possible sum is 1 + 1/2 + ... + 1/6 ≈ 2.45, so dividing by 2.5 keeps each sample
    // below gain in magnitude.
    const double t = double(i) / rate;
    double v = 0.0;
    for (int k = 1; k <= 6; k++) v += std::sin(2.0 * kPi * 226.0 * k * t + k) / k;
    return float(gain * v / 2.5);
}

void fillVoice(PlanarBlock& block, uint64_t first, float rightGain = 0.3f) {
    const uint32_t rate = block.buffer.getSampleRate();
    for (uint32_t f = 0; f < block.frames(); f++) {
        block.channel(0)[f] = voiceAt(first + f, rate);
        if (block.samples.size() > 1) block.channel(1)[f] = voiceAt(first + f, rate, rightGain);
        for (size_t c = 2; c < block.samples.size(); c++) block.channel(uint32_t(c))[f] = float(c) * 0.01f;
    }
}

// Builds the L,R,L,R layout that the kit's stereo process call takes. Only channels 0 and 1 are
// read, so the block needs at least two channels.
std::vector<float> interleavedOf(const PlanarBlock& block) {
    std::vector<float> out(size_t(block.frames()) * 2);
    for (uint32_t f = 0; f < block.frames(); f++) {
        out[2 * f] = block.channel(0)[f];
        out[2 * f + 1] = block.channel(1)[f];
    }
    return out;
}

TEST(AutomaticVocalPitchCorrectionNode, NameEnabledPropertyAndDefaults) {
    AutomaticVocalPitchCorrectionNode node(LWAnyMap{{"scale", LWAny(3.0f)}});
    EXPECT_EQ(node.name, "AutomaticVocalPitchCorrectionNode");
    EXPECT_TRUE(node.getConfigurations().empty());
    EXPECT_TRUE(node.getActions().empty());
    const auto& properties = node.getProperties();
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[0].name, "enabled");
    qt::test::expectBooleanSchema(properties[0].schema, "Enables the effect.");

    // Starts enabled, although the advertised default is false.
    EXPECT_TRUE(node.getValue("enabled").value().convert<bool>());
    EXPECT_TRUE(node.setValue("enabled", LWAny(false)).isOk());
    EXPECT_FALSE(node.isEnabled());
    EXPECT_FALSE(node.getValue("enabled").value().convert<bool>());
    EXPECT_TRUE(node.setValue("enabled", LWAny(std::string("yes"))).isError());  // wrong type

    // The corrector keeps its own defaults; the map is not read.
    EXPECT_EQ(node.getScale(), 0);
    EXPECT_EQ(node.getRangePreset(), 0);
    EXPECT_EQ(node.getSpeedPreset(), 2);
    EXPECT_EQ(node.getTuningReferenceHz(), 440.0f);
    EXPECT_EQ(node.corrector().holdPreset, 1);

    AutomaticVocalPitchCorrectionNode plain;  // registers nothing
    EXPECT_TRUE(plain.getProperties().empty());
    EXPECT_TRUE(plain.isEnabled());
}

TEST(AutomaticVocalPitchCorrectionNode, AcceptsMonoAndStereoOnly) {
    AutomaticVocalPitchCorrectionNode node;
    // Only one and two channels are accepted at matching rates; 3 and 6 must be refused.
    for (uint32_t channels : {1u, 2u, 3u, 6u}) {
        AudioBusFormat in(48000, channels, 256), out(48000, channels, 256);
        EXPECT_EQ(node.setBusFormats(in, out), channels <= 2) << channels;
    }
    // Stereo is still refused when the input and output rates differ.
    AudioBusFormat in(48000, 2, 256), out(44100, 2, 256);
    EXPECT_FALSE(node.setBusFormats(in, out));
}

TEST(AutomaticVocalPitchCorrectionNode, AccessorsStoreUnchangedAndTheCorrectorClamps) {
    AutomaticVocalPitchCorrectionNode node;
    node.setScale(20);
    node.setRangePreset(9);
    node.setSpeedPreset(7);
    node.setTuningReferenceHz(500.0f);
    EXPECT_EQ(node.getScale(), 20);
    EXPECT_EQ(node.getTuningReferenceHz(), 500.0f);
    // A zero-frame block carries no audio but still passes the stored settings to the corrector.
    // Afterwards the tuning reference reads back as 470 instead of the 500 written, while scale,
    // range and speed keep the values written.
    PlanarBlock in(2, 0, 48000), out(2, 0, 48000);
    EXPECT_TRUE(runBlock(node, in, out));  // 0 frames: settings only
    EXPECT_EQ(node.getTuningReferenceHz(), 470.0f);
    EXPECT_EQ(node.getScale(), 20);
    EXPECT_EQ(node.getRangePreset(), 9);
    EXPECT_EQ(node.getSpeedPreset(), 7);
}

TEST(AutomaticVocalPitchCorrectionNode, MonoInPlaceAndStereoEqualTheKitCalls) {
    for (uint32_t channels : {1u, 2u}) {
        AutomaticVocalPitchCorrectionNode node;
        VocalPitchCorrector kit;
        node.setScale(1);
        kit.scale = 1;
        uint64_t position = 0;
        // The uneven block sizes 480, 64, 1000 and 128 check that corrector state carries across
        // block boundaries. The kit gets the same sequence, so equality needs the same state
        // progression.
        for (uint32_t frames : {480u, 64u, 1000u, 128u}) {
            PlanarBlock in(channels, frames, 48000), out(channels, frames, 48000);
            fillVoice(in, position);
            position += frames;
            ASSERT_TRUE(runBlock(node, in, out));
            if (channels == 1) {
                std::vector<float> expected = in.channel(0);
                // Mono goes through the kit in place with the stereo flag false.
                kit.process(expected.data(), expected.data(), false, frames);
                EXPECT_EQ(out.channel(0), expected);
            } else {
                std::vector<float> expected = interleavedOf(in);
                kit.process(expected.data(), expected.data(), true, frames);
                for (uint32_t f = 0; f < frames; f++) {
                    ASSERT_EQ(out.channel(0)[f], expected[2 * f]) << f;
                    ASSERT_EQ(out.channel(1)[f], expected[2 * f + 1]) << f;
                }
            }
        }
    }
    // An interleaved stereo host buffer gives the same as a planar one.
    AutomaticVocalPitchCorrectionNode planarNode, interleavedNode;
    // A second pair of fresh nodes checks that the host buffer layout does not change the result.
    PlanarBlock pin(2, 2000, 48000), pout(2, 2000, 48000);
    fillVoice(pin, 0);
    InterleavedBlock iin(2, 2000, 48000), iout(2, 2000, 48000);
    for (uint32_t f = 0; f < 2000; f++) {
        iin.at(0, f) = pin.channel(0)[f];
        iin.at(1, f) = pin.channel(1)[f];
    }
    ASSERT_TRUE(runBlock(planarNode, pin, pout));
    ASSERT_TRUE(runBlock(interleavedNode, iin, iout));
    for (uint32_t f = 0; f < 2000; f++) {
        ASSERT_EQ(iout.at(0, f), pout.channel(0)[f]);
        ASSERT_EQ(iout.at(1, f), pout.channel(1)[f]);
    }
}

TEST(AutomaticVocalPitchCorrectionNode, DisabledPassesThroughAndResumesWithoutReset) {
    AutomaticVocalPitchCorrectionNode node(LWAnyMap{});
    VocalPitchCorrector kit;  // fed only the enabled blocks
    uint64_t position = 0;
    for (int block = 0; block < 12; block++) {
        // Blocks 0–3 and 8–11 are enabled and 4–7 are disabled. runBlock reports false while
        // disabled.
        const bool on = block < 4 || block >= 8;
        ASSERT_TRUE(node.setValue("enabled", LWAny(on)).isOk());
        PlanarBlock in(2, 512, 48000), out(2, 512, 48000);
        fillVoice(in, position);
        position += 512;
        EXPECT_EQ(runBlock(node, in, out), on) << block;
        if (!on) {
            EXPECT_EQ(out.channel(0), in.channel(0));
            EXPECT_EQ(out.channel(1), in.channel(1));
            continue;
        }
        // The kit never sees the disabled blocks. Matching it from block 8 on shows that the
        // node's corrector was neither reset nor advanced during pass-through.
        std::vector<float> expected = interleavedOf(in);
        kit.process(expected.data(), expected.data(), true, 512);
        // Folds the per-frame comparison into one flag, so a mismatch gives one failure per block
        // instead of one per frame.
        bool same = true;
        for (uint32_t f = 0; f < 512; f++)
            same = same && out.channel(0)[f] == expected[2 * f] && out.channel(1)[f] == expected[2 * f + 1];
        EXPECT_TRUE(same) << block;
    }
}

TEST(AutomaticVocalPitchCorrectionNode, LongStereoBlockEqualsOneKitCall) {
    AutomaticVocalPitchCorrectionNode node;
    VocalPitchCorrector kit;
    // 100000 frames in one block must equal one kit call of the same length.
    PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000);
    fillVoice(in, 0);
    ASSERT_TRUE(runBlock(node, in, out));
    std::vector<float> expected = interleavedOf(in);
    kit.process(expected.data(), expected.data(), true, 100000);
    bool same = true;
    for (uint32_t f = 0; f < 100000; f++)
        same = same && out.channel(0)[f] == expected[2 * f] && out.channel(1)[f] == expected[2 * f + 1];
    EXPECT_TRUE(same);
    EXPECT_NE(out.channel(0), in.channel(0));  // the voice was corrected, not passed through

    // Mono is corrected in the bus, at any length.
    AutomaticVocalPitchCorrectionNode monoNode;
    VocalPitchCorrector monoKit;
    PlanarBlock min(1, 100000, 48000), mout(1, 100000, 48000);
    fillVoice(min, 0);
    ASSERT_TRUE(runBlock(monoNode, min, mout));
    std::vector<float> monoExpected = min.channel(0);
    monoKit.process(monoExpected.data(), monoExpected.data(), false, 100000);
    EXPECT_EQ(mout.channel(0), monoExpected);
}

TEST(AutomaticVocalPitchCorrectionNode, MoreThanTwoChannelsAreCopiedThroughWithFalse) {
    // Buffers that setBusFormats would refuse but that still reach process.
    for (uint32_t channels : {0u, 3u, 6u}) {
        SCOPED_TRACE(channels);
        AutomaticVocalPitchCorrectionNode node;
        PlanarBlock in(channels, 256, 48000), out(channels, 256, 48000);
        if (channels > 0) fillVoice(in, 0);
        EXPECT_FALSE(runBlock(node, in, out));
        for (uint32_t c = 0; c < channels; c++) EXPECT_EQ(out.channel(c), in.channel(c));
        // A ring write position of 0 shows that the corrector processed no samples.
        EXPECT_EQ(Access::state(node.corrector()).ringWritePosition, 0);  // never reached the corrector
    }
    // An interleaved three-channel buffer is never read as stereo frames.
    AutomaticVocalPitchCorrectionNode node;
    InterleavedBlock in(3, 256, 48000), out(3, 256, 48000);
    // Fills every interleaved sample by its flat index, so a read as two-channel frames would
    // change values that the copy check would catch.
    for (size_t i = 0; i < in.samples.size(); i++) in.samples[i] = voiceAt(i, 48000);
    EXPECT_FALSE(runBlock(node, in, out));
    EXPECT_EQ(out.samples, in.samples);
    EXPECT_EQ(Access::state(node.corrector()).ringWritePosition, 0);
}

TEST(AutomaticVocalPitchCorrectionNode, FactoryMakesTheNamedNodeWithItsEnabledFlag) {
    QuarrytoneNodeFactory factory;
    const std::unique_ptr<Node> node = qt::test::expectFactoryMakesProcessor(
        factory, "AutomaticVocalPitchCorrection", "AutomaticVocalPitchCorrectionNode", 1, 1);
    ASSERT_NE(node, nullptr);
    // The factory uses the configuration constructor, so the host sees "enabled".
    const auto& properties = node->getProperties();
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[0].name, "enabled");
    EXPECT_TRUE(node->getValue("enabled").value().convert<bool>());
}

TEST(AutomaticVocalPitchCorrectionNode, OutOfRangeBusRateResetsOnlyOnce) {
    // 4000 Hz is below the corrector's range and 500000 Hz is above it; the corrector's rate ends
    // at 8000 or 384000.
    for (uint32_t rate : {4000u, 500000u}) {
        AutomaticVocalPitchCorrectionNode node;
        for (int block = 0; block < 6; block++) {
            PlanarBlock in(2, 100, rate), out(2, 100, rate);
            fillVoice(in, uint64_t(block) * 100);
            ASSERT_TRUE(runBlock(node, in, out));
            for (uint32_t f = 0; f < 100; f++) ASSERT_TRUE(std::isfinite(out.channel(0)[f]));
        }
        EXPECT_EQ(uint32_t(node.corrector().sampleRate), rate < 8000 ? 8000u : 384000u);
        // 600 is six blocks of 100 frames. A reset on every block would restart the ring write
        // position each time, so it could not reach 600.
        EXPECT_EQ(Access::state(node.corrector()).ringWritePosition, 600);
    }
}

TEST(AutomaticVocalPitchCorrectionNode, ProcessAllocatesNothing) {
    // Buffers are built and filled before the scope opens, so only the node's own work is counted.
    // The blocks cover a long stereo block, a mono block at a new rate, the three-channel refusal
    // and the disabled path.
    AutomaticVocalPitchCorrectionNode node(LWAnyMap{});
    PlanarBlock stereoIn(2, 60000, 48000), stereoOut(2, 60000, 48000);
    PlanarBlock monoIn(1, 512, 44100), monoOut(1, 512, 44100);
    PlanarBlock wideIn(3, 64, 48000), wideOut(3, 64, 48000);
    fillVoice(stereoIn, 0);
    fillVoice(monoIn, 0);
    qt::test::AllocationScope scope;
    runBlock(node, stereoIn, stereoOut);
    runBlock(node, monoIn, monoOut);
    runBlock(node, wideIn, wideOut);
    node.setEnabled(false);
    runBlock(node, stereoIn, stereoOut);
    EXPECT_EQ(scope.count(), 0u);
}

// The control side switches "enabled" and writes the corrector's settings
// (out-of-range and NaN included) while the audio side runs blocks.
TEST(AutomaticVocalPitchCorrectionNodeConcurrency, SettingsWrittenWhileProcessing) {
    AutomaticVocalPitchCorrectionNode node(LWAnyMap{});
    std::atomic<bool> done{false};
    std::atomic<uint32_t> rounds{0};
    // Each round sets enabled off when i is a multiple of 7, sets scale from -1 to 14, range and
    // speed presets, and a tuning of NaN on every ninth round or 400..479 Hz otherwise.
    std::thread control([&] {
        for (int i = 0; !done.load(); i++, rounds.fetch_add(1)) {
            (void)node.setValue("enabled", LWAny(i % 7 != 0));
            node.setScale(i % 16 - 1);
            node.setRangePreset(i % 6);
            node.setSpeedPreset(i % 4);
            node.setTuningReferenceHz(i % 9 == 0 ? NAN : 400.0f + float(i % 80));
            (void)node.getValue("enabled");
            (void)node.getScale();
            (void)node.getTuningReferenceHz();
            std::this_thread::yield();
        }
    });
    PlanarBlock in(2, 256, 48000), out(2, 256, 48000);
    bool finite = true;
    // Runs at least 400 blocks, and keeps going until the control side has made 200 rounds, capped
    // at 200000 blocks.
    for (int block = 0; block < 400 || (rounds.load() < 200 && block < 200000); block++) {
        fillVoice(in, uint64_t(block) * 256);
        runBlock(node, in, out);
        finite = finite && qt::test::stereoIsFinite(out);
    }
    done = true;
    control.join();
    EXPECT_TRUE(finite);
    const float tuning = node.getTuningReferenceHz();
    // Every tuning value written is NaN or lies in 400..479 Hz, so the final read must be one of
    // those.
    EXPECT_TRUE(std::isnan(tuning) || (tuning >= 400.0f && tuning < 480.0f));
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
