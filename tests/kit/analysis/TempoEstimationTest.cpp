// Tempo estimation: the estimators on series of known period, their search
// ranges and final rounding through the search seam, the comb windows, the
// candidate table's bound, and bad direct calls.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kit/analysis/TempoEstimation.h"

namespace {

using namespace Quarrytone;
using namespace Quarrytone::tempo_detail;

// A per-point series with an impulse of 1.0 on the first point of every
// `groups`-th six-point group.
std::vector<float> groupImpulses(unsigned count, int groups) {
    std::vector<float> levels(count, 0.0f);
    for (unsigned p = 0; p < count; p += 6 * groups) levels[p] = 1.0f;
    return levels;
}

TEST(TempoEstimation, WholeAndDistanceOfATempo) {
    struct Case {
        float tempo;
        int32_t whole, distance;
    };
    for (const Case& c : {Case{127.4996f, 127, 500}, Case{128.02f, 128, 20}, Case{127.5f, 128, 500},
                          Case{120.0f, 120, 0}, Case{99.96f, 100, 40}}) {
        int32_t whole = -1, distance = -1;
        wholeAndDistance(c.tempo, whole, distance);
        EXPECT_EQ(whole, c.whole) << c.tempo;
        EXPECT_EQ(distance, c.distance) << c.tempo;
    }
}

// Records the searches of the histogram estimator and answers with set tempos.
struct RecordingSearch final : IntervalSearch {
    struct Call {
        bool merge;
        float minimum, maximum;
    };
    std::vector<Call> calls;
    std::vector<float> answers;  // per call, 0 beyond
    float search(bool merge, float minimum, float maximum, int32_t& whole, int32_t& distance) override {
        const float tempo = calls.size() < answers.size() ? answers[calls.size()] : 0.0f;
        calls.push_back({merge, minimum, maximum});
        wholeAndDistance(tempo, whole, distance);
        return tempo;
    }
};

TEST(TempoEstimation, HistogramSearchRangesFollowTheEstimate) {
    struct Case {
        float estimate, window;
        float firstMin, firstMax;    // searches 0 and 1
        float secondMin, secondMax;  // searches 2 and 3 (when made)
        size_t calls;
    };
    const Case cases[] = {
        {80.0f, 5.0f, 75.0f, 150.0f, 155.0f, 165.0f, 4},   // 75..100: doubled, two ranges
        {160.0f, 2.0f, 75.0f, 150.0f, 158.0f, 162.0f, 4},  // 150..200
        {198.0f, 4.0f, 75.0f, 150.0f, 194.0f, 200.0f, 4},  // upper end limited to 200
        {120.0f, 2.0f, 118.0f, 122.0f, 0, 0, 2},
        {101.0f, 2.0f, 100.0f, 104.0f, 0, 0, 2},
        {149.0f, 2.0f, 146.0f, 150.0f, 0, 0, 2},
        {230.0f, 2.0f, 146.0f, 150.0f, 0, 0, 2},
        {60.0f, 2.0f, 60.0f, 75.0f, 0, 0, 2},  // below 75: minimum..75
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "estimate " << c.estimate << " window " << c.window);
        RecordingSearch searches;
        estimateTempoHistogramWith(searches, 1000, c.estimate, 60.0f, 200.0f, c.window);
        ASSERT_EQ(searches.calls.size(), c.calls);
        for (size_t i = 0; i < c.calls; ++i) {
            EXPECT_EQ(searches.calls[i].merge, i % 2 == 0) << i;
            EXPECT_EQ(searches.calls[i].minimum, i < 2 ? c.firstMin : c.secondMin) << i;
            EXPECT_EQ(searches.calls[i].maximum, i < 2 ? c.firstMax : c.secondMax) << i;
        }
    }
    RecordingSearch none;
    EXPECT_EQ(estimateTempoHistogramWith(none, 9, 120.0f, 60.0f, 200.0f, 2.0f), 0.0f);
    EXPECT_TRUE(none.calls.empty());
}

