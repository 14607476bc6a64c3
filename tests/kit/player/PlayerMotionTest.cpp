// Hand-controlled motions on the counter at 44.1 kHz: reverse play, scratching
// at a velocity, the brake of a pause (with and without a slip time), the jog
// wheel (scratch, bend and parameter modes, coasting after a release), the
// speed bend of a nudge, and the slip timeline behind them.

#include <climits>
#include <cmath>

#include "kit/timestretch/rateResampler.h"
#include "support/AllocationCounter.h"
#include "tests/kit/player/PlayerDjTestSupport.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;

class PlayerScratch : public PlayerTest {};
class PlayerJog : public PlayerTest {};
class PlayerBend : public PlayerTest {};
class PlayerSlip : public PlayerTest {};

// A playing counter player some blocks in, its position on a block boundary.
void playSome(DjPlayer& p, int blocks = 4) {
    p.start();
    for (int i = 0; i < blocks; ++i) render(*p);
}

int64_t position(DjPlayer& p) { return static_cast<int64_t>(std::floor(Access::exactPosition(*p))); }

// ---- Reverse ------------------------------------------------------------------------------

TEST_F(PlayerScratch, ReverseRepeatsTheLastForwardFrameAndRunsBackExactly) {
    DjPlayer p;
    playSome(p, 20);
    const Block forward = render(*p);
    const int64_t last = forward.frame(kBlock - 1);
    ASSERT_EQ(position(p), last + 1);
    p->setBackwards(true, 0);
    Stream back;
    for (int i = 0; i < 4; ++i) back.add(render(*p));
    // The linear path returns each frame exactly; backwards play feeds [P - R, P).
    for (size_t i = 0; i < back.frames(); ++i) {
        const int64_t n = last - static_cast<int64_t>(i);
        ASSERT_EQ(back.left(i), counterSample(counterLeft(n))) << i;
        ASSERT_EQ(back.right(i), counterSample(counterRight(n))) << i;
    }
    EXPECT_EQ(position(p), last + 1 - static_cast<int64_t>(back.frames()));
    EXPECT_TRUE(p->isPlaybackOn());
}

TEST_F(PlayerScratch, ReverseWithForwardAtStartTurnsAroundAtTheRangeStart) {
    DjPlayer p;
    p->forwardAtStart = true;
    playSome(p, 1);  // about 1000 frames in
    p->setBackwards(true, 0);
    // Back through the lead-in (1 s) to the range start, then forwards again.
    const double rangeStart = Access::rangeStart(*p);
    ASSERT_EQ(rangeStart, -44100.0);
    double lowest = Access::exactPosition(*p);
    int turnedAt = -1;
    for (int i = 0; i < 120; ++i) {
        render(*p);
        lowest = std::min(lowest, Access::exactPosition(*p));
        if (turnedAt < 0 && !p->isReverse()) turnedAt = i;
    }
    ASSERT_GE(turnedAt, 0);
    EXPECT_NEAR(turnedAt, (1024 + 44100) / static_cast<int>(kBlock), 1);
    EXPECT_GE(lowest, rangeStart);
    EXPECT_LT(lowest, rangeStart + kBlock);
    const double before = Access::exactPosition(*p);
    render(*p);
    EXPECT_EQ(Access::exactPosition(*p), before + kBlock);
}

// ---- Scratching at a velocity ---------------------------------------------------------------

TEST_F(PlayerScratch, AtPlusOneTheScratchIsTheExactCounter) {
    DjPlayer p;
    playSome(p);
    const int64_t at = position(p);
    p->beginScratch(0, false);
    p->scratchMove(1.0, 1.0f);
    const Block b = render(*p);
    EXPECT_TRUE(p->isScratching());
    EXPECT_TRUE(holdsCounter(b, 0, kBlock, at));
    EXPECT_TRUE(holdsCounter(render(*p), 0, kBlock, at + kBlock));
    EXPECT_EQ(Access::scratchVelocity(*p), 1.0);
}

TEST_F(PlayerScratch, AtMinusOneThePositionFallsOneFramePerOutputFrame) {
    DjPlayer p;
    playSome(p, 20);
    const int64_t at = position(p);
    p->beginScratch(0, false);
    p->scratchMove(-1.0, 1.0f);
    Stream s;
    for (int i = 0; i < 8; ++i) {
        s.add(render(*p));
        EXPECT_EQ(Access::exactPosition(*p), static_cast<double>(at - (i + 1) * static_cast<int64_t>(kBlock))) << i;
    }
    EXPECT_TRUE(p->isReverse());
    // Past the resampler's start-up the frames run back one by one (the
    // polynomial path interpolates at whole frames, within a sample step).
    for (size_t i = 64; i < s.frames(); ++i) {
        ASSERT_NEAR(static_cast<double>(s.frame(i)), static_cast<double>(s.frame(i - 1) - 1), 0.0) << i;
    }
}

