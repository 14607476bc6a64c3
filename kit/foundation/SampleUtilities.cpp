#include "kit/foundation/SampleUtilities.h"

#include "kit/foundation/VectorPath.h"

#include <cmath>
#include <cstddef>
#include <cstring>

// QT_SAMPLE_NO_SSE2 / QT_SAMPLE_NO_AVX2 force the narrower paths (used to test
// them on machines that have the wider ones).
#if defined(__SSE2__) && !defined(QT_SAMPLE_NO_SSE2)
#include <emmintrin.h>
#define QT_SAMPLE_SSE2 1
#else
#define QT_SAMPLE_SSE2 0
#endif

// AVX2 kernels for the 16-bit conversions and the sums, chosen at run time on x86
// machines that have it (GCC and Clang function targets; the rest of the build
// stays at the baseline instruction set). capVectorPath (VectorPath.h) turns them
// off for tests.
#if QT_SAMPLE_SSE2 && !defined(QT_SAMPLE_NO_AVX2) && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QT_SAMPLE_AVX2 1
#define QT_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QT_SAMPLE_AVX2 0
#endif

// Every function here runs on the audio thread: one pass over the arrays, no
// allocation, no system calls. A missing array (null pointer) makes a call do
// nothing rather than crash.
//
// The scalar loops below keep the exact float arithmetic in the documented order.
// The hot conversions (float <-> 16-bit, peak, dot product) and the sums that the
// time stretcher runs per frame also have SSE2 (and for 16-bit and the sums, AVX2)
// paths that do the same per-sample arithmetic on four or eight
// lanes at a time; their scalar tails use the identical expressions, so the result
// never depends on where a sample falls in the array or on the machine.

namespace Quarrytone {

namespace {

inline bool isFiniteFloat(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

inline float finiteOrZero(float x) { return isFiniteFloat(x) ? x : 0.0f; }

// NaN becomes 0, everything else passes unchanged. Written as a select so that it
// maps onto a compare-and-mask without a branch.
inline float nanToZero(float x) { return (x == x) ? x : 0.0f; }
inline double nanToZero(double x) { return (x == x) ? x : 0.0; }

inline float clampUnit(float x) {
    x = (x < -1.0f) ? -1.0f : x;
    return (x > 1.0f) ? 1.0f : x;
}

// The 16-bit conversion of one sample: NaN -> 0, clamp to [-1, 1], scale by
// 32767, truncate toward zero. Never yields -32768.
inline int16_t sampleToInt16(float x) {
    return static_cast<int16_t>(static_cast<int32_t>(clampUnit(nanToZero(x)) * 32767.0f));
}

// The float nearest 1/32767.
constexpr float int16Scale = 1.0f / 32767.0f;

// x * 2^31 truncated toward zero and saturated to the int32 range, NaN -> 0. The
// product is exact in double, so truncating it equals truncating the exact value.
inline int32_t sampleToInt32(float x) {
    double v = nanToZero(static_cast<double>(x) * 2147483648.0);
    v = (v < -2147483648.0) ? -2147483648.0 : v;
    v = (v > 2147483647.0) ? 2147483647.0 : v;
    return static_cast<int32_t>(v);
}

inline size_t sampleCount(uint32_t numberOfFrames, uint32_t numberOfChannels) {
    return static_cast<size_t>(numberOfFrames) * numberOfChannels;
}

inline float absMax(float peak, float x) {
    const float a = std::fabs(x);
    return (a > peak) ? a : peak;  // a NaN never compares greater
}

#if QT_SAMPLE_SSE2
inline __m128 absPs(__m128 x) { return _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))); }

// The 16-bit conversion on vectors. maxps/minps return their second operand when
// either is NaN, so a NaN sample passes the clamp, converts to INT32_MIN and packs
// to -32768, a value no clamped sample can produce (those end in [-32767, 32767]).
// nanCodesToZero then turns exactly those lanes into 0.
inline __m128i floatToInt16Lanes(__m128 x) {
    x = _mm_max_ps(_mm_set1_ps(-1.0f), x);
    x = _mm_min_ps(_mm_set1_ps(1.0f), x);
    return _mm_cvttps_epi32(_mm_mul_ps(x, _mm_set1_ps(32767.0f)));
}

inline __m128i nanCodesToZero(__m128i packed) {
    return _mm_andnot_si128(_mm_cmpeq_epi16(packed, _mm_set1_epi16(INT16_MIN)), packed);
}

