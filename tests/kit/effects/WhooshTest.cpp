#include "kit/effects/Whoosh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/TestPaths.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace {

using Quarrytone::Whoosh;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The noise the effect adds, modelled in double: the two seeded generators
// (a ^= b; sample = b as signed / 2^31; b += a) through the cookbook low-pass
// with Q 2, designed in double from the cut-off and the sample rate. The filter
// carries b1 x n' and b2 x n'' + c2 x y'' from frame to frame, so after a new
// design the next two frames still hold terms of the old one.
class ReferenceNoise {
public:
    ReferenceNoise(double cutoff, double rate) { design(cutoff, rate); }

    void design(double cutoff, double rate) {
        const double w = 2.0 * M_PI * cutoff / rate;
        const double alpha = std::sin(w) / (2.0 * 2.0);
        const double a0 = 1.0 + alpha;
        b0 = (1.0 - std::cos(w)) / 2.0 / a0;
        b1 = (1.0 - std::cos(w)) / a0;
        b2 = b0;
        a1 = -2.0 * std::cos(w) / a0;
        a2 = (1.0 - alpha) / a0;
    }

    // The filtered noise of the next frame, left and right.
    void next(double& left, double& right) {
        left = side(l, nextNoise(la, lb));
        right = side(r, nextNoise(ra, rb));
    }

private:
    struct Side {
        double t = 0, s = 0, y = 0, x1 = 0;  // b1 n', b2 n'' + c2 y'', y', n'
    };
    static double nextNoise(uint32_t& a, uint32_t& b) {
        a ^= b;
        const double n = static_cast<int32_t>(b) / 2147483648.0;
        b += a;
        return n;
    }
    double side(Side& st, double n) {
        const double y = (st.t + b0 * n) + (st.s - a1 * st.y);
        st.s = b2 * st.x1 - a2 * st.y;
        st.t = b1 * n;
        st.x1 = n;
        st.y = y;
        return y;
    }

    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    Side l, r;
    uint32_t la = 0x67452301u, lb = 0xEFCDAB89u, ra = 0x17452301u, rb = 0xEFCDAB89u;
};

std::vector<float> noiseSignal(uint32_t frames, uint32_t seed, float amplitude = 0.5f) {
    return effect_test::noiseStereo(frames, amplitude, seed);
}

// One enabled-or-not effect run over `blocks` calls of `frames` frames with a null
// input; the outputs one after the other.
std::vector<float> runNull(Whoosh& fx, uint32_t blocks, uint32_t frames) {
    std::vector<float> out(2 * static_cast<size_t>(blocks) * frames, 0.0f);
    for (uint32_t b = 0; b < blocks; ++b) fx.process(nullptr, out.data() + 2 * size_t(b) * frames, frames);
    return out;
}

// A Whoosh with its cut-off and wet set and enabled (not yet processed).
struct EnabledWhoosh : Whoosh {
    EnabledWhoosh(uint32_t rate, float cutoff, float wetLevel) : Whoosh(rate) {
        frequency = cutoff;
        wet = wetLevel;
        enabled = true;
    }
};

// ---- Construction and the switch ---------------------------------------------------

TEST(Whoosh, NewWhooshReturnsFalseAndLeavesOutputAlone) {
    Whoosh fx(48000);
    EXPECT_FALSE(fx.enabled);
    EXPECT_EQ(uint32_t(fx.samplerate), 48000u);
    EXPECT_EQ(float(fx.wet), 0.4f);
    EXPECT_EQ(float(fx.frequency), 500.0f);
    const std::vector<float> in = noiseSignal(256, 1);
    std::vector<float> out(in.size(), 7.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(fx.process(in.data(), out.data(), 256));
        EXPECT_FALSE(fx.process(nullptr, out.data(), 256));
    }
    for (float v : out) ASSERT_EQ(v, 7.0f);
}

