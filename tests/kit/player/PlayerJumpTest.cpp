// Jumps against the counter: cached points make them instant, uncached ones
// wait one block for the Shadow read, quantized ones wait for the boundary,
// and every jump lands where the range rules put it, for any block size.

#include <climits>
#include <cmath>

#include "tests/kit/player/PlayerDjTestSupport.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;

class PlayerCachedPoints : public PlayerTest {};

TEST_F(PlayerCachedPoints, AJumpToAFilledPointHappensInTheStepThatTakesIt) {
    DjPlayer p(20 * kDjRate, 5);
    p.start();
    p->precacheMs(10000.0, 5);
    int steps = 0;
    while (Access::slotWithId(*p, 5) < 0 && steps < 10) {
        render(*p);
        ++steps;
    }
    ASSERT_LT(steps, 10);
    const int32_t slot = Access::slotWithId(*p, 5);
    EXPECT_LE(Access::slot(*p, slot).startPosition(), 441000);
    EXPECT_EQ(Access::queueLength(*p), 0);

    const Block before = render(*p);
    p->jumpToMs(10000.01);
    const Block jumped = render(*p);
    EXPECT_TRUE(crossfadesInto(jumped, 0, 441000, before.left(kBlock - 1), before.right(kBlock - 1)));
    EXPECT_TRUE(holdsCounter(jumped, 64, kBlock - 64, 441064));
    EXPECT_FALSE(p->isBuffering());
    EXPECT_TRUE(holdsCounter(render(*p), 0, kBlock, 441512));
    EXPECT_FALSE(p->isBuffering());
}

TEST_F(PlayerCachedPoints, AFullPoolDropsPrecachesButNotAJump) {
    DjPlayer p;  // cached-point count 0
    EXPECT_EQ(Access::slotCount(*p), 3);
    EXPECT_EQ(Access::requestNodeCount(*p), 12);
    p.start();
    const Block before = render(*p);
    for (int i = 0; i < 13; ++i) p->precacheMs(5000.0 + 500.0 * i, static_cast<uint8_t>(i));
    p->jumpToMs(18000.0);
    const Block waiting = render(*p);
    EXPECT_TRUE(holdsCounter(waiting, 0, kBlock, before.frame(0) + kBlock));
    // The 13th precache was dropped; the jump took the oldest request's node,
    // at the head, and is being read.
    EXPECT_EQ(Access::queueLength(*p), 12);
    const auto head = Access::queued(*p, 0);
    EXPECT_EQ(head.notifyFrame, 793800);
    EXPECT_TRUE(head.inFlight);
    EXPECT_EQ(Access::queued(*p, 1).id, 1);
    EXPECT_EQ(Access::queued(*p, 11).id, 11);

    const Block jumped = render(*p);
    EXPECT_TRUE(crossfadesInto(jumped, 0, 793800, waiting.left(kBlock - 1), waiting.right(kBlock - 1)));
    EXPECT_TRUE(holdsCounter(jumped, 64, kBlock - 64, 793864));
    // The precaches are read one per step after it.
    for (int i = 0; i < 12; ++i) render(*p);
    EXPECT_EQ(Access::queueLength(*p), 0);
}

// Decision: a pool whose stamps wrapped past 2^32 still evicts the least
// recently used slot.
TEST_F(PlayerCachedPoints, EvictionFollowsAgeAcrossTheClockWrap) {
    for (uint32_t clock : {0u, 0xFFFFFFFFu - 1000u}) {
        SCOPED_TRACE(clock);
        DjPlayer p;
        Access::setClock(*p, clock);
        // The first read of the open fills one slot, three reads far apart
        // the others and then replace the least recently filled.
        for (double ms : {4000.0, 9000.0, 14000.0, 19000.0}) {
            p->precacheMs(ms, 255);
            render(*p);
            render(*p);
        }
        // The slot of 4000 ms was the oldest: 19000 ms took it.
        auto held = [&](int32_t frame) {
            for (int32_t i = 0; i < Access::slotCount(*p); ++i) {
                const auto& list = Access::slot(*p, i);
                if (list.lengthFrames() > 0 && list.startPosition() <= frame && list.endPosition() > frame) return true;
            }
            return false;
        };
        EXPECT_FALSE(held(176400));  // 4000 ms
        EXPECT_TRUE(held(396900));   // 9000 ms
        EXPECT_TRUE(held(617400));   // 14000 ms
        EXPECT_TRUE(held(837900));   // 19000 ms
    }
}

class PlayerJump : public PlayerTest {};

TEST_F(PlayerJump, JumpsLandOnTheRangeRules) {
    {
        DjPlayer p;  // paused: a jump seeks at once
        p->jumpToMs(20000.0);
        render(*p);
        EXPECT_EQ(Access::positionFrame(*p), -44100);  // the lead-in
        p->setBackwards(true);
        p->jumpToMs(20000.0);
        render(*p);
        EXPECT_EQ(Access::positionFrame(*p), 882000 - 1);
    }
    // Huge targets saturate and land on the range start; a huge precache is
    // clamped into the track.
    for (double ms : {1e12, -1e12}) {
        SCOPED_TRACE(ms);
        DjPlayer p;
        p.start();
        p->jumpToMs(ms);
        for (int i = 0; i < 3; ++i) render(*p);
        EXPECT_GE(Access::positionFrame(*p), -44100);
        EXPECT_LE(Access::positionFrame(*p), -44100 + 3 * static_cast<int32_t>(kBlock));
        EXPECT_TRUE(p->isPlaybackOn());
    }
    {
        DjPlayer p;
        p->precacheMs(1e12, 1);
        render(*p);
        EXPECT_EQ(Access::queued(*p, 0).startFrame, 882000 - Access::readSize(*p) / 2);
        p->playSyncedFromMs(1e12);
        for (int i = 0; i < 3; ++i) render(*p);
        EXPECT_TRUE(p->isPlaybackOn());
        EXPECT_LE(Access::positionFrame(*p), -44100 + 3 * static_cast<int32_t>(kBlock));
    }
}

