/*
 * Tests FilterNode on its own: its defaults, and exact pass-through while it is disabled. They
 * also cover parameter clamping that takes effect at the next block, boundedness at the frequency
 * cap near half the rate, and which channels get filtered. Other checks are bit equality with a
 * kit Filter run by hand, and no allocation while processing. Blocks go through runBlock with
 * planar buffers, and each block's sample rate comes from the output bus. Tests that need
 * espeak-ng, sox or nm skip when those programs are missing, and one test drives the accessors
 * from another thread while audio runs.
 */
#include "extension/FilterNode.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
using Quarrytone::Filter;

TEST(FilterNode, NewNodeIsADisabledThousandHertzLowPassWithNoSurface) {
    FilterNode node;
    EXPECT_EQ(node.name, "FilterNode");
    EXPECT_EQ(node.getDisplayName(), "FilterNode");
    EXPECT_TRUE(node.getProperties().empty());
    EXPECT_TRUE(node.getConfigurations().empty());
    EXPECT_TRUE(node.getActions().empty());
    EXPECT_FALSE(node.isEnabled());
    EXPECT_EQ(node.getType(), Quarrytone::LowPass);
    EXPECT_EQ(node.getFrequency(), 1000.0f);
    EXPECT_EQ(node.getResonance(), 0.5f);
    EXPECT_EQ(node.getGain(), 0.0f);
    EXPECT_EQ(node.getOctaveWidth(), 1.0f);
    EXPECT_EQ(node.getSlope(), 0.001f);
    // The kit starts at 44100 Hz and only takes a bus's rate once a block is run.
    EXPECT_EQ(uint32_t(node.kit().samplerate), 44100u);

    // The map passed to the constructor is ignored: type and frequency keep their defaults.
    FilterNode configured(LWAnyMap{{"type", LWAny("HighPass")}, {"frequency", LWAny(50.0f)}});
    EXPECT_EQ(configured.getType(), Quarrytone::LowPass) << "the configuration is not read";
    EXPECT_EQ(configured.getFrequency(), 1000.0f);
}

TEST(FilterNode, NewNodePassesMonoAndStereoThroughUnchanged) {
    for (uint32_t channels : {1u, 2u}) {
        FilterNode node;
        PlanarBlock in(channels, 512, 48000), out(channels, 512, 48000);
        for (uint32_t c = 0; c < channels; c++) qt::test::fillNoise(in.channel(c), 40 + c);
        // Three blocks in a row show that the copy holds on each block, not only the first.
        for (int block = 0; block < 3; block++) {
            EXPECT_TRUE(runBlock(node, in, out));
            for (uint32_t c = 0; c < channels; c++) EXPECT_EQ(out.channel(c), in.channel(c));
        }
    }
}

// One row per clamp check. set and get are member pointers that pair a setter with its getter, so
// one loop covers both parameters. expected is what get returns after one block at sampleRate.
struct ClampCase {
    const char* what;
    void (FilterNode::*set)(float);
    float (FilterNode::*get)() const;
    float value;
    uint32_t sampleRate;
    float expected;
};

TEST(FilterNode, AccessorsStoreUnchangedAndReadBackTheKitClampAfterOneBlock) {
    // The frequency cap is rate / 2 - 1 (44100 gives 22049 and 48000 gives 23999), the floor is 1
    // Hz, and resonance is held to [0.01, 1].
    const ClampCase cases[] = {
        {"frequency", &FilterNode::setFrequency, &FilterNode::getFrequency, 30000.0f, 44100, 22049.0f},
        {"frequency", &FilterNode::setFrequency, &FilterNode::getFrequency, 30000.0f, 48000, 23999.0f},
        {"frequency", &FilterNode::setFrequency, &FilterNode::getFrequency, 0.5f, 48000, 1.0f},
        {"frequency", &FilterNode::setFrequency, &FilterNode::getFrequency, 250.0f, 48000, 250.0f},
        {"resonance", &FilterNode::setResonance, &FilterNode::getResonance, 5.0f, 48000, 1.0f},
        {"resonance", &FilterNode::setResonance, &FilterNode::getResonance, 0.0f, 48000, 0.01f},
    };
    for (const ClampCase& c : cases) {
        // Clamping is checked with the node both disabled and enabled, so it happens whether or
        // not the node filters.
        for (bool enabled : {false, true}) {
            FilterNode node;
            node.setEnabled(enabled);
            (node.*c.set)(c.value);
            // The setter keeps the raw value; clamping is only seen after a block has run.
            EXPECT_EQ((node.*c.get)(), c.value) << c.what << ": stored unchanged";
            PlanarBlock in(2, 128, c.sampleRate), out(2, 128, c.sampleRate);
            qt::test::fillNoise(in.channel(0), 7);
            EXPECT_TRUE(runBlock(node, in, out));
            EXPECT_EQ((node.*c.get)(), c.expected) << c.what << " " << c.value << " at " << c.sampleRate;
        }
    }
}

