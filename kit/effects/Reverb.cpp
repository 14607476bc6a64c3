#include "kit/effects/Reverb.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "kit/effects/DelayLine.h"
#include "kit/effects/Filter.h"
#include "kit/effects/ReverbInternal.h"
#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/Float4.h"
#include "kit/foundation/Platform.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

using namespace reverb_detail;

namespace {

constexpr int32_t combLengths[16] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617,
                                     1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640};
constexpr int32_t allPassLengths[8] = {556, 441, 341, 225, 579, 464, 364, 248};
constexpr float inputGain = 0.015f;

float clampOr(float value, float low, float high, float fallback) {
    if (!std::isfinite(value)) return fallback;
    return std::min(std::max(value, low), high);
}

struct MixGains {
    float dry, wet, mix;
};

MixGains mixGains(float value) {
    if (value > 0.99f) return {0.0f, 1.0f, 1.0f};
    if (value < 0.01f) return {1.0f, 0.0f, 0.0f};
    const float third = 0.33333334f;
    const float d = value < third ? 1.0f : std::cos(2.3561945f * (value - third));
    const float w = std::cos(1.5707964f * (1.0f - value));
    return {d, w, value};
}

}  // namespace

Reverb::Reverb(uint32_t initialSamplerate, uint32_t maximumSamplerate)
    : FX(initialSamplerate), state(std::make_unique<State>()) {
    State& st = *state;
    st.samplerateInUse = initialSamplerate;
    st.preDelay = std::make_unique<DelayLine>(500u, maximumSamplerate, 4096, initialSamplerate);
    st.preDelay->delayMs = preDelayMs.load();
    st.lowCut = std::make_unique<Filter>(LowShelf, initialSamplerate);
    st.lowCut->gain = -12.0f;
    st.lowCut->slope = 0.1f;
    st.lowCut->frequency = lowCutFrequency.load();
    st.lowCut->enabled = true;
    for (int i = 0; i < 16; ++i) {
        st.combs[i].size = combLengths[i];
        st.combs[i].buffer = makeAlignedFloats(static_cast<size_t>(combLengths[i]));
    }
    for (int i = 0; i < 8; ++i) {
        st.allPasses[i].size = allPassLengths[i];
        st.allPasses[i].buffer = makeAlignedFloats(static_cast<size_t>(allPassLengths[i]));
    }
    st.work = makeAlignedFloats(3 * workFrames);
    reset();
    applyMix(0.4f);
    // The mix law has just been applied: remember it as in use, so that the first
    // pass does not apply it again over `dry` or `wet` written before that pass.
    st.previous[Mix] = mix;
}

Reverb::~Reverb() = default;

void Reverb::applyMix(float value) {
    const MixGains g = mixGains(value);
    wet = g.wet;
    dry = g.dry;
    mix = g.mix;
}

void Reverb::reset() {
    State& st = *state;
    st.fxSwitch.reset();
    for (Line& line : st.combs) line.rewind();
    for (Line& line : st.allPasses) line.rewind();
    std::fill(std::begin(st.combStores), std::end(st.combStores), 0.0f);
    st.dryReached = 1.0f;
    st.wet1Reached = 0.0f;
    st.wet2Reached = 0.0f;
    st.preDelay->process(nullptr, 0);
    std::fill(std::begin(st.lowCutZeros), std::end(st.lowCutZeros), 0.0f);
    st.lowCut->process(st.lowCutZeros, st.lowCutZeros, 8);
}

