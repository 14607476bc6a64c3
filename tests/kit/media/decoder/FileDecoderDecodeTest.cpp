// Decoding through the front-end: chunks, leading silence, the end of the
// stream, the results passed on from the reader, seeks, decodeWholeFile, and no
// allocation on the decode path.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace Quarrytone;
using qt::test::FakeCodecScript;
using qt::test::ScopedCodecSlot;

// A decoder whose source holds bytes no real reader takes, so the FakeCodec in
// the MP3 slot opens it.
struct FakeDecoder {
    // Holds the reader's scripted behaviour and records what the reader was asked. Tests change
    // steps, audioFrames and duration before opening or decoding.
    FakeCodecScript script;
    // Members are built in declaration order and destroyed in reverse. So the script outlives the
    // slot that points at it, and the slot stays installed until after the decoder is destroyed.
    ScopedCodecSlot slot{0, &script, 0};
    qt::test::CraftedDecoder crafted{std::vector<uint8_t>(4096, 0x11)};
    // A reference into crafted, so it is valid only as long as this FakeDecoder.
    FileDecoder& decoder = crafted.decoder;

    DecoderStatus open(bool metadataOnly = false) { return crafted.open("fake", metadataOnly); }
};

// The fake audio is interleaved stereo: frame i sits at samples 2i and 2i+1, and its right channel
// is the negation of its left. A count of 0 passes.
bool isFakeAudio(const int16_t* frames, int32_t count, int32_t firstFrame) {
    for (int32_t i = 0; i < count; ++i)
        if (frames[2 * i] != FakeCodecScript::sampleOf(firstFrame + i) ||
            frames[2 * i + 1] != int16_t(-FakeCodecScript::sampleOf(firstFrame + i)))
            return false;
    return true;
}

// Checks 2*count samples, both channels of each frame.
bool isSilent(const int16_t* frames, int32_t count) {
    for (int32_t i = 0; i < 2 * count; ++i)
        if (frames[i] != 0) return false;
    return true;
}

// Opening gives the fake reader's chunk of 1152 frames. Asked 100 frames, the first decode still
// returns the whole chunk, so the buffer must hold at least a chunk.
TEST(FileDecoderDecode, ChunksAndLeadingSilence) {
    FakeDecoder fake;
    ASSERT_EQ(fake.open(), DecoderOk);
    EXPECT_EQ(fake.decoder.framesPerChunk(), 1152u);
    EXPECT_EQ(fake.decoder.positionFrames(), 0);
    std::vector<int16_t> out(2 * 8192);

    // A decode asks the reader for one chunk at least.
    EXPECT_EQ(fake.decoder.decode(out.data(), 100), 1152);
    EXPECT_TRUE(isFakeAudio(out.data(), 1152, 0));

    // -4410 from a position above 0: the reader goes to 0, then silence comes first.
    ASSERT_TRUE(fake.decoder.seekExact(-4410));
    EXPECT_EQ(fake.decoder.positionFrames(), -4410);
    ASSERT_EQ(fake.decoder.decode(out.data(), 4096), 4096);
    EXPECT_TRUE(isSilent(out.data(), 4096));
    ASSERT_EQ(fake.decoder.decode(out.data(), 4096), 4096);
    EXPECT_TRUE(isSilent(out.data(), 314));
    EXPECT_TRUE(isFakeAudio(out.data() + 2 * 314, 4096 - 314, 0));
    EXPECT_EQ(fake.decoder.positionFrames(), 4096 - 314);
}

