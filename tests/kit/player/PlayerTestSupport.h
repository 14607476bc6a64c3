#pragma once
// What the engine, provider and stems tests share: the counter source, the
// fixture player, a warmed-up pool and render helpers.
//
// Counter source: frame n holds L = n & 0x7FFF and R = n >> 15 (plus an offset
// per stem). With equal source and output rates, speed 1, 0 cents and volume 1
// the stretcher stays in Bypass and the resampler copies, so every output sample
// is the counter sample x 3.0518509e-05f exactly and frame numbers come back
// exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kit/foundation/BufferPool.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/playerSharedState.h"
#include "tests/kit/foundation/PoolTestSupport.h"
#include "tests/kit/player/PlayerEngineTestAccess.h"
#include "tests/support/WaitFor.h"

namespace qt::test {

using Quarrytone::AdvancedAudioPlayer;
using Quarrytone::MemoryAudio;
using Quarrytone::playerEngineTestAccess;
using Quarrytone::playerEvent;
using Quarrytone::playerSharedStateTestAccess;

inline constexpr float kSampleScale = 3.0518509e-05f;  // the resampler's 1/32767
inline constexpr uint32_t kRate = 48000;
inline constexpr uint32_t kBlock = 512;

inline int16_t counterLeft(int64_t n) { return static_cast<int16_t>(n & 0x7FFF); }
inline int16_t counterRight(int64_t n) { return static_cast<int16_t>(n >> 15); }

// The float a counter sample becomes on the copy path.
inline float counterSample(int16_t value) { return static_cast<float>(value) * kSampleScale; }

// The frame number a pair of output samples stands for (nearest).
inline int64_t recoverFrame(float left, float right) {
    return std::lround(left / kSampleScale) + (static_cast<int64_t>(std::lround(right / kSampleScale)) << 15);
}

// malloc'd counter frames [first, first + frames) + offset, for MemoryAudio::append.
inline int16_t* counterBlock(int64_t first, int32_t frames, int64_t offset = 0) {
    auto* block = static_cast<int16_t*>(std::malloc(static_cast<size_t>(frames) * 4 + 4));
    for (int32_t i = 0; i < frames; ++i) {
        block[2 * i] = counterLeft(first + i + offset);
        block[2 * i + 1] = counterRight(first + i + offset);
    }
    return block;
}

// A complete counter object of `frames` frames (count 1: the test's reference).
inline MemoryAudio* makeCounter(int32_t frames, uint32_t rate = kRate, int64_t offset = 0,
                                int64_t referenceCount = 1) {
    MemoryAudio* object = MemoryAudio::create(referenceCount, rate, frames, true);
    if (frames > 0) MemoryAudio::append(object, counterBlock(0, frames, offset), static_cast<uint64_t>(frames));
    return object;
}

// A growing object with `frames` counter frames so far, not complete.
inline MemoryAudio* makeGrowingCounter(int32_t frames, uint32_t rate = kRate) {
    MemoryAudio* object = MemoryAudio::create(1, rate, 0, false);
    if (frames > 0) MemoryAudio::append(object, counterBlock(0, frames), static_cast<uint64_t>(frames));
    return object;
}

// Drops the test's reference (frees the object once no reader holds it).
inline void dropObject(MemoryAudio* object) {
    if (object != nullptr) MemoryAudio::releaseAndFree(object);
}

// Bytes claimed from the pool's blocks.
inline int64_t poolBytesInUse() {
    int64_t sum = 0;
    for (int32_t k = 0; k < 64; ++k) sum += BufferPool::bytesUsed(0, k);
    return sum;
}

// The pool with its threads and its second block present, then idle: a cold
// pool under load drops frames. The second block comes from the pool's
// housekeeping thread, which adds one while less than 16 MiB are free, so the
// buffers are held until it has.
inline void warmPool() {
    useThreadedPool();
    std::vector<float*> held;
    const bool warm = waitUntil([&] {
        if (held.size() >= 24 && presentBlocks() >= 2) return true;
        if (float* buffer = BufferPool::acquire(1 << 20)) held.push_back(buffer);
        return false;
    });
    for (float* buffer : held) BufferPool::release(buffer);
    EXPECT_TRUE(warm) << "the pool's housekeeping thread never added a block";
}

// The nodes' player: (rate, 0, 2, 0, 0.501, 2.0, stems).
inline std::unique_ptr<AdvancedAudioPlayer> makePlayer(uint32_t rate = kRate, bool stems = false,
                                                       uint32_t bufferSeconds = 2) {
    return std::make_unique<AdvancedAudioPlayer>(rate, 0, bufferSeconds, 0, 0.501f, 2.0f, stems);
}

struct Block {
    bool wrote = false;
    std::vector<float> samples;  // interleaved stereo
    float left(size_t frame) const { return samples[2 * frame]; }
    float right(size_t frame) const { return samples[2 * frame + 1]; }
    int64_t frame(size_t i) const { return recoverFrame(left(i), right(i)); }
};

// One renderStereo call into a buffer prefilled with `fill`.
inline Block render(AdvancedAudioPlayer& player, uint32_t frames = kBlock, float volume = 1.0f,
                    bool mix = false, float fill = 0.0f) {
    Block block;
    block.samples.assign(2 * static_cast<size_t>(frames), fill);
    block.wrote = player.renderStereo(block.samples.data(), mix, frames, volume);
    return block;
}

// Opens `object` and runs the render call that completes the open; true when
// it loaded.
inline bool openAndComplete(AdvancedAudioPlayer& player, MemoryAudio* object) {
    player.openMemoryObject(object);
    render(player);
    return playerSharedStateTestAccess::shared(player).trackInfo.event() == playerEvent::loaded;
}

// Waits until no reader thread works for `player` (AdvancedAudioPlayer::isReading),
// so that the next render step takes every result asked for so far.
inline void waitForReads(const AdvancedAudioPlayer& player) {
    EXPECT_TRUE(waitUntil([&] { return !player.isReading(); })) << "a reader thread hangs";
}

// One render call once the reader threads have delivered everything asked
// for: what it renders does not depend on how the threads were scheduled.
inline Block renderWhenRead(AdvancedAudioPlayer& player, uint32_t frames = kBlock, float volume = 1.0f) {
    waitForReads(player);
    return render(player, frames, volume);
}

// Renders, each call once the reader threads are idle, until the open in
// progress has ended; its event (loaded or loadFailed), or none when it hangs.
// Opens of files end on the stream pair's worker threads, some calls after the
// open; no bound in time but the hang guard.
inline playerEvent renderUntilOpenEnds(AdvancedAudioPlayer& player) {
    auto& info = playerSharedStateTestAccess::shared(player).trackInfo;
    playerEvent event = playerEvent::none;
    waitUntil([&] {
        if (player.isReading()) return false;
        render(player);
        event = info.event();
        return event == playerEvent::loaded || event == playerEvent::loadFailed;
    });
    return event;
}

// Renders until a call writes audio (at most `limit` calls, each once the
// reader threads are idle); the writing block, or an empty one.
inline Block renderUntilAudio(AdvancedAudioPlayer& player, int limit = 20, uint32_t frames = kBlock) {
    for (int i = 0; i < limit; ++i) {
        Block block = renderWhenRead(player, frames);
        if (block.wrote) return block;
    }
    return Block{};
}

// The events a poller sees from an open on, which the player keeps latest
// only: when the open ends before the first poll, loadStarted and the end come
// as the end alone. So `events` begins with `ending` (loaded or loadFailed),
// or with loadStarted then `ending`.
template <typename Event>
::testing::AssertionResult beginsWithOpen(const std::vector<Event>& events, playerEvent ending) {
    const auto at = [&](size_t i) { return static_cast<int>(events[i]); };
    const int started = static_cast<int>(playerEvent::loadStarted), ended = static_cast<int>(ending);
    if (!events.empty() && at(0) == ended) return ::testing::AssertionSuccess();
    if (events.size() >= 2 && at(0) == started && at(1) == ended) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "events";
    for (size_t i = 0; i < events.size(); ++i) failure << " " << at(i);
    return failure << "; expected " << ended << " or " << started << " " << ended << " first";
}

// Expects frames [from, from + count) of `block` to hold counter frames
// first, first + 1, ... exactly.
inline ::testing::AssertionResult holdsCounter(const Block& block, size_t from, size_t count, int64_t first) {
    for (size_t i = 0; i < count; ++i) {
        const int64_t n = first + static_cast<int64_t>(i);
        if (block.left(from + i) != counterSample(counterLeft(n)) ||
            block.right(from + i) != counterSample(counterRight(n))) {
            return ::testing::AssertionFailure() << "frame " << from + i << " holds " << block.frame(from + i)
                                                 << " (" << block.left(from + i) << ", " << block.right(from + i)
                                                 << "), expected counter " << n;
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult allZero(const Block& block, size_t from, size_t count) {
    for (size_t i = 2 * from; i < 2 * (from + count); ++i) {
        if (block.samples[i] != 0.0f) {
            return ::testing::AssertionFailure() << "sample " << i << " is " << block.samples[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Test fixture: a warmed pool for the whole suite.
class PlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { warmPool(); }
};

}  // namespace qt::test
