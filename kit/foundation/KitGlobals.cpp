#include "kit/foundation/KitGlobals.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Quarrytone {

constinit KitGlobals kitGlobals;
constinit std::atomic<int32_t> kitThreadCount{0};

namespace {

constinit std::atomic<int32_t> failingCreations{0};

thread_local char threadName[kKitThreadNameMax + 1] = {};

struct ThreadStart {
    KitThreadProc procedure;
    void* parameter;
};

void* threadEntry(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.procedure(start.parameter);
    return nullptr;
}

}  // namespace

void KitGlobals::takeSpinLock() {
    int32_t expected = 0;
    while (!kitGlobals.spinLock.compare_exchange_strong(expected, 1)) {
        expected = 0;
        sleepMs(100);
    }
}

void KitGlobals::releaseSpinLock() {
    kitGlobals.spinLock.store(0);
}

void KitGlobals::tearDown() {
    KitGlobals& g = kitGlobals;
    takeSpinLock();
    g.poolRunning.store(0);

    // The pool's threads notice the cleared flag within about 100 ms; other kit
    // threads end when their owners stop them.
    while (kitThreadCount.load() > 0) sleepMs(100);
    // endKitThread is the last call of a thread procedure, but the thread still
    // has to return from it: give the last ones time to leave kit code.
    sleepMs(200);

    for (auto& block : g.poolBlocks) std::free(block.exchange(nullptr));
    if (std::atomic<void*>* ring = g.freeRing.exchange(nullptr)) {
        // Buffers released after the "Malloc Free" thread's last pass are still
        // in the ring; the thread clears every slot it frees, so whatever is left
        // belongs to nobody else.
        for (int i = 0; i < kFreeRingSlots; ++i) std::free(ring[i].exchange(nullptr));
        std::free(ring);
    }
    std::free(g.occupancyCounters.exchange(nullptr));
    std::free(g.bytesUsedCounters.exchange(nullptr));
    for (auto& window : g.hannWindowCache.windows) std::free(window.exchange(nullptr));
    std::free(g.tempFolderPath.exchange(nullptr));

    // Back to the load state; storing 0 into spinLock also releases the lock.
    for (auto& scale : g.hannWindowCache.scales) scale.store(0.0f);
    g.freeRingWriteIndex.store(0);
    g.freeRingCount.store(0);
    g.poolRunning.store(0);
    g.poolTotalBytes.store(0);
    g.spinLock.store(0);
    fullMemoryFence();
}

void failNextSystemThreadCreations(int32_t count) {
    failingCreations.store(count < 0 ? 0 : count);
}

int createSystemThread(pthread_t* threadIdOut, KitThreadProc threadProc, void* parameter) {
    if (threadProc == nullptr) return -1;
    int32_t failing = failingCreations.load();
    while (failing > 0) {
        if (failingCreations.compare_exchange_weak(failing, failing - 1)) return -1;
    }

    auto* start = new (std::nothrow) ThreadStart{threadProc, parameter};
    if (start == nullptr) return -1;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return -1;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    const int result = pthread_create(&thread, &attributes, threadEntry, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete start;
        return -1;
    }
    if (threadIdOut != nullptr) *threadIdOut = thread;
    return 0;
}

bool startKitThread(KitThreadProc threadProc, void* parameter) {
    // Counted before it exists, so a tear-down that starts meanwhile waits for
    // it; uncounted again when it never will.
    kitThreadCount.fetch_add(1);
    if (createSystemThread(nullptr, threadProc, parameter) != 0) {
        kitThreadCount.fetch_sub(1);
        return false;
    }
    return true;
}

int endKitThread() {
    kitThreadCount.fetch_sub(1);
    return 0;
}

void setCurrentThreadName(const char* name) {
    if (name == nullptr) return;
    const size_t length = strnlen(name, kKitThreadNameMax);
    std::memcpy(threadName, name, length);
    threadName[length] = '\0';
    setOsThreadName(threadName);
}

const char* currentThreadName() {
    return threadName;
}

void setCurrentThreadBackground() {
    setThreadPriority(ThreadPriority::Background);
}

bool setCurrentThreadPriority(ThreadPriority level) {
    return setThreadPriority(level);
}

}  // namespace Quarrytone
