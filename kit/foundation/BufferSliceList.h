#pragma once
// An ordered, growable list of BufferSlice entries, oldest first.
//
// The list holds one reference on every non-null buffer of every entry it
// contains: append and prepend retain, and entries that leave (drops, clear,
// destruction) release. The slice handed to append/prepend stays the caller's,
// with the caller's references: a stage that acquired a buffer for a new slice
// appends it and then releases its own reference.
//
// A frame range spanning entries can be selected and read piece by piece,
// forwards (selectRange or rewindRange, then nextRangePiece until null) or
// backwards (seekRangeEnd, then previousRangePiece until null), for one of the
// four buffers at a time. Changing the list does not move the range: select it
// again after a change.
//
// Not synchronised: one thread uses a list at a time. Growth is the only
// allocation after construction; drops and walks never allocate.

#include <cstdint>

#include "kit/foundation/BufferSlice.h"

namespace Quarrytone {

class BufferSliceList {
public:
    // Room for initialCapacity + 8 entries before the first growth. Running out
    // of memory ends the process.
    BufferSliceList(int32_t bytesPerFrame, int32_t initialCapacity);
    ~BufferSliceList();
    BufferSliceList(const BufferSliceList&) = delete;
    BufferSliceList& operator=(const BufferSliceList&) = delete;

    // Copies the slice to the end (front) and retains its non-null buffers.
    // Ignored when all four buffers are null or the slice has no frames.
    void append(const BufferSlice& slice);
    void prepend(const BufferSlice& slice);

    // Appends every entry of this list, in order, to other (each buffer gains a
    // reference there) and returns this list's entry count. Appending a list to
    // itself appends each of its original entries once.
    int32_t appendEntriesTo(BufferSliceList& other);

    // Remove frames from the front or the back. A partly removed entry keeps its
    // buffers; entries removed whole release them; frames >= lengthFrames()
    // clears the list; frames <= 0 does nothing.
    void dropFront(int32_t frames);
    void dropBack(int32_t frames);
    // Lengthens the last entry by `frames` frames that its buffers already hold
    // past its end (a producer that appended a buffer and then writes on into
    // it). False, changing nothing, for an empty list, frames <= 0, a total
    // that would pass INT32_MAX, or a last entry that stands for a number of
    // source frames of its own (sourceFrames not 0).
    bool extendBack(int32_t frames);

    // Releases every entry's buffers and empties the list; returns the number of
    // entries it had.
    int32_t clear();

    int32_t lengthFrames() const { return state->totalFrames; }
    // Source position of the first entry, or of the end of the last one;
    // 2147483647 (INT32_MAX) for an empty list.
    int32_t startPosition() const;
    int32_t endPosition() const;

    // Selects `frames` frames beginning `startFrame` frames after the list's
    // first frame, with the cursor on the first piece. False, changing nothing,
    // when startFrame < 0, frames <= 0 or the list is empty. False when the list
    // is too short; the range is then empty (both walks return null until a
    // selection succeeds) with the cursor and the range start at entry 0.
    bool selectRange(int32_t startFrame, int32_t frames);

    // The next piece of the range in buffer bufferIndex (0..3): a pointer to its
    // first frame, with its frame count in `frames` and, when sourceFrames is not
    // null, the source frames it stands for (the entry's, scaled by the share
    // the piece covers of the range's first and last entries; 0 = as many as
    // frames). Null, with frames = 0, after the last piece (or for a bufferIndex
    // out of 0..3 or a buffer the entry does not have).
    float* nextRangePiece(int32_t& frames, float* sourceFrames, int bufferIndex);
    // The same walking backwards; null, with frames = 0, before the first piece.
    float* previousRangePiece(int32_t& frames, float* sourceFrames, int bufferIndex);
    void rewindRange();   // cursor on the range's first entry
    void seekRangeEnd();  // cursor on the range's last entry
    // Source position of the entry in which the range starts (the entry's, not
    // the frame's); INT32_MAX when no range is selected.
    int32_t rangeStartPosition() const;

    // Inspection.
    int32_t entryCount() const { return state->count; }
    int32_t capacity() const { return state->capacity; }
    int32_t bytesPerFrame() const { return state->bytesPerFrame; }
    const BufferSlice& entry(int32_t index) const { return state->entries[index]; }
    int32_t cursor() const { return state->cursor; }
    int32_t rangeStartEntry() const { return state->rangeStartEntry; }
    int32_t rangeEndEntry() const { return state->rangeEndEntry; }

private:
    struct State {
        BufferSlice* entries;
        int32_t capacity;
        int32_t count;
        int32_t rangeStartEntry;  // -1 while selecting
        int32_t rangeEndEntry;
        int32_t rangeStartFrame;  // inside rangeStartEntry's buffers
        int32_t rangeEndFrame;    // exclusive, inside rangeEndEntry's buffers
        int32_t cursor;
        int32_t bytesPerFrame;
        int32_t totalFrames;
    };

    bool admit(const BufferSlice& slice, int32_t& length) const;
    void grow(int32_t minimumCapacity);
    void clearRange();
    float* piece(int32_t entryIndex, int32_t& frames, float* sourceFrames, int bufferIndex) const;

    State* state;
};

}  // namespace Quarrytone
