#pragma once
// Stereo look-ahead peak limiter.
//
// The signal is delayed by 32 frames; the larger channel magnitude drives a
// 32-frame peak hold and an envelope with a fixed 1 ms attack and a settable
// release, and the delayed signal is divided by that envelope. Peaks come out
// near the ceiling, and everything below the threshold is raised by the
// difference between ceiling and threshold.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

class Limiter : public FX {
public:
    // Decibels, -40 .. 0: output peaks settle 0.5 dB below it.
    Param<float> ceiling{0.0f};
    // Decibels, -40 .. 0: limiting starts 0.5 dB below it.
    Param<float> threshold{0.0f};
    // Seconds, 0.001 .. 1: the envelope's release time constant.
    Param<float> release{0.05f};

    // Frames of look-ahead delay.
    static constexpr uint32_t lookAheadFrames = 32;

    explicit Limiter(uint32_t samplerate);
    ~Limiter() override;

    // Interleaved stereo; input may equal output. Each changed field is clamped
    // (a value that is not finite becomes the middle of its range) and the clamped
    // value is written back. False, output untouched, when the effect is off or an
    // argument is missing.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

    // 20 log10 of the smallest gain (1 / envelope) since the last read, so never
    // above 0; then starts a new read period. Safe from any thread.
    float readGainReductionDb();

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace Quarrytone
