#include "kit/timestretch/FFT.h"

#include <kissfft/kiss_fftr.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Every per-bin loop below has a plain form and, on x86-64, an SSE2 form. Both do
// the same float operations in the same order (the build forbids contraction), so
// they give identical results; the plain form is the reference the tests hold the
// vector form to. KISS transforms always run from one buffer into another: run in
// place, KISS allocates a temporary buffer on every call.

namespace Quarrytone {

namespace {

constexpr double piDouble = 3.14159265358979323846;

// The constants of one angle unit (piValue 0 means radians).
struct AngleUnit {
    float quarter;        // pi/4 in the unit
    float threeQuarters;  // 3 pi/4 in the unit
    float polyScale;      // unit / pi (1 for radians)
    float toHalfTurns;    // pi / unit (1/pi for radians)

    explicit AngleUnit(float piValue) {
        const double unit = piValue == 0.0f ? piDouble : static_cast<double>(piValue);
        quarter = static_cast<float>(unit * 0.25);
        threeQuarters = static_cast<float>(unit * 0.75);
        polyScale = piValue == 0.0f ? 1.0f : static_cast<float>(unit / piDouble);
        toHalfTurns = static_cast<float>(1.0 / unit);
    }
};

inline float arctangentIn(float y, float x, const AngleUnit& unit) {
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
    const float angle = base + (0.1963f * (e * e * e) - 0.9817f * e) * unit.polyScale;
    return y < 0.0f ? -angle : angle;
}

inline kiss_fft_cpx* binsOf(void* bins) { return static_cast<kiss_fft_cpx*>(bins); }

#if defined(__SSE2__)

inline __m128 select(__m128 mask, __m128 ifTrue, __m128 ifFalse) {
    return _mm_or_ps(_mm_and_ps(mask, ifTrue), _mm_andnot_ps(mask, ifFalse));
}

inline __m128 signMask() { return _mm_set1_ps(-0.0f); }

// rintf in the default rounding mode, lane by lane, without a trip through int32:
// below 2^23 adding and removing 2^23 rounds to the nearest integer (ties to even);
// from 2^23 on (and for NaN) the value is already what rintf gives.
inline __m128 nearestInteger(__m128 v) {
    const __m128 two23 = _mm_set1_ps(8388608.0f);
    const __m128 magnitude = _mm_andnot_ps(signMask(), v);
    const __m128 rounded = _mm_sub_ps(_mm_add_ps(magnitude, two23), two23);
    const __m128 small = _mm_cmplt_ps(magnitude, two23);
    return _mm_or_ps(select(small, rounded, magnitude), _mm_and_ps(signMask(), v));
}

inline __m128 sineVector(__m128 u) {
    const __m128 m = nearestInteger(_mm_mul_ps(u, _mm_set1_ps(0.5f)));
    const __m128 r = _mm_sub_ps(u, _mm_mul_ps(_mm_set1_ps(2.0f), m));
    const __m128 s = _mm_sub_ps(r, _mm_mul_ps(r, _mm_andnot_ps(signMask(), r)));
    return _mm_mul_ps(s, _mm_add_ps(_mm_set1_ps(3.1f),
                                    _mm_mul_ps(_mm_set1_ps(3.6f), _mm_andnot_ps(signMask(), s))));
}

inline __m128 arctangentVector(__m128 y, __m128 x, const AngleUnit& unit) {
    const __m128 c = _mm_add_ps(_mm_andnot_ps(signMask(), y), _mm_set1_ps(1e-10f));
    const __m128 negativeX = _mm_cmplt_ps(x, _mm_setzero_ps());
    const __m128 numerator = select(negativeX, _mm_add_ps(c, x), _mm_sub_ps(x, c));
    const __m128 denominator = select(negativeX, _mm_sub_ps(c, x), _mm_add_ps(x, c));
    const __m128 e = _mm_div_ps(numerator, denominator);
    const __m128 base = select(negativeX, _mm_set1_ps(unit.threeQuarters), _mm_set1_ps(unit.quarter));
    const __m128 cube = _mm_mul_ps(_mm_mul_ps(e, e), e);
    const __m128 poly = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.1963f), cube),
                                   _mm_mul_ps(_mm_set1_ps(0.9817f), e));
    const __m128 angle = _mm_add_ps(base, _mm_mul_ps(poly, _mm_set1_ps(unit.polyScale)));
    const __m128 negativeY = _mm_cmplt_ps(y, _mm_setzero_ps());
    return _mm_xor_ps(angle, _mm_and_ps(negativeY, signMask()));
}

