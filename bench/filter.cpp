// Filter throughput: 48 kHz interleaved stereo in 512-frame blocks.
//
//   bench_filter [benchmark flags]        Google Benchmark runs (ns per frame)
//   bench_filter --raw-stereo IN OUT b0 b1 b2 c1 c2
//       filters a raw 32-bit float interleaved stereo file with one coefficient
//       set, in 512-frame blocks, writes the result as raw float, and prints the
//       frame count and the seconds spent in Filter::process (used by
//       bench/filter_vs_sox.sh, which times the whole run as well).
//   bench_filter --change-peaks
//       prints the output peak of a running filter (white noise at 0.5 in
//       512-frame blocks; 1 kHz, resonance 1, gain +6 dB, slope 1, width 1)
//       whose frequency jumps to the cap, sweeps there over one second, jumps
//       to 22000 Hz, jumps to 50 Hz or sweeps there, at 48 and 44.1 kHz: with
//       the filter's own rule for the history at a change ("chosen": kept for
//       nearby designs; for designs far apart, the new one started afresh on
//       the recent input) and with the history always carried into the new
//       design ("carried").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kit/effects/Filter.h"
#include "kit/effects/FilterInternal.h"
#include "support/BenchSupport.h"

using namespace Quarrytone;

namespace {

constexpr uint32_t blockFrames = 512;
constexpr uint32_t rate = 48000;

std::vector<float> noiseBlock(uint32_t floats) { return qt::bench::uniformNoise(floats, 0.5f); }

void setCounters(benchmark::State& state, uint32_t framesPerIteration) {
    // Seconds per (frame x 1e-9): nanoseconds per frame.
    state.counters["ns_per_frame"] = benchmark::Counter(
        framesPerIteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
    state.counters["frames_per_s"] =
        benchmark::Counter(framesPerIteration, benchmark::Counter::kIsIterationInvariantRate);
}

// One untimed call, then per iteration a fresh copy of `source` run through
// `process(buffer)` in place.
template <typename Process>
void timeOnFreshCopies(benchmark::State& state, const std::vector<float>& source, Process process) {
    std::vector<float> buf = source;
    process(buf.data());
    for (auto _ : state) {
        std::memcpy(buf.data(), source.data(), buf.size() * sizeof(float));
        process(buf.data());
        benchmark::DoNotOptimize(buf.data());
    }
    setCounters(state, blockFrames);
}

// Steady state: on, no parameter change.
void BM_FilterStereoSteady(benchmark::State& state) {
    Filter f(static_cast<FilterType>(state.range(0)), rate);
    f.frequency = 2000.0f;
    f.enabled = true;
    timeOnFreshCopies(state, noiseBlock(2 * blockFrames), [&](float* buf) { f.process(buf, buf, blockFrames); });
}
BENCHMARK(BM_FilterStereoSteady)->Arg(LowPass)->Arg(Peaking)->ArgName("type");

// A frequency change on every block: design plus two runs and a crossfade.
void BM_FilterStereoChangeEveryBlock(benchmark::State& state) {
    Filter f(LowPass, rate);
    f.enabled = true;
    const std::vector<float> source = noiseBlock(2 * blockFrames);
    std::vector<float> buf = source;
    f.process(buf.data(), buf.data(), blockFrames);
    float hz = 500.0f;
    for (auto _ : state) {
        hz = hz > 8000.0f ? 500.0f : hz * 1.01f;
        f.frequency = hz;
        std::memcpy(buf.data(), source.data(), buf.size() * sizeof(float));
        f.process(buf.data(), buf.data(), blockFrames);
        benchmark::DoNotOptimize(buf.data());
    }
    setCounters(state, blockFrames);
}
BENCHMARK(BM_FilterStereoChangeEveryBlock);

// A jump between designs far apart on every block, the frequency moving
// between 100 Hz and 10 kHz: with the filter's own rule, which starts the new
// coefficients afresh there (rule 1: each jump to 100 Hz runs them over the
// last 10,557 frames of input first), and with the history always carried into
// them (rule 0).
void BM_FilterStereoJumpEveryBlock(benchmark::State& state) {
    Filter f(LowPass, rate);
    FilterTestAccess::setChangeRule(f, state.range(0) != 0 ? FilterTestAccess::ChangeRule::Chosen
                                                           : FilterTestAccess::ChangeRule::CarryAlways);
    f.frequency = 100.0f;
    f.resonance = 1.0f;
    f.enabled = true;
    const std::vector<float> source = noiseBlock(2 * blockFrames);
    std::vector<float> buf = source;
    f.process(buf.data(), buf.data(), blockFrames);
    bool high = false;
    for (auto _ : state) {
        high = !high;
        f.frequency = high ? 10000.0f : 100.0f;
        std::memcpy(buf.data(), source.data(), buf.size() * sizeof(float));
        f.process(buf.data(), buf.data(), blockFrames);
        benchmark::DoNotOptimize(buf.data());
    }
    setCounters(state, blockFrames);
}
BENCHMARK(BM_FilterStereoJumpEveryBlock)->Arg(0)->Arg(1)->ArgName("rule");

// A Custom filter with unchanged coefficients (frequency 1000, as the owners that
// load coefficient sets leave it): every call counts as a change.
void BM_FilterStereoCustom(benchmark::State& state) {
    Filter f(Custom, rate);
    f.assignCoefficients(0.2f, -0.31f, 0.17f, 1.6f, -0.81f);
    f.enabled = true;
    timeOnFreshCopies(state, noiseBlock(2 * blockFrames), [&](float* buf) { f.process(buf, buf, blockFrames); });
}
BENCHMARK(BM_FilterStereoCustom);

void BM_FilterMonoSteady(benchmark::State& state) {
    Filter f(LowPass, rate);
    f.frequency = 2000.0f;
    f.enabled = true;
    timeOnFreshCopies(state, noiseBlock(blockFrames), [&](float* buf) { f.processMono(buf, buf, blockFrames); });
}
BENCHMARK(BM_FilterMonoSteady);

// For scale: the plain per-frame recursion in float over the same blocks.
void BM_DirectFormReference(benchmark::State& state) {
    const float b0 = 0.0039f, b1 = 0.0078f, b2 = 0.0039f, c1 = 1.8153f, c2 = -0.8310f;
    const std::vector<float> source = noiseBlock(2 * blockFrames);
    std::vector<float> buf = source;
    float h[8] = {};
    for (auto _ : state) {
        std::memcpy(buf.data(), source.data(), buf.size() * sizeof(float));
        for (int ch = 0; ch < 2; ++ch) {
            float* s = h + 4 * ch;
            for (uint32_t i = 0; i < blockFrames; ++i) {
                const float x = buf[2 * i + ch];
                const float y = b0 * x + b1 * s[1] + b2 * s[0] + c1 * s[3] + c2 * s[2];
                buf[2 * i + ch] = y;
                s[0] = s[1], s[1] = x, s[2] = s[3], s[3] = y;
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    setCounters(state, blockFrames);
}
BENCHMARK(BM_DirectFormReference);

int filterRawFile(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s --raw-stereo IN OUT b0 b1 b2 c1 c2\n", argv[0]);
        return 2;
    }
    FILE* in = std::fopen(argv[2], "rb");
    FILE* out = std::fopen(argv[3], "wb");
    if (!in || !out) {
        std::fprintf(stderr, "cannot open %s or %s\n", argv[2], argv[3]);
        return 1;
    }
    float k[5];
    for (int i = 0; i < 5; ++i) k[i] = std::strtof(argv[4 + i], nullptr);
    Filter f(Custom, rate);
    f.frequency = 0.0f;  // coefficients taken up once, no crossfade per block
    f.assignCoefficients(k[0], k[1], k[2], k[3], k[4]);
    f.enabled = true;
    std::vector<float> silence(2 * blockFrames, 0.0f);
    f.process(silence.data(), silence.data(), blockFrames);  // the fade-in, on silence

    constexpr uint32_t chunkFrames = 64 * blockFrames;
    std::vector<float> buffer(2 * chunkFrames);
    double seconds = 0.0;
    uint64_t frames = 0;
    for (;;) {
        const size_t got = std::fread(buffer.data(), 2 * sizeof(float), chunkFrames, in);
        if (got == 0) break;
        const auto start = std::chrono::steady_clock::now();
        for (size_t done = 0; done < got; done += blockFrames) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blockFrames, got - done));
            f.process(buffer.data() + 2 * done, buffer.data() + 2 * done, n);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (std::fwrite(buffer.data(), 2 * sizeof(float), got, out) != got) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
        frames += got;
    }
    std::fclose(in);
    if (std::fclose(out) != 0) return 1;
    std::printf("frames %llu process_seconds %.6f\n", static_cast<unsigned long long>(frames),
                seconds);
    return 0;
}

// The output peak of three seconds of `in` through a filter that runs at 1 kHz
// and, half a second in, jumps to `to` or (sweep) moves there logarithmically
// over one second, one step per block.
double changePeak(FilterType type, uint32_t sampleRate, float to, bool sweep, bool carried,
                  const std::vector<float>& in) {
    Filter f(type, sampleRate);
    if (carried) FilterTestAccess::setChangeRule(f, FilterTestAccess::ChangeRule::CarryAlways);
    f.frequency = 1000.0f;
    f.resonance = 1.0f;
    f.gain = 6.0f;
    f.slope = 1.0f;
    f.octaveWidth = 1.0f;
    f.enabled = true;
    std::vector<float> out(2 * blockFrames);
    std::vector<float> silence(2 * blockFrames, 0.0f);
    f.process(silence.data(), out.data(), blockFrames);  // the fade-in, on silence
    const uint32_t frames = static_cast<uint32_t>(in.size() / 2);
    const uint32_t changeAt = sampleRate / 2 / blockFrames * blockFrames;
    double peak = 0.0;
    for (uint32_t done = 0; done < frames; done += blockFrames) {
        const uint32_t n = std::min(blockFrames, frames - done);
        if (!sweep && done == changeAt) f.frequency = to;
        if (sweep && done >= changeAt && done < changeAt + sampleRate) {
            const double part = std::min(1.0, double(done - changeAt + blockFrames) / sampleRate);
            f.frequency = static_cast<float>(1000.0 * std::pow(to / 1000.0, part));
        }
        f.process(in.data() + 2 * done, out.data(), n);
        for (uint32_t i = 0; i < 2 * n; ++i) {
            const double a = std::isfinite(out[i]) ? std::fabs(out[i]) : INFINITY;
            peak = std::max(peak, a);
        }
    }
    return peak;
}

int printChangePeaks() {
    static const char* const names[] = {"LowPass", "HighPass", "BandPass", "Notch", "LowShelf", "HighShelf", "Peaking"};
    std::printf("%-6s %-10s %-22s %10s %10s\n", "rate", "design", "change", "carried", "chosen");
    for (uint32_t sampleRate : {48000u, 44100u}) {
        const std::vector<float> in = qt::bench::uniformNoise(2 * size_t(3 * sampleRate), 0.5f);
        const float cap = static_cast<float>(sampleRate / 2 - 1);
        for (int t = 0; t < 7; ++t) {
            const FilterType type = static_cast<FilterType>(t);
            const struct {
                const char* what;
                float to;
                bool sweep;
            } changes[] = {{"jump to the cap", cap, false},
                           {"1 s sweep to the cap", cap, true},
                           {"jump to 22000 Hz", 22000.0f, false},
                           {"jump to 50 Hz", 50.0f, false},
                           {"1 s sweep to 50 Hz", 50.0f, true}};
            for (const auto& c : changes)
                std::printf("%-6u %-10s %-22s %10.2f %10.2f\n", sampleRate, names[t], c.what,
                            changePeak(type, sampleRate, c.to, c.sweep, true, in),
                            changePeak(type, sampleRate, c.to, c.sweep, false, in));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--raw-stereo") == 0) return filterRawFile(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--change-peaks") == 0) return printChangePeaks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
