// The pair model of the time stretcher's pitch shift and the view it looks
// through: two partials closer than the window resolves, fitted and carried on
// at their own frequencies.

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdlib>

#include "kit/timestretch/FFT.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/stretchTurns.h"

#include "kit/foundation/SimdHelpers.h"
#include "kit/foundation/VectorPath.h"

namespace Quarrytone {

using namespace stretchTurns;

namespace {

// Two sinusoids fitted to five bins of a spectrum: the frequencies (in steps of
// 1/kLobeSteps bin from the middle bin), the complex amplitudes, and the power
// the fit leaves unexplained.
struct PairFit {
    int32_t low = 0, high = 0;
    float lowRe = 0, lowIm = 0, highRe = 0, highIm = 0;
    float residual = 0;
};

// The amplitudes of two lobes that explain the most of bins of the given
// power, from the lobes' products with each other (aa, ab, bb) and with the
// bins (a, b); false, leaving the fit, where the lobes are too alike to tell
// apart.
inline bool solvePair(float aa, float ab, float bb, float ar, float ai, float br, float bi, float power,
                      PairFit& fit) {
    const float det = aa * bb - ab * ab;
    if (!(det > 1e-6f * aa * bb)) return false;
    fit.lowRe = (bb * ar - ab * br) / det;
    fit.lowIm = (bb * ai - ab * bi) / det;
    fit.highRe = (aa * br - ab * ar) / det;
    fit.highIm = (aa * bi - ab * ai) / det;
    fit.residual = power - (fit.lowRe * ar + fit.lowIm * ai + fit.highRe * br + fit.highIm * bi);
    return true;
}

// Two or three steady partials in the five bins around bin `peak`, told
// apart over `frames` consecutive analysis frames at hops of hopFraction of
// the frame (re[t] and im[t] the bins of frame t, the oldest first).
struct ViewFit {
    int32_t count = 0;
    float place[3] = {0.0f, 0.0f, 0.0f};   // bins, rising
    float re[3] = {0.0f, 0.0f, 0.0f};      // amplitudes in the newest frame
    float im[3] = {0.0f, 0.0f, 0.0f};
};

using Complex = std::complex<double>;

// conj(a) b, written out (the library's product checks for infinities).
inline Complex conjTimes(Complex a, Complex b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
inline Complex times(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// x of the n-by-n system m x = v (n up to 3), by elimination with the largest
// pivot; false where a pivot falls below `tiny` of the largest diagonal.
bool solveSmall(Complex (*m)[3], Complex* v, int32_t n, Complex* x, double tiny) {
    double scale = 0.0;
    for (int32_t i = 0; i < n; ++i) scale = std::max(scale, std::abs(m[i][i]));
    if (!(scale > 0.0)) return false;
    for (int32_t col = 0; col < n; ++col) {
        int32_t pivot = col;
        for (int32_t r = col + 1; r < n; ++r) {
            if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
        }
        if (!(std::abs(m[pivot][col]) > tiny * scale)) return false;
        if (pivot != col) {
            for (int32_t k = 0; k < n; ++k) std::swap(m[pivot][k], m[col][k]);
            std::swap(v[pivot], v[col]);
        }
        for (int32_t r = col + 1; r < n; ++r) {
            const Complex f = m[r][col] / m[col][col];
            for (int32_t k = col; k < n; ++k) m[r][k] -= times(f, m[col][k]);
            v[r] -= times(f, v[col]);
        }
    }
    for (int32_t r = n - 1; r >= 0; --r) {
        Complex sum = v[r];
        for (int32_t k = r + 1; k < n; ++k) sum -= times(m[r][k], x[k]);
        x[r] = sum / m[r][r];
    }
    return true;
}

// The roots of z^n - a[0] z^(n-1) - ... - a[n-1] (n 2 or 3): the quadratic's
// formula, or Durand-Kerner steps.
void recursionRoots(const Complex* a, int32_t n, Complex* z) {
    if (n == 2) {
        const Complex root = std::sqrt(times(a[0], a[0]) + 4.0 * a[1]);
        z[0] = 0.5 * (a[0] + root);
        z[1] = 0.5 * (a[0] - root);
        return;
    }
    const auto poly = [&](Complex x) { return times(times(x, x), x) - times(a[0], times(x, x)) - times(a[1], x) - a[2]; };
    const Complex seed{0.4, 0.9};
    z[0] = 1.0;
    z[1] = seed;
    z[2] = times(seed, seed);
    for (int32_t round = 0; round < 64; ++round) {
        double moved = 0.0;
        for (int32_t j = 0; j < 3; ++j) {
            Complex below = 1.0;
            for (int32_t k = 0; k < 3; ++k) {
                if (k != j) below = times(below, z[j] - z[k]);
            }
            if (!(std::abs(below) > 0.0)) continue;
            const Complex step = poly(z[j]) / below;
            z[j] -= step;
            moved = std::max(moved, std::abs(step));
        }
        if (moved < 1e-13) break;
    }
}

// Each bin goes round, frame by frame, as the sum of `count` values turning
// at the partials' frequencies: every bin follows the same recursion x(t) =
// a1 x(t - 1) + ... + an x(t - n), whose n roots turn at those frequencies.
// The recursion is fitted to the five bins at once (least squares) and its
// roots give the places, in bins; then each bin is split into its turning
// parts, and each partial's parts across the bins must make the window's
// lobe at its place (a partial three or more bins away turns as if it lay
// within the view's reach, and reaches only into the outer bins). In the
// lowest bins the partials' mirror images below 0 Hz reach in too, turning
// the other way, and move the places by up to 0.03 bin as two beat: the
// images of the partials found are taken out of the bins and the view is
// fitted again. Returns 0 with the places and amplitudes in fit; 1 where the
// recursion leaves more than `fits` of the bins' power (more partials, or
// fewer steady ones); 2 where a root does not keep its level within a frame
// (a note that starts or stops, a glide), a place lies beyond `reach` bins of
// the peak, a partial's parts leave more than `fits` of theirs off its lobe,
// or the bins tell nothing. Two notes 0.18 bins apart turn apart by 0.28
// radians a frame at hops of a quarter frame: nine frames tell them apart
// where five bins of one frame cannot.
int32_t viewPartials(const float* const* re, const float* const* im, int32_t frames, int32_t peak, float hopFraction,
                     double fits, float reach, int32_t preferred, ViewFit& fit) {
    constexpr double twoPi = 6.28318530717958647692;
    constexpr int32_t kMost = 16;
    // Below this bin the images reach in above a ten-thousandth.
    constexpr int32_t kImageBins = 12;
    if (preferred < 2 || preferred > 3 || frames < 6 || frames > kMost) return 2;
    // Two or three partials, as the first pass finds: the preferred count
    // where its recursion explains the bins, else the other.
    int32_t n = 0;
    Complex x[5][kMost];
    for (int32_t t = 0; t < frames; ++t) {
        for (int32_t i = 0; i < 5; ++i) x[i][t] = {re[t][peak - 2 + i], im[t][peak - 2 + i]};
    }
    double place[3] = {0.0, 0.0, 0.0};
    // Each root's powers, frame by frame, and each partial's amplitude in the
    // oldest frame.
    Complex power[3][kMost];
    Complex start[3];
    const int32_t passes = peak < kImageBins ? 2 : 1;
    for (int32_t pass = 0; pass < passes; ++pass) {
        const bool last = pass + 1 == passes;
        Complex y[5][kMost];
        for (int32_t i = 0; i < 5; ++i) {
            for (int32_t t = 0; t < frames; ++t) y[i][t] = x[i][t];
        }
        if (pass > 0) {
            // The images: each partial's conjugate amplitude on the lobe at
            // minus its place.
            for (int32_t j = 0; j < n; ++j) {
                for (int32_t i = 0; i < 5; ++i) {
                    const double lobe = hannLobe(static_cast<float>(peak - 2 + i + place[j]));
                    for (int32_t t = 0; t < frames; ++t) y[i][t] -= lobe * std::conj(times(start[j], power[j][t]));
                }
            }
        }
        // The normal equations of the three-term recursion, over the same
        // frames for both counts: the two-term one's are their first two rows
        // and columns.
        Complex m[3][3] = {}, v[3] = {}, a[3];
        double now = 0.0;
        for (int32_t i = 0; i < 5; ++i) {
            for (int32_t t = 3; t < frames; ++t) {
                const Complex y0 = y[i][t], y1 = y[i][t - 1], y2 = y[i][t - 2], y3 = y[i][t - 3];
                m[0][0] += conjTimes(y1, y1);
                m[0][1] += conjTimes(y1, y2);
                m[0][2] += conjTimes(y1, y3);
                m[1][1] += conjTimes(y2, y2);
                m[1][2] += conjTimes(y2, y3);
                m[2][2] += conjTimes(y3, y3);
                v[0] += conjTimes(y1, y0);
                v[1] += conjTimes(y2, y0);
                v[2] += conjTimes(y3, y0);
                now += std::norm(y0);
            }
        }
        if (!(now > 0.0)) return 2;
        // The recursion of `count` terms, where it leaves at most `fits` of the
        // power: the least squares leave the power less the solution's product
        // with the right-hand side.
        const auto explains = [&](int32_t count) {
            Complex block[3][3], rhs[3];
            for (int32_t j = 0; j < count; ++j) {
                for (int32_t k = 0; k < count; ++k) block[j][k] = k >= j ? m[j][k] : std::conj(m[k][j]);
                rhs[j] = v[j];
            }
            if (!solveSmall(block, rhs, count, a, 1e-9)) return false;
            double left = now;
            for (int32_t j = 0; j < count; ++j) left -= conjTimes(a[j], v[j]).real();
            return left <= fits * now;
        };
        if (pass == 0) {
            if (explains(preferred)) {
                n = preferred;
            } else if (explains(5 - preferred)) {
                n = 5 - preferred;
            } else {
                return 1;
            }
        } else if (!explains(n)) {
            return 1;
        }
        Complex z[3];
        recursionRoots(a, n, z);
        for (int32_t j = 0; j < n; ++j) {
            // Before the images are out, they pull the roots off their level by
            // up to 3 %.
            const double size = std::abs(z[j]);
            const double off = last ? 0.03 : 0.1;
            if (!(size > 1.0 - off && size < 1.0 + off)) return 2;
            double turn = std::arg(z[j]) / twoPi - static_cast<double>(peak) * hopFraction;
            turn -= std::rint(turn);
            place[j] = peak + turn / hopFraction;
            if (!(std::fabs(place[j] - peak) <= reach)) return 2;
            power[j][0] = 1.0;
            for (int32_t t = 1; t < frames; ++t) power[j][t] = times(power[j][t - 1], z[j]);
        }
        // Each bin split into its turning parts (as of the oldest frame): the
        // same least squares for every bin.
        Complex gram[3][3];
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t k = 0; k < n; ++k) {
                Complex g = 0.0;
                for (int32_t t = 0; t < frames; ++t) g += conjTimes(power[j][t], power[k][t]);
                gram[j][k] = g;
            }
        }
        Complex part[3][5];
        for (int32_t i = 0; i < 5; ++i) {
            Complex u[3], c[3], g[3][3];
            for (int32_t j = 0; j < n; ++j) {
                u[j] = 0.0;
                for (int32_t t = 0; t < frames; ++t) u[j] += conjTimes(power[j][t], y[i][t]);
                for (int32_t k = 0; k < n; ++k) g[j][k] = gram[j][k];
            }
            if (!solveSmall(g, u, n, c, 1e-9)) return 2;
            for (int32_t j = 0; j < n; ++j) part[j][i] = c[j];
        }
        for (int32_t j = 0; j < n; ++j) {
            double ll = 0.0, whole = 0.0;
            Complex along = 0.0;
            for (int32_t i = 0; i < 5; ++i) {
                const double lobe = hannLobe(static_cast<float>(peak - 2 + i - place[j]));
                ll += lobe * lobe;
                along += lobe * part[j][i];
                whole += std::norm(part[j][i]);
            }
            start[j] = along / ll;
            if (last && !(whole - std::norm(along) / ll <= fits * whole)) return 2;
        }
    }
    // Rising places, with the amplitudes in the newest frame.
    int32_t order[3] = {0, 1, 2};
    std::sort(order, order + n, [&](int32_t l, int32_t r) { return place[l] < place[r]; });
    fit.count = n;
    for (int32_t j = 0; j < n; ++j) {
        const Complex amplitude = times(start[order[j]], power[order[j]][frames - 1]);
        fit.place[j] = static_cast<float>(place[order[j]]);
        fit.re[j] = static_cast<float>(amplitude.real());
        fit.im[j] = static_cast<float>(amplitude.imag());
    }
    return 0;
}

// v less its part along the unit vector c (five bins).
inline void removeAlong(const float* c, float* v) {
    float along = 0.0f;
    for (int32_t i = 0; i < 5; ++i) along += c[i] * v[i];
    for (int32_t i = 0; i < 5; ++i) v[i] -= along * c[i];
}

// The Gauss-Newton step of two places (bins) fitted to five bins (re, im) from
// bin first, with the amplitudes the fit found there and the two lobes there
// (has, hbs, already without their part along the cut lobes): the places and
// the amplitudes move together as far as the lobes' slopes say the bins
// change. False where the step cannot be told.
inline bool pairPlacesStep(const float* re, const float* im, int32_t first, float lowPlace, float highPlace,
                           const PairFit& fit, const float* has, const float* hbs, const float (*cut)[5], int32_t cuts,
                           float& lowStep, float& highStep) {
    constexpr float kSlopeReach = 1e-3f;  // bins either side for the lobe's slope
    float sas[5], sbs[5];
    for (int32_t i = 0; i < 5; ++i) {
        const float x = static_cast<float>(first + i);
        sas[i] = (hannLobe(x - lowPlace + kSlopeReach) - hannLobe(x - lowPlace - kSlopeReach)) / (2.0f * kSlopeReach);
        sbs[i] = (hannLobe(x - highPlace + kSlopeReach) - hannLobe(x - highPlace - kSlopeReach)) / (2.0f * kSlopeReach);
    }
    for (int32_t j = 0; j < cuts; ++j) {
        removeAlong(cut[j], sas);
        removeAlong(cut[j], sbs);
    }
    // Columns: low place, high place, low amplitude (re, im), high amplitude (re, im);
    // rows: each bin's real and imaginary part.
    double normal[6][7] = {};
    for (int32_t i = 0; i < 5; ++i) {
        const float ha = has[i], hb = hbs[i], sa = sas[i], sb = sbs[i];
        const float leftRe = re[i] - ha * fit.lowRe - hb * fit.highRe;
        const float leftIm = im[i] - ha * fit.lowIm - hb * fit.highIm;
        // d(model)/d(place) = -amplitude x slope.
        const double rows[2][7] = {
            {-fit.lowRe * sa, -fit.highRe * sb, ha, 0.0, hb, 0.0, leftRe},
            {-fit.lowIm * sa, -fit.highIm * sb, 0.0, ha, 0.0, hb, leftIm},
        };
        for (const auto& row : rows) {
            for (int a = 0; a < 6; ++a) {
                for (int b = 0; b < 7; ++b) normal[a][b] += row[a] * row[b];
            }
        }
    }
    // Gaussian elimination with the largest pivot.
    for (int col = 0; col < 6; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 6; ++r) {
            if (std::fabs(normal[r][col]) > std::fabs(normal[pivot][col])) pivot = r;
        }
        if (!(std::fabs(normal[pivot][col]) > 1e-12 * std::fabs(normal[col][col]) + 1e-30)) return false;
        if (pivot != col) std::swap(normal[pivot], normal[col]);
        for (int r = col + 1; r < 6; ++r) {
            const double f = normal[r][col] / normal[col][col];
            for (int b = col; b < 7; ++b) normal[r][b] -= f * normal[col][b];
        }
    }
    double solution[6];
    for (int r = 5; r >= 0; --r) {
        double v = normal[r][6];
        for (int b = r + 1; b < 6; ++b) v -= normal[r][b] * solution[b];
        solution[r] = v / normal[r][r];
    }
    lowStep = static_cast<float>(solution[0]);
    highStep = static_cast<float>(solution[1]);
    return std::isfinite(lowStep) && std::isfinite(highStep);
}

// Partials with their own peaks beside a fitted pair, whose lobes reach into
// its bins: places (bins), amplitudes in this frame, and the turn their peaks
// took from analysis to output.
struct BesidePartials {
    int32_t count = 0;
    float place[2] = {0.0f, 0.0f};
    float re[2] = {0.0f, 0.0f};
    float im[2] = {0.0f, 0.0f};
    float turn[2] = {0.0f, 0.0f};
};

// The amplitudes of `count` partials at `places` beside the pair (low, high)
// fitted to the five bins from bin `first`: least squares of their lobes
// against what the pair leaves of the bins. False where the lobes cannot be
// told apart.
bool besideAmplitudes(const float* re, const float* im, int32_t first, float low, float high, const PairFit& pair,
                      const float* places, int32_t count, BesidePartials& beside) {
    float leftRe[5], leftIm[5], lobes[2][5];
    for (int32_t i = 0; i < 5; ++i) {
        const float x = static_cast<float>(first + i);
        const float a = hannLobe(x - low), b = hannLobe(x - high);
        leftRe[i] = re[i] - a * pair.lowRe - b * pair.highRe;
        leftIm[i] = im[i] - a * pair.lowIm - b * pair.highIm;
        for (int32_t j = 0; j < count; ++j) lobes[j][i] = hannLobe(x - places[j]);
    }
    float gram[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}}, alongRe[2] = {0.0f, 0.0f}, alongIm[2] = {0.0f, 0.0f};
    for (int32_t j = 0; j < count; ++j) {
        for (int32_t i = 0; i < 5; ++i) {
            alongRe[j] += lobes[j][i] * leftRe[i];
            alongIm[j] += lobes[j][i] * leftIm[i];
            for (int32_t m = 0; m < count; ++m) gram[j][m] += lobes[j][i] * lobes[m][i];
        }
    }
    if (count == 1) {
        if (!(gram[0][0] > 1e-6f)) return false;
        beside.re[0] = alongRe[0] / gram[0][0];
        beside.im[0] = alongIm[0] / gram[0][0];
    } else {
        const float det = gram[0][0] * gram[1][1] - gram[0][1] * gram[1][0];
        if (!(det > 1e-6f * gram[0][0] * gram[1][1])) return false;
        beside.re[0] = (gram[1][1] * alongRe[0] - gram[0][1] * alongRe[1]) / det;
        beside.im[0] = (gram[1][1] * alongIm[0] - gram[0][1] * alongIm[1]) / det;
        beside.re[1] = (gram[0][0] * alongRe[1] - gram[1][0] * alongRe[0]) / det;
        beside.im[1] = (gram[0][0] * alongIm[1] - gram[1][0] * alongIm[0]) / det;
    }
    for (int32_t j = 0; j < count; ++j) beside.place[j] = places[j];
    beside.count = count;
    return true;
}

}  // namespace

