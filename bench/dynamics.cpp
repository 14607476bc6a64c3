// Cost of the dynamics processors (Compressor, Compressor2, Limiter) at 48 kHz
// stereo in blocks of 64, 512 and 4096 frames.
//
// Counters (thread CPU time over the timed loop): ns_per_frame, and rt =
// processing time / audio duration, the fraction of one core (printed with an SI
// prefix: rt=800u is 0.08%). gain_reduction_dB shows that the steady cases work
// at 4-6 dB of reduction: for the compressors the mean of the per-block smallest
// gain, for the limiter its level change less the static ceiling - threshold gain.
//
// Cases:
//   Steady      enabled, settled, a program signal under 4-6 dB of reduction
//   Ride        the threshold changes on every block
//   Silence     silence after a loud passage: filter and envelope tails decay
//               (compare with Steady; must stay within 1.5x)
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kit/effects/Compressor.h"
#include "kit/effects/Compressor2.h"
#include "kit/effects/Limiter.h"
#include "support/BenchSupport.h"

namespace {

using namespace Quarrytone;
using namespace qt::bench;

constexpr uint32_t rate = benchRate;

// Four seconds of noise (a simple pink-ish tilt) plus a 90 Hz tone, with a slow
// level swell: around -12 dBFS RMS with peaks near full scale.
const std::vector<float>& programSignal() {
    static const std::vector<float> signal = pinkishProgram(0.12f, 1.2f, 0.3f, 90.0f);
    return signal;
}

enum class Kind { Compressor, Compressor2, Limiter };

std::unique_ptr<FX> make(Kind kind) {
    switch (kind) {
        case Kind::Compressor: {
            auto c = std::make_unique<Compressor>(rate);
            c->threshold = -16.0f;
            c->ratio = 3.0f;
            c->highPassCutoffFrequency = 60.0f;  // the side-chain filter runs
            return c;
        }
        case Kind::Compressor2: {
            auto c = std::make_unique<Compressor2>(rate);
            c->threshold = -20.0f;
            c->ratio = 3.0f;
            c->automaticMakeup = false;
            return c;
        }
        case Kind::Limiter:
        default: {
            auto c = std::make_unique<Limiter>(rate);
            c->threshold = -6.0f;
            c->ceiling = -1.0f;
            return c;
        }
    }
}

float readReduction(Kind kind, FX& fx) {
    switch (kind) {
        case Kind::Compressor: return static_cast<Compressor&>(fx).readGainReductionDb();
        case Kind::Compressor2: return static_cast<Compressor2&>(fx).readGainReductionDb();
        case Kind::Limiter:
        default: return static_cast<Limiter&>(fx).readGainReductionDb();
    }
}

void rideThreshold(Kind kind, FX& fx, float value) {
    switch (kind) {
        case Kind::Compressor: static_cast<Compressor&>(fx).threshold = value; break;
        case Kind::Compressor2: static_cast<Compressor2&>(fx).threshold = value; break;
        case Kind::Limiter: static_cast<Limiter&>(fx).threshold = value; break;
    }
}

enum class Case { Steady, Ride, Silence };

void run(benchmark::State& state, Kind kind, Case which) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    auto fx = make(kind);
    fx->enabled = true;
    const std::vector<float>& program = programSignal();
    BlockRunner runner(block);
    auto next = [&](const std::vector<float>& signal) { return runner.next(*fx, signal); };
    // Settling and the gain-reduction figure (outside the timing): the mean of
    // the per-block smallest gain; for the limiter, the output level against the
    // input level less its static gain (ceiling - threshold).
    double reductionSum = 0.0, inPower = 0.0, outPower = 0.0;
    int64_t blocks = 0;
    readReduction(kind, *fx);
    for (uint32_t f = 0; f < 2 * rate; f += block) {
        next(program);
        const float* in = runner.lastIn;
        const std::vector<float>& out = runner.out;
        reductionSum += readReduction(kind, *fx);
        ++blocks;
        for (uint32_t i = 0; i < 2 * block; ++i) {
            inPower += double(in[i]) * in[i];
            outPower += double(out[i]) * out[i];
        }
    }
    const double reduction = kind == Kind::Limiter
                                 ? 10.0 * std::log10(outPower / inPower) - 5.0
                                 : reductionSum / static_cast<double>(blocks);
    // Silence: follow the loud passage with enough silence that every tail has
    // decayed as far as it will (an untreated envelope tail reaches the denormal
    // range after about 7 s at these settings).
    if (which == Case::Silence) {
        runner.settle(*fx, silenceSignal(), 10.0);
    }

    const std::vector<float>& signal = which == Case::Silence ? silenceSignal() : program;
    int64_t ride = 0;
    const double start = threadSeconds();
    for (auto _ : state) {
        if (which == Case::Ride) {
            rideThreshold(kind, *fx, -20.0f + static_cast<float>(ride % 9));
            ++ride;
        }
        benchmark::DoNotOptimize(next(signal));
        benchmark::ClobberMemory();
    }
    reportCounters(state, block, threadSeconds() - start);
    state.counters["gain_reduction_dB"] = reduction;
}

void BM_Compressor_Steady(benchmark::State& s) { run(s, Kind::Compressor, Case::Steady); }
void BM_Compressor_ThresholdRide(benchmark::State& s) { run(s, Kind::Compressor, Case::Ride); }
void BM_Compressor_SilenceAfterLoud(benchmark::State& s) {
    run(s, Kind::Compressor, Case::Silence);
}
void BM_Compressor2_Steady(benchmark::State& s) { run(s, Kind::Compressor2, Case::Steady); }
void BM_Compressor2_ThresholdRide(benchmark::State& s) { run(s, Kind::Compressor2, Case::Ride); }
void BM_Compressor2_SilenceAfterLoud(benchmark::State& s) {
    run(s, Kind::Compressor2, Case::Silence);
}
void BM_Limiter_Steady(benchmark::State& s) { run(s, Kind::Limiter, Case::Steady); }
void BM_Limiter_ThresholdRide(benchmark::State& s) { run(s, Kind::Limiter, Case::Ride); }
void BM_Limiter_SilenceAfterLoud(benchmark::State& s) { run(s, Kind::Limiter, Case::Silence); }

}  // namespace

#define QT_DYNAMICS_BENCH(name) BENCHMARK(name)->Arg(64)->Arg(512)->Arg(4096)

QT_DYNAMICS_BENCH(BM_Compressor_Steady);
QT_DYNAMICS_BENCH(BM_Compressor_ThresholdRide);
QT_DYNAMICS_BENCH(BM_Compressor_SilenceAfterLoud);
QT_DYNAMICS_BENCH(BM_Compressor2_Steady);
QT_DYNAMICS_BENCH(BM_Compressor2_ThresholdRide);
QT_DYNAMICS_BENCH(BM_Compressor2_SilenceAfterLoud);
QT_DYNAMICS_BENCH(BM_Limiter_Steady);
QT_DYNAMICS_BENCH(BM_Limiter_ThresholdRide);
QT_DYNAMICS_BENCH(BM_Limiter_SilenceAfterLoud);