// The scratch feeds the resampler the frames P - 1, P - 2, ... across its
// pieces: its output equals one resampler given the same history and those
// frames in a single call.
TEST_F(PlayerScratch, AtMinusOneTheOutputIsOneResamplerRunningBack) {
    DjPlayer p;
    playSome(p, 20);
    const int64_t at = position(p);
    p->beginScratch(0, false);
    p->scratchMove(-1.0, 1.0f);
    Stream s;
    for (int i = 0; i < 16; ++i) s.add(render(*p));

    Quarrytone::rateResampler reference;
    std::vector<float> out(2 * 16384);
    int16_t* history = counterBlock(at - 64, 64);
    reference.processShortToFloat(history, out.data(), 64, false, false, 0.0f);
    std::free(history);
    const int32_t frames = 12000;
    int16_t* back = counterBlock(at - frames, frames);
    const int32_t written = reference.processShortToFloat(back, out.data(), frames, true, true, 0.0f);
    std::free(back);
    ASSERT_GE(written, static_cast<int32_t>(s.frames()));
    for (size_t i = 0; i < s.frames(); ++i) {
        ASSERT_EQ(s.left(i), out[2 * i]) << i;
        ASSERT_EQ(s.right(i), out[2 * i + 1]) << i;
    }
}

// Decision: a block longer than the smoothing span lands on the asked velocity.
TEST_F(PlayerScratch, SmoothingNeverOvershootsTheAskedVelocity) {
    DjPlayer p;
    p->stretchEnabled = false;  // the resamplers take the whole velocity
    playSome(p);
    p->beginScratch(0, false);
    p->scratchMove(1.0, 1.0f);
    render(*p);
    ASSERT_EQ(Access::scratchVelocity(*p), 1.0);
    p->scratchMove(2.0, 0.5f);
    render(*p, 8192);
    EXPECT_EQ(Access::scratchVelocity(*p), 2.0);
    // A short block moves part of the way: w = max(512 / 4410, 0.5).
    p->scratchMove(1.0, 0.5f);
    render(*p);
    EXPECT_DOUBLE_EQ(Access::scratchVelocity(*p), 1.5);
}

TEST_F(PlayerScratch, FinishingAScratchRestoresPlayAndDirection) {
    DjPlayer p;
    p->stretchEnabled = false;
    playSome(p);
    p->beginScratch(0, true);
    render(*p);
    EXPECT_FALSE(p->isPlaybackOn());
    p->scratchMove(-1.5, 1.0f);
    render(*p);
    render(*p);
    p->finishScratch(true);
    render(*p);
    EXPECT_FALSE(p->isScratching());
    EXPECT_FALSE(p->isReverse());
    EXPECT_TRUE(p->isPlaybackOn());
    EXPECT_TRUE(Access::playing(*p));
    // The speed's own rate is back on the resamplers.
    EXPECT_EQ(Access::resamplerRatio(*p), 1.0f);
    const int64_t at = position(p);
    EXPECT_TRUE(holdsCounter(render(*p), 0, kBlock, at));
}

TEST_F(PlayerScratch, AScratchThroughTheTrackEndGoesOnFromFrameZero) {
    DjPlayer p(2 * kDjRate);
    p->jumpToMs(1900.0);
    render(*p);
    playSome(p, 0);
    const int64_t start = position(p);
    p->beginScratch(0, false);
    p->scratchMove(1.0, 1.0f);
    int64_t elapsed = 0;
    for (int i = 0; i < 20; ++i) {
        render(*p);
        elapsed += kBlock;
    }
    EXPECT_EQ(position(p), start + elapsed - 2 * kDjRate);
    EXPECT_EQ(Access::anchorMs(*p), 0.0);
    EXPECT_FALSE(p->takeEndOfFile());
    EXPECT_TRUE(Access::playing(*p));
}

TEST_F(PlayerScratch, AScratchBackwardsInALoopWrapsToItsEnd) {
    DjPlayer p;
    p->loopRangeMs(1000.0, 1500.0, true);
    render(*p);
    playSome(p, 2);
    ASSERT_TRUE(p->isLooping());
    const int64_t start = position(p);
    ASSERT_GT(start, 44100);
    p->beginScratch(0, false);
    p->scratchMove(-1.0, 1.0f);
    double lowest = 1e9;
    for (int i = 0; i < 8; ++i) {
        render(*p);
        lowest = std::min(lowest, Access::exactPosition(*p));
    }
    // Below the loop start it goes on back from the loop end, anchored there.
    EXPECT_GE(lowest, 44100.0);
    EXPECT_EQ(Access::anchorMs(*p), 1500.0);
    // (The wrap lands on the last frame, E - 1, before it feeds backwards.)
    EXPECT_EQ(position(p), 66150 - 1 - (8 * static_cast<int64_t>(kBlock) - (start - 44100)));
}

