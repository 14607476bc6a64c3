// How long the kit's waits take beyond what they are asked for, in wall time
// (steady clock): figures of the machine's pace as much as of the kit, so they
// are measured here rather than bounded in a test.
//
//   kit_threads/event_wait_timeout/MS   Event::wait(MS) on an event nobody sets;
//                                       counters: wait_ms (the whole wait) and
//                                       late_ms (beyond MS)
//   kit_threads/tear_down_idle          KitGlobals::tearDown with no pool and no
//                                       kit thread; counters: tear_down_ms and
//                                       beyond_grace_ms (beyond its fixed 200 ms)
//
//   bench_kit_threads --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "kit/foundation/BufferPool.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void eventWaitTimeout(benchmark::State& state) {
    const auto timeoutMs = static_cast<int32_t>(state.range(0));
    Quarrytone::Event event;
    double total = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool woken = event.wait(timeoutMs);
        const double ms = millisecondsSince(start);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        if (woken) state.SkipWithError("the event was set");
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["wait_ms"] = mean;
    state.counters["late_ms"] = mean - static_cast<double>(timeoutMs);
}
BENCHMARK(eventWaitTimeout)
    ->Name("kit_threads/event_wait_timeout")
    ->Arg(10)
    ->Arg(60)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void tearDownIdle(benchmark::State& state) {
    if (Quarrytone::BufferPool::running()) Quarrytone::KitGlobals::tearDown();
    if (Quarrytone::kitThreadCount.load() != 0) {
        state.SkipWithError("kit threads are running");
        return;
    }
    double total = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Quarrytone::KitGlobals::tearDown();
        const double ms = millisecondsSince(start);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["tear_down_ms"] = mean;
    state.counters["beyond_grace_ms"] = mean - 200.0;
}
BENCHMARK(tearDownIdle)
    ->Name("kit_threads/tear_down_idle")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
