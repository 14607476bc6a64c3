/*
 * Turns interleaved stereo audio into per-point series and then into the analyzer's results. The
 * constructor sets up a per-point clock and a 56-band filter bank and allocates the point arrays.
 * `process` splits each block into clock pieces and feeds them to the bank. On each completed
 * point, `completePoint` reads and resets the bank's sums and appends to the series, keeping
 * running maxima. `computeResults` runs once and derives tempo, levels, waveforms, overview,
 * beatgrid and key from those series and maxima; the `take` methods then hand out or keep the
 * result arrays.
 */
#include "kit/analysis/TrackAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/analysis/FirstBeat.h"
#include "kit/analysis/KeyDetection.h"
#include "kit/analysis/TempoEstimation.h"
#include "kit/analysis/TrackAnalyzerInternal.h"
#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

// Bands 0..47 step one semitone up from 110 Hz, each 1/36 octave wide; bands 48..51 feed the
// rhythm envelope and onset, and 52..54 feed the low, mid and high levels in completePoint.
void analyzerBands(float* frequencies, float* widths) {
    for (int32_t i = 0; i < 48; ++i) {
        // A2 to G#6, rounded to two decimals.
        frequencies[i] = static_cast<float>(std::round(110.0 * std::pow(2.0, i / 12.0) * 100.0) / 100.0);
        widths[i] = 0.027777778f;
    }
    const float rhythmAndLevel[8][2] = {{45.0f, 0.5f},          {135.0f, 0.5f},   {2000.0f, 0.020833334f},
                                        {9000.0f, 0.020833334f}, {70.0f, 3.0f},    {565.0f, 3.0f},
                                        {4550.0f, 3.0f},         {1000.0f, 1.0f}};
    for (int32_t i = 0; i < 8; ++i) {
        frequencies[48 + i] = rhythmAndLevel[i][0];
        widths[48 + i] = rhythmAndLevel[i][1];
    }
}

namespace track_detail {

void bpmRange(float& minimum, float& maximum) {
    // `x == x` is false only for NaN. For example, minimum 400 and maximum 200 become 300 and 200,
    // and since 300 > 200 the maximum becomes 310.
    minimum = minimum == minimum ? std::clamp(minimum, 10.0f, 300.0f) : 10.0f;
    maximum = maximum == maximum ? std::clamp(maximum, 10.0f, 500.0f) : 500.0f;
    if (minimum > maximum) maximum = minimum + 10.0f;
}

uint16_t bandLevel(float total, float scale) {
    const float level = std::fabs(total) * scale;
    // The negated test also sends NaN to 0.
    if (!(level > 0.0f)) return 0;
    if (level >= 65535.0f) return 65535;
    return static_cast<uint16_t>(level);
}

// Any level above 10921 gives 32767, so a burst level never exceeds 32767; for example, 10000
// becomes 30000.
uint16_t burstHighLevel(uint16_t high) { return high > 10921 ? uint16_t(32767) : uint16_t(high * 3); }

uint8_t byteLevel(float x) {
    // Written as a negated test, so NaN also returns 0.
    if (!(x > 0.0f)) return 0;
    if (x >= 255.0f) return 255;
    return static_cast<uint8_t>(x);
}

}  // namespace track_detail

using namespace track_detail;

namespace {

template <typename T>
T* allocateOrDie(int64_t count) {
    // Requests 16-byte alignment for count elements of T.
    return static_cast<T*>(alignedAllocateOrDie(16, static_cast<std::size_t>(count) * sizeof(T)));
}

template <typename T>
void replaceArray(T*& array, int64_t newCount, int64_t keep) {
    T* grown = allocateOrDie<T>(newCount);
    if (array != nullptr && keep > 0) std::memcpy(grown, array, static_cast<std::size_t>(keep) * sizeof(T));
    std::free(array);
    array = grown;
}

template <typename T>
T* take(T*& array, bool takeOwnership) {
    T* result = array;
    if (takeOwnership) array = nullptr;
    return result;
}

}  // namespace

