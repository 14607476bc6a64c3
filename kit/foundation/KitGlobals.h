#pragma once
// The kit's process-wide state and its threads.
//
// `kitGlobals` is the one record that every kit object shares: the buffer pool's
// blocks, counters and deferred-free ring, the time stretcher's Hann window cache
// and the temporary folder path. It is all zero at load, and zero is a valid
// state for every field. `kitThreadCount` beside it counts the kit threads that
// were started and have not ended yet; `KitGlobals::tearDown` waits for it to
// reach zero before it frees what the record points to.
//
// Every kit thread is started with `startKitThread` and its procedure ends with
// `return endKitThread();` as its very last act. Kit threads are detached and
// never joined: their end is seen only through `kitThreadCount`.

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "kit/foundation/Platform.h"

namespace Quarrytone {

inline constexpr int kPoolMaxBlocks = 64;
inline constexpr int kPoolTreeNodes = 65472;   // 64 x (2^10 - 1) nodes over ten levels
inline constexpr int kFreeRingSlots = 16384;
inline constexpr int kHannWindowSizes = 14;    // log2 window size 0..13

struct HannWindowCache {
    // Per log2 window size: the scale of the shared window, 0 while not built.
    std::atomic<float> scales[kHannWindowSizes]{};
    // Per log2 window size: the shared window table (16-byte aligned), null while
    // not built; published by compare-and-swap from null.
    std::atomic<float*> windows[kHannWindowSizes]{};
};

struct KitGlobals {
    // Buffer pool blocks of 16 MiB by block number; null = absent.
    std::atomic<uint8_t*> poolBlocks[kPoolMaxBlocks]{};
    // Deferred-free ring: kFreeRingSlots slots of buffers to free off the
    // releasing thread.
    std::atomic<std::atomic<void*>*> freeRing{nullptr};
    // One counter per node of the pool's block tree (kPoolTreeNodes each).
    std::atomic<std::atomic<int32_t>*> occupancyCounters{nullptr};
    std::atomic<std::atomic<int32_t>*> bytesUsedCounters{nullptr};
    HannWindowCache hannWindowCache;
    // The kit's temporary folder (a malloc'd string), installed by
    // compare-and-swap from null; null = not set.
    std::atomic<char*> tempFolderPath{nullptr};
    std::atomic<int32_t> freeRingWriteIndex{0};  // ring slots claimed by producers
    std::atomic<int32_t> freeRingCount{0};       // ring entries published
    std::atomic<int32_t> poolRunning{0};         // 1 while the pool's threads are to run
    std::atomic<int32_t> spinLock{0};            // 0 free, 1 held
    std::atomic<int32_t> poolTotalBytes{0};      // bytes in the present blocks

    // The record's spin lock: compare-and-swap 0 -> 1, sleeping 100 ms between
    // tries; released by storing 0. It serialises the pool's start and the
    // tear-down only.
    static void takeSpinLock();
    static void releaseSpinLock();

    // Stops the pool's threads, waits until every kit thread has ended, frees
    // everything the record points to and returns the record to its load state.
    // Call it only after every kit object is gone, never from the audio thread;
    // it blocks while any kit thread runs, and for a fixed 200 ms after that.
    static void tearDown();
};

extern KitGlobals kitGlobals;

// Kit threads started and not yet ended. Not part of the record, so the
// tear-down's zeroing leaves it alone.
extern std::atomic<int32_t> kitThreadCount;

// A kit thread procedure: gets the parameter given to startKitThread and returns
// the thread's exit code, which must be the result of endKitThread().
using KitThreadProc = int (*)(void* parameter);

// Counts the new thread in kitThreadCount, then creates it (detached, default
// stack size, running at once). When the system refuses to create the thread the
// count is lowered again and false is returned.
bool startKitThread(KitThreadProc threadProc, void* parameter);

// Creates a detached thread running threadProc(parameter). Returns 0 on success
// (its id in *threadIdOut when that is not null), -1 when no thread was created.
int createSystemThread(pthread_t* threadIdOut, KitThreadProc threadProc, void* parameter);

// The last call of every kit thread procedure: uncounts the thread and returns
// 0, its exit code. Nothing that touches kit state may follow it.
int endKitThread();

// Names the calling thread. The OS gets the name cut to 15 bytes; the kit keeps
// up to kKitThreadNameMax bytes of it for currentThreadName().
inline constexpr int kKitThreadNameMax = 63;
void setCurrentThreadName(const char* name);

// The name given to the calling thread by setCurrentThreadName, "" when none.
const char* currentThreadName();

// Lowers the calling thread to background priority (a raised nice value; the
// thread keeps getting CPU time when busy threads compete).
void setCurrentThreadBackground();

// Sets the calling thread's priority. Raised levels need privileges and are best
// effort: false when the system refused, the thread then keeps its priority.
bool setCurrentThreadPriority(ThreadPriority level);

// Test seam: the next `count` calls of createSystemThread fail as if the system
// had refused them (0 turns it off).
void failNextSystemThreadCreations(int32_t count);

}  // namespace Quarrytone