// A low-pass asked for 30000 Hz at 48 kHz sits at the cap, 23999 Hz, where its
// float design used to grow without bound (a voice came out at 1e30). On a
// spoken voice on a mono bus the output now stays within twice its input, also
// at the resonance's extremes, and nothing rings on after it.
TEST(FilterNode, LowPassAtTheCapKeepsAVoiceBounded) {
    const uint32_t rate = 48000;
    const auto voice = qt::test::spokenVoice(rate, 1);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
    const float inputPeak = qt::test::planarPeak(voice);
    for (float resonance : {0.5f, 0.01f, 1.0f}) {
        SCOPED_TRACE(resonance);
        FilterNode node;
        node.setEnabled(true);
        node.setFrequency(30000.0f);
        node.setResonance(resonance);
        const auto out = qt::test::runPlanar(node, voice, rate, rate, 512, [](uint32_t) {});
        EXPECT_LE(qt::test::planarPeak(out), 2.0f * inputPeak);
        EXPECT_LE(qt::test::planarPeak(out, out[0].size() - rate / 2), 1e-4f * inputPeak) << "after the voice";
        // 30000 Hz reads back as 23999 Hz, the cap at 48 kHz.
        EXPECT_EQ(node.getFrequency(), 23999.0f);
    }
}

// A knob turned to its end: the frequency of a running shelf or peaking node
// jumps from 1 kHz to 30000 Hz (the cap, 23999 Hz) in the loudest block of a
// voice. The output peaks no higher than twice what the same jump to 21600 Hz
// (0.45 x rate) gives; the history carried into the design at the cap used to
// ring up to many times that.
TEST(FilterNode, FrequencyTurnedToItsEndKeepsAVoiceBounded) {
    const uint32_t rate = 48000;
    const auto voice = qt::test::spokenVoice(rate, 1);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
    uint32_t loudest = 0;
    double loudestEnergy = 0.0;
    // Finds the 512-frame block with the most energy and keeps its first frame in loudest. The
    // blocks line up with runPlanar's 512-frame blocks, so the callback can match that frame
    // exactly.
    for (uint32_t block = 0; (block + 1) * 512 <= voice[0].size(); block++) {
        double energy = 0.0;
        for (uint32_t i = 0; i < 512; i++) energy += double(voice[0][block * 512 + i]) * voice[0][block * 512 + i];
        if (energy > loudestEnergy) loudestEnergy = energy, loudest = block * 512;
    }
    for (Quarrytone::FilterType type : {Quarrytone::LowShelf, Quarrytone::HighShelf, Quarrytone::Peaking}) {
        SCOPED_TRACE(int(type));
        float peaks[2];
        for (int top = 0; top < 2; top++) {
            FilterNode node;
            node.setEnabled(true);
            node.setType(type);
            node.setGain(6.0f);
            node.setSlope(1.0f);
            node.setOctaveWidth(1.0f);
            // Pass 0 is the reference jump to 0.45 × 48000 = 21600 Hz; pass 1 jumps to 30000 Hz,
            // which clamps to 23999 Hz.
            const float to = top ? 30000.0f : 0.45f * rate;
            const auto out = qt::test::runPlanar(node, voice, rate, rate, 512, [&](uint32_t frame) {
                if (frame == loudest) node.setFrequency(to);
            });
            peaks[top] = qt::test::planarPeak(out);
        }
        EXPECT_LE(peaks[1], 2.0f * peaks[0]);
    }
}

TEST(FilterNode, SampleRateOfEachBlockComesFromTheOutputBus) {
    FilterNode node;
    // The input bus says 22050 and the output bus 96000; only the output's rate reaches the kit.
    PlanarBlock in(2, 64, 22050), out(2, 64, 96000);
    runBlock(node, in, out);
    EXPECT_EQ(uint32_t(node.kit().samplerate), 96000u);
}

