// Failures, requests and safety: counted failures and their limit, paced
// retries, keys, broken servers, ranges and redirects, the scheme policy, the
// temporary folder, the thread's end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "kit/media/network/WebRequest.h"
#include "tests/kit/media/hls/HlsReaderTestAccess.h"
#include "tests/kit/media/hls/HlsTestSupport.h"

namespace {

using namespace Quarrytone;
using namespace qt::test::hls;
using Access = HlsReaderTestAccess;

std::string jsonArg(const nlohmann::json& value) {
    std::string out;
    for (unsigned char c : value.dump()) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, char(c)) : std::string(hex);
    }
    return out;
}

// A kit file name: "file<N>XXXXXX" or "hls<N>XXXXXX" (N a counter, X random
// letters and digits), with "d", "a" or "da" for the decrypted and extracted
// files.
bool isKitFileName(const std::string& name) {
    const size_t prefix = name.rfind("file", 0) == 0 ? 4 : name.rfind("hls", 0) == 0 ? 3 : 0;
    if (prefix == 0) return false;
    for (const std::string suffix : {"", "d", "a", "da"}) {
        if (name.size() < prefix + 1 + 6 + suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string middle = name.substr(prefix, name.size() - prefix - suffix.size());
        const std::string counter = middle.substr(0, middle.size() - 6);
        bool ok = std::all_of(counter.begin(), counter.end(), [](char c) { return c >= '0' && c <= '9'; });
        for (char c : middle.substr(middle.size() - 6))
            ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        if (ok) return true;
    }
    return false;
}

class HlsFailures : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qt::test::haveProgram("ffmpeg") || !qt::test::haveProgram("sox") || !qt::test::haveProgram("curl"))
            GTEST_SKIP() << "no ffmpeg, sox or curl";
        temp = useTempFolder();
        ASSERT_FALSE(temp.empty());
        aac = hlsFixture("hls_aac44");
        if (aac.empty()) GTEST_SKIP();
    }
    bool serve(const nlohmann::json& faults = nlohmann::json::object(), const fs::path& root = {}) {
        return peer.start({{"root", (root.empty() ? fixtureRoot(aac) : root).string()},
                           {"faults", faults.is_object() ? faults : nlohmann::json::object()}});
    }
    void fault(const std::string& path, const nlohmann::json& value) {
        ASSERT_TRUE(peer.control("op=fault&path=" + path + "&json=" + jsonArg(value)));
    }
    int requests(const std::string& part) const { return peer.requestsFor(part); }

    // Decodes until decode gives `wanted` (any audio, for a wanted above 0);
    // the last result (another one only when the hang guard ended the wait).
    static int32_t decodeUntil(FileDecoder& decoder, int32_t wanted) {
        std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
        int32_t n = 1;
        qt::test::waitUntil([&] {
            n = decoder.decode(buffer.data(), 4096);
            if (n == wanted || (wanted > 0 && n > 0)) return true;
            if (n <= 0) sleepMs(5);
            return false;
        });
        return n;
    }

    // True once the downloader waits with nothing due: it asks for nothing
    // more until a decode, seek or switch wakes it.
    static bool downloaderIdle(FileDecoder& decoder) {
        return qt::test::waitUntil([&] { return Access::state(decoder).downloaderIdle.load(); });
    }

    // A copy of `fixture` in www/NAME, its playlist index.m3u8 with the target
    // duration `target` (none when 0) and, when `extinf` is above 0, every
    // segment's duration set to it.
    fs::path copyFixture(const fs::path& fixture, const std::string& name, double target, double extinf = 0) {
        const fs::path to = testDir() / "www" / name;
        fs::create_directories(to);
        for (const auto& entry : fs::directory_iterator(fixture))
            if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
        std::ifstream in(fixture / "index.m3u8");
        std::string text, line;
        while (std::getline(in, line)) {
            if (line.rfind("#EXT-X-TARGETDURATION", 0) == 0) continue;
            if (extinf > 0 && line.rfind("#EXTINF:", 0) == 0) line = "#EXTINF:" + std::to_string(extinf) + ",";
            text += line + "\n";
            if (line == "#EXTM3U" && target > 0) text += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
        }
        std::ofstream(to / "index.m3u8") << text;
        return to;
    }

    fs::path temp, aac;
    HlsPythonPeer peer;
};

