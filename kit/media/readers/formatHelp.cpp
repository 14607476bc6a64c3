/*
 * Deep-copies and frees the three malloc-owned blocks of a formatHelp record. The copy takes every
 * field bytewise, then clears the three pointers before allocating its own blocks. Any block that
 * ends up absent has its size zeroed, so a size never describes a missing block.
 */
#include "kit/media/readers/formatHelp.h"

#include <cstdlib>
#include <cstring>

namespace Quarrytone {

namespace {

// A malloc'd copy of `bytes` bytes, or null (nothing to copy, or no memory).
template <typename T>
T* duplicate(const T* source, size_t bytes) {
    if (!source || bytes == 0) return nullptr;
    void* copy = std::malloc(bytes);
    if (copy) std::memcpy(copy, source, bytes);
    return static_cast<T*>(copy);
}

}  // namespace

void copyFormatHelp(formatHelp* destination, const formatHelp* source) {
    if (!destination || !source) return;
    std::memcpy(static_cast<void*>(destination), source, sizeof(formatHelp));
    // Without clearing these, a skipped or failed duplicate would leave the copy pointing at the
    // source's blocks, and freeing both records would free those blocks twice.
    destination->frameOffsets = nullptr;
    destination->firstBlock = nullptr;
    destination->secondBlock = nullptr;

    if (source->frameCount >= 0) {
        destination->frameOffsets =
            duplicate(source->frameOffsets, (size_t(source->frameCount) + 1) * sizeof(int32_t));
    }
    // A null copy, from a null table or no memory, zeroes the count, keeping frameCount + 1
    // entries true of what is held.
    if (!destination->frameOffsets) destination->frameCount = 0;
    if (source->firstBlockSize > 0) destination->firstBlock = duplicate(source->firstBlock, size_t(source->firstBlockSize));
    if (!destination->firstBlock) destination->firstBlockSize = 0;
    if (source->secondBlockSize > 0) {
        destination->secondBlock = duplicate(source->secondBlock, size_t(source->secondBlockSize));
    }
    if (!destination->secondBlock) destination->secondBlockSize = 0;
}

void freeFormatHelp(formatHelp* help) {
    if (!help) return;
    std::free(help->frameOffsets);
    std::free(help->firstBlock);
    std::free(help->secondBlock);
    help->frameOffsets = nullptr;
    help->firstBlock = nullptr;
    help->secondBlock = nullptr;
    help->frameCount = 0;
    help->firstBlockSize = 0;
    help->secondBlockSize = 0;
}

}  // namespace Quarrytone
