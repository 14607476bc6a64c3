// The processing step of the time stretcher: settings, pass-through, and the
// phase vocoder frame loop.

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdlib>

#include "kit/foundation/BufferPool.h"
#include "kit/foundation/SampleUtilities.h"
#include "kit/timestretch/FFTLoops.h"
#include "kit/timestretch/TimeStretcher.h"

#include "kit/foundation/SimdHelpers.h"
#include "kit/foundation/VectorPath.h"

namespace Quarrytone {

namespace {

constexpr int32_t kBytesPerFrame = 8;
constexpr int32_t kOutputSlackBytes = 512;
// A partial that glides moves this many bins from one frame to the next at
// most and stays the same sound: a pitch shift does not reset its phases.
constexpr int32_t kGlideReach = 3;

void releaseEntry(const BufferSlice& entry) {
    for (float* buffer : entry.buffers) BufferPool::release(buffer);
}

// x + 0.5 truncated toward zero.
inline float deviation(float x) { return std::trunc(x + 0.5f); }

// A phase step of dphi turns, whole turns added or taken so that it lies
// nearest the step expected.
inline float unwrapStep(float dphi, float expected) { return dphi + deviation(expected - dphi); }

// Into [-0.5, 0.5] turns, so that phases that advance every frame keep their
// float precision however long a stream runs.
inline float wrapTurns(float x) { return x - std::rint(x); }

#if QT_SIMD_SSE2
using simd::select4;
// Four-lane forms of deviation and wrapTurns with the results of their scalar
// forms, lane by lane.
inline __m128 deviation4(__m128 x) { return simd::truncate4(_mm_add_ps(x, _mm_set1_ps(0.5f))); }
inline __m128 wrapTurns4(__m128 x) { return _mm_sub_ps(x, simd::nearestInteger4(x)); }
#endif

// Calls fn(source or null, offset, frames, sourceFrames) for the pieces of input
// frames 0..count-1 of buffer `pair`.
template <typename Fn>
void walkInput(const BufferSliceList& list, int32_t count, int32_t pair, Fn&& fn) {
    int32_t done = 0;
    for (int32_t i = 0; i < list.entryCount() && done < count; ++i) {
        const BufferSlice& entry = list.entry(i);
        const int32_t length = entry.endFrame - entry.startFrame;
        if (length <= 0) continue;
        const int32_t take = std::min(length, count - done);
        const float* source =
            entry.buffers[pair] != nullptr ? entry.buffers[pair] + static_cast<int64_t>(entry.startFrame) * 2 : nullptr;
        const float sourceFrames = entry.sourceFrames == 0.0f
                                       ? static_cast<float>(take)
                                       : entry.sourceFrames * static_cast<float>(take) / static_cast<float>(length);
        fn(source, done, take, sourceFrames);
        done += take;
    }
}

// Converts the active pairs' frames of one entry in place, each distinct buffer
// once.
void convertEntry(const BufferSlice& entry, int32_t activePairs, bool toSumDifference) {
    const int32_t first = entry.startFrame < 0 ? 0 : entry.startFrame;
    if (entry.endFrame <= first) return;
    for (int32_t p = 0; p < activePairs; ++p) {
        float* buffer = entry.buffers[p];
        if (buffer == nullptr) continue;
        bool seen = false;
        for (int32_t q = 0; q < p; ++q) seen = seen || entry.buffers[q] == buffer;
        if (seen) continue;
        float* frames = buffer + static_cast<int64_t>(first) * 2;
        const auto count = static_cast<uint32_t>(entry.endFrame - first);
        if (toSumDifference) {
            stereoToSumDifference(frames, frames, count);
        } else {
            sumDifferenceToStereo(frames, frames, count);
        }
    }
}

// output = output x processed + dry input x dry, frame by frame, the processed
// gain rising by `step` and the dry gain falling by `dryStep`. A sum/difference
// input is turned back into left/right on the way; a null source is silence.
// Both gains are left where the last frame put them.
inline void fadeDryIntoOutput(const float* source, float* output, int32_t count, bool sumDifference,
                              float& processed, float& dry, float step, float dryStep) {
    for (int32_t i = 0; i < count; ++i) {
        const float a = source != nullptr ? source[2 * i] : 0.0f;
        const float b = source != nullptr ? source[2 * i + 1] : 0.0f;
        const float left = sumDifference ? a + b : a;
        const float right = sumDifference ? a - b : b;
        output[2 * i] = output[2 * i] * processed + left * dry;
        output[2 * i + 1] = output[2 * i + 1] * processed + right * dry;
        processed += step;
        dry -= dryStep;
    }
}

// ---- Pitch shift ---------------------------------------------------------------
//
// The analysis of a pitch shift takes its angles from an arctangent within
// 1.2e-5 radians instead of the fast one of the transform interface (within
// about 0.01): the propagation multiplies each analysis phase step by the
// shift's ratio, and up to four times the fast angle's error would put
// sidebands at about -40 dB around every shifted partial.

// atan(t) / (2 pi) for 0 <= t <= 1: an odd polynomial of degree 9.
constexpr float kArctangentTurns[5] = {
    static_cast<float>(0.99986633 / (2.0 * 3.14159265358979323846)),
    static_cast<float>(-0.33030483 / (2.0 * 3.14159265358979323846)),
    static_cast<float>(0.18015948 / (2.0 * 3.14159265358979323846)),
    static_cast<float>(-0.0851566 / (2.0 * 3.14159265358979323846)),
    static_cast<float>(0.02084523 / (2.0 * 3.14159265358979323846)),
};

// The angle of (re, im) in turns.
inline float angleTurns(float re, float im) {
    const float x = std::fabs(re);
    const float y = std::fabs(im);
    const float low = std::min(x, y);
    const float high = std::max(x, y);
    const float t = high > 0.0f ? low / high : 0.0f;
    const float t2 = t * t;
    float angle = t * (kArctangentTurns[0] +
                       t2 * (kArctangentTurns[1] +
                             t2 * (kArctangentTurns[2] + t2 * (kArctangentTurns[3] + t2 * kArctangentTurns[4]))));
    if (y > x) angle = 0.25f - angle;
    if (re < 0.0f) angle = 0.5f - angle;
    if (im < 0.0f) angle = -angle;
    return angle;
}

// Bins from..count-1 of (real, imaginary) in place to (magnitude, phase in
// turns).
void binsToTurnsPlain(float* __restrict first, float* __restrict second, int32_t from, int32_t count) {
    for (int32_t k = from; k < count; ++k) {
        const float re = first[k];
        const float im = second[k];
        first[k] = std::sqrt(re * re + im * im);
        second[k] = angleTurns(re, im);
    }
}

#if QT_SIMD_SSE2
int32_t binsToTurnsSse2(float* first, float* second, int32_t count) {
    const __m128 sign = simd::signBit4();
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128 re = _mm_loadu_ps(first + k);
        const __m128 im = _mm_loadu_ps(second + k);
        const __m128 x = _mm_andnot_ps(sign, re);
        const __m128 y = _mm_andnot_ps(sign, im);
        const __m128 low = _mm_min_ps(x, y);
        const __m128 high = _mm_max_ps(x, y);
        const __m128 t = select4(_mm_cmpgt_ps(high, _mm_setzero_ps()), _mm_div_ps(low, high), _mm_setzero_ps());
        const __m128 t2 = _mm_mul_ps(t, t);
        __m128 poly = _mm_add_ps(_mm_set1_ps(kArctangentTurns[3]), _mm_mul_ps(t2, _mm_set1_ps(kArctangentTurns[4])));
        poly = _mm_add_ps(_mm_set1_ps(kArctangentTurns[2]), _mm_mul_ps(t2, poly));
        poly = _mm_add_ps(_mm_set1_ps(kArctangentTurns[1]), _mm_mul_ps(t2, poly));
        poly = _mm_add_ps(_mm_set1_ps(kArctangentTurns[0]), _mm_mul_ps(t2, poly));
        __m128 angle = _mm_mul_ps(t, poly);
        angle = select4(_mm_cmpgt_ps(y, x), _mm_sub_ps(_mm_set1_ps(0.25f), angle), angle);
        angle = select4(_mm_cmplt_ps(re, _mm_setzero_ps()), _mm_sub_ps(_mm_set1_ps(0.5f), angle), angle);
        angle = select4(_mm_cmplt_ps(im, _mm_setzero_ps()), _mm_xor_ps(angle, sign), angle);
        _mm_storeu_ps(first + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
        _mm_storeu_ps(second + k, angle);
    }
    return k;
}
#endif

#if QT_SIMD_AVX2
QT_TARGET_AVX2 int32_t binsToTurnsAvx2(float* first, float* second, int32_t count) {
    const __m256 sign = simd::signBit8();
    const __m256 zero = _mm256_setzero_ps();
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 re = _mm256_loadu_ps(first + k);
        const __m256 im = _mm256_loadu_ps(second + k);
        const __m256 x = _mm256_andnot_ps(sign, re);
        const __m256 y = _mm256_andnot_ps(sign, im);
        const __m256 low = _mm256_min_ps(x, y);
        const __m256 high = _mm256_max_ps(x, y);
        const __m256 t = simd::select8(_mm256_cmp_ps(high, zero, _CMP_GT_OQ), _mm256_div_ps(low, high), zero);
        const __m256 t2 = _mm256_mul_ps(t, t);
        __m256 poly =
            _mm256_add_ps(_mm256_set1_ps(kArctangentTurns[3]), _mm256_mul_ps(t2, _mm256_set1_ps(kArctangentTurns[4])));
        poly = _mm256_add_ps(_mm256_set1_ps(kArctangentTurns[2]), _mm256_mul_ps(t2, poly));
        poly = _mm256_add_ps(_mm256_set1_ps(kArctangentTurns[1]), _mm256_mul_ps(t2, poly));
        poly = _mm256_add_ps(_mm256_set1_ps(kArctangentTurns[0]), _mm256_mul_ps(t2, poly));
        __m256 angle = _mm256_mul_ps(t, poly);
        angle = simd::select8(_mm256_cmp_ps(y, x, _CMP_GT_OQ), _mm256_sub_ps(_mm256_set1_ps(0.25f), angle), angle);
        angle = simd::select8(_mm256_cmp_ps(re, zero, _CMP_LT_OQ), _mm256_sub_ps(_mm256_set1_ps(0.5f), angle), angle);
        angle = simd::select8(_mm256_cmp_ps(im, zero, _CMP_LT_OQ), _mm256_xor_ps(angle, sign), angle);
        _mm256_storeu_ps(first + k, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im))));
        _mm256_storeu_ps(second + k, angle);
    }
    return k;
}
#endif

// The analysis spectra of one channel: element 0 (DC and Nyquist) becomes 0,
// as after the polar transform.
void binsToTurns(float* first, float* second, int32_t count) {
    int32_t k = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) k = binsToTurnsAvx2(first, second, count);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) k += binsToTurnsSse2(first + k, second + k, count - k);
#endif
    (void)path;
    binsToTurnsPlain(first, second, k, count);
    first[0] = 0.0f;
    second[0] = 0.0f;
}

// ---- Phase propagation ---------------------------------------------------------
//
// The plain loops define it; the SSE2 and AVX2 forms do the same operations in
// the same order on four or eight bins (or groups) at a time, so every path gives
// the same phases. Each form starts where the wider one stopped.

struct PhaseArrays {
    float* cur;              // analysis phases in, output phases out
    const float* magnitude;  // the analysis magnitudes (the loudest bin of a group)
    float* prev;             // previous analysis phases
    float* syn;              // synthesis phases
};

// The first of the loudest bins b..b+3, chosen with masks rather than branches
// (the levels of neighbouring bins are too irregular to predict).
inline int32_t loudestOfGroup(const float* magnitude, int32_t b) {
    int32_t loudest = b;
    float level = magnitude[b];
    for (int32_t k = b + 1; k < b + 4; ++k) {
        const int32_t louder = -static_cast<int32_t>(magnitude[k] > level);
        loudest = (louder & k) | (~louder & loudest);
        level = std::max(level, magnitude[k]);
    }
    return loudest;
}

// Bins from..lock-1, each on its own.
void propagateBinsPlain(const PhaseArrays& a, int32_t from, int32_t lock, float hopFraction, float factor) {
    for (int32_t k = from; k < lock; ++k) {
        const float dphi = a.cur[k] - a.prev[k];
        a.prev[k] = a.cur[k];
        const float advanced =
            wrapTurns(a.syn[k] + unwrapStep(dphi, static_cast<float>(k) * hopFraction) * factor);
        a.syn[k] = advanced;
        a.cur[k] = advanced;
    }
}

// Groups from..groups-1 of four bins from the lock start on.
void propagateGroupsPlain(const PhaseArrays& a, int32_t lock, int32_t from, int32_t groups, float hopFraction,
                          float factor) {
    for (int32_t g = from; g < groups; ++g) {
        const int32_t b = lock + 4 * g;
        const int32_t s = lock + g;
        // The group follows its loudest bin: that bin's advance, unwrapped
        // around its own expected advance, is right for a partial within
        // two bins of it, wherever the partial sits in the group.
        const int32_t loudest = loudestOfGroup(a.magnitude, b);
        const float loudestStep = a.cur[loudest] - a.prev[loudest];
        const float expected = unwrapStep(loudestStep, static_cast<float>(loudest) * hopFraction);
        const float dphi = a.cur[b] - a.prev[b];
        const float advanced = wrapTurns(a.syn[s] + unwrapStep(dphi, expected) * factor);
        const float rotation = advanced - a.cur[b];
        for (int32_t k = b; k < b + 4; ++k) {
            a.prev[k] = a.cur[k];
            a.cur[k] += rotation;
        }
        a.syn[s] = advanced;
    }
}

#if QT_SIMD_SSE2
int32_t propagateBinsSse2(const PhaseArrays& a, int32_t from, int32_t lock, float hopFraction, float factor) {
    const __m128 fraction = _mm_set1_ps(hopFraction);
    const __m128 gain = _mm_set1_ps(factor);
    const auto first = static_cast<float>(from);
    __m128 bin = _mm_setr_ps(first, first + 1.0f, first + 2.0f, first + 3.0f);
    int32_t k = from;
    for (; k + 4 <= lock; k += 4) {
        const __m128 now = _mm_loadu_ps(a.cur + k);
        const __m128 dphi = _mm_sub_ps(now, _mm_loadu_ps(a.prev + k));
        _mm_storeu_ps(a.prev + k, now);
        const __m128 unwrapped = _mm_add_ps(dphi, deviation4(_mm_sub_ps(_mm_mul_ps(bin, fraction), dphi)));
        const __m128 advanced = wrapTurns4(_mm_add_ps(_mm_loadu_ps(a.syn + k), _mm_mul_ps(unwrapped, gain)));
        _mm_storeu_ps(a.syn + k, advanced);
        _mm_storeu_ps(a.cur + k, advanced);
        bin = _mm_add_ps(bin, _mm_set1_ps(4.0f));
    }
    return k;
}

// Four groups at a time: their 4 x 4 bins transposed so that each vector holds one
// bin position of the four groups; the loudest bin is chosen by the same strict
// comparisons in the same order as the plain loop.
int32_t propagateGroupsSse2(const PhaseArrays& a, int32_t lock, int32_t from, int32_t groups, float hopFraction,
                            float factor) {
    const __m128 fraction = _mm_set1_ps(hopFraction);
    const __m128 gain = _mm_set1_ps(factor);
    int32_t g = from;
    for (; g + 4 <= groups; g += 4) {
        const int32_t b = lock + 4 * g;
        const int32_t s = lock + g;
        __m128 m0 = _mm_loadu_ps(a.magnitude + b);
        __m128 m1 = _mm_loadu_ps(a.magnitude + b + 4);
        __m128 m2 = _mm_loadu_ps(a.magnitude + b + 8);
        __m128 m3 = _mm_loadu_ps(a.magnitude + b + 12);
        _MM_TRANSPOSE4_PS(m0, m1, m2, m3);
        const __m128 row0 = _mm_loadu_ps(a.cur + b);
        const __m128 row1 = _mm_loadu_ps(a.cur + b + 4);
        const __m128 row2 = _mm_loadu_ps(a.cur + b + 8);
        const __m128 row3 = _mm_loadu_ps(a.cur + b + 12);
        __m128 c0 = row0, c1 = row1, c2 = row2, c3 = row3;
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        __m128 p0 = _mm_loadu_ps(a.prev + b);
        __m128 p1 = _mm_loadu_ps(a.prev + b + 4);
        __m128 p2 = _mm_loadu_ps(a.prev + b + 8);
        __m128 p3 = _mm_loadu_ps(a.prev + b + 12);
        _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
        const __m128 step0 = _mm_sub_ps(c0, p0);
        const __m128 steps[3] = {_mm_sub_ps(c1, p1), _mm_sub_ps(c2, p2), _mm_sub_ps(c3, p3)};
        const __m128 levels[3] = {m1, m2, m3};
        __m128 best = m0;
        __m128 loudestStep = step0;
        __m128 offset = _mm_setzero_ps();
        for (int i = 0; i < 3; ++i) {
            const __m128 louder = _mm_cmpgt_ps(levels[i], best);
            best = select4(louder, levels[i], best);
            loudestStep = select4(louder, steps[i], loudestStep);
            offset = select4(louder, _mm_set1_ps(static_cast<float>(i + 1)), offset);
        }
        const __m128 firstBins = _mm_setr_ps(static_cast<float>(b), static_cast<float>(b + 4),
                                             static_cast<float>(b + 8), static_cast<float>(b + 12));
        const __m128 loudest = _mm_add_ps(firstBins, offset);
        const __m128 expected =
            _mm_add_ps(loudestStep, deviation4(_mm_sub_ps(_mm_mul_ps(loudest, fraction), loudestStep)));
        const __m128 unwrapped = _mm_add_ps(step0, deviation4(_mm_sub_ps(expected, step0)));
        const __m128 advanced = wrapTurns4(_mm_add_ps(_mm_loadu_ps(a.syn + s), _mm_mul_ps(unwrapped, gain)));
        const __m128 rotation = _mm_sub_ps(advanced, c0);
        c0 = _mm_add_ps(c0, rotation);
        c1 = _mm_add_ps(c1, rotation);
        c2 = _mm_add_ps(c2, rotation);
        c3 = _mm_add_ps(c3, rotation);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        _mm_storeu_ps(a.prev + b, row0);
        _mm_storeu_ps(a.prev + b + 4, row1);
        _mm_storeu_ps(a.prev + b + 8, row2);
        _mm_storeu_ps(a.prev + b + 12, row3);
        _mm_storeu_ps(a.cur + b, c0);
        _mm_storeu_ps(a.cur + b + 4, c1);
        _mm_storeu_ps(a.cur + b + 8, c2);
        _mm_storeu_ps(a.cur + b + 12, c3);
        _mm_storeu_ps(a.syn + s, advanced);
    }
    return g;
}
#endif

#if QT_SIMD_AVX2
using simd::select8;
using simd::transposeHalves;

QT_TARGET_AVX2 inline __m256 deviation8(__m256 x) { return simd::truncate8(_mm256_add_ps(x, _mm256_set1_ps(0.5f))); }
QT_TARGET_AVX2 inline __m256 wrapTurns8(__m256 x) { return _mm256_sub_ps(x, simd::nearestInteger8(x)); }

