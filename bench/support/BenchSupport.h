#pragma once
// What the effect benchmarks share: the thread CPU clock, test signals, a runner
// that feeds an effect block after block of a long signal, the ns-per-frame / rt
// counters, alternating timed batches, and the planar stereo buses that the
// node-overhead cases drive.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "loomwire/LoomwireSDK.h"

namespace qt::bench {

constexpr uint32_t benchRate = 48000;
// Length of the long test signals: four seconds at 48 kHz.
constexpr uint32_t signalFrames = benchRate * 4;

// CPU time of the calling thread, as the figures should not count time the
// machine spent on other work.
inline double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `count` samples of uniform noise in [-amplitude, amplitude), always the same.
inline std::vector<float> uniformNoise(size_t count, float amplitude) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// One interleaved stereo block of noise at about -10 dBFS peak.
inline std::vector<float> noiseBlock(uint32_t frames) {
    return uniformNoise(2 * static_cast<size_t>(frames), 0.316f);
}

// Four seconds of interleaved stereo pink-ish noise (white plus a low-passed
// part) with a slow level swell, plus an optional tone of `toneHz` in both
// channels: sample = swell * (whiteGain * white + lowGain * low + tone).
inline std::vector<float> pinkishProgram(float whiteGain, float lowGain, float toneAmplitude, float toneHz) {
    const uint32_t rate = benchRate;
    std::vector<float> s(2 * signalFrames);
    std::mt19937 rng(2024);
    std::normal_distribution<float> white(0.0f, 1.0f);
    float lowL = 0.0f, lowR = 0.0f;
    for (uint32_t f = 0; f < signalFrames; ++f) {
        lowL = 0.97f * lowL + 0.03f * white(rng);
        lowR = 0.97f * lowR + 0.03f * white(rng);
        const float swell = 0.6f + 0.4f * std::sin(2.0f * 3.14159265f * 0.5f * f / rate);
        if (toneAmplitude != 0.0f) {
            const float tone = toneAmplitude * std::sin(2.0f * 3.14159265f * toneHz * f / rate);
            s[2 * f] = swell * (whiteGain * white(rng) + lowGain * lowL + tone);
            s[2 * f + 1] = swell * (whiteGain * white(rng) + lowGain * lowR + tone);
        } else {
            s[2 * f] = swell * (whiteGain * white(rng) + lowGain * lowL);
            s[2 * f + 1] = swell * (whiteGain * white(rng) + lowGain * lowR);
        }
    }
    return s;
}

// Four seconds of interleaved stereo silence.
inline const std::vector<float>& silenceSignal() {
    static const std::vector<float> s(2 * signalFrames, 0.0f);
    return s;
}

// Feeds an effect one block after another of a long interleaved stereo signal
// (signalFrames long), wrapping around at its end, into its own output block.
struct BlockRunner {
    explicit BlockRunner(uint32_t blockFrames) : block(blockFrames), out(2 * static_cast<size_t>(blockFrames)) {}

    template <typename Effect>
    bool next(Effect& fx, const std::vector<float>& signal) {
        if (position + block > signalFrames) position = 0;
        lastIn = signal.data() + 2 * static_cast<size_t>(position);
        const bool wrote = fx.process(lastIn, out.data(), block);
        position += block;
        return wrote;
    }
    // Runs `seconds` of the signal, untimed.
    template <typename Effect>
    void settle(Effect& fx, const std::vector<float>& signal, double seconds) {
        for (uint32_t f = 0; f < static_cast<uint32_t>(seconds * benchRate); f += block) next(fx, signal);
    }

