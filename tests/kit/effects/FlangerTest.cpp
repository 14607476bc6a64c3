// The Flanger: derived values, parameter limits (applied while off too), the
// enable and disable ramps, the tap trajectory seen from outside, the restart
// rule, silence after a reset, a phase that stays usable for days, odd sample
// rates and bad samples.
#include "kit/effects/Flanger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/kit/effects/DynamicsTestSignals.h"

namespace Quarrytone {

struct FlangerTestAccess {
    static float lfoPhase(const Flanger& f) { return f.lfoPhase; }
    static void setLfoPhase(Flanger& f, float phase) { f.lfoPhase = phase; }
    static float lfoIncrement(const Flanger& f) { return f.lfoIncrement; }
    static float depthDelay(const Flanger& f) { return f.depthDelay; }
    static uint32_t barLength(const Flanger& f) { return f.barLength; }
    static float dryTarget(const Flanger& f) { return f.dryTarget; }
    static float wetTarget(const Flanger& f) { return f.wetTarget; }
    static uint32_t framesWhileOff(const Flanger& f) { return f.framesWhileOff; }
    static void setFramesWhileOff(Flanger& f, uint32_t frames) { f.framesWhileOff = frames; }
    static uint32_t leftTapDelay(const Flanger& f) { return f.leftTapDelay; }
    static uint32_t rightTapDelay(const Flanger& f) { return f.rightTapDelay; }
    static uint32_t writePosition(const Flanger& f) { return f.writePosition; }
    static FxSwitchState state(const Flanger& f) { return f.fxSwitch.state; }
    static bool lineIsFinite(const Flanger& f) {
        for (uint32_t i = 0; i < 2 * Flanger::lineFrames; ++i)
            if (!std::isfinite(f.line[i])) return false;
        return true;
    }
};

namespace {

using dynamics_test::allFinite;
using dynamics_test::Buffer;
using dynamics_test::constant;
using dynamics_test::noise;
using dynamics_test::sine;
using A = FlangerTestAccess;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

bool sameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Runs `calls` calls of `frames` frames of silence-free noise; returns the results' AND.
bool runNoise(Flanger& f, uint32_t calls, uint32_t frames, uint32_t seed = 1) {
    const Buffer in = noise(frames, 0.5f, seed);
    Buffer out(in.size());
    bool all = true;
    for (uint32_t c = 0; c < calls; ++c) all = f.process(in.data(), out.data(), frames) && all;
    return all;
}

// ---- Derived values and limits ---------------------------------------------------------

TEST(FlangerTest, DefaultsAtFortyFourOneThroughTheSeam) {
    Flanger f(44100);
    EXPECT_EQ(float(f.wet), 0.7f);
    EXPECT_EQ(float(f.depth), 0.16f);
    EXPECT_EQ(float(f.lfoBeats), 16.0f);
    EXPECT_EQ(float(f.bpm), 128.0f);
    EXPECT_EQ(float(f.clipperThreshold), -3.0f);
    EXPECT_EQ(float(f.clipperMaximum), 6.0f);
    EXPECT_FALSE(bool(f.stereo));
    EXPECT_FALSE(bool(f.enabled));
    EXPECT_EQ(A::barLength(f), 82687u);  // trunc(44100 x 240 / 128), fixed at the reset
    EXPECT_NEAR(f.depthInMilliseconds(), 1.532f, 1e-6f);

    Buffer in = noise(64, 0.5f, 1), out(in.size());
    EXPECT_FALSE(f.process(in.data(), out.data(), 64));  // off, but the values are applied
    EXPECT_NEAR(A::depthDelay(f), 67.5612f, 1e-3f);
    EXPECT_NEAR(1.0 / A::lfoIncrement(f), 661500.0, 0.5);  // 32 beats at 128 bpm
    EXPECT_NEAR(A::dryTarget(f), 0.93f, 1e-6f);
    EXPECT_NEAR(A::wetTarget(f), 0.7f, 1e-7f);

    // At 48 kHz with depth 1 the centre delay is 384 frames.
    Flanger deep(48000);
    deep.depth = 1.0f;
    deep.process(in.data(), out.data(), 64);
    EXPECT_NEAR(A::depthDelay(deep), 384.0f, 1e-3f);
    EXPECT_EQ(A::barLength(deep), 90000u);
    EXPECT_NEAR(1.0 / A::lfoIncrement(deep), 720000.0, 0.5);
}

// The four limited fields, corrected and written back by a call while off.
TEST(FlangerTest, LimitsAreAppliedAndWrittenBackEvenWhileOff) {
    struct Case {
        Param<float> Flanger::*field;
        const char* name;
        float value, expected;
    };
    const Case cases[] = {
        {&Flanger::bpm, "bpm", 300.0f, 250.0f},       {&Flanger::bpm, "bpm", 20.0f, 40.0f},
        {&Flanger::bpm, "bpm", nan, 128.0f},          {&Flanger::bpm, "bpm", -inf, 128.0f},
        {&Flanger::bpm, "bpm", 100.0f, 100.0f},       {&Flanger::lfoBeats, "lfoBeats", 0.1f, 0.25f},
        {&Flanger::lfoBeats, "lfoBeats", 300.0f, 128.0f}, {&Flanger::lfoBeats, "lfoBeats", nan, 16.0f},
        {&Flanger::lfoBeats, "lfoBeats", inf, 16.0f}, {&Flanger::depth, "depth", nan, 0.0f},
        {&Flanger::depth, "depth", 2.0f, 1.0f},       {&Flanger::depth, "depth", -1.0f, 0.0f},
        {&Flanger::wet, "wet", 1.5f, 1.0f},           {&Flanger::wet, "wet", nan, 0.0f},
        {&Flanger::wet, "wet", -0.5f, 0.0f},          {&Flanger::wet, "wet", 0.25f, 0.25f},
    };
    for (const Case& c : cases) {
        for (bool enabled : {false, true}) {
            Flanger f(48000);
            f.enabled = enabled;
            (f.*c.field) = c.value;
            Buffer in = noise(256, 0.5f, 3), out(in.size());
            EXPECT_EQ(f.process(in.data(), out.data(), 256), enabled);
            EXPECT_TRUE(sameFloat((f.*c.field), c.expected))
                << c.name << " " << c.value << " read " << float(f.*c.field) << (enabled ? " on" : " off");
        }
    }
    // Fields that all hold 0 at a rate of 0 are limited too (a new flanger has
    // nothing in use yet that they could equal).
    {
        Flanger z(0);
        z.bpm = 0.0f;
        z.lfoBeats = 0.0f;
        z.depth = 0.0f;
        z.wet = 0.0f;
        Buffer in = noise(64, 0.5f, 3), out(in.size());
        EXPECT_FALSE(z.process(in.data(), out.data(), 64));
        EXPECT_EQ(float(z.bpm), 40.0f);
        EXPECT_EQ(float(z.lfoBeats), 0.25f);
        EXPECT_NEAR(A::dryTarget(z), 1.0f, 1e-7f);
    }
    // A null buffer or 0 frames still applies them.
    Flanger f(48000);
    f.bpm = 300.0f;
    EXPECT_FALSE(f.process(nullptr, nullptr, 0));
    EXPECT_EQ(float(f.bpm), 250.0f);
    // The clipper settings are never written back.
    f.clipperThreshold = -120.0f;
    f.clipperMaximum = 60.0f;
    f.enabled = true;
    runNoise(f, 3, 128);
    EXPECT_EQ(float(f.clipperThreshold), -120.0f);
    EXPECT_EQ(float(f.clipperMaximum), 60.0f);
}

// ---- Switching ------------------------------------------------------------------------------

// The first enabled call of a new flanger: the dry gain ramps from 1 towards
// 0.93 and the wet gain from 0 to 0.7; the taps (one frame behind the write
// position: the sweep starts at its shortest delay) read the cleared line as it
// is, which the call fills with the high-passed input plus 0.6 of the tap at a
// gain rising from 0; the clipper (-3 dB / 6 dB) shapes the result. Against a
// double-precision model of that call (the cookbook high-pass at 180 Hz, Q 1)
// on a quiet input the clipper passes, and a hot input is limited.
TEST(FlangerTest, FirstEnabledCallRampsInFromTheDryInputAndIsClipped) {
    constexpr uint32_t n = 1000;
    {
        Flanger f(48000);
        f.enabled = true;
        const Buffer in = noise(n, 0.3f, 9);
        Buffer out(in.size());
        ASSERT_TRUE(f.process(in.data(), out.data(), n));
        EXPECT_EQ(A::state(f), FxSwitchState::On);
        const double w = 2.0 * M_PI * 180.0 / 48000.0, alpha = std::sin(w) / 2.0, a0 = 1.0 + alpha;
        // The coefficients as the flanger stores them, in float.
        const double b0 = float((1.0 + std::cos(w)) / 2.0 / a0), b1 = float(-(1.0 + std::cos(w)) / a0);
        const double a1 = float(-2.0 * std::cos(w) / a0), a2 = float((1.0 - alpha) / a0);
        // The three gains step in float, as the flanger steps them.
        const float r = 1.0f / float(n), dryTarget = 0.9f + (1.0f - 0.7f) * 0.1f;
        const float dryStep = (dryTarget - 1.0f) * r, wetStep = 0.7f * r;
        double largestWet = 0.0;
        for (int ch = 0; ch < 2; ++ch) {
            double x1 = 0, x2 = 0, y1 = 0, y2 = 0, line = 0;  // line: what the tap reads next
            float dry = 1.0f, wet = 0.0f, fed = 0.0f;
            for (uint32_t k = 0; k < n; ++k) {
                const double x = in[2 * k + ch];
                const double y = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
                x2 = x1, x1 = x, y2 = y1, y1 = y;
                const double tap = line;
                const double expected = x * dry + tap * wet;
                ASSERT_NEAR(out[2 * k + ch], expected, 1e-5) << "frame " << k << " channel " << ch;
                line = (y + 0.6 * tap) * fed;
                largestWet = std::max(largestWet, std::fabs(tap * wet));
                dry = dry + dryStep;
                wet = wet + wetStep;
                fed = fed + r;
            }
        }
        EXPECT_EQ(out[0], in[0]);
        EXPECT_GT(largestWet, 0.1) << "the taps sound within the enabling call";
    }
    Flanger f(48000);
    f.enabled = true;
    const Buffer hot = noise(n, 1.6f, 9);
    Buffer out(hot.size());
    ASSERT_TRUE(f.process(hot.data(), out.data(), n));
    float biggest = 0.0f;
    for (float v : out) biggest = std::max(biggest, std::fabs(v));
    // Dry 1.6 plus the rising wet part reach about 2.8 before the clipper, which
    // maps 2 (its 6 dB maximum) to full scale and carries on along its line.
    EXPECT_LT(biggest, 1.3f);
    EXPECT_GT(biggest, 0.9f);
}

// The wet path comes in without a step: it used to read silence until the taps
// trailed the write position by more than a frame and then cut in at full
// level (0.28 at once after a re-enable, +5.9 dB about ten calls after a fresh
// enable). On a 200 Hz sine at -6 dBFS and on pink noise, in calls of 512 frames
// at 48 kHz, the largest step between neighbouring samples from the enabling
// call on through the next 60 calls stays within twice the largest step of the
// 300 calls that follow them. Rows: a fresh enable; a re-enable 40 calls after
// a disable (within one bar: the sweep goes on where it was, after 300 or, at
// depth 1, 690 calls, near its longest delay of 768 frames, so that the taps
// reach the start of what the enabling call wrote only in the call after it,
// and 46 calls, so that the sine is at its crest there); a re-enable after 400
// calls (the sweep restarts).
TEST(FlangerTest, EnablingBringsTheWetPathInWithoutAStep) {
    constexpr uint32_t n = 512;
    const struct Row {
        const char* name;
        uint32_t onBefore, off;
        float depth;
    } rows[] = {
        {"fresh enable", 0, 20, 0.16f},
        {"re-enable within one bar", 300, 40, 0.16f},
        {"re-enable within one bar at depth 1", 690, 46, 1.0f},
        {"re-enable after a long pause", 300, 400, 0.16f},
    };
    auto largestStep = [](const Buffer& y, size_t from, size_t to) {
        float largest = 0.0f;
        for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
            for (int ch = 0; ch < 2; ++ch) largest = std::max(largest, std::fabs(y[2 * i + ch] - y[2 * (i - 1) + ch]));
        return largest;
    };
    for (bool pink : {false, true}) {
        const Buffer in = pink ? dynamics_test::pinkNoise(2000 * n, 0.5f, 3) : sine(2000 * n, 0.5, 200.0, 48000.0);
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << (pink ? "pink noise, " : "sine, ") << row.name);
            Flanger f(48000);
            f.depth = row.depth;
            Buffer out(in);  // calls that write nothing leave the input, as a host's buffer would
            uint32_t call = 0;
            auto run = [&](uint32_t calls) {
                for (uint32_t end = call + calls; call < end; ++call)
                    f.process(in.data() + 2 * size_t(call) * n, out.data() + 2 * size_t(call) * n, n);
            };
            if (row.onBefore > 0) {
                f.enabled = true;
                run(row.onBefore);
                f.enabled = false;
                run(1);
            }
            run(row.off);
            const size_t enabledAt = size_t(call) * n;
            f.enabled = true;
            run(360);
            const float during = largestStep(out, enabledAt, enabledAt + 61 * n);
            const float steady = largestStep(out, enabledAt + 61 * n, size_t(call) * n);
            RecordProperty(std::string(pink ? "pink " : "sine ") + row.name,
                           testing::PrintToString(during) + " vs " + testing::PrintToString(steady));
            EXPECT_LE(during, 2.0f * steady);
        }
    }
}

