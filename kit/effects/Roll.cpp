#include "kit/effects/Roll.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "kit/effects/EffectParameters.h"
#include "kit/effects/RampedStereoMix.h"

namespace Quarrytone {

namespace {

// The largest buffer whose frame index still fits in int32 arithmetic.
constexpr double largestCapacity = 1073741824.0;  // 2^30 frames

// Input frames into the take; anything not finite is recorded as 0, so it is
// not replayed slice after slice.
void recordFrames(const float* in, float* into, uint32_t frames) {
    const size_t count = 2 * static_cast<size_t>(frames);
    if (in == nullptr) {
        std::memset(into, 0, count * sizeof(float));
        return;
    }
    for (size_t i = 0; i < count; ++i) into[i] = std::fabs(in[i]) <= FLT_MAX ? in[i] : 0.0f;
}


}  // namespace

int32_t rollCapacity(uint32_t maximumSamplerate) {
    const double c = std::ceil(static_cast<double>(static_cast<float>(maximumSamplerate) * 1.5f * 4.0f));
    const double frames = (std::floor(c / 1024.0) + 1.0) * 1024.0;
    return static_cast<int32_t>(std::min(frames, largestCapacity));
}

int32_t rollSliceLength(double bpmValue, uint32_t rate, double beatsValue, int32_t capacity) {
    const double frames = std::ceil(60.0 / bpmValue * static_cast<double>(rate) * beatsValue);
    // The comparisons also catch NaN, and keep the conversion below defined.
    if (!(frames >= 1.0)) return 1;
    if (!(frames < static_cast<double>(capacity))) return capacity;
    return static_cast<int32_t>(frames);
}

void rollMixGains(float x, float& dryGain, float& wetGain) {
    if (x < 0.01f) {
        dryGain = 1.0f;
        wetGain = 0.0f;
    } else if (x > 0.99f) {
        dryGain = 0.0f;
        wetGain = 1.0f;
    } else if (x <= 0.05f) {
        dryGain = 1.0f;
        wetGain = x / 0.95f;
    } else if (x < 0.95f) {
        dryGain = 1.0f - (x - 0.05f) / 0.95f;
        wetGain = x / 0.95f;
    } else {
        dryGain = 1.0f - (x - 0.05f) / 0.95f;
        wetGain = 1.0f;
    }
}

Roll::Roll(uint32_t initialSamplerate, uint32_t maximumSamplerate)
    : FX(initialSamplerate), capacity(rollCapacity(maximumSamplerate)) {
    buffer = makeAlignedFloats(2 * static_cast<size_t>(capacity));
}

Roll::~Roll() = default;

void Roll::reset() {
    fxSwitch.reset();
    elapsed = 0;
    recorded = 0;
    position = 0;
    hasRecording = false;
}

// At a wrap: take the pending `beats` only when the wrap lies within 0.05 beat
// after a multiple of the grid, counted within bars of four beats from the
// switch-on. Otherwise the old slice length stays until the next wrap.
void Roll::adoptBeats(double beatsNow, double bpmNow, uint32_t rate) {
    if (beatsNow == beatsInUse) return;
    const double beat = 60.0 / bpmNow * static_cast<double>(rate);
    if (!(beat > 0.0)) {  // 0 Hz: there is no grid to wait for
        beatsInUse = beatsNow;
        return;
    }
    const double barPosition = std::fmod(static_cast<double>(elapsed), beat * 4.0) / beat;
    const double grid = beatsNow > 1.0 ? 2.0 : (beatsNow < 1.0 ? beatsNow : 1.0);
    if (std::fmod(barPosition, grid) < 0.05) beatsInUse = beatsNow;
}

bool Roll::process(const float* input, float* output, uint32_t numberOfFrames) {
    // Switch step: the roll has no tail; a disable during SwitchingOn resets.
    const FxSwitchState before = fxSwitch.state;
    fxSwitch.step(enabled, FxSwitchRules{false, true});
    if (before == FxSwitchState::SwitchingOn && fxSwitch.state == FxSwitchState::Off) reset();

    // Wet, when it changed (NaN always differs); the gains change at once.
    const float wetRead = wet;
    if (differs(wetRead, wetSeen)) {
        float w = wetRead;
        if (!std::isfinite(w) || w > 1.0f) w = 1.0f;
        else if (w < 0.0f) w = 0.0f;
        wetSeen = w;
        wet.writeBack(wetRead, w);
        rollMixGains(w, dryGain, wetGain);
    }

    // Beats, on every call.
    const float beatsRead = beats;
    float beatsNow = beatsRead;
    if (!std::isfinite(beatsNow)) beatsNow = 1.0f;
    else if (static_cast<double>(beatsNow) > 4.0) beatsNow = 4.0f;
    else if (static_cast<double>(beatsNow) < 0.015625) beatsNow = 0.015625f;
    beats.writeBack(beatsRead, beatsNow);
    const double b = beatsNow;

    if (output == nullptr || numberOfFrames == 0) return false;
    const FxSwitchState state = fxSwitch.state;
    if (state == FxSwitchState::Off) return false;

    const float n = static_cast<float>(numberOfFrames);
    float sliceGain = wetGain, inputGain = dryGain, sliceStep = 0.0f, inputStep = 0.0f;
    if (state == FxSwitchState::SwitchingOff) {
        sliceStep = -wetGain / n;
        inputStep = (1.0f - dryGain) / n;
    } else if (state == FxSwitchState::SwitchingOn) {
        // A new take. The slice (this call's own input, recorded below) fades in
        // while the input fades to its On gain, so the call joins the next one
        // without a step.
        beatsInUse = b;
        elapsed = 0;
        position = 0;
        sliceGain = 0.0f;
        inputGain = 1.0f;
        sliceStep = wetGain / n;
        inputStep = (dryGain - 1.0f) / n;
    }

    // Recording; a null input records silence, so later slice reads stay within
    // this take.
    if (recorded < capacity) {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(capacity - recorded, numberOfFrames));
        recordFrames(input, buffer.get() + 2 * static_cast<size_t>(recorded), count);
        recorded += numberOfFrames;
    }
    hasRecording = true;

