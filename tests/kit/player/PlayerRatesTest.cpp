// Speed, tempo, pitch and output rate: how a speed splits between the
// stretcher and the resamplers, what the settings are clamped to and written
// back as, and the beat values the engine publishes.

#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include "kit/player/playerEngine.h"
#include "tests/kit/player/PlayerTestSupport.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;
using SharedAccess = Quarrytone::playerSharedStateTestAccess;
// Quiet NaN written into double settings. Depending on the setting, the rows below expect the
// previous applied value, a 0, or a quantum of 1.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each test gets one player, made when the fixture is constructed, and a counter source made in
// SetUp. TearDown resets the player before it drops the object the player was opened on.
class PlayerRates : public PlayerTest {
protected:
    // 60 seconds at kRate: the 60000 ms that the grid rows below call past the end.
    void SetUp() override { object = makeCounter(60 * kRate); }
    void TearDown() override {
        player.reset();
        dropObject(object);
    }
    // A failing ASSERT here returns only from start(), not from the calling test. The test then
    // goes on with a player that may not be playing, though gtest still marks it failed.
    void start() {
        ASSERT_TRUE(openAndComplete(*player, object));
        player->play();
        ASSERT_TRUE(renderUntilAudio(*player).wrote);
    }
    // Source frames the position moves per output frame, over `blocks` blocks
    // after `settle` blocks.
    double positionRate(int settle, int blocks) {
        for (int i = 0; i < settle; ++i) render(*player);
        const double from = player->positionMs();
        for (int i = 0; i < blocks; ++i) render(*player);
        return (player->positionMs() - from) * 48.0 / (blocks * static_cast<double>(kBlock));
    }

    // Made before SetUp runs. SetUp never replaces it, so a test that needs a fresh player assigns
    // makePlayer() itself.
    std::unique_ptr<AdvancedAudioPlayer> player = makePlayer();
    MemoryAudio* object = nullptr;
};

// One speed and how the engine splits it. Stretch times resampler gives the speed unless a limit
// cuts in, e.g. 3.0 = 2.0 * 1.5 and 0.25 = minimum * (0.25 / minimum).
struct SplitCase {
    double speed;
    bool stretching;
    double stretch;
    double resampler;
    double readBack;      // playbackSpeed after the engine applied it
    double positionRate;  // 0: not measured
};

// The stretch rate stays between 0.501 and 2.0 and the rest goes to the resampler; without
// stretching, all of it does. At 100 the resampler stops at 20, so the position moves 2 * 20 = 40.
// Speed 0 is written back as 0.00001 and moves the position at minimum * 0.05.
TEST_F(PlayerRates, SpeedsSplitBetweenStretcherAndResamplerAndMoveThePositionBySpeed) {
    // The limit is held as the float 0.501f. Widened to double, it differs from the literal 0.501
    // by far more than EXPECT_DOUBLE_EQ allows, so the rows use this value.
    const double minimum = static_cast<double>(0.501f);
    const SplitCase cases[] = {
        {1.0, true, 1.0, 1.0, 1.0, 1.0},
        {1.25, true, 1.25, 1.0, 1.25, 1.25},
        {1.2, false, 1.0, 1.2, 1.2, 1.2},
        {3.0, true, 2.0, 1.5, 3.0, 3.0},
        {0.25, true, minimum, 0.25 / minimum, 0.25, 0.25},
        {100.0, true, 2.0, 20.0, 100.0, 40.0},
        {0.0, true, minimum, 0.05, 0.00001, minimum * 0.05},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.speed);
        // TearDown then SetUp drops the last case's player and source and makes a new source. The
        // player is made separately because SetUp does not make one.
        TearDown();
        SetUp();
        player = makePlayer();
        player->stretchEnabled = c.stretching;
        player->playbackSpeed = c.speed;
        start();
        EXPECT_DOUBLE_EQ(Access::stretchRate(*player), c.stretch);
        EXPECT_DOUBLE_EQ(Access::resamplerRate(*player), c.resampler);
        EXPECT_EQ(player->playbackSpeed, c.readBack);
        EXPECT_EQ(Access::stretcherRate(*player), static_cast<float>(c.stretch));
        // The resampler's ratio is its rate narrowed to float with a floor of 0.05, the floor the
        // speed-0 row reaches.
        EXPECT_EQ(Access::resamplerRatio(*player), std::max(static_cast<float>(c.resampler), 0.05f));
        if (c.positionRate > 0.0) {
            // Speeds of 10 and above settle for 10 blocks and measure over 40; the rest use 100
            // and 300. Either way the match is within 1 % of the expected rate.
            const bool fast = c.speed >= 10.0;
            EXPECT_NEAR(positionRate(fast ? 10 : 100, fast ? 40 : 300), c.positionRate, 0.01 * c.positionRate);
        }
    }
}

