// Four-stem sources: each stem on its own output, the stem texts, and the
// master compressor and limiter that follow the master volume.

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "kit/effects/Compressor.h"
#include "kit/effects/Limiter.h"
#include "kit/player/playerEngine.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"

namespace {

using namespace qt::test;
using Access = Quarrytone::playerEngineTestAccess;
using SharedAccess = Quarrytone::playerSharedStateTestAccess;
using Quarrytone::Compressor;
using Quarrytone::Limiter;

// Counter offsets per stem: the tests expect stem s to carry counter values shifted by
// kOffsets[s], so audio routed to the wrong output shows up as a wrong value.
constexpr int64_t kOffsets[4] = {0, 100000, 200000, 300000};

// One renderStems call's four outputs; the call's single wrote flag is copied into every Block.
struct StemBlocks {
    bool wrote = false;
    Block stems[4];
};

// Each output is zero-filled to 2 * kBlock interleaved stereo floats before the call, so anything
// the player leaves alone reads as silence; all four stems get the same volume.
StemBlocks renderStems(AdvancedAudioPlayer& player, float volume = 1.0f) {
    StemBlocks out;
    float* outputs[4];
    for (int s = 0; s < 4; ++s) {
        out.stems[s].samples.assign(2 * kBlock, 0.0f);
        outputs[s] = out.stems[s].samples.data();
    }
    const float volumes[4] = {volume, volume, volume, volume};
    out.wrote = player.renderStems(outputs, false, kBlock, volumes);
    // holdsCounter and the other Block helpers look at wrote, so each stem needs its own copy of
    // the flag.
    for (auto& stem : out.stems) stem.wrote = out.wrote;
    return out;
}

// A test signal for the master chain: four decaying tones summed, loud enough
// to compress and limit.
std::vector<float> masterInput(int32_t frames, int32_t offset) {
    std::vector<float> out(2 * static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        const double t = (i + offset) / 48000.0;
        // The 440 Hz tone's envelope restarts every 0.5 s through fmod and decays as exp(-3t);
        // with the 110 Hz tone the peak can reach 1.5, loud enough to drive both effects.
        const double v = 0.9 * std::sin(2 * std::numbers::pi * 110 * t) + 0.6 * std::sin(2 * std::numbers::pi * 440 * t) * std::exp(-3 * std::fmod(t, 0.5));
        out[2 * static_cast<size_t>(i)] = static_cast<float>(v);
        // The right channel is -0.8 times the left, so a swapped or merged channel changes the
        // result; passing b * kBlock as offset makes consecutive blocks one continuous signal.
        out[2 * static_cast<size_t>(i) + 1] = static_cast<float>(-0.8 * v);
    }
    return out;
}

// Each test gets a stems player and four 10 s counter sources served by one scripted pair; after
// setStreamPair the fixture never deletes the pair.
class PlayerStems : public PlayerTest {
protected:
    void SetUp() override {
        for (int s = 0; s < 4; ++s) objects[s] = makeCounter(10 * kRate, kRate, kOffsets[s]);
        pair = new ScriptedPcmProviderPair();
        pair->objects.assign(objects, objects + 4);
        for (int s = 0; s < 4; ++s) {
            pair->names[s] = "stem " + std::to_string(s);
            // Colours run from "#000000" to "#000003", seven characters each.
            pair->colours[s] = "#00000" + std::to_string(s);
        }
        Access::setStreamPair(*player, pair);
    }
    void TearDown() override {
        // The player goes first, so the objects it was given are dropped only after it is gone.
        player.reset();
        for (MemoryAudio* object : objects) dropObject(object);
    }
    void openStems() {
        // One render completes the open, and loaded must be the first event polled; on failure the
        // player's last error code is printed.
        player->open("scripted://stems");
        renderStems(*player);
        ASSERT_EQ(player->pollEvent(), playerEvent::loaded) << player->lastErrorCode();
    }
    // The master chain the engine should be: same settings, fed the same way.
    void configure(Compressor& compressor, Limiter& limiter, float volume) const {
        compressor.enabled = pair->compressorEnabled;
        compressor.inputGain = pair->compressorInputGain;
        compressor.outputGain = pair->compressorOutputGain;
        // The pair's dry/wet is a percentage; the effect takes a fraction, so 50 becomes 0.5.
        compressor.wet = pair->compressorDryWet * 0.01f;
        compressor.ratio = pair->compressorRatio;
        compressor.attack = pair->compressorAttack;
        compressor.release = pair->compressorRelease;
        compressor.highPassCutoffFrequency = pair->compressorHpCutoff;
        limiter.enabled = true;
        limiter.release = pair->limiterRelease;
        // The volume becomes dB and shifts all three levels: volume 0.5 gives 20 * log10(0.5),
        // about -6.02, so a -10 threshold becomes about -16.02; volume 0 or below uses -1000.
        const float gain = volume > 0.0f ? 20.0f * std::log10(volume) : -1000.0f;
        compressor.threshold = pair->compressorThreshold + gain;
        limiter.threshold = pair->limiterThreshold + gain;
        limiter.ceiling = pair->limiterCeiling + gain;
    }

