// halfBandUpsampler: the input frames pass unchanged at the even places, a
// sine comes out as the sine at twice the rate, a stream doubles into exactly
// twice its frames without delay (reset(true) and flush) or 32 frames late
// (reset(false), after its silent history), and any split of the input gives the same output.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kit/timestretch/halfBandUpsampler.h"

namespace Quarrytone {
namespace {

// n frames of a stereo sine of `cycles` per frame (left) and 1.5 x that (right).
std::vector<int16_t> sine(int32_t n, double cycles, double amplitude = 20000.0) {
    std::vector<int16_t> out(2 * size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        out[2 * size_t(i)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * cycles * i)));
        out[2 * size_t(i) + 1] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * 1.5 * cycles * i)));
    }
    return out;
}

// The whole stream through process() in pieces of `piece` frames, then flush().
std::vector<int16_t> doubled(halfBandUpsampler& up, const std::vector<int16_t>& in, int32_t piece, bool flush) {
    std::vector<int16_t> out;
    std::vector<int16_t> block(4 * size_t(halfBandUpsampler::maxInputFrames));
    const int32_t frames = int32_t(in.size() / 2);
    for (int32_t at = 0; at < frames; at += piece) {
        const int32_t n = std::min(piece, frames - at);
        const int32_t written = up.process(in.data() + 2 * size_t(at), block.data(), n);
        out.insert(out.end(), block.begin(), block.begin() + 2 * written);
    }
    if (flush) {
        const int32_t written = up.flush(block.data());
        out.insert(out.end(), block.begin(), block.begin() + 2 * written);
    }
    return out;
}

TEST(HalfBandUpsampler, DoublesAStreamInPlaceToItsEnd) {
    const std::vector<int16_t> in = sine(5000, 0.07);
    halfBandUpsampler up;
    up.reset(true);
    const std::vector<int16_t> out = doubled(up, in, 1024, true);
    ASSERT_EQ(out.size(), 2 * in.size());
    // Even places: the input itself.
    for (size_t i = 0; i < in.size() / 2; ++i) {
        ASSERT_EQ(out[4 * i], in[2 * i]) << i;
        ASSERT_EQ(out[4 * i + 1], in[2 * i + 1]) << i;
    }
    // Odd places: the sine halfway, away from the ends (the 16 frames each
    // interpolation reaches).
    double worst = 0;
    for (int32_t i = 40; i < 5000 - 40; ++i) {
        const double t = i + 0.5;
        worst = std::max(worst, std::fabs(out[4 * size_t(i) + 2] - 20000.0 * std::sin(2 * M_PI * 0.07 * t)));
        worst = std::max(worst, std::fabs(out[4 * size_t(i) + 3] - 20000.0 * std::sin(2 * M_PI * 0.105 * t)));
    }
    EXPECT_LT(worst, 3.0);  // -76 dB of the amplitude
}

TEST(HalfBandUpsampler, AnySplitGivesTheSameOutput) {
    const std::vector<int16_t> in = sine(4100, 0.23);
    halfBandUpsampler whole, pieces, small;
    whole.reset(true);
    pieces.reset(true);
    small.reset(true);
    const std::vector<int16_t> a = doubled(whole, in, 2048, true);
    EXPECT_EQ(a, doubled(pieces, in, 1024, true));
    EXPECT_EQ(a, doubled(small, in, 7, true));
}

TEST(HalfBandUpsampler, WithDelayTheOutputRuns32FramesLate) {
    const std::vector<int16_t> in = sine(3000, 0.11);
    halfBandUpsampler aligned, late;
    aligned.reset(true);
    late.reset(false);
    const std::vector<int16_t> a = doubled(aligned, in, 1024, true);
    const std::vector<int16_t> b = doubled(late, in, 1024, false);
    ASSERT_EQ(b.size(), 2 * in.size());
    // The silent history first: its own frames silent, the places halfway
    // reaching into the input.
    for (size_t i = 0; i < 64; i += 4) {
        ASSERT_EQ(b[i], 0) << i;
        ASSERT_EQ(b[i + 1], 0) << i;
    }
    for (size_t i = 64; i < b.size(); ++i) ASSERT_EQ(b[i], a[i - 64]) << i;
}

}  // namespace
}  // namespace Quarrytone
