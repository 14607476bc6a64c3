/*
 * Checks the GuitarDistortion effect on interleaved stereo float buffers: the soft clip and the
 * drive coefficient functions numerically, the construction defaults and the layout of the
 * 25-filter bank, and the process contract. That contract covers copying while off, 16-frame
 * crossfades on a switch, false on null buffers, zero-frame calls completing a pending switch, and
 * splitting of long calls. Parameter clamps are checked to be written back on the next enabled
 * call. Each stage is compared bit for bit with a model built from plain Filter objects, and the
 * tone section with sox. Further tests cover non-finite values, extreme sample rates and fields
 * written from another thread. runCalls and runSoundOne drive an effect in chunks, and
 * GuitarDistortionTestAccess exposes its filters and switch state.
 */
#include "kit/effects/GuitarDistortion.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/effects/Filter.h"
#include "kit/effects/GuitarDistortionInternal.h"
#include "support/AllocationCounter.h"
#include "support/TestPaths.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace {

using Quarrytone::BiquadCoefficients;
using Quarrytone::cubicSoftClip;
using Quarrytone::Filter;
using Quarrytone::FxSwitchState;
using Quarrytone::GuitarDistortion;
using Quarrytone::GuitarDistortionTestAccess;
using Quarrytone::Param;
using Quarrytone::sound1DriveCoefficients;
using Quarrytone::sound2DriveCoefficients;

using Buffer = std::vector<float>;
using effect_test::allFinite;
using effect_test::maxAbsDifference;
using effect_test::noiseStereo;
using effect_test::readFloatFile;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Output buffers are prefilled with this value so that a frame a call never writes stays
// recognisable; several tests compare against a buffer made entirely of it to prove nothing was
// written.
constexpr float kSentinel = -1234.5f;

// Both channels carry the same sample, and the phase is computed in double from the frame index
// rather than accumulated, so long buffers do not drift. Example: with hz = rate / 4 the left
// channel runs 0, amplitude, about 0, -amplitude.
Buffer sine(size_t frames, double hz, uint32_t rate, float amplitude) {
    Buffer v(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const float x = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * double(i) / rate));
        v[2 * i] = x;
        v[2 * i + 1] = x;
    }
    return v;
}

// Runs `effect` over `input` in calls of the given lengths (cycled), out of place.
Buffer runCalls(GuitarDistortion& effect, const Buffer& input, const std::vector<uint32_t>& pattern) {
    // Any frame that a call leaves unwritten keeps kSentinel, so a short write shows in the
    // comparison.
    Buffer out(input.size(), kSentinel);
    const size_t frames = input.size() / 2;
    size_t start = 0;
    // The last call is shortened to the frames that remain. Example: 1000 frames with pattern
    // {512} gives calls of 512 and 488.
    for (size_t i = 0; start < frames; ++i) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(pattern[i % pattern.size()], frames - start));
        EXPECT_TRUE(effect.process(input.data() + 2 * start, out.data() + 2 * start, n));
        start += n;
    }
    return out;
}

// Every stage of the amplifier on, with tone settings that make every band work.
void allStagesOn(GuitarDistortion& fx) {
    // Every stage switch is set but `enabled` is not, so callers choose when the switch-on
    // happens. Bass 80 and treble 9000 lie inside their clamp ranges, so both shelving filters are
    // on, and every band is nonzero, so all five peaking filters are on too.
    fx.distortionSound1 = true;
    fx.distortionSound2 = true;
    fx.marshallCabinetSimulation = true;
    fx.vtwinCabinetSimulation = true;
    fx.adaCabinetSimulation = true;
    fx.gain = -6.0f;
    fx.drive = 0.3f;
    fx.bassFrequency = 80.0f;
    fx.trebleFrequency = 9000.0f;
    fx.eq80Hz = 3.0f;
    fx.eq240Hz = -4.0f;
    fx.eq750Hz = 2.0f;
    fx.eq2200Hz = -1.0f;
    fx.eq6600Hz = 5.0f;
}

// ---- The soft clip and the drive filters ----------------------------------------

TEST(GuitarDistortionSoftClip, TableOfValuesAndMirroredNegatives) {
    // Each input is checked with both signs, because the curve is odd. Inputs of 2 and above all
    // give the same saturated value, and infinity and FLT_MAX show that large input does not
    // overflow.
    struct Case {
        float in, out;
    };
    const Case cases[] = {{0.0f, 0.0f},       {0.5f, 0.3629165f},  {1.0f, 0.6806321f}, {2.0f, 0.9996568f},
                          {2.5f, 0.9996568f}, {100.0f, 0.9996568f}, {kInf, 0.9996568f}, {FLT_MAX, 0.9996568f}};
    for (const Case& c : cases) {
        for (float sign : {1.0f, -1.0f}) {
            float x = sign * c.in;
            // The clip works in place on `count` samples and scales its result by the last
            // argument.
            cubicSoftClip(&x, 1, 1.0f);
            EXPECT_NEAR(x, sign * c.out, 1e-7f) << sign * c.in;
        }
    }
    // The gain scales the curve; the 16-at-a-time part and the remainder agree
    // with single calls.
    Buffer ramp(37);
    // 37 samples are two groups of 16 plus a remainder of 5. The ramp runs from -3 to 3.12, so it
    // crosses both saturated ends and the curved middle.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = -3.0f + 0.17f * float(i);
    Buffer whole = ramp;
    cubicSoftClip(whole.data(), uint32_t(whole.size()), 2.5f);
    for (size_t i = 0; i < ramp.size(); ++i) {
        float one = ramp[i];
        cubicSoftClip(&one, 1, 2.5f);
        // Exact equality: the grouped path must match single-sample calls bit for bit, not merely
        // closely.
        EXPECT_EQ(whole[i], one) << i;
        float unit = ramp[i];
        cubicSoftClip(&unit, 1, 1.0f);
        // The gain multiplies the unit curve's output. It does not stretch the input: clipping at
        // 2.5 gives 2.5 times the unit result.
        EXPECT_NEAR(one, 2.5f * unit, 1e-6f);
    }
    // A NaN counts as -2: the clip never passes one on.
    float bad = kNan;
    cubicSoftClip(&bad, 1, 1.0f);
    EXPECT_NEAR(bad, -0.9996568f, 1e-7f);
}

// Poles of 1 - c1 z^-1 - c2 z^-2 (the Filter sign convention).
double poleRadius(const BiquadCoefficients& k) {
    // The denominator 1 - c1 z^-1 - c2 z^-2 has poles at the roots of z^2 - c1 z - c2, that is (c1
    // ± sqrt(c1^2 + 4 c2)) / 2.
    const double c1 = k.c1, c2 = k.c2;
    const double disc = c1 * c1 + 4.0 * c2;
    // A negative discriminant gives a complex-conjugate pair whose product is -c2, so both poles
    // share the radius sqrt(-c2).
    if (disc < 0.0) return std::sqrt(-c2);
    const double r = std::sqrt(disc);
    return std::max(std::fabs((c1 + r) / 2.0), std::fabs((c1 - r) / 2.0));
}

// Evaluates the transfer function on the unit circle, with zi = e^{-j omega} as z^-1: omega 0 is
// DC and omega pi is the Nyquist frequency.
std::complex<double> response(const BiquadCoefficients& k, double omega) {
    const std::complex<double> zi = std::polar(1.0, -omega);
    return (double(k.b0) + double(k.b1) * zi + double(k.b2) * zi * zi) /
           (1.0 - double(k.c1) * zi - double(k.c2) * zi * zi);
}

TEST(GuitarDistortionDrive, Sound1PolesStayInsideTheUnitCircleOverTheWholeDriveRange) {
    // The drive range 0 to 1 is swept in 101 steps at two rates, and both coefficient sets must
    // keep every pole strictly inside the unit circle.
    for (uint32_t rate : {44100u, 48000u}) {
        double largest = 0.0;
        for (int step = 0; step <= 100; ++step) {
            const float d = float(step) * 0.01f;
            const double radius = poleRadius(sound1DriveCoefficients(d, rate));
            EXPECT_LT(radius, 1.0) << "drive " << d << " at " << rate;
            largest = std::max(largest, radius);
            EXPECT_LT(poleRadius(sound2DriveCoefficients(d, rate)), 1.0) << "sound 2, drive " << d;
        }
        EXPECT_NEAR(largest, 0.99996, 1e-5) << "the slowest pole, at drive 0";
    }
    // Above drive 0.5 the resistance model is held at its end (x = 1): 0.75 and
    // 1 give the set of 0.5.
    for (float d : {0.5f, 0.5235f, 0.53f, 0.75f, 1.0f}) {
        const BiquadCoefficients a = sound1DriveCoefficients(d, 44100), b = sound1DriveCoefficients(0.5f, 44100);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << d;
    }
}

