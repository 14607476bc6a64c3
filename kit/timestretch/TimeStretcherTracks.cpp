// Peak following of the time stretcher's pitch shift: a partial that moved to
// another bin since the last frame goes on from the output phase it had there,
// however far it moved.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <bit>
#include <cstdlib>

#include "kit/foundation/SimdHelpers.h"
#include "kit/foundation/VectorPath.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/stretchTurns.h"

namespace Quarrytone {

using namespace stretchTurns;

namespace {

// Peaks within this share of the loudest bin's level are followed (40 dB).
constexpr float kTrackFloor = 1e-2f;
// The farthest a frame's loudest peak is looked for in the last frame, in bins:
// a vibrato of 200 cents at 7 Hz moves a partial at 4 kHz by about 21 bins a
// hop where the frame lasts 64 ms.
constexpr int32_t kTrackReach = 24;
// A peak of the last frame with a peak of this one within this many bins of
// its place stayed where it was.
constexpr float kTrackStay = 0.5f;
// A peak continues one of the last frame's whose level lies within this ratio
// of its own (12 dB), and whose place lies within kTrackNear bins of where the
// peak came from.
constexpr float kTrackLevels = 4.0f;
constexpr float kTrackNear = 1.5f;  // (nearestPeak looks no farther)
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
// Two peaks of the last frame within kTrackDense bins and this ratio of each
// other's level (6 dB) are two notes.
constexpr float kTrackTwin = 2.0f;
// Twins closer than this many bins merge into one peak between them as they
// meet in phase (notes further apart keep two peaks; the harmonics of a sung
// note that moves split their lobes up to about three bins wide).
constexpr float kTrackTwinSpan = 2.5f;
// A followed peak whose place moved this many bins or more since the last
// frame moves: a cluster of peaks that continues it is its lobe folding as
// it turns (the peak of two notes within a peak wanders by less as they
// beat).
constexpr float kTrackMoving = 2.0f;
// A match holds where the phase the partial advanced by gives a frequency
// within this many bins of the middle of its two places.
constexpr float kTrackAgree = 1.0f;
// The lobe of a partial is not raised as noise where its peak stands this far
// above both its feet (12 dB).
constexpr float kTrackProminence = 4.0f;

// The peaks of levels[0..half-1] above floor (a bin louder than the one below
// and at least as loud as the one above), in order, into peaks; returns the
// count. (The vector forms compare the same floats: every form finds the
// same peaks.)
#if QT_SIMD_AVX2
QT_TARGET_AVX2 int32_t findPeaksAvx2(const float* levels, int32_t half, float floor, int32_t* peaks, int32_t& k) {
    int32_t count = 0;
    const __m256 floor8 = _mm256_set1_ps(floor);
    for (; k + 9 <= half; k += 8) {
        const __m256 level = _mm256_loadu_ps(levels + k);
        // (Most of a frame's bins lie below the floor.)
        const __m256 above = _mm256_cmp_ps(level, floor8, _CMP_GT_OQ);
        if (_mm256_movemask_ps(above) == 0) continue;
        const __m256 peak = _mm256_and_ps(_mm256_and_ps(above, _mm256_cmp_ps(level, _mm256_loadu_ps(levels + k - 1), _CMP_GT_OQ)),
                                          _mm256_cmp_ps(level, _mm256_loadu_ps(levels + k + 1), _CMP_GE_OQ));
        for (int32_t bits = _mm256_movemask_ps(peak); bits != 0; bits &= bits - 1) peaks[count++] = k + std::countr_zero(static_cast<uint32_t>(bits));
    }
    return count;
}
#endif

int32_t findPeaks(const float* levels, int32_t half, float floor, int32_t* peaks) {
    int32_t count = 0;
    int32_t k = 1;
#if QT_SIMD_AVX2
    if (vectorPath() == VectorPath::avx2) count = findPeaksAvx2(levels, half, floor, peaks, k);
#endif
#if QT_SIMD_SSE2
    const __m128 floor4 = _mm_set1_ps(floor);
    for (; k + 5 <= half; k += 4) {
        const __m128 level = _mm_loadu_ps(levels + k);
        const __m128 peak = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(level, floor4), _mm_cmpgt_ps(level, _mm_loadu_ps(levels + k - 1))),
                                       _mm_cmpge_ps(level, _mm_loadu_ps(levels + k + 1)));
        for (int32_t bits = _mm_movemask_ps(peak); bits != 0; bits &= bits - 1) peaks[count++] = k + std::countr_zero(static_cast<uint32_t>(bits));
    }
#endif
    for (; k + 1 < half; ++k) {
        const float level = levels[k];
        if (level > floor && level > levels[k - 1] && level >= levels[k + 1]) peaks[count++] = k;
    }
    return count;
}

