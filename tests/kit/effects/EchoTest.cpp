#include "kit/effects/Echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "kit/foundation/SampleUtilities.h"
#include "support/TestPaths.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace Quarrytone {
struct EchoTestAccess {
    static int32_t delay(const Echo& e) { return e.delay; }
    static int32_t capacity(const Echo& e) { return e.capacity; }
    static int32_t position(const Echo& e) { return e.position; }
    static FxSwitchState state(const Echo& e) { return e.fxSwitch.state; }
};
}  // namespace Quarrytone

namespace {

using Quarrytone::Echo;
using Quarrytone::EchoTestAccess;
using Quarrytone::FxSwitchState;
using effect_test::allFinite;
using effect_test::noiseStereo;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using effect_test::runBlocks;

// An enabled echo whose first call (silence of exactly one delay period) has
// switched it on and completed the first pass: from here on it is the plain
// comb, with a zero-filled ring.
void switchOnWithSilentFirstPass(Echo& echo) {
    echo.enabled = true;
    std::vector<float> silence(2);
    // A one-frame call settles the delay, so that the first pass can be sized.
    echo.process(silence.data(), silence.data(), 1);
    const int32_t rest = EchoTestAccess::delay(echo) - 1;
    silence.assign(2 * static_cast<size_t>(std::max(rest, 1)), 0.0f);
    if (rest > 0) echo.process(silence.data(), silence.data(), static_cast<uint32_t>(rest));
    ASSERT_EQ(EchoTestAccess::position(echo), 0);
}

TEST(EchoTest, DelayFromTempoRateAndBeatsIsLimitedToTheCapacity) {
    struct Case {
        uint32_t maximumRate, rate;
        float bpm, beats;
        int32_t delay;
    };
    const Case cases[] = {
        {48000, 48000, 128.0f, 0.5f, 11250},   {48000, 44100, 128.0f, 0.5f, 10336},
        {48000, 48000, 40.0f, 2.0f, 144000},   {48000, 96000, 40.0f, 2.0f, 144000},  // cut to capacity
        {48000, 48000, 250.0f, 0.03125f, 360}, {48000, 50, 250.0f, 0.03125f, 1},     // below one frame
        {48000, 0, 128.0f, 0.5f, 1},           {48000, 4294967295u, 128.0f, 0.5f, 144000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bpm) + " bpm, " + std::to_string(c.beats));
        Echo echo(c.rate, c.maximumRate);
        EXPECT_EQ(EchoTestAccess::capacity(echo), 144000);
        echo.bpm = c.bpm;
        echo.beats = c.beats;
        echo.enabled = true;
        std::vector<float> block(2 * 64, 0.25f);
        ASSERT_TRUE(echo.process(block.data(), block.data(), 64));
        EXPECT_EQ(EchoTestAccess::delay(echo), c.delay);
    }
    EXPECT_EQ(EchoTestAccess::capacity(Echo(44100, 44100)), 132300);
}

TEST(EchoTest, OutOfRangeFieldsAreWrittenBackAfterOneCall) {
    struct Case {
        const char* field;
        Quarrytone::Param<float> Echo::*member;
        float written, readBack;
    };
    const Case cases[] = {
        {"bpm", &Echo::bpm, 300.0f, 250.0f},        {"bpm", &Echo::bpm, 20.0f, 40.0f},
        {"bpm", &Echo::bpm, kNaN, 128.0f},          {"bpm", &Echo::bpm, 90.0f, 90.0f},
        {"bpm", &Echo::bpm, -1.0f, 40.0f},          {"beats", &Echo::beats, -1.0f, 0.03125f},
        {"beats", &Echo::beats, 0.01f, 0.03125f},   {"beats", &Echo::beats, 3.0f, 2.0f},
        {"beats", &Echo::beats, kNaN, 0.5f},        {"beats", &Echo::beats, -kInf, 0.5f},
        {"decay", &Echo::decay, 1.0f, 0.99f},       {"decay", &Echo::decay, kNaN, 0.5f},
        {"decay", &Echo::decay, -0.5f, 0.0f},       {"wet", &Echo::wet, 2.0f, 1.0f},
        {"wet", &Echo::wet, kNaN, 0.5f},            {"wet", &Echo::wet, kInf, 0.5f},
        {"dry", &Echo::dry, kNaN, 0.5f},            {"dry", &Echo::dry, -1.0f, 0.0f},
        {"dry", &Echo::dry, 0.3f, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.written));
        Echo echo(48000, 48000);
        (echo.*c.member) = c.written;
        // Nothing is taken over while the echo is off.
        std::vector<float> block(2 * 128, 0.1f);
        EXPECT_FALSE(echo.process(block.data(), block.data(), 128));
        const float stored = echo.*c.member;
        EXPECT_TRUE(stored == c.written || (std::isnan(stored) && std::isnan(c.written)));
        echo.enabled = true;
        ASSERT_TRUE(echo.process(block.data(), block.data(), 128));
        EXPECT_EQ(float(echo.*c.member), c.readBack);
    }
}

