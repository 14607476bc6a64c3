/*
 * Tests the sample utilities in three ways. Hand-worked numbers check them directly. Where the
 * programs exist, numpy and sox serve as outside references. The functions are also checked
 * against each other: in-place against separate output, every vector path against scalar formulas,
 * and a scope in which none of the calls may allocate. Helpers in the anonymous namespace make
 * seeded random data and move raw bytes to and from files for the outside tools. They also write
 * out the dot-product lane order element by element, so that dotProduct can be compared bit for
 * bit.
 */
#include "kit/foundation/SampleUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/AwkwardFloats.h"
#include "support/TestPaths.h"
#include "support/VectorPathCap.h"

using namespace Quarrytone;

namespace {

// Shared special values for the cases below.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Outputs are filled with this before a call. A sentinel still present afterwards shows that the
// element was not written.
constexpr float kSentinel = -12345.0f;

// Seeded, so the same seed always gives the same values and a failure can be rerun. Values come
// from the uniform distribution over [lo, hi).
std::vector<float> randomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

template <typename T>
std::vector<T> readRaw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The integer division drops any trailing bytes too few to form a whole T.
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

template <typename T>
void writeRaw(const std::filesystem::path& path, const std::vector<T>& values) {
    // Writes the values' bytes in host order. The references read them as little-endian ('<f4',
    // '<i2', -L), so these comparisons assume a little-endian host.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

void runOrFail(const std::string& command) {
    std::string output;
    // ASSERT in a void helper returns from this helper only, not from the calling test. The
    // failure message carries the command and its captured output.
    ASSERT_EQ(qt::test::runCommand(command, &output, true), 0) << command << "\n" << output;
}

// The documented accumulation order of dotProduct, written out element by element.
float laneOrderDot(const float* a, const float* b, uint32_t n) {
    // Sixteen elements at a time feed four groups of four lanes: element i + 4k + j goes into
    // group k, lane j.
    float group[4][4] = {};
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) group[k][j] += a[i + 4 * k + j] * b[i + 4 * k + j];
    float lane[4];
    // The four groups fold pairwise, (0 + 1) + (2 + 3), into one set of lanes before any remainder
    // is added.
    for (int j = 0; j < 4; ++j) lane[j] = (group[0][j] + group[1][j]) + (group[2][j] + group[3][j]);
    // Whole groups of four then go straight onto the lanes, and 1 to 3 leftovers onto lanes 0, 1
    // and 2 in turn. For n = 23 that is one 16-block, one group (elements 16 to 19) and leftovers
    // 20, 21 and 22.
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) lane[j] += a[i + j] * b[i + j];
    for (int j = 0; i < n; ++i, ++j) lane[j] += a[i] * b[i];
    // The lanes are summed left to right, not pairwise.
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

// A plain left-to-right sum, the order that dotProduct is shown to depart from.
float naiveDot(const float* a, const float* b, uint32_t n) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace

// ---- Ramps and crossfades -----------------------------------------------------

TEST(SampleUtilitiesRamp, ZeroToOneOverFourFramesAppliesQuarterSteps) {
    // Interleaved stereo: the two samples of a frame share one gain. The gain starts at the start
    // value and grows by (end - start) / frames per frame. Over 4 frames that gives 0, 0.25, 0.5
    // and 0.75, so the end value 1 is never reached.
    const std::vector<float> in(8, 1.0f);
    std::vector<float> out(8, kSentinel);
    rampVolumeStereo(in.data(), out.data(), 0.0f, 1.0f, 4);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0.25f, 0.25f, 0.5f, 0.5f, 0.75f, 0.75f}));

    // The Add variant adds the same products on top of what is there.
    std::vector<float> acc(8, 1.0f);
    rampVolumeStereoAdd(in.data(), acc.data(), 0.0f, 1.0f, 4);
    EXPECT_EQ(acc, (std::vector<float>{1, 1, 1.25f, 1.25f, 1.5f, 1.5f, 1.75f, 1.75f}));
}

TEST(SampleUtilitiesRamp, GainIsARunningSumOfTheStep) {
    // 0.1 -> 0.7 over 7 frames: the running sum and start + f * step part ways in
    // the last bits; the ramp must follow the running sum.
    const uint32_t n = 7;
    const float start = 0.1f, end = 0.7f;
    const std::vector<float> in(2 * n, 1.0f);
    std::vector<float> out(2 * n);
    rampVolumeStereo(in.data(), out.data(), start, end, n);
    // The step is formed as the test expects the function to form it, then accumulated in float
    // exactly as the ramp must accumulate it.
    const float step = (end - start) / static_cast<float>(n);
    float g = start;
    bool differsFromProduct = false;
    for (uint32_t f = 0; f < n; ++f) {
        EXPECT_EQ(out[2 * f], g) << f;
        EXPECT_EQ(out[2 * f + 1], g) << f;
        differsFromProduct |= g != start + static_cast<float>(f) * step;
        g += step;
    }
    EXPECT_TRUE(differsFromProduct) << "inputs chosen so that the two forms differ";
}

TEST(SampleUtilitiesRamp, NonFiniteEndHoldsStartGain) {
    const std::vector<float> in{0.5f, -0.5f, 1.0f, 2.0f, -1.0f, 0.25f};
    // With an infinite or NaN end the step is treated as zero, so every frame gets the start gain
    // 0.5.
    for (float end : {kInf, -kInf, kNaN}) {
        std::vector<float> out(6), expected(6);
        for (size_t i = 0; i < 6; ++i) expected[i] = in[i] * 0.5f;
        rampVolumeStereo(in.data(), out.data(), 0.5f, end, 3);
        EXPECT_EQ(out, expected) << end;
    }
}

TEST(SampleUtilitiesRamp, StepVolumeTreatsNonFiniteStartAsUnityAndIncrementAsZero) {
    const std::vector<float> in(6, 2.0f);
    std::vector<float> out(6);
    // Here the third argument is a per-frame increment, not an end gain. A NaN start becomes 1, so
    // input 2 gives gains 1, 1.25 and 1.5 and outputs 2, 2.5 and 3.
    stepVolumeStereo(in.data(), out.data(), kNaN, 0.25f, 3);
    EXPECT_EQ(out, (std::vector<float>{2.0f, 2.0f, 2.5f, 2.5f, 3.0f, 3.0f}));
    // An infinite increment becomes 0, so the gain stays at 0.5 and every output is 2 × 0.5 = 1.
    stepVolumeStereo(in.data(), out.data(), 0.5f, kInf, 3);
    EXPECT_EQ(out, (std::vector<float>(6, 1.0f)));
    std::vector<float> acc(6, 1.0f);
    // A -inf start becomes 1 with increment 0, so each element is 1 + 2 × 1 = 3.
    stepVolumeStereoAdd(in.data(), acc.data(), -kInf, 0.0f, 3);
    EXPECT_EQ(acc, (std::vector<float>(6, 3.0f)));
}

