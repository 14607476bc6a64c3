// rateResampler: the plain path, the interpolation paths against hand-worked
// frames and a numpy frequency measurement, ratio and increment handling, the
// output bound, split invariance and allocation-free processing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kit/foundation/SampleUtilities.h"
#include "kit/timestretch/rateResampler.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TestPaths.h"

namespace Quarrytone {

struct RateResamplerTestAccess {
    static float phase(const rateResampler& r) { return r.state->phase; }
    static const float* history(const rateResampler& r) { return r.state->history; }
    static Filter& filter(rateResampler& r) { return r.state->filter; }
    static float sixPoint(float z, const float* y) {
        return rateResampler::interpolate6Point(z, y[0], y[1], y[2], y[3], y[4], y[5]);
    }
};

}  // namespace Quarrytone

namespace {

using Quarrytone::rateResampler;
using Access = Quarrytone::RateResamplerTestAccess;

constexpr float kScale = 3.0518509e-05f;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<int16_t> randomFrames(int32_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<int16_t> v(2 * static_cast<size_t>(frames));
    for (int16_t& s : v) s = static_cast<int16_t>(dist(rng));
    v[0] = -32768;
    v[1] = 32767;
    return v;
}

// Frame i holds (i, -i) times `step`.
std::vector<int16_t> rampFrames(int32_t frames, int16_t step) {
    std::vector<int16_t> v(2 * static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        v[2 * i] = static_cast<int16_t>(i * step);
        v[2 * i + 1] = static_cast<int16_t>(-i * step);
    }
    return v;
}

// One call over the whole of `in`; `smallest` is the smallest ratio the call reaches.
std::vector<float> resampleAll(rateResampler& rs, const std::vector<int16_t>& in, bool reverse,
                               bool hq, float increment, float smallest = 0.3f) {
    const int32_t n = static_cast<int32_t>(in.size() / 2);
    std::vector<float> out(2 * static_cast<size_t>(rateResampler::outputFramesBound(n, smallest)));
    const int32_t w = rs.processShortToFloat(in.data(), out.data(), n, reverse, hq, increment);
    out.resize(2 * static_cast<size_t>(w));
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(RateResampler, ConstructionAndResetLeaveFlushedEnabledLowPass) {
    rateResampler rs;
    EXPECT_EQ(rs.ratio, 1.0f);
    EXPECT_EQ(Access::phase(rs), 0.0f);
    Quarrytone::Filter& f = Access::filter(rs);
    EXPECT_TRUE(static_cast<bool>(f.enabled));
    EXPECT_EQ(static_cast<Quarrytone::FilterType>(f.type), Quarrytone::LowPass);
    EXPECT_EQ(static_cast<uint32_t>(f.samplerate), 48000u);

    // After some play, reset returns to a fresh resampler's behaviour; ratio stays.
    const std::vector<int16_t> in = randomFrames(300, 1);
    rs.ratio = 0.7f;
    resampleAll(rs, in, false, true, 0.0f);
    rs.reset();
    EXPECT_EQ(Access::phase(rs), 0.0f);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Access::history(rs)[i], 0.0f);
    EXPECT_EQ(rs.ratio, 0.7f);
    rateResampler fresh;
    fresh.ratio = 0.7f;
    EXPECT_TRUE(sameBits(resampleAll(rs, in, false, true, 0.0f), resampleAll(fresh, in, false, true, 0.0f)));

    // destroy() frees a heap object (LSan would see a leak otherwise).
    (new rateResampler())->destroy();
}

// Ratio 1 forward without increment: a plain conversion, and the next
// interpolating call starts exactly on its own first frame.
TEST(RateResampler, RatioOneCopiesAndNextCallStartsOnItsFirstFrame) {
    const int32_t n = 300;
    const std::vector<int16_t> in = randomFrames(n, 2);
    rateResampler rs;
    std::vector<float> out(2 * n + 8, -7.0f);
    ASSERT_EQ(rs.processShortToFloat(in.data(), out.data(), n, false, false, 0.0f), n);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(in[i]) * kScale) << i;
    EXPECT_EQ(out[2 * n], -7.0f);  // nothing beyond n frames
    EXPECT_EQ(Access::phase(rs), 1.0f);
    EXPECT_EQ(rs.ratio, 1.0f);
    // F0..F4 hold the last five frames.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Access::history(rs)[i], out[2 * (n - 5) + i]);