TEST_F(PlayerRates, ASourceAtAnotherRateIsResampledByTheRateRatio) {
    MemoryAudio* slow = makeCounter(10 * 44100, 44100);
    ASSERT_TRUE(openAndComplete(*player, slow));
    // A 44.1 kHz source on this player: 44100 / 48000 = 0.91875.
    EXPECT_EQ(Access::rateRatio(*player), 0.91875f);
    EXPECT_EQ(Access::resamplerRatio(*player), 0.91875f);
    player->play();
    renderUntilAudio(*player);
    // In time the position runs at the speed; in source frames at the ratio.
    const int32_t from = Access::positionFrame(*player);
    EXPECT_NEAR(positionRate(20, 100), 1.0, 1e-4);
    const double frames = Access::positionFrame(*player) - from;
    EXPECT_NEAR(frames / (120.0 * kBlock), 0.91875, 1e-3);

    // A new output rate: new ratio, and the stretcher works at the output rate.
    player->renderSampleRate = 96000;
    // This render picks up the new output rate: 44100 / 96000 = 0.459375.
    render(*player);
    EXPECT_EQ(Access::rateRatio(*player), static_cast<float>(44100.0 / 96000.0));
    EXPECT_EQ(Access::resamplerRatio(*player), static_cast<float>(44100.0 / 96000.0));
    EXPECT_EQ(Access::stretcherInputRate(*player), 96000u);
    // This source is not the fixture's object, so it is dropped here after the player. TearDown
    // still drops the unused counter made in SetUp.
    player.reset();
    dropObject(slow);
}

