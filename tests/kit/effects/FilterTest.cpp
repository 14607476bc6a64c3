#include "kit/effects/Filter.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/effects/FilterInternal.h"
#include "kit/foundation/SampleUtilities.h"
#include "support/AllocationCounter.h"
#include "support/TestPaths.h"
#include "tests/kit/effects/EffectTestSupport.h"

using namespace Quarrytone;

namespace {

using Buffer = std::vector<float>;

Buffer noise(uint32_t floats, uint32_t seed, float amplitude = 0.5f) {
    return effect_test::noiseSamples(floats, amplitude, seed);
}

std::unique_ptr<Filter> makeFilter(FilterType type, uint32_t rate) {
    return std::make_unique<Filter>(type, rate);
}

// Enables the filter and runs one block of silence through the fade-in, so that it
// is On with a cleared history and its current design in use.
void switchOnQuietly(Filter& f, bool mono = false) {
    f.enabled = true;
    Buffer zeros(64, 0.0f);
    if (mono)
        ASSERT_TRUE(f.processMono(zeros.data(), zeros.data(), 64));
    else
        ASSERT_TRUE(f.process(zeros.data(), zeros.data(), 32));
}

Buffer run(Filter& f, const Buffer& in, bool mono = false) {
    Buffer out(in.size(), -77.0f);
    const uint32_t frames = static_cast<uint32_t>(mono ? in.size() : in.size() / 2);
    EXPECT_TRUE(mono ? f.processMono(in.data(), out.data(), frames)
                     : f.process(in.data(), out.data(), frames));
    return out;
}

void expectBitEqual(const Buffer& a, const Buffer& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0)
            << "at " << i << ": " << a[i] << " vs " << b[i];
}

double maxAbsDifference(const Buffer& a, const Buffer& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
    return m;
}

// ---- Designs against the cookbook formulas computed with numpy ----------------

struct Reference {
    double b[3];
    double a[2];  // usual sign: y = b.x - a1 y' - a2 y''
    double dc, nyquist, centre;
};

