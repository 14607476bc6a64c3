// What the player tells a host about its source, without taking an event: the
// state (idle, loading, playing, paused, ended, failed) with a failure's code,
// and starvation, the audio it could not play in time. Scripted provider pairs
// on the engine's thread make every case certain: results held back (a read in
// flight), results that say the data has not arrived, a source whose data ends
// early.

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "kit/player/playerEngine.h"
#include "support/AllocationCounter.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;
using Quarrytone::playerState;

constexpr double kBlockMs = kBlock * 1000.0 / kRate;

class PlayerState : public PlayerTest {
protected:
    void TearDown() override {
        player.reset();
        for (MemoryAudio* object : objects) dropObject(object);
    }
    // A scripted source of `frames` counter frames at 48 kHz through the stream
    // pair; `bufferSeconds` 0 makes the engine's providers inline. The open is
    // not completed.
    ScriptedPcmProviderPair& openScripted(int32_t frames, uint32_t bufferSeconds = 2, int32_t openError = 0) {
        player = makePlayer(kRate, false, bufferSeconds);
        objects.push_back(makeCounter(frames));
        auto* pair = new ScriptedPcmProviderPair();
        pair->objects = {objects.back()};
        pair->errorCode = openError;
        Access::setStreamPair(*player, pair);
        player->open("scripted://source");
        return *pair;
    }
    // Renders until a block holds audio; false when none did within `limit`.
    bool renderUntilSound(int limit = 50) {
        for (int i = 0; i < limit; ++i)
            if (render(*player).wrote) return true;
        return false;
    }
    // Renders `blocks` blocks; how many of them the player reported as starving.
    int renderCountingStarvation(int blocks) {
        int starving = 0;
        for (int i = 0; i < blocks; ++i) {
            render(*player);
            starving += player->isStarving() ? 1 : 0;
        }
        return starving;
    }

    std::unique_ptr<AdvancedAudioPlayer> player;
    std::vector<MemoryAudio*> objects;
};

// Idle, loading, paused, playing, ended; the end stays told after
// takeEndOfFile took its flag, until a jump or a play leaves it.
TEST_F(PlayerState, TheStateFollowsTheSourceFromIdleToTheEnd) {
    player = makePlayer();
    EXPECT_EQ(player->state(), playerState::idle);
    objects.push_back(makeCounter(kRate / 2));
    player->openMemoryObject(objects.back());
    EXPECT_EQ(player->state(), playerState::loading);
    render(*player);  // completes the open
    EXPECT_EQ(player->state(), playerState::paused);
    player->play();
    EXPECT_EQ(player->state(), playerState::playing);
    for (int i = 0; i < 200 && player->isPlaybackOn(); ++i) {
        render(*player);
        EXPECT_FALSE(player->isStarving());
    }
    EXPECT_EQ(player->state(), playerState::ended);
    EXPECT_TRUE(player->takeEndOfFile());
    EXPECT_EQ(player->state(), playerState::ended);
    EXPECT_EQ(player->failureCode(), 0);
    EXPECT_EQ(player->starvedMs(), 0.0);

    player->jumpToMs(0.0);
    render(*player);
    EXPECT_EQ(player->state(), playerState::paused);
    player->play();
    EXPECT_EQ(player->state(), playerState::playing);
    EXPECT_TRUE(renderUntilSound());
    EXPECT_EQ(Quarrytone::playerStateName(player->state()), std::string("playing"));
}

