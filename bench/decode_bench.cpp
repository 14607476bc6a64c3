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
// The compressed files' rows are described below (registerCompressedFile).
// scripts/bench-decode runs this beside ffmpeg, sox and the codec libraries'
// own tools and prints the tables.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mpg123.h>
#include <neaacdec.h>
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

// ---- Compressed files ---------------------------------------------------------
// b.mp3, b.m4a and b.aac (the M4A's frames copied into ADTS): 10 minutes of pink
// noise with a 440 Hz tone. Rows:
//   open/ours/FILE        FileDecoder::open alone (the MP3 reader indexes every frame)
//   decode/ours_4096/FILE FileDecoder::open plus the whole file in 4,096-frame decodes
//   decode/libmpg123/FILE the library's own loop in this binary: mpg123_open plus
//                         mpg123_decode_frame to the end, with the reader's flags and format
//   seek/ours/FILE        200 random sample-exact seeks, each with one 4,096-frame decode
//   seek/libmpg123/FILE   the same with mpg123_seek and mpg123_read after mpg123_scan
//   decode/faad/FILE      FAAD's own loop in this binary over the ADTS stream in
//                         memory (b.aac, for b.m4a too: the same frames):
//                         NeAACDecInit on the stream, then NeAACDecDecode
//                         advancing by bytesconsumed to the end
// Counters as above; the open gives cpu_s and wall_s of the best pass.

constexpr int kCompressedSeeks = 200;

double wallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The frames and rate FileDecoder delivers for the file (a full decode).
FileInfo decodedInfo(const std::string& path) {
    FileDecoder decoder;
    if (decoder.open(path.c_str(), false, 0, 0, 0, nullptr) != Quarrytone::DecoderOk) return {};
    std::vector<int16_t> buffer(2 * (4096 + 8192));
    int64_t total = 0;
    int32_t n;
    while ((n = decoder.decode(buffer.data(), 4096)) > 0) total += n;
    return n == 0 ? FileInfo{total, int(decoder.sampleRate())} : FileInfo{};
}

std::vector<int32_t> compressedSeekTargets(int64_t frames) {
    std::mt19937 rng(23);
    std::vector<int32_t> targets(kCompressedSeeks);
    for (int32_t& t : targets) t = int32_t(rng() % uint64_t(frames - kSeekDecode));
    return targets;
}

// A libmpg123 handle set up as the MP3 frame decoder sets its own up.
mpg123_handle* newMpg123() {
    static const bool initialised = mpg123_init() == MPG123_OK;
    if (!initialised) return nullptr;
    int error = 0;
    mpg123_handle* h = mpg123_new(nullptr, &error);
    if (h == nullptr) return nullptr;
    mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_FORCE_STEREO | MPG123_NO_READAHEAD | MPG123_IGNORE_INFOFRAME,
                 0.0);
    mpg123_format_none(h);
    for (long rate : {32000L, 44100L, 48000L}) mpg123_format(h, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    return h;
}

bool decodeMpg123(const std::string& path, int64_t expectedFrames) {
    mpg123_handle* h = newMpg123();
    if (h == nullptr || mpg123_open(h, path.c_str()) != MPG123_OK) {
        if (h) mpg123_delete(h);
        return false;
    }
    int64_t total = 0;
    for (;;) {
        off_t number = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(h, &number, &audio, &bytes);
        if (r == MPG123_OK) total += int64_t(bytes / 4);
        else if (r != MPG123_NEW_FORMAT) break;
        benchmark::DoNotOptimize(audio);
    }
    mpg123_close(h);
    mpg123_delete(h);
    return total == expectedFrames;
}

