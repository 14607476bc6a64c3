/*
 * Defines the out-of-line base destructor and the switch step, which moves an effect's enable
 * state only when the public flag differs from the last value seen.
 */
#include "kit/effects/FX.h"

namespace Quarrytone {

FX::~FX() = default;

FxSwitchState switchStep(FxSwitchState state, bool& enabledSeen, bool enabled,
                         FxSwitchRules rules) {
    if (enabled == enabledSeen) return state;
    enabledSeen = enabled;
    if (enabled) {
        switch (state) {
            case FxSwitchState::Off: return FxSwitchState::SwitchingOn;
            case FxSwitchState::SwitchingOff: return FxSwitchState::On;
            case FxSwitchState::Tail: return rules.enableFromTail ? FxSwitchState::On : state;
            // enabledSeen has already taken the new value, so a state kept here stays kept on
            // later calls with the same flag.
            default: return state;
        }
    }
    switch (state) {
        case FxSwitchState::On:
            return rules.disableToTail ? FxSwitchState::Tail : FxSwitchState::SwitchingOff;
        case FxSwitchState::SwitchingOn: return FxSwitchState::Off;
        default: return state;
    }
}

}  // namespace Quarrytone