// A failed open and a source that fails while playing both say failed, with
// their code and the reader's cause; the next open starts over.
TEST_F(PlayerState, FailuresSayFailedWithTheirCodeUntilTheNextOpen) {
    struct Row {
        const char* name;
        int32_t openError;  // 0: the open succeeds
        bool stalled;       // else an error result
        int32_t code;
        const char* cause;  // the reader's, and what failureCause tells
        playerEvent event;
    };
    const Row rows[] = {
        {"an open the source refuses", 2000, false, 2000, "", playerEvent::loadFailed},
        {"a download that stopped", 0, true, 3, "the server closed the connection after 1000 of 4000 bytes",
         playerEvent::readError},
        {"a source that cannot be decoded further", 0, false, 1014, "", playerEvent::readError},
        {"a stream whose segment kept failing", 0, false, 3, "segment http://127.0.0.1/s3.ts failed after 3 attempts",
         playerEvent::readError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        objects.clear();
        ScriptedPcmProviderPair& pair = openScripted(10 * kRate, 2, row.openError);
        render(*player);
        player->play();
        if (row.openError == 0) {
            ASSERT_TRUE(renderUntilSound());
            EXPECT_EQ(player->state(), playerState::playing);
            EXPECT_STREQ(player->failureCause(), "");
            pair.nextErrorCode = row.code;
            pair.nextFailureCause = row.cause;
            (row.stalled ? pair.nextStalled : pair.nextError) = true;
            // Taken with the next result, which comes as the position moves on.
            for (int i = 0; i < 500 && player->state() != playerState::failed; ++i) render(*player);
        }
        EXPECT_EQ(player->state(), playerState::failed);
        EXPECT_EQ(player->failureCode(), row.code);
        EXPECT_STREQ(AdvancedAudioPlayer::statusText(player->failureCode()),
                     AdvancedAudioPlayer::statusText(row.code));
        EXPECT_STREQ(player->failureCause(), row.cause);
        EXPECT_EQ(player->pollEvent(), row.event);
        if (row.openError == 0) {
            // A later failure of the same source keeps the first one's cause.
            pair.nextFailureCause = "a later failure";
            pair.nextError = true;
            for (int i = 0; i < 500 && pair.nextError; ++i) render(*player);
            EXPECT_STREQ(player->failureCause(), row.cause);
        }

        pair.errorCode = 0;
        player->open("scripted://next");
        EXPECT_EQ(player->state(), playerState::loading);
        EXPECT_EQ(player->failureCode(), 0);
        EXPECT_STREQ(player->failureCause(), "");
        render(*player);
        EXPECT_EQ(player->state(), playerState::paused);
    }
}

// Starvation is a playing step that lacked source frames once the source was
// heard. Each row gets a 10 s source that has started playing, does
// something, and tells whether the blocks that follow starve.
TEST_F(PlayerState, StarvationIsAudioThatWasNotThereInTime) {
    struct Row {
        const char* name;
        void (*act)(AdvancedAudioPlayer&, ScriptedPcmProviderPair&);
        bool starves;
    };
    const Row rows[] = {
        {"a read still in flight when the frames held ran out",
         [](AdvancedAudioPlayer&, ScriptedPcmProviderPair& pair) { pair.holdResults = true; }, true},
        {"reads that say the data has not arrived",
         [](AdvancedAudioPlayer&, ScriptedPcmProviderPair& pair) { pair.dataMissing = true; }, true},
        {"the source's data ends early (its own end, not a late read)",
         [](AdvancedAudioPlayer&, ScriptedPcmProviderPair& pair) { pair.dataEnd = 3 * kRate; }, false},
        {"paused while nothing arrives",
         [](AdvancedAudioPlayer& player, ScriptedPcmProviderPair& pair) {
             pair.holdResults = true;
             player.pause();
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        objects.clear();
        ScriptedPcmProviderPair& pair = openScripted(10 * kRate);
        render(*player);
        player->play();
        // The wait for the first read is not starvation.
        pair.holdResults = true;
        EXPECT_EQ(renderCountingStarvation(20), 0);
        pair.holdResults = false;
        ASSERT_TRUE(renderUntilSound());
        EXPECT_EQ(player->starvedMs(), 0.0);

        row.act(*player, pair);
        // About 1 s is held ahead of the position: 300 blocks run past it.
        const int starving = renderCountingStarvation(300);
        if (!row.starves) {
            EXPECT_EQ(starving, 0);
            EXPECT_EQ(player->starvedMs(), 0.0);
            continue;
        }
        EXPECT_GT(starving, 100);
        EXPECT_TRUE(player->isStarving());
        EXPECT_NEAR(player->starvedMs(), starving * kBlockMs, 1e-6);
        EXPECT_EQ(player->state(), playerState::playing);
        EXPECT_EQ(player->failureCode(), 0);

        // The data comes: playback goes on from where it stopped, the count stays.
        pair.holdResults = false;
        pair.dataMissing = false;
        const double starved = player->starvedMs();
        ASSERT_TRUE(renderUntilSound());
        EXPECT_FALSE(player->isStarving());
        EXPECT_EQ(renderCountingStarvation(20), 0);
        EXPECT_EQ(player->starvedMs(), starved);
    }
}

// The source's early end: once its duration follows, the track ends, and
// nothing of the wait before counted as starvation.
TEST_F(PlayerState, ASourceWhoseDataEndsEarlyEndsWithoutStarving) {
    ScriptedPcmProviderPair& pair = openScripted(10 * kRate);
    pair.dataEnd = kRate;
    render(*player);
    player->play();
    ASSERT_TRUE(renderUntilSound());
    EXPECT_EQ(renderCountingStarvation(200), 0);
    pair.nextDurationFrames = kRate;
    for (int i = 0; i < 50 && player->state() == playerState::playing; ++i) render(*player);
    EXPECT_EQ(player->state(), playerState::ended);
    EXPECT_EQ(player->starvedMs(), 0.0);
}

// A source whose data ends before its duration: the read that finds the end
// cuts the duration to the frames delivered, and the track ends with its last
// frame whether the position is still short of it or already there (a data
// end on a block boundary: the position stands on the new range end and no
// production reaches it). Every frame comes once, in order, up to the last.
TEST_F(PlayerState, TheTrackEndsWithTheLastFrameTheSourceGave) {
    for (const int32_t end : {48000, 96 * static_cast<int32_t>(kBlock), 96 * static_cast<int32_t>(kBlock) + 100}) {
        SCOPED_TRACE(end);
        TearDown();
        objects.clear();
        ScriptedPcmProviderPair& pair = openScripted(10 * kRate);
        pair.dataEnd = end;
        render(*player);
        player->play();
        // Frames heard: runs of at least 8 consecutive source frames (faded
        // frames name no frame of their own). A run that starts at or before
        // the last frame heard is a replay.
        int64_t last = -1;
        int64_t previous = -2;
        int run = 0;
        int replays = 0;
        const auto take = [&](const Block& block) {
            if (!block.wrote) return;
            for (size_t i = 0; i < kBlock; ++i) {
                const int64_t frame = block.frame(i);
                run = frame == previous + 1 ? run + 1 : 1;
                previous = frame;
                if (run == 8 && frame - 7 <= last) ++replays;
                if (run >= 8) last = std::max(last, frame);
            }
        };
        for (int i = 0; i < 200; ++i) take(render(*player));
        pair.nextDurationFrames = end;
        for (int i = 0; i < 50 && player->state() == playerState::playing; ++i) take(render(*player));
        EXPECT_EQ(player->state(), playerState::ended);
        EXPECT_EQ(player->starvedMs(), 0.0);
        EXPECT_LE(last, end - 1);
        EXPECT_GE(last, end - 1 - 64);  // the fade at the end
        EXPECT_EQ(replays, 0);
    }
}

// A read waits in its worker for data still arriving only when the engine
// holds too little ahead for its next steps, for what those need; inline
// providers never wait.
TEST_F(PlayerState, ReadsWaitForTheirDataOnlyWhenTheNextStepsNeedIt) {
    for (uint32_t bufferSeconds : {2u, 0u}) {
        SCOPED_TRACE(bufferSeconds);
        TearDown();
        objects.clear();
        ScriptedPcmProviderPair& pair = openScripted(10 * kRate, bufferSeconds);
        render(*player);
        player->play();
        for (int i = 0; i < 100; ++i) render(*player);
        const std::vector<Quarrytone::pcmReadRequest> requests = pair.commits();
        ASSERT_GT(requests.size(), 3u);
        if (bufferSeconds == 0) {
            for (const auto& request : requests) EXPECT_EQ(request.waitFrames, 0);
            continue;
        }
        // The first read, into an empty window: a step of 512 frames (and 2 the
        // resampler may look ahead) plus the smallest read (an eighth of a second).
        EXPECT_EQ(requests[0].waitFrames, 514 + kRate / 8);
        // Later reads with the window filled do not wait.
        for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].waitFrames, 0) << i;
        // Nothing held: the next read waits for that much.
        Access::setWindow(*player, Access::positionFrame(*player), 0);
        pair.read().pending = false;
        Access::issueReadRequest(*player);
        EXPECT_EQ(pair.commits().back().waitFrames, 514 + kRate / 8);
    }
}

// The render steps that starve, and the state getters, allocate nothing.
TEST_F(PlayerState, StarvingStepsAndTheStateAllocateNothing) {
    ScriptedPcmProviderPair& pair = openScripted(10 * kRate);
    render(*player);
    player->play();
    ASSERT_TRUE(renderUntilSound());
    std::vector<float> out(2 * kBlock);
    size_t allocations = 0;
    int starving = 0;
    {
        AllocationScope scope;
        pair.holdResults = true;
        for (int i = 0; i < 200; ++i) {
            player->renderStereo(out.data(), false, kBlock, 1.0f);
            starving += player->isStarving();
            starving += player->state() == playerState::failed;
            starving += player->failureCode() != 0;
            starving += player->starvedMs() < 0.0;
        }
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(starving, 0);
    pair.holdResults = false;
}

}  // namespace
