// The player object: what each control call posts and sets, what it refuses,
// the full ring, the getters and beat calculations, the status texts, and the
// open's bounded wait for the open lock.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/kit/player/PlayerTestSupport.h"

namespace {

using namespace qt::test;
using Quarrytone::playerCommandCopy;
using Quarrytone::playerCommandType;
using Quarrytone::playerOpenLock;
using Quarrytone::playerSharedState;
using Quarrytone::playerTrackInfo;
namespace q = Quarrytone;
using Access = playerSharedStateTestAccess;

// Non-finite inputs for the refusal matrix; every row marked nonFinite must refuse both.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A loaded 10 s source at 44.1 kHz as the control calls see it: published
// values only (no render calls).
void publishTrack(playerSharedState& s) {
    // At 44.1 frames per ms, 1000 ms is frame 44100 and the 10000 ms duration is 441000 frames.
    // The range starts at -44100, one second before frame 0, which is why msIsInsideRange accepts
    // -1000 ms.
    playerTrackInfo& t = s.trackInfo;
    t.framesPerMs = 44.1;
    t.msPerFrame = 1.0 / 44.1;
    t.durationMs = 10000.0;
    t.durationFrames = 441000;
    t.rangeStartFrame = -44100;
    t.rangeEndFrame = 441000;
}

// Gives each test a player whose track values are published but which has had no render call.
// Every posted command therefore stays in the ring, where the accessors can read it.
class AdvancedAudioPlayerControl : public PlayerTest {
protected:
    void SetUp() override {
        player = makePlayer();
        publishTrack(shared());
    }
    playerSharedState& shared() { return Access::shared(*player); }
    playerCommandCopy latest() { return Access::latest(shared()); }
    uint32_t posted() { return Access::writeCounter(shared()); }