// The loudest of levels[0..half-1] and the first bin that holds it.
#if QT_SIMD_AVX2
QT_TARGET_AVX2 float loudestAvx2(const float* levels, int32_t half, float loudest, int32_t& k) {
    __m256 most = _mm256_set1_ps(loudest);
    for (; k + 8 <= half; k += 8) most = _mm256_max_ps(most, _mm256_loadu_ps(levels + k));
    __m128 four = _mm_max_ps(_mm256_castps256_ps128(most), _mm256_extractf128_ps(most, 1));
    four = _mm_max_ps(four, _mm_shuffle_ps(four, four, _MM_SHUFFLE(2, 3, 0, 1)));
    four = _mm_max_ps(four, _mm_shuffle_ps(four, four, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtss_f32(four);
}
#endif

int32_t loudestBin(const float* levels, int32_t half) {
    float loudest = levels[0];
    int32_t k = 0;
#if QT_SIMD_AVX2
    if (vectorPath() == VectorPath::avx2) loudest = loudestAvx2(levels, half, loudest, k);
#endif
#if QT_SIMD_SSE2
    __m128 most = _mm_set1_ps(loudest);
    for (; k + 4 <= half; k += 4) most = _mm_max_ps(most, _mm_loadu_ps(levels + k));
    most = _mm_max_ps(most, _mm_shuffle_ps(most, most, _MM_SHUFFLE(2, 3, 0, 1)));
    most = _mm_max_ps(most, _mm_shuffle_ps(most, most, _MM_SHUFFLE(1, 0, 3, 2)));
    loudest = _mm_cvtss_f32(most);
#endif
    for (; k < half; ++k) loudest = std::max(loudest, levels[k]);
    int32_t top = 0;
    while (top + 1 < half && !(levels[top] >= loudest)) ++top;
    return top;
}

// The natural logarithm of a positive normal float: the exponent, and a
// polynomial of degree 8 on the mantissa taken to [sqrt(1/2) - 1, sqrt(2) - 1),
// within 2 ulp of std::log (which costs about four times as much; a frame
// takes the places of some fifty peaks). logLevels4 does the same float
// operations in the same order on four values.
constexpr float kLogSqrtHalf = 0.707106781f;
constexpr float kLogTerms[9] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,
                                -1.2420140846e-1f, 1.4249322787e-1f,  -1.6668057665e-1f,
                                2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};
constexpr float kLogLow = -2.12194440e-4f;  // log 2 = kLogHigh - kLogLow...
constexpr float kLogHigh = 0.693359375f;    // ...the high part exact in a float

float logLevel(float x) {
    const auto bits = std::bit_cast<uint32_t>(x);
    float e = static_cast<float>(static_cast<int32_t>(bits >> 23) - 126);
    float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);
    if (m < kLogSqrtHalf) {
        e = e - 1.0f;
        m = (m + m) - 1.0f;
    } else {
        m = m - 1.0f;
    }
    const float z = m * m;
    float y = kLogTerms[0];
    for (int i = 1; i < 9; ++i) y = y * m + kLogTerms[i];
    y = (y * m) * z;
    y = y + kLogLow * e;
    y = y + -0.5f * z;
    return (m + y) + kLogHigh * e;
}

// The place of peak k in bins, from a parabola through the log levels of its
// bin and the two beside it.
float peakPlace(const float* levels, int32_t k) {
    const float below = logLevel(levels[k - 1] + 1e-30f);
    const float at = logLevel(levels[k] + 1e-30f);
    const float above = logLevel(levels[k + 1] + 1e-30f);
    const float curve = (below - 2.0f * at) + above;
    if (!(curve < 0.0f)) return static_cast<float>(k);
    return static_cast<float>(k) + std::min(std::max(0.5f * (below - above) / curve, -0.5f), 0.5f);
}

