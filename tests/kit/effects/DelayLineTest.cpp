/*
 * Tests DelayLine, a stereo delay whose process() takes interleaved frames and returns a pointer
 * to the delayed frames, or null. The constructor takes the design limits (longest delay in ms,
 * highest rate, largest call) and the current rate. The public fields delayMs and samplerate are
 * written between calls and take effect on the next process call; any change is crossfaded over
 * that one call. The tests check ring sizing, exact delays, those crossfades, clamping, call-size
 * independence, reset on null input, rejected frame counts, an input filter, non-finite samples,
 * rates above the design and allocation-free processing. DelayLineTestAccess reads the ring state
 * that process() does not return.
 */
#include "kit/effects/DelayLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/kit/effects/DelayLineTestAccess.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace {

using Quarrytone::DelayLine;
using Quarrytone::DelayLineTestAccess;

// Written into delayMs as bad delays and into the signal as bad samples.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Runs a whole interleaved stereo signal through the line in calls of `callFrames`
// frames (a null result counts as silence) and returns the joined output.
std::vector<float> runLine(DelayLine& line, const std::vector<float>& signal, int32_t callFrames) {
    // Frames are stereo pairs, so a trailing odd sample would be ignored.
    const size_t frames = signal.size() / 2;
    std::vector<float> out(signal.size(), 0.0f);
    for (size_t offset = 0; offset < frames; offset += size_t(callFrames)) {
        // The last call may be short: 20000 frames in calls of 512 give 39 full calls and one of
        // 20000 - 39 x 512 = 32 frames.
        const int32_t n = int32_t(std::min<size_t>(size_t(callFrames), frames - offset));
        // The result is copied at once, before the next process call on the line.
        const float* delayed = line.process(signal.data() + 2 * offset, n);
        // A null result leaves that span at the zeros `out` was filled with.
        if (delayed) std::copy(delayed, delayed + 2 * size_t(n), out.begin() + 2 * std::ptrdiff_t(offset));
    }
    return out;
}

// The first call's crossfade: old frames fade out (1 -> 0), new frames fade in,
// with the gains stepping as a running sum, in float.
std::vector<float> crossfade(const std::vector<float>& a, const std::vector<float>& b, uint32_t n) {
    std::vector<float> out(2 * size_t(n));
    // The gains are stepped as a running sum rather than computed as f / n, so the float rounding
    // matches what the exact ASSERT_EQ checks against. For n = 512, r = 1/512 is a power of two,
    // so every step is exact: ga goes 1, 511/512, 510/512 and so on.
    const float r = 1.0f / float(n);
    const float aStep = (0.0f - 1.0f) * r, bStep = (1.0f - 0.0f) * r;
    float ga = 1.0f, gb = 0.0f;
    for (uint32_t f = 0; f < n; f++) {
        out[2 * f] = a[2 * f] * ga + b[2 * f] * gb;
        out[2 * f + 1] = a[2 * f + 1] * ga + b[2 * f + 1] * gb;
        ga += aStep;
        gb += bStep;
    }
    return out;
}

// The expected capacity is the larger of the delay in frames and 16 x maxFrames, rounded up to
// whole granules of 15360 frames. The fourth constructor argument (the current rate) equals
// maxRate here.
TEST(DelayLineTest, CapacityCoversTheLongestDelayInWholeGranules) {
    struct Case {
        uint32_t maxDelayMs, maxRate;
        int32_t maxFrames;
        int32_t capacity;
    } cases[] = {
        {5000, 48000, 48000, 768000},  // 240000 raised to 16 x 48000, already a multiple of 15360
        {500, 48000, 4096, 76800},     // 24000 raised to 65536, rounded up to 5 x 15360
        {10000, 48000, 1024, 491520},  // 480000 = 31.25 x 15360, rounded up to 32 x 15360
        {10, 8000, 64, 15360},         // 80 raised to 1024, rounded up to one granule
    };
    for (const Case& c : cases) {
        // Arguments in order: maxDelayMs, maxRate, maxFrames, current sample rate.
        DelayLine line(c.maxDelayMs, c.maxRate, c.maxFrames, c.maxRate);
        EXPECT_EQ(DelayLineTestAccess::capacity(line), c.capacity) << c.maxDelayMs << " ms, " << c.maxRate;
    }
}

