// The MP3 frame decoder on libmpg123: frame by frame it gives what the mpg123
// tool gives for the whole file, refuses and recovers from bad bytes, asks for
// more bytes when a frame is cut, finds a frame behind junk in the sync form,
// and allocates nothing once it runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kit/media/decoder/mp3Decoder.h"
#include "support/AllocationCounter.h"
#include "tests/kit/media/Mp3TestSupport.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace Quarrytone;

constexpr int32_t kFrame = mp3Decoder::outputFrames;

struct FileFrames {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> spans;
};

FileFrames framesOf(const char* fixture) {
    FileFrames f;
    const auto path = qt::test::mediaFixture(fixture);
    if (path.empty()) return f;
    f.bytes = qt::test::readFileBytes(path);
    f.spans = qt::test::mp3FrameSpans(f.bytes);
    return f;
}

TEST(Mp3FrameDecoder, FrameByFrameEqualsTheMpg123Tool) {
    if (!qt::test::haveProgram("mpg123")) GTEST_SKIP() << "mpg123 is not installed";
    for (const char* name : {"cbr.mp3", "mono.mp3", "crc.mp3"}) {
        SCOPED_TRACE(name);
        const FileFrames file = framesOf(name);
        if (file.spans.empty()) return;
        mp3Decoder decoder;
        std::vector<int16_t> ours;
        std::vector<int16_t> out(2 * kFrame);
        for (const auto& [offset, length] : file.spans) {
            const uint8_t* data = file.bytes.data() + offset;
            // Every frame decodes, the silent Info frame of lame's files included,
            // and the pointer moves past exactly that frame.
            ASSERT_EQ(decoder.decodeFrame(nullptr, &data, int32_t(file.bytes.size() - offset), out.data()),
                      FlowDecoded)
                << "frame at " << offset;
            EXPECT_EQ(data, file.bytes.data() + offset + length);
            ours.insert(ours.end(), out.begin(), out.end());
        }
        const auto reference = qt::test::mpg123Samples(qt::test::mediaFixture(name), qt::test::scratchDir() / "ref.raw");
        EXPECT_EQ(ours.size(), 2 * kFrame * file.spans.size());
        EXPECT_TRUE(ours == reference) << "differs from mpg123's decode";
        if (std::string(name) == "mono.mp3") {
            for (size_t i = 0; i < ours.size(); i += 2) ASSERT_EQ(ours[i], ours[i + 1]) << "frame " << i / 2;
        }
    }
}

TEST(Mp3FrameDecoder, ShortAndBadBytes) {
    const FileFrames file = framesOf("cbr.mp3");
    if (file.spans.empty()) return;
    mp3Decoder decoder;
    std::vector<int16_t> out(2 * kFrame);
    const auto [offset, length] = file.spans[5];
    const uint8_t* frame = file.bytes.data() + offset;

    // Under 6 bytes, and a frame cut one byte short: more bytes are needed, and
    // the pointer stays.
    for (int32_t size : {0, 5, int32_t(length) - 1}) {
        const uint8_t* data = frame;
        EXPECT_EQ(decoder.decodeFrame(nullptr, &data, size, out.data()), FlowNeedsMoreBytes) << size << " bytes";
        EXPECT_EQ(data, frame);
    }
    // 100 random bytes are not a frame; the next good frames still decode.
    std::mt19937 rng(11);
    std::vector<uint8_t> junk(100);
    for (auto& b : junk) b = uint8_t(rng() % 0xF0);
    const uint8_t* data = junk.data();
    EXPECT_EQ(decoder.decodeFrame(nullptr, &data, 100, out.data()), FlowNotDecodable);
    EXPECT_EQ(data, junk.data());
    // Headers the reader refuses (MPEG-2, Layer II) are refused here too.
    for (uint8_t b1 : {0xF3, 0xFD}) {
        std::vector<uint8_t> other(file.bytes.begin() + long(offset), file.bytes.begin() + long(offset + length));
        other[1] = b1;
        data = other.data();
        EXPECT_EQ(decoder.decodeFrame(nullptr, &data, int32_t(other.size()), out.data()), FlowNotDecodable);
    }
    for (size_t k = 5; k < 8; ++k) {
        data = file.bytes.data() + file.spans[k].first;
        EXPECT_EQ(decoder.decodeFrame(nullptr, &data, int32_t(file.spans[k].second), out.data()), FlowDecoded);
    }
    // Garbage behind a valid header: libmpg123 decodes it or refuses it, and the
    // decoder goes on either way.
    std::vector<uint8_t> damaged(file.bytes.begin() + long(offset), file.bytes.begin() + long(offset + length));
    for (size_t i = 4; i < damaged.size(); ++i) damaged[i] = uint8_t(rng());
    data = damaged.data();
    const int32_t result = decoder.decodeFrame(nullptr, &data, int32_t(damaged.size()), out.data());
    EXPECT_TRUE(result == FlowDecoded || result == FlowNotDecodable) << result;
    data = file.bytes.data() + file.spans[9].first;
    EXPECT_EQ(decoder.decodeFrame(nullptr, &data, int32_t(file.spans[9].second), out.data()), FlowDecoded);
}

