// The AAC frame decoder on FAAD2, fed the frames of ffmpeg's ADTS files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kit/media/decoder/aacDecoder.h"
#include "kit/media/readers/aacFile.h"
#include "tests/kit/media/AacTestSupport.h"
#include "tests/support/AllocationCounter.h"

using namespace Quarrytone;
using qt::test::mediaFixture;

namespace {

struct AdtsFrameSpan {
    size_t offset;
    int32_t header;
    int32_t length;
    int32_t frequencyIndex;
};

std::vector<AdtsFrameSpan> adtsSpans(const std::vector<uint8_t>& bytes) {
    std::vector<AdtsFrameSpan> spans;
    size_t p = 0;
    while (p + 7 <= bytes.size()) {
        int32_t header = 0, frequency = 0;
        const int32_t length = aacFile::checkAdtsHeader(bytes.data() + p, &header, &frequency);
        if (length < 0 || p + size_t(length) > bytes.size()) break;
        spans.push_back({p, header, length, frequency});
        p += size_t(length);
    }
    return spans;
}

struct AdtsFile {
    std::vector<uint8_t> bytes;
    std::vector<AdtsFrameSpan> frames;
    const uint8_t* raw(size_t i) const { return bytes.data() + frames[i].offset + frames[i].header; }
    int32_t rawSize(size_t i) const { return frames[i].length - frames[i].header; }
};

AdtsFile loadAdts(const char* name) {
    AdtsFile file;
    const auto path = mediaFixture(name);
    if (path.empty()) return file;
    file.bytes = qt::test::readFileBytes(path);
    file.frames = adtsSpans(file.bytes);
    return file;
}

int32_t decodeRaw(aacDecoder& decoder, const AdtsFile& file, size_t i, int16_t* out) {
    const uint8_t* p = file.raw(i);
    return decoder.decodeFrame(nullptr, &p, file.rawSize(i), out);
}

}  // namespace

TEST(AacFrameDecoder, AudioSpecificConfigBytes) {
    // Object type, sampling index and channel configuration in 5 + 4 + 4 bits.
    const struct {
        int objectType, frequency, channels;
        uint8_t b0, b1;
    } cases[] = {{2, 4, 2, 0x12, 0x10}, {2, 3, 2, 0x11, 0x90}, {2, 7, 1, 0x13, 0x88}, {5, 6, 2, 0x2B, 0x10}};
    for (const auto& c : cases) {
        uint8_t config[2];
        aacDecoder::audioSpecificConfig(c.objectType, c.frequency, c.channels, config);
        EXPECT_EQ(config[0], c.b0) << c.objectType << "/" << c.frequency << "/" << c.channels;
        EXPECT_EQ(config[1], c.b1) << c.objectType << "/" << c.frequency << "/" << c.channels;
    }
}

TEST(AacFrameDecoder, StereoLcFramesAndTheSilentFirstFrame) {
    const AdtsFile file = loadAdts("s.aac");
    if (file.frames.empty()) return;
    ASSERT_GT(file.frames.size(), 100u);
    aacDecoder decoder(false);
    std::vector<int16_t> out(2 * 2048 + 64, 0x5A5A);
    // The first frame after the initialisation: a frame of zeros, answered 0.
    EXPECT_EQ(decodeRaw(decoder, file, 0, out.data()), FlowDecoded);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[2048], 0x5A5A) << "wrote past 1,024 frames";
    EXPECT_FALSE(decoder.sbr);
    // The next frames: 1,024 stereo frames of sound, nothing beyond.
    for (size_t i = 1; i < 40; ++i) {
        std::fill(out.begin(), out.end(), int16_t(0x5A5A));
        const uint8_t* p = file.raw(i);
        ASSERT_EQ(decoder.decodeFrame(nullptr, &p, file.rawSize(i), out.data()), FlowDecoded) << i;
        EXPECT_EQ(p, file.raw(i) + file.rawSize(i));
        EXPECT_EQ(out[2048], 0x5A5A) << i;
        EXPECT_FALSE(decoder.sbr);
        EXPECT_EQ(decoder.outputRate(), 44100);
    }
    int peak = 0;
    for (int i = 0; i < 2048; ++i) peak = std::max(peak, std::abs(int(out[i])));
    EXPECT_GT(peak, 1000);
}

