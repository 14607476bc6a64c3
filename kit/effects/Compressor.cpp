#include "kit/effects/Compressor.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <numbers>

#include "kit/effects/EffectParameters.h"

namespace Quarrytone {

namespace {

// The level scale of the detector is log2(amplitude) / 32. These are derived in
// double from ln 2 and stored as float; they come out as 2^-28, 3.96695924 and -32.
constexpr float logScale = static_cast<float>(8.262958288192749e-08 / std::numbers::ln2 / 32.0);
constexpr float logOffset = static_cast<float>(87.989971088 / std::numbers::ln2 / 32.0);
constexpr float exponentScale = static_cast<float>(-46.16624130844683 * std::numbers::ln2);
static_assert(logScale == 0x1p-28f);
static_assert(exponentScale == -32.0f);

// 2^x from the bit pattern: 126.942696 instead of 127 centres the error of the
// linear mantissa, so a zero envelope gives 0.9713478 rather than 1.
constexpr float exponentBias = 126.942696f;
constexpr float mantissaScale = 8388608.0f;  // 2^23

constexpr int ratioCount = 6;
constexpr float ratios[ratioCount] = {1.5f, 2.0f, 3.0f, 4.0f, 5.0f, 10.0f};
// Threshold offset of each ratio in the level scale (log2 of an amplitude / 32):
// compression begins about 12, 9, 5, 4, 3.3 and 0.2 dB below the threshold.
constexpr float thresholdOffsets[ratioCount] = {-0.281035393f, -0.265463948f, -0.244702101f,
                                                -0.239511698f, -0.235878393f, -0.219788089f};

constexpr float detectorScale = 0.0078125f;  // 2^-7
constexpr float wetScale = 1.310017f;
constexpr float lnPointEight = -0.22314353f;
constexpr float unset = -10000.0f;

// Below these magnitudes the side-chain states and the envelope are set to 0 at
// the end of a call, so silence never leaves them decaying through denormals.
// Neither changes any output: an envelope this small gives the same gain bit
// pattern as 0, and a side-chain level this small is below the detector's floor.
constexpr float stateFloor = 1e-30f;

constexpr ParameterRange inputGainRange{-24.0f, 24.0f};
constexpr ParameterRange outputGainRange{-24.0f, 24.0f};
constexpr ParameterRange wetRange{0.0f, 1.0f};
constexpr ParameterRange attackRange{0.0001f, 1.0f};
constexpr ParameterRange releaseRange{0.1f, 4.0f};
constexpr ParameterRange thresholdRange{-40.0f, 0.0f};
constexpr ParameterRange cutoffRange{1.0f, 10000.0f};

float decibelsToGain(float decibels) { return std::pow(10.0f, decibels * 0.05f); }


}  // namespace

struct Compressor::State {
    // Values in use; `unset` makes the first call apply every parameter.
    float attack = unset;
    float release = unset;
    float cutoff = unset;
    float threshold = unset;
    float inputGain = unset;
    float outputGain = unset;
    float wet = unset;
    bool samplerateApplied = false;
    uint32_t samplerateInUse = 0;
    float rate = unset;

    // Side-chain filter: low-pass outputs and velocities per channel.
    float s1L = 0.0f, s1R = 0.0f, s2L = 0.0f, s2R = 0.0f;
    float a1 = 0.0f, a2 = 0.0f;
    bool filterOn = false;

    float attackCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;

    float levelScale = 0.0f;
    float levelOffset = 0.0f;
    float levelCap = 0.0f;

    float prev = 0.0f;  // compressed detector level of the previous frame, 0 .. 1
    float env = 0.0f;   // gain-reduction envelope in the level scale, 0 .. 1

    float wetGain = 0.0f, dryGain = 0.0f, detectorGain = 0.0f;
    float wetStep = 0.0f, dryStep = 0.0f, detectorStep = 0.0f;