void Reverb::parameterPass() {
    State& st = *state;
    Param<float>* fields[SlotCount] = {&dry,      &wet,      &mix,        &width,
                                       &damping,  &roomSize, &preDelayMs, &lowCutFrequency};
    float seen[SlotCount];
    for (int i = 0; i < SlotCount; ++i) seen[i] = fields[i]->load();
    if (std::memcmp(seen, st.previous, sizeof(seen)) == 0) return;

    float* c = st.current;
    c[Dry] = clampOr(seen[Dry], 0.0f, 1.0f, 1.0f);
    c[Wet] = clampOr(seen[Wet], 0.0f, 1.0f, 0.0f);
    c[Mix] = clampOr(seen[Mix], 0.0f, 1.0f, 0.4f);
    c[Width] = clampOr(seen[Width], 0.0f, 1.0f, 1.0f);
    c[Damping] = clampOr(seen[Damping], 0.0f, 1.0f, 0.5f);
    c[RoomSize] = clampOr(seen[RoomSize], 0.0f, 1.0f, 0.8f);
    c[PreDelay] = clampOr(seen[PreDelay], 0.0f, 500.0f, 0.0f);
    {
        const float nyquist = static_cast<float>(st.samplerateInUse / 2u);
        float f = std::isfinite(seen[LowCut]) ? seen[LowCut] : 0.0f;
        if (f < 20.0f) f = 20.0f;
        if (f > nyquist) f = nyquist;
        c[LowCut] = f;
    }
    for (int i = 0; i < SlotCount; ++i) fields[i]->writeBack(seen[i], c[i]);

    if (!(c[Mix] == st.previous[Mix])) {
        // The new gains are heard from the next call on; this call keeps the
        // values it read. A control write that came in meanwhile wins.
        const MixGains g = mixGains(c[Mix]);
        dry.writeBack(c[Dry], g.dry);
        wet.writeBack(c[Wet], g.wet);
        mix.writeBack(c[Mix], g.mix);
    }
    if (!(c[LowCut] == st.previous[LowCut])) {
        st.lowCut->slope = 0.1f;
        st.lowCut->gain = -12.0f;
        st.lowCut->frequency = c[LowCut];
    }
    std::memcpy(st.previous, c, sizeof(st.previous));
    st.preDelay->delayMs = c[PreDelay];

    st.damp1 = c[Damping] * 0.4f;
    st.damp2 = 1.0f - st.damp1;
    st.wet1 = c[Wet] * (c[Width] * 0.5f + 0.5f);
    st.wet2 = c[Wet] * ((1.0f - c[Width]) * 0.5f);
    const float room = c[RoomSize];
    st.feedback = room > 0.98f ? 0.98f : 2.0f * room - room * room;
}

