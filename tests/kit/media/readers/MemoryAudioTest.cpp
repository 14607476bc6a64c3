// In-memory audio: the object, its registry and lifetime, the cursor, and the
// raw PCM reader (decode, seek, silence searches) over single-block, chained
// and growing objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/RawPcmReader.h"
#include "support/AllocationCounter.h"
#include "tests/kit/media/MediaTestSupport.h"

using namespace Quarrytone;
using qt::test::appendCopy;
using qt::test::memoryUrl;

namespace {

// Frames that differ everywhere: left = i, right = -i (wrapping).
std::vector<int16_t> rampFrames(int32_t frames, int32_t start = 0) {
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        // The right channel is -3 times the index, truncated to 16 bits. For example, frame 5 is
        // (5, -15), so swapped channels or shifted frames never match by chance. Past frame 10922,
        // the right value wraps.
        pcm[size_t(i) * 2] = int16_t(start + i);
        pcm[size_t(i) * 2 + 1] = int16_t(-(start + i) * 3);
    }
    return pcm;
}

std::string rawUrl(const void* object) { return memoryUrl(MemoryAudio::rawPcmPrefix, object); }

// A raw PCM object at `rate` holding `pcm` in blocks of the given frame counts.
MemoryAudio* pcmObject(const std::vector<int16_t>& pcm, const std::vector<int32_t>& blocks, int64_t count,
                       int64_t rate, int64_t size, bool complete) {
    // Each block is copied with its byte count (4 per frame) and its frame count. The blocks'
    // frame counts should add up to at most the frames in `pcm`.
    MemoryAudio* object = MemoryAudio::create(count, rate, size, complete);
    size_t at = 0;
    for (int32_t frames : blocks) {
        appendCopy(object, pcm.data() + at * 2, size_t(frames) * 4, uint64_t(frames));
        at += size_t(frames);
    }
    return object;
}

// A single-block object of `frames` frames of `pcm`.
MemoryAudio* singleBlock(const std::vector<int16_t>& pcm, int64_t count, int64_t rate) {
    const int32_t frames = int32_t(pcm.size() / 2);
    // `createWithData` starts with the size in bytes (`frames * 4`). The `setSize` call below
    // turns it into frames.
    MemoryAudio* object = MemoryAudio::createWithData(count, rate, uint64_t(frames) * 4);
    std::memcpy(MemoryAudio::data(object), pcm.data(), size_t(frames) * 4);
    MemoryAudio::setSize(object, frames);
    return object;
}

// Decodes until the reader answers 0 or less, in calls of `chunk` frames.
std::vector<int16_t> decodeAll(RawPcmReader& reader, int32_t chunk, int32_t* last = nullptr) {
    std::vector<int16_t> out;
    std::vector<int16_t> buffer(size_t(chunk) * 2);
    // The loop is capped so that a reader that never ends cannot hang the test.
    for (int guard = 0; guard < 1000000; ++guard) {
        const int32_t n = reader.decode(buffer.data(), chunk);
        // 0 means the end, -1 means waiting for more frames, and -3 means nothing to read. `last`
        // records which one stopped the loop.
        if (n <= 0) {
            if (last) *last = n;
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + size_t(n) * 2);
    }
    return out;
}

}  // namespace

// ---- the object and its registry ------------------------------------------------

