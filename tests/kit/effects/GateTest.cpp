/*
 * Exercises the tempo gate, which alternates open phases at full gain with closed phases whose
 * gain follows wet, each phase lasting a tempo-derived number of frames. Tests drive process over
 * interleaved stereo buffers in blocks of varying size and read the gain back from constant inputs
 * of 1, with changeFrames finding where each phase ends. They cover switching on and off, ramps
 * between phases, the beat grid that delays a new length, and clamping that is written back into
 * the parameter fields. They also cover allocation after the first call, extreme rates, bad
 * values, and parameter writes from another thread.
 */
#include "kit/effects/Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "kit/effects/GateInternal.h"
#include "support/AllocationCounter.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace Quarrytone {
struct GateTestAccess {
    // Exposes the gate's GateState so a test can set the frame position and phase counter
    // directly.
    static GateState& state(Gate& gate) { return *gate.state; }
};
}  // namespace Quarrytone

namespace {

using Quarrytone::Gate;
using Quarrytone::GateTestAccess;

using effect_test::noiseStereo;

// Fill value for output buffers, so a test can tell whether process wrote anything.
constexpr float kSentinel = -1234.5f;

std::vector<float> constantStereo(size_t frames, float value) {
    return std::vector<float>(2 * frames, value);
}

// Runs `input` through the gate in blocks of `block` frames (the last may be
// shorter); frames of calls that returned false keep the input.
std::vector<float> runBlocks(Gate& gate, const std::vector<float>& input, size_t block) {
    std::vector<float> out(input);
    const size_t frames = input.size() / 2;
    for (size_t start = 0; start < frames; start += block) {
        const auto n = static_cast<uint32_t>(std::min(block, frames - start));
        // Each call writes into the same offset of out that it reads from input, so the result
        // lines up frame for frame with the input.
        gate.process(input.data() + 2 * start, out.data() + 2 * start, n);
    }
    return out;
}

// With a DC input of 1 the left output is the gain. A phase change at frame c
// leaves frame c at the old phase's gain (0 or 1 here) and moves frame c + 1.
std::vector<size_t> changeFrames(const std::vector<float>& out) {
    std::vector<size_t> changes;
    const size_t frames = out.size() / 2;
    for (size_t c = 0; c + 1 < frames; ++c) {
        // Only frames at exactly 0 or 1 qualify, so frames inside a ramp are never reported. For
        // example, a close at 6000 keeps frame 6000 at 1 and lowers 6001, and 6000 is reported.
        const float g = out[2 * c];
        if ((g == 0.0f || g == 1.0f) && out[2 * c + 2] != g) changes.push_back(c);
    }
    return changes;
}

// An enabled gate with the given tempo, length and depth.
struct GateAt : Gate {
    GateAt(uint32_t rate, float bpmValue, float beatsValue, float wetValue = 1.0f) : Gate(rate) {
        bpm = bpmValue;
        beats = beatsValue;
        wet = wetValue;
        // Setting enabled here means the first process call sees a toggle from Off and takes the
        // switch-on path.
        enabled = true;
    }
};

std::vector<size_t> multiplesBelow(size_t length, size_t limit) {
    std::vector<size_t> v;
    // Multiples of length strictly below limit, starting at length itself: (6000, 25000) gives
    // 6000, 12000, 18000 and 24000.
    for (size_t c = length; c < limit; c += length) v.push_back(c);
    return v;
}

TEST(Gate, NewGateReturnsFalseAndLeavesOutputAlone) {
    Gate gate(48000);
    const auto input = noiseStereo(512, 1.0f, 1);
    std::vector<float> out(input.size(), kSentinel);
    // A gate left disabled returns false on every call and writes nothing, so the sentinel
    // survives.
    for (int call = 0; call < 3; ++call) {
        EXPECT_FALSE(gate.process(input.data(), out.data(), 512));
    }
    for (float x : out) ASSERT_EQ(x, kSentinel);
}

TEST(Gate, FirstEnabledBlockIsTheDrySignal) {
    GateAt gate(48000, 120.0f, 0.25f);
    const auto input = noiseStereo(4096, 1.0f, 2);
    std::vector<float> out(input.size(), kSentinel);
    // The call that first sees enabled copies the input unchanged, which memcmp checks bit for
    // bit.
    ASSERT_TRUE(gate.process(input.data(), out.data(), 4096));
    EXPECT_EQ(std::memcmp(out.data(), input.data(), sizeof(float) * input.size()), 0);
}

struct PhaseCase {
    uint32_t rate;
    float bpm;
    float beats;
    size_t length;
};

TEST(Gate, AlternatesOpenAndClosedPhasesOfTheTempoLength) {
    // Defaults of 40 bpm and 1 beat give 60 / 40 x 44100 = 66150 frames. For the second row, 120
    // bpm at a quarter beat is 0.125 s, or 6000 frames at 48000.
    const PhaseCase cases[] = {
        {44100, 40.0f, 1.0f, 66150},    // the defaults: ceil(1.5 x 44100)
        {48000, 120.0f, 0.25f, 6000},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.rate);
        Gate gate(pc.rate);
        if (pc.bpm != 40.0f) gate.bpm = pc.bpm;
        if (pc.beats != 1.0f) gate.beats = pc.beats;
        gate.enabled = true;
        const size_t frames = 4 * pc.length + 1000;
        const auto out = runBlocks(gate, constantStereo(frames, 1.0f), 512);
        EXPECT_EQ(changeFrames(out), multiplesBelow(pc.length, frames));
        // Open: untouched up to and including the first change frame.
        for (size_t f = 0; f <= pc.length; ++f) ASSERT_EQ(out[2 * f], 1.0f) << f;
        // Closed (wet 1): silent from the first block boundary after the change on.
        const size_t closedFrom = (pc.length / 512 + 1) * 512;
        // With 512-frame blocks the ramp into the closed phase ends with the block holding the
        // change. 6000 lies in block 11, so silence holds from 6144 through the next change frame,
        // 12000.
        for (size_t f = closedFrom; f <= 2 * pc.length; ++f) ASSERT_EQ(out[2 * f], 0.0f) << f;
        // Both channels get the same gain on every frame.
        for (size_t f = 0; f < frames; ++f) ASSERT_EQ(out[2 * f], out[2 * f + 1]);
    }
}

