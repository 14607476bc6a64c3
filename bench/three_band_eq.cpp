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
#include <vector>

#include "extension/ThreeBandEQNode.h"
#include "kit/effects/ThreeBandEQ.h"
#include "support/BenchSupport.h"

namespace {

using Quarrytone::ThreeBandEQ;
using namespace qt::bench;

constexpr uint32_t rate = benchRate;

// Four seconds of pink-ish noise (white plus a low-passed part) with a slow
// swell, around -12 dBFS RMS.
const std::vector<float>& programSignal() {
    static const std::vector<float> signal = pinkishProgram(0.1f, 0.8f, 0.0f, 0.0f);
    return signal;
}

void setSteady(ThreeBandEQ& eq) {
    eq.enabled = true;
    eq.low = 2.0f;
    eq.mid = 0.5f;
    eq.high = 2.0f;
}

enum class Case { Steady, GainRide, LowRide, Silence };

// One equaliser fed blocks of a signal in turn, wrapping around.
struct Runner : BlockRunner {
    ThreeBandEQ eq{rate};

    explicit Runner(uint32_t blockFrames) : BlockRunner(blockFrames) { setSteady(eq); }
    bool next(const std::vector<float>& signal) { return BlockRunner::next(eq, signal); }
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
        subject.settle(subject.eq, silenceSignal(), 10.0);
    }
    const std::vector<float>& signal = which == Case::Silence ? silenceSignal() : program;
    const bool withTwin = which != Case::Steady;

    int64_t ride = 0;
    double subjectSeconds = 0.0, steadySeconds = 0.0;
    timeAlternating(
        state,
        [&] {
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
        },
        [&] {
            if (!withTwin) return;
            for (int i = 0; i < batch; i++) benchmark::DoNotOptimize(steady.next(program));
        },
        subjectSeconds, steadySeconds);
    const double frames = static_cast<double>(state.iterations()) * batch * block;
    if (frames <= 0.0) return;
    reportCounters(state, static_cast<double>(batch) * block, subjectSeconds);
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
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    const int batch = static_cast<int>(std::max<uint32_t>(16, 8192 / frames));
    const std::vector<float>& program = programSignal();

    loomwire::extensions::quarrytone::ThreeBandEQNode node;
    setSteady(node.kit());
    std::vector<float> interleaved(program.begin(), program.begin() + 2 * static_cast<size_t>(frames));
    std::vector<float> work(interleaved.size());
    // The bare kit call on the same interleaved block (out of place, so that the
    // input stays the same from call to call; the first filter reads the input,
    // the others work in place, as in the node).
    ThreeBandEQ kit(rate);
    setSteady(kit);
    nodeOverhead(state, node, interleaved, frames, batch,
                 [&] { return kit.process(interleaved.data(), work.data(), frames); });
}

}  // namespace

#define QT_EQ_BENCH(name) BENCHMARK(name)->Arg(64)->Arg(512)->Arg(4096)

QT_EQ_BENCH(BM_ThreeBandEQ_Steady);
QT_EQ_BENCH(BM_ThreeBandEQ_GainRide);
QT_EQ_BENCH(BM_ThreeBandEQ_LowRide);
QT_EQ_BENCH(BM_ThreeBandEQ_SilenceAfterLoud);
QT_EQ_BENCH(BM_ThreeBandEQNode_Overhead);