// The safety cases share the set-up.
class HlsSafety : public HlsFailures {};

// 404 segments with a limit of 3: -2 after three tries and no more; a seek sets
// the count back to 0, and playback goes on once the server heals.
TEST_F(HlsFailures, LimitStopsDownloadsUntilASeek) {
    ASSERT_TRUE(serve({{"/hls_aac44/a_001.ts", {{"status", 404}}}}));
    FileDecoder decoder;
    decoder.hlsFailureLimit = 3;
    ASSERT_EQ(decoder.openStream(peer.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 0);
    EXPECT_EQ(decodeUntil(decoder, -2), -2);
    ASSERT_TRUE(downloaderIdle(decoder));
    EXPECT_EQ(requests("/hls_aac44/a_001.ts"), 3);
    EXPECT_EQ(Access::state(decoder).failures.load(), 3);
    ASSERT_TRUE(peer.control("op=heal&path=/hls_aac44/a_001.ts"));
    ASSERT_TRUE(decoder.seekExact(5 * 48000));
    EXPECT_EQ(Access::state(decoder).failures.load(), 0);
    EXPECT_GT(decodeUntil(decoder, 1), 0);
    const DecodeRun rest = decodeAll(decoder);
    EXPECT_EQ(rest.last, 0);
}

// With a limit of 1, a seek while a download waits for its answer stops that
// download without counting it.
TEST_F(HlsFailures, ASeekDuringASlowDownloadIsNoFailure) {
    ASSERT_TRUE(serve({{"/hls_aac44/a_000.ts", {{"hold", true}}}}));
    FileDecoder decoder;
    decoder.hlsFailureLimit = 1;
    ASSERT_EQ(decoder.openStream(peer.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return peer.held("/hls_aac44/a_000.ts") == 1; }));
    ASSERT_TRUE(decoder.seekExact(9 * 48000));
    ASSERT_TRUE(peer.control("op=release&path=/hls_aac44/a_000.ts"));
    const DecodeRun run = decodeAll(decoder, 48000);
    EXPECT_GT(run.samples.size(), 0u);
    EXPECT_NE(run.last, -2);
    EXPECT_EQ(Access::state(decoder).failures.load(), 0);
    EXPECT_EQ(requests("/hls_aac44/a_000.ts"), 1);
}

