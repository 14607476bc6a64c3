/*
 * Keeps an ordered array of slices with a running frame total and one reference on each of their
 * pool buffers, and walks a selected frame range across entries. append and prepend check a slice
 * with admit, copy it in, retain its buffers and add its length to totalFrames; dropFront,
 * dropBack and clear release the entries they remove whole and trim a partly removed entry in
 * place, rescaling its sourceFrames. selectRange stores the first and last entry, the frame bounds
 * inside them and a cursor; nextRangePiece and previousRangePiece move the cursor and call piece
 * to clip each entry to those bounds. Edits leave the range fields as they are, so a walk after an
 * edit needs a new selectRange.
 */
#include "kit/foundation/BufferSliceList.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/BufferPool.h"

namespace Quarrytone {

namespace {

// Added to every requested capacity, and the least growth prepend asks for.
constexpr int32_t kSpareEntries = 8;

// Clamps a 64-bit sum into int32 so a source position near the limits stops there instead of
// wrapping.
int32_t saturate(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Truncation toward zero that stays defined for values out of int32 range.
int32_t truncateToInt32(float value) {
    // A float-to-int cast of NaN or of an out-of-range value is undefined, so those cases are
    // answered before the cast; 2147483648.0f is 2^31, the first float above INT32_MAX.
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t lengthOf(const BufferSlice& slice) {
    return slice.endFrame - slice.startFrame;  // entries in a list always fit
}

void retainBuffers(const BufferSlice& slice) {
    for (float* buffer : slice.buffers) BufferPool::retain(buffer);
}

void releaseBuffers(const BufferSlice& slice) {
    for (float* buffer : slice.buffers) BufferPool::release(buffer);
}

}  // namespace

// calloc zeroes count, totalFrames, cursor and the range fields, so a new list has range entries
// 0..0 but count 0, and the walks' count bound makes them return null.
BufferSliceList::BufferSliceList(int32_t bytesPerFrame, int32_t initialCapacity) {
    state = static_cast<State*>(std::calloc(1, sizeof(State)));
    if (state == nullptr) std::abort();
    // Example: initialCapacity 4 gives 12 entries; 0 or a negative value gives 8.
    const int32_t capacity = (initialCapacity > 0 ? initialCapacity : 0) + kSpareEntries;
    state->entries = static_cast<BufferSlice*>(std::malloc(sizeof(BufferSlice) * static_cast<size_t>(capacity)));
    if (state->entries == nullptr) std::abort();
    state->capacity = capacity;
    state->bytesPerFrame = bytesPerFrame;
}

// clear comes first so every entry's buffer references are released before the array holding them
// is freed.
BufferSliceList::~BufferSliceList() {
    clear();
    std::free(state->entries);
    std::free(state);
}

bool BufferSliceList::admit(const BufferSlice& slice, int32_t& length) const {
    if (slice.buffers[0] == nullptr && slice.buffers[1] == nullptr && slice.buffers[2] == nullptr &&
        slice.buffers[3] == nullptr) {
        return false;
    }
    // Computed in 64 bits so endFrame - startFrame cannot wrap. Example: with totalFrames at
    // INT32_MAX - 10, a 20-frame slice is refused.
    const int64_t frames = static_cast<int64_t>(slice.endFrame) - slice.startFrame;
    // A slice whose frames the total could not count is refused like an empty one.
    if (frames < 1 || state->totalFrames + frames > INT32_MAX) return false;
    length = static_cast<int32_t>(frames);
    return true;
}

// Doubles the larger of the current and the requested capacity: 12 entries become 24, and grow(8)
// on 3 entries gives 16.
void BufferSliceList::grow(int32_t minimumCapacity) {
    int64_t capacity = state->capacity < minimumCapacity ? minimumCapacity : state->capacity;
    capacity *= 2;
    if (capacity > INT32_MAX) std::abort();
    auto* entries = static_cast<BufferSlice*>(
        std::realloc(state->entries, sizeof(BufferSlice) * static_cast<size_t>(capacity)));
    if (entries == nullptr) std::abort();
    state->entries = entries;
    state->capacity = static_cast<int32_t>(capacity);
}

void BufferSliceList::append(const BufferSlice& slice) {
    int32_t length = 0;
    if (!admit(slice, length)) return;
    // The slice may be one of our own entries (appendEntriesTo on itself): copy it
    // before growing moves the array.
    const BufferSlice copy = slice;
    // Only a full array grows, so the slot at count always exists for the store.
    if (state->count >= state->capacity) grow(1);
    state->entries[state->count++] = copy;
    retainBuffers(copy);
    state->totalFrames += length;
}

void BufferSliceList::prepend(const BufferSlice& slice) {
    int32_t length = 0;
    if (!admit(slice, length)) return;
    const BufferSlice copy = slice;
    if (state->count >= state->capacity) grow(kSpareEntries);
    // The regions overlap, so memmove; every entry shifts up one slot, which growth above has made
    // room for.
    std::memmove(state->entries + 1, state->entries, sizeof(BufferSlice) * static_cast<size_t>(state->count));
    state->entries[0] = copy;
    ++state->count;
    retainBuffers(copy);
    state->totalFrames += length;
}

int32_t BufferSliceList::appendEntriesTo(BufferSliceList& other) {
    // Counted first, so appending to this very list stops after the original ones.
    const int32_t count = state->count;
    for (int32_t i = 0; i < count; ++i) {
        const BufferSlice entryCopy = state->entries[i];
        other.append(entryCopy);
    }
    // Entries that other refuses in admit are skipped there but still counted here.
    return count;
}

// The range fields are left as they are; with count 0 the walks' count bounds stop them.
int32_t BufferSliceList::clear() {
    const int32_t count = state->count;
    for (int32_t i = 0; i < count; ++i) releaseBuffers(state->entries[i]);
    state->count = 0;
    state->totalFrames = 0;
    return count;
}

void BufferSliceList::dropFront(int32_t frames) {
    if (frames <= 0) return;
    // Past this check frames < totalFrames, so the walk below ends either on an exact entry
    // boundary or by trimming one entry, and exactly frames frames leave.
    if (frames >= state->totalFrames) {
        clear();
        return;
    }
    BufferSlice* entries = state->entries;
    int32_t consumed = 0;
    int32_t remaining = frames;
    while (remaining > 0 && consumed < state->count) {
        BufferSlice& entry = entries[consumed];
        const int32_t length = lengthOf(entry);
        if (length <= remaining) {
            remaining -= length;
            ++consumed;
            continue;
        }
        // Example: an entry of 100 frames with sourceFrames 200, dropping 25: factor 0.75,
        // sourceFrames 150, sourcePosition +50. With sourceFrames 0 the position moves by the 25
        // frames themselves. A non-finite sourceFrames leaves the position as it was.
        entry.startFrame += remaining;
        if (entry.sourceFrames == 0.0f) {
            entry.sourcePosition = saturate(static_cast<int64_t>(entry.sourcePosition) + remaining);
        } else if (std::isfinite(entry.sourceFrames)) {
            const float factor = static_cast<float>(length - remaining) / static_cast<float>(length);
            if (std::isfinite(factor)) {
                const float before = entry.sourceFrames;
                entry.sourceFrames = before * factor;
                entry.sourcePosition = saturate(static_cast<int64_t>(entry.sourcePosition) +
                                                truncateToInt32(before - entry.sourceFrames));
            }
        }
        remaining = 0;
    }
    state->totalFrames -= frames;
    // Released before the memmove overwrites the consumed entries.
    for (int32_t i = 0; i < consumed; ++i) releaseBuffers(entries[i]);
    state->count -= consumed;
    std::memmove(entries, entries + consumed, sizeof(BufferSlice) * static_cast<size_t>(state->count));
}

// Trimming the back never moves an entry's start, so sourcePosition stays; only sourceFrames
// shrinks in proportion. Example: 100 frames with sourceFrames -80, dropping 20, gives -64.
void BufferSliceList::dropBack(int32_t frames) {
    if (frames <= 0) return;
    if (frames >= state->totalFrames) {
        clear();
        return;
    }
    int32_t remaining = frames;
    while (remaining > 0 && state->count > 0) {
        BufferSlice& entry = state->entries[state->count - 1];
        const int32_t length = lengthOf(entry);
        if (length <= remaining) {
            releaseBuffers(entry);
            --state->count;
            state->totalFrames -= length;
            remaining -= length;
            continue;
        }
        entry.endFrame -= remaining;
        state->totalFrames -= remaining;
        if (entry.sourceFrames != 0.0f) {
            const float factor = static_cast<float>(length - remaining) / static_cast<float>(length);
            if (std::isfinite(factor)) entry.sourceFrames *= factor;
        }
        remaining = 0;
    }
}

bool BufferSliceList::extendBack(int32_t frames) {
    if (frames <= 0 || state->count == 0) return false;
    BufferSlice& entry = state->entries[state->count - 1];
    // Only a last entry whose length is its source span (sourceFrames 0) can take more frames
    // without its source count going out of step.
    if (entry.sourceFrames != 0.0f) return false;
    if (static_cast<int64_t>(state->totalFrames) + frames > INT32_MAX ||
        static_cast<int64_t>(entry.endFrame) + frames > INT32_MAX) {
        return false;
    }
    entry.endFrame += frames;
    state->totalFrames += frames;
    return true;
}

int32_t BufferSliceList::startPosition() const {
    if (state->count == 0) return INT32_MAX;
    return state->entries[0].sourcePosition;
}

int32_t BufferSliceList::endPosition() const {
    if (state->count == 0) return INT32_MAX;
    const BufferSlice& last = state->entries[state->count - 1];
    // The end is measured in buffer frames, not sourceFrames, and saturated at INT32_MAX.
    return saturate(static_cast<int64_t>(last.sourcePosition) + lengthOf(last));
}

void BufferSliceList::clearRange() {
    // An empty range: the start lies after the end, so both walks stop at once.
    state->cursor = 0;
    state->rangeStartEntry = 0;
    // rangeStartPosition also answers INT32_MAX for this state, since the end entry lies before
    // the start entry.
    state->rangeEndEntry = -1;
    state->rangeStartFrame = 0;
    state->rangeEndFrame = 0;
}

bool BufferSliceList::selectRange(int32_t startFrame, int32_t frames) {
    // Arguments that cannot name a range are refused before anything changes:
    // the range selected before stays selected.
    if (startFrame < 0 || state->totalFrames <= 0 || frames <= 0) return false;
    State& s = *state;
    // Both are overwritten on every path below, by a selection or by clearRange.
    s.cursor = -1;
    s.rangeStartEntry = -1;

    int32_t index = 0;
    int32_t offset = startFrame;
    // Skips entries wholly before startFrame. Example: lengths 100, 50, 200 with startFrame 120,
    // frames 100: entry 0 is skipped, offset becomes 20 in entry 1, which holds 30 frames; the
    // remaining 70 end inside entry 2 at its startFrame + 70.
    while (index < s.count && offset >= lengthOf(s.entries[index])) {
        offset -= lengthOf(s.entries[index]);
        ++index;
    }
    // A range that runs past the last entry leaves an empty range behind, not
    // the half-made one the walk above has started.
    if (index >= s.count) {
        clearRange();
        return false;
    }
    const BufferSlice& first = s.entries[index];
    const int32_t rangeStartFrame = first.startFrame + offset;
    const int32_t heldByFirst = lengthOf(first) - offset;
    // The whole range fits in its first entry.
    if (heldByFirst >= frames) {
        s.rangeStartEntry = s.cursor = index;
        s.rangeStartFrame = rangeStartFrame;
        s.rangeEndEntry = index;
        s.rangeEndFrame = rangeStartFrame + frames;
        return true;
    }
    int32_t remainder = frames - heldByFirst;
    for (int32_t next = index + 1; next < s.count; ++next) {
        const BufferSlice& entry = s.entries[next];
        const int32_t length = lengthOf(entry);
        if (length >= remainder) {
            s.rangeStartEntry = s.cursor = index;
            s.rangeStartFrame = rangeStartFrame;
            s.rangeEndEntry = next;
            s.rangeEndFrame = entry.startFrame + remainder;
            return true;
        }
        remainder -= length;
    }
    clearRange();
    return false;
}

// Clips an entry to the range bounds where it is the range's first or last entry. Its source
// frames are scaled by the share kept: an entry of 200 frames with sourceFrames 100 gives 35 for a
// 70-frame piece, and 0 stays 0.
float* BufferSliceList::piece(int32_t entryIndex, int32_t& frames, float* sourceFrames, int bufferIndex) const {
    const State& s = *state;
    const BufferSlice& entry = s.entries[entryIndex];
    const bool isFirst = entryIndex == s.rangeStartEntry;
    const bool isLast = entryIndex == s.rangeEndEntry;
    const int32_t first = isFirst ? s.rangeStartFrame : entry.startFrame;
    const int32_t end = isLast ? s.rangeEndFrame : entry.endFrame;
    // A piece can be empty, for instance when the range ends at an entry's startFrame; the walks
    // skip such pieces.
    frames = end > first ? end - first : 0;
    if (sourceFrames != nullptr) {
        if (isFirst || isLast) {
            const float scaled =
                entry.sourceFrames * static_cast<float>(frames) / static_cast<float>(lengthOf(entry));
            *sourceFrames = std::isfinite(scaled) ? scaled : 0.0f;
        } else {
            *sourceFrames = entry.sourceFrames;
        }
    }
    // The offset is in bytes and computed in 64 bits so first * bytesPerFrame cannot wrap.
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(entry.buffers[bufferIndex]) +
                                    static_cast<int64_t>(first) * s.bytesPerFrame);
}

float* BufferSliceList::nextRangePiece(int32_t& frames, float* sourceFrames, int bufferIndex) {
    State& s = *state;
    frames = 0;
    if (bufferIndex < 0 || bufferIndex > 3) return nullptr;
    // A cursor left before the range (by a finished backward walk) starts at its
    // first entry again: read from where it lies, the walk would hand out whole
    // entries that precede the range.
    if (s.cursor < s.rangeStartEntry) s.cursor = s.rangeStartEntry;
    // Moves a cursor at -1, left by a backward walk past entry 0, back onto entry 0.
    if (s.cursor < 0) s.cursor = 0;
    while (s.cursor <= s.rangeEndEntry && s.cursor < s.count) {
        // The cursor does not move here, so every later call for this buffer returns null too.
        if (s.entries[s.cursor].buffers[bufferIndex] == nullptr) {
            frames = 0;
            return nullptr;
        }
        float* data = piece(s.cursor, frames, sourceFrames, bufferIndex);
        ++s.cursor;
        if (frames > 0) return data;
    }
    frames = 0;
    return nullptr;
}

float* BufferSliceList::previousRangePiece(int32_t& frames, float* sourceFrames, int bufferIndex) {
    State& s = *state;
    frames = 0;
    if (bufferIndex < 0 || bufferIndex > 3) return nullptr;
    // A finished forward walk leaves the cursor one past the end entry; this brings it back onto
    // that entry.
    if (s.cursor > s.rangeEndEntry) s.cursor = s.rangeEndEntry;
    // The count bound keeps a range selected before the list shrank from reading past the last
    // entry.
    while (s.cursor >= s.rangeStartEntry && s.cursor >= 0 && s.cursor < s.count) {
        if (s.entries[s.cursor].buffers[bufferIndex] == nullptr) {
            frames = 0;
            return nullptr;
        }
        float* data = piece(s.cursor, frames, sourceFrames, bufferIndex);
        --s.cursor;
        if (frames > 0) return data;
    }
    frames = 0;
    return nullptr;
}

void BufferSliceList::rewindRange() {
    state->cursor = state->rangeStartEntry;
}

void BufferSliceList::seekRangeEnd() {
    state->cursor = state->rangeEndEntry;
}

int32_t BufferSliceList::rangeStartPosition() const {
    const State& s = *state;
    // Guards against the empty range clearRange leaves and against a range that a later drop has
    // left beyond the list.
    if (s.rangeStartEntry < 0 || s.rangeStartEntry >= s.count || s.rangeEndEntry < s.rangeStartEntry) return INT32_MAX;
    return s.entries[s.rangeStartEntry].sourcePosition;
}

}  // namespace Quarrytone
