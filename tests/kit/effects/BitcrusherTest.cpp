/*
 * Tests a stereo bitcrusher that holds one interleaved input frame for several output frames at
 * its frequency setting and quantises held frames to a grid of 2^bits steps per unit. The tests
 * reach it only through the public frequency, bits, enabled and samplerate fields, process, whose
 * true return means the output was written, and bitcrusherLevel. They check the clamps written
 * back into the fields, 64-frame crossfades on each switch, a pass-through state, independence
 * from how frames are split into calls, in-place use, no allocation and finite output under bad
 * settings or a concurrent writer. CrusherAt, namedFrames, heldFrame and runBlocks build inputs
 * and calls whose outputs name the frame they hold.
 */
#include "kit/effects/Bitcrusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace {

using Quarrytone::Bitcrusher;
using Quarrytone::bitcrusherLevel;

using effect_test::noiseStereo;

// Fills output buffers so that exact comparisons afterwards show that a call wrote nothing.
constexpr float kSentinel = -1234.5f;

// A bitcrusher with the given settings, enabled when asked.
struct CrusherAt : Bitcrusher {
    // Sets the public fields right after construction; enabling leaves a switch-on pending, so the
    // first call fades in unless switchOnWithoutFade runs first.
    CrusherAt(uint32_t rate, uint32_t frequencyValue, uint8_t bitsValue, bool on = true)
        : Bitcrusher(rate) {
        frequency = frequencyValue;
        bits = bitsValue;
        enabled = on;
    }
    // Completes the pending switch-on with a 0-frame call, so the next call is
    // fully crushed.
    void switchOnWithoutFade() {
        // A non-null buffer is needed even for 0 frames, since null buffers are refused and would
        // leave the switch pending.
        float dummy[2] = {0, 0};
        EXPECT_TRUE(process(dummy, dummy, 0));
    }
};

// Frame k holds (k mod 30000 + 1) / 65536 on the left and its negative on the
// right: every frame quantises exactly at 16 bits, to a value that names it.
std::vector<float> namedFrames(size_t frames) {
    std::vector<float> v(2 * frames);
    for (size_t k = 0; k < frames; ++k) {
        // At 16 bits the step is 1/65536, so each value is already on the grid and survives
        // quantising; the + 1 keeps every name apart from the 0 output seen before the first
        // sample.
        v[2 * k] = static_cast<float>(k % 30000 + 1) / 65536.0f;
        v[2 * k + 1] = -v[2 * k];
    }
    return v;
}

// The frame whose value an output frame holds (-1 before the first sample).
long heldFrame(const std::vector<float>& out, size_t k) {
    // Undoes the naming: an output of 0, from before any frame was held, rounds to 0 and gives -1.
    return std::lround(out[2 * k] * 65536.0f) - 1;
}

std::vector<float> runBlocks(Bitcrusher& crusher, const std::vector<float>& input,
                             const std::vector<uint32_t>& pattern) {
    // Starting from a copy of the input means calls that return false, and so write nothing, leave
    // the dry input in place, as an in-place caller would see.
    std::vector<float> out(input);
    const size_t frames = input.size() / 2;
    size_t start = 0;
    for (size_t i = 0; start < frames; ++i) {
        // The pattern repeats; a 0 entry makes a 0-frame call without advancing, and the last call
        // is cut to the frames left.
        const auto n = static_cast<uint32_t>(std::min<size_t>(pattern[i % pattern.size()], frames - start));
        crusher.process(input.data() + 2 * start, out.data() + 2 * start, n);
        start += n;
    }
    return out;
}

TEST(Bitcrusher, NewBitcrusherReturnsFalseAndLeavesOutputAlone) {
    Bitcrusher crusher(44100);
    const auto input = noiseStereo(512, 1.0f, 1);
    std::vector<float> out(input.size(), kSentinel);
    // A new bitcrusher is disabled, so each call returns false and writes nothing; its defaults
    // are 8000 Hz and 8 bits.
    for (int call = 0; call < 3; ++call) EXPECT_FALSE(crusher.process(input.data(), out.data(), 512));
    for (float x : out) ASSERT_EQ(x, kSentinel);
    EXPECT_EQ(static_cast<uint32_t>(crusher.frequency), 8000u);
    EXPECT_EQ(static_cast<int>(crusher.bits), 8);
}

