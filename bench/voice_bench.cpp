// CPU cost of the voice processors, as thread CPU time per second of audio.
//
// Every iteration processes one second of audio (the signals are four seconds
// long and are played in a loop, so the processors stay in their steady state),
// so the reported time per iteration reads directly as CPU time per second of
// audio. Counters:
//   cpu_ms_per_audio_s   thread CPU milliseconds per second of audio
//   core_pct             the same as a share of one core (10 ms/s = 1 %)
// The node cases run the node and the bare kit call alternately on the same
// calls and add node_ms_per_audio_s, kit_ms_per_audio_s and node_over_kit.
//
// Cases:
//   VocalPitchCorrector   48 kHz, stereo and mono, calls of 128 and 512 frames, on
//                         a sung-like /a/ 45 cents sharp of A3 (locked and being
//                         corrected: the tracker and the grains both work)
//   PitchTracker          the tracker alone as the corrector drives it: analysis of
//                         each 128-frame block and one decision
//   AutomaticVocalPitchCorrectionNode   the node on a planar stereo bus against
//                         the kit's stereo call
//   EchoCanceller         each filterLengthMode at 16 and 48 kHz, 10 ms calls,
//                         white noise through a 2 ms delay and a 5 ms tail
//   AECNode               48 kHz stereo microphone, loudspeaker and output buses
//                         against the kit call on the mixed-down mono
//
// Targets: the corrector under 1 % of a core for 48 kHz stereo, the vocal node
// within 10 % of the kit call, the canceller at mode 0 and 48 kHz under 1 %.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "extension/AECNode.h"
#include "extension/AutomaticVocalPitchCorrectionNode.h"
#include "kit/aec/EchoCanceller.h"
#include "kit/vocal/PitchTracker.h"
#include "kit/vocal/VocalPitchCorrector.h"
#include "support/BenchSupport.h"

namespace {

using namespace loomwire;
using namespace loomwire::extensions::quarrytone;

constexpr double pi = 3.14159265358979323846;
constexpr uint32_t voiceRate = 48000;
constexpr double signalSeconds = 4.0;

using qt::bench::threadSeconds;

// A sung-like vowel: 20 harmonics of f0 weighted by three formant resonances of
// /a/ (700, 1220, 2600 Hz) and 1/k, a slow 5 Hz vibrato of 10 cents, peak about 0.5.
std::vector<float> sungVowel(double f0, uint32_t rate, double seconds) {
    const size_t n = static_cast<size_t>(seconds * rate);
    const double formants[3][2] = {{700.0, 110.0}, {1220.0, 120.0}, {2600.0, 160.0}};
    double weights[20];
    for (int k = 1; k <= 20; ++k) {
        double w = 0.0;
        for (const auto& f : formants) {
            const double d = (k * f0 - f[0]) / f[1];
            w += 1.0 / (1.0 + d * d);
        }
        weights[k - 1] = (0.15 + w) / k;
    }
    std::vector<double> x(n);
    double phase = 0.0, peak = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double hz = f0 * std::exp2(10.0 / 1200.0 * std::sin(2.0 * pi * 5.0 * t));
        phase += hz / rate;
        phase -= std::floor(phase);
        double v = 0.0;
        for (int k = 1; k <= 20; ++k) v += weights[k - 1] * std::sin(2.0 * pi * k * phase);
        x[i] = v;
        peak = std::max(peak, std::fabs(v));
    }
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(0.5 * x[i] / peak);
    return out;
}

// A3 (220 Hz) sung 45 cents sharp.
const std::vector<float>& vowelMono() {
    static const std::vector<float> v = sungVowel(220.0 * std::exp2(45.0 / 1200.0), voiceRate, signalSeconds);
    return v;
}

const std::vector<float>& vowelStereo() {
    static const std::vector<float> v = [] {
        const std::vector<float>& m = vowelMono();
        std::vector<float> s(2 * m.size());
        for (size_t i = 0; i < m.size(); ++i) {
            s[2 * i] = m[i];
            s[2 * i + 1] = 0.8f * m[i];
        }
        return s;
    }();
    return v;
}