TEST(Gate, PhaseLengthIsSaturatedAndNeverEmpty) {
    struct Case {
        double bpm;
        uint32_t rate;
        double beats;
        int32_t frames;
    } cases[] = {
        {40, 44100, 1, 66150},
        {120, 48000, 0.25, 6000},
        {250, 44100, 0.015625, 166},  // 165.375 rounded up
        {40, 384000, 4, 2304000},
        {40, 4294967295u, 4, std::numeric_limits<int32_t>::max()},
        {250, 4294967295u, 0.015625, 16106128},  // ceil(16106127.35625)
        {250, 1, 0.015625, 1},
        {40, 0, 1, 1},
    };
    for (const auto& c : cases) {
        // Every row matches ceil(60 / bpm x beats x rate) held within [1, INT32_MAX]. For example,
        // 0.24 s x 0.015625 x 44100 = 165.375 gives 166, rate 0 is lifted to 1, and 6 s at the
        // largest rate saturates.
        EXPECT_EQ(Quarrytone::gatePhaseLength(c.bpm, c.rate, c.beats), c.frames)
            << c.bpm << " " << c.rate << " " << c.beats;
    }
}

TEST(Gate, ClosedGainFollowsWet) {
    // Wet 0.5 gives a closed gain of 1 - 0.45 / 0.95. Values near either end reach the limits:
    // 0.03 and 0.005 keep full gain, and 0.995 silences.
    const struct {
        float wet;
        float closed;
    } cases[] = {{1.0f, 0.0f}, {0.5f, 0.5263158f}, {0.03f, 1.0f}, {0.005f, 1.0f}, {0.995f, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wet);
        GateAt gate(48000, 120.0f, 0.25f, c.wet);
        const auto out = runBlocks(gate, constantStereo(8000, 1.0f), 512);
        // Frame 7000 is in the first closed phase (6000 to 12000) and past the block holding its
        // change, so the ramp has finished. Frame 5000 is still in the opening phase.
        EXPECT_NEAR(out[2 * 7000], c.closed, 1e-7);  // closed phase, after its ramp
        EXPECT_EQ(out[2 * 5000], 1.0f);              // open phase
    }
}

