#pragma once
// Tempo estimation from per-point series (a point is 1/150 second).
//
// `estimateTempoAutocorrelation` finds the periodicity of a rhythm envelope;
// `estimateTempoHistogram` refines such a first estimate (or checks a caller's
// hint) with histograms of the intervals between level peaks, built by
// `tempoFromIntervals` on groups of six points (40 ms). `estimateTempoFixedWindows`
// searches two fixed tempo windows over one-byte levels.
//
// All are plain functions: no state between calls, working memory allocated per
// call. Every result is a tempo in BPM, or 0 when there is none.

#include <cstdint>

namespace Quarrytone {

// Working record of tempoFromIntervals (at most tempoCandidateCapacity per call).
struct tempoCandidate {
    float lowBpm;
    float centreBpm;
    float highBpm;
    int32_t votes;      // from intervals shorter than 230 groups; negative for long-interval candidates
    int32_t longVotes;  // confirmations from intervals of 230 groups (9.2 s) or more
};

inline constexpr int32_t tempoCandidateCapacity = 8000;
inline constexpr int32_t intervalHistogramBins = 8000;

// BPM from the autocorrelation of `envelope` (count points at pointsPerSecond):
// the lag between 60/maximumBpm and 60/minimumBpm seconds whose comb of
// multiples correlates best, weighted towards 130 BPM. 0 when the lag range does
// not fit the series or no peak is found. Aborts when its memory cannot be had.
float estimateTempoAutocorrelation(const float* envelope, float pointsPerSecond, unsigned count,
                                   float minimumBpm, float maximumBpm);

// The histogram estimator around `estimate` (a first estimate or a hint),
// searching estimate +- window, with the octave rules for 75..100 and 150..200
// BPM; the result is a whole BPM when within 0.01 of one, else rounded to two
// decimals, and folded into minimumBpm..maximumBpm by octaves.
float estimateTempoHistogram(const float* levels, unsigned count, float estimate, float minimumBpm,
                             float maximumBpm, float window);

// The tempo of the strongest interval family in minimumBpm..maximumBpm, from
// `levels` (floats) or, when that is null, `levelRecords` (4-byte records whose
// first byte is the level). `whole` gets the result rounded to an integer and
// `distanceThreeDigits` |result - whole| in thousandths (both 0 when there is no
// result; left alone below 10 points). 0 with fewer than 10 points, no level
// source or no candidate.
float tempoFromIntervals(bool mergeNeighbours, const float* levels, const uint8_t* levelRecords, unsigned count,
                         float minimumBpm, float maximumBpm, int32_t& whole, int32_t& distanceThreeDigits);

// Fixed windows 80..150 and 150..200 BPM over level records, or lowBpm..highBpm
// when both are non-zero.
float estimateTempoFixedWindows(const uint8_t* levelRecords, unsigned count, float lowBpm, float highBpm);

// Pieces of the estimators, for tests.
namespace tempo_detail {

// The window of multiple m of lag L in combScores: [start, start + width).
void combWindow(int32_t lag, int32_t multiple, int64_t& start, int64_t& width);

// One comb value per lag minimumLag..maximumLag over `correlation` (n values),
// normalised and weighted towards 130 BPM; `values` gets maximumLag - minimumLag + 1.
void combScores(const float* correlation, int32_t n, int32_t minimumLag, int32_t maximumLag,
                float pointsPerSecond, float* values);

// True when peak a sorts before peak b: smaller value, or equal value and
// smaller index.
bool comparePeaks(float valueA, int32_t indexA, float valueB, int32_t indexB);

// Steps 3 to 6 of tempoFromIntervals on a histogram of intervalHistogramBins
// bins (changed by the merging), with `candidates` room for
// tempoCandidateCapacity records; `candidateCount` gets the number made.
float tempoFromHistogram(int32_t* histogram, bool mergeNeighbours, float minimumBpm, float maximumBpm,
                         tempoCandidate* candidates, int32_t& candidateCount);

// Step 7 of tempoFromIntervals: `whole` = tempo rounded (halves away from
// zero), `distanceThreeDigits` = |round((tempo - whole) x 1000)|.
void wholeAndDistance(float tempo, int32_t& whole, int32_t& distanceThreeDigits);

// tempoFromIntervals over one (merge, minimum, maximum) search, as the
// histogram estimator calls it.
struct IntervalSearch {
    virtual ~IntervalSearch() = default;
    virtual float search(bool mergeNeighbours, float minimumBpm, float maximumBpm, int32_t& whole,
                         int32_t& distanceThreeDigits) = 0;
};

// estimateTempoHistogram with its searches made by `searches`.
float estimateTempoHistogramWith(IntervalSearch& searches, unsigned count, float estimate, float minimumBpm,
                                 float maximumBpm, float window);

// The rounding of the histogram estimator's result: octave folding into the
// range, then whole BPM or two decimals (`lowCase`: the estimate was 75..100).
float finishTempo(float tempo, float minimumBpm, float maximumBpm, bool lowCase);

}  // namespace tempo_detail

}  // namespace Quarrytone