QT_TARGET_AVX2 int32_t propagateBinsAvx2(const PhaseArrays& a, int32_t lock, float hopFraction, float factor) {
    const __m256 fraction = _mm256_set1_ps(hopFraction);
    const __m256 gain = _mm256_set1_ps(factor);
    __m256 bin = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    int32_t k = 0;
    for (; k + 8 <= lock; k += 8) {
        const __m256 now = _mm256_loadu_ps(a.cur + k);
        const __m256 dphi = _mm256_sub_ps(now, _mm256_loadu_ps(a.prev + k));
        _mm256_storeu_ps(a.prev + k, now);
        const __m256 unwrapped =
            _mm256_add_ps(dphi, deviation8(_mm256_sub_ps(_mm256_mul_ps(bin, fraction), dphi)));
        const __m256 advanced =
            wrapTurns8(_mm256_add_ps(_mm256_loadu_ps(a.syn + k), _mm256_mul_ps(unwrapped, gain)));
        _mm256_storeu_ps(a.syn + k, advanced);
        _mm256_storeu_ps(a.cur + k, advanced);
        bin = _mm256_add_ps(bin, _mm256_set1_ps(8.0f));
    }
    return k;
}

// Eight groups at a time: 32 bins in four vectors, transposed within each half, so
// that each vector holds one bin position of the groups in the lane order
// 0 2 4 6 1 3 5 7; the synthesis phases are permuted into that order and back.
QT_TARGET_AVX2 int32_t propagateGroupsAvx2(const PhaseArrays& a, int32_t lock, int32_t groups, float hopFraction,
                                           float factor) {
    const __m256 fraction = _mm256_set1_ps(hopFraction);
    const __m256 gain = _mm256_set1_ps(factor);
    const __m256 laneBins = _mm256_setr_ps(0.0f, 8.0f, 16.0f, 24.0f, 4.0f, 12.0f, 20.0f, 28.0f);
    int32_t g = 0;
    for (; g + 8 <= groups; g += 8) {
        const int32_t b = lock + 4 * g;
        const int32_t s = lock + g;
        __m256 m0 = _mm256_loadu_ps(a.magnitude + b);
        __m256 m1 = _mm256_loadu_ps(a.magnitude + b + 8);
        __m256 m2 = _mm256_loadu_ps(a.magnitude + b + 16);
        __m256 m3 = _mm256_loadu_ps(a.magnitude + b + 24);
        transposeHalves(m0, m1, m2, m3);
        const __m256 row0 = _mm256_loadu_ps(a.cur + b);
        const __m256 row1 = _mm256_loadu_ps(a.cur + b + 8);
        const __m256 row2 = _mm256_loadu_ps(a.cur + b + 16);
        const __m256 row3 = _mm256_loadu_ps(a.cur + b + 24);
        __m256 c0 = row0, c1 = row1, c2 = row2, c3 = row3;
        transposeHalves(c0, c1, c2, c3);
        __m256 p0 = _mm256_loadu_ps(a.prev + b);
        __m256 p1 = _mm256_loadu_ps(a.prev + b + 8);
        __m256 p2 = _mm256_loadu_ps(a.prev + b + 16);
        __m256 p3 = _mm256_loadu_ps(a.prev + b + 24);
        transposeHalves(p0, p1, p2, p3);
        const __m256 step0 = _mm256_sub_ps(c0, p0);
        const __m256 steps[3] = {_mm256_sub_ps(c1, p1), _mm256_sub_ps(c2, p2), _mm256_sub_ps(c3, p3)};
        const __m256 levels[3] = {m1, m2, m3};
        __m256 best = m0;
        __m256 loudestStep = step0;
        __m256 offset = _mm256_setzero_ps();
        for (int i = 0; i < 3; ++i) {
            const __m256 louder = _mm256_cmp_ps(levels[i], best, _CMP_GT_OQ);
            best = select8(louder, levels[i], best);
            loudestStep = select8(louder, steps[i], loudestStep);
            offset = select8(louder, _mm256_set1_ps(static_cast<float>(i + 1)), offset);
        }
        const __m256 loudest = _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(b)), laneBins), offset);
        const __m256 expected = _mm256_add_ps(
            loudestStep, deviation8(_mm256_sub_ps(_mm256_mul_ps(loudest, fraction), loudestStep)));
        const __m256 unwrapped = _mm256_add_ps(step0, deviation8(_mm256_sub_ps(expected, step0)));
        const __m256 synthesis = simd::toHalvesOrder(_mm256_loadu_ps(a.syn + s));
        const __m256 advanced = wrapTurns8(_mm256_add_ps(synthesis, _mm256_mul_ps(unwrapped, gain)));
        const __m256 rotation = _mm256_sub_ps(advanced, c0);
        c0 = _mm256_add_ps(c0, rotation);
        c1 = _mm256_add_ps(c1, rotation);
        c2 = _mm256_add_ps(c2, rotation);
        c3 = _mm256_add_ps(c3, rotation);
        transposeHalves(c0, c1, c2, c3);
        _mm256_storeu_ps(a.prev + b, row0);
        _mm256_storeu_ps(a.prev + b + 8, row1);
        _mm256_storeu_ps(a.prev + b + 16, row2);
        _mm256_storeu_ps(a.prev + b + 24, row3);
        _mm256_storeu_ps(a.cur + b, c0);
        _mm256_storeu_ps(a.cur + b + 8, c1);
        _mm256_storeu_ps(a.cur + b + 16, c2);
        _mm256_storeu_ps(a.cur + b + 24, c3);
        _mm256_storeu_ps(a.syn + s, simd::fromHalvesOrder(advanced));
    }
    return g;
}
#endif

// The spectral peak each of `half` bins belongs to, into owner: downwards, the
// peak that each bin climbs to upwards; then upwards, a bin that does not rise
// from its lower neighbour takes that neighbour's peak.
void findPeakOwners(const float* magnitude, int32_t* owner, int32_t half) {
    int32_t peak = half - 1;
    owner[half - 1] = peak;
    for (int32_t k = half - 2; k >= 0; --k) {
        const int32_t rises = -static_cast<int32_t>(magnitude[k + 1] > magnitude[k]);
        peak = (rises & peak) | (~rises & k);
        owner[k] = peak;
    }
    int32_t held = owner[0];
    for (int32_t k = 1; k < half; ++k) {
        const int32_t rises = -static_cast<int32_t>(magnitude[k] > magnitude[k - 1]);
        held = (rises & owner[k]) | (~rises & held);
        owner[k] = held;
    }
}

#if QT_SIMD_SSE2
// The arrays of one channel for the vector forms of lockPartials.
struct LockArrays {
    float* cur;             // propagated phases in, locked phases out
    float* magnitude;       // raised in place for unsteady bins
    const float* analysed;  // this frame's analysis phases
    const float* step;      // this frame's measured phase steps
    const float* last;      // the last frame's
    float* syn;             // synthesis phases
    float* rotation;        // scratch: half floats
    int32_t* climb;         // scratch: half ints (floats in the AVX2 form)
};

struct LockLimits {
    float limit;    // the largest step difference of one partial
    float raise;    // the unrelated-content gain, less 1
    float perStep;  // 1 / the step change of fully unsteady content
};

// Whether each of bins k..k+3 rises to its upper neighbour (the top bin of the
// spectrum never does), as a mask.
inline __m128 risesToNext(const float* magnitude, int32_t k, int32_t half) {
    const __m128 level = _mm_loadu_ps(magnitude + k);
    if (k + 4 < half) return _mm_cmpgt_ps(_mm_loadu_ps(magnitude + k + 1), level);
    const __m128 next = _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(level), 4));
    return _mm_and_ps(_mm_cmpgt_ps(next, level), _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)));
}

// lockPartials for one channel, with the peaks of findPeakOwners found in two
// vector passes instead of two serial ones. With r(k) for "bin k + 1 is louder
// than bin k", the peak bin k climbs to is the first j >= k without r(j) (a
// running minimum from the top), and a bin without r(k - 1) belongs where bin
// k - 1 does, which is the bin after the last j < k with r(j), or 0 (a running
// maximum from the bottom). Indices are held in floats (exact below 2^24).
// The lock and the raise are lockPartials' own operations, bin for bin.
void lockChannelSse2(const LockArrays& a, int32_t half, const LockLimits& limits) {
    const __m128 zero = _mm_setzero_ps();
    // Downwards: each bin's rotation, and the peak it climbs to as
    // half - max(half - j) over the bins j >= k that do not rise.
    __m128 above = zero;
    __m128 fromTop = _mm_setr_ps(4.0f, 3.0f, 2.0f, 1.0f);
    const __m128 halfSize = _mm_set1_ps(static_cast<float>(half));
    for (int32_t k = half - 4; k >= 0; k -= 4) {
        const __m128 rises = risesToNext(a.magnitude, k, half);
        __m128 u = _mm_andnot_ps(rises, fromTop);
        u = _mm_max_ps(u, _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(u), 4)));
        u = _mm_max_ps(u, _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(u), 8)));
        u = _mm_max_ps(u, above);
        above = _mm_shuffle_ps(u, u, _MM_SHUFFLE(0, 0, 0, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a.climb + k), _mm_cvttps_epi32(_mm_sub_ps(halfSize, u)));
        _mm_storeu_ps(a.rotation + k,
                      wrapTurns4(_mm_sub_ps(_mm_loadu_ps(a.cur + k), _mm_loadu_ps(a.analysed + k))));
        fromTop = _mm_add_ps(fromTop, _mm_set1_ps(4.0f));
    }
    // Upwards: each bin's owner, then the lock and the raise. Bin 0 keeps its
    // phase and level.
    const __m128 limit4 = _mm_set1_ps(limits.limit);
    const __m128 perStep4 = _mm_set1_ps(limits.perStep);
    const __m128 raise4 = _mm_set1_ps(limits.raise);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 nextBins = _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f);
    __m128 below = zero;                                         // the held owner of the bin below
    __m128i belowRises = _mm_set1_epi32(-1);                     // bin 0 takes its climb
    __m128 active = _mm_castsi128_ps(_mm_setr_epi32(0, -1, -1, -1));
    for (int32_t k = 0; k < half; k += 4) {
        const __m128 rises = risesToNext(a.magnitude, k, half);
        __m128 held = _mm_and_ps(rises, nextBins);
        held = _mm_max_ps(held, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(held), 4)));
        held = _mm_max_ps(held, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(held), 8)));
        held = _mm_max_ps(held, below);
        const __m128 heldBefore = _mm_max_ps(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(held), 4)), below);
        const __m128i risesBits = _mm_castps_si128(rises);
        const __m128i fromBelow = _mm_or_si128(_mm_slli_si128(risesBits, 4), _mm_srli_si128(belowRises, 12));
        below = _mm_shuffle_ps(held, held, _MM_SHUFFLE(3, 3, 3, 3));
        belowRises = risesBits;
        const __m128i climb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.climb + k));
        const __m128i owners = _mm_or_si128(_mm_and_si128(fromBelow, climb),
                                            _mm_andnot_si128(fromBelow, _mm_cvttps_epi32(heldBefore)));
        alignas(16) int32_t o[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(o), owners);
        const __m128 steps = _mm_loadu_ps(a.step + k);
        const __m128 peakSteps = _mm_setr_ps(a.step[o[0]], a.step[o[1]], a.step[o[2]], a.step[o[3]]);
        const __m128 turns = _mm_setr_ps(a.rotation[o[0]], a.rotation[o[1]], a.rotation[o[2]], a.rotation[o[3]]);
        const __m128i bins = _mm_setr_epi32(k, k + 1, k + 2, k + 3);
        const __m128 other = _mm_castsi128_ps(_mm_xor_si128(_mm_cmpeq_epi32(owners, bins), _mm_set1_epi32(-1)));
        const __m128 close = _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(steps, peakSteps), absMask), limit4);
        const __m128 same = _mm_and_ps(_mm_and_ps(other, close), active);
        const __m128 advanced = wrapTurns4(_mm_add_ps(_mm_loadu_ps(a.analysed + k), turns));
        _mm_storeu_ps(a.cur + k, select4(same, advanced, _mm_loadu_ps(a.cur + k)));
        _mm_storeu_ps(a.syn + k, select4(same, advanced, _mm_loadu_ps(a.syn + k)));
        const __m128 change = _mm_and_ps(_mm_sub_ps(steps, _mm_loadu_ps(a.last + k)), absMask);
        const __m128 unsteady = _mm_min_ps(_mm_mul_ps(change, perStep4), one);
        const __m128 level = _mm_loadu_ps(a.magnitude + k);
        const __m128 raised = _mm_mul_ps(level, _mm_add_ps(one, _mm_mul_ps(raise4, unsteady)));
        _mm_storeu_ps(a.magnitude + k, select4(active, raised, level));
        active = _mm_castsi128_ps(_mm_set1_epi32(-1));
        nextBins = _mm_add_ps(nextBins, _mm_set1_ps(4.0f));
    }
}
#endif

#if QT_SIMD_AVX2
// measureSteps for bins 0.. eight at a time; returns where it stopped.
QT_TARGET_AVX2 int32_t measureStepsAvx2(const float* cur, const float* prev, float* step, int32_t half,
                                        float hopFraction) {
    const __m256 fraction = _mm256_set1_ps(hopFraction);
    __m256 bin = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    int32_t k = 0;
    for (; k + 8 <= half; k += 8) {
        const __m256 dphi = _mm256_sub_ps(_mm256_loadu_ps(cur + k), _mm256_loadu_ps(prev + k));
        _mm256_storeu_ps(step + k,
                         _mm256_add_ps(dphi, deviation8(_mm256_sub_ps(_mm256_mul_ps(bin, fraction), dphi))));
        bin = _mm256_add_ps(bin, _mm256_set1_ps(8.0f));
    }
    return k;
}

QT_TARGET_AVX2 inline __m256 risesToNext8(const float* magnitude, int32_t k, int32_t half) {
    const __m256 level = _mm256_loadu_ps(magnitude + k);
    if (k + 8 < half) return _mm256_cmp_ps(_mm256_loadu_ps(magnitude + k + 1), level, _CMP_GT_OQ);
    const __m256 next = _mm256_permutevar8x32_ps(level, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
    return _mm256_blend_ps(_mm256_cmp_ps(next, level, _CMP_GT_OQ), _mm256_setzero_ps(), 0x80);
}

// The lanes of lockChannelAvx2's peaks, from the bits of which bins rise to
// their upper neighbour. climb[r][i]: the first lane j >= i whose bit j of r
// is clear (8: none, the peak lies beyond the eight bins). held[b][i], with
// bit 0 of b for the bin below the eight and bit q for lane q - 1: the last q
// <= i whose bit is set, the lane of the peak that lane i falls from (8: none,
// the peak lies before the eight bins).
struct PeakLanes {
    int32_t climb[256][8];
    int32_t held[512][8];
};

constexpr PeakLanes makePeakLanes() {
    PeakLanes lanes{};
    for (int32_t r = 0; r < 256; ++r) {
        for (int32_t i = 0; i < 8; ++i) {
            int32_t j = i;
            while (j < 8 && ((r >> j) & 1) != 0) ++j;
            lanes.climb[r][i] = j;
        }
    }
    for (int32_t b = 0; b < 512; ++b) {
        for (int32_t i = 0; i < 8; ++i) {
            int32_t q = i;
            while (q >= 0 && ((b >> q) & 1) == 0) --q;
            lanes.held[b][i] = q < 0 ? 8 : q;
        }
    }
    return lanes;
}

alignas(32) constexpr PeakLanes kPeakLanes = makePeakLanes();

// lockChannelSse2 eight bins at a time, without gathers: the peak a bin
// belongs to is either in its own eight bins, where a lane permutation fetches
// the peak's step and rotation, or it is the peak the neighbouring eight
// carried over; the lanes come from kPeakLanes. The downward pass keeps, per
// bin, the step and rotation of the peak it climbs to (in the scratch arrays);
// the upward pass takes those or the ones held from below. A bin belongs to
// another peak than itself where it rises to its upper neighbour or does not
// rise from its lower one.
QT_TARGET_AVX2 void lockChannelAvx2(const LockArrays& a, int32_t half, const LockLimits& limits) {
    float* __restrict cur = a.cur;
    float* __restrict magnitude = a.magnitude;
    const float* __restrict analysed = a.analysed;
    const float* __restrict step = a.step;
    const float* __restrict last = a.last;
    float* __restrict syn = a.syn;
    float* __restrict climbStep = reinterpret_cast<float*>(a.climb);
    float* __restrict climbTurn = a.rotation;
    const __m256i seven = _mm256_set1_epi32(7);
    const __m256i lane0 = _mm256_set1_epi32(0);
    __m256 aboveStep = _mm256_setzero_ps();
    __m256 aboveTurn = _mm256_setzero_ps();
    for (int32_t k = half - 8; k >= 0; k -= 8) {
        const int32_t rises = _mm256_movemask_ps(risesToNext8(magnitude, k, half));
        const __m256i lane = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPeakLanes.climb[rises]));
        const __m256 beyond = _mm256_castsi256_ps(_mm256_cmpgt_epi32(lane, seven));
        const __m256 steps = _mm256_loadu_ps(step + k);
        const __m256 turns = wrapTurns8(_mm256_sub_ps(_mm256_loadu_ps(cur + k), _mm256_loadu_ps(analysed + k)));
        const __m256 peakStep = select8(beyond, aboveStep, _mm256_permutevar8x32_ps(steps, lane));
        const __m256 peakTurn = select8(beyond, aboveTurn, _mm256_permutevar8x32_ps(turns, lane));
        _mm256_storeu_ps(climbStep + k, peakStep);
        _mm256_storeu_ps(climbTurn + k, peakTurn);
        aboveStep = _mm256_permutevar8x32_ps(peakStep, lane0);
        aboveTurn = _mm256_permutevar8x32_ps(peakTurn, lane0);
    }
    // Bin 0 keeps its phase and level: put back after the pass.
    const float keptCur = cur[0];
    const float keptSyn = syn[0];
    const float keptLevel = magnitude[0];
    const __m256 limit8 = _mm256_set1_ps(limits.limit);
    const __m256 perStep8 = _mm256_set1_ps(limits.perStep);
    const __m256 raise8 = _mm256_set1_ps(limits.raise);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i lane7 = _mm256_set1_epi32(7);
    const __m256i up = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    __m256 belowRises = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    int32_t belowBit = 1;
    __m256 belowStep = _mm256_setzero_ps();
    __m256 belowTurn = _mm256_setzero_ps();
    for (int32_t k = 0; k < half; k += 8) {
        const __m256 rises = risesToNext8(magnitude, k, half);
        const int32_t bits = _mm256_movemask_ps(rises);
        const __m256i lane =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(kPeakLanes.held[(bits << 1) | belowBit]));
        belowBit = bits >> 7;
        const __m256 fromBelow = _mm256_blend_ps(_mm256_permutevar8x32_ps(rises, up), belowRises, 0x01);
        belowRises = _mm256_permutevar8x32_ps(rises, lane7);
        const __m256 now = _mm256_loadu_ps(cur + k);
        const __m256 before = _mm256_loadu_ps(analysed + k);
        const __m256 steps = _mm256_loadu_ps(step + k);
        // The held peak: one of these eight bins, or the one held from below.
        const __m256 earlier = _mm256_castsi256_ps(_mm256_cmpgt_epi32(lane, seven));
        const __m256 turns = wrapTurns8(_mm256_sub_ps(now, before));
        const __m256 heldStep = select8(earlier, belowStep, _mm256_permutevar8x32_ps(steps, lane));
        const __m256 heldTurn = select8(earlier, belowTurn, _mm256_permutevar8x32_ps(turns, lane));
        const __m256 peakSteps = select8(fromBelow, _mm256_loadu_ps(climbStep + k), heldStep);
        const __m256 peakTurns = select8(fromBelow, _mm256_loadu_ps(climbTurn + k), heldTurn);
        belowStep = _mm256_permutevar8x32_ps(peakSteps, lane7);
        belowTurn = _mm256_permutevar8x32_ps(peakTurns, lane7);
        // A bin that is its own peak (it rises from below and not above) keeps
        // its course.
        const __m256 ownPeak = _mm256_andnot_ps(rises, fromBelow);
        const __m256 close =
            _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(steps, peakSteps), absMask), limit8, _CMP_LE_OQ);
        const __m256 same = _mm256_andnot_ps(ownPeak, close);
        const __m256 advanced = wrapTurns8(_mm256_add_ps(before, peakTurns));
        _mm256_storeu_ps(cur + k, select8(same, advanced, now));
        _mm256_storeu_ps(syn + k, select8(same, advanced, _mm256_loadu_ps(syn + k)));
        const __m256 change = _mm256_and_ps(_mm256_sub_ps(steps, _mm256_loadu_ps(last + k)), absMask);
        const __m256 unsteady = _mm256_min_ps(_mm256_mul_ps(change, perStep8), one);
        _mm256_storeu_ps(magnitude + k,
                         _mm256_mul_ps(_mm256_loadu_ps(magnitude + k), _mm256_add_ps(one, _mm256_mul_ps(raise8, unsteady))));
    }
    cur[0] = keptCur;
    syn[0] = keptSyn;
    magnitude[0] = keptLevel;
}
#endif

}  // namespace

