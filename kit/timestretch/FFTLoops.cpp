/*
 * Holds the loops that realFFT and polarFFT run around the transform library: split arrays to (re,
 * im) pairs and back with a scale, and bins to magnitude and phase and back, with the approximate
 * arctangent and sine these use. Each loop has a plain form and, where the build enables them,
 * SSE2 forms over four elements and AVX2 forms over eight. The public calls chain these: each
 * vector form does whole vectors and returns where it stopped, and the next form starts there.
 * AngleUnit precomputes one unit's constants so no loop divides per element.
 */
#include "kit/timestretch/FFTLoops.h"

#include <cmath>

#include "kit/foundation/SimdHelpers.h"
#include "kit/foundation/VectorPath.h"

// The AVX2 forms are compiled with a function target (GCC and Clang) and taken
// only on machines that report AVX2; the rest of the build stays at the baseline.

namespace Quarrytone::fftLoops {

namespace {

constexpr double piDouble = 3.14159265358979323846;

}  // namespace

// piValue 0 means radians: the unit is pi and the polynomial keeps scale 1. Otherwise the unit is
// piValue itself. For turns (0.5) this gives quarter = 0.125, threeQuarters = 0.375, polyScale
// about 0.159 and toHalfTurns = 2.
AngleUnit::AngleUnit(float piValue) {
    const double unit = piValue == 0.0f ? piDouble : static_cast<double>(piValue);
    quarter = static_cast<float>(unit * 0.25);
    threeQuarters = static_cast<float>(unit * 0.75);
    polyScale = piValue == 0.0f ? 1.0f : static_cast<float>(unit / piDouble);
    toHalfTurns = static_cast<float>(1.0 / unit);
}

float arctangent(float y, float x, const AngleUnit& unit) {
    // The tiny offset keeps c above zero, so the divisor (c - x when x < 0, x + c otherwise) is at
    // least c and never zero, even for an all-zero bin.
    const float c = std::fabs(y) + 1e-10f;
    float e;
    float base;
    if (x < 0.0f) {
        e = (c + x) / (c - x);
        base = unit.threeQuarters;
    } else {
        e = (x - c) / (x + c);
        base = unit.quarter;
    }
    // Traced in radians: y = 0, x = 1 gives e near 1 and angle pi/4 + 0.1963 - 0.9817, about 0. y
    // = 0, x = -1 gives e near -1 and 3 pi/4 + 0.7854, about pi; a y of exactly 0 is not negative,
    // so that stays +pi.
    const float angle = base + (0.1963f * (e * e * e) - 0.9817f * e) * unit.polyScale;
    return y < 0.0f ? -angle : angle;
}

float sineHalfTurns(float u) {
    // r is u reduced into [-1, 1] by whole turns. Example: u = 0.5 gives m = 0, r = 0.5, s = 0.25
    // and 0.25 * (3.1 + 0.9) = 1.0. For u = 1, either rounding of 0.5 gives r = ±1 and s = 0.
    const float m = std::rint(u * 0.5f);
    const float r = u - 2.0f * m;
    const float s = r - r * std::fabs(r);
    return s * (3.1f + 3.6f * std::fabs(s));
}

namespace {

// ---- plain forms -------------------------------------------------------------------

void interleavePlain(const float* __restrict real, const float* __restrict imaginary, float* __restrict pairs,
                     int32_t from, int32_t count) {
    // The plain forms start at from, where a vector form stopped, and finish the remaining
    // elements one at a time; on a machine or build without vector forms they do all of them.
    for (int32_t n = from; n < count; ++n) {
        pairs[2 * n] = real[n];
        pairs[2 * n + 1] = imaginary[n];
    }
}

void deinterleavePlain(const float* __restrict pairs, float* __restrict real, float* __restrict imaginary,
                       int32_t from, int32_t count, float scale) {
    for (int32_t n = from; n < count; ++n) {
        real[n] = pairs[2 * n] * scale;
        imaginary[n] = pairs[2 * n + 1] * scale;
    }
}

void binsToPolarPlain(const float* __restrict pairs, float* __restrict magnitude, float* __restrict phase,
                      int32_t from, int32_t count, const AngleUnit& unit) {
    for (int32_t k = from; k < count; ++k) {
        // Both parts are doubled so magnitude is |2X|, matching the split layout; doubling leaves
        // the angle unchanged.
        const float re = pairs[2 * k] * 2.0f;
        const float im = pairs[2 * k + 1] * 2.0f;
        magnitude[k] = std::sqrt(re * re + im * im);
        phase[k] = arctangent(im, re, unit);
    }
}

void polarToBinsPlain(const float* __restrict magnitude, const float* __restrict phase, float* __restrict pairs,
                      int32_t from, int32_t count, const AngleUnit& unit) {
    for (int32_t k = from; k < count; ++k) {
        // Phase becomes half-turns once; adding half a half-turn gives the cosine. Example in
        // turns: phase 0.25 gives u = 0.5, so re = magnitude * sineHalfTurns(1.0) = 0 and im =
        // magnitude.
        const float u = phase[k] * unit.toHalfTurns;
        pairs[2 * k] = magnitude[k] * sineHalfTurns(u + 0.5f);
        pairs[2 * k + 1] = magnitude[k] * sineHalfTurns(u);
    }
}

// ---- SSE2 forms (four bins) --------------------------------------------------------

#if QT_SIMD_SSE2

using simd::nearestInteger4;
using simd::select4;
using simd::signBit4;

// The steps of sineHalfTurns in four lanes; the andnot with signBit4 stands where fabs stands
// there.
inline __m128 sine4(__m128 u) {
    const __m128 m = nearestInteger4(_mm_mul_ps(u, _mm_set1_ps(0.5f)));
    const __m128 r = _mm_sub_ps(u, _mm_mul_ps(_mm_set1_ps(2.0f), m));
    const __m128 s = _mm_sub_ps(r, _mm_mul_ps(r, _mm_andnot_ps(signBit4(), r)));
    return _mm_mul_ps(s, _mm_add_ps(_mm_set1_ps(3.1f), _mm_mul_ps(_mm_set1_ps(3.6f), _mm_andnot_ps(signBit4(), s))));
}

// Both branches of arctangent are computed in every lane, and a compare mask picks numerator,
// denominator and base before the single division. Each lane therefore divides by what the scalar
// code would. The final xor flips the sign bit of lanes with negative y, the scalar negation.
inline __m128 arctangent4(__m128 y, __m128 x, const AngleUnit& unit) {
    const __m128 c = _mm_add_ps(_mm_andnot_ps(signBit4(), y), _mm_set1_ps(1e-10f));
    const __m128 negativeX = _mm_cmplt_ps(x, _mm_setzero_ps());
    const __m128 numerator = select4(negativeX, _mm_add_ps(c, x), _mm_sub_ps(x, c));
    const __m128 denominator = select4(negativeX, _mm_sub_ps(c, x), _mm_add_ps(x, c));
    const __m128 e = _mm_div_ps(numerator, denominator);
    const __m128 base = select4(negativeX, _mm_set1_ps(unit.threeQuarters), _mm_set1_ps(unit.quarter));
    const __m128 cube = _mm_mul_ps(_mm_mul_ps(e, e), e);
    const __m128 poly = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.1963f), cube), _mm_mul_ps(_mm_set1_ps(0.9817f), e));
    const __m128 angle = _mm_add_ps(base, _mm_mul_ps(poly, _mm_set1_ps(unit.polyScale)));
    const __m128 negativeY = _mm_cmplt_ps(y, _mm_setzero_ps());
    return _mm_xor_ps(angle, _mm_and_ps(negativeY, signBit4()));
}