// Enabling ramps the noise gain from 0 towards wet x level (0.4 x 0.3 = 0.12)
// across the first block; the next block holds 0.12. The added noise is the
// double-precision model's noise at that gain.
TEST(Whoosh, FirstEnabledBlockRampsTheNoiseGainFromZeroToPointTwelve) {
    constexpr uint32_t n = 512;
    Whoosh fx(48000);
    fx.enabled = true;
    ReferenceNoise ref(500.0, 48000.0);
    const std::vector<float> in = noiseSignal(2 * n, 2);
    std::vector<float> out(in.size());
    ASSERT_TRUE(fx.process(in.data(), out.data(), n));
    ASSERT_TRUE(fx.process(in.data() + 2 * n, out.data() + 2 * n, n));
    double maxError = 0.0;
    for (uint32_t k = 0; k < 2 * n; ++k) {
        double yl, yr;
        ref.next(yl, yr);
        const double gain = k < n ? 0.12 * k / n : 0.12;
        maxError = std::max(maxError, std::abs((out[2 * k] - in[2 * k]) - yl * gain));
        maxError = std::max(maxError, std::abs((out[2 * k + 1] - in[2 * k + 1]) - yr * gain));
    }
    EXPECT_LT(maxError, 1e-6);
    EXPECT_EQ(out[0], in[0]) << "the ramp starts at gain 0";
    EXPECT_EQ(out[1], in[1]);
}

TEST(Whoosh, LevelFactorFallsAboveOneKilohertz) {
    struct Case {
        float cutoff;
        float level;
    };
    const Case cases[] = {{20000.0f, 0.15f}, {5000.0f, 0.2368421f}, {800.0f, 0.3f},
                          {1000.0f, 0.3f},   {10500.0f, 0.15f},    {20.0f, 0.3f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(Quarrytone::whooshFrequencyLevel(c.cutoff), c.level, 1e-7f) << c.cutoff;
        if (c.cutoff < 100.0f) continue;  // float coefficients of a 20 Hz design differ from double

        // Measured: with wet 1 the steady residual is level x the model's noise.
        constexpr uint32_t n = 512;
        EnabledWhoosh fx(48000, c.cutoff, 1.0f);
        const std::vector<float> out = runNull(fx, 3, n);
        ReferenceNoise ref(c.cutoff, 48000.0);
        double ry = 0.0, yy = 0.0;
        for (uint32_t k = 0; k < 3 * n; ++k) {
            double yl, yr;
            ref.next(yl, yr);
            if (k < n) continue;
            ry += out[2 * k] * yl + out[2 * k + 1] * yr;
            yy += yl * yl + yr * yr;
        }
        EXPECT_NEAR(ry / yy, c.level, 2e-6) << c.cutoff;
    }
}

TEST(Whoosh, TwoInstancesGiveIdenticalOutputAndReEnablingRestartsTheSameNoise) {
    constexpr uint32_t n = 480;
    const std::vector<float> in = noiseSignal(n, 3);
    Whoosh a(44100), b(44100);
    std::vector<float> outA(in.size()), outB(in.size());
    std::vector<std::vector<float>> firstRun;
    const float cutoffs[] = {500.0f, 700.0f, 3000.0f, 12000.0f};
    for (Whoosh* fx : {&a, &b}) fx->enabled = true;
    for (float cutoff : cutoffs) {
        a.frequency = cutoff;
        b.frequency = cutoff;
        ASSERT_TRUE(a.process(in.data(), outA.data(), n));
        ASSERT_TRUE(b.process(in.data(), outB.data(), n));
        ASSERT_EQ(outA, outB);
        firstRun.push_back(outA);
    }

    // Disable: one fade-out block, then off; enabling again restarts from the seeds.
    a.enabled = false;
    EXPECT_TRUE(a.process(in.data(), outA.data(), n));
    std::vector<float> sentinel(in.size(), 3.0f);
    EXPECT_FALSE(a.process(in.data(), sentinel.data(), n));
    for (float v : sentinel) ASSERT_EQ(v, 3.0f);
    a.enabled = true;
    for (size_t i = 0; i < firstRun.size(); ++i) {
        a.frequency = cutoffs[i];
        ASSERT_TRUE(a.process(in.data(), outA.data(), n));
        EXPECT_EQ(outA, firstRun[i]) << "block " << i;
    }
}

// The two generators share their b seed and differ in their a seed. The first
// sample (frame 0, b as seeded) is the same on both sides, but at frame 0 of the
// fade-in the gain is still 0; from the first frame that carries noise on,
// left and right differ on every frame, and they are uncorrelated.
TEST(Whoosh, LeftAndRightNoiseDifferOnEveryFrameThatCarriesNoise) {
    constexpr uint32_t n = 512;
    EnabledWhoosh fx(48000, 2000.0f, 1.0f);
    const std::vector<float> out = runNull(fx, 40, n);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    double lr = 0.0, ll = 0.0, rr = 0.0;
    for (size_t k = 1; k < out.size() / 2; ++k) {
        ASSERT_NE(out[2 * k], out[2 * k + 1]) << "frame " << k;
        lr += double(out[2 * k]) * out[2 * k + 1];
        ll += double(out[2 * k]) * out[2 * k];
        rr += double(out[2 * k + 1]) * out[2 * k + 1];
    }
    EXPECT_LT(std::abs(lr / std::sqrt(ll * rr)), 0.05);

    // Every block after the first differs from its frame 0.
    EnabledWhoosh again(48000, 500.0f, 0.4f);
    runNull(again, 1, n);
    const std::vector<float> steady = runNull(again, 1, n);
    EXPECT_NE(steady[0], steady[1]);
}

TEST(Whoosh, NullInputWithWetOneIsExactlyTwiceWetOneHalf) {
    for (float cutoff : {500.0f, 1000.0f, 20.0f}) {
        EnabledWhoosh one(48000, cutoff, 1.0f);
        EnabledWhoosh half(48000, cutoff, 0.5f);
        for (uint32_t frames : {500u, 512u, 77u, 4096u}) {
            const std::vector<float> a = runNull(one, 1, frames);
            const std::vector<float> b = runNull(half, 1, frames);
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], 2.0f * b[i]) << cutoff << " at " << i;
        }
        EXPECT_NE(runNull(one, 1, 64)[10], 0.0f);
    }
}

