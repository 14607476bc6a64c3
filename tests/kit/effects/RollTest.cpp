#include "kit/effects/Roll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace Quarrytone {
struct RollTestAccess {
    static int64_t& elapsed(Roll& r) { return r.elapsed; }
    static int64_t& position(Roll& r) { return r.position; }
    static double beatsInUse(const Roll& r) { return r.beatsInUse; }
    static int32_t capacity(const Roll& r) { return r.capacity; }
    static FxSwitchState state(const Roll& r) { return r.fxSwitch.state; }
};
}  // namespace Quarrytone

namespace {

using Quarrytone::FxSwitchState;
using Quarrytone::Roll;
using Quarrytone::RollTestAccess;
using effect_test::allFinite;
using effect_test::noiseStereo;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using effect_test::runBlocks;

// Sample k of a counter signal is k x 1e-6 (left) and -k x 1e-6 (right): every
// frame is distinct, so a replayed frame shows where it came from.
std::vector<float> counterSignal(size_t frames) {
    std::vector<float> v(2 * frames);
    for (size_t k = 0; k < frames; ++k) {
        v[2 * k] = float(k) * 1e-6f;
        v[2 * k + 1] = -float(k) * 1e-6f;
    }
    return v;
}

TEST(RollTest, CapacityAndSliceLength) {
    EXPECT_EQ(Quarrytone::rollCapacity(44100), 265216);
    EXPECT_EQ(Quarrytone::rollCapacity(48000), 288768);
    EXPECT_EQ(Quarrytone::rollCapacity(1024), 7168) << "an exact multiple gains a further 1024";
    EXPECT_EQ(RollTestAccess::capacity(Roll(44100, 48000)), 288768);
    struct Case {
        double bpm;
        uint32_t rate;
        double beats;
        int32_t frames;
    };
    const Case cases[] = {
        {40, 44100, 1, 66150},     {128, 48000, 1, 22500},         {250, 48000, 0.015625, 180},
        {40, 96000, 4, 288768},  // 576000 limited to the buffer
        {40, 0, 1, 1},             {40, 4294967295u, 4, 288768},  {250, 50, 0.015625, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Quarrytone::rollSliceLength(c.bpm, c.rate, c.beats, 288768), c.frames) << c.rate << " " << c.bpm;
}

TEST(RollTest, MixRule) {
    struct Case {
        float wet, dry, wetGain;
    };
    const Case cases[] = {{0.5f, 0.5263f, 0.5263f}, {0.03f, 1.0f, 0.03158f}, {0.97f, 0.03158f, 1.0f},
                          {0.995f, 0.0f, 1.0f},     {0.005f, 1.0f, 0.0f},    {0.05f, 1.0f, 0.05263f},
                          {0.95f, 0.05263f, 1.0f},  {1.0f, 0.0f, 1.0f},      {0.0f, 1.0f, 0.0f}};
    for (const Case& c : cases) {
        float dry = -1.0f, wet = -1.0f;
        Quarrytone::rollMixGains(c.wet, dry, wet);
        EXPECT_NEAR(dry, c.dry, 1e-4f) << c.wet;
        EXPECT_NEAR(wet, c.wetGain, 1e-4f) << c.wet;
    }
}

// beats is limited on every call (even while off), wet when it changed, bpm on
// calls that write output.
TEST(RollTest, FieldsAreLimitedAndWrittenBack) {
    struct Case {
        const char* field;
        Quarrytone::Param<float> Roll::*member;
        float written, whileOff, whenOn;
    };
    const Case cases[] = {
        {"beats", &Roll::beats, 8.0f, 4.0f, 4.0f},         {"beats", &Roll::beats, 0.001f, 0.015625f, 0.015625f},
        {"beats", &Roll::beats, kNaN, 1.0f, 1.0f},         {"beats", &Roll::beats, 0.5f, 0.5f, 0.5f},
        {"bpm", &Roll::bpm, 20.0f, 20.0f, 40.0f},          {"bpm", &Roll::bpm, 300.0f, 300.0f, 250.0f},
        {"bpm", &Roll::bpm, kNaN, kNaN, 40.0f},            {"bpm", &Roll::bpm, -kInf, -kInf, 40.0f},
        {"wet", &Roll::wet, kNaN, 1.0f, 1.0f},             {"wet", &Roll::wet, -1.0f, 0.0f, 0.0f},
        {"wet", &Roll::wet, 2.0f, 1.0f, 1.0f},             {"wet", &Roll::wet, 0.3f, 0.3f, 0.3f},
    };
    auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.written));
        Roll roll(48000, 48000);
        (roll.*c.member) = c.written;
        std::vector<float> block(2 * 64, 0.1f);
        EXPECT_FALSE(roll.process(block.data(), block.data(), 64));
        EXPECT_TRUE(same(roll.*c.member, c.whileOff));
        roll.enabled = true;
        ASSERT_TRUE(roll.process(block.data(), block.data(), 64));
        EXPECT_TRUE(same(roll.*c.member, c.whenOn)) << float(roll.*c.member);
    }
}

