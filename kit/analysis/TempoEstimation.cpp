/*
 * Estimates a tempo in BPM from a level or onset series in two ways. The interval way sums
 * six-point groups, takes the groups whose level beats a decaying hold as peaks, and counts the
 * gaps between peaks in a histogram of 0.04 s bins. tempoFromHistogram then turns the peak bins,
 * and their multiples, into voted candidate tempos. estimateTempoHistogramWith and
 * estimateTempoFixedWindows run several such searches over octave ranges, score each result by how
 * close it lies to a whole or half BPM and by how well the results agree, and keep the best. The
 * autocorrelation way scores lags with a comb over their multiples, weighted toward 130 BPM.
 */
#include "kit/analysis/TempoEstimation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

namespace tempo_detail {

// Multiple 1 reads only the lag itself. Larger multiples read a window that starts a quarter of
// the multiple before lag×multiple and spans three quarters of it: lag 10 at multiple 4 reads
// 39..41, and at multiple 8 reads 78..83.
void combWindow(int32_t lag, int32_t multiple, int64_t& start, int64_t& width) {
    if (multiple == 1) {
        start = lag;
        width = 1;
        return;
    }
    start = int64_t(lag) * multiple - (multiple >> 2);
    width = (multiple >> 2) + (multiple >> 1);
}

// A lag's score is the mean of its window maxima at multiples 1, 4, 8, 16, … for as long as a
// window fits in the n points. The scores are then scaled to 0..1 over the lags that had a window,
// and damped by how far the lag's tempo lies from 130 BPM. values needs maximumLag − minimumLag +
// 1 slots.
void combScores(const float* correlation, int32_t n, int32_t minimumLag, int32_t maximumLag, float pointsPerSecond,
                float* values) {
    const int32_t lagCount = maximumLag - minimumLag + 1;
    float largest = FLT_MIN;
    float smallest = FLT_MAX;
    for (int32_t k = 0; k < lagCount; ++k) {
        const int32_t lag = minimumLag + k;
        float sum = 0.0f;
        int32_t windows = 0;
        // The multiples double after 4, and the windows widen with them, so the loop ends once a
        // window reaches past n.
        for (int32_t multiple = 1;; multiple = multiple == 1 ? 4 : multiple * 2) {
            int64_t start, width;
            combWindow(lag, multiple, start, width);
            if (start + width > n) break;
            float windowMax = correlation[start];
            for (int64_t i = start + 1; i < start + width; ++i) windowMax = std::max(windowMax, correlation[i]);
            sum += windowMax;
            ++windows;
        }
        // A lag with no window that fits (only the largest lag, when the
        // correlation is exactly that long) scores 0 and is not tracked.
        values[k] = windows > 0 ? sum / static_cast<float>(windows) : 0.0f;
        if (windows == 0) continue;
        if (values[k] > largest) largest = values[k];
        if (values[k] < smallest) smallest = values[k];
    }
    // When no two tracked scores differ, or none was tracked, the scores pass on unscaled.
    const float normaliser = largest > smallest ? 1.0f / (largest - smallest) : 1.0f;
    if (smallest >= largest) smallest = 0.0f;
    for (int32_t k = 0; k < lagCount; ++k) {
        const int32_t lag = minimumLag + k;
        int64_t start, width;
        combWindow(lag, 1, start, width);
        if (start + width > n) {
            values[k] = 0.0f;
            continue;
        }
        // At 150 points per second, lag 75 is 60 × 150 / 75 = 120 BPM.
        const float bpm = 60.0f * pointsPerSecond / static_cast<float>(lag);
        const float weight = bpm < 130.0f ? 0.01f : 0.0125f;
        // At 100 BPM, q = (30 × 0.01)^2.4 ≈ 0.056, which keeps about 94 % of the score. q reaches
        // 1 at 30 BPM and at 210 BPM, so from there outward the score is 0.
        const float q = std::pow(std::fabs(130.0f - bpm) * weight, 2.4f);
        values[k] = 1.0f - q >= 0.0f ? (values[k] - smallest) * (1.0f - q) * normaliser : 0.0f;
    }
}

// True when peak A ranks below peak B: a lower value, or an equal value at a lower index. Among
// equal peaks, the higher index wins.
bool comparePeaks(float valueA, int32_t indexA, float valueB, int32_t indexB) {
    if (valueA != valueB) return valueA < valueB;
    return indexA < indexB;
}

namespace {

// Which candidate ranges hold a tempo. A query asks for the first candidate in
// table order whose range holds v (lowBpm < v < highBpm); a table of thousands
// of candidates, each asked about for every multiple of every peak bin, makes a
// plain scan far too slow. So each candidate is listed in the buckets (1/512
// octave each, one more on either side) that its present range touches, and a
// query checks exactly, in the bucket of v only, the candidates listed there.
class CandidateIndex {
public:
    // Reads the ranges from the caller's table each time, so every change to a candidate's lowBpm
    // or highBpm must be followed by relist. firstListed and lastListed are set only by relist, so
    // a candidate is listed as new before it is ever re-listed.
    explicit CandidateIndex(const tempoCandidate* table) : candidates(table), buckets(bucketCount) {}

