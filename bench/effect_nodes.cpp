// Node overhead: each effect node's process (bus copy, interleave into the
// scratch, the kit call in place, deinterleave) against the bare kit call on the
// same block, at 48 kHz stereo in blocks of 64, 512 and 4096 frames.
//
// Each iteration times a batch of node calls and a batch of bare kit calls
// (thread CPU time), alternating, so both see the same machine state. Counters:
//   node_ns_per_frame, kit_ns_per_frame   cost of each per frame
//   node_rt, kit_rt                        processing time / audio duration (the
//                                          fraction of one core; rt=1m is 0.1%)
//   extra_ns_per_frame, extra_rt           what the node adds to the kit call
//   extra_core_pct                         extra_rt in percent (target at 512
//                                          frames: under 0.02)
// The effects run enabled and steady: Compressor at threshold -10, ratio 3
// (gain_reduction_dB shows the reduction), Gate at 120 bpm with 1/16-beat
// phases, Bitcrusher at 8 bits and 8000 Hz.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <type_traits>
#include <vector>

#include "extension/BitcrusherNode.h"
#include "extension/CompressorNode.h"
#include "extension/GateNode.h"

namespace {

using namespace loomwire;
using namespace loomwire::extensions::quarrytone;

constexpr uint32_t kRate = 48000;
constexpr int kBatch = 16;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// About -10 dBFS of uniform noise per channel.
std::vector<float> noise(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.55f, 0.55f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

void configure(Quarrytone::Compressor& kit) {
    kit.enabled = true;
    kit.threshold = -10.0f;
    kit.ratio = 3.0f;
}
void configure(Quarrytone::Gate& kit) {
    kit.enabled = true;
    kit.bpm = 120.0f;
    kit.beats = 0.0625f;  // 1500-frame phases
    kit.wet = 1.0f;
}
void configure(Quarrytone::Bitcrusher& kit) {
    kit.enabled = true;
    kit.bits = 8;
    kit.frequency = 8000;
}

template <typename Kit>
void reportGainReduction(benchmark::State&, Kit&) {}
void reportGainReduction(benchmark::State& state, Quarrytone::Compressor& kit) {
    state.counters["gain_reduction_dB"] = -kit.readGainReductionDb();
}

template <typename NodeClass, typename Kit>
void runOverhead(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));

    // The node: planar host buses.
    NodeClass node;
    configure(node.kit());
    std::vector<float> inLeft = noise(frames, 1), inRight = noise(frames, 2);
    std::vector<float> outLeft(frames), outRight(frames);
    float* inPlanes[2] = {inLeft.data(), inRight.data()};
    float* outPlanes[2] = {outLeft.data(), outRight.data()};
    AudioBuffer<float> inBuffer(2, frames, false, kRate, inPlanes);
    AudioBuffer<float> outBuffer(2, frames, false, kRate, outPlanes);
    AudioBus inBus(&inBuffer), outBus(&outBuffer);

    // The bare kit: the same samples, interleaved.
    Kit kit(kRate);
    configure(kit);
    std::vector<float> interleaved(2 * size_t(frames)), output(2 * size_t(frames));
    for (uint32_t i = 0; i < frames; i++) {
        interleaved[2 * i] = inLeft[i];
        interleaved[2 * i + 1] = inRight[i];
    }

    for (int i = 0; i < 64; i++) {  // past the switch-on fade, envelopes settled
        node.process(inBus, outBus);
        kit.process(interleaved.data(), output.data(), frames);
    }
    if constexpr (std::is_same_v<Kit, Quarrytone::Compressor>) (void)kit.readGainReductionDb();

    double nodeSeconds = 0.0, kitSeconds = 0.0;
    for (auto _ : state) {
        double t0 = threadSeconds();
        for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(node.process(inBus, outBus));
        benchmark::ClobberMemory();
        double t1 = threadSeconds();
        for (int i = 0; i < kBatch; i++)
            benchmark::DoNotOptimize(kit.process(interleaved.data(), output.data(), frames));
        benchmark::ClobberMemory();
        double t2 = threadSeconds();
        nodeSeconds += t1 - t0;
        kitSeconds += t2 - t1;
    }

    const double totalFrames = double(state.iterations()) * kBatch * frames;
    if (totalFrames <= 0.0) return;
    const double audioSeconds = totalFrames / kRate;
    state.counters["node_ns_per_frame"] = nodeSeconds * 1e9 / totalFrames;
    state.counters["kit_ns_per_frame"] = kitSeconds * 1e9 / totalFrames;
    state.counters["node_rt"] = nodeSeconds / audioSeconds;
    state.counters["kit_rt"] = kitSeconds / audioSeconds;
    state.counters["extra_ns_per_frame"] = (nodeSeconds - kitSeconds) * 1e9 / totalFrames;
    state.counters["extra_rt"] = (nodeSeconds - kitSeconds) / audioSeconds;
    state.counters["extra_core_pct"] = 100.0 * (nodeSeconds - kitSeconds) / audioSeconds;
    reportGainReduction(state, kit);
}

void BM_CompressorNodeOverhead(benchmark::State& state) {
    runOverhead<CompressorNode, Quarrytone::Compressor>(state);
}
void BM_GateNodeOverhead(benchmark::State& state) { runOverhead<GateNode, Quarrytone::Gate>(state); }
void BM_BitcrusherNodeOverhead(benchmark::State& state) {
    runOverhead<BitcrusherNode, Quarrytone::Bitcrusher>(state);
}

}  // namespace

BENCHMARK(BM_CompressorNodeOverhead)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_GateNodeOverhead)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_BitcrusherNodeOverhead)->Arg(64)->Arg(512)->Arg(4096);
