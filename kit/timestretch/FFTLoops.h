#pragma once
// The per-bin loops around the transform libraries: moving the split arrays into
// and out of the libraries' interleaved layouts, and the polar conversions with the
// fast angles of FFT.h.
//
// Each loop has a plain form, an SSE2 form and an AVX2 form; vectorPath() (kit/
// foundation/VectorPath.h) picks one per call. The vector forms do the plain form's
// float operations in the same order on four or eight bins at a time (the build
// forbids contraction), so all three give the same bits; the plain form is the
// definition the tests hold the others to. Counts are any non-negative number (the
// transforms use multiples of 16). None of them allocates.

#include <cstdint>

namespace Quarrytone::fftLoops {

// The constants of one angle unit (piValue 0 means radians).
struct AngleUnit {
    float quarter;        // pi/4 in the unit
    float threeQuarters;  // 3 pi/4 in the unit
    float polyScale;      // unit / pi (1 for radians)
    float toHalfTurns;    // pi / unit (1/pi for radians)

    explicit AngleUnit(float piValue);
};

// The fast arctangent of FFT.h in the given unit, and the fast sine of u half-turns:
// the definitions every form follows.
float arctangent(float y, float x, const AngleUnit& unit);
float sineHalfTurns(float u);

// pairs[2n] = real[n], pairs[2n+1] = imaginary[n], n < count.
void interleave(const float* real, const float* imaginary, float* pairs, int32_t count);

// real[n] = scale x pairs[2n], imaginary[n] = scale x pairs[2n+1], n < count.
void deinterleave(const float* pairs, float* real, float* imaginary, int32_t count, float scale);

// From interleaved bins X[k] (k < count): magnitude[k] = |2 X[k]| (the square root
// of re^2 + im^2 of the doubled bin) and phase[k] = arctangent(2 Im, 2 Re).
void binsToPolar(const float* pairs, float* magnitude, float* phase, int32_t count, const AngleUnit& unit);

// pairs[2k], pairs[2k+1] = magnitude[k] x (cos, sin) of phase[k] by the fast sine:
// u = phase x toHalfTurns, cos = sine(u + 0.5), sin = sine(u); k < count.
void polarToBins(const float* magnitude, const float* phase, float* pairs, int32_t count, const AngleUnit& unit);

}  // namespace Quarrytone::fftLoops
