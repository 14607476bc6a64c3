#include "kit/foundation/BufferPool.h"

#include <cstdlib>
#include <new>

#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"

namespace Quarrytone {

namespace {

constexpr uint32_t kRingMask = kFreeRingSlots - 1;
static_assert((kFreeRingSlots & kRingMask) == 0, "the ring size is a power of two");
static_assert(BufferPool::levelOffset(BufferPool::kLevels) == kPoolTreeNodes, "ten levels of 64 trees");

template <typename T>
T* allocateAtomics(int count) {
    void* memory = std::aligned_alloc(16, sizeof(T) * static_cast<size_t>(count));
    if (memory == nullptr) return nullptr;
    T* items = static_cast<T*>(memory);
    for (int i = 0; i < count; ++i) new (&items[i]) T{};
    return items;
}

uint8_t* allocateBlock() {
    return static_cast<uint8_t*>(std::aligned_alloc(16, BufferPool::kBlockBytes));
}

}  // namespace

void BufferPool::start(bool startThreads) {
    KitGlobals& g = kitGlobals;
    KitGlobals::takeSpinLock();
    int32_t stopped = 0;
    if (g.poolRunning.compare_exchange_strong(stopped, 1)) {
        auto* occupancyCounters = allocateAtomics<std::atomic<int32_t>>(kPoolTreeNodes);
        auto* bytesUsedCounters = allocateAtomics<std::atomic<int32_t>>(kPoolTreeNodes);
        uint8_t* block0 = allocateBlock();
        auto* ring = allocateAtomics<std::atomic<void*>>(kFreeRingSlots);
        // The pool cannot run without these, and its callers cannot do without it.
        if (occupancyCounters == nullptr || bytesUsedCounters == nullptr || block0 == nullptr || ring == nullptr) {
            std::abort();
        }
        for (int b = 1; b < kPoolMaxBlocks; ++b) {
            g.poolBlocks[b].store(nullptr);
            occupancyCounters[counterIndex(0, b)].store(kAbsent);
        }
        g.poolBlocks[0].store(block0);
        g.poolTotalBytes.store(kBlockBytes);
        g.freeRing.store(ring);
        g.bytesUsedCounters.store(bytesUsedCounters);
        // Published last: acquire treats a null counter array as "not running".
        g.occupancyCounters.store(occupancyCounters);
        fullMemoryFence();
        if (startThreads) {
            startKitThread(blockHandlerThread, nullptr);
            startKitThread(mallocFreeThread, nullptr);
        }
    }
    KitGlobals::releaseSpinLock();
}

bool BufferPool::running() {
    return kitGlobals.poolRunning.load() != 0 && kitGlobals.occupancyCounters.load() != nullptr;
}

int32_t BufferPool::occupancy(int level, int32_t k) {
    std::atomic<int32_t>* counters = kitGlobals.occupancyCounters.load();
    if (counters == nullptr || level < 0 || level >= kLevels || k < 0 || k >= (kMaxBlocksInTree << level)) return 0;
    return counters[counterIndex(level, k)].load();
}

int32_t BufferPool::bytesUsed(int level, int32_t k) {
    std::atomic<int32_t>* counters = kitGlobals.bytesUsedCounters.load();
    if (counters == nullptr || level < 0 || level >= kLevels || k < 0 || k >= (kMaxBlocksInTree << level)) return 0;
    return counters[counterIndex(level, k)].load();
}

int32_t BufferPool::claimSlot(int32_t index, int depth, int targetLevel, std::atomic<int32_t>* occupancy,
                              std::atomic<int32_t>* bytesUsed) {
    if (depth >= kLevels) return -1;
    const int32_t candidates = depth == 0 ? kMaxBlocksInTree : 2;
    std::atomic<int32_t>* occupancyRow = occupancy + levelOffset(depth);

    if (depth == targetLevel) {
        for (int32_t node = index; node < index + candidates; ++node) {
            std::atomic<int32_t>& counter = occupancyRow[node];
            int32_t expected = 0;
            if (counter.load() != 0 || !counter.compare_exchange_strong(expected, kClaimed)) continue;
            // The claim holds the +1 it left on every ancestor on the way down;
            // the ancestors' byte counts grow by the slot now.
            const int32_t bytes = slotBytes(targetLevel);
            int32_t ancestor = node;
            for (int level = targetLevel; level > 0; --level) {
                ancestor >>= 1;
                bytesUsed[counterIndex(level - 1, ancestor)].fetch_add(bytes);
            }
            return node;
        }
        return -1;
    }

    const int32_t nodeBytes = slotBytes(depth);
    const int32_t wantedBytes = slotBytes(targetLevel);
    std::atomic<int32_t>* bytesRow = bytesUsed + levelOffset(depth);
    for (int32_t node = index; node < index + candidates; ++node) {
        std::atomic<int32_t>& counter = occupancyRow[node];
        const int32_t seen = counter.load();
        if (seen < 0 || seen >= kClaimed) continue;  // absent block, or claimed whole
        // Nothing beneath can hold the slot when fewer unclaimed bytes are left
        // than it needs (this includes the full subtree).
        if (nodeBytes - bytesRow[node].load() < wantedBytes) continue;
        const int32_t announced = counter.fetch_add(1) + 1;
        if (announced < 1 || announced >= kClaimed) {  // claimed or given back meanwhile
            counter.fetch_sub(1);
            continue;
        }
        const int32_t found = claimSlot(node * 2, depth + 1, targetLevel, occupancy, bytesUsed);
        if (found >= 0) return found;
        counter.fetch_sub(1);
    }
    return -1;
}

float* BufferPool::acquire(size_t bytes) {
    // Checked before the header is added, so no size can wrap around.
    if (bytes > kMaxRequestBytes) return nullptr;
    KitGlobals& g = kitGlobals;
    std::atomic<int32_t>* occupancyCounters = g.occupancyCounters.load();
    if (occupancyCounters == nullptr || g.poolRunning.load() == 0) return nullptr;
    std::atomic<int32_t>* bytesUsedCounters = g.bytesUsedCounters.load();

    const size_t needed = bytes + kHeaderBytes;
    int level = kLevels - 1;
    while (level > 0 && static_cast<size_t>(slotBytes(level)) < needed) --level;

    const int32_t node = claimSlot(0, 0, level, occupancyCounters, bytesUsedCounters);
    if (node < 0) return nullptr;

    const int32_t block = node >> level;
    const size_t offset = static_cast<size_t>(node - (block << level)) * static_cast<size_t>(slotBytes(level));
    uint8_t* slot = g.poolBlocks[block].load() + offset;
    auto* header = new (slot) PoolBufferHeader;
    header->referenceCount.store(1);
    header->level = level;
    header->node = &occupancyCounters[counterIndex(level, node)];
    fullMemoryFence();
    return reinterpret_cast<float*>(slot + kHeaderBytes);
}

float* BufferPool::allocateSeparate(size_t bytes) {
    if (!running() || bytes > SIZE_MAX - 2 * kHeaderBytes) return nullptr;
    const size_t size = (bytes + kHeaderBytes + 15) & ~static_cast<size_t>(15);
    void* memory = std::aligned_alloc(16, size);
    if (memory == nullptr) return nullptr;
    auto* header = new (memory) PoolBufferHeader;
    header->referenceCount.store(1);
    header->level = -1;
    header->node = nullptr;
    fullMemoryFence();
    return reinterpret_cast<float*>(static_cast<uint8_t*>(memory) + kHeaderBytes);
}

void BufferPool::retain(float* buffer) {
    if (buffer == nullptr) return;
    header(buffer)->referenceCount.fetch_add(1);
}

void BufferPool::release(float* buffer) {
    if (buffer == nullptr) return;
    PoolBufferHeader* h = header(buffer);
    if (h->referenceCount.fetch_sub(1) != 1) return;
    KitGlobals& g = kitGlobals;

    if (h->level < 0) {
        // Not from a block: the "Malloc Free" thread frees it, off this thread.
        const uint32_t position = static_cast<uint32_t>(g.freeRingWriteIndex.fetch_add(1));
        g.freeRing.load()[position & kRingMask].store(h);
        g.freeRingCount.fetch_add(1);
        return;
    }

    const int level = h->level;
    std::atomic<int32_t>* occupancyCounters = g.occupancyCounters.load();
    std::atomic<int32_t>* bytesUsedCounters = g.bytesUsedCounters.load();
    int32_t k = static_cast<int32_t>(h->node - occupancyCounters) - levelOffset(level);
    // Subtracted, not stored as 0: a search that is passing this node right now
    // has added 1 and is about to take it back, and must find its own 1 gone.
    h->node->fetch_sub(kClaimed);
    const int32_t bytes = slotBytes(level);
    for (int up = level; up > 0; --up) {
        k >>= 1;
        const int32_t index = counterIndex(up - 1, k);
        // Bytes first: once a root's occupancy is 0 its block may be given back,
        // and nothing of this release may touch it after that.
        bytesUsedCounters[index].fetch_sub(bytes);
        occupancyCounters[index].fetch_sub(1);
    }
}

bool BufferPool::balanceBlocks() {
    KitGlobals& g = kitGlobals;
    std::atomic<int32_t>* occupancyCounters = g.occupancyCounters.load();
    std::atomic<int32_t>* bytesUsedCounters = g.bytesUsedCounters.load();
    if (occupancyCounters == nullptr || bytesUsedCounters == nullptr) return false;

    int64_t used = 0;
    for (int b = 0; b < kMaxBlocksInTree; ++b) {
        used += bytesUsedCounters[b].load();
        // A block claimed as one slot shows in no byte counter; it is used all the
        // same, or the pool would never grow after such a claim.
        if (occupancyCounters[b].load() >= kClaimed) used += kBlockBytes;
    }
    int64_t total = g.poolTotalBytes.load();
    int64_t freeBytes = total - used;
    bool changed = false;

    for (int b = 1; b < kMaxBlocksInTree && freeBytes < kGrowBelowBytes; ++b) {
        if (g.poolBlocks[b].load() != nullptr) continue;
        uint8_t* block = allocateBlock();
        if (block == nullptr) continue;  // tried again on a later pass
        g.poolBlocks[b].store(block);
        fullMemoryFence();
        bytesUsedCounters[b].store(0);
        // Added, not stored: a search that read the root just before the block was
        // given back may still be about to take back its transient 1.
        occupancyCounters[b].fetch_add(-kAbsent);
        total += kBlockBytes;
        freeBytes += kBlockBytes;
        g.poolTotalBytes.store(static_cast<int32_t>(total));
        changed = true;
    }

    for (int b = kMaxBlocksInTree - 1; b >= 1 && freeBytes > kShrinkAboveBytes; --b) {
        uint8_t* block = g.poolBlocks[b].load();
        if (block == nullptr) continue;
        int32_t empty = 0;
        // Only a root of exactly 0 (nothing claimed, nobody searching) is given
        // back; from now on no search can enter the block.
        if (!occupancyCounters[b].compare_exchange_strong(empty, kAbsent)) continue;
        fullMemoryFence();
        bytesUsedCounters[b].store(0);
        g.poolBlocks[b].store(nullptr);
        std::free(block);
        total -= kBlockBytes;
        freeBytes -= kBlockBytes;
        g.poolTotalBytes.store(static_cast<int32_t>(total));
        changed = true;
    }
    return changed;
}

int BufferPool::drainFreeRing(uint32_t& readPosition) {
    KitGlobals& g = kitGlobals;
    std::atomic<void*>* ring = g.freeRing.load();
    if (ring == nullptr) return 0;
    const uint32_t published = static_cast<uint32_t>(g.freeRingCount.load());
    int freed = 0;
    // Compared by difference, so the counters may wrap around.
    while (static_cast<int32_t>(published - readPosition) > 0) {
        std::atomic<void*>& slot = ring[readPosition & kRingMask];
        void* pointer = slot.load();
        if (pointer == nullptr) break;  // claimed but not stored yet: next time
        slot.store(nullptr);
        ++readPosition;
        std::free(pointer);
        ++freed;
    }
    return freed;
}

int BufferPool::blockHandlerThread(void*) {
    setCurrentThreadBackground();
    setCurrentThreadName("Block Handler");
    while (kitGlobals.poolRunning.load() != 0) {
        if (!balanceBlocks()) sleepMs(50);
    }
    return endKitThread();
}

int BufferPool::mallocFreeThread(void*) {
    setCurrentThreadBackground();
    setCurrentThreadName("Malloc Free");
    uint32_t readPosition = 0;
    while (kitGlobals.poolRunning.load() != 0) {
        sleepMs(100);
        drainFreeRing(readPosition);
    }
    return endKitThread();
}

}  // namespace Quarrytone
