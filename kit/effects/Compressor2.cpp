#include "kit/effects/Compressor2.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "kit/effects/EffectParameters.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

namespace {

constexpr ParameterRange attackRange{0.00001f, 10.0f};
constexpr ParameterRange holdRange{0.0f, 1.0f};
constexpr ParameterRange releaseRange{0.00001f, 10.0f};
constexpr ParameterRange ratioRange{1.0f, 1000.0f};
constexpr ParameterRange thresholdRange{-60.0f, 0.0f};
constexpr ParameterRange kneeRange{0.0f, 12.0f};
constexpr ParameterRange makeupRange{-24.0f, 24.0f};

// base^exponent from the bit pattern of base: (bits(base) - bits(~0.971)) x exponent
// + bits(~0.971). With exponent 0 the result is the float with the pattern
// 1064866816, 0.97100830.
constexpr int32_t powerBias = 1064866808;
constexpr float powerOffset = 1064866816.0f;
// The power result is clamped as a pattern to +0 .. 0x7F7FFF80 (a finite float;
// the largest pattern below 2^31 that a float holds exactly), so the conversion to
// an integer is always defined. Only bases near the float limit with a ratio near
// 1000 reach either end.
constexpr float largestPattern = 2139094912.0f;  // 0x7F7FFF80

constexpr int frameGroup = 16;

// Four lanes of the target computation (GCC/Clang vector extensions). Every lane
// does exactly the scalar operations, in the same order, so a frame's target does
// not depend on whether it falls in a group of sixteen or in the remainder.
typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));

// Validates a field: a value that is not finite is ignored (the value in use
// stays and is written back); otherwise it is clamped into the range. Returns the
// value now in use.
float validate(Param<float>& field, float seen, float inUse, ParameterRange range) {
    float value = seen;
    if (!std::isfinite(value)) {
        value = inUse;
    } else if (value < range.min) {
        value = range.min;
    } else if (value > range.max) {
        value = range.max;
    }
    field.writeBack(seen, value);
    return value;
}

float timeCoefficient(float rate, float seconds) {
    return 1.0f - std::pow(0.1f, 1.0f / (rate * seconds));
}

int32_t holdFrames(float rate, float seconds) {
    const float frames = seconds * rate;
    if (!(frames < 2147483648.0f)) return std::numeric_limits<int32_t>::max();
    if (!(frames > 0.0f)) return 0;
    return static_cast<int32_t>(frames);
}

// The knee weight before squaring, 0 above the knee and 1 below it. With a hard
// knee (infinite scale) a level exactly at the threshold gives 0 x infinity; it
// takes the below-threshold weight, like every level under it.
float kneeWeight(float kneeTop, float level, float kneeScale) {
    float h = (kneeTop - level) * kneeScale;
    h = h < 1.0f ? h : 1.0f;  // NaN takes 1
    return h > 0.0f ? h : 0.0f;
}


}  // namespace

struct Compressor2::State {
    float threshold = 0.0f, ratio = 0.0f, knee = 0.0f, makeupGain = 0.0f;
    float attack = 0.0f, hold = 0.0f, release = 0.0f;
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f;
    float exponentScale = 0.0f;
    float inverseThreshold = 0.0f;
    float kneeSlope = 0.0f;
    float kneeScale = 0.0f;
    float kneeTop = 0.0f;
    float makeup = 0.0f;
    float gain = 1.0f;
    std::atomic<float> minimumGain{1.0f};
    uint32_t samplerateInUse = 0;
    int32_t holdCounter = 0;
    int32_t holdLength = 0;
    bool automaticMakeup = false;

    // The detector level of one frame: the larger side-chain magnitude; a level
    // that is not finite counts as silence.
    static float level(float sideLeft, float sideRight) {
        const float magnitudeL = std::fabs(sideLeft);
        const float magnitudeR = std::fabs(sideRight);
        const float x = magnitudeL > magnitudeR ? magnitudeL : magnitudeR;
        return x <= std::numeric_limits<float>::max() ? x : 0.0f;
    }

