#pragma once
// What the DJ-control tests share: the counter at 44.1 kHz (so that 0.3 beat
// at 120 BPM is a whole 6615 frames), players with the nodes' arguments, the
// follow values copied from a source player, output streams, and the fade
// formulas evaluated in float as the engine evaluates them.

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/player/playerEngine.h"
#include "tests/kit/player/PlayerTestSupport.h"

namespace qt::test {

inline constexpr uint32_t kDjRate = 44100;

// The nodes' player at 44.1 kHz: (rate, cached points, buffer seconds, 0, 0.501, 2.0, false).
inline std::unique_ptr<AdvancedAudioPlayer> makeDjPlayer(uint8_t cachedPoints = 0, uint32_t bufferSeconds = 2,
                                                         uint32_t rate = kDjRate) {
    return std::make_unique<AdvancedAudioPlayer>(rate, cachedPoints, bufferSeconds, 0, 0.501f, 2.0f, false);
}

// A loaded counter player, paused at 0 with its first read taken.
struct DjPlayer {
    std::unique_ptr<AdvancedAudioPlayer> player;
    MemoryAudio* object;

    explicit DjPlayer(int32_t frames = 20 * static_cast<int32_t>(kDjRate), uint8_t cachedPoints = 0,
                      uint32_t bufferSeconds = 2, uint32_t outputRate = kDjRate, uint32_t sourceRate = kDjRate)
        : player(makeDjPlayer(cachedPoints, bufferSeconds, outputRate)), object(makeCounter(frames, sourceRate)) {
        EXPECT_TRUE(openAndComplete(*player, object));
        render(*player);
    }
    ~DjPlayer() {
        player.reset();
        dropObject(object);
    }
    AdvancedAudioPlayer& operator*() { return *player; }
    AdvancedAudioPlayer* operator->() { return player.get(); }

    // Plays from the present position until the first audible block is out.
    Block start(uint32_t frames = kBlock) {
        player->play();
        return renderUntilAudio(*player, 20, frames);
    }
};

// "Node mode": tempo and ms since beat. "Phase mode" adds phase and quantum.
inline void copyFollow(const AdvancedAudioPlayer& source, AdvancedAudioPlayer& target, bool phaseMode) {
    target.followBpm = source.effectiveBpm();
    target.followMsSinceBeat = source.msSinceBeat();
    if (phaseMode) {
        target.followPhase = source.quantumPhase();
        target.followQuantum = source.currentQuantumBeats();
    }
}

// Rendered blocks joined into one stream; blocks without audio count as zeros.
struct Stream {
    std::vector<float> samples;  // interleaved stereo
    size_t frames() const { return samples.size() / 2; }
    float left(size_t i) const { return samples[2 * i]; }
    float right(size_t i) const { return samples[2 * i + 1]; }
    int64_t frame(size_t i) const { return recoverFrame(left(i), right(i)); }
    void add(const Block& block) { samples.insert(samples.end(), block.samples.begin(), block.samples.end()); }
};

inline const float* fadeIn() { return Quarrytone::kFadeTable; }
inline const float* fadeOut() { return Quarrytone::kFadeTable + 64; }

// Frame i (0..63) of a crossfade from the held frame into counter frame n.
inline float crossfadeLeft(int64_t n, size_t i, float held) {
    return counterSample(counterLeft(n)) * fadeIn()[i] + held * fadeOut()[i];
}
inline float crossfadeRight(int64_t n, size_t i, float held) {
    return counterSample(counterRight(n)) * fadeIn()[i] + held * fadeOut()[i];
}

// Frames [from, from + 64) crossfade from (heldLeft, heldRight) into counter
// frames first, first + 1, ...
inline ::testing::AssertionResult crossfadesInto(const Block& block, size_t from, int64_t first, float heldLeft,
                                                 float heldRight) {
    for (size_t i = 0; i < 64; ++i) {
        const int64_t n = first + static_cast<int64_t>(i);
        if (block.left(from + i) != crossfadeLeft(n, i, heldLeft) ||
            block.right(from + i) != crossfadeRight(n, i, heldRight)) {
            return ::testing::AssertionFailure() << "crossfade frame " << i << " is (" << block.left(from + i) << ", "
                                                 << block.right(from + i) << "), expected counter " << n;
        }
    }
    return ::testing::AssertionSuccess();
}

// Frames [from, from + 64) hold counter frames first.. faded in.
inline ::testing::AssertionResult fadesInto(const Block& block, size_t from, int64_t first) {
    for (size_t i = 0; i < 64; ++i) {
        const int64_t n = first + static_cast<int64_t>(i);
        if (block.left(from + i) != counterSample(counterLeft(n)) * fadeIn()[i] ||
            block.right(from + i) != counterSample(counterRight(n)) * fadeIn()[i]) {
            return ::testing::AssertionFailure() << "fade-in frame " << i << " is " << block.left(from + i)
                                                 << ", expected counter " << n;
        }
    }
    return ::testing::AssertionSuccess();
}

// Frame k (1..z) after a wrap: the new frame declicked from the last one before it.
inline float declicked(float fresh, float last, int32_t k, int32_t z) {
    const float w = static_cast<float>(k) / static_cast<float>(z);
    return fresh * w + last * (1.0f - w);
}

}  // namespace qt::test
