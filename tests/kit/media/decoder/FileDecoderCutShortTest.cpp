// Sources whose audio ends before the length their own header or sample table
// gives: a file on disk decodes what it holds and says how much that is; a
// download (an http(s) path) decodes the same frames and then fails with the
// cause; sources that name no length end as they always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/network/WebRequest.h"
#include "kit/media/readers/formatHelp.h"
#include "tests/kit/media/MediaTestSupport.h"

using namespace Quarrytone;
using qt::test::decodeRest;
using qt::test::mediaFixture;
using qt::test::readFileBytes;

namespace {

// `bytes` served through a FakeByteSource as `path` (a local name, or an http
// URL for a download), opened in full.
struct Served {
    qt::test::FakeByteSource source;
    FileDecoder decoder;
    Served(const std::vector<uint8_t>& bytes, const char* path) : source(bytes) {
        source.keepLog = false;
        decoder.internals->substituteSource = &source;
        status = decoder.open(path, false, 0, 0, 0, nullptr);
    }
    DecoderStatus status;
};

struct Outcome {
    std::vector<int16_t> samples;
    int32_t end = 1;  // the decode call that ended it
};

Outcome decodeAll(FileDecoder& decoder) {
    Outcome o;
    o.samples = decodeRest(decoder, 4096, &o.end);
    return o;
}

// The first `frames` frames of `samples`.
std::vector<int16_t> head(const std::vector<int16_t>& samples, size_t frames) {
    return {samples.begin(), samples.begin() + std::min(samples.size(), 2 * frames)};
}

std::vector<uint8_t> firstBytes(const std::vector<uint8_t>& bytes, double fraction) {
    return {bytes.begin(), bytes.begin() + ptrdiff_t(double(bytes.size()) * fraction)};
}

// The MP3 without its first frame (lame's Info frame): no length named.
std::vector<uint8_t> withoutInfoFrame(std::vector<uint8_t> bytes) {
    const uint8_t info[4] = {'I', 'n', 'f', 'o'};
    const auto at = std::search(bytes.begin(), bytes.end(), info, info + 4) - bytes.begin();
    if (at < 36) return {};
    const int32_t length = Quarrytone::mp3File::checkFrameHeader(bytes.data() + at - 36, nullptr, nullptr);
    if (length <= 0) return {};
    bytes.erase(bytes.begin() + (at - 36), bytes.begin() + (at - 36) + length);
    return bytes;
}

}  // namespace

