#include "kit/effects/Filter.h"
#include "kit/effects/FilterInternal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>

#include "kit/foundation/SampleUtilities.h"
#include "kit/foundation/Float4.h"

namespace Quarrytone {

namespace {

// Block coefficients: a 4 x 8 matrix stored column by column (float 4j + r is
// row r, column j). Columns: x3, x2, x1, x0, x[-1], x[-2], y[-1], y[-2]; rows:
// the four outputs y0..y3 of a step. Row 0 of columns 3..7 is (b0, b1, b2, c1, c2).
constexpr int matrixSize = 32;
constexpr int maxFadeFrames = 16;
constexpr uint32_t minimumDesignSamplerate = 4;

// History per channel: x[n-2], x[n-1], y[n-2], y[n-1].
enum HistoryIndex { Xm2 = 0, Xm1 = 1, Ym2 = 2, Ym1 = 3 };


// Expands design coefficients into block coefficients: the first row is the
// difference equation itself; each later row substitutes the rows before it for
// the outputs it needs, column by column, in float.
void expand(const float design[5], float* matrix) {
    const float b0 = design[0], b1 = design[1], b2 = design[2], c1 = design[3], c2 = design[4];
    float m[4][8] = {
        {0, 0, 0, b0, b1, b2, c1, c2},
        {0, 0, b0, b1, b2, 0, c2, 0},
        {0, b0, b1, b2, 0, 0, 0, 0},
        {b0, b1, b2, 0, 0, 0, 0, 0},
    };
    for (int j = 0; j < 8; ++j) {
        m[1][j] += c1 * m[0][j];
        m[2][j] += c1 * m[1][j] + c2 * m[0][j];
        m[3][j] += c1 * m[2][j] + c2 * m[1][j];
    }
    for (int j = 0; j < 8; ++j)
        for (int r = 0; r < 4; ++r) matrix[4 * j + r] = m[r][j];
}

inline float clampFloat(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// One step of four outputs: the sum runs over the columns in order, x3 first and
// y[-2] last.
inline v4 blockStep(const v4* c, v4 x3, v4 x2, v4 x1, v4 x0, v4 xm1, v4 xm2, v4 ym1, v4 ym2) {
    v4 y = c[0] * x3;
    y = y + c[1] * x2;
    y = y + c[2] * x1;
    y = y + c[3] * x0;
    y = y + c[4] * xm1;
    y = y + c[5] * xm2;
    y = y + c[6] * ym1;
    y = y + c[7] * ym2;
    return y;
}

// Block kernel, interleaved stereo; frames is a multiple of 4.
void blockKernelStereo(const float* matrix, float* history, const float* input, float* output,
                       uint32_t frames) {
    v4 c[8];
    for (int j = 0; j < 8; ++j) c[j] = load4(matrix + 4 * j);
    v4 xm2L = splat(history[Xm2]), xm1L = splat(history[Xm1]);
    v4 ym2L = splat(history[Ym2]), ym1L = splat(history[Ym1]);
    v4 xm2R = splat(history[4 + Xm2]), xm1R = splat(history[4 + Xm1]);
    v4 ym2R = splat(history[4 + Ym2]), ym1R = splat(history[4 + Ym1]);
    for (uint32_t f = 0; f < frames; f += 4) {
        const v4 a = load4(input + 2 * f);      // L0 R0 L1 R1
        const v4 b = load4(input + 2 * f + 4);  // L2 R2 L3 R3
        const v4 l0 = splat(a[0]), l1 = splat(a[2]), l2 = splat(b[0]), l3 = splat(b[2]);
        const v4 r0 = splat(a[1]), r1 = splat(a[3]), r2 = splat(b[1]), r3 = splat(b[3]);
        const v4 yL = blockStep(c, l3, l2, l1, l0, xm1L, xm2L, ym1L, ym2L);
        const v4 yR = blockStep(c, r3, r2, r1, r0, xm1R, xm2R, ym1R, ym2R);
        store4(output + 2 * f, v4{yL[0], yR[0], yL[1], yR[1]});
        store4(output + 2 * f + 4, v4{yL[2], yR[2], yL[3], yR[3]});
        xm2L = l2;
        xm1L = l3;
        xm2R = r2;
        xm1R = r3;
        ym2L = splat(yL[2]);
        ym1L = splat(yL[3]);
        ym2R = splat(yR[2]);
        ym1R = splat(yR[3]);
    }
    history[Xm2] = xm2L[0];
    history[Xm1] = xm1L[0];
    history[Ym2] = ym2L[0];
    history[Ym1] = ym1L[0];
    history[4 + Xm2] = xm2R[0];
    history[4 + Xm1] = xm1R[0];
    history[4 + Ym2] = ym2R[0];
    history[4 + Ym1] = ym1R[0];
}

// Block kernel, one channel; samples is a multiple of 4.
void blockKernelMono(const float* matrix, float* history, const float* input, float* output,
                     uint32_t samples) {
    v4 c[8];
    for (int j = 0; j < 8; ++j) c[j] = load4(matrix + 4 * j);
    v4 xm2 = splat(history[Xm2]), xm1 = splat(history[Xm1]);
    v4 ym2 = splat(history[Ym2]), ym1 = splat(history[Ym1]);
    for (uint32_t i = 0; i < samples; i += 4) {
        const v4 a = load4(input + i);
        const v4 x0 = splat(a[0]), x1 = splat(a[1]), x2 = splat(a[2]), x3 = splat(a[3]);
        const v4 y = blockStep(c, x3, x2, x1, x0, xm1, xm2, ym1, ym2);
        store4(output + i, y);
        xm2 = x2;
        xm1 = x3;
        ym2 = splat(y[2]);
        ym1 = splat(y[3]);
    }
    history[Xm2] = xm2[0];
    history[Xm1] = xm1[0];
    history[Ym2] = ym2[0];
    history[Ym1] = ym1[0];
}

// The direct recursion, one sample at a time on one channel (stride 1 or 2),
// summed in equation order. It leaves non-finite history alone.
void frameKernel(const float* matrix, float* h, const float* input, float* output,
                 uint32_t count, uint32_t stride) {
    const float b0 = matrix[12], b1 = matrix[16], b2 = matrix[20], c1 = matrix[24],
                c2 = matrix[28];
    float xm2 = h[Xm2], xm1 = h[Xm1], ym2 = h[Ym2], ym1 = h[Ym1];
    for (uint32_t i = 0; i < count; ++i) {
        const float x = input[i * stride];
        const float y = b0 * x + b1 * xm1 + b2 * xm2 + c1 * ym1 + c2 * ym2;
        output[i * stride] = y;
        xm2 = xm1;
        xm1 = x;
        ym2 = ym1;
        ym1 = y;
    }
    h[Xm2] = xm2;
    h[Xm1] = xm1;
    h[Ym2] = ym2;
    h[Ym1] = ym1;
}

// Zeroes history values that are not finite. Values beyond 1e30 go too: no
// audio signal comes near them, and a state that large would overflow the next
// block and carry one bad sample into it.
void cleanHistory(float* history, int count) {
    for (int i = 0; i < count; ++i)
        if (!(std::fabs(history[i]) <= 1e30f)) history[i] = 0.0f;
}

// Filters `frames` frames of Channels channels. The block kernel takes the leading
// multiple of 4 frames (stereo) or 8 samples (mono) and the per-frame kernel the
// rest. A block split into pieces passes finalPiece only with its last piece,
// whose history is then cleaned after the block kernel as for one whole block;
// earlier pieces are whole multiples of the kernel's step.
template <int Channels>
void filterFrames(const float* matrix, float* history, const float* input, float* output,
                  uint32_t frames, bool finalPiece = true) {
    if constexpr (Channels == 2) {
        const uint32_t blockFrames = frames & ~3u;
        blockKernelStereo(matrix, history, input, output, blockFrames);
        if (finalPiece) cleanHistory(history, 8);
        const uint32_t rest = frames - blockFrames;
        if (rest) {
            frameKernel(matrix, history, input + 2 * blockFrames, output + 2 * blockFrames, rest, 2);
            frameKernel(matrix, history + 4, input + 2 * blockFrames + 1,
                        output + 2 * blockFrames + 1, rest, 2);
            // A bad sample among the last frames must not reach the next call.
            if (finalPiece) cleanHistory(history, 8);
        }
    } else {
        const uint32_t blockSamples = frames & ~7u;
        blockKernelMono(matrix, history, input, output, blockSamples);
        if (finalPiece) cleanHistory(history, 4);
        const uint32_t rest = frames - blockSamples;
        if (rest) {
            frameKernel(matrix, history, input + blockSamples, output + blockSamples, rest, 1);
            if (finalPiece) cleanHistory(history, 4);
        }
    }
}

template <int Channels>
void crossfade(const float* a, const float* b, float* out, uint32_t frames) {
    if constexpr (Channels == 2)
        crossfadeStereo(a, b, out, 1.0f, 0.0f, 0.0f, 1.0f, frames);
    else
        crossfadeMono(a, b, out, 1.0f, 0.0f, 0.0f, 1.0f, frames);
}

// The bandwidth term alpha of BandPass, Notch and Peaking for a width in octaves:
// s sinh(x) with x = ln 2 / 2 x width x w / s, where w / s corrects the width
// for the bilinear warping. The prototype's Q is 1 / (2 sinh x). Once a band
// reaches past Nyquist the correction runs away (to infinity at Nyquist,
// overflowing before it), the Q falls towards 0, and the band swallows the
// spectrum: a notch cuts the whole signal, a band-pass falls silent (its peak
// gain is the Q) and a peaking band turns into a broadband gain. So x is held
// at asinh(5), a Q of 0.1: a band that lies below Nyquist never gets there (at
// five octaves x is at most 1.83 before its upper edge reaches Nyquist), and a
// band past Nyquist keeps that Q and narrows towards Nyquist.
double bandAlpha(double w, double s, double width) {
    constexpr double limit = 2.3124383412727525;  // asinh(5)
    const double x = 0.34657359027997264 * width * w / s;
    return s * std::sinh(x < limit ? x : limit);
}

// Design coefficients b0, b1, b2, c1, c2 of the seven designs, in double (some
// may come out non-finite).
void designDouble(int kind, double fs, double frequency, double gainDb, double resonance, double width,
                  double slope, double out[5]) {
    const double w = frequency / fs * 6.283185307179586;
    const double s = std::sin(w);
    const double k = std::cos(w);
    double b0 = 0, b1 = 0, b2 = 0, c1 = 0, c2 = 0;
    switch (kind) {
        case LowPass:
        case HighPass: {
            const double alpha = s / (20.0 * resonance);
            const double a0 = 1.0 + alpha;
            if (kind == LowPass) {
                b0 = (1.0 - k) / 2.0 / a0;
                b1 = (1.0 - k) / a0;
            } else {
                b0 = (1.0 + k) / 2.0 / a0;
                b1 = -(1.0 + k) / a0;
            }
            b2 = b0;
            c1 = 2.0 * k / a0;
            c2 = -(1.0 - alpha) / a0;
            break;
        }
        case BandPass:
        case Notch: {
            const double alpha = bandAlpha(w, s, width);
            const double a0 = 1.0 + alpha;
            if (kind == BandPass) {
                b0 = (s / 2.0) / a0;
                b1 = 0.0;
                b2 = -(s / 2.0) / a0;
            } else {
                b0 = 1.0 / a0;
                b1 = -2.0 * k / a0;
                b2 = 1.0 / a0;
            }
            c1 = 2.0 * k / a0;
            c2 = -(1.0 - alpha) / a0;
            break;
        }
        case Peaking: {
            const double alpha = bandAlpha(w, s, width);
            const double A = std::pow(10.0, gainDb * 0.025);
            const double a0 = 1.0 + alpha / A;
            b0 = (1.0 + alpha * A) / a0;
            b1 = -2.0 * k / a0;
            b2 = (1.0 - alpha * A) / a0;
            c1 = 2.0 * k / a0;
            c2 = -(1.0 - alpha / A) / a0;
            break;
        }
        case LowShelf:
        case HighShelf: {
            const double A = std::pow(10.0, gainDb * 0.025);
            const double beta = 2.0 * std::sqrt(A) * (s / 2.0) * std::sqrt((A + 1.0 / A) * (1.0 / slope - 1.0) + 2.0);
            if (kind == LowShelf) {
                const double a0 = (A + 1.0) + (A - 1.0) * k + beta;
                b0 = A * ((A + 1.0) - (A - 1.0) * k + beta) / a0;
                b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * k) / a0;
                b2 = A * ((A + 1.0) - (A - 1.0) * k - beta) / a0;
                c1 = 2.0 * ((A - 1.0) + (A + 1.0) * k) / a0;
                c2 = -((A + 1.0) + (A - 1.0) * k - beta) / a0;
            } else {
                const double a0 = (A + 1.0) - (A - 1.0) * k + beta;
                b0 = A * ((A + 1.0) + (A - 1.0) * k + beta) / a0;
                b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * k) / a0;
                b2 = A * ((A + 1.0) + (A - 1.0) * k - beta) / a0;
                c1 = -2.0 * ((A - 1.0) - (A + 1.0) * k) / a0;
                c2 = -((A + 1.0) - (A - 1.0) * k - beta) / a0;
            }
            break;
        }
        default: break;
    }
    out[0] = b0;
    out[1] = b1;
    out[2] = b2;
    out[3] = c1;
    out[4] = c2;
}

// Magnitudes from here on round to an infinite float.
constexpr double floatOverflow = 0x1.ffffffp127;

// Rounded to float; a value that is not finite in float (NaN, or beyond the
// float range, which would round to infinity) becomes 0.
void roundDesign(const double values[5], float out[5]) {
    for (int i = 0; i < 5; ++i)
        out[i] = std::fabs(values[i]) < floatOverflow ? static_cast<float>(values[i]) : 0.0f;
}

// The roots of z^2 - a z - b.
void quadraticRoots(double a, double b, std::complex<double> roots[2]) {
    const double disc = a * a + 4.0 * b;
    if (disc >= 0.0) {
        const double r = std::sqrt(disc);
        const double larger = a >= 0.0 ? 0.5 * (a + r) : 0.5 * (a - r);
        roots[0] = larger;
        roots[1] = larger != 0.0 ? -b / larger : 0.0;
    } else {
        const double im = 0.5 * std::sqrt(-disc);
        roots[0] = {0.5 * a, im};
        roots[1] = {0.5 * a, -im};
    }
}

// What a float coefficient set does to the poles the kernels run with.
enum class PoleCheck {
    Sound,
    TooNearNyquist,  // a pole on the Nyquist side (negative real part) is at fault
    TooNearZero,     // a pole on the DC side decays too slowly
};

// Every pole of the float coefficients must decay by at least this much per
// second: a pole on the DC side is what a design at a low frequency asks for (a
// resonance at 1 Hz rings for seconds, one at 0.01 Hz for minutes), and one
// whose time constant exceeds 1000 seconds is taken as the rounding having put
// it on the circle.
constexpr double slowestDecayPerSecond = 0.001;
// A pole on the Nyquist side (negative real part) is an artefact of a
// frequency, resonance or shelf pushed against Nyquist by the bilinear warping:
// at the cap a design rings near half the sample rate for seconds (in double
// already), and in float its poles move by more than their distance from the
// circle. It must decay by 5 nepers (43 dB) per second. Where both poles lie on
// the Nyquist side (a low-pass, high-pass or shelf near Nyquist) they must
// decay by 20 per second, which keeps them 20 / rate from the circle: at a
// parameter change the old history meets the new coefficients, and such a pair,
// bunched up against z = -1, turns the smooth difference between the old and
// the new output into a burst near Nyquist of up to about 1 / (e x distance)
// times that difference.
constexpr double nyquistDecayPerSecond = 5.0;
constexpr double nyquistPairDecayPerSecond = 20.0;

// A change while the filter runs hands the history (the last two inputs and
// outputs) to the new coefficients. That history belongs to the old design; the
// new design answers the difference between it and its own with its natural
// response. Within 2 % of the rate below Nyquist the designs bunch their poles
// against z = -1, a few tens of nepers per second from the circle, and there
// that response to a smooth difference grows for about 1 / (1 - r) frames
// before it decays: up to about 1 / (e (1 - r)) times the difference, hundreds
// of times the input for a jump from 1 kHz to the cap. So a change into such a
// design starts the new coefficients from rest (inputs and outputs 0: the
// history the new design has for an input that begins now), which gives no more
// than the design's own output; the one-block crossfade from the old
// coefficients covers the onset. Further from Nyquist the carried history is
// the better guess, and the change goes on with it.
constexpr double nearNyquistFraction = 0.48;  // of the rate

// Checks the float coefficients (design set and block matrix) as the kernels
// use them: the per-frame recursion's poles p and the block kernel's four-frame
// transition, whose eigenvalues are p^4 up to the float rounding of the matrix.
PoleCheck checkPoles(const double designed[5], const float rounded[5], const float* matrix, double fs) {
    for (int i = 0; i < 5; ++i)
        if (!(std::fabs(designed[i]) < floatOverflow)) return PoleCheck::TooNearNyquist;
    std::complex<double> p[2], lambda[2];
    quadraticRoots(rounded[3], rounded[4], p);
    // Block transition (y[-1], y[-2]) -> (y3, y2): rows y3 and y2 of columns y[-1] and y[-2].
    const double t11 = matrix[4 * 6 + 3], t12 = matrix[4 * 7 + 3];
    const double t21 = matrix[4 * 6 + 2], t22 = matrix[4 * 7 + 2];
    quadraticRoots(t11 + t22, -(t11 * t22 - t12 * t21), lambda);

    // The eigenvalue that stands for each pole: the one nearer its fourth power.
    const std::complex<double> p4[2] = {p[0] * p[0] * p[0] * p[0], p[1] * p[1] * p[1] * p[1]};
    const int first = std::abs(lambda[0] - p4[0]) + std::abs(lambda[1] - p4[1]) <=
                              std::abs(lambda[1] - p4[0]) + std::abs(lambda[0] - p4[1])
                          ? 0
                          : 1;
    const double lambdaRadius[2] = {std::abs(lambda[first]), std::abs(lambda[1 - first])};
    const bool nyquistSide[2] = {p[0].real() < 0.0, p[1].real() < 0.0};
    const double nyquistRate = nyquistSide[0] && nyquistSide[1] ? nyquistPairDecayPerSecond : nyquistDecayPerSecond;
    for (int i = 0; i < 2; ++i) {
        const double limit = std::exp(-(nyquistSide[i] ? nyquistRate : slowestDecayPerSecond) / fs);
        if (!(std::abs(p[i]) <= limit) || !(lambdaRadius[i] <= limit * limit * limit * limit))
            return nyquistSide[i] ? PoleCheck::TooNearNyquist : PoleCheck::TooNearZero;
    }
    return PoleCheck::Sound;
}

struct DesignRequest {
    int kind;
    double fs;
    double gainDb, resonance, width, slope;
};

// Designs at `frequency` into `matrix` and checks the result. With `neighbours`,
// when the floats nearest to the design put a pole where it must not be, the
// feedback coefficients c1 and c2 are tried one and two floats either side
// (nearest first): near a double pole the rounding alone moves the poles by
// about the square root of a float step, and a neighbouring float often keeps
// them where the design has them.
PoleCheck designAt(const DesignRequest& r, double frequency, float* matrix, bool neighbours = false) {
    double designed[5];
    designDouble(r.kind, r.fs, frequency, r.gainDb, r.resonance, r.width, r.slope, designed);
    float rounded[5];
    roundDesign(designed, rounded);
    expand(rounded, matrix);
    const PoleCheck nearest = checkPoles(designed, rounded, matrix, r.fs);
    if (nearest == PoleCheck::Sound || !neighbours) return nearest;
    static constexpr int steps[4] = {1, -1, 2, -2};
    for (int size = 1; size <= 2; ++size) {
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) {
                const int s1 = i == 0 ? 0 : steps[i - 1], s2 = j == 0 ? 0 : steps[j - 1];
                if (std::max(std::abs(s1), std::abs(s2)) != size) continue;
                float moved[5] = {rounded[0], rounded[1], rounded[2], rounded[3], rounded[4]};
                for (int k = 0; k < std::abs(s1); ++k)
                    moved[3] = std::nextafter(moved[3], s1 > 0 ? INFINITY : -INFINITY);
                for (int k = 0; k < std::abs(s2); ++k)
                    moved[4] = std::nextafter(moved[4], s2 > 0 ? INFINITY : -INFINITY);
                expand(moved, matrix);
                if (checkPoles(designed, moved, matrix, r.fs) == PoleCheck::Sound) return PoleCheck::Sound;
            }
        }
    }
    expand(rounded, matrix);
    return nearest;
}

