// The memory byte source: reads in place and joined across blocks, a source that
// is still growing, the declared size, and what open refuses.
#include <atomic>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/memoryFileReader.h"
#include "tests/kit/media/MediaTestSupport.h"

using namespace Quarrytone;
using qt::test::ReadOutcome;
using qt::test::readAt;
using qt::test::appendCopy;
using qt::test::memoryUrl;

namespace {

std::vector<uint8_t> counting(size_t count) {
    std::vector<uint8_t> bytes(count);
    // Each byte is `i * 7` plus one for every 256 bytes before it, truncated to 8 bits. Byte 256
    // is 1, not 0, so a read shifted by 256 bytes still shows up as wrong.
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(i * 7 + i / 256);
    return bytes;
}

// An encoded-file object holding `content` in blocks of the given sizes.
MemoryAudio* objectWithBlocks(const std::vector<uint8_t>& content, const std::vector<size_t>& sizes,
                              int64_t count, int64_t declared, bool complete) {
    // Rate 0 marks an encoded-file object. `declared` is the size in bytes, and 0 means not known.
    MemoryAudio* object = MemoryAudio::create(count, 0, declared, complete);
    size_t at = 0;
    for (size_t size : sizes) {
        // The unit count equals the byte count, since these objects count in bytes.
        appendCopy(object, content.data() + at, size, size);
        at += size;
    }
    return object;
}

// The source has turned complete with `length` bytes.
void expectComplete(const memoryFileReader& reader, int32_t length) {
    EXPECT_TRUE(reader.complete);
    EXPECT_FALSE(reader.loading);
    EXPECT_FALSE(reader.lengthUnknown);
    EXPECT_EQ(reader.length, length);
}

std::string url(const void* object) { return memoryUrl(MemoryAudio::audioFilePrefix, object); }

}  // namespace