void TimeStretcher::applySettings() {
    // Each field read once.
    const uint8_t mode = soundMode;
    if (mode != appliedSoundMode) {
        const bool wasSumDifference = sumDifference;
        applySoundMode(mode);
        if (wasSumDifference != sumDifference) convertForm(sumDifference);
    }
    const uint32_t rateHz = inputSampleRate;
    if (rateHz != 0 && static_cast<double>(rateHz) != sampleRate) {
        sampleRate = static_cast<double>(rateHz);
        if (compressionFrequency != 0) makeCompressionTable(compressionFrequency, sampleRate, ownShiftTable, frameSize);
        timingGain = static_cast<double>(analysisHop) / (sampleRate * 0.03);
    }
    const float rate = stretchRate;
    const int32_t cents = pitchCents;
    const float amount = formantAmount;
    if (appliedRate != rate || appliedCents != cents || appliedFormantAmount != amount) configure(rate, cents, amount);
    wantCompensation = startCompensation;
}

void TimeStretcher::render(const BufferSlice& entry) {
    applySettings();
    // Frames gathered from pushes arrived before the entry. Should the pool
    // have no buffer for them now, they stay gathered and follow it.
    sendGathered();
    addEntry(entry);
}

void TimeStretcher::addEntry(const BufferSlice& entry) {
    const bool valid = entry.buffers[0] != nullptr && entry.endFrame > entry.startFrame &&
                       (entry.startFrame >= 0 || entry.startFrame == spectralFramer::kPrependMarker);

    if (state == StretchState::Bypass) {
        if (framer.inputList().lengthFrames() > 0) {
            flushInput();
            resetState(isIdentity());
        }
        neededFrames = 0;
        if (valid) {
            BufferSlice passed = entry;
            if (passed.startFrame < 0) passed.startFrame = 0;
            outputList.append(passed);
        }
        releaseEntry(entry);
        timingError = 0.0;
        previousTransient = 0.0f;
        resetCooldown = 0;
        resetHold = 0;
        previousSynthesisHop = analysisHop;
        return;
    }

    if (!valid) {
        releaseEntry(entry);
        return;
    }
    if (sumDifference) convertEntry(entry, activePairs, true);
    framer.addSlice(entry);
    if (pendingDrop > 0) {
        const int32_t now = std::min(pendingDrop, framer.inputList().lengthFrames());
        framer.inputList().dropFront(now);
        pendingDrop -= now;
    }
    renderFrames(wantCompensation);
}

void TimeStretcher::renderFrames(bool compensationWanted) {
    BufferSliceList& input = framer.inputList();
    const int32_t n = frameSize;

    if (state == StretchState::Starting && startPending && input.lengthFrames() >= n) {
        // The start's mode is taken here, at its first processed frame, and
        // kept to its end.
        startPending = false;
        startWithCompensation = compensationWanted;
        if (startWithCompensation) {
            if (!input.selectRange(0, n)) {
                state = StretchState::Stretching;
            } else {
                saveStartInput();
                const double l = appliedRate > 1.0f ? static_cast<double>(inverseRate) : static_cast<double>(appliedRate);
                const auto m = static_cast<int32_t>(6879.6 * l * (l * l - 2.0 * l + 1.0));
                if (appliedRate > 1.0f) {
                    // Small frames at fast rates drop more than one frame holds:
                    // what is not buffered yet goes from the input still to
                    // come, so that the frames dropped do not depend on how the
                    // input arrives.
                    const int32_t now = std::min(m, input.lengthFrames());
                    input.dropFront(now);
                    pendingDrop = m - now;
                } else if (m > 0) {
                    BufferSlice zeros{{nullptr, nullptr, nullptr, nullptr}, spectralFramer::kPrependMarker, m, 0, 0.1f};
                    const int32_t position = input.startPosition();
                    zeros.sourcePosition = position == INT32_MAX ? 0 : position;
                    for (int32_t p = 0; p < activePairs; ++p) {
                        float* buffer = BufferPool::acquire(static_cast<size_t>(m) * kBytesPerFrame);
                        if (buffer == nullptr) {
                            releaseEntry(zeros);
                            return;
                        }
                        std::memset(buffer, 0, static_cast<size_t>(m) * kBytesPerFrame);
                        zeros.buffers[p] = buffer;
                    }
                    framer.addSlice(zeros);
                }
            }
        }
    }

    // Frequency compression remaps the analysis spectra into the synthesis
    // ones; a pitch shift works on the analysis spectra in place, advances the
    // phases for a synthesis hop of ratio x hop, and has the framer play each
    // frame ratio times as fast (with exact analysis angles, see binsToTurns).
    const bool shifting = appliedCents != 0 && compressionFrequency != 0;
    const bool pitchShifting = appliedCents != 0 && compressionFrequency == 0;
    while (input.lengthFrames() >= n) {
        // The frame's output buffers come first, sized for the longest hop the
        // frame may take: when the pool has none, the frame waits, its input and
        // every state untouched, for the next call, instead of being analysed
        // and its output lost.
        float* outputs[kMaxPairs] = {nullptr, nullptr, nullptr, nullptr};
        const int32_t longestHop = std::max(minimumSynthesisHop, maximumSynthesisHop);
        for (int32_t p = 0; p < activePairs; ++p) {
            outputs[p] = BufferPool::acquire(static_cast<size_t>(longestHop) * kBytesPerFrame + kOutputSlackBytes);
            if (outputs[p] == nullptr) {
                for (float*& buffer : outputs) {
                    BufferPool::release(buffer);
                    buffer = nullptr;
                }
                neededFrames = 0;
                return;
            }
        }

        // a. Analysis.
        for (int32_t p = 0; p < activePairs; ++p) {
            channelPair& pair = pairs[p];
            float** magnitude = shifting ? pair.sourceMagnitude : pair.magnitude;
            float** phase = shifting ? pair.sourcePhase : pair.phase;
            if (!framer.toFrequency(magnitude[0], magnitude[1], phase[0], phase[1], 0.5f, pitchShifting, p)) {
                if (p == 0) {
                    for (float* buffer : outputs) BufferPool::release(buffer);
                    neededFrames = static_cast<uint32_t>(std::max(n - input.lengthFrames(), 0));
                    return;
                }
                continue;
            }
            if (pitchShifting) {
                keepView(p, magnitude, phase);
                binsToTurns(magnitude[0], phase[0], n / 2);
                binsToTurns(magnitude[1], phase[1], n / 2);
            }
        }
        // b. Transient detection on the lowest quarter of the spectrum.
        const float* detectL;
        const float* detectR;
        if (activePairs == 1) {
            detectL = shifting ? pairs[0].sourceMagnitude[0] : pairs[0].magnitude[0];
            detectR = shifting ? pairs[0].sourceMagnitude[1] : pairs[0].magnitude[1];
        } else {
            const int32_t bins = n / 4;
            float* sumL = magnitudeSumL.get();
            float* sumR = magnitudeSumR.get();
            std::memset(sumL, 0, static_cast<size_t>(bins) * sizeof(float));
            std::memset(sumR, 0, static_cast<size_t>(bins) * sizeof(float));
            for (int32_t p = 0; p < activePairs; ++p) {
                addBuffer(shifting ? pairs[p].sourceMagnitude[0] : pairs[p].magnitude[0], sumL, static_cast<uint32_t>(bins));
                addBuffer(shifting ? pairs[p].sourceMagnitude[1] : pairs[p].magnitude[1], sumR, static_cast<uint32_t>(bins));
            }
            detectL = sumL;
            detectR = sumR;
        }
        bool silent = false;
        bool percussive = false;
        const float transient = detector.analyse(detectL, detectR, silent, percussive);

        // c. Synthesis hop and the reset decision.
        bool reset = false;
        const int32_t hop = decideSynthesisHop(transient, percussive, appliedRate, reset);

        // d. Silence forces a reset after a frame's worth of silent hops.
        const bool soundAfterSilence = !silent && silentFrames > 0;
        silentFrames = silent ? silentFrames + 1 : 0;
        bool fullReset = firstFrame;
        if (!reset && silentFrames >= n / analysisHop) {
            reset = true;
            fullReset = true;
        }

        // e. Phases. A transient reset takes the analysis phases only where
        // the sound rose by 3 dB over the last frame before the transient;
        // bins that held steady keep propagating, so a tone that goes on
        // through a transient keeps its phase, and with it its pitch. The
        // first frame, silence, and a reset that moves the lock start take
        // every bin.
        float factor = static_cast<float>(previousSynthesisHop > 0 ? previousSynthesisHop : hop) /
                       static_cast<float>(analysisHop);
        if (pitchShifting) factor *= shiftRatio;
        if (pitchShifting) {
            for (int32_t p = 0; p < activePairs; ++p) measureSteps(p);
        }
        if (reset) {
            const int32_t lockBefore = lockStartBin;
            updateLockStart(appliedRate);
            if (lockStartBin != lockBefore) fullReset = true;
            if (fullReset) {
                for (int32_t p = 0; p < activePairs; ++p) resetPhases(p, shifting);
            } else {
                for (int32_t p = 0; p < activePairs; ++p) {
                    propagatePhases(p, factor, shifting);
                    resetRisingPhases(p, shifting, pitchShifting ? kGlideReach : 0);
                }
            }
        } else {
            for (int32_t p = 0; p < activePairs; ++p) propagatePhases(p, factor, shifting);
        }
        // Propagation keeps the phase relation of neighbouring bins that the
        // last reset set, from a frame that may have held a new sound only at
        // its end (and a sound that rises out of noise, or after silence, gets
        // one from frames that held none of it). Once the window has moved a
        // whole frame on from a reset or from the end of silence, and again
        // every two frames' length after that, the relation is taken afresh
        // from the analysis.
        // A pitch shift locks partials frame by frame instead (lockPartials):
        // bins that share a peak may hold partials of their own, which a
        // relock would move to the peak's frequency.
        if (reset || soundAfterSilence) {
            relockCountdown = n / analysisHop;
        } else if (--relockCountdown <= 0 && !pitchShifting) {
            for (int32_t p = 0; p < activePairs; ++p) relockPhases(p, shifting);
            relockCountdown = 2 * n / analysisHop;
        }
        if (pitchShifting && !fullReset) {
            for (int32_t p = 0; p < activePairs; ++p) {
                lockPartials(p, hop);
                modelPairs(p, hop, factor);
                modelValleys(p, hop);
                modelSeries(p, hop, factor);
            }
        }
        // The held frames of a transient compare with the same reference.
        if (!reset || fullReset) {
            for (int32_t p = 0; p < activePairs; ++p) keepMagnitudes(p, shifting);
        }

        // f. Spectral remapping (frequency compression) or formant correction.
        if (shifting) {
            for (int32_t p = 0; p < activePairs; ++p) remapSpectra(p, percussive);
        } else if (pitchShifting) {
            for (int32_t p = 0; p < activePairs; ++p) warp.process(pairs[p].magnitude[0], pairs[p].magnitude[1]);
        }

        const int32_t sourcePosition = input.startPosition();
        bool dryConsumed = false;
        bool returnFinished = false;

        // g. Synthesis into the output buffers.
        {
            for (int32_t p = 0; p < activePairs; ++p) {
                channelPair& pair = pairs[p];
                framer.toTime(pair.magnitude[0], pair.magnitude[1], pair.phase[0], pair.phase[1], outputs[p], 0.5f,
                              hop, false, p);
                if (sumDifference) sumDifferenceToStereo(outputs[p], outputs[p], static_cast<uint32_t>(hop));
            }

            // h. Start and return.
            if (state == StretchState::Starting) {
                const int32_t reached = startPosition + hop;
                if (startWithCompensation) {
                    if (reached < n) {
                        for (int32_t p = 0; p < activePairs; ++p) {
                            const float* saved = pairs[p].savedStart + static_cast<int64_t>(startPosition) * 2;
                            if (sumDifference) {
                                sumDifferenceToStereo(saved, outputs[p], static_cast<uint32_t>(hop));
                            } else {
                                std::memcpy(outputs[p], saved, static_cast<size_t>(hop) * kBytesPerFrame);
                            }
                        }
                        startPosition = reached;
                    } else {
                        state = StretchState::Stretching;
                        crossfadeSavedInput(outputs, hop);
                    }
                } else if (input.lengthFrames() >= hop) {
                    dryConsumed = true;
                    if (reached < n / 2) {
                        startPosition = reached;
                        copyDryInput(outputs, hop);
                    } else {
                        state = StretchState::Stretching;
                        const float step = 1.0f / static_cast<float>(hop);
                        crossfadeDryInput(outputs, hop, step, 1.0f, 0.0f);
                    }
                }
            } else if (state == StretchState::Returning) {
                returnCountdown -= hop;
                if (returnCountdown <= 0 && input.lengthFrames() >= hop) {
                    const float step = -1.0f / static_cast<float>(hop);
                    crossfadeDryInput(outputs, hop, step, 0.0f, 1.0f);
                    returnFinished = true;
                }
            }

            // i. The output entry.
            const int32_t used = dryConsumed ? hop : analysisHop;
            float sourceFrames = 0.0f;
            if (input.lengthFrames() >= used) {
                walkInput(input, used, 0, [&](const float*, int32_t, int32_t, float frames) { sourceFrames += frames; });
            }
            BufferSlice out{{outputs[0], outputs[1], outputs[2], outputs[3]}, 0, hop, sourcePosition, sourceFrames};
            outputList.append(out);
            releaseEntry(out);
        }

        // j. The end of a return.
        if (returnFinished) {
            state = StretchState::Bypass;
            input.dropFront(hop);
            flushInput();
            resetState(true);
            return;
        }

        // k. Next frame.
        firstFrame = false;
        ++analysisFrames;
        previousSynthesisHop = hop;
        lastAdvance = dryConsumed ? hop : analysisHop;
        framer.advance(lastAdvance);
    }
    neededFrames = static_cast<uint32_t>(std::max(n + pendingDrop - input.lengthFrames(), 0));
}

int32_t TimeStretcher::decideSynthesisHop(float transient, bool percussive, float rate, bool& reset) {
    if (analysisHop == 0) chooseHopSize(rate);
    const bool isTransient = transient > 0.35f && (percussive || transient > previousTransient * 1.1f);
    previousTransient = transient;
    reset = isTransient && resetHold < 1 && resetCooldown < 1;
    if (firstFrame) reset = true;
    if (reset) {
        if (sumDifference) {
            resetHold = transient > 0.8f ? 3 : (transient > 0.5f ? 2 : 1);
        } else {
            resetHold = 1;
        }
        resetCooldown = static_cast<int32_t>(0.15 / (static_cast<double>(analysisHop) / sampleRate));
    } else {
        const bool holding = resetHold > 1;
        // Counting stops at 0: below it every test reads the same.
        resetCooldown = std::max(resetCooldown - 1, 0);
        resetHold = std::max(resetHold - 1, 0);
        if (holding) reset = true;
    }

    // Compared before it becomes a whole number: a rate whose nominal hop the
    // frame cannot deliver (0.01) lets the error grow for as long as it plays,
    // and a hostile sample rate makes the gain huge, until the wanted hop lies
    // beyond any int32_t.
    const double wanted = nominalSynthesisHop - timingError * timingGain;
    int32_t hop = !(wanted >= minimumSynthesisHop) ? minimumSynthesisHop
                  : wanted >= maximumSynthesisHop  ? maximumSynthesisHop
                                                   : static_cast<int32_t>(wanted);
    const int32_t previous = previousSynthesisHop;
    if (previous > 0) {
        const int32_t gap = std::abs(previous - hop);
        if (gap < 5) {
            hop = previous;
        } else if (gap < 20) {
            hop = previous < hop ? previous + 1 : previous - 1;
        }
        // A hop kept from before a rate change still has to fit the new limits.
        hop = std::clamp(hop, minimumSynthesisHop, maximumSynthesisHop);
    }
    timingError += static_cast<double>(hop) - nominalSynthesisHop;
    return hop;
}

void TimeStretcher::propagatePhases(int32_t index, float factor, bool shifting) {
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const int32_t lock = lockStart();
    const int32_t groups = (half - lock) / 4;
    const VectorPath path = vectorPath();
    for (int c = 0; c < 2; ++c) {
        PhaseArrays arrays{shifting ? pair.sourcePhase[c] : pair.phase[c],
                           shifting ? pair.sourceMagnitude[c] : pair.magnitude[c], pair.previousPhase[c],
                           pair.synthesisPhase[c]};
        int32_t k = 0;
        int32_t g = 0;
#if QT_SIMD_AVX2
        if (path == VectorPath::avx2) {
            k = propagateBinsAvx2(arrays, lock, hopFraction, factor);
            g = propagateGroupsAvx2(arrays, lock, groups, hopFraction, factor);
        }
#endif
#if QT_SIMD_SSE2
        if (path >= VectorPath::sse2) {
            k = propagateBinsSse2(arrays, k, lock, hopFraction, factor);
            g = propagateGroupsSse2(arrays, lock, g, groups, hopFraction, factor);
        }
#endif
        (void)path;
        propagateBinsPlain(arrays, k, lock, hopFraction, factor);
        propagateGroupsPlain(arrays, lock, g, groups, hopFraction, factor);
    }
}

void TimeStretcher::resetPhases(int32_t index, bool shifting) {
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const int32_t lock = lockStart();
    const int32_t groups = (half - lock) / 4;
    for (int c = 0; c < 2; ++c) {
        const float* cur = shifting ? pair.sourcePhase[c] : pair.phase[c];
        float* prev = pair.previousPhase[c];
        float* syn = pair.synthesisPhase[c];
        for (int32_t k = 0; k < half; ++k) prev[k] = cur[k];
        for (int32_t k = 0; k < lock; ++k) syn[k] = cur[k];
        for (int32_t g = 0; g < groups; ++g) syn[lock + g] = cur[lock + 4 * g];
    }
}

