// Micro-benchmarks of the time stretcher and its parts (thread CPU time, so other
// work on the machine is not counted):
//
//   bench_timestretch_bench --benchmark_counters_tabular=true
//
// Transforms, ns per transform at N = 512, 2048 and 8192 (logSize 9, 11, 13):
//   BM_KissForwardInverse        kiss_fftr + kiss_fftri called directly on buffers of
//                                their own layout: KISS's floor under realFFT
//   BM_RealFFT*, BM_PolarFFT*    ours with an owner's context of the default backend
//                                (split layout; the polar form adds the angle and
//                                magnitude work)
//   BM_RealFFTBackends           realFFT forward + inverse through a KISS context and
//                                an FFTW context, in interleaved batches (best of
//                                many): ns per pair of each and kiss_over_fftw
//                                (target: at least 3.5 at N = 2048)
//   Every iteration restores the input first (the same copy in every case), so
//   values do not grow by 2N per round trip.
//
// BM_Render: TimeStretcher processing per second of 44.1 kHz audio, a plucked
// signal with an attack every 0.5 s, in 512-frame blocks. One pair (push 512
// frames, pull everything available) at rate 0.8, 1.25 and +/-300 cents; four
// pairs (slice entries through render, the player's way, minimum rate 0.5) at
// rate 0.501. Counter core_pct: percent of one core (targets: under 1 for one
// pair, under 5 for four).
//
// BM_RateResampler: output frames per second and the multiple of real time for
// one stereo stream at 44.1 kHz output, at ratios 0.5, 0.9, 1.0 and 1.7, linear
// and polynomial, 512-frame blocks of 16-bit noise. Ratio 1.0 forwards is the
// plain conversion path; the reverse rows at 1.0 show the interpolating path at
// that ratio. Target: at least 500x real time per stereo stream at 0.9 and 1.7.
//
// BM_PitchShiftNode: PitchShiftNode::process at 512 frames (+300 cents) against
// the kit's push + pull alone on the same samples, alternating batches. Counter
// node_over_kit: the ratio (target: at most 1.10).

#include <benchmark/benchmark.h>
#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "extension/PitchShiftNode.h"
#include "kit/foundation/BufferPool.h"
#include "kit/timestretch/FFT.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/rateResampler.h"
#include "support/BenchSupport.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kRate = 44100;
constexpr int32_t kBlock = 512;

using qt::bench::threadSeconds;

// ---- transforms -------------------------------------------------------------

struct FFTFixture {
    explicit FFTFixture(int32_t logSize)
        : n(1 << logSize), context(logSize), input(static_cast<size_t>(n)),
          real(static_cast<size_t>(n / 2)), imaginary(static_cast<size_t>(n / 2)) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : input) v = dist(rng);
    }
    // The split halves of the input (any split of the same numbers costs the same).
    void restore() {
        std::memcpy(real.data(), input.data(), real.size() * sizeof(float));
        std::memcpy(imaginary.data(), input.data() + n / 2, imaginary.size() * sizeof(float));
    }
    int32_t n;
    Quarrytone::FFTContext context;
    std::vector<float> input, real, imaginary;
};

void perTransform(benchmark::State& state, int transformsPerIteration) {
    state.counters["ns_per_transform"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * transformsPerIteration * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_KissForwardInverse(benchmark::State& state) {
    FFTFixture f(static_cast<int32_t>(state.range(0)));
    kiss_fftr_cfg forward = kiss_fftr_alloc(f.n, 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(f.n, 1, nullptr, nullptr);
    std::vector<float> time(static_cast<size_t>(f.n)), out(static_cast<size_t>(f.n));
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

void BM_RealFFTForward(benchmark::State& state) {
    FFTFixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::realFFT(f.context, f.real.data(), f.imaginary.data(), true);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 1);
}

void BM_RealFFTInverse(benchmark::State& state) {
    FFTFixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::realFFT(f.context, f.real.data(), f.imaginary.data(), false);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 1);
}

void BM_RealFFTForwardInverse(benchmark::State& state) {
    FFTFixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::realFFT(f.context, f.real.data(), f.imaginary.data(), true);
        Quarrytone::realFFT(f.context, f.real.data(), f.imaginary.data(), false);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 2);
}

void BM_PolarFFTForward(benchmark::State& state) {
    FFTFixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), true, 0.5f);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 1);
}

