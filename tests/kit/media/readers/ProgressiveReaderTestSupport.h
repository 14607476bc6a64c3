#pragma once
// Shared pieces of the download reader tests: the kit's temporary folder in the
// test's scratch folder, a reader with its owner's fields, and waits for what the
// download thread does. A wait ends when its condition holds; only a hang ends
// it otherwise (support/WaitFor.h), so a slow machine makes a test slower, never
// failed.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/localAudioFileReader.h"
#include "kit/media/readers/progressiveAudioFileReader.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "support/WaitFor.h"
#include "tests/kit/media/network/NetworkTestSupport.h"

namespace qt::test::progressive {

namespace fs = std::filesystem;

// A fault server whose logs go to a folder of its own.
struct Peer {
    PeerProcess server;
    fs::path dir;
    int port = 0;
    int controlPort = 0;
    bool start(const fs::path& where, const std::string& script, bool control = false) {
        dir = where;
        fs::create_directories(dir);
        return startFaultServer(server, dir, script, &port, control ? &controlPort : nullptr);
    }
    std::string url(const std::string& path) const { return net::url(port, path); }
    int connections() const { return faultServerConnections(dir); }
    bool logHas(const std::string& text) const {
        return readFileText(faultServerLogDir(dir) / "log.txt").find(text) != std::string::npos;
    }
};

// The kit's temporary folder inside the test's scratch folder (made once: a
// second scratchDir() call would empty it); at the end every download thread
// must have ended and the folder must hold no file.
class DownloadFolder : public ::testing::Test {
protected:
    fs::path scratch = scratchDir();
    int peers = 0;

    // Starts a fault server in a folder of its own.
    bool startPeer(Peer& peer, const std::string& script, bool control = false) {
        return peer.start(scratch / ("peer" + std::to_string(peers++)), script, control);
    }
    fs::path folder;
    int32_t threadsAtStart = 0;

    void SetUp() override {
        threadsAtStart = Quarrytone::kitThreadCount.load();
        Quarrytone::AdvancedAudioPlayer::setTempFolder(scratch.c_str());
        ASSERT_NE(Quarrytone::AdvancedAudioPlayer::tempFolderPath(), nullptr);
        folder = Quarrytone::AdvancedAudioPlayer::tempFolderPath();
    }
    void TearDown() override {
        EXPECT_TRUE(threadsBack()) << "download threads still running: "
                                   << Quarrytone::kitThreadCount.load() - threadsAtStart;
        EXPECT_EQ(Quarrytone::progressiveDownloadsListed(), 0);
        // Each download deletes its file as it ends: waited for, not looked at
        // once.
        EXPECT_TRUE(folderEmptied()) << ::testing::PrintToString(downloads());
        Quarrytone::AdvancedAudioPlayer::setTempFolder(nullptr);
    }
    // The files in the temporary folder.
    std::vector<std::string> downloads() const { return net::folderEntries(folder); }
    // Waits until the folder is empty (the download threads delete their files
    // once no reader is left; they look twice a second).
    bool folderEmptied() const {
        return waitUntil([&] { return downloads().empty(); });
    }
    // Waits until every download thread started since SetUp has ended.
    bool threadsBack() const {
        return waitUntil([&] { return Quarrytone::kitThreadCount.load() == threadsAtStart; });
    }
};

// A download reader with the fields its owner gives it, recording every
// completion call (the download thread makes some of them).
struct Reader {
    std::atomic<float> bufferedStart{-1.0f};
    std::atomic<float> bufferedEnd{-1.0f};
    Quarrytone::localAudioFileReader finished;
    std::mutex lock;
    std::vector<std::string> paths;  // completion calls with a path (copied during the call)
    int leaves = 0;                  // completion calls with null
    std::atomic<uint64_t> completedOnThread{0};
    Quarrytone::progressiveAudioFileReader source{&bufferedStart, &bufferedEnd, &finished, &Reader::completed, this};

