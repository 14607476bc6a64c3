// The download reader against real servers on 127.0.0.1: the scripted fault
// server (held, stepped, cut and failing answers). Alone first, then under
// FileDecoder against the local decode of the same file.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/network/WebRequest.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/media/readers/ProgressiveReaderTestSupport.h"

using namespace Quarrytone;
using namespace qt::test;
using namespace qt::test::progressive;

namespace {

class ProgressiveReader : public DownloadFolder {};

// The OS names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::string name = readFileText(std::string("/proc/self/task/") + entry->d_name + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            names.push_back(name);
        }
        closedir(tasks);
    }
    return names;
}

bool hasThreadNamed(const std::string& name) {
    for (const std::string& n : threadNames())
        if (n == name) return true;
    return false;
}

// How often the one download thread has blocked by itself (its sleeps, in a
// download that waits for its last reader); -1 without one such thread.
long downloadThreadSleeps() {
    long found = -1;
    int threads = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + entry->d_name;
            if (readFileText(task + "/comm") != "Progressive Dow\n") continue;
            ++threads;
            std::ifstream status(task + "/status");
            std::string key;
            while (status >> key) {
                if (key == "voluntary_ctxt_switches:") {
                    status >> found;
                    break;
                }
                status.ignore(1 << 16, '\n');
            }
        }
        closedir(tasks);
    }
    return threads == 1 ? found : -1;
}

}  // namespace

// The server sends 100,000 of 200,000 bytes and holds: a read is answered whole
// up to 32 KiB before the downloaded end, or not at all. After the release the
// reader switches to the finished file.
TEST_F(ProgressiveReader, HeldDownloadAnswersWholeReadsOrNothing) {
    QT_REQUIRE_PYTHON();
    const fs::path file = scratch / "body.bin";
    ASSERT_TRUE(writeRandomFile(file, 200000, 3));
    const std::string content = readFileText(file);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, heldSteppedScript(file, true, 0, 0, 100000), true));
    Reader reader;
    ASSERT_EQ(reader.open(peer.url("/a.bin")), DecoderOk);
    EXPECT_TRUE(reader.source.loading);
    EXPECT_FALSE(reader.source.complete);
    EXPECT_EQ(reader.bufferedStart.load(), 0.0f);
    ASSERT_TRUE(waitUntil([&] { return reader.bufferedEnd.load() == 0.5f; }));
    EXPECT_TRUE(hasThreadNamed("Progressive Dow")) << "the OS name is cut to 15 bytes";

    ReadResult r = readOnce(reader.source, 67231, 1);
    ASSERT_EQ(r.result, ReadAvailable);
    EXPECT_EQ(r.bytes, content.substr(67231, 1));
    EXPECT_EQ(reader.source.length, 200000);
    EXPECT_FALSE(reader.source.lengthUnknown);
    struct Case {
        int32_t offset;
        int32_t size;
    };
    for (const Case c : {Case{67232, 1}, {67231, 2}, {0, 67233}, {150000, 10}, {0, 300000}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        EXPECT_EQ(readOnce(reader.source, c.offset, c.size).result, ReadNotYet);
    }
    r = readOnce(reader.source, 1000, 66231);
    ASSERT_EQ(r.result, ReadAvailable);
    EXPECT_EQ(r.bytes, content.substr(1000, 66231));
    EXPECT_EQ(reader.source.lastOffset, 1000);
    EXPECT_EQ(reader.completions(), 0u);

    ASSERT_TRUE(releaseFaultServer(peer.controlPort));
    ASSERT_TRUE(waitUntil([&] { return reader.completions() == 1; }));
    EXPECT_NE(reader.completedOnThread.load(), currentThreadId()) << "completion comes from the download thread";
    EXPECT_EQ(reader.bufferedEnd.load(), 1.0f);
    r = readOnce(reader.source, 199990, 100);
    ASSERT_EQ(r.result, ReadAtEnd);
    EXPECT_EQ(r.bytes, content.substr(199990));
    EXPECT_TRUE(reader.source.complete);
    EXPECT_FALSE(reader.source.loading);
    // A request larger than the window comes from the finished file.
    r = readOnce(reader.source, 0, 200000);
    ASSERT_EQ(r.result, ReadAtEnd);
    EXPECT_EQ(r.bytes, content);
    const fs::path path = reader.lastPath();
    EXPECT_EQ(path.parent_path(), fs::path(folder).parent_path());
    EXPECT_TRUE(net::isTemporaryFileName(path.filename())) << path;
    EXPECT_EQ(readFileText(path), content);

    reader.source.close();
    EXPECT_TRUE(folderEmptied());
    EXPECT_TRUE(threadsBack());
    EXPECT_EQ(peer.connections(), 1);
}

