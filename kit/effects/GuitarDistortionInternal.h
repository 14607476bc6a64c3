#pragma once
// The guitar amplifier's building blocks, shared by GuitarDistortion.cpp, its
// tests and its benchmark. Not part of the kit's public surface.

#include <cstdint>

#include "kit/effects/FX.h"
#include "kit/effects/Filter.h"

namespace Quarrytone {

class GuitarDistortion;

// Design coefficients in the Filter sign convention:
// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + c1 y[n-1] + c2 y[n-2].
struct BiquadCoefficients {
    float b0, b1, b2, c1, c2;
};

// In place on count floats (2 x frames for stereo): x becomes
// gain x (0.7409 c - 0.0602679 c^3) with c = min(2, max(-2, x)), so every input
// of magnitude 2 or more gives 0.9996568 x gain with its sign, and a NaN counts
// as -2. The two products with gain are formed once per call.
void cubicSoftClip(float* samples, uint32_t count, float gain);

// Distortion sound 1's drive filter: the bilinear transform (without
// prewarping, K = 2 x samplerate) of H(s) = (s^2 + gamma s + alpha) /
// (s^2 + beta s + alpha) with r1 = 100000 x, r2 = 100000 (1 - x) + 4700 and
// x = 2 x drive limited to 0.00001 .. 1, in single precision. The upper limit
// keeps r2 >= 4700, so that both poles stay inside the unit circle.
BiquadCoefficients sound1DriveCoefficients(float drive, uint32_t samplerate);

// Distortion sound 2's drive filter, in single precision, with
// r = 56000 + 1000000 x and x = 2 x drive raised to 0.00001 when smaller.
BiquadCoefficients sound2DriveCoefficients(float drive, uint32_t samplerate);

// A look inside a GuitarDistortion for tests and benchmarks.
struct GuitarDistortionTestAccess {
    // Filter 0 (bass high-pass), 1 (treble low-pass), 2..6 (Marshall), 7..10
    // (V-Twin), 11..14 (ADA), 15..16 (sound 1), 17..19 (sound 2), 20..24 (bands).
    static Filter& filter(GuitarDistortion& effect, int index);
    static FxSwitchState switchState(const GuitarDistortion& effect);
};

}  // namespace Quarrytone
