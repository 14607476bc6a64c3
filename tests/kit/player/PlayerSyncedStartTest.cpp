// Synchronised starts against a second player: the silence or the jump that
// puts B on A's beat, counted in frames of the counter B plays, and the starts
// from a position.
//
// A plays a counter at 120 BPM (beat 500 ms = 22050 frames at 44.1 kHz) from
// 0; B waits paused on one of its own beats. Each cycle copies A's published
// values into B's follow fields, then renders B, then A.

#include <climits>
#include <cmath>

#include "tests/kit/player/PlayerDjTestSupport.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;

class PlayerSyncedStart : public PlayerTest {
protected:
    struct Pair {
        DjPlayer a;
        DjPlayer b;
        uint32_t block;
        bool phaseMode = false;

        Pair(uint32_t blockFrames, uint32_t bBufferSeconds) : a(), b(20 * kDjRate, 0, bBufferSeconds), block(blockFrames) {
            a->trackBpm = 120.0;
            b->trackBpm = 120.0;
            b->quantumBeats = 1.0;
            render(*a, block);
            render(*b, block);
        }
        // A plays until its published position is `ms` (a whole number of blocks).
        void playA(double ms) {
            a.start(block);
            if (ms <= 0.0) return;
            while (a->renderedPositionMs() < ms - 1e-6) render(*a, block);
            EXPECT_NEAR(a->renderedPositionMs(), ms, 1e-6);
        }
        // A jumps so that its published position after a block is `frame`
        // (the jump may wait a block for its frames).
        void jumpA(int64_t frame) {
            a->jumpToMs((static_cast<double>(frame - block) + 0.5) / 44.1);
            for (int i = 0; i < 4 && std::fabs(a->renderedPositionMs() - frame / 44.1) > 1e-6; ++i) render(*a, block);
            EXPECT_NEAR(a->renderedPositionMs(), frame / 44.1, 1e-6);
        }
        // B paused at `ms`, its frames read.
        void parkB(double ms) {
            b->jumpToMs(ms);
            for (int i = 0; i < 3; ++i) render(*b, block);
        }
        // One cycle: B's follow values from A, then B renders, then A.
        Block cycle() {
            copyFollow(*a, *b, phaseMode);
            Block out = render(*b, block);
            if (!out.wrote) std::fill(out.samples.begin(), out.samples.end(), 0.0f);
            render(*a, block);
            return out;
        }
        Stream cycles(int count) {
            Stream stream;
            for (int i = 0; i < count; ++i) stream.add(cycle());
            return stream;
        }
    };

    static size_t firstNonZero(const Stream& stream) {
        for (size_t i = 0; i < stream.frames(); ++i) {
            if (stream.left(i) != 0.0f || stream.right(i) != 0.0f) return i;
        }
        return stream.frames();
    }
};

TEST_F(PlayerSyncedStart, ASourceAheadIsJoinedByAJumpOnceTheAlignedFrameIsHeld) {
    struct Row {
        uint32_t bufferSeconds;
        int emptyBlocks;  // blocks before the start
        int64_t ahead;    // frames beyond B's beat where it starts
    };
    // A at 0.3 beat past its beat: B starts 0.3 beat (6615 frames) ahead. With
    // bufferSeconds 0 that frame is not held: the start comes one block later,
    // at that block's aligned frame.
    for (const Row& row : {Row{2, 0, 6615}, Row{0, 1, 6615 + 512}}) {
        SCOPED_TRACE(row.bufferSeconds);
        Pair p(512, row.bufferSeconds);
        p.parkB(1000.0);
        p.playA(0.0);
        p.jumpA(44100 + 6615);  // 0.3 beat past its beat at 1000 ms
        p.b->syncKind = 2;
        p.b->playSynced();
        for (int i = 0; i < row.emptyBlocks; ++i) EXPECT_FALSE(p.cycle().wrote);
        copyFollow(*p.a, *p.b, false);
        const Block first = render(*p.b, 512);
        ASSERT_TRUE(first.wrote);
        EXPECT_TRUE(fadesInto(first, 0, 44100 + row.ahead));
        EXPECT_TRUE(holdsCounter(first, 64, 512 - 64, 44100 + row.ahead + 64));
    }
}

