// The "AdvancedAudioPlayer" node on HLS streams served by nginx on 127.0.0.1:
// "open" with an "hls://" path (any case) and the node's openHlsStream both
// play the stream through produce, with the host's "tempDirPath" as the kit's
// temporary folder; a page that is not a playlist ends in loadFailed with
// 2001.

#include <chrono>
#include <cmath>
#include <string>

#include "tests/extension/NodeTestSupport.h"
#include "tests/extension/PlayerNodeTestSupport.h"
#include "tests/kit/media/hls/HlsTestSupport.h"
#include "tests/support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace qt::test;
using loomwire::LWAnyMap;

class HlsPlayer : public PlayerNodeTest {
protected:
    bool serve() {
        const fs::path fixture = hls::hlsFixture("hls_aac44");
        return !fixture.empty() && site.start(hls::fixtureRoot(fixture));
    }
    hls::HlsNginx site;
};

// Blocks until `seconds` of audio came through, each rendered once the reader
// threads have delivered every read asked for (so a busy machine makes the
// test slower, never different): the blocks that were not silent, and the RMS
// of left minus right over them.
struct Heard {
    size_t audibleBlocks = 0;
    double sideRms = 0.0;
};

Heard listen(AdvancedAudioPlayerNode& node, double seconds) {
    Heard heard;
    double side = 0.0;
    size_t frames = 0;
    EXPECT_TRUE(waitUntil([&] {
        if (heard.audibleBlocks * kBlock >= seconds * kRate) return true;
        if (node.kitPlayer().isReading()) return false;
        const NodeBlock block = produceBlock(node);
        if (!block.silent()) {
            ++heard.audibleBlocks;
            for (size_t i = 0; i < block.frames(); ++i) side += std::pow(block.left[i] - block.right[i], 2.0);
            frames += block.frames();
        }
        return false;
    }));
    heard.sideRms = frames > 0 ? std::sqrt(side / double(frames)) : 0.0;
    return heard;
}

TEST_F(HlsPlayer, OpenWithAnHlsPathAndOpenHlsStreamPlayThroughProduce) {
    if (!serve()) GTEST_SKIP() << "no nginx or fixture";
    const std::string playlist = site.url("/hls_aac44/index.m3u8");
    for (const std::string way : {"open hls://", "open HLS://", "openHlsStream"}) {
        SCOPED_TRACE(way);
        AdvancedAudioPlayerNode node(LWAnyMap{});
        if (way == "openHlsStream") {
            node.openHlsStream(playlist);
        } else {
            const std::string path = (way == "open hls://" ? "hls://" : "HLS://") + playlist;
            ASSERT_TRUE(node.callAction("open", LWAnyMap{{"path", path}}).isOk());
        }
        ASSERT_TRUE(node.callAction("play", LWAnyMap{}).isOk());
        const Heard heard = listen(node, 1.0);
        EXPECT_GE(heard.audibleBlocks * kBlock, size_t(kRate)) << "a second of audio";
        EXPECT_GT(heard.sideRms, 0.01) << "left and right differ in the source";
        EXPECT_EQ(node.kitPlayer().lastErrorCode(), 0);
    }
}

TEST_F(HlsPlayer, APageThatIsNotAPlaylistFailsTheLoad) {
    if (!serve()) GTEST_SKIP() << "no nginx or fixture";
    AdvancedAudioPlayerNode node(LWAnyMap{});
    // A segment is no playlist.
    ASSERT_TRUE(node.callAction("open", LWAnyMap{{"path", "hls://" + site.url("/hls_aac44/a_000.ts")}}).isOk());
    // The open raises loadStarted itself; the failure comes with a later block.
    EXPECT_EQ(node.pollEvent(), 1);
    int event = 0;
    EXPECT_TRUE(waitUntil([&] {
        EXPECT_TRUE(produceBlock(node).silent());
        event = node.pollEvent();
        return event != 0;
    }, std::chrono::milliseconds(1)));
    EXPECT_EQ(event, 2);
    EXPECT_EQ(node.kitPlayer().lastErrorCode(), 2001);
    EXPECT_STREQ(Quarrytone::AdvancedAudioPlayer::statusText(2001), "Invalid HLS stream.");
}

}  // namespace