int32_t interleaveSse2(const float* __restrict real, const float* __restrict imaginary, float* __restrict pairs,
                       int32_t from, int32_t count) {
    int32_t n = from;
    // unpacklo gives re0 im0 re1 im1 and unpackhi re2 im2 re3 im3. The returned index, a multiple
    // of 4 past from, is where the next form starts.
    for (; n + 4 <= count; n += 4) {
        const __m128 a = _mm_loadu_ps(real + n);
        const __m128 b = _mm_loadu_ps(imaginary + n);
        _mm_storeu_ps(pairs + 2 * n, _mm_unpacklo_ps(a, b));
        _mm_storeu_ps(pairs + 2 * n + 4, _mm_unpackhi_ps(a, b));
    }
    return n;
}

int32_t deinterleaveSse2(const float* __restrict pairs, float* __restrict real, float* __restrict imaginary,
                         int32_t from, int32_t count, float scale) {
    const __m128 factor = _mm_set1_ps(scale);
    int32_t n = from;
    for (; n + 4 <= count; n += 4) {
        const __m128 p = _mm_loadu_ps(pairs + 2 * n);
        const __m128 q = _mm_loadu_ps(pairs + 2 * n + 4);
        // Shuffle (2, 0, 2, 0) takes elements 0 and 2 of p and of q, the real parts of four pairs;
        // (3, 1, 3, 1) takes their imaginary parts.
        _mm_storeu_ps(real + n, _mm_mul_ps(_mm_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)), factor));
        _mm_storeu_ps(imaginary + n, _mm_mul_ps(_mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)), factor));
    }
    return n;
}

