// realFFT and polarFFT with an owner's context at N = 512, 2048 and 4096 (logSize 9,
// 11, 12), in ns per transform, beside kiss_fftr + kiss_fftri called directly on
// buffers of their own layout (the cost floor under realFFT).
//
// Every iteration restores the input first (the same copy in every case), so values do
// not grow by 2N per round trip.

#include <benchmark/benchmark.h>
#include <kissfft/kiss_fftr.h>

#include <cstring>
#include <random>
#include <vector>

#include "kit/timestretch/FFT.h"

namespace {

// Holds one transform size: n = 2^logSize, a context for it, n random inputs, and two n/2 halves
// that the transforms overwrite.
struct Fixture {
    explicit Fixture(int32_t logSize)
        : n(1 << logSize), context(logSize), input(static_cast<size_t>(n)),
          real(static_cast<size_t>(n / 2)), imaginary(static_cast<size_t>(n / 2)) {
        // A fixed seed gives every benchmark and every run the same input.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : input) v = dist(rng);
    }
    // The split halves of the input (any split of the same numbers costs the same).
    void restore() {
        // For n = 512, input[0..255] goes to real and input[256..511] to imaginary.
        std::memcpy(real.data(), input.data(), real.size() * sizeof(float));
        std::memcpy(imaginary.data(), input.data() + n / 2, imaginary.size() * sizeof(float));
    }
    // n is declared first, so it is set before the vectors whose sizes the constructor computes
    // from it.
    int32_t n;
    Quarrytone::FFTContext context;
    std::vector<float> input, real, imaginary;
};

// The counter holds iterations × transforms × 1e-9. kIsRate divides that by the elapsed seconds
// and kInvert flips it, giving ns per transform: 1e6 iterations of 2 transforms in 2 s give 2 /
// 2e-3 = 1000 ns.
void perTransform(benchmark::State& state, int transformsPerIteration) {
    state.counters["ns_per_transform"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * transformsPerIteration * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The restore is inside the timed loop, so every case pays the same copy.
void BM_RealFFTForward(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::realFFT(f.context, f.real.data(), f.imaginary.data(), true);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 1);
}

// Two transforms per iteration, so perTransform halves the time of the round trip.
void BM_RealFFTForwardInverse(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::realFFT(f.context, f.real.data(), f.imaginary.data(), true);
        Quarrytone::realFFT(f.context, f.real.data(), f.imaginary.data(), false);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 2);
}

// Inverts the restored time-domain numbers as if they were a spectrum; only the cost is of
// interest here.
void BM_RealFFTInverse(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::realFFT(f.context, f.real.data(), f.imaginary.data(), false);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 1);
}

// Plans are made outside the timed loop. restore still runs so the copy cost matches the other
// cases, and the extra memcpy refills time, which kiss_fftri's unscaled output would otherwise
// keep growing.
void BM_KissForwardInverse(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    // The second argument selects the direction: 0 forward, 1 inverse.
    kiss_fftr_cfg forward = kiss_fftr_alloc(f.n, 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(f.n, 1, nullptr, nullptr);
    std::vector<float> time(static_cast<size_t>(f.n)), out(static_cast<size_t>(f.n));
    // A real transform of n points has n/2 + 1 complex bins.
    std::vector<kiss_fft_cpx> bins(static_cast<size_t>(f.n / 2 + 1));
    for (auto _ : state) {
        f.restore();
        std::memcpy(time.data(), f.input.data(), time.size() * sizeof(float));
        kiss_fftr(forward, time.data(), bins.data());
        kiss_fftri(inverse, bins.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    perTransform(state, 2);
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
}

void BM_PolarFFTForward(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), true, 0.5f);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 1);
}

// The forward transform runs once, untimed, and each iteration copies its stored result back, so
// the inverse always starts from the same spectrum.
void BM_PolarFFTInverse(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    // A polar spectrum as the framer hands it back: magnitudes and phases in turns.
    std::vector<float> magnitude(f.real.size()), phase(f.real.size());
    Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), true, 0.5f);
    magnitude = f.real;
    phase = f.imaginary;
    for (auto _ : state) {
        std::memcpy(f.real.data(), magnitude.data(), magnitude.size() * sizeof(float));
        std::memcpy(f.imaginary.data(), phase.data(), phase.size() * sizeof(float));
        Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), false, 0.5f);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 1);
}

// Round trip: counted as two transforms, as with realFFT.
void BM_PolarFFTForwardInverse(benchmark::State& state) {
    Fixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), true, 0.5f);
        Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), false, 0.5f);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 2);
}

// logSize 9, 11 and 12, that is N = 512, 2048 and 4096.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(9)->Arg(11)->Arg(12); }

}  // namespace

BENCHMARK(BM_KissForwardInverse)->Apply(sizes);
BENCHMARK(BM_RealFFTForward)->Apply(sizes);
BENCHMARK(BM_RealFFTInverse)->Apply(sizes);
BENCHMARK(BM_RealFFTForwardInverse)->Apply(sizes);
BENCHMARK(BM_PolarFFTForward)->Apply(sizes);
BENCHMARK(BM_PolarFFTInverse)->Apply(sizes);
BENCHMARK(BM_PolarFFTForwardInverse)->Apply(sizes);
