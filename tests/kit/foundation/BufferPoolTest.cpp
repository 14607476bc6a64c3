#include "kit/foundation/BufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "PoolTestSupport.h"
#include "kit/foundation/KitGlobals.h"

namespace {

using Quarrytone::BufferPool;
using Quarrytone::kitGlobals;
using Quarrytone::PoolBufferHeader;
using qt::test::snapshotCounters;

constexpr int32_t kMiB = 1 << 20;

uint8_t* blockStart(int b) {
    return kitGlobals.poolBlocks[b].load();
}

std::atomic<int32_t>* occupancyCounter(int level, int32_t k) {
    return &kitGlobals.occupancyCounters.load()[BufferPool::counterIndex(level, k)];
}

// The pool without its threads, so every counter can be asserted exactly.
class BufferPoolSeam : public ::testing::Test {
protected:
    void SetUp() override {
        qt::test::useSeamPool();
        ASSERT_TRUE(qt::test::poolIsIdle());
    }
    void TearDown() override { EXPECT_TRUE(qt::test::poolIsIdle()) << "a test left buffers claimed"; }
};

// Block 0 alone at the start (for the growth and shrink passes).
class BufferPoolBlocks : public BufferPoolSeam {
protected:
    void SetUp() override {
        qt::test::useFreshSeamPool();
        ASSERT_TRUE(qt::test::poolIsIdle());
        ASSERT_EQ(qt::test::presentBlocks(), 1);
        ASSERT_EQ(kitGlobals.poolTotalBytes.load(), 16 * kMiB);
    }
};

TEST(BufferPoolLayout, LevelOffsetsAndSlotSizes) {
    const int32_t offsets[] = {0, 64, 192, 448, 960, 1984, 4032, 8128, 16320, 32704, 65472};
    for (int level = 0; level <= 10; ++level) EXPECT_EQ(BufferPool::levelOffset(level), offsets[level]) << level;
    EXPECT_EQ(BufferPool::slotBytes(0), 16777216);
    EXPECT_EQ(BufferPool::slotBytes(9), 32768);
    EXPECT_EQ(BufferPool::kMaxRequestBytes, 16777184u);
    EXPECT_EQ(sizeof(PoolBufferHeader), 32u);
}

TEST_F(BufferPoolSeam, RequestSizesPickTheSmallestSlotThatHoldsTheHeader) {
    struct Case {
        size_t bytes;
        int level;  // -1: refused
    };
    const Case cases[] = {
        {0, 9},        {1, 9},        {32736, 9},    {32737, 8},          {65504, 8},
        {65505, 7},    {131040, 7},   {8388576, 1},  {8388577, 0},        {16777184, 0},
        {16777185, -1}, {SIZE_MAX, -1}, {static_cast<size_t>(-1) - 31, -1},  // would wrap with the header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        float* buffer = BufferPool::acquire(c.bytes);
        if (c.level < 0) {
            EXPECT_EQ(buffer, nullptr);
            continue;
        }
        ASSERT_NE(buffer, nullptr);
        const PoolBufferHeader* header = BufferPool::header(buffer);
        EXPECT_EQ(header->level, c.level);
        EXPECT_EQ(header->referenceCount.load(), 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u);
        // On an idle pool the first slot of its size is the start of block 0.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(buffer), blockStart(0) + 32);
        EXPECT_EQ(header->node, occupancyCounter(c.level, 0));
        EXPECT_EQ(header->node->load(), BufferPool::kClaimed);
        // The slot's data runs to the end of the slot.
        const size_t dataBytes = static_cast<size_t>(BufferPool::slotBytes(c.level)) - 32;
        std::memset(buffer, 0x5a, 4096);
        std::memset(reinterpret_cast<uint8_t*>(buffer) + dataBytes - 4096, 0x5a, 4096);
        BufferPool::release(buffer);
    }
    // A negative int size arrives as a huge size and is refused.
    int negative = -1;
    EXPECT_EQ(BufferPool::acquire(static_cast<size_t>(negative)), nullptr);
}

TEST_F(BufferPoolSeam, TwoSmallBuffersLie32KiBApartAtTheStartOfBlock0) {
    float* first = BufferPool::acquire(32736);
    float* second = BufferPool::acquire(1000);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(first), blockStart(0) + 32);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(second), reinterpret_cast<uint8_t*>(first) + 32768);

    // Both claims hold one unit on every ancestor and count their bytes there.
    EXPECT_EQ(BufferPool::occupancy(9, 0), BufferPool::kClaimed);
    EXPECT_EQ(BufferPool::occupancy(9, 1), BufferPool::kClaimed);
    EXPECT_EQ(BufferPool::bytesUsed(9, 0), 0);  // a claimed node counts nothing of its own
    for (int level = 0; level <= 8; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(BufferPool::occupancy(level, 0), 2);
        EXPECT_EQ(BufferPool::bytesUsed(level, 0), 65536);
    }

    // A 64 KiB request skips the half-used 64 KiB node and takes the next one.
    float* third = BufferPool::acquire(40000);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(third), blockStart(0) + 65536 + 32);
    EXPECT_EQ(BufferPool::occupancy(8, 1), BufferPool::kClaimed);
    EXPECT_EQ(BufferPool::bytesUsed(0, 0), 131072);

    BufferPool::release(second);
    // The freed slot is the lowest free 32 KiB again.
    float* again = BufferPool::acquire(10);
    EXPECT_EQ(again, second);
    BufferPool::release(again);
    BufferPool::release(first);
    BufferPool::release(third);
}

