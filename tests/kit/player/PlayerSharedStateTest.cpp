// The shared block outside the ring: what reset restores and what it keeps,
// the texts it copies, the open lock words, the saturating position
// conversions and the replaceable sleep.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "tests/kit/player/PlayerSharedStateTestAccess.h"

namespace {

using namespace Quarrytone;
using Access = playerSharedStateTestAccess;

// Every field is moved off its reset value, reset runs once, and each field is then checked.
TEST(PlayerSharedState, ResetRestoresTrackValuesAndKeepsRingLockAndOpenValues) {
    auto state = std::make_unique<playerSharedState>();
    playerTrackInfo& t = state->trackInfo;

    // Ring contents and counters, lock and the values an open owns.
    ASSERT_TRUE(state->post([] {
        playerCommandCopy copy;
        copy.set(playCommand{});
        return copy;
    }()));
    Access::setLock(*state, playerOpenLock::opening);
    state->lastEventReturned = 10;
    t.jogMs = 12.0;
    t.framesPerMs = 44.1;
    t.msPerFrame = 1.0 / 44.1;
    t.leadInSeconds = 3;
    t.errorCode = 1005;
    // The published event is one of the kept values: t.event() must still return loadFailed
    // afterwards.
    t.publishEvent(playerEvent::loadFailed);
    t.isHls = true;

    // Everything reset restores, set away from its reset value.
    state->positionMs = 1.0;
    state->displayPositionMs = 2.0;
    state->positionFraction = 0.5f;
    state->syncOffsetMs = 3.0;
    t.positionMs = 4.0;
    t.leadingSilenceMs = 5.0;
    t.soundEndMs = 6.0;
    t.msToSyncedStart = 7.0;
    t.msToDeferredCommand = 8.0;
    t.bufferedStart = 0.25f;
    t.bufferedEnd = 0.75f;
    t.beatInBar = 2.5f;
    t.downloadRate = 99;
    t.durationMs = 10000.0;
    t.durationFrames = 441000;
    t.msSinceBeat = 100.0;
    t.quantumPhase = 0.5;
    t.quantumBeats = 4.0;
    t.bendRatio = 1.5f;
    t.rangeStartFrame = -44100;
    t.rangeEndFrame = 441000;
    t.publishDownloadedFilePath("/tmp/file");
    // All 4 stems get texts, and reset must empty every one of them to "".
    for (int stem = 0; stem < 4; ++stem) t.setStemText(stem, "drums", "#ff0000");
    state->endOfFile = true;
    state->playing = true;
    state->playIntent = true;
    state->slipping = true;
    state->scratching = true;
    state->reverse = true;
    state->looping = true;
    t.buffering = true;
    t.stems = true;
    t.live = true;

    state->reset();

    EXPECT_EQ(state->positionMs, 0.0);
    EXPECT_EQ(state->displayPositionMs, 0.0);
    EXPECT_EQ(state->positionFraction, 0.0f);
    EXPECT_EQ(state->syncOffsetMs, 0.0);
    EXPECT_EQ(t.positionMs, 0.0);
    EXPECT_EQ(t.leadingSilenceMs, 0.0);
    EXPECT_EQ(t.soundEndMs, 0.0);
    EXPECT_EQ(t.msToSyncedStart, 0.0);
    EXPECT_EQ(t.msToDeferredCommand, 0.0);
    EXPECT_EQ(t.bufferedStart, 0.0f);
    EXPECT_EQ(t.bufferedEnd, 0.0f);
    EXPECT_EQ(t.beatInBar, 0.0f);
    EXPECT_EQ(t.downloadRate, 0);
    EXPECT_EQ(t.durationMs, 0.0);
    EXPECT_EQ(t.durationFrames, 0);
    // Not every reset value is zero. Ms since beat and quantum phase go to -1, the same marks the
    // engine publishes with no tempo; bend ratio goes to 1 and the range end to INT_MAX.
    EXPECT_EQ(t.msSinceBeat, -1.0);
    EXPECT_EQ(t.quantumPhase, -1.0);
    EXPECT_EQ(t.quantumBeats, 0.0);
    EXPECT_EQ(t.bendRatio, 1.0f);
    EXPECT_EQ(t.rangeStartFrame, 0);
    EXPECT_EQ(t.rangeEndFrame, INT_MAX);
    // Reset leaves the path pointer null rather than pointing at an empty string.
    EXPECT_EQ(t.downloadedFilePath.load(), nullptr);
    for (int stem = 0; stem < 4; ++stem) {
        EXPECT_STREQ(t.stemNames[stem], "");
        EXPECT_STREQ(t.stemColors[stem], "");
    }
    EXPECT_FALSE(state->endOfFile.load());
    EXPECT_FALSE(state->playing || state->playIntent || state->slipping || state->scratching ||
                 state->reverse || state->looping);
    EXPECT_FALSE(t.buffering || t.stems || t.live);

    // Kept: the ring (a reset under posting threads must not rewind it), the
    // lock and the values the open and the engine own.
    EXPECT_EQ(Access::writeCounter(*state), 1u);
    EXPECT_EQ(Access::slotCode(*state, 0), static_cast<int32_t>(playerCommandType::play));
    EXPECT_EQ(Access::lock(*state), playerOpenLock::opening);
    EXPECT_EQ(state->lastEventReturned.load(), 10);
    EXPECT_EQ(t.jogMs, 12.0);
    EXPECT_EQ(t.framesPerMs, 44.1);
    EXPECT_EQ(t.msPerFrame, 1.0 / 44.1);
    EXPECT_EQ(t.leadInSeconds, 3u);
    EXPECT_EQ(t.errorCode, 1005);
    EXPECT_EQ(t.event(), playerEvent::loadFailed);
    EXPECT_TRUE(t.isHls);
}

TEST(PlayerSharedState, StemTextsAndTheDownloadedPathAreCutToTheirBuffers) {
    auto state = std::make_unique<playerSharedState>();
    playerTrackInfo& t = state->trackInfo;
    const std::string longName(300, 'n');
    const std::string longColor(50, 'c');
    t.setStemText(0, longName.c_str(), longColor.c_str());
    t.setStemText(1, "vocals", nullptr);
    t.setStemText(4, "ignored", "ignored");
    t.setStemText(-1, "ignored", "ignored");
    // Names are cut to 127 characters and colors to 31, so 300 'n' keep 127 and 50 'c' keep 31.
    // Only indices 0 to 3 are written: 4 and -1 change nothing, a null color becomes "", and stem
    // 2 was never set.
    EXPECT_EQ(std::string(t.stemNames[0]), std::string(127, 'n'));
    EXPECT_EQ(std::string(t.stemColors[0]), std::string(31, 'c'));
    EXPECT_STREQ(t.stemNames[1], "vocals");
    EXPECT_STREQ(t.stemColors[1], "");
    EXPECT_STREQ(t.stemNames[2], "");

    // The path is a copy: the provider's string may go away.
    std::string path = "/tmp/QuarrytoneAAP/file17";
    t.publishDownloadedFilePath(path.c_str());
    path.assign(path.size(), 'x');
    // The text was copied at publish time, so overwriting the caller's string afterwards leaves
    // the published path as it was.
    EXPECT_STREQ(t.downloadedFilePath.load(), "/tmp/QuarrytoneAAP/file17");
    const std::string longPath(5000, 'p');
    t.publishDownloadedFilePath(longPath.c_str());
    // A path longer than the buffer keeps only kDownloadedPathBytes - 1 characters.
    EXPECT_EQ(std::string(t.downloadedFilePath.load()), std::string(playerTrackInfo::kDownloadedPathBytes - 1, 'p'));
    // A null path publishes a null pointer, the same state reset leaves.
    t.publishDownloadedFilePath(nullptr);
    EXPECT_EQ(t.downloadedFilePath.load(), nullptr);
}

// tryOpenLock moves the lock only from the state it is told to expect. While opening, a move from
// idle fails. markOpenRequested moves it to openRequested, which also blocks idle-to-rendering.
// releaseOpenLock returns it to idle.
TEST(PlayerSharedState, OpenLockMovesOnlyFromTheExpectedState) {
    auto state = std::make_unique<playerSharedState>();
    EXPECT_EQ(state->readOpenLock(), playerOpenLock::idle);
    EXPECT_TRUE(state->tryOpenLock(playerOpenLock::idle, playerOpenLock::opening));
    EXPECT_FALSE(state->tryOpenLock(playerOpenLock::idle, playerOpenLock::rendering));
    state->markOpenRequested();
    EXPECT_EQ(state->readOpenLock(), playerOpenLock::openRequested);
    EXPECT_FALSE(state->tryOpenLock(playerOpenLock::idle, playerOpenLock::rendering));
    state->releaseOpenLock();
    EXPECT_TRUE(state->tryOpenLock(playerOpenLock::idle, playerOpenLock::rendering));
    state->releaseOpenLock();
    EXPECT_EQ(state->readOpenLock(), playerOpenLock::idle);

    // The render call counter is checked apart from the lock: two calls read back as 2.
    state->countRenderCall();
    state->countRenderCall();
    EXPECT_EQ(state->renderCallCount(), 2u);
}

// Both conversions cut toward zero, saturate at their type's limits and map NaN to 0. The unsigned
// one sends every negative value to 0. 4294967294.5 fits only the unsigned range, so it gives
// INT32_MAX and 4294967294.
TEST(PlayerSharedState, PositionConversionsSaturateInsteadOfOverflowing) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double value;
        int32_t int32;
        uint32_t uint32;
    };
    const Row rows[] = {
        {0.0, 0, 0u},
        {1.9, 1, 1u},
        {-1.9, -1, 0u},
        {2147483646.7, 2147483646, 2147483646u},
        {2147483647.0, INT32_MAX, 2147483647u},
        {1e12, INT32_MAX, UINT32_MAX},
        {-2147483648.0, INT32_MIN, 0u},
        {-1e12, INT32_MIN, 0u},
        {4294967294.5, INT32_MAX, 4294967294u},
        {inf, INT32_MAX, UINT32_MAX},
        {-inf, INT32_MIN, 0u},
        {nan, 0, 0u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(saturatingInt32(row.value), row.int32);
        EXPECT_EQ(saturatingUInt32(row.value), row.uint32);
    }
    // framesFromMs multiplies and then saturates: 1000 * 44.1 = 44100, while -1e9 * 44.1 =
    // -4.41e10 falls below INT32_MIN.
    EXPECT_EQ(framesFromMs(1000.0, 44.1), 44100);
    EXPECT_EQ(framesFromMs(1e12, 44.1), INT32_MAX);
    EXPECT_EQ(framesFromMs(-1e9, 44.1), INT32_MIN);
    // clampToInt32 does the same for 64-bit integers.
    EXPECT_EQ(clampToInt32(int64_t{INT32_MAX} + 20000), INT32_MAX);
    EXPECT_EQ(clampToInt32(int64_t{INT32_MIN} - 1), INT32_MIN);
    EXPECT_EQ(clampToInt32(-5), -5);
}

