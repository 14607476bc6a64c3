// Whoosh at 48 kHz stereo in blocks of 64, 512 and 4096 frames. Each case reports
// ns per frame and rt, the processing time over the audio duration (the fraction
// of one core the effect takes).
//
//   Steady        enabled, past the fade-in, nothing changing
//   Sweep         frequency moved every block (a geometric sweep 200 Hz .. 12 kHz
//                 and back): one filter design per call on top of the steady work
//   NullInput     steady with a null input (the noise alone, read over the
//                 512-frame zero buffer)
//   NodeOverhead  WhooshNode::process (bus copy, interleave, kit call,
//                 deinterleave) against the bare kit call on the same block;
//                 extra_core_pct is the node's cost above the kit's in % of one core

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "extension/WhooshNode.h"
#include "kit/effects/Whoosh.h"
#include "support/BenchSupport.h"

namespace {

using namespace qt::bench;

constexpr uint32_t rate = benchRate;

enum class Case { Steady, Sweep, NullInput };

void run(benchmark::State& state, Case which) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const std::vector<float> input = noiseBlock(frames);
    std::vector<float> output(input.size());
    Quarrytone::Whoosh fx(rate);
    fx.enabled = true;
    fx.frequency = 2000.0f;
    for (int i = 0; i < 4; ++i) fx.process(input.data(), output.data(), frames);  // past the fade-in

    // 64 steps up and 64 down between 200 Hz and 12 kHz.
    std::vector<float> sweep;
    for (int i = 0; i < 64; ++i) sweep.push_back(200.0f * std::pow(60.0f, static_cast<float>(i) / 63.0f));
    for (int i = 63; i >= 0; --i) sweep.push_back(sweep[static_cast<size_t>(i)]);
    size_t step = 0;

    const float* in = which == Case::NullInput ? nullptr : input.data();
    const double start = threadSeconds();
    for (auto _ : state) {
        if (which == Case::Sweep) {
            fx.frequency = sweep[step];
            step = (step + 1) % sweep.size();
        }
        benchmark::DoNotOptimize(fx.process(in, output.data(), frames));
        benchmark::ClobberMemory();
    }
    reportCounters(state, frames, threadSeconds() - start);
}

void BM_Whoosh_Steady(benchmark::State& s) { run(s, Case::Steady); }
void BM_Whoosh_Sweep(benchmark::State& s) { run(s, Case::Sweep); }
void BM_Whoosh_NullInput(benchmark::State& s) { run(s, Case::NullInput); }

void BM_WhooshNode_Overhead(benchmark::State& state) {
    constexpr int batch = 16;
    const auto frames = static_cast<uint32_t>(state.range(0));
    const std::vector<float> interleaved = noiseBlock(frames);
    std::vector<float> work(interleaved.size());

    loomwire::extensions::quarrytone::WhooshNode node;
    node.setEnabled(true);
    node.setFrequency(2000.0f);
    // The bare kit call on the same interleaved block, out of place so that the
    // input stays the same from call to call.
    Quarrytone::Whoosh kit(rate);
    kit.enabled = true;
    kit.frequency = 2000.0f;
    nodeOverhead(state, node, interleaved, frames, batch,
                 [&] { return kit.process(interleaved.data(), work.data(), frames); });
}

}  // namespace

BENCHMARK(BM_Whoosh_Steady)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Whoosh_Sweep)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Whoosh_NullInput)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_WhooshNode_Overhead)->Arg(512);
