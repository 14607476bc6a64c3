// The silence searches through a format reader, on crafted WAV files, and the
// raw PCM searches they differ from.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "tests/kit/media/MediaTestSupport.h"

namespace {

using namespace Quarrytone;

// A silent stereo WAV of `frames` frames with the given (frame, value) samples
// in the left channel, opened from memory.
struct SilentWav {
    std::vector<int16_t> samples;
    FileDecoder decoder;

    SilentWav(int32_t frames, const std::vector<std::pair<int32_t, int16_t>>& audible)
        : samples(2 * size_t(frames), 0) {
        for (const auto& [frame, value] : audible) samples[2 * size_t(frame)] = value;
        open();
    }
    void open() {
        const auto wav = qt::test::wavBytes(samples);
        void* block = std::malloc(wav.size());
        std::memcpy(block, wav.data(), wav.size());
        EXPECT_EQ(decoder.openMemoryBlock(block, int32_t(wav.size()), false), DecoderOk);
    }
};

TEST(SilenceSearch, FirstAndLastAudibleFrame) {
    struct Case {
        const char* what;
        int32_t frames;
        std::vector<std::pair<int32_t, int16_t>> audible;
        int32_t thresholdDb;
        int32_t start;
        int32_t end;
    };
    const Case cases[] = {
        {"only -32768 at frame 100", 20000, {{100, -32768}}, 0, 100, 101},
        {"all silent", 20000, {}, 0, 0, 0},
        {"8230 at -12 dB is silent", 20000, {{500, 8230}}, -12, 0, 0},
        {"8231 at -12 dB is audible", 20000, {{500, 8231}}, -12, 500, 501},
        {"-8231 too", 20000, {{500, -8231}}, -12, 500, 501},
        {"32 is silent by default", 20000, {{700, 32}, {900, -32}}, 0, 0, 0},
        {"33 is audible by default", 20000, {{700, 33}, {900, -33}}, 0, 700, 901},
        {"positive thresholds mean the default", 20000, {{700, 33}}, 6, 700, 701},
        {"the last audible frame first in its chunk", 20000, {{10, 1000}, {2048, 1000}}, 0, 10, 2049},
        {"the last frame", 20000, {{19999, 1000}}, 0, 19999, 20000},
        {"frame 0 alone", 20000, {{0, 1000}}, 0, 0, 1},
        {"in the first of several five-second blocks", 600000, {{5, 40}, {1000, 500}}, 0, 5, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SilentWav wav(c.frames, c.audible);
        EXPECT_EQ(wav.decoder.findSoundStart(0, c.thresholdDb), c.start);
        EXPECT_EQ(wav.decoder.findSoundEnd(0, c.thresholdDb), c.end);
    }
}

TEST(SilenceSearch, Limits) {
    SilentWav wav(100000, {{30000, 1000}, {60000, 1000}});
    // The start search looks at the first `limit` frames only.
    EXPECT_EQ(wav.decoder.findSoundStart(20000, 0), 0);
    EXPECT_EQ(wav.decoder.findSoundStart(40000, 0), 30000);
    // The end search looks at the last `limit` frames only and answers their
    // first frame when nothing there is audible.
    EXPECT_EQ(wav.decoder.findSoundEnd(30000, 0), 70000);
    EXPECT_EQ(wav.decoder.findSoundEnd(50000, 0), 60001);
    EXPECT_EQ(wav.decoder.findSoundEnd(200000, 0), 60001);
}

TEST(SilenceSearch, AHitInAChunkThatCrossesTheBlockEnd) {
    // Five-second blocks of 220,160 frames (215 chunks of 1,024): the last block
    // to search is [0, 1180) and its second chunk runs past 1180. The frame after
    // the last audible one is 1,101, not 1,969.
    std::vector<std::pair<int32_t, int16_t>> audible;
    for (int32_t f = 0; f <= 1100; ++f) audible.push_back({f, int16_t(1000 + f)});
    SilentWav wav(441500, audible);
    EXPECT_EQ(wav.decoder.findSoundEnd(0, 0), 1101);
    EXPECT_EQ(wav.decoder.findSoundStart(0, 0), 0);
}

TEST(SilenceSearch, ResultsOfTheReaderArePassedOn) {
    qt::test::FakeCodecScript script;
    qt::test::ScopedCodecSlot slot(0, &script, 0);
    qt::test::CraftedDecoder crafted(std::vector<uint8_t>(4096, 0x11));
    FileDecoder& decoder = crafted.decoder;
    ASSERT_EQ(crafted.open(), DecoderOk);
    script.steps.push_back({CodecBuffering, 0});
    EXPECT_EQ(decoder.findSoundStart(0, 0), -1);
    script.steps.push_back({CodecError, 0});
    EXPECT_EQ(decoder.findSoundEnd(0, 0), -3);
    // The fake's frame f has the level f + 1: audible above 32 from frame 32 on.
    EXPECT_EQ(decoder.findSoundStart(0, 0), 32);
    EXPECT_EQ(decoder.findSoundEnd(0, 0), 44100);
}

TEST(SilenceSearch, RawPcmAnswersWithTheAudibleFrameItself) {
    // Raw PCM searches walk the blocks: the end search answers the last audible
    // frame, not the one after it, and -1 when none is.
    std::vector<int16_t> samples(2 * 20000, 0);
    samples[2 * 100] = -32768;
    MemoryAudio* raw = MemoryAudio::create(1, 44100, 20000, true);
    qt::test::appendCopy(raw, samples.data(), samples.size() * 2, 20000);
    FileDecoder decoder;
    ASSERT_EQ(decoder.openMemoryObject(raw, false), DecoderOk);
    EXPECT_EQ(decoder.findSoundStart(0, 0), 100);
    EXPECT_EQ(decoder.findSoundEnd(0, 0), 100);
    decoder.open("", false, 0, 0, 0, nullptr);
    MemoryAudio::releaseAndFree(raw);
}

}  // namespace