// Paced retries, against the server's clock: a segment that answers 404 twice
// plays completely after its third request; one that always answers 404, and a
// key that does, end the stream (-2) once they have failed for three target
// durations (1 s here) and at least three times. Each retry comes at least 100
// ms after the failure before it, then 200, 400, 800 and 1000 ms: no second
// holds more than ten requests for one URI.
TEST_F(HlsFailures, FailedRequestsAreRetriedAtAPace) {
    const fs::path keyed = hlsFixture("hls_key");
    if (keyed.empty()) return;
    copyFixture(aac, "paced", 1);
    copyFixture(keyed, "pacedkey", 1);
    std::vector<int16_t> clean;
    {
        ASSERT_TRUE(serve({}, testDir() / "www"));
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(peer.url("/paced/index.m3u8").c_str(), -1, nullptr), 0);
        const DecodeRun run = decodeAll(decoder);
        ASSERT_EQ(run.last, 0);
        clean = run.samples;
    }
    struct Case {
        const char* name;
        const char* playlist;
        const char* failing;
        nlohmann::json fault;
        bool heals;  // the third request succeeds
    };
    const Case cases[] = {
        {"segment 404 twice", "/paced/index.m3u8", "/paced/a_001.ts", {{"status", 404}, {"times", 2}}, true},
        {"segment 404", "/paced/index.m3u8", "/paced/a_001.ts", {{"status", 404}}, false},
        {"key 404", "/pacedkey/index.m3u8", "/pacedkey/key.bin", {{"status", 404}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HlsPythonPeer server;
        ASSERT_TRUE(server.start({{"root", (testDir() / "www").string()}, {"faults", {{c.failing, c.fault}}}}));
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(server.url(c.playlist).c_str(), -1, nullptr), 0);
        const DecodeRun run = decodeAll(decoder);
        const std::vector<double> times = server.answerTimes(c.failing);
        if (c.heals) {
            EXPECT_EQ(run.last, 0);
            EXPECT_TRUE(run.samples == clean) << "the stream plays completely";
            EXPECT_EQ(times.size(), 3u);
        } else {
            EXPECT_EQ(run.last, -2);
            ASSERT_TRUE(downloaderIdle(decoder));
            EXPECT_GE(times.size(), 3u);
            EXPECT_EQ(Access::state(decoder).retriesExhausted.load(), true);
            EXPECT_EQ(size_t(Access::state(decoder).failures.load()), server.answerTimes(c.failing).size());
        }
        // The server's answers began after the requests came; each retry came
        // its delay after the answer before it had ended.
        for (size_t i = 1; i < times.size(); ++i) {
            const double delay = std::min(100.0 * double(1 << std::min<size_t>(i - 1, 4)), 1000.0);
            EXPECT_GE(times[i] - times[i - 1], delay - 0.2) << "retry " << i;
        }
        for (size_t i = 0; i < times.size(); ++i) {
            size_t inOneSecond = 0;
            for (size_t j = i; j < times.size() && times[j] < times[i] + 1000.0; ++j) ++inOneSecond;
            EXPECT_LE(inOneSecond, 10u);
        }
        if (std::string(c.failing).find("key") != std::string::npos) {
            EXPECT_EQ(server.requestsFor("/pacedkey/a_"), 0) << "no segment without its key";
        }
    }
}