TEST(SampleUtilitiesRamp, CrossfadeRampsBothGainsIndependently) {
    // A = 1, B = 2; A fades 1 -> 0 and B 0 -> 1 over four frames.
    const std::vector<float> a(8, 1.0f), b(8, 2.0f);
    std::vector<float> out(8);
    // Each frame is a·gainA + b·gainB, with gainA = 1, 0.75, 0.5, 0.25 and gainB = 0, 0.25, 0.5,
    // 0.75. Frame 1, for example, gives 0.75 + 2 × 0.25 = 1.25.
    crossfadeStereo(a.data(), b.data(), out.data(), 1.0f, 0.0f, 0.0f, 1.0f, 4);
    EXPECT_EQ(out, (std::vector<float>{1, 1, 1.25f, 1.25f, 1.5f, 1.5f, 1.75f, 1.75f}));

    std::vector<float> mono(4);
    // The mono form takes one sample per frame, so four frames read only the first four elements
    // of each input.
    crossfadeMono(a.data(), b.data(), mono.data(), 1.0f, 0.0f, 0.0f, 1.0f, 4);
    EXPECT_EQ(mono, (std::vector<float>{1, 1.25f, 1.5f, 1.75f}));

    // A NaN end zeroes only its own step: A holds 1, B still ramps.
    crossfadeMono(a.data(), b.data(), mono.data(), 1.0f, kNaN, 0.0f, 1.0f, 4);
    // A holds 1 while B's gain runs 0, 0.25, 0.5, 0.75 on value 2: the outputs are 1 + 0, 1 + 0.5,
    // 1 + 1 and 1 + 1.5.
    EXPECT_EQ(mono, (std::vector<float>{1, 1.5f, 2.0f, 2.5f}));
}

TEST(SampleUtilitiesRamp, StereoToMonoRampWithUnityGainsSumsChannels) {
    const std::vector<float> in{0.25f, 0.5f, -1.0f, 0.75f, 0.125f, -0.125f};
    std::vector<float> out(3);
    // Unity gains on both channels make each output the plain sum of its frame: 0.25 + 0.5 = 0.75
    // and -1 + 0.75 = -0.25.
    stereoToMonoRamp(in.data(), out.data(), 1.0f, 1.0f, 1.0f, 1.0f, 3);
    EXPECT_EQ(out, (std::vector<float>{0.75f, -0.25f, 0.0f}));
    // Left fades out, right holds: 0.25*1 + 0.5, -1*0.5 + 0.75, 0.125*0 - 0.125.
    stereoToMonoRamp(in.data(), out.data(), 1.0f, -0.5f, 1.0f, 1.0f, 3);
    // The left end of -0.5 is where the gain would land one frame past the buffer. The step (-0.5
    // - 1) / 3 = -0.5 gives left gains of 1, 0.5 and 0.
    EXPECT_EQ(out, (std::vector<float>{0.75f, 0.25f, -0.125f}));
}

TEST(SampleUtilitiesRamp, ZeroFramesWriteNothing) {
    const std::vector<float> in(8, 1.0f);
    std::vector<float> out(8, kSentinel);
    // Every function gets a count of zero, including the converters that reach the float buffer
    // through a cast. The sentinels then show that no call wrote anything.
    rampVolumeStereo(in.data(), out.data(), 0.0f, 1.0f, 0);
    rampVolumeStereoAdd(in.data(), out.data(), 0.0f, 1.0f, 0);
    stepVolumeStereo(in.data(), out.data(), 0.0f, 1.0f, 0);
    stepVolumeStereoAdd(in.data(), out.data(), 0.0f, 1.0f, 0);
    crossfadeStereo(in.data(), in.data(), out.data(), 0, 1, 1, 0, 0);
    crossfadeMono(in.data(), in.data(), out.data(), 0, 1, 1, 0, 0);
    stereoToMonoRamp(in.data(), out.data(), 0, 1, 1, 0, 0);
    // The cast only gives the converter a target of the right element type. With zero frames, not
    // one byte of it may change.
    floatToInt16(in.data(), reinterpret_cast<int16_t*>(out.data()), 0, 2);
    int16ToFloat(reinterpret_cast<const int16_t*>(in.data()), out.data(), 0, 2);
    interleaveStereo(in.data(), in.data(), out.data(), 0);
    deinterleaveStereo(in.data(), out.data(), out.data() + 4, 0);
    writeStereoPair(in.data(), 0, out.data(), 2, 0, 0.5f);
    readStereoPair(in.data(), 4, out.data(), 0, 0);
    addFourBuffers(in.data(), in.data(), in.data(), in.data(), out.data(), 0);
    EXPECT_EQ(out, std::vector<float>(8, kSentinel));
}

// Every function whose output has the shape of an input works in place and gives
// the same result as with a separate output.
TEST(SampleUtilitiesRamp, InPlaceMatchesSeparateOutput) {
    // 37 frames are 74 floats, which leaves a remainder after vectors of 4, 8 or 16 floats.
    const uint32_t frames = 37;
    const std::vector<float> a = randomFloats(2 * frames, 1), b = randomFloats(2 * frames, 2);
    using Op = std::function<void(const float* x, const float* y, float* out)>;
    // Each op puts x in the input slot that should alias the output. "crossfadeStereo B" passes it
    // as the B input, so that aliasing of the second input is covered too.
    const std::vector<std::pair<const char*, Op>> ops = {
        {"rampVolumeStereo", [&](auto x, auto, auto o) { rampVolumeStereo(x, o, 0.2f, 0.9f, frames); }},
        {"rampVolumeStereoAdd", [&](auto x, auto, auto o) { rampVolumeStereoAdd(x, o, 0.2f, 0.9f, frames); }},
        {"stepVolumeStereo", [&](auto x, auto, auto o) { stepVolumeStereo(x, o, 0.2f, 0.01f, frames); }},
        {"crossfadeStereo A", [&](auto x, auto y, auto o) { crossfadeStereo(x, y, o, 1, 0, 0, 1, frames); }},
        {"crossfadeStereo B", [&](auto x, auto y, auto o) { crossfadeStereo(y, x, o, 1, 0, 0, 1, frames); }},
        {"crossfadeMono", [&](auto x, auto y, auto o) { crossfadeMono(x, y, o, 0.3f, 1, 0.7f, 0, frames); }},
        {"addBuffers", [&](auto x, auto y, auto o) { addBuffers(x, y, o, 2 * frames); }},
        {"addFourBuffers", [&](auto x, auto y, auto o) { addFourBuffers(x, y, x, y, o, 2 * frames); }},
        {"stereoToSumDifference", [&](auto x, auto, auto o) { stereoToSumDifference(x, o, frames); }},
        {"sumDifferenceToStereo", [&](auto x, auto, auto o) { sumDifferenceToStereo(x, o, frames); }},
        {"writeStereoPair", [&](auto x, auto, auto o) { writeStereoPair(x, 0, o, 2, frames, 0.5f); }},
    };
    for (const auto& [name, op] : ops) {
        std::vector<float> separate = a;  // Add variants read the output too
        op(a.data(), b.data(), separate.data());
        std::vector<float> inPlace = a;
        // The output aliases x while b stays separate, so each op is checked with exactly its
        // chosen input overwritten as it runs.
        op(inPlace.data(), b.data(), inPlace.data());
        EXPECT_EQ(inPlace, separate) << name;
    }
}

// ---- Peaks and tests ------------------------------------------------------------

