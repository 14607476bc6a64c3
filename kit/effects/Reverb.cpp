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
    st.guardFrames = 0;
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
    // The first pass runs whatever the fields hold (they may equal the zeros in
    // `previous`); after it, only a change is taken over.
    if (st.parametersTaken && std::memcmp(seen, st.previous, sizeof(seen)) == 0) return;
    st.parametersTaken = true;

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

// The comb recurrence has a fast form without its storable() steps. It gives
// the same bits while, at the start of a block, every readable line value and
// every store lies below boundedMagnitude: a store is a weighted mean of the
// last store and a line value, so it stays below about that bound over a block;
// a new line value (in + store x feedback, |in| <= 0.015 x FLT_MAX) is then
// finite, and it stays below the bound too when |in| < boundedInput (the
// feedback is at most 0.9996). A block with a larger input, or one that finds
// a large store, makes the following blocks use the guarded form until every
// large value has left the lines (each guarded block tracks what it writes).
constexpr float boundedMagnitude = 1e30f;
constexpr float boundedInput = 1e26f;
constexpr int32_t longestComb = 1640;

// Four rows of four lanes swapped for four columns: out[j][c] = in[c][j].
inline void transpose4(v4& r0, v4& r1, v4& r2, v4& r3) {
    const v4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const v4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const v4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const v4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

inline v4 largerOf(v4 a, v4 b) { return a > b ? a : b; }

// store = store x damp1 + out x damp2, on four combs. Unguarded only while the
// lines and stores are bounded (see boundedMagnitude).
template <bool Guarded>
inline v4 storeStep(v4 store, v4 out, v4 d1, v4 d2) {
    const v4 next = store * d1 + out * d2;
    return Guarded ? storable4(next) : next;
}

// line value = in + store x feedback, on four combs.
template <bool Guarded>
inline v4 lineValue(v4 input, v4 store, v4 fb) {
    const v4 value = input + store * fb;
    return Guarded ? storable4(value) : value;
}

struct CombConstants {
    v4 d1, d2, fb;
};

// One group of four combs (one lane each) over the four frames at k: loads each
// line's four values and adds them to sum (in comb order), turns them into one
// vector per frame for the store recurrence, and writes the new line values a
// line at a time. A guarded run keeps the largest magnitude written in `largest`.
template <bool Guarded>
__attribute__((always_inline)) inline void combQuad(float* const* p, const v4i* masks, int32_t k, v4 input,
                                                    v4& store, v4& sum, v4& largest, const CombConstants& c) {
    v4 f0 = masked(load4(p[0] + k), masks[0]);
    v4 f1 = masked(load4(p[1] + k), masks[1]);
    v4 f2 = masked(load4(p[2] + k), masks[2]);
    v4 f3 = masked(load4(p[3] + k), masks[3]);
    sum = (((sum + f0) + f1) + f2) + f3;
    transpose4(f0, f1, f2, f3);
    f0 = store = storeStep<Guarded>(store, f0, c.d1, c.d2);
    f1 = store = storeStep<Guarded>(store, f1, c.d1, c.d2);
    f2 = store = storeStep<Guarded>(store, f2, c.d1, c.d2);
    f3 = store = storeStep<Guarded>(store, f3, c.d1, c.d2);
    transpose4(f0, f1, f2, f3);
    f0 = lineValue<Guarded>(input, f0, c.fb);
    f1 = lineValue<Guarded>(input, f1, c.fb);
    f2 = lineValue<Guarded>(input, f2, c.fb);
    f3 = lineValue<Guarded>(input, f3, c.fb);
    store4(p[0] + k, f0);
    store4(p[1] + k, f1);
    store4(p[2] + k, f2);
    store4(p[3] + k, f3);
    if (Guarded)
        largest = largerOf(largest, largerOf(largerOf(absolute4(f0), absolute4(f1)),
                                             largerOf(absolute4(f2), absolute4(f3))));
}

// The eight damped combs of one channel, two groups of four lanes: out = line
// value (0 until the line was filled once); store = store x damp1 + out x damp2;
// line value = in + store x feedback; sums = the eight outs added in comb
// order. Runs over stretches in which no line wraps, four frames at a time, the
// rest of a stretch frame by frame. A guarded run returns the largest magnitude
// written (an unguarded one 0).
template <bool Guarded>
float runCombs(Line* lines, float* stores, const float* in, float* sums, int32_t n, const CombConstants& cc) {
    v4 storeA = load4(stores), storeB = load4(stores + 4);
    v4 largest = splat(0.0f);
    for (int32_t i = 0; i < n;) {
        int32_t stretch = n - i;
        for (int c = 0; c < 8; ++c) stretch = std::min(stretch, lines[c].framesToWrap());
        float* p[8];
        v4i masks[8];
        for (int c = 0; c < 8; ++c) {
            p[c] = lines[c].buffer.get() + lines[c].position;
            const int32_t m = lines[c].written ? -1 : 0;
            masks[c] = v4i{m, m, m, m};
        }
        const float* x = in + i;
        float* sum = sums + i;
        int32_t k = 0;
        for (; k + 4 <= stretch; k += 4) {
            const v4 input = load4(x + k);
            v4 total = splat(0.0f);
            combQuad<Guarded>(p, masks, k, input, storeA, total, largest, cc);
            combQuad<Guarded>(p + 4, masks + 4, k, input, storeB, total, largest, cc);
            store4(sum + k, total);
        }
        if (k < stretch) {
            const v4i maskA = writtenMask(lines), maskB = writtenMask(lines + 4);
            for (; k < stretch; ++k) {
                const v4 input = splat(x[k]);
                const v4 outA = masked(v4{p[0][k], p[1][k], p[2][k], p[3][k]}, maskA);
                const v4 outB = masked(v4{p[4][k], p[5][k], p[6][k], p[7][k]}, maskB);
                sum[k] = (((((((0.0f + outA[0]) + outA[1]) + outA[2]) + outA[3]) + outB[0]) + outB[1]) + outB[2]) +
                         outB[3];
                storeA = storeStep<Guarded>(storeA, outA, cc.d1, cc.d2);
                storeB = storeStep<Guarded>(storeB, outB, cc.d1, cc.d2);
                const v4 valueA = lineValue<Guarded>(input, storeA, cc.fb);
                const v4 valueB = lineValue<Guarded>(input, storeB, cc.fb);
                if (Guarded) largest = largerOf(largest, largerOf(absolute4(valueA), absolute4(valueB)));
                for (int c = 0; c < 4; ++c) {
                    p[c][k] = valueA[c];
                    p[c + 4][k] = valueB[c];
                }
            }
        }
        for (int c = 0; c < 8; ++c) lines[c].advance(stretch);
        i += stretch;
    }
    store4(stores, storeA);
    store4(stores + 4, storeB);
    return std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
}

// The four all-passes of one channel in series, in place over a block:
// bufout = line value (0 until filled once); line value = x + bufout x 0.5;
// y = bufout - x. A stretch never exceeds a line, so no value written in it is
// read in it: four frames at a time through all four, the rest frame by frame.
void runAllPasses(Line* lines, float* x, int32_t n) {
    const v4 half = splat(0.5f);
    for (int32_t i = 0; i < n;) {
        int32_t stretch = n - i;
        for (int a = 0; a < 4; ++a) stretch = std::min(stretch, lines[a].framesToWrap());
        float* p[4];
        v4i masks[4];
        for (int a = 0; a < 4; ++a) {
            p[a] = lines[a].buffer.get() + lines[a].position;
            const int32_t m = lines[a].written ? -1 : 0;
            masks[a] = v4i{m, m, m, m};
        }
        float* v = x + i;
        int32_t k = 0;
        for (; k + 4 <= stretch; k += 4) {
            v4 value = load4(v + k);
            for (int a = 0; a < 4; ++a) {
                const v4 bufout = masked(load4(p[a] + k), masks[a]);
                store4(p[a] + k, storable4(value + bufout * half));
                value = bufout - value;
            }
            store4(v + k, value);
        }
        for (; k < stretch; ++k) {
            float value = v[k];
            for (int a = 0; a < 4; ++a) {
                const float bufout = lines[a].written ? p[a][k] : 0.0f;
                p[a][k] = storable(value + bufout * 0.5f);
                value = bufout - value;
            }
            v[k] = value;
        }
        for (int a = 0; a < 4; ++a) lines[a].advance(stretch);
        i += stretch;
    }
}

// A comb input this large is no audio: it would build line values whose sum
// overflows at the output for seconds. Such a frame feeds the combs 0, as a
// non-finite one does, which also keeps the combs on their fast path.
inline v4 combInput4(v4 v) {
    const v4i keep = absolute4(v) < splat(boundedInput);  // NaN compares false
    return (v4)((v4i)v & keep);
}
inline float combInput(float v) { return std::fabs(v) < boundedInput ? v : 0.0f; }

// in = (left + right) x 0.015 per frame, four frames at a time. Returns the
// largest magnitude of in.
float monoInput(const float* delayed, float* in, int32_t n) {
    const v4 gain = splat(inputGain);
    v4 largest = splat(0.0f);
    int32_t f = 0;
    for (; f + 4 <= n; f += 4) {
        const v4 a = load4(delayed + 2 * f), b = load4(delayed + 2 * f + 4);
        const v4 lefts = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const v4 rights = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        const v4 value = combInput4((lefts + rights) * gain);
        largest = largerOf(largest, absolute4(value));
        store4(in + f, value);
    }
    float result = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    for (; f < n; ++f) {
        in[f] = combInput((delayed[2 * f] + delayed[2 * f + 1]) * inputGain);
        result = std::max(result, std::fabs(in[f]));
    }
    return result;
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
    const float largestInput = monoInput(delayed, in, n);
    // The guarded comb recurrence runs while a line value or store may be large
    // (see boundedMagnitude).
    bool guarded = st.guardFrames > 0;
    for (float store : st.combStores) guarded = guarded || !(std::fabs(store) < boundedMagnitude);
    const CombConstants constants{splat(st.damp1), splat(st.damp2), splat(st.feedback)};
    if (guarded) {
        const float written = std::max(runCombs<true>(st.combs, st.combStores, in, left, n, constants),
                                       runCombs<true>(st.combs + 8, st.combStores + 8, in, right, n, constants));
        st.guardFrames = written < boundedMagnitude ? std::max(0, st.guardFrames - n) : longestComb;
    } else {
        runCombs<false>(st.combs, st.combStores, in, left, n, constants);
        runCombs<false>(st.combs + 8, st.combStores + 8, in, right, n, constants);
        st.guardFrames = largestInput < boundedInput ? 0 : longestComb;
    }
    runAllPasses(st.allPasses, left, n);
    runAllPasses(st.allPasses + 4, right, n);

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
