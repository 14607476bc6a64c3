#include "kit/aec/EchoCanceller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kit/foundation/Platform.h"
#include "kit/foundation/SampleUtilities.h"
#include "kit/foundation/SimdHelpers.h"
#include "kit/foundation/VectorPath.h"
#include "kit/timestretch/FFT.h"
#include "kit/timestretch/FFTLoops.h"

namespace Quarrytone {

namespace {

constexpr int32_t smallestLog2Length = 8;  // N = 256: mode 0 below 16000 Hz
constexpr int32_t largestLog2Length = 13;  // N = 8192: mode 3 at 32000 Hz and up
// The gate's first judgements after a set-up smooth its ratio faster: 8 windows.
constexpr int32_t warmUpWindows = 8;

// Fewer new frames than this (with those still waiting) are served from the
// output computed earlier instead of running the transforms; at least
// outputLag - (smallestStep - 1) owed samples are then left to crossfade over.
constexpr int32_t smallestStep = 16;

// A hop whose loudspeaker peak stays below this (-80 dBFS) is far-end silence:
// it has nothing to learn from, so the filter, the power estimates and the gate's
// smoothed ratio keep what they had (only the hold time runs on).
constexpr float silenceLevel = 1e-4f;

// 32 N + 8 bytes: 8 N floats plus two spare floats (the power array's N/2 + 1
// bins and one more).
constexpr std::size_t workAreaFloats(int32_t length) {
    return static_cast<std::size_t>(length) * 8u + 2u;
}

// The two filters. The learning filter takes a step on every hop the gate lets
// through; the output filter, which makes the output, only ever takes the
// learning filter's response, when that has cancelled better than its own over
// one of three spans of time (half-lives in seconds; it must leave below
// copyBelow times the output filter's error energy):
//   - 10 ms, by 6 dB: the learning filter has plainly found the echo;
//   - 100 ms, by 1 dB: it has found a little more of it;
//   - 500 ms, by 1 dB: the same, sustained.
// Near-end speech can make the learning filter look better for a while: voiced
// speech at both ends holds harmonics that a frequency-domain filter maps from
// the loudspeaker onto the microphone for tens of milliseconds, and for as long
// as both go on when the near end sings along with music. So while the output
// filter's error has risen more than disturbedAbove times over the lowest share
// of the microphone it has left lately (a floor that rises 3 dB a second, but
// only while undisturbed), that is during double talk or after an echo-path
// change, only a response 6 dB better over 100 ms is taken. Until the output
// filter has once cancelled settledLoss (35 dB) after a set-up, or its
// convergence has stalled (below), it takes the learning filter's response
// whenever that does better over any span, so that a fresh start converges at
// the learning filter's pace.
// The learning filter goes back to the output filter's response when its error
// over 10 ms exceeds resetAbove times the output filter's: what near-end speech
// taught it is then dropped at once.
constexpr int32_t spans = 3;
constexpr float halfLives[spans] = {0.01f, 0.1f, 0.5f};
constexpr float copyBelow[spans] = {0.25f, 0.8f, 0.8f};
constexpr float floorRiseDbPerSecond = 3.0f;
constexpr float floorFallDbPerSecond = 20.0f;
constexpr float disturbedAbove = 4.0f;
constexpr float disturbedHold = 0.5f;  // seconds
constexpr float settledLoss = 3162.0f;
constexpr float resetAbove = 4.0f;
// Convergence that has stalled also settles the output filter: its share of the
// microphone has not fallen by 3 dB over a second of loudspeaker signal.
constexpr float stallStep = 0.5f;
constexpr float stallSeconds = 1.0f;
// Steps of the learning filter between two cuts of its response to L taps.
constexpr int32_t stepsPerTrim = 8;

// Beyond this no sample is audio, and its square summed over a long transform
// would overflow the power estimates (1e15 squared times 8192 stays far below
// the float limit).
constexpr float largestSampleMagnitude = 1e15f;

// Copies `count` samples into a ring; a non-finite or absurdly large sample
// enters as 0 so that one bad sample cannot stay in the filter or the gate for
// good.
inline void writeFinite(const float* from, float* to, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float v = from[i];
        to[i] = std::fabs(v) <= largestSampleMagnitude ? v : 0.0f;  // NaN fails too
    }
}

// ---- Per-bin and per-sample loops ----------------------------------------------
//
// Each has a plain form, which defines it, and SSE2 and AVX2 forms that do the
// same float operations in the same order on four or eight values at a time (the
// build forbids contraction), so every vector path gives the same output.
// vectorPath() picks the widest; each narrower form goes on where the wider one
// stopped.

// work = speaker x filter as complex numbers, bins from..count-1.
struct SpectrumProduct {
    const float* speakerReal;
    const float* speakerImaginary;
    const float* filterReal;
    const float* filterImaginary;
    float* workReal;
    float* workImaginary;
};

void multiplyPlain(const SpectrumProduct& p, int32_t from, int32_t count) {
    for (int32_t k = from; k < count; ++k) {
        const float sr = p.speakerReal[k], si = p.speakerImaginary[k];
        const float fr = p.filterReal[k], fi = p.filterImaginary[k];
        p.workReal[k] = sr * fr - si * fi;
        p.workImaginary[k] = sr * fi + si * fr;
    }
}

// out[j] = a[j] - b[j] x scale.
void subtractScaledPlain(const float* a, const float* b, float scale, float* out, int32_t from, int32_t count) {
    for (int32_t j = from; j < count; ++j) out[j] = a[j] - b[j] * scale;
}

// The smoothed loudspeaker power and the normalised filter step of bins
// from..count-1 (error spectrum in work).
struct AdaptBins {
    const float* speakerReal;
    const float* speakerImaginary;
    const float* errorReal;
    const float* errorImaginary;
    float* power;
    float* filterReal;
    float* filterImaginary;
    float mu;
    float keep;  // power smoothing per hop, and the gain of the new power
    float gain;
};

void adaptPlain(const AdaptBins& a, int32_t from, int32_t count) {
    for (int32_t k = from; k < count; ++k) {
        const float sr = a.speakerReal[k], si = a.speakerImaginary[k];
        a.power[k] = a.keep * a.power[k] + a.gain * (sr * sr + si * si);
        const float step = a.mu / (a.power[k] + 0.001f);
        const float er = a.errorReal[k], ei = a.errorImaginary[k];
        a.filterReal[k] += step * (er * sr + ei * si);
        a.filterImaginary[k] += step * (ei * sr - er * si);
    }
}

#if QT_SIMD_SSE2
int32_t multiplySse2(const SpectrumProduct& p, int32_t from, int32_t count) {
    int32_t k = from;
    for (; k + 4 <= count; k += 4) {
        const __m128 sr = _mm_loadu_ps(p.speakerReal + k), si = _mm_loadu_ps(p.speakerImaginary + k);
        const __m128 fr = _mm_loadu_ps(p.filterReal + k), fi = _mm_loadu_ps(p.filterImaginary + k);
        _mm_storeu_ps(p.workReal + k, _mm_sub_ps(_mm_mul_ps(sr, fr), _mm_mul_ps(si, fi)));
        _mm_storeu_ps(p.workImaginary + k, _mm_add_ps(_mm_mul_ps(sr, fi), _mm_mul_ps(si, fr)));
    }
    return k;
}

int32_t subtractScaledSse2(const float* a, const float* b, float scale, float* out, int32_t from, int32_t count) {
    const __m128 factor = _mm_set1_ps(scale);
    int32_t j = from;
    for (; j + 4 <= count; j += 4)
        _mm_storeu_ps(out + j, _mm_sub_ps(_mm_loadu_ps(a + j), _mm_mul_ps(_mm_loadu_ps(b + j), factor)));
    return j;
}

int32_t adaptSse2(const AdaptBins& a, int32_t from, int32_t count) {
    const __m128 keep = _mm_set1_ps(a.keep), gain = _mm_set1_ps(a.gain), floor = _mm_set1_ps(0.001f);
    const __m128 mu = _mm_set1_ps(a.mu);
    int32_t k = from;
    for (; k + 4 <= count; k += 4) {
        const __m128 sr = _mm_loadu_ps(a.speakerReal + k), si = _mm_loadu_ps(a.speakerImaginary + k);
        const __m128 power = _mm_add_ps(_mm_mul_ps(keep, _mm_loadu_ps(a.power + k)),
                                        _mm_mul_ps(gain, _mm_add_ps(_mm_mul_ps(sr, sr), _mm_mul_ps(si, si))));
        _mm_storeu_ps(a.power + k, power);
        const __m128 step = _mm_div_ps(mu, _mm_add_ps(power, floor));
        const __m128 er = _mm_loadu_ps(a.errorReal + k), ei = _mm_loadu_ps(a.errorImaginary + k);
        _mm_storeu_ps(a.filterReal + k,
                      _mm_add_ps(_mm_loadu_ps(a.filterReal + k),
                                 _mm_mul_ps(step, _mm_add_ps(_mm_mul_ps(er, sr), _mm_mul_ps(ei, si)))));
        _mm_storeu_ps(a.filterImaginary + k,
                      _mm_add_ps(_mm_loadu_ps(a.filterImaginary + k),
                                 _mm_mul_ps(step, _mm_sub_ps(_mm_mul_ps(ei, sr), _mm_mul_ps(er, si)))));
    }
    return k;
}
#endif

#if QT_SIMD_AVX2
QT_TARGET_AVX2 int32_t multiplyAvx2(const SpectrumProduct& p, int32_t from, int32_t count) {
    int32_t k = from;
    for (; k + 8 <= count; k += 8) {
        const __m256 sr = _mm256_loadu_ps(p.speakerReal + k), si = _mm256_loadu_ps(p.speakerImaginary + k);
        const __m256 fr = _mm256_loadu_ps(p.filterReal + k), fi = _mm256_loadu_ps(p.filterImaginary + k);
        _mm256_storeu_ps(p.workReal + k, _mm256_sub_ps(_mm256_mul_ps(sr, fr), _mm256_mul_ps(si, fi)));
        _mm256_storeu_ps(p.workImaginary + k, _mm256_add_ps(_mm256_mul_ps(sr, fi), _mm256_mul_ps(si, fr)));
    }
    return k;
}

QT_TARGET_AVX2 int32_t subtractScaledAvx2(const float* a, const float* b, float scale, float* out, int32_t from,
                                          int32_t count) {
    const __m256 factor = _mm256_set1_ps(scale);
    int32_t j = from;
    for (; j + 8 <= count; j += 8)
        _mm256_storeu_ps(out + j, _mm256_sub_ps(_mm256_loadu_ps(a + j), _mm256_mul_ps(_mm256_loadu_ps(b + j), factor)));
    return j;
}

QT_TARGET_AVX2 int32_t adaptAvx2(const AdaptBins& a, int32_t from, int32_t count) {
    const __m256 keep = _mm256_set1_ps(a.keep), gain = _mm256_set1_ps(a.gain), floor = _mm256_set1_ps(0.001f);
    const __m256 mu = _mm256_set1_ps(a.mu);
    int32_t k = from;
    for (; k + 8 <= count; k += 8) {
        const __m256 sr = _mm256_loadu_ps(a.speakerReal + k), si = _mm256_loadu_ps(a.speakerImaginary + k);
        const __m256 power =
            _mm256_add_ps(_mm256_mul_ps(keep, _mm256_loadu_ps(a.power + k)),
                          _mm256_mul_ps(gain, _mm256_add_ps(_mm256_mul_ps(sr, sr), _mm256_mul_ps(si, si))));
        _mm256_storeu_ps(a.power + k, power);
        const __m256 step = _mm256_div_ps(mu, _mm256_add_ps(power, floor));
        const __m256 er = _mm256_loadu_ps(a.errorReal + k), ei = _mm256_loadu_ps(a.errorImaginary + k);
        const __m256 re = _mm256_add_ps(_mm256_mul_ps(er, sr), _mm256_mul_ps(ei, si));
        const __m256 im = _mm256_sub_ps(_mm256_mul_ps(ei, sr), _mm256_mul_ps(er, si));
        _mm256_storeu_ps(a.filterReal + k, _mm256_add_ps(_mm256_loadu_ps(a.filterReal + k), _mm256_mul_ps(step, re)));
        _mm256_storeu_ps(a.filterImaginary + k,
                         _mm256_add_ps(_mm256_loadu_ps(a.filterImaginary + k), _mm256_mul_ps(step, im)));
    }
    return k;
}
#endif

void multiplySpectra(const SpectrumProduct& p, int32_t from, int32_t count) {
    int32_t k = from;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) k = multiplyAvx2(p, k, count);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) k = multiplySse2(p, k, count);