TEST_F(BufferPoolSeam, RetainAndReleaseRestoreEveryCounter) {
    // Some unrelated claims, so the counters are not all zero.
    float* background[3] = {BufferPool::acquire(100), BufferPool::acquire(200000), BufferPool::acquire(32737)};
    for (float* b : background) ASSERT_NE(b, nullptr);
    const std::vector<int32_t> before = snapshotCounters();

    float* buffer = BufferPool::acquire(100000);  // a 128 KiB slot
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(BufferPool::header(buffer)->level, 7);
    const std::vector<int32_t> held = snapshotCounters();
    EXPECT_NE(held, before);

    BufferPool::retain(buffer);
    EXPECT_EQ(BufferPool::referenceCount(buffer), 2);
    EXPECT_EQ(snapshotCounters(), held) << "retain touches no tree counter";
    BufferPool::release(buffer);  // 2 -> 1
    EXPECT_EQ(BufferPool::referenceCount(buffer), 1);
    EXPECT_EQ(snapshotCounters(), held) << "a release that leaves a holder touches no tree counter";
    BufferPool::release(buffer);  // 1 -> 0: the slot goes back
    EXPECT_EQ(snapshotCounters(), before);

    EXPECT_EQ(BufferPool::acquire(100000), buffer) << "the slot is free again";
    BufferPool::release(buffer);
    BufferPool::retain(nullptr);
    BufferPool::release(nullptr);
    for (float* b : background) BufferPool::release(b);
}

TEST_F(BufferPoolSeam, AWholeBlockNeedsAnUntouchedBlock) {
    float* small = BufferPool::acquire(100);
    ASSERT_NE(small, nullptr);
    // Block 0 is in use: no whole-block slot there; with no other block present
    // the request fails rather than waiting.
    float* whole = BufferPool::acquire(16777184);
    if (qt::test::presentBlocks() == 1) {
        EXPECT_EQ(whole, nullptr);
    } else {
        ASSERT_NE(whole, nullptr);
        EXPECT_NE(reinterpret_cast<uint8_t*>(whole) - 32, blockStart(0));
        BufferPool::release(whole);
    }
    BufferPool::release(small);
}

TEST_F(BufferPoolBlocks, AClaimInBlock0AddsBlock1OnTheNextPass) {
    EXPECT_FALSE(BufferPool::balanceBlocks()) << "16 MiB free is enough";
    float* buffer = BufferPool::acquire(32736);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(BufferPool::balanceBlocks());
    EXPECT_NE(blockStart(1), nullptr);
    EXPECT_EQ(BufferPool::occupancy(0, 1), 0);
    EXPECT_EQ(BufferPool::bytesUsed(0, 1), 0);
    EXPECT_EQ(kitGlobals.poolTotalBytes.load(), 32 * kMiB);
    EXPECT_EQ(qt::test::presentBlocks(), 2);
    EXPECT_FALSE(BufferPool::balanceBlocks()) << "nearly 32 MiB free: nothing to do";

    BufferPool::release(buffer);
    EXPECT_FALSE(BufferPool::balanceBlocks()) << "32 MiB free is not above 32 MiB: block 1 stays";
    EXPECT_EQ(qt::test::presentBlocks(), 2);
}

