#pragma once
// Shared pieces of the HTTP client tests: a recorder of progress and trace
// calls, the nginx site they run against, and the checks for missing peers.

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/foundation/DirectoryListing.h"
#include "kit/foundation/Platform.h"
#include "kit/media/network/WebRequest.h"
#include "kit/media/network/netSocket.h"
#include "support/LocalServers.h"
#include "support/TestPaths.h"
#include "support/WaitFor.h"

namespace qt::test::net {

namespace fs = std::filesystem;
using Quarrytone::WebReply;
using Quarrytone::WebRequest;

#define QT_REQUIRE_PYTHON()                                                \
    do {                                                                   \
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3"; \
    } while (0)
#define QT_REQUIRE_NGINX()                                                     \
    do {                                                                       \
        if (qt::test::nginxPath().empty()) GTEST_SKIP() << "nginx is missing"; \
    } while (0)
#define QT_REQUIRE_OPENSSL()                                                         \
    do {                                                                             \
        if (!qt::test::haveProgram("openssl")) GTEST_SKIP() << "openssl is missing"; \
    } while (0)

// A time-out of a transfer or a wait that only guards against a hang (the
// tests' own hang guard): where the time-out itself is not under test, a busy
// machine must never run into it.
inline constexpr int32_t kHangSeconds = int32_t(std::chrono::seconds(qt::test::kHangGuard).count());

// While one lives, the socket layer resolves numeric addresses and "localhost"
// as always, and every other name fails at once (EAI_NONAME) without a
// question to a name server; the names asked for are kept.
class OfflineResolver {
public:
    OfflineResolver() {
        std::lock_guard<std::mutex> lock(mutex());
        names().clear();
        Quarrytone::netSetResolver(&lookup);
    }
    ~OfflineResolver() { Quarrytone::netSetResolver(nullptr); }
    OfflineResolver(const OfflineResolver&) = delete;
    OfflineResolver& operator=(const OfflineResolver&) = delete;

    // The names whose lookup failed, in order.
    std::vector<std::string> asked() const {
        std::lock_guard<std::mutex> lock(mutex());
        return names();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& names() {
        static std::vector<std::string> list;
        return list;
    }
    static int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
        if (host == nullptr || std::strcmp(host, "localhost") == 0) return ::getaddrinfo(host, service, hints, result);
        addrinfo numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        if (::getaddrinfo(host, service, &numeric, result) == 0) return 0;
        std::lock_guard<std::mutex> lock(mutex());
        names().push_back(host);
        return EAI_NONAME;
    }
};

// Records every progress and trace call of a transfer.
struct Recorder {
    struct Call {
        uint32_t status;
        uint32_t received;
        uint64_t atMs;
        std::string block;  // discard mode: the block shown
        bool fileExists;    // file mode: the file is there during the call
    };
    std::vector<Call> calls;
    std::vector<std::string> traces;
    int cancelAtCall = -1;  // return false on this call (0-based)

    static bool progress(void* context, WebRequest*, WebReply* reply) {
        auto* self = static_cast<Recorder*>(context);
        Call call{reply->status, reply->received, Quarrytone::monotonicMs(), {}, false};
        if (reply->status == 7 && reply->body != nullptr && reply->filePath == nullptr)
            call.block.assign(reinterpret_cast<const char*>(reply->body), reply->bodySize);
        if (reply->filePath != nullptr) call.fileExists = fs::exists(reply->filePath);
        self->calls.push_back(call);
        return static_cast<int>(self->calls.size()) - 1 != self->cancelAtCall;
    }
    static void trace(void* context, const char* text) { static_cast<Recorder*>(context)->traces.push_back(text); }

    int callsWithStatus(uint32_t status) const {
        int count = 0;
        for (const Call& call : calls) count += call.status == status ? 1 : 0;
        return count;
    }
    bool traced(const std::string& part) const {
        for (const std::string& text : traces)
            if (text.find(part) != std::string::npos) return true;
        return false;
    }
};

// A JSON string literal of `text` (code points 0-255 stand for the bytes).
inline std::string json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// "file", the counter's digits, then six characters that make the name unique.
inline bool isTemporaryFileName(const std::string& name) {
    if (name.rfind("file", 0) != 0 || name.size() < 4 + 1 + 6) return false;
    for (size_t i = 4; i < name.size() - 6; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

inline std::string sendStep(const std::string& bytes) { return "{\"send\": " + json(bytes) + "}"; }

// A fault server whose connections each send one canned answer and close.
inline std::string cannedScript(const std::vector<std::string>& answers) {
    std::string script = "{\"connections\": [";
    for (size_t i = 0; i < answers.size(); ++i) script += (i ? ", [" : "[") + sendStep(answers[i]) + "]";
    return script + "]}";
}

inline std::string url(int port, const std::string& path, const char* host = "127.0.0.1") {
    return std::string("http://") + host + ":" + std::to_string(port) + path;
}

// The scripted fault server in the test's scratch folder, and a folder for
// downloads beside it.
struct FaultPeer {
    fs::path dir = scratchDir();
    fs::path downloads = dir / "downloads";
    PeerProcess server;
    int port = 0;

    FaultPeer() { fs::create_directories(downloads); }
    bool start(const std::string& script) { return startFaultServer(server, dir, script, &port); }
    std::string url(const std::string& path, const char* host = "127.0.0.1") const {
        return net::url(port, path, host);
    }
    // The raw request of connection `index`, as the server received it.
    std::string request(int index) const { return faultServerRequest(dir, index); }
    int connections() const { return faultServerConnections(dir); }
};

inline std::unique_ptr<WebReply> runTransfer(WebRequest& request, Recorder& recorder, const char* folder = nullptr) {
    return std::unique_ptr<WebReply>(request.transfer(Recorder::progress, &recorder, folder, true, Recorder::trace));
}

inline std::string bodyOf(const WebReply& reply) {
    return reply.body != nullptr ? std::string(reinterpret_cast<const char*>(reply.body), reply.bodySize) : "";
}

// The names of the entries of a folder, "." and ".." left out.
inline std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    return names;
}

// An nginx site on 127.0.0.1:port serving dir/www: static files (Range gives
// 206), /chunked/NAME (the same files, chunked), redirect chains
// /hop/CODE/N -> ... -> /hop/CODE/0 for 301, 302 and 307, a loop /loopA <->
// /loopB, and a relative redirect /dir/rel -> "sub/target?q=1&z=2" whose target
// answers its query.
inline std::string plainSite(const fs::path& dir, int port) {
    fs::create_directories(dir / "www");
    std::string site = "server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " + (dir / "www").string() +
                       ";\n"
                       "  location /chunked/ {\n    alias " +
                       (dir / "www").string() +
                       "/;\n    sub_filter_types *;\n    sub_filter 'qt-pattern-that-is-never-there' '';\n  }\n"
                       "  location = /loopA { return 302 /loopB; }\n"
                       "  location = /loopB { return 302 /loopA; }\n"
                       "  location = /dir/rel { absolute_redirect off; return 302 \"sub/target?q=1&z=2\"; }\n"
                       "  location = /dir/sub/target { return 200 \"args=$args\"; }\n";
    for (int code : {301, 302, 307}) {
        const std::string base = "/hop/" + std::to_string(code) + "/";
        site += "  location = " + base + "0 { return 200 \"arrived " + std::to_string(code) + "\"; }\n";
        for (int n = 1; n <= 20; ++n)
            site += "  location = " + base + std::to_string(n) + " { return " + std::to_string(code) + " " + base +
                    std::to_string(n - 1) + "; }\n";
    }
    return site + "}\n";
}

}  // namespace qt::test::net
