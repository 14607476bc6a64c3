/*
 * Tests two four-input mixers: the stereo one sums four interleaved stereo inputs, each channel
 * with its own input gain, into one stereo output scaled by a gain per side, and the mono one does
 * the same for mono inputs with a single output gain. A null input reads as silence. The first
 * call and each gain change are applied as linear ramps from the previous level, and peak meters
 * record the largest magnitudes. Calls longer than 1024 frames run in 1024-frame pieces, so they
 * must match the same frames fed piece by piece, and the meters describe only the last piece.
 * Process must not allocate and must keep producing finite output while gains are written from
 * another thread.
 */
#include "kit/foundation/FourInputMonoMixer.h"
#include "kit/foundation/FourInputStereoMixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"

using namespace Quarrytone;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> randomFloats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Left channel of input0 at 1.0, everything else 0.
std::vector<float> leftOnes(uint32_t frames) {
    // Interleaved layout: frame f's left sample is at index 2f and its right at 2f+1.
    std::vector<float> v(2 * frames, 0.0f);
    for (uint32_t f = 0; f < frames; ++f) v[2 * f] = 1.0f;
    return v;
}

}  // namespace

TEST(FourInputStereoMixer, FirstCallFadesInFromSilence) {
    FourInputStereoMixer mixer;
    // The eight input gains, one left and one right per input, start at 1, as does the left output
    // gain.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<float>(mixer.inputGains[i]), 1.0f);
    EXPECT_EQ(static_cast<float>(mixer.outputGains[0]), 1.0f);
    const uint32_t n = 64;
    const std::vector<float> in = leftOnes(n);
    std::vector<float> out(2 * n);
    mixer.process(in.data(), nullptr, nullptr, nullptr, out.data(), n);
    // The level rises by 1/n per frame as a running sum from 0.
    const float inc = 1.0f / static_cast<float>(n);
    // Equality is exact because the expected level is built the same way, by adding 1/64 to a
    // running sum from 0; frame 63 thus sits at 63/64, just short of 1.
    float level = 0.0f;
    for (uint32_t f = 0; f < n; ++f) {
        EXPECT_EQ(out[2 * f], level) << f;
        EXPECT_EQ(out[2 * f + 1], 0.0f) << f;
        level += inc;
    }
    EXPECT_NEAR(out[2 * (n - 1)], 1.0f - inc, 1e-6f);
    // The next call starts exactly at the new level.
    mixer.process(in.data(), nullptr, nullptr, nullptr, out.data(), n);
    for (uint32_t f = 0; f < n; ++f) ASSERT_EQ(out[2 * f], 1.0f) << f;
}

TEST(FourInputStereoMixer, AbsentInputsReadAsSilence) {
    FourInputStereoMixer mixer;
    const uint32_t n = 100;
    const std::vector<float> a = randomFloats(2 * n, 1), d = randomFloats(2 * n, 2);
    std::vector<float> out(2 * n);
    mixer.process(a.data(), nullptr, nullptr, d.data(), out.data(), n);  // fade in
    mixer.process(a.data(), nullptr, nullptr, d.data(), out.data(), n);
    // With the ramp over and gains at 1, the samples of inputs 0 and 3 simply add, and the null
    // inputs 1 and 2 contribute nothing.
    for (uint32_t i = 0; i < 2 * n; ++i) ASSERT_EQ(out[i], a[i] + d[i]) << i;
}

