#include "kit/vocal/PitchTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "PitchTrackerTestAccess.h"
#include "support/AllocationCounter.h"

using namespace Quarrytone;
using Access = PitchTrackerTestAccess;

namespace {

constexpr double pi = 3.14159265358979323846;

enum class Wave { Sine, Sawtooth };

std::vector<float> tone(Wave wave, double hz, double rate, double seconds, double amplitude) {
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double phase = std::fmod(hz * static_cast<double>(i) / rate, 1.0);
        const double v = wave == Wave::Sine ? std::sin(2.0 * pi * phase) : 2.0 * phase - 1.0;
        x[i] = static_cast<float>(amplitude * v);
    }
    return x;
}

// Feeds the tracker the way the corrector does: blocks of at most 128 frames,
// one decision per block. Returns the number of blocks that ended locked.
int runMono(PitchTracker& t, const float* x, size_t n, size_t block = 128) {
    int locked = 0;
    for (size_t at = 0; at < n; at += block) {
        const size_t m = std::min(block, n - at);
        t.analyseMono(x + at, static_cast<int32_t>(m));
        t.decide();
        locked += t.pitchLocked ? 1 : 0;
    }
    return locked;
}

int runStereo(PitchTracker& t, const float* interleaved, size_t frames, size_t block = 128) {
    int locked = 0;
    for (size_t at = 0; at < frames; at += block) {
        const size_t m = std::min(block, frames - at);
        t.analyseStereo(interleaved + 2 * at, static_cast<int32_t>(m));
        t.decide();
        locked += t.pitchLocked ? 1 : 0;
    }
    return locked;
}

int32_t searchedLimit(int32_t minLag, int32_t maxLag) {
    // Finds the last lag that findMinimum looks at by planting one clear dip at a
    // time in otherwise flat averages.
    std::vector<float> y(PitchTracker::averageSize, 0.0f);
    int32_t last = -1;
    for (int32_t lag = minLag; lag <= PitchTracker::maxSearchLag + 8 && lag < PitchTracker::averageSize - 1;
         ++lag) {
        std::fill(y.begin(), y.begin() + PitchTracker::lagCount, 1.0f);
        std::fill(y.begin() + PitchTracker::lagCount, y.end(), 1.0f);
        y[static_cast<size_t>(lag)] = 0.1f;
        PitchCandidate c{};
        PitchTracker::findMinimum(y.data(), minLag, maxLag, c);
        if (c.lagIndex == lag) last = lag;
    }
    return last;
}

}  // namespace

// --- set-up ------------------------------------------------------------------

struct RangeCase {
    float rate;
    float low, high;
    int32_t factor;
    float decimatedRate;
    int32_t minLag, maxLag, lastSearched;
};

std::ostream& operator<<(std::ostream& os, const RangeCase& c) {
    return os << c.rate << " Hz, " << c.low << ".." << c.high << " Hz";
}

class PitchTrackerRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PitchTrackerRange, DecimationAndLagRange) {
    const RangeCase& c = GetParam();
    PitchTracker t;
    t.init(c.rate);
    t.setRange(c.low, c.high);
    EXPECT_EQ(t.decimationFactor(), c.factor);
    EXPECT_EQ(t.decimatedRate(), c.decimatedRate);
    EXPECT_EQ(Access::chunkSize(t), 256 * c.factor);
    EXPECT_FLOAT_EQ(Access::smoothingCoefficient(t), 0.08f / static_cast<float>(c.factor));
    EXPECT_NEAR(Access::averageCoefficient(t), 1.0 - std::pow(0.1, 800.0 / c.rate), 1e-6);
    EXPECT_EQ(t.minLag(), c.minLag);
    EXPECT_EQ(t.maxLag(), c.maxLag);
    EXPECT_EQ(searchedLimit(t.minLag(), t.maxLag()), c.lastSearched);
}