    std::unique_ptr<AdvancedAudioPlayer> player;
};

// ---------------------------------------------------------------------------
// What each call posts: the code and every payload field, with distinct values.

struct PostRow {
    const char* name;
    std::function<void(AdvancedAudioPlayer&, playerSharedState&)> call;
    playerCommandType code;
    // Null for codes without a payload; otherwise it reads the posted payload by its command type.
    std::function<void(const playerCommandCopy&)> check;
};

// A fresh player per row, so the ring holds exactly the one command the call posts. Arguments use
// distinct values, so a field copied to the wrong place or two swapped arguments show as a
// mismatch.
TEST_F(AdvancedAudioPlayerControl, EveryCallPostsItsCodeWithItsArgumentsInPayloadOrder) {
    const std::vector<PostRow> rows = {
        {"play", [](auto& p, auto&) { p.play(); }, playerCommandType::play, nullptr},
        {"playSynced", [](auto& p, auto&) { p.playSynced(); }, playerCommandType::playSynced, nullptr},
        {"playSynced on HLS plays at once", [](auto& p, auto& s) { s.trackInfo.isHls = true; p.playSynced(); },
         playerCommandType::play, nullptr},
        {"playSyncedFromMs", [](auto& p, auto&) { p.playSyncedFromMs(1234.5); }, playerCommandType::playSyncedFromMs,
         [](auto& c) { EXPECT_EQ(c.template payload<q::playSyncedFromMsCommand>().ms, 1234.5); }},
        {"pause", [](auto& p, auto&) { p.pause(0.25f, 77); }, playerCommandType::pause,
         [](auto& c) {
             const auto pause = c.template payload<q::pauseCommand>();
             EXPECT_EQ(pause.decelerateSeconds, 0.25f);
             EXPECT_EQ(pause.slipMs, 77);
         }},
        {"pause with NaN deceleration pauses at once", [](auto& p, auto&) { p.pause(NAN, 0); },
         playerCommandType::pause,
         [](auto& c) { EXPECT_EQ(c.template payload<q::pauseCommand>().decelerateSeconds, 0.0f); }},
        {"pause on HLS drops deceleration and slip",
         [](auto& p, auto& s) { s.trackInfo.isHls = true; p.pause(2.0f, 300); }, playerCommandType::pause,
         [](auto& c) {
             EXPECT_EQ(c.template payload<q::pauseCommand>().decelerateSeconds, 0.0f);
             EXPECT_EQ(c.template payload<q::pauseCommand>().slipMs, 0);
         }},
        {"togglePlay while playing", [](auto& p, auto& s) { s.playing = true; p.togglePlay(); },
         playerCommandType::pause, [](auto& c) { EXPECT_EQ(c.template payload<q::pauseCommand>().slipMs, 0); }},
        {"togglePlay while paused", [](auto& p, auto&) { p.togglePlay(); }, playerCommandType::play, nullptr},
        {"resync while playing", [](auto& p, auto& s) { s.playing = true; p.resync(); },
         playerCommandType::playSynced, nullptr},
        {"adoptDownloadedFile", [](auto& p, auto&) { p.adoptDownloadedFile(); },
         playerCommandType::adoptDownloadedFile, nullptr},
        {"seekFraction", [](auto& p, auto&) { p.seekFraction(0.25); }, playerCommandType::jump,
         [](auto& c) {
             // 0.25 of the 10000 ms duration is 2500 ms, and a plain seek sets none of the jump
             // flags.
             const auto jump = c.template payload<q::jumpCommand>();
             EXPECT_EQ(jump.ms, 2500.0);
             EXPECT_FALSE(jump.stop || jump.synchronised || jump.ownQuantum || jump.waitForQuantum || jump.deferred);
         }},
        {"jumpToMs", [](auto& p, auto&) { p.jumpToMs(1500.25, true, true, false, true); }, playerCommandType::jump,
         [](auto& c) {
             const auto jump = c.template payload<q::jumpCommand>();
             EXPECT_EQ(jump.ms, 1500.25);
             EXPECT_TRUE(jump.stop);
             EXPECT_TRUE(jump.synchronised);
             EXPECT_FALSE(jump.ownQuantum);
             EXPECT_TRUE(jump.waitForQuantum);
             EXPECT_FALSE(jump.deferred);
         }},
        {"precacheMs", [](auto& p, auto&) { p.precacheMs(2500.5, 9); }, playerCommandType::precache,
         [](auto& c) {
             EXPECT_EQ(c.template payload<q::precacheCommand>().ms, 2500.5);
             EXPECT_EQ(c.template payload<q::precacheCommand>().id, 9);
         }},
        {"loopFromMs", [](auto& p, auto&) { p.loopFromMs(1000.0, 500.0, true, 4, true, 3, true, false); },
         playerCommandType::loop,
         [](auto& c) {
             // Start 1000 ms × 44.1 = frame 44100; the end is start plus length, 1500 ms × 44.1 =
             // 66150.
             const auto loop = c.template payload<q::loopCommand>();
             EXPECT_EQ(loop.startFrame, 44100);
             EXPECT_EQ(loop.endFrame, 66150);
             EXPECT_EQ(loop.repetitions, 3);
             EXPECT_EQ(loop.id, 4);
             EXPECT_TRUE(loop.synchronised);
             EXPECT_TRUE(loop.jumpToStart);
             EXPECT_TRUE(loop.ownQuantum);
             EXPECT_FALSE(loop.waitForQuantum);
             EXPECT_FALSE(loop.deferred);
         }},
        {"loopRangeMs", [](auto& p, auto&) { p.loopRangeMs(2000.0, 3000.0, false, 5, false, 7, false, true); },
         playerCommandType::loop,
         [](auto& c) {
             // 2000 and 3000 ms become frames 88200 and 132300. The last argument, the only true
             // flag here, becomes waitForQuantum; the other flags stay false.
             const auto loop = c.template payload<q::loopCommand>();
             EXPECT_EQ(loop.startFrame, 88200);
             EXPECT_EQ(loop.endFrame, 132300);
             EXPECT_EQ(loop.repetitions, 7);
             EXPECT_EQ(loop.id, 5);
             EXPECT_FALSE(loop.synchronised || loop.jumpToStart || loop.ownQuantum || loop.deferred);
             EXPECT_TRUE(loop.waitForQuantum);
         }},
        {"loopRangeMs lowers its end to the duration", [](auto& p, auto&) { p.loopRangeMs(1000.0, 20000.0); },
         playerCommandType::loop,
         [](auto& c) { EXPECT_EQ(c.template payload<q::loopCommand>().endFrame, 441000); }},
        {"loopFromMs with a huge length ends at the duration, not as a loop exit",
         [](auto& p, auto&) { p.loopFromMs(0.0, 1e12); }, playerCommandType::loop,
         [](auto& c) {
             // A 1e12 ms length is clamped to durationFrames 441000 rather than reaching INT_MAX,
             // the end that leaveLoop posts to leave a loop.
             EXPECT_EQ(c.template payload<q::loopCommand>().startFrame, 0);
             EXPECT_EQ(c.template payload<q::loopCommand>().endFrame, 441000);
         }},
        {"leaveLoop", [](auto& p, auto& s) { s.looping = true; s.trackInfo.rangeStartFrame = 0; p.leaveLoop(true); },
         playerCommandType::loop,
         [](auto& c) {
             // The exit loop starts at -44100 although rangeStartFrame was set to 0, so its start
             // does not come from the published range. Its end is INT_MAX, its id 255, with no
             // repetitions, and the true argument becomes synchronised.
             const auto loop = c.template payload<q::loopCommand>();
             EXPECT_EQ(loop.startFrame, -44100);
             EXPECT_EQ(loop.endFrame, INT_MAX);
             EXPECT_EQ(loop.repetitions, 0);
             EXPECT_EQ(loop.id, 255);
             EXPECT_TRUE(loop.synchronised);
             EXPECT_FALSE(loop.jumpToStart || loop.ownQuantum || loop.waitForQuantum || loop.deferred);
         }},
        {"the active loop again, with jump, jumps to its start",
         [](auto& p, auto& s) {
             // The player is already looping over exactly the requested range (44100 to 66150).
             // Instead of a loop, the call posts a jump to the loop's start at 1000 ms that keeps
             // the quantum flags and does not stop.
             s.looping = true;
             s.trackInfo.rangeStartFrame = 44100;
             s.trackInfo.rangeEndFrame = 66150;
             p.loopFromMs(1000.0, 500.0, true, 4, true, 0, true, true);
         },
         playerCommandType::jump,
         [](auto& c) {
             const auto jump = c.template payload<q::jumpCommand>();
             EXPECT_EQ(jump.ms, 1000.0);
             EXPECT_FALSE(jump.stop);
             EXPECT_TRUE(jump.synchronised && jump.ownQuantum && jump.waitForQuantum);
         }},
        {"setBackwards", [](auto& p, auto&) { p.setBackwards(true, 300); }, playerCommandType::setBackwards,
         [](auto& c) {
             EXPECT_EQ(c.template payload<q::setBackwardsCommand>().slipMs, 300);
             EXPECT_TRUE(c.template payload<q::setBackwardsCommand>().reverse);
         }},
        {"nudgeRate", [](auto& p, auto&) { p.nudgeRate(0.125f, true, false, 250); }, playerCommandType::nudge,
         [](auto& c) {
             const auto nudge = c.template payload<q::nudgeCommand>();
             EXPECT_EQ(nudge.amount, 0.125f);
             EXPECT_EQ(nudge.ms, 250);
             EXPECT_TRUE(nudge.keepPitch);
             EXPECT_FALSE(nudge.faster);
         }},
        {"endNudge", [](auto& p, auto&) { p.endNudge(); }, playerCommandType::endNudge, nullptr},
        {"beginScratch", [](auto& p, auto&) { p.beginScratch(120, true); }, playerCommandType::beginScratch,
         [](auto& c) {
             EXPECT_EQ(c.template payload<q::beginScratchCommand>().slipMs, 120);
             EXPECT_TRUE(c.template payload<q::beginScratchCommand>().stop);
         }},
        {"finishScratch", [](auto& p, auto&) { p.finishScratch(true); }, playerCommandType::finishScratch,
         [](auto& c) { EXPECT_TRUE(c.template payload<q::finishScratchCommand>().restorePlay); }},
        {"scratchMove", [](auto& p, auto&) { p.scratchMove(-1.5, 0.375f); }, playerCommandType::scratchMove,
         [](auto& c) {
             EXPECT_EQ(c.template payload<q::scratchMoveCommand>().velocity, -1.5);
             EXPECT_EQ(c.template payload<q::scratchMoveCommand>().smoothing, 0.375f);
         }},
        // The call takes (ticks, mode, slip); the payload holds (ticks, slip, mode).
        {"touchPlatter", [](auto& p, auto&) { p.touchPlatter(1024, 2, 300); }, playerCommandType::touchPlatter,
         [](auto& c) {
             const auto touch = c.template payload<q::touchPlatterCommand>();
             EXPECT_EQ(touch.ticksPerTurn, 1024);
             EXPECT_EQ(touch.slipMs, 300);
             EXPECT_EQ(touch.mode, 2);
         }},
        {"releasePlatter", [](auto& p, auto&) { p.releasePlatter(0.75f, true); }, playerCommandType::releasePlatter,
         [](auto& c) {
             EXPECT_EQ(c.template payload<q::releasePlatterCommand>().release, 0.75f);
             EXPECT_TRUE(c.template payload<q::releasePlatterCommand>().synchronisedRestart);
         }},
        {"turnPlatter", [](auto& p, auto&) { p.turnPlatter(12, true, 0.0625f, 400, false); },
         playerCommandType::turnPlatter,
         [](auto& c) {
             const auto turn = c.template payload<q::turnPlatterCommand>();
             EXPECT_EQ(turn.bendAmount, 0.0625f);
             EXPECT_EQ(turn.bendMs, 400);
             EXPECT_EQ(turn.ticks, 12);
             EXPECT_TRUE(turn.keepPitch);
             EXPECT_FALSE(turn.parameterMode);
         }},
    };
    for (const PostRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto fresh = makePlayer();
        playerSharedState& s = Access::shared(*fresh);
        publishTrack(s);
        row.call(*fresh, s);
        // Exactly one write: no call posts a second command, and none is refused on this plain
        // source.
        ASSERT_EQ(Access::writeCounter(s), 1u);
        const playerCommandCopy command = Access::latest(s);
        EXPECT_EQ(command.code, row.code);
        if (row.check) row.check(command);
    }
}

// ---------------------------------------------------------------------------
// What each call sets on the caller's thread.

struct Flags {
    // The six flags the control calls write on the caller's thread, compared as one value so a
    // failing row shows every difference at once.
    bool playing, playIntent, slipping, scratching, reverse, looping;
    bool operator==(const Flags&) const = default;
};

Flags readFlags(const playerSharedState& s) {
    return {s.playing, s.playIntent, s.slipping, s.scratching, s.reverse, s.looping};
}

void writeFlags(playerSharedState& s, const Flags& f) {
    s.playing = f.playing;
    s.playIntent = f.playIntent;
    s.slipping = f.slipping;
    s.scratching = f.scratching;
    s.reverse = f.reverse;
    s.looping = f.looping;
}

// Lets gtest print both sides of a failed Flags comparison.
std::ostream& operator<<(std::ostream& out, const Flags& f) {
    return out << "playing " << f.playing << " intent " << f.playIntent << " slipping " << f.slipping
               << " scratching " << f.scratching << " reverse " << f.reverse << " looping " << f.looping;
}

// Each row starts a fresh player from the before flags, makes one call and compares all six flags
// straight after. No render call runs in between, so the values are what the call itself writes.
TEST_F(AdvancedAudioPlayerControl, CallsSetTheSharedFlagsAtOnce) {
    struct Row {
        const char* name;
        bool hls;
        Flags before;
        std::function<void(AdvancedAudioPlayer&)> call;
        Flags after;
    };
    //                     playing intent slipping scratching reverse looping
    const Flags none{false, false, false, false, false, false};
    // playSynced sets only the intent, since playing waits for the synced start, except on HLS
    // where it plays at once. jumpToMs with stop clears playing but keeps the intent. setBackwards
    // with slip sets slipping and reverse. loopFromMs and leaveLoop set and clear looping.
    const std::vector<Row> rows = {
        {"play", false, none, [](auto& p) { p.play(); }, {true, true, false, false, false, false}},
        {"playSynced", false, none, [](auto& p) { p.playSynced(); }, {false, true, false, false, false, false}},
        {"playSynced on HLS", true, none, [](auto& p) { p.playSynced(); }, {true, true, false, false, false, false}},
        {"playSyncedFromMs", false, {true, true, false, false, false, false},
         [](auto& p) { p.playSyncedFromMs(100.0); }, {false, true, false, false, false, false}},
        {"pause", false, {true, true, false, false, false, false}, [](auto& p) { p.pause(); }, none},
        {"jumpToMs with stop", false, {true, true, false, false, false, false},
         [](auto& p) { p.jumpToMs(100.0, true); }, {false, true, false, false, false, false}},
        {"jumpToMs without stop", false, {true, true, false, false, false, false},
         [](auto& p) { p.jumpToMs(100.0); }, {true, true, false, false, false, false}},
        {"setBackwards with slip", false, none, [](auto& p) { p.setBackwards(true, 300); },
         {false, false, true, false, true, false}},
        {"setBackwards without slip", false, {false, false, true, false, true, false},
         [](auto& p) { p.setBackwards(false, 0); }, none},
        {"beginScratch stopping, with slip", false, {true, true, false, false, false, false},
         [](auto& p) { p.beginScratch(120, true); }, {false, true, true, true, false, false}},
        {"beginScratch playing on, no slip", false, {true, true, false, false, false, false},
         [](auto& p) { p.beginScratch(0, false); }, {true, true, false, true, false, false}},
        {"scratchMove backwards", false, {false, true, false, true, false, false},
         [](auto& p) { p.scratchMove(-1.5, 0.5f); }, {true, true, false, true, true, false}},
        {"scratchMove forwards", false, {false, true, false, true, true, false},
         [](auto& p) { p.scratchMove(2.0, 0.5f); }, {true, true, false, true, false, false}},
        {"scratchMove at rest", false, {true, true, false, true, true, false},
         [](auto& p) { p.scratchMove(0.0, 0.5f); }, {false, true, false, true, true, false}},
        {"finishScratch restoring play", false, {false, true, true, true, true, false},
         [](auto& p) { p.finishScratch(true); }, {true, true, false, false, false, false}},
        {"finishScratch keeping the state", false, {false, true, true, true, true, false},
         [](auto& p) { p.finishScratch(false); }, {false, true, false, false, true, false}},
        {"touchPlatter in scratch mode", false, {true, true, false, false, false, false},
         [](auto& p) { p.touchPlatter(1024, 0, 300); }, {false, true, true, true, false, false}},
        {"touchPlatter in another mode", false, {true, true, false, false, false, false},
         [](auto& p) { p.touchPlatter(1024, 1, 300); }, {true, true, false, false, false, false}},
        {"releasePlatter while scratching", false, {false, true, false, true, true, false},
         [](auto& p) { p.releasePlatter(0.5f, false); }, {true, true, false, false, false, false}},
        {"releasePlatter while not scratching", false, {false, false, false, false, true, false},
         [](auto& p) { p.releasePlatter(0.5f, false); }, {false, false, false, false, true, false}},
        {"loopFromMs", false, none, [](auto& p) { p.loopFromMs(1000.0, 500.0); },
         {false, false, false, false, false, true}},
        {"leaveLoop", false, {false, false, false, false, false, true}, [](auto& p) { p.leaveLoop(); }, none},
    };
    // scratchMove sets playing from a non-zero velocity and reverse from its sign, and at rest
    // keeps the earlier direction. finishScratch(true) plays forward again and clears slip,
    // scratch and reverse. finishScratch(false) clears slip and scratch but keeps playing and
    // reverse. touchPlatter in mode 0 starts a scratch with slip, other modes change nothing.
    // releasePlatter changes flags only while scratching.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto fresh = makePlayer();
        playerSharedState& s = Access::shared(*fresh);
        publishTrack(s);
        s.trackInfo.isHls = row.hls;
        writeFlags(s, row.before);
        row.call(*fresh);
        EXPECT_EQ(readFlags(s), row.after);
    }
}