bool haveNumpy() {
    return qt::test::runCommand("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

std::vector<Reference> pythonReference(const std::vector<std::string>& cases) {
    std::string command =
        "/usr/bin/python3 " + (qt::test::sourceDir() / "tests/kit/effects/filter_reference.py").string();
    for (const std::string& c : cases) command += " " + c;
    std::string output;
    EXPECT_EQ(qt::test::runCommand(command, &output), 0);
    std::vector<Reference> refs;
    std::istringstream lines(output);
    Reference r{};
    while (lines >> r.b[0] >> r.b[1] >> r.b[2] >> r.a[0] >> r.a[1] >> r.dc >> r.nyquist >> r.centre)
        refs.push_back(r);
    EXPECT_EQ(refs.size(), cases.size());
    return refs;
}

// Amplitude of the steady-state response to a full-scale tone at `hz` (0 for DC,
// rate / 2 for Nyquist), from a least-squares fit over the last quarter second.
double measuredGain(Filter& f, uint32_t rate, double hz) {
    const uint32_t frames = rate;  // one second
    Buffer in(2 * frames);
    for (uint32_t n = 0; n < frames; ++n) {
        double x;
        if (hz == 0.0)
            x = 1.0;
        else if (2.0 * hz == rate)
            x = (n & 1) ? -1.0 : 1.0;
        else
            x = std::sin(2.0 * M_PI * hz * n / rate);
        in[2 * n] = in[2 * n + 1] = static_cast<float>(x);
    }
    Buffer out(in.size());
    for (uint32_t done = 0; done < frames; done += 512) {
        const uint32_t n = std::min<uint32_t>(512, frames - done);
        EXPECT_TRUE(f.process(in.data() + 2 * done, out.data() + 2 * done, n));
    }
    const uint32_t start = frames - frames / 4;
    if (hz == 0.0 || 2.0 * hz == rate) {
        double sum = 0.0;
        for (uint32_t n = start; n < frames; ++n) sum += out[2 * n] * in[2 * n];
        return std::fabs(sum / (frames - start));
    }
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (uint32_t n = start; n < frames; ++n) {
        const double s = std::sin(2.0 * M_PI * hz * n / rate), c = std::cos(2.0 * M_PI * hz * n / rate);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += out[2 * n] * s;
        yc += out[2 * n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    return std::hypot(a, b);
}

struct DesignCase {
    FilterType type;
    uint32_t rate;
    float frequency, gain, resonance, width, slope;  // as written into the fields
    // The clamped values the design must use (what python gets).
    float designFrequency, designResonance;
    bool measure;  // tones settle within a second
};

const DesignCase designCases[] = {
    {LowPass, 44100, 1000, 0, 0.5f, 1, 0.001f, 1000, 0.5f, true},
    {LowPass, 48000, 20000, 0, 0.0707f, 1, 0.001f, 20000, 0.0707f, false},
    {HighPass, 48000, 200, 0, 0.0707f, 1, 0.001f, 200, 0.0707f, true},
    {HighPass, 44100, 0.5f, 0, -2000, 1, 0.001f, 0.5f, 0.01f, false},
    {BandPass, 48000, 1000, 0, 1, 0.4f, 0.001f, 1000, 1, true},
    {BandPass, 44100, 5000, 0, 1, 3, 0.001f, 5000, 1, true},
    {Notch, 48000, 1000, 0, 1, 0.4f, 0.001f, 1000, 1, true},
    {LowShelf, 44100, 200, -6, 1, 1, 1, 200, 1, true},
    {LowShelf, 48000, 300, 12, 1, 1, 0.3f, 300, 1, true},
    {LowShelf, 48000, 300, 0, 1, 1, 1, 300, 1, true},
    {HighShelf, 48000, 5000, 12, 1, 1, 0.5f, 5000, 1, true},
    {HighShelf, 44100, 8000, -20, 1, 1, 1, 8000, 1, true},
    {HighShelf, 44100, 8000, 0, 1, 1, 1, 8000, 1, true},
    {Peaking, 48000, 1200, 12, 1, 4, 0.001f, 1200, 1, true},
    {Peaking, 44100, 3000, -30, 1, 0.4f, 0.001f, 3000, 1, true},
    {Peaking, 44100, 3000, 0, 1, 0.4f, 0.001f, 3000, 1, true},
};

std::unique_ptr<Filter> designedFilter(const DesignCase& c) {
    auto f = makeFilter(c.type, c.rate);
    f->frequency = c.frequency;
    f->gain = c.gain;
    f->resonance = c.resonance;
    f->octaveWidth = c.width;
    f->slope = c.slope;
    return f;
}

TEST(FilterDesign, SevenDesignsMatchTheCookbookInDouble) {
    if (!haveNumpy()) GTEST_SKIP() << "python3 with numpy is not installed";
    std::vector<std::string> cases;
    for (const DesignCase& c : designCases) {
        char line[200];
        std::snprintf(line, sizeof line, "%d,%u,%.9g,%.9g,%.9g,%.9g,%.9g", int(c.type), c.rate,
                      c.designFrequency, c.gain, c.designResonance, c.width, c.slope);
        cases.push_back(line);
    }
    const std::vector<Reference> refs = pythonReference(cases);
    ASSERT_EQ(refs.size(), std::size(designCases));

    for (size_t i = 0; i < refs.size(); ++i) {
        const DesignCase& c = designCases[i];
        const Reference& r = refs[i];
        SCOPED_TRACE(cases[i]);

        // Impulse response against the double recursion of the reference
        // coefficients: its first sample is b0 itself, the rest follow from all five.
        auto f = designedFilter(c);
        switchOnQuietly(*f);
        EXPECT_EQ(static_cast<float>(f->frequency), c.designFrequency);
        const uint32_t frames = 256;
        Buffer impulse(2 * frames, 0.0f);
        impulse[0] = impulse[1] = 1.0f;
        const Buffer h = run(*f, impulse);
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0, peak = 0;
        std::vector<double> expected(frames);
        for (uint32_t n = 0; n < frames; ++n) {
            const double x = n == 0 ? 1.0 : 0.0;
            const double y = r.b[0] * x + r.b[1] * x1 + r.b[2] * x2 - r.a[0] * y1 - r.a[1] * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            expected[n] = y;
            peak = std::max(peak, std::fabs(y));
        }
        EXPECT_NEAR(h[0], r.b[0], 1e-7 * std::fabs(r.b[0]) + 1e-30);
        for (uint32_t n = 0; n < frames; ++n) {
            ASSERT_NEAR(h[2 * n], expected[n], 2e-5 * peak) << "frame " << n;
            ASSERT_EQ(h[2 * n], h[2 * n + 1]);
        }

        if (!c.measure) continue;
        // Gains of the processed signal at DC, Nyquist and the design frequency.
        const double tones[3] = {0.0, c.rate / 2.0, c.designFrequency};
        const double want[3] = {r.dc, r.nyquist, r.centre};
        for (int t = 0; t < 3; ++t) {
            auto g = designedFilter(c);
            switchOnQuietly(*g);
            EXPECT_NEAR(measuredGain(*g, c.rate, tones[t]), want[t], 1e-3 * std::max(1.0, want[t]))
                << "tone " << tones[t] << " Hz";
        }
    }
}

TEST(FilterDesign, CutoffAndWidthParametersMeanWhatTheySay) {
    // Independent of the reference script: a few textbook facts of the designs.
    auto lp = makeFilter(LowPass, 48000);  // 1000 Hz, Q 5
    switchOnQuietly(*lp);
    EXPECT_NEAR(measuredGain(*lp, 48000, 1000.0), 5.0, 5e-3);
    auto peak = makeFilter(Peaking, 48000);  // 12 dB at 1000 Hz
    switchOnQuietly(*peak);
    EXPECT_NEAR(20.0 * std::log10(measuredGain(*peak, 48000, 1000.0)), 12.0, 1e-3);
    auto shelf = makeFilter(LowShelf, 44100);  // -6 dB below 1000 Hz
    switchOnQuietly(*shelf);
    EXPECT_NEAR(20.0 * std::log10(measuredGain(*shelf, 44100, 0.0)), -6.0, 1e-3);
    auto high = makeFilter(HighShelf, 44100);
    switchOnQuietly(*high);
    EXPECT_NEAR(20.0 * std::log10(measuredGain(*high, 44100, 22050.0)), -6.0, 1e-3);
}

// ---- Kernels ----------------------------------------------------------------------

// Direct-form recursion in double of y = b0 x + b1 x' + b2 x'' + c1 y' + c2 y''.
Buffer directForm(const float k[5], const Buffer& in, int channels) {
    Buffer out(in.size());
    for (int ch = 0; ch < channels; ++ch) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (size_t i = ch; i < in.size(); i += channels) {
            const double x = in[i];
            const double y = k[0] * x + k[1] * x1 + k[2] * x2 + k[3] * y1 + k[4] * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            out[i] = static_cast<float>(y);
        }
    }
    return out;
}

TEST(FilterKernel, BlockMatrixEqualsTheDirectRecursionForAnyBlockSplit) {
    const float k[5] = {0.2f, -0.31f, 0.17f, 1.6f, -0.81f};  // resonant, stable
    const Buffer in = noise(2 * 4099, 5);
    const Buffer reference = directForm(k, in, 2);
    double peak = 0;
    for (float v : reference) peak = std::max(peak, double(std::fabs(v)));

    for (int mono = 0; mono < 2; ++mono) {
        // Whole block, and blocks of 1..9 frames so that every mix of the block
        // kernel and the per-frame kernel is seen.
        const Buffer source = mono ? Buffer(in.begin(), in.begin() + 4099) : in;
        const Buffer want = mono ? directForm(k, source, 1) : reference;
        for (uint32_t block : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u}) {
            SCOPED_TRACE(testing::Message() << (mono ? "mono" : "stereo") << " block " << block);
            auto f = makeFilter(Custom, 48000);
            f->frequency = 0.0f;  // Custom with frequency 0: no crossfade per call
            f->assignCoefficients(k[0], k[1], k[2], k[3], k[4]);
            switchOnQuietly(*f, mono);
            Buffer out(source.size());
            const uint32_t frames = uint32_t(mono ? source.size() : source.size() / 2);
            const uint32_t step = block == 0 ? frames : block;
            for (uint32_t done = 0; done < frames; done += step) {
                const uint32_t n = std::min(step, frames - done);
                const uint32_t at = mono ? done : 2 * done;
                ASSERT_TRUE(mono ? f->processMono(source.data() + at, out.data() + at, n)
                                 : f->process(source.data() + at, out.data() + at, n));
            }
            EXPECT_LE(maxAbsDifference(out, want), 2e-5 * peak);
        }
    }
}

TEST(FilterKernel, MonoEqualsEachStereoChannelWhenTheBlockSplitsAlike) {
    auto stereo = makeFilter(Peaking, 44100);
    auto mono = makeFilter(Peaking, 44100);
    switchOnQuietly(*stereo);
    switchOnQuietly(*mono, true);
    const Buffer x = noise(512, 9);
    Buffer both(1024);
    for (int i = 0; i < 512; ++i) both[2 * i] = both[2 * i + 1] = x[i];
    const Buffer s = run(*stereo, both);
    const Buffer m = run(*mono, x, true);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(s[2 * i], m[i]);
        ASSERT_EQ(s[2 * i + 1], m[i]);
    }
}

// ---- Enable and disable fades -------------------------------------------------------

TEST(FilterSwitch, NewFilterIsOffAndLeavesTheOutputAlone) {
    auto f = makeFilter(LowPass, 44100);
    EXPECT_FALSE(f->enabled);
    EXPECT_EQ(static_cast<uint32_t>(f->samplerate), 44100u);
    const Buffer in = noise(64, 1);
    Buffer out(64, 3.0f);
    EXPECT_FALSE(f->process(in.data(), out.data(), 32));
    EXPECT_FALSE(f->processMono(in.data(), out.data(), 64));
    for (float v : out) EXPECT_EQ(v, 3.0f);
}

TEST(FilterSwitch, DefaultsPerType) {
    struct {
        FilterType type;
        float gain, resonance, width, slope;
    } const table[] = {
        {LowPass, 0, 0.5f, 1, 0.001f},   {HighPass, 0, 0.5f, 1, 0.001f},
        {BandPass, 0, 1, 0.4f, 0.001f},  {Notch, 0, 1, 0.4f, 0.001f},
        {LowShelf, -6, 1, 1, 1},         {HighShelf, -6, 1, 1, 1},
        {Peaking, 12, 1, 0.4f, 0.001f},  {Custom, 0, 1, 1, 0.001f},
    };
    for (const auto& row : table) {
        Filter f(row.type, 48000);
        EXPECT_EQ(static_cast<float>(f.frequency), 1000.0f);
        EXPECT_EQ(static_cast<float>(f.gain), row.gain);
        EXPECT_EQ(static_cast<float>(f.resonance), row.resonance);
        EXPECT_EQ(static_cast<float>(f.octaveWidth), row.width);
        EXPECT_EQ(static_cast<float>(f.slope), row.slope);
        EXPECT_EQ(static_cast<FilterType>(f.type), row.type);
    }
}

// The filtered signal from a cleared history, from a twin that is already on.
Buffer filteredFromSilence(FilterType type, uint32_t rate, const Buffer& in, bool mono = false) {
    auto twin = makeFilter(type, rate);
    switchOnQuietly(*twin, mono);
    return run(*twin, in, mono);
}

TEST(FilterSwitch, EnableFadesInOverSixteenFramesWithWeightsJOverSixteen) {
    for (int mono = 0; mono < 2; ++mono) {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        const int ch = mono ? 1 : 2;
        const Buffer in = noise(512 * ch, 2);
        const Buffer wet = filteredFromSilence(LowPass, 44100, in, mono);
        auto f = makeFilter(LowPass, 44100);
        // Some earlier signal while on, so that the history is not empty.
        switchOnQuietly(*f, mono);
        run(*f, noise(100 * ch, 3), mono);
        f->enabled = false;
        run(*f, noise(100 * ch, 4), mono);
        f->enabled = true;
        const Buffer out = run(*f, in, mono);
        for (int j = 0; j < 512; ++j)
            for (int c = 0; c < ch; ++c) {
                const int k = j * ch + c;
                const float g = j < 16 ? j / 16.0f : 1.0f;
                const float want = j < 16 ? wet[k] * g + in[k] * (1.0f - g) : wet[k];
                ASSERT_EQ(out[k], want) << "frame " << j;
            }
        // The next block is fully filtered.
        const Buffer next = noise(64 * ch, 5);
        auto twin = makeFilter(LowPass, 44100);
        switchOnQuietly(*twin, mono);
        run(*twin, in, mono);
        expectBitEqual(run(*f, next, mono), run(*twin, next, mono));
    }
}

// Two filters of one design, on, that have run `before`: the same history.
std::pair<std::unique_ptr<Filter>, std::unique_ptr<Filter>> runningTwins(FilterType type, uint32_t rate,
                                                                         const Buffer& before, bool mono) {
    auto a = makeFilter(type, rate), b = makeFilter(type, rate);
    for (Filter* f : {a.get(), b.get()}) {
        switchOnQuietly(*f, mono);
        run(*f, before, mono);
    }
    return {std::move(a), std::move(b)};
}

TEST(FilterSwitch, DisableFadesOutThenCopiesTheInputAndGoesOff) {
    for (uint32_t frames : {512u, 10u}) {
        for (int mono = 0; mono < 2; ++mono) {
            SCOPED_TRACE(testing::Message() << frames << (mono ? " mono" : " stereo"));
            const uint32_t ch = mono ? 1 : 2;
            const Buffer before = noise(300 * ch, 6);
            const Buffer in = noise(frames * ch, 7);
            auto [f, twin] = runningTwins(Peaking, 48000, before, mono);
            const Buffer wet = run(*twin, in, mono);
            f->enabled = false;
            const Buffer out = run(*f, in, mono);
            const uint32_t fade = std::min(frames, 16u);
            const float step = 1.0f / fade;
            float g = 1.0f;
            for (uint32_t j = 0; j < frames; ++j) {
                for (uint32_t c = 0; c < ch; ++c) {
                    const uint32_t k = j * ch + c;
                    const float want = j < fade ? wet[k] * g + in[k] * (1.0f - g) : in[k];
                    ASSERT_EQ(out[k], want) << "frame " << j;
                }
                if (j < fade && frames == 512) {
                    EXPECT_EQ(g, 1.0f - j / 16.0f);
                }
                g = g - step;
            }
            Buffer untouched(in.size(), 9.0f);
            EXPECT_FALSE(mono ? f->processMono(in.data(), untouched.data(), frames)
                              : f->process(in.data(), untouched.data(), frames));
            for (float v : untouched) ASSERT_EQ(v, 9.0f);
        }
    }
}

TEST(FilterSwitch, TogglesBetweenCallsAndMissingArguments) {
    const Buffer in = noise(128, 8);
    // Enabled then disabled before a block: still off, no fade.
    auto f = makeFilter(HighPass, 48000);
    f->enabled = true;
    f->enabled = false;
    Buffer out(128, 1.0f);
    EXPECT_FALSE(f->process(in.data(), out.data(), 64));
    // Enabled, a call with missing arguments takes the switch step (SwitchingOn),
    // then disabled: SwitchingOn goes straight to Off.
    f->enabled = true;
    EXPECT_FALSE(f->process(nullptr, out.data(), 64));
    EXPECT_FALSE(f->process(in.data(), nullptr, 64));
    EXPECT_FALSE(f->process(in.data(), out.data(), 0));
    EXPECT_FALSE(f->processMono(nullptr, out.data(), 64));
    for (float v : out) ASSERT_EQ(v, 1.0f);
    f->enabled = false;
    EXPECT_FALSE(f->process(in.data(), out.data(), 64));
    // On, then disabled and enabled again between two calls: no fade at all.
    switchOnQuietly(*f);
    auto twin = makeFilter(HighPass, 48000);
    switchOnQuietly(*twin);
    f->enabled = false;
    f->enabled = true;
    expectBitEqual(run(*f, in), run(*twin, in));
    // Disabled, a call with a null input (SwitchingOff), re-enabled: On again
    // without a fade-out block.
    f->enabled = false;
    EXPECT_FALSE(f->process(nullptr, out.data(), 64));
    f->enabled = true;
    expectBitEqual(run(*f, in), run(*twin, in));
}

// ---- Parameter changes --------------------------------------------------------------

// `out` must be the crossfade from `from` to `to` across the whole block, bit for bit.
// `from` fading out and `to` fading in across the block.
Buffer crossfaded(const Buffer& from, const Buffer& to, bool mono) {
    Buffer want(from.size());
    const uint32_t frames = uint32_t(mono ? from.size() : from.size() / 2);
    if (mono)
        crossfadeMono(from.data(), to.data(), want.data(), 1, 0, 0, 1, frames);
    else
        crossfadeStereo(from.data(), to.data(), want.data(), 1, 0, 0, 1, frames);
    return want;
}

void expectCrossfade(const Buffer& out, const Buffer& from, const Buffer& to, bool mono) {
    expectBitEqual(out, crossfaded(from, to, mono));
}

TEST(FilterChange, ChangeWhileOnCrossfadesOldAndNewRunsAcrossTheBlock) {
    // Lengths below and above the crossfade piece size; mono and stereo.
    for (uint32_t frames : {512u, 5000u, 9001u}) {
        for (int mono = 0; mono < 2; ++mono) {
            SCOPED_TRACE(testing::Message() << frames << (mono ? " mono" : " stereo"));
            const uint32_t ch = mono ? 1 : 2;
            const Buffer in = noise(frames * ch, 10);
            auto f = makeFilter(LowPass, 48000);
            switchOnQuietly(*f, mono);
            // The old design from silence, and the new one from silence.
            const Buffer oldRun = filteredFromSilence(LowPass, 48000, in, mono);
            auto fresh = makeFilter(LowPass, 48000);
            fresh->frequency = 3000.0f;
            fresh->resonance = 0.1f;
            switchOnQuietly(*fresh, mono);
            const Buffer newRun = run(*fresh, in, mono);

            f->frequency = 3000.0f;
            f->resonance = 0.1f;
            expectCrossfade(run(*f, in, mono), oldRun, newRun, mono);
            // Afterwards only the new coefficients, with the history of the new run.
            const Buffer next = noise(100 * ch, 11);
            expectBitEqual(run(*f, next, mono), run(*fresh, next, mono));
        }
    }
}

TEST(FilterChange, ChangesWhileOffAreTakenUpAtOnceWithoutCrossfade) {
    auto f = makeFilter(BandPass, 44100);
    const Buffer in = noise(256, 12);
    Buffer out(256);
    EXPECT_FALSE(f->process(in.data(), out.data(), 128));
    f->frequency = 2500.0f;
    EXPECT_FALSE(f->process(in.data(), out.data(), 128));
    auto twin = makeFilter(BandPass, 44100);
    twin->frequency = 2500.0f;
    switchOnQuietly(*f);
    switchOnQuietly(*twin);
    expectBitEqual(run(*f, in), run(*twin, in));
}

TEST(FilterChange, ChangeDuringTheFadeInIsTakenUpWithoutCrossfade) {
    auto f = makeFilter(Notch, 48000);
    const Buffer in = noise(512, 13);
    Buffer out(512);
    EXPECT_FALSE(f->process(in.data(), out.data(), 256));  // designs 1000 Hz while off
    f->frequency = 4000.0f;
    f->enabled = true;
    const Buffer faded = run(*f, in);
    const Buffer wet = [&] {
        auto twin = makeFilter(Notch, 48000);
        twin->frequency = 4000.0f;
        switchOnQuietly(*twin);
        return run(*twin, in);
    }();
    for (int k = 32; k < 512; ++k) ASSERT_EQ(faded[k], wet[k]);
}

TEST(FilterChange, SampleRateChangeRedesigns) {
    auto f = makeFilter(LowPass, 44100);
    auto twin = makeFilter(LowPass, 96000);
    switchOnQuietly(*twin);
    f->frequency = 30000.0f;
    switchOnQuietly(*f);
    EXPECT_EQ(static_cast<float>(f->frequency), 22049.0f);
    f->samplerate = 96000u;
    f->frequency = 1000.0f;
    f->enabled = false;
    Buffer dummy(64);
    f->process(dummy.data(), dummy.data(), 32);  // fade-out block takes up the redesign
    EXPECT_FALSE(f->process(dummy.data(), dummy.data(), 32));
    switchOnQuietly(*f);
    const Buffer in = noise(256, 14);
    expectBitEqual(run(*f, in), run(*twin, in));
}

// A change into a design far from the old one (here within 2 % of the rate
// below Nyquist) starts the new coefficients on the recent input: the block is
// the crossfade from the old coefficients (going on with their history) to the
// new design as it would have run since the filter was switched on, and the
// filter then goes on as that run does. The new design's poles fall by 60 dB
// in 131 frames, and the filter has run 132 since it was switched on (mono:
// 64 samples and 68), so that run is all of it. Long blocks (crossfaded in
// pieces) and mono alike.
TEST(FilterChange, ChangeIntoAFarDesignStartsItOnTheRecentInput) {
    for (uint32_t frames : {512u, 5000u}) {
        for (int mono = 0; mono < 2; ++mono) {
            SCOPED_TRACE(testing::Message() << frames << (mono ? " mono" : " stereo"));
            const uint32_t ch = mono ? 1 : 2;
            const Buffer before = noise(mono ? 68 : 200, 15), in = noise(frames * ch, 16), next = noise(100 * ch, 17);
            auto [f, old] = runningTwins(HighShelf, 48000, before, mono);
            auto fresh = makeFilter(HighShelf, 48000);
            fresh->frequency = 23520.0f;  // 0.49 x rate
            switchOnQuietly(*fresh, mono);
            run(*fresh, before, mono);

            f->frequency = 23520.0f;
            const Buffer out = run(*f, in, mono);
            expectCrossfade(out, run(*old, in, mono), run(*fresh, in, mono), mono);
            expectBitEqual(run(*f, next, mono), run(*fresh, next, mono));
        }
    }
}

// The recent input a far change starts the new design on is the last 16384
// stereo frames (32768 mono samples), also after one call longer than that;
// a design that needs longer starts on those. A resonant low-pass at 20 Hz
// (its poles fall by 60 dB in a second) after one at 5 kHz, on a call of
// 40000 frames: the new side of the crossfade is a run of the new design from
// rest on the last frames kept.
TEST(FilterChange, FarChangeStartsOnTheLastFramesTheFilterKeeps) {
    for (int mono = 0; mono < 2; ++mono) {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        const uint32_t ch = mono ? 1 : 2, kept = 32768 / ch;
        const Buffer before = noise(40000 * ch, 18), in = noise(512 * ch, 19);
        auto settled = [&](float hz) {
            auto g = makeFilter(LowPass, 48000);
            g->frequency = hz;
            g->resonance = 1.0f;
            switchOnQuietly(*g, mono);
            return g;
        };
        auto f = settled(5000.0f), old = settled(5000.0f), fresh = settled(20.0f);
        run(*f, before, mono);
        run(*old, before, mono);
        run(*fresh, Buffer(before.end() - kept * ch, before.end()), mono);

        f->frequency = 20.0f;
        const Buffer out = run(*f, in, mono), want = crossfaded(run(*old, in, mono), run(*fresh, in, mono), mono);
        double peak = 0.0;
        for (float v : want) peak = std::max(peak, double(std::fabs(v)));
        EXPECT_LE(maxAbsDifference(out, want), 1e-6 * peak);
    }
}

// ---- Clamps ---------------------------------------------------------------------------

enum Field { Frequency, Gain, Resonance, Width, Slope };

Param<float>& field(Filter& f, Field which) {
    switch (which) {
        case Frequency: return f.frequency;
        case Gain: return f.gain;
        case Resonance: return f.resonance;
        case Width: return f.octaveWidth;
        default: return f.slope;
    }
}

TEST(FilterClamp, ChangedValuesAreClampedAndWrittenBack) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        FilterType type;
        uint32_t rate;
        Field which;
        float value, writtenBack;
    } const table[] = {
        {LowPass, 44100, Frequency, 30000, 22049},
        {LowPass, 48000, Frequency, 30000, 23999},
        {HighPass, 96000, Frequency, 1e9f, 47999},
        {LowPass, 44100, Frequency, 0.5f, 1},
        {Peaking, 44100, Frequency, -5, 1},
        {BandPass, 48000, Frequency, 24000, 23999},
        {LowShelf, 44100, Frequency, 0, 1},
        {LowPass, 44100, Resonance, 5, 1},
        {HighPass, 44100, Resonance, 0.001f, 0.01f},
        {LowPass, 44100, Resonance, -2000, 0.01f},
        {Notch, 44100, Width, 10, 5},
        {BandPass, 44100, Width, 0.01f, 0.05f},
        {Peaking, 44100, Width, inf, inf},  // not finite: no design, nothing written
        {Peaking, 44100, Gain, 40, 24},
        {HighShelf, 44100, Gain, -100, -96},
        {LowShelf, 44100, Slope, 0, 0.001f},
        {HighShelf, 44100, Slope, 3, 1},
        // Fields a design does not use are never touched.
        {LowPass, 44100, Gain, 100, 100},
        {Notch, 44100, Resonance, 7, 7},
        {Peaking, 44100, Slope, -4, -4},
        {Custom, 44100, Frequency, 1e9f, 1e9f},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << "type " << int(row.type) << " field " << int(row.which)
                                        << " value " << row.value);
        Filter f(row.type, row.rate);
        field(f, row.which) = row.value;
        Buffer block(64);
        EXPECT_FALSE(f.process(block.data(), block.data(), 32));  // off still designs
        EXPECT_EQ(static_cast<float>(field(f, row.which)), row.writtenBack);
    }
}

