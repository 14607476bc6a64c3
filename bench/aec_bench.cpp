// Echo cancellation side by side: our EchoCanceller and speexdsp's echo canceller
// on the same fixtures in the same run.
//
// Far-end (loudspeaker) signals: white noise, and English speech that
// scripts/bench-aec makes with espeak-ng and sox (10 s, raw 32-bit float, in
// $QT_AEC_FIXTURES or <build>/bench-fixtures: far_speech_RATE.f32 and, for the
// double-talk variants, near_speech_RATE.f32 from another voice). Without the
// speech fixtures only the noise rows run.
//
// Echo path: a pure delay of 10, 30, 60 or 120 ms, then a small-room response: a
// direct path, early reflections within 5 ms and an exponential noise tail with
// an RT60 of 50 ms. The echo sits 6 dB below the loudspeaker; the microphone
// adds noise 45 dB below the echo. A double-talk variant adds near-end speech at
// the echo's level from 4 s to 6 s. One more row per rate and signal runs at the
// node's defaults: mode 0, a 2 ms delay and a 5 ms tail. The long double-talk
// row per rate (speech, 10 ms delay) runs 30 s (the speech fixtures looped,
// *_30s.f32) with near-end speech from 4 s to 24 s and the microphone's noise
// at -60 dBFS RMS.
//
// Both cancellers get 10 ms calls and the same filter span: ours the smallest
// filterLengthMode whose filter length (N/2 taps, the longest echo path it
// cancels) covers the delay plus 50 ms (mode 3 and the label "beyond" when none
// does), speexdsp speex_echo_state_init(10 ms, N/2) with its sampling rate set,
// no preprocessor, int16 samples at the same scale.
//
// Counters per benchmark (each benchmark runs the whole 10 s per iteration):
//   erle_0_1, erle_1_2, erle_2_end  10 log10(sum mic^2 / sum out^2) over echo-only
//                                   stretches (the double-talk burst left out)
//   erle_after_dt                   the same from the burst's end to the end (double-talk rows)
//   erle_during_dt                  10 log10(sum mic^2 / sum (out - near)^2) over the burst,
//                                   the microphone without the near end
//   near_retention                  10 log10(sum near^2 / sum (out - near)^2) over
//                                   4..6 s, our output aligned for its 32-sample lag
//   cpu_ms_per_s                    thread CPU time per second of audio, best of three
//                                   passes (QT_AEC_PASSES overrides the three)
//   covered                         1 when the filter span covers the path
// The passes of the two cancellers on one row are interleaved (ours, speexdsp,
// speexdsp, ours, ...), so that a busy machine weighs on both alike: the first of
// the row's two benchmarks runs them all, the other reads its figures.
// scripts/bench-aec runs this and prints the table.

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/aec/EchoCanceller.h"

namespace {

constexpr double fixtureSeconds = 10.0;

std::string fixtureDir() {
    const char* fromEnvironment = std::getenv("QT_AEC_FIXTURES");
    if (fromEnvironment && *fromEnvironment) return fromEnvironment;
    return std::string(QT_BINARY_DIR) + "/bench-fixtures";
}

std::vector<float> readRaw(const std::string& path) {
    std::vector<float> samples;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return samples;
    float buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, sizeof(float), 4096, file)) > 0) samples.insert(samples.end(), buffer, buffer + got);
    std::fclose(file);
    return samples;
}

// Deterministic generators: uniform noise and a Gaussian-ish one (sum of uniforms).
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    double uniform() {  // [-1, 1)
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 52) - 1.0;
    }
    double gaussian() {
        double sum = 0;
        for (int i = 0; i < 4; ++i) sum += uniform();
        return sum * std::sqrt(3.0 / 4.0);
    }
};

double rms(const std::vector<double>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, to - from)));
}

struct Row {
    uint32_t rate;
    std::string signal;  // "noise" or "speech"
    int delayMs;         // -1: the node-default row (2 ms delay, 5 ms tail)
    bool doubleTalk;
    int32_t mode;
    bool covered;
    int32_t span;  // the mode's filter length (N/2), the filter span of both cancellers
    // The long row: 30 s, near-end speech over 4..24 s, the microphone's noise at
    // -60 dBFS RMS instead of 45 dB below the echo.
    bool longTalk = false;
    std::string name() const {
        char text[112];
        std::snprintf(text, sizeof(text), "%u/%s/%s%s", rate, signal.c_str(),
                      delayMs < 0 ? "node-default" : ("delay" + std::to_string(delayMs) + "ms").c_str(),
                      longTalk ? "/dt20s-noise60" : (doubleTalk ? "/dt" : ""));
        return text;
    }
    double seconds() const { return longTalk ? 3.0 * fixtureSeconds : fixtureSeconds; }
    double talkEnd() const { return longTalk ? 24.0 : 6.0; }
};

