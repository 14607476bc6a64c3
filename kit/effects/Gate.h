#pragma once
// Tempo-synchronised volume gate.
//
// The gate alternates between an open phase (gain 1) and a closed phase (a gain
// derived from `wet`). Each phase lasts ceil(60 / bpm x samplerate x beats)
// frames; every phase change ramps the gain linearly, from the change to the next
// change or to the end of the call, whichever comes first. A new `beats` value is
// taken when the gate is switched on, and otherwise only at a phase change that
// lies on the beat grid, so that a longer or shorter pattern starts in time.
//
// Switching on needs no fade (the first phase is open, which is the dry signal);
// switching off ramps the gain to 1 across one call, then the gate goes quiet.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

struct GateState;

class Gate : public FX {
public:
    // Depth: 0 no gating, 1 silence in the closed phase. 0 .. 1; non-finite becomes 1.
    // Applied when it differs from the value in use.
    Param<float> wet{1.0f};
    // Tempo in beats per minute; 40 .. 250, non-finite becomes 40. Clamped on every
    // call that processes.
    Param<float> bpm{40.0f};
    // Length of one phase in beats; 0.015625 .. 4, non-finite becomes 1. Clamped on
    // every call, also one that processes nothing.
    Param<float> beats{1.0f};

    explicit Gate(uint32_t initialSamplerate);
    ~Gate() override;

    // Interleaved stereo; input may equal output. False (output untouched) when the
    // gate is off, or when input or output is null or numberOfFrames is 0.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

private:
    friend struct GateTestAccess;
    std::unique_ptr<GateState> state;
};

}  // namespace Quarrytone