INSTANTIATE_TEST_SUITE_P(
    PitchTracker, PitchTrackerRange,
    ::testing::Values(
        RangeCase{48000, 40, 3000, 2, 24000, 8, 503, 503},
        RangeCase{44100, 40, 3000, 2, 22050, 7, 503, 502},  // groups 7..502
        RangeCase{96000, 40, 3000, 4, 24000, 8, 503, 503},
        RangeCase{16000, 40, 3000, 1, 16000, 5, 400, 404},
        RangeCase{8000, 40, 3000, 1, 8000, 2, 200, 209},
        RangeCase{384000, 40, 3000, 16, 24000, 8, 503, 503},  // 17.45 limited to 16
        RangeCase{48000, 100, 600, 2, 24000, 40, 240, 247},
        RangeCase{48000, 200, 3000, 2, 24000, 8, 120, 119},
        // 40..350 Hz: the groups run to 515, but nothing above 503 is a minimum.
        RangeCase{48000, 40, 350, 2, 24000, 68, 503, 503},
        RangeCase{44100, 40, 350, 2, 22050, 63, 503, 503},
        RangeCase{32000, 40, 3000, 1, 32000, 10, 503, 503},
        // A high limit of 250 becomes 300; 400..500 gets a high limit of 800.
        RangeCase{48000, 40, 250, 2, 24000, 80, 503, 503},
        RangeCase{48000, 400, 500, 2, 24000, 30, 60, 61},
        // Below 1 Hz the low limit is 1; a NaN takes the bound.
        RangeCase{48000, 0.0f, 3000, 2, 24000, 8, 503, 503},
        RangeCase{48000, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), 2,
                  24000, 80, 503, 503}));

TEST(PitchTrackerInit, StartValues) {
    PitchTracker t;
    t.init(44100.0f);
    EXPECT_EQ(t.pitchHz, 440.0f);
    EXPECT_EQ(t.pitchNote, 69.0f);
    EXPECT_FALSE(t.pitchLocked);
    EXPECT_EQ(t.minLag(), 1);
    EXPECT_EQ(t.maxLag(), 503);
    EXPECT_EQ(Access::missCount(t), 10);
    EXPECT_EQ(Access::gainTarget(t), 1.0f);
    for (const PitchCandidate* c : {&Access::fast(t), &Access::slow(t), &Access::held(t)}) {
        EXPECT_EQ(c->lag, 100.0f);
        EXPECT_EQ(c->score, 0.0f);
        EXPECT_EQ(c->lagIndex, 100);
    }
    // A rate that is not a positive number must not reach the integer conversions.
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        t.init(bad);
        EXPECT_EQ(t.decimationFactor(), 2) << bad;
        EXPECT_EQ(t.decimatedRate(), 24000.0f) << bad;
    }
}

// --- minimum search and candidates --------------------------------------------

TEST(PitchTrackerFindMinimum, PicksTheBestLocalMinimumAndPacksTheLag) {
    std::vector<float> y(PitchTracker::averageSize, 0.0f);
    std::fill(y.begin(), y.begin() + PitchTracker::lagCount, 1.0f);

    // Flat averages (and the drop to 0 above lag 503): no minimum.
    PitchCandidate c{};
    float packed = PitchTracker::findMinimum(y.data(), 8, 503, c);
    EXPECT_EQ(c.lagIndex, 0);
    EXPECT_EQ(packed, 1048576.0f);

    // Equal dips at the period and at twice the period: the lag term picks the period.
    y[120] = 0.2f;
    y[240] = 0.2f;
    packed = PitchTracker::findMinimum(y.data(), 8, 503, c);
    EXPECT_EQ(c.lagIndex, 120);
    uint32_t bits;
    std::memcpy(&bits, &packed, sizeof bits);
    EXPECT_EQ(bits & 0x1FFu, 120u);
    EXPECT_NEAR(packed, 0.2f + 0.00005f * 120.0f, 1e-4f);  // neighbours equal: no slope term

    // A clearly deeper dip at the longer lag wins.
    y[240] = 0.05f;
    PitchTracker::findMinimum(y.data(), 8, 503, c);
    EXPECT_EQ(c.lagIndex, 240);

    // The slope term: an asymmetric neighbourhood lowers the value.
    std::fill(y.begin(), y.begin() + PitchTracker::lagCount, 1.0f);
    y[99] = 0.9f;
    y[100] = 0.5f;
    y[101] = 0.6f;
    packed = PitchTracker::findMinimum(y.data(), 8, 503, c);
    EXPECT_EQ(c.lagIndex, 100);
    EXPECT_NEAR(packed, 0.5f - 0.06f * 0.3f + 0.005f, 1e-4f);

    // A plateau (y[t+1] == y[t]) still counts; a value equal to its left does not.
    std::fill(y.begin(), y.begin() + PitchTracker::lagCount, 1.0f);
    y[150] = 0.3f;
    y[151] = 0.3f;
    PitchTracker::findMinimum(y.data(), 8, 503, c);
    EXPECT_EQ(c.lagIndex, 150);
}

