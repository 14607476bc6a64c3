#include "kit/effects/Flanger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/foundation/Platform.h"

namespace Quarrytone {

namespace {

constexpr uint32_t lineSamples = 2 * Flanger::lineFrames;

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Keeps the LFO phase in [0, 1). Left to grow, a float phase rounds each call's
// advance to an ever coarser grid: within hours the sweep runs at the wrong rate
// and finally stops.
float wrapPhase(float phase) {
    if (!std::isfinite(phase)) return 0.0f;
    const float wrapped = phase - std::floor(phase);
    return wrapped < 1.0f ? wrapped : 0.0f;
}

// The tap delay in frames for an LFO value: trunc(delay), reduced modulo the line
// (a rate far above any real one asks for more than the line holds), and at
// least one frame, so that a tap never sits on the write position.
uint32_t tapDelayFrames(float delay) {
    const double whole = std::trunc(static_cast<double>(delay));
    uint32_t frames = 0;
    if (whole >= 0.0 && std::isfinite(whole)) {
        frames = static_cast<uint32_t>(std::fmod(whole, static_cast<double>(Flanger::lineFrames)));
    }
    return frames == 0 ? 1u : frames;
}

uint32_t tapPosition(uint32_t writePosition, uint32_t delay) {
    return (writePosition + Flanger::lineFrames - delay) % Flanger::lineFrames;
}

// Frames in 4 beats, truncated; a product beyond the 32-bit range saturates.
uint32_t barFrames(float samplerate, float bpm) {
    const float frames = samplerate * (240.0f / bpm);
    if (!(frames >= 0.0f)) return 0;
    if (frames >= 4294967296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(frames);
}

uint32_t saturatingAdd(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

float clampOr(float value, float low, float high, float notFinite) {
    if (!std::isfinite(value)) return notFinite;
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

}  // namespace

Flanger::Flanger(uint32_t initialSamplerate)
    : FX(initialSamplerate), line(makeAlignedFloats(lineSamples)) {
    now.samplerate = static_cast<float>(initialSamplerate);
    now.bpm = 128.0f;
    // No rate can be in use yet: the first call takes every field over, even when
    // they all equal the zeros `inUse` starts from.
    inUse.samplerate = -1.0f;
    designHighPass();
    reset();
}

Flanger::~Flanger() = default;

float Flanger::depthInMilliseconds() const { return 7.7f * depth + 0.3f; }

// The cookbook high-pass at 180 Hz, resonance 0.1 (Q 1), in double, stored as
// float. A rate that puts 180 Hz at or above the Nyquist frequency (360 Hz and
// below) would give a filter with poles outside the unit circle; the corner then
// moves just below the Nyquist frequency, and below 3 Hz the filter passes
// nothing.
void Flanger::designHighPass() {
    const double rate = static_cast<double>(now.samplerate);
    double frequency = 180.0;
    if (frequency >= rate * 0.5) frequency = rate * 0.5 - 1.0;
    if (!(frequency > 0.0)) {
        b0 = b1 = b2 = a1 = a2 = 0.0f;
        return;
    }
    const double w = frequency / rate * 6.283185307179586;
    const double cosW = std::cos(w);
    const double alpha = std::sin(w) / (20.0 * 0.1);
    const double a0 = 1.0 + alpha;
    const auto finiteOrZero = [](double v) {
        const float x = static_cast<float>(v);
        return std::isfinite(x) ? x : 0.0f;
    };
    b0 = finiteOrZero((1.0 + cosW) * 0.5 / a0);
    b1 = finiteOrZero(-(1.0 + cosW) / a0);
    b2 = b0;
    a1 = finiteOrZero(2.0 * cosW / a0);
    a2 = finiteOrZero(-(1.0 - alpha) / a0);
}

void Flanger::reset() {
    framesWhileOff = 0;
    barLength = barFrames(now.samplerate, now.bpm);
    fxSwitch.reset();
    highPass[0] = HighPassSide();
    highPass[1] = HighPassSide();
    // Nothing written before a reset may be heard after it: a tap shorter than the
    // first call would otherwise replay the audio from before the pause.
    std::memset(line.get(), 0, lineSamples * sizeof(float));
}

template <bool fadeIn>
void Flanger::runChunk(const float* input, float* output, uint32_t frames, uint32_t leftPosition,
                       uint32_t rightPosition) {
    float* const ln = line.get();
    const float* const tapLeft = ln + 2 * static_cast<size_t>(leftPosition);
    const float* const tapRight = ln + 2 * static_cast<size_t>(rightPosition) + 1;
    float* const write = ln + 2 * static_cast<size_t>(writePosition);
    const float c0 = b0, c1 = b1, c2 = b2, d1 = a1, d2 = a2;
    HighPassSide sides[2] = {highPass[0], highPass[1]};
    float dry = dryGain, wetG = wetGain, fed = lineGain;
    const float dryInc = dryStep, wetInc = wetStep, fedInc = lineStep;

    // y = b0 x + b1 x' + b2 x'' + a1 y' + a2 y'', kept as partial sums so that each
    // frame adds what the next one needs.
    const auto highPassStep = [&](HighPassSide& h, float x) {
        h.t = h.t + c0 * x;
        h.s = h.s + d1 * h.y;
        const float p = c2 * h.x1;
        const float q = d2 * h.y;
        h.x1 = x;
        const float u = c1 * x;
        h.y = h.t + h.s;
        h.s = p + q;
        h.t = u;
        return h.y;
    };

    for (size_t i = 0; i < frames; ++i) {
        const float x[2] = {input[2 * i], input[2 * i + 1]};
        const float d[2] = {tapLeft[2 * i], tapRight[2 * i]};
        for (int ch = 0; ch < 2; ++ch) {
            const float y = highPassStep(sides[ch], x[ch]);
            output[2 * i + ch] = x[ch] * dry + d[ch] * wetG;
            float stored = y + d[ch] * feedback;
            if constexpr (fadeIn) stored = stored * fed;
            if (!std::isfinite(stored)) {
                // A sample that is not finite (or one that overflows the filter)
                // must not circulate in the line for ever: it is stored as silence,
                // and the filter starts over from the next frame.
                stored = 0.0f;
                if (!std::isfinite(y)) sides[ch] = HighPassSide();
            }
            write[2 * i + ch] = stored;
        }
        dry = dry + dryInc;
        wetG = wetG + wetInc;
        if constexpr (fadeIn) fed = fed + fedInc;
    }

    for (HighPassSide& h : sides) {
        if (!std::isfinite(h.x1)) h.x1 = 0.0f;
        if (!std::isfinite(h.y)) h.y = 0.0f;
        if (!std::isfinite(h.s)) h.s = 0.0f;
        if (!std::isfinite(h.t)) h.t = 0.0f;
    }
    highPass[0] = sides[0];
    highPass[1] = sides[1];
    dryGain = dry;
    wetGain = wetG;
    lineGain = fed;
}

bool Flanger::process(const float* input, float* output, uint32_t numberOfFrames) {
    // The line's feedback and the high-pass decay through the subnormal range
    // after a loud passage; flushing them keeps a quiet tail as cheap as any other.
    ScopedFlushDenormals flushDenormals;

    // Switch step: enabling in SwitchingOff goes straight to On; disabling in
    // SwitchingOn resets at once, without a fade.
    const FxSwitchState before = fxSwitch.state;
    fxSwitch.step(enabled, FxSwitchRules{false, true});
    if (before == FxSwitchState::SwitchingOn && fxSwitch.state == FxSwitchState::Off) reset();

    // Parameters, in every state: each value that gets replaced is written back
    // into its field (unless a newer control write arrived in the meantime).
    now.samplerate = static_cast<float>(samplerate.load());
    now.bpm = bpm;
    now.depth = depth;
    now.lfoBeats = lfoBeats;
    now.wet = wet;
    if (std::memcmp(&now, &inUse, sizeof now) != 0) {
        const Settings seen = now;
        now.bpm = clampOr(seen.bpm, 40.0f, 250.0f, 128.0f);
        bpm.writeBack(seen.bpm, now.bpm);
        now.lfoBeats = clampOr(seen.lfoBeats, 0.25f, 128.0f, 16.0f);
        lfoBeats.writeBack(seen.lfoBeats, now.lfoBeats);
        now.depth = clampOr(seen.depth, 0.0f, 1.0f, 0.0f);
        depth.writeBack(seen.depth, now.depth);
        now.wet = clampOr(seen.wet, 0.0f, 1.0f, 0.0f);
        wet.writeBack(seen.wet, now.wet);

        const bool rateChanged = bitsOf(now.samplerate) != bitsOf(inUse.samplerate);
        inUse = now;
        const float rate = inUse.samplerate;
        lfoIncrement = 1.0f / (rate * ((120.0f / inUse.bpm) * inUse.lfoBeats));
        // A rate of 0 gives an infinite increment: the LFO then holds.
        if (!std::isfinite(lfoIncrement)) lfoIncrement = 0.0f;
        if (rateChanged) designHighPass();
        depthDelay = (7.7f * inUse.depth + 0.3f) * (rate * 0.001f);
        wetTarget = inUse.wet;
        dryTarget = 0.9f + (1.0f - inUse.wet) * 0.1f;
        dryGain = dryTarget;
        wetGain = wetTarget;
    }

    const FxSwitchState state = fxSwitch.state;
    if (state == FxSwitchState::Off || input == nullptr || output == nullptr || numberOfFrames == 0) {
        framesWhileOff = saturatingAdd(framesWhileOff, numberOfFrames);
        return false;
    }

    const float r = 1.0f / static_cast<float>(numberOfFrames);
    switch (state) {
        case FxSwitchState::SwitchingOn:
            if (framesWhileOff > barLength) {
                lfoPhase = 0.0f;
                writePosition = 0;
            }
            dryGain = 1.0f;
            wetGain = 0.0f;
            dryStep = (dryTarget - 1.0f) * r;
            wetStep = wetTarget * r;
            // The line was cleared at the reset: what goes into it rises from
            // silence across this call, so that the taps, which read it as it
            // is, bring the delayed signal in without a step wherever they
            // trail the write position.
            lineGain = 0.0f;
            lineStep = r;
            break;
        case FxSwitchState::SwitchingOff:
            dryGain = dryTarget;
            wetGain = wetTarget;
            dryStep = (1.0f - dryTarget) * r;
            wetStep = (0.0f - wetTarget) * r;
            break;
        default:
            dryGain = dryTarget;
            wetGain = wetTarget;
            dryStep = 0.0f;
            wetStep = 0.0f;
            break;
    }

    // The LFO, once per call: a triangle from -1 through 1 back to -1 over one cycle.
    const float f = lfoPhase - std::floor(lfoPhase);
    const float t = 4.0f * f;
    const float shape = t < 2.0f ? t - 1.0f : 3.0f - t;
    lfoPhase = wrapPhase(lfoPhase + lfoIncrement);
    float offset = shape * depthDelay;
    leftTapDelay = tapDelayFrames(depthDelay + offset);
    if (stereo) offset = -offset;
    rightTapDelay = tapDelayFrames(depthDelay + offset);
    lfoPhase = wrapPhase(lfoPhase + static_cast<float>(numberOfFrames) * lfoIncrement);

    // Chunks that never cross the end of the line, so that neither tap nor the
    // write position needs a wrap test per frame.
    uint32_t left = tapPosition(writePosition, leftTapDelay);
    uint32_t right = tapPosition(writePosition, rightTapDelay);
    for (uint32_t done = 0; done < numberOfFrames;) {
        const uint32_t chunk =
            std::min({lineFrames - left, lineFrames - right, lineFrames - writePosition, numberOfFrames - done});
        const float* in = input + 2 * static_cast<size_t>(done);
        float* out = output + 2 * static_cast<size_t>(done);
        if (state == FxSwitchState::SwitchingOn)
            runChunk<true>(in, out, chunk, left, right);
        else
            runChunk<false>(in, out, chunk, left, right);
        left = (left + chunk) % lineFrames;
        right = (right + chunk) % lineFrames;
        writePosition = (writePosition + chunk) % lineFrames;
        done += chunk;
    }

    // The clipper keeps its corrected settings; copying the same raw values again
    // would only make it correct them again.
    const float threshold = clipperThreshold;
    const float maximum = clipperMaximum;
    if (!clipperCopied || bitsOf(threshold) != clipperThresholdCopied || bitsOf(maximum) != clipperMaximumCopied) {
        clipper.thresholdDb = threshold;
        clipper.maximumDb = maximum;
        clipperThresholdCopied = bitsOf(threshold);
        clipperMaximumCopied = bitsOf(maximum);
        clipperCopied = true;
    }
    clipper.process(output, output, numberOfFrames);

    if (state == FxSwitchState::SwitchingOff) {
        reset();
    } else if (state == FxSwitchState::SwitchingOn) {
        fxSwitch.state = FxSwitchState::On;
    }
    return true;
}

}  // namespace Quarrytone