namespace {

typedef int32_t v4i __attribute__((vector_size(16)));

constexpr int32_t shortestComb = 1116;
static_assert(static_cast<int32_t>(Reverb::blockFrames) < shortestComb,
              "a block must not visit a comb position twice: the comb sums read the lines before the block");

inline v4 absolute4(v4 v) { return (v4)((v4i)v & v4i{0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}); }

// storable() on four lanes: a lane that is not finite becomes 0.
inline v4 storable4(v4 v) {
    const v4i bits = (v4i)v;
    const v4i keep = absolute4(v) <= splat(FLT_MAX);
    return (v4)(bits & keep);
}

// All lanes' bits for a line that has been filled once, none for one that has
// not (its stale contents read as 0).
inline v4i writtenMask(const Line* lines) {
    return v4i{lines[0].written ? -1 : 0, lines[1].written ? -1 : 0, lines[2].written ? -1 : 0,
               lines[3].written ? -1 : 0};
}

inline v4 masked(v4 v, v4i mask) {
    return (v4)((v4i)v & mask);
}

// sums = the outs of the eight combs of one channel, added in comb order. The
// outs of a block are the line values before the block: no comb is shorter than
// a block, so none of them is overwritten before it is read.
void combSums(const Line* lines, float* sums, int32_t n) {
    std::fill(sums, sums + n, 0.0f);
    for (int c = 0; c < 8; ++c) {
        const Line& line = lines[c];
        int32_t position = line.position;
        bool written = line.written;
        for (int32_t i = 0; i < n;) {
            const int32_t stretch = std::min(line.size - position, n - i);
            if (written) {
                const float* b = line.buffer.get() + position;
                float* s = sums + i;
                int32_t k = 0;
                for (; k + 4 <= stretch; k += 4) store4(s + k, load4(s + k) + load4(b + k));
                for (; k < stretch; ++k) s[k] += b[k];
            }
            position += stretch;
            if (position == line.size) {
                position = 0;
                written = true;
            }
            i += stretch;
        }
    }
}

// The eight damped combs of one channel, two groups of four lanes: out = line
// value (0 until the line was filled once); store = store x damp1 + out x damp2;
// line value = in + store x feedback. Runs over stretches in which no line wraps.
void runCombs(Line* lines, float* stores, const float* in, int32_t n, float damp1, float damp2, float feedback) {
    const v4 d1 = splat(damp1), d2 = splat(damp2), fb = splat(feedback);
    v4 storeA = load4(stores), storeB = load4(stores + 4);
    for (int32_t i = 0; i < n;) {
        int32_t stretch = n - i;
        for (int c = 0; c < 8; ++c) stretch = std::min(stretch, lines[c].framesToWrap());
        float* const p0 = lines[0].buffer.get() + lines[0].position;
        float* const p1 = lines[1].buffer.get() + lines[1].position;
        float* const p2 = lines[2].buffer.get() + lines[2].position;
        float* const p3 = lines[3].buffer.get() + lines[3].position;
        float* const p4 = lines[4].buffer.get() + lines[4].position;
        float* const p5 = lines[5].buffer.get() + lines[5].position;
        float* const p6 = lines[6].buffer.get() + lines[6].position;
        float* const p7 = lines[7].buffer.get() + lines[7].position;
        const v4i maskA = writtenMask(lines), maskB = writtenMask(lines + 4);
        const float* x = in + i;
        for (int32_t k = 0; k < stretch; ++k) {
            const v4 input = splat(x[k]);
            const v4 outA = masked(v4{p0[k], p1[k], p2[k], p3[k]}, maskA);
            const v4 outB = masked(v4{p4[k], p5[k], p6[k], p7[k]}, maskB);
            storeA = storable4(storeA * d1 + outA * d2);
            storeB = storable4(storeB * d1 + outB * d2);
            const v4 valueA = storable4(input + storeA * fb);
            const v4 valueB = storable4(input + storeB * fb);
            p0[k] = valueA[0];
            p1[k] = valueA[1];
            p2[k] = valueA[2];
            p3[k] = valueA[3];
            p4[k] = valueB[0];
            p5[k] = valueB[1];
            p6[k] = valueB[2];
            p7[k] = valueB[3];
        }
        for (int c = 0; c < 8; ++c) lines[c].advance(stretch);
        i += stretch;
    }
    store4(stores, storeA);
    store4(stores + 4, storeB);
}

// One all-pass in place over a block: bufout = line value (0 until filled
// once); line value = x + bufout x 0.5; y = bufout - x. A stretch never exceeds
// the line, so no value written in it is read in it: four frames at a time.
void runAllPass(Line& line, float* x, int32_t n) {
    const v4 half = splat(0.5f);
    for (int32_t i = 0; i < n;) {
        const int32_t stretch = std::min(line.framesToWrap(), n - i);
        float* b = line.buffer.get() + line.position;
        float* v = x + i;
        const v4i mask = line.written ? v4i{-1, -1, -1, -1} : v4i{0, 0, 0, 0};
        int32_t k = 0;
        for (; k + 4 <= stretch; k += 4) {
            const v4 bufout = masked(load4(b + k), mask);
            const v4 input = load4(v + k);
            store4(b + k, storable4(input + bufout * half));
            store4(v + k, bufout - input);
        }
        for (; k < stretch; ++k) {
            const float bufout = line.written ? b[k] : 0.0f;
            const float input = v[k];
            b[k] = storable(input + bufout * 0.5f);
            v[k] = bufout - input;
        }
        line.advance(stretch);
        i += stretch;
    }
}

// in = (left + right) x 0.015 per frame, four frames at a time.
void monoInput(const float* delayed, float* in, int32_t n) {
    const v4 gain = splat(inputGain);
    int32_t f = 0;
    for (; f + 4 <= n; f += 4) {
        const v4 a = load4(delayed + 2 * f), b = load4(delayed + 2 * f + 4);
        const v4 lefts = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const v4 rights = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        store4(in + f, storable4((lefts + rights) * gain));
    }
    for (; f < n; ++f) in[f] = storable((delayed[2 * f] + delayed[2 * f + 1]) * inputGain);
}

}  // namespace