// The disabling call ramps back to the dry input (dry 1, wet 0 at its end); the
// flanger then resets and writes nothing; enabling again fades in again.
TEST(FlangerTest, DisablingRampsToDryThenStopsAndResets) {
    constexpr uint32_t n = 512;
    Flanger f(48000);
    f.enabled = true;
    f.depth = 0.5f;
    const Buffer in = noise(n * 40, 0.3f, 4);  // below the clipper threshold
    Buffer out(in.size());
    uint32_t at = 0;
    for (; at < 30 * n; at += n) ASSERT_TRUE(f.process(in.data() + 2 * at, out.data() + 2 * at, n));
    f.enabled = false;
    ASSERT_TRUE(f.process(in.data() + 2 * at, out.data() + 2 * at, n));
    // Frame k of the fade: dry = 0.93 + k x 0.07 / n, wet = 0.7 - k x 0.7 / n.
    const size_t last = 2 * (size_t(at) + n - 1);
    for (int ch = 0; ch < 2; ++ch) EXPECT_NEAR(out[last + ch], in[last + ch], 0.7f / n * 0.5f + 1e-5f);
    EXPECT_GT(dynamics_test::peak(out.data() + 2 * at, 2 * 64), 0.0f);
    EXPECT_EQ(A::state(f), FxSwitchState::Off);
    EXPECT_EQ(A::framesWhileOff(f), 0u);
    at += n;
    Buffer sentinel = constant(n, -5.0f);
    EXPECT_FALSE(f.process(in.data() + 2 * at, sentinel.data(), n));
    EXPECT_EQ(sentinel, constant(n, -5.0f));
    EXPECT_EQ(A::framesWhileOff(f), n);

    // Disabling before the fade-in block ran: straight back to Off, reset.
    Flanger g(48000);
    g.enabled = true;
    EXPECT_FALSE(g.process(in.data(), nullptr, n));  // taken the switch, refused the call
    EXPECT_EQ(A::framesWhileOff(g), n);
    g.enabled = false;
    EXPECT_FALSE(g.process(in.data(), out.data(), n));
    EXPECT_EQ(A::state(g), FxSwitchState::Off);
    EXPECT_EQ(A::framesWhileOff(g), n) << "reset to 0, then this call counted";
}

