// The download reader with several threads at once: decoders that read one
// download while it arrives, one of them leaving mid-way, and readers made and
// destroyed while the download thread publishes its progress into them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/media/readers/ProgressiveReaderTestSupport.h"

using namespace Quarrytone;
using namespace qt::test;
using namespace qt::test::progressive;

namespace {

class ProgressiveReaderConcurrency : public DownloadFolder {};

}  // namespace

// Two decoders on two threads open one URL; one decodes some of it and leaves
// while the download runs, the other gets every frame. The server holds after
// half the file until both have opened it and the one has left, so that they
// share the download and it is still running then, whichever thread runs first
// and however slowly.
TEST_F(ProgressiveReaderConcurrency, DecodersShareADownloadWhileOneLeaves) {
    QT_REQUIRE_PYTHON();
    const fs::path fixture = mediaFixture("sox_s24_stereo_3s.wav");
    if (fixture.empty()) return;
    FileDecoder local;
    ASSERT_EQ(local.open(fixture.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
    const std::vector<int16_t> expected = decodeRest(local, 4096);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, heldSteppedScript(fixture, true, 10001, 20, int64_t(fs::file_size(fixture) / 2)), true));
    const std::string url = peer.url("/shared.wav");

    std::vector<int16_t> whole;
    int32_t wholeStatus = -9;
    std::atomic<int32_t> partialFrames{0};
    std::atomic<int> opens{0};  // opens that have ended, well or not
    std::atomic<bool> leavingDone{false};
    std::thread stays([&] {
        FileDecoder decoder;
        const bool opened = openWhenReady(decoder, url) == DecoderOk;
        ++opens;
        if (opened) whole = decodeWhileArriving(decoder, &wholeStatus);
    });
    std::thread leaves([&] {
        FileDecoder decoder;
        const bool opened = openWhenReady(decoder, url) == DecoderOk;
        ++opens;
        if (opened) {
            // Some of the file, then away while the download still runs.
            std::vector<int16_t> buffer(2 * 4096 + 8192);
            int32_t frames = 0;
            for (const HangGuard guard; frames < 20000 && !guard.expired();) {
                const int32_t n = decoder.decode(buffer.data(), 4096);
                if (n == -1) {
                    sleepMs(2);
                    continue;
                }
                if (n <= 0) break;
                frames += n;
            }
            partialFrames = frames;
            waitUntil([&] { return opens.load() == 2; });
            decoder.open(fixture.c_str(), false, 0, 0, 0, nullptr);
        }
        leavingDone = true;
    });
    EXPECT_TRUE(waitUntil([&] { return leavingDone.load(); }));
    EXPECT_TRUE(releaseFaultServer(peer.controlPort));
    stays.join();
    leaves.join();
    EXPECT_GE(partialFrames.load(), 20000);
    EXPECT_EQ(wholeStatus, 0);
    EXPECT_TRUE(whole == expected);
    EXPECT_EQ(peer.connections(), 1);
}

// Readers come and go on two threads while the download publishes its progress
// into them (a small block every millisecond): a reader destroyed during a
// progress call must not be touched after it has gone. The server holds after
// half the file until the two threads have made over a hundred readers, so
// that they are at it while the download runs on a machine of any pace.
TEST_F(ProgressiveReaderConcurrency, ReadersDestroyedWhileTheDownloadReportsProgress) {
    QT_REQUIRE_PYTHON();
    const fs::path file = scratch / "body.bin";
    ASSERT_TRUE(writeRandomFile(file, 2000000, 11));
    const std::string content = readFileText(file);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, heldSteppedScript(file, true, 1000, 1, 1000000), true));
    const std::string url = peer.url("/busy.bin");
    Reader holder;  // keeps the download alive throughout
    ASSERT_EQ(holder.open(url), DecoderOk);

    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::atomic<int> churning{2};
    auto churn = [&] {
        while (!stop.load()) {
            auto reader = std::make_unique<Reader>();
            if (reader->open(url) != DecoderOk) break;
            const ReadResult r = readOnce(reader->source, 0, 4096);
            if (r.result > 0 && r.bytes != content.substr(0, 4096)) break;
            reader.reset();
            ++cycles;
        }
        --churning;
    };
    std::thread a(churn), b(churn);
    EXPECT_TRUE(waitUntil([&] { return cycles.load() > 100 || churning.load() < 2; }));
    EXPECT_TRUE(releaseFaultServer(peer.controlPort));
    int32_t failure = 0;
    EXPECT_EQ(readEverything(holder.source, 100000, &failure), content);
    EXPECT_EQ(failure, 0) << holder.source.failureCause();
    stop = true;
    a.join();
    b.join();
    EXPECT_GT(cycles.load(), 100);
    EXPECT_EQ(peer.connections(), 1);
}
