// ThreeBandEQ: the equaliser against sox, measured band gains, the kill ramps,
// the fades into and out of total silence, and the effect contract.
#include "kit/effects/ThreeBandEQ.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/effects/Filter.h"
#include "kit/effects/ThreeBandEQInternal.h"
#include "kit/foundation/SampleUtilities.h"
#include "support/AllocationCounter.h"
#include "support/TestPaths.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace Quarrytone {

// Reaches the equaliser's private state: the six filters, the ramps, all killed.
struct ThreeBandEQTestAccess {
    static ThreeBandEQState& state(ThreeBandEQ& eq) { return *eq.state; }
};

namespace {

using Buffer = std::vector<float>;
using effect_test::allFinite;
using effect_test::maxAbsDifference;
using effect_test::noiseStereo;
using effect_test::readFloatFile;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float sentinel = -12345.5f;
constexpr uint32_t rate = 48000;

Buffer sine(uint32_t frames, double amplitude, double frequency) {
    Buffer out(2 * size_t(frames));
    for (uint32_t f = 0; f < frames; ++f) {
        const float v = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * f / rate));
        out[2 * f] = v;
        out[2 * f + 1] = v;
    }
    return out;
}

ThreeBandEQState& stateOf(ThreeBandEQ& eq) { return ThreeBandEQTestAccess::state(eq); }

// The equaliser's six filters as a plain chain that a test configures by hand,
// to say exactly what a call of the equaliser must produce.
struct ReferenceChain {
    Filter lowKill{Peaking, rate}, lowBand{LowShelf, rate}, midKill{Notch, rate},
        midBand{Peaking, rate}, highKill{Peaking, rate}, highBand{HighShelf, rate};

    ReferenceChain() {
        lowKill.frequency = 350.0f;
        lowKill.octaveWidth = 1.0f;
        lowKill.gain = 9.0f;
        lowBand.frequency = 200.0f;
        lowBand.slope = 1.0f;
        lowBand.gain = 0.0f;
        midBand.frequency = 1200.0f;
        midBand.octaveWidth = 4.0f;
        midBand.gain = 0.0f;
        midKill.frequency = 1000.0f;
        midKill.octaveWidth = 3.0f;
        highKill.frequency = 4000.0f;
        highKill.octaveWidth = 2.0f;
        highKill.gain = 18.0f;
        highBand.frequency = 5000.0f;
        highBand.slope = 1.0f;
        highBand.gain = 0.0f;
    }
    bool run(const float* in, float* out, uint32_t n) {
        const float* source = in;
        bool wrote = false;
        for (Filter* f : {&lowBand, &lowKill, &midBand, &midKill, &highBand, &highKill}) {
            if (f->process(source, out, n)) {
                wrote = true;
                source = out;
            }
        }
        return wrote;
    }
    void killLow() { lowBand.frequency = 40.0f, lowBand.gain = -100.0f, lowBand.enabled = true; }
    void killMid() {
        midBand.frequency = 1500.0f, midBand.octaveWidth = 0.05f, midBand.gain = -100.0f;
        midBand.enabled = true;
    }
    void killHigh() {
        highBand.frequency = 12000.0f, highBand.gain = -100.0f, highBand.enabled = true;
    }
};

// ---- Against sox ------------------------------------------------------------------------

// sox's bass and treble shelves and its octave-wide peaking equaliser are the
// same cookbook designs: the chain below is what gains 2, 0.5 and 2 ask for.
TEST(ThreeBandEQ, MatchesSoxShelvesAndPeakingOnPinkNoise) {
    if (!qt::test::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    const auto dir = qt::test::scratchDir();
    const std::string noisePath = (dir / "pink.wav").string();
    const std::string referencePath = (dir / "reference.wav").string();
    ASSERT_EQ(qt::test::runCommand("sox -R -n -r 48000 -c 2 -b 32 -e floating-point '" + noisePath +
                                   "' synth 2 pinknoise vol 0.25"),
              0);
    ASSERT_EQ(qt::test::runCommand("sox -D '" + noisePath + "' -b 32 -e floating-point '" +
                                   referencePath +
                                   "' bass 6.0206 200 1s equalizer 1200 4o -6.0206 treble 6.0206 "
                                   "5000 1s"),
              0);
    SF_INFO info, referenceInfo;
    const Buffer input = readFloatFile(noisePath, info);
    const Buffer reference = readFloatFile(referencePath, referenceInfo);
    ASSERT_EQ(info.channels, 2);
    ASSERT_EQ(info.samplerate, 48000);
    ASSERT_EQ(info.frames, 96000);
    ASSERT_EQ(referenceInfo.frames, info.frames);

    ThreeBandEQ eq(rate);
    eq.enabled = true;
    eq.low = 2.0f;
    eq.mid = 0.5f;
    eq.high = 2.0f;
    Buffer output = input;
    for (uint32_t f = 0; f < 96000; f += 480)  // 200 blocks
        ASSERT_TRUE(eq.process(output.data() + 2 * f, output.data() + 2 * f, 480));

    const size_t skip = 2 * 4800;  // 0.1 s: our band filters fade in, sox's start at once
    const float difference =
        maxAbsDifference(output.data() + skip, reference.data() + skip, output.size() - skip);
    EXPECT_LT(difference, 1e-4f);
    EXPECT_GT(maxAbsDifference(input.data() + skip, reference.data() + skip, input.size() - skip),
              0.05f)
        << "the chain must actually change the noise";
}

// ---- Measured band gains -------------------------------------------------------------

// The gain of one band, measured where its filter reaches its full gain: DC for
// the low shelf, the 1200 Hz centre for the mid peak, Nyquist for the high shelf.
float measuredBandGain(Param<float> ThreeBandEQ::*band, float value) {
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    eq.*band = value;
    Buffer in(2 * 48000);
    if (band == &ThreeBandEQ::low) {
        std::fill(in.begin(), in.end(), 0.05f);
    } else if (band == &ThreeBandEQ::mid) {
        in = sine(48000, 0.05, 1200.0);
    } else {
        for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 2) % 2 ? -0.05f : 0.05f;
    }
    Buffer out = in;
    for (uint32_t f = 0; f < 48000; f += 480) eq.process(in.data() + 2 * f, out.data() + 2 * f, 480);
    // The last 0.1 s: settled.
    float peakIn = 0.0f, peakOut = 0.0f;
    for (size_t i = 2 * 43200; i < in.size(); ++i) {
        peakIn = std::max(peakIn, std::fabs(in[i]));
        peakOut = std::max(peakOut, std::fabs(out[i]));
    }
    return peakOut / peakIn;
}

TEST(ThreeBandEQ, BandGainsAreLinearAndClampedToEightInAPrivateCopy) {
    struct Case {
        const char* band;
        Param<float> ThreeBandEQ::*field;
        float value;
        float expectedGain;
    };
    const Case cases[] = {
        {"low", &ThreeBandEQ::low, 2.0f, 2.0f},    {"low", &ThreeBandEQ::low, 0.5f, 0.5f},
        {"low", &ThreeBandEQ::low, 8.0f, 8.0f},    {"low", &ThreeBandEQ::low, 10.0f, 8.0f},
        {"mid", &ThreeBandEQ::mid, 0.5f, 0.5f},    {"mid", &ThreeBandEQ::mid, 10.0f, 8.0f},
        {"high", &ThreeBandEQ::high, 2.0f, 2.0f},  {"high", &ThreeBandEQ::high, inf, 8.0f},
    };
    for (const Case& c : cases) {
        // The low shelf's float coefficients (poles close to DC) move its DC gain
        // by about 0.1%; the others are within 1e-5.
        EXPECT_NEAR(measuredBandGain(c.field, c.value), c.expectedGain, 0.002f * c.expectedGain)
            << c.band << " " << c.value;
    }
}

