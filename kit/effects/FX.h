#pragma once
// The base of every kit effect and the enable/disable switch that most effects
// run at the start of each process call.
//
// An effect is configured by writing its public fields (any thread), and applies
// them on its next process call (audio thread). Fields are Param<T>: relaxed
// atomics that read and write like plain values.

#include <cstdint>

#include "kit/foundation/Param.h"

namespace Quarrytone {

// The enable/disable crossfade state of an effect. Values are stored as bytes.
enum class FxSwitchState : uint8_t {
    Off = 0,           // bypassed: process writes nothing and returns false
    SwitchingOff = 1,  // the next block fades from the effect to the dry signal, then Off
    Tail = 2,          // effects with a tail ring out after a disable, then SwitchingOff
    On = 3,            // fully on
    SwitchingOn = 4,   // the next block fades from the dry signal to the effect, then On
};

// How an effect departs from the standard switch rules.
struct FxSwitchRules {
    bool disableToTail = false;   // On + disable goes to Tail instead of SwitchingOff
    bool enableFromTail = false;  // Tail + enable goes straight to On
};

// The switch step. When `enabled` equals `enabledSeen` nothing happens. Otherwise
// `enabledSeen` takes the new value and the state moves:
//   enabled:  Off -> SwitchingOn, SwitchingOff -> On (no second fade),
//             Tail -> On when rules.enableFromTail;
//   disabled: On -> SwitchingOff (Tail when rules.disableToTail),
//             SwitchingOn -> Off (no fade).
// Every other combination keeps the state. Returns the new state.
FxSwitchState switchStep(FxSwitchState state, bool& enabledSeen, bool enabled,
                         FxSwitchRules rules = {});

// The switch state and the last `enabled` seen, as one small record.
struct FxSwitch {
    FxSwitchState state = FxSwitchState::Off;
    bool enabledSeen = false;

    // Runs the switch step on `enabled`; returns true when a toggle was seen.
    bool step(bool enabled, FxSwitchRules rules = {}) {
        const bool toggled = enabled != enabledSeen;
        state = switchStep(state, enabledSeen, enabled, rules);
        return toggled;
    }
    // Back to Off (an effect's reset); enabledSeen stays as seen.
    void reset() { state = FxSwitchState::Off; }
};

class FX {
public:
    // Public switch, false after construction; the owner may write it any time.
    Param<bool> enabled{false};
    // Sample rate in Hz. The base sets 0; derived constructors set it from their
    // argument; owners overwrite it before process whenever the stream's rate changes.
    Param<uint32_t> samplerate{0};

    virtual ~FX();

    // input and output hold numberOfFrames frames of interleaved stereo float; they
    // may be the same buffer. Returns true when numberOfFrames frames were written
    // to output, false when nothing was written (the effect is off, or an argument
    // is missing: a null pointer or 0 frames).
    virtual bool process(const float* input, float* output, uint32_t numberOfFrames) = 0;

    FX(const FX&) = delete;
    FX& operator=(const FX&) = delete;

protected:
    FX() = default;
    explicit FX(uint32_t initialSamplerate) : samplerate(initialSamplerate) {}
};

}  // namespace Quarrytone
