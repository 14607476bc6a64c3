// Sample conversion of the PCM readers: the documented per-sample values, the
// vector paths against the per-sample formula at every length and alignment,
// and the block call's results over a scripted byte source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kit/media/readers/pcmConvert.h"
#include "tests/kit/media/MediaTestSupport.h"

namespace {

using namespace Quarrytone;

// Holds a 16-byte-aligned scratch block of pcmWorkBufferBytes for the work argument of the
// conversion calls, and frees it when the test scope ends.
struct WorkBuffer {
    void* p = std::aligned_alloc(16, pcmWorkBufferBytes);
    ~WorkBuffer() { std::free(p); }
};

// Converts `bytes` (whole frames) and returns the interleaved stereo output.
std::vector<int16_t> convert(const std::vector<uint8_t>& bytes, pcmSampleFormat format, bool mono, bool bigEndian) {
    WorkBuffer work;
    // Only whole frames count, so trailing bytes of a partial frame are dropped; for example, six
    // bytes of 24-bit stereo make one frame, as the first case below shows.
    const uint32_t frames = uint32_t(bytes.size() / pcmBytesPerFrame(format, mono));
    // Two extra slots filled with 0x5a5a sit past the frames, so a write beyond them shows up as a
    // changed guard value.
    std::vector<int16_t> out(2 * size_t(frames) + 2, int16_t(0x5a5a));
    convertPcmFrames(bytes.data(), out.data(), frames, format, mono, bigEndian, work.p);
    EXPECT_EQ(out[2 * frames], int16_t(0x5a5a)) << "wrote past the frames";
    // Drops the guard slots so callers compare only the converted samples.
    out.resize(2 * size_t(frames));
    return out;
}

// Packs the floats in host byte order; the callers pass them with bigEndian false.
std::vector<uint8_t> floatBytes(std::initializer_list<float> values) {
    std::vector<uint8_t> b(values.size() * 4);
    size_t i = 0;
    for (float v : values) std::memcpy(b.data() + 4 * i++, &v, 4);
    return b;
}

TEST(PcmConvert, DocumentedSampleValues) {
    // 24-bit little-endian 7FFFFF, 800000, 000001, and their big-endian spelling.
    EXPECT_EQ(convert({0xff, 0xff, 0x7f, 0x00, 0x00, 0x80}, pcmInt24, false, false), (std::vector<int16_t>{32767, -32767}));
    // 000001 and FFFFFF (that is, -1) both scale to well under one step and truncate to 0.
    EXPECT_EQ(convert({0x01, 0x00, 0x00, 0xff, 0xff, 0xff}, pcmInt24, false, false), (std::vector<int16_t>{0, 0}));
    EXPECT_EQ(convert({0x7f, 0xff, 0xff, 0x80, 0x00, 0x00}, pcmInt24, false, true), (std::vector<int16_t>{32767, -32767}));
    // 32-bit INT32_MAX and INT32_MIN.
    EXPECT_EQ(convert({0xff, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x80}, pcmInt32, false, false),
              (std::vector<int16_t>{32767, -32767}));
    EXPECT_EQ(convert({0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00}, pcmInt32, false, true),
              (std::vector<int16_t>{32767, -32767}));
    // Floats in range scale and truncate; beyond it they clamp; NaN is silence.
    const float inf = std::numeric_limits<float>::infinity();
    // 0.5 * 32767 = 16383.5 truncates to 16383; 2.0 clamps to 1.0 and gives 32767; NaN gives 0;
    // -inf clamps to -1.0 and gives -32767.
    EXPECT_EQ(convert(floatBytes({1.0f, -1.0f, 0.5f, 2.0f, std::nanf(""), -inf}), pcmFloat32, false, false),
              (std::vector<int16_t>{32767, -32767, 16383, 32767, 0, -32767}));
    // 16-bit big-endian bytes 12 34 56 78 are the frame (0x1234, 0x5678).
    EXPECT_EQ(convert({0x12, 0x34, 0x56, 0x78}, pcmInt16, false, true), (std::vector<int16_t>{0x1234, 0x5678}));
    // Mono fills both channels.
    EXPECT_EQ(convert({0x34, 0x12, 0xcc, 0xfd}, pcmInt16, true, false),
              (std::vector<int16_t>{0x1234, 0x1234, int16_t(0xfdcc), int16_t(0xfdcc)}));
}

// The formula of one sample, written out as documented.
int16_t expectedSample(const uint8_t* p, pcmSampleFormat format, bool bigEndian) {
    // Returns byte i counted from the most significant end: p[i] when big-endian, p[width-1-i]
    // otherwise. For the little-endian int16 bytes 34 12, byteAt(0, 2) is 0x12.
    auto byteAt = [&](int i, int width) { return uint32_t(p[bigEndian ? i : width - 1 - i]); };
    switch (format) {
        case pcmInt16: return int16_t(byteAt(0, 2) << 8 | byteAt(1, 2));
        case pcmInt24: {
            // The 24 bits go to the top of an int32, so bit 31 carries the sign.
            const int32_t s = int32_t(byteAt(0, 3) << 24 | byteAt(1, 3) << 16 | byteAt(2, 3) << 8);
            // The extra 1/256 lifts 7FFFFF00 from about 32766.996 (which would truncate to 32766)
            // to just over 32767, so positive full scale still reaches 32767.
            return int16_t(int32_t(float(s) * ((32767.0f + 1.0f / 256.0f) / 2147483648.0f)));
        }
        case pcmInt32: {
            const int32_t s = int32_t(byteAt(0, 4) << 24 | byteAt(1, 4) << 16 | byteAt(2, 4) << 8 | byteAt(3, 4));
            // float(INT32_MAX) rounds to 2^31, so the product is exactly 32767.
            return int16_t(int32_t(float(s) * (32767.0f / 2147483648.0f)));
        }
        default: {
            const uint32_t u = byteAt(0, 4) << 24 | byteAt(1, 4) << 16 | byteAt(2, 4) << 8 | byteAt(3, 4);
            float x;
            std::memcpy(&x, &u, 4);
            // Only NaN compares unequal to itself.
            if (x != x) return 0;
            x = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
            return int16_t(int32_t(x * 32767.0f));
        }
    }
}

TEST(PcmConvert, EveryLengthAndAlignmentMatchesTheFormula) {
    // The fixed seed makes any failure repeat on every run.
    std::mt19937 rng(5);
    const pcmSampleFormat formats[] = {pcmInt16, pcmInt24, pcmInt32, pcmFloat32};
    // The lengths sit on both sides of powers of two, up to 32768, together with zero.
    const uint32_t lengths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 100, 1000, 32768};
    int failures = 0;
    for (pcmSampleFormat format : formats)
        for (bool mono : {false, true})
            for (bool bigEndian : {false, true})
                for (uint32_t frames : lengths)
                    for (size_t misalign : {size_t(0), size_t(1), size_t(3)}) {
                        const int32_t bpf = pcmBytesPerFrame(format, mono);
                        std::vector<uint8_t> storage(misalign + size_t(frames) * bpf);
                        for (auto& b : storage) b = uint8_t(rng());
                        // Full-scale and special values among the noise.
                        if (frames > 4 && format == pcmFloat32) {
                            const float specials[] = {1.0f, -1.0f, 3.0f, std::nanf("")};
                            for (int i = 0; i < 4; ++i) {
                                float v = specials[i];
                                uint32_t u;
                                std::memcpy(&u, &v, 4);
                                // The bits are stored swapped, so that a big-endian read gives
                                // back the same float.
                                if (bigEndian) u = __builtin_bswap32(u);
                                std::memcpy(storage.data() + misalign + 4 * i, &u, 4);
                            }
                        }
                        WorkBuffer work;
                        // Only one guard slot is used here; it is checked first.
                        std::vector<int16_t> out(2 * size_t(frames) + 1, int16_t(0x5a5a));
                        const uint8_t* in = storage.data() + misalign;
                        convertPcmFrames(in, out.data(), frames, format, mono, bigEndian, work.p);
                        // Bytes per sample: in stereo, the frame holds two samples side by side.
                        const int width = bpf / (mono ? 1 : 2);
                        bool ok = out[2 * size_t(frames)] == int16_t(0x5a5a);
                        for (uint32_t f = 0; f < frames && ok; ++f)
                            for (int c = 0; c < 2; ++c) {
                                // In mono, both channels come from the single sample at the start
                                // of the frame; in stereo, channel c starts c * width bytes in.
                                const int16_t want = expectedSample(in + f * bpf + (mono ? 0 : c * width), format, bigEndian);
                                ok = ok && out[2 * f + c] == want;
                            }
                        // The sweep runs to the end, but only the first five failures are
                        // reported, to keep the log short.
                        if (!ok && ++failures <= 5)
                            ADD_FAILURE() << "format " << format << (mono ? " mono" : " stereo")
                                          << (bigEndian ? " big" : " little") << "-endian, " << frames
                                          << " frames, misaligned by " << misalign;
                    }
}

