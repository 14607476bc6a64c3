// The player on http:// and https:// sources: URLs that cannot load end in
// loadFailed with the network or HTTP code, a download cut during playback
// becomes a read error, the finished download's path is published
// after cachedFileReady and outlives the next open, the open's request template
// reaches the server (the caller may drop it at once), every decoder of one
// open shares one download, and the kit's temporary folder is empty soon after
// the player goes. Servers: nginx with the test PKI, and the fault server.
//
// The tests render a block only when no read is in hand (isReading), and wait
// for events and conditions, never for a time: a download can still answer
// that its bytes have not arrived, so what a test compares does not depend on
// how fast the bytes come.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "tests/support/WaitFor.h"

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
    // The kit's temporary folder becomes empty (false only when it never does).
    bool folderEmpties() const {
        return qt::test::waitUntil([&] { return downloads().empty(); });
    }
};

// Renders blocks, each once no read is in hand, until `stop` (given the block)
// holds after one; false only when that never happens. Every polled event goes
// to `seen`.
template <typename Stop>
bool renderUntil(AdvancedAudioPlayer& player, Stop&& stop, std::vector<playerEvent>* seen = nullptr) {
    return qt::test::waitUntil([&] {
        if (player.isReading()) return false;
        const Block block = render(player);
        for (playerEvent e; (e = player.pollEvent()) != playerEvent::none;) {
            if (seen != nullptr) seen->push_back(e);
        }
        return stop(block);
    });
}

// ... until `event` has been polled; true when it came.
bool renderUntilEvent(AdvancedAudioPlayer& player, playerEvent event, std::vector<playerEvent>* seen = nullptr) {
    std::vector<playerEvent> events;
    const bool came = renderUntil(player, [&](const Block&) {
        return std::find(events.begin(), events.end(), event) != events.end();
    }, &events);
    if (seen != nullptr) seen->insert(seen->end(), events.begin(), events.end());
    return came;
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
        EXPECT_TRUE(renderUntilEvent(*player, playerEvent::loadFailed, &seen));
        EXPECT_TRUE(beginsWithOpen(seen, playerEvent::loadFailed));
        EXPECT_EQ(player->lastErrorCode(), row.code);
        EXPECT_STREQ(AdvancedAudioPlayer::statusText(player->lastErrorCode()), row.text);
        EXPECT_FALSE(render(*player).wrote);
    }
    EXPECT_TRUE(folderEmpties());
}

// A download that fails for good while the player's open waits for its bytes
// fails the open with the download's code and its cause, as one that fails
// while playing does: the whole body arrives and closes before the open can
// use it (a Content-Length the body never reaches; a body under 16 bytes).
TEST_F(NetworkPlayback, ADownloadThatFailsWhileItOpensNamesItsCause) {
    QT_REQUIRE_PYTHON();
    const fs::path file = writeToneWav(scratch / "open.wav", 1.0);
    const struct {
        const char* name;
        std::string steps;
        int32_t code;
        const char* cause;
    } rows[] = {
        {"a Content-Length too big", net::sendStep(okHead(100000)) + ", " + fileSteps(file, 0, 0, 0, 1000), 3,
         "the server closed the connection after 1000 of 100000 bytes"},
        {"a body of 10 bytes", net::sendStep(okHead(10) + "0123456789"), 1008, "the whole download is 10 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Peer peer;
        ASSERT_TRUE(startPeer(peer, "{\"connections\": [[" + row.steps + ", {\"close\": true}]]}"));
        auto player = makePlayer();
        player->open(peer.url("/open.wav").c_str());
        player->play();
        std::vector<playerEvent> seen;
        EXPECT_TRUE(renderUntilEvent(*player, playerEvent::loadFailed, &seen));
        EXPECT_EQ(player->lastErrorCode(), row.code);
        EXPECT_STREQ(player->failureCause(), row.cause);
    }
    EXPECT_TRUE(folderEmpties());
}

// A download cut off (a reset) while the player plays the part that arrived
// ends in readError, after that part has sounded. The server sends 3 s of
// audio and holds the connection until the player has played a second of it.
TEST_F(NetworkPlayback, ADownloadCutDuringPlaybackIsAReadError) {
    QT_REQUIRE_PYTHON();
    const fs::path file = writeToneWav(scratch / "long.wav", 10.0);
    const int64_t size = int64_t(fs::file_size(file));
    const std::string script = "{\"control\": true, \"connections\": [[" + net::sendStep(okHead(size)) + ", " +
                               fileSteps(file, 64 * 1024, 10, 0, 48000 * 4 * 3 + 44) +
                               ", {\"hold\": true}, {\"reset\": true}]]}";
    Peer peer;
    ASSERT_TRUE(startPeer(peer, script, true));

    auto player = makePlayer();
    player->open(peer.url("/long.wav").c_str());
    player->play();
    std::vector<playerEvent> seen;
    ASSERT_TRUE(renderUntilEvent(*player, playerEvent::loaded, &seen));
    bool sounded = false;
    ASSERT_TRUE(renderUntil(*player, [&](const Block& block) {
        sounded = sounded || block.wrote;
        return player->positionMs() >= 1000.0;
    }, &seen));
    EXPECT_TRUE(sounded);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), playerEvent::readError), 0) << "before the cut";

    ASSERT_TRUE(releaseFaultServer(peer.controlPort));
    EXPECT_TRUE(renderUntilEvent(*player, playerEvent::readError));
    player.reset();
    EXPECT_TRUE(folderEmpties());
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
    ASSERT_TRUE(renderUntilEvent(*player, playerEvent::cachedFileReady, &seen));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], playerEvent::loaded);
    const char* path = player->downloadedFilePath();
    ASSERT_NE(path, nullptr);
    const std::string copy = path;
    EXPECT_EQ(fs::path(copy).parent_path(), fs::path(folder).parent_path());  // folder ends in '/'
    EXPECT_EQ(readFileText(copy), readFileText(file));

    // Another source: the old text is still memory of the player's.
    player->open("/tmp/quarrytone-no-such-file.wav");
    EXPECT_TRUE(renderUntilEvent(*player, playerEvent::loadFailed));
    EXPECT_EQ(std::string(path), copy);
    player.reset();
    EXPECT_TRUE(folderEmpties()) << copy;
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
    ASSERT_TRUE(renderUntilEvent(*player, playerEvent::loaded));
    ASSERT_TRUE(renderUntilEvent(*player, playerEvent::cachedFileReady));
    EXPECT_EQ(peer.connections(), 1);
    const std::string request = faultServerRequest(peer.dir, 0);
    EXPECT_EQ(request.rfind("GET /song.wav?a=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nX-Quarrytone-Test:kept\r\n"), std::string::npos) << request;
    player.reset();
    EXPECT_TRUE(folderEmpties());
}

// Two players on one URL, each rendering on a thread of its own while the file
// arrives in steps; one goes once it has played 20 blocks, most likely while
// the download still runs. Both get audio, the survivor plays to the end, and
// one download served them all.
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
        int sounding = 0;
        renderUntil(*player, [&](const Block& block) {
            sounding += block.wrote ? 1 : 0;
            if (player->takeEndOfFile()) {
                if (!stopEarly) survivorEnded = true;
                return true;
            }
            return stopEarly && sounding >= 20;
        });
        if (sounding > 0) audible.fetch_add(1);
    };
    std::thread first(run, true);
    std::thread second(run, false);
    first.join();
    second.join();
    EXPECT_EQ(audible.load(), 2);
    EXPECT_TRUE(survivorEnded.load());
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_TRUE(folderEmpties());
}

}  // namespace