// Seeks write positionMs, displayPositionMs and positionFraction on the caller's thread, so the
// getters show the target before the engine has run.
TEST_F(AdvancedAudioPlayerControl, SeeksPublishThePositionBeforeAnyRenderCall) {
    player->seekFraction(0.5);
    EXPECT_EQ(player->positionMs(), 5000.0);
    EXPECT_EQ(player->displayPositionMs(), 5000.0);
    EXPECT_EQ(player->positionFraction(), 0.5f);
    player->jumpToMs(2500.0);
    EXPECT_EQ(player->positionMs(), 2500.0);
    EXPECT_EQ(player->positionFraction(), 0.25f);
    // Far outside the track: published without overflow (the engine clamps it).
    player->jumpToMs(-1e9);
    // -1e9 ms / 10000 ms gives a fraction of -100000, and positionSeconds reports 0 for a negative
    // position.
    EXPECT_EQ(player->positionFraction(), -100000.0f);
    EXPECT_EQ(player->positionSeconds(), 0u);
    player->jumpToMs(1e300);
    EXPECT_TRUE(std::isfinite(player->positionFraction()));
    // Without a duration the fraction is 0.
    shared().trackInfo.durationMs = 0.0;
    player->jumpToMs(700.0);
    EXPECT_EQ(player->positionFraction(), 0.0f);

    shared().syncOffsetMs = 12.5;
    player->resync();  // not playing: only the offset
    EXPECT_EQ(player->syncOffsetMs(), 0.0);
}