// ---- Tap trajectory ---------------------------------------------------------------------------

// The tap delay that the LFO gives for a phase (computed in double).
int modelDelay(double phase, double depthDelay, bool mirrored) {
    const double f = phase - std::floor(phase);
    const double t = 4.0 * f;
    double shape = t < 2.0 ? t - 1.0 : 3.0 - t;
    if (mirrored) shape = -shape;
    const int d = int(std::trunc(depthDelay + shape * depthDelay));
    return d == 0 ? 1 : d;
}

// The frame of the strongest output in frames 1 .. n-1 of a channel (the echo of
// the impulse at frame 0); 0 when all of them are silent.
uint32_t strongestEcho(const Buffer& out, uint32_t n, int channel) {
    uint32_t best = 0;
    float bestLevel = 0.0f;
    for (uint32_t k = 1; k < n; ++k) {
        const float v = std::fabs(out[2 * k + channel]);
        if (v > bestLevel) {
            bestLevel = v;
            best = k;
        }
    }
    return best;
}

// An impulse at the start of every 1024-frame call at 48 kHz with the defaults:
// the delay of the strongest echo in each call traces a triangle between 1 and
// 146-147 frames. The LFO advances 1025 increments per 1024-frame call, so one
// cycle lasts 720000 x 1024 / 1025 frames. With `stereo` the right channel's
// triangle is mirrored; without it the channels are equal.
TEST(FlangerTest, TapTrajectoryTracesTheTriangle) {
    constexpr uint32_t n = 1024;
    const double depthDelay = double((7.7f * 0.16f + 0.3f) * (48000.0f * 0.001f));
    const double cycleCalls = 720000.0 / 1025.0;
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        Flanger f(48000);
        f.enabled = true;
        f.stereo = stereo;
        Buffer in = constant(n, 0.0f);
        in[0] = in[1] = 1.0f;
        Buffer out(in.size());
        int minimum = 1000, maximum = 0, exact = 0, compared = 0;
        const uint32_t calls = uint32_t(1.5 * cycleCalls);
        for (uint32_t c = 0; c < calls; ++c) {
            ASSERT_TRUE(f.process(in.data(), out.data(), n));
            const double phase = double(c) * 1025.0 / 720000.0;
            const int expectedLeft = modelDelay(phase, depthDelay, false);
            const int expectedRight = modelDelay(phase, depthDelay, stereo);
            if (!stereo) {
                for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(out[2 * k], out[2 * k + 1]) << "call " << c;
            }
            // The enabling call feeds the line from silence: the impulse at its
            // frame 0 goes in at gain 0, and only the high-pass's tail comes back.
            if (c == 0) continue;
            const uint32_t left = strongestEcho(out, n, 0);
            ASSERT_NE(left, 0u) << "call " << c;
            for (int ch = 0; ch < 2; ++ch) {
                const int measured = int(strongestEcho(out, n, ch));
                const int expected = ch == 0 ? expectedLeft : expectedRight;
                // The echo sits exactly at the tap delay in use; that delay follows
                // the double-precision model, give or take the float rounding of
                // the phase at a truncation boundary.
                ASSERT_EQ(measured, int(ch == 0 ? A::leftTapDelay(f) : A::rightTapDelay(f))) << "call " << c;
                ASSERT_LE(std::abs(measured - expected), 1) << "call " << c << " channel " << ch;
                exact += measured == expected;
                ++compared;
                minimum = std::min(minimum, measured);
                maximum = std::max(maximum, measured);
            }
        }
        EXPECT_GT(exact, compared * 95 / 100) << "the measured delays follow the model";
        EXPECT_EQ(minimum, 1);
        EXPECT_GE(maximum, 146);
        EXPECT_LE(maximum, 147);
        // The phase after `calls` calls: 1025 increments each, kept in [0, 1).
        const double expectedPhase = std::fmod(double(calls) * 1025.0 / 720000.0, 1.0);
        EXPECT_NEAR(A::lfoPhase(f), expectedPhase, 2e-4);
        EXPECT_GT(std::fabs(std::fmod(double(calls) * 1024.0 / 720000.0, 1.0) - expectedPhase), 1e-3);
    }
}

