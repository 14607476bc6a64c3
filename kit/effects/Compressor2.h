#pragma once
// Stereo feed-forward compressor with a soft knee, a continuous ratio, automatic
// make-up gain, a hold time before release and an optional separate side chain.
//
// The target gain of each frame comes from the larger magnitude of the frame's
// two side-chain samples through a knee-weighted power law, evaluated with a
// bit-pattern approximation of x^y; the applied gain follows the target with
// separate attack and release coefficients. There is no crossfade state: an
// enabled call applies the gain directly, and the first call after a disable
// ramps the gain back to 1.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

class Compressor2 : public FX {
public:
    // Seconds for the gain to cover 90% of a downward step, 0.00001 .. 10.
    Param<float> attack{0.05f};
    // Seconds the gain stays put after a downward step before it may rise, 0 .. 1.
    Param<float> hold{0.005f};
    // Seconds for the gain to cover 90% of an upward step, 0.00001 .. 10.
    Param<float> release{0.05f};
    // Compression ratio, 1 .. 1000.
    Param<float> ratio{4.0f};
    // Decibels, -60 .. 0.
    Param<float> threshold{-6.0f};
    // Decibels, 0 .. 12: full width of the soft knee, centred on the threshold.
    Param<float> knee{6.0f};
    // Decibels, -24 .. 24, on top of the automatic make-up.
    Param<float> makeupGain{0.0f};
    // Raise the gain so that a full-scale side chain comes out near full scale.
    Param<bool> automaticMakeup{true};

    explicit Compressor2(uint32_t samplerate);
    ~Compressor2() override;

    // The input is its own side chain.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;
    // Only the side chain (interleaved stereo, numberOfFrames frames) drives the
    // detector; only the input is scaled into the output. False, output untouched,
    // when a pointer is null, numberOfFrames is 0, or the effect is disabled with
    // its gain back at 1.
    bool processWithSidechain(const float* input, const float* sidechain, float* output,
                              uint32_t numberOfFrames);

    // 20 log10 of the smallest gain reached since the last read (never above 0),
    // then starts a new read period. Safe from any thread.
    float readGainReductionDb();

private:
    struct State;
    void updateParameters(bool force);
    std::unique_ptr<State> state;
};

}  // namespace Quarrytone
