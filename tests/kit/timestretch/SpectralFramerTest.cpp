#include "kit/timestretch/spectralFramer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"
#include "kit/foundation/BufferPool.h"
#include "kit/foundation/KitGlobals.h"

namespace {

using Quarrytone::BufferPool;
using Quarrytone::BufferSlice;
using Quarrytone::kitGlobals;
using Quarrytone::makeHannWindow;
using Quarrytone::spectralFramer;

// Interleaved stereo frames.
using Frames = std::vector<float>;

// A pool buffer holding frames [first, first + count) of `source`, as an entry
// whose only reference passes to whoever gets it.
BufferSlice sliceOf(const Frames& source, int32_t first, int32_t count, int32_t startFrame = 0) {
    BufferPool::start();  // a no-op once a framer started it
    float* buffer = BufferPool::acquire(static_cast<size_t>(startFrame + count) * 8);
    EXPECT_NE(buffer, nullptr);
    if (buffer == nullptr) return BufferSlice{};
    std::memset(buffer, 0, static_cast<size_t>(startFrame + count) * 8);
    std::memcpy(buffer + 2 * startFrame, source.data() + 2 * first, static_cast<size_t>(count) * 8);
    BufferSlice slice{};
    slice.buffers[0] = buffer;
    slice.startFrame = startFrame;
    slice.endFrame = startFrame + count;
    slice.sourcePosition = first;
    return slice;
}

// Stereo sine/cosine at the centre of bin `bin` of an n-point frame.
Frames binTone(int32_t frames, int32_t n, int32_t bin, float amplitude) {
    Frames out(static_cast<size_t>(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        const double angle = 2.0 * std::numbers::pi * bin * i / n;
        out[2 * i] = static_cast<float>(amplitude * std::sin(angle));
        out[2 * i + 1] = static_cast<float>(amplitude * std::cos(angle));
    }
    return out;
}

Frames noise(int32_t frames, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Frames out(static_cast<size_t>(frames) * 2);
    for (float& sample : out) sample = uniform(random);
    return out;
}

struct Spectra {
    explicit Spectra(int32_t n) : a(n / 2), b(n / 2), c(n / 2), d(n / 2) {}
    std::vector<float> a, b, c, d;  // real/mag L, real/mag R, imag/phase L, imag/phase R
    bool analyse(spectralFramer& framer, bool rectangular, int32_t pair = 0) {
        return framer.toFrequency(a.data(), b.data(), c.data(), d.data(), 0.5f, rectangular, pair);
    }
    int32_t synthesise(spectralFramer& framer, float* out, int32_t hop, bool rectangular, int32_t pair = 0) {
        return framer.toTime(a.data(), b.data(), c.data(), d.data(), out, 0.5f, hop, rectangular, pair);
    }
};

// Runs `frames` analysis/synthesis steps with the spectra unchanged and returns
// the output (hop frames per step).
Frames passThrough(spectralFramer& framer, int32_t steps, int32_t hop, bool rectangular) {
    Spectra spectra(framer.frameSize());
    Frames out(static_cast<size_t>(steps) * hop * 2);
    for (int32_t s = 0; s < steps; ++s) {
        EXPECT_TRUE(spectra.analyse(framer, rectangular)) << "step " << s;
        spectra.synthesise(framer, out.data() + static_cast<size_t>(s) * hop * 2, hop, rectangular);
        framer.advance(hop);
    }
    return out;
}

TEST(SpectralFramerConstants, HannWindowTable) {
    std::vector<float> table(2048, -1.0f);
    const double scale = makeHannWindow(table.data(), 2048);
    EXPECT_NEAR(scale, 0.75, 1e-12);
    EXPECT_EQ(table[0], 0.0f);
    EXPECT_EQ(table[1024], 1.0f);
    EXPECT_EQ(table[2047], table[1]);
    EXPECT_FLOAT_EQ(table[512], 0.5f);
    for (int32_t i = 1; i < 1024; ++i) {
        ASSERT_EQ(table[2048 - i], table[i]) << i;
        ASSERT_EQ(table[i], static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / 2048.0)))) << i;
    }
    for (int32_t n : {2, 256, 8192}) {
        std::vector<float> other(static_cast<size_t>(n));
        EXPECT_NEAR(makeHannWindow(other.data(), n), 0.75, 1e-12) << n;
    }
    EXPECT_EQ(makeHannWindow(nullptr, 2048), 0.0);
    EXPECT_EQ(makeHannWindow(table.data(), 0), 0.0);
}

