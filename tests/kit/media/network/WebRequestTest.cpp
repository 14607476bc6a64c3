// The HTTP client against real peers on 127.0.0.1: nginx and the scripted
// fault server. Request texts are checked byte for byte as the server received
// them and as the trace callback saw them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/StatusTexts.h"
#include "support/AllocationCounter.h"
#include "tests/kit/media/network/NetworkTestSupport.h"

using namespace Quarrytone;
using namespace qt::test;
using namespace qt::test::net;

namespace {

// 5 * 1024 * 1024 = 5242880 bytes. The nginx site file, the multipart upload and the body tests
// all compare their received counts against this one constant.
constexpr size_t kFiveMiB = 5 * 1024 * 1024;

// A started nginx with the plain site and a 5 MiB random file "big.bin".
struct NginxSite {
    // The nginx process that startNginx launches with the site written for `port`.
    PeerProcess nginx;
    // The scratch root. The site serves its www folder, and nginxLoggedGets reads its log from
    // here.
    fs::path dir;
    int port = 0;
    // The bytes of www/big.bin, read back after writing. Downloads are compared against this copy,
    // not against the file on disk.
    std::string big;
    // The order matters. The port is picked first, the site text is built for it, and big.bin is
    // written and read back before nginx starts. Any false result stops the caller's ASSERT_TRUE
    // before a request is made.
    bool start(const fs::path& scratch) {
        dir = scratch;
        port = freeLocalPort();
        const std::string site = plainSite(dir, port);
        if (!writeRandomFile(dir / "www/big.bin", kFiveMiB, 16)) return false;
        big = readFileText(dir / "www/big.bin");
        return startNginx(nginx, dir, site, {port});
    }
    // The logged requests whose path starts with `prefix` (nginxLoggedGets).
    int loggedGets(const std::string& prefix) const {
        int count = 0;
        // rfind(prefix, 0) == 0 is a starts-with test, and the bool adds 0 or 1. With prefix
        // "/loop", a logged "/loopA" counts but "/hop/302/1" does not.
        for (const std::string& path : nginxLoggedGets(dir)) count += path.rfind(prefix, 0) == 0;
        return count;
    }
};

}  // namespace

TEST(WebRequest, GetRequestTextIsExact) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    // One canned answer per connection. The first transfer gets answer 0, and the second gets
    // answer 1 for the query case below.
    ASSERT_TRUE(peer.start(cannedScript(
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})));
    WebRequest request(peer.url("/p").c_str());
    ASSERT_TRUE(request.addFormField("a", WebFieldOwnership::Borrowed, "1", WebFieldOwnership::Borrowed));
    // In a GET the fields become the query, and the space in "x y" goes out as %20. The POST test
    // below shows the same field as x+y in a form body.
    ASSERT_TRUE(request.addFormField("b", WebFieldOwnership::Borrowed, "x y", WebFieldOwnership::Borrowed));
    // Appended headers are written as name, colon and value with no space ("X-Key:value"). The
    // Host line is written with one space.
    ASSERT_TRUE(request.appendHeader("X-Key", WebFieldOwnership::Copied, "value", WebFieldOwnership::Copied));
    Recorder recorder;
    auto reply = runTransfer(request, recorder);
    EXPECT_EQ(200u, reply->status);
    EXPECT_EQ("ok", bodyOf(*reply));
    // The port is not http's own: the Host field names it.
    const std::string host = "127.0.0.1:" + std::to_string(peer.port);
    // This is the full expected order: request line, Host, appended headers, Cache-Control
    // (noCache is on by default), Accept-Encoding identity and Connection Close, then the blank
    // line.
    const std::string expected =
        "GET /p?a=1&b=x%20y HTTP/1.1\r\nHost: " + host + "\r\nX-Key:value\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\nAccept-Encoding: identity\r\nConnection: Close\r\n\r\n";
    EXPECT_EQ(expected, peer.request(0));
    // The trace callback sees the request text first and then the response head. The head ends at
    // its blank line, so the two body bytes "ok" are not in the trace.
    ASSERT_GE(recorder.traces.size(), 2u);
    EXPECT_EQ(expected, recorder.traces[0]);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", recorder.traces[1]);

    // Fields on a URL with a query join it with '&'; without noCache there is no
    // Cache-Control line.
    WebRequest withQuery(peer.url("/p?x=1#fragment").c_str());
    withQuery.noCache = false;
    ASSERT_TRUE(withQuery.addFormField("a", WebFieldOwnership::Borrowed, "1", WebFieldOwnership::Borrowed));
    Recorder second;
    auto again = runTransfer(withQuery, second);
    EXPECT_EQ(200u, again->status);
    EXPECT_EQ("GET /p?x=1&a=1 HTTP/1.1\r\nHost: " + host + "\r\nAccept-Encoding: identity\r\nConnection: Close\r\n\r\n",
              peer.request(1));
}

