// HTTPS against nginx and openssl s_server with a test PKI made by openssl:
// the chain and the host name are always checked, SNI picks the server, and
// every failure ends with 3 before a body byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kit/media/network/WebConnection.h"
#include "tests/kit/media/network/NetworkTestSupport.h"

using namespace Quarrytone;
using namespace qt::test;
using namespace qt::test::net;

namespace {

// The check that the body arrives in more than one read relies on a body of this size.
constexpr size_t kFiveMiB = 5 * 1024 * 1024;

// Holds one nginx process that serves six HTTPS ports, one per certificate case, along with the
// test PKI path and the 5 MiB body read back for comparison.
struct TlsSite {
    PeerProcess nginx;
    fs::path pki;
    int sni = 0, wrongHost = 0, expired = 0, selfSigned = 0, untrusted = 0, tls13 = 0;
    std::string big;

    // Returns false when testPkiDir gives an empty path, when the random file cannot be written,
    // or when startNginx fails. The roots and files are written before the config that points at
    // them.
    bool start(const fs::path& dir) {
        pki = testPkiDir();
        if (pki.empty()) return false;
        fs::create_directories(dir / "www-localhost");
        fs::create_directories(dir / "www-other");
        // Each root's who.txt holds a different text, so a test can tell from the body which
        // server block answered.
        std::ofstream(dir / "www-localhost/who.txt") << "localhost";
        std::ofstream(dir / "www-other/who.txt") << "other.example";
        if (!writeRandomFile(dir / "www-localhost/big.bin", kFiveMiB, 21)) return false;
        big = readFileText(dir / "www-localhost/big.bin");
        // Each case gets its own port from freeLocalPort. The sni port is shared by two server
        // blocks, which are told apart only by server name.
        for (int* port : {&sni, &wrongHost, &expired, &selfSigned, &untrusted, &tls13}) *port = freeLocalPort();
        const std::string localhostRoot = (dir / "www-localhost").string();
        auto server = [&](int port, const char* name, const char* cert, const std::string& root,
                          const std::string& extra) {
            return "server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl" + extra + ";\n  server_name " +
                   name + ";\n  ssl_certificate " + (pki / (std::string(cert) + ".pem")).string() +
                   ";\n  ssl_certificate_key " + (pki / (std::string(cert) + ".key")).string() + ";\n  root " + root +
                   ";\n}\n";
        };
        // On the sni port the other.example block is default_server, so the localhost block with
        // the good certificate answers only when the requested name is localhost. The other four
        // ports all claim localhost but present a faulty certificate.
        std::string sites = server(sni, "other.example", "wronghost", (dir / "www-other").string(), " default_server") +
                            server(sni, "localhost", "good", localhostRoot, "") +
                            server(wrongHost, "localhost", "wronghost", localhostRoot, "") +
                            server(expired, "localhost", "expired", localhostRoot, "") +
                            server(selfSigned, "localhost", "selfsigned", localhostRoot, "") +
                            server(untrusted, "localhost", "untrusted", localhostRoot, "");
        // This block is written out on its own because it needs an ssl_protocols line. It offers
        // only TLS 1.3 with the good certificate, so only protocol negotiation can fail on this
        // port.
        sites += "server {\n  listen 127.0.0.1:" + std::to_string(tls13) +
                 " ssl;\n  ssl_protocols TLSv1.3;\n  ssl_certificate " + (pki / "good.pem").string() +
                 ";\n  ssl_certificate_key " + (pki / "good.key").string() + ";\n  root " + localhostRoot + ";\n}\n";
        return startNginx(nginx, dir, sites, {sni, wrongHost, expired, selfSigned, untrusted, tls13});
    }
    // Sets SSL_CERT_FILE for the whole process. Later tests change or unset it, so each test
    // depends on SetUp setting it again.
    void trustTestCa() const { setenv("SSL_CERT_FILE", (pki / "ca.pem").c_str(), 1); }
};

// Every test of the suite runs against its own nginx with the test PKI, the
// test CA trusted through SSL_CERT_FILE.
class WebTls : public ::testing::Test {
protected:
    // start must run before trustTestCa, because start sets pki; earlier, the CA path would
    // resolve to a relative "ca.pem". The ASSERT stops the test when the site does not start.
    void SetUp() override {
        QT_REQUIRE_NGINX();
        QT_REQUIRE_OPENSSL();
        dir = scratchDir();
        ASSERT_TRUE(site.start(dir));
        site.trustTestCa();
    }
    fs::path dir;
    TlsSite site;
};

std::string httpsUrl(int port, const std::string& path, const char* host = "localhost") {
    return std::string("https://") + host + ":" + std::to_string(port) + path;
}

}  // namespace