// A reader delivers a whole chunk however few frames it is asked for. After
// leading silence the room left (of max(asked, chunk) frames) may not hold one:
// the silence then comes alone, and the audio with the next decode.
TEST(FileDecoderDecode, LeadingSilenceLeavesRoomForAWholeChunk) {
    struct Case {
        int32_t seek;   // a negative frame: that much silence first
        int32_t asked;  // frames asked
        std::vector<int32_t> results;  // of the decodes, in order
    };
    // Trace of the first case: room is max(1152, 1152) = 1152. After 100 frames of silence, 1052
    // frames remain, fewer than a chunk, so the decode returns 100. With 1252 asked, 100 + 1152
    // fits, and one decode returns both.
    const Case cases[] = {
        {-100, 1152, {100, 1152}},   // 1,052 frames left: no room for a chunk
        {-100, 1, {100, 1152}},      // asked below a chunk: raised to one
        {-100, 1252, {1252}},        // room for the silence and a chunk
        {-1151, 1152, {1151, 1152}},
        {-1152, 1152, {1152, 1152}},  // silence alone, as before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seek) + ", " + std::to_string(c.asked));
        FakeDecoder fake;
        ASSERT_EQ(fake.open(), DecoderOk);
        ASSERT_TRUE(fake.decoder.seekExact(c.seek));
        // Whatever it is asked, the reader gives a whole chunk.
        for (int i = 0; i < 4; ++i) fake.script.steps.push_back({CodecDone, 1152});
        // Samples past the room keep this pattern unless the decode writes beyond max(asked,
        // chunk) frames.
        constexpr int16_t canary = 0x5A5A;
        int32_t position = c.seek;
        for (int32_t expected : c.results) {
            const int32_t room = std::max(c.asked, 1152);
            std::vector<int16_t> out(2 * size_t(room) + 64, canary);
            const int32_t n = fake.decoder.decode(out.data(), c.asked);
            ASSERT_EQ(n, expected);
            for (size_t k = 2 * size_t(room); k < out.size(); ++k) ASSERT_EQ(out[k], canary) << "written past the room";
            // The silent part of this result: with position -100 and n 100 it is 100 frames. Once
            // position reaches 0 it is 0, and all n frames are audio.
            const int32_t silent = std::max(0, std::min(n, -position));
            EXPECT_TRUE(isSilent(out.data(), silent));
            // Audio resumes at frame max(0, position), so it continues from where the previous
            // result stopped.
            EXPECT_TRUE(isFakeAudio(out.data() + 2 * silent, n - silent, std::max(0, position)));
            position += n;
        }
        EXPECT_EQ(fake.decoder.positionFrames(), position);
    }
}

