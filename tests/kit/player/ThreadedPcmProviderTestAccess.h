#pragma once
// Reaches the threaded provider pair's private state in tests and benchmarks:
// the open state, the running workers with their thread ids and handles, and
// each provider's control block and request state.

#include <pthread.h>

#include <cstdint>

#include "kit/player/threadedPcmProvider.h"
#include "kit/player/threadedPcmProviderPair.h"

namespace Quarrytone {

struct threadedPcmProviderPairTestAccess {
    static int32_t openState(const threadedPcmProviderPair& pair) { return pair.openState.load(); }
    static int32_t runningThreads(const threadedPcmProviderPair& pair) { return pair.runningThreads.load(); }
    // A worker's kernel thread id (what /proc/self/task lists), 0 until it runs.
    static uint64_t workerThreadId(const threadedPcmProviderPair& pair, int index) {
        return pair.workerThreadIds[index].load();
    }
    // Its handle, valid while the pair lives once workerThreadId is not 0.
    static pthread_t workerThread(const threadedPcmProviderPair& pair, int index) {
        return pair.workerThreads[index].load();
    }
    static threadedPcmProvider& provider(threadedPcmProviderPair& pair, int index) {
        return *static_cast<threadedPcmProvider*>(index == 0 ? pair.readProvider : pair.shadowProvider);
    }
    static providerControl& control(threadedPcmProviderPair& pair, int index) { return *provider(pair, index).control; }
    static int32_t state(threadedPcmProviderPair& pair, int index) { return control(pair, index).state.load(); }
};

}  // namespace Quarrytone