// Out-of-range values clamp to the nearest limit, and non-finite ones fall back to bpm 40, beats 1
// and wet 1. A writing process call stores the result back into the field.
TEST(Gate, ClampsAreWrittenBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* field;
        float value;
        float expected;
    } cases[] = {
        {"bpm", 20.0f, 40.0f},     {"bpm", 300.0f, 250.0f},  {"bpm", nan, 40.0f},
        {"bpm", -inf, 40.0f},      {"beats", 8.0f, 4.0f},    {"beats", 0.0f, 0.015625f},
        {"beats", nan, 1.0f},      {"beats", inf, 1.0f},     {"wet", -1.0f, 0.0f},
        {"wet", nan, 1.0f},        {"wet", 1.5f, 1.0f},      {"wet", -inf, 1.0f},
        {"wet", 0.25f, 0.25f},     {"beats", 0.3f, 0.3f},    {"bpm", 128.5f, 128.5f},
    };
    const auto input = constantStereo(64, 0.5f);
    std::vector<float> out(input.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
        GateAt gate(44100, 120.0f, 1.0f);
        // Binds a reference to the field named in the row, so one loop covers all three
        // parameters.
        Quarrytone::Param<float>& field = std::string(c.field) == "bpm"     ? gate.bpm
                                          : std::string(c.field) == "beats" ? gate.beats
                                                                            : gate.wet;
        field = c.value;
        ASSERT_TRUE(gate.process(input.data(), out.data(), 64));
        EXPECT_EQ(static_cast<float>(field), c.expected);
    }
}

// Wet -1 becomes 0 and beats 8 becomes 4 even on calls that return false. bpm 20 rises to 40 only
// once a call with both buffers and a nonzero frame count runs.
TEST(Gate, CallsWithMissingArgumentsStillClampWetAndBeatsButNotBpm) {
    Gate gate(44100);
    gate.enabled = true;
    gate.wet = -1.0f;
    gate.beats = 8.0f;
    gate.bpm = 20.0f;
    std::vector<float> out(128, kSentinel);
    const auto input = constantStereo(64, 1.0f);
    EXPECT_FALSE(gate.process(nullptr, out.data(), 64));
    EXPECT_FALSE(gate.process(input.data(), nullptr, 64));
    EXPECT_FALSE(gate.process(input.data(), out.data(), 0));
    for (float x : out) ASSERT_EQ(x, kSentinel);
    EXPECT_EQ(static_cast<float>(gate.wet), 0.0f);
    EXPECT_EQ(static_cast<float>(gate.beats), 4.0f);
    EXPECT_EQ(static_cast<float>(gate.bpm), 20.0f);
    EXPECT_TRUE(gate.process(input.data(), out.data(), 64));
    EXPECT_EQ(static_cast<float>(gate.bpm), 40.0f);
}

TEST(Gate, ChangeInsideACallRampsOverTheRestOfTheCall) {
    GateAt gate(48000, 120.0f, 0.25f);
    const auto input = constantStereo(5900 + 512 + 512, 1.0f);
    std::vector<float> out(input.size());
    // The dry first call covers frames 0 to 5899, so the change due at 6000 lands on frame 100 of
    // the next call.
    ASSERT_TRUE(gate.process(input.data(), out.data(), 5900));
    ASSERT_TRUE(gate.process(input.data(), out.data() + 2 * 5900, 512));  // change at frame 100
    ASSERT_TRUE(gate.process(input.data(), out.data() + 2 * 6412, 512));
    const float* call = out.data() + 2 * 5900;
    for (int k = 0; k <= 100; ++k) ASSERT_EQ(call[2 * k], 1.0f) << k;
    // The ramp spans the 412 frames left after the change frame (512 - 100) and reaches 0 only at
    // the next call.
    const float step = -1.0f / 412.0f;
    EXPECT_NEAR(call[2 * 101] - call[2 * 100], step, 1e-7);
    for (int k = 0; k < 412; ++k) ASSERT_NEAR(call[2 * (100 + k)], 1.0f - k / 412.0f, 1e-5) << k;
    EXPECT_EQ(out[2 * 6412], 0.0f);  // the next call starts at the new gain

    // A change on the first frame of a call ramps across the whole call.
    GateAt second(48000, 120.0f, 0.25f, 0.5f);
    std::vector<float> scratch(input.size()), out2(2 * 512);
    // 5488 + 512 frames reach 6000 exactly, so the third call starts on the change.
    ASSERT_TRUE(second.process(input.data(), scratch.data(), 6000 - 512));
    ASSERT_TRUE(second.process(input.data(), scratch.data(), 512));
    ASSERT_TRUE(second.process(input.data(), out2.data(), 512));  // change at frame 0
    // The closed gain for wet 0.5, as in ClosedGainFollowsWet.
    const float closed = 1.0f - 0.45f / 0.95f;
    for (int k = 0; k < 512; ++k)
        ASSERT_NEAR(out2[2 * k], 1.0f + (closed - 1.0f) * k / 512.0f, 1e-5) << k;
}