TEST(MemoryAudio, FieldsCountsAndTheSingleBlockMark) {
    // The size has bit 32 set plus 7. `size()` keeps only the low 32 bits, so it reads 7.
    MemoryAudio* plain = MemoryAudio::create(2, 44100, (int64_t(1) << 32) + 7, true);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->reserved, 0u);
    EXPECT_EQ(plain->completeFlag.load(), 1u);
    EXPECT_EQ(plain->chain.load(), nullptr);
    EXPECT_EQ(MemoryAudio::size(plain), 7u);  // the low 32 bits
    EXPECT_EQ(MemoryAudio::sampleRate(plain), 44100u);
    EXPECT_EQ(MemoryAudio::data(plain), nullptr);
    EXPECT_TRUE(MemoryAudio::isLive(plain));
    // `create` set the count to 2, so one retain makes 3. Three releases bring it to 0, yet the
    // object stays live because plain `release` never frees.
    MemoryAudio::retain(plain);
    EXPECT_EQ(plain->referenceCount.load(), 3);
    MemoryAudio::release(plain);
    MemoryAudio::release(plain);
    MemoryAudio::release(plain);
    EXPECT_EQ(plain->referenceCount.load(), 0);
    EXPECT_TRUE(MemoryAudio::isLive(plain));  // release frees nothing

    // A data area of 1000 bytes follows the 48-byte header. The object counts as complete at once,
    // with its size in bytes until someone sets it in frames.
    MemoryAudio* area = MemoryAudio::createWithData(1, 0, 1000);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->reserved, 1000u);
    EXPECT_EQ(MemoryAudio::size(area), 1000u);
    EXPECT_EQ(area->completeFlag.load(), 1u);
    EXPECT_EQ(static_cast<uint8_t*>(MemoryAudio::data(area)) - reinterpret_cast<uint8_t*>(area), 48);

    // Null objects are ignored everywhere.
    MemoryAudio::retain(nullptr);
    MemoryAudio::release(nullptr);
    MemoryAudio::markComplete(nullptr);
    MemoryAudio::setSize(nullptr, 5);
    EXPECT_EQ(MemoryAudio::size(nullptr), 0u);
    EXPECT_EQ(MemoryAudio::sampleRate(nullptr), 0u);
    int dummy = 0;
    EXPECT_FALSE(MemoryAudio::append(nullptr, &dummy, 1));
    // A null data pointer is refused even for a live object, so callers must pass a real block
    // even when it is empty.
    EXPECT_FALSE(MemoryAudio::append(plain, nullptr, 1));

    // The holder that takes the count from 1 to 0 frees.
    MemoryAudio::retain(plain);
    MemoryAudio::releaseAndFree(plain);
    EXPECT_FALSE(MemoryAudio::isLive(plain));
    MemoryAudio::releaseAndFree(area);
    EXPECT_FALSE(MemoryAudio::isLive(area));
}

TEST(MemoryAudio, AddressesFromTextReachOnlyLiveObjects) {
    MemoryAudio* live = MemoryAudio::create(1, 44100, 0, true);
    // This is a zeroed allocation of header size that was never created as an object. Lookups by
    // its address must fail.
    void* stranger = std::malloc(48);
    std::memset(stranger, 0, 48);
    MemoryAudio* gone = MemoryAudio::create(1, 44100, 0, true);
    MemoryAudio::releaseAndFree(gone);

    // The same address is written in decimal, hex (`0x`) and octal (leading `0`). `retainLive`
    // must parse all three forms.
    char decimal[40], hex[40], octal[40];
    const auto value = static_cast<unsigned long long>(uintptr_t(live));
    std::snprintf(decimal, sizeof decimal, "%llu", value);
    std::snprintf(hex, sizeof hex, "0x%llx", value);
    std::snprintf(octal, sizeof octal, "0%llo", value);
    for (const char* text : {decimal, hex, octal}) {
        MemoryAudio* found = MemoryAudio::retainLive(text);
        EXPECT_EQ(found, live) << text;
        if (found) MemoryAudio::release(found);
    }
    const std::string strangerText = std::to_string(uintptr_t(stranger));
    const std::string goneText = std::to_string(uintptr_t(gone));
    for (const char* text : {"0", "", "junk", "99999999999999999999999", "-99999999999999999999999", "0x",
                             strangerText.c_str(), goneText.c_str()}) {
        EXPECT_EQ(MemoryAudio::retainLive(text), nullptr) << text;
    }
    EXPECT_EQ(MemoryAudio::retainLive(nullptr), nullptr);
    // Each successful lookup retained the object once and was released again, so the count is back
    // at its creation value of 1.
    EXPECT_EQ(live->referenceCount.load(), 1);
    std::free(stranger);
    MemoryAudio::releaseAndFree(live);
}

