// Music analysis speed, on the fixtures that scripts/bench-analysis makes in
// $QT_ANALYSIS_FIXTURES or <build>/bench-fixtures:
//   analysis_300s.s16      300 s of 44.1 kHz stereo 16-bit (drums at 128 BPM over
//                          a chord progression, -50 dBFS floor), raw
//   analysis_30s_48k.s16   30 s of the same music at 48 kHz, raw
// The frames are converted with the kit's int16ToFloat and preloaded. Timings
// are CPU time of the benchmark thread.
//   analysis/track/MIN/MAX   TrackAnalyzer: process in 4096-frame blocks, then
//                            computeResults with everything on
//   analysis/filter_bank     BandFilterBank::process alone, as the analyzer
//                            calls it (one point of 294 frames at a time)
//   analysis/compute_results computeResults alone (60..200 BPM)
//   analysis/ebur128         libebur128 on the same frames: integrated loudness
//                            and sample peak (the loudness peer)
//   analysis/live_analysis   one live analysis: 30 s at 48 kHz fed as the
//                            live thread feeds it, tempo and key
//   analysis/live_process    LiveAnalyzer::process per 512-frame block at 48 kHz
//   analysis/first_beat_far_hint
//                            locateFirstBeat's snap to a hint 1e12 ms away (two
//                            billion beats): found in closed form, not by a walk
//                            over the beats (no fixture needed)
//   analysis/full_candidate_table
//                            the histogram step of the tempo estimate on a
//                            histogram that fills the whole candidate table
//                            (strong peaks in every other bin, 10..500 BPM)
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "kit/analysis/BandFilterBank.h"
#include "kit/analysis/FirstBeat.h"
#include "kit/analysis/TempoEstimation.h"
#include "kit/analysis/LiveAnalyzer.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "kit/foundation/SampleUtilities.h"

