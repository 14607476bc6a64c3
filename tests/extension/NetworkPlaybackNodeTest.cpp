// The "AdvancedAudioPlayer" node, made by the factory, playing an MP3 over
// https://localhost (nginx, the test CA as SSL_CERT_FILE): "open" with the URL,
// then "play"; the events are loadStarted then loaded, and the sounding blocks
// equal those of a node playing the local file. The download goes from the
// host's temporary folder once the node has gone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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

// Opens `source` on a factory-made node, plays it to its end (at about two and
// a half times real time, so that a loaded machine does not starve the reader
// threads; at most 20 s) and keeps its events and sounding blocks.
Heard playThroughFactory(const std::string& source) {
    Heard heard;
    QuarrytoneNodeFactory factory;
    std::unique_ptr<Node> made(factory.createNode("AdvancedAudioPlayer", LWAnyMap{}));
    auto* node = dynamic_cast<AdvancedAudioPlayerNode*>(made.get());
    if (node == nullptr) {
        ADD_FAILURE() << "the factory's AdvancedAudioPlayer is not the player node";
        return heard;
    }
    EXPECT_TRUE(node->callAction("open", LWAnyMap{{"path", source}}).isOk());
    EXPECT_TRUE(node->callAction("play", LWAnyMap{}).isOk());
    bool started = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const NodeBlock block = produceBlock(*node);
        for (int event; (event = node->pollEvent()) != 0;) heard.events.push_back(event);
        if (!block.silent()) {
            std::vector<float> both = block.left;
            both.insert(both.end(), block.right.begin(), block.right.end());
            heard.blocks.push_back(std::move(both));
            started = true;
        }
        if (started && !node->isPlaying()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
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

    const Heard remote = playThroughFactory("https://localhost:" + std::to_string(port) + "/x.mp3");
    const Heard local = playThroughFactory(mp3.string());
    ASSERT_GE(remote.events.size(), 2u);
    EXPECT_EQ(remote.events[0], 1);
    EXPECT_EQ(remote.events[1], 10);
    ASSERT_GT(local.blocks.size(), 200u);  // 3 s in 512-frame blocks
    EXPECT_EQ(remote.blocks.size(), local.blocks.size());
    EXPECT_TRUE(remote.blocks == local.blocks) << "the sounding blocks differ";

    const fs::path downloads = fs::path(folder) / "QuarrytoneAAP";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!net::folderEntries(downloads).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(net::folderEntries(downloads), std::vector<std::string>{});
}

}  // namespace