// When the stream gives up on a URI, with the reader's clock in the test's
// hands (a second on per failure): after three target durations, 30 s at
// most, and never before the third request. A seek then starts the retries
// over, and the healed stream plays to its end.
TEST_F(HlsFailures, RetriesEndAfterTheirWindow) {
    struct Case {
        const char* name;
        double target;  // 0: none, the segments' 0.01 s give the window
        double extinf;
        int32_t requests;
    };
    const Case cases[] = {
        {"three target durations of 2 s", 2, 0, 7},
        {"30 s at most", 20, 0, 31},
        {"at least three requests", 0, 0.01, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "window" + std::to_string(&c - cases);
        copyFixture(aac, name, c.target, c.extinf);
        const std::string failing = "/" + name + "/a_000.ts";
        HlsPythonPeer server;
        ASSERT_TRUE(server.start({{"root", (testDir() / "www").string()}, {"faults", {{failing, {{"status", 404}}}}}}));
        auto reader = std::make_unique<HlsReader>(nullptr);
        HlsReaderState& s = Access::state(*reader);
        Access::useFakeClock(s);
        auto& now = Access::fakeNow();
        ASSERT_EQ(reader->open(server.url("/" + name + "/index.m3u8").c_str(), -1), 0);
        std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
        int32_t seen = 0;
        int32_t n = -1;
        // A failure noted at fake time T is retried once the clock is past its
        // delay: only after the test moves it on.
        ASSERT_TRUE(eventually([&] {
            n = reader->decode(buffer.data(), 4096);
            if (n == -2) return true;
            const int32_t failures = s.failures.load();
            if (failures > seen) {
                seen = failures;
                now += 1000;
            }
            return false;
        }));
        EXPECT_EQ(s.failures.load(), c.requests);
        EXPECT_EQ(int32_t(server.answerTimes(failing).size()), c.requests);
        if (c.target != 2) continue;
        ASSERT_TRUE(server.control("op=heal&path=" + failing));
        ASSERT_EQ(reader->seek(48000, true), 48000);
        EXPECT_FALSE(s.retriesExhausted.load());
        now += 1000;
        int64_t frames = 0;
        ASSERT_TRUE(eventually([&] {
            n = reader->decode(buffer.data(), 4096);
            frames += n > 0 ? n : 0;
            return n == 0 || n < -1;
        }));
        EXPECT_EQ(n, 0);
        EXPECT_GT(frames, 11 * 48000);
    }
}

// HTML or fragmented MP4 as a segment: -2 at the limit, after at most that many
// requests; no file is left.
TEST_F(HlsFailures, SegmentsThatAreNotAudio) {
    for (const char* kind : {"html", "fmp4"}) {
        SCOPED_TRACE(kind);
        HlsPythonPeer own;
        ASSERT_TRUE(own.start({{"root", fixtureRoot(aac).string()},
                               {"faults", {{"/hls_aac44/a_000.ts", {{kind, true}}}}}}));
        FileDecoder decoder;
        decoder.hlsFailureLimit = 4;
        ASSERT_EQ(decoder.openStream(own.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 0);
        EXPECT_EQ(decodeUntil(decoder, -2), -2);
        ASSERT_TRUE(downloaderIdle(decoder));
        EXPECT_LE(own.requestsFor("/hls_aac44/a_000.ts"), 4);
        EXPECT_GE(own.requestsFor("/hls_aac44/a_000.ts"), 1);
        for (const auto& record : Access::records(Access::state(decoder))) EXPECT_FALSE(record.downloaded);
        EXPECT_TRUE(folderNames(temp).empty());
    }
}

// A body dropped after 1000 bytes, and one that stalls past the time-out: a
// failure each, the file is removed at once, and the next try plays.
TEST_F(HlsFailures, DroppedAndStalledBodiesAreRetried) {
    ASSERT_TRUE(serve({{"/hls_aac44/a_000.ts", {{"drop_after", 1000}, {"times", 1}}},
                       {"/hls_aac44/a_001.ts", {{"stall_after", 1000}, {"times", 1}}}}));
    WebRequest templateRequest(nullptr);
    templateRequest.timeoutSeconds = 2;
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/hls_aac44/index.m3u8").c_str(), -1, &templateRequest), 0);
    const DecodeRun run = decodeAll(decoder);
    EXPECT_EQ(run.last, 0);
    EXPECT_GT(run.samples.size(), size_t(2 * 12 * 48000));
    EXPECT_EQ(requests("/hls_aac44/a_000.ts"), 2);
    EXPECT_EQ(requests("/hls_aac44/a_001.ts"), 2);
    for (const std::string& name : folderNames(temp)) EXPECT_TRUE(isKitFileName(name)) << name;
}

// Keys: two segments that share a key URI fetch it once. A wrong key (16 bytes
// of something else) is a counted failure on every try, each try fetches the
// key again, and the limit gives -2.
TEST_F(HlsFailures, KeysAreFetchedOnceAndAWrongKeyAgainEachTry) {
    const fs::path keyed = hlsFixture("hls_key");
    if (keyed.empty()) return;
    ASSERT_TRUE(serve());
    {
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(peer.url("/hls_key/index.m3u8").c_str(), -1, nullptr), 0);
        EXPECT_EQ(decodeAll(decoder).last, 0);
        EXPECT_EQ(requests("/hls_key/key.bin"), 1);
    }
    fault("/hls_key/key.bin", {{"body_hex", "ffeeddccbbaa99887766554433221100"}});
    FileDecoder decoder;
    decoder.hlsFailureLimit = 3;
    const int keysBefore = requests("/hls_key/key.bin");
    ASSERT_EQ(decoder.openStream(peer.url("/hls_key/index.m3u8").c_str(), -1, nullptr), 0);
    EXPECT_EQ(decodeUntil(decoder, -2), -2);
    ASSERT_TRUE(downloaderIdle(decoder));
    EXPECT_EQ(requests("/hls_key/key.bin") - keysBefore, 3);
    // A key that cannot be fetched is a failure too, and no segment is asked for.
    fault("/hls_key/key.bin", {{"status", 404}});
    FileDecoder missing;
    missing.hlsFailureLimit = 2;
    const int segmentsBefore = requests("/hls_key/a_000.ts");
    ASSERT_EQ(missing.openStream(peer.url("/hls_key/index.m3u8").c_str(), -1, nullptr), 0);
    EXPECT_EQ(decodeUntil(missing, -2), -2);
    EXPECT_EQ(requests("/hls_key/a_000.ts"), segmentsBefore);
}

// Requests: a byte range of 1000 at 5000 asks for "bytes=5000-5999"; a 302
// into another folder resolves the segments there; a server that ignores Range
// plays the same as one that honours it.
TEST_F(HlsFailures, RangesAndRedirects) {
    const fs::path single = hlsFixture("hls_single");
    if (single.empty()) return;
    const fs::path www = testDir() / "www";
    fs::create_directories(www / "elsewhere");
    std::ofstream(www / "ranged.m3u8") << "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1,\n#EXT-X-BYTERANGE:1000@5000\n"
                                          "all.ts\n#EXT-X-ENDLIST\n";
    fs::copy_file(single / "all.ts", www / "all.ts");
    fs::copy_file(aac / "index.m3u8", www / "elsewhere/index.m3u8");
    for (const char* name : {"a_000.ts", "a_001.ts", "a_002.ts", "a_003.ts"})
        fs::copy_file(aac / name, www / "elsewhere" / name);
    fs::copy_file(single / "index.m3u8", www / "single.m3u8");
    ASSERT_TRUE(serve({{"/moved.m3u8", {{"redirect", "/elsewhere/index.m3u8"}}}}, www));
    {
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(peer.url("/ranged.m3u8").c_str(), -1, nullptr), 0);
        EXPECT_TRUE(eventually([&] {
            for (const auto& entry : peer.log())
                if (entry["path"] == "/all.ts" && entry["range"] == "bytes=5000-5999") return true;
            return false;
        }));
    }
    {
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(peer.url("/moved.m3u8").c_str(), -1, nullptr), 0);
        EXPECT_EQ(decodeAll(decoder).last, 0);
        EXPECT_GE(requests("/elsewhere/a_003.ts"), 1);
        EXPECT_EQ(requests("/a_000.ts") - requests("/elsewhere/a_000.ts"), 0);
    }
    // single_file: 206 answers from this server, and the whole file (200) from
    // one that ignores Range; the same audio either way.
    std::vector<int16_t> outputs[2];
    for (int ignore = 0; ignore < 2; ++ignore) {
        if (ignore) fault("/all.ts", {{"ignore_range", true}});
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(peer.url("/single.m3u8").c_str(), -1, nullptr), 0);
        const DecodeRun run = decodeAll(decoder);
        EXPECT_EQ(run.last, 0);
        outputs[ignore] = run.samples;
    }
    EXPECT_GT(outputs[0].size(), size_t(2 * 12 * 48000));
    EXPECT_TRUE(outputs[0] == outputs[1]);
}