TEST(DelayLineTest, DelaysAnImpulseByTheTruncatedFrameCount) {
    // 250 ms at 44.1 kHz is trunc(250 x 44.1) = 11025 frames.
    DelayLine line(5000, 48000, 4096, 44100);
    line.delayMs = 250.0f;
    std::vector<float> signal(2 * 20000, 0.0f);
    // Frame 700 lies in the second 512-frame call, after the 512-frame fade, so it is delayed
    // without any gain applied.
    const size_t impulse = 700;  // after the first call's crossfade
    signal[2 * impulse] = 1.0f;
    signal[2 * impulse + 1] = -0.5f;
    const std::vector<float> out = runLine(line, signal, 512);
    // Exact equality on every frame: the impulse must appear whole at frame 700 + 11025 = 11725,
    // with no smearing onto its neighbours.
    for (size_t f = 0; f < 20000; f++) {
        const bool at = f == impulse + 11025;
        ASSERT_EQ(out[2 * f], at ? 1.0f : 0.0f) << f;
        ASSERT_EQ(out[2 * f + 1], at ? -0.5f : 0.0f) << f;
    }
}

TEST(DelayLineTest, NewLineFadesTheUndelayedInputOutThenStaysSilentUntilTheDelayIsWritten) {
    // 100 ms at 48 kHz = 4800 frames. Read position 0 holds the frames just
    // written (the undelayed input), the delayed position holds nothing yet.
    DelayLine line(1000, 48000, 512, 48000);
    line.delayMs = 100.0f;
    const std::vector<float> signal = effect_test::noiseStereo(12000, 0.5f, 7);
    const std::vector<float> out = runLine(line, signal, 512);
    // 1024 floats are the 512 frames of the first call, faded from the live input (gain 1 - f/512)
    // to the empty delayed tap.
    const std::vector<float> first(signal.begin(), signal.begin() + 1024);
    const std::vector<float> expected = crossfade(first, std::vector<float>(1024, 0.0f), 512);
    for (size_t i = 0; i < 1024; i++) ASSERT_EQ(out[i], expected[i]) << i;
    // Only the left channel is checked in the silent gap; both are checked once delayed data
    // arrives.
    for (size_t f = 512; f < 4800; f++) ASSERT_EQ(out[2 * f], 0.0f) << f;
    for (size_t f = 4800; f < 12000; f++) {
        ASSERT_EQ(out[2 * f], signal[2 * (f - 4800)]) << f;
        ASSERT_EQ(out[2 * f + 1], signal[2 * (f - 4800) + 1]) << f;
    }
}

TEST(DelayLineTest, DelayChangeCrossfadesOneCallFromTheOldToTheNewDelay) {
    DelayLine line(1000, 48000, 1024, 48000);
    line.delayMs = 100.0f;
    const std::vector<float> signal = effect_test::noiseStereo(30 * 1024, 0.5f, 11);
    const uint32_t n = 1024;
    std::vector<float> out(signal.size());
    // Call 20 starts at frame 20480, past both 4800 and 9600, so both taps read written input.
    const size_t changeCall = 20;  // well after both delays are filled
    for (size_t call = 0; call < 30; call++) {
        if (call == changeCall) line.delayMs = 200.0f;
        const float* d = line.process(signal.data() + 2 * call * n, int32_t(n));
        // Every call here passes 1024 frames, within the 1024-frame design limit.
        ASSERT_NE(d, nullptr);
        std::copy(d, d + 2 * n, out.begin() + std::ptrdiff_t(2 * call * n));
    }
    const size_t d1 = 4800, d2 = 9600;
    for (uint32_t j = 0; j < n; j++) {
        const size_t t = changeCall * n + j;
        // At j = 512, g = 0.5, so the output is the mean of the two taps. The 2e-6 tolerance
        // allows for the line's float gains against this double reference.
        const double g = double(j) / n;
        for (int c = 0; c < 2; c++) {
            const double want = (1.0 - g) * signal[2 * (t - d1) + c] + g * signal[2 * (t - d2) + c];
            ASSERT_NEAR(out[2 * t + c], want, 2e-6) << j;
        }
    }
    // From the call after the change, the output is exactly the input 9600 frames back.
    for (size_t t = (changeCall + 1) * n; t < 30 * n; t++) ASSERT_EQ(out[2 * t], signal[2 * (t - d2)]) << t;
}

