#pragma once
// Stereo feed-back compressor.
//
// The detector looks at the side chain (the input through a second-order
// high-pass whose cut-off the caller sets), takes the larger magnitude of the two
// channels and computes the gain reduction in a logarithmic level scale from the
// level of the previous frame after compression, so the static curve follows
// from the feed-back loop. log2 and 2^x come from the bit patterns of 32-bit
// floats; the ratio picks one of six fixed curves, each with its own threshold
// offset. Input gain, output gain and the wet/dry mix are folded into per-frame
// gains that ramp linearly over a call whenever they change.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

class Compressor : public FX {
public:
    // Decibels, -24 .. 24: gain of the wet path and of the detector.
    Param<float> inputGain{0.0f};
    // Decibels, -24 .. 24: gain of the wet and the dry path.
    Param<float> outputGain{0.0f};
    // Share of the compressed signal, 0 .. 1; the dry share is 1 - wet.
    Param<float> wet{1.0f};
    // Seconds, 0.0001 .. 1.
    Param<float> attack{0.003f};
    // Seconds, 0.1 .. 4.
    Param<float> release{0.3f};
    // Selects the first of 1.5, 2, 3, 4, 5, 10 that is at least this value (10
    // when none is, or for NaN). Never clamped or written back.
    Param<float> ratio{3.0f};
    // Decibels, -40 .. 0.
    Param<float> threshold{0.0f};
    // Hertz, 1 .. 10000: cut-off of the side-chain high-pass; 20 or less turns it off.
    Param<float> highPassCutoffFrequency{1.0f};

    explicit Compressor(uint32_t samplerate);
    ~Compressor() override;

    // Interleaved stereo; input may equal output. Each changed field is clamped
    // (a value that is not finite becomes the middle of its range) and the clamped
    // value is written back. False, output untouched, when the effect is off or an
    // argument is missing.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

    // 20 log10 of the smallest compressor gain since the last read (0 when no
    // frame was processed since), then starts a new read period. Safe from any thread.
    float readGainReductionDb();

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace Quarrytone
