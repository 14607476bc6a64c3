/*
 * Walks QuickTime atoms read from an audioDataProvider and fills the caller's artist and title
 * strings. readQuickTimeMetadata reads one level of atoms between the state's position and an end,
 * and readQuickTimeAtom reads one atom's 8-byte header, re-enters readQuickTimeMetadata for
 * container atoms and copies small "keys" and "ilst" payloads into memory. A "keys" atom records
 * the zero-based indices of the two wanted keys, and an "ilst" atom then matches its items to
 * those indices by counting them in order. An "ilst" is read only after a "keys" atom has set an
 * index.
 */
#include "kit/media/readers/quickTimeMetadata.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "kit/media/readers/Id3.h"
#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

namespace {

constexpr int32_t maxDepth = 16;
constexpr uint32_t maxListAtom = 4096;
constexpr char artistKey[] = "com.apple.quicktime.artist";
constexpr char displayNameKey[] = "com.apple.quicktime.displayname";

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool isType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

bool keyIs(const uint8_t* key, uint32_t length, const char* name) {
    return length == std::strlen(name) && std::memcmp(key, name, length) == 0;
}

void readKeys(quickTimeWalkState* state, const uint8_t* payload, uint32_t size) {
    if (size < 8) return;
    const uint32_t entries = be32(payload + 4);
    uint32_t offset = 8;
    // The bound on i keeps the int32_t(i) stores below non-negative.
    for (uint32_t i = 0; i < entries && i <= uint32_t(INT32_MAX); ++i) {
        // Checking offset > size first keeps size - offset from wrapping around.
        if (offset > size || size - offset < 8) break;
        const uint32_t k = be32(payload + offset);
        // Each entry's size counts its own 8-byte size-and-namespace header, so
        // "com.apple.quicktime.artist" (26 bytes) has k = 34; a k below 8 or past the payload ends
        // the list.
        if (k < 8 || k > size - offset) break;
        if (k > 8) {
            const uint8_t* key = payload + offset + 8;
            if (keyIs(key, k - 8, artistKey)) state->artistKeyIndex = int32_t(i);
            else if (keyIs(key, k - 8, displayNameKey)) state->displayNameKeyIndex = int32_t(i);
        }
        offset += k;
    }
}

void readItems(quickTimeWalkState* state, const uint8_t* payload, uint32_t size) {
    uint32_t n = 0;
    while (n < size) {
        // An item needs 24 bytes before its value: the 8-byte item header, the data atom's 8-byte
        // header, and its 4-byte type and 4-byte locale.
        if (size - n < 24) break;
        // The item's own size field is not read; the step to the next item is taken from this data
        // atom's size plus the 8-byte item header.
        const uint32_t d = be32(payload + n + 8);  // the item's "data" atom
        if (d < 16 || d > size - n - 8) break;
        const uint8_t* data = payload + n + 16;
        // Only values whose first three type bytes are zero are taken, and data[3] is then passed
        // on as the value's type.
        if (data[0] == 0 && data[1] == 0 && data[2] == 0) {
            char** output = nullptr;
            // itemCounter counts every item, including the ones skipped above, so the n-th item
            // matches the n-th key.
            if (state->itemCounter == state->artistKeyIndex) output = state->artist;
            else if (state->itemCounter == state->displayNameKeyIndex) output = state->title;
            if (output != nullptr) {
                // The value is d - 16 bytes long, so d = 21 gives 5 bytes and the next item starts
                // at n + 29. A later match replaces an earlier value, and a failed conversion
                // keeps the one already held.
                if (char* text = metadataValueToUtf8(payload + n + 24, data[3], int32_t(d - 16))) {
                    std::free(*output);
                    *output = text;
                }
            }
        }
        n += d + 8;
        ++state->itemCounter;
    }
}

// Copies the payload of a "keys" or "ilst" atom (under 4,096 bytes) and hands
// it to `read`.
template <typename Reader>
void withPayload(quickTimeWalkState* state, int64_t payload, uint32_t size, Reader read) {
    // The copy is skipped when there is nothing to read or when payload + size would not fit the
    // int32_t offsets of copyBytes.
    if (size == 0 || payload > INT32_MAX - int64_t(size)) return;
    auto* bytes = static_cast<uint8_t*>(std::malloc(size));
    if (bytes == nullptr) return;
    if (state->source->copyBytes(bytes, int32_t(payload), int32_t(size), nullptr)) read(state, bytes, size);
    std::free(bytes);
}

}  // namespace