namespace {

using qt::bench::threadSeconds;

// frames() halves the sample count, so an odd trailing sample would not count as a frame.
struct Frames {
    unsigned rate = 0;
    std::vector<float> samples;  // interleaved stereo
    int64_t frames() const { return int64_t(samples.size() / 2); }
};

std::string fixtureDir() {
    // The environment variable, when set, replaces the build directory.
    if (const char* dir = std::getenv("QT_ANALYSIS_FIXTURES")) return dir;
    return std::string(QT_BINARY_DIR) + "/bench-fixtures";
}

// The cache has one slot per rate: 48000 uses slot 1 and every other rate uses slot 0. The name is
// ignored once a slot is filled. A missing file leaves the slot empty, so every call retries the
// read.
const Frames& load(const char* name, unsigned rate) {
    static Frames cache[2];
    Frames& frames = cache[rate == 48000 ? 1 : 0];
    if (!frames.samples.empty()) return frames;
    // The file opens at its end so that tellg gives its size in bytes.
    std::ifstream in(fixtureDir() + "/" + name, std::ios::binary | std::ios::ate);
    std::vector<int16_t> pcm;
    if (in) {
        const std::streamsize bytes = in.tellg();
        in.seekg(0);
        // This keeps whole 4-byte stereo frames only, two samples each. For example, 10 bytes give
        // 2 frames, or 4 samples, and the last 2 bytes are dropped.
        pcm.resize(size_t(std::max<std::streamsize>(bytes, 0)) / 4 * 2);
        in.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    }
    frames.rate = rate;
    frames.samples.resize(pcm.size());
    // The count passed is pcm.size() / 2 frames of 2 channels, which covers every sample. A
    // missing file converts nothing and leaves samples empty.
    Quarrytone::int16ToFloat(pcm.data(), frames.samples.data(), uint32_t(pcm.size() / 2), 2);
    return frames;
}

const Frames& track300() { return load("analysis_300s.s16", 44100); }
const Frames& live30() { return load("analysis_30s_48k.s16", 48000); }

// A true result means the benchmark is already marked as skipped, and the caller must return
// before its timed loop.
bool missing(benchmark::State& state, const Frames& frames) {
    if (!frames.samples.empty()) return false;
    state.SkipWithError(("missing fixtures in " + fixtureDir() + " (run scripts/bench-analysis)").c_str());
    return true;
}

void feed(Quarrytone::TrackAnalyzer& analyzer, const Frames& frames, int32_t block) {
    // The last block may be shorter. For example, 10000 frames in 4096-frame blocks give 4096,
    // 4096 and 1808.
    for (int64_t done = 0; done < frames.frames(); done += block)
        analyzer.process(frames.samples.data() + 2 * done, int32_t(std::min<int64_t>(block, frames.frames() - done)),
                         -1);
}

// cpu_s is the CPU time per iteration. x_realtime is audio seconds per CPU second: for example, 3
// runs over 300 s that take 6 s of CPU give 150.
void perAudioSecond(benchmark::State& state, double seconds, double audioSeconds) {
    const double total = audioSeconds * double(state.iterations());
    state.counters["cpu_s"] = seconds / double(state.iterations());
    state.counters["x_realtime"] = total / seconds;
}

void trackAnalysis(benchmark::State& state) {
    const Frames& frames = track300();
    if (missing(state, frames)) return;
    // The two BPM bounds come from the Args lists: {60, 200} and {10, 500}.
    const float minimum = float(state.range(0)), maximum = float(state.range(1));
    double seconds = 0.0;
    float bpm = 0.0f;
    for (auto _ : state) {
        // The thread CPU clock, not the benchmark's own timer, gives the figure. Constructing and
        // feeding the analyzer are part of what it times.
        const double t0 = threadSeconds();
        // The capacity is the whole seconds plus one: a track of exactly 300 s gives 301.
        Quarrytone::TrackAnalyzer analyzer(frames.rate, int32_t(frames.frames() / frames.rate) + 1);
        feed(analyzer, frames, 4096);
        analyzer.computeResults(minimum, maximum, 0.0f, 0.0f, true, 0.0f, true, true, true);
        seconds += threadSeconds() - t0;
        bpm = analyzer.tempoBpm;
        benchmark::DoNotOptimize(analyzer.dominantKey);
    }
    perAudioSecond(state, seconds, double(frames.frames()) / frames.rate);
    state.counters["bpm"] = bpm;
}
BENCHMARK(trackAnalysis)->Name("analysis/track")->Args({60, 200})->Args({10, 500})->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void filterBank(benchmark::State& state) {
    const Frames& frames = track300();
    if (missing(state, frames)) return;
    float freqs[56], widths[56];
    Quarrytone::analyzerBands(freqs, widths);
    double seconds = 0.0;
    for (auto _ : state) {
        // A new bank each iteration starts from the same state. It is built before t0, so its
        // construction is not timed.
        Quarrytone::BandFilterBank bank(56, freqs, widths, frames.rate);
        const double t0 = threadSeconds();
        // Only full 294-frame points run, and the frames left over are never processed. The band
        // sums are cleared after each point.
        for (int64_t done = 0; done + 294 <= frames.frames(); done += 294) {
            bank.process(frames.samples.data() + 2 * done, 294, 0);
            bank.clearBandSums();
        }
        seconds += threadSeconds() - t0;
        benchmark::DoNotOptimize(bank.peak());
    }
    // The per-frame figure divides by the frames actually processed: frames / 294 * 294, not the
    // whole fixture.
    const double total = double(frames.frames() / 294 * 294) * double(state.iterations());
    state.counters["ns_per_frame"] = seconds * 1e9 / total;
    perAudioSecond(state, seconds, double(frames.frames()) / frames.rate);
}
BENCHMARK(filterBank)->Name("analysis/filter_bank")->Iterations(3)->Unit(benchmark::kMillisecond);

void computeResults(benchmark::State& state) {
    const Frames& frames = track300();
    if (missing(state, frames)) return;
    double seconds = 0.0;
    for (auto _ : state) {
        // Pausing keeps the setup out of the benchmark's own timer. The threadSeconds span already
        // covers only computeResults.
        state.PauseTiming();
        Quarrytone::TrackAnalyzer analyzer(frames.rate, int32_t(frames.frames() / frames.rate) + 1);
        feed(analyzer, frames, 4096);
        state.ResumeTiming();
        const double t0 = threadSeconds();
        analyzer.computeResults(60.0f, 200.0f, 0.0f, 0.0f, true, 0.0f, true, true, true);
        seconds += threadSeconds() - t0;
    }
    state.counters["cpu_s"] = seconds / double(state.iterations());
}
BENCHMARK(computeResults)->Name("analysis/compute_results")->Iterations(3)->Unit(benchmark::kMillisecond);

void ebur128Peer(benchmark::State& state) {
    const Frames& frames = track300();
    if (missing(state, frames)) return;
    double seconds = 0.0, loudness = 0.0, peak = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        // The meter is created and destroyed inside the timed span, so setup and teardown cost
        // count against the peer. loudness and peak keep the last iteration's values, and the peak
        // read is channel 0's.
        ebur128_state* meter = ebur128_init(2, frames.rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
        for (int64_t done = 0; done < frames.frames(); done += 4096)
            ebur128_add_frames_float(meter, frames.samples.data() + 2 * done,
                                     size_t(std::min<int64_t>(4096, frames.frames() - done)));
        ebur128_loudness_global(meter, &loudness);
        ebur128_sample_peak(meter, 0, &peak);
        ebur128_destroy(&meter);
        seconds += threadSeconds() - t0;
    }
    perAudioSecond(state, seconds, double(frames.frames()) / frames.rate);
    state.counters["lufs"] = loudness;
}
BENCHMARK(ebur128Peer)->Name("analysis/ebur128")->Iterations(3)->Unit(benchmark::kMillisecond);

void liveAnalysis(benchmark::State& state) {
    const Frames& frames = live30();
    if (missing(state, frames)) return;
    double seconds = 0.0;
    float bpm = 0.0f;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        // This run uses a 30-second capacity, 1024-frame blocks and different flags from the track
        // benchmark. It is timed whole, with construction included.
        Quarrytone::TrackAnalyzer analyzer(frames.rate, 30);
        feed(analyzer, frames, 1024);
        analyzer.computeResults(60.0f, 200.0f, 0.0f, 0.0f, false, 0.0f, false, false, true);
        seconds += threadSeconds() - t0;
        bpm = analyzer.tempoBpm;
    }
    state.counters["cpu_s"] = seconds / double(state.iterations());
    state.counters["bpm"] = bpm;
}
BENCHMARK(liveAnalysis)->Name("analysis/live_analysis")->Iterations(5)->Unit(benchmark::kMillisecond);