void BM_PolarFFTInverse(benchmark::State& state) {
    FFTFixture f(static_cast<int32_t>(state.range(0)));
    // A polar spectrum as the framer hands it back: magnitudes and phases in turns.
    Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), true, 0.5f);
    const std::vector<float> magnitude = f.real;
    const std::vector<float> phase = f.imaginary;
    for (auto _ : state) {
        std::memcpy(f.real.data(), magnitude.data(), magnitude.size() * sizeof(float));
        std::memcpy(f.imaginary.data(), phase.data(), phase.size() * sizeof(float));
        Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), false, 0.5f);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 1);
}

void BM_PolarFFTForwardInverse(benchmark::State& state) {
    FFTFixture f(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        f.restore();
        Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), true, 0.5f);
        Quarrytone::polarFFT(f.context, f.real.data(), f.imaginary.data(), false, 0.5f);
        benchmark::DoNotOptimize(f.real.data());
    }
    perTransform(state, 2);
}

void fftSizes(benchmark::internal::Benchmark* b) { b->Arg(9)->Arg(11)->Arg(13); }

BENCHMARK(BM_KissForwardInverse)->Apply(fftSizes);
BENCHMARK(BM_RealFFTForward)->Apply(fftSizes);
BENCHMARK(BM_RealFFTInverse)->Apply(fftSizes);
BENCHMARK(BM_RealFFTForwardInverse)->Apply(fftSizes);
BENCHMARK(BM_PolarFFTForward)->Apply(fftSizes);
BENCHMARK(BM_PolarFFTInverse)->Apply(fftSizes);
BENCHMARK(BM_PolarFFTForwardInverse)->Apply(fftSizes);