TEST(FilterClamp, LowFrequencyModeLastsForOneDesign) {
    Filter f(HighPass, 44100);
    f.resonance = -2000.0f;
    f.frequency = 0.005f;
    Buffer block(64);
    f.process(block.data(), block.data(), 32);
    EXPECT_EQ(static_cast<float>(f.frequency), 0.01f);
    EXPECT_EQ(static_cast<float>(f.resonance), 0.01f);
    f.frequency = 0.005f;
    f.process(block.data(), block.data(), 32);
    EXPECT_EQ(static_cast<float>(f.frequency), 1.0f);
}

TEST(FilterClamp, NonFiniteParametersAreIgnored) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        FilterType type;
        Field which;
    } const table[] = {{LowPass, Frequency}, {HighPass, Resonance}, {Notch, Width},
                       {LowShelf, Gain},     {HighShelf, Slope},    {Peaking, Gain}};
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << "type " << int(row.type) << " field " << int(row.which));
        auto f = makeFilter(row.type, 48000);
        auto twin = makeFilter(row.type, 48000);
        switchOnQuietly(*f);
        switchOnQuietly(*twin);
        const float before = field(*f, row.which);
        field(*f, row.which) = nan;
        // Another parameter changes too: the design still does nothing.
        f->frequency = row.which == Frequency ? nan : 5000.0f;
        for (int block = 0; block < 3; ++block) {
            const Buffer in = noise(512, 20 + block);
            const Buffer out = run(*f, in);
            const Buffer want = run(*twin, in);
            // Every call counts as a change and crossfades two identical sets.
            EXPECT_LE(maxAbsDifference(out, want), 1e-6);
            for (float v : out) ASSERT_TRUE(std::isfinite(v));
        }
        EXPECT_TRUE(std::isnan(static_cast<float>(field(*f, row.which))));
        // Writing the previous values back ends the changes: bit-equal again.
        field(*f, row.which) = before;
        f->frequency = 1000.0f;
        const Buffer in = noise(512, 30);
        expectBitEqual(run(*f, in), run(*twin, in));
    }
}