#endif

// time[2n] = real[n], time[2n+1] = imaginary[n], n < half.
void interleave(const float* __restrict real, const float* __restrict imaginary,
                float* __restrict time, int32_t half) {
#if defined(__SSE2__)
    for (int32_t n = 0; n < half; n += 4) {
        const __m128 a = _mm_loadu_ps(real + n);
        const __m128 b = _mm_loadu_ps(imaginary + n);
        _mm_storeu_ps(time + 2 * n, _mm_unpacklo_ps(a, b));
        _mm_storeu_ps(time + 2 * n + 4, _mm_unpackhi_ps(a, b));
    }
#else
    for (int32_t n = 0; n < half; ++n) {
        time[2 * n] = real[n];
        time[2 * n + 1] = imaginary[n];
    }
#endif
}

// real[n] = scale x pairs[2n], imaginary[n] = scale x pairs[2n+1], n < half.
void deinterleave(const float* __restrict pairs, float* __restrict real,
                  float* __restrict imaginary, int32_t half, float scale) {
#if defined(__SSE2__)
    const __m128 factor = _mm_set1_ps(scale);
    for (int32_t n = 0; n < half; n += 4) {
        const __m128 p = _mm_loadu_ps(pairs + 2 * n);
        const __m128 q = _mm_loadu_ps(pairs + 2 * n + 4);
        _mm_storeu_ps(real + n, _mm_mul_ps(_mm_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)), factor));
        _mm_storeu_ps(imaginary + n, _mm_mul_ps(_mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)), factor));
    }
#else
    for (int32_t n = 0; n < half; ++n) {
        real[n] = pairs[2 * n] * scale;
        imaginary[n] = pairs[2 * n + 1] * scale;
    }
#endif
}

// From the bins X[0..half-1]: magnitude = |2X|, phase = angle of 2X.
void binsToPolar(const float* __restrict pairs, float* __restrict magnitude,
                 float* __restrict phase, int32_t half, const AngleUnit& unit) {
#if defined(__SSE2__)
    const __m128 two = _mm_set1_ps(2.0f);
    for (int32_t k = 0; k < half; k += 4) {
        const __m128 p = _mm_loadu_ps(pairs + 2 * k);
        const __m128 q = _mm_loadu_ps(pairs + 2 * k + 4);
        const __m128 re = _mm_mul_ps(_mm_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)), two);
        const __m128 im = _mm_mul_ps(_mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)), two);
        _mm_storeu_ps(magnitude + k,
                      _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
        _mm_storeu_ps(phase + k, arctangentVector(im, re, unit));
    }
#else
    for (int32_t k = 0; k < half; ++k) {
        const float re = pairs[2 * k] * 2.0f;
        const float im = pairs[2 * k + 1] * 2.0f;
        magnitude[k] = std::sqrt(re * re + im * im);
        phase[k] = arctangentIn(im, re, unit);
    }
#endif
}

// bins[k] = magnitude[k] x (cos, sin) of phase[k], k < half.
void polarToBins(const float* __restrict magnitude, const float* __restrict phase,
                 float* __restrict pairs, int32_t half, const AngleUnit& unit) {
#if defined(__SSE2__)
    const __m128 toHalfTurns = _mm_set1_ps(unit.toHalfTurns);
    const __m128 quarterTurn = _mm_set1_ps(0.5f);
    for (int32_t k = 0; k < half; k += 4) {
        const __m128 mag = _mm_loadu_ps(magnitude + k);
        const __m128 u = _mm_mul_ps(_mm_loadu_ps(phase + k), toHalfTurns);
        const __m128 re = _mm_mul_ps(mag, sineVector(_mm_add_ps(u, quarterTurn)));
        const __m128 im = _mm_mul_ps(mag, sineVector(u));
        _mm_storeu_ps(pairs + 2 * k, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(pairs + 2 * k + 4, _mm_unpackhi_ps(re, im));
    }
#else
    for (int32_t k = 0; k < half; ++k) {
        const float u = phase[k] * unit.toHalfTurns;
        pairs[2 * k] = magnitude[k] * fastCosine(u);
        pairs[2 * k + 1] = magnitude[k] * fastSine(u);
    }
#endif
}

// The calling thread's contexts for the context-free calls, made on first use.
FFTContext* threadContext(int32_t logSize) {
    thread_local std::array<std::unique_ptr<FFTContext>, FFTContext::maxLogSize + 1> contexts;
    std::unique_ptr<FFTContext>& context = contexts[static_cast<size_t>(logSize)];
    if (!context) context = std::make_unique<FFTContext>(logSize);
    return context.get();
}

bool inRange(int32_t logSize) {
    return logSize >= FFTContext::minLogSize && logSize <= FFTContext::maxLogSize;
}

}  // namespace

