// Steady designs against the design formulas evaluated in double here, apart
// from the kit: 7 designs at 8, 44.1, 96, 192 and 384 kHz, corner frequencies
// from 1 Hz (0.01 Hz in the pass filters' low-frequency mode) to the cap, at the
// extremes of resonance, width, slope and gain. Wherever the design's response
// is above -80 dB the filter's is within 0.5 dB of it; below, the filter's is at
// most -74 dB. A design whose slowest pole falls by 60 dB within a second is
// measured through process (its impulse response on a frequency grid); a
// slower one is compared through the transfer function of the coefficients in
// use. Where the filter substitutes a frequency (a design against Nyquist), the
// design at the frequency it uses is the reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "kit/effects/Filter.h"
#include "kit/effects/FilterInternal.h"
#include "tests/kit/effects/EffectTestSupport.h"

using namespace Quarrytone;

namespace filter_steady_table {

using Buffer = std::vector<float>;
using Complex = std::complex<double>;

// b0, b1, b2, a1, a2 (a0 = 1, y = b.x - a1 y' - a2 y'') of a cookbook design,
// with the kit's own constants: Q = 10 x resonance for the pass filters, the
// band filters' width term held at asinh(5) (a Q of 0.1) past Nyquist.
struct Design {
    double b[3], a[2];
};

Design reference(FilterType type, double fs, double f0, double gainDb, double resonance, double width, double slope) {
    const double w0 = 2.0 * M_PI * f0 / fs, cw = std::cos(w0), sw = std::sin(w0);
    const double A = std::pow(10.0, gainDb / 40.0);
    double b[3] = {}, a[3] = {};
    if (type == LowPass || type == HighPass) {
        const double alpha = sw / (2.0 * 10.0 * resonance);
        const double edge = type == LowPass ? 1.0 - cw : 1.0 + cw;
        const double sign = type == LowPass ? 1.0 : -1.0;
        b[0] = edge / 2.0, b[1] = sign * edge, b[2] = edge / 2.0;
        a[0] = 1.0 + alpha, a[1] = -2.0 * cw, a[2] = 1.0 - alpha;
    } else if (type == BandPass || type == Notch || type == Peaking) {
        const double x = std::min(std::log(2.0) / 2.0 * width * w0 / sw, std::asinh(5.0));
        const double alpha = sw * std::sinh(x);
        if (type == BandPass) {
            b[0] = sw / 2.0, b[1] = 0.0, b[2] = -sw / 2.0;
            a[0] = 1.0 + alpha, a[1] = -2.0 * cw, a[2] = 1.0 - alpha;
        } else if (type == Notch) {
            b[0] = 1.0, b[1] = -2.0 * cw, b[2] = 1.0;
            a[0] = 1.0 + alpha, a[1] = -2.0 * cw, a[2] = 1.0 - alpha;
        } else {
            b[0] = 1.0 + alpha * A, b[1] = -2.0 * cw, b[2] = 1.0 - alpha * A;
            a[0] = 1.0 + alpha / A, a[1] = -2.0 * cw, a[2] = 1.0 - alpha / A;
        }
    } else {
        const double t = 2.0 * std::sqrt(A) * sw / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / slope - 1.0) + 2.0);
        const double s = type == LowShelf ? 1.0 : -1.0;  // the high shelf mirrors cos w
        b[0] = A * ((A + 1) - s * (A - 1) * cw + t);
        b[1] = s * 2 * A * ((A - 1) - s * (A + 1) * cw);
        b[2] = A * ((A + 1) - s * (A - 1) * cw - t);
        a[0] = (A + 1) + s * (A - 1) * cw + t;
        a[1] = -s * 2 * ((A - 1) + s * (A + 1) * cw);
        a[2] = (A + 1) + s * (A - 1) * cw - t;
    }
    return {{b[0] / a[0], b[1] / a[0], b[2] / a[0]}, {a[1] / a[0], a[2] / a[0]}};
}

Complex response(const double b[3], double a1, double a2, double w) {
    const Complex z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    return (b[0] + b[1] * z1 + b[2] * z2) / (1.0 + a1 * z1 + a2 * z2);
}

// Frames for the slowest pole of z^2 + a1 z + a2 to fall by 60 dB.
double fallFrames(double a1, double a2) {
    const Complex d = std::sqrt(Complex(a1 * a1 - 4.0 * a2));
    const double r = std::max(std::abs((-a1 + d) / 2.0), std::abs((-a1 - d) / 2.0));
    return r > 0.0 ? std::log(1000.0) / -std::log(r) : 0.0;
}