TEST(FileDecoderCutShort, FilesCutShortHoldTheirFirstFramesAndDownloadsFailAfterThem) {
    struct Case {
        const char* fixture;
        const char* ext;
    };
    // An Info frame (lame's CBR), a Xing frame (VBR), a VBRI frame.
    const Case cases[] = {
        {"sox_s16_stereo_3s.wav", "wav"}, {"sox_s24_stereo_3s.aiff", "aiff"}, {"cbr.mp3", "mp3"},
        {"vbr.mp3", "mp3"},               {"vbri.mp3", "mp3"},                {"s_faststart.m4a", "m4a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto path = mediaFixture(c.fixture);
        if (path.empty()) return;
        const std::vector<uint8_t> whole = readFileBytes(path);
        ASSERT_FALSE(whole.empty());
        const std::string local = std::string("cut.") + c.ext;
        const std::string url = std::string("http://127.0.0.1/cut.") + c.ext;

        Served intact(whole, url.c_str());
        ASSERT_EQ(intact.status, DecoderOk);
        EXPECT_FALSE(intact.decoder.cutShort(nullptr, nullptr));
        const Outcome all = decodeAll(intact.decoder);
        EXPECT_EQ(all.end, 0);
        const int32_t stated = int32_t(all.samples.size() / 2);
        char cause[160];
        EXPECT_EQ(intact.decoder.failureCause(cause, sizeof cause), 0);

        for (const double fraction : {0.4, 0.75}) {
            SCOPED_TRACE(fraction);
            const std::vector<uint8_t> cut = firstBytes(whole, fraction);
            Served file(cut, local.c_str());
            ASSERT_EQ(file.status, DecoderOk);
            int32_t held = -1, named = -1;
            ASSERT_TRUE(file.decoder.cutShort(&held, &named));
            EXPECT_EQ(named, stated);
            const Outcome fromFile = decodeAll(file.decoder);
            EXPECT_EQ(fromFile.end, 0);
            EXPECT_EQ(int32_t(fromFile.samples.size() / 2), held);
            EXPECT_EQ(fromFile.samples, head(all.samples, size_t(held))) << "the frames it holds, in place";
            EXPECT_EQ(file.decoder.failureCause(cause, sizeof cause), 0);

            Served download(cut, url.c_str());
            ASSERT_EQ(download.status, DecoderOk);
            EXPECT_EQ(download.decoder.durationFrames(), stated) << "what the header promised";
            const Outcome fromDownload = decodeAll(download.decoder);
            EXPECT_EQ(fromDownload.end, -3);
            EXPECT_EQ(fromDownload.samples, fromFile.samples);
            EXPECT_EQ(download.decoder.failureCause(cause, sizeof cause), int32_t(WebStatusNetworkError));
            EXPECT_EQ(std::string(cause), "the source ended after " + std::to_string(held) + " of the " +
                                              std::to_string(stated) + " frames its header gives");
            // Again from the start: the same frames, the same end.
            ASSERT_TRUE(download.decoder.seekExact(0));
            const Outcome again = decodeAll(download.decoder);
            EXPECT_EQ(again.end, -3);
            EXPECT_EQ(again.samples, fromFile.samples);
        }
    }
}

TEST(FileDecoderCutShort, SourcesThatNameNoLengthEndAsBefore) {
    // An MP3 without an Info frame, ADTS, and PCM whose sizes are the
    // placeholders of a file written to a pipe (0xFFFFFFFF; 0x7FFFF000, an
    // AIFC of 0x1FC00000 frames in 0x7F000008 bytes): cut, they end at their
    // last byte with 0, as a download too.
    const auto cbr = mediaFixture("cbr.mp3");
    const auto adts = mediaFixture("s.aac");
    if (cbr.empty() || adts.empty()) return;
    std::vector<uint8_t> ffmpegPipe = qt::test::wavBytes(qt::test::rampFrames(20000));
    ffmpegPipe[4] = ffmpegPipe[5] = ffmpegPipe[6] = ffmpegPipe[7] = 0xFF;
    std::vector<uint8_t> soxPipe = ffmpegPipe;
    const size_t data = 36;  // "data" of wavBytes' chunks
    ASSERT_EQ(std::memcmp(ffmpegPipe.data() + data, "data", 4), 0);
    for (int i = 0; i < 4; ++i) ffmpegPipe[data + 4 + i] = 0xFF;
    qt::test::ByteBuilder soxSize;
    soxSize.le32(0x7FFFF000u);
    std::memcpy(soxPipe.data() + data + 4, soxSize.bytes.data(), 4);
    std::vector<uint8_t> aifcPipe;
    {
        qt::test::ByteBuilder samples;
        for (int16_t s : qt::test::rampFrames(20000)) samples.be16(uint16_t(s));
        qt::test::ByteBuilder chunks;
        chunks.iffChunk("COMM", qt::test::commPayload(2, 0x1FC00000u, 16, 44100, "NONE"))
            .iffChunk("SSND", qt::test::ssndPayload(samples.bytes), 0x7F000008);
        aifcPipe = qt::test::formAiff(chunks, true);
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* ext;
    };
    const Case cases[] = {
        {"MP3 without an Info frame", withoutInfoFrame(readFileBytes(cbr)), "mp3"},
        {"ADTS", readFileBytes(adts), "aac"},
        {"WAV sizes 0xFFFFFFFF", ffmpegPipe, "wav"},
        {"WAV data size 0x7FFFF000", soxPipe, "wav"},
        {"AIFC of a pipe", aifcPipe, "aifc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        const std::vector<uint8_t> cut = firstBytes(c.bytes, 0.4);
        Served file(cut, (std::string("cut.") + c.ext).c_str());
        ASSERT_EQ(file.status, DecoderOk);
        EXPECT_FALSE(file.decoder.cutShort(nullptr, nullptr));
        const Outcome fromFile = decodeAll(file.decoder);
        EXPECT_EQ(fromFile.end, 0);
        EXPECT_GT(fromFile.samples.size(), 0u);

        Served download(cut, (std::string("https://127.0.0.1/cut.") + c.ext).c_str());
        ASSERT_EQ(download.status, DecoderOk);
        const Outcome fromDownload = decodeAll(download.decoder);
        EXPECT_EQ(fromDownload.end, 0);
        EXPECT_EQ(fromDownload.samples, fromFile.samples);
        char cause[160];
        EXPECT_EQ(download.decoder.failureCause(cause, sizeof cause), 0);
        EXPECT_STREQ(cause, "");
    }
}

TEST(FileDecoderCutShort, PcmDownloadOfUnknownLengthLastsWhatItsHeaderSays) {
    // A WAV or AIFF download without a Content-Length: while it arrives its
    // duration is the header's, not the bytes that have come (a player would
    // end there); once complete it plays to its end, or fails after the
    // frames it holds when the transfer ended early.
    for (const char* name : {"sox_s16_stereo_3s.wav", "sox_s16_stereo_3s.aiff"}) {
        SCOPED_TRACE(name);
        const auto path = mediaFixture(name);
        if (path.empty()) return;
        const std::vector<uint8_t> whole = readFileBytes(path);
        const std::string url = std::string("http://127.0.0.1/") + name;
        Served reference(whole, url.c_str());
        ASSERT_EQ(reference.status, DecoderOk);
        const Outcome all = decodeAll(reference.decoder);
        const int32_t stated = int32_t(all.samples.size() / 2);

        for (const double arrived : {1.0, 0.6}) {
            SCOPED_TRACE(arrived);
            const std::vector<uint8_t> bytes = firstBytes(whole, arrived);
            qt::test::FakeByteSource source(bytes);
            source.keepLog = false;
            source.complete = false;
            source.loading = true;
            source.lengthUnknown = true;
            source.length = int32_t(whole.size() / 4);
            source.readableLimit = source.length;
            FileDecoder decoder;
            decoder.internals->substituteSource = &source;
            ASSERT_EQ(decoder.open(url.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
            EXPECT_EQ(decoder.durationFrames(), stated);
            int32_t end = 1;
            std::vector<int16_t> decoded = decodeRest(decoder, 4096, &end);
            EXPECT_EQ(end, -1) << "waits at the bytes that have come";
            EXPECT_FALSE(decoder.cutShort(nullptr, nullptr));

            source.readableLimit = INT64_MAX;
            source.length = int32_t(bytes.size());
            source.complete = true;
            source.loading = false;
            source.lengthUnknown = false;
            const std::vector<int16_t> rest = decodeRest(decoder, 4096, &end);
            decoded.insert(decoded.end(), rest.begin(), rest.end());
            int32_t held = stated;
            if (arrived < 1.0) {
                ASSERT_TRUE(decoder.cutShort(&held, nullptr));
                EXPECT_EQ(end, -3);
                EXPECT_EQ(decoder.durationFrames(), stated);
            } else {
                EXPECT_EQ(end, 0);
            }
            EXPECT_EQ(decoded, head(all.samples, size_t(held)));
        }
    }
}

TEST(FileDecoderCutShort, ADownloadWhoseTransferEndsAfterItsLastBytesFailsThen) {
    // With its length known (a Content-Length), a download's last bytes can be
    // read before its transfer is marked finished; a codec that knows the
    // length then reaches its end without reading again. The decode waits (-1)
    // while the transfer runs and fails as a cut download does once it ended.
    const char* const fixtures[] = {"sox_s16_stereo_3s.wav", "sox_s24_stereo_3s.aiff", "cbr.mp3", "s_faststart.m4a"};
    for (const char* fixture : fixtures) {
        SCOPED_TRACE(fixture);
        const auto path = mediaFixture(fixture);
        if (path.empty()) return;
        const std::vector<uint8_t> cut = firstBytes(readFileBytes(path), 0.4);
        const std::string ext = std::string(fixture).substr(std::string(fixture).rfind('.'));
        const std::string url = "http://127.0.0.1/cut" + ext;
        Served file(cut, ("cut" + ext).c_str());
        ASSERT_EQ(file.status, DecoderOk);
        int32_t held = -1, stated = -1;
        ASSERT_TRUE(file.decoder.cutShort(&held, &stated));
        const Outcome fromFile = decodeAll(file.decoder);

        qt::test::FakeByteSource source(cut);
        source.keepLog = false;
        source.loading = true;  // every byte is there, and the transfer still runs
        source.complete = false;
        FileDecoder decoder;
        decoder.internals->substituteSource = &source;
        ASSERT_EQ(decoder.open(url.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        std::vector<int16_t> samples;
        std::vector<int16_t> buffer(2 * size_t(std::max<uint32_t>(4096u, decoder.framesPerChunk())) + 8192);
        int32_t waits = 0, n = 0;
        for (int guard = 0; guard < 100000 && waits < 3; ++guard) {
            n = decoder.decode(buffer.data(), 4096);
            if (n > 0) samples.insert(samples.end(), buffer.begin(), buffer.begin() + 2 * n);
            if (n != -1 && n <= 0) break;
            waits = n == -1 ? waits + 1 : 0;
        }
        ASSERT_EQ(waits, 3) << "the decode ended with " << n << " while the transfer ran";
        EXPECT_EQ(samples, fromFile.samples);

        // The next wait finds the transfer ended (a codec that waited at its
        // end asks once more).
        source.transferEnded = true;
        n = -1;
        for (int call = 0; call < 3 && n == -1; ++call) n = decoder.decode(buffer.data(), 4096);
        EXPECT_EQ(n, -3);
        char cause[160];
        EXPECT_EQ(decoder.failureCause(cause, sizeof cause), int32_t(WebStatusNetworkError));
        EXPECT_EQ(std::string(cause), "the source ended after " + std::to_string(held) + " of the " +
                                          std::to_string(stated) + " frames its header gives");
    }
}