TEST(MemoryAudio, TheCursorFollowsGrowthAndSize) {
    const std::vector<int16_t> pcm = rampFrames(1000);
    MemoryAudio* object = MemoryAudio::create(1, 48000, 0, false);
    MemoryAudioCursor cursor;
    // This attaches 4 bytes per unit and retains the object, taking its count from 1 to 2.
    cursor.attach(4, object);
    EXPECT_EQ(object->referenceCount.load(), 2);
    EXPECT_EQ(cursor.sampleRate, 48000u);
    EXPECT_DOUBLE_EQ(cursor.secondsPerUnit, 1.0 / 48000.0);
    EXPECT_EQ(cursor.head, nullptr);
    EXPECT_EQ(cursor.unitsPresent, 0);
    EXPECT_EQ(cursor.bufferedFraction, 0.0f);

    appendCopy(object, pcm.data(), 400 * 4, 400);
    cursor.refresh();
    EXPECT_EQ(cursor.unitsPresent, 400);
    EXPECT_EQ(cursor.durationUnits, 400);  // no size yet: what is there
    EXPECT_EQ(cursor.bufferedFraction, 0.0f);  // keeps its value without a size

    MemoryAudio::setSize(object, 1000);
    // An empty block goes into the chain like any other block. The cursor must step over it when
    // counting.
    appendCopy(object, pcm.data() + 800, 0, 0);  // a block of size 0
    appendCopy(object, pcm.data() + 800, 100 * 4, 100);
    cursor.refresh();
    EXPECT_EQ(cursor.unitsPresent, 500);
    EXPECT_EQ(cursor.durationUnits, 1000);
    EXPECT_DOUBLE_EQ(cursor.durationSeconds, 1000.0 / 48000.0);
    // The cursor counts 400 + 0 + 100 = 500 units present against a size of 1000, so the buffered
    // fraction is 0.5.
    EXPECT_FLOAT_EQ(cursor.bufferedFraction, 0.5f);
    EXPECT_EQ(cursor.complete, 0);
    // Each node knows its predecessor from the moment it was appended.
    EXPECT_EQ(cursor.tail->prev->prev, cursor.head);

    MemoryAudio::setSize(object, 250);  // fewer than present: the fraction stops at 1
    cursor.refresh();
    // With a size of 250 below the 500 frames present, the duration takes the 500 present and the
    // fraction is clamped to 1.
    EXPECT_EQ(cursor.durationUnits, 500);
    EXPECT_EQ(cursor.bufferedFraction, 1.0f);
    MemoryAudio::setSize(object, 1000);
    MemoryAudio::markComplete(object);
    cursor.refresh();
    EXPECT_EQ(cursor.complete, 1);
    EXPECT_EQ(cursor.bufferedFraction, 1.0f);

    // Re-attaching the held object keeps it; detaching drops one reference.
    cursor.attach(4, object);
    // Attaching the object already held takes no second reference, so the count stays at 2.
    EXPECT_EQ(object->referenceCount.load(), 2);
    EXPECT_EQ(cursor.unitsPresent, 500);
    // Attaching null detaches: it drops the cursor's reference and clears the rate and the bytes
    // per unit.
    cursor.attach(0, nullptr);
    EXPECT_EQ(object->referenceCount.load(), 1);
    EXPECT_EQ(cursor.sampleRate, 0u);
    EXPECT_EQ(cursor.bytesPerUnit, 0);
    MemoryAudio::releaseAndFree(object);
}

// ---- the raw PCM reader: the edge cases in one table of scenes --------------------