// One block through the byte source.
struct BlockCase {
    const char* what;
    pcmSampleFormat format;
    bool mono;
    // The number of frames that the scripted source holds.
    int32_t contentFrames;
    int32_t maxRun;           // largest run per read
    int64_t readableLimit;    // bytes readable from the start
    int32_t scriptedError;    // non-zero: the read fails with it
    uint32_t framesAsked;
    CodecResult result;
    // The expected frame count after the call.
    uint32_t framesWritten;
};

TEST(PcmConvert, BlockResultsOverTheByteSource) {
    const int64_t all = std::numeric_limits<int64_t>::max();
    const int32_t any = std::numeric_limits<int32_t>::max();
    // In "a short run keeps whole frames", a 64-byte run of 24-bit stereo (6 bytes a frame) yields
    // 10 frames; the 4 leftover bytes stay unread. Asking for 40000 frames is capped at 32768.
    const BlockCase cases[] = {
        {"a block inside the source", pcmInt16, false, 5000, any, all, 0, 1000, CodecDone, 1000},
        {"the block reaching the end", pcmInt16, false, 1000, any, all, 0, 1000, CodecEndOfStream, 1000},
        {"asking past the end", pcmInt24, false, 700, any, all, 0, 1000, CodecEndOfStream, 700},
        {"at most 32,768 frames a block", pcmInt32, false, 40000, any, all, 0, 40000, CodecDone, 32768},
        {"a short run keeps whole frames", pcmInt24, false, 1000, 6 * 10 + 4, all, 0, 1000, CodecDone, 10},
        {"a run shorter than one frame waits", pcmInt24, false, 1000, 5, all, 0, 1000, CodecBuffering, 0},
        {"bytes not there yet", pcmInt16, false, 1000, any, 100, 0, 1000, CodecBuffering, 0},
        {"a failing source", pcmFloat32, true, 1000, any, all, DecoderReadError, 10, CodecError, 0},
        {"no sample format", pcmNone, false, 1000, any, all, 0, 10, CodecError, 0},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        // pcmNone has no frame size, so 4 bytes a frame is used only to size the content.
        const int32_t bpf = c.format == pcmNone ? 4 : pcmBytesPerFrame(c.format, c.mono);
        std::vector<uint8_t> content(size_t(c.contentFrames) * bpf);
        // A fixed, non-constant byte pattern, so that misplaced bytes change the output.
        for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 31 + 7);
        qt::test::FakeByteSource source(content);
        source.maxRun = c.maxRun;
        source.readableLimit = c.readableLimit;
        if (c.scriptedError) source.scriptedErrors.push_back(c.scriptedError);
        WorkBuffer work;
        std::vector<int16_t> out(2 * size_t(c.framesAsked) + 8);
        uint32_t frames = c.framesAsked;
        int32_t readPosition = 0;
        const CodecResult result =
            convertLittleEndianPcm(out.data(), &frames, &source, &readPosition, c.format, c.mono, work.p);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(frames, c.framesWritten);
        // The read position must advance by exactly the bytes of the frames written, leaving any
        // partial frame for the next call.
        EXPECT_EQ(readPosition, int32_t(c.framesWritten) * bpf);
        if (c.framesWritten > 0) {
            const std::vector<uint8_t> used(content.begin(), content.begin() + size_t(c.framesWritten) * bpf);
            out.resize(2 * size_t(c.framesWritten));
            // The block call must give the same samples as a direct little-endian conversion of
            // the same bytes.
            EXPECT_EQ(out, convert(used, c.format, c.mono, false));
        }
    }
}

}  // namespace