void BM_RealFFTBackends(benchmark::State& state) {
    if (!Quarrytone::fftBackendBuiltIn(Quarrytone::FFTBackend::fftw)) {
        state.SkipWithError("this build has no FFTW (-DQT_FFT=kiss)");
        for (auto _ : state) {
        }
        return;
    }
    const auto logSize = static_cast<int32_t>(state.range(0));
    FFTFixture f(logSize);
    Quarrytone::FFTContext kiss(logSize, Quarrytone::FFTBackend::kiss);
    Quarrytone::FFTContext fftw(logSize, Quarrytone::FFTBackend::fftw);
    constexpr int kPairs = 32;
    auto pairs = [&](Quarrytone::FFTContext& context) {
        return [&] {
            for (int i = 0; i < kPairs; ++i) {
                f.restore();
                Quarrytone::realFFT(context, f.real.data(), f.imaginary.data(), true);
                Quarrytone::realFFT(context, f.real.data(), f.imaginary.data(), false);
                benchmark::DoNotOptimize(f.real.data());
            }
        };
    };
    double best[2];
    qt::bench::bestOfInterleaved(state, 50, best, pairs(kiss), pairs(fftw));
    state.counters["kiss_ns_per_pair"] = best[0] * 1e9 / kPairs;
    state.counters["fftw_ns_per_pair"] = best[1] * 1e9 / kPairs;
    state.counters["kiss_over_fftw"] = best[0] / best[1];
}
BENCHMARK(BM_RealFFTBackends)->Apply(fftSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the stretcher ------------------------------------------------------------

// Four seconds of interleaved stereo: a decaying plucked tone (220 and 330 Hz in
// turn, eight harmonics) starting every 0.5 s, the right channel a little later
// and softer than the left.
const std::vector<float>& pluckSignal() {
    static const std::vector<float> signal = [] {
        const int32_t frames = 4 * kRate;
        const int32_t period = kRate / 2;
        std::vector<float> s(2 * static_cast<size_t>(frames));
        for (int32_t i = 0; i < frames; ++i) {
            const int32_t note = i / period;
            const double base = (note % 2 == 0) ? 220.0 : 330.0;
            for (int c = 0; c < 2; ++c) {
                const double t = static_cast<double>(i % period - 40 * c) / kRate;
                double v = 0.0;
                if (t >= 0.0) {
                    for (int h = 1; h <= 8; ++h) {
                        v += std::exp(-t * (3.0 + 2.0 * h)) / h * std::sin(2.0 * kPi * base * h * t);
                    }
                }
                s[2 * static_cast<size_t>(i) + c] = static_cast<float>(0.4 * (c == 0 ? 1.0 : 0.8) * v);
            }
        }
        return s;
    }();
    return signal;
}

// One second of audio per iteration through one pair: push 512, pull what is there.
void BM_RenderOnePair(benchmark::State& state) {
    const float rate = static_cast<float>(state.range(0)) / 1000.0f;
    const auto cents = static_cast<int32_t>(state.range(1));
    const std::vector<float>& signal = pluckSignal();
    const int32_t signalFrames = static_cast<int32_t>(signal.size() / 2);
    Quarrytone::TimeStretcher stretcher(kRate, 0.75f);
    stretcher.stretchRate = rate;
    stretcher.pitchCents = cents;
    std::vector<float> output(2 * 8192);
    int32_t position = 0;
    auto oneSecond = [&] {
        for (int32_t done = 0; done < kRate; done += kBlock) {
            stretcher.pushFrames(signal.data() + 2 * static_cast<size_t>(position), kBlock);
            position += kBlock;
            if (position + kBlock > signalFrames) position = 0;
            const int32_t available = stretcher.framesAvailable();
            if (available > 0) stretcher.pullFrames(output.data(), std::min<int32_t>(available, 8192));
        }
    };
    oneSecond();  // past the start
    double seconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        oneSecond();
        seconds += threadSeconds() - t0;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["ms_per_audio_s"] = seconds * 1e3 / iterations;
    state.counters["core_pct"] = 100.0 * seconds / iterations;
}
BENCHMARK(BM_RenderOnePair)
    ->Args({800, 0})
    ->Args({1250, 0})
    ->Args({1000, 300})
    ->Args({1000, -300})
    ->ArgNames({"rate_x1000", "cents"})
    ->Unit(benchmark::kMillisecond);

// One second of audio per iteration through four pairs as slice entries (each
// 512-frame entry holds four pool buffers); the output entries are dropped.
void BM_RenderFourPairs(benchmark::State& state) {
    const float rate = static_cast<float>(state.range(0)) / 1000.0f;
    const std::vector<float>& signal = pluckSignal();
    const int32_t signalFrames = static_cast<int32_t>(signal.size() / 2);
    Quarrytone::TimeStretcher stretcher(kRate, 0.5f);
    stretcher.setChannelPairs(4, false);
    stretcher.stretchRate = rate;
    int32_t position = 0;
    bool failed = false;
    auto oneSecond = [&] {
        for (int32_t done = 0; done < kRate; done += kBlock) {
            Quarrytone::BufferSlice entry{{nullptr, nullptr, nullptr, nullptr}, 0, kBlock, position, 0.0f};
            for (int32_t p = 0; p < 4; ++p) {
                // Each stem a different stretch of the signal.
                const int32_t at = (position + p * 11025) % (signalFrames - kBlock);
                entry.buffers[p] = Quarrytone::BufferPool::acquire(kBlock * 2 * sizeof(float));
                if (entry.buffers[p] == nullptr) {
                    failed = true;
                    continue;
                }
                std::memcpy(entry.buffers[p], signal.data() + 2 * static_cast<size_t>(at), kBlock * 2 * sizeof(float));
            }
            stretcher.render(entry);
            position += kBlock;
            if (position + kBlock > signalFrames) position = 0;
            stretcher.outputList.dropFront(stretcher.outputList.lengthFrames());
        }
    };
    oneSecond();
    double seconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        oneSecond();
        seconds += threadSeconds() - t0;
    }
    if (failed) state.SkipWithError("the buffer pool ran out");
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["ms_per_audio_s"] = seconds * 1e3 / iterations;
    state.counters["core_pct"] = 100.0 * seconds / iterations;
}
BENCHMARK(BM_RenderFourPairs)->Arg(501)->ArgName("rate_x1000")->Unit(benchmark::kMillisecond);

// ---- rateResampler ------------------------------------------------------------

constexpr int32_t kSignalFrames = kRate * 4;

const std::vector<int16_t>& noise16() {
    static const std::vector<int16_t> s = [] {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> dist(-12000, 12000);
        std::vector<int16_t> v(2 * static_cast<size_t>(kSignalFrames));
        for (int16_t& x : v) x = static_cast<int16_t>(dist(rng));
        return v;
    }();
    return s;
}

