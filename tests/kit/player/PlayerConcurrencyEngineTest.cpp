// The engine against other threads: one thread renders (and masters the
// stems after every block) while control threads open sources, move the
// transport, write every setting and read every getter; and a host thread
// appends blocks to an object while it plays. Each runs for a bounded time.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "kit/player/playerEngine.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;
using SharedAccess = Quarrytone::playerSharedStateTestAccess;

class PlayerConcurrencyEngine : public PlayerTest {};

TEST_F(PlayerConcurrencyEngine, RenderAndMasteringAgainstControlThreadsForTwoSeconds) {
    auto player = makePlayer(kRate, true);
    MemoryAudio* stereoA = makeCounter(20 * kRate);
    MemoryAudio* stereoB = makeCounter(3 * kRate, 44100);
    MemoryAudio* stems[4];
    for (int s = 0; s < 4; ++s) stems[s] = makeCounter(20 * kRate, kRate, s * 1000);
    auto* pair = new ScriptedPcmProviderPair();
    pair->objects.assign(stems, stems + 4);
    Access::setStreamPair(*player, pair);
    player->openMemoryObject(stereoA);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> audible{0};
    std::atomic<int64_t> badLocks{0};
    auto& shared = SharedAccess::shared(*player);

    std::thread renderer([&] {
        std::vector<float> buffers(4 * 2 * kBlock), mixed(2 * kBlock);
        float* outputs[4];
        for (int s = 0; s < 4; ++s) outputs[s] = buffers.data() + s * 2 * kBlock;
        const float volumes[4] = {1.0f, 0.8f, 0.6f, 0.4f};
        while (!stop.load()) {
            bool wrote = player->renderStereo(outputs[0], false, kBlock, 0.9f);
            if (!wrote) wrote = player->renderStems(outputs, false, kBlock, volumes);
            player->masterStems(outputs[0], mixed.data(), kBlock, 0.7f);
            if (SharedAccess::lock(shared) == Quarrytone::playerOpenLock::rendering) badLocks.fetch_add(1);
            blocks.fetch_add(1);
            if (wrote) audible.fetch_add(1);
        }
    });

    std::vector<std::thread> controls;
    for (int t = 0; t < 3; ++t) {
        controls.emplace_back([&, t] {
            std::mt19937 random(1234u + static_cast<unsigned>(t));
            double sink = 0.0;
            while (!stop.load()) {
                // Calls come at a human pace next to the render thread's blocks,
                // so that sources play between the opens.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                switch (random() % 16) {
                    case 0:
                        if (random() % 16 == 0) player->openMemoryObject(random() % 2 ? stereoA : stereoB);
                        break;
                    case 1:
                        if (random() % 16 == 0) player->open("scripted://stems");
                        break;
                    case 2: player->play(); break;
                    case 3: player->pause(); break;
                    case 4: player->seekFraction((random() % 100) / 100.0); break;
                    case 5: player->jumpToMs(static_cast<double>(random() % 15000), random() % 4 == 0); break;
                    case 6: player->setBackwards(random() % 3 == 0); break;
                    case 7:
                        player->playbackSpeed = 0.5 + (random() % 100) / 50.0;
                        player->stretchEnabled = random() % 4 != 0;
                        player->pitchCents = static_cast<int32_t>(random() % 1200) - 600;
                        break;
                    case 8:
                        player->trackBpm = 60.0 + random() % 120;
                        player->beatgridStartMs = random() % 1000;
                        player->quantumBeats = 1 + random() % 8;
                        player->formantAmount = (random() % 10) / 10.0f;
                        break;
                    case 9:
                        player->renderSampleRate = random() % 2 ? 48000u : 44100u;
                        player->repeatAtEnd = random() % 2 == 0;
                        player->forwardAtStart = random() % 2 == 0;
                        player->stretchSound = static_cast<uint8_t>(random() % 3);
                        break;
                    case 10:
                        player->foldDoubleHalfTempo = random() % 2 == 0;
                        player->syncKind = static_cast<int32_t>(random() % 3);
                        player->followBpm = 100.0 + random() % 40;
                        player->followMsSinceBeat = random() % 500;
                        player->followPhase = (random() % 100) / 100.0;
                        player->followQuantum = 1 + random() % 8;
                        player->hlsAutoSwitch = random() % 2 == 0;
                        player->hlsLiveOffsetSeconds = static_cast<uint8_t>(random() % 256);
                        player->hlsFailureLimit = static_cast<int32_t>(random() % 200);
                        player->hlsPrefetchSeconds = static_cast<int32_t>(random() % 100);
                        break;
                    default:
                        sink += player->positionMs() + player->durationMs() + player->displayPositionMs() +
                                player->positionFraction() + player->msSinceBeat() + player->quantumPhase() +
                                player->currentBeatInBar() + player->currentQuantumBeats() +
                                player->msToPendingStart() + player->bufferedStart() + player->bufferedEnd() +
                                player->bendRatio() + player->renderedPositionMs() + player->positionSeconds() +
                                player->durationSeconds() + player->leadingSilenceMs() + player->soundEndMs() +
                                player->jogMs() + player->syncOffsetMs() + player->effectiveBpm() +
                                player->phaseDistanceMs(0.5, 4.0) + player->downloadRate() +
                                player->lastErrorCode() + player->nearestBeatMs(1234.0, 0) +
                                player->beatInBar(777.0) + player->msIsInsideRange(500.0) + player->isLooping();
                        if (const char* path = player->downloadedFilePath()) sink += path[0];
                        sink += player->isPlaybackOn() + player->isBuffering() + player->isStems() +
                                player->isReverse() + player->isSlipping() + player->isScratching() +
                                player->takeEndOfFile() + static_cast<int>(player->pollEvent());
                        // Stem texts are published with `loaded` and rewritten by the
                        // next open's completion: they are read once things are quiet.
                        break;
                }
            }
            volatile double kept = sink;
            (void)kept;
        });
    }

    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop.store(true);
    renderer.join();
    for (auto& thread : controls) thread.join();
    EXPECT_GT(blocks.load(), 100);
    EXPECT_GT(audible.load(), 0) << blocks.load();
    EXPECT_EQ(badLocks.load(), 0);
    for (uint8_t s = 0; s < 5; ++s) {
        if (const char* name = player->stemName(s)) {
            EXPECT_LT(std::strlen(name), 128u);
        }
    }

    player.reset();
    dropObject(stereoA);
    dropObject(stereoB);
    for (MemoryAudio* object : stems) dropObject(object);
}