TEST(Bitcrusher, DefaultsHoldFiveOrSixFramesOnA256StepGrid) {
    // 8000 Hz at 44100 Hz: a new frame every 5 or 6 frames, 8000 in one second.
    CrusherAt named(44100, 8000, 16);
    named.switchOnWithoutFade();
    const auto input = namedFrames(44100);
    std::vector<float> out(input.size());
    // 441-frame calls cover the second in 100 calls, so the sampling phase must carry across
    // calls.
    for (size_t start = 0; start < 44100; start += 441)
        ASSERT_TRUE(named.process(input.data() + 2 * start, out.data() + 2 * start, 441));
    std::vector<long> sampled;
    for (size_t k = 0; k < 44100; ++k) {
        const long held = heldFrame(out, k);
        if (held < 0) continue;
        if (sampled.empty() || sampled.back() != held) sampled.push_back(held);
        // Right is the left's negative, one step nearer 0: negative levels start
        // 1.5 steps below zero.
        ASSERT_EQ(out[2 * k + 1], -out[2 * k] + 1.0f / 65536.0f);
    }
    // 44100 / 8000 = 5.51 frames per sample, so about 8000 distinct held frames appear, 5 or 6
    // frames apart.
    EXPECT_NEAR(static_cast<double>(sampled.size()), 8000.0, 1.0);
    for (size_t i = 1; i < sampled.size(); ++i) {
        // Adding 30000 before the modulus keeps the gap positive where the frame names wrap at
        // frame 30000.
        const long gap = (sampled[i] - sampled[i - 1] + 30000) % 30000;
        ASSERT_TRUE(gap == 5 || gap == 6) << i << " " << gap;
    }

    CrusherAt defaults(44100, 8000, 8);
    defaults.switchOnWithoutFade();
    const auto noise = noiseStereo(4096, 1.0f, 2);
    std::vector<float> crushed(noise.size());
    ASSERT_TRUE(defaults.process(noise.data(), crushed.data(), 4096));
    // 8 bits means 256 steps per unit, so each output times 256 must be a whole number.
    for (float x : crushed) ASSERT_EQ(x * 256.0f, std::trunc(x * 256.0f));
}

TEST(Bitcrusher, LimitsAreAppliedAndWrittenBackAlsoWhileDisabled) {
    // Frequency is clamped to at least 20 and at most min(rate / 2 - 1, 20000) in unsigned
    // arithmetic, the upper bound winning: 32000 Hz gives 15999, 199 Hz gives 98, 40 Hz gives 19,
    // 2 Hz gives 0, and rates 0 and 1 make rate / 2 - 1 wrap so the 20000 cap applies. Bits is
    // clamped to 1..16.
    const struct {
        uint32_t rate;
        uint32_t frequency;
        uint8_t bits;
        uint32_t frequencyOut;
        uint8_t bitsOut;
    } cases[] = {
        {44100, 8000, 8, 8000, 8},     {44100, 30000, 8, 20000, 8},
        {32000, 20000, 8, 15999, 8},   {48000, 5, 8, 20, 8},
        {44100, 0, 8, 20, 8},          {199, 8000, 8, 98, 8},
        {40, 8000, 8, 19, 8},          {2, 8000, 8, 0, 8},
        {0, 30000, 8, 20000, 8},       {1, 30000, 8, 20000, 8},  // 0 / 2 - 1 wraps
        {4294967295u, 30000, 8, 20000, 8},
        {44100, 8000, 0, 8000, 1},     {44100, 8000, 200, 8000, 16},
        {44100, 8000, 255, 8000, 16},  {44100, 4294967295u, 16, 20000, 16},
    };
    const auto input = noiseStereo(64, 1.0f, 3);
    std::vector<float> out(input.size(), kSentinel);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.frequency) + " " +
                     std::to_string(c.bits));
        CrusherAt crusher(c.rate, c.frequency, c.bits, false);
        // The crusher is disabled, yet this call writes the clamped values back into its fields.
        EXPECT_FALSE(crusher.process(input.data(), out.data(), 64));
        EXPECT_EQ(static_cast<uint32_t>(crusher.frequency), c.frequencyOut);
        EXPECT_EQ(static_cast<int>(crusher.bits), static_cast<int>(c.bitsOut));
    }
    for (float x : out) ASSERT_EQ(x, kSentinel);
}