TEST(SampleUtilitiesPeak, PeakAbsSkipsNaNAndFindsTheMaximumAnywhere) {
    const float values[] = {-0.5f, 0.25f, kNaN};
    // NaN is skipped rather than turning the peak into NaN, and the sign is dropped: |-0.5| = 0.5.
    EXPECT_EQ(peakAbs(values, 3), 0.5f);
    EXPECT_EQ(peakAbs(values, 0), 0.0f);
    const float nanFirst[] = {kNaN, -0.125f};
    // A NaN in the first slot must not become the starting peak either.
    EXPECT_EQ(peakAbs(nanFirst, 2), 0.125f);

    // Long arrays: the peak (negative) at every position, with NaN scattered about.
    for (uint32_t n : {1u, 7u, 8u, 9u, 31u, 64u, 1001u}) {
        std::vector<float> v = randomFloats(n, n, -0.5f, 0.5f);
        for (uint32_t i = 3; i < n; i += 5) v[i] = kNaN;
        // Short arrays get the peak at every index. Long ones step by 37 to keep the run short.
        for (uint32_t at = 0; at < n; at += (n > 40 ? 37 : 1)) {
            std::vector<float> w = v;
            // -0.875 lies outside the random range of ±0.5, so it is the single largest magnitude.
            w[at] = -0.875f;
            EXPECT_EQ(peakAbs(w.data(), n), 0.875f) << n << " " << at;
        }
    }
    // A null array counts as empty even with a count of 4.
    EXPECT_EQ(peakAbs(nullptr, 4), 0.0f);
}

TEST(SampleUtilitiesPeak, PeakPerChannelOverwritesForPowerOfTwoLayoutsAndRaisesOthers) {
    // 3 channels: a preset peak above every sample stays, the others rise.
    const std::vector<float> three{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, kNaN};
    // 3 channels by 2 frames: channel 0 holds 0.1 and -0.4, channel 1 holds -0.2 and 0.5, channel
    // 2 holds 0.3 and NaN. Raising keeps the preset 2.0 of channel 0, and the NaN leaves channel 2
    // at 0.3.
    float peaks3[3] = {2.0f, 0.0f, 0.0f};
    peakPerChannel(three.data(), 3, 2, peaks3);
    EXPECT_EQ(peaks3[0], 2.0f);
    EXPECT_EQ(peaks3[1], 0.5f);
    EXPECT_EQ(peaks3[2], 0.3f);

    // 2 channels: computed from 0 and overwritten.
    const std::vector<float> two{0.1f, -0.2f, -0.3f, 0.05f};
    // Both presets of 2.0 exceed every sample, yet the results are the samples' own peaks. For 2
    // channels the old values are therefore ignored.
    float peaks2[2] = {2.0f, 2.0f};
    peakPerChannel(two.data(), 2, 2, peaks2);
    EXPECT_EQ(peaks2[0], 0.3f);
    EXPECT_EQ(peaks2[1], 0.2f);

    // Every overwriting layout equals the plain per-channel maximum.
    for (uint32_t channels : {1u, 2u, 4u, 8u, 16u, 32u}) {
        const uint32_t frames = 333;
        const std::vector<float> v = randomFloats(channels * frames, channels);
        // Presets of 9.0 would survive if these layouts raised instead of overwriting, so the
        // equality also checks overwriting. 333 frames leave a tail after any vector width.
        std::vector<float> peaks(channels, 9.0f), expected(channels, 0.0f);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c)
                expected[c] = std::max(expected[c], std::fabs(v[f * channels + c]));
        peakPerChannel(v.data(), channels, frames, peaks.data());
        EXPECT_EQ(peaks, expected) << channels;
    }
}

TEST(SampleUtilitiesPeak, HasNonFiniteFindsInfinityAndNaNAnywhere) {
    std::vector<float> v = randomFloats(50, 3);
    // The largest finite float and the smallest denormal are both finite, so neither may count.
    v[10] = std::numeric_limits<float>::max();
    v[11] = std::numeric_limits<float>::denorm_min();
    EXPECT_FALSE(hasNonFinite(v.data(), 50));
    EXPECT_FALSE(hasNonFinite(v.data(), 0));
    for (float bad : {kInf, -kInf, kNaN, -kNaN}) {
        for (size_t at : {size_t{0}, size_t{17}, size_t{49}}) {
            std::vector<float> w = v;
            w[at] = bad;
            EXPECT_TRUE(hasNonFinite(w.data(), 50)) << bad << " at " << at;
            // The slice after the bad value holds only finite values and must report none. When
            // the bad value is at 49, the slice is empty.
            EXPECT_FALSE(hasNonFinite(w.data() + at + 1, static_cast<uint32_t>(49 - at)));
        }
    }
}

TEST(SampleUtilitiesPeak, DotProductFollowsTheLaneOrder) {
    // Every length class: full blocks, whole groups of four and 1..3 leftovers.
    for (uint32_t n = 0; n <= 70; ++n) {
        const std::vector<float> a = randomFloats(n, 100 + n), b = randomFloats(n, 200 + n);
        // Exact float equality, not a tolerance: dotProduct must follow laneOrderDot's order to
        // the bit.
        EXPECT_EQ(dotProduct(a.data(), b.data(), n), laneOrderDot(a.data(), b.data(), n)) << n;
    }
    // Cancellation shows the order: element 0 (group 0, lane 0) and element 4
    // (group 1, lane 0) share a lane, where 1 is lost against 1e8 before -1e8
    // from lane 1 arrives. A left-to-right sum keeps the 1.
    std::vector<float> a(16, 0.0f), ones(16, 1.0f);
    a[0] = 1e8f;
    a[1] = -1e8f;
    a[4] = 1.0f;
    EXPECT_EQ(naiveDot(a.data(), ones.data(), 16), 1.0f);
    // Lane 0 is (1e8 + 1) + 0, which rounds to 1e8 because floats near 1e8 are 8 apart. Lane 1 is
    // -1e8, so the total is 0.
    EXPECT_EQ(dotProduct(a.data(), ones.data(), 16), 0.0f);

    // On ordinary data the result differs from a naive sum in the last bits but
    // stays close to the exact value.
    const uint32_t n = 4099;
    const std::vector<float> x = randomFloats(n, 7), y = randomFloats(n, 8);
    double exact = 0.0;
    for (uint32_t i = 0; i < n; ++i) exact += static_cast<double>(x[i]) * y[i];
    const float got = dotProduct(x.data(), y.data(), n);
    EXPECT_EQ(got, laneOrderDot(x.data(), y.data(), n));
    // This seed is required to differ from the naive sum, so a dotProduct that summed left to
    // right would fail here.
    EXPECT_NE(got, naiveDot(x.data(), y.data(), n));
    // The reference accumulates in double, so the 1e-4 bound measures the float result's drift
    // from the exact value.
    EXPECT_NEAR(got, exact, 1e-4);
}

// ---- 16-bit conversion --------------------------------------------------------------