    // Short-to-short gives the very same frames, copied and in place.
    rateResampler s2s;
    std::vector<int16_t> out16(2 * n);
    ASSERT_EQ(s2s.processShortToShort(in.data(), nullptr, out16.data(), n, false, false, 0.0f), n);
    EXPECT_EQ(out16, in);
    std::vector<int16_t> inPlace = in;
    ASSERT_EQ(s2s.processShortToShort(inPlace.data(), nullptr, inPlace.data(), n, false, false, 0.0f), n);
    EXPECT_EQ(inPlace, in);

    // Then ratio 1.5 on the linear path: frame 0 exactly, then halfway 1..2, then 3.
    const std::vector<int16_t> next = randomFrames(40, 3);
    rs.ratio = 1.5f;
    std::vector<float> o2(2 * 40);
    const int32_t w = rs.processShortToFloat(next.data(), o2.data(), 40, false, false, 0.0f);
    EXPECT_EQ(w, 27);  // phase 1 + 26 x 1.5 = 40 > 39 frames left
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(o2[c], static_cast<float>(next[c]) * kScale);
        const float a = static_cast<float>(next[2 + c]) * kScale;
        const float b = static_cast<float>(next[4 + c]) * kScale;
        EXPECT_EQ(o2[2 + c], 0.5f * a + 0.5f * b);
        EXPECT_EQ(o2[4 + c], static_cast<float>(next[6 + c]) * kScale);
    }
    EXPECT_EQ(rs.ratio, 1.5f);
}

// Two plain-path calls shorter than the history keep the last five frames in order.
TEST(RateResampler, ShortPlainCallsShiftTheHistory) {
    const std::vector<int16_t> in = randomFrames(7, 4);
    rateResampler rs;
    float out[14];
    rs.processShortToFloat(in.data(), out, 3, false, false, 0.0f);
    rs.processShortToFloat(in.data() + 6, out + 6, 4, false, false, 0.0f);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Access::history(rs)[i], out[4 + i]) << i;
    // Short-to-short takes the same history.
    rateResampler s;
    int16_t o16[14];
    s.processShortToShort(in.data(), nullptr, o16, 3, false, false, 0.0f);
    s.processShortToShort(in.data() + 6, nullptr, o16 + 6, 4, false, false, 0.0f);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Access::history(s)[i], Access::history(rs)[i]) << i;
}

TEST(RateResampler, RatioTwoAfterResetSkipsEveryOtherFrame) {
    const std::vector<int16_t> in = rampFrames(100, 300);
    rateResampler rs;
    rs.ratio = 2.0f;
    std::vector<float> out(2 * 60);
    ASSERT_EQ(rs.processShortToFloat(in.data(), out.data(), 100, false, false, 0.0f), 51);
    EXPECT_EQ(out[0], 0.0f);  // the zero history
    EXPECT_EQ(out[1], 0.0f);
    for (int k = 1; k <= 50; ++k) {
        const int i = 2 * k - 1;  // inputs 1, 3, ..., 99
        ASSERT_EQ(out[2 * k], static_cast<float>(in[2 * i]) * kScale) << k;
        ASSERT_EQ(out[2 * k + 1], static_cast<float>(in[2 * i + 1]) * kScale) << k;
    }
    EXPECT_EQ(Access::phase(rs), 2.0f);
    EXPECT_EQ(rs.ratio, 2.0f);
    // F4 and F5 both end as the last frame read.
    EXPECT_EQ(Access::history(rs)[8], static_cast<float>(in[198]) * kScale);
    EXPECT_EQ(Access::history(rs)[10], static_cast<float>(in[198]) * kScale);

    // The next block continues with its second frame.
    const std::vector<int16_t> next = randomFrames(10, 5);
    float o2[20];
    ASSERT_EQ(rs.processShortToFloat(next.data(), o2, 10, false, false, 0.0f), 5);
    EXPECT_EQ(o2[0], static_cast<float>(next[2]) * kScale);
    EXPECT_EQ(o2[8], static_cast<float>(next[18]) * kScale);
}

