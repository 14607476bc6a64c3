// DJ controls against the render thread: a control thread fires random jumps,
// loops, precaches, scratch moves, nudges and speed writes while the audio
// thread renders; every post is either taken by the engine or counted as
// refused, and the pool gets all its buffers back. A single-threaded pass
// proves that no render step that jumps, loops or precaches allocates once
// the lists have grown to their working size.

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "support/AllocationCounter.h"
#include "tests/kit/player/PlayerDjTestSupport.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;
using SharedAccess = Quarrytone::playerSharedStateTestAccess;

class PlayerDjConcurrency : public PlayerTest {};

// One random control call that claims exactly one ring slot (or is refused).
void randomCall(AdvancedAudioPlayer& player, std::mt19937& random) {
    const double ms = static_cast<double>(random() % 20000);
    switch (random() % 12) {
        case 0: player.jumpToMs(ms, random() % 8 == 0, random() % 2 == 0, random() % 2 == 0, random() % 2 == 0); break;
        case 1: player.precacheMs(ms, static_cast<uint8_t>(random() % 6 == 5 ? 255 : random() % 5)); break;
        case 2:
            // Always a valid range, with a jump, so that it posts.
            player.loopRangeMs(std::min(ms, 19000.0), std::min(ms, 19000.0) + 2.0 + random() % 900, true,
                               static_cast<uint8_t>(random() % 5), random() % 2 == 0, random() % 4, random() % 2 == 0,
                               random() % 2 == 0);
            break;
        case 3: player.leaveLoop(random() % 2 == 0); break;
        case 4: player.scratchMove((static_cast<double>(random() % 400) - 200.0) / 100.0, 0.5f); break;
        case 5: player.nudgeRate(0.1f, random() % 2 == 0, random() % 2 == 0, random() % 300); break;
        case 6: player.endNudge(); break;
        case 7: player.setBackwards(random() % 4 == 0); break;
        case 8: player.play(); break;
        case 9: player.playSynced(); break;
        case 10: player.pause(); break;
        default: player.playSyncedFromMs(ms); break;
    }
}

TEST_F(PlayerDjConcurrency, RandomDjCallsWhileRenderingThirtySeconds) {
    const int64_t baseline = poolBytesInUse();
    {
        DjPlayer p(20 * static_cast<int32_t>(kDjRate), 5);
        auto& shared = SharedAccess::shared(*p);
        p->trackBpm = 120.0;
        p->syncKind = 2;
        p->followBpm = 126.0;
        p->followMsSinceBeat = 100.0;
        p->followPhase = 0.25;
        p->followQuantum = 1.0;
        p->repeatAtEnd = true;
        const uint32_t claimsBefore = SharedAccess::writeCounter(shared) - shared.enginePosts();
        const uint32_t refusedBefore = shared.refusedCommands();

        std::atomic<bool> controlDone{false};
        std::atomic<int64_t> renderedFrames{0};
        std::atomic<int64_t> nonFinite{0};
        std::thread renderer([&] {
            std::vector<float> block(2 * 4096);
            std::mt19937 random(99u);
            // However slowly either thread runs: until the control thread is
            // done and at least 30 s of output have been rendered.
            while (!controlDone.load() || renderedFrames.load() < 30 * static_cast<int64_t>(kDjRate)) {
                const uint32_t frames = random() % 4 == 0 ? 64u + random() % 4032 : kBlock;
                if (p->renderStereo(block.data(), false, frames, 1.0f)) {
                    for (uint32_t i = 0; i < 2 * frames; ++i) {
                        if (!std::isfinite(block[i])) nonFinite.fetch_add(1);
                    }
                }
                renderedFrames.fetch_add(frames);
            }
        });

        int attempts = 0;
        std::thread control([&] {
            std::mt19937 random(2026u);
            for (int i = 0; i < 20000; ++i) {
                if (random() % 8 == 0) {
                    p->playbackSpeed = 0.8 + (random() % 50) / 100.0;
                    p->stretchEnabled = random() % 2 == 0;
                    p->syncKind = static_cast<int32_t>(random() % 3);
                    continue;
                }
                randomCall(*p, random);
                ++attempts;
                if (i % 16 == 0) std::this_thread::yield();
            }
            // The last word on the speed: tempo sync at 126 over 120.
            p->syncKind = 1;
            controlDone.store(true);
        });
        control.join();
        renderer.join();
        EXPECT_GE(renderedFrames.load(), 30 * static_cast<int64_t>(kDjRate));
        EXPECT_EQ(nonFinite.load(), 0);

        // Quiet blocks take what is left in the ring.
        p->play();
        ++attempts;
        for (int i = 0; i < 20; ++i) render(*p);
        const uint32_t claims = SharedAccess::writeCounter(shared) - shared.enginePosts() - claimsBefore;
        const uint32_t refused = shared.refusedCommands() - refusedBefore;
        EXPECT_EQ(static_cast<int64_t>(claims) + refused, attempts);
        EXPECT_EQ(SharedAccess::consumed(shared), SharedAccess::writeCounter(shared));

        // Tempo sync has the setting and the applied speed agree.
        EXPECT_NEAR(Access::appliedSpeed(*p), 126.0 / 120.0, 1e-12);
        EXPECT_EQ(static_cast<double>(p->playbackSpeed), Access::appliedSpeed(*p));
        EXPECT_TRUE(std::isfinite(p->renderedPositionMs()));
    }
    EXPECT_EQ(poolBytesInUse(), baseline);
}

class PlayerJumpAllocation : public PlayerTest {};

// After a warm-up pass over the same calls, render steps that jump (cached
// and not), loop, wrap and precache allocate nothing.
TEST_F(PlayerJumpAllocation, RenderStepsThatJumpLoopAndPrecacheAllocateNothing) {
    DjPlayer p(20 * static_cast<int32_t>(kDjRate), 5);
    p->trackBpm = 120.0;
    p.start();
    std::vector<float> block(2 * kBlock);
    // The control calls in between allocate nothing either, so one scope
    // covers the pass.
    auto pass = [&] {
        AllocationScope scope;
        auto step = [&] { p->renderStereo(block.data(), false, kBlock, 1.0f); };
        for (int point = 0; point < 5; ++point) p->precacheMs(2000.0 + 3000.0 * point, static_cast<uint8_t>(point));
        for (int i = 0; i < 8; ++i) step();
        for (int round = 0; round < 4; ++round) {
            p->jumpToMs(2000.0 + 3000.0 * round);  // cached
            step();
            p->jumpToMs(1500.0 + 4100.0 * round);  // not cached
            step();
            step();
            p->loopFromMs(1500.0 + 4100.0 * round, 250.0, true, 255, false, 2);
            for (int i = 0; i < 60; ++i) step();
            p->loopRangeMs(800.0, 1300.0, true);
            for (int i = 0; i < 60; ++i) step();
            p->leaveLoop();
            step();
        }
        return scope.count();
    };
    pass();
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(p->isPlaybackOn());
}

}  // namespace