TEST(TempoEstimation, HistogramChoiceAndFinalRounding) {
    struct Case {
        float minimum, maximum;
        float tempo;
        float expected;
    };
    const Case finishing[] = {
        {60, 200, 127.996f, 128.0f},  // within 0.01 of a whole BPM
        {60, 200, 127.5f, 127.5f},    {60, 200, 127.3f, 127.3f},
        {60, 200, 127.123f, 127.12f}, {60, 200, 260.0f, 130.0f},  // halved into the range
        {60, 200, 55.0f, 110.0f},     {60, 200, 0.5f, 0.0f},      // below 1: none
    };
    for (const Case& c : finishing)
        EXPECT_FLOAT_EQ(finishTempo(c.tempo, c.minimum, c.maximum, false), c.expected) << c.tempo;
    // In the 75..100 case the result keeps two decimals even near a whole BPM.
    EXPECT_FLOAT_EQ(finishTempo(89.996f, 60, 200, true), 90.0f);
    EXPECT_FLOAT_EQ(finishTempo(89.994f, 60, 200, true), 89.99f);

    // Through the estimator: a whole tempo beats a fractional one of the same
    // search, and a candidate 0 or 1 of 100 BPM or more is disqualified in the
    // octave case.
    RecordingSearch whole;
    whole.answers = {120.37f, 120.0f};
    EXPECT_EQ(estimateTempoHistogramWith(whole, 1000, 120.0f, 60.0f, 200.0f, 2.0f), 120.0f);
    RecordingSearch octave;
    octave.answers = {120.0f, 120.0f, 160.0f, 160.0f};
    EXPECT_EQ(estimateTempoHistogramWith(octave, 1000, 160.0f, 60.0f, 200.0f, 2.0f), 160.0f);
    RecordingSearch half;
    half.answers = {80.0f, 80.0f, 160.0f, 160.0f};  // 80 is half of 160: both get the bonus
    EXPECT_EQ(estimateTempoHistogramWith(half, 1000, 160.0f, 60.0f, 200.0f, 2.0f), 80.0f);
    RecordingSearch slow;
    slow.answers = {8.0f, 9.0f};  // not above 10 BPM: candidate 0 is used
    EXPECT_EQ(estimateTempoHistogramWith(slow, 1000, 120.0f, 60.0f, 200.0f, 2.0f), 64.0f);
}

TEST(TempoEstimation, CombWindowsOfLagOneHundred) {
    const int64_t expected[][2] = {{100, 1}, {399, 3}, {798, 6}, {1596, 12}, {3192, 24}, {6384, 48}};
    int32_t multiple = 1;
    for (const auto& window : expected) {
        int64_t start = -1, width = -1;
        combWindow(100, multiple, start, width);
        EXPECT_EQ(start, window[0]) << multiple;
        EXPECT_EQ(width, window[1]) << multiple;
        multiple = multiple == 1 ? 4 : multiple * 2;
    }
}

TEST(TempoEstimation, IntervalsOfImpulseTrainsGiveTheirTempo) {
    struct Case {
        int groups;
        float bpm;
    };
    for (const Case& c : {Case{10, 150.0f}, Case{12, 125.0f}, Case{15, 100.0f}, Case{20, 75.0f}, Case{25, 60.0f}}) {
        const auto levels = groupImpulses(150 * 120, c.groups);
        for (bool merge : {true, false}) {
            int32_t whole = -1, distance = -1;
            const float bpm = tempoFromIntervals(merge, levels.data(), nullptr, unsigned(levels.size()), 50.0f,
                                                 200.0f, whole, distance);
            EXPECT_NEAR(bpm, c.bpm, 1e-4) << c.groups << " groups, merge " << merge;
            EXPECT_EQ(whole, std::lround(c.bpm));
            EXPECT_EQ(distance, 0);
        }
        // The same levels as one-byte records.
        std::vector<uint8_t> records(4 * levels.size(), 0);
        for (size_t i = 0; i < levels.size(); ++i) records[4 * i] = levels[i] > 0.0f ? 200 : 0;
        int32_t whole = 0, distance = 0;
        EXPECT_NEAR(tempoFromIntervals(true, nullptr, records.data(), unsigned(levels.size()), 50.0f, 200.0f, whole,
                                       distance),
                    c.bpm, 1e-4)
            << c.groups << " groups, records";
    }
}

