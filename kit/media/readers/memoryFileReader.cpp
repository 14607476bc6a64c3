#include "kit/media/readers/memoryFileReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/MemoryAudio.h"

namespace Quarrytone {

namespace {

constexpr int32_t prefixLength = 19;  // "memory://audiofile."
constexpr int32_t joinMargin = 65536;

int32_t failWith(int32_t* error, int32_t code) {
    if (error) *error = code;
    return ReadFailed;
}

}  // namespace

memoryFileReader::memoryFileReader(std::atomic<float>* bufferedEnd) : state(new memoryReaderState) {
    state->cursor = new MemoryAudioCursor;
    state->bufferedEnd = bufferedEnd;
}

memoryFileReader::~memoryFileReader() {
    std::free(state->joinBuffer);
    delete state->cursor;
    delete state;
}

int32_t memoryFileReader::open(const char* path, bool, formatHelp*, int32_t, int32_t, WebRequest*) {
    MemoryAudio* object = nullptr;
    if (path && strncasecmp(path, MemoryAudio::audioFilePrefix, prefixLength) == 0) {
        object = MemoryAudio::retainLive(path + prefixLength);
    }
    if (!object) {
        close();
        return DecoderPathNull;
    }
    // The new reference is already taken: re-opening the held object is safe.
    MemoryAudioCursor& cursor = *state->cursor;
    cursor.attachRetained(1, object);
    lastOffset = 0;
    loading = cursor.complete == 0;
    complete = !loading;
    const int64_t declared = cursor.lastSeenSize;
    lengthUnknown = loading && declared == 0;
    if (declared > INT32_MAX || (complete && (declared <= 0 || cursor.head == nullptr))) {
        // Too long for the readers' offsets, or complete and empty (a header
        // without blocks holds nothing, whatever its size says).
        close();
        return DecoderLengthError;
    }
    length = int32_t(std::max<int64_t>(declared, 0));
    if (state->bufferedEnd) state->bufferedEnd->store(cursor.bufferedFraction, std::memory_order_relaxed);
    return DecoderOk;
}

void memoryFileReader::close() {
    state->cursor->attach(0, nullptr);
    lastOffset = 0;
    length = 0;
    // A closed source is no longer arriving: reads fail rather than wait.
    complete = true;
    loading = false;
    lengthUnknown = false;
}

int32_t memoryFileReader::read(const char** data, int32_t a, int32_t* size, int32_t* error) {
    int32_t b = *size;
    if (a < 0 || b < 0) return failWith(error, DecoderReadError);
    MemoryAudioCursor& cursor = *state->cursor;
    cursor.refresh();
    if (state->bufferedEnd) state->bufferedEnd->store(cursor.bufferedFraction, std::memory_order_relaxed);
    const int64_t present = cursor.unitsPresent;
    if (loading) {
        const int64_t declared = cursor.lastSeenSize;
        if ((declared > 0 && present >= declared) || cursor.complete) {
            // Complete once the declared size is here, or once the writer says no
            // more will come (whatever size it declared, 0 included).
            loading = false;
            complete = true;
            lengthUnknown = false;
            length = int32_t(present);
        } else {
            if (declared > INT32_MAX) return failWith(error, DecoderLengthError);
            length = int32_t(std::max<int64_t>(declared, 0));
            if (declared > 0) lengthUnknown = false;
        }
    }
    // (Checked after the completion rule: an object marked complete without a
    // single block fails instead of waiting for ever.)
    if (!cursor.head) return loading ? ReadNotYet : failWith(error, DecoderReadError);

    int32_t result = ReadAvailable;
    if (int64_t(a) + b >= present) {
        const int64_t rest = present - a;
        if (rest < 1) {
            *size = 0;
            lastOffset = int32_t(present);
            static const char nothing[1] = {0};
            *data = nothing;
            return loading ? ReadNotYet : ReadAtEnd;
        }
        if (loading) {
            // The bytes up to the present end wait until more arrive.
            lastOffset = a;
            return ReadNotYet;
        }
        b = int32_t(rest);
        *size = b;
        result = ReadAtEnd;
    }

    lastOffset = a;
    const MemoryAudioBlock* block = cursor.head;
    int64_t blockStart = 0;
    while (a >= blockStart + int64_t(block->size)) {
        if (block == cursor.tail) return failWith(error, DecoderReadError);
        blockStart += int64_t(block->size);
        block = block->next.load(std::memory_order_acquire);
        if (!block) return failWith(error, DecoderReadError);
    }
    const int64_t inBlock = a - blockStart;
    if (inBlock + b <= int64_t(block->size)) {
        *data = static_cast<const char*>(block->data) + inBlock;
        return result;
    }

    // The run crosses blocks: join it.
    if (state->joinBufferSize < b) {
        const size_t bytes = (size_t(b) + joinMargin + 15) & ~size_t(15);
        void* grown = std::aligned_alloc(16, bytes);
        if (!grown) return failWith(error, DecoderOutOfMemory);
        std::free(state->joinBuffer);
        state->joinBuffer = static_cast<uint8_t*>(grown);
        state->joinBufferSize = int32_t(std::min<size_t>(bytes, INT32_MAX));
    }
    int32_t copied = 0;
    int64_t from = inBlock;
    for (;;) {
        const int64_t piece = std::min<int64_t>(int64_t(block->size) - from, b - copied);
        if (piece > 0) {
            std::memcpy(state->joinBuffer + copied, static_cast<const uint8_t*>(block->data) + from, size_t(piece));
            copied += int32_t(piece);
            lastOffset += int32_t(piece);
        }
        if (copied >= b || block == cursor.tail) break;
        block = block->next.load(std::memory_order_acquire);
        if (!block) break;
        from = 0;
    }
    if (copied < b) {
        if (copied == 0) return failWith(error, DecoderReadError);
        *size = copied;
    }
    *data = reinterpret_cast<const char*>(state->joinBuffer);
    return result;
}

}  // namespace Quarrytone
