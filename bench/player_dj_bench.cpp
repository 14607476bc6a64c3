// The DJ controls' costs (scripts/bench-player-dj runs this and prints one
// table with the ratios).
//
// Render cost: CPU time of the rendering thread per second of audio, best of
// five passes of 60 s each, on QT_DJ_FIXTURE (5 minutes of 44.1 kHz 16-bit
// stereo, pink noise and 120 BPM clicks, held in a complete MemoryAudio),
// output 44.1 kHz in 512-frame blocks. Counter core_pct: % of one core.
//   BM_Plain            speed 1
//   BM_Loop             a 1-beat loop for 30 s, then a 1/16-beat loop (a wrap
//                       every 2.7 blocks), its points cached
//   BM_Sync/0           a 126 BPM track following 120 BPM (node mode), stretching off
//   BM_Sync/1           the same with stretching on, pass by pass in turn with
//                       the stretcher alone (turn_core_pct)
//   BM_CommandScratch   scratchMove, the velocity swept between -2 and 2
//   BM_JogScratch       turnPlatter on a touched wheel at a changing rate
//   BM_Brake            pause(2, 0), then play, repeated
//   BM_StretcherAlone   TimeStretcher push/pull at 0.95 on the same frames
//   BM_RubberBand       the outside peer: real-time mode, time ratio 1/0.95,
//                       the same 512-frame blocks
//
// Jump latency, in output frames from the post to the first block that starts
// at the target (counters median_frames, p99_frames, worst_frames, and for the
// cached row the cost of a jumping step against an ordinary one):
//   BM_JumpCached       1000 random jumps among 5 numbered cached points
//   BM_JumpUncached     1000 random jumps to points not held, memory pair
//   BM_JumpThreaded     200 random jumps on QT_DJ_WAV (a 5-minute WAV file)
//                       through the threaded pair, bufferSeconds 2, rendered at
//                       real-time pace

#include <benchmark/benchmark.h>

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/foundation/BufferPool.h"
#include "kit/foundation/BufferSliceList.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/timestretch/TimeStretcher.h"
#include "support/BenchSupport.h"

namespace {

using Quarrytone::AdvancedAudioPlayer;
using Quarrytone::MemoryAudio;
using qt::bench::threadSeconds;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kBlock = 512;
constexpr double kBlockMs = 1000.0 * kBlock / kRate;
constexpr double kPassSeconds = 60.0;
constexpr int kPasses = 5;

const std::vector<int16_t>& fixture() {
    static const std::vector<int16_t> samples = [] {
        std::vector<int16_t> s;
        const char* path = std::getenv("QT_DJ_FIXTURE");
        if (path == nullptr) return s;
        FILE* file = std::fopen(path, "rb");
        if (file == nullptr) return s;
        std::fseek(file, 0, SEEK_END);
        const long bytes = std::ftell(file);
        std::fseek(file, 0, SEEK_SET);
        s.resize(static_cast<size_t>(bytes / 4) * 2);
        s.resize(std::fread(s.data(), 4, s.size() / 2, file) * 2);
        std::fclose(file);
        return s;
    }();
    return samples;
}

bool haveFixture(benchmark::State& state) {
    if (fixture().size() >= 2 * static_cast<size_t>(kRate) * 70) return true;
    state.SkipWithError("QT_DJ_FIXTURE: at least 70 s of 44.1 kHz 16-bit stereo needed");
    return false;
}

// A player on the fixture, loaded and paused at 0.
struct DjPlayer {
    std::unique_ptr<AdvancedAudioPlayer> player;
    MemoryAudio* object = nullptr;
    std::vector<float> buffer = std::vector<float>(2 * kBlock);