// The block coefficients of a design at `frequency`, or, when its float poles
// are not sound, of the same design at the nearest frequency towards the middle
// of the band whose poles are: below, when a pole on the Nyquist side was at
// fault, else above. Returns false (matrix unspecified) when no frequency
// between 1 Hz and 1 Hz below Nyquist gives sound poles, which happens only at
// rates far below any audio rate.
bool designSound(const DesignRequest& r, double frequency, float* matrix) {
    const PoleCheck first = designAt(r, frequency, matrix, true);
    if (first == PoleCheck::Sound) return true;
    const double nyquist = 0.5 * r.fs;
    // The search runs on the distance from Nyquist (downwards) or on the
    // frequency itself (upwards): the distance doubles until the design is
    // sound, then the interval between the last unsound and the first sound
    // distance is halved (geometrically) eight times, to within 0.3 % of the
    // distance.
    const bool down = first == PoleCheck::TooNearNyquist;
    const double farthest = nyquist - 1.0;
    double unsound = down ? nyquist - frequency : frequency;
    if (!(unsound > 0.0) || !(unsound < farthest)) return false;
    auto at = [&](double distance) { return down ? nyquist - distance : distance; };
    double sound = 0.0;
    while (unsound < farthest) {
        const double next = std::fmin(2.0 * unsound, farthest);
        if (designAt(r, at(next), matrix) == PoleCheck::Sound) {
            sound = next;
            break;
        }
        unsound = next;
    }
    if (sound == 0.0) return false;
    for (int i = 0; i < 8; ++i) {
        const double middle = std::sqrt(unsound * sound);
        if (designAt(r, at(middle), matrix) == PoleCheck::Sound)
            sound = middle;
        else
            unsound = middle;
    }
    return designAt(r, at(sound), matrix) == PoleCheck::Sound;
}

}  // namespace