    int32_t find(float v) const {
        int32_t best = -1;
        // Taking the smallest index gives the same answer as a scan in table order, whatever the
        // order within a bucket.
        for (const int32_t i : buckets[bucketOf(v)])
            if (candidates[i].lowBpm < v && v < candidates[i].highBpm && (best < 0 || i < best)) best = i;
        return best;
    }

    // Lists candidate `index` for its present range (replacing the buckets of
    // its previous range unless isNew); false when memory ran out.
    bool relist(int32_t index, bool isNew) {
        const int32_t low = std::max(bucketOf(candidates[index].lowBpm) - 1, 0);
        const int32_t high = std::min(bucketOf(candidates[index].highBpm) + 1, bucketCount - 1);
        if (!isNew) {
            // The same bucket span means no bucket needs to change.
            if (low == firstListed[index] && high == lastListed[index]) return true;
            for (int32_t b = firstListed[index]; b <= lastListed[index]; ++b) {
                std::vector<int32_t>& bucket = buckets[b];
                const auto found = std::find(bucket.begin(), bucket.end(), index);
                *found = bucket.back();
                bucket.pop_back();
            }
        }
        firstListed[index] = low;
        lastListed[index] = high;
        // After a failed push, some buckets hold the candidate and others do not;
        // tempoFromHistogram then drops the whole result.
        try {
            for (int32_t b = low; b <= high; ++b) buckets[b].push_back(index);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

private:
    static constexpr int32_t bucketsPerOctave = 512;
    static constexpr int32_t lowestOctave = -4;  // 1/16 BPM
    // The buckets cover 26 octaves upward from 1/16 BPM. The first and last buckets also take
    // anything beyond either end.
    static constexpr int32_t bucketCount = 26 * bucketsPerOctave;

    // Monotonic in bpm up to the rounding of log2; the extra bucket on either
    // side of a range covers that.
    static int32_t bucketOf(float bpm) {
        if (!(bpm > 0.0625f)) return 0;
        // 120 BPM: (log2 120 + 4) × 512 ≈ 5584.
        const double position = (std::log2(double(bpm)) - lowestOctave) * bucketsPerOctave;
        return position >= bucketCount - 1 ? bucketCount - 1 : static_cast<int32_t>(position);
    }

    const tempoCandidate* candidates;
    std::vector<std::vector<int32_t>> buckets;
    int32_t firstListed[tempoCandidateCapacity];
    int32_t lastListed[tempoCandidateCapacity];
};

// Step 5: the candidates of a peak bin t with `binCount` intervals. False when
// the index ran out of memory.
bool addCandidates(int32_t t, int64_t binCount, int64_t strong, float minimumBpm, float maximumBpm,
                   tempoCandidate* candidates, int32_t& candidateCount, CandidateIndex& index) {
    // Bin t is read as a gap of t × 0.04 s. t = 25 gives 60 BPM, and its ±0.8-bin edges give a
    // range of about 58.1..62.0 BPM. Multiple l scales the tempo and both edges by l.
    const float base = 60.0f / (0.04f * static_cast<float>(t));
    if (!(base < maximumBpm)) return true;
    const float edge1 = 60.0f / (0.04f * (static_cast<float>(t) + 0.8f));
    const float edge2 = 60.0f / (0.04f * (static_cast<float>(t) - 0.8f));
    // A short bin (under 9.2 s) creates candidates and votes for them. A long bin only adds
    // longVotes to a candidate it matches, or, when strong, seeds a new candidate at every eighth
    // multiple.
    const bool shortBin = t < 230;
    for (int32_t l = 1; l <= 1599; ++l) {
        const float v = static_cast<float>(l) * base;
        if (v >= maximumBpm) break;
        if (v < minimumBpm) continue;
        const float low = static_cast<float>(l) * edge1;
        const float high = static_cast<float>(l) * edge2;
        int32_t match = index.find(v);
        if (match >= 0) {
            // The matched candidate takes this bin's range and centre, so it is re-listed.
            candidates[match].lowBpm = low;
            candidates[match].centreBpm = v;
            candidates[match].highBpm = high;
            if (!shortBin) ++candidates[match].longVotes;
            if (!index.relist(match, false)) return false;
        }
        if (shortBin) {
            // The test counts l = 1 as a power of two. A strong bin gives its l = 1 candidate 1 +
            // 4 + 10 + 8 + 4 = 27 votes; a weak bin gives l = 3 one vote and l = 2 five votes.
            const bool powerOfTwo = (l & (l - 1)) == 0;
            if (l <= 4 || powerOfTwo) {
                // A full table takes no new candidate.
                if (match < 0 && candidateCount < tempoCandidateCapacity) {
                    match = candidateCount++;
                    candidates[match] = tempoCandidate{low, v, high, 0, 0};
                    if (!index.relist(match, true)) return false;
                }
                if (match >= 0) {
                    candidates[match].votes += 1;
                    if (powerOfTwo) {
                        candidates[match].votes += 4;
                        if (binCount > strong) candidates[match].votes += 10;
                    }
                    if (l == 1) candidates[match].votes += 8;
                }
            } else if (match >= 0) {
                candidates[match].votes += 1;
            }
            if (match >= 0 && binCount > strong) candidates[match].votes += 4;
        } else if (match < 0 && binCount > strong && l % 8 == 0 && candidateCount < tempoCandidateCapacity) {
            candidates[candidateCount] = tempoCandidate{low, v, high, -l, 0};
            if (!index.relist(candidateCount++, true)) return false;
        }
    }
    return true;
}

}  // namespace

// When merging is on, the histogram is changed in place. Returns 0 with candidateCount 0 when
// memory runs out, and 0 when no candidate has votes ≥ 0. candidates needs tempoCandidateCapacity
// slots.
float tempoFromHistogram(int32_t* histogram, bool mergeNeighbours, float minimumBpm, float maximumBpm,
                         tempoCandidate* candidates, int32_t& candidateCount) {
    candidateCount = 0;
    // Step 3: statistics over bins 2..7999.
    int64_t largest = 1, sum = 0;
    for (int32_t bin = 2; bin < intervalHistogramBins; ++bin) {
        largest = std::max<int64_t>(largest, histogram[bin]);
        sum += histogram[bin];
    }
    // 7998 is the number of bins summed (2..7999).
    const int64_t average = sum / 7998;
    // With largest 100 and average 30, threshold is 50; 250 > 180 turns merging on, and strong =
    // (150 + 500) / 8 = 81. With average 60, threshold becomes (400 + 240) / 8 = 80 and merging
    // stays off.
    int64_t threshold = (8 * largest) / 16;
    bool merging = false;
    if (threshold < average) {
        threshold = (4 * largest + 4 * average) / 8;
    } else {
        merging = 5 * threshold > 6 * average;
    }
    if (!mergeNeighbours) merging = false;
    const int64_t strong = (3 * threshold + 5 * largest) / 8;

    // Step 4: peak bins.
    CandidateIndex* index = nullptr;
    try {
        index = new CandidateIndex(candidates);
    } catch (const std::bad_alloc&) {
        return 0.0f;
    }
    // skip starts true, so bin 2 is never examined. After that it passes over the bin right after
    // a peak that beat it.
    bool skip = true;
    for (int32_t t = 2; t <= 7998; ++t) {
        if (skip) {
            skip = false;
            continue;
        }
        const int64_t level = merging ? average : threshold;
        if (histogram[t] <= level) continue;
        bool peak = true;
        // Of two neighbouring bins above level, t is the peak only if its right neighbour is
        // strictly smaller; otherwise t + 1 is examined next.
        if (histogram[t + 1] > level) {
            peak = histogram[t + 1] < histogram[t];
            skip = peak;
            if (merging) {
                // The larger bin takes the other's excess over the average.
                int32_t& larger = peak ? histogram[t] : histogram[t + 1];
                int32_t& smaller = peak ? histogram[t + 1] : histogram[t];
                // With average 30, bins of 70 and 50 become 90 and 30.
                larger = static_cast<int32_t>(larger + (int64_t(smaller) - average));
                smaller = static_cast<int32_t>(average);
            }
        }
        // While merging, a bin can exceed the level (the average) and still not the threshold;
        // such a bin adds no candidates.
        if (peak && histogram[t] > threshold &&
            !addCandidates(t, histogram[t], strong, minimumBpm, maximumBpm, candidates, candidateCount, *index)) {
            delete index;
            candidateCount = 0;
            return 0.0f;
        }
    }
    delete index;

    // Step 6: selection.
    int32_t best = -1, second = -1;
    int32_t bestVotes = 0;
    float result = 0.0f;
    // The later candidate wins a tie in votes. second holds only a former best, or a later
    // candidate that beat it, not always the runner-up.
    for (int32_t i = 0; i < candidateCount; ++i) {
        if (candidates[i].votes >= bestVotes) {
            second = best;
            best = i;
            bestVotes = candidates[i].votes;
            result = candidates[i].centreBpm;
        } else if (second >= 0 && candidates[i].votes > candidates[second].votes) {
            second = i;
        }
    }
    // The second takes over when its longVotes exceed six times the best's longVotes + 1: best 1
    // and second 13 gives (1 + 1) × 6 = 12 < 13.
    if (best >= 0 && second >= 0 && candidates[second].longVotes > 0 &&
        (int64_t(candidates[best].longVotes) + 1) * 6 < candidates[second].longVotes)
        result = candidates[second].centreBpm;
    return result;
}

// 120.47 gives 120 and 470; 120.5 gives 121 and 500, because lround rounds halves away from zero.
void wholeAndDistance(float tempo, int32_t& whole, int32_t& distanceThreeDigits) {
    whole = static_cast<int32_t>(std::lround(tempo));
    distanceThreeDigits = static_cast<int32_t>(std::labs(std::lround((tempo - static_cast<float>(whole)) * 1000.0f)));
}

namespace {

// One search's tempo, its nearest whole BPM, its distance from that whole in thousandths, and its
// score.
struct Scored {
    float tempo = 0.0f;
    int32_t whole = 0;
    int32_t distance = 0;
    int32_t score = 0;
};

// Step 5 of the histogram estimator; `lowestTempo`: a tempo not above it (or,
// with `strictlyBelow`, below it) scores -1000.
void scoreCandidate(Scored& c, float lowestTempo, bool strictlyBelow) {
    const bool tooSlow = strictlyBelow ? c.tempo < lowestTempo : !(c.tempo > lowestTempo);
    const int32_t d = c.distance;
    // −1000 replaces any score. Callers set a distance of −1 to rule a candidate out. A whole
    // tempo adds 60, within 0.03 BPM adds 55, exactly half adds 50, near half adds 45, and a whole
    // tenth adds 40.
    if (tooSlow || d < 0) c.score = -1000;
    else if (d == 0) c.score += 60;
    else if (d < 30) c.score += 55;
    else if (d == 500) c.score += 50;
    else if (d > 470 && d < 530) c.score += 45;
    else if (d % 100 == 0) c.score += 40;
}

bool nearHalf(int32_t distance) { return distance >= 471 && distance <= 529; }

// Step 7: the first candidate of the best score, the smaller distance on a tie
// (a half BPM counting as whole); candidate 0 when none scores -1 or more.
int32_t chooseCandidate(const Scored* c) {
    // Starting at −1 means candidates scored −1000 are never chosen.
    int32_t bestScore = -1, bestDistance = 1000, chosen = -1;
    for (int32_t i = 0; i < 4; ++i) {
        if (c[i].score < bestScore) continue;
        const int32_t distance = nearHalf(c[i].distance) ? 0 : c[i].distance;
        // On an equal score, the smaller distance wins, with a near half counting as 0; on a full
        // tie the earlier candidate stays.
        if (c[i].score > bestScore || distance < bestDistance) {
            chosen = i;
            bestScore = c[i].score;
            bestDistance = distance;
        }
    }
    return chosen < 0 ? 0 : chosen;
}

void search(IntervalSearch& searches, Scored& c, bool merge, float minimumBpm, float maximumBpm) {
    c.tempo = searches.search(merge, minimumBpm, maximumBpm, c.whole, c.distance);
}

}  // namespace

// 241.6 with a range of 75..150 becomes 120.8. Outside the low case, 120.004 snaps to 120. Halving
// runs first, so a tempo that doubling carries past maximumBpm stays there.
float finishTempo(float tempo, float minimumBpm, float maximumBpm, bool lowCase) {
    float r = tempo;
    if (!(r >= 1.0f)) return 0.0f;
    // Octaves into the range; bounded for ranges that cannot hold the tempo.
    for (int i = 0; i < 200 && r > maximumBpm; ++i) r *= 0.5f;
    for (int i = 0; i < 200 && r < minimumBpm; ++i) r *= 2.0f;
    if (!lowCase) {
        const float whole = std::round(r);
        if (std::fabs(r - whole) < 0.01f) return whole;
    }
    return std::round(r * 100.0f) * 0.01f;
}

float estimateTempoHistogramWith(IntervalSearch& searches, unsigned count, float estimate, float minimumBpm,
                                 float maximumBpm, float window) {
    if (count < 10) return 0.0f;
    // For an estimate of 90 with window 5, the centre is doubled to 180, so the high searches
    // cover 175..185. The 75..150 results survive only below 100.
    const bool lowCase = estimate >= 75.0f && estimate < 100.0f;
    const bool highCase = estimate >= 150.0f && estimate < 200.0f;
    Scored c[4];
    if (lowCase || highCase) {
        const float centre = estimate < 100.0f ? estimate * 2.0f : estimate;
        const float low = std::clamp(centre - window, 150.0f, 200.0f);
        const float high = std::clamp(centre + window, 150.0f, 200.0f);
        search(searches, c[0], true, 75.0f, 150.0f);
        search(searches, c[1], false, 75.0f, 150.0f);
        search(searches, c[2], true, low, high);
        search(searches, c[3], false, low, high);
        for (int i = 0; i < 2; ++i)
            if (c[i].tempo >= 100.0f) c[i].distance = -1;
    } else {
        if (estimate < 75.0f) {
            search(searches, c[0], true, minimumBpm, 75.0f);
            search(searches, c[1], false, minimumBpm, 75.0f);
        } else {
            // An estimate of 120 with window 5 searches 115..125, and 102 searches 100..104. Any
            // estimate whose window ends above 150, 220 included, searches 146..150.
            float low = estimate - window, high = estimate + window;
            if (low < 100.0f) {
                low = 100.0f;
                high = 104.0f;
            } else if (high > 150.0f) {
                low = 146.0f;
                high = 150.0f;
            }
            search(searches, c[0], true, low, high);
            search(searches, c[1], false, low, high);
        }
        // The copies make the four-way scoring work for two results; chooseCandidate keeps the
        // first copy on a tie.
        c[2] = c[0];
        c[3] = c[1];
    }
    for (Scored& candidate : c) scoreCandidate(candidate, 10.0f, false);
    if (lowCase || highCase) {
        // +25 when the merged and unmerged searches over a range agree within 1 BPM. Below, +20
        // when a slow result is half a fast one within 0.1 BPM.
        if (std::fabs(c[0].tempo - c[1].tempo) < 1.0f) {
            c[0].score += 25;
            c[1].score += 25;
        }
        if (std::fabs(c[2].tempo - c[3].tempo) < 1.0f) {
            c[2].score += 25;
            c[3].score += 25;
        }
        const int pairs[4][2] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}};
        for (const auto& pair : pairs) {
            if (std::fabs(c[pair[0]].tempo - 0.5f * c[pair[1]].tempo) <= 0.1f) {
                c[pair[0]].score += 20;
                c[pair[1]].score += 20;
            }
        }
    }
    // A low-case result keeps its hundredths and is not snapped to a whole BPM.
    return finishTempo(c[chooseCandidate(c)].tempo, minimumBpm, maximumBpm, lowCase);
}

}  // namespace tempo_detail