// A server that builds its redirects from the Host field, on a port that is
// not http's own: the playlist and every segment are redirected to
// http://HOST/elsewhere/..., and each request names the port, so the stream
// plays from this server.
TEST_F(HlsFailures, RedirectsBuiltFromTheHostFieldKeepThePort) {
    const fs::path www = testDir() / "www";
    fs::create_directories(www / "elsewhere");
    fs::copy_file(aac / "index.m3u8", www / "index.m3u8");
    fs::copy_file(aac / "index.m3u8", www / "elsewhere/index.m3u8");
    nlohmann::json faults = {{"/index.m3u8", {{"redirect_to_host", "/elsewhere/index.m3u8"}}}};
    for (const char* name : {"a_000.ts", "a_001.ts", "a_002.ts", "a_003.ts"}) {
        fs::copy_file(aac / name, www / "elsewhere" / name);
        faults[std::string("/elsewhere/") + name] = {{"redirect_to_host", std::string("/moved/") + name}};
        fs::create_directories(www / "moved");
        fs::copy_file(aac / name, www / "moved" / name);
    }
    ASSERT_TRUE(serve(faults, www));
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(peer.url("/index.m3u8").c_str(), -1, nullptr), 0);
    EXPECT_EQ(decodeAll(decoder).last, 0);
    EXPECT_EQ(requests("/moved/a_003.ts"), 1);
    const std::string host = "127.0.0.1:" + std::to_string(peer.port);
    int logged = 0;
    for (const auto& entry : peer.log()) {
        SCOPED_TRACE(entry.dump());
        EXPECT_EQ(entry["host"], host);
        ++logged;
    }
    EXPECT_EQ(logged, 2 + 2 * 4);  // the playlist and each segment, redirected once
}

