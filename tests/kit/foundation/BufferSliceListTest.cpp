#include "kit/foundation/BufferSliceList.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "PoolTestSupport.h"
#include "kit/foundation/BufferPool.h"

namespace {

using Quarrytone::BufferPool;
using Quarrytone::BufferSlice;
using Quarrytone::BufferSliceList;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pool buffers of stereo float frames whose left sample is tag * 1000 + frame,
// so a piece's pointer shows which buffer and frame it starts at.
class BufferSliceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!BufferPool::running()) BufferPool::start(false);
    }
    void TearDown() override {
        for (float* b : owned) {
            EXPECT_EQ(BufferPool::referenceCount(b), 1) << "the lists gave back every reference";
            BufferPool::release(b);
        }
    }

    float* makeBuffer(int tag, int frames = 64) {
        float* buffer = BufferPool::acquire(static_cast<size_t>(frames) * 8);
        EXPECT_NE(buffer, nullptr);
        for (int f = 0; f < frames; ++f) {
            buffer[2 * f] = static_cast<float>(tag * 1000 + f);
            buffer[2 * f + 1] = -static_cast<float>(tag * 1000 + f);
        }
        owned.push_back(buffer);
        return buffer;
    }

    BufferSlice slice(float* buffer, int32_t start, int32_t end, int32_t position = 0, float sourceFrames = 0.0f) {
        return BufferSlice{{buffer, nullptr, nullptr, nullptr}, start, end, position, sourceFrames};
    }

    // A list of `count` entries of `frames` frames each; entry i uses buffer tag
    // i, starts at frame startFrame of it and at source position i * frames.
    void fill(BufferSliceList& list, int count, int32_t frames, int32_t startFrame = 0, float sourceFrames = 0.0f) {
        for (int i = 0; i < count; ++i) {
            list.append(slice(makeBuffer(i), startFrame, startFrame + frames, i * frames, sourceFrames));
        }
    }

    static int refs(const float* buffer) { return BufferPool::referenceCount(buffer); }

    std::vector<float*> owned;
};

// First left sample of a piece, i.e. tag * 1000 + frame.
float at(const float* piece) {
    return piece[0];
}

TEST_F(BufferSliceTest, CapacityStartsWithEightSpareEntriesAndDoubles) {
    BufferSliceList list(8, 0);
    EXPECT_EQ(list.capacity(), 8);
    fill(list, 8, 2);
    EXPECT_EQ(list.capacity(), 8);
    list.append(slice(makeBuffer(9), 0, 1));
    EXPECT_EQ(list.capacity(), 16);
    EXPECT_EQ(list.entryCount(), 9);
    EXPECT_EQ(list.lengthFrames(), 17);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(at(list.entry(i).buffers[0]), i * 1000.0f) << "order kept";

    BufferSliceList prepended(4, 0);
    for (int i = 0; i < 9; ++i) prepended.prepend(slice(owned[static_cast<size_t>(i)], 0, 1, i));
    EXPECT_EQ(prepended.capacity(), 16);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(prepended.entry(i).sourcePosition, 8 - i);

    BufferSliceList big(8, 32);
    EXPECT_EQ(big.capacity(), 40);
    BufferSliceList negative(8, -5);
    EXPECT_EQ(negative.capacity(), 8);
}

TEST_F(BufferSliceTest, SlicesWithoutFramesOrBuffersAreIgnored) {
    float* buffer = makeBuffer(1);
    BufferSliceList list(8, 4);
    const BufferSlice ignored[] = {
        slice(buffer, 10, 10),
        slice(buffer, 10, 9),
        slice(nullptr, 0, 10),
        slice(buffer, INT_MIN, INT_MAX),  // more frames than a list can count
    };
    for (const BufferSlice& s : ignored) list.append(s);
    for (const BufferSlice& s : ignored) list.prepend(s);
    EXPECT_EQ(list.entryCount(), 0);
    EXPECT_EQ(list.lengthFrames(), 0);
    EXPECT_EQ(refs(buffer), 1) << "no reference taken";

    // A slice whose only buffer is not the first one is a real slice.
    BufferSlice second{{nullptr, buffer, nullptr, nullptr}, 0, 3, 0, 0.0f};
    list.append(second);
    EXPECT_EQ(list.entryCount(), 1);
    EXPECT_EQ(refs(buffer), 2);
}