TEST(AacFrameDecoder, LowRateMonoAtItsRateOrDoubledWithBothChannelsEqual) {
    // AAC-LC at 24 kHz or less without SBR data, raw and in the sync form (the
    // HLS reader's), mono in both channels. Without implicit-SBR upsampling (the
    // file reader's choice) it plays at its own rate: 1,024 frames of 22,050 Hz
    // per frame, no SBR flag, also under a limit of 1,024 frames. By default
    // FAAD doubles it as implicit SBR: 2,048 frames of 44,100 Hz, flagged.
    const AdtsFile file = loadAdts("mono22.aac");
    if (file.frames.empty()) return;
    EXPECT_EQ(file.frames[0].frequencyIndex, 7);
    for (const bool upsample : {false, true}) {
        SCOPED_TRACE(upsample ? "implicit-SBR upsampling" : "at the stream's rate");
        const int32_t frames = upsample ? 2048 : 1024;
        aacDecoder decoder(false);
        decoder.setSampleRateIndex(7);
        decoder.limitOutputFrames(frames);
        aacDecoder sync(false);
        if (!upsample) {
            decoder.setImplicitSbrUpsampling(false);
            sync.setImplicitSbrUpsampling(false);
        }
        std::vector<int16_t> out(2 * size_t(frames) + 64, 0x5A5A), synced(out.size(), 0x5A5A);
        ASSERT_EQ(decodeRaw(decoder, file, 0, out.data()), FlowDecoded);
        EXPECT_EQ(decoder.sbr, upsample);
        for (int32_t i = 0; i < 2 * frames; ++i) ASSERT_EQ(out[i], 0);
        EXPECT_EQ(out[2 * frames], 0x5A5A);
        const uint8_t* next = file.bytes.data();
        const uint8_t* end = next + file.bytes.size();
        int32_t offset = -1;
        ASSERT_EQ(sync.decodeFrame(&offset, &next, int32_t(end - next), synced.data()), FlowDecoded);
        int peak = 0;
        for (size_t i = 1; i < 20; ++i) {
            std::fill(out.begin(), out.end(), int16_t(0x5A5A));
            ASSERT_EQ(decodeRaw(decoder, file, i, out.data()), FlowDecoded) << i;
            EXPECT_EQ(decoder.sbr, upsample);
            EXPECT_EQ(decoder.outputRate(), upsample ? 44100 : 22050);
            EXPECT_EQ(out[2 * frames], 0x5A5A);
            for (int32_t f = 0; f < frames; ++f) ASSERT_EQ(out[2 * f], out[2 * f + 1]) << "frame " << i << ", " << f;
            for (int32_t f = 0; f < 2 * frames; ++f) peak = std::max(peak, std::abs(int(out[f])));
            ASSERT_EQ(sync.decodeFrame(&offset, &next, int32_t(end - next), synced.data()), FlowDecoded) << i;
            EXPECT_EQ(sync.sbr, upsample);
            EXPECT_EQ(sync.outputRate(), upsample ? 44100 : 22050);
            EXPECT_EQ(synced, out) << i;
        }
        EXPECT_GT(peak, 1000);
    }
    // Under a limit of 1,024 frames the doubled stream does not decode.
    aacDecoder limited(false);
    limited.setSampleRateIndex(7);
    limited.limitOutputFrames(1024);
    std::vector<int16_t> out(2 * 2048);
    EXPECT_EQ(decodeRaw(limited, file, 0, out.data()), FlowNotDecodable);
}