TEST(EchoTest, ApplyMixSetsWetAndDry) {
    struct Case {
        float mix, wet, dry;
    };
    const Case cases[] = {{0.8f, 0.8f, 0.7f}, {0.5f, 0.5f, 1.0f}, {2.0f, 1.0f, 0.5f},
                          {-1.0f, 0.0f, 1.0f}, {0.2f, 0.2f, 1.0f}, {1.0f, 1.0f, 0.5f}};
    for (const Case& c : cases) {
        Echo echo(48000, 48000);
        echo.applyMix(c.mix);
        EXPECT_FLOAT_EQ(echo.wet, c.wet) << c.mix;
        EXPECT_FLOAT_EQ(echo.dry, c.dry) << c.mix;
    }
    Echo echo(48000, 48000);
    EXPECT_EQ(float(echo.wet), 0.5f) << "construction applies a mix of 0.5";
    EXPECT_EQ(float(echo.dry), 1.0f);
    echo.applyMix(0.8f);
    echo.applyMix(kNaN);
    echo.applyMix(kInf);
    EXPECT_FLOAT_EQ(echo.wet, 0.8f) << "a mix that is not finite changes nothing";
    EXPECT_FLOAT_EQ(echo.dry, 0.7f);
}

// The enable call writes its input into the ring but reads no echo, and the ring
// is not read until it has been filled once: for one delay period the output is
// the dry input alone (dry 1 ramps 1 -> 1, so exactly the input).
TEST(EchoTest, NoEchoBeforeOneDelayAfterTheEnable) {
    for (uint32_t block : {64u, 333u, 4096u}) {
        SCOPED_TRACE(block);
        Echo echo(48000, 48000);
        echo.bpm = 250.0f;
        echo.beats = 0.25f;  // 2880 frames
        echo.enabled = true;
        const auto input = noiseStereo(8000, 0.5f, 7);
        const auto out = runBlocks(echo, input, block);
        ASSERT_EQ(EchoTestAccess::delay(echo), 2880);
        for (size_t i = 0; i < 2 * 2880; ++i) ASSERT_EQ(out[i], input[i]) << "frame " << i / 2;
        // From one delay on, the echo of the first call sounds (its input was
        // written with a gain rising from 0, so frame 0 of it is silent).
        const size_t echoFrame = 2880 + std::min<size_t>(block, 2880) - 1;
        EXPECT_NE(out[2 * echoFrame], input[2 * echoFrame]);
    }
}

// dry 1, wet 0.5, decay 0.5 in the On state after the first pass: the impulse
// comes out at 1 + 0.5, then every delay at half the previous repeat, with exact
// zeros in between.
TEST(EchoTest, ImpulseRepeatsAtEachDelayWithHalvingLevels) {
    Echo echo(48000, 48000);
    echo.bpm = 250.0f;
    echo.beats = 0.03125f;  // 360 frames
    switchOnWithSilentFirstPass(echo);
    ASSERT_EQ(EchoTestAccess::delay(echo), 360);
    std::vector<float> input(2 * 2000, 0.0f);
    input[2 * 100] = 1.0f;
    input[2 * 100 + 1] = -1.0f;
    const auto out = runBlocks(echo, input, 256);
    const float expected[] = {1.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.015625f};
    for (size_t f = 0; f < 2000; ++f) {
        const bool onRepeat = f >= 100 && (f - 100) % 360 == 0 && (f - 100) / 360 < 6;
        const float want = onRepeat ? expected[(f - 100) / 360] : 0.0f;
        ASSERT_EQ(out[2 * f], want) << "frame " << f;
        ASSERT_EQ(out[2 * f + 1], -want) << "frame " << f;
    }
}

