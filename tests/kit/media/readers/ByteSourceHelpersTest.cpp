// The read helpers every byte source shares, and the format record's deep copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/formatHelp.h"
#include "tests/kit/media/MediaTestSupport.h"

using namespace Quarrytone;

namespace {

// Fills each byte with its own index modulo 256, so the first byte a read returns shows which
// offset it came from: a read at offset 10 starts with the value 10.
std::vector<uint8_t> counting(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(i);
    return bytes;
}

}  // namespace

TEST(ByteSourceHelpers, ReadPartialTellsTheEndAndFailures) {
    qt::test::FakeByteSource source(counting(1000));
    int32_t size = 100, error = 0;
    // end starts as true so the test can see the read overwrite it with false.
    bool end = true;
    // Of the 1000 bytes, a 100-byte request at 10 lies wholly inside, so the size stays 100 and
    // the end flag is cleared.
    const char* p = source.readPartial(10, &size, &end, &error);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 100);
    EXPECT_FALSE(end);
    EXPECT_EQ(uint8_t(p[0]), 10);

    size = 100;
    // 950 + 100 runs past 1000, so the size is cut to 1000 - 950 = 50 and the end is reported.
    p = source.readPartial(950, &size, &end, &error);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 50);
    EXPECT_TRUE(end);

    // A scripted error makes the read return null and pass the code out through the error pointer.
    source.scriptedErrors = {DecoderReadError};
    size = 10;
    EXPECT_EQ(source.readPartial(0, &size, &end, &error), nullptr);
    EXPECT_EQ(error, DecoderReadError);

    // With only 500 bytes readable, 450 + 100 reaches bytes that are not there yet, so the read
    // returns null; a null error pointer is accepted.
    source.readableLimit = 500;
    size = 100;
    EXPECT_EQ(source.readPartial(450, &size, &end, nullptr), nullptr);
}

TEST(ByteSourceHelpers, WaitIsSetForMissingBytesAndNeverCleared) {
    const std::vector<uint8_t> content = counting(1000);
    char out[200];
    // loading, limit and maxRun set the fake source's state; copied and wait are the outcomes
    // expected from both helpers.
    struct Case {
        const char* what;
        bool loading;
        int64_t limit;
        int32_t maxRun;
        int32_t offset, count;
        bool copied, wait;
    } cases[] = {
        {"all there", false, INT64_MAX, INT32_MAX, 100, 200, true, false},
        {"not there yet", true, 500, INT32_MAX, 400, 200, false, true},
        {"short run of a loading source", true, INT64_MAX, 50, 100, 200, false, true},
        {"short run of a complete source", false, INT64_MAX, 50, 100, 200, false, false},
        {"past the end of a complete source", false, INT64_MAX, INT32_MAX, 950, 100, false, false},
        {"scripted failure", false, INT64_MAX, INT32_MAX, 0, 10, false, false},
    };
    for (const Case& c : cases) {
        qt::test::FakeByteSource source(content);
        source.loading = c.loading;
        // complete is always the opposite of loading, so the two short-run cases differ only in
        // this and only the loading one expects wait.
        source.complete = !c.loading;
        source.readableLimit = c.limit;
        source.maxRun = c.maxRun;
        if (std::strcmp(c.what, "scripted failure") == 0) source.scriptedErrors = {DecoderReadError};

        bool wait = false;
        int32_t error = 0;
        // Filling with 0x5A lets a failed copy be seen to leave the destination untouched.
        std::memset(out, 0x5A, sizeof out);
        EXPECT_EQ(source.copyBytesOrWait(out, c.offset, c.count, &wait, &error), c.copied) << c.what;
        EXPECT_EQ(wait, c.wait) << c.what;
        if (c.copied) {
            EXPECT_EQ(std::memcmp(out, content.data() + c.offset, size_t(c.count)), 0) << c.what;
        } else {
            EXPECT_EQ(out[0], 0x5A) << c.what << ": nothing is copied";
        }

        // The error is scripted again so the view call meets the same failure as the copy call.
        if (std::strcmp(c.what, "scripted failure") == 0) source.scriptedErrors = {DecoderReadError};
        wait = false;
        // The view helper must agree with the copy helper on both success and wait.
        const char* view = source.viewBytesOrWait(c.offset, c.count, &wait, &error);
        EXPECT_EQ(view != nullptr, c.copied) << c.what;
        EXPECT_EQ(wait, c.wait) << c.what;

        // Set stays set.
        wait = true;
        // Lifting the limits lets this read succeed, so wait preset to true must stay true: the
        // helpers set it but never clear it.
        source.readableLimit = INT64_MAX;
        source.maxRun = INT32_MAX;
        source.copyBytesOrWait(out, 0, 10, &wait, &error);
        EXPECT_TRUE(wait) << c.what;
    }
}

TEST(ByteSourceHelpers, FormatRecordCopiesAreDeep) {
    formatHelp original;
    original.frameCount = 3;
    // frameCount is 3 but four offsets are allocated, and the copy is expected to carry index 3,
    // so frameCount + 1 entries are copied.
    original.frameOffsets = static_cast<int32_t*>(std::malloc(4 * sizeof(int32_t)));
    for (int i = 0; i < 4; ++i) original.frameOffsets[i] = 100 * i;
    original.firstBlockSize = 5;
    original.firstBlock = static_cast<uint8_t*>(std::malloc(5));
    std::memcpy(original.firstBlock, "abcde", 5);
    original.secondBlockSize = 0;  // a block of size 0 is not copied
    // A one-byte allocation behind a size of 0: the copy must leave secondBlock null, and freeing
    // the original must still release and null it.
    original.secondBlock = static_cast<uint8_t*>(std::malloc(1));
    original.typeHint = typeHintWav;
    original.stemIndex = 2;
    // The last inline byte shows that the whole inline array is copied with the record.
    original.inlineBytes[63] = 9;

    formatHelp copy;
    copyFormatHelp(&copy, &original);
    ASSERT_NE(copy.frameOffsets, nullptr);
    // Different pointers with equal contents show the copy made its own allocations.
    EXPECT_NE(copy.frameOffsets, original.frameOffsets);
    EXPECT_EQ(copy.frameOffsets[3], 300);
    ASSERT_NE(copy.firstBlock, nullptr);
    EXPECT_NE(copy.firstBlock, original.firstBlock);
    EXPECT_EQ(std::memcmp(copy.firstBlock, "abcde", 5), 0);
    EXPECT_EQ(copy.secondBlock, nullptr);
    EXPECT_EQ(copy.secondBlockSize, 0);
    EXPECT_EQ(copy.typeHint, typeHintWav);
    EXPECT_EQ(copy.stemIndex, 2);
    EXPECT_EQ(copy.inlineBytes[63], 9);

    freeFormatHelp(&original);
    // freeFormatHelp nulls each pointer it releases, which lets a second free of the same record
    // do nothing.
    EXPECT_EQ(original.frameOffsets, nullptr);
    EXPECT_EQ(original.firstBlock, nullptr);
    EXPECT_EQ(original.secondBlock, nullptr);
    EXPECT_EQ(copy.frameOffsets[1], 100);  // the copy stands alone
    freeFormatHelp(&copy);
    freeFormatHelp(&copy);     // freeing twice is harmless
    freeFormatHelp(nullptr);  // ignored
}
