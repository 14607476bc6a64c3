#pragma once
// The gate's private state record and its pure helpers, shared by Gate.cpp and
// the gate's tests. Not part of the kit's public surface.

#include <cstdint>

#include "kit/effects/FX.h"

namespace Quarrytone {

struct GateState {
    double beatsInUse = 1.0;  // the phase length in beats that applies now
    float wetInUse = 1.0f;    // the clamped wet from which closedGain was derived
    float closedGain = 0.0f;  // the gain of the closed phase
    int64_t phaseCounter = 0; // frames since the last phase change
    int64_t position = 0;     // frames since the gate was switched on (beat grid origin)
    bool closed = true;       // the current phase is the closed one
    FxSwitch fxSwitch;        // enable/disable state and the last `enabled` seen
};

// Closed-phase gain for a clamped wet (0 .. 1): 1 up to 0.05, then falling
// linearly to 0 at 1; 0 above 0.99.
float gateClosedGain(float wetInUse);

// ceil(60 / bpm x samplerate x beats) frames in double precision, saturated to
// 1 .. INT32_MAX. The lower bound keeps a 0 Hz rate from asking for empty phases.
int32_t gatePhaseLength(double bpm, uint32_t samplerate, double beats);

}  // namespace Quarrytone
