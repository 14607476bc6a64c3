#pragma once
// Flanger cases of the time-effects benchmark: the kit Flanger and FlangerNode in
// the On state (past the enabling call) on 48 kHz stereo pink-ish noise, in blocks
// of 64, 512 and 4096 frames, with rt_fraction = thread CPU time / audio time of
// the processed frames. The defaults apply, except `stereo` on and depth 0.5, so
// both taps move. A silent-tail case times the flanger fed silence after loud
// noise, when its feedback line and high-pass decay towards the subnormal range.

#include <benchmark/benchmark.h>

#include <vector>

#include "../support/BenchSupport.h"
#include "extension/FlangerNode.h"
#include "kit/effects/Flanger.h"

namespace flanger_bench {

using namespace qt::bench;

inline const std::vector<float>& program() {
    static const std::vector<float> signal = pinkishProgram(0.05f, 0.5f, 0.0f, 0.0f);
    return signal;
}

inline void configure(Quarrytone::Flanger& fx) {
    fx.enabled = true;
    fx.stereo = true;
    fx.depth = 0.5f;
}

// Calls per timed batch: the thread CPU clock costs a system call, so it is read
// once per 4096 frames, not once per call.
inline uint32_t batchOf(uint32_t frames) { return frames >= 4096 ? 1 : 4096 / frames; }

inline void reportRt(benchmark::State& state, uint32_t frames, double seconds) {
    const double audio = static_cast<double>(state.iterations()) * batchOf(frames) * frames / benchRate;
    if (audio > 0.0) state.counters["rt_fraction"] = seconds / audio;
}

inline void BM_Flanger_Kit(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    Quarrytone::Flanger fx(benchRate);
    configure(fx);
    BlockRunner runner(frames);
    runner.settle(fx, program(), 0.5);
    double seconds = 0.0;
    const uint32_t batch = batchOf(frames);
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (uint32_t i = 0; i < batch; i++) benchmark::DoNotOptimize(runner.next(fx, program()));
        benchmark::ClobberMemory();
        seconds += threadSeconds() - t0;
    }
    reportRt(state, frames, seconds);
}

inline void BM_Flanger_Node(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    loomwire::extensions::quarrytone::FlangerNode node(benchRate);
    configure(node.kit());
    PlanarStereoBuses buses(frames, benchRate);
    const std::vector<float>& signal = program();
    uint32_t position = 0;
    const auto next = [&] {
        if (position + frames > signalFrames) position = 0;
        buses.load(signal.data() + 2 * static_cast<size_t>(position), frames);
        position += frames;
    };
    for (uint32_t f = 0; f < benchRate / 2; f += frames) {
        next();
        node.process(buses.inBus, buses.outBus);
    }
    // The host's input bus is loaded once: the node copies it to the output bus
    // and processes that, so the input stays the same from call to call.
    next();
    const uint32_t batch = batchOf(frames);
    double seconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (uint32_t i = 0; i < batch; i++) benchmark::DoNotOptimize(node.process(buses.inBus, buses.outBus));
        benchmark::ClobberMemory();
        seconds += threadSeconds() - t0;
    }
    reportRt(state, frames, seconds);
}

// Silence after 2 s of noise at full wet and depth: the taps keep feeding back
// (0.6 per pass) and the high-pass rings down, through the subnormal range.
inline void BM_Flanger_SilentTail(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    Quarrytone::Flanger fx(benchRate);
    configure(fx);
    fx.wet = 1.0f;
    BlockRunner runner(frames);
    runner.settle(fx, program(), 2.0);
    runner.settle(fx, silenceSignal(), 0.05);
    double seconds = 0.0;
    const uint32_t batch = batchOf(frames);
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (uint32_t i = 0; i < batch; i++) benchmark::DoNotOptimize(runner.next(fx, silenceSignal()));
        benchmark::ClobberMemory();
        seconds += threadSeconds() - t0;
    }
    reportRt(state, frames, seconds);
}

BENCHMARK(BM_Flanger_Kit)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Flanger_Node)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Flanger_SilentTail)->Arg(512);

}  // namespace flanger_bench
