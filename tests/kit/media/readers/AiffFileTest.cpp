// The AIFF and AIFC reader: the extended-precision rate, real files from sox and
// ffmpeg against the numpy model and ffmpeg, every PCM compression type, and
// crafted chunk layouts through the decoder over a byte source that fails on any
// read outside itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/aiffFile.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace Quarrytone;
using qt::test::ByteBuilder;
using qt::test::CraftedDecoder;


// Each case gives the leading bytes of an 80-bit extended value: a sign bit and 15-bit exponent in
// two bytes, then a 64-bit mantissa whose top bit is the integer bit. Bytes left out are zero.
// Example: 0x400E is exponent 16398 - 16383 = 15, and mantissa 0xAC44 in the top 16 bits reads as
// 44,100.
TEST(AiffFile, SampleRateFromExtended) {
    struct Case {
        uint8_t b[10];
        uint32_t rate;  // 0: no rate
    };
    // A case opens only when the value, rounded with a half going up, lands in 1 .. INT32_MAX.
    // Example: 0x400D with 0xAC45 is 44,101 / 2 = 22,050.5, which gives 22,051.
    const Case cases[] = {
        {{0x40, 0x0E, 0xAC, 0x44}, 44100},
        {{0x40, 0x0E, 0xBB, 0x80}, 48000},
        {{0x40, 0x0F, 0xBB, 0x80}, 96000},
        {{0x40, 0x10, 0xBB, 0x80}, 192000},
        {{0x40, 0x0B, 0xFA, 0x00}, 8000},
        {{0x40, 0x0D, 0xAC, 0x45}, 22051},  // 22,050.5: a half rounds up
        {{0x3F, 0xFF, 0x80, 0x00}, 1},
        {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 1}, 44100},  // the low mantissa bits are below the half
        {{0x40, 0x3E, 0, 0, 0, 0, 0, 0, 0xAC, 0x44}, 44100},  // a mantissa without its top bit
        {{0x3F, 0xFE, 0x80, 0x00}, 1},                        // 0.5 rounds up to 1 Hz
        {{0x40, 0x1D, 0xFF, 0xFF, 0xFF, 0xFE}, 2147483647},  // INT32_MAX
        // No rate: out of 1 .. INT32_MAX once rounded, zero, negative, infinite, NaN.
        {{0x3F, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},  // just below one half
        {{0x40, 0x1D, 0xFF, 0xFF, 0xFF, 0xFF}, 0},  // 2,147,483,647.5 rounds to 2^31
        {{0x40, 0x1E, 0xFF, 0xFF, 0xFF, 0xFF}, 0},  // 4,294,967,295
        {{0x40, 0x1F, 0xAC, 0x44}, 0},
        {{0x43, 0xFE, 0x80, 0x00}, 0},  // 2^1023
        {{0x00, 0x0E, 0xAC, 0x44}, 0},  // 44,100 x 2^-16384: the exponent's high byte counts
        {{0x00, 0x00, 0x00, 0x00}, 0},  // zero
        {{0x80, 0x00, 0x00, 0x00}, 0},  // negative zero
        {{0xC0, 0x0E, 0xAC, 0x44}, 0},  // -44,100
        {{0xBF, 0xFF, 0x80, 0x00}, 0},  // -1
        {{0x7F, 0xFF, 0x80, 0x00}, 0},  // infinity
        {{0xFF, 0xFF, 0x80, 0x00}, 0},  // minus infinity
        {{0x7F, 0xFF, 0xC0, 0x00}, 0},  // NaN
        {{0x7F, 0xFF, 0xAC, 0x44}, 0},  // 44,100's mantissa under the largest exponent (the rule before: 1 Hz)
    };
    // On failure the first four bytes are printed in hex, so the failing case can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(aiffFile::sampleRateFromExtended(c.b), c.rate)
            << std::hex << int(c.b[0]) << " " << int(c.b[1]) << " " << int(c.b[2]) << " " << int(c.b[3]);
    // The byte builder's extended values read back.
    for (uint32_t rate : {1u, 8000u, 11025u, 44100u, 192000u, 2147483647u})
        EXPECT_EQ(aiffFile::sampleRateFromExtended(qt::test::extendedRate(rate).data()), rate);
}