// Two readers of one URL share one request and one file, which goes once both
// have closed.
TEST_F(ProgressiveReader, ReadersOfOneUrlShareOneDownload) {
    QT_REQUIRE_PYTHON();
    const fs::path file = scratch / "body.bin";
    ASSERT_TRUE(writeRandomFile(file, 300000, 4));
    const std::string content = readFileText(file);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, steppedScript(file, true, 10001, 20)));
    Reader first, second;
    ASSERT_EQ(first.open(peer.url("/shared.bin")), DecoderOk);
    ASSERT_EQ(second.open(peer.url("/shared.bin")), DecoderOk);
    EXPECT_EQ(readEverything(first.source, 50000), content);
    EXPECT_EQ(readEverything(second.source, 70000), content);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(downloads().size(), 1u);
    // Every byte can be read before the transfer has ended: wait for its end.
    ASSERT_TRUE(waitUntil([&] { return first.completions() == 1 && second.completions() == 1; }));
    EXPECT_FALSE(first.lastPath().empty());
    EXPECT_EQ(first.lastPath(), second.lastPath());

    // The finished download looks for readers twice a second, sleeping between
    // looks: two sleeps of its thread after the close mean at least one look.
    first.source.close();
    const long sleeps = downloadThreadSleeps();
    ASSERT_GE(sleeps, 0);
    ASSERT_TRUE(waitUntil([&] { return downloadThreadSleeps() >= sleeps + 2; }));
    EXPECT_EQ(downloads().size(), 1u) << "the second reader still holds the file";
    EXPECT_EQ(readOnce(second.source, 0, 10).bytes, content.substr(0, 10));
    second.source.close();
    EXPECT_TRUE(folderEmptied());
    EXPECT_TRUE(threadsBack());
}

// A lone reader that closes mid-download cancels the transfer: the server sees
// the client go, and the file is deleted. The server holds after 100,000 bytes
// until the reader has closed, so that the transfer is still running then on a
// machine of any pace; the next piece finds no reader.
TEST_F(ProgressiveReader, LoneReaderClosingMidDownloadCancelsIt) {
    QT_REQUIRE_PYTHON();
    const fs::path file = scratch / "body.bin";
    ASSERT_TRUE(writeRandomFile(file, 4000000, 5));
    Peer peer;
    ASSERT_TRUE(startPeer(peer, heldSteppedScript(file, true, 10001, 20, 100000), true));
    Reader reader;
    ASSERT_EQ(reader.open(peer.url("/long.bin")), DecoderOk);
    ASSERT_TRUE(waitUntil([&] { return reader.bufferedEnd.load() > 0.0f && !downloads().empty(); }));
    reader.source.close();
    EXPECT_EQ(reader.leaves, 1);
    ASSERT_TRUE(releaseFaultServer(peer.controlPort));
    EXPECT_TRUE(waitUntil([&] { return peer.logHas("aborted 0"); }));
    EXPECT_TRUE(folderEmptied());
    EXPECT_TRUE(threadsBack());
    EXPECT_EQ(progressiveDownloadsListed(), 0);
}