TEST(Bitcrusher, QuantiserRoundsTowardZeroAfterAddingHalfAStep) {
    // bits 1: steps of 0.5. -0.3 x 2 + 0.5 = -0.1 truncates to 0.
    const struct {
        float in;
        float out;
    } cases[] = {{0.3f, 0.5f}, {0.2f, 0.0f}, {-0.2f, 0.0f}, {-0.3f, 0.0f}, {-0.8f, -0.5f},
                 {0.8f, 1.0f}, {1.0f, 1.0f}, {-1.0f, -0.5f}, {4.0f, 4.0f}, {-4.0f, -3.5f}};
    // Output is trunc(x * 2 + 0.5) / 2: 0.3 gives 1.1 and so 0.5, -0.8 gives -1.1 and so -0.5, -4
    // gives -7.5 and so -3.5, leaving negatives one step nearer zero than positives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        CrusherAt crusher(44100, 20000, 1);
        crusher.switchOnWithoutFade();
        const std::vector<float> input(2 * 16, c.in);
        std::vector<float> out(input.size());
        ASSERT_TRUE(crusher.process(input.data(), out.data(), 16));
        // Frame 15 is read because 20000 Hz at 44100 Hz takes a sample about every 2.2 frames, so
        // by then the constant input is held.
        EXPECT_EQ(out[2 * 15], c.out);
        EXPECT_EQ(out[2 * 15 + 1], c.out);
    }
}

TEST(Bitcrusher, EverySampleHasADefinedLevel) {
    const float inf = std::numeric_limits<float>::infinity();
    // NaN maps to level 0 and values beyond the int32 range saturate to its limits, so every input
    // has a defined level.
    const int32_t maxLevel = std::numeric_limits<int32_t>::max();
    const int32_t minLevel = std::numeric_limits<int32_t>::min();
    const struct {
        float x;
        float steps;
        int32_t level;
    } cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 256.0f, 0},
        {inf, 256.0f, maxLevel},
        {-inf, 256.0f, minLevel},
        {1e30f, 2.0f, maxLevel},
        {-1e30f, 65536.0f, minLevel},
        {32768.0f, 65536.0f, maxLevel},       // 2^31 + 0.5 rounds to 2^31: one past the top
        {-32768.0f, 65536.0f, minLevel},      // -2^31 + 0.5 rounds to -2^31: the bottom
        {32767.0f, 65536.0f, 2147418112},
        {-1.4f / 256.0f, 256.0f, 0},          // levels below 0 start at -1.5 steps
        {-1.6f / 256.0f, 256.0f, -1},
        {1e-42f, 65536.0f, 0},
        {4.0f, 65536.0f, 262144},
    };
    for (const auto& c : cases) EXPECT_EQ(bitcrusherLevel(c.x, c.steps), c.level) << c.x;
}