bool readQuickTimeMetadata(quickTimeWalkState* state, int64_t end) {
    // The outer levelEnd is saved here and restored below, so that the parent's bound still holds
    // for the atoms after this container.
    const int64_t outerEnd = state->levelEnd;
    state->levelEnd = end;
    bool ok = true;
    while (state->position < end) {
        // The first atom that cannot be read ends this level, and what was read before it is kept.
        if (!readQuickTimeAtom(state)) {
            ok = false;
            break;
        }
    }
    state->levelEnd = outerEnd;
    return ok;
}

bool readQuickTimeAtom(quickTimeWalkState* state) {
    const int64_t start = state->position;
    // start + 8 must fit in int32_t for the header read.
    if (start < 0 || start > INT32_MAX - 8) return false;
    // Nothing is read past a known end (a container may claim more).
    const int32_t length = state->source->length;
    if (length > 0 && start + 8 > length) return false;
    uint8_t header[8];
    bool wait = false;
    if (!state->source->copyBytesOrWait(header, int32_t(start), 8, &wait, nullptr)) return false;
    const uint32_t size = be32(header);
    // Sizes 0 and 1 are rejected along with 2 to 7, so the walk stops there.
    if (size < 8) return false;
    const int64_t end = start + size;
    // The check applies only inside a container: a child that runs past its parent ends the
    // parent's level.
    if (state->depth > 0 && end > state->levelEnd) return false;
    const uint8_t* type = header + 4;
    const int64_t payload = start + 8;
    const uint32_t payloadSize = size - 8;

    if (isType(type, "moov") || isType(type, "udta") || isType(type, "meta") || isType(type, "mdia") ||
        isType(type, "minf") || isType(type, "stbl")) {
        // A container deeper than 16 levels is passed over whole, because position is set to its
        // end below.
        if (state->depth < maxDepth) {
            int64_t from = payload;
            // "meta" with version and flags (zero) skips them; the QuickTime
            // form starts with its children.
            uint8_t flags[4];
            // Here the four bytes after the header are taken as version and flags only when they
            // read as zero. A QuickTime "meta" starts with a child atom's size, which is never
            // zero here because sizes below 8 are rejected.
            if (isType(type, "meta") && payloadSize >= 4 && payload <= INT32_MAX - 4 &&
                state->source->copyBytes(flags, int32_t(payload), 4, nullptr) && be32(flags) == 0)
                from = payload + 4;
            state->position = from;
            ++state->depth;
            // A failure inside the container is not passed up, so the parent carries on at the
            // container's end.
            readQuickTimeMetadata(state, end);
            --state->depth;
        }
    } else if (isType(type, "keys") && size < maxListAtom) {
        withPayload(state, payload, payloadSize, readKeys);
    } else if (isType(type, "ilst") && size < maxListAtom &&
               (state->artistKeyIndex != -1 || state->displayNameKeyIndex != -1)) {
        withPayload(state, payload, payloadSize, readItems);
    }
    // The walk always resumes at this atom's end, whatever happened inside it.
    state->position = end;
    return true;
}

char* metadataValueToUtf8(const uint8_t* value, int32_t type, int32_t length) {
    if (length < 0 || (value == nullptr && length > 0)) return nullptr;
    if (type == 1) {
        char* text = static_cast<char*>(std::malloc(size_t(length) + 1));
        if (text == nullptr) return nullptr;
        if (length > 0) std::memcpy(text, value, size_t(length));
        text[length] = 0;
        return text;
    }
    if (type == 2) {
        // Each UTF-16 code unit takes at most 3 UTF-8 bytes, with one more byte for the NUL. An
        // odd trailing byte is dropped by length / 2.
        char* text = static_cast<char*>(std::malloc(3 * size_t(length) + 1));
        if (text == nullptr) return nullptr;
        utf16ToUtf8(value, size_t(length) / 2, true, text);
        return text;
    }
    return nullptr;
}

}  // namespace Quarrytone
