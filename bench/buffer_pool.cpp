// Buffer pool acquire + release of a 32 KiB slot against malloc + free of the same
// size, on one thread and on four at once; and the same with a partly occupied
// pool (held buffers), where the pool's search has to pass claimed subtrees.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "kit/foundation/BufferPool.h"

namespace {

using Quarrytone::BufferPool;

// The largest request that still fits the 32 KiB slot with its header.
constexpr size_t kBytes = 32736;

void PoolAcquireRelease(benchmark::State& state) {
    BufferPool::start();
    for (auto _ : state) {
        float* buffer = BufferPool::acquire(kBytes);
        benchmark::DoNotOptimize(buffer);
        if (buffer == nullptr) {
            state.SkipWithError("pool exhausted");
            break;
        }
        BufferPool::release(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

void MallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* buffer = std::malloc(kBytes);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

// Each thread holds `range(0)` buffers of mixed sizes while it measures.
std::vector<float*> holdPool(int count) {
    std::vector<float*> held;
    const size_t sizes[] = {kBytes, 60000, kBytes, 200000};
    for (int i = 0; i < count; ++i) held.push_back(BufferPool::acquire(sizes[i % 4]));
    return held;
}

void PoolAcquireReleaseWithHeldBuffers(benchmark::State& state) {
    BufferPool::start();
    std::vector<float*> held = holdPool(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        float* buffer = BufferPool::acquire(kBytes);
        benchmark::DoNotOptimize(buffer);
        if (buffer == nullptr) {
            state.SkipWithError("pool exhausted");
            break;
        }
        BufferPool::release(buffer);
    }
    for (float* b : held) BufferPool::release(b);
    state.SetItemsProcessed(state.iterations());
}

void MallocFreeWithHeldBuffers(benchmark::State& state) {
    std::vector<void*> held;
    const size_t sizes[] = {kBytes, 60000, kBytes, 200000};
    for (int i = 0; i < state.range(0); ++i) held.push_back(std::malloc(sizes[i % 4]));
    for (auto _ : state) {
        void* buffer = std::malloc(kBytes);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    for (void* b : held) std::free(b);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(PoolAcquireRelease);
BENCHMARK(MallocFree);
BENCHMARK(PoolAcquireRelease)->Threads(4)->UseRealTime();
BENCHMARK(MallocFree)->Threads(4)->UseRealTime();
BENCHMARK(PoolAcquireReleaseWithHeldBuffers)->Arg(64);
BENCHMARK(MallocFreeWithHeldBuffers)->Arg(64);
BENCHMARK(PoolAcquireReleaseWithHeldBuffers)->Arg(64)->Threads(4)->UseRealTime();
BENCHMARK(MallocFreeWithHeldBuffers)->Arg(64)->Threads(4)->UseRealTime();