TEST_F(BufferSliceTest, TheListHoldsOneReferencePerEntryBuffer) {
    float* a = makeBuffer(1);
    float* b = makeBuffer(2);
    {
        BufferSliceList first(8, 0);
        BufferSliceList second(8, 0);
        BufferSlice both{{a, b, nullptr, nullptr}, 0, 10, 0, 0.0f};
        first.append(both);
        first.append(slice(a, 10, 20, 10));
        second.prepend(both);
        EXPECT_EQ(refs(a), 4);
        EXPECT_EQ(refs(b), 3);
        EXPECT_EQ(first.clear(), 2);
        EXPECT_EQ(first.clear(), 0);
        EXPECT_EQ(refs(a), 2);
        EXPECT_EQ(refs(b), 2);
    }
    EXPECT_EQ(refs(a), 1) << "destruction released the rest";
    EXPECT_EQ(refs(b), 1);
}

TEST_F(BufferSliceTest, DropFrontCutsAndRemovesEntries) {
    struct Case {
        int32_t drop;
        int32_t entries;
        int32_t firstStart;
        int32_t firstPosition;
        int32_t total;
        int firstBufferRefs;
    };
    // Two entries of 5 frames, sourceFrames 0, positions 0 and 5.
    const Case cases[] = {
        {0, 2, 0, 0, 10, 2},  {-3, 2, 0, 0, 10, 2}, {3, 2, 3, 3, 7, 2},  {4, 2, 4, 4, 6, 2},
        {5, 1, 0, 5, 5, 1},   {7, 1, 2, 7, 3, 1},   {10, 0, 0, 0, 0, 1}, {25, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop);
        BufferSliceList list(8, 0);
        float* first = makeBuffer(0);
        float* second = makeBuffer(1);
        list.append(slice(first, 0, 5, 0));
        list.append(slice(second, 0, 5, 5));
        list.dropFront(c.drop);
        EXPECT_EQ(list.entryCount(), c.entries);
        EXPECT_EQ(list.lengthFrames(), c.total);
        EXPECT_EQ(refs(first), c.firstBufferRefs);
        if (c.entries > 0) {
            EXPECT_EQ(list.entry(0).startFrame, c.firstStart);
            EXPECT_EQ(list.startPosition(), c.firstPosition);
            EXPECT_EQ(list.endPosition(), 10);
        } else {
            EXPECT_EQ(refs(second), 1);
        }
    }
}

TEST_F(BufferSliceTest, DropFrontScalesTheSourceFramesOfACutEntry) {
    struct Case {
        int32_t length;
        float sourceFrames;
        int32_t drop;
        float expectedSourceFrames;  // NaN: stays NaN
        int32_t expectedPosition;    // from 100
    };
    const Case cases[] = {
        {4, 8.0f, 2, 4.0f, 104},         // half the entry stands for half its source
        {4, -8.0f, 1, -6.0f, 98},        // backwards material moves backwards
        {3, 1.0f, 1, 1.0f * (2.0f / 3.0f), 100},  // 0.333 source frames truncate to 0
        {10, 25.0f, 3, 25.0f * 0.7f, 107},        // 7.5 truncates to 7
        {4, kInf, 2, kInf, 100},         // not finite: only the start frame moves
        {4, kNaN, 2, kNaN, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sourceFrames);
        BufferSliceList list(8, 0);
        float* buffer = makeBuffer(0);
        list.append(slice(buffer, 0, c.length, 100, c.sourceFrames));
        list.append(slice(buffer, c.length, c.length + 5, 200, 0.0f));
        list.dropFront(c.drop);
        ASSERT_EQ(list.entryCount(), 2);
        EXPECT_EQ(list.entry(0).startFrame, c.drop);
        EXPECT_EQ(list.entry(0).sourcePosition, c.expectedPosition);
        if (std::isnan(c.expectedSourceFrames)) {
            EXPECT_TRUE(std::isnan(list.entry(0).sourceFrames));
        } else {
            EXPECT_FLOAT_EQ(list.entry(0).sourceFrames, c.expectedSourceFrames);
        }
        EXPECT_EQ(list.lengthFrames(), c.length + 5 - c.drop);
    }
}

