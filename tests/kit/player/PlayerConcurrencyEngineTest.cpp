// The engine against other threads: one thread renders (and masters the
// stems after every block) while control threads open sources, move the
// transport, write every setting and read every getter; and a host thread
// appends blocks to an object while it plays. Each runs for a number of blocks,
// not a time, and the threads keep pace through conditions, so a loaded machine
// makes them slower, never different.

#include <algorithm>
#include <atomic>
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

constexpr int64_t kRounds = 4000;

TEST_F(PlayerConcurrencyEngine, RenderAndMasteringAgainstControlThreads) {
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
            for (int64_t call = 0; !stop.load(); ++call) {
                // At most one call per rendered block from each thread, so that
                // sources play between the opens.
                waitUntil([&] { return stop.load() || blocks.load() >= call; });
                if (stop.load()) break;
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

    // Enough blocks for every kind of call to meet every kind of render step,
    // and some audio between the opens.
    EXPECT_TRUE(waitUntil([&] { return blocks.load() >= kRounds && audible.load() > 0; }));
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
    constexpr int64_t kAhead = 2 * kRate;  // what the player may read ahead of its position
    auto player = makePlayer();
    MemoryAudio* object = makeGrowingCounter(kAppend);
    MemoryAudio::setSize(object, kTotal);
    ASSERT_TRUE(openAndComplete(*player, object));
    player->play();

    // The host appends while the player reads the object, at most a little
    // more than a read-ahead in front of the played frames, so that the two
    // overlap all the way; the render thread waits while the next read-ahead
    // is not all there.
    std::atomic<int64_t> written{kAppend};
    std::atomic<int64_t> next{0};  // the counter frame the next full block starts with
    std::atomic<bool> stop{false};  // the render side gave up
    std::thread writer([&] {
        for (int32_t at = kAppend; at < kTotal && !stop.load(); at += kAppend) {
            waitUntil([&] { return stop.load() || at < next.load() + kAhead + 2 * kAppend; });
            MemoryAudio::append(object, counterBlock(at, kAppend), kAppend);
            written.store(at + kAppend);
        }
        MemoryAudio::markComplete(object);
    });

    // Every audible block continues the counter where the last one stopped:
    // no frame is lost or repeated.
    int full = 0, shortBlocks = 0, silentBlocks = 0;
    while (next.load() < kTotal - static_cast<int64_t>(kBlock)) {
        if (!waitUntil([&] { return written.load() >= std::min<int64_t>(kTotal, next.load() + kAhead); })) {
            ADD_FAILURE() << "the writer hangs at " << written.load();
            break;
        }
        const Block block = render(*player);
        if (!block.wrote) {
            // The first read after play comes with the second block.
            if (++silentBlocks < 20) continue;
            ADD_FAILURE() << "no audio at " << next.load();
            break;
        }
        if (holdsCounter(block, 64, kBlock - 64, next.load() + 64)) {
            next += kBlock;
            ++full;
        } else if (++shortBlocks >= 20) {
            ADD_FAILURE() << "the counter broke off at " << next.load();
            break;
        }
    }
    stop.store(true);
    writer.join();
    EXPECT_GE(next.load(), kTotal - static_cast<int64_t>(kBlock));
    EXPECT_GT(full, 900);
    EXPECT_EQ(shortBlocks, 0) << "the data was there in time";
    player.reset();
    dropObject(object);
}

}  // namespace