TEST(FourInputStereoMixer, GainsMixAndPeaksAreMetered) {
    FourInputStereoMixer mixer;
    const uint32_t n = 32;
    std::vector<float> in[4];
    for (int k = 0; k < 4; ++k) in[k] = randomFloats(2 * n, 10 + k);
    in[2][7] = -1.5f;  // input 1's right channel... of input 2, frame 3
    const float gains[8] = {0.5f, 0.25f, 2.0f, -1.0f, 0.75f, 0.0f, 1.5f, 0.125f};
    for (int i = 0; i < 8; ++i) mixer.inputGains[i] = gains[i];
    mixer.outputGains[0] = 0.5f;
    mixer.outputGains[1] = 2.0f;
    std::vector<float> out(2 * n);
    mixer.process(in[0].data(), in[1].data(), in[2].data(), in[3].data(), out.data(), n);
    // The second call is the one checked, since the first ramps every coefficient up from 0.
    mixer.process(in[0].data(), in[1].data(), in[2].data(), in[3].data(), out.data(), n);

    float c[8];
    // Each effective coefficient is the input gain times its side's output gain: even indices are
    // left and meet 0.5, odd are right and meet 2.0; for example c[2] = 2.0 * 0.5 = 1.0.
    for (int i = 0; i < 8; ++i) c[i] = gains[i] * (i % 2 == 0 ? 0.5f : 2.0f);
    float inPeaks[8] = {}, outPeaks[2] = {};
    for (uint32_t f = 0; f < n; ++f) {
        float x[8];
        for (int k = 0; k < 4; ++k) {
            x[2 * k] = in[k][2 * f];
            x[2 * k + 1] = in[k][2 * f + 1];
        }
        // The sum is taken in input order 0 to 3 with this grouping, so the expected float matches
        // the mixer's output bit for bit.
        const float left = ((x[0] * c[0] + x[2] * c[2]) + x[4] * c[4]) + x[6] * c[6];
        const float right = ((x[1] * c[1] + x[3] * c[3]) + x[5] * c[5]) + x[7] * c[7];
        ASSERT_EQ(out[2 * f], left) << f;
        ASSERT_EQ(out[2 * f + 1], right) << f;
        // Input meters take the absolute sample before any gain, so input 2's right channel (index
        // 5) peaks at the planted 1.5 even though its gain of 0 removes it from the mix.
        for (int i = 0; i < 8; ++i) inPeaks[i] = std::max(inPeaks[i], std::fabs(x[i]));
        outPeaks[0] = std::max(outPeaks[0], std::fabs(left));
        outPeaks[1] = std::max(outPeaks[1], std::fabs(right));
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<float>(mixer.inputPeaks[i]), inPeaks[i]) << i;
    EXPECT_EQ(static_cast<float>(mixer.inputPeaks[5]), 1.5f);
    EXPECT_EQ(static_cast<float>(mixer.outputPeaks[0]), outPeaks[0]);
    EXPECT_EQ(static_cast<float>(mixer.outputPeaks[1]), outPeaks[1]);
}

TEST(FourInputStereoMixer, NaNOutputGainRampsThatChannelToSilence) {
    FourInputStereoMixer mixer;
    const uint32_t n = 16;
    std::vector<float> in(2 * n, 0.5f), out(2 * n);
    mixer.process(in.data(), nullptr, nullptr, nullptr, out.data(), n);
    mixer.outputGains[1] = kNaN;
    mixer.process(in.data(), nullptr, nullptr, nullptr, out.data(), n);
    // The step is computed as (target - start) * (1/n), the same arithmetic the mixer needs for
    // exact equality; the NaN gain is ramped toward 0.
    const float inc = (0.0f - 1.0f) * (1.0f / static_cast<float>(n));
    float level = 1.0f;
    for (uint32_t f = 0; f < n; ++f) {
        EXPECT_EQ(out[2 * f], 0.5f) << f;  // left unchanged
        EXPECT_EQ(out[2 * f + 1], 0.5f * level) << f;
        level += inc;
    }
    // Once the ramp has finished, the right side stays silent and the left is untouched.
    mixer.process(in.data(), nullptr, nullptr, nullptr, out.data(), n);
    for (uint32_t f = 0; f < n; ++f) {
        EXPECT_EQ(out[2 * f], 0.5f);
        EXPECT_EQ(out[2 * f + 1], 0.0f);
    }
}

TEST(FourInputStereoMixer, LongCallsArePiecesOf1024Frames) {
    const uint32_t n = 2500;
    std::vector<float> a = randomFloats(2 * n, 3), b = randomFloats(2 * n, 4);
    // Index 100 is input 0's left sample at frame 50, inside the first 1024-frame piece.
    a[100] = 4.0f;  // in the first piece only
    FourInputStereoMixer whole, pieces;
    whole.inputGains[0] = 0.5f;
    pieces.inputGains[0] = 0.5f;
    std::vector<float> outWhole(2 * n), outPieces(2 * n);
    whole.process(a.data(), nullptr, b.data(), nullptr, outWhole.data(), n);
    uint32_t done = 0;
    for (uint32_t piece : {1024u, 1024u, 452u}) {
        pieces.process(a.data() + 2 * done, nullptr, b.data() + 2 * done, nullptr,
                       outPieces.data() + 2 * done, piece);
        done += piece;
    }
    // A 2500-frame call must equal calls of 1024, 1024 and 452 frames, so the long call splits at
    // those same points and carries the ramp state between them.
    EXPECT_EQ(outWhole, outPieces);
    // The fade-in is complete after the first piece.
    EXPECT_EQ(outWhole[2 * 1024], a[2 * 1024] * 0.5f + b[2 * 1024]);
    // The meters describe the last 452 frames only.
    float lastPeak = 0.0f;
    // Frames 2048 to 2499 form the last piece; the planted 4.0 lies outside it, so the meter
    // starts over for each piece.
    for (uint32_t f = 2048; f < n; ++f) lastPeak = std::max(lastPeak, std::fabs(a[2 * f]));
    EXPECT_EQ(static_cast<float>(whole.inputPeaks[0]), lastPeak);
    EXPECT_LT(static_cast<float>(whole.inputPeaks[0]), 4.0f);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(static_cast<float>(whole.inputPeaks[i]), static_cast<float>(pieces.inputPeaks[i]));
}