// The comb against numpy in double precision, on 5 s of noise in steady On, for
// call sizes that put the chunk boundaries (delay ends) everywhere in a call.
TEST(EchoPeerTest, MatchesTheNumpyCombForEveryCallSize) {
    if (qt::test::runCommand("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr size_t frames = 5 * 48000;
    const auto input = noiseStereo(frames, 0.5f, 11);
    const auto dir = qt::test::scratchDir();
    const std::string inPath = (dir / "in.f32").string(), refPath = (dir / "ref.f32").string();
    {
        std::ofstream f(inPath, std::ios::binary);
        f.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * sizeof(float)));
    }
    const float dryValue = 0.8f, wetValue = 0.6f, decayValue = 0.7f;
    auto makeEcho = [&] {
        auto echo = std::make_unique<Echo>(48000, 48000);
        echo->bpm = 100.0f;
        echo->beats = 0.0625f;  // 1800 frames: dozens of wraps in 5 s
        echo->dry = dryValue;
        echo->wet = wetValue;
        echo->decay = decayValue;
        return echo;
    };
    const int32_t delay = 1800;
    char args[128];
    std::snprintf(args, sizeof args, " %d %.9g %.9g %.9g", delay, double(dryValue), double(wetValue),
                  double(decayValue));
    const std::string script = (qt::test::sourceDir() / "tests/kit/effects/echo_reference.py").string();
    std::string log;
    ASSERT_EQ(qt::test::runCommand("/usr/bin/python3 " + script + " " + inPath + " " + refPath + args, &log, true),
              0)
        << log;
    std::vector<float> reference(input.size());
    {
        std::ifstream f(refPath, std::ios::binary);
        f.read(reinterpret_cast<char*>(reference.data()), std::streamsize(reference.size() * sizeof(float)));
        ASSERT_EQ(size_t(f.gcount()), reference.size() * sizeof(float));
    }
    for (size_t block : {size_t(1), size_t(7), size_t(64), size_t(4096)}) {
        SCOPED_TRACE(block);
        auto echo = makeEcho();
        switchOnWithSilentFirstPass(*echo);
        ASSERT_EQ(EchoTestAccess::delay(*echo), delay);
        const auto out = runBlocks(*echo, input, block);
        EXPECT_LE(effect_test::maxAbsDifference(out.data(), reference.data(), out.size()), 1e-5f);
    }
}

// Disabled from On, the echo rings out on silent input: the repeats decay until
// a call's echo peak lies in (0, 1e-5), one more call fades out, then false.
TEST(EchoTest, TailRingsOutThenFadesAndStops) {
    Echo echo(48000, 48000);
    echo.bpm = 250.0f;
    echo.beats = 0.125f;  // 1440 frames
    echo.enabled = true;
    const auto noise = noiseStereo(48000, 0.5f, 3);
    runBlocks(echo, noise, 1024);
    echo.enabled = false;
    std::vector<float> block(2 * 1024, 0.0f);
    int calls = 0;
    float lastPeak = 1.0f;
    while (EchoTestAccess::state(echo) != FxSwitchState::SwitchingOff && calls < 1000) {
        std::fill(block.begin(), block.end(), 0.0f);
        ASSERT_TRUE(echo.process(block.data(), block.data(), 1024));
        EXPECT_EQ(EchoTestAccess::state(echo) == FxSwitchState::Tail ||
                      EchoTestAccess::state(echo) == FxSwitchState::SwitchingOff,
                  true);
        lastPeak = Quarrytone::peakAbs(block.data(), 2048);
        ++calls;
    }
    ASSERT_LT(calls, 1000);
    EXPECT_GT(calls, 10) << "the repeats ring on for a while";
    EXPECT_GT(lastPeak, 0.0f);
    EXPECT_LT(lastPeak, 0.00001f) << "the last Tail call is just under the threshold";
    std::fill(block.begin(), block.end(), 0.25f);
    ASSERT_TRUE(echo.process(block.data(), block.data(), 1024));  // SwitchingOff
    EXPECT_EQ(EchoTestAccess::state(echo), FxSwitchState::Off);
    EXPECT_FLOAT_EQ(block[2 * 1023], 0.25f) << "the fade ends on the dry input";
    std::vector<float> sentinel(2 * 1024, -7.0f);
    EXPECT_FALSE(echo.process(block.data(), sentinel.data(), 1024));
    EXPECT_EQ(sentinel[0], -7.0f);
}