TEST(SampleUtilitiesConvert, FloatToInt16ClampsScalesAndTruncates) {
    struct Case {
        float in;
        int16_t out;
    };
    // The value is clamped to [-1, 1], scaled by 32767 and truncated toward zero. So 0.5 gives
    // 16383.5 and then 16383, 0.99999 gives about 32766.67 and then 32766, and -0.9/32767 gives
    // -0.9 and then 0. NaN gives 0 and -1 gives -32767, so no case here produces -32768.
    const Case cases[] = {
        {1.0f, 32767},      {-1.0f, -32767},  {2.0f, 32767},    {-2.0f, -32767},
        {0.99999f, 32766},  {kNaN, 0},        {-kNaN, 0},       {kInf, 32767},
        {-kInf, -32767},    {0.0f, 0},        {-0.0f, 0},       {0.5f, 16383},
        {-0.5f, -16383},    {1.5f / 32767.0f, 1}, {-0.9f / 32767.0f, 0}, {1e30f, 32767},
    };
    // Each value fills a whole array of 31, so it passes every vector width (16
    // and 8 lanes) and the scalar tail.
    for (const Case& c : cases) {
        const std::vector<float> in(31, c.in);
        std::vector<int16_t> out(31, 999);
        // Arguments are input, output, frame count and channels per frame: 31 frames of 1 channel.
        floatToInt16(in.data(), out.data(), 31, 1);
        EXPECT_EQ(out, std::vector<int16_t>(31, c.out)) << c.in;

        std::vector<int16_t> interleaved(62, 999);
        const std::vector<float> other(31, 0.25f);
        interleaveStereoToInt16(in.data(), other.data(), interleaved.data(), 31);
        for (int f = 0; f < 31; ++f) {
            EXPECT_EQ(interleaved[2 * f], c.out) << c.in << " frame " << f;
            // The right channel is always 0.25: 0.25 × 32767 = 8191.75, truncated to 8191.
            EXPECT_EQ(interleaved[2 * f + 1], 8191) << f;
        }
    }
}

TEST(SampleUtilitiesConvert, Int16ToFloatScalesByTheFloatNearestOneOver32767) {
    const int16_t in[] = {-32768, -32767, 0, 1, 32767, -1, 16384, -16384, 12345};
    float out[9];
    int16ToFloat(in, out, 9, 1);
    EXPECT_NEAR(out[0], -1.0000305f, 1e-7f);
    // -32768 has no positive counterpart, so it maps slightly below -1: -32768 / 32767 ≈
    // -1.0000305.
    EXPECT_LT(out[0], -1.0f);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[4], 1.0f);
    // Exact equality with multiplication by the rounded reciprocal pins down that the function
    // multiplies rather than divides by 32767.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], static_cast<float>(in[i]) * (1.0f / 32767.0f)) << i;

    // With peaks: converted and metered per channel, old peaks overwritten.
    const int16_t stereo[] = {100, -200, -32768, 300, 50, 32767, 0, 0, -7, 8, 1, 2, 3, 4};
    float converted[14];
    // Presets of 5.0 lie above either result, so the expected peaks show that they were
    // overwritten, not raised.
    float peaks[2] = {5.0f, 5.0f};
    int16StereoToFloatWithPeaks(stereo, converted, 7, peaks);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(converted[i], static_cast<float>(stereo[i]) * (1.0f / 32767.0f));
    EXPECT_EQ(peaks[0], 32768.0f * (1.0f / 32767.0f));
    EXPECT_EQ(peaks[1], 1.0f);
}

// numpy, in float32, is the reference: every int16 value into float, and a sweep
// of floats (random, edges, specials) into int16.
TEST(SampleUtilitiesConvert, Int16ConversionsMatchNumpy) {
    // Only the system python3 is used, and the test is skipped, not failed, where it is absent.
    if (!qt::test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is absent";
    const auto dir = qt::test::scratchDir();
    // Specials at both ends, so that the vector bodies and the scalar tail see them.
    const std::vector<float> specials{1.0f,    -1.0f,  0.99999f, kInf,       -kInf,
                                      kNaN,    -kNaN,  1e-30f,   -1e-30f,    1.0000001f,
                                      1e30f,   -1e30f, 70000.0f, -70000.0f,  std::nextafter(1.0f, 0.0f),
                                      std::nextafter(-1.0f, 0.0f)};
    std::vector<float> floats = specials;
    // Steps of 1/32767 around zero, where rounding in the scale can land on either side of an
    // integer before truncation.
    for (int k = -40; k <= 40; ++k) floats.push_back(static_cast<float>(k) / 32767.0f);
    const std::vector<float> noise = randomFloats(20000, 11, -1.2f, 1.2f);
    floats.insert(floats.end(), noise.begin(), noise.end());
    floats.insert(floats.end(), specials.begin(), specials.end());
    floats.push_back(0.5f);  // an even count, for the stereo split below
    writeRaw(dir / "in.f32", floats);
    // The reference replaces NaN by 0, clamps to [-1, 1], scales by 32767 in float32 and truncates
    // toward zero. It also writes every int16 from -32768 upward together with its value times the
    // float32 of 1/32767.
    std::ofstream(dir / "ref.py") << R"(import sys, numpy as np
d = sys.argv[1]
x = np.fromfile(d + '/in.f32', dtype='<f4')
x = np.where(np.isnan(x), np.float32(0), x)
y = np.trunc(np.clip(x, np.float32(-1), np.float32(1)) * np.float32(32767)).astype('<i2')
y.tofile(d + '/out.i16')
i = np.arange(-32768, 32768, dtype=np.int32)
f = i.astype(np.float32) * np.float32(1.0 / 32767.0)
i.astype('<i2').tofile(d + '/all.i16')
f.astype('<f4').tofile(d + '/all.f32')
)";
    runOrFail("/usr/bin/python3 " + (dir / "ref.py").string() + " " + dir.string());

    const auto expected16 = readRaw<int16_t>(dir / "out.i16");
    // The reference saw the same sample count; a failed or partial run stops the test here.
    ASSERT_EQ(expected16.size(), floats.size());
    std::vector<int16_t> got16(floats.size());
    floatToInt16(floats.data(), got16.data(), static_cast<uint32_t>(floats.size()), 1);
    EXPECT_EQ(got16, expected16);

    // The same samples as the left and right halves of an interleaved output.
    const uint32_t half = static_cast<uint32_t>(floats.size() / 2);
    std::vector<int16_t> interleaved(floats.size());
    interleaveStereoToInt16(floats.data(), floats.data() + half, interleaved.data(), half);
    for (uint32_t f = 0; f < half; ++f) {
        ASSERT_EQ(interleaved[2 * f], expected16[f]) << f;
        ASSERT_EQ(interleaved[2 * f + 1], expected16[half + f]) << f;
    }

    const auto all16 = readRaw<int16_t>(dir / "all.i16");
    const auto allFloat = readRaw<float>(dir / "all.f32");
    ASSERT_EQ(all16.size(), 65536u);
    std::vector<float> gotFloat(all16.size());
    // The 65536 values are read as 32768 stereo frames.
    int16ToFloat(all16.data(), gotFloat.data(), 32768, 2);
    EXPECT_EQ(gotFloat, allFloat);

    // With peaks: every value once, in an order that puts -32768 on the left and
    // 32767 on the right (the ramp runs from -32768 upward).
    std::fill(gotFloat.begin(), gotFloat.end(), 0.0f);
    // Presets of -1 lie below any absolute value.
    float peaks[2] = {-1.0f, -1.0f};
    int16StereoToFloatWithPeaks(all16.data(), gotFloat.data(), 32768, peaks);
    EXPECT_EQ(gotFloat, allFloat);
    // front() is the float of -32768, which sits in the left channel, so the left peak is its
    // absolute value.
    EXPECT_EQ(peaks[0], allFloat.front() * -1.0f);
    // 32767 is the last of an even count, so it lands in the right channel.
    EXPECT_EQ(peaks[1], allFloat.back());
    // 31 frames pass 8-frame vectors, 4-frame vectors and a scalar tail; the peak
    // sits in a different part each time.
    for (uint32_t at : {0u, 5u, 17u, 25u, 27u, 29u, 30u}) {
        std::vector<int16_t> frames(62, 0);
        for (uint32_t f = 0; f < 31; ++f) {
            // The background stays small (left 0 to 6, right 0 to -4), so -1000 and 2000 are the
            // peaks.
            frames[2 * f] = static_cast<int16_t>(f % 7);
            frames[2 * f + 1] = static_cast<int16_t>(-static_cast<int>(f % 5));
        }
        frames[2 * at] = -1000;
        // The right peak sits at the mirrored frame 30 - at, so left and right peaks fall in
        // different parts of the buffer.
        frames[2 * (30 - at) + 1] = 2000;
        std::vector<float> out(62);
        // peaks still holds the left peak from -32768, which is larger than 1000/32767. The
        // expected values therefore also show that the old peaks are overwritten.
        int16StereoToFloatWithPeaks(frames.data(), out.data(), 31, peaks);
        EXPECT_EQ(peaks[0], 1000.0f * (1.0f / 32767.0f)) << at;
        EXPECT_EQ(peaks[1], 2000.0f * (1.0f / 32767.0f)) << at;
        for (size_t i = 0; i < 62; ++i) ASSERT_EQ(out[i], frames[i] * (1.0f / 32767.0f)) << at << " " << i;
    }
}

