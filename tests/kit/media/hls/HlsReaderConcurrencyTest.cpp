// The reader's two threads under ThreadSanitizer: decode, seeks and variant
// switches on the caller's thread while the downloader fetches, reloads,
// merges, retires and commits.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "tests/kit/media/hls/HlsReaderTestAccess.h"
#include "tests/kit/media/hls/HlsTestSupport.h"

namespace {

using namespace Quarrytone;
using namespace qt::test::hls;

void waitForThreads(int32_t count) {
    EXPECT_TRUE(qt::test::waitUntil([&] { return kitThreadCount.load() == count; }));
}

// On demand: four variants, seeks and switches at random while segments arrive,
// for 1500 steps and until audio came more than ten times.
TEST(HlsReaderConcurrency, SeeksAndSwitchesWhileSegmentsArrive) {
    QT_REQUIRE_HLS_PEERS();
    ASSERT_FALSE(useTempFolder().empty());
    const fs::path fixture = hlsFixture("hls_switch");
    if (fixture.empty()) return;
    HlsNginx site;
    ASSERT_TRUE(site.start(fixtureRoot(fixture)));
    const int32_t threadsBefore = kitThreadCount.load();
    {
        FileDecoder decoder;
        decoder.hlsPrefetchSeconds = 3;
        ASSERT_EQ(decoder.openStream(site.url("/hls_switch/master.m3u8").c_str(), -1, nullptr), 0);
        std::mt19937 rng(7);
        std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
        int delivered = 0;
        const auto giveUp = std::chrono::steady_clock::now() + qt::test::kHangGuard;
        for (int step = 0; (step < 1500 || delivered <= 10) && std::chrono::steady_clock::now() < giveUp; ++step) {
            const int32_t n = decoder.decode(buffer.data(), 2048);
            ASSERT_TRUE(n >= -1) << n;
            delivered += n > 0 ? 1 : 0;
            if (n <= 0) sleepMs(1);
            switch (rng() % 12) {
                case 0: decoder.seekExact(int32_t(rng() % (12 * 48000))); break;
                case 1: decoder.seek(int32_t(rng() % (12 * 48000))); break;
                case 2: HlsReaderTestAccess::reader(decoder)->switchVariant(int32_t(rng() % 4)); break;
                default: break;
            }
            if (step % 7 == 3) decoder.hlsAutoSwitch = int32_t(rng() % 2);
            (void)decoder.bufferedEndFraction();
            (void)decoder.downloadRate();
            (void)decoder.positionFrames();
        }
        EXPECT_GT(delivered, 10);
    }
    waitForThreads(threadsBefore);
}

// A segment that fails five times while the caller seeks at random: the retry
// record and its pacing on the downloader's side, the failure count and the
// fresh start a seek gives on the caller's, until the segment has come and
// audio came more than ten times.
TEST(HlsReaderConcurrency, RetriesWhileSeeking) {
    if (!qt::test::haveProgram("ffmpeg") || !qt::test::haveProgram("sox")) GTEST_SKIP() << "no ffmpeg/sox";
    ASSERT_FALSE(useTempFolder().empty());
    const fs::path fixture = hlsFixture("hls_aac44");
    if (fixture.empty()) return;
    HlsPythonPeer peer;
    ASSERT_TRUE(peer.start({{"root", fixtureRoot(fixture).string()},
                            {"faults", {{"/hls_aac44/a_001.ts", {{"status", 404}, {"times", 5}}}}}}));
    const int32_t threadsBefore = kitThreadCount.load();
    {
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(peer.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 0);
        std::mt19937 rng(11);
        std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
        int delivered = 0;
        int polls = 0;  // the server's log is asked every tenth poll
        EXPECT_TRUE(eventually([&] {
            const int32_t n = decoder.decode(buffer.data(), 2048);
            EXPECT_TRUE(n >= -2) << n;
            if (n > 0) ++delivered;
            if (rng() % 4 == 0) decoder.seekExact(int32_t(rng() % (12 * 48000)));
            (void)decoder.bufferedEndFraction();
            return delivered > 10 && ++polls % 10 == 0 && peer.requestsFor("/hls_aac44/a_001.ts") > 5;
        }));
    }
    waitForThreads(threadsBefore);
}

// Live: the window moves at every reload once its newest segment was fetched,
// so reloads merge and retire segments while the caller decodes, until audio
// came more than five times and the window moved on by four segments.
TEST(HlsReaderConcurrency, LiveReloadsWhileDecoding) {
    if (!qt::test::haveProgram("ffmpeg") || !qt::test::haveProgram("sox")) GTEST_SKIP() << "no ffmpeg/sox";
    ASSERT_FALSE(useTempFolder().empty());
    const fs::path live = hlsFixture("hls_live");
    if (live.empty()) return;
    HlsPythonPeer peer;
    ASSERT_TRUE(peer.start({{"root", fixtureRoot(live).string()},
                            {"live", {{"dir", live.string()}, {"playlist", "all.m3u8"}, {"window", 4},
                                      {"follow", true}, {"duration", 0.3}, {"target", 1}}}}));
    const int32_t threadsBefore = kitThreadCount.load();
    {
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(peer.url("/live.m3u8").c_str(), -1, nullptr), 0);
        std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
        int delivered = 0;
        // Segments 0-3 are listed first; the window has moved by four once
        // segment 7 was asked for.
        auto movedOn = [&] { return peer.requestsFor("/live/s_007.ts") > 0; };
        int polls = 0;  // the server's log is asked every tenth poll
        EXPECT_TRUE(eventually([&] {
            const int32_t n = decoder.decode(buffer.data(), 1024);
            EXPECT_TRUE(n >= -1) << n;
            if (n > 0) ++delivered;
            (void)decoder.bufferedEndFraction();
            (void)decoder.durationFrames();
            return delivered > 5 && ++polls % 10 == 0 && movedOn();
        }));
        EXPECT_GT(delivered, 5);
    }
    waitForThreads(threadsBefore);
}

}  // namespace