// Without delay the first output is the first input frame and output k lies at
// input k x ratio, on both paths (the polynomial follows a ramp to a few units
// of the last place once its silent history is behind it).
TEST(RateResampler, ResetWithoutDelayStartsOnTheFirstFrame) {
    const std::vector<int16_t> in = rampFrames(100, 300);
    for (bool highQuality : {false, true}) {
        SCOPED_TRACE(highQuality ? "polynomial" : "linear");
        rateResampler rs;
        rs.ratio = 0.5f;
        rs.resetWithoutDelay(highQuality);
        std::vector<float> out(2 * 210);
        const int32_t n = rs.processShortToFloat(in.data(), out.data(), 100, false, highQuality, 0.0f);
        ASSERT_GE(n, highQuality ? 193 : 197);
        if (!highQuality) {
            EXPECT_EQ(out[0], float(in[0]) * kScale);
        }
        for (int k = highQuality ? 6 : 0; k < std::min(n, 198); ++k) {  // up to the last pair of frames
            const float at = 0.5f * float(k);
            const float expected =
                (float(in[2 * int(at)]) + (at - float(int(at))) * float(in[2 * int(at) + 2] - in[2 * int(at)])) *
                kScale;
            ASSERT_NEAR(out[2 * size_t(k)], expected, highQuality ? 1e-4f : 1e-6f) << k;
        }
    }
}

TEST(RateResampler, ReverseAtRatioOneInterpolatesFromTheLastFrame) {
    const int32_t n = 50;
    const std::vector<int16_t> in = randomFrames(n, 6);
    for (bool hq : {false, true}) {
        rateResampler rs;
        std::vector<float> out(2 * (n + 2));
        ASSERT_EQ(rs.processShortToFloat(in.data(), out.data(), n, true, hq, 0.0f), n + 1);
        if (hq) {
            // Polynomial at z = 0 and 1 on the history window: finite, and a
            // second reverse call keeps the count at one frame per input frame.
            EXPECT_EQ(rs.processShortToFloat(in.data(), out.data(), n, true, hq, 0.0f), n);
            continue;
        }
        EXPECT_EQ(out[0], 0.0f);
        for (int32_t k = 1; k <= n; ++k) {
            const int32_t i = n - k;  // the last frame first
            ASSERT_EQ(out[2 * k], static_cast<float>(in[2 * i]) * kScale) << k;
            ASSERT_EQ(out[2 * k + 1], static_cast<float>(in[2 * i + 1]) * kScale) << k;
        }
        EXPECT_EQ(Access::phase(rs), 1.0f);
    }
}