TEST(WebRequest, PostRequestsSendTheirBodies) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(peer.start(cannedScript({ok, ok})));
    WebRequest form(peer.url("/form").c_str());
    // With POST the fields go into the body, not the query, as application/x-www-form-urlencoded.
    form.method = "POST";
    ASSERT_TRUE(form.addFormField("a", WebFieldOwnership::Borrowed, "1", WebFieldOwnership::Borrowed));
    ASSERT_TRUE(form.addFormField("b", WebFieldOwnership::Borrowed, "x y", WebFieldOwnership::Borrowed));
    Recorder recorder;
    EXPECT_EQ(200u, runTransfer(form, recorder)->status);
    // Content-Length 9 is the size of "a=1&b=x+y": 3 bytes, then '&', then 5 bytes. Content-Type
    // and Content-Length follow Connection.
    EXPECT_EQ(
        "POST /form HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port) + "\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
        "Accept-Encoding: identity\r\nConnection: Close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 9\r\n\r\na=1&b=x+y",
        peer.request(0));

    // A custom body goes out as exactly its length of bytes.
    WebRequest custom(peer.url("/put").c_str());
    custom.method = "PUT";
    custom.noCache = false;
    // The length is passed because the literal holds a NUL. The five bytes are 'a', 0, 'b', CR and
    // LF, and all of them must reach the server.
    ASSERT_TRUE(custom.setBody("application/octet-stream", "a\0b\r\n", 5));
    EXPECT_EQ(200u, runTransfer(custom, recorder)->status);
    // This is a char array because a std::string built from a plain const char* would stop at the
    // embedded NUL. sizeof minus 1 drops only the terminator.
    static const char expected[] =
        "\r\nAccept-Encoding: identity\r\nConnection: Close\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\na\0b\r\n";
    // The expectation starts at "\r\nAccept-Encoding". No Cache-Control line appears because
    // noCache is false on this request.
    EXPECT_EQ("PUT /put HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port) + std::string(expected, sizeof expected - 1),
              peer.request(1));
}

// The multipart upload: the boundary lines, the 58-byte closing text, a length of
// file + parts + 58, and every byte of a 5 MiB file.
TEST(WebRequest, MultipartUploadIsExactAndCarriesTheWholeFile) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(peer.start(cannedScript({ok, ok})));
    // Each delimiter line is "--" plus the boundary, so it has two more dashes than the boundary
    // parameter in the Content-Type header below.
    const std::string boundaryLine = "----------------------------147378324523452346641449\r\n";
    const std::string closing = "\r\n----------------------------147378324523452346641449--\r\n";
    // This checks the literal's length so that the later "+ 58" arithmetic really stands for the
    // closing text.
    ASSERT_EQ(58u, closing.size());

    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before setUploadFile and the transfer read it.
    std::ofstream(peer.dir / "small.txt") << "file-bytes";
    WebRequest small(peer.url("/up").c_str());
    small.method = "POST";
    small.noCache = false;
    // The second argument is the filename announced in the file part's Content-Disposition.
    ASSERT_TRUE(small.setUploadFile((peer.dir / "small.txt").c_str(), "up.txt"));
    // The field is added after the upload file, yet the expected body below puts the field's part
    // before the file part.
    ASSERT_TRUE(small.addFormField("f", WebFieldOwnership::Borrowed, "v", WebFieldOwnership::Borrowed));
    Recorder recorder;
    EXPECT_EQ(200u, runTransfer(small, recorder)->status);
    const std::string parts = boundaryLine + "Content-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n" + boundaryLine +
                              "Content-Disposition: form-data; name=\"userfile\"; filename=\"up.txt\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n";
    // Body = field and file part heads + the 10 file bytes + the closing text. Content-Length is
    // this size, not the file's size.
    const std::string body = parts + "file-bytes" + closing;
    EXPECT_EQ(
        "POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port) + "\r\nAccept-Encoding: identity\r\nConnection: Close\r\n"
        "Content-Type: multipart/form-data; boundary=--------------------------147378324523452346641449\r\n"
        "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        peer.request(0));

    // 5 MiB, announced under the base name of its path.
    ASSERT_TRUE(writeRandomFile(peer.dir / "big.bin", kFiveMiB, 3));
    WebRequest big(peer.url("/up").c_str());
    big.method = "POST";
    // With a null name the part announces the base name of the path, "big.bin".
    ASSERT_TRUE(big.setUploadFile((peer.dir / "big.bin").c_str(), nullptr));
    EXPECT_EQ(200u, runTransfer(big, recorder)->status);
    const std::string received = peer.request(1);
    // This is the head up to the first blank line, plus 4 for the CR LF CR LF itself. The head
    // comes first, so find stops there even if the random body holds the same four bytes.
    const std::string head = received.substr(0, received.find("\r\n\r\n") + 4);
    const std::string uploaded = received.substr(head.size());
    const std::string bigParts = boundaryLine +
                                 "Content-Disposition: form-data; name=\"userfile\"; filename=\"big.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
    // The announced length is 5242880 + bigParts.size() + 58. It counts the one part head and the
    // closing text, with no form fields.
    EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(kFiveMiB + bigParts.size() + 58)));
    ASSERT_EQ(kFiveMiB + bigParts.size() + 58, uploaded.size());
    EXPECT_EQ(bigParts, uploaded.substr(0, bigParts.size()));
    // compare() checks the 5 MiB middle in place without building another substring.
    EXPECT_TRUE(uploaded.compare(bigParts.size(), kFiveMiB, readFileText(peer.dir / "big.bin")) == 0);
    EXPECT_EQ(closing, uploaded.substr(uploaded.size() - 58));

    // setUploadFile accepts a path that does not exist. The failure shows only when the transfer
    // runs.
    WebRequest missing(peer.url("/up").c_str());
    ASSERT_TRUE(missing.setUploadFile((peer.dir / "missing.bin").c_str(), nullptr));
    // The status is 2, and no connection is made. The peer still counts only the two earlier
    // uploads.
    EXPECT_EQ(2u, runTransfer(missing, recorder)->status);
    EXPECT_EQ(2, peer.connections());  // nothing was sent
}

