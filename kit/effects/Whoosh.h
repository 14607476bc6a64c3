#pragma once
// Low-passed white noise added to a stereo signal.
//
// Two independent noise generators, one per side, feed a resonant low-pass
// (Q 2) whose cut-off is `frequency`; the filtered noise is added to the input
// at `wet` times a level factor that falls for cut-offs above 1000 Hz. The
// input always passes at full level. There is no sweep of its own: a sweep is
// `frequency` changed from block to block.
//
// Switching on ramps the noise gain from 0 to its level over the whole call;
// switching off ramps it from the level it had to 0 over the whole call, then
// the effect resets (generators reseeded, filter cleared), so every run that
// starts from a reset produces the same noise.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

class Whoosh : public FX {
public:
    // Noise level; 0 .. 1. A value that is not finite is ignored (the previous
    // level stays in force; the field keeps what was written).
    Param<float> wet{0.4f};
    // Low-pass cut-off in Hz; 20 .. 20000. Above 1000 Hz it also lowers the
    // noise level (0.3 at 1000 Hz and below, down to 0.15 from 10500 Hz). The
    // filter is designed at no more than samplerate x 20000 / 44100 (and below
    // samplerate / 2), so a cut-off near or above the Nyquist frequency keeps the
    // filter stable and well behaved in a sweep, and at no less than
    // samplerate / 19200, where float coefficients still hold the poles inside
    // the unit circle; from 44100 to 384000 Hz the whole range is designed as
    // asked. The field and the level keep the 20..20000 value. A value that is
    // not finite is ignored.
    Param<float> frequency{500.0f};

    // Frames of silence read at a time in place of a null input.
    static constexpr uint32_t zeroBufferFrames = 512;

    explicit Whoosh(uint32_t initialSamplerate);
    ~Whoosh() override;

    // Interleaved stereo; output may equal input; input may be null (the output
    // is then the filtered noise alone). False (nothing written) when the effect
    // is off, output is null or numberOfFrames is 0.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

private:
    struct Internals;
    void reset();
    // Designs the low-pass in double at min(cutoff, rate x 20000 / 44100,
    // rate / 2 - 1), but not below rate / 19200; a rate of 0 .. 3 gives a filter
    // that outputs nothing.
    void setLowPass(uint32_t rate, float cutoff, float resonance);

    std::unique_ptr<Internals> internals;
};

// The noise level factor of a cut-off in 20 .. 20000 Hz: 0.3 up to 1000 Hz, then
// 0.3 x (1 - (cutoff - 1000) / 19000), not below 0.15.
float whooshFrequencyLevel(float cutoff);

}  // namespace Quarrytone