TEST_F(BufferSliceTest, DropBackCutsFromTheEnd) {
    BufferSliceList list(8, 0);
    float* a = makeBuffer(0);
    float* b = makeBuffer(1);
    float* c = makeBuffer(2);
    list.append(slice(a, 0, 5, 0, 10.0f));
    list.append(slice(b, 0, 4, 10, 0.0f));
    list.append(slice(c, 0, 6, 14, 12.0f));

    list.dropBack(0);
    list.dropBack(-1);
    EXPECT_EQ(list.lengthFrames(), 15);
    list.dropBack(3);  // cut the last entry: half of it, half its source frames
    ASSERT_EQ(list.entryCount(), 3);
    EXPECT_EQ(list.entry(2).endFrame, 3);
    EXPECT_EQ(list.entry(2).sourcePosition, 14);
    EXPECT_FLOAT_EQ(list.entry(2).sourceFrames, 6.0f);
    EXPECT_EQ(list.lengthFrames(), 12);
    EXPECT_EQ(list.endPosition(), 17);

    list.dropBack(5);  // the rest of the last entry and 2 of the middle one
    ASSERT_EQ(list.entryCount(), 2);
    EXPECT_EQ(refs(c), 1);
    EXPECT_EQ(list.entry(1).endFrame, 2);
    EXPECT_FLOAT_EQ(list.entry(1).sourceFrames, 0.0f);
    EXPECT_EQ(list.lengthFrames(), 7);

    list.dropBack(4);  // the middle entry and 2 frames of the first
    ASSERT_EQ(list.entryCount(), 1);
    EXPECT_EQ(refs(b), 1);
    EXPECT_EQ(list.entry(0).endFrame, 3);
    EXPECT_FLOAT_EQ(list.entry(0).sourceFrames, 6.0f);

    list.dropBack(3);  // everything
    EXPECT_EQ(list.entryCount(), 0);
    EXPECT_EQ(list.lengthFrames(), 0);
    EXPECT_EQ(refs(a), 1);
}

// extendBack lengthens the last entry over frames its buffer already holds; a
// partly dropped entry keeps its new start. Nothing for an empty list, frames
// <= 0, a last entry with source frames of its own, or a total past INT32_MAX.
TEST_F(BufferSliceTest, ExtendBackLengthensTheLastEntry) {
    BufferSliceList list(8, 0);
    EXPECT_FALSE(list.extendBack(3));
    float* a = makeBuffer(0);
    float* b = makeBuffer(1);
    list.append(slice(a, 0, 5, 0, 0.0f));
    list.append(slice(b, 2, 4, 5, 0.0f));
    EXPECT_FALSE(list.extendBack(0));
    EXPECT_FALSE(list.extendBack(-2));
    EXPECT_TRUE(list.extendBack(3));
    EXPECT_EQ(list.entry(1).startFrame, 2);
    EXPECT_EQ(list.entry(1).endFrame, 7);
    EXPECT_EQ(list.entry(0).endFrame, 5);
    EXPECT_EQ(list.lengthFrames(), 10);
    list.dropFront(6);
    EXPECT_TRUE(list.extendBack(1));
    ASSERT_EQ(list.entryCount(), 1);
    EXPECT_EQ(list.entry(0).startFrame, 3);
    EXPECT_EQ(list.entry(0).endFrame, 8);
    EXPECT_EQ(list.lengthFrames(), 5);
    ASSERT_TRUE(list.selectRange(4, 1));
    int32_t frames = 0;
    EXPECT_EQ(list.nextRangePiece(frames, nullptr, 0), b + 7 * 2);
    EXPECT_EQ(frames, 1);
    EXPECT_FALSE(list.extendBack(INT32_MAX - 4));
    EXPECT_EQ(list.lengthFrames(), 5);

    list.append(slice(makeBuffer(2), 0, 4, 9, 8.0f));
    EXPECT_FALSE(list.extendBack(1));
    EXPECT_EQ(list.lengthFrames(), 9);
    EXPECT_EQ(refs(b), 2);  // the owner's and the list's
}