// Decision: a pause that comes while the target is read does not lose the jump.
TEST_F(PlayerJump, AnUncachedJumpThenAPauseStopsAtTheTarget) {
    DjPlayer p;
    p.start();
    p->jumpToMs(8000.0);
    p->pause();
    EXPECT_TRUE(render(*p).wrote);  // the fade-out at the old place
    render(*p);                     // the read arrives: the jump happens, paused
    EXPECT_EQ(Access::positionFrame(*p), 352800);
    EXPECT_NEAR(p->renderedPositionMs(), 8000.0, 1e-9);
    EXPECT_FALSE(p->isPlaybackOn());
    render(*p);
    const Block resumed = p.start();
    EXPECT_TRUE(fadesInto(resumed, 0, 352800));
    EXPECT_TRUE(holdsCounter(resumed, 64, kBlock - 64, 352864));
}

// Decision: the engine's own post of "the target is read" finds the ring full
// of control posts; it waits beside the ring and the jump still happens in
// the step that took the read.
TEST_F(PlayerJump, AJumpNoticeIntoAFullRingStillJumpsInThatStep) {
    DjPlayer p;
    p.start();
    p->jumpToMs(8000.0);
    const Block waiting = render(*p);  // the Shadow read is queued and issued
    ASSERT_TRUE(Access::deferredJumpPending(*p));
    auto& shared = playerSharedStateTestAccess::shared(*p);
    const uint32_t refusedBefore = shared.refusedCommands();
    int posted = 0;
    while (Access::postRaw(*p, Quarrytone::setBackwardsCommand{0, false}) && posted < 1000) ++posted;
    EXPECT_EQ(posted, 256);
    EXPECT_EQ(shared.refusedCommands(), refusedBefore + 1);  // the probe that found it full

    const Block jumped = render(*p);
    EXPECT_FALSE(Access::heldJumpNotice(*p));
    EXPECT_FALSE(Access::deferredJumpPending(*p));
    EXPECT_TRUE(crossfadesInto(jumped, 0, 352800, waiting.left(kBlock - 1), waiting.right(kBlock - 1)));
    EXPECT_TRUE(holdsCounter(jumped, 64, kBlock - 64, 352864));
    // The refused engine post was not counted as a control refusal.
    EXPECT_EQ(shared.refusedCommands(), refusedBefore + 1);
    EXPECT_TRUE(holdsCounter(render(*p), 0, kBlock, 352800 + kBlock));
}

// With phase sync and "wait for quantum" a jump runs at the first block start
// at or after the next quantum boundary: 10 ms blocks, 500 ms quanta.
TEST_F(PlayerJump, AQuantizedJumpRunsAtTheFirstBlockStartOnTheBoundary) {
    DjPlayer p;
    p->trackBpm = 120.0;
    p->syncKind = 2;
    p->followBpm = 120.0;
    p->followMsSinceBeat = 0.0;
    p->followPhase = 0.0;
    p->followQuantum = 1.0;
    p.start(441);
    while (p->renderedPositionMs() < 120.0 - 1e-6) render(*p, 441);
    p->jumpToMs(5000.0, false, true, false, true);
    Block last;
    int64_t expected = 5292;
    while (p->renderedPositionMs() < 500.0 - 1e-6) {
        last = render(*p, 441);
        ASSERT_TRUE(holdsCounter(last, 0, 441, expected));
        expected += 441;
    }
    EXPECT_EQ(expected, 22050);
    const Block jumped = render(*p, 441);
    EXPECT_TRUE(crossfadesInto(jumped, 0, 220500, last.left(440), last.right(440)));
    EXPECT_TRUE(holdsCounter(jumped, 64, 441 - 64, 220564));
    EXPECT_EQ(p->msToPendingStart(), 0.0);
}

// The same loop wraps and track end, rendered in blocks of 64 to 48000
// frames, give the same source frames outside the 8 declicked frames after
// each wrap: two passes of 22050..44099, then on to the end, then from 0.
TEST_F(PlayerJump, BlockSizesGiveTheSameFramesThroughWrapsAndTheEnd) {
    constexpr int64_t kStart = 22050, kEnd = 44100, kDuration = 132300;
    std::vector<int64_t> expected;
    std::vector<bool> skip;
    auto run = [&](int64_t from, int64_t to, bool declick) {
        for (int64_t n = from; n < to; ++n) {
            skip.push_back(expected.empty() ? false : (declick && n - from < 8));
            expected.push_back(n);
        }
    };
    run(kStart, kEnd, false);
    run(kStart, kEnd, true);
    run(kEnd, kDuration, false);
    run(0, 30000, true);
    for (size_t i = 0; i < 64; ++i) skip[i] = true;  // the fade-in

    for (uint32_t block : {64u, 512u, 4096u, 48000u}) {
        SCOPED_TRACE(block);
        DjPlayer p(static_cast<int32_t>(kDuration));
        p->repeatAtEnd = true;
        p->loopRangeMs(500.0, 1000.0, true, 255, false, 2);
        render(*p);
        Stream stream;
        stream.add(p.start(block));
        while (stream.frames() < expected.size()) stream.add(render(*p, block));
        size_t wrong = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            if (skip[i] || stream.frame(i) == expected[i]) continue;
            if (++wrong < 5) ADD_FAILURE() << "frame " << i << " holds " << stream.frame(i) << ", expected " << expected[i];
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_FALSE(p->isLooping());
    }
}

}  // namespace
