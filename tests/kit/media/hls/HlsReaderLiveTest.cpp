// The reader on live streams, against hls_server.py's sliding window of 1-second
// tones (segment k at 300 + 50 k Hz), stepped by the tests through /_ctl once
// the reader has played what is listed: the stream never outruns the reader,
// however the threads are scheduled.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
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
        newest = liveConfig.value("first", 0) + liveConfig.value("window", 5) - 1;
        liveConfig["dir"] = live.string();
        liveConfig["playlist"] = "all.m3u8";
        return peer.start({{"root", fixtureRoot(live).string()}, {"live", liveConfig}, {"faults", faults}});
    }
    int playlistRequests() const { return peer.requestsFor("/live.m3u8"); }
    // Moves the server's window by n segments.
    void step(int n = 1) {
        ASSERT_TRUE(peer.control("op=step&n=" + std::to_string(n)));
        newest += n;
    }

    // The reader has played every segment of the server's window: it waits at
    // the live edge until the window moves.
    bool atTheEdge(FileDecoder& decoder) {
        HlsReaderState& s = Access::state(decoder);
        const auto records = Access::records(s);
        return !records.empty() && records.back().sequence == newest && Access::nextSequence(s) > newest;
    }

    // Decodes into `out` until `done(out)` holds; with `follow`, the window
    // moves by one segment whenever the reader waits at the edge, so that no
    // segment leaves the window before it was played. Returns the -1 answers.
    int play(FileDecoder& decoder, std::vector<int16_t>& out, const std::function<bool()>& done, bool follow) {
        std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
        int waits = 0;
        EXPECT_TRUE(eventually([&] {
            for (int i = 0; i < 20; ++i) {
                if (done()) return true;
                const int32_t n = decoder.decode(buffer.data(), 4096);
                if (n > 0) {
                    out.insert(out.end(), buffer.begin(), buffer.begin() + 2 * n);
                    continue;
                }
                EXPECT_EQ(n, -1);
                ++waits;
                if (follow && atTheEdge(decoder)) step();
                return false;
            }
            return false;
        }));
        return waits;
    }
    // The tones of `out` reach `count`.
    static std::function<bool()> tones(const std::vector<int16_t>& out, size_t count) {
        return [&out, count] { return toneSequence(out).size() >= count; };
    }

    fs::path temp, live;
    HlsPythonPeer peer;
    int newest = 0;  // the sequence number of the window's newest segment
};

// A window of five: every tone in order from the first listed one, the reader
// waiting at the edge each time until the window moves.
TEST_F(HlsReaderLive, AWindowOfFiveSegmentsPlaysInOrder) {
    ASSERT_TRUE(serve({{"window", 5}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), -1, nullptr), 0);
    EXPECT_EQ(decoder.durationFrames(), INT32_MAX);
    EXPECT_EQ(decoder.durationSeconds(), 44739.0);
    EXPECT_FALSE(decoder.seekExact(48000));
    EXPECT_FALSE(decoder.seek(48000));
    std::vector<int16_t> out;
    play(decoder, out, tones(out, 8), true);
    EXPECT_EQ(decoder.bufferedStartFraction(), 0.0f);
    EXPECT_EQ(decoder.bufferedEndFraction(), 0.0f);
    const std::vector<int> heard = toneSequence(out);
    ASSERT_GE(heard.size(), 8u);
    EXPECT_EQ(heard.front(), 0);
    EXPECT_TRUE(inSequence(heard));
}

// A window that does not move: the reader waits at the edge and goes on with
// the next tone once it moves. A caller that stops decoding while the window
// moves past it resumes at the live start, without a repeat.
TEST_F(HlsReaderLive, WaitsAtTheEdgeAndResumesAtTheLiveStart) {
    ASSERT_TRUE(serve({{"window", 5}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), -1, nullptr), 0);
    std::vector<int16_t> out;
    play(decoder, out, tones(out, 3), true);
    play(decoder, out, [&] { return atTheEdge(decoder); }, false);
    const size_t atEdge = out.size();
    int calls = 0;
    EXPECT_EQ(play(decoder, out, [&] { return ++calls > 20; }, false), 20) << "the reader waits at the edge";
    EXPECT_EQ(out.size(), atEdge) << "nothing more while the window stands";
    play(decoder, out, tones(out, 8), true);
    std::vector<int> heard = toneSequence(out);
    EXPECT_TRUE(inSequence(heard));
    const int before = heard.back();

    ASSERT_LE(before, 15) << "the window would run out of segments";
    step(10);
    std::vector<int16_t> resumed;
    play(decoder, resumed, [&] {
        const std::vector<int> after = toneSequence(resumed);
        return !after.empty() && after.back() > before + 5;
    }, true);
    const std::vector<int> after = toneSequence(resumed);
    ASSERT_FALSE(after.empty());
    // A segment the pause cut in two goes on after it: one tone, not a repeat.
    std::vector<int> all = heard;
    all.insert(all.end(), after.begin() + (after.front() == before ? 1 : 0), after.end());
    EXPECT_TRUE(inSequence(all, true)) << "no tone repeats after the jump";
    EXPECT_GT(after.back(), before + 5);
}