// ---------------------------------------------------------------------------
// Refusals: nothing of a refused call happens.

struct Snapshot {
    // Everything a refused call could touch: the ring's write counter, the six flags, and the
    // published position, display position, sync offset and fraction.
    uint32_t posted;
    Flags flags;
    double positionMs, displayPositionMs, syncOffsetMs;
    float positionFraction;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const playerSharedState& s) {
    return {Access::writeCounter(s), readFlags(s), s.positionMs, s.displayPositionMs, s.syncOffsetMs,
            s.positionFraction};
}

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
    return out << "posted " << s.posted << ", " << s.flags << ", position " << s.positionMs;
}

// Each row is tried in the cells it refuses (NaN, infinity, HLS, live), from two starting flag
// sets, and the whole snapshot must stay equal. The finite value is used in the control cell and
// also in the HLS and live cells, so there the source kind alone must cause the refusal.
TEST_F(AdvancedAudioPlayerControl, RefusedCallsChangeNeitherTheRingNorAnyFlag) {
    struct Row {
        const char* name;
        std::function<void(AdvancedAudioPlayer&, double)> call;
        double finite;  // a value the call accepts on a plain source
        // Which cells refuse: nonFinite for NaN and infinity, hls for an HLS source, live for a
        // live source. Only the two seeks refuse on live.
        bool nonFinite, hls, live;
    };
    const std::vector<Row> rows = {
        {"seekFraction", [](auto& p, double v) { p.seekFraction(v); }, 0.5, true, false, true},
        {"jumpToMs", [](auto& p, double v) { p.jumpToMs(v, true); }, 100.0, true, false, true},
        {"precacheMs", [](auto& p, double v) { p.precacheMs(v, 1); }, 100.0, true, true, false},
        {"loopFromMs start", [](auto& p, double v) { p.loopFromMs(v, 500.0, true); }, 100.0, true, true, false},
        {"loopFromMs length", [](auto& p, double v) { p.loopFromMs(100.0, v, true); }, 500.0, true, true, false},
        {"loopRangeMs start", [](auto& p, double v) { p.loopRangeMs(v, 3000.0); }, 1000.0, true, true, false},
        {"loopRangeMs end", [](auto& p, double v) { p.loopRangeMs(1000.0, v); }, 3000.0, true, true, false},
        {"leaveLoop", [](auto& p, double) { p.leaveLoop(); }, 0.0, false, true, false},
        {"playSyncedFromMs", [](auto& p, double v) { p.playSyncedFromMs(v); }, 100.0, false, true, false},
        {"setBackwards", [](auto& p, double) { p.setBackwards(true, 300); }, 0.0, false, true, false},
        {"nudgeRate", [](auto& p, double v) { p.nudgeRate(static_cast<float>(v), true, true, 100); }, 0.1, true,
         false, false},
        {"beginScratch", [](auto& p, double) { p.beginScratch(300, true); }, 0.0, false, true, false},
        {"scratchMove velocity", [](auto& p, double v) { p.scratchMove(v, 0.5f); }, -1.0, true, true, false},
        {"scratchMove smoothing", [](auto& p, double v) { p.scratchMove(-1.0, static_cast<float>(v)); }, 0.5, true,
         true, false},
        {"finishScratch", [](auto& p, double) { p.finishScratch(true); }, 0.0, false, true, false},
        {"touchPlatter", [](auto& p, double) { p.touchPlatter(1024, 0, 300); }, 0.0, false, true, false},
        {"turnPlatter", [](auto& p, double v) { p.turnPlatter(1, true, static_cast<float>(v), 100, false); }, 0.1,
         true, true, false},
        {"releasePlatter", [](auto& p, double v) { p.releasePlatter(static_cast<float>(v), true); }, 0.5, true, true,
         false},
    };
    enum class Cell { nan, inf, hls, live };
    // Two starting states, so that a write of either value shows.
    const Flags starts[] = {{false, false, false, false, false, true}, {true, true, true, true, true, false}};
    for (const Row& row : rows) {
        for (const Flags& start : starts) {
            // The plain cell posts: the matrix is not vacuous.
            {
                auto fresh = makePlayer();
                playerSharedState& s = Access::shared(*fresh);
                publishTrack(s);
                writeFlags(s, start);
                row.call(*fresh, row.finite);
                EXPECT_EQ(Access::writeCounter(s), 1u) << row.name << " did not post on a plain source";
            }
            for (Cell cell : {Cell::nan, Cell::inf, Cell::hls, Cell::live}) {
                const bool refuses = cell == Cell::hls    ? row.hls
                                     : cell == Cell::live ? row.live
                                                          : row.nonFinite;
                if (!refuses) continue;
                // The cell's index in the trace: 0 NaN, 1 infinity, 2 HLS, 3 live.
                SCOPED_TRACE(std::string(row.name) + " cell " + std::to_string(static_cast<int>(cell)));
                auto fresh = makePlayer();
                playerSharedState& s = Access::shared(*fresh);
                publishTrack(s);
                writeFlags(s, start);
                s.trackInfo.isHls = cell == Cell::hls;
                // A live source publishes a duration of -1 ms and INT_MAX frames.
                if (cell == Cell::live) {
                    s.trackInfo.live = true;
                    s.trackInfo.durationMs = -1.0;
                    s.trackInfo.durationFrames = INT_MAX;
                }
                // A non-default position, so a refused seek that still published its target would
                // show in the snapshot.
                s.positionMs = 321.0;
                const Snapshot before = snapshot(s);
                row.call(*fresh, cell == Cell::nan ? kNan : cell == Cell::inf ? kInf : row.finite);
                EXPECT_EQ(snapshot(s), before);
            }
        }
    }
}

// Each of these loops must post nothing and leave looping unset. 0.01 ms × 44.1 is 0.441 frames,
// and 12000 to 15000 ms has its end lowered to 10000 ms.
TEST_F(AdvancedAudioPlayerControl, LoopsThatEndAtOrBeforeTheirStartAreRefused) {
    const uint32_t before = posted();
    player->loopFromMs(1000.0, 0.0);
    player->loopFromMs(1000.0, -500.0);
    player->loopFromMs(1000.0, 0.01);   // less than one frame
    player->loopRangeMs(3000.0, 3000.0);
    player->loopRangeMs(3000.0, 1000.0);
    player->loopRangeMs(12000.0, 15000.0);  // the end lowered to the duration is below the start
    EXPECT_EQ(posted(), before);
    EXPECT_FALSE(player->isLooping());
}

