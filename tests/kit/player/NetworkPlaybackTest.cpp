// The player on http:// and https:// sources: URLs that cannot load end in
// loadFailed with the network or HTTP code, a download cut during real-time
// playback becomes a read error, the finished download's path is published
// after cachedFileReady and outlives the next open, the open's request template
// reaches the server (the caller may drop it at once), every decoder of one
// open shares one download, and the kit's temporary folder is empty soon after
// the player goes. Servers: nginx with the test PKI, and the fault server.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/media/network/WebRequest.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "tests/kit/media/readers/ProgressiveReaderTestSupport.h"
#include "tests/kit/player/PlayerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qt::test;
using namespace qt::test::progressive;
using Quarrytone::AdvancedAudioPlayer;
using Quarrytone::playerEvent;
using Quarrytone::WebRequest;

// A 48 kHz stereo 16-bit WAV of `seconds` of a 441 Hz tone (never zero for long).
fs::path writeToneWav(const fs::path& path, double seconds) {
    const uint32_t frames = static_cast<uint32_t>(seconds * 48000);
    const uint32_t dataBytes = frames * 4;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (uint32_t f = 0; f < frames; ++f) {
        const auto s = static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 441.0 * f / 48000.0)));
        u16(static_cast<uint16_t>(s));
        u16(static_cast<uint16_t>(-s));
    }
    return path;
}

// The kit's temporary folder (DownloadFolder) and a warmed pool.
class NetworkPlayback : public DownloadFolder {
protected:
    static void SetUpTestSuite() { warmPool(); }
};

// Renders blocks at about real time (one 512-frame block every 10 ms) until
// `event` is polled or `limitMs` pass; true when it came.
bool renderUntilEvent(AdvancedAudioPlayer& player, playerEvent event, int limitMs, int blockMs = 10,
                      std::vector<playerEvent>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        render(player);
        for (playerEvent e; (e = player.pollEvent()) != playerEvent::none;) {
            if (seen != nullptr) seen->push_back(e);
            if (e == event) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
    }
    return false;
}

// nginx on 127.0.0.1 with the test PKI: a plain server, a TLS server for
// localhost and one whose certificate names other.example, all serving `www`.
struct Nginx {
    PeerProcess process;
    int plain = 0, tls = 0, wrong = 0;
    bool start(const fs::path& dir, const fs::path& www) {
        const fs::path pki = testPkiDir();
        if (pki.empty()) return false;
        plain = freeLocalPort();
        tls = freeLocalPort();
        wrong = freeLocalPort();
        auto server = [&](int port, const char* cert) {
            return "server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " +
                   (pki / (std::string(cert) + ".pem")).string() + "; ssl_certificate_key " +
                   (pki / (std::string(cert) + ".key")).string() + "; root " + www.string() + "; }\n";
        };
        const std::string blocks = "server { listen 127.0.0.1:" + std::to_string(plain) + "; root " + www.string() +
                                   "; }\n" + server(tls, "good") + server(wrong, "wronghost");
        ::setenv("SSL_CERT_FILE", (pki / "ca.pem").c_str(), 1);
        return startNginx(process, dir, blocks, {plain, tls, wrong});
    }
};

// An open that cannot load ends in loadFailed with the network or HTTP code
// and its text, nothing sounds, and no download stays behind.
TEST_F(NetworkPlayback, UrlsThatCannotLoadFailWithTheirCodes) {
    QT_REQUIRE_NGINX();
    QT_REQUIRE_OPENSSL();
    const fs::path www = scratch / "www";
    fs::create_directories(www);
    writeToneWav(www / "x.wav", 1.0);
    Nginx nginx;
    ASSERT_TRUE(nginx.start(scratch / "nginx", www));

    const struct {
        std::string url;
        int32_t code;
        const char* text;
    } rows[] = {
        {"https://localhost:" + std::to_string(nginx.wrong) + "/x.wav", 3, "Network socket error. No internet?"},
        {"https://127.0.0.1:" + std::to_string(nginx.tls) + "/x.wav", 3, "Network socket error. No internet?"},
        {"http://127.0.0.1:" + std::to_string(nginx.plain) + "/missing.wav", 404, "Not found."},
        {"https://localhost:" + std::to_string(nginx.tls) + "/missing.wav", 404, "Not found."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto player = makePlayer();
        player->open(row.url.c_str());
        player->play();
        std::vector<playerEvent> seen;
        EXPECT_TRUE(renderUntilEvent(*player, playerEvent::loadFailed, 10000, 2, &seen));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), playerEvent::loadStarted);
        EXPECT_EQ(player->lastErrorCode(), row.code);
        EXPECT_STREQ(AdvancedAudioPlayer::statusText(player->lastErrorCode()), row.text);
        EXPECT_FALSE(render(*player).wrote);
    }
    EXPECT_TRUE(folderEmptyWithin(2000));
}

