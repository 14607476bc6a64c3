#pragma once
// The QuickTime "keys"/"ilst" metadata walk over the movie that follows a
// file's media data: it picks out the artist and the display name.
//
// This build reads no QuickTime metadata yet: the walk returns at once and
// leaves the outputs as they are.

#include <cstdint>

namespace Quarrytone {

class audioDataProvider;

struct quickTimeWalkState {
    audioDataProvider* source = nullptr;  // borrowed
    char** artist = nullptr;              // outputs, owned by the caller
    char** title = nullptr;
    char** album = nullptr;               // never written
    int32_t position = 0;                 // offset of the next atom
    int32_t artistKeyIndex = -1;
    int32_t displayNameKeyIndex = -1;
    int32_t itemCounter = 0;
};

// Reads the atoms from the state's position up to `end`; false when an atom
// could not be read.
bool readQuickTimeMetadata(quickTimeWalkState* state, int32_t end);

}  // namespace Quarrytone
