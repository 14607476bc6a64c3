// First-beat location: the onset gate's runs, the beat chains (length, bridged
// misses, merging), the quiet-passage emphasis, the lead-in, and the hint step
// against the plain walk it replaces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kit/analysis/FirstBeat.h"

namespace {

using Quarrytone::gateOnsets;
using Quarrytone::locateFirstBeat;
using Quarrytone::snapToHint;

TEST(FirstBeat, GateKeepsRunsOfPlausibleLength) {
    const int32_t count = 1400;
    std::vector<float> onsets(count, 0.0f);
    // Runs of 4, 5, 20 and 21 points of 1.0, far apart, and one open at the end.
    const int32_t starts[] = {200, 400, 600, 900};
    const int32_t lengths[] = {4, 5, 20, 21};
    for (int r = 0; r < 4; ++r)
        for (int32_t i = 0; i < lengths[r]; ++i) onsets[starts[r] + i] = 1.0f;
    for (int32_t i = count - 3; i < count; ++i) onsets[i] = 1.0f;
    std::vector<float> out(count, 0.0f);
    gateOnsets(onsets.data(), out.data(), count, 5, 20);
    for (int r = 0; r < 4; ++r) {
        const bool kept = lengths[r] >= 5 && lengths[r] <= 20;
        for (int32_t i = 0; i < lengths[r]; ++i) {
            // Each value less 1.5 times the mean of the second before (the run so far).
            const float expected = kept ? 1.0f - 0.01f * float(i) + (i == 0 ? 10.0f : 0.0f) : 0.0f;
            EXPECT_NEAR(out[starts[r] + i], expected, 1e-5f) << "run of " << lengths[r] << ", point " << i;
        }
    }
    EXPECT_NEAR(out[count - 3], 11.0f, 1e-5f);  // open at the end: not judged
    EXPECT_GT(out[count - 1], 0.0f);
    for (int32_t i = 0; i < 200; ++i) EXPECT_EQ(out[i], 0.0f) << i;

    // The first second is judged against the second after it.
    std::vector<float> early(count, 0.0f);
    for (int32_t i = 50; i < 56; ++i) early[i] = 1.0f;
    for (int32_t i = 150; i < 300; ++i) early[i] = 0.5f;
    std::fill(out.begin(), out.end(), 0.0f);
    gateOnsets(early.data(), out.data(), count, 5, 20);
    // Point 50 against points 51..200: 5 x 1.0 + 51 x 0.5.
    EXPECT_NEAR(out[50], 1.0f - 0.01f * 30.5f + 10.0f, 1e-5f);

    // 300 points or fewer: nothing is written.
    std::vector<float> shortOut(300, -1.0f);
    gateOnsets(onsets.data(), shortOut.data(), 300, 5, 20);
    for (float v : shortOut) EXPECT_EQ(v, -1.0f);
}

// Gated onsets of 20 at the given points, quiet averages and loud peaks (so the
// lead-in stays where it is).
struct Series {
    std::vector<float> onsets, averages, peaks;
    explicit Series(int32_t count) : onsets(count, 0.0f), averages(count, 0.0f), peaks(count, 1.0f) {}
    void beats(int32_t first, int32_t step, int32_t n, float value = 20.0f) {
        for (int32_t k = 0; k < n; ++k) onsets[first + k * step] = value;
    }
    double locate(float tempo, double hint = 0.0) {
        std::vector<float> scratch = onsets;
        return locateFirstBeat(tempo, unsigned(onsets.size()), scratch.data(), averages.data(), peaks.data(), hint);
    }
};

TEST(FirstBeat, TempoOutsideFortyToTwoFiftyPlacesNothing) {
    struct Case {
        float tempo;
        bool placed;
    };
    for (const Case& c : {Case{39.9f, false}, Case{40.0f, true}, Case{250.0f, true}, Case{250.1f, false},
                          Case{std::numeric_limits<float>::quiet_NaN(), false},
                          Case{std::numeric_limits<float>::infinity(), false}}) {
        Series s(150 * 60);
        const int32_t step = std::isfinite(c.tempo) ? std::lround(9000.0f / c.tempo) : 75;
        s.beats(30, step, 20);
        const double start = s.locate(c.tempo);
        if (c.placed) {
            EXPECT_NEAR(start, 30 / 0.15, 1e-9) << c.tempo;
        } else {
            EXPECT_EQ(start, 0.0) << c.tempo;
        }
    }
    Series empty(150 * 60);
    EXPECT_EQ(empty.locate(120.0f), 0.0);
    EXPECT_EQ(locateFirstBeat(120.0f, 0, nullptr, nullptr, nullptr, 0.0), 0.0);
}

TEST(FirstBeat, ChainsNeedSixteenBeatsCountingBridgedMisses) {
    // 120 BPM: a beat is 75 points.
    Series fifteen(150 * 60);
    fifteen.beats(40, 75, 15);
    EXPECT_EQ(fifteen.locate(120.0f), 0.0);
    Series sixteen(150 * 60);
    sixteen.beats(40, 75, 16);
    EXPECT_NEAR(sixteen.locate(120.0f), 40 / 0.15, 1e-9);

    // Six hits, two missed beats, eight hits: the misses count, 16 in all.
    Series bridged(150 * 60);
    bridged.beats(40, 75, 6);
    bridged.beats(40 + 8 * 75, 75, 8);
    EXPECT_NEAR(bridged.locate(120.0f), 40 / 0.15, 1e-9);
    // Three missed beats end the chain: two chains of 6 and 13, neither enough.
    Series broken(150 * 60);
    broken.beats(40, 75, 6);
    broken.beats(40 + 9 * 75, 75, 13);
    EXPECT_EQ(broken.locate(120.0f), 0.0);
    // A hit may lie one point off the beat.
    Series jitter(150 * 60);
    for (int32_t k = 0; k < 16; ++k) jitter.onsets[40 + 75 * k + (k % 3) - 1] = 20.0f;
    EXPECT_GT(jitter.locate(120.0f), 0.0);
}

TEST(FirstBeat, ChainsAWholeNumberOfBeatsApartMerge) {
    // Chain A at point 40 (weaker), chain B 30 beats later (stronger). When they
    // are a whole number of beats apart they merge into A, which then wins;
    // half a beat later B stays alone and wins.
    for (int32_t offset : {0, 37}) {
        Series s(150 * 60);
        s.beats(40, 75, 20, 15.0f);
        const int32_t b = 40 + 30 * 75 + offset;
        s.beats(b, 75, 20, 25.0f);
        const double bar = 2000.0;
        const double expected = offset == 0 ? 40 / 0.15 : std::fmod(b / 0.15, bar);
        EXPECT_NEAR(s.locate(120.0f), expected, 1e-6) << "offset " << offset;
    }
}

TEST(FirstBeat, QuietPassageEmphasisAndLeadIn) {
    // Onsets of 5 (too weak to chain) at every beat, each opening a loud stretch
    // after a quiet one: the emphasis lifts them to 55.
    Series quiet(150 * 60);
    quiet.beats(40, 75, 20, 5.0f);
    EXPECT_EQ(quiet.locate(120.0f), 0.0);
    for (int32_t k = 0; k < 20; ++k)
        for (int32_t i = 0; i < 10; ++i) quiet.averages[40 + 75 * k + i] = 0.9f;
    EXPECT_NEAR(quiet.locate(120.0f), 40 / 0.15, 1e-9);

    // Lead-in: a quiet peak before every bar start moves the start back to it.
    // The bar start of point 40 lies at 266.67 ms, whose point, 266.67 x 0.15
    // truncated, is 39: the look-back starts at 38, so point 36 is three back.
    Series lead(150 * 60);
    lead.beats(40, 75, 20);
    for (int32_t bar = 40; bar < 150 * 60; bar += 300) lead.peaks[bar - 4] = 0.1f;
    EXPECT_NEAR(lead.locate(120.0f), 40 / 0.15 - 2 * 1000.0 / 150.0, 1e-9);
    // Quiet right before every bar start (d = 0) leaves the start where it is.
    Series attack(150 * 60);
    attack.beats(4, 75, 20);
    std::fill(attack.peaks.begin(), attack.peaks.end(), 0.0f);
    EXPECT_NEAR(attack.locate(120.0f), 4 / 0.15, 1e-9);
}

TEST(FirstBeat, ResultLiesInTheFirstBarWithoutAHint) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; ++trial) {
        const float tempo = 60.0f + float(rng() % 140);
        const int32_t step = std::lround(9000.0f / tempo);
        Series s(150 * 40);
        s.beats(int32_t(rng() % 600), step, 30);
        for (float& p : s.peaks) p = float(rng() % 100) / 100.0f;
        const double start = s.locate(tempo);
        EXPECT_GE(start, 0.0) << tempo;
        EXPECT_LT(start, 240000.0 / tempo) << tempo;
    }
}