// ---- Restart rule and silence after a reset ---------------------------------------------------

// After a pause of more than one bar (90000 frames at 48 kHz and 128 bpm) of calls
// that wrote nothing, the sweep restarts at its shortest delay; after a pause of
// exactly one bar it continues. Off calls, null buffers and 0-frame calls all count.
TEST(FlangerTest, RestartRuleAfterALongPause) {
    constexpr uint32_t n = 1024;
    for (uint32_t pause : {90000u, 90001u}) {
        SCOPED_TRACE(pause);
        Flanger f(48000);
        f.enabled = true;
        runNoise(f, 200, n);  // well into the sweep
        f.enabled = false;
        runNoise(f, 1, n);  // the fade-out call
        ASSERT_EQ(A::framesWhileOff(f), 0u);
        const float phaseBefore = A::lfoPhase(f);
        const uint32_t writeBefore = A::writePosition(f);
        ASSERT_GT(phaseBefore, 0.2f);
        Buffer in = noise(1000, 0.5f, 2), out(in.size());
        uint32_t paused = 0;
        for (int i = 0; i < 80; ++i, paused += 1000) ASSERT_FALSE(f.process(in.data(), out.data(), 1000));
        for (int i = 0; i < 5; ++i, paused += 1000) ASSERT_FALSE(f.process(nullptr, out.data(), 1000));
        for (int i = 0; i < 5; ++i, paused += 1000) ASSERT_FALSE(f.process(in.data(), nullptr, 1000));
        ASSERT_FALSE(f.process(in.data(), out.data(), 0));
        ASSERT_FALSE(f.process(in.data(), out.data(), pause - paused));
        ASSERT_EQ(A::framesWhileOff(f), pause);
        EXPECT_EQ(A::lfoPhase(f), phaseBefore) << "the LFO does not run while off";

        f.enabled = true;
        ASSERT_TRUE(runNoise(f, 1, n));
        const float inc = A::lfoIncrement(f);
        if (pause > 90000u) {
            EXPECT_EQ(A::leftTapDelay(f), 1u) << "restarted at the shortest delay";
            EXPECT_NEAR(A::lfoPhase(f), 1025.0 * inc, 1e-7);
            EXPECT_EQ(A::writePosition(f), n);
        } else {
            EXPECT_GT(A::leftTapDelay(f), 20u) << "continues mid-sweep";
            EXPECT_NEAR(A::lfoPhase(f), phaseBefore + 1025.0 * inc, 1e-6);
            EXPECT_EQ(A::writePosition(f), (writeBefore + n) % Flanger::lineFrames);
        }
    }
}