TEST(RawPcmReader, ASingleBlockOfOneSecond) {
    const std::vector<int16_t> pcm = rampFrames(44100);
    MemoryAudio* object = singleBlock(pcm, 1, 44100);
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    EXPECT_EQ(reader.cursor->durationUnits, 44100);
    EXPECT_DOUBLE_EQ(reader.cursor->durationSeconds, 1.0);
    EXPECT_EQ(reader.cursor->bufferedFraction, 1.0f);
    // A single-block object is read through a node inside the cursor itself, not through a chain
    // of blocks.
    EXPECT_EQ(reader.cursor->head, &reader.cursor->own);
    int32_t last = 1;
    EXPECT_EQ(decodeAll(reader, 4096, &last), pcm);
    EXPECT_EQ(last, 0);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(RawPcmReader, AGrowingObjectDeliversWhatIsThereThenWaitsThenEnds) {
    const std::vector<int16_t> pcm = rampFrames(250);
    // 250 frames are present against a size of 1000 and the object is not complete, so the
    // fraction is 0.25.
    MemoryAudio* object = pcmObject(pcm, {250}, 1, 44100, 1000, false);
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    EXPECT_FLOAT_EQ(reader.cursor->bufferedFraction, 0.25f);
    std::vector<int16_t> out(400 * 2);
    // 400 frames are asked for, and only the 250 present come back.
    ASSERT_EQ(reader.decode(out.data(), 400), 250);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), out.begin()));
    // The reader keeps answering -1 while frames are missing and the object is incomplete. Once it
    // is marked complete, the answer becomes 0.
    EXPECT_EQ(reader.decode(out.data(), 400), -1);
    EXPECT_EQ(reader.decode(out.data(), 400), -1);
    MemoryAudio::markComplete(object);
    EXPECT_EQ(reader.decode(out.data(), 400), 0);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(RawPcmReader, SilenceBeforeFrameZero) {
    // The ramp starts at 1, so frame 0 is (1, -3) and cannot be confused with the silence before
    // it.
    const std::vector<int16_t> pcm = rampFrames(100, 1);
    MemoryAudio* object = pcmObject(pcm, {30, 70}, 1, 44100, 100, true);
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    // Seeking before frame 0 is allowed. Decoding from there yields silent frames until position 0
    // is reached.
    ASSERT_TRUE(reader.seek(-10));
    // The buffer is pre-filled with 7s, so the zeros checked below must have been written by the
    // decoder.
    std::vector<int16_t> out(20 * 2, 7);
    ASSERT_EQ(reader.decode(out.data(), 4), 4);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 8, [](int16_t s) { return s == 0; }));
    EXPECT_EQ(reader.positionFrames, -6);
    // From position -6, the 10 frames are 6 silent ones (12 zero samples) followed by frames 0 to
    // 3 (8 samples). The position ends at -6 + 10 = 4.
    ASSERT_EQ(reader.decode(out.data(), 10), 10);  // 6 silent frames, then frames 0..3
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 12, [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::equal(out.begin() + 12, out.begin() + 20, pcm.begin()));
    EXPECT_EQ(reader.positionFrames, 4);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(RawPcmReader, SeeksInsideWhatIsPresent) {
    const std::vector<int16_t> pcm = rampFrames(250);
    // The blocks are 100, 0 and 150 frames of a declared 1000, and the object is not complete. So
    // frames 0 to 249 can be reached and nothing beyond.
    MemoryAudio* object = pcmObject(pcm, {100, 0, 150}, 1, 44100, 1000, false);
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    // Seeking to 250, the first frame not yet present, succeeds but lands on 249. Seeking to 251
    // fails and leaves the position where it was.
    EXPECT_TRUE(reader.seek(250));  // the first frame not yet present: one frame early
    EXPECT_EQ(reader.positionFrames, 249);
    EXPECT_FALSE(reader.seek(251));
    EXPECT_EQ(reader.positionFrames, 249);
    EXPECT_TRUE(reader.seek(1000));  // at the known duration: true, and no move
    EXPECT_EQ(reader.positionFrames, 249);
    // Frame 120 lies in the third block: 120 - 100 = 20 frames in, which is sample 240 of the flat
    // array.
    ASSERT_TRUE(reader.seek(120));
    std::vector<int16_t> out(10 * 2);
    ASSERT_EQ(reader.decode(out.data(), 10), 10);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), pcm.begin() + 240));
    // From frame 99, a 10-frame read takes one frame from the first block, skips the empty block,
    // and takes 9 frames from the third.
    ASSERT_TRUE(reader.seek(99));  // the last frame of the first block
    ASSERT_EQ(reader.decode(out.data(), 10), 10);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), pcm.begin() + 198));
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(RawPcmReader, DecodeAndSeekAcrossBlocksEqualTheFlatFrames) {
    const int32_t total = 20000;
    const std::vector<int16_t> pcm = rampFrames(total);
    std::mt19937 rng(5);
    std::vector<int32_t> blocks;
    for (int32_t left = total; left > 0;) {
        // About one block in five is empty, and the others are 1 to 3000 frames. The last block is
        // clamped to what remains, so the frame counts add up to exactly `total`.
        const int32_t n = rng() % 5 == 0 ? 0 : std::min<int32_t>(left, 1 + int32_t(rng() % 3000));
        blocks.push_back(n);
        left -= n;
    }
    MemoryAudio* object = pcmObject(pcm, blocks, 1, 96000, total, true);
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    EXPECT_EQ(decodeAll(reader, 1 + int32_t(rng() % 5000)), pcm);
    std::vector<int16_t> out(4096 * 2);
    for (int i = 0; i < 200; ++i) {
        const int32_t target = int32_t(rng() % total);
        const int32_t frames = 1 + int32_t(rng() % 4096);
        ASSERT_TRUE(reader.seek(target));
        // A read near the end is cut short. For example, a target of 19000 with a request of 4000
        // returns 1000 frames.
        const int32_t expected = std::min(frames, total - target);
        ASSERT_EQ(reader.decode(out.data(), frames), expected) << "seek " << target;
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + size_t(expected) * 2, pcm.begin() + size_t(target) * 2))
            << "seek " << target;
    }
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(RawPcmReader, SilenceSearches) {
    // Frames 0..4999 silent, 5000..9000 audible (9000 at 8231), then 8230 and
    // quieter up to the end: thresholds 32 (default) and 8230 (-12 dB).
    const int32_t total = 12000;
    // Audible means a sample's magnitude above the threshold in either channel. With the default
    // 32, frame 10000 (33) is audible and frame 10001 (-32) is not. With 8230, frame 9000 (8231)
    // is audible and frames 9001 to 9999 (-8230) are not.
    std::vector<int16_t> pcm(size_t(total) * 2, 0);
    for (int32_t i = 5000; i < 9000; ++i) pcm[size_t(i) * 2] = 20000;
    pcm[size_t(9000) * 2 + 1] = 8231;
    for (int32_t i = 9001; i < 10000; ++i) pcm[size_t(i) * 2] = -8230;
    pcm[size_t(10000) * 2] = 33;
    pcm[size_t(10001) * 2 + 1] = -32;
    MemoryAudio* object = pcmObject(pcm, {3000, 0, 4000, 5000}, 1, 44100, total, true);
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    ASSERT_TRUE(reader.seek(123));

    // A threshold of 0 dB or above gives the default 32. A very low threshold gives 0, so any
    // non-zero sample counts as sound.
    EXPECT_EQ(silenceThreshold(0), 32);
    EXPECT_EQ(silenceThreshold(5), 32);
    EXPECT_EQ(silenceThreshold(-12), 8230);
    EXPECT_EQ(silenceThreshold(-1000), 0);

    struct Case {
        bool end;
        int32_t limit, thresholdDb, expected;
    } cases[] = {
        {false, 0, 0, 5000},         {false, 4000, 0, 4000},      {false, 5001, 0, 5000},
        {false, 99999, -12, 5000},   {true, 0, -12, 9000},        {true, 0, 0, 10000},
        {true, 1000, -12, 10999},    {true, 0, -200, 10001},  // threshold 0: any non-zero sample
    };
    // A limit caps how many frames a search looks at. From the start with limit 4000, it gives up
    // at frame 4000. From the end with limit 1000, it looks at frames 11000 to 11999, finds
    // nothing above 8230, and returns 10999, the frame just before its range.
    for (const Case& c : cases) {
        const int32_t got = c.end ? reader.findSoundEnd(c.limit, c.thresholdDb)
                                  : reader.findSoundStart(c.limit, c.thresholdDb);
        EXPECT_EQ(got, c.expected) << (c.end ? "end" : "start") << " limit " << c.limit << " dB "
                                   << c.thresholdDb;
    }
    EXPECT_EQ(reader.positionFrames, 123);  // the searches leave the position alone
    reader.close();
    MemoryAudio::releaseAndFree(object);

    // -32768 is the loudest sample; nothing audible at all gives the counts.
    std::vector<int16_t> quiet(200 * 2, 0);
    // A single sample of -32768 at frame 100 must be found by both searches with a threshold of 0.
    quiet[100 * 2 + 1] = -32768;
    object = pcmObject(quiet, {200}, 1, 44100, 200, true);
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    EXPECT_EQ(reader.findSoundStart(0, -200), 100);
    EXPECT_EQ(reader.findSoundEnd(0, -200), 100);
    quiet[100 * 2 + 1] = 0;
    // `pcmObject` copied the samples into its block, so the test overwrites the single block in
    // place to make the object wholly silent.
    std::memcpy(object->chain.load()->data, quiet.data(), quiet.size() * 2);
    // With no audible frame, the start search returns the frame count (200) and the end search
    // returns -1. With limit 50, the end search returns 200 - 50 - 1 = 149.
    EXPECT_EQ(reader.findSoundStart(0, 0), 200);
    EXPECT_EQ(reader.findSoundEnd(0, 0), -1);
    EXPECT_EQ(reader.findSoundEnd(50, 0), 149);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(RawPcmReader, OpenAcceptsOnlyLiveObjectsAtPlayableRates) {
    const std::vector<int16_t> pcm = rampFrames(16);
    struct Case {
        int64_t rate;
        bool opens;
    } rates[] = {{8191, false}, {8192, true}, {44100, true}, {384000, true}, {384001, false}, {0, false}};
    RawPcmReader reader;
    for (const Case& c : rates) {
        MemoryAudio* object = pcmObject(pcm, {16}, 1, c.rate, 16, true);
        EXPECT_EQ(reader.open(rawUrl(object).c_str()), c.opens) << c.rate;
        EXPECT_EQ(reader.isOpen, c.opens ? 1 : 0) << c.rate;
        reader.close();
        // Whether the open succeeded or was refused, closing leaves only the creator's reference.
        EXPECT_EQ(object->referenceCount.load(), 1) << c.rate;
        MemoryAudio::releaseAndFree(object);
    }

    MemoryAudio* live = pcmObject(pcm, {16}, 1, 44100, 16, true);
    const auto value = static_cast<unsigned long long>(uintptr_t(live));
    char hex[64], octal[64];
    // The prefix is matched without regard to case, and the address may also be given in hex or
    // octal.
    std::snprintf(hex, sizeof hex, "memory://raw_pcm_16.0x%llx", value);
    std::snprintf(octal, sizeof octal, "MEMORY://RAW_PCM_16.0%llo", value);
    for (const std::string& url : {rawUrl(live), std::string(hex), std::string(octal)}) {
        // The same reader opens the same object three times in a row. The count checked later
        // shows these reopens do not pile up references.
        EXPECT_TRUE(reader.open(url.c_str())) << url;
    }
    void* stranger = std::malloc(48);
    std::memset(stranger, 0, 48);
    const std::string refused[] = {
        memoryUrl(MemoryAudio::audioFilePrefix, live), "memory://raw_pcm_16.0",
        "memory://raw_pcm_16.99999999999999999999999", "memory://raw_pcm_16.junk", rawUrl(stranger), "",
    };
    for (const std::string& url : refused) {
        EXPECT_FALSE(reader.open(url.c_str())) << url;
        // A refused open leaves the reader closed and releases whatever it held before.
        EXPECT_EQ(reader.isOpen, 0) << url;
    }
    EXPECT_FALSE(reader.open(nullptr));
    int16_t out[8];
    // Decoding on a closed reader answers -3, not 0. The end (0) and waiting (-1) answers are kept
    // for open readers.
    EXPECT_EQ(reader.decode(out, 2), -3);  // closed
    EXPECT_EQ(live->referenceCount.load(), 1);
    std::free(stranger);
    MemoryAudio::releaseAndFree(live);
}

TEST(RawPcmReader, ReopeningTheHeldObjectAndFreeingAtTheLastClose) {
    const std::vector<int16_t> pcm = rampFrames(500);
    // With count 0, the reader's own reference is the only one, so closing the reader must free
    // the object.
    MemoryAudio* object = pcmObject(pcm, {200, 300}, 0, 44100, 500, true);  // owned by its reader
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    std::vector<int16_t> out(100 * 2);
    ASSERT_EQ(reader.decode(out.data(), 100), 100);
    // Reopening retains the object again before dropping the old reference, so the count never
    // reaches 0 on the way. The position starts over at 0.
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));  // count 1 -> takes a 2nd -> drops the 1st
    EXPECT_EQ(reader.positionFrames, 0);
    EXPECT_EQ(decodeAll(reader, 128), pcm);
    EXPECT_TRUE(MemoryAudio::isLive(object));
    reader.close();  // the last holder: blocks and header are freed (LSan checks)
    EXPECT_FALSE(MemoryAudio::isLive(object));
}

