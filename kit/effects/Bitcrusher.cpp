#include "kit/effects/Bitcrusher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

struct Bitcrusher::State {
    float phase = 0.0f;             // phasor phase before the next frame, 0 <= phase < 1
    float heldLeft = 0.0f;          // the last sampled and quantised frame
    float heldRight = 0.0f;
    float steps = 0.0f;             // 2^bits
    float stepSize = 0.0f;          // 1 / steps
    float increment = 0.0f;         // phasor advance per frame
    uint32_t samplerateInUse = 0;
    uint32_t frequencyInUse = 0;
    uint8_t bitsInUse = 0;
    bool passThrough = true;        // 16 bits at the upper frequency limit
    bool configured = false;        // the first call always runs the parameter update
    FxSwitch fxSwitch;
};

int32_t bitcrusherLevel(float x, float steps) {
    const float v = x * steps + 0.5f;
    if (v != v) return 0;
    // -2^31 and 2^31 are exact in float; everything strictly between converts.
    if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

Bitcrusher::Bitcrusher(uint32_t initialSamplerate)
    : FX(initialSamplerate), state(std::make_unique<State>()) {}

Bitcrusher::~Bitcrusher() = default;

void Bitcrusher::updateParameters() {
    State& s = *state;
    const uint32_t frequencySeen = frequency;
    const uint8_t bitsSeen = bits;
    const uint32_t rate = samplerate;
    if (s.configured && frequencySeen == s.frequencyInUse && bitsSeen == s.bitsInUse &&
        rate == s.samplerateInUse)
        return;
    s.configured = true;
    s.samplerateInUse = rate;

    // Unsigned on purpose: a rate of 0 or 1 wraps to the largest value, then 20000.
    uint32_t upper = rate / 2u - 1u;
    if (upper > 20000u) upper = 20000u;

    uint32_t f = frequencySeen;
    if (f < 20u) f = 20u;
    if (f > upper) f = upper;
    s.frequencyInUse = f;
    frequency.writeBack(frequencySeen, f);

    uint8_t b = bitsSeen;
    if (b == 0) b = 1;
    if (b > 16) b = 16;
    s.bitsInUse = b;
    bits.writeBack(bitsSeen, b);

    s.passThrough = b == 16 && f == upper;

    // At 0 Hz there is no rate to divide by; sample every frame, as any increment
    // of 1 or more does. Capping the increment at 1 changes no output (every frame
    // is sampled either way) and keeps the phase below 1 for when the rate returns.
    float increment = rate == 0 ? 1.0f : static_cast<float>(f) / static_cast<float>(rate);
    if (increment > 1.0f) increment = 1.0f;
    s.increment = increment;

    s.steps = std::ldexp(1.0f, b);
    s.stepSize = 1.0f / s.steps;
}

bool Bitcrusher::process(const float* input, float* output, uint32_t numberOfFrames) {
    State& s = *state;
    updateParameters();

    // Switch step: never Tail; a disable during SwitchingOn resets at once.
    const FxSwitchState before = s.fxSwitch.state;
    s.fxSwitch.step(enabled, FxSwitchRules{false, true});
    auto reset = [&s] {
        s.fxSwitch.reset();
        s.phase = 0.0f;
        s.heldLeft = 0.0f;
        s.heldRight = 0.0f;
    };
    if (before == FxSwitchState::SwitchingOn && s.fxSwitch.state == FxSwitchState::Off) reset();

    const FxSwitchState fxState = s.fxSwitch.state;
    if (fxState == FxSwitchState::Off) return false;
    if (!input || !output) return false;

    // Keep the dry frames of the fade before the input is overwritten (in place).
    const uint32_t fadeLength = std::min(numberOfFrames, fadeFrames);
    float dry[2 * fadeFrames];
    if (fxState == FxSwitchState::SwitchingOff && fadeLength > 0) {
        std::memcpy(dry, input + 2 * static_cast<size_t>(numberOfFrames - fadeLength),
                    sizeof(float) * 2 * fadeLength);
    } else if (fxState == FxSwitchState::SwitchingOn && fadeLength > 0) {
        std::memcpy(dry, input, sizeof(float) * 2 * fadeLength);
    }

    if (s.passThrough) {
        // No switch completes while the signal passes untouched; the held frame
        // follows the input so that leaving pass-through continues from it.
        if (numberOfFrames > 0) {
            const float l = input[2 * static_cast<size_t>(numberOfFrames) - 2];
            const float r = input[2 * static_cast<size_t>(numberOfFrames) - 1];
            s.heldLeft = std::isfinite(l) ? l : 0.0f;
            s.heldRight = std::isfinite(r) ? r : 0.0f;
        }
        return false;
    }

    // Frame by frame: the phase recurrence is serial in float, and this order is
    // the reference for which frames are sampled.
    float phase = s.phase;
    float heldLeft = s.heldLeft, heldRight = s.heldRight;
    const float increment = s.increment, steps = s.steps, stepSize = s.stepSize;
    for (size_t f = 0; f < numberOfFrames; ++f) {
        phase += increment;
        if (phase >= 1.0f) {
            phase -= 1.0f;
            heldLeft = static_cast<float>(bitcrusherLevel(input[2 * f], steps)) * stepSize;
            heldRight = static_cast<float>(bitcrusherLevel(input[2 * f + 1], steps)) * stepSize;
        }
        output[2 * f] = heldLeft;
        output[2 * f + 1] = heldRight;
    }
    s.phase = phase;
    s.heldLeft = heldLeft;
    s.heldRight = heldRight;

    if (fxState == FxSwitchState::SwitchingOff) {
        if (fadeLength > 0) {
            float* tail = output + 2 * static_cast<size_t>(numberOfFrames - fadeLength);
            crossfadeStereo(tail, dry, tail, 1.0f, 0.0f, 0.0f, 1.0f, fadeLength);
        }
        reset();
    } else if (fxState == FxSwitchState::SwitchingOn) {
        if (fadeLength > 0) crossfadeStereo(output, dry, output, 0.0f, 1.0f, 1.0f, 0.0f, fadeLength);
        s.fxSwitch.state = FxSwitchState::On;
    }
    return true;
}

}  // namespace Quarrytone