// ---- Custom coefficients ------------------------------------------------------------

TEST(FilterCustom, AssignedCoefficientsComeInWithAOneBlockCrossfade) {
    const float k[5] = {0.5f, 0.25f, 0.0f, 0.3f, 0.0f};
    auto f = makeFilter(Custom, 48000);  // frequency 1000: every call is a change
    f->assignCoefficients(k[0], k[1], k[2], k[3], k[4]);
    switchOnQuietly(*f);
    // Steady: a crossfade between identical sets each call.
    auto plain = makeFilter(Custom, 48000);
    plain->frequency = 0.0f;
    plain->assignCoefficients(k[0], k[1], k[2], k[3], k[4]);
    switchOnQuietly(*plain);
    Buffer want;
    // A short block, and one longer than the crossfade pieces.
    for (uint32_t frames : {512u, 5000u, 64u}) {
        const Buffer in = noise(2 * frames, 40 + frames);
        const Buffer steady = run(*plain, in);
        want.assign(in.size(), 0.0f);
        crossfadeStereo(steady.data(), steady.data(), want.data(), 1, 0, 0, 1, frames);
        expectBitEqual(run(*f, in), want);
    }
    want.resize(1024);

    // Identity: the next call crossfades from the old set to the identity, and the
    // call after it gives the input back (up to the crossfade's rounding).
    f->assignCoefficients(1, 0, 0, 0, 0);
    const Buffer in2 = noise(1024, 41);
    const Buffer oldRun = run(*plain, in2);
    crossfadeStereo(oldRun.data(), in2.data(), want.data(), 1, 0, 0, 1, 512);
    expectBitEqual(run(*f, in2), want);
    const Buffer in3 = noise(1024, 42);
    EXPECT_LE(maxAbsDifference(run(*f, in3), in3), 1e-7);
}

TEST(FilterCustom, CustomWithFrequencyZeroTakesCoefficientsOnlyOnTypeOrRateChange) {
    auto f = makeFilter(Custom, 48000);
    f->frequency = 0.0f;
    f->assignCoefficients(2, 0, 0, 0, 0);
    switchOnQuietly(*f);  // first call: a change; takes up the set
    const Buffer in = noise(64, 43);
    Buffer twice(in.size());
    for (size_t i = 0; i < in.size(); ++i) twice[i] = 2.0f * in[i];
    expectBitEqual(run(*f, in), twice);
    f->assignCoefficients(3, 0, 0, 0, 0);  // pending only
    expectBitEqual(run(*f, in), twice);
    f->samplerate = 44100u;  // a change: crossfade 2x -> 3x
    Buffer thrice(in.size()), want(in.size());
    for (size_t i = 0; i < in.size(); ++i) thrice[i] = 3.0f * in[i];
    crossfadeStereo(twice.data(), thrice.data(), want.data(), 1, 0, 0, 1, 32);
    expectBitEqual(run(*f, in), want);
    expectBitEqual(run(*f, in), thrice);
}

TEST(FilterCustom, TypesOutsideTheDesignsRunAsCustom) {
    for (int32_t t : {7, -1, 300, 256, 262}) {
        SCOPED_TRACE(t);
        auto f = makeFilter(static_cast<FilterType>(t), 48000);
        f->assignCoefficients(1, 0, 0, 0, 0);
        switchOnQuietly(*f);
        const Buffer in = noise(512, 44);
        run(*f, in);
        EXPECT_LE(maxAbsDifference(run(*f, in), in), 1e-7);
        EXPECT_EQ(static_cast<float>(f->frequency), 1000.0f);  // no design wrote it
    }
}

// ---- Robustness -----------------------------------------------------------------------

TEST(FilterRobustness, NonFiniteHistoryIsClearedAfterTheBlockKernel) {
    auto f = makeFilter(Peaking, 48000);
    switchOnQuietly(*f);
    Buffer bad = noise(1024, 50);
    bad[201] = std::numeric_limits<float>::quiet_NaN();
    bad[300] = std::numeric_limits<float>::infinity();
    // The last two frames too, so that the input history is not finite either.
    for (int i = 1020; i < 1024; ++i) bad[i] = std::numeric_limits<float>::infinity();
    const Buffer out = run(*f, bad);
    EXPECT_TRUE(std::isnan(out[1019]));  // the block itself carries the damage
    EXPECT_TRUE(std::isnan(out[1018]));
    // Every history value is cleared, so the next block starts from silence.
    const Buffer in = noise(1024, 51);
    expectBitEqual(run(*f, in), filteredFromSilence(Peaking, 48000, in));
}

TEST(FilterRobustness, OverflowingCustomFilterRecoversOnTheNextCall) {
    auto f = makeFilter(Custom, 48000);
    f->frequency = 0.0f;
    f->assignCoefficients(1, 0, 0, 2.5f, 0);  // unstable: grows 2.5x per frame
    switchOnQuietly(*f);
    const Buffer in(2 * 256, 1.0f);
    const Buffer out = run(*f, in);
    EXPECT_FALSE(std::isfinite(out.back()));
    const Buffer small(2 * 4, 1.0f);
    const Buffer again = run(*f, small);
    EXPECT_EQ(again[0], 1.0f);  // from a cleared history: y = x
    EXPECT_EQ(again[2], 3.5f);
}

TEST(FilterRobustness, DegenerateSampleRatesNeverFail) {
    // Sample rates at which the frequency cap wraps around or the designs leave
    // their range: the coefficients that are not finite in float become 0.
    for (uint32_t rate : {0u, 1u, 2u, 3u, 7u, 50u, 4294967295u}) {
        for (int t = 0; t < 8; ++t) {
            for (float hz : {0.01f, 1.0f, 3.0f, 1e6f, 4e9f}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, type " << t << ", " << hz);
                auto f = makeFilter(static_cast<FilterType>(t), rate);
                f->frequency = hz;
                f->resonance = t == 0 ? -2000.0f : 0.01f;
                f->enabled = true;
                Buffer buf = noise(2 * 64, 55);
                EXPECT_TRUE(f->process(buf.data(), buf.data(), 64));
                EXPECT_TRUE(f->process(buf.data(), buf.data(), 64));
            }
        }
    }
}

TEST(FilterRobustness, RatesBelowFourHertzKeepTheDesignInForce) {
    // At 1 Hz the cap wraps round and the designs would be unstable: a run there
    // must not leave the filter ringing once the stream is back at 48 kHz.
    for (int t = 0; t < 7; ++t) {
        SCOPED_TRACE(testing::Message() << "type " << t);
        auto f = makeFilter(static_cast<FilterType>(t), 48000);
        switchOnQuietly(*f);
        Buffer steady = noise(2 * 300, 7);
        run(*f, steady);
        for (uint32_t rate : {1u, 2u, 3u}) {
            f->samplerate = rate;
            Buffer out = run(*f, steady);
            for (float x : out) ASSERT_LT(std::fabs(x), 100.0f) << rate << " Hz";
        }
        f->samplerate = 48000u;
        Buffer out = run(*f, steady);
        Buffer reference = noise(2 * 300, 7);
        auto fresh = makeFilter(static_cast<FilterType>(t), 48000);
        switchOnQuietly(*fresh);
        run(*fresh, reference);
        Buffer expected = run(*fresh, reference);
        EXPECT_LT(maxAbsDifference(out, expected), 50.0) << "no ringing far above the signal";
        for (float x : out) ASSERT_LT(std::fabs(x), 100.0f);
    }
}

TEST(FilterRobustness, ABadSampleInTheLastFramesSpoilsOnlyItsOwnBlock) {
    // 7 frames: the block kernel takes 4, the per-frame kernel the last 3, where
    // the bad sample sits. The next clean block must come out finite.
    for (float bad : {std::nanf(""), INFINITY, -3e38f, 1e31f}) {
        for (bool mono : {false, true}) {
            SCOPED_TRACE(testing::Message() << bad << (mono ? " mono" : " stereo"));
            auto f = makeFilter(Peaking, 48000);
            switchOnQuietly(*f, mono);
            Buffer block = noise(14, 3);
            block[12] = bad;
            run(*f, block, mono);
            Buffer clean = noise(64, 4);
            for (float x : run(*f, clean, mono)) ASSERT_TRUE(std::isfinite(x));
        }
    }
}

TEST(FilterRobustness, InPlaceEqualsOutOfPlaceOnEveryPath) {
    for (int mono = 0; mono < 2; ++mono) {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        const uint32_t ch = mono ? 1 : 2;
        auto a = makeFilter(HighShelf, 44100);
        auto b = makeFilter(HighShelf, 44100);
        // fade in, steady, change (short and long), Custom-like repeat, fade out
        const uint32_t lengths[] = {512, 300, 512, 6000, 7, 512, 512};
        for (int step = 0; step < 7; ++step) {
            const uint32_t n = lengths[step];
            if (step == 0) a->enabled = b->enabled = true;
            if (step == 2) a->gain = b->gain = 6.0f;
            if (step == 3) a->frequency = b->frequency = 2000.0f;
            if (step == 5) a->slope = b->slope = 0.3f;
            if (step == 6) a->enabled = b->enabled = false;
            const Buffer in = noise(n * ch, 60 + step);
            Buffer separate(in.size());
            Buffer inPlace = in;
            const bool ra = mono ? a->processMono(in.data(), separate.data(), n)
                                 : a->process(in.data(), separate.data(), n);
            const bool rb = mono ? b->processMono(inPlace.data(), inPlace.data(), n)
                                 : b->process(inPlace.data(), inPlace.data(), n);
            EXPECT_TRUE(ra);
            EXPECT_EQ(ra, rb);
            expectBitEqual(separate, inPlace);
        }
    }
}

