// The valley model of the time stretcher's pitch shift: a partial that lies
// between two bins goes on from its own lobes.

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

TimeStretcher::ModelArrays TimeStretcher::modelArrays(int32_t index, int c, int32_t hop) {
    // lockPartials raised the bins that change by a bin or more by the
    // unrelated-content gain, in proportion below that.
    channelPair& pair = pairs[index];
    const float* step = binSteps.get() + static_cast<int64_t>(index) * 2 * frameSize + c * (frameSize / 2);
    return ModelArrays{pair.phase[c],   pair.magnitude[c],  pair.synthesisPhase[c], pair.previousPhase[c],
                       step,            step + frameSize,   framer.unrelatedGain(hop) - 1.0f,
                       1.0f / hopFraction};
}

void TimeStretcher::ModelArrays::analysedLevels(float* levels, int32_t count, bool vectors) const {
    int32_t k = 0;
#if QT_SIMD_SSE2
    if (vectors) {
        // (min(1, x) is what std::min(x, 1) is, a value that is not a number
        // included.)
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 raise4 = _mm_set1_ps(raise);
        const __m128 perStep4 = _mm_set1_ps(perStep);
        for (; k + 4 <= count; k += 4) {
            const __m128 change = _mm_andnot_ps(simd::signBit4(), _mm_sub_ps(_mm_loadu_ps(step + k), _mm_loadu_ps(last + k)));
            const __m128 unsteady = _mm_min_ps(one, _mm_mul_ps(change, perStep4));
            _mm_storeu_ps(levels + k, _mm_div_ps(_mm_loadu_ps(magnitude + k), _mm_add_ps(one, _mm_mul_ps(raise4, unsteady))));
        }
    }
#else
    (void)vectors;
#endif
    for (; k < count; ++k) levels[k] = analysedLevel(k);
}