using namespace tempo_detail;

namespace {

// Group level: the sum of six values times 10880, truncated and saturated to
// int32 (NaN counts as 0).
int64_t groupLevel(const float* levels, const uint8_t* records, int64_t first) {
    // Summed floats of 0.5 give 5440. From records, the sum is of the first byte of each four-byte
    // record, at most 1530.
    if (levels != nullptr) {
        float sum = levels[first];
        for (int k = 1; k < 6; ++k) sum += levels[first + k];
        const float scaled = sum * 10880.0f;
        if (!(scaled == scaled)) return 0;
        if (scaled >= 2147483647.0f) return INT32_MAX;
        if (scaled <= -2147483648.0f) return INT32_MIN;
        return static_cast<int32_t>(scaled);
    }
    int64_t sum = 0;
    for (int k = 0; k < 6; ++k) sum += records[4 * (first + k)];
    return sum;
}

struct IntervalWork {
    tempoCandidate* candidates = nullptr;
    int32_t* ringAndHistogram = nullptr;
    bool ok() const { return candidates != nullptr && ringAndHistogram != nullptr; }
    IntervalWork() {
        candidates = static_cast<tempoCandidate*>(std::malloc(sizeof(tempoCandidate) * tempoCandidateCapacity));
        // calloc zeroes both halves, and the histogram half must start empty. The ring half is
        // read only below ringSize.
        ringAndHistogram = static_cast<int32_t*>(std::calloc(2 * intervalHistogramBins, sizeof(int32_t)));
    }
    ~IntervalWork() {
        std::free(candidates);
        std::free(ringAndHistogram);
    }
    IntervalWork(const IntervalWork&) = delete;
    IntervalWork& operator=(const IntervalWork&) = delete;
};

// Each search call builds the histogram again from the same series, with its own merge flag and
// range.
struct SeriesSearch final : IntervalSearch {
    const float* levels;
    const uint8_t* records;
    unsigned count;
    SeriesSearch(const float* l, const uint8_t* r, unsigned n) : levels(l), records(r), count(n) {}
    float search(bool merge, float minimumBpm, float maximumBpm, int32_t& whole, int32_t& distance) override {
        return tempoFromIntervals(merge, levels, records, count, minimumBpm, maximumBpm, whole, distance);
    }
};

}  // namespace