TEST(FilterRobustness, ProcessAllocatesNothing) {
    auto f = makeFilter(LowPass, 48000);
    auto custom = makeFilter(Custom, 48000);
    custom->assignCoefficients(0.5f, 0.1f, 0, 0.2f, 0);
    Buffer buf = noise(2 * 10000, 70);
    qt::test::AllocationScope scope;
    f->process(buf.data(), buf.data(), 512);  // off: designs
    f->enabled = true;
    f->process(buf.data(), buf.data(), 512);  // fade in
    f->process(buf.data(), buf.data(), 512);  // on
    f->frequency = 2000.0f;
    f->process(buf.data(), buf.data(), 512);  // crossfade
    f->frequency = 3000.0f;
    f->process(buf.data(), buf.data(), 10000);  // long crossfade in pieces
    f->processMono(buf.data(), buf.data(), 10000);
    f->frequency = 4000.0f;
    f->processMono(buf.data(), buf.data(), 10000);
    f->frequency = 30000.0f;  // into the cap: started from rest
    f->process(buf.data(), buf.data(), 512);
    f->frequency = 23900.0f;
    f->process(buf.data(), buf.data(), 10000);
    f->frequency = 23950.0f;
    f->processMono(buf.data(), buf.data(), 512);
    f->enabled = false;
    f->process(buf.data(), buf.data(), 512);  // fade out
    custom->enabled = true;
    for (int i = 0; i < 3; ++i) custom->process(buf.data(), buf.data(), 512);
    custom->assignCoefficients(1, 0, 0, 0, 0);
    custom->process(buf.data(), buf.data(), 512);
    EXPECT_EQ(scope.count(), 0u);
}

// ---- Stability at every rate, up to the cap ----------------------------------------

const uint32_t everyRate[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000, 384000};

struct Setting {
    FilterType type;
    float gain, resonance, width, slope;
};

// Each design with the extremes of the parameters it uses, and the reverb's low
// cut (a -12 dB low shelf of slope 0.1).
const Setting extremeSettings[] = {
    {LowPass, 0, 0.01f, 1, 0.001f},    {LowPass, 0, 0.5f, 1, 0.001f},     {LowPass, 0, 1, 1, 0.001f},
    {HighPass, 0, 0.01f, 1, 0.001f},   {HighPass, 0, 0.5f, 1, 0.001f},    {HighPass, 0, 1, 1, 0.001f},
    {BandPass, 0, 1, 0.05f, 0.001f},   {BandPass, 0, 1, 0.4f, 0.001f},    {BandPass, 0, 1, 5, 0.001f},
    {Notch, 0, 1, 0.05f, 0.001f},      {Notch, 0, 1, 0.4f, 0.001f},       {Notch, 0, 1, 5, 0.001f},
    {LowShelf, -96, 1, 1, 0.001f},     {LowShelf, -96, 1, 1, 1},          {LowShelf, 24, 1, 1, 0.001f},
    {LowShelf, 24, 1, 1, 1},           {LowShelf, -12, 1, 1, 0.1f},       {HighShelf, -96, 1, 1, 0.001f},
    {HighShelf, -96, 1, 1, 1},         {HighShelf, 24, 1, 1, 0.001f},     {HighShelf, 24, 1, 1, 1},
    {HighShelf, -12, 1, 1, 0.1f},      {Peaking, -96, 1, 0.05f, 0.001f},  {Peaking, -96, 1, 5, 0.001f},
    {Peaking, 24, 1, 0.05f, 0.001f},   {Peaking, 24, 1, 5, 0.001f},
};

std::unique_ptr<Filter> settingFilter(const Setting& s, uint32_t rate, float hz) {
    auto f = makeFilter(s.type, rate);
    f->frequency = hz;
    f->gain = s.gain;
    f->resonance = s.resonance;
    f->octaveWidth = s.width;
    f->slope = s.slope;
    return f;
}

std::string describe(const Setting& s, uint32_t rate, float hz) {
    return testing::PrintToString(rate) + " Hz, type " + testing::PrintToString(int(s.type)) + " at " +
           testing::PrintToString(hz) + " Hz, gain " + testing::PrintToString(s.gain) + ", resonance " +
           testing::PrintToString(s.resonance) + ", width " + testing::PrintToString(s.width) +
           ", slope " + testing::PrintToString(s.slope);
}

class FilterAtEveryRate : public testing::TestWithParam<uint32_t> {};

// An impulse of 0.5 through each design, at the cap that the frequency clamp
// writes back, 1 Hz below it, at 0.49, 0.45 and 0.25 of the rate: four seconds
// in calls of 511 frames (both kernels), every sample finite, and the last
// second 120 dB below the peak.
TEST_P(FilterAtEveryRate, ImpulseResponsesDecayUpToTheCap) {
    const uint32_t rate = GetParam();
    const uint32_t cap = rate / 2 - 1;
    const float frequencies[] = {float(cap), float(cap - 1), 0.49f * rate, 0.45f * rate, 0.25f * rate};
    const uint32_t frames = 4 * rate, call = 511;
    Buffer block(2 * call);
    for (float hz : frequencies) {
        for (const Setting& s : extremeSettings) {
            SCOPED_TRACE(describe(s, rate, hz));
            auto f = settingFilter(s, rate, hz);
            switchOnQuietly(*f);
            double peak = 0.0, tail = 0.0;
            bool finite = true;
            for (uint32_t done = 0; done < frames; done += call) {
                const uint32_t n = std::min(call, frames - done);
                std::fill(block.begin(), block.end(), 0.0f);
                if (done == 0) block[0] = block[1] = 0.5f;
                ASSERT_TRUE(f->process(block.data(), block.data(), n));
                for (uint32_t i = 0; i < n; ++i) {
                    finite = finite && std::isfinite(block[2 * i]) && std::isfinite(block[2 * i + 1]);
                    peak = std::max(peak, double(std::fabs(block[2 * i])));
                    if (done + i >= frames - rate) tail = std::max(tail, double(std::fabs(block[2 * i])));
                }
            }
            ASSERT_TRUE(finite);
            EXPECT_GT(peak, 0.0);
            // A -96 dB shelf of slope 0.001 has a pole at 1.26e-4 times its frequency
            // (0.25 Hz at 8 kHz): that design rings for seconds in double precision too.
            const bool ringsByDesign =
                s.type == HighShelf && s.gain == -96.0f && s.slope == 0.001f && hz == 0.25f * rate;
            EXPECT_LE(tail, (ringsByDesign ? 1e-3 : 1e-6) * peak) << "peak " << peak;
        }
    }
}

// The largest pole radius of the coefficients in use: of the per-frame
// recursion (roots of z^2 - c1 z - c2) and of the block kernel's step from
// (y[-1], y[-2]) to (y3, y2), whose eigenvalues are the fourth powers.
struct PoleRadii {
    double frame, block;
};

PoleRadii poleRadii(const double* m) {
    const auto largestRoot = [](double a, double b) {
        const std::complex<double> d = std::sqrt(std::complex<double>(a * a + 4.0 * b));
        return std::max(std::abs((a + d) / 2.0), std::abs((a - d) / 2.0));
    };
    const double t11 = m[4 * 6 + 3], t12 = m[4 * 7 + 3], t21 = m[4 * 6 + 2], t22 = m[4 * 7 + 2];
    return {largestRoot(m[4 * 6], m[4 * 7]), largestRoot(t11 + t22, -(t11 * t22 - t12 * t21))};
}

// Every design, from the lowest frequency the clamp allows (1 Hz, 0.01 Hz in
// the low-frequency mode of the pass filters) to the cap: finite coefficients,
// not all zero, and every pole of both kernels strictly inside the unit circle.
TEST_P(FilterAtEveryRate, FloatPolesLieInsideTheCircleAtEveryFrequency) {
    const uint32_t rate = GetParam();
    const uint32_t cap = rate / 2 - 1;
    std::vector<Setting> settings(std::begin(extremeSettings), std::end(extremeSettings));
    settings.push_back({LowPass, 0, -2000, 1, 0.001f});
    settings.push_back({HighPass, 0, -2000, 1, 0.001f});
    for (float gain : {-40.0f, -6.0f, 0.0f, 6.0f}) {
        for (float slope : {0.1f, 0.5f}) {
            settings.push_back({LowShelf, gain, 1, 1, slope});
            settings.push_back({HighShelf, gain, 1, 1, slope});
        }
        for (float width : {1.0f, 3.0f}) settings.push_back({Peaking, gain, 1, width, 0.001f});
    }
    settings.push_back({BandPass, 0, 1, 2, 0.001f});
    settings.push_back({Notch, 0, 1, 2, 0.001f});
    Buffer zeros(8, 0.0f);
    for (const Setting& s : settings) {
        const double lowest = s.resonance < -1000.0f ? 0.01 : 1.0;
        std::vector<float> frequencies;
        for (int i = 0; i <= 120; ++i)
            frequencies.push_back(float(lowest * std::pow(cap / lowest, i / 120.0)));
        for (uint32_t below = 1; below < 10; ++below) frequencies.push_back(float(cap - below));
        for (float hz : frequencies) {
            auto f = settingFilter(s, rate, hz);
            ASSERT_FALSE(f->process(zeros.data(), zeros.data(), 4));  // off: designs and takes it up
            const double* m = FilterTestAccess::coefficientsInUse(*f);
            for (int i = 0; i < 32; ++i) ASSERT_TRUE(std::isfinite(m[i])) << describe(s, rate, hz);
            ASSERT_TRUE(m[4 * 3] != 0.0f || m[4 * 4] != 0.0f || m[4 * 5] != 0.0f) << describe(s, rate, hz);
            const PoleRadii r = poleRadii(m);
            ASSERT_LT(r.frame, 1.0) << describe(s, rate, hz);
            ASSERT_LT(r.block, 1.0) << describe(s, rate, hz);
        }
    }
}