TEST_F(BufferSliceTest, PositionsOfAnEmptyListAreIntMax) {
    BufferSliceList list(8, 0);
    EXPECT_EQ(list.startPosition(), 2147483647);
    EXPECT_EQ(list.endPosition(), 2147483647);
    EXPECT_EQ(list.rangeStartPosition(), 2147483647);
    list.append(slice(makeBuffer(0), 3, 8, 100));
    list.append(slice(makeBuffer(1), 0, 7, 250));
    EXPECT_EQ(list.startPosition(), 100);
    EXPECT_EQ(list.endPosition(), 257);
}

TEST_F(BufferSliceTest, ARangeAcrossTwoEntriesComesInTwoPieces) {
    BufferSliceList list(8, 0);
    fill(list, 3, 5);
    ASSERT_TRUE(list.selectRange(3, 4));
    EXPECT_EQ(list.rangeStartEntry(), 0);
    EXPECT_EQ(list.rangeEndEntry(), 1);
    EXPECT_EQ(list.cursor(), 0);
    int32_t frames = -1;
    float sourceFrames = -1.0f;
    float* piece = list.nextRangePiece(frames, &sourceFrames, 0);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(at(piece), 3.0f);  // frames 3..4 of the first entry
    EXPECT_EQ(sourceFrames, 0.0f);
    piece = list.nextRangePiece(frames, &sourceFrames, 0);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(at(piece), 1000.0f);  // frames 0..1 of the second
    EXPECT_EQ(list.nextRangePiece(frames, &sourceFrames, 0), nullptr);
    EXPECT_EQ(frames, 0);

    // Backwards, the same pieces in reverse order, then null with 0 frames.
    list.seekRangeEnd();
    piece = list.previousRangePiece(frames, nullptr, 0);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(at(piece), 1000.0f);
    piece = list.previousRangePiece(frames, nullptr, 0);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(at(piece), 3.0f);
    frames = 99;
    EXPECT_EQ(list.previousRangePiece(frames, nullptr, 0), nullptr);
    EXPECT_EQ(frames, 0);

    // After the backward walk a forward walk starts at the range again.
    piece = list.nextRangePiece(frames, nullptr, 0);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(at(piece), 3.0f);
    list.rewindRange();
    EXPECT_EQ(list.cursor(), 0);
}