TEST_F(PlayerScratch, CoastingBackwardsStopsHalfASecondIntoTheLeadIn) {
    DjPlayer p;
    p->stretchEnabled = false;
    playSome(p, 16);  // about 190 ms in
    p->beginScratch(0, false);
    p->scratchMove(-2.0, 1.0f);
    render(*p);
    p->releasePlatter(1000.0f, false);
    int steps = 0;
    while (Access::scratching(*p) && steps < 200) {
        render(*p);
        ++steps;
    }
    EXPECT_LT(steps, 200);
    // The step that finds the position at -500 ms ends the coast and plays on
    // forwards, as the track played when the scratch began.
    EXPECT_NEAR(Access::publishedPositionMs(*p), -500.0, 30.0);
    EXPECT_TRUE(Access::playing(*p));
    EXPECT_FALSE(p->isReverse());
}

TEST_F(PlayerJog, AReleaseWithSynchronisedRestartWaitsForTheBeat) {
    DjPlayer p;
    playSome(p);
    p->touchPlatter(600, 0, 0);
    render(*p);
    p->releasePlatter(0.0f, true);
    render(*p);
    EXPECT_FALSE(Access::scratching(*p));
    EXPECT_EQ(Access::startState(*p), 1);  // no syncKind yet: the start waits
    EXPECT_FALSE(Access::playing(*p));
}

// ---- The brake of a pause ------------------------------------------------------------------

TEST_F(PlayerScratch, ABrakeSlowsLinearlyToAStop) {
    DjPlayer p;
    playSome(p);
    const int64_t start = position(p);
    p->pause(2.0f, 0);
    // Half way (1 s) the position has moved 0.75 s; at the end 1 s.
    const int halfBlocks = static_cast<int>(kDjRate / kBlock);
    for (int i = 0; i < halfBlocks; ++i) render(*p);
    EXPECT_NEAR(static_cast<double>(position(p) - start), 0.75 * kDjRate, kBlock);
    EXPECT_TRUE(p->isScratching());
    EXPECT_GT(Access::brakePerFrame(*p), 0.0f);
    Block last;
    int blocks = halfBlocks;
    for (; blocks < 4 * halfBlocks; ++blocks) {
        Block b = render(*p);
        if (!b.wrote) break;
        last = b;
    }
    EXPECT_NEAR(blocks, 2 * halfBlocks, 2);
    EXPECT_NEAR(static_cast<double>(position(p) - start), static_cast<double>(kDjRate), kBlock);
    EXPECT_FALSE(p->isPlaybackOn());
    EXPECT_FALSE(p->isScratching());
    EXPECT_FALSE(Access::playing(*p));
    // The last block with audio ends in silence.
    ASSERT_TRUE(last.wrote);
    EXPECT_TRUE(allZero(last, kBlock - 64, 64));
    const int64_t stopped = position(p);
    render(*p);
    EXPECT_EQ(position(p), stopped);
    // play starts again from where the brake stopped.
    p->play();
    const Block again = renderUntilAudio(*p);
    ASSERT_TRUE(again.wrote);
    EXPECT_NEAR(static_cast<double>(again.frame(100) - 100), static_cast<double>(stopped), 2.0);
    EXPECT_TRUE(holdsCounter(again, 64, kBlock - 64, again.frame(64)));
}

TEST_F(PlayerScratch, ABrakeWithASlipTimeReturnsToTheSlipTimeline) {
    DjPlayer p;
    playSome(p);
    const int64_t start = position(p);
    p->pause(1.0f, 5000);
    int64_t elapsed = 0;
    int steps = 0;
    do {
        render(*p);
        elapsed += kBlock;
        ASSERT_LT(++steps, 200);
        if (steps == 1) {
            EXPECT_TRUE(p->isSlipping());
        }
        if (Access::scratching(*p)) {
            EXPECT_NEAR(p->displayPositionMs(), static_cast<double>(start + elapsed) * 1000.0 / kDjRate, 1e-9);
        }
    } while (Access::scratching(*p));
    EXPECT_NEAR(steps, static_cast<int>(kDjRate / kBlock), 2);
    EXPECT_FALSE(p->isSlipping());
    EXPECT_TRUE(p->isPlaybackOn());
    EXPECT_EQ(Access::exactPosition(*p), static_cast<double>(start + elapsed));
    // The block after the return comes back from the ramp to 0; the one after
    // it is the exact counter.
    render(*p);
    elapsed += kBlock;
    EXPECT_TRUE(holdsCounter(render(*p), 0, kBlock, start + elapsed));
}

