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
#include <ctime>
#include <random>
#include <vector>

#include "extension/WhooshNode.h"
#include "kit/effects/Whoosh.h"

namespace {

constexpr uint32_t rate = 48000;

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::vector<float> noiseBlock(uint32_t frames) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.316f, 0.316f);  // about -10 dBFS peak
    std::vector<float> v(2 * static_cast<size_t>(frames));
    for (float& x : v) x = dist(rng);
    return v;
}

void reportCounters(benchmark::State& state, uint32_t frames, double seconds) {
    const double total = static_cast<double>(state.iterations()) * frames;
    if (total <= 0.0) return;
    state.counters["ns_per_frame"] = seconds * 1e9 / total;
    state.counters["rt"] = seconds / (total / rate);
}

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
    using namespace loomwire;
    using namespace loomwire::extensions::quarrytone;
    constexpr int batch = 16;
    const auto frames = static_cast<uint32_t>(state.range(0));
    const std::vector<float> interleaved = noiseBlock(frames);
    std::vector<float> work(interleaved.size());

    WhooshNode node;
    node.setEnabled(true);
    node.setFrequency(2000.0f);
    std::vector<float> inLeft(frames), inRight(frames), outLeft(frames), outRight(frames);
    for (uint32_t i = 0; i < frames; i++) {
        inLeft[i] = interleaved[2 * i];
        inRight[i] = interleaved[2 * i + 1];
    }
    float* inPlanes[2] = {inLeft.data(), inRight.data()};
    float* outPlanes[2] = {outLeft.data(), outRight.data()};
    AudioBuffer<float> inBuffer(2, frames, false, rate, inPlanes);
    AudioBuffer<float> outBuffer(2, frames, false, rate, outPlanes);
    AudioBus inBus(&inBuffer), outBus(&outBuffer);

    // The bare kit call on the same interleaved block, out of place so that the
    // input stays the same from call to call.
    Quarrytone::Whoosh kit(rate);
    kit.enabled = true;
    kit.frequency = 2000.0f;
    auto kitCall = [&] { return kit.process(interleaved.data(), work.data(), frames); };
    for (int i = 0; i < 64; i++) {
        node.process(inBus, outBus);
        kitCall();
    }

    double nodeSeconds = 0.0, kitSeconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (int i = 0; i < batch; i++) benchmark::DoNotOptimize(node.process(inBus, outBus));
        benchmark::ClobberMemory();
        const double t1 = threadSeconds();
        for (int i = 0; i < batch; i++) benchmark::DoNotOptimize(kitCall());
        benchmark::ClobberMemory();
        const double t2 = threadSeconds();
        nodeSeconds += t1 - t0;
        kitSeconds += t2 - t1;
    }
    const double totalFrames = static_cast<double>(state.iterations()) * batch * frames;
    if (totalFrames <= 0.0) return;
    const double audioSeconds = totalFrames / rate;
    state.counters["node_ns_per_frame"] = nodeSeconds * 1e9 / totalFrames;
    state.counters["kit_ns_per_frame"] = kitSeconds * 1e9 / totalFrames;
    state.counters["node_rt"] = nodeSeconds / audioSeconds;
    state.counters["kit_rt"] = kitSeconds / audioSeconds;
    state.counters["extra_core_pct"] = 100.0 * (nodeSeconds - kitSeconds) / audioSeconds;
}

}  // namespace

BENCHMARK(BM_Whoosh_Steady)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Whoosh_Sweep)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Whoosh_NullInput)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_WhooshNode_Overhead)->Arg(512);
