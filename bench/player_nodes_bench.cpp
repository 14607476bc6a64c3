// The player node's costs, on real files (scripts/bench-player-nodes makes them
// and prints the table with the peers and targets):
//
//   BM_OpenToFirstAudio/<wav|mp3>/<paced|unpaced>
//       a fresh "AdvancedAudioPlayer" node on a 48 kHz bus of 512-frame blocks
//       opens a 5-minute file (the action "open", then "play") and produces
//       blocks, paced at real time (10.67 ms a block) on this thread or back to
//       back; from the "open" call to the return of the first produce whose
//       block holds a non-zero sample. 20 runs: median and worst ms, and the
//       index of that block (1 = the first block after the open).
//   BM_OpenFloor/<wav|mp3>
//       the same file through libsndfile (sf_open + the first sf_readf_short)
//       or libmpg123 (mpg123_open + the first mpg123_read): median and worst us.
//   BM_DecoderSplit/<wav|mp3>
//       where an open's time goes: the kit's FileDecoder opening the file (what
//       the Read and then the Shadow provider each do) and decoding the
//       engine's first read (2 s of frames and a chunk).
//   BM_PlayingNodeCpu/<wav|mp3>/<100|125>
//       a 60 s 44.1 kHz file on a 48 kHz bus at speed 1 or 1.25, paced at 10x
//       real time: CPU of the render thread (CLOCK_THREAD_CPUTIME_ID around
//       produce) and of the whole process (getrusage) per second of output, as
//       a share of one core, and this thread's own cost outside produce (the
//       pacing loop's sleeps and wake-ups, part of the process figure); `gaps`
//       counts blocks after the first sound in which the position did not
//       advance or nothing sounded (any gap voids the figures).
//       The same run also reads the CPU clocks of the pair's reader threads
//       (pthread_getcpuclockid): "AudioPlayer Read" and "AudioPlayer Shadow"
//       per second of output, and Read's per second of source audio.
//   BM_PlayingKitCpu/<wav|mp3>/<100|125>
//       the same with the kit player alone: the kit's share of the render
//       thread's figure.
//   BM_NodeControlCall/<play|pause|seekFraction>
//       "play" and "pause" through Node::callAction, seekFraction through the
//       C++ method, on a playing node: median and p99 ns (the clock's own cost
//       subtracted), batches of 200 calls with one block produced between them;
//       mean_ns times whole batches (free of the clock's resolution).
//   BM_OpenWhilePlaying
//       the action "open" of a second file while the node plays the first, a
//       render thread producing blocks at real time: median and worst ms of the
//       call (it waits for the open lock and the pair's close and open).
//   BM_ReaderThreadsPaused/<wav|mp3>
//       the reader threads' CPU over 10 s of pause (blocks produced at real
//       time after 2 s of playing), as a share of one core: they sleep on their
//       events, they do not poll.
//   BM_DecodeFloor/<wav|mp3>
//       the floor of the Read thread: the 60 s file through FileDecoder::decode
//       in 4096-frame chunks on this thread, and for the MP3 through libmpg123
//       alone (mpg123_read to the end); CPU per second of source audio, the
//       best of three passes. Beside them the Read step's own work without its
//       thread: an inline pair serving streaming reads of the engine's
//       smallest size into pool buffers.
//
// Fixtures come from the environment: QT_NODES_WAV5 and QT_NODES_MP35 (the
// 5-minute files), QT_NODES_WAV60 and QT_NODES_MP360 (the 60 s ones). Each is
// read once before timing, so every figure sees it in the page cache.

#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/AdvancedAudioPlayerNode.h"
#include "kit/foundation/BufferPool.h"
#include "kit/media/decoder/FileDecoder.h"
#include "loomwire/LoomwireSDK.h"
#include "tests/kit/player/PlayerEngineTestAccess.h"
#include "tests/kit/player/ThreadedPcmProviderTestAccess.h"