    // Tempo, on every call that writes output.
    const float bpmRead = bpm;
    float bpmNow = bpmRead;
    if (!std::isfinite(bpmNow)) bpmNow = 40.0f;
    else if (static_cast<double>(bpmNow) < 40.0) bpmNow = 40.0f;
    else if (static_cast<double>(bpmNow) > 250.0) bpmNow = 250.0f;
    bpm.writeBack(bpmRead, bpmNow);
    const double tempo = bpmNow;
    const uint32_t rate = samplerate;

    // The call in parts that never cross the end of the slice; at each end the
    // playback starts again from the take's start (and a pending beats value may
    // be adopted), as many times as the call needs.
    const float* in = input;
    float* out = output;
    uint32_t left = numberOfFrames;
    int32_t sliceLength = rollSliceLength(tempo, rate, beatsInUse, capacity);
    while (left > 0) {
        if (sliceLength - position < 1) {
            position = 0;
            adoptBeats(b, tempo, rate);
            sliceLength = rollSliceLength(tempo, rate, beatsInUse, capacity);
        }
        const auto part = static_cast<uint32_t>(std::min<int64_t>(sliceLength - position, left));
        const float* slice = hasRecording ? buffer.get() + 2 * static_cast<size_t>(position) : nullptr;
        // output = input x input gain + slice x slice gain, the gains stepping per frame.
        mixRampedStereo(in, inputGain, inputStep, slice, sliceGain, sliceStep, out, part);
        position += part;
        elapsed += part;
        left -= part;
        if (in) in += 2 * static_cast<size_t>(part);
        out += 2 * static_cast<size_t>(part);
    }

    if (state == FxSwitchState::SwitchingOff) reset();
    else if (state == FxSwitchState::SwitchingOn) fxSwitch.state = FxSwitchState::On;
    return true;
}

}  // namespace Quarrytone