TEST_F(PlayerScratch, APauseWithASlipTimeAndNoBrakeKeepsPlaying) {
    DjPlayer p;
    playSome(p);
    const int64_t at = position(p);
    p->pause(0.0f, 5000);
    const Block b = render(*p);
    EXPECT_TRUE(p->isPlaybackOn());
    EXPECT_TRUE(holdsCounter(b, 0, kBlock, at));
}

// Mended: a paused track has nothing to brake; pause with a deceleration
// leaves it silent.
TEST_F(PlayerScratch, ABrakeOfAPausedTrackStaysSilent) {
    DjPlayer p;
    playSome(p);
    p->pause();
    for (int i = 0; i < 3; ++i) render(*p);
    const double at = Access::exactPosition(*p);
    p->pause(1.0f, 0);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(render(*p).wrote) << i;
    EXPECT_FALSE(Access::scratching(*p));
    EXPECT_EQ(Access::exactPosition(*p), at);
}

TEST_F(PlayerScratch, ExtremeDecelerationsStopAtOnceOrBrakeOn) {
    {
        SCOPED_TRACE("1e-30 s");
        DjPlayer p;
        playSome(p);
        p->pause(1e-30f, 0);
        render(*p);
        EXPECT_FALSE(Access::scratching(*p));
        EXPECT_FALSE(Access::playing(*p));
    }
    {
        SCOPED_TRACE("3e38 s");
        DjPlayer p;
        playSome(p);
        const int64_t at = position(p);
        p->pause(3e38f, 0);
        for (int i = 0; i < 10; ++i) render(*p);
        EXPECT_TRUE(Access::scratching(*p));
        EXPECT_GT(Access::brakePerFrame(*p), 0.0f);
        EXPECT_NEAR(static_cast<double>(position(p) - at), 10.0 * kBlock, 64.0);
    }
}

TEST_F(PlayerScratch, PlayEndsABrakeButNotAHandScratch) {
    DjPlayer p;
    playSome(p);
    p->pause(2.0f, 0);
    for (int i = 0; i < 10; ++i) render(*p);
    ASSERT_TRUE(Access::scratching(*p));
    p->play();
    render(*p);
    EXPECT_FALSE(Access::scratching(*p));
    EXPECT_TRUE(Access::playing(*p));
    EXPECT_EQ(Access::resamplerRatio(*p), 1.0f);

    p->beginScratch(0, false);
    p->scratchMove(0.5, 1.0f);
    render(*p);
    p->play();
    render(*p);
    EXPECT_TRUE(Access::scratching(*p));
    EXPECT_EQ(Access::scratchVelocity(*p), 0.5);
}

// ---- The jog wheel --------------------------------------------------------------------------

TEST_F(PlayerJog, TouchingStopsThePlayer) {
    DjPlayer p;
    playSome(p);
    p->touchPlatter(600, 0, 0);
    const Block b = render(*p);
    EXPECT_EQ(Access::msPerTick(*p), 3.0);
    EXPECT_TRUE(Access::touched(*p));
    EXPECT_TRUE(p->isScratching());
    EXPECT_FALSE(p->isPlaybackOn());
    EXPECT_TRUE(allZero(b, 64, kBlock - 64));
    EXPECT_FALSE(render(*p).wrote);
    // The hand is ready for its first movement: the slowest ratio, anchored here.
    EXPECT_EQ(Access::resamplerRatio(*p), 0.05f);
    EXPECT_EQ(Access::anchorMs(*p), Access::publishedPositionMs(*p));
}

// Mended: a negative tick count turns the wheel around instead of stopping it.
TEST_F(PlayerJog, TicksPerTurnSetTheMsPerTick) {
    struct Case {
        int32_t ticksPerTurn;
        double msPerTick;
    };
    // One turn is 1800 ms; no ticks give 0, a negative count a reversed wheel.
    for (const Case c : {Case{600, 3.0}, Case{0, 0.0}, Case{-600, -3.0}, Case{INT_MIN, 1800.0 / INT_MIN}}) {
        SCOPED_TRACE(c.ticksPerTurn);
        DjPlayer p;
        playSome(p, 20);
        p->touchPlatter(c.ticksPerTurn, 0, 0);
        render(*p);
        EXPECT_EQ(Access::msPerTick(*p), c.msPerTick);
        const double startMs = Access::publishedPositionMs(*p);
        for (int i = 0; i < 8; ++i) {
            p->turnPlatter(5, true, 0.0f, 0, false);
            render(*p);
        }
        for (int i = 0; i < 20; ++i) render(*p);
        EXPECT_NEAR(Access::publishedPositionMs(*p) - startMs, 40.0 * c.msPerTick, 12.0);
    }
}