// Several phase changes inside one call: each lands on its own frame, exactly
// where calls holding at most one change put it.
TEST(Gate, ManyPhaseChangesInOneCallLandOnTheirFrames) {
    // 48000-frame calls hold eight 6000-frame changes each. At 44100 Hz and 250 bpm, a 512-frame
    // call holds three 166-frame changes.
    const struct {
        uint32_t rate;
        float bpm;
        float beats;
        size_t length;
        size_t bigBlock;
        size_t smallBlock;
        size_t frames;
    } cases[] = {
        {48000, 120.0f, 0.25f, 6000, 48000, 512, 96000},
        {44100, 250.0f, 0.015625f, 166, 512, 64, 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto input = constantStereo(c.frames, 1.0f);
        GateAt big(c.rate, c.bpm, c.beats);
        GateAt small(c.rate, c.bpm, c.beats);
        const auto bigOut = runBlocks(big, input, c.bigBlock);
        const auto smallOut = runBlocks(small, input, c.smallBlock);
        const auto expected = multiplesBelow(c.length, c.frames);
        EXPECT_EQ(changeFrames(bigOut), expected);
        EXPECT_EQ(changeFrames(smallOut), expected);
        // In the long call each ramp runs from one change to the next.
        const size_t c1 = c.length, half = c.length / 2;
        // For 6000 frames, frame 9000 lies 3000 into the ramp, so the gain is 1 - 3000 / 6000 =
        // 0.5. At 12000 the ramp has reached 0.
        EXPECT_NEAR(bigOut[2 * (c1 + half)], 1.0f - static_cast<float>(half) / c.length, 1e-4);
        EXPECT_EQ(bigOut[2 * (2 * c1)], 0.0f);
    }
}

TEST(Gate, NewBeatsAreTakenOnlyOnTheBeatGrid) {
    // 48000 Hz at 120 bpm: one beat is 24000 frames, 0.05 beat 1200 frames.
    const struct {
        float oldBeats;
        float newBeats;
        std::vector<size_t> changes;
    } cases[] = {
        // Grid 0.5 beat: the change at 6000 (0.25 beat) keeps the old length.
        {0.25f, 0.5f, {6000, 12000, 24000, 36000, 48000}},
        // Grid 1 beat: 24960 lies 0.04 beat after the grid; 18720 and earlier do not.
        {0.26f, 1.0f, {6240, 12480, 18720, 24960, 48960}},
        // Grid 2 beats for a new length above 1 beat.
        {0.25f, 2.0f, {6000, 12000, 18000, 24000, 30000, 36000, 42000, 48000}},
        // 0.24 beat steps meet the grid only at 5.04 beats (1.04 within the second bar).
        {0.24f, 1.0f, multiplesBelow(5760, 120961)},
    };
    // Row one: 6000 is a quarter beat, off the half-beat grid, so the next phase is still 6000
    // frames. At 12000 (half a beat) the new 12000-frame length starts, giving 24000, 36000 and
    // 48000.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.oldBeats) + " -> " + std::to_string(c.newBeats));
        GateAt gate(48000, 120.0f, c.oldBeats);
        const size_t frames = c.changes.back() + 1000;
        const auto input = constantStereo(frames, 1.0f);
        std::vector<float> out(input.size());
        // This first call is dry and runs at the old length. The new beats are set after it, so
        // each later change tests its position against the new grid.
        ASSERT_TRUE(gate.process(input.data(), out.data(), 3000));
        gate.beats = c.newBeats;
        for (size_t start = 3000; start < frames; start += 512) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(512, frames - start));
            ASSERT_TRUE(gate.process(input.data() + 2 * start, out.data() + 2 * start, n));
        }
        EXPECT_EQ(changeFrames(out), c.changes);
    }
}

