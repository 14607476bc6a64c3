// A failed transfer says why in a few words beside its status (WebReply::
// failure), against the scripted fault server on 127.0.0.1: the time-outs say
// how long they waited, early ends say how much arrived; HTTP statuses and
// successes add nothing. The certificate reasons are in WebTlsTest.
#include <gtest/gtest.h>

#include <cctype>
#include <vector>

#include "tests/kit/media/network/NetworkTestSupport.h"

using namespace Quarrytone;
using namespace qt::test;
using namespace qt::test::net;

namespace {

// True when `text` is `pattern` with each '#' standing for one or more digits.
bool matchesWithNumbers(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (t >= text.size() || text[t] != p) return false;
            ++t;
            continue;
        }
        const size_t start = t;
        while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
        if (t == start) return false;
    }
    return t == text.size();
}

// A 200 head with these fields, and the first `bodyBytes` bytes of its body.
std::string answer(const std::string& fields, size_t bodyBytes = 0) {
    return "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + std::string(bodyBytes, 'a');
}

}  // namespace

TEST(WebFailureText, EveryBrokenServerIsNamedWithWhatHappened) {
    QT_REQUIRE_PYTHON();
    const std::string head1000 = "Content-Length: 1000\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    std::string filler;
    while (filler.size() < 4200) filler += "X-Filler: " + std::string(40, 'a') + "\r\n";
    // The time-out cases wait 2 s; the others never wait for it. A server that
    // a loaded machine keeps from answering within the 2 s is seen as one
    // that never answered: that text is accepted as well for those cases.
    const std::string late = "no response within 2 s";
    const struct {
        const char* name;
        std::string steps;
        int32_t timeoutSeconds;
        uint32_t status;
        std::vector<std::string> failures;  // one of them is the text ('#': a number)
    } cases[] = {
        {"never answers", "{\"stall\": true}", 2, 3, {"no response within 2 s"}},
        {"head a byte at a time",
         sendStep("HTTP/1.1 200 OK\r\n") +
             ", {\"trickle\": \"Content-Length: 0\\r\\n\\r\\n\", \"interval_ms\": 1000}",
         2, 3, {"response header incomplete after 2 s (# bytes)", late}},
        {"closed without an answer", "{\"close\": true}", 30, 3, {"the server closed the connection without a response"}},
        {"closed inside the head", sendStep("HTTP/1.1 200 OK\r\nContent-"), 30, 3,
         {"the server closed the connection after 25 bytes of the response header"}},
        {"endless head", sendStep(answer(filler)) + ", {\"stall\": true}", 30, 4,
         {"response header longer than 4096 bytes"}},
        {"closed after 600 of 1000", sendStep(answer(head1000, 600)), 30, 3,
         {"the server closed the connection after 600 of 1000 bytes"}},
        {"stall mid-body", sendStep(answer("Content-Length: 5000\r\n", 1000)) + ", {\"stall\": true}", 2, 3,
         {"no data for 2 s after 1000 bytes of the body", late}},
        {"chunked cut short", sendStep(answer(chunked) + "3e8\r\n" + std::string(500, 'a')), 30, 3,
         {"the server closed the connection inside a chunk after 500 bytes"}},
        {"bad chunk size", sendStep(answer(chunked) + "zz\r\n"), 30, 3, {"the chunked body broke off after 0 bytes"}},
        {"chunked stall between chunks", sendStep(answer(chunked) + "3e8\r\n" + std::string(1000, 'a') + "\r\n") +
             ", {\"stall\": true}",
         2, 3, {"no data for 2 s after 1000 bytes of the body", late}},
        {"chunked stall inside a chunk size", sendStep(answer(chunked) + "3e8\r\n" + std::string(1000, 'a') + "\r\n1") +
             ", {\"stall\": true}",
         2, 3, {"no data for 2 s after 1000 bytes of the body", late}},
        {"chunked closed before the last chunk",
         sendStep(answer(chunked) + "3e8\r\n" + std::string(1000, 'a') + "\r\n"), 30, 3,
         {"the chunked body broke off after 1000 bytes"}},
        {"an HTTP status says it all", sendStep("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), 30, 404,
         {""}},
        {"success", sendStep(answer(head1000, 1000)), 30, 200, {""}},
    };
    // Connection k runs case k.
    std::string connections;
    for (const auto& c : cases) connections += std::string(connections.empty() ? "" : ", ") + "[" + c.steps + "]";
    FaultPeer peer;
    ASSERT_TRUE(peer.start("{\"connections\": [" + connections + "]}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequest request(peer.url("/f").c_str());
        request.timeoutSeconds = c.timeoutSeconds;
        Recorder recorder;
        auto reply = runTransfer(request, recorder, peer.downloads.c_str());
        EXPECT_EQ(c.status, reply->status);
        bool matched = false;
        for (const std::string& failure : c.failures) matched = matched || matchesWithNumbers(reply->failure, failure);
        EXPECT_TRUE(matched) << reply->failure;
        if (reply->fileOwned) fs::remove(reply->filePath);
    }
}

TEST(WebFailureText, AClosedPortAndAnUnusableFolderAreNamed) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    ASSERT_TRUE(peer.start(cannedScript({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})));
    const int closed = freeLocalPort();
    Recorder recorder;
    WebRequest refused(url(closed, "/x").c_str());
    auto reply = runTransfer(refused, recorder);
    EXPECT_EQ(3u, reply->status);
    EXPECT_EQ("cannot connect to 127.0.0.1:" + std::to_string(closed), reply->failure);

    WebRequest noFolder(peer.url("/x").c_str());
    reply = runTransfer(noFolder, recorder, "/nonexistent/folder");
    EXPECT_EQ(2u, reply->status);
    EXPECT_STREQ("cannot make a file in the temporary folder: No such file or directory", reply->failure);
}
