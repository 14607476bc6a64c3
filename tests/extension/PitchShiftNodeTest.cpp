#include "extension/PitchShiftNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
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

// Leaving the rest: the first block starts on the input itself and fades into
// the shifted tone, which carries on from then on.
TEST(PitchShiftNode, OctaveUpFadesFromTheInputIntoTheShiftedTone) {
    for (uint32_t channels : {2u, 1u}) {
        PitchShiftNode node(44100);
        const ShiftRun run = runOctaveUp(channels, 512, 100, node);
        // The shifted share grows by 1/512 per frame: it starts at the input.
        for (int i = 0; i < 512; i++)
            ASSERT_LE(std::fabs(run.outputs[0][i] - run.input[i]), float(i) / 512.0f + 1e-6f)
                << "frame " << i << " channels " << channels;
        // From block 2 on (the fade is one block long here), the shifted tone.
        std::vector<float> tail;
        for (int b = 1; b < 100; b++) tail.insert(tail.end(), run.outputs[b].begin(), run.outputs[b].end());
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

// ---- Switching while a tone sounds ---------------------------------------------

// The largest difference between neighbouring samples from frame `from` on, and
// where it ends.
struct Step {
    float size = 0.0f;
    size_t at = 0;
};
Step largestStep(const std::vector<float>& x, size_t from = 1) {
    Step step;
    for (size_t i = std::max<size_t>(from, 1); i < x.size(); i++) {
        const float d = std::fabs(x[i] - x[i - 1]);
        if (d > step.size) step = {d, i};
    }
    return step;
}

// Magnitude of the DFT of x[start, start + hann.size()) under the window `hann`
// at f Hz.
double toneMagnitude(const std::vector<float>& x, size_t start, const std::vector<double>& hann, double f,
                     uint32_t rate) {
    std::complex<double> sum = 0.0, turn = 1.0;
    const std::complex<double> rotation = std::polar(1.0, -2.0 * kPi * f / rate);
    for (size_t i = 0; i < hann.size(); i++, turn *= rotation) sum += hann[i] * double(x[start + i]) * turn;
    return std::abs(sum);
}

struct SwitchCase {
    const char* name;
    int fromCents;
    bool fromEnabled;
    int toCents;
    bool toEnabled;
};

double heardFrequency(int cents, bool enabled) { return enabled ? 440.0 * std::pow(2.0, cents / 1200.0) : 440.0; }

// A 440 Hz sine at 0.5 sounds through the node; at a block boundary the shift
// (or the node's flag) changes. No sample step from there on may exceed twice
// the largest step of the input and of the input ideally shifted (the sine at
// each of the two heard frequencies), and the new pitch must be heard (the
// stronger of the two in a 1024-frame window centred there, and from there to
// the end) within the node's latency plus one block of the switch. After a
// switch to no shift the node is at rest again and hands the input through bit
// for bit. Blocks of 64, 512 and 8192 frames, and blocks of changing sizes.
TEST(PitchShiftNode, SwitchingWhileAToneSoundsFadesWithoutAStep) {
    const SwitchCase cases[] = {
        {"on", 0, true, 700, true},      {"off", 700, true, 0, true},       {"across 0", 700, true, -700, true},
        {"disable", 700, true, 700, false}, {"enable", 700, false, 700, true},
    };
    const std::vector<std::vector<uint32_t>> blockPatterns = {
#if !defined(QT_SANITIZED_BUILD)
        {512},
#endif
        {64}, {8192}, {1, 441, 37, 4096, 500, 8191, 64},
    };
    constexpr uint32_t rate = 48000;
    const size_t latency = static_cast<size_t>(PitchShiftNode(rate).latencyFrames);
    constexpr size_t window = 1024, hop = 64;
    std::vector<double> hann(window);
    for (size_t i = 0; i < window; i++) hann[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(window));
    for (const std::vector<uint32_t>& pattern : blockPatterns) {
        const size_t longest = *std::max_element(pattern.begin(), pattern.end());
        // Block starts: at least 3 blocks and 0.1 s before the switch, and the
        // latency, a block and 0.1 s after it.
        std::vector<size_t> starts{0};
        size_t switchBlock = 0;
        for (size_t b = 0;; b++) {
            if (switchBlock == 0 && b >= 3 && starts.back() >= rate / 10) switchBlock = b;
            if (switchBlock != 0 && starts.back() >= starts[switchBlock] + latency + longest + rate / 10)
                break;
            starts.push_back(starts.back() + pattern[b % pattern.size()]);
        }
        const size_t total = starts.back();
        const size_t switchAt = starts[switchBlock];
        std::vector<float> input(total);
        for (size_t i = 0; i < total; i++) input[i] = sineAt(440.0, rate, i);

        for (const SwitchCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", blocks of " << pattern[0] << (pattern.size() > 1 ? " and more" : ""));
            PitchShiftNode node(rate);
            node.setPitchShiftCents(c.fromCents);
            node.setEnabled(c.fromEnabled);
            std::vector<float> output;
            output.reserve(total);
            std::vector<float> lastIn, lastOut;
            for (size_t b = 0; b + 1 < starts.size(); b++) {
                if (b == switchBlock) {
                    node.setPitchShiftCents(c.toCents);
                    node.setEnabled(c.toEnabled);
                }
                const auto frames = uint32_t(starts[b + 1] - starts[b]);
                PlanarBlock in(2, frames, rate), out(2, frames, rate);
                for (uint32_t ch = 0; ch < 2; ch++)
                    std::copy(input.begin() + starts[b], input.begin() + starts[b + 1], in.channel(ch).begin());
                ASSERT_TRUE(runBlock(node, in, out));
                ASSERT_EQ(out.channel(0), out.channel(1));
                output.insert(output.end(), out.channel(0).begin(), out.channel(0).end());
                lastIn = in.channel(0);
                lastOut = out.channel(0);
            }

            const double oldF = heardFrequency(c.fromCents, c.fromEnabled);
            const double newF = heardFrequency(c.toCents, c.toEnabled);
            std::vector<float> reference(total);
            float bound = largestStep(input).size;
            for (double f : {oldF, newF}) {
                for (size_t i = 0; i < total; i++) reference[i] = sineAt(f, rate, i);
                bound = std::max(bound, largestStep(reference).size);
            }
            bound *= 2.0f;
            const Step step = largestStep(output, switchAt);
            EXPECT_LE(step.size, bound) << "at frame " << step.at << " (switch at " << switchAt << ")";

            // The last window whose centre is not yet at the new pitch.
            size_t heard = switchAt;
            for (size_t start = switchAt - window / 2; start + window <= total; start += hop) {
                if (toneMagnitude(output, start, hann, newF, rate) <= toneMagnitude(output, start, hann, oldF, rate))
                    heard = start + window / 2 + hop;
            }
            EXPECT_LE(heard - switchAt, latency + longest)
                << "new pitch heard " << 1000.0 * double(heard - switchAt) / rate << " ms after the switch";
            if (newF == 440.0) {
                EXPECT_EQ(lastOut, lastIn) << "not at rest after the switch";
            }
        }
    }
}

// The latency the node states is the one it has, at every sample rate: its
// analysis frame lasts 43 to 64 ms (512 frames at 8 kHz, 64 ms; 1024 at
// 22.05 kHz, 2048 at 44.1 kHz, 4096 at 96 kHz), and a tone burst shifted by +700 cents
// comes out latencyFrames after it went in. The burst's middle is where its
// level (10 ms RMS) crosses half the held level on the way up and on the way
// down, in the input and in the output, each at the middle between those two
// crossings (within an eighth of a frame: the overlap of the frames blurs
// each edge; a latency off by a quarter of a frame fails).
TEST(PitchShiftNode, StatedLatencyIsTrueAtEveryRate) {
    struct RateCase {
        uint32_t rate;
        int32_t frameSize;
    };
    const RateCase rates[] = {{8000, 512}, {22050, 1024}, {44100, 2048}, {48000, 2048}, {96000, 4096}};
    for (const RateCase& c : rates) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz");
        PitchShiftNode node(int(c.rate));
        ASSERT_EQ(node.stretcherFrameSize, c.frameSize);
        ASSERT_EQ(node.latencyFrames, c.frameSize - 1);
        ASSERT_EQ(node.stretcher().analysisFrameSize(), c.frameSize);
        node.setPitchShiftCents(700);
        const size_t start = c.rate / 2, end = start + c.rate, total = end + c.rate / 2 + size_t(c.frameSize);
        std::vector<std::vector<float>> input(2, std::vector<float>(total, 0.0f));
        for (size_t i = start; i < end; i++) input[0][i] = input[1][i] = sineAt(440.0, c.rate, i);
        const auto output = qt::test::runPlanar(node, input, c.rate, 0, 256, [](uint32_t) {});
        const auto middle = [&](const std::vector<float>& x) {
            const size_t window = c.rate / 100;
            std::vector<double> level;
            double sum = 0.0;
            for (size_t i = 0; i < x.size(); i++) {
                sum += double(x[i]) * x[i];
                if (i >= window) sum -= double(x[i - window]) * x[i - window];
                level.push_back(std::sqrt(std::max(sum, 0.0) / double(window)));
            }
            const double half = 0.5 * 0.5 / std::sqrt(2.0);
            size_t up = 0, down = 0;
            for (size_t i = 1; i < level.size(); i++) {
                if (up == 0 && level[i] >= half) up = i;
                if (up != 0 && level[i - 1] >= half && level[i] < half) down = i;
            }
            return 0.5 * double(up + down);
        };
        const double delay = middle(output[0]) - middle(input[0]);
        // The frames' overlap blurs each edge by a few percent of a frame.
        EXPECT_NEAR(delay, double(node.latencyFrames), double(c.frameSize) / 8.0)
            << "the burst comes out " << delay << " frames later";
    }
}