void TimeStretcher::resetRisingPhases(int32_t index, bool shifting, int32_t reach) {
    // Runs after propagatePhases, which leaves every bin's analysis phase in
    // the previous-phase array. A bin (below the lock start) or a group of four
    // whose magnitude rose by 3 dB since the last frame goes back to its
    // analysis phase, exactly as a full reset would set it; the rest keep the
    // propagated phases.
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const int32_t lock = lockStart();
    const int32_t groups = (half - lock) / 4;
    constexpr float rise = transientDetector::riseFactor;
    for (int c = 0; c < 2; ++c) {
        float* cur = shifting ? pair.sourcePhase[c] : pair.phase[c];
        const float* magnitude = shifting ? pair.sourceMagnitude[c] : pair.magnitude[c];
        const float* before = pair.previousMagnitude[c];
        const float* analysed = pair.previousPhase[c];
        float* syn = pair.synthesisPhase[c];
        const auto resetBin = [&](int32_t k) {
            float then = before[k];
            for (int32_t j = std::max(k - reach, 0); j <= std::min(k + reach, half - 1); ++j) then = std::max(then, before[j]);
            if (magnitude[k] >= then * rise) {
                cur[k] = analysed[k];
                syn[k] = analysed[k];
            }
        };
        int32_t k = 0;
        for (; k < std::min(reach, lock); ++k) resetBin(k);
#if QT_SIMD_SSE2
        const __m128 rise4 = _mm_set1_ps(rise);
        for (; k + 4 <= lock && k + 4 + reach <= half; k += 4) {
            __m128 then = _mm_loadu_ps(before + k - reach);
            for (int32_t d = 1 - reach; d <= reach; ++d) then = _mm_max_ps(then, _mm_loadu_ps(before + k + d));
            const __m128 rising = _mm_cmpge_ps(_mm_loadu_ps(magnitude + k), _mm_mul_ps(then, rise4));
            const __m128 reset = _mm_loadu_ps(analysed + k);
            _mm_storeu_ps(cur + k, select4(rising, reset, _mm_loadu_ps(cur + k)));
            _mm_storeu_ps(syn + k, select4(rising, reset, _mm_loadu_ps(syn + k)));
        }
#endif
        for (; k < lock; ++k) resetBin(k);
        for (int32_t g = 0; g < groups; ++g) {
            const int32_t b = lock + 4 * g;
            const float now = magnitude[b] + magnitude[b + 1] + magnitude[b + 2] + magnitude[b + 3];
            const float then = before[b] + before[b + 1] + before[b + 2] + before[b + 3];
            if (now >= then * rise) {
                for (int32_t k = b; k < b + 4; ++k) cur[k] = analysed[k];
                syn[lock + g] = analysed[b];
            }
        }
    }
}

void TimeStretcher::keepMagnitudes(int32_t index, bool shifting) {
    channelPair& pair = pairs[index];
    const auto bytes = static_cast<size_t>(frameSize / 2) * sizeof(float);
    for (int c = 0; c < 2; ++c) {
        std::memcpy(pair.previousMagnitude[c], shifting ? pair.sourceMagnitude[c] : pair.magnitude[c], bytes);
    }
}

void TimeStretcher::relockPhases(int32_t index, bool shifting) {
    // Runs after propagatePhases, which leaves every bin's analysis phase in
    // the previous-phase array and its output phase in the phase array. Each
    // bin belongs to the peak it climbs to (a bin that does not rise from its
    // lower neighbour belongs where that neighbour does), and takes its
    // analysis phase turned by the rotation of that peak: the bins of a
    // partial get the relation they have in this frame, while the peak, and
    // with it the partial, goes on without a jump. A group of four follows the
    // peak of its loudest bin, as its propagation does. The choices are made
    // with masks rather than branches: the peaks of a real spectrum are too
    // irregular to predict.
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const int32_t lock = lockStart();
    const int32_t groups = (half - lock) / 4;
    float* rotation = peakRotation.get();
    int32_t* owner = peakOwner.get();
    const VectorPath path = vectorPath();
    (void)path;
    for (int c = 0; c < 2; ++c) {
        float* cur = shifting ? pair.sourcePhase[c] : pair.phase[c];
        const float* magnitude = shifting ? pair.sourceMagnitude[c] : pair.magnitude[c];
        const float* analysed = pair.previousPhase[c];
        float* syn = pair.synthesisPhase[c];
        int32_t first = 0;
#if QT_SIMD_SSE2
        if (path >= VectorPath::sse2) {
            for (; first + 4 <= half; first += 4) {
                const __m128 turned = _mm_sub_ps(_mm_loadu_ps(cur + first), _mm_loadu_ps(analysed + first));
                _mm_storeu_ps(rotation + first, wrapTurns4(turned));
            }
        }
#endif
        for (int32_t k = first; k < half; ++k) rotation[k] = wrapTurns(cur[k] - analysed[k]);
        findPeakOwners(magnitude, owner, half);
        int32_t bin = 0;
#if QT_SIMD_SSE2
        if (path >= VectorPath::sse2) {
            for (; bin + 4 <= lock; bin += 4) {
                const __m128 turn = _mm_setr_ps(rotation[owner[bin]], rotation[owner[bin + 1]],
                                                rotation[owner[bin + 2]], rotation[owner[bin + 3]]);
                const __m128 advanced = wrapTurns4(_mm_add_ps(_mm_loadu_ps(analysed + bin), turn));
                _mm_storeu_ps(cur + bin, advanced);
                _mm_storeu_ps(syn + bin, advanced);
            }
        }
#endif
        for (int32_t k = bin; k < lock; ++k) {
            const float advanced = wrapTurns(analysed[k] + rotation[owner[k]]);
            cur[k] = advanced;
            syn[k] = advanced;
        }
        for (int32_t g = 0; g < groups; ++g) {
            const int32_t b = lock + 4 * g;
            const float turn = rotation[owner[loudestOfGroup(magnitude, b)]];
#if QT_SIMD_SSE2
            _mm_storeu_ps(cur + b, _mm_add_ps(_mm_loadu_ps(analysed + b), _mm_set1_ps(turn)));
#else
            for (int32_t k = b; k < b + 4; ++k) cur[k] = analysed[k] + turn;
#endif
            syn[lock + g] = wrapTurns(cur[b]);
        }
    }
}

void TimeStretcher::measureSteps(int32_t index) {
    // Before propagatePhases: the analysis phases of this frame and the last.
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const VectorPath path = vectorPath();
    (void)path;
    for (int c = 0; c < 2; ++c) {
        const float* cur = pair.phase[c];
        const float* prev = pair.previousPhase[c];
        float* step = binSteps.get() + static_cast<int64_t>(index) * 2 * frameSize + c * half;
        float* last = step + frameSize;
        std::memcpy(last, step, static_cast<size_t>(half) * sizeof(float));
        int32_t k = 0;
#if QT_SIMD_AVX2
        if (path == VectorPath::avx2) k = measureStepsAvx2(cur, prev, step, half, hopFraction);
#endif
#if QT_SIMD_SSE2
        const __m128 fraction = _mm_set1_ps(hopFraction);
        const auto first = static_cast<float>(k);
        __m128 bin = _mm_setr_ps(first, first + 1.0f, first + 2.0f, first + 3.0f);
        for (; path >= VectorPath::sse2 && k + 4 <= half; k += 4) {
            const __m128 dphi = _mm_sub_ps(_mm_loadu_ps(cur + k), _mm_loadu_ps(prev + k));
            _mm_storeu_ps(step + k, _mm_add_ps(dphi, deviation4(_mm_sub_ps(_mm_mul_ps(bin, fraction), dphi))));
            bin = _mm_add_ps(bin, _mm_set1_ps(4.0f));
        }
#endif
        for (; k < half; ++k) {
            const float dphi = cur[k] - prev[k];
            step[k] = unwrapStep(dphi, static_cast<float>(k) * hopFraction);
        }
    }
}

void TimeStretcher::lockPartials(int32_t index, int32_t hop) {
    // After propagatePhases (every bin on its own course, its analysis phase
    // in the previous-phase array): a bin whose frequency is its peak's,
    // within kSamePartial bins, is part of the peak's partial and takes its
    // analysis phase turned by the peak's rotation, so that a partial that
    // glides stays one coherent lobe; a bin of another frequency (a second
    // partial the window does not resolve) keeps its own course.
    //
    // A bin whose frequency changed by kUnsteady bins or more since the last
    // frame holds sound that does not go on from frame to frame (noise,
    // breath): its frames add by power, and it is raised by the framer's
    // unrelated-content gain, in proportion below that.
    //
    // Peaks are found as relockPhases finds them; the vector form finds the
    // same owners in two vector passes and does the rest bin for bin alike.
    // The lowest bins' own courses are kept first (modelPairs gives them back
    // to peaks that hold more than a pair).
    constexpr float kSamePartial = 0.5f;
    constexpr float kUnsteady = 1.0f;
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    float* rotation = peakRotation.get();
    int32_t* owner = peakOwner.get();
    const float limit = kSamePartial * hopFraction;
    const float raise = framer.unrelatedGain(hop) - 1.0f;
    const float perStep = 1.0f / (kUnsteady * hopFraction);
    const VectorPath path = vectorPath();
    (void)path;
    for (int c = 0; c < 2; ++c) {
        float* cur = pair.phase[c];
        std::memcpy(ownCourses.get() + c * kOwnCourseBins, cur,
                    static_cast<size_t>(std::min(half, kOwnCourseBins)) * sizeof(float));
        float* magnitude = pair.magnitude[c];
        const float* analysed = pair.previousPhase[c];
        const float* step = binSteps.get() + static_cast<int64_t>(index) * 2 * frameSize + c * half;
        const float* last = step + frameSize;
        float* syn = pair.synthesisPhase[c];
#if QT_SIMD_AVX2
        if (path == VectorPath::avx2) {
            lockChannelAvx2(LockArrays{cur, magnitude, analysed, step, last, syn, rotation, owner}, half,
                            LockLimits{limit, raise, perStep});
            continue;
        }
#endif
#if QT_SIMD_SSE2
        if (path >= VectorPath::sse2) {
            lockChannelSse2(LockArrays{cur, magnitude, analysed, step, last, syn, rotation, owner}, half,
                            LockLimits{limit, raise, perStep});
            continue;
        }
#endif
        findPeakOwners(magnitude, owner, half);
        for (int32_t k = 0; k < half; ++k) rotation[k] = wrapTurns(cur[k] - analysed[k]);
        for (int32_t k = 1; k < half; ++k) {
            const int32_t o = owner[k];
            if (o != k && std::fabs(step[k] - step[o]) <= limit) {
                const float advanced = wrapTurns(analysed[k] + rotation[o]);
                cur[k] = advanced;
                syn[k] = advanced;
            }
            const float unsteady = std::min(std::fabs(step[k] - last[k]) * perStep, 1.0f);
            magnitude[k] *= 1.0f + raise * unsteady;
        }
    }
}

namespace {

// The spectrum of a Hann-windowed sinusoid x bins from its frequency, relative
// to its middle: 1 at 0, 1/2 at +-1, 0 at +-2, small and of alternating sign
// beyond.
inline float hannLobe(float x) {
    const float square = x * x;
    if (square < 1e-8f) return 1.0f;
    const float e = std::fabs(x) - 1.0f;
    if (std::fabs(e) < 1e-2f) {
        // sin(pi x) / (pi x (1 - x^2)) about x = 1: within 1e-8 this close.
        constexpr float piSquared = 9.86960440108935861883f;
        return (1.0f - piSquared / 6.0f * e * e) / ((1.0f + e) * (2.0f + e));
    }
    // The sine exactly: the fast one is a percent off near 0, and a fit of
    // places between the grid's steps follows its error.
    constexpr float pi = 3.14159265358979323846f;
    return std::sin(pi * x) / (pi * x * (1.0f - square));
}

// Bin k of a model's arrays made again from partials that go on at their own
// output phases (their sum, sumRe/sumIm) and what they leave of the bin
// (restRe/restIm, as analysed), which goes on as the bin does.
template <class Arrays>
inline void remakeBin(const Arrays& arrays, int32_t k, float sumRe, float sumIm, float restRe, float restIm) {
    const float turn = arrays.cur[k] - arrays.analysed[k];
    const float turnRe = fastCosine(2.0f * turn), turnIm = fastSine(2.0f * turn);
    const float binRe = sumRe + restRe * turnRe - restIm * turnIm;
    const float binIm = sumIm + restRe * turnIm + restIm * turnRe;
    arrays.magnitude[k] = std::sqrt(binRe * binRe + binIm * binIm);
    const float turns = angleTurns(binRe, binIm);
    arrays.cur[k] = turns;
    arrays.syn[k] = turns;
}

}  // namespace

TimeStretcher::ModelArrays TimeStretcher::modelArrays(int32_t index, int c, int32_t hop) {
    // lockPartials raised the bins that change by a bin or more by the
    // unrelated-content gain, in proportion below that.
    channelPair& pair = pairs[index];
    const float* step = binSteps.get() + static_cast<int64_t>(index) * 2 * frameSize + c * (frameSize / 2);
    return ModelArrays{pair.phase[c],   pair.magnitude[c],  pair.synthesisPhase[c], pair.previousPhase[c],
                       step,            step + frameSize,   framer.unrelatedGain(hop) - 1.0f,
                       1.0f / hopFraction};
}

void TimeStretcher::modelValleys(int32_t index, int32_t hop) {
    // After lockPartials (the analysis phases in the previous-phase array,
    // the output phases in the phase array). The bin at the foot between two
    // peaks holds the lobes of both partials at once: on its own course its
    // phase advances at a frequency between theirs that neither has, and it
    // plays that frequency, a stray halfway between the notes of a chord or
    // the harmonics of a tone. Where both peaks hold steady partials (their
    // frequencies moved by less than a quarter bin since the last frame, and
    // lie 2.5 bins apart or more, so that each lobe stands clear) and the
    // analysis shows the bin as just their two lobes (each the window's
    // spectrum at the bin's distance from the partial's measured frequency,
    // scaled from the peak, with the peak's phase; together within a tenth of
    // the bin's value), the bin is made again from the two lobes with the
    // peaks' output phases. A bin that also holds something else (a partial
    // between the peaks, noise) keeps its own course. Harmonics closer than
    // that, one in every other bin, are taken after the feet.
    constexpr float kSamePartial = 0.5f;
    constexpr float kSteady = 0.25f;
    constexpr float kFit = 0.1f;
    constexpr float kResolved = 2.5f;
    // Harmonics 1.7 to 2.5 bins apart (notes of 37 to 53 Hz at 44.1 kHz)
    // each hold a bin of their own, within half a bin of it, with one bin
    // between them; a bin holds its partial where its level moved by less
    // than kHeld since the last frame.
    constexpr float kClose = 1.7f;
    constexpr float kOwnBin = 0.5f;
    constexpr float kEvenly = 0.15f;  // bins: the next harmonics at the same spacing
    constexpr float kHeld = 0.15f;
    // Partials further apart leave a foot far down their lobes, and a foot
    // 30 dB below its louder peak plays nothing that is heard: both keep
    // their own course, at no cost.
    constexpr float kApart = 6.0f;
    constexpr float kFaint = 0.0316f;
    const int32_t half = frameSize / 2;
    int32_t* owner = peakOwner.get();
    const float same = kSamePartial * hopFraction;
    const float steady = kSteady * hopFraction;
    const float toBins = 1.0f / hopFraction;
    for (int c = 0; c < 2; ++c) {
        const ModelArrays arrays = modelArrays(index, c, hop);
        const auto& [cur, magnitude, syn, analysed, step, last, raise, perStep] = arrays;
        const auto analysedMagnitude = [&](int32_t k) { return arrays.analysedLevel(k); };
        // The feet (bins not above their lower neighbour, with the next one
        // above them) and the peaks (above the lower neighbour, the next one
        // not above them) alternate along the spectrum; they are listed first
        // (feet from the front of the owner array, peaks from its back), as
        // the bins are rebuilt in place.
        int32_t* feet = owner;
        int32_t* peaks = owner + half;  // peaks[-1 - i] is peak i
        int32_t footCount = 0;
        int32_t peakCount = 0;
        int32_t k = 1;
        // Up to a sixteenth of the sample rate (2.76 kHz at 44.1 kHz): partials
        // 2.5 to 6 bins apart (54 to 130 Hz) above it are high harmonics of low
        // notes, faint, and the scan costs in proportion to its reach.
        const int32_t top = std::min(half, half / 8 + 2);
#if QT_SIMD_SSE2
        for (; k + 5 <= top; k += 4) {
            const __m128 here = _mm_loadu_ps(magnitude + k);
            const __m128 above = _mm_loadu_ps(magnitude + k + 1);
            const __m128 rising = _mm_cmpgt_ps(above, here);
            const __m128 risen = _mm_cmpgt_ps(here, _mm_loadu_ps(magnitude + k - 1));
            // A foot 30 dB below the bin above it is below its peaks too.
            const __m128 heard = _mm_cmpge_ps(here, _mm_mul_ps(above, _mm_set1_ps(kFaint)));
            auto footBits = static_cast<uint32_t>(_mm_movemask_ps(_mm_and_ps(_mm_andnot_ps(risen, rising), heard)));
            auto peakBits = static_cast<uint32_t>(_mm_movemask_ps(_mm_andnot_ps(rising, risen)));
            while (footBits != 0) {
                feet[footCount++] = k + __builtin_ctz(footBits);
                footBits &= footBits - 1;
            }
            while (peakBits != 0) {
                peaks[-1 - peakCount++] = k + __builtin_ctz(peakBits);
                peakBits &= peakBits - 1;
            }
        }
#endif
        for (; k + 1 < top; ++k) {
            const bool rising = magnitude[k + 1] > magnitude[k];
            const bool risen = magnitude[k] > magnitude[k - 1];
            if (rising && !risen && magnitude[k] >= kFaint * magnitude[k + 1]) feet[footCount++] = k;
            if (risen && !rising) peaks[-1 - peakCount++] = k;
        }
        // Bin j made again from the lobes of the partials at frequencyA and
        // frequencyB (bins), held in bins a and b, where the analysis shows it
        // as just those two (each the window's spectrum at the bin's distance
        // from the partial, scaled from its bin, with that bin's phase;
        // together within kFit of the bin's value). False, leaving the bin,
        // where it holds something else. (The lambdas here name the arrays'
        // fields: clang before 16 refuses a structured binding in a lambda.)
        const auto rebuildFromLobes = [&](int32_t j, int32_t a, int32_t b, float frequencyA, float frequencyB) {
            float* const level = arrays.magnitude;
            float* const output = arrays.cur;
            const float* const phase = arrays.analysed;
            const float x = static_cast<float>(j);
            const float shareA = hannLobe(x - frequencyA) / hannLobe(static_cast<float>(a) - frequencyA);
            const float shareB = hannLobe(x - frequencyB) / hannLobe(static_cast<float>(b) - frequencyB);
            const float inA = analysedMagnitude(a) * shareA;
            const float inB = analysedMagnitude(b) * shareB;
            const float inJ = analysedMagnitude(j);
            const float missRe = inJ * fastCosine(2.0f * phase[j]) - inA * fastCosine(2.0f * phase[a]) -
                                 inB * fastCosine(2.0f * phase[b]);
            const float missIm = inJ * fastSine(2.0f * phase[j]) - inA * fastSine(2.0f * phase[a]) -
                                 inB * fastSine(2.0f * phase[b]);
            // (Written so that a value that is not a number fails it too.)
            if (!(missRe * missRe + missIm * missIm <= kFit * kFit * inJ * inJ)) return false;
            const float outA = level[a] * shareA;
            const float outB = level[b] * shareB;
            const float re = outA * fastCosine(2.0f * output[a]) + outB * fastCosine(2.0f * output[b]);
            const float im = outA * fastSine(2.0f * output[a]) + outB * fastSine(2.0f * output[b]);
            level[j] = std::sqrt(re * re + im * im);
            const float turns = angleTurns(re, im);
            output[j] = turns;
            arrays.syn[j] = turns;
            return true;
        };
        int32_t next = 0;  // the first peak above the foot
        for (int32_t f = 0; f < footCount; ++f) {
            const int32_t j = feet[f];
            while (next < peakCount && peaks[-1 - next] < j) ++next;
            // A foot needs a peak on either side.
            if (next == 0 || next == peakCount) continue;
            const int32_t a = peaks[-next];
            const int32_t b = peaks[-1 - next];
            if (std::fabs(step[j] - step[a]) <= same) continue;
            if (std::fabs(step[a] - last[a]) > steady || std::fabs(step[b] - last[b]) > steady) continue;
            const float frequencyA = step[a] * toBins;
            const float frequencyB = step[b] * toBins;
            if (std::fabs(static_cast<float>(a) - frequencyA) > 1.0f || std::fabs(static_cast<float>(b) - frequencyB) > 1.0f)
                continue;
            if (frequencyB - frequencyA < kResolved || frequencyB - frequencyA > kApart) continue;
            if (magnitude[j] < kFaint * std::max(magnitude[a], magnitude[b])) continue;
            rebuildFromLobes(j, a, b, frequencyA, frequencyB);
        }
        // Harmonics closer than kResolved stand in every other bin, and the
        // bin between two holds half of each lobe. As the two turn against
        // each other that bin rises above both now and then, so the feet above
        // miss it; on its own course it plays neither harmonic, and a harmonic
        // whose both sides go so loses a third of its level (-6 dB where it
        // lies on a bin). A bin between two bins that each hold a steady
        // partial of their own is made again from the two lobes where the
        // analysis shows it as just those, as a foot is, when the harmonics
        // beyond both go on at the same spacing. Each frequency is the mean of
        // this frame's and the last (the harmonics beside a bin pull its
        // frequency to and fro at their spacing, which turns by about half a
        // cycle per hop). Where harmonics lie closer, every bin holds a blend
        // of two, whose frequency lies near the bin's middle as if it were a
        // partial of its own, every other bin apart; the blend's level moves
        // from frame to frame as the two turn, a partial's does not. A bin
        // rebuilt here holds no partial for the next, and a bin that a pair
        // fitted in one peak rebuilt keeps it.
        const PairModel* pairsNow = pairModels.get() + (static_cast<int64_t>(index) * 2 + c) * 2 * kPairModelBins +
                                    (analysisFrames & 1) * kPairModelBins;
        const auto pairRebuilt = [&](int32_t j) {
            const float x = static_cast<float>(j);
            for (int32_t q = std::max(0, j - 4); q <= std::min(kPairModelBins - 1, j + 4); ++q) {
                const PairModel& m = pairsNow[q];
                // Partials told apart over the view remake two bins either side.
                const float beyond = m.viewed ? 2.0f : 1.0f;
                if (m.frame == analysisFrames && m.refused == 0 && x >= std::floor(m.low) - beyond &&
                    x <= std::ceil(m.high) + beyond)
                    return true;
            }
            return false;
        };
        const float* levelBefore = pairs[index].previousMagnitude[c];
        const auto frequency = [&](int32_t q) { return 0.5f * (arrays.step[q] + arrays.last[q]) * toBins; };
        // One bit per bin: the bin holds a partial of its own (its frequency
        // within kOwnBin of it), steady and held at its level. Worked out once
        // for the scan, which reads each bin as the neighbour of two others;
        // the feet are rebuilt by now, and a bin the scan rebuilds is never
        // read again as a neighbour (it is skipped as the next bin's lower).
        constexpr int32_t kMaxTop = (1 << spectralFramer::kMaxLogSize) / 16 + 2;
        uint64_t holds[kMaxTop / 64 + 2] = {};
        int32_t q = 0;
#if QT_SIMD_SSE2
        {
            const __m128 halfV = _mm_set1_ps(0.5f);
            const __m128 toBinsV = _mm_set1_ps(toBins);
            const __m128 sign = simd::signBit4();
            const __m128 lanes = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
            for (; q + 4 <= top; q += 4) {
                const __m128 s = _mm_loadu_ps(step + q);
                const __m128 l = _mm_loadu_ps(last + q);
                const __m128 f = _mm_mul_ps(_mm_mul_ps(halfV, _mm_add_ps(s, l)), toBinsV);
                const __m128 bins = _mm_add_ps(_mm_set1_ps(static_cast<float>(q)), lanes);
                const __m128 own = _mm_cmple_ps(_mm_andnot_ps(sign, _mm_sub_ps(f, bins)), _mm_set1_ps(kOwnBin));
                const __m128 now = _mm_loadu_ps(magnitude + q);
                const __m128 before = _mm_loadu_ps(levelBefore + q);
                const __m128 held = _mm_cmple_ps(_mm_andnot_ps(sign, _mm_sub_ps(now, before)),
                                                 _mm_mul_ps(_mm_set1_ps(kHeld), _mm_max_ps(before, now)));
                const __m128 still = _mm_cmpngt_ps(_mm_andnot_ps(sign, _mm_sub_ps(s, l)), _mm_set1_ps(steady));
                const auto bits = static_cast<uint64_t>(_mm_movemask_ps(_mm_and_ps(_mm_and_ps(own, held), still)));
                holds[q >> 6] |= bits << (q & 63);
            }
        }
#endif
        for (; q < top; ++q) {
            const float now = magnitude[q];
            const bool holdsOne = std::fabs(frequency(q) - static_cast<float>(q)) <= kOwnBin &&
                                  std::fabs(now - levelBefore[q]) <= kHeld * std::max(now, levelBefore[q]) &&
                                  !(std::fabs(step[q] - last[q]) > steady);
            if (holdsOne) holds[q >> 6] |= uint64_t{1} << (q & 63);
        }
        int32_t rebuilt = -1;
        for (int32_t w = 0; w * 64 < top; ++w) {
            // Bit i: bins 64 w + i - 1 and 64 w + i + 1 both hold partials.
            const uint64_t below = (holds[w] << 1) | (w > 0 ? holds[w - 1] >> 63 : 0);
            const uint64_t above = (holds[w] >> 1) | (holds[w + 1] << 63);
            for (uint64_t both = below & above; both != 0; both &= both - 1) {
                const int32_t j = w * 64 + std::countr_zero(both);
                if (j < 3) continue;
                if (j + 3 >= top) break;
                const int32_t a = j - 1, b = j + 1;
                if (a == rebuilt) continue;
                const float frequencyA = frequency(a);
                const float frequencyB = frequency(b);
                const float spacing = frequencyB - frequencyA;
                if (spacing < kClose || spacing >= kResolved) continue;
                if (!(std::fabs(frequency(a - 2) - (frequencyA - spacing)) <= kEvenly &&
                      std::fabs(frequency(b + 2) - (frequencyB + spacing)) <= kEvenly))
                    continue;
                if (analysedMagnitude(j) < kFaint * std::max(analysedMagnitude(a), analysedMagnitude(b))) continue;
                if (j < kPairModelBins + 4 && pairRebuilt(j)) continue;
                if (rebuildFromLobes(j, a, b, frequencyA, frequencyB)) rebuilt = j;
            }
        }
    }
}

