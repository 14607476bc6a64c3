#pragma once
// The QuickTime "keys"/"ilst" metadata walk over the movie that follows a
// file's media data: it picks out the values keyed
// "com.apple.quicktime.artist" and "com.apple.quicktime.displayname".
//
// "keys" names each item with a reverse-domain key; "ilst" holds the values in
// the same order, and items are matched to keys by that order. The walk enters
// "moov", "udta", "meta", "mdia", "minf" and "stbl" (not "trak"), at most 16
// levels deep; an atom whose size is below 8 or that runs past its parent ends
// its level. "keys" and "ilst" of 4,096 bytes or more are passed over, and
// every entry and item is held to the bytes of its atom.

#include <cstdint>

namespace Quarrytone {

class audioDataProvider;

struct quickTimeWalkState {
    audioDataProvider* source = nullptr;  // borrowed
    char** artist = nullptr;              // outputs (malloc'd UTF-8), owned by the caller
    char** title = nullptr;
    char** album = nullptr;               // never written
    int64_t position = 0;                 // offset of the next atom
    int32_t artistKeyIndex = -1;          // index of the artist key in "keys"
    int32_t displayNameKeyIndex = -1;     // index of the display-name key
    int32_t itemCounter = 0;              // "ilst" items met so far
    int32_t depth = 0;                    // containers entered
    int64_t levelEnd = 0;                 // end of the container being read (depth > 0)
};

// Reads the atoms from the state's position up to `end`; false when an atom
// could not be read (what was found so far stays).
bool readQuickTimeMetadata(quickTimeWalkState* state, int64_t end);

// Reads one atom at the state's position and acts on it.
bool readQuickTimeAtom(quickTimeWalkState* state);

// An "ilst" value of well-known type 1 (UTF-8) or 2 (UTF-16 big-endian) as a
// NUL-terminated UTF-8 text (malloc'd; the caller frees it); null for other
// types or when out of memory.
char* metadataValueToUtf8(const uint8_t* value, int32_t type, int32_t length);

}  // namespace Quarrytone