TEST(PitchTrackerFindMinimum, NothingAboveLag503) {
    // The regression behind 47.6 Hz readings: with maxLag 503 the 16-lag groups
    // reach past 503, where the averages are 0. The step down to that 0 looked
    // like a minimum whose value could beat the true period.
    std::vector<float> y(PitchTracker::averageSize, 0.0f);
    std::fill(y.begin(), y.begin() + PitchTracker::lagCount, 0.4f);
    y[218] = 0.35f;  // a weak true minimum
    PitchCandidate c{};
    PitchTracker::findMinimum(y.data(), 68, 503, c);  // 40..350 Hz at 48 kHz: groups to 515
    EXPECT_EQ(c.lagIndex, 218);
}

TEST(PitchTrackerParabolicPeak, Vertex) {
    EXPECT_EQ(PitchTracker::parabolicPeak(1.0f, 0.0f, 1.0f, 120), 120.0f);
    EXPECT_FLOAT_EQ(PitchTracker::parabolicPeak(2.0f, 1.0f, 1.5f, 50), 50.0f + 0.5f * 0.5f / 1.5f);
    EXPECT_EQ(PitchTracker::parabolicPeak(1.0f, 1.0f, 1.0f, 7), 7.0f);  // flat: the index
    // Against the true vertex of a sampled parabola.
    const double vertex = 130.3;
    auto p = [&](double x) { return static_cast<float>(0.7 * (x - vertex) * (x - vertex) + 0.2); };
    EXPECT_NEAR(PitchTracker::parabolicPeak(p(129), p(130), p(131), 130), vertex, 1e-4);
}

struct PenaltyCase {
    float slowRawScore;  // level / (u + 0.01) before the penalty
    bool accepted;
};

std::ostream& operator<<(std::ostream& os, const PenaltyCase& c) {
    return os << "raw score " << c.slowRawScore;
}

class PitchTrackerPenalty : public ::testing::TestWithParam<PenaltyCase> {};