float tempoFromIntervals(bool mergeNeighbours, const float* levels, const uint8_t* levelRecords, unsigned count,
                         float minimumBpm, float maximumBpm, int32_t& whole, int32_t& distanceThreeDigits) {
    // With fewer than 10 points, whole and distance keep the values the caller passed in.
    if (count < 10) return 0.0f;
    whole = 0;
    distanceThreeDigits = 0;
    if (levels == nullptr && levelRecords == nullptr) return 0.0f;
    IntervalWork work;
    if (!work.ok()) return 0.0f;
    int32_t* ring = work.ringAndHistogram;
    int32_t* histogram = work.ringAndHistogram + intervalHistogramBins;

    // Step 2: level peaks of six-point groups and the intervals between them.
    int32_t ringStart = 0, ringSize = 0;
    // A group must beat hold to count as a peak. After each group that does not, hold decays by
    // 250/256: 4096 becomes 4000.
    int64_t hold = 4096;
    const int64_t lastFirst = int64_t(count) - 6;
    // Groups are six-point runs that do not overlap, so a histogram bin is a gap counted in
    // groups.
    for (int64_t g = 0; 6 * g < lastFirst; ++g) {
        const int64_t level = groupLevel(levels, levelRecords, 6 * g);
        if (level > hold) {
            hold = level;
            // Dropping peaks 8000 or more groups old keeps every gap inside the histogram and
            // keeps the ring within its 8000 slots.
            while (ringSize > 0 && g - ring[ringStart] >= intervalHistogramBins) {
                ringStart = (ringStart + 1) % intervalHistogramBins;
                --ringSize;
            }
            // A new peak adds one count for its gap to every kept earlier peak, not only the
            // latest one.
            for (int32_t k = 0; k < ringSize; ++k)
                ++histogram[g - ring[(ringStart + k) % intervalHistogramBins]];
            ring[(ringStart + ringSize) % intervalHistogramBins] = static_cast<int32_t>(g);
            ++ringSize;
        } else {
            hold = (hold * 250) >> 8;
        }
    }

    int32_t candidateCount = 0;
    const float result =
        tempoFromHistogram(histogram, mergeNeighbours, minimumBpm, maximumBpm, work.candidates, candidateCount);
    wholeAndDistance(result, whole, distanceThreeDigits);
    return result;
}