TEST_F(PlayerJog, TicksMoveThePositionByTheirMs) {
    for (int64_t clock : {int64_t{0}, int64_t{INT_MAX} - 1000}) {
        SCOPED_TRACE(clock);
        DjPlayer p;
        playSome(p);
        p->touchPlatter(600, 0, 0);
        render(*p);
        if (clock != 0) Access::setJogClocks(*p, clock);
        const double startMs = Access::publishedPositionMs(*p);
        for (int i = 0; i < 40; ++i) {
            p->turnPlatter(10, true, 0.0f, 0, false);
            render(*p);
        }
        for (int i = 0; i < 40; ++i) render(*p);
        EXPECT_NEAR(Access::publishedPositionMs(*p) - startMs, 1200.0, 30.0);
        EXPECT_FALSE(Access::playing(*p));
    }
}

TEST_F(PlayerJog, AFarTargetReanchorsInsteadOfScratching) {
    DjPlayer p;
    playSome(p);
    p->touchPlatter(600, 0, 0);
    render(*p);
    const double here = Access::publishedPositionMs(*p);
    p->turnPlatter(400, true, 0.0f, 0, false);
    render(*p);
    EXPECT_EQ(Access::ticksSinceAnchor(*p), 0);
    EXPECT_EQ(Access::anchorMs(*p), here);
    EXPECT_EQ(Access::scratchVelocity(*p), 0.0);
    EXPECT_EQ(Access::publishedPositionMs(*p), here);
}

// Decision: the velocity divides by the tick interval in output ms.
TEST_F(PlayerJog, VelocityIsInRealTimeAt48kHz) {
    DjPlayer p(20 * kDjRate, 0, 2, 48000, kDjRate);
    playSome(p);
    p->touchPlatter(1800, 0, 0);  // 1 ms per tick
    render(*p);
    p->turnPlatter(1, true, 0.0f, 0, false);
    render(*p);  // the first move after the touch
    ASSERT_FALSE(Access::firstMove(*p));
    // The next turn comes 100 ms (4800 output frames) after the last, its
    // target 100 ms ahead of the position.
    const double here = Access::publishedPositionMs(*p);
    Access::setAnchorMs(*p, here - static_cast<double>(Access::ticksSinceAnchor(*p)));
    Access::setLastTickClock(*p, Access::jogClock(*p) - 4800);
    p->turnPlatter(100, true, 0.0f, 0, false);
    render(*p);
    EXPECT_EQ(Access::tickInterval(*p), 4800);
    EXPECT_DOUBLE_EQ(Access::scratchVelocity(*p), 1.0);
}

TEST_F(PlayerJog, AFlickCoastsFasterAndDecays) {
    DjPlayer p;
    playSome(p);
    p->beginScratch(0, false);
    p->scratchMove(4.0, 1.0f);
    render(*p);
    ASSERT_EQ(Access::scratchVelocity(*p), 4.0);
    p->releasePlatter(1000.0f, false);
    render(*p);
    // 6, then 17 x 0.999 for a 512-frame step (n + 1 = 17).
    EXPECT_FLOAT_EQ(Access::coastVelocity(*p), static_cast<float>(6.0 * std::pow(0.999, 17)));
    const float before = Access::coastVelocity(*p);
    render(*p);
    EXPECT_FLOAT_EQ(Access::coastVelocity(*p), static_cast<float>(before * std::pow(0.999, 17)));
    EXPECT_TRUE(Access::scratching(*p));

    // A release value up to 500 is the coast velocity itself; below 0.5 it stops.
    p->releasePlatter(0.4f, false);
    render(*p);
    EXPECT_FALSE(Access::scratching(*p));
    EXPECT_EQ(Access::coastVelocity(*p), 0.0f);
}

TEST_F(PlayerJog, ParameterModeReportsMsOnly) {
    DjPlayer p;
    playSome(p);
    p->touchPlatter(600, 2, 0);
    const int64_t at = position(p);
    p->turnPlatter(7, true, 0.0f, 0, true);
    const Block b = render(*p);
    EXPECT_EQ(p->jogMs(), 21.0);
    EXPECT_TRUE(holdsCounter(b, 0, kBlock, at));
    render(*p);
    EXPECT_EQ(p->jogMs(), 2000000.0);
    p->turnPlatter(-3, true, 0.0f, 0, true);
    render(*p);
    EXPECT_EQ(p->jogMs(), -9.0);
    EXPECT_FALSE(Access::scratching(*p));
}

