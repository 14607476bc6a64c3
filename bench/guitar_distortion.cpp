// Cost of the guitar amplifier at 48 kHz stereo in blocks of 64, 512 and 4096
// frames.
//
// Counters (thread CPU time over the timed loop): ns_per_frame, and rt =
// processing time / audio duration, the fraction of one core (printed with an SI
// prefix: rt=800u is 0.08%).
//
// Cases:
//   Sound1            distortion sound 1 only, enabled and steady
//   AllFiveStages     both sounds and the three cabinets on, bands, bass and
//                     treble active
//   CustomCrossfade   all five stages twice, alternately: as built, and with the
//                     Custom filters' parameter-change path switched off (a test
//                     hook); crossfade_share is the part of the first cost that
//                     the Custom filters' every-call crossfade takes
//   SilenceAfterLoud  all five stages on silence after 10 s of loud signal, when
//                     the filters' tails have decayed as far as they go;
//                     ratio_to_signal compares with the same instance's cost on
//                     signal (must stay within 1.5x)
//   NodeOverhead      GuitarDistortionNode's process on a planar stereo bus
//                     against the bare kit call on the same block (sound 1);
//                     overhead_rt is the extra fraction of one core
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "extension/GuitarDistortionNode.h"
#include "kit/effects/GuitarDistortion.h"
#include "kit/effects/GuitarDistortionInternal.h"
#include "support/BenchSupport.h"

namespace {

using Quarrytone::GuitarDistortion;
using Quarrytone::GuitarDistortionTestAccess;
using namespace qt::bench;

constexpr uint32_t rate = benchRate;

// Four seconds of a guitar-like program: a decaying plucked tone every half
// second over a little noise, peaks near -3 dBFS.
const std::vector<float>& programSignal() {
    static const std::vector<float> signal = [] {
        std::vector<float> s(2 * signalFrames);
        std::mt19937 rng(7);
        std::normal_distribution<float> white(0.0f, 0.01f);
        const double notes[] = {82.41, 110.0, 146.83, 196.0, 246.94, 329.63, 220.0, 164.81};
        for (uint32_t f = 0; f < signalFrames; ++f) {
            const uint32_t note = f / (rate / 2);
            const double t = double(f % (rate / 2)) / rate;
            const double hz = notes[note % 8];
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * M_PI * hz * h * t) / h;
            v *= 0.35 * std::exp(-3.0 * t);
            s[2 * f] = float(v) + white(rng);
            s[2 * f + 1] = float(v) + white(rng);
        }
        return s;
    }();
    return signal;
}

void soundOne(GuitarDistortion& fx) {
    fx.distortionSound1 = true;
    fx.drive = 0.4f;
    fx.gain = -6.0f;
    fx.enabled = true;
}

void allFive(GuitarDistortion& fx) {
    fx.distortionSound1 = true;
    fx.distortionSound2 = true;
    fx.marshallCabinetSimulation = true;
    fx.vtwinCabinetSimulation = true;
    fx.adaCabinetSimulation = true;
    fx.drive = 0.4f;
    fx.gain = -12.0f;
    fx.bassFrequency = 80.0f;
    fx.trebleFrequency = 9000.0f;
    fx.eq80Hz = 3.0f;
    fx.eq240Hz = -2.0f;
    fx.eq750Hz = 4.0f;
    fx.eq2200Hz = -3.0f;
    fx.eq6600Hz = 2.0f;
    fx.enabled = true;
}

// Runs blocks through one instance, cycling through a signal.
using Runner = BlockRunner;

void steady(benchmark::State& state, void (*configure)(GuitarDistortion&)) {
    const uint32_t block = uint32_t(state.range(0));
    GuitarDistortion fx(rate);
    configure(fx);
    Runner run(block);
    run.settle(fx, programSignal(), 1.0);
    const double start = threadSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(run.next(fx, programSignal()));
        benchmark::ClobberMemory();
    }
    reportCounters(state, block, threadSeconds() - start);
}

void BM_GuitarDistortion_Sound1(benchmark::State& state) { steady(state, soundOne); }
void BM_GuitarDistortion_AllFiveStages(benchmark::State& state) { steady(state, allFive); }

// The Custom filters (2 to 19) count every call as a parameter change; a
// frequency of 0 makes them skip that path once their coefficients are loaded.
void withoutCustomCrossfade(GuitarDistortion& fx) {
    for (int i = 2; i <= 19; ++i) GuitarDistortionTestAccess::filter(fx, i).frequency = 0.0f;
}