// A ring of exact zeros keeps the echo in Tail: it passes the input at dry gain
// 1, and nothing new enters the ring.
TEST(EchoTest, SilentRingStaysInTailPassingTheInput) {
    Echo echo(48000, 48000);
    echo.bpm = 250.0f;
    echo.beats = 0.125f;
    echo.dry = 0.4f;
    echo.enabled = true;
    std::vector<float> silence(2 * 5000, 0.0f);
    runBlocks(echo, silence, 1000);
    echo.enabled = false;
    std::vector<float> block(2 * 1000, 0.0f);
    ASSERT_TRUE(echo.process(block.data(), block.data(), 1000));  // the input gain ramps to 0
    const auto noise = noiseStereo(1000, 0.5f, 5);
    for (int call = 0; call < 20; ++call) {
        std::vector<float> out(noise.size());
        ASSERT_TRUE(echo.process(noise.data(), out.data(), 1000));
        ASSERT_EQ(out, noise) << "call " << call;
        ASSERT_EQ(EchoTestAccess::state(echo), FxSwitchState::Tail);
    }
    echo.enabled = true;  // Tail goes straight back to On
    std::vector<float> out(noise.size());
    ASSERT_TRUE(echo.process(noise.data(), out.data(), 1000));
    EXPECT_EQ(EchoTestAccess::state(echo), FxSwitchState::On);
}

// A null input lets the ring recirculate: the output is the echo alone, the same
// as for silent input. The next call with input fades the input into the ring
// from 0 over the call.
TEST(EchoTest, NullInputRecirculatesAndTheNextInputFadesIn) {
    Echo echo(48000, 48000), twin(48000, 48000);
    for (Echo* e : {&echo, &twin}) {
        e->bpm = 250.0f;
        e->beats = 0.25f;  // 2880 frames
        e->decay = 0.6f;
        e->dry = 0.9f;
        e->wet = 0.7f;
        e->enabled = true;
    }
    const auto noise = noiseStereo(10000, 0.5f, 9);
    runBlocks(echo, noise, 1000);
    runBlocks(twin, noise, 1000);

    std::vector<float> out(2 * 1000), twinOut(2 * 1000);
    std::vector<float> silence(2 * 1000, 0.0f);
    ASSERT_TRUE(echo.process(nullptr, out.data(), 1000));
    ASSERT_TRUE(twin.process(silence.data(), twinOut.data(), 1000));
    EXPECT_EQ(out, twinOut);
    EXPECT_GT(Quarrytone::peakAbs(out.data(), 2000), 0.01f) << "the echo rings on";

    const auto fresh = noiseStereo(1000, 0.5f, 10);
    ASSERT_TRUE(echo.process(fresh.data(), out.data(), 1000));
    ASSERT_TRUE(twin.process(fresh.data(), twinOut.data(), 1000));
    // Frame k of the twin carries wet x input in its ring at gain 1; the echo at
    // k / 1000 of it.
    for (size_t k = 0; k < 1000; ++k) {
        const float g = float(k) / 1000.0f;
        for (size_t c = 0; c < 2; ++c) {
            const float want = 0.7f * fresh[2 * k + c] * (1.0f - g);
            ASSERT_NEAR(twinOut[2 * k + c] - out[2 * k + c], want, 1e-5f) << k;
        }
    }
}