    // The second argument turns on the stems switch that masterStems and renderStems depend on.
    std::unique_ptr<AdvancedAudioPlayer> player = makePlayer(kRate, true);
    MemoryAudio* objects[4] = {};
    ScriptedPcmProviderPair* pair = nullptr;
};

TEST_F(PlayerStems, FourStemsArriveSampleExactOnTheirOwnOutputs) {
    openStems();
    EXPECT_TRUE(player->isStems());
    EXPECT_EQ(Access::stemCount(*player), 4);
    player->play();
    StemBlocks first;
    // The first blocks can be empty while the first read is outstanding, so up to 10 renders are
    // tried.
    for (int i = 0; i < 10 && !first.wrote; ++i) first = renderStems(*player);
    ASSERT_TRUE(first.wrote);
    for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE(s);
        // The first 64 frames of the first audible block are left out of the check; from frame 64
        // on, the counter must be exact.
        EXPECT_TRUE(holdsCounter(first.stems[s], 64, kBlock - 64, 64 + kOffsets[s]));
    }
    for (int b = 1; b < 4; ++b) {
        const StemBlocks next = renderStems(*player);
        // Block b starts at counter b * 512 plus the stem's offset, so no frame is skipped or
        // repeated between blocks.
        for (int s = 0; s < 4; ++s) EXPECT_TRUE(holdsCounter(next.stems[s], 0, kBlock, b * 512 + kOffsets[s]));
    }
    // A stereo call on a stems source renders nothing.
    EXPECT_FALSE(render(*player).wrote);
    // The stems counter is still at 4 * 512 after the stereo call, so that call consumed no source
    // frames.
    EXPECT_TRUE(holdsCounter(renderStems(*player).stems[3], 0, kBlock, 4 * 512 + kOffsets[3]));
}

TEST_F(PlayerStems, NamesAndColoursKeepAtMost127And31Characters) {
    pair->names[0] = std::string(200, 'n');
    pair->colours[0] = std::string(50, 'c');
    openStems();
    EXPECT_EQ(std::strlen(player->stemName(0)), 127u);
    EXPECT_EQ(std::strlen(player->stemColor(0)), 31u);
    EXPECT_STREQ(player->stemName(2), "stem 2");
    EXPECT_STREQ(player->stemColor(3), "#000003");
    // Indices 4 and 255 are past the four stems and give nullptr instead of text.
    EXPECT_EQ(player->stemName(4), nullptr);
    EXPECT_EQ(player->stemColor(255), nullptr);
}

TEST_F(PlayerStems, TheOpenCopiesTheMasteringValuesIntoTheEffects) {
    openStems();
    Compressor& compressor = *Access::compressor(*player);
    Limiter& limiter = *Access::limiter(*player);
    EXPECT_TRUE(compressor.enabled);
    EXPECT_EQ(compressor.inputGain, pair->compressorInputGain);
    EXPECT_EQ(compressor.outputGain, pair->compressorOutputGain);
    EXPECT_EQ(compressor.wet, pair->compressorDryWet * 0.01f);
    EXPECT_EQ(compressor.ratio, pair->compressorRatio);
    EXPECT_EQ(compressor.attack, pair->compressorAttack);
    EXPECT_EQ(compressor.release, pair->compressorRelease);
    EXPECT_EQ(compressor.highPassCutoffFrequency, pair->compressorHpCutoff);
    EXPECT_EQ(limiter.release, pair->limiterRelease);
    EXPECT_TRUE(limiter.enabled);
    // The base levels are kept apart from the effects' own thresholds, which move with the volume
    // on every masterStems call.
    EXPECT_EQ(Access::baseCompressorThreshold(*player), pair->compressorThreshold);
    EXPECT_EQ(Access::baseLimiterThreshold(*player), pair->limiterThreshold);
    EXPECT_EQ(Access::baseLimiterCeiling(*player), pair->limiterCeiling);
}

