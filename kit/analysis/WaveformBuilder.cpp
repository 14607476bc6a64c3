/*
 * Records the largest finite sample magnitude of each point of an interleaved stereo track, then
 * scales those peaks into one byte per point. The constructor starts the PointClock from the
 * sample rate and sizes the peak array from the length. Process cuts each block into pieces that
 * end at point boundaries and stores a peak whenever a point completes. MakeWaveform scales every
 * stored peak against the loudest one, and takeWaveform hands the bytes out, with or without
 * ownership.
 */
#include "kit/analysis/WaveformBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/analysis/AnalysisPoints.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

struct WaveformBuilderRecord {
    float* peakArray = nullptr;
    uint8_t* byteWaveform = nullptr;
    float pointPeak = 0.0f;
    float maxPeak = 0.0f;
    PointClock clock;  // frames per point of each slot, the current slot and its frames left
    int32_t capacityPoints = 0;
    int32_t pointCount = 0;
    int32_t lengthSeconds = 0;
    bool analysing = false;
};

namespace {

// Largest |x| of count samples, leaving out the ones that are not finite.
float finitePeak(const float* samples, std::size_t count) {
    // The fast path is kept when its result is below infinity; an infinite or NaN result (NaN
    // fails the comparison) falls through to a scan that skips those samples.
    const float peak = peakAbs(samples, static_cast<uint32_t>(count));
    if (peak < INFINITY) return peak;
    float finite = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        if (magnitude < INFINITY && magnitude > finite) finite = magnitude;
    }
    return finite;
}

}  // namespace

WaveformBuilder::WaveformBuilder(unsigned sampleRate, int32_t lengthSeconds) {
    record = new (std::nothrow) WaveformBuilderRecord();
    if (record == nullptr) std::abort();
    WaveformBuilderRecord& r = *record;
    r.analysing = r.clock.start(sampleRate);
    r.lengthSeconds = std::max(lengthSeconds, 0);
    r.capacityPoints = pointSlots * capacitySecondsFor(lengthSeconds);
    r.peakArray = static_cast<float*>(alignedAllocateOrDie(16, static_cast<std::size_t>(r.capacityPoints) * sizeof(float)));
}

WaveformBuilder::~WaveformBuilder() {
    std::free(record->peakArray);
    std::free(record->byteWaveform);
    delete record;
}

void WaveformBuilder::process(const float* input, int32_t numberOfFrames, int32_t lengthSeconds) {
    WaveformBuilderRecord& r = *record;
    if (lengthSeconds >= 0 && lengthSeconds != r.lengthSeconds) {
        r.lengthSeconds = lengthSeconds;
        // The length is updated even when input is null, so a call with no frames can declare a
        // length on its own.
        const int32_t capacity = pointSlots * changedCapacitySeconds(lengthSeconds, r.pointCount);
        if (capacity > r.capacityPoints) {
            float* grown = static_cast<float*>(alignedAllocateOrDie(16, static_cast<std::size_t>(capacity) * sizeof(float)));
            // Only the first pointCount entries are copied, since entries past them are never
            // read.
            std::memcpy(grown, r.peakArray, static_cast<std::size_t>(r.pointCount) * sizeof(float));
            std::free(r.peakArray);
            r.peakArray = grown;
        }
        r.capacityPoints = capacity;
    }
    if (input == nullptr || numberOfFrames <= 0 || !r.analysing) return;
    int32_t frames = numberOfFrames;
    // Once capacity is full, the remaining frames of this and later calls are dropped.
    while (frames > 0 && r.pointCount < r.capacityPoints) {
        const int32_t take = r.clock.piece(frames);
        frames -= take;
        // A piece holds take frames, which is 2 x take floats; pointPeak keeps growing across
        // pieces and calls until its point completes.
        r.pointPeak = std::max(r.pointPeak, finitePeak(input, 2 * static_cast<std::size_t>(take)));
        input += 2 * static_cast<std::size_t>(take);
        int32_t slot = 0;
        if (!r.clock.advance(take, slot)) continue;
        r.maxPeak = std::max(r.maxPeak, r.pointPeak);
        r.peakArray[r.pointCount++] = r.pointPeak;
        r.pointPeak = 0.0f;
    }
}

int32_t WaveformBuilder::makeWaveform() {
    WaveformBuilderRecord& r = *record;
    std::free(r.byteWaveform);
    r.byteWaveform = static_cast<uint8_t*>(alignedAllocateOrDie(16, static_cast<std::size_t>(r.pointCount)));
    // If the loudest peak is 0.5, the scale is 510, so a point at 0.25 gives 127.5 to byteLevel.
    // An all-silent track gets scale 0.
    const float scale = r.maxPeak > 0.0f ? 255.0f / r.maxPeak : 0.0f;
    for (int32_t i = 0; i < r.pointCount; ++i) r.byteWaveform[i] = track_detail::byteLevel(r.peakArray[i] * scale);
    waveformBytes = r.pointCount;
    return r.pointCount;
}

uint8_t* WaveformBuilder::takeWaveform(bool takeOwnership) {
    uint8_t* waveform = record->byteWaveform;
    // Without ownership the builder keeps the buffer and frees it on destruction or on the next
    // makeWaveform.
    if (takeOwnership) record->byteWaveform = nullptr;
    return waveform;
}

}  // namespace Quarrytone
