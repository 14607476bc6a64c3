#pragma once
// AnalyzerNode: a sink that feeds every block it consumes to the kit's
// TrackAnalyzer, and on request reports the analysis as a small record:
// loudness, tempo, beatgrid start, the dominant key as a chord name and the
// sizes of the waveform data.
//
// The factory does not offer it: a program builds it directly with the sample
// rate and the expected length of the material in seconds, negotiates a stereo
// bus with setBusFormats, hands it blocks with consume and finally calls
// getResults. It registers no property, configuration or action.
//
// The analysis covers the length given at construction and one second more:
// frames beyond that are ignored, and nothing grows (consume keeps the length;
// the results then describe the first length + 1 seconds only).
//
// - setBusFormats accepts exactly two channels.
// - consume feeds a two-channel block (any layout; blocks longer than 48000
//   frames in consecutive pieces of 48000) and always returns true; a block of
//   any other channel count feeds nothing.
// - getResults hands its nine arguments unchanged to
//   TrackAnalyzer::computeResults. The analysis is computed on the first call
//   only: later calls return the same record, and blocks consumed after it are
//   not analysed. The chord of "no key" (key detection off, or silence) is "".
// - A negative sample rate counts as 0, which analyses nothing.
//
// consume runs on the audio thread and allocates nothing; getResults must not
// run during a consume. No lock, no atomic.

#include <cstdint>
#include <memory>
#include <string>

#include "AudioData/AudioData.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "loomwire/LoomwireSDK.h"

namespace loomwire::extensions::quarrytone {

struct AnalyzerResults {
    float peakDb = 0.0f;
    float averageDb = 0.0f;
    float loudPartsAverageDb = 0.0f;
    float bpm = 0.0f;
    float beatgridStartMs = 0.0f;
    std::string dominantChord;
    int32_t waveformSize = 0;
    int32_t overviewSize = 0;

    // "Peak DB: -3.5, Average DB: -10, ..., Overview Size (bytes): 11".
    std::string toString() const;
};

// Chord names by key index: "A" .. "G#" (major, 0..11), "Am" .. "G#m" (12..23).
extern const char* const chordNames[24];

class AnalyzerNode : public SingleBusAudioSinkNode {
public:
    AnalyzerNode(int sampleRate, int lengthSeconds);
    ~AnalyzerNode() override;

    using SingleBusAudioSinkNode::consume;
    using SingleBusAudioSinkNode::setBusFormats;

    bool setBusFormats(AudioBusFormat& inputFormat) override;
    bool consume(AudioBus& inputBus) override;

    // beatgridValue: the first-beat hint in ms (0 = none).
    AnalyzerResults getResults(float minimumBpm, float maximumBpm, float knownBpm, float bpmHint, bool beatgrid,
                               float beatgridValue, bool overview, bool lowMidHigh, bool key);

    // The analyzer, for tests.
    Quarrytone::TrackAnalyzer& kit() { return *analyzer; }

private:
    std::unique_ptr<Quarrytone::TrackAnalyzer> analyzer;
    AudioData<float> scratch;
};

}  // namespace loomwire::extensions::quarrytone