// ---- 8-, 24- and 32-bit conversion ------------------------------------------------

TEST(SampleUtilitiesConvert, Int8ConversionsScaleBy128AndSaturate) {
    const int8_t in[] = {-128, -1, 0, 1, 64, 127};
    float out[6];
    // int8 scales by 1/128: -128 gives -1, 64 gives 0.5 and 127 gives 0.9921875. Three frames of 2
    // channels read all six values.
    int8ToFloat(in, out, 3, 2);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], -0.0078125f);
    EXPECT_EQ(out[4], 0.5f);
    EXPECT_EQ(out[5], 0.9921875f);

    const float floats[] = {0.5f, -1.0f, 1.0f, 2.0f, -2.0f, kNaN, 0.999f, -0.0039f, kInf, -kInf, 0.0078125f};
    // Floats scale by 128 and saturate to [-128, 127]. 1.0 gives 128, saturated to 127; 0.999
    // gives about 127.87, then 127; -0.0039 gives about -0.5, then 0; 0.0078125 gives exactly 1.
    const int8_t expected[] = {64, -128, 127, 127, -128, 0, 127, 0, 127, -128, 1};
    int8_t got[11];
    floatToInt8(floats, got, 11, 1);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i], expected[i]) << floats[i];
}

TEST(SampleUtilitiesConvert, Int24TablesOfExactValues) {
    const uint8_t bytes[] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00,
                             0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x56, 0x34, 0x12};
    float out[6];
    // Three bytes per sample, scaled by 2^-23. The largest code gives 8388607 × 2^-23, just below
    // 1, and the smallest gives -1.
    int24ToFloat(bytes, out, 6, 1);
    EXPECT_EQ(out[0], 8388607.0f * std::ldexp(1.0f, -23));
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(out[2], std::ldexp(1.0f, -23));
    EXPECT_EQ(out[3], -std::ldexp(1.0f, -23));
    EXPECT_EQ(out[4], 0.5f);
    EXPECT_EQ(out[5], 0x123456 * std::ldexp(1.0f, -23));

    // The top 24 bits of x * 2^31 (truncated, saturated): 1.0 and above give the
    // largest code, below -1.0 the smallest, NaN gives 0.
    struct Case {
        float in;
        uint8_t b0, b1, b2;
    };
    const Case cases[] = {
        {1.0f, 0xFF, 0xFF, 0x7F},  {2.0f, 0xFF, 0xFF, 0x7F},  {kInf, 0xFF, 0xFF, 0x7F},
        {-1.0f, 0x00, 0x00, 0x80}, {-3.0f, 0x00, 0x00, 0x80}, {-kInf, 0x00, 0x00, 0x80},
        {kNaN, 0x00, 0x00, 0x00},  {0.5f, 0x00, 0x00, 0x40},  {0.0f, 0x00, 0x00, 0x00},
        {8388607.0f * std::ldexp(1.0f, -23), 0xFF, 0xFF, 0x7F},
        {std::ldexp(1.0f, -23), 0x01, 0x00, 0x00},
        {-std::ldexp(1.0f, -31), 0xFF, 0xFF, 0xFF},  // v = -1: its top bits are all ones
    };
    for (const Case& c : cases) {
        // Each case converts one sample into bytes preset to 0xAA, so a byte left unwritten would
        // show.
        uint8_t got[3] = {0xAA, 0xAA, 0xAA};
        floatToInt24(&c.in, got, 1, 1);
        EXPECT_EQ(got[0], c.b0) << c.in;
        EXPECT_EQ(got[1], c.b1) << c.in;
        EXPECT_EQ(got[2], c.b2) << c.in;
    }
}

TEST(SampleUtilitiesConvert, Int32TablesOfExactValues) {
    const int32_t ints[] = {INT32_MIN, INT32_MAX, 0, 1 << 30, -1};
    float out[5];
    // The scale is 2^-31: INT32_MIN gives -1, 1 << 30 gives 0.5 and -1 gives -2^-31.
    int32ToFloat(ints, out, 5, 1);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 1.0f);  // 2^31 - 1 rounds to 2^31 in float
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.5f);
    EXPECT_EQ(out[4], -std::ldexp(1.0f, -31));

    const float floats[] = {1.0f, 2.0f, kInf, -1.0f, -1.5f, -kInf, kNaN, 0.5f, -0.5f,
                            std::nextafter(1.0f, 0.0f), std::ldexp(1.5f, -31), -std::ldexp(1.5f, -31)};
    const int32_t expected[] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN, 0,
                                1 << 30, -(1 << 30), 2147483520, 1, -1};
    int32_t got[12];
    floatToInt32(floats, got, 12, 1);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], expected[i]) << floats[i];
}

// sox writes 24- and 32-bit files of a tone and reads them back as float: our
// readers must agree with it, and sox must read what our writers produce.
class SampleUtilitiesSox : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp ends the test before its body runs.
        if (!qt::test::haveProgram("sox")) GTEST_SKIP() << "sox is absent";
        dir = qt::test::scratchDir();
    }
    std::string path(const char* name) const { return (dir / name).string(); }
    // sox: signed little-endian raw of `bits` -> float32 raw.
    void soxToFloat(const char* from, int bits, const char* to) {
        // -D turns off sox's dithering, so its conversion is deterministic and can be compared
        // exactly.
        runOrFail("sox -D -t raw -r 48000 -c 1 -b " + std::to_string(bits) + " -e signed-integer -L " +
                  path(from) + " -t raw -e floating-point -b 32 -L " + path(to));
    }
    std::filesystem::path dir;
};

