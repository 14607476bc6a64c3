// Decoding whole files side by side: our FileDecoder, libsndfile in the same
// binary, and the limit (mmap plus memcpy of the same bytes), on the files that
// scripts/bench-decode makes into <build>/bench-fixtures (or $QT_DECODE_FIXTURES):
//   pink16.wav, pink24.wav, pinkf32.wav   10 min of stereo pink noise, 44.1 kHz
//   pink16.aiff, pink16_sowt.aifc         the same as AIFF and AIFC "sowt"
//   pink16_2min.wav                       2 min (mapped whole; the others are
//                                         read through the sliding window)
//
// Every figure is thread CPU time (user + system of this thread), the best of 5
// passes; each file is read once before timing, so it comes from the page cache.
//   decode/ours_4096/FILE, decode/ours_32768/FILE  FileDecoder::open plus the
//                          whole file at that many frames per decode call
//   decode/ours_memory/FILE  the same through memory://audiofile. (no target)
//   decode/ours_buffer/FILE  the same with every map failing, so that the local
//                          source serves the file from its pread buffer (no target)
//   decode/sndfile/FILE    sf_open plus sf_readf_short of 4,096 frames to the end
//   decode/memcpy/FILE     mmap plus memcpy of the file in 64 KiB pieces
//   seek/ours/FILE, seek/sndfile/FILE  1,000 random sample-exact seeks, each with
//                          one 4,096-frame decode (seekExact / sf_seek);
//                          seek/ours_buffer/FILE the same from the pread buffer
// Counters: cpu_s (best pass), us_per_audio_s (CPU microseconds per second of
// audio), audio_s; the seeks give mean_us per seek plus decode.
// scripts/bench-decode runs this beside ffmpeg and sox and prints the table.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "tests/kit/media/readers/localAudioFileReaderTestAccess.h"