TEST(FourInputStereoMixer, InPlaceOutputMatchesSeparateOutput) {
    const uint32_t n = 300;
    const std::vector<float> a = randomFloats(2 * n, 5), b = randomFloats(2 * n, 6), c = randomFloats(2 * n, 7);
    for (int target = 0; target < 3; ++target) {
        FourInputStereoMixer separate, inPlace;
        std::vector<float> inputs[3] = {a, b, c};
        std::vector<float> out(2 * n);
        for (int call = 0; call < 2; ++call) {
            // Gain index 3 is the right side of input 1 (b): 0 on the first call and 0.25 on the
            // second, so the second call ramps it while the output overwrites an input.
            separate.inputGains[3] = 0.25f * call;
            inPlace.inputGains[3] = 0.25f * call;
            separate.process(a.data(), b.data(), nullptr, c.data(), out.data(), n);
            std::vector<float> work[3] = {a, b, c};
            // The output buffer is each of the three input buffers in turn; fresh copies per call
            // keep the inputs equal to those the separate mixer reads.
            inPlace.process(work[0].data(), work[1].data(), nullptr, work[2].data(), work[target].data(), n);
            EXPECT_EQ(work[target], out) << "target " << target << " call " << call;
        }
        (void)inputs;
    }
}

TEST(FourInputStereoMixer, ZeroFramesChangeNothing) {
    FourInputStereoMixer mixer;
    const uint32_t n = 8;
    std::vector<float> in(2 * n, 0.5f), out(2 * n, 7.0f);
    mixer.process(in.data(), nullptr, nullptr, nullptr, out.data(), n);
    mixer.inputGains[0] = 0.0f;
    mixer.process(in.data(), nullptr, nullptr, nullptr, out.data(), 0);  // levels stay at 1
    EXPECT_EQ(static_cast<float>(mixer.inputPeaks[0]), 0.5f);
    // The meters still hold the first call's values: input peak 0.5 and the output of its last
    // ramp frame, 0.5 * 7/8 = 0.4375, so a zero-frame call leaves them as they were.
    EXPECT_EQ(static_cast<float>(mixer.outputPeaks[0]), 0.5f * (1.0f - 1.0f / n) + 0.0f);
    mixer.inputGains[0] = 1.0f;
    mixer.process(in.data(), nullptr, nullptr, nullptr, out.data(), n);
    // With the gain back at 1 the output is at full level at once, which shows the zero-frame call
    // never began a ramp toward 0.
    for (uint32_t f = 0; f < n; ++f) EXPECT_EQ(out[2 * f], 0.5f);
    mixer.process(in.data(), nullptr, nullptr, nullptr, nullptr, n);  // no output: nothing
    // With no output buffer the call changes nothing, so the meter keeps 0.5 from the call before.
    EXPECT_EQ(static_cast<float>(mixer.outputPeaks[0]), 0.5f);
}

