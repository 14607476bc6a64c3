#pragma once
// Onset detection for the phase vocoder. Once per analysis frame the time
// stretcher asks whether the frame starts a percussive event, so that it can
// reset its phases there and keep attacks sharp, and whether the frame is silent.
//
// The detector looks at the lowest quarter of the spectrum (bins 0..N/4-1, up to
// a quarter of the sample rate) with the two channels' magnitudes summed, and
// combines two measures:
//   - the share of bins that rose by 3 dB or more since the previous frame (bins
//     at zero in both frames count as rising) among the non-silent bins;
//   - a peak of a high-frequency-weighted energy (sum of magnitude x bin) against
//     running percentiles of its recent history.
//
// Magnitudes and sums that are not finite count as 0, so that one bad frame
// cannot poison the percentile history for good.

#include <cstdint>
#include <memory>

#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

// A sliding window over the last 19 values that answers one fixed percentile.
// The window starts filled with zeros.
class runningPercentile {
public:
    static constexpr int32_t windowSize = 19;

    // rank = int(19 x percent / 100), limited to 0..18 (16 for 85, 17 for 90);
    // a percent that is not a number gives rank 0.
    explicit runningPercentile(float percent);

    // Drops the oldest value, takes `value` in and returns the value at the rank
    // among the 19 held values (ascending). A NaN is taken as 0: it has no place
    // in the ordering. Allocation-free.
    float push(float value);

    // Back to 19 zeros; the rank stays.
    void reset();

    int32_t rank() const { return rankIndex; }
    // The 19 held values in ascending order.
    const float* sortedValues() const { return sorted; }
    // The 19 held values in arrival order, the oldest at `writePosition()`.
    const float* ringValues() const { return ring; }
    uint32_t writePosition() const { return writeIndex; }

private:
    int32_t rankIndex;
    uint32_t writeIndex;
    float ring[windowSize];
    float sorted[windowSize];
};

class transientDetector {
public:
    // 3 dB in amplitude: a bin counts as rising when it reaches this multiple of
    // its previous level.
    static constexpr float riseFactor = 1.4125376f;

    // Analyses B = N/4 bins per channel.
    explicit transientDetector(uint32_t N);
    ~transientDetector();
    transientDetector(const transientDetector&) = delete;
    transientDetector& operator=(const transientDetector&) = delete;

    // One analysis frame: reads B magnitudes of each channel (a null array reads
    // as zeros). Returns the transient value:
    //   - the first frame after construction or reset(): 1.0, percussive, and
    //     `silent` is left as the caller set it;
    //   - otherwise the share of rising bins when it is above 0.35 (percussive),
    //     else 0.5 at a peak of the weighted-energy onset or 0 (not percussive).
    // `silent` is true when no bin's summed magnitude is above 1e-8. The second
    // frame counts every bin as rising. Allocation-free.
    float analyse(const float* magnitudesL, const float* magnitudesR, bool& silent, bool& percussive);

    // Makes the next frame a first frame again and clears the onset history (both
    // percentiles, the previous weighted sum and onset). The previous magnitudes
    // and the onset rise count stay. Does nothing while a first frame is pending.
    void reset();

    int32_t bins() const { return binCount; }

    // Inspection, for tests and diagnostics.
    const runningPercentile& energyPercentile() const { return p85; }
    const runningPercentile& differencePercentile() const { return p90; }
    const float* previousMagnitudes() const { return previous.get(); }
    float previousWeightedSum() const { return previousSum; }
    float previousOnset() const { return previousOnsetValue; }
    uint32_t onsetRiseCount() const { return riseCount; }
    bool firstFramePending() const { return firstFrame; }

private:
    // The weighted energy is summed in this many interleaved partial sums.
    static constexpr int32_t kLanes = 8;
    // analyse's bin loop over whole groups of eight bins (SSE2 builds).
    int32_t sumBinsSse2(const float* magnitudesL, const float* magnitudesR, float* prev, float factor, float* lanes,
                        int32_t& nonSilent, int32_t& rising) const;

    runningPercentile p85;
    runningPercentile p90;
    AlignedFloats previous;
    float previousSum = 0.0f;
    float previousOnsetValue = 0.0f;
    uint32_t riseCount = 0;
    int32_t binCount;
    bool firstFrame = true;
    bool secondFrame = false;
};

}  // namespace Quarrytone
