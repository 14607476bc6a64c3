#include "kit/effects/Whoosh.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quarrytone {

namespace {

// Generator seeds: the two sides share their b word and differ in their a word.
constexpr uint32_t seedLeftA = 0x67452301u;
constexpr uint32_t seedRightA = 0x17452301u;
constexpr uint32_t seedB = 0xEFCDAB89u;

// The side's filter state: y = b0 n + b1 n' + b2 n'' + c1 y' + c2 y'' (primes
// mark earlier frames), kept as partial sums so that each frame adds what the
// next one needs.
struct FilterSide {
    float x1 = 0.0f;  // the previous noise sample
    float s = 0.0f;   // b2 x previous noise + c2 x previous output
    float y = 0.0f;   // the last output
    float t = 0.0f;   // b1 x the previous noise sample

    void clear() { *this = FilterSide(); }
    void cleanNonFinite() {
        if (!std::isfinite(x1)) x1 = 0.0f;
        if (!std::isfinite(s)) s = 0.0f;
        if (!std::isfinite(y)) y = 0.0f;
        if (!std::isfinite(t)) t = 0.0f;
    }
};

struct Coefficients {
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, c1 = 0.0f, c2 = 0.0f;
};

// One generator step: a ^= b; the sample is b (as signed, scaled to -1 .. 1);
// then b += a.
inline float nextNoise(uint32_t& a, uint32_t& b) {
    a ^= b;
    const float n = static_cast<float>(static_cast<int32_t>(b)) * 0x1p-31f;
    b += a;
    return n;
}

inline float filterStep(FilterSide& f, const Coefficients& c, float n) {
    f.t = f.t + c.b0 * n;
    f.s = f.s + c.c1 * f.y;
    const float p = c.b2 * f.x1;
    const float q = c.c2 * f.y;
    f.x1 = n;
    const float u = c.b1 * n;
    f.y = f.t + f.s;
    f.s = p + q;
    f.t = u;
    return f.y;
}

}  // namespace

struct Whoosh::Internals {
    Coefficients coefficients;
    FilterSide left, right;
    uint32_t noiseLeftA = 0, noiseRightA = 0, noiseLeftB = 0, noiseRightB = 0;
    float zeroBuffer[2 * zeroBufferFrames] = {};  // read in place of a null input
    uint32_t lastSamplerate = 0;
    float lastWet = 0.0f;         // the validated wet in force
    float currentLevel = 0.0f;    // the noise gain reached at the end of the last block
    float lastFrequency = 0.0f;   // the validated frequency the coefficients were made for
    float frequencyLevel = 0.3f;  // level factor of lastFrequency
    FxSwitch fxSwitch;

    // Adds the filtered noise at a gain ramp (gain, gain + step, ...) to frames of
    // input; gain is carried on for the next run.
    void run(const float* input, float* output, uint32_t frames, float& gain, float step) {
        FilterSide l = left, r = right;
        const Coefficients c = coefficients;
        uint32_t la = noiseLeftA, lb = noiseLeftB, ra = noiseRightA, rb = noiseRightB;
        float g = gain;
        for (size_t i = 0; i < frames; ++i) {
            const float yl = filterStep(l, c, nextNoise(la, lb));
            output[2 * i] = input[2 * i] + yl * g;
            const float yr = filterStep(r, c, nextNoise(ra, rb));
            output[2 * i + 1] = input[2 * i + 1] + yr * g;
            g = g + step;
        }
        gain = g;
        left = l;
        right = r;
        noiseLeftA = la;
        noiseLeftB = lb;
        noiseRightA = ra;
        noiseRightB = rb;
    }
};

float whooshFrequencyLevel(float cutoff) {
    if (cutoff <= 1000.0f) return 0.3f;
    const double level = 0.3 * (1.0 - (static_cast<double>(cutoff) - 1000.0) / 19000.0);
    return static_cast<float>(std::max(level, 0.15));
}

Whoosh::Whoosh(uint32_t initialSamplerate)
    : FX(initialSamplerate), internals(std::make_unique<Internals>()) {
    internals->lastFrequency = frequency;
    internals->frequencyLevel = 0.3f;
    setLowPass(initialSamplerate, frequency, 0.2f);
    reset();
}

Whoosh::~Whoosh() = default;

void Whoosh::reset() {
    Internals& st = *internals;
    st.fxSwitch.reset();
    st.currentLevel = 0.0f;
    st.left.clear();
    st.right.clear();
    st.noiseLeftA = seedLeftA;
    st.noiseRightA = seedRightA;
    st.noiseLeftB = seedB;
    st.noiseRightB = seedB;
}

