// The player's costs (scripts/bench-player runs this and prints one table):
//
// Render cost per 512-frame block at 48 kHz over a 60 s plucked fixture held in
// a complete MemoryAudio (QT_PLAYER_FIXTURE; the stems rows use the four files
// QT_PLAYER_STEMS_0..3 behind a scripted four-stem pair with the compressor and
// limiter on). Every row times each block on its own (steady clock) over whole
// passes of the fixture, the open and the first read of each pass included, and
// reports mean_us, p99_us, worst_us and core_pct (mean / 10.667 ms) as
// BlockTimes takes them:
//   BM_CopyLimit           int16ToFloat of the same frames from the object: the floor
//   BM_RenderStereo/100    renderStereo at speed 1
//   BM_RenderStems/100     renderStems + addFourBuffers + masterStems at speed 1
//   BM_Speed125            TimeStretcher(48000, 0.501) push/pull at 1.25 on frames
//                          converted beforehand (alone_*), and renderStereo at
//                          1.25 (player_*), pass by pass in turn
//   BM_Stems125            a four-pair stretcher at 1.25 (render of slices, as the
//                          player feeds it) + a Compressor and a Limiter alone
//                          (peer_*), and the stems row at 1.25 (stems_*), in turn
//
// Open to first audio: openMemoryObject, play, then render calls until the
// first one that writes audio: the number of calls and the thread CPU time,
// median of 20 (BM_OpenToFirstAudio/0 without, /1 with both silence
// measurements).
//
// The pool is warmed up before the first row.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/effects/Compressor.h"
#include "kit/effects/Limiter.h"
#include "kit/foundation/BufferPool.h"
#include "kit/foundation/SampleUtilities.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/timestretch/TimeStretcher.h"
#include "support/BenchSupport.h"
#include "tests/kit/player/PlayerEngineTestAccess.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"

namespace {

using Quarrytone::AdvancedAudioPlayer;
using Quarrytone::BufferPool;
using Quarrytone::MemoryAudio;
using qt::bench::threadSeconds;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 512;
constexpr double kBlockUs = 1e6 * kBlock / kRate;

// ---- fixtures -------------------------------------------------------------------

std::vector<int16_t> loadS16(const char* variable) {
    const char* path = std::getenv(variable);
    std::vector<int16_t> samples;
    if (path == nullptr) return samples;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return samples;
    std::fseek(file, 0, SEEK_END);
    const long bytes = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    samples.resize(static_cast<size_t>(bytes / 4) * 2);
    const size_t read = std::fread(samples.data(), 4, samples.size() / 2, file);
    samples.resize(read * 2);
    std::fclose(file);
    return samples;
}

// A complete object holding a copy of the frames (count 1: the benchmark's).
MemoryAudio* makeObject(const std::vector<int16_t>& samples) {
    const auto frames = static_cast<uint32_t>(samples.size() / 2);
    void* block = std::malloc(samples.size() * 2 + 4);
    std::memcpy(block, samples.data(), samples.size() * 2);
    MemoryAudio* object = MemoryAudio::create(1, kRate, frames, true);
    MemoryAudio::append(object, block, frames);
    return object;
}

struct Fixtures {
    std::vector<int16_t> pluck;
    std::vector<int16_t> stems[4];
    MemoryAudio* pluckObject = nullptr;
    MemoryAudio* stemObjects[4] = {};
    bool ok = false;

    Fixtures() {
        pluck = loadS16("QT_PLAYER_FIXTURE");
        ok = !pluck.empty();
        for (int s = 0; s < 4; ++s) {
            const std::string name = "QT_PLAYER_STEMS_" + std::to_string(s);
            stems[s] = loadS16(name.c_str());
            ok = ok && !stems[s].empty();
        }
        if (!ok) return;
        pluckObject = makeObject(pluck);
        for (int s = 0; s < 4; ++s) stemObjects[s] = makeObject(stems[s]);
        warmPool();
    }