    std::atomic<float> minimumGain{1.0f};
    int32_t ratioIndex = 0;
    FxSwitch fxSwitch;

    void designFilter() {
        if (cutoff <= 20.0f) {
            a1 = 0.0f;
            a2 = 0.0f;
            // With a1 = a2 = 0 a stale velocity would be added to the low-pass state
            // once and then stay there as a constant offset of the side chain.
            s1L = s1R = s2L = s2R = 0.0f;
            filterOn = false;
            return;
        }
        const float w = 6.2831855f * cutoff / rate;
        const float a = 1.0f - w / (2.0f * (0.6f + 0.5f / (1.0f + w)) + w - 2.0f);
        a2 = a * a;
        a1 = a * a + 1.0f - 2.0f * std::cos(w) * a;
        filterOn = true;
    }
    void computeAttack() { attackCoefficient = 1.0f - std::exp(lnPointEight / (attack * rate)); }
    void computeRelease() {
        releaseCoefficient = 1.0f - std::exp(lnPointEight / (release * 0.0625f * rate));
    }
    void computeLevelConstants() {
        const float c = 1.0f - ratios[ratioIndex];
        const float b = thresholdOffsets[ratioIndex] + threshold * 0.00519f;
        levelScale = logScale * c;
        levelOffset = (logOffset + b) * c;
        levelCap = (-0.75f - b) * c;
    }
};

Compressor::Compressor(uint32_t initialSamplerate)
    : FX(initialSamplerate), state(std::make_unique<State>()) {}

Compressor::~Compressor() = default;

float Compressor::readGainReductionDb() {
    const float minimum = state->minimumGain.exchange(1.0f, std::memory_order_relaxed);
    return 20.0f * std::log10(minimum);
}

namespace {

template <bool FilterOn>
struct FrameLoop {
    // Working copies of the state; stored back once per call.
    float s1L, s1R, s2L, s2R, a1, a2;
    float levelScale, levelOffset, levelCap, attackCoefficient, releaseCoefficient;
    float prev, env;
    float wetGain, dryGain, detectorGain, wetStep, dryStep, detectorStep;
    float smallestGain;

    void run(const float* input, float* output, uint32_t numberOfFrames) {
        for (uint32_t f = 0; f < numberOfFrames; ++f) {
            const float left = input[2 * f];
            const float right = input[2 * f + 1];

            float hL = left, hR = right;
            if constexpr (FilterOn) {
                const float dL = (left - s1L) * a1;
                s2L = s2L + dL;
                s1L = s1L + s2L;
                s2L = s2L * a2;
                hL = left - s1L;
                const float dR = (right - s1R) * a1;
                s2R = s2R + dR;
                s1R = s1R + s2R;
                s2R = s2R * a2;
                hR = right - s1R;
            }
            const float magnitudeL = std::fabs(hL);
            const float magnitudeR = std::fabs(hR);
            const float detector =
                (magnitudeL > magnitudeR ? magnitudeL : magnitudeR) * detectorGain;

            // log2(prev) / 32 from its bit pattern, as a reduction in the level scale.
            float u = static_cast<float>(std::bit_cast<uint32_t>(prev)) * levelScale - levelOffset;
            if (u > levelCap) u = levelCap;
            float r = -u;
            if (r < 0.0f) {
                r = 0.0f;
            } else if (r > 1.0f) {
                r = 1.0f;
            }

            env = env + (r - env) * (r > env ? attackCoefficient : releaseCoefficient);

            // 2^(-32 env) from the bit pattern. env stays within 0 .. 1 (r and both
            // coefficients do, and the end of every call repairs a non-finite env),
            // so the integer lies between 94.9 x 2^23 and 127 x 2^23.
            const float e = env * exponentScale;
            const int32_t bits = static_cast<int32_t>((e + exponentBias) * mantissaScale);
            const float gain = std::bit_cast<float>(bits);

            // A detector that is not a number counts as full scale, like an infinite one.
            const float level = detector * gain;
            prev = level < 1.0f ? level : 1.0f;

            if (gain < smallestGain) smallestGain = gain;

            const float m = gain * wetGain + dryGain;
            wetGain += wetStep;
            dryGain += dryStep;
            detectorGain += detectorStep;

            output[2 * f] = left * m;
            output[2 * f + 1] = right * m;
        }
    }
};

float flushTiny(float value) { return std::fabs(value) < stateFloor ? 0.0f : value; }
float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0f; }

}  // namespace