// Sign-extends the low and high four int16 of v into two vectors of floats scaled
// by int16Scale.
inline void int16LanesToFloat(__m128i v, __m128& low, __m128& high) {
    const __m128i lo32 = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i hi32 = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    const __m128 scale = _mm_set1_ps(int16Scale);
    low = _mm_mul_ps(_mm_cvtepi32_ps(lo32), scale);
    high = _mm_mul_ps(_mm_cvtepi32_ps(hi32), scale);
}

inline float horizontalLane(__m128 v, int lane) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    return lanes[lane];
}
#endif

#if QT_SAMPLE_AVX2
inline bool haveAvx2() { return vectorPath() == VectorPath::avx2; }

// As floatToInt16Lanes, eight lanes.
QT_TARGET_AVX2 inline __m256i floatToInt16Lanes8(__m256 x) {
    x = _mm256_max_ps(_mm256_set1_ps(-1.0f), x);
    x = _mm256_min_ps(_mm256_set1_ps(1.0f), x);
    return _mm256_cvttps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(32767.0f)));
}

QT_TARGET_AVX2 inline __m256i nanCodesToZero8(__m256i packed) {
    return _mm256_andnot_si256(_mm256_cmpeq_epi16(packed, _mm256_set1_epi16(INT16_MIN)), packed);
}

// Each kernel handles whole vectors and returns how many samples (or frames) it
// did; the caller finishes the rest.
QT_TARGET_AVX2 size_t floatToInt16Avx2(const float* input, int16_t* output, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = floatToInt16Lanes8(_mm256_loadu_ps(input + i));
        const __m256i b = floatToInt16Lanes8(_mm256_loadu_ps(input + i + 8));
        // packs works per 128-bit half: a0-3 b0-3 | a4-7 b4-7 -> a0-7 b0-7.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + i), nanCodesToZero8(packed));
    }
    return i;
}

QT_TARGET_AVX2 uint32_t interleaveStereoToInt16Avx2(const float* left, const float* right,
                                                    int16_t* output, uint32_t numberOfFrames) {
    // packs of 8 left and 8 right gives L0-3 R0-3 | L4-7 R4-7; a byte shuffle in
    // each half interleaves that into frames 0-3 | 4-7.
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                                0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    uint32_t f = 0;
    for (; f + 16 <= numberOfFrames; f += 16) {
        for (uint32_t half = 0; half < 16; half += 8) {
            const __m256i l = floatToInt16Lanes8(_mm256_loadu_ps(left + f + half));
            const __m256i r = floatToInt16Lanes8(_mm256_loadu_ps(right + f + half));
            const __m256i frames = _mm256_shuffle_epi8(_mm256_packs_epi32(l, r), interleave);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + 2 * (f + half)), nanCodesToZero8(frames));
        }
    }
    return f;
}

QT_TARGET_AVX2 inline __m256 int16ToFloat8(const int16_t* input) {
    const __m256i wide = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input)));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(wide), _mm256_set1_ps(int16Scale));
}

QT_TARGET_AVX2 size_t int16ToFloatAvx2(const int16_t* input, float* output, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_ps(output + i, int16ToFloat8(input + i));
        _mm256_storeu_ps(output + i + 8, int16ToFloat8(input + i + 8));
    }
    return i;
}

// Converts whole groups of 8 frames; peaks[0..1] receive the left and right
// maxima of what it converted (0 when nothing).
QT_TARGET_AVX2 uint32_t int16StereoToFloatWithPeaksAvx2(const int16_t* input, float* output,
                                                        uint32_t numberOfFrames, float* peaks) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 p = _mm256_setzero_ps();  // lanes: L R L R L R L R
    uint32_t f = 0;
    for (; f + 8 <= numberOfFrames; f += 8) {
        const __m256 a = int16ToFloat8(input + 2 * f);
        const __m256 b = int16ToFloat8(input + 2 * f + 8);
        _mm256_storeu_ps(output + 2 * f, a);
        _mm256_storeu_ps(output + 2 * f + 8, b);
        p = _mm256_max_ps(p, _mm256_max_ps(_mm256_and_ps(a, absMask), _mm256_and_ps(b, absMask)));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, p);
    peaks[0] = std::fmax(std::fmax(lanes[0], lanes[2]), std::fmax(lanes[4], lanes[6]));
    peaks[1] = std::fmax(std::fmax(lanes[1], lanes[3]), std::fmax(lanes[5], lanes[7]));
    return f;
}
#endif