TEST(ThreeBandEQ, LowTenActsAsEightAndReadsBackTen) {
    const Buffer in = noiseStereo(4096, 0.5f, 1);
    ThreeBandEQ ten(rate), eight(rate);
    ten.enabled = eight.enabled = true;
    ten.low = 10.0f;
    eight.low = 8.0f;
    Buffer a(in.size()), b(in.size());
    for (uint32_t f = 0; f < 4096; f += 512) {
        ASSERT_TRUE(ten.process(in.data() + 2 * f, a.data() + 2 * f, 512));
        ASSERT_TRUE(eight.process(in.data() + 2 * f, b.data() + 2 * f, 512));
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(float(ten.low), 10.0f) << "the equaliser never writes its fields";
    EXPECT_NEAR(float(stateOf(ten).lowBand.gain), 18.0618f, 1e-4f);  // +18.06 dB
}

TEST(ThreeBandEQ, OutOfRangeGainsActAsTheirClampedValues) {
    // {written, acts as}: below 0 and -inf kill the band, +inf is 8.
    const float pairs[][2] = {{-3.0f, 0.0f}, {-inf, 0.0f}, {-8.0f, 0.0f}, {inf, 8.0f}, {9.5f, 8.0f}};
    const Buffer in = noiseStereo(3072, 0.5f, 2);
    for (auto [written, actsAs] : pairs) {
        ThreeBandEQ a(rate), b(rate);
        a.enabled = b.enabled = true;
        a.mid = written;
        b.mid = actsAs;
        Buffer outA(in.size()), outB(in.size());
        for (uint32_t f = 0; f < 3072; f += 512) {
            EXPECT_EQ(a.process(in.data() + 2 * f, outA.data() + 2 * f, 512),
                      b.process(in.data() + 2 * f, outB.data() + 2 * f, 512));
        }
        EXPECT_EQ(outA, outB) << written;
        EXPECT_EQ(float(a.mid), written);
    }
}

TEST(ThreeBandEQ, AllGainsAtOneWriteNothingAndReturnFalse) {
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    const Buffer in = noiseStereo(512, 0.5f, 3);
    Buffer out(in.size(), sentinel);
    for (int call = 0; call < 4; ++call) EXPECT_FALSE(eq.process(in.data(), out.data(), 512));
    EXPECT_EQ(out, Buffer(in.size(), sentinel));
    // Back to 1 after a boost: the band filter fades out, then nothing is written.
    eq.high = 2.0f;
    EXPECT_TRUE(eq.process(in.data(), out.data(), 512));
    eq.high = 1.0f;
    EXPECT_TRUE(eq.process(in.data(), out.data(), 512));
    EXPECT_TRUE(std::equal(out.begin() + 32, out.end(), in.begin() + 32)) << "dry after 16 frames";
    std::fill(out.begin(), out.end(), sentinel);
    EXPECT_FALSE(eq.process(in.data(), out.data(), 512));
    EXPECT_EQ(out, Buffer(in.size(), sentinel));
}

TEST(ThreeBandEQ, NaNGainChangesNothing) {
    const Buffer in = noiseStereo(512 * 8, 0.5f, 4);
    ThreeBandEQ eq(rate), twin(rate);
    eq.enabled = twin.enabled = true;
    eq.low = twin.low = 2.0f;
    eq.mid = twin.mid = 0.0f;  // a kill ramp is running
    Buffer a(in.size()), b(in.size());
    for (uint32_t k = 0; k < 8; ++k) {
        if (k == 2) eq.mid = nan;
        if (k == 4) eq.high = nan;
        if (k == 6) eq.mid = 0.0f;  // back to the value in use: still nothing changes
        if (k == 7) eq.high = 1.0f;
        const uint32_t f = 512 * k;
        EXPECT_EQ(eq.process(in.data() + 2 * f, a.data() + 2 * f, 512),
                  twin.process(in.data() + 2 * f, b.data() + 2 * f, 512));
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(float(stateOf(eq).midKill.octaveWidth), float(stateOf(twin).midKill.octaveWidth));

    // NaN on an equaliser whose gains are all 1: still nothing to do.
    ThreeBandEQ flat(rate);
    flat.enabled = true;
    flat.mid = nan;
    Buffer out(in.size(), sentinel);
    EXPECT_FALSE(flat.process(in.data(), out.data(), 512));
    EXPECT_EQ(out[0], sentinel);
}

// ---- Kill ramps ----------------------------------------------------------------------------

TEST(ThreeBandEQ, KillFiltersRampOneStepPerCall) {
    struct Case {
        const char* band;
        Param<float> ThreeBandEQ::*field;
        Filter ThreeBandEQState::*kill;
        int32_t ThreeBandEQState::*ramp;
        float top;
        std::vector<float> gainAfterCall;  // the value the next call uses
    };
    const Case cases[] = {
        {"low", &ThreeBandEQ::low, &ThreeBandEQState::lowKill, &ThreeBandEQState::lowRamp, 9.0f,
         {3, 6, 9, 9, 9}},
        {"high", &ThreeBandEQ::high, &ThreeBandEQState::highKill, &ThreeBandEQState::highRamp,
         18.0f, {3, 6, 9, 12, 15, 18, 18, 18}},
    };
    const Buffer in = noiseStereo(512 * 8, 0.5f, 5);
    for (const Case& c : cases) {
        ThreeBandEQ eq(rate);
        eq.enabled = true;
        eq.*c.field = 0.0f;
        ReferenceChain reference;
        Filter& referenceKill = c.field == &ThreeBandEQ::low ? reference.lowKill : reference.highKill;
        if (c.field == &ThreeBandEQ::low) reference.killLow(); else reference.killHigh();
        referenceKill.enabled = true;
        float used = 0.0f;  // the kill filter comes on at 0 dB
        Buffer out(512 * 2), expected(512 * 2);
        for (size_t k = 0; k < c.gainAfterCall.size(); ++k) {
            const float* block = in.data() + 2 * 512 * k;
            referenceKill.gain = used;
            ASSERT_TRUE(reference.run(block, expected.data(), 512));
            ASSERT_TRUE(eq.process(block, out.data(), 512));
            EXPECT_EQ(out, expected) << c.band << " call " << k << " at " << used << " dB";
            Filter& kill = stateOf(eq).*c.kill;
            EXPECT_EQ(float(kill.gain), c.gainAfterCall[k]) << c.band << " call " << k;
            EXPECT_TRUE(kill.enabled);
            EXPECT_EQ(stateOf(eq).*c.ramp, used < c.top ? 1 : 0) << c.band << " call " << k;
            used = c.gainAfterCall[k];
        }

        // The band back to 1: its shelf turns into a cut at 1 kHz as deep as
        // the kill filter's lift, and follows that lift a call behind while
        // the kill filter falls by 3 dB per call; in the call that brings the
        // kill filter to 0 dB the shelf goes back to its own setting (still on
        // at 0 dB), and then both switch off with their own fades.
        eq.*c.field = 1.0f;
        Filter& referenceBand = c.field == &ThreeBandEQ::low ? reference.lowBand : reference.highBand;
        Filter& band = c.field == &ThreeBandEQ::low ? stateOf(eq).lowBand : stateOf(eq).highBand;
        const float ownFrequency = c.field == &ThreeBandEQ::low ? 200.0f : 5000.0f;
        referenceBand.enabled = true;
        float cut = used;
        const float* block = in.data();
        for (int call = 0; call < 8; ++call) {
            referenceKill.gain = used;
            referenceBand.frequency = used > 0.0f ? 1000.0f : ownFrequency;
            referenceBand.gain = used > 0.0f ? -cut : 0.0f;
            ASSERT_TRUE(reference.run(block, expected.data(), 512));
            ASSERT_TRUE(eq.process(block, out.data(), 512));
            EXPECT_EQ(out, expected) << c.band << " falling to " << used << " dB, cut by " << cut;
            Filter& kill = stateOf(eq).*c.kill;
            if (used > 0.0f) {
                EXPECT_EQ(stateOf(eq).*c.ramp, -1);
                EXPECT_EQ(float(kill.gain), used - 3.0f);
                EXPECT_TRUE(kill.enabled);
                EXPECT_TRUE(band.enabled);
                if (used > 3.0f) {
                    EXPECT_EQ(float(band.frequency), 1000.0f);
                    EXPECT_EQ(float(band.gain), -used) << "the cut for the lift the kill filter leaves next";
                } else {
                    EXPECT_EQ(float(band.frequency), ownFrequency);
                    EXPECT_EQ(float(band.gain), 0.0f) << "back with the kill filter's last step";
                }
                cut = used;
                used -= 3.0f;
                continue;
            }
            EXPECT_FALSE(kill.enabled) << c.band << ": off once at 0 dB";
            EXPECT_EQ(stateOf(eq).*c.ramp, 0);
            EXPECT_FALSE(band.enabled) << c.band << ": the shelf at gain 1 with it";
            referenceKill.enabled = false;
            referenceBand.enabled = false;
            ASSERT_TRUE(reference.run(block, expected.data(), 512));
            ASSERT_TRUE(eq.process(block, out.data(), 512)) << "the fade-outs";
            EXPECT_EQ(out, expected);
            EXPECT_TRUE(std::equal(out.begin() + 32, out.end(), block + 32));
            EXPECT_FALSE(eq.process(block, out.data(), 512));
            break;
        }
        EXPECT_EQ(used, 0.0f) << c.band;
    }
}

TEST(ThreeBandEQ, MidNotchWidensThenNarrowsAndSwitchesOff) {
    const Buffer in = noiseStereo(512 * 8, 0.5f, 6);
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    ReferenceChain reference;
    // Octave widths in use per call: 0.05 (the designed minimum), 0.55, 1.05 with
    // mid back to 1 from the third call, then 0.55 and 0.05, then off.
    const float used[] = {0.0f, 0.55f, 1.05f, 0.55f, 0.05f, 0.05f};
    const float fieldAfter[] = {0.55f, 1.05f, 0.55f, 0.05f, 0.05f, 0.05f};
    const bool onAfter[] = {true, true, true, true, false, false};
    Buffer out(512 * 2), expected(512 * 2);
    for (int k = 0; k < 7; ++k) {
        const float* block = in.data() + 2 * 512 * k;
        if (k == 0) {
            eq.mid = 0.0f;
            reference.killMid();
            reference.midKill.enabled = true;
        }
        if (k == 2) {
            eq.mid = 1.0f;
            reference.midBand.frequency = 1200.0f, reference.midBand.octaveWidth = 4.0f;
            reference.midBand.gain = 0.0f, reference.midBand.enabled = false;
        }
        if (k == 5) reference.midKill.enabled = false;  // fades out over 16 frames
        if (k < 6) reference.midKill.octaveWidth = used[k];
        const bool referenceWrote = reference.run(block, expected.data(), 512);
        const bool wrote = eq.process(block, out.data(), 512);
        ASSERT_EQ(wrote, referenceWrote) << "call " << k;
        if (k == 6) {
            EXPECT_FALSE(wrote) << "every filter is off again";
            break;
        }
        EXPECT_LT(maxAbsDifference(out.data(), expected.data(), out.size()), 1e-6f) << "call " << k;
        EXPECT_NEAR(float(stateOf(eq).midKill.octaveWidth), fieldAfter[k], 1e-6f) << "call " << k;
        EXPECT_EQ(bool(stateOf(eq).midKill.enabled), onAfter[k]) << "call " << k;
    }
    EXPECT_TRUE(std::equal(out.begin() + 32, out.end(), in.begin() + 2 * 512 * 5 + 32))
        << "the sixth call is dry after the notch's 16-frame fade";
}

// ---- Kill at every rate ------------------------------------------------------------------

// Runs `input` (interleaved stereo) through `eq` in calls of 512 frames into a
// copy of it.
Buffer equalised(ThreeBandEQ& eq, const Buffer& input) { return effect_test::runBlocks(eq, input, 512); }

// An equaliser at `rate` with one band (0 low, 1 mid, 2 high) killed and its
// kill filter's ramp run to its end on silence.
std::unique_ptr<ThreeBandEQ> killedEqualiser(uint32_t eqRate, int band, bool killStagesAsAt48k = false) {
    auto eq = std::make_unique<ThreeBandEQ>(eqRate);
    stateOf(*eq).killStagesAsAt48k = killStagesAsAt48k;
    eq->enabled = true;
    (band == 0 ? eq->low : band == 1 ? eq->mid : eq->high) = 0.0f;
    Buffer silence(2 * 512, 0.0f);
    for (int call = 0; call < 12; ++call) eq->process(silence.data(), silence.data(), 512);
    return eq;
}

// Killing a band removes it at every rate and boosts nothing. On four seconds
// of white noise, the averaged spectrum (numpy) with the band killed may rise
// nowhere by more than 0.5 dB over the noise, and the band's centre (63 Hz,
// 1200 Hz, and for the high band the middle of 5 kHz to 20 kHz or to Nyquist)
// falls as far as at 48 kHz, or by 40 dB where the band runs past Nyquist. At
// 44.1 and 48 kHz the high band's kill is the one it always was (bit for bit,
// see the next test), whose +18 dB stage at 4 kHz lifts 650 Hz by 1.0 and 1.2 dB.
TEST(ThreeBandEQKill, KilledBandFallsAndNothingRisesAtEveryRate) {
    if (qt::test::runCommand("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with numpy is not installed";
    const auto dir = qt::test::scratchDir();
    const std::string script = (qt::test::sourceDir() / "tests/kit/effects/eq_kill_spectrum.py").string();
    auto write = [&](const std::string& name, const Buffer& samples) {
        const std::string path = (dir / name).string();
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
        return path;
    };
    double fallAt48k[3] = {NAN, NAN, NAN};  // measured first
    for (uint32_t eqRate : {48000u, 8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 96000u, 192000u}) {
        const Buffer noise = noiseStereo(4 * size_t(eqRate), 0.25f, 5);
        const std::string dryPath = write("dry.f32", noise);
        for (int band = 0; band < 3; ++band) {
            SCOPED_TRACE(testing::Message() << eqRate << " Hz, band " << band);
            const double nyquist = eqRate / 2.0;
            const bool pastNyquist = band == 2 && nyquist < 20000.0;
            double centre = band == 0 ? 63.0 : band == 1 ? 1200.0 : std::sqrt(5000.0 * std::min(20000.0, nyquist));
            if (band == 2 && nyquist <= 5000.0) centre = 0.0;  // the band lies wholly above Nyquist
            auto eq = killedEqualiser(eqRate, band);
            const std::string killedPath = write("killed.f32", equalised(*eq, noise));
            std::string text;
            ASSERT_EQ(qt::test::runCommand("/usr/bin/python3 '" + script + "' '" + dryPath + "' '" + killedPath +
                                               "' " + std::to_string(eqRate) + " " + std::to_string(centre),
                                           &text),
                      0);
            double rise = NAN, fall = NAN;
            ASSERT_EQ(std::sscanf(text.c_str(), "rise=%lf centre=%lf", &rise, &fall), 2) << text;
            RecordProperty("kill" + std::to_string(eqRate) + "_" + std::to_string(band), text);
            const bool oldHighKill = band == 2 && (eqRate == 44100 || eqRate == 48000);
            EXPECT_LE(rise, oldHighKill ? 1.3 : 0.5) << text;
            if (eqRate == 48000) fallAt48k[band] = fall;
            if (centre > 0.0) {
                EXPECT_GE(fall, pastNyquist ? 40.0 : fallAt48k[band] - 0.5) << text;
            }
        }
    }
}

// The seam that restores the high band's kill of every rate to the 48 kHz one:
// at 44.1 and 48 kHz the equaliser gives the same output bit for bit through
// kills, restores and ramps; at 32 kHz the seam does change it.
TEST(ThreeBandEQKill, FortyFourOneAndFortyEightKilohertzKeepTheirOutput) {
    for (uint32_t eqRate : {44100u, 48000u, 32000u}) {
        SCOPED_TRACE(eqRate);
        ThreeBandEQ now(eqRate), before(eqRate);
        stateOf(before).killStagesAsAt48k = true;
        const Buffer in = noiseStereo(40 * 512, 0.5f, 77);
        Buffer outNow(in.size()), outBefore(in.size());
        const float steps[][3] = {{1, 1, 0}, {0, 1, 0}, {1, 0, 0}, {2, 1, 0.5f}, {0, 0, 0}, {1, 1, 0}, {1, 1, 1}};
        for (ThreeBandEQ* eq : {&now, &before}) eq->enabled = true;
        for (uint32_t call = 0; call < 40; ++call) {
            if (call % 6 == 0) {
                const float* g = steps[(call / 6) % std::size(steps)];
                for (ThreeBandEQ* eq : {&now, &before}) {
                    eq->low = g[0];
                    eq->mid = g[1];
                    eq->high = g[2];
                }
            }
            const size_t at = 2 * size_t(call) * 512;
            const bool a = now.process(in.data() + at, outNow.data() + at, 512);
            const bool b = before.process(in.data() + at, outBefore.data() + at, 512);
            if (eqRate != 32000u) {
                ASSERT_EQ(a, b) << "call " << call;
            }
            if (!a) std::copy_n(in.data() + at, 2 * 512, outNow.data() + at);
            if (!b) std::copy_n(in.data() + at, 2 * 512, outBefore.data() + at);
        }
        const bool same = std::memcmp(outNow.data(), outBefore.data(), outNow.size() * sizeof(float)) == 0;
        EXPECT_EQ(same, eqRate != 32000u);
    }
}

// ---- Restoring a killed band -----------------------------------------------------------------

// A tone as a quadrature pair, sine on the left and cosine on the right, and
// optionally white noise on both: the power of the two channels summed over
// any window is the tone's own level whatever its phase, so 1 ms windows
// compare levels even of a 350 Hz tone through filters whose phases differ.
Buffer quadratureTone(uint32_t sampleRate, size_t frames, double frequency, double amplitude, float noise) {
    std::mt19937 rng(31);
    std::normal_distribution<float> gaussian(0.0f, noise > 0.0f ? noise : 1.0f);
    Buffer out(2 * frames);
    for (size_t f = 0; f < frames; ++f) {
        const double phase = 2.0 * std::numbers::pi * frequency * double(f) / sampleRate;
        out[2 * f] = float(amplitude * std::sin(phase)) + (noise > 0.0f ? gaussian(rng) : 0.0f);
        out[2 * f + 1] = float(amplitude * std::cos(phase)) + (noise > 0.0f ? gaussian(rng) : 0.0f);
    }
    return out;
}

Param<float>& bandGain(ThreeBandEQ& eq, int band) { return band == 0 ? eq.low : band == 1 ? eq.mid : eq.high; }

// `input` through an equaliser at `eqRate` in calls of `block` frames, with
// band `band` set to each gain of `gains` before the call given beside it.
Buffer equalisedWithChanges(uint32_t eqRate, int band, uint32_t block, const Buffer& input,
                            const std::vector<std::pair<size_t, float>>& gains) {
    ThreeBandEQ eq(eqRate);
    eq.enabled = true;
    Buffer out(input);
    const size_t frames = input.size() / 2;
    size_t call = 0;
    for (size_t at = 0; at < frames; at += block, ++call) {
        for (auto [when, gain] : gains)
            if (when == call) bandGain(eq, band) = gain;
        const auto n = uint32_t(std::min<size_t>(block, frames - at));
        eq.process(input.data() + 2 * at, out.data() + 2 * at, n);
    }
    return out;
}

double windowPower(const Buffer& b, size_t from, size_t frames) {
    double sum = 0.0;
    for (size_t i = 2 * from; i < 2 * (from + frames); ++i) sum += double(b[i]) * b[i];
    return sum / double(frames);
}

// Where a band's kill filter lifts (the mid band's notch centre): the tone
// that a boost left on restoring shows at its loudest.
constexpr double killTone[3] = {350.0, 1000.0, 7000.0};
// Calls from a restore until today's kill ramp has switched the kill filter
// off (9 dB, 18 dB and three octaves at 3 dB or half an octave per call).
constexpr size_t rampCalls[3] = {4, 7, 7};

using GainScript = std::vector<std::pair<size_t, float>>;  // {call, gain of the band}

// `input` through the band's gain script, from call `fromCall` (a restore) on:
// every 1 ms window must lie at most 1 dB above the louder of the same window of
// equalisers held steadily at each gain of the script, and the windows after the
// kill ramp that follows the script's last change within 1 dB of the steady run
// at its last gain. Returns a description of the faults, or "".
std::string restoreFault(uint32_t eqRate, int band, uint32_t block, const Buffer& input, const GainScript& script,
                         size_t fromCall) {
    const Buffer restored = equalisedWithChanges(eqRate, band, block, input, script);
    std::vector<Buffer> steady;
    for (auto [call, gain] : script) steady.push_back(equalisedWithChanges(eqRate, band, block, input, {{0, gain}}));
    const size_t frames = input.size() / 2, window = (eqRate + 500) / 1000;
    const size_t restoreAt = fromCall * block;
    const size_t settledAt = (script.back().first + rampCalls[band]) * block + 16;
    std::ostringstream fault;
    double worst = -INFINITY;
    size_t worstAt = 0, lastOver = 0;
    for (size_t at = restoreAt; at + window <= frames; at += window) {
        const double level = windowPower(restored, at, window);
        double bound = 0.0;
        for (const Buffer& s : steady) bound = std::max(bound, windowPower(s, at, window));
        const double excess = 10.0 * std::log10(level / bound);
        if (excess > worst) worst = excess, worstAt = at;
        if (excess > 1.0) lastOver = at + window;
        if (at >= settledAt) {
            const double off = 10.0 * std::log10(level / windowPower(steady.back(), at, window));
            if (std::fabs(off) > 1.0 && fault.str().empty())
                fault << "not back at " << 1000.0 * double(at - restoreAt) / eqRate << " ms: " << off << " dB; ";
        }
    }
    if (worst > 1.0)
        fault << "+" << worst << " dB at " << 1000.0 * double(worstAt - restoreAt) / eqRate
              << " ms, over 1 dB until " << 1000.0 * double(lastOver - restoreAt) / eqRate << " ms";
    return fault.str();
}

// Calls to run before a change so that a kill ramp has run out and 0.1 s has
// passed, and calls to run after the last one.
size_t callsBefore(uint32_t eqRate, uint32_t block) { return std::max<size_t>(12, eqRate / 10 / block + 1); }
size_t callsAfter(int band, uint32_t eqRate, uint32_t block) {
    return std::max<size_t>(rampCalls[band] + 4, eqRate / 20 / block + rampCalls[band]);
}

struct RestoreCase {
    int band;  // 0 low, 1 mid, 2 high
    float target;
    float start;
    uint32_t rate;
    uint32_t block;
    bool noise;  // white noise under the tone
};

std::string describe(const RestoreCase& c) {
    std::ostringstream s;
    s << (c.band == 0 ? "low" : c.band == 1 ? "mid" : "high") << " " << c.start << " -> " << c.target << " at "
      << c.rate << " Hz, block " << c.block << (c.noise ? ", noise and tone" : ", tone");
    return s.str();
}

std::string restoreFault(const RestoreCase& c) {
    const size_t before = callsBefore(c.rate, c.block), after = callsAfter(c.band, c.rate, c.block);
    const Buffer input = quadratureTone(c.rate, (before + after) * c.block, killTone[c.band], c.noise ? 0.25 : 0.5,
                                        c.noise ? 0.1f : 0.0f);
    return restoreFault(c.rate, c.band, c.block, input, {{0, c.start}, {before, c.target}}, before);
}

// Restoring a killed band brings it back at no more than the louder of its
// killed and its restored level, 1 ms window by 1 ms window, and at its
// restored level once the kill ramp has run out. (The high band came back
// +10 dB loud on a 7 kHz tone for the whole kill ramp, six calls: its kill
// filter's +18 dB at 4 kHz fell 3 dB per call over the restored shelf; the low
// band +9 dB at 350 Hz.)
TEST(ThreeBandEQRestore, RestoredBandNeverExceedsTheKilledOrRestoredLevel) {
    std::vector<RestoreCase> cases;
#if defined(QT_SANITIZED_BUILD)
    cases = {{2, 1.0f, 0.0f, 48000, 512, false}, {0, 8.0f, 0.005f, 96000, 64, true}, {1, 1.0f, 0.0f, 44100, 4096, false}};
#else
    for (int band : {0, 1, 2})
        for (float target : {1.0f, 8.0f})
            for (float start : {0.0f, 0.005f})
                for (uint32_t eqRate : {44100u, 48000u, 96000u})
                    for (uint32_t block : {64u, 512u, 4096u})
                        for (bool noise : {false, true}) cases.push_back({band, target, start, eqRate, block, noise});
#endif
    for (const RestoreCase& c : cases) {
        EXPECT_EQ(restoreFault(c), "") << describe(c);
    }
}

// The same bound for blocks from 1 frame to beyond the filters' crossfade
// pieces, rates up to 192 kHz, gains between the table's, a band restored
// while its kill filter still rises, set again while it falls, or killed and
// restored again while it falls, and the high band where Nyquist cuts it short
// (no kill filter).
TEST(ThreeBandEQRestore, OddBlocksRatesAndSequencesStayWithinTheBound) {
    struct Case {
        int band;
        uint32_t rate, block;
        float initial;        // the band's gain from the first call
        GainScript changes;  // {calls after the first 0.1 s, gain}; measured from the first restore
    };
    std::vector<Case> cases = {
        {2, 48000, 1, 0.0f, {{0, 1.0f}}},     {0, 48000, 1, 0.0f, {{0, 8.0f}}},
        {2, 48000, 7, 0.0f, {{0, 8.0f}}},     {0, 44100, 16, 0.0f, {{0, 1.0f}}},
        {1, 48000, 16, 0.0f, {{0, 8.0f}}},    {2, 44100, 8192, 0.0f, {{0, 1.0f}}},
        {0, 96000, 20000, 0.0f, {{0, 8.0f}}}, {1, 48000, 8192, 0.0f, {{0, 1.0f}}},
        {2, 88200, 512, 0.0f, {{0, 1.0f}}},   {2, 192000, 512, 0.0f, {{0, 8.0f}}},
        {0, 192000, 4096, 0.0f, {{0, 1.0f}}}, {2, 48000, 512, 0.0f, {{0, 0.5f}}},
        {2, 48000, 512, 0.0f, {{0, 2.0f}}},   {0, 48000, 512, 0.0f, {{0, 0.02f}}},
        {2, 32000, 512, 0.0f, {{0, 1.0f}}},   {2, 22050, 64, 0.0f, {{0, 8.0f}}},
        // Restored while the kill filter still rises.
        {2, 48000, 512, 1.0f, {{0, 0.0f}, {2, 1.0f}}},
        {0, 44100, 64, 1.0f, {{0, 0.0f}, {1, 8.0f}}},
        // Restored to one gain, then set to another while the kill filter falls.
        {2, 48000, 512, 0.0f, {{0, 1.0f}, {2, 8.0f}}},
        {0, 96000, 64, 0.0f, {{0, 8.0f}, {1, 0.5f}}},
        // Killed again while the kill filter falls, then restored again.
        {2, 48000, 512, 0.0f, {{0, 1.0f}, {2, 0.0f}, {4, 1.0f}}},
        {0, 48000, 4096, 0.0f, {{0, 8.0f}, {1, 0.0f}, {2, 8.0f}}},
    };
#if defined(QT_SANITIZED_BUILD)
    cases.resize(2);
#endif
    for (const Case& c : cases) {
        const size_t before = callsBefore(c.rate, c.block);
        GainScript script = {{0, c.initial}};
        size_t fromCall = 0;
        std::ostringstream what;
        what << (c.band == 0 ? "low" : c.band == 1 ? "mid" : "high") << " at " << c.rate << " Hz, block " << c.block
             << ", from " << c.initial;
        for (auto [call, gain] : c.changes) {
            script.push_back({before + call, gain});
            if (fromCall == 0 && gain >= 0.01f) fromCall = before + call;
            what << ", " << gain << " at call " << call;
        }
        const size_t length = script.back().first + callsAfter(c.band, c.rate, c.block);
        const Buffer input = quadratureTone(c.rate, length * c.block, killTone[c.band], 0.5, 0.0f);
        EXPECT_EQ(restoreFault(c.rate, c.band, c.block, input, script, fromCall), "") << what.str();
    }
}

// ---- Total silence -------------------------------------------------------------------------

TEST(ThreeBandEQ, AllKilledFadesToExactZerosAndRestoringABandFadesBackIn) {
    constexpr uint32_t n = 512;
    const Buffer in = noiseStereo(n * 12, 0.5f, 7);
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    eq.low = 2.0f;
    ReferenceChain reference;
    reference.lowBand.gain = 20.0f * std::log10(2.0f);
    reference.lowBand.enabled = true;
    Buffer out(2 * n), expected(2 * n);
    auto block = [&](int k) { return in.data() + 2 * n * k; };
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(reference.run(block(k), expected.data(), n));
        ASSERT_TRUE(eq.process(block(k), out.data(), n));
        ASSERT_EQ(out, expected);
    }

    // All three killed in one change: the chain's output times a gain that falls
    // from 1 by 1/n per frame.
    eq.low = eq.mid = eq.high = 0.0f;
    reference.killLow(), reference.killMid(), reference.killHigh();
    reference.lowKill.gain = 0.0f, reference.lowKill.enabled = true;
    reference.midKill.octaveWidth = 0.0f, reference.midKill.enabled = true;
    reference.highKill.gain = 0.0f, reference.highKill.enabled = true;
    ASSERT_TRUE(reference.run(block(3), expected.data(), n));
    stepVolumeStereo(expected.data(), expected.data(), 1.0f, -1.0f / n, n);
    ASSERT_TRUE(eq.process(block(3), out.data(), n));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out[0], expected[0]);
    EXPECT_GT(std::fabs(out[0]), 0.0f);
    EXPECT_LT(std::fabs(out[2 * n - 2]), 4.0f / n) << "ends near silence";

    // Silent from then on; the kill ramps hold while everything is killed (each
    // took its first step after the killing call).
    reference.lowKill.gain = 3.0f;
    reference.midKill.octaveWidth = 0.55f;
    reference.highKill.gain = 3.0f;
    for (int k = 4; k < 7; ++k) {
        reference.run(block(k), expected.data(), n);
        std::fill(out.begin(), out.end(), sentinel);
        EXPECT_TRUE(eq.process(block(k), out.data(), n));
        EXPECT_EQ(out, Buffer(2 * n, 0.0f)) << "call " << k;
        EXPECT_EQ(float(stateOf(eq).lowKill.gain), 3.0f);
        EXPECT_FLOAT_EQ(float(stateOf(eq).midKill.octaveWidth), 0.55f);
        EXPECT_EQ(float(stateOf(eq).highKill.gain), 3.0f);
    }
    ASSERT_EQ(out, Buffer(2 * n, 0.0f));

    // High back to 1: the high shelf becomes a 3 dB cut at 1 kHz against the
    // kill filter's 3 dB, the kill filter starts to fall, and the whole output
    // rises from 0 by 1/n per frame.
    eq.high = 1.0f;
    reference.highBand.frequency = 1000.0f, reference.highBand.gain = -3.0f;
    ASSERT_TRUE(reference.run(block(7), expected.data(), n));
    stepVolumeStereo(expected.data(), expected.data(), 0.0f, 1.0f / n, n);
    ASSERT_TRUE(eq.process(block(7), out.data(), n));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FALSE(stateOf(eq).allKilled);
    EXPECT_EQ(stateOf(eq).highRamp, -1);
    EXPECT_EQ(float(stateOf(eq).highKill.gain), 0.0f);
    EXPECT_EQ(float(stateOf(eq).highBand.gain), 0.0f) << "the shelf goes back as the kill filter's lift goes";
    EXPECT_EQ(float(stateOf(eq).highBand.frequency), 5000.0f);
    EXPECT_TRUE(stateOf(eq).highBand.enabled);

    // The next call is the chain without a fade.
    reference.lowKill.gain = 6.0f;
    reference.midKill.octaveWidth = 1.05f;
    reference.highKill.gain = 0.0f;
    reference.highBand.frequency = 5000.0f, reference.highBand.gain = 0.0f;
    ASSERT_TRUE(reference.run(block(8), expected.data(), n));
    ASSERT_TRUE(eq.process(block(8), out.data(), n));
    EXPECT_LT(maxAbsDifference(out.data(), expected.data(), out.size()), 1e-6f);
}

// Switching the equaliser off while everything is killed rises from the silence
// to the dry signal across the call; switching it on again with the bands still
// killed fades from the dry signal to silence across the call. Neither jumps.
TEST(ThreeBandEQ, SwitchingInAndOutOfTotalSilenceFadesAcrossTheCall) {
    constexpr uint32_t n = 256;
    const Buffer in = noiseStereo(n * 10, 0.5f, 8);
    auto block = [&](int k) { return in.data() + 2 * n * k; };
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    eq.low = eq.mid = eq.high = 0.0f;
    Buffer out(2 * n);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(eq.process(block(k), out.data(), n));
    ASSERT_EQ(out, Buffer(2 * n, 0.0f));

    eq.enabled = false;
    ASSERT_TRUE(eq.process(block(3), out.data(), n));
    Buffer expected(block(3), block(4));
    stepVolumeStereo(expected.data(), expected.data(), 0.0f, 1.0f / n, n);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_TRUE(std::equal(out.begin() + 32, out.end(), expected.begin() + 32))
        << "after the filters' 16-frame fades: the dry signal rising from 0";
    std::fill(out.begin(), out.end(), sentinel);
    EXPECT_FALSE(eq.process(block(4), out.data(), n));
    EXPECT_EQ(out[0], sentinel);

    eq.enabled = true;
    ASSERT_TRUE(eq.process(block(5), out.data(), n));
    EXPECT_EQ(out[0], block(5)[0]) << "starts dry";
    EXPECT_EQ(out[1], block(5)[1]);
    EXPECT_LT(std::fabs(out[2 * n - 2]), 4.0f / n) << "ends near silence";
    ASSERT_TRUE(eq.process(block(6), out.data(), n));
    EXPECT_EQ(out, Buffer(2 * n, 0.0f));
}

// ---- Effect contract --------------------------------------------------------------------

TEST(ThreeBandEQ, NewEqualiserReturnsFalseAndLeavesTheOutputAlone) {
    ThreeBandEQ eq(rate);
    eq.low = 2.0f;
    eq.mid = 0.0f;
    const Buffer in = noiseStereo(256, 0.5f, 9);
    Buffer out(in.size(), sentinel);
    for (int call = 0; call < 3; ++call) EXPECT_FALSE(eq.process(in.data(), out.data(), 256));
    EXPECT_EQ(out, Buffer(in.size(), sentinel));
}

TEST(ThreeBandEQ, FirstEnabledBlockFadesEachBandFilterInOverSixteenFrames) {
    const Buffer in = noiseStereo(512, 0.5f, 10);
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    eq.low = 2.0f;
    Filter shelf(LowShelf, rate);  // what the low band is at gain 2
    shelf.frequency = 200.0f;
    shelf.slope = 1.0f;
    shelf.gain = 20.0f * std::log10(2.0f);
    shelf.enabled = true;
    Buffer out(in.size()), expected(in.size());
    ASSERT_TRUE(shelf.process(in.data(), expected.data(), 512));
    ASSERT_TRUE(eq.process(in.data(), out.data(), 512));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out[0], in[0]) << "starts dry";
    EXPECT_NE(out[40], in[40]);
}

TEST(ThreeBandEQ, DisablingFadesSixteenFramesToDryThenReturnsFalse) {
    constexpr uint32_t n = 512;
    const Buffer in = noiseStereo(n * 6, 0.5f, 11);
    ThreeBandEQ eq(rate), twin(rate);
    eq.enabled = twin.enabled = true;
    eq.low = twin.low = 2.0f;
    eq.mid = twin.mid = 0.5f;
    eq.high = twin.high = 0.0f;
    Buffer out(2 * n), stayedOn(2 * n);
    for (int k = 0; k < 4; ++k) {
        eq.process(in.data() + 2 * n * k, out.data(), n);
        twin.process(in.data() + 2 * n * k, stayedOn.data(), n);
    }
    eq.enabled = false;
    const float* block = in.data() + 2 * n * 4;
    ASSERT_TRUE(eq.process(block, out.data(), n));
    ASSERT_TRUE(twin.process(block, stayedOn.data(), n));
    EXPECT_EQ(out[0], stayedOn[0]) << "starts on the equalised signal";
    EXPECT_EQ(out[1], stayedOn[1]);
    EXPECT_TRUE(std::equal(out.begin() + 32, out.end(), block + 32)) << "dry from frame 16";
    std::fill(out.begin(), out.end(), sentinel);
    EXPECT_FALSE(eq.process(in.data() + 2 * n * 5, out.data(), n));
    EXPECT_EQ(out, Buffer(2 * n, sentinel));
    for (Filter* f : {&stateOf(eq).lowKill, &stateOf(eq).lowBand, &stateOf(eq).midKill,
                      &stateOf(eq).midBand, &stateOf(eq).highKill, &stateOf(eq).highBand})
        EXPECT_FALSE(f->enabled);
    EXPECT_EQ(stateOf(eq).highRamp, 0);
}

TEST(ThreeBandEQ, TwoTogglesBetweenCallsChangeNothing) {
    const Buffer in = noiseStereo(512 * 4, 0.5f, 12);
    ThreeBandEQ eq(rate), twin(rate);
    eq.enabled = twin.enabled = true;
    eq.low = twin.low = 3.0f;
    Buffer a(in.size()), b(in.size());
    for (uint32_t k = 0; k < 4; ++k) {
        if (k == 2) {
            eq.enabled = false;
            eq.enabled = true;
        }
        const uint32_t f = 512 * k;
        EXPECT_TRUE(eq.process(in.data() + 2 * f, a.data() + 2 * f, 512));
        EXPECT_TRUE(twin.process(in.data() + 2 * f, b.data() + 2 * f, 512));
    }
    EXPECT_EQ(a, b);

    ThreeBandEQ off(rate);
    off.low = 3.0f;
    off.enabled = true;
    off.enabled = false;
    Buffer out(512 * 2, sentinel);
    EXPECT_FALSE(off.process(in.data(), out.data(), 512));
    EXPECT_EQ(out[0], sentinel);
}

// Missing arguments are refused before the enable check, so a toggle waits for
// the next call that has them.
TEST(ThreeBandEQ, NullAndZeroFrameCallsReturnFalseAndLeaveAToggleForTheNextCall) {
    constexpr uint32_t n = 512;
    const Buffer in = noiseStereo(n * 4, 0.5f, 13);
    ThreeBandEQ eq(rate);
    eq.low = 2.0f;
    eq.enabled = true;
    Buffer out(2 * n, sentinel);
    EXPECT_FALSE(eq.process(nullptr, out.data(), n));
    EXPECT_FALSE(eq.process(in.data(), nullptr, n));
    EXPECT_FALSE(eq.process(in.data(), out.data(), 0));
    EXPECT_EQ(out, Buffer(2 * n, sentinel));
    ASSERT_TRUE(eq.process(in.data(), out.data(), n));
    EXPECT_EQ(out[0], in[0]) << "the enabling fade is still to come";
    eq.process(in.data() + 2 * n, out.data(), n);

    eq.enabled = false;
    std::fill(out.begin(), out.end(), sentinel);
    EXPECT_FALSE(eq.process(nullptr, nullptr, n));
    EXPECT_FALSE(eq.process(in.data(), out.data(), 0));
    EXPECT_EQ(out, Buffer(2 * n, sentinel));
    EXPECT_TRUE(bool(stateOf(eq).lowBand.enabled)) << "the disable has not been taken up";
    EXPECT_TRUE(eq.process(in.data() + 4 * n, out.data(), n)) << "the disabling fade";
    EXPECT_TRUE(std::equal(out.begin() + 32, out.end(), in.begin() + 4 * n + 32));
    EXPECT_FALSE(eq.process(in.data() + 6 * n, out.data(), n));
}

// One script of settings for the tests that compare two runs of it.
struct ScriptStep {
    int call;
    void (*apply)(ThreeBandEQ&);
};
const ScriptStep script[] = {
    {0, [](ThreeBandEQ& e) { e.enabled = true, e.low = 2.0f, e.mid = 0.5f; }},
    {3, [](ThreeBandEQ& e) { e.high = 0.0f; }},
    {5, [](ThreeBandEQ& e) { e.low = 0.0f, e.mid = 0.0f; }},  // all killed
    {8, [](ThreeBandEQ& e) { e.mid = nan; }},
    {9, [](ThreeBandEQ& e) { e.mid = 1.5f; }},  // fades back in
    {11, [](ThreeBandEQ& e) { e.samplerate = 44100u; }},
    {12, [](ThreeBandEQ& e) { e.enabled = false; }},
    {14, [](ThreeBandEQ& e) { e.enabled = true, e.high = 8.0f; }},
};

template <typename Call>
void runScript(ThreeBandEQ& eq, Call call) {
    for (int k = 0; k < 18; ++k) {
        for (const ScriptStep& s : script)
            if (s.call == k) s.apply(eq);
        call(k);
    }
}

TEST(ThreeBandEQ, InPlaceEqualsOutOfPlace) {
    const uint32_t lengths[] = {512, 7, 4096, 64, 1, 333};
    const Buffer in = noiseStereo(4096 * 18, 0.5f, 14);
    ThreeBandEQ inPlace(rate), outOfPlace(rate);
    std::vector<bool> resultsA, resultsB;
    Buffer a = in, b(in.size(), sentinel);
    runScript(inPlace, [&](int k) {
        const uint32_t n = lengths[k % 6];
        resultsA.push_back(inPlace.process(a.data() + 2 * 4096 * k, a.data() + 2 * 4096 * k, n));
    });
    runScript(outOfPlace, [&](int k) {
        const uint32_t n = lengths[k % 6];
        float* dst = b.data() + 2 * 4096 * k;
        const bool wrote = outOfPlace.process(in.data() + 2 * 4096 * k, dst, n);
        if (!wrote) std::copy(in.begin() + 2 * 4096 * k, in.begin() + 2 * 4096 * k + 2 * n, dst);
        resultsB.push_back(wrote);
    });
    EXPECT_EQ(resultsA, resultsB);
    for (int k = 0; k < 18; ++k) {
        const size_t from = 2 * 4096 * size_t(k), count = 2 * lengths[k % 6];
        EXPECT_TRUE(std::equal(a.begin() + from, a.begin() + from + count, b.begin() + from))
            << "call " << k;
    }
}

TEST(ThreeBandEQ, ProcessAllocatesNothingAfterTheFirstCall) {
    const Buffer in = noiseStereo(4096, 0.5f, 15);
    Buffer out(in.size());
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    eq.process(in.data(), out.data(), 512);
    qt::test::AllocationScope scope;
    runScript(eq, [&](int k) { eq.process(in.data(), out.data(), k % 2 ? 4096u : 100u); });
    EXPECT_EQ(scope.count(), 0u);
}

// Random writes of values no clamp expects, toggles and loud or broken input: the
// output of every finite input block is finite, and a bad block spoils only itself.
TEST(ThreeBandEQ, BadValuesDoNotOutliveTheirBlock) {
    const float wild[] = {nan,   inf,    -inf,  1e30f, -1e30f, FLT_MAX, -FLT_MAX, -0.0f, 0.0f,
                          1e-40f, 0.009f, 0.01f, 1.0f,  8.0f,   1e9f,    -8.0f,    2.0f,  0.5f};
    const uint32_t rates[] = {44100, 48000, 8000, 96000};
    std::mt19937 rng(99);
    auto pick = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(rng); };
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    Buffer in(2 * 1024), out(2 * 1024);
    bool previousBad = false;
    for (int call = 0; call < 3000; ++call) {
        switch (pick(6)) {
            case 0: eq.low = wild[pick(std::size(wild))]; break;
            case 1: eq.mid = wild[pick(std::size(wild))]; break;
            case 2: eq.high = wild[pick(std::size(wild))]; break;
            case 3: eq.enabled = !eq.enabled; break;
            case 4: eq.samplerate = rates[pick(std::size(rates))]; break;
            default: break;
        }
        const uint32_t n = 1 + uint32_t(pick(1024));
        std::uniform_real_distribution<float> level(-4.0f, 4.0f);
        for (uint32_t i = 0; i < 2 * n; ++i) in[i] = level(rng);
        const bool bad = pick(20) == 0;
        if (bad) {
            const float broken[] = {nan, inf, -inf, 1e30f, -3e38f, FLT_MAX, 1e-42f};
            for (int j = 0; j < 3; ++j) in[pick(2 * n)] = broken[pick(std::size(broken))];
        }
        if (eq.process(in.data(), out.data(), n) && !bad) {
            ASSERT_TRUE(allFinite(out.data(), 2 * n))
                << "call " << call << (previousBad ? " after a bad block" : "");
        }
        previousBad = bad;
    }
}