TEST_F(BufferPoolBlocks, AWholeBlockClaimCountsAsUsedSoThePoolGrows) {
    float* whole = BufferPool::acquire(16777184);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(whole), blockStart(0) + 32);
    EXPECT_EQ(BufferPool::occupancy(0, 0), BufferPool::kClaimed);
    EXPECT_EQ(BufferPool::acquire(100), nullptr) << "no other block yet";

    EXPECT_TRUE(BufferPool::balanceBlocks());
    ASSERT_NE(blockStart(1), nullptr);
    float* small = BufferPool::acquire(100);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(small), blockStart(1) + 32);

    BufferPool::release(small);
    BufferPool::release(whole);
    EXPECT_EQ(BufferPool::occupancy(0, 0), 0);
}

TEST_F(BufferPoolBlocks, EmptyBlocksGoBackFromTheTopUntil32MiBAreFree) {
    // Three whole-block claims grow the pool to blocks 0..3.
    float* whole[3];
    for (int b = 0; b < 3; ++b) {
        whole[b] = BufferPool::acquire(16777184);
        ASSERT_NE(whole[b], nullptr);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(whole[b]), blockStart(b) + 32);
        EXPECT_TRUE(BufferPool::balanceBlocks());
    }
    EXPECT_EQ(qt::test::presentBlocks(), 4);
    EXPECT_EQ(kitGlobals.poolTotalBytes.load(), 64 * kMiB);
    for (float* w : whole) BufferPool::release(w);

    // 64 MiB free: blocks 3 and 2 go, then 32 MiB is not above 32 MiB.
    EXPECT_TRUE(BufferPool::balanceBlocks());
    EXPECT_EQ(blockStart(3), nullptr);
    EXPECT_EQ(blockStart(2), nullptr);
    EXPECT_NE(blockStart(1), nullptr);
    EXPECT_NE(blockStart(0), nullptr);
    EXPECT_EQ(BufferPool::occupancy(0, 2), BufferPool::kAbsent);
    EXPECT_EQ(BufferPool::occupancy(0, 3), BufferPool::kAbsent);
    EXPECT_EQ(kitGlobals.poolTotalBytes.load(), 32 * kMiB);
    EXPECT_FALSE(BufferPool::balanceBlocks());

    // A given-back block can come back and serves again.
    float* w0 = BufferPool::acquire(16777184);
    float* w1 = BufferPool::acquire(16777184);
    ASSERT_NE(w0, nullptr);
    ASSERT_NE(w1, nullptr);
    EXPECT_TRUE(BufferPool::balanceBlocks());
    ASSERT_NE(blockStart(2), nullptr);
    EXPECT_EQ(BufferPool::occupancy(0, 2), 0);
    float* w2 = BufferPool::acquire(16777184);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(w2), blockStart(2) + 32);
    BufferPool::release(w2);
    BufferPool::release(w1);
    BufferPool::release(w0);
    EXPECT_TRUE(BufferPool::balanceBlocks());  // block 2 goes again
    EXPECT_EQ(qt::test::presentBlocks(), 2);
}

TEST_F(BufferPoolBlocks, ShrinkSkipsBusyBlocksAndNeverGivesBackBlock0) {
    float* whole0 = BufferPool::acquire(16777184);
    ASSERT_TRUE(BufferPool::balanceBlocks());  // block 1
    float* half1a = BufferPool::acquire(8388576);
    float* half1b = BufferPool::acquire(8388576);
    ASSERT_NE(half1b, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(half1b), blockStart(1) + 8 * kMiB + 32);
    ASSERT_TRUE(BufferPool::balanceBlocks());  // block 2
    float* small2 = BufferPool::acquire(100);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(small2), blockStart(2) + 32);
    ASSERT_TRUE(BufferPool::balanceBlocks());  // block 3
    EXPECT_EQ(qt::test::presentBlocks(), 4);

    // Free: block 0 (16 MiB), half of block 1, nearly all of block 2, block 3:
    // above 32 MiB. Only block 3 is empty; blocks 1 and 2 are busy and block 0 is
    // never given back, so free space stays above 32 MiB.
    BufferPool::release(whole0);
    BufferPool::release(half1b);
    EXPECT_TRUE(BufferPool::balanceBlocks());
    EXPECT_EQ(blockStart(3), nullptr);
    EXPECT_NE(blockStart(2), nullptr);
    EXPECT_NE(blockStart(1), nullptr);
    EXPECT_NE(blockStart(0), nullptr);
    EXPECT_FALSE(BufferPool::balanceBlocks());

    BufferPool::release(small2);
    EXPECT_TRUE(BufferPool::balanceBlocks());  // block 2 is empty now
    EXPECT_EQ(blockStart(2), nullptr);
    BufferPool::release(half1a);
    EXPECT_FALSE(BufferPool::balanceBlocks());
    EXPECT_EQ(qt::test::presentBlocks(), 2);
}

