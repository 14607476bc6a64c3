// The Flanger's output clipper: the piecewise-linear curve at its anchors, the
// settings where it must pass its input unchanged, and the corrections it makes
// to its own fields.
#include "kit/effects/Clipper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace Quarrytone {

struct ClipperTestAccess {
    static float slope(const Clipper& c) { return c.slope; }
    static float offset(const Clipper& c) { return c.offset; }
    static bool active(const Clipper& c) { return c.active; }
};

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Runs one frame (left, right) through the clipper and returns it.
std::vector<float> clipFrame(Clipper& c, float left, float right) {
    std::vector<float> frame = {left, right};
    c.process(frame.data(), frame.data(), 1);
    return frame;
}

// Threshold -3 dB (0.70795), maximum 6 dB (1.99526): the line through (t, t) and
// (m, 1) in double is slope 0.226872, offset 0.547329.
TEST(ClipperTest, CurveAtMinusThreeAndSixDecibels) {
    Clipper c;
    c.thresholdDb = -3.0f;
    c.maximumDb = 6.0f;
    struct Case {
        float in, out, tolerance;
    };
    const Case cases[] = {
        {1.0f, 0.7742f, 1e-4f},   {-1.0f, -0.7742f, 1e-4f}, {1.9953f, 1.0f, 1e-4f},
        {-1.9953f, -1.0f, 1e-4f}, {0.7f, 0.7f, 0.0f},       {-0.7f, -0.7f, 0.0f},
        {0.0f, 0.0f, 0.0f},       {inf, 0.0f, 0.0f},        {-inf, 0.0f, 0.0f},
        {nan, 0.0f, 0.0f},        {4.0f, 1.45482f, 1e-4f},  // beyond the maximum the line goes on
    };
    for (const Case& k : cases) {
        const std::vector<float> out = clipFrame(c, k.in, -k.in);
        EXPECT_NEAR(out[0], k.out, k.tolerance) << "input " << k.in;
        if (!std::isnan(k.in)) {
            EXPECT_NEAR(out[1], -k.out, k.tolerance) << "input " << -k.in;
        }
    }
    // The coefficients against the closed form computed in double.
    const double t = std::pow(10.0, -3.0 / 20.0), m = std::pow(10.0, 6.0 / 20.0);
    EXPECT_NEAR(ClipperTestAccess::slope(c), (t - 1.0) / (t - m), 1e-6);
    EXPECT_NEAR(ClipperTestAccess::offset(c), (t - m * t) / (t - m), 1e-6);
    EXPECT_NEAR(ClipperTestAccess::slope(c), 0.22687f, 1e-5f);
    EXPECT_NEAR(ClipperTestAccess::offset(c), 0.54733f, 1e-5f);
    EXPECT_TRUE(ClipperTestAccess::active(c));
    // The curve is continuous at the threshold and never exceeds the input.
    for (float x = 0.0f; x < 3.0f; x += 0.001f) {
        const float y = clipFrame(c, x, x)[0];
        ASSERT_LE(y, x) << x;
        if (x <= 0.70795f) {
            ASSERT_EQ(y, x) << x;
        }
    }
}

// A new clipper: threshold 0 dB, maximum 6 dB, a hard clip at 1.0.
TEST(ClipperTest, NewClipperClipsHardAtFullScale) {
    Clipper c;
    EXPECT_EQ(c.thresholdDb, 0.0f);
    EXPECT_EQ(c.maximumDb, 6.0f);
    EXPECT_EQ(ClipperTestAccess::offset(c), 1.0f);
    EXPECT_EQ(ClipperTestAccess::slope(c), 0.0f);
    const std::vector<float> out = clipFrame(c, 1.5f, -0.25f);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -0.25f);
}

// A maximum at or below 0 dB asks for no limiting: the clipper copies its input,
// silence stays silence, and a quiet signal is not crushed.
TEST(ClipperTest, MaximumAtOrBelowFullScalePassesTheInput) {
    struct Setting {
        float threshold, maximum;
    };
    const Setting settings[] = {{0.0f, -6.0f}, {-3.0f, -2.0f}, {-3.0f, 0.0f}, {-10.0f, -10.0f}, {-48.0f, -60.0f}};
    const std::vector<float> in = {0.0f, -0.0f, 0.5f, -0.5f, 0.005f, 1.0f, 3.0f, -3.0f};
    for (const Setting& s : settings) {
        Clipper c;
        c.thresholdDb = s.threshold;
        c.maximumDb = s.maximum;
        std::vector<float> out(in.size(), -99.0f);
        c.process(in.data(), out.data(), 4);
        EXPECT_EQ(out, in) << s.threshold << " / " << s.maximum;
        std::vector<float> inPlace = in;
        c.process(inPlace.data(), inPlace.data(), 4);
        EXPECT_EQ(inPlace, in);
        EXPECT_FALSE(ClipperTestAccess::active(c));
    }
}

// The clipper corrects its own fields when it next processes.
TEST(ClipperTest, FieldCorrections) {
    struct Case {
        float threshold, maximum, thresholdAfter, maximumAfter;
    };
    const Case cases[] = {
        {-2.5f, 6.0f, -3.0f, 6.0f},   {-2.4f, 6.0f, -2.0f, 6.0f},    {-150.0f, 6.0f, -100.0f, 6.0f},
        {5.0f, 6.0f, 0.0f, 6.0f},     {nan, 6.0f, 0.0f, 6.0f},       {-inf, 6.0f, 0.0f, 6.0f},
        {-3.0f, 60.0f, -3.0f, 48.0f}, {-3.0f, nan, -3.0f, 6.0f},     {-3.0f, -60.0f, -3.0f, -48.0f},
        {-3.0f, inf, -3.0f, 6.0f},    {-0.4f, 0.5f, -0.0f, 0.5f},
    };
    for (const Case& k : cases) {
        Clipper c;
        c.thresholdDb = k.threshold;
        c.maximumDb = k.maximum;
        float frame[2] = {0.1f, 0.1f};
        c.process(frame, frame, 1);
        EXPECT_EQ(c.thresholdDb, k.thresholdAfter) << k.threshold;
        EXPECT_EQ(c.maximumDb, k.maximumAfter) << k.maximum;
    }
    // 0 frames does nothing, not even the correction.
    Clipper c;
    c.thresholdDb = -2.5f;
    float frame[2] = {5.0f, 5.0f};
    c.process(frame, frame, 0);
    EXPECT_EQ(c.thresholdDb, -2.5f);
    EXPECT_EQ(frame[0], 5.0f);
}

// Out of place, the input is left alone; the output matches the in-place result.
TEST(ClipperTest, OutOfPlaceEqualsInPlace) {
    Clipper a, b;
    a.thresholdDb = b.thresholdDb = -6.0f;
    a.maximumDb = b.maximumDb = 12.0f;
    std::vector<float> in;
    for (int i = -400; i < 400; ++i) in.push_back(float(i) * 0.01f);
    const std::vector<float> original = in;
    std::vector<float> out(in.size());
    a.process(in.data(), out.data(), uint32_t(in.size() / 2));
    EXPECT_EQ(in, original);
    b.process(in.data(), in.data(), uint32_t(in.size() / 2));
    EXPECT_EQ(in, out);
}

}  // namespace
}  // namespace Quarrytone