int32_t binsToPolarSse2(const float* __restrict pairs, float* __restrict magnitude, float* __restrict phase,
                        int32_t from, int32_t count, const AngleUnit& unit) {
    const __m128 two = _mm_set1_ps(2.0f);
    int32_t k = from;
    for (; k + 4 <= count; k += 4) {
        const __m128 p = _mm_loadu_ps(pairs + 2 * k);
        const __m128 q = _mm_loadu_ps(pairs + 2 * k + 4);
        const __m128 re = _mm_mul_ps(_mm_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)), two);
        const __m128 im = _mm_mul_ps(_mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)), two);
        _mm_storeu_ps(magnitude + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
        _mm_storeu_ps(phase + k, arctangent4(im, re, unit));
    }
    return k;
}

int32_t polarToBinsSse2(const float* __restrict magnitude, const float* __restrict phase, float* __restrict pairs,
                        int32_t from, int32_t count, const AngleUnit& unit) {
    const __m128 toHalfTurns = _mm_set1_ps(unit.toHalfTurns);
    const __m128 quarterTurn = _mm_set1_ps(0.5f);
    int32_t k = from;
    for (; k + 4 <= count; k += 4) {
        const __m128 mag = _mm_loadu_ps(magnitude + k);
        const __m128 u = _mm_mul_ps(_mm_loadu_ps(phase + k), toHalfTurns);
        const __m128 re = _mm_mul_ps(mag, sine4(_mm_add_ps(u, quarterTurn)));
        const __m128 im = _mm_mul_ps(mag, sine4(u));
        _mm_storeu_ps(pairs + 2 * k, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(pairs + 2 * k + 4, _mm_unpackhi_ps(re, im));
    }
    return k;
}

#endif

// ---- AVX2 forms (eight bins) -------------------------------------------------------

#if QT_SIMD_AVX2

using simd::nearestInteger8;
using simd::select8;
using simd::signBit8;

// Eight (re, im) pairs from two vectors into one vector of re and one of im, in bin
// order: the in-lane shuffle leaves the 64-bit halves as (0 1, 4 5, 2 3, 6 7).
QT_TARGET_AVX2 inline void splitPairs8(const float* pairs, __m256& re, __m256& im) {
    const __m256 p = _mm256_loadu_ps(pairs);
    const __m256 q = _mm256_loadu_ps(pairs + 8);
    // _mm256_shuffle_ps works inside each 128-bit lane: the low lane gets re0 re1 from p and re4
    // re5 from q, the high lane re2 re3 and re6 re7.
    const __m256 evens = _mm256_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odds = _mm256_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1));
    // Order (3, 1, 2, 0) takes 64-bit elements 0, 2, 1, 3, putting the halves back in bin order 0
    // to 7.
    re = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0)));
    im = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odds), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The inverse of splitPairs8.