TEST(Mp3FrameDecoder, SyncFormFindsTheFrameBehindJunk) {
    const FileFrames file = framesOf("cbr.mp3");
    if (file.spans.empty()) return;
    mp3Decoder plain, sync;
    std::vector<int16_t> expected(2 * kFrame), out(2 * kFrame);
    // Frames 0 to 3 through the plain form, for the reference of frame 3.
    for (size_t k = 0; k < 4; ++k) {
        const uint8_t* data = file.bytes.data() + file.spans[k].first;
        ASSERT_EQ(plain.decodeFrame(nullptr, &data, int32_t(file.spans[k].second), expected.data()), FlowDecoded);
    }
    for (size_t k = 0; k < 3; ++k) {
        const uint8_t* data = file.bytes.data() + file.spans[k].first;
        int32_t at = -1;
        ASSERT_EQ(sync.decodeFrame(&at, &data, int32_t(file.spans[k].second), out.data()), FlowDecoded);
        EXPECT_EQ(at, 0);
    }
    // 37 junk bytes in front of frame 3.
    const auto [offset, length] = file.spans[3];
    const std::vector<uint8_t> bytes = qt::test::concat(
        {std::vector<uint8_t>(37, 0x21),
         std::vector<uint8_t>(file.bytes.begin() + long(offset), file.bytes.begin() + long(offset + length))});
    const uint8_t* data = bytes.data();
    int32_t at = -1;
    ASSERT_EQ(sync.decodeFrame(&at, &data, int32_t(bytes.size()), out.data()), FlowDecoded);
    EXPECT_EQ(at, 37);
    EXPECT_EQ(data, bytes.data() + bytes.size());
    EXPECT_TRUE(out == expected);

    // No header: more bytes needed, and the search goes on from the last three.
    data = bytes.data();
    at = -1;
    EXPECT_EQ(sync.decodeFrame(&at, &data, 37, out.data()), FlowNeedsMoreBytes);
    EXPECT_EQ(at, 34);
    EXPECT_EQ(data, bytes.data());
    // A header found, but its frame cut: the offset of the header, more bytes needed.
    at = -1;
    EXPECT_EQ(sync.decodeFrame(&at, &data, 37 + 100, out.data()), FlowNeedsMoreBytes);
    EXPECT_EQ(at, 37);
}

TEST(Mp3FrameDecoder, ResetForgetsTheHistory) {
    const FileFrames file = framesOf("cbr.mp3");
    if (file.spans.empty()) return;
    // Frame 20 after a reset and a pre-roll of frames 10 to 19 equals frame 20 of
    // a linear decode (the reader's seek relies on it).
    mp3Decoder linear, restarted;
    std::vector<int16_t> expected(2 * kFrame), out(2 * kFrame);
    for (size_t k = 0; k <= 20; ++k) {
        const uint8_t* data = file.bytes.data() + file.spans[k].first;
        ASSERT_EQ(linear.decodeFrame(nullptr, &data, int32_t(file.spans[k].second), expected.data()), FlowDecoded);
    }
    for (size_t k = 0; k < 40; ++k) {
        const uint8_t* data = file.bytes.data() + file.spans[k].first;
        restarted.decodeFrame(nullptr, &data, int32_t(file.spans[k].second), out.data());
    }
    restarted.reset();
    for (size_t k = 10; k <= 20; ++k) {
        const uint8_t* data = file.bytes.data() + file.spans[k].first;
        ASSERT_EQ(restarted.decodeFrame(nullptr, &data, int32_t(file.spans[k].second), out.data()), FlowDecoded);
    }
    EXPECT_TRUE(out == expected);
}

TEST(Mp3FrameDecoder, NoAllocationAfterTheFirstFrame) {
    const FileFrames file = framesOf("vbr.mp3");
    if (file.spans.empty()) return;
    if (!qt::test::countsMalloc()) GTEST_SKIP() << "malloc is not counted in this build";
    mp3Decoder decoder;
    std::vector<int16_t> out(2 * kFrame);
    auto feed = [&](size_t k) {
        const uint8_t* data = file.bytes.data() + file.spans[k].first;
        return decoder.decodeFrame(nullptr, &data, int32_t(file.spans[k].second), out.data());
    };
    ASSERT_EQ(feed(0), FlowDecoded);
    qt::test::AllocationScope scope;
    for (size_t k = 1; k < file.spans.size(); ++k) feed(k);
    decoder.reset();
    for (size_t k = 30; k < 40; ++k) feed(k);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