// Per-frame step of the crossfade family: (end - start) * r, zero when non-finite.
inline float crossfadeStep(float start, float end, float r) { return finiteOrZero((end - start) * r); }

}  // namespace

// ---- Gain ramps and crossfades -------------------------------------------------

namespace {

inline float rampStep(float startGain, float endGain, uint32_t numberOfFrames) {
    float step = 0.0f;
    if (!(startGain == endGain)) step = (endGain - startGain) / static_cast<float>(numberOfFrames);
    return finiteOrZero(step);
}

template <bool add>
inline void applyStereoGains(const float* input, float* output, float gain, float step,
                             uint32_t numberOfFrames) {
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float l = input[2 * f] * gain;
        const float r = input[2 * f + 1] * gain;
        if constexpr (add) {
            output[2 * f] += l;
            output[2 * f + 1] += r;
        } else {
            output[2 * f] = l;
            output[2 * f + 1] = r;
        }
        gain += step;  // running sum, as documented
    }
}

}  // namespace

void rampVolumeStereo(const float* input, float* output, float startGain, float endGain,
                      uint32_t numberOfFrames) {
    if (!input || !output || numberOfFrames == 0) return;
    applyStereoGains<false>(input, output, startGain, rampStep(startGain, endGain, numberOfFrames),
                            numberOfFrames);
}

void rampVolumeStereoAdd(const float* input, float* output, float startGain, float endGain,
                         uint32_t numberOfFrames) {
    if (!input || !output || numberOfFrames == 0) return;
    applyStereoGains<true>(input, output, startGain, rampStep(startGain, endGain, numberOfFrames),
                           numberOfFrames);
}

void stepVolumeStereo(const float* input, float* output, float startGain, float gainIncrement,
                      uint32_t numberOfFrames) {
    if (!input || !output || numberOfFrames == 0) return;
    const float gain = isFiniteFloat(startGain) ? startGain : 1.0f;
    applyStereoGains<false>(input, output, gain, finiteOrZero(gainIncrement), numberOfFrames);
}

void stepVolumeStereoAdd(const float* input, float* output, float startGain, float gainIncrement,
                         uint32_t numberOfFrames) {
    if (!input || !output || numberOfFrames == 0) return;
    const float gain = isFiniteFloat(startGain) ? startGain : 1.0f;
    applyStereoGains<true>(input, output, gain, finiteOrZero(gainIncrement), numberOfFrames);
}

void crossfadeStereo(const float* inputA, const float* inputB, float* output, float aStartGain,
                     float aEndGain, float bStartGain, float bEndGain, uint32_t numberOfFrames) {
    if (!inputA || !inputB || !output || numberOfFrames == 0) return;
    const float r = 1.0f / static_cast<float>(numberOfFrames);
    const float aStep = crossfadeStep(aStartGain, aEndGain, r);
    const float bStep = crossfadeStep(bStartGain, bEndGain, r);
    float ga = aStartGain, gb = bStartGain;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        // All four inputs are read before the frame is stored: output may be A or B.
        const float al = inputA[2 * f], ar = inputA[2 * f + 1];
        const float bl = inputB[2 * f], br = inputB[2 * f + 1];
        output[2 * f] = al * ga + bl * gb;
        output[2 * f + 1] = ar * ga + br * gb;
        ga += aStep;
        gb += bStep;
    }
}

void crossfadeMono(const float* inputA, const float* inputB, float* output, float aStartGain,
                   float aEndGain, float bStartGain, float bEndGain, uint32_t numberOfFrames) {
    if (!inputA || !inputB || !output || numberOfFrames == 0) return;
    const float r = 1.0f / static_cast<float>(numberOfFrames);
    const float aStep = crossfadeStep(aStartGain, aEndGain, r);
    const float bStep = crossfadeStep(bStartGain, bEndGain, r);
    float ga = aStartGain, gb = bStartGain;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        output[f] = inputA[f] * ga + inputB[f] * gb;
        ga += aStep;
        gb += bStep;
    }
}

