#include "kit/effects/Filter.h"
#include "kit/effects/FilterInternal.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

namespace {

// Block coefficients: a 4 x 8 matrix stored column by column (value 4j + r is
// row r, column j). Columns: x3, x2, x1, x0, x[-1], x[-2], y[-1], y[-2]; rows:
// the four outputs y0..y3 of a step. Row 0 of columns 3..7 is (b0, b1, b2, c1, c2).
// Coefficients, matrix and history are double: a design near 0 Hz puts its
// poles within a few millionths of z = 1, and float coefficients would move
// them by more than that (by the square root of a float step near a double
// pole), turning a 3 Hz low-pass into a gain of 100 dB.
constexpr int matrixSize = 32;
constexpr int maxFadeFrames = 16;
constexpr uint32_t minimumDesignSamplerate = 4;

// History per channel: x[n-2], x[n-1], y[n-2], y[n-1].
enum HistoryIndex { Xm2 = 0, Xm1 = 1, Ym2 = 2, Ym1 = 3 };

typedef double v2d __attribute__((vector_size(16)));
typedef float v2f __attribute__((vector_size(8)));
typedef float v4f __attribute__((vector_size(16)));

// Four floats widened to two pairs of doubles (floats 0, 1 and 2, 3), and two
// pairs rounded back to four floats. With Keep the four floats are copied to
// `keep` as well.
template <bool Keep>
inline void loadPairs(const float* p, float* keep, v2d& low, v2d& high) {
#if defined(__SSE2__)
    // One conversion instruction per pair (the compiler widens element by element).
    const __m128 f = _mm_loadu_ps(p);
    if constexpr (Keep) _mm_storeu_ps(keep, f);
    low = (v2d)_mm_cvtps_pd(f);
    high = (v2d)_mm_cvtps_pd(_mm_movehl_ps(f, f));
#else
    v4f f;
    std::memcpy(&f, p, sizeof f);
    if constexpr (Keep) std::memcpy(keep, &f, sizeof f);
    low = __builtin_convertvector(__builtin_shufflevector(f, f, 0, 1), v2d);
    high = __builtin_convertvector(__builtin_shufflevector(f, f, 2, 3), v2d);
#endif
}
inline void storePairs(float* p, v2d low, v2d high) {
    const v2f a = __builtin_convertvector(low, v2f), b = __builtin_convertvector(high, v2f);
    const v4f f = __builtin_shufflevector(a, b, 0, 1, 2, 3);
    std::memcpy(p, &f, sizeof f);
}
inline v2d pair(double x) { return v2d{x, x}; }

// Expands design coefficients into block coefficients: the first row is the
// difference equation itself; each later row substitutes the rows before it for
// the outputs it needs, column by column.
void expand(const double design[5], double* matrix) {
    const double b0 = design[0], b1 = design[1], b2 = design[2], c1 = design[3], c2 = design[4];
    double m[4][8] = {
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

// Block kernel, interleaved stereo; frames is a multiple of 4. Each vector holds
// one value of the left and of the right channel, so the four frames of a step
// come straight from the input without shuffles. Each output sums its row over
// the columns in order (x3 first, y[-2] last), leaving out the entries that are
// zero by construction (row r has none before column 3 - r). With Keep the
// input is copied to `keep` as it is read.
template <bool Keep>
void blockKernelStereo(const double* m, double* history, const float* input, float* output,
                       uint32_t frames, float* keep) {
    const v2d k03 = pair(m[12]), k04 = pair(m[16]), k05 = pair(m[20]), k06 = pair(m[24]), k07 = pair(m[28]);
    const v2d k12 = pair(m[9]), k13 = pair(m[13]), k14 = pair(m[17]), k15 = pair(m[21]), k16 = pair(m[25]),
              k17 = pair(m[29]);
    const v2d k21 = pair(m[6]), k22 = pair(m[10]), k23 = pair(m[14]), k24 = pair(m[18]), k25 = pair(m[22]),
              k26 = pair(m[26]), k27 = pair(m[30]);
    const v2d k30 = pair(m[3]), k31 = pair(m[7]), k32 = pair(m[11]), k33 = pair(m[15]), k34 = pair(m[19]),
              k35 = pair(m[23]), k36 = pair(m[27]), k37 = pair(m[31]);
    v2d xm2 = {history[Xm2], history[4 + Xm2]}, xm1 = {history[Xm1], history[4 + Xm1]};
    v2d ym2 = {history[Ym2], history[4 + Ym2]}, ym1 = {history[Ym1], history[4 + Ym1]};
    for (uint32_t f = 0; f < frames; f += 4) {
        v2d x0, x1, x2, x3;
        loadPairs<Keep>(input + 2 * f, Keep ? keep + 2 * f : nullptr, x0, x1);
        loadPairs<Keep>(input + 2 * f + 4, Keep ? keep + 2 * f + 4 : nullptr, x2, x3);
        v2d y0 = k03 * x0;
        y0 = y0 + k04 * xm1;
        y0 = y0 + k05 * xm2;
        y0 = y0 + k06 * ym1;
        y0 = y0 + k07 * ym2;
        v2d y1 = k12 * x1;
        y1 = y1 + k13 * x0;
        y1 = y1 + k14 * xm1;
        y1 = y1 + k15 * xm2;
        y1 = y1 + k16 * ym1;
        y1 = y1 + k17 * ym2;
        v2d y2 = k21 * x2;
        y2 = y2 + k22 * x1;
        y2 = y2 + k23 * x0;
        y2 = y2 + k24 * xm1;
        y2 = y2 + k25 * xm2;
        y2 = y2 + k26 * ym1;
        y2 = y2 + k27 * ym2;
        v2d y3 = k30 * x3;
        y3 = y3 + k31 * x2;
        y3 = y3 + k32 * x1;
        y3 = y3 + k33 * x0;
        y3 = y3 + k34 * xm1;
        y3 = y3 + k35 * xm2;
        y3 = y3 + k36 * ym1;
        y3 = y3 + k37 * ym2;
        storePairs(output + 2 * f, y0, y1);
        storePairs(output + 2 * f + 4, y2, y3);
        xm2 = x2;
        xm1 = x3;
        ym2 = y2;
        ym1 = y3;
    }
    history[Xm2] = xm2[0];
    history[Xm1] = xm1[0];
    history[Ym2] = ym2[0];
    history[Ym1] = ym1[0];
    history[4 + Xm2] = xm2[1];
    history[4 + Xm1] = xm1[1];
    history[4 + Ym2] = ym2[1];
    history[4 + Ym1] = ym1[1];
}

// Block kernel, one channel; samples is a multiple of 4. One vector holds rows
// 0 and 1, another rows 2 and 3; rows 0 and 1 leave out columns x3 and x2,
// which are zero for both. With Keep the input is copied to `keep`.
template <bool Keep>
void blockKernelMono(const double* m, double* history, const float* input, float* output,
                     uint32_t samples, float* keep) {
    v2d top[8], bottom[8];
    for (int j = 0; j < 8; ++j) {
        top[j] = v2d{m[4 * j], m[4 * j + 1]};
        bottom[j] = v2d{m[4 * j + 2], m[4 * j + 3]};
    }
    v2d xm2 = pair(history[Xm2]), xm1 = pair(history[Xm1]);
    v2d ym2 = pair(history[Ym2]), ym1 = pair(history[Ym1]);
    for (uint32_t i = 0; i < samples; i += 4) {
        v2d a, b;
        loadPairs<Keep>(input + i, Keep ? keep + i : nullptr, a, b);
        const v2d x0 = pair(a[0]), x1 = pair(a[1]), x2 = pair(b[0]), x3 = pair(b[1]);
        v2d t = top[2] * x1;
        t = t + top[3] * x0;
        t = t + top[4] * xm1;
        t = t + top[5] * xm2;
        t = t + top[6] * ym1;
        t = t + top[7] * ym2;
        v2d u = bottom[0] * x3;
        u = u + bottom[1] * x2;
        u = u + bottom[2] * x1;
        u = u + bottom[3] * x0;
        u = u + bottom[4] * xm1;
        u = u + bottom[5] * xm2;
        u = u + bottom[6] * ym1;
        u = u + bottom[7] * ym2;
        storePairs(output + i, t, u);
        xm2 = x2;
        xm1 = x3;
        ym2 = pair(u[0]);
        ym1 = pair(u[1]);
    }
    history[Xm2] = xm2[0];
    history[Xm1] = xm1[0];
    history[Ym2] = ym2[0];
    history[Ym1] = ym1[0];
}

// The direct recursion, one sample at a time on one channel (stride 1 or 2),
// summed in equation order. It leaves non-finite history alone.
void frameKernel(const double* matrix, double* h, const float* input, float* output,
                 uint32_t count, uint32_t stride) {
    const double b0 = matrix[12], b1 = matrix[16], b2 = matrix[20], c1 = matrix[24], c2 = matrix[28];
    double xm2 = h[Xm2], xm1 = h[Xm1], ym2 = h[Ym2], ym1 = h[Ym1];
    for (uint32_t i = 0; i < count; ++i) {
        const double x = input[i * stride];
        const double y = b0 * x + b1 * xm1 + b2 * xm2 + c1 * ym1 + c2 * ym2;
        output[i * stride] = static_cast<float>(y);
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
void cleanHistory(double* history, int count) {
    for (int i = 0; i < count; ++i)
        if (!(std::fabs(history[i]) <= 1e30)) history[i] = 0.0;
}

// A new design started from rest answers the first input with a start
// transient of its own, which the design run from long before never has, and
// which can exceed its steady output by 20 dB. So a filter keeps its recent
// input, and a change that starts new coefficients afresh runs them from rest
// over as much of it as their slowest pole needs to fall by 60 dB (and two
// frames more for the inputs they take): their history is then what it would
// have been had they run all along, up to a trace 60 dB below that transient.
// The input is kept in a ring of this many floats: 16384 stereo frames
// (0.37 s at 44.1 kHz), or twice as many mono samples. A design slower than
// that starts on all the ring holds.
constexpr uint32_t inputRingFloats = 32768;
// Room past the end of the ring for one step of the block kernel (4 stereo
// frames, 8 mono samples), which it writes through; the frames there then go
// to the front.
constexpr uint32_t inputRingSpareFloats = 8;

// The recent input of a filter. The block kernel copies its input into the
// ring as it reads it (a store per four floats, which costs next to nothing
// beside the arithmetic, where a copy of its own would read the block again).
struct RecentInput {
    float* samples = nullptr;  // the ring: inputRingFloats + inputRingSpareFloats floats, or null
    uint32_t write = 0;        // frame of the next input
    uint32_t frames = 0;       // frames held since the history was last cleared
    int channels = 0;          // the layout of the frames held

    void clear() {
        write = 0;
        frames = 0;
    }
    template <int Channels>
    void add(uint32_t count) {
        constexpr uint32_t capacity = inputRingFloats / Channels;
        frames = count < capacity - frames ? frames + count : capacity;
    }
};

// Filters `frames` frames of Channels channels. The block kernel takes the leading
// multiple of 4 frames (stereo) or 8 samples (mono) and the per-frame kernel the
// rest. A block split into pieces passes finalPiece only with its last piece,
// whose history is then cleaned after the block kernel as for one whole block;
// earlier pieces are whole multiples of the kernel's step. With `recent` (and
// its ring there) the input is kept in it as well; the block kernel then runs
// in stretches that end where the ring does, each a whole number of steps from
// the start, so the output is the same as without.
template <int Channels>
void filterFrames(const double* matrix, double* history, const float* input, float* output,
                  uint32_t frames, bool finalPiece = true, RecentInput* recent = nullptr) {
    constexpr uint32_t step = Channels == 2 ? 4 : 8;
    constexpr uint32_t capacity = inputRingFloats / Channels;
    const uint32_t blockFrames = frames & ~(step - 1);
    auto blockKernel = [&](const float* in, float* out, uint32_t n, float* keep) {
        if constexpr (Channels == 2) {
            if (keep)
                blockKernelStereo<true>(matrix, history, in, out, n, keep);
            else
                blockKernelStereo<false>(matrix, history, in, out, n, nullptr);
        } else {
            if (keep)
                blockKernelMono<true>(matrix, history, in, out, n, keep);
            else
                blockKernelMono<false>(matrix, history, in, out, n, nullptr);
        }
    };
    if (recent && !recent->samples) recent = nullptr;
    if (recent && recent->channels != Channels) {
        recent->channels = Channels;
        recent->clear();
    }
    if (!recent) {
        blockKernel(input, output, blockFrames, nullptr);
    } else {
        for (uint32_t done = 0; done < blockFrames;) {
            uint32_t n = (capacity + step - recent->write) & ~(step - 1);
            if (n > blockFrames - done) n = blockFrames - done;
            blockKernel(input + Channels * done, output + Channels * done, n, recent->samples + Channels * recent->write);
            recent->write += n;
            if (recent->write >= capacity) {
                recent->write -= capacity;
                std::memcpy(recent->samples, recent->samples + inputRingFloats, Channels * recent->write * sizeof(float));
            }
            done += n;
        }
    }
    if (finalPiece) cleanHistory(history, 4 * Channels);
    const uint32_t rest = frames - blockFrames;
    if (rest) {
        const float* in = input + Channels * blockFrames;
        float* out = output + Channels * blockFrames;
        if (recent) {
            // Kept first: the output may overwrite the input.
            for (uint32_t i = 0; i < rest; ++i) {
                std::memcpy(recent->samples + Channels * recent->write, in + Channels * i, Channels * sizeof(float));
                recent->write = recent->write + 1 < capacity ? recent->write + 1 : 0;
            }
        }
        for (int c = 0; c < Channels; ++c) frameKernel(matrix, history + 4 * c, in + c, out + c, rest, Channels);
        // A bad sample among the last frames must not reach the next call.
        if (finalPiece) cleanHistory(history, 4 * Channels);
    }
    if (recent) recent->add<Channels>(frames);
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

// Coefficients from here on are no audio filter (they would overflow a float
// signal at once).
constexpr double coefficientLimit = 0x1.ffffffp127;

// A coefficient that is not finite, or beyond the float range, becomes 0.
void cleanDesign(const double values[5], double out[5]) {
    for (int i = 0; i < 5; ++i) out[i] = std::fabs(values[i]) < coefficientLimit ? values[i] : 0.0;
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

// What a coefficient set does to the poles the kernels run with.
enum class PoleCheck {
    Sound,
    TooNearNyquist,  // a pole on the Nyquist side (negative real part) is at fault
    TooNearZero,     // a pole on the DC side decays too slowly
};

// Every pole on the DC side must decay by at least this much per second. The
// designs themselves go down to about 0.0008 (a -96 dB high shelf of slope
// 0.001 at 1 Hz, a time constant of 20 minutes), and double coefficients place
// their poles where the formulas do; this catches only a pole that rounding
// put on or past the circle.
constexpr double slowestDecayPerSecond = 1e-4;
// A pole on the Nyquist side (negative real part) is an artefact of a
// frequency, resonance or shelf pushed against Nyquist by the bilinear warping:
// at the cap a design rings near half the sample rate for seconds. It must
// decay by 5 nepers (43 dB) per second; where both poles lie on the Nyquist
// side (a low-pass, high-pass or shelf near Nyquist) by 20 per second, which
// keeps the pair 20 / rate from the circle.
constexpr double nyquistDecayPerSecond = 5.0;
constexpr double nyquistPairDecayPerSecond = 20.0;

// Checks a coefficient set (design coefficients and block matrix) as the
// kernels use it: the per-frame recursion's poles p and the block kernel's
// four-frame transition, whose eigenvalues are p^4 up to rounding.
PoleCheck checkPoles(const double design[5], const double* matrix, double fs) {
    std::complex<double> p[2], lambda[2];
    quadraticRoots(design[3], design[4], p);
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

// Designs at `frequency` into `design` and `matrix` and checks the result.
PoleCheck designAt(const DesignRequest& r, double frequency, double design[5], double* matrix) {
    double designed[5];
    designDouble(r.kind, r.fs, frequency, r.gainDb, r.resonance, r.width, r.slope, designed);
    for (int i = 0; i < 5; ++i)
        if (!(std::fabs(designed[i]) < coefficientLimit)) return PoleCheck::TooNearNyquist;
    cleanDesign(designed, design);
    expand(design, matrix);
    return checkPoles(design, matrix, r.fs);
}

// The design and block coefficients of a design at `frequency`, or, when its
// poles are not sound, of the same design at the nearest frequency towards the
// middle of the band whose poles are: below, when a pole on the Nyquist side
// was at fault, else above. Returns false (outputs unspecified) when no
// frequency between 1 Hz and 1 Hz below Nyquist gives sound poles, which
// happens only at rates far below any audio rate. `frequency` becomes the
// frequency used.
bool designSound(const DesignRequest& r, double& frequency, double design[5], double* matrix) {
    const PoleCheck first = designAt(r, frequency, design, matrix);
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
        if (designAt(r, at(next), design, matrix) == PoleCheck::Sound) {
            sound = next;
            break;
        }
        unsound = next;
    }
    if (sound == 0.0) return false;
    for (int i = 0; i < 8; ++i) {
        const double middle = std::sqrt(unsound * sound);
        if (designAt(r, at(middle), design, matrix) == PoleCheck::Sound)
            sound = middle;
        else
            unsound = middle;
    }
    frequency = at(sound);
    return designAt(r, frequency, design, matrix) == PoleCheck::Sound;
}

// How a coefficient set rings out from its outputs alone. With no further
// input (and the inputs before it 0), the recursion e[n] = c1 e[n-1] + c2 e[n-2]
// from e[-1] = y1, e[-2] = y2 gives the energy sum over n >= 0 of e[n]^2 =
// p y1^2 + 2 q y1 y2 + r y2^2 (the solution of W = A'WA + C'C for the
// recursion's state matrix A and output row C). {p, q, r} are stored; a set
// whose poles are not inside the circle rings without end (infinity).
struct Ring {
    double p = 0.0, q = 0.0, r = 0.0;
};

// u = sum of h[n]^2 of the all-pole recursion 1 / (1 - c1 z^-1 - c2 z^-2).
double allPoleEnergy(double c1, double c2) {
    return (1.0 - c2) / ((1.0 + c2) * (1.0 - c2 - c1) * (1.0 - c2 + c1));
}

Ring ringOf(double c1, double c2) {
    const double u = allPoleEnergy(c1, c2);
    Ring ring;
    if (!(u >= 1.0) || !std::isfinite(u) || !(std::fabs(c2) < 1.0)) {
        ring.p = ring.r = INFINITY;
        return ring;
    }
    ring.p = u - 1.0;
    ring.q = c1 * c2 * u / (1.0 - c2);
    ring.r = c2 * c2 * u;
    return ring;
}

double ringEnergy(const Ring& ring, double y1, double y2) {
    return ring.p * y1 * y1 + 2.0 * ring.q * y1 * y2 + ring.r * y2 * y2;
}

// The energy of what block coefficients `m` (with `ring` of their feedback)
// give from one channel's history `h` with no further input: the first two
// outputs still take the last inputs, the rest is the recursion ringing out.
double tailEnergy(const double* m, const Ring& ring, const double* h) {
    const double b1 = m[16], b2 = m[20], c1 = m[24], c2 = m[28];
    const double e0 = b1 * h[Xm1] + b2 * h[Xm2] + c1 * h[Ym1] + c2 * h[Ym2];
    const double e1 = b2 * h[Xm1] + c1 * e0 + c2 * h[Ym1];
    return e0 * e0 + e1 * e1 + ringEnergy(ring, e1, e0);
}

// The energy of a coefficient set's impulse response: the power of its output
// for white noise of unit power. Written as b0 plus a strictly proper part
// (beta1 z^-1 + beta2 z^-2) / (1 - c1 z^-1 - c2 z^-2), whose energy takes the
// autocorrelation r0 = u, r1 = c1 u / (1 - c2) of the recursion (allPoleEnergy),
// grouped so that no large terms cancel when the poles crowd z = 1 (c1 > 0) or
// z = -1. Infinite or not a number when a pole is not inside the circle.
double noiseEnergy(const double d[5]) {
    const double b0 = d[0], c1 = d[3], c2 = d[4];
    const double beta1 = d[1] + b0 * c1, beta2 = d[2] + b0 * c2;
    if (!(std::fabs(c2) < 1.0) || !(std::fabs(c1) < 1.0 - c2)) return INFINITY;
    const double u = allPoleEnergy(c1, c2);
    if (c1 >= 0.0) {
        // u - r1 = 1 / ((1 + c2) (1 - c2 + c1))
        const double sum = beta1 + beta2;
        return b0 * b0 + sum * sum * u - 2.0 * beta1 * beta2 / ((1.0 + c2) * (1.0 - c2 + c1));
    }
    // u + r1 = 1 / ((1 + c2) (1 - c2 - c1))
    const double difference = beta1 - beta2;
    return b0 * b0 + difference * difference * u + 2.0 * beta1 * beta2 / ((1.0 + c2) * (1.0 - c2 - c1));
}

// A change while the filter runs hands the history of the old coefficients to
// the new ones: their output is then their answer to the input since the
// change plus the tail that history gives them. When the old and new designs
// are near each other (a sweep, a small turn of a knob), that tail goes on
// smoothly from the old one, and keeping the history keeps the output smooth.
// The designs are far apart when the new coefficients answer the old history
// with a tail of more than this many times, or less than a this-many-th of,
// the energy of the old coefficients' own tail (a shelf cut by 120 dB, a
// corner moved by decades, poles bunched against z = -1 or z = 1 that turn a
// smooth history into a burst or a slow offset), or when the two designs'
// outputs for white noise differ in power by as much (a resonance taken out:
// the history then holds the old design's level, ten times the new one's,
// while both tails from it may be alike). The old history is then no guess of
// the new design's own, and the new coefficients start afresh (see
// warmStartFrames); the one-block crossfade from the old coefficients covers
// the onset.
constexpr double restartTailRatio = 4.0;

constexpr double warmStartFall = 6.907755278982137;  // 60 dB in nepers

// Frames a coefficient set needs to run over the recent input to reach its own
// history: its slowest pole falling by 60 dB, plus two. 0 when a pole is on or
// outside the unit circle: such a set has no history of its own.
uint32_t warmStartFrames(double c1, double c2) {
    std::complex<double> p[2];
    quadraticRoots(c1, c2, p);
    const double radius = std::abs(p[0]) > std::abs(p[1]) ? std::abs(p[0]) : std::abs(p[1]);
    if (!(radius < 1.0)) return 0;
    const double frames = warmStartFall / -std::log(radius);  // 0 for poles at 0
    return frames < inputRingFloats ? static_cast<uint32_t>(std::ceil(frames)) + 2u : inputRingFloats;
}

}  // namespace

struct alignas(16) Filter::State {
    double coefficients[matrixSize];  // in use by the kernels
    double pending[matrixSize];       // last design or assignCoefficients
    double history[8];                // left x[n-2], x[n-1], y[n-2], y[n-1], then right
    float dry[matrixSize];            // first (up to 16) input frames of a fade call
    Ring ring;                        // of the coefficients in use
    Ring pendingRing;                 // of the pending coefficients
    double noise = 0.0;               // noiseEnergy of the coefficients in use
    double pendingNoise = 0.0;        // of the pending coefficients
    uint32_t pendingWarmFrames = 0;   // warmStartFrames of the pending coefficients
    // The recent input, its ring in the allocation of the crossfade buffers.
    RecentInput recent;
    double designedFrequency = 0.0;   // the frequency the last design used (0: none yet)
    float frequencyInUse;
    float gainInUse;
    float resonanceInUse;
    float widthInUse;
    float slopeInUse;
    uint32_t samplerateInUse;
    FxSwitch fxSwitch;
    int8_t typeInUse;  // `type` at the last change, as a byte; 100 forces the first change
    int32_t design;    // the design in force: 0..6, or Custom
    FilterTestAccess::ChangeRule rule = FilterTestAccess::ChangeRule::Chosen;

    void setPending(const double design[5]) {
        expand(design, pending);
        pendingRing = ringOf(design[3], design[4]);
        pendingNoise = noiseEnergy(design);
        pendingWarmFrames = warmStartFrames(design[3], design[4]);
    }
    void takeUpPending() {
        std::memcpy(coefficients, pending, sizeof coefficients);
        ring = pendingRing;
        noise = pendingNoise;
    }
    // Starts the pending coefficients from rest on the recent input (as much
    // as they need, as much as the ring holds), leaving their history in
    // `history`; `scratch` takes the output, scratchFrames frames at a time.
    template <int Channels>
    void warmStart(float* scratch, uint32_t scratchFrames) {
        std::memset(history, 0, sizeof history);
        if (!recent.samples || recent.channels != Channels) return;
        constexpr uint32_t capacity = inputRingFloats / Channels;
        uint32_t frames = recent.frames < pendingWarmFrames ? recent.frames : pendingWarmFrames;
        uint32_t at = recent.write >= frames ? recent.write - frames : recent.write + capacity - frames;
        while (frames > 0) {
            uint32_t n = capacity - at;
            if (n > frames) n = frames;
            if (n > scratchFrames) n = scratchFrames;
            filterFrames<Channels>(pending, history, recent.samples + Channels * at, scratch, n);
            at = at + n < capacity ? at + n : 0;
            frames -= n;
        }
    }
    // Whether a change to the pending coefficients starts them afresh.
    bool restartsChange(int channels) const {
        if (rule != FilterTestAccess::ChangeRule::Chosen) return rule == FilterTestAccess::ChangeRule::RestartAlways;
        // Each tail with the energy of the history itself added, so that two
        // tails that both die at once (a fast design, a history near 0) count
        // as alike.
        double pendingTail = 0.0, tail = 0.0;
        for (int c = 0; c < channels; ++c) {
            const double* h = history + 4 * c;
            const double level = h[Xm2] * h[Xm2] + h[Xm1] * h[Xm1] + h[Ym2] * h[Ym2] + h[Ym1] * h[Ym1];
            pendingTail += tailEnergy(pending, pendingRing, h) + level;
            tail += tailEnergy(coefficients, ring, h) + level;
        }
        if (pendingTail == tail) return false;  // silence, or the same tail
        return !(pendingTail <= restartTailRatio * tail) || !(tail <= restartTailRatio * pendingTail) ||
               !(pendingNoise <= restartTailRatio * noise) || !(noise <= restartTailRatio * pendingNoise);
    }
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
      crossfadeBuffers(new (std::nothrow) float[4 * crossfadePieceFrames + inputRingFloats + inputRingSpareFloats]()) {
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
    if (crossfadeBuffers) state->recent.samples = crossfadeBuffers.get() + 4 * crossfadePieceFrames;
}

Filter::~Filter() = default;

void Filter::assignCoefficients(float b0, float b1, float b2, float c1, float c2) {
    const double design[5] = {b0, b1, b2, c1, c2};
    state->setPending(design);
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

    // The design runs in double from the clamped values. Its poles must lie
    // inside the unit circle (and those on the Nyquist side decay); where the
    // requested frequency cannot give that, the design uses the nearest
    // frequency that does. The fields keep the clamped values.
    const DesignRequest request{st.design, static_cast<double>(static_cast<float>(st.samplerateInUse)),
                                static_cast<double>(gc), static_cast<double>(rc),
                                static_cast<double>(wc), static_cast<double>(sc)};
    double design[5];
    double matrix[matrixSize];
    double used = static_cast<double>(fc);
    if (designSound(request, used, design, matrix)) {
        st.setPending(design);
        st.designedFrequency = used;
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
            if (changed) st.takeUpPending();
            return false;
        case FxSwitchState::SwitchingOff:
            fade = numberOfFrames < maxFadeFrames ? numberOfFrames : maxFadeFrames;
            framesToFilter = fade;
            std::memcpy(st.dry, input, fade * floatsPerFrame * sizeof(float));
            break;
        case FxSwitchState::SwitchingOn:
            std::memset(st.history, 0, sizeof st.history);
            st.recent.clear();
            fade = numberOfFrames < maxFadeFrames ? numberOfFrames : maxFadeFrames;
            std::memcpy(st.dry, input, fade * floatsPerFrame * sizeof(float));
            if (changed) {
                st.takeUpPending();
                changed = false;
            }
            break;
        default: break;  // On (a Filter never enters Tail)
    }

    if (!changed || fade != 0) {
        filterFrames<Channels>(st.coefficients, st.history, input, output, framesToFilter, true,
                               mode == FxSwitchState::SwitchingOff ? nullptr : &st.recent);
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
        double historyCopy[8];
        std::memcpy(historyCopy, st.history, sizeof historyCopy);
        if (!same && st.restartsChange(Channels)) st.warmStart<Channels>(bufferB, pieceFrames);

        if (numberOfFrames <= pieceFrames) {
            filterFrames<Channels>(st.coefficients, historyCopy, input, bufferA, numberOfFrames, true, &st.recent);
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
                filterFrames<Channels>(st.coefficients, historyCopy, in, bufferA, n, last, &st.recent);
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

    if (changed) st.takeUpPending();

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

const double* FilterTestAccess::coefficientsInUse(const Filter& filter) {
    return filter.state->coefficients;
}

double FilterTestAccess::designedFrequency(const Filter& filter) { return filter.state->designedFrequency; }

void FilterTestAccess::setChangeRule(Filter& filter, ChangeRule rule) {
    filter.state->rule = rule;
}

}  // namespace Quarrytone
