#pragma once
// Echo and Roll: the kit objects alone and through their nodes, in the On state
// on 48 kHz stereo pink-ish noise, in blocks of 64, 512 and 4096 frames; plus the
// echo's silent tail, timed once its ring has decayed into the subnormal range.
// Counter rt_fraction = thread CPU time / duration of the processed audio.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "../support/BenchSupport.h"
#include "extension/EchoNode.h"
#include "extension/RollNode.h"
#include "kit/effects/Echo.h"
#include "kit/effects/Roll.h"

namespace qt::bench::echo_roll {

inline const std::vector<float>& program() {
    static const std::vector<float> signal = pinkishProgram(0.3f, 0.6f, 0.0f, 0.0f);
    return signal;
}

inline void reportRtFraction(benchmark::State& state, double frames, double seconds) {
    if (frames <= 0.0) return;
    state.counters["rt_fraction"] = seconds / (frames / benchRate);
    state.counters["ns_per_frame"] = seconds * 1e9 / frames;
}

// Runs the kit effect block after block over the program, on, after its fade.
template <typename Effect>
void runKit(benchmark::State& state, Effect& effect) {
    BlockRunner runner(static_cast<uint32_t>(state.range(0)));
    effect.enabled = true;
    runner.settle(effect, program(), 1.0);
    double frames = 0.0;
    const double t0 = threadSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.next(effect, program()));
        benchmark::ClobberMemory();
        frames += runner.block;
    }
    reportRtFraction(state, frames, threadSeconds() - t0);
}

// Runs the node on planar stereo buses holding one block of the program, the
// same block every call (the effect's state moves on regardless), so that only
// the node's own work is timed.
template <typename Node>
void runNode(benchmark::State& state, Node& node) {
    const auto block = static_cast<uint32_t>(state.range(0));
    PlanarStereoBuses buses(block, benchRate);
    buses.load(program().data() + 2 * static_cast<size_t>(benchRate), block);
    node.setEnabled(true);
    for (uint32_t f = 0; f < benchRate; f += block) node.process(buses.inBus, buses.outBus);
    double frames = 0.0;
    const double t0 = threadSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(node.process(buses.inBus, buses.outBus));
        benchmark::ClobberMemory();
        frames += block;
    }
    reportRtFraction(state, frames, threadSeconds() - t0);
}

inline void BM_EchoKit(benchmark::State& state) {
    Quarrytone::Echo echo(benchRate, benchRate);
    echo.decay = 0.6f;
    runKit(state, echo);
}

inline void BM_EchoNode(benchmark::State& state) {
    loomwire::extensions::quarrytone::EchoNode node(benchRate, benchRate);
    node.setDecay(0.6f);
    runNode(state, node);
}

inline void BM_RollKit(benchmark::State& state) {
    Quarrytone::Roll roll(benchRate, benchRate);
    roll.bpm = 128.0f;
    roll.beats = 0.5f;
    roll.wet = 0.7f;
    runKit(state, roll);
}

inline void BM_RollNode(benchmark::State& state) {
    loomwire::extensions::quarrytone::RollNode node(benchRate, benchRate);
    node.setBpm(128.0f);
    node.setBeats(0.5f);
    node.setWet(0.7f);
    runNode(state, node);
}

// The echo on its shortest delay (360 frames) with decay 0.99, fed silence
// after noise: after about 70 s the ring values pass through the subnormal
// range. The same settings on noise give the steady figure to compare with.
inline void echoLongFeedback(Quarrytone::Echo& echo) {
    echo.bpm = 250.0f;
    echo.beats = 0.03125f;
    echo.decay = 0.99f;
}

inline void BM_EchoSilentTail(benchmark::State& state) {
    Quarrytone::Echo echo(benchRate, benchRate);
    echoLongFeedback(echo);
    BlockRunner runner(static_cast<uint32_t>(state.range(0)));
    echo.enabled = true;
    runner.settle(echo, program(), 1.0);
    // A ring near 1e2 (the comb gain is up to 100) times 0.99 per 360 frames
    // reaches the subnormal range after about 3.3e6 frames (69 s).
    runner.settle(echo, silenceSignal(), 70.0);
    double frames = 0.0;
    const double t0 = threadSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.next(echo, silenceSignal()));
        benchmark::ClobberMemory();
        frames += runner.block;
    }
    reportRtFraction(state, frames, threadSeconds() - t0);
}

inline void BM_EchoLongFeedbackSteady(benchmark::State& state) {
    Quarrytone::Echo echo(benchRate, benchRate);
    echoLongFeedback(echo);
    runKit(state, echo);
}

}  // namespace qt::bench::echo_roll

BENCHMARK(qt::bench::echo_roll::BM_EchoKit)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(qt::bench::echo_roll::BM_EchoNode)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(qt::bench::echo_roll::BM_RollKit)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(qt::bench::echo_roll::BM_RollNode)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(qt::bench::echo_roll::BM_EchoLongFeedbackSteady)->Arg(512);
BENCHMARK(qt::bench::echo_roll::BM_EchoSilentTail)->Arg(512);