TEST(SpectralFramerConstants, SizesAndOverlap) {
    struct Case {
        uint32_t logSize, overlap;
        int32_t expectedLog, expectedOverlap;
    };
    // Overlap is at least 16 slots per pair so fast synthesis hops never recycle
    // a busy slot, and at most 64.
    const Case cases[] = {{7, 4, 11, 16}, {14, 4, 11, 16}, {0, 8, 11, 16}, {8, 32, 8, 32},
                          {13, 100, 13, 64}, {11, 64, 11, 64}, {9, 0, 9, 16}, {11, 16, 11, 16}};
    for (const Case& c : cases) {
        spectralFramer framer(c.logSize, c.overlap);
        const int32_t n = 1 << c.expectedLog;
        EXPECT_EQ(framer.logSize(), c.expectedLog) << c.logSize;
        EXPECT_EQ(framer.frameSize(), n) << c.logSize;
        EXPECT_EQ(framer.overlap(), c.expectedOverlap) << c.overlap;
        EXPECT_EQ(framer.channelPairs(), 1);
        EXPECT_EQ(framer.activeSlots(), c.expectedOverlap);
        EXPECT_EQ(framer.allocatedSlots(), c.expectedOverlap);
        EXPECT_EQ(framer.outputScale(), 1.0 / (3.0 * n * n));
        EXPECT_EQ(framer.framesNeeded(), n);
        const float* cached = kitGlobals.hannWindowCache.windows[c.expectedLog].load();
        EXPECT_EQ(framer.window(), cached);
        EXPECT_EQ(kitGlobals.hannWindowCache.scales[c.expectedLog].load(), 0.75f);
        for (int32_t s = 0; s < framer.activeSlots(); ++s) ASSERT_EQ(framer.slotState(s), spectralFramer::kFreeSlot);
    }
    const float* window = reinterpret_cast<const float*>(1);
    EXPECT_EQ(spectralFramer::windowForSize(14, 16384, window), 0.0f);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(spectralFramer::windowForSize(11, 1024, window), 0.0f);  // size does not match
    EXPECT_EQ(window, nullptr);
}

TEST(SpectralFramerConstants, ChannelPairs) {
    spectralFramer framer(11, 4);
    framer.setChannelPairs(0, false);
    EXPECT_EQ(framer.channelPairs(), 1);
    framer.setChannelPairs(9, false);
    EXPECT_EQ(framer.channelPairs(), 4);
    EXPECT_EQ(framer.activeSlots(), 64);
    EXPECT_EQ(framer.allocatedSlots(), 64);
    // Slot buffers are zero-filled when new.
    for (int32_t s = 0; s < 64; ++s) {
        const float* buffer = framer.slotBuffer(s);
        ASSERT_NE(buffer, nullptr);
        ASSERT_TRUE(std::all_of(buffer, buffer + 4096, [](float v) { return v == 0.0f; }));
    }
    const float* kept = framer.slotBuffer(40);
    framer.setChannelPairs(2, true);  // shrink, keeping memory
    EXPECT_EQ(framer.activeSlots(), 32);
    EXPECT_EQ(framer.allocatedSlots(), 64);
    EXPECT_EQ(framer.slotBuffer(40), kept);
    framer.setChannelPairs(3, false);  // reuses the kept buffers, frees the rest
    EXPECT_EQ(framer.allocatedSlots(), 48);
    EXPECT_EQ(framer.slotBuffer(40), kept);
    EXPECT_EQ(framer.slotBuffer(48), nullptr);
    framer.setChannelPairs(1, false);
    EXPECT_EQ(framer.allocatedSlots(), 16);
    EXPECT_EQ(framer.slotBuffer(16), nullptr);
}