TEST_F(BufferSliceTest, PiecesOfALongRangeCarryTheirShareOfTheSourceFrames) {
    // Entries of 5 frames standing for 10 source frames each, at frames 2..6 of
    // their buffers.
    BufferSliceList list(8, 0);
    fill(list, 4, 5, 2, 10.0f);
    EXPECT_EQ(list.lengthFrames(), 20);
    ASSERT_TRUE(list.selectRange(2, 16));  // 3 of entry 0, all of 1 and 2, 3 of entry 3
    EXPECT_EQ(list.rangeStartPosition(), 0) << "the entry's position, not the frame's";

    struct Expected {
        int32_t frames;
        float firstSample;
        float sourceFrames;
    };
    const Expected expected[] = {{3, 4.0f, 6.0f}, {5, 1002.0f, 10.0f}, {5, 2002.0f, 10.0f}, {3, 3002.0f, 6.0f}};
    for (const Expected& e : expected) {
        int32_t frames = 0;
        float sourceFrames = -1.0f;
        float* piece = list.nextRangePiece(frames, &sourceFrames, 0);
        ASSERT_NE(piece, nullptr);
        EXPECT_EQ(frames, e.frames);
        EXPECT_EQ(at(piece), e.firstSample);
        EXPECT_FLOAT_EQ(sourceFrames, e.sourceFrames);
    }
    int32_t frames = 7;
    EXPECT_EQ(list.nextRangePiece(frames, nullptr, 0), nullptr);
    EXPECT_EQ(frames, 0);

    // A range inside one entry.
    ASSERT_TRUE(list.selectRange(6, 3));
    EXPECT_EQ(list.rangeStartPosition(), 5);
    float sourceFrames = 0.0f;
    float* piece = list.nextRangePiece(frames, &sourceFrames, 0);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(at(piece), 1003.0f);
    EXPECT_FLOAT_EQ(sourceFrames, 6.0f);
    EXPECT_EQ(list.nextRangePiece(frames, &sourceFrames, 0), nullptr);

    // The whole list, ending exactly at the end of the last entry.
    ASSERT_TRUE(list.selectRange(0, 20));
    int32_t total = 0;
    while (list.nextRangePiece(frames, nullptr, 0) != nullptr) total += frames;
    EXPECT_EQ(total, 20);
}

TEST_F(BufferSliceTest, PiecesAddressFramesBySizeInEachBuffer) {
    // 16-bit stereo: 4 bytes a frame; two buffers per entry (two stems).
    float* a = makeBuffer(1);
    float* b = makeBuffer(2);
    BufferSliceList list(4, 0);
    list.append(BufferSlice{{a, b, nullptr, nullptr}, 6, 16, 0, 0.0f});
    ASSERT_TRUE(list.selectRange(3, 5));
    int32_t frames = 0;
    float* piece = list.nextRangePiece(frames, nullptr, 1);
    EXPECT_EQ(frames, 5);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(piece), reinterpret_cast<uint8_t*>(b) + 9 * 4);
    list.rewindRange();
    piece = list.nextRangePiece(frames, nullptr, 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(piece), reinterpret_cast<uint8_t*>(a) + 9 * 4);

    // A buffer the entry does not have, or no such buffer index: nothing.
    for (int index : {2, 3, 4, -1}) {
        list.rewindRange();
        frames = 5;
        EXPECT_EQ(list.nextRangePiece(frames, nullptr, index), nullptr) << index;
        EXPECT_EQ(frames, 0);
        list.seekRangeEnd();
        frames = 5;
        EXPECT_EQ(list.previousRangePiece(frames, nullptr, index), nullptr) << index;
        EXPECT_EQ(frames, 0);
    }
}

// Left samples of the pieces that a forward walk of the selected range hands out.
std::vector<float> walkForward(BufferSliceList& list) {
    std::vector<float> samples;
    int32_t frames = 0;
    while (const float* piece = list.nextRangePiece(frames, nullptr, 0)) {
        for (int32_t f = 0; f < frames; ++f) samples.push_back(piece[2 * f]);
    }
    return samples;
}

struct RangeArguments {
    int32_t start;
    int32_t frames;
};

TEST_F(BufferSliceTest, ARangePastTheEndLeavesAnEmptyRange) {
    BufferSliceList list(8, 0);
    fill(list, 2, 5);
    // The start, or the end, lies beyond the last entry.
    const RangeArguments cases[] = {{8, 5}, {10, 1}, {0, 11}, {INT_MAX, 1}, {1, INT_MAX}};
    for (const RangeArguments& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.frames);
        ASSERT_TRUE(list.selectRange(0, 10));  // a valid range first
        EXPECT_FALSE(list.selectRange(c.start, c.frames));
        EXPECT_EQ(list.cursor(), 0);
        EXPECT_EQ(list.rangeStartEntry(), 0);
        int32_t frames = 9;
        EXPECT_EQ(list.nextRangePiece(frames, nullptr, 0), nullptr);
        EXPECT_EQ(frames, 0);
        list.seekRangeEnd();
        frames = 9;
        EXPECT_EQ(list.previousRangePiece(frames, nullptr, 0), nullptr);
        EXPECT_EQ(frames, 0);
        list.rewindRange();
        EXPECT_EQ(list.nextRangePiece(frames, nullptr, 0), nullptr);
        EXPECT_EQ(list.rangeStartPosition(), INT_MAX);
    }
}