// A new segment at the live edge that answers 404 twice: asked for again 100
// and then 200 ms later at the earliest, and the tones go on in order, with
// none missing.
TEST_F(HlsReaderLive, AMomentary404AtTheEdgeIsRetried) {
    ASSERT_TRUE(serve({{"window", 3}}, {{"/live/s_004.ts", {{"status", 404}, {"times", 2}}}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), -1, nullptr), 0);
    std::vector<int16_t> out;
    play(decoder, out, tones(out, 7), true);
    const std::vector<int> heard = toneSequence(out);
    EXPECT_EQ(heard.front(), 0);
    EXPECT_TRUE(inSequence(heard));
    const std::vector<double> times = peer.answerTimes("/live/s_004.ts");
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 100.0 - 0.2);
    EXPECT_GE(times[2] - times[1], 200.0 - 0.2);
}

// liveOffset 20 on a window of ten 6-second segments: playback starts at the
// segment that begins 20 s before the live edge (the 7th listed), and the six
// before it are never asked for.
TEST_F(HlsReaderLive, LiveOffsetStartsBeforeTheEdge) {
    ASSERT_TRUE(serve({{"window", 10}, {"first", 3}, {"duration", 6.0}, {"target", 6}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), 20, nullptr), 0);
    std::vector<int16_t> out;
    play(decoder, out, tones(out, 1), false);
    const std::vector<int> heard = toneSequence(out);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), 3 + 6);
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

// Reloads at the edge follow the target duration (1 s, half of it after a
// reload that brought nothing new): in the server's log, any j requests after
// the i-th took at least (j - i - 1) x 500 ms, also against a server that answers
// every reload with 503. A 404 reload gives -1 until a later reload succeeds;
// ENDLIST ends decoding with 0, the duration becomes the frames delivered, and
// the reloads stop.
TEST_F(HlsReaderLive, ReloadsArePacedAndEndWithTheStream) {
    ASSERT_TRUE(serve({{"window", 3}}));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), -1, nullptr), 0);
    // Each reload begins after the one before it ended and at least 500 ms
    // after it began; the server answers in between.
    auto expectPaced = [&] {
        const std::vector<double> times = peer.answerTimes("/live.m3u8");
        for (size_t i = 0; i < times.size(); ++i)
            for (size_t j = i + 2; j < times.size(); ++j)
                EXPECT_GE(times[j] - times[i], double(j - i - 1) * 500.0 - 0.2) << i << " to " << j;
        return times.size();
    };
    std::vector<int16_t> out;
    play(decoder, out, [&] { return atTheEdge(decoder); }, false);
    int before = playlistRequests();
    play(decoder, out, [&] { return playlistRequests() >= before + 4; }, false);
    expectPaced();

    ASSERT_TRUE(peer.control("op=fault&path=/live.m3u8&json=%7B%22status%22%3A503%7D"));
    before = playlistRequests();
    play(decoder, out, [&] { return playlistRequests() >= before + 4; }, false);
    expectPaced();

    // 404: decode answers -1 even with audio listed, until a reload succeeds.
    ASSERT_TRUE(peer.control("op=fault&path=/live.m3u8&json=%7B%22status%22%3A404%7D"));
    step(2);
    auto answered404 = [&] {
        int n = 0;
        for (const auto& entry : peer.log()) n += entry["path"] == "/live.m3u8" && entry["status"] == 404 ? 1 : 0;
        return n;
    };
    std::vector<int16_t> during;
    play(decoder, during, [&] { return answered404() >= 2; }, false);
    EXPECT_TRUE(during.empty());
    ASSERT_TRUE(peer.control("op=heal&path=/live.m3u8"));
    play(decoder, during, [&] { return !during.empty(); }, false);
    EXPECT_FALSE(during.empty());
    expectPaced();

    ASSERT_TRUE(peer.control("op=end"));
    std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
    int32_t n = -1;
    EXPECT_TRUE(eventually([&] { return (n = decoder.decode(buffer.data(), 4096)) == 0; }));
    EXPECT_EQ(n, 0);
    // The ended stream's duration is the frames it delivered.
    EXPECT_EQ(decoder.durationFrames(), decoder.positionFrames());
    EXPECT_DOUBLE_EQ(decoder.durationSeconds(), decoder.positionFrames() / 48000.0);
    // After the reload that brought ENDLIST the downloader has nothing due, and
    // decode calls at the end bring no reload.
    HlsReaderState& s = Access::state(decoder);
    ASSERT_TRUE(eventually([&] { return s.downloaderIdle.load(); }));
    before = playlistRequests();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(decoder.decode(buffer.data(), 4096), 0);
        ASSERT_TRUE(eventually([&] { return s.downloaderIdle.load(); }));
    }
    EXPECT_EQ(playlistRequests(), before) << "no reloads after the end";
}

}  // namespace