bool Compressor::process(const float* input, float* output, uint32_t numberOfFrames) {
    State& s = *state;

    // 1-2. Switch step, then the argument checks.
    s.fxSwitch.step(enabled);
    const FxSwitchState mode = s.fxSwitch.state;
    if (!input || !output || numberOfFrames == 0 || mode == FxSwitchState::Off) return false;

    // 3. Timing parameters: a new sample rate applies all three; otherwise only the
    // first changed one of cut-off, attack and release is applied in this call.
    const uint32_t rate = samplerate;
    const float cutoffSeen = highPassCutoffFrequency;
    const float attackSeen = attack;
    const float releaseSeen = release;
    if (!s.samplerateApplied || rate != s.samplerateInUse) {
        s.samplerateApplied = true;
        s.samplerateInUse = rate;
        s.rate = static_cast<float>(rate);
        s.cutoff = applyField(highPassCutoffFrequency, cutoffSeen, cutoffRange);
        s.attack = applyField(attack, attackSeen, attackRange);
        s.release = applyField(release, releaseSeen, releaseRange);
        s.designFilter();
        s.computeAttack();
        s.computeRelease();
    } else if (differs(cutoffSeen, s.cutoff)) {
        s.cutoff = applyField(highPassCutoffFrequency, cutoffSeen, cutoffRange);
        s.designFilter();
    } else if (differs(attackSeen, s.attack)) {
        s.attack = applyField(attack, attackSeen, attackRange);
        s.computeAttack();
    } else if (differs(releaseSeen, s.release)) {
        s.release = applyField(release, releaseSeen, releaseRange);
        s.computeRelease();
    }

    // 4-5. Threshold and ratio; the level constants are rebuilt on every call.
    const float thresholdSeen = threshold;
    if (differs(thresholdSeen, s.threshold)) {
        s.threshold = applyField(threshold, thresholdSeen, thresholdRange);
    }
    const float ratioSeen = ratio;
    int32_t index = ratioCount - 1;  // above 10, or not a number: the last entry
    for (int32_t i = 0; i < ratioCount; ++i) {
        if (ratios[i] >= ratioSeen) {
            index = i;
            break;
        }
    }
    s.ratioIndex = index;
    s.computeLevelConstants();

    // 6. Mix parameters.
    bool gainsChanged = false;
    const float inputGainSeen = inputGain;
    if (differs(inputGainSeen, s.inputGain)) {
        s.inputGain = applyField(inputGain, inputGainSeen, inputGainRange);
        gainsChanged = true;
    }
    const float outputGainSeen = outputGain;
    if (differs(outputGainSeen, s.outputGain)) {
        s.outputGain = applyField(outputGain, outputGainSeen, outputGainRange);
        gainsChanged = true;
    }
    const float wetSeen = wet;
    if (differs(wetSeen, s.wet)) {
        s.wet = applyField(wet, wetSeen, wetRange);
        gainsChanged = true;
    }

    // 7. Gain targets. Switching off ramps to the plain dry signal, so the block
    // ends on the input and the following calls (which return false) join it
    // without a step.
    const float w = 1.0f / static_cast<float>(numberOfFrames);
    float wetTarget = 0.0f, dryTarget = 0.0f, detectorTarget = 0.0f;
    if (mode == FxSwitchState::SwitchingOff) {
        wetTarget = 0.0f;
        dryTarget = 1.0f;
        detectorTarget = detectorScale;
        gainsChanged = true;
    } else {
        if (mode == FxSwitchState::SwitchingOn) {
            s.wetGain = 1.0f;
            s.dryGain = 0.0f;
            s.detectorGain = detectorScale;
            gainsChanged = true;
        }
        if (gainsChanged) {
            const float a = decibelsToGain(s.inputGain);
            const float b = decibelsToGain(s.outputGain);
            wetTarget = a * b * s.wet * wetScale;
            dryTarget = (1.0f - s.wet) * b;
            detectorTarget = a * detectorScale;
        }
    }
    if (gainsChanged) {
        s.wetStep = (wetTarget - s.wetGain) * w;
        s.dryStep = (dryTarget - s.dryGain) * w;
        s.detectorStep = (detectorTarget - s.detectorGain) * w;
    }

    // 8. The frame loop on working copies.
    float smallestGain = 1.0f;
    auto runLoop = [&](auto loop) {
        loop.s1L = s.s1L, loop.s1R = s.s1R, loop.s2L = s.s2L, loop.s2R = s.s2R;
        loop.a1 = s.a1, loop.a2 = s.a2;
        loop.levelScale = s.levelScale, loop.levelOffset = s.levelOffset;
        loop.levelCap = s.levelCap;
        loop.attackCoefficient = s.attackCoefficient;
        loop.releaseCoefficient = s.releaseCoefficient;
        loop.prev = s.prev, loop.env = s.env;
        loop.wetGain = s.wetGain, loop.dryGain = s.dryGain, loop.detectorGain = s.detectorGain;
        loop.wetStep = s.wetStep, loop.dryStep = s.dryStep, loop.detectorStep = s.detectorStep;
        loop.smallestGain = 1.0f;
        loop.run(input, output, numberOfFrames);
        s.s1L = loop.s1L, s.s1R = loop.s1R, s.s2L = loop.s2L, s.s2R = loop.s2R;
        s.prev = loop.prev, s.env = loop.env;
        s.wetGain = loop.wetGain, s.dryGain = loop.dryGain, s.detectorGain = loop.detectorGain;
        smallestGain = loop.smallestGain;
    };
    if (s.filterOn) {
        runLoop(FrameLoop<true>{});
    } else {
        runLoop(FrameLoop<false>{});
    }

    // 9. Store back, settle the ramps, repair what a bad sample may have spoiled.
    lowerMinimum(s.minimumGain, smallestGain);
    if (gainsChanged) {
        s.wetGain = wetTarget;
        s.dryGain = dryTarget;
        s.detectorGain = detectorTarget;
        s.wetStep = s.dryStep = s.detectorStep = 0.0f;
    }
    s.s1L = flushTiny(finiteOrZero(s.s1L));
    s.s1R = flushTiny(finiteOrZero(s.s1R));
    s.s2L = flushTiny(finiteOrZero(s.s2L));
    s.s2R = flushTiny(finiteOrZero(s.s2R));
    s.prev = finiteOrZero(s.prev);
    s.env = flushTiny(finiteOrZero(s.env));
    if (!std::isfinite(s.minimumGain.load(std::memory_order_relaxed))) {
        s.minimumGain.store(1.0f, std::memory_order_relaxed);
    }

    // 10. The end of a fade.
    if (mode == FxSwitchState::SwitchingOff) {
        s.fxSwitch.state = FxSwitchState::Off;
        s.wetStep = s.dryStep = s.detectorStep = 0.0f;
        s.s1L = s.s1R = 0.0f;
        s.prev = 0.0f;
        s.env = 0.0f;
        s.minimumGain.store(1.0f, std::memory_order_relaxed);
    } else if (mode == FxSwitchState::SwitchingOn) {
        s.fxSwitch.state = FxSwitchState::On;
    }
    return true;
}

}  // namespace Quarrytone