void stereoToMonoRamp(const float* input, float* output, float leftStartGain, float leftEndGain,
                      float rightStartGain, float rightEndGain, uint32_t numberOfFrames) {
    if (!input || !output || numberOfFrames == 0) return;
    const float r = 1.0f / static_cast<float>(numberOfFrames);
    const float lStep = crossfadeStep(leftStartGain, leftEndGain, r);
    const float rStep = crossfadeStep(rightStartGain, rightEndGain, r);
    float gl = leftStartGain, gr = rightStartGain;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float l = input[2 * f], rr = input[2 * f + 1];
        output[f] = l * gl + rr * gr;
        gl += lStep;
        gr += rStep;
    }
}

// ---- Peaks and tests -----------------------------------------------------------

float peakAbs(const float* input, uint32_t count) {
    if (!input) return 0.0f;
    uint32_t i = 0;
    float peak = 0.0f;
#if QT_SAMPLE_SSE2
    // maxps returns its second operand when either is NaN, so max(|x|, peak)
    // keeps the peak over a NaN sample. Maxima are exact: lane order is irrelevant.
    __m128 p0 = _mm_setzero_ps(), p1 = _mm_setzero_ps();
    for (; i + 8 <= count; i += 8) {
        p0 = _mm_max_ps(absPs(_mm_loadu_ps(input + i)), p0);
        p1 = _mm_max_ps(absPs(_mm_loadu_ps(input + i + 4)), p1);
    }
    const __m128 p = _mm_max_ps(p0, p1);
    for (int lane = 0; lane < 4; ++lane) peak = absMax(peak, horizontalLane(p, lane));
#endif
    for (; i < count; ++i) peak = absMax(peak, input[i]);
    return peak;
}

namespace {
template <uint32_t channels>
void peaksFixed(const float* input, uint32_t numberOfFrames, float* peaks) {
    float local[channels] = {};
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float* frame = input + static_cast<size_t>(f) * channels;
        for (uint32_t c = 0; c < channels; ++c) local[c] = absMax(local[c], frame[c]);
    }
    for (uint32_t c = 0; c < channels; ++c) peaks[c] = local[c];
}
}  // namespace

void peakPerChannel(const float* input, uint32_t numberOfChannels, uint32_t numberOfFrames,
                    float* peaks) {
    if (!input || !peaks || numberOfChannels == 0) return;
    switch (numberOfChannels) {
        case 1: peaks[0] = peakAbs(input, numberOfFrames); return;
        case 2: peaksFixed<2>(input, numberOfFrames, peaks); return;
        case 4: peaksFixed<4>(input, numberOfFrames, peaks); return;
        case 8: peaksFixed<8>(input, numberOfFrames, peaks); return;
        case 16: peaksFixed<16>(input, numberOfFrames, peaks); return;
        case 32: peaksFixed<32>(input, numberOfFrames, peaks); return;
        default: break;
    }
    // Other layouts raise the caller's values.
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float* frame = input + static_cast<size_t>(f) * numberOfChannels;
        for (uint32_t c = 0; c < numberOfChannels; ++c) peaks[c] = absMax(peaks[c], frame[c]);
    }
}

bool hasNonFinite(const float* values, uint32_t count) {
    if (!values) return false;
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        found |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return found != 0;
}