// Plays a looped signal in calls of `frames`; `call(offset, n)` processes frames
// offset..offset+n of the loop (never across its end).
struct LoopCursor {
    size_t length;
    size_t position = 0;

    template <typename Call>
    void run(size_t total, size_t frames, Call&& call) {
        while (total > 0) {
            size_t n = std::min({frames, total, length - position});
            call(position, n);
            position = (position + n) % length;
            total -= n;
        }
    }
};

void setCpuCounters(benchmark::State& state, double cpuSeconds, double audioSeconds) {
    if (audioSeconds <= 0.0) return;
    state.counters["cpu_ms_per_audio_s"] = 1000.0 * cpuSeconds / audioSeconds;
    state.counters["core_pct"] = 100.0 * cpuSeconds / audioSeconds;
}

// Runs `rate` frames (one second) through the node and through the bare kit per
// iteration, in alternating timed batches, and reports the node's and the kit's
// milliseconds per second of audio and their ratio (with `corePct`, also the
// node's share of one core).
template <typename NodeCall, typename KitCall>
void nodeAgainstKit(benchmark::State& state, LoopCursor& nodeCursor, LoopCursor& kitCursor, size_t rate,
                    size_t frames, NodeCall& nodeCall, KitCall& kitCall, bool corePct) {
    double nodeSeconds = 0.0, kitSeconds = 0.0;
    qt::bench::timeAlternating(
        state, [&] { nodeCursor.run(rate, frames, nodeCall); }, [&] { kitCursor.run(rate, frames, kitCall); },
        nodeSeconds, kitSeconds);
    const double audio = static_cast<double>(state.iterations());
    if (audio <= 0.0) return;
    state.counters["node_ms_per_audio_s"] = 1000.0 * nodeSeconds / audio;
    state.counters["kit_ms_per_audio_s"] = 1000.0 * kitSeconds / audio;
    state.counters["node_over_kit"] = kitSeconds > 0.0 ? nodeSeconds / kitSeconds : 0.0;
    if (corePct) state.counters["node_core_pct"] = 100.0 * nodeSeconds / audio;
}

// --- corrector ---------------------------------------------------------------

void BM_VocalPitchCorrector(benchmark::State& state) {
    const size_t frames = static_cast<size_t>(state.range(0));
    const bool stereo = state.range(1) != 0;
    const std::vector<float>& input = stereo ? vowelStereo() : vowelMono();
    const size_t channels = stereo ? 2 : 1;
    std::vector<float> output(input.size());

    Quarrytone::VocalPitchCorrector corrector;
    corrector.sampleRate = voiceRate;
    LoopCursor cursor{vowelMono().size()};
    auto call = [&](size_t at, size_t n) {
        corrector.process(input.data() + channels * at, output.data() + channels * at, stereo,
                          static_cast<uint32_t>(n));
    };
    cursor.run(voiceRate, frames, call);  // lock and settle

    double cpu = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        cursor.run(voiceRate, frames, call);
        benchmark::ClobberMemory();
        cpu += threadSeconds() - t0;
    }
    benchmark::DoNotOptimize(output.data());
    setCpuCounters(state, cpu, static_cast<double>(state.iterations()));
}

void BM_PitchTracker(benchmark::State& state) {
    const bool stereo = state.range(0) != 0;
    const std::vector<float>& input = stereo ? vowelStereo() : vowelMono();
    const size_t channels = stereo ? 2 : 1;
    Quarrytone::PitchTracker tracker;
    tracker.init(static_cast<float>(voiceRate));
    tracker.setRange(40.0f, 3000.0f);
    LoopCursor cursor{vowelMono().size()};
    auto call = [&](size_t at, size_t n) {
        if (stereo) {
            tracker.analyseStereo(input.data() + channels * at, static_cast<int32_t>(n));
        } else {
            tracker.analyseMono(input.data() + at, static_cast<int32_t>(n));
        }
        benchmark::DoNotOptimize(tracker.decide());
    };
    cursor.run(voiceRate, 128, call);

    double cpu = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        cursor.run(voiceRate, 128, call);
        cpu += threadSeconds() - t0;
    }
    state.counters["locked"] = tracker.pitchLocked ? 1.0 : 0.0;
    state.counters["pitch_hz"] = tracker.pitchHz;
    setCpuCounters(state, cpu, static_cast<double>(state.iterations()));
}