    explicit DjPlayer(uint8_t cachedPoints = 5) {
        const std::vector<int16_t>& s = fixture();
        const auto frames = static_cast<uint32_t>(s.size() / 2);
        void* data = std::malloc(s.size() * 2 + 4);
        std::memcpy(data, s.data(), s.size() * 2);
        object = MemoryAudio::create(1, kRate, frames, true);
        MemoryAudio::append(object, data, frames);
        player = std::make_unique<AdvancedAudioPlayer>(kRate, cachedPoints, 2, 0, 0.501f, 2.0f, false);
        player->openMemoryObject(object);
        render();
    }
    ~DjPlayer() {
        player.reset();
        MemoryAudio::releaseAndFree(object);
    }
    bool render() { return player->renderStereo(buffer.data(), false, kBlock, 1.0f); }
};

// Runs `pass` (which renders kPassSeconds of audio) kPasses times, each on a
// fresh player made by `setUp`, and reports the best pass's CPU per second.
// `inTurn`, when given, is another row's pass (returning its CPU per second)
// run before each of these, so that both see the same machine; its best is
// reported as turn_core_pct.
template <typename SetUp, typename Pass, typename InTurn>
void measurePasses(benchmark::State& state, SetUp setUp, Pass pass, InTurn inTurn) {
    double best = 1e9;
    double bestInTurn = 1e9;
    for (auto _ : state) {
        for (int i = 0; i < kPasses; ++i) {
            bestInTurn = std::min(bestInTurn, inTurn());
            DjPlayer p;
            setUp(p);
            const double start = threadSeconds();
            pass(p);
            best = std::min(best, (threadSeconds() - start) / kPassSeconds);
        }
    }
    state.counters["core_pct"] = 100.0 * best;
    state.counters["realtime_x"] = 1.0 / best;
    if (bestInTurn < 1e9) state.counters["turn_core_pct"] = 100.0 * bestInTurn;
}

template <typename SetUp, typename Pass>
void measurePasses(benchmark::State& state, SetUp setUp, Pass pass) {
    measurePasses(state, setUp, pass, [] { return 1e9; });
}

double stretcherAlonePass();

constexpr int kPassBlocks = static_cast<int>(kPassSeconds * kRate / kBlock);

void BM_Plain(benchmark::State& state) {
    if (!haveFixture(state)) return;
    measurePasses(
        state, [](DjPlayer& p) { p.player->play(); },
        [](DjPlayer& p) {
            for (int i = 0; i < kPassBlocks; ++i) p.render();
        });
}

void BM_Loop(benchmark::State& state) {
    if (!haveFixture(state)) return;
    measurePasses(
        state,
        [](DjPlayer& p) {
            p.player->trackBpm = 120.0;
            p.player->precacheMs(10000.0, 1);
            p.player->precacheMs(20000.0, 2);
            for (int i = 0; i < 8; ++i) p.render();
            p.player->play();
        },
        [](DjPlayer& p) {
            p.player->loopFromMs(10000.0, 500.0, true, 1);
            for (int i = 0; i < kPassBlocks / 2; ++i) p.render();
            p.player->loopFromMs(20000.0, 500.0 / 16.0, true, 2);
            for (int i = kPassBlocks / 2; i < kPassBlocks; ++i) p.render();
        });
}

void BM_Sync(benchmark::State& state) {
    if (!haveFixture(state)) return;
    const bool stretch = state.range(0) != 0;
    measurePasses(
        state,
        [stretch](DjPlayer& p) {
            p.player->trackBpm = 126.0;
            p.player->stretchEnabled = stretch;
            p.player->syncKind = 2;
            p.player->followBpm = 120.0;
            p.player->followMsSinceBeat = 0.0;
            p.player->playSynced();
        },
        [](DjPlayer& p) {
            for (int i = 0; i < kPassBlocks; ++i) {
                // The source: 120 BPM from its grid at 0.
                p.player->followMsSinceBeat = std::fmod(i * kBlockMs, 500.0);
                p.render();
            }
        },
        [stretch] { return stretch ? stretcherAlonePass() : 1e9; });
}

void BM_CommandScratch(benchmark::State& state) {
    if (!haveFixture(state)) return;
    measurePasses(
        state,
        [](DjPlayer& p) {
            p.player->jumpToMs(60000.0);
            p.player->play();
            for (int i = 0; i < 4; ++i) p.render();
            p.player->beginScratch(0, false);
        },
        [](DjPlayer& p) {
            for (int i = 0; i < kPassBlocks; ++i) {
                p.player->scratchMove(2.0 * std::sin(i * 0.01), 0.5f);
                p.render();
            }
        });
}

void BM_JogScratch(benchmark::State& state) {
    if (!haveFixture(state)) return;
    measurePasses(
        state,
        [](DjPlayer& p) {
            p.player->jumpToMs(60000.0);
            p.player->play();
            for (int i = 0; i < 4; ++i) p.render();
            p.player->touchPlatter(600, 0, 0);
        },
        [](DjPlayer& p) {
            for (int i = 0; i < kPassBlocks; ++i) {
                p.player->turnPlatter(static_cast<int32_t>(std::lround(12.0 * std::sin(i * 0.013))), false, 0.0f, 0,
                                      false);
                p.render();
            }
        });
}

void BM_Brake(benchmark::State& state) {
    if (!haveFixture(state)) return;
    measurePasses(
        state, [](DjPlayer& p) { p.player->play(); },
        [](DjPlayer& p) {
            for (int i = 0; i < kPassBlocks; ++i) {
                // A 1 s brake, 1 s stopped, 1 s playing.
                const int phase = i % 258;
                if (phase == 0) p.player->pause(2.0f, 0);
                if (phase == 172) p.player->play();
                p.render();
            }
        });
}

// The fixture as float frames, for the stretcher rows.
const std::vector<float>& floatFrames() {
    static const std::vector<float> frames = [] {
        const std::vector<int16_t>& s = fixture();
        const size_t n = std::min(s.size(), static_cast<size_t>(2 * kPassSeconds * kRate));
        std::vector<float> f(n);
        for (size_t i = 0; i < n; ++i) f[i] = static_cast<float>(s[i]) * (1.0f / 32767.0f);
        return f;
    }();
    return frames;
}

// One pass of the stretcher alone; CPU per second of its output.
double stretcherAlonePass() {
    const std::vector<float>& in = floatFrames();
    const auto frames = static_cast<int64_t>(in.size() / 2);
    static std::vector<float> out(2 * 8192);
    Quarrytone::TimeStretcher stretcher(kRate, 0.501f);
    stretcher.stretchRate = 0.95f;
    const double start = threadSeconds();
    int64_t produced = 0;
    for (int64_t done = 0; done < frames; done += kBlock) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kBlock, frames - done));
        stretcher.pushFrames(in.data() + 2 * done, n);
        const int32_t available = std::min(stretcher.framesAvailable(), 8192);
        if (available > 0 && stretcher.pullFrames(out.data(), available)) produced += available;
    }
    benchmark::DoNotOptimize(produced);
    return (threadSeconds() - start) / (static_cast<double>(produced) / kRate);
}