TEST(MemoryFileReader, ReadsInPlaceAndJoinsAcrossBlocks) {
    const std::vector<uint8_t> content = counting(1000);
    // A block of size 0 between the two is walked past.
    for (const auto& sizes : {std::vector<size_t>{600, 400}, std::vector<size_t>{600, 0, 400}}) {
        MemoryAudio* object = objectWithBlocks(content, sizes, 1, 1000, true);
        const MemoryAudioBlock* first = object->chain.load();
        {
            memoryFileReader reader(nullptr);
            ASSERT_EQ(reader.open(url(object).c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
            expectComplete(reader, 1000);

            // A read that lies wholly inside one block returns a pointer into that block, with no
            // copy.
            ReadOutcome r = readAt(reader, 100, 50);  // inside the first block: in place
            EXPECT_EQ(r.result, ReadAvailable);
            EXPECT_EQ(r.data, static_cast<const char*>(first->data) + 100);

            // A read that spans two blocks is copied into a buffer of the reader's own, so the
            // pointer does not point into the first block. `lastOffset` becomes 550 + 100 = 650.
            r = readAt(reader, 550, 100);  // 50 bytes from each block, joined
            ASSERT_EQ(r.result, ReadAvailable);
            ASSERT_EQ(r.size, 100);
            EXPECT_EQ(std::memcmp(r.data, content.data() + 550, 100), 0);
            EXPECT_NE(r.data, static_cast<const char*>(first->data) + 550);
            EXPECT_EQ(reader.lastOffset, 650);

            // Of the 100 bytes asked for at 950, only the last 50 exist. The read returns them and
            // reports the end.
            r = readAt(reader, 950, 100);
            EXPECT_EQ(r.result, ReadAtEnd);
            ASSERT_EQ(r.size, 50);
            EXPECT_EQ(std::memcmp(r.data, content.data() + 950, 50), 0);

            r = readAt(reader, 0, 1000);  // the whole source, joined
            EXPECT_EQ(r.result, ReadAtEnd);
            ASSERT_EQ(r.size, 1000);
            EXPECT_EQ(std::memcmp(r.data, content.data(), 1000), 0);

            // At exactly the length, the read returns no bytes and reports the end, not a failure.
            r = readAt(reader, 1000, 10);
            EXPECT_EQ(r.result, ReadAtEnd);
            EXPECT_EQ(r.size, 0);
            EXPECT_EQ(reader.lastOffset, 1000);

            // A negative offset or a negative size fails with a read error.
            for (const auto& [offset, size] : {std::pair{-1, 10}, std::pair{10, -5}}) {
                r = readAt(reader, offset, size);
                EXPECT_EQ(r.result, ReadFailed);
                EXPECT_EQ(r.error, DecoderReadError);
            }
            // Closing resets the length and the last offset to 0.
            reader.close();
            EXPECT_EQ(reader.length, 0);
            EXPECT_EQ(reader.lastOffset, 0);
        }
        MemoryAudio::releaseAndFree(object);
    }
}

TEST(MemoryFileReader, AGrowingSourceHandsOutNothingUpToItsPresentEnd) {
    const std::vector<uint8_t> content = counting(1500);
    // 1000 of 1500 bytes are present, no size is declared, and the object is not complete.
    MemoryAudio* object = objectWithBlocks(content, {700, 300}, 1, 0, false);
    std::atomic<float> bufferedEnd{-1.0f};
    memoryFileReader reader(&bufferedEnd);
    ASSERT_EQ(reader.open(url(object).c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    EXPECT_TRUE(reader.loading);
    EXPECT_FALSE(reader.complete);
    EXPECT_TRUE(reader.lengthUnknown);
    EXPECT_EQ(reader.length, 0);
    // With no size known, the buffered end published through the atomic starts at 0.
    EXPECT_EQ(bufferedEnd.load(), 0.0f);

    // A read past the present bytes answers not-yet, yet `lastOffset` still records the offset
    // asked for.
    ReadOutcome r = readAt(reader, 950, 100);
    EXPECT_EQ(r.result, ReadNotYet);
    EXPECT_EQ(reader.lastOffset, 950);
    // A read that ends exactly at the present end still waits, because it cannot yet tell whether
    // the source ends there.
    r = readAt(reader, 900, 100);  // ends exactly at the present end: still waits
    EXPECT_EQ(r.result, ReadNotYet);
    r = readAt(reader, 1000, 10);
    EXPECT_EQ(r.result, ReadNotYet);
    EXPECT_EQ(reader.lastOffset, 1000);
    r = readAt(reader, 650, 100);  // across the blocks, before the present end
    ASSERT_EQ(r.result, ReadAvailable);
    EXPECT_EQ(std::memcmp(r.data, content.data() + 650, 100), 0);

    // The size arrives: the length follows it, the source is still loading.
    MemoryAudio::setSize(object, 1500);
    r = readAt(reader, 0, 10);
    EXPECT_EQ(r.result, ReadAvailable);
    EXPECT_FALSE(reader.lengthUnknown);
    EXPECT_EQ(reader.length, 1500);
    EXPECT_TRUE(reader.loading);
    EXPECT_FLOAT_EQ(bufferedEnd.load(), 1000.0f / 1500.0f);

    // The rest arrives: complete during the first read after the last byte.
    appendCopy(object, content.data() + 1000, 500, 500);
    // The last byte is present now. The read at 1450 returns 50 bytes with the end mark, and the
    // same read makes the source complete.
    r = readAt(reader, 1450, 100);
    EXPECT_EQ(r.result, ReadAtEnd);
    EXPECT_EQ(r.size, 50);
    expectComplete(reader, 1500);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(MemoryFileReader, ASourceWithoutADeclaredSizeCompletesWhenMarked) {
    const std::vector<uint8_t> content = counting(1000);
    MemoryAudio* object = objectWithBlocks(content, {600, 400}, 1, 0, false);
    memoryFileReader reader(nullptr);
    ASSERT_EQ(reader.open(url(object).c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    // With no declared size, only the complete mark ends the source. Before it, the read at 950
    // waits. After it, the length is the 1000 bytes present.
    EXPECT_EQ(readAt(reader, 950, 100).result, ReadNotYet);
    MemoryAudio::markComplete(object);
    const ReadOutcome r = readAt(reader, 950, 100);
    EXPECT_EQ(r.result, ReadAtEnd);
    EXPECT_EQ(r.size, 50);
    expectComplete(reader, 1000);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(MemoryFileReader, AGrowingSourceThatEndsEmptyFailsInsteadOfWaiting) {
    // The object has no bytes, no size and is not complete, so it waits. Once it is marked
    // complete with nothing in it, the next read fails instead of waiting.
    MemoryAudio* object = MemoryAudio::create(1, 0, 0, false);
    memoryFileReader reader(nullptr);
    ASSERT_EQ(reader.open(url(object).c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(readAt(reader, 0, 16).result, ReadNotYet);
    MemoryAudio::markComplete(object);
    const ReadOutcome r = readAt(reader, 0, 16);
    EXPECT_EQ(r.result, ReadFailed);
    EXPECT_EQ(r.error, DecoderReadError);
    EXPECT_FALSE(reader.loading);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(MemoryFileReader, ADeclaredSizeOf5000TurnsCompleteOnTheFirstReadAfterIt) {
    const std::vector<uint8_t> content = counting(5000);
    MemoryAudio* object = objectWithBlocks(content, {4000}, 1, 5000, false);
    memoryFileReader reader(nullptr);
    ASSERT_EQ(reader.open(url(object).c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(reader.length, 5000);
    EXPECT_FALSE(reader.lengthUnknown);
    EXPECT_TRUE(reader.loading);
    // Before the last 1000 bytes arrive, the source keeps loading toward its declared 5000 bytes.
    EXPECT_EQ(readAt(reader, 0, 100).result, ReadAvailable);
    EXPECT_TRUE(reader.loading);
    appendCopy(object, content.data() + 4000, 1000, 1000);
    EXPECT_TRUE(reader.loading);  // nothing changes between reads
    // The first read after the last byte arrived makes the source complete.
    EXPECT_EQ(readAt(reader, 0, 100).result, ReadAvailable);
    expectComplete(reader, 5000);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}

TEST(MemoryFileReader, OpenRefusesWhatIsNotALiveNonEmptyObject) {
    MemoryAudio* live = objectWithBlocks(counting(100), {100}, 1, 100, true);
    void* stranger = std::malloc(64);
    std::memset(stranger, 0, 64);
    MemoryAudio* empty = MemoryAudio::create(1, 0, 0, true);
    MemoryAudio* headerOnly = MemoryAudio::create(1, 0, 5000, true);
    // The declared size is one past `INT32_MAX`, beyond what the reader's 32-bit length can hold,
    // so open refuses it with a length error.
    MemoryAudio* tooLong = objectWithBlocks(counting(100), {100}, 1, int64_t(INT32_MAX) + 1, false);
    // Freed last, so that no object of this test is made at its address.
    MemoryAudio* gone = objectWithBlocks(counting(100), {100}, 0, 100, true);
    {
        MemoryAudioCursor owner;  // the only holder: detaching frees it
        owner.attach(1, gone);
    }
    ASSERT_FALSE(MemoryAudio::isLive(gone));

    const std::string liveNumber = std::to_string(uintptr_t(live));
    char hex[40], octal[40];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(uintptr_t(live)));
    std::snprintf(octal, sizeof octal, "0%llo", static_cast<unsigned long long>(uintptr_t(live)));
    struct Case {
        std::string path;
        int32_t expected;
    } cases[] = {
        {"memory://audiofile." + liveNumber, DecoderOk},
        {"MEMORY://AudioFile." + liveNumber, DecoderOk},
        {std::string("memory://audiofile.") + hex, DecoderOk},
        {std::string("memory://audiofile.") + octal, DecoderOk},
        {"memory://raw_pcm_16." + liveNumber, DecoderPathNull},
        {"memory://audiofile" + liveNumber, DecoderPathNull},
        {"memory://audiofile.0", DecoderPathNull},
        {"memory://audiofile.99999999999999999999999", DecoderPathNull},
        {"memory://audiofile.-99999999999999999999999", DecoderPathNull},
        {"memory://audiofile.junk", DecoderPathNull},
        {"memory://audiofile.", DecoderPathNull},
        {url(gone), DecoderPathNull},
        {url(stranger), DecoderPathNull},
        {url(empty), DecoderLengthError},
        {url(headerOnly), DecoderLengthError},
        {url(tooLong), DecoderLengthError},
    };
    memoryFileReader reader(nullptr);
    for (const Case& c : cases) {
        EXPECT_EQ(reader.open(c.path.c_str(), true, nullptr, 0, 0, nullptr), c.expected) << c.path;
        if (c.expected != DecoderOk) {
            // After a refusal, the reader holds nothing: its length is 0, and reads fail with a
            // read error.
            EXPECT_EQ(reader.length, 0) << c.path;
            const char* data = nullptr;
            int32_t size = 10, error = 0;
            EXPECT_EQ(reader.read(&data, 0, &size, &error), ReadFailed) << c.path;
            EXPECT_EQ(error, DecoderReadError) << c.path;
        }
    }
    EXPECT_EQ(reader.open(nullptr, true, nullptr, 0, 0, nullptr), DecoderPathNull);
    // These counts of 1 are the creators' references only.
    EXPECT_EQ(live->referenceCount.load(), 1);  // every refusal let go of what it took
    EXPECT_EQ(empty->referenceCount.load(), 1);
    std::free(stranger);
    for (MemoryAudio* object : {live, empty, headerOnly, tooLong}) MemoryAudio::releaseAndFree(object);
}

TEST(MemoryFileReader, ReopeningTheHeldObjectKeepsItAlive) {
    const std::vector<uint8_t> content = counting(800);
    // With count 0, the reader's reference is the only one, so reopening must keep the object
    // alive.
    MemoryAudio* object = objectWithBlocks(content, {300, 500}, 0, 800, true);  // owned by its reader
    {
        memoryFileReader reader(nullptr);
        ASSERT_EQ(reader.open(url(object).c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
        // The first open took the only reference. The reopen below keeps the count at 1 rather
        // than rising to 2 or falling to 0.
        EXPECT_EQ(object->referenceCount.load(), 1);
        ASSERT_EQ(reader.open(url(object).c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
        EXPECT_EQ(object->referenceCount.load(), 1);
        const ReadOutcome r = readAt(reader, 250, 100);
        ASSERT_EQ(r.result, ReadAvailable);
        EXPECT_EQ(std::memcmp(r.data, content.data() + 250, 100), 0);
        EXPECT_TRUE(MemoryAudio::isLive(object));
    }
    // The reader's destruction let go of the last reference.
    EXPECT_FALSE(MemoryAudio::isLive(object));
}

TEST(MemoryFileReader, ServesASingleBlockObject) {
    // An object with a 300-byte data area is complete at once, with its size in bytes. The reader
    // sees 300 bytes and publishes a buffered end of 1.
    MemoryAudio* object = MemoryAudio::createWithData(1, 0, 300);
    const std::vector<uint8_t> content = counting(300);
    std::memcpy(MemoryAudio::data(object), content.data(), 300);
    std::atomic<float> bufferedEnd{0.0f};
    memoryFileReader reader(&bufferedEnd);
    ASSERT_EQ(reader.open(url(object).c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(reader.length, 300);
    EXPECT_TRUE(reader.complete);
    EXPECT_EQ(bufferedEnd.load(), 1.0f);
    // Asking for 1000 bytes returns the 300 that exist, marked as the end.
    ReadOutcome r = readAt(reader, 0, 1000);
    EXPECT_EQ(r.result, ReadAtEnd);
    ASSERT_EQ(r.size, 300);
    EXPECT_EQ(std::memcmp(r.data, content.data(), 300), 0);
    reader.close();
    MemoryAudio::releaseAndFree(object);
}