    // Target gain for a level (finite, at least +0).
    float target(float x) const {
        float h = (kneeTop - x) * kneeScale;
        h = h < 1.0f ? h : 1.0f;  // with a hard knee, a level exactly at m: NaN takes 1
        h = h > 0.0f ? h : 0.0f;
        const float k = h * h;
        const float base = x * (inverseThreshold + kneeSlope * k);
        const float exponent = exponentScale - exponentScale * k;

        // base is +0 or positive, so its pattern is at most that of infinity and
        // the difference fits 32 bits; the mask only makes that explicit.
        const int32_t bits = std::bit_cast<int32_t>(base) & 0x7FFFFFFF;
        float pattern = static_cast<float>(bits - powerBias) * exponent + powerOffset;
        pattern = pattern > 0.0f ? pattern : 0.0f;
        pattern = pattern < largestPattern ? pattern : largestPattern;
        return std::bit_cast<float>(static_cast<int32_t>(pattern)) * makeup;
    }

    // The same on four levels at once.
    Floats4 target(Floats4 x) const {
        const Floats4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        const Floats4 one = zero + 1.0f;
        const Floats4 largest = zero + largestPattern;
        Floats4 h = (kneeTop - x) * kneeScale;
        h = h < one ? h : one;
        h = h > zero ? h : zero;
        const Floats4 k = h * h;
        const Floats4 base = x * (inverseThreshold + kneeSlope * k);
        const Floats4 exponent = exponentScale - exponentScale * k;

        const Ints4 bits = std::bit_cast<Ints4>(base) & 0x7FFFFFFF;
        Floats4 pattern =
            __builtin_convertvector(bits - powerBias, Floats4) * exponent + powerOffset;
        pattern = pattern > zero ? pattern : zero;
        pattern = pattern < largest ? pattern : largest;
        return std::bit_cast<Floats4>(__builtin_convertvector(pattern, Ints4)) * makeup;
    }
};

Compressor2::Compressor2(uint32_t initialSamplerate)
    : FX(initialSamplerate), state(std::make_unique<State>()) {
    state->samplerateInUse = initialSamplerate;
    updateParameters(true);
}

Compressor2::~Compressor2() = default;

float Compressor2::readGainReductionDb() {
    const float minimum = state->minimumGain.exchange(1.0f, std::memory_order_relaxed);
    return 20.0f * std::log10(minimum);
}

void Compressor2::updateParameters(bool force) {
    State& s = *state;
    const float rateInUse = static_cast<float>(s.samplerateInUse);

    // 1. Timing fields, each on its own.
    const float attackNew = validate(attack, attack, s.attack, attackRange);
    if (force || attackNew != s.attack) {
        s.attack = attackNew;
        s.attackCoefficient = timeCoefficient(rateInUse, s.attack);
    }
    const float holdNew = validate(hold, hold, s.hold, holdRange);
    if (force || holdNew != s.hold) {
        s.hold = holdNew;
        s.holdLength = holdFrames(rateInUse, s.hold);
    }
    const float releaseNew = validate(release, release, s.release, releaseRange);
    if (force || releaseNew != s.release) {
        s.release = releaseNew;
        s.releaseCoefficient = timeCoefficient(rateInUse, s.release);
    }

    // 2. Nothing else changed: done.
    const uint32_t rate = samplerate;
    const float thresholdNew = validate(threshold, threshold, s.threshold, thresholdRange);
    const float ratioNew = validate(ratio, ratio, s.ratio, ratioRange);
    const float kneeNew = validate(knee, knee, s.knee, kneeRange);
    const float makeupNew = validate(makeupGain, makeupGain, s.makeupGain, makeupRange);
    const bool automaticNew = automaticMakeup;
    if (!force && rate == s.samplerateInUse && thresholdNew == s.threshold &&
        ratioNew == s.ratio && kneeNew == s.knee && makeupNew == s.makeupGain &&
        automaticNew == s.automaticMakeup) {
        return;
    }

    // 3. A new sample rate.
    if (rate != s.samplerateInUse) {
        s.samplerateInUse = rate;
        const float newRate = static_cast<float>(rate);
        s.attackCoefficient = timeCoefficient(newRate, s.attack);
        s.releaseCoefficient = timeCoefficient(newRate, s.release);
        s.holdLength = holdFrames(newRate, s.hold);
    }

    // 4. The curve fields.
    s.automaticMakeup = automaticNew;
    s.threshold = thresholdNew;
    s.ratio = ratioNew;
    s.knee = kneeNew;
    s.makeupGain = makeupNew;

    // 5. Curve coefficients.
    const float l = std::pow(10.0f, s.knee * 0.025f);
    const float m = std::pow(10.0f, s.threshold * 0.05f);
    s.kneeTop = m * l;
    s.inverseThreshold = 1.0f / m;
    s.exponentScale = 1.0f / s.ratio - 1.0f;
    s.kneeScale = 1.0f / (s.kneeTop - m / l);
    s.kneeSlope = 1.0f / (m / l) - s.inverseThreshold;

    // 6-7. Make-up: the reciprocal of the curve at a side-chain level of 1.
    float automatic = 1.0f;
    if (s.automaticMakeup) {
        const float v = kneeWeight(s.kneeTop, 1.0f, s.kneeScale);
        const float k = v * v;
        automatic = std::pow(s.inverseThreshold + s.kneeSlope * k,
                             s.exponentScale * k - s.exponentScale);
    }
    s.makeup = automatic * std::pow(10.0f, s.makeupGain * 0.05f);
}

