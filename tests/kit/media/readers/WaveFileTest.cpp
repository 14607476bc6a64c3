// The WAV reader: real files from sox and ffmpeg against the numpy model and
// ffmpeg's own decode, crafted chunk layouts through the decoder over a byte
// source that fails on any read outside itself, and the read mechanics.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/waveFile.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace Quarrytone;
using qt::test::ByteBuilder;
using qt::test::CraftedDecoder;


std::vector<uint8_t> le16Bytes(const std::vector<int16_t>& samples) {
    ByteBuilder b;
    for (int16_t s : samples) b.le16(uint16_t(s));
    return b.bytes;
}

// ---------------------------------------------------------------- real files

TEST(WaveFile, RealFilesMatchTheModelAndFfmpeg) {
    const qt::test::FixtureCase cases[] = {
        {"sox_s16_stereo.wav", false, true},     // format tag 1
        {"sox_s16_mono.wav", true, true},
        {"sox_s24_stereo.wav", false, false},    // 0xFFFE, integer sub-format
        {"sox_s32_stereo.wav", false, false},
        {"sox_f32_stereo.wav", false, false},    // format tag 3
        {"ffmpeg_f32_stereo.wav", false, false}, // 0xFFFE, float sub-format
    };
    for (const auto& c : cases) {
        qt::test::checkAgainstModelAndFfmpeg(c, 3);
        if (IsSkipped()) return;
    }
}

TEST(WaveFile, FilesItCannotDecodeAreRefused) {
    // 8-bit, three channels, 64-bit float and ADPCM (MPEG audio in a RIFF file
    // goes on to the MP3 reader).
    for (const char* name : {"sox_u8.wav", "sox_3ch.wav", "ffmpeg_f64.wav", "ffmpeg_adpcm.wav"}) {
        SCOPED_TRACE(name);
        const auto path = qt::test::mediaFixture(name);
        if (path.empty()) return;
        FileDecoder decoder;
        EXPECT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderUnknownFormat);
        int16_t out[2 * 4096];
        EXPECT_EQ(decoder.decode(out, 4096), -3);
    }
}

// ---------------------------------------------------------------- crafted chunks

struct ChunkCase {
    const char* what;
    std::vector<uint8_t> bytes;
    DecoderStatus status;
    int32_t duration;        // checked when the open succeeds
    int32_t firstFrame;      // index into `frames` of the first frame decoded
    int32_t endID3Pos;       // -1: not checked
};

