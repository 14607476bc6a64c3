#pragma once
// The private record of a TrackAnalyzer (TrackAnalyzer.h). Arrays are 16-byte
// aligned and not zero-filled: only the entries below pointCount (per point) and
// secondCount (per second) are ever read.

#include <cstdint>

#include "kit/analysis/AnalysisPoints.h"
#include "kit/analysis/BandFilterBank.h"

namespace Quarrytone {

struct TrackAnalyzerRecord {
    // Results (owned until taken).
    uint8_t* peakWaveform = nullptr;
    uint8_t* averageWaveform = nullptr;
    uint8_t* lowWaveform = nullptr;
    uint8_t* midWaveform = nullptr;
    uint8_t* highWaveform = nullptr;
    uint8_t* notes = nullptr;  // pointNotes once handed over as a result
    int8_t* overview = nullptr;

    // Per point: bass pitch class x 16 + mid pitch class (12 = none).
    uint8_t* pointNotes = nullptr;

    PointClock clock;  // frames per point of each slot, the current slot and its frames left
    float averageScale[pointSlots] = {};  // 1 / (2n)
    float onsetScale[pointSlots] = {};    // 1 / (10n)
    float levelScale[pointSlots] = {};    // 32767 / n

    float bandTotals[56] = {};
    float lowNoteTotalsBefore[8] = {};
    float rhythmBandsBefore[4] = {};
    float burstReference[20] = {};
    float bassChroma[12] = {};
    float midChroma[12] = {};
    float notesChroma[12] = {};  // the track's chroma (key)
    uint8_t bassResult[24] = {};
    uint8_t midResult[24] = {};
    uint8_t keyResult[24] = {};
    uint16_t maxLowLevel = 0, maxMidLevel = 0, maxHighLevel = 0;

    BandFilterBank* filterBank = nullptr;

    float* onsetCurve = nullptr;
    float* secondAverages = nullptr;
    float* pointAverages = nullptr;
    float* pointPeaks = nullptr;
    float* rhythmEnvelope = nullptr;
    uint16_t* bandLevels = nullptr;  // low, mid, high per point

    float maxPointAverage = 0.0f, maxPointPeak = 0.0f;
    float secondSum = 0.0f;
    float maxSecondAverage = 0.0f;
    float maxOnset = 0.0f;
    float pointsPerSecond = 0.0f;

    int32_t capacityPoints = 0;
    int32_t pointCount = 0;
    int32_t secondCount = 0;
    int32_t pointsInSecond = 0;
    int32_t capacitySeconds = 0;
    int32_t lengthSeconds = 0;
    bool analysing = false;  // the rate gives points of at least one frame
    bool resultsDone = false;
};

}  // namespace Quarrytone