TEST_F(BufferPoolBlocks, ASearchOnABlockBeingGivenBackLeavesNoTrace) {
    // The race the occupancy arithmetic guards against, played step by step: a
    // search has read a root as 0 and is about to announce itself with +1 when
    // the block is given back and added again.
    float* whole0 = BufferPool::acquire(16777184);
    ASSERT_TRUE(BufferPool::balanceBlocks());  // block 1 present, empty
    BufferPool::release(whole0);
    float* a = BufferPool::acquire(16777184);
    float* b = BufferPool::acquire(16777184);
    ASSERT_TRUE(BufferPool::balanceBlocks());  // block 2
    BufferPool::release(a);
    BufferPool::release(b);
    // Blocks 0..2 free: 48 MiB; the pass gives block 2 back.
    std::atomic<int32_t>& root2 = *occupancyCounter(0, 2);
    EXPECT_EQ(root2.load(), 0);
    EXPECT_TRUE(BufferPool::balanceBlocks());
    EXPECT_EQ(root2.load(), BufferPool::kAbsent);
    root2.fetch_add(1);  // the late search's announcement lands on the absent root
    // The block comes back while the search still holds its +1 ...
    float* c = BufferPool::acquire(16777184);
    float* d = BufferPool::acquire(16777184);
    ASSERT_TRUE(BufferPool::balanceBlocks());
    ASSERT_NE(blockStart(2), nullptr);
    root2.fetch_sub(1);  // ... and takes it back
    EXPECT_EQ(root2.load(), 0) << "the re-added block must be usable";
    float* e = BufferPool::acquire(100);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(e), blockStart(2) + 32);
    BufferPool::release(e);
    BufferPool::release(c);
    BufferPool::release(d);
    BufferPool::balanceBlocks();
}

TEST_F(BufferPoolSeam, ASearchPassingAClaimedSlotDuringItsReleaseLeavesItFree) {
    float* buffer = BufferPool::acquire(32736);
    ASSERT_NE(buffer, nullptr);
    std::atomic<int32_t>* node = BufferPool::header(buffer)->node;
    node->fetch_add(1);  // a search announces itself on the claimed node ...
    BufferPool::release(buffer);
    node->fetch_sub(1);  // ... finds it claimed and takes its 1 back
    EXPECT_EQ(node->load(), 0);
    EXPECT_EQ(BufferPool::acquire(32736), buffer);
    BufferPool::release(buffer);
}

TEST_F(BufferPoolSeam, SeparateBuffersAreFreedThroughTheRing) {
    const int32_t written = kitGlobals.freeRingWriteIndex.load();
    const int32_t published = kitGlobals.freeRingCount.load();
    ASSERT_EQ(written, published);
    uint32_t readPosition = static_cast<uint32_t>(published);

    float* buffer = BufferPool::allocateSeparate(100000);
    ASSERT_NE(buffer, nullptr);
    PoolBufferHeader* header = BufferPool::header(buffer);
    EXPECT_LT(header->level, 0);
    EXPECT_EQ(header->referenceCount.load(), 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u);
    std::memset(buffer, 1, 100000);
    const std::vector<int32_t> counters = snapshotCounters();

    BufferPool::retain(buffer);
    BufferPool::release(buffer);
    EXPECT_EQ(kitGlobals.freeRingCount.load(), published) << "still held";
    BufferPool::release(buffer);
    EXPECT_EQ(kitGlobals.freeRingWriteIndex.load(), written + 1);
    EXPECT_EQ(kitGlobals.freeRingCount.load(), published + 1);
    std::atomic<void*>* ring = kitGlobals.freeRing.load();
    EXPECT_EQ(ring[static_cast<uint32_t>(written) % Quarrytone::kFreeRingSlots].load(), header);
    EXPECT_EQ(snapshotCounters(), counters) << "the tree is not involved";

    EXPECT_EQ(BufferPool::drainFreeRing(readPosition), 1);
    EXPECT_EQ(readPosition, static_cast<uint32_t>(published + 1));
    EXPECT_EQ(ring[static_cast<uint32_t>(written) % Quarrytone::kFreeRingSlots].load(), nullptr);
    EXPECT_EQ(BufferPool::drainFreeRing(readPosition), 0);
}