TEST(RawPcmReader, ObjectsWithoutDataReadNothingPastTheirMemory) {
    // A complete header without blocks (and without the single-block mark).
    MemoryAudio* headerOnly = MemoryAudio::create(1, 44100, 5000, true);
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(headerOnly).c_str()));
    int16_t out[64];
    EXPECT_EQ(reader.decode(out, 16), -3);
    EXPECT_EQ(reader.findSoundStart(0, 0), 0);
    EXPECT_EQ(reader.findSoundEnd(0, 0), 0);
    EXPECT_FALSE(reader.seek(10));
    reader.close();
    MemoryAudio::releaseAndFree(headerOnly);

    // A data area of 4000 bytes whose size still says bytes, not frames: 1000
    // frames are read, then the size in frames takes over.
    MemoryAudio* area = MemoryAudio::createWithData(1, 44100, 4000);
    const std::vector<int16_t> pcm = rampFrames(1000);
    std::memcpy(MemoryAudio::data(area), pcm.data(), 4000);
    ASSERT_TRUE(reader.open(rawUrl(area).c_str()));
    EXPECT_EQ(reader.cursor->unitsPresent, 1000);
    EXPECT_EQ(decodeAll(reader, 4096), pcm);
    MemoryAudio::setSize(area, 600);
    ASSERT_TRUE(reader.seek(0));
    EXPECT_EQ(reader.cursor->durationUnits, 600);
    EXPECT_EQ(decodeAll(reader, 4096), std::vector<int16_t>(pcm.begin(), pcm.begin() + 1200));
    // Frame 599 is (599, -1797), non-zero, so the end search with threshold 0 finds it as the last
    // sound.
    EXPECT_EQ(reader.findSoundEnd(0, -200), 599);
    reader.close();
    MemoryAudio::releaseAndFree(area);
}

