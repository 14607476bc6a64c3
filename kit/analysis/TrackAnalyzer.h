#pragma once
// TrackAnalyzer: the kit's offline music analyzer.
//
// Fed one track as interleaved stereo float in blocks of any size, in order,
// it computes in one call (`computeResults`) the track's peak level, average
// level and the average level of its loud parts (dB), its tempo (BPM), where its
// beatgrid starts (ms), its key, and byte arrays for displays: peak, average and
// three band (low, mid, high) waveforms and per-point notes at 150 points per
// second, and an overview of one byte per second.
//
// Analysis works on points of 1/150 second: every point runs through a 56-band
// filter bank (note bands A2..G#6 at 1/36 octave, rhythm and level bands) and
// leaves a handful of values per point; `computeResults` derives everything
// from these series.
//
// Life: built (arrays sized for lengthSeconds + 1 seconds) -> fed (`process`,
// any number of calls; each may declare a new length) -> `computeResults` once
// (later calls change nothing) -> result arrays taken or left -> destroyed.
// A `process` call after `computeResults` consumes nothing. Audio beyond the
// capacity, and the last incomplete point, are not analysed.
//
// Limits of the inputs:
// - Below 150 Hz a point would hold no frame: such an analyzer analyses nothing
//   (no points; its tempo is 0 and its arrays are empty).
// - A negative length counts as 0; the capacity is at most 14,316,557 seconds
//   (150 points each still fit int32). A new length never takes the capacity
//   below what is already stored.
// - Samples that are not finite count as 0; band levels saturate at 65535.
// - `computeResults` takes a NaN minimum BPM as 10 and a NaN maximum as 500; a
//   first-beat hint that is not finite counts as none.
//
// Result arrays are 16-byte aligned. Taken with takeOwnership true, an array
// belongs to the caller, who frees it with the kit's aligned free, std::free.
// A failed allocation anywhere ends the process (abort).
//
// One thread at a time; no locks.

#include <cstdint>

namespace Quarrytone {

struct TrackAnalyzerRecord;

class TrackAnalyzer {
public:
    TrackAnalyzer(unsigned sampleRate, int32_t lengthSeconds);
    ~TrackAnalyzer();
    TrackAnalyzer(const TrackAnalyzer&) = delete;
    TrackAnalyzer& operator=(const TrackAnalyzer&) = delete;

    // Results, valid after computeResults.
    float peakDecibels = -1000.0f;              // 20 log10 of the largest |sample| (at most 0)
    float averageDecibels = -1000.0f;           // 20 log10 of the mean point average
    float loudPartsAverageDecibels = -1000.0f;  // the same over the loud points
    float tempoBpm = 0.0f;                      // known, or estimated (0.01 BPM steps); 0 = none
    float firstBeatMs = 0.0f;                   // beatgrid start; 0 when not computed or not found
    int32_t dominantKey = -1;                   // key index 0..23 (KeyDetection.h); -1 = not computed, or no
                                                // energy at all in the note bands (silence)
    int32_t waveformBytes = 0;                  // points: the size of every per-point array
    int32_t overviewBytes = 0;                  // seconds of capacity: the size of the overview

    // Adds numberOfFrames interleaved stereo frames. A lengthSeconds of 0 or more
    // that differs from the current one declares a new expected length (the
    // arrays grow when it is longer); -1 keeps it. A null input or a frame count
    // of 0 or less adds nothing (the length still applies).
    void process(const float* input, int32_t numberOfFrames, int32_t lengthSeconds);

    // Computes every result from the points so far; runs once. minimumBpm is
    // limited to 10..300 and maximumBpm to 10..500 (maximum = minimum + 10 when
    // the minimum is above it). knownBpm > 0 is taken as the tempo. A bpmHint of
    // at least the minimum that differs from the estimate by more than 1 makes a
    // search around the hint, whose result wins when within 2 BPM of the hint.
    // The switches turn on the beatgrid (with its hint in ms), the overview, the
    // band waveforms and the key.
    void computeResults(float minimumBpm, float maximumBpm, float knownBpm, float bpmHint, bool computeBeatgrid,
                        float firstBeatHintMs, bool computeOverview, bool computeLowMidHigh, bool computeKey);

    // The result arrays (waveformBytes bytes each; the overview overviewBytes
    // signed bytes), or null when not produced or already taken.
    uint8_t* takePeakWaveform(bool takeOwnership);
    uint8_t* takeAverageWaveform(bool takeOwnership);
    uint8_t* takeLowWaveform(bool takeOwnership);
    uint8_t* takeMidWaveform(bool takeOwnership);
    uint8_t* takeHighWaveform(bool takeOwnership);
    uint8_t* takeNotes(bool takeOwnership);
    int8_t* takeOverview(bool takeOwnership);

private:
    friend struct TrackAnalyzerTestAccess;

    void growBuffers(int32_t newPoints, int32_t newSeconds, int32_t oldPoints, int32_t oldSeconds);
    // Steps 3..15 for the point just completed in `slot`.
    void completePoint(int32_t slot);
    uint8_t* bandWaveform(int32_t kind) const;

    TrackAnalyzerRecord* record;
};

// The 56 bands of the analyzer's filter bank.
inline constexpr int32_t analyzerBandCount = 56;
// Centre frequencies (Hz) and widths (octaves) of the 56 bands.
void analyzerBands(float* frequencies, float* widths);

namespace track_detail {

// The BPM range of computeResults: a NaN minimum counts as 10 and a NaN
// maximum as 500; the minimum is limited to 10..300, the maximum to 10..500, and
// a maximum below the minimum becomes minimum + 10.
void bpmRange(float& minimum, float& maximum);
// A band level: |total| x scale truncated, saturated to 0..65535.
uint16_t bandLevel(float total, float scale);
// The high band level of a burst point.
uint16_t burstHighLevel(uint16_t high);
// x truncated to a byte, limited to 0..255 (NaN gives 0).
uint8_t byteLevel(float x);

}  // namespace track_detail

}  // namespace Quarrytone
