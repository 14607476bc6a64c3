// ADTS headers and the ADTS scan: the header rules, frame lengths at the edges,
// junk between frames, the sampling-rate vote, and a leading tag.
#include <gtest/gtest.h>

#include <vector>

#include "kit/media/readers/aacFile.h"
#include "tests/kit/media/AacTestSupport.h"

using namespace Quarrytone;
using qt::fuzz::FakeFlowScript;
using qt::test::AacOpen;
using qt::test::AdtsLayout;
using qt::test::adtsFrames;
using qt::test::adtsHeader;
using qt::test::concat;
using qt::test::FakeByteSource;
using qt::test::fakeAacFile;
using qt::test::openAac;

TEST(Adts, HeaderCheck) {
    const struct {
        const char* what;
        std::vector<uint8_t> header;
        int32_t length, headerLength, frequency;
    } cases[] = {
        {"plain", adtsHeader(400), 400, 7, 4},
        {"with CRC", adtsHeader(400, AdtsLayout{3, 1, 2, true}), 400, 9, 3},
        {"longest frame", adtsHeader(8191), 8191, 7, 4},
        {"header only", adtsHeader(7), 7, 7, 4},
        {"shorter than its header", adtsHeader(6), -1, 0, 0},
        {"length 0", adtsHeader(0), -1, 0, 0},
        {"CRC header longer than the frame", adtsHeader(8, AdtsLayout{4, 1, 2, true}), -1, 0, 0},
        {"index 11", adtsHeader(100, AdtsLayout{11, 1, 2, false}), 100, 7, 11},
        {"index 12", adtsHeader(100, AdtsLayout{12, 1, 2, false}), -1, 0, 0},
        {"index 15", adtsHeader(100, AdtsLayout{15, 1, 2, false}), -1, 0, 0},
        {"layer bits", {0xFF, 0xF3, 0x50, 0x80, 0x32, 0x1F, 0xFC}, -1, 0, 0},
        {"MPEG-2 ID bit", {0xFF, 0xF9, 0x50, 0x80, 0x32, 0x1F, 0xFC}, 0x32 << 3, 7, 4},
        {"two raw data blocks", {0xFF, 0xF1, 0x50, 0x80, 0x32, 0x1F, 0xFD}, -1, 0, 0},
        {"broken sync", {0xFF, 0xE1, 0x50, 0x80, 0x32, 0x1F, 0xFC}, -1, 0, 0},
        {"MP3 header", {0xFF, 0xFB, 0x90, 0x00, 0x00, 0x00, 0x00}, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t header = -1, frequency = -1;
        EXPECT_EQ(aacFile::checkAdtsHeader(c.header.data(), &header, &frequency), c.length);
        if (c.length >= 0) {
            EXPECT_EQ(header, c.headerLength);
            EXPECT_EQ(frequency, c.frequency);
        }
        EXPECT_EQ(aacFile::checkAdtsHeader(c.header.data(), nullptr, nullptr), c.length);
    }
}

TEST(Adts, ScanFramesJunkAndVotes) {
    const auto open = [](const std::vector<uint8_t>& bytes, int32_t start = 0) {
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(bytes);
        source.keepLog = false;
        AacOpen r = openAac(*file, source, false, start);
        return std::make_pair(r, r.ok ? aacFileTestAccess::frameCount(*file) : 0u);
    };
    // Junk between frames is stepped over byte by byte.
    {
        const auto bytes = concat({adtsFrames(5, 32, {}, 0), std::vector<uint8_t>(50, 0x77), adtsFrames(5, 32, {}, 5)});
        const auto [r, frames] = open(bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(frames, 10u);
        EXPECT_EQ(r.duration, 10 * 1024);
    }
    // More than a quarter of the bytes that are not headers: not ADTS.
    {
        const auto bytes = concat({adtsFrames(5, 32), std::vector<uint8_t>(200, 0x77), adtsFrames(3, 32, {}, 5)});
        EXPECT_FALSE(open(bytes).first.ok);
    }
    // Three frames are too few after compaction (more than 3 must remain).
    EXPECT_FALSE(open(adtsFrames(3)).first.ok);
    EXPECT_TRUE(open(adtsFrames(4)).first.ok);
    // The rate is the index most frames carry; a tie goes to the lower index.
    {
        const auto bytes = concat({adtsFrames(3, 32, AdtsLayout{3}), adtsFrames(5, 32, AdtsLayout{4}, 3)});
        EXPECT_EQ(open(bytes).first.rate, 44100);
        const auto tie = concat({adtsFrames(4, 32, AdtsLayout{8}), adtsFrames(4, 32, AdtsLayout{3}, 4)});
        EXPECT_EQ(open(tie).first.rate, 48000);
    }
    // Frames of 8,191 bytes, and the last frame running past the end of the
    // source: it does not count (its bytes are not all there).
    {
        const auto bytes = adtsFrames(6, 8191 - 7);
        const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 100);
        const auto [r, frames] = open(cut);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(frames, 5u);
        EXPECT_EQ(r.duration, 5 * 1024);
    }
    // Frames of 7 bytes (a header, no payload) are frames like any other, except
    // at the end: the scan stops 7 bytes before it, and the last one scanned has
    // no bytes before the table's end and is dropped.
    {
        std::vector<uint8_t> bytes = adtsFrames(4);
        for (int i = 0; i < 5; ++i) {
            const auto empty = adtsHeader(7);
            bytes.insert(bytes.end(), empty.begin(), empty.end());
        }
        const auto [r, frames] = open(bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(frames, 7u);
    }
    // A header with CRC in the last 8 bytes: its frame would begin past the
    // end, so it is no frame, and nothing is read there.
    {
        std::vector<uint8_t> bytes = adtsFrames(10);
        const auto header = adtsHeader(400, AdtsLayout{4, 1, 2, true});
        bytes.insert(bytes.end(), header.begin(), header.begin() + 8);
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(bytes);
        const AacOpen r = openAac(*file, source);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(aacFileTestAccess::frameCount(*file), 10u);
        int32_t position = 0;
        ASSERT_EQ(file->seek(0, false, &position), CodecDone);
        EXPECT_EQ(qt::test::decodeAll(*file, 4096).size(), 2u * 10 * 1024);
        EXPECT_EQ(source.outsideReads, 0u) << source.firstOutside;
    }
    // A leading tag: the scan starts behind it, and a trailing tag is not looked
    // for (the tag offset is the start).
    {
        const auto bytes = concat({std::vector<uint8_t>(300, 0x33), adtsFrames(20)});
        const auto [r, frames] = open(bytes, 300);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(frames, 20u);
        EXPECT_EQ(r.tagOffset, 300);
        const auto [plain, n] = open(adtsFrames(20));
        EXPECT_EQ(plain.tagOffset, 20 * 39) << "the end of the frames, where a trailing tag would begin";
    }
}

TEST(Adts, MetadataOnlyCountsEveryFrameOfACompleteSource) {
    // A metadata-only open of a complete source scans it to its end, as a full
    // open does, and reports the same frame count. The earlier estimate (the
    // length over the whole-byte average frame size of the first 256 KiB)
    // gave 10,128 frames for these 10,000 frames of 39 and 40 bytes.
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 10000; ++i) {
        const auto frame = qt::test::adtsFrame(i, 32 + (i & 1));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(bytes.size(), 395000u);
    int32_t durations[2] = {};
    for (const bool metadataOnly : {false, true}) {
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(bytes);
        source.keepLog = false;
        const AacOpen r = openAac(*file, source, metadataOnly);
        ASSERT_TRUE(r.ok);
        durations[metadataOnly] = r.duration;
    }
    EXPECT_EQ(durations[0], 10000 * 1024);
    EXPECT_EQ(durations[1], durations[0]);
}