namespace {

using Quarrytone::FileDecoder;
using Quarrytone::MemoryAudio;
using qt::bench::threadSeconds;

constexpr int kPasses = 5;
constexpr int kSeeks = 1000;
constexpr int32_t kSeekDecode = 4096;

std::string fixtureDir() {
    const char* fromEnvironment = std::getenv("QT_DECODE_FIXTURES");
    if (fromEnvironment && *fromEnvironment) return fromEnvironment;
    return std::string(QT_BINARY_DIR) + "/bench-fixtures";
}

bool fileExists(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// Reads the file once, so that every pass finds it in the page cache.
std::vector<uint8_t> readAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        bytes.resize(size_t(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
        std::fclose(f);
    }
    return bytes;
}

// Runs `pass` kPasses times and reports the best thread CPU time.
void bestOf(benchmark::State& state, double audioSeconds, const std::function<bool()>& pass) {
    double best = 1e300;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        if (!pass()) {
            state.SkipWithError("the pass failed");
            return;
        }
        best = std::min(best, threadSeconds() - t0);
    }
    state.counters["cpu_s"] = best;
    state.counters["audio_s"] = audioSeconds;
    state.counters["us_per_audio_s"] = audioSeconds > 0 ? best * 1e6 / audioSeconds : 0;
}

struct FileInfo {
    int64_t frames = 0;
    int rate = 0;
};

FileInfo infoOf(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    sf_close(file);
    return {info.frames, info.samplerate};
}

// With noMaps, the local source's maps fail and its read buffer serves the file.
void setNoMaps(FileDecoder& decoder, bool noMaps) {
    Quarrytone::localAudioFileReaderTestAccess::setMapsFail(*decoder.internals->localSource, noMaps);
}

bool decodeOurs(const char* path, int32_t framesPerCall, int64_t expectedFrames, bool noMaps = false) {
    static thread_local std::vector<int16_t> buffer(2 * (32768 + 8192));
    FileDecoder decoder;
    setNoMaps(decoder, noMaps);
    if (decoder.open(path, false, 0, 0, 0, nullptr) != Quarrytone::DecoderOk) return false;
    int64_t total = 0;
    int32_t n;
    while ((n = decoder.decode(buffer.data(), framesPerCall)) > 0) total += n;
    benchmark::DoNotOptimize(buffer.data());
    return n == 0 && total == expectedFrames;
}

bool decodeSndfile(const std::string& path, int64_t expectedFrames) {
    static thread_local std::vector<int16_t> buffer(2 * 4096);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return false;
    int64_t total = 0;
    sf_count_t n;
    while ((n = sf_readf_short(file, buffer.data(), 4096)) > 0) total += n;
    benchmark::DoNotOptimize(buffer.data());
    sf_close(file);
    return total == expectedFrames;
}

bool mmapMemcpy(const std::string& path) {
    static thread_local std::vector<uint8_t> piece(65536);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat s {};
    ::fstat(fd, &s);
    const size_t size = size_t(s.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(map);
    for (size_t at = 0; at < size; at += piece.size()) {
        std::memcpy(piece.data(), bytes + at, std::min(piece.size(), size - at));
        benchmark::ClobberMemory();
    }
    ::munmap(map, size);
    ::close(fd);
    return true;
}

std::vector<int32_t> seekTargets(int64_t frames) {
    std::mt19937 rng(11);
    std::vector<int32_t> targets(kSeeks);
    for (int32_t& t : targets) t = int32_t(rng() % uint64_t(frames - kSeekDecode));
    return targets;
}

void registerFile(const std::string& name) {
    const std::string path = fixtureDir() + "/" + name;
    if (!fileExists(path)) return;
    const FileInfo info = infoOf(path);
    if (info.frames <= kSeekDecode || info.rate <= 0) return;
    const double audioSeconds = double(info.frames) / info.rate;
    const int64_t frames = info.frames;

    for (int32_t call : {4096, 32768}) {
        benchmark::RegisterBenchmark(("decode/ours_" + std::to_string(call) + "/" + name).c_str(),
                                     [=](benchmark::State& state) {
                                         readAll(path);
                                         bestOf(state, audioSeconds, [&] { return decodeOurs(path.c_str(), call, frames); });
                                     })
            ->Iterations(kPasses)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("decode/ours_buffer/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        bestOf(state, audioSeconds, [&] { return decodeOurs(path.c_str(), 4096, frames, true); });
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
    {
        benchmark::RegisterBenchmark(("decode/ours_memory/" + name).c_str(), [=](benchmark::State& state) {
            const std::vector<uint8_t> bytes = readAll(path);
            MemoryAudio* object = MemoryAudio::create(1, 0, int64_t(bytes.size()), true);
            void* block = std::malloc(bytes.size());
            std::memcpy(block, bytes.data(), bytes.size());
            if (!object || !MemoryAudio::append(object, block, bytes.size())) {
                state.SkipWithError("no memory object");
                return;
            }
            bestOf(state, audioSeconds, [&] {
                static thread_local std::vector<int16_t> buffer(2 * (4096 + 8192));
                FileDecoder decoder;
                if (decoder.openMemoryObject(object, false) != Quarrytone::DecoderOk) return false;
                int64_t total = 0;
                int32_t n;
                while ((n = decoder.decode(buffer.data(), 4096)) > 0) total += n;
                benchmark::DoNotOptimize(buffer.data());
                return n == 0 && total == frames;
            });
            MemoryAudio::releaseAndFree(object);
        })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("decode/sndfile/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        bestOf(state, audioSeconds, [&] { return decodeSndfile(path, frames); });
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/memcpy/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        bestOf(state, audioSeconds, [&] { return mmapMemcpy(path); });
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);

    for (bool noMaps : {false, true}) {
        benchmark::RegisterBenchmark(((noMaps ? "seek/ours_buffer/" : "seek/ours/") + name).c_str(),
                                     [=](benchmark::State& state) {
            readAll(path);
            const std::vector<int32_t> targets = seekTargets(frames);
            std::vector<int16_t> buffer(2 * (kSeekDecode + 8192));
            FileDecoder decoder;
            setNoMaps(decoder, noMaps);
            if (decoder.open(path.c_str(), false, 0, 0, 0, nullptr) != Quarrytone::DecoderOk) {
                state.SkipWithError("open failed");
                return;
            }
            bestOf(state, audioSeconds, [&] {
                for (int32_t t : targets)
                    if (!decoder.seekExact(t) || decoder.decode(buffer.data(), kSeekDecode) != kSeekDecode) return false;
                benchmark::DoNotOptimize(buffer.data());
                return true;
            });
            state.counters["mean_us"] = state.counters["cpu_s"] * 1e6 / kSeeks;
        })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("seek/sndfile/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        const std::vector<int32_t> targets = seekTargets(frames);
        std::vector<int16_t> buffer(2 * kSeekDecode);
        SF_INFO sfInfo{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sfInfo);
        if (!file) {
            state.SkipWithError("sf_open failed");
            return;
        }
        bestOf(state, audioSeconds, [&] {
            for (int32_t t : targets)
                if (sf_seek(file, t, SEEK_SET) != t || sf_readf_short(file, buffer.data(), kSeekDecode) != kSeekDecode)
                    return false;
            benchmark::DoNotOptimize(buffer.data());
            return true;
        });
        sf_close(file);
        state.counters["mean_us"] = state.counters["cpu_s"] * 1e6 / kSeeks;
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
    registerFile("pink16.wav");
    registerFile("pink24.wav");
    registerFile("pinkf32.wav");
    registerFile("pink16.aiff");
    registerFile("pink16_sowt.aifc");
    registerFile("pink16_2min.wav");
    return true;
}();

}  // namespace