TEST_F(SampleUtilitiesSox, Int24FilesReadLikeSoxReadsThem) {
    // 0.01 s of a 1 kHz sine at 48 kHz and volume 0.9 makes 480 samples of 3 bytes each.
    runOrFail("sox -D -n -r 48000 -c 1 -b 24 -e signed-integer -L -t raw " + path("tone24.raw") +
              " synth 0.01 sine 1000 vol 0.9");
    soxToFloat("tone24.raw", 24, "sox.f32");
    const auto bytes = readRaw<uint8_t>(dir / "tone24.raw");
    const auto reference = readRaw<float>(dir / "sox.f32");
    ASSERT_EQ(bytes.size(), 480u * 3);
    ASSERT_EQ(reference.size(), 480u);
    std::vector<float> ours(480);
    // 240 frames of 2 channels cover all 480 mono samples.
    int24ToFloat(bytes.data(), ours.data(), 240, 2);
    EXPECT_EQ(ours, reference);
    // The tone must reach near its 0.9 volume, so a silent file cannot pass the equality
    // trivially.
    EXPECT_GT(peakAbs(ours.data(), 480), 0.85f);
}

TEST_F(SampleUtilitiesSox, Int24FilesWeWriteReadBackBySox) {
    std::vector<float> signal(480);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.9f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
    signal[0] = -1.0f;
    signal[1] = std::nextafter(1.0f, 0.0f);
    // -2^-30 becomes -2 in 32 bits, and keeping the top 24 bits floors that to one negative step,
    // -2^-23.
    signal[2] = -std::ldexp(1.0f, -30);
    std::vector<uint8_t> bytes(signal.size() * 3);
    floatToInt24(signal.data(), bytes.data(), static_cast<uint32_t>(signal.size()), 1);
    writeRaw(dir / "ours24.raw", bytes);
    soxToFloat("ours24.raw", 24, "sox.f32");
    const auto reference = readRaw<float>(dir / "sox.f32");
    ASSERT_EQ(reference.size(), signal.size());
    std::vector<float> ours(signal.size());
    int24ToFloat(bytes.data(), ours.data(), static_cast<uint32_t>(signal.size()), 1);
    EXPECT_EQ(ours, reference);
    // Keeping the top 24 bits of the 32-bit value floors it to a 24-bit step: what
    // sox reads lies below the signal by less than one step (never above it by
    // more than the 2^-31 that the truncation toward zero may add).
    for (size_t i = 0; i < signal.size(); ++i) {
        const double error = static_cast<double>(signal[i]) - reference[i];
        EXPECT_GE(error, -std::ldexp(1.0, -31)) << i;
        EXPECT_LT(error, std::ldexp(1.0, -23)) << i;
    }
}

// sox rounds 32-bit samples to multiples of 128 on their way to float; where a
// sample already is one, both conversions are exact to the float, elsewhere they
// part by at most 64 steps.
TEST_F(SampleUtilitiesSox, Int32FilesMatchSoxBothWays) {
    runOrFail("sox -D -n -r 48000 -c 1 -b 32 -e signed-integer -L -t raw " + path("tone32.raw") +
              " synth 0.01 sine 1000 vol 0.9");
    soxToFloat("tone32.raw", 32, "sox.f32");
    const auto ints = readRaw<int32_t>(dir / "tone32.raw");
    const auto reference = readRaw<float>(dir / "sox.f32");
    ASSERT_EQ(ints.size(), 480u);
    ASSERT_EQ(reference.size(), 480u);
    std::vector<float> ours(480);
    int32ToFloat(ints.data(), ours.data(), 480, 1);
    int exact = 0;
    for (size_t i = 0; i < ints.size(); ++i) {
        if (ints[i] % 128 == 0) {
            EXPECT_EQ(ours[i], reference[i]) << i;
            ++exact;
        } else {
            EXPECT_LE(std::fabs(static_cast<double>(ours[i]) - reference[i]), std::ldexp(64.0, -31)) << i;
        }
    }
    // At least one sample must take the exact branch, so that branch is actually exercised.
    EXPECT_GT(exact, 0);

    // The other way: samples at or above 0.5 in magnitude become multiples of 128,
    // so sox reads them back exactly.
    std::vector<float> signal = randomFloats(480, 5, 0.5f, 1.0f);
    // Every other sample is negated, so both signs are covered.
    for (size_t i = 0; i < signal.size(); i += 2) signal[i] = -signal[i];
    // -1 maps to INT32_MIN, which sox must read back as exactly -1.
    signal[0] = -1.0f;
    std::vector<int32_t> written(signal.size());
    // For magnitudes in [0.5, 1), floats are 2^-24 apart. That is 128 steps of 2^-31, so each
    // scaled value is a multiple of 128.
    floatToInt32(signal.data(), written.data(), static_cast<uint32_t>(signal.size()), 1);
    writeRaw(dir / "ours32.raw", written);
    soxToFloat("ours32.raw", 32, "back.f32");
    EXPECT_EQ(readRaw<float>(dir / "back.f32"), signal);
}

// ---- Interleaving and channel moves ------------------------------------------------