// Ratios that are not finite or not above 0 play at 1 (the plain path); a tiny
// positive ratio plays at the floor.
TEST(RateResampler, BadRatiosPlayAtOne) {
    const int32_t n = 64;
    const std::vector<int16_t> in = randomFrames(n, 7);
    rateResampler reference;
    const std::vector<float> expected = resampleAll(reference, in, false, false, 0.0f);
    ASSERT_EQ(expected.size(), 2u * n);
    for (float bad : {kInf, -kInf, kNaN, 0.0f, -0.0f, -1.0f, -1e30f}) {
        SCOPED_TRACE(bad);
        for (bool hq : {false, true}) {
            rateResampler rs;
            rs.ratio = bad;
            EXPECT_TRUE(sameBits(resampleAll(rs, in, false, hq, 0.0f), expected));
            // The reverse path runs at 1 as well: n + 1 frames after a reset.
            rateResampler rev;
            rev.ratio = bad;
            EXPECT_EQ(resampleAll(rev, in, true, hq, 0.0f).size(), 2u * (n + 1));
            EXPECT_EQ(rev.ratio, 1.0f);
        }
    }
    rateResampler tiny;
    tiny.ratio = 1e-6f;
    const std::vector<float> out = resampleAll(tiny, in, false, false, 0.0f, rateResampler::minimumRatio);
    EXPECT_LE(out.size() / 2, static_cast<size_t>(rateResampler::outputFramesBound(n, rateResampler::minimumRatio)));
    EXPECT_GT(out.size() / 2, static_cast<size_t>(n) * 990);
    EXPECT_EQ(tiny.ratio, rateResampler::minimumRatio);
}

TEST(RateResampler, IncrementsOutsideTheirRangeCountAsZero) {
    const int32_t n = 200;
    const std::vector<int16_t> in = randomFrames(n, 8);
    for (bool reverse : {false, true}) {
        rateResampler reference;
        reference.ratio = 0.8f;
        const std::vector<float> expected = resampleAll(reference, in, reverse, true, 0.0f);
        for (float bad : {150.0f, -150.0f, 100.5f, kInf, -kInf, kNaN}) {
            SCOPED_TRACE(bad);
            rateResampler rs;
            rs.ratio = 0.8f;
            EXPECT_TRUE(sameBits(resampleAll(rs, in, reverse, true, bad), expected));
            EXPECT_EQ(rs.ratio, 0.8f);
        }
    }
    // Ratio 1 with a bad increment still takes the plain path.
    rateResampler one;
    EXPECT_EQ(resampleAll(one, in, false, false, 150.0f).size(), 2u * n);
}

// The ratio moves once per consumed input frame and reads back the value reached.
TEST(RateResampler, IncrementRaisesTheRatioPerConsumedFrame) {
    const std::vector<int16_t> in = randomFrames(1000, 9);
    rateResampler rs;
    const std::vector<float> out = resampleAll(rs, in, false, false, 0.001f);
    EXPECT_NEAR(rs.ratio, 2.0f, 1e-4f);
    // Output count: the phase advances by sum 1/r over the ramp, about 1000 ln 2.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 1000.0 * std::log(2.0), 3.0);
    // The next call continues from the raised ratio.
    rs.processShortToFloat(in.data(), std::vector<float>(4000).data(), 100, false, false, 0.0f);
    EXPECT_NEAR(rs.ratio, 2.0f, 1e-4f);
}

// Decision on ratios reaching 0: a downward ramp stops at the floor, the call
// ends, and the output stays inside the bound (checked with a guard zone).
TEST(RateResampler, DownwardRampStopsAtTheFloorAndStaysInsideTheBound) {
    struct Case {
        float ratio;
        float increment;
        int32_t frames;
    };
    const Case cases[] = {
        {1.0f, -0.01f, 1000},  // reaches 0.001 after about 100 frames
        {0.5f, -1.0f, 600},    // reaches the floor on the first frame
        {0.001f, 0.0f, 2000},  // at the floor throughout: float phase rounding runs ahead
        {0.0013f, 0.0f, 2000},
    };
    const std::vector<int16_t> in = randomFrames(2000, 10);
    for (const Case& c : cases) {
        for (bool hq : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.ratio << " " << c.increment << " hq " << hq);
            rateResampler rs;
            rs.ratio = c.ratio;
            const float smallest = c.increment < 0.0f ? rateResampler::minimumRatio : c.ratio;
            const int64_t bound = rateResampler::outputFramesBound(c.frames, smallest);
            const size_t guard = 4096;
            std::vector<float> out(2 * static_cast<size_t>(bound) + guard, 12345.0f);
            const int32_t w = rs.processShortToFloat(in.data(), out.data(), c.frames, false, hq, c.increment);
            EXPECT_LE(w, bound);
            EXPECT_GT(w, bound - bound / 10 - 3);  // it did play slowly
            for (size_t i = 2 * static_cast<size_t>(bound); i < out.size(); ++i)
                ASSERT_EQ(out[i], 12345.0f) << "written past the bound at " << i;
            if (c.increment < 0.0f) {
                EXPECT_EQ(rs.ratio, rateResampler::minimumRatio);
            }
        }
    }
}