TEST_F(PlayerJog, TurningUntouchedBendsAPlayingTrack) {
    DjPlayer p;
    playSome(p, 50);  // past the half second after the (initial) release clock
    p->turnPlatter(5, true, 1.0f, 50, false);
    render(*p);
    // No bend running: amount 1 x 0.1, faster, 50 ms (under 40 ms would jump).
    EXPECT_GE(Access::bendFramesLeft(*p), 0);
    EXPECT_TRUE(Access::bendFaster(*p));
    EXPECT_DOUBLE_EQ(Access::bendSpeed(*p), 1.0 + static_cast<double>(1.0f * 0.1f) * 0.04);
    EXPECT_FALSE(Access::scratching(*p));
    // Kept turning, the wheel's own speed (ticks x ms per tick over the time
    // since the last check) sets the depth, and its sign the direction.
    for (int i = 0; i < 30; ++i) {
        p->turnPlatter(5, true, 1.0f, 50, false);
        render(*p);
    }
    const float faster = p->bendRatio();
    EXPECT_GT(faster, 1.01f);
    for (int i = 0; i < 60; ++i) {
        p->turnPlatter(-5, true, 1.0f, 50, false);
        render(*p);
    }
    EXPECT_LT(p->bendRatio(), 1.0f);
    EXPECT_FALSE(Access::bendFaster(*p));
    // Without turns the bend runs out.
    for (int i = 0; i < 10; ++i) render(*p);
    EXPECT_EQ(p->bendRatio(), 1.0f);
}

// ---- The speed bend -------------------------------------------------------------------------

TEST_F(PlayerBend, NudgeTable) {
    struct Case {
        float amount;
        bool faster;
        uint32_t ms;
        double speed;
        int32_t framesLeft;
    };
    const Case cases[] = {
        {0.1f, true, 20, 1.0 + static_cast<double>(0.1f), 882 - 512},
        {0.1f, true, 200, 1.0 + static_cast<double>(0.1f) * 0.04, 8820 - 512},
        {0.1f, false, 200, 1.0 - static_cast<double>(0.1f) * 0.04, 8820 - 512},
        {0.8f, true, 0xFFFFFFFFu, 1.0 + 0.5 * 0.04, 4410 - 512},
        {0.001f, true, 20, 1.0 + static_cast<double>(0.01f), 882 - 512},
    };
    for (int64_t clock : {int64_t{0}, int64_t{INT_MAX} - 1000}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.amount << " " << c.faster << " " << c.ms << " clock " << clock);
            DjPlayer p;
            playSome(p);
            if (clock != 0) Access::setJogClocks(*p, clock);
            p->nudgeRate(c.amount, true, c.faster, c.ms);
            render(*p);
            EXPECT_DOUBLE_EQ(Access::bendSpeed(*p), c.speed);
            EXPECT_EQ(p->bendRatio(), static_cast<float>(c.speed));
            EXPECT_EQ(Access::bendFramesLeft(*p), c.framesLeft);
            EXPECT_EQ(Access::appliedSpeed(*p), 1.0);
        }
    }
}

TEST_F(PlayerBend, AShortBendEndsAndALongOneGrowsUntilEndNudge) {
    DjPlayer p;
    playSome(p);
    p->nudgeRate(0.1f, true, true, 20);
    render(*p);
    EXPECT_GT(p->bendRatio(), 1.0f);
    render(*p);
    EXPECT_EQ(Access::bendFramesLeft(*p), -1);
    EXPECT_EQ(p->bendRatio(), 1.0f);
    EXPECT_EQ(Access::resamplerRate(*p), 1.0);
    EXPECT_EQ(Access::stretchRate(*p), 1.0);

    p->nudgeRate(0.1f, true, true, 5000);
    render(*p);
    const double first = Access::bendSpeed(*p);
    EXPECT_DOUBLE_EQ(first, 1.0 + static_cast<double>(0.1f) * 0.04);
    // Renewed every 60 ms, 4 % of the depth each time, up to the target.
    for (int i = 0; i < 200; ++i) render(*p);
    EXPECT_DOUBLE_EQ(Access::bendSpeed(*p), 1.0 + static_cast<double>(0.1f));
    EXPECT_GE(Access::bendFramesLeft(*p), 0);
    p->endNudge();
    render(*p);
    EXPECT_EQ(Access::bendFramesLeft(*p), -1);
    EXPECT_EQ(p->bendRatio(), 1.0f);
    EXPECT_EQ(Access::appliedSpeed(*p), 1.0);
}