TEST(DelayLineTest, ChangedSampleRateRecomputesTheDelayWithACrossfade) {
    // maxRate is 96000, so a 10 ms delay still fits the ring after the switch.
    DelayLine line(1000, 96000, 1024, 48000);
    line.delayMs = 10.0f;  // 480 frames at 48 kHz, 960 at 96 kHz
    const std::vector<float> signal = effect_test::noiseStereo(10 * 1024, 0.5f, 5);
    std::vector<float> out(signal.size());
    for (size_t call = 0; call < 10; call++) {
        // The new rate is read on call 4 (frames 4096 to 5119). The delay becomes 960 frames and
        // is faded in over that call.
        if (call == 4) line.samplerate = 96000u;
        const float* d = line.process(signal.data() + 2 * call * 1024, 1024);
        std::copy(d, d + 2048, out.begin() + std::ptrdiff_t(2 * call * 1024));
    }
    // Call 3 is still the plain 480-frame delay.
    for (size_t t = 3 * 1024; t < 4 * 1024; t++) ASSERT_EQ(out[2 * t], signal[2 * (t - 480)]);
    // At frame 1000 of the switching call the gain has mostly moved to the 960-frame tap, so the
    // output is no longer the 480-frame sample.
    EXPECT_NE(out[2 * 4 * 1024 + 2 * 1000], signal[2 * (4 * 1024 + 1000 - 480)]);
    for (size_t t = 5 * 1024; t < 10 * 1024; t++) ASSERT_EQ(out[2 * t], signal[2 * (t - 960)]);
}

TEST(DelayLineTest, DelayIsClampedAndWrittenBack) {
    struct Case {
        float written, expected;
    } cases[] = {{6000.0f, 5000.0f}, {-5.0f, 0.0f}, {nan, 0.0f}, {inf, 5000.0f}, {-inf, 0.0f}, {250.5f, 250.5f},
                 {-1.0f, 0.0f}};
    std::vector<float> block(2 * 64, 0.25f);
    for (const Case& c : cases) {
        // A fresh line for each case, so no earlier clamp carries over.
        DelayLine line(5000, 48000, 64, 48000);
        line.delayMs = c.written;
        ASSERT_NE(line.process(block.data(), 64), nullptr);
        EXPECT_EQ(float(line.delayMs), c.expected) << c.written;
        EXPECT_EQ(DelayLineTestAccess::delayInUse(line), c.expected) << c.written;
    }
}

TEST(DelayLineTest, CallSizeDoesNotChangeTheOutputAcrossRingWraps) {
    // 10 s on a 500 ms line whose ring holds 76800 frames: the ring wraps six
    // times, at different offsets inside the calls for each call size.
    const size_t frames = 480000;
    // The delay is 24000 frames, and 480000 / 76800 = 6.25 ring lengths.
    const std::vector<float> signal = effect_test::noiseStereo(frames, 0.5f, 3);
    std::vector<std::vector<float>> outputs;
    for (int32_t callFrames : {1, 100, 4096}) {
        DelayLine line(500, 48000, 4096, 48000);
        line.delayMs = 500.0f;
        outputs.push_back(runLine(line, signal, callFrames));
    }
    // Comparison starts at frame 4096, because the first call's fade spans that call and so has a
    // different length for each call size.
    for (size_t i = 2 * 4096; i < 2 * frames; i++) {
        ASSERT_EQ(outputs[0][i], outputs[1][i]) << i / 2;
        ASSERT_EQ(outputs[0][i], outputs[2][i]) << i / 2;
    }
    // The right channel of the 4096-frame run is exactly the input 24000 frames back.
    for (size_t f = 24000; f < frames; f++) ASSERT_EQ(outputs[2][2 * f + 1], signal[2 * (f - 24000) + 1]) << f;
}