// H(s) = (s^2 + gamma s + alpha) / (s^2 + beta s + alpha) passes DC and the top
// unchanged and peaks at s = j sqrt(alpha) with gamma / beta; the bilinear
// transform keeps all three values.
TEST(GuitarDistortionDrive, Sound1IsTheToneCircuitThroughTheBilinearTransform) {
    // The expected peak is rebuilt from the analog coefficients. Example: drive 0.25 gives x =
    // 0.5, r1 = 50000 and r2 = 54700, so beta ≈ 18.3 + 80000 and gamma ≈ beta + 73126, a peak
    // ratio of about 1.914.
    for (uint32_t rate : {44100u, 48000u}) {
        for (double d : {0.1, 0.25, 0.4, 0.5}) {
            const double x = 2.0 * d;
            const double r1 = 100000.0 * x, r2 = 100000.0 * (1.0 - x) + 4700.0;
            const double beta = 1.0 / (r2 * 1e-6) + 1.0 / (r1 * 2.5e-10);
            const double gamma = beta + 1.0 / (r2 * 2.5e-10);
            const BiquadCoefficients k = sound1DriveCoefficients(float(d), rate);
            // The bilinear transform maps s = 0 to z = 1 and s = infinity to z = -1, which is why
            // DC and Nyquist are the two points checked. DC gets the looser tolerance.
            EXPECT_NEAR(std::abs(response(k, 0.0)), 1.0, 1e-3) << d;
            EXPECT_NEAR(std::abs(response(k, M_PI)), 1.0, 1e-5) << d;
            double peak = 0.0;
            // 200000 frequencies from just above 0 up to pi make the sampled maximum lie within
            // 1e-4 of the true peak.
            for (int i = 1; i <= 200000; ++i) peak = std::max(peak, std::abs(response(k, M_PI * i / 200000.0)));
            EXPECT_NEAR(peak / (gamma / beta), 1.0, 1e-4) << "drive " << d << " at " << rate;
        }
    }
}

TEST(GuitarDistortionDrive, Sound2HasADirectCurrentGainOfTwo) {
    // The DC gain is (b0 + b1 + b2) / (1 - c1 - c2), and it must be 2 at every drive and at both
    // rates.
    for (uint32_t rate : {44100u, 48000u})
        for (float d : {0.0f, 0.3f, 0.6f, 1.0f})
            EXPECT_NEAR(std::abs(response(sound2DriveCoefficients(d, rate), 0.0)), 2.0, 5e-3) << d;
}

// ---- Construction ------------------------------------------------------------------

TEST(GuitarDistortion, ConstructionValuesAndTheFilterBank) {
    GuitarDistortion fx(44100);
    EXPECT_FALSE(fx.enabled);
    EXPECT_EQ(uint32_t(fx.samplerate), 44100u);
    EXPECT_EQ(float(fx.gain), 0.0f);
    EXPECT_EQ(float(fx.drive), 0.0f);
    EXPECT_EQ(float(fx.bassFrequency), 1.0f);
    // The default treble is the rate's upper bound, rate / 2 - 100: 22050 - 100 = 21950 at 44.1
    // kHz.
    EXPECT_EQ(float(fx.trebleFrequency), 21950.0f);
    for (float band : {float(fx.eq80Hz), float(fx.eq240Hz), float(fx.eq750Hz), float(fx.eq2200Hz),
                       float(fx.eq6600Hz)})
        EXPECT_EQ(band, 0.0f);
    EXPECT_FALSE(fx.distortionSound1 || fx.distortionSound2 || fx.marshallCabinetSimulation ||
                 fx.adaCabinetSimulation || fx.vtwinCabinetSimulation);
    EXPECT_EQ(float(GuitarDistortion(48000).trebleFrequency), 23900.0f);
    // Unsigned arithmetic, as the rate's type has it: below 200 Hz the bound wraps.
    EXPECT_EQ(float(GuitarDistortion(8000).trebleFrequency), 3900.0f);
    // At rate 0, 0 / 2 - 100 wraps to just under 2^32 in unsigned arithmetic, and the test expects
    // exactly that value converted to float.
    EXPECT_EQ(float(GuitarDistortion(0).trebleFrequency), float(0u / 2u - 100u));

    auto filter = [&fx](int i) -> Filter& { return GuitarDistortionTestAccess::filter(fx, i); };
    // Filter 0 is the bass high-pass at its 1 Hz floor and filter 1 is the treble low-pass at the
    // default bound; both are built with resonance 0.01.
    EXPECT_EQ(Quarrytone::FilterType(filter(0).type), Quarrytone::HighPass);
    EXPECT_EQ(float(filter(0).frequency), 1.0f);
    EXPECT_EQ(float(filter(0).resonance), 0.01f);
    EXPECT_EQ(Quarrytone::FilterType(filter(1).type), Quarrytone::LowPass);
    EXPECT_EQ(float(filter(1).frequency), 21950.0f);
    EXPECT_EQ(float(filter(1).resonance), 0.01f);
    const float centres[5] = {80, 240, 750, 2200, 6600};
    // These octave widths are the same ones passed to sox's equalizer in the tone-section
    // comparison.
    const float widths[5] = {1.5849625f, 1.6438563f, 1.552541f, 1.5849625f, 1.599462f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Quarrytone::FilterType(filter(20 + i).type), Quarrytone::Peaking);
        EXPECT_EQ(float(filter(20 + i).frequency), centres[i]);
        EXPECT_EQ(float(filter(20 + i).gain), 0.0f);
        EXPECT_NEAR(float(filter(20 + i).octaveWidth), widths[i], 2e-7f) << centres[i];
    }
    // Slots 2 to 19 hold the 18 fixed or drive-dependent sets that tableSet reproduces for the
    // stage model.
    for (int i = 2; i <= 19; ++i) EXPECT_EQ(Quarrytone::FilterType(filter(i).type), Quarrytone::Custom) << i;
    // All 25 filters start switched off and carry the construction rate.
    for (int i = 0; i < 25; ++i) {
        EXPECT_FALSE(filter(i).enabled) << i;
        EXPECT_EQ(uint32_t(filter(i).samplerate), 44100u) << i;
    }
}

// ---- Effect contract ---------------------------------------------------------------

TEST(GuitarDistortion, NewEffectCopiesItsInputAndReturnsTrue) {
    // A fresh effect is off, so every call copies its input exactly, whether out of place or in
    // place.
    GuitarDistortion fx(44100);
    const Buffer in = noiseStereo(300, 1.0f, 1);
    Buffer out(in.size(), kSentinel);
    for (int call = 0; call < 3; ++call) {
        EXPECT_TRUE(fx.process(in.data(), out.data(), 300));
        EXPECT_EQ(out, in);
    }
    Buffer inPlace = in;
    EXPECT_TRUE(fx.process(inPlace.data(), inPlace.data(), 300));
    EXPECT_EQ(inPlace, in);
    // Nothing is validated while off.
    fx.gain = 30.0f;
    // Gain 30 still reads back as 30 after an off call. The clamp test shows that an enabled call
    // turns the same value into 24.
    fx.process(in.data(), out.data(), 300);
    EXPECT_EQ(float(fx.gain), 30.0f);
}

// Sound 1 and the Marshall cabinet at the defaults otherwise.
void soundOneAndMarshall(GuitarDistortion& fx) {
    // Drive 0.4 lies below the 0.5 hold point, so the sound 1 drive filter is inside its variable
    // range.
    fx.distortionSound1 = true;
    fx.marshallCabinetSimulation = true;
    fx.drive = 0.4f;
}

TEST(GuitarDistortion, FirstEnabledCallCrossfadesFromTheInputOverSixteenFrames) {
    const Buffer in = noiseStereo(512, 0.5f, 2);
    // With 10 frames the fade is shortened to the whole call (n = 10), while with 512 it covers
    // the first 16 frames.
    for (uint32_t frames : {512u, 10u}) {
        // The reference completes its switch with a 0-frame call, so its first
        // processed call is the processed signal alone.
        GuitarDistortion fading(44100), reference(44100);
        soundOneAndMarshall(fading);
        soundOneAndMarshall(reference);
        fading.enabled = true;
        reference.enabled = true;
        Buffer none(2);
        // A zero-frame call completes the pending switch-on, so the reference's next call is the
        // processed signal with no fade.
        EXPECT_TRUE(reference.process(none.data(), none.data(), 0));
        Buffer processed(2 * frames), out(2 * frames);
        ASSERT_TRUE(reference.process(in.data(), processed.data(), frames));
        ASSERT_TRUE(fading.process(in.data(), out.data(), frames));
        const uint32_t n = std::min(frames, 16u);
        for (uint32_t j = 0; j < frames; ++j) {
            // The weight starts at 0 and never reaches 1 inside the fade. With n = 16, frame 0 is
            // pure input, frame 8 is an even mix and frame 15 is 15/16 processed; from frame 16 on
            // the output is fully processed.
            const float w = j < n ? float(j) / float(n) : 1.0f;
            for (int c = 0; c < 2; ++c) {
                const float expected = processed[2 * j + c] * w + in[2 * j + c] * (1.0f - w);
                EXPECT_NEAR(out[2 * j + c], expected, 1e-5f * (1.0f + std::fabs(expected))) << j;
            }
        }
        // Past the fade the output must match the reference bit for bit, so the fade only mixes
        // the output and does not disturb the filters' history.
        EXPECT_TRUE(std::equal(out.begin() + 2 * n, out.end(), processed.begin() + 2 * n));
        // Guards against a vacuous pass: the processed signal must actually differ from the input.
        EXPECT_NE(processed, Buffer(in.begin(), in.begin() + 2 * frames));
    }
}