// Decision: a repeat extends only a bend that runs.
TEST_F(PlayerBend, ARepeatedNudgeExtendsOnlyARunningBend) {
    {
        SCOPED_TRACE("slower right after the open");
        DjPlayer p;
        playSome(p);
        p->nudgeRate(0.1f, true, false, 200);
        render(*p);
        EXPECT_LT(p->bendRatio(), 1.0f);
    }
    {
        SCOPED_TRACE("again after endNudge");
        DjPlayer p;
        playSome(p);
        p->nudgeRate(0.1f, true, true, 200);
        render(*p);
        p->endNudge();
        render(*p);
        ASSERT_EQ(p->bendRatio(), 1.0f);
        p->nudgeRate(0.1f, true, true, 200);
        render(*p);
        EXPECT_GT(p->bendRatio(), 1.0f);
    }
    {
        SCOPED_TRACE("while running");
        DjPlayer p;
        playSome(p);
        p->nudgeRate(0.1f, true, true, 200);
        render(*p);
        const double speed = Access::bendSpeed(*p);
        p->nudgeRate(0.1f, true, true, 200);
        render(*p);
        EXPECT_EQ(Access::bendSpeed(*p), speed);
        EXPECT_EQ(Access::bendFramesLeft(*p), 8820 - 512);
    }
}

TEST_F(PlayerBend, NoBendWhilePausedOrScratching) {
    DjPlayer p;
    p->nudgeRate(0.1f, true, true, 20);
    render(*p);
    EXPECT_EQ(Access::bendFramesLeft(*p), -1);
    playSome(p);
    p->beginScratch(0, false);
    p->scratchMove(1.0, 1.0f);
    p->nudgeRate(0.1f, true, true, 20);
    render(*p);
    EXPECT_EQ(Access::bendFramesLeft(*p), -1);
    EXPECT_EQ(p->bendRatio(), 1.0f);
}

// With phase sync a nudge moves the phase on purpose: its end keeps the
// offset, and resync drops it and jumps back into phase.
TEST_F(PlayerBend, EndNudgeUnderPhaseSyncKeepsTheOffsetUntilResync) {
    DjPlayer a;
    DjPlayer b;
    for (DjPlayer* p : {&a, &b}) {
        (*p)->trackBpm = 120.0;
        (*p)->quantumBeats = 1.0;
    }
    b->syncKind = 2;
    a->play();
    b->play();
    const auto cycle = [&] {
        copyFollow(*a, *b, true);
        render(*b);
        render(*a);
    };
    for (int i = 0; i < 8; ++i) cycle();
    ASSERT_NEAR(b->renderedPositionMs(), a->renderedPositionMs(), 1e-6);
    // 1.3 for 20 blocks and the rest of the last 30 ms: B gets 70 to 100 ms ahead.
    for (int i = 0; i < 20; ++i) {
        b->nudgeRate(0.3f, true, true, 30);
        cycle();
    }
    b->endNudge();
    cycle();
    const double ahead = b->renderedPositionMs() - a->renderedPositionMs();
    EXPECT_GT(ahead, 70.0);
    EXPECT_LT(ahead, 100.0);
    EXPECT_NEAR(b->syncOffsetMs(), -ahead, 12.0);
    EXPECT_LT(b->syncOffsetMs(), -2.0);
    for (int i = 0; i < 10; ++i) cycle();
    EXPECT_NEAR(b->renderedPositionMs() - a->renderedPositionMs(), ahead, 1.0);

    b->resync();
    EXPECT_EQ(b->syncOffsetMs(), 0.0);
    for (int i = 0; i < 4; ++i) cycle();
    EXPECT_NEAR(b->renderedPositionMs(), a->renderedPositionMs(), 1.0);
}

// ---- The slip timeline ----------------------------------------------------------------------

TEST_F(PlayerSlip, ReverseWithSlipReturnsToTheTimeline) {
    DjPlayer p;
    playSome(p, 20);
    const int64_t start = position(p);
    p->setBackwards(true, 4294967295u);
    EXPECT_TRUE(p->isSlipping());
    int64_t elapsed = 0;
    for (int i = 0; i < 100; ++i) {
        render(*p);
        elapsed += kBlock;
        // The audible position runs back while the display follows the timeline.
        EXPECT_NEAR(p->displayPositionMs(), static_cast<double>(start + elapsed) * 1000.0 / kDjRate, 1e-9);
        EXPECT_LT(position(p), start);
    }
    EXPECT_EQ(Access::slipFramesLeft(*p), INT_MAX);
    p->setBackwards(false, 0);
    render(*p);
    elapsed += kBlock;
    EXPECT_FALSE(p->isSlipping());
    EXPECT_EQ(Access::exactPosition(*p), static_cast<double>(start + elapsed));
    EXPECT_NEAR(p->positionMs(), static_cast<double>(start + elapsed) * 1000.0 / kDjRate, 1e-9);
    const int64_t at = position(p);
    EXPECT_TRUE(holdsCounter(render(*p), 0, kBlock, at));
}