TEST_F(PlayerConcurrencyEngine, AnObjectGrowingWhileItPlaysComesOutWithoutGaps) {
    constexpr int32_t kTotal = 10 * static_cast<int32_t>(kRate);
    constexpr int32_t kAppend = 4800;
    auto player = makePlayer();
    MemoryAudio* object = makeGrowingCounter(kAppend);
    MemoryAudio::setSize(object, kTotal);
    ASSERT_TRUE(openAndComplete(*player, object));
    player->play();

    std::thread writer([&] {
        for (int32_t written = kAppend; written < kTotal; written += kAppend) {
            MemoryAudio::append(object, counterBlock(written, kAppend), kAppend);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        MemoryAudio::markComplete(object);
    });

    // Every audible block continues the counter where the last one stopped:
    // a block cut short by an underrun decays and the next one fades in at the
    // same frame, so no frame is lost or repeated.
    int64_t next = 0;
    int full = 0, shortBlocks = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (next < kTotal - static_cast<int64_t>(kBlock) && std::chrono::steady_clock::now() < deadline) {
        const Block block = render(*player);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!block.wrote) continue;
        if (holdsCounter(block, 64, kBlock - 64, next + 64)) {
            next += kBlock;
            ++full;
        } else {
            ++shortBlocks;
        }
    }
    writer.join();
    EXPECT_GE(next, kTotal - static_cast<int64_t>(kBlock));
    EXPECT_GT(full, 900);
    EXPECT_LT(shortBlocks, 20);
    player.reset();
    dropObject(object);
}

}  // namespace