    static void completed(void* context, const char* path) {
        auto* self = static_cast<Reader*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        if (path == nullptr) {
            ++self->leaves;
            return;
        }
        self->paths.emplace_back(path);
        self->completedOnThread.store(Quarrytone::currentThreadId());
    }
    size_t completions() {
        std::lock_guard<std::mutex> hold(lock);
        return paths.size();
    }
    std::string lastPath() {
        std::lock_guard<std::mutex> hold(lock);
        return paths.empty() ? std::string() : paths.back();
    }
    int32_t open(const std::string& url, bool allowMap = true, Quarrytone::WebRequest* request = nullptr) {
        Quarrytone::formatHelp help;
        return source.open(url.c_str(), allowMap, &help, 0, 0, request);
    }
};

struct ReadResult {
    int32_t result = 0;
    int32_t error = 0;
    std::string bytes;
};

// One read, its bytes copied.
inline ReadResult readOnce(Quarrytone::audioDataProvider& source, int32_t offset, int32_t size) {
    ReadResult r;
    const char* data = nullptr;
    r.result = source.read(&data, offset, &size, &r.error);
    if (r.result > 0 && data != nullptr) r.bytes.assign(data, size_t(size));
    return r;
}

// Repeats a read that answers 0 until it answers otherwise.
inline ReadResult readWhenThere(Quarrytone::audioDataProvider& source, int32_t offset, int32_t size) {
    ReadResult r;
    waitUntil([&] { return (r = readOnce(source, offset, size)).result != Quarrytone::ReadNotYet; });
    return r;
}

// Every byte of a source, read forward in pieces of `piece` bytes, waiting on 0;
// *failure gets the error of a failed read.
inline std::string readEverything(Quarrytone::audioDataProvider& source, int32_t piece, int32_t* failure = nullptr) {
    std::string all;
    for (const qt::test::HangGuard guard; !guard.expired();) {
        const ReadResult r = readWhenThere(source, int32_t(all.size()), piece);
        if (r.result < 0 && failure != nullptr) *failure = r.error;
        if (r.result <= 0) break;
        all += r.bytes;
        if (r.result == Quarrytone::ReadAtEnd) break;
    }
    return all;
}

// Opens a decoder on `path`, repeating while it answers 7 (the bytes are still
// arriving), as the player's providers do.
inline Quarrytone::DecoderStatus openWhenReady(Quarrytone::FileDecoder& decoder, const std::string& path) {
    Quarrytone::DecoderStatus status = 7;
    waitUntil([&] { return (status = decoder.open(path.c_str(), false, 0, 0, 0, nullptr)) != 7; });
    return status;
}

// Every frame from the decoder's position on, repeating the decodes that answer
// -1 (not there yet) after a short sleep. *status gets the call that ended it.
inline std::vector<int16_t> decodeWhileArriving(Quarrytone::FileDecoder& decoder, int32_t* status = nullptr,
                                                int32_t* maximumRate = nullptr) {
    std::vector<int16_t> all;
    std::vector<int16_t> buffer(2 * size_t(std::max<uint32_t>(4096u, decoder.framesPerChunk())) + 8192);
    int32_t n = -1;
    for (const qt::test::HangGuard guard; !guard.expired();) {
        n = decoder.decode(buffer.data(), 4096);
        if (maximumRate != nullptr) *maximumRate = std::max(*maximumRate, decoder.downloadRate());
        if (n == -1) {
            Quarrytone::sleepMs(5);
            continue;
        }
        if (n <= 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + 2 * n);
    }
    if (status != nullptr) *status = n;
    return all;
}

// A response head with a Content-Length, or without one (the body then ends
// when the server closes).
inline std::string okHead(int64_t contentLength) {
    return contentLength >= 0
               ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n"
               : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
}

// The step that sends a file in pieces of `step` bytes, `intervalMs` apart.
inline std::string fileSteps(const fs::path& file, int step, int intervalMs, int64_t offset = 0, int64_t length = -1) {
    std::string text = "{\"send_file\": " + net::json(file.string()) + ", \"offset\": " + std::to_string(offset);
    if (length >= 0) text += ", \"length\": " + std::to_string(length);
    if (step > 0) text += ", \"step\": " + std::to_string(step) + ", \"interval_ms\": " + std::to_string(intervalMs);
    return text + "}";
}

// A fault server whose every connection answers 200 and sends `file` in steps.
inline std::string steppedScript(const fs::path& file, bool withLength, int step, int intervalMs) {
    const int64_t size = int64_t(fs::file_size(file));
    return "{\"connections\": [[" + net::sendStep(okHead(withLength ? size : -1)) + ", " +
           fileSteps(file, step, intervalMs) + "]]}";
}

// The same with a control port, holding after the first `holdAt` bytes until
// released (releaseFaultServer): a download still running at a point of the
// test's choosing, however slowly the machine runs.
inline std::string heldSteppedScript(const fs::path& file, bool withLength, int step, int intervalMs, int64_t holdAt) {
    const int64_t size = int64_t(fs::file_size(file));
    return "{\"control\": true, \"connections\": [[" + net::sendStep(okHead(withLength ? size : -1)) + ", " +
           fileSteps(file, step, intervalMs, 0, holdAt) + ", {\"hold\": true}, " +
           fileSteps(file, step, intervalMs, holdAt) + "]]}";
}

}  // namespace qt::test::progressive
