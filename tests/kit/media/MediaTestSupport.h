#pragma once
// Shared pieces of the media tests (header-only: a .cpp here would become a test
// executable of its own).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FakeByteSource.h"
#include "kit/media/readers/MemoryAudio.h"

namespace qt::test {

// ---- FakeByteSource -------------------------------------------------------------
// The scripted byte source of fuzz/FakeByteSource.h, with a failed assertion on
// every read outside [0, length) (a negative offset or size, or an offset past a
// known length).
class FakeByteSource : public qt::fuzz::FakeByteSource {
public:
    FakeByteSource() = default;
    explicit FakeByteSource(std::vector<uint8_t> content) : qt::fuzz::FakeByteSource(std::move(content)) {}

protected:
    void onOutside(int32_t offset, int32_t size) override {
        ADD_FAILURE() << "read of " << size << " bytes at " << offset << " outside a source of " << length
                      << " bytes";
    }
};

// One read of a byte source, with everything it answered.
struct ReadOutcome {
    int32_t result;
    int32_t size;
    int32_t error;
    const char* data;
};

inline ReadOutcome readAt(Quarrytone::audioDataProvider& source, int32_t offset, int32_t size) {
    ReadOutcome r{0, size, 0, nullptr};
    r.result = source.read(&r.data, offset, &r.size, &r.error);
    return r;
}

// ---- MemoryAudio ------------------------------------------------------------------

// Appends a malloc'd copy of `byteCount` bytes as one block of `units` units (the
// object frees it).
inline void appendCopy(Quarrytone::MemoryAudio* object, const void* bytes, size_t byteCount, uint64_t units) {
    void* block = std::malloc(byteCount > 0 ? byteCount : 1);
    ASSERT_NE(block, nullptr);
    if (byteCount > 0) std::memcpy(block, bytes, byteCount);
    ASSERT_TRUE(Quarrytone::MemoryAudio::append(object, block, units));
}

// "memory://audiofile.<address>" or "memory://raw_pcm_16.<address>", the address
// in decimal as the kit writes it.
inline std::string memoryUrl(const char* prefix, const void* object) {
    return std::string(prefix) + std::to_string(uintptr_t(object));
}

}  // namespace qt::test

// ==== Decoder test support ==========================================================
// The stand-in format reader, the byte builder for crafted headers, and the
// fixtures made by tests/scripts/media_fixtures.py.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/decoder/codecFactories.h"
#include "fuzz/FakeCodec.h"
#include "kit/media/readers/musicCodec.h"
#include "tests/support/TestPaths.h"

namespace qt::test {

// FakeCodec, its script and ScopedCodecSlot live in fuzz/FakeCodec.h, which the
// fuzz harnesses share.
using qt::fuzz::FakeCodec;
using qt::fuzz::FakeCodecScript;
using qt::fuzz::ScopedCodecSlot;

// A decoder whose every path (raw PCM aside) is served by a FakeByteSource of
// the given bytes, so that crafted files go through the whole open.
struct CraftedDecoder {
    FakeByteSource source;
    Quarrytone::FileDecoder decoder;

    explicit CraftedDecoder(std::vector<uint8_t> bytes) : source(std::move(bytes)) {
        decoder.internals->substituteSource = &source;
    }
    Quarrytone::DecoderStatus open(const char* path = "crafted", bool metadataOnly = false) {
        return decoder.open(path, metadataOnly, 0, 0, 0, nullptr);
    }
};

// ---- Byte builder ---------------------------------------------------------------
// Crafted RIFF, FORM, ID3 and QuickTime bytes.
struct ByteBuilder {
    std::vector<uint8_t> bytes;

    size_t size() const { return bytes.size(); }
    ByteBuilder& text(const char* s) {
        while (*s) bytes.push_back(uint8_t(*s++));
        return *this;
    }
    ByteBuilder& u8(uint32_t v) {
        bytes.push_back(uint8_t(v));
        return *this;
    }
    ByteBuilder& le16(uint32_t v) { return u8(v).u8(v >> 8); }
    ByteBuilder& le32(uint32_t v) { return le16(v).le16(v >> 16); }
    ByteBuilder& be16(uint32_t v) { return u8(v >> 8).u8(v); }
    ByteBuilder& be32(uint32_t v) { return be16(v >> 16).be16(v); }
    ByteBuilder& zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    ByteBuilder& append(const std::vector<uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // A RIFF (little-endian size) or IFF (big-endian size) chunk: the payload's
    // size unless sizeField says otherwise, and a pad byte after an odd payload.
    ByteBuilder& riffChunk(const char* id, const std::vector<uint8_t>& payload, int64_t sizeField = -1) {
        text(id).le32(sizeField >= 0 ? uint32_t(sizeField) : uint32_t(payload.size())).append(payload);
        if (payload.size() & 1) u8(0);
        return *this;
    }
    ByteBuilder& iffChunk(const char* id, const std::vector<uint8_t>& payload, int64_t sizeField = -1) {
        text(id).be32(sizeField >= 0 ? uint32_t(sizeField) : uint32_t(payload.size())).append(payload);
        if (payload.size() & 1) u8(0);
        return *this;
    }
    void patchLe32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
    }
    void patchBe32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (24 - 8 * i));
    }
};