// Decision: the budget counts output frames.
TEST_F(PlayerSlip, TheBudgetIsInOutputFrames) {
    struct Case {
        uint32_t outputRate;
        double speed;
        int32_t budget;
    };
    for (const Case c : {Case{44100, 1.0, 44100}, Case{48000, 1.5, 48000}}) {
        SCOPED_TRACE(c.outputRate);
        DjPlayer p(20 * kDjRate, 0, 2, c.outputRate, kDjRate);
        p->playbackSpeed = c.speed;
        playSome(p);
        p->setBackwards(true, 1000);
        render(*p);
        EXPECT_EQ(Access::slipFramesLeft(*p), c.budget - static_cast<int32_t>(kBlock));
        int blocks = 1;
        while (p->isSlipping() && blocks < 400) {
            render(*p);
            ++blocks;
        }
        // Runs out after 1000 ms of output (and ends at the next slip read,
        // without returning).
        EXPECT_NEAR(blocks * static_cast<double>(kBlock), static_cast<double>(c.budget), 2.0 * kBlock);
        EXPECT_TRUE(p->isReverse());
    }
}

TEST_F(PlayerSlip, HugeLengthsSaturate) {
    DjPlayer p;
    playSome(p);
    p->setBackwards(true, 4294967294u);
    render(*p);
    EXPECT_EQ(Access::slipFramesLeft(*p), INT_MAX - 1 - static_cast<int32_t>(kBlock));
    p->setBackwards(false, 0);
    render(*p);
    // A nudge of 4294967294 ms is a long bend, renewed every 60 ms.
    p->nudgeRate(0.1f, true, true, 4294967294u);
    render(*p);
    EXPECT_EQ(Access::bendMs(*p), 4294967294u);
    EXPECT_EQ(Access::bendFramesLeft(*p), 2646 - static_cast<int32_t>(kBlock));
    for (int i = 0; i < 20; ++i) render(*p);
    EXPECT_GT(Access::bendSpeed(*p), 1.0 + static_cast<double>(0.1f) * 0.04);
}

TEST_F(PlayerSlip, TheTimelineWrapsAtTheLoopEnd) {
    DjPlayer p;
    p->loopRangeMs(1000.0, 1500.0, true);
    render(*p);
    playSome(p, 2);
    ASSERT_TRUE(p->isLooping());
    const double start = Access::exactPosition(*p);
    p->setBackwards(true, 4294967295u);
    int64_t elapsed = 0;
    for (int i = 0; i < 60; ++i) {
        render(*p);
        elapsed += kBlock;
    }
    // 44100 + (start - 44100 + elapsed) mod 22050.
    const double expected = 44100.0 + std::fmod(start - 44100.0 + static_cast<double>(elapsed), 22050.0);
    EXPECT_EQ(Access::slipPosition(*p), expected);
    p->setBackwards(false, 0);
    render(*p);
    EXPECT_EQ(Access::exactPosition(*p), expected + kBlock);
}

TEST_F(PlayerSlip, ScratchAndSlipStepsAllocateNothing) {
    DjPlayer p;
    playSome(p, 20);
    std::vector<float> out(2 * kBlock);
    const auto renderCounted = [&](size_t& allocations) {
        AllocationScope scope;
        p->renderStereo(out.data(), false, kBlock, 1.0f);
        allocations += scope.count();
    };
    // A warm-up pass grows the lists to their working size.
    for (int pass = 0; pass < 2; ++pass) {
        p->beginScratch(4294967295u, false);
        size_t allocations = 0;
        for (int i = 0; i < 40; ++i) {
            p->scratchMove(i % 10 < 5 ? -1.3 : 2.1, 0.5f);
            p->turnPlatter(3, true, 0.2f, 50, false);
            renderCounted(allocations);
        }
        p->finishScratch(true);
        p->pause(0.5f, 2000);
        for (int i = 0; i < 60; ++i) {
            renderCounted(allocations);
        }
        p->nudgeRate(0.2f, true, true, 3000);
        for (int i = 0; i < 20; ++i) {
            renderCounted(allocations);
        }
        p->endNudge();
        if (pass == 1) {
            EXPECT_EQ(allocations, 0u);
        }
    }
}

}  // namespace
