#include "kit/effects/Gate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/effects/GateInternal.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

float gateClosedGain(float wetInUse) {
    if (wetInUse <= 0.05f) return 1.0f;
    if (wetInUse > 0.99f) return 0.0f;
    return 1.0f - (wetInUse - 0.05f) / 0.95f;
}

int32_t gatePhaseLength(double bpm, uint32_t samplerate, double beats) {
    const double frames = std::ceil(60.0 / bpm * static_cast<double>(samplerate) * beats);
    // The comparisons also catch NaN, so the conversion below always has a value
    // that fits.
    if (!(frames >= 1.0)) return 1;
    if (!(frames < static_cast<double>(std::numeric_limits<int32_t>::max())))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(frames);
}

namespace {

float phaseGain(const GateState& s) { return s.closed ? s.closedGain : 1.0f; }

void resetGate(GateState& s) {
    s.fxSwitch.reset();
    s.position = 0;
    s.phaseCounter = 0;
    s.closed = true;
}

// At a phase change: take the pending `beats` only when the change lies within
// 0.05 beat after a multiple of the grid, counted within bars of four beats from
// the moment the gate was switched on.
void alignBeats(GateState& s, double bpm, uint32_t samplerate, double beatsNow) {
    if (s.beatsInUse == beatsNow) return;
    const double beat = 60.0 / bpm * static_cast<double>(samplerate);
    if (!(beat > 0.0)) {  // 0 Hz: there is no grid to wait for
        s.beatsInUse = beatsNow;
        return;
    }
    const double p = std::fmod(static_cast<double>(s.position), 4.0 * beat);
    const double grid = beatsNow > 1.0 ? 2.0 : (beatsNow < 1.0 ? beatsNow : 1.0);
    if (std::fmod(p / beat, grid) < 0.05) s.beatsInUse = beatsNow;
}

}  // namespace

Gate::Gate(uint32_t initialSamplerate) : FX(initialSamplerate), state(std::make_unique<GateState>()) {}

Gate::~Gate() = default;

bool Gate::process(const float* input, float* output, uint32_t numberOfFrames) {
    GateState& s = *state;

    // Switch step. The gate never enters Tail; a disable during SwitchingOn resets.
    const FxSwitchState before = s.fxSwitch.state;
    s.fxSwitch.step(enabled, FxSwitchRules{false, true});
    if (before == FxSwitchState::SwitchingOn && s.fxSwitch.state == FxSwitchState::Off)
        resetGate(s);

    // Wet, only when it differs from the value in use (NaN always differs).
    const float wetSeen = wet;
    if (!(wetSeen == s.wetInUse)) {
        float w = wetSeen;
        if (!std::isfinite(w) || w > 1.0f) w = 1.0f;
        else if (w < 0.0f) w = 0.0f;
        s.wetInUse = w;
        s.closedGain = gateClosedGain(w);
        wet.writeBack(wetSeen, w);
    }

    // Beats, on every call.
    const float beatsSeen = beats;
    float beatsNow = beatsSeen;
    if (!std::isfinite(beatsNow)) beatsNow = 1.0f;
    else if (static_cast<double>(beatsNow) > 4.0) beatsNow = 4.0f;
    else if (static_cast<double>(beatsNow) < 0.015625) beatsNow = 0.015625f;
    beats.writeBack(beatsSeen, beatsNow);

    if (!input || !output || numberOfFrames == 0) return false;
    if (s.fxSwitch.state == FxSwitchState::Off) return false;

    // Bpm, on every call that processes.
    const float bpmSeen = bpm;
    float bpmNow = bpmSeen;
    if (!std::isfinite(bpmNow)) bpmNow = 40.0f;
    else if (static_cast<double>(bpmNow) < 40.0) bpmNow = 40.0f;
    else if (static_cast<double>(bpmNow) > 250.0) bpmNow = 250.0f;
    bpm.writeBack(bpmSeen, bpmNow);

    float gain = phaseGain(s);

    if (s.fxSwitch.state == FxSwitchState::SwitchingOff) {
        // The last call ramps to the dry signal whatever the phase clock says, so
        // the following (dry) call continues without a jump.
        const float step = (1.0f - gain) / static_cast<float>(numberOfFrames);
        stepVolumeStereo(input, output, gain, step, numberOfFrames);
        resetGate(s);
        return true;
    }
    if (s.fxSwitch.state == FxSwitchState::SwitchingOn) {
        s.beatsInUse = beatsNow;
        s.position = 0;
        s.phaseCounter = 0;
        s.closed = false;
        gain = 1.0f;
        s.fxSwitch.state = FxSwitchState::On;
    }

    const double bpmD = bpmNow;
    const uint32_t rate = samplerate;
    int64_t length = gatePhaseLength(bpmD, rate, s.beatsInUse);

    // Segments: a steady stretch up to the next phase change, then from each change
    // a ramp to the new phase's gain that runs to the following change or to the
    // end of the call. A call may hold any number of changes.
    uint32_t offset = 0;
    while (offset < numberOfFrames) {
        const uint32_t left = numberOfFrames - offset;
        const float* in = input + 2 * static_cast<size_t>(offset);
        float* out = output + 2 * static_cast<size_t>(offset);
        uint32_t segment;
        const int64_t remaining = length - s.phaseCounter;
        if (remaining < 1) {
            s.closed = !s.closed;
            s.phaseCounter = 0;
            alignBeats(s, bpmD, rate, beatsNow);
            length = gatePhaseLength(bpmD, rate, s.beatsInUse);
            const float target = phaseGain(s);
            segment = static_cast<uint32_t>(std::min<int64_t>(length, left));
            const float step = (target - gain) / static_cast<float>(segment);
            stepVolumeStereo(in, out, gain, step, segment);
            // A ramp that reaches the next change ends exactly on the new gain.
            gain = segment == length ? target : gain + step * static_cast<float>(segment);
        } else {
            segment = static_cast<uint32_t>(std::min<int64_t>(remaining, left));
            stepVolumeStereo(in, out, gain, 0.0f, segment);
        }
        s.phaseCounter += segment;
        s.position += segment;
        offset += segment;
    }
    return true;
}

}  // namespace Quarrytone