// How the status line decides the outcome: 206 is 200, 304 and 308 end with
// their code, another code ends with it too unless any status is accepted.
TEST(WebRequest, StatusLinesDecideTheOutcome) {
    QT_REQUIRE_PYTHON();
    // The peer answers connections in order, so the row order here is also the order of the canned
    // answers.
    const struct {
        const char* answer;
        bool acceptAny;
        uint32_t status;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc", false, 200, "abc"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, 200, "abc"},
        {"http/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, 200, "abc"},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n", false, 304, ""},
        {"HTTP/1.1 308 Permanent Redirect\r\nLocation: /x\r\n\r\n", false, 308, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, 404, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", true, 404, "nope"},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", false, 200, ""},
        {"HTTP/1.1 100 Continue\r\n\r\n", false, 100, ""},
        {"HTTP/2 200\r\n\r\n", false, 4, ""},
        {"HTTP/1.1 5 x\r\n\r\n", false, 4, ""},
        {"HTTP/1.1 2000 x\r\n\r\n", false, 4, ""},
        {"ICY 200 OK\r\n\r\n", false, 4, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", false, 4, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, 4, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, 4, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, 200, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n", false,
         200, "abc"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, 3, ""},
        {"HTTP/1.1 302 Found\r\n\r\n", false, 4, ""},
        {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n", false, 4, ""},
        {"HTTP/1.1 301 Moved\r\nLocation:   \r\n\r\n", false, 4, ""},
    };
    std::vector<std::string> answers;
    for (const auto& c : cases) answers.push_back(c.answer);
    FaultPeer peer;
    ASSERT_TRUE(peer.start(cannedScript(answers)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        WebRequest request(peer.url("/s").c_str());
        request.acceptAnyStatus = c.acceptAny;
        // kHangSeconds only keeps a row that never ends from hanging the test. No row here waits
        // for it.
        request.timeoutSeconds = kHangSeconds;
        Recorder recorder;
        auto reply = runTransfer(request, recorder);
        EXPECT_EQ(c.status, reply->status);
        EXPECT_EQ(std::string(c.body), bodyOf(*reply));
        ASSERT_FALSE(recorder.calls.empty());
        // The last progress call carries the same final status as the reply.
        EXPECT_EQ(c.status, recorder.calls.back().status);  // the final call
    }
}

// Every combination of body mode and framing, on 5 MiB of random bytes.
class WebRequestBodies : public ::testing::TestWithParam<const char*> {};

TEST_P(WebRequestBodies, EveryFramingArrivesByteForByte) {
    QT_REQUIRE_PYTHON();
    QT_REQUIRE_NGINX();
    const std::string mode = GetParam();
    const fs::path dir = scratchDir();
    NginxSite site;
    ASSERT_TRUE(site.start(dir));
    // This server sends a head with no length and then the file, and closes. That gives the
    // close-delimited framing next to nginx's length and chunked answers.
    PeerProcess closing;
    int closingPort = 0;
    ASSERT_TRUE(startFaultServer(closing, dir,
                                 "{\"connections\": [[" + sendStep("HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\n") +
                                     ", {\"send_file\": " + json((dir / "www/big.bin").string()) + "}]]}",
                                 &closingPort));
    const fs::path folder = dir / "downloads";
    fs::create_directories(folder);

    const struct {
        const char* framing;
        std::string url;
    } framings[] = {{"content-length", url(site.port, "/big.bin")},
                    {"chunked", url(site.port, "/chunked/big.bin")},
                    {"close-delimited", url(closingPort, "/big.bin")}};
    for (const auto& framing : framings) {
        SCOPED_TRACE(framing.framing);
        WebRequest request(framing.url.c_str());
        // In discard mode the body is not stored. It is only handed out block by block through the
        // progress calls.
        request.discardBody = mode == "discard";
        Recorder recorder;
        // A folder is passed only in file mode. A null folder keeps the body in memory, or
        // discards it when discardBody is set.
        auto reply = runTransfer(request, recorder, mode == "file" ? folder.c_str() : nullptr);
        ASSERT_EQ(200u, reply->status);
        EXPECT_EQ(kFiveMiB, reply->received);
        const bool chunked = std::string(framing.framing) == "chunked";
        // contentLength is 0 whenever the server announced no length, both for chunked and for
        // close-delimited bodies.
        EXPECT_EQ(chunked || std::string(framing.framing) == "close-delimited" ? 0u : kFiveMiB, reply->contentLength);
        if (chunked) {
            // The header value is kept as received after the colon, leading space included.
            EXPECT_STREQ(" chunked", reply->headers.find("Transfer-Encoding"));
        }
        if (mode == "memory") {
            ASSERT_EQ(kFiveMiB, reply->bodySize);
            EXPECT_TRUE(bodyOf(*reply) == site.big);
            // A zero byte is stored at body[bodySize], one past the data, so the memory body can
            // also be read as a C string.
            EXPECT_EQ(0, reply->body[kFiveMiB]);  // the zero after the body
        } else if (mode == "file") {
            ASSERT_NE(nullptr, reply->filePath);
            EXPECT_TRUE(reply->fileOwned);
            const fs::path file = reply->filePath;
            EXPECT_EQ(folder, file.parent_path());
            EXPECT_TRUE(isTemporaryFileName(file.filename().string())) << file.filename();
            struct stat info {};
            ASSERT_EQ(0, stat(reply->filePath, &info));
            // The temporary file is created readable and writable by its owner only.
            EXPECT_EQ(0600u, info.st_mode & 0777);
            EXPECT_TRUE(readFileText(file) == site.big);
            // Removing the file here is what lets the final check find the folder empty.
            fs::remove(file);
        } else {
            // In discard mode there is no buffer, but bodySize still counts the bytes that went
            // past.
            EXPECT_EQ(nullptr, reply->body);
            EXPECT_EQ(kFiveMiB, reply->bodySize);
            std::string joined;
            for (const Recorder::Call& call : recorder.calls)
                if (call.status == 7) joined += call.block;
            EXPECT_TRUE(joined == site.big);
        }
        EXPECT_EQ(200u, recorder.calls.back().status);
        // Every call but the last has status 7, so blocks and progress are reported by the same
        // calls.
        EXPECT_EQ(recorder.calls.size() - 1, size_t(recorder.callsWithStatus(7)));
    }
    // After all three framings the folder is empty. Each file-mode download was removed at the
    // step above, and the other modes never create files.
    EXPECT_TRUE(folderEntries(folder).empty());
}

INSTANTIATE_TEST_SUITE_P(WebRequest, WebRequestBodies, ::testing::Values("memory", "file", "discard"),
                         [](const auto& info) { return std::string(info.param); });

// On a plain connection the client pauses 50 ms between reads of a run, so
// progress calls come at least that far apart; the final call follows.
TEST(WebRequest, PlainReadsOfARunArePaced) {
    QT_REQUIRE_NGINX();
    const fs::path dir = scratchDir();
    NginxSite site;
    ASSERT_TRUE(site.start(dir));
    WebRequest request(url(site.port, "/big.bin").c_str());
    request.discardBody = true;
    Recorder recorder;
    // The counters are reset right before the transfer, so they describe only this run.
    resetWebPacingCounters();
    auto reply = runTransfer(request, recorder);
    ASSERT_EQ(200u, reply->status);
    const WebPacingCounters counters = webPacingCounters();
    EXPECT_GE(counters.pauses, 1u);
    EXPECT_GE(counters.shortestPauseMs, 50u);
    // One run of N reads has N - 1 gaps, and a pause fills each gap.
    EXPECT_EQ(counters.reads, counters.pauses + 1);  // one pause between each two reads of the one run
    EXPECT_EQ(kFiveMiB, counters.readBytes);
    ASSERT_GE(recorder.calls.size(), 2u);
    // The loop starts at 1 to compare each call with the previous one. It stops before the last
    // call, because the final call follows the last read without a pause.
    for (size_t i = 1; i + 1 < recorder.calls.size(); ++i)
        EXPECT_GE(recorder.calls[i].atMs - recorder.calls[i - 1].atMs, 50u) << "call " << i;
    EXPECT_EQ(200u, recorder.calls.back().status);
    // This prints the measured figures. Nothing is asserted on them.
    std::printf("5 MiB in %llu reads, %llu pauses (%llu ms)\n", (unsigned long long)counters.reads,
                (unsigned long long)counters.pauses, (unsigned long long)counters.pauseMs);
}

TEST(WebRequest, RangeHeadersReachTheServer) {
    QT_REQUIRE_NGINX();
    const fs::path dir = scratchDir();
    NginxSite site;
    ASSERT_TRUE(site.start(dir));
    WebRequest range(url(site.port, "/big.bin").c_str());
    ASSERT_TRUE(
        range.appendHeader("Range", WebFieldOwnership::Borrowed, "bytes=1000-1999", WebFieldOwnership::Borrowed));
    Recorder recorder;
    auto reply = runTransfer(range, recorder);
    EXPECT_EQ(200u, reply->status);  // 206 is reported as 200
    // bytes=1000-1999 is inclusive, so 1000 bytes, taken from offset 1000 of the file.
    EXPECT_EQ(1000u, reply->contentLength);
    EXPECT_TRUE(bodyOf(*reply) == site.big.substr(1000, 1000));
    EXPECT_TRUE(recorder.traced("Range:bytes=1000-1999\r\n"));
    EXPECT_TRUE(recorder.traced("HTTP/1.1 206 Partial Content\r\n"));

    WebRequest beyond(url(site.port, "/big.bin").c_str());
    ASSERT_TRUE(
        beyond.appendHeader("Range", WebFieldOwnership::Borrowed, "bytes=99999999-", WebFieldOwnership::Borrowed));
    // 99999999 lies past the 5242880-byte file. nginx answers 416, which ends with its own code
    // like any status the client does not take as success.
    EXPECT_EQ(416u, runTransfer(beyond, recorder)->status);
}

// Broken servers: every case ends with its status, a time-out not before it
// is over, and a failure while receiving leaves no temporary file. (Where the
// time-out is not the case, it only guards against a hang.)
TEST(WebRequest, BrokenServersEndWithTheirStatus) {
    QT_REQUIRE_PYTHON();
    const std::string head1000 = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    const std::string head5000 = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The filler fields push the head past 4200 bytes, and then the server stalls. The expected 4
    // shows that an over-long head is refused without waiting for the time-out.
    std::string endlessHead = "HTTP/1.1 200 OK\r\n";
    while (endlessHead.size() < 4200) endlessHead += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    const struct {
        const char* name;
        std::string steps;
        int32_t timeoutSeconds;
        uint32_t status;
        uint64_t minMs;  // a time-out: not before it is over
        // Only the first case sets fileLeft. Its 600 body bytes stay in an owned file after the
        // close, and the status is still 3.
        bool fileLeft;   // the temporary file stays (a short body the caller may keep)
    } cases[] = {
        {"closed after 600 of 1000", sendStep(head1000) + ", {\"send_pattern\": 600}", kHangSeconds, 3, 0, true},
        {"chunked cut short", sendStep(chunkedHead + "3e8\r\n") + ", {\"send_pattern\": 500}", kHangSeconds, 3, 0,
         false},
        {"chunk data not followed by CR LF", sendStep(chunkedHead + "3\r\nabcX\r\n0\r\n\r\n"), kHangSeconds, 3, 0,
         false},
        {"bad chunk size", sendStep(chunkedHead + "zz\r\n"), kHangSeconds, 3, 0, false},
        {"reset mid-body", sendStep(head5000) + ", {\"send_pattern\": 1000}, {\"pause_ms\": 100}, {\"reset\": true}",
         kHangSeconds, 3, 0, false},
        {"reset mid close-delimited body",
         sendStep("HTTP/1.1 200 OK\r\n\r\n") + ", {\"send_pattern\": 1000}, {\"pause_ms\": 100}, {\"reset\": true}",
         kHangSeconds, 3, 0, false},
        {"stall mid-body", sendStep(head5000) + ", {\"send_pattern\": 1000}, {\"stall\": true}", 1, 3, 1000, false},
        // The head as a whole must come within the time-out.
        {"header trickle",
         "{\"trickle\": \"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n\", \"interval_ms\": 500}", 2, 3, 2000,
         false},
        {"endless header", sendStep(endlessHead) + ", {\"stall\": true}", kHangSeconds, 4, 0, false},
        {"no status line", sendStep(""), kHangSeconds, 3, 0, false},
    };
    std::string script = "{\"connections\": [";
    // The script has one connection per case, in row order, so each transfer in the loop below
    // meets its own broken server.
    for (size_t i = 0; i < std::size(cases); ++i) script += (i ? ", [" : "[") + cases[i].steps + "]";
    script += "]}";
    FaultPeer peer;
    ASSERT_TRUE(peer.start(script));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequest request(peer.url("/f").c_str());
        request.timeoutSeconds = c.timeoutSeconds;
        Recorder recorder;
        const uint64_t start = monotonicMs();
        // Every case downloads into the folder, so a leftover temporary file would show in the
        // check at the end of the loop.
        auto reply = runTransfer(request, recorder, peer.downloads.c_str());
        // minMs is 0 except for the time-outs. The stall case with 1 s must take at least 1000 ms,
        // and the trickle case with 2 s at least 2000 ms.
        EXPECT_GE(monotonicMs() - start, c.minMs);
        EXPECT_EQ(c.status, reply->status);
        EXPECT_EQ(c.status, recorder.calls.back().status);
        if (c.fileLeft) {
            ASSERT_NE(nullptr, reply->filePath);
            EXPECT_TRUE(reply->fileOwned);
            // The kept file holds exactly the 600 bytes sent before the close, and received agrees
            // with it.
            EXPECT_EQ(600u, fs::file_size(reply->filePath));
            EXPECT_EQ(600u, reply->received);
            fs::remove(reply->filePath);
        } else {
            EXPECT_FALSE(reply->fileOwned);
        }
        EXPECT_TRUE(folderEntries(peer.downloads).empty());
    }
}

// Sizes from the server never size an allocation beyond the limit: a
// Content-Length past receiveLimit fails before any body byte (and without
// waiting for one: the time-out would outlast the hang guard).
TEST(WebRequest, HugeContentLengthsFailBeforeAllocating) {
    QT_REQUIRE_PYTHON();
    // 4294967295 is 2^32 - 1. The third answer repeats the first so that file mode (i == 2) is
    // tested too. The chunked answer announces a size of ffffffff in hex.
    const std::vector<std::string> answers = {
        "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nabc",
    };
    FaultPeer peer;
    ASSERT_TRUE(peer.start(cannedScript(answers)));
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(answers[i]);
        WebRequest request(peer.url("/f").c_str());
        request.timeoutSeconds = kHangSeconds;
        Recorder recorder;
        std::unique_ptr<WebReply> reply;
        size_t largest = 0;
        {
            // The scope records the largest single allocation made while it lives. The block
            // closes it before the assertions run.
            AllocationScope scope;
            reply = runTransfer(request, recorder, i == 2 ? peer.downloads.c_str() : nullptr);
            largest = scope.largest();
        }
        EXPECT_EQ(3u, reply->status);
        // received is 0 because the bytes "abc" after each head are never taken as body.
        EXPECT_EQ(0u, reply->received);
        // The size check runs only where allocations are actually counted.
        if (countsMalloc()) {
            // 1 << 20 is 1 MiB, far below any of the announced sizes.
            EXPECT_LE(largest, size_t(1) << 20);
        }
    }
    EXPECT_TRUE(folderEntries(peer.downloads).empty());
}

