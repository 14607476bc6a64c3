/*
 * Feeds stereo blocks from a sink bus to a kit TrackAnalyzer, then converts its computed results
 * into an AnalyzerResults record with the key shown as a chord name. consume passes each
 * interleaved block to the analyzer through the scratch buffer. getResults asks the analyzer to
 * compute its results and copies its result fields into the record.
 */
#include "extension/AnalyzerNode.h"

#include <sstream>

#include "extension/EffectNodeFrame.h"

namespace loomwire::extensions::quarrytone {

// The index is the analyzer's dominant key: 0 to 11 are major chords and 12 to 23 are the matching
// minor chords.
const char* const chordNames[24] = {"A",  "A#",  "B",  "C",  "C#",  "D",  "D#",  "E",  "F",  "F#",  "G",  "G#",
                                    "Am", "A#m", "Bm", "Cm", "C#m", "Dm", "D#m", "Em", "Fm", "F#m", "Gm", "G#m"};

std::string AnalyzerResults::toString() const {
    std::ostringstream text;
    text << "Peak DB: " << peakDb << ", " << "Average DB: " << averageDb << ", "
         << "Average DB of loud parts: " << loudPartsAverageDb << ", " << "BPM: " << bpm << ", "
         << "Beatgrid Start (ms): " << beatgridStartMs << ", " << "Dominant Chord: " << dominantChord << ", "
         << "Waveform Size (bytes): " << waveformSize << ", " << "Overview Size (bytes): " << overviewSize;
    return text.str();
}

// A negative sample rate is clamped to 0 instead of wrapping to a huge unsigned value.
AnalyzerNode::AnalyzerNode(int sampleRate, int lengthSeconds)
    : analyzer(std::make_unique<Quarrytone::TrackAnalyzer>(sampleRate < 0 ? 0u : static_cast<unsigned>(sampleRate),
                                                           lengthSeconds)),
      scratch(2, scratchFrames) {
    name = "AnalyzerNode";
}

AnalyzerNode::~AnalyzerNode() = default;

bool AnalyzerNode::setBusFormats(AudioBusFormat& inputFormat) { return inputFormat.numberOfChannels == 2; }

bool AnalyzerNode::consume(AudioBus& inputBus) {
    if (inputBus.buffer == nullptr) return true;
    feedStereoPath(*inputBus.buffer, scratch, [this](float* interleaved, uint32_t frames) {
        // The last argument, -1, is passed unchanged on every block.
        analyzer->process(interleaved, static_cast<int32_t>(frames), -1);
        return false;
    });
    return true;
}

AnalyzerResults AnalyzerNode::getResults(float minimumBpm, float maximumBpm, float knownBpm, float bpmHint,
                                         bool beatgrid, float beatgridValue, bool overview, bool lowMidHigh,
                                         bool key) {
    // The results have to be computed before the fields below are read, because they are copied
    // from the analyzer afterwards.
    analyzer->computeResults(minimumBpm, maximumBpm, knownBpm, bpmHint, beatgrid, beatgridValue, overview,
                             lowMidHigh, key);
    AnalyzerResults results;
    results.peakDb = analyzer->peakDecibels;
    results.averageDb = analyzer->averageDecibels;
    results.loudPartsAverageDb = analyzer->loudPartsAverageDecibels;
    results.bpm = analyzer->tempoBpm;
    results.beatgridStartMs = analyzer->firstBeatMs;
    const int32_t index = analyzer->dominantKey;
    // An index outside 0 to 23 gives an empty chord name instead of reading past the table.
    results.dominantChord = index >= 0 && index < 24 ? chordNames[index] : "";
    results.waveformSize = analyzer->waveformBytes;
    results.overviewSize = analyzer->overviewBytes;
    return results;
}

}  // namespace loomwire::extensions::quarrytone
