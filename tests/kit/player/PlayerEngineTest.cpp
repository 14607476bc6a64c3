// The render step against a counter source: when audio starts, how it stops,
// jumps, ramps, runs dry, ends, repeats and runs backwards, sample for sample.

#include <climits>
#include <cmath>
#include <limits>

#include "kit/foundation/SampleUtilities.h"
#include "kit/player/playerEngine.h"
#include "support/AllocationCounter.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"

namespace {

using namespace qt::test;
using Quarrytone::kFadeTable;
using Access = Quarrytone::playerEngineTestAccess;
using SharedAccess = Quarrytone::playerSharedStateTestAccess;

// The fade table holds 64 fade-in gains followed by 64 fade-out gains; every expected fade below
// multiplies a counter sample by one of these entries, so the comparisons can be exact.
const float* const kFadeIn = kFadeTable;
const float* const kFadeOut = kFadeTable + 64;

// A player playing a counter object from frame 0, after its first audible block.
struct CounterPlayback {
    // Declared before object, so the player exists before the counter is made; the constructor
    // then opens the object into it.
    std::unique_ptr<AdvancedAudioPlayer> player = makePlayer();
    MemoryAudio* object;
    Block first;

    // Ten seconds of counter by default; after the constructor, playback is on and first holds
    // frames 0..kBlock-1 with the 64-frame fade-in, so the next render starts at counter frame
    // 512.
    explicit CounterPlayback(int32_t frames = 10 * static_cast<int32_t>(kRate)) : object(makeCounter(frames)) {
        EXPECT_TRUE(openAndComplete(*player, object));
        player->play();
        first = renderUntilAudio(*player);
    }
    // The player goes first because it still reads the object; dropping the object while the
    // player holds it would leave the engine pointing at freed memory.
    ~CounterPlayback() {
        player.reset();
        dropObject(object);
    }
};

// held x the linear decay of a block, as the engine runs it.
float linearDecay(float held, uint32_t frames, uint32_t index) {
    // The gain is stepped down by repeated float subtraction rather than computed as 1 - i * step,
    // because the checks compare with != and only the same sequence of roundings gives bit-equal
    // values. For 512 frames, index 0 gives held exactly, index 1 gives held * (1 - 1/512), and so
    // on.
    const float step = 1.0f / static_cast<float>(frames);
    float gain = 1.0f;
    for (uint32_t i = 0; i < index; ++i) gain -= step;
    return held * gain;
}

::testing::AssertionResult decaysFrom(const Block& block, float heldLeft, float heldRight) {
    // The decay spans the whole block, whatever its length, so frame 0 equals the held value and
    // the gain never quite reaches zero inside the block.
    const auto frames = static_cast<uint32_t>(block.samples.size() / 2);
    for (uint32_t i = 0; i < frames; ++i) {
        if (block.left(i) != linearDecay(heldLeft, frames, i) || block.right(i) != linearDecay(heldRight, frames, i)) {
            return ::testing::AssertionFailure() << "frame " << i << " is (" << block.left(i) << ", "
                                                 << block.right(i) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// Frames [from, from + 64) hold counter frames first.. faded in.
::testing::AssertionResult fadesIn(const Block& block, size_t from, int64_t first) {
    // Counter frame first + i is scaled by fade-in gain i, with nothing crossfaded in; used where
    // audio starts from silence or after a decay.
    for (size_t i = 0; i < 64; ++i) {
        const float left = counterSample(counterLeft(first + static_cast<int64_t>(i))) * kFadeIn[i];
        const float right = counterSample(counterRight(first + static_cast<int64_t>(i))) * kFadeIn[i];
        if (block.left(from + i) != left || block.right(from + i) != right) {
            return ::testing::AssertionFailure() << "fade-in frame " << i << " is " << block.left(from + i)
                                                 << ", expected " << left;
        }
    }
    return ::testing::AssertionSuccess();
}

class PlayerEngine : public PlayerTest {};

TEST_F(PlayerEngine, AudioStartsOnTheThirdCallAfterTheOpenWithAFadeIn) {
    auto player = makePlayer();
    std::vector<float> sentinel(2 * kBlock, 7.0f);
    EXPECT_FALSE(player->renderStereo(sentinel.data(), false, kBlock, 1.0f));
    for (float v : sentinel) ASSERT_EQ(v, 7.0f);

    MemoryAudio* object = makeCounter(10 * kRate);
    player->openMemoryObject(object);
    player->play();
    // First call: the open completes, the loaded event is queued and the duration is known, but no
    // audio yet.
    EXPECT_FALSE(render(*player).wrote);  // completes the open
    EXPECT_EQ(player->pollEvent(), playerEvent::loaded);
    EXPECT_EQ(player->durationMs(), 10000.0);
    EXPECT_FALSE(render(*player).wrote);  // takes play; the first read is requested

    // Third call: the first read has arrived, so the block starts at counter frame 0 with the
    // fade-in and the position is 512 frames, at 48 frames per millisecond.
    const Block third = render(*player);
    ASSERT_TRUE(third.wrote);
    EXPECT_EQ(third.left(0), 0.0f);
    EXPECT_TRUE(fadesIn(third, 0, 0));
    EXPECT_TRUE(holdsCounter(third, 64, kBlock - 64, 64));
    EXPECT_DOUBLE_EQ(player->positionMs(), 512.0 * (1.0 / 48.0));

    const Block fourth = render(*player);
    EXPECT_TRUE(holdsCounter(fourth, 0, kBlock, 512));
    EXPECT_DOUBLE_EQ(player->positionMs(), 1024.0 * (1.0 / 48.0));
    EXPECT_FALSE(player->isBuffering());
    player.reset();
    dropObject(object);
}

TEST_F(PlayerEngine, PauseFadesOutThenStopsAndPlayFadesInAtASoughtTarget) {
    CounterPlayback p;
    // The block after the first audible one continues seamlessly at frame 512.
    const Block second = render(*p.player);
    ASSERT_TRUE(holdsCounter(second, 0, kBlock, 512));

    p.player->pause();
    // Pause fades frames 1024..1087 out over 64 frames, writes zeros for the rest of the block,
    // and the next call reports no output.
    const Block paused = render(*p.player);
    ASSERT_TRUE(paused.wrote);
    for (size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(paused.left(i), counterSample(counterLeft(1024 + static_cast<int64_t>(i))) * kFadeOut[i]) << i;
        ASSERT_EQ(paused.right(i), counterSample(counterRight(1024 + static_cast<int64_t>(i))) * kFadeOut[i]) << i;
    }
    EXPECT_TRUE(allZero(paused, 64, kBlock - 64));
    EXPECT_FALSE(render(*p.player).wrote);
    EXPECT_FALSE(p.player->isPlaybackOn());

    // A seek while paused, then play: the fade-in starts at the target.
    p.player->jumpToMs(5000.0);
    // A jump while paused moves the reported position at once, even though no render has taken it
    // yet.
    EXPECT_EQ(p.player->positionMs(), 5000.0);
    EXPECT_FALSE(render(*p.player).wrote);
    p.player->play();
    const Block resumed = renderUntilAudio(*p.player);
    ASSERT_TRUE(resumed.wrote);
    // 5000 ms at 48 frames per ms is counter frame 240000; the fade-in starts there and full
    // counter frames follow from 240064.
    EXPECT_TRUE(fadesIn(resumed, 0, 240000));
    EXPECT_TRUE(holdsCounter(resumed, 64, kBlock - 64, 240064));
}

TEST_F(PlayerEngine, JumpToAHeldTargetCrossfadesFromTheHeldFrame) {
    CounterPlayback p;
    const Block before = render(*p.player);
    // The last frame of the previous block is the held frame the jump crossfades from.
    const float heldLeft = before.left(kBlock - 1);
    const float heldRight = before.right(kBlock - 1);

    // The target is already in the buffered window, so the jump crossfades in the same block and
    // never buffers.
    p.player->jumpToMs(100.0);  // frame 4800, inside the first read
    const Block jumped = render(*p.player);
    ASSERT_TRUE(jumped.wrote);
    for (size_t i = 0; i < 64; ++i) {
        const int64_t n = 4800 + static_cast<int64_t>(i);
        ASSERT_EQ(jumped.left(i), counterSample(counterLeft(n)) * kFadeIn[i] + heldLeft * kFadeOut[i]) << i;
        ASSERT_EQ(jumped.right(i), counterSample(counterRight(n)) * kFadeIn[i] + heldRight * kFadeOut[i]) << i;
    }
    EXPECT_TRUE(holdsCounter(jumped, 64, kBlock - 64, 4864));
    EXPECT_FALSE(p.player->isBuffering());
}

TEST_F(PlayerEngine, JumpToATargetNotHeldDecaysBuffersAndFadesInThere) {
    CounterPlayback p;
    const Block before = render(*p.player);
    p.player->jumpToMs(8000.0);  // frame 384000, far beyond the window
    const Block jumped = render(*p.player);
    ASSERT_TRUE(jumped.wrote);
    // A target outside the window cannot be played yet: the block linearly decays the held frame
    // to near zero while the read is requested, and playback stays on.
    EXPECT_TRUE(decaysFrom(jumped, before.left(kBlock - 1), before.right(kBlock - 1)));
    EXPECT_TRUE(p.player->isBuffering());
    EXPECT_TRUE(p.player->isPlaybackOn());

    // The next block has the read: a fade-in from frame 384000 (8000 ms) with no crossfade,
    // because the decay already ended the old sound.
    const Block arrived = render(*p.player);
    ASSERT_TRUE(arrived.wrote);
    EXPECT_TRUE(fadesIn(arrived, 0, 384000));
    EXPECT_TRUE(holdsCounter(arrived, 64, kBlock - 64, 384064));
    EXPECT_FALSE(p.player->isBuffering());
}

TEST_F(PlayerEngine, JumpWithStopDecaysTheHeldFrameThenStops) {
    CounterPlayback p;
    const Block before = render(*p.player);
    // The second argument stops playback: the flag drops at once, one decay block is still
    // written, then the player is silent with its position at the target.
    p.player->jumpToMs(100.0, true);
    EXPECT_FALSE(p.player->isPlaybackOn());
    const Block stopped = render(*p.player);
    ASSERT_TRUE(stopped.wrote);
    EXPECT_TRUE(decaysFrom(stopped, before.left(kBlock - 1), before.right(kBlock - 1)));
    EXPECT_FALSE(render(*p.player).wrote);
    EXPECT_EQ(p.player->positionMs(), 100.0);
    p.player->play();
    const Block resumed = renderUntilAudio(*p.player);
    EXPECT_TRUE(fadesIn(resumed, 0, 4800));
}

TEST_F(PlayerEngine, AVolumeChangeRampsOverTheNextBlockAsStepVolumeComputesIt) {
    CounterPlayback p;
    // The volume goes from 1.0 to 0.5 in this call, so the block ramps by -0.5/512 per frame
    // exactly as stepVolumeStereo computes it; the whole vector is compared for equality.
    const Block ramped = render(*p.player, kBlock, 0.5f);
    std::vector<float> input(2 * kBlock), expected(2 * kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
        input[2 * i] = counterSample(counterLeft(512 + static_cast<int64_t>(i)));
        input[2 * i + 1] = counterSample(counterRight(512 + static_cast<int64_t>(i)));
    }
    Quarrytone::stepVolumeStereo(input.data(), expected.data(), 1.0f, -0.5f / 512.0f, kBlock);
    EXPECT_EQ(ramped.samples, expected);

    // The new volume holds from then on.
    const Block steady = render(*p.player, kBlock, 0.5f);
    for (size_t i = 0; i < kBlock; ++i) {
        ASSERT_EQ(steady.left(i), counterSample(counterLeft(1024 + static_cast<int64_t>(i))) * 0.5f);
    }
}

TEST_F(PlayerEngine, AnUnderrunDecaysAndAudioFadesBackInWhenFramesArrive) {
    auto player = makePlayer();
    // The writer declares the size, so the frames present are not the end.
    MemoryAudio* object = makeGrowingCounter(3 * kBlock + 10);
    MemoryAudio::setSize(object, 10 * kRate);
    ASSERT_TRUE(openAndComplete(*player, object));
    player->play();
    ASSERT_TRUE(renderUntilAudio(*player).wrote);
    render(*player);
    const Block last = render(*player);
    ASSERT_TRUE(holdsCounter(last, 0, kBlock, 1024));

    // 10 frames left: the block cannot be made and decays from the held frame.
    const Block dry = render(*player);
    ASSERT_TRUE(dry.wrote);
    EXPECT_TRUE(decaysFrom(dry, last.left(kBlock - 1), last.right(kBlock - 1)));
    // Playback stays on while starved, but the engine writes nothing until frames arrive.
    EXPECT_FALSE(render(*player).wrote);
    EXPECT_TRUE(player->isPlaybackOn());

    // The appended frames start right after the existing ones; playback resumes with a fade-in at
    // frame 1536, where the decayed block would have started, so no frames were skipped.
    MemoryAudio::append(object, counterBlock(3 * kBlock + 10, 20000), 20000);
    const Block back = renderUntilAudio(*player);
    ASSERT_TRUE(back.wrote);
    EXPECT_TRUE(fadesIn(back, 0, 3 * kBlock));
    EXPECT_TRUE(holdsCounter(back, 64, kBlock - 64, 3 * kBlock + 64));
    player.reset();
    dropObject(object);
}

TEST_F(PlayerEngine, TheLastBlockHoldsTheTracksLastFramesFadedThenZeros) {
    // 20 full blocks plus 300 frames, so the last block holds 236 plain frames and the track's
    // final 64 frames faded out (236 + 64 = 300).
    constexpr int32_t kFrames = 20 * kBlock + 300;
    CounterPlayback p(kFrames);
    for (int b = 1; b < 20; ++b) ASSERT_TRUE(holdsCounter(render(*p.player), 0, kBlock, b * 512));
    const Block last = render(*p.player);
    ASSERT_TRUE(last.wrote);
    EXPECT_TRUE(holdsCounter(last, 0, 236, 20 * 512));
    for (size_t i = 0; i < 64; ++i) {
        const int64_t n = 20 * 512 + 236 + static_cast<int64_t>(i);
        ASSERT_EQ(last.left(236 + i), counterSample(counterLeft(n)) * kFadeOut[i]) << i;
    }
    EXPECT_TRUE(allZero(last, 300, kBlock - 300));
    // The end-of-file flag is taken once; a second take reports false.
    EXPECT_TRUE(p.player->takeEndOfFile());
    EXPECT_FALSE(p.player->takeEndOfFile());
    EXPECT_FALSE(p.player->isPlaybackOn());
    EXPECT_FALSE(render(*p.player).wrote);
}

TEST_F(PlayerEngine, RepeatAtEndWrapsToFrameZeroWithAnEightFrameDeclick) {
    constexpr int32_t kFrames = 20 * kBlock + 300;
    CounterPlayback p(kFrames);
    // With repeat on, the same track end wraps instead of ending.
    p.player->repeatAtEnd = true;
    for (int b = 1; b < 20; ++b) render(*p.player);
    const Block wrap = render(*p.player);
    ASSERT_TRUE(holdsCounter(wrap, 0, 300, 20 * 512));
    const float lastLeft = counterSample(counterLeft(kFrames - 1));
    const float lastRight = counterSample(counterRight(kFrames - 1));
    // After frame 299 (the track's last frame), frames 0..7 are blended with that last frame at
    // weights k/8 for k = 1..8, so frame 7 is already at full weight.
    for (int k = 1; k <= 8; ++k) {
        const float w = static_cast<float>(k) / 8.0f;
        const size_t at = 300 + static_cast<size_t>(k) - 1;
        ASSERT_EQ(wrap.left(at), counterSample(counterLeft(k - 1)) * w + lastLeft * (1.0f - w)) << k;
        ASSERT_EQ(wrap.right(at), counterSample(counterRight(k - 1)) * w + lastRight * (1.0f - w)) << k;
    }
    // From index 308 the block holds plain counter frames starting at 8; the block used 300 end
    // frames plus 212 from the start, so the position is 212 frames.
    EXPECT_TRUE(holdsCounter(wrap, 308, kBlock - 308, 8));
    EXPECT_FALSE(p.player->takeEndOfFile());
    EXPECT_TRUE(p.player->isPlaybackOn());
    EXPECT_DOUBLE_EQ(p.player->positionMs(), 212.0 * (1.0 / 48.0));
    EXPECT_TRUE(holdsCounter(render(*p.player), 0, kBlock, 212));
}

// Frame numbers of a reverse block, checked to fall by one per frame (the
// interpolating path recovers them within 1e-3 of a count, apart from frames
// where L wraps).
::testing::AssertionResult fallsByOne(const Block& block, int64_t& expected) {
    // The left channel divided by kSampleScale recovers the counter's low 15 bits; want & 0x7FFF
    // gives the same for the expected frame.
    for (size_t i = 0; i < block.samples.size() / 2; ++i) {
        const double left = block.left(i) / kSampleScale;
        const int64_t want = expected - static_cast<int64_t>(i);
        // At 0 and 0x7FFF the left value jumps across the whole range, so an interpolated sample
        // there can land anywhere between; e.g. want 32768 masks to 0 and is skipped.
        if ((want & 0x7FFF) == 0x7FFF || (want & 0x7FFF) == 0) continue;
        if (std::fabs(left - static_cast<double>(want & 0x7FFF)) > 1e-3) {
            return ::testing::AssertionFailure() << "frame " << i << " recovers " << left << ", expected "
                                                 << (want & 0x7FFF) << " (counter " << want << ")";
        }
    }
    // Advancing expected by the block length lets consecutive calls check one continuous
    // descending run across blocks.
    expected -= static_cast<int64_t>(block.samples.size() / 2);
    return ::testing::AssertionSuccess();
}

TEST_F(PlayerEngine, ReversePlaysTheCounterBackwardsAndReadsAhead) {
    CounterPlayback p;
    // The jump is out of the window, so one block decays and the next fades in at 240000; the
    // following block holds 240512.
    p.player->jumpToMs(5000.0);  // frame 240000, not held: one block decays
    ASSERT_TRUE(render(*p.player).wrote);
    ASSERT_TRUE(fadesIn(renderUntilAudio(*p.player), 0, 240000));
    const Block forward = render(*p.player);
    ASSERT_TRUE(holdsCounter(forward, 0, kBlock, 240512));

    p.player->setBackwards(true);
    EXPECT_TRUE(p.player->isReverse());
    render(*p.player);  // the turn
    // Negative means unset: the first checked block supplies its own starting frame, since the
    // turn block is not checked.
    int64_t expected = -1;
    // 3.5 s backwards: far past the window the jump read, so backward reads
    // must keep it filled ahead of the position.
    for (int b = 0; b < 330; ++b) {
        const Block block = render(*p.player);
        ASSERT_TRUE(block.wrote) << b;
        if (expected < 0) expected = block.frame(0);
        ASSERT_TRUE(fallsByOne(block, expected)) << "block " << b;
        // The position must stay inside the buffered window every block, which only holds if
        // backward reads keep refilling ahead of it.
        const int32_t position = Access::positionFrame(*p.player);
        ASSERT_LE(Access::windowStart(*p.player), position) << b;
        ASSERT_GE(Access::windowEnd(*p.player), position) << b;
    }
    EXPECT_LT(expected, 240000 - 3 * 48000);
}

TEST_F(PlayerEngine, ReverseFromTheStartPlaysTheLeadInThenStopsOrTurns) {
    for (bool forwardAtStart : {false, true}) {
        SCOPED_TRACE(forwardAtStart);
        CounterPlayback p;
        p.player->forwardAtStart = forwardAtStart;
        // The first block played frames 0..511, so reversing starts near frame 512 and runs into
        // the lead-in before frame 0.
        p.player->setBackwards(true);
        int blocks = 0;
        bool turned = false;
        for (; blocks < 200; ++blocks) {
            const Block block = render(*p.player);
            if (!block.wrote) break;
            if (forwardAtStart && !p.player->isReverse()) {
                turned = true;
                break;
            }
        }
        // 512 frames plus 48000 frames of lead-in at 512 per block is about 95 blocks, hence the
        // 90..100 bounds.
        if (!forwardAtStart) {
            // 512 frames back to 0, then the second of lead-in silence.
            EXPECT_GT(blocks, 90);
            EXPECT_LT(blocks, 100);
            // Stopped at the range start; the last block written ended within a block of it.
            EXPECT_NEAR(Access::positionFrame(*p.player), Access::rangeStart(*p.player), 1);
            EXPECT_EQ(Access::rangeStart(*p.player), -48000);
            EXPECT_NEAR(p.player->positionMs(), -1000.0, 512.0 / 48.0);
            EXPECT_TRUE(p.player->isPlaybackOn());
            EXPECT_TRUE(p.player->isReverse());
        } else {
            // Turned forward at the start: rendering continues until frame 2048, and the last
            // block's frames must still be rising.
            ASSERT_TRUE(turned);
            // Forwards again through the lead-in, into the counter.
            Block block;
            for (int b = 0; b < 200 && Access::positionFrame(*p.player) < 2048; ++b) block = render(*p.player);
            ASSERT_TRUE(block.wrote);
            EXPECT_GT(block.frame(kBlock - 1), block.frame(kBlock - 2));
        }
    }
}

TEST_F(PlayerEngine, WrongKindNaNVolumeAndRateZeroKeepTheCommandsForTheNextValidCall) {
    auto player = makePlayer();
    MemoryAudio* object = makeCounter(10 * kRate);
    ASSERT_TRUE(openAndComplete(*player, object));
    auto& shared = SharedAccess::shared(*player);
    player->play();
    // The play command is posted but not yet taken; every refused render below must leave it in
    // the ring.
    const uint32_t posted = SharedAccess::writeCounter(shared);

    std::vector<float> stems[4];
    float* outputs[4];
    for (int s = 0; s < 4; ++s) {
        stems[s].assign(2 * kBlock, 0.0f);
        outputs[s] = stems[s].data();
    }
    const float volumes[4] = {1, 1, 1, 1};
    // Stem rendering on this player, a NaN or infinite volume, and a zero render rate are each
    // refused before commands are read.
    EXPECT_FALSE(player->renderStems(outputs, false, kBlock, volumes));
    EXPECT_FALSE(render(*player, kBlock, std::numeric_limits<float>::quiet_NaN()).wrote);
    EXPECT_FALSE(render(*player, kBlock, std::numeric_limits<float>::infinity()).wrote);
    player->renderSampleRate = 0;
    EXPECT_FALSE(render(*player).wrote);
    // Still exactly one command unconsumed, playback not started, and no lock left held by the
    // refused calls.
    EXPECT_EQ(SharedAccess::consumed(shared) + 1, posted);
    EXPECT_FALSE(Access::playing(*player));
    EXPECT_EQ(SharedAccess::lock(shared), 0u);

    // With a valid rate the next render takes the pending play.
    player->renderSampleRate = kRate;
    render(*player);
    EXPECT_EQ(SharedAccess::consumed(shared), posted);
    EXPECT_TRUE(Access::playing(*player));
    EXPECT_TRUE(renderUntilAudio(*player).wrote);
    player.reset();
    dropObject(object);
}

TEST_F(PlayerEngine, LongCallsRunInStepsSampleExactAndAllocateNothingWhileStretching) {
    CounterPlayback p;
    // One call for 100000 frames runs internally in steps yet stays sample-exact from frame 512
    // onwards.
    const Block whole = render(*p.player, 100000);
    ASSERT_TRUE(whole.wrote);
    EXPECT_TRUE(holdsCounter(whole, 0, 100000, 512));

    // At speed 0.3 the stretcher is in the path; 20 warm-up blocks let it make its records before
    // the counted call.
    p.player->playbackSpeed = 0.3;
    for (int i = 0; i < 20; ++i) render(*p.player);
    Block slow;
    slow.samples.assign(200000, 0.0f);
    {
        AllocationScope scope;
        slow.wrote = p.player->renderStereo(slow.samples.data(), false, 100000, 1.0f);
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_TRUE(slow.wrote);
    // The last 1000 frames of the long call are not silent, so the steps kept producing audio to
    // the end of the call.
    EXPECT_GT(Quarrytone::peakAbs(slow.samples.data() + 199000, 1000), 0.0f);
}

TEST_F(PlayerEngine, OpeningThePlayingCountZeroObjectAgainPlaysItFromFrameZero) {
    auto player = makePlayer();
    // The trailing arguments make an object that belongs to its reader, which is what reopening
    // the same playing object exercises.
    MemoryAudio* object = makeCounter(10 * kRate, kRate, 0, 0);  // belongs to its reader
    player->openMemoryObject(object);
    player->play();
    ASSERT_TRUE(renderUntilAudio(*player).wrote);
    for (int i = 0; i < 10; ++i) render(*player);

    // Reopening the object that is already playing reloads it and restarts at frame 0 with a fresh
    // fade-in.
    player->openMemoryObject(object);
    player->play();
    render(*player);
    // The error code is streamed only to explain a failure.
    EXPECT_EQ(player->pollEvent(), playerEvent::loaded) << player->lastErrorCode();
    const Block again = renderUntilAudio(*player);
    ASSERT_TRUE(again.wrote);
    EXPECT_TRUE(fadesIn(again, 0, 0));
    EXPECT_TRUE(holdsCounter(again, 64, kBlock - 64, 64));
}

TEST_F(PlayerEngine, ALiveSourceNearIntMaxPlaysToTheRangeEndAndStops) {
    auto player = makePlayer();
    constexpr int32_t kObjectFrames = 30000;
    MemoryAudio* object = makeCounter(kObjectFrames);
    auto* pair = new ScriptedPcmProviderPair();
    pair->objects = {object};
    // Source frames are offset so the object's last frame sits just below INT_MAX: object frame f
    // is source frame INT_MAX - 30000 + f.
    pair->frameOffset = static_cast<int64_t>(INT_MAX) - kObjectFrames;
    pair->live = true;
    pair->bufferedEnd = 0.0f;
    Access::setStreamPair(*player, pair);
    player->open("scripted://live");
    render(*player);
    ASSERT_EQ(player->pollEvent(), playerEvent::loaded);
    // A live source has no duration (-1) and its range reaches INT_MAX.
    EXPECT_EQ(player->durationMs(), -1.0);
    EXPECT_EQ(Access::rangeEnd(*player), INT_MAX);

    Access::seek(*player, INT_MAX - 20000);
    player->play();
    Block block = renderUntilAudio(*player);
    ASSERT_TRUE(block.wrote);
    // INT_MAX - 20000 maps to object frame 10000, so frame 100 of the first audible block holds
    // counter 10100.
    EXPECT_EQ(block.frame(100), 10000 + 100);  // object frame 10000 is source INT_MAX - 20000
    int blocks = 1;
    while (render(*player).wrote && blocks < 100) ++blocks;
    // 20000 frames are 39 full blocks plus one partial, 40 blocks in all, before the range end
    // stops playback.
    EXPECT_EQ(blocks, 20000 / 512 + 1);
    EXPECT_TRUE(player->takeEndOfFile());
    EXPECT_FALSE(player->isPlaybackOn());
    // The position lands exactly on INT_MAX, with no overflow past the range end.
    EXPECT_EQ(Access::positionFrame(*player), INT_MAX);
    player.reset();
    dropObject(object);
}

TEST_F(PlayerEngine, BufferSecondsSelectInlineProvidersOrAreClamped) {
    struct Row {
        uint32_t argument;
        uint32_t stored;
        bool inlineProviders;
    };
    // 0 is stored as 1 and selects inline providers; 1 rises to 2; values above 60 are clamped to
    // 60, even near the uint32 limit.
    for (const Row& row : {Row{0, 1, true}, Row{1, 2, false}, Row{2, 2, false}, Row{30, 30, false},
                           Row{61, 60, false}, Row{4000000000u, 60, false}}) {
        AdvancedAudioPlayer player(kRate, 0, row.argument, 0, 0.501f, 2.0f, false);
        EXPECT_EQ(Access::bufferSeconds(player), row.stored) << row.argument;
        EXPECT_EQ(Access::inlineProviders(player), row.inlineProviders) << row.argument;
        // Without cached points there are 3 slots and 12 request nodes, four per slot.
        EXPECT_EQ(Access::slotCount(player), 3);
        EXPECT_EQ(Access::requestNodeCount(player), 12);
    }
    // Five cached points add five slots, 8 in all, and 32 request nodes, still four per slot.
    AdvancedAudioPlayer cached(kRate, 5, 2, 0, 0.501f, 2.0f, false);
    EXPECT_EQ(Access::slotCount(cached), 8);
    EXPECT_EQ(Access::requestNodeCount(cached), 32);
}

// Files and URLs go to the stream pair: a source that cannot be opened ends in
// loadFailed with the decoder's code, and the player stays silent.
TEST_F(PlayerEngine, StreamSourcesThatCannotOpenFailWithTheDecodersCode) {
    auto player = makePlayer();
    const struct {
        const char* path;
        int32_t code;
    } rows[] = {{"/tmp/quarrytone-no-such-song.wav", 1006},
                {"https://127.0.0.1:1/a.mp3", 1015},  // no temporary folder to download into
                {"memory://audiofile.12345", 1001}};
    // One player takes each source in turn; each failed open must leave it silent for the next.
    for (const auto& row : rows) {
        player->open(row.path);
        player->play();
        EXPECT_FALSE(render(*player).wrote);
        // The failure event is reported by the helper and then again by pollEvent, and the code is
        // the decoder's.
        EXPECT_EQ(renderUntilOpenEnds(*player), playerEvent::loadFailed) << row.path;
        EXPECT_EQ(player->pollEvent(), playerEvent::loadFailed) << row.path;
        EXPECT_EQ(player->lastErrorCode(), row.code) << row.path;
        EXPECT_FALSE(render(*player).wrote);
        EXPECT_FALSE(render(*player).wrote);
    }
}

// The counting allocator sees nothing in the render calls (the open's
// completion included) or in the transport and position calls, at speed 1 and
// 1.25, across seeks, pauses and the end of the track.
TEST_F(PlayerEngine, RenderAndControlCallsAllocateNothing) {
    // Speed 1.25 runs through the stretcher, speed 1 does not, so both render paths are counted.
    for (double speed : {1.0, 1.25}) {
        SCOPED_TRACE(speed);
        auto player = makePlayer();
        player->playbackSpeed = speed;
        MemoryAudio* object = makeCounter(4 * kRate);
        // The stretcher makes its records on its first stretching steps.
        ASSERT_TRUE(openAndComplete(*player, object));
        player->play();
        // The warm-up plays, jumps back and pauses, so everything that allocates on first use is
        // made outside the counted scope.
        for (int i = 0; i < 50; ++i) render(*player);
        player->jumpToMs(0.0);
        player->pause();
        render(*player);
        render(*player);

        std::vector<float> out(2 * kBlock);
        size_t allocations = 0;
        {
            AllocationScope scope;
            player->openMemoryObject(object);
            player->renderStereo(out.data(), false, kBlock, 1.0f);  // completes the open
            player->play();
            for (int i = 0; i < 100; ++i) player->renderStereo(out.data(), false, kBlock, 1.0f);
            player->seekFraction(0.5);
            player->jumpToMs(1000.0);
            for (int i = 0; i < 20; ++i) player->renderStereo(out.data(), false, kBlock, 0.7f);
            player->pause();
            player->renderStereo(out.data(), false, kBlock, 1.0f);
            player->togglePlay();
            // 3800 ms is 200 ms before the end of the 4 s track; the loop renders until playback
            // stops at the end, at most 200 blocks.
            player->jumpToMs(3800.0);
            player->setBackwards(false);
            for (int i = 0; i < 200 && player->isPlaybackOn(); ++i) {
                player->renderStereo(out.data(), false, kBlock, 1.0f);
            }
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_TRUE(player->takeEndOfFile());
        player.reset();
        dropObject(object);
    }
}

TEST_F(PlayerEngine, PoolBuffersReturnAfterACloseAndAfterDestruction) {
    const int64_t baseline = poolBytesInUse();
    MemoryAudio* object = makeCounter(10 * kRate);
    {
        auto player = makePlayer();
        ASSERT_TRUE(openAndComplete(*player, object));
        player->playbackSpeed = 1.25;
        player->play();
        for (int i = 0; i < 100; ++i) render(*player);
        // Playback at 1.25 holds pool buffers beyond the baseline.
        EXPECT_GT(poolBytesInUse(), baseline);
        // A failing open still closes the playing source, and all its buffers return to the pool.
        player->open(nullptr);  // another source (which fails) closes this one
        EXPECT_EQ(renderUntilOpenEnds(*player), playerEvent::loadFailed);
        EXPECT_EQ(player->pollEvent(), playerEvent::loadFailed);
        EXPECT_EQ(poolBytesInUse(), baseline);

        ASSERT_TRUE(openAndComplete(*player, object));
        player->play();
        for (int i = 0; i < 100; ++i) render(*player);
    }
    // Destroying the player returns the buffers of the second open as well; the object is dropped
    // only after the player is gone.
    EXPECT_EQ(poolBytesInUse(), baseline);
    dropObject(object);
}

// A pool without threads or spare blocks, so that a test can use up every slot.
class PlayerEnginePool : public ::testing::Test {
protected:
    // Each test gets its own fresh pool, so exhausting it cannot affect other tests.
    void SetUp() override { useFreshSeamPool(); }
};

TEST_F(PlayerEnginePool, AnExhaustedPoolDecaysTheBlockAndPlaybackResumesOnceBuffersAreFree) {
    auto player = makePlayer();
    MemoryAudio* object = makeCounter(10 * kRate);
    ASSERT_TRUE(openAndComplete(*player, object));
    player->play();
    ASSERT_TRUE(renderUntilAudio(*player).wrote);
    const Block before = render(*player);

    std::vector<float*> claimed;
    while (float* buffer = BufferPool::acquire(32768)) claimed.push_back(buffer);
    // With no buffer the block decays from the held frame, and the following call writes nothing
    // while playback stays on.
    const Block starved = render(*player);
    ASSERT_TRUE(starved.wrote);
    EXPECT_TRUE(decaysFrom(starved, before.left(kBlock - 1), before.right(kBlock - 1)));
    EXPECT_FALSE(render(*player).wrote);

    for (float* buffer : claimed) BufferPool::release(buffer);
    const Block resumed = renderUntilAudio(*player);
    ASSERT_TRUE(resumed.wrote);
    // Once the buffers are released, audio fades back in at frame 1024, where the starved block
    // would have started.
    EXPECT_TRUE(fadesIn(resumed, 0, 1024));
    player.reset();
    dropObject(object);
    // With the player and object gone, the pool must hold no buffers or pending work.
    EXPECT_TRUE(poolIsIdle());
}

}  // namespace