TEST(TempoEstimation, AutocorrelationFindsThePeriodOfAnEnvelope) {
    std::vector<float> envelope(150 * 60, 0.0f);
    for (size_t p = 0; p < envelope.size(); p += 75) envelope[p] = 1.0f;
    EXPECT_FLOAT_EQ(estimateTempoAutocorrelation(envelope.data(), 150.0f, unsigned(envelope.size()), 60.0f, 200.0f),
                    120.0f);
    // Fewer points than a correlation needs, a short series, all zeros, no envelope.
    const std::vector<float> zeros(150 * 60, 0.0f);
    EXPECT_EQ(estimateTempoAutocorrelation(zeros.data(), 150.0f, unsigned(zeros.size()), 60.0f, 200.0f), 0.0f);
    EXPECT_EQ(estimateTempoAutocorrelation(envelope.data(), 150.0f, 9, 60.0f, 200.0f), 0.0f);
    EXPECT_EQ(estimateTempoAutocorrelation(nullptr, 150.0f, 1000, 60.0f, 200.0f), 0.0f);
    // The minimum above the maximum leaves no lag, also when the maximum's lag
    // would not even fit an integer.
    EXPECT_EQ(estimateTempoAutocorrelation(envelope.data(), 150.0f, unsigned(envelope.size()), 200.0f, 60.0f), 0.0f);
    EXPECT_EQ(estimateTempoAutocorrelation(envelope.data(), 150.0f, unsigned(envelope.size()), 60.0f, 1e-35f), 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf, 0.0f, -5.0f, 1e-30f}) {
        EXPECT_EQ(estimateTempoAutocorrelation(envelope.data(), bad, unsigned(envelope.size()), 60.0f, 200.0f), 0.0f)
            << bad;
        EXPECT_EQ(estimateTempoAutocorrelation(envelope.data(), 150.0f, unsigned(envelope.size()), bad, 200.0f), 0.0f)
            << bad;
    }
}

TEST(TempoEstimation, BadDirectCallsGiveZero) {
    const auto levels = groupImpulses(3000, 10);
    const std::vector<float> zeros(3000, 0.0f);
    int32_t whole = 7, distance = 7;
    EXPECT_EQ(tempoFromIntervals(true, levels.data(), nullptr, 9, 50, 200, whole, distance), 0.0f);
    EXPECT_EQ(whole, 7);  // untouched below ten points
    EXPECT_EQ(tempoFromIntervals(true, nullptr, nullptr, 3000, 50, 200, whole, distance), 0.0f);
    EXPECT_EQ(whole, 0);
    EXPECT_EQ(tempoFromIntervals(true, levels.data(), nullptr, 3000, 200, 50, whole, distance), 0.0f);
    EXPECT_EQ(tempoFromIntervals(false, zeros.data(), nullptr, 3000, 50, 200, whole, distance), 0.0f);
    EXPECT_EQ(estimateTempoHistogram(zeros.data(), 3000, 120.0f, 60.0f, 200.0f, 2.0f), 0.0f);
    EXPECT_EQ(estimateTempoHistogram(levels.data(), 9, 120.0f, 60.0f, 200.0f, 2.0f), 0.0f);

    // Huge and unreadable levels saturate instead of overflowing.
    std::vector<float> wild(3000, 0.0f);
    for (size_t i = 0; i < wild.size(); i += 60) wild[i] = (i / 60) % 3 == 0 ? 3e38f : std::nanf("");
    wild[7] = -std::numeric_limits<float>::infinity();
    const float bpm = tempoFromIntervals(true, wild.data(), nullptr, 3000, 10, 500, whole, distance);
    EXPECT_TRUE(std::isfinite(bpm));
}

TEST(TempoEstimation, FullCandidateTableTakesNoMore) {
    // Long bins alternating between their largest count and one less: at
    // 10..500 BPM every other bin is a strong peak, and each would append a new
    // candidate for every eighth multiple that matches none.
    std::vector<int32_t> histogram(intervalHistogramBins, 0);
    for (int32_t t = 230; t < intervalHistogramBins; ++t) histogram[t] = t % 2 == 0 ? 1000 : 999;
    // (What such a table costs is a figure of bench_analysis_bench:
    // analysis/full_candidate_table.)
    std::vector<tempoCandidate> candidates(tempoCandidateCapacity);
    int32_t count = -1;
    const float bpm = tempoFromHistogram(histogram.data(), false, 10.0f, 500.0f, candidates.data(), count);
    EXPECT_EQ(count, tempoCandidateCapacity);
    EXPECT_TRUE(std::isfinite(bpm));
}

TEST(TempoEstimation, FixedWindowsOverLevelRecords) {
    std::vector<uint8_t> records(4 * 150 * 60, 0);
    for (size_t p = 0; p < 150 * 60; p += 6 * 12) records[4 * p] = 255;  // 125 BPM
    const unsigned count = 150 * 60;
    EXPECT_NEAR(estimateTempoFixedWindows(records.data(), count, 0.0f, 0.0f), 125.0f, 0.01f);
    EXPECT_NEAR(estimateTempoFixedWindows(records.data(), count, 100.0f, 140.0f), 125.0f, 1e-4f);
    EXPECT_EQ(estimateTempoFixedWindows(records.data(), 9, 0.0f, 0.0f), 0.0f);
    const std::vector<uint8_t> silent(4 * 1000, 0);
    EXPECT_EQ(estimateTempoFixedWindows(silent.data(), 1000, 0.0f, 0.0f), 0.0f);
}

}  // namespace