// A "fmt " payload: 16 bytes, or 40 with an extensible sub-format code.
inline std::vector<uint8_t> fmtPayload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                                       int32_t subFormat = -1) {
    ByteBuilder b;
    const uint32_t blockAlign = channels * ((bits + 7) / 8);
    b.le16(tag).le16(channels).le32(rate).le32(rate * blockAlign).le16(blockAlign).le16(bits);
    if (subFormat >= 0) {
        b.le16(22).le16(bits).le32(channels == 1 ? 4 : 3).le16(uint32_t(subFormat));
        const uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
        b.bytes.insert(b.bytes.end(), guidTail, guidTail + 14);
    }
    return b.bytes;
}

// "RIFF" size "WAVE" followed by `chunks` (whose bytes are already built).
inline std::vector<uint8_t> riffWave(const ByteBuilder& chunks) {
    ByteBuilder b;
    b.text("RIFF").le32(uint32_t(chunks.size() + 4)).text("WAVE").append(chunks.bytes);
    return b.bytes;
}

// A plain 16-bit WAV of interleaved stereo (or mono) samples.
inline std::vector<uint8_t> wavBytes(const std::vector<int16_t>& samples, uint16_t channels = 2,
                                     uint32_t rate = 44100) {
    ByteBuilder data;
    for (int16_t s : samples) data.le16(uint16_t(s));
    ByteBuilder chunks;
    chunks.riffChunk("fmt ", fmtPayload(1, channels, rate, 16)).riffChunk("data", data.bytes);
    return riffWave(chunks);
}

// The 10-byte extended value of an integer rate.
inline std::vector<uint8_t> extendedRate(uint32_t hz) {
    std::vector<uint8_t> out(10, 0);
    if (hz == 0) return out;
    int exponent = 31;
    while (!(hz & 0x80000000u)) {
        hz <<= 1;
        --exponent;
    }
    const uint32_t biased = 16383 + exponent;
    out[0] = uint8_t(biased >> 8);
    out[1] = uint8_t(biased);
    for (int i = 0; i < 4; ++i) out[2 + i] = uint8_t(hz >> (24 - 8 * i));
    return out;
}

// A "COMM" payload; `compression` (4 characters) makes it the AIFC form.
inline std::vector<uint8_t> commPayload(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate,
                                        const char* compression = nullptr) {
    ByteBuilder b;
    b.be16(channels).be32(frames).be16(bits).append(extendedRate(rate));
    if (compression) b.text(compression).u8(0).u8(0);
    return b.bytes;
}

// "FORM" size type followed by `chunks`.
inline std::vector<uint8_t> formAiff(const ByteBuilder& chunks, bool aifc = false) {
    ByteBuilder b;
    b.text("FORM").be32(uint32_t(chunks.size() + 4)).text(aifc ? "AIFC" : "AIFF").append(chunks.bytes);
    return b.bytes;
}

// An SSND payload: offset, block size, `offset` filler bytes, then the data.
inline std::vector<uint8_t> ssndPayload(const std::vector<uint8_t>& data, uint32_t offset = 0, uint32_t blockSize = 0) {
    ByteBuilder b;
    b.be32(offset).be32(blockSize).zeros(offset).append(data);
    return b.bytes;
}

// A 16-bit big-endian AIFF of interleaved stereo samples.
inline std::vector<uint8_t> aiffBytes(const std::vector<int16_t>& samples, uint32_t rate = 44100) {
    ByteBuilder data;
    for (int16_t s : samples) data.be16(uint16_t(s));
    ByteBuilder chunks;
    chunks.iffChunk("COMM", commPayload(2, uint32_t(samples.size() / 2), 16, rate))
        .iffChunk("SSND", ssndPayload(data.bytes));
    return formAiff(chunks);
}

// An ID3v2 header: "ID3", version, revision (the byte checked as flags), flags,
// and a syncsafe size.
inline std::vector<uint8_t> id3v2Header(uint8_t version, uint8_t byte4, uint8_t byte5, uint32_t size) {
    ByteBuilder b;
    b.text("ID3").u8(version).u8(byte4).u8(byte5);
    for (int i = 3; i >= 0; --i) b.u8((size >> (7 * i)) & 0x7f);
    return b.bytes;
}

// A QuickTime box header: big-endian size and type.
inline std::vector<uint8_t> qtBox(uint32_t size, const char* type) {
    ByteBuilder b;
    b.be32(size).text(type);
    return b.bytes;
}

// Interleaved stereo test frames: a different, non-silent value in each sample.
inline std::vector<int16_t> rampFrames(int32_t frames, int32_t seed = 1) {
    std::vector<int16_t> s(2 * size_t(frames));
    for (int32_t f = 0; f < frames; ++f) {
        s[2 * f] = int16_t((f * 7 + seed) % 20000 + 100);
        s[2 * f + 1] = int16_t(-((f * 13 + seed) % 20000 + 100));
    }
    return s;
}