TEST(RawPcmReader, ABorrowedCursorIsSharedNotAttached) {
    const std::vector<int16_t> pcm = rampFrames(3000);
    MemoryAudio* object = pcmObject(pcm, {1000, 2000}, 0, 44100, 3000, true);
    RawPcmReader owner;
    // The shadow reader uses the owner's cursor instead of attaching one of its own.
    RawPcmReader shadow(owner.cursor);
    ASSERT_TRUE(owner.open(rawUrl(object).c_str()));
    ASSERT_TRUE(shadow.open(rawUrl(object).c_str()));
    // The count is 1: the owner's open retained the object, and the shadow's open over the
    // borrowed cursor took no reference.
    EXPECT_EQ(object->referenceCount.load(), 1);
    ASSERT_TRUE(shadow.seek(1500));
    std::vector<int16_t> out(100 * 2);
    ASSERT_EQ(shadow.decode(out.data(), 100), 100);
    // Frame 1500 lies in the second block, and its samples start at 3000 in the flat array.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), pcm.begin() + 3000));
    // The owner reads the whole object from its own position, 0, which the shadow's seek and
    // decode did not move.
    EXPECT_EQ(decodeAll(owner, 700), pcm);
    shadow.close();  // lets go of nothing
    EXPECT_TRUE(MemoryAudio::isLive(object));
    owner.close();
    EXPECT_FALSE(MemoryAudio::isLive(object));
}