TEST(RateResampler, OutputFramesBound) {
    EXPECT_EQ(rateResampler::outputFramesBound(0, 1.0f), 0);
    EXPECT_EQ(rateResampler::outputFramesBound(-5, 1.0f), 0);
    EXPECT_EQ(rateResampler::outputFramesBound(100, 2.0f), 52);
    EXPECT_EQ(rateResampler::outputFramesBound(100, 1.0f), 102);
    EXPECT_EQ(rateResampler::outputFramesBound(100, 0.0f), 102);
    EXPECT_EQ(rateResampler::outputFramesBound(100, kNaN), 102);
    EXPECT_EQ(rateResampler::outputFramesBound(100, 1e-9f), rateResampler::outputFramesBound(100, 0.001f));
    EXPECT_EQ(rateResampler::outputFramesBound(INT32_MAX, 0.001f), INT32_MAX);
}

// Every other phase value against the formula in double.
TEST(RateResampler, SixPointInterpolatorMatchesItsFormula) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f), zd(0.0f, 1.0f);
    for (int t = 0; t < 2000; ++t) {
        float y[6];
        for (float& v : y) v = val(rng);
        const float z = (t == 0) ? 0.0f : (t == 1 ? 1.0f : zd(rng));
        const double e1 = double(y[3]) + y[2], o1 = double(y[3]) - y[2];
        const double e2 = double(y[4]) + y[1], o2 = double(y[4]) - y[1];
        const double e3 = double(y[5]) + y[0], o3 = double(y[5]) - y[0];
        const double c0 = 0.40513396 * e1 + 0.09251794 * e2 + 0.002348066 * e3;
        const double c1 = 0.28342807 * o1 + 0.21703278 * o2 + 0.013092947 * o3;
        const double c2 = -0.19133769 * e1 + 0.16187845 * e2 + 0.029460171 * e3;
        const double c3 = -0.16471626 * o1 - 0.0015454721 * o2 + 0.033992715 * o3;
        const double c4 = 0.038457986 * e1 - 0.05712936 * e2 + 0.01866751 * e3;
        const double c5 = 0.0431795 * o1 - 0.018028142 * o2 + 0.0015217002 * o3;
        const double zz = z;
        const double expected = ((((c5 * zz + c4) * zz + c3) * zz + c2) * zz + c1) * zz + c0;
        ASSERT_NEAR(Access::sixPoint(z, y), expected, 2e-6) << t;
        if (z == 0.0f) {
            ASSERT_NEAR(Access::sixPoint(z, y), c0, 1e-7);
        }
    }
    // On a straight line: z = 0 is halfway between y2 and y3, and z counts from
    // there, so z = 1 lands halfway between y3 and y4 (near, as the design is
    // optimal for |z| <= 0.5 only).
    const float line[6] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    EXPECT_NEAR(Access::sixPoint(0.0f, line), 0.25f, 1e-6f);
    EXPECT_NEAR(Access::sixPoint(0.3f, line), 0.28f, 1e-5f);
    EXPECT_NEAR(Access::sixPoint(1.0f, line), 0.35f, 1e-3f);
}