// The taps never read what was written before a reset: after a short pause (the
// sweep continues) a tone played before the pause does not come back, whatever
// the length of the first calls.
TEST(FlangerTest, NothingFromBeforeAResetIsHeardAfterIt) {
    for (uint32_t n : {16u, 64u, 700u}) {
        SCOPED_TRACE(n);
        Flanger f(48000);
        f.enabled = true;
        f.depth = 1.0f;  // delays up to 768 frames
        f.lfoBeats = 0.25f;
        const Buffer tone = sine(48000, 0.5, 1000.0, 48000.0);
        Buffer out(tone.size());
        for (uint32_t at = 0; at + n <= 48000; at += n) f.process(tone.data() + 2 * at, out.data() + 2 * at, n);
        f.enabled = false;
        ASSERT_TRUE(f.process(tone.data(), out.data(), n));
        Buffer idle(2 * 512);
        for (int i = 0; i < 4; ++i) ASSERT_FALSE(f.process(idle.data(), idle.data(), 512));
        f.enabled = true;
        const Buffer silence = constant(n, 0.0f);
        Buffer after(silence.size());
        for (uint32_t done = 0; done < 9600; done += n) {
            ASSERT_TRUE(f.process(silence.data(), after.data(), n));
            ASSERT_EQ(after, silence) << "frame " << done;
        }
        EXPECT_GT(A::leftTapDelay(f) + A::rightTapDelay(f), 2u);
    }
}

