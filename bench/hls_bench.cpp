// The HLS reader's figures, for scripts/bench-hls, which makes the streams,
// starts nginx and runs ffmpeg on the same URLs. Each benchmark runs its own
// repetitions and reports counters (manual time).
//
//   QT_HLS_URL          http:// URL of a 13 s on-demand AAC stream, 4-s segments
//   QT_HLS_LONG_URL     http:// URL of a 600-s on-demand stream (150 segments)
//   QT_HLS_LONG_AES_URL the same, AES-128 encrypted
//   QT_HLS_TEMP_BASE    a folder under which each run gets a fresh temporary folder
//
// Rows:
//   FirstAudio       FileDecoder::openStream to the first decode > 0, polling
//                    every 1 ms; 20 runs, each with a fresh temporary folder.
//                    Counters: median_ms, p90_ms and the medians of the parts:
//                    playlist_ms (openStream), request_ms (open's return to the
//                    first segment's request), segment_ms (its request to its
//                    body), index_ms (body to commit: decrypt, demux, index),
//                    decode_ms (commit to the first audio).
//   DownloaderCpu/clear, /aes   every segment of the 600-s stream fetched at once
//                    (prefetch 86400): the downloader thread's own CPU time when
//                    the last segment is committed (cpu_s) and per second of
//                    audio (percent_of_core).
//   DecodeCpu        decoding the 600 s at 48 kHz: the caller's CPU time (cpu_s).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/foundation/Platform.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/media/hls/HlsReaderState.h"
#include "kit/player/AdvancedAudioPlayer.h"

using namespace Quarrytone;

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

namespace Quarrytone {
// The reader's state behind a decoder: the benchmark seams live there.
struct HlsReaderBenchAccess {
    static HlsReaderState& state(FileDecoder& decoder) { return *decoder.internals->hls->state; }
};
}  // namespace Quarrytone

namespace {

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A fresh temporary folder under QT_HLS_TEMP_BASE.
bool freshTempFolder(int run) {
    const char* base = env("QT_HLS_TEMP_BASE");
    if (base == nullptr) return false;
    AdvancedAudioPlayer::setTempFolder(nullptr);
    const std::filesystem::path folder = std::filesystem::path(base) / ("run" + std::to_string(run));
    std::filesystem::create_directories(folder);
    AdvancedAudioPlayer::setTempFolder(folder.c_str());
    return AdvancedAudioPlayer::tempFolderPath() != nullptr;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double percentile90(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, size_t(values.size() * 0.9))];
}

void FirstAudio(benchmark::State& state) {
    const char* url = env("QT_HLS_URL");
    if (url == nullptr || env("QT_HLS_TEMP_BASE") == nullptr) {
        state.SkipWithError("set QT_HLS_URL and QT_HLS_TEMP_BASE");
        return;
    }
    std::vector<double> total, playlist, request, segment, index, decode;
    std::vector<int16_t> buffer(size_t(4096 + HlsReader::kLargestCodedFrame) * 2);
    int run = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            if (!freshTempFolder(run++)) {
                state.SkipWithError("no temporary folder");
                return;
            }
            const uint64_t start = monotonicMs();
            FileDecoder decoder;
            if (decoder.openStream(url, -1, nullptr) != 0) {
                state.SkipWithError("openStream failed");
                return;
            }
            const uint64_t opened = monotonicMs();
            while (decoder.decode(buffer.data(), 1024) <= 0) sleepMs(1);
            const uint64_t first = monotonicMs();
            HlsReaderState& s = HlsReaderBenchAccess::state(decoder);
            total.push_back(double(first - start));
            playlist.push_back(double(opened - start));
            request.push_back(double(s.firstRequestMs.load() - opened));
            segment.push_back(double(s.firstBodyMs.load() - s.firstRequestMs.load()));
            index.push_back(double(s.firstCommitMs.load() - s.firstBodyMs.load()));
            decode.push_back(double(first - s.firstCommitMs.load()));
        }
        state.SetIterationTime(median(total) / 1000.0);
    }
    state.counters["median_ms"] = median(total);
    state.counters["p90_ms"] = percentile90(total);
    state.counters["playlist_ms"] = median(playlist);
    state.counters["request_ms"] = median(request);
    state.counters["segment_ms"] = median(segment);
    state.counters["index_ms"] = median(index);
    state.counters["decode_ms"] = median(decode);
}
BENCHMARK(FirstAudio)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void DownloaderCpu(benchmark::State& state, const char* urlVariable) {
    const char* url = env(urlVariable);
    if (url == nullptr || !freshTempFolder(1000 + int(state.range(0)))) {
        state.SkipWithError("set the stream URLs and QT_HLS_TEMP_BASE");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const uint64_t start = monotonicMs();
        FileDecoder decoder;
        decoder.hlsPrefetchSeconds = 86400;
        if (decoder.openStream(url, -1, nullptr) != 0) {
            state.SkipWithError("openStream failed");
            return;
        }
        HlsReaderState& s = HlsReaderBenchAccess::state(decoder);
        // Until every segment of the stream is in.
        for (;;) {
            bool all = true;
            {
                ScopedCriticalSection lock(s.playlistLock);
                for (int i = 0; i < s.current->segmentCount && all; ++i)
                    all = s.current->segments[i].localPath != nullptr;
            }
            if (all) break;
            sleepMs(5);
        }
        wall = double(monotonicMs() - start) / 1000.0;
        cpu = double(s.cpuNanosecondsAtLastCommit.load()) * 1e-9;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_s"] = cpu;
    state.counters["percent_of_core"] = cpu / 600.0 * 100.0;
    state.counters["wall_s"] = wall;
}
BENCHMARK_CAPTURE(DownloaderCpu, clear, "QT_HLS_LONG_URL")->Arg(0)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(DownloaderCpu, aes, "QT_HLS_LONG_AES_URL")->Arg(1)->Iterations(1)->UseManualTime();

void DecodeCpu(benchmark::State& state) {
    const char* url = env("QT_HLS_LONG_URL");
    if (url == nullptr || !freshTempFolder(2000)) {
        state.SkipWithError("set QT_HLS_LONG_URL and QT_HLS_TEMP_BASE");
        return;
    }
    std::vector<int16_t> buffer(size_t(4096 + HlsReader::kLargestCodedFrame) * 2);
    double cpu = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        FileDecoder decoder;
        if (decoder.openStream(url, -1, nullptr) != 0) {
            state.SkipWithError("openStream failed");
            return;
        }
        double spent = 0;
        for (;;) {
            const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            const int32_t n = decoder.decode(buffer.data(), 4096);
            spent += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
            if (n == 0 || n < -1) break;
            if (n < 0) {
                sleepMs(1);
                continue;
            }
            frames += n;
        }
        cpu = spent;
        state.SetIterationTime(spent);
    }
    state.counters["cpu_s"] = cpu;
    state.counters["audio_s"] = double(frames) / 48000.0;
}
BENCHMARK(DecodeCpu)->Iterations(1)->UseManualTime();

}  // namespace
