// The output stage: the fade table, the fade helpers, and mix mode shaping only
// the player's own frames.

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "kit/player/playerEngine.h"
#include "tests/kit/player/PlayerTestSupport.h"

namespace {

using namespace qt::test;
using Quarrytone::kFadeTable;

TEST(PlayerOutputFades, TheTableIsSinAndCosSquaredRoundedToSixPlaces) {
    for (int i = 0; i < 64; ++i) {
        const double in = std::round(std::pow(std::sin(std::numbers::pi * i / 128.0), 2) * 1e6) / 1e6;
        EXPECT_EQ(kFadeTable[i], static_cast<float>(in)) << "fade-in " << i;
    }
    for (int j = 0; j < 63; ++j) {
        const double out = std::round(std::pow(std::cos(std::numbers::pi * j / 128.0), 2) * 1e6) / 1e6;
        EXPECT_EQ(kFadeTable[64 + j], static_cast<float>(out)) << "fade-out " << j;
    }
    EXPECT_EQ(kFadeTable[1], 0.000602f);
    EXPECT_EQ(kFadeTable[63], 0.999398f);
    EXPECT_EQ(kFadeTable[64], 1.0f);
    EXPECT_EQ(kFadeTable[127], 0.0f);
}

TEST(PlayerOutputFades, HelpersShapeSixtyFourFramesAndTheHeldFrame) {
    std::vector<float> frames(128, 0.5f);
    Quarrytone::fade64(frames.data(), true);
    EXPECT_EQ(frames[0], 0.0f);
    EXPECT_EQ(frames[127], 0.5f * kFadeTable[63]);
    frames.assign(128, 0.5f);
    Quarrytone::fade64(frames.data(), false);
    EXPECT_EQ(frames[1], 0.5f);
    EXPECT_EQ(frames[126], 0.0f);

    frames.assign(128, 0.25f);
    Quarrytone::crossfadeFromHeld64(frames.data(), 1.0f, -1.0f);
    EXPECT_EQ(frames[0], 1.0f);
    EXPECT_EQ(frames[1], -1.0f);
    EXPECT_EQ(frames[126], 0.25f * kFadeTable[63]);

    // Held values that are not finite decay as 0; mix adds, and both held values end at 0.
    float left = std::numeric_limits<float>::quiet_NaN();
    float right = 2.0f;
    frames.assign(128, 1.0f);
    Quarrytone::decayHeld64(left, right, frames.data(), true);
    EXPECT_EQ(frames[0], 1.0f);
    EXPECT_EQ(frames[1], 3.0f);
    EXPECT_EQ(frames[127], 1.0f);
    EXPECT_EQ(left, 0.0f);
    EXPECT_EQ(right, 0.0f);

    left = 1.0f;
    right = std::numeric_limits<float>::infinity();
    std::vector<float> block(2 * 100, 9.0f);
    Quarrytone::decayHeldLinear(100, left, right, block.data(), false);
    EXPECT_EQ(block[0], 1.0f);
    EXPECT_NEAR(block[2 * 50], 0.5f, 1e-6f);
    EXPECT_NEAR(block[2 * 99], 0.01f, 1e-6f);
    EXPECT_EQ(block[1], 0.0f);
}

class PlayerOutput : public PlayerTest {};

// Two identical players, one overwriting and one mixing into 0.25: every sample
// of the mix is 0.25 plus what the overwriting player wrote (0 where it wrote
// nothing), through a start, a crossfading jump, a pause, a jump that decays, a
// restart and the end of the track.
TEST_F(PlayerOutput, MixModeShapesOnlyThePlayersOwnFrames) {
    constexpr int32_t kFrames = 40 * kBlock + 300;
    MemoryAudio* object = makeCounter(kFrames);
    auto overwrite = makePlayer();
    auto mix = makePlayer();
    ASSERT_TRUE(openAndComplete(*overwrite, object));
    ASSERT_TRUE(openAndComplete(*mix, object));
    const auto both = [&](const std::function<void(AdvancedAudioPlayer&)>& call) {
        call(*overwrite);
        call(*mix);
    };
    both([](AdvancedAudioPlayer& p) { p.play(); });
    int compared = 0;
    const auto step = [&](float volume) {
        const Block a = render(*overwrite, kBlock, volume, false, 0.0f);
        const Block b = render(*mix, kBlock, volume, true, 0.25f);
        ASSERT_EQ(a.wrote, b.wrote);
        for (size_t i = 0; i < a.samples.size(); ++i) {
            const float own = a.wrote ? a.samples[i] : 0.0f;
            ASSERT_EQ(b.samples[i], 0.25f + own) << "sample " << i << " of step " << compared;
        }
        ++compared;
    };
    for (int i = 0; i < 4; ++i) step(1.0f);          // start: the fade-in
    step(0.6f);                                        // a volume ramp
    both([](AdvancedAudioPlayer& p) { p.jumpToMs(50.0); });
    step(0.6f);                                        // a crossfading jump
    step(0.6f);
    both([](AdvancedAudioPlayer& p) { p.pause(); });
    step(0.6f);                                        // the fade-out
    step(0.6f);
    both([](AdvancedAudioPlayer& p) { p.play(); });
    for (int i = 0; i < 4; ++i) step(1.0f);
    both([](AdvancedAudioPlayer& p) { p.jumpToMs(400.0); });  // not held: decays
    for (int i = 0; i < 4; ++i) step(1.0f);
    both([](AdvancedAudioPlayer& p) { p.jumpToMs(400.0, true); });  // stop: linear decay
    step(1.0f);
    both([](AdvancedAudioPlayer& p) {
        p.jumpToMs(35 * 512 / 48.0);
        p.play();
    });
    for (int i = 0; i < 12; ++i) step(1.0f);           // to the end of the track
    EXPECT_TRUE(overwrite->takeEndOfFile());
    EXPECT_TRUE(mix->takeEndOfFile());
    overwrite.reset();
    mix.reset();
    dropObject(object);
}

TEST_F(PlayerOutput, SpeedZeroIsSilentWhileThePositionCrawls) {
    MemoryAudio* object = makeCounter(10 * kRate);
    auto player = makePlayer();
    ASSERT_TRUE(openAndComplete(*player, object));
    player->play();
    ASSERT_TRUE(renderUntilAudio(*player).wrote);
    player->playbackSpeed = 0.0;
    for (int i = 0; i < 20; ++i) render(*player);
    const double from = player->positionMs();
    const Block still = render(*player);
    EXPECT_TRUE(still.wrote);
    EXPECT_TRUE(allZero(still, 0, kBlock));
    EXPECT_GT(player->positionMs(), from);
    player.reset();
    dropObject(object);
}

}  // namespace