// A stated length 1000 frames above the 44100 decodable ones is brought down to 44100 once the end
// is reached. One 5000 frames above keeps its stated 49100. In every case the decode itself stops
// at 44100 frames with 0.
TEST(FileDecoderDecode, StatedDurationAgainstTheDecodableAudio) {
    struct Case {
        int32_t tooLong;
        int32_t durationAfter;
    };
    for (const Case c : {Case{1000, 44100}, Case{5000, 49100}, Case{0, 44100}}) {
        SCOPED_TRACE(c.tooLong);
        FakeDecoder fake;
        fake.script.audioFrames = 44100;
        fake.script.duration = 44100 + c.tooLong;
        ASSERT_EQ(fake.open(), DecoderOk);
        int32_t status = 1;
        const auto all = qt::test::decodeRest(fake.decoder, 4096, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(all.size(), 2u * 44100);
        EXPECT_EQ(fake.decoder.durationFrames(), c.durationAfter);
    }
}

TEST(FileDecoderDecode, SeeksAtOrPastTheDurationKeepThePosition) {
    FakeDecoder fake;
    ASSERT_EQ(fake.open(), DecoderOk);
    std::vector<int16_t> out(2 * 8192);
    ASSERT_EQ(fake.decoder.decode(out.data(), 2000), 2000);
    const size_t seeksBefore = fake.script.seeks.size();
    // 44100 is the default duration, so each of these frames is at or past the end. Both kinds of
    // seek report success without reaching the reader.
    for (int32_t frame : {44100, 44101, INT32_MAX}) {
        EXPECT_TRUE(fake.decoder.seek(frame));
        EXPECT_TRUE(fake.decoder.seekExact(frame));
    }
    EXPECT_EQ(fake.script.seeks.size(), seeksBefore) << "the reader was asked";
    EXPECT_EQ(fake.decoder.positionFrames(), 2000);
    ASSERT_EQ(fake.decoder.decode(out.data(), 1152), 1152);
    EXPECT_TRUE(isFakeAudio(out.data(), 1152, 2000));
    // An ordinary seek goes to the reader's boundary; an exact one to the frame.
    EXPECT_TRUE(fake.decoder.seek(5000));
    // An ordinary seek lands on a chunk boundary: 5000 % 1152 = 392, so the position becomes 4608.
    EXPECT_EQ(fake.decoder.positionFrames(), 5000 - 5000 % 1152);
    EXPECT_TRUE(fake.decoder.seekExact(5000));
    EXPECT_EQ(fake.decoder.positionFrames(), 5000);
}

TEST(FileDecoderDecode, ReaderResultsAsDecodeResults) {
    struct Case {
        const char* what;
        int32_t result;
        int32_t frames;
        int32_t returned;
        bool atEnd;
    };
    // How each reader result maps to a decode result. Buffering with no frames waits (-1). Result
    // -6 gives -2. An error gives -3 even when it came with frames, and those frames are not
    // returned. Done with no frames counts as the end.
    const Case cases[] = {
        {"end with frames", CodecEndOfStream, 500, 500, true},
        {"end without frames", CodecEndOfStream, 0, 0, true},
        {"done with frames", CodecDone, 1152, 1152, false},
        {"done without frames", CodecDone, 0, 0, true},
        {"buffering with frames", CodecBuffering, 300, 300, false},
        {"buffering without frames", CodecBuffering, 0, -1, false},
        {"download attempts used up", -6, 0, -2, false},
        {"error", CodecError, 0, -3, false},
        {"error after frames", CodecError, 100, -3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDecoder fake;
        ASSERT_EQ(fake.open(), DecoderOk);
        fake.script.steps.push_back({c.result, c.frames});
        std::vector<int16_t> out(2 * 4096);
        EXPECT_EQ(fake.decoder.decode(out.data(), 1152), c.returned);
        EXPECT_EQ(fake.decoder.internals->atEnd, c.atEnd);
        // After the end, decode answers 0 without asking the reader again.
        const size_t calls = fake.script.decodes.size();
        if (c.atEnd) {
            EXPECT_EQ(fake.decoder.decode(out.data(), 1152), 0);
            EXPECT_EQ(fake.script.decodes.size(), calls);
        }
    }
}

TEST(FileDecoderDecode, MetadataOnlyOpensDoNotDecodeOrSeek) {
    FakeDecoder fake;
    ASSERT_EQ(fake.open(true), DecoderOk);
    EXPECT_EQ(fake.decoder.durationFrames(), 44100);
    EXPECT_EQ(fake.decoder.sampleRate(), 44100u);
    std::vector<int16_t> out(2 * 4096);
    // A metadata-only open can report duration and rate, but decoding fails with -3. The reader's
    // decode and seek are never called.
    EXPECT_EQ(fake.decoder.decode(out.data(), 1152), -3);
    EXPECT_FALSE(fake.decoder.seek(100));
    EXPECT_FALSE(fake.decoder.seekExact(100));
    EXPECT_TRUE(fake.script.decodes.empty());
    EXPECT_TRUE(fake.script.seeks.empty());

    // The same for a WAV and for raw PCM.
    const std::vector<int16_t> frames = qt::test::rampFrames(1000);
    const auto wav = qt::test::wavBytes(frames);
    MemoryAudio* encoded = MemoryAudio::create(1, 0, int64_t(wav.size()), true);
    qt::test::appendCopy(encoded, wav.data(), wav.size(), wav.size());
    MemoryAudio* raw = MemoryAudio::create(1, 44100, 1000, true);
    // 1000 frames of 16-bit stereo: frames.size() * 2 = 4000 bytes.
    qt::test::appendCopy(raw, frames.data(), frames.size() * 2, 1000);
    for (MemoryAudio* object : {encoded, raw}) {
        FileDecoder decoder;
        ASSERT_EQ(decoder.openMemoryObject(object, true), DecoderOk);
        EXPECT_EQ(decoder.durationFrames(), 1000);
        EXPECT_EQ(decoder.decode(out.data(), 1024), -3);
        EXPECT_FALSE(decoder.seekExact(10));
    }
    // Released only here, after each loop's decoder has been destroyed.
    MemoryAudio::releaseAndFree(encoded);
    MemoryAudio::releaseAndFree(raw);
}

TEST(FileDecoderDecode, ADecodeRepeatsASeekWhoseBytesWereMissing) {
    const std::vector<int16_t> frames = qt::test::rampFrames(20000);
    qt::test::CraftedDecoder crafted(qt::test::wavBytes(frames));
    qt::test::FakeByteSource& source = crafted.source;
    FileDecoder& decoder = crafted.decoder;
    ASSERT_EQ(crafted.open(), DecoderOk);
    source.complete = false;
    source.loading = true;
    // Only the 44-byte header and the first 1000 frames, at 4 bytes each, can be read. Seeking to
    // 5000 would need byte 44 + 20000, so the seek fails and the position reads INT32_MAX.
    source.readableLimit = 44 + 1000 * 4;
    EXPECT_FALSE(decoder.seekExact(5000));
    EXPECT_EQ(decoder.positionFrames(), INT32_MAX);
    std::vector<int16_t> out(2 * 4096);
    // The failed seek is still pending, so the decode waits rather than returning audio.
    EXPECT_EQ(decoder.decode(out.data(), 1024), -1);
    source.readableLimit = INT64_MAX;
    source.complete = true;
    source.loading = false;
    // With every byte readable, the decode repeats the seek and delivers frames 5000 to 6023.
    // Those start at sample 10000 of the interleaved ramp.
    ASSERT_EQ(decoder.decode(out.data(), 1024), 1024);
    EXPECT_EQ(decoder.positionFrames(), 6024);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2048, frames.begin() + 10000));
}