QT_TARGET_AVX2 inline void storePairs8(float* pairs, __m256 re, __m256 im) {
    const __m256 low = _mm256_unpacklo_ps(re, im);   // bins 0 1 | 4 5
    const __m256 high = _mm256_unpackhi_ps(re, im);  // bins 2 3 | 6 7
    // 0x20 joins the low 128-bit lanes of low and high (bins 0 1 2 3), and 0x31 joins their high
    // lanes (bins 4 5 6 7).
    _mm256_storeu_ps(pairs, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(pairs + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

QT_TARGET_AVX2 inline __m256 sine8(__m256 u) {
    const __m256 m = nearestInteger8(_mm256_mul_ps(u, _mm256_set1_ps(0.5f)));
    const __m256 r = _mm256_sub_ps(u, _mm256_mul_ps(_mm256_set1_ps(2.0f), m));
    const __m256 s = _mm256_sub_ps(r, _mm256_mul_ps(r, _mm256_andnot_ps(signBit8(), r)));
    return _mm256_mul_ps(
        s, _mm256_add_ps(_mm256_set1_ps(3.1f), _mm256_mul_ps(_mm256_set1_ps(3.6f), _mm256_andnot_ps(signBit8(), s))));
}

QT_TARGET_AVX2 inline __m256 arctangent8(__m256 y, __m256 x, const AngleUnit& unit) {
    const __m256 c = _mm256_add_ps(_mm256_andnot_ps(signBit8(), y), _mm256_set1_ps(1e-10f));
    // _CMP_LT_OQ is false for a NaN lane, so NaN x takes the x >= 0 branch, as the scalar x < 0
    // test does.
    const __m256 negativeX = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 numerator = select8(negativeX, _mm256_add_ps(c, x), _mm256_sub_ps(x, c));
    const __m256 denominator = select8(negativeX, _mm256_sub_ps(c, x), _mm256_add_ps(x, c));
    const __m256 e = _mm256_div_ps(numerator, denominator);
    const __m256 base = select8(negativeX, _mm256_set1_ps(unit.threeQuarters), _mm256_set1_ps(unit.quarter));
    const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(e, e), e);
    const __m256 poly =
        _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.1963f), cube), _mm256_mul_ps(_mm256_set1_ps(0.9817f), e));
    const __m256 angle = _mm256_add_ps(base, _mm256_mul_ps(poly, _mm256_set1_ps(unit.polyScale)));
    const __m256 negativeY = _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_xor_ps(angle, _mm256_and_ps(negativeY, signBit8()));
}

QT_TARGET_AVX2 int32_t interleaveAvx2(const float* __restrict real, const float* __restrict imaginary,
                                      float* __restrict pairs, int32_t count) {
    // The AVX2 forms always start at 0 because the dispatch runs them first; each returns a
    // multiple of 8.
    int32_t n = 0;
    for (; n + 8 <= count; n += 8)
        storePairs8(pairs + 2 * n, _mm256_loadu_ps(real + n), _mm256_loadu_ps(imaginary + n));
    return n;
}

QT_TARGET_AVX2 int32_t deinterleaveAvx2(const float* __restrict pairs, float* __restrict real,
                                        float* __restrict imaginary, int32_t count, float scale) {
    const __m256 factor = _mm256_set1_ps(scale);
    int32_t n = 0;
    for (; n + 8 <= count; n += 8) {
        __m256 re, im;
        splitPairs8(pairs + 2 * n, re, im);
        _mm256_storeu_ps(real + n, _mm256_mul_ps(re, factor));
        _mm256_storeu_ps(imaginary + n, _mm256_mul_ps(im, factor));
    }
    return n;
}