void BM_StretcherAlone(benchmark::State& state) {
    if (!haveFixture(state)) return;
    double best = 1e9;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) best = std::min(best, stretcherAlonePass());
    }
    state.counters["core_pct"] = 100.0 * best;
    state.counters["realtime_x"] = 1.0 / best;
}

void BM_RubberBand(benchmark::State& state) {
    if (!haveFixture(state)) return;
    const std::vector<float>& in = floatFrames();
    const auto frames = static_cast<int64_t>(in.size() / 2);
    std::vector<float> planar[2];
    for (int c = 0; c < 2; ++c) {
        planar[c].resize(static_cast<size_t>(frames));
        for (int64_t i = 0; i < frames; ++i) planar[c][static_cast<size_t>(i)] = in[static_cast<size_t>(2 * i + c)];
    }
    std::vector<float> out[2] = {std::vector<float>(8192), std::vector<float>(8192)};
    double best = 1e9;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            using RB = RubberBand::RubberBandStretcher;
            RB stretcher(kRate, 2, RB::OptionProcessRealTime | RB::OptionThreadingNever, 1.0 / 0.95, 1.0);
            stretcher.setMaxProcessSize(kBlock);
            const double start = threadSeconds();
            int64_t produced = 0;
            for (int64_t done = 0; done < frames; done += kBlock) {
                const auto n = static_cast<size_t>(std::min<int64_t>(kBlock, frames - done));
                const float* blocks[2] = {planar[0].data() + done, planar[1].data() + done};
                stretcher.process(blocks, n, false);
                const int available = std::min(stretcher.available(), 8192);
                if (available > 0) {
                    float* targets[2] = {out[0].data(), out[1].data()};
                    produced += static_cast<int64_t>(stretcher.retrieve(targets, static_cast<size_t>(available)));
                }
            }
            best = std::min(best, (threadSeconds() - start) / (static_cast<double>(produced) / kRate));
        }
    }
    state.counters["core_pct"] = 100.0 * best;
    state.counters["realtime_x"] = 1.0 / best;
}

// ---- Jump latency ------------------------------------------------------------------

void reportLatency(benchmark::State& state, std::vector<double> frames) {
    if (frames.empty()) return;
    std::sort(frames.begin(), frames.end());
    state.counters["median_frames"] = frames[frames.size() / 2];
    state.counters["p99_frames"] = frames[std::min(frames.size() - 1, frames.size() * 99 / 100)];
    state.counters["worst_frames"] = frames.back();
    state.counters["jumps"] = static_cast<double>(frames.size());
}

// Blocks rendered after the post until one starts at `targetMs` (that block
// not counted), at most `limit`; -1 when none did. `pace` sleeps to real time.
template <typename Render>
int blocksUntilTarget(Render render, AdvancedAudioPlayer& player, double targetMs, int limit) {
    for (int blocks = 0; blocks < limit; ++blocks) {
        render();
        if (std::fabs(player.renderedPositionMs() - (targetMs + kBlockMs)) < 0.05) return blocks;
    }
    return -1;
}

