#pragma once
// Echo and Roll: the kit objects alone and through their nodes, in the On state
// on 48 kHz stereo pink-ish noise, in blocks of 64, 512 and 4096 frames; plus the
// echo's silent tail, timed once its ring has decayed into the subnormal range.
// Counter rt_fraction = thread CPU time / duration of the processed audio.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "TimeEffectsBenchSupport.h"
#include "extension/EchoNode.h"
#include "extension/RollNode.h"
#include "kit/effects/Echo.h"
#include "kit/effects/Roll.h"

namespace qt::bench::echo_roll {

inline const std::vector<float>& program() {
    static const std::vector<float> signal = pinkishProgram(0.3f, 0.6f, 0.0f, 0.0f);
    return signal;
}

// Runs the kit effect block after block over the program, on, after its fade.
template <typename Effect>
void runKit(benchmark::State& state, Effect& effect) {
    const auto block = static_cast<uint32_t>(state.range(0));
    BlockRunner runner(block);
    effect.enabled = true;
    runner.settle(effect, program(), 1.0);
    timeKitBlocks(state, effect, program(), block);
}

// Runs the node, enabled, on buses holding one block of the program.
template <typename Node>
void runNode(benchmark::State& state, Node& node) {
    node.setEnabled(true);
    runNodeCase(state, node, program(), static_cast<uint32_t>(state.range(0)));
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
    timeKitBlocks(state, echo, silenceSignal(), runner.block);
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