// The noise's averaged spectrum (both channels, 10 s), computed by numpy: its
// resonance peak (0.935 x the cut-off for Q 2) lies within 10% of the cut-off,
// and two octaves above it the noise is at least 20 dB down.
TEST(Whoosh, AveragedSpectrumPeaksAtTheCutoffAndFallsTwoOctavesAbove) {
    if (qt::test::runCommand("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with numpy is not installed";
    const auto dir = qt::test::scratchDir();
    const std::string script = (qt::test::sourceDir() / "tests/kit/effects/whoosh_spectrum.py").string();
    constexpr uint32_t rate = 48000, n = 512, blocks = 10 * rate / n;
    for (float cutoff : {500.0f, 2000.0f, 8000.0f}) {
        EnabledWhoosh fx(rate, cutoff, 1.0f);
        runNull(fx, 1, n);  // past the fade-in
        const std::vector<float> out = runNull(fx, blocks, n);
        const std::string path = (dir / ("noise" + std::to_string(int(cutoff)) + ".f32")).string();
        {
            std::ofstream file(path, std::ios::binary);
            file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
        }
        std::string text;
        ASSERT_EQ(qt::test::runCommand("/usr/bin/python3 '" + script + "' '" + path + "' " +
                                           std::to_string(rate) + " " + std::to_string(cutoff),
                                       &text),
                  0);
        double peak = NAN, down = NAN;
        ASSERT_EQ(std::sscanf(text.c_str(), "peak=%lf down=%lf", &peak, &down), 2) << text;
        RecordProperty("spectrum" + std::to_string(int(cutoff)), text);
        EXPECT_NEAR(peak, cutoff, 0.1 * cutoff) << text;
        if (cutoff <= 2000.0f) {
            EXPECT_GE(down, 20.0) << text;
        }
    }
}

// ---- Parameters ---------------------------------------------------------------------

TEST(Whoosh, ChangedValuesAreClampedAndWrittenBackEnabledOrNot) {
    struct Case {
        bool isFrequency;
        float written;
        float readBack;
    };
    const Case cases[] = {
        {true, 10.0f, 20.0f},    {true, 30000.0f, 20000.0f}, {true, 0.0f, 20.0f},
        {true, -5.0f, 20.0f},    {true, 250.0f, 250.0f},     {true, 19999.5f, 19999.5f},
        {true, FLT_MAX, 20000.0f}, {false, 1.5f, 1.0f},      {false, -0.5f, 0.0f},
        {false, 0.25f, 0.25f},   {false, 1e30f, 1.0f},
    };
    const std::vector<float> in = noiseSignal(64, 4);
    std::vector<float> out(in.size());
    for (const Case& c : cases) {
        for (bool enabled : {false, true}) {
            Whoosh fx(48000);
            fx.enabled = enabled;
            Quarrytone::Param<float>& field = c.isFrequency ? fx.frequency : fx.wet;
            field = c.written;
            EXPECT_EQ(float(field), c.written) << "stored until the next block";
            fx.process(in.data(), out.data(), 64);
            EXPECT_EQ(float(field), c.readBack) << (c.isFrequency ? "frequency " : "wet ") << c.written;
        }
    }
}

// A value that is not finite is ignored: the field keeps it, the previous value
// stays in force, and the output is that of a twin that never saw it.
TEST(Whoosh, NonFiniteValuesAreIgnored) {
    for (float bad : {nan, inf, -inf}) {
        EnabledWhoosh a(48000, 3000.0f, 0.8f);
        EnabledWhoosh b(48000, 3000.0f, 0.8f);
        const std::vector<float> in = noiseSignal(300, 5);
        std::vector<float> outA(in.size()), outB(in.size());
        a.process(in.data(), outA.data(), 300);
        b.process(in.data(), outB.data(), 300);
        a.wet = bad;
        a.frequency = bad;
        for (int block = 0; block < 3; ++block) {
            a.process(in.data(), outA.data(), 300);
            b.process(in.data(), outB.data(), 300);
            ASSERT_EQ(outA, outB);
        }
        EXPECT_EQ(std::isnan(bad), std::isnan(float(a.wet)));
        EXPECT_EQ(std::isnan(bad), std::isnan(float(a.frequency)));
        if (!std::isnan(bad)) {
            EXPECT_EQ(float(a.wet), bad);
            EXPECT_EQ(float(a.frequency), bad);
        }
        // A finite value is taken up again.
        a.wet = 0.8f;
        a.frequency = 3000.0f;
        a.process(in.data(), outA.data(), 300);
        b.process(in.data(), outB.data(), 300);
        EXPECT_EQ(outA, outB);
    }
}

// A sample-rate change while the cut-off holds a value that is not finite keeps
// the old design until a finite cut-off arrives; a cut-off of 0 written around a
// sample-rate change is still clamped to 20.
TEST(Whoosh, SampleRateChangeRedesignsOnlyFromAFiniteCutoff) {
    constexpr uint32_t n = 256;
    EnabledWhoosh a(48000, 500.0f, 1.0f);
    EnabledWhoosh b(48000, 500.0f, 1.0f);
    runNull(a, 1, n);
    runNull(b, 1, n);
    a.frequency = nan;
    a.samplerate = 44100;
    EXPECT_EQ(runNull(a, 2, n), runNull(b, 2, n)) << "still the 48 kHz design";
    a.frequency = 500.0f;
    EXPECT_NE(runNull(a, 1, n), runNull(b, 1, n)) << "redesigned for 44.1 kHz";

    for (uint32_t constructed : {44100u, 0u}) {
        Whoosh fx(constructed);
        fx.frequency = 0.0f;
        fx.samplerate = 48000;
        runNull(fx, 1, n);
        EXPECT_EQ(float(fx.frequency), 20.0f) << "built at " << constructed;
    }
}

// ---- Disabling (the gain falls from the level it had to 0) -----------------------

// Disabling ramps the noise gain from the level reached down to 0 across the
// block, whatever the block changes: here a 2000 to 3000 Hz sweep (a new level
// and a new design) in the disabling block. Then the effect is off.
TEST(Whoosh, DisablingBlockRampsTheNoiseFromItsLevelToZero) {
    constexpr uint32_t n = 512;
    for (float next : {2000.0f, 3000.0f}) {
        EnabledWhoosh fx(48000, 2000.0f, 0.4f);
        ReferenceNoise ref(2000.0, 48000.0);
        const std::vector<float> in = noiseSignal(n, 6);
        std::vector<float> out(in.size());
        for (int block = 0; block < 2; ++block) {
            fx.process(in.data(), out.data(), n);
            double l, r;
            for (uint32_t k = 0; k < n; ++k) ref.next(l, r);
        }
        fx.frequency = next;
        fx.enabled = false;
        ref.design(next, 48000.0);
        ASSERT_TRUE(fx.process(in.data(), out.data(), n));
        const double previous = 0.4 * Quarrytone::whooshFrequencyLevel(2000.0f);
        double maxError = 0.0;
        for (uint32_t k = 0; k < n; ++k) {
            double yl, yr;
            ref.next(yl, yr);
            const double gain = previous * (1.0 - double(k) / n);
            maxError = std::max(maxError, std::abs((out[2 * k] - in[2 * k]) - yl * gain));
            maxError = std::max(maxError, std::abs((out[2 * k + 1] - in[2 * k + 1]) - yr * gain));
        }
        EXPECT_LT(maxError, 1e-6) << "to " << next;
        EXPECT_LT(std::abs(out[2 * n - 2] - in[2 * n - 2]), 1e-3f) << "last frame near silence";

        std::vector<float> sentinel(in.size(), 5.0f);
        EXPECT_FALSE(fx.process(in.data(), sentinel.data(), n));
        EXPECT_EQ(sentinel, std::vector<float>(in.size(), 5.0f));
    }
}

TEST(Whoosh, TogglesBetweenCallsAndMissingArguments) {
    constexpr uint32_t n = 128;
    const std::vector<float> in = noiseSignal(n, 7);
    std::vector<float> out(in.size()), twinOut(in.size());

    // Off: enable and disable before a call: still off.
    {
        Whoosh fx(48000);
        fx.enabled = true;
        fx.enabled = false;
        std::vector<float> sentinel(in.size(), 2.0f);
        EXPECT_FALSE(fx.process(in.data(), sentinel.data(), n));
        EXPECT_EQ(sentinel, std::vector<float>(in.size(), 2.0f));
    }
    // On: disable and enable before a call: no fade, the same as a twin.
    {
        EnabledWhoosh fx(48000, 900.0f, 0.6f), twin(48000, 900.0f, 0.6f);
        fx.process(in.data(), out.data(), n);
        twin.process(in.data(), twinOut.data(), n);
        fx.enabled = false;
        fx.enabled = true;
        fx.process(in.data(), out.data(), n);
        twin.process(in.data(), twinOut.data(), n);
        EXPECT_EQ(out, twinOut);
    }
    // A 0-frame call and a null output take the switch step and write nothing.
    for (int which = 0; which < 2; ++which) {
        EnabledWhoosh fx(48000, 900.0f, 0.6f), twin(48000, 900.0f, 0.6f);
        std::vector<float> sentinel(in.size(), 2.0f);
        const bool result = which == 0 ? fx.process(in.data(), sentinel.data(), 0)
                                       : fx.process(in.data(), nullptr, n);
        EXPECT_FALSE(result);
        EXPECT_EQ(sentinel, std::vector<float>(in.size(), 2.0f));
        // SwitchingOn is pending: the next block fades in as the twin's first.
        fx.process(in.data(), out.data(), n);
        twin.process(in.data(), twinOut.data(), n);
        EXPECT_EQ(out, twinOut);

        // A disable seen by a 0-frame call, then an enable: no fade, still the twin.
        fx.enabled = false;
        EXPECT_FALSE(fx.process(in.data(), out.data(), 0));
        fx.enabled = true;
        fx.process(in.data(), out.data(), n);
        twin.process(in.data(), twinOut.data(), n);
        EXPECT_EQ(out, twinOut);
    }
    // Disabling while the fade-in is pending resets: off, and the next enable
    // starts the same noise as a new effect.
    {
        EnabledWhoosh fx(48000, 900.0f, 0.6f), fresh(48000, 900.0f, 0.6f);
        fx.process(in.data(), out.data(), n);
        fx.process(in.data(), out.data(), n);
        fx.enabled = false;
        EXPECT_TRUE(fx.process(in.data(), out.data(), n));  // fade-out
        fx.enabled = true;
        EXPECT_FALSE(fx.process(in.data(), out.data(), 0));  // SwitchingOn
        fx.enabled = false;
        std::vector<float> sentinel(in.size(), 2.0f);
        EXPECT_FALSE(fx.process(in.data(), sentinel.data(), n));
        EXPECT_EQ(sentinel, std::vector<float>(in.size(), 2.0f));
        fx.enabled = true;
        fx.process(in.data(), out.data(), n);
        fresh.process(in.data(), twinOut.data(), n);
        EXPECT_EQ(out, twinOut);
    }
}

TEST(Whoosh, InPlaceEqualsOutOfPlace) {
    constexpr uint32_t n = 333;
    EnabledWhoosh a(48000, 700.0f, 0.9f), b(48000, 700.0f, 0.9f);
    std::vector<float> in = noiseSignal(n, 8), out(in.size());
    const float cutoffs[] = {700.0f, 700.0f, 5000.0f, 15000.0f, 15000.0f};
    for (int block = 0; block < 7; ++block) {
        if (block < 5) {
            a.frequency = cutoffs[block];
            b.frequency = cutoffs[block];
        }
        if (block == 5) a.enabled = b.enabled = false;
        std::vector<float> work = in;
        const bool ra = a.process(in.data(), out.data(), n);
        const bool rb = b.process(work.data(), work.data(), n);
        EXPECT_EQ(ra, rb);
        if (ra) {
            EXPECT_EQ(out, work) << "block " << block;
        }
    }
}

// ---- Null input longer than the zero buffer -----------------------------------

TEST(Whoosh, LongNullInputReadsSilenceForEveryFrame) {
    constexpr uint32_t big = 4096, piece = 512;
    EnabledWhoosh one(48000, 1500.0f, 0.7f), eight(48000, 1500.0f, 0.7f);
    EnabledWhoosh zeros(48000, 1500.0f, 0.7f);
    const std::vector<float> silence(2 * size_t(48001), 0.0f);
    std::vector<float> a(2 * big), b(2 * big), c(2 * big);
    // Past the fade-in with one 4096-frame call each.
    one.process(nullptr, a.data(), big);
    eight.process(nullptr, b.data(), big);
    zeros.process(silence.data(), c.data(), big);
    EXPECT_EQ(a, c);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(one.process(nullptr, a.data(), big));
        for (uint32_t p = 0; p < big / piece; ++p)
            ASSERT_TRUE(eight.process(nullptr, b.data() + 2 * size_t(p) * piece, piece));
        ASSERT_TRUE(zeros.process(silence.data(), c.data(), big));
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
    }
    // Odd lengths: a null input equals explicit zeros.
    for (uint32_t frames : {513u, 1023u, 48001u, 1u}) {
        std::vector<float> x(2 * size_t(frames)), y(2 * size_t(frames));
        one.process(nullptr, x.data(), frames);
        zeros.process(silence.data(), y.data(), frames);
        EXPECT_EQ(x, y) << frames;
    }
}

// ---- Cut-offs near and above the Nyquist frequency ---------------------------------

// At 22050 and 32000 Hz a cut-off of 20000 lies above the Nyquist frequency. The
// noise stays bounded for 10 s, the field keeps 20000, and the design is the
// highest the rate allows (a twin at 10600 Hz, also level 0.15, is identical at
// 22050 Hz, where that limit is 10000 Hz).
TEST(Whoosh, CutoffAboveNyquistKeepsTheFilterStable) {
    constexpr uint32_t n = 512;
    for (uint32_t rate : {22050u, 32000u}) {
        EnabledWhoosh fx(rate, 20000.0f, 1.0f);
        EnabledWhoosh twin(rate, 10600.0f, 1.0f);
        float peak = 0.0f;
        bool same = true;
        for (uint32_t block = 0; block < 10 * rate / n; ++block) {
            const std::vector<float> out = runNull(fx, 1, n);
            same = same && out == runNull(twin, 1, n);
            for (float v : out) peak = std::max(peak, std::abs(v));
            ASSERT_TRUE(std::isfinite(peak)) << rate << " block " << block;
        }
        EXPECT_LT(peak, 1.0f) << rate;
        EXPECT_GT(peak, 0.01f) << rate;
        EXPECT_EQ(float(fx.frequency), 20000.0f) << "the field keeps the 20..20000 value";
        if (rate == 22050u) {
            EXPECT_TRUE(same);
        }
    }
}

// A sweep into the top of the range rings no louder at a low sample rate than
// at 44100 Hz (where the full range is designed as asked): the state carried
// across the redesign meets a filter of the same proportions.
TEST(Whoosh, SweepToTheTopOfTheRangeStaysBoundedAtAnyRate) {
    constexpr uint32_t n = 512;
    auto sweepPeak = [](uint32_t rate, float from, float to) {
        EnabledWhoosh fx(rate, from, 1.0f);
        runNull(fx, 20, n);
        fx.frequency = to;
        float peak = 0.0f;
        for (int block = 0; block < 200; ++block)
            for (float v : runNull(fx, 1, n)) peak = std::max(peak, std::isfinite(v) ? std::abs(v) : inf);
        return peak;
    };
    const float reference = std::max(sweepPeak(44100, 500.0f, 20000.0f), sweepPeak(44100, 10000.0f, 20000.0f));
    EXPECT_LT(reference, 1.0f);
    for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u}) {
        for (float from : {500.0f, 3000.0f, 10000.0f}) {
            EXPECT_LT(sweepPeak(rate, from, 20000.0f), 1.5f * reference) << rate << " Hz from " << from;
        }
    }
}

