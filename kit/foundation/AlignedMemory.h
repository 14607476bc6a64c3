#pragma once
// Aligned, zero-filled float storage for DSP state, freed with std::free (so
// that blocks the kit's tear-down frees can come from the same allocator).
// Construction-time only: a failed allocation ends the process.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Quarrytone {

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;

// `bytes` rounded up to a whole number of `alignment` blocks (at least one),
// aligned to `alignment` (a power of two), or the process ends.
inline void* alignedAllocateOrDie(std::size_t alignment, std::size_t bytes) {
    bytes = bytes < alignment ? alignment : (bytes + alignment - 1) & ~(alignment - 1);
    void* memory = std::aligned_alloc(alignment, bytes);
    if (memory == nullptr) std::abort();
    return memory;
}

// `count` floats, zero-filled, aligned to `alignment` bytes.
inline AlignedFloats makeAlignedFloats(std::size_t count, std::size_t alignment = 16) {
    const std::size_t bytes = count * sizeof(float);
    void* memory = alignedAllocateOrDie(alignment, bytes);
    std::memset(memory, 0, bytes < alignment ? alignment : (bytes + alignment - 1) & ~(alignment - 1));
    return AlignedFloats(static_cast<float*>(memory));
}

}  // namespace Quarrytone