    // A warm pool: its first two blocks present and their pages touched, so
    // that no timed block pays for first-touch page faults (the pool keeps two
    // blocks while less than 16 MiB are in use).
    static void warmPool() {
        BufferPool::start();
        constexpr size_t kSlot = 512 * 1024;
        std::vector<float*> held;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (held.size() < 60 && std::chrono::steady_clock::now() < deadline) {
            if (float* buffer = BufferPool::acquire(kSlot - 64)) {
                std::memset(buffer, 0, kSlot - 64);
                held.push_back(buffer);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the pool grows
            }
        }
        for (float* buffer : held) BufferPool::release(buffer);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // spare blocks go back
    }
    int32_t frames() const { return static_cast<int32_t>(pluck.size() / 2); }
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

// ---- per-block statistics ------------------------------------------------------------

// Each block's time (steady clock), pass by pass. The machine is shared, so
// a figure is taken from the quietest pass: mean_us is the smallest pass mean,
// worst_us the slowest block position taking each position's best pass (a
// block that another process preempted in one pass is not the player's cost),
// p99_us over every block of every pass.
struct BlockTimes {
    std::vector<std::vector<double>> passes;
    void beginPass(size_t blocks) {
        passes.emplace_back();
        passes.back().reserve(blocks);
    }
    template <typename F>
    void time(F&& block) {
        const auto start = std::chrono::steady_clock::now();
        block();
        const auto end = std::chrono::steady_clock::now();
        passes.back().push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // Counters named prefix + mean_us, p99_us, worst_us, core_pct, blocks.
    void report(benchmark::State& state, const std::string& prefix = "") const {
        if (passes.empty() || passes[0].empty()) return;
        double mean = 1e300;
        std::vector<double> all;
        size_t shortest = passes[0].size();
        for (const auto& pass : passes) {
            double sum = 0.0;
            for (double v : pass) sum += v;
            mean = std::min(mean, sum / static_cast<double>(pass.size()));
            all.insert(all.end(), pass.begin(), pass.end());
            shortest = std::min(shortest, pass.size());
        }
        double worst = 0.0;
        for (size_t i = 0; i < shortest; ++i) {
            double best = 1e300;
            for (const auto& pass : passes) best = std::min(best, pass[i]);
            worst = std::max(worst, best);
        }
        std::sort(all.begin(), all.end());
        state.counters[prefix + "mean_us"] = mean;
        state.counters[prefix + "p99_us"] = all[static_cast<size_t>(0.99 * static_cast<double>(all.size() - 1))];
        state.counters[prefix + "worst_us"] = worst;
        state.counters[prefix + "core_pct"] = 100.0 * mean / kBlockUs;
        state.counters[prefix + "blocks"] = static_cast<double>(shortest);
    }
};

bool needFixtures(benchmark::State& state) {
    if (fixtures().ok) return true;
    state.SkipWithError("fixtures missing: set QT_PLAYER_FIXTURE and QT_PLAYER_STEMS_0..3 (scripts/bench-player)");
    return false;
}

// ---- passes: each times every block of one run through the fixture -------------------

// int16ToFloat of the object's frames, block by block: the floor.
void passCopyLimit(BlockTimes& times) {
    const Fixtures& f = fixtures();
    std::vector<float> out(2 * kBlock);
    const int32_t blocks = f.frames() / static_cast<int32_t>(kBlock);
    times.beginPass(static_cast<size_t>(blocks));
    for (int32_t b = 0; b < blocks; ++b) {
        times.time([&] {
            Quarrytone::int16ToFloat(f.pluck.data() + 2 * static_cast<size_t>(b) * kBlock, out.data(), kBlock, 2);
        });
        benchmark::DoNotOptimize(out.data());
    }
}

// Open, play, render the whole fixture (the open's completion and the first
// read are timed blocks too).
void passRenderStereo(BlockTimes& times, double speed) {
    const Fixtures& f = fixtures();
    std::vector<float> out(2 * kBlock);
    const int32_t blocks = static_cast<int32_t>(f.frames() / speed / kBlock) - 4;
    times.beginPass(static_cast<size_t>(blocks));
    AdvancedAudioPlayer player(kRate, 0, 2, 0, 0.501f, 2.0f, false);
    player.playbackSpeed = speed;
    player.openMemoryObject(f.pluckObject);
    player.play();
    for (int32_t b = 0; b < blocks; ++b) {
        times.time([&] { player.renderStereo(out.data(), false, kBlock, 1.0f); });
        benchmark::DoNotOptimize(out.data());
    }
}

// The stretcher alone at 1.25 on frames converted beforehand: per 512 frames
// of output, push what it needs and pull 512.
void passStretcherAlone(BlockTimes& times, const std::vector<float>& input) {
    const Fixtures& f = fixtures();
    std::vector<float> out(2 * kBlock);
    const int32_t blocks = static_cast<int32_t>(f.frames() / 1.25 / kBlock) - 8;
    times.beginPass(static_cast<size_t>(blocks));
    Quarrytone::TimeStretcher stretcher(kRate, 0.501f);
    stretcher.stretchRate = 1.25f;
    int32_t position = 0;
    for (int32_t b = 0; b < blocks; ++b) {
        times.time([&] {
            while (stretcher.framesAvailable() < static_cast<int32_t>(kBlock) && position < f.frames()) {
                const int32_t n = std::min<int32_t>(static_cast<int32_t>(kBlock), f.frames() - position);
                stretcher.pushFrames(input.data() + 2 * static_cast<size_t>(position), n);
                position += n;
            }
            stretcher.pullFrames(out.data(), kBlock);
        });
        benchmark::DoNotOptimize(out.data());
    }
}

// Four stems: renderStems, the four outputs summed, the master chain.
void passRenderStems(BlockTimes& times, double speed) {
    Fixtures& f = fixtures();
    std::vector<float> buffers(4 * 2 * kBlock), mixed(2 * kBlock), mastered(2 * kBlock);
    float* outputs[4];
    for (int s = 0; s < 4; ++s) outputs[s] = buffers.data() + s * 2 * kBlock;
    const float volumes[4] = {1.0f, 0.9f, 0.8f, 0.7f};
    const int32_t blocks = static_cast<int32_t>(f.frames() / speed / kBlock) - 4;
    times.beginPass(static_cast<size_t>(blocks));
    AdvancedAudioPlayer player(kRate, 0, 2, 0, 0.501f, 2.0f, true);
    auto* pair = new qt::test::ScriptedPcmProviderPair();
    pair->objects.assign(f.stemObjects, f.stemObjects + 4);
    Quarrytone::playerEngineTestAccess::setStreamPair(player, pair);
    player.playbackSpeed = speed;
    player.open("stems");
    player.play();
    for (int32_t b = 0; b < blocks; ++b) {
        times.time([&] {
            player.renderStems(outputs, false, kBlock, volumes);
            Quarrytone::addFourBuffers(outputs[0], outputs[1], outputs[2], outputs[3], mixed.data(), 2 * kBlock);
            player.masterStems(mixed.data(), mastered.data(), kBlock, 0.8f);
        });
        benchmark::DoNotOptimize(mastered.data());
    }
}

// The peer of the stems rows: what the engine's own work is made of, without
// the engine. Four pairs through one stretcher at 1.25 (slices of converted
// frames, as the player hands them over), then a Compressor and a Limiter on
// their sum.
void passStemsPeer(BlockTimes& times, const std::vector<float> (&converted)[4]) {
    const Fixtures& f = fixtures();
    std::vector<float> stemOut(4 * 2 * kBlock), mixed(2 * kBlock), mastered(2 * kBlock);
    const int32_t blocks = static_cast<int32_t>(f.frames() / 1.25 / kBlock) - 8;
    constexpr int32_t kPiece = 640;  // about what one block needs at 1.25
    times.beginPass(static_cast<size_t>(blocks));
    Quarrytone::TimeStretcher stretcher(kRate, 0.501f);
    stretcher.setChannelPairs(4, true);
    stretcher.stretchRate = 1.25f;
    Quarrytone::Compressor compressor(kRate);
    Quarrytone::Limiter limiter(kRate);
    compressor.enabled = true;
    limiter.enabled = true;
    compressor.threshold = -12.0f;
    limiter.threshold = -3.0f;
    int32_t position = 0;
    for (int32_t b = 0; b < blocks; ++b) {
        times.time([&] {
            while (stretcher.framesAvailable() < static_cast<int32_t>(kBlock) && position < f.frames()) {
                const int32_t n = std::min(kPiece, f.frames() - position);
                Quarrytone::BufferSlice slice{{nullptr, nullptr, nullptr, nullptr}, 0, n, position, 0.0f};
                for (int s = 0; s < 4; ++s) {
                    slice.buffers[s] = BufferPool::acquire(static_cast<size_t>(n + 128) * 8);
                    std::memcpy(slice.buffers[s], converted[s].data() + 2 * static_cast<size_t>(position),
                                static_cast<size_t>(n) * 8);
                }
                stretcher.render(slice);
                position += n;
            }
            auto& list = stretcher.outputList;
            list.selectRange(0, kBlock);
            for (int s = 0; s < 4; ++s) {
                list.rewindRange();
                int32_t at = 0, n = 0;
                while (const float* piece = list.nextRangePiece(n, nullptr, s)) {
                    std::memcpy(stemOut.data() + s * 2 * kBlock + 2 * at, piece, static_cast<size_t>(n) * 8);
                    at += n;
                }
            }
            list.dropFront(kBlock);
            Quarrytone::addFourBuffers(stemOut.data(), stemOut.data() + 2 * kBlock, stemOut.data() + 4 * kBlock,
                                       stemOut.data() + 6 * kBlock, mixed.data(), 2 * kBlock);
            compressor.process(mixed.data(), mixed.data(), kBlock);
            limiter.process(mixed.data(), mastered.data(), kBlock);
        });
        benchmark::DoNotOptimize(mastered.data());
    }
}

// ---- rows ----------------------------------------------------------------------------

void BM_CopyLimit(benchmark::State& state) {
    if (!needFixtures(state)) return;
    BlockTimes times;
    for (auto _ : state) passCopyLimit(times);
    times.report(state);
}
BENCHMARK(BM_CopyLimit)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RenderStereo(benchmark::State& state) {
    if (!needFixtures(state)) return;
    BlockTimes times;
    for (auto _ : state) passRenderStereo(times, static_cast<double>(state.range(0)) / 100.0);
    times.report(state);
}
BENCHMARK(BM_RenderStereo)->Arg(100)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RenderStems(benchmark::State& state) {
    if (!needFixtures(state)) return;
    BlockTimes times;
    for (auto _ : state) passRenderStems(times, static_cast<double>(state.range(0)) / 100.0);
    times.report(state);
}
BENCHMARK(BM_RenderStems)->Arg(100)->Iterations(5)->Unit(benchmark::kMillisecond);

// The rows compared at 1.25 alternate pass by pass with the row they are
// measured against, so that the load of a shared machine falls on both alike.
// Counters alone_* (the stretcher alone) and player_* (renderStereo).
void BM_Speed125(benchmark::State& state) {
    if (!needFixtures(state)) return;
    const Fixtures& f = fixtures();
    std::vector<float> input(f.pluck.size());
    Quarrytone::int16ToFloat(f.pluck.data(), input.data(), static_cast<uint32_t>(f.frames()), 2);
    BlockTimes alone, player;
    for (auto _ : state) {
        passStretcherAlone(alone, input);
        passRenderStereo(player, 1.25);
    }
    alone.report(state, "alone_");
    player.report(state, "player_");
}
BENCHMARK(BM_Speed125)->Iterations(5)->Unit(benchmark::kMillisecond);

// Counters peer_* (the stretcher and effects without the player) and stems_*.
void BM_Stems125(benchmark::State& state) {
    if (!needFixtures(state)) return;
    const Fixtures& f = fixtures();
    std::vector<float> converted[4];
    for (int s = 0; s < 4; ++s) {
        converted[s].resize(f.stems[s].size());
        Quarrytone::int16ToFloat(f.stems[s].data(), converted[s].data(), static_cast<uint32_t>(f.frames()), 2);
    }
    BlockTimes peer, stems;
    for (auto _ : state) {
        passStemsPeer(peer, converted);
        passRenderStems(stems, 1.25);
    }
    peer.report(state, "peer_");
    stems.report(state, "stems_");
}
BENCHMARK(BM_Stems125)->Iterations(5)->Unit(benchmark::kMillisecond);

// Open to first audio, median of 20 opens.
void BM_OpenToFirstAudio(benchmark::State& state) {
    if (!needFixtures(state)) return;
    const Fixtures& f = fixtures();
    const bool measure = state.range(0) != 0;
    std::vector<float> out(2 * kBlock);
    std::vector<double> cpu;
    std::vector<double> calls;
    for (auto _ : state) {
        AdvancedAudioPlayer player(kRate, 0, 2, 0, 0.501f, 2.0f, false);
        for (int i = 0; i < 20; ++i) {
            const double start = threadSeconds();
            player.openMemoryObject(f.pluckObject, measure, measure);
            player.play();
            int n = 0;
            bool wrote = false;
            while (!wrote && n < 100) {
                wrote = player.renderStereo(out.data(), false, kBlock, 1.0f);
                ++n;
            }
            cpu.push_back((threadSeconds() - start) * 1e6);
            calls.push_back(n);
        }
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(calls.begin(), calls.end());
    state.counters["cpu_us"] = cpu[cpu.size() / 2];
    state.counters["calls"] = calls[calls.size() / 2];
    state.counters["worst_calls"] = calls.back();
}
BENCHMARK(BM_OpenToFirstAudio)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// control-call latency
//
// Each control call is timed on its own (steady clock, the clock's own cost
// subtracted) on a player playing the fixture:
//   BM_ControlCall/<call>               one thread posts batches of 200 calls and
//                                       renders one block between batches (not timed)
//   BM_ControlCallEightThreads/<call>   eight threads post, each sleeping about
//                                       50 us between calls, while one thread
//                                       renders blocks back to back
// Both report median_ns and p99_ns; the one-thread rows also the mean of calls
// timed a batch at a time (mean_ns, free of the clock's resolution), the
// threaded rows the share of calls refused because 256 commands were already
// waiting (refused_pct).

namespace {

using ControlCall = void (*)(AdvancedAudioPlayer&, uint32_t);

void callPlay(AdvancedAudioPlayer& p, uint32_t) { p.play(); }
void callPause(AdvancedAudioPlayer& p, uint32_t) { p.pause(0.0f, 0); }
void callSeekFraction(AdvancedAudioPlayer& p, uint32_t i) { p.seekFraction(static_cast<double>(i % 997) / 997.0); }
void callJumpToMs(AdvancedAudioPlayer& p, uint32_t i) { p.jumpToMs(static_cast<double>(i % 50000)); }
void callSetBackwards(AdvancedAudioPlayer& p, uint32_t i) { p.setBackwards((i & 1) != 0, 0); }

// The cost of reading the clock twice, which every timed call includes.
double clockOverheadNs() {
    std::vector<double> samples(20000);
    for (double& sample : samples) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = std::chrono::steady_clock::now();
        sample = std::chrono::duration<double, std::nano>(end - start).count();
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void reportLatency(benchmark::State& state, std::vector<double>& ns) {
    static const double overhead = clockOverheadNs();
    for (double& v : ns) v = std::max(0.0, v - overhead);
    std::sort(ns.begin(), ns.end());
    state.counters["median_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[static_cast<size_t>(0.99 * static_cast<double>(ns.size() - 1))];
    state.counters["clock_ns"] = overhead;
}

// A player playing the fixture, a few blocks in.
std::unique_ptr<AdvancedAudioPlayer> playingPlayer(std::vector<float>& out) {
    auto player = std::make_unique<AdvancedAudioPlayer>(kRate, 0, 2, 0, 0.501f, 2.0f, false);
    player->openMemoryObject(fixtures().pluckObject);
    player->play();
    for (int i = 0; i < 8; ++i) player->renderStereo(out.data(), false, kBlock, 1.0f);
    return player;
}

void BM_ControlCall(benchmark::State& state, ControlCall call) {
    if (!needFixtures(state)) return;
    std::vector<float> out(2 * kBlock);
    auto player = playingPlayer(out);
    constexpr int kBatches = 200;
    constexpr int kBatchCalls = 200;  // below the ring's 256 slots
    std::vector<double> ns;
    ns.reserve(kBatches * kBatchCalls);
    uint32_t index = 0;
    for (auto _ : state) {
        for (int batch = 0; batch < kBatches; ++batch) {
            for (int i = 0; i < kBatchCalls; ++i) {
                const auto start = std::chrono::steady_clock::now();
                call(*player, index++);
                const auto end = std::chrono::steady_clock::now();
                ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
            }
            player->renderStereo(out.data(), false, kBlock, 1.0f);  // takes the batch
        }
        // The same calls timed a batch at a time: a mean that does not depend
        // on the clock's resolution.
        double batchNs = 0.0;
        for (int batch = 0; batch < kBatches; ++batch) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatchCalls; ++i) call(*player, index++);
            const auto end = std::chrono::steady_clock::now();
            batchNs += std::chrono::duration<double, std::nano>(end - start).count();
            player->renderStereo(out.data(), false, kBlock, 1.0f);
        }
        state.counters["mean_ns"] = batchNs / (kBatches * kBatchCalls);
    }
    reportLatency(state, ns);
}

void BM_ControlCallEightThreads(benchmark::State& state, ControlCall call) {
    if (!needFixtures(state)) return;
    constexpr int kPosters = 8;
    constexpr int kCallsPerPoster = 10000;
    std::vector<float> out(2 * kBlock);
    auto player = playingPlayer(out);
    Quarrytone::playerSharedState& shared = Quarrytone::playerSharedStateTestAccess::shared(*player);
    std::vector<std::vector<double>> perThread(kPosters);
    uint32_t refusedBefore = 0;
    for (auto _ : state) {
        refusedBefore = shared.refusedCommands();
        std::atomic<int> running{kPosters};
        std::atomic<bool> go{false};
        std::thread renderer([&] {
            while (!go.load()) std::this_thread::yield();
            while (running.load() > 0) player->renderStereo(out.data(), false, kBlock, 1.0f);
        });
        std::vector<std::thread> posters;
        for (int t = 0; t < kPosters; ++t) {
            posters.emplace_back([&, t] {
                std::vector<double>& ns = perThread[t];
                ns.reserve(kCallsPerPoster);
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kCallsPerPoster; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    call(*player, static_cast<uint32_t>(t * kCallsPerPoster + i));
                    const auto end = std::chrono::steady_clock::now();
                    ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
                    // A control thread sleeps between calls.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                --running;
            });
        }
        go = true;
        for (std::thread& poster : posters) poster.join();
        renderer.join();
    }
    std::vector<double> all;
    for (const auto& ns : perThread) all.insert(all.end(), ns.begin(), ns.end());
    state.counters["refused_pct"] =
        100.0 * static_cast<double>(shared.refusedCommands() - refusedBefore) / static_cast<double>(all.size());
    reportLatency(state, all);
}

BENCHMARK_CAPTURE(BM_ControlCall, play, &callPlay)->Iterations(1);
BENCHMARK_CAPTURE(BM_ControlCall, pause, &callPause)->Iterations(1);
BENCHMARK_CAPTURE(BM_ControlCall, seekFraction, &callSeekFraction)->Iterations(1);
BENCHMARK_CAPTURE(BM_ControlCall, jumpToMs, &callJumpToMs)->Iterations(1);
BENCHMARK_CAPTURE(BM_ControlCall, setBackwards, &callSetBackwards)->Iterations(1);
BENCHMARK_CAPTURE(BM_ControlCallEightThreads, play, &callPlay)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlCallEightThreads, pause, &callPause)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlCallEightThreads, seekFraction, &callSeekFraction)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlCallEightThreads, jumpToMs, &callJumpToMs)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlCallEightThreads, setBackwards, &callSetBackwards)->Iterations(1)->UseRealTime();

}  // namespace