// ---- Fixtures -------------------------------------------------------------------
// A fixture of tests/scripts/media_fixtures.py, made once into
// <build>/test-tmp/media-fixtures/. Marks the test skipped and returns an empty
// path when a tool it needs is missing.
inline std::filesystem::path mediaFixture(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(QT_TEST_TMP_DIR) / "media-fixtures";
    const std::filesystem::path path = dir / name;
    if (std::filesystem::exists(path)) return path;
    std::string output;
    const int status = runCommand("/usr/bin/python3 '" + (sourceDir() / "tests/scripts/media_fixtures.py").string() +
                                      "' make '" + dir.string() + "' '" + name + "'",
                                  &output, true);
    if (status == 77) {
        [&]() { GTEST_SKIP() << output; }();
        return {};
    }
    if (status != 0 || !std::filesystem::exists(path)) {
        ADD_FAILURE() << "cannot make the fixture " << name << ": " << output;
        return {};
    }
    return path;
}

inline std::vector<uint8_t> readFileBytes(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

// Every frame a decoder delivers from its position on, `chunk` frames asked per
// call, as interleaved stereo samples; *status gets the call that ended it (0
// at the end).
inline std::vector<int16_t> decodeRest(Quarrytone::FileDecoder& decoder, int32_t chunk, int32_t* status = nullptr) {
    std::vector<int16_t> all;
    const size_t room = 2 * size_t(std::max<uint32_t>(uint32_t(chunk), decoder.framesPerChunk())) + 8192;
    std::vector<int16_t> buffer(room);
    int32_t n;
    for (int guard = 0; guard < 10000000; ++guard) {
        n = decoder.decode(buffer.data(), chunk);
        if (n <= 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + 2 * n);
    }
    if (status) *status = n;
    return all;
}

// The interleaved s16 stereo frames that a command writes as raw s16le to `raw`:
// ffmpeg's decode of a file (mono files spread to both channels with a pan, as
// -ac 2 would lower them by 3 dB), or the numpy model of our conversion. Empty
// (with a failure) when the command fails.
inline std::vector<int16_t> samplesFromCommand(const std::string& command, const std::filesystem::path& raw) {
    std::string output;
    if (runCommand(command, &output, true) != 0) {
        ADD_FAILURE() << command << ": " << output;
        return {};
    }
    const std::vector<uint8_t> bytes = readFileBytes(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline std::vector<int16_t> ffmpegSamples(const std::filesystem::path& in, const std::filesystem::path& raw, bool mono) {
    const std::string layout = mono ? "-af 'pan=stereo|c0=c0|c1=c0'" : "-ac 2";
    return samplesFromCommand("ffmpeg -v error -i '" + in.string() + "' " + layout + " -f s16le -y '" + raw.string() + "'",
                              raw);
}

inline std::vector<int16_t> modelSamples(const std::filesystem::path& in, const std::filesystem::path& raw) {
    return samplesFromCommand("/usr/bin/python3 '" + (sourceDir() / "tests/scripts/media_fixtures.py").string() +
                                  "' model '" + in.string() + "' '" + raw.string() + "'",
                              raw);
}

// A 0.5 s, 44.1 kHz fixture decoded through the FileDecoder: it opens as
// `expectedKind`, equals the numpy model exactly, and ffmpeg's decode within
// 0 LSB (16-bit files) or 2 LSB (the others). Skips without ffmpeg or numpy.
struct FixtureCase {
    const char* name;
    bool mono;
    bool sixteenBit;
};

inline void checkAgainstModelAndFfmpeg(const FixtureCase& c, int32_t expectedKind) {
    SCOPED_TRACE(c.name);
    const auto path = mediaFixture(c.name);
    if (path.empty()) return;
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    if (runCommand("/usr/bin/python3 -c 'import numpy'") != 0) GTEST_SKIP() << "numpy is not installed";

    Quarrytone::FileDecoder decoder;
    ASSERT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), Quarrytone::DecoderOk);
    EXPECT_EQ(decoder.formatKind(), expectedKind);
    EXPECT_EQ(decoder.sampleRate(), 44100u);
    EXPECT_EQ(decoder.durationFrames(), 22050);
    EXPECT_EQ(decoder.framesPerChunk(), 1024u);
    int32_t status = 1;
    const std::vector<int16_t> ours = decodeRest(decoder, 4096, &status);
    EXPECT_EQ(status, 0);

    const auto dir = scratchDir();
    EXPECT_EQ(ours, modelSamples(path, dir / "model.raw")) << "differs from the model of the formulas";
    const std::vector<int16_t> reference = ffmpegSamples(path, dir / "ffmpeg.raw", c.mono);
    ASSERT_EQ(ours.size(), reference.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(reference[i])));
    EXPECT_LE(worst, c.sixteenBit ? 0 : 2) << "largest difference from ffmpeg, in LSB";
}


}  // namespace qt::test