void BM_JumpCached(benchmark::State& state) {
    if (!haveFixture(state)) return;
    std::vector<double> latencies;
    double jumpCpu = 0.0, plainCpu = 0.0;
    int jumps = 0, plainSteps = 0;
    for (auto _ : state) {
        DjPlayer p(5);
        const double points[5] = {20000.0, 65000.0, 110000.0, 170000.0, 240000.0};
        for (int i = 0; i < 5; ++i) p.player->precacheMs(points[i], static_cast<uint8_t>(i));
        for (int i = 0; i < 12; ++i) p.render();
        p.player->play();
        for (int i = 0; i < 4; ++i) p.render();
        std::mt19937 random(5);
        for (int n = 0; n < 1000; ++n) {
            const double target = points[random() % 5];
            p.player->jumpToMs(target);
            double start = threadSeconds();
            p.render();
            jumpCpu += threadSeconds() - start;
            ++jumps;
            const bool landed = std::fabs(p.player->renderedPositionMs() - (target + kBlockMs)) < 0.05;
            int extra = landed ? 0 : blocksUntilTarget([&] { p.render(); }, *p.player, target, 20);
            latencies.push_back(landed ? 0.0 : (extra < 0 ? 1e9 : (extra + 1) * static_cast<double>(kBlock)));
            for (int i = 0; i < 3; ++i) {
                start = threadSeconds();
                p.render();
                plainCpu += threadSeconds() - start;
                ++plainSteps;
            }
        }
    }
    reportLatency(state, latencies);
    state.counters["jump_step_us"] = 1e6 * jumpCpu / jumps;
    state.counters["plain_step_us"] = 1e6 * plainCpu / plainSteps;
}

void BM_JumpUncached(benchmark::State& state) {
    if (!haveFixture(state)) return;
    std::vector<double> latencies;
    for (auto _ : state) {
        DjPlayer p(5);
        p.player->play();
        for (int i = 0; i < 4; ++i) p.render();
        std::mt19937 random(7);
        for (int n = 0; n < 1000; ++n) {
            // Whole blocks of ms apart from anything held.
            const double target = 5000.0 + static_cast<double>(random() % 280000);
            p.player->jumpToMs(target);
            const int blocks = blocksUntilTarget([&] { p.render(); }, *p.player, target, 50);
            latencies.push_back(blocks < 0 ? 1e9 : blocks * static_cast<double>(kBlock));
            for (int i = 0; i < 2; ++i) p.render();
        }
    }
    reportLatency(state, latencies);
}

void BM_JumpThreaded(benchmark::State& state) {
    const char* path = std::getenv("QT_DJ_WAV");
    if (path == nullptr) {
        state.SkipWithError("QT_DJ_WAV not set");
        return;
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        AdvancedAudioPlayer player(kRate, 0, 2, 0, 0.501f, 2.0f, false);
        std::vector<float> buffer(2 * kBlock);
        player.open(path);
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * kBlock / kRate));
        auto render = [&] {
            next += period;
            std::this_thread::sleep_until(next);
            player.renderStereo(buffer.data(), false, kBlock, 1.0f);
        };
        bool loaded = false;
        for (int i = 0; i < 400 && !loaded; ++i) {
            render();
            const Quarrytone::playerEvent event = player.pollEvent();
            loaded = event == Quarrytone::playerEvent::loaded;
            if (event == Quarrytone::playerEvent::loadFailed) break;
        }
        if (!loaded) {
            state.SkipWithError(("QT_DJ_WAV did not load: error " + std::to_string(player.lastErrorCode())).c_str());
            return;
        }
        player.play();
        for (int i = 0; i < 200; ++i) render();
        std::mt19937 random(11);
        for (int n = 0; n < 200; ++n) {
            const double target = 5000.0 + static_cast<double>(random() % 280000);
            player.jumpToMs(target);
            const int blocks = blocksUntilTarget(render, player, target, 100);
            latencies.push_back(blocks < 0 ? 1e9 : blocks * static_cast<double>(kBlock));
            for (int i = 0; i < 8; ++i) render();
        }
    }
    reportLatency(state, latencies);
}

BENCHMARK(BM_Plain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sync)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandScratch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JogScratch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Brake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StretcherAlone)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RubberBand)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JumpCached)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JumpUncached)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JumpThreaded)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
