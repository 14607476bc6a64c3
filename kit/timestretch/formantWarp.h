#pragma once
// Formant correction for the pitch shifter.
//
// A pitch shift moves source bin k to bin k x ratio, and with it the spectral
// envelope (the formants of a voice or instrument). Before that move, the warp
// multiplies the source magnitudes by a smoothed gain E(k x s) / E(k), so that the
// envelope lands back where it was after the move; a final scale keeps the total
// magnitude. The correction strength `amount` (0..1) works on the log of the
// shift: s = ratio^amount, so amount 1 keeps the envelope in place, 0.5 moves it
// half the shift (in octaves), and 0 leaves it moving with the partials.
//
// The gain is smoothed by a one-pole filter that runs upward through the bins
// (y[k] = x g[k] + (1 - x) y[k-1], x = 0.01 + 0.19 x amount), four bins at a time
// through a small coefficient matrix. It therefore lags toward higher bins: by
// about 5 bins at amount 1 and about 100 at small amounts.

#include <cstdint>
#include <memory>

#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

class formantWarp {
public:
    // Gains for B = N/2 bins. Inactive until configure() makes it active.
    explicit formantWarp(int32_t N);
    ~formantWarp();
    formantWarp(const formantWarp&) = delete;
    formantWarp& operator=(const formantWarp&) = delete;

    // Sets the warp for a shift of `cents` with correction strength `amount`.
    //   - Cents from -49 to 49 count as 0.
    //   - A NaN amount counts as 0; other amounts are limited to 0..1.
    //   - Active when both are non-zero; while inactive nothing else changes.
    //   - s = exp2f(amount x cents / 1200); K = int(B / s), at most B (bins
    //     with a measured gain); step = int(s x 65536), the warp step in 16.16.
    // Allocation-free.
    void configure(int32_t cents, float amount);

    // Corrects the two channels' magnitudes in place, B bins each. Does nothing
    // while inactive or for a null array. Allocation-free.
    void process(float* magnitudesL, float* magnitudesR);

    bool isActive() const { return active; }
    int32_t bins() const { return binCount; }
    // K: bins below it get a measured gain, bins from it up get gain 0.
    int32_t warpedBins() const { return warped; }
    // The warp step in 16.16 fixed point.
    int32_t warpStep() const { return step; }
    // The smoothing filter's input weight x.
    float smoothingWeight() const { return coefficients[0]; }
    // The unsmoothed gains of the last process() call (B values).
    const float* gains() const { return gain.get(); }

    // The largest gain a bin gets before smoothing.
    static constexpr float gainCap = 500.0f;

private:
    // Five rows of four: rows 0..3 weigh inputs 0..3 of a block of four on its
    // outputs 0..3, row 4 weighs the previous output.
    alignas(16) float coefficients[20] = {};
    AlignedFloats gain;
    int32_t binCount;
    int32_t warped = 0;
    int32_t step = 0;
    bool active = false;
};

}  // namespace Quarrytone