// ---- Bad input ------------------------------------------------------------------------

// Rates from 0 to 2^32 - 1, given to a new effect or switched to mid-run: the
// noise stays finite, and once any switch transient has rung out, below full
// scale.
TEST(Whoosh, AnySampleRateRunsWithFiniteBoundedOutput) {
    constexpr uint32_t n = 512;
    for (uint32_t rate : {0u, 1u, 2u, 3u, 4u, 199u, 8000u, 384000u, 4294967295u}) {
        for (float cutoff : {20.0f, 500.0f, 20000.0f, 20000.3f}) {
            for (bool switchLater : {false, true}) {
                EnabledWhoosh fx(switchLater ? 48000 : rate, cutoff, 1.0f);
                if (switchLater) {
                    runNull(fx, 4, n);
                    fx.samplerate = rate;
                }
                float peak = 0.0f, late = 0.0f;
                for (int block = 0; block < 400; ++block) {
                    for (float v : runNull(fx, 1, n)) {
                        const float size = std::isfinite(v) ? std::abs(v) : inf;
                        peak = std::max(peak, size);
                        if (block >= 380) late = std::max(late, size);
                    }
                }
                const std::string what = std::to_string(rate) + " Hz, cut-off " + std::to_string(cutoff) +
                                         (switchLater ? " (switched)" : "");
                EXPECT_TRUE(std::isfinite(peak)) << what;
                EXPECT_LT(switchLater ? late : peak, 1.0f) << what;
            }
        }
    }
}