// --- vocal node --------------------------------------------------------------

void BM_AutomaticVocalPitchCorrectionNode(benchmark::State& state) {
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    const std::vector<float>& stereo = vowelStereo();
    const size_t length = vowelMono().size();

    // The node reads planar buses; give it the same samples, split.
    std::vector<float> left(length), right(length), outLeft(frames), outRight(frames);
    for (size_t i = 0; i < length; ++i) {
        left[i] = stereo[2 * i];
        right[i] = stereo[2 * i + 1];
    }
    AutomaticVocalPitchCorrectionNode node;
    Quarrytone::VocalPitchCorrector kit;
    kit.sampleRate = voiceRate;
    std::vector<float> kitOutput(2 * static_cast<size_t>(frames));

    auto nodeCall = [&](size_t at, size_t n) {
        float* inPlanes[2] = {left.data() + at, right.data() + at};
        float* outPlanes[2] = {outLeft.data(), outRight.data()};
        AudioBuffer<float> inBuffer(2, static_cast<uint32_t>(n), false, voiceRate, inPlanes);
        AudioBuffer<float> outBuffer(2, static_cast<uint32_t>(n), false, voiceRate, outPlanes);
        AudioBus inBus(&inBuffer), outBus(&outBuffer);
        benchmark::DoNotOptimize(node.process(inBus, outBus));
    };
    auto kitCall = [&](size_t at, size_t n) {
        kit.sampleRate = voiceRate;  // as the node does before every call
        kit.process(stereo.data() + 2 * at, kitOutput.data(), true, static_cast<uint32_t>(n));
    };
    LoopCursor nodeCursor{length}, kitCursor{length};
    nodeCursor.run(voiceRate, frames, nodeCall);
    kitCursor.run(voiceRate, frames, kitCall);

    nodeAgainstKit(state, nodeCursor, kitCursor, voiceRate, frames, nodeCall, kitCall, true);
}

// --- echo canceller --------------------------------------------------------------

struct EchoFixture {
    std::vector<float> speaker;
    std::vector<float> microphone;
};

// White noise as the loudspeaker feed; the microphone hears it through a 2 ms
// delay and a 5 ms exponentially decaying tail, 6 dB down, plus noise 45 dB below.
EchoFixture echoFixture(uint32_t rate) {
    const size_t n = static_cast<size_t>(signalSeconds * rate);
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    EchoFixture f;
    f.speaker.resize(n);
    for (float& v : f.speaker) v = 0.2f * gauss(rng);
    const size_t delay = rate / 500, tail = rate / 200;
    std::vector<double> path(delay + tail, 0.0);
    double energy = 0.0;
    for (size_t k = 0; k < tail; ++k) {
        path[delay + k] = std::exp(-6.9 * static_cast<double>(k) / tail) * gauss(rng);
        energy += path[delay + k] * path[delay + k];
    }
    for (double& h : path) h *= 0.5 / std::sqrt(energy);
    f.microphone.resize(n);
    const float noise = 0.5f * 0.2f * std::pow(10.0f, -45.0f / 20.0f);
    for (size_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (size_t k = delay; k < path.size() && k <= i; ++k) acc += path[k] * f.speaker[i - k];
        f.microphone[i] = static_cast<float>(acc) + noise * gauss(rng);
    }
    return f;
}

const EchoFixture& echoAt(uint32_t rate) {
    static const EchoFixture f16 = echoFixture(16000);
    static const EchoFixture f48 = echoFixture(48000);
    return rate == 16000 ? f16 : f48;
}

