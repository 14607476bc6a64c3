#include "extension/PitchShiftNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/AllocationCounter.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::InterleavedBlock;
using qt::test::PlanarBlock;
using qt::test::runBlock;

constexpr double kPi = 3.14159265358979323846;

// Sample i of a sine of `frequency` Hz at `rate` Hz (computed in double).
float sineAt(double frequency, uint32_t rate, uint64_t i) {
    return float(0.5 * std::sin(2.0 * kPi * frequency * double(i) / double(rate)));
}

// The frequency of the strongest component between lo and hi Hz, by a Hann-
// windowed DFT evaluated every 0.05 Hz with a parabolic refinement of the peak.
double peakFrequency(const std::vector<float>& x, uint32_t rate, double lo, double hi) {
    const size_t n = x.size();
    std::vector<double> w(n);
    for (size_t i = 0; i < n; i++) w[i] = x[i] * (0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(n)));
    const double step = 0.05;
    std::vector<double> mags;
    for (double f = lo; f <= hi; f += step) {
        double re = 0.0, im = 0.0;
        const double dw = 2.0 * kPi * f / rate;
        for (size_t i = 0; i < n; i++) {
            re += w[i] * std::cos(dw * double(i));
            im -= w[i] * std::sin(dw * double(i));
        }
        mags.push_back(re * re + im * im);
    }
    size_t best = 0;
    for (size_t k = 1; k < mags.size(); k++)
        if (mags[k] > mags[best]) best = k;
    double offset = 0.0;
    if (best > 0 && best + 1 < mags.size()) {
        const double a = mags[best - 1], b = mags[best], c = mags[best + 1];
        const double d = a - 2.0 * b + c;
        if (d != 0.0) offset = 0.5 * (a - c) / d;
    }
    return lo + (double(best) + offset) * step;
}

double centsBetween(double f, double reference) { return 1200.0 * std::log2(f / reference); }

TEST(PitchShiftNode, NameNoPropertiesAndDefaults) {
    PitchShiftNode node(LWAnyMap{{"pitchShift", LWAny(700)}});
    EXPECT_EQ(node.name, "PitchShiftNode");
    EXPECT_TRUE(node.getProperties().empty());
    EXPECT_TRUE(node.getConfigurations().empty());
    EXPECT_TRUE(node.getActions().empty());
    EXPECT_TRUE(node.isEnabled());
    EXPECT_EQ(node.getPitchShiftCents(), 0);
    EXPECT_EQ(node.stretcher().framesNeeded(), 0u);  // pass-through state
}

TEST(PitchShiftNode, AcceptsMonoAndStereoRefusesMoreChannels) {
    PitchShiftNode node(44100);
    for (uint32_t channels : {1u, 2u, 3u, 4u}) {
        AudioBusFormat in, out;
        in.numberOfChannels = out.numberOfChannels = channels;
        in.numberOfFrames = out.numberOfFrames = 512;
        in.sampleRate = out.sampleRate = 44100;
        EXPECT_EQ(node.setBusFormats(in, out), channels <= 2) << channels << " channels";
    }
}

// A new node (enabled, no shift) and a disabled node with a shift set both hand
// every block through bit for bit, on stereo and mono buses, including a block
// longer than the scratch.
TEST(PitchShiftNode, NewNodeAndDisabledNodeAreTheIdentity) {
    for (bool disabledWithShift : {false, true}) {
        for (uint32_t channels : {1u, 2u}) {
            PitchShiftNode node(44100);
            if (disabledWithShift) {
                node.setEnabled(false);
                node.setPitchShiftCents(700);
            }
            uint32_t seed = 1;
            for (uint32_t frames : {64u, 500u, 512u, 4096u, 60000u}) {
                PlanarBlock in(channels, frames, 44100), out(channels, frames, 44100);
                for (uint32_t c = 0; c < channels; c++) qt::test::fillNoise(in.channel(c), seed++);
                EXPECT_TRUE(runBlock(node, in, out));
                for (uint32_t c = 0; c < channels; c++)
                    EXPECT_EQ(out.channel(c), in.channel(c))
                        << "frames " << frames << " channels " << channels << " disabled " << disabledWithShift;
            }
            EXPECT_EQ(node.getPitchShiftCents(), disabledWithShift ? 700 : 0);
        }
    }
}