namespace {

using Clock = std::chrono::steady_clock;
using loomwire::AudioBuffer;
using loomwire::AudioBus;
using loomwire::AudioBusFormat;
using loomwire::LWAnyMap;
using loomwire::extensions::quarrytone::AdvancedAudioPlayerNode;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 512;
const auto kBlockPeriod = std::chrono::nanoseconds(1000000000LL * kBlock / kRate);  // 10.67 ms

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double processSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double worst(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// The fixture named by an environment variable, read once into the page cache.
std::string fixture(const char* variable) {
    const char* path = std::getenv(variable);
    if (path == nullptr || !std::filesystem::exists(path)) return {};
    static std::vector<std::string> warmed;
    if (std::find(warmed.begin(), warmed.end(), path) == warmed.end()) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
        }
        warmed.emplace_back(path);
    }
    return path;
}

bool needFixture(benchmark::State& state, const std::string& path, const char* variable) {
    if (!path.empty()) return true;
    state.SkipWithError((std::string(variable) + " does not name a fixture (run scripts/bench-player-nodes)").c_str());
    return false;
}

// The host's temporary folder, once per process.
void giveTemporaryFolder() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-player-nodes-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return std::string("/tmp");
        return pattern;
    }();
    loomwire::Loomwire::setValue("loomwire", "tempDirPath", folder);
}

// An empty configuration, once the temporary folder is there.
LWAnyMap emptyConfiguration() {
    giveTemporaryFolder();
    return {};
}

// A player node on a 48 kHz stereo bus of 512 frames.
struct NodeOnBus {
    AdvancedAudioPlayerNode node{emptyConfiguration()};
    std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);
    float* planes[2] = {left.data(), right.data()};
    AudioBuffer<float> buffer{2, kBlock, false, kRate, planes};
    AudioBus bus{&buffer};

    NodeOnBus() {
        AudioBusFormat format(kRate, 2, kBlock);
        node.setBusFormats(format);
    }
    bool produce() {
        node.produce(bus);
        for (uint32_t i = 0; i < kBlock; ++i)
            if (left[i] != 0.0f || right[i] != 0.0f) return true;
        return false;
    }
    void open(const std::string& path) {
        node.callAction("open", LWAnyMap{{"path", path}});
        node.callAction("play", LWAnyMap{});
    }
};

// The CPU seconds of a node's reader threads ("AudioPlayer Read" and
// "AudioPlayer Shadow") since they started; {-1, -1} while the node's player
// has no threaded pair open.
struct ReaderSeconds {
    double read = -1.0;
    double shadow = -1.0;
};

