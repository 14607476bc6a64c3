// Cost of the three-band equaliser at 48 kHz stereo in blocks of 64, 512 and
// 4096 frames, and of its node around it.
//
// Counters (thread CPU time over the timed loop): ns_per_frame, and rt =
// processing time / audio duration, the fraction of one core (printed with an SI
// prefix: rt=800u is 0.08%).
//
// Cases:
//   Steady            low 2, mid 0.5, high 2 (all three band filters run), settled
//   GainRide          all three gains change on every block (each band filter
//                     redesigns and crossfades old and new coefficients every
//                     call); target at most 3x Steady
//   LowRide           only the low gain changes on every block
//   SilenceAfterLoud  silence after a loud passage, the filter tails decaying
//                     (target at most 1.5x Steady)
// The last three also run a steady twin in alternating batches and report
// steady_rt and ratio_to_steady, measured under the same machine load.
//   NodeOverhead      ThreeBandEQNode::process (bus copy, interleave, kit call,
//                     deinterleave) against the bare kit call on the same block,
//                     batches alternating; extra_core_pct is what the node adds,
//                     in percent of one core (target at 512 frames: under 0.02)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <vector>

#include "extension/ThreeBandEQNode.h"
#include "kit/effects/ThreeBandEQ.h"

namespace {

using Quarrytone::ThreeBandEQ;

constexpr uint32_t rate = 48000;
constexpr uint32_t signalFrames = rate * 4;

// Four seconds of pink-ish noise (white plus a low-passed part) with a slow
// swell, around -12 dBFS RMS.
const std::vector<float>& programSignal() {
    static const std::vector<float> signal = [] {
        std::vector<float> s(2 * signalFrames);
        std::mt19937 rng(2024);
        std::normal_distribution<float> white(0.0f, 1.0f);
        float lowL = 0.0f, lowR = 0.0f;
        for (uint32_t f = 0; f < signalFrames; ++f) {
            lowL = 0.97f * lowL + 0.03f * white(rng);
            lowR = 0.97f * lowR + 0.03f * white(rng);
            const float swell = 0.6f + 0.4f * std::sin(2.0f * 3.14159265f * 0.5f * f / rate);
            s[2 * f] = swell * (0.1f * white(rng) + 0.8f * lowL);
            s[2 * f + 1] = swell * (0.1f * white(rng) + 0.8f * lowR);
        }
        return s;
    }();
    return signal;
}

const std::vector<float>& silenceSignal() {
    static const std::vector<float> s(2 * signalFrames, 0.0f);
    return s;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void setSteady(ThreeBandEQ& eq) {
    eq.enabled = true;
    eq.low = 2.0f;
    eq.mid = 0.5f;
    eq.high = 2.0f;
}

enum class Case { Steady, GainRide, LowRide, Silence };

// One equaliser fed blocks of a signal in turn, wrapping around.
struct Runner {
    uint32_t block;
    ThreeBandEQ eq{rate};
    std::vector<float> out;
    uint32_t position = 0;

    explicit Runner(uint32_t blockFrames) : block(blockFrames), out(2 * static_cast<size_t>(blockFrames)) {
        setSteady(eq);
    }
    bool next(const std::vector<float>& signal) {
        if (position + block > signalFrames) position = 0;
        const bool wrote = eq.process(signal.data() + 2 * static_cast<size_t>(position), out.data(), block);
        position += block;
        return wrote;
    }
};

// The case runs in batches of calls that alternate with batches of a steady
// twin on the same signal, so that ratio_to_steady compares the two under the
// same machine load.
void run(benchmark::State& state, Case which) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    // At least 8192 frames per batch, so that reading the thread clock (a
    // system call on some machines) stays out of the figures.
    const int batch = static_cast<int>(std::max<uint32_t>(8, 8192 / block));
    const std::vector<float>& program = programSignal();
    Runner subject(block), steady(block);
    for (uint32_t f = 0; f < rate; f += block) {
        subject.next(program);
        steady.next(program);
    }
    if (which == Case::Silence) {
        // Long enough for every filter tail to sink as far as it will.
        for (uint32_t f = 0; f < 10 * rate; f += block) subject.next(silenceSignal());
    }
    const std::vector<float>& signal = which == Case::Silence ? silenceSignal() : program;
    const bool withTwin = which != Case::Steady;

    int64_t ride = 0;
    double subjectSeconds = 0.0, steadySeconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (int i = 0; i < batch; i++) {
            if (which == Case::GainRide || which == Case::LowRide) {
                const float step = static_cast<float>(ride % 9);
                subject.eq.low = 1.5f + 0.125f * step;
                if (which == Case::GainRide) {
                    subject.eq.mid = 0.4f + 0.025f * step;
                    subject.eq.high = 2.5f - 0.125f * step;
                }
                ++ride;
            }
            benchmark::DoNotOptimize(subject.next(signal));
        }
        benchmark::ClobberMemory();
        const double t1 = threadSeconds();
        if (withTwin) {
            for (int i = 0; i < batch; i++) benchmark::DoNotOptimize(steady.next(program));
            benchmark::ClobberMemory();
        }
        const double t2 = threadSeconds();
        subjectSeconds += t1 - t0;
        steadySeconds += t2 - t1;
    }
    const double frames = static_cast<double>(state.iterations()) * batch * block;
    if (frames <= 0.0) return;
    state.counters["ns_per_frame"] = subjectSeconds * 1e9 / frames;
    state.counters["rt"] = subjectSeconds / (frames / rate);
    if (withTwin) {
        state.counters["steady_rt"] = steadySeconds / (frames / rate);
        state.counters["ratio_to_steady"] = subjectSeconds / steadySeconds;
    }
}