TEST(Gate, DisablingRampsToDryAcrossOneCallEvenWhenAPhaseChangeIsDue) {
    GateAt gate(48000, 120.0f, 0.25f);
    const auto input = constantStereo(11800, 1.0f);
    auto out = runBlocks(gate, input, 512);
    // After 11800 frames the gate is in its closed phase (6000 to 12000) at gain 0.
    ASSERT_EQ(out[2 * 11799], 0.0f);  // closed, wet 1
    gate.enabled = false;
    std::vector<float> call(2 * 512, kSentinel);
    ASSERT_TRUE(gate.process(input.data(), call.data(), 512));  // the change due at frame 200 is ignored
    // The gain rises linearly from the closed value to 1 over the whole call, k / 512, rather than
    // jumping at frame 200 where the next open phase was due.
    for (int k = 0; k < 512; ++k) ASSERT_NEAR(call[2 * k], k / 512.0f, 1e-5) << k;
    EXPECT_LE(1.0f - call[2 * 511], 1.0f / 512.0f + 1e-6f);
    std::vector<float> after(2 * 512, kSentinel);
    // After the fade-out call the gate is off: it returns false and writes nothing.
    EXPECT_FALSE(gate.process(input.data(), after.data(), 512));
    for (float x : after) ASSERT_EQ(x, kSentinel);

    // Enabling again starts a new open phase at the frame it is seen.
    gate.enabled = true;
    const auto again = runBlocks(gate, constantStereo(7000, 1.0f), 512);
    // Counting restarts at the call that sees the enable, and that call is dry, so the only change
    // in 7000 frames is at 6000.
    EXPECT_EQ(changeFrames(again), std::vector<size_t>{6000});
}

TEST(Gate, DisableBeforeTheFirstBlockReturnsToOffWithoutAFade) {
    Gate gate(48000);
    gate.enabled = true;
    const auto input = constantStereo(64, 1.0f);
    std::vector<float> out(input.size(), kSentinel);
    EXPECT_FALSE(gate.process(input.data(), nullptr, 64));  // sees the enable: SwitchingOn
    gate.enabled = false;
    // The disable is seen while still SwitchingOn, which goes straight to Off, so this call also
    // returns false and writes nothing.
    EXPECT_FALSE(gate.process(input.data(), out.data(), 64));
    for (float x : out) ASSERT_EQ(x, kSentinel);
}

TEST(Gate, TwoTogglesBetweenCallsChangeNothing) {
    const auto input = noiseStereo(30000, 1.0f, 3);
    GateAt steady(48000, 120.0f, 0.25f, 0.7f);
    GateAt toggled(48000, 120.0f, 0.25f, 0.7f);
    std::vector<float> a(input.size()), b(input.size());
    for (size_t start = 0; start < 30000; start += 500) {
        // Both flips happen between calls, so the next call sees enabled true, equal to the last
        // value seen. There is no toggle, and the outputs must match exactly.
        if (start == 6500 || start == 13000) {
            toggled.enabled = false;
            toggled.enabled = true;
        }
        steady.process(input.data() + 2 * start, a.data() + 2 * start, 500);
        toggled.process(input.data() + 2 * start, b.data() + 2 * start, 500);
    }
    EXPECT_EQ(a, b);
}