// One call against random splits of 1..700 frames: bit-identical, for both paths,
// both directions, with and without increments. (Ratios that sit at the floor
// are left out: there the output bound is enforced per call.)
TEST(RateResampler, SplitsGiveTheSameOutputAsOneCall) {
    const int32_t n = 6000;
    const std::vector<int16_t> in = randomFrames(n, 12);
    struct Case {
        float ratio;
        float increment;
    };
    const Case cases[] = {{0.73f, 0.0f}, {1.0f, 0.0f}, {1.7f, 0.0f}, {0.6f, 2e-4f}, {1.3f, -1e-4f}, {1.0f, -1e-4f}};
    std::mt19937 rng(13);
    std::uniform_int_distribution<int32_t> pieceLength(1, 700);
    for (const Case& c : cases) {
        for (bool hq : {false, true}) {
            for (bool reverse : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.ratio << " " << c.increment << " hq " << hq << " rev " << reverse);
                rateResampler whole;
                whole.ratio = c.ratio;
                // Start with a short plain call so the history is not zero.
                float warm[40];
                whole.ratio = 1.0f;
                whole.processShortToFloat(in.data(), warm, 20, false, false, 0.0f);
                whole.ratio = c.ratio;
                const std::vector<float> expected = resampleAll(whole, in, reverse, hq, c.increment);

                rateResampler split;
                split.processShortToFloat(in.data(), warm, 20, false, false, 0.0f);
                split.ratio = c.ratio;
                std::vector<float> got;
                std::vector<float> piece(2 * static_cast<size_t>(rateResampler::outputFramesBound(700, 0.3f)));
                int32_t done = 0;
                while (done < n) {
                    const int32_t len = std::min(pieceLength(rng), n - done);
                    // Reverse play takes the pieces from the end of the block.
                    const int32_t start = reverse ? n - done - len : done;
                    const int32_t w = split.processShortToFloat(in.data() + 2 * start, piece.data(), len, reverse, hq,
                                                                c.increment);
                    got.insert(got.end(), piece.begin(), piece.begin() + 2 * w);
                    done += len;
                }
                EXPECT_TRUE(sameBits(got, expected)) << got.size() << " vs " << expected.size();
                EXPECT_EQ(split.ratio, whole.ratio);
                EXPECT_EQ(Access::phase(split), Access::phase(whole));
            }
        }
    }
}

TEST(RateResampler, ShortToShortIsFloatToInt16OfShortToFloat) {
    const int32_t n = 700;
    std::vector<int16_t> in = randomFrames(n, 14);
    // Some full-scale frames so that the clamp is exercised.
    for (int i = 100; i < 110; ++i) in[i] = (i & 1) ? 32767 : -32768;
    struct Case {
        float ratio;
        bool reverse;
        bool hq;
        float increment;
    };
    const Case cases[] = {{0.5f, false, false, 0.0f}, {0.9f, false, true, 0.0f}, {1.0f, true, true, 0.0f},
                          {1.7f, true, false, 1e-4f}, {1.0f, false, true, -2e-4f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ratio << " rev " << c.reverse << " hq " << c.hq);
        rateResampler f, s, p;
        f.ratio = s.ratio = p.ratio = c.ratio;
        const size_t room = 2 * static_cast<size_t>(rateResampler::outputFramesBound(n, 0.4f));
        std::vector<float> fo(room), work(room);
        std::vector<int16_t> so(room);
        for (int round = 0; round < 2; ++round) {  // twice, so that state carries over
            const int32_t wf = f.processShortToFloat(in.data(), fo.data(), n, c.reverse, c.hq, c.increment);
            const int32_t ws = s.processShortToShort(in.data(), work.data(), so.data(), n, c.reverse, c.hq, c.increment);
            ASSERT_EQ(wf, ws);
            std::vector<int16_t> expected(2 * static_cast<size_t>(wf));
            Quarrytone::floatToInt16(fo.data(), expected.data(), static_cast<uint32_t>(wf), 2);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), so.begin()));
            EXPECT_EQ(f.ratio, s.ratio);

            // In place: the input array receives the output.
            std::vector<int16_t> buffer(room);
            std::copy(in.begin(), in.end(), buffer.begin());
            ASSERT_EQ(p.processShortToShort(buffer.data(), work.data(), buffer.data(), n, c.reverse, c.hq, c.increment), wf);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
        }
    }
}