TEST(AacFrameDecoder, NullOutputParsesAndResetRestartsTheStream) {
    const AdtsFile file = loadAdts("s.aac");
    if (file.frames.empty()) return;
    aacDecoder linear(false);
    std::vector<std::vector<int16_t>> reference(12, std::vector<int16_t>(2048));
    for (size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(decodeRaw(linear, file, i, reference[i].data()), FlowDecoded);

    aacDecoder decoder(true);
    EXPECT_EQ(decodeRaw(decoder, file, 0, nullptr), FlowDecoded);
    EXPECT_FALSE(decoder.sbr);
    // After a reset, frame 9 is the first again (silent) and frame 10 equals the
    // linear decode: the overlap needs one frame.
    decoder.reset();
    std::vector<int16_t> out(2048);
    ASSERT_EQ(decodeRaw(decoder, file, 9, out.data()), FlowDecoded);
    EXPECT_EQ(out, std::vector<int16_t>(2048, 0));
    ASSERT_EQ(decodeRaw(decoder, file, 10, out.data()), FlowDecoded);
    EXPECT_EQ(out, reference[10]);
    ASSERT_EQ(decodeRaw(decoder, file, 11, nullptr), FlowDecoded);
}

TEST(AacFrameDecoder, SyncFormFindsTheHeaderAndTakesItsRate) {
    const AdtsFile file = loadAdts("s48.aac");
    if (file.frames.empty()) return;
    EXPECT_EQ(file.frames[0].frequencyIndex, 3);
    // 37 bytes of junk without a sync word, then the stream from its start.
    std::vector<uint8_t> bytes(37 + file.bytes.size(), 0x11);
    std::copy(file.bytes.begin(), file.bytes.end(), bytes.begin() + 37);
    aacDecoder decoder(false);
    decoder.setSampleRateIndex(4);  // 44,100 Hz: the header's index wins
    std::vector<int16_t> out(2 * 2048);
    const uint8_t* p = bytes.data();
    int32_t offset = -1;
    ASSERT_EQ(decoder.decodeFrame(&offset, &p, int32_t(bytes.size()), out.data()), FlowDecoded);
    EXPECT_EQ(offset, 37);
    EXPECT_EQ(p, bytes.data() + 37 + file.frames[0].length);
    ASSERT_EQ(decoder.decodeFrame(&offset, &p, int32_t(bytes.data() + bytes.size() - p), out.data()), FlowDecoded);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(decoder.outputRate(), 48000);

    // The same frames as raw frames with the index given equal the sync form.
    aacDecoder raw(false);
    raw.setSampleRateIndex(3);
    std::vector<int16_t> expected(2 * 2048);
    for (size_t i = 0; i < 2; ++i) ASSERT_EQ(decodeRaw(raw, file, i, expected.data()), FlowDecoded);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 2048), std::vector<int16_t>(expected.begin(), expected.begin() + 2048));

    // A header whose frame runs past the bytes: more bytes needed, data kept.
    p = bytes.data();
    EXPECT_EQ(decoder.decodeFrame(&offset, &p, 37 + file.frames[0].length - 1, out.data()), FlowNeedsMoreBytes);
    EXPECT_EQ(offset, 37);
    EXPECT_EQ(p, bytes.data());
    // No header at all: more bytes needed, and the search goes on near the end.
    EXPECT_EQ(decoder.decodeFrame(&offset, &p, 37, out.data()), FlowNeedsMoreBytes);
    EXPECT_EQ(offset, 31);
}

TEST(AacFrameDecoder, ShortTruncatedAndRandomBytes) {
    const AdtsFile file = loadAdts("s.aac");
    if (file.frames.empty()) return;
    aacDecoder decoder(false);
    std::vector<int16_t> out(2 * 2048);
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(decodeRaw(decoder, file, i, out.data()), FlowDecoded);
    const uint8_t* p = file.raw(5);
    EXPECT_EQ(decoder.decodeFrame(nullptr, &p, 3, out.data()), FlowNeedsMoreBytes);
    EXPECT_EQ(p, file.raw(5));
    // 100 random bytes do not decode, and the decoder goes on after a reset.
    std::mt19937 random(7);
    std::vector<uint8_t> noise(100);
    for (auto& b : noise) b = uint8_t(random());
    p = noise.data();
    EXPECT_EQ(decoder.decodeFrame(nullptr, &p, int32_t(noise.size()), out.data()), FlowNotDecodable);
    EXPECT_EQ(p, noise.data());
    decoder.reset();
    EXPECT_EQ(decodeRaw(decoder, file, 6, out.data()), FlowDecoded);
    EXPECT_EQ(decodeRaw(decoder, file, 7, out.data()), FlowDecoded);
    // Frames above 1 MiB are refused without a look.
    std::vector<uint8_t> huge(aacDecoder::maxFrameBytes + 1, 0);
    p = huge.data();
    EXPECT_EQ(decoder.decodeFrame(nullptr, &p, int32_t(huge.size()), out.data()), FlowNotDecodable);
}

TEST(AacFrameDecoder, NoAllocationAfterTheFirstFrame) {
    const AdtsFile file = loadAdts("s.aac");
    if (file.frames.empty()) return;
    aacDecoder decoder(false);
    std::vector<int16_t> out(2 * 2048);
    ASSERT_EQ(decodeRaw(decoder, file, 0, out.data()), FlowDecoded);
    qt::test::AllocationScope scope;
    for (size_t i = 1; i < file.frames.size(); ++i) ASSERT_EQ(decodeRaw(decoder, file, i, out.data()), FlowDecoded);
    EXPECT_EQ(scope.count(), 0u);
}
