// Gate and Bitcrusher, enabled and steady, at 48 kHz stereo in blocks of 64,
// 512 and 4096 frames. Each case reports ns per frame and rt, the processing time
// over the audio duration (the fraction of one core the effect takes).

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "kit/effects/Bitcrusher.h"
#include "kit/effects/Gate.h"
#include "support/BenchSupport.h"

namespace {

using qt::bench::noiseBlock;
using qt::bench::reportCounters;

constexpr uint32_t kRate = qt::bench::benchRate;

template <typename Effect>
void runSteady(benchmark::State& state, Effect& effect) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const auto input = noiseBlock(frames);
    std::vector<float> output(input.size());
    effect.enabled = true;
    for (int i = 0; i < 4; ++i) effect.process(input.data(), output.data(), frames);  // past the fade
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(effect.process(input.data(), output.data(), frames));
        benchmark::ClobberMemory();
    }
    // Wall time of the timed loop against the frames it processed.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    reportCounters(state, frames, elapsed.count());
}

void BM_GateSixteenthBeat(benchmark::State& state) {
    Quarrytone::Gate gate(kRate);
    gate.bpm = 120.0f;
    gate.beats = 0.0625f;  // 1500-frame phases
    gate.wet = 1.0f;
    runSteady(state, gate);
}

void BM_Bitcrusher8Bits8000Hz(benchmark::State& state) {
    Quarrytone::Bitcrusher crusher(kRate);
    crusher.bits = 8;
    crusher.frequency = 8000;
    runSteady(state, crusher);
}

}  // namespace

BENCHMARK(BM_GateSixteenthBeat)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Bitcrusher8Bits8000Hz)->Arg(64)->Arg(512)->Arg(4096);
