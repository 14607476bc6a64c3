#include "kit/effects/Echo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "kit/effects/EffectParameters.h"
#include "kit/effects/RampedStereoMix.h"
#include "kit/foundation/Platform.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

namespace {

// Frames past the capacity that the ring keeps as headroom.
constexpr int32_t ringHeadroomFrames = 256;
// The largest capacity whose ring still has an index that fits in int32.
constexpr double largestCapacity = 1073741824.0;  // 2^30 frames

// A value about to be stored in the ring: anything not finite becomes 0, so it
// cannot recirculate.
inline float storable(float x) { return std::fabs(x) <= FLT_MAX ? x : 0.0f; }

// Clamps a tempo or length to its range; a value that is not finite becomes
// `fallback`.
inline float clampOr(float value, float lo, float hi, float fallback) {
    if (!std::isfinite(value)) return fallback;
    return value < lo ? lo : (value > hi ? hi : value);
}

// Writes one chunk of new ring frames: echo read x decay + input x input gain,
// each gain running from its start value by its step per frame.
template <bool hasInput, bool hasEcho>
void writeRingChunk(float* ring, const float* in, uint32_t frames, float decayGain, float decayStep,
                    float inputGain, float inputStep) {
    for (uint32_t f = 0; f < frames; ++f) {
        float l = 0.0f, r = 0.0f;
        if constexpr (hasEcho) {
            l = ring[2 * f] * decayGain;
            r = ring[2 * f + 1] * decayGain;
        }
        if constexpr (hasInput) {
            if constexpr (hasEcho) {
                l += in[2 * f] * inputGain;
                r += in[2 * f + 1] * inputGain;
            } else {
                l = in[2 * f] * inputGain;
                r = in[2 * f + 1] * inputGain;
            }
        }
        ring[2 * f] = storable(l);
        ring[2 * f + 1] = storable(r);
        decayGain += decayStep;
        inputGain += inputStep;
    }
}

}  // namespace

int32_t echoDelayFrames(float bpmValue, float rate, float beatsValue, int32_t capacity) {
    const float frames = std::round(60.0f / bpmValue * rate * beatsValue);
    // The comparisons also catch NaN, and keep the conversion below defined.
    if (!(frames >= 1.0f)) return 1;
    if (!(frames < static_cast<float>(capacity))) return capacity;
    return static_cast<int32_t>(frames);
}

Echo::Echo(uint32_t initialSamplerate, uint32_t maximumSamplerate) : FX(initialSamplerate) {
    const double wanted = std::round(static_cast<double>(60.0f / 40.0f * static_cast<float>(maximumSamplerate) * 2.0f));
    capacity = static_cast<int32_t>(std::clamp(wanted, 1.0, largestCapacity));
    samplerateInUse = static_cast<float>(initialSamplerate);
    delay = echoDelayFrames(128.0f, samplerateInUse, 0.5f, capacity);
    applyMix(0.5f);
    ring = makeAlignedFloats(2 * (static_cast<size_t>(capacity) + ringHeadroomFrames));
    // The whole ring starts as silence, which is valid content.
    writtenExtent = capacity;
}

Echo::~Echo() = default;

void Echo::applyMix(float mix) {
    if (!std::isfinite(mix)) return;
    mix = std::clamp(mix, 0.0f, 1.0f);
    wet = mix;
    dry = mix <= 0.5f ? 1.0f : 1.5f - mix;
}

void Echo::reset() {
    fxSwitch.reset();
    position = 0;
    dryGain = 1.0f;
    inputGain = 0.0f;
    decayGain = 0.0f;
    wetGain = 0.0f;
    firstPass = true;
    // What the ring holds now is from before the reset: only frames written
    // from here on may be read.
    writtenExtent = 0;
}

void Echo::setDelay(int32_t frames) {
    if (frames > writtenExtent) {
        // Frames beyond what was written since the last reset would replay old
        // audio once the longer delay reads them: they become silence.
        std::memset(ring.get() + 2 * static_cast<size_t>(writtenExtent), 0,
                    2 * sizeof(float) * static_cast<size_t>(frames - writtenExtent));
        writtenExtent = frames;
    }
    delay = frames;
    if (position >= delay) position = 0;
}

bool Echo::process(const float* input, float* output, uint32_t numberOfFrames) {
    return processWithFilter(input, output, numberOfFrames, nullptr);
}