TEST(RateResampler, BadArgumentsWriteNothingAndKeepTheState) {
    const std::vector<int16_t> in = randomFrames(50, 15);
    rateResampler rs;
    rs.ratio = 0.8f;
    std::vector<float> out(200, 3.0f);
    std::vector<int16_t> out16(200, 3);
    EXPECT_EQ(rs.processShortToFloat(in.data(), out.data(), 0, false, true, 0.0f), 0);
    EXPECT_EQ(rs.processShortToFloat(in.data(), out.data(), -5, false, true, 0.0f), 0);
    EXPECT_EQ(rs.processShortToFloat(nullptr, out.data(), 50, false, true, 0.0f), 0);
    EXPECT_EQ(rs.processShortToFloat(in.data(), nullptr, 50, false, true, 0.0f), 0);
    EXPECT_EQ(rs.processShortToShort(in.data(), out.data(), out16.data(), 0, false, true, 0.0f), 0);
    EXPECT_EQ(rs.processShortToShort(nullptr, out.data(), out16.data(), 50, false, true, 0.0f), 0);
    EXPECT_EQ(rs.processShortToShort(in.data(), out.data(), nullptr, 50, false, true, 0.0f), 0);
    // The interpolating path needs its work array.
    EXPECT_EQ(rs.processShortToShort(in.data(), nullptr, out16.data(), 50, false, true, 0.0f), 0);
    for (float v : out) ASSERT_EQ(v, 3.0f);
    for (int16_t v : out16) ASSERT_EQ(v, 3);
    EXPECT_EQ(rs.ratio, 0.8f);
    rateResampler fresh;
    fresh.ratio = 0.8f;
    EXPECT_TRUE(sameBits(resampleAll(rs, in, false, true, 0.0f), resampleAll(fresh, in, false, true, 0.0f)));
}

TEST(RateResampler, ProcessingAndResetAllocateNothing) {
    const int32_t n = 512;
    const std::vector<int16_t> in = randomFrames(n, 16);
    rateResampler rs;
    std::vector<float> out(2 * static_cast<size_t>(rateResampler::outputFramesBound(n, 0.05f)));
    std::vector<float> work(out.size());
    std::vector<int16_t> out16(out.size());
    qt::test::AllocationScope scope;
    for (bool hq : {false, true}) {
        for (bool reverse : {false, true}) {
            rs.ratio = 1.0f;
            rs.processShortToFloat(in.data(), out.data(), n, reverse, hq, 0.0f);
            rs.ratio = 0.37f;  // down to 0.3188, inside the room sized for 0.05
            rs.processShortToFloat(in.data(), out.data(), n, reverse, hq, -1e-4f);
            rs.ratio = 1.0f;
            rs.processShortToShort(in.data(), work.data(), out16.data(), n, reverse, hq, 0.0f);
            rs.ratio = 1.7f;
            rs.processShortToShort(in.data(), work.data(), out16.data(), n, reverse, hq, 0.0f);
        }
    }
    rs.reset();
    EXPECT_EQ(scope.count(), 0u);
}