TEST(Bitcrusher, PassThroughWritesNothingAndTheHeldFrameFollowsTheInput) {
    // At 16 bits and 20000 Hz the crusher passes audio through: it is enabled, yet process returns
    // false and writes nothing.
    CrusherAt crusher(44100, 20000, 16);
    auto input = noiseStereo(512, 1.0f, 4);
    input[2 * 511] = 0.3f;
    input[2 * 511 + 1] = -0.2f;
    std::vector<float> out(input.size(), kSentinel);
    for (int call = 0; call < 2; ++call) EXPECT_FALSE(crusher.process(input.data(), out.data(), 512));
    for (float x : out) ASSERT_EQ(x, kSentinel);

    // Leaving pass-through (20 Hz: no new sample for 2205 frames) carries out the
    // pending switch-on: a 64-frame fade from the dry input into the held frame.
    crusher.frequency = 20;
    const std::vector<float> silence(2 * 512, 0.0f);
    // The held frame is the input's last frame, so the hold kept following the input during
    // pass-through; silent dry input reduces the fade to 0.3 * k / 64.
    ASSERT_TRUE(crusher.process(silence.data(), out.data(), 512));
    for (int k = 0; k < 64; ++k) ASSERT_NEAR(out[2 * k], 0.3f * k / 64.0f, 1e-6) << k;
    for (int k = 64; k < 512; ++k) {
        ASSERT_EQ(out[2 * k], 0.3f);
        ASSERT_EQ(out[2 * k + 1], -0.2f);
    }
}

TEST(Bitcrusher, SwitchingOnCrossfadesTheFirst64FramesOrTheWholeShorterCall) {
    // The fade lasts min(frames, 64) frames: a 10-frame call fades over weights 0 to 0.9 and never
    // reaches full crush within it.
    for (uint32_t frames : {10u, 64u, 512u}) {
        SCOPED_TRACE(frames);
        const auto input = noiseStereo(frames, 1.0f, 5);
        CrusherAt steady(48000, 3000, 4);
        steady.switchOnWithoutFade();
        CrusherAt fading(48000, 3000, 4);
        std::vector<float> crushed(input.size()), out(input.size());
        ASSERT_TRUE(steady.process(input.data(), crushed.data(), frames));
        // fading still has its switch-on pending and steady does not, so their outputs differ only
        // by the crossfade weight.
        ASSERT_TRUE(fading.process(input.data(), out.data(), frames));
        const uint32_t fade = std::min(frames, 64u);
        for (uint32_t k = 0; k < frames; ++k) {
            const float w = k < fade ? static_cast<float>(k) / fade : 1.0f;
            for (int c = 0; c < 2; ++c) {
                const size_t i = 2 * k + c;
                ASSERT_NEAR(out[i], crushed[i] * w + input[i] * (1.0f - w), 1e-6) << k;
            }
        }
        // Weight 0 on frame 0 gives the dry input exactly.
        EXPECT_EQ(out[0], input[0]);
    }
}

TEST(Bitcrusher, SwitchingOffCrossfadesTheLast64FramesThenReturnsFalse) {
    const auto input = noiseStereo(2048, 1.0f, 6);
    CrusherAt steady(48000, 3000, 4);
    CrusherAt leaving(48000, 3000, 4);
    steady.switchOnWithoutFade();
    leaving.switchOnWithoutFade();
    std::vector<float> crushed(input.size()), out(input.size());
    for (size_t start = 0; start < 1024; start += 512) {
        steady.process(input.data() + 2 * start, crushed.data() + 2 * start, 512);
        leaving.process(input.data() + 2 * start, out.data() + 2 * start, 512);
    }
    // Switching off during the third 512-frame call keeps frames 0 to 447 fully crushed and fades
    // frames 448 to 511 back to dry, with weight j / 64 on the input.
    leaving.enabled = false;
    steady.process(input.data() + 2 * 1024, crushed.data() + 2 * 1024, 512);
    ASSERT_TRUE(leaving.process(input.data() + 2 * 1024, out.data() + 2 * 1024, 512));
    for (size_t k = 0; k < 448; ++k) ASSERT_EQ(out[2 * (1024 + k)], crushed[2 * (1024 + k)]);
    for (size_t j = 0; j < 64; ++j) {
        const size_t i = 2 * (1024 + 448 + j);
        const float w = static_cast<float>(j) / 64.0f;
        ASSERT_NEAR(out[i], crushed[i] * (1.0f - w) + input[i] * w, 1e-6) << j;
    }
    std::vector<float> after(2 * 512, kSentinel);
    // Once the switch-off has finished, calls return false and leave the buffer alone.
    EXPECT_FALSE(leaving.process(input.data(), after.data(), 512));
    for (float x : after) ASSERT_EQ(x, kSentinel);

    // The reset cleared the held frame and the phase: switching on again starts
    // from silence exactly like a new bitcrusher.
    leaving.enabled = true;
    CrusherAt fresh(48000, 3000, 4);
    std::vector<float> again(2 * 512), fromNew(2 * 512);
    ASSERT_TRUE(leaving.process(input.data(), again.data(), 512));
    ASSERT_TRUE(fresh.process(input.data(), fromNew.data(), 512));
    EXPECT_EQ(again, fromNew);
}