// Redirects: chains through nginx of 1, 5 and 19 hops arrive, the 20th hop
// gives 5; a loop stops after 20 requests; a relative target keeps its query.
TEST(WebRequest, RedirectsAreFollowedUpToTheLimit) {
    QT_REQUIRE_NGINX();
    const fs::path dir = scratchDir();
    NginxSite site;
    ASSERT_TRUE(site.start(dir));
    for (int code : {301, 302, 307}) {
        for (int hops : {1, 5, 19, 20}) {
            SCOPED_TRACE(std::to_string(code) + " x " + std::to_string(hops));
            // Each /hop/CODE/N URL answers with CODE, and the chain ends at /hop/CODE/0. The
            // expectations below name /0 on arrival and /1 where 20 hops stop the chain.
            WebRequest request(url(site.port, "/hop/" + std::to_string(code) + "/" + std::to_string(hops)).c_str());
            Recorder recorder;
            auto reply = runTransfer(request, recorder);
            // finalUrl names the last URL asked, wherever the chain stopped.
            if (hops < 20) {
                EXPECT_EQ(200u, reply->status);
                EXPECT_EQ("arrived " + std::to_string(code), bodyOf(*reply));
                ASSERT_NE(reply->finalUrl, nullptr);
                EXPECT_EQ(url(site.port, "/hop/" + std::to_string(code) + "/0"), reply->finalUrl);
            } else {
                EXPECT_EQ(5u, reply->status);
                ASSERT_NE(reply->finalUrl, nullptr);
                EXPECT_EQ(url(site.port, "/hop/" + std::to_string(code) + "/1"), reply->finalUrl);
            }
        }
    }
    WebRequest loop(url(site.port, "/loopA").c_str());
    Recorder recorder;
    EXPECT_EQ(5u, runTransfer(loop, recorder)->status);
    // Counted by path: the chains above may still be logging their last lines.
    EXPECT_TRUE(waitUntil([&] { return site.loggedGets("/loop") >= 20; }, std::chrono::milliseconds(10)));
    EXPECT_EQ(20, site.loggedGets("/loop"));

    WebRequest limited(url(site.port, "/hop/302/1").c_str());
    // A limit of 1 already fails a chain of one hop with 5.
    limited.redirectLimit = 1;
    EXPECT_EQ(5u, runTransfer(limited, recorder)->status);

    // The relative target "sub/target?q=1&z=2" resolves against /dir/rel to /dir/sub/target, and
    // the query is kept. The body echoes the arguments nginx received.
    WebRequest relative(url(site.port, "/dir/rel").c_str());
    auto reply = runTransfer(relative, recorder);
    EXPECT_EQ(200u, reply->status);
    EXPECT_EQ("args=q=1&z=2", bodyOf(*reply));
    EXPECT_EQ(url(site.port, "/dir/sub/target?q=1&z=2"), reply->finalUrl);
    EXPECT_TRUE(recorder.traced("Location: sub/target?q=1&z=2\r\n"));
    EXPECT_TRUE(recorder.traced("GET /dir/sub/target?q=1&z=2 HTTP/1.1\r\n"));
}