// Shared with countingSleep, so the test can total what playerSleep asked for without waiting.
std::atomic<uint32_t> sleptMs{0};
void countingSleep(uint32_t ms) { sleptMs += ms; }

TEST(PlayerSharedState, SleepsGoThroughTheReplaceableFunction) {
    sleptMs = 0;
    // setPlayerSleepFunction returns the function it replaces. It is kept here to put back at the
    // end, so later tests sleep as before.
    const playerSleepFunction before = setPlayerSleepFunction(&countingSleep);
    playerSleep(20);
    playerSleep(30);
    EXPECT_EQ(sleptMs.load(), 50u);
    // Passing nullptr puts the default back and still returns the replaced countingSleep.
    EXPECT_EQ(setPlayerSleepFunction(nullptr), &countingSleep);
    playerSleep(1);  // the default sleeps for real
    EXPECT_EQ(sleptMs.load(), 50u);
    setPlayerSleepFunction(before);

    // atomicFetchAdd returns the value before the add and wraps modulo 2^32: 0xFFFFFFFF + 2 ends
    // at 1.
    std::atomic<uint32_t> word{0xFFFFFFFFu};
    EXPECT_EQ(atomicFetchAdd(word, 2), 0xFFFFFFFFu);
    EXPECT_EQ(word.load(), 1u);
}

}  // namespace