// A broken sample anywhere in a block, the last frame included (which the filters
// keep as history), and blocks whose length is not a multiple of four.
TEST(ThreeBandEQ, BrokenSampleSpoilsOnlyItsOwnBlock) {
    const float broken[] = {nan, inf, -inf, -3e38f, FLT_MAX, 1e30f};
    for (uint32_t length : {512u, 331u, 7u}) {
        for (float value : broken) {
            for (uint32_t where : {0u, length / 2, length - 1}) {
                ThreeBandEQ eq(rate);
                eq.enabled = true;
                eq.low = 8.0f, eq.mid = 0.0f, eq.high = 8.0f;
                Buffer in = noiseStereo(length, 0.5f, 18), out(in.size());
                for (int k = 0; k < 8; ++k) eq.process(in.data(), out.data(), length);
                in[2 * where] = value;
                in[2 * where + 1] = -value;
                EXPECT_TRUE(eq.process(in.data(), out.data(), length));
                for (int k = 0; k < 3; ++k) {
                    const Buffer clean = noiseStereo(length, 0.5f, 19 + k);
                    EXPECT_TRUE(eq.process(clean.data(), out.data(), length));
                    EXPECT_TRUE(allFinite(out.data(), out.size()))
                        << value << " at frame " << where << " of " << length << ", clean call " << k;
                }
                // A whole block of it, too.
                std::fill(in.begin(), in.end(), value);
                eq.process(in.data(), out.data(), length);
                const Buffer clean = noiseStereo(length, 0.5f, 23);
                eq.process(clean.data(), out.data(), length);
                EXPECT_TRUE(allFinite(out.data(), out.size())) << "a block of " << value;
            }
        }
    }
    // With every band flat nothing is on: a broken block is not touched either.
    ThreeBandEQ flat(rate);
    flat.enabled = true;
    Buffer in = noiseStereo(64, 0.5f, 24), out(in.size(), sentinel);
    in[5] = nan;
    EXPECT_FALSE(flat.process(in.data(), out.data(), 64));
    EXPECT_EQ(out, Buffer(in.size(), sentinel));
}

