// Phase arithmetic in turns shared by the time stretcher's frame loop and its
// partial models (TimeStretcherRender.cpp and the TimeStretcher*.cpp files of
// the models).

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kit/timestretch/FFT.h"

namespace Quarrytone::stretchTurns {

// x + 0.5 truncated toward zero.
inline float deviation(float x) { return std::trunc(x + 0.5f); }

// A phase step of dphi turns, whole turns added or taken so that it lies
// nearest the step expected.
inline float unwrapStep(float dphi, float expected) { return dphi + deviation(expected - dphi); }

// Into [-0.5, 0.5] turns, so that phases that advance every frame keep their
// float precision however long a stream runs.
inline float wrapTurns(float x) { return x - std::rint(x); }

// The analysis of a pitch shift takes its angles from an arctangent within
// 1.2e-5 radians instead of the fast one of the transform interface (within
// about 0.01): the propagation multiplies each analysis phase step by the
// shift's ratio, and up to four times the fast angle's error would put
// sidebands at about -40 dB around every shifted partial.

// atan(t) / (2 pi) for 0 <= t <= 1: an odd polynomial of degree 9.
inline constexpr float kArctangentTurns[5] = {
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

}  // namespace Quarrytone::stretchTurns