void BM_ThreeBandEQ_Steady(benchmark::State& s) { run(s, Case::Steady); }
void BM_ThreeBandEQ_GainRide(benchmark::State& s) { run(s, Case::GainRide); }
void BM_ThreeBandEQ_LowRide(benchmark::State& s) { run(s, Case::LowRide); }
void BM_ThreeBandEQ_SilenceAfterLoud(benchmark::State& s) { run(s, Case::Silence); }

// ---- Node overhead ----------------------------------------------------------------------

void BM_ThreeBandEQNode_Overhead(benchmark::State& state) {
    using namespace loomwire;
    using namespace loomwire::extensions::quarrytone;
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    const int batch = static_cast<int>(std::max<uint32_t>(16, 8192 / frames));
    const std::vector<float>& program = programSignal();

    ThreeBandEQNode node;
    setSteady(node.kit());
    std::vector<float> inLeft(frames), inRight(frames), outLeft(frames), outRight(frames);
    std::vector<float> interleaved(program.begin(), program.begin() + 2 * static_cast<size_t>(frames));
    std::vector<float> work(interleaved.size());
    for (uint32_t i = 0; i < frames; i++) {
        inLeft[i] = interleaved[2 * i];
        inRight[i] = interleaved[2 * i + 1];
    }
    float* inPlanes[2] = {inLeft.data(), inRight.data()};
    float* outPlanes[2] = {outLeft.data(), outRight.data()};
    AudioBuffer<float> inBuffer(2, frames, false, rate, inPlanes);
    AudioBuffer<float> outBuffer(2, frames, false, rate, outPlanes);
    AudioBus inBus(&inBuffer), outBus(&outBuffer);

    // The bare kit call on the same interleaved block (out of place, so that the
    // input stays the same from call to call; the first filter reads the input,
    // the others work in place, as in the node).
    ThreeBandEQ kit(rate);
    setSteady(kit);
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

#define QT_EQ_BENCH(name) BENCHMARK(name)->Arg(64)->Arg(512)->Arg(4096)

QT_EQ_BENCH(BM_ThreeBandEQ_Steady);
QT_EQ_BENCH(BM_ThreeBandEQ_GainRide);
QT_EQ_BENCH(BM_ThreeBandEQ_LowRide);
QT_EQ_BENCH(BM_ThreeBandEQ_SilenceAfterLoud);
QT_EQ_BENCH(BM_ThreeBandEQNode_Overhead);