TEST(Bitcrusher, ZeroFrameCallsCompleteAPendingSwitchAndNullBuffersAreRefused) {
    const auto input = noiseStereo(512, 1.0f, 7);
    std::vector<float> out(input.size(), kSentinel);

    CrusherAt crusher(48000, 3000, 4);
    // Null buffers are refused with false even for 0 frames, before any pending switch is carried
    // out.
    EXPECT_FALSE(crusher.process(nullptr, out.data(), 512));
    EXPECT_FALSE(crusher.process(input.data(), nullptr, 512));
    EXPECT_FALSE(crusher.process(nullptr, nullptr, 0));
    for (float x : out) ASSERT_EQ(x, kSentinel);
    // The refused calls left the switch-on pending: this call still fades.
    ASSERT_TRUE(crusher.process(input.data(), out.data(), 512));
    EXPECT_EQ(out[0], input[0]);

    // A 0-frame call completes a switch-off and writes nothing.
    crusher.enabled = false;
    std::vector<float> untouched(2, kSentinel);
    // With a switch-off pending, a 0-frame call returns true because it completes the switch.
    EXPECT_TRUE(crusher.process(input.data(), untouched.data(), 0));
    EXPECT_EQ(untouched[0], kSentinel);
    EXPECT_FALSE(crusher.process(input.data(), out.data(), 512));
    // With the crusher fully off, a 0-frame call has nothing to complete and returns false.
    EXPECT_FALSE(crusher.process(input.data(), untouched.data(), 0));  // Off
}

TEST(Bitcrusher, IncrementOfAQuarterSamplesOneFrameInFourWhateverTheSplit) {
    // 12000 Hz at 48000 Hz: the phase reaches 1 on frames 3, 7, 11, ...
    const size_t frames = 6000;
    const auto input = namedFrames(frames);
    std::vector<float> reference;
    for (uint32_t split : {1u, 3u, 7u, 512u}) {
        SCOPED_TRACE(split);
        CrusherAt crusher(48000, 12000, 16);
        crusher.switchOnWithoutFade();
        const auto out = runBlocks(crusher, input, {split});
        for (size_t k = 0; k < frames; ++k) {
            // Integer division gives the latest sampled frame: k = 6 gives 4 * 1 - 1 = 3, k = 7
            // gives 7, and frames 0 to 2 precede the first sample.
            const long expected = k < 3 ? -1 : static_cast<long>(4 * ((k + 1) / 4) - 1);
            ASSERT_EQ(heldFrame(out, k), expected) << k;
        }
        // The first split's output becomes the reference that every later split must match
        // exactly.
        if (reference.empty()) reference = out;
        EXPECT_EQ(out, reference);
    }
    // Uneven splits that change from call to call.
    CrusherAt mixed(48000, 12000, 16);
    mixed.switchOnWithoutFade();
    // The pattern includes a 0-frame call mid-stream, which after a completed switch-on must
    // change nothing.
    EXPECT_EQ(runBlocks(mixed, input, {5, 1, 64, 2, 333, 0, 9}), reference);
}