float estimateTempoHistogram(const float* levels, unsigned count, float estimate, float minimumBpm,
                             float maximumBpm, float window) {
    SeriesSearch searches(levels, nullptr, count);
    return estimateTempoHistogramWith(searches, count, estimate, minimumBpm, maximumBpm, window);
}

float estimateTempoAutocorrelation(const float* envelope, float pointsPerSecond, unsigned count, float minimumBpm,
                                   float maximumBpm) {
    if (envelope == nullptr || !(pointsPerSecond > 0.0f) || !(minimumBpm > 0.0f) || !(maximumBpm > 0.0f))
        return 0.0f;
    // Step 1: the lag range in points, rounded in double.
    const double pps = pointsPerSecond;
    // For a minimum of 60 BPM at 150 points per second, the length is 16 beats = 2400 points and
    // the maximum lag is 150; a maximum of 200 BPM gives a minimum lag of 45. A count of 1000
    // halves n to 600.
    const double lengthPoints = 60.0 / (double(minimumBpm) / 16.0) * pps + 0.5;
    const double maximumLagPoints = 60.0 / double(minimumBpm) * pps + 0.5;
    const double minimumLagPoints = 60.0 / double(maximumBpm) * pps + 0.5;
    // Lags beyond int32 cannot fit any series (and would not convert).
    if (!(maximumLagPoints < 2147483647.0) || !(minimumLagPoints < 2147483647.0) || !(lengthPoints < 9.0e18))
        return 0.0f;
    int64_t n = static_cast<int64_t>(lengthPoints);
    while (n > int64_t(count)) n >>= 1;
    const int32_t maximumLag = static_cast<int32_t>(maximumLagPoints);
    const int32_t minimumLag = static_cast<int32_t>(minimumLagPoints);
    // n must reach the longest lag so that every lag's own window fits.
    if (n < maximumLag || maximumLag - minimumLag + 1 < 1 || minimumLag < 1) return 0.0f;
    const int32_t lagCount = maximumLag - minimumLag + 1;

    // Step 2: normalised autocorrelation.
    AlignedFloats correlation = makeAlignedFloats(static_cast<std::size_t>(n));
    float largest = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t length = static_cast<uint32_t>(int64_t(count) - i);
        // The mean product over the count − i points that overlap at lag i. The halving keeps i
        // below count.
        correlation[i] = dotProduct(envelope + i, envelope, length) / static_cast<float>(length);
        if (correlation[i] > largest) largest = correlation[i];
    }
    if (largest > 0.0f) {
        for (int64_t i = 0; i < n; ++i) correlation[i] = correlation[i] / largest * 1.0f;
    } else {
        std::fill(correlation.get(), correlation.get() + n, 0.0f);
    }

    // Step 3: comb values per lag; steps 4 and 5: the best peak.
    AlignedFloats values = makeAlignedFloats(static_cast<std::size_t>(lagCount));
    combScores(correlation.get(), static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)), minimumLag, maximumLag,
               pointsPerSecond, values.get());
    int32_t best = -1;
    // Only strict local maxima inside the lag range count, so the two end lags are never chosen.
    // comparePeaks gives an equal peak to the longer lag, which is the slower tempo.
    for (int32_t i = 1; i < lagCount - 1; ++i) {
        if (!(values[i] > values[i - 1] && values[i] > values[i + 1])) continue;
        if (best < 0 || comparePeaks(values[best], best, values[i], i)) best = i;
    }
    if (best < 0) return 0.0f;
    return 60.0f * pointsPerSecond / static_cast<float>(minimumLag + best);
}