TEST_F(PlayerStems, MasteringFollowsTheVolumeLikeADirectChain) {
    openStems();
    Compressor compressor(kRate);
    Limiter limiter(kRate);
    configure(compressor, limiter, 0.5f);
    for (int b = 0; b < 20; ++b) {
        std::vector<float> engineIn = masterInput(kBlock, b * kBlock);
        std::vector<float> directIn = engineIn;
        std::vector<float> engineOut(engineIn.size()), directOut(engineIn.size());
        // The engine's output must equal, bit for bit, a compressor run in place followed by a
        // limiter into a separate buffer, so the settings, their order and the feeding must all
        // match.
        player->masterStems(engineIn.data(), engineOut.data(), kBlock, 0.5f);
        compressor.process(directIn.data(), directIn.data(), kBlock);
        limiter.process(directIn.data(), directOut.data(), kBlock);
        ASSERT_EQ(engineOut, directOut) << "block " << b;
    }
    const float gain = 20.0f * std::log10(0.5f);
    EXPECT_NEAR(gain, -6.0206f, 1e-4f);
    // Exact equality holds because the test works out the dB shift with the same float expression
    // as configure.
    EXPECT_EQ(Access::compressor(*player)->threshold, pair->compressorThreshold + gain);
    EXPECT_EQ(Access::limiter(*player)->threshold, pair->limiterThreshold + gain);
    EXPECT_EQ(Access::limiter(*player)->ceiling, pair->limiterCeiling + gain);

    // Volume 0 gives the effects' lowest threshold; NaN keeps the last values.
    std::vector<float> block = masterInput(kBlock, 0), out(block.size());
    player->masterStems(block.data(), out.data(), kBlock, 0.0f);
    // At volume 0 all three levels end at -40.
    EXPECT_EQ(Access::compressor(*player)->threshold, -40.0f);
    EXPECT_EQ(Access::limiter(*player)->threshold, -40.0f);
    EXPECT_EQ(Access::limiter(*player)->ceiling, -40.0f);
    // A NaN volume leaves the levels of the previous call unchanged.
    player->masterStems(block.data(), out.data(), kBlock, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(Access::limiter(*player)->ceiling, -40.0f);
}

TEST_F(PlayerStems, WithoutAStemsSourceOrWhileTheLockIsHeldMasteringLeavesTheOutput) {
    // Lock held (an open or a render step runs): nothing.
    openStems();
    auto& shared = SharedAccess::shared(*player);
    // out is prefilled with 7.0 so that any write shows; in is checked too, so the input must not
    // be touched either.
    std::vector<float> in = masterInput(kBlock, 0), out(in.size(), 7.0f);
    // A lock value of 1 stands for an open or a render step in progress.
    SharedAccess::setLock(shared, 1);
    player->masterStems(in.data(), out.data(), kBlock, 1.0f);
    SharedAccess::setLock(shared, 0);
    for (float v : out) ASSERT_EQ(v, 7.0f);
    EXPECT_EQ(in, masterInput(kBlock, 0));

    // A stereo source on a stems player.
    MemoryAudio* stereo = makeCounter(10 * kRate);
    ASSERT_TRUE(openAndComplete(*player, stereo));
    player->masterStems(in.data(), out.data(), kBlock, 1.0f);
    for (float v : out) ASSERT_EQ(v, 7.0f);

    // A player without the stems switch.
    auto plain = makePlayer();
    ASSERT_TRUE(openAndComplete(*plain, stereo));
    plain->masterStems(in.data(), out.data(), kBlock, 1.0f);
    for (float v : out) ASSERT_EQ(v, 7.0f);
    // The lock must end released, after masterStems was called on three players that each did
    // nothing.
    EXPECT_EQ(SharedAccess::lock(shared), 0u);
    plain.reset();
    player.reset();
    dropObject(stereo);
}

TEST_F(PlayerStems, AnOpenAfterAStemsSourceSettlesBothEffectsWithSilence) {
    openStems();
    Compressor compressor(kRate);
    Limiter limiter(kRate);
    configure(compressor, limiter, 0.8f);
    const auto master = [&](int b) {
        std::vector<float> engineIn = masterInput(kBlock, b * kBlock), directIn = engineIn;
        std::vector<float> engineOut(engineIn.size()), directOut(engineIn.size());
        player->masterStems(engineIn.data(), engineOut.data(), kBlock, 0.8f);
        compressor.process(directIn.data(), directIn.data(), kBlock);
        limiter.process(directIn.data(), directOut.data(), kBlock);
        return engineOut == directOut;
    };
    for (int b = 0; b < 5; ++b) ASSERT_TRUE(master(b));

    // Another source: the engine runs 64 silent frames through both.
    MemoryAudio* stereo = makeCounter(10 * kRate);
    ASSERT_TRUE(openAndComplete(*player, stereo));
    // 128 floats are 64 stereo frames, the silence the engine runs through both effects when
    // another source opens.
    std::vector<float> silence(128, 0.0f);
    compressor.process(silence.data(), silence.data(), 64);
    limiter.process(silence.data(), silence.data(), 64);

    // Back on the stems source, both chains go on identically.
    openStems();
    // After the reopen, the engine's effects and the direct chain fed the same silence must keep
    // matching exactly from block 5 on.
    for (int b = 5; b < 10; ++b) EXPECT_TRUE(master(b)) << b;
    player.reset();
    dropObject(stereo);
}

}  // namespace
