// Sample conversion against a plain memcpy of the same data, 4096 stereo frames.
//
//   bench_sample_conversion --benchmark_counters_tabular=true
//
// The conversions read floats and write 16-bit samples (or the reverse), so two
// copies are the peers: memcpy of the float buffer (32 KiB, the larger side) and
// of the 16-bit buffer (16 KiB). The target is within 2x of the float-sized copy.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kit/foundation/SampleUtilities.h"

namespace {

constexpr uint32_t kFrames = 4096;
// Two interleaved channels per frame gives 8192 samples, the element count of every buffer below.
constexpr uint32_t kSamples = 2 * kFrames;

// The fixed seed gives the same data on every run; with the range ±1.1, about 0.2/2.2 ≈ 9% of
// samples lie outside ±1.0.
std::vector<float> randomFloats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.1f, 1.1f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Bytes processed is iterations times bytesPerIteration; kIsRate divides iterations × 4096 by
// elapsed time, so 1000 iterations in 0.1 s report 40.96M frames/s.
void setBytes(benchmark::State& state, size_t bytesPerIteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

void BM_MemcpyFloatStereo(benchmark::State& state) {
    const std::vector<float> in = randomFloats(kSamples, 1);
    std::vector<float> out(kSamples);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kSamples * sizeof(float));
        // The output is never read, so DoNotOptimize and ClobberMemory keep the copy from being
        // dropped as dead work.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, kSamples * sizeof(float));
}
BENCHMARK(BM_MemcpyFloatStereo);

void BM_MemcpyInt16Stereo(benchmark::State& state) {
    // A constant input is enough, since memcpy's cost does not depend on the values.
    std::vector<int16_t> in(kSamples, 123), out(kSamples);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kSamples * sizeof(int16_t));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, kSamples * sizeof(int16_t));
}
BENCHMARK(BM_MemcpyInt16Stereo);

void BM_FloatToInt16(benchmark::State& state) {
    const std::vector<float> in = randomFloats(kSamples, 2);
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        // Takes a frame count and a channel count (2), not a sample count.
        Quarrytone::floatToInt16(in.data(), out.data(), kFrames, 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Reports the float-side size (32 KiB) so its bytes/s lines up directly with
    // BM_MemcpyFloatStereo.
    setBytes(state, kSamples * sizeof(float));
}
BENCHMARK(BM_FloatToInt16);

void BM_InterleaveStereoToInt16(benchmark::State& state) {
    // Distinct seeds keep the two planar channels from holding identical data.
    const std::vector<float> left = randomFloats(kFrames, 3), right = randomFloats(kFrames, 4);
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        Quarrytone::interleaveStereoToInt16(left.data(), right.data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, kSamples * sizeof(float));
}
BENCHMARK(BM_InterleaveStereoToInt16);

void BM_Int16ToFloat(benchmark::State& state) {
    std::vector<int16_t> in(kSamples);
    // i * 7919 is truncated modulo 65536 into a spread of values; for i = 5, 39595 becomes -25941.
    for (uint32_t i = 0; i < kSamples; ++i) in[i] = static_cast<int16_t>(i * 7919);
    std::vector<float> out(kSamples);
    for (auto _ : state) {
        Quarrytone::int16ToFloat(in.data(), out.data(), kFrames, 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, kSamples * sizeof(float));
}
BENCHMARK(BM_Int16ToFloat);

void BM_Int16StereoToFloatWithPeaks(benchmark::State& state) {
    std::vector<int16_t> in(kSamples);
    for (uint32_t i = 0; i < kSamples; ++i) in[i] = static_cast<int16_t>(i * 7919);
    std::vector<float> out(kSamples);
    // The call also writes this array, so it is passed to DoNotOptimize as well to keep that write
    // live.
    float peaks[2];
    for (auto _ : state) {
        Quarrytone::int16StereoToFloatWithPeaks(in.data(), out.data(), kFrames, peaks);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(peaks);
        benchmark::ClobberMemory();
    }
    setBytes(state, kSamples * sizeof(float));
}
BENCHMARK(BM_Int16StereoToFloatWithPeaks);

}  // namespace