TEST(ThreeBandEQ, ExtremeSampleRatesNeitherCrashNorHang) {
    const uint32_t rates[] = {0u, 1u, 199u, 8000u, 384000u, 4294967295u};
    const float settings[][3] = {{2.0f, 0.5f, 2.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 8.0f, 0.0f}};
    const Buffer in = noiseStereo(1024, 0.5f, 16);
    for (uint32_t sr : rates) {
        for (const auto& g : settings) {
            ThreeBandEQ eq(sr);
            eq.enabled = true;
            eq.low = g[0], eq.mid = g[1], eq.high = g[2];
            Buffer out(in.size());
            for (int call = 0; call < 8; ++call) {
                EXPECT_TRUE(eq.process(in.data(), out.data(), 1024)) << sr;
                // Every design is stable at a rate a band can be placed at.
                if (sr >= 199u) {
                    EXPECT_TRUE(allFinite(out.data(), out.size())) << sr << " call " << call;
                }
            }
            // Back to a usual rate: the block of the change crossfades from the old
            // design; the next one is clean.
            eq.samplerate = 44100u;
            EXPECT_TRUE(eq.process(in.data(), out.data(), 1024));
            EXPECT_TRUE(eq.process(in.data(), out.data(), 1024));
            EXPECT_TRUE(allFinite(out.data(), out.size())) << "after " << sr;
        }
    }
}