namespace {

// Two sinusoids fitted to five bins of a spectrum: the frequencies (in steps of
// 1/kLobeSteps bin from the middle bin), the complex amplitudes, and the power
// the fit leaves unexplained.
struct PairFit {
    int32_t low = 0, high = 0;
    float lowRe = 0, lowIm = 0, highRe = 0, highIm = 0;
    float residual = 0;
};

// The amplitudes of two lobes that explain the most of bins of the given
// power, from the lobes' products with each other (aa, ab, bb) and with the
// bins (a, b); false, leaving the fit, where the lobes are too alike to tell
// apart.
inline bool solvePair(float aa, float ab, float bb, float ar, float ai, float br, float bi, float power,
                      PairFit& fit) {
    const float det = aa * bb - ab * ab;
    if (!(det > 1e-6f * aa * bb)) return false;
    fit.lowRe = (bb * ar - ab * br) / det;
    fit.lowIm = (bb * ai - ab * bi) / det;
    fit.highRe = (aa * br - ab * ar) / det;
    fit.highIm = (aa * bi - ab * ai) / det;
    fit.residual = power - (fit.lowRe * ar + fit.lowIm * ai + fit.highRe * br + fit.highIm * bi);
    return true;
}

// Two or three steady partials in the five bins around bin `peak`, told
// apart over `frames` consecutive analysis frames at hops of hopFraction of
// the frame (re[t] and im[t] the bins of frame t, the oldest first).
struct ViewFit {
    int32_t count = 0;
    float place[3] = {0.0f, 0.0f, 0.0f};   // bins, rising
    float re[3] = {0.0f, 0.0f, 0.0f};      // amplitudes in the newest frame
    float im[3] = {0.0f, 0.0f, 0.0f};
};

using Complex = std::complex<double>;

// conj(a) b, written out (the library's product checks for infinities).
inline Complex conjTimes(Complex a, Complex b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
inline Complex times(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// x of the n-by-n system m x = v (n up to 3), by elimination with the largest
// pivot; false where a pivot falls below `tiny` of the largest diagonal.
bool solveSmall(Complex (*m)[3], Complex* v, int32_t n, Complex* x, double tiny) {
    double scale = 0.0;
    for (int32_t i = 0; i < n; ++i) scale = std::max(scale, std::abs(m[i][i]));
    if (!(scale > 0.0)) return false;
    for (int32_t col = 0; col < n; ++col) {
        int32_t pivot = col;
        for (int32_t r = col + 1; r < n; ++r) {
            if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
        }
        if (!(std::abs(m[pivot][col]) > tiny * scale)) return false;
        if (pivot != col) {
            for (int32_t k = 0; k < n; ++k) std::swap(m[pivot][k], m[col][k]);
            std::swap(v[pivot], v[col]);
        }
        for (int32_t r = col + 1; r < n; ++r) {
            const Complex f = m[r][col] / m[col][col];
            for (int32_t k = col; k < n; ++k) m[r][k] -= times(f, m[col][k]);
            v[r] -= times(f, v[col]);
        }
    }
    for (int32_t r = n - 1; r >= 0; --r) {
        Complex sum = v[r];
        for (int32_t k = r + 1; k < n; ++k) sum -= times(m[r][k], x[k]);
        x[r] = sum / m[r][r];
    }
    return true;
}

// The roots of z^n - a[0] z^(n-1) - ... - a[n-1] (n 2 or 3): the quadratic's
// formula, or Durand-Kerner steps.
void recursionRoots(const Complex* a, int32_t n, Complex* z) {
    if (n == 2) {
        const Complex root = std::sqrt(times(a[0], a[0]) + 4.0 * a[1]);
        z[0] = 0.5 * (a[0] + root);
        z[1] = 0.5 * (a[0] - root);
        return;
    }
    const auto poly = [&](Complex x) { return times(times(x, x), x) - times(a[0], times(x, x)) - times(a[1], x) - a[2]; };
    const Complex seed{0.4, 0.9};
    z[0] = 1.0;
    z[1] = seed;
    z[2] = times(seed, seed);
    for (int32_t round = 0; round < 64; ++round) {
        double moved = 0.0;
        for (int32_t j = 0; j < 3; ++j) {
            Complex below = 1.0;
            for (int32_t k = 0; k < 3; ++k) {
                if (k != j) below = times(below, z[j] - z[k]);
            }
            if (!(std::abs(below) > 0.0)) continue;
            const Complex step = poly(z[j]) / below;
            z[j] -= step;
            moved = std::max(moved, std::abs(step));
        }
        if (moved < 1e-13) break;
    }
}

// Each bin goes round, frame by frame, as the sum of `count` values turning
// at the partials' frequencies: every bin follows the same recursion x(t) =
// a1 x(t - 1) + ... + an x(t - n), whose n roots turn at those frequencies.
// The recursion is fitted to the five bins at once (least squares) and its
// roots give the places, in bins; then each bin is split into its turning
// parts, and each partial's parts across the bins must make the window's
// lobe at its place (a partial three or more bins away turns as if it lay
// within the view's reach, and reaches only into the outer bins). In the
// lowest bins the partials' mirror images below 0 Hz reach in too, turning
// the other way, and move the places by up to 0.03 bin as two beat: the
// images of the partials found are taken out of the bins and the view is
// fitted again. Returns 0 with the places and amplitudes in fit; 1 where the
// recursion leaves more than `fits` of the bins' power (more partials, or
// fewer steady ones); 2 where a root does not keep its level within a frame
// (a note that starts or stops, a glide), a place lies beyond `reach` bins of
// the peak, a partial's parts leave more than `fits` of theirs off its lobe,
// or the bins tell nothing. Two notes 0.18 bins apart turn apart by 0.28
// radians a frame at hops of a quarter frame: nine frames tell them apart
// where five bins of one frame cannot.
int32_t viewPartials(const float* const* re, const float* const* im, int32_t frames, int32_t peak, float hopFraction,
                     double fits, float reach, int32_t preferred, ViewFit& fit) {
    constexpr double twoPi = 6.28318530717958647692;
    constexpr int32_t kMost = 16;
    // Below this bin the images reach in above a ten-thousandth.
    constexpr int32_t kImageBins = 12;
    if (preferred < 2 || preferred > 3 || frames < 6 || frames > kMost) return 2;
    // Two or three partials, as the first pass finds: the preferred count
    // where its recursion explains the bins, else the other.
    int32_t n = 0;
    Complex x[5][kMost];
    for (int32_t t = 0; t < frames; ++t) {
        for (int32_t i = 0; i < 5; ++i) x[i][t] = {re[t][peak - 2 + i], im[t][peak - 2 + i]};
    }
    double place[3] = {0.0, 0.0, 0.0};
    // Each root's powers, frame by frame, and each partial's amplitude in the
    // oldest frame.
    Complex power[3][kMost];
    Complex start[3];
    const int32_t passes = peak < kImageBins ? 2 : 1;
    for (int32_t pass = 0; pass < passes; ++pass) {
        const bool last = pass + 1 == passes;
        Complex y[5][kMost];
        for (int32_t i = 0; i < 5; ++i) {
            for (int32_t t = 0; t < frames; ++t) y[i][t] = x[i][t];
        }
        if (pass > 0) {
            // The images: each partial's conjugate amplitude on the lobe at
            // minus its place.
            for (int32_t j = 0; j < n; ++j) {
                for (int32_t i = 0; i < 5; ++i) {
                    const double lobe = hannLobe(static_cast<float>(peak - 2 + i + place[j]));
                    for (int32_t t = 0; t < frames; ++t) y[i][t] -= lobe * std::conj(times(start[j], power[j][t]));
                }
            }
        }
        // The normal equations of the three-term recursion, over the same
        // frames for both counts: the two-term one's are their first two rows
        // and columns.
        Complex m[3][3] = {}, v[3] = {}, a[3];
        double now = 0.0;
        for (int32_t i = 0; i < 5; ++i) {
            for (int32_t t = 3; t < frames; ++t) {
                const Complex y0 = y[i][t], y1 = y[i][t - 1], y2 = y[i][t - 2], y3 = y[i][t - 3];
                m[0][0] += conjTimes(y1, y1);
                m[0][1] += conjTimes(y1, y2);
                m[0][2] += conjTimes(y1, y3);
                m[1][1] += conjTimes(y2, y2);
                m[1][2] += conjTimes(y2, y3);
                m[2][2] += conjTimes(y3, y3);
                v[0] += conjTimes(y1, y0);
                v[1] += conjTimes(y2, y0);
                v[2] += conjTimes(y3, y0);
                now += std::norm(y0);
            }
        }
        if (!(now > 0.0)) return 2;
        // The recursion of `count` terms, where it leaves at most `fits` of the
        // power: the least squares leave the power less the solution's product
        // with the right-hand side.
        const auto explains = [&](int32_t count) {
            Complex block[3][3], rhs[3];
            for (int32_t j = 0; j < count; ++j) {
                for (int32_t k = 0; k < count; ++k) block[j][k] = k >= j ? m[j][k] : std::conj(m[k][j]);
                rhs[j] = v[j];
            }
            if (!solveSmall(block, rhs, count, a, 1e-9)) return false;
            double left = now;
            for (int32_t j = 0; j < count; ++j) left -= conjTimes(a[j], v[j]).real();
            return left <= fits * now;
        };
        if (pass == 0) {
            if (explains(preferred)) {
                n = preferred;
            } else if (explains(5 - preferred)) {
                n = 5 - preferred;
            } else {
                return 1;
            }
        } else if (!explains(n)) {
            return 1;
        }
        Complex z[3];
        recursionRoots(a, n, z);
        for (int32_t j = 0; j < n; ++j) {
            // Before the images are out, they pull the roots off their level by
            // up to 3 %.
            const double size = std::abs(z[j]);
            const double off = last ? 0.03 : 0.1;
            if (!(size > 1.0 - off && size < 1.0 + off)) return 2;
            double turn = std::arg(z[j]) / twoPi - static_cast<double>(peak) * hopFraction;
            turn -= std::rint(turn);
            place[j] = peak + turn / hopFraction;
            if (!(std::fabs(place[j] - peak) <= reach)) return 2;
            power[j][0] = 1.0;
            for (int32_t t = 1; t < frames; ++t) power[j][t] = times(power[j][t - 1], z[j]);
        }
        // Each bin split into its turning parts (as of the oldest frame): the
        // same least squares for every bin.
        Complex gram[3][3];
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t k = 0; k < n; ++k) {
                Complex g = 0.0;
                for (int32_t t = 0; t < frames; ++t) g += conjTimes(power[j][t], power[k][t]);
                gram[j][k] = g;
            }
        }
        Complex part[3][5];
        for (int32_t i = 0; i < 5; ++i) {
            Complex u[3], c[3], g[3][3];
            for (int32_t j = 0; j < n; ++j) {
                u[j] = 0.0;
                for (int32_t t = 0; t < frames; ++t) u[j] += conjTimes(power[j][t], y[i][t]);
                for (int32_t k = 0; k < n; ++k) g[j][k] = gram[j][k];
            }
            if (!solveSmall(g, u, n, c, 1e-9)) return 2;
            for (int32_t j = 0; j < n; ++j) part[j][i] = c[j];
        }
        for (int32_t j = 0; j < n; ++j) {
            double ll = 0.0, whole = 0.0;
            Complex along = 0.0;
            for (int32_t i = 0; i < 5; ++i) {
                const double lobe = hannLobe(static_cast<float>(peak - 2 + i - place[j]));
                ll += lobe * lobe;
                along += lobe * part[j][i];
                whole += std::norm(part[j][i]);
            }
            start[j] = along / ll;
            if (last && !(whole - std::norm(along) / ll <= fits * whole)) return 2;
        }
    }
    // Rising places, with the amplitudes in the newest frame.
    int32_t order[3] = {0, 1, 2};
    std::sort(order, order + n, [&](int32_t l, int32_t r) { return place[l] < place[r]; });
    fit.count = n;
    for (int32_t j = 0; j < n; ++j) {
        const Complex amplitude = times(start[order[j]], power[order[j]][frames - 1]);
        fit.place[j] = static_cast<float>(place[order[j]]);
        fit.re[j] = static_cast<float>(amplitude.real());
        fit.im[j] = static_cast<float>(amplitude.imag());
    }
    return 0;
}

// v less its part along the unit vector c (five bins).
inline void removeAlong(const float* c, float* v) {
    float along = 0.0f;
    for (int32_t i = 0; i < 5; ++i) along += c[i] * v[i];
    for (int32_t i = 0; i < 5; ++i) v[i] -= along * c[i];
}

// The Gauss-Newton step of two places (bins) fitted to five bins (re, im) from
// bin first, with the amplitudes the fit found there and the two lobes there
// (has, hbs, already without their part along the cut lobes): the places and
// the amplitudes move together as far as the lobes' slopes say the bins
// change. False where the step cannot be told.
inline bool pairPlacesStep(const float* re, const float* im, int32_t first, float lowPlace, float highPlace,
                           const PairFit& fit, const float* has, const float* hbs, const float (*cut)[5], int32_t cuts,
                           float& lowStep, float& highStep) {
    constexpr float kSlopeReach = 1e-3f;  // bins either side for the lobe's slope
    float sas[5], sbs[5];
    for (int32_t i = 0; i < 5; ++i) {
        const float x = static_cast<float>(first + i);
        sas[i] = (hannLobe(x - lowPlace + kSlopeReach) - hannLobe(x - lowPlace - kSlopeReach)) / (2.0f * kSlopeReach);
        sbs[i] = (hannLobe(x - highPlace + kSlopeReach) - hannLobe(x - highPlace - kSlopeReach)) / (2.0f * kSlopeReach);
    }
    for (int32_t j = 0; j < cuts; ++j) {
        removeAlong(cut[j], sas);
        removeAlong(cut[j], sbs);
    }
    // Columns: low place, high place, low amplitude (re, im), high amplitude (re, im);
    // rows: each bin's real and imaginary part.
    double normal[6][7] = {};
    for (int32_t i = 0; i < 5; ++i) {
        const float ha = has[i], hb = hbs[i], sa = sas[i], sb = sbs[i];
        const float leftRe = re[i] - ha * fit.lowRe - hb * fit.highRe;
        const float leftIm = im[i] - ha * fit.lowIm - hb * fit.highIm;
        // d(model)/d(place) = -amplitude x slope.
        const double rows[2][7] = {
            {-fit.lowRe * sa, -fit.highRe * sb, ha, 0.0, hb, 0.0, leftRe},
            {-fit.lowIm * sa, -fit.highIm * sb, 0.0, ha, 0.0, hb, leftIm},
        };
        for (const auto& row : rows) {
            for (int a = 0; a < 6; ++a) {
                for (int b = 0; b < 7; ++b) normal[a][b] += row[a] * row[b];
            }
        }
    }
    // Gaussian elimination with the largest pivot.
    for (int col = 0; col < 6; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 6; ++r) {
            if (std::fabs(normal[r][col]) > std::fabs(normal[pivot][col])) pivot = r;
        }
        if (!(std::fabs(normal[pivot][col]) > 1e-12 * std::fabs(normal[col][col]) + 1e-30)) return false;
        if (pivot != col) std::swap(normal[pivot], normal[col]);
        for (int r = col + 1; r < 6; ++r) {
            const double f = normal[r][col] / normal[col][col];
            for (int b = col; b < 7; ++b) normal[r][b] -= f * normal[col][b];
        }
    }
    double solution[6];
    for (int r = 5; r >= 0; --r) {
        double v = normal[r][6];
        for (int b = r + 1; b < 6; ++b) v -= normal[r][b] * solution[b];
        solution[r] = v / normal[r][r];
    }
    lowStep = static_cast<float>(solution[0]);
    highStep = static_cast<float>(solution[1]);
    return std::isfinite(lowStep) && std::isfinite(highStep);
}

}  // namespace