TEST(Whoosh, BadSamplesSpoilOnlyTheirOwnFrames) {
    constexpr uint32_t n = 256;
    EnabledWhoosh fx(48000, 1000.0f, 1.0f);
    std::vector<float> in = noiseSignal(n, 9), out(in.size());
    fx.process(in.data(), out.data(), n);
    in[20] = nan;
    in[41] = inf;
    in[60] = 1e30f;
    in[61] = FLT_TRUE_MIN;
    fx.process(in.data(), out.data(), n);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i == 20 || i == 41) EXPECT_FALSE(std::isfinite(out[i])) << i;
        else EXPECT_TRUE(std::isfinite(out[i])) << i;
    }
    in = noiseSignal(n, 10);
    fx.process(in.data(), out.data(), n);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(Whoosh, BadValuesDoNotOutliveTheirBlock) {
    std::mt19937 rng(11);
    const float pool[] = {nan,    inf,   -inf,  1e30f, -1e30f,  FLT_MAX, -FLT_MAX, -0.0f, 0.0f,
                          1e-40f, 1.0f,  0.5f,  20.0f, 20000.0f, 1e9f,   -1e9f,    4.0f};
    const uint32_t rates[] = {0u, 1u, 199u, 8000u, 44100u, 48000u, 384000u, 4294967295u};
    Whoosh fx(48000);
    std::vector<float> out(2 * 4096);
    for (int round = 0; round < 400; ++round) {
        const float value = pool[rng() % std::size(pool)];
        float wetWritten = fx.wet, frequencyWritten = fx.frequency;
        switch (rng() % 5) {
            case 0: fx.wet = wetWritten = value; break;
            case 1: fx.frequency = frequencyWritten = value; break;
            case 2: fx.enabled = !fx.enabled; break;
            case 3: fx.samplerate = rates[rng() % std::size(rates)]; break;
            default: fx.frequency = frequencyWritten = float(rng() % 40000); break;
        }
        const uint32_t frames = rng() % 1500;
        std::vector<float> in = noiseSignal(frames, round, 4.0f);
        const bool nullInput = rng() % 4 == 0;
        fx.process(nullInput ? nullptr : in.data(), out.data(), frames);
        for (size_t i = 0; i < 2 * size_t(frames); ++i)
            ASSERT_TRUE(std::isfinite(out[i])) << "round " << round;
        if (frames > 0) {
            if (std::isfinite(wetWritten)) {
                EXPECT_TRUE(fx.wet >= 0.0f && fx.wet <= 1.0f) << float(fx.wet);
            }
            if (std::isfinite(frequencyWritten)) {
                EXPECT_TRUE(fx.frequency >= 20.0f && fx.frequency <= 20000.0f) << float(fx.frequency);
            }
        }
    }
    // Sane values again: the noise settles back to its usual size.
    fx.samplerate = 48000;
    fx.wet = 1.0f;
    fx.frequency = 500.0f;
    fx.enabled = true;
    runNull(fx, 20, 512);
    for (float v : runNull(fx, 20, 512)) ASSERT_LT(std::abs(v), 1.0f);
}