// The tone filters off through their fields: bass 0.5 and treble 30000 clamp
// to their off values; the bands are set, then zeroed (they are off from the
// third call on).
void toneSectionOff(GuitarDistortion& fx) {
    // The bands are set to 1 here so that they start on. zeroBands then turns them off, and this
    // has to happen before the comparison block.
    fx.bassFrequency = 0.5f;
    fx.trebleFrequency = 30000.0f;
    fx.eq80Hz = fx.eq240Hz = fx.eq750Hz = fx.eq2200Hz = fx.eq6600Hz = 1.0f;
}
void zeroBands(GuitarDistortion& fx) { fx.eq80Hz = fx.eq240Hz = fx.eq750Hz = fx.eq2200Hz = fx.eq6600Hz = 0.0f; }

TEST(GuitarDistortion, DisablingCrossfadesToTheInputOverTheLastSixteenFramesThenCopies) {
    const Buffer in = noiseStereo(4096, 0.5f, 3);
    for (uint32_t frames : {512u, 10u}) {
        GuitarDistortion leaving(44100), staying(44100);
        for (GuitarDistortion* fx : {&leaving, &staying}) {
            soundOneAndMarshall(*fx);
            toneSectionOff(*fx);
            fx->enabled = true;
        }
        Buffer a(2 * 512), b(2 * 512);
        // Both effects get identical inputs and settings for four calls. The per-call ASSERT_EQ
        // confirms that they reach the disabling block in the same state.
        for (int call = 0; call < 4; ++call) {
            if (call == 1) {
                zeroBands(leaving);
                zeroBands(staying);
            }
            leaving.process(in.data() + 2 * 512 * call, a.data(), 512);
            staying.process(in.data() + 2 * 512 * call, b.data(), 512);
            ASSERT_EQ(a, b);
        }
        leaving.enabled = false;
        // The disabling block is the fifth 512-frame slice, so its history follows directly from
        // the four calls before it.
        const float* block = in.data() + 2 * 512 * 4;
        Buffer out(2 * frames), processed(2 * frames);
        ASSERT_TRUE(leaving.process(block, out.data(), frames));
        ASSERT_TRUE(staying.process(block, processed.data(), frames));
        const uint32_t n = std::min(frames, 16u);
        for (uint32_t j = 0; j < frames; ++j) {
            // The fade takes the last n frames. With 512 frames and n = 16, frames up to 495 have
            // weight 1, frame 504 has k = 8 and weight 0.5, and frame 511 has weight 1/16, so the
            // last processed frame still carries some effect.
            const uint32_t k = j + n < frames ? 0 : j + n - frames;  // position in the fade
            const float w = j + n < frames ? 1.0f : 1.0f - float(k) / float(n);
            for (int c = 0; c < 2; ++c) {
                const float expected = processed[2 * j + c] * w + block[2 * j + c] * (1.0f - w);
                EXPECT_NEAR(out[2 * j + c], expected, 1e-5f * (1.0f + std::fabs(expected))) << j;
            }
        }
        // A single call with the fade is enough to finish the switch-off.
        EXPECT_EQ(GuitarDistortionTestAccess::switchState(leaving), FxSwitchState::Off);
        // The following calls copy.
        Buffer next(2 * 512, kSentinel);
        EXPECT_TRUE(leaving.process(in.data() + 2 * 512 * 5, next.data(), 512));
        // From here on the effect copies exactly, even though its filters still hold history from
        // before.
        EXPECT_TRUE(std::equal(next.begin(), next.end(), in.begin() + 2 * 512 * 5));
    }
}

TEST(GuitarDistortion, TwoTogglesBetweenCallsChangeNothing) {
    const Buffer in = noiseStereo(2048, 0.5f, 4);
    {
        // Setting and clearing `enabled` before any call leaves nothing pending: the state stays
        // Off and the output is an exact copy.
        GuitarDistortion fx(44100);
        fx.enabled = true;
        fx.enabled = false;
        Buffer out(in.size(), kSentinel);
        EXPECT_TRUE(fx.process(in.data(), out.data(), 2048));
        EXPECT_EQ(out, in);
        EXPECT_EQ(GuitarDistortionTestAccess::switchState(fx), FxSwitchState::Off);
    }
    // Turning the effect off and on again between two calls of a running effect produces no
    // fade-out or fade-in. Only the value seen at the call counts.
    GuitarDistortion toggled(44100), steady(44100);
    for (GuitarDistortion* fx : {&toggled, &steady}) {
        soundOneAndMarshall(*fx);
        fx->enabled = true;
    }
    Buffer a(2 * 512), b(2 * 512);
    for (int call = 0; call < 4; ++call) {
        if (call == 2) {
            toggled.enabled = false;
            toggled.enabled = true;
        }
        toggled.process(in.data() + 2 * 512 * call, a.data(), 512);
        steady.process(in.data() + 2 * 512 * call, b.data(), 512);
        EXPECT_EQ(a, b) << call;
    }
}

TEST(GuitarDistortion, NullBuffersReturnFalseAndZeroFramesCompleteAPendingSwitch) {
    const Buffer in = noiseStereo(512, 0.5f, 5);
    Buffer out(in.size(), kSentinel);
    GuitarDistortion fx(44100);
    // A null input or output returns false and leaves the output untouched.
    EXPECT_FALSE(fx.process(nullptr, out.data(), 512));
    EXPECT_EQ(out, Buffer(in.size(), kSentinel));
    EXPECT_FALSE(fx.process(in.data(), nullptr, 512));
    // Zero frames with valid buffers returns true and writes nothing.
    EXPECT_TRUE(fx.process(in.data(), out.data(), 0));
    EXPECT_EQ(out, Buffer(in.size(), kSentinel));

    // A null call while a switch is pending keeps it pending: the next call fades in,
    // exactly as the first call after enabling does.
    GuitarDistortion afterNull(44100), direct(44100), afterZero(44100), reference(44100);
    // All four effects start with the same settings and a pending switch-on; each one exercises a
    // different path through that switch.
    for (GuitarDistortion* e : {&afterNull, &direct, &afterZero, &reference}) {
        soundOneAndMarshall(*e);
        e->enabled = true;
    }
    EXPECT_FALSE(afterNull.process(nullptr, out.data(), 512));
    // Neither null call consumes the pending switch, so afterNull's first real call below fades in
    // exactly like direct's.
    EXPECT_FALSE(afterNull.process(in.data(), nullptr, 512));
    Buffer a(in.size()), b(in.size());
    afterNull.process(in.data(), a.data(), 512);
    direct.process(in.data(), b.data(), 512);
    EXPECT_EQ(a, b);
    // A 0-frame call completes the switch without a fade.
    EXPECT_TRUE(afterZero.process(in.data(), out.data(), 0));
    // The zero-frame call moves the state straight to On, with no fade.
    EXPECT_EQ(GuitarDistortionTestAccess::switchState(afterZero), FxSwitchState::On);
    afterZero.process(in.data(), a.data(), 512);
    // 32 floats are the 16 stereo frames of direct's fade. After them both outputs agree, because
    // the fade mixes only the output and leaves the filter history as it is.
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 32, b.begin())) << "no fade: differs from the faded call";
    EXPECT_TRUE(std::equal(a.begin() + 32, a.end(), b.begin() + 32));
    // And a 0-frame call completes a switch-off: the next call copies.
    afterZero.enabled = false;
    // Switching off behaves the same way: the zero-frame call completes it, there is no fade-out,
    // and the next call copies exactly.
    EXPECT_TRUE(afterZero.process(in.data(), out.data(), 0));
    EXPECT_EQ(GuitarDistortionTestAccess::switchState(afterZero), FxSwitchState::Off);
    EXPECT_TRUE(afterZero.process(in.data(), a.data(), 512));
    EXPECT_EQ(a, in);
}

TEST(GuitarDistortion, InPlaceEqualsOutOfPlaceWithAllFiveStagesOn) {
    const Buffer in = noiseStereo(20000, 0.8f, 6);
    GuitarDistortion outOfPlace(48000), inPlace(48000);
    for (GuitarDistortion* fx : {&outOfPlace, &inPlace}) {
        allStagesOn(*fx);
        fx->enabled = true;
    }
    Buffer a(in.size(), kSentinel), b = in;
    // The irregular sizes include a 1-frame call and calls above 2048 frames, which the effect
    // splits internally. The parameter change at call 3, the switch-off at call 6 and the
    // switch-on at call 7 add crossfades, and in-place processing must still match out-of-place
    // bit for bit.
    const uint32_t pattern[] = {512, 37, 3000, 1, 2049, 700, 5000, 64, 333};
    size_t start = 0;
    for (size_t i = 0; start < in.size() / 2; ++i) {
        const auto n = uint32_t(std::min<size_t>(pattern[i % std::size(pattern)], in.size() / 2 - start));
        if (i == 3)
            for (GuitarDistortion* fx : {&outOfPlace, &inPlace}) {
                fx->drive = 0.9f;
                fx->eq750Hz = 9.0f;
                fx->gain = 3.0f;
            }
        if (i == 6) outOfPlace.enabled = inPlace.enabled = false;
        if (i == 7) outOfPlace.enabled = inPlace.enabled = true;
        ASSERT_TRUE(outOfPlace.process(in.data() + 2 * start, a.data() + 2 * start, n));
        ASSERT_TRUE(inPlace.process(b.data() + 2 * start, b.data() + 2 * start, n));
        start += n;
    }
    EXPECT_EQ(a, b);
    EXPECT_TRUE(allFinite(a.data(), a.size()));
}

