#pragma once
// Shared pieces of the HLS tests (header-only: a .cpp here would become a test
// executable of its own): the HLS fixture folders and files.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/foundation/Platform.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/player/AdvancedAudioPlayer.h"

#include "support/LocalServers.h"
#include "support/TestPaths.h"
#include "support/WaitFor.h"
#include "tests/kit/media/MediaTestSupport.h"

namespace qt::test::hls {

namespace fs = std::filesystem;
using qt::test::PeerProcess;
using qt::test::freeLocalPort;
using qt::test::runCommand;
using qt::test::scratchDir;
using qt::test::sourceDir;
using qt::test::startNginx;
using qt::test::testPkiDir;
using qt::test::readFileBytes;
using qt::test::readFileText;

// The calling test's scratch folder, made empty at its first use in the test
// and kept for the rest of it (testDir() empties it on every call).
inline fs::path testDir() {
    static std::string forTest;
    static fs::path dir;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "adhoc";
    if (name != forTest || dir.empty()) {
        forTest = name;
        dir = scratchDir();
    }
    return dir;
}

// Polls `condition` every 10 ms until it holds (true), or until the hang guard
// gives up (false): for conditions that ask a server or take a lock.
template <class Condition>
bool eventually(Condition&& condition) {
    return qt::test::waitUntil([&] {
        if (condition()) return true;
        Quarrytone::sleepMs(10);
        return false;
    });
}

// The fixture folder `name` of tests/scripts/media_fixtures.py (hls_aac44,
// hls_mp3, ...), made on first use and shared by the test processes of the
// build. Skips the test when a tool it needs is missing.
inline fs::path hlsFixture(const std::string& name) { return qt::test::mediaFixture(name); }

inline bool writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The files of a fixture folder whose names start with `prefix` and end with
// `suffix`, sorted.
inline std::vector<fs::path> fixtureFiles(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// ---------------------------------------------------------------- peers

#define QT_REQUIRE_HLS_PEERS()                                                                              \
    do {                                                                                                    \
        if (qt::test::nginxPath().empty()) GTEST_SKIP() << "nginx is missing";                              \
        if (!qt::test::haveProgram("ffmpeg") || !qt::test::haveProgram("sox")) GTEST_SKIP() << "no ffmpeg/sox"; \
    } while (0)

// The folder that holds the fixture folders (served at "/").
inline fs::path fixtureRoot(const fs::path& anyFixture) { return anyFixture.parent_path(); }

// nginx serving the fixture folders on 127.0.0.1 (Range answered with 206),
// the same under /chunked/ with chunked bodies, a 302 from
// /redirect/index.m3u8 to /hls_aac44/index.m3u8, and over TLS as "localhost"
// with the test PKI when tls is set.
struct HlsNginx {
    PeerProcess nginx;
    int port = 0;
    int tlsPort = 0;
    fs::path dir;

    bool start(const fs::path& root, bool tls = false) {
        dir = testDir() / "nginx";
        port = freeLocalPort();
        std::string site = "server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " + root.string() +
                           ";\n  location = /redirect/index.m3u8 { return 302 /hls_aac44/index.m3u8; }\n"
                           // The same files with chunked bodies (no Content-Length).
                           "  location /chunked/ {\n    alias " + root.string() +
                           "/;\n    sub_filter_types *;\n    sub_filter 'qt-pattern-that-is-never-there' '';\n  }\n}\n";
        std::vector<int> ports = {port};
        if (tls) {
            const fs::path pki = testPkiDir();
            if (pki.empty()) return false;
            tlsPort = freeLocalPort();
            site += "server {\n  listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n  server_name localhost;\n"
                    "  ssl_certificate " + (pki / "good.pem").string() + ";\n  ssl_certificate_key " +
                    (pki / "good.key").string() + ";\n  root " + root.string() + ";\n}\n";
            ports.push_back(tlsPort);
        }
        return startNginx(nginx, dir, site, ports);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string tlsUrl(const std::string& path) const { return "https://localhost:" + std::to_string(tlsPort) + path; }
    // The request paths nginx logged, in order, once there are at least
    // `atLeast` (nginxLoggedGets).
    std::vector<std::string> requests(size_t atLeast = 0) const {
        std::vector<std::string> paths;
        waitUntil([&] { return (paths = nginxLoggedGets(dir)).size() >= atLeast; });
        return paths;
    }
};

// tests/kit/media/hls/hls_server.py with a JSON config (its "root" defaults to
// the fixture root given).
struct HlsPythonPeer {
    PeerProcess server;
    int port = 0;
    fs::path dir;

    bool start(const nlohmann::json& config) {
        static int started = 0;  // each peer of a test in a folder of its own
        dir = testDir() / ("hls-peer" + std::to_string(started++));
        fs::create_directories(dir);
        std::ofstream(dir / "config.json") << config.dump();
        const fs::path program = sourceDir() / "tests/kit/media/hls/hls_server.py";
        if (!server.start({"/usr/bin/python3", program.string(), (dir / "config.json").string(), (dir / "log").string()},
                          dir, dir / "peer.out"))
            return false;
        port = server.waitForAnnouncedNumber("port ", kHangGuardMs);
        return port > 0;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // GET of a control path; true on "ok".
    bool control(const std::string& query) const { return fetch("/_ctl?" + query) == "ok"; }
    nlohmann::json log() const {
        const nlohmann::json entries = nlohmann::json::parse(fetch("/_log"), nullptr, false);
        return entries.is_array() ? entries : nlohmann::json::array();
    }
    // How many requests of `path` a "hold" fault keeps waiting now.
    int held(const std::string& path) const {
        const nlohmann::json counts = nlohmann::json::parse(fetch("/_held"), nullptr, false);
        return counts.is_object() && counts.contains(path) ? counts[path].get<int>() : 0;
    }
    // The server's times (ms) of the answers to `path`, in order.
    std::vector<double> answerTimes(const std::string& path) const {
        std::vector<double> times;
        for (const auto& entry : log())
            if (entry["path"] == path) times.push_back(entry["ms"].get<double>());
        return times;
    }
    // How many logged requests asked for a path that contains `part`.
    int requestsFor(const std::string& part) const {
        int n = 0;
        for (const auto& entry : log())
            if (entry["path"].get<std::string>().find(part) != std::string::npos) ++n;
        return n;
    }

private:
    static constexpr int kHangGuardMs = int(std::chrono::milliseconds(qt::test::kHangGuard).count());
    // The body of a GET (curl waits as long as the hang guard allows).
    std::string fetch(const std::string& path) const {
        std::string out;
        const std::string seconds = std::to_string(kHangGuardMs / 1000);
        return runCommand("curl -s --max-time " + seconds + " '" + url(path) + "'", &out) == 0 ? out : "";
    }
};

// The kit's temporary folder for this test process: <scratch>/QuarrytoneAAP.
inline fs::path useTempFolder() {
    Quarrytone::AdvancedAudioPlayer::setTempFolder(nullptr);
    const fs::path base = testDir() / "temp";
    fs::create_directories(base);
    Quarrytone::AdvancedAudioPlayer::setTempFolder(base.c_str());
    const char* folder = Quarrytone::AdvancedAudioPlayer::tempFolderPath();
    return folder != nullptr ? fs::path(folder) : fs::path();
}

inline std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------- decoding

// Output room of one decode call: the frames asked for and one coded frame.
inline constexpr int32_t kDecodeRoom = 4096 + Quarrytone::HlsReader::kLargestCodedFrame;

struct DecodeRun {
    std::vector<int16_t> samples;  // interleaved stereo
    int32_t last = 1;              // the last decode result
    int32_t notReady = 0;          // -1 answers met
};

// Decodes until decode gives 0, -2 or -3, or `frameLimit` frames; -1 answers
// are retried every 2 ms. Otherwise only the hang guard ends it.
inline DecodeRun decodeAll(Quarrytone::FileDecoder& decoder, int32_t frameLimit = INT32_MAX, int32_t chunk = 4096) {
    DecodeRun run;
    std::vector<int16_t> buffer(size_t(chunk + Quarrytone::HlsReader::kLargestCodedFrame + 4096) * 2);
    const auto giveUp = std::chrono::steady_clock::now() + qt::test::kHangGuard;
    while (std::chrono::steady_clock::now() < giveUp && int64_t(run.samples.size() / 2) < frameLimit) {
        const int32_t n = decoder.decode(buffer.data(), chunk);
        run.last = n;
        if (n > 0) {
            run.samples.insert(run.samples.end(), buffer.begin(), buffer.begin() + 2 * n);
        } else if (n == -1) {
            ++run.notReady;
            Quarrytone::sleepMs(2);
        } else {
            break;
        }
    }
    return run;
}

inline bool writeSamples(const fs::path& path, const std::vector<int16_t>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(samples.data(), 2, samples.size(), f) == samples.size();
    return std::fclose(f) == 0 && ok;
}

// ffmpeg's decode of a playlist URL (or file) at 48 kHz stereo s16le.
inline std::vector<int16_t> ffmpegDecode(const std::string& url, const fs::path& out) {
    std::string log;
    const int status = runCommand("ffmpeg -nostdin -v error -y -allowed_extensions ALL -i '" + url +
                                      "' -f s16le -ac 2 -ar 48000 '" + out.string() + "'",
                                  &log, true);
    EXPECT_EQ(status, 0) << log;
    const std::vector<uint8_t> bytes = readFileBytes(out);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The reference check: aligned by cross-correlation, the first `skipFrames`
// left out, each channel correlates at 0.999 or better with ffmpeg's and
// differs by -30 dB or less. Returns the check's report; fails the test when
// it does not pass.
inline std::string expectMatchesReference(const std::vector<int16_t>& ours, const std::vector<int16_t>& reference,
                                          int32_t skipFrames, const std::string& extra = {}) {
    const fs::path dir = testDir();
    static int n = 0;
    const fs::path a = dir / ("ours" + std::to_string(n) + ".raw"), b = dir / ("ref" + std::to_string(n++) + ".raw");
    EXPECT_TRUE(writeSamples(a, ours));
    EXPECT_TRUE(writeSamples(b, reference));
    std::string report;
    const int status = runCommand("/usr/bin/python3 '" + (sourceDir() / "tests/kit/media/hls/hls_compare.py").string() +
                                      "' '" + a.string() + "' '" + b.string() + "' --skip " +
                                      std::to_string(skipFrames) + " " + extra,
                                  &report, true);
    if (status == 77) return report;
    EXPECT_EQ(status, 0) << report;
    return report;
}

// ---------------------------------------------------------------- tones

// The live fixture's segment k is a tone of 300 + 50 k Hz. Per window of
// `window` frames: k from the left channel's zero crossings, -1 for a window
// without sound.
inline std::vector<int> toneIndexes(const std::vector<int16_t>& samples, size_t window = 4800) {
    std::vector<int> out;
    for (size_t at = 0; at + window <= samples.size() / 2; at += window) {
        int crossings = 0, loud = 0;
        int previous = 0;
        for (size_t i = at; i < at + window; ++i) {
            const int v = samples[2 * i];
            loud += std::abs(v) > 1000 ? 1 : 0;
            const int sign = v > 0 ? 1 : v < 0 ? -1 : 0;
            if (sign != 0 && previous != 0 && sign != previous) ++crossings;
            if (sign != 0) previous = sign;
        }
        // A window with silence in it (the muted start, a gap) says nothing.
        if (loud < int(window * 85 / 100)) {
            out.push_back(-1);
            continue;
        }
        const double hz = crossings / 2.0 / (double(window) / 48000.0);
        out.push_back(int(std::lround((hz - 300.0) / 50.0)));
    }
    return out;
}

// The tones heard, in order, each once (windows of one tone merged; windows
// that straddle two tones may give either).
inline std::vector<int> toneSequence(const std::vector<int16_t>& samples) {
    std::vector<int> sequence;
    for (int k : toneIndexes(samples)) {
        if (k < 0) continue;
        if (sequence.empty() || sequence.back() != k) sequence.push_back(k);
    }
    return sequence;
}

}  // namespace qt::test::hls