// FAAD over a whole ADTS stream in memory, with the adapter's configuration.
bool decodeFaad(const std::vector<uint8_t>& stream, int64_t expectedFrames) {
    NeAACDecHandle h = NeAACDecOpen();
    if (h == nullptr) return false;
    NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(h);
    config->outputFormat = FAAD_FMT_16BIT;
    config->downMatrix = 1;
    config->defObjectType = LC;
    NeAACDecSetConfiguration(h, config);
    auto* bytes = const_cast<unsigned char*>(stream.data());
    unsigned long rate = 0;
    unsigned char channels = 0;
    const long skip = NeAACDecInit(h, bytes, stream.size(), &rate, &channels);
    if (skip < 0) {
        NeAACDecClose(h);
        return false;
    }
    int64_t total = 0;
    for (size_t p = size_t(skip); p < stream.size();) {
        NeAACDecFrameInfo info;
        void* samples = NeAACDecDecode(h, &info, bytes + p, stream.size() - p);
        if (info.error != 0 || info.bytesconsumed == 0) break;
        if (info.channels > 0) total += int64_t(info.samples / info.channels);
        p += info.bytesconsumed;
        benchmark::DoNotOptimize(samples);
    }
    NeAACDecClose(h);
    // FAAD gives nothing for the first frame, where ours gives its silence.
    return total >= expectedFrames - 2048 && total <= expectedFrames;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[1 << 16];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

void registerCompressedFile(const std::string& name) {
    const std::string path = fixtureDir() + "/" + name;
    if (!fileExists(path)) return;
    readAll(path);
    const FileInfo info = decodedInfo(path);
    if (info.frames <= kSeekDecode || info.rate <= 0) return;
    const double audioSeconds = double(info.frames) / info.rate;
    const int64_t frames = info.frames;
    const bool mp3 = name.size() > 4 && name.compare(name.size() - 4, 4, ".mp3") == 0;

    benchmark::RegisterBenchmark(("open/ours/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        double bestWall = 1e300;
        bestOf(state, audioSeconds, [&] {
            const double t0 = wallSeconds();
            FileDecoder decoder;
            const bool ok = decoder.open(path.c_str(), false, 0, 0, 0, nullptr) == Quarrytone::DecoderOk;
            bestWall = std::min(bestWall, wallSeconds() - t0);
            return ok;
        });
        state.counters["wall_s"] = bestWall;
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/ours_4096/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        bestOf(state, audioSeconds, [&] { return decodeOurs(path.c_str(), 4096, frames); });
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("seek/ours/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        const std::vector<int32_t> targets = compressedSeekTargets(frames);
        std::vector<int16_t> buffer(2 * (2 * kSeekDecode + 8192));
        FileDecoder decoder;
        if (decoder.open(path.c_str(), false, 0, 0, 0, nullptr) != Quarrytone::DecoderOk) {
            state.SkipWithError("open failed");
            return;
        }
        bestOf(state, audioSeconds, [&] {
            // A reader delivers whole codec frames: decode until 4,096 frames came.
            for (int32_t t : targets) {
                if (!decoder.seekExact(t)) return false;
                for (int32_t got = 0; got < kSeekDecode;) {
                    const int32_t n = decoder.decode(buffer.data() + 2 * got, kSeekDecode - got);
                    if (n <= 0) return false;
                    got += n;
                }
            }
            benchmark::DoNotOptimize(buffer.data());
            return true;
        });
        state.counters["mean_us"] = state.counters["cpu_s"] * 1e6 / kCompressedSeeks;
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
    if (!mp3) {
        // The ADTS copy of the same frames serves the M4A's row.
        const std::string adts = fixtureDir() + "/b.aac";
        if (!fileExists(adts)) return;
        benchmark::RegisterBenchmark(("decode/faad/" + name).c_str(), [=](benchmark::State& state) {
            const std::vector<uint8_t> stream = fileBytes(adts);
            bestOf(state, audioSeconds, [&] { return decodeFaad(stream, frames); });
        })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
        return;
    }

    benchmark::RegisterBenchmark(("decode/libmpg123/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        bestOf(state, audioSeconds, [&] { return decodeMpg123(path, frames); });
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("seek/libmpg123/" + name).c_str(), [=](benchmark::State& state) {
        readAll(path);
        const std::vector<int32_t> targets = compressedSeekTargets(frames);
        std::vector<unsigned char> buffer(size_t(kSeekDecode) * 4);
        mpg123_handle* h = newMpg123();
        if (h == nullptr || mpg123_open(h, path.c_str()) != MPG123_OK || mpg123_scan(h) != MPG123_OK) {
            if (h) mpg123_delete(h);
            state.SkipWithError("mpg123_open or mpg123_scan failed");
            return;
        }
        bestOf(state, audioSeconds, [&] {
            for (int32_t t : targets) {
                size_t done = 0;
                if (mpg123_seek(h, t, SEEK_SET) != t) return false;
                while (done < buffer.size()) {
                    size_t got = 0;
                    const int r = mpg123_read(h, buffer.data() + done, buffer.size() - done, &got);
                    done += got;
                    if (r != MPG123_OK && r != MPG123_NEW_FORMAT) return false;
                }
            }
            benchmark::DoNotOptimize(buffer.data());
            return true;
        });
        mpg123_close(h);
        mpg123_delete(h);
        state.counters["mean_us"] = state.counters["cpu_s"] * 1e6 / kCompressedSeeks;
    })->Iterations(kPasses)->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
    registerCompressedFile("b.mp3");
    registerCompressedFile("b.aac");
    registerCompressedFile("b.m4a");
    registerFile("pink16.wav");
    registerFile("pink24.wav");
    registerFile("pinkf32.wav");
    registerFile("pink16.aiff");
    registerFile("pink16_sowt.aifc");
    registerFile("pink16_2min.wav");
    return true;
}();

}  // namespace
