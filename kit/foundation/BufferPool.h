#pragma once
// Reference-counted audio buffers for the kit's streaming code, handed out and
// returned without any system allocation, lock or wait on the calling thread
// (the audio thread included).
//
// Buffers are slots carved from up to 64 blocks of 16 MiB by a buddy tree: level
// L (0..9) splits every block into 2^L slots of 16 MiB >> L bytes, from the
// whole block down to 32 KiB. Each tree node has two atomic counters in
// `kitGlobals`: its occupancy (slots claimed beneath it plus searches passing
// through, 1,000,000,000 when the node itself is claimed, -1,000,000,000 on the
// root of an absent block) and the bytes claimed beneath it. A slot begins with
// a 32-byte header; the buffer starts right after it.
//
// Two kit threads look after the pool: "Block Handler" adds a block when less
// than 16 MiB are free and gives empty blocks back while more than 32 MiB are
// free; "Malloc Free" frees, off the releasing thread, buffers that were not
// carved from a block.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quarrytone {

struct PoolBufferHeader {
    std::atomic<int32_t> referenceCount;  // holders; 1 when acquired
    int32_t level;                        // tree level 0..9; negative: separately allocated
    std::atomic<int32_t>* node;           // the slot's occupancy counter (null when separate)
    uint8_t reserved[16];                 // keeps the buffer 16-byte aligned after the header
};
static_assert(sizeof(PoolBufferHeader) == 32, "the buffer starts 32 bytes into its slot");

class BufferPool {
public:
    static constexpr int kLevels = 10;
    static constexpr int32_t kBlockBytes = 16777216;               // 16 MiB
    static constexpr int32_t kHeaderBytes = 32;
    static constexpr int32_t kSmallestSlotBytes = kBlockBytes >> (kLevels - 1);  // 32 KiB
    static constexpr size_t kMaxRequestBytes = kBlockBytes - kHeaderBytes;      // 16777184
    static constexpr int32_t kAbsent = -1000000000;      // root of an absent block
    static constexpr int32_t kClaimed = 1000000000;      // node claimed as one slot
    static constexpr int32_t kGrowBelowBytes = kBlockBytes;       // add a block below this free
    static constexpr int32_t kShrinkAboveBytes = 2 * kBlockBytes;  // give blocks back above this

    static constexpr int32_t slotBytes(int level) { return kBlockBytes >> level; }
    // Index of node k of level `level` in the counter arrays.
    static constexpr int32_t levelOffset(int level) { return kMaxBlocksInTree * ((1 << level) - 1); }
    static constexpr int32_t counterIndex(int level, int32_t k) { return levelOffset(level) + k; }

    // Starts the pool once per process (again after KitGlobals::tearDown): block
    // 0, the counters, the ring, and the "Block Handler" and "Malloc Free"
    // threads. Does nothing while the pool runs. startThreads = false leaves the
    // two threads out, so tests can run balanceBlocks and drainFreeRing by hand.
    static void start(bool startThreads = true);

    // A buffer of at least `bytes` bytes (16-byte aligned, contents undefined)
    // with reference count 1, or null when more than 16777184 bytes are asked
    // for, no slot of the needed size is free, or the pool is not running.
    // Lock-free and allocation-free.
    static float* acquire(size_t bytes);

    // A buffer outside the blocks, from the system allocator (so not for the
    // audio thread), with reference count 1. Its last release puts it into the
    // deferred-free ring, and "Malloc Free" frees it. Null when the pool is not
    // running or the system has no memory.
    static float* allocateSeparate(size_t bytes);

    // Adds one reference; null is ignored.
    static void retain(float* buffer);
    // Drops one reference; the holder that drops the last one returns the buffer.
    // Null is ignored. Lock-free and allocation-free.
    static void release(float* buffer);

    // One pass of block housekeeping; true when a block was added or removed.
    // Runs on the "Block Handler" thread (or a test with no pool threads).
    static bool balanceBlocks();

    // One pass of the "Malloc Free" thread over the deferred-free ring: frees the
    // published entries from readPosition on, stopping at a slot whose producer
    // has not stored its pointer yet. Returns the number of buffers freed.
    static int drainFreeRing(uint32_t& readPosition);

    static int blockHandlerThread(void* parameter);
    static int mallocFreeThread(void* parameter);

    // Inspection (tests and diagnostics).
    static PoolBufferHeader* header(const float* buffer) {
        return reinterpret_cast<PoolBufferHeader*>(
            const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(buffer)) - kHeaderBytes);
    }
    static int32_t referenceCount(const float* buffer) { return header(buffer)->referenceCount.load(); }
    static int32_t occupancy(int level, int32_t k);
    static int32_t bytesUsed(int level, int32_t k);
    static bool running();

private:
    static constexpr int32_t kMaxBlocksInTree = 64;
    static int32_t claimSlot(int32_t index, int depth, int targetLevel, std::atomic<int32_t>* occupancy,
                             std::atomic<int32_t>* bytesUsed);
};

}  // namespace Quarrytone
