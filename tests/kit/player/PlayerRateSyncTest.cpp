// Rates under a bend or a scratch, tempo sync with its fold, the phase
// difference and the synchronised-start frame as the engine computes them from
// its own published phase, and the beat values a loop publishes.

#include <climits>
#include <cmath>
#include <limits>

#include "tests/kit/player/PlayerDjTestSupport.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class PlayerRateSync : public PlayerTest {};

TEST_F(PlayerRateSync, ABendSplitsBetweenStretcherAndResamplerByItsPitchSwitch) {
    // Set speed 1.25, bent by 10 %: 1.375.
    struct Row {
        bool stretching;
        bool keepPitch;
        double stretch;
        double resampler;
    };
    const Row rows[] = {
        {true, true, 1.375, 1.0},    // the stretcher takes the bent speed
        {true, false, 1.25, 1.1},    // the stretcher keeps the set speed, the pitch follows the bend
        {false, true, 1.1, 1.25},    // the resampler keeps the set speed, the stretcher takes the bend
        {false, false, 1.0, 1.375},  // all of it in the resampler
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "stretching " << row.stretching << ", keep pitch " << row.keepPitch);
        DjPlayer p;
        p->stretchEnabled = row.stretching;
        p->playbackSpeed = 1.25;
        render(*p);
        Access::setBendKeepsPitch(*p, row.keepPitch);
        Access::applySpeed(*p, 1.375, true);
        EXPECT_DOUBLE_EQ(Access::stretchRate(*p), row.stretch);
        EXPECT_DOUBLE_EQ(Access::resamplerRate(*p), row.resampler);
        // A bend leaves the set speed alone.
        EXPECT_EQ(Access::appliedSpeed(*p), 1.25);
        EXPECT_EQ(p->playbackSpeed, 1.25);
    }
}

TEST_F(PlayerRateSync, ASpeedWrittenDuringABendWaitsForItsEndAndABendWhileScratchingDoesNothing) {
    DjPlayer p;
    p.start();
    Access::setBendFramesLeft(*p, 1 << 30);  // a bend runs
    Access::applySpeed(*p, 1.1, true);
    EXPECT_DOUBLE_EQ(Access::stretchRate(*p), 1.1);

    p->playbackSpeed = 1.5;
    render(*p);
    EXPECT_EQ(Access::appliedSpeed(*p), 1.5);
    EXPECT_EQ(p->playbackSpeed, 1.5);
    EXPECT_DOUBLE_EQ(Access::stretchRate(*p), 1.1);  // still bent
    EXPECT_DOUBLE_EQ(Access::resamplerRate(*p), 1.0);

    // The bend ends as its timer ends it: the set speed is applied.
    Access::setBendFramesLeft(*p, -1);
    Access::applySpeed(*p, Access::appliedSpeed(*p), false);
    EXPECT_DOUBLE_EQ(Access::stretchRate(*p), 1.5);

    Access::setScratching(*p, true);
    Access::applySpeed(*p, 1.8, true);
    EXPECT_DOUBLE_EQ(Access::stretchRate(*p), 1.5);
    EXPECT_DOUBLE_EQ(Access::resamplerRate(*p), 1.0);
    EXPECT_EQ(Access::appliedSpeed(*p), 1.5);
    Access::setScratching(*p, false);
}

TEST_F(PlayerRateSync, TempoSyncFollowsTheSourceAndFoldsRatiosOnlyWhenAsked) {
    struct Row {
        double track;
        double source;
        bool fold;
        double speed;
    };
    const Row rows[] = {
        {70, 140, true, 1.0},  {70, 140, false, 2.0},
        {100, 59, true, 1.18}, {100, 59, false, 0.59},
        {100, 141, true, 0.705}, {100, 141, false, 1.41},
        {100, 500, true, 5.0},  // at 5 nothing folds
        {126, 120, false, 120.0 / 126.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.track << " following " << row.source << (row.fold ? " folded" : ""));
        DjPlayer p;
        p->trackBpm = row.track;
        p->foldDoubleHalfTempo = row.fold;
        p->syncKind = 1;
        p->followBpm = row.source;
        render(*p);
        EXPECT_DOUBLE_EQ(p->playbackSpeed, row.speed);
        EXPECT_DOUBLE_EQ(Access::appliedSpeed(*p), row.speed);
    }

    // Nothing to follow (NaN, 0) changes nothing; neither does kind 0.
    for (double source : {kNaN, 0.0, -120.0}) {
        DjPlayer p;
        p->trackBpm = 100.0;
        p->syncKind = 2;
        p->followBpm = source;
        render(*p);
        EXPECT_EQ(p->playbackSpeed, 1.0) << source;
    }
    DjPlayer p;
    p->trackBpm = 100.0;
    p->followBpm = 120.0;
    render(*p);
    EXPECT_EQ(p->playbackSpeed, 1.0);
}

// A control write that arrives between the engine's read of the speed and
// tempo sync's write-back is kept, and the next step applies it.
TEST_F(PlayerRateSync, ASpeedWrittenWhileSyncRunsIsNeverOverwritten) {
    DjPlayer p;
    p->trackBpm = 126.0;
    p->syncKind = 1;
    p->followBpm = 120.0;
    render(*p);
    ASSERT_DOUBLE_EQ(p->playbackSpeed, 120.0 / 126.0);

    Access::applySpeedSetting(*p);  // step 7 reads the setting
    p->playbackSpeed = 1.5;         // the control thread writes
    Access::runTempoSync(*p, 110.0);
    EXPECT_EQ(p->playbackSpeed, 1.5);
    EXPECT_DOUBLE_EQ(Access::appliedSpeed(*p), 110.0 / 126.0);
    Access::applySpeedSetting(*p);
    EXPECT_EQ(Access::appliedSpeed(*p), 1.5);
}