TEST(DelayLineTest, NullInputResetsAndNothingFromBeforeComesBack) {
    DelayLine line(1000, 48000, 512, 48000);
    line.delayMs = 50.0f;  // 2400 frames
    const std::vector<float> tone = effect_test::noiseStereo(512, 0.8f, 9);
    // 20 calls of 512 frames fill well past the 2400-frame delay.
    for (int i = 0; i < 20; i++) ASSERT_NE(line.process(tone.data(), 512), nullptr);

    // A null input returns null and empties the line.
    EXPECT_EQ(line.process(nullptr, 512), nullptr);
    EXPECT_EQ(DelayLineTestAccess::fillLevel(line), 0);

    // After the reset: silence with one impulse. The re-derived read position
    // crossfades in; only the impulse, 2400 frames later, may come out.
    std::vector<float> signal(2 * 8192, 0.0f);
    signal[2 * 100] = 1.0f;
    const std::vector<float> out = runLine(line, signal, 512);
    // Unlike a new line, the first call after the reset must not pass the impulse at frame 100
    // undelayed; it comes out only at 100 + 2400.
    for (size_t f = 0; f < 8192; f++) ASSERT_EQ(out[2 * f], f == 2500 ? 1.0f : 0.0f) << f;
}

TEST(DelayLineTest, FrameCountsOutsideTheDesignReturnNullAndChangeNothing) {
    const std::vector<float> signal = effect_test::noiseStereo(8192, 0.5f, 21);
    // Twin receives only the valid calls; bit-equal output afterwards shows the rejected calls
    // changed no state.
    DelayLine line(100, 48000, 256, 48000), twin(100, 48000, 256, 48000);
    line.delayMs = twin.delayMs = 20.0f;
    // 257 frames is one more than maxFrames. The buffer holds that many, so the rejected call
    // points at real memory.
    std::vector<float> big(2 * 257, 0.1f);
    for (size_t call = 0; call < 32; call++) {
        if (call == 5) {
            EXPECT_EQ(line.process(big.data(), 0), nullptr);
            EXPECT_EQ(line.process(big.data(), -1), nullptr);
            // 257 exceeds the 256-frame design limit.
            EXPECT_EQ(line.process(big.data(), 257), nullptr);
            EXPECT_EQ(line.process(big.data(), std::numeric_limits<int32_t>::min()), nullptr);
        }
        const float* a = line.process(signal.data() + 2 * 256 * call, 256);
        const float* b = twin.process(signal.data() + 2 * 256 * call, 256);
        // 512 floats are the 256 stereo frames of the call.
        ASSERT_TRUE(std::equal(a, a + 512, b)) << call;
    }
}

TEST(DelayLineTest, InputFilterShapesWhatIsWritten) {
    // A filter that doubles its input, and one that declines (the frames are then copied).
    struct Doubler : Quarrytone::FX {
        bool accept = true;
        // Same FX process signature as the dynamics effects: n stereo frames, 2n floats. A false
        // return leaves `out` unwritten.
        bool process(const float* in, float* out, uint32_t n) override {
            if (!accept) return false;
            for (uint32_t i = 0; i < 2 * n; i++) out[i] = 2.0f * in[i];
            return true;
        }
    };
    Doubler doubler;
    DelayLine line(100, 48000, 128, 48000);
    line.delayMs = 1.0f;  // 48 frames
    const std::vector<float> signal = effect_test::noiseStereo(128 * 8, 0.5f, 4);
    std::vector<float> out(signal.size());
    for (size_t call = 0; call < 8; call++) {
        // Doubling for calls 0 to 3 (frames 0 to 511), plain copy from call 4 on.
        doubler.accept = call < 4;
        const float* d = line.processWithFilter(signal.data() + 2 * 128 * call, 128, &doubler);
        // 256 floats per 128-frame call.
        std::copy(d, d + 256, out.begin() + std::ptrdiff_t(256 * call));
    }
    // Checks start at frame 128, past the first call's fade. Frames written up to 511 come out 48
    // frames later, so doubled output lasts until frame 4 x 128 + 48 = 560.
    for (size_t f = 128; f < 4 * 128 + 48; f++) ASSERT_EQ(out[2 * f], 2.0f * signal[2 * (f - 48)]) << f;
    for (size_t f = 4 * 128 + 48; f < 8 * 128; f++) ASSERT_EQ(out[2 * f], signal[2 * (f - 48)]) << f;
}