// ---- Long runs ----------------------------------------------------------------------------------

// The phase stays in [0, 1): from a phase of 4096 (where a float can no longer
// hold the per-call advance) the taps still sweep their whole range over one
// nominal cycle of 64-frame calls.
TEST(FlangerTest, PhaseStaysUsableAfterDays) {
    constexpr uint32_t n = 64;
    Flanger f(48000);
    f.enabled = true;
    runNoise(f, 2, n);
    FlangerTestAccess::setLfoPhase(f, 4096.0f);
    const Buffer in = noise(n, 0.5f, 5);
    Buffer out(in.size());
    uint32_t minimum = 100000, maximum = 0;
    float highestPhase = 0.0f;
    for (uint32_t c = 0; c < 720000 / 65 + 1; ++c) {
        ASSERT_TRUE(f.process(in.data(), out.data(), n));
        minimum = std::min(minimum, A::leftTapDelay(f));
        maximum = std::max(maximum, A::leftTapDelay(f));
        highestPhase = std::max(highestPhase, A::lfoPhase(f));
        ASSERT_LT(A::lfoPhase(f), 1.0f);
        ASSERT_GE(A::lfoPhase(f), 0.0f);
    }
    EXPECT_EQ(minimum, 1u);
    EXPECT_GE(maximum, 146u);
    EXPECT_GT(highestPhase, 0.99f);
}