float* TimeStretcher::viewBinsOf(int32_t index, int c, int64_t frame) {
    const int64_t slot = frame % kViewFrames;
    return viewBins.get() + ((static_cast<int64_t>(index) * 2 + c) * kViewFrames + slot) * 2 * kOwnCourseBins;
}

void TimeStretcher::keepView(int32_t index, float* const* re, float* const* im) {
    // The bins as analysed, before they become levels and phases.
    if (frameSize / 2 < kOwnCourseBins) return;
    for (int c = 0; c < 2; ++c) {
        float* kept = viewBinsOf(index, c, analysisFrames);
        std::copy(re[c], re[c] + kOwnCourseBins, kept);
        std::copy(im[c], im[c] + kOwnCourseBins, kept + kOwnCourseBins);
    }
    viewFrame[index][analysisFrames % kViewFrames] = analysisFrames;
    viewAdvance[index][analysisFrames % kViewFrames] = lastAdvance;
}

void TimeStretcher::modelPairs(int32_t index, int32_t hop, float factor) {
    // After lockPartials (the analysis phases in the previous-phase array,
    // the output phases in the phase array). Two partials closer than the
    // window resolves (two notes a semitone apart in the middle octaves) make
    // one peak whose bins beat: on their own courses they play neither
    // frequency, and moved as one they play one note. Where one sinusoid does
    // not explain the five bins around a peak and two do, both in the same
    // place in the last frame as in this one, each partial goes on at its own
    // frequency with its own output phase, and the bins around the peak are
    // made again from the two lobes (plus what the pair leaves unexplained,
    // turned as its bin is). A single partial, a glide (its pair would move)
    // and noise (no fit holds for two frames) keep their courses; so does a
    // single partial that swells or decays within the frame, whose broader
    // lobe two places fit too: its two places do not advance at their own
    // frequencies, and the peak is left alone for a while, as is a new peak
    // that moved and fits no pair. A partial with its own peak beside the
    // pair (two to four bins away) is fitted along with it, at the frequency
    // its peak advanced at over the view's frames, and its part of the bins
    // made again goes on as its peak does.
    //
    // Before the fit, the peak is looked at over the last frames (the view,
    // viewPartials): two steady partials closer than the fit's nearest
    // places, or three within its five bins (C2, E2 and G2), are told apart
    // there, and go on as a fitted pair does.
    //
    // A peak that neither one partial, a pair nor the view explains, and that one
    // partial leaves more than kCrowded of, holds three partials or more
    // within about two bins (A2, C3 and E3 lie 0.97 and 1.58 bins apart at
    // 44.1 kHz). Moved with the peak, its bins all play the peak's note and the
    // others lose up to 17 dB; on their own courses each bin plays what it
    // measures, mostly the nearest note. While it is left alone, the five
    // bins around it go on their own courses, unless a fitted pair lies
    // within kBesidePair bins (a peak beside a pair is a partial that the
    // pair's lobes reach into). A glide, or a partial that swells, leaves one
    // partial less than a fiftieth of the power (a vibrato of +-50 cents at
    // 8 kHz at most 0.016), three notes at least 0.04, mostly above 0.1.
    constexpr float kSingleFits = 0.0002f;  // of the bins' power: one partial
    constexpr float kBeating = 0.03f;       // bins the peak's frequency moves as a pair beats
    constexpr float kPairFits = 0.005f;     // of the bins' power: two partials
    constexpr float kPairBetter = 0.1f;     // of what one partial leaves
    constexpr float kStill = 0.001f;        // of the bins' power: a pair still in place
    constexpr float kInTune = 1.0f / 6.0f;  // bins
    constexpr int32_t kRefusal = 8;         // frames
    constexpr float kFaint = 0.01f;         // -40 dB below the loudest peak
    constexpr float kSamePlace = 0.15f;     // bins moved since the last frame
    constexpr int32_t kNearest = 12;        // closest pair, in grid steps (0.6 bin)
    constexpr int32_t kFurthest = 48;       // furthest pair (2.4 bins)
    constexpr int32_t kReach = kPairReach;  // each partial within 1.6 bins of the peak
    constexpr float kGridStep = 1.0f / kLobeSteps;                  // bins
    constexpr float kClosest = static_cast<float>(kNearest) / kLobeSteps;  // bins
    constexpr float kFarthest = static_cast<float>(kReach) / kLobeSteps;   // bins from the peak
    constexpr float kSettled = 0.00005f;                           // bins
    constexpr int32_t kNewtonRounds = 8;
    constexpr float kCutClear = 2.0f;       // bins between a partial taken out and the pair's
    constexpr float kCrowded = 0.03f;       // of the bins' power: what one partial leaves of three
    constexpr int32_t kBesidePair = 3;      // bins
    constexpr double kViewFits = 1e-3;      // of the bins' power: two steady partials over the view
    constexpr float kViewNearest = 0.05f;   // bins
    constexpr int32_t kViewLeast = 6;       // frames
    constexpr float kViewSingle = 1e-3f;    // of the bins' power: one partial
    constexpr float kViewReach = 2.0f;      // bins from the peak: three partials
    constexpr int32_t kViewRetry = 4;       // frames
    const int32_t half = frameSize / 2;
    const int32_t top = std::min(half - 4, kPairModelBins - 1);
    if (top < 4) return;
    const float* lobe = lobeTable.get() + kLobeTableSize / 2;
    const int64_t frame = analysisFrames;
    const float beating = kBeating * hopFraction;
    float* level = peakRotation.get();  // free after lockPartials
    for (int c = 0; c < 2; ++c) {
        const ModelArrays arrays = modelArrays(index, c, hop);
        const auto& [cur, magnitude, syn, analysed, step, last, raise, perStep] = arrays;
        PairModel* models = pairModels.get() + (static_cast<int64_t>(index) * 2 + c) * 2 * kPairModelBins;
        PairModel* now = models + (frame & 1) * kPairModelBins;
        const PairModel* before = models + ((frame + 1) & 1) * kPairModelBins;
        const int32_t span = top + 4;
        // The bins around a crowded peak back on the courses lockPartials took
        // them from.
        const float* own = ownCourses.get() + c * kOwnCourseBins;
        // The last bin that partials told apart over the view made in this
        // frame: a peak among them is theirs, and so are its bins.
        int32_t viewedTo = 0;
        const auto goOwnCourses = [&](int32_t centre) {
            for (int32_t q = std::max(0, centre - kBesidePair); q <= std::min(top - 1, centre + kBesidePair); ++q) {
                if ((now[q].frame == frame && now[q].refused == 0) ||
                    (before[q].frame == frame - 1 && before[q].refused == 0))
                    return;
            }
            for (int32_t k = std::max({1, centre - 2, viewedTo + 1}); k <= std::min(span - 1, centre + 2); ++k) {
                arrays.cur[k] = own[k];
                arrays.syn[k] = own[k];
            }
        };
        arrays.analysedLevels(level, span, vectorPath() >= VectorPath::sse2);
        // The frames the longer view reaches back over: two frames' length of
        // hops, or kViewFrames, each analysed and reached from the last at the
        // analysis hop.
        int32_t viewed = std::min(kViewFrames, 1 + static_cast<int32_t>(2.0f / hopFraction));
        for (int32_t t = 0; t < viewed; ++t) {
            // (The stretcher's first frames have fewer behind them.)
            if (frame - t < 0) {
                viewed = t;
                break;
            }
            const int32_t slot = static_cast<int32_t>((frame - t) % kViewFrames);
            if (viewFrame[index][slot] != frame - t) {
                viewed = t;
            } else if (t + 1 < viewed && viewAdvance[index][slot] != analysisHop) {
                viewed = t + 1;
            }
        }
        const float* viewRe[kViewFrames];
        const float* viewIm[kViewFrames];
        for (int32_t t = 0; t < viewed; ++t) {
            viewRe[t] = viewBinsOf(index, c, frame - viewed + 1 + t);
            viewIm[t] = viewRe[t] + kOwnCourseBins;
        }
        // Where the view found no steady partials at a bin (a note that starts
        // leaves every recursion far off until it has sounded for the view's
        // length), new ones are looked for there again only kViewRetry frames
        // on.
        int64_t* retry = viewRetry.get() + (static_cast<int64_t>(index) * 2 + c) * kPairModelBins;
        // Partials closer than the fit's nearest places (two) or than it
        // reaches (three), told apart over the frames of the view. Returns 0
        // where they are, with each one's place and amplitude in this frame,
        // and they explain this frame's bins; 1 where the view holds more (or
        // fewer) steady partials; 2 otherwise.
        const auto viewAt = [&](int32_t at, bool held, int32_t preferred, ViewFit& fit) -> int32_t {
            if (viewed < kViewLeast || (!held && frame < retry[at])) return 2;
            if (!held) {
                // A new pair only where one partial, at the frequency the peak
                // bin advances at, leaves more than kViewSingle of this frame's
                // bins (a pair beating in phase looks like one partial: it is
                // taken on a frame where it does not).
                const float f = arrays.step[at] * arrays.perStep;
                if (std::fabs(f - static_cast<float>(at)) <= 1.0f) {
                    float ll = 0.0f, lr = 0.0f, li = 0.0f, power = 0.0f;
                    for (int32_t k = at - 2; k <= at + 2; ++k) {
                        // The window's spectrum between the table's steps.
                        const float x = (static_cast<float>(k) - f) * kLobeSteps;
                        const float below = std::floor(x);
                        const auto step0 = static_cast<int32_t>(below);
                        const float l = lobe[step0] + (x - below) * (lobe[step0 + 1] - lobe[step0]);
                        const float r = viewRe[viewed - 1][k], i = viewIm[viewed - 1][k];
                        ll += l * l;
                        lr += l * r;
                        li += l * i;
                        power += r * r + i * i;
                    }
                    if (!(power - (lr * lr + li * li) / ll > kViewSingle * power)) {
                        retry[at] = frame + kViewRetry;
                        return 2;
                    }
                }
            }
            // Three may spread over the five bins; a pair the fit's places
            // resolve is left to the fit.
            const int32_t seen = viewPartials(viewRe, viewIm, viewed, at, hopFraction, kViewFits, kViewReach, preferred, fit);
            if (seen != 0 && !held) retry[at] = frame + kViewRetry;
            if (seen != 0) return seen;
            const int32_t count = fit.count;
            if (count == 2 && (fit.place[0] < static_cast<float>(at) - kFarthest ||
                               fit.place[1] > static_cast<float>(at) + kFarthest))
                return 2;
            for (int32_t j = 1; j < count; ++j) {
                if (!(fit.place[j] - fit.place[j - 1] >= kViewNearest)) return 2;
            }
            if (count == 2 && !(fit.place[1] - fit.place[0] < kClosest)) return 2;
            // What they leave of this frame's bins.
            const float* re = viewRe[viewed - 1];
            const float* im = viewIm[viewed - 1];
            float power = 0.0f, left = 0.0f;
            for (int32_t k = at - 2; k <= at + 2; ++k) {
                float dr = re[k], di = im[k];
                for (int32_t j = 0; j < count; ++j) {
                    const float l = hannLobe(static_cast<float>(k) - fit.place[j]);
                    dr -= l * fit.re[j];
                    di -= l * fit.im[j];
                }
                power += re[k] * re[k] + im[k] * im[k];
                left += dr * dr + di * di;
            }
            return left <= kPairFits * power ? 0 : 2;
        };
        // Two or three partials (a fitted pair, or partials told apart over the
        // view) go on each at its own frequency with its own output phase, and
        // the bins their lobes reach are made again from them (plus what they
        // leave unexplained, turned as its bin is). `places` rise; re and im
        // are the partials' amplitudes in this frame.
        const auto goOnAsPartials = [&](int32_t p, int32_t count, const float* places, const float* re,
                                        const float* im, bool viewed, const BesidePartials& beside) {
            // A model's partials in order: the lowest, the middle one of three,
            // the highest.
            const auto slot = [count](auto& m, int32_t j) -> auto& {
                return j == 0 ? m.low : (j == count - 1 ? m.high : m.mid);
            };
            const auto phaseSlot = [count](auto& m, int32_t j) -> auto& {
                return j == 0 ? m.lowPhase : (j == count - 1 ? m.highPhase : m.midPhase);
            };
            const auto outputSlot = [count](auto& m, int32_t j) -> auto& {
                return j == 0 ? m.lowOutput : (j == count - 1 ? m.highOutput : m.midOutput);
            };
            PairModel& model = now[p];
            model.frame = frame;
            float phases[3];
            for (int32_t j = 0; j < count; ++j) {
                slot(model, j) = places[j];
                phases[j] = angleTurns(re[j], im[j]);
                phaseSlot(model, j) = phases[j];
            }
            model.refused = 0;
            model.crowded = false;
            model.viewed = viewed;
            model.partials = count;
            // The same partials in the last frame, each within kSamePlace.
            const PairModel* matched = nullptr;
            for (int32_t q = p - 1; q <= p + 1 && matched == nullptr; ++q) {
                const PairModel& m = before[q];
                bool same = m.frame == frame - 1 && (count == 2 || m.partials == 3);
                for (int32_t j = 0; j < count && same; ++j) same = std::fabs(slot(m, j) - places[j]) <= kSamePlace;
                if (same) matched = &m;
            }
            // Each advances at its own frequency, within a sixth of a bin.
            for (int32_t j = 0; j < count && matched != nullptr; ++j) {
                const float frequency = 0.5f * (places[j] + slot(*matched, j));
                if (!(std::fabs(wrapTurns(phases[j] - phaseSlot(*matched, j) - frequency * hopFraction)) <=
                      kInTune * hopFraction)) {
                    model.refused = kRefusal;
                    return;
                }
            }
            if (matched == nullptr) {
                // The first frame: the partials start from the output phases the
                // bins nearest them took.
                for (int32_t j = 0; j < count; ++j) {
                    const int32_t k = std::clamp(static_cast<int32_t>(std::lround(places[j])), 1, span - 1);
                    outputSlot(model, j) = wrapTurns(phases[j] + arrays.cur[k] - arrays.analysed[k]);
                }
                return;
            }
            float outRe[3], outIm[3];
            for (int32_t j = 0; j < count; ++j) {
                const float frequency = 0.5f * (places[j] + slot(*matched, j));
                const float output = wrapTurns(outputSlot(*matched, j) +
                                               unwrapStep(phases[j] - phaseSlot(*matched, j), frequency * hopFraction) *
                                                   factor);
                outputSlot(model, j) = output;
                const float size = std::sqrt(re[j] * re[j] + im[j] * im[j]);
                outRe[j] = size * fastCosine(2.0f * output);
                outIm[j] = size * fastSine(2.0f * output);
            }
            // Partials told apart over the view lie within a bin or two: their
            // lobes reach two bins further, where a bin that goes on as its peak
            // does would play their beat.
            const int32_t beyond = viewed ? 2 : 1;
            const int32_t from = std::max(1, static_cast<int32_t>(std::floor(places[0])) - beyond);
            const int32_t to = std::min(span - 1, static_cast<int32_t>(std::ceil(places[count - 1])) + beyond);
            if (viewed) viewedTo = std::max(viewedTo, to);
            // A partial beside them reaches into these bins too: its part of
            // each goes on as its own peak does, not as the bin does (a bin
            // between the pair and it turns at a blend of their frequencies).
            float besideRe[2], besideIm[2];
            for (int32_t j = 0; j < beside.count; ++j) {
                const float turnRe = fastCosine(2.0f * beside.turn[j]), turnIm = fastSine(2.0f * beside.turn[j]);
                besideRe[j] = beside.re[j] * turnRe - beside.im[j] * turnIm;
                besideIm[j] = beside.re[j] * turnIm + beside.im[j] * turnRe;
            }
            for (int32_t k = from; k <= to; ++k) {
                const float x = static_cast<float>(k);
                // What the partials leave of the bin goes on as the bin does.
                float restRe = level[k] * fastCosine(2.0f * arrays.analysed[k]);
                float restIm = level[k] * fastSine(2.0f * arrays.analysed[k]);
                float sumRe = 0.0f, sumIm = 0.0f;
                for (int32_t j = 0; j < count; ++j) {
                    const float l = hannLobe(x - places[j]);
                    restRe -= l * re[j];
                    restIm -= l * im[j];
                    sumRe = j == 0 ? l * outRe[j] : sumRe + l * outRe[j];
                    sumIm = j == 0 ? l * outIm[j] : sumIm + l * outIm[j];
                }
                for (int32_t j = 0; j < beside.count; ++j) {
                    const float l = hannLobe(x - beside.place[j]);
                    restRe -= l * beside.re[j];
                    restIm -= l * beside.im[j];
                    sumRe += l * besideRe[j];
                    sumIm += l * besideIm[j];
                }
                remakeBin(arrays, k, sumRe, sumIm, restRe, restIm);
            }
        };
        float loudest = 0.0f;
        for (int32_t k = 0; k < top; ++k) loudest = std::max(loudest, level[k]);
        for (int32_t k = 0; k < top; ++k) now[k].frame = -1;
        for (int32_t peak = 3; peak < top; ++peak) {
            // A pair told apart over the view is looked at again where it was,
            // whether or not its bins make a peak there now: as two partials
            // within a bin beat, their peak moves by a bin. So is a fitted pair
            // whose bins make no peak there or beside it: where a third partial
            // lies two to four bins beside the pair, the pair's peak sinks into
            // the third's flank as the two beat low (E4 beside C4 and C#4 at
            // 48 kHz); started again from the bins' courses each time, the
            // pair's notes lost their phases.
            const auto isPeak = [&](int32_t k) {
                return level[k] > level[k - 1] && level[k] >= level[k + 1] && !(level[k] < kFaint * loudest);
            };
            bool heldBefore = before[peak].frame == frame - 1 && before[peak].refused == 0;
            if (heldBefore && !before[peak].viewed) heldBefore = !isPeak(peak - 1) && !isPeak(peak + 1);
            if (!heldBefore && !isPeak(peak)) continue;
            // A pair of the last frame near the peak is fitted again whatever one
            // partial explains: as the two beat, there are moments when the
            // peak looks like one partial. A new pair makes the peak's
            // frequency move as they beat; a peak that holds its frequency is
            // one partial.
            const PairModel* earlier = nullptr;
            for (int32_t q = peak - 1; q <= peak + 1 && earlier == nullptr; ++q) {
                if (before[q].frame == frame - 1) earlier = &before[q];
            }
            // A peak among the bins a pair of the last frame made again is that
            // pair's, rather than a peak of its own or a peak left alone beside
            // it: as a pair about a bin apart beats, its peak splits in two now
            // and then, and a half that fit no pair was left alone for a while,
            // the pair with it (D#4 and E4 at 8 to 32 kHz, where they lie 1.2
            // bins apart: each time, the pair started again from its bins'
            // courses).
            if (earlier == nullptr || earlier->refused > 0) {
                for (int32_t q = std::max(0, peak - 2); q <= std::min(top - 1, peak + 2); ++q) {
                    const PairModel& m = before[q];
                    if (m.frame == frame - 1 && m.refused == 0 && static_cast<float>(peak) >= std::floor(m.low) - 1.0f &&
                        static_cast<float>(peak) <= std::ceil(m.high) + 1.0f) {
                        earlier = &m;
                        break;
                    }
                }
            }
            // A quiet partner moves the peak's own frequency little (its lobe is
            // weak there) and the bin beside the peak, nearer to it, much more.
            const float moved = std::max({std::fabs(step[peak - 1] - last[peak - 1]), std::fabs(step[peak] - last[peak]),
                                          std::fabs(step[peak + 1] - last[peak + 1])});
            if (earlier == nullptr && !(moved > beating)) continue;
            // A pair of the last frame is fitted about its middle: as the two
            // beat, their peak moves between them, or splits in two.
            const auto middleOf = [&](const PairModel& m) {
                return std::clamp(static_cast<int32_t>(std::lround(0.5f * (m.low + m.high))), 3, top - 1);
            };
            if (peak <= viewedTo) continue;
            int32_t p = peak;
            ViewFit view;
            bool viewFitted = false;
            {
                const bool held = earlier != nullptr && earlier->refused == 0;
                const int32_t at = held ? middleOf(*earlier) : peak;
                if (now[at].frame != frame) {
                    // Two first, and three where two leave too much; three
                    // first where the last frame held three.
                    const int32_t heldCount = held && earlier->viewed ? earlier->partials : 0;
                    if (viewAt(at, heldCount != 0, heldCount == 3 ? 3 : 2, view) == 0) {
                        p = at;
                        viewFitted = true;
                    }
                }
            }
            if (viewFitted && view.count == 3) {
                goOnAsPartials(p, 3, view.place, view.re, view.im, true, BesidePartials{});
                continue;
            }
            if (!viewFitted && earlier != nullptr && earlier->refused > 0) {
                if (earlier->refused > 1) {
                    now[peak] = *earlier;
                    now[peak].frame = frame;
                    --now[peak].refused;
                }
                if (earlier->crowded) goOwnCourses(peak);
                continue;
            }
            if (!viewFitted && earlier != nullptr) {
                p = middleOf(*earlier);
                if (now[p].frame == frame) continue;
            }
            // Fitted first with the lobes of resolved partials beside the peak
            // taken out, where there are any; then, where that fits no pair
            // clear of them, as it is.
            const bool pairBefore = earlier != nullptr;
            PairFit best;
            float low = 0.0f, high = 0.0f;
            bool fitted = false, lone = false, crowded = false;
            if (viewFitted) {
                best.lowRe = view.re[0];
                best.lowIm = view.im[0];
                best.highRe = view.re[1];
                best.highIm = view.im[1];
                low = view.place[0];
                high = view.place[1];
                fitted = true;
            }
            BesidePartials beside;
            float binsRe[5], binsIm[5];
            for (int32_t i = 0; i < 5; ++i) {
                const int32_t k = p - 2 + i;
                binsRe[i] = level[k] * fastCosine(2.0f * analysed[k]);
                binsIm[i] = level[k] * fastSine(2.0f * analysed[k]);
            }
            for (int32_t attempt = 0; attempt < 2 && !fitted; ++attempt) {
                const bool cutting = attempt == 0;
                float re[5], im[5];
                std::copy(binsRe, binsRe + 5, re);
                std::copy(binsIm, binsIm + 5, im);
                // A partial with its own peak two to four bins away reaches into
                // the five bins (a third 2.4 bins above a semitone pair: 0.28 of
                // its amplitude in the nearest): its lobe, at the frequency its
                // peak advances at, is fitted along with the pair, that is, the
                // bins and the pair's lobes are taken without their part along it.
                // That frequency is measured over the frames of the view: over one
                // hop the pair's lobes pull the peak's phase to and fro as they
                // beat against it (E4 beside C4 and C#4 at 48 kHz: by up to 0.05
                // bin, and the pair's places, fitted against the misplaced lobe,
                // wobble by as much).
                float cut[2][5], cutPlace[2];
                int32_t cutPeak[2];
                int32_t cuts = 0;
                for (int side = -1; side <= 1 && cutting; side += 2) {
                    int32_t q = -1;
                    for (int32_t d = 2; d <= 4; ++d) {
                        const int32_t k = p + side * d;
                        if (k < 2 || k > span - 2) continue;
                        if (!(level[k] > level[k - 1] && level[k] >= level[k + 1])) continue;
                        if (q < 0 || level[k] > level[q]) q = k;
                    }
                    if (q < 0) continue;
                    float f = step[q] * perStep;
                    if (viewed >= 2) {
                        const int32_t hops = viewed - 1;
                        const float r0 = viewRe[0][q], i0 = viewIm[0][q], r1 = viewRe[hops][q], i1 = viewIm[hops][q];
                        const float turned = angleTurns(r0 * r1 + i0 * i1, r0 * i1 - i0 * r1);
                        f = unwrapStep(turned, step[q] * static_cast<float>(hops)) * perStep / static_cast<float>(hops);
                    }
                    if (!(std::fabs(f - static_cast<float>(q)) <= 0.5f)) continue;
                    float* c = cut[cuts];
                    for (int32_t i = 0; i < 5; ++i) c[i] = hannLobe(static_cast<float>(p - 2 + i) - f);
                    float whole = 0.0f;
                    for (int32_t i = 0; i < 5; ++i) whole += c[i] * c[i];
                    for (int32_t j = 0; j < cuts; ++j) removeAlong(cut[j], c);
                    float norm = 0.0f;
                    for (int32_t i = 0; i < 5; ++i) norm += c[i] * c[i];
                    if (!(norm > 0.01f * whole)) continue;
                    const float scale = 1.0f / std::sqrt(norm);
                    for (int32_t i = 0; i < 5; ++i) c[i] *= scale;
                    removeAlong(c, re);
                    removeAlong(c, im);
                    cutPlace[cuts] = f;
                    cutPeak[cuts] = q;
                    ++cuts;
                }
                if (cutting && cuts == 0) continue;
                float power = 0.0f;
                for (int32_t i = 0; i < 5; ++i) power += re[i] * re[i] + im[i] * im[i];
                // The bins seen from every place.
                float seenRe[kPairPlaces], seenIm[kPairPlaces];
                for (int32_t m = -kReach; m <= kReach; ++m) {
                    float hr = 0.0f, hi = 0.0f;
                    for (int32_t i = 0; i < 5; ++i) {
                        const float h = lobe[(i - 2) * kLobeSteps - m];
                        hr += h * re[i];
                        hi += h * im[i];
                    }
                    seenRe[m + kReach] = hr;
                    seenIm[m + kReach] = hi;
                }
                // Each place's lobe along the cut lobes.
                float cutSeen[2][kPairPlaces];
                for (int32_t j = 0; j < cuts; ++j) {
                    for (int32_t m = -kReach; m <= kReach; ++m) {
                        float d = 0.0f;
                        for (int32_t i = 0; i < 5; ++i) d += lobe[(i - 2) * kLobeSteps - m] * cut[j][i];
                        cutSeen[j][m + kReach] = d;
                    }
                }
                const auto gram = [&](int32_t a, int32_t b) {
                    float g = pairGram[(a + kReach) * kPairPlaces + b + kReach];
                    for (int32_t j = 0; j < cuts; ++j) g -= cutSeen[j][a + kReach] * cutSeen[j][b + kReach];
                    return g;
                };
                // One partial: the least that any place within 0.6 bin leaves,
                // between the grid's steps too (the lowest point of the parabola
                // through the best step and its neighbours): half a step off, one
                // partial leaves 5e-4 of its power, as much as a partner 30 dB
                // below it adds.
                float single = power;
                if (earlier == nullptr) {
                    float left[2 * kNearest + 1];
                    int32_t least = 0;
                    for (int32_t m = -kNearest; m <= kNearest; ++m) {
                        const float hr = seenRe[m + kReach], hi = seenIm[m + kReach];
                        left[m + kNearest] = power - (hr * hr + hi * hi) / gram(m, m);
                        if (left[m + kNearest] < left[least]) least = m + kNearest;
                    }
                    single = left[least];
                    if (least > 0 && least < 2 * kNearest) {
                        const float below = left[least - 1], above = left[least + 1];
                        const float curve = below - 2.0f * single + above;
                        if (curve > 0.0f) single = std::max(0.0f, single - 0.125f * (above - below) * (above - below) / curve);
                    }
                }
                if (!cutting) crowded = !pairBefore && single > kCrowded * power;
                if (!pairBefore && !(single > kSingleFits * power)) {
                    lone = !cutting;
                    continue;
                }
                // Two partials: around the last frame's pair, or every pair of
                // places on a grid of four steps; then the steps around the best.
                best = PairFit{};
                best.residual = power;
                // The pair at grid places a and b; false where the places are
                // out of bounds or too close to tell apart.
                const auto fitAt = [&](int32_t a, int32_t b, PairFit& fit) {
                    if (a < -kReach || b > kReach || b - a < kNearest || b - a > kFurthest) return false;
                    fit.low = a;
                    fit.high = b;
                    return solvePair(gram(a, a), gram(a, b), gram(b, b), seenRe[a + kReach], seenIm[a + kReach],
                                     seenRe[b + kReach], seenIm[b + kReach], power, fit);
                };
                const auto tryPair = [&](int32_t a, int32_t b) {
                    PairFit fit;
                    if (fitAt(a, b, fit) && fit.residual < best.residual) best = fit;
                };
                const auto tryAround = [&](int32_t a0, int32_t b0, int32_t reach, int32_t stride) {
                    for (int32_t a = a0 - reach; a <= a0 + reach; a += stride) {
                        for (int32_t b = b0 - reach; b <= b0 + reach; b += stride) {
                            tryPair(a, b);
                        }
                    }
                };
                // A pair that the last frame's places still fit closely is where
                // it was.
                bool still = false;
                if (earlier != nullptr) {
                    const auto place = [&](float f) {
                        return static_cast<int32_t>(std::lround((f - static_cast<float>(p)) * kLobeSteps));
                    };
                    tryPair(place(earlier->low), place(earlier->high));
                    still = best.residual <= kStill * power;
                } else {
                    for (int32_t a = -kReach; a <= kReach - kNearest; a += 4) {
                        for (int32_t b = a + kNearest; b <= std::min(a + kFurthest, kReach); b += 4) tryPair(a, b);
                    }
                    tryAround(best.low, best.high, 2, 2);
                }
                // Then step by step to the best neighbour, while there is a better one.
                for (int32_t climb = 0; climb < 8 && !still && best.residual < power; ++climb) {
                    const int32_t a = best.low, b = best.high;
                    tryAround(a, b, 1, 1);
                    if (best.low == a && best.high == b) break;
                }
                if (!(best.residual <= kPairFits * power && (pairBefore || best.residual <= kPairBetter * single))) continue;
                low = static_cast<float>(p) + static_cast<float>(best.low) / kLobeSteps;
                high = static_cast<float>(p) + static_cast<float>(best.high) / kLobeSteps;
                // Between the grid's steps. A partial a hundredth of a bin off its
                // place leaves part of its lobe to the other partial's amplitude,
                // a part that turns as the two beat: the other's level and phase
                // wobble at the beat, and sidebands sound beside it (a twentieth
                // of a bin off: -27 dB). Where one partial is much louder than the
                // other, what the louder one leaves on the grid outweighs the
                // quieter one, whose grid place then lies a tenth of a bin or more
                // off. From the grid's best, the places move to the lowest point of
                // the residual, both at once (the two trade residual between them,
                // along a narrow valley): Gauss-Newton steps of the places and the
                // amplitudes together, each at most a grid step long and halved
                // until it explains more, the amplitudes fitted again at each.
                {
                    // The fit at two places, with the lobes there (without their
                    // part along the cut lobes) in ha and hb.
                    const auto fitPlaces = [&](float lowPlace, float highPlace, PairFit& fit, float* ha, float* hb) {
                        const float middle = static_cast<float>(p);
                        if (!(highPlace - lowPlace >= kClosest && lowPlace >= middle - kFarthest &&
                              highPlace <= middle + kFarthest))
                            return false;
                        for (int32_t i = 0; i < 5; ++i) {
                            const float x = static_cast<float>(p - 2 + i);
                            ha[i] = hannLobe(x - lowPlace);
                            hb[i] = hannLobe(x - highPlace);
                        }
                        for (int32_t j = 0; j < cuts; ++j) {
                            removeAlong(cut[j], ha);
                            removeAlong(cut[j], hb);
                        }
                        float aa = 0.0f, ab = 0.0f, bb = 0.0f, ar = 0.0f, ai = 0.0f, br = 0.0f, bi = 0.0f;
                        for (int32_t i = 0; i < 5; ++i) {
                            aa += ha[i] * ha[i];
                            ab += ha[i] * hb[i];
                            bb += hb[i] * hb[i];
                            ar += ha[i] * re[i];
                            ai += ha[i] * im[i];
                            br += hb[i] * re[i];
                            bi += hb[i] * im[i];
                        }
                        if (!solvePair(aa, ab, bb, ar, ai, br, bi, power, fit)) return false;
                        // Bin by bin: what is left is far below the power, and a
                        // difference of the two loses it to rounding.
                        float left = 0.0f;
                        for (int32_t i = 0; i < 5; ++i) {
                            const float dr = re[i] - ha[i] * fit.lowRe - hb[i] * fit.highRe;
                            const float di = im[i] - ha[i] * fit.lowIm - hb[i] * fit.highIm;
                            left += dr * dr + di * di;
                        }
                        fit.residual = left;
                        return true;
                    };
                    // From the grid's best, or from where the pair was in the last
                    // frame where that explains more: the grid's best of a pair
                    // with one quiet partial may lie across the valley from it.
                    float lowPlace = low, highPlace = high;
                    PairFit at;
                    float atLow[5], atHigh[5];
                    bool placed = fitPlaces(lowPlace, highPlace, at, atLow, atHigh);
                    PairFit there;
                    float thereLow[5], thereHigh[5];
                    if (earlier != nullptr && fitPlaces(earlier->low, earlier->high, there, thereLow, thereHigh) &&
                        (!placed || there.residual < at.residual)) {
                        at = there;
                        std::copy(thereLow, thereLow + 5, atLow);
                        std::copy(thereHigh, thereHigh + 5, atHigh);
                        lowPlace = earlier->low;
                        highPlace = earlier->high;
                        placed = true;
                    }
                    if (placed && at.residual < best.residual) {
                        best = at;
                        low = lowPlace;
                        high = highPlace;
                    }
                    for (int32_t round = 0; round < kNewtonRounds && placed; ++round) {
                        float lowStep = 0.0f, highStep = 0.0f;
                        if (!pairPlacesStep(re, im, p - 2, lowPlace, highPlace, at, atLow, atHigh, cut, cuts, lowStep,
                                            highStep))
                            break;
                        float scale = std::min(1.0f, kGridStep / std::max(std::fabs(lowStep), std::fabs(highStep)));
                        PairFit next;
                        float nextLow[5], nextHigh[5];
                        bool better = false;
                        for (int32_t halving = 0; halving < 4 && !better; ++halving) {
                            better = fitPlaces(lowPlace + scale * lowStep, highPlace + scale * highStep, next, nextLow,
                                               nextHigh) &&
                                     next.residual < at.residual;
                            if (!better) scale *= 0.5f;
                        }
                        if (!better) break;
                        lowPlace += scale * lowStep;
                        highPlace += scale * highStep;
                        at = next;
                        std::copy(nextLow, nextLow + 5, atLow);
                        std::copy(nextHigh, nextHigh + 5, atHigh);
                        if (next.residual < best.residual) {
                            best = next;
                            low = lowPlace;
                            high = highPlace;
                        }
                        if (scale * std::max(std::fabs(lowStep), std::fabs(highStep)) < kSettled) break;
                    }
                }
                // A partial taken out must lie clear of the pair's, two bins or
                // more: one nearer is not resolved from them, and its peak
                // advances at a blend of their frequencies.
                bool clear = true;
                for (int32_t j = 0; j < cuts; ++j) {
                    clear = clear && std::fabs(cutPlace[j] - low) >= kCutClear && std::fabs(cutPlace[j] - high) >= kCutClear;
                }
                fitted = clear;
                if (fitted && cuts > 0 && besideAmplitudes(binsRe, binsIm, p - 2, low, high, best, cutPlace, cuts, beside)) {
                    for (int32_t j = 0; j < cuts; ++j) beside.turn[j] = cur[cutPeak[j]] - analysed[cutPeak[j]];
                }
            }
            if (!fitted) {
                // Neither one partial nor two: a peak that held no pair is left
                // alone for a while (one that did is looked at afresh next frame).
                if (!lone && !pairBefore)
                    now[p] = PairModel{frame, static_cast<float>(p), static_cast<float>(p), 0, 0, 0, 0, kRefusal, crowded, false, 2, 0, 0, 0};
                if (crowded) goOwnCourses(p);
                continue;
            }
            const float places[2] = {low, high};
            const float re[2] = {best.lowRe, best.highRe};
            const float im[2] = {best.lowIm, best.highIm};
            goOnAsPartials(p, 2, places, re, im, viewFitted, beside);
        }
    }
}

}  // namespace Quarrytone