// The analysis against a naive DFT in double of the windowed frame with its
// halves swapped (the window's peak at time 0).
TEST(SpectralFramerAnalysis, MatchesShiftedWindowedDft) {
    constexpr int32_t n = 256;
    spectralFramer framer(8, 4);
    const Frames input = noise(n + 37, 11);
    framer.addSlice(sliceOf(input, 37, n, 5));  // frames 37.. of the noise, at offset 5 in the buffer
    Spectra spectra(n);
    ASSERT_TRUE(spectra.analyse(framer, true));
    const float* window = framer.window();
    double peak = 0.0;
    std::vector<std::complex<double>> expectedL(n / 2 + 1), expectedR(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; ++k) {
        for (int32_t i = 0; i < n; ++i) {
            const int32_t t = (i + n / 2) % n;  // time index of frame i after the shift
            const std::complex<double> twiddle = std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
            expectedL[k] += static_cast<double>(input[2 * (37 + i)]) * window[i] * twiddle;
            expectedR[k] += static_cast<double>(input[2 * (37 + i) + 1]) * window[i] * twiddle;
        }
        peak = std::max({peak, std::abs(expectedL[k]), std::abs(expectedR[k])});
    }
    const double tolerance = 2.0 * peak * 1e-5;
    EXPECT_NEAR(spectra.a[0], 2.0 * expectedL[0].real(), tolerance);
    EXPECT_NEAR(spectra.c[0], 2.0 * expectedL[n / 2].real(), tolerance);
    EXPECT_NEAR(spectra.b[0], 2.0 * expectedR[0].real(), tolerance);
    EXPECT_NEAR(spectra.d[0], 2.0 * expectedR[n / 2].real(), tolerance);
    for (int32_t k = 1; k < n / 2; ++k) {
        ASSERT_NEAR(spectra.a[k], 2.0 * expectedL[k].real(), tolerance) << k;
        ASSERT_NEAR(spectra.c[k], 2.0 * expectedL[k].imag(), tolerance) << k;
        ASSERT_NEAR(spectra.b[k], 2.0 * expectedR[k].real(), tolerance) << k;
        ASSERT_NEAR(spectra.d[k], 2.0 * expectedR[k].imag(), tolerance) << k;
    }
}

TEST(SpectralFramerInput, PrependMarkerLandsFirst) {
    constexpr int32_t n = 2048;
    const Frames input = noise(1300, 3);
    spectralFramer framer(11, 4);
    framer.addSlice(sliceOf(input, 300, 1000));
    BufferSlice marked = sliceOf(input, 0, 300);
    marked.startFrame = spectralFramer::kPrependMarker;
    marked.endFrame = 300;
    framer.addSlice(marked);
    ASSERT_EQ(framer.inputList().entryCount(), 2);
    EXPECT_EQ(framer.inputList().entry(0).startFrame, 0);
    EXPECT_EQ(framer.inputList().entry(0).endFrame, 300);
    EXPECT_EQ(framer.inputList().entry(0).buffers[0], marked.buffers[0]);
    EXPECT_EQ(BufferPool::referenceCount(marked.buffers[0]), 1);  // only the list's
    EXPECT_EQ(framer.inputList().lengthFrames(), 1300);

    // Analysed, it reads like the 1300 frames in one entry.
    const Frames tail = noise(n - 1300, 4);
    framer.addSlice(sliceOf(tail, 0, n - 1300));
    spectralFramer reference(11, 4);
    Frames whole(input);
    whole.insert(whole.end(), tail.begin(), tail.end());
    reference.addSlice(sliceOf(whole, 0, n));
    Spectra got(n), expected(n);
    ASSERT_TRUE(got.analyse(framer, false));
    ASSERT_TRUE(expected.analyse(reference, false));
    EXPECT_EQ(got.a, expected.a);
    EXPECT_EQ(got.b, expected.b);
    EXPECT_EQ(got.c, expected.c);
    EXPECT_EQ(got.d, expected.d);
}

TEST(SpectralFramerInput, NeedsAFullFrame) {
    constexpr int32_t n = 2048;
    spectralFramer framer(11, 4);
    framer.setChannelPairs(4, false);
    const Frames input = noise(n, 5);
    BufferSlice slice = sliceOf(input, 0, n - 1);
    for (int p = 1; p < 4; ++p) {
        slice.buffers[p] = slice.buffers[0];
        BufferPool::retain(slice.buffers[0]);
    }
    framer.addSlice(slice);
    EXPECT_EQ(framer.framesNeeded(), 1);
    Spectra spectra(n);
    for (int32_t p = 0; p < 4; ++p) EXPECT_FALSE(spectra.analyse(framer, false, p)) << p;
    EXPECT_FALSE(framer.toFrequencyMono(spectra.a.data(), spectra.c.data(), 0.5f, false));
    EXPECT_TRUE(framer.addInterleaved(input.data() + 2 * (n - 1), 1));
    EXPECT_EQ(framer.framesNeeded(), 0);
    for (int32_t p = 0; p < 4; ++p) EXPECT_TRUE(spectra.analyse(framer, false, p)) << p;
    EXPECT_FALSE(spectra.analyse(framer, false, 4));   // not an active pair
    EXPECT_FALSE(spectra.analyse(framer, false, -1));
    EXPECT_FALSE(framer.toFrequency(nullptr, spectra.b.data(), spectra.c.data(), spectra.d.data(), 0.5f, false, 0));
}