// The count of frames while off saturates instead of wrapping (a wrap after about
// a day off would make a long pause look short and skip the restart).
TEST(FlangerTest, FramesWhileOffSaturates) {
    Flanger f(48000);
    f.enabled = true;
    runNoise(f, 300, 512);
    f.enabled = false;
    runNoise(f, 1, 512);
    FlangerTestAccess::setFramesWhileOff(f, UINT32_MAX - 100);
    Buffer in = noise(512, 0.5f, 1), out(in.size());
    EXPECT_FALSE(f.process(in.data(), out.data(), 512));
    EXPECT_EQ(A::framesWhileOff(f), UINT32_MAX);
    EXPECT_FALSE(f.process(in.data(), out.data(), 512));
    EXPECT_EQ(A::framesWhileOff(f), UINT32_MAX);
    f.enabled = true;
    ASSERT_TRUE(f.process(in.data(), out.data(), 512));
    EXPECT_EQ(A::leftTapDelay(f), 1u) << "a long pause restarts the sweep";
}

// ---- Bad input ------------------------------------------------------------------------------------

// Every rate a bus can report, from the start and switched while running: each
// call returns, the output is finite, and the tap delays stay inside the line.
// At 0 Hz the LFO holds.
TEST(FlangerTest, SampleRateTable) {
    const uint32_t rates[] = {0u, 1u, 50u, 8000u, 44100u, 48000u, 96000u, 192000u, 384000u, 4294967295u};
    const Buffer in = noise(50000, 0.9f, 8);
    Buffer out(in.size());
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        Flanger f(rate);
        f.enabled = true;
        f.depth = 1.0f;
        f.lfoBeats = 0.25f;
        f.bpm = 250.0f;
        for (uint32_t frames : {1u, 64u, 1024u, 8191u, 8193u, 48000u}) {
            ASSERT_TRUE(f.process(in.data(), out.data(), frames));
            ASSERT_TRUE(allFinite(out.data(), 2 * size_t(frames))) << frames;
            EXPECT_GE(A::leftTapDelay(f), 1u);
            EXPECT_LT(A::leftTapDelay(f), Flanger::lineFrames);
            EXPECT_LT(A::rightTapDelay(f), Flanger::lineFrames);
            EXPECT_TRUE(std::isfinite(A::lfoPhase(f)));
        }
        if (rate == 0) {
            EXPECT_EQ(A::lfoIncrement(f), 0.0f);
            EXPECT_EQ(A::lfoPhase(f), 0.0f);
        }
        EXPECT_LE(dynamics_test::peak(out.data(), 2 * 48000), 2.0f);
        // And a running flanger moved to each of the others.
        Flanger g(48000);
        g.enabled = true;
        g.depth = 1.0f;
        runNoise(g, 4, 1024);
        g.samplerate = rate;
        for (uint32_t frames : {512u, 48000u}) {
            ASSERT_TRUE(g.process(in.data(), out.data(), frames));
            ASSERT_TRUE(allFinite(out.data(), 2 * size_t(frames)));
        }
        EXPECT_TRUE(A::lineIsFinite(g));
    }
}

// A sample that is not finite, or one that overflows the high-pass, spoils at
// most its own frame: with the clipper passing its input (maximum at 0 dB), only
// that frame is not finite, nothing bad is left in the line, and a second later
// the output equals a twin's that got silence in that frame.
TEST(FlangerTest, BadSampleSpoilsOnlyItsFrame) {
    constexpr uint32_t n = 480;
    const float values[] = {nan, inf, -inf};
    for (float value : values) {
        for (uint32_t where : {0u, 100u, n - 1}) {
            SCOPED_TRACE(::testing::Message() << value << " at " << where);
            Flanger f(48000), twin(48000);
            for (Flanger* k : {&f, &twin}) {
                k->enabled = true;
                k->clipperMaximum = 0.0f;
                k->depth = 0.4f;
            }
            Buffer in = noise(n * 150, 0.5f, 12);
            Buffer twinIn = in;
            const size_t bad = 2 * (size_t(n) * 20 + where);
            in[bad] = value;
            twinIn[bad] = 0.0f;
            Buffer out(in.size()), twinOut(in.size());
            for (uint32_t at = 0; at < n * 150; at += n) {
                ASSERT_TRUE(f.process(in.data() + 2 * at, out.data() + 2 * at, n));
                ASSERT_TRUE(twin.process(twinIn.data() + 2 * at, twinOut.data() + 2 * at, n));
            }
            for (size_t i = 0; i < out.size(); ++i) {
                if (i == bad) continue;
                ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
            }
            EXPECT_TRUE(A::lineIsFinite(f));
            const size_t settled = bad + 2 * 48000;
            EXPECT_LT(effect_test::maxAbsDifference(out.data() + settled, twinOut.data() + settled,
                                                    out.size() - settled),
                      1e-6f);
        }
    }
    // Values that overflow the filter's sums (and subnormals) leave a finite
    // output behind the clipper and a finite line.
    for (float value : {3e38f, -3e38f, 1e-40f}) {
        Flanger f(48000);
        f.enabled = true;
        Buffer in = noise(n * 40, 0.5f, 13);
        for (size_t i = 2 * n * 5; i < 2 * n * 5 + 8; ++i) in[i] = value;
        Buffer out(in.size());
        for (uint32_t at = 0; at < n * 40; at += n) f.process(in.data() + 2 * at, out.data() + 2 * at, n);
        EXPECT_TRUE(allFinite(out.data(), out.size())) << value;
        EXPECT_TRUE(A::lineIsFinite(f)) << value;
    }
}