bool Echo::processWithFilter(const float* input, float* output, uint32_t numberOfFrames, FX* echoFilter) {
    // Switch step: a disable from On rings out in Tail, an enable in Tail goes
    // straight back to On, and a disable during SwitchingOn resets.
    const FxSwitchState before = fxSwitch.state;
    fxSwitch.step(enabled, FxSwitchRules{true, true});
    if (before == FxSwitchState::SwitchingOn && fxSwitch.state == FxSwitchState::Off) reset();
    const FxSwitchState state = fxSwitch.state;
    if (state == FxSwitchState::Off || output == nullptr || numberOfFrames == 0) return false;

    // A decaying ring passes through the subnormal range, where arithmetic is slow.
    ScopedFlushDenormals flushDenormals;

    const float rate = static_cast<float>(static_cast<uint32_t>(samplerate));
    if (!(rate == samplerateInUse)) {
        samplerateInUse = rate;
        // Not a value a field can be equal to: the next comparison sees a change.
        bpmInUse = std::numeric_limits<float>::quiet_NaN();
    }

    const float bpmSeen = bpm, beatsSeen = beats;
    if (differs(bpmSeen, bpmInUse) || differs(beatsSeen, beatsInUse)) {
        bpmInUse = clampOr(bpmSeen, 40.0f, 250.0f, 128.0f);
        beatsInUse = clampOr(beatsSeen, 0.03125f, 2.0f, 0.5f);
        bpm.writeBack(bpmSeen, bpmInUse);
        beats.writeBack(beatsSeen, beatsInUse);
        setDelay(echoDelayFrames(bpmInUse, samplerateInUse, beatsInUse, capacity));
    }

    const bool tail = state == FxSwitchState::Tail;
    const bool switchingOff = state == FxSwitchState::SwitchingOff;

    // Targets. wet and decay are taken over in every state; dry only where it is
    // heard (Tail and SwitchingOff pass the input at full level).
    const float wetSeen = wet, decaySeen = decay;
    const float wetNow = clampOr(wetSeen, 0.0f, 1.0f, 0.5f);
    const float decayNow = clampOr(decaySeen, 0.0f, 0.99f, 0.5f);
    wet.writeBack(wetSeen, wetNow);
    decay.writeBack(decaySeen, decayNow);
    const float wetTarget = switchingOff ? 0.0f : wetNow;
    const float decayTarget = switchingOff ? 0.0f : decayNow;
    const float inputTarget = (tail || switchingOff) ? 0.0f : 1.0f;
    float dryTarget = 1.0f;
    if (!tail && !switchingOff) {
        const float drySeen = dry;
        dryTarget = clampOr(drySeen, 0.0f, 1.0f, 0.5f);
        dry.writeBack(drySeen, dryTarget);
    }

    // A fresh input after a null one fades in over this call.
    if (input != inputSeen) {
        if (inputSeen == nullptr) inputGain = 0.0f;
        inputSeen = input;
    }

    const bool ramp = !(wetTarget == wetGain && decayTarget == decayGain && inputTarget == inputGain &&
                        dryTarget == dryGain);
    const float n = static_cast<float>(numberOfFrames);
    const float wetStep = ramp ? (wetTarget - wetGain) / n : 0.0f;
    const float decayStep = ramp ? (decayTarget - decayGain) / n : 0.0f;
    const float inputStep = ramp ? (inputTarget - inputGain) / n : 0.0f;
    const float dryStep = ramp ? (dryTarget - dryGain) / n : 0.0f;

    float blockPeak = 0.0f;
    const float* in = input;
    float* out = output;
    uint32_t left = numberOfFrames;
    while (left > 0) {
        // A chunk never crosses the end of the delay period, so every primitive
        // below works on contiguous ring frames.
        const uint32_t chunk = std::min(static_cast<uint32_t>(delay - position), left);
        left -= chunk;
        float* ringChunk = ring.get() + 2 * static_cast<size_t>(position);
        const bool echoRead = !firstPass && state != FxSwitchState::SwitchingOn;

        position += static_cast<int32_t>(chunk);
        if (position > writtenExtent) writtenExtent = position;
        if (position >= delay) {
            position = 0;
            firstPass = false;
        }

        if (tail && echoRead) {
            const float measure = peakAbs(ringChunk, 2 * chunk) * wetGain;
            if (std::isfinite(measure) && measure > blockPeak) blockPeak = measure;
        }

        const float span = static_cast<float>(chunk);
        if (in && echoRead) writeRingChunk<true, true>(ringChunk, in, chunk, decayGain, decayStep, inputGain, inputStep);
        else if (in) writeRingChunk<true, false>(ringChunk, in, chunk, decayGain, decayStep, inputGain, inputStep);
        else if (echoRead) writeRingChunk<false, true>(ringChunk, in, chunk, decayGain, decayStep, inputGain, inputStep);
        else std::memset(ringChunk, 0, 2 * sizeof(float) * chunk);
        decayGain += decayStep * span;
        inputGain += inputStep * span;

        if (echoFilter != nullptr) {
            echoFilter->process(ringChunk, ringChunk, chunk);
            // The filter's result is stored as well: keep it finite.
            for (uint32_t i = 0; i < 2 * chunk; ++i) ringChunk[i] = storable(ringChunk[i]);
        }

        {
            // The chunk's ramps run on copies: the gains step per chunk below.
            float dry = dryGain, wet = wetGain;
            mixRampedStereo(in, dry, dryStep, echoRead ? ringChunk : nullptr, wet, wetStep, out, chunk);
        }
        wetGain += wetStep * span;
        dryGain += dryStep * span;

        if (in) in += 2 * static_cast<size_t>(chunk);
        out += 2 * static_cast<size_t>(chunk);
    }
    if (ramp) {
        // The ramps end exactly on their targets, so a steady state that follows
        // has steady gains.
        wetGain = wetTarget;
        decayGain = decayTarget;
        inputGain = inputTarget;
        dryGain = dryTarget;
    }

    if (switchingOff) reset();
    else if (tail && blockPeak > 0.0f && blockPeak < 0.00001f) fxSwitch.state = FxSwitchState::SwitchingOff;
    else if (state == FxSwitchState::SwitchingOn) fxSwitch.state = FxSwitchState::On;
    return true;
}

}  // namespace Quarrytone