// A change into a design at the cap while the filter runs (the reverb's low cut
// moved to its top, say) is crossfaded from the old coefficients to the new ones
// over one block, and the filter goes on with the new ones. The output must
// come back to what the new design gives on the same noise from the start:
// finite throughout, and in the sixth second no louder than that (up to the
// two filters' own rounding noise, which poles crowding z = -1 raise near
// Nyquist).
TEST_P(FilterAtEveryRate, ChangeIntoTheCapWhileRunningDiesAway) {
    const uint32_t rate = GetParam();
    const float cap = float(rate / 2 - 1);
    const Setting settings[] = {
        {LowShelf, -12, 1, 1, 0.1f}, {LowPass, 0, 0.5f, 1, 0.001f}, {HighPass, 0, 1, 1, 0.001f},
        {LowShelf, 24, 1, 1, 1},     {HighShelf, -96, 1, 1, 0.001f}, {Notch, 0, 1, 0.4f, 0.001f},
        {Peaking, 24, 1, 0.05f, 0.001f},
    };
    const uint32_t frames = 6 * rate, changeAt = rate / 2 / 512 * 512;
    const Buffer in = noise(2 * size_t(frames), 90, 0.25f);
    for (const Setting& s : settings) {
        SCOPED_TRACE(describe(s, rate, cap));
        auto atCap = settingFilter(s, rate, cap);
        auto moved = settingFilter(s, rate, 0.1f * rate);
        switchOnQuietly(*atCap);
        switchOnQuietly(*moved);
        double early = 0.0, late = 0.0, lateMoved = 0.0;
        bool finite = true;
        Buffer a(2 * 512), b(2 * 512);
        for (uint32_t done = 0; done < frames; done += 512) {
            const uint32_t n = std::min<uint32_t>(512, frames - done);
            if (done == changeAt) moved->frequency = cap;
            ASSERT_TRUE(atCap->process(in.data() + 2 * done, a.data(), n));
            ASSERT_TRUE(moved->process(in.data() + 2 * done, b.data(), n));
            finite = finite && effect_test::allFinite(b.data(), 2 * n);
            for (uint32_t i = 0; i < 2 * n; ++i) {
                if (done + i / 2 < rate) early = std::max(early, double(std::fabs(a[i])));
                if (done + i / 2 < frames - rate) continue;
                late = std::max(late, double(std::fabs(a[i])));
                lateMoved = std::max(lateMoved, double(std::fabs(b[i])));
            }
        }
        EXPECT_TRUE(finite);
        EXPECT_LE(late, 2.0 * early) << "the design at the cap on its own";
        EXPECT_LE(lateMoved, 1.1 * late);
    }
}

std::string rateName(const testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); }

INSTANTIATE_TEST_SUITE_P(Rates, FilterAtEveryRate, testing::ValuesIn(everyRate), rateName);

// ---- Knobs turned to their end ------------------------------------------------------

// Each design at the extremes of the parameters it uses.
const Setting knobEnds[] = {
    {LowPass, 0, 0.01f, 1, 0.001f},  {LowPass, 0, 1, 1, 0.001f},      {HighPass, 0, 0.01f, 1, 0.001f},
    {HighPass, 0, 1, 1, 0.001f},     {BandPass, 0, 1, 0.05f, 0.001f}, {BandPass, 0, 1, 5, 0.001f},
    {Notch, 0, 1, 0.05f, 0.001f},    {Notch, 0, 1, 5, 0.001f},        {LowShelf, -96, 1, 1, 0.001f},
    {LowShelf, -96, 1, 1, 1},        {LowShelf, 24, 1, 1, 0.001f},    {LowShelf, 24, 1, 1, 1},
    {HighShelf, -96, 1, 1, 0.001f},  {HighShelf, -96, 1, 1, 1},       {HighShelf, 24, 1, 1, 0.001f},
    {HighShelf, 24, 1, 1, 1},        {Peaking, -96, 1, 0.05f, 0.001f}, {Peaking, -96, 1, 5, 0.001f},
    {Peaking, 24, 1, 0.05f, 0.001f}, {Peaking, 24, 1, 5, 0.001f},
};

constexpr uint32_t knobCall = 512;

// How the frequency moves half a second into a run.
enum class Move {
    JumpUp,    // from 1 kHz to `to` in one call
    SweepUp,   // from 1 kHz to `to` logarithmically over one second, at every call
    JumpDown,  // from `to`, where the run starts, to 1 kHz
    Hold,      // stays at `to` throughout
};

struct MoveRun {
    double peak = 0.0;      // of the whole run (infinite when a sample is not finite)
    double lastHalf = 0.0;  // of its last half second
};

// Runs `in` (interleaved stereo) through a filter of setting `s` that is on from
// the start, in calls of 512 frames, with its frequency moved as `move` says;
// the output goes to `keep` when one is given.
MoveRun moveFrequency(const Setting& s, uint32_t rate, Move move, float to, const Buffer& in,
                      Buffer* keep = nullptr) {
    const bool startsAtTo = move == Move::JumpDown || move == Move::Hold;
    auto f = settingFilter(s, rate, startsAtTo ? to : 1000.0f);
    switchOnQuietly(*f);
    const uint32_t frames = uint32_t(in.size() / 2), changeAt = rate / 2 / knobCall * knobCall;
    MoveRun r;
    if (keep) keep->resize(in.size());
    Buffer block(2 * knobCall);
    for (uint32_t done = 0; done < frames; done += knobCall) {
        const uint32_t n = std::min(knobCall, frames - done);
        if (done == changeAt && move == Move::JumpUp) f->frequency = to;
        if (done == changeAt && move == Move::JumpDown) f->frequency = 1000.0f;
        if (move == Move::SweepUp && done >= changeAt && done < changeAt + rate) {
            const double part = std::min(1.0, double(done - changeAt + knobCall) / rate);
            f->frequency = float(1000.0 * std::pow(to / 1000.0, part));
        }
        float* out = keep ? keep->data() + 2 * done : block.data();
        EXPECT_TRUE(f->process(in.data() + 2 * done, out, n));
        for (uint32_t i = 0; i < 2 * n; ++i) {
            const double a = std::isfinite(out[i]) ? std::fabs(out[i]) : INFINITY;
            r.peak = std::max(r.peak, a);
            if (done + i / 2 >= frames - rate / 2) r.lastHalf = std::max(r.lastHalf, a);
        }
    }
    return r;
}

const char* moveName(Move m) {
    switch (m) {
        case Move::JumpUp: return "jump to the cap";
        case Move::SweepUp: return "1 s sweep to the cap";
        case Move::JumpDown: return "jump from the cap to 1 kHz";
        default: return "hold";
    }
}

class FilterKnobAtItsEnd : public testing::TestWithParam<uint32_t> {};

// White noise at 0.5 through a running filter at 1 kHz whose frequency is
// turned to the cap in one jump or in a one-second sweep: the output peak stays
// within twice what the same design shows for a jump to 0.45 x rate, for the
// same move to 0.45 x rate (a narrow band-pass swept through the middle of the
// band peaks there, wherever the sweep ends), or at the cap held still; the last
// half second stays within twice the output at the cap held still. A jump into
// the cap used to give bursts of hundreds of times the input, dying away over
// seconds.
//
// The jump back from the cap to 1 kHz stays within twice the larger of the
// two designs' outputs held still, and its last half second within twice the
// output at 1 kHz held still. (A -96 dB high shelf of slope 0.001 at 1 kHz has a
// pole at 0.13 Hz and rings for seconds by design.)
TEST_P(FilterKnobAtItsEnd, FrequencyTurnedToTheCapNeverBursts) {
    const uint32_t rate = GetParam();
    const float cap = float(rate / 2 - 1), point45 = 0.45f * rate;
    const Buffer in = noise(2 * size_t(3 * rate), 26, 0.5f);
    for (const Setting& s : knobEnds) {
        SCOPED_TRACE(describe(s, rate, cap));
        const MoveRun holdCap = moveFrequency(s, rate, Move::Hold, cap, in);
        const MoveRun jump45 = moveFrequency(s, rate, Move::JumpUp, point45, in);
        for (Move move : {Move::JumpUp, Move::SweepUp}) {
            SCOPED_TRACE(moveName(move));
            const MoveRun atCap = moveFrequency(s, rate, move, cap, in);
            const MoveRun at45 = move == Move::JumpUp ? jump45 : moveFrequency(s, rate, move, point45, in);
            EXPECT_LE(atCap.peak, 2.0 * std::max({jump45.peak, at45.peak, holdCap.peak}))
                << "jump to 0.45 x rate: " << jump45.peak << ", the same move to 0.45 x rate: " << at45.peak
                << ", held at the cap: " << holdCap.peak;
            EXPECT_LE(atCap.lastHalf, 2.0 * holdCap.lastHalf);
        }
        SCOPED_TRACE(moveName(Move::JumpDown));
        const MoveRun down = moveFrequency(s, rate, Move::JumpDown, cap, in);
        const MoveRun hold1k = moveFrequency(s, rate, Move::Hold, 1000.0f, in);
        EXPECT_LE(down.peak, 2.0 * std::max(holdCap.peak, hold1k.peak))
            << "held at the cap: " << holdCap.peak << ", at 1 kHz: " << hold1k.peak;
        const bool ringsByDesign = s.type == HighShelf && s.gain == -96.0f && s.slope == 0.001f;
        if (!ringsByDesign) {
            EXPECT_LE(down.lastHalf, 2.0 * hold1k.lastHalf);
        }
    }
}