struct alignas(16) Filter::State {
    float dry[matrixSize];           // first (up to 16) input frames of a fade call
    float coefficients[matrixSize];  // in use by the kernels
    float pending[matrixSize];       // last design or assignCoefficients
    float history[8];                // left x[n-2], x[n-1], y[n-2], y[n-1], then right
    float frequencyInUse;
    float gainInUse;
    float resonanceInUse;
    float widthInUse;
    float slopeInUse;
    uint32_t samplerateInUse;
    FxSwitch fxSwitch;
    int8_t typeInUse;  // `type` at the last change, as a byte; 100 forces the first change
    int32_t design;    // the design in force: 0..6, or Custom
    // The pending coefficients are a design above nearNyquistFraction of the
    // rate (within 2 % of the rate below Nyquist): a change into them starts
    // them from rest.
    bool pendingNearNyquist = false;
    bool restartsNearNyquist = true;  // false only through FilterTestAccess
};

Filter::Filter(FilterType filterType, uint32_t initialSamplerate)
    : FX(initialSamplerate),
      frequency(1000.0f),
      gain(0.0f),
      resonance(1.0f),
      octaveWidth(1.0f),
      slope(0.001f),
      type(filterType),
      state(new State()),
      crossfadeBuffers(new (std::nothrow) float[4 * crossfadePieceFrames]()) {
    switch (filterType) {
        case LowPass:
        case HighPass: resonance = 0.5f; break;
        case BandPass:
        case Notch: octaveWidth = 0.4f; break;
        case LowShelf:
        case HighShelf:
            gain = -6.0f;
            slope = 1.0f;
            break;
        case Peaking:
            gain = 12.0f;
            octaveWidth = 0.4f;
            break;
        default: break;
    }
    state->typeInUse = 100;
    state->design = Custom;
}