// With the defaults at 44.1 kHz (slices of 66150 frames, wet 1) the output is
// the input until one slice has passed, then the first slice again and again.
TEST(RollTest, CounterInputRepeatsTheFirstSliceExactly) {
    Roll roll(44100, 48000);
    roll.enabled = true;
    constexpr size_t slice = 66150, frames = 3 * slice + 5000;
    const auto input = counterSignal(frames);
    const auto out = runBlocks(roll, input, 512);
    // The enable call blends the input into the slice of itself: equal within
    // rounding.
    for (size_t i = 0; i < 2 * 512; ++i) ASSERT_NEAR(out[i], input[i], 1e-6f * std::fabs(input[i]) + 1e-12f) << i;
    for (size_t i = 2 * 512; i < 2 * slice; ++i) ASSERT_EQ(out[i], input[i]) << "frame " << i / 2;
    for (size_t f = slice; f < frames; ++f) {
        ASSERT_EQ(out[2 * f], input[2 * (f % slice)]) << "frame " << f;
        ASSERT_EQ(out[2 * f + 1], input[2 * (f % slice) + 1]) << "frame " << f;
    }
}

// A slice of 180 frames (250 bpm, 1/64 beat at 48 kHz) within 512-frame calls
// wraps two or three times per call; every wrap goes back to the take's start.
TEST(RollTest, ShortSliceWrapsAsOftenAsTheCallNeeds) {
    Roll roll(48000, 48000);
    roll.bpm = 250.0f;
    roll.beats = 0.015625f;
    roll.enabled = true;
    const auto input = noiseStereo(10000, 0.5f, 3);
    const auto out = runBlocks(roll, input, 512);
    for (size_t f = 512; f < 10000; ++f) {
        ASSERT_EQ(out[2 * f], input[2 * (f % 180)]) << "frame " << f;
        ASSERT_EQ(out[2 * f + 1], input[2 * (f % 180) + 1]) << "frame " << f;
    }
}

// A new beats value is taken at the next wrap that lies on its grid: with
// one-beat slices every wrap is on a whole beat, so 0.5 is taken at the first.
TEST(RollTest, NewBeatsAreAdoptedAtTheNextWrap) {
    Roll roll(44100, 48000);
    roll.enabled = true;
    constexpr size_t slice = 66150, half = 33075;
    const auto input = counterSignal(slice + 3 * half + 100);
    std::vector<float> out(input.size());
    size_t f = 0;
    for (; f < 20000; f += 500) roll.process(input.data() + 2 * f, out.data() + 2 * f, 500);
    roll.beats = 0.5f;
    for (; f < input.size() / 2; f += 500) {
        const auto n = uint32_t(std::min<size_t>(500, input.size() / 2 - f));
        roll.process(input.data() + 2 * f, out.data() + 2 * f, n);
        if (f + n < slice) {
            EXPECT_EQ(RollTestAccess::beatsInUse(roll), 1.0) << "not before the wrap";
        }
    }
    EXPECT_EQ(RollTestAccess::beatsInUse(roll), 0.5);
    for (size_t k = slice; k < input.size() / 2; ++k) ASSERT_EQ(out[2 * k], input[2 * ((k - slice) % half)]) << k;
}