TEST(RawPcmReader, DecodeAndSeekAllocateNothing) {
    const std::vector<int16_t> pcm = rampFrames(50000);
    MemoryAudio* object = pcmObject(pcm, {10000, 0, 40000}, 1, 44100, 50000, true);
    RawPcmReader reader;
    ASSERT_TRUE(reader.open(rawUrl(object).c_str()));
    std::vector<int16_t> out(4096 * 2);
    // One decode happens before the counted scope, so that any first-use setup stays outside it.
    ASSERT_EQ(reader.decode(out.data(), 4096), 4096);
    {
        qt::test::AllocationScope scope;
        // The seeks cover a point in the second large block, a point before frame 0, the last
        // frame of the first block, a point near the end, and frame 0 itself.
        for (int32_t frame : {30000, -100, 9999, 49000, 0}) {
            reader.seek(frame);
            reader.decode(out.data(), 4096);
        }
        reader.findSoundStart(0, -12);
        reader.findSoundEnd(0, -12);
        EXPECT_EQ(scope.count(), 0u);
    }
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(MemoryAudio, TheDecoderReopensTheObjectItHolds) {
    // Count 0: the decoder's reader is the only holder, through both re-opens.
    const std::vector<int16_t> pcm = rampFrames(3000);
    const std::vector<uint8_t> wav = qt::test::wavBytes(pcm, 2, 44100);
    // The WAV object has count 0 and rate 0, with its bytes split after the first 1000. The raw
    // object also has count 0, so the decoder is each object's only holder.
    MemoryAudio* file = MemoryAudio::create(0, 0, int64_t(wav.size()), true);
    appendCopy(file, wav.data(), 1000, 1000);
    appendCopy(file, wav.data() + 1000, wav.size() - 1000, wav.size() - 1000);
    MemoryAudio* raw = pcmObject(pcm, {1000, 2000}, 0, 44100, 3000, true);
    {
        FileDecoder decoder;
        for (int round = 0; round < 2; ++round) {
            // Opening the same file object again must not let its count fall to 0 and free it
            // between releasing and retaining.
            ASSERT_EQ(decoder.open(memoryUrl(MemoryAudio::audioFilePrefix, file).c_str(), false, 0, 0, 0, nullptr), 0)
                << round;
            EXPECT_EQ(qt::test::decodeRest(decoder, 4096), pcm) << round;
        }
        for (int round = 0; round < 2; ++round) {
            // The raw object is handed over directly by pointer. The decoder then reports format
            // kind 3.
            ASSERT_EQ(decoder.openMemoryObject(raw, false), 0) << round;
            EXPECT_EQ(decoder.formatKind(), 3);
            EXPECT_EQ(qt::test::decodeRest(decoder, 4096), pcm) << round;
        }
        EXPECT_TRUE(MemoryAudio::isLive(raw));
    }
    // The decoder's readers were the last holders.
    EXPECT_FALSE(MemoryAudio::isLive(file));
    EXPECT_FALSE(MemoryAudio::isLive(raw));
}
