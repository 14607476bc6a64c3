#pragma once
// Shared pieces of the player node tests: the host's temporary folder, counter
// sources opened through memory URLs, and a block runner that tells what the
// node left in its bus.
//
// Counter source (tests/kit/player/PlayerTestSupport.h): frame n holds
// L = n & 0x7FFF and R = n >> 15. On a 48 kHz bus at speed 1 every audible frame
// after the 64-frame fade-in is the counter sample x 3.0518509e-05 exactly, so a
// block names the source frames it carries.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "extension/AdvancedAudioPlayerNode.h"
#include "extension/QuantizedAudioPlayerNode.h"
#include "kit/player/playerEngine.h"
#include "loomwire/LoomwireSDK.h"
#include "support/TestPaths.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/player/PlayerSharedStateTestAccess.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/support/WaitFor.h"

namespace qt::test {

using loomwire::extensions::quarrytone::AdvancedAudioPlayerNode;
using loomwire::extensions::quarrytone::QuantizedAudioPlayerNode;

// Gives the host value "tempDirPath" a fresh folder of the calling test.
inline std::string giveTemporaryFolder() {
    const std::string folder = scratchDir().string();
    loomwire::Loomwire::setValue("loomwire", "tempDirPath", folder);
    return folder;
}

// A complete counter object and its "memory://raw_pcm_16." URL. Declare it before
// the node that plays it, so that the node (and its reader) goes first.
struct CounterSource {
    Quarrytone::MemoryAudio* object;
    std::string url;

    explicit CounterSource(int32_t frames, uint32_t rate = kRate)
        : object(makeCounter(frames, rate)), url(memoryUrl("memory://raw_pcm_16.", object)) {}
    ~CounterSource() { dropObject(object); }
    CounterSource(const CounterSource&) = delete;
    CounterSource& operator=(const CounterSource&) = delete;
};

// What one produce call left in a stereo bus.
struct NodeBlock {
    bool returned = false;
    std::vector<float> left, right;

    size_t frames() const { return left.size(); }
    bool silent() const {
        for (size_t i = 0; i < left.size(); ++i)
            if (left[i] != 0.0f || right[i] != 0.0f) return false;
        return true;
    }
    int64_t frame(size_t i) const { return recoverFrame(left[i], right[i]); }
};

// Runs one block through `node` into a planar bus of `channels` x `frames`,
// prefilled with `fill` so that a bus left alone shows.
inline NodeBlock produceBlock(AdvancedAudioPlayerNode& node, uint32_t frames = kBlock, uint32_t rate = kRate,
                              uint32_t channels = 2, float fill = 0.25f) {
    PlanarBlock bus(channels, frames, rate);
    for (auto& channel : bus.samples) std::fill(channel.begin(), channel.end(), fill);
    loomwire::AudioBus out(&bus.buffer);
    NodeBlock block;
    block.returned = node.produce(out);
    block.left = bus.channel(0);
    block.right = channels > 1 ? bus.channel(1) : bus.channel(0);
    return block;
}

// Waits until no reader thread works for the node's kit player, so that the
// next block takes every read asked for so far (AdvancedAudioPlayer::isReading).
inline void waitForReads(AdvancedAudioPlayerNode& node) {
    EXPECT_TRUE(waitUntil([&] { return !node.kitPlayer().isReading(); })) << "a reader thread hangs";
}

// One block once the reader threads have delivered everything asked for: what
// it carries does not depend on how the threads were scheduled.
inline NodeBlock produceWhenRead(AdvancedAudioPlayerNode& node, uint32_t frames = kBlock) {
    waitForReads(node);
    return produceBlock(node, frames);
}

// Produces blocks, each once the reader threads are idle, until one is not
// silent (at most `limit`); that block, or an empty one.
inline NodeBlock produceUntilAudible(AdvancedAudioPlayerNode& node, int limit = 40, uint32_t frames = kBlock) {
    for (int i = 0; i < limit; ++i) {
        NodeBlock block = produceWhenRead(node, frames);
        if (!block.silent()) return block;
    }
    return NodeBlock{};
}

// Produces blocks, each once the reader threads are idle, until the node's
// open has ended; the events polled on the way, the last of them 10 (loaded)
// or 2 (loadFailed) unless the open hangs. Only the hang guard bounds it.
inline std::vector<int> produceUntilOpenEnds(AdvancedAudioPlayerNode& node) {
    std::vector<int> events;
    waitUntil([&] {
        if (node.kitPlayer().isReading()) return false;
        produceBlock(node);
        for (int event; (event = node.pollEvent()) != 0;) {
            events.push_back(event);
            if (event == 10 || event == 2) return true;
        }
        return false;
    });
    return events;
}

// Frames [from, from + count) of `block` carry counter frames first, first + 1, ... exactly.
inline ::testing::AssertionResult carriesCounter(const NodeBlock& block, size_t from, size_t count, int64_t first) {
    if (from + count > block.frames()) return ::testing::AssertionFailure() << "the block is too short";
    for (size_t i = 0; i < count; ++i) {
        const int64_t n = first + static_cast<int64_t>(i);
        if (block.left[from + i] != counterSample(counterLeft(n)) ||
            block.right[from + i] != counterSample(counterRight(n)))
            return ::testing::AssertionFailure() << "frame " << from + i << " holds " << block.frame(from + i)
                                                 << ", expected counter " << n;
    }
    return ::testing::AssertionSuccess();
}

// Frames [0, 64) of `block` are counter frames first.. under the kit's fade-in.
inline ::testing::AssertionResult fadesInCounter(const NodeBlock& block, int64_t first) {
    for (size_t i = 0; i < 64; ++i) {
        const int64_t n = first + static_cast<int64_t>(i);
        if (block.left[i] != counterSample(counterLeft(n)) * Quarrytone::kFadeTable[i] ||
            block.right[i] != counterSample(counterRight(n)) * Quarrytone::kFadeTable[i])
            return ::testing::AssertionFailure() << "fade-in frame " << i << " is " << block.left[i];
    }
    return ::testing::AssertionSuccess();
}

// The kit player's shared block, whose published values the tests write.
inline Quarrytone::playerSharedState& sharedOf(AdvancedAudioPlayerNode& node) {
    return Quarrytone::playerSharedStateTestAccess::shared(node.kitPlayer());
}

// Fixture: a warmed pool and a temporary folder of the test's own.
class PlayerNodeTest : public PlayerTest {
protected:
    void SetUp() override { giveTemporaryFolder(); }
};

}  // namespace qt::test