TEST_F(BufferSliceTest, ArgumentsThatNameNoRangeChangeNothing) {
    BufferSliceList list(8, 0);
    fill(list, 3, 5);
    const std::vector<float> selected = {1002.0f, 1003.0f, 1004.0f, 2000.0f, 2001.0f};
    const RangeArguments cases[] = {{-1, 3}, {0, 0}, {2, -4}, {INT_MIN, 1}, {0, INT_MIN}};
    for (const RangeArguments& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.frames);
        ASSERT_TRUE(list.selectRange(7, 5));  // frames 2..4 of entry 1, 0..1 of entry 2
        int32_t frames = 0;
        ASSERT_NE(list.nextRangePiece(frames, nullptr, 0), nullptr);  // the cursor moves on
        EXPECT_FALSE(list.selectRange(c.start, c.frames));
        EXPECT_EQ(list.cursor(), 2) << "the walk goes on where it was";
        EXPECT_EQ(list.rangeStartEntry(), 1);
        EXPECT_EQ(list.rangeEndEntry(), 2);
        EXPECT_EQ(list.rangeStartPosition(), 5);
        list.rewindRange();
        EXPECT_EQ(walkForward(list), selected);
    }
    // An emptied list refuses any range the same way; the walks find nothing.
    list.clear();
    EXPECT_FALSE(list.selectRange(0, 1));
    int32_t frames = 3;
    EXPECT_EQ(list.nextRangePiece(frames, nullptr, 0), nullptr);
    EXPECT_EQ(frames, 0);
    BufferSliceList empty(8, 0);
    EXPECT_FALSE(empty.selectRange(0, 1));
    EXPECT_EQ(empty.nextRangePiece(frames, nullptr, 0), nullptr);
    EXPECT_EQ(frames, 0);
}

// After a backward walk the cursor lies before the range; a forward walk starts
// at the range's first piece, not at the entries in front of it.
TEST_F(BufferSliceTest, AForwardWalkAfterABackwardOneStaysInTheRange) {
    BufferSliceList list(8, 0);
    fill(list, 4, 5);
    ASSERT_TRUE(list.selectRange(12, 5));  // frames 2..4 of entry 2, 0..1 of entry 3
    const std::vector<float> selected = {2002.0f, 2003.0f, 2004.0f, 3000.0f, 3001.0f};
    list.seekRangeEnd();
    int32_t frames = 0;
    while (list.previousRangePiece(frames, nullptr, 0) != nullptr) {
    }
    EXPECT_EQ(list.cursor(), 1) << "one before the range's first entry";
    EXPECT_EQ(walkForward(list), selected);
}

// The total frame count is a signed 32-bit number: a slice that would carry it
// past 2147483647 is refused, and the list keeps counting (and dropping) right.
TEST_F(BufferSliceTest, ASliceThatWouldOverflowTheTotalIsRefused) {
    float* buffer = makeBuffer(1);
    BufferSliceList list(8, 0);
    list.append(slice(buffer, 0, INT_MAX - 10, 0));
    list.append(slice(buffer, 0, 11, 0));
    list.prepend(slice(buffer, 0, 11, 0));
    EXPECT_EQ(list.entryCount(), 1);
    EXPECT_EQ(list.lengthFrames(), INT_MAX - 10);
    EXPECT_EQ(refs(buffer), 2) << "no reference taken for a refused slice";
    list.append(slice(buffer, 0, 10, 0));  // exactly up to the largest total
    EXPECT_EQ(list.lengthFrames(), INT_MAX);
    list.dropFront(5);
    EXPECT_EQ(list.entryCount(), 2) << "a small drop does not empty the list";
    EXPECT_EQ(list.lengthFrames(), INT_MAX - 5);
    list.clear();
}

