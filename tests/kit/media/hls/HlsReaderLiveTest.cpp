// The reader on live streams, against hls_server.py's sliding window of 1-second
// tones (segment k at 300 + 50 k Hz), stepped by the tests through /_ctl.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/kit/media/hls/HlsReaderTestAccess.h"
#include "tests/kit/media/hls/HlsTestSupport.h"

namespace {

using namespace Quarrytone;
using namespace qt::test::hls;
using Access = HlsReaderTestAccess;

// Tones strictly in sequence: each next tone is one higher (or the first of a
// later start after a jump, when `jumps` allows).
::testing::AssertionResult inSequence(const std::vector<int>& tones, bool jumps = false) {
    for (size_t i = 1; i < tones.size(); ++i) {
        if (tones[i] == tones[i - 1] + 1 || (jumps && tones[i] > tones[i - 1])) continue;
        std::string text;
        for (int t : tones) text += std::to_string(t) + " ";
        return ::testing::AssertionFailure() << "tones out of order: " << text;
    }
    return ::testing::AssertionSuccess();
}

class HlsReaderLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qt::test::haveProgram("ffmpeg") || !qt::test::haveProgram("sox") || !qt::test::haveProgram("curl"))
            GTEST_SKIP() << "no ffmpeg, sox or curl";
        temp = useTempFolder();
        ASSERT_FALSE(temp.empty());
        live = hlsFixture("hls_live");
        if (live.empty()) GTEST_SKIP();
    }
    bool serve(nlohmann::json liveConfig, nlohmann::json faults = nlohmann::json::object()) {
        liveConfig["dir"] = live.string();
        liveConfig["playlist"] = "all.m3u8";
        return peer.start({{"root", fixtureRoot(live).string()}, {"live", liveConfig}, {"faults", faults}});
    }
    int playlistRequests() const { return peer.requestsFor("/live.m3u8"); }

    // Decodes for `ms` milliseconds of wall time into `out`; when the reader
    // waits at the edge for `stepAfterMs`, the window moves by one (never, with
    // -1). Returns the decodes that answered -1.
    int play(FileDecoder& decoder, std::vector<int16_t>& out, int ms, int stepAfterMs) {
        std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
        const uint64_t end = monotonicMs() + uint64_t(ms);
        uint64_t waitingSince = 0;
        int waits = 0;
        while (monotonicMs() < end) {
            const int32_t n = decoder.decode(buffer.data(), 4096);
            if (n > 0) {
                out.insert(out.end(), buffer.begin(), buffer.begin() + 2 * n);
                waitingSince = 0;
                continue;
            }
            EXPECT_EQ(n, -1);
            ++waits;
            if (waitingSince == 0) waitingSince = monotonicMs();
            if (stepAfterMs >= 0 && monotonicMs() - waitingSince >= uint64_t(stepAfterMs)) {
                EXPECT_TRUE(peer.control("op=step"));
                waitingSince = 0;
            }
            sleepMs(5);
        }
        return waits;
    }

    fs::path temp, live;
    HlsPythonPeer peer;
};

TEST_F(HlsReaderLive, AWindowOfFiveSegmentsPlaysInOrder) {
    ASSERT_TRUE(serve({{"window", 5}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), -1, nullptr), 0);
    EXPECT_EQ(decoder.durationFrames(), INT32_MAX);
    EXPECT_EQ(decoder.durationSeconds(), 44739.0);
    EXPECT_FALSE(decoder.seekExact(48000));
    EXPECT_FALSE(decoder.seek(48000));
    std::vector<int16_t> out;
    // The window moves once per second of waiting at most: no faster than the
    // reader reloads (once per 1-s target duration), so none slips past it.
    play(decoder, out, 9000, 1000);
    EXPECT_EQ(decoder.bufferedStartFraction(), 0.0f);
    EXPECT_EQ(decoder.bufferedEndFraction(), 0.0f);
    const std::vector<int> tones = toneSequence(out);
    ASSERT_GE(tones.size(), 7u);
    EXPECT_EQ(tones.front(), 0);
    EXPECT_TRUE(inSequence(tones));
}