TEST(SpectralFramerInput, BadEntriesAreIgnoredAndReleased) {
    spectralFramer framer(11, 4);
    const Frames input = noise(64, 6);
    struct Case {
        const char* what;
        int32_t startFrame, endFrame;
        bool nullFirst;
    };
    const Case cases[] = {{"negative start", -5, 10, false},
                          {"end at start", 10, 10, false},
                          {"end before start", 10, 3, false},
                          {"marker without frames", spectralFramer::kPrependMarker, 0, false},
                          {"null buffer 0", 0, 10, true}};
    for (const Case& c : cases) {
        BufferSlice slice = sliceOf(input, 0, 64);
        float* other = BufferPool::acquire(64 * 8);
        ASSERT_NE(other, nullptr);
        BufferPool::retain(other);   // ours, to watch the count
        float* first = slice.buffers[0];
        BufferPool::retain(first);
        slice.buffers[1] = other;
        if (c.nullFirst) slice.buffers[0] = nullptr;
        slice.startFrame = c.startFrame;
        slice.endFrame = c.endFrame;
        framer.addSlice(slice);
        EXPECT_EQ(framer.inputList().lengthFrames(), 0) << c.what;
        EXPECT_EQ(BufferPool::referenceCount(other), 1) << c.what;
        EXPECT_EQ(BufferPool::referenceCount(first), c.nullFirst ? 2 : 1) << c.what;
        BufferPool::release(other);
        BufferPool::release(first);
        if (c.nullFirst) BufferPool::release(first);
    }
    EXPECT_FALSE(framer.addInterleaved(nullptr, 10));
    EXPECT_FALSE(framer.addInterleaved(input.data(), 0));
    EXPECT_FALSE(framer.addInterleaved(input.data(), -3));
    EXPECT_EQ(framer.inputList().lengthFrames(), 0);
}

// Entries of 1, 3 and 7 frames (odd pieces straddling the half-frame swap) give
// the same output as one entry.
TEST(SpectralFramerInput, EntryLengthsDoNotMatter) {
    constexpr int32_t n = 512;
    constexpr int32_t hop = 128;
    constexpr int32_t steps = 12;
    const Frames input = noise(n + hop * steps, 7);
    const auto total = static_cast<int32_t>(input.size() / 2);

    spectralFramer whole(9, 4);
    whole.addSlice(sliceOf(input, 0, total));
    const Frames expected = passThrough(whole, steps, hop, false);

    // The entries share one pool buffer (each with its own reference), so the
    // many small entries do not exhaust the pool.
    for (int32_t length : {1, 3, 7}) {
        spectralFramer pieces(9, 4);
        const BufferSlice all = sliceOf(input, 0, total, 2);
        for (int32_t at = 0; at < total; at += length) {
            BufferSlice piece = all;
            piece.startFrame = 2 + at;
            piece.endFrame = 2 + std::min(at + length, total);
            piece.sourcePosition = at;
            BufferPool::retain(all.buffers[0]);
            pieces.addSlice(piece);
        }
        BufferPool::release(all.buffers[0]);
        EXPECT_EQ(passThrough(pieces, steps, hop, false), expected) << length;
    }
    // Interleaved additions go the same way.
    spectralFramer interleaved(9, 4);
    for (int32_t at = 0; at < total; at += 77) interleaved.addInterleaved(input.data() + 2 * at, std::min(77, total - at));
    EXPECT_EQ(passThrough(interleaved, steps, hop, false), expected);
}