// Blocks of any size from one frame shift as blocks of 512 do: the same output
// (within float rounding), the same from run to run, and the input's tone gone
// under the shifted one. A 440 Hz tone and a 330 Hz tone an octave apart in
// level, shifted by +700 cents.
TEST(PitchShiftNode, BlocksOfAnySizeShiftAsBlocksOf512) {
#if defined(QT_SANITIZED_BUILD)
    const uint32_t frames = 30000;
    const uint32_t blocks[] = {1, 3};
#else
    const uint32_t frames = 3 * 44100;
    const uint32_t blocks[] = {1, 2, 3, 4, 5};
#endif
    std::vector<std::vector<float>> input(2, std::vector<float>(frames));
    for (uint32_t i = 0; i < frames; i++) {
        input[0][i] = sineAt(440.0, 44100, i);
        input[1][i] = 0.5f * sineAt(330.0, 44100, i) + 0.25f * sineAt(440.0, 44100, i);
    }
    auto run = [&](uint32_t block) {
        PitchShiftNode node(44100);
        node.setPitchShiftCents(700);
        return qt::test::runPlanar(node, input, 44100, 0, block, [](uint32_t) {});
    };
    const auto reference = run(512);
    // The reference shifts: past the latency and the fade, 440 Hz has become
    // 659.3 Hz and the input's tone is 60 dB below it.
    const size_t settled = static_cast<size_t>(PitchShiftNode(44100).latencyFrames) + 2048;
    std::vector<double> hann(8192);
    for (size_t i = 0; i < hann.size(); i++) hann[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(hann.size()));
    const double shifted = toneMagnitude(reference[0], settled, hann, 440.0 * std::pow(2.0, 7.0 / 12.0), 44100);
    const double dry = toneMagnitude(reference[0], settled, hann, 440.0, 44100);
    ASSERT_GT(20.0 * std::log10(shifted / dry), 60.0);
    for (uint32_t block : blocks) {
        const auto first = run(block);
        size_t differing = 0;
        for (uint32_t c = 0; c < 2; c++)
            for (uint32_t i = 0; i < frames; i++) differing += std::fabs(first[c][i] - reference[c][i]) > 1e-6f;
        EXPECT_EQ(differing, 0u) << "blocks of " << block;
        EXPECT_TRUE(run(block) == first) << "blocks of " << block << ", second run";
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
    // Switching: the remembered input handed over, the crossfades, the return
    // to rest, the flag.
    auto switching = [&] {
        for (int cents : {0, 700, 0, 700, -700, 0, 300}) {
            node.setPitchShiftCents(cents);
            for (int b = 0; b < 6; b++) runBlock(node, in, out);
        }
        node.setEnabled(false);
        for (int b = 0; b < 3; b++) runBlock(node, in, out);
        node.setEnabled(true);
        runBlock(node, in, out);
    };
    switching();
    qt::test::AllocationScope scope;
    switching();
    EXPECT_EQ(scope.count(), 0u) << "switching";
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