TEST(SampleUtilitiesInterleave, InterleaveAndDeinterleaveFamilies) {
    // The right channel's NaN in frame 2 checks that the peak skips it.
    const std::vector<float> left{1, -2, 3}, right{-0.5f, 0.25f, kNaN};
    std::vector<float> out(6, 1.0f);
    // The Add variant adds onto 1, so out[0] = 1 + 1 = 2, out[1] = 1 - 0.5 = 0.5 and out[4] = 1 +
    // 3 = 4.
    interleaveStereoAdd(left.data(), right.data(), out.data(), 3);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[4], 4.0f);
    interleaveStereo(left.data(), right.data(), out.data(), 3);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[3], 0.25f);
    EXPECT_TRUE(std::isnan(out[5]));

    // Presets of 9 lie above every value, so the expected 3 and 0.5 show that the peaks were
    // overwritten.
    float peaks[2] = {9, 9};
    interleaveStereoWithPeaks(left.data(), right.data(), out.data(), 3, peaks);
    EXPECT_EQ(peaks[0], 3.0f);
    EXPECT_EQ(peaks[1], 0.5f);  // the NaN is not a peak

    const std::vector<float> stereo{1, 2, 3, 4, 5, 6};
    std::vector<float> l(3, 1.0f), r(3, 1.0f);
    // Gain 0.5 is applied, then added onto 1: left is 1 + 0.5 × (1, 3, 5), right is 1 + 0.5 × (2,
    // 4, 6).
    deinterleaveStereoGainAdd(stereo.data(), l.data(), r.data(), 3, 0.5f);
    EXPECT_EQ(l, (std::vector<float>{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(r, (std::vector<float>{2.0f, 3.0f, 4.0f}));
    // The unity-gain add goes on top of the previous result: 1.5 + 1 = 2.5, 2.5 + 3 = 5.5, 3.5 + 5
    // = 8.5.
    deinterleaveStereoAdd(stereo.data(), l.data(), r.data(), 3);
    EXPECT_EQ(l, (std::vector<float>{2.5f, 5.5f, 8.5f}));
    deinterleaveStereoGain(stereo.data(), l.data(), r.data(), 3, 2.0f);
    EXPECT_EQ(l, (std::vector<float>{2, 6, 10}));
    EXPECT_EQ(r, (std::vector<float>{4, 8, 12}));
    deinterleaveStereo(stereo.data(), l.data(), r.data(), 3);
    EXPECT_EQ(l, (std::vector<float>{1, 3, 5}));
    EXPECT_EQ(r, (std::vector<float>{2, 4, 6}));
}

TEST(SampleUtilitiesInterleave, SingleChannelMoves) {
    const std::vector<float> mono{1, 2, 3};
    std::vector<float> multi(9, 0.0f);
    // Channel 2 of a 3-channel frame: sample f lands at 3f + 2, and the other channels keep their
    // zeros.
    writeChannel(mono.data(), 2, multi.data(), 3, 3);
    EXPECT_EQ(multi, (std::vector<float>{0, 0, 1, 0, 0, 2, 0, 0, 3}));
    std::vector<float> back(3, 0.0f);
    // readChannel takes the source's channel count before the destination, the reverse of
    // writeChannel's argument order.
    readChannel(multi.data(), 3, back.data(), 2, 3);
    EXPECT_EQ(back, mono);

    // One channel is a plain copy.
    std::vector<float> copy(3, 0.0f);
    writeChannel(mono.data(), 0, copy.data(), 1, 3);
    EXPECT_EQ(copy, mono);
    std::fill(copy.begin(), copy.end(), 0.0f);
    readChannel(mono.data(), 1, copy.data(), 0, 3);
    EXPECT_EQ(copy, mono);

    // A channel outside the frame, no channels, or a null array: nothing happens.
    std::vector<float> untouched(9, kSentinel);
    writeChannel(mono.data(), 3, untouched.data(), 3, 3);
    writeChannel(mono.data(), 0, untouched.data(), 0, 3);
    writeChannel(nullptr, 0, untouched.data(), 3, 3);
    // Channel 1 of a single-channel frame is outside the frame too.
    writeChannel(mono.data(), 1, untouched.data(), 1, 3);
    readChannel(multi.data(), 3, untouched.data(), 3, 3);
    readChannel(multi.data(), 0, untouched.data(), 0, 3);
    readChannel(nullptr, 3, untouched.data(), 0, 3);
    // A channel index of UINT32_MAX is also outside the frame.
    readChannel(multi.data(), 3, untouched.data(), UINT32_MAX, 3);
    EXPECT_EQ(untouched, std::vector<float>(9, kSentinel));
}

TEST(SampleUtilitiesInterleave, StereoPairMoves) {
    const std::vector<float> stereo{1, 2, 3, 4};

    // Two channels: the whole output; a copy at unity gain, scaled otherwise.
    std::vector<float> out(4, 0.0f);
    writeStereoPair(stereo.data(), 0, out.data(), 2, 2, 1.0f);
    EXPECT_EQ(out, stereo);
    writeStereoPair(stereo.data(), 0, out.data(), 2, 2, 0.5f);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 1, 1.5f, 2}));

    // Four channels, pair at 2: channels 0 and 1 stay untouched.
    std::vector<float> quad(8, kSentinel);
    writeStereoPair(stereo.data(), 2, quad.data(), 4, 2, 1.0f);
    EXPECT_EQ(quad, (std::vector<float>{kSentinel, kSentinel, 1, 2, kSentinel, kSentinel, 3, 4}));
    // Pair at channel 1, gain 2, written over the previous result. Channels 1 and 2 get 2 and 4,
    // then 6 and 8, and channel 3 keeps the 2 and 4 from before.
    writeStereoPair(stereo.data(), 1, quad.data(), 4, 2, 2.0f);
    EXPECT_EQ(quad, (std::vector<float>{kSentinel, 2, 4, 2, kSentinel, 6, 8, 4}));

    std::vector<float> pair(4, 0.0f);
    // Reads channels 1 and 2 of the 4-channel frames back into a plain stereo buffer.
    readStereoPair(quad.data(), 4, pair.data(), 1, 2);
    EXPECT_EQ(pair, (std::vector<float>{2, 4, 6, 8}));
    readStereoPair(stereo.data(), 2, pair.data(), 0, 2);
    EXPECT_EQ(pair, stereo);

    // A pair that does not fit the frame, a mono buffer, or null: nothing happens.
    std::vector<float> untouched(8, kSentinel);
    // A pair at 3 of 4 channels, or at 1 of 2, would need a channel past the frame's end.
    writeStereoPair(stereo.data(), 3, untouched.data(), 4, 2, 1.0f);
    writeStereoPair(stereo.data(), 1, untouched.data(), 2, 2, 1.0f);
    writeStereoPair(stereo.data(), 0, untouched.data(), 1, 2, 1.0f);
    writeStereoPair(nullptr, 0, untouched.data(), 2, 2, 1.0f);
    writeStereoPair(stereo.data(), UINT32_MAX, untouched.data(), 4, 2, 1.0f);
    readStereoPair(quad.data(), 4, untouched.data(), 3, 2);
    readStereoPair(quad.data(), 2, untouched.data(), 1, 2);
    readStereoPair(quad.data(), 1, untouched.data(), 0, 2);
    readStereoPair(quad.data(), 4, nullptr, 0, 2);
    EXPECT_EQ(untouched, std::vector<float>(8, kSentinel));
}

// ---- Sums and the rest --------------------------------------------------------------

TEST(SampleUtilitiesSum, SumsAddInTheDocumentedOrder) {
    const float a[] = {1e8f, 1, 2}, b[] = {-1e8f, 2, 3}, c[] = {1, 3, 4}, d[] = {0, 4, 5};
    float out[3];
    addFourBuffers(a, b, c, d, out, 3);
    EXPECT_EQ(out[0], 1.0f);  // ((1e8 - 1e8) + 1) + 0; any other grouping loses the 1
    EXPECT_EQ(out[1], 10.0f);
    EXPECT_EQ(out[2], 14.0f);
    // addBuffers gives 1e8 - 1e8 = 0 and 2 + 3 = 5.
    addBuffers(a, b, out, 3);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 5.0f);
    // addBuffer adds c into out: 0 + 1 = 1 and 3 + 3 = 6.
    addBuffer(c, out, 3);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 6.0f);
}

TEST(SampleUtilitiesSum, SumDifferenceRoundTrips) {
    const std::vector<float> in = randomFloats(2 * 257, 9);
    std::vector<float> sd(in.size()), back(in.size());
    // Sum and difference are stored unscaled; the way back halves them.
    stereoToSumDifference(in.data(), sd.data(), 257);
    EXPECT_EQ(sd[0], in[0] + in[1]);
    EXPECT_EQ(sd[1], in[0] - in[1]);
    sumDifferenceToStereo(sd.data(), back.data(), 257);
    // Halving the rounded sum and difference of random floats can be off in the last bit, hence a
    // tolerance of about one float step at 1.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(back[i], in[i], 1.2e-7f) << i;
    // 0.75 and 0.25 give 1 and 0.5, both exact, so this round trip must be exact.
    const float exact[] = {0.75f, 0.25f};
    float exactSd[2], exactBack[2];
    stereoToSumDifference(exact, exactSd, 1);
    sumDifferenceToStereo(exactSd, exactBack, 1);
    EXPECT_EQ(exactBack[0], 0.75f);
    EXPECT_EQ(exactBack[1], 0.25f);
}