void BM_GuitarDistortion_CustomCrossfade(benchmark::State& state) {
    const uint32_t block = uint32_t(state.range(0));
    GuitarDistortion asBuilt(rate), without(rate);
    allFive(asBuilt);
    allFive(without);
    withoutCustomCrossfade(without);
    Runner runA(block), runB(block);
    runA.settle(asBuilt, programSignal(), 1.0);
    runB.settle(without, programSignal(), 1.0);
    // Alternating runs of `chunk` blocks each, timed on the thread's CPU clock.
    const int chunk = 16;
    double timeA = 0.0, timeB = 0.0;
    timeAlternating(
        state,
        [&] {
            for (int i = 0; i < chunk; ++i) benchmark::DoNotOptimize(runA.next(asBuilt, programSignal()));
        },
        [&] {
            for (int i = 0; i < chunk; ++i) benchmark::DoNotOptimize(runB.next(without, programSignal()));
        },
        timeA, timeB);
    const double frames = double(state.iterations()) * chunk * block;
    reportCounters(state, double(chunk) * block, timeA);
    state.counters["ns_per_frame_without"] = timeB * 1e9 / frames;
    state.counters["crossfade_share"] = (timeA - timeB) / timeA;
}

void BM_GuitarDistortion_SilenceAfterLoud(benchmark::State& state) {
    const uint32_t block = uint32_t(state.range(0));
    GuitarDistortion fx(rate);
    allFive(fx);
    Runner run(block);
    run.settle(fx, programSignal(), 2.0);
    // The instance's cost on signal, for the ratio.
    const uint32_t signalBlocks = (2 * rate) / block;
    double signalTime = 0.0;
    {
        const double t0 = threadSeconds();
        for (uint32_t i = 0; i < signalBlocks; ++i) run.next(fx, programSignal());
        signalTime = threadSeconds() - t0;
    }
    // Loud, then long silence: every tail decays as far as it will.
    run.settle(fx, programSignal(), 8.0);
    run.settle(fx, silenceSignal(), 10.0);
    const double start = threadSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(run.next(fx, silenceSignal()));
        benchmark::ClobberMemory();
    }
    const double seconds = threadSeconds() - start;
    reportCounters(state, block, seconds);
    const double silencePerFrame = seconds / (double(state.iterations()) * block);
    const double signalPerFrame = signalTime / (double(signalBlocks) * block);
    state.counters["ratio_to_signal"] = silencePerFrame / signalPerFrame;
}

// ---- Node overhead ------------------------------------------------------------------

void BM_GuitarDistortionNode_Overhead(benchmark::State& state) {
    using namespace loomwire;
    using namespace loomwire::extensions::quarrytone;
    const uint32_t block = uint32_t(state.range(0));
    GuitarDistortionNode node;
    AudioBusFormat format{rate, 2, block}, outFormat;
    node.setBusFormats(format, outFormat);
    soundOne(node.kit());
    GuitarDistortion kit(rate);
    soundOne(kit);

    PlanarStereoBuses buses(block, rate);
    std::vector<float> interleaved(2 * size_t(block));
    const std::vector<float>& program = programSignal();
    uint32_t position = 0;
    auto load = [&] {
        if (position + block > signalFrames) position = 0;
        const float* from = program.data() + 2 * size_t(position);
        buses.load(from, block);
        std::copy(from, from + 2 * size_t(block), interleaved.begin());
        position += block;
    };
    for (uint32_t f = 0; f < rate; f += block) {
        load();
        node.process(buses.inBus, buses.outBus);
        kit.process(interleaved.data(), interleaved.data(), block);
    }
    // Alternating runs of `chunk` blocks each, timed on the thread's CPU clock;
    // both sides get the same input blocks.
    const int chunk = 16;
    double nodeTime = 0.0, kitTime = 0.0;
    uint32_t first = 0;
    timeAlternating(
        state,
        [&] {
            first = position;
            for (int i = 0; i < chunk; ++i) {
                load();
                benchmark::DoNotOptimize(node.process(buses.inBus, buses.outBus));
            }
        },
        [&] {
            position = first;
            for (int i = 0; i < chunk; ++i) {
                load();
                benchmark::DoNotOptimize(kit.process(interleaved.data(), interleaved.data(), block));
            }
        },
        nodeTime, kitTime);
    // Loading the input block costs both sides the same and cancels in the overhead.
    const double audio = double(state.iterations()) * chunk * block / rate;
    state.counters["node_rt"] = nodeTime / audio;
    state.counters["kit_rt"] = kitTime / audio;
    state.counters["overhead_rt"] = (nodeTime - kitTime) / audio;
    state.counters["overhead_ns_per_frame"] =
        (nodeTime - kitTime) * 1e9 / (double(state.iterations()) * chunk * block);
}

}  // namespace

#define QT_GUITAR_BENCH(name) BENCHMARK(name)->Arg(64)->Arg(512)->Arg(4096)

QT_GUITAR_BENCH(BM_GuitarDistortion_Sound1);
QT_GUITAR_BENCH(BM_GuitarDistortion_AllFiveStages);
QT_GUITAR_BENCH(BM_GuitarDistortion_CustomCrossfade);
QT_GUITAR_BENCH(BM_GuitarDistortion_SilenceAfterLoud);
BENCHMARK(BM_GuitarDistortionNode_Overhead)->Arg(512);