TrackAnalyzer::TrackAnalyzer(unsigned sampleRate, int32_t lengthSeconds) {
    record = new (std::nothrow) TrackAnalyzerRecord();
    if (record == nullptr) std::abort();
    TrackAnalyzerRecord& r = *record;
    r.lengthSeconds = std::max(lengthSeconds, 0);
    r.capacitySeconds = capacitySecondsFor(lengthSeconds);
    r.capacityPoints = pointSlots * r.capacitySeconds;
    // When the clock does not start, the scales stay unset and process returns before consuming
    // frames, so no points are made.
    r.analysing = r.clock.start(sampleRate);
    if (r.analysing) {
        for (int32_t slot = 0; slot < pointSlots; ++slot) {
            const int32_t n = r.clock.framesPerPoint[slot];
            // Slots can hold different frame counts n, so each slot has its own scales. levelScale
            // maps a band total of n to 32767, averageScale is 1/(2n) and onsetScale is 1/(10n).
            r.levelScale[slot] = 32767.0f / static_cast<float>(n);
            r.averageScale[slot] = 1.0f / static_cast<float>(2 * int64_t(n));
            r.onsetScale[slot] = 1.0f / static_cast<float>(10 * int64_t(n));
        }
        r.pointsPerSecond = static_cast<float>(sampleRate) / static_cast<float>(r.clock.framesPerPoint[0]);
    }
    float frequencies[analyzerBandCount], widths[analyzerBandCount];
    analyzerBands(frequencies, widths);
    r.filterBank = new (std::nothrow) BandFilterBank(analyzerBandCount, frequencies, widths, sampleRate, 1);
    if (r.filterBank == nullptr) std::abort();
    // Old sizes of 0 mean nothing is copied; only the per-point and per-second series are made
    // here, while the result arrays come from computeResults.
    growBuffers(r.capacityPoints, r.capacitySeconds, 0, 0);
}

TrackAnalyzer::~TrackAnalyzer() {
    // Freeing null does nothing, so arrays already taken with ownership or never made are skipped.
    TrackAnalyzerRecord& r = *record;
    for (uint8_t* array : {r.peakWaveform, r.averageWaveform, r.lowWaveform, r.midWaveform, r.highWaveform,
                           r.notes, r.pointNotes})
        std::free(array);
    std::free(r.overview);
    for (float* array : {r.onsetCurve, r.secondAverages, r.pointAverages, r.pointPeaks, r.rhythmEnvelope})
        std::free(array);
    std::free(r.bandLevels);
    delete r.filterBank;
    delete record;
}

void TrackAnalyzer::growBuffers(int32_t newPoints, int32_t newSeconds, int32_t oldPoints, int32_t oldSeconds) {
    TrackAnalyzerRecord& r = *record;
    // Only what is stored needs to move (never more than the old arrays hold).
    const int64_t keepPoints = std::min(r.pointCount, oldPoints);
    const int64_t keepSeconds = std::min(r.secondCount, oldSeconds);
    replaceArray(r.secondAverages, newSeconds, keepSeconds);
    replaceArray(r.rhythmEnvelope, newPoints, keepPoints);
    replaceArray(r.pointAverages, newPoints, keepPoints);
    replaceArray(r.pointPeaks, newPoints, keepPoints);
    replaceArray(r.onsetCurve, newPoints, keepPoints);
    replaceArray(r.pointNotes, newPoints, keepPoints);
    // Three 16-bit levels per point (low, mid, high).
    replaceArray(r.bandLevels, 3 * int64_t(newPoints), 3 * keepPoints);
}

void TrackAnalyzer::process(const float* input, int32_t numberOfFrames, int32_t lengthSeconds) {
    TrackAnalyzerRecord& r = *record;
    // The note array became a result: nothing may be added after computeResults.
    if (r.resultsDone) return;
    // Only a non-negative length that differs from the current one is applied; the arrays grow
    // only when the new capacity is larger.
    if (lengthSeconds >= 0 && lengthSeconds != r.lengthSeconds) {
        r.lengthSeconds = lengthSeconds;
        const int32_t seconds = changedCapacitySeconds(lengthSeconds, r.pointCount);
        if (seconds > r.capacitySeconds)
            growBuffers(pointSlots * seconds, seconds, r.capacityPoints, r.capacitySeconds);
        r.capacitySeconds = seconds;
        r.capacityPoints = pointSlots * seconds;
    }
    if (input == nullptr || numberOfFrames <= 0 || !r.analysing) return;
    int32_t frames = numberOfFrames;
    // Frames beyond the point capacity are dropped.
    while (frames > 0 && r.pointCount < r.capacityPoints) {
        const int32_t take = r.clock.piece(frames);
        frames -= take;
        r.filterBank->process(input, static_cast<unsigned>(take), 0);
        // Each stereo frame is two floats.
        input += 2 * static_cast<std::size_t>(take);
        int32_t slot = 0;
        // A point completes only when the clock says so; a partial point's sums stay in the bank
        // for the next call.
        if (r.clock.advance(take, slot)) completePoint(slot);
    }
}