    uint32_t block;
    uint32_t position = 0;
    std::vector<float> out;
    const float* lastIn = nullptr;  // the input block of the last call
};

// ns_per_frame and rt (processing time / audio duration, the fraction of one core)
// for `seconds` spent over state.iterations() calls of `framesPerIteration` frames.
inline void reportCounters(benchmark::State& state, double framesPerIteration, double seconds) {
    const double total = static_cast<double>(state.iterations()) * framesPerIteration;
    if (total <= 0.0) return;
    state.counters["ns_per_frame"] = seconds * 1e9 / total;
    state.counters["rt"] = seconds / (total / benchRate);
}

// Each iteration runs batch `a` and then batch `b`, each timed on the thread's
// CPU clock, so that the two sides are measured under the same machine load.
template <typename A, typename B>
void timeAlternating(benchmark::State& state, A&& a, B&& b, double& secondsA, double& secondsB) {
    for (auto _ : state) {
        const double t0 = threadSeconds();
        a();
        benchmark::ClobberMemory();
        const double t1 = threadSeconds();
        b();
        benchmark::ClobberMemory();
        const double t2 = threadSeconds();
        secondsA += t1 - t0;
        secondsB += t2 - t1;
    }
}

// Runs the batches in turn, each timed on the thread's CPU clock, for `rounds`
// rounds per iteration, and keeps each batch's best (shortest) time: under a busy
// machine the best of many interleaved batches is the figure least touched by the
// load, and both sides see the same load. `best` has one slot per batch.
template <size_t Count, typename... Batches>
void bestOfInterleaved(benchmark::State& state, int rounds, double (&best)[Count], Batches&&... batches) {
    static_assert(sizeof...(Batches) == Count, "one best time per batch");
    for (double& b : best) b = 1e30;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            size_t i = 0;
            auto one = [&](auto& batch) {
                const double t0 = threadSeconds();
                batch();
                benchmark::ClobberMemory();
                const double used = threadSeconds() - t0;
                if (used < best[i]) best[i] = used;
                ++i;
            };
            (one(batches), ...);
        }
    }
}

// A planar stereo input and output bus of `frames` frames, as a host hands them
// to a node.
struct PlanarStereoBuses {
    PlanarStereoBuses(uint32_t frames, uint32_t rate)
        : inLeft(frames), inRight(frames), outLeft(frames), outRight(frames),
          inPlanes{inLeft.data(), inRight.data()}, outPlanes{outLeft.data(), outRight.data()},
          inBuffer(2, frames, false, rate, inPlanes), outBuffer(2, frames, false, rate, outPlanes),
          inBus(&inBuffer), outBus(&outBuffer) {}
    PlanarStereoBuses(const PlanarStereoBuses&) = delete;
    PlanarStereoBuses& operator=(const PlanarStereoBuses&) = delete;

    // Splits an interleaved stereo block into the input planes.
    void load(const float* interleaved, uint32_t frames) {
        for (uint32_t i = 0; i < frames; i++) {
            inLeft[i] = interleaved[2 * i];
            inRight[i] = interleaved[2 * i + 1];
        }
    }

    std::vector<float> inLeft, inRight, outLeft, outRight;
    float* inPlanes[2];
    float* outPlanes[2];
    loomwire::AudioBuffer<float> inBuffer, outBuffer;
    loomwire::AudioBus inBus, outBus;
};

// A node's process (bus copy, interleave, kit call, deinterleave) on one planar
// stereo block against the bare kit call on the same interleaved block, in
// alternating batches; extra_core_pct is what the node adds, in percent of one core.
template <typename Node, typename KitCall>
void nodeOverhead(benchmark::State& state, Node& node, const std::vector<float>& interleaved, uint32_t frames,
                  int batch, KitCall kitCall) {
    PlanarStereoBuses buses(frames, benchRate);
    buses.load(interleaved.data(), frames);
    for (int i = 0; i < 64; i++) {
        node.process(buses.inBus, buses.outBus);
        kitCall();
    }
    double nodeSeconds = 0.0, kitSeconds = 0.0;
    timeAlternating(
        state,
        [&] {
            for (int i = 0; i < batch; i++) benchmark::DoNotOptimize(node.process(buses.inBus, buses.outBus));
        },
        [&] {
            for (int i = 0; i < batch; i++) benchmark::DoNotOptimize(kitCall());
        },
        nodeSeconds, kitSeconds);
    const double totalFrames = static_cast<double>(state.iterations()) * batch * frames;
    if (totalFrames <= 0.0) return;
    const double audioSeconds = totalFrames / benchRate;
    state.counters["node_ns_per_frame"] = nodeSeconds * 1e9 / totalFrames;
    state.counters["kit_ns_per_frame"] = kitSeconds * 1e9 / totalFrames;
    state.counters["node_rt"] = nodeSeconds / audioSeconds;
    state.counters["kit_rt"] = kitSeconds / audioSeconds;
    state.counters["extra_core_pct"] = 100.0 * (nodeSeconds - kitSeconds) / audioSeconds;
}

}  // namespace qt::bench
