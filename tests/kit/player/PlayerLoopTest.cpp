// Loops on the counter at 44.1 kHz: a loop S..E of 22050 frames (1000 to
// 1500 ms) repeats exactly, its wraps declicked from frame E - 1, for as many
// passes as asked; loops are entered, shortened, reversed and left as the
// range rules say; and loops too small to play are refused.

#include <climits>
#include <cmath>

#include "support/AllocationCounter.h"
#include "tests/kit/player/PlayerDjTestSupport.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;

constexpr int64_t kS = 44100;
constexpr int64_t kE = 66150;
constexpr int64_t kLength = kE - kS;

class PlayerLoop : public PlayerTest {
protected:
    // A player paused in the loop's first frame (the loop set with a jump).
    static void loopFromStart(DjPlayer& p, uint32_t repetitions = 0) {
        p->loopRangeMs(1000.0, 1500.0, true, 255, false, repetitions);
        render(*p);
        ASSERT_EQ(Access::positionFrame(*p), kS);
        ASSERT_TRUE(p->isLooping());
    }

    // Checks `block` against the loop S..E, its first frame being loop frame
    // `index` (frames counted from S since the start, wraps included). The
    // first `skip` frames are not checked.
    static ::testing::AssertionResult loops(const Block& block, int64_t index, size_t skip = 0) {
        const float lastLeft = counterSample(counterLeft(kE - 1));
        const float lastRight = counterSample(counterRight(kE - 1));
        const size_t frames = block.samples.size() / 2;
        for (size_t i = skip; i < frames; ++i) {
            const int64_t at = index + static_cast<int64_t>(i);
            const int64_t n = kS + at % kLength;
            float left = counterSample(counterLeft(n));
            float right = counterSample(counterRight(n));
            const int64_t sinceWrap = at % kLength;
            // (A wrap in the last frames of an earlier block had its declick there.)
            if (at >= kLength && sinceWrap < 8 && static_cast<size_t>(sinceWrap) <= i) {
                // The wrap's piece is the rest of the block, so the declick is
                // shorter when it starts in the last 8 frames.
                const size_t wrapAt = i - static_cast<size_t>(sinceWrap);
                const auto z = static_cast<int32_t>(std::min<size_t>(8, frames - wrapAt));
                const auto k = static_cast<int32_t>(sinceWrap) + 1;
                if (k <= z) {
                    left = declicked(left, lastLeft, k, z);
                    right = declicked(right, lastRight, k, z);
                }
            }
            if (block.left(i) != left || block.right(i) != right) {
                return ::testing::AssertionFailure() << "frame " << i << " (loop frame " << at << ") holds "
                                                     << block.frame(i) << ", expected " << n;
            }
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(PlayerLoop, AnUnlimitedLoopRepeatsExactlyWithDeclickedWraps) {
    DjPlayer p;
    loopFromStart(p);
    const Block first = p.start();
    EXPECT_TRUE(fadesInto(first, 0, kS));
    int64_t index = kBlock;
    EXPECT_TRUE(loops(first, 0, 64));
    while (index < 100 * kLength + 1000) {
        const Block block = render(*p);
        ASSERT_TRUE(loops(block, index)) << "at loop frame " << index;
        index += kBlock;
    }
    EXPECT_TRUE(p->isLooping());
    EXPECT_EQ(Access::loopRepetitions(*p), 0u);
}

TEST_F(PlayerLoop, RepetitionsCountPassesThenPlaybackRunsOnPastTheEnd) {
    DjPlayer p;
    p->trackBpm = 120.0;
    p->quantumBeats = 4.0;
    loopFromStart(p, 3);
    EXPECT_EQ(p->currentQuantumBeats(), 1.0);  // the loop is one beat
    const Block first = p.start();
    int64_t index = kBlock;
    EXPECT_TRUE(loops(first, 0, 64));
    Stream rest;
    while (index < 3 * kLength) {
        const Block block = render(*p);
        const size_t inLoop = static_cast<size_t>(std::min<int64_t>(kBlock, 3 * kLength - index));
        Block head;
        head.samples.assign(block.samples.begin(), block.samples.begin() + 2 * inLoop);
        ASSERT_TRUE(loops(head, index));
        if (inLoop < kBlock) {
            // The third pass ends inside this block: E, E + 1, ... follow undeclicked.
            Block tail;
            tail.samples.assign(block.samples.begin() + 2 * inLoop, block.samples.end());
            EXPECT_TRUE(holdsCounter(tail, 0, kBlock - inLoop, kE));
        }
        index += kBlock;
    }
    EXPECT_TRUE(holdsCounter(render(*p), 0, kBlock, kE + (index - 3 * kLength)));
    EXPECT_FALSE(p->isLooping());
    EXPECT_FALSE(Access::looping(*p));
    EXPECT_EQ(Access::rangeStart(*p), -44100);
    EXPECT_EQ(Access::rangeEnd(*p), 882000);
    EXPECT_EQ(p->currentQuantumBeats(), 4.0);
}

// A 4-beat loop set 100 ms before its start at 120 BPM is entered without a
// jump; the first wrap comes at its end.
TEST_F(PlayerLoop, ALoopJustAheadIsEnteredWhenThePositionGetsThere) {
    DjPlayer p;
    p->trackBpm = 120.0;
    p.start(441);
    while (p->renderedPositionMs() < 900.0 - 1e-6) render(*p, 441);
    p->loopFromMs(1000.0, 2000.0);
    int64_t n = 39690;
    Block block;
    while (n + 441 <= kS + 88200) {
        block = render(*p, 441);
        ASSERT_TRUE(holdsCounter(block, 0, 441, n)) << n;
        n += 441;
    }
    EXPECT_TRUE(Access::looping(*p));
    EXPECT_EQ(Access::rangeStart(*p), kS);
    EXPECT_EQ(Access::rangeEnd(*p), kS + 88200);
    // E falls on a block start: the next block wraps at its first frame.
    const Block wrapped = render(*p, 441);
    const float lastLeft = block.left(440);
    const float lastRight = block.right(440);
    for (int32_t k = 1; k <= 8; ++k) {
        ASSERT_EQ(wrapped.left(k - 1), declicked(counterSample(counterLeft(kS + k - 1)), lastLeft, k, 8)) << k;
        ASSERT_EQ(wrapped.right(k - 1), declicked(counterSample(counterRight(kS + k - 1)), lastRight, k, 8)) << k;
    }
    EXPECT_TRUE(holdsCounter(wrapped, 8, 441 - 8, kS + 8));
}

// Decisions: loops that end at or before their start, or span under 64
// frames, are refused by the call and ignored as raw commands.
TEST_F(PlayerLoop, LoopsThatCannotPlayAreRefused) {
    DjPlayer p;
    const Block first = p.start();
    const auto refusedBefore = playerSharedStateTestAccess::shared(*p).refusedCommands();
    p->loopFromMs(25000.0, 1000.0);   // starts past the end
    p->loopRangeMs(1000.0, 1000.0 + 32.0 / 44.1);  // 32 frames
    p->loopFromMs(1000.0, 63.5 / 44.1);             // 63 frames
    EXPECT_FALSE(p->isLooping());
    Quarrytone::loopCommand raw{900000, 882000, 0, 255, false, true, false, false, false};
    ASSERT_TRUE(Access::postRaw(*p, raw));
    raw = {44100, 44132, 0, 255, false, true, false, false, false};
    ASSERT_TRUE(Access::postRaw(*p, raw));
    raw = {44100, 40000, 0, 255, false, true, false, false, false};
    ASSERT_TRUE(Access::postRaw(*p, raw));
    EXPECT_TRUE(holdsCounter(render(*p), 0, kBlock, first.frame(kBlock - 1) + 1));
    EXPECT_EQ(Access::rangeStart(*p), -44100);
    EXPECT_EQ(Access::rangeEnd(*p), 882000);
    EXPECT_FALSE(Access::looping(*p));
    EXPECT_FALSE(p->isLooping());
    EXPECT_TRUE(p->isPlaybackOn());
    EXPECT_EQ(playerSharedStateTestAccess::shared(*p).refusedCommands(), refusedBefore);
}

// A loop whose start lies before the lead-in (a huge negative ms saturates)
// starts at the lead-in: its wraps land there, not far before the track.
TEST_F(PlayerLoop, ALoopStartBeforeTheLeadInStartsAtTheLeadIn) {
    DjPlayer p;
    p->loopRangeMs(-1e12, 500.0, true);
    render(*p);
    EXPECT_EQ(Access::rangeStart(*p), -44100);
    EXPECT_EQ(Access::rangeEnd(*p), 22050);
    EXPECT_EQ(Access::positionFrame(*p), -44100);
    p->jumpToMs(400.0);
    p.start();
    for (int i = 0; i < 20; ++i) {
        render(*p);
        ASSERT_GE(p->renderedPositionMs(), -1000.0) << i;
        ASSERT_LE(p->renderedPositionMs(), 500.0) << i;
    }
    EXPECT_TRUE(p->isLooping());
}

// A loop shortened so that the position lies past its new end goes back to
// its start: with phase sync at the next quantum boundary, else at once.
TEST_F(PlayerLoop, AShortenedLoopJumpsBackAtTheBoundaryWithPhaseSyncElseAtOnce) {
    for (int32_t kind : {2, 0}) {
        SCOPED_TRACE(kind);
        DjPlayer p;
        p->trackBpm = 120.0;
        p->syncKind = kind;
        p->followBpm = 120.0;
        p->followMsSinceBeat = 0.0;
        p->followPhase = 0.0;
        p->followQuantum = 1.0;
        p->loopRangeMs(1000.0, 3000.0, true);
        render(*p);
        p.start(441);
        Block last;
        while (p->renderedPositionMs() < 2300.0 - 1e-6) last = render(*p, 441);
        p->loopRangeMs(1000.0, 2000.0);
        int64_t n = 101430;
        const int64_t boundary = kind == 2 ? 110250 : 101430;  // 2500 ms, or now
        while (n < boundary) {
            last = render(*p, 441);
            ASSERT_TRUE(holdsCounter(last, 0, 441, n)) << n;
            n += 441;
        }
        const Block back = render(*p, 441);
        EXPECT_TRUE(crossfadesInto(back, 0, kS, last.left(440), last.right(440)));
        EXPECT_TRUE(holdsCounter(back, 64, 441 - 64, kS + 64));
        EXPECT_EQ(Access::rangeEnd(*p), 88200);
        EXPECT_TRUE(p->isLooping());
    }
}

// With phase sync every wrap asks for a phase correction, which the next step
// makes (a crossfading seek onto the aligned frame).
TEST_F(PlayerLoop, AWrapUnderPhaseSyncRealignsInTheNextStep) {
    DjPlayer p;
    p->trackBpm = 120.0;
    p->syncKind = 2;
    p->followBpm = 120.0;
    p->followMsSinceBeat = 0.0;
    p->followPhase = 0.0;
    p->followQuantum = 1.0;
    loopFromStart(p);
    p.start(441);
    while (p->renderedPositionMs() < 1490.0 - 1e-6) render(*p, 441);
    EXPECT_EQ(Access::startState(*p), 0);
    const Block beforeWrap = render(*p, 441);  // ends exactly at E: the position is S again
    EXPECT_TRUE(holdsCounter(beforeWrap, 0, 441, kE - 441));
    EXPECT_EQ(Access::startState(*p), 1);
    // The correction lands on S itself (both phases are 0): it crossfades
    // instead of the wrap's declick.
    const Block aligned = render(*p, 441);
    EXPECT_TRUE(crossfadesInto(aligned, 0, kS, beforeWrap.left(440), beforeWrap.right(440)));
    EXPECT_TRUE(holdsCounter(aligned, 64, 441 - 64, kS + 64));
    EXPECT_EQ(Access::startState(*p), 0);
}

TEST_F(PlayerLoop, ReverseInsideTheLoopWrapsToTheFrameBeforeTheEnd) {
    DjPlayer p;
    loopFromStart(p);
    p.start();
    render(*p);  // at S + 1024
    p->setBackwards(true);
    Stream stream;
    for (int i = 0; i < 10; ++i) stream.add(render(*p));
    // From the turn the frames fall by one; after S comes E - 2.
    size_t at = 0;
    while (at < stream.frames() && stream.frame(at) != kS + 1023) ++at;
    ASSERT_LT(at, stream.frames());
    int64_t expected = kS + 1023;
    for (size_t i = at; i < stream.frames(); ++i) {
        ASSERT_EQ(stream.left(i), counterSample(counterLeft(expected))) << i;
        ASSERT_EQ(stream.right(i), counterSample(counterRight(expected))) << i;
        expected = expected == kS ? kE - 2 : expected - 1;
    }
    EXPECT_LT(expected, kE - 2);  // the wrap was passed
}

TEST_F(PlayerLoop, LeavingALoopPlaysOnPastItsEnd) {
    DjPlayer p;
    loopFromStart(p);
    p.start();
    p->leaveLoop();
    int64_t n = kS + kBlock;
    while (n < kE + 4 * static_cast<int64_t>(kBlock)) {
        ASSERT_TRUE(holdsCounter(render(*p), 0, kBlock, n)) << n;
        n += kBlock;
    }
    EXPECT_FALSE(p->isLooping());
    EXPECT_EQ(Access::rangeEnd(*p), 882000);
}

TEST_F(PlayerLoop, ALoopEndingAtTheTrackEndWrapsWithoutEndOfFile) {
    DjPlayer p;
    p->loopRangeMs(19500.0, 20000.0, true);
    render(*p);
    p.start();
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(render(*p).wrote);
        ASSERT_FALSE(p->takeEndOfFile());
    }
    EXPECT_TRUE(p->isPlaybackOn());
    EXPECT_GE(Access::positionFrame(*p), 859950);
    EXPECT_LT(Access::positionFrame(*p), 882000);
}

// Decision: a 64-frame loop plays; rendered in 16384-frame steps at speed 2 it
// needs more pieces per step than allowed and decays instead. Either way no
// render step allocates, and the pool's buffers all come back.
TEST_F(PlayerLoop, ATinyLoopPlaysOrDecaysAtThePieceCapWithoutAllocating) {
    const int64_t baseline = poolBytesInUse();
    {
        DjPlayer p;
        p->loopFromMs(1000.0, 64.5 / 44.1, true);
        render(*p);
        ASSERT_EQ(Access::rangeEnd(*p), kS + 64);
        p.start();
        for (int i = 0; i < 4; ++i) render(*p);
        Block block;
        block.samples.assign(2 * 16384, 0.0f);
        {
            AllocationScope scope;
            for (int i = 0; i < 20; ++i) {
                block.wrote = p->renderStereo(block.samples.data(), false, kBlock, 1.0f);
                ASSERT_TRUE(block.wrote);
                for (size_t f = 0; f < kBlock; f += 16) {
                    const int64_t n = block.frame(f);
                    ASSERT_GE(n, kS - 1) << f;
                    ASSERT_LE(n, kS + 64) << f;
                }
            }
            EXPECT_EQ(scope.count(), 0u);
        }

        // The first capped step decays from the last frame heard; later ones
        // stay silent.
        p->playbackSpeed = 2.0;
        const float heldLeft = block.left(kBlock - 1);
        block.wrote = p->renderStereo(block.samples.data(), false, 16384, 1.0f);
        ASSERT_TRUE(block.wrote);
        EXPECT_EQ(block.left(0), heldLeft);
        EXPECT_LT(std::fabs(block.left(16383)), std::fabs(heldLeft) * 1e-3f);
        {
            AllocationScope scope;
            for (int i = 0; i < 5; ++i) EXPECT_FALSE(p->renderStereo(block.samples.data(), false, 16384, 1.0f)) << i;
            EXPECT_EQ(scope.count(), 0u);
        }
        EXPECT_TRUE(p->isPlaybackOn());
    }
    EXPECT_EQ(poolBytesInUse(), baseline);
}

}  // namespace