TEST_F(BufferPoolSeam, TheRingWaitsForAProducerThatHasNotStoredYet) {
    uint32_t readPosition = static_cast<uint32_t>(kitGlobals.freeRingCount.load());
    std::atomic<void*>* ring = kitGlobals.freeRing.load();
    // A slow producer has claimed the next position but not stored its pointer.
    const uint32_t slow = static_cast<uint32_t>(kitGlobals.freeRingWriteIndex.fetch_add(1));
    float* quick = BufferPool::allocateSeparate(64);
    BufferPool::release(quick);  // claims the position after it and publishes
    EXPECT_EQ(BufferPool::drainFreeRing(readPosition), 0) << "must not skip the empty slot";
    EXPECT_EQ(readPosition, slow);

    float* late = BufferPool::allocateSeparate(64);
    ring[slow % Quarrytone::kFreeRingSlots].store(BufferPool::header(late));
    kitGlobals.freeRingCount.fetch_add(1);
    EXPECT_EQ(BufferPool::drainFreeRing(readPosition), 2);
    EXPECT_EQ(readPosition, slow + 2);
}

TEST(BufferPoolThreads, BlockHandlerAddsABlockSoonAfterBlock0IsInUse) {
    qt::test::useThreadedPool();
    float* buffer = BufferPool::acquire(1000);
    ASSERT_NE(buffer, nullptr);
    // The handler publishes the block, then the total: wait for the total.
    EXPECT_TRUE(qt::test::waitUntil([] { return kitGlobals.poolTotalBytes.load() >= 32 * kMiB; }));
    EXPECT_NE(kitGlobals.poolBlocks[1].load(), nullptr);
    // The claim leaves less than 32 MiB free, so the block stays.
    EXPECT_GE(kitGlobals.poolTotalBytes.load(), 32 * kMiB);
    BufferPool::release(buffer);
}

TEST(BufferPoolThreads, MallocFreeThreadEmptiesTheRing) {
    qt::test::useThreadedPool();
    float* buffers[5];
    for (float*& b : buffers) {
        b = BufferPool::allocateSeparate(5000);
        ASSERT_NE(b, nullptr);
    }
    const int32_t first = kitGlobals.freeRingWriteIndex.load();
    for (float* b : buffers) BufferPool::release(b);
    std::atomic<void*>* ring = kitGlobals.freeRing.load();
    EXPECT_TRUE(qt::test::waitUntil([&] {
        for (int i = 0; i < 5; ++i) {
            if (ring[static_cast<uint32_t>(first + i) % Quarrytone::kFreeRingSlots].load() != nullptr) return false;
        }
        return true;
    }));
}

TEST(BufferPoolThreads, NamedBackgroundThreads) {
    qt::test::useThreadedPool();
    // The OS view of the two pool threads: their names and their nice value.
    for (const char* name : {"Block Handler", "Malloc Free"}) {
        SCOPED_TRACE(name);
        qt::test::OsThread found{};
        EXPECT_TRUE(qt::test::waitUntil([&] {
            for (const qt::test::OsThread& t : qt::test::osThreads()) {
                if (t.name == name) found = t;
            }
            return !found.name.empty() && found.nice >= 10;
        }));
        EXPECT_EQ(found.name, name);
        EXPECT_GE(found.nice, 10) << "background priority";
    }
}