float estimateTempoFixedWindows(const uint8_t* levelRecords, unsigned count, float lowBpm, float highBpm) {
    if (count < 10) return 0.0f;
    int32_t whole = 0, distance = 0;
    if (lowBpm != 0.0f && highBpm != 0.0f) {
        const float merged = tempoFromIntervals(true, nullptr, levelRecords, count, lowBpm, highBpm, whole, distance);
        // A distance of 0 means the merged pass found a whole-BPM tempo.
        if (distance == 0) return merged;
        return tempoFromIntervals(false, nullptr, levelRecords, count, lowBpm, highBpm, whole, distance);
    }
    Scored c[4];
    // Even slots search with merging, odd slots without.
    const float ranges[4][2] = {{80.0f, 150.0f}, {80.0f, 150.0f}, {150.0f, 200.0f}, {150.0f, 200.0f}};
    for (int i = 0; i < 4; ++i)
        c[i].tempo = tempoFromIntervals(i % 2 == 0, nullptr, levelRecords, count, ranges[i][0], ranges[i][1],
                                        c[i].whole, c[i].distance);
    for (Scored& candidate : c) scoreCandidate(candidate, 60.0f, true);
    bool agreed = false;
    // 120.49 (whole 120, distance 490) and 120.51 (whole 121, distance 490) count as agreeing.
    if (c[0].whole == c[1].whole ||
        (std::abs(c[0].whole - c[1].whole) < 2 && nearHalf(c[0].distance) && nearHalf(c[1].distance))) {
        c[0].score += 20;
        c[1].score += 20;
        agreed = true;
    }
    if (c[2].whole == c[3].whole) {
        c[2].score += 10;
        c[3].score += 10;
        agreed = true;
    }
    if (!agreed) {
        const int pairs[4][2] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}};
        for (const auto& pair : pairs) {
            if (std::fabs(c[pair[0]].tempo - c[pair[1]].tempo) <= 5.0f) {
                c[pair[0]].score += 3;
                c[pair[1]].score += 3;
            }
        }
    }
    int32_t chosen = chooseCandidate(c);
    // A score of exactly 10 comes only from the high pair's bonus with no closeness score. With
    // c[2] at 196 and c[0] at 98, the slower c[0] is chosen.
    if (c[chosen].score == 10 && c[2].whole > 190) {
        if (std::abs(c[2].whole - 2 * c[0].whole) < 3) chosen = 0;
        else if (std::abs(c[2].whole - 2 * c[1].whole) < 3) chosen = 1;
    }
    return std::round(c[chosen].tempo * 100.0f) * 0.01f;
}

}  // namespace Quarrytone
