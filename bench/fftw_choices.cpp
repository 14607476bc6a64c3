// The measurements behind the FFTW backend's three choices (kit/timestretch/
// FFTBackendFftw.cpp), each side by side in one run, interleaved batches, best of
// many (thread CPU time):
//
//   bench_fftw_choices --benchmark_counters_tabular=true
//
// BM_FftwPlanning/flag/logSize: the time to plan one forward and one inverse real
//   transform from no wisdom (fftwf_forget_wisdom first), FFTW_ESTIMATE (flag 0)
//   against FFTW_MEASURE (flag 1): what the first context of a size pays.
// BM_FftwPlans/logSize: one forward + inverse pair executed through FFTW's new-array
//   calls on 64-byte aligned arrays, with an estimated plan, a measured plan and an
//   estimated FFTW_UNALIGNED plan: ns per pair of each, and the ns a measured plan
//   saves per pair (the planning time divided by it is the pairs it takes to pay
//   the planning back).
// BM_FftwLayouts/logSize: the kit's layout choice. realFFT forward + inverse as the
//   kit runs it (the split time arrays gathered into a real-to-complex transform,
//   the bins split back), against the two split-complex DFTs of N/2 points that the
//   split layout would run in place instead (guru split interface, estimated and
//   measured plans), before the post-processing step that it would still need.
//   When those two DFTs alone cost more than the whole kit pair, the gather wins.

#include <benchmark/benchmark.h>

#if defined(QT_FFT_HAVE_FFTW)

#include <fftw3.h>

#include <cstring>
#include <random>
#include <vector>

#include "kit/timestretch/FFT.h"
#include "support/BenchSupport.h"

