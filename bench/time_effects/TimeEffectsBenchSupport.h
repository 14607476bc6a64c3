#pragma once
// The timed runners the time-effect benchmark cases share: consecutive blocks of
// a long signal, or a node on one block held in its buses, timed in batches on
// the thread's CPU clock, with rt_fraction = thread CPU time / audio time and
// ns_per_frame.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../support/BenchSupport.h"

namespace qt::bench {

// Blocks per timed batch: the thread clock is a system call of about a
// microsecond, so small blocks are timed a few thousand frames at a time.
inline uint32_t batchFor(uint32_t blockFrames) { return blockFrames >= 8192 ? 1 : 8192 / blockFrames; }

// rt_fraction and ns_per_frame for `seconds` spent on state.iterations() batches
// of `framesPerIteration` frames.
inline void reportRt(benchmark::State& state, double seconds, uint32_t framesPerIteration) {
    const double frames = static_cast<double>(state.iterations()) * framesPerIteration;
    if (frames <= 0.0) return;
    state.counters["rt_fraction"] = seconds / (frames / benchRate);
    state.counters["ns_per_frame"] = seconds * 1e9 / frames;
}

// Calls `step(offsetFrames)` on consecutive blocks of a signalFrames-long signal,
// a batch per iteration, timing each batch on the thread's CPU clock.
template <typename Step>
void timeBlocks(benchmark::State& state, uint32_t blockFrames, Step step) {
    const uint32_t batch = batchFor(blockFrames);
    uint32_t position = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (uint32_t b = 0; b < batch; b++) {
            if (position + blockFrames > signalFrames) position = 0;
            step(position);
            position += blockFrames;
        }
        seconds += threadSeconds() - t0;
    }
    reportRt(state, seconds, blockFrames * batch);
}

// Runs the kit effect (already configured and enabled) through consecutive
// blocks of `signal` into its own output block, timed.
template <typename Effect>
void timeKitBlocks(benchmark::State& state, Effect& effect, const std::vector<float>& signal, uint32_t block) {
    std::vector<float> out(2 * static_cast<size_t>(block));
    timeBlocks(state, block, [&](uint32_t position) {
        benchmark::DoNotOptimize(effect.process(signal.data() + 2 * size_t(position), out.data(), block));
    });
}

// Settles the node on the first second of `program`, then times it on planar
// stereo buses that keep one block of the program: the node copies the input
// bus to the output bus first, so feeding it the same block costs what a new
// one would, and only the node's own work is timed.
template <typename Node>
void runNodeCase(benchmark::State& state, Node& node, const std::vector<float>& program, uint32_t block) {
    PlanarStereoBuses buses(block, benchRate);
    for (uint32_t f = 0; f + block <= benchRate; f += block) {
        buses.load(program.data() + 2 * size_t(f), block);
        node.process(buses.inBus, buses.outBus);
    }
    buses.load(program.data() + 2 * size_t(benchRate), block);
    const uint32_t batch = batchFor(block);
    double seconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (uint32_t b = 0; b < batch; b++) benchmark::DoNotOptimize(node.process(buses.inBus, buses.outBus));
        seconds += threadSeconds() - t0;
    }
    reportRt(state, seconds, block * batch);
}

}  // namespace qt::bench