TEST(FileDecoderDecode, WholeFileIntoMemory) {
    const std::vector<int16_t> frames = qt::test::rampFrames(100000);
    const auto wav = qt::test::wavBytes(frames, 2, 32000);
    void* block = std::malloc(wav.size());
    std::memcpy(block, wav.data(), wav.size());
    MemoryAudio* pcm = FileDecoder::decodeWholeFile(block, int32_t(wav.size()));
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(MemoryAudio::sampleRate(pcm), 32000u);
    ASSERT_EQ(MemoryAudio::size(pcm), 100000u);
    EXPECT_EQ(std::memcmp(MemoryAudio::data(pcm), frames.data(), frames.size() * 2), 0);

    FileDecoder decoder;
    ASSERT_EQ(decoder.openMemoryObject(pcm, false), DecoderOk);  // the decoder owns it now (count 0)
    EXPECT_EQ(decoder.formatKind(), 3);
    // PCM from memory is delivered in chunks of 4096 frames.
    EXPECT_EQ(decoder.framesPerChunk(), 4096u);
    EXPECT_EQ(decoder.durationFrames(), 100000);
    EXPECT_EQ(qt::test::decodeRest(decoder, 4096), frames);

    // No duration, not a file, an empty block: nothing comes back, nothing leaks.
    FakeCodecScript unknown;
    unknown.duration = 0;
    unknown.audioFrames = 5000;
    ScopedCodecSlot slot(0, &unknown, 0);
    for (size_t bytes : {size_t(4096), size_t(0)}) {
        // One byte more than bytes, so even the empty case gets a non-zero malloc to fill.
        void* other = std::malloc(bytes + 1);
        std::memset(other, 0x11, bytes + 1);
        EXPECT_EQ(FileDecoder::decodeWholeFile(other, int32_t(bytes)), nullptr);
    }
    EXPECT_EQ(FileDecoder::decodeWholeFile(nullptr, 100), nullptr);
}

TEST(FileDecoderDecode, DecodeAndSeekAllocateNothingAfterTheFirstDecode) {
    const std::vector<int16_t> frames = qt::test::rampFrames(200000);
    const auto dir = qt::test::scratchDir();
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path.string();
    };
    const std::string wav = write("a.wav", qt::test::wavBytes(frames));
    const std::string aiff = write("a.aiff", qt::test::aiffBytes(frames));
    MemoryAudio* raw = MemoryAudio::create(1, 44100, 200000, true);
    qt::test::appendCopy(raw, frames.data(), 100000 * 4, 100000);
    // The second half starts at sample 200000, which is frame 100000, so the raw object holds the
    // same 200000 frames as the files.
    qt::test::appendCopy(raw, frames.data() + 200000, 100000 * 4, 100000);
    const std::string rawUrl = qt::test::memoryUrl(MemoryAudio::rawPcmPrefix, raw);

    for (const std::string& path : {wav, aiff, rawUrl}) {
        SCOPED_TRACE(path);
        FileDecoder decoder;
        ASSERT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        // Room for the 40000-frame decode in the loop below, plus slack for a reader's whole
        // chunk.
        std::vector<int16_t> out(2 * 40000 + 8192);
        // The first decode happens outside the counted scope, so buffers made on it are not
        // counted.
        ASSERT_GT(decoder.decode(out.data(), 4096), 0);
        size_t allocations;
        {
            qt::test::AllocationScope scope;
            // The targets cover a far seek, a seek near the start, one near the end, a middle one
            // and a negative frame that brings leading silence. After each, the three decodes ask
            // for 1024, 40000 and 1024 frames.
            for (int32_t frame : {150000, 3, 199000, 77777, -500})
                if (decoder.seekExact(frame))
                    for (int i = 0; i < 3; ++i) decoder.decode(out.data(), i == 1 ? 40000 : 1024);
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u);
        // The decoder still decodes correctly after the counted work: frame 77777 starts at sample
        // 2 * 77777.
        ASSERT_TRUE(decoder.seekExact(77777));
        ASSERT_EQ(decoder.decode(out.data(), 1024), 1024);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2048, frames.begin() + 2 * 77777));
    }
    MemoryAudio::releaseAndFree(raw);
}

}  // namespace