TEST(GuitarDistortion, LongCallsRunInHalvedBlocks) {
    struct SplitCase {
        uint32_t frames;
        std::vector<uint32_t> pieces;
    };
    // Calls longer than 2048 frames are halved, with the smaller half first, until every piece is
    // at most 2048. Example: 4097 gives 2048 and 2049, and 2049 gives 1024 and 1025.
    const SplitCase cases[] = {
        {2048, {2048}},
        {2049, {1024, 1025}},
        {3000, {1500, 1500}},
        {5000, {1250, 1250, 1250, 1250}},
        {4097, {2048, 1024, 1025}},
    };
    const Buffer in = noiseStereo(3 * 5000, 0.7f, 7);
    for (const SplitCase& c : cases) {
        // `whole` makes one call, `pieces` makes the calls the split rule predicts, and
        // `wrongSplit` cuts the same frames differently as frames - 1 then 1.
        GuitarDistortion whole(44100), pieces(44100), wrongSplit(44100);
        for (GuitarDistortion* fx : {&whole, &pieces, &wrongSplit}) {
            allStagesOn(*fx);
            fx->enabled = true;
        }
        Buffer a(2 * size_t(c.frames)), b(a.size()), w(a.size());
        // Three calls: the switch-on, a steady one, and one with a band change
        // (whose crossfade spans the first block).
        for (int call = 0; call < 3; ++call) {
            if (call == 2)
                for (GuitarDistortion* fx : {&whole, &pieces, &wrongSplit}) fx->eq2200Hz = 7.0f;
            const float* src = in.data() + 2 * size_t(c.frames) * call;
            ASSERT_TRUE(whole.process(src, a.data(), c.frames));
            size_t at = 0;
            for (uint32_t p : c.pieces) {
                ASSERT_TRUE(pieces.process(src + 2 * at, b.data() + 2 * at, p));
                at += p;
            }
            ASSERT_EQ(at, c.frames);
            ASSERT_TRUE(wrongSplit.process(src, w.data(), c.frames - 1));
            ASSERT_TRUE(wrongSplit.process(src + 2 * (c.frames - 1), w.data() + 2 * (c.frames - 1), 1));
            EXPECT_EQ(a, b) << c.frames << " frames, call " << call;
            // The band change's crossfade covers the first block, so its length depends on where
            // blocks are cut. Above 2048 frames the frames - 1 split yields a different first
            // block than halving does, for example 2048 frames instead of 1024 for a 2049-frame
            // call.
            if (call == 2 && c.frames > 2048) {
                EXPECT_NE(a, w) << "a different split shows";
            }
        }
    }
}

TEST(GuitarDistortion, ProcessAllocatesNothingAfterTheFirstCall) {
    GuitarDistortion fx(48000);
    allStagesOn(fx);
    Buffer buf = noiseStereo(6000, 0.5f, 8);
    // This first call runs while the effect is still off and before the counting scope opens, so
    // any one-time setup falls outside the count.
    fx.process(buf.data(), buf.data(), 512);
    qt::test::AllocationScope scope;
    fx.enabled = true;
    // The counted calls cover the switch-on, a split call, a zero-frame call, parameter and
    // sample-rate changes, the switch-off fade and a plain copy. None of them may allocate.
    for (uint32_t n : {512u, 5000u, 37u, 0u, 2049u}) fx.process(buf.data(), buf.data(), n);
    fx.drive = 0.8f;
    fx.eq240Hz = 4.0f;
    fx.samplerate = 44100;
    fx.process(buf.data(), buf.data(), 512);
    fx.distortionSound2 = false;
    fx.enabled = false;
    fx.process(buf.data(), buf.data(), 512);
    fx.process(buf.data(), buf.data(), 512);
    EXPECT_EQ(scope.count(), 0u);
}

// ---- Parameters --------------------------------------------------------------------

struct ClampCase {
    // Each case names one write and the field to read back after a single enabled 64-frame call.
    const char* what;
    std::function<void(GuitarDistortion&)> set;
    std::function<float(GuitarDistortion&)> get;
    float expected;
    int filterIndex;     // the filter whose switch follows the value, or -1
    bool filterEnabled;  // its switch after the call
    // Both the construction rate and this value are applied, because the rate is written after
    // construction and reaches the clamp on the call.
    uint32_t rate = 44100;
};

TEST(GuitarDistortion, ClampsAreWrittenBackOnTheNextCall) {
    // Gain and bands clamp to -96 to 24 and drive to 0 to 1. Bass clamps to 1 to 250, where 1
    // means off. Treble clamps to 6000 up to rate / 2 - 100, where the top means off. At 8 kHz the
    // top, 3900, lies below 6000, so the treble reads 3900 and its filter is off.
    const ClampCase cases[] = {
        {"gain 30", [](auto& f) { f.gain = 30.0f; }, [](auto& f) { return float(f.gain); }, 24.0f, -1, false},
        {"gain -200", [](auto& f) { f.gain = -200.0f; }, [](auto& f) { return float(f.gain); }, -96.0f, -1, false},
        {"drive -1", [](auto& f) { f.drive = -1.0f; }, [](auto& f) { return float(f.drive); }, 0.0f, -1, false},
        {"drive 2", [](auto& f) { f.drive = 2.0f; }, [](auto& f) { return float(f.drive); }, 1.0f, -1, false},
        {"bass 0.5", [](auto& f) { f.bassFrequency = 0.5f; }, [](auto& f) { return float(f.bassFrequency); },
         1.0f, 0, false},
        {"bass 300", [](auto& f) { f.bassFrequency = 300.0f; }, [](auto& f) { return float(f.bassFrequency); },
         250.0f, 0, true},
        {"bass 100", [](auto& f) { f.bassFrequency = 100.0f; }, [](auto& f) { return float(f.bassFrequency); },
         100.0f, 0, true},
        {"treble 5000", [](auto& f) { f.trebleFrequency = 5000.0f; },
         [](auto& f) { return float(f.trebleFrequency); }, 6000.0f, 1, true},
        {"treble 30000", [](auto& f) { f.trebleFrequency = 30000.0f; },
         [](auto& f) { return float(f.trebleFrequency); }, 21950.0f, 1, false},
        {"treble 23900 at 48 kHz", [](auto& f) { f.trebleFrequency = 23900.0f; },
         [](auto& f) { return float(f.trebleFrequency); }, 23900.0f, 1, false, 48000},
        {"treble 23000 at 48 kHz", [](auto& f) { f.trebleFrequency = 23000.0f; },
         [](auto& f) { return float(f.trebleFrequency); }, 23000.0f, 1, true, 48000},
        {"treble at 8 kHz", [](auto& f) { f.trebleFrequency = 5000.0f; },
         [](auto& f) { return float(f.trebleFrequency); }, 3900.0f, 1, false, 8000},
        {"band 30", [](auto& f) { f.eq750Hz = 30.0f; }, [](auto& f) { return float(f.eq750Hz); }, 24.0f, 22, true},
        {"band -100", [](auto& f) { f.eq6600Hz = -100.0f; }, [](auto& f) { return float(f.eq6600Hz); }, -96.0f,
         24, true},
    };
    const Buffer in = noiseStereo(64, 0.5f, 9);
    Buffer out(in.size());
    for (const ClampCase& c : cases) {
        GuitarDistortion fx(44100);
        fx.samplerate = c.rate;
        fx.enabled = true;
        c.set(fx);
        EXPECT_TRUE(fx.process(in.data(), out.data(), 64));
        EXPECT_EQ(c.get(fx), c.expected) << c.what;
        if (c.filterIndex >= 0) {
            Filter& f = GuitarDistortionTestAccess::filter(fx, c.filterIndex);
            EXPECT_EQ(bool(f.enabled), c.filterEnabled) << c.what;
            // Filters 0 and 1 hold the value as their frequency, while the peaking filters hold it
            // as their gain.
            EXPECT_EQ(float(c.filterIndex <= 1 ? f.frequency : f.gain), c.expected) << c.what;
        }
    }
    // A band at 0 is off.
    GuitarDistortion fx(44100);
    // Filter 21 is the 240 Hz band. A nonzero gain turns it on, and writing 0 turns it off again
    // on the next call.
    fx.enabled = true;
    fx.eq240Hz = 5.0f;
    fx.process(in.data(), out.data(), 64);
    EXPECT_TRUE(GuitarDistortionTestAccess::filter(fx, 21).enabled);
    fx.eq240Hz = 0.0f;
    fx.process(in.data(), out.data(), 64);
    EXPECT_FALSE(GuitarDistortionTestAccess::filter(fx, 21).enabled);
}