// Rows run in order on one player, each as a write, a render and a check, so each starts from what
// the previous rows left. Tempo 15 is stored as 0 and 400 as 300. Formant is held in [0, 1] and
// cents in [-2400, 2400]. A grid start that is NaN or at the 60000 ms end becomes 0. A NaN speed
// or formant keeps the applied value.
TEST_F(PlayerRates, SettingsAreClampedAndWrittenBackAndNaNKeepsTheAppliedValue) {
    start();
    player->playbackSpeed = 1.25;
    player->trackBpm = 120.0;
    player->formantAmount = 0.5f;
    player->pitchCents = 300;
    player->beatgridStartMs = 500.0;
    // This render applies the starting settings, so the NaN rows have 1.25, 120 and 0.5 to keep.
    render(*player);
    EXPECT_EQ(Access::stretcherFormant(*player), 0.5f);
    EXPECT_EQ(Access::appliedPitchCents(*player), 300);

    struct Row {
        const char* what;
        std::function<void()> write;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"speed NaN", [&] { player->playbackSpeed = kNaN; },
         [&] { EXPECT_EQ(player->playbackSpeed, 1.25); }},
        {"tempo NaN", [&] { player->trackBpm = kNaN; }, [&] { EXPECT_EQ(player->trackBpm, 120.0); }},
        {"tempo 15", [&] { player->trackBpm = 15.0; }, [&] { EXPECT_EQ(player->trackBpm, 0.0); }},
        {"tempo 400", [&] { player->trackBpm = 400.0; }, [&] { EXPECT_EQ(player->trackBpm, 300.0); }},
        {"formant NaN", [&] { player->formantAmount = std::numeric_limits<float>::quiet_NaN(); },
         [&] {
             EXPECT_EQ(player->formantAmount, 0.5f);
             EXPECT_EQ(Access::stretcherFormant(*player), 0.5f);
         }},
        {"formant 2", [&] { player->formantAmount = 2.0f; },
         [&] {
             EXPECT_EQ(player->formantAmount, 1.0f);
             EXPECT_EQ(Access::stretcherFormant(*player), 1.0f);
         }},
        {"formant -1", [&] { player->formantAmount = -1.0f; }, [&] { EXPECT_EQ(player->formantAmount, 0.0f); }},
        {"cents INT_MIN", [&] { player->pitchCents = INT_MIN; }, [&] { EXPECT_EQ(player->pitchCents, -2400); }},
        {"cents INT_MAX", [&] { player->pitchCents = INT_MAX; },
         [&] {
             EXPECT_EQ(player->pitchCents, 2400);
             EXPECT_EQ(Access::stretcherPitch(*player), 2400);
         }},
        {"grid NaN", [&] { player->beatgridStartMs = kNaN; }, [&] { EXPECT_EQ(player->beatgridStartMs, 0.0); }},
        {"grid past the end", [&] { player->beatgridStartMs = 60000.0; },
         [&] { EXPECT_EQ(player->beatgridStartMs, 0.0); }},
        {"grid inside", [&] { player->beatgridStartMs = 59998.5; },
         [&] { EXPECT_EQ(player->beatgridStartMs, 59998.5); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.write();
        render(*player);
        row.check();
    }
}

// At 120 BPM with the grid at 0, a beat is 500 ms. At 1750 ms that is 3.5 beats: 250 ms since the
// beat, beat in bar 4.5, phase 3.5 / 16 = 0.21875. At -100 ms it is -0.2 beats: 400 ms past the
// beat at -500. The bar raises the beat to 4.8, while the phase wraps over the quantum to 15.8 /
// 16 = 0.9875.
TEST_F(PlayerRates, BeatValuesFollowTempoGridQuantumAndSpeed) {
    ASSERT_TRUE(openAndComplete(*player, object));
    auto& info = SharedAccess::shared(*player).trackInfo;

    player->trackBpm = 15.0;  // stored as 0: no tempo
    render(*player);
    EXPECT_EQ(player->trackBpm, 0.0);
    // With no tempo, each beat value shows its unknown mark: -1 for phase and ms since beat, 0 for
    // quantum and beat in bar.
    EXPECT_EQ(player->quantumPhase(), -1.0);
    EXPECT_EQ(player->currentQuantumBeats(), 0.0);
    EXPECT_EQ(player->msSinceBeat(), -1.0);
    EXPECT_EQ(player->currentBeatInBar(), 0.0f);

    // Set without a render; the first render in the loop applies them.
    player->trackBpm = 120.0;
    player->quantumBeats = 16.0;
    struct Row {
        double ms;
        double sinceBeat;
        float inBar;
        double phase;
    };
    // Before the grid the beat count comes from the position raised by a bar.
    for (const Row& row : {Row{-100.0, 400.0, 4.8f, 0.9875}, Row{1750.0, 250.0, 4.5f, 0.21875}}) {
        SCOPED_TRACE(row.ms);
        player->jumpToMs(row.ms);
        render(*player);
        EXPECT_DOUBLE_EQ(info.positionMs, row.ms);
        EXPECT_NEAR(player->msSinceBeat(), row.sinceBeat, 1e-9);
        EXPECT_FLOAT_EQ(player->currentBeatInBar(), row.inBar);
        EXPECT_NEAR(player->quantumPhase(), row.phase, 1e-12);
        EXPECT_EQ(player->currentQuantumBeats(), 16.0);
    }
    // msSinceBeat is in real time: at speed 2, the 250 track ms past the beat take 125 ms.
    player->playbackSpeed = 2.0;
    render(*player);
    player->jumpToMs(1750.0);
    render(*player);
    EXPECT_NEAR(player->msSinceBeat(), 125.0, 1e-9);

    // A quantum that is not positive counts as 1.
    for (double quantum : {0.0, -3.0, kNaN}) {
        player->quantumBeats = quantum;
        player->jumpToMs(1750.0);
        render(*player);
        EXPECT_EQ(player->currentQuantumBeats(), 1.0) << quantum;
        // With a quantum of 1, the phase at 1750 ms is the 0.5 beat past 3 whole beats.
        EXPECT_NEAR(player->quantumPhase(), 0.5, 1e-12) << quantum;
    }
}

// The constructor's limits: a minimum is raised to at least 0.01, a maximum is cut to 4.0, NaN
// takes the defaults 0.501 and 2.0, and a maximum below the minimum is raised to it.
TEST_F(PlayerRates, StretchLimitsAreTheOnesTheStretcherTakes) {
    struct Row {
        float minimum, maximum;
        float expectMinimum, expectMaximum;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Row& row : {Row{0.501f, 2.0f, 0.501f, 2.0f}, Row{0.001f, 10.0f, 0.01f, 4.0f},
                           Row{nan, nan, 0.501f, 2.0f}, Row{0.7f, 0.5f, 0.7f, 0.7f}}) {
        AdvancedAudioPlayer limited(kRate, 0, 2, 0, row.minimum, row.maximum, false);
        EXPECT_EQ(Access::minimumStretchRate(limited), row.expectMinimum) << row.minimum;
        EXPECT_EQ(Access::maximumStretchRate(limited), row.expectMaximum) << row.maximum;
    }
}

// This player's published phase against a source's, as phaseDistanceMs and
// the synchronised start use it.
TEST(PlayerRatesSync, PhaseDifferenceTakesTheNearerDirection) {
    struct Row {
        double ownPhase;
        double ownQuantum;
        double sourcePhase;
        double sourceQuantum;
        double msSinceBeat;
        bool ok;
        double quanta;  // expected difference in source quanta
    };
    // 0.9 against 0.1 means the source has crossed the boundary, so the difference is +0.2 rather
    // than -0.8. A tie at exactly half a quantum resolves to -0.5.
    const Row rows[] = {
        {0.9, 4, 0.1, 4, -1, true, 0.2},   // the source is just past the boundary
        {0.1, 4, 0.9, 4, -1, true, -0.2},
        {0.25, 4, 0.75, 4, -1, true, -0.5},  // exactly half a quantum goes backwards
        {0.75, 4, 0.25, 4, -1, true, 0.5},
        {0.5, 4, 0.5, 4, -1, true, 0.0},
        {0.5, 0, 0.5, 4, -1, false, 0},     // no tempo here
        {-1, 4, 0.5, 4, -1, false, 0},      // no phase here
        {0.0, 4, -1, 4, 250, true, -0.5},   // the source's phase from its ms since beat
        {0.0, 4, -1, 4, -1, false, 0},      // nothing known of the source
        {0.0, 4, 2.0, -1, 750, false, 0},   // ms since beat beyond the beat
    };
    for (const Row& row : rows) {
        Quarrytone::playerTrackInfo info;
        info.quantumBeats = row.ownQuantum;
        info.quantumPhase = row.ownPhase;
        // Starts at 99 so the failing rows show that a false return also sets the output to 0.
        double ms = 99.0;
        double length = 0.0;
        const bool ok = Quarrytone::syncPhaseDifference(0.0, info, row.msSinceBeat, 500.0, row.sourceQuantum,
                                                        row.sourcePhase, ms, length, false);
        SCOPED_TRACE(testing::Message() << row.ownPhase << " / " << row.sourcePhase);
        EXPECT_EQ(ok, row.ok);
        if (!row.ok) {
            EXPECT_EQ(ms, 0.0);
            continue;
        }
        // A source known only by its ms since beat counts in one-beat quanta. Example: 250 ms of a
        // 500 ms beat is phase 0.5, and against an own phase of 0 the nearer way is -0.5 beat,
        // i.e. -250 ms.
        const double quantum = row.sourcePhase >= 0.0 ? row.sourceQuantum : 1.0;
        EXPECT_NEAR(ms, row.quanta * quantum * 500.0, 1e-9);
        // On success the length is this player's quantum in ms, e.g. 4 beats * 500 = 2000.
        EXPECT_EQ(length, row.ownQuantum * 500.0);
    }
}

}  // namespace