FFTContext::FFTContext(int32_t logSize) : log2Size(logSize) {
    if (!inRange(logSize)) return;
    const int32_t n = 1 << logSize;
    forwardConfig = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    inverseConfig = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    time = static_cast<float*>(std::aligned_alloc(64, static_cast<size_t>(n) * sizeof(float)));
    // N/2 + 1 bins, rounded up to whole 64-byte lines for aligned_alloc.
    const size_t binBytes = (static_cast<size_t>(n / 2 + 1) * sizeof(kiss_fft_cpx) + 63) & ~size_t{63};
    bins = std::aligned_alloc(64, binBytes);
    if (!forwardConfig || !inverseConfig || !time || !bins) std::abort();
}

FFTContext::~FFTContext() {
    if (forwardConfig) kiss_fftr_free(forwardConfig);
    if (inverseConfig) kiss_fftr_free(inverseConfig);
    std::free(time);
    std::free(bins);
}

void realFFT(FFTContext& context, float* real, float* imaginary, bool forward) {
    if (!context.valid() || !real || !imaginary) return;
    const int32_t half = 1 << (context.log2Size - 1);
    kiss_fft_cpx* bins = binsOf(context.bins);
    float* pairs = reinterpret_cast<float*>(bins);
    if (forward) {
        interleave(real, imaginary, context.time, half);
        kiss_fftr(context.forwardConfig, context.time, bins);
        deinterleave(pairs, real, imaginary, half, 2.0f);
        imaginary[0] = 2.0f * bins[half].r;  // Nyquist beside DC
    } else {
        interleave(real, imaginary, pairs, half);
        bins[0].i = 0.0f;
        bins[half].r = imaginary[0];
        bins[half].i = 0.0f;
        kiss_fftri(context.inverseConfig, bins, context.time);
        deinterleave(context.time, real, imaginary, half, 1.0f);
    }
}

void polarFFT(FFTContext& context, float* magnitude, float* phase, bool forward, float piValue) {
    if (!context.valid() || !magnitude || !phase) return;
    const int32_t half = 1 << (context.log2Size - 1);
    const AngleUnit unit(piValue);
    kiss_fft_cpx* bins = binsOf(context.bins);
    float* pairs = reinterpret_cast<float*>(bins);
    if (forward) {
        interleave(magnitude, phase, context.time, half);
        kiss_fftr(context.forwardConfig, context.time, bins);
        binsToPolar(pairs, magnitude, phase, half, unit);
        magnitude[0] = 0.0f;
        phase[0] = 0.0f;
    } else {
        polarToBins(magnitude, phase, pairs, half, unit);
        bins[0].r = 0.0f;
        bins[0].i = 0.0f;
        bins[half].r = 0.0f;
        bins[half].i = 0.0f;
        kiss_fftri(context.inverseConfig, bins, context.time);
        deinterleave(context.time, magnitude, phase, half, 1.0f);
    }
}

void realFFT(float* real, float* imaginary, int32_t logSize, bool forward) {
    if (!inRange(logSize) || !real || !imaginary) return;
    realFFT(*threadContext(logSize), real, imaginary, forward);
}

void polarFFT(float* magnitude, float* phase, int32_t logSize, bool forward, float piValue) {
    if (!inRange(logSize) || !magnitude || !phase) return;
    polarFFT(*threadContext(logSize), magnitude, phase, forward, piValue);
}

float fastArctangent(float y, float x, float piValue) {
    return arctangentIn(y, x, AngleUnit(piValue));
}

float fastSine(float u) {
    const float m = std::rint(u * 0.5f);
    const float r = u - 2.0f * m;
    const float s = r - r * std::fabs(r);
    return s * (3.1f + 3.6f * std::fabs(s));
}

}  // namespace Quarrytone
