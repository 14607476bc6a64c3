// The "AdvancedAudioPlayer" node, made by the factory, playing an MP3 over
// https://localhost (nginx, the test CA as SSL_CERT_FILE): "open" with the URL,
// then "play"; the events are loaded (after loadStarted, unless the open ended
// before the first poll), and the sounding blocks equal those of a node playing
// the local file. The download goes from the host's temporary folder once the
// node has gone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extension/QuarrytoneNodeFactory.h"
#include "tests/extension/NodeTestSupport.h"
#include "tests/extension/PlayerNodeTestSupport.h"
#include "tests/kit/media/network/NetworkTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qt::test;
using loomwire::LWAnyMap;
using loomwire::Node;
using loomwire::extensions::quarrytone::QuarrytoneNodeFactory;

struct Heard {
    std::vector<int> events;
    std::vector<std::vector<float>> blocks;  // the sounding blocks, left then right
};

// Opens `source` on a factory-made node, plays it to its end and keeps its
// events and sounding blocks. Each block comes once the reader threads are
// done; a download is played once all of its bytes are there, so that no
// block waits for bytes on their way: the blocks do not depend on how fast the
// bytes or the threads run.
Heard playThroughFactory(const std::string& source, bool download) {
    Heard heard;
    QuarrytoneNodeFactory factory;
    std::unique_ptr<Node> made(factory.createNode("AdvancedAudioPlayer", LWAnyMap{}));
    auto* node = dynamic_cast<AdvancedAudioPlayerNode*>(made.get());
    if (node == nullptr) {
        ADD_FAILURE() << "the factory's AdvancedAudioPlayer is not the player node";
        return heard;
    }
    EXPECT_TRUE(node->callAction("open", LWAnyMap{{"path", source}}).isOk());
    heard.events = produceUntilOpenEnds(*node);
    if (download) {
        // Paused, the player goes on asking how much of the download is there.
        EXPECT_TRUE(waitUntil([&] {
            if (node->kitPlayer().isReading()) return false;
            EXPECT_TRUE(produceBlock(*node).silent());
            for (int event; (event = node->pollEvent()) != 0;) heard.events.push_back(event);
            return node->kitPlayer().bufferedEnd() >= 1.0f;
        }));
    }
    EXPECT_TRUE(node->callAction("play", LWAnyMap{}).isOk());
    bool started = false;
    // 3 s of audio and the blocks of its loading; the bound ends only a
    // player that never stops.
    for (int blocks = 0; blocks < 2000; ++blocks) {
        const NodeBlock block = produceWhenRead(*node);
        for (int event; (event = node->pollEvent()) != 0;) heard.events.push_back(event);
        if (!block.silent()) {
            std::vector<float> both = block.left;
            both.insert(both.end(), block.right.begin(), block.right.end());
            heard.blocks.push_back(std::move(both));
            started = true;
        }
        if (started && !node->isPlaying()) break;
    }
    return heard;
}

class NetworkPlaybackNode : public PlayerNodeTest {};

TEST_F(NetworkPlaybackNode, HttpsMp3SoundsAsTheLocalFile) {
    QT_REQUIRE_NGINX();
    QT_REQUIRE_OPENSSL();
    const fs::path mp3 = mediaFixture("lame_cbr_id3_3s.mp3");
    if (mp3.empty()) return;
    const fs::path pki = testPkiDir();
    ASSERT_FALSE(pki.empty());
    const std::string folder = giveTemporaryFolder();  // the test's folder, emptied once here
    const fs::path dir = folder;
    const fs::path www = dir / "www";
    fs::create_directories(www);
    fs::copy_file(mp3, www / "x.mp3");
    const int port = freeLocalPort();
    PeerProcess nginx;
    ASSERT_TRUE(startNginx(nginx, dir / "nginx",
                           "server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " +
                               (pki / "good.pem").string() + "; ssl_certificate_key " + (pki / "good.key").string() +
                               "; root " + www.string() + "; }\n",
                           {port}));
    ::setenv("SSL_CERT_FILE", (pki / "ca.pem").c_str(), 1);

    const Heard remote = playThroughFactory("https://localhost:" + std::to_string(port) + "/x.mp3", true);
    const Heard local = playThroughFactory(mp3.string(), false);
    EXPECT_TRUE(beginsWithOpen(remote.events, Quarrytone::playerEvent::loaded));
    EXPECT_TRUE(beginsWithOpen(local.events, Quarrytone::playerEvent::loaded));
    ASSERT_GT(local.blocks.size(), 200u);  // 3 s in 512-frame blocks
    EXPECT_EQ(remote.blocks.size(), local.blocks.size());
    EXPECT_TRUE(remote.blocks == local.blocks) << "the sounding blocks differ";

    const fs::path downloads = fs::path(folder) / "QuarrytoneAAP";
    EXPECT_TRUE(waitUntil([&] { return net::folderEntries(downloads).empty(); }));
    EXPECT_EQ(net::folderEntries(downloads), std::vector<std::string>{});
}

}  // namespace