struct Setting {
    FilterType type;
    float gain, resonance, width, slope;
};

// Each design at the extremes of the fields it uses.
const Setting settings[] = {
    {LowPass, 0, 0.01f, 1, 1},     {LowPass, 0, 1, 1, 1},          {HighPass, 0, 0.01f, 1, 1},
    {HighPass, 0, 1, 1, 1},        {BandPass, 0, 1, 0.05f, 1},     {BandPass, 0, 1, 5, 1},
    {Notch, 0, 1, 0.05f, 1},       {Notch, 0, 1, 5, 1},            {LowShelf, -96, 1, 1, 0.001f},
    {LowShelf, -96, 1, 1, 1},      {LowShelf, 24, 1, 1, 0.001f},   {LowShelf, 24, 1, 1, 1},
    {HighShelf, -96, 1, 1, 0.001f}, {HighShelf, -96, 1, 1, 1},     {HighShelf, 24, 1, 1, 0.001f},
    {HighShelf, 24, 1, 1, 1},      {Peaking, -96, 1, 0.05f, 1},    {Peaking, -96, 1, 5, 1},
    {Peaking, 24, 1, 0.05f, 1},    {Peaking, 24, 1, 5, 1},
};

std::string describe(const Setting& s, uint32_t rate, float hz) {
    return std::to_string(rate) + " Hz, type " + std::to_string(int(s.type)) + " at " + std::to_string(hz) +
           " Hz, gain " + std::to_string(s.gain) + ", resonance " + std::to_string(s.resonance) + ", width " +
           std::to_string(s.width) + ", slope " + std::to_string(s.slope);
}

std::unique_ptr<Filter> switchedOn(const Setting& s, uint32_t rate, float hz) {
    auto f = std::make_unique<Filter>(s.type, rate);
    f->frequency = hz;
    f->gain = s.gain;
    f->resonance = s.resonance;
    f->octaveWidth = s.width;
    f->slope = s.slope;
    f->enabled = true;
    Buffer zeros(64, 0.0f);
    EXPECT_TRUE(f->process(zeros.data(), zeros.data(), 32));
    return f;
}

// The filter's response on `grid` (radians per frame): measured from its
// impulse response over `frames` frames, or taken from its coefficients in use.
std::vector<Complex> filterResponse(Filter& f, const std::vector<double>& grid, size_t frames, bool measure) {
    std::vector<Complex> h(grid.size());
    if (!measure) {
        const double* m = FilterTestAccess::coefficientsInUse(f);
        const double b[3] = {m[12], m[16], m[20]};
        for (size_t k = 0; k < grid.size(); ++k) h[k] = response(b, -m[24], -m[28], grid[k]);
        return h;
    }
    Buffer impulse(2 * frames, 0.0f);
    impulse[0] = impulse[1] = 1.0f;
    for (size_t done = 0; done < frames; done += 4096) {
        const uint32_t n = uint32_t(std::min<size_t>(4096, frames - done));
        EXPECT_TRUE(f.process(impulse.data() + 2 * done, impulse.data() + 2 * done, n));
    }
    for (size_t k = 0; k < grid.size(); ++k) {
        const Complex step = std::polar(1.0, -grid[k]);
        Complex phasor = 1.0, sum = 0.0;
        for (size_t n = 0; n < frames; ++n) {
            sum += double(impulse[2 * n]) * phasor;
            phasor *= step;
            if ((n & 1023) == 1023) phasor /= std::abs(phasor);
        }
        h[k] = sum;
    }
    return h;
}

#if defined(QT_SANITIZED_BUILD)
const uint32_t rates[] = {192000};
#else
const uint32_t rates[] = {8000, 44100, 96000, 192000, 384000};
#endif