// The template's credentials go only to its own origin.
TEST(WebRequest, CredentialsNeverCrossOrigins) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Connection 0 sends the client to another origin (the same server under
    // another host name), connection 2 to its own origin.
    ASSERT_TRUE(peer.start(cannedScript({"HTTP/1.1 302 Found\r\nLocation: http://localhost:{PORT}/second\r\n\r\n", ok,
                                         "HTTP/1.1 302 Found\r\nLocation: /second\r\n\r\n", ok})));
    // Each attempt uses two connections, so request(attempt * 2) is its first request and attempt
    // * 2 + 1 is its redirected request.
    for (int attempt = 0; attempt < 2; ++attempt) {
        WebRequest request(peer.url("/first").c_str());
        ASSERT_TRUE(request.appendHeader("Authorization", WebFieldOwnership::Borrowed, "Bearer secret",
                                         WebFieldOwnership::Borrowed));
        // The header name is lower case, and it is still dropped on the cross-origin hop, so the
        // match does not depend on case.
        ASSERT_TRUE(request.appendHeader("cookie", WebFieldOwnership::Borrowed, "s=1", WebFieldOwnership::Borrowed));
        ASSERT_TRUE(request.appendHeader("Proxy-Authorization", WebFieldOwnership::Borrowed,
                                         "Basic eA==", WebFieldOwnership::Borrowed));
        // A header that is not a credential is kept on both hops.
        ASSERT_TRUE(request.appendHeader("X-Other", WebFieldOwnership::Borrowed, "kept", WebFieldOwnership::Borrowed));
        Recorder recorder;
        auto reply = runTransfer(request, recorder);
        EXPECT_EQ(200u, reply->status);
        const std::string first = peer.request(attempt * 2);
        const std::string hop = peer.request(attempt * 2 + 1);
        EXPECT_NE(std::string::npos, first.find("Authorization:Bearer secret\r\n"));
        EXPECT_NE(std::string::npos, hop.find("X-Other:kept\r\n"));
        const bool sameOrigin = attempt == 1;
        SCOPED_TRACE(hop);
        EXPECT_EQ(sameOrigin, hop.find("Authorization:Bearer secret\r\n") != std::string::npos);
        EXPECT_EQ(sameOrigin, hop.find("cookie:s=1\r\n") != std::string::npos);
        EXPECT_EQ(sameOrigin, hop.find("Proxy-Authorization:") != std::string::npos);
        const std::string port = ":" + std::to_string(peer.port) + "\r\n";
        // The Host line on the hop names the redirect target's host with the peer's port.
        EXPECT_NE(std::string::npos, hop.find(sameOrigin ? "Host: 127.0.0.1" + port : "Host: localhost" + port));
    }
}

