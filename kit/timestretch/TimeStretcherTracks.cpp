// Peak following of the time stretcher's pitch shift: a partial that moved to
// another bin since the last frame goes on from the output phase it had there,
// however far it moved.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/stretchTurns.h"

namespace Quarrytone {

using namespace stretchTurns;

namespace {

// Peaks within this share of the loudest bin's level are followed (60 dB).
constexpr float kTrackFloor = 1e-3f;
// The farthest a frame's loudest peak is looked for in the last frame, in bins:
// a vibrato of 200 cents at 7 Hz moves a partial at 4 kHz by about 21 bins a
// hop where the frame lasts 64 ms.
constexpr int32_t kTrackReach = 24;
// A peak continues one of the last frame's whose level lies within this ratio
// of its own (12 dB), and whose place lies within kTrackNear bins of where the
// peak came from.
constexpr float kTrackLevels = 4.0f;
constexpr float kTrackNear = 1.5f;
// A peak that stays in its bin and whose place moved less than this (bins)
// holds still: its bins keep lockPartials' lock.
constexpr float kTrackStill = 0.25f;
// The fewest bins a followed peak's lobe falls over on each side (a lone
// partial's falls over two bins or more to each side of its peak).
constexpr int32_t kTrackWidth = 2;
// Peaks closer than this many bins, within kTrackDenseLevel of each other's
// level (20 dB), are a cluster of partials rather than one that moves.
constexpr int32_t kTrackDense = 4;
constexpr float kTrackDenseLevel = 10.0f;
// A match holds where the phase the partial advanced by gives a frequency
// within this many bins of the middle of its two places.
constexpr float kTrackAgree = 1.0f;
// The lobe of a partial is not raised as noise where its peak stands this far
// above both its feet (20 dB).
constexpr float kTrackProminence = 10.0f;

// The peaks of levels[0..half-1] above floor (a bin louder than the one below
// and at least as loud as the one above), in order, into peaks; returns the
// count.
int32_t findPeaks(const float* levels, int32_t half, float floor, int32_t* peaks) {
    int32_t count = 0;
    for (int32_t k = 1; k + 1 < half; ++k) {
        const float level = levels[k];
        if (level > floor && level > levels[k - 1] && level >= levels[k + 1]) peaks[count++] = k;
    }
    return count;
}

// The place of peak k in bins, from a parabola through the log levels of its
// bin and the two beside it.
float peakPlace(const float* levels, int32_t k) {
    const float below = std::log(levels[k - 1] + 1e-30f);
    const float at = std::log(levels[k] + 1e-30f);
    const float above = std::log(levels[k + 1] + 1e-30f);
    const float curve = below - 2.0f * at + above;
    if (!(curve < 0.0f)) return static_cast<float>(k);
    return static_cast<float>(k) + std::clamp(0.5f * (below - above) / curve, -0.5f, 0.5f);
}

// The index into peaks[0..count-1] (ascending bins) of the peak whose place is
// nearest `place`, or -1 when none lies within `near` bins.
int32_t nearestPeak(const int32_t* peaks, int32_t count, const float* levels, float place, float near) {
    const auto bin = static_cast<int32_t>(std::lround(place));
    const int32_t* at = std::lower_bound(peaks, peaks + count, bin);
    int32_t best = -1;
    float bestDistance = near;
    for (const int32_t* p = std::max(at - 2, peaks); p < std::min(at + 2, peaks + count); ++p) {
        const float distance = std::fabs(peakPlace(levels, *p) - place);
        if (distance <= bestDistance) {
            bestDistance = distance;
            best = static_cast<int32_t>(p - peaks);
        }
    }
    return best;
}

}  // namespace

void TimeStretcher::followPeaks(int32_t index, float factor) {
    // After propagatePhases (every bin on its own course, its analysis phase
    // in the previous-phase array), before lockPartials. Each bin's course
    // measures the frequency of what it held over the last hop only within
    // two bins of its own (the phase advance is known only modulo a turn),
    // and a peak that moved to a bin its partial did not hold in the last
    // frame starts from that bin's course, not its partial's: a partial
    // that moves more than a bin a hop (fast vibrato, a sung note's upper
    // harmonics, sweeps) played each frame at a phase of its own and lost
    // its level in bursts. Here each peak is matched to the peak it
    // continues in the last frame, however far it moved: the frame's loudest
    // peak to the loudest of the last frame within kTrackReach bins, and
    // every other peak to the last frame's peak at its place divided by the
    // ratio the loudest moved by (a note's harmonics move together), or at
    // its own place (partials that hold still). A peak whose bin changed
    // goes on from the output phase of the one it continues, advanced by the
    // phase the partial advanced between the two (unwrapped about the middle
    // of their places), and the bins of its lobe turn with it; so do those of
    // a peak that stayed in its bin while its place moved. Where a moving
    // partial's lobe splits into two peaks that continue one, the louder goes
    // on and the other turns with it.
    //
    // Only what is surely one partial is followed: a peak whose lobe falls
    // over two bins or more on each side (a low note's harmonics share their
    // lobes, and the top one's place wanders as its lobe adds to its
    // neighbour's), without a peak as loud within four bins (close notes
    // beat), at a level within 12 dB of the one it continues, and whose phase
    // advance agrees with its places within a bin (a peak of noise matches
    // anything). Everything else keeps the courses lockPartials and the
    // models give it, as before.
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const auto span = static_cast<int64_t>(half);
    float* tracks = peakTracks.get() + static_cast<int64_t>(index) * 6 * span;
    const bool follow = peakTrackFrame[index] == analysisFrames - 1;
    int32_t* now = trackPeaks.get();
    int32_t* then = now + half;
    int32_t* match = then + half;
    int32_t* claim = match + half;
    for (int c = 0; c < 2; ++c) {
        float* lastLevels = tracks + c * 3 * span;
        const float* lastAnalysed = lastLevels + span;
        const float* lastOutput = lastLevels + 2 * span;

        const float* levels = pair.magnitude[c];
        // The lowest bins' own courses, before any peak moves them.
        std::memcpy(ownCourses.get() + c * kOwnCourseBins, pair.phase[c],
                    static_cast<size_t>(std::min(half, kOwnCourseBins)) * sizeof(float));
        if (follow) {
            float* cur = pair.phase[c];
            float* syn = pair.synthesisPhase[c];
            const float* analysed = pair.previousPhase[c];
            // Bins that turn with a moving peak count as steady for
            // lockPartials' raise: their last step is taken as this one.
            float* step = binSteps.get() + static_cast<int64_t>(index) * 2 * frameSize + c * half;
            float* last = step + frameSize;
            // The lobe of a partial that moves turns with its peak: its bins
            // measure frequencies of their own while it sweeps through them
            // (the faster, the farther from the peak's), and are neither a
            // partial of their own nor noise to raise.
            const auto lobeOf = [&](int32_t p, int32_t& low, int32_t& high) {
                low = p;
                while (low > std::max(p - kTrackReach, 0) && levels[low - 1] < levels[low]) --low;
                high = p;
                while (high < std::min(p + kTrackReach, half - 1) && levels[high + 1] < levels[high]) ++high;
            };
            const auto turnLobe = [&](int32_t p, float turn) {
                int32_t low = 0;
                int32_t high = 0;
                lobeOf(p, low, high);
                // Noise has peaks that match as well; a partial's stand far
                // above the feet of their lobes.
                const bool steady = levels[p] > kTrackProminence * std::max(levels[low], levels[high]);
                for (int32_t k = low; k <= high; ++k) {
                    const float advanced = wrapTurns(analysed[k] + turn);
                    cur[k] = advanced;
                    syn[k] = advanced;
                    if (steady) last[k] = step[k];
                }
            };
            const float loudest = *std::max_element(levels, levels + half);
            const float lastLoudest = *std::max_element(lastLevels, lastLevels + half);
            const int32_t count = findPeaks(levels, half, loudest * kTrackFloor, now);
            const int32_t lastCount = findPeaks(lastLevels, half, lastLoudest * kTrackFloor, then);
            if (count > 0 && lastCount > 0) {
                // The ratio the loudest peak moved by.
                const int32_t top = static_cast<int32_t>(std::max_element(levels, levels + half) - levels);
                float ratio = 1.0f;
                int32_t from = -1;
                for (int32_t i = 0; i < lastCount; ++i) {
                    if (std::abs(then[i] - top) <= kTrackReach && (from < 0 || lastLevels[then[i]] > lastLevels[from])) {
                        from = then[i];
                    }
                }
                if (from > 0 && top > 0 && top + 1 < half) {
                    const float place = peakPlace(levels, top);
                    const float lastPlace = peakPlace(lastLevels, from);
                    if (lastPlace > 0.5f && place > 0.5f) ratio = place / lastPlace;
                }
                // Each peak's match, and for each of the last frame's peaks
                // the loudest peak that continues it (the others, where a
                // moving partial's lobe splits, turn with that one).
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t p = now[i];
                    const float place = peakPlace(levels, p);
                    // Holding still first, then moved as the loudest moved.
                    int32_t j = nearestPeak(then, lastCount, lastLevels, place, 0.5f);
                    if (j < 0) j = nearestPeak(then, lastCount, lastLevels, place / ratio, kTrackNear);
                    match[i] = -1;
                    if (j < 0) continue;
                    // A partial's lobe reaches two bins or more beside its
                    // peak on one side at least; partials closer than that
                    // (a low note's harmonics) go on as lockPartials and the
                    // models take them.
                    int32_t low = 0;
                    int32_t high = 0;
                    lobeOf(p, low, high);
                    if (p - low < kTrackWidth || high - p < kTrackWidth) continue;
                    // Nor does a peak with another as loud within kTrackDense
                    // bins: close notes, whose peaks wander as they beat.
                    const auto near = [&](int32_t n) {
                        return std::abs(n - p) <= kTrackDense && levels[n] * kTrackDenseLevel > levels[p];
                    };
                    if ((i > 0 && near(now[i - 1])) || (i + 1 < count && near(now[i + 1]))) continue;

                    const int32_t q = then[j];
                    const float level = levels[p];
                    const float lastLevel = lastLevels[q];
                    if (level > lastLevel * kTrackLevels || lastLevel > level * kTrackLevels) continue;
                    // A partial advanced by about the middle of its two
                    // places (the phase says where within two bins of it);
                    // a peak of noise by anything.
                    const float middle = 0.5f * (place + peakPlace(lastLevels, q));
                    const float advance = unwrapStep(analysed[p] - lastAnalysed[q], middle * hopFraction);
                    if (std::fabs(advance - middle * hopFraction) > kTrackAgree * hopFraction) continue;
                    match[i] = q;
                    if (claim[q] < 0 || levels[claim[q]] < level) claim[q] = p;
                }
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t q = match[i];
                    if (q < 0 || claim[q] != now[i]) continue;
                    const int32_t p = now[i];
                    const float place = peakPlace(levels, p);
                    const float lastPlace = peakPlace(lastLevels, q);
                    if (q != p) {
                        const float expected = 0.5f * (place + lastPlace) * hopFraction;
                        const float advance = unwrapStep(analysed[p] - lastAnalysed[q], expected);
                        const float output = wrapTurns(lastOutput[q] + advance * factor);
                        cur[p] = output;
                        syn[p] = output;
                    } else if (std::fabs(place - lastPlace) < kTrackStill) {
                        continue;
                    }
                    turnLobe(p, cur[p] - analysed[p]);
                }
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t q = match[i];
                    if (q < 0) continue;
                    const int32_t owner = claim[q];
                    claim[q] = -1;
                    if (owner != now[i]) turnLobe(now[i], cur[owner] - analysed[owner]);
                }
            }
        }
        std::memcpy(lastLevels, levels, static_cast<size_t>(half) * sizeof(float));
    }
}

void TimeStretcher::keepPeaks(int32_t index) {
    // After the models: the frame's analysis phases (in the previous-phase
    // array) and output phases, for followPeaks in the next frame.
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const auto span = static_cast<int64_t>(half);
    float* tracks = peakTracks.get() + static_cast<int64_t>(index) * 6 * span;
    for (int c = 0; c < 2; ++c) {
        float* lastAnalysed = tracks + c * 3 * span + span;
        float* lastOutput = lastAnalysed + span;
        std::memcpy(lastAnalysed, pair.previousPhase[c], static_cast<size_t>(half) * sizeof(float));
        std::memcpy(lastOutput, pair.synthesisPhase[c], static_cast<size_t>(half) * sizeof(float));
    }
    peakTrackFrame[index] = analysisFrames;
}

}  // namespace Quarrytone
