// AnalyzerNode, built directly as a program would: bus formats, blocks fed to
// the kit analyzer exactly as a TrackAnalyzer fed by hand, the result record and
// its text, and its absence from the factory.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "extension/AnalyzerNode.h"
#include "extension/NodeCatalogue.h"
#include "extension/QuarrytoneNodeFactory.h"
#include "kit/analysis/KeyDetection.h"
#include "support/AllocationCounter.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::InterleavedBlock;
using qt::test::PlanarBlock;

// A 125 BPM click (a noise burst every 21168 frames) over a low hum, planar.
void fillMusic(PlanarBlock& block, uint32_t offset) {
    // Each channel restarts a linear congruential generator seeded with 77 + c, so every call
    // repeats the same noise, while the click and the hum follow the absolute position given by
    // the offset.
    for (uint32_t c = 0; c < 2; ++c) {
        std::vector<float>& channel = block.channel(c);
        uint32_t state = 77 + c;
        for (uint32_t i = 0; i < channel.size(); ++i) {
            const uint32_t position = offset + i;
            state = state * 1664525u + 1013904223u;
            // The top 24 bits of the state divided by 2^24 give a value in [0, 1), and subtracting
            // 0.5 moves it to [-0.5, 0.5).
            const float noise = float(state >> 8) / float(1u << 24) - 0.5f;
            // Noise is kept only in the first 1100 frames of each 21168-frame period: position
            // 21200 gives 21200 % 21168 = 32, which is inside a burst.
            const float click = position % 21168 < 1100 ? noise : 0.0f;
            channel[i] = click + 0.1f * std::sin(2.0f * 3.14159265f * 130.81f * float(position) / 44100.0f);
        }
    }
}

// Only the buffer pointer is set, and the other bus fields keep their defaults.
AudioBus busOf(AudioBuffer<float>& buffer) {
    AudioBus bus;
    bus.buffer = &buffer;
    return bus;
}

// A node built for 44100 Hz and 10 s has one input bus and no output bus, and setBusFormats
// accepts only a two-channel format while leaving the format it is given unchanged.
TEST(AnalyzerNode, AcceptsStereoBusesOnly) {
    AnalyzerNode node(44100, 10);
    EXPECT_EQ(node.name, "AnalyzerNode");
    EXPECT_EQ(node.getNumberOfInputBuses(), 1u);
    EXPECT_EQ(node.getNumberOfOutputBuses(), 0u);
    for (uint32_t channels : {1u, 2u, 3u}) {
        AudioBusFormat format(44100, channels, 512);
        // Each of 1, 2 and 3 channels is tried, so only the 2-channel case may return true.
        EXPECT_EQ(node.setBusFormats(format), channels == 2) << channels;
        EXPECT_EQ(format, AudioBusFormat(44100, channels, 512));
    }
    // A bus that is not stereo still reaching consume feeds nothing.
    PlanarBlock mono(1, 44100, 44100);
    qt::test::fillNoise(mono.channel(0), 3);
    AudioBus bus = busOf(mono.buffer);
    // consume still returns true for a mono bus, a three-channel bus and a bus with no buffer, and
    // the waveformSize of 0 checked below shows that none of them reached the analyzer.
    EXPECT_TRUE(node.consume(bus));
    PlanarBlock three(3, 44100, 44100);
    AudioBus threeBus = busOf(three.buffer);
    EXPECT_TRUE(node.consume(threeBus));
    AudioBus empty;
    EXPECT_TRUE(node.consume(empty));
    const AnalyzerResults results = node.getResults(60, 200, 0, 0, true, 0, true, true, true);
    EXPECT_EQ(results.waveformSize, 0);
}