// The sums' SSE2 and AVX2 forms against the documented per-sample formulas, on
// awkward values and lengths that leave tails, in place and into another array.
TEST(SampleUtilitiesSum, EveryVectorPathGivesTheFormulasBits) {
    using qt::test::floatMismatches;
    // 0 and 1 frames never fill a vector, and 1029 frames leave tails for any width.
    for (uint32_t frames : {0u, 1u, 3u, 5u, 64u, 1029u}) {
        const size_t n = 2 * static_cast<size_t>(frames);
        const std::vector<float> a = qt::test::awkwardFloats(n, 3u + frames);
        const std::vector<float> b = qt::test::awkwardFloats(n, 4u + frames);
        std::vector<float> added(n), sumDifference(n), stereo(n);
        for (size_t i = 0; i < n; ++i) added[i] = b[i] + a[i];
        for (size_t f = 0; f < frames; ++f) {
            sumDifference[2 * f] = a[2 * f] + a[2 * f + 1];
            sumDifference[2 * f + 1] = a[2 * f] - a[2 * f + 1];
            // The way back scales by 0.5 after the sum or difference, per sample.
            stereo[2 * f] = (a[2 * f] + a[2 * f + 1]) * 0.5f;
            stereo[2 * f + 1] = (a[2 * f] - a[2 * f + 1]) * 0.5f;
        }
        for (VectorPath path : qt::test::allVectorPaths()) {
            SCOPED_TRACE(::testing::Message() << qt::test::vectorPathName(path) << " frames " << frames);
            // The cap is held for the rest of the loop body, so every call below runs under it.
            qt::test::VectorPathCap cap(path);
            std::vector<float> out = b;
            addBuffer(a.data(), out.data(), static_cast<uint32_t>(n));
            EXPECT_EQ(floatMismatches(out, added), 0);
            // Sentinels go in first, so any element a function skips shows as a mismatch.
            out.assign(n, kSentinel);
            stereoToSumDifference(a.data(), out.data(), frames);
            EXPECT_EQ(floatMismatches(out, sumDifference), 0);
            out = a;
            stereoToSumDifference(out.data(), out.data(), frames);
            EXPECT_EQ(floatMismatches(out, sumDifference), 0);
            out.assign(n, kSentinel);
            sumDifferenceToStereo(a.data(), out.data(), frames);
            EXPECT_EQ(floatMismatches(out, stereo), 0);
            out = a;
            sumDifferenceToStereo(out.data(), out.data(), frames);
            EXPECT_EQ(floatMismatches(out, stereo), 0);
        }
    }
}

TEST(SampleUtilitiesOther, SilenceNoteFrequencyAndVersion) {
    const float* silence = silenceBuffer();
    ASSERT_NE(silence, nullptr);
    // Every call must return the same pointer.
    EXPECT_EQ(silence, silenceBuffer());
    EXPECT_EQ(silenceBufferSize, 2048u);
    for (uint32_t i = 0; i < silenceBufferSize; ++i) ASSERT_EQ(silence[i], 0.0f) << i;
    EXPECT_EQ(peakAbs(silence, silenceBufferSize), 0.0f);

    // Note numbers count semitones from 440 Hz: 12 doubles it, -12 halves it, and -48 gives 440 /
    // 16 = 27.5.
    EXPECT_EQ(noteToFrequency(0), 440.0f);
    EXPECT_EQ(noteToFrequency(12), 880.0f);
    EXPECT_EQ(noteToFrequency(-12), 220.0f);
    EXPECT_EQ(noteToFrequency(-48), 27.5f);
    // The tolerances are about one part in 10^7 of the frequency, close to a single float step.
    EXPECT_NEAR(noteToFrequency(3), 523.2511306f, 523.25f * 1e-7f);   // C5
    EXPECT_NEAR(noteToFrequency(-9), 261.6255653f, 261.63f * 1e-7f);  // C4
    EXPECT_EQ(kitVersion(), 20607);
}

TEST(SampleUtilitiesOther, NothingAllocates) {
    const uint32_t frames = 512;
    std::vector<float> a = randomFloats(4 * frames, 1), b = randomFloats(4 * frames, 2),
                       out(4 * frames), l(frames), r(frames);
    std::vector<int16_t> i16(2 * frames);
    std::vector<uint8_t> i24(6 * frames);
    std::vector<int32_t> i32(2 * frames);
    std::vector<int8_t> i8(2 * frames);
    float peaks[4];
    // Only calls made while the scope lives are counted, so every buffer is created before it.
    qt::test::AllocationScope scope;
    rampVolumeStereo(a.data(), out.data(), 0, 1, frames);
    rampVolumeStereoAdd(a.data(), out.data(), 0, 1, frames);
    stepVolumeStereo(a.data(), out.data(), 0, 0.001f, frames);
    stepVolumeStereoAdd(a.data(), out.data(), 0, 0.001f, frames);
    crossfadeStereo(a.data(), b.data(), out.data(), 1, 0, 0, 1, frames);
    crossfadeMono(a.data(), b.data(), out.data(), 1, 0, 0, 1, frames);
    stereoToMonoRamp(a.data(), out.data(), 1, 1, 1, 1, frames);
    (void)peakAbs(a.data(), frames);
    peakPerChannel(a.data(), 4, frames, peaks);
    // A power-of-two layout (4) and another (3) are both called, covering the overwriting and the
    // raising forms.
    peakPerChannel(a.data(), 3, frames, peaks);
    (void)hasNonFinite(a.data(), frames);
    (void)dotProduct(a.data(), b.data(), frames);
    floatToInt16(a.data(), i16.data(), frames, 2);
    int16ToFloat(i16.data(), out.data(), frames, 2);
    interleaveStereoToInt16(l.data(), r.data(), i16.data(), frames);
    int16StereoToFloatWithPeaks(i16.data(), out.data(), frames, peaks);
    floatToInt8(a.data(), i8.data(), frames, 2);
    int8ToFloat(i8.data(), out.data(), frames, 2);
    floatToInt24(a.data(), i24.data(), frames, 2);
    int24ToFloat(i24.data(), out.data(), frames, 2);
    floatToInt32(a.data(), i32.data(), frames, 2);
    int32ToFloat(i32.data(), out.data(), frames, 2);
    interleaveStereo(l.data(), r.data(), out.data(), frames);
    interleaveStereoAdd(l.data(), r.data(), out.data(), frames);
    interleaveStereoWithPeaks(l.data(), r.data(), out.data(), frames, peaks);
    deinterleaveStereo(a.data(), l.data(), r.data(), frames);
    deinterleaveStereoGain(a.data(), l.data(), r.data(), frames, 0.5f);
    deinterleaveStereoAdd(a.data(), l.data(), r.data(), frames);
    deinterleaveStereoGainAdd(a.data(), l.data(), r.data(), frames, 0.5f);
    writeChannel(l.data(), 1, out.data(), 4, frames);
    readChannel(a.data(), 4, l.data(), 1, frames);
    writeStereoPair(a.data(), 2, out.data(), 4, frames, 0.5f);
    readStereoPair(a.data(), 4, out.data(), 2, frames);
    addBuffer(a.data(), out.data(), frames);
    addBuffers(a.data(), b.data(), out.data(), frames);
    addFourBuffers(a.data(), b.data(), a.data(), b.data(), out.data(), frames);
    stereoToSumDifference(a.data(), out.data(), frames);
    sumDifferenceToStereo(a.data(), out.data(), frames);
    (void)silenceBuffer();
    (void)noteToFrequency(5);
    // A single allocation in any call above fails the test.
    EXPECT_EQ(scope.count(), 0u);
}
