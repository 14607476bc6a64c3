// The switch contract of the time-based effects, one table over Echo, Reverb,
// Flanger and Roll: a new effect writes nothing, the enabling call fades from the
// dry input in the effect's own way, two toggles between calls cancel out, a
// disable before the fade-in ran goes straight back to Off, refused calls (null
// output, 0 frames) still take the switch step, and in-place processing equals
// out-of-place processing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/effects/Echo.h"
#include "kit/effects/Flanger.h"
#include "kit/effects/Reverb.h"
#include "kit/effects/Roll.h"
#include "tests/kit/effects/DynamicsTestSignals.h"

namespace {

using namespace dynamics_test;
using Quarrytone::Echo;
using Quarrytone::Flanger;
using Quarrytone::FX;
using Quarrytone::Reverb;
using Quarrytone::Roll;

constexpr uint32_t rate = 48000;
constexpr uint32_t block = 512;

struct SwitchCase {
    std::string name;
    std::function<std::unique_ptr<FX>()> make;
    // With a quiet input, every row's enabling call is the input times a gain
    // curve: enableGain(k, n) at frame k of an n-frame call (1 at frame 0).
    std::function<float(uint32_t k, uint32_t n)> enableGain;
    // The input gain of the next call, for the rows whose effect part is still
    // made of the input alone then (0: not checked; the effect sounds on its own).
    float secondCallGain = 0.0f;
    // Frames from the enable during which that holds.
    uint32_t secondCallUntil = 0;
    // What the effect part may add to the enabling call at frame k of n, beyond
    // the gain curve, per unit of the input's peak (0: nothing).
    std::function<float(uint32_t k, uint32_t n)> enableWetAllowance = [](uint32_t, uint32_t) { return 0.0f; };
    bool acceptsNullInput = true;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<FX> enabled(const SwitchCase& c) {
    auto fx = c.make();
    fx->enabled = true;
    return fx;
}

// Quiet noise: below the flanger clipper's threshold, so that every row's fade is
// a plain gain ramp on the input.
Buffer program(uint32_t frames, uint32_t seed = 7) { return noise(frames, 0.5f, seed); }

// ---- Rows ------------------------------------------------------------------------------

// Echo at applyMix(0.8) (wet 0.8, dry 0.7): the enabling call writes the input
// into the ring but reads no echo and outputs the input alone at a dry gain
// ramping 1 .. 0.7; within the first delay period (11250 frames) the next call
// is still the input alone, at 0.7.
SwitchCase echoCase() {
    SwitchCase c;
    c.name = "Echo";
    c.make = [] {
        auto echo = std::make_unique<Echo>(rate, rate);
        echo->applyMix(0.8f);
        return echo;
    };
    c.enableGain = [](uint32_t k, uint32_t n) { return 1.0f + (0.7f - 1.0f) * float(k) / float(n); };
    c.secondCallGain = 0.7f;
    c.secondCallUntil = 11250;
    return c;
}

// Reverb: the first block ramps the dry gain from 1 to 0.98769 and the wet gains
// from 0; no comb has been filled yet (the shortest takes 1116 frames), so the
// wet part is silent. The next call stays dry at 0.98769.
SwitchCase reverbCase() {
    SwitchCase c;
    c.name = "Reverb";
    c.make = [] { return std::make_unique<Reverb>(rate, rate); };
    c.enableGain = [](uint32_t k, uint32_t n) {
        const float dry = float(std::cos(3.0 * M_PI / 4.0 * (0.4 - 1.0 / 3.0)));
        return 1.0f + (dry - 1.0f) * float(k) / float(n);
    };
    c.secondCallGain = float(std::cos(3.0 * M_PI / 4.0 * (0.4 - 1.0 / 3.0)));
    c.secondCallUntil = 1116;
    return c;
}

// Flanger: the dry gain ramps from 1 to 0.93 (the clipper passes a signal this
// quiet) while the wet gain rises from 0 to 0.7 on taps that read the cleared
// line, which the call fills at a gain rising from 0 as well: at frame k the wet
// part stays below 0.7 (k / n) x 2.5 (k / n) x the high-passed input's peak (at
// most 2 x the input's, the 2.5 for the feedback of 0.6).
SwitchCase flangerCase() {
    SwitchCase c;
    c.name = "Flanger";
    c.make = [] { return std::make_unique<Flanger>(rate); };
    c.enableGain = [](uint32_t k, uint32_t n) { return 1.0f + (0.93f - 1.0f) * float(k) / float(n); };
    c.enableWetAllowance = [](uint32_t k, uint32_t n) {
        const float t = float(k) / float(n);
        return 0.7f * t * 2.5f * t * 2.0f;
    };
    c.acceptsNullInput = false;
    return c;
}

// Roll at wet 0.5 (input and slice gains 0.5263 each): the enabling call plays
// the slice it is recording (the input itself) at a gain rising from 0 and the
// input at a gain falling from 1, so the sum rises to 1.0526; the next call,
// still inside the first slice, holds it.
SwitchCase rollCase() {
    SwitchCase c;
    c.name = "Roll";
    c.make = [] {
        auto roll = std::make_unique<Roll>(rate, rate);
        roll->wet = 0.5f;
        return roll;
    };
    c.enableGain = [](uint32_t k, uint32_t n) {
        float dryGain = 0.0f, wetGain = 0.0f;
        Quarrytone::rollMixGains(0.5f, dryGain, wetGain);
        return 1.0f + (dryGain + wetGain - 1.0f) * float(k) / float(n);
    };
    float dryGain = 0.0f, wetGain = 0.0f;
    Quarrytone::rollMixGains(0.5f, dryGain, wetGain);
    c.secondCallGain = dryGain + wetGain;
    c.secondCallUntil = 72000;  // one beat at 40 bpm
    return c;
}

class TimeEffectSwitchContract : public ::testing::TestWithParam<SwitchCase> {};

// ---- Cases --------------------------------------------------------------------------------

TEST_P(TimeEffectSwitchContract, NewEffectWritesNothing) {
    const SwitchCase& c = GetParam();
    auto fx = c.make();
    const Buffer in = program(block);
    for (int call = 0; call < 3; ++call) {
        Buffer out = constant(block, sentinel);
        EXPECT_FALSE(fx->process(in.data(), out.data(), block));
        EXPECT_EQ(out, constant(block, sentinel));
        Buffer inPlace = in;
        EXPECT_FALSE(fx->process(inPlace.data(), inPlace.data(), block));
        EXPECT_EQ(inPlace, in);
    }
}

// Frame 0 of the enabling call is the input itself; the fade follows the row's
// gain curve to within one ramp step; the effect then carries on from where the
// fade ended.
TEST_P(TimeEffectSwitchContract, EnablingFadeShape) {
    const SwitchCase& c = GetParam();
    for (uint32_t n : {block, 1000u}) {
        SCOPED_TRACE(n);
        auto fx = enabled(c);
        const Buffer in = program(2 * n);
        Buffer out(in.size());
        ASSERT_TRUE(fx->process(in.data(), out.data(), n));
        EXPECT_EQ(out[0], in[0]);
        EXPECT_EQ(out[1], in[1]);
        // One ramp step of slack (where the ramp counts from), plus the rounding
        // that a float gain stepped frame by frame gathers (up to half an ulp per
        // step, and it tends to go one way).
        const float step = std::fabs(c.enableGain(n, n) - 1.0f) / float(n);
        const float inputPeak = dynamics_test::peak(in.data(), 2 * size_t(n));
        for (uint32_t k = 0; k < n; ++k) {
            const float g = c.enableGain(k, n);
            const float slack = step + 1e-7f * float(k) + 1e-6f;
            const float wet = c.enableWetAllowance(k, n) * inputPeak;
            for (int ch = 0; ch < 2; ++ch) {
                const float x = in[2 * k + ch];
                ASSERT_NEAR(out[2 * k + ch], x * g, std::fabs(x) * slack + 1e-7f + wet)
                    << "frame " << k << " channel " << ch;
            }
        }
        ASSERT_TRUE(fx->process(in.data() + 2 * n, out.data() + 2 * n, n));
        if (c.secondCallGain != 0.0f) {
            const size_t end = 2 * size_t(std::min(2 * n, c.secondCallUntil));
            for (size_t i = 2 * n; i < end; ++i) {
                ASSERT_NEAR(out[i], in[i] * c.secondCallGain, std::fabs(in[i]) * 2e-5f + 1e-7f) << "sample " << i;
            }
        } else {
            EXPECT_FALSE(bitEqual(out.data() + 2 * n, in.data() + 2 * n, 2 * n)) << "the effect sounds";
        }
    }
}

TEST_P(TimeEffectSwitchContract, TwoTogglesBetweenCallsChangeNothing) {
    const SwitchCase& c = GetParam();
    const Buffer in = program(8 * block);
    effect_test::expectTwoTogglesChangeNothing(*enabled(c), *enabled(c), in, block);

    // From Off: on and off again between calls leaves it off.
    auto off = c.make();
    off->enabled = true;
    off->enabled = false;
    Buffer out = constant(block, sentinel);
    EXPECT_FALSE(off->process(in.data(), out.data(), block));
    EXPECT_EQ(out, constant(block, sentinel));
}

// Enabled, a call that takes the switch step but processes nothing, disabled:
// back to Off with no fade block, and the next enable starts like a new effect.
TEST_P(TimeEffectSwitchContract, DisableDuringSwitchingOnResets) {
    const SwitchCase& c = GetParam();
    const Buffer in = program(4 * block);
    auto fx = enabled(c);
    Buffer out = constant(block, sentinel);
    EXPECT_FALSE(fx->process(in.data(), nullptr, block));  // now switching on
    fx->enabled = false;
    EXPECT_FALSE(fx->process(in.data(), out.data(), block));
    EXPECT_EQ(out, constant(block, sentinel)) << "no fade-out block";
    EXPECT_FALSE(fx->process(in.data(), out.data(), block));
    fx->enabled = true;
    auto fresh = enabled(c);
    Buffer a(in.size()), b(in.size());
    EXPECT_TRUE(runBlocks(*fx, in, a, block));
    EXPECT_TRUE(runBlocks(*fresh, in, b, block));
    EXPECT_TRUE(bitEqual(a.data(), b.data(), a.size()));
}

// A null output or 0 frames: false, nothing written, the switch step taken. The
// enabling fade then comes with the next real call; a disable after such a call
// lands in Off without a fade.
TEST_P(TimeEffectSwitchContract, RefusedCallsTakeTheSwitchStep) {
    const SwitchCase& c = GetParam();
    const Buffer in = program(2 * block);
    Buffer expected(in.size());
    auto twin = enabled(c);
    ASSERT_TRUE(runBlocks(*twin, in, expected, block));

    for (int refusal = 0; refusal < 2; ++refusal) {
        SCOPED_TRACE(refusal == 0 ? "null output" : "0 frames");
        const auto refuse = [&](FX& fx) {
            Buffer out = constant(block, sentinel);
            const bool wrote = refusal == 0 ? fx.process(in.data(), nullptr, block)
                                            : fx.process(in.data(), out.data(), 0);
            EXPECT_FALSE(wrote);
            EXPECT_EQ(out, constant(block, sentinel));
        };
        auto fx = enabled(c);
        refuse(*fx);
        Buffer out(in.size());
        ASSERT_TRUE(runBlocks(*fx, in, out, block));
        EXPECT_TRUE(bitEqual(out.data(), expected.data(), out.size())) << "the fade comes with the next call";

        auto other = enabled(c);
        refuse(*other);
        other->enabled = false;
        Buffer after = constant(block, sentinel);
        EXPECT_FALSE(other->process(in.data(), after.data(), block));
        EXPECT_EQ(after, constant(block, sentinel));
    }

    // A null input: silence for Echo and Reverb, recorded silence for Roll; the
    // Flanger refuses it.
    auto fx = enabled(c);
    Buffer out = constant(block, sentinel);
    const bool wrote = fx->process(nullptr, out.data(), block);
    EXPECT_EQ(wrote, c.acceptsNullInput);
    if (wrote) {
        EXPECT_TRUE(allFinite(out.data(), out.size()));
    } else {
        EXPECT_EQ(out, constant(block, sentinel));
    }
}

// The same calls in place and out of place, through an enable, a rate change and
// a disable, give bit-identical output.
TEST_P(TimeEffectSwitchContract, InPlaceEqualsOutOfPlace) {
    const SwitchCase& c = GetParam();
    const Buffer in = program(60000);
    Buffer outA, inPlace;
    const uint32_t f = effect_test::runInPlaceAndOutOfPlace(
        *enabled(c), *enabled(c), in, outA, inPlace,
        {512u, 100u, 4096u, 1u, 333u, 4800u, 777u, 2049u, 5000u, 512u, 512u, 8192u, 512u});
    ASSERT_LE(f, framesOf(in));
    EXPECT_TRUE(bitEqual(outA.data(), inPlace.data(), 2 * size_t(f)));
    EXPECT_FALSE(bitEqual(outA.data(), in.data(), 2 * size_t(f))) << "the effect did something";
}

INSTANTIATE_TEST_SUITE_P(TimeEffects, TimeEffectSwitchContract,
                         ::testing::Values(echoCase(), reverbCase(), flangerCase(), rollCase()),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

}  // namespace
