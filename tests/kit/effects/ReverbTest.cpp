/*
 * Tests for the stereo reverb, each driving `process` in calls of chosen sizes and reading back
 * its public fields, or private state through `ReverbTestAccess`. Fields written between calls are
 * clamped and written back by the next enabled call. The first enabled pass takes over every field
 * as it stands, while mix changes reach the audio one call after they are seen. Other tests cover
 * the timing of the first reflection and agreement with a Python frame-by-frame model. They also
 * cover the switch-off tail through Tail, SwitchingOff and Off, finite output under NaN, infinite,
 * huge or denormal samples and any sample rate, and a `process` that allocates nothing.
 */
#include "kit/effects/Reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/TestPaths.h"
#include "tests/kit/effects/DelayLineTestAccess.h"
#include "tests/kit/effects/EffectTestSupport.h"
#include "tests/kit/effects/ReverbTestAccess.h"

namespace {

using Quarrytone::FxSwitchState;
using Quarrytone::Reverb;
using Quarrytone::ReverbTestAccess;

// A non-finite write is not kept: as the clamp cases show, each field falls back to a fixed value,
// e.g. 0 for the pre-delay, 20 for the low cut and 0.4 for the mix.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Runs the signal through the reverb in calls of callFrames (in place on a copy).
std::vector<float> runCalls(Reverb& reverb, const std::vector<float>& signal, uint32_t callFrames) {
    std::vector<float> out = signal;
    const size_t frames = signal.size() / 2;
    for (size_t offset = 0; offset < frames; offset += callFrames) {
        // The last call takes the remainder: 3 × 48000 frames in calls of 700 are 205 full calls
        // (143500 frames) and one call of 500.
        const uint32_t n = uint32_t(std::min<size_t>(callFrames, frames - offset));
        reverb.process(out.data() + 2 * offset, out.data() + 2 * offset, n);
    }
    return out;
}

// The low cut reads 0 until an enabled call takes it over and writes back its floor of 20, the
// same value the clamp cases give for 5 Hz and NaN.
TEST(ReverbTest, NewReverbReadsItsMixedDefaultsAndTheFirstCallRaisesTheLowCut) {
    Reverb reverb(48000, 48000);
    EXPECT_NEAR(float(reverb.dry), 0.98769f, 1e-5f);
    EXPECT_NEAR(float(reverb.wet), 0.58779f, 1e-5f);
    EXPECT_NEAR(float(reverb.mix), 0.4f, 1e-7f);
    EXPECT_EQ(float(reverb.width), 1.0f);
    EXPECT_EQ(float(reverb.damping), 0.5f);
    EXPECT_EQ(float(reverb.roomSize), 0.8f);
    EXPECT_EQ(float(reverb.lowCutFrequency), 0.0f);
    std::vector<float> block(2 * 256, 0.0f);
    EXPECT_FALSE(reverb.process(block.data(), block.data(), 256));  // off: nothing taken over
    EXPECT_EQ(float(reverb.lowCutFrequency), 0.0f);
    reverb.enabled = true;
    EXPECT_TRUE(reverb.process(block.data(), block.data(), 256));
    EXPECT_EQ(float(reverb.lowCutFrequency), 20.0f);
}

// The expected gains fit wet = sin(mix·π/2), with dry = 1 up to mix 1/3 and cos((mix − 1/3)·3π/4)
// above it; mix 0.5 gives sin(π/4) = 0.70711 and cos(π/8) = 0.92388. A mix within 0.005 of an end
// is snapped to that end before the gains are computed.
TEST(ReverbTest, ApplyMixFollowsTheEqualPowerLaw) {
    struct Case {
        float mix, wet, dry, mixAfter;
    } cases[] = {
        {0.995f, 1.0f, 0.0f, 1.0f},        {0.005f, 0.0f, 1.0f, 0.0f},
        {0.5f, 0.70711f, 0.92388f, 0.5f},  {0.2f, 0.30902f, 1.0f, 0.2f},
        {0.4f, 0.58779f, 0.98769f, 0.4f},  {1.0f / 3.0f, 0.5f, 1.0f, 1.0f / 3.0f},
    };
    for (const Case& c : cases) {
        Reverb reverb(48000, 48000);
        reverb.applyMix(c.mix);
        EXPECT_NEAR(float(reverb.wet), c.wet, 1e-5f) << c.mix;
        EXPECT_NEAR(float(reverb.dry), c.dry, 1e-5f) << c.mix;
        EXPECT_EQ(float(reverb.mix), c.mixAfter) << c.mix;
    }
}

// The clamp ranges shown: pre-delay 0 to 500 ms, low cut 20 Hz to half the rate (22050 at 44100),
// and width, damping and room size 0 to 1.
TEST(ReverbTest, ParametersAreClampedAndWrittenBackOnTheNextCall) {
    struct Case {
        Quarrytone::Param<float> Reverb::*field;
        float written, expected;
        uint32_t rate;
    } cases[] = {
        {&Reverb::preDelayMs, 600.0f, 500.0f, 48000},
        {&Reverb::preDelayMs, -3.0f, 0.0f, 48000},
        {&Reverb::preDelayMs, nan, 0.0f, 48000},
        {&Reverb::lowCutFrequency, 30000.0f, 22050.0f, 44100},
        {&Reverb::lowCutFrequency, 5.0f, 20.0f, 44100},
        {&Reverb::lowCutFrequency, nan, 20.0f, 44100},
        {&Reverb::width, 2.0f, 1.0f, 48000},
        {&Reverb::damping, 2.0f, 1.0f, 48000},
        {&Reverb::roomSize, 2.0f, 1.0f, 48000},
        {&Reverb::width, -1.0f, 0.0f, 48000},
        {&Reverb::dry, nan, 1.0f, 48000},
        {&Reverb::wet, nan, 0.0f, 48000},
        {&Reverb::mix, nan, 0.4f, 48000},
        {&Reverb::width, nan, 1.0f, 48000},
        {&Reverb::damping, nan, 0.5f, 48000},
        {&Reverb::roomSize, nan, 0.8f, 48000},
    };
    std::vector<float> block(2 * 64, 0.0f);
    for (const Case& c : cases) {
        Reverb reverb(c.rate, 48000);
        reverb.enabled = true;
        // The value is written after this pass so that an ordinary later call, not the first
        // takeover, does the clamping.
        reverb.process(block.data(), block.data(), 64);  // the first pass applies the mix
        reverb.*c.field = c.written;
        ASSERT_TRUE(reverb.process(block.data(), block.data(), 64));
        EXPECT_EQ(float(reverb.*c.field), c.expected) << c.written;
    }
}

// The constructor has already applied the mix law; the first pass must not apply
// it again over gains the owner wrote before enabling.
TEST(ReverbTest, GainsWrittenBeforeTheFirstCallAreKept) {
    Reverb reverb(48000, 48000);
    reverb.dry = 0.25f;
    reverb.wet = 2.0f;
    reverb.enabled = true;
    std::vector<float> block(2 * 64, 0.0f);
    ASSERT_TRUE(reverb.process(block.data(), block.data(), 64));
    EXPECT_EQ(float(reverb.dry), 0.25f);
    // Wet 2 is clamped to 1 but not recomputed from mix 0.4, which would give 0.58779, so the mix
    // law is not re-run on the first pass.
    EXPECT_EQ(float(reverb.wet), 1.0f);
    EXPECT_NEAR(float(reverb.mix), 0.4f, 1e-7f);
}

// The first pass takes every field over whatever values they hold, also when
// they happen to equal the zeros a new reverb starts from.
TEST(ReverbTest, FirstPassTakesOverFieldsThatAreAllZero) {
    Reverb reverb(48000, 48000);
    for (auto field : {&Reverb::dry, &Reverb::wet, &Reverb::width, &Reverb::damping, &Reverb::roomSize})
        reverb.*field = 0.0f;
    reverb.enabled = true;
    std::vector<float> block(2 * 64, 0.0f);
    ASSERT_TRUE(reverb.process(block.data(), block.data(), 64));
    EXPECT_EQ(float(reverb.lowCutFrequency), 20.0f);
    // With damping 0 the pass leaves damp1 at 0 and damp2 at 1, showing the damping coefficients
    // were rebuilt from the zeroed field.
    EXPECT_EQ(ReverbTestAccess::damp1(reverb), 0.0f);
    EXPECT_EQ(ReverbTestAccess::damp2(reverb), 1.0f);
}

TEST(ReverbTest, MixChangeIsWrittenBackAndHeardFromTheNextCall) {
    Reverb reverb(48000, 48000);
    reverb.enabled = true;
    std::vector<float> block(2 * 512, 0.0f);
    reverb.process(block.data(), block.data(), 512);
    reverb.mix = 0.995f;
    reverb.process(block.data(), block.data(), 512);
    // The changed mix is snapped, written back and turned into new wet and dry fields within this
    // call.
    EXPECT_EQ(float(reverb.mix), 1.0f);
    EXPECT_EQ(float(reverb.wet), 1.0f);
    EXPECT_EQ(float(reverb.dry), 0.0f);
    // The internal gain used for the audio still holds the value read at the start of the call;
    // the new one is heard from the next call.
    EXPECT_NEAR(ReverbTestAccess::wet1(reverb), 0.58779f, 1e-5f);  // this call kept what it read
    reverb.process(block.data(), block.data(), 512);
    EXPECT_EQ(ReverbTestAccess::wet1(reverb), 1.0f);
}

TEST(ReverbTest, FeedbackFollowsTheRoomSize) {
    struct Case {
        float room, feedback;
    } cases[] = {{0.8f, 0.96f}, {0.98f, 0.9996f}, {0.99f, 0.98f}, {1.0f, 0.98f}, {0.0f, 0.0f}};
    std::vector<float> block(2 * 64, 0.0f);
    for (const Case& c : cases) {
        Reverb reverb(48000, 48000);
        reverb.enabled = true;
        reverb.roomSize = c.room;
        reverb.process(block.data(), block.data(), 64);
        EXPECT_NEAR(ReverbTestAccess::feedback(reverb), c.feedback, 1e-6f) << c.room;
    }
}

// The first wet sample after an impulse: the shortest comb (1116 frames) plus
// the pre-delay. The all-passes pass their input through at once.
TEST(ReverbTest, FirstReflectionComesAfterTheShortestCombAndThePreDelay) {
    struct Case {
        float preDelayMs;
        size_t expectedDelay;
    } cases[] = {{0.0f, 1116}, {10.0f, 1116 + 480}};
    for (const Case& c : cases) {
        Reverb reverb(48000, 48000);
        reverb.enabled = true;
        reverb.preDelayMs = c.preDelayMs;
        std::vector<float> signal(2 * 6144, 0.0f);
        // Impulse at frame 1061 lands 37 frames into the second 1024-frame call, so the delay
        // spans a call boundary.
        const size_t impulse = 1024 + 37;  // after a silent first call
        signal[2 * impulse] = 1.0f;
        const std::vector<float> out = runCalls(reverb, signal, 1024);
        size_t first = 0;
        // The search stops at the first non-zero frame. If none is found, first stays 0 and first
        // − impulse wraps to a huge size_t, so the check fails.
        for (size_t f = impulse + 1; f < 6144 && first == 0; f++)
            if (out[2 * f] != 0.0f || out[2 * f + 1] != 0.0f) first = f;
        EXPECT_EQ(first - impulse, c.expectedDelay) << c.preDelayMs;
        EXPECT_NE(out[2 * (impulse + c.expectedDelay)], 0.0f);
        // The input is silent before the impulse, so any non-zero output there would come from
        // state left by the first call.
        for (size_t f = 0; f < impulse; f++) ASSERT_EQ(out[2 * f], 0.0f);
    }
}

TEST(ReverbTest, ZeroWidthGivesEqualChannels) {
    Reverb reverb(48000, 48000);
    reverb.enabled = true;
    reverb.width = 0.0f;
    std::vector<float> signal = effect_test::noiseStereo(20000, 0.5f, 4);
    // Copying left into right makes the input mono, so any difference between output channels
    // would come from the width.
    for (size_t f = 0; f < 20000; f++) signal[2 * f + 1] = signal[2 * f];
    const std::vector<float> out = runCalls(reverb, signal, 1000);
    for (size_t f = 0; f < 20000; f++) ASSERT_EQ(out[2 * f], out[2 * f + 1]) << f;
    // Checks that the reverb really added something, so equal channels are not just the dry input
    // passed through.
    EXPECT_GT(effect_test::maxAbsDifference(out.data(), signal.data(), out.size()), 0.01f);
}

// A numpy model that runs the combs, all-passes and block ramps frame by frame.
TEST(ReverbPeerTest, MatchesTheFrameByFrameModel) {
    // The model runs as an external python3 process and the test is skipped where it is absent.
    if (!qt::test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    struct Case {
        uint32_t callFrames;
        float mix, width, damping, room;
    } cases[] = {{700, 0.4f, 1.0f, 0.5f, 0.8f}, {2500, 0.7f, 0.3f, 0.2f, 0.97f}};
    const size_t frames = 3 * 48000;
    const std::vector<float> signal = effect_test::noiseStereo(frames, 0.5f, 99);
    const auto dir = qt::test::scratchDir();
    const std::string in = (dir / "in.f32").string();
    {
        std::ofstream file(in, std::ios::binary);
        // Raw interleaved float32 samples, written once and shared by both cases.
        file.write(reinterpret_cast<const char*>(signal.data()), std::streamsize(signal.size() * sizeof(float)));
    }
    for (const Case& c : cases) {
        Reverb reverb(48000, 48000);
        reverb.enabled = true;
        reverb.mix = c.mix;
        reverb.width = c.width;
        reverb.damping = c.damping;
        reverb.roomSize = c.room;
        // The mix is taken over by a first pass; the model starts from its gains.
        reverb.applyMix(c.mix);
        const std::vector<float> ours = runCalls(reverb, signal, c.callFrames);

        const std::string out = (dir / ("out" + std::to_string(c.callFrames) + ".f32")).string();
        char args[160];
        // Nine significant digits are enough for each float to reach the model unchanged.
        std::snprintf(args, sizeof args, " %u %.9g %.9g %.9g %.9g", c.callFrames, double(c.mix), double(c.width),
                      double(c.damping), double(c.room));
        const std::string command = "/usr/bin/python3 " +
                                    (qt::test::sourceDir() / "tests/kit/effects/reverb_model.py").string() + " " +
                                    in + " " + out + args;
        std::string log;
        ASSERT_EQ(qt::test::runCommand(command, &log, true), 0) << log;
        std::vector<float> model(signal.size());
        std::ifstream file(out, std::ios::binary);
        file.read(reinterpret_cast<char*>(model.data()), std::streamsize(model.size() * sizeof(float)));
        // A short read would mean the model wrote fewer samples than the signal holds.
        ASSERT_EQ(size_t(file.gcount()), model.size() * sizeof(float));
        EXPECT_LE(effect_test::maxAbsDifference(ours.data(), model.data(), model.size()), 1e-5f) << c.callFrames;
        // Guards against a run where both sides merely passed the dry signal.
        EXPECT_GT(effect_test::maxAbsDifference(ours.data(), signal.data(), model.size()), 0.05f);
    }
}

// Huge but finite samples (left + right does not overflow) leave the comb
// lines holding values far outside the audio range for a long time; the reverb
// must still follow the frame-by-frame model, relative to the signal's size.
TEST(ReverbPeerTest, HugeFiniteSamplesFollowTheModel) {
    if (!qt::test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    const size_t frames = 48000;
    std::vector<float> signal = effect_test::noiseStereo(frames, 0.5f, 41);
    // Below the comb input limit (1e26 after the 0.015 gain) they reverberate;
    // 1e37 is beyond it and feeds the combs nothing, in the model too.
    signal[2 * 2000] = 5e27f;
    signal[2 * 2001 + 1] = 1e37f;
    signal[2 * 30000 + 1] = -3e27f;
    const auto dir = qt::test::scratchDir();
    const std::string in = (dir / "huge_in.f32").string(), out = (dir / "huge_out.f32").string();
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(signal.data()), std::streamsize(signal.size() * sizeof(float)));
    }
    Reverb reverb(48000, 48000);
    reverb.enabled = true;
    reverb.roomSize = 0.98f;
    reverb.applyMix(1.0f);  // wet 1, dry 0: no library cosine in the way
    const std::vector<float> ours = runCalls(reverb, signal, 512);

    const std::string command = "/usr/bin/python3 " +
                                (qt::test::sourceDir() / "tests/kit/effects/reverb_model.py").string() + " " + in +
                                " " + out + " 512 1 1 0.5 0.98";
    std::string log;
    ASSERT_EQ(qt::test::runCommand(command, &log, true), 0) << log;
    std::vector<float> model(signal.size());
    std::ifstream file(out, std::ios::binary);
    file.read(reinterpret_cast<char*>(model.data()), std::streamsize(model.size() * sizeof(float)));
    ASSERT_EQ(size_t(file.gcount()), model.size() * sizeof(float));
    float largest = 0.0f;
    for (float v : model) largest = std::max(largest, std::fabs(v));
    ASSERT_TRUE(std::isfinite(largest));
    // Confirms the huge samples reached the output, so the relative tolerance on the next line is
    // measured against a real overflow-scale signal.
    ASSERT_GT(largest, 1e24f);
    // The tolerance scales with the largest model sample, since an absolute 1e-5 is meaningless at
    // these magnitudes.
    EXPECT_LE(effect_test::maxAbsDifference(ours.data(), model.data(), model.size()), largest * 1e-6f);
}

// Comb lines and stores at the float limit with a loud input: a new line value
// (input + store x feedback) overflows and must be stored as 0, not as inf.
TEST(ReverbTest, CombValuesAtTheFloatLimitStayFinite) {
    Reverb reverb(48000, 48000);
    reverb.enabled = true;
    reverb.roomSize = 0.98f;
    std::vector<float> block(2 * 1024, 0.0f);
    // The first call makes the switch-on and field takeover happen before the combs are filled, so
    // that later calls do not start from a first pass.
    ASSERT_TRUE(reverb.process(block.data(), block.data(), 1024));
    // Every comb line and store is set to the largest finite float, so new line values overflow on
    // the very next frames.
    ReverbTestAccess::fillCombs(reverb, std::numeric_limits<float>::max());
    for (int call = 0; call < 3; call++) {
        for (size_t f = 0; f < 1024; f++) {
            block[2 * f] = 3e38f;
            block[2 * f + 1] = 0.0f;
        }
        ASSERT_TRUE(reverb.process(block.data(), block.data(), 1024));
        // Checks the comb state rather than the output after each call, since an infinite value
        // stored in a line would stay there.
        ASSERT_TRUE(std::isfinite(ReverbTestAccess::largestCombValue(reverb))) << call;
    }
}

TEST(ReverbTest, LongCallEqualsItsBlocksAsCalls) {
    // Two reverbs with identical settings; a must come out bit-identical to b, which gets the same
    // audio in smaller calls.
    Reverb a(48000, 48000), b(48000, 48000);
    a.enabled = b.enabled = true;
    a.preDelayMs = b.preDelayMs = 7.0f;
    a.lowCutFrequency = b.lowCutFrequency = 150.0f;
    const std::vector<float> signal = effect_test::noiseStereo(2500 * 6, 0.5f, 12);
    std::vector<float> outA = signal, outB = signal;
    for (size_t call = 0; call < 6; call++) {
        float* pa = outA.data() + 2 * 2500 * call;
        float* pb = outB.data() + 2 * 2500 * call;
        ASSERT_TRUE(a.process(pa, pa, 2500));
        // 1024 + 1024 + 452 = 2500, matching the single call made on a, so both reverbs see the
        // same frames with differently placed call boundaries.
        for (uint32_t n : {1024u, 1024u, 452u}) {
            ASSERT_TRUE(b.process(pb, pb, n));
            pb += 2 * n;
        }
    }
    EXPECT_EQ(outA, outB);
}

// The low cut turned to its top while noise plays: the output peaks no higher
// than twice what a turn to 0.45 x rate gives. The low cut's design at the cap
// used to ring up the history it was handed, to several times that.
TEST(ReverbTest, LowCutTurnedToItsTopDoesNotBurst) {
    for (uint32_t rate : {44100u, 48000u}) {
        SCOPED_TRACE(rate);
        const std::vector<float> noise = effect_test::noiseStereo(2 * rate, 0.5f, 13);
        float peaks[2];
        for (int top = 0; top < 2; top++) {
            Reverb reverb(rate, rate);
            reverb.enabled = true;
            reverb.lowCutFrequency = 100.0f;
            // 30000 Hz is clamped to half the rate (22050 or 24000), compared with a turn to 0.45
            // × rate (19845 or 21600).
            const float to = top ? 30000.0f : 0.45f * rate;
            // The change comes at rate/2 rounded down to whole 512-frame calls: 23552 frames at
            // 48000 and 22016 at 44100.
            peaks[top] = effect_test::peakWithChange(reverb, noise, 512, rate / 2 / 512 * 512,
                                                     [&] { reverb.lowCutFrequency = to; });
        }
        EXPECT_LE(peaks[1], 2.0f * peaks[0]);
    }
}

TEST(ReverbTest, NullInputIsSilenceAndTheTailStillSounds) {
    Reverb a(48000, 48000), b(48000, 48000);
    a.enabled = b.enabled = true;
    const std::vector<float> noise = effect_test::noiseStereo(24000, 0.5f, 6);
    runCalls(a, noise, 1024);
    runCalls(b, noise, 1024);
    // outA starts at 1.0, so equality with outB shows every output sample was written, not left as
    // it was.
    std::vector<float> outA(2 * 3000, 1.0f), zeros(2 * 3000, 0.0f), outB(2 * 3000);
    ASSERT_TRUE(a.process(nullptr, outA.data(), 3000));
    ASSERT_TRUE(b.process(zeros.data(), outB.data(), 3000));
    EXPECT_EQ(outA, outB);
    // After half a second of noise the tail must still sound above 1e-3, so the equality above is
    // not two silent outputs.
    EXPECT_GT(effect_test::maxAbsDifference(outA.data(), zeros.data(), outA.size()), 1e-3f);
}

TEST(ReverbTailTest, RingsOutThenFadesInOneBlockAndPassesTheRestOfTheCallDry) {
    Reverb reverb(48000, 48000);
    reverb.enabled = true;
    const std::vector<float> noise = effect_test::noiseStereo(48000, 0.5f, 8);
    runCalls(reverb, noise, 1024);
    reverb.enabled = false;
    std::vector<float> block(2 * 1024);
    int calls = 0;
    float lastPeak = 1.0f;
    // After the disable the reverb keeps sounding its tail; the loop refills noise each call and
    // stops once the state is SwitchingOff, capped at 2000 calls.
    while (ReverbTestAccess::switchState(reverb) != FxSwitchState::SwitchingOff && calls < 2000) {
        std::copy(noise.begin(), noise.begin() + 2048, block.begin());
        ASSERT_TRUE(reverb.process(block.data(), block.data(), 1024));
        // The difference from the dry noise is what the tail still adds, and it must have fallen
        // below 2e-4 by the time the tail ends.
        lastPeak = effect_test::maxAbsDifference(block.data(), noise.data(), 2048);
        calls++;
    }
    ASSERT_EQ(ReverbTestAccess::switchState(reverb), FxSwitchState::SwitchingOff) << "tail never ended";
    EXPECT_LT(lastPeak, 2e-4f);

    // One 4096-frame call: the first block fades out, the other three are dry.
    std::vector<float> in = effect_test::noiseStereo(4096, 0.5f, 10), out(2 * 4096);
    ASSERT_TRUE(reverb.process(in.data(), out.data(), 4096));
    // Frames 1024 onward must equal the input exactly, since only the first block of the call
    // fades.
    for (size_t i = 2 * 1024; i < 2 * 4096; i++) ASSERT_EQ(out[i], in[i]) << i / 2;
    EXPECT_EQ(ReverbTestAccess::switchState(reverb), FxSwitchState::Off);
    std::vector<float> sentinel(2 * 4096, 7.0f);
    // Once Off, process returns false and does not touch the output buffer.
    EXPECT_FALSE(reverb.process(in.data(), sentinel.data(), 4096));
    EXPECT_EQ(sentinel, std::vector<float>(2 * 4096, 7.0f));
}

TEST(ReverbTailTest, SilentTailStaysInTailPassingTheInput) {
    Reverb reverb(48000, 48000);
    reverb.enabled = true;
    std::vector<float> silence(2 * 4096, 0.0f);
    // Only silence went through, so the reverb holds no tail when it is disabled.
    reverb.process(silence.data(), silence.data(), 4096);
    reverb.enabled = false;
    const std::vector<float> noise = effect_test::noiseStereo(1024 * 20, 0.5f, 3);
    const std::vector<float> out = runCalls(reverb, noise, 1024);
    // From the second call on, the input passes through unchanged; the state is still Tail after
    // 20 calls.
    for (size_t i = 2 * 1024; i < out.size(); i++) ASSERT_EQ(out[i], noise[i]) << i / 2;
    EXPECT_EQ(ReverbTestAccess::switchState(reverb), FxSwitchState::Tail);
}

TEST(ReverbTest, BadSamplesDamageOnlyTheirOwnFrame) {
    Reverb reverb(48000, 48000);
    reverb.enabled = true;
    reverb.lowCutFrequency = 100.0f;
    reverb.preDelayMs = 3.0f;
    std::vector<float> signal = effect_test::noiseStereo(30000, 0.5f, 14);
    const size_t bad[] = {5000, 7000, 9000, 11000};
    signal[2 * bad[0]] = nan;
    signal[2 * bad[1] + 1] = std::numeric_limits<float>::infinity();
    // Each bad frame hits a different case: NaN, infinity, a finite pair whose sum overflows, and
    // a huge sample beside a denormal one.
    signal[2 * bad[2]] = signal[2 * bad[2] + 1] = 3e38f;  // left + right overflows
    signal[2 * bad[3]] = -3e38f;
    signal[2 * bad[3] + 1] = 1e-40f;
    const std::vector<float> out = runCalls(reverb, signal, 1024);
    for (size_t f = 0; f < 30000; f++) {
        // Only the bad frames themselves may be non-finite; every other frame must stay finite,
        // including the reverb's later output.
        if (std::find(std::begin(bad), std::end(bad), f) != std::end(bad)) continue;
        ASSERT_TRUE(std::isfinite(out[2 * f]) && std::isfinite(out[2 * f + 1])) << f;
    }
    // The tail still ends once the input stops.
    reverb.enabled = false;
    std::vector<float> block(2 * 4096, 0.0f);
    int calls = 0;
    while (reverb.process(block.data(), block.data(), 4096) && calls < 20000) calls++;
    EXPECT_EQ(ReverbTestAccess::switchState(reverb), FxSwitchState::Off);
}

// A long run of huge but finite samples (left + right does not overflow) once
// filled the combs with values whose sum overflowed at the output for seconds
// after the input went quiet. Such samples now feed the combs nothing.
TEST(ReverbTest, AHugeFiniteRunLeavesNoOverflowBehind) {
    for (float huge : {3.4e38f, 1e38f, 1e30f}) {
        Reverb reverb(44100, 48000);
        reverb.enabled = true;
        // 30039 huge frames in one call spread over many internal blocks. The 2000 quiet calls of
        // 69 frames that follow cover about three seconds at 44100.
        std::vector<float> loud(2 * 30039, 0.0f);
        for (size_t f = 0; f < 30039; f++) loud[2 * f] = huge;
        std::vector<float> out(loud.size());
        reverb.process(loud.data(), out.data(), 30039);
        std::vector<float> quiet(2 * 69, 0.0f), quietOut(quiet.size());
        for (int call = 0; call < 2000; call++) {
            reverb.process(quiet.data(), quietOut.data(), 69);
            ASSERT_TRUE(effect_test::allFinite(quietOut.data(), quietOut.size())) << huge << " call " << call;
        }
    }
}

TEST(ReverbTest, EveryRateReturnsFiniteOutput) {
    const std::vector<float> noise = effect_test::noiseStereo(3 * 4096, 0.5f, 15);
    // The rates run from 0 and 1 up to the largest uint32_t, set after construction through the
    // samplerate field.
    for (uint32_t rate : {0u, 1u, 50u, 8000u, 44100u, 48000u, 96000u, 192000u, 384000u, 4294967295u}) {
        Reverb reverb(44100, 48000);
        reverb.enabled = true;
        reverb.samplerate = rate;
        // The longest pre-delay makes the delay length depend most on the rate.
        reverb.preDelayMs = 500.0f;
        reverb.lowCutFrequency = 1000.0f;
        const std::vector<float> out = runCalls(reverb, noise, 4096);
        ASSERT_TRUE(effect_test::allFinite(out.data(), out.size())) << rate;
        const auto& line = ReverbTestAccess::preDelay(reverb);
        // The pre-delay read position must stay within the line's capacity at every rate,
        // including those that would ask for a longer delay than was allocated.
        ASSERT_LE(Quarrytone::DelayLineTestAccess::readPosition(line), Quarrytone::DelayLineTestAccess::capacity(line));
    }
}

TEST(ReverbTest, MissingOutputOrFramesStillTakesTheSwitchStep) {
    Reverb reverb(48000, 48000);
    std::vector<float> block(2 * 64, 0.25f);
    reverb.enabled = true;
    // A null output makes process return false, yet the enable is still seen and the state moves
    // from Off to SwitchingOn.
    EXPECT_FALSE(reverb.process(block.data(), nullptr, 64));
    EXPECT_EQ(ReverbTestAccess::switchState(reverb), FxSwitchState::SwitchingOn);
    reverb.enabled = false;
    // Zero frames likewise returns false, and disabling from SwitchingOn goes straight to Off,
    // with the block left untouched.
    EXPECT_FALSE(reverb.process(block.data(), block.data(), 0));
    EXPECT_EQ(ReverbTestAccess::switchState(reverb), FxSwitchState::Off);
    EXPECT_EQ(block, std::vector<float>(2 * 64, 0.25f));
}

TEST(ReverbTest, ProcessAllocatesNothing) {
    Reverb reverb(48000, 48000);
    const std::vector<float> noise = effect_test::noiseStereo(5000, 0.5f, 2);
    std::vector<float> out(noise.size());
    // The reverb is built before the scope opens, so its buffers are not counted.
    qt::test::AllocationScope scope;
    reverb.enabled = true;
    reverb.process(noise.data(), out.data(), 5000);
    reverb.preDelayMs = 20.0f;
    reverb.lowCutFrequency = 300.0f;
    reverb.mix = 0.7f;
    reverb.samplerate = 44100u;
    // The later calls also count a null input, changed pre-delay, low cut, mix and rate, and four
    // disabled calls running the tail.
    reverb.process(nullptr, out.data(), 5000);
    reverb.enabled = false;
    for (int i = 0; i < 4; i++) reverb.process(noise.data(), out.data(), 5000);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