float* TimeStretcher::viewBinsOf(int32_t index, int c, int64_t frame) {
    const int64_t slot = frame % kViewFrames;
    return viewBins.get() + ((static_cast<int64_t>(index) * 2 + c) * kViewFrames + slot) * 2 * kOwnCourseBins;
}

void TimeStretcher::keepView(int32_t index, float* const* re, float* const* im) {
    // The bins as analysed, before they become levels and phases.
    if (frameSize / 2 < kOwnCourseBins) return;
    for (int c = 0; c < 2; ++c) {
        float* kept = viewBinsOf(index, c, analysisFrames);
        std::copy(re[c], re[c] + kOwnCourseBins, kept);
        std::copy(im[c], im[c] + kOwnCourseBins, kept + kOwnCourseBins);
    }
    viewFrame[index][analysisFrames % kViewFrames] = analysisFrames;
    viewAdvance[index][analysisFrames % kViewFrames] = lastAdvance;
}

void TimeStretcher::modelPairs(int32_t index, int32_t hop, float factor) {
    // After lockPartials (the analysis phases in the previous-phase array,
    // the output phases in the phase array). Two partials closer than the
    // window resolves (two notes a semitone apart in the middle octaves) make
    // one peak whose bins beat: on their own courses they play neither
    // frequency, and moved as one they play one note. Where one sinusoid does
    // not explain the five bins around a peak and two do, both in the same
    // place in the last frame as in this one, each partial goes on at its own
    // frequency with its own output phase, and the bins around the peak are
    // made again from the two lobes (plus what the pair leaves unexplained,
    // turned as its bin is). A single partial, a glide (its pair would move)
    // and noise (no fit holds for two frames) keep their courses; so does a
    // single partial that swells or decays within the frame, whose broader
    // lobe two places fit too: its two places do not advance at their own
    // frequencies, and the peak is left alone for a while, as is a new peak
    // that moved and fits no pair. A partial with its own peak beside the
    // pair is fitted along with it.
    //
    // Before the fit, the peak is looked at over the last frames (the view,
    // viewPartials): two steady partials closer than the fit's nearest
    // places, or three within its five bins (C2, E2 and G2), are told apart
    // there, and go on as a fitted pair does.
    //
    // A peak that neither one partial, a pair nor the view explains, and that one
    // partial leaves more than kCrowded of, holds three partials or more
    // within about two bins (A2, C3 and E3 lie 0.97 and 1.58 bins apart at
    // 44.1 kHz). Moved with the peak, its bins all play the peak's note and the
    // others lose up to 17 dB; on their own courses each bin plays what it
    // measures, mostly the nearest note. While it is left alone, the five
    // bins around it go on their own courses, unless a fitted pair lies
    // within kBesidePair bins (a peak beside a pair is a partial that the
    // pair's lobes reach into). A glide, or a partial that swells, leaves one
    // partial less than a fiftieth of the power (a vibrato of +-50 cents at
    // 8 kHz at most 0.016), three notes at least 0.04, mostly above 0.1.
    constexpr float kSingleFits = 0.0002f;  // of the bins' power: one partial
    constexpr float kBeating = 0.03f;       // bins the peak's frequency moves as a pair beats
    constexpr float kPairFits = 0.005f;     // of the bins' power: two partials
    constexpr float kPairBetter = 0.1f;     // of what one partial leaves
    constexpr float kStill = 0.001f;        // of the bins' power: a pair still in place
    constexpr float kInTune = 1.0f / 6.0f;  // bins
    constexpr int32_t kRefusal = 8;         // frames
    constexpr float kFaint = 0.01f;         // -40 dB below the loudest peak
    constexpr float kSamePlace = 0.15f;     // bins moved since the last frame
    constexpr int32_t kNearest = 12;        // closest pair, in grid steps (0.6 bin)
    constexpr int32_t kFurthest = 48;       // furthest pair (2.4 bins)
    constexpr int32_t kReach = kPairReach;  // each partial within 1.6 bins of the peak
    constexpr float kGridStep = 1.0f / kLobeSteps;                  // bins
    constexpr float kClosest = static_cast<float>(kNearest) / kLobeSteps;  // bins
    constexpr float kFarthest = static_cast<float>(kReach) / kLobeSteps;   // bins from the peak
    constexpr float kSettled = 0.00005f;                           // bins
    constexpr int32_t kNewtonRounds = 8;
    constexpr float kCutClear = 2.0f;       // bins between a partial taken out and the pair's
    constexpr float kCrowded = 0.03f;       // of the bins' power: what one partial leaves of three
    constexpr int32_t kBesidePair = 3;      // bins
    constexpr double kViewFits = 1e-3;      // of the bins' power: two steady partials over the view
    constexpr float kViewNearest = 0.05f;   // bins
    constexpr int32_t kViewLeast = 6;       // frames
    constexpr float kViewSingle = 1e-3f;    // of the bins' power: one partial
    constexpr float kViewReach = 2.0f;      // bins from the peak: three partials
    constexpr int32_t kViewRetry = 4;       // frames
    const int32_t half = frameSize / 2;
    const int32_t top = std::min(half - 4, kPairModelBins - 1);
    if (top < 4) return;
    const float* lobe = lobeTable.get() + kLobeTableSize / 2;
    const int64_t frame = analysisFrames;
    const float beating = kBeating * hopFraction;
    float* level = peakRotation.get();  // free after lockPartials
    for (int c = 0; c < 2; ++c) {
        const ModelArrays arrays = modelArrays(index, c, hop);
        const auto& [cur, magnitude, syn, analysed, step, last, raise, perStep] = arrays;
        PairModel* models = pairModels.get() + (static_cast<int64_t>(index) * 2 + c) * 2 * kPairModelBins;
        PairModel* now = models + (frame & 1) * kPairModelBins;
        const PairModel* before = models + ((frame + 1) & 1) * kPairModelBins;
        const int32_t span = top + 4;
        // The bins around a crowded peak back on the courses lockPartials took
        // them from.
        const float* own = ownCourses.get() + c * kOwnCourseBins;
        // The last bin that partials told apart over the view made in this
        // frame: a peak among them is theirs, and so are its bins.
        int32_t viewedTo = 0;
        const auto goOwnCourses = [&](int32_t centre) {
            for (int32_t q = std::max(0, centre - kBesidePair); q <= std::min(top - 1, centre + kBesidePair); ++q) {
                if ((now[q].frame == frame && now[q].refused == 0) ||
                    (before[q].frame == frame - 1 && before[q].refused == 0))
                    return;
            }
            for (int32_t k = std::max({1, centre - 2, viewedTo + 1}); k <= std::min(span - 1, centre + 2); ++k) {
                arrays.cur[k] = own[k];
                arrays.syn[k] = own[k];
            }
        };
        // The levels four bins at a time where vectors allow, exactly as
        // analysedLevel gives them (min(1, x) is what std::min(x, 1) is).
        int32_t levels = 0;
#if QT_SIMD_SSE2
        if (vectorPath() >= VectorPath::sse2) {
            const __m128 one = _mm_set1_ps(1.0f);
            const __m128 raise4 = _mm_set1_ps(raise);
            const __m128 perStep4 = _mm_set1_ps(perStep);
            for (; levels + 4 <= span; levels += 4) {
                const __m128 change =
                    _mm_andnot_ps(simd::signBit4(), _mm_sub_ps(_mm_loadu_ps(step + levels), _mm_loadu_ps(last + levels)));
                const __m128 unsteady = _mm_min_ps(one, _mm_mul_ps(change, perStep4));
                _mm_storeu_ps(level + levels, _mm_div_ps(_mm_loadu_ps(magnitude + levels),
                                                         _mm_add_ps(one, _mm_mul_ps(raise4, unsteady))));
            }
        }
#endif
        for (; levels < span; ++levels) level[levels] = arrays.analysedLevel(levels);
        // The frames the longer view reaches back over: two frames' length of
        // hops, or kViewFrames, each analysed and reached from the last at the
        // analysis hop.
        int32_t viewed = std::min(kViewFrames, 1 + static_cast<int32_t>(2.0f / hopFraction));
        for (int32_t t = 0; t < viewed; ++t) {
            // (The stretcher's first frames have fewer behind them.)
            if (frame - t < 0) {
                viewed = t;
                break;
            }
            const int32_t slot = static_cast<int32_t>((frame - t) % kViewFrames);
            if (viewFrame[index][slot] != frame - t) {
                viewed = t;
            } else if (t + 1 < viewed && viewAdvance[index][slot] != analysisHop) {
                viewed = t + 1;
            }
        }
        const float* viewRe[kViewFrames];
        const float* viewIm[kViewFrames];
        for (int32_t t = 0; t < viewed; ++t) {
            viewRe[t] = viewBinsOf(index, c, frame - viewed + 1 + t);
            viewIm[t] = viewRe[t] + kOwnCourseBins;
        }
        // Where the view found no steady partials at a bin (a note that starts
        // leaves every recursion far off until it has sounded for the view's
        // length), new ones are looked for there again only kViewRetry frames
        // on.
        int64_t* retry = viewRetry.get() + (static_cast<int64_t>(index) * 2 + c) * kPairModelBins;
        // Partials closer than the fit's nearest places (two) or than it
        // reaches (three), told apart over the frames of the view. Returns 0
        // where they are, with each one's place and amplitude in this frame,
        // and they explain this frame's bins; 1 where the view holds more (or
        // fewer) steady partials; 2 otherwise.
        const auto viewAt = [&](int32_t at, bool held, int32_t preferred, ViewFit& fit) -> int32_t {
            if (viewed < kViewLeast || (!held && frame < retry[at])) return 2;
            if (!held) {
                // A new pair only where one partial, at the frequency the peak
                // bin advances at, leaves more than kViewSingle of this frame's
                // bins (a pair beating in phase looks like one partial: it is
                // taken on a frame where it does not).
                const float f = arrays.step[at] * arrays.perStep;
                if (std::fabs(f - static_cast<float>(at)) <= 1.0f) {
                    float ll = 0.0f, lr = 0.0f, li = 0.0f, power = 0.0f;
                    for (int32_t k = at - 2; k <= at + 2; ++k) {
                        // The window's spectrum between the table's steps.
                        const float x = (static_cast<float>(k) - f) * kLobeSteps;
                        const float below = std::floor(x);
                        const auto step0 = static_cast<int32_t>(below);
                        const float l = lobe[step0] + (x - below) * (lobe[step0 + 1] - lobe[step0]);
                        const float r = viewRe[viewed - 1][k], i = viewIm[viewed - 1][k];
                        ll += l * l;
                        lr += l * r;
                        li += l * i;
                        power += r * r + i * i;
                    }
                    if (!(power - (lr * lr + li * li) / ll > kViewSingle * power)) {
                        retry[at] = frame + kViewRetry;
                        return 2;
                    }
                }
            }
            // Three may spread over the five bins; a pair the fit's places
            // resolve is left to the fit.
            const int32_t seen = viewPartials(viewRe, viewIm, viewed, at, hopFraction, kViewFits, kViewReach, preferred, fit);
            if (seen != 0 && !held) retry[at] = frame + kViewRetry;
            if (seen != 0) return seen;
            const int32_t count = fit.count;
            if (count == 2 && (fit.place[0] < static_cast<float>(at) - kFarthest ||
                               fit.place[1] > static_cast<float>(at) + kFarthest))
                return 2;
            for (int32_t j = 1; j < count; ++j) {
                if (!(fit.place[j] - fit.place[j - 1] >= kViewNearest)) return 2;
            }
            if (count == 2 && !(fit.place[1] - fit.place[0] < kClosest)) return 2;
            // What they leave of this frame's bins.
            const float* re = viewRe[viewed - 1];
            const float* im = viewIm[viewed - 1];
            float power = 0.0f, left = 0.0f;
            for (int32_t k = at - 2; k <= at + 2; ++k) {
                float dr = re[k], di = im[k];
                for (int32_t j = 0; j < count; ++j) {
                    const float l = hannLobe(static_cast<float>(k) - fit.place[j]);
                    dr -= l * fit.re[j];
                    di -= l * fit.im[j];
                }
                power += re[k] * re[k] + im[k] * im[k];
                left += dr * dr + di * di;
            }
            return left <= kPairFits * power ? 0 : 2;
        };
        // Two or three partials (a fitted pair, or partials told apart over the
        // view) go on each at its own frequency with its own output phase, and
        // the bins their lobes reach are made again from them (plus what they
        // leave unexplained, turned as its bin is). `places` rise; re and im
        // are the partials' amplitudes in this frame.
        const auto goOnAsPartials = [&](int32_t p, int32_t count, const float* places, const float* re,
                                        const float* im, bool viewed) {
            // A model's partials in order: the lowest, the middle one of three,
            // the highest.
            const auto slot = [count](auto& m, int32_t j) -> auto& {
                return j == 0 ? m.low : (j == count - 1 ? m.high : m.mid);
            };
            const auto phaseSlot = [count](auto& m, int32_t j) -> auto& {
                return j == 0 ? m.lowPhase : (j == count - 1 ? m.highPhase : m.midPhase);
            };
            const auto outputSlot = [count](auto& m, int32_t j) -> auto& {
                return j == 0 ? m.lowOutput : (j == count - 1 ? m.highOutput : m.midOutput);
            };
            PairModel& model = now[p];
            model.frame = frame;
            float phases[3];
            for (int32_t j = 0; j < count; ++j) {
                slot(model, j) = places[j];
                phases[j] = angleTurns(re[j], im[j]);
                phaseSlot(model, j) = phases[j];
            }
            model.refused = 0;
            model.crowded = false;
            model.viewed = viewed;
            model.partials = count;
            // The same partials in the last frame, each within kSamePlace.
            const PairModel* matched = nullptr;
            for (int32_t q = p - 1; q <= p + 1 && matched == nullptr; ++q) {
                const PairModel& m = before[q];
                bool same = m.frame == frame - 1 && (count == 2 || m.partials == 3);
                for (int32_t j = 0; j < count && same; ++j) same = std::fabs(slot(m, j) - places[j]) <= kSamePlace;
                if (same) matched = &m;
            }
            // Each advances at its own frequency, within a sixth of a bin.
            for (int32_t j = 0; j < count && matched != nullptr; ++j) {
                const float frequency = 0.5f * (places[j] + slot(*matched, j));
                if (!(std::fabs(wrapTurns(phases[j] - phaseSlot(*matched, j) - frequency * hopFraction)) <=
                      kInTune * hopFraction)) {
                    model.refused = kRefusal;
                    return;
                }
            }
            if (matched == nullptr) {
                // The first frame: the partials start from the output phases the
                // bins nearest them took.
                for (int32_t j = 0; j < count; ++j) {
                    const int32_t k = std::clamp(static_cast<int32_t>(std::lround(places[j])), 1, span - 1);
                    outputSlot(model, j) = wrapTurns(phases[j] + arrays.cur[k] - arrays.analysed[k]);
                }
                return;
            }
            float outRe[3], outIm[3];
            for (int32_t j = 0; j < count; ++j) {
                const float frequency = 0.5f * (places[j] + slot(*matched, j));
                const float output = wrapTurns(outputSlot(*matched, j) +
                                               unwrapStep(phases[j] - phaseSlot(*matched, j), frequency * hopFraction) *
                                                   factor);
                outputSlot(model, j) = output;
                const float size = std::sqrt(re[j] * re[j] + im[j] * im[j]);
                outRe[j] = size * fastCosine(2.0f * output);
                outIm[j] = size * fastSine(2.0f * output);
            }
            // Partials told apart over the view lie within a bin or two: their
            // lobes reach two bins further, where a bin that goes on as its peak
            // does would play their beat.
            const int32_t beyond = viewed ? 2 : 1;
            const int32_t from = std::max(1, static_cast<int32_t>(std::floor(places[0])) - beyond);
            const int32_t to = std::min(span - 1, static_cast<int32_t>(std::ceil(places[count - 1])) + beyond);
            if (viewed) viewedTo = std::max(viewedTo, to);
            for (int32_t k = from; k <= to; ++k) {
                const float x = static_cast<float>(k);
                // What the partials leave of the bin goes on as the bin does.
                float restRe = level[k] * fastCosine(2.0f * arrays.analysed[k]);
                float restIm = level[k] * fastSine(2.0f * arrays.analysed[k]);
                float sumRe = 0.0f, sumIm = 0.0f;
                for (int32_t j = 0; j < count; ++j) {
                    const float l = hannLobe(x - places[j]);
                    restRe -= l * re[j];
                    restIm -= l * im[j];
                    sumRe = j == 0 ? l * outRe[j] : sumRe + l * outRe[j];
                    sumIm = j == 0 ? l * outIm[j] : sumIm + l * outIm[j];
                }
                remakeBin(arrays, k, sumRe, sumIm, restRe, restIm);
            }
        };
        float loudest = 0.0f;
        for (int32_t k = 0; k < top; ++k) loudest = std::max(loudest, level[k]);
        for (int32_t k = 0; k < top; ++k) now[k].frame = -1;
        for (int32_t peak = 3; peak < top; ++peak) {
            // A pair told apart over the view is looked at again where it was,
            // whether or not its bins make a peak there now: as two partials
            // within a bin beat, their peak moves by a bin.
            const bool viewedBefore = before[peak].frame == frame - 1 && before[peak].refused == 0 && before[peak].viewed;
            if (!viewedBefore &&
                (!(level[peak] > level[peak - 1] && level[peak] >= level[peak + 1]) || level[peak] < kFaint * loudest))
                continue;
            // A pair of the last frame near the peak is fitted again whatever one
            // partial explains: as the two beat, there are moments when the
            // peak looks like one partial. A new pair makes the peak's
            // frequency move as they beat; a peak that holds its frequency is
            // one partial.
            const PairModel* earlier = nullptr;
            for (int32_t q = peak - 1; q <= peak + 1 && earlier == nullptr; ++q) {
                if (before[q].frame == frame - 1) earlier = &before[q];
            }
            // A quiet partner moves the peak's own frequency little (its lobe is
            // weak there) and the bin beside the peak, nearer to it, much more.
            const float moved = std::max({std::fabs(step[peak - 1] - last[peak - 1]), std::fabs(step[peak] - last[peak]),
                                          std::fabs(step[peak + 1] - last[peak + 1])});
            if (earlier == nullptr && !(moved > beating)) continue;
            // A pair of the last frame is fitted about its middle: as the two
            // beat, their peak moves between them, or splits in two.
            const auto middleOf = [&](const PairModel& m) {
                return std::clamp(static_cast<int32_t>(std::lround(0.5f * (m.low + m.high))), 3, top - 1);
            };
            if (peak <= viewedTo) continue;
            int32_t p = peak;
            ViewFit view;
            bool viewFitted = false;
            {
                const bool held = earlier != nullptr && earlier->refused == 0;
                const int32_t at = held ? middleOf(*earlier) : peak;
                if (now[at].frame != frame) {
                    // Two first, and three where two leave too much; three
                    // first where the last frame held three.
                    const int32_t heldCount = held && earlier->viewed ? earlier->partials : 0;
                    if (viewAt(at, heldCount != 0, heldCount == 3 ? 3 : 2, view) == 0) {
                        p = at;
                        viewFitted = true;
                    }
                }
            }
            if (viewFitted && view.count == 3) {
                goOnAsPartials(p, 3, view.place, view.re, view.im, true);
                continue;
            }
            if (!viewFitted && earlier != nullptr && earlier->refused > 0) {
                if (earlier->refused > 1) {
                    now[peak] = *earlier;
                    now[peak].frame = frame;
                    --now[peak].refused;
                }
                if (earlier->crowded) goOwnCourses(peak);
                continue;
            }
            if (!viewFitted && earlier != nullptr) {
                p = middleOf(*earlier);
                if (now[p].frame == frame) continue;
            }
            // Fitted first with the lobes of resolved partials beside the peak
            // taken out, where there are any; then, where that fits no pair
            // clear of them, as it is.
            const bool pairBefore = earlier != nullptr;
            PairFit best;
            float low = 0.0f, high = 0.0f;
            bool fitted = false, lone = false, crowded = false;
            if (viewFitted) {
                best.lowRe = view.re[0];
                best.lowIm = view.im[0];
                best.highRe = view.re[1];
                best.highIm = view.im[1];
                low = view.place[0];
                high = view.place[1];
                fitted = true;
            }
            float binsRe[5], binsIm[5];
            for (int32_t i = 0; i < 5; ++i) {
                const int32_t k = p - 2 + i;
                binsRe[i] = level[k] * fastCosine(2.0f * analysed[k]);
                binsIm[i] = level[k] * fastSine(2.0f * analysed[k]);
            }
            for (int32_t attempt = 0; attempt < 2 && !fitted; ++attempt) {
                const bool cutting = attempt == 0;
                float re[5], im[5];
                std::copy(binsRe, binsRe + 5, re);
                std::copy(binsIm, binsIm + 5, im);
                // A partial with its own peak two or three bins away reaches into
                // the five bins (a third 2.4 bins above a semitone pair: 0.28 of
                // its amplitude in the nearest): its lobe, at the frequency its
                // peak advances at, is fitted along with the pair, that is, the
                // bins and the pair's lobes are taken without their part along it.
                float cut[2][5], cutPlace[2];
                int32_t cuts = 0;
                for (int side = -1; side <= 1 && cutting; side += 2) {
                    int32_t q = -1;
                    for (int32_t d = 2; d <= 3; ++d) {
                        const int32_t k = p + side * d;
                        if (k < 2 || k > span - 2) continue;
                        if (!(level[k] > level[k - 1] && level[k] >= level[k + 1])) continue;
                        if (q < 0 || level[k] > level[q]) q = k;
                    }
                    if (q < 0) continue;
                    const float f = step[q] * perStep;
                    if (!(std::fabs(f - static_cast<float>(q)) <= 0.5f)) continue;
                    float* c = cut[cuts];
                    for (int32_t i = 0; i < 5; ++i) c[i] = hannLobe(static_cast<float>(p - 2 + i) - f);
                    float whole = 0.0f;
                    for (int32_t i = 0; i < 5; ++i) whole += c[i] * c[i];
                    for (int32_t j = 0; j < cuts; ++j) removeAlong(cut[j], c);
                    float norm = 0.0f;
                    for (int32_t i = 0; i < 5; ++i) norm += c[i] * c[i];
                    if (!(norm > 0.01f * whole)) continue;
                    const float scale = 1.0f / std::sqrt(norm);
                    for (int32_t i = 0; i < 5; ++i) c[i] *= scale;
                    removeAlong(c, re);
                    removeAlong(c, im);
                    cutPlace[cuts] = f;
                    ++cuts;
                }
                if (cutting && cuts == 0) continue;
                float power = 0.0f;
                for (int32_t i = 0; i < 5; ++i) power += re[i] * re[i] + im[i] * im[i];
                // The bins seen from every place.
                float seenRe[kPairPlaces], seenIm[kPairPlaces];
                for (int32_t m = -kReach; m <= kReach; ++m) {
                    float hr = 0.0f, hi = 0.0f;
                    for (int32_t i = 0; i < 5; ++i) {
                        const float h = lobe[(i - 2) * kLobeSteps - m];
                        hr += h * re[i];
                        hi += h * im[i];
                    }
                    seenRe[m + kReach] = hr;
                    seenIm[m + kReach] = hi;
                }
                // Each place's lobe along the cut lobes.
                float cutSeen[2][kPairPlaces];
                for (int32_t j = 0; j < cuts; ++j) {
                    for (int32_t m = -kReach; m <= kReach; ++m) {
                        float d = 0.0f;
                        for (int32_t i = 0; i < 5; ++i) d += lobe[(i - 2) * kLobeSteps - m] * cut[j][i];
                        cutSeen[j][m + kReach] = d;
                    }
                }
                const auto gram = [&](int32_t a, int32_t b) {
                    float g = pairGram[(a + kReach) * kPairPlaces + b + kReach];
                    for (int32_t j = 0; j < cuts; ++j) g -= cutSeen[j][a + kReach] * cutSeen[j][b + kReach];
                    return g;
                };
                // One partial: the least that any place within 0.6 bin leaves,
                // between the grid's steps too (the lowest point of the parabola
                // through the best step and its neighbours): half a step off, one
                // partial leaves 5e-4 of its power, as much as a partner 30 dB
                // below it adds.
                float single = power;
                if (earlier == nullptr) {
                    float left[2 * kNearest + 1];
                    int32_t least = 0;
                    for (int32_t m = -kNearest; m <= kNearest; ++m) {
                        const float hr = seenRe[m + kReach], hi = seenIm[m + kReach];
                        left[m + kNearest] = power - (hr * hr + hi * hi) / gram(m, m);
                        if (left[m + kNearest] < left[least]) least = m + kNearest;
                    }
                    single = left[least];
                    if (least > 0 && least < 2 * kNearest) {
                        const float below = left[least - 1], above = left[least + 1];
                        const float curve = below - 2.0f * single + above;
                        if (curve > 0.0f) single = std::max(0.0f, single - 0.125f * (above - below) * (above - below) / curve);
                    }
                }
                if (!cutting) crowded = !pairBefore && single > kCrowded * power;
                if (!pairBefore && !(single > kSingleFits * power)) {
                    lone = !cutting;
                    continue;
                }
                // Two partials: around the last frame's pair, or every pair of
                // places on a grid of four steps; then the steps around the best.
                best = PairFit{};
                best.residual = power;
                // The pair at grid places a and b; false where the places are
                // out of bounds or too close to tell apart.
                const auto fitAt = [&](int32_t a, int32_t b, PairFit& fit) {
                    if (a < -kReach || b > kReach || b - a < kNearest || b - a > kFurthest) return false;
                    fit.low = a;
                    fit.high = b;
                    return solvePair(gram(a, a), gram(a, b), gram(b, b), seenRe[a + kReach], seenIm[a + kReach],
                                     seenRe[b + kReach], seenIm[b + kReach], power, fit);
                };
                const auto tryPair = [&](int32_t a, int32_t b) {
                    PairFit fit;
                    if (fitAt(a, b, fit) && fit.residual < best.residual) best = fit;
                };
                const auto tryAround = [&](int32_t a0, int32_t b0, int32_t reach, int32_t stride) {
                    for (int32_t a = a0 - reach; a <= a0 + reach; a += stride) {
                        for (int32_t b = b0 - reach; b <= b0 + reach; b += stride) {
                            tryPair(a, b);
                        }
                    }
                };
                // A pair that the last frame's places still fit closely is where
                // it was.
                bool still = false;
                if (earlier != nullptr) {
                    const auto place = [&](float f) {
                        return static_cast<int32_t>(std::lround((f - static_cast<float>(p)) * kLobeSteps));
                    };
                    tryPair(place(earlier->low), place(earlier->high));
                    still = best.residual <= kStill * power;
                } else {
                    for (int32_t a = -kReach; a <= kReach - kNearest; a += 4) {
                        for (int32_t b = a + kNearest; b <= std::min(a + kFurthest, kReach); b += 4) tryPair(a, b);
                    }
                    tryAround(best.low, best.high, 2, 2);
                }
                // Then step by step to the best neighbour, while there is a better one.
                for (int32_t climb = 0; climb < 8 && !still && best.residual < power; ++climb) {
                    const int32_t a = best.low, b = best.high;
                    tryAround(a, b, 1, 1);
                    if (best.low == a && best.high == b) break;
                }
                if (!(best.residual <= kPairFits * power && (pairBefore || best.residual <= kPairBetter * single))) continue;
                low = static_cast<float>(p) + static_cast<float>(best.low) / kLobeSteps;
                high = static_cast<float>(p) + static_cast<float>(best.high) / kLobeSteps;
                // Between the grid's steps. A partial a hundredth of a bin off its
                // place leaves part of its lobe to the other partial's amplitude,
                // a part that turns as the two beat: the other's level and phase
                // wobble at the beat, and sidebands sound beside it (a twentieth
                // of a bin off: -27 dB). Where one partial is much louder than the
                // other, what the louder one leaves on the grid outweighs the
                // quieter one, whose grid place then lies a tenth of a bin or more
                // off. From the grid's best, the places move to the lowest point of
                // the residual, both at once (the two trade residual between them,
                // along a narrow valley): Gauss-Newton steps of the places and the
                // amplitudes together, each at most a grid step long and halved
                // until it explains more, the amplitudes fitted again at each.
                {
                    // The fit at two places, with the lobes there (without their
                    // part along the cut lobes) in ha and hb.
                    const auto fitPlaces = [&](float lowPlace, float highPlace, PairFit& fit, float* ha, float* hb) {
                        const float middle = static_cast<float>(p);
                        if (!(highPlace - lowPlace >= kClosest && lowPlace >= middle - kFarthest &&
                              highPlace <= middle + kFarthest))
                            return false;
                        for (int32_t i = 0; i < 5; ++i) {
                            const float x = static_cast<float>(p - 2 + i);
                            ha[i] = hannLobe(x - lowPlace);
                            hb[i] = hannLobe(x - highPlace);
                        }
                        for (int32_t j = 0; j < cuts; ++j) {
                            removeAlong(cut[j], ha);
                            removeAlong(cut[j], hb);
                        }
                        float aa = 0.0f, ab = 0.0f, bb = 0.0f, ar = 0.0f, ai = 0.0f, br = 0.0f, bi = 0.0f;
                        for (int32_t i = 0; i < 5; ++i) {
                            aa += ha[i] * ha[i];
                            ab += ha[i] * hb[i];
                            bb += hb[i] * hb[i];
                            ar += ha[i] * re[i];
                            ai += ha[i] * im[i];
                            br += hb[i] * re[i];
                            bi += hb[i] * im[i];
                        }
                        if (!solvePair(aa, ab, bb, ar, ai, br, bi, power, fit)) return false;
                        // Bin by bin: what is left is far below the power, and a
                        // difference of the two loses it to rounding.
                        float left = 0.0f;
                        for (int32_t i = 0; i < 5; ++i) {
                            const float dr = re[i] - ha[i] * fit.lowRe - hb[i] * fit.highRe;
                            const float di = im[i] - ha[i] * fit.lowIm - hb[i] * fit.highIm;
                            left += dr * dr + di * di;
                        }
                        fit.residual = left;
                        return true;
                    };
                    // From the grid's best, or from where the pair was in the last
                    // frame where that explains more: the grid's best of a pair
                    // with one quiet partial may lie across the valley from it.
                    float lowPlace = low, highPlace = high;
                    PairFit at;
                    float atLow[5], atHigh[5];
                    bool placed = fitPlaces(lowPlace, highPlace, at, atLow, atHigh);
                    PairFit there;
                    float thereLow[5], thereHigh[5];
                    if (earlier != nullptr && fitPlaces(earlier->low, earlier->high, there, thereLow, thereHigh) &&
                        (!placed || there.residual < at.residual)) {
                        at = there;
                        std::copy(thereLow, thereLow + 5, atLow);
                        std::copy(thereHigh, thereHigh + 5, atHigh);
                        lowPlace = earlier->low;
                        highPlace = earlier->high;
                        placed = true;
                    }
                    if (placed && at.residual < best.residual) {
                        best = at;
                        low = lowPlace;
                        high = highPlace;
                    }
                    for (int32_t round = 0; round < kNewtonRounds && placed; ++round) {
                        float lowStep = 0.0f, highStep = 0.0f;
                        if (!pairPlacesStep(re, im, p - 2, lowPlace, highPlace, at, atLow, atHigh, cut, cuts, lowStep,
                                            highStep))
                            break;
                        float scale = std::min(1.0f, kGridStep / std::max(std::fabs(lowStep), std::fabs(highStep)));
                        PairFit next;
                        float nextLow[5], nextHigh[5];
                        bool better = false;
                        for (int32_t halving = 0; halving < 4 && !better; ++halving) {
                            better = fitPlaces(lowPlace + scale * lowStep, highPlace + scale * highStep, next, nextLow,
                                               nextHigh) &&
                                     next.residual < at.residual;
                            if (!better) scale *= 0.5f;
                        }
                        if (!better) break;
                        lowPlace += scale * lowStep;
                        highPlace += scale * highStep;
                        at = next;
                        std::copy(nextLow, nextLow + 5, atLow);
                        std::copy(nextHigh, nextHigh + 5, atHigh);
                        if (next.residual < best.residual) {
                            best = next;
                            low = lowPlace;
                            high = highPlace;
                        }
                        if (scale * std::max(std::fabs(lowStep), std::fabs(highStep)) < kSettled) break;
                    }
                }
                // A partial taken out must lie clear of the pair's, two bins or
                // more: one nearer is not resolved from them, and its peak
                // advances at a blend of their frequencies.
                bool clear = true;
                for (int32_t j = 0; j < cuts; ++j) {
                    clear = clear && std::fabs(cutPlace[j] - low) >= kCutClear && std::fabs(cutPlace[j] - high) >= kCutClear;
                }
                fitted = clear;
            }
            if (!fitted) {
                // Neither one partial nor two: a peak that held no pair is left
                // alone for a while (one that did is looked at afresh next frame).
                if (!lone && !pairBefore)
                    now[p] = PairModel{frame, static_cast<float>(p), static_cast<float>(p), 0, 0, 0, 0, kRefusal, crowded, false, 2, 0, 0, 0};
                if (crowded) goOwnCourses(p);
                continue;
            }
            const float places[2] = {low, high};
            const float re[2] = {best.lowRe, best.highRe};
            const float im[2] = {best.lowIm, best.highIm};
            goOnAsPartials(p, 2, places, re, im, viewFitted);
        }
    }
}

