#pragma once
// BandFilterBank: many second-order band-pass filters over one signal.
//
// The interleaved stereo input is summed to mono (left + right) and run through
// `bandCount` band-passes; each band accumulates the sum of its absolute output
// until `clearBandSums`. The bank also measures the input itself: the peak of
// |left| and |right| (until `resetPeak`) and the sum of |left| + |right| with the
// frame count (until `resetAbsSum`).
//
// Bands go four at a time: every group of four shares one `bandBlock` of
// four-lane coefficients and states, and a `process` call runs the whole input
// block once per group (one four-wide step per frame). Bands beyond the last
// whole group of four are not filtered and keep a band sum of 0.
//
// Several coefficient sets may be built (for instance for different band
// layouts); `process` filters with the set it is given. A set index outside
// 0..setCount-1 processes nothing.
//
// Filter of a band with centre f and width bw octaves at rate fs:
//   w0 = 2 pi f / fs, alpha = sin(w0) sinh(ln2/2 bw w0 / sin(w0)),
//   y[n] = b0 x[n] + b2 x[n-2] + a1 y[n-1] + a2 y[n-2] with
//   b0 = alpha / (2 (1 + alpha)), b2 = -b0, a1 = 2 cos(w0) / (1 + alpha),
//   a2 = -(1 - alpha) / (1 + alpha)
// (computed in double, stored in float; a non-finite coefficient becomes 0).
// The gain at the centre is 0.5 on the mono sum, so a sine of amplitude A on
// both channels gives the band an output of amplitude A.
//
// Samples that are not finite enter as 0 everywhere (filters, sums, peak), so
// one bad sample never poisons a filter for the rest of a track.
//
// One thread at a time; no locks. Only the constructor allocates (a failure
// ends the process).

#include <cstdint>

#include "kit/foundation/Float4.h"

namespace Quarrytone {

// Coefficients and states of four bands, one lane each.
struct bandBlock {
    v4 b0, b2, a1, a2;  // coefficients
    v4 s1, s2;          // filter states
    v4 y;               // last output
};

struct BandPassCoefficients {
    float b0 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// The band-pass of a band (see the top of this file).
BandPassCoefficients bandPassCoefficients(double rate, double frequency, double widthOctaves);

struct BandFilterBankState {
    bandBlock* blocks = nullptr;  // setCount x groupCount
    float* widths = nullptr;      // setCount x bandCount, octaves
    float* frequencies = nullptr; // setCount x bandCount, Hz
    float* bandSums = nullptr;    // bandCount
    float groupScale = 0.0f;      // 1 / groupCount
    float peak = 0.0f;
    float absoluteSum = 0.0f;
    uint64_t frameCount = 0;
    int32_t groupCount = 0;
    int32_t setCount = 1;
    int32_t bandCount = 0;
    unsigned coefficientRate = 0;  // rate the coefficients were built for
};

class BandFilterBank {
public:
    // `freqs` and `widths` hold setCount x bandCount values (set-major); a
    // setCount below 2 means 1. Builds the coefficients for `samplerate`.
    BandFilterBank(unsigned bandCount, const float* freqs, const float* widths, unsigned samplerate,
                   unsigned setCount = 1);
    ~BandFilterBank();
    BandFilterBank(const BandFilterBank&) = delete;
    BandFilterBank& operator=(const BandFilterBank&) = delete;

    // The rate the coefficients must match. The owner may change it; the next
    // `process` then rebuilds the coefficients and restarts every filter from
    // silence.
    unsigned samplerate;

    // Filters numberOfFrames interleaved stereo frames with set `setIndex` and
    // adds to the band sums, the peak, the absolute sum and the frame count.
    // Filter states carry over from call to call. A null input, or a set index
    // out of range, does nothing.
    void process(const float* input, unsigned numberOfFrames, int32_t setIndex);
    // As `process`, but each band's sum is overwritten with |y| of the block's
    // last frame.
    void processLatest(const float* input, unsigned numberOfFrames, int32_t setIndex);

    // The bandCount band sums (owned by the bank, valid while it lives).
    const float* bandSums() const { return state->bandSums; }
    void clearBandSums();
    // Sum of |left| + |right| since the last resetAbsSum.
    float absSum() const { return state->absoluteSum; }
    void resetAbsSum();
    float peak() const { return state->peak; }
    void resetPeak() { state->peak = 0.0f; }
    // absSum / frameCount in double; 0 before the first frame.
    double averageAbs() const;

    // Recomputes every band of every set for `rate` and clears the filter states.
    void rebuild(unsigned rate);

    int32_t bandCount() const { return state->bandCount; }
    int32_t groupCount() const { return state->groupCount; }
    int32_t setCount() const { return state->setCount; }
    float groupScale() const { return state->groupScale; }
    uint64_t frameCount() const { return state->frameCount; }
    unsigned coefficientRate() const { return state->coefficientRate; }
    // Coefficients and states of group `group` of set `set` (for tests).
    const bandBlock& block(int32_t set, int32_t group) const {
        return state->blocks[set * state->groupCount + group];
    }

private:
    template <bool latest>
    void run(const float* input, unsigned numberOfFrames, int32_t setIndex);

    BandFilterBankState* state;
};

}  // namespace Quarrytone