// A null buffer of an active pair is silence; the pair beside it is unaffected.
TEST(SpectralFramerInput, NullPairBufferReadsAsSilence) {
    constexpr int32_t n = 512;
    const Frames input = noise(n + 128, 8);
    spectralFramer two(9, 4);
    two.setChannelPairs(2, false);
    spectralFramer one(9, 4);
    two.addSlice(sliceOf(input, 0, n + 128));  // buffers[1] null
    one.addSlice(sliceOf(input, 0, n + 128));

    Spectra s0(n), s1(n), reference(n);
    ASSERT_TRUE(s0.analyse(two, false, 0));
    ASSERT_TRUE(s1.analyse(two, false, 1));
    ASSERT_TRUE(reference.analyse(one, false, 0));
    EXPECT_EQ(s0.a, reference.a);
    EXPECT_EQ(s0.c, reference.c);
    // Silence: zero magnitudes (the phase of a zero bin is whatever the fast
    // arctangent makes of (0, 0)).
    for (const auto* array : {&s1.a, &s1.b}) {
        EXPECT_TRUE(std::all_of(array->begin(), array->end(), [](float v) { return v == 0.0f; }));
    }
    Frames out0(256 * 2), out1(256 * 2, 9.0f), expected(256 * 2);
    EXPECT_EQ(s0.synthesise(two, out0.data(), 256, false, 0), 16);
    EXPECT_EQ(s1.synthesise(two, out1.data(), 256, false, 1), 16);
    reference.synthesise(one, expected.data(), 256, false, 0);
    EXPECT_EQ(out0, expected);
    EXPECT_TRUE(std::all_of(out1.begin(), out1.end(), [](float v) { return v == 0.0f; }));
}

// NaN and infinite samples count as 0 in the analysis window; every value out
// of the forward transform is finite.
TEST(SpectralFramerInput, NonFiniteSamplesCountAsZero) {
    constexpr int32_t n = 256;
    Frames dirty = noise(n, 9);
    Frames clean = dirty;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    const int32_t where[] = {3, 128, 201};
    for (int i = 0; i < 3; ++i) {
        dirty[2 * where[i]] = bad[i];
        dirty[2 * where[i] + 1] = bad[(i + 1) % 3];
        clean[2 * where[i]] = 0.0f;
        clean[2 * where[i] + 1] = 0.0f;
    }
    for (bool rectangular : {false, true}) {
        spectralFramer a(8, 4), b(8, 4);
        a.addSlice(sliceOf(dirty, 0, n));
        b.addSlice(sliceOf(clean, 0, n));
        Spectra got(n), expected(n);
        ASSERT_TRUE(got.analyse(a, rectangular));
        ASSERT_TRUE(expected.analyse(b, rectangular));
        EXPECT_EQ(got.a, expected.a) << rectangular;
        EXPECT_EQ(got.b, expected.b) << rectangular;
        EXPECT_EQ(got.c, expected.c) << rectangular;
        EXPECT_EQ(got.d, expected.d) << rectangular;
    }
    // Samples so large that the transform overflows still give finite spectra.
    Frames huge(static_cast<size_t>(n) * 2, 3.0e38f);
    spectralFramer c(8, 4);
    c.addSlice(sliceOf(huge, 0, n));
    Spectra spectra(n);
    for (bool rectangular : {false, true}) {
        ASSERT_TRUE(spectra.analyse(c, rectangular));
        for (const auto* array : {&spectra.a, &spectra.b, &spectra.c, &spectra.d}) {
            EXPECT_TRUE(std::all_of(array->begin(), array->end(), [](float v) { return std::isfinite(v); }));
        }
    }
}

TEST(SpectralFramerSynthesis, BinCentreSineComesBackAtInputAmplitude) {
    constexpr int32_t n = 2048;
    constexpr int32_t hop = n / 4;
    constexpr int32_t steps = 10;
    const Frames input = binTone(n + hop * steps, n, 64, 0.5f);
    spectralFramer framer(11, 4);
    framer.addSlice(sliceOf(input, 0, static_cast<int32_t>(input.size() / 2)));
    const Frames out = passThrough(framer, steps, hop, true);
    // Output frame t is input frame t once four frames overlap.
    float worst = 0.0f, peak = 0.0f;
    for (size_t i = 3 * hop * 2; i < out.size(); ++i) {
        worst = std::max(worst, std::fabs(out[i] - input[i]));
        peak = std::max(peak, std::fabs(out[i]));
    }
    EXPECT_LT(worst, 1e-4f);
    EXPECT_NEAR(peak, 0.5f, 1e-4f);
    // Before that the earlier frames are missing: the first hop is visibly quieter.
    float early = 0.0f;
    for (size_t i = 0; i < static_cast<size_t>(hop) * 2; ++i) early = std::max(early, std::fabs(out[i]));
    EXPECT_LT(early, 0.2f);
}