TEST(Gate, InPlaceEqualsOutOfPlace) {
    const auto input = noiseStereo(40000, 2.0f, 4);
    GateAt outOfPlace(44100, 250.0f, 0.015625f, 0.8f);
    GateAt inPlace(44100, 250.0f, 0.015625f, 0.8f);
    std::vector<float> a(input.size()), b(input);
    // b starts as a copy of the input and is processed in place. The disable at 20000 and enable
    // at 25000 take both layouts through fade-out, off and fade-in.
    for (size_t start = 0; start < 40000; start += 1000) {
        if (start == 20000) outOfPlace.enabled = inPlace.enabled = false;
        if (start == 25000) outOfPlace.enabled = inPlace.enabled = true;
        const bool wroteA = outOfPlace.process(input.data() + 2 * start, a.data() + 2 * start, 1000);
        const bool wroteB = inPlace.process(b.data() + 2 * start, b.data() + 2 * start, 1000);
        ASSERT_EQ(wroteA, wroteB);
        if (!wroteA)  // nothing written: the caller keeps its own signal
            std::copy(input.begin() + 2 * start, input.begin() + 2 * (start + 1000), a.begin() + 2 * start);
    }
    EXPECT_EQ(a, b);
}

TEST(Gate, ProcessAllocatesNothingAfterTheFirstCall) {
    GateAt gate(48000, 250.0f, 0.015625f, 0.6f);
    auto buffer = noiseStereo(4096, 1.0f, 5);
    // The first call runs outside the counting scope, so any setup it does is not counted. The
    // later calls change beats, wet and enabled, and mix 4096- and 7-frame blocks.
    gate.process(buffer.data(), buffer.data(), 4096);
    qt::test::AllocationScope scope;
    for (int i = 0; i < 50; ++i) {
        if (i == 10) gate.beats = 0.5f;
        if (i == 20) gate.wet = 0.2f;
        if (i == 30) gate.enabled = false;
        if (i == 35) gate.enabled = true;
        gate.process(buffer.data(), buffer.data(), 4096);
        gate.process(buffer.data(), buffer.data(), 7);
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(Gate, AnySampleRateRunsWithoutFault) {
    // Rate 0 drives phase lengths to their floor of 1, and the largest uint32 drives them to
    // saturation. After each run the rate drops to 48000 and the gate must still process.
    const uint32_t rates[] = {0, 1, 199, 8000, 384000, 4294967295u};
    const auto input = noiseStereo(4096, 1.0f, 6);
    std::vector<float> out(input.size());
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        for (float beats : {1.0f, 0.015625f, 4.0f}) {
            GateAt gate(rate, 250.0f, beats, 0.9f);
            for (int call = 0; call < 4; ++call) {
                ASSERT_TRUE(gate.process(input.data(), out.data(), 4096));
                for (float x : out) ASSERT_TRUE(std::isfinite(x));
            }
            gate.samplerate = 48000;  // and back to a usual rate
            ASSERT_TRUE(gate.process(input.data(), out.data(), 4096));
        }
    }
}

// The frame position keeps counting past 2^31 and the grid is still found in it.
TEST(Gate, BeatGridHoldsBeyondTwoToTheThirtyFirstFrames) {
    // 48000 Hz, 120 bpm: bars of 96000 frames; 2147520000 = 22370 bars lies past
    // 2^31 - 1, and so does the change 6000 frames before it.
    GateAt gate(48000, 120.0f, 0.25f);
    const auto input = constantStereo(40000, 1.0f);
    std::vector<float> out(input.size());
    ASSERT_TRUE(gate.process(input.data(), out.data(), 64));  // switched on
    auto& s = GateTestAccess::state(gate);
    const int64_t barStart = 2147520000;
    // Puts the position 9000 frames before a bar that lies past 2^31, with the counter set so that
    // the next change falls 3000 frames into the run.
    s.position = barStart - 9000;
    s.phaseCounter = 3000;
    // The half-beat length is set before the run, so each change checks the grid. The change at
    // 3000 keeps 6000 frames, and the one at 9000 takes 12000.
    gate.beats = 0.5f;
    out = runBlocks(gate, input, 512);
    // Changes at bar - 6000 (3.75 beats: off the 0.5-beat grid, old length kept),
    // at the bar (taken), then every 12000 frames.
    EXPECT_EQ(changeFrames(out), (std::vector<size_t>{3000, 9000, 21000, 33000}));
    // The position is held in 64 bits and advanced by exactly the 40000 frames processed.
    EXPECT_EQ(s.position, barStart - 9000 + 40000);
}

TEST(Gate, BadValuesDoNotOutliveTheirBlock) {
    std::mt19937 rng(7);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              1e30f, -1e30f, -0.0f, 0.0f, 1e-40f,
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::lowest()};
    // Indices 0 to 9 pick a special value and 10 to 14 a uniform one, so about two thirds of
    // parameter writes are special.
    std::uniform_int_distribution<int> pick(0, 14);
    std::uniform_real_distribution<float> any(-1000.0f, 1000.0f);
    auto randomValue = [&]() {
        const int i = pick(rng);
        return i < 10 ? specials[i] : any(rng);
    };
    GateAt gate(48000, 120.0f, 0.25f);
    std::vector<float> out(2 * 1024);
    for (int round = 0; round < 400; ++round) {
        switch (round % 4) {
            case 0: gate.wet = randomValue(); break;
            case 1: gate.bpm = randomValue(); break;
            case 2: gate.beats = randomValue(); break;
            // The flag is flipped on 3 of the 15 possible picks.
            default: if (pick(rng) < 3) gate.enabled = !gate.enabled; break;
        }
        const auto n = static_cast<uint32_t>(1 + rng() % 1024);
        const auto input = noiseStereo(n, 4.0f, static_cast<uint32_t>(round));
        const bool wrote = gate.process(input.data(), out.data(), n);
        if (wrote) {
            for (uint32_t i = 0; i < 2 * n; ++i) ASSERT_TRUE(std::isfinite(out[i])) << round;
            // bpm is checked only after a writing call, because calls that return false need not
            // clamp it. Wet and beats are checked after every call.
            const float bpm = gate.bpm;
            ASSERT_TRUE(bpm >= 40.0f && bpm <= 250.0f) << bpm;
        }
        const float wet = gate.wet, beats = gate.beats;
        ASSERT_TRUE(wet >= 0.0f && wet <= 1.0f) << wet;
        ASSERT_TRUE(beats >= 0.015625f && beats <= 4.0f) << beats;
    }
    // Bad samples spoil only their own block.
    gate.enabled = true;
    auto bad = noiseStereo(512, 1.0f, 8);
    bad[10] = std::numeric_limits<float>::quiet_NaN();
    bad[11] = std::numeric_limits<float>::infinity();
    bad[12] = 1e30f;
    bad[13] = 1e-42f;
    // This block's output is not checked. Only the next clean block must be finite, showing that
    // no NaN or infinity lingers in the gate's state.
    gate.process(bad.data(), out.data(), 512);
    const auto clean = noiseStereo(512, 1.0f, 9);
    ASSERT_TRUE(gate.process(clean.data(), out.data(), 512));
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(std::isfinite(out[i]));
}