void liveProcess(benchmark::State& state) {
    const Frames& frames = live30();
    if (missing(state, frames)) return;
    // One analyzer lives across all iterations, so its state carries over from block to block as
    // it would on the live thread.
    Quarrytone::LiveAnalyzer analyzer(48000);
    int64_t position = 0;
    int64_t blocks = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        for (int i = 0; i < 100; ++i) {
            // The read position wraps to the start before a 512-frame block would run past the
            // fixture's end.
            if (position + 512 > frames.frames()) position = 0;
            analyzer.process(frames.samples.data() + 2 * position, 512);
            position += 512;
        }
        seconds += threadSeconds() - t0;
        blocks += 100;
    }
    const double perBlock = seconds / double(blocks);
    state.counters["ns_per_block"] = perBlock * 1e9;
    // core_pct compares each block's cost with the block's length, 512 / 48000 s, about 10.67 ms.
    // For example, 53 µs per block gives about 0.5%.
    state.counters["core_pct"] = 100.0 * perBlock / (512.0 / 48000.0);
}
BENCHMARK(liveProcess)->Name("analysis/live_process")->Iterations(2000)->Unit(benchmark::kMicrosecond);

void firstBeatFarHint(benchmark::State& state) {
    double position = 0.0;
    for (auto _ : state) {
        // The same arguments run every iteration, and the last result is reported as the "ms"
        // counter.
        position = Quarrytone::snapToHint(100.0, 120.0f, 1e12 + 110.0);
        benchmark::DoNotOptimize(position);
    }
    state.counters["ms"] = position;
}
BENCHMARK(firstBeatFarHint)->Name("analysis/first_beat_far_hint")->Unit(benchmark::kNanosecond);

void fullCandidateTable(benchmark::State& state) {
    using namespace Quarrytone::tempo_detail;
    // Bins from 230 upward alternate 1000 and 999, and the lower bins stay zero.
    std::vector<int32_t> pattern(Quarrytone::intervalHistogramBins, 0);
    for (int32_t t = 230; t < Quarrytone::intervalHistogramBins; ++t) pattern[t] = t % 2 == 0 ? 1000 : 999;
    std::vector<Quarrytone::tempoCandidate> candidates(Quarrytone::tempoCandidateCapacity);
    std::vector<int32_t> histogram;
    int32_t count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Copying outside the timed span restores the pattern, so each call starts from the same
        // histogram. count keeps the last call's value.
        histogram = pattern;  // the step changes the histogram it is given
        state.ResumeTiming();
        benchmark::DoNotOptimize(tempoFromHistogram(histogram.data(), false, 10.0f, 500.0f, candidates.data(), count));
    }
    state.counters["candidates"] = count;
}
BENCHMARK(fullCandidateTable)->Name("analysis/full_candidate_table")->Unit(benchmark::kMillisecond);

}  // namespace