Buffer runSoundOne(std::function<void(GuitarDistortion&)> configure, const Buffer& in,
                   std::function<void(GuitarDistortion&, int)> beforeCall = nullptr) {
    // A fresh 44.1 kHz effect with sound 1 on is configured before it is enabled. It then runs in
    // 512-frame calls, with beforeCall getting the call index just before each call.
    GuitarDistortion fx(44100);
    fx.distortionSound1 = true;
    configure(fx);
    fx.enabled = true;
    Buffer out(in.size());
    const size_t frames = in.size() / 2;
    for (size_t at = 0, call = 0; at < frames; at += 512, ++call) {
        if (beforeCall) beforeCall(fx, int(call));
        fx.process(in.data() + 2 * at, out.data() + 2 * at, uint32_t(std::min<size_t>(512, frames - at)));
    }
    return out;
}

TEST(GuitarDistortion, SoundOneAboveHalfDriveSoundsAsHalfDrive) {
    // The outputs are compared bit for bit, which matches the coefficient test: above 0.5 the
    // sound 1 drive set stops changing.
    const Buffer in = noiseStereo(8192, 0.3f, 10);
    const Buffer half = runSoundOne([](auto& f) { f.drive = 0.5f; }, in);
    EXPECT_EQ(runSoundOne([](auto& f) { f.drive = 0.75f; }, in), half);
    EXPECT_EQ(runSoundOne([](auto& f) { f.drive = 1.0f; }, in), half);
    EXPECT_TRUE(allFinite(half.data(), half.size()));
    EXPECT_NE(runSoundOne([](auto& f) { f.drive = 0.4f; }, in), half);
}

TEST(GuitarDistortion, NonFiniteGainAndDriveAreIgnoredAndTheValueInUseIsWrittenBack) {
    const Buffer in = noiseStereo(4096, 0.3f, 11);
    const Buffer reference = runSoundOne([](auto& f) {
        f.gain = 6.0f;
        f.drive = 0.3f;
    }, in);
    // A non-finite write before call 2 is ignored, so the output matches the untouched reference.
    // The value in use, 6 and 0.3, is written back, and the callback reads it before call 3.
    for (float bad : {kNan, kInf, -kInf}) {
        float gainSeen = 0, driveSeen = 0;
        const Buffer out = runSoundOne(
            [](auto& f) {
                f.gain = 6.0f;
                f.drive = 0.3f;
            },
            in,
            [&](GuitarDistortion& f, int call) {
                if (call == 2) {
                    f.gain = bad;
                    f.drive = bad;
                }
                if (call == 3) {
                    gainSeen = f.gain;
                    driveSeen = f.drive;
                }
            });
        EXPECT_EQ(out, reference) << bad;
        EXPECT_EQ(gainSeen, 6.0f) << bad;
        EXPECT_EQ(driveSeen, 0.3f) << bad;
    }
    // Before any value was applied, the value in use is the default.
    const Buffer atDefaults = runSoundOne([](auto&) {}, in);
    // When the first write is already NaN there is no earlier value, so the defaults of 0 apply
    // and are written back. The readout happens before call 1, after only call 0 has run.
    float gainSeen = kNan, driveSeen = kNan;
    const Buffer firstNan = runSoundOne(
        [](auto& f) {
            f.gain = kNan;
            f.drive = kNan;
        },
        in,
        [&](GuitarDistortion& f, int call) {
            if (call == 1) {
                gainSeen = f.gain;
                driveSeen = f.drive;
            }
        });
    EXPECT_EQ(firstNan, atDefaults);
    EXPECT_EQ(gainSeen, 0.0f);
    EXPECT_EQ(driveSeen, 0.0f);
}

TEST(GuitarDistortion, NonFiniteToneValuesSwitchTheirFilterOffOrKeepItsDesign) {
    const Buffer in = noiseStereo(4096, 0.5f, 12);
    GuitarDistortion fx(44100);
    allStagesOn(fx);
    fx.enabled = true;
    Buffer out(in.size());
    // Offsets are in floats: 2048 and 4096 floats are frames 1024 and 2048.
    fx.process(in.data(), out.data(), 1024);
    fx.bassFrequency = kNan;
    fx.trebleFrequency = kNan;
    fx.eq80Hz = kNan;
    fx.process(in.data() + 2048, out.data() + 2048, 1024);
    fx.process(in.data() + 4096, out.data() + 4096, 2048);
    EXPECT_TRUE(allFinite(out.data(), out.size()));
    // A NaN bass or treble turns its filter off, and the NaN itself stays in the field instead of
    // being replaced.
    EXPECT_FALSE(GuitarDistortionTestAccess::filter(fx, 0).enabled);
    EXPECT_FALSE(GuitarDistortionTestAccess::filter(fx, 1).enabled);
    // The NaN 80 Hz band keeps its last design: filter 20 stays on with the gain it had from
    // allStagesOn.
    EXPECT_TRUE(GuitarDistortionTestAccess::filter(fx, 20).enabled);
    EXPECT_TRUE(std::isnan(float(fx.bassFrequency)));
}

TEST(GuitarDistortion, GainAndDriveChangeNothingWhileBothSoundsAreOff) {
    const Buffer in = noiseStereo(4096, 0.5f, 13);
    GuitarDistortion plain(44100), driven(44100);
    for (GuitarDistortion* fx : {&plain, &driven}) {
        fx->marshallCabinetSimulation = true;
        fx->adaCabinetSimulation = true;
        fx->enabled = true;
    }
    // Gain and drive are used only inside the two sound stages, so with only the cabinets on these
    // values leave the output bit-identical.
    driven.gain = 18.0f;
    driven.drive = 0.9f;
    EXPECT_EQ(runCalls(plain, in, {512}), runCalls(driven, in, {512}));
}

TEST(GuitarDistortion, SampleRateChangeReachesEveryFilterAndTheDriveSets) {
    const Buffer in = noiseStereo(4096, 0.4f, 14);
    GuitarDistortion moved(44100), native(48000);
    for (GuitarDistortion* fx : {&moved, &native}) {
        fx->distortionSound2 = true;
        fx->drive = 0.3f;
        fx->trebleFrequency = 12000.0f;
        fx->enabled = true;
    }
    // The rate is changed before the first call. After it, every one of the 25 filters and both
    // drive sets must behave as if built at 48 kHz.
    moved.samplerate = 48000;
    EXPECT_EQ(runCalls(moved, in, {512}), runCalls(native, in, {512}));
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(uint32_t(GuitarDistortionTestAccess::filter(moved, i).samplerate), 48000u) << i;
}

// ---- The stages against a model built from plain filters ----------------------------

// The kit's 18 coefficient sets, typed from the design table.
BiquadCoefficients tableSet(int i, uint32_t rate, float drive) {
    // Indices match the effect's filter slots. From the model's use, 2 to 6 belong to the Marshall
    // cabinet with numerators scaled by 1.5, 8 to 10 to the V-Twin scaled by 2, and 11 to 14 to
    // the ADA scaled by 1.5. 15 to 19 belong to the two sounds. Index 7 falls to the default,
    // which passes its input through.
    switch (i) {
        case 2: return {3.13f * 1.5f, -6.253f * 1.5f, 3.123f * 1.5f, 1.977f, -0.9776f};
        case 3: return {0.0071f * 1.5f, -0.01239f * 1.5f, 0.005407f * 1.5f, 1.973f, -0.9732f};
        case 4: return {0.2922f * 1.5f, -0.5754f * 1.5f, 0.2833f * 1.5f, 1.907f, -0.9091f};
        case 5: return {0.6799f * 1.5f, -1.335f * 1.5f, 0.6557f * 1.5f, 1.667f, -0.695f};
        case 6: return {0.1132f * 1.5f, 0.01074f * 1.5f, 0.000255f * 1.5f, 1.604f, -0.643f};
        case 8: return {0.03061f * 2, -0.06099f * 2, 0.03039f * 2, 1.926f, -0.9313f};
        case 9: return {0.2939f * 2, -0.5632f * 2, 0.2698f * 2, 1.516f, -0.6606f};
        case 10: return {0.3544f * 2, 0.3511f * 2, -0.003264f * 2, 1.557f, -0.682f};
        case 11: return {0.02287f * 1.5f, -0.02171f * 1.5f, 0.005153f * 1.5f, 1.862f, -0.8671f};
        case 12: return {1.599f * 1.5f, -3.195f * 1.5f, 1.597f * 1.5f, 1.997f, -0.9972f};
        case 13: return {0.1425f * 1.5f, 0.01022f * 1.5f, -0.1322f * 1.5f, 0.6623f, -0.3893f};
        case 14: return {0.4439f * 1.5f, 0.2486f * 1.5f, -0.1953f * 1.5f, 0.5897f, -0.08694f};
        case 15: {
            // This set is the only table entry that depends on the rate, through k = pi / rate.
            // Like the drive sets, it has to follow a sample-rate change.
            const float k = 3.1415927f / float(rate), d = 1800.0f * (k * k) + 603.0f * k + 1.0f;
            return {(3600.0f * (k * k) - 2.0f) / d, (1800.0f * (k * k) - 603.0f * k + 1.0f) / d, 63.0957f / d, 0, 0};
        }
        case 16: return sound1DriveCoefficients(drive, rate);
        case 17: return sound2DriveCoefficients(drive, rate);
        case 18: return {0.4741f, 5.551e-17f, -0.4741f, 0.8363f, 0.1637f};
        case 19: return {-1.665f, 2.22e-16f, 1.665f, 0.6155f, 0.3233f};
        default: return {1, 0, 0, 0, 0};
    }
}