float dotProduct(const float* a, const float* b, uint32_t count) {
    if (!a || !b) return 0.0f;
    // Sixteen partial sums in four groups of four lanes: element 16m + 4k + j adds
    // to lane j of group k. This order fixes the last bits of the result.
    const uint32_t blocks = count / 16;
    uint32_t i = 0;
    float lane[4];
#if QT_SAMPLE_SSE2
    __m128 g0 = _mm_setzero_ps(), g1 = _mm_setzero_ps(), g2 = _mm_setzero_ps(), g3 = _mm_setzero_ps();
    for (uint32_t m = 0; m < blocks; ++m, i += 16) {
        g0 = _mm_add_ps(g0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
        g1 = _mm_add_ps(g1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
        g2 = _mm_add_ps(g2, _mm_mul_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8)));
        g3 = _mm_add_ps(g3, _mm_mul_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12)));
    }
    __m128 combined = _mm_add_ps(_mm_add_ps(g0, g1), _mm_add_ps(g2, g3));
    for (; i + 4 <= count; i += 4)
        combined = _mm_add_ps(combined, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    _mm_storeu_ps(lane, combined);
#else
    float group[4][4] = {};
    for (uint32_t m = 0; m < blocks; ++m, i += 16)
        for (uint32_t k = 0; k < 4; ++k)
            for (uint32_t j = 0; j < 4; ++j) group[k][j] += a[i + 4 * k + j] * b[i + 4 * k + j];
    for (uint32_t j = 0; j < 4; ++j) lane[j] = (group[0][j] + group[1][j]) + (group[2][j] + group[3][j]);
    for (; i + 4 <= count; i += 4)
        for (uint32_t j = 0; j < 4; ++j) lane[j] += a[i + j] * b[i + j];
#endif
    for (uint32_t j = 0; i < count; ++i, ++j) lane[j] += a[i] * b[i];
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

// ---- Sample-format conversion --------------------------------------------------

void floatToInt16(const float* input, int16_t* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels) {
    if (!input || !output) return;
    const size_t n = sampleCount(numberOfFrames, numberOfChannels);
    size_t i = 0;
#if QT_SAMPLE_AVX2
    if (haveAvx2()) i = floatToInt16Avx2(input, output, n);
#endif
#if QT_SAMPLE_SSE2
    for (; i + 8 <= n; i += 8) {
        const __m128i lo = floatToInt16Lanes(_mm_loadu_ps(input + i));
        const __m128i hi = floatToInt16Lanes(_mm_loadu_ps(input + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i), nanCodesToZero(_mm_packs_epi32(lo, hi)));
    }
#endif
    for (; i < n; ++i) output[i] = sampleToInt16(input[i]);
}

void int16ToFloat(const int16_t* input, float* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels) {
    if (!input || !output) return;
    const size_t n = sampleCount(numberOfFrames, numberOfChannels);
    size_t i = 0;
#if QT_SAMPLE_AVX2
    if (haveAvx2()) i = int16ToFloatAvx2(input, output, n);
#endif
#if QT_SAMPLE_SSE2
    for (; i + 8 <= n; i += 8) {
        __m128 lo, hi;
        int16LanesToFloat(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i)), lo, hi);
        _mm_storeu_ps(output + i, lo);
        _mm_storeu_ps(output + i + 4, hi);
    }
#endif
    for (; i < n; ++i) output[i] = static_cast<float>(input[i]) * int16Scale;
}

void interleaveStereoToInt16(const float* left, const float* right, int16_t* output,
                             uint32_t numberOfFrames) {
    if (!left || !right || !output) return;
    uint32_t f = 0;
#if QT_SAMPLE_AVX2
    if (haveAvx2()) f = interleaveStereoToInt16Avx2(left, right, output, numberOfFrames);
#endif
#if QT_SAMPLE_SSE2
    for (; f + 8 <= numberOfFrames; f += 8) {
        const __m128i l = nanCodesToZero(_mm_packs_epi32(floatToInt16Lanes(_mm_loadu_ps(left + f)),
                                                         floatToInt16Lanes(_mm_loadu_ps(left + f + 4))));
        const __m128i r = nanCodesToZero(_mm_packs_epi32(floatToInt16Lanes(_mm_loadu_ps(right + f)),
                                                         floatToInt16Lanes(_mm_loadu_ps(right + f + 4))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 2 * f), _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 2 * f + 8), _mm_unpackhi_epi16(l, r));
    }
#endif
    for (; f < numberOfFrames; ++f) {
        output[2 * f] = sampleToInt16(left[f]);
        output[2 * f + 1] = sampleToInt16(right[f]);
    }
}

void int16StereoToFloatWithPeaks(const int16_t* input, float* output, uint32_t numberOfFrames,
                                 float* peaks) {
    if (!input || !output || !peaks) return;
    float peakL = 0.0f, peakR = 0.0f;
    uint32_t f = 0;
#if QT_SAMPLE_AVX2
    if (haveAvx2()) {
        float wide[2];
        f = int16StereoToFloatWithPeaksAvx2(input, output, numberOfFrames, wide);
        peakL = wide[0];
        peakR = wide[1];
    }
#endif
#if QT_SAMPLE_SSE2
    __m128 p = _mm_setzero_ps();  // lanes: L R L R
    for (; f + 4 <= numberOfFrames; f += 4) {
        __m128 lo, hi;
        int16LanesToFloat(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 2 * f)), lo, hi);
        _mm_storeu_ps(output + 2 * f, lo);
        _mm_storeu_ps(output + 2 * f + 4, hi);
        p = _mm_max_ps(p, _mm_max_ps(absPs(lo), absPs(hi)));
    }
    // Converted samples are never NaN, so fmax is a plain maximum here.
    peakL = std::fmax(peakL, std::fmax(horizontalLane(p, 0), horizontalLane(p, 2)));
    peakR = std::fmax(peakR, std::fmax(horizontalLane(p, 1), horizontalLane(p, 3)));