QT_TARGET_AVX2 int32_t binsToPolarAvx2(const float* __restrict pairs, float* __restrict magnitude,
                                       float* __restrict phase, int32_t count, const AngleUnit& unit) {
    const __m256 two = _mm256_set1_ps(2.0f);
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        __m256 re, im;
        splitPairs8(pairs + 2 * k, re, im);
        re = _mm256_mul_ps(re, two);
        im = _mm256_mul_ps(im, two);
        _mm256_storeu_ps(magnitude + k,
                         _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im))));
        _mm256_storeu_ps(phase + k, arctangent8(im, re, unit));
    }
    return k;
}

QT_TARGET_AVX2 int32_t polarToBinsAvx2(const float* __restrict magnitude, const float* __restrict phase,
                                       float* __restrict pairs, int32_t count, const AngleUnit& unit) {
    const __m256 toHalfTurns = _mm256_set1_ps(unit.toHalfTurns);
    const __m256 quarterTurn = _mm256_set1_ps(0.5f);
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 mag = _mm256_loadu_ps(magnitude + k);
        const __m256 u = _mm256_mul_ps(_mm256_loadu_ps(phase + k), toHalfTurns);
        storePairs8(pairs + 2 * k, _mm256_mul_ps(mag, sine8(_mm256_add_ps(u, quarterTurn))),
                    _mm256_mul_ps(mag, sine8(u)));
    }
    return k;
}

#endif

}  // namespace

// Each call runs the widest form the path allows over whole vectors, the SSE2 form
// over what is left of four, and the plain loop over the rest.

void interleave(const float* real, const float* imaginary, float* pairs, int32_t count) {
    // Every form starts at done, so each element is written exactly once whichever forms run.
    // Example, count = 13 with both vector forms: AVX2 does 0..7, SSE2 does 8..11, and the plain
    // loop does 12. The (void)path keeps builds without vector forms from warning.
    int32_t done = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) done = interleaveAvx2(real, imaginary, pairs, count);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) done = interleaveSse2(real, imaginary, pairs, done, count);
#endif
    (void)path;
    interleavePlain(real, imaginary, pairs, done, count);
}

void deinterleave(const float* pairs, float* real, float* imaginary, int32_t count, float scale) {
    // The scale reaches every form, so all elements are multiplied alike: 2 after a forward
    // transform, 1 after an inverse.
    int32_t done = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) done = deinterleaveAvx2(pairs, real, imaginary, count, scale);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) done = deinterleaveSse2(pairs, real, imaginary, done, count, scale);
#endif
    (void)path;
    deinterleavePlain(pairs, real, imaginary, done, count, scale);
}

void binsToPolar(const float* pairs, float* magnitude, float* phase, int32_t count, const AngleUnit& unit) {
    // polarFFT passes count = N/2, so element 0 gets DC's values here; polarFFT then clears them.
    int32_t done = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) done = binsToPolarAvx2(pairs, magnitude, phase, count, unit);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) done = binsToPolarSse2(pairs, magnitude, phase, done, count, unit);
#endif
    (void)path;
    binsToPolarPlain(pairs, magnitude, phase, done, count, unit);
}

void polarToBins(const float* magnitude, const float* phase, float* pairs, int32_t count, const AngleUnit& unit) {
    // Element 0 is written here as a bin; polarFFT overwrites DC and Nyquist afterwards.
    int32_t done = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) done = polarToBinsAvx2(magnitude, phase, pairs, count, unit);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) done = polarToBinsSse2(magnitude, phase, pairs, done, count, unit);
#endif
    (void)path;
    polarToBinsPlain(magnitude, phase, pairs, done, count, unit);
}

}  // namespace Quarrytone::fftLoops