// Failed downloads reach every reader through open or read, with their status,
// and leave no file. The server holds each answer until both readers have
// joined the one download (a failed download leaves the list at once: a reader
// opening after the failure would start a download of its own). The first
// reader meets the failure in a read; the second, which has not read, in its
// next open of the URL, which starts nothing.
TEST_F(ProgressiveReader, FailuresReachTheReaders) {
    QT_REQUIRE_PYTHON();
    struct Case {
        const char* name;
        std::string connection;  // the steps of the one connection, after the hold
        int32_t status;
    };
    const std::string cutHead = net::sendStep(okHead(200000));
    const std::vector<Case> cases = {
        {"404", net::sendStep("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n"), 404},
        {"closed after 100000 of 200000", cutHead + ", {\"send_pattern\": 100000}, {\"close\": true}", 3},
        {"reset mid-body", cutHead + ", {\"send_pattern\": 100000}, {\"pause_ms\": 100}, {\"reset\": true}", 3},
        {"chunked body without its end", net::sendStep("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                       "10000\r\n") + ", {\"send_pattern\": 65536}, {\"close\": true}",
         3},
        {"not HTTP", net::sendStep("ICY 200 OK\r\n\r\n"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_TRUE(startPeer(peer, "{\"control\": true, \"connections\": [[{\"hold\": true}, " + c.connection + "]]}",
                              true));
        const std::string url = peer.url("/x.bin");
        Reader a, b;
        ASSERT_EQ(a.open(url), DecoderOk);
        ASSERT_EQ(b.open(url), DecoderOk);
        ASSERT_TRUE(releaseFaultServer(peer.controlPort));
        int32_t failure = 0;
        readEverything(a.source, 4096, &failure);
        EXPECT_EQ(failure, c.status);
        EXPECT_EQ(b.open(url), c.status);
        EXPECT_EQ(readOnce(b.source, 0, 1).error, c.status) << "reads go on failing";
        EXPECT_EQ(a.completions(), 0u);
        EXPECT_EQ(b.completions(), 0u);
        EXPECT_EQ(peer.connections(), 1);
        a.source.close();
        b.source.close();
        EXPECT_TRUE(folderEmptied());
    }
    EXPECT_STREQ(FileDecoder::statusText(404), "Not found.");
}

// A transfer that fails deletes its file, then the download publishes why. A
// reader whose first look at the file falls between the two gets "not yet",
// and then the download's own status, never a file error. Frozen here: the
// server holds after half the body, the test deletes the file as the failing
// transfer would, and the release ends the body early.
TEST_F(ProgressiveReader, FileGoneBeforeTheFailureIsKnownIsNotAFileError) {
    QT_REQUIRE_PYTHON();
    Peer peer;
    ASSERT_TRUE(startPeer(peer,
                          "{\"control\": true, \"connections\": [[" + net::sendStep(okHead(200000)) +
                              ", {\"send_pattern\": 100000}, {\"hold\": true}, {\"close\": true}]]}",
                          true));
    Reader reader;
    ASSERT_EQ(reader.open(peer.url("/x.bin")), DecoderOk);
    ASSERT_TRUE(waitUntil([&] { return reader.bufferedEnd.load() == 0.5f; }));
    const std::vector<std::string> files = downloads();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE(fs::remove(fs::path(folder) / files[0]));
    EXPECT_EQ(readOnce(reader.source, 0, 1).result, ReadNotYet);
    ASSERT_TRUE(releaseFaultServer(peer.controlPort));
    const ReadResult r = readWhenThere(reader.source, 0, 1);
    EXPECT_EQ(r.result, ReadFailed);
    EXPECT_EQ(r.error, 3);
}

// An open on a finished download that another reader holds is complete at once
// and announces the file inside open, on the opening thread.
TEST_F(ProgressiveReader, JoiningAFinishedDownloadCompletesInsideOpen) {
    QT_REQUIRE_PYTHON();
    const fs::path file = scratch / "body.bin";
    ASSERT_TRUE(writeRandomFile(file, 100000, 6));
    const std::string content = readFileText(file);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, steppedScript(file, true, 0, 0)));
    Reader first;
    ASSERT_EQ(first.open(peer.url("/done.bin")), DecoderOk);
    ASSERT_EQ(readEverything(first.source, 65536), content);
    // Every byte can be read before the transfer has ended: wait for its end.
    ASSERT_TRUE(waitUntil([&] { return first.completions() == 1; }));

    Reader second;
    ASSERT_EQ(second.open(peer.url("/done.bin")), DecoderOk);
    EXPECT_TRUE(second.source.complete);
    EXPECT_FALSE(second.source.loading);
    EXPECT_EQ(second.source.length, 100000);
    ASSERT_EQ(second.completions(), 1u);
    EXPECT_EQ(second.completedOnThread.load(), currentThreadId());
    EXPECT_EQ(second.bufferedEnd.load(), 1.0f);
    EXPECT_EQ(readOnce(second.source, 0, 100000).bytes, content);
    EXPECT_EQ(peer.connections(), 1);
    const std::string path = second.lastPath();
    first.source.close();
    second.source.close();
    EXPECT_TRUE(folderEmptied());
    EXPECT_FALSE(fs::exists(path));
}

// Open's own rules: the same URL again changes nothing; another URL leaves the
// first download; a metadata-only open, a null URL and a missing temporary
// folder start nothing. Every answer holds after 100,000 bytes until the
// first download has been left, so that it is still running then.
TEST_F(ProgressiveReader, OpenRules) {
    QT_REQUIRE_PYTHON();
    const fs::path file = scratch / "body.bin";
    ASSERT_TRUE(writeRandomFile(file, 3000000, 7));
    Peer peer;
    ASSERT_TRUE(startPeer(peer, heldSteppedScript(file, true, 10001, 20, 100000), true));
    Reader reader;
    ASSERT_EQ(reader.open(peer.url("/one.bin")), DecoderOk);
    ASSERT_TRUE(waitUntil([&] { return peer.connections() == 1; }));
    ASSERT_EQ(reader.open(peer.url("/one.bin")), DecoderOk);
    EXPECT_EQ(reader.leaves, 0) << "the same URL again keeps the download";
    EXPECT_EQ(reader.open(peer.url("/one.bin?")), DecoderOk) << "URLs are compared exactly";
    EXPECT_EQ(reader.leaves, 1);
    ASSERT_TRUE(releaseFaultServer(peer.controlPort));
    EXPECT_TRUE(waitUntil([&] { return peer.connections() == 2 && peer.logHas("aborted 0"); }))
        << "the first download, left alone, is cancelled";

    Reader other;
    EXPECT_EQ(other.open(peer.url("/two.bin"), false), DecoderMapRequired);
    EXPECT_EQ(other.source.open(nullptr, true, nullptr, 0, 0, nullptr), DecoderPathNull);
    reader.source.close();
    EXPECT_TRUE(folderEmptied());
    EXPECT_TRUE(threadsBack());
    EXPECT_EQ(peer.connections(), 2) << "refused opens send no request";

    AdvancedAudioPlayer::setTempFolder(nullptr);
    EXPECT_EQ(other.open(peer.url("/two.bin")), DecoderNoTempFolder);
    EXPECT_EQ(FileDecoder::statusText(DecoderNoTempFolder), std::string("Call AdvancedAudioPlayer::setTempFolder first."));
    AdvancedAudioPlayer::setTempFolder(scratch.c_str());
    EXPECT_EQ(peer.connections(), 2);
}

// Without a Content-Length the length follows the received bytes and stays
// provisional until the download ends. The server holds after 200,000 of the
// 400,000 bytes until the reader has seen the length they give.
TEST_F(ProgressiveReader, WithoutContentLengthTheLengthFollowsTheBytes) {
    QT_REQUIRE_PYTHON();
    const fs::path file = scratch / "body.bin";
    ASSERT_TRUE(writeRandomFile(file, 400000, 8));
    const std::string content = readFileText(file);
    Peer peer;
    ASSERT_TRUE(startPeer(peer, heldSteppedScript(file, false, 10001, 20, 200000), true));
    Reader reader;
    ASSERT_EQ(reader.open(peer.url("/open-ended")), DecoderOk);
    // The lengths seen while the download runs; true once it has ended.
    std::vector<int32_t> lengths;
    auto look = [&] {
        const ReadResult r = readOnce(reader.source, 0, 1);
        if (reader.source.complete) return true;
        if (r.result == ReadAvailable) {
            EXPECT_TRUE(reader.source.lengthUnknown);
            lengths.push_back(reader.source.length);
            // Nothing counts as buffered while the length is provisional. The
            // download thread marks the whole file once the transfer has ended,
            // which may be just after the read above: the next read completes.
            if (reader.bufferedEnd.load() != 0.0f) {
                readOnce(reader.source, 0, 1);
                EXPECT_TRUE(reader.source.complete) << "buffered while the download still runs";
                return reader.source.complete;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return look() || (!lengths.empty() && lengths.back() == 200000); }));
    ASSERT_FALSE(reader.source.complete);
    ASSERT_TRUE(releaseFaultServer(peer.controlPort));
    ASSERT_TRUE(waitUntil(look));
    ASSERT_GE(lengths.size(), 1u);
    for (size_t i = 1; i < lengths.size(); ++i) EXPECT_LE(lengths[i - 1], lengths[i]);
    EXPECT_GT(reader.source.length, lengths.front()) << "the length grew with the bytes";
    EXPECT_LE(lengths.back(), 400000);
    EXPECT_FALSE(reader.source.lengthUnknown);
    EXPECT_EQ(reader.source.length, 400000);
    EXPECT_EQ(readEverything(reader.source, 100000), content);
}

// Closing and opening one URL at once, again and again, never meets a
// cancelled download; a failed download is retried by the next open, also
// while a reader of the failed one is still attached.
TEST_F(ProgressiveReader, ReopeningNeverMeetsAFailedDownload) {
    QT_REQUIRE_PYTHON();
    const fs::path file = scratch / "body.bin";
    ASSERT_TRUE(writeRandomFile(file, 1000000, 9));
    Peer peer;
    ASSERT_TRUE(startPeer(peer, steppedScript(file, true, 4001, 5)));
    Reader reader;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(reader.open(peer.url("/again.bin")), DecoderOk);
        const ReadResult r = readOnce(reader.source, 0, 1);
        ASSERT_GE(r.result, 0) << "error " << r.error;
        reader.source.close();
        // Now and then the download is let go before the next open: it is
        // cancelled at its next piece (or, finished, at its next look).
        if (i % 10 == 9) {
            ASSERT_TRUE(waitUntil([] { return progressiveDownloadsListed() == 0; }));
        }
    }
    EXPECT_TRUE(folderEmptied());
    EXPECT_TRUE(threadsBack());

    // The first answer fails, the next one succeeds.
    Peer flaky;
    const std::string small = readFileText(file).substr(0, 50000);
    ASSERT_TRUE(startPeer(flaky, "{\"connections\": [[" +
                                     net::sendStep("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n") +
                                     "], [" + net::sendStep(okHead(50000)) + ", " + fileSteps(file, 0, 0, 0, 50000) +
                                     "]]}"));
    Reader stays, retry;
    int32_t failure = 0;
    if (const int32_t opened = stays.open(flaky.url("/f")); opened != DecoderOk)
        failure = opened;
    else
        readEverything(stays.source, 1000, &failure);
    EXPECT_EQ(failure, 503);
    ASSERT_EQ(retry.open(flaky.url("/f")), DecoderOk);
    EXPECT_EQ(readEverything(retry.source, 1000), small);
    EXPECT_EQ(flaky.connections(), 2);
    // The reader of the failed download retries on its next open, and joins the
    // good one.
    ASSERT_EQ(stays.open(flaky.url("/f")), DecoderOk);
    EXPECT_EQ(readEverything(stays.source, 1000), small);
    EXPECT_EQ(flaky.connections(), 2);
}

// A thread that the system refuses fails the open with 1 and leaves nothing
// listed; the next open downloads.
TEST_F(ProgressiveReader, RefusedThreadFailsTheOpen) {
    QT_REQUIRE_PYTHON();
    Peer peer;
    ASSERT_TRUE(startPeer(peer, "{\"connections\": [[" + net::sendStep(okHead(40000)) +
                                    ", {\"send_pattern\": 40000}]]}"));
    Reader reader;
    failNextSystemThreadCreations(1);
    EXPECT_EQ(reader.open(peer.url("/t")), int32_t(WebStatusOutOfMemory));
    EXPECT_EQ(progressiveDownloadsListed(), 0);
    EXPECT_EQ(kitThreadCount.load(), threadsAtStart);
    EXPECT_FALSE(reader.source.loading);
    EXPECT_EQ(readOnce(reader.source, 0, 1).result, ReadFailed);
    EXPECT_EQ(peer.connections(), 0);
    ASSERT_EQ(reader.open(peer.url("/t")), DecoderOk);
    EXPECT_EQ(readEverything(reader.source, 40000).size(), 40000u);
}

// A request template gives the download its fields and limits.
TEST_F(ProgressiveReader, TemplateFieldsReachTheServer) {
    QT_REQUIRE_PYTHON();
    Peer peer;
    ASSERT_TRUE(startPeer(peer, "{\"connections\": [[" + net::sendStep(okHead(40000)) +
                                    ", {\"send_pattern\": 40000}]]}"));
    WebRequest request(nullptr);
    ASSERT_TRUE(request.appendHeader("X-Token", WebFieldOwnership::Borrowed, "t1", WebFieldOwnership::Borrowed));
    Reader reader;
    ASSERT_EQ(reader.open(peer.url("/with-template"), true, &request), DecoderOk);
    EXPECT_EQ(readEverything(reader.source, 40000).size(), 40000u);
    const std::string sent = readFileText(faultServerLogDir(peer.dir) / "request-0.bin");
    EXPECT_EQ(sent.rfind("GET /with-template HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("\r\nX-Token:t1\r\n"), std::string::npos) << sent;
}

// Through FileDecoder: WAV and AIFF files arriving in odd steps decode to every
// frame of the local decode, with and without a Content-Length. The server
// holds after half of each file until a second has passed since the decoder
// opened it, so that the download rate, measured over a second or more, has
// been measured however the machine paces the transfer.
TEST_F(ProgressiveReader, DecoderGetsEveryFrameWhileTheFileArrives) {
    QT_REQUIRE_PYTHON();
    struct Case {
        const char* fixture;
        bool withLength;
    };
    for (const Case c : {Case{"sox_s24_stereo_3s.wav", true}, {"sox_s24_stereo_3s.aiff", true},
                         {"sox_s16_stereo_3s.wav", false}}) {
        SCOPED_TRACE(std::string(c.fixture) + (c.withLength ? " with" : " without") + " a length");
        const fs::path fixture = mediaFixture(c.fixture);
        if (fixture.empty()) return;
        FileDecoder local;
        ASSERT_EQ(local.open(fixture.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        const std::vector<int16_t> expected = decodeRest(local, 4096);
        ASSERT_FALSE(expected.empty());

        const auto size = fs::file_size(fixture);
        Peer peer;
        ASSERT_TRUE(startPeer(peer, heldSteppedScript(fixture, c.withLength, 10001, 20, int64_t(size / 2)), true));
        FileDecoder decoder;
        EXPECT_EQ(openWhenReady(decoder, peer.url(std::string("/") + c.fixture)), DecoderOk);
        // The open has seen bytes, so the rate's first sample was taken before now.
        const uint64_t opened = monotonicMs();
        ASSERT_TRUE(waitUntil([&] { return monotonicMs() >= opened + 1000; }));
        ASSERT_TRUE(releaseFaultServer(peer.controlPort));
        int32_t status = 0, rate = 0;
        const std::vector<int16_t> frames = decodeWhileArriving(decoder, &status, &rate);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(frames.size(), expected.size());
        EXPECT_TRUE(frames == expected);
        EXPECT_EQ(decoder.durationFrames(), local.durationFrames());
        // The rate is in bytes a second, over a second or more: the bytes after
        // the release came over a second after the first sample, and no more
        // than the whole file came in any second.
        EXPECT_GT(rate, 0);
        EXPECT_LE(uintmax_t(rate), size);
        // The last frames can be decoded before the transfer has ended.
        ASSERT_TRUE(waitUntil([&] { return decoder.downloadedFilePath() != nullptr; }));
        EXPECT_EQ(decoder.bufferedEndFraction(), 1.0f);
        const std::string path = decoder.downloadedFilePath();
        EXPECT_EQ(readFileText(path), readFileText(fixture));
        EXPECT_EQ(peer.connections(), 1);

        // The decoder's copy lives until it opens another source.
        ASSERT_EQ(decoder.open(fixture.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        EXPECT_EQ(decoder.downloadedFilePath(), nullptr);
        EXPECT_EQ(decoder.downloadRate(), 0);
        EXPECT_TRUE(folderEmptied());
    }
}

// The same URL again on a finished decoder keeps its download and its path;
// a metadata-only open of a URL is refused before anything starts.
TEST_F(ProgressiveReader, DecoderReopensTheSameUrlWithoutADownload) {
    QT_REQUIRE_PYTHON();
    const fs::path fixture = mediaFixture("sox_s16_stereo_3s.wav");
    if (fixture.empty()) return;
    Peer peer;
    ASSERT_TRUE(startPeer(peer, steppedScript(fixture, true, 0, 0)));
    const std::string url = peer.url("/x.wav");
    FileDecoder decoder;
    EXPECT_EQ(decoder.open(url.c_str(), true, 0, 0, 0, nullptr), DecoderMapRequired);
    EXPECT_EQ(peer.connections(), 0);
    ASSERT_EQ(openWhenReady(decoder, url), DecoderOk);
    const std::vector<int16_t> first = decodeWhileArriving(decoder);
    ASSERT_TRUE(waitUntil([&] { return decoder.downloadedFilePath() != nullptr; }));
    const std::string path = decoder.downloadedFilePath();

    WebRequest request("http://127.0.0.1:9/elsewhere");
    ASSERT_EQ(decoder.open(url.c_str(), false, 0, 0, 0, &request), DecoderOk);
    EXPECT_STREQ(request.url, url.c_str()) << "the template follows the source";
    ASSERT_NE(decoder.downloadedFilePath(), nullptr);
    EXPECT_EQ(decoder.downloadedFilePath(), path);
    EXPECT_EQ(decoder.bufferedEndFraction(), 1.0f);
    EXPECT_TRUE(decodeWhileArriving(decoder) == first);
    EXPECT_EQ(peer.connections(), 1);
}

// Over HTTPS from nginx with the test PKI: the decoder gets every frame of the
// local decode through https://localhost; a server whose certificate names
// another host fails every reader with 3 before a byte is stored.
TEST_F(ProgressiveReader, HttpsDownloadsAreVerified) {
    QT_REQUIRE_NGINX();
    QT_REQUIRE_OPENSSL();
    QT_REQUIRE_PYTHON();
    const fs::path fixture = mediaFixture("sox_s16_stereo_3s.wav");
    if (fixture.empty()) return;
    const fs::path pki = testPkiDir();
    ASSERT_FALSE(pki.empty());
    const fs::path www = scratch / "www";
    fs::create_directories(www);
    fs::copy_file(fixture, www / "x.wav");
    const int good = freeLocalPort(), wrongHost = freeLocalPort();
    auto server = [&](int port, const char* cert) {
        return "server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  server_name localhost;\n" +
               "  ssl_certificate " + (pki / (std::string(cert) + ".pem")).string() + ";\n  ssl_certificate_key " +
               (pki / (std::string(cert) + ".key")).string() + ";\n  root " + www.string() + ";\n}\n";
    };
    PeerProcess nginx;
    ASSERT_TRUE(startNginx(nginx, scratch / "nginx", server(good, "good") + server(wrongHost, "wronghost"),
                           {good, wrongHost}));
    setenv("SSL_CERT_FILE", (pki / "ca.pem").c_str(), 1);

    FileDecoder local;
    ASSERT_EQ(local.open(fixture.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
    const std::vector<int16_t> expected = decodeRest(local, 4096);
    FileDecoder decoder;
    ASSERT_EQ(openWhenReady(decoder, "https://localhost:" + std::to_string(good) + "/x.wav"), DecoderOk);
    int32_t status = 1;
    const std::vector<int16_t> frames = decodeWhileArriving(decoder, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(frames == expected);
    ASSERT_TRUE(waitUntil([&] { return decoder.downloadedFilePath() != nullptr; }));
    EXPECT_TRUE(readFileText(decoder.downloadedFilePath()) == readFileText(www / "x.wav"))
        << "the downloaded file is the one served";

    const std::string wrongUrl = "https://localhost:" + std::to_string(wrongHost) + "/x.wav";
    FileDecoder refused;
    EXPECT_EQ(openWhenReady(refused, wrongUrl), 3);
    EXPECT_STREQ(FileDecoder::statusText(3), "Network socket error. No internet?");
    Reader reader;
    const int32_t opened = reader.open(wrongUrl);
    int32_t failure = 0;
    if (opened == DecoderOk) {
        EXPECT_EQ(readEverything(reader.source, 4096, &failure), "");
    }
    EXPECT_EQ(opened == DecoderOk ? failure : opened, 3);
    reader.source.close();
    ASSERT_EQ(decoder.open(fixture.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
    EXPECT_TRUE(folderEmptied());
    unsetenv("SSL_CERT_FILE");
}

// A decoder repeating its open while the bytes arrive ends with the download's
// failure after one request (not a new download per repeat), and its next open
// downloads again.
TEST_F(ProgressiveReader, DecoderOpenEndsWithTheDownloadsFailure) {
    QT_REQUIRE_PYTHON();
    const fs::path fixture = mediaFixture("sox_s16_stereo_3s.wav");
    if (fixture.empty()) return;
    const int64_t size = int64_t(fs::file_size(fixture));
    struct Case {
        const char* name;
        std::string failing;  // the first connection's steps
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"404 after a pause", "{\"pause_ms\": 150}, " + net::sendStep("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         404},
        {"cut after the first 100 bytes",
         net::sendStep(okHead(size)) + ", " + fileSteps(fixture, 0, 0, 0, 100) + ", {\"pause_ms\": 150}, {\"reset\": true}",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_TRUE(startPeer(peer, "{\"connections\": [[" + c.failing + "], [" + net::sendStep(okHead(size)) + ", " +
                                        fileSteps(fixture, 0, 0) + "]]}"));
        const std::string url = peer.url("/x.wav");
        FileDecoder decoder;
        EXPECT_EQ(openWhenReady(decoder, url), c.status);
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_TRUE(folderEmptied());
        ASSERT_EQ(openWhenReady(decoder, url), DecoderOk);
        int32_t status = 1;
        EXPECT_FALSE(decodeWhileArriving(decoder, &status).empty());
        EXPECT_EQ(status, 0);
        EXPECT_EQ(peer.connections(), 2);
        ASSERT_EQ(decoder.open(fixture.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        EXPECT_TRUE(folderEmptied());
    }
}

// A temporary folder that has gone away under the kit fails the download with
// 2 (the file cannot be made) before any byte is read, and lists nothing.
TEST_F(ProgressiveReader, MissingTemporaryFolderFailsTheDownloadWith2) {
    QT_REQUIRE_PYTHON();
    Peer peer;
    ASSERT_TRUE(startPeer(peer, "{\"connections\": [[" + net::sendStep(okHead(50000)) +
                                    ", {\"send_pattern\": 50000}]]}"));
    ASSERT_TRUE(fs::remove(folder));
    Reader reader;
    const int32_t opened = reader.open(peer.url("/x.bin"));
    int32_t failure = 0;
    if (opened == DecoderOk) {
        EXPECT_EQ(readEverything(reader.source, 4096, &failure), "");
    }
    EXPECT_EQ(opened == DecoderOk ? failure : opened, WebStatusFileError);
    EXPECT_EQ(reader.completions(), 0u);
    reader.source.close();
    EXPECT_TRUE(threadsBack());
    EXPECT_EQ(progressiveDownloadsListed(), 0);
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}