// Many threads acquire, share, retain and release buffers of mixed sizes while
// the pool's threads add and remove blocks; every buffer carries its owner's
// stamp, so two holders of one slot would show. At the end every counter is back.
TEST(BufferPoolStress, ConcurrentAcquireRetainReleaseEndsWithAllCountersBack) {
    qt::test::useThreadedPool();
#if defined(QT_SANITIZED_BUILD)
    constexpr int kOperations = 20000;
#else
    constexpr int kOperations = 40000;
#endif
    constexpr int kThreads = 6;
    constexpr int kShared = 16;
    std::atomic<float*> shared[kShared];
    for (auto& s : shared) s.store(nullptr);
    std::atomic<int> failures{0};
    std::atomic<int> granted{0};

    struct Held {
        float* buffer;
        size_t bytes;
        uint64_t stamp;
    };
    auto stampOk = [](const Held& h) {
        uint64_t first = 0;
        uint64_t last = 0;
        std::memcpy(&first, h.buffer, 8);
        std::memcpy(&last, reinterpret_cast<uint8_t*>(h.buffer) + h.bytes - 8, 8);
        return first == h.stamp && last == h.stamp;
    };

    auto worker = [&](int id) {
        std::mt19937 random(static_cast<uint32_t>(1234 + id));
        std::vector<Held> held;
        uint64_t sequence = 0;
        const size_t sizes[] = {16, 1000, 32736, 32737, 100000, 300000, 1000000, 4000000};
        for (int op = 0; op < kOperations; ++op) {
            const uint32_t choice = random() % 100;
            if (choice < 45 || held.empty()) {
                if (held.size() >= 24) continue;
                const size_t bytes = sizes[random() % (random() % 8 == 0 ? 8 : 5)];
                float* buffer = (random() % 50 == 0) ? BufferPool::allocateSeparate(bytes) : BufferPool::acquire(bytes);
                if (buffer == nullptr) continue;  // exhausted for now: skip, as callers do
                granted.fetch_add(1, std::memory_order_relaxed);
                const uint64_t stamp = (static_cast<uint64_t>(id) << 48) | ++sequence;
                std::memcpy(buffer, &stamp, 8);
                std::memcpy(reinterpret_cast<uint8_t*>(buffer) + bytes - 8, &stamp, 8);
                held.push_back({buffer, bytes, stamp});
            } else if (choice < 80) {
                const size_t index = random() % held.size();
                if (!stampOk(held[index]) || BufferPool::referenceCount(held[index].buffer) < 1) {
                    failures.fetch_add(1);
                }
                BufferPool::release(held[index].buffer);
                held[index] = held.back();
                held.pop_back();
            } else {
                // Hand a reference to whoever looks into the shared slot next, and
                // drop the reference found there.
                const Held& h = held[random() % held.size()];
                BufferPool::retain(h.buffer);
                float* previous = shared[random() % kShared].exchange(h.buffer);
                if (previous != nullptr) {
                    if (BufferPool::referenceCount(previous) < 1) failures.fetch_add(1);
                    BufferPool::release(previous);
                }
            }
        }
        for (const Held& h : held) {
            if (!stampOk(h)) failures.fetch_add(1);
            BufferPool::release(h.buffer);
        }
    };

    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
    for (auto& t : threads) t.join();
    for (auto& s : shared) BufferPool::release(s.exchange(nullptr));

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(granted.load(), kThreads * kOperations / 10);
    // The block handler may still be giving blocks back; let it settle.
    EXPECT_TRUE(qt::test::waitUntil([] { return qt::test::poolIsIdle(); }));
    EXPECT_TRUE(qt::test::waitUntil([] {
        std::atomic<void*>* ring = kitGlobals.freeRing.load();
        for (int i = 0; i < Quarrytone::kFreeRingSlots; ++i) {
            if (ring[i].load() != nullptr) return false;
        }
        return true;
    })) << "every separate buffer was freed";
    EXPECT_TRUE(qt::test::waitUntil([] { return qt::test::presentBlocks() <= 2; }));
}

TEST(BufferPoolLifecycle, AcquireOnAStoppedPoolReturnsNull) {
    if (BufferPool::running()) Quarrytone::KitGlobals::tearDown();
    EXPECT_FALSE(BufferPool::running());
    EXPECT_EQ(BufferPool::acquire(100), nullptr);
    EXPECT_EQ(BufferPool::allocateSeparate(100), nullptr);
    EXPECT_FALSE(BufferPool::balanceBlocks());
    uint32_t position = 0;
    EXPECT_EQ(BufferPool::drainFreeRing(position), 0);
    BufferPool::start(false);
    float* buffer = BufferPool::acquire(100);
    EXPECT_NE(buffer, nullptr);
    BufferPool::release(buffer);
}

}  // namespace