// The node (enabled) against a kit Filter that the test runs itself.
TEST(FilterNode, MonoBusIsFilteredAsIdenticalLeftAndRight) {
    FilterNode node;
    node.setEnabled(true);
    PlanarBlock in(1, 1000, 48000), out(1, 1000, 48000);
    qt::test::fillNoise(in.channel(0), 8);
    EXPECT_TRUE(runBlock(node, in, out));

    // Built at 44100 and then set to 48000, the bus rate the node adopts. Both channels get the
    // same mono samples, so left == right shows that a mono bus is filtered as two identical
    // channels.
    Filter reference(Quarrytone::LowPass, 44100);
    reference.samplerate = 48000;
    reference.enabled = true;
    std::vector<float> left = in.channel(0), right = in.channel(0);
    runKitOnChannels(reference, left, right, 1000);
    EXPECT_EQ(out.channel(0), right);
    EXPECT_EQ(left, right);
    // Guards against a pass-through, which would also make the two checks above hold.
    EXPECT_NE(out.channel(0), in.channel(0));
}

TEST(FilterNode, ThreeChannelBusFiltersChannelsZeroAndOneAndKeepsChannelTwo) {
    FilterNode node;
    AudioBusFormat format{48000, 3, 700}, outFormat;
    // The node is told of three input channels before it runs; the output format is
    // default-constructed.
    ASSERT_TRUE(node.setBusFormats(format, outFormat));
    node.setEnabled(true);
    PlanarBlock in(3, 700, 48000), out(3, 700, 48000);
    for (uint32_t c = 0; c < 3; c++) qt::test::fillNoise(in.channel(c), 50 + c);
    EXPECT_TRUE(runBlock(node, in, out));

    Filter reference(Quarrytone::LowPass, 48000);
    reference.enabled = true;
    qt::test::expectStereoEqualsKit(in, out, reference, 700);
    // Only channels 0 and 1 are filtered; channel 2 comes out bit for bit as it went in.
    EXPECT_EQ(out.channel(2), in.channel(2));
}

TEST(FilterNode, LongBlockEqualsTheKitFilterInScratchSizedCalls) {
    FilterNode node;
    node.setEnabled(true);
    node.setFrequency(3000.0f);
    // 100000 frames spans several scratch-sized pieces inside the node; equality with the kit
    // shows that splitting a long block does not change the output.
    PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000);
    qt::test::fillStereoNoise(in, 60, 61);
    EXPECT_TRUE(runBlock(node, in, out));

    Filter reference(Quarrytone::LowPass, 48000);
    reference.enabled = true;
    reference.frequency = 3000.0f;
    qt::test::expectStereoEqualsKit(in, out, reference, 48000);
}

TEST(FilterNode, ProcessAllocatesNothing) {
    FilterNode node;
    PlanarBlock in(2, 512, 48000), out(2, 512, 48000), mono(1, 512, 48000), monoOut(1, 512, 48000);
    PlanarBlock longIn(2, 60000, 48000), longOut(2, 60000, 48000);
    qt::test::fillNoise(in.channel(0), 70);
    // Run before the counting scope starts, so the first design's allocations are not counted.
    runBlock(node, in, out);  // first design while disabled
    qt::test::AllocationScope scope;
    runBlock(node, in, out);
    node.setEnabled(true);
    runBlock(node, in, out);
    runBlock(node, in, out);
    // Changing the frequency while enabled forces a redesign inside the counted scope.
    node.setFrequency(2000.0f);  // a crossfaded redesign
    runBlock(node, in, out);
    runBlock(node, mono, monoOut);
    runBlock(node, longIn, longOut);
    node.setEnabled(false);
    runBlock(node, in, out);
    EXPECT_EQ(scope.count(), 0u);
}

// ---- Against sox: a 1 kHz low-pass on white noise ------------------------------------