void BM_EchoCanceller(benchmark::State& state) {
    const int32_t mode = static_cast<int32_t>(state.range(0));
    const uint32_t rate = static_cast<uint32_t>(state.range(1));
    const EchoFixture& f = echoAt(rate);
    std::vector<float> output(f.microphone.size());

    Quarrytone::EchoCanceller canceller;
    canceller.filterLengthMode = mode;
    canceller.sampleRate = rate;
    LoopCursor cursor{f.microphone.size()};
    auto call = [&](size_t at, size_t n) {
        canceller.process(f.speaker.data() + at, f.microphone.data() + at, output.data() + at,
                          static_cast<uint32_t>(n));
    };
    const size_t callFrames = rate / 100;  // 10 ms
    cursor.run(rate, callFrames, call);

    double cpu = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        cursor.run(rate, callFrames, call);
        benchmark::ClobberMemory();
        cpu += threadSeconds() - t0;
    }
    benchmark::DoNotOptimize(output.data());
    setCpuCounters(state, cpu, static_cast<double>(state.iterations()));
}

void BM_AECNode(benchmark::State& state) {
    const uint32_t rate = 48000, frames = rate / 100;
    const EchoFixture& f = echoAt(rate);
    const size_t length = f.microphone.size();
    // Stereo buses of identical halves: the node's L+R mixdown gives back the
    // fixture, which the bare kit call gets directly.
    std::vector<float> micHalf(length), speakerHalf(length);
    for (size_t i = 0; i < length; ++i) {
        micHalf[i] = 0.5f * f.microphone[i];
        speakerHalf[i] = 0.5f * f.speaker[i];
    }
    std::vector<float> outLeft(frames), outRight(frames), kitOutput(frames);

    AECNode node;
    Quarrytone::EchoCanceller kit;
    auto nodeCall = [&](size_t at, size_t n) {
        float* micPlanes[2] = {micHalf.data() + at, micHalf.data() + at};
        float* speakerPlanes[2] = {speakerHalf.data() + at, speakerHalf.data() + at};
        float* outPlanes[2] = {outLeft.data(), outRight.data()};
        const auto count = static_cast<uint32_t>(n);
        AudioBuffer<float> mic(2, count, false, rate, micPlanes);
        AudioBuffer<float> speaker(2, count, false, rate, speakerPlanes);
        AudioBuffer<float> out(2, count, false, rate, outPlanes);
        AudioBusList inputs{AudioBus(&mic), AudioBus(&speaker)};
        AudioBusList outputs{AudioBus(&out)};
        benchmark::DoNotOptimize(node.process(inputs, outputs));
    };
    auto kitCall = [&](size_t at, size_t n) {
        kit.sampleRate = rate;
        kit.process(f.speaker.data() + at, f.microphone.data() + at, kitOutput.data(),
                    static_cast<uint32_t>(n));
    };
    LoopCursor nodeCursor{length}, kitCursor{length};
    nodeCursor.run(rate, frames, nodeCall);
    kitCursor.run(rate, frames, kitCall);

    nodeAgainstKit(state, nodeCursor, kitCursor, rate, frames, nodeCall, kitCall, false);
}

}  // namespace

// Arguments: frames per call, stereo.
BENCHMARK(BM_VocalPitchCorrector)
    ->ArgNames({"frames", "stereo"})
    ->Args({128, 1})
    ->Args({512, 1})
    ->Args({128, 0})
    ->Args({512, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PitchTracker)->ArgName("stereo")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutomaticVocalPitchCorrectionNode)
    ->ArgName("frames")
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond);
// Arguments: filterLengthMode, sample rate.
BENCHMARK(BM_EchoCanceller)
    ->ArgNames({"mode", "rate"})
    ->ArgsProduct({{0, 1, 2, 3}, {16000, 48000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AECNode)->Unit(benchmark::kMillisecond);