// Checks that the node gives the same results as a TrackAnalyzer fed by hand with the same
// interleaved stereo, whether the bus is planar or interleaved.
TEST(AnalyzerNode, FeedsItsAnalyzerAsAHandFedTrackAnalyzer) {
    const uint32_t frames = 100000;
    for (bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved bus" : "planar bus");
        AnalyzerNode node(44100, 30);
        Quarrytone::TrackAnalyzer reference(44100, 30);
        // Twelve blocks of 100000 frames give 1.2 million frames, about 27.2 s, which stays inside
        // the 30 s length.
        for (uint32_t block = 0; block < 12; ++block) {
            PlanarBlock planar(2, frames, 44100);
            fillMusic(planar, block * frames);
            InterleavedBlock packed(2, frames, 44100);
            // The reference takes interleaved samples: left at index 2i and right at 2i+1.
            std::vector<float> stereo(2 * size_t(frames));
            for (uint32_t i = 0; i < frames; ++i) {
                stereo[2 * i] = packed.at(0, i) = planar.channel(0)[i];
                stereo[2 * i + 1] = packed.at(1, i) = planar.channel(1)[i];
            }
            AudioBus bus = busOf(interleaved ? packed.buffer : planar.buffer);
            EXPECT_TRUE(node.consume(bus));
            // The reference gets each 100000-frame block in pieces of at most 48000 frames: 48000,
            // 48000, then 4000.
            for (uint32_t done = 0; done < frames; done += 48000)
                reference.process(stereo.data() + 2 * size_t(done), int32_t(std::min(48000u, frames - done)), -1);
        }
        const AnalyzerResults results = node.getResults(60, 200, 0, 0, true, 0, true, true, true);
        reference.computeResults(60, 200, 0, 0, true, 0, true, true, true);
        // Exact float equality only holds if the node passes the same samples to the kit analyzer
        // in the same order.
        EXPECT_EQ(results.peakDb, reference.peakDecibels);
        EXPECT_EQ(results.averageDb, reference.averageDecibels);
        EXPECT_EQ(results.loudPartsAverageDb, reference.loudPartsAverageDecibels);
        EXPECT_EQ(results.bpm, reference.tempoBpm);
        EXPECT_EQ(results.bpm, 125.0f);
        EXPECT_EQ(results.beatgridStartMs, reference.firstBeatMs);
        EXPECT_EQ(results.dominantChord, chordNames[reference.dominantKey]);
        EXPECT_EQ(results.waveformSize, reference.waveformBytes);
        // With a 30 s length the overview is 31 bytes, which is one more than the length in
        // seconds, as in the 10 s case further down.
        EXPECT_EQ(results.overviewSize, 31);
        // kit() exposes the node's inner analyzer, so its peak waveform can be compared byte for
        // byte with the reference's peak waveform over waveformSize bytes.
        const uint8_t* ours = node.kit().takePeakWaveform(false);
        const uint8_t* theirs = reference.takePeakWaveform(false);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(ours, ours + results.waveformSize),
                  std::vector<uint8_t>(theirs, theirs + results.waveformSize));
    }
}

TEST(AnalyzerNode, ResultsAreFixedByTheFirstCall) {
    AnalyzerNode node(44100, 5);
    PlanarBlock block(2, 44100 * 5, 44100);
    fillMusic(block, 0);
    AudioBus bus = busOf(block.buffer);
    node.consume(bus);
    // The last flag is false here, and the empty chord checked below shows that key detection was
    // off.
    const AnalyzerResults first = node.getResults(60, 200, 0, 0, true, 0, true, true, false);
    EXPECT_EQ(first.dominantChord, "");  // key detection off
    EXPECT_TRUE(node.consume(bus));       // after the results: not analysed
    // This call uses different arguments, with key detection on, yet it returns the same record,
    // because the first getResults call fixed the results.
    const AnalyzerResults second = node.getResults(100, 110, 90, 0, false, 0, false, false, true);
    EXPECT_EQ(second.toString(), first.toString());
    EXPECT_EQ(second.bpm, first.bpm);
    EXPECT_EQ(second.waveformSize, first.waveformSize);
    EXPECT_EQ(second.dominantChord, "");
}

TEST(AnalyzerNode, RecordAsText) {
    AnalyzerResults record;
    record.peakDb = -3.5f;
    record.averageDb = -10.0f;
    record.loudPartsAverageDb = -8.0f;
    record.bpm = 120.0f;
    record.beatgridStartMs = 250.0f;
    record.dominantChord = "C";
    record.waveformSize = 1500;
    record.overviewSize = 11;
    EXPECT_EQ(record.toString(),
              "Peak DB: -3.5, Average DB: -10, Average DB of loud parts: -8, BPM: 120, Beatgrid Start (ms): 250, "
              "Dominant Chord: C, Waveform Size (bytes): 1500, Overview Size (bytes): 11");
    // The BPM is expected with six significant digits, so 127.456789 is shown as 127.457, and
    // negative infinity is shown as "-inf".
    record.bpm = 127.456789f;
    record.peakDb = -std::numeric_limits<float>::infinity();
    EXPECT_NE(record.toString().find("BPM: 127.457,"), std::string::npos);
    // rfind with a start position of 0 only matches at the beginning, so this checks that the text
    // starts with "Peak DB: -inf,".
    EXPECT_EQ(record.toString().rfind("Peak DB: -inf,", 0), 0u);

    // chordNames must match keyName with the musical names for all 24 keys.
    for (int32_t key = 0; key < 24; ++key)
        EXPECT_EQ(chordNames[key], Quarrytone::keyName(Quarrytone::keyNamesMusical, key)) << key;
}