TEST(SpectralFramerSynthesis, ConstantDoesNotComeBack) {
    constexpr int32_t n = 2048;
    constexpr int32_t hop = n / 4;
    constexpr int32_t steps = 8;
    const Frames input(static_cast<size_t>(n + hop * steps) * 2, 0.5f);
    spectralFramer framer(11, 4);
    framer.addSlice(sliceOf(input, 0, static_cast<int32_t>(input.size() / 2)));
    const Frames out = passThrough(framer, steps, hop, true);
    // DC is dropped, so the settled output is nowhere near the constant.
    float peak = 0.0f;
    for (size_t i = 3 * hop * 2; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_LT(peak, 0.25f);
}

// The polar path with the fast angle approximations: close to, not exactly, the
// input.
TEST(SpectralFramerSynthesis, PolarPathReconstructsClosely) {
    constexpr int32_t n = 2048;
    constexpr int32_t hop = n / 4;
    constexpr int32_t steps = 8;
    const Frames input = binTone(n + hop * steps, n, 64, 0.5f);
    spectralFramer framer(11, 4);
    framer.addSlice(sliceOf(input, 0, static_cast<int32_t>(input.size() / 2)));
    const Frames out = passThrough(framer, steps, hop, false);
    float worst = 0.0f;
    for (size_t i = 3 * hop * 2; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - input[i]));
    EXPECT_LT(worst, 0.01f);
}

// A playback ratio p plays each frame p times as fast about its middle. With the
// spectra unchanged, frame m holds the input around its own middle; when the
// input's phase at the middles advances by whole turns more than p x f would
// (f x hop x (p - 1) whole), the frames join into one sine at p x f, at the
// input's amplitude whatever the ratio and hop (the overlap-add is divided by
// the frames' weights). Content that would pass N/2 is cleared.
TEST(SpectralFramerSynthesis, PlaybackRatioPlaysEveryFrameFaster) {
    constexpr int32_t n = 2048;
    struct Case {
        float ratio;
        int32_t hop;
        double cycles;  // of the input per sample
    };
    for (const Case c : {Case{1.5f, 256, 5.0 / 128.0}, Case{0.5f, 512, 10.0 / 256.0}, Case{2.0f, 128, 3.0 / 128.0},
                         Case{0.75f, 512, 4.0 / 128.0}, Case{2.0f, 128, 0.3}}) {
        SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio << " hop " << c.hop << " f " << c.cycles);
        const int32_t steps = 4 * n / c.hop + 8;
        Frames input(static_cast<size_t>(n + c.hop * steps) * 2);
        for (size_t i = 0; i < input.size() / 2; ++i) {
            input[2 * i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * c.cycles * static_cast<double>(i)));
            input[2 * i + 1] = -input[2 * i];
        }
        spectralFramer framer(11, 16);
        framer.setPlaybackRatio(c.ratio);
        EXPECT_EQ(framer.playbackRatio(), c.ratio);
        framer.addSlice(sliceOf(input, 0, static_cast<int32_t>(input.size() / 2)));
        const Frames out = passThrough(framer, steps, c.hop, false);
        const bool folds = c.cycles * c.ratio >= 0.5;
        float worst = 0.0f;
        for (size_t t = static_cast<size_t>(n); t < out.size() / 2; ++t) {
            const double turns = c.ratio * c.cycles * static_cast<double>(t) - (c.ratio - 1.0) * c.cycles * n / 2.0;
            const double want = folds ? 0.0 : 0.5 * std::sin(2.0 * std::numbers::pi * turns);
            worst = std::max({worst, std::fabs(out[2 * t] - static_cast<float>(want)),
                              std::fabs(out[2 * t + 1] + static_cast<float>(want))});
        }
        // The polar path's angles and the six-point interpolation.
        EXPECT_LT(worst, 0.01f);
    }
    // Out-of-range ratios are limited; NaN plays frames as they are.
    spectralFramer framer(11, 16);
    framer.setPlaybackRatio(9.0f);
    EXPECT_EQ(framer.playbackRatio(), 4.0f);
    framer.setPlaybackRatio(0.0f);
    EXPECT_EQ(framer.playbackRatio(), 0.25f);
    framer.setPlaybackRatio(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(framer.playbackRatio(), 1.0f);
}