// A window held for 3 s: the reader waits at the edge and goes on with the
// next tone. A caller that stops decoding while the window moves past it
// resumes at the live start, without a repeat.
TEST_F(HlsReaderLive, WaitsAtTheEdgeAndResumesAtTheLiveStart) {
    ASSERT_TRUE(serve({{"window", 5}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), -1, nullptr), 0);
    std::vector<int16_t> out;
    // The window moves once per second of waiting at most, so that the thirty
    // segments of the fixture outlast the test however fast it runs.
    play(decoder, out, 3000, 1000);
    EXPECT_GT(play(decoder, out, 3000, -1), 10) << "the reader waits at the edge";
    play(decoder, out, 3000, 1000);
    std::vector<int> tones = toneSequence(out);
    EXPECT_TRUE(inSequence(tones));
    const int before = tones.back();

    ASSERT_LE(before, 15) << "the window would run out of segments";
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(peer.control("op=step"));
    std::vector<int16_t> resumed;
    play(decoder, resumed, 3000, 1000);
    const std::vector<int> after = toneSequence(resumed);
    ASSERT_FALSE(after.empty());
    // A segment the pause cut in two goes on after it: one tone, not a repeat.
    std::vector<int> all = tones;
    all.insert(all.end(), after.begin() + (after.front() == before ? 1 : 0), after.end());
    EXPECT_TRUE(inSequence(all, true)) << "no tone repeats after the jump";
    EXPECT_GT(after.back(), before + 5);
}

// liveOffset 20 on a window of ten 6-second segments: playback starts at the
// segment that begins 20 s before the live edge (the 7th listed), and the six
// before it are never asked for.
TEST_F(HlsReaderLive, LiveOffsetStartsBeforeTheEdge) {
    ASSERT_TRUE(serve({{"window", 10}, {"first", 3}, {"duration", 6.0}, {"target", 6}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), 20, nullptr), 0);
    std::vector<int16_t> out;
    play(decoder, out, 1500, -1);
    const std::vector<int> tones = toneSequence(out);
    ASSERT_FALSE(tones.empty());
    EXPECT_EQ(tones.front(), 3 + 6);
    const nlohmann::json log = peer.log();
    std::vector<std::string> segments;
    for (const auto& entry : log) {
        const std::string path = entry["path"];
        if (path.find("/live/") == 0) segments.push_back(path);
    }
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.front(), "/live/s_009.ts");
    for (int k = 3; k < 9; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/live/s_%03d.ts", k);
        for (const std::string& path : segments) EXPECT_NE(path, name);
    }
}

// Reloads at the edge follow the target duration (1 s): at most 14 playlist
// requests in 6 s, also against a server that answers every reload with 503.
// A 404 reload gives -1 until a later reload succeeds; ENDLIST ends decoding
// with 0 and the reloads stop.
TEST_F(HlsReaderLive, ReloadsArePacedAndEndWithTheStream) {
    ASSERT_TRUE(serve({{"window", 3}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), -1, nullptr), 0);
    std::vector<int16_t> out;
    play(decoder, out, 4000, -1);  // to the edge
    int before = playlistRequests();
    play(decoder, out, 6000, -1);
    EXPECT_LE(playlistRequests() - before, 14);
    EXPECT_GE(playlistRequests() - before, 4);

    ASSERT_TRUE(peer.control("op=fault&path=/live.m3u8&json=%7B%22status%22%3A503%7D"));
    before = playlistRequests();
    play(decoder, out, 6000, -1);
    EXPECT_LE(playlistRequests() - before, 14);

    // 404: decode answers -1 even with audio listed, until a reload succeeds.
    ASSERT_TRUE(peer.control("op=fault&path=/live.m3u8&json=%7B%22status%22%3A404%7D"));
    ASSERT_TRUE(peer.control("op=step&n=2"));
    std::vector<int16_t> during;
    play(decoder, during, 2500, -1);
    EXPECT_TRUE(during.empty());
    ASSERT_TRUE(peer.control("op=heal&path=/live.m3u8"));
    play(decoder, during, 3000, -1);
    EXPECT_FALSE(during.empty());

    ASSERT_TRUE(peer.control("op=end"));
    const size_t had = out.size();
    std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
    int32_t n = -1;
    const uint64_t deadline = monotonicMs() + 10000;
    while (monotonicMs() < deadline && (n = decoder.decode(buffer.data(), 4096)) != 0) {
        if (n < 0) sleepMs(5);
    }
    EXPECT_EQ(n, 0);
    (void)had;
    sleepMs(300);
    before = playlistRequests();
    sleepMs(2500);
    EXPECT_EQ(decoder.decode(buffer.data(), 4096), 0);
    EXPECT_EQ(playlistRequests(), before) << "no reloads after the end";
}

}  // namespace