struct StageModel {
    enum Stage { Sound1 = 1, Sound2 = 2, Marshall = 4, Vtwin = 8, Ada = 16 };
    // Only slots 2 to 19 get filters, all enabled; slots 0 and 1 stay empty because the model
    // leaves out the tone section.
    StageModel(uint32_t rate, float drive, float gainDb, int stageMask) : mask(stageMask) {
        for (int i = 2; i <= 19; ++i) {
            f[i] = std::make_unique<Filter>(Quarrytone::Custom, rate);
            const BiquadCoefficients k = tableSet(i, rate, drive);
            f[i]->assignCoefficients(k.b0, k.b1, k.b2, k.c1, k.c2);
            f[i]->enabled = true;
        }
        // The decibel gain is turned into a linear factor, 10^(dB / 20): -3 dB gives about 0.708.
        linear = std::pow(10.0f, gainDb * 0.05f);
    }
    void run(const float* in, float* out, uint32_t frames) {
        const size_t n = 2 * size_t(frames);
        // x holds the running signal, and a, b and t are scratch buffers for the parallel
        // branches.
        Buffer x(in, in + n), a(n), b(n), t(n);
        // A filter that writes nothing passes its input on.
        auto F = [&](int i, const Buffer& from, Buffer& to) {
            if (!f[i]->process(from.data(), to.data(), frames)) to = from;
        };
        // Sound 1 runs filter 15, a unit clip, the drive filter 16, then a clip scaled by the
        // gain.
        if (mask & Sound1) {
            F(15, x, t);
            cubicSoftClip(t.data(), uint32_t(n), 1.0f);
            F(16, t, x);
            cubicSoftClip(x.data(), uint32_t(n), linear);
        }
        // Sound 2 runs three filter-and-clip pairs. Only the last clip carries the gain, times
        // 1.5.
        if (mask & Sound2) {
            F(17, x, t);
            cubicSoftClip(t.data(), uint32_t(n), 1.0f);
            F(18, t, x);
            cubicSoftClip(x.data(), uint32_t(n), 1.0f);
            F(19, x, t);
            cubicSoftClip(t.data(), uint32_t(n), 1.5f * linear);
            x = t;
        }
        if (mask & Marshall) {  // F3(F2(x)) + F6(F4(x) + F5(x))
            F(4, x, a);
            F(5, x, b);
            for (size_t i = 0; i < n; ++i) a[i] = a[i] + b[i];
            F(6, a, b);
            F(2, x, t);
            F(3, t, a);
            for (size_t i = 0; i < n; ++i) x[i] = a[i] + b[i];
        }
        if (mask & Vtwin) {  // F10(F8(x) + F9(x))
            F(8, x, a);
            F(9, x, b);
            for (size_t i = 0; i < n; ++i) t[i] = a[i] + b[i];
            F(10, t, x);
        }
        if (mask & Ada) {  // F12(F11(x)) + F14(F13(x))
            F(13, x, a);
            F(14, a, b);
            F(11, x, t);
            F(12, t, a);
            for (size_t i = 0; i < n; ++i) x[i] = a[i] + b[i];
        }
        std::copy(x.begin(), x.end(), out);
    }
    // Each filter keeps its own history, so one StageModel must see the same sequence of calls as
    // the effect it is compared with.
    std::unique_ptr<Filter> f[20];
    float linear = 1.0f;
    int mask;
};

TEST(GuitarDistortion, EachStageIsItsFiltersAndSoftClipsInTheDocumentedOrder) {
    const uint32_t rate = 48000;
    const Buffer in = noiseStereo(6000, 0.6f, 15);
    // Each single stage is tested alone, then all five together (mask 31). The bits match the
    // Stage enum.
    for (int mask : {1, 2, 4, 8, 16, 31}) {
        GuitarDistortion fx(rate);
        fx.drive = 0.35f;
        fx.gain = -3.0f;
        fx.distortionSound1 = (mask & 1) != 0;
        fx.distortionSound2 = (mask & 2) != 0;
        fx.marshallCabinetSimulation = (mask & 4) != 0;
        fx.vtwinCabinetSimulation = (mask & 8) != 0;
        fx.adaCabinetSimulation = (mask & 16) != 0;
        fx.bassFrequency = 0.5f;       // high-pass off
        fx.trebleFrequency = 30000.0f;  // low-pass off
        fx.enabled = true;
        Buffer scratch(2);
        ASSERT_TRUE(fx.process(scratch.data(), scratch.data(), 0));  // switch on without a fade
        // The bands are already off at 0. Switching them off directly makes sure that only the
        // stages shape the output.
        for (int band = 20; band < 25; ++band) GuitarDistortionTestAccess::filter(fx, band).enabled = false;

        StageModel model(rate, 0.35f, -3.0f, mask);
        Buffer ours(in.size()), theirs(in.size());
        for (size_t at = 0; at < in.size() / 2; at += 1000) {
            // 1000-frame calls stay below 2048, so the effect does not split them, and its
            // per-call work lines up with the model's.
            ASSERT_TRUE(fx.process(in.data() + 2 * at, ours.data() + 2 * at, 1000));
            model.run(in.data() + 2 * at, theirs.data() + 2 * at, 1000);
        }
        EXPECT_EQ(ours, theirs) << "stage mask " << mask;
        EXPECT_TRUE(allFinite(ours.data(), ours.size()));
    }
}

// A stage filter that writes nothing (here: switched off behind the stage's
// back) leaves its branch holding the branch's input, not what the parallel-
// branch buffer held before.
TEST(GuitarDistortion, AStageFilterThatWritesNothingPassesItsInputOn) {
    // This test runs only the three cabinets, with drive and gain left at 0, so the model needs no
    // sound stages.
    const uint32_t rate = 44100;
    const Buffer in = noiseStereo(8000, 0.6f, 26);
    const int mask = StageModel::Marshall | StageModel::Vtwin | StageModel::Ada;
    GuitarDistortion fx(rate);
    fx.marshallCabinetSimulation = fx.vtwinCabinetSimulation = fx.adaCabinetSimulation = true;
    fx.bassFrequency = 0.5f;
    fx.trebleFrequency = 30000.0f;
    fx.enabled = true;
    Buffer none(2);
    ASSERT_TRUE(fx.process(none.data(), none.data(), 0));
    for (int band = 20; band < 25; ++band) GuitarDistortionTestAccess::filter(fx, band).enabled = false;
    StageModel model(rate, 0.0f, 0.0f, mask);
    Buffer ours(in.size()), theirs(in.size());
    for (size_t at = 0, call = 0; at < in.size() / 2; at += 800, ++call) {
        if (call == 3)
            for (int i : {4, 9, 13}) {  // a branch filter of each cabinet
                GuitarDistortionTestAccess::filter(fx, i).enabled = false;
                model.f[i]->enabled = false;
            }
        ASSERT_TRUE(fx.process(in.data() + 2 * at, ours.data() + 2 * at, 800));
        model.run(in.data() + 2 * at, theirs.data() + 2 * at, 800);
    }
    EXPECT_EQ(ours, theirs);
}

// ---- Tone section against sox --------------------------------------------------------

