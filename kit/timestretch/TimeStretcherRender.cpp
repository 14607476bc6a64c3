// The processing step of the time stretcher: settings, pass-through, and the
// phase vocoder frame loop. The partial models the loop calls while the pitch
// is shifted have their own files (TimeStretcherValleys.cpp,
// TimeStretcherPairs.cpp, TimeStretcherSeries.cpp).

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
#include "kit/timestretch/stretchTurns.h"

#include "kit/foundation/SimdHelpers.h"
#include "kit/foundation/VectorPath.h"

namespace Quarrytone {

using namespace stretchTurns;

namespace {

constexpr int32_t kBytesPerFrame = 8;
constexpr int32_t kOutputSlackBytes = 512;
// A partial that glides moves this many bins from one frame to the next at
// most and stays the same sound: a pitch shift does not reset its phases.
constexpr int32_t kGlideReach = 3;

void releaseEntry(const BufferSlice& entry) {
    for (float* buffer : entry.buffers) BufferPool::release(buffer);
}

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
                followPeaks(p, factor);
                lockPartials(p, hop);
                modelPairs(p, hop, factor);
                modelValleys(p, hop);
                modelSeries(p, hop, factor);
                keepPeaks(p);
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
    // The lowest bins' own courses were kept by followPeaks (modelPairs
    // gives them back to peaks that hold more than a pair).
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