void Reverb::runBlock(const float* drySource, const float* reverbSource, float* output, uint32_t frames) {
    State& st = *state;
    const float* delayed = st.previous[LowCut] > 20.0f
                               ? st.preDelay->processWithFilter(reverbSource, static_cast<int32_t>(frames),
                                                                st.lowCut.get())
                               : st.preDelay->process(reverbSource, static_cast<int32_t>(frames));
    if (!delayed) delayed = silenceBuffer();

    const int32_t n = static_cast<int32_t>(frames);
    float* in = st.monoInput();
    float* left = st.leftSums();
    float* right = st.rightSums();
    monoInput(delayed, in, n);
    combSums(st.combs, left, n);
    combSums(st.combs + 8, right, n);
    runCombs(st.combs, st.combStores, in, n, st.damp1, st.damp2, st.feedback);
    runCombs(st.combs + 8, st.combStores + 8, in, n, st.damp1, st.damp2, st.feedback);
    for (int a = 0; a < 4; ++a) runAllPass(st.allPasses[a], left, n);
    for (int a = 4; a < 8; ++a) runAllPass(st.allPasses[a], right, n);

    const FxSwitchState s = st.fxSwitch.state;
    const bool fadingToDry = s == FxSwitchState::Tail || s == FxSwitchState::SwitchingOff;
    const float dryTarget = fadingToDry ? 1.0f : st.current[Dry];
    const float wet1Target = s == FxSwitchState::SwitchingOff ? 0.0f : st.wet1;
    const float wet2Target = s == FxSwitchState::SwitchingOff ? 0.0f : st.wet2;
    const float count = static_cast<float>(frames);
    const float dryStep = (dryTarget - st.dryReached) / count;
    const float wet1Step = (wet1Target - st.wet1Reached) / count;
    const float wet2Step = (wet2Target - st.wet2Reached) / count;
    float gd = st.dryReached, g1 = st.wet1Reached, g2 = st.wet2Reached;
    float peakL = 0.0f, peakR = 0.0f;
    int32_t f = 0;
    if (dryStep == 0.0f && wet1Step == 0.0f && wet2Step == 0.0f) {
        // Steady gains (the usual case): two frames at a time, the same
        // operations as the ramped loop below.
        const v4 w1 = splat(g1), w2 = splat(g2), d = splat(gd);
        v4 peak = splat(0.0f);
        for (; f + 2 <= n; f += 2) {
            const v4 a = v4{left[f], right[f], left[f + 1], right[f + 1]};
            const v4 crossed = __builtin_shufflevector(a, a, 1, 0, 3, 2);
            const v4 wetLR = a * w1 + crossed * w2;
            const v4 magnitude = absolute4(wetLR);
            peak = magnitude > peak ? magnitude : peak;
            store4(output + 2 * f, wetLR + load4(drySource + 2 * f) * d);
        }
        peakL = std::max(peak[0], peak[2]);
        peakR = std::max(peak[1], peak[3]);
    }
    for (; f < n; ++f) {
        const float aL = left[f], aR = right[f];
        const float wetL = aL * g1 + aR * g2;
        const float wetR = aR * g1 + aL * g2;
        const float magL = std::fabs(wetL), magR = std::fabs(wetR);
        if (magL > peakL) peakL = magL;
        if (magR > peakR) peakR = magR;
        const float dl = drySource[2 * f], dr = drySource[2 * f + 1];
        output[2 * f] = wetL + dl * gd;
        output[2 * f + 1] = wetR + dr * gd;
        gd += dryStep;
        g1 += wet1Step;
        g2 += wet2Step;
    }
    st.peaks[0] = peakL;
    st.peaks[1] = peakR;
    st.dryReached = dryTarget;
    st.wet1Reached = wet1Target;
    st.wet2Reached = wet2Target;
}

bool Reverb::process(const float* input, float* output, uint32_t numberOfFrames) {
    State& st = *state;
    ScopedFlushDenormals flushDenormals;

    const FxSwitchState before = st.fxSwitch.state;
    st.fxSwitch.step(enabled, FxSwitchRules{true, true});
    if (before == FxSwitchState::SwitchingOn && st.fxSwitch.state == FxSwitchState::Off) reset();
    if (st.fxSwitch.state == FxSwitchState::Off || !output || numberOfFrames == 0) return false;

    const uint32_t rate = samplerate;
    if (rate != st.samplerateInUse) {
        st.samplerateInUse = rate;
        st.lowCut->samplerate = rate;
        st.preDelay->samplerate = rate;
    }
    parameterPass();

    const float* silence = silenceBuffer();
    for (uint32_t offset = 0; offset < numberOfFrames;) {
        const uint32_t frames = std::min(blockFrames, numberOfFrames - offset);
        const float* drySource = input ? input + static_cast<size_t>(offset) * 2 : silence;
        float* out = output + static_cast<size_t>(offset) * 2;
        offset += frames;

        const FxSwitchState s = st.fxSwitch.state;
        if (s == FxSwitchState::Off) {
            // The fade-out finished earlier in this call: the rest passes dry and
            // feeds nothing to the reverb, so the wet signal does not come back.
            if (drySource != out) std::memmove(out, drySource, static_cast<size_t>(frames) * 2 * sizeof(float));
            continue;
        }
        const bool silentFeed = s == FxSwitchState::Tail || s == FxSwitchState::SwitchingOff;
        runBlock(drySource, silentFeed ? silence : drySource, out, frames);

        if (s == FxSwitchState::SwitchingOff) {
            reset();
        } else if (s == FxSwitchState::SwitchingOn) {
            st.fxSwitch.state = FxSwitchState::On;
        } else if (s == FxSwitchState::Tail) {
            const float peak = std::max(st.peaks[0], st.peaks[1]);
            if (peak > 0.0f && peak < 0.0001f) st.fxSwitch.state = FxSwitchState::SwitchingOff;
        }
    }
    return true;
}

}  // namespace Quarrytone