TEST(GuitarDistortionSox, ToneSectionEqualsSoxEqualizerHighpassLowpassChain) {
    // sox is an external program, so the test is skipped rather than failed when it is absent.
    if (!qt::test::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    const auto dir = qt::test::scratchDir();
    const std::string inPath = (dir / "pink.wav").string(), outPath = (dir / "sox.wav").string();
    std::string log;
    // Generates one second of 44.1 kHz stereo 32-bit float pink noise to use as shared input.
    ASSERT_EQ(qt::test::runCommand("sox -D -V1 -n -r 44100 -c 2 -b 32 -e floating-point '" + inPath +
                                       "' synth 1 pinknoise vol 0.1",
                                   &log, true),
              0)
        << log;
    // The five equalizers use the same centres and octave widths as filters 20 to 24, followed by
    // the high-pass and low-pass at the test's bass and treble values.
    ASSERT_EQ(qt::test::runCommand("sox -D -V1 '" + inPath + "' -e floating-point -b 32 '" + outPath +
                                       "' equalizer 80 1.5849625o 6 equalizer 240 1.6438563o -6"
                                       " equalizer 750 1.552541o 3 equalizer 2200 1.5849625o -3"
                                       " equalizer 6600 1.599462o 6 highpass 100 0.1q lowpass 12000 0.1q",
                                   &log, true),
              0)
        << log;
    SF_INFO info;
    const Buffer in = readFloatFile(inPath, info);
    ASSERT_EQ(info.frames, 44100);
    const Buffer expected = readFloatFile(outPath, info);
    ASSERT_EQ(expected.size(), in.size());

    GuitarDistortion fx(44100);
    fx.eq80Hz = 6.0f;
    fx.eq240Hz = -6.0f;
    fx.eq750Hz = 3.0f;
    fx.eq2200Hz = -3.0f;
    fx.eq6600Hz = 6.0f;
    fx.bassFrequency = 100.0f;
    fx.trebleFrequency = 12000.0f;
    fx.enabled = true;
    const Buffer ours = runCalls(fx, in, {512});
    // Comparison starts 0.2 s in (8820 frames, 17640 floats), past the 16-frame fade-in and the
    // opening of the filters' responses.
    const size_t from = 2 * size_t(0.2 * 44100);
    const float worst = maxAbsDifference(ours.data() + from, expected.data() + from, ours.size() - from);
    RecordProperty("maxDifference", std::to_string(worst));
    EXPECT_LE(worst, 1e-4f);
    // The tone settings must move the signal by more than 0.01, so a match with sox is not just
    // the input copied.
    EXPECT_GT(maxAbsDifference(ours.data() + from, in.data() + from, ours.size() - from), 0.01f);
}

// Gain of a steady sine through the effect: least squares over whole cycles.
double measuredGainDb(GuitarDistortion& fx, double hz, uint32_t rate) {
    // Half a second of sine at amplitude 0.5 goes through 512-frame calls. Only the left channel
    // of the tail is measured.
    const size_t frames = size_t(rate / 2);
    const Buffer in = sine(frames, hz, rate, 0.5f);
    const Buffer out = runCalls(fx, in, {512});
    // The span is a whole number of cycles, about 0.2 s long, rounded to frames. Example: 1000 Hz
    // at 44.1 kHz gives 201 cycles and 8864 frames, starting at frame 13186; 20 Hz gives 5 cycles,
    // the last 11025 frames.
    const size_t cycles = size_t(0.2 * hz) + 1;
    const size_t span = size_t(std::llround(double(cycles) * rate / hz));
    const size_t start = frames - span;
    double sinSum = 0, cosSum = 0;
    for (size_t i = start; i < frames; ++i) {
        const double phase = 2.0 * M_PI * hz * double(i) / rate;
        sinSum += out[2 * i] * std::sin(phase);
        cosSum += out[2 * i] * std::cos(phase);
    }
    // Over whole cycles the cross terms cancel, so 2 * sqrt(S^2 + C^2) / span is the output
    // amplitude. The decibel value is taken relative to the input's 0.5.
    const double amplitude = 2.0 * std::hypot(sinSum, cosSum) / double(span);
    return 20.0 * std::log10(amplitude / 0.5);
}

TEST(GuitarDistortion, EnabledAtDefaultsStaysWithinOneDecibelFrom20HzTo18kHz) {
    // RecordProperty stores each measured level in the test report, so the response can be read
    // even when the test passes.
    for (double hz : {20.0, 30.0, 60.0, 200.0, 1000.0, 4000.0, 8000.0, 12000.0, 16000.0, 18000.0}) {
        GuitarDistortion fx(44100);
        fx.enabled = true;
        const double db = measuredGainDb(fx, hz, 44100);
        RecordProperty("dB_at_" + std::to_string(int(hz)), std::to_string(db));
        EXPECT_LT(std::fabs(db), 1.0) << hz << " Hz: " << db << " dB";
    }
}

// At 8 and 11.025 kHz the 6600 Hz band lies at or above the cap (rate / 2 - 1),
// where it used to be designed into zeros: every configuration fell silent as
// soon as it was enabled. A band out of the rate's reach now passes its input.
// On the same 440 Hz tone the output level (RMS of the last half second) stays
// within 6 dB of the level at 16 kHz, where every band fits. The V-Twin and ADA
// cabinets run fixed coefficient sets whose response moves with the rate (12 dB
// louder, 11 dB quieter at 8 kHz on this tone); they only have to be heard.
TEST(GuitarDistortion, LowRatesKeepTheLevelOfSixteenKilohertz) {
    // Each configuration turns on one stage or a band setting. The 6600 Hz band is the one that
    // lies beyond the low rates' cap.
    const struct {
        const char* name;
        std::function<void(GuitarDistortion&)> set;
    } configurations[] = {
        {"defaults", [](GuitarDistortion&) {}},
        {"sound 1", [](GuitarDistortion& fx) { fx.distortionSound1 = true; }},
        {"sound 2", [](GuitarDistortion& fx) { fx.distortionSound2 = true; }},
        {"Marshall", [](GuitarDistortion& fx) { fx.marshallCabinetSimulation = true; }},
        {"V-Twin", [](GuitarDistortion& fx) { fx.vtwinCabinetSimulation = true; }},
        {"ADA", [](GuitarDistortion& fx) { fx.adaCabinetSimulation = true; }},
        {"sound 2, Marshall, 6600 Hz +6 dB",
         [](GuitarDistortion& fx) {
             fx.distortionSound2 = true;
             fx.marshallCabinetSimulation = true;
             fx.eq6600Hz = 6.0f;
         }},
        {"2200 Hz -12 dB, 6600 Hz -12 dB",
         [](GuitarDistortion& fx) {
             fx.eq2200Hz = -12.0f;
             fx.eq6600Hz = -12.0f;
         }},
    };
    // One second of 440 Hz at amplitude 0.5. The level is the mean power of the last half second
    // over both channels, in decibels, and the 1e-300 keeps the logarithm finite on silence.
    auto level = [](const std::function<void(GuitarDistortion&)>& set, uint32_t rate) {
        GuitarDistortion fx(rate);
        set(fx);
        fx.enabled = true;
        const Buffer out = runCalls(fx, sine(rate, 440.0, rate, 0.5f), {512});
        double sum = 0.0;
        for (size_t i = out.size() / 2; i < out.size(); ++i) sum += double(out[i]) * out[i];
        return 10.0 * std::log10(sum / double(out.size() / 2) + 1e-300);
    };
    for (const auto& c : configurations) {
        const double reference = level(c.set, 16000);
        for (uint32_t rate : {8000u, 11025u}) {
            const double db = level(c.set, rate);
            RecordProperty(std::string(c.name) + " at " + std::to_string(rate), std::to_string(db - reference));
            const bool fixedCabinet = std::string(c.name) == "V-Twin" || std::string(c.name) == "ADA";
            // The two fixed cabinets get 20 dB of room because their response moves with the rate;
            // every other configuration gets 6 dB.
            EXPECT_NEAR(db, reference, fixedCabinet ? 20.0 : 6.0) << c.name << " at " << rate << " Hz";
        }
    }
}

// A band at or above the cap passes its input: at 8 and 11.025 kHz the 6600 Hz
// band's gain changes nothing, bit for bit; at 16 kHz it does.
TEST(GuitarDistortion, BandAtOrAboveTheCapPassesItsInput) {
    const Buffer in = effect_test::noiseStereo(16000, 0.5f, 31);
    // Sound 1 is on so that the path runs through a stage as well as the band, which is set to the
    // top and bottom of its clamp range.
    auto run = [&](uint32_t rate, float band) {
        GuitarDistortion fx(rate);
        fx.distortionSound1 = true;
        fx.eq6600Hz = band;
        fx.enabled = true;
        return runCalls(fx, in, {512});
    };
    for (uint32_t rate : {8000u, 11025u, 16000u}) {
        SCOPED_TRACE(rate);
        const Buffer flat = run(rate, 0.0f);
        for (float band : {24.0f, -96.0f}) {
            const Buffer out = run(rate, band);
            const bool same = std::memcmp(out.data(), flat.data(), out.size() * sizeof(float)) == 0;
            // The cap is rate / 2 - 1: 3999 at 8 kHz and 5511.5 at 11.025 kHz, both below 6600, so
            // the output must be bit-identical to a flat band. At 16 kHz the cap is 7999 and the
            // band must change the output.
            EXPECT_EQ(same, rate != 16000u) << band << " dB";
        }
    }
}

// ---- Bad input -------------------------------------------------------------------------

float wildValue(std::mt19937& rng) {
    // Half the picks come from this pool, with index 0 to 2 * size - 1 and the lower half mapped
    // to the pool. The other half are uniform between -100 and 30000, which covers the frequency
    // ranges.
    static const float pool[] = {kNan,  kInf,    -kInf, 1e30f, -1e30f, FLT_MAX, -FLT_MAX, -0.0f, 0.0f,
                                 1e-40f, -1e-40f, 1e9f,  -1e9f, 4.0f,   -100.0f, 100000.0f, 0.5f, 1.0f};
    std::uniform_int_distribution<size_t> pick(0, 2 * std::size(pool) - 1);
    const size_t i = pick(rng);
    if (i < std::size(pool)) return pool[i];
    return std::uniform_real_distribution<float>(-100.0f, 30000.0f)(rng);
}

// The treble turned to the top of its range (just below the bound where the
// low-pass switches off) while noise plays: the output peaks no higher than
// twice what a turn to 0.45 x rate gives. The low-pass's design there used to
// ring up the history it was handed, to several times that.
TEST(GuitarDistortion, TrebleTurnedToItsTopDoesNotBurst) {
    // `top` is one below the bound rate / 2 - 100, just under where the low-pass switches off:
    // 21949 at 44.1 kHz and 23899 at 48 kHz. The comparison turn is 0.45 x rate, 19845 and 21600.
    for (uint32_t rate : {44100u, 48000u}) {
        SCOPED_TRACE(rate);
        const Buffer noise = effect_test::noiseStereo(2 * rate, 0.5f, 14);
        float peaks[2];
        for (int top = 0; top < 2; top++) {
            GuitarDistortion fx(rate);
            fx.enabled = true;
            fx.trebleFrequency = 6000.0f;
            const float to = top ? float(rate / 2 - 101) : 0.45f * rate;
            // rate / 2 / 512 * 512 is half a second rounded down to whole 512-frame calls: 22016
            // frames at 44.1 kHz and 23552 at 48 kHz.
            peaks[top] = effect_test::peakWithChange(fx, noise, 512, rate / 2 / 512 * 512,
                                                     [&] { fx.trebleFrequency = to; });
        }
        EXPECT_LE(peaks[1], 2.0f * peaks[0]);
    }
}

TEST(GuitarDistortion, BadValuesDoNotOutliveTheirBlock) {
    std::mt19937 rng(16);
    GuitarDistortion fx(48000);
    allStagesOn(fx);
    fx.enabled = true;
    // These are the nine clamped float fields and the six switches that the random writes pick
    // from.
    Param<float>* const floats[] = {&fx.gain,  &fx.drive,   &fx.bassFrequency, &fx.trebleFrequency, &fx.eq80Hz,
                                    &fx.eq240Hz, &fx.eq750Hz, &fx.eq2200Hz,     &fx.eq6600Hz};
    Param<bool>* const bools[] = {&fx.enabled, &fx.distortionSound1, &fx.distortionSound2,
                                  &fx.marshallCabinetSimulation, &fx.adaCabinetSimulation,
                                  &fx.vtwinCabinetSimulation};
    Buffer block(2 * 512);
    std::uniform_real_distribution<float> sample(-4.0f, 4.0f);
    // Each of the 600 calls is preceded by three random writes, about one in four to a switch and
    // the rest to a float field. Every block must come out finite, including the very call that
    // follows a wild write.
    for (int call = 0; call < 600; ++call) {
        for (int w = 0; w < 3; ++w) {
            if (rng() % 4 == 0)
                *bools[rng() % std::size(bools)] = (rng() & 1) != 0;
            else
                *floats[rng() % std::size(floats)] = wildValue(rng);
        }
        // The block is refilled with samples between -4 and 4 each time, because processing
        // happens in place.
        for (float& x : block) x = sample(rng);
        ASSERT_TRUE(fx.process(block.data(), block.data(), 512));
        ASSERT_TRUE(allFinite(block.data(), block.size())) << "call " << call;
    }
    // One call without new writes: every clamped field reads back in range (a
    // NaN corner keeps its filter off and stays as written).
    fx.enabled = true;
    // The effect may still be fading in or out from a random switch, so two calls are made to
    // apply and write back the last values.
    fx.process(block.data(), block.data(), 512);
    fx.process(block.data(), block.data(), 512);
    auto inRange = [](float v, float lo, float hi) { return v >= lo && v <= hi; };
    EXPECT_TRUE(inRange(fx.gain, -96, 24)) << float(fx.gain);
    EXPECT_TRUE(inRange(fx.drive, 0, 1)) << float(fx.drive);
    EXPECT_TRUE(std::isnan(float(fx.bassFrequency)) || inRange(fx.bassFrequency, 1, 250));
    // 23900 is the upper bound at 48 kHz, 24000 - 100.
    EXPECT_TRUE(std::isnan(float(fx.trebleFrequency)) || inRange(fx.trebleFrequency, 6000, 23900));
    for (Param<float>* band : {&fx.eq80Hz, &fx.eq240Hz, &fx.eq750Hz, &fx.eq2200Hz, &fx.eq6600Hz})
        EXPECT_TRUE(std::isnan(float(*band)) || inRange(*band, -96, 24)) << float(*band);
}

TEST(GuitarDistortion, BadSamplesSpoilOnlyTheirBlock) {
    for (float bad : {kNan, kInf, -kInf, 1e30f}) {
        GuitarDistortion fx(44100);
        allStagesOn(fx);
        fx.enabled = true;
        // A clean first call gives the filters ordinary history before the bad block.
        Buffer block = noiseStereo(512, 1.0f, 17);
        fx.process(block.data(), block.data(), 512);
        block = noiseStereo(512, 1.0f, 18);
        // The bad values are placed at frame 100 left, frame 300 right and the very last sample,
        // so the bad value also reaches the end of the block. The bad block's own output is not
        // checked.
        block[2 * 100] = bad;
        block[2 * 300 + 1] = bad;
        block[2 * 511 + 1] = bad;
        fx.process(block.data(), block.data(), 512);
        // The four clean calls that follow must all be finite, so no non-finite state carries
        // across the block boundary.
        for (int call = 0; call < 4; ++call) {
            block = noiseStereo(512, 1.0f, 19 + call);
            ASSERT_TRUE(fx.process(block.data(), block.data(), 512));
            EXPECT_TRUE(allFinite(block.data(), block.size())) << bad << " call " << call;
        }
    }
}

TEST(GuitarDistortion, AnySampleRateRunsWithoutFault) {
    // 0, 1 and 199 lie below 200, where rate / 2 - 100 wraps around. 4294967295 is the largest
    // uint32_t.
    const uint32_t rates[] = {0u, 1u, 199u, 8000u, 384000u, 4294967295u};
    const Buffer in = noiseStereo(1024, 1.0f, 23);
    for (uint32_t rate : rates) {
        for (bool changed : {false, true}) {
            // Each rate is reached both from construction and by a change from 44.1 kHz. The calls
            // alternate between 1024 and 3 frames.
            GuitarDistortion fx(changed ? 44100 : rate);
            fx.samplerate = rate;
            allStagesOn(fx);
            fx.enabled = true;
            Buffer out(in.size());
            for (int call = 0; call < 4; ++call) {
                ASSERT_TRUE(fx.process(in.data(), out.data(), 1024));
                ASSERT_TRUE(fx.process(in.data(), out.data(), 3));
            }
            // Finite output is required only at the two ordinary rates; the others only have to
            // run and return true.
            if (rate == 8000 || rate == 384000) {
                EXPECT_TRUE(allFinite(out.data(), out.size())) << rate;
            }
            const float upper = float(rate / 2u - 100u);
            const float treble = fx.trebleFrequency;
            // For rates whose bound lies below 6000 (or wraps) the treble must equal the bound
            // exactly. Otherwise it must lie within 6000 up to the bound: at 8000 only 3900 is
            // allowed.
            EXPECT_TRUE(treble == upper || (treble >= 6000.0f && treble <= upper)) << rate << ": " << treble;
        }
    }
}

// ---- Concurrency ------------------------------------------------------------------------

TEST(GuitarDistortionConcurrency, FieldsWrittenWhileProcessing) {
    // The control thread rewrites every field in a tight loop while the main thread makes 400
    // in-place 256-frame calls. The test checks only that each call returns true and every output
    // stays finite.
    GuitarDistortion fx(48000);
    allStagesOn(fx);
    fx.enabled = true;
    std::atomic<bool> stop{false};
    std::thread control([&] {
        std::mt19937 rng(24);
        std::uniform_real_distribution<float> db(-30.0f, 30.0f), unit(-0.2f, 1.2f), hz(0.0f, 30000.0f);
        for (int i = 0; !stop.load(); ++i) {
            fx.gain = db(rng);
            fx.drive = unit(rng);
            fx.bassFrequency = hz(rng) / 100.0f;
            fx.trebleFrequency = hz(rng);
            fx.eq80Hz = db(rng);
            fx.eq240Hz = db(rng);
            // Every third pass writes 0 to the 750 Hz band, turning it off, and every seventh pass
            // writes NaN to the 6600 Hz band, so off and NaN paths also race with processing.
            fx.eq750Hz = (i % 3) ? db(rng) : 0.0f;
            fx.eq2200Hz = db(rng);
            fx.eq6600Hz = (i % 7) ? db(rng) : kNan;
            fx.distortionSound1 = (rng() & 1) != 0;
            fx.distortionSound2 = (rng() & 1) != 0;
            fx.marshallCabinetSimulation = (rng() & 1) != 0;
            fx.adaCabinetSimulation = (rng() & 1) != 0;
            fx.vtwinCabinetSimulation = (rng() & 1) != 0;
            // Every 50th pass flips `enabled`, starting crossfades mid-stream. Every 200th pass
            // changes the rate, alternating between 48000 (multiples of 400) and 44100.
            if (i % 50 == 0) fx.enabled = !fx.enabled;
            if (i % 200 == 0) fx.samplerate = (i % 400) ? 44100u : 48000u;
            (void)float(fx.gain);
            // The field read above adds a concurrent read, and yielding lets the audio thread run
            // between rounds of writes.
            std::this_thread::yield();
        }
    });
    Buffer block = noiseStereo(256, 0.8f, 25);
    bool finite = true;
    for (int call = 0; call < 400; ++call) {
        // Each call works on a fresh copy of the same block, so any non-finite output comes from
        // the effect's state and not from earlier output.
        Buffer work = block;
        EXPECT_TRUE(fx.process(work.data(), work.data(), 256));
        finite = finite && allFinite(work.data(), work.size());
    }
    stop = true;
    // The writer is stopped and joined before the result is checked, so no write overlaps with the
    // end of the test.
    control.join();
    EXPECT_TRUE(finite);
}

}  // namespace