// The hint step as a plain walk from start towards the hint.
double walkToHint(double start, float tempo, double hint) {
    if (!(hint > 0.0)) return start;
    const double beat = 60000.0 / tempo;
    if (start > hint) {
        for (double pos = start; pos > std::max(0.0, hint - beat); pos -= beat)
            if (std::fabs(pos - hint) < 26.666666666666668) return pos;
    } else {
        for (double pos = start; pos < hint + beat; pos += beat)
            if (std::fabs(pos - hint) < 26.666666666666668) return pos;
    }
    return start;
}

TEST(FirstBeat, HintSnapsToTheBeatWithinFourPoints) {
    EXPECT_DOUBLE_EQ(snapToHint(100.0, 120.0f, 1590.0), 1600.0);
    EXPECT_DOUBLE_EQ(snapToHint(100.0, 120.0f, 1550.0), 100.0);
    EXPECT_DOUBLE_EQ(snapToHint(400.0, 120.0f, 395.0), 400.0);
    EXPECT_DOUBLE_EQ(snapToHint(1800.0, 120.0f, 310.0), 300.0);  // walking down
    EXPECT_DOUBLE_EQ(snapToHint(1800.0, 120.0f, 10.0), 1800.0);  // below 0 is not walked
    for (double hint : {0.0, -5.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()})
        EXPECT_DOUBLE_EQ(snapToHint(100.0, 120.0f, hint), 100.0) << hint;
    // Beats at 100 + 500 k never come within 26.67 ms of 1e12; 1e12 + 110 does.
    // (That a hint this far is found without walking two billion beats is a
    // figure of bench_analysis_bench: analysis/first_beat_far_hint.)
    EXPECT_DOUBLE_EQ(snapToHint(100.0, 120.0f, 1e12), 100.0);
    EXPECT_DOUBLE_EQ(snapToHint(100.0, 120.0f, 1e12 + 110.0), 1e12 + 100.0);

    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> tempos(40.0f, 250.0f);
    std::uniform_real_distribution<double> positions(0.0, 1e5);
    int compared = 0;
    for (int trial = 0; trial < 10000; ++trial) {
        const float tempo = tempos(rng);
        const double beat = 60000.0 / tempo;
        const double start = std::fmod(positions(rng), 240000.0 / tempo);
        const double hint = positions(rng);
        // Skip the rare case that sits on the 26.67 ms edge, where the walk's
        // summed steps and the closed form's product round differently.
        const double k = std::round((hint - start) / beat);
        if (std::fabs(std::fabs(start + k * beat - hint) - 26.666666666666668) < 1e-9) continue;
        ASSERT_NEAR(snapToHint(start, tempo, hint), walkToHint(start, tempo, hint), 1e-6)
            << "tempo " << tempo << " start " << start << " hint " << hint;
        ++compared;
    }
    EXPECT_GT(compared, 9990);
}

}  // namespace