TEST(GateConcurrency, ControlThreadWritesWhileProcessing) {
    GateAt gate(48000, 120.0f, 0.25f);
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    // A control thread rewrites every parameter, the enable flag and the rate as fast as it can
    // while this thread calls process.
    std::thread control([&] {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> any(-10.0f, 300.0f);
        while (!stop.load(std::memory_order_relaxed)) {
            gate.wet = any(rng) / 300.0f;
            gate.bpm = any(rng);
            gate.beats = any(rng) / 50.0f;
            gate.enabled = (rng() & 7) != 0;
            gate.samplerate = (rng() & 1) ? 44100u : 48000u;
            writes.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });
    auto buffer = noiseStereo(256, 1.0f, 12);
    std::vector<float> out(buffer.size());
    // Runs at least 1500 calls and keeps going until the control thread has made 500 writes, so
    // processing overlaps with the writes.
    for (int i = 0; i < 1500 || writes.load(std::memory_order_relaxed) < 500; ++i) {
        if (gate.process(buffer.data(), out.data(), 256)) {
            for (float x : out) ASSERT_TRUE(std::isfinite(x));
        }
    }
    // Setting stop and then joining ends the control thread before the gate it writes to goes out
    // of scope.
    stop = true;
    control.join();
}

}  // namespace