TEST(Whoosh, ProcessAllocatesNothing) {
    const std::vector<float> in = noiseSignal(4096, 12);
    std::vector<float> out(in.size());
    auto owned = std::make_unique<Whoosh>(48000);  // construction allocates; process must not
    Whoosh* fx = owned.get();
    qt::test::AllocationScope scope;
    fx->process(in.data(), out.data(), 512);
    fx->enabled = true;
    fx->process(in.data(), out.data(), 512);
    fx->process(nullptr, out.data(), 4096);
    fx->frequency = 9000.0f;
    fx->samplerate = 44100;
    fx->process(in.data(), out.data(), 4096);
    fx->process(in.data(), out.data(), 0);
    fx->enabled = false;
    fx->process(in.data(), out.data(), 64);
    fx->process(in.data(), out.data(), 64);
    EXPECT_EQ(scope.count(), 0u);
}

// ---- Threads ----------------------------------------------------------------------

TEST(WhooshConcurrency, ControlThreadWritesWhileProcessing) {
    Whoosh fx(48000);
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
            fx.frequency = float(100 + (i % 300) * 70);
            fx.wet = (i % 3) * 0.6f;
            if (i % 50 == 0) fx.enabled = !fx.enabled;
            if (i % 500 == 0) fx.samplerate = (i % 1000) ? 44100u : 48000u;
            (void)float(fx.frequency);
            (void)float(fx.wet);
            std::this_thread::yield();
        }
    });
    std::vector<float> in = noiseSignal(256, 13), out(in.size());
    bool finite = true;
    for (int block = 0; block < 2000; ++block) {
        fx.process(block % 3 ? in.data() : nullptr, out.data(), 256);
        for (float v : out) finite = finite && std::isfinite(v);
    }
    done = true;
    control.join();
    EXPECT_TRUE(finite);
}

}  // namespace