TEST(PitchShiftNode, ShiftIsLimitedOnTheNextProcessedBlock) {
    PitchShiftNode node(44100);
    node.setPitchShiftCents(3000);
    EXPECT_EQ(node.getPitchShiftCents(), 3000);
    PlanarBlock in(2, 512, 44100), out(2, 512, 44100);
    EXPECT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(node.getPitchShiftCents(), 2400);
    node.setPitchShiftCents(-5000);
    EXPECT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(node.getPitchShiftCents(), -2400);
}

struct ShiftRun {
    std::vector<float> input;                 // the whole input, one channel
    std::vector<std::vector<float>> outputs;  // per block, channel 0 (and 1, for stereo: equal checked)
};

// Runs `blocks` blocks of `frames` frames of a 440 Hz sine (L = R) through a
// node shifted by +1200 cents.
ShiftRun runOctaveUp(uint32_t channels, uint32_t frames, int blocks, PitchShiftNode& node) {
    node.setPitchShiftCents(1200);
    ShiftRun run;
    run.input.resize(size_t(frames) * blocks);
    for (size_t i = 0; i < run.input.size(); i++) run.input[i] = sineAt(440.0, 44100, i);
    for (int b = 0; b < blocks; b++) {
        PlanarBlock in(channels, frames, 44100), out(channels, frames, 44100);
        for (uint32_t c = 0; c < channels; c++)
            std::copy(run.input.begin() + size_t(b) * frames, run.input.begin() + size_t(b + 1) * frames,
                      in.channel(c).begin());
        EXPECT_TRUE(runBlock(node, in, out));
        if (channels == 2) {
            EXPECT_EQ(out.channel(0), out.channel(1)) << "block " << b;
        }
        run.outputs.push_back(out.channel(0));
    }
    return run;
}

// Leaving pass-through: the first blocks go through dry while the stretcher
// collects its first analysis frames; then the start compensation replays the
// input from its beginning, and from then on the output is the shifted tone.
TEST(PitchShiftNode, OctaveUpStartsDryThenCarriesTheShiftedTone) {
    for (uint32_t channels : {2u, 1u}) {
        PitchShiftNode node(44100);
        const ShiftRun run = runOctaveUp(channels, 512, 100, node);
        for (int b = 0; b < 3; b++)
            EXPECT_EQ(run.outputs[b], std::vector<float>(run.input.begin() + b * 512, run.input.begin() + (b + 1) * 512))
                << "block " << b + 1 << " channels " << channels;
        for (int b = 3; b < 6; b++)
            EXPECT_EQ(run.outputs[b],
                      std::vector<float>(run.input.begin() + (b - 3) * 512, run.input.begin() + (b - 2) * 512))
                << "block " << b + 1 << " channels " << channels;
        // From block 8 on, the shifted tone (transient resets and all).
        std::vector<float> tail;
        for (int b = 7; b < 100; b++) tail.insert(tail.end(), run.outputs[b].begin(), run.outputs[b].end());
        const double f = peakFrequency(tail, 44100, 860.0, 900.0);
        EXPECT_NEAR(centsBetween(f, 880.0), 0.0, 1.0) << "peak " << f << " Hz, channels " << channels;
        for (float v : tail) ASSERT_TRUE(std::isfinite(v));
    }
}

