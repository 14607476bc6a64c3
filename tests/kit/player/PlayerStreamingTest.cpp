// Streaming reads against a scripted provider pair's request log: the read
// sizes, where each request starts and how long it is, and how results join
// the main list.

#include <climits>
#include <cmath>

#include "kit/player/playerEngine.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;
using Kind = ScriptedRequestLog::Kind;

class PlayerStreaming : public PlayerTest {
protected:
    void TearDown() override {
        player.reset();
        for (MemoryAudio* object : objects) dropObject(object);
    }
    // Opens a scripted source of `frames` counter frames at `rate` through the
    // stream pair and completes the open.
    ScriptedPcmProviderPair& open(uint32_t rate, int32_t frames, uint32_t bufferSeconds = 2,
                                  const char* path = "scripted://source") {
        player = makePlayer(kRate, false, bufferSeconds);
        objects.push_back(makeCounter(frames, rate));
        auto* pair = new ScriptedPcmProviderPair();
        pair->objects = {objects.back()};
        Access::setStreamPair(*player, pair);
        player->open(path);
        render(*player);
        EXPECT_EQ(player->pollEvent(), playerEvent::loaded);
        return *pair;
    }

    std::unique_ptr<AdvancedAudioPlayer> player;
    std::vector<MemoryAudio*> objects;
};