TEST(AnalyzerNode, LongBlocksNegativeLengthsAndRates) {
    // Blocks over 48000 frames go in pieces, allocating nothing.
    AnalyzerNode node(48000, 10);
    // The node takes 150000 frames at 48000 Hz in pieces of 48000, 48000, 48000 and 6000.
    PlanarBlock block(2, 150000, 48000);
    qt::test::fillStereoNoise(block, 1, 2);
    AudioBus bus = busOf(block.buffer);
    {
        // Every allocation made while the scope is alive is counted, so consume must allocate
        // nothing.
        qt::test::AllocationScope scope;
        EXPECT_TRUE(node.consume(bus));
        EXPECT_EQ(scope.count(), 0u);
    }
    const AnalyzerResults results = node.getResults(60, 200, 0, 0, false, 0, false, false, false);
    // The waveform has 150 bytes per second, so at 48000 Hz one byte covers 320 frames, and
    // integer division gives 150000 / 320 = 468.
    EXPECT_EQ(results.waveformSize, 150000 / 320);

    // With a negative length the node still takes one second: after 2 s of input it gives a 1-byte
    // overview and 150 waveform bytes.
    AnalyzerNode negative(44100, -5);
    PlanarBlock twoSeconds(2, 88200, 44100);
    AudioBus shortBus = busOf(twoSeconds.buffer);
    negative.consume(shortBus);
    EXPECT_EQ(negative.getResults(60, 200, 0, 0, false, 0, true, false, false).overviewSize, 1);
    EXPECT_EQ(negative.getResults(60, 200, 0, 0, false, 0, true, false, false).waveformSize, 150);

    // With a negative sample rate nothing is analysed, and the waveform stays empty.
    AnalyzerNode noRate(-44100, 5);
    noRate.consume(shortBus);
    EXPECT_EQ(noRate.getResults(60, 200, 0, 0, true, 0, true, true, true).waveformSize, 0);
}

TEST(AnalyzerNode, FramesBeyondTheLengthAreIgnored) {
    // Built for 10 s and fed 60 s: the analysis covers the first 11 s (the
    // length and one second), as TrackAnalyzer's capacity does; nothing grows.
    AnalyzerNode node(44100, 10);
    PlanarBlock block(2, 44100, 44100);
    AudioBus bus = busOf(block.buffer);
    // The offset keeps the click grid continuous across the sixty 1-second blocks.
    for (uint32_t second = 0; second < 60; ++second) {
        fillMusic(block, second * 44100);
        EXPECT_TRUE(node.consume(bus));
    }
    const AnalyzerResults results = node.getResults(60, 200, 0, 0, false, 0, true, false, true);
    // Eleven seconds at 150 bytes per second gives 1650 bytes.
    EXPECT_EQ(results.waveformSize, 1650);
    EXPECT_EQ(results.overviewSize, 11);
    EXPECT_EQ(results.bpm, 125.0f);
}

TEST(AnalyzerNode, SilenceHasNoChord) {
    AnalyzerNode node(44100, 5);
    PlanarBlock block(2, 44100 * 5, 44100);  // zero-filled
    AudioBus bus = busOf(block.buffer);
    EXPECT_TRUE(node.consume(bus));
    const AnalyzerResults results = node.getResults(60, 200, 0, 0, true, 0, true, true, true);
    // With silence no key is found, so dominantKey is -1, which gives an empty chord, and 5 s
    // still gives 5 × 150 = 750 waveform bytes.
    EXPECT_EQ(node.kit().dominantKey, -1);
    EXPECT_EQ(results.dominantChord, "");
    EXPECT_EQ(results.waveformSize, 750);
}

// Neither name creates a node or finds a node type, and none of the 13 catalogue entries has
// "Analyzer" in its type.
TEST(AnalyzerNode, TheFactoryDoesNotOfferIt) {
    QuarrytoneNodeFactory factory;
    EXPECT_EQ(factory.createNode("Analyzer", LWAnyMap()), nullptr);
    EXPECT_EQ(factory.createNode("AnalyzerNode", LWAnyMap()), nullptr);
    EXPECT_EQ(factory.findNodeType("Analyzer"), nullptr);
    const std::vector<NodeTypeInfo> catalogue = nodeCatalogue();
    EXPECT_EQ(catalogue.size(), 13u);
    for (const NodeTypeInfo& info : catalogue) EXPECT_EQ(info.type.find("Analyzer"), std::string::npos);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