// args: ratio x 1000, highQuality, reverse, 16-bit output
void BM_RateResampler(benchmark::State& state) {
    const float ratio = static_cast<float>(state.range(0)) / 1000.0f;
    const bool hq = state.range(1) != 0;
    const bool reverse = state.range(2) != 0;
    const bool shortOut = state.range(3) != 0;
    const std::vector<int16_t>& in = noise16();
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
    const double seconds = threadSeconds() - start;
    const double frames = static_cast<double>(produced);
    state.counters["ns_per_frame"] = frames > 0 ? seconds * 1e9 / frames : 0.0;
    state.counters["x_realtime"] = seconds > 0 ? (frames / kRate) / seconds : 0.0;
    state.SetLabel(std::string(hq ? "poly" : "linear") + (reverse ? " reverse" : "") +
                   (shortOut ? " int16" : " float"));
}

void resamplerCases(benchmark::internal::Benchmark* b) {
    for (int64_t ratio : {500, 900, 1000, 1700})
        for (int64_t hq : {0, 1}) b->Args({ratio, hq, 0, 0});
    for (int64_t hq : {0, 1}) b->Args({1000, hq, 1, 0});
    for (int64_t hq : {0, 1}) b->Args({1700, hq, 0, 1});
    b->ArgNames({"ratio_x1000", "hq", "reverse", "int16"});
}
BENCHMARK(BM_RateResampler)->Apply(resamplerCases);

// ---- the node -------------------------------------------------------------------

void BM_PitchShiftNode(benchmark::State& state) {
    using namespace loomwire;
    using loomwire::extensions::quarrytone::PitchShiftNode;
    constexpr int kBatch = 16;
    const auto frames = static_cast<uint32_t>(state.range(0));
    const std::vector<float>& signal = pluckSignal();
    const int32_t signalFrames = static_cast<int32_t>(signal.size() / 2);

    PitchShiftNode node(kRate);
    node.setPitchShiftCents(300);
    std::vector<float> inLeft(frames), inRight(frames), outLeft(frames), outRight(frames);
    float* inPlanes[2] = {inLeft.data(), inRight.data()};
    float* outPlanes[2] = {outLeft.data(), outRight.data()};
    AudioBuffer<float> inBuffer(2, frames, false, kRate, inPlanes);
    AudioBuffer<float> outBuffer(2, frames, false, kRate, outPlanes);
    AudioBus inBus(&inBuffer), outBus(&outBuffer);

    Quarrytone::TimeStretcher kit(kRate, 0.75f);
    kit.pitchCents = 300;
    std::vector<float> interleaved(2 * static_cast<size_t>(frames));

    int32_t position = 0;
    // The next block of the signal into both the node's planes and the kit's
    // interleaved buffer (outside the timed calls).
    auto nextBlock = [&] {
        const float* source = signal.data() + 2 * static_cast<size_t>(position);
        std::memcpy(interleaved.data(), source, 2 * frames * sizeof(float));
        for (uint32_t i = 0; i < frames; ++i) {
            inLeft[i] = source[2 * i];
            inRight[i] = source[2 * i + 1];
        }
        position += static_cast<int32_t>(frames);
        if (position + static_cast<int32_t>(frames) > signalFrames) position = 0;
    };
    for (int i = 0; i < 64; ++i) {  // past the start
        nextBlock();
        node.process(inBus, outBus);
        kit.pushFrames(interleaved.data(), static_cast<int32_t>(frames));
        kit.pullFrames(interleaved.data(), static_cast<int32_t>(frames));
    }

    double nodeSeconds = 0.0;
    double kitSeconds = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            nextBlock();
            const double t0 = threadSeconds();
            benchmark::DoNotOptimize(node.process(inBus, outBus));
            const double t1 = threadSeconds();
            kit.pushFrames(interleaved.data(), static_cast<int32_t>(frames));
            benchmark::DoNotOptimize(kit.pullFrames(interleaved.data(), static_cast<int32_t>(frames)));
            const double t2 = threadSeconds();
            nodeSeconds += t1 - t0;
            kitSeconds += t2 - t1;
        }
    }
    const double blocks = static_cast<double>(state.iterations()) * kBatch;
    state.counters["node_us_per_block"] = nodeSeconds * 1e6 / blocks;
    state.counters["kit_us_per_block"] = kitSeconds * 1e6 / blocks;
    state.counters["node_over_kit"] = kitSeconds > 0.0 ? nodeSeconds / kitSeconds : 0.0;
}
BENCHMARK(BM_PitchShiftNode)->Arg(512);

}  // namespace
