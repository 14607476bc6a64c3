#pragma once
// Small vector helpers shared by the kit's SSE2 and AVX2 loops (x86 only).
//
// The AVX2 helpers carry a function target, so they compile in a baseline build;
// call them only from functions with the same target, on a path that
// vectorPath() (VectorPath.h) allowed. Every helper gives, lane by lane, exactly
// what the named scalar operation gives, special values included.

#if defined(__SSE2__)
#include <emmintrin.h>
#define QT_SIMD_SSE2 1
#else
#define QT_SIMD_SSE2 0
#endif

#if QT_SIMD_SSE2 && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QT_SIMD_AVX2 1
#define QT_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QT_SIMD_AVX2 0
#endif

namespace Quarrytone::simd {

#if QT_SIMD_SSE2

inline __m128 signBit4() { return _mm_set1_ps(-0.0f); }

// ifTrue where the mask lane is all ones, ifFalse where it is zero.
inline __m128 select4(__m128 mask, __m128 ifTrue, __m128 ifFalse) {
    return _mm_or_ps(_mm_and_ps(mask, ifTrue), _mm_andnot_ps(mask, ifFalse));
}

// std::rint in the default rounding mode, without a trip through int32: below 2^23
// adding and removing 2^23 rounds to the nearest integer (ties to even); from 2^23
// on (and for NaN and infinities) a float is already whole. Signs are kept.
inline __m128 nearestInteger4(__m128 x) {
    const __m128 two23 = _mm_set1_ps(8388608.0f);
    const __m128 magnitude = _mm_andnot_ps(signBit4(), x);
    const __m128 rounded = _mm_sub_ps(_mm_add_ps(magnitude, two23), two23);
    const __m128 small = _mm_cmplt_ps(magnitude, two23);
    return _mm_or_ps(select4(small, rounded, magnitude), _mm_and_ps(signBit4(), x));
}

// std::trunc: below 2^23 truncation through int32 is exact; beyond, as above.
inline __m128 truncate4(__m128 x) {
    const __m128 two23 = _mm_set1_ps(8388608.0f);
    const __m128 magnitude = _mm_andnot_ps(signBit4(), x);
    const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(magnitude));
    const __m128 small = _mm_cmplt_ps(magnitude, two23);
    return _mm_or_ps(select4(small, whole, magnitude), _mm_and_ps(signBit4(), x));
}

// x where x is finite, else +0: x - x is 0 exactly for finite x and NaN otherwise.
inline __m128 finiteOrZero4(__m128 x) { return _mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(x, x), _mm_setzero_ps()), x); }

#endif

#if QT_SIMD_AVX2

QT_TARGET_AVX2 inline __m256 signBit8() { return _mm256_set1_ps(-0.0f); }

QT_TARGET_AVX2 inline __m256 select8(__m256 mask, __m256 ifTrue, __m256 ifFalse) {
    return _mm256_blendv_ps(ifFalse, ifTrue, mask);
}

// std::rint in the current rounding mode (the default one in the kit) and
// std::trunc, by roundps.
QT_TARGET_AVX2 inline __m256 nearestInteger8(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_CUR_DIRECTION); }
QT_TARGET_AVX2 inline __m256 truncate8(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

QT_TARGET_AVX2 inline __m256 finiteOrZero8(__m256 x) {
    return _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_EQ_OQ), x);
}

// _MM_TRANSPOSE4_PS within each 128-bit half. Four vectors of eight rows of four
// (rows 0 1 in r0, 2 3 in r1, ...) become four vectors of one column each, the
// rows in the lane order 0 2 4 6 1 3 5 7; applied twice it gives the input back.
QT_TARGET_AVX2 inline void transposeHalves(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Eight values in row order 0..7 into the lane order of transposeHalves, and back.
QT_TARGET_AVX2 inline __m256 toHalvesOrder(__m256 v) {
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}
QT_TARGET_AVX2 inline __m256 fromHalvesOrder(__m256 v) {
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

#endif

}  // namespace Quarrytone::simd