TEST(FourInputStereoMixer, ProcessAllocatesNothing) {
    FourInputStereoMixer stereo;
    FourInputMonoMixer mono;
    std::vector<float> in = randomFloats(2 * 3000, 8), out(2 * 3000);
    qt::test::AllocationScope scope;
    // 3000 frames force the split into 1024-frame pieces; the mono mixer reads the first 3000
    // samples of the stereo buffer as mono.
    stereo.process(in.data(), nullptr, in.data(), nullptr, out.data(), 3000);
    mono.process(in.data(), nullptr, in.data(), nullptr, out.data(), 3000);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(FourInputMonoMixer, RampsSumsAndPieces) {
    FourInputMonoMixer mixer;
    const uint32_t n = 10;
    const std::vector<float> ones(n, 1.0f);
    std::vector<float> out(n);
    mixer.process(ones.data(), nullptr, nullptr, nullptr, out.data(), n);
    float level = 0.0f;
    for (uint32_t f = 0; f < n; ++f) {
        EXPECT_EQ(out[f], level);
        level += 1.0f / static_cast<float>(n);
    }

    const std::vector<float> a = randomFloats(n, 1), b = randomFloats(n, 2), c = randomFloats(n, 3),
                             d = randomFloats(n, 4);
    // The coefficients become 0.5, 0.25, 0.5 and -1: each input gain times the 0.5 output gain.
    mixer.inputGains[1] = 0.5f;
    mixer.inputGains[3] = -2.0f;
    mixer.outputGain = 0.5f;
    mixer.process(a.data(), b.data(), c.data(), d.data(), out.data(), n);
    mixer.process(a.data(), b.data(), c.data(), d.data(), out.data(), n);
    for (uint32_t f = 0; f < n; ++f)
        EXPECT_EQ(out[f], ((a[f] * 0.5f + b[f] * 0.25f) + c[f] * 0.5f) + d[f] * -1.0f) << f;

    // In place over an input gives the same.
    std::vector<float> work = c;
    mixer.process(a.data(), b.data(), work.data(), d.data(), work.data(), n);
    EXPECT_EQ(work, out);

    // A NaN output gain fades everything to 0 over one call.
    mixer.outputGain = kNaN;
    mixer.process(a.data(), b.data(), c.data(), d.data(), out.data(), n);
    // The call after the NaN ramps from the old level toward 0, so its first frame is not yet
    // silent.
    EXPECT_NE(out[0], 0.0f);
    mixer.process(a.data(), b.data(), c.data(), d.data(), out.data(), n);
    for (uint32_t f = 0; f < n; ++f) EXPECT_EQ(out[f], 0.0f);

    // 2500 frames: pieces of 1024, 1024 and 452.
    const uint32_t big = 2500;
    const std::vector<float> x = randomFloats(big, 9);
    FourInputMonoMixer whole, pieces;
    std::vector<float> outWhole(big), outPieces(big);
    whole.process(nullptr, x.data(), nullptr, nullptr, outWhole.data(), big);
    uint32_t done = 0;
    for (uint32_t piece : {1024u, 1024u, 452u}) {
        pieces.process(nullptr, x.data() + done, nullptr, nullptr, outPieces.data() + done, piece);
        done += piece;
    }
    EXPECT_EQ(outWhole, outPieces);
    // Frame 1024 opens the second piece, where the fade-in is over and input 1 passes at gain 1.
    EXPECT_EQ(outWhole[1024], x[1024]);
}

// The control side writes gains while the audio side processes and another
// thread reads the meters: every gain takes effect as a ramp, nothing tears.
TEST(FourInputMixerConcurrency, GainsChangeWhileProcessing) {
    FourInputStereoMixer mixer;
    FourInputMonoMixer mono;
    std::atomic<bool> stop{false};
    // The control thread cycles gains through 0, 0.25, 0.5 and 0.75 and sets an output gain to 1
    // minus that, so every target it writes is finite.
    std::thread control([&] {
        for (int i = 0; !stop.load(); ++i) {
            const float g = (i % 4) * 0.25f;
            for (int k = 0; k < 8; ++k) mixer.inputGains[k] = g;
            mixer.outputGains[i % 2] = 1.0f - g;
            mono.inputGains[i % 4] = g;
            mono.outputGain = g;
            float meters = 0.0f;
            for (int k = 0; k < 8; ++k) meters += mixer.inputPeaks[k];
            // Inputs are drawn from [-1, 1], so the eight input peaks can sum to at most 8.
            EXPECT_LE(meters, 8.0f);
            std::this_thread::yield();
        }
    });
    std::vector<float> in = randomFloats(2 * 256, 11), out(2 * 256);
    for (int call = 0; call < 2000; ++call) {
        mixer.process(in.data(), in.data(), nullptr, in.data(), out.data(), 256);
        mono.process(in.data(), nullptr, in.data(), nullptr, out.data(), 256);
        for (float y : out) ASSERT_TRUE(std::isfinite(y));
    }
    stop = true;
    control.join();
}
