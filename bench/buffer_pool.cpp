// Buffer pool acquire + release of a 32 KiB slot against malloc + free of the same
// size, on one thread and on four at once; and the same with a partly occupied
// pool (held buffers), where the pool's search has to pass claimed subtrees.
//
// BM_PoolLatency/bytes/threads: the latency of one pair, acquire + a write of one
// byte per 4 KiB page + release, against malloc + the same writes + free, at
// 32 KiB, 1 MiB and 8 MiB (each the largest request that fits the pool's slot of
// that size: the slot less its 32-byte header), on 1 and on 4 threads. Every
// thread alternates a pool pair and a malloc pair and times each on its own
// (steady clock, wall time, so a thread that is preempted mid-pair shows it);
// the samples of all threads are pooled. Counters, ns per pair: pool_p50,
// pool_p99, pool_p9999, pool_max and the same for malloc, and pool_failures (an
// acquire that found no free slot; it is retried after the timed pair and not
// counted). Before the clock starts each thread runs pairs until the pool's
// "Block Handler" has added the blocks that the threads need at once.
//
//   bench_buffer_pool --benchmark_filter=PoolLatency --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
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

namespace {

constexpr size_t kPage = 4096;

inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One byte per page, so every page of the buffer is touched as a first write would.
inline void touchPages(void* buffer, size_t bytes) {
    auto* bytesOf = static_cast<volatile uint8_t*>(buffer);
    for (size_t at = 0; at < bytes; at += kPage) bytesOf[at] = static_cast<uint8_t>(at >> 12);
}

struct ThreadSamples {
    std::vector<int64_t> pool;
    std::vector<int64_t> malloced;
    int64_t failures = 0;
};

void latencyThread(size_t bytes, int pairs, std::atomic<int>& ready, int threads, ThreadSamples& out) {
    out.pool.reserve(static_cast<size_t>(pairs));
    out.malloced.reserve(static_cast<size_t>(pairs));
    // Warm-up: until the pool has room for this thread's buffer.
    for (int tries = 0; tries < 400; ++tries) {
        float* buffer = BufferPool::acquire(bytes);
        if (buffer != nullptr) {
            touchPages(buffer, bytes);
            BufferPool::release(buffer);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready.fetch_add(1);
    while (ready.load() < threads) std::this_thread::yield();
    for (int i = 0; i < pairs; ++i) {
        const int64_t t0 = nowNs();
        float* buffer = BufferPool::acquire(bytes);
        if (buffer != nullptr) {
            touchPages(buffer, bytes);
            BufferPool::release(buffer);
        }
        const int64_t t1 = nowNs();
        if (buffer != nullptr) {
            out.pool.push_back(t1 - t0);
        } else {
            ++out.failures;
        }
        void* memory = std::malloc(bytes);
        touchPages(memory, bytes);
        std::free(memory);
        const int64_t t2 = nowNs();
        out.malloced.push_back(t2 - t1);
    }
}

// The value below which `fraction` of the sorted samples lie (nearest rank).
double percentile(const std::vector<int64_t>& sorted, double fraction) {
    if (sorted.empty()) return 0.0;
    const auto rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[std::min(rank, sorted.size() - 1)]);
}

void BM_PoolLatency(benchmark::State& state) {
    const auto slot = static_cast<size_t>(state.range(0));
    const size_t bytes = slot - static_cast<size_t>(BufferPool::kHeaderBytes);
    const auto threads = static_cast<int>(state.range(1));
    const int pairs = slot >= 8u * 1024 * 1024 ? 10000 : 20000;
    BufferPool::start();
    std::vector<ThreadSamples> samples(static_cast<size_t>(threads));
    for (auto _ : state) {
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back(latencyThread, bytes, pairs, std::ref(ready), threads,
                                 std::ref(samples[static_cast<size_t>(t)]));
        }
        for (std::thread& worker : workers) worker.join();
    }
    std::vector<int64_t> pool, malloced;
    int64_t failures = 0;
    for (const ThreadSamples& s : samples) {
        pool.insert(pool.end(), s.pool.begin(), s.pool.end());
        malloced.insert(malloced.end(), s.malloced.begin(), s.malloced.end());
        failures += s.failures;
    }
    std::sort(pool.begin(), pool.end());
    std::sort(malloced.begin(), malloced.end());
    for (auto [name, sorted] : {std::pair<const char*, const std::vector<int64_t>*>{"pool", &pool},
                                std::pair<const char*, const std::vector<int64_t>*>{"malloc", &malloced}}) {
        const std::string prefix(name);
        state.counters[prefix + "_p50"] = percentile(*sorted, 0.5);
        state.counters[prefix + "_p99"] = percentile(*sorted, 0.99);
        state.counters[prefix + "_p9999"] = percentile(*sorted, 0.9999);
        state.counters[prefix + "_max"] = sorted->empty() ? 0.0 : static_cast<double>(sorted->back());
    }
    state.counters["pool_failures"] = static_cast<double>(failures);
    state.counters["samples"] = static_cast<double>(pool.size());
}

}  // namespace

BENCHMARK(BM_PoolLatency)
    ->ArgsProduct({{32 * 1024, 1024 * 1024, 8 * 1024 * 1024}, {1, 4}})
    ->ArgNames({"slot", "threads"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