// Switching on: the slice of the call's own input fades in while the input fades
// to its On gain. With wet 1 that is the input itself; with wet 0.5 the call
// ends within one ramp step of the On level, so the next call joins it.
TEST(RollTest, EnableCallJoinsTheNextWithoutAStep) {
    for (float wetValue : {1.0f, 0.5f, 0.2f, 0.97f}) {
        SCOPED_TRACE(wetValue);
        Roll roll(48000, 48000);
        roll.wet = wetValue;
        roll.enabled = true;
        const std::vector<float> dc(2 * 1024, 0.5f);
        std::vector<float> first(dc.size()), second(dc.size());
        ASSERT_TRUE(roll.process(dc.data(), first.data(), 1024));
        ASSERT_TRUE(roll.process(dc.data(), second.data(), 1024));
        float dry = 0.0f, wet = 0.0f;
        Quarrytone::rollMixGains(wetValue, dry, wet);
        const float onLevel = 0.5f * (dry + wet);
        EXPECT_NEAR(first[0], 0.5f, 1e-6f) << "the call starts on the input";
        EXPECT_NEAR(second[0], onLevel, 1e-6f);
        const float step = 0.5f * (std::fabs(dry - 1.0f) + wet) / 1024.0f;
        EXPECT_LE(std::fabs(first[2 * 1023] - second[0]), step + 1e-6f);
        if (wetValue == 1.0f) {
            for (float v : first) ASSERT_NEAR(v, 0.5f, 1e-6f);
        }
    }
}

// A null input is recorded as silence, so a take never replays what an earlier
// take left in the buffer.
TEST(RollTest, NullInputKeepsTheTakeAligned) {
    Roll roll(48000, 48000);
    roll.bpm = 250.0f;
    roll.beats = 0.25f;  // 2880 frames
    roll.enabled = true;
    const std::vector<float> takeA(2 * 10240, 0.9f);
    runBlocks(roll, takeA, 512);
    roll.enabled = false;
    std::vector<float> block(2 * 512, 0.0f);
    ASSERT_TRUE(roll.process(block.data(), block.data(), 512));  // fades out and drops the take
    ASSERT_FALSE(roll.process(block.data(), block.data(), 512));

    roll.enabled = true;
    const auto takeB = noiseStereo(512 * 20, 0.1f, 4);
    std::vector<float> out(takeB.size());
    for (size_t call = 0; call < 20; ++call) {
        const float* in = call == 2 ? nullptr : takeB.data() + 2 * 512 * call;
        ASSERT_TRUE(roll.process(in, out.data() + 2 * 512 * call, 512));
    }
    for (size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::fabs(out[i]), 0.1f + 1e-6f) << "frame " << i / 2;
    // The null call's frames replay as silence in every later slice.
    for (size_t f = 2880 + 1024; f < 2880 + 1536; ++f) ASSERT_EQ(out[2 * f], 0.0f) << f;
}

// Above the construction maximum a slice longer than the buffer is limited to
// it: 4 beats at 40 bpm at 96 kHz repeat with the buffer's 288768 frames.
TEST(RollTest, SliceLongerThanTheBufferIsLimitedToIt) {
    Roll roll(44100, 48000);
    roll.samplerate = 96000;
    roll.beats = 4.0f;
    roll.enabled = true;
    constexpr size_t period = 288768, frames = 2 * period + 10000;
    const auto input = noiseStereo(frames, 0.5f, 5);
    const auto out = runBlocks(roll, input, 4096);
    for (size_t f = 4096; f < frames; ++f) ASSERT_EQ(out[2 * f], input[2 * (f % period)]) << "frame " << f;
}