void TimeStretcher::modelSeries(int32_t index, int32_t hop, float factor) {
    // After modelPairs and modelValleys. The harmonics of a low note lie
    // closer than the window resolves (1.76 bins apart for a 41.2 Hz note at
    // 48 kHz): every bin holds the lobes of two or three of them, and none
    // goes on at one harmonic's frequency alone. A harmonic that lies on a
    // bin keeps only that bin on its course, the bins beside it going on at
    // its neighbours' frequencies, and loses up to 5 dB; one between two
    // bins beats against its neighbours in both. Where the partials of the
    // lowest bins run evenly spaced, 1.7 to 2.5 bins apart, for five
    // harmonics or more, all of them are fitted together to this frame's
    // bins (the window's spectrum at each one's place on the curve through
    // their measured frequencies), and where they explain the bins, and each
    // the bins nearest it, each goes on with its own output phase and the
    // bins their lobes reach are made again from them (plus what they leave
    // unexplained, turned as its bin is).
    constexpr float kLeast = 1.68f;           // bins between harmonics, on the curve through them
    constexpr float kMost = 2.5f;             // (resolved from here: modelValleys)
    constexpr float kCloser = 1.4f;           // bins between two places of a run
    constexpr float kOnePartial = 0.4f;       // bins: two bins measuring one partial
    constexpr float kEven = 0.25f;            // of the spacing: the next spacing within
    constexpr float kOnLine = 0.15f;          // bins from the curve through them
    constexpr int32_t kBendsFrom = 8;         // partials: a run this long may bend
    constexpr int32_t kLeastPartials = 5;
    constexpr int32_t kMostPartials = kOwnCourseBins * 2 / 3 + 1;
    constexpr int32_t kBeyond = 3;            // partials on the line past the run, fitted along
    constexpr int32_t kModelled = kMostPartials + 1 + kBeyond;
    constexpr float kReach = 3.0f;            // bins: the lobe's reach fitted
    constexpr float kFits = 0.01f;            // of the bins' power left unexplained
    constexpr float kEachFits = 0.1f;         // of a partial's power left in its three bins
    constexpr float kSamePlace = 0.15f;       // bins moved since the last frame
    constexpr float kInTune = 1.0f / 6.0f;    // bins
    constexpr float kHeard = 1e-4f;           // of the loudest bin's power: -40 dB
    constexpr float kAgrees = 0.75f;          // bins between the two measures of a bin's frequency
    const int32_t span = std::min(frameSize / 2 - 1, kOwnCourseBins);
    const int64_t frame = analysisFrames;
    if (span < 8) return;
    // Each bin's frequency from its advance over half a frame's length of
    // hops, from the view: over one hop (an eighth of a frame or less when
    // shifting up), the lobes of the harmonics beside a bin pull its
    // frequency to and fro by up to half their spacing as they turn against
    // each other.
    const int32_t lag = std::clamp(static_cast<int32_t>(std::lround(0.5f / hopFraction)), 1, kViewFrames - 1);
    if (frame < lag) return;
    for (int32_t t = 0; t <= lag; ++t) {
        const auto slot = static_cast<int32_t>((frame - t) % kViewFrames);
        if (viewFrame[index][slot] != frame - t || (t < lag && viewAdvance[index][slot] != analysisHop)) return;
    }
    const float lagSteps = static_cast<float>(lag) * hopFraction;
    for (int c = 0; c < 2; ++c) {
        const ModelArrays arrays = modelArrays(index, c, hop);
        const float* re = viewBinsOf(index, c, frame);
        const float* im = re + kOwnCourseBins;
        const float* earlierRe = viewBinsOf(index, c, frame - lag);
        const float* earlierIm = earlierRe + kOwnCourseBins;
        SeriesPartial* states = seriesPartials.get() + (static_cast<int64_t>(index) * 2 + c) * 2 * kOwnCourseBins;
        SeriesPartial* now = states + (frame & 1) * kOwnCourseBins;
        const SeriesPartial* before = states + ((frame + 1) & 1) * kOwnCourseBins;
        // (An entry of an earlier frame is never taken for this one's or the
        // last's: entries need no clearing.)
        bool made[kOwnCourseBins] = {};
        float powers[kOwnCourseBins];
        float loudest = 0.0f;
        for (int32_t k = 1; k < span; ++k) {
            powers[k] = re[k] * re[k] + im[k] * im[k];
            loudest = std::max(loudest, powers[k]);
        }
        if (!(loudest > 0.0f)) continue;
        // The partials: each bin's frequency, two neighbours measuring one
        // partial counted once, as the louder does. A bin is heard within
        // 40 dB of the loudest (the feet of a lone tone's lobe are not
        // partials), and its advance over the view's half frame agrees with
        // its advance over the last hops (the first takes a partial two bins
        // away for one at the bin: a tone's side lobes would measure as
        // partials two bins apart).
        float place[kOwnCourseBins];
        float loud[kOwnCourseBins];
        int32_t count = 0;
        for (int32_t k = 1; k < span; ++k) {
            const float power = powers[k];
            if (!(power > kHeard * loudest)) continue;
            const float turnRe = re[k] * earlierRe[k] + im[k] * earlierIm[k];
            const float turnIm = im[k] * earlierRe[k] - re[k] * earlierIm[k];
            const float advance = angleTurns(turnRe, turnIm) - static_cast<float>(k) * lagSteps;
            const float f = static_cast<float>(k) + wrapTurns(advance) / lagSteps;
            const float stepped = 0.5f * (arrays.step[k] + arrays.last[k]) * arrays.perStep;
            if (!(std::fabs(f - stepped) <= kAgrees)) continue;
            if (count > 0 && std::fabs(f - place[count - 1]) <= kOnePartial) {
                if (power > loud[count - 1]) {
                    place[count - 1] = f;
                    loud[count - 1] = power;
                }
                continue;
            }
            place[count] = f;
            loud[count] = power;
            ++count;
        }
        // Runs of them evenly spaced. A bin between two harmonics measures a
        // frequency between theirs at moments (as the two turn against each
        // other); such a place, closer than kCloser to the last of the run, is
        // passed over.
        const auto goOnAsSeries = [&](const float* places, int32_t total) {
            if (total < kLeastPartials) return;
            for (int32_t first = 0; first + kLeastPartials <= total;) {
                float chosen[kMostPartials];
                chosen[0] = places[first];
                int32_t end = first;
                int32_t n = 1;
                float spacing = 0.0f;
                for (int32_t j = first + 1; j < total && n < kMostPartials; ++j) {
                    const float d = places[j] - places[end];
                    if (d < kCloser) continue;
                    if (!(d < kMost) || (n > 1 && !(std::fabs(d - spacing) <= kEven * d))) break;
                    chosen[n] = places[j];
                    spacing = d;
                    end = j;
                    ++n;
                }
                first = n >= kLeastPartials ? end + 1 : first + 1;
                if (n < kLeastPartials) continue;
                // The curve through their measured frequencies: a line, or, where
                // no line passes near them all and the run is long enough to show
                // it, a bent one (a stiff string's harmonics spread out as they
                // rise). A run's first or last place
                // may be a neighbour's (the foot of the last harmonic's lobe):
                // where the place furthest from the curve is at an end, it is
                // left out, and the curve drawn again.
                const float* run = chosen;
                double middle = 0.0, level = 0.0, slope = 0.0, bend = 0.0, twist = 0.0;
                const auto curve = [&](int32_t i) {
                    const double u = i - middle;
                    return static_cast<float>(level + (slope + (bend + twist * u) * u) * u);
                };
                bool onCurve = false;
                while (n >= kLeastPartials) {
                    middle = 0.5 * (n - 1);
                    double s2 = 0.0, s4 = 0.0, s6 = 0.0, t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
                    for (int32_t i = 0; i < n; ++i) {
                        const double u = i - middle, u2 = u * u;
                        s2 += u2;
                        s4 += u2 * u2;
                        s6 += u2 * u2 * u2;
                        t0 += run[i];
                        t1 += u * run[i];
                        t2 += u2 * run[i];
                        t3 += u2 * u * run[i];
                    }
                    // The place furthest from the curve, and whether it is near.
                    int32_t worst = 0;
                    const auto near = [&] {
                        float furthest = -1.0f;
                        for (int32_t i = 0; i < n; ++i) {
                            const float off = std::fabs(curve(i) - run[i]);
                            if (!(off <= furthest)) {
                                furthest = off;
                                worst = i;
                            }
                        }
                        return furthest <= kOnLine;
                    };
                    slope = t1 / s2;
                    level = t0 / n;
                    bend = 0.0;
                    twist = 0.0;
                    onCurve = near();
                    if (!onCurve && n >= kBendsFrom) {
                        // The even powers and the odd ones apart (about the middle).
                        const double even = n * s4 - s2 * s2;
                        level = (t0 * s4 - s2 * t2) / even;
                        bend = (n * t2 - s2 * t0) / even;
                        const double odd = s2 * s6 - s4 * s4;
                        slope = (t1 * s6 - s4 * t3) / odd;
                        twist = (s2 * t3 - s4 * t1) / odd;
                        onCurve = near();
                    }
                    if (onCurve || (worst != 0 && worst != n - 1)) break;
                    if (worst == 0) ++run;
                    --n;
                }
                if (!onCurve || !(slope >= kLeast && slope < kMost)) continue;
                // A partial nearest a bin above the lowest ones has most of its
                // lobe on the course of the bins above, and goes on as they do:
                // the run's own partials end a bin and a half below the top.
                while (n > 0 && curve(n - 1) > static_cast<float>(span) - 1.5f) --n;
                if (n < kLeastPartials) continue;
                // The partials fitted: the run's, and those on the curve just
                // below and above it whose lobes reach the bins (a run that ends
                // at the top of the lowest bins goes on beyond them; a note's
                // harmonics above the run's last are left to the residual, as
                // are those of other notes).
                float f[kModelled];
                int32_t m = 0;
                if (curve(-1) >= 1.0f && curve(-1) < curve(0) - kCloser * 0.5f) f[m++] = curve(-1);
                const int32_t below = m;
                for (int32_t i = 0; i < n; ++i) f[m++] = curve(i);
                for (int32_t i = n; i < n + kBeyond && curve(i) < static_cast<float>(span - 1) + kReach &&
                                    curve(i) > f[m - 1] + kCloser * 0.5f;
                     ++i)
                    f[m++] = curve(i);
                const int32_t from = std::max(1, static_cast<int32_t>(std::ceil(f[0] - kReach)));
                const int32_t to = std::min(span - 1, static_cast<int32_t>(std::floor(f[m - 1] + kReach)));
                // The lower band of the partials' products (partials more than
                // three apart share no bin): band[i][i - j] for j in i - 3 .. i.
                double band[kModelled][4] = {};
                const auto gram = [&band](int32_t i, int32_t j) -> double& { return band[i][i - j]; };
                double byRe[kModelled] = {}, byIm[kModelled] = {};
                float lobes[kOwnCourseBins][4];  // each bin's lobes of the partials lowest[k] .. lowest[k] + 3
                int32_t lowest[kOwnCourseBins];
                double power = 0.0;
                for (int32_t k = from; k <= to; ++k) {
                    const float x = static_cast<float>(k);
                    int32_t j0 = 0;
                    while (j0 < m && f[j0] <= x - kReach) ++j0;
                    lowest[k] = j0;
                    for (int32_t a = 0; a < 4; ++a) {
                        const int32_t j = j0 + a;
                        lobes[k][a] = j < m && f[j] < x + kReach ? hannLobe(x - f[j]) : 0.0f;
                    }
                    for (int32_t a = 0; a < 4 && j0 + a < m; ++a) {
                        const double la = lobes[k][a];
                        byRe[j0 + a] += la * re[k];
                        byIm[j0 + a] += la * im[k];
                        for (int32_t b = 0; b <= a; ++b) gram(j0 + a, j0 + b) += la * lobes[k][b];
                    }
                    power += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
                }
                // Cholesky, lower triangle: partials more than three apart share no bin.
                bool solved = power > 0.0;
                for (int32_t i = 0; i < m && solved; ++i) {
                    for (int32_t j = std::max(0, i - 3); j <= i; ++j) {
                        double sum = gram(i, j);
                        for (int32_t q = std::max(0, i - 3); q < j; ++q) sum -= gram(i, q) * gram(j, q);
                        if (j < i) {
                            gram(i, j) = sum / gram(j, j);
                        } else if (sum > 1e-6 * gram(i, i)) {
                            gram(i, i) = std::sqrt(sum);
                        } else {
                            solved = false;
                        }
                    }
                }
                if (!solved) continue;
                for (double* v : {byRe, byIm}) {
                    for (int32_t i = 0; i < m; ++i) {
                        for (int32_t q = std::max(0, i - 3); q < i; ++q) v[i] -= gram(i, q) * v[q];
                        v[i] /= gram(i, i);
                    }
                    for (int32_t i = m - 1; i >= 0; --i) {
                        for (int32_t q = i + 1; q <= std::min(m - 1, i + 3); ++q) v[i] -= gram(q, i) * v[q];
                        v[i] /= gram(i, i);
                    }
                }
                // What the partials leave of each bin; together they must
                // explain the bins.
                float restRe[kOwnCourseBins], restIm[kOwnCourseBins];
                float leftAt[kOwnCourseBins];
                double left = 0.0;
                for (int32_t k = from; k <= to; ++k) {
                    float dr = re[k], di = im[k];
                    for (int32_t a = 0; a < 4 && lowest[k] + a < m; ++a) {
                        dr -= lobes[k][a] * static_cast<float>(byRe[lowest[k] + a]);
                        di -= lobes[k][a] * static_cast<float>(byIm[lowest[k] + a]);
                    }
                    restRe[k] = dr;
                    restIm[k] = di;
                    leftAt[k] = dr * dr + di * di;
                    left += leftAt[k];
                }
                if (!(left <= kFits * power)) continue;
                // And each partial the bins nearest it: one fitted off its place
                // (a run the curve follows poorly at one end) leaves a part of
                // itself there, which would go on at its bin's course against it.
                bool each = true;
                for (int32_t i = 0; i < n && each; ++i) {
                    const int32_t j = below + i;
                    const int32_t near = static_cast<int32_t>(std::lround(f[j]));
                    float there = 0.0f;
                    for (int32_t k = std::max(from, near - 1); k <= std::min(to, near + 1); ++k) there += leftAt[k];
                    const auto size = static_cast<float>(byRe[j] * byRe[j] + byIm[j] * byIm[j]);
                    each = there <= kEachFits * size;
                }
                if (!each) continue;
                // Each goes on from the last frame's at its own frequency; new, or
                // where it did not advance at it, from the output phase of the bin
                // nearest it (what that bin would have played). The partials
                // fitted beside the run go on as their nearest bins do: the next
                // harmonic above a run that reaches the top of the lowest bins
                // has the rest of its lobe in the bins above them, on that course.
                float outRe[kModelled], outIm[kModelled];
                const int32_t last = frameSize / 2 - 1;
                for (int32_t j = 0; j < m; ++j) {
                    if (j >= below && j < below + n) continue;
                    const int32_t near = std::clamp(static_cast<int32_t>(std::lround(f[j])), 1, last);
                    const float turn = arrays.cur[near] - arrays.analysed[near];
                    const auto r = static_cast<float>(byRe[j]), q = static_cast<float>(byIm[j]);
                    const float turnRe = fastCosine(2.0f * turn), turnIm = fastSine(2.0f * turn);
                    outRe[j] = r * turnRe - q * turnIm;
                    outIm[j] = r * turnIm + q * turnRe;
                }
                for (int32_t i = 0; i < n; ++i) {
                    const int32_t j = below + i;
                    const float phase = angleTurns(static_cast<float>(byRe[j]), static_cast<float>(byIm[j]));
                    const int32_t near = std::clamp(static_cast<int32_t>(std::lround(f[j])), 1, span - 1);
                    const SeriesPartial* matched = nullptr;
                    for (int32_t q = std::max(0, near - 1); q <= std::min(span - 1, near + 1) && matched == nullptr; ++q) {
                        if (before[q].frame == frame - 1 && std::fabs(before[q].place - f[j]) <= kSamePlace)
                            matched = &before[q];
                    }
                    float output = wrapTurns(phase + arrays.cur[near] - arrays.analysed[near]);
                    // The frequency the next frame looks for it at: the one it
                    // advanced at, where it did.
                    float next = f[j];
                    if (matched != nullptr) {
                        const float frequency = 0.5f * (f[j] + matched->place);
                        const float advance = phase - matched->phase;
                        if (std::fabs(wrapTurns(advance - frequency * hopFraction)) <= kInTune * hopFraction) {
                            const float step = unwrapStep(advance, frequency * hopFraction);
                            output = wrapTurns(matched->output + step * factor);
                            next = step / hopFraction;
                        }
                    }
                    now[near] = SeriesPartial{frame, next, phase, output};
                    const float size = static_cast<float>(std::sqrt(byRe[j] * byRe[j] + byIm[j] * byIm[j]));
                    outRe[j] = size * fastCosine(2.0f * output);
                    outIm[j] = size * fastSine(2.0f * output);
                }
                const int32_t low = std::max(1, static_cast<int32_t>(std::ceil(f[below] - kReach)));
                const int32_t high = std::min(span - 1, static_cast<int32_t>(std::floor(f[below + n - 1] + kReach)));
                for (int32_t k = low; k <= high; ++k) {
                    if (made[k]) continue;
                    made[k] = true;
                    float sumRe = 0.0f, sumIm = 0.0f;
                    for (int32_t a = 0; a < 4 && lowest[k] + a < m; ++a) {
                        sumRe += lobes[k][a] * outRe[lowest[k] + a];
                        sumIm += lobes[k][a] * outIm[lowest[k] + a];
                    }
                    remakeBin(arrays, k, sumRe, sumIm, restRe[k], restIm[k]);
                }
            }
        };
        // A series of the last frame is fitted first at the frequencies its
        // partials advanced at: this frame's places of a bin may not show it
        // (one place pulled off by a neighbour breaks a run), and passed over
        // for a frame, each partial would start again from its bin's course,
        // which plays the frequency of a blend of two. New series are looked
        // for among the places it does not hold.
        float held[kOwnCourseBins];
        int32_t heldCount = 0;
        for (int32_t k = 0; k < span; ++k) {
            if (before[k].frame == frame - 1) held[heldCount++] = before[k].place;
        }
        if (heldCount >= kLeastPartials) goOnAsSeries(held, heldCount);
        if (heldCount < kLeastPartials) {
            goOnAsSeries(place, count);
            continue;
        }
        int32_t fresh = 0;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t near = static_cast<int32_t>(std::lround(place[i]));
            bool taken = false;
            for (int32_t q = std::max(0, near - 1); q <= std::min(span - 1, near + 1); ++q) taken = taken || now[q].frame == frame;
            if (!taken) place[fresh++] = place[i];
        }
        goOnAsSeries(place, fresh);
    }
}