Filter::~Filter() = default;

void Filter::assignCoefficients(float b0, float b1, float b2, float c1, float c2) {
    const float design[5] = {b0, b1, b2, c1, c2};
    expand(design, state->pending);
    state->pendingNearNyquist = false;
}

// Compares the public fields (each read once) with the values of the last design;
// on a change of a field the design in force uses, clamps the fields, writes the
// clamped values back and designs the pending coefficients. Returns whether the
// call counts as a change.
bool Filter::detectChangeAndDesign() {
    State& st = *state;
    const uint32_t sr = samplerate;
    const FilterType t = type;
    const float f = frequency;
    const float g = gain;
    const float r = resonance;
    const float w = octaveWidth;
    const float s = slope;

    bool changed = false;
    if (static_cast<int32_t>(st.typeInUse) != static_cast<int32_t>(t) || st.samplerateInUse != sr) {
        st.typeInUse = static_cast<int8_t>(t);
        // Only the seven designs run as such; every other value is Custom, also
        // when its low byte happens to be 0..6.
        st.design = (t >= LowPass && t <= Peaking) ? static_cast<int32_t>(t) : Custom;
        st.samplerateInUse = sr;
        changed = true;
    } else if (f != st.frequencyInUse) {
        changed = true;
    } else {
        switch (st.design) {
            case LowPass:
            case HighPass: changed = r != st.resonanceInUse; break;
            case BandPass:
            case Notch: changed = w != st.widthInUse; break;
            case LowShelf:
            case HighShelf: changed = s != st.slopeInUse || g != st.gainInUse; break;
            case Peaking: changed = w != st.widthInUse || g != st.gainInUse; break;
            default: break;
        }
    }
    if (!changed || st.design == Custom) return changed;
    // Below 4 Hz the cap (samplerate / 2 - 1 in unsigned arithmetic) is 0 or wraps
    // round, and every design would put its poles on or outside the unit circle.
    // Such rates design nothing; the coefficients in force stay, as they do for a
    // parameter that is not finite.
    if (st.samplerateInUse < minimumDesignSamplerate) return changed;

    const float cap = static_cast<float>(st.samplerateInUse / 2u - 1u);
    float fc = f, gc = g, rc = r, wc = w, sc = s;
    switch (st.design) {
        case LowPass:
        case HighPass:
            if (!std::isfinite(f) || !std::isfinite(r)) return changed;
            if (r < -1000.0f) {
                fc = clampFloat(f, 0.01f, cap);
                rc = clampFloat(r + 1000.0f, 0.01f, 1.0f);
            } else {
                fc = clampFloat(f, 1.0f, cap);
                rc = clampFloat(r, 0.01f, 1.0f);
            }
            resonance.writeBack(r, rc);
            st.resonanceInUse = rc;
            break;
        case BandPass:
        case Notch:
            if (!std::isfinite(f) || !std::isfinite(w)) return changed;
            fc = clampFloat(f, 1.0f, cap);
            wc = clampFloat(w, 0.05f, 5.0f);
            octaveWidth.writeBack(w, wc);
            st.widthInUse = wc;
            break;
        case LowShelf:
        case HighShelf:
            if (!std::isfinite(f) || !std::isfinite(s) || !std::isfinite(g)) return changed;
            fc = clampFloat(f, 1.0f, cap);
            sc = clampFloat(s, 0.001f, 1.0f);
            gc = clampFloat(g, -96.0f, 24.0f);
            slope.writeBack(s, sc);
            gain.writeBack(g, gc);
            st.slopeInUse = sc;
            st.gainInUse = gc;
            break;
        case Peaking:
            if (!std::isfinite(f) || !std::isfinite(w) || !std::isfinite(g)) return changed;
            fc = clampFloat(f, 1.0f, cap);
            wc = clampFloat(w, 0.05f, 5.0f);
            gc = clampFloat(g, -96.0f, 24.0f);
            octaveWidth.writeBack(w, wc);
            gain.writeBack(g, gc);
            st.widthInUse = wc;
            st.gainInUse = gc;
            break;
        default: return changed;
    }
    frequency.writeBack(f, fc);
    st.frequencyInUse = fc;

    // The design runs in double from the clamped values. Its float coefficients
    // must keep every pole inside the unit circle (and those on the Nyquist side
    // decaying); where the requested frequency cannot give that, the design uses
    // the nearest frequency that does. The fields keep the clamped values.
    const DesignRequest request{st.design, static_cast<double>(static_cast<float>(st.samplerateInUse)),
                                static_cast<double>(gc), static_cast<double>(rc),
                                static_cast<double>(wc), static_cast<double>(sc)};
    float matrix[matrixSize];
    if (designSound(request, static_cast<double>(fc), matrix)) {
        std::memcpy(st.pending, matrix, sizeof matrix);
        st.pendingNearNyquist = static_cast<double>(fc) > nearNyquistFraction * request.fs;
    }
    return changed;
}