bool Compressor2::process(const float* input, float* output, uint32_t numberOfFrames) {
    return processWithSidechain(input, input, output, numberOfFrames);
}

bool Compressor2::processWithSidechain(const float* input, const float* sidechain, float* output,
                                       uint32_t numberOfFrames) {
    if (!input || !sidechain || !output || numberOfFrames == 0) return false;
    State& s = *state;

    if (!enabled) {
        if (s.gain == 1.0f) return false;
        rampVolumeStereo(input, output, s.gain, 1.0f, numberOfFrames);
        s.gain = 1.0f;
        s.minimumGain.store(1.0f, std::memory_order_relaxed);
        return true;
    }

    updateParameters(false);

    float gain = s.gain;
    float smallestGain = 1.0f;
    int32_t holdCounter = s.holdCounter;
    const int32_t holdLength = s.holdLength;
    const float attackCoefficient = s.attackCoefficient;
    const float releaseCoefficient = s.releaseCoefficient;

    // Gain smoothing and hold, frame by frame in order. The counter stops at the
    // hold length so that it never wraps, however long the signal.
    auto smooth = [&](float target, uint32_t f) {
        const float d = target - gain;
        if (d < 0.0f) {
            gain = gain + attackCoefficient * d;
            holdCounter = 0;
            if (gain < smallestGain) smallestGain = gain;
        } else if (holdCounter >= holdLength) {
            gain = gain + releaseCoefficient * d;
            if (gain < smallestGain) smallestGain = gain;
        }
        if (holdCounter < holdLength) ++holdCounter;
        output[2 * f] = input[2 * f] * gain;
        output[2 * f + 1] = input[2 * f + 1] * gain;
    };

    // Targets sixteen frames at a time (independent, so they vectorise), then the
    // smoothing over them; the remainder one frame at a time. The arithmetic per
    // frame is the same either way.
    const State& constState = s;
    uint32_t f = 0;
    for (; f + frameGroup <= numberOfFrames; f += frameGroup) {
        float targets[frameGroup];
        const float* side = sidechain + 2 * static_cast<size_t>(f);
        for (int j = 0; j < frameGroup; ++j) {
            targets[j] = State::level(side[2 * j], side[2 * j + 1]);
        }
        for (int j = 0; j < frameGroup; j += 4) {
            Floats4 levels;
            std::memcpy(&levels, targets + j, sizeof levels);
            const Floats4 gains = constState.target(levels);
            std::memcpy(targets + j, &gains, sizeof gains);
        }
        for (int j = 0; j < frameGroup; ++j) smooth(targets[j], f + j);
    }
    for (; f < numberOfFrames; ++f) {
        smooth(constState.target(State::level(sidechain[2 * f], sidechain[2 * f + 1])), f);
    }

    s.gain = std::isfinite(gain) ? gain : 1.0f;
    s.holdCounter = holdCounter;
    lowerMinimum(s.minimumGain, smallestGain);
    return true;
}

}  // namespace Quarrytone