// The other knobs turned from one end to the other while the frequency sits at
// the cap: the output peak stays within twice the larger of the two settings'
// outputs held still (a jump of a shelf's gain there gave up to 1800 times), and
// the last half second within twice the new setting's.
TEST_P(FilterKnobAtItsEnd, OtherKnobsTurnedAtTheCapNeverBurst) {
    const uint32_t rate = GetParam();
    const float cap = float(rate / 2 - 1);
    const uint32_t frames = 2 * rate, changeAt = rate / 2 / knobCall * knobCall;
    const Buffer in = noise(2 * size_t(frames), 27, 0.5f);
    const struct {
        Setting from, to;
    } jumps[] = {
        {{LowPass, 0, 0.01f, 1, 1}, {LowPass, 0, 1, 1, 1}},        {{LowPass, 0, 1, 1, 1}, {LowPass, 0, 0.01f, 1, 1}},
        {{HighPass, 0, 0.01f, 1, 1}, {HighPass, 0, 1, 1, 1}},      {{HighPass, 0, 1, 1, 1}, {HighPass, 0, 0.01f, 1, 1}},
        {{BandPass, 0, 1, 0.05f, 1}, {BandPass, 0, 1, 5, 1}},      {{BandPass, 0, 1, 5, 1}, {BandPass, 0, 1, 0.05f, 1}},
        {{Notch, 0, 1, 0.05f, 1}, {Notch, 0, 1, 5, 1}},            {{Notch, 0, 1, 5, 1}, {Notch, 0, 1, 0.05f, 1}},
        {{LowShelf, -96, 1, 1, 1}, {LowShelf, 24, 1, 1, 1}},       {{LowShelf, 24, 1, 1, 1}, {LowShelf, -96, 1, 1, 1}},
        {{LowShelf, 24, 1, 1, 0.001f}, {LowShelf, 24, 1, 1, 1}},   {{LowShelf, 24, 1, 1, 1}, {LowShelf, 24, 1, 1, 0.001f}},
        {{HighShelf, -96, 1, 1, 1}, {HighShelf, 24, 1, 1, 1}},     {{HighShelf, 24, 1, 1, 1}, {HighShelf, -96, 1, 1, 1}},
        {{HighShelf, 24, 1, 1, 0.001f}, {HighShelf, 24, 1, 1, 1}}, {{HighShelf, 24, 1, 1, 1}, {HighShelf, 24, 1, 1, 0.001f}},
        {{Peaking, -96, 1, 1, 1}, {Peaking, 24, 1, 1, 1}},         {{Peaking, 24, 1, 1, 1}, {Peaking, -96, 1, 1, 1}},
        {{Peaking, 24, 1, 0.05f, 1}, {Peaking, 24, 1, 5, 1}},      {{Peaking, 24, 1, 5, 1}, {Peaking, 24, 1, 0.05f, 1}},
    };
    for (const auto& j : jumps) {
        SCOPED_TRACE(describe(j.from, rate, cap) + " to " + describe(j.to, rate, cap));
        const MoveRun holdFrom = moveFrequency(j.from, rate, Move::Hold, cap, in);
        const MoveRun holdTo = moveFrequency(j.to, rate, Move::Hold, cap, in);
        auto f = settingFilter(j.from, rate, cap);
        switchOnQuietly(*f);
        double peak = 0.0, lastHalf = 0.0;
        Buffer out(2 * knobCall);
        for (uint32_t done = 0; done < frames; done += knobCall) {
            const uint32_t n = std::min(knobCall, frames - done);
            if (done == changeAt) {
                f->gain = j.to.gain;
                f->resonance = j.to.resonance;
                f->octaveWidth = j.to.width;
                f->slope = j.to.slope;
            }
            ASSERT_TRUE(f->process(in.data() + 2 * done, out.data(), n));
            for (uint32_t i = 0; i < 2 * n; ++i) {
                const double a = std::isfinite(out[i]) ? std::fabs(out[i]) : INFINITY;
                peak = std::max(peak, a);
                if (done + i / 2 >= frames - rate / 2) lastHalf = std::max(lastHalf, a);
            }
        }
        EXPECT_LE(peak, 2.0 * std::max(holdFrom.peak, holdTo.peak));
        EXPECT_LE(lastHalf, 2.0 * holdTo.lastHalf);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, FilterKnobAtItsEnd, testing::Values(8000u, 44100u, 48000u, 96000u, 384000u),
                         rateName);

// Changes between nearby designs (a sweep of any knob, one step per call) keep
// the history: the output is the same bit for bit as with the history always
// kept, stereo and mono. Jumps between designs far apart are the control: they
// start the new coefficients from rest.
TEST(FilterKnobAtItsEnd, ChangesBetweenNearbyDesignsKeepTheHistory) {
    using Step = std::function<void(Filter&, uint32_t call)>;
    for (uint32_t rate : {8000u, 44100u, 48000u, 384000u}) {
        const uint32_t calls = 200;
        const auto sweep = [](uint32_t c, double from, double to) {
            return float(from * std::pow(to / from, std::clamp((double(c) - 49.0) / 100.0, 0.0, 1.0)));
        };
        const struct {
            const char* what;
            Setting setting;
            float startHz;
            Step step;
            bool unchanged;
        } cases[] = {
            {"sweep to 0.47 x rate", knobEnds[1], 1000, [&](Filter& f, uint32_t c) { f.frequency = sweep(c, 1000, 0.47 * rate); }, true},
            {"sweep down to 20 Hz", knobEnds[3], 1000, [&](Filter& f, uint32_t c) { f.frequency = sweep(c, 1000, 20); }, true},
            {"shelf sweep down to 50 Hz", knobEnds[15], 1000, [&](Filter& f, uint32_t c) { f.frequency = sweep(c, 1000, 50); }, true},
            {"gain sweep", knobEnds[19], 1000,
             [&](Filter& f, uint32_t c) { f.gain = float(std::clamp((double(c) - 49.0) * 0.24 - 12.0, -12.0, 12.0)); }, true},
            {"width sweep", knobEnds[5], 1000, [&](Filter& f, uint32_t c) { f.octaveWidth = sweep(c, 0.5, 2.0); }, true},
            {"control: jump to 0.481 x rate", knobEnds[1], 1000,
             [&](Filter& f, uint32_t c) { if (c == 50) f.frequency = 0.481f * rate; }, false},
            {"control: shelf gain jump", knobEnds[15], 80, [&](Filter& f, uint32_t c) { if (c == 50) f.gain = -96.0f; }, false},
        };
        for (int mono = 0; mono < 2; ++mono) {
            const uint32_t ch = mono ? 1 : 2;
            const Buffer in = noise(calls * knobCall * ch, 28, 0.5f);
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << c.what << (mono ? ", mono" : ", stereo"));
                auto chosen = settingFilter(c.setting, rate, c.startHz);
                auto kept = settingFilter(c.setting, rate, c.startHz);
                FilterTestAccess::setChangeRule(*kept, FilterTestAccess::ChangeRule::CarryAlways);
                switchOnQuietly(*chosen, mono);
                switchOnQuietly(*kept, mono);
                Buffer a(in.size()), b(in.size());
                for (uint32_t call = 0; call < calls; ++call) {
                    c.step(*chosen, call);
                    c.step(*kept, call);
                    const size_t at = size_t(call) * knobCall * ch;
                    if (mono) {
                        ASSERT_TRUE(chosen->processMono(in.data() + at, a.data() + at, knobCall));
                        ASSERT_TRUE(kept->processMono(in.data() + at, b.data() + at, knobCall));
                    } else {
                        ASSERT_TRUE(chosen->process(in.data() + at, a.data() + at, knobCall));
                        ASSERT_TRUE(kept->process(in.data() + at, b.data() + at, knobCall));
                    }
                }
                if (c.unchanged)
                    expectBitEqual(a, b);
                else
                    EXPECT_NE(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
            }
        }
    }
}

// Near Nyquist a band's width term ran away: 0.4-octave bands at 44.1 kHz cut
// or silenced the whole signal. A band past Nyquist now stays a band there.
TEST(FilterNearNyquist, BandDesignsKeepTheirBandAt44100) {
    struct Row {
        FilterType type;
        float hz, gain;
        double toneHz, lowestDb, highestDb;
    } const rows[] = {
        {Notch, 22000, 0, 1000, -0.05, 0.05},     {Notch, 22000, 0, 10000, -0.1, 0.05},
        {Notch, 22000, 0, 22000, -300, -40},      {Notch, 21800, 0, 1000, -0.05, 0.05},
        {Notch, 21800, 0, 10000, -0.3, 0.05},     {Notch, 21800, 0, 21800, -300, -40},
        {BandPass, 21800, 0, 21800, -25, 0},      {BandPass, 21800, 0, 1000, -300, -40},
        {BandPass, 22049, 0, 22049, -40, 0},      {Peaking, 22049, 12, 1000, -0.05, 0.05},
        {Peaking, 22049, 12, 10000, -0.1, 0.1},   {Peaking, 22049, 12, 22049, 2, 12.05},
        {Peaking, 22049, -12, 1000, -0.05, 0.05}, {Peaking, 21800, 12, 21800, 11.9, 12.1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << int(row.type) << " at " << row.hz << " Hz, "
                                        << row.gain << " dB, tone " << row.toneHz << " Hz");
        auto f = makeFilter(row.type, 44100);
        f->frequency = row.hz;
        f->gain = row.gain;
        f->octaveWidth = 0.4f;
        switchOnQuietly(*f);
        const double db = 20.0 * std::log10(measuredGain(*f, 44100, row.toneHz) + 1e-300);
        EXPECT_GE(db, row.lowestDb);
        EXPECT_LE(db, row.highestDb);
    }
}

// ---- Against sox's biquad -----------------------------------------------------------

// Runs `frames` frames of `channels` interleaved channels through sox with the
// given effect, in 32-bit float; empty when sox or the files fail.
Buffer soxFiltered(const Buffer& in, int channels, uint32_t rate, const std::string& effect) {
    const auto dir = qt::test::scratchDir();
    const std::string inPath = (dir / "in.wav").string(), outPath = (dir / "out.wav").string();
    const sf_count_t frames = sf_count_t(in.size() / channels);
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(inPath.c_str(), SFM_WRITE, &info);
    if (!file) return {};
    const bool written = sf_writef_float(file, in.data(), frames) == frames;
    sf_close(file);
    if (!written) return {};
    const std::string command =
        "sox -D -V1 '" + inPath + "' -e floating-point -b 32 '" + outPath + "' " + effect;
    std::string log;
    if (qt::test::runCommand(command, &log, true) != 0) {
        ADD_FAILURE() << command << ": " << log;
        return {};
    }
    Buffer out = effect_test::readFloatFile(outPath, info);
    if (info.channels != channels || sf_count_t(out.size()) != frames * channels) return {};
    return out;
}