TEST(WebRequest, LimitsAndCancelsEndTheBody) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    const std::string closeDelimited =
        "{\"connections\": [[" + sendStep("HTTP/1.1 200 OK\r\n\r\n") + ", {\"send_pattern\": 10000}]]}";
    ASSERT_TRUE(peer.start(closeDelimited));
    std::string pattern(10000, '\0');
    // These are the bytes the script's send_pattern step is expected to send. The comparisons
    // below rest on the two producing the same sequence.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7 + i / 251) & 255);

    // A close-delimited body is read until the close, in every mode.
    WebRequest whole(peer.url("/x").c_str());
    Recorder recorder;
    auto reply = runTransfer(whole, recorder);
    EXPECT_EQ(200u, reply->status);
    EXPECT_EQ(10000u, reply->bodySize);
    EXPECT_TRUE(bodyOf(*reply) == pattern);

    // ... unless the limit comes first: then it ends there, with 200.
    WebRequest limited(peer.url("/x").c_str());
    // The close-delimited body is 10000 bytes. The limit stops it at 1000 and still reports 200,
    // with the first 1000 bytes as the body.
    limited.receiveLimit = 1000;
    reply = runTransfer(limited, recorder);
    EXPECT_EQ(200u, reply->status);
    EXPECT_EQ(1000u, reply->received);
    EXPECT_TRUE(bodyOf(*reply) == pattern.substr(0, 1000));

    // A progress callback that cancels at once: 6, one call, no file.
    WebRequest cancelled(peer.url("/x").c_str());
    Recorder canceller;
    // cancelAtCall = 0 makes the very first progress call cancel the transfer.
    canceller.cancelAtCall = 0;
    reply = runTransfer(cancelled, canceller, peer.downloads.c_str());
    EXPECT_EQ(6u, reply->status);
    ASSERT_EQ(1u, canceller.calls.size());
    EXPECT_EQ(7u, canceller.calls[0].status);
    // At that first call the temporary file already exists. After the cancel (status 6) the reply
    // does not own it, and the folder is empty again.
    EXPECT_TRUE(canceller.calls[0].fileExists);
    EXPECT_FALSE(reply->fileOwned);
    EXPECT_TRUE(folderEntries(peer.downloads).empty());
}