#endif
    (void)path;
    multiplyPlain(p, k, count);
}

void subtractScaled(const float* a, const float* b, float scale, float* out, int32_t count) {
    int32_t j = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) j = subtractScaledAvx2(a, b, scale, out, j, count);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) j = subtractScaledSse2(a, b, scale, out, j, count);
#endif
    (void)path;
    subtractScaledPlain(a, b, scale, out, j, count);
}

void adaptSpectrum(const AdaptBins& a, int32_t from, int32_t count) {
    int32_t k = from;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) k = adaptAvx2(a, k, count);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) k = adaptSse2(a, k, count);
#endif
    (void)path;
    adaptPlain(a, k, count);
}

// real[k] = ring[(start + 2k) mod n], imaginary[k] = ring[(start + 2k + 1) mod n]
// for k < n/2: the n ring samples from `start` on, in time order, split even/odd.
void splitFromRing(const float* ring, int32_t start, int32_t n, float* real, float* imaginary) {
    const int32_t tail = n - start;  // samples from start to the end of the ring
    fftLoops::deinterleave(ring + start, real, imaginary, tail / 2, 1.0f);
    int32_t done = tail / 2;
    const float* rest = ring;
    if ((tail & 1) != 0) {  // one pair straddles the wrap
        real[done] = ring[n - 1];
        imaginary[done] = ring[0];
        ++done;
        rest = ring + 1;
    }
    fftLoops::deinterleave(rest, real + done, imaginary + done, n / 2 - done, 1.0f);
}

}  // namespace