template <int Channels>
bool Filter::run(const float* input, float* output, uint32_t numberOfFrames) {
    State& st = *state;
    st.fxSwitch.step(enabled);
    if (!input || !output || numberOfFrames == 0) return false;

    bool changed = detectChangeAndDesign();
    const FxSwitchState mode = st.fxSwitch.state;
    const uint32_t floatsPerFrame = Channels;
    uint32_t framesToFilter = numberOfFrames;
    uint32_t fade = 0;

    switch (mode) {
        case FxSwitchState::Off:
            if (changed) std::memcpy(st.coefficients, st.pending, sizeof st.coefficients);
            return false;
        case FxSwitchState::SwitchingOff:
            fade = numberOfFrames < maxFadeFrames ? numberOfFrames : maxFadeFrames;
            framesToFilter = fade;
            std::memcpy(st.dry, input, fade * floatsPerFrame * sizeof(float));
            break;
        case FxSwitchState::SwitchingOn:
            std::memset(st.history, 0, sizeof st.history);
            fade = numberOfFrames < maxFadeFrames ? numberOfFrames : maxFadeFrames;
            std::memcpy(st.dry, input, fade * floatsPerFrame * sizeof(float));
            if (changed) {
                std::memcpy(st.coefficients, st.pending, sizeof st.coefficients);
                changed = false;
            }
            break;
        default: break;  // On (a Filter never enters Tail)
    }

    if (!changed || fade != 0) {
        filterFrames<Channels>(st.coefficients, st.history, input, output, framesToFilter);
    } else {
        // Parameter change while on: old coefficients on a copy of the history
        // into A, new ones on the history itself into B, A fading out and B in
        // across the block. The copy is dropped; the history goes on with B.
        float* bufferA = crossfadeBuffers.get();
        if (!bufferA) return false;
        float* bufferB = bufferA + 2 * crossfadePieceFrames;
        const uint32_t pieceFrames = 2 * crossfadePieceFrames / Channels;
        // With identical coefficient sets both runs give the same samples; one run
        // feeds both sides of the crossfade.
        const bool same = std::memcmp(st.coefficients, st.pending, sizeof st.coefficients) == 0;
        float historyCopy[8];
        std::memcpy(historyCopy, st.history, sizeof historyCopy);
        if (!same && st.pendingNearNyquist && st.restartsNearNyquist)
            std::memset(st.history, 0, sizeof st.history);

        if (numberOfFrames <= pieceFrames) {
            filterFrames<Channels>(st.coefficients, historyCopy, input, bufferA, numberOfFrames);
            if (same) {
                std::memcpy(st.history, historyCopy, sizeof historyCopy);
                bufferB = bufferA;
            } else {
                filterFrames<Channels>(st.pending, st.history, input, bufferB, numberOfFrames);
            }
            crossfade<Channels>(bufferA, bufferB, output, numberOfFrames);
        } else {
            // A long block goes in pieces that continue one ramp over the whole
            // block: the same start gains, the same per-frame steps (1 / frames)
            // and the same running sums as one crossfade over the whole block.
            const float ramp = 1.0f / static_cast<float>(numberOfFrames);
            float stepA = (0.0f - 1.0f) * ramp;
            float stepB = (1.0f - 0.0f) * ramp;
            if (!std::isfinite(stepA)) stepA = 0.0f;
            if (!std::isfinite(stepB)) stepB = 0.0f;
            float gainA = 1.0f, gainB = 0.0f;
            for (uint32_t done = 0; done < numberOfFrames;) {
                const uint32_t left = numberOfFrames - done;
                const uint32_t n = left < pieceFrames ? left : pieceFrames;
                const bool last = done + n == numberOfFrames;
                const float* in = input + done * floatsPerFrame;
                float* out = output + done * floatsPerFrame;
                filterFrames<Channels>(st.coefficients, historyCopy, in, bufferA, n, last);
                const float* sideB = bufferA;
                if (!same) {
                    filterFrames<Channels>(st.pending, st.history, in, bufferB, n, last);
                    sideB = bufferB;
                }
                for (uint32_t i = 0; i < n; ++i) {
                    for (uint32_t c = 0; c < floatsPerFrame; ++c) {
                        const uint32_t k = i * floatsPerFrame + c;
                        out[k] = bufferA[k] * gainA + sideB[k] * gainB;
                    }
                    gainA = gainA + stepA;
                    gainB = gainB + stepB;
                }
                done += n;
            }
            if (same) std::memcpy(st.history, historyCopy, sizeof historyCopy);
        }
    }

    if (changed) std::memcpy(st.coefficients, st.pending, sizeof st.coefficients);

    if (mode == FxSwitchState::SwitchingOff) {
        st.fxSwitch.state = FxSwitchState::Off;
        const float step = 1.0f / static_cast<float>(fade);
        float g = 1.0f;
        for (uint32_t j = 0; j < fade; ++j) {
            const float dryWeight = 1.0f - g;
            for (uint32_t c = 0; c < floatsPerFrame; ++c) {
                const uint32_t k = j * floatsPerFrame + c;
                output[k] = output[k] * g + st.dry[k] * dryWeight;
            }
            g = g - step;
        }
        if (numberOfFrames > fade && output != input)
            std::memmove(output + fade * floatsPerFrame, input + fade * floatsPerFrame,
                         (numberOfFrames - fade) * floatsPerFrame * sizeof(float));
        std::memset(st.history, 0, sizeof st.history);
    } else if (mode == FxSwitchState::SwitchingOn) {
        st.fxSwitch.state = FxSwitchState::On;
        const float step = 1.0f / static_cast<float>(fade);
        float g = 0.0f;
        for (uint32_t j = 0; j < fade; ++j) {
            const float dryWeight = 1.0f - g;
            for (uint32_t c = 0; c < floatsPerFrame; ++c) {
                const uint32_t k = j * floatsPerFrame + c;
                output[k] = output[k] * g + st.dry[k] * dryWeight;
            }
            g = g + step;
        }
    }
    return true;
}

bool Filter::process(const float* input, float* output, uint32_t numberOfFrames) {
    return run<2>(input, output, numberOfFrames);
}

bool Filter::processMono(const float* input, float* output, uint32_t numberOfFrames) {
    return run<1>(input, output, numberOfFrames);
}

const float* FilterTestAccess::coefficientsInUse(const Filter& filter) {
    return filter.state->coefficients;
}

void FilterTestAccess::setRestartsNearNyquist(Filter& filter, bool restarts) {
    filter.state->restartsNearNyquist = restarts;
}

}  // namespace Quarrytone