// enabled is only looked at when process runs, so an off-on or on-off pair between calls equals no
// change; at 4096 both switch off together so their fades line up.
TEST(Bitcrusher, TwoTogglesBetweenCallsChangeNothing) {
    const auto input = noiseStereo(8192, 1.0f, 8);
    CrusherAt a(44100, 5000, 6), b(44100, 5000, 6);
    std::vector<float> outA(input.size()), outB(input.size());
    for (size_t start = 0; start < 8192; start += 512) {
        if (start == 1024) {
            b.enabled = false;
            b.enabled = true;
        }
        if (start == 4096) {
            a.enabled = b.enabled = false;
        }
        if (start == 4608) {
            b.enabled = true;
            b.enabled = false;
        }
        const bool wa = a.process(input.data() + 2 * start, outA.data() + 2 * start, 512);
        const bool wb = b.process(input.data() + 2 * start, outB.data() + 2 * start, 512);
        ASSERT_EQ(wa, wb) << start;
    }
    EXPECT_EQ(outA, outB);
}

TEST(Bitcrusher, InPlaceEqualsOutOfPlace) {
    const auto input = noiseStereo(8192, 2.0f, 9);
    CrusherAt outOfPlace(48000, 7000, 5), inPlace(48000, 7000, 5);
    std::vector<float> a(input.size()), b(input);
    for (size_t start = 0; start < 8192; start += 1024) {
        if (start == 4096) outOfPlace.enabled = inPlace.enabled = false;
        if (start == 6144) outOfPlace.enabled = inPlace.enabled = true;
        const bool wa = outOfPlace.process(input.data() + 2 * start, a.data() + 2 * start, 1024);
        const bool wb = inPlace.process(b.data() + 2 * start, b.data() + 2 * start, 1024);
        ASSERT_EQ(wa, wb);
        // A false return writes nothing, so the dry input is copied in to match what stays in the
        // in-place buffer.
        if (!wa) std::copy(input.begin() + 2 * start, input.begin() + 2 * (start + 1024), a.begin() + 2 * start);
    }
    EXPECT_EQ(a, b);
}