// Decision: the source's ms since its beat are real ms. A 100 BPM track synced
// to 120 BPM runs at 1.2; A 400 ms past its beat is 100 ms before its next one.
TEST_F(PlayerSyncedStart, AtAnotherSpeedTheSilenceIsInRealTime) {
    Pair p(441, 2);
    p.b->trackBpm = 100.0;
    p.b->syncKind = 2;
    p.b->stretchEnabled = false;
    p.parkB(1200.0);  // on its third beat
    p.playA(390.0);
    p.cycle();  // B takes the tempo: 1.2
    ASSERT_DOUBLE_EQ(p.b->playbackSpeed, 1.2);
    p.b->playSynced();
    const Stream stream = p.cycles(12);
    const size_t start = firstNonZero(stream);  // one past the fade-in's start
    EXPECT_GE(start, 4410u);
    EXPECT_LE(start, 4420u);
}

// A 400 ms past its beat: B is 0.2 beat (100 ms, 4410 frames, the last one
// left to the truncation) ahead and waits, then fades in from its own position
// in the block that ends the silence, and aligns once more in the next block.
TEST_F(PlayerSyncedStart, ASourceLessThanHalfABeatBehindGivesSilenceThenTheFadeIn) {
    Pair p(512, 2);
    p.parkB(1000.0);
    p.playA(0.0);
    p.jumpA(22050 + 17640);
    p.b->syncKind = 2;
    p.b->playSynced();
    // The silence counts down in real ms, a block at a time.
    EXPECT_FALSE(p.cycle().wrote);
    const int64_t silence = std::llround(p.b->msToPendingStart() * 44.1) + 512;
    EXPECT_NEAR(static_cast<double>(silence), 4410.0, 1.0);
    for (int i = 1; i < 8; ++i) {
        EXPECT_FALSE(p.cycle().wrote);
        EXPECT_NEAR(p.b->msToPendingStart(), static_cast<double>(silence - 512 * (i + 1)) / 44.1, 1e-9) << i;
    }
    const size_t leading = static_cast<size_t>(silence - 8 * 512);
    const Block partial = p.cycle();
    ASSERT_TRUE(partial.wrote);
    EXPECT_TRUE(allZero(partial, 0, leading));
    EXPECT_TRUE(fadesInto(partial, leading, 44100));
    EXPECT_TRUE(holdsCounter(partial, leading + 64, 512 - leading - 64, 44164));
    EXPECT_EQ(p.b->msToPendingStart(), 0.0);
    EXPECT_EQ(Access::startState(*p.b), 1);  // the phase is checked again

    copyFollow(*p.a, *p.b, false);
    const Block aligned = render(*p.b, 512);
    const int64_t natural = 44100 + 512 - static_cast<int64_t>(leading);
    const int64_t target = aligned.frame(64) - 64;
    EXPECT_NEAR(static_cast<double>(target), static_cast<double>(natural), 1.0);
    EXPECT_TRUE(crossfadesInto(aligned, 0, target, partial.left(511), partial.right(511)));
    EXPECT_TRUE(holdsCounter(aligned, 64, 512 - 64, target + 64));
    EXPECT_EQ(Access::startState(*p.b), 0);
}

TEST_F(PlayerSyncedStart, WithoutSyncKindTheStartWaitsAndAPauseCancelsIt) {
    {
        Pair p(512, 2);
        p.parkB(1000.0);
        p.playA(0.0);
        p.b->playSynced();
        for (int i = 0; i < 10; ++i) ASSERT_FALSE(p.cycle().wrote) << i;
        EXPECT_EQ(Access::startState(*p.b), 1);
        p.b->syncKind = 2;
        const Stream stream = p.cycles(20);
        EXPECT_LT(firstNonZero(stream), stream.frames());
    }
    {
        Pair p(512, 2);
        p.parkB(1000.0);
        p.playA(0.0);
        p.b->playSynced();
        p.cycle();
        p.b->pause();
        p.cycle();
        EXPECT_EQ(Access::startState(*p.b), 0);
        p.b->syncKind = 2;
        const Stream stream = p.cycles(20);
        EXPECT_EQ(firstNonZero(stream), stream.frames());
        EXPECT_FALSE(p.b->isPlaybackOn());
    }
}

TEST_F(PlayerSyncedStart, NothingToFollowStartsAtOnce) {
    for (double source : {0.0, std::nan("")}) {
        Pair p(512, 2);
        p.parkB(1000.0);
        p.b->syncKind = 2;
        p.b->playSynced();
        p.b->followBpm = source;
        const Block first = render(*p.b, 512);
        ASSERT_TRUE(first.wrote) << source;
        EXPECT_TRUE(fadesInto(first, 0, 44100));
        EXPECT_EQ(Access::startState(*p.b), 0);
    }
    // A known tempo without a phase: no frame to align to, so the same.
    Pair p(512, 2);
    p.parkB(1000.0);
    p.b->syncKind = 2;
    p.b->followBpm = 120.0;
    p.b->followMsSinceBeat = std::nan("");
    p.b->playSynced();
    const Block first = render(*p.b, 512);
    ASSERT_TRUE(first.wrote);
    EXPECT_TRUE(fadesInto(first, 0, 44100));
}