std::vector<float> readFile(const std::string& path, SF_INFO& info) {
    // Returns interleaved samples, frames × channels long, or an empty vector with info reset when
    // the file cannot be opened.
    info = SF_INFO();
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<float> samples(size_t(info.frames) * info.channels);
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

bool writeFile(const std::string& path, const std::vector<float>& samples, const SF_INFO& like) {
    // Rate and channel count come from like, but the format is always 32-bit float WAV. Frames =
    // samples / channels, so 192000 stereo samples write 96000 frames.
    SF_INFO info = like;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    sf_writef_float(file, samples.data(), sf_count_t(samples.size() / info.channels));
    sf_close(file);
    return true;
}

// RMS level in dB of what a 4 kHz sox high-pass lets through (headroom first, so
// that sox's filter does not clip).
double levelAbove4kHz(const std::string& path) {
    std::string output;
    const int status = qt::test::runCommand(
        "sox '" + path + "' -n vol 0.25 sinc 4000 stats 2>&1", &output, true);
    if (status != 0) return NAN;
    // "RMS lev dB     -5.69     -5.69     -5.69": the first figure is the overall level.
    const size_t at = output.find("RMS lev dB");
    if (at == std::string::npos) return NAN;
    // strtod skips the spaces before the first figure; if no number follows, end stays at figures
    // and the result is NaN.
    const char* figures = output.c_str() + at + std::strlen("RMS lev dB");
    char* end = nullptr;
    const double level = std::strtod(figures, &end);
    return end == figures ? NAN : level;
}

TEST(FilterNode, LowPassAtOneKilohertzRemovesTheNoiseAboveFourKilohertz) {
    if (!qt::test::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    const auto dir = qt::test::scratchDir();
    const std::string noisePath = (dir / "noise.wav").string();
    const std::string filteredPath = (dir / "filtered.wav").string();
    ASSERT_EQ(qt::test::runCommand("sox -n -r 48000 -c 2 -b 32 -e floating-point '" + noisePath +
                                   "' synth 2 whitenoise"),
              0);
    SF_INFO info;
    std::vector<float> noise = readFile(noisePath, info);
    ASSERT_EQ(info.channels, 2);
    ASSERT_EQ(info.samplerate, 48000);
    ASSERT_EQ(info.frames, 96000);

    FilterNode node;
    node.setEnabled(true);
    node.setType(Quarrytone::LowPass);
    node.setFrequency(1000.0f);
    // 480 divides 96000 exactly, so the loop never meets a partial block.
    constexpr uint32_t block = 480;  // 96000 frames are 200 blocks
    PlanarBlock in(2, block, 48000), out(2, block, 48000);
    std::vector<float> filtered(noise.size());
    for (uint32_t offset = 0; offset < uint32_t(info.frames); offset += block) {
        for (uint32_t i = 0; i < block; i++) {
            // Deinterleaves: frame f's left sample is at 2f and its right at 2f + 1, and the loop
            // below puts them back the same way.
            in.channel(0)[i] = noise[2 * (offset + i)];
            in.channel(1)[i] = noise[2 * (offset + i) + 1];
        }
        ASSERT_TRUE(runBlock(node, in, out));
        for (uint32_t i = 0; i < block; i++) {
            filtered[2 * (offset + i)] = out.channel(0)[i];
            filtered[2 * (offset + i) + 1] = out.channel(1)[i];
        }
    }
    ASSERT_TRUE(writeFile(filteredPath, filtered, info));

    const double before = levelAbove4kHz(noisePath);
    const double after = levelAbove4kHz(filteredPath);
    // Before must be finite, but after may be -inf if nothing above 4 kHz is left, so only NaN is
    // rejected.
    ASSERT_TRUE(std::isfinite(before));
    ASSERT_FALSE(std::isnan(after));
    RecordProperty("dropAbove4kHz", std::to_string(before - after));
    // Needs at least a 20 dB drop above 4 kHz.
    EXPECT_LE(after, before - 20.0) << "above 4 kHz: " << before << " dB before, " << after << " dB after";
}

// The control side writes through the accessors while the audio side runs blocks.
TEST(FilterNodeConcurrency, AccessorsWhileProcessing) {
    FilterNode node;
    node.setEnabled(true);
    qt::test::processWhileControlling(node, 80, 81, 300, [&](int i) {
        // Sweeps 200 to 5100 Hz in steps of 100 and alternates the resonance; the node is toggled
        // on and off every 64 iterations.
        node.setFrequency(float(200 + (i % 50) * 100));
        node.setResonance((i % 2) ? 0.3f : 0.7f);
        if (i % 64 == 0) node.setEnabled(!node.isEnabled());
        (void)node.getFrequency();
    });
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