TEST(FilterSox, CustomCoefficientsMatchSoxBiquad) {
    if (!qt::test::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    const uint32_t rate = 48000, frames = 48000;
    const Buffer in = noise(2 * frames, 80, 0.25f);
    // A 2 kHz peaking band of +6 dB and a low shelf, both as plain coefficient sets.
    const float sets[2][5] = {{1.0405682f, -1.7848334f, 0.82089835f, 1.7848334f, -0.86146655f},
                              {0.99303146f, -1.9523949f, 0.95992476f, 1.9521156f, -0.95323556f}};
    for (const auto& k : sets) {
        char args[300];
        std::snprintf(args, sizeof args, "biquad %.9g %.9g %.9g 1 %.9g %.9g", k[0], k[1], k[2],
                      -k[3], -k[4]);
        const Buffer soxOut = soxFiltered(in, 2, rate, args);
        ASSERT_EQ(soxOut.size(), in.size()) << args;

        auto f = makeFilter(Custom, rate);
        f->frequency = 0.0f;
        f->assignCoefficients(k[0], k[1], k[2], k[3], k[4]);
        switchOnQuietly(*f);
        Buffer ours(in.size());
        for (uint32_t done = 0; done < frames; done += 512)
            ASSERT_TRUE(f->process(in.data() + 2 * done, ours.data() + 2 * done,
                                   std::min<uint32_t>(512, frames - done)));
        EXPECT_LE(maxAbsDifference(ours, soxOut), 1e-4) << args;
    }
}

// sox's name and arguments for a setting at `hz`.
std::string soxEffect(const Setting& s, double hz) {
    char text[200];
    switch (s.type) {
        case LowPass: std::snprintf(text, sizeof text, "lowpass %.9g %.9gq", hz, 10.0 * s.resonance); break;
        case HighPass: std::snprintf(text, sizeof text, "highpass %.9g %.9gq", hz, 10.0 * s.resonance); break;
        case BandPass: std::snprintf(text, sizeof text, "bandpass -c %.9g %.9go", hz, double(s.width)); break;
        case Notch: std::snprintf(text, sizeof text, "bandreject %.9g %.9go", hz, double(s.width)); break;
        case LowShelf: std::snprintf(text, sizeof text, "bass %.9g %.9g %.9gs", double(s.gain), hz, double(s.slope)); break;
        case HighShelf:
            std::snprintf(text, sizeof text, "treble %.9g %.9g %.9gs", double(s.gain), hz, double(s.slope));
            break;
        default:
            std::snprintf(text, sizeof text, "equalizer %.9g %.9go %.9g", hz, double(s.width), double(s.gain));
            break;
    }
    return text;
}

class FilterSoxNearNyquist : public testing::TestWithParam<uint32_t> {};

// sox computes the same cookbook designs in double. Near Nyquist, wherever sox's
// own filter is sound (its impulse response finite, unclipped and 120 dB down
// after three seconds), ours follows it on a signal below 0.45 x rate that fades
// in (so that it does not start the designs' ringing near Nyquist): within 1e-4
// at 0.45 and 0.49 x rate, within 1e-2 at the cap and 1 Hz below it, where
// float coefficients cannot place poles as close to z = -1 as sox's do (a
// difference of up to 1e-3 shows there 10 Hz below the cap already, where no
// design was unstable). Band designs are compared where the band's width term
// stays the cookbook's; past Nyquist sox's band widens without bound.
TEST_P(FilterSoxNearNyquist, FollowsSoxWhereSoxsFilterIsSound) {
    if (!qt::test::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    const uint32_t rate = GetParam(), cap = rate / 2 - 1;
    // Channel 0: a second of 200 tones below 0.45 x rate, faded in over 8192
    // frames, then silence; channel 1: an impulse of 0.5. Four seconds.
    const uint32_t frames = 4 * rate, signalFrames = rate;
    std::vector<double> tones(signalFrames, 0.0);
    std::mt19937 rng(81);
    std::uniform_real_distribution<double> toneHz(20.0, 0.45 * rate), phase(0.0, 2.0 * M_PI);
    for (int t = 0; t < 200; ++t) {
        const double w = 2.0 * M_PI * toneHz(rng) / rate, p = phase(rng);
        for (uint32_t n = 0; n < signalFrames; ++n) tones[n] += std::sin(w * n + p);
    }
    double largest = 0.0;
    for (double v : tones) largest = std::max(largest, std::fabs(v));
    const struct {
        Setting setting;
        float hzLimit;  // compared up to this fraction of the rate (band designs)
    } cases[] = {
        {{LowPass, 0, 0.01f, 1, 0.001f}, 1},     {{LowPass, 0, 0.1f, 1, 0.001f}, 1},
        {{LowPass, 0, 0.5f, 1, 0.001f}, 1},      {{LowPass, 0, 1, 1, 0.001f}, 1},
        {{HighPass, 0, 0.01f, 1, 0.001f}, 1},    {{HighPass, 0, 0.1f, 1, 0.001f}, 1},
        {{HighPass, 0, 0.5f, 1, 0.001f}, 1},     {{HighPass, 0, 1, 1, 0.001f}, 1},
        {{BandPass, 0, 1, 0.05f, 0.001f}, 0.49f}, {{BandPass, 0, 1, 0.4f, 0.001f}, 0.45f},
        {{Notch, 0, 1, 0.05f, 0.001f}, 0.49f},    {{Notch, 0, 1, 0.4f, 0.001f}, 0.45f},
        {{LowShelf, -96, 1, 1, 1}, 1},           {{LowShelf, -12, 1, 1, 0.1f}, 1},
        {{LowShelf, -12, 1, 1, 1}, 1},           {{LowShelf, 6, 1, 1, 0.5f}, 1},
        {{LowShelf, 24, 1, 1, 0.001f}, 1},       {{LowShelf, 24, 1, 1, 1}, 1},
        {{HighShelf, -96, 1, 1, 1}, 1},          {{HighShelf, -12, 1, 1, 0.1f}, 1},
        {{HighShelf, -12, 1, 1, 1}, 1},          {{HighShelf, 6, 1, 1, 0.5f}, 1},
        {{HighShelf, 24, 1, 1, 0.001f}, 1},      {{HighShelf, 24, 1, 1, 1}, 1},
        {{Peaking, -96, 1, 0.05f, 0.001f}, 0.49f}, {{Peaking, 24, 1, 0.05f, 0.001f}, 0.49f},
        {{Peaking, 12, 1, 0.4f, 0.001f}, 0.45f},
    };
    int compared = 0, soxUnsound = 0;
    for (const float hz : {0.45f * rate, 0.49f * rate, float(cap - 1), float(cap)}) {
        const double tolerance = hz < 0.495f * rate ? 1e-4 : 1e-2;
        for (const auto& c : cases) {
            if (hz > c.hzLimit * rate) continue;
            const Setting& s = c.setting;
            SCOPED_TRACE(describe(s, rate, hz));
            // Boosts get a quieter signal, so that neither output clips.
            const double boost = std::pow(10.0, std::max(0.0f, s.gain) / 20.0);
            const double amplitude = 0.25 / boost;
            Buffer in(2 * size_t(frames), 0.0f);
            for (uint32_t n = 0; n < signalFrames; ++n) {
                const double fade = n < 8192 ? 0.5 - 0.5 * std::cos(M_PI * n / 8192.0) : 1.0;
                in[2 * n] = float(tones[n] / largest * amplitude * fade);
            }
            in[1] = 0.5f;
            const Buffer soxOut = soxFiltered(in, 2, rate, soxEffect(s, hz));
            ASSERT_EQ(soxOut.size(), in.size());
            double peak = 0.0, tail = 0.0;
            bool sound = true;
            for (uint32_t n = 0; n < frames; ++n) {
                const float y = soxOut[2 * n + 1];
                sound = sound && std::isfinite(y) && std::fabs(y) < 0.999f;
                peak = std::max(peak, double(std::fabs(y)));
                if (n >= 3 * rate) tail = std::max(tail, double(std::fabs(y)));
            }
            if (!sound || !(tail <= 1e-6 * peak)) {
                ++soxUnsound;
                continue;
            }
            auto f = settingFilter(s, rate, hz);
            switchOnQuietly(*f);
            Buffer ours(2 * size_t(signalFrames)), theirs(2 * size_t(signalFrames));
            for (uint32_t n = 0; n < signalFrames; ++n) {
                ours[2 * n] = ours[2 * n + 1] = in[2 * n];
                theirs[2 * n] = theirs[2 * n + 1] = soxOut[2 * n];
            }
            for (uint32_t done = 0; done < signalFrames; done += 512)
                ASSERT_TRUE(f->process(ours.data() + 2 * done, ours.data() + 2 * done,
                                       std::min<uint32_t>(512, signalFrames - done)));
            EXPECT_LE(maxAbsDifference(ours, theirs), tolerance);
            ++compared;
        }
    }
    RecordProperty("compared", compared);
    RecordProperty("soxUnsound", soxUnsound);
    EXPECT_GE(compared, 60);
}

INSTANTIATE_TEST_SUITE_P(Rates, FilterSoxNearNyquist, testing::Values(44100u, 48000u), rateName);

// ---- Concurrency ----------------------------------------------------------------------

TEST(FilterConcurrency, ParametersWrittenWhileProcessing) {
    auto f = makeFilter(LowPass, 48000);
    f->enabled = true;
    std::atomic<bool> stop{false};
    std::thread control([&] {
        std::mt19937 rng(90);
        std::uniform_real_distribution<float> hz(-100.0f, 40000.0f), any(-2.0f, 30.0f);
        for (int i = 0; !stop.load(); ++i) {
            f->frequency = hz(rng);
            f->resonance = any(rng);
            f->gain = any(rng);
            f->octaveWidth = any(rng);
            f->slope = any(rng);
            f->type = static_cast<FilterType>(i % 8);
            f->samplerate = (i & 1) ? 44100u : 48000u;
            if (i % 7 == 0) f->enabled = !f->enabled;
            std::this_thread::yield();
        }
    });
    Buffer buf = noise(2 * 256, 91, 0.1f);
    for (int block = 0; block < 3000; ++block) {
        f->process(buf.data(), buf.data(), 256);
        for (float& v : buf)
            if (!std::isfinite(v) || std::fabs(v) > 1.0f) v = 0.0f;  // keep the signal bounded
    }
    stop = true;
    control.join();
    // Whatever the control side wrote last, the next design clamps it into range.
    f->type = LowPass;
    f->frequency = 1e6f;
    f->resonance = 7.0f;
    f->process(buf.data(), buf.data(), 256);
    EXPECT_EQ(static_cast<float>(f->frequency), 23999.0f - (f->samplerate == 44100u ? 1950.0f : 0.0f));
    EXPECT_EQ(static_cast<float>(f->resonance), 1.0f);
}

}  // namespace