TEST(WaveFile, CraftedChunkLayouts) {
    const std::vector<int16_t> frames = qt::test::rampFrames(300);
    const std::vector<uint8_t> data = le16Bytes(frames);
    const auto fmt = qt::test::fmtPayload(1, 2, 44100, 16);
    std::vector<ChunkCase> cases;
    {
        ByteBuilder c;
        c.riffChunk("junk", {1, 2, 3}).riffChunk("fmt ", fmt).riffChunk("data", data);
        cases.push_back({"an odd-size chunk and its pad byte", qt::test::riffWave(c), DecoderOk, 300, 0, -1});
    }
    {
        ByteBuilder c;
        c.riffChunk("data", data).riffChunk("fmt ", fmt);
        cases.push_back({"data before fmt", qt::test::riffWave(c), DecoderOk, 300, 0, -1});
    }
    {
        ByteBuilder c;
        c.riffChunk("fmt ", fmt).riffChunk("data", le16Bytes(qt::test::rampFrames(50, 9))).riffChunk("data", data);
        cases.push_back({"two data chunks: the last counts", qt::test::riffWave(c), DecoderOk, 300, 0, -1});
    }
    {
        ByteBuilder c;
        c.riffChunk("fmt ", fmt).riffChunk("data", data, 1000000);
        const auto bytes = qt::test::riffWave(c);
        cases.push_back({"data running past the end", bytes, DecoderOk, 300, 0, -1});
    }
    {
        ByteBuilder c;
        c.riffChunk("fmt ", fmt).riffChunk("data", data);
        const size_t idPayload = 12 + c.size() + 8;
        c.riffChunk("ID3 ", qt::test::id3v2Header(3, 0, 0, 20)).zeros(20);
        cases.push_back({"an ID3 chunk after the data", qt::test::riffWave(c), DecoderOk, 300, 0, int32_t(idPayload)});
    }
    for (uint32_t size : {0xFFFFFFF8u, 0xFFFFFFFFu, 0x80000000u}) {
        ByteBuilder before;
        before.riffChunk("fmt ", fmt).text("huge").le32(size).riffChunk("data", data);
        cases.push_back({"a huge chunk before the data", qt::test::riffWave(before), DecoderUnknownFormat, 0, 0, -1});
        ByteBuilder after;
        after.riffChunk("fmt ", fmt).riffChunk("data", data).text("huge").le32(size).zeros(64);
        cases.push_back({"a huge chunk after the data", qt::test::riffWave(after), DecoderOk, 300, 0, -1});
    }
    {
        ByteBuilder c;
        c.riffChunk("fmt ", qt::test::fmtPayload(0xFFFE, 2, 44100, 16, 2)).riffChunk("data", data);
        cases.push_back({"an extensible chunk with an unknown sub-format", qt::test::riffWave(c), DecoderUnknownFormat, 0, 0, -1});
    }
    {
        // 18 bytes: too short for a sub-format; the bits decide.
        auto shortExtensible = qt::test::fmtPayload(0xFFFE, 2, 44100, 16);
        shortExtensible.push_back(0);
        shortExtensible.push_back(0);
        ByteBuilder c;
        c.riffChunk("fmt ", shortExtensible).riffChunk("data", data);
        cases.push_back({"an extensible chunk under 26 bytes", qt::test::riffWave(c), DecoderOk, 300, 0, -1});
    }
    for (uint32_t rate : {0u, 0x80000000u}) {
        ByteBuilder c;
        c.riffChunk("fmt ", qt::test::fmtPayload(1, 2, rate, 16)).riffChunk("data", data);
        cases.push_back({"a rate of 0 or above INT32_MAX", qt::test::riffWave(c), DecoderUnknownFormat, 0, 0, -1});
    }
    for (uint16_t channels : {0, 3})
        for (uint16_t bits : {16}) {
            ByteBuilder c;
            c.riffChunk("fmt ", qt::test::fmtPayload(1, channels, 44100, bits)).riffChunk("data", data);
            cases.push_back({"0 or 3 channels", qt::test::riffWave(c), DecoderUnknownFormat, 0, 0, -1});
        }
    for (uint16_t bits : {0, 8, 12, 64}) {
        ByteBuilder c;
        c.riffChunk("fmt ", qt::test::fmtPayload(1, 2, 44100, bits)).riffChunk("data", data);
        cases.push_back({"bits 0, 8, 12 or 64", qt::test::riffWave(c), DecoderUnknownFormat, 0, 0, -1});
    }
    {
        ByteBuilder c;
        c.riffChunk("fmt ", std::vector<uint8_t>(fmt.begin(), fmt.begin() + 14)).riffChunk("data", data);
        cases.push_back({"a fmt chunk under 16 bytes", qt::test::riffWave(c), DecoderUnknownFormat, 0, 0, -1});
    }
    {
        ByteBuilder c;
        c.riffChunk("fmt ", fmt).riffChunk("data", data);
        const auto whole = qt::test::riffWave(c);
        for (size_t cut : {size_t(11), size_t(16), size_t(30), size_t(40), size_t(44)})
            cases.push_back({"a truncated header", std::vector<uint8_t>(whole.begin(), whole.begin() + cut),
                             cut == 44 ? DecoderOk : DecoderUnknownFormat, 0, 0, -1});
    }

    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedDecoder crafted(c.bytes);
        ASSERT_EQ(crafted.open(), c.status);
        // No chunk size, however hostile, sends the open round in circles: the
        // formats it tries look at each byte a bounded number of times (the
        // readers that find nothing scan byte by byte).
        EXPECT_LE(crafted.source.log.size(), 2 * c.bytes.size() + 64);
        if (c.status != DecoderOk) continue;
        EXPECT_EQ(crafted.decoder.formatKind(), 3);
        if (c.endID3Pos >= 0) {
            EXPECT_EQ(crafted.decoder.internals->endID3Pos, c.endID3Pos);
        }
        if (c.bytes.size() == 44) {
            EXPECT_EQ(crafted.decoder.durationFrames(), 0);
            continue;
        }
        EXPECT_EQ(crafted.decoder.durationFrames(), c.duration);
        const auto decoded = qt::test::decodeRest(crafted.decoder, 1024);
        EXPECT_EQ(decoded, std::vector<int16_t>(frames.begin() + 2 * c.firstFrame, frames.end()));
    }
}

TEST(WaveFile, EmbeddedTagIsFoundOnCompleteSourcesAndSkippedWhileLoading) {
    const std::vector<uint8_t> data = le16Bytes(qt::test::rampFrames(300));
    ByteBuilder c;
    c.riffChunk("fmt ", qt::test::fmtPayload(1, 2, 44100, 16)).riffChunk("data", data);
    const int32_t dataEnd = int32_t(12 + c.size());
    c.riffChunk("ID3 ", qt::test::id3v2Header(3, 0, 0, 20)).zeros(20);
    const auto bytes = qt::test::riffWave(c);

    CraftedDecoder complete(bytes);
    ASSERT_EQ(complete.open(), DecoderOk);
    EXPECT_EQ(complete.decoder.internals->endID3Pos, dataEnd + 8);
    EXPECT_EQ(complete.decoder.internals->tagKind, 3);
    EXPECT_EQ(complete.decoder.internals->tagOffset, dataEnd + 8);
    EXPECT_EQ(complete.decoder.internals->tagSize, 30);

    // Still arriving: the walk stops once "fmt " and "data" are known, and the
    // tag position is the end of the data.
    CraftedDecoder loading(bytes);
    loading.source.complete = false;
    loading.source.loading = true;
    ASSERT_EQ(loading.open(), DecoderOk);
    EXPECT_EQ(loading.decoder.internals->endID3Pos, dataEnd);
    // (The end-tag check looks at the data's end.)
    for (const auto& read : loading.source.log) EXPECT_LE(read.offset, dataEnd) << "walked past the data chunk";
}