void TimeStretcher::updateLockStart(float rate) {
    if (adaptiveLockStart) lockStartBin = rate < 0.8f ? frameSize / 4 : 64;
}

void TimeStretcher::remapSpectra(int32_t index, bool percussive) {
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const int32_t kept = std::clamp<int32_t>(shiftCount, 0, half);
    for (int c = 0; c < 2; ++c) {
        std::memset(pair.magnitude[c], 0, static_cast<size_t>(half) * sizeof(float));
        std::memset(pair.phase[c], 0, static_cast<size_t>(half) * sizeof(float));
        std::memcpy(pair.magnitude[c], pair.sourceMagnitude[c], static_cast<size_t>(kept) * sizeof(float));
        std::memcpy(pair.phase[c], pair.sourcePhase[c], static_cast<size_t>(kept) * sizeof(float));
    }
    if (kept >= half || (compressOnTransientsOnly && !percussive)) return;
    for (int c = 0; c < 2; ++c) {
        const float* sourceMagnitude = pair.sourceMagnitude[c];
        float* magnitude = pair.magnitude[c];
        for (int32_t k = kept; k < half; ++k) {
            const int32_t j = shiftTable[k];
            if (j >= 0 && j < half) magnitude[j] += sourceMagnitude[k] * shiftRatio;
        }
    }
}

void TimeStretcher::saveStartInput() {
    for (int32_t p = 0; p < activePairs; ++p) {
        float* saved = pairs[p].savedStart;
        walkInput(framer.inputList(), frameSize, p, [&](const float* source, int32_t offset, int32_t frames, float) {
            float* target = saved + static_cast<int64_t>(offset) * 2;
            if (source != nullptr) {
                std::memcpy(target, source, static_cast<size_t>(frames) * kBytesPerFrame);
            } else {
                std::memset(target, 0, static_cast<size_t>(frames) * kBytesPerFrame);
            }
        });
    }
}

void TimeStretcher::copyDryInput(float* const* outputs, int32_t frames) {
    for (int32_t p = 0; p < activePairs; ++p) {
        float* output = outputs[p];
        walkInput(framer.inputList(), frames, p, [&](const float* source, int32_t offset, int32_t count, float) {
            float* target = output + static_cast<int64_t>(offset) * 2;
            if (source == nullptr) {
                std::memset(target, 0, static_cast<size_t>(count) * kBytesPerFrame);
            } else if (sumDifference) {
                sumDifferenceToStereo(source, target, static_cast<uint32_t>(count));
            } else {
                std::memcpy(target, source, static_cast<size_t>(count) * kBytesPerFrame);
            }
        });
    }
}

void TimeStretcher::crossfadeSavedInput(float* const* outputs, int32_t hop) {
    const int32_t remaining = std::min(frameSize - startPosition, hop);
    if (remaining <= 0) return;
    const float step = 1.0f / static_cast<float>(remaining);
    for (int32_t p = 0; p < activePairs; ++p) {
        float* output = outputs[p];
        const float* saved = pairs[p].savedStart + static_cast<int64_t>(startPosition) * 2;
        float processed = 0.0f;
        float dry = sumDifference ? 0.5f : 1.0f;
        const float dryStep = sumDifference ? step * 0.5f : step;
        fadeDryIntoOutput(saved, output, remaining, sumDifference, processed, dry, step, dryStep);
    }
}

void TimeStretcher::crossfadeDryInput(float* const* outputs, int32_t frames, float step, float dryStart,
                                      float processedStart) {
    for (int32_t p = 0; p < activePairs; ++p) {
        float* output = outputs[p];
        float processed = processedStart;
        float dry = sumDifference ? dryStart * 0.5f : dryStart;
        const float dryStep = sumDifference ? step * 0.5f : step;
        walkInput(framer.inputList(), frames, p, [&](const float* source, int32_t offset, int32_t count, float) {
            fadeDryIntoOutput(source, output + static_cast<int64_t>(offset) * 2, count, sumDifference, processed, dry,
                              step, dryStep);
        });
    }
}

void TimeStretcher::flushInput() {
    BufferSliceList& input = framer.inputList();
    if (sumDifference) {
        for (int32_t i = 0; i < input.entryCount(); ++i) convertEntry(input.entry(i), activePairs, false);
    }
    input.appendEntriesTo(outputList);
}

void TimeStretcher::convertForm(bool toSumDifference) {
    // Everything already held in the old form follows the switch, so that no
    // frame is played doubled or mixed.
    BufferSliceList& input = framer.inputList();
    for (int32_t i = 0; i < input.entryCount(); ++i) convertEntry(input.entry(i), activePairs, toSumDifference);
    framer.convertBusySlots(toSumDifference);
    if (state == StretchState::Starting) {
        for (int32_t p = 0; p < activePairs; ++p) {
            float* saved = pairs[p].savedStart;
            if (toSumDifference) {
                stereoToSumDifference(saved, saved, static_cast<uint32_t>(frameSize));
            } else {
                sumDifferenceToStereo(saved, saved, static_cast<uint32_t>(frameSize));
            }
        }
    }
    firstFrame = true;
}

}  // namespace Quarrytone