#endif
    for (; f < numberOfFrames; ++f) {
        const float l = static_cast<float>(input[2 * f]) * int16Scale;
        const float r = static_cast<float>(input[2 * f + 1]) * int16Scale;
        output[2 * f] = l;
        output[2 * f + 1] = r;
        peakL = absMax(peakL, l);
        peakR = absMax(peakR, r);
    }
    peaks[0] = peakL;
    peaks[1] = peakR;
}

void int8ToFloat(const int8_t* input, float* output, uint32_t numberOfFrames,
                 uint32_t numberOfChannels) {
    if (!input || !output) return;
    const size_t n = sampleCount(numberOfFrames, numberOfChannels);
    for (size_t i = 0; i < n; ++i) output[i] = static_cast<float>(input[i]) * (1.0f / 128.0f);
}

void floatToInt8(const float* input, int8_t* output, uint32_t numberOfFrames,
                 uint32_t numberOfChannels) {
    if (!input || !output) return;
    const size_t n = sampleCount(numberOfFrames, numberOfChannels);
    for (size_t i = 0; i < n; ++i) {
        // Scaling by 128 is exact, so clamping the product to [-128, 127] and then
        // truncating equals truncating and then saturating.
        float v = nanToZero(input[i] * 128.0f);
        v = (v < -128.0f) ? -128.0f : v;
        v = (v > 127.0f) ? 127.0f : v;
        output[i] = static_cast<int8_t>(static_cast<int32_t>(v));
    }
}

void int24ToFloat(const uint8_t* input, float* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels) {
    if (!input || !output) return;
    const size_t n = sampleCount(numberOfFrames, numberOfChannels);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = input + 3 * i;
        const uint32_t packed = static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 24;
        // The sample sits in the top 24 bits; the arithmetic shift sign-extends it.
        const int32_t value = static_cast<int32_t>(packed) >> 8;
        output[i] = static_cast<float>(value) * (1.0f / 8388608.0f);
    }
}

void floatToInt24(const float* input, uint8_t* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels) {
    if (!input || !output) return;
    const size_t n = sampleCount(numberOfFrames, numberOfChannels);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = static_cast<uint32_t>(sampleToInt32(input[i]));
        uint8_t* p = output + 3 * i;
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 24);
    }
}

void int32ToFloat(const int32_t* input, float* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels) {
    if (!input || !output) return;
    const size_t n = sampleCount(numberOfFrames, numberOfChannels);
    for (size_t i = 0; i < n; ++i) output[i] = static_cast<float>(input[i]) * (1.0f / 2147483648.0f);
}

void floatToInt32(const float* input, int32_t* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels) {
    if (!input || !output) return;
    const size_t n = sampleCount(numberOfFrames, numberOfChannels);
    for (size_t i = 0; i < n; ++i) output[i] = sampleToInt32(input[i]);
}

// ---- Interleaving and channel moves -------------------------------------------

void interleaveStereo(const float* left, const float* right, float* output,
                      uint32_t numberOfFrames) {
    if (!left || !right || !output) return;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        output[2 * f] = left[f];
        output[2 * f + 1] = right[f];
    }
}

void interleaveStereoAdd(const float* left, const float* right, float* output,
                         uint32_t numberOfFrames) {
    if (!left || !right || !output) return;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        output[2 * f] += left[f];
        output[2 * f + 1] += right[f];
    }
}

void interleaveStereoWithPeaks(const float* left, const float* right, float* output,
                               uint32_t numberOfFrames, float* peaks) {
    if (!left || !right || !output || !peaks) return;
    float peakL = 0.0f, peakR = 0.0f;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float l = left[f], r = right[f];
        output[2 * f] = l;
        output[2 * f + 1] = r;
        peakL = absMax(peakL, l);
        peakR = absMax(peakR, r);
    }
    peaks[0] = peakL;
    peaks[1] = peakR;
}

void deinterleaveStereo(const float* input, float* left, float* right, uint32_t numberOfFrames) {
    if (!input || !left || !right) return;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float l = input[2 * f], r = input[2 * f + 1];
        left[f] = l;
        right[f] = r;
    }
}

