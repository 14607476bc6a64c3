// EchoCanceller: set-up and block splitting, the constant output lag, controls,
// the double-talk gate, convergence on known echo paths, bad input and the
// audio-thread rules.
#include "kit/aec/EchoCanceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kit/aec/EchoCancellerTestAccess.h"
#include "support/AllocationCounter.h"

namespace Quarrytone {
namespace {

using Access = EchoCancellerTestAccess;

// Deterministic uniform noise in [-amplitude, amplitude).
std::vector<float> noise(std::size_t count, uint32_t seed, float amplitude) {
    std::vector<float> samples(count);
    uint32_t state = seed * 2654435761u + 12345u;
    for (float& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = amplitude * (2.0f * static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 1.0f);
    }
    return samples;
}

struct EchoFixture {
    std::vector<float> speaker;
    std::vector<float> microphone;
};

// White noise through a decaying random path of `taps` taps (about -60 dB at its
// end), with microphone noise `noiseDb` below the echo.
EchoFixture makeEcho(uint32_t sampleRate, double seconds, int taps, double noiseDb, uint32_t seed) {
    const std::size_t count = static_cast<std::size_t>(seconds * sampleRate);
    EchoFixture f;
    f.speaker = noise(count, seed, 0.5f);
    const std::vector<float> signs = noise(static_cast<std::size_t>(taps), seed + 1, 1.0f);
    std::vector<double> path(static_cast<std::size_t>(taps));
    double energy = 0;
    for (int k = 0; k < taps; ++k) {
        path[k] = std::exp(-6.9 * k / taps) * (signs[k] >= 0 ? 1.0 : -1.0) * (0.5 + std::fabs(signs[k]));
        energy += path[k] * path[k];
    }
    for (double& h : path) h *= 0.5 / std::sqrt(energy);  // echo 6 dB below the loudspeaker
    std::vector<double> echo(count, 0.0);
    double echoEnergy = 0;
    for (std::size_t t = 0; t < count; ++t) {
        double sum = 0;
        const int reach = static_cast<int>(std::min<std::size_t>(t + 1, static_cast<std::size_t>(taps)));
        for (int k = 0; k < reach; ++k) sum += path[k] * f.speaker[t - k];
        echo[t] = sum;
        echoEnergy += sum * sum;
    }
    const double echoRms = std::sqrt(echoEnergy / static_cast<double>(count));
    const float noiseAmplitude = static_cast<float>(echoRms * std::pow(10.0, noiseDb / 20.0) * std::sqrt(3.0));
    const std::vector<float> micNoise = noise(count, seed + 2, noiseAmplitude);
    f.microphone.resize(count);
    for (std::size_t t = 0; t < count; ++t) f.microphone[t] = static_cast<float>(echo[t]) + micNoise[t];
    return f;
}

std::vector<float> run(EchoCanceller& canceller, const std::vector<float>& speaker,
                       const std::vector<float>& microphone, uint32_t callFrames) {
    std::vector<float> output(microphone.size(), -7.0f);
    for (std::size_t start = 0; start < microphone.size(); start += callFrames) {
        const uint32_t frames = static_cast<uint32_t>(std::min<std::size_t>(callFrames, microphone.size() - start));
        canceller.process(speaker.data() + start, microphone.data() + start, output.data() + start, frames);
    }
    return output;
}

// 10 log10(sum mic^2 / sum out^2) over [from, to) seconds, the output aligned for its lag.
double erleDb(const std::vector<float>& microphone, const std::vector<float>& output, uint32_t sampleRate,
              double from, double to) {
    const std::size_t begin = static_cast<std::size_t>(from * sampleRate);
    const std::size_t end = std::min(static_cast<std::size_t>(to * sampleRate), microphone.size() - 32);
    double mic = 0, out = 0;
    for (std::size_t t = begin; t < end; ++t) {
        mic += double(microphone[t]) * microphone[t];
        out += double(output[t + 32]) * output[t + 32];
    }
    return 10.0 * std::log10(mic / out);
}

// ---------------------------------------------------------------- set-up and splitting

// The block limit is the adaptation's hop, N/16, so that the error's N/2 samples
// span 8 hops; the gate's window is a quarter of the transform or the preferred
// block.
TEST(EchoCancellerSetup, FilterLengthAndBlockSplittingTable) {
    struct Case {
        const char* name;
        uint32_t rate;
        int32_t mode;
        int32_t length;  // the transform length N, twice the filter length
        int32_t window;  // the gate's window
        int32_t limit;
        uint32_t call;
        std::size_t count;            // the blocks of one call of `call` frames
        std::vector<int32_t> last;    // the last (at most four) of them
    };
    const Case cases[] = {
        {"48 kHz mode 0, 480", 48000, 0, 1024, 256, 64, 480, 8, {64, 64, 48, 48}},
        {"48 kHz mode 0, 1024", 48000, 0, 1024, 256, 64, 1024, 16, {64, 64, 64, 64}},
        {"48 kHz mode 0, 600", 48000, 0, 1024, 256, 64, 600, 10, {64, 64, 44, 44}},
        {"48 kHz mode 0, 257 ends in two even halves", 48000, 0, 1024, 256, 64, 257, 5, {64, 64, 32, 33}},
        {"44.1 kHz", 44100, 0, 1024, 256, 64, 441, 7, {64, 64, 60, 61}},
        {"16 kHz", 16000, 0, 512, 128, 32, 160, 5, {32, 32, 32, 32}},
        {"8 kHz", 8000, 0, 256, 64, 16, 80, 5, {16, 16, 16, 16}},
        {"mode 1 at 48 kHz", 48000, 1, 2048, 256, 128, 512, 4, {128, 128, 128, 128}},
        {"mode 2 at 48 kHz keeps blocks of 256", 48000, 2, 4096, 256, 256, 1024, 4, {256, 256, 256, 256}},
        {"mode 3 at 48 kHz: hops of N/16 judge more than the window", 48000, 3, 8192, 256, 512, 1024, 2, {512, 512}},
        {"mode 3 at 16 kHz", 16000, 3, 4096, 256, 256, 160, 1, {160}},
        {"mode 7 acts as 0", 48000, 7, 1024, 256, 64, 480, 8, {64, 64, 48, 48}},
        {"mode -1 acts as 0", 8000, -1, 256, 64, 16, 64, 4, {16, 16, 16, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoCanceller canceller;
        canceller.filterLengthMode = c.mode;
        canceller.sampleRate = c.rate;
        const std::vector<float> speaker = noise(c.call, 1, 0.3f), mic = noise(c.call, 2, 0.3f);
        std::vector<float> out(c.call);
        canceller.process(speaker.data(), mic.data(), out.data(), c.call);
        EXPECT_EQ(Access::transformLength(canceller), c.length);
        EXPECT_EQ(1 << Access::log2Length(canceller), c.length);
        EXPECT_EQ(Access::gateWindow(canceller), c.window);
        EXPECT_EQ(Access::blockLimit(canceller), c.limit);
        ASSERT_EQ(Access::blocksProcessed(canceller), c.count);
        EXPECT_EQ(Access::recentBlocks(canceller, static_cast<int>(c.last.size())), c.last);
    }
}

TEST(EchoCancellerSetup, NewCancellerHasNoPreferredBlockAndTheNextSetUpUsesThePreviousLength) {
    EchoCanceller canceller;
    EXPECT_EQ(Access::transformLength(canceller), 1024);
    EXPECT_EQ(Access::preferredBlock(canceller), 0);
    EXPECT_EQ(Access::gateWindow(canceller), 256);
    EXPECT_EQ(Access::blockLimit(canceller), 64);

    // Mode 0 -> 2: r = 480 > 1024 / 4, so the preferred block is 256 while N/4 is 1024.
    canceller.filterLengthMode = 2;
    canceller.process(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(Access::transformLength(canceller), 4096);
    EXPECT_EQ(Access::preferredBlock(canceller), 256);
    EXPECT_EQ(Access::gateWindow(canceller), 256);
    EXPECT_EQ(Access::blockLimit(canceller), 256);

    // 4096 -> 16 kHz: r = 160 fits under 4096 / 4, so the smallest power of two >= 160;
    // the hop is N/16.
    canceller.sampleRate = 16000u;
    canceller.process(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(Access::transformLength(canceller), 2048);
    EXPECT_EQ(Access::preferredBlock(canceller), 256);
    EXPECT_EQ(Access::gateWindow(canceller), 256);
    EXPECT_EQ(Access::blockLimit(canceller), 128);
    // Below 1600 Hz r < 16 gives 16; the hop stays N/16.
    canceller.sampleRate = 1000u;
    canceller.process(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(Access::preferredBlock(canceller), 16);
    EXPECT_EQ(Access::gateWindow(canceller), 16);
    EXPECT_EQ(Access::blockLimit(canceller), 64);
}

// ---------------------------------------------------------------- output lag

// With a silent loudspeaker the echo estimate is zero, so the output is the
// microphone exactly 32 samples late, whatever the call sizes: this pins the
// crossfade indexing, including blocks shorter than 32 frames.
TEST(EchoCancellerLag, SilentLoudspeakerGivesTheMicrophoneDelayedBy32) {
    const std::vector<std::vector<uint32_t>> patterns = {{480}, {600}, {16, 480, 7, 1024, 31}, {1, 2, 3, 33}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(::testing::PrintToString(pattern));
        EchoCanceller canceller;
        const std::size_t count = 48000;
        const std::vector<float> speaker(count, 0.0f);
        const std::vector<float> mic = noise(count, 5, 0.9f);
        std::vector<float> out(count, -7.0f);
        std::size_t start = 0;
        for (std::size_t call = 0; start < count; ++call) {
            const uint32_t frames =
                static_cast<uint32_t>(std::min<std::size_t>(pattern[call % pattern.size()], count - start));
            canceller.process(speaker.data() + start, mic.data() + start, out.data() + start, frames);
            start += frames;
        }
        double worst = 0;
        for (std::size_t t = 0; t < count; ++t) {
            const float expected = t < 32 ? 0.0f : mic[t - 32];
            worst = std::max(worst, static_cast<double>(std::fabs(out[t] - expected)));
        }
        EXPECT_LE(worst, 1e-6);
    }
}

TEST(EchoCancellerLag, RateChangeClearsFilterAndRings) {
    EchoCanceller canceller;
    const EchoFixture f = makeEcho(48000, 1.0, 300, -60, 11);
    run(canceller, f.speaker, f.microphone, 480);
    ASSERT_GT(erleDb(f.microphone, run(canceller, f.speaker, f.microphone, 480), 48000, 0.5, 1.0), 15.0)
        << "the canceller should have converged before the switch";

    // One block of 64 frames (the block limit at 44.1 kHz): all of it comes from
    // the cleared filter, and the 32 samples from before the switch are zeros.
    canceller.sampleRate = 44100u;
    const std::vector<float> speaker = noise(64, 21, 0.5f), mic = noise(64, 22, 0.5f);
    std::vector<float> out(64);
    canceller.process(speaker.data(), mic.data(), out.data(), 64);
    EXPECT_EQ(Access::hopsSinceSetup(canceller), 1);
    EXPECT_EQ(Access::transformLength(canceller), 1024);
    for (std::size_t t = 0; t < out.size(); ++t) {
        const float expected = t < 32 ? 0.0f : mic[t - 32];
        ASSERT_NEAR(out[t], expected, 1e-6) << "sample " << t;
    }
}

// ---------------------------------------------------------------- controls

TEST(EchoCancellerControls, ClampedOrDefaultedAndWrittenBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float protection, speed;
        float protectionRead, speedRead;
        uint32_t frames;
    };
    const Case cases[] = {
        {1.5f, 0.05f, 1.0f, 0.1f, 0},   {-1.0f, 100.0f, 0.0f, 1.0f, 16}, {nan, nan, 0.5f, 0.5f, 0},
        {0.25f, 0.75f, 0.25f, 0.75f, 16}, {inf, -inf, 1.0f, 0.1f, 0},    {-inf, inf, 0.0f, 1.0f, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.protection << " " << c.speed << " frames " << c.frames);
        EchoCanceller canceller;
        canceller.doubleTalkProtection = c.protection;
        canceller.adaptationSpeed = c.speed;
        const std::vector<float> in = noise(480, 3, 0.2f);
        std::vector<float> out(480);
        canceller.process(in.data(), in.data(), out.data(), c.frames);
        EXPECT_EQ(static_cast<float>(canceller.doubleTalkProtection), c.protectionRead);
        EXPECT_EQ(static_cast<float>(canceller.adaptationSpeed), c.speedRead);
        EXPECT_EQ(Access::protectionCopy(canceller), c.protectionRead);
        EXPECT_EQ(Access::speedCopy(canceller), c.speedRead);
        EXPECT_FLOAT_EQ(Access::threshold(canceller), 1.5f + 2.0f * c.protectionRead);
        EXPECT_FLOAT_EQ(Access::holdTime(canceller), 0.01f + 0.2f * c.protectionRead);
    }
    EchoCanceller clamped;
    clamped.doubleTalkProtection = 1.5f;
    clamped.process(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(Access::threshold(clamped), 3.5f);
    EXPECT_NEAR(Access::holdTime(clamped), 0.21f, 1e-7f);
}

TEST(EchoCancellerControls, AbsurdSampleRatesRunWithoutTrapsAndStayFinite) {
    for (uint32_t rate : {0u, 1u, 1599u, 4294967295u}) {
        SCOPED_TRACE(rate);
        EchoCanceller canceller;
        canceller.sampleRate = rate;
        const std::vector<float> speaker = noise(4800, 1, 0.5f);
        std::vector<float> mic = noise(4800, 2, 0.5f);
        for (std::size_t t = 2400; t < 4800; ++t) mic[t] *= 0.01f;  // quiet after a loud start: gate holds
        const std::vector<float> out = run(canceller, speaker, mic, 480);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
        EXPECT_GE(Access::holdCounter(canceller), -1024);
    }
}

// ---------------------------------------------------------------- gate

// The gate judges once per hop of 64 frames (48 kHz, mode 0), whatever the calls:
// over the first 8 windows of 256 frames (32 hops) it smooths the ratio by
// 1 - 0.5^(1/4) per hop, as 0.5 per window would; then by 1 - 0.3^(64 / rate).
TEST(EchoCancellerGate, JudgesOncePerHopWhateverTheCallLengths) {
    // Constant peaks: speaker 0.5, microphone 0.25 -> ratio 0.1 x 0.25 / (0.5 + 1/256).
    const double ratio = 0.1 * 0.25 / (0.5 + 1.0 / 256.0);
    const double coefficient = 1.0 - std::pow(0.3, 64.0 / 48000.0);
    auto expected = [&](int hops) {
        const int warmUp = std::min(hops, 32);
        double smoothed = ratio + (1.0 - ratio) * std::pow(0.5, warmUp / 4.0);
        for (int h = warmUp; h < hops; ++h) smoothed += coefficient * (ratio - smoothed);
        return smoothed;
    };
    const std::vector<std::vector<uint32_t>> patterns = {{64}, {256}, {1}, {16}, {7, 57}, {3, 61, 64}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(::testing::PrintToString(pattern));
        EchoCanceller canceller;
        std::vector<float> speaker(256, 0.5f), mic(256, 0.25f), out(256);
        uint32_t fed = 0;
        for (std::size_t call = 0; fed < 64u * 40u; ++call) {
            const uint32_t frames = pattern[call % pattern.size()];
            canceller.process(speaker.data(), mic.data(), out.data(), frames);
            fed += frames;
            if (fed % 64 != 0) continue;
            const int hops = static_cast<int>(fed / 64);
            ASSERT_EQ(Access::hopsSinceSetup(canceller), std::min(hops, 32)) << "after " << fed;
            ASSERT_NEAR(Access::smoothedRatio(canceller), expected(hops), 1e-6) << "after " << fed;
        }
        EXPECT_NEAR(Access::ratioCoefficient(canceller), coefficient, 1e-6);
    }
}

TEST(EchoCancellerGate, JumpFreezesTheFilterForTheHoldTimeThenAdaptationResumes) {
    EchoCanceller canceller;  // protection 0.5: threshold 2.5, hold 0.11 s = 5280 samples
    const EchoFixture f = makeEcho(48000, 1.0, 200, -60, 31);
    std::vector<float> out(f.speaker.size());
    // 40 blocks of steady echo.
    for (std::size_t b = 0; b < 40; ++b)
        canceller.process(&f.speaker[b * 256], &f.microphone[b * 256], &out[b * 256], 256);
    std::vector<float> before = Access::filter(canceller);

    // Near-end burst: the microphone 20 times louder for one block (four hops).
    std::vector<float> loud(f.microphone.begin() + 40 * 256, f.microphone.begin() + 41 * 256);
    for (float& v : loud) v *= 20.0f;
    canceller.process(&f.speaker[40 * 256], loud.data(), &out[40 * 256], 256);
    EXPECT_EQ(Access::holdCounter(canceller), 5280);
    EXPECT_EQ(Access::filter(canceller), before) << "the jump block must not adapt";

    // The gate judges the last 256 frames every 64: the hops at 64, 128 and 192
    // frames after the burst still see it and start the hold again; from 256 on
    // it counts floor(48000 x 0.11) = 5280 samples down, 64 per hop. So 21 more
    // blocks of 256 stay frozen (81 hops counted, 96 samples left), the 22nd adapts.
    std::size_t b = 41;
    for (int held = 0; held < 21; ++held, ++b) {
        canceller.process(&f.speaker[b * 256], &f.microphone[b * 256], &out[b * 256], 256);
        ASSERT_EQ(Access::filter(canceller), before) << "held block " << held;
    }
    EXPECT_EQ(Access::holdCounter(canceller), 5280 - 81 * 64);
    canceller.process(&f.speaker[b * 256], &f.microphone[b * 256], &out[b * 256], 256);
    EXPECT_NE(Access::filter(canceller), before);
}

TEST(EchoCancellerGate, ZeroProtectionAdaptsOnEveryBlockWithLoudspeakerSignal) {
    EchoCanceller canceller;
    canceller.doubleTalkProtection = 0.0f;
    const std::vector<float> speaker = noise(256 * 30, 41, 0.5f);
    std::vector<float> mic = noise(256 * 30, 42, 0.5f);
    std::vector<float> out(mic.size());
    for (std::size_t b = 0; b < 30; ++b) {
        if (b % 5 == 4)
            for (std::size_t i = 0; i < 256; ++i) mic[b * 256 + i] *= 50.0f;  // double talk
        const std::vector<float> before = Access::filter(canceller);
        canceller.process(&speaker[b * 256], &mic[b * 256], &out[b * 256], 256);
        EXPECT_NE(Access::filter(canceller), before) << "block " << b;
        EXPECT_EQ(Access::holdCounter(canceller), 0);
    }
}

// ---------------------------------------------------------------- convergence

struct ConvergenceCase {
    const char* name;
    uint32_t rate;
    int32_t mode;
    int taps;
    double seconds;
    double from, to;
    double minimumErle;
};

class EchoCancellerConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

// This also checks the transform's scaling and the DC/Nyquist packing end to end:
// a wrong factor or a swapped slot either diverges or stalls far above these figures.
TEST_P(EchoCancellerConvergence, ReachesTheExpectedEchoReturnLossEnhancement) {
    const ConvergenceCase& c = GetParam();
    const EchoFixture f = makeEcho(c.rate, c.seconds, c.taps, -60, 7);
    EchoCanceller canceller;
    canceller.sampleRate = c.rate;
    canceller.filterLengthMode = c.mode;
    const std::vector<float> out = run(canceller, f.speaker, f.microphone, c.rate / 100);
    const double erle = erleDb(f.microphone, out, c.rate, c.from, c.to);
    RecordProperty("erle_db", std::to_string(erle));
    EXPECT_GE(erle, c.minimumErle);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EchoCancellerConvergence,
    ::testing::Values(ConvergenceCase{"mode0_48k_400taps", 48000, 0, 400, 3.0, 2.0, 3.0, 25.0},
                      ConvergenceCase{"mode0_16k_200taps", 16000, 0, 200, 3.0, 2.0, 3.0, 25.0},
                      ConvergenceCase{"mode3_48k_3000taps", 48000, 3, 3000, 3.0, 2.0, 3.0, 10.0}),
    [](const ::testing::TestParamInfo<ConvergenceCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- bad input

// Non-finite samples, and finite ones far beyond any audio level (their squares
// would overflow the power estimates), count as 0.
TEST(EchoCancellerBadInput, NonFiniteOrHugeSamplesCountAsZeroAndTheEchoLossRecovers) {
    const uint32_t rate = 48000;
    EchoFixture f = makeEcho(rate, 4.0, 300, -60, 51);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e30f, -3.4e38f};
    // A burst of bad samples in both signals at 1.5 s.
    for (std::size_t i = 0; i < 300; ++i) {
        f.speaker[72000 + i * 3] = bad[i % 5];
        f.microphone[72100 + i * 2] = bad[(i + 1) % 5];
    }
    EchoCanceller canceller;
    const std::vector<float> out = run(canceller, f.speaker, f.microphone, 480);
    for (std::size_t t = 0; t < out.size(); ++t) ASSERT_TRUE(std::isfinite(out[t])) << "sample " << t;
    // The error output itself stays bounded meanwhile, and the loss is back later.
    EXPECT_GE(erleDb(f.microphone, out, rate, 3.0, 4.0), 25.0);
}

TEST(EchoCancellerBadInput, ZeroFramesOrNullPointersOnlyApplyTheSettings) {
    EchoCanceller canceller;
    std::vector<float> in = noise(480, 1, 0.5f), out(480, 3.0f);
    canceller.adaptationSpeed = 7.0f;
    canceller.filterLengthMode = 1;
    canceller.process(in.data(), in.data(), out.data(), 0);
    canceller.process(nullptr, in.data(), out.data(), 480);
    canceller.process(in.data(), nullptr, out.data(), 480);
    canceller.process(in.data(), in.data(), nullptr, 480);
    EXPECT_EQ(static_cast<float>(canceller.adaptationSpeed), 1.0f);
    EXPECT_EQ(Access::transformLength(canceller), 2048);
    EXPECT_EQ(Access::blocksProcessed(canceller), 0u);
    for (float v : out) EXPECT_EQ(v, 3.0f);
}

// ---------------------------------------------------------------- audio-thread rules

TEST(EchoCancellerRealTime, ProcessAllocatesNothingIncludingSetUps) {
    EchoCanceller canceller;
    const std::vector<float> speaker = noise(20000, 1, 0.5f), mic = noise(20000, 2, 0.5f);
    std::vector<float> out(20000);
    qt::test::AllocationScope scope;
    for (int32_t mode : {0, 3, 1, 2, 9}) {
        for (uint32_t rate : {48000u, 16000u, 8000u, 96000u}) {
            canceller.filterLengthMode = mode;
            canceller.sampleRate = rate;
            for (uint32_t frames : {0u, 1u, 31u, 480u, 20000u})
                canceller.process(speaker.data(), mic.data(), out.data(), frames);
        }
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace Quarrytone