TEST(DelayLineTest, NonFiniteSamplesAreStoredAsSilence) {
    DelayLine line(100, 48000, 256, 48000);
    line.delayMs = 2.0f;  // 96 frames
    std::vector<float> signal = effect_test::noiseStereo(2048, 0.5f, 8);
    // NaN on the left of frame 600, +inf on the right of 601, -inf on the left of 602.
    signal[2 * 600] = nan;
    signal[2 * 601 + 1] = inf;
    signal[2 * 602] = -inf;
    const std::vector<float> out = runLine(line, signal, 256);
    ASSERT_TRUE(effect_test::allFinite(out.data(), out.size()));
    // With a 96-frame delay these surface at frames 696, 697 and 698 as zeros.
    EXPECT_EQ(out[2 * 696], 0.0f);
    EXPECT_EQ(out[2 * 697 + 1], 0.0f);
    EXPECT_EQ(out[2 * 698], 0.0f);
    // The next frame, 603, is passed through unchanged, so only the bad samples themselves are
    // replaced.
    EXPECT_EQ(out[2 * 699], signal[2 * 603]);
}

TEST(DelayLineTest, RatesAboveTheDesignKeepTheReadInsideTheRing) {
    // 500 ms at 192 kHz would be 96000 frames of a 76800-frame ring: the delay is
    // held at capacity - maximumFrames = 72704 frames.
    DelayLine line(500, 48000, 4096, 192000);
    line.delayMs = 500.0f;
    std::vector<float> signal(2 * 100000, 0.0f);
    signal[2 * 5000] = 1.0f;
    const std::vector<float> out = runLine(line, signal, 4096);
    // The impulse at frame 5000 appears at 5000 + 72704 = 77704. Checks start at 4096, after the
    // first call's fade.
    for (size_t f = 4096; f < 100000; f++) ASSERT_EQ(out[2 * f], f == 5000 + 72704 ? 1.0f : 0.0f) << f;

    // Every rate of the table returns in bounded time with finite output.
    const std::vector<float> noise = effect_test::noiseStereo(4096 * 3, 0.5f, 2);
    // 0 Hz and 4294967295 Hz are included, and each rate is run with delays of 0, 3 and 500 ms.
    for (uint32_t rate : {0u, 1u, 50u, 8000u, 44100u, 48000u, 96000u, 192000u, 384000u, 4294967295u}) {
        for (float ms : {0.0f, 3.0f, 500.0f}) {
            DelayLine l(500, 48000, 4096, rate);
            l.delayMs = ms;
            const std::vector<float> o = runLine(l, noise, 4096);
            ASSERT_TRUE(effect_test::allFinite(o.data(), o.size())) << rate << " Hz, " << ms << " ms";
            // The read position must stay at or below the ring capacity for every rate and delay.
            ASSERT_LE(DelayLineTestAccess::readPosition(l), DelayLineTestAccess::capacity(l));
        }
    }
}

TEST(DelayLineTest, ProcessAllocatesNothing) {
    DelayLine line(500, 48000, 4096, 48000);
    const std::vector<float> signal = effect_test::noiseStereo(4096, 0.5f, 1);
    // Allocations are counted only while the scope is alive, so the constructor's allocations
    // above are excluded.
    qt::test::AllocationScope scope;
    // 100 appears twice to cover an unchanged delay. NaN covers the clamp path.
    for (float ms : {0.0f, 100.0f, 100.0f, 499.0f, nan}) {
        line.delayMs = ms;
        // 3000 after 4096 makes a call shorter than the one before it.
        for (int32_t n : {1, 64, 4096, 3000}) line.process(signal.data(), n);
    }
    // Also covers the reset path and a sample-rate change.
    line.process(nullptr, 64);
    line.samplerate = 96000u;
    line.process(signal.data(), 4096);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