void TimeStretcher::modelValleys(int32_t index, int32_t hop) {
    // After lockPartials (the analysis phases in the previous-phase array,
    // the output phases in the phase array). The bin at the foot between two
    // peaks holds the lobes of both partials at once: on its own course its
    // phase advances at a frequency between theirs that neither has, and it
    // plays that frequency, a stray halfway between the notes of a chord or
    // the harmonics of a tone. Where both peaks hold steady partials (their
    // frequencies moved by less than a quarter bin since the last frame, and
    // lie 2.5 bins apart or more, so that each lobe stands clear) and the
    // analysis shows the bin as just their two lobes (each the window's
    // spectrum at the bin's distance from the partial's measured frequency,
    // scaled from the peak, with the peak's phase; together within a tenth of
    // the bin's value), the bin is made again from the two lobes with the
    // peaks' output phases. A bin that also holds something else (a partial
    // between the peaks, noise) keeps its own course. Harmonics closer than
    // that, one in every other bin, are taken after the feet.
    //
    // Two notes 2 to 2.5 bins apart (a semitone in octave 5: A5 and A#5 lie
    // 2.4 bins apart at 44.1 kHz) have a foot of their own too: each lobe
    // reaches the other's peak, so the frequency each peak measures swings
    // to and fro as the two turn against each other (a tenth of a bin), and
    // a foot made from one frame's measure missed its value in the frames
    // where the lobes cancel there; so the frequencies are the mean of this
    // frame's and the last. As the notes turn, the foot rises above both
    // peaks now and then by lockPartials' raise alone: the feet are found
    // on the levels the bins were analysed at. Notes a semitone apart lie
    // this close up to octave 6 at every rate, so the feet are looked for
    // up to 2.76 kHz at every rate. On its own course in some frames and
    // made again in others, the foot played a stray between the notes at up
    // to -6 dB.
    constexpr float kSamePartial = 0.5f;
    constexpr float kSteady = 0.25f;
    constexpr float kFit = 0.1f;
    constexpr float kResolved = 2.5f;
    constexpr float kFootApart = 2.0f;
    constexpr double kFootReach = 2756.25;  // Hz
    // Harmonics 1.7 to 2.5 bins apart (notes of 37 to 53 Hz at 44.1 kHz)
    // each hold a bin of their own, within half a bin of it, with one bin
    // between them; a bin holds its partial where its level moved by less
    // than kHeld since the last frame.
    constexpr float kClose = 1.7f;
    constexpr float kOwnBin = 0.5f;
    constexpr float kEvenly = 0.15f;  // bins: the next harmonics at the same spacing
    constexpr float kHeld = 0.15f;
    // Partials further apart leave a foot far down their lobes, and a foot
    // 30 dB below its louder peak plays nothing that is heard: both keep
    // their own course, at no cost.
    constexpr float kApart = 6.0f;
    constexpr float kFaint = 0.0316f;
    const int32_t half = frameSize / 2;
    int32_t* owner = peakOwner.get();
    const float same = kSamePartial * hopFraction;
    const float steady = kSteady * hopFraction;
    const float toBins = 1.0f / hopFraction;
    for (int c = 0; c < 2; ++c) {
        const ModelArrays arrays = modelArrays(index, c, hop);
        const auto& [cur, magnitude, syn, analysed, step, last, raise, perStep] = arrays;
        const auto analysedMagnitude = [&](int32_t k) { return arrays.analysedLevel(k); };
        // The feet (bins not above their lower neighbour, with the next one
        // above them) and the peaks (above the lower neighbour, the next one
        // not above them) alternate along the spectrum; they are listed first
        // (feet from the front of the owner array, peaks from its back), as
        // the bins are rebuilt in place.
        int32_t* feet = owner;
        int32_t* peaks = owner + half;  // peaks[-1 - i] is peak i
        int32_t footCount = 0;
        int32_t peakCount = 0;
        int32_t k = 1;
        // Up to a sixteenth of the sample rate (2.76 kHz at 44.1 kHz): partials
        // 2.5 to 6 bins apart (54 to 130 Hz) above it are high harmonics of low
        // notes, faint, and the scan costs in proportion to its reach. The
        // feet are looked for up to 2.76 kHz where the rate is lower.
        const int32_t top = std::min(half, half / 8 + 2);
        const int32_t reach =
            std::min(half, std::max(top, static_cast<int32_t>(std::ceil(kFootReach * frameSize / sampleRate)) + 2));
        float* const analysedLevels = peakRotation.get();  // free after lockPartials
        arrays.analysedLevels(analysedLevels, reach, vectorPath() >= VectorPath::sse2);
#if QT_SIMD_SSE2
        for (; k + 5 <= reach; k += 4) {
            const __m128 here = _mm_loadu_ps(analysedLevels + k);
            const __m128 above = _mm_loadu_ps(analysedLevels + k + 1);
            const __m128 rising = _mm_cmpgt_ps(above, here);
            const __m128 risen = _mm_cmpgt_ps(here, _mm_loadu_ps(analysedLevels + k - 1));
            // A foot 30 dB below the bin above it is below its peaks too.
            const __m128 heard = _mm_cmpge_ps(here, _mm_mul_ps(above, _mm_set1_ps(kFaint)));
            auto footBits = static_cast<uint32_t>(_mm_movemask_ps(_mm_and_ps(_mm_andnot_ps(risen, rising), heard)));
            auto peakBits = static_cast<uint32_t>(_mm_movemask_ps(_mm_andnot_ps(rising, risen)));
            while (footBits != 0) {
                feet[footCount++] = k + __builtin_ctz(footBits);
                footBits &= footBits - 1;
            }
            while (peakBits != 0) {
                peaks[-1 - peakCount++] = k + __builtin_ctz(peakBits);
                peakBits &= peakBits - 1;
            }
        }
#endif
        for (; k + 1 < reach; ++k) {
            const bool rising = analysedLevels[k + 1] > analysedLevels[k];
            const bool risen = analysedLevels[k] > analysedLevels[k - 1];
            if (rising && !risen && analysedLevels[k] >= kFaint * analysedLevels[k + 1]) feet[footCount++] = k;
            if (risen && !rising) peaks[-1 - peakCount++] = k;
        }
        // Bin j made again from the lobes of the partials at frequencyA and
        // frequencyB (bins), held in bins a and b, where the analysis shows it
        // as just those two (each the window's spectrum at the bin's distance
        // from the partial, scaled from its bin, with that bin's phase;
        // together within kFit of the bin's value). False, leaving the bin,
        // where it holds something else. (The lambdas here name the arrays'
        // fields: clang before 16 refuses a structured binding in a lambda.)
        const auto rebuildFromLobes = [&](int32_t j, int32_t a, int32_t b, float frequencyA, float frequencyB) {
            float* const level = arrays.magnitude;
            float* const output = arrays.cur;
            const float* const phase = arrays.analysed;
            const float x = static_cast<float>(j);
            const float shareA = hannLobe(x - frequencyA) / hannLobe(static_cast<float>(a) - frequencyA);
            const float shareB = hannLobe(x - frequencyB) / hannLobe(static_cast<float>(b) - frequencyB);
            const float inA = analysedMagnitude(a) * shareA;
            const float inB = analysedMagnitude(b) * shareB;
            const float inJ = analysedMagnitude(j);
            const float missRe = inJ * fastCosine(2.0f * phase[j]) - inA * fastCosine(2.0f * phase[a]) -
                                 inB * fastCosine(2.0f * phase[b]);
            const float missIm = inJ * fastSine(2.0f * phase[j]) - inA * fastSine(2.0f * phase[a]) -
                                 inB * fastSine(2.0f * phase[b]);
            // (Written so that a value that is not a number fails it too.)
            if (!(missRe * missRe + missIm * missIm <= kFit * kFit * inJ * inJ)) return false;
            const float outA = level[a] * shareA;
            const float outB = level[b] * shareB;
            const float re = outA * fastCosine(2.0f * output[a]) + outB * fastCosine(2.0f * output[b]);
            const float im = outA * fastSine(2.0f * output[a]) + outB * fastSine(2.0f * output[b]);
            level[j] = std::sqrt(re * re + im * im);
            const float turns = angleTurns(re, im);
            output[j] = turns;
            arrays.syn[j] = turns;
            return true;
        };
        int32_t next = 0;  // the first peak above the foot
        for (int32_t f = 0; f < footCount; ++f) {
            const int32_t j = feet[f];
            while (next < peakCount && peaks[-1 - next] < j) ++next;
            // A foot needs a peak on either side.
            if (next == 0 || next == peakCount) continue;
            const int32_t a = peaks[-next];
            const int32_t b = peaks[-1 - next];
            if (std::fabs(step[j] - step[a]) <= same) continue;
            if (std::fabs(step[a] - last[a]) > steady || std::fabs(step[b] - last[b]) > steady) continue;
            const float frequencyA = 0.5f * (step[a] + last[a]) * toBins;
            const float frequencyB = 0.5f * (step[b] + last[b]) * toBins;
            if (std::fabs(static_cast<float>(a) - frequencyA) > 1.0f || std::fabs(static_cast<float>(b) - frequencyB) > 1.0f)
                continue;
            if (frequencyB - frequencyA < kFootApart || frequencyB - frequencyA > kApart) continue;
            if (magnitude[j] < kFaint * std::max(magnitude[a], magnitude[b])) continue;
            rebuildFromLobes(j, a, b, frequencyA, frequencyB);
        }
        // Harmonics closer than kResolved stand in every other bin, and the
        // bin between two holds half of each lobe. As the two turn against
        // each other that bin rises above both now and then, so the feet above
        // miss it; on its own course it plays neither harmonic, and a harmonic
        // whose both sides go so loses a third of its level (-6 dB where it
        // lies on a bin). A bin between two bins that each hold a steady
        // partial of their own is made again from the two lobes where the
        // analysis shows it as just those, as a foot is, when the harmonics
        // beyond both go on at the same spacing. Each frequency is the mean of
        // this frame's and the last (the harmonics beside a bin pull its
        // frequency to and fro at their spacing, which turns by about half a
        // cycle per hop). Where harmonics lie closer, every bin holds a blend
        // of two, whose frequency lies near the bin's middle as if it were a
        // partial of its own, every other bin apart; the blend's level moves
        // from frame to frame as the two turn, a partial's does not. A bin
        // rebuilt here holds no partial for the next, and a bin that a pair
        // fitted in one peak rebuilt keeps it.
        const PairModel* pairsNow = pairModels.get() + (static_cast<int64_t>(index) * 2 + c) * 2 * kPairModelBins +
                                    (analysisFrames & 1) * kPairModelBins;
        const auto pairRebuilt = [&](int32_t j) {
            const float x = static_cast<float>(j);
            for (int32_t q = std::max(0, j - 4); q <= std::min(kPairModelBins - 1, j + 4); ++q) {
                const PairModel& m = pairsNow[q];
                // Partials told apart over the view remake two bins either side.
                const float beyond = m.viewed ? 2.0f : 1.0f;
                if (m.frame == analysisFrames && m.refused == 0 && x >= std::floor(m.low) - beyond &&
                    x <= std::ceil(m.high) + beyond)
                    return true;
            }
            return false;
        };
        const float* levelBefore = pairs[index].previousMagnitude[c];
        const auto frequency = [&](int32_t q) { return 0.5f * (arrays.step[q] + arrays.last[q]) * toBins; };
        // One bit per bin: the bin holds a partial of its own (its frequency
        // within kOwnBin of it), steady and held at its level. Worked out once
        // for the scan, which reads each bin as the neighbour of two others;
        // the feet are rebuilt by now, and a bin the scan rebuilds is never
        // read again as a neighbour (it is skipped as the next bin's lower).
        constexpr int32_t kMaxTop = (1 << spectralFramer::kMaxLogSize) / 16 + 2;
        uint64_t holds[kMaxTop / 64 + 2] = {};
        int32_t q = 0;
#if QT_SIMD_SSE2
        {
            const __m128 halfV = _mm_set1_ps(0.5f);
            const __m128 toBinsV = _mm_set1_ps(toBins);
            const __m128 sign = simd::signBit4();
            const __m128 lanes = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
            for (; q + 4 <= top; q += 4) {
                const __m128 s = _mm_loadu_ps(step + q);
                const __m128 l = _mm_loadu_ps(last + q);
                const __m128 f = _mm_mul_ps(_mm_mul_ps(halfV, _mm_add_ps(s, l)), toBinsV);
                const __m128 bins = _mm_add_ps(_mm_set1_ps(static_cast<float>(q)), lanes);
                const __m128 own = _mm_cmple_ps(_mm_andnot_ps(sign, _mm_sub_ps(f, bins)), _mm_set1_ps(kOwnBin));
                const __m128 now = _mm_loadu_ps(magnitude + q);
                const __m128 before = _mm_loadu_ps(levelBefore + q);
                const __m128 held = _mm_cmple_ps(_mm_andnot_ps(sign, _mm_sub_ps(now, before)),
                                                 _mm_mul_ps(_mm_set1_ps(kHeld), _mm_max_ps(before, now)));
                const __m128 still = _mm_cmpngt_ps(_mm_andnot_ps(sign, _mm_sub_ps(s, l)), _mm_set1_ps(steady));
                const auto bits = static_cast<uint64_t>(_mm_movemask_ps(_mm_and_ps(_mm_and_ps(own, held), still)));
                holds[q >> 6] |= bits << (q & 63);
            }
        }
#endif
        for (; q < top; ++q) {
            const float now = magnitude[q];
            const bool holdsOne = std::fabs(frequency(q) - static_cast<float>(q)) <= kOwnBin &&
                                  std::fabs(now - levelBefore[q]) <= kHeld * std::max(now, levelBefore[q]) &&
                                  !(std::fabs(step[q] - last[q]) > steady);
            if (holdsOne) holds[q >> 6] |= uint64_t{1} << (q & 63);
        }
        int32_t rebuilt = -1;
        for (int32_t w = 0; w * 64 < top; ++w) {
            // Bit i: bins 64 w + i - 1 and 64 w + i + 1 both hold partials.
            const uint64_t below = (holds[w] << 1) | (w > 0 ? holds[w - 1] >> 63 : 0);
            const uint64_t above = (holds[w] >> 1) | (holds[w + 1] << 63);
            for (uint64_t both = below & above; both != 0; both &= both - 1) {
                const int32_t j = w * 64 + std::countr_zero(both);
                if (j < 3) continue;
                if (j + 3 >= top) break;
                const int32_t a = j - 1, b = j + 1;
                if (a == rebuilt) continue;
                const float frequencyA = frequency(a);
                const float frequencyB = frequency(b);
                const float spacing = frequencyB - frequencyA;
                if (spacing < kClose || spacing >= kResolved) continue;
                if (!(std::fabs(frequency(a - 2) - (frequencyA - spacing)) <= kEvenly &&
                      std::fabs(frequency(b + 2) - (frequencyB + spacing)) <= kEvenly))
                    continue;
                if (analysedMagnitude(j) < kFaint * std::max(analysedMagnitude(a), analysedMagnitude(b))) continue;
                if (j < kPairModelBins + 4 && pairRebuilt(j)) continue;
                if (rebuildFromLobes(j, a, b, frequencyA, frequencyB)) rebuilt = j;
            }
        }
    }
}

}  // namespace Quarrytone