// Sixteen slots whatever the owner asked for: a synthesis hop of N/16 still
// overlap-adds at unity gain, and with all slots busy the one furthest along
// is recycled.
TEST(SpectralFramerSynthesis, SmallHopsUseSixteenSlots) {
    constexpr int32_t n = 2048;
    constexpr int32_t hop = n / 16;
    constexpr int32_t steps = 24;
    const Frames input = binTone(n + hop * steps, n, 64, 0.5f);
    spectralFramer framer(11, 4);
    framer.addSlice(sliceOf(input, 0, static_cast<int32_t>(input.size() / 2)));
    const Frames out = passThrough(framer, steps, hop, true);
    float worst = 0.0f;
    for (size_t i = 15 * hop * 2; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - input[i]));
    EXPECT_LT(worst, 1e-4f);

    // Hops of N/32 outrun 16 slots: after 16 frames every slot is busy and
    // slot 0 (read position 16 x 64, the largest) is taken again.
    spectralFramer small(11, 4);
    small.addSlice(sliceOf(input, 0, static_cast<int32_t>(input.size() / 2)));
    passThrough(small, 16, n / 32, true);
    for (int32_t s = 0; s < 16; ++s) ASSERT_EQ(small.slotState(s), (16 - s) * 64) << s;
    passThrough(small, 1, n / 32, true);
    EXPECT_EQ(small.currentSlot(), 0);
    EXPECT_EQ(small.slotState(0), 64);
}

TEST(SpectralFramerSynthesis, HopDefaultsAndLongHops) {
    constexpr int32_t n = 256;
    const Frames input = noise(n * 3, 12);
    spectralFramer framer(8, 4);
    framer.addSlice(sliceOf(input, 0, n * 3));
    Spectra spectra(n);
    ASSERT_TRUE(spectra.analyse(framer, true));
    Frames out(static_cast<size_t>(n) * 2 * 2, 7.0f);
    spectra.synthesise(framer, out.data(), 0, true);   // H <= 0 means N/4
    EXPECT_EQ(framer.slotState(framer.currentSlot()), n / 4);
    EXPECT_EQ(out[2 * (n / 4)], 7.0f);                 // nothing past N/4 frames written
    framer.advance(0);
    EXPECT_EQ(framer.inputList().lengthFrames(), 3 * n - n / 4);

    // A hop longer than the frame: frames past N are silent and the slot is free at once.
    ASSERT_TRUE(spectra.analyse(framer, true));
    std::fill(out.begin(), out.end(), 7.0f);
    spectra.synthesise(framer, out.data(), 2 * n, true);
    EXPECT_TRUE(std::all_of(out.begin() + 2 * n, out.end(), [](float v) { return v == 0.0f; }));
    for (int32_t s = 0; s < framer.overlap(); ++s) EXPECT_EQ(framer.slotState(s), spectralFramer::kFreeSlot) << s;

    // A null output keeps the bookkeeping; bad pairs and arrays do nothing.
    ASSERT_TRUE(spectra.analyse(framer, true));
    EXPECT_EQ(spectra.synthesise(framer, nullptr, 64, true), 16);
    EXPECT_EQ(framer.slotState(framer.currentSlot()), 64);
    EXPECT_EQ(spectra.synthesise(framer, out.data(), 64, true, 1), 0);
    EXPECT_EQ(framer.toTime(nullptr, nullptr, nullptr, nullptr, out.data(), 0.5f, 64, true, 0), 0);

    framer.reset();
    EXPECT_EQ(framer.inputList().lengthFrames(), 0);
    for (int32_t s = 0; s < framer.overlap(); ++s) EXPECT_EQ(framer.slotState(s), spectralFramer::kFreeSlot) << s;
}

TEST(SpectralFramerInput, MonoAnalysesTheMidSignal) {
    constexpr int32_t n = 256;
    Frames input = noise(n, 13);
    Frames dual(input.size());
    for (int32_t i = 0; i < n; ++i) dual[2 * i] = dual[2 * i + 1] = 0.5f * input[2 * i] + 0.5f * input[2 * i + 1];
    spectralFramer framer(8, 4), reference(8, 4);
    framer.addInterleaved(input.data(), n);
    reference.addInterleaved(dual.data(), n);
    std::vector<float> magnitude(n / 2), phase(n / 2);
    ASSERT_TRUE(framer.toFrequencyMono(magnitude.data(), phase.data(), 0.5f, false));
    Spectra expected(n);
    ASSERT_TRUE(expected.analyse(reference, false));
    EXPECT_EQ(magnitude, expected.a);
    EXPECT_EQ(phase, expected.c);
    EXPECT_FALSE(framer.toFrequencyMono(nullptr, phase.data(), 0.5f, false));
}