void deinterleaveStereoGain(const float* input, float* left, float* right,
                            uint32_t numberOfFrames, float gain) {
    if (!input || !left || !right) return;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float l = input[2 * f], r = input[2 * f + 1];
        left[f] = l * gain;
        right[f] = r * gain;
    }
}

void deinterleaveStereoAdd(const float* input, float* left, float* right,
                           uint32_t numberOfFrames) {
    if (!input || !left || !right) return;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float l = input[2 * f], r = input[2 * f + 1];
        left[f] += l;
        right[f] += r;
    }
}

void deinterleaveStereoGainAdd(const float* input, float* left, float* right,
                               uint32_t numberOfFrames, float gain) {
    if (!input || !left || !right) return;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float l = input[2 * f], r = input[2 * f + 1];
        left[f] += l * gain;
        right[f] += r * gain;
    }
}

namespace {
// True when `width` channels starting at channelIndex lie inside a frame of
// numberOfChannels channels (written so that no sum can wrap).
inline bool channelsFit(uint32_t channelIndex, uint32_t width, uint32_t numberOfChannels) {
    return numberOfChannels >= width && channelIndex <= numberOfChannels - width;
}

inline void copyFloats(float* output, const float* input, size_t count) {
    if (output != input && count > 0) std::memmove(output, input, count * sizeof(float));
}
}  // namespace

void writeChannel(const float* input, uint32_t channelIndex, float* output,
                  uint32_t numberOfChannels, uint32_t numberOfFrames) {
    if (!input || !output || !channelsFit(channelIndex, 1, numberOfChannels)) return;
    if (numberOfChannels == 1) {
        copyFloats(output, input, numberOfFrames);
        return;
    }
    for (uint32_t f = 0; f < numberOfFrames; ++f)
        output[static_cast<size_t>(f) * numberOfChannels + channelIndex] = input[f];
}

void readChannel(const float* input, uint32_t numberOfChannels, float* output,
                 uint32_t channelIndex, uint32_t numberOfFrames) {
    if (!input || !output || !channelsFit(channelIndex, 1, numberOfChannels)) return;
    if (numberOfChannels == 1) {
        copyFloats(output, input, numberOfFrames);
        return;
    }
    for (uint32_t f = 0; f < numberOfFrames; ++f)
        output[f] = input[static_cast<size_t>(f) * numberOfChannels + channelIndex];
}

void writeStereoPair(const float* input, uint32_t channelIndex, float* output,
                     uint32_t numberOfChannels, uint32_t numberOfFrames, float gain) {
    if (!input || !output || numberOfFrames == 0 || !channelsFit(channelIndex, 2, numberOfChannels))
        return;
    if (numberOfChannels == 2) {
        if (gain == 1.0f)
            copyFloats(output, input, static_cast<size_t>(numberOfFrames) * 2);
        else
            rampVolumeStereo(input, output, gain, gain, numberOfFrames);
        return;
    }
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        float* frame = output + static_cast<size_t>(f) * numberOfChannels + channelIndex;
        if (gain == 1.0f) {
            frame[0] = input[2 * f];
            frame[1] = input[2 * f + 1];
        } else {
            frame[0] = input[2 * f] * gain;
            frame[1] = input[2 * f + 1] * gain;
        }
    }
}

void readStereoPair(const float* input, uint32_t numberOfChannels, float* output,
                    uint32_t channelIndex, uint32_t numberOfFrames) {
    if (!input || !output || !channelsFit(channelIndex, 2, numberOfChannels)) return;
    if (numberOfChannels == 2) {
        copyFloats(output, input, static_cast<size_t>(numberOfFrames) * 2);
        return;
    }
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float* frame = input + static_cast<size_t>(f) * numberOfChannels + channelIndex;
        output[2 * f] = frame[0];
        output[2 * f + 1] = frame[1];
    }
}

// ---- Sums ----------------------------------------------------------------------