// Audio from before a reset never comes back: a long delay filled with noise,
// shortened, rung out to Off, re-enabled on silence and then lengthened again
// must stay silent (the ring beyond the short delay still holds that noise).
TEST(EchoTest, LengtheningAfterAResetPlaysNoStaleAudio) {
    Echo echo(48000, 48000);
    echo.bpm = 250.0f;
    echo.beats = 2.0f;  // 23040 frames
    echo.decay = 0.5f;
    echo.enabled = true;
    runBlocks(echo, noiseStereo(50000, 0.5f, 13), 4096);
    echo.beats = 0.5f;  // 5760 frames
    std::vector<float> silence(2 * 4096, 0.0f);
    echo.process(silence.data(), silence.data(), 4096);
    echo.enabled = false;
    int calls = 0;
    for (; calls < 500; ++calls) {
        std::fill(silence.begin(), silence.end(), 0.0f);
        if (!echo.process(silence.data(), silence.data(), 4096)) break;
    }
    ASSERT_LT(calls, 500);
    ASSERT_EQ(EchoTestAccess::state(echo), FxSwitchState::Off);

    echo.enabled = true;
    std::vector<float> out(2 * 4096);
    const std::vector<float> zeros(2 * 4096, 0.0f);
    for (int call = 0; call < 3; ++call) ASSERT_TRUE(echo.process(zeros.data(), out.data(), 4096));
    echo.beats = 2.0f;
    for (int call = 0; call < 15; ++call) {
        ASSERT_TRUE(echo.process(zeros.data(), out.data(), 4096));
        ASSERT_EQ(Quarrytone::peakAbs(out.data(), 2 * 4096), 0.0f) << "call " << call;
    }
    EXPECT_EQ(EchoTestAccess::delay(echo), 23040);
}

// One NaN, inf or overflowing sample is heard in its own frame only: it is
// stored in the ring as 0 and does not recirculate, and the tail still ends.
TEST(EchoTest, BadSamplesDoNotRecirculate) {
    const float bad[][2] = {{kNaN, 0.1f}, {kInf, -kInf}, {3e38f, -3e38f}, {1e-40f, -1e-40f}};
    for (const auto& sample : bad) {
        SCOPED_TRACE(std::to_string(sample[0]));
        Echo echo(48000, 48000);
        echo.bpm = 250.0f;
        echo.beats = 0.03125f;  // 360 frames
        echo.decay = 0.9f;
        echo.enabled = true;
        auto input = noiseStereo(20000, 0.5f, 17);
        const size_t badFrame = 5000;
        input[2 * badFrame] = sample[0];
        input[2 * badFrame + 1] = sample[1];
        const auto out = runBlocks(echo, input, 512);
        for (size_t f = 0; f < 20000; ++f) {
            if (f == badFrame) continue;
            ASSERT_TRUE(std::isfinite(out[2 * f]) && std::isfinite(out[2 * f + 1])) << "frame " << f;
        }
        echo.enabled = false;
        std::vector<float> silence(2 * 4096, 0.0f);
        int calls = 0;
        while (calls < 1000) {
            std::fill(silence.begin(), silence.end(), 0.0f);
            if (!echo.process(silence.data(), silence.data(), 4096)) break;
            ASSERT_TRUE(allFinite(silence.data(), silence.size()));
            ++calls;
        }
        EXPECT_LT(calls, 1000) << "the tail ends";
    }
}

// An echo filter shapes every repeat: here a plain gain of 0.5 on the new ring
// frames. A filter that produces non-finite values cannot poison the ring.
TEST(EchoTest, EchoFilterShapesEveryRepeat) {
    struct Gain : Quarrytone::FX {
        explicit Gain(float g) : gain(g) {}
        bool process(const float* in, float* out, uint32_t n) override {
            for (uint32_t i = 0; i < 2 * n; ++i) out[i] = in[i] * gain;
            return true;
        }
        float gain;
    };
    Gain half(0.5f);
    Echo echo(48000, 48000);
    echo.bpm = 250.0f;
    echo.beats = 0.03125f;  // 360 frames
    switchOnWithSilentFirstPass(echo);
    std::vector<float> input(2 * 1200, 0.0f);
    input[2 * 10] = 1.0f;
    std::vector<float> out(input.size());
    for (size_t start = 0; start < 1200; start += 100)
        ASSERT_TRUE(echo.processWithFilter(input.data() + 2 * start, out.data() + 2 * start, 100, &half));
    // Ring after the filter: 0.5, then (0.5 x 0.5) x 0.5, ...; output adds wet 0.5 of it.
    EXPECT_FLOAT_EQ(out[2 * 10], 1.25f);
    EXPECT_FLOAT_EQ(out[2 * 370], 0.0625f);
    EXPECT_FLOAT_EQ(out[2 * 730], 0.015625f);

    Gain poison(kInf);
    std::vector<float> block(2 * 100, 0.2f);
    ASSERT_TRUE(echo.processWithFilter(block.data(), block.data(), 100, &poison));
    std::vector<float> later(2 * 1000, 0.0f);
    ASSERT_TRUE(echo.process(later.data(), later.data(), 1000));
    EXPECT_TRUE(allFinite(later.data(), later.size()));
}