// A download cut off (a reset) while the player plays it at real time ends in
// readError within 5 s of the cut, after the part that arrived has sounded.
TEST_F(NetworkPlayback, ADownloadCutDuringPlaybackIsAReadError) {
    QT_REQUIRE_PYTHON();
    const fs::path file = writeToneWav(scratch / "long.wav", 10.0);
    const int64_t size = int64_t(fs::file_size(file));
    // 3 s of audio quickly, then a reset.
    const std::string script = "{\"connections\": [[" + net::sendStep(okHead(size)) + ", " +
                               fileSteps(file, 64 * 1024, 10, 0, 48000 * 4 * 3 + 44) + ", {\"reset\": true}]]}";
    Peer peer;
    ASSERT_TRUE(startPeer(peer, script));

    auto player = makePlayer();
    player->open(peer.url("/long.wav").c_str());
    player->play();
    std::vector<playerEvent> seen;
    ASSERT_TRUE(renderUntilEvent(*player, playerEvent::loaded, 10000, 10, &seen));
    bool sounded = false;
    const auto start = std::chrono::steady_clock::now();
    bool readError = false;
    while (!readError && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
        sounded = render(*player).wrote || sounded;
        for (playerEvent e; (e = player->pollEvent()) != playerEvent::none;) readError |= e == playerEvent::readError;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The cut comes about 0.3 s after the open (3 s of audio in 64 KiB steps
    // every 10 ms); 5 s from there.
    EXPECT_TRUE(readError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
    EXPECT_TRUE(sounded);
    player.reset();
    EXPECT_TRUE(folderEmptyWithin(2000));
}

// After cachedFileReady the player names the finished download, a file in the
// kit's temporary folder with the served bytes; the text stays readable after
// the next open (ASan checks the memory), and the file goes once the player
// has gone.
TEST_F(NetworkPlayback, CachedFileReadyNamesTheFinishedDownload) {
    QT_REQUIRE_PYTHON();
    const fs::path file = writeToneWav(scratch / "song.wav", 2.0);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, steppedScript(file, true, 0, 0)));

    auto player = makePlayer();
    player->open(peer.url("/song.wav").c_str());
    player->play();
    std::vector<playerEvent> seen;
    ASSERT_TRUE(renderUntilEvent(*player, playerEvent::cachedFileReady, 10000, 2, &seen));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], playerEvent::loaded);
    const char* path = player->downloadedFilePath();
    ASSERT_NE(path, nullptr);
    const std::string copy = path;
    EXPECT_EQ(fs::path(copy).parent_path(), fs::path(folder).parent_path());  // folder ends in '/'
    EXPECT_EQ(readFileText(copy), readFileText(file));

    // Another source: the old text is still memory of the player's.
    player->open("/tmp/quarrytone-no-such-file.wav");
    EXPECT_TRUE(renderUntilEvent(*player, playerEvent::loadFailed, 5000, 2));
    EXPECT_EQ(std::string(path), copy);
    player.reset();
    EXPECT_TRUE(folderEmptyWithin(2000)) << copy;
}

// The open's request template reaches the server on the one request that both
// providers' decoders share, also when the caller deletes it right after open.
TEST_F(NetworkPlayback, TheTemplateReachesTheOneSharedRequest) {
    QT_REQUIRE_PYTHON();
    const fs::path file = writeToneWav(scratch / "song.wav", 2.0);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, steppedScript(file, true, 32 * 1024, 5)));

    auto player = makePlayer();
    {
        auto request = std::make_unique<WebRequest>("http://127.0.0.1:1/ignored");
        ASSERT_TRUE(request->appendHeader("X-Quarrytone-Test", Quarrytone::WebFieldOwnership::Copied, "kept",
                                          Quarrytone::WebFieldOwnership::Copied));
        player->open(peer.url("/song.wav?a=1").c_str(), request.get());
    }
    player->play();
    ASSERT_TRUE(renderUntilEvent(*player, playerEvent::loaded, 10000, 2));
    ASSERT_TRUE(renderUntilEvent(*player, playerEvent::cachedFileReady, 10000, 2));
    EXPECT_EQ(peer.connections(), 1);
    const std::string request = faultServerRequest(peer.dir, 0);
    EXPECT_EQ(request.rfind("GET /song.wav?a=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nX-Quarrytone-Test:kept\r\n"), std::string::npos) << request;
    player.reset();
    EXPECT_TRUE(folderEmptyWithin(2000));
}

// Two players on one URL, each rendering on a thread of its own at block pace
// while the file arrives in steps; one is destroyed half-way. Both get audio,
// the survivor plays to the end, and one download served them all.
class NetworkPlaybackConcurrency : public NetworkPlayback {};

TEST_F(NetworkPlaybackConcurrency, TwoPlayersShareOneDownload) {
    QT_REQUIRE_PYTHON();
    const fs::path file = writeToneWav(scratch / "song.wav", 3.0);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, steppedScript(file, true, 16 * 1024, 10)));
    const std::string url = peer.url("/song.wav");

    std::atomic<int> audible{0};
    std::atomic<bool> survivorEnded{false};
    auto run = [&](bool stopEarly) {
        auto player = makePlayer();
        player->open(url.c_str());
        player->play();
        bool sounded = false;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            sounded = render(*player).wrote || sounded;
            if (player->takeEndOfFile()) {
                if (!stopEarly) survivorEnded = true;
                break;
            }
            if (stopEarly && sounded && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(400))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (sounded) audible.fetch_add(1);
    };
    std::thread first(run, true);
    std::thread second(run, false);
    first.join();
    second.join();
    EXPECT_EQ(audible.load(), 2);
    EXPECT_TRUE(survivorEnded.load());
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_TRUE(folderEmptyWithin(2000));
}

}  // namespace