// A 1 kHz tone at 44.1 kHz through the resampler, 512 input frames a call: the
// tone comes out at 1000 x ratio Hz (measured by numpy: Hann window, 8x zero
// padding, parabolic peak on the log magnitude), at its level, with every
// component more than 40 bins (107 Hz) away far below it.
TEST(RateResampler, ToneComesOutAtFrequencyTimesRatio) {
    if (!qt::test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
    const double rate = 44100.0, tone = 1000.0, amplitude = 0.5;
    const int32_t inFrames = 40000;
    std::vector<int16_t> in(2 * inFrames);
    for (int32_t i = 0; i < inFrames; ++i) {
        const double s = amplitude * 32767.0 * std::sin(2.0 * M_PI * tone * i / rate);
        in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(std::lrint(s));
    }
    struct Case {
        float ratio;
        bool hq;
        bool reverse;
    };
    const Case cases[] = {{0.5f, false, false}, {0.5f, true, false}, {0.9f, false, false}, {0.9f, true, true},
                          {1.7f, false, true},  {1.7f, true, false}, {1.0f, false, false}};
    const std::filesystem::path dir = qt::test::scratchDir();
    std::string command = "/usr/bin/python3 " + (dir / "measure.py").string();
    {
        std::ofstream py(dir / "measure.py");
        py << R"(import sys, numpy as np
for path in sys.argv[1:]:
    x = np.fromfile(path, dtype=np.float32).reshape(-1, 2)
    l = x[:, 0].astype(np.float64)
    n = len(l); w = np.hanning(n); pad = 8
    X = np.abs(np.fft.rfft(l * w, pad * n))
    k = int(np.argmax(X[1:])) + 1
    a, b, c = np.log(X[k - 1:k + 2])
    d = 0.5 * (a - c) / (a - 2 * b + c)
    peak = np.exp(b - 0.25 * (a - c) * d)
    bins = np.arange(len(X))
    other = X[np.abs(bins - (k + d)) > 40 * pad].max()
    print((k + d) / (pad * n), 2 * peak / w.sum(), 20 * np.log10(other / peak), float(np.max(np.abs(x[:, 0] - x[:, 1]))))
)";
    }
    const int32_t measureFrames = 16384, skip = 64;
    for (size_t ci = 0; ci < std::size(cases); ++ci) {
        const Case& c = cases[ci];
        rateResampler rs;
        rs.ratio = c.ratio;
        std::vector<float> out;
        std::vector<float> piece(2 * static_cast<size_t>(rateResampler::outputFramesBound(512, c.ratio)));
        for (int32_t done = 0; done < inFrames; done += 512) {
            const int32_t len = std::min<int32_t>(512, inFrames - done);
            const int32_t start = c.reverse ? inFrames - done - len : done;
            const int32_t w = rs.processShortToFloat(in.data() + 2 * start, piece.data(), len, c.reverse, c.hq, 0.0f);
            out.insert(out.end(), piece.begin(), piece.begin() + 2 * w);
        }
        ASSERT_GE(out.size(), 2u * (skip + measureFrames));
        const std::filesystem::path file = dir / ("case" + std::to_string(ci) + ".f32");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data() + 2 * skip), 2 * measureFrames * sizeof(float));
        command += " " + file.string();
    }
    std::string output;
    ASSERT_EQ(qt::test::runCommand(command, &output, true), 0) << output;
    std::istringstream lines(output);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " hq " << c.hq << " rev " << c.reverse);
        double cyclesPerFrame = 0, level = 0, otherDb = 0, channelDifference = 1;
        ASSERT_TRUE(lines >> cyclesPerFrame >> level >> otherDb >> channelDifference) << output;
        const double expectedHz = tone * c.ratio;
        EXPECT_NEAR(cyclesPerFrame * rate, expectedHz, 0.01);
        // The polynomial, evaluated from the centre to one frame past it, takes
        // 0.06 dB off a 1 kHz tone; linear interpolation 0.015 dB.
        EXPECT_NEAR(20.0 * std::log10(level / amplitude), 0.0, 0.1);
        // Linear interpolation's images sit near -58 dB, the polynomial's below -74.
        EXPECT_LT(otherDb, c.ratio == 1.0f ? -95.0 : (c.hq ? -70.0 : -55.0));
        EXPECT_EQ(channelDifference, 0.0);
    }
}

}  // namespace