// ---- Threads -----------------------------------------------------------------------------------

TEST(ThreeBandEQConcurrency, ControlWritesGainsAndEnabledWhileProcessing) {
    ThreeBandEQ eq(rate);
    eq.enabled = true;
    std::atomic<bool> done{false};
    std::thread control([&] {
        std::mt19937 rng(3);
        const float values[] = {0.0f, 0.5f, 1.0f, 2.0f, 8.0f, 10.0f, nan};
        std::uniform_int_distribution<int> which(0, 3);
        std::uniform_int_distribution<size_t> value(0, std::size(values) - 1);
        while (!done.load(std::memory_order_acquire)) {
            switch (which(rng)) {
                case 0: eq.low = values[value(rng)]; break;
                case 1: eq.mid = values[value(rng)]; break;
                case 2: eq.high = values[value(rng)]; break;
                default: eq.enabled = !eq.enabled; break;
            }
            std::this_thread::yield();
        }
    });
    const Buffer in = noiseStereo(512, 1.0f, 17);
    Buffer out(in.size());
    bool finite = true;
    for (int call = 0; call < 3000; ++call) {
        const uint32_t n = 4 + 4 * uint32_t(call % 128);
        if (eq.process(in.data(), out.data(), n)) finite = finite && allFinite(out.data(), 2 * n);
    }
    done.store(true, std::memory_order_release);
    control.join();
    EXPECT_TRUE(finite);
}

}  // namespace
}  // namespace Quarrytone