void TrackAnalyzer::completePoint(int32_t slot) {
    TrackAnalyzerRecord& r = *record;
    BandFilterBank& bank = *r.filterBank;
    const int32_t index = r.pointCount;

    // Burst: 7 or more of bands 36..55 more than 3 dB above the previous point.
    const float* sums = bank.bandSums();
    // burstReference holds the previous point's sums raised by 1.4125375 (+3 dB in amplitude). For
    // example, a previous sum of 1.0 gives a reference of 1.41, so 1.5 counts as louder.
    int32_t louder = 0;
    for (int32_t i = 36; i < 56; ++i)
        if (sums[i] > r.burstReference[i - 36]) ++louder;
    for (int32_t i = 36; i < 56; ++i) r.burstReference[i - 36] = sums[i] * 1.4125375f;
    const bool burst = louder >= 7;

    float* totals = r.bandTotals;
    // Bands 0..47 and 55 are never cleared, so their totals grow over the whole track (step 11
    // uses them). Bands 48..54 are zeroed below once used.
    for (int32_t i = 0; i < 56; ++i) totals[i] += sums[i];
    for (int32_t j = 0; j < 12; ++j) {
        // Chroma is read from this point's sums: the bass octave (bands 0..11) and the three
        // octaves above it folded onto 12 pitch classes.
        r.bassChroma[j] = sums[j];
        r.midChroma[j] = sums[12 + j] + sums[24 + j] + sums[36 + j];
    }
    // Cleared only after both uses above, so the next point starts from zero.
    bank.clearBandSums();

    // Notes of the bass octave and of the three octaves above it.
    const bool strongBass = normaliseChroma(r.bassChroma) > 3.0f;
    const bool strongMid = normaliseChroma(r.midChroma) > 3.0f;
    const int32_t bass = strongBass ? keyPitchClass(voteKey(r.bassChroma, r.bassResult)) : 12;
    const int32_t mid = strongMid ? keyPitchClass(voteKey(r.midChroma, r.midResult)) : 12;
    // Bass note in the high nibble and mid note in the low nibble; 12 means no strong note. For
    // example, bass 3 with no mid gives 3 x 16 + 12 = 60.
    r.pointNotes[index] = static_cast<uint8_t>(bass * 16 + mid);

    // Rhythm: the rhythm bands of this point; onset from the 2000 and 9000 Hz bands.
    r.rhythmEnvelope[index] = totals[48] + totals[49] + totals[50] + totals[51];
    // Onset begins with the rise of the 2000 and 9000 Hz band sums over the previous point's.
    float onset = (totals[50] - r.rhythmBandsBefore[2]) + (totals[51] - r.rhythmBandsBefore[3]);
    for (int32_t k = 0; k < 4; ++k) {
        r.rhythmBandsBefore[k] = totals[48 + k];
        totals[48 + k] = 0.0f;
    }

    const float average = bank.absSum() * r.averageScale[slot];
    const float peak = bank.peak();
    if (average > r.maxPointAverage) r.maxPointAverage = average;
    if (peak > r.maxPointPeak) r.maxPointPeak = peak;

    // Onset, continued: the growth of the eight lowest note bands.
    for (int32_t k = 0; k < 8; ++k) onset += totals[k] - r.lowNoteTotalsBefore[k];
    onset *= r.onsetScale[slot];
    if (burst) onset *= 2.0f;
    std::memcpy(r.lowNoteTotalsBefore, totals, sizeof r.lowNoteTotalsBefore);
    if (onset > r.maxOnset) r.maxOnset = onset;

    r.onsetCurve[index] = onset;
    r.pointAverages[index] = average;
    r.pointPeaks[index] = peak;

    // The level bands are turned into levels before totals 52..54 are zeroed below.
    uint16_t low = bandLevel(totals[52], r.levelScale[slot]);
    uint16_t middle = bandLevel(totals[53], r.levelScale[slot]);
    uint16_t high = bandLevel(totals[54], r.levelScale[slot]);
    if (burst) high = burstHighLevel(high);
    r.maxLowLevel = std::max(r.maxLowLevel, low);
    r.maxMidLevel = std::max(r.maxMidLevel, middle);
    r.maxHighLevel = std::max(r.maxHighLevel, high);
    uint16_t* levels = r.bandLevels + 3 * static_cast<std::size_t>(index);
    levels[0] = low;
    levels[1] = middle;
    levels[2] = high;
    totals[52] = totals[53] = totals[54] = 0.0f;

    // Peak and absolute sum start afresh for each point.
    bank.resetPeak();
    bank.resetAbsSum();

    r.pointCount = index + 1;
    r.secondSum += average;
    // Every pointSlots points close one second; 0.006666667 is 1/150, giving the mean of 150 point
    // averages.
    if (++r.pointsInSecond == pointSlots) {
        r.pointsInSecond = 0;
        const float secondAverage = r.secondSum * 0.006666667f;
        if (secondAverage > r.maxSecondAverage) r.maxSecondAverage = secondAverage;
        r.secondAverages[r.secondCount++] = secondAverage;
        r.secondSum = 0.0f;
    }
}