TEST(AiffFile, RealFilesMatchTheModelAndFfmpeg) {
    const qt::test::FixtureCase cases[] = {
        {"sox_s16_stereo.aiff", false, true}, {"sox_s24_stereo.aiff", false, false},
        {"sox_s32_stereo.aiff", false, false}, {"sox_s24_mono.aiff", true, false},
        {"sox_none.aifc", false, true},        // AIFC "NONE"
        {"ffmpeg_sowt.aifc", false, true},     // AIFC "sowt": little-endian
    };
    for (const auto& c : cases) {
        qt::test::checkAgainstModelAndFfmpeg(c, 2);
        // gtest reports the test as skipped when the helper skips, for example when a fixture or
        // tool is absent, so the remaining cases are not run.
        if (IsSkipped()) return;
    }
}

// A sox AIFF with other rate bytes: a rate that is no rate is refused like 0,
// with 1005; the others open at their rate.
TEST(AiffFile, AbsurdRatesAreRefusedLikeZero) {
    const auto path = qt::test::mediaFixture("sox_s16_stereo.aiff");
    // An empty path means the fixture is absent, and the test ends without checks.
    if (path.empty()) return;
    const std::vector<uint8_t> original = qt::test::readFileBytes(path);
    // Subtracting one from std::end drops the literal's terminating NUL, so only the four chunk-ID
    // bytes are searched for.
    const auto comm = std::search(original.begin(), original.end(), std::begin("COMM"), std::end("COMM") - 1);
    ASSERT_NE(comm, original.end());
    // 8 bytes of chunk ID and size reach the COMM payload. Channels (2), frame count (4) and
    // sample size (2) are another 8 before the rate.
    const size_t rateAt = size_t(comm - original.begin()) + 8 + 8;
    // The offset is checked against the fixture's known rate before any byte is patched.
    ASSERT_EQ(aiffFile::sampleRateFromExtended(original.data() + rateAt), 44100u);
    struct Case {
        const char* what;
        std::vector<uint8_t> rate;  // the first bytes of the rate field
        uint32_t hz;                // 0: refused
    };
    // Only the listed bytes are overwritten, so the two-byte cases keep the fixture's 44,100
    // mantissa and change only the sign and exponent.
    const Case cases[] = {
        {"exponent 0x7FFF over 44,100's mantissa", {0x7F, 0xFF}, 0},
        {"infinity", {0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"NaN", {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"-44,100", {0xC0, 0x0E}, 0},
        {"zero", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"2^31", {0x40, 0x1E, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"a tiny exponent", {0x00, 0x0E}, 0},
        {"11,025", {0x40, 0x0C, 0xAC, 0x44}, 11025},
        {"INT32_MAX", {0x40, 0x1D, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}, 2147483647},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = original;
        std::copy(c.rate.begin(), c.rate.end(), bytes.begin() + long(rateAt));
        CraftedDecoder crafted(bytes);
        const DecoderStatus status = crafted.open();
        // A refused rate must fail the open as an unknown format, not open at some rate.
        EXPECT_EQ(status, c.hz == 0 ? DecoderUnknownFormat : DecoderOk) << c.what;
        if (status == DecoderOk) {
            EXPECT_EQ(crafted.decoder.sampleRate(), c.hz) << c.what;
        }
    }
}

TEST(AiffFile, FilesItCannotDecodeAreRefused) {
    // These two fixtures carry 8-bit and 32-bit float samples, which the crafted cases below also
    // refuse.
    for (const char* name : {"sox_s8.aiff", "ffmpeg_fl32.aifc"}) {
        SCOPED_TRACE(name);
        const auto path = qt::test::mediaFixture(name);
        if (path.empty()) return;
        FileDecoder decoder;
        EXPECT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderUnknownFormat);
    }
}

// A sox AIFC with its compression type replaced: the plain-PCM types decode in
// their byte order, the others are refused.
TEST(AiffFile, EveryCompressionTypeInItsByteOrder) {
    const auto path = qt::test::mediaFixture("sox_none.aifc");
    if (path.empty()) return;
    const std::vector<uint8_t> original = qt::test::readFileBytes(path);
    const auto at = std::search(original.begin(), original.end(), std::begin("NONE"), std::end("NONE") - 1);
    ASSERT_NE(at, original.end());

    // The lambda copies the fixture, writes the four-byte type over the "NONE" it found, and opens
    // the result. It returns all decoded samples, or an empty vector when the open fails, with the
    // status passed back through the pointer.
    auto decodeAs = [&](const char* type, DecoderStatus* status) {
        std::vector<uint8_t> bytes = original;
        std::memcpy(bytes.data() + (at - original.begin()), type, 4);
        CraftedDecoder crafted(bytes);
        *status = crafted.open();
        return *status == DecoderOk ? qt::test::decodeRest(crafted.decoder, 4096) : std::vector<int16_t>{};
    };
    DecoderStatus status;
    const std::vector<int16_t> bigEndian = decodeAs("NONE", &status);
    ASSERT_EQ(status, DecoderOk);
    // The sample count is pinned, so the comparisons below cannot pass on two empty vectors.
    ASSERT_EQ(bigEndian.size(), 2u * 22050);
    std::vector<int16_t> swapped(bigEndian);
    // Reading the same big-endian bytes in little-endian order yields each 16-bit sample with its
    // bytes swapped.
    for (int16_t& s : swapped) s = int16_t(__builtin_bswap16(uint16_t(s)));

    // These names must decode exactly as "NONE" does, in big-endian order.
    for (const char* type : {"twos", "in16"}) {
        EXPECT_EQ(decodeAs(type, &status), bigEndian) << type;
    }
    // These names must read the same bytes as little-endian.
    for (const char* type : {"sowt", "61ni"}) {
        EXPECT_EQ(decodeAs(type, &status), swapped) << type;
    }
    // Types of another width, float, and compressed formats.
    for (const char* type : {"in24", "42ni", "in32", "23ni", "fl32", "ulaw", "ima4"}) {
        // Only the status is checked. A refused open yields no samples.
        decodeAs(type, &status);
        EXPECT_EQ(status, DecoderUnknownFormat) << type;
    }
}

TEST(AiffFile, WiderCompressionTypes) {
    // 24- and 32-bit frames of known samples under each of their names.
    struct Case {
        const char* type;
        uint16_t bits;
        bool little;
    };
    // "NONE", "sowt" and "twos" name no width. Here they decode at the COMM sample size (24 or
    // 32), in the same byte order they use at 16 bits.
    const Case cases[] = {{"in24", 24, false}, {"42ni", 24, true}, {"NONE", 24, false}, {"sowt", 24, true},
                          {"in32", 32, false}, {"23ni", 32, true}, {"twos", 32, false}};
    const int32_t frames = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const int width = c.bits / 8;
        ByteBuilder data;
        std::vector<int16_t> expected;
        // Two channels give 2 * frames interleaved samples.
        for (int32_t i = 0; i < 2 * frames; ++i) {
            // The int16_t cast wraps the ramp. Example: i = 1199 gives 86,303, which wraps to
            // 20,767.
            const int16_t v = int16_t(i * 97 - 30000);
            // The 16-bit value in the top bytes, zeros below.
            uint8_t sample[4] = {0, 0, 0, 0};
            sample[0] = uint8_t(uint16_t(v) >> 8);
            sample[1] = uint8_t(v);
            // The first `width` bytes of `sample` are written: in order for big-endian, reversed
            // for little-endian. Example: v = -30000 (0x8AD0) as 24 bits is 8A D0 00 big-endian
            // and 00 D0 8A little-endian.
            for (int k = 0; k < width; ++k) data.u8(c.little ? sample[width - 1 - k] : sample[k]);
            // The expected value starts from the sample placed in the top 16 bits of a 32-bit
            // word.
            const int32_t s = int32_t(uint32_t(uint16_t(v)) << 16);
            // Scaling to 16 bits truncates toward zero. Example at 32 bits: -30000 * 65536 * 32767
            // / 2^31 is about -29999.08, giving -29999. The 24-bit factor is larger by 1/256 in
            // its numerator.
            const float scale = c.bits == 24 ? (32767.0f + 1.0f / 256.0f) / 2147483648.0f : 32767.0f / 2147483648.0f;
            expected.push_back(int16_t(int32_t(float(s) * scale)));
        }
        ByteBuilder chunks;
        chunks.iffChunk("COMM", qt::test::commPayload(2, frames, c.bits, 48000, c.type))
            .iffChunk("SSND", qt::test::ssndPayload(data.bytes));
        // The true argument builds an AIFC form, where the compression type after the rate is
        // read.
        CraftedDecoder crafted(qt::test::formAiff(chunks, true));
        ASSERT_EQ(crafted.open(), DecoderOk);
        EXPECT_EQ(crafted.decoder.sampleRate(), 48000u);
        EXPECT_EQ(qt::test::decodeRest(crafted.decoder, 1024), expected);
    }
}

// One crafted file: its bytes, the expected open status, the expected duration in frames, and
// where the decoded frames begin.
struct AiffCase {
    const char* what;
    std::vector<uint8_t> bytes;
    DecoderStatus status;
    int32_t duration;
    int32_t firstFrame;  // the first frame decoded, as an index into the frames written
};

TEST(AiffFile, CraftedChunkLayouts) {
    const int32_t count = 400;
    // The ramp is interleaved stereo, two samples per frame, so it holds 2 * count samples.
    const std::vector<int16_t> frames = qt::test::rampFrames(count);
    ByteBuilder be;
    for (int16_t s : frames) be.be16(uint16_t(s));
    const std::vector<uint8_t>& data = be.bytes;
    const auto comm = qt::test::commPayload(2, count, 16, 44100);
    std::vector<AiffCase> cases;
    // The lambda wraps the chunks in a plain AIFF form, which has no compression type.
    auto withChunks = [&](const char* what, const ByteBuilder& chunks, DecoderStatus status, int32_t duration,
                          int32_t firstFrame = 0) {
        cases.push_back({what, qt::test::formAiff(chunks), status, duration, firstFrame});
    };
    {
        ByteBuilder c;
        c.iffChunk("COMM", qt::test::commPayload(2, count + 500, 16, 44100)).iffChunk("SSND", qt::test::ssndPayload(data));
        // The duration is capped at the frames SSND holds, not the larger COMM count.
        withChunks("COMM frames above what SSND holds", c, DecoderOk, count);
    }
    {
        ByteBuilder c;
        c.iffChunk("COMM", qt::test::commPayload(2, count - 100, 16, 44100)).iffChunk("SSND", qt::test::ssndPayload(data));
        // The smaller COMM count wins, and decoding stops there although SSND holds more.
        withChunks("COMM frames below what SSND holds", c, DecoderOk, count - 100);
    }
    {
        ByteBuilder c;
        // Chunk order is not fixed: COMM may follow SSND and end the file.
        c.iffChunk("SSND", qt::test::ssndPayload(data)).iffChunk("COMM", comm);
        withChunks("COMM last in the file, 18 bytes", c, DecoderOk, count);
    }
    {
        ByteBuilder c;
        // 504 audio bytes plus the 8-byte offset and block-size fields make a 512-byte payload.
        // That is 126 stereo 16-bit frames, under COMM's 400, and the file is refused.
        c.iffChunk("COMM", comm).iffChunk("SSND", qt::test::ssndPayload(std::vector<uint8_t>(data.begin(), data.begin() + 504)));
        withChunks("an SSND chunk of 512 bytes", c, DecoderUnknownFormat, 0);
    }
    {
        ByteBuilder c;
        c.iffChunk("COMM", comm).iffChunk("SSND", qt::test::ssndPayload(data, 0, 4096));
        withChunks("a non-zero block size", c, DecoderUnknownFormat, 0);
    }
    {
        ByteBuilder c;
        c.iffChunk("COMM", comm).iffChunk("SSND", qt::test::ssndPayload(data, 16));
        // With the offset counted inside the chunk, all 400 frames remain.
        withChunks("an SSND offset of 16", c, DecoderOk, count);
        // The same chunk whose size does not count the 16 bytes: the audio is 16
        // bytes (4 frames) shorter.
        ByteBuilder shorter;
        shorter.iffChunk("COMM", comm).iffChunk("SSND", qt::test::ssndPayload(data, 16), 8 + data.size());
        shorter.zeros(16);
        withChunks("an SSND offset of 16 inside the chunk's size", shorter, DecoderOk, count - 4);
    }
    {
        ByteBuilder c;
        c.iffChunk("COMM", comm).iffChunk("SSND", qt::test::ssndPayload(data)).zeros(0);
        // The position is the 8-byte COMM header plus its payload plus the 8-byte SSND header,
        // which is where the offset field starts.
        c.patchBe32(8 + comm.size() + 8, 0x7FFFFFF0u);  // the SSND offset
        withChunks("an SSND offset past the chunk", c, DecoderUnknownFormat, 0);
    }
    // The chunk has only a header. Its size plus the 8-byte header, and for the odd size also a
    // pad byte, passes 2^32.
    for (uint32_t size : {0xFFFFFFF8u, 0xFFFFFFFFu}) {
        ByteBuilder c;
        c.iffChunk("COMM", comm).text("huge").be32(size).iffChunk("SSND", qt::test::ssndPayload(data));
        withChunks("a huge chunk before SSND", c, DecoderUnknownFormat, 0);
    }
    // Channel counts other than one and two are refused in this test.
    for (uint16_t channels : {0, 3}) {
        ByteBuilder c;
        c.iffChunk("COMM", qt::test::commPayload(channels, count, 16, 44100)).iffChunk("SSND", qt::test::ssndPayload(data));
        withChunks("0 or 3 channels", c, DecoderUnknownFormat, 0);
    }
    // Only 16, 24 and 32 bits open elsewhere in these tests. Each width here is refused.
    for (uint16_t bits : {0, 8, 12, 64}) {
        ByteBuilder c;
        c.iffChunk("COMM", qt::test::commPayload(2, count, bits, 44100)).iffChunk("SSND", qt::test::ssndPayload(data));
        withChunks("bits 0, 8, 12 or 64", c, DecoderUnknownFormat, 0);
    }
    {
        ByteBuilder c;
        auto zeroRate = comm;
        // All ten rate bytes are cleared first, so only the exponent and the mantissa's top byte
        // are set. The value is 1.34375 * 2^32 = 5,771,362,304, which is above INT32_MAX.
        std::memset(zeroRate.data() + 8, 0, 10);
        zeroRate[8] = 0x40;
        zeroRate[9] = 0x1F;  // a shift count that wraps: rate 0
        zeroRate[10] = 0xAC;
        c.iffChunk("COMM", zeroRate).iffChunk("SSND", qt::test::ssndPayload(data));
        withChunks("a rate of 0", c, DecoderUnknownFormat, 0);
    }
    {
        ByteBuilder c;
        // Sixteen bytes end inside the rate field, which needs bytes 8 through 17.
        c.iffChunk("COMM", std::vector<uint8_t>(comm.begin(), comm.begin() + 16)).iffChunk("SSND", qt::test::ssndPayload(data));
        withChunks("a COMM chunk under 18 bytes", c, DecoderUnknownFormat, 0);
    }
    {
        ByteBuilder c;
        c.iffChunk("COMM", comm).iffChunk("SSND", qt::test::ssndPayload(data));
        cases.push_back({"an AIFC COMM without room for a compression type", qt::test::formAiff(c, true),
                         DecoderUnknownFormat, 0, 0});
        const auto whole = qt::test::formAiff(c);
        // With the 12-byte form header and the 26-byte COMM chunk first, a cut at 11 falls in the
        // form type. At 20 it ends right after COMM's header, at 40 it falls in SSND's header, and
        // at 50 it falls after the SSND offset field.
        for (size_t cut : {size_t(11), size_t(20), size_t(40), size_t(50)})
            cases.push_back({"a truncated header", std::vector<uint8_t>(whole.begin(), whole.begin() + cut),
                             DecoderUnknownFormat, 0, 0});
    }

    for (const AiffCase& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedDecoder crafted(c.bytes);
        // An open with the wrong status stops the test, since decoding would mean nothing after
        // it.
        ASSERT_EQ(crafted.open(), c.status);
        if (c.status != DecoderOk) continue;
        EXPECT_EQ(crafted.decoder.formatKind(), 2);
        EXPECT_EQ(crafted.decoder.durationFrames(), c.duration);
        const auto decoded = qt::test::decodeRest(crafted.decoder, 1024);
        // The expected samples run from 2 * firstFrame for duration frames of two samples each.
        // Every case here starts at frame 0.
        EXPECT_EQ(decoded, std::vector<int16_t>(frames.begin() + 2 * c.firstFrame,
                                                frames.begin() + 2 * (c.firstFrame + c.duration)));
    }
}

TEST(AiffFile, TrailingTagAfterTheForm) {
    const std::vector<int16_t> frames = qt::test::rampFrames(400);
    std::vector<uint8_t> bytes = qt::test::aiffBytes(frames);
    const int32_t formEnd = int32_t(bytes.size());
    // The tag is a 10-byte ID3v2 header announcing a 100-byte body, which the resize supplies as
    // zeros. Together they give the expected size of 110.
    const auto tag = qt::test::id3v2Header(4, 0, 0, 100);
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    bytes.resize(bytes.size() + 100);

    CraftedDecoder crafted(bytes);
    ASSERT_EQ(crafted.open(), DecoderOk);
    // The tag position comes from the form's own size, not from a scan of the bytes.
    EXPECT_EQ(crafted.decoder.internals->endID3Pos, formEnd) << "form size + 8";
    EXPECT_EQ(crafted.decoder.internals->tagKind, 4);
    EXPECT_EQ(crafted.decoder.internals->tagOffset, formEnd);
    EXPECT_EQ(crafted.decoder.internals->tagSize, 110);
    // The tag after the form must not add or change any decoded sample.
    EXPECT_EQ(qt::test::decodeRest(crafted.decoder, 1024), frames);
}

}  // namespace