// Fills the ring's 256 slots with endNudge, which changes no flag, and makes no render call to
// drain them. The four later calls are refused whole: play does not set playing, the loop does not
// set looping, and refusedCommands counts all four.
TEST_F(AdvancedAudioPlayerControl, A257thCommandWithoutARenderCallIsRefusedWithoutEffect) {
    for (int i = 0; i < 256; ++i) player->endNudge();
    ASSERT_EQ(posted(), 256u);
    const Snapshot before = snapshot(shared());
    player->play();
    player->jumpToMs(4000.0, true);
    player->loopFromMs(1000.0, 500.0);
    player->setBackwards(true, 100);
    EXPECT_EQ(snapshot(shared()), before);
    EXPECT_EQ(shared().refusedCommands(), 4u);
    EXPECT_FALSE(player->isPlaybackOn());
    EXPECT_FALSE(player->isLooping());
}

// ---------------------------------------------------------------------------
// Getters and beat calculations.

TEST_F(AdvancedAudioPlayerControl, GettersReadThePublishedValues) {
    // positionSeconds truncates 2999.9 ms to 2, gives 0 below zero and saturates at 0xFFFFFFFF for
    // 1e300. durationSeconds truncates 10999 ms to 10 and gives 0xFFFFFFFF for a live duration of
    // -1.
    playerTrackInfo& t = shared().trackInfo;
    shared().positionMs = -500.0;
    EXPECT_EQ(player->positionSeconds(), 0u);
    shared().positionMs = 2999.9;
    EXPECT_EQ(player->positionSeconds(), 2u);
    shared().positionMs = 1e300;
    EXPECT_EQ(player->positionSeconds(), 0xFFFFFFFFu);
    t.durationMs = 10999.0;
    EXPECT_EQ(player->durationSeconds(), 10u);
    t.durationMs = -1.0;  // live
    EXPECT_EQ(player->durationSeconds(), 0xFFFFFFFFu);

    // msToPendingStart gives the deferred command's 40 ms while the synced start is 0, and the
    // synced start's 90 ms once it is set.
    t.msToSyncedStart = 0.0;
    t.msToDeferredCommand = 40.0;
    EXPECT_EQ(player->msToPendingStart(), 40.0);
    t.msToSyncedStart = 90.0;
    EXPECT_EQ(player->msToPendingStart(), 90.0);

    // effectiveBpm is the track tempo times the speed: 120 × 1.25 = 150.
    player->trackBpm = 120.0;
    player->playbackSpeed = 1.25;
    EXPECT_EQ(player->effectiveBpm(), 150.0);

    // Slot 3 returns the text set here; slots 4 and 255 give null.
    t.setStemText(3, "vocals", "#00ff00");
    EXPECT_STREQ(player->stemName(3), "vocals");
    EXPECT_STREQ(player->stemColor(3), "#00ff00");
    EXPECT_EQ(player->stemName(4), nullptr);
    EXPECT_EQ(player->stemColor(255), nullptr);

    EXPECT_EQ(player->downloadedFilePath(), nullptr);
    t.publishDownloadedFilePath("/tmp/x/file1");
    EXPECT_STREQ(player->downloadedFilePath(), "/tmp/x/file1");

    // The range runs from -1000 ms (rangeStartFrame -44100 / 44.1) to the 10000 ms duration, both
    // ends included; on HLS even 0 ms is outside.
    EXPECT_TRUE(player->msIsInsideRange(-1000.0));
    EXPECT_TRUE(player->msIsInsideRange(10000.0));
    EXPECT_FALSE(player->msIsInsideRange(-1000.1));
    EXPECT_FALSE(player->msIsInsideRange(10000.1));
    t.isHls = true;
    EXPECT_FALSE(player->msIsInsideRange(0.0));

    // takeEndOfFile returns the flag and clears it, so a second call gives false.
    shared().endOfFile = true;
    EXPECT_TRUE(player->takeEndOfFile());
    EXPECT_FALSE(player->takeEndOfFile());
}

// The first poll after a publish reports the event; later polls give none until another event is
// published.
TEST_F(AdvancedAudioPlayerControl, PollEventReportsEachNewEventOnce) {
    playerTrackInfo& t = shared().trackInfo;
    EXPECT_EQ(player->pollEvent(), playerEvent::none);
    t.publishEvent(playerEvent::loadStarted);
    EXPECT_EQ(player->pollEvent(), playerEvent::loadStarted);
    EXPECT_EQ(player->pollEvent(), playerEvent::none);
    t.publishEvent(playerEvent::loaded);
    EXPECT_EQ(player->pollEvent(), playerEvent::loaded);
    EXPECT_EQ(player->pollEvent(), playerEvent::none);
    t.publishEvent(playerEvent::readError);
    t.publishEvent(playerEvent::cachedFileReady);  // only the latest is reported
    EXPECT_EQ(player->pollEvent(), playerEvent::cachedFileReady);
    EXPECT_EQ(player->pollEvent(), playerEvent::none);
}

// At 120 bpm a beat is 500 ms and a four-beat bar 2000 ms, counted from beatgridStartMs. beatInBar
// gives 1 to 4, so -1 ms falls on the fourth beat of the bar before the grid. A non-finite
// position gives 0.
TEST_F(AdvancedAudioPlayerControl, BeatInBarAndNearestBeatFollowTheGrid) {
    player->trackBpm = 120.0;  // beat 500 ms, bar 2000 ms
    struct BarRow {
        double grid, ms;
        int beat;
    };
    for (const BarRow& row : {BarRow{0, 0, 1}, BarRow{0, 1999, 4}, BarRow{0, 2000, 1}, BarRow{0, -1, 4},
                              BarRow{0, 500, 2}, BarRow{0, -2000, 1}, BarRow{100, 99, 4}, BarRow{100, 100, 1},
                              BarRow{-5, 0, 1}, BarRow{NAN, 0, 1}, BarRow{0, NAN, 0}, BarRow{0, INFINITY, 0}}) {
        SCOPED_TRACE(testing::Message() << "grid " << row.grid << " ms " << row.ms);
        player->beatgridStartMs = row.grid;
        EXPECT_EQ(player->beatInBar(row.ms), row.beat);
    }

    struct NearRow {
        double grid, ms;
        uint8_t beatNumber;
        double expected;
    };
    // beatNumber 0 snaps to any beat. 1 to 4 snap to that beat of a bar, at grid + (n - 1) × 500 +
    // k × 2000 ms.
    const NearRow nears[] = {
        {0, 750, 0, 1000},    // a tie goes to the later beat
        {0, 740, 0, 500},
        {0, 760, 0, 1000},
        {0, -260, 0, 0},      // -500 is nearer, raised by one beat
        {0, 1400, 1, 2000},   // beat 1 of the bars at 0 and 2000
        {0, 900, 1, 0},
        {0, 1000, 1, 2000},   // a tie: the later
        {0, 1400, 2, 500},    // beat 2 lies at 500 + k x 2000
        {0, 1600, 2, 2500},
        {0, 3100, 3, 3000},
        {0, 600, 4, 1500},    // before e = 1500: e - 2000 lies before the grid, so e
        {0, 4400, 4, 3500},
        {0, -700, 1, 0},      // 0 is nearer than -2000
        {0, -1900, 1, 0},     // -2000 nearer, raised by one bar
        {100, 300, 0, 100},
        {-1, 240, 0, 499},
        {-5, 240, 0, 0},      // a grid below -1 counts as 0
    };
    // A nearest beat before 0 ms is moved on by one beat, or one bar for a beat number. So -260 ms
    // snaps to -500 and becomes 0. With grid -1, the beat at -1 is nearer to 240 than 499 is, but
    // is raised to 499.
    for (const NearRow& row : nears) {
        SCOPED_TRACE(testing::Message() << "grid " << row.grid << " ms " << row.ms << " beat "
                                        << int(row.beatNumber));
        player->beatgridStartMs = row.grid;
        EXPECT_DOUBLE_EQ(player->nearestBeatMs(row.ms, row.beatNumber), row.expected);
    }

    // 9.99 bpm counts as no tempo: nearestBeatMs returns its input unchanged and beatInBar gives
    // 0.
    player->trackBpm = 9.99;  // no tempo
    EXPECT_EQ(player->nearestBeatMs(750.0, 0), 750.0);
    EXPECT_EQ(player->beatInBar(750.0), 0);
}

