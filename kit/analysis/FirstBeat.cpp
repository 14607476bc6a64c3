/*
 * Finds where a beatgrid starts from per-point series at 150 points per second. gateOnsets
 * subtracts a sliding one-second level from each onset, adds 10 to the first value of every
 * surviving run and clears runs of the wrong length. locateFirstBeat takes any onset above 10 as a
 * candidate and walks forward a beat at a time to build chains. It merges chains that are in
 * phase, keeps the strongest, folds its start into the first bar and moves it back by the most
 * common lead-in. It then passes the result to snapToHint and changes `onsets` in place along the
 * way.
 */
#include "kit/analysis/FirstBeat.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Quarrytone {

namespace {

// Milliseconds per point (1000 / 150): a point index times this gives its start in ms, and a time
// in ms times 0.15 gives its point.
constexpr float pointMs = 6.6666665f;
// Four points (4 x pointMs): the furthest a beat position may lie from the hint and still be
// taken.
constexpr double hintReachMs = 26.666666666666668;

// One pass of the gate: out[i] = max(0, onsets[i] - 0.01 x S).
inline float gated(float onset, float windowSum) {
    // 0.01 times a 150-point window sum is 1.5 times the window mean: a window summing to 30 (mean
    // 0.2) lowers the onset by 0.3.
    const float x = onset - 0.01f * windowSum;
    return x > 0.0f ? x : 0.0f;
}

}  // namespace

void gateOnsets(const float* onsets, float* out, int32_t count, int32_t minimumRun, int32_t maximumRun) {
    // Both passes need a full 150-point window on one side, so at least 301 points are required;
    // with 300 or fewer, `out` keeps what the caller put there.
    if (onsets == nullptr || out == nullptr || count <= 300) return;
    // Forward: each point against the second before it.
    float sum = 0.0f;
    for (int32_t i = 0; i < 150; ++i) sum += onsets[i];
    for (int32_t i = 150; i < count; ++i) {
        out[i] = gated(onsets[i], sum);
        // Slides the window forward one point, so out[i] is always judged against points
        // i-150..i-1.
        sum += onsets[i] - onsets[i - 150];
    }
    // Backward: the first second against the second after it.
    sum = 0.0f;
    for (int32_t i = 150; i < 300; ++i) sum += onsets[i];
    for (int32_t i = 149; i >= 0; --i) {
        out[i] = gated(onsets[i], sum);
        // Slides the window back one point, so each point of the first second is judged against
        // points i+1..i+150.
        sum += onsets[i] - onsets[i + 150];
    }
    // Runs of values above 0.
    int32_t runStart = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (out[i] > 0.0f) {
            if (runStart < 0) {
                runStart = i;
                // Only a run's first value is raised, so the opening point of each run stands
                // above 10.
                out[i] += 10.0f;
            }
            continue;
        }
        if (runStart >= 0) {
            const int32_t length = i - runStart;
            // Lengths count points; a run that reaches the last point never gets here and is kept
            // whatever its length.
            if (length < minimumRun || length > maximumRun) std::fill(out + runStart, out + i, 0.0f);
            runStart = -1;
        }
    }
}

double snapToHint(double start, float beatTempo, double firstBeatHintMs) {
    const double hint = firstBeatHintMs;
    // A hint of 0, below 0, NaN or infinite leaves start unchanged; a NaN tempo is caught by the
    // next test.
    if (!(hint > 0.0) || !std::isfinite(hint)) return start;
    const double beat = 60000.0 / static_cast<double>(beatTempo);
    if (!std::isfinite(beat) || !(beat > 0.0)) return start;
    // The walk from start towards the hint meets at most one beat within reach:
    // the one nearest the hint, if the walk gets there.
    const double k = std::round((hint - start) / beat);
    const double position = start + k * beat;
    const bool reached =
        start > hint ? position > std::max(0.0, hint - beat) : position < hint + beat;
    return reached && std::fabs(position - hint) < hintReachMs ? position : start;
}