// The count of frames since the switch-on runs past the 32-bit range: a wrap
// there still sees its true bar position (one beat into the bar), so a beats
// value on a two-beat grid is not taken.
TEST(RollTest, BeatGridHoldsPastTwoToTheThirtyOneFrames) {
    Roll roll(48000, 48000);
    roll.bpm = 120.0f;  // beats of 24000 frames
    roll.beats = 4.0f;  // slices of a whole bar
    roll.enabled = true;
    std::vector<float> block(2 * 4096, 0.25f);
    ASSERT_TRUE(roll.process(block.data(), block.data(), 4096));
    RollTestAccess::elapsed(roll) = 2147448000;  // the next wrap at 2147544000 = 1 beat into a bar
    RollTestAccess::position(roll) = 0;
    roll.beats = 2.0f;
    for (int call = 0; call < 30; ++call) ASSERT_TRUE(roll.process(block.data(), block.data(), 4096));
    EXPECT_EQ(RollTestAccess::elapsed(roll), int64_t(2147448000) + 30 * 4096);
    EXPECT_EQ(RollTestAccess::beatsInUse(roll), 4.0) << "a wrap one beat into the bar is off the grid";
    EXPECT_TRUE(allFinite(block.data(), block.size()));
}

// Samples that are not finite are heard once: they are recorded as 0.
TEST(RollTest, BadSamplesAreNotReplayed) {
    const float bad[][2] = {{kNaN, 0.1f}, {kInf, -kInf}, {3e38f, -3e38f}};
    for (const auto& sample : bad) {
        Roll roll(48000, 48000);
        roll.bpm = 250.0f;
        roll.beats = 0.25f;  // 2880 frames
        roll.wet = 0.5f;
        roll.enabled = true;
        auto input = noiseStereo(12000, 0.5f, 6);
        input[2 * 1000] = sample[0];
        input[2 * 1000 + 1] = sample[1];
        const auto out = runBlocks(roll, input, 512);
        for (size_t f = 0; f < 12000; ++f) {
            if (f == 1000) continue;
            ASSERT_TRUE(std::isfinite(out[2 * f]) && std::isfinite(out[2 * f + 1])) << "frame " << f;
        }
    }
}

TEST(RollTest, AnySampleRateReturnsFiniteOutput) {
    const uint32_t rates[] = {0, 1, 50, 8000, 44100, 48000, 96000, 192000, 384000, 4294967295u};
    const auto noise = noiseStereo(8192, 0.5f, 7);
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        Roll roll(44100, 48000);
        roll.samplerate = rate;
        roll.bpm = 250.0f;
        roll.beats = 0.015625f;
        roll.enabled = true;
        auto out = runBlocks(roll, noise, 1024);
        EXPECT_TRUE(allFinite(out.data(), out.size()));
        roll.beats = 4.0f;
        roll.bpm = 40.0f;
        out = runBlocks(roll, noise, 1024);
        EXPECT_TRUE(allFinite(out.data(), out.size()));
    }
}

TEST(RollTest, NullOutputOrZeroFramesReturnsFalseButTakesTheSwitchStep) {
    Roll roll(48000, 48000);
    std::vector<float> block(2 * 64, 0.5f), sentinel(2 * 64, -3.0f);
    roll.enabled = true;
    EXPECT_FALSE(roll.process(block.data(), nullptr, 64));
    EXPECT_EQ(RollTestAccess::state(roll), FxSwitchState::SwitchingOn);
    EXPECT_FALSE(roll.process(block.data(), sentinel.data(), 0));
    EXPECT_EQ(sentinel[0], -3.0f);
    roll.enabled = false;
    EXPECT_FALSE(roll.process(block.data(), sentinel.data(), 64));
    EXPECT_EQ(RollTestAccess::state(roll), FxSwitchState::Off);
    EXPECT_EQ(sentinel[0], -3.0f);
}

TEST(RollTest, ProcessAllocatesNothing) {
    Roll roll(48000, 48000);
    const auto noise = noiseStereo(4096, 0.5f, 8);
    std::vector<float> out(noise.size());
    qt::test::AllocationScope scope;
    roll.enabled = true;
    roll.process(noise.data(), out.data(), 4096);
    roll.process(noise.data(), out.data(), 4096);
    roll.process(nullptr, out.data(), 4096);
    roll.beats = 0.015625f;
    roll.wet = 0.5f;
    for (int i = 0; i < 80; ++i) roll.process(noise.data(), out.data(), 4096);  // past the buffer's end
    roll.enabled = false;
    roll.process(noise.data(), out.data(), 4096);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(RollTestAccess::state(roll), FxSwitchState::Off);
}

}  // namespace