TEST_F(AdvancedAudioPlayerControl, PhaseDistanceIsTheNearerWayRoundTheQuantumInMs) {
    playerTrackInfo& t = shared().trackInfo;
    player->trackBpm = 120.0;
    player->quantumBeats = 4.0;
    t.quantumBeats = 4.0;
    // One quantum of 4 beats is 2000 ms; 0.2 of it is 400 ms.
    t.quantumPhase = 0.9;
    EXPECT_NEAR(player->phaseDistanceMs(0.1, 4.0), 400.0, 1e-9);
    t.quantumPhase = 0.1;
    EXPECT_NEAR(player->phaseDistanceMs(0.9, 4.0), -400.0, 1e-9);
    // A phase outside 0..1 counts as phase 0 in a quantum of 1 beat.
    t.quantumPhase = 0.25;
    EXPECT_NEAR(player->phaseDistanceMs(-1.0, 4.0), 0.0, 1e-9);
    // A longer given quantum is reduced to the player's: phase 0.1 of 8 beats
    // is 0.2 of 4, and 0.3 of the quantum lies ahead of 0.9.
    t.quantumPhase = 0.9;
    EXPECT_NEAR(player->phaseDistanceMs(0.1, 8.0), 600.0, 1e-9);
    // Without tempo, or without the player's own phase, there is no distance.
    t.quantumPhase = -1.0;
    EXPECT_EQ(player->phaseDistanceMs(0.1, 4.0), 0.0);
    t.quantumPhase = 0.9;
    player->trackBpm = 0.0;
    EXPECT_EQ(player->phaseDistanceMs(0.1, 4.0), 0.0);
    player->trackBpm = NAN;
    EXPECT_EQ(player->phaseDistanceMs(0.1, 4.0), 0.0);
}

// Player and decoder codes (1001, 1015, 2000 to 2002), the cancel code 6 and network code 404 each
// map to a fixed text. Any code without one, negatives included, gives "Decoder Error".
TEST(AdvancedAudioPlayerStatus, TextsOfThePlayerDecoderAndNetworkCodes) {
    struct Row {
        int32_t code;
        const char* text;
    };
    for (const Row& row : {Row{0, "OK"}, Row{2000, "File is too short."}, Row{2001, "Invalid HLS stream."},
                           Row{2002, "Empty HLS stream."}, Row{1001, "Path is NULL."},
                           Row{1015, "Call AdvancedAudioPlayer::setTempFolder first."}, Row{6, "Canceled."},
                           Row{404, "Not found."}, Row{99999, "Decoder Error"}, Row{-1, "Decoder Error"}}) {
        SCOPED_TRACE(row.code);
        EXPECT_STREQ(AdvancedAudioPlayer::statusText(row.code), row.text);
    }
}

// printToBuffer returns the length the whole text needs, as snprintf does. "memory.12345" is 12
// characters, of which 7 fit before the terminator in 8 bytes. A size of 0 writes nothing, leaving
// the earlier text, yet still returns 1 for "5".
TEST(AdvancedAudioPlayerStatus, PrintToBufferTruncatesAndTerminates) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(AdvancedAudioPlayer::printToBuffer(buffer, sizeof buffer, "%s.%d", "memory", 12345), 12);
    EXPECT_STREQ(buffer, "memory.");
    EXPECT_EQ(AdvancedAudioPlayer::printToBuffer(buffer, 0, "%d", 5), 1);  // nothing written
    EXPECT_STREQ(buffer, "memory.");
}

// ---------------------------------------------------------------------------
// Opening: paths, events, and the bounded wait for the open lock.

class AdvancedAudioPlayerOpen : public PlayerTest {
protected:
    // The sleep function is global, so it is reset for later tests. Memory objects are dropped
    // only after the player is destroyed, so none goes while the player may still refer to it.
    void TearDown() override {
        Quarrytone::setPlayerSleepFunction(nullptr);
        player.reset();
        for (MemoryAudio* object : objects) dropObject(object);
    }
    // Keeps each counter object made in a test so TearDown drops it.
    MemoryAudio* counter(int32_t frames) {
        objects.push_back(makeCounter(frames));
        return objects.back();
    }
    playerSharedState& shared() { return Access::shared(*player); }

    std::unique_ptr<AdvancedAudioPlayer> player = makePlayer();
    std::vector<MemoryAudio*> objects;
};

TEST_F(AdvancedAudioPlayerOpen, PathsEventsAndTheHlsFlag) {
    // A null path opens "-", a file that is not there.
    player->open(nullptr);
    // The open posts loadStarted at once and leaves the lock at openRequested. Render calls then
    // carry the open out, and the call that ends it writes no audio. The null path's missing file
    // fails with 1006.
    EXPECT_EQ(player->pollEvent(), playerEvent::loadStarted);
    EXPECT_EQ(player->pollEvent(), playerEvent::none);
    EXPECT_EQ(Access::lock(shared()), playerOpenLock::openRequested);
    EXPECT_EQ(renderUntilOpenEnds(*player), playerEvent::loadFailed);
    EXPECT_FALSE(render(*player).wrote);
    EXPECT_EQ(player->pollEvent(), playerEvent::loadFailed);
    EXPECT_EQ(player->lastErrorCode(), 1006);
    EXPECT_FALSE(player->isBuffering());

    // "HLS://" in any case opens the rest as an HLS stream; loops and seeks are
    // then refused...
    player->open("HLS://example");
    EXPECT_TRUE(shared().trackInfo.isHls);
    EXPECT_EQ(renderUntilOpenEnds(*player), playerEvent::loadFailed);
    EXPECT_EQ(player->pollEvent(), playerEvent::loadFailed);
    // precacheMs is refused on HLS, so the write counter must not move.
    const uint32_t before = Access::writeCounter(shared());
    player->precacheMs(100.0);
    EXPECT_EQ(Access::writeCounter(shared()), before);

    // ...until the next open, which is not HLS: every open sets the flag anew.
    MemoryAudio* object = counter(10 * kRate);
    ASSERT_TRUE(openAndComplete(*player, object));
    EXPECT_FALSE(shared().trackInfo.isHls);
    EXPECT_EQ(player->durationMs(), 10000.0);
    player->seekFraction(0.5);
    EXPECT_EQ(player->positionMs(), 5000.0);
    // Each accepted call adds exactly one write: the seek, then the loop.
    EXPECT_EQ(Access::writeCounter(shared()), before + 1);
    player->loopRangeMs(1000.0, 2000.0);
    EXPECT_EQ(Access::writeCounter(shared()), before + 2);

    // An open resets the tempo fields and the published values.
    player->trackBpm = 128.0;
    player->beatgridStartMs = 55.0;
    // openHlsStream resets trackBpm, beatgridStartMs, the position and looping on the caller's
    // thread, before any render call.
    player->openHlsStream("https://x/list.m3u8");
    EXPECT_EQ(player->trackBpm, 0.0);
    EXPECT_EQ(player->beatgridStartMs, 0.0);
    EXPECT_EQ(player->positionMs(), 0.0);
    EXPECT_FALSE(player->isLooping());
    EXPECT_TRUE(shared().trackInfo.isHls);
    render(*player);
}

