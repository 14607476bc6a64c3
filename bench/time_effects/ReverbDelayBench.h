#pragma once
// Reverb and DelayLine (alone and through their nodes) in their running state on
// 48 kHz stereo pink-ish noise, in blocks of 64, 512 and 4096 frames, and the
// reverb's silent tail while its comb values have decayed below the normal
// float range. Counter rt_fraction = thread CPU time / audio time.

#include <cfloat>
#include <memory>
#include <vector>

#include "TimeEffectsBenchSupport.h"
#include "extension/DelayNode.h"
#include "extension/ReverbNode.h"
#include "kit/effects/DelayLine.h"
#include "kit/effects/Reverb.h"
#include "tests/kit/effects/ReverbTestAccess.h"

namespace qt::bench::reverb_delay {

inline const std::vector<float>& programSignal() {
    static const std::vector<float> s = pinkishProgram(0.2f, 1.5f, 0.0f, 0.0f);
    return s;
}


inline void ReverbKit(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    Quarrytone::Reverb reverb(benchRate, benchRate);
    reverb.enabled = true;
    BlockRunner runner(block);
    runner.settle(reverb, programSignal(), 1.0);
    timeKitBlocks(state, reverb, programSignal(), block);
}

inline void ReverbNodeCase(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    loomwire::extensions::quarrytone::ReverbNode node(benchRate, benchRate);
    node.setEnabled(true);
    runNodeCase(state, node, programSignal(), block);
}

inline void DelayLineKit(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    Quarrytone::DelayLine line(5000, benchRate, 48000, benchRate);
    line.delayMs = 250.0f;
    for (uint32_t f = 0; f + block <= benchRate; f += block) line.process(programSignal().data() + 2 * size_t(f), int32_t(block));
    timeBlocks(state, block, [&](uint32_t position) {
        benchmark::DoNotOptimize(line.process(programSignal().data() + 2 * size_t(position), int32_t(block)));
    });
}

inline void DelayNodeCase(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    loomwire::extensions::quarrytone::DelayNode node(benchRate, benchRate, 5000);
    node.setDelayMs(250.0f);
    runNodeCase(state, node, programSignal(), block);
}

// Noise, then silence until every comb value has decayed below the smallest
// normal float (about a minute at the defaults); then silent blocks are timed.
// Without flushing, those values would be subnormal.
inline void ReverbSilentTail(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    Quarrytone::Reverb reverb(benchRate, benchRate);
    reverb.enabled = true;
    BlockRunner runner(block);
    runner.settle(reverb, programSignal(), 2.0);
    const std::vector<float>& silence = silenceSignal();
    double silentSeconds = 0.0;
    while (Quarrytone::ReverbTestAccess::largestCombValue(reverb) >= FLT_MIN && silentSeconds < 200.0) {
        runner.settle(reverb, silence, 1.0);
        silentSeconds += 1.0;
    }
    state.counters["silence_s_before_timing"] = silentSeconds;
    timeKitBlocks(state, reverb, silence, block);
}

BENCHMARK(ReverbKit)->Name("Reverb/kit")->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(ReverbNodeCase)->Name("Reverb/node")->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(DelayLineKit)->Name("DelayLine/kit")->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(DelayNodeCase)->Name("DelayNode/node")->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(ReverbSilentTail)->Name("Reverb/silent_tail")->Arg(512);

}  // namespace qt::bench::reverb_delay