TEST_F(PlayerStreaming, ReadSizesFollowRateLengthAndBufferSeconds) {
    struct Row {
        uint32_t rate;
        int32_t frames;
        uint32_t bufferSeconds;
        const char* path;
        int32_t readSize, minimumRead, jumpReady, minimumSlipRead;
    };
    const Row rows[] = {
        {44100, 441000, 2, "scripted://a", 88200, 5512, 22050, 11025},
        // Shorter than an eighth of a second: the eighth stands in for its length.
        {44100, 2000, 2, "scripted://a", 5512, 1378, 1378, 1378},
        // HLS reads two seconds whatever the buffer.
        {48000, 48000 * 120, 10, "hls://stream", 96000, 6000, 24000, 12000},
        // 60 s at 96 kHz would not fit a pool buffer: capped.
        {96000, 96000 * 50, 60, "scripted://a", 2097152, 12000, 48000, 24000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        TearDown();
        objects.clear();
        open(row.rate, row.frames, row.bufferSeconds, row.path);
        EXPECT_EQ(Access::readSize(*player), row.readSize);
        EXPECT_EQ(Access::minimumRead(*player), row.minimumRead);
        EXPECT_EQ(Access::jumpReadyFrames(*player), row.jumpReady);
        EXPECT_EQ(Access::minimumSlipRead(*player), row.minimumSlipRead);
    }
}

TEST_F(PlayerStreaming, ALongReadAtNinetySixKilohertzFitsThePoolAndPlays) {
    player = makePlayer(96000, false, 60);
    objects.push_back(makeCounter(96000 * 50, 96000));
    ASSERT_TRUE(openAndComplete(*player, objects.back()));
    EXPECT_EQ(Access::readSize(*player), 2097152);
    player->play();
    // The first read takes a whole pool block: until the pool's housekeeping
    // has made one free, the read finds no buffer and the calls write nothing.
    Block first;
    ASSERT_TRUE(waitUntil([&] {
        first = render(*player);
        return first.wrote;
    }));
    EXPECT_TRUE(holdsCounter(render(*player), 0, kBlock, 512));
}

TEST_F(PlayerStreaming, TheRangeEndFollowsTheDurationWithoutALoop) {
    ScriptedPcmProviderPair& pair = open(44100, 441000);
    EXPECT_EQ(Access::rangeEnd(*player), 441000);
    EXPECT_EQ(Access::rangeStart(*player), -44100);
    player->play();
    pair.nextDurationFrames = 500000;
    renderUntilAudio(*player);
    for (int i = 0; i < 200 && Access::rangeEnd(*player) == 441000; ++i) render(*player);
    EXPECT_EQ(Access::rangeEnd(*player), 500000);
    EXPECT_DOUBLE_EQ(player->durationMs(), 500000 * 1000.0 / 44100.0);
    pair.nextDurationFrames = 300000;  // taken with the next result
    for (int i = 0; i < 200 && Access::rangeEnd(*player) != 300000; ++i) render(*player);
    EXPECT_EQ(Access::rangeEnd(*player), 300000);
}

// Each row sets the main list's window, the position, the direction, where
// the provider stands and how much of the source is local, then issues one
// request: a committed (seek, frames) or a cancel.
TEST_F(PlayerStreaming, RequestsKeepAWindowAroundThePosition) {
    ScriptedPcmProviderPair& pair = open(44100, 441000);  // readSize 88200, minimumRead 5512, chunk 4096
    struct Row {
        const char* what;
        int32_t windowStart, windowFrames, position;
        bool reverse;
        int32_t providerPosition;
        float bufferedEnd;
        bool cancel;
        int32_t seek, frames;
    };
    const Row rows[] = {
        {"first request", 0, 0, 0, false, 0, 1.0f, false, -44100, 88200 + 4096},
        {"sequential", -44100, 92296, 10000, false, 48196, 1.0f, false, INT_MAX, 5904},
        {"small, not urgent", -44100, 92296, 5000, false, 48196, 1.0f, true, 0, 0},
        {"small, not urgent, incomplete", -44100, 92296, 5000, false, 48196, 0.5f, false, INT_MAX, 0},
        {"small and urgent near the end", 400000, 39000, 438000, false, 439000, 1.0f, false, INT_MAX, 2000},
        {"read to its end", 400000, 41000, 430000, false, 441000, 1.0f, true, 0, 0},
        {"at the end, incomplete", 400000, 41000, 430000, false, 441000, 0.7f, false, INT_MAX, 0},
        {"ahead of the provider", 0, 10000, 5000, false, 0, 1.0f, false, 10000, 39100 + 4096},
        {"behind the provider", 0, 10000, 5000, false, 30000, 1.0f, false, 10000, 39100 + 4096},
        {"backwards, cleared", 0, 0, 100000, true, 0, 1.0f, false, 55900, 88200 + 4096},
        {"backwards, continuing", 60000, 90000, 70000, true, 150000, 1.0f, false, 25900, 34100 + 4096},
        {"backwards, small, not urgent", 60000, 90000, 100000, true, 150000, 1.0f, true, 0, 0},
        {"position left the window", 0, 1000, 50000, false, 0, 1.0f, false, 5900, 88200 + 4096},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Access::setWindow(*player, row.windowStart, row.windowFrames);
        Access::setPositionFrame(*player, row.position);
        Access::setReverse(*player, row.reverse);
        Access::setBufferedEnd(*player, row.bufferedEnd);
        pair.read().pending = false;
        pair.read().result.positionFrames = row.providerPosition;
        const size_t logged = pair.log.size();
        Access::issueReadRequest(*player);
        ASSERT_EQ(pair.log.size(), logged + 2);
        const ScriptedRequestLog& last = pair.log.back();
        if (row.cancel) {
            EXPECT_EQ(last.kind, Kind::cancel);
            continue;
        }
        ASSERT_EQ(last.kind, Kind::commit);
        EXPECT_EQ(last.request.seekFrame, row.seek);
        EXPECT_EQ(last.request.frames, row.frames);
        const bool cleared = row.position < row.windowStart || row.position > row.windowStart + row.windowFrames ||
                             row.windowFrames == 0;
        if (cleared) {
            EXPECT_EQ(Access::windowFrames(*player), 0);
            EXPECT_TRUE(player->isBuffering());
        }
    }
}

TEST_F(PlayerStreaming, AnHlsSourceReadsFromThePositionItself) {
    ScriptedPcmProviderPair& pair = open(48000, 48000 * 120, 2, "hls://stream");
    Access::setWindow(*player, 0, 0);
    Access::setPositionFrame(*player, 96000);
    pair.read().pending = false;
    pair.read().result.positionFrames = 0;
    Access::issueReadRequest(*player);
    ASSERT_EQ(pair.log.back().kind, Kind::commit);
    EXPECT_EQ(pair.log.back().request.seekFrame, 96000);
    EXPECT_EQ(pair.log.back().request.frames, 96000 + 4096);
}

// Results join the main list: appended into an empty list (and kept in a
// slot), the overlap of a forward result dropped, a result after a gap dropped,
// a backward result cut to the list's start and prepended.
TEST_F(PlayerStreaming, ResultsJoinTheMainListWithoutOverlapOrGap) {
    ScriptedPcmProviderPair& pair = open(48000, 480000);
    ScriptedPcmProvider& read = pair.read();
    const auto deliver = [&](int32_t seek, int32_t frames) {
        read.readRequest.seekFrame = seek;
        read.readRequest.frames = frames;
        read.pending = true;
        Access::takeReadResult(*player);
    };
    Access::setWindow(*player, 0, 0);
    deliver(0, 1000);
    EXPECT_EQ(Access::windowStart(*player), 0);
    EXPECT_EQ(Access::windowEnd(*player), 1000);
    EXPECT_EQ(Access::slot(*player, 0).startPosition(), 0);
    EXPECT_EQ(Access::slot(*player, 0).lengthFrames(), 1000);
    EXPECT_EQ(Access::slotId(*player, 0), 255);

    deliver(500, 1000);  // overlaps by 500
    EXPECT_EQ(Access::windowEnd(*player), 1500);
    {
        // The kept part is the result's frames 1000..1499.
        const Quarrytone::BufferSlice& entry = Access::mainList(*player).entry(1);
        const auto* frames = reinterpret_cast<const int16_t*>(entry.buffers[0]);
        EXPECT_EQ(entry.sourcePosition, 1000);
        EXPECT_EQ(frames[2 * entry.startFrame], counterLeft(1000));
    }
    deliver(3000, 1000);  // after a gap
    EXPECT_EQ(Access::windowEnd(*player), 1500);

    Access::setReverse(*player, true);
    deliver(-1200, 1500);  // reaches 300 frames into the list
    EXPECT_EQ(Access::windowStart(*player), -1200);
    EXPECT_EQ(Access::windowEnd(*player), 1500);
    deliver(-5000, 1000);  // ends before the list: a gap
    EXPECT_EQ(Access::windowStart(*player), -1200);

    // A slice a provider may not deliver (not starting at its buffer's first
    // frame) is released, not merged.
    Access::setReverse(*player, false);
    const int64_t inUse = poolBytesInUse();
    pair.nextBadSlice = true;
    deliver(1500, 1000);
    EXPECT_EQ(Access::windowEnd(*player), 1500);
    EXPECT_EQ(poolBytesInUse(), inUse);
}

TEST_F(PlayerStreaming, ErrorsRaiseReadErrorAndAStallEmptiesTheListAndReadsAgain) {
    ScriptedPcmProviderPair& pair = open(48000, 480000);
    auto& info = Quarrytone::playerSharedStateTestAccess::shared(*player).trackInfo;
    player->play();
    ASSERT_TRUE(renderUntilAudio(*player).wrote);
    // Makes sure the next step has a result to take (a status read).
    const auto forceResult = [&] {
        if (pair.read().pending) return;
        pair.read().readRequest.seekFrame = INT_MAX;
        pair.read().readRequest.frames = 0;
        pair.read().pending = true;
    };

    pair.nextError = true;
    forceResult();
    EXPECT_TRUE(render(*player).wrote);  // an error alone keeps playing
    EXPECT_EQ(info.event(), playerEvent::readError);

    info.publishEvent(playerEvent::loaded);
    for (int i = 0; i < 5; ++i) render(*player);
    const Block before = render(*player);
    pair.nextStalled = true;
    forceResult();
    // The step that takes the stalled result finds the list empty: it decays,
    // and its request starts again around the position.
    const int32_t position = Access::positionFrame(*player);
    const size_t commits = pair.commits().size();
    const Block stalled = render(*player);
    EXPECT_EQ(info.event(), playerEvent::readError);
    ASSERT_TRUE(stalled.wrote);
    EXPECT_EQ(stalled.left(0), before.left(kBlock - 1));
    EXPECT_LT(std::fabs(stalled.left(kBlock - 1)), std::fabs(before.left(kBlock - 1)) * 0.01f);
    const auto requests = pair.commits();
    ASSERT_EQ(requests.size(), commits + 1);
    EXPECT_EQ(requests.back().seekFrame, position - Access::readSize(*player) / 2);
    EXPECT_TRUE(player->isBuffering());
    EXPECT_TRUE(renderUntilAudio(*player).wrote);
}

TEST_F(PlayerStreaming, AdoptingADownloadReachesTheNextCommittedRequestOnly) {
    ScriptedPcmProviderPair& pair = open(48000, 480000);
    player->play();
    renderUntilAudio(*player);
    pair.holdResults = true;  // a busy provider: no request can be made meanwhile
    render(*player);
    const size_t commits = pair.commits().size();
    player->adoptDownloadedFile();
    render(*player);
    pair.holdResults = false;
    for (int i = 0; i < 400 && pair.commits().size() < commits + 3; ++i) render(*player);
    const auto requests = pair.commits();
    ASSERT_GE(requests.size(), commits + 3);
    EXPECT_EQ(requests[commits].reopenDecoders, 1);
    EXPECT_EQ(requests[commits + 1].reopenDecoders, 0);
    EXPECT_EQ(requests[commits + 2].reopenDecoders, 0);
    EXPECT_FALSE(Access::reopenPending(*player, 0));
}

}  // namespace