// Every sample rate a bus may report returns in bounded time with finite output;
// at 0 Hz or a few Hz the delay is one frame, above the maximum it is the capacity.
TEST(EchoTest, AnySampleRateGivesAUsableDelay) {
    const uint32_t rates[] = {0, 1, 50, 8000, 44100, 48000, 96000, 192000, 384000, 4294967295u};
    const auto noise = noiseStereo(4096, 0.5f, 19);
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        Echo echo(44100, 48000);
        echo.samplerate = rate;
        echo.enabled = true;
        for (uint32_t beatsIndex = 0; beatsIndex < 3; ++beatsIndex) {
            echo.beats = beatsIndex == 0 ? 0.03125f : (beatsIndex == 1 ? 0.5f : 2.0f);
            echo.bpm = beatsIndex == 0 ? 250.0f : 40.0f;
            const auto out = runBlocks(echo, noise, 512);
            EXPECT_TRUE(allFinite(out.data(), out.size()));
            const int32_t delay = EchoTestAccess::delay(echo);
            EXPECT_GE(delay, 1);
            EXPECT_LE(delay, 144000);
        }
    }
}

TEST(EchoTest, NullOutputOrZeroFramesReturnsFalseButTakesTheSwitchStep) {
    Echo echo(48000, 48000);
    std::vector<float> block(2 * 64, 0.5f);
    echo.enabled = true;
    EXPECT_FALSE(echo.process(block.data(), nullptr, 64));
    EXPECT_EQ(EchoTestAccess::state(echo), FxSwitchState::SwitchingOn);
    std::vector<float> sentinel(2 * 64, -3.0f);
    EXPECT_FALSE(echo.process(block.data(), sentinel.data(), 0));
    EXPECT_EQ(sentinel[0], -3.0f);
    echo.enabled = false;  // a disable in SwitchingOn resets at once
    EXPECT_FALSE(echo.process(block.data(), sentinel.data(), 64));
    EXPECT_EQ(EchoTestAccess::state(echo), FxSwitchState::Off);
    EXPECT_EQ(sentinel[0], -3.0f);
}

// process allocates nothing on any path: switching on, On, a delay change that
// clears the ring, null input, Tail, SwitchingOff, with a filter.
TEST(EchoTest, ProcessAllocatesNothing) {
    struct Pass : Quarrytone::FX {
        bool process(const float* in, float* out, uint32_t n) override {
            if (in != out) std::copy(in, in + 2 * n, out);
            return true;
        }
    };
    Pass pass;
    Echo echo(48000, 48000);
    auto noise = noiseStereo(4096, 0.5f, 23);
    std::vector<float> out(noise.size());
    std::vector<float> silence(2 * 4096, 0.0f);
    qt::test::AllocationScope scope;
    echo.enabled = true;
    for (int i = 0; i < 4; ++i) echo.process(noise.data(), out.data(), 4096);
    echo.beats = 2.0f;
    echo.bpm = 40.0f;
    echo.process(noise.data(), out.data(), 4096);
    echo.process(nullptr, out.data(), 4096);
    echo.processWithFilter(noise.data(), out.data(), 4096, &pass);
    echo.samplerate = 0;
    echo.process(noise.data(), out.data(), 512);
    echo.samplerate = 48000;
    echo.bpm = 250.0f;
    echo.beats = 0.03125f;
    echo.enabled = false;
    for (int i = 0; i < 400 && echo.process(silence.data(), silence.data(), 4096); ++i) {
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(EchoTestAccess::state(echo), FxSwitchState::Off);
}

}  // namespace
