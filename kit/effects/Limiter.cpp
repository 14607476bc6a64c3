#include "kit/effects/Limiter.h"

#include <atomic>
#include <cmath>

#include "kit/effects/EffectParameters.h"

namespace Quarrytone {

namespace {

constexpr ParameterRange ceilingRange{-40.0f, 0.0f};
constexpr ParameterRange thresholdRange{-40.0f, 0.0f};
constexpr ParameterRange releaseRange{0.001f, 1.0f};

constexpr float unset = -10000.0f;
constexpr int32_t ringFrames = static_cast<int32_t>(Limiter::lookAheadFrames);

// Output peaks and the limiting point sit 0.5 dB below the set decibels.
float levelGain(float decibels) { return std::pow(10.0f, (decibels - 0.5f) * 0.05f); }

// The release lasts at least one frame. A held peak ends on the frame its
// sample leaves the look-ahead ring, so a release of no frames at all (a rate
// of 0, or a few hertz) would divide that sample by the next, smaller peak:
// from a huge but finite input, an infinite output.
float releaseCoefficientOf(float release, float rate) {
    const float frames = release * rate;
    return std::exp(-1.0f / (frames > 1.0f ? frames : 1.0f));
}


}  // namespace

struct Limiter::State {
    float rate = unset;
    float release = unset;
    float threshold = unset;
    float ceiling = unset;
    float ring[2 * ringFrames] = {};
    int32_t ringPosition = 0;
    int32_t holdLength = ringFrames;
    int32_t holdCounter = 0;
    float held = 1.0f;
    float envelope = 1.0f;
    std::atomic<float> minimumGain{1.0f};
    float thresholdGain = 0.0f;
    float attackCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    float wetGain = 0.0f, dryGain = 0.0f;
    float wetStep = 0.0f, dryStep = 0.0f;
    FxSwitch fxSwitch;
};

Limiter::Limiter(uint32_t initialSamplerate)
    : FX(initialSamplerate), state(std::make_unique<State>()) {}

Limiter::~Limiter() = default;

float Limiter::readGainReductionDb() {
    const float minimum = state->minimumGain.exchange(1.0f, std::memory_order_relaxed);
    return 20.0f * std::log10(minimum);
}

bool Limiter::process(const float* input, float* output, uint32_t numberOfFrames) {
    State& s = *state;

    // 1-2. Switch step, then the argument checks.
    s.fxSwitch.step(enabled);
    const FxSwitchState mode = s.fxSwitch.state;
    if (!input || !output || numberOfFrames == 0 || mode == FxSwitchState::Off) return false;

    const float w = 1.0f / static_cast<float>(numberOfFrames);
    bool finalSet = false;
    float ceilingGain = 0.0f;

    // 3. Fades over the whole call: between the present input (dry) and the
    // limited, delayed signal (wet).
    if (mode == FxSwitchState::SwitchingOff || mode == FxSwitchState::SwitchingOn) {
        const float ceilingSeen = ceiling;
        s.ceiling = applyField(ceiling, ceilingSeen, ceilingRange);
        ceilingGain = levelGain(s.ceiling);
        finalSet = true;
        if (mode == FxSwitchState::SwitchingOff) {
            s.dryGain = 0.0f;
            s.wetStep = -s.wetGain * w;
            s.dryStep = w;
        } else {
            s.wetGain = 0.0f;
            s.dryGain = 1.0f;
            s.wetStep = ceilingGain * w;
            s.dryStep = -w;
        }
    }

    // 4. Timing.
    const float rate = static_cast<float>(static_cast<uint32_t>(samplerate));
    const float releaseSeen = release;
    if (differs(rate, s.rate)) {
        s.rate = rate;
        s.release = applyField(release, releaseSeen, releaseRange);
        s.attackCoefficient = std::exp(-1.0f / (0.001f * rate));
        s.releaseCoefficient = releaseCoefficientOf(s.release, rate);
    } else if (differs(releaseSeen, s.release)) {
        s.release = applyField(release, releaseSeen, releaseRange);
        s.releaseCoefficient = releaseCoefficientOf(s.release, rate);
    }

    // 5. Threshold.
    const float thresholdSeen = threshold;
    if (differs(thresholdSeen, s.threshold)) {
        s.threshold = applyField(threshold, thresholdSeen, thresholdRange);
        s.thresholdGain = levelGain(s.threshold);
    }

    // 6. Ceiling (already applied by a fade).
    const float ceilingSeen = ceiling;
    if (differs(ceilingSeen, s.ceiling)) {
        s.ceiling = applyField(ceiling, ceilingSeen, ceilingRange);
        ceilingGain = levelGain(s.ceiling);
        s.wetStep = (ceilingGain - s.wetGain) / static_cast<float>(numberOfFrames);
        finalSet = true;
    }

    // 7. The frame loop, in runs that end at the ring's end.
    float* ring = s.ring;
    int32_t position = s.ringPosition;
    int32_t holdCounter = s.holdCounter;
    const int32_t holdLength = s.holdLength;
    float held = s.held;
    float envelope = s.envelope;
    float wetGain = s.wetGain, dryGain = s.dryGain;
    const float wetStep = s.wetStep, dryStep = s.dryStep;
    const float thresholdGain = s.thresholdGain;
    const float attackCoefficient = s.attackCoefficient;
    const float releaseCoefficient = s.releaseCoefficient;
    float smallestGain = 1.0f;

    uint32_t frame = 0;
    while (frame < numberOfFrames) {
        if (position >= ringFrames) position = 0;
        const uint32_t room = static_cast<uint32_t>(ringFrames - position);
        const uint32_t left = numberOfFrames - frame;
        const uint32_t run = room < left ? room : left;
        float* slot = ring + 2 * position;
        const float* in = input + 2 * static_cast<size_t>(frame);
        float* out = output + 2 * static_cast<size_t>(frame);
        for (uint32_t i = 0; i < run; ++i) {
            const float inL = in[2 * i];
            const float inR = in[2 * i + 1];
            const float magnitudeL = std::fabs(inL);
            const float magnitudeR = std::fabs(inR);
            float m = magnitudeL > magnitudeR ? magnitudeL : magnitudeR;
            // A sample that is not a number counts as quiet.
            m = m > thresholdGain ? m : thresholdGain;

            if (++holdCounter >= holdLength || m > held) {
                held = m;
                holdCounter = 0;
            }
            envelope = held + (envelope - held) *
                                  (held > envelope ? attackCoefficient : releaseCoefficient);

            const float delayedL = slot[2 * i];
            const float delayedR = slot[2 * i + 1];
            slot[2 * i] = inL;
            slot[2 * i + 1] = inR;
            const float gain = 1.0f / envelope;

            out[2 * i] = delayedL * wetGain * gain + inL * dryGain;
            out[2 * i + 1] = delayedR * wetGain * gain + inR * dryGain;
            wetGain += wetStep;
            dryGain += dryStep;
            if (gain < smallestGain) smallestGain = gain;
        }
        position += static_cast<int32_t>(run);
        frame += run;
    }

    s.ringPosition = position;
    s.holdCounter = holdCounter;
    s.held = held;
    s.envelope = envelope;
    s.wetGain = wetGain;
    s.dryGain = dryGain;

    // 8. The smallest gain; land the wet gain exactly on its target.
    lowerMinimum(s.minimumGain, smallestGain);
    if (finalSet) {
        s.wetGain = ceilingGain;
        s.wetStep = 0.0f;
    }

    // 9. Repair what a bad sample may have spoiled. A sample that is not finite
    // still sits in the look-ahead ring and would come out in the next call; it
    // leaves as silence instead, so it spoils only the call it arrived in.
    if (!std::isfinite(s.held)) s.held = 1.0f;
    if (!std::isfinite(s.envelope)) s.envelope = 1.0f;
    if (!std::isfinite(s.minimumGain.load(std::memory_order_relaxed))) {
        s.minimumGain.store(1.0f, std::memory_order_relaxed);
    }
    for (float& sample : s.ring) {
        if (!std::isfinite(sample)) sample = 0.0f;
    }

    // 10. The end of a fade.
    if (mode == FxSwitchState::SwitchingOff) {
        s.fxSwitch.state = FxSwitchState::Off;
        for (float& sample : s.ring) sample = 0.0f;
        s.held = 1.0f;
        s.envelope = 1.0f;
        s.minimumGain.store(1.0f, std::memory_order_relaxed);
        s.holdCounter = 0;
    } else if (mode == FxSwitchState::SwitchingOn) {
        s.fxSwitch.state = FxSwitchState::On;
        s.dryGain = 0.0f;
        s.dryStep = 0.0f;
    }
    return true;
}

}  // namespace Quarrytone