int32_t spanOf(int32_t mode, uint32_t rate) {
    int32_t n = 128 << mode;
    n *= 2;
    if (rate >= 16000) n *= 2;
    if (rate >= 32000) n *= 2;
    return n / 2;
}

struct Fixture {
    bool ok = false;
    std::vector<float> speaker, microphone;  // microphone = echo + noise (+ near)
    std::vector<double> echoPlusNoise;       // the microphone without the near end
    std::vector<double> near;                // near-end speech (zeros outside 4..6 s)
};

// The room: direct path, early reflections within 5 ms, a noise tail with RT60 50 ms.
std::vector<double> roomResponse(uint32_t rate, bool nodeDefault, Random& random) {
    if (nodeDefault) {  // 5 ms decaying tail after a direct path
        const std::size_t taps = rate * 5 / 1000;
        std::vector<double> h(taps);
        h[0] = 1.0;
        for (std::size_t k = 1; k < taps; ++k) h[k] = 0.5 * std::exp(-6.9 * k / taps) * random.gaussian();
        return h;
    }
    const std::size_t taps = rate * 50 / 1000;  // 50 ms: the tail is 60 dB down by then
    std::vector<double> h(taps, 0.0);
    h[0] = 1.0;
    const std::size_t early = rate * 5 / 1000;
    for (int r = 0; r < 6; ++r) {
        const std::size_t at = 1 + static_cast<std::size_t>((0.5 + 0.5 * random.uniform()) * (early - 2));
        h[at] += 0.6 * random.uniform();
    }
    for (std::size_t k = early; k < taps; ++k)
        h[k] += 0.3 * std::exp(-6.9 * static_cast<double>(k) / (0.05 * rate)) * random.gaussian();
    return h;
}