TEST(FilterSteadyTable, EveryDesignFollowsItsFormulasInDouble) {
    int measured = 0, fromCoefficients = 0;
    for (uint32_t rate : rates) {
        const float cap = float(rate / 2 - 1);
        std::vector<double> grid;
        for (int i = 0; i < 24; ++i) grid.push_back(2.0 * M_PI * 0.5 * std::pow(0.499 * rate / 0.5, i / 23.0) / rate);
        grid.push_back(0.0);
        for (const Setting& setting : settings) {
#if defined(QT_SANITIZED_BUILD)
            std::vector<float> corners = {3, 1000, cap};
#else
            std::vector<float> corners = {1, 2, 3, 5, 10, 50, 1000, 0.45f * rate, 0.48f * rate, cap};
            if (setting.type == LowPass || setting.type == HighPass) corners.push_back(0.01f);
#endif
            for (float hz : corners) {
                Setting s = setting;
                if (hz == 0.01f) s.resonance = -2000.0f;  // the low-frequency mode
                SCOPED_TRACE(describe(s, rate, hz));
                auto f = switchedOn(s, rate, hz);
                const double used = FilterTestAccess::designedFrequency(*f);
                const Design d = reference(s.type, double(rate), used, f->gain, f->resonance, f->octaveWidth, f->slope);
                std::vector<double> points = grid;
                if (used < 0.5 * rate) points.push_back(2.0 * M_PI * used / rate);
                const double fall = fallFrames(d.a[0], d.a[1]);
                const bool measure = fall <= rate;
                (measure ? measured : fromCoefficients)++;
                const std::vector<Complex> h =
                    filterResponse(*f, points, size_t(2.0 * fall) + 256, measure);
                for (size_t k = 0; k < points.size(); ++k) {
                    const double want = std::abs(response(d.b, d.a[0], d.a[1], points[k]));
                    const double got = std::abs(h[k]);
                    if (want > 1e-4) {
                        ASSERT_NEAR(20.0 * std::log10(got / want), 0.0, 0.5)
                            << points[k] * rate / (2.0 * M_PI) << " Hz: " << got << " against " << want;
                    } else {
                        ASSERT_LE(got, 2e-4) << points[k] * rate / (2.0 * M_PI) << " Hz, design " << want;
                    }
                }
            }
        }
    }
    RecordProperty("measured", measured);
    RecordProperty("fromCoefficients", fromCoefficients);
}

// Run on noise and tones as a listener would: gross gain errors of low corners
// at high rates once seen, against a double recursion of the same design from
// the same rest, over three seconds of white noise of 0.5, and of a 1 kHz sine
// through a 2 Hz low-pass at 192 kHz (about -100 dB): RMS within 0.5 dB.
TEST(FilterSteadyTable, LowCornersAtHighRatesFilterAsDesigned) {
    const struct {
        FilterType type;
        uint32_t rate;
        float hz, resonance;
        bool tone;
    } rows[] = {
        {LowPass, 192000, 3, 1, false},      {LowPass, 96000, 5, 1, false},       {LowPass, 96000, 3, 0.0707f, false},
        {LowPass, 192000, 5, 0.0707f, false}, {LowPass, 44100, 1, 0.0707f, false}, {HighPass, 192000, 2, 1, false},
        {HighPass, 192000, 3, 1, false},     {HighPass, 192000, 10, 1, false},    {HighPass, 96000, 1, 1, false},
        {HighPass, 96000, 5, 1, false},      {LowPass, 192000, 2, 1, true},
    };
#if defined(QT_SANITIZED_BUILD)
    const size_t count = 2;
#else
    const size_t count = std::size(rows);
#endif
    for (size_t i = 0; i < count; ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(std::to_string(int(r.type)) + " at " + std::to_string(r.hz) + " Hz, resonance " +
                     std::to_string(r.resonance) + ", " + std::to_string(r.rate) + (r.tone ? ", 1 kHz sine" : ""));
        const size_t frames = 3 * size_t(r.rate);
        Buffer in = effect_test::noiseStereo(frames, 0.5f, 40);
        if (r.tone) {
            for (size_t n = 0; n < frames; ++n)
                in[2 * n] = in[2 * n + 1] = float(0.5 * std::sin(2.0 * M_PI * 1000.0 * double(n) / r.rate));
        }
        auto f = switchedOn({r.type, 0, r.resonance, 1, 1}, r.rate, r.hz);
        const Design d = reference(r.type, double(r.rate), r.hz, 0, r.resonance, 1, 1);
        Buffer out(in.size());
        for (size_t done = 0; done < frames; done += 512)
            ASSERT_TRUE(f->process(in.data() + 2 * done, out.data() + 2 * done,
                                   uint32_t(std::min<size_t>(512, frames - done))));
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0, ours = 0, want = 0;
        for (size_t n = 0; n < frames; ++n) {
            const double x = in[2 * n];
            const double y = d.b[0] * x + d.b[1] * x1 + d.b[2] * x2 - d.a[0] * y1 - d.a[1] * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            ours += double(out[2 * n]) * out[2 * n];
            want += y * y;
        }
        EXPECT_NEAR(10.0 * std::log10(ours / want), 0.0, 0.5)
            << "RMS " << std::sqrt(ours / double(frames)) << " against " << std::sqrt(want / double(frames));
    }
}

}  // namespace filter_steady_table