TEST(WaveFile, RefusedRiffFileHandsItsDataChunkOn) {
    // MPEG audio (format tag 0x55) and 8-bit PCM: the WAV reader refuses both
    // and the next reader starts at the data chunk.
    const std::vector<uint8_t> payload(4000, 0x55);
    for (const auto& fmt : {qt::test::fmtPayload(0x55, 2, 44100, 0), qt::test::fmtPayload(1, 2, 44100, 8)}) {
        ByteBuilder c;
        c.riffChunk("fmt ", fmt).riffChunk("fact", {1, 0, 0, 0});
        const int32_t dataOffset = int32_t(12 + c.size() + 8);
        c.riffChunk("data", payload);
        qt::test::FakeCodecScript mp3;
        qt::test::ScopedCodecSlot slot(0, &mp3, 0);
        CraftedDecoder crafted(qt::test::riffWave(c));
        ASSERT_EQ(crafted.open(), DecoderOk);
        EXPECT_EQ(mp3.startOffset, dataOffset);
        EXPECT_EQ(crafted.decoder.formatKind(), 0);
    }
}

// ---------------------------------------------------------------- read mechanics

TEST(WaveFile, ReadMechanics) {
    const int32_t total = 50000;
    const std::vector<int16_t> frames = qt::test::rampFrames(total);
    CraftedDecoder crafted(qt::test::wavBytes(frames));
    ASSERT_EQ(crafted.open(), DecoderOk);

    // 40,000 frames come in two blocks.
    crafted.source.log.clear();
    std::vector<int16_t> out(2 * 40000 + 8192);
    ASSERT_EQ(crafted.decoder.decode(out.data(), 40000), 40000);
    ASSERT_EQ(crafted.source.log.size(), 2u);
    EXPECT_EQ(crafted.source.log[0].size, 32768 * 4);
    EXPECT_EQ(crafted.source.log[1].size, 7232 * 4);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 80000, frames.begin()));

    // The reader itself: the last frames come with -10, and so does the next call.
    waveFile& reader = dynamic_cast<waveFile&>(*crafted.decoder.internals->codec);
    int32_t position = 0;
    ASSERT_EQ(reader.seek(total - 100, true, &position), CodecDone);
    int32_t n = 4096;
    EXPECT_EQ(reader.decode(out.data(), &n), CodecEndOfStream);
    EXPECT_EQ(n, 100);
    n = 4096;
    EXPECT_EQ(reader.decode(out.data(), &n), CodecEndOfStream);
    EXPECT_EQ(n, 0);
    // A seek past the end of a finished file.
    EXPECT_EQ(reader.seek(total + 500, true, &position), CodecEndOfStream);
    EXPECT_EQ(position, total + 500);
    // Bytes not there yet: two bytes readable past the position are not a frame.
    ASSERT_EQ(reader.seek(1000, true, &position), CodecDone);
    crafted.source.readableLimit = 44 + 1000 * 4 + 2;
    n = 4096;
    EXPECT_EQ(reader.decode(out.data(), &n), CodecBuffering);
    EXPECT_EQ(n, 0);
    crafted.source.maxRun = 2;
    crafted.source.readableLimit = INT64_MAX;
    n = 4096;
    EXPECT_EQ(reader.decode(out.data(), &n), CodecBuffering);
    crafted.source.maxRun = INT32_MAX;
    n = 1;
    EXPECT_EQ(reader.decode(out.data(), &n), CodecDone);
    EXPECT_EQ(out[0], frames[2000]) << "a decode without frames moved the position";
}

TEST(WaveFile, ShortRunsGiveTheSameStream) {
    const std::vector<int16_t> frames = qt::test::rampFrames(60000);
    std::mt19937 rng(3);
    for (int round = 0; round < 4; ++round) {
        CraftedDecoder crafted(qt::test::wavBytes(frames));
        ASSERT_EQ(crafted.open(), DecoderOk);
        crafted.source.keepLog = false;
        std::vector<int16_t> decoded;
        std::vector<int16_t> out(2 * 50000 + 8192);
        for (int guard = 0; guard < 1000000; ++guard) {
            crafted.source.maxRun = int32_t(1 + rng() % 70000);
            const int32_t n = crafted.decoder.decode(out.data(), int32_t(1 + rng() % 50000));
            if (n == 0) break;
            if (n < 0) continue;
            decoded.insert(decoded.end(), out.begin(), out.begin() + 2 * n);
        }
        EXPECT_EQ(decoded, frames);
    }
}

}  // namespace