uint8_t* TrackAnalyzer::bandWaveform(int32_t kind) const {
    const TrackAnalyzerRecord& r = *record;
    uint8_t* bytes = allocateOrDie<uint8_t>(r.pointCount);
    const uint32_t largest = std::max({r.maxLowLevel, r.maxMidLevel, r.maxHighLevel});
    // The result is level x 2^30 / largest >> 22, about level x 256 / largest. For example, with
    // largest 1000 a level of 1000 gives 255 and 500 gives 127. All three bands share one maximum,
    // so they stay comparable; a maximum of 0 gives all zeros.
    const uint64_t factor = largest > 0 ? (uint64_t(1) << 30) / largest : 0;
    for (int32_t j = 0; j < r.pointCount; ++j) {
        const uint64_t scaled = (uint64_t(r.bandLevels[3 * static_cast<std::size_t>(j) + kind]) * factor) >> 22;
        bytes[j] = static_cast<uint8_t>(std::min<uint64_t>(scaled, 255));
    }
    return bytes;
}

void TrackAnalyzer::computeResults(float minimumBpm, float maximumBpm, float knownBpm, float bpmHint,
                                   bool computeBeatgrid, float firstBeatHintMs, bool computeOverview,
                                   bool computeLowMidHigh, bool computeKey) {
    TrackAnalyzerRecord& r = *record;
    // Setting the flag first also blocks further process calls.
    if (r.resultsDone) return;
    r.resultsDone = true;
    const int32_t count = r.pointCount;

    // 1. The BPM range (a NaN bound counts as the widest).
    float minimum = minimumBpm, maximum = maximumBpm;
    bpmRange(minimum, maximum);

    // 2. Tempo.
    if (knownBpm > 0.0f) {
        tempoBpm = knownBpm;
    } else {
        const float first =
            estimateTempoAutocorrelation(r.rhythmEnvelope, r.pointsPerSecond, unsigned(count), minimum, maximum);
        // Shorter tracks get a wider search: under 60 s ±5 BPM, under 120 s ±4, otherwise ±2.
        const float window = r.lengthSeconds < 60 ? 5.0f : r.lengthSeconds < 120 ? 4.0f : 2.0f;
        tempoBpm = estimateTempoHistogram(r.pointPeaks, unsigned(count), first, minimum, maximum, window);
        if (bpmHint >= minimum && std::fabs(bpmHint - tempoBpm) > 1.0f) {
            const float around = estimateTempoHistogram(r.pointPeaks, unsigned(count), bpmHint, minimum, maximum, window);
            if (std::fabs(around - bpmHint) < 2.0f) tempoBpm = around;
        }
    }

    // 3. Peak.
    r.maxPointPeak = std::min(r.maxPointPeak, 1.0f);
    peakDecibels = 20.0f * std::log10(r.maxPointPeak);

    // 4. Normalisation.
    float a = 1.0f / r.maxPointAverage;
    float p = 1.0f / r.maxPointPeak;
    float w = 255.0f / r.maxPointPeak;
    float o = 1.0f / r.maxOnset;
    // A maximum of 0 gives an infinite reciprocal; a scale of 0 then makes every normalised value
    // 0.
    if (!std::isfinite(a)) a = 0.0f;
    if (!std::isfinite(p)) p = w = 0.0f;
    if (!std::isfinite(o)) o = 0.0f;
    r.averageWaveform = allocateOrDie<uint8_t>(count);
    r.peakWaveform = allocateOrDie<uint8_t>(count);
    int32_t loudCount = 0;
    double loudSum = 0.0, totalSum = 0.0;
    for (int32_t j = 0; j < count; ++j) {
        const float u = r.pointAverages[j];
        const float v = u * a;
        // 0.17782794 is -15 dB: a point counts as loud when its average is within 15 dB of the
        // loudest point average.
        if (v > 0.17782794f) {
            ++loudCount;
            loudSum += u;
        }
        totalSum += u;
        float x = r.onsetCurve[j] * o;
        // Compresses the upper half: for example, 0.8 becomes 0.9.
        if (x > 0.5f) x = x + (1.0f - x) * 0.5f;
        r.onsetCurve[j] = x;
        r.averageWaveform[j] = byteLevel(v * 255.0f);
        // Normalised in place, so the beatgrid step below sees averages, peaks and onsets scaled
        // to the loudest point.
        r.pointAverages[j] = v;
        r.peakWaveform[j] = byteLevel(r.pointPeaks[j] * w);
        r.pointPeaks[j] = r.pointPeaks[j] * p;
    }

    // 5. Average levels.
    const double quotient = totalSum / count;
    averageDecibels = 20.0f * std::log10(static_cast<float>(quotient));
    // Loud parts need more than one eighth of the points; for example, 800 points need at least
    // 101 loud ones, or the all-points mean is used.
    if (loudCount > count / 8 && loudSum > 0.0)
        loudPartsAverageDecibels = static_cast<float>(20.0 * std::log10(loudSum / loudCount));
    else
        loudPartsAverageDecibels = static_cast<float>(20.0 * std::log10(quotient));

    // 6. Overview: dB of each completed second against the loudest.
    if (computeOverview) {
        r.overview = allocateOrDie<int8_t>(r.capacitySeconds);
        // Seconds never completed keep -128.
        std::memset(r.overview, -128, static_cast<std::size_t>(r.capacitySeconds));
        const float s = 1.0f / r.maxSecondAverage;
        const int32_t seconds = std::min(r.secondCount, r.capacitySeconds);
        for (int32_t k = 0; k < seconds; ++k) {
            const float x = 20.0f * std::log10(r.secondAverages[k] * s);
            // Truncated toward zero, so -3.7 dB stores -3; levels below -127 dB or not finite
            // store -128.
            r.overview[k] = std::isfinite(x) && x >= -127.0f && x <= 0.0f ? static_cast<int8_t>(x) : int8_t(-128);
        }
    }

    // 7. Beatgrid.
    if (computeBeatgrid) {
        float* gated = allocateOrDie<float>(count);
        std::memset(gated, 0, static_cast<std::size_t>(count) * sizeof(float));
        gateOnsets(r.onsetCurve, gated, count, 5, 20);
        firstBeatMs = static_cast<float>(locateFirstBeat(tempoBpm, unsigned(count), gated, r.pointAverages,
                                                         r.pointPeaks, static_cast<double>(firstBeatHintMs)));
        std::free(gated);
    }

    // 8, 9. Sizes; the note array becomes a result.
    waveformBytes = count;
    overviewBytes = r.capacitySeconds;
    // The note array moves to the results; clearing pointNotes keeps the destructor from freeing
    // it twice.
    r.notes = r.pointNotes;
    r.pointNotes = nullptr;

    // 10. Band waveforms, sharing one maximum.
    if (computeLowMidHigh) {
        r.lowWaveform = bandWaveform(0);
        r.midWaveform = bandWaveform(1);
        r.highWaveform = bandWaveform(2);
    }

    // 11. Key of the whole track; none without any energy in the note bands
    // (an empty chroma would vote for A major).
    if (computeKey) {
        for (int32_t i = 0; i < 12; ++i)
            r.notesChroma[i] = r.bandTotals[i] + r.bandTotals[i + 12] + r.bandTotals[i + 24] + r.bandTotals[i + 36];
        const float energy = normaliseChroma(r.notesChroma);
        dominantKey = energy == 0.0f ? -1 : voteKey(r.notesChroma, r.keyResult);
    }
}

// Each take returns the record's array or null, and with ownership clears it from the record.
uint8_t* TrackAnalyzer::takePeakWaveform(bool takeOwnership) { return take(record->peakWaveform, takeOwnership); }
uint8_t* TrackAnalyzer::takeAverageWaveform(bool takeOwnership) {
    return take(record->averageWaveform, takeOwnership);
}
uint8_t* TrackAnalyzer::takeLowWaveform(bool takeOwnership) { return take(record->lowWaveform, takeOwnership); }
uint8_t* TrackAnalyzer::takeMidWaveform(bool takeOwnership) { return take(record->midWaveform, takeOwnership); }
uint8_t* TrackAnalyzer::takeHighWaveform(bool takeOwnership) { return take(record->highWaveform, takeOwnership); }
uint8_t* TrackAnalyzer::takeNotes(bool takeOwnership) { return take(record->notes, takeOwnership); }
int8_t* TrackAnalyzer::takeOverview(bool takeOwnership) { return take(record->overview, takeOwnership); }

}  // namespace Quarrytone