const Fixture& fixtureFor(const Row& row) {
    static std::map<std::string, Fixture> cache;
    auto found = cache.find(row.name());
    if (found != cache.end()) return found->second;
    Fixture& f = cache[row.name()];
    const std::size_t count = static_cast<std::size_t>(row.seconds() * row.rate);
    const std::string rate = std::to_string(row.rate) + (row.longTalk ? "_30s" : "");
    if (row.signal == "speech") {
        f.speaker = readRaw(fixtureDir() + "/far_speech_" + rate + ".f32");
        if (f.speaker.size() < count) return f;
        f.speaker.resize(count);
    } else {
        Random random(row.rate);
        f.speaker.resize(count);
        for (float& s : f.speaker) s = static_cast<float>(0.5 * random.uniform());
    }
    std::vector<float> nearSpeech;
    if (row.doubleTalk) {
        nearSpeech = readRaw(fixtureDir() + "/near_speech_" + rate + ".f32");
        if (nearSpeech.size() < count) return f;
    }

    Random random(1000 + row.rate + static_cast<uint64_t>(row.delayMs + 1));
    std::vector<double> path(static_cast<std::size_t>(row.delayMs < 0 ? row.rate * 2 / 1000 : row.rate * row.delayMs / 1000), 0.0);
    const std::vector<double> room = roomResponse(row.rate, row.delayMs < 0, random);
    path.insert(path.end(), room.begin(), room.end());
    // Echo 6 dB below the loudspeaker: scale the path to the measured levels.
    std::vector<double> echo(count, 0.0);
    std::size_t first = 0;
    while (first < path.size() && path[first] == 0.0) ++first;
    for (std::size_t t = 0; t < count; ++t) {
        double sum = 0;
        const std::size_t reach = std::min(t + 1, path.size());
        for (std::size_t k = first; k < reach; ++k) sum += path[k] * f.speaker[t - k];
        echo[t] = sum;
    }
    std::vector<double> speaker(f.speaker.begin(), f.speaker.end());
    const double gain = 0.5 * rms(speaker, 0, count) / std::max(1e-12, rms(echo, 0, count));
    for (double& e : echo) e *= gain;
    const double echoRms = rms(echo, 0, count);
    f.echoPlusNoise.resize(count);
    const double noiseRms = row.longTalk ? 0.001 : echoRms * 0.005623;
    for (std::size_t t = 0; t < count; ++t) f.echoPlusNoise[t] = echo[t] + noiseRms * random.gaussian();
    f.near.assign(count, 0.0);
    if (row.doubleTalk) {
        // Near-end speech at the echo's level over 4..6 s (4..24 s in the long row).
        const std::size_t from = 4 * row.rate, to = static_cast<std::size_t>(row.talkEnd() * row.rate);
        std::vector<double> burst(nearSpeech.begin() + from, nearSpeech.begin() + to);
        const double level = echoRms / std::max(1e-12, rms(burst, 0, burst.size()));
        for (std::size_t t = from; t < to; ++t) f.near[t] = nearSpeech[t] * level;
    }
    f.microphone.resize(count);
    for (std::size_t t = 0; t < count; ++t) f.microphone[t] = static_cast<float>(f.echoPlusNoise[t] + f.near[t]);
    f.ok = true;
    return f;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// ERLE over [from, to) seconds, echo-only samples (the burst left out), the
// output read `lag` samples late.
double erle(const Fixture& f, const std::vector<float>& out, uint32_t rate, int lag, double from, double to,
            bool skipBurst, double burstEnd = 6.0) {
    const std::size_t begin = static_cast<std::size_t>(from * rate);
    const std::size_t end = std::min(static_cast<std::size_t>(to * rate), out.size() - lag);
    double mic = 0, residual = 0;
    for (std::size_t t = begin; t < end; ++t) {
        if (skipBurst && t >= 4 * rate && t < static_cast<std::size_t>(burstEnd * rate)) continue;
        mic += f.echoPlusNoise[t] * f.echoPlusNoise[t];
        residual += double(out[t + lag]) * out[t + lag];
    }
    return 10.0 * std::log10(mic / std::max(residual, 1e-30));
}

double nearRetention(const Fixture& f, const std::vector<float>& out, uint32_t rate, int lag, double burstEnd) {
    double near = 0, difference = 0;
    for (std::size_t t = 4 * rate; t < static_cast<std::size_t>(burstEnd * rate) && t + lag < out.size(); ++t) {
        near += f.near[t] * f.near[t];
        const double d = double(out[t + lag]) - f.near[t];
        difference += d * d;
    }
    return 10.0 * std::log10(near / std::max(difference, 1e-30));
}

void report(benchmark::State& state, const Row& row, const Fixture& f, const std::vector<float>& out, int lag,
            double bestCpu) {
    state.counters["erle_0_1"] = erle(f, out, row.rate, lag, 0.0, 1.0, row.doubleTalk);
    state.counters["erle_1_2"] = erle(f, out, row.rate, lag, 1.0, 2.0, row.doubleTalk);
    state.counters["erle_2_end"] = erle(f, out, row.rate, lag, 2.0, row.seconds(), row.doubleTalk, row.talkEnd());
    if (row.doubleTalk) {
        state.counters["erle_after_dt"] = erle(f, out, row.rate, lag, row.talkEnd(), row.seconds(), false);
        state.counters["near_retention"] = nearRetention(f, out, row.rate, lag, row.talkEnd());
        // Echo loss while both talk (the near end taken out of the output).
        const std::size_t from = 4 * row.rate, to = static_cast<std::size_t>(row.talkEnd() * row.rate);
        double echo = 0, residual = 0;
        for (std::size_t t = from; t < to && t + lag < out.size(); ++t) {
            echo += f.echoPlusNoise[t] * f.echoPlusNoise[t];
            const double d = double(out[t + lag]) - f.near[t];
            residual += d * d;
        }
        state.counters["erle_during_dt"] = 10.0 * std::log10(echo / std::max(residual, 1e-30));
    }
    state.counters["cpu_ms_per_s"] = 1000.0 * bestCpu / row.seconds();
    state.counters["covered"] = row.covered ? 1 : 0;
    state.counters["mode"] = row.mode;
    state.counters["span"] = row.span;
}

int16_t toInt16(float v) {
    const float scaled = std::nearbyint(v * 32767.0f);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

int passes() {
    const char* value = std::getenv("QT_AEC_PASSES");
    const int n = value != nullptr ? std::atoi(value) : 3;
    return n > 0 ? n : 3;
}

// One pass of our canceller over the row's fixture: CPU seconds, output in `out`.
double passOurs(const Row& row, const Fixture& f, std::vector<float>& out) {
    const uint32_t call = row.rate / 100;
    Quarrytone::EchoCanceller canceller;
    canceller.sampleRate = row.rate;
    canceller.filterLengthMode = row.mode;
    const double start = threadCpuSeconds();
    for (std::size_t i = 0; i + call <= out.size(); i += call)
        canceller.process(&f.speaker[i], &f.microphone[i], &out[i], call);
    const double used = threadCpuSeconds() - start;
    benchmark::DoNotOptimize(out.data());
    return used;
}

// One pass of speexdsp's over the same samples as int16 at the same scale.
double passSpeex(const Row& row, const std::vector<int16_t>& mic, const std::vector<int16_t>& speaker,
                 std::vector<int16_t>& result) {
    const int call = static_cast<int>(row.rate / 100);
    SpeexEchoState* echo = speex_echo_state_init(call, row.span);
    int rate = static_cast<int>(row.rate);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    const double start = threadCpuSeconds();
    for (std::size_t i = 0; i + call <= mic.size(); i += call)
        speex_echo_cancellation(echo, &mic[i], &speaker[i], &result[i]);
    const double used = threadCpuSeconds() - start;
    speex_echo_state_destroy(echo);
    benchmark::DoNotOptimize(result.data());
    return used;
}

struct RowResult {
    double oursBest = 1e30;
    double speexBest = 1e30;
    std::vector<float> oursOut;
    std::vector<float> speexOut;
};

// Both cancellers' interleaved passes over one row, run once per row.
const RowResult& rowResult(const Row& row, const Fixture& f) {
    static std::map<std::string, RowResult> done;
    auto found = done.find(row.name());
    if (found != done.end()) return found->second;
    RowResult& r = done[row.name()];
    const std::size_t count = f.microphone.size();
    std::vector<int16_t> mic(count), speaker(count), result(count);
    for (std::size_t i = 0; i < count; ++i) {
        mic[i] = toInt16(f.microphone[i]);
        speaker[i] = toInt16(f.speaker[i]);
    }
    r.oursOut.assign(count, 0.0f);
    for (int pass = 0, n = passes(); pass < n; ++pass) {
        for (int side = 0; side < 2; ++side) {
            if ((side + pass) % 2 == 0) {
                r.oursBest = std::min(r.oursBest, passOurs(row, f, r.oursOut));
            } else {
                r.speexBest = std::min(r.speexBest, passSpeex(row, mic, speaker, result));
            }
        }
    }
    r.speexOut.resize(count);
    for (std::size_t i = 0; i < count; ++i) r.speexOut[i] = static_cast<float>(result[i]) / 32767.0f;
    return r;
}

void runRow(benchmark::State& state, Row row, bool ours) {
    const Fixture& f = fixtureFor(row);
    if (!f.ok) {
        state.SkipWithError("missing speech fixtures (run scripts/bench-aec)");
        for (auto _ : state) {}
        return;
    }
    const RowResult* r = nullptr;
    for (auto _ : state) r = &rowResult(row, f);
    if (ours) {
        report(state, row, f, r->oursOut, Quarrytone::EchoCanceller::outputLag, r->oursBest);
    } else {
        report(state, row, f, r->speexOut, 0, r->speexBest);
    }
}

void runOurs(benchmark::State& state, Row row) { runRow(state, row, true); }
void runSpeex(benchmark::State& state, Row row) { runRow(state, row, false); }

// Only the cost of one 10 ms call, per mode and rate (no fixtures needed).
void runOursPerCall(benchmark::State& state, uint32_t rate, int32_t mode) {
    Quarrytone::EchoCanceller canceller;
    canceller.sampleRate = rate;
    canceller.filterLengthMode = mode;
    const uint32_t call = rate / 100;
    Random random(7);
    std::vector<float> speaker(call * 100), mic(call * 100), out(call);
    for (std::size_t i = 0; i < speaker.size(); ++i) {
        speaker[i] = static_cast<float>(0.5 * random.uniform());
        mic[i] = 0.3f * speaker[i] + static_cast<float>(0.01 * random.uniform());
    }
    std::size_t at = 0;
    for (auto _ : state) {
        canceller.process(&speaker[at], &mic[at], out.data(), call);
        at = (at + call) % speaker.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cpu_ms_per_s"] =
        benchmark::Counter(1e-5, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<Row> rows() {
    std::vector<Row> all;
    for (uint32_t rate : {16000u, 48000u}) {
        for (const char* signal : {"noise", "speech"}) {
            for (int delay : {10, 30, 60, 120}) {
                const double needMs = delay + 50.0;
                int32_t mode = 3;
                bool covered = false;
                for (int32_t m = 0; m <= 3; ++m) {
                    if (1000.0 * spanOf(m, rate) / rate >= needMs) {
                        mode = m;
                        covered = true;
                        break;
                    }
                }
                for (bool dt : {false, true})
                    all.push_back(Row{rate, signal, delay, dt, mode, covered, spanOf(mode, rate)});
                if (delay == 10 && std::string(signal) == "speech")
                    all.push_back(Row{rate, signal, delay, true, mode, covered, spanOf(mode, rate), true});
            }
            all.push_back(Row{rate, signal, -1, false, 0, true, spanOf(0, rate)});
        }
    }
    return all;
}

const bool registered = [] {
    for (const Row& row : rows()) {
        benchmark::RegisterBenchmark(("aec/ours/" + row.name()).c_str(), runOurs, row)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("aec/speex/" + row.name()).c_str(), runSpeex, row)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    for (uint32_t rate : {16000u, 48000u})
        for (int32_t mode = 0; mode <= 3; ++mode)
            benchmark::RegisterBenchmark(("aec_call/ours/" + std::to_string(rate) + "/mode" + std::to_string(mode)).c_str(),
                                         runOursPerCall, rate, mode)
                ->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