// Decision: with tempo sync only, the start state never clears by itself;
// the end of the track still stops playback, and a loop set just ahead is
// still entered.
TEST_F(PlayerSyncedStart, TempoOnlyStartsStillStopAtTheEndAndEnterLoops) {
    {
        Pair p(512, 2);
        p.parkB(19900.0);
        p.b->syncKind = 1;
        p.b->followBpm = 120.0;
        p.b->playSynced();
        int ends = 0;
        for (int i = 0; i < 30; ++i) {
            render(*p.b, 512);
            if (p.b->takeEndOfFile()) ++ends;
        }
        EXPECT_EQ(ends, 1);
        EXPECT_FALSE(p.b->isPlaybackOn());
        EXPECT_FALSE(render(*p.b, 512).wrote);
    }
    {
        Pair p(441, 2);
        p.parkB(1000.0);
        p.b->syncKind = 1;
        p.b->followBpm = 120.0;
        p.b->playSynced();
        // 4 beats from 2000 ms, set 100 ms before.
        while (p.b->renderedPositionMs() < 1900.0 - 1e-6) render(*p.b, 441);
        p.b->loopFromMs(2000.0, 2000.0);
        for (int i = 0; i < 30; ++i) render(*p.b, 441);  // past the start
        EXPECT_TRUE(Access::looping(*p.b));
        EXPECT_EQ(Access::rangeStart(*p.b), 88200);
        EXPECT_EQ(Access::rangeEnd(*p.b), 176400);
        for (int i = 0; i < 200; ++i) render(*p.b, 441);  // past the end
        EXPECT_GE(Access::positionFrame(*p.b), 88200);
        EXPECT_LT(Access::positionFrame(*p.b), 176400);
        EXPECT_TRUE(p.b->isPlaybackOn());
    }
}

TEST_F(PlayerSyncedStart, AStartFromAPositionWaitsForItsFramesThenFadesIn) {
    {
        DjPlayer p;
        p->playSyncedFromMs(10000.0);
        EXPECT_FALSE(render(*p).wrote);  // 441000 is read first
        EXPECT_FALSE(p->isPlaybackOn());
        const Block first = render(*p);
        ASSERT_TRUE(first.wrote);
        EXPECT_TRUE(fadesInto(first, 0, 441000));
        EXPECT_TRUE(holdsCounter(first, 64, kBlock - 64, 441064));
        EXPECT_TRUE(p->isPlaybackOn());
    }
    {
        // A cached target starts in the step that takes the command.
        DjPlayer p(20 * kDjRate, 5);
        p->precacheMs(10000.0, 5);
        for (int i = 0; i < 5 && Access::slotWithId(*p, 5) < 0; ++i) render(*p);
        ASSERT_GE(Access::slotWithId(*p, 5), 0);
        p->playSyncedFromMs(10000.0);
        const Block first = render(*p);
        ASSERT_TRUE(first.wrote);
        EXPECT_TRUE(fadesInto(first, 0, 441000));
    }
}

// A command waiting for a quantum boundary counts down in real ms: at speed
// 1.2 from a 44.1 kHz source into 48 kHz output, by the block's 10.667 ms.
TEST_F(PlayerSyncedStart, TheWaitForAQuantumCountsDownInRealMs) {
    DjPlayer p(20 * kDjRate, 0, 2, 48000, 44100);
    p->trackBpm = 120.0;
    p->quantumBeats = 4.0;
    p->stretchEnabled = false;
    p->playbackSpeed = 1.2;
    p->syncKind = 2;
    p->followBpm = 144.0;
    p->followMsSinceBeat = 0.0;
    p->followPhase = 0.0;
    p->followQuantum = 4.0;
    p.start();
    for (int i = 0; i < 10; ++i) render(*p);
    p->jumpToMs(12000.0, false, true, false, true);
    render(*p);
    ASSERT_TRUE(Access::deferredCommand(*p));
    double previous = p->msToPendingStart();
    EXPECT_GT(previous, 0.0);
    for (int i = 0; i < 20; ++i) {
        render(*p);
        const double left = p->msToPendingStart();
        EXPECT_NEAR(previous - left, 512.0 / 48.0, 0.05) << i;
        previous = left;
    }
}

}  // namespace