// A full disk in file mode: 2, and the partial file is gone. Run in a child
// process whose file-size limit is 100 KiB.
TEST(WebRequest, AFullDiskFailsTheTransferAndDeletesTheFile) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    ASSERT_TRUE(peer.start("{\"connections\": [[" + sendStep("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n") +
                           ", {\"send_pattern\": 1048576}]]}"));
    const std::string target = peer.url("/x");
    // The fork gives the child its own resource limit, so the 100 KiB cap cannot touch the parent
    // or the other tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // child. The transfer then sees a failed write.
        signal(SIGXFSZ, SIG_IGN);
        // 100 KiB is well under the 1048576-byte body, so the write fails partway through the
        // body.
        rlimit limit{100 * 1024, 100 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        WebRequest request(target.c_str());
        WebReply* reply = request.transfer(nullptr, nullptr, peer.downloads.c_str(), true, nullptr);
        // Exit code 0 means status 2 and no owned file. Otherwise the code is 10 + status, which
        // the parent subtracts again when it reports.
        const int code = reply->status == 2 && !reply->fileOwned ? 0 : 10 + int(reply->status);
        delete reply;
        // _exit ends the child without the exit-time handlers and stream flushes it copied from
        // the test process.
        _exit(code);
    }
    int status = 0;
    // The poll uses WNOHANG, so a child that hangs gets killed and reaped below instead of
    // blocking the test.
    const bool ended = waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::milliseconds(10));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the transfer did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "status " << WEXITSTATUS(status) - 10;
    EXPECT_TRUE(folderEntries(peer.downloads).empty());
}

TEST(WebRequest, UnusableUrlsAndFoldersFailWithTheirStatus) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    ASSERT_TRUE(peer.start(cannedScript({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})));
    const struct {
        std::string url;
        const char* folder;
        uint32_t status;
    } cases[] = {
        {"http:///nohost", nullptr, 3},
        {"http://127.0.0.1:0/", nullptr, 3},
        {"http://127.0.0.1:99999/", nullptr, 3},
        {"http://no-such-host.invalid/", nullptr, 3},  // the stand-in resolver fails it
        {"ftp://127.0.0.1/", nullptr, 3},
        {"", nullptr, 3},
        {peer.url("/x"), "/nonexistent/folder", 2},
    };
    // For its lifetime, name lookups go through this resolver, which records each name asked and
    // answers none.
    OfflineResolver offline;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        WebRequest request(c.url.c_str());
        request.timeoutSeconds = kHangSeconds;
        Recorder recorder;
        auto reply = runTransfer(request, recorder, c.folder);
        EXPECT_EQ(c.status, reply->status);
        // A transfer that fails before it starts makes exactly one progress call, the final one.
        EXPECT_EQ(1u, recorder.calls.size());
        EXPECT_FALSE(reply->fileOwned);
    }
    EXPECT_EQ(offline.asked(), std::vector<std::string>{"no-such-host.invalid"}) << "the one name looked up";
    // A null URL fails with 3, the same as an empty one.
    WebRequest none(nullptr);
    Recorder recorder;
    EXPECT_EQ(3u, runTransfer(none, recorder)->status);
    EXPECT_STREQ("Network socket error. No internet?", networkStatusText(3, "?"));
}