double locateFirstBeat(float beatTempo, unsigned count, float* onsets, const float* averages, const float* peaks,
                       double firstBeatHintMs) {
    // The negated range test also rejects a NaN tempo.
    if (!(beatTempo >= 40.0f && beatTempo <= 250.0f)) return 0.0;
    if (count == 0 || onsets == nullptr || averages == nullptr || peaks == nullptr) return 0.0;
    int32_t capacity = 1024;
    beatChain* chains = static_cast<beatChain*>(std::malloc(sizeof(beatChain) * capacity));
    if (chains == nullptr) return 0.0;
    const int64_t points = count;

    // Onsets after a quiet passage (ten points or more below half the loudest
    // average) that open a loud stretch are emphasised.
    int32_t quiet = 0;
    // Averages below 0.5 count as quiet; after ten or more quiet points, the first point at 0.5 or
    // above is checked against the next ten points (fewer near the end), and more than three of
    // those above 0.5 add 50 to its onset.
    for (int64_t j = 0; j < points;) {
        if (averages[j] < 0.5f) {
            ++quiet;
            ++j;
            continue;
        }
        if (quiet >= 10) {
            const int64_t end = std::min<int64_t>(j + 10, points);
            int32_t loud = 0;
            for (int64_t k = j; k < end; ++k)
                if (averages[k] > 0.5f) ++loud;
            if (loud > 3) onsets[j] += 50.0f;
            quiet = 0;
            j = end + 1;
            continue;
        }
        quiet = 0;
        ++j;
    }

    // Chains of onsets a beat apart.
    const float beat = 60000.0f / beatTempo;
    // Chains stop at the end of the last point, in ms.
    const double end = std::floor(static_cast<double>(points) * pointMs);
    int32_t chainCount = 0;
    for (int64_t l = 0; l < points; ++l) {
        if (!(onsets[l] > 10.0f)) continue;
        int32_t lastPoint = static_cast<int32_t>(l);
        int32_t hits = 1, misses = 0, found = 0;
        float sum = 0.0f;
        // Times are kept in ms. At 120 BPM the beat is 500 ms, so a chain from point 10 first
        // looks at 566.67 ms, point lround(85.0) = 85, and searches points 84..86.
        float t = static_cast<float>(l) * pointMs + beat;
        while (misses < 3 && t < end) {
            const int64_t centre = std::lround(t * 0.15f);
            const int64_t from = std::max<int64_t>(centre - 1, 0);
            const int64_t to = std::min<int64_t>(centre + 1, points - 1);
            bool hit = false;
            for (int64_t p = from; p <= to; ++p) {
                if (!hit && onsets[p] > 10.0f) {
                    hit = true;
                    // A hit also counts the beats missed since the previous hit, so a chain with
                    // gaps still gains length; three misses in a row end it.
                    hits += misses + 1;
                    misses = 0;
                    sum += onsets[p];
                    ++found;
                    lastPoint = static_cast<int32_t>(p);
                }
            }
            // Clearing the searched points keeps them from starting chains of their own later in
            // the outer loop.
            for (int64_t p = from; p <= to; ++p) onsets[p] = 0.0f;
            if (!hit) ++misses;
            t += beat;
        }
        // Only chains of at least 16 counted beats are kept.
        if (hits <= 15) continue;
        if (chainCount == capacity) {
            beatChain* grown =
                static_cast<beatChain*>(std::realloc(chains, sizeof(beatChain) * (std::size_t(capacity) + 1024)));
            if (grown == nullptr) {
                std::free(chains);
                return 0.0;
            }
            chains = grown;
            capacity += 1024;
        }
        chains[chainCount++] =
            beatChain{static_cast<int32_t>(l), lastPoint, found > 0 ? sum / static_cast<float>(found) : 0.0f};
    }
    if (chainCount == 0) {
        std::free(chains);
        return 0.0;
    }

    // Chains whose starts lie a whole number of beats apart (within a point) merge.
    for (int32_t i = 0; i < chainCount; ++i) {
        // Chains merged away have strength 0 and never serve as a base.
        if (!(chains[i].strength > 0.0f)) continue;
        const int32_t base = chains[i].firstPoint;
        for (int32_t p = i + 1; p < chainCount; ++p) {
            const float distance = static_cast<float>(std::abs(chains[p].firstPoint - base)) * pointMs;
            const float beats = distance / beat;
            // At a 500 ms beat, starts 150 points apart (1000 ms, exactly 2 beats) merge; 160
            // points apart (2.13 beats, 66.7 ms off) do not.
            const float deviation = std::fabs(std::round(beats) - beats) * beat;
            if (deviation > pointMs) continue;
            chains[i].firstPoint = std::min(chains[i].firstPoint, chains[p].firstPoint);
            chains[i].lastPoint = std::max(chains[i].lastPoint, chains[p].lastPoint);
            chains[i].strength += chains[p].strength;
            chains[p].strength = 0.0f;
        }
    }
    // Strict > keeps the first of equally strong chains.
    int32_t strongest = 0;
    float strongestValue = 0.0f;
    for (int32_t i = 0; i < chainCount; ++i) {
        if (chains[i].strength > strongestValue) {
            strongestValue = chains[i].strength;
            strongest = i;
        }
    }
    // Point index to ms: dividing by 0.15 multiplies by 1000 / 150.
    double start = static_cast<double>(chains[strongest].firstPoint) / 0.15;
    std::free(chains);

    // Into the first bar.
    const double bar = 240000.0 / static_cast<double>(beatTempo);
    // Folds start into one bar of four beats: at 120 BPM a bar is 2000 ms, and a start of 5300 ms
    // becomes 1300 ms.
    start -= std::floor(start / bar) * bar;

    // Lead-in: at each bar start, the first of the five points before it whose
    // peak is below half; the most frequent distance moves the start there.
    int32_t scores[5] = {0, 0, 0, 0, 0};
    for (double t = start;; t += bar) {
        const int64_t f = static_cast<int64_t>(t * 0.15);
        if (f >= points) break;
        // Bar starts within the first five points have no five points before them and are skipped.
        if (f < 5) continue;
        for (int32_t d = 0; d < 5; ++d) {
            if (peaks[f - 1 - d] < 0.5f) {
                ++scores[d];
                break;
            }
        }
    }
    // leadCount starts at -1, so d = 0 wins when no bar scored, and on a tie the smaller distance
    // wins.
    int32_t lead = 0, leadCount = -1;
    for (int32_t d = 0; d < 5; ++d) {
        if (scores[d] > leadCount) {
            leadCount = scores[d];
            lead = d;
        }
    }
    if (lead > 0) {
        // Converts lead points to ms; a start moved below 0 goes one bar later, so it stays inside
        // the first bar.
        start -= lead * 1000.0 / 150.0;
        if (start < 0.0) start += bar;
    }
    return snapToHint(start, beatTempo, firstBeatHintMs);
}

}  // namespace Quarrytone