TEST(Bitcrusher, ProcessAllocatesNothingAfterTheFirstCall) {
    CrusherAt crusher(48000, 8000, 8);
    auto buffer = noiseStereo(4096, 1.0f, 10);
    // The first call, before counting starts, may allocate; the later calls through bits,
    // frequency, pass-through, enable and rate changes, and the 7-frame calls, must not.
    crusher.process(buffer.data(), buffer.data(), 4096);
    qt::test::AllocationScope scope;
    for (int i = 0; i < 50; ++i) {
        if (i == 10) crusher.bits = 3;
        if (i == 20) crusher.frequency = 20000;
        if (i == 25) crusher.bits = 16;  // pass-through
        if (i == 28) crusher.bits = 12;
        if (i == 30) crusher.enabled = false;
        if (i == 35) crusher.enabled = true;
        if (i == 40) crusher.samplerate = 44100;
        crusher.process(buffer.data(), buffer.data(), 4096);
        crusher.process(buffer.data(), buffer.data(), 7);
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(Bitcrusher, AnySampleRateRunsWithoutFault) {
    const uint32_t rates[] = {0, 1, 199, 8000, 384000, 4294967295u};
    const auto input = noiseStereo(4096, 1.0f, 11);
    std::vector<float> out(input.size());
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        for (uint32_t frequency : {20u, 8000u, 20000u}) {
            CrusherAt crusher(rate, frequency, 8);
            for (int call = 0; call < 4; ++call) {
                if (crusher.process(input.data(), out.data(), 4096)) {
                    for (float x : out) ASSERT_TRUE(std::isfinite(x));
                }
            }
            const uint32_t f = crusher.frequency;
            EXPECT_LE(f, 20000u);
            crusher.samplerate = 48000;  // and back to a usual rate: sampling resumes
            ASSERT_TRUE(crusher.process(input.data(), out.data(), 4096));
            std::set<float> distinct(out.begin(), out.end());
            // More than two distinct values shows new samples are taken again rather than one
            // frame held throughout.
            EXPECT_GT(distinct.size(), 2u);
        }
    }
}

TEST(Bitcrusher, BadValuesDoNotOutliveTheirBlock) {
    // Each round changes one field at random and every seventh round forces frequency to 0 or the
    // maximum; after each call the fields must hold values clamped for the current rate.
    std::mt19937 rng(12);
    const uint32_t rates[] = {8000, 32000, 44100, 48000, 96000};
    CrusherAt crusher(48000, 8000, 8);
    std::vector<float> out(2 * 1024);
    for (int round = 0; round < 400; ++round) {
        switch (round % 4) {
            case 0: crusher.frequency = static_cast<uint32_t>(rng()); break;
            case 1: crusher.bits = static_cast<uint8_t>(rng()); break;
            case 2: crusher.samplerate = rates[rng() % 5]; break;
            default: if (rng() % 5 == 0) crusher.enabled = !crusher.enabled; break;
        }
        if (round % 7 == 0) crusher.frequency = (rng() & 1) ? 0u : 0xFFFFFFFFu;
        // n may be 0, so 0-frame calls occur amid the random switching.
        const auto n = static_cast<uint32_t>(rng() % 1025);
        const auto input = noiseStereo(n, 4.0f, static_cast<uint32_t>(round));
        if (crusher.process(input.data(), out.data(), n)) {
            for (uint32_t i = 0; i < 2 * n; ++i) ASSERT_TRUE(std::isfinite(out[i])) << round;
        }
        const uint32_t rate = crusher.samplerate;
        const uint32_t f = crusher.frequency;
        const int b = crusher.bits;
        ASSERT_GE(f, 20u);
        // All the rates used are at least 8000, so rate / 2 - 1 never wraps here.
        ASSERT_LE(f, std::min(rate / 2 - 1, 20000u));
        ASSERT_GE(b, 1);
        ASSERT_LE(b, 16);
    }

    // Bad samples: NaN holds 0, out-of-range values saturate; the next clean block
    // is finite, and from its first new sample on (every 2.4 frames) it is clean.
    CrusherAt fast(48000, 20000, 8);
    fast.switchOnWithoutFade();
    std::vector<float> bad(2 * 512, 0.5f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 1e-42f};
    // The six special values cycle through both channels of every frame.
    for (size_t i = 0; i < bad.size(); ++i) bad[i] = specials[i % 6];
    ASSERT_TRUE(fast.process(bad.data(), out.data(), 512));
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_FALSE(std::isnan(out[i]));
    const auto clean = noiseStereo(512, 1.0f, 13);
    ASSERT_TRUE(fast.process(clean.data(), out.data(), 512));
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(std::isfinite(out[i]));
    // From float 6, frame 3, on, the hold has taken a frame from the clean block, so the bound
    // applies there.
    for (uint32_t i = 2 * 3; i < 1024; ++i) ASSERT_LE(std::fabs(out[i]), 1.0f);
}

// A control thread rewrites every setting while the test thread keeps processing; the loop runs at
// least 1500 calls and until 500 writes have landed, so calls overlap with writes.
TEST(BitcrusherConcurrency, ControlThreadWritesWhileProcessing) {
    CrusherAt crusher(48000, 8000, 8);
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread control([&] {
        std::mt19937 rng(14);
        while (!stop.load(std::memory_order_relaxed)) {
            crusher.frequency = static_cast<uint32_t>(rng() % 30000);
            crusher.bits = static_cast<uint8_t>(rng() % 20);
            crusher.enabled = (rng() & 7) != 0;
            crusher.samplerate = (rng() & 1) ? 44100u : 48000u;
            writes.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });
    const auto input = noiseStereo(256, 1.0f, 15);
    std::vector<float> out(input.size());
    for (int i = 0; i < 1500 || writes.load(std::memory_order_relaxed) < 500; ++i) {
        if (crusher.process(input.data(), out.data(), 256)) {
            // Any block written while the settings change must be finite.
            for (float x : out) ASSERT_TRUE(std::isfinite(x));
        }
    }
    stop = true;
    control.join();
}

}  // namespace