ReaderSeconds readerSeconds(AdvancedAudioPlayerNode& node) {
    using Access = Quarrytone::threadedPcmProviderPairTestAccess;
    ReaderSeconds seconds;
    auto* pair = dynamic_cast<Quarrytone::threadedPcmProviderPair*>(
        Quarrytone::playerEngineTestAccess::currentPair(node.kitPlayer()));
    if (pair == nullptr) return seconds;
    double* out[2] = {&seconds.read, &seconds.shadow};
    for (int index = 0; index < 2; ++index) {
        clockid_t clock{};
        timespec t{};
        if (Access::workerThreadId(*pair, index) == 0 ||
            pthread_getcpuclockid(Access::workerThread(*pair, index), &clock) != 0 || clock_gettime(clock, &t) != 0)
            continue;
        *out[index] = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    return seconds;
}

const char* fileVariable(int64_t kind, bool fiveMinutes) {
    if (fiveMinutes) return kind == 0 ? "QT_NODES_WAV5" : "QT_NODES_MP35";
    return kind == 0 ? "QT_NODES_WAV60" : "QT_NODES_MP360";
}

// ---------------------------------------------------------------- 1. open to first audio

void BM_OpenToFirstAudio(benchmark::State& state) {
    const char* variable = fileVariable(state.range(0), true);
    const std::string path = fixture(variable);
    if (!needFixture(state, path, variable)) return;
    const bool paced = state.range(1) != 0;
    std::vector<double> ms, blocks;
    for (auto _ : state) {
        for (int run = 0; run < 20; ++run) {
            NodeOnBus n;
            const Clock::time_point start = Clock::now();
            Clock::time_point deadline = start;
            n.open(path);
            int index = 0;
            bool sound = false;
            while (!sound && msSince(start) < 5000.0) {
                sound = n.produce();
                ++index;
                if (!sound && paced) {
                    deadline += kBlockPeriod;
                    std::this_thread::sleep_until(deadline);
                }
            }
            ms.push_back(msSince(start));
            blocks.push_back(index);
        }
    }
    state.counters["median_ms"] = median(ms);
    state.counters["worst_ms"] = worst(ms);
    state.counters["block_median"] = median(blocks);
    state.counters["block_worst"] = worst(blocks);
}
BENCHMARK(BM_OpenToFirstAudio)
    ->ArgNames({"mp3", "paced"})
    ->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenFloor(benchmark::State& state) {
    const bool mp3 = state.range(0) != 0;
    const char* variable = fileVariable(state.range(0), true);
    const std::string path = fixture(variable);
    if (!needFixture(state, path, variable)) return;
    std::vector<double> us;
    std::vector<short> samples(2 * 4608);
    mpg123_init();
    for (auto _ : state) {
        for (int run = 0; run < 20; ++run) {
            const Clock::time_point start = Clock::now();
            if (!mp3) {
                SF_INFO info{};
                SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
                if (file == nullptr || sf_readf_short(file, samples.data(), kBlock) <= 0) {
                    state.SkipWithError("libsndfile cannot read the fixture");
                    return;
                }
                us.push_back(msSince(start) * 1000.0);
                sf_close(file);
            } else {
                mpg123_handle* handle = mpg123_new(nullptr, nullptr);
                size_t done = 0;
                if (handle == nullptr || mpg123_open(handle, path.c_str()) != MPG123_OK ||
                    mpg123_read(handle, reinterpret_cast<unsigned char*>(samples.data()),
                                samples.size() * sizeof(short), &done) == MPG123_ERR) {
                    state.SkipWithError("libmpg123 cannot read the fixture");
                    return;
                }
                us.push_back(msSince(start) * 1000.0);
                mpg123_close(handle);
                mpg123_delete(handle);
            }
        }
    }
    state.counters["median_us"] = median(us);
    state.counters["worst_us"] = worst(us);
}
BENCHMARK(BM_OpenFloor)->ArgNames({"mp3"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where an open's time goes: the kit's FileDecoder on the same file, opened
// (what the Read and then the Shadow provider each do before the engine sees
// the open completed) and decoding the first read (the engine's first request:
// its read size, 2 s of frames, plus one chunk).
void BM_DecoderSplit(benchmark::State& state) {
    const char* variable = fileVariable(state.range(0), true);
    const std::string path = fixture(variable);
    if (!needFixture(state, path, variable)) return;
    std::vector<double> openMs, readMs;
    std::vector<int16_t> frames;
    for (auto _ : state) {
        for (int run = 0; run < 20; ++run) {
            Quarrytone::FileDecoder decoder;
            const Clock::time_point start = Clock::now();
            if (decoder.open(path.c_str(), false, 0, 0, 0, nullptr) != 0) {
                state.SkipWithError("the decoder cannot open the fixture");
                return;
            }
            openMs.push_back(msSince(start));
            const int32_t chunk = static_cast<int32_t>(decoder.framesPerChunk());
            const int32_t wanted = static_cast<int32_t>(2 * decoder.sampleRate()) + chunk;
            frames.resize(2 * static_cast<size_t>(wanted + chunk) + 8192);
            const Clock::time_point read = Clock::now();
            for (int32_t done = 0; done < wanted;) {
                const int32_t n = decoder.decode(frames.data(), std::min(chunk, wanted - done));
                if (n <= 0) break;
                done += n;
            }
            readMs.push_back(msSince(read));
        }
    }
    state.counters["open_ms"] = median(openMs);
    state.counters["open_worst_ms"] = worst(openMs);
    state.counters["first_read_ms"] = median(readMs);
}
BENCHMARK(BM_DecoderSplit)->ArgNames({"mp3"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- 2. CPU while playing

void BM_PlayingNodeCpu(benchmark::State& state) {
    const char* variable = fileVariable(state.range(0), false);
    const std::string path = fixture(variable);
    if (!needFixture(state, path, variable)) return;
    const double speed = static_cast<double>(state.range(1)) / 100.0;
    const auto period = kBlockPeriod / 10;
    for (auto _ : state) {
        NodeOnBus n;
        n.node.setPlaybackSpeed(speed);
        n.open(path);
        int64_t blocks = 0, gaps = 0, heard = 0;
        double renderSeconds = 0.0;
        bool started = false;
        double lastPosition = -1.0;
        const double processStart = processSeconds();
        const double threadStart = threadSeconds();
        Clock::time_point deadline = Clock::now();
        while (blocks < 200000) {
            const double before = threadSeconds();
            const bool sound = n.produce();
            renderSeconds += threadSeconds() - before;
            ++blocks;
            const double position = n.node.getPositionMs();
            if (started && n.node.isPlaying()) {
                if (position <= lastPosition || !sound) ++gaps;
                ++heard;
            }
            started = started || sound;
            lastPosition = position;
            if (started && !n.node.isPlaying()) break;  // the end of the file
            deadline += period;
            std::this_thread::sleep_until(deadline);
        }
        const double processCpu = processSeconds() - processStart;
        // This thread outside produce: the pacing loop's sleeps and wake-ups.
        const double pacingCpu = threadSeconds() - threadStart - renderSeconds;
        // The reader threads' whole lives: the open, every read, the waits.
        const ReaderSeconds readers = readerSeconds(n.node);
        const double audioSeconds = static_cast<double>(blocks) * kBlock / kRate;
        state.counters["render_pct"] = 100.0 * renderSeconds / audioSeconds;
        state.counters["process_pct"] = 100.0 * processCpu / audioSeconds;
        state.counters["render_us_per_s"] = 1e6 * renderSeconds / audioSeconds;
        state.counters["process_us_per_s"] = 1e6 * processCpu / audioSeconds;
        state.counters["pacing_pct"] = 100.0 * pacingCpu / audioSeconds;
        state.counters["audio_s"] = audioSeconds;
        state.counters["source_s"] = n.node.getDurationMs() / 1000.0;
        state.counters["gaps"] = static_cast<double>(gaps);
        state.counters["heard_blocks"] = static_cast<double>(heard);
        state.counters["read_pct"] = 100.0 * readers.read / audioSeconds;
        state.counters["shadow_pct"] = 100.0 * readers.shadow / audioSeconds;
        state.counters["read_us_per_source_s"] = 1e6 * readers.read / (n.node.getDurationMs() / 1000.0);
    }
}
BENCHMARK(BM_PlayingNodeCpu)
    ->ArgNames({"mp3", "speed"})
    ->Args({0, 100})->Args({0, 125})->Args({1, 100})->Args({1, 125})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same protocol with the kit player alone (renderStereo into an interleaved
// block, as the node's produce does before it copies the block into its bus):
// what of the render thread's figure is the kit's.
void BM_PlayingKitCpu(benchmark::State& state) {
    const char* variable = fileVariable(state.range(0), false);
    const std::string path = fixture(variable);
    if (!needFixture(state, path, variable)) return;
    giveTemporaryFolder();
    const double speed = static_cast<double>(state.range(1)) / 100.0;
    const auto period = kBlockPeriod / 10;
    std::vector<float> block(2 * kBlock);
    for (auto _ : state) {
        Quarrytone::AdvancedAudioPlayer player(kRate, 0, 2, 0, 0.501f, 2.0f, false);
        player.playbackSpeed = speed;
        player.open(path.c_str());
        player.play();
        int64_t blocks = 0;
        double renderSeconds = 0.0;
        bool started = false;
        Clock::time_point deadline = Clock::now();
        while (blocks < 200000) {
            const double before = threadSeconds();
            const bool wrote = player.renderStereo(block.data(), false, kBlock, 1.0f);
            renderSeconds += threadSeconds() - before;
            ++blocks;
            started = started || wrote;
            if (started && !player.isPlaybackOn()) break;
            deadline += period;
            std::this_thread::sleep_until(deadline);
        }
        const double audioSeconds = static_cast<double>(blocks) * kBlock / kRate;
        state.counters["render_pct"] = 100.0 * renderSeconds / audioSeconds;
    }
}
BENCHMARK(BM_PlayingKitCpu)
    ->ArgNames({"mp3", "speed"})
    ->Args({0, 100})->Args({0, 125})->Args({1, 100})->Args({1, 125})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- 4. control calls

double clockOverheadNs() {
    std::vector<double> samples(20000);
    for (double& sample : samples) {
        const auto start = Clock::now();
        const auto end = Clock::now();
        sample = std::chrono::duration<double, std::nano>(end - start).count();
    }
    return median(samples);
}

enum class Call { Play, Pause, SeekFraction };

void BM_NodeControlCall(benchmark::State& state, Call call) {
    const std::string path = fixture("QT_NODES_WAV5");
    if (!needFixture(state, path, "QT_NODES_WAV5")) return;
    NodeOnBus n;
    n.open(path);
    for (int i = 0; i < 20; ++i) n.produce();
    const LWAnyMap none;
    const auto perform = [&](uint32_t index) {
        switch (call) {
            case Call::Play: n.node.callAction("play", none); break;
            case Call::Pause: n.node.callAction("pause", none); break;
            case Call::SeekFraction: n.node.seekFraction(static_cast<double>(index % 997) / 997.0); break;
        }
    };
    constexpr int kBatches = 200, kBatchCalls = 200;  // below the ring's 256 slots
    std::vector<double> ns;
    ns.reserve(kBatches * kBatchCalls);
    uint32_t index = 0;
    for (auto _ : state) {
        for (int batch = 0; batch < kBatches; ++batch) {
            for (int i = 0; i < kBatchCalls; ++i, ++index) {
                const auto start = Clock::now();
                perform(index);
                ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
            }
            n.produce();  // takes the batch
        }
        // The same calls timed a batch at a time: a mean free of the clock's resolution.
        double batchNs = 0.0;
        for (int batch = 0; batch < kBatches; ++batch) {
            const auto start = Clock::now();
            for (int i = 0; i < kBatchCalls; ++i, ++index) perform(index);
            batchNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            n.produce();
        }
        state.counters["mean_ns"] = batchNs / (kBatches * kBatchCalls);
    }
    const double overhead = clockOverheadNs();
    for (double& v : ns) v = std::max(0.0, v - overhead);
    state.counters["median_ns"] = median(ns);
    state.counters["p99_ns"] = percentile(ns, 0.99);
    state.counters["clock_ns"] = overhead;
}
BENCHMARK_CAPTURE(BM_NodeControlCall, play, Call::Play)->Iterations(1);
BENCHMARK_CAPTURE(BM_NodeControlCall, pause, Call::Pause)->Iterations(1);
BENCHMARK_CAPTURE(BM_NodeControlCall, seekFraction, Call::SeekFraction)->Iterations(1);

void BM_OpenWhilePlaying(benchmark::State& state) {
    const std::string first = fixture("QT_NODES_WAV5");
    const std::string second = fixture("QT_NODES_MP35");
    if (!needFixture(state, first, "QT_NODES_WAV5") || !needFixture(state, second, "QT_NODES_MP35")) return;
    NodeOnBus n;
    n.open(first);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        Clock::time_point deadline = Clock::now();
        while (!stop.load()) {
            n.produce();
            deadline += kBlockPeriod;
            std::this_thread::sleep_until(deadline);
        }
    });
    std::vector<double> ms;
    for (auto _ : state) {
        for (int run = 0; run < 20; ++run) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // playing again
            const Clock::time_point start = Clock::now();
            n.node.callAction("open", LWAnyMap{{"path", run % 2 == 0 ? second : first}});
            ms.push_back(msSince(start));
            n.node.callAction("play", LWAnyMap{});
        }
    }
    stop = true;
    audio.join();
    state.counters["median_ms"] = median(ms);
    state.counters["worst_ms"] = worst(ms);
}
BENCHMARK(BM_OpenWhilePlaying)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- 3. reader threads

void BM_ReaderThreadsPaused(benchmark::State& state) {
    const char* variable = fileVariable(state.range(0), false);
    const std::string path = fixture(variable);
    if (!needFixture(state, path, variable)) return;
    for (auto _ : state) {
        NodeOnBus n;
        n.open(path);
        // 2 s of playing at 10x real time, then the pause and its fade.
        Clock::time_point deadline = Clock::now();
        for (int block = 0; block < 2 * static_cast<int>(kRate / kBlock); ++block) {
            n.produce();
            deadline += kBlockPeriod / 10;
            std::this_thread::sleep_until(deadline);
        }
        n.node.callAction("pause", LWAnyMap{});
        for (int block = 0; block < 10; ++block) n.produce();
        const ReaderSeconds before = readerSeconds(n.node);
        const Clock::time_point start = Clock::now();
        deadline = start;
        while (msSince(start) < 10000.0) {
            n.produce();
            deadline += kBlockPeriod;
            std::this_thread::sleep_until(deadline);
        }
        const ReaderSeconds after = readerSeconds(n.node);
        const double wall = msSince(start) / 1000.0;
        state.counters["read_pct"] = 100.0 * (after.read - before.read) / wall;
        state.counters["shadow_pct"] = 100.0 * (after.shadow - before.shadow) / wall;
        state.counters["read_us"] = 1e6 * (after.read - before.read);
        state.counters["shadow_us"] = 1e6 * (after.shadow - before.shadow);
        state.counters["paused_s"] = wall;
    }
}
BENCHMARK(BM_ReaderThreadsPaused)->ArgNames({"mp3"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeFloor(benchmark::State& state) {
    const bool mp3 = state.range(0) != 0;
    const char* variable = fileVariable(state.range(0), false);
    const std::string path = fixture(variable);
    if (!needFixture(state, path, variable)) return;
    constexpr int32_t kChunkFrames = 4096;
    double decoderSeconds = 1e30, mpg123Seconds = 1e30, sourceSeconds = 0.0;
    for (auto _ : state) {
        for (int pass = 0; pass < 3; ++pass) {
            Quarrytone::FileDecoder decoder;
            const double start = threadSeconds();
            if (decoder.open(path.c_str(), false, 0, 0, 0, nullptr) != 0) {
                state.SkipWithError("the decoder cannot open the fixture");
                return;
            }
            const size_t room = std::max<size_t>(kChunkFrames, decoder.framesPerChunk());
            std::vector<int16_t> frames(2 * room + 8192);
            int64_t total = 0;
            for (int32_t n; (n = decoder.decode(frames.data(), kChunkFrames)) > 0;) total += n;
            decoderSeconds = std::min(decoderSeconds, threadSeconds() - start);
            sourceSeconds = static_cast<double>(total) / decoder.sampleRate();
        }
        if (mp3) {
            mpg123_init();
            std::vector<unsigned char> out(4 * kChunkFrames);
            for (int pass = 0; pass < 3; ++pass) {
                const double start = threadSeconds();
                mpg123_handle* handle = mpg123_new(nullptr, nullptr);
                if (handle == nullptr || mpg123_open(handle, path.c_str()) != MPG123_OK) {
                    state.SkipWithError("libmpg123 cannot open the fixture");
                    return;
                }
                size_t done = 0;
                int result;
                do result = mpg123_read(handle, out.data(), out.size(), &done);
                while (result == MPG123_OK || result == MPG123_NEW_FORMAT);
                mpg123_close(handle);
                mpg123_delete(handle);
                mpg123Seconds = std::min(mpg123Seconds, threadSeconds() - start);
            }
        }
    }
    // The Read step's own work without its thread: an inline pair serving the
    // engine's streaming reads (an eighth of a second and a chunk, read on from
    // where the last one ended) into pool buffers, on this thread.
    Quarrytone::BufferPool::start();
    double stepSeconds = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        Quarrytone::threadedPcmProviderPair pair(true);
        const double start = threadSeconds();
        pair.open(path.c_str(), nullptr);
        if (!pair.pollOpen() || pair.info.errorCode != 0) {
            state.SkipWithError("the inline pair cannot open the fixture");
            return;
        }
        Quarrytone::pcmProvider& read = *pair.readProvider;
        const int32_t frames = static_cast<int32_t>(pair.info.sampleRate / 8 + pair.info.framesPerChunk);
        int64_t total = 0;
        for (bool more = true; more;) {
            if (!read.request()) break;
            read.readRequest.seekFrame = INT_MAX;
            read.readRequest.frames = frames;
            read.commit();
            more = read.poll() && read.result.dataReady != 0;
            if (more) total += read.result.slice.endFrame;
            read.release();
        }
        stepSeconds = std::min(stepSeconds, threadSeconds() - start);
        if (static_cast<double>(total) < sourceSeconds * pair.info.sampleRate) {
            state.SkipWithError("the inline pair's reads ended before the end of the file");
            return;
        }
    }
    state.counters["source_s"] = sourceSeconds;
    state.counters["decoder_us_per_source_s"] = 1e6 * decoderSeconds / sourceSeconds;
    state.counters["inline_steps_us_per_source_s"] = 1e6 * stepSeconds / sourceSeconds;
    if (mp3) state.counters["mpg123_us_per_source_s"] = 1e6 * mpg123Seconds / sourceSeconds;
}
BENCHMARK(BM_DecodeFloor)->ArgNames({"mp3"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