TEST_P(PitchTrackerPenalty, OctaveDisagreementCostsAbout30) {
    // Fast candidate at lag 100, slow at lag 200 (r about 2): both lose 30 (r-1)^2.
    PitchTracker t;
    t.init(48000.0f);
    Access::fillAverages(t, 1.0f);
    Access::setFast(t, 100, 0.1f);
    Access::setSlow(t, 200, 0.1f);
    // u = packed value - 0.00005 lag, about 0.1.
    const float level = GetParam().slowRawScore * 0.11f;
    Access::setLevel(t, level);
    t.decide();

    const double r = 200.1 / 100.1;
    const double penalty = 30.0 * (r - 1.0) * (r - 1.0);
    EXPECT_NEAR(penalty, 29.94, 0.01);
    EXPECT_EQ(Access::fast(t).lagIndex, 100);
    EXPECT_EQ(Access::slow(t).lagIndex, 200);
    EXPECT_NEAR(Access::slow(t).score, std::max(0.0, level / 0.11 - penalty), 0.01);
    EXPECT_NEAR(Access::fast(t).score, std::max(0.0, level / 0.112 - penalty), 0.01);
    EXPECT_EQ(t.pitchLocked, GetParam().accepted);
    if (GetParam().accepted) {
        // The slow candidate scores higher (smaller offset) and is taken.
        EXPECT_EQ(t.acceptedLag(), 200.0f);
        EXPECT_EQ(t.pitchHz, 120.0f);
        EXPECT_NEAR(t.pitchNote, 69.0 + 12.0 * std::log2(120.0 / 440.0), 1e-4);
    } else {
        EXPECT_EQ(t.pitchHz, 440.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(PitchTracker, PitchTrackerPenalty,
                         ::testing::Values(PenaltyCase{30.0f, false}, PenaltyCase{36.0f, false},
                                           PenaltyCase{37.0f, false}, PenaltyCase{38.0f, true},
                                           PenaltyCase{45.0f, true}));

// --- lock -------------------------------------------------------------------

TEST(PitchTrackerLock, SixtyFourMissesKeepTheLockTheSixtyFifthReleasesIt) {
    PitchTracker t;
    t.init(48000.0f);
    const std::vector<float> x = tone(Wave::Sine, 200.0, 48000.0, 0.5, 0.5);
    runMono(t, x.data(), x.size());
    ASSERT_TRUE(t.pitchLocked);
    const float hz = t.pitchHz;

    // From here every decision misses (zero averages and level); a held score
    // high enough that it stays above 6 for all 65 decisions.
    Access::fillAverages(t, 0.0f);
    Access::setLevel(t, 0.0f);
    Access::setHeld(t, PitchCandidate{120.0f, 1000.0f, 120});
    Access::setMissCount(t, 0);
    for (int miss = 1; miss <= 64; ++miss) {
        t.decide();
        ASSERT_TRUE(t.pitchLocked) << "miss " << miss;
        ASSERT_EQ(Access::missCount(t), miss);
    }
    t.decide();
    EXPECT_FALSE(t.pitchLocked);
    EXPECT_EQ(t.pitchHz, hz);  // keeps its last values

    // The held score decays by 0.994 per decision and releases the lock below 6.
    t.init(48000.0f);
    runMono(t, x.data(), x.size());
    ASSERT_TRUE(t.pitchLocked);
    Access::fillAverages(t, 0.0f);
    Access::setLevel(t, 0.0f);
    Access::setHeld(t, PitchCandidate{120.0f, 6.0f / 0.994f + 0.001f, 120});
    Access::setMissCount(t, 0);
    t.decide();
    EXPECT_TRUE(t.pitchLocked);  // 6.0006 after the decay
    t.decide();
    EXPECT_FALSE(t.pitchLocked);
    EXPECT_EQ(Access::missCount(t), 2);
}

TEST(PitchTrackerLock, LockedThresholdFollowsTheHeldScore) {
    // While locked a candidate must beat 0.7 x held score (at least 7.5).
    PitchTracker t;
    t.init(48000.0f);
    Access::fillAverages(t, 1.0f);
    Access::setFast(t, 120, 0.1f);
    Access::setSlow(t, 120, 0.1f);
    Access::setLevel(t, 20.0f * 0.11f);  // slow score 20, fast about 19.6
    t.decide();
    ASSERT_TRUE(t.pitchLocked);
    EXPECT_NEAR(Access::held(t).score, 20.0f, 0.01f);

    Access::setHeld(t, PitchCandidate{120.0f, 30.0f / 0.994f, 120});  // 30 after the decay
    Access::setLevel(t, 20.5f * 0.11f);  // 20.5 < 0.7 x 30 = 21: a miss
    t.decide();
    EXPECT_EQ(Access::missCount(t), 1);
    EXPECT_TRUE(t.pitchLocked);
    Access::setHeld(t, PitchCandidate{120.0f, 30.0f / 0.994f, 120});
    Access::setLevel(t, 21.5f * 0.11f);  // passes 21
    t.decide();
    EXPECT_EQ(Access::missCount(t), 0);
}

TEST(PitchTrackerLock, SilenceAndNoiseFloorNeverLock) {
    for (float rate : {16000.0f, 44100.0f, 48000.0f, 96000.0f}) {
        PitchTracker t;
        t.init(rate);
        t.setRange(40.0f, 3000.0f);
        std::vector<float> x(static_cast<size_t>(rate), 0.0f);
        EXPECT_EQ(runMono(t, x.data(), x.size()), 0) << rate;
        EXPECT_EQ(t.pitchHz, 440.0f);
        EXPECT_EQ(t.pitchNote, 69.0f);
        // Denormal-level dither is silence too.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(-1e-30f, 1e-30f);
        for (float& v : x) v = d(rng);
        EXPECT_EQ(runMono(t, x.data(), x.size()), 0) << rate;
    }
}

TEST(PitchTrackerLock, ReleasesAfterTheVoiceStops) {
    PitchTracker t;
    t.init(48000.0f);
    std::vector<float> x = tone(Wave::Sine, 200.0, 48000.0, 0.5, 0.5);
    runMono(t, x.data(), x.size());
    ASSERT_TRUE(t.pitchLocked);
    std::vector<float> silence(48000, 0.0f);
    runMono(t, silence.data(), silence.size());
    EXPECT_FALSE(t.pitchLocked);
}

// --- accuracy -----------------------------------------------------------------

struct ToneCase {
    float rate;
    float low, high;
    Wave wave;
    double hz;
    double amplitude;
};

std::ostream& operator<<(std::ostream& os, const ToneCase& c) {
    return os << (c.wave == Wave::Sine ? "sine " : "sawtooth ") << c.hz << " Hz x " << c.amplitude << " at "
              << c.rate << " Hz, range " << c.low << ".." << c.high;
}

class PitchTrackerTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(PitchTrackerTone, ReportsTheToneWithinHalfAPercent) {
    const ToneCase& c = GetParam();
    PitchTracker t;
    t.init(c.rate);
    t.setRange(c.low, c.high);
    const std::vector<float> x = tone(c.wave, c.hz, c.rate, 1.0, c.amplitude);
    // Lock within the first 0.3 s, hold it for the rest, and report the tone.
    const size_t settle = static_cast<size_t>(0.3 * c.rate);
    runMono(t, x.data(), settle);
    const int lockedBlocks = runMono(t, x.data() + settle, x.size() - settle);
    const int blocks = static_cast<int>((x.size() - settle + 127) / 128);
    EXPECT_EQ(lockedBlocks, blocks);
    EXPECT_NEAR(t.pitchHz / c.hz, 1.0, 0.005) << "reported " << t.pitchHz;
    EXPECT_NEAR(t.pitchNote, 69.0 + 12.0 * std::log2(t.pitchHz / 440.0), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    PitchTracker, PitchTrackerTone,
    ::testing::Values(
        // Range presets 1 (40..350 Hz) at 44.1/48 kHz and 0 (40..3000 Hz) at 32 kHz:
        // the searches run past lag 503 there.
        ToneCase{44100, 40, 350, Wave::Sine, 200.0, 0.5}, ToneCase{44100, 40, 350, Wave::Sawtooth, 110.0, 0.5},
        ToneCase{48000, 40, 350, Wave::Sine, 200.0, 0.5}, ToneCase{48000, 40, 350, Wave::Sawtooth, 110.0, 0.5},
        ToneCase{32000, 40, 3000, Wave::Sine, 200.0, 0.5}, ToneCase{32000, 40, 3000, Wave::Sawtooth, 110.0, 0.5},
        // Across the voice range, rates and levels (the gain normalises quiet input).
        ToneCase{48000, 40, 3000, Wave::Sine, 200.0, 0.02}, ToneCase{48000, 40, 3000, Wave::Sine, 200.0, 0.9},
        ToneCase{48000, 40, 3000, Wave::Sawtooth, 82.41, 0.3}, ToneCase{48000, 40, 3000, Wave::Sine, 523.25, 0.3},
        ToneCase{44100, 40, 3000, Wave::Sawtooth, 146.83, 0.3}, ToneCase{96000, 40, 3000, Wave::Sine, 329.63, 0.3},
        ToneCase{16000, 40, 3000, Wave::Sawtooth, 220.0, 0.3}, ToneCase{8000, 40, 3000, Wave::Sine, 110.0, 0.3},
        ToneCase{48000, 150, 1400, Wave::Sine, 880.0, 0.3}, ToneCase{48000, 100, 600, Wave::Sawtooth, 246.94, 0.3}));

TEST(PitchTrackerTone, TwoHundredHertzLocksNearLag120) {
    PitchTracker t;
    t.init(48000.0f);
    t.setRange(40.0f, 3000.0f);
    const std::vector<float> x = tone(Wave::Sine, 200.0, 48000.0, 0.25, 0.5);
    int firstLock = -1, block = 0;
    for (size_t at = 0; at < x.size(); at += 128, ++block) {
        t.analyseMono(x.data() + at, static_cast<int32_t>(std::min<size_t>(128, x.size() - at)));
        t.decide();
        if (t.pitchLocked && firstLock < 0) firstLock = block;
    }
    ASSERT_GE(firstLock, 0);
    EXPECT_LT(firstLock, 40);  // well within 0.1 s
    EXPECT_TRUE(t.pitchLocked);
    EXPECT_NEAR(t.acceptedLag(), 120.0f, 0.25f);
    EXPECT_NEAR(t.pitchHz, 200.0f, 0.5f);
    EXPECT_NEAR(t.pitchNote, 55.35f, 0.03f);  // 69 + 12 log2(200/440) = 55.3496
}

TEST(PitchTrackerTone, StereoTracksLeftPlusRight) {
    // left + right, not their mean: a tone split in halves over the two channels
    // and a tone on the left alone both give exactly the mono result.
    const std::vector<float> x = tone(Wave::Sawtooth, 130.81, 48000.0, 0.5, 0.4);
    std::vector<float> halves(2 * x.size()), leftOnly(2 * x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        halves[2 * i] = halves[2 * i + 1] = 0.5f * x[i];
        leftOnly[2 * i] = x[i];
    }
    PitchTracker mono, a, b;
    mono.init(48000.0f);
    a.init(48000.0f);
    b.init(48000.0f);
    for (size_t at = 0; at < x.size(); at += 100) {
        const int32_t m = static_cast<int32_t>(std::min<size_t>(100, x.size() - at));
        mono.analyseMono(x.data() + at, m);
        a.analyseStereo(halves.data() + 2 * at, m);
        b.analyseStereo(leftOnly.data() + 2 * at, m);
        const float lm = mono.decide(), la = a.decide(), lb = b.decide();
        ASSERT_EQ(lm, la);
        ASSERT_EQ(lm, lb);
    }
    EXPECT_TRUE(mono.pitchLocked);
    EXPECT_EQ(mono.pitchHz, a.pitchHz);
    EXPECT_EQ(std::memcmp(Access::fastAverage(mono), Access::fastAverage(a), sizeof(float) * 544), 0);
    EXPECT_EQ(std::memcmp(Access::slowAverage(mono), Access::slowAverage(b), sizeof(float) * 544), 0);
}

TEST(PitchTrackerTone, FollowsAPitchChange) {
    PitchTracker t;
    t.init(44100.0f);
    const std::vector<float> a = tone(Wave::Sawtooth, 196.0, 44100.0, 0.5, 0.4);
    const std::vector<float> b = tone(Wave::Sawtooth, 293.66, 44100.0, 0.5, 0.4);
    runMono(t, a.data(), a.size());
    EXPECT_NEAR(t.pitchHz / 196.0, 1.0, 0.005);
    runMono(t, b.data(), b.size());
    EXPECT_TRUE(t.pitchLocked);
    EXPECT_NEAR(t.pitchHz / 293.66, 1.0, 0.005);
}

// --- decimation and history ----------------------------------------------------

TEST(PitchTrackerDecimation, EveryFactorthSampleFromTheFirstAndAMirroredHistory) {
    PitchTracker t;
    t.init(96000.0f);  // factor 4
    std::vector<float> x(4 * 8 * 3 + 5, 0.25f);
    // 5 samples: decimated at 0 and 4 (the countdown starts at 0).
    t.analyseMono(x.data(), 5);
    EXPECT_EQ(Access::bufferedCount(t), 2);
    // 27 more give 8 in total: one group goes into the history.
    t.analyseMono(x.data(), 27);
    EXPECT_EQ(Access::bufferedCount(t), 0);
    EXPECT_EQ(Access::historyGroupIndex(t), 126);
    // Many groups later the mirror still equals the first half.
    std::vector<float> y = tone(Wave::Sine, 300.0, 96000.0, 0.2, 0.5);
    runMono(t, y.data(), y.size(), 77);
    const float* h = Access::history(t);
    EXPECT_EQ(std::memcmp(h, h + 512, 512 * sizeof(float)), 0);
    EXPECT_EQ(Access::historyGroupIndex(t) % 2, 0);
}

TEST(PitchTrackerDecimation, GainTargetAmplifiesOnlyQuietInput) {
    PitchTracker t;
    t.init(48000.0f);
    std::vector<float> x(128, 0.0f);
    t.analyseMono(x.data(), 128);
    EXPECT_FLOAT_EQ(Access::gainTarget(t), 16.5f);  // 0.33 / 0.02 for a peak at or below 0.02
    x[17] = -0.1f;
    t.analyseMono(x.data(), 128);
    EXPECT_FLOAT_EQ(Access::gainTarget(t), 3.3f);
    x[17] = 2.0f;
    t.analyseMono(x.data(), 128);
    EXPECT_EQ(Access::gainTarget(t), 1.0f);
}

// --- bad input -------------------------------------------------------------------

TEST(PitchTrackerBadInput, NonFiniteSamplesCountAsZeroAndTrackingResumes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        for (bool stereo : {false, true}) {
            PitchTracker t;
            t.init(48000.0f);
            const std::vector<float> x = tone(Wave::Sine, 200.0, 48000.0, 1.5, 0.5);
            std::vector<float> frames(stereo ? 2 * x.size() : x.size());
            for (size_t i = 0; i < x.size(); ++i) {
                if (stereo) {
                    frames[2 * i] = x[i];
                    frames[2 * i + 1] = x[i];
                } else {
                    frames[i] = x[i];
                }
            }
            // A burst of bad samples in the middle of the first half second.
            for (size_t i = 10000; i < 10300; ++i) frames[stereo ? 2 * i + (i & 1) : i] = bad;
            if (stereo) {
                runStereo(t, frames.data(), x.size() / 2);
            } else {
                runMono(t, frames.data(), x.size() / 2);
            }
            EXPECT_TRUE(std::isfinite(t.pitchHz));
            EXPECT_TRUE(std::isfinite(Access::level(t)));
            for (int32_t lag = 0; lag < 504; ++lag) {
                ASSERT_TRUE(std::isfinite(Access::fastAverage(t)[lag])) << lag;
                ASSERT_TRUE(std::isfinite(Access::slowAverage(t)[lag])) << lag;
            }
            const size_t half = x.size() / 2;
            const int locked = stereo ? runStereo(t, frames.data() + 2 * half, x.size() - half)
                                      : runMono(t, frames.data() + half, x.size() - half);
            EXPECT_GT(locked, 0);
            EXPECT_TRUE(t.pitchLocked) << bad << " stereo " << stereo;
            EXPECT_NEAR(t.pitchHz, 200.0f, 1.0f);
        }
    }
}

TEST(PitchTrackerBadInput, EmptyCallsChangeNothing) {
    const std::vector<float> x = tone(Wave::Sine, 200.0, 48000.0, 0.3, 0.5);
    PitchTracker a, b;
    a.init(48000.0f);
    b.init(48000.0f);
    runMono(a, x.data(), 5000);
    runMono(b, x.data(), 5000);
    b.analyseMono(x.data(), 0);
    b.analyseMono(x.data(), -128);
    b.analyseMono(nullptr, 128);
    b.analyseStereo(x.data(), 0);
    b.analyseStereo(nullptr, 64);
    EXPECT_EQ(Access::bufferedCount(a), Access::bufferedCount(b));
    for (size_t at = 5000; at + 128 <= x.size(); at += 128) {
        a.analyseMono(x.data() + at, 128);
        b.analyseMono(x.data() + at, 128);
        ASSERT_EQ(a.decide(), b.decide());
    }
    EXPECT_EQ(a.pitchHz, b.pitchHz);
}

TEST(PitchTrackerBadInput, LongCallsRunInChunks) {
    // One call of a million frames is cut into chunks of 256 x factor and never
    // overruns the decimated input buffer (checked under the address sanitizer).
    // (At 384 kHz the emphasis leaves a 200 Hz tone too weak to lock; there the
    // call only has to stay inside its buffers.)
    for (float rate : {8000.0f, 48000.0f, 96000.0f, 384000.0f}) {
        const bool expectLock = rate < 384000.0f;
        PitchTracker t;
        t.init(rate);
        const std::vector<float> x = tone(Wave::Sine, 200.0, rate, 1'000'000.0 / rate, 0.5);
        std::vector<float> stereo(2 * x.size());
        for (size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];
        t.analyseMono(x.data(), static_cast<int32_t>(x.size()));
        EXPECT_LT(Access::bufferedCount(t), 8);
        t.decide();
        EXPECT_EQ(t.pitchLocked, expectLock) << rate;
        if (expectLock) {
            EXPECT_NEAR(t.pitchHz, 200.0f, 1.0f) << rate;
        }
        t.analyseStereo(stereo.data(), static_cast<int32_t>(x.size()));
        EXPECT_LT(Access::bufferedCount(t), 8);
        t.decide();
        EXPECT_TRUE(std::isfinite(t.pitchHz));
        if (expectLock) {
            EXPECT_NEAR(t.pitchHz, 200.0f, 1.0f) << rate;
        }
    }
}

TEST(PitchTrackerAllocation, AnalysisAndDecisionAllocateNothing) {
    PitchTracker t;
    t.init(48000.0f);
    const std::vector<float> x = tone(Wave::Sine, 200.0, 48000.0, 0.2, 0.5);
    std::vector<float> stereo(2 * x.size());
    for (size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];
    qt::test::AllocationScope scope;
    runMono(t, x.data(), x.size());
    runStereo(t, stereo.data(), x.size(), 100);
    t.analyseMono(x.data(), static_cast<int32_t>(x.size()));
    t.init(44100.0f);
    t.setRange(100.0f, 600.0f);
    t.decide();
    EXPECT_EQ(scope.count(), 0u);
}