TEST_F(BufferSliceTest, AWalkNeverReadsPastTheEntriesOfAChangedList) {
    BufferSliceList list(8, 0);
    fill(list, 3, 5);
    ASSERT_TRUE(list.selectRange(2, 12));
    list.dropBack(10);  // the range's later entries are gone; it is stale now
    int32_t frames = 0;
    int pieces = 0;
    while (list.nextRangePiece(frames, nullptr, 0) != nullptr) ++pieces;
    EXPECT_LE(pieces, 1);
    list.clear();
    list.seekRangeEnd();
    EXPECT_EQ(list.previousRangePiece(frames, nullptr, 0), nullptr);
    EXPECT_EQ(list.rangeStartPosition(), INT_MAX);
}

TEST_F(BufferSliceTest, AppendEntriesToAnotherListOrToItself) {
    BufferSliceList source(8, 0);
    fill(source, 3, 4);
    BufferSliceList target(8, 0);
    target.append(slice(makeBuffer(7), 0, 2, 50));
    EXPECT_EQ(source.appendEntriesTo(target), 3);
    EXPECT_EQ(source.entryCount(), 3);
    EXPECT_EQ(target.entryCount(), 4);
    EXPECT_EQ(target.lengthFrames(), 14);
    EXPECT_EQ(target.entry(1).buffers[0], source.entry(0).buffers[0]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refs(owned[static_cast<size_t>(i)]), 3);

    // Onto itself: each original entry once more, through a growth of the array.
    BufferSliceList self(8, 0);
    fill(self, 6, 3);
    EXPECT_EQ(self.appendEntriesTo(self), 6);
    EXPECT_EQ(self.entryCount(), 12);
    EXPECT_EQ(self.capacity(), 16);
    EXPECT_EQ(self.lengthFrames(), 36);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(self.entry(i + 6).buffers[0], self.entry(i).buffers[0]);
        EXPECT_EQ(refs(self.entry(i).buffers[0]), 3);
    }
    self.clear();
    target.clear();
}

TEST_F(BufferSliceTest, PrependPutsEntriesInFront) {
    BufferSliceList list(8, 0);
    list.append(slice(makeBuffer(1), 0, 64, 300));
    list.prepend(slice(makeBuffer(2), 0, 10, 290));
    EXPECT_EQ(list.startPosition(), 290);
    EXPECT_EQ(list.endPosition(), 364);
    ASSERT_TRUE(list.selectRange(8, 4));
    int32_t frames = 0;
    EXPECT_EQ(at(list.nextRangePiece(frames, nullptr, 0)), 2008.0f);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(at(list.nextRangePiece(frames, nullptr, 0)), 1000.0f);
    EXPECT_EQ(frames, 2);
}

TEST(BufferSliceListConcurrency, ListsOnSeveralThreadsShareBuffers) {
    if (!BufferPool::running()) BufferPool::start(false);
    constexpr int kBuffers = 8;
    float* shared[kBuffers];
    for (float*& b : shared) {
        b = BufferPool::acquire(4096);
        ASSERT_NE(b, nullptr);
    }
    auto worker = [&](int id) {
        BufferSliceList list(8, 4);
        for (int round = 0; round < 2000; ++round) {
            float* b = shared[(round + id) % kBuffers];
            list.append(BufferSlice{{b, nullptr, nullptr, nullptr}, 0, 4 + round % 5, round, 0.0f});
            if (list.entryCount() > 6) list.dropFront(7);
            if (round % 7 == 0) list.dropBack(3);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) threads.emplace_back(worker, id);
    for (auto& t : threads) t.join();
    for (float* b : shared) {
        EXPECT_EQ(BufferPool::referenceCount(b), 1);
        BufferPool::release(b);
    }
}

}  // namespace