TEST_F(WebTls, TheTestCaServesTheFileAndSystemRootsRefuseIt) {
    // The counters are reset just before the transfer, so pauses and reads count this transfer
    // only.
    WebRequest request(httpsUrl(site.sni, "/big.bin").c_str());
    Recorder recorder;
    resetWebPacingCounters();
    auto reply = runTransfer(request, recorder);
    ASSERT_EQ(200u, reply->status);
    // With == inside EXPECT_TRUE, a failure does not print the two 5 MiB strings.
    EXPECT_TRUE(bodyOf(*reply) == site.big);
    EXPECT_EQ(0u, webPacingCounters().pauses);  // no pause between TLS reads
    EXPECT_GT(webPacingCounters().reads, 1u);

    // The same server with the system's roots: not trusted, so verification is on.
    unsetenv("SSL_CERT_FILE");
    // With the variable unset, the same request has to end with status 3, no byte received, and a
    // trace that names the host.
    WebRequest again(httpsUrl(site.sni, "/big.bin").c_str());
    Recorder refused;
    reply = runTransfer(again, refused);
    EXPECT_EQ(3u, reply->status);
    EXPECT_EQ(0u, reply->received);
    EXPECT_TRUE(refused.traced("TLS certificate of localhost not accepted"));
}

TEST_F(WebTls, BadCertificatesFailBeforeAnyBodyByte) {
    // Each case gives the port with the faulty certificate, a text expected among the traces, and
    // the exact failure string expected on the reply.
    const struct {
        const char* name;
        std::string url;
        const char* reason;   // part of the verification text
        const char* failure;  // the reply's few words
    } cases[] = {
        {"wrong host", httpsUrl(site.wrongHost, "/who.txt"), "Common Name (CN) does not match",
         "certificate: host name mismatch"},
        {"expired", httpsUrl(site.expired, "/who.txt"), "validity has expired", "certificate: expired"},
        {"self-signed", httpsUrl(site.selfSigned, "/who.txt"), "not correctly signed by the trusted CA",
         "certificate: unknown CA"},
        {"untrusted CA", httpsUrl(site.untrusted, "/who.txt"), "not correctly signed by the trusted CA",
         "certificate: unknown CA"},
        // The good certificate also names IP:127.0.0.1, which is never matched.
        {"IP address URL", httpsUrl(site.sni, "/who.txt", "127.0.0.1"), "does not match",
         "certificate: host name mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequest request(c.url.c_str());
        // A bounded time-out, so a case that does not fail at once still ends.
        request.timeoutSeconds = kHangSeconds;
        Recorder recorder;
        auto reply = runTransfer(request, recorder);
        EXPECT_EQ(3u, reply->status);
        EXPECT_EQ(0u, reply->received);
        EXPECT_EQ(nullptr, reply->body);
        // No call with status 7 may reach the recorder, in addition to received and body being
        // empty.
        EXPECT_EQ(0, recorder.callsWithStatus(7));
        // On failure, prints the second trace line, if there is one, to show which verification
        // text did come.
        EXPECT_TRUE(recorder.traced(c.reason)) << (recorder.traces.size() > 1 ? recorder.traces[1] : "");
        EXPECT_STREQ(c.failure, reply->failure);
    }
}

TEST_F(WebTls, SniSelectsTheServerOfTheHostName) {
    WebRequest request(httpsUrl(site.sni, "/who.txt").c_str());
    Recorder recorder;
    auto reply = runTransfer(request, recorder);
    EXPECT_EQ(200u, reply->status);
    EXPECT_EQ("localhost", bodyOf(*reply));  // not the default server's "other.example"
}

// The client speaks TLS 1.2 only: a server that insists on 1.3 is refused.
TEST_F(WebTls, AServerWithoutTls12IsRefused) {
    // This port offers the good certificate with TLS 1.3 only, so the expected failure is the
    // handshake, not certificate verification.
    WebRequest request(httpsUrl(site.tls13, "/who.txt").c_str());
    Recorder recorder;
    EXPECT_EQ(3u, runTransfer(request, recorder)->status);
    EXPECT_TRUE(recorder.traced("TLS handshake with localhost failed"));
}

// A server that never answers the handshake: the time-out ends it, not before
// it is over.
TEST(WebTlsPeers, AStalledHandshakeEndsWithTheTimeOut) {
    QT_REQUIRE_PYTHON();
    FaultPeer peer;
    // The one scripted connection never answers, so only request.timeoutSeconds can end the
    // transfer.
    ASSERT_TRUE(peer.start(R"({"connections": [[{"request": false}, {"stall": true}]]})"));
    WebRequest request(httpsUrl(peer.port, "/x").c_str());
    request.timeoutSeconds = 2;
    Recorder recorder;
    const uint64_t start = monotonicMs();
    auto reply = runTransfer(request, recorder);
    EXPECT_EQ(3u, reply->status);
    // A lower bound only: 1,900 ms leaves 100 ms of slack under the 2-second time-out.
    EXPECT_GE(monotonicMs() - start, 1900u);
}

TEST_F(WebTls, UnusableTrustBundlesFailEveryConnection) {
    // Both bundles must fail with status 3 and a trace that names the bundle's own path.
    for (const fs::path& bundle : {site.pki / "garbage.pem", site.pki / "missing.pem"}) {
        SCOPED_TRACE(bundle);
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        WebRequest request(httpsUrl(site.sni, "/who.txt").c_str());
        Recorder recorder;
        EXPECT_EQ(3u, runTransfer(request, recorder)->status);
        EXPECT_TRUE(recorder.traced("trusted roots " + bundle.string() + " unusable"));
    }
    // A bundle that parses in part still serves.
    const fs::path mixed = dir / "mixed.pem";
    // The garbage comes first and the CA second, so the CA is reached only if the loader gets past
    // the part that does not parse.
    std::ofstream(mixed) << readFileText(site.pki / "garbage.pem") << readFileText(site.pki / "ca.pem");
    setenv("SSL_CERT_FILE", mixed.c_str(), 1);
    WebRequest request(httpsUrl(site.sni, "/who.txt").c_str());
    Recorder recorder;
    EXPECT_EQ(200u, runTransfer(request, recorder)->status);
}

// openssl s_server -WWW answers without a length and closes: the whole file.
TEST(WebTlsPeers, ACloseDelimitedBodyFromOpensslArrivesWhole) {
    // This test has no fixture, so it checks its own requirement, writes its own file and sets
    // SSL_CERT_FILE itself.
    QT_REQUIRE_OPENSSL();
    const fs::path dir = scratchDir();
    const fs::path pki = testPkiDir();
    ASSERT_FALSE(pki.empty());
    ASSERT_TRUE(writeRandomFile(dir / "big.bin", kFiveMiB, 5));
    PeerProcess server;
    int port = 0;
    ASSERT_TRUE(startOpensslWww(server, dir, pki / "good.pem", pki / "good.key", &port));
    setenv("SSL_CERT_FILE", (pki / "ca.pem").c_str(), 1);
    WebRequest request(httpsUrl(port, "/big.bin").c_str());
    Recorder recorder;
    auto reply = runTransfer(request, recorder);
    EXPECT_EQ(200u, reply->status);
    // Status 200, a contentLength of 0 and the whole file together show the body's end came from
    // the close, not from a header.
    EXPECT_EQ(0u, reply->contentLength);
    EXPECT_TRUE(bodyOf(*reply) == readFileText(dir / "big.bin"));
}

// Connections on several threads share the trust store, parsed once.
class WebTlsConcurrency : public WebTls {};

TEST_F(WebTlsConcurrency, ParallelConnectionsShareTheTrustStore) {
    // Atomic because four threads add to it.
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                WebRequest request(httpsUrl(site.sni, "/who.txt").c_str());
                // transfer is called directly with null arguments and no Recorder. The caller owns
                // the returned reply and deletes it.
                WebReply* reply = request.transfer(nullptr, nullptr, nullptr, false, nullptr);
                if (reply->status == 200 && bodyOf(*reply) == "localhost") succeeded.fetch_add(1);
                delete reply;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // 4 threads times 3 requests gives 12; any failed request, or a body other than "localhost",
    // lowers the count.
    EXPECT_EQ(12, succeeded.load());
}
