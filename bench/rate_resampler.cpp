// rateResampler throughput: nanoseconds per output frame and the multiple of
// real time for one stereo stream at 44.1 kHz output, at ratios 0.5, 0.9, 1.0
// and 1.7, linear and polynomial. Ratio 1.0 forwards is the plain conversion
// path; the reverse rows at 1.0 show the interpolating path at that ratio.
//
//   bench_rate_resampler --benchmark_counters_tabular=true
//
// The input is 512-frame blocks of 16-bit noise, the size the player hands over,
// taken in turn from a 4 s signal so that the data is not the same every call.
// Target: at least 500x real time per stereo stream.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <random>
#include <vector>

#include "kit/timestretch/rateResampler.h"

namespace {

constexpr int32_t kBlock = 512;
constexpr int32_t kSignalFrames = 44100 * 4;
constexpr double kOutputRate = 44100.0;

const std::vector<int16_t>& signal() {
    static const std::vector<int16_t> s = [] {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> dist(-12000, 12000);
        std::vector<int16_t> v(2 * static_cast<size_t>(kSignalFrames));
        for (int16_t& x : v) x = static_cast<int16_t>(dist(rng));
        return v;
    }();
    return s;
}

// CPU time of the calling thread, so that other work on the machine is not counted.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void report(benchmark::State& state, int64_t outputFrames, double seconds) {
    const double frames = static_cast<double>(outputFrames);
    state.counters["ns_per_frame"] = frames > 0 ? seconds * 1e9 / frames : 0.0;
    state.counters["x_realtime"] = seconds > 0 ? (frames / kOutputRate) / seconds : 0.0;
}

// args: ratio x 1000, highQuality, reverse, 16-bit output
void BM_RateResampler(benchmark::State& state) {
    const float ratio = static_cast<float>(state.range(0)) / 1000.0f;
    const bool hq = state.range(1) != 0;
    const bool reverse = state.range(2) != 0;
    const bool shortOut = state.range(3) != 0;
    const std::vector<int16_t>& in = signal();
    Quarrytone::rateResampler rs;
    const size_t room = 2 * static_cast<size_t>(Quarrytone::rateResampler::outputFramesBound(kBlock, ratio));
    std::vector<float> out(room), work(room);
    std::vector<int16_t> out16(room);
    int64_t produced = 0;
    int32_t position = 0;
    const double start = threadSeconds();
    for (auto _ : state) {
        rs.ratio = ratio;
        const int16_t* block = in.data() + 2 * static_cast<size_t>(position);
        const int32_t w = shortOut
                              ? rs.processShortToShort(block, work.data(), out16.data(), kBlock, reverse, hq, 0.0f)
                              : rs.processShortToFloat(block, out.data(), kBlock, reverse, hq, 0.0f);
        benchmark::DoNotOptimize(w);
        benchmark::ClobberMemory();
        produced += w;
        position += kBlock;
        if (position + kBlock > kSignalFrames) position = 0;
    }
    report(state, produced, threadSeconds() - start);
    state.SetLabel(std::string(hq ? "poly" : "linear") + (reverse ? " reverse" : "") +
                   (shortOut ? " int16" : " float"));
}

void ratios(benchmark::internal::Benchmark* b) {
    for (int64_t ratio : {500, 900, 1000, 1700})
        for (int64_t hq : {0, 1}) b->Args({ratio, hq, 0, 0});
    for (int64_t hq : {0, 1}) b->Args({1000, hq, 1, 0});
    for (int64_t hq : {0, 1}) b->Args({1700, hq, 0, 1});
    b->ArgNames({"ratio_x1000", "hq", "reverse", "int16"});
}
BENCHMARK(BM_RateResampler)->Apply(ratios);

}  // namespace