// A block longer than the scratch goes through in pieces of at most 48000
// frames, exactly as if the host had sent those pieces as blocks.
TEST(PitchShiftNode, LongBlockRunsAsPiecesOfTheScratchSize) {
    const uint32_t frames = 60000;
    PlanarBlock in(2, frames, 44100);
    for (uint32_t i = 0; i < frames; i++) in.channel(0)[i] = in.channel(1)[i] = sineAt(440.0, 44100, i);
    PitchShiftNode whole(44100), pieces(44100);
    whole.setPitchShiftCents(700);
    pieces.setPitchShiftCents(700);
    PlanarBlock out(2, frames, 44100);
    ASSERT_TRUE(runBlock(whole, in, out));

    std::vector<std::vector<float>> expected(2);
    for (uint32_t start : {0u, 48000u}) {
        const uint32_t n = std::min<uint32_t>(48000, frames - start);
        PlanarBlock pin(2, n, 44100), pout(2, n, 44100);
        for (uint32_t c = 0; c < 2; c++)
            std::copy(in.channel(c).begin() + start, in.channel(c).begin() + start + n, pin.channel(c).begin());
        ASSERT_TRUE(runBlock(pieces, pin, pout));
        for (uint32_t c = 0; c < 2; c++) expected[c].insert(expected[c].end(), pout.channel(c).begin(), pout.channel(c).end());
    }
    EXPECT_EQ(out.channel(0), expected[0]);
    EXPECT_EQ(out.channel(1), expected[1]);
    EXPECT_NE(out.channel(0), in.channel(0));  // the shift did act
}

TEST(PitchShiftNode, InterleavedStereoBusIsShiftedLikePlanar) {
    PitchShiftNode planarNode(44100), interleavedNode(44100);
    planarNode.setPitchShiftCents(-500);
    interleavedNode.setPitchShiftCents(-500);
    uint64_t t = 0;
    for (int b = 0; b < 20; b++, t += 1024) {
        PlanarBlock pin(2, 1024, 44100), pout(2, 1024, 44100);
        InterleavedBlock iin(2, 1024, 44100), iout(2, 1024, 44100);
        for (uint32_t i = 0; i < 1024; i++) {
            pin.channel(0)[i] = iin.at(0, i) = sineAt(300.0, 44100, t + i);
            pin.channel(1)[i] = iin.at(1, i) = sineAt(500.0, 44100, t + i);
        }
        ASSERT_TRUE(runBlock(planarNode, pin, pout));
        ASSERT_TRUE(runBlock(interleavedNode, iin, iout));
        for (uint32_t i = 0; i < 1024; i++) {
            ASSERT_EQ(iout.at(0, i), pout.channel(0)[i]) << "block " << b << " frame " << i;
            ASSERT_EQ(iout.at(1, i), pout.channel(1)[i]) << "block " << b << " frame " << i;
        }
    }
}

TEST(PitchShiftNode, ProcessAllocatesNothingAfterWarmUp) {
    PitchShiftNode node(44100);
    PlanarBlock in(2, 512, 44100), out(2, 512, 44100);
    qt::test::fillStereoNoise(in, 3, 4);
    for (int cents : {0, 1200, -700}) {
        node.setPitchShiftCents(cents);
        for (int b = 0; b < 40; b++) ASSERT_TRUE(runBlock(node, in, out));
        qt::test::AllocationScope scope;
        for (int b = 0; b < 40; b++) runBlock(node, in, out);
        node.setEnabled(false);
        runBlock(node, in, out);
        node.setEnabled(true);
        EXPECT_EQ(scope.count(), 0u) << cents << " cents";
    }
}

TEST(PitchShiftNodeConcurrency, ControlThreadWhileProcessing) {
    PitchShiftNode node(48000);
    qt::test::processWhileControlling(
        node, 5, 6, 300,
        [&node](int i) {
            node.setPitchShiftCents((i % 7) * 300 - 900);
            node.setEnabled(i % 5 != 0);
            (void)node.getPitchShiftCents();
            (void)node.isEnabled();
        },
        50);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