// The engine's phase against a source's. This player: 120 BPM (beat 500 ms),
// grid 0, paused at `positionMs` with `quantum` beats.
TEST_F(PlayerRateSync, PhaseDifferencesThroughTheEngine) {
    struct Row {
        const char* what;
        double track;
        double speed;
        double quantum;
        double positionMs;
        bool loopTwoBeats;
        bool ownQuantum;
        double sourceMsSinceBeat;
        double sourcePhase;
        double sourceQuantum;
        bool found;
        double difference;  // ms of this player's track
    };
    const Row rows[] = {
        {"0.25 against 0.75", 120, 1, 4, 500, false, false, -1, 0.75, 4, true, -1000},
        {"0.75 against 0.25", 120, 1, 4, 1500, false, false, -1, 0.25, 4, true, 1000},
        {"quantum 1 against 4", 120, 1, 4, 600, false, false, -1, 0.5, 1, true, 150},
        {"quantum 4 against 1", 120, 1, 1, 100, false, false, -1, 0.35, 4, true, 100},
        // In a 2-beat loop at 500 ms the phase is 0.5 of the loop, 0.25 of 4 beats.
        {"own quantum", 120, 1, 4, 500, true, true, -1, 0.625, 4, true, 750},
        {"loop quantum", 120, 1, 4, 500, true, false, -1, 0.625, 4, true, -250},
        // 100 BPM at speed 1.2, the source 400 real ms past its beat: 0.8 of this
        // player's beat, so 0.2 beat (120 track ms) behind the source's next one.
        {"fallback at speed 1.2", 100, 1.2, 1, 1200, false, false, 400, -1, -1, true, -120},
        {"no ms since beat", 120, 1, 1, 0, false, false, -1, -1, -1, false, 0},
        {"ms since beat past the beat", 120, 1, 1, 0, false, false, 700, -1, -1, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DjPlayer p;
        p->trackBpm = row.track;
        p->quantumBeats = row.quantum;
        p->playbackSpeed = row.speed;
        render(*p);
        if (row.loopTwoBeats) {
            p->loopFromMs(0.0, 1000.0);
            render(*p);
            ASSERT_EQ(p->currentQuantumBeats(), 2.0);
        }
        p->jumpToMs(row.positionMs);
        render(*p);
        double difference = 99.0;
        const int32_t frame = Access::syncedStartFrame(*p, row.sourceMsSinceBeat, 60000.0 / row.track,
                                                       row.sourceQuantum, row.sourcePhase, difference, INT_MAX,
                                                       INT_MAX, INT_MAX, row.ownQuantum);
        EXPECT_EQ(frame != INT_MAX, row.found);
        EXPECT_NEAR(difference, row.difference, 1e-9);
        if (row.found) {
            EXPECT_NEAR(frame, (row.positionMs + row.difference) * 44.1, 1.0);
        }
    }
}

TEST_F(PlayerRateSync, TheSynchronisedStartFrameMovesByWholeQuantaIntoItsBounds) {
    DjPlayer p;
    p->trackBpm = 120.0;
    render(*p);
    p->jumpToMs(1000.0);
    render(*p);
    auto at = [&](int32_t lower, int32_t upper, int32_t base) {
        double difference = 0.0;
        // The source is 0.2 beat (100 ms) past the boundary: t = 1100 ms.
        return Access::syncedStartFrame(*p, -1.0, 500.0, 1.0, 0.2, difference, lower, upper, base);
    };
    EXPECT_NEAR(at(INT_MAX, INT_MAX, INT_MAX), 48510, 1);                // 1100 ms
    EXPECT_NEAR(at(132300, INT_MAX, INT_MAX), 136710, 1);                 // raised by 4 quanta above 3000 ms
    EXPECT_NEAR(at(INT_MAX, 26460, INT_MAX), 26460, 1);                   // lowered by 1 below 600 ms
    EXPECT_NEAR(at(INT_MAX, INT_MAX, 88200), 92610, 1);                   // from 2000 ms instead
    // Within 2 ms of the end (20 s) there is no frame.
    EXPECT_NEAR(at(INT_MAX, INT_MAX, 877458), 877458 + 4410, 1);          // 19997.0 ms
    EXPECT_EQ(at(INT_MAX, INT_MAX, 877546), INT_MAX);                     // 19999.0 ms
}

class PlayerBeatValues : public PlayerTest {};

TEST_F(PlayerBeatValues, ALoopPublishesItsLengthAsTheQuantumUntilItIsLeft) {
    DjPlayer p;
    p->trackBpm = 120.0;
    p->quantumBeats = 4.0;
    render(*p);
    EXPECT_EQ(p->currentQuantumBeats(), 4.0);
    p->loopFromMs(1000.0, 1000.0);
    render(*p);
    EXPECT_EQ(p->currentQuantumBeats(), 2.0);
    EXPECT_TRUE(p->isLooping());
    p->leaveLoop();
    render(*p);
    EXPECT_EQ(p->currentQuantumBeats(), 4.0);
    EXPECT_FALSE(p->isLooping());
}

}  // namespace