namespace {

// Interleaved (a, b) frames -> (a + b, a - b), times `scale` when it is not 1: the
// pair swapped within each frame gives b + ... on even lanes and the reversed
// difference on odd ones, so each lane does the plain loop's one operation on the
// same two operands in the same order.
#if QT_SAMPLE_SSE2
inline __m128 sumDifference4(__m128 v) {
    const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 odd = _mm_castsi128_ps(_mm_set_epi32(-1, 0, -1, 0));
    return _mm_or_ps(_mm_andnot_ps(odd, _mm_add_ps(v, swapped)), _mm_and_ps(odd, _mm_sub_ps(swapped, v)));
}

uint32_t sumDifferenceSse2(const float* input, float* output, uint32_t numberOfFrames, bool halve) {
    uint32_t f = 0;
    const __m128 half = _mm_set1_ps(0.5f);
    for (; f + 2 <= numberOfFrames; f += 2) {
        __m128 v = sumDifference4(_mm_loadu_ps(input + 2 * f));
        if (halve) v = _mm_mul_ps(v, half);
        _mm_storeu_ps(output + 2 * f, v);
    }
    return f;
}
#endif

#if QT_SAMPLE_AVX2
QT_TARGET_AVX2 uint32_t addBufferAvx2(const float* input, float* inOut, uint32_t count) {
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(inOut + i, _mm256_add_ps(_mm256_loadu_ps(inOut + i), _mm256_loadu_ps(input + i)));
    return i;
}

QT_TARGET_AVX2 uint32_t sumDifferenceAvx2(const float* input, float* output, uint32_t numberOfFrames, bool halve) {
    uint32_t f = 0;
    const __m256 half = _mm256_set1_ps(0.5f);
    for (; f + 4 <= numberOfFrames; f += 4) {
        const __m256 v = _mm256_loadu_ps(input + 2 * f);
        const __m256 swapped = _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
        __m256 result = _mm256_blend_ps(_mm256_add_ps(v, swapped), _mm256_sub_ps(swapped, v), 0xAA);
        if (halve) result = _mm256_mul_ps(result, half);
        _mm256_storeu_ps(output + 2 * f, result);
    }
    return f;
}
#endif

}  // namespace

void addBuffer(const float* input, float* inOut, uint32_t count) {
    if (!input || !inOut) return;
    uint32_t i = 0;
#if QT_SAMPLE_AVX2
    if (haveAvx2()) i = addBufferAvx2(input, inOut, count);
#endif
#if QT_SAMPLE_SSE2
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(inOut + i, _mm_add_ps(_mm_loadu_ps(inOut + i), _mm_loadu_ps(input + i)));
#endif
    for (; i < count; ++i) inOut[i] += input[i];
}

void addBuffers(const float* a, const float* b, float* output, uint32_t count) {
    if (!a || !b || !output) return;
    for (uint32_t i = 0; i < count; ++i) output[i] = a[i] + b[i];
}

void addFourBuffers(const float* a, const float* b, const float* c, const float* d,
                    float* output, uint32_t count) {
    if (!a || !b || !c || !d || !output) return;
    for (uint32_t i = 0; i < count; ++i) output[i] = ((a[i] + b[i]) + c[i]) + d[i];
}

void stereoToSumDifference(const float* input, float* output, uint32_t numberOfFrames) {
    if (!input || !output) return;
    uint32_t f = 0;
#if QT_SAMPLE_AVX2
    if (haveAvx2()) f = sumDifferenceAvx2(input, output, numberOfFrames, false);
#endif
#if QT_SAMPLE_SSE2
    f += sumDifferenceSse2(input + 2 * f, output + 2 * f, numberOfFrames - f, false);
#endif
    for (; f < numberOfFrames; ++f) {
        const float l = input[2 * f], r = input[2 * f + 1];
        output[2 * f] = l + r;
        output[2 * f + 1] = l - r;
    }
}

void sumDifferenceToStereo(const float* input, float* output, uint32_t numberOfFrames) {
    if (!input || !output) return;
    uint32_t f = 0;
#if QT_SAMPLE_AVX2
    if (haveAvx2()) f = sumDifferenceAvx2(input, output, numberOfFrames, true);
#endif
#if QT_SAMPLE_SSE2
    f += sumDifferenceSse2(input + 2 * f, output + 2 * f, numberOfFrames - f, true);
#endif
    for (; f < numberOfFrames; ++f) {
        const float s = input[2 * f], d = input[2 * f + 1];
        output[2 * f] = (s + d) * 0.5f;
        output[2 * f + 1] = (s - d) * 0.5f;
    }
}

// ---- Other ---------------------------------------------------------------------

namespace {
alignas(64) const float silence[silenceBufferSize] = {};
}

const float* silenceBuffer() { return silence; }

float noteToFrequency(int note) {
    return static_cast<float>(440.0 * std::pow(2.0, static_cast<double>(note) / 12.0));
}

int kitVersion() { return 20607; }

}  // namespace Quarrytone