// "file://" URLs: served from the disk; with a folder the reply names the file
// itself, which is not the transfer's to delete.
TEST(WebRequest, FileUrlsServeLocalFiles) {
    const fs::path dir = scratchDir();
    ASSERT_TRUE(writeRandomFile(dir / "local.bin", 70000, 9));
    const std::string bytes = readFileText(dir / "local.bin");
    const std::string fileUrl = "file://" + (dir / "local.bin").string();
    Recorder recorder;

    // The scheme matches regardless of case. A missing file gives 2.
    WebRequest missing(("FILE://" + (dir / "missing.bin").string()).c_str());
    EXPECT_EQ(2u, runTransfer(missing, recorder)->status);

    WebRequest withFolder(fileUrl.c_str());
    auto reply = runTransfer(withFolder, recorder, dir.c_str());
    EXPECT_EQ(200u, reply->status);
    // With a folder the reply names the source file itself, and fileOwned is false. That is why
    // resetting the reply at the next steps leaves local.bin in place.
    EXPECT_EQ((dir / "local.bin").string(), reply->filePath);
    EXPECT_FALSE(reply->fileOwned);
    EXPECT_EQ(70000u, reply->bodySize);
    EXPECT_EQ(70000u, reply->contentLength);
    EXPECT_EQ(fileUrl, reply->finalUrl);
    reply.reset();
    EXPECT_TRUE(fs::exists(dir / "local.bin"));

    WebRequest intoMemory(fileUrl.c_str());
    // All 32 bits set means no limit, so all 70000 bytes are read into memory.
    intoMemory.receiveLimit = 0xffffffffu;  // all bits: no limit
    reply = runTransfer(intoMemory, recorder);
    EXPECT_EQ(200u, reply->status);
    EXPECT_TRUE(bodyOf(*reply) == bytes);

    WebRequest tooBig(fileUrl.c_str());
    // One byte under the file's size fails the whole transfer with 2. It is not cut to the limit
    // as the HTTP body was.
    tooBig.receiveLimit = 69999;
    EXPECT_EQ(2u, runTransfer(tooBig, recorder)->status);

    WebRequest folderAsFile(("file://" + dir.string()).c_str());
    EXPECT_EQ(2u, runTransfer(folderAsFile, recorder)->status);
    // One progress call per transfer, with its result.
    EXPECT_EQ(5u, recorder.calls.size());
    EXPECT_EQ(2u, recorder.calls.back().status);
}

namespace {

// Set from the transfer's callback and read by the test, hence the atomics. caller is captured on
// the test thread at construction.
struct BackgroundResult {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> finalStatus{0};
    std::atomic<bool> onOtherThread{false};
    Event done{true};
    pthread_t caller = pthread_self();
};

// Counts every call. A status other than 7 is the final call: the thread and status are stored
// before done is set, so the waiting test reads them once wait returns.
bool backgroundProgress(void* context, WebRequest*, WebReply* reply) {
    auto* result = static_cast<BackgroundResult*>(context);
    result->calls.fetch_add(1);
    if (reply->status != 7) {
        result->onOtherThread = !pthread_equal(pthread_self(), result->caller);
        result->finalStatus = reply->status;
        result->done.set();
    }
    return true;
}

}  // namespace

// A background transfer reports only through its callback, on its own kit
// thread, and the thread ends; one that cannot start reports 1 at once.
TEST(WebRequestConcurrency, BackgroundTransfersReportThroughTheCallback) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    ASSERT_TRUE(peer.start(cannedScript({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})));
    // This is the baseline for checking that the background thread ends and is not left running.
    const int32_t threadsBefore = kitThreadCount.load();
    {
        BackgroundResult result;
        auto* request = new WebRequest(peer.url("/bg").c_str());
        request->transferInBackground(backgroundProgress, &result, nullptr, false, nullptr);
        // The wait is bounded by kHangGuard, so a transfer that never reports fails the test
        // instead of hanging it.
        ASSERT_TRUE(result.done.wait(int32_t(std::chrono::milliseconds(kHangGuard).count())));
        EXPECT_EQ(200u, result.finalStatus.load());
        EXPECT_TRUE(result.onOtherThread.load());
        // The count falls back once the transfer's thread has ended, after its final call.
        EXPECT_TRUE(waitUntil([&] { return kitThreadCount.load() == threadsBefore; }));
        EXPECT_EQ(threadsBefore, kitThreadCount.load());
    }
    {
        BackgroundResult result;
        // This makes the next system thread creation fail, so transferInBackground cannot start
        // its thread.
        failNextSystemThreadCreations(1);
        auto* request = new WebRequest(peer.url("/bg").c_str());
        request->transferInBackground(backgroundProgress, &result, nullptr, false, nullptr);
        // wait(0) does not block. done is already set because the callback ran, with status 1, on
        // the test's own thread before the call returned.
        EXPECT_TRUE(result.done.wait(0));  // reported before the call returned
        EXPECT_EQ(1, result.calls.load());
        EXPECT_EQ(1u, result.finalStatus.load());
        EXPECT_FALSE(result.onOtherThread.load());
        EXPECT_EQ(threadsBefore, kitThreadCount.load());
    }
    // Only the first background transfer connected. The one that could not start never reached the
    // peer.
    EXPECT_EQ(1, peer.connections());
}