EchoCanceller::EchoCanceller() : workArea(makeAlignedFloats(workAreaFloats(maximumTransformLength), 16)) {
    for (int32_t logSize = smallestLog2Length; logSize <= largestLog2Length; ++logSize)
        transforms[logSize - smallestLog2Length] = std::make_unique<FFTContext>(logSize);
    modeCopy = filterLengthMode;
    sampleRateCopy = sampleRate;
    setup();
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::setup() {
    lastHopLength = 0;
    holdCounter = 0;
    hopsSinceSetup = 0;
    ringWritePosition = 0;
    smoothedRatio = 1.0f;
    uncomputedFrames = 0;
    hopCredit = 0;
    hopFrames = 0;
    std::fill(std::begin(owedOutput), std::end(owedOutput), 0.0f);

    // The preferred block follows the length in force before this set-up (0 for a
    // new canceller, whose preferred block is therefore 0 and unused).
    const uint32_t perCentisecond = sampleRateCopy / 100u;
    const uint32_t previousQuarter = static_cast<uint32_t>(length / 4);
    if (perCentisecond < 16u) {
        preferredBlock = 16;
    } else if (perCentisecond > previousQuarter) {
        preferredBlock = static_cast<int32_t>(previousQuarter);
    } else {
        uint32_t block = 16u;
        while (block < perCentisecond) block <<= 1;
        preferredBlock = static_cast<int32_t>(block);
    }

    const int32_t baseLog2 = (modeCopy >= 0 && modeCopy <= 3) ? 7 + modeCopy : 7;
    const int32_t newLog2 = baseLog2 + 1 + (sampleRateCopy >= 16000u ? 1 : 0) + (sampleRateCopy >= 32000u ? 1 : 0);
    if (newLog2 != log2Length) {
        log2Length = newLog2;
        length = 1 << newLog2;
        echoScale = 0.25f / static_cast<float>(length);
        const std::size_t n = static_cast<std::size_t>(length);
        float* next = workArea.get();
        echoSpeakerRing = next, next += n;
        echoMicrophoneRing = next, next += n;
        echoEstimate = next, next += n / 2;
        error = next, next += n / 2;
        speakerReal = next, next += n / 2;
        speakerImaginary = next, next += n / 2;
        workReal = next, next += n / 2;
        workImaginary = next, next += n / 2;
        filterReal = next, next += n / 2;
        filterImaginary = next, next += n / 2;
        learningReal = next, next += n / 2;
        learningImaginary = next, next += n / 2;
        learningError = next, next += n / 2;
        power = next;
        transform = transforms[newLog2 - smallestLog2Length].get();
    }
    gateWindow = (preferredBlock >= 16 && preferredBlock < length / 4) ? preferredBlock : length / 4;
    // 8 hops in the error's N/2 samples: coarser hops make what the filter learns
    // depend on where the hops fall in the speech, by several dB; finer ones cost
    // transforms and gain nothing. A shorter gate window judges the hop's frames.
    hop = length / 16;
    // Per hop, the step and the power smoothing that one step per gate window with
    // the smoothing 0.9 would give per unit of time.
    const float share = static_cast<float>(hop) / static_cast<float>(gateWindow);
    stepScale = share;
    powerKeep = hop == gateWindow ? 0.9f : std::pow(0.9f, share);
    powerGain = hop == gateWindow ? 0.025f : 0.25f * (1.0f - powerKeep);
    warmUpHops = std::max(1, warmUpWindows * gateWindow / hop);
    warmUpCoefficient = hop == gateWindow ? 0.5f : 1.0f - std::pow(0.5f, share);
    // A rate of 0 gives infinite exponents: no memory, and a floor that does not rise.
    const float rate = static_cast<float>(sampleRateCopy);
    for (int32_t s = 0; s < spans; ++s) {
        energyKeep[s] = sampleRateCopy == 0u ? 0.0f : std::pow(0.5f, static_cast<float>(hop) / (halfLives[s] * rate));
        outputErrorEnergy[s] = 0.0f;
        learningErrorEnergy[s] = 0.0f;
    }
    floorRise = sampleRateCopy == 0u ? 1.0f : std::pow(10.0f, 0.1f * floorRiseDbPerSecond * static_cast<float>(hop) / rate);
    floorFall = sampleRateCopy == 0u ? 0.0f : std::pow(10.0f, -0.1f * floorFallDbPerSecond * static_cast<float>(hop) / rate);
    residualFloor = std::numeric_limits<float>::max();
    speakerFloor = std::numeric_limits<float>::max();
    disturbedFrames = 0;
    microphoneEnergy = 0.0f;
    speakerEnergy = 0.0f;
    settled = false;
    bestShare = std::numeric_limits<float>::max();
    stallFrames = 0;
    stepsSinceTrim = 0;
    std::memset(workArea.get(), 0, workAreaFloats(length) * sizeof(float));
}

void EchoCanceller::applyControls() {
    // NaN compares unequal to the copy, so it is always seen; it becomes the default.
    const float protection = doubleTalkProtection;
    if (!(protection == protectionCopy)) {
        const float value = std::isnan(protection) ? 0.5f : std::clamp(protection, 0.0f, 1.0f);
        doubleTalkProtection.writeBack(protection, value);
        protectionCopy = value;
        threshold = 1.5f + 2.0f * value;
        holdTime = 0.01f + 0.2f * value;
    }
    const float speed = adaptationSpeed;
    if (!(speed == speedCopy)) {
        const float value = std::isnan(speed) ? 0.5f : std::clamp(speed, 0.1f, 1.0f);
        adaptationSpeed.writeBack(speed, value);
        speedCopy = value;
    }
}

void EchoCanceller::process(const float* speaker, const float* microphone, float* output,
                            uint32_t numberOfFrames) {
    const int32_t mode = filterLengthMode;
    const uint32_t rate = sampleRate;
    if (rate != sampleRateCopy || mode != modeCopy) {
        sampleRateCopy = rate;
        modeCopy = mode;
        setup();
    }
    applyControls();
    if (numberOfFrames == 0 || speaker == nullptr || microphone == nullptr || output == nullptr) return;

    ScopedFlushDenormals flushDenormals;
    const uint32_t limit = static_cast<uint32_t>(hop);

    uint32_t remaining = numberOfFrames;
    while (remaining > 0) {
        uint32_t block;
        if (remaining <= limit) {
            block = remaining;
        } else if (remaining > 2u * limit) {
            block = limit;
        } else {
            // Two nearly equal blocks rather than a full one and a short rest.
            block = (remaining >> 1) & (2u * limit - 2u);
        }
        processBlock(speaker, microphone, output, static_cast<int32_t>(block));
        speaker += block;
        microphone += block;
        output += block;
        remaining -= block;
    }
}

void EchoCanceller::processBlock(const float* speaker, const float* microphone, float* output, int32_t frames) {
    const int32_t n = length;
    const int32_t half = n / 2;
    const int32_t quarter = n / 4;
    const int32_t mask = n - 1;

    // Rings (non-finite samples enter as 0).
    const int32_t position = ringWritePosition;
    const int32_t first = std::min(frames, n - position);
    writeFinite(speaker, echoSpeakerRing + position, first);
    writeFinite(microphone, echoMicrophoneRing + position, first);
    writeFinite(speaker + first, echoSpeakerRing, frames - first);
    writeFinite(microphone + first, echoMicrophoneRing, frames - first);
    hopFrames += frames;
    hopCredit += frames;
    ringWritePosition = (position + frames) & mask;
    recentBlocks[blocksProcessed % 4] = frames;
    ++blocksProcessed;

    // The output owes the 32 samples before this block: owedOutput, of which the
    // newest uncomputedFrames have not been computed yet.
    const int32_t computed = outputLag - uncomputedFrames;
    if (uncomputedFrames + frames < smallestStep) {
        std::memcpy(output, owedOutput, sizeof(float) * static_cast<std::size_t>(frames));
        std::memmove(owedOutput, owedOutput + frames, sizeof(float) * static_cast<std::size_t>(outputLag - frames));
        uncomputedFrames += frames;
        return;
    }
    const int32_t oldest = ringWritePosition;

    // Speaker spectrum of the last N loudspeaker samples, oldest first.
    splitFromRing(echoSpeakerRing, oldest, n, speakerReal, speakerImaginary);
    realFFT(*transform, speakerReal, speakerImaginary, true);

    // Echo estimate: speaker spectrum x filter, back to time; its second half is the
    // echo of the newest N/2 samples (overlap-save).
    workReal[0] = speakerReal[0] * filterReal[0];
    workImaginary[0] = speakerImaginary[0] * filterImaginary[0];
    const SpectrumProduct product{speakerReal, speakerImaginary, filterReal, filterImaginary, workReal, workImaginary};
    multiplySpectra(product, 1, half);
    realFFT(*transform, workReal, workImaginary, false);
    fftLoops::interleave(workReal + quarter, workImaginary + quarter, echoEstimate, quarter);

    // Error of the newest N/2 samples, before any update in this block: the
    // microphone ring from (oldest + N/2) mod N, in at most two runs.
    const float scale = 2.0f * echoScale;
    const int32_t newest = (oldest + half) & mask;
    const int32_t firstRun = std::min(half, n - newest);
    subtractScaled(echoMicrophoneRing + newest, echoEstimate, scale, error, firstRun);
    subtractScaled(echoMicrophoneRing, echoEstimate + firstRun, scale, error + firstRun, half - firstRun);

    // The output runs outputLag samples behind: this block's output and the next
    // owed samples are the error from 32 samples before the block on. Over the
    // owed samples computed earlier (old filter) it crossfades into this error.
    const float* lagged = error + (half - frames - outputLag);
    const float fadeDivisor = static_cast<float>(computed + 1);
    const int32_t fadeOut = std::min(frames, computed);
    for (int32_t i = 0; i < fadeOut; ++i) {
        output[i] = owedOutput[i] * (1.0f - static_cast<float>(i + 1) / fadeDivisor);
        output[i] += lagged[i] * (static_cast<float>(i + 1) / fadeDivisor);
    }
    for (int32_t i = fadeOut; i < frames; ++i) output[i] = lagged[i];
    // Ascending, each owed sample is read before its slot is written.
    for (int32_t k = 0; k < outputLag; ++k) {
        const int32_t j = frames + k;
        float value = lagged[j];
        if (j < computed) {
            value = owedOutput[j] * (1.0f - static_cast<float>(j + 1) / fadeDivisor);
            value += lagged[j] * (static_cast<float>(j + 1) / fadeDivisor);
        }
        owedOutput[k] = value;
    }
    uncomputedFrames = 0;

    // The filter learns once per hop, whatever the blocks.
    // The filters are compared on every hop with loudspeaker signal; the learning
    // filter steps when the gate lets it.
    if (hopCredit >= hop) {
        const bool adapts = adaptationGate();
        if (!silentHop) learn(adapts);
    }
}

float EchoCanceller::ringPeak(const float* ring, int32_t count) const {
    const int32_t end = ringWritePosition;
    if (count <= end) return peakAbs(ring + (end - count), static_cast<uint32_t>(count));
    return std::max(peakAbs(ring, static_cast<uint32_t>(end)),
                    peakAbs(ring + (length - (count - end)), static_cast<uint32_t>(count - end)));
}

bool EchoCanceller::adaptationGate() {
    const int32_t frames = hopFrames;
    judgedFrames = frames;
    hopFrames = 0;
    // Blocks are at most a hop and at most smallestStep - 1 frames wait, so one hop
    // per computing block keeps up; the cap only bounds odd call patterns.
    hopCredit = std::min(hopCredit - hop, hop);
    // The microphone of the last gate window (at least the hop's frames), and the
    // loudspeaker that it can hear: the same samples and the filter length (N/2)
    // before them.
    const int32_t window = std::min(std::max(frames, gateWindow), length / 2);
    const float microphonePeak = ringPeak(echoMicrophoneRing, window);
    const float speakerPeak = ringPeak(echoSpeakerRing, window + length / 2);

    silentHop = speakerPeak < silenceLevel;
    if (silentHop) {
        if (holdCounter > 0) holdCounter -= frames;
        return false;
    }
    const float ratio = 0.1f * microphonePeak / (speakerPeak + 1.0f / 256.0f);
    const float difference = ratio - smoothedRatio;
    if (hopsSinceSetup < warmUpHops) {
        smoothedRatio += warmUpCoefficient * difference;
        ++hopsSinceSetup;
    } else {
        if (frames != lastHopLength) {
            lastHopLength = frames;
            // A rate of 0 gives an infinite exponent, that is a coefficient of 1.
            ratioCoefficient = sampleRateCopy == 0u
                                   ? 1.0f
                                   : 1.0f - std::pow(0.3f, static_cast<float>(frames) /
                                                               static_cast<float>(sampleRateCopy));
        }
        smoothedRatio += ratioCoefficient * difference;
    }
    if (protectionCopy <= 0.0f) {
        holdCounter = 0;
        return true;
    }
    if (ratio / (smoothedRatio + 0.001f) > threshold) {
        // At most 0.21 s x 4294967295 Hz, well inside int32.
        const float hold = std::floor(static_cast<float>(sampleRateCopy) * holdTime);
        holdCounter = hold >= static_cast<float>(std::numeric_limits<int32_t>::max())
                          ? std::numeric_limits<int32_t>::max()
                          : static_cast<int32_t>(hold);
        return false;
    }
    if (holdCounter <= 0) return true;
    holdCounter -= frames;
    return false;
}

void EchoCanceller::learn(bool adapts) {
    const int32_t n = length;
    const int32_t half = n / 2;
    const int32_t quarter = n / 4;
    const int32_t mask = n - 1;

    // The learning filter's echo estimate and error over the newest N/2 samples,
    // as processBlock computed the output filter's.
    workReal[0] = speakerReal[0] * learningReal[0];
    workImaginary[0] = speakerImaginary[0] * learningImaginary[0];
    const SpectrumProduct product{speakerReal,      speakerImaginary, learningReal,
                                  learningImaginary, workReal,        workImaginary};
    multiplySpectra(product, 1, half);
    realFFT(*transform, workReal, workImaginary, false);
    fftLoops::interleave(workReal + quarter, workImaginary + quarter, echoEstimate, quarter);
    const float scale = 2.0f * echoScale;
    const int32_t newest = (ringWritePosition + half) & mask;
    const int32_t firstRun = std::min(half, n - newest);
    subtractScaled(echoMicrophoneRing + newest, echoEstimate, scale, learningError, firstRun);
    subtractScaled(echoMicrophoneRing, echoEstimate + firstRun, scale, learningError + firstRun, half - firstRun);

    // The energies of the hop's newest samples: both errors, before either filter
    // learnt from them, and the microphone.
    const int32_t count = std::min(judgedFrames, half);
    double outputSum = 0.0, learningSum = 0.0, microphoneSum = 0.0, speakerSum = 0.0;
    for (int32_t i = half - count; i < half; ++i) {
        outputSum += double(error[i]) * error[i];
        learningSum += double(learningError[i]) * learningError[i];
    }
    for (int32_t i = 0, at = (ringWritePosition - count) & mask; i < count; ++i, at = (at + 1) & mask) {
        microphoneSum += double(echoMicrophoneRing[at]) * echoMicrophoneRing[at];
        speakerSum += double(echoSpeakerRing[at]) * echoSpeakerRing[at];
    }
    for (int32_t s = 0; s < spans; ++s) {
        const float keep = energyKeep[s];
        outputErrorEnergy[s] = keep * outputErrorEnergy[s] + (1.0f - keep) * static_cast<float>(outputSum);
        learningErrorEnergy[s] = keep * learningErrorEnergy[s] + (1.0f - keep) * static_cast<float>(learningSum);
    }
    microphoneEnergy = energyKeep[1] * microphoneEnergy + (1.0f - energyKeep[1]) * static_cast<float>(microphoneSum);
    speakerEnergy = energyKeep[1] * speakerEnergy + (1.0f - energyKeep[1]) * static_cast<float>(speakerSum);

    // The share of the microphone that the output filter leaves, against the
    // lowest share lately.
    // The same error against the loudspeaker: where the microphone's noise floor
    // outweighs the echo, the near end lifts the microphone as much as the error,
    // but not the loudspeaker.
    const float residualShare = outputErrorEnergy[1] / (microphoneEnergy + 1e-30f);
    const float residualPerSpeaker = outputErrorEnergy[1] / (speakerEnergy + 1e-30f);
    // The disturbance lasts disturbedHold after the error last rose so: the
    // near end's short pauses do not end it.
    if (settled && (residualShare > disturbedAbove * residualFloor ||
                    residualPerSpeaker > disturbedAbove * speakerFloor)) {
        disturbedFrames = static_cast<int64_t>(disturbedHold * static_cast<float>(sampleRateCopy));
    } else {
        disturbedFrames -= judgedFrames;
    }
    const bool disturbed = disturbedFrames > 0;
    // The floors follow a lasting rise (a louder noise floor, a quieter far end)
    // only while undisturbed: near-end speech, however long, must not raise them
    // until it counts as undisturbed.
    // They fall at most floorFall a hop (20 dB a second; from the first hop's
    // values on), so that a moment of a few hundred milliseconds that cancels
    // unusually well does not set them.
    if (residualFloor == std::numeric_limits<float>::max()) {
        residualFloor = residualShare;
        speakerFloor = residualPerSpeaker;
    }
    residualFloor = std::max(std::min(disturbed ? residualFloor : residualFloor * floorRise, residualShare),
                             residualFloor * floorFall);
    speakerFloor = std::max(std::min(disturbed ? speakerFloor : speakerFloor * floorRise, residualPerSpeaker),
                            speakerFloor * floorFall);
    bool better = false;
    if (disturbed) {
        // Only a response that plainly cancels better, by 6 dB over 100 ms, is a
        // new echo path: a near end that sings or speaks along with the far end
        // shares its harmonics, which the learning filter maps onto the near end
        // by a dB or two over any span for as long as both go on.
        better = learningErrorEnergy[1] < copyBelow[0] * outputErrorEnergy[1];
    } else {
        for (int32_t s = 0; s < spans; ++s) {
            // The slowest span takes any gain: near-end speech too faint to lift the
            // output filter's error can gain the learning filter nothing.
            const float below = settled && s < spans - 1 ? copyBelow[s] : 1.0f;
            better = better || learningErrorEnergy[s] < below * outputErrorEnergy[s];
        }
    }
    if (!settled) {
        // Settled once the output cancels settledLoss, or when its share has not
        // fallen by stallStep over stallSeconds of loudspeaker signal: a noise
        // floor at the microphone (even above the echo) bounds what any filter
        // leaves.
        if (residualShare < stallStep * bestShare) {
            bestShare = residualShare;
            stallFrames = 0;
        } else {
            stallFrames += judgedFrames;
        }
        if (microphoneEnergy > settledLoss * outputErrorEnergy[1] ||
            static_cast<float>(stallFrames) > stallSeconds * static_cast<float>(sampleRateCopy))
            settled = true;
    }

    const std::size_t bins = sizeof(float) * static_cast<std::size_t>(half);
    if (better) {
        std::memcpy(filterReal, learningReal, bins);
        std::memcpy(filterImaginary, learningImaginary, bins);
        // A response that plainly cancels better (by 6 dB over 100 ms) ends the
        // disturbance: the echo path changed, and this is the new one.
        if (learningErrorEnergy[1] < copyBelow[0] * outputErrorEnergy[1]) {
            residualFloor = learningErrorEnergy[1] / (microphoneEnergy + 1e-30f);
            speakerFloor = learningErrorEnergy[1] / (speakerEnergy + 1e-30f);
            disturbedFrames = 0;
        }
        for (int32_t s = 0; s < spans; ++s) outputErrorEnergy[s] = learningErrorEnergy[s];
    } else if (learningErrorEnergy[0] > resetAbove * outputErrorEnergy[0]) {
        std::memcpy(learningReal, filterReal, bins);
        std::memcpy(learningImaginary, filterImaginary, bins);
        std::memcpy(learningError, error, bins);
        for (int32_t s = 0; s < spans; ++s) learningErrorEnergy[s] = outputErrorEnergy[s];
    }
    if (!adapts) return;
    adapt();
    // Every few steps the learning filter's response is cut to its L taps. The
    // unconstrained step leaves something in the other taps, which wraps around
    // onto the estimate; the steps that follow keep correcting it, but the output
    // filter, held still, would not: what it takes must be (nearly) free of it.
    if (++stepsSinceTrim >= stepsPerTrim) {
        stepsSinceTrim = 0;
        realFFT(*transform, learningReal, learningImaginary, false);
        std::memset(learningReal + quarter, 0, sizeof(float) * static_cast<std::size_t>(quarter));
        std::memset(learningImaginary + quarter, 0, sizeof(float) * static_cast<std::size_t>(quarter));
        realFFT(*transform, learningReal, learningImaginary, true);
        const float unit = 0.5f / static_cast<float>(n);
        for (int32_t k = 0; k < half; ++k) {
            learningReal[k] *= unit;
            learningImaginary[k] *= unit;
        }
    }
}

void EchoCanceller::adapt() {
    const int32_t half = length / 2;
    const int32_t quarter = length / 4;

    // Transform of N/2 zeros followed by the error.
    std::memset(workReal, 0, sizeof(float) * static_cast<std::size_t>(quarter));
    std::memset(workImaginary, 0, sizeof(float) * static_cast<std::size_t>(quarter));
    fftLoops::deinterleave(learningError, workReal + quarter, workImaginary + quarter, quarter, 1.0f);
    realFFT(*transform, workReal, workImaginary, true);

    // Smoothed loudspeaker power per bin (keep 0.9 per gate window; the gain
    // 0.25 x (1 - keep) undoes the transform's factor 2 on the squared magnitude);
    // then the normalised step filter += mu / (power + 0.001) x E x conj(S), per bin.
    const float mu = 0.05f * speedCopy * stepScale;
    power[0] = powerKeep * power[0] + powerGain * (speakerReal[0] * speakerReal[0]);
    power[half] = powerKeep * power[half] + powerGain * (speakerImaginary[0] * speakerImaginary[0]);
    learningReal[0] += workReal[0] * speakerReal[0] * mu / (power[0] + 0.001f);
    learningImaginary[0] += workImaginary[0] * speakerImaginary[0] * mu / (power[half] + 0.001f);
    adaptSpectrum(AdaptBins{speakerReal, speakerImaginary, workReal, workImaginary, power, learningReal,
                            learningImaginary, mu, powerKeep, powerGain},
                  1, half);
}

}  // namespace Quarrytone