#if QT_SIMD_SSE2
inline __attribute__((always_inline)) __m128 logLevels4(__m128 x) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128i bits = _mm_castps_si128(x);
    __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(126)));
    __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f000000)));
    const __m128 small = _mm_cmplt_ps(m, _mm_set1_ps(kLogSqrtHalf));
    e = _mm_sub_ps(e, _mm_and_ps(small, one));
    m = _mm_sub_ps(_mm_add_ps(m, _mm_and_ps(small, m)), one);
    const __m128 z = _mm_mul_ps(m, m);
    __m128 y = _mm_set1_ps(kLogTerms[0]);
    y = _mm_add_ps(_mm_mul_ps(y, m), _mm_set1_ps(kLogTerms[1]));
    y = _mm_add_ps(_mm_mul_ps(y, m), _mm_set1_ps(kLogTerms[2]));
    y = _mm_add_ps(_mm_mul_ps(y, m), _mm_set1_ps(kLogTerms[3]));
    y = _mm_add_ps(_mm_mul_ps(y, m), _mm_set1_ps(kLogTerms[4]));
    y = _mm_add_ps(_mm_mul_ps(y, m), _mm_set1_ps(kLogTerms[5]));
    y = _mm_add_ps(_mm_mul_ps(y, m), _mm_set1_ps(kLogTerms[6]));
    y = _mm_add_ps(_mm_mul_ps(y, m), _mm_set1_ps(kLogTerms[7]));
    y = _mm_add_ps(_mm_mul_ps(y, m), _mm_set1_ps(kLogTerms[8]));
    y = _mm_mul_ps(_mm_mul_ps(y, m), z);
    y = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(kLogLow), e));
    y = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(-0.5f), z));
    return _mm_add_ps(_mm_add_ps(m, y), _mm_mul_ps(_mm_set1_ps(kLogHigh), e));
}

// peakPlace of peaks[i] into places[i] for i < count, four at a time; returns
// how many it did.
int32_t peakPlacesSse2(const float* levels, const int32_t* peaks, float* places, int32_t count) {
    const __m128 tiny = _mm_set1_ps(1e-30f);
    const __m128 halfBin = _mm_set1_ps(0.5f);
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const int32_t* p = peaks + i;
        const __m128 below = logLevels4(_mm_add_ps(
            _mm_setr_ps(levels[p[0] - 1], levels[p[1] - 1], levels[p[2] - 1], levels[p[3] - 1]), tiny));
        const __m128 at = logLevels4(_mm_add_ps(_mm_setr_ps(levels[p[0]], levels[p[1]], levels[p[2]], levels[p[3]]), tiny));
        const __m128 above = logLevels4(_mm_add_ps(
            _mm_setr_ps(levels[p[0] + 1], levels[p[1] + 1], levels[p[2] + 1], levels[p[3] + 1]), tiny));
        const __m128 curve = _mm_add_ps(_mm_sub_ps(below, _mm_mul_ps(_mm_set1_ps(2.0f), at)), above);
        const __m128 bin = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const __m128 shift = _mm_div_ps(_mm_mul_ps(halfBin, _mm_sub_ps(below, above)), curve);
        const __m128 clamped = _mm_min_ps(_mm_max_ps(shift, _mm_set1_ps(-0.5f)), halfBin);
        const __m128 bent = _mm_cmplt_ps(curve, _mm_setzero_ps());
        _mm_storeu_ps(places + i, simd::select4(bent, _mm_add_ps(bin, clamped), bin));
    }
    return i;
}
#endif

// peakPlace of every peak of peaks[0..count-1] into places.
void peakPlaces(const float* levels, const int32_t* peaks, float* places, int32_t count) {
    int32_t i = 0;
#if QT_SIMD_SSE2
    if (vectorPath() != VectorPath::scalar) i = peakPlacesSse2(levels, peaks, places, count);
#endif
    for (; i < count; ++i) places[i] = peakPlace(levels, peaks[i]);
}