void Whoosh::setLowPass(uint32_t rate, float cutoff, float resonance) {
    Coefficients& c = internals->coefficients;
    // The design must stay below the Nyquist frequency: above it sin w turns
    // negative and the poles leave the unit circle. It must not come close to it
    // either: just below the Nyquist frequency the Q 2 poles sit next to -1 with a
    // radius near 1, and the filter state carried across a redesign (any sweep
    // into that corner) rings out at tens to hundreds of times full scale. So
    // the design goes no higher, relative to the sample rate, than 20000 Hz at
    // 44100 Hz: every rate from 44100 Hz up designs exactly as asked, and lower
    // rates keep the proportions that 44100 Hz has at the top of the range.
    // At the other end, a cut-off tiny against the rate rounds the float
    // coefficients onto (or past) the unit circle; the design goes no lower than
    // rate / 19200, which is 20 Hz at 384000 Hz, so every rate up to 384000 Hz
    // designs the whole range as asked.
    // Below 4 Hz of sample rate no cut-off of at least 1 Hz fits, and the filter
    // outputs nothing.
    if (rate < 4u) {
        c = Coefficients();
        return;
    }
    const double nyquistCap = static_cast<double>(rate / 2u - 1u);
    const double ratioCap = static_cast<double>(rate) * 20000.0 / 44100.0;
    const double lowest = static_cast<double>(rate) / 19200.0;
    const double f = std::max(std::min({static_cast<double>(cutoff), nyquistCap, ratioCap}), lowest);
    const double w = 6.283185307179586 * f / static_cast<double>(rate);
    const double sinW = std::sin(w), cosW = std::cos(w);
    const double alpha = sinW / (20.0 * static_cast<double>(resonance));
    const double a0 = 1.0 + alpha;
    const auto finiteOrZero = [](double v) {
        const float x = static_cast<float>(v);
        return std::isfinite(x) ? x : 0.0f;
    };
    c.b0 = finiteOrZero((1.0 - cosW) * 0.5 / a0);
    c.b1 = finiteOrZero((1.0 - cosW) / a0);
    c.b2 = c.b0;
    c.c1 = finiteOrZero(2.0 * cosW / a0);
    c.c2 = finiteOrZero(-(1.0 - alpha) / a0);
}

bool Whoosh::process(const float* input, float* output, uint32_t numberOfFrames) {
    Internals& st = *internals;

    // Switch step: enabling in SwitchingOff goes straight to On; disabling in
    // SwitchingOn resets (so Off) without a fade.
    const FxSwitchState before = st.fxSwitch.state;
    st.fxSwitch.step(enabled, FxSwitchRules{false, true});
    if (before == FxSwitchState::SwitchingOn && st.fxSwitch.state == FxSwitchState::Off) reset();

    if (!output || numberOfFrames == 0) return false;

    // Parameters, also while off: a changed finite value is clamped, written back
    // and taken into use; a value that is not finite is ignored.
    const float wetSeen = wet;
    if (!(wetSeen == st.lastWet) && std::isfinite(wetSeen)) {
        const float w = std::clamp(wetSeen, 0.0f, 1.0f);
        wet.writeBack(wetSeen, w);
        st.lastWet = w;
    }
    const uint32_t rate = samplerate;
    if (rate != st.lastSamplerate) {
        st.lastSamplerate = rate;
        // Forces the redesign below. NaN rather than any number, so that no value
        // written into frequency can look unchanged and escape its clamp.
        st.lastFrequency = std::numeric_limits<float>::quiet_NaN();
    }
    const float frequencySeen = frequency;
    if (!(frequencySeen == st.lastFrequency) && std::isfinite(frequencySeen)) {
        const float f = std::clamp(frequencySeen, 20.0f, 20000.0f);
        frequency.writeBack(frequencySeen, f);
        st.lastFrequency = f;
        st.frequencyLevel = whooshFrequencyLevel(f);
        setLowPass(st.lastSamplerate, f, 0.2f);
    }

    const float target = st.lastWet * st.frequencyLevel;
    const float previous = st.currentLevel;
    float gain = previous;
    float step = (target - previous) / static_cast<float>(numberOfFrames);
    st.currentLevel = target;

    const FxSwitchState fxState = st.fxSwitch.state;
    switch (fxState) {
        case FxSwitchState::Off: return false;
        case FxSwitchState::SwitchingOn:
            gain = 0.0f;
            step = target / static_cast<float>(numberOfFrames);
            break;
        case FxSwitchState::SwitchingOff:
            // From the level reached down to exactly 0 at the end of the block,
            // whatever the new target: the reset that follows sets the level to 0.
            step = -previous / static_cast<float>(numberOfFrames);
            break;
        default: break;
    }

    if (input) {
        st.run(input, output, numberOfFrames, gain, step);
    } else {
        // Silence in pieces of the zero buffer.
        for (uint32_t done = 0; done < numberOfFrames;) {
            const uint32_t n = std::min(zeroBufferFrames, numberOfFrames - done);
            st.run(st.zeroBuffer, output + 2 * static_cast<size_t>(done), n, gain, step);
            done += n;
        }
    }

    st.left.cleanNonFinite();
    st.right.cleanNonFinite();

    if (fxState == FxSwitchState::SwitchingOff) {
        reset();
    } else if (fxState == FxSwitchState::SwitchingOn) {
        st.fxSwitch.state = FxSwitchState::On;
    }
    return true;
}

}  // namespace Quarrytone