// Random writes of any float bit pattern, extreme values and odd rates to every
// field while blocks of 0 .. 9000 frames run: input within +-1 gives finite
// output, a refused call writes nothing, and the limited fields read back in
// range once a call has run.
TEST(FlangerTest, WildFieldValuesKeepTheOutputFinite) {
    std::mt19937 rng(77);
    const float pool[] = {nan, inf, -inf, 1e30f, -1e30f, 3.4e38f, -0.0f, 1e-40f, 0.0f, 0.5f, 1.0f, 2.0f, -3.0f,
                          300.0f, 0.1f, 60.0f, -150.0f};
    const uint32_t rates[] = {0u, 1u, 50u, 8000u, 44100u, 48000u, 384000u, 4294967295u};
    const auto wild = [&]() -> float {
        if (rng() % 3 == 0) {
            const uint32_t bits = rng();
            float v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        return pool[rng() % std::size(pool)];
    };
    Flanger f(48000);
    const Buffer in = noise(9000, 1.0f, 21);
    Buffer out(in.size());
    for (int iteration = 0; iteration < 500; ++iteration) {
        switch (rng() % 10) {
            case 0: f.wet = wild(); break;
            case 1: f.depth = wild(); break;
            case 2: f.lfoBeats = wild(); break;
            case 3: f.bpm = wild(); break;
            case 4: f.clipperThreshold = wild(); break;
            case 5: f.clipperMaximum = wild(); break;
            case 6: f.stereo = !f.stereo; break;
            case 7: f.samplerate = rates[rng() % std::size(rates)]; break;
            default: f.enabled = !f.enabled; break;
        }
        const uint32_t n = rng() % 9001;
        std::fill(out.begin(), out.end(), -7.0f);
        if (f.process(in.data(), out.data(), n)) {
            ASSERT_TRUE(allFinite(out.data(), 2 * size_t(n))) << "iteration " << iteration;
        } else {
            ASSERT_EQ(out[0], -7.0f);
        }
        ASSERT_TRUE(A::lineIsFinite(f)) << "iteration " << iteration;
    }
    f.process(in.data(), out.data(), 64);
    EXPECT_TRUE(f.wet >= 0.0f && f.wet <= 1.0f);
    EXPECT_TRUE(f.depth >= 0.0f && f.depth <= 1.0f);
    EXPECT_TRUE(f.lfoBeats >= 0.25f && f.lfoBeats <= 128.0f);
    EXPECT_TRUE(f.bpm >= 40.0f && f.bpm <= 250.0f);
}

TEST(FlangerTest, ProcessAllocatesNothing) {
    Flanger f(48000);
    const Buffer in = noise(50000, 0.5f, 1);
    Buffer out(in.size());
    qt::test::AllocationScope scope;
    f.process(in.data(), out.data(), 512);
    f.enabled = true;
    for (uint32_t frames : {512u, 1u, 8192u, 48000u, 0u}) f.process(in.data(), out.data(), frames);
    f.stereo = true;
    f.depth = 1.0f;
    f.bpm = 300.0f;
    f.clipperThreshold = -2.5f;
    f.clipperMaximum = nan;
    f.samplerate = 44100;
    f.process(in.data(), out.data(), 4096);
    f.process(nullptr, out.data(), 512);
    f.enabled = false;
    f.process(in.data(), out.data(), 512);
    f.process(in.data(), out.data(), 512);
    f.enabled = true;
    f.process(in.data(), out.data(), 512);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace Quarrytone
