// MP3 through the decoder front-end: format choice (RIFF with MPEG audio,
// refused MPEG-2 and Layer II, a file named .mp3 that is not one), whole-file
// decodes, in-memory objects that are still growing (declared size or none), a
// lost sync inside the audio, and decoding without allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "support/AllocationCounter.h"
#include "tests/kit/media/Mp3TestSupport.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace Quarrytone;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kFrame = 1152;

std::vector<int16_t> linearDecode(const char* path, int32_t chunk = 4096) {
    FileDecoder decoder;
    if (decoder.open(path, false, 0, 0, 0, nullptr) != DecoderOk) return {};
    return qt::test::decodeRest(decoder, chunk);
}

TEST(FileDecoderCompressed, Mp3FormatChoice) {
    struct Case {
        const char* name;
        DecoderStatus status;
        int32_t rate;
        int32_t frames;  // MPEG frames; 0: not checked
    };
    const Case cases[] = {
        {"cbr.mp3", DecoderOk, 44100, 117},   // lame's Info frame and 116 frames of audio
        {"r32.mp3", DecoderOk, 32000, 0},
        {"r48.mp3", DecoderOk, 48000, 0},
        {"mp3in.wav", DecoderOk, 44100, 0},   // from the data chunk of a RIFF file (format tag 0x55)
        {"mpeg2.mp3", DecoderUnknownFormat, 0, 0},
        {"layer2.mp3", DecoderUnknownFormat, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = qt::test::mediaFixture(c.name);
        if (path.empty()) return;
        FileDecoder decoder;
        ASSERT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), c.status);
        if (c.status != DecoderOk) continue;
        EXPECT_EQ(decoder.formatKind(), 0);
        EXPECT_EQ(decoder.sampleRate(), uint32_t(c.rate));
        EXPECT_EQ(decoder.framesPerChunk(), uint32_t(kFrame));
        if (c.frames > 0) {
            EXPECT_EQ(decoder.durationFrames(), c.frames * kFrame);
            EXPECT_DOUBLE_EQ(decoder.durationSeconds(), double(c.frames * kFrame) / c.rate);
        }
        int32_t status = 1;
        const auto samples = qt::test::decodeRest(decoder, 4096, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(int32_t(samples.size() / 2), decoder.durationFrames());
        // The same through a metadata-only open.
        FileDecoder metadata;
        ASSERT_EQ(metadata.open(path.c_str(), true, 0, 0, 0, nullptr), DecoderOk);
        EXPECT_EQ(metadata.formatKind(), 0);
        EXPECT_EQ(metadata.sampleRate(), uint32_t(c.rate));
        EXPECT_GT(metadata.durationFrames(), 0);
    }
    // A WAV named .mp3 goes on to the WAV reader once the MP3 reader refuses it.
    const auto file = qt::test::scratchDir() / "wave.mp3";
    const Bytes wav = qt::test::wavBytes(qt::test::rampFrames(3000));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    FileDecoder decoder;
    ASSERT_EQ(decoder.open(file.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(decoder.formatKind(), 3);
}

TEST(FileDecoderCompressed, Mp3WholeFileDecode) {
    for (const char* name : {"cbr.mp3", "vbr.mp3"}) {
        SCOPED_TRACE(name);
        const auto path = qt::test::mediaFixture(name);
        if (path.empty()) return;
        const std::vector<int16_t> linear = linearDecode(path.c_str(), 1000);
        ASSERT_FALSE(linear.empty());
        const Bytes bytes = qt::test::readFileBytes(path);
        void* block = std::malloc(bytes.size());
        std::memcpy(block, bytes.data(), bytes.size());
        MemoryAudio* pcm = FileDecoder::decodeWholeFile(block, int32_t(bytes.size()));
        ASSERT_NE(pcm, nullptr);
        MemoryAudio::retain(pcm);
        EXPECT_EQ(MemoryAudio::sampleRate(pcm), 44100u);
        ASSERT_EQ(MemoryAudio::size(pcm), linear.size() / 2) << "the settled duration";
        EXPECT_EQ(std::memcmp(MemoryAudio::data(pcm), linear.data(), linear.size() * 2), 0);
        MemoryAudio::releaseAndFree(pcm);
    }
}

// A memory object that grows in pieces while a decoder reads it; the decode
// goes on where it stopped and equals the decode of the whole file.
void growingObject(const Bytes& file, const std::vector<int16_t>& linear, bool declareSize) {
    MemoryAudio* object = MemoryAudio::create(1, 0, declareSize ? int64_t(file.size()) : 0, false);
    ASSERT_NE(object, nullptr);
    size_t appended = 0;
    auto append = [&](size_t n) {
        n = std::min(n, file.size() - appended);
        qt::test::appendCopy(object, file.data() + appended, n, n);
        appended += n;
        if (appended == file.size()) MemoryAudio::markComplete(object);
    };
    append(file.size() / 2);

    FileDecoder decoder;
    const std::string url = qt::test::memoryUrl(MemoryAudio::audioFilePrefix, object);
    ASSERT_EQ(decoder.open(url.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(decoder.internals->lengthUnknownAtOpen, !declareSize);
    std::vector<int16_t> got;
    std::vector<int16_t> buffer(2 * 8192);
    int32_t waits = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        const int32_t n = decoder.decode(buffer.data(), 4096);
        if (n == 0) break;
        if (n == -1) {
            ++waits;
            ASSERT_LT(appended, file.size()) << "waiting for bytes that are all there";
            append(7000);
            continue;
        }
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer.begin(), buffer.begin() + 2 * n);
    }
    EXPECT_GT(waits, 0);
    EXPECT_EQ(got.size(), linear.size());
    EXPECT_TRUE(got == linear) << "differs from the decode of the whole file";
    EXPECT_EQ(decoder.durationFrames(), int32_t(linear.size() / 2));
    decoder.open("", false, 0, 0, 0, nullptr);
    MemoryAudio::releaseAndFree(object);
}

TEST(FileDecoderCompressed, Mp3GrowingMemoryObjects) {
    for (const char* name : {"cbr.mp3", "vbr.mp3"}) {
        SCOPED_TRACE(name);
        const auto path = qt::test::mediaFixture(name);
        if (path.empty()) return;
        const std::vector<int16_t> linear = linearDecode(path.c_str());
        const Bytes file = qt::test::readFileBytes(path);
        {
            SCOPED_TRACE("declared size");
            growingObject(file, linear, true);
        }
        {
            SCOPED_TRACE("no declared size: re-opened once complete");
            growingObject(file, linear, false);
        }
    }
}

TEST(FileDecoderCompressed, Mp3ArrivingSourceThroughTheDecoder) {
    // The index ends where the bytes end: -1, and more bytes resume it.
    qt::test::FakeFlowScript script;
    qt::test::ScopedFakeMp3Slot slot(script);
    qt::test::CraftedDecoder crafted(qt::test::mp3Frames(30));
    crafted.source.complete = false;
    crafted.source.loading = true;
    crafted.source.readableLimit = 8 * 417;
    ASSERT_EQ(crafted.open(), DecoderOk);
    std::vector<int16_t> out(2 * 8192);
    int64_t total = 0;
    int32_t n;
    while ((n = crafted.decoder.decode(out.data(), 4096)) > 0) total += n;
    EXPECT_EQ(n, -1);
    EXPECT_GT(total, 0);
    EXPECT_LT(total, 30 * kFrame);
    crafted.source.readableLimit = INT64_MAX;
    crafted.source.complete = true;
    crafted.source.loading = false;
    while ((n = crafted.decoder.decode(out.data(), 4096)) > 0) total += n;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(total, 30 * kFrame);
    EXPECT_EQ(crafted.decoder.durationFrames(), 30 * kFrame);
}

// 300 bytes of junk after the 50th frame of cbr.mp3, one false header in them:
// every real frame is decoded and nothing else, so the decode equals that of
// cbr.mp3 itself, and mpg123's decode of cbr.mp3 after the Info frame. (mpg123
// on the damaged file is no reference: it restarts its overlap after the lost
// sync and takes the false header for a frame.)
TEST(FileDecoderCompressed, Mp3LostSyncInsideTheAudio) {
    const auto clean = qt::test::mediaFixture("cbr.mp3");
    const auto damaged = qt::test::mediaFixture("junk_inside.mp3");
    if (clean.empty() || damaged.empty()) return;
    if (!qt::test::haveProgram("mpg123")) GTEST_SKIP() << "mpg123 is not installed";
    const std::vector<int16_t> ours = linearDecode(damaged.c_str());
    EXPECT_EQ(ours.size(), 2u * 117 * kFrame);
    EXPECT_TRUE(ours == linearDecode(clean.c_str())) << "differs from the decode without the junk";
    const auto raw = qt::test::scratchDir() / "mpg123.raw";
    const std::vector<int16_t> reference = qt::test::samplesFromCommand(
        "mpg123 -q --no-gapless --stereo -e s16 -s '" + clean.string() + "' > '" + raw.string() + "'", raw);
    ASSERT_EQ(ours.size(), reference.size() + 2 * kFrame);
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), ours.begin() + 2 * kFrame))
        << "differs from mpg123 after the Info frame";
}

TEST(FileDecoderCompressed, Mp3DecodeAllocatesNothing) {
    if (!qt::test::countsMalloc()) GTEST_SKIP() << "malloc is not counted in this build";
    // A plain file, and one whose audio ends before the metadata after it.
    for (const char* name : {"vbr.mp3", "trail_id3v1_after_ape_3.mp3"}) {
        SCOPED_TRACE(name);
        const auto path = qt::test::mediaFixture(name);
        if (path.empty()) return;
        FileDecoder decoder;
        ASSERT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        std::vector<int16_t> out(2 * 8192);
        ASSERT_GT(decoder.decode(out.data(), 4096), 0);
        qt::test::AllocationScope scope;
        for (int i = 0; i < 10; ++i) ASSERT_GT(decoder.decode(out.data(), 4096), 0);
        for (int32_t k : {50000, 1000, 100000, 0}) {
            ASSERT_TRUE(decoder.seekExact(k));
            ASSERT_GT(decoder.decode(out.data(), 4096), 0);
        }
        EXPECT_EQ(scope.count(), 0u);
    }
}

}  // namespace