// The index into peaks[0..count-1] (ascending bins, at places[0..count-1]) of
// the peak whose place is nearest `place`, or -1 when none lies within `near`
// bins. `at` is where the last look began: the places looked for ascend.
inline __attribute__((always_inline)) int32_t nearestPeak(const int32_t* peaks, const float* places, int32_t count, float place, float near,
                                                           int32_t& at) {
    // (Places are not negative: rounding by truncation spares a call to
    // lround for each of a frame's peaks.)
    const auto bin = static_cast<int32_t>(place + 0.5f);
    while (at < count && peaks[at] < bin) ++at;
    // Places lie within half a bin of their peaks, and peaks two bins apart
    // at least: within 1.5 bins of `place` lie only the peaks just below bin
    // and the two from it up.
    int32_t best = -1;
    float bestDistance = near;
    for (int32_t i = std::max(at - 1, 0); i < std::min(at + 2, count); ++i) {
        const float distance = std::fabs(places[i] - place);
        if (distance <= bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

// How many of a frame's lowest bins the next frame reads of its levels and
// phases: those within kTrackReach bins of its highest peak (the lobes and
// regions of the peaks it matches reach no farther).
int32_t keptBins(const int32_t* peaks, int32_t count, int32_t half) {
    return count > 0 ? std::min(half, peaks[count - 1] + kTrackReach + 1) : 0;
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
    // models give it, as before; but the frame's loudest partial goes on
    // through a turn of its sweep within a frame, where its lobe folds into
    // a cluster of peaks that fails those checks (the lobe turns whole, at
    // the phase step of the partial itself: see below).
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const auto span = static_cast<int64_t>(half);
    float* tracks = peakTracks.get() + static_cast<int64_t>(index) * 6 * span;
    const bool follow = peakTrackFrame[index] == analysisFrames - 1;
    int32_t* match = trackPeaks.get();
    // (A frame has at most half / 2 peaks: the lists of the matched peaks and
    // of those that hold still take the rest.)
    int32_t* matched = match + half / 2;
    int32_t* claim = match + half;
    int32_t* holding = claim + half;
    for (int c = 0; c < 2; ++c) {
        float* lastLevels = tracks + c * 3 * span;
        const float* lastAnalysed = lastLevels + span;
        const float* lastOutput = lastLevels + 2 * span;

        const float* levels = pair.magnitude[c];
        // This frame's peaks and places, kept for the next in the other slot.
        const int64_t slot = ((static_cast<int64_t>(index) * 2 + c) * 2) * (span / 2);
        int32_t* now = trackLists.get() + slot + (analysisFrames & 1) * (span / 2);
        int32_t* then = trackLists.get() + slot + (~analysisFrames & 1) * (span / 2);
        float* places = trackPlaces.get() + slot + (analysisFrames & 1) * (span / 2);
        const float* lastPlaces = trackPlaces.get() + slot + (~analysisFrames & 1) * (span / 2);
        float* followed = trackFollowed.get() + slot + (analysisFrames & 1) * (span / 2);
        const float* lastFollowed = trackFollowed.get() + slot + (~analysisFrames & 1) * (span / 2);
        const int32_t lastCount = trackCount[index][c];
        const int32_t top = loudestBin(levels, half);
        const float loudest = levels[top];
        const int32_t count = findPeaks(levels, half, loudest * kTrackFloor, now);
        peakPlaces(levels, now, places, count);
        std::fill(followed, followed + count, 0.0f);
        trackCount[index][c] = count;
        // The lowest bins' own courses, before lockPartials moves them with
        // their peaks. The bins of a followed lobe that stands 12 dB above
        // every peak within two bins of it are kept as they turn with their
        // peak: modelPairs gives the bins around a crowded peak back to these
        // courses, and the ripples of a glide's lobe where it turns (a partial
        // sweeping both ways within the frame) are such peaks; on the bins'
        // own courses the lobe lost up to 12 dB there. (Neighbours near its
        // level, a low note's harmonics, keep the bins' own courses.)
        float* own = ownCourses.get() + c * kOwnCourseBins;
        const int32_t owned = std::min(half, kOwnCourseBins);
        std::memcpy(own, pair.phase[c], static_cast<size_t>(owned) * sizeof(float));
        if (follow) {
            // The bins a pair of the last frame made again (two or three
            // partials within a peak: modelPairs and the view) are the pair
            // model's: as the partials beat, their peak wanders and looks like
            // one partial that moves, and turned with it their bins lost the
            // phases the model holds them at (a semitone pair beside a third
            // note: F#4, C#5 and D5 went 26 cents off).
            bool held[kOwnCourseBins] = {};
            const int32_t heldTop = std::min(half, kOwnCourseBins);
            {
                const PairModel* before =
                    pairModels.get() + ((static_cast<int64_t>(index) * 2 + c) * 2 + ((analysisFrames + 1) & 1)) * kPairModelBins;
                for (int32_t k = 0; k < std::min(half, kPairModelBins); ++k) {
                    const PairModel& m = before[k];
                    // A refused entry is a peak the pair fit found to be one
                    // partial (its places did not advance as two): followed.
                    if (m.frame != analysisFrames - 1 || m.refused > 0) continue;
                    const auto from = std::max(static_cast<int32_t>(std::floor(m.low)) - 1, 0);
                    const auto to = std::min(static_cast<int32_t>(std::ceil(m.high)) + 1, heldTop - 1);
                    for (int32_t b = from; b <= to; ++b) held[b] = true;
                }
            }
            const auto isHeld = [&](int32_t k) { return k < heldTop && held[k]; };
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
            const auto turnBins = [&](int32_t p, int32_t low, int32_t high, float turn) {
                // Noise has peaks that match as well; a partial's stand far
                // above the feet of their lobes.
                const bool steady = levels[p] > kTrackProminence * std::max(levels[low], levels[high]);
                // Only a lobe that stands kTrackProminence above every peak
                // within two bins of it keeps its course for modelPairs (the
                // ripples of a turning glide, not a neighbouring harmonic).
                bool alone = low < owned;
                for (const int32_t* n = std::lower_bound(now, now + count, low - 2); alone && n < now + count && *n <= high + 2; ++n) {
                    alone = *n == p || levels[p] > kTrackProminence * levels[*n];
                }
                for (int32_t k = low; k <= high; ++k) {
                    if (isHeld(k)) continue;
                    const float advanced = wrapTurns(analysed[k] + turn);
                    cur[k] = advanced;
                    syn[k] = advanced;
                    if (alone && k < owned) own[k] = advanced;
                    if (steady) last[k] = step[k];
                }
            };
            const auto turnLobe = [&](int32_t p, float turn) {
                int32_t low = 0;
                int32_t high = 0;
                lobeOf(p, low, high);
                turnBins(p, low, high, turn);
            };
            // The bins of the partial whose peak is list[i] among n peaks of
            // lv: with the peaks within kTrackDense bins of each other and
            // kTrackDenseLevel of its level, and their lobes' falls beyond.
            const auto regionOf = [&](const float* lv, const int32_t* list, int32_t n, int32_t i, int32_t& low, int32_t& high) {
                int32_t a = i;
                int32_t b = i;
                while (a > 0 && list[a] - list[a - 1] <= kTrackDense && lv[list[a - 1]] * kTrackDenseLevel > lv[list[i]]) --a;
                while (b + 1 < n && list[b + 1] - list[b] <= kTrackDense && lv[list[b + 1]] * kTrackDenseLevel > lv[list[i]]) ++b;
                low = list[a];
                while (low > std::max(list[a] - kTrackReach, 0) && lv[low - 1] < lv[low]) --low;
                high = list[b];
                while (high < std::min(list[b] + kTrackReach, half - 1) && lv[high + 1] < lv[high]) ++high;
            };
            // The phase (turns) of the partial in bins low..high at the
            // frame's middle: the sum of its bins (the frames are analysed
            // about their middles) is the partial there, however it swept
            // within the frame.
            const auto centreOf = [&](const float* lv, const float* ph, int32_t low, int32_t high) {
                float re = 0.0f;
                float im = 0.0f;
                for (int32_t k = low; k <= high; ++k) {
                    const float angle = 6.2831853f * ph[k];
                    re += lv[k] * std::cos(angle);
                    im += lv[k] * std::sin(angle);
                }
                return angleTurns(re, im);
            };
            // The phase the partial at peak i advanced by since the last
            // frame's peak j, from the phases at the frames' middles,
            // unwrapped about `expected`.
            const auto centredAdvance = [&](int32_t i, int32_t j, float expected) {
                int32_t low = 0;
                int32_t high = 0;
                int32_t lastLow = 0;
                int32_t lastHigh = 0;
                regionOf(levels, now, count, i, low, high);
                regionOf(lastLevels, then, lastCount, j, lastLow, lastHigh);
                const float phase = centreOf(levels, analysed, low, high);
                const float lastPhase = centreOf(lastLevels, lastAnalysed, lastLow, lastHigh);
                return unwrapStep(wrapTurns(phase - lastPhase), expected);
            };
            if (count > 0 && lastCount > 0) {
                // The ratio the loudest peak moved by: from the loudest peak
                // of the last frame within kTrackReach that did not stay
                // where it was (a peak of this frame within half a bin of
                // its place, outside the loudest peak's cluster, continues
                // it). Where notes beat, the loudest peak changes from frame
                // to frame; taken for the one that moved, a note that stayed
                // made the ratio, and a steady pair's peak matched it 4 bins
                // away (D5 with E5 and F5 at 11.025 kHz went 3 dB apart). (A
                // sweep's lobe folding as it turns ripples into peaks that
                // lie where the last frame's did.)
                float ratio = 1.0f;
                int32_t from = -1;
                int32_t topLow = top;
                int32_t topHigh = top;
                // (The first bin that holds the loudest level is one of the
                // frame's peaks.)
                const int32_t* topPeak = std::lower_bound(now, now + count, top);
                const bool topListed = topPeak < now + count && *topPeak == top;
                if (topListed) regionOf(levels, now, count, static_cast<int32_t>(topPeak - now), topLow, topHigh);
                const auto stays = [&](float lastPlace) {
                    const float* n = std::lower_bound(places, places + count, lastPlace - kTrackStay);
                    for (; n < places + count && *n <= lastPlace + kTrackStay; ++n) {
                        const int32_t k = now[n - places];
                        if (k < topLow || k > topHigh) return true;
                    }
                    return false;
                };
                for (int32_t i = 0; i < lastCount; ++i) {
                    if (std::abs(then[i] - top) <= kTrackReach && (from < 0 || lastLevels[then[i]] > lastLevels[then[from]]) &&
                        !stays(lastPlaces[i])) {
                        from = i;
                    }
                }
                if (from >= 0 && then[from] > 0 && top > 0 && top + 1 < half) {
                    const float place = topListed ? places[topPeak - now] : peakPlace(levels, top);
                    const float lastPlace = lastPlaces[from];
                    if (lastPlace > 0.5f && place > 0.5f) ratio = place / lastPlace;
                }
                // Whether peak i (bin p, at place) continues the last frame's
                // peak j (which may change where the frame's loudest partial
                // turns), as one partial: its match is then match[i].
                const auto accepts = [&](int32_t i, int32_t p, float place, bool falls, bool crowded, int32_t j) {
                    // Where the frame's loudest partial turns within the frame
                    // (the top of a glide, either end of a vibrato), its lobe
                    // folds onto itself and shows ripples: peaks two or three
                    // bins apart, of like levels and of opposite signs. Left
                    // to their own courses for the two or three frames of the
                    // turn, the bins lost up to 10 dB (a glide at 16 kHz
                    // turning at 2364 Hz, shifted by -167 cents). The loudest
                    // peak of such a cluster goes on as the partial where one
                    // peak of the cluster it continues was followed as it
                    // moved (kTrackMoving bins or more a hop) or through the
                    // turn, and the whole cluster turns with it. (Close notes
                    // make such clusters as they beat, and their peak wanders
                    // by up to a bin or two: C#5 and D5 at 32 kHz went 16
                    // cents off turned as one.)
                    bool turning = false;
                    // (The loudest peak of a cluster that holds the frame's
                    // loudest bin is the frame's loudest peak.)
                    const auto turns = [&]() {
                        if (p != top) return false;
                        if (lastFollowed[j] > 1.5f) return true;
                        int32_t lo = 0;
                        int32_t hi = 0;
                        regionOf(lastLevels, then, lastCount, j, lo, hi);
                        int32_t best = -1;
                        for (int32_t m = 0; m < lastCount; ++m) {
                            if (then[m] >= lo && then[m] <= hi && lastFollowed[m] > 1.5f &&
                                (best < 0 || lastLevels[then[m]] > lastLevels[then[best]])) {
                                best = m;
                            }
                        }
                        if (best < 0) return false;
                        j = best;
                        return true;
                    };
                    if (!falls) {
                        if (!turns()) return false;
                        turning = true;
                    }
                    if (crowded) {
                        if (!turns()) return false;
                        turning = true;
                    }

                    int32_t q = then[j];
                    const float level = levels[p];
                    const float lastLevel = lastLevels[q];
                    // Nor a peak that stayed within a bin of the one it
                    // continues, or between it and its neighbour, where that
                    // one had a neighbour as loud within 6 dB: two notes about
                    // two bins apart make one peak or two as they beat, the
                    // one between them where they meet in phase (G5 and G#5 at
                    // 44.1 kHz went 11 cents off and 9 dB apart); a partial
                    // that moves splits its lobe into peaks of unlike levels.
                    const auto twin = [&](int32_t t) {
                        const int32_t n = then[t];
                        if (std::abs(n - q) > kTrackDense || !(lastLevels[n] * kTrackTwin > lastLevel) ||
                            !(lastLevel * kTrackTwin > lastLevels[n])) {
                            return false;
                        }
                        const float low = std::min(lastPlaces[t], lastPlaces[j]);
                        const float high = std::max(lastPlaces[t], lastPlaces[j]);
                        return std::abs(p - q) <= 1 || (high - low <= kTrackTwinSpan && place >= low && place <= high);
                    };
                    if ((j > 0 && twin(j - 1)) || (j + 1 < lastCount && twin(j + 1))) {
                        if (!turns()) return false;
                        turning = true;
                        q = then[j];
                    }
                    if (level > lastLevel * kTrackLevels || lastLevel > level * kTrackLevels) return false;
                    // A partial advanced by about the middle of its two
                    // places (the phase says where within two bins of it);
                    // a peak of noise by anything. Through a turn the places
                    // stray from the partial's frequency at the frames'
                    // middles (by a bin and more), and the phase from the
                    // middles is exact: it is not checked there.
                    const float middle = 0.5f * (place + lastPlaces[j]);
                    if (!turning && lastFollowed[j] < 2.5f) {
                        const float advance = unwrapStep(analysed[p] - lastAnalysed[q], middle * hopFraction);
                        if (std::fabs(advance - middle * hopFraction) > kTrackAgree * hopFraction) return false;
                    }
                    followed[i] = turning ? 3.0f : std::fabs(place - lastPlaces[j]) >= kTrackMoving ? 2.0f : 1.0f;
                    match[i] = j;
                    return true;
                };
                // Each peak's match, and for each of the last frame's peaks
                // the loudest peak that continues it (the others, where a
                // moving partial's lobe splits, turn with that one).
                int32_t still = 0;
                int32_t moved = 0;
                int32_t matches = 0;
                int32_t holds = 0;
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t p = now[i];
                    const float place = places[i];
                    // A partial's lobe reaches two bins or more beside its
                    // peak on one side at least; partials closer than that
                    // (a low note's harmonics) go on as lockPartials and the
                    // models take them. (This and the checks that do not
                    // depend on the match come before it is looked for.)
                    if (p < kTrackWidth || p + kTrackWidth >= half) continue;
                    bool falls = true;
                    for (int32_t d = 1; d < kTrackWidth; ++d) {
                        falls = falls && levels[p - d - 1] < levels[p - d] && levels[p + d + 1] < levels[p + d];
                    }
                    if (!falls && p != top) continue;
                    // Nor a peak in a pair model's bins (below), nor one with
                    // another as loud within kTrackDense bins: close notes,
                    // whose peaks wander as they beat (but see the turns of
                    // the frame's loudest partial).
                    if (isHeld(p)) continue;
                    const auto near = [&](int32_t n) {
                        return std::abs(n - p) <= kTrackDense && levels[n] * kTrackDenseLevel > levels[p];
                    };
                    const bool crowded = (i > 0 && near(now[i - 1])) || (i + 1 < count && near(now[i + 1]));
                    if (crowded && p != top) continue;
                    // Holding still first, then moved as the loudest moved.
                    // (The places looked for ascend, so the peaks passed over
                    // leave the searches where they would be.)
                    int32_t j = nearestPeak(then, lastPlaces, lastCount, place, 0.5f, still);
                    if (j < 0) j = nearestPeak(then, lastPlaces, lastCount, place / ratio, kTrackNear, moved);
                    if (j < 0) continue;
                    // Most peaks hold still in their bins: followed, such a
                    // peak keeps its course (below), and only its claim on the
                    // peak it continues counts, where a peak that moved
                    // continues that one too. It is checked only then.
                    if (p != top && then[j] == p && std::fabs(place - lastPlaces[j]) < kTrackStill && lastFollowed[j] < 2.5f) {
                        match[i] = j;
                        holding[holds++] = i;
                        continue;
                    }
                    if (!accepts(i, p, place, falls, crowded, j)) continue;
                    matched[matches++] = i;
                    const int32_t q = then[match[i]];
                    if (claim[q] < 0 || levels[claim[q]] < levels[p]) claim[q] = p;
                }
                for (int32_t h = 0; h < holds; ++h) {
                    const int32_t i = holding[h];
                    const int32_t p = now[i];
                    const int32_t owner = claim[p];
                    if (owner < 0 || !accepts(i, p, places[i], true, false, match[i])) continue;
                    // Its claim as it would have come in its turn: the louder,
                    // the lower bin of two as loud.
                    if (levels[owner] < levels[p] || (levels[owner] == levels[p] && p < owner)) claim[p] = p;
                    int32_t m = matches++;
                    for (; m > 0 && matched[m - 1] > i; --m) matched[m] = matched[m - 1];
                    matched[m] = i;
                }
                for (int32_t m = 0; m < matches; ++m) {
                    const int32_t i = matched[m];
                    if (claim[then[match[i]]] != now[i]) continue;
                    const int32_t p = now[i];
                    const int32_t q = then[match[i]];
                    const float place = places[i];
                    const float lastPlace = lastPlaces[match[i]];
                    if (followed[i] > 2.5f || lastFollowed[match[i]] > 2.5f) {
                        // Through a turn and the frame after it: the phase of
                        // a peak's bin is the partial's at the frame's middle
                        // plus one that its sweep within the frame adds (its
                        // sign flips as the sweep turns, and a ripple of the
                        // folded lobe adds half a turn), and the step of the
                        // peak's bin, times the factor, put the frame at up to
                        // half a turn from its neighbours. The partial's own
                        // step (from the sums of its bins) advances its output
                        // by the factor while its bins keep what the sweep
                        // adds: the lobe turns by the last frame's turn plus
                        // (factor - 1) times that step.
                        int32_t low = 0;
                        int32_t high = 0;
                        regionOf(levels, now, count, i, low, high);
                        const float advance = centredAdvance(i, match[i], 0.5f * (place + lastPlace) * hopFraction);
                        const float turn = wrapTurns(lastOutput[q] - lastAnalysed[q] + (factor - 1.0f) * advance);
                        if (followed[i] > 2.5f) {
                            turnBins(p, low, high, turn);
                        } else {
                            turnLobe(p, turn);
                        }
                        continue;
                    }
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
                // The claims are cleared only after every peak that continues
                // the same one has turned with its owner (a lobe may split in
                // three).
                for (int32_t m = 0; m < matches; ++m) {
                    const int32_t i = matched[m];
                    const int32_t owner = claim[then[match[i]]];
                    if (owner >= 0 && owner != now[i]) {
                        turnLobe(now[i], cur[owner] - analysed[owner]);
                        followed[i] = 0.0f;
                    }
                }
                for (int32_t m = 0; m < matches; ++m) claim[then[match[matched[m]]]] = -1;
            }
        }
        std::memcpy(lastLevels, levels, static_cast<size_t>(keptBins(now, count, half)) * sizeof(float));
    }
}

void TimeStretcher::keepPeaks(int32_t index) {
    // After the models: the frame's analysis phases (in the previous-phase
    // array) and output phases, for followPeaks in the next frame (the bins
    // it reads of them: about this frame's peaks, which followPeaks found).
    channelPair& pair = pairs[index];
    const int32_t half = frameSize / 2;
    const auto span = static_cast<int64_t>(half);
    float* tracks = peakTracks.get() + static_cast<int64_t>(index) * 6 * span;
    for (int c = 0; c < 2; ++c) {
        float* lastAnalysed = tracks + c * 3 * span + span;
        float* lastOutput = lastAnalysed + span;
        const int64_t slot = ((static_cast<int64_t>(index) * 2 + c) * 2) * (span / 2);
        const int32_t* now = trackLists.get() + slot + (analysisFrames & 1) * (span / 2);
        const auto kept = static_cast<size_t>(keptBins(now, trackCount[index][c], half));
        std::memcpy(lastAnalysed, pair.previousPhase[c], kept * sizeof(float));
        std::memcpy(lastOutput, pair.synthesisPhase[c], kept * sizeof(float));
    }
    peakTrackFrame[index] = analysisFrames;
}

}  // namespace Quarrytone