// A remote playlist that names a local file, as a segment, as a key and as a
// variant: failures, and the file, its folder and its time stay as they were.
TEST_F(HlsSafety, RemotePlaylistsCannotReachLocalFiles) {
    const fs::path www = testDir() / "www";
    const fs::path canaryDir = testDir() / "canary";
    fs::create_directories(www);
    fs::create_directories(canaryDir);
    const fs::path canary = canaryDir / "canary";
    std::ofstream(canary) << "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1,\nx.ts\n#EXT-X-ENDLIST\n";
    struct stat before {};
    ASSERT_EQ(::stat(canary.c_str(), &before), 0);
    const std::string local = "file://" + canary.string();
    for (const char* name : {"a_000.ts", "a_001.ts"}) fs::copy_file(aac / name, www / name);
    std::ofstream(www / "segment.m3u8") << "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:4,\n" << local
                                       << "\n#EXTINF:4,\n" << local << "\n#EXT-X-ENDLIST\n";
    std::ofstream(www / "key.m3u8") << "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-KEY:METHOD=AES-128,URI=\"" << local
                                   << "\"\n#EXTINF:4,\na_000.ts\n#EXTINF:4,\na_001.ts\n#EXT-X-ENDLIST\n";
    std::ofstream(www / "master.m3u8") << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n" << local << "\n";
    ASSERT_TRUE(serve({}, www));
    for (const char* playlist : {"/segment.m3u8", "/key.m3u8"}) {
        SCOPED_TRACE(playlist);
        FileDecoder decoder;
        decoder.hlsFailureLimit = 3;
        ASSERT_EQ(decoder.openStream(peer.url(playlist).c_str(), -1, nullptr), 0);
        EXPECT_EQ(decodeUntil(decoder, -2), -2);
    }
    EXPECT_EQ(requests("/a_000.ts"), 0) << "a segment behind a refused key is never asked for";
    FileDecoder master;
    EXPECT_EQ(master.openStream(peer.url("/master.m3u8").c_str(), -1, nullptr), 2002);
    struct stat after {};
    ASSERT_EQ(::stat(canary.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(folderNames(canaryDir), std::vector<std::string>{"canary"});
}

// The open: an empty URL, no temporary folder, a first playlist that is not one,
// a non-200 answer, a scheme the client cannot fetch.
TEST_F(HlsSafety, OpenResults) {
    const fs::path www = testDir() / "www";
    fs::create_directories(www);
    std::ofstream(www / "page.html") << "<!DOCTYPE html><html></html>\n";
    ASSERT_TRUE(serve({}, www));
    FileDecoder decoder;
    EXPECT_EQ(decoder.openStream("", -1, nullptr), 1001);
    EXPECT_EQ(decoder.openStream(nullptr, -1, nullptr), 1001);
    EXPECT_EQ(decoder.openStream(peer.url("/page.html").c_str(), -1, nullptr), 2001);
    EXPECT_EQ(decoder.openStream(peer.url("/missing.m3u8").c_str(), -1, nullptr), 404);
    EXPECT_EQ(decoder.openStream("ftp://127.0.0.1/x.m3u8", -1, nullptr), 3);
    AdvancedAudioPlayer::setTempFolder(nullptr);
    const int before = requests("/");
    EXPECT_EQ(decoder.openStream(peer.url("/page.html").c_str(), -1, nullptr), 1015);
    EXPECT_EQ(requests("/"), before) << "no request without a temporary folder";
}

// During playback the temporary folder holds the kit's files only, and none
// once the decoder is gone; the thread count returns to its start. A local
// (file://) playlist plays, and its files survive.
TEST_F(HlsSafety, TemporaryFilesAndThreads) {
    const int32_t threadsBefore = kitThreadCount.load();
    {
        ASSERT_TRUE(serve());
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(peer.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 0);
        EXPECT_EQ(kitThreadCount.load(), threadsBefore + 1);
        const DecodeRun run = decodeAll(decoder, 8 * 48000);
        EXPECT_GT(run.samples.size(), 0u);
        const auto names = folderNames(temp);
        EXPECT_FALSE(names.empty());
        for (const std::string& name : names) EXPECT_TRUE(isKitFileName(name)) << name;
    }
    EXPECT_TRUE(qt::test::waitUntil([&] { return kitThreadCount.load() == threadsBefore; }));
    EXPECT_TRUE(folderNames(temp).empty());

    {
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(("file://" + (aac / "index.m3u8").string()).c_str(), -1, nullptr), 0);
        EXPECT_EQ(decodeAll(decoder).last, 0);
    }
    EXPECT_TRUE(qt::test::waitUntil([&] { return kitThreadCount.load() == threadsBefore; }));
    for (const char* name : {"index.m3u8", "a_000.ts", "a_001.ts", "a_002.ts", "a_003.ts"})
        EXPECT_TRUE(fs::exists(aac / name)) << name;
    EXPECT_TRUE(folderNames(temp).empty());
}

// The decoder deleted while a download stalls: the thread ends once the
// transfer times out, and frees everything (ASan and LSan watch).
TEST_F(HlsSafety, DeletedDuringAStalledDownload) {
    ASSERT_TRUE(serve({{"/hls_aac44/a_000.ts", {{"stall_after", 500}}}}));
    const int32_t threadsBefore = kitThreadCount.load();
    WebRequest templateRequest(nullptr);
    templateRequest.timeoutSeconds = 2;
    auto* decoder = new FileDecoder;
    ASSERT_EQ(decoder->openStream(peer.url("/hls_aac44/index.m3u8").c_str(), -1, &templateRequest), 0);
    ASSERT_TRUE(eventually([&] { return requests("/hls_aac44/a_000.ts") == 1; }));  // the body stalls
    delete decoder;
    EXPECT_TRUE(qt::test::waitUntil([&] { return kitThreadCount.load() == threadsBefore; }));
    EXPECT_TRUE(folderNames(temp).empty());
}

// No thread for the downloader: open gives 1000 and frees what it holds.
TEST_F(HlsSafety, NoThread) {
    ASSERT_TRUE(serve());
    const int32_t threadsBefore = kitThreadCount.load();
    FileDecoder decoder;
    failNextSystemThreadCreations(1);
    EXPECT_EQ(decoder.openStream(peer.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 1000);
    failNextSystemThreadCreations(0);
    EXPECT_EQ(kitThreadCount.load(), threadsBefore);
    EXPECT_EQ(decoder.decode(std::vector<int16_t>(kDecodeRoom * 2).data(), 100), -3);
}

}  // namespace