TEST(SpectralFramerSynthesis, BusySlotConversionRoundTrip) {
    constexpr int32_t n = 256;
    const Frames input = noise(n * 2, 14);
    spectralFramer framer(8, 4);
    framer.addSlice(sliceOf(input, 0, n * 2));
    Spectra spectra(n);
    Frames out(static_cast<size_t>(n) * 2);
    ASSERT_TRUE(spectra.analyse(framer, true));
    spectra.synthesise(framer, out.data(), 64, true);
    const float* slot = framer.slotBuffer(framer.currentSlot());
    const Frames before(slot, slot + 2 * n);
    framer.convertBusySlots(true);
    for (int32_t f = 64; f < n; ++f) {
        ASSERT_EQ(slot[2 * f], before[2 * f] + before[2 * f + 1]) << f;
        ASSERT_EQ(slot[2 * f + 1], before[2 * f] - before[2 * f + 1]) << f;
    }
    for (int32_t f = 0; f < 64; ++f) ASSERT_EQ(slot[2 * f], before[2 * f]) << "delivered frames stay";
    framer.convertBusySlots(false);
    for (int32_t i = 128; i < 2 * n; ++i) ASSERT_NEAR(slot[i], before[i], 1e-6f) << i;
}

TEST(SpectralFramerResources, PerFrameWorkAllocatesNothing) {
    constexpr int32_t n = 2048;
    const Frames input = noise(n * 2, 15);
    spectralFramer framer(11, 4);
    framer.setChannelPairs(2, false);
    BufferSlice slice = sliceOf(input, 0, n * 2);
    slice.buffers[1] = slice.buffers[0];
    BufferPool::retain(slice.buffers[0]);
    Spectra spectra(n);
    Frames out(static_cast<size_t>(n) * 2);
    std::vector<float> mono(n / 2), monoPhase(n / 2);

    qt::test::AllocationScope scope;
    framer.addSlice(slice);
    for (int32_t step = 0; step < 4; ++step) {
        for (int32_t p = 0; p < 2; ++p) ASSERT_TRUE(spectra.analyse(framer, step % 2 == 0, p));
        for (int32_t p = 0; p < 2; ++p) spectra.synthesise(framer, out.data(), 300, step % 2 == 0, p);
        framer.advance(300);
    }
    framer.toFrequencyMono(mono.data(), monoPhase.data(), 0.5f, false);
    framer.convertBusySlots(true);
    framer.reset();
    EXPECT_EQ(scope.count(), 0u);
}

TEST(SpectralFramerResources, DestructionReleasesInput) {
    const Frames input = noise(100, 16);
    BufferSlice slice = sliceOf(input, 0, 100);
    float* buffer = slice.buffers[0];
    BufferPool::retain(buffer);
    {
        spectralFramer framer(11, 4);
        framer.addSlice(slice);
        EXPECT_EQ(BufferPool::referenceCount(buffer), 2);
    }
    EXPECT_EQ(BufferPool::referenceCount(buffer), 1);
    BufferPool::release(buffer);
}

// Threads asking for the same window size at once publish one table. The
// size's cache entry is emptied first, so every round really races.
TEST(SpectralFramerConcurrency, OneWindowTablePerSize) {
    constexpr int32_t logSize = 10;
    constexpr int kThreads = 8;
    auto& cache = kitGlobals.hannWindowCache;
    float* previous = cache.windows[logSize].exchange(nullptr);
    const float previousScale = cache.scales[logSize].exchange(0.0f);

    for (int round = 0; round < 10; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<const float*> seen(kThreads, nullptr);
        std::vector<float> scales(kThreads, 0.0f);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                scales[t] = spectralFramer::windowForSize(logSize, 1u << logSize, seen[t]);
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go.store(true, std::memory_order_release);
        for (auto& thread : threads) thread.join();

        const float* published = cache.windows[logSize].load();
        ASSERT_NE(published, nullptr);
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(seen[t], published) << "round " << round << " thread " << t;
            ASSERT_EQ(scales[t], 0.75f);
        }
        EXPECT_EQ(published[512], 1.0f);
        EXPECT_EQ(published[1023], published[1]);
        // Empty the entry for the next round (the tear-down frees with free()).
        std::free(cache.windows[logSize].exchange(nullptr));
        cache.scales[logSize].store(0.0f);
    }
    cache.scales[logSize].store(previousScale);
    cache.windows[logSize].store(previous);
}

}  // namespace