// The test's sleep: counts waits and may run a render call in each.
AdvancedAudioPlayer* sleepRenders = nullptr;
// Globals because the sleep hook is a plain function pointer. sleepCalls counts waits, and while
// sleepRenders is set each wait runs one render call on that player.
int sleepCalls = 0;
void testSleep(uint32_t ms) {
    EXPECT_EQ(ms, 20u);
    ++sleepCalls;
    if (sleepRenders) render(*sleepRenders);
}

// The first open has had no render call, so the lock stays at openRequested and the second open
// finds it taken. It waits 50 times 20 ms and gives up with 6 and a loadFailed event. The lock,
// tempo, ring and the play posted for the first open stay as they were.
TEST_F(AdvancedAudioPlayerOpen, AnOpenGivesUpAfter50WaitsWithoutRenderCallsAndChangesNothingElse) {
    MemoryAudio* first = counter(10 * kRate);
    MemoryAudio* second = counter(5 * kRate);
    player->openMemoryObject(first);
    player->play();  // posted after the first open: it belongs to it
    player->trackBpm = 120.0;
    const uint32_t posted = Access::writeCounter(shared());

    sleepRenders = nullptr;
    sleepCalls = 0;
    Quarrytone::setPlayerSleepFunction(&testSleep);
    player->openMemoryObject(second);

    EXPECT_EQ(sleepCalls, 50);
    EXPECT_EQ(player->lastErrorCode(), 6);
    EXPECT_STREQ(AdvancedAudioPlayer::statusText(player->lastErrorCode()), "Canceled.");
    EXPECT_EQ(player->pollEvent(), playerEvent::loadFailed);
    EXPECT_EQ(Access::lock(shared()), playerOpenLock::openRequested);
    EXPECT_EQ(player->trackBpm, 120.0);
    EXPECT_EQ(Access::writeCounter(shared()), posted);
    EXPECT_TRUE(player->isPlaybackOn());

    // The first open still completes with its own event, and its play runs.
    EXPECT_FALSE(render(*player).wrote);
    EXPECT_EQ(player->pollEvent(), playerEvent::loaded);
    EXPECT_EQ(player->durationMs(), 10000.0);
    EXPECT_TRUE(renderUntilAudio(*player).wrote);
}

// Here each wait runs a render call. The call in the first wait carries out the first open and
// frees the lock, so the second open posts after a single wait; a later render call publishes its
// 5 s duration.
TEST_F(AdvancedAudioPlayerOpen, AnOpenWaitsThroughRenderCallsForThePendingOpenThenRuns) {
    MemoryAudio* first = counter(10 * kRate);
    MemoryAudio* second = counter(5 * kRate);
    player->openMemoryObject(first);

    sleepRenders = player.get();
    sleepCalls = 0;
    Quarrytone::setPlayerSleepFunction(&testSleep);
    player->openMemoryObject(second);
    sleepRenders = nullptr;

    EXPECT_EQ(sleepCalls, 1);  // the render call in the first wait completed the first open
    EXPECT_EQ(Access::lock(shared()), playerOpenLock::openRequested);
    render(*player);
    EXPECT_EQ(player->pollEvent(), playerEvent::loaded);
    EXPECT_EQ(player->durationMs(), 5000.0);
}

TEST_F(AdvancedAudioPlayerOpen, AnOpenThatKeepsFindingTheLockTakenGivesUpAfter500Waits) {
    // Render calls keep arriving, but the lock is never free (an open in
    // progress elsewhere holds it at 1).
    Access::setLock(shared(), playerOpenLock::opening);
    sleepRenders = player.get();
    sleepCalls = 0;
    Quarrytone::setPlayerSleepFunction(&testSleep);
    player->openMemoryObject(counter(kRate));
    sleepRenders = nullptr;
    // Even with a render call in every wait, a lock held at opening is never freed. The open gives
    // up after 500 waits, against 50 when no wait ran a render call, and leaves the lock at
    // opening.
    EXPECT_EQ(sleepCalls, 500);
    EXPECT_EQ(player->lastErrorCode(), 6);
    EXPECT_EQ(Access::lock(shared()), playerOpenLock::opening);
    Access::setLock(shared(), playerOpenLock::idle);
}

TEST_F(AdvancedAudioPlayerOpen, AMemoryBlockWhoseOpenGivesUpIsFreed) {
    // Left pending, so the block's open below finds the lock taken and is canceled.
    player->openMemoryObject(counter(kRate));
    Quarrytone::setPlayerSleepFunction(&testSleep);
    sleepRenders = nullptr;
    // LSan (in the sanitizer build) sees the block and its object freed.
    player->openMemoryBlock(counterBlock(0, 4800), kRate, 4800);
    EXPECT_EQ(player->lastErrorCode(), 6);
    Quarrytone::setPlayerSleepFunction(nullptr);

    // A block that opens plays: the object belongs to the player.
    render(*player);
    player->openMemoryBlock(counterBlock(0, 4800), kRate, 4800);
    render(*player);
    EXPECT_EQ(player->pollEvent(), playerEvent::loaded);
    // 4800 frames give 100 ms, so kRate is 48000 frames per second.
    EXPECT_EQ(player->durationMs(), 100.0);
    player->play();
    const Block block = renderUntilAudio(*player);
    ASSERT_TRUE(block.wrote);
    EXPECT_TRUE(holdsCounter(block, 64, 448, 64));
}

// A play posted before an open is dropped when the open runs, so five render calls write nothing
// and playback stays off. A play posted after the open applies to the new source, whose first left
// sample is 0.
TEST_F(AdvancedAudioPlayerOpen, CommandsBeforeAnOpenAreDroppedAndThoseAfterItRun) {
    ASSERT_TRUE(openAndComplete(*player, counter(10 * kRate)));
    player->play();
    player->openMemoryObject(counter(10 * kRate));  // drops the play
    render(*player);
    ASSERT_EQ(player->pollEvent(), playerEvent::loaded);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(render(*player).wrote) << i;
    EXPECT_FALSE(player->isPlaybackOn());

    player->openMemoryObject(counter(10 * kRate));
    player->play();  // after the open: runs for the new source
    render(*player);
    const Block block = renderUntilAudio(*player);
    ASSERT_TRUE(block.wrote);
    EXPECT_EQ(block.left(0), 0.0f);
    EXPECT_TRUE(holdsCounter(block, 64, 448, 64));
}