namespace {

using qt::bench::bestOfInterleaved;
using qt::bench::threadSeconds;

constexpr int kRounds = 40;

struct Aligned {
    explicit Aligned(size_t floats) : data(static_cast<float*>(fftwf_malloc(floats * sizeof(float)))) {}
    ~Aligned() { fftwf_free(data); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
    float* data;
};

std::vector<float> noise(size_t count) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

unsigned flagOf(int64_t index) { return index == 0 ? FFTW_ESTIMATE : FFTW_MEASURE; }

void BM_FftwPlanning(benchmark::State& state) {
    const int32_t n = 1 << state.range(1);
    const unsigned flag = flagOf(state.range(0));
    Aligned time(static_cast<size_t>(n)), bins(static_cast<size_t>(n + 2));
    double best = 1e30;
    for (auto _ : state) {
        fftwf_forget_wisdom();
        const double t0 = threadSeconds();
        fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, time.data, reinterpret_cast<fftwf_complex*>(bins.data), flag);
        fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(bins.data), time.data, flag);
        const double used = threadSeconds() - t0;
        if (used < best) best = used;
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    fftwf_forget_wisdom();
    state.counters["plan_ms"] = best * 1e3;
    state.SetLabel(flag == FFTW_ESTIMATE ? "FFTW_ESTIMATE" : "FFTW_MEASURE");
}
BENCHMARK(BM_FftwPlanning)
    ->ArgsProduct({{0, 1}, {9, 11, 13}})
    ->ArgNames({"measure", "logSize"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A forward + inverse pair with one plan pair, on arrays of the plan's alignment.
struct PlanPair {
    PlanPair(int32_t n, unsigned flags, float* time, float* bins)
        : forward(fftwf_plan_dft_r2c_1d(n, time, reinterpret_cast<fftwf_complex*>(bins), flags)),
          inverse(fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(bins), time, flags)) {}
    ~PlanPair() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    PlanPair(const PlanPair&) = delete;
    PlanPair& operator=(const PlanPair&) = delete;
    void run(const std::vector<float>& input, float* time, float* bins, float scale) const {
        std::memcpy(time, input.data(), input.size() * sizeof(float));
        fftwf_execute_dft_r2c(forward, time, reinterpret_cast<fftwf_complex*>(bins));
        fftwf_execute_dft_c2r(inverse, reinterpret_cast<fftwf_complex*>(bins), time);
        benchmark::DoNotOptimize(time[0] * scale);
    }
    fftwf_plan forward;
    fftwf_plan inverse;
};

constexpr int kPairsPerBatch = 64;

void BM_FftwPlans(benchmark::State& state) {
    const int32_t n = 1 << state.range(0);
    const std::vector<float> input = noise(static_cast<size_t>(n));
    Aligned time(static_cast<size_t>(n)), bins(static_cast<size_t>(n + 2));
    // Measured planning may overwrite the arrays; the input is copied in every run.
    const PlanPair estimated(n, FFTW_ESTIMATE, time.data, bins.data);
    const PlanPair measured(n, FFTW_MEASURE, time.data, bins.data);
    const PlanPair unaligned(n, FFTW_ESTIMATE | FFTW_UNALIGNED, time.data, bins.data);
    auto batch = [&](const PlanPair& plans) {
        return [&] {
            for (int i = 0; i < kPairsPerBatch; ++i) plans.run(input, time.data, bins.data, 1.0f);
        };
    };
    double best[3];
    bestOfInterleaved(state, kRounds, best, batch(estimated), batch(measured), batch(unaligned));
    const double perPair = 1e9 / kPairsPerBatch;
    state.counters["estimate_ns"] = best[0] * perPair;
    state.counters["measure_ns"] = best[1] * perPair;
    state.counters["unaligned_ns"] = best[2] * perPair;
    state.counters["measure_saves_ns"] = (best[0] - best[1]) * perPair;
    fftwf_forget_wisdom();
}
BENCHMARK(BM_FftwPlans)->DenseRange(9, 13, 2)->ArgName("logSize")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FftwLayouts(benchmark::State& state) {
    const int32_t logSize = static_cast<int32_t>(state.range(0));
    const int32_t n = 1 << logSize;
    const int32_t half = n / 2;
    const std::vector<float> input = noise(static_cast<size_t>(n));
    Quarrytone::FFTContext context(logSize, Quarrytone::FFTBackend::fftw);
    Aligned real(static_cast<size_t>(half)), imaginary(static_cast<size_t>(half));
    fftwf_iodim dimension{half, 1, 1};
    // The inverse of a split DFT is the forward one with real and imaginary swapped;
    // FFTW's new-array calls keep the distance between the two arrays of a plan, so
    // the swapped order has a plan of its own.
    struct SplitPlans {
        fftwf_plan forward;
        fftwf_plan inverse;
    };
    auto plan = [&](unsigned flags) {
        return SplitPlans{fftwf_plan_guru_split_dft(1, &dimension, 0, nullptr, real.data, imaginary.data, real.data,
                                                    imaginary.data, flags),
                          fftwf_plan_guru_split_dft(1, &dimension, 0, nullptr, imaginary.data, real.data,
                                                    imaginary.data, real.data, flags)};
    };
    const SplitPlans splitEstimated = plan(FFTW_ESTIMATE);
    const SplitPlans splitMeasured = plan(FFTW_MEASURE);
    const float scale = 1.0f / static_cast<float>(n);
    auto load = [&] {
        std::memcpy(real.data, input.data(), static_cast<size_t>(half) * sizeof(float));
        std::memcpy(imaginary.data, input.data() + half, static_cast<size_t>(half) * sizeof(float));
    };
    auto kit = [&] {
        for (int i = 0; i < kPairsPerBatch; ++i) {
            load();
            Quarrytone::realFFT(context, real.data, imaginary.data, true);
            Quarrytone::realFFT(context, real.data, imaginary.data, false);
            benchmark::DoNotOptimize(real.data[0] * scale);
        }
    };
    auto split = [&](const SplitPlans& p) {
        return [&] {
            for (int i = 0; i < kPairsPerBatch; ++i) {
                load();
                fftwf_execute_split_dft(p.forward, real.data, imaginary.data, real.data, imaginary.data);
                fftwf_execute_split_dft(p.inverse, imaginary.data, real.data, imaginary.data, real.data);
                benchmark::DoNotOptimize(real.data[0] * scale);
            }
        };
    };
    double best[3];
    bestOfInterleaved(state, kRounds, best, kit, split(splitEstimated), split(splitMeasured));
    const double perPair = 1e9 / kPairsPerBatch;
    state.counters["kit_r2c_ns"] = best[0] * perPair;
    state.counters["split_dfts_estimate_ns"] = best[1] * perPair;
    state.counters["split_dfts_measure_ns"] = best[2] * perPair;
    for (const SplitPlans& p : {splitEstimated, splitMeasured}) {
        fftwf_destroy_plan(p.forward);
        fftwf_destroy_plan(p.inverse);
    }
    fftwf_forget_wisdom();
}
BENCHMARK(BM_FftwLayouts)->DenseRange(9, 13, 2)->ArgName("logSize")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

#else

namespace {

void BM_FftwChoices(benchmark::State& state) {
    state.SkipWithError("this build has no FFTW (-DQT_FFT=kiss)");
    for (auto _ : state) {
    }
}
BENCHMARK(BM_FftwChoices);

}  // namespace

#endif
