// The series model of the time stretcher's pitch shift: the harmonics of a
// low note, closer than the window resolves, carried on as one series.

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

void TimeStretcher::modelSeries(int32_t index, int32_t hop, float factor) {
    // After modelPairs and modelValleys. The harmonics of a low note lie
    // closer than the window resolves (1.76 bins apart for a 41.2 Hz note at
    // 48 kHz): every bin holds the lobes of two or three of them, and none
    // goes on at one harmonic's frequency alone. A harmonic that lies on a
    // bin keeps only that bin on its course, the bins beside it going on at
    // its neighbours' frequencies, and loses up to 5 dB; one between two
    // bins beats against its neighbours in both. Where the partials of the
    // lowest bins run evenly spaced, 1.7 to 2.5 bins apart, for five
    // harmonics or more, all of them are fitted together to this frame's
    // bins (the window's spectrum at each one's place on the curve through
    // their measured frequencies), and where they explain the bins, and each
    // the bins nearest it, each goes on with its own output phase and the
    // bins their lobes reach are made again from them (plus what they leave
    // unexplained, turned as its bin is).
    constexpr float kLeast = 1.68f;           // bins between harmonics, on the curve through them
    constexpr float kMost = 2.5f;             // (resolved from here: modelValleys)
    constexpr float kCloser = 1.4f;           // bins between two places of a run
    constexpr float kOnePartial = 0.4f;       // bins: two bins measuring one partial
    constexpr float kEven = 0.25f;            // of the spacing: the next spacing within
    constexpr float kOnLine = 0.15f;          // bins from the curve through them
    constexpr int32_t kBendsFrom = 8;         // partials: a run this long may bend
    constexpr int32_t kLeastPartials = 5;
    constexpr int32_t kMostPartials = kOwnCourseBins * 2 / 3 + 1;
    constexpr int32_t kBeyond = 3;            // partials on the line past the run, fitted along
    constexpr int32_t kModelled = kMostPartials + 1 + kBeyond;
    constexpr float kReach = 3.0f;            // bins: the lobe's reach fitted
    constexpr float kFits = 0.01f;            // of the bins' power left unexplained
    constexpr float kEachFits = 0.1f;         // of a partial's power left in its three bins
    constexpr float kSamePlace = 0.15f;       // bins moved since the last frame
    constexpr float kInTune = 1.0f / 6.0f;    // bins
    constexpr float kHeard = 1e-4f;           // of the loudest bin's power: -40 dB
    constexpr float kAgrees = 0.75f;          // bins between the two measures of a bin's frequency
    const int32_t span = std::min(frameSize / 2 - 1, kOwnCourseBins);
    const int64_t frame = analysisFrames;
    if (span < 8) return;
    // Each bin's frequency from its advance over half a frame's length of
    // hops, from the view: over one hop (an eighth of a frame or less when
    // shifting up), the lobes of the harmonics beside a bin pull its
    // frequency to and fro by up to half their spacing as they turn against
    // each other.
    const int32_t lag = std::clamp(static_cast<int32_t>(std::lround(0.5f / hopFraction)), 1, kViewFrames - 1);
    if (frame < lag) return;
    for (int32_t t = 0; t <= lag; ++t) {
        const auto slot = static_cast<int32_t>((frame - t) % kViewFrames);
        if (viewFrame[index][slot] != frame - t || (t < lag && viewAdvance[index][slot] != analysisHop)) return;
    }
    const float lagSteps = static_cast<float>(lag) * hopFraction;
    for (int c = 0; c < 2; ++c) {
        const ModelArrays arrays = modelArrays(index, c, hop);
        const float* re = viewBinsOf(index, c, frame);
        const float* im = re + kOwnCourseBins;
        const float* earlierRe = viewBinsOf(index, c, frame - lag);
        const float* earlierIm = earlierRe + kOwnCourseBins;
        SeriesPartial* states = seriesPartials.get() + (static_cast<int64_t>(index) * 2 + c) * 2 * kOwnCourseBins;
        SeriesPartial* now = states + (frame & 1) * kOwnCourseBins;
        const SeriesPartial* before = states + ((frame + 1) & 1) * kOwnCourseBins;
        // (An entry of an earlier frame is never taken for this one's or the
        // last's: entries need no clearing.)
        bool made[kOwnCourseBins] = {};
        float powers[kOwnCourseBins];
        float loudest = 0.0f;
        for (int32_t k = 1; k < span; ++k) {
            powers[k] = re[k] * re[k] + im[k] * im[k];
            loudest = std::max(loudest, powers[k]);
        }
        if (!(loudest > 0.0f)) continue;
        // The partials: each bin's frequency, two neighbours measuring one
        // partial counted once, as the louder does. A bin is heard within
        // 40 dB of the loudest (the feet of a lone tone's lobe are not
        // partials), and its advance over the view's half frame agrees with
        // its advance over the last hops (the first takes a partial two bins
        // away for one at the bin: a tone's side lobes would measure as
        // partials two bins apart).
        float place[kOwnCourseBins];
        float loud[kOwnCourseBins];
        int32_t count = 0;
        for (int32_t k = 1; k < span; ++k) {
            const float power = powers[k];
            if (!(power > kHeard * loudest)) continue;
            const float turnRe = re[k] * earlierRe[k] + im[k] * earlierIm[k];
            const float turnIm = im[k] * earlierRe[k] - re[k] * earlierIm[k];
            const float advance = angleTurns(turnRe, turnIm) - static_cast<float>(k) * lagSteps;
            const float f = static_cast<float>(k) + wrapTurns(advance) / lagSteps;
            const float stepped = 0.5f * (arrays.step[k] + arrays.last[k]) * arrays.perStep;
            if (!(std::fabs(f - stepped) <= kAgrees)) continue;
            if (count > 0 && std::fabs(f - place[count - 1]) <= kOnePartial) {
                if (power > loud[count - 1]) {
                    place[count - 1] = f;
                    loud[count - 1] = power;
                }
                continue;
            }
            place[count] = f;
            loud[count] = power;
            ++count;
        }
        // Runs of them evenly spaced. A bin between two harmonics measures a
        // frequency between theirs at moments (as the two turn against each
        // other); such a place, closer than kCloser to the last of the run, is
        // passed over.
        const auto goOnAsSeries = [&](const float* places, int32_t total) {
            if (total < kLeastPartials) return;
            for (int32_t first = 0; first + kLeastPartials <= total;) {
                float chosen[kMostPartials];
                chosen[0] = places[first];
                int32_t end = first;
                int32_t n = 1;
                float spacing = 0.0f;
                for (int32_t j = first + 1; j < total && n < kMostPartials; ++j) {
                    const float d = places[j] - places[end];
                    if (d < kCloser) continue;
                    if (!(d < kMost) || (n > 1 && !(std::fabs(d - spacing) <= kEven * d))) break;
                    chosen[n] = places[j];
                    spacing = d;
                    end = j;
                    ++n;
                }
                first = n >= kLeastPartials ? end + 1 : first + 1;
                if (n < kLeastPartials) continue;
                // The curve through their measured frequencies: a line, or, where
                // no line passes near them all and the run is long enough to show
                // it, a bent one (a stiff string's harmonics spread out as they
                // rise). A run's first or last place
                // may be a neighbour's (the foot of the last harmonic's lobe):
                // where the place furthest from the curve is at an end, it is
                // left out, and the curve drawn again.
                const float* run = chosen;
                double middle = 0.0, level = 0.0, slope = 0.0, bend = 0.0, twist = 0.0;
                const auto curve = [&](int32_t i) {
                    const double u = i - middle;
                    return static_cast<float>(level + (slope + (bend + twist * u) * u) * u);
                };
                bool onCurve = false;
                while (n >= kLeastPartials) {
                    middle = 0.5 * (n - 1);
                    double s2 = 0.0, s4 = 0.0, s6 = 0.0, t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
                    for (int32_t i = 0; i < n; ++i) {
                        const double u = i - middle, u2 = u * u;
                        s2 += u2;
                        s4 += u2 * u2;
                        s6 += u2 * u2 * u2;
                        t0 += run[i];
                        t1 += u * run[i];
                        t2 += u2 * run[i];
                        t3 += u2 * u * run[i];
                    }
                    // The place furthest from the curve, and whether it is near.
                    int32_t worst = 0;
                    const auto near = [&] {
                        float furthest = -1.0f;
                        for (int32_t i = 0; i < n; ++i) {
                            const float off = std::fabs(curve(i) - run[i]);
                            if (!(off <= furthest)) {
                                furthest = off;
                                worst = i;
                            }
                        }
                        return furthest <= kOnLine;
                    };
                    slope = t1 / s2;
                    level = t0 / n;
                    bend = 0.0;
                    twist = 0.0;
                    onCurve = near();
                    if (!onCurve && n >= kBendsFrom) {
                        // The even powers and the odd ones apart (about the middle).
                        const double even = n * s4 - s2 * s2;
                        level = (t0 * s4 - s2 * t2) / even;
                        bend = (n * t2 - s2 * t0) / even;
                        const double odd = s2 * s6 - s4 * s4;
                        slope = (t1 * s6 - s4 * t3) / odd;
                        twist = (s2 * t3 - s4 * t1) / odd;
                        onCurve = near();
                    }
                    if (onCurve || (worst != 0 && worst != n - 1)) break;
                    if (worst == 0) ++run;
                    --n;
                }
                if (!onCurve || !(slope >= kLeast && slope < kMost)) continue;
                // A partial nearest a bin above the lowest ones has most of its
                // lobe on the course of the bins above, and goes on as they do:
                // the run's own partials end a bin and a half below the top.
                while (n > 0 && curve(n - 1) > static_cast<float>(span) - 1.5f) --n;
                if (n < kLeastPartials) continue;
                // The partials fitted: the run's, and those on the curve just
                // below and above it whose lobes reach the bins (a run that ends
                // at the top of the lowest bins goes on beyond them; a note's
                // harmonics above the run's last are left to the residual, as
                // are those of other notes).
                float f[kModelled];
                int32_t m = 0;
                if (curve(-1) >= 1.0f && curve(-1) < curve(0) - kCloser * 0.5f) f[m++] = curve(-1);
                const int32_t below = m;
                for (int32_t i = 0; i < n; ++i) f[m++] = curve(i);
                for (int32_t i = n; i < n + kBeyond && curve(i) < static_cast<float>(span - 1) + kReach &&
                                    curve(i) > f[m - 1] + kCloser * 0.5f;
                     ++i)
                    f[m++] = curve(i);
                const int32_t from = std::max(1, static_cast<int32_t>(std::ceil(f[0] - kReach)));
                const int32_t to = std::min(span - 1, static_cast<int32_t>(std::floor(f[m - 1] + kReach)));
                // The lower band of the partials' products (partials more than
                // three apart share no bin): band[i][i - j] for j in i - 3 .. i.
                double band[kModelled][4] = {};
                const auto gram = [&band](int32_t i, int32_t j) -> double& { return band[i][i - j]; };
                double byRe[kModelled] = {}, byIm[kModelled] = {};
                float lobes[kOwnCourseBins][4];  // each bin's lobes of the partials lowest[k] .. lowest[k] + 3
                int32_t lowest[kOwnCourseBins];
                double power = 0.0;
                for (int32_t k = from; k <= to; ++k) {
                    const float x = static_cast<float>(k);
                    int32_t j0 = 0;
                    while (j0 < m && f[j0] <= x - kReach) ++j0;
                    lowest[k] = j0;
                    for (int32_t a = 0; a < 4; ++a) {
                        const int32_t j = j0 + a;
                        lobes[k][a] = j < m && f[j] < x + kReach ? hannLobe(x - f[j]) : 0.0f;
                    }
                    for (int32_t a = 0; a < 4 && j0 + a < m; ++a) {
                        const double la = lobes[k][a];
                        byRe[j0 + a] += la * re[k];
                        byIm[j0 + a] += la * im[k];
                        for (int32_t b = 0; b <= a; ++b) gram(j0 + a, j0 + b) += la * lobes[k][b];
                    }
                    power += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
                }
                // Cholesky, lower triangle: partials more than three apart share no bin.
                bool solved = power > 0.0;
                for (int32_t i = 0; i < m && solved; ++i) {
                    for (int32_t j = std::max(0, i - 3); j <= i; ++j) {
                        double sum = gram(i, j);
                        for (int32_t q = std::max(0, i - 3); q < j; ++q) sum -= gram(i, q) * gram(j, q);
                        if (j < i) {
                            gram(i, j) = sum / gram(j, j);
                        } else if (sum > 1e-6 * gram(i, i)) {
                            gram(i, i) = std::sqrt(sum);
                        } else {
                            solved = false;
                        }
                    }
                }
                if (!solved) continue;
                for (double* v : {byRe, byIm}) {
                    for (int32_t i = 0; i < m; ++i) {
                        for (int32_t q = std::max(0, i - 3); q < i; ++q) v[i] -= gram(i, q) * v[q];
                        v[i] /= gram(i, i);
                    }
                    for (int32_t i = m - 1; i >= 0; --i) {
                        for (int32_t q = i + 1; q <= std::min(m - 1, i + 3); ++q) v[i] -= gram(q, i) * v[q];
                        v[i] /= gram(i, i);
                    }
                }
                // What the partials leave of each bin; together they must
                // explain the bins.
                float restRe[kOwnCourseBins], restIm[kOwnCourseBins];
                float leftAt[kOwnCourseBins];
                double left = 0.0;
                for (int32_t k = from; k <= to; ++k) {
                    float dr = re[k], di = im[k];
                    for (int32_t a = 0; a < 4 && lowest[k] + a < m; ++a) {
                        dr -= lobes[k][a] * static_cast<float>(byRe[lowest[k] + a]);
                        di -= lobes[k][a] * static_cast<float>(byIm[lowest[k] + a]);
                    }
                    restRe[k] = dr;
                    restIm[k] = di;
                    leftAt[k] = dr * dr + di * di;
                    left += leftAt[k];
                }
                if (!(left <= kFits * power)) continue;
                // And each partial the bins nearest it: one fitted off its place
                // (a run the curve follows poorly at one end) leaves a part of
                // itself there, which would go on at its bin's course against it.
                bool each = true;
                for (int32_t i = 0; i < n && each; ++i) {
                    const int32_t j = below + i;
                    const int32_t near = static_cast<int32_t>(std::lround(f[j]));
                    float there = 0.0f;
                    for (int32_t k = std::max(from, near - 1); k <= std::min(to, near + 1); ++k) there += leftAt[k];
                    const auto size = static_cast<float>(byRe[j] * byRe[j] + byIm[j] * byIm[j]);
                    each = there <= kEachFits * size;
                }
                if (!each) continue;
                // Each goes on from the last frame's at its own frequency; new, or
                // where it did not advance at it, from the output phase of the bin
                // nearest it (what that bin would have played). The partials
                // fitted beside the run go on as their nearest bins do: the next
                // harmonic above a run that reaches the top of the lowest bins
                // has the rest of its lobe in the bins above them, on that course.
                float outRe[kModelled], outIm[kModelled];
                const int32_t last = frameSize / 2 - 1;
                for (int32_t j = 0; j < m; ++j) {
                    if (j >= below && j < below + n) continue;
                    const int32_t near = std::clamp(static_cast<int32_t>(std::lround(f[j])), 1, last);
                    const float turn = arrays.cur[near] - arrays.analysed[near];
                    const auto r = static_cast<float>(byRe[j]), q = static_cast<float>(byIm[j]);
                    const float turnRe = fastCosine(2.0f * turn), turnIm = fastSine(2.0f * turn);
                    outRe[j] = r * turnRe - q * turnIm;
                    outIm[j] = r * turnIm + q * turnRe;
                }
                for (int32_t i = 0; i < n; ++i) {
                    const int32_t j = below + i;
                    const float phase = angleTurns(static_cast<float>(byRe[j]), static_cast<float>(byIm[j]));
                    const int32_t near = std::clamp(static_cast<int32_t>(std::lround(f[j])), 1, span - 1);
                    const SeriesPartial* matched = nullptr;
                    for (int32_t q = std::max(0, near - 1); q <= std::min(span - 1, near + 1) && matched == nullptr; ++q) {
                        if (before[q].frame == frame - 1 && std::fabs(before[q].place - f[j]) <= kSamePlace)
                            matched = &before[q];
                    }
                    float output = wrapTurns(phase + arrays.cur[near] - arrays.analysed[near]);
                    // The frequency the next frame looks for it at: the one it
                    // advanced at, where it did.
                    float next = f[j];
                    if (matched != nullptr) {
                        const float frequency = 0.5f * (f[j] + matched->place);
                        const float advance = phase - matched->phase;
                        if (std::fabs(wrapTurns(advance - frequency * hopFraction)) <= kInTune * hopFraction) {
                            const float step = unwrapStep(advance, frequency * hopFraction);
                            output = wrapTurns(matched->output + step * factor);
                            next = step / hopFraction;
                        }
                    }
                    now[near] = SeriesPartial{frame, next, phase, output};
                    const float size = static_cast<float>(std::sqrt(byRe[j] * byRe[j] + byIm[j] * byIm[j]));
                    outRe[j] = size * fastCosine(2.0f * output);
                    outIm[j] = size * fastSine(2.0f * output);
                }
                const int32_t low = std::max(1, static_cast<int32_t>(std::ceil(f[below] - kReach)));
                const int32_t high = std::min(span - 1, static_cast<int32_t>(std::floor(f[below + n - 1] + kReach)));
                for (int32_t k = low; k <= high; ++k) {
                    if (made[k]) continue;
                    made[k] = true;
                    float sumRe = 0.0f, sumIm = 0.0f;
                    for (int32_t a = 0; a < 4 && lowest[k] + a < m; ++a) {
                        sumRe += lobes[k][a] * outRe[lowest[k] + a];
                        sumIm += lobes[k][a] * outIm[lowest[k] + a];
                    }
                    remakeBin(arrays, k, sumRe, sumIm, restRe[k], restIm[k]);
                }
            }
        };
        // A series of the last frame is fitted first at the frequencies its
        // partials advanced at: this frame's places of a bin may not show it
        // (one place pulled off by a neighbour breaks a run), and passed over
        // for a frame, each partial would start again from its bin's course,
        // which plays the frequency of a blend of two. New series are looked
        // for among the places it does not hold.
        float held[kOwnCourseBins];
        int32_t heldCount = 0;
        for (int32_t k = 0; k < span; ++k) {
            if (before[k].frame == frame - 1) held[heldCount++] = before[k].place;
        }
        if (heldCount >= kLeastPartials) goOnAsSeries(held, heldCount);
        if (heldCount < kLeastPartials) {
            goOnAsSeries(place, count);
            continue;
        }
        int32_t fresh = 0;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t near = static_cast<int32_t>(std::lround(place[i]));
            bool taken = false;
            for (int32_t q = std::max(0, near - 1); q <= std::min(span - 1, near + 1); ++q) taken = taken || now[q].frame == frame;
            if (!taken) place[fresh++] = place[i];
        }
        goOnAsSeries(place, fresh);
    }
}

}  // namespace Quarrytone