// A 63-frame render returns false and leaves the output as it was, all 7.0, and null outputs are
// refused as well. The unchanged render-call count shows none of them reached the engine; 64
// frames is the least that writes.
TEST_F(AdvancedAudioPlayerOpen, RenderCallsWithoutAnOutputOrWithUnder64FramesWriteNothing) {
    ASSERT_TRUE(openAndComplete(*player, counter(10 * kRate)));
    player->play();
    ASSERT_TRUE(renderUntilAudio(*player).wrote);
    const uint32_t calls = Access::renderCalls(shared());
    const Block short63 = render(*player, 63, 1.0f, false, 7.0f);
    EXPECT_FALSE(short63.wrote);
    for (float sample : short63.samples) ASSERT_EQ(sample, 7.0f);
    EXPECT_FALSE(player->renderStereo(nullptr, false, kBlock, 1.0f));
    EXPECT_FALSE(player->renderStems(nullptr, false, kBlock, nullptr));
    EXPECT_EQ(Access::renderCalls(shared()), calls);  // they never reached the engine
    EXPECT_TRUE(render(*player, 64).wrote);
}

// Each row reuses the same player, and every bad open ends in loadFailed with its own code. An
// unknown or null object and a 1000 Hz block give 1001. A null block or one under 512 frames gives
// 2000. 100 zero bytes given rate 0, as an encoded block, give 1005.
TEST_F(AdvancedAudioPlayerOpen, MemoryOpensOfBadObjectsAndBlocksFailWithTheirCodes) {
    struct Row {
        const char* name;
        std::function<void(AdvancedAudioPlayer&)> open;
        int32_t code;
    };
    const std::vector<Row> rows = {
        // Not a live object: never read, refused by the registry.
        {"unknown address", [](auto& p) { p.openMemoryObject(reinterpret_cast<MemoryAudio*>(uintptr_t{0x1234})); },
         1001},
        {"null object (an encoded file at address 0)", [](auto& p) { p.openMemoryObject(nullptr); }, 1001},
        {"block at a rate out of range", [](auto& p) { p.openMemoryBlock(counterBlock(0, 4800), 1000, 4800); }, 1001},
        {"block under 512 frames", [](auto& p) { p.openMemoryBlock(counterBlock(0, 511), kRate, 511); }, 2000},
        {"null block", [](auto& p) { p.openMemoryBlock(nullptr, kRate, 4800); }, 2000},
        {"encoded block", [](auto& p) { p.openMemoryBlock(std::calloc(100, 1), 0, 100); }, 1005},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.open(*player);
        EXPECT_EQ(renderUntilOpenEnds(*player), playerEvent::loadFailed);
        EXPECT_EQ(shared().trackInfo.event(), playerEvent::loadFailed);
        EXPECT_EQ(player->lastErrorCode(), row.code);
    }
}

// ---------------------------------------------------------------------------
// The open lock after every way out of a render call: never left at 3, and
// the ring kept or drained as each exit requires.

TEST_F(AdvancedAudioPlayerOpen, RenderCallsLeaveTheLockIdleOrRequestedAndKeepOrDrainTheRing) {
    // lockAfter is the open lock's value after the call; drained says whether the ring's consumed
    // counter moved during it.
    struct Row {
        const char* name;
        std::function<void(AdvancedAudioPlayer&)> before;  // sets the exit up
        std::function<bool(AdvancedAudioPlayer&)> call;
        uint32_t lockAfter;
        bool drained;
        bool wrote;
    };
    auto stereo = [](AdvancedAudioPlayer& p) { return render(p).wrote; };
    MemoryAudio* tenSeconds = counter(10 * kRate);
    MemoryAudio* growing = makeGrowingCounter(6000);
    objects.push_back(growing);
    auto loaded = [tenSeconds](AdvancedAudioPlayer& p) { ASSERT_TRUE(openAndComplete(p, tenSeconds)); };
    auto playing = [tenSeconds](AdvancedAudioPlayer& p) {
        ASSERT_TRUE(openAndComplete(p, tenSeconds));
        p.play();
        ASSERT_TRUE(renderUntilAudio(p).wrote);
    };
    // Presetting the lock to 1 or 3 makes the render call leave both the lock and the ring alone.
    // Completing an open leaves the lock idle but keeps the ring, as do the early exits for a NaN
    // volume, renderStems here, and an output rate of 0. Calls that reach the engine drain the
    // ring, whether there is nothing to render, data is missing, or the step is normal.
    const std::vector<Row> rows = {
        {"before any open", nullptr, stereo, playerOpenLock::idle, true, false},
        {"lock preset to 1", [](auto& p) { Access::setLock(Access::shared(p), 1); }, stereo, 1, false, false},
        {"lock preset to 3", [](auto& p) { Access::setLock(Access::shared(p), 3); }, stereo, 3, false, false},
        {"open completion", [tenSeconds](auto& p) { p.openMemoryObject(tenSeconds); }, stereo,
         playerOpenLock::idle, false, false},
        {"NaN volume", playing, [](auto& p) { return render(p, kBlock, NAN).wrote; }, playerOpenLock::idle, false,
         false},
        {"wrong kind", playing,
         [](auto& p) {
             std::vector<float> a(2 * kBlock), b(2 * kBlock), c(2 * kBlock), d(2 * kBlock);
             float* outputs[4] = {a.data(), b.data(), c.data(), d.data()};
             const float volumes[4] = {1, 1, 1, 1};
             return p.renderStems(outputs, false, kBlock, volumes);
         },
         playerOpenLock::idle, false, false},
        {"output rate 0", playing,
         [](auto& p) {
             p.renderSampleRate = 0;
             return render(p).wrote;
         },
         playerOpenLock::idle, false, false},
        {"nothing to render", loaded, stereo, playerOpenLock::idle, true, false},
        {"missing data", [growing](AdvancedAudioPlayer& p) {
             ASSERT_TRUE(openAndComplete(p, growing));
             p.play();
             ASSERT_TRUE(renderUntilAudio(p).wrote);
             // Renders until the source runs short and isBuffering turns true, at most 20 calls.
             for (int i = 0; i < 20 && !p.isBuffering(); ++i) render(p);
         },
         stereo, playerOpenLock::idle, true, false},
        {"a normal step", playing, stereo, playerOpenLock::idle, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto fresh = makePlayer();
        if (row.before) row.before(*fresh);
        playerSharedState& s = Access::shared(*fresh);
        fresh->endNudge();  // a command without effect, to see whether the ring was drained
        const uint32_t consumedBefore = Access::consumed(s);
        const bool wrote = row.call(*fresh);
        EXPECT_EQ(Access::lock(s), row.lockAfter);
        EXPECT_EQ(Access::consumed(s) != consumedBefore, row.drained);
        if (row.name != std::string("missing data")) {
            EXPECT_EQ(wrote, row.wrote);
        }
        // Resets the lock so each fresh player is destroyed with it idle.
        Access::setLock(s, playerOpenLock::idle);
    }
}

}  // namespace
