#include "kit/timestretch/TimeStretcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <atomic>
#include <thread>
#include <vector>

#include "TimeStretcherTestAccess.h"
#include "kit/foundation/BufferPool.h"
#include "kit/foundation/KitGlobals.h"
#include "support/AllocationCounter.h"

using namespace Quarrytone;
using Access = Quarrytone::TimeStretcherTestAccess;

namespace {

constexpr double kSampleRate = 44100.0;
constexpr int32_t kN = 2048;
constexpr int32_t kBlock = 512;

// Interleaved stereo sine, L = R, amplitude 0.5, computed in double.
std::vector<float> sine(double frequency, int32_t frames) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * i / kSampleRate));
        out[2 * static_cast<size_t>(i)] = v;
        out[2 * static_cast<size_t>(i) + 1] = v;
    }
    return out;
}

struct StretchRun {
    std::vector<float> output;  // everything pulled, interleaved
    double worstLengthError = 0.0;
    int transientResets = 0;  // phase resets seen after the first second
};

// Pushes `input` in 512-frame blocks and pulls everything available after each
// push. After every push it compares the frames produced with the frames the
// framer consumed, divided by the rate; `compensation` is the start
// compensation (zero frames in front > 0, dropped frames < 0), counted once
// the first N frames are in.
StretchRun stretch(TimeStretcher& stretcher, const std::vector<float>& input, double rate, int32_t compensation) {
    StretchRun run;
    const auto frames = static_cast<int32_t>(input.size() / 2);
    std::vector<float> block(static_cast<size_t>(frames) * 4 + 8192);
    int64_t pushed = 0;
    int64_t pulled = 0;
    int32_t cooldown = 0;
    for (int32_t start = 0; start < frames; start += kBlock) {
        const int32_t n = std::min(kBlock, frames - start);
        stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, n);
        pushed += n;
        // A transient reset re-arms the cooldown.
        if (pushed > 44100 && Access::resetCooldown(stretcher) > cooldown) ++run.transientResets;
        cooldown = Access::resetCooldown(stretcher);
        const int32_t available = stretcher.framesAvailable();
        if (available > 0) {
            std::vector<float> piece(static_cast<size_t>(available) * 2);
            EXPECT_TRUE(stretcher.pullFrames(piece.data(), available));
            run.output.insert(run.output.end(), piece.begin(), piece.end());
            pulled += available;
        }
        const int64_t c = pushed >= kN ? compensation : 0;
        const double consumed = static_cast<double>(pushed + c - (kN - static_cast<int64_t>(stretcher.framesNeeded())));
        const double produced = static_cast<double>(pulled + stretcher.framesAvailable());
        run.worstLengthError = std::max(run.worstLengthError, std::abs(produced - consumed / rate));
    }
    return run;
}

// |DTFT| of channel 0 of `frames` frames from `first`, Hann-windowed, at f Hz.
double magnitudeAt(const std::vector<float>& x, size_t first, size_t frames, double f) {
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * f / kSampleRate);
    std::complex<double> phasor(1.0, 0.0);
    std::complex<double> sum(0.0, 0.0);
    const double windowStep = 2.0 * std::numbers::pi / static_cast<double>(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double w = 0.5 - 0.5 * std::cos(windowStep * static_cast<double>(i));
        sum += phasor * (w * static_cast<double>(x[2 * (first + i)]));
        phasor *= step;
        if ((i & 1023) == 1023) phasor /= std::abs(phasor);
    }
    return std::abs(sum);
}

// The frequency of the strongest component within +-20 cents of `guess`: a
// coarse scan (the Hann main lobe of a 1 s window is 4 Hz wide), then parabolic
// interpolation on the log magnitude, twice.
double measureFrequency(const std::vector<float>& x, size_t first, size_t frames, double guess) {
    const double low = guess * std::exp2(-20.0 / 1200.0);
    const double high = guess * std::exp2(20.0 / 1200.0);
    double best = low;
    double bestMagnitude = -1.0;
    for (double f = low; f <= high; f += 0.4) {
        const double m = magnitudeAt(x, first, frames, f);
        if (m > bestMagnitude) {
            bestMagnitude = m;
            best = f;
        }
    }
    for (double delta : {0.2, 0.05}) {
        const double a = std::log(magnitudeAt(x, first, frames, best - delta));
        const double b = std::log(magnitudeAt(x, first, frames, best));
        const double c = std::log(magnitudeAt(x, first, frames, best + delta));
        const double denominator = a - 2.0 * b + c;
        if (denominator < 0.0) best += 0.5 * delta * (a - c) / denominator;
    }
    return best;
}

double rmsDb(const std::vector<float>& x, size_t first, size_t frames) {
    double sum = 0.0;
    for (size_t i = 0; i < frames; ++i) sum += static_cast<double>(x[2 * (first + i)]) * x[2 * (first + i)];
    return 10.0 * std::log10(sum / static_cast<double>(frames));
}

double cents(double measured, double expected) { return 1200.0 * std::log2(measured / expected); }

struct PitchCase {
    double tone;
    double rate;
    int32_t cents;
    int32_t compensation;
};

class TimeStretcherRenderPitch : public ::testing::TestWithParam<PitchCase> {};

// A steady sine keeps its frequency (scaled by the pitch shift) within 1 cent,
// its level (in time stretch) within 0.5 dB, and the output length follows
// input / rate.
TEST_P(TimeStretcherRenderPitch, ToneLandsWithinOneCent) {
    const PitchCase& c = GetParam();
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.stretchRate = static_cast<float>(c.rate);
    stretcher.pitchCents = c.cents;
    const auto input = sine(c.tone, 150000);
    const StretchRun run = stretch(stretcher, input, c.rate, c.compensation);

    // Nominal hops 640 and 512 are whole; at 1.25 (409.6) the hop hysteresis
    // lets the running difference swing, bounded by 6 / timingGain + 1.
    const double tolerance = c.rate == 1.25 ? 6.0 / (512.0 / 1323.0) + 1.0 : 1.0;
    EXPECT_LE(run.worstLengthError, tolerance);

    const size_t total = run.output.size() / 2;
    const size_t first = 30000;
    const size_t frames = 44100;
    ASSERT_GT(total, first + frames + 1000);
    const double expected = c.tone * std::exp2(c.cents / 1200.0);
    const double measured = measureFrequency(run.output, first, frames, expected);
    EXPECT_NEAR(cents(measured, expected), 0.0, 1.0) << measured << " Hz, expected " << expected;
    // The detector ran as usual and reset phases on the steady tone; the bins
    // of the tone, which did not rise, kept their phase through those resets.
    EXPECT_GT(run.transientResets, 0);
    if (c.cents == 0) {
        const double inputLevel = rmsDb(input, 10000, frames);
        EXPECT_NEAR(rmsDb(run.output, first, frames), inputLevel, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, TimeStretcherRenderPitch,
                         ::testing::Values(PitchCase{440, 1.0, 300, 0}, PitchCase{440, 1.0, -300, 0},
                                           PitchCase{2560, 1.0, 300, 0}, PitchCase{8000, 1.0, 300, 0},
                                           PitchCase{2560, 1.0, -300, 0}, PitchCase{440, 1.0, 1200, 0},
                                           PitchCase{440, 1.0, 750, 0}, PitchCase{440, 0.8, 0, 220},
                                           PitchCase{440, 1.25, 0, -220}, PitchCase{2560, 0.8, 0, 220},
                                           PitchCase{2560, 1.25, 0, -220}, PitchCase{8000, 0.8, 0, 220},
                                           PitchCase{8000, 1.25, 0, -220}));

// Slots for synthesis hops far below N/4 (decision: at least 16 per pair) keep
// the level of a fast stretch.
TEST(TimeStretcherRender, FastRatesKeepTheLevel) {
    struct Case {
        float rate;
        double toleranceDb;
    };
    for (const Case& c : {Case{1.5f, 0.5}, Case{2.0f, 0.5}, Case{4.0f, 1.0}}) {
        TimeStretcher stretcher(44100, 0.75f);
        stretcher.stretchRate = c.rate;
        const auto input = sine(440, 300000);
        const StretchRun run = stretch(stretcher, input, c.rate, 0);
        const size_t total = run.output.size() / 2;
        ASSERT_GT(total, 60000u) << c.rate;
        EXPECT_NEAR(rmsDb(run.output, 20000, 30000), rmsDb(input, 20000, 30000), c.toleranceDb) << c.rate;
        EXPECT_NEAR(cents(measureFrequency(run.output, 20000, 30000, 440.0), 440.0), 0.0, 1.0) << c.rate;
    }
}

// With compensation, the first N output frames of a start are the input frames
// (bit-exact for L = R through the sum/difference round trip).
TEST(TimeStretcherRender, StartDeliversTheDryInputFirst) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.pitchCents = 1200;
    const auto input = sine(440, 20000);
    const StretchRun run = stretch(stretcher, input, 1.0, 0);
    ASSERT_GE(run.output.size(), static_cast<size_t>(kN) * 2 + 2);
    // Three whole hops of dry input; the fourth hop reaches N and fades into
    // the shifted signal.
    for (size_t i = 0; i < 1536 * 2; ++i) ASSERT_EQ(run.output[i], input[i]) << i;
    double difference = 0.0;
    for (size_t i = 1536 * 2; i < static_cast<size_t>(kN) * 2; ++i) {
        difference = std::max(difference, static_cast<double>(std::abs(run.output[i] - input[i])));
    }
    EXPECT_GT(difference, 1e-3);
    EXPECT_EQ(Access::state(stretcher), StretchState::Stretching);
}

// Back at the identity, the stretcher returns to Bypass and then passes every
// further frame through bit-exactly.
TEST(TimeStretcherRender, ReturnToIdentityIsBitExactAfterwards) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.soundMode = 0;
    stretcher.stretchRate = 0.8f;
    const auto input = sine(440, 40000);
    std::vector<float> head(input.begin(), input.begin() + 20000 * 2);
    stretch(stretcher, head, 0.8, 220);
    EXPECT_EQ(Access::state(stretcher), StretchState::Stretching);
    stretcher.stretchRate = 1.0f;
    std::vector<float> block(kBlock * 2);
    std::vector<float> scratch(200000);
    int32_t position = 20000;
    for (; position < 30000 && Access::state(stretcher) != StretchState::Bypass; position += kBlock) {
        stretcher.pushFrames(input.data() + static_cast<size_t>(position) * 2, kBlock);
    }
    ASSERT_EQ(Access::state(stretcher), StretchState::Bypass);
    ASSERT_TRUE(stretcher.pullFrames(scratch.data(), stretcher.framesAvailable()));
    // The held input came out with the flush: from here frames go straight through.
    for (; position + kBlock <= 40000; position += kBlock) {
        stretcher.pushFrames(input.data() + static_cast<size_t>(position) * 2, kBlock);
        ASSERT_EQ(stretcher.framesAvailable(), kBlock);
        ASSERT_TRUE(stretcher.pullFrames(block.data(), kBlock));
        for (int32_t i = 0; i < kBlock * 2; ++i) ASSERT_EQ(block[i], input[static_cast<size_t>(position) * 2 + i]);
    }
}

// Interleaved stereo bass note, L = R: harmonics 1..n of `fundamental` at
// 0.3 / h, each h f0 sqrt(1 + stiffness h^2).
std::vector<float> bass(double fundamental, int32_t harmonics, int32_t frames, double sampleRate,
                        double stiffness = 0.0) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        double v = 0.0;
        for (int32_t h = 1; h <= harmonics; ++h) {
            const double f = fundamental * h * std::sqrt(1.0 + stiffness * h * h);
            v += 0.3 / h * std::sin(2.0 * std::numbers::pi * f * i / sampleRate + 0.7 * h);
        }
        out[2 * static_cast<size_t>(i)] = static_cast<float>(v);
        out[2 * static_cast<size_t>(i) + 1] = static_cast<float>(v);
    }
    return out;
}

// The harmonics of a low note 1.7 to 2.5 bins apart go on as one series, all
// of them, whether at the multiples or spreading out as a stiff string's, at
// every hop a shift uses; a lone tone, a note whose harmonics lie closer
// (33 Hz at 48 kHz: 1.41 bins), and silence make none.
TEST(TimeStretcherRender, ABassNotesHarmonicsGoOnAsOneSeries) {
    struct Case {
        double fundamental;
        int32_t harmonics;
        double stiffness;
        uint32_t sampleRate;
        int32_t cents;
        int32_t series;  // partials held in the last frame
    };
    const Case cases[] = {
        {41.2, 20, 0.0, 48000, 300, 20},   {41.2, 20, 0.0, 44100, -700, 20}, {41.2, 20, 0.0, 48000, 1200, 20},
        {41.2, 20, 0.0004, 48000, -300, 20}, {46.25, 12, 0.0, 44100, 700, 12}, {33.0, 20, 0.0, 48000, 300, 0},
        {440.0, 1, 0.0, 44100, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fundamental << " Hz x" << c.harmonics << " stiffness " << c.stiffness
                                         << " at " << c.sampleRate << " Hz, " << c.cents << " c");
        TimeStretcher stretcher(c.sampleRate, 0.75f);
        stretcher.pitchCents = c.cents;
        const auto input = bass(c.fundamental, c.harmonics, static_cast<int32_t>(c.sampleRate), c.sampleRate, c.stiffness);
        std::vector<float> output(400000);
        for (int32_t start = 0; start + kBlock <= static_cast<int32_t>(c.sampleRate); start += kBlock) {
            stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, kBlock);
            stretcher.pullFrames(output.data(), stretcher.framesAvailable());
        }
        EXPECT_EQ(Access::seriesPartials(stretcher, 0), c.series);
        // L = R: the channel of their difference is silent and holds none.
        EXPECT_EQ(Access::seriesPartials(stretcher, 1), 0);
    }
}

// After warm-up, push and pull allocate nothing (the per-frame buffers come
// from the pool), with a tone and with a bass note's harmonics (a series).
TEST(TimeStretcherRender, NoAllocationAfterWarmUp) {
    for (const bool low : {false, true}) {
        for (float rate : {0.8f, 1.25f}) {
            TimeStretcher stretcher(44100, 0.75f);
            stretcher.stretchRate = rate;
            stretcher.pitchCents = 300;
            stretcher.formantAmount = 0.5f;
            const auto input = low ? bass(41.2, 20, 60000, kSampleRate) : sine(440, 60000);
            std::vector<float> output(200000);
            for (int32_t start = 0; start + kBlock <= 20480; start += kBlock) {
                stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, kBlock);
                stretcher.pullFrames(output.data(), stretcher.framesAvailable());
            }
            qt::test::AllocationScope scope;
            for (int32_t start = 20480; start + kBlock <= 60000; start += kBlock) {
                stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, kBlock);
                stretcher.pullFrames(output.data(), stretcher.framesAvailable());
            }
            EXPECT_EQ(scope.count(), 0u) << rate << (low ? " bass" : " tone");
        }
    }
}

}  // namespace

namespace {

// A decaying pluck every 0.25 s over a steady low tone: transients and steady
// parts, stereo with different channels.
std::vector<float> plucks(int32_t frames) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        const double t = i / kSampleRate;
        const double sinceAttack = std::fmod(t, 0.25);
        const double pluck = std::exp(-18.0 * sinceAttack) * std::sin(2.0 * std::numbers::pi * 330.0 * t);
        const double tone = 0.2 * std::sin(2.0 * std::numbers::pi * 220.0 * t);
        out[2 * static_cast<size_t>(i)] = static_cast<float>(0.4 * pluck + tone);
        out[2 * static_cast<size_t>(i) + 1] = static_cast<float>(0.3 * pluck - 0.5 * tone);
    }
    return out;
}

std::vector<float> pullAll(TimeStretcher& stretcher) {
    std::vector<float> out(static_cast<size_t>(stretcher.framesAvailable()) * 2);
    if (!out.empty()) {
        EXPECT_TRUE(stretcher.pullFrames(out.data(), stretcher.framesAvailable()));
    }
    return out;
}

int64_t poolBytesInUse() {
    int64_t sum = 0;
    for (int32_t k = 0; k < 64; ++k) sum += BufferPool::bytesUsed(0, k);
    return sum;
}

// The length rule with the start compensation of the fast and slow extremes:
// 859 frames dropped at rate 2, 859 zero frames in front at rate 0.5.
TEST(TimeStretcherRender, CompensationAtRatesTwoAndHalf) {
    struct Case {
        float rate;
        int32_t compensation;
    };
    for (const Case& c : {Case{2.0f, -859}, Case{0.5f, 859}}) {
        TimeStretcher stretcher(44100, 0.5f);
        stretcher.stretchRate = c.rate;
        const StretchRun run = stretch(stretcher, plucks(40000), c.rate, c.compensation);
        EXPECT_LE(run.worstLengthError, 1.0) << c.rate;
    }
}

// A 60 s stream pushed in 512-frame blocks with the rate of each block from
// `rateOf(block)`, everything pulled after each push. Returns the frames
// produced minus the frames the rates ask for (the sum of 512 / rate over the
// blocks): the stretcher's latency, in output frames.
double tempoExcess(const std::vector<float>& input, double (*rateOf)(int64_t block, int64_t blocks),
                   bool clearOnConfigure) {
    TimeStretcher stretcher(44100, 0.75f);
    if (clearOnConfigure) Access::clearTimingErrorOnConfigure(stretcher);
    const auto frames = static_cast<int64_t>(input.size() / 2);
    const int64_t blocks = (frames + kBlock - 1) / kBlock;
    std::vector<float> out;
    double wanted = 0.0;
    int64_t produced = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        const auto rate = static_cast<float>(rateOf(b, blocks));
        stretcher.stretchRate = rate;
        const auto n = static_cast<int32_t>(std::min<int64_t>(kBlock, frames - b * kBlock));
        stretcher.pushFrames(input.data() + b * kBlock * 2, n);
        wanted += n / static_cast<double>(rate);
        const int32_t available = stretcher.framesAvailable();
        out.resize(static_cast<size_t>(available) * 2);
        if (available > 0) {
            EXPECT_TRUE(stretcher.pullFrames(out.data(), available));
        }
        produced += available;
    }
    return static_cast<double>(produced) - wanted;
}

// With a new rate on every block the output keeps the tempo that the rates ask
// for: after 60 s the excess equals the latency at a constant rate within one
// hop, for a slow ramp, a very slow one and a rate that alternates by 1e-4. (A
// stretcher that clears its timing error at each configuration, printed beside
// it, drifts by 5,000 to 17,000 frames here.)
TEST(TimeStretcherRender, ARateChangedOnEveryBlockKeepsTheTempo) {
    const auto input = plucks(60 * 44100);
    const double latency = tempoExcess(input, [](int64_t, int64_t) { return 1.03; }, false);
    std::printf("%-22s excess %8.1f frames\n", "constant 1.03", latency);
    struct Case {
        const char* name;
        double (*rateOf)(int64_t block, int64_t blocks);
    };
    const Case cases[] = {
        {"ramp 1.00 to 1.06", [](int64_t b, int64_t n) { return 1.0 + 0.06 * static_cast<double>(b) / (n - 1); }},
        {"ramp 1.00 to 1.01", [](int64_t b, int64_t n) { return 1.0 + 0.01 * static_cast<double>(b) / (n - 1); }},
        {"alternating 1 +- 1e-4", [](int64_t b, int64_t) { return (b & 1) ? 1.0001 : 0.9999; }},
    };
    for (const Case& c : cases) {
        const double excess = tempoExcess(input, c.rateOf, false);
        const double cleared = tempoExcess(input, c.rateOf, true);
        std::printf("%-22s excess %8.1f frames (%8.1f clearing the timing error at each configuration)\n", c.name,
                    excess, cleared);
        EXPECT_NEAR(excess, latency, kBlock) << c.name;
    }
}

// Settings that stay as they are configure once, from a timing error of 0: the
// output is bit-identical to that of a stretcher that clears the error at each
// configuration.
TEST(TimeStretcherRender, ConstantSettingsDoNotDependOnTheCarriedTimingError) {
    const auto input = plucks(10 * 44100);
    struct Case {
        float minimumRate;
        float rate;
        int32_t cents;
        float formant;
        uint8_t soundMode;
    };
    const Case cases[] = {
        {0.75f, 0.8f, 0, 0.0f, 1},       {0.75f, 1.25f, 0, 0.0f, 1},    {0.5f, 0.5f, 0, 0.0f, 2},
        {0.75f, 3.0f, 0, 0.0f, 0},       {0.75f, 1.0f, 300, 0.0f, 1},   {0.75f, 1.1f, -500, 0.5f, 1},
        {0.75f, 1500.0f, 0, 0.0f, 1},    {-1.0f, 1.0f, 700, 0.0f, 1},   {0.75f, 7.0f, 3000, 0.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minimumRate << " " << c.rate << " " << c.cents << " " << c.formant
                                        << " " << int(c.soundMode));
        std::vector<float> outputs[2];
        for (int clear = 0; clear < 2; ++clear) {
            TimeStretcher stretcher(44100, c.minimumRate);
            if (clear) Access::clearTimingErrorOnConfigure(stretcher);
            stretcher.stretchRate = c.rate;
            stretcher.pitchCents = c.cents;
            stretcher.formantAmount = c.formant;
            stretcher.soundMode = c.soundMode;
            const auto frames = static_cast<int32_t>(input.size() / 2);
            for (int32_t start = 0; start < frames; start += kBlock) {
                stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, std::min(kBlock, frames - start));
                const auto piece = pullAll(stretcher);
                outputs[clear].insert(outputs[clear].end(), piece.begin(), piece.end());
            }
        }
        ASSERT_GT(outputs[0].size(), input.size() / 5);
        ASSERT_EQ(outputs[0].size(), outputs[1].size());
        EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(), outputs[0].size() * sizeof(float)), 0);
    }
}

// Runs the pool without its housekeeping threads and with room for `blocks`
// blocks, so that a test's output cannot depend on how fast the background
// thread adds blocks while the stretcher takes pool buffers. The pool is
// stopped again at the end (the next user starts it as usual).
class PoolWithRoom {
public:
    explicit PoolWithRoom(int blocks) {
        if (BufferPool::running()) KitGlobals::tearDown();
        BufferPool::start(false);
        std::vector<float*> held;
        while (static_cast<int>(held.size()) < blocks) {
            float* block = BufferPool::acquire(BufferPool::kMaxRequestBytes);
            if (block != nullptr) {
                held.push_back(block);
            } else if (!BufferPool::balanceBlocks()) {
                break;
            }
        }
        grown = static_cast<int>(held.size());
        for (float* block : held) BufferPool::release(block);
    }
    ~PoolWithRoom() { KitGlobals::tearDown(); }
    int grown = 0;
};

// The output does not depend on how the input is cut into blocks: the whole
// 3,000,000-frame input at once (longer than one pool buffer holds, so it goes
// to render in pieces) and pushes of 4096 frames give bit-identical output, and
// pushes of 1, 7 and 512 frames give the same output over the first 300,000
// frames (processing is causal, so a prefix of the input gives a prefix of the
// output).
TEST(TimeStretcherRender, BlockSizesGiveIdenticalOutput) {
    constexpr int32_t kFrames = 3000000;
    constexpr int32_t kPrefix = 300000;
    PoolWithRoom pool(40);
    ASSERT_EQ(pool.grown, 40);
    const auto input = plucks(kFrames);
    auto run = [&](int32_t block, int32_t frames) {
        std::vector<float> output;
        TimeStretcher stretcher(44100, 0.75f);
        stretcher.stretchRate = 1.25f;
        stretcher.pitchCents = -300;
        int32_t sincePull = 0;
        for (int32_t start = 0; start < frames; start += block) {
            const int32_t n = std::min(block, frames - start);
            stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, n);
            sincePull += n;
            if (sincePull >= 65536 || start + n == frames) {
                const auto piece = pullAll(stretcher);
                output.insert(output.end(), piece.begin(), piece.end());
                sincePull = 0;
            }
        }
        return output;
    };
    const std::vector<float> reference = run(kFrames, kFrames);
    // Everything but the last frame's worth of input came out.
    ASSERT_GT(reference.size() / 2, static_cast<size_t>(kFrames / 1.25 - 2 * kN));
    const std::vector<float> blocks = run(4096, kFrames);
    ASSERT_EQ(blocks.size(), reference.size());
    EXPECT_EQ(std::memcmp(blocks.data(), reference.data(), blocks.size() * sizeof(float)), 0);
    for (int32_t block : {1, 7, 512}) {
        const std::vector<float> prefix = run(block, kPrefix);
        ASSERT_GT(prefix.size() / 2, static_cast<size_t>(kPrefix / 1.25 - 2 * kN)) << block;
        EXPECT_EQ(std::memcmp(prefix.data(), reference.data(), prefix.size() * sizeof(float)), 0) << block;
    }
}

// A frame's worth of silent analysis frames (N / analysisHop) forces a full
// phase reset, with transient resets held off; one silent frame fewer does not.
TEST(TimeStretcherRender, SilenceForcesAPhaseReset) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.pitchCents = 300;
    const auto tone = sine(440, 20480);
    const std::vector<float> silence(kBlock * 2, 0.0f);
    std::vector<float> scratch(1 << 16);
    for (int32_t start = 0; start < 20480; start += kBlock) {
        stretcher.pushFrames(tone.data() + static_cast<size_t>(start) * 2, kBlock);
        Access::holdOffTransientResets(stretcher);
        stretcher.pullFrames(scratch.data(), stretcher.framesAvailable());
    }
    ASSERT_EQ(Access::analysisHop(stretcher), kBlock);
    const int32_t needed = kN / kBlock;
    int32_t pushes = 0;
    while (Access::silentFrames(stretcher) < needed - 1 && pushes < 16) {
        stretcher.pushFrames(silence.data(), kBlock);
        Access::holdOffTransientResets(stretcher);
        ++pushes;
        ASSERT_FALSE(Access::phasesAtAnalysis(stretcher)) << Access::silentFrames(stretcher) << " silent frames";
    }
    ASSERT_EQ(Access::silentFrames(stretcher), needed - 1);
    stretcher.pushFrames(silence.data(), kBlock);
    ASSERT_EQ(Access::silentFrames(stretcher), needed);
    EXPECT_TRUE(Access::phasesAtAnalysis(stretcher));
}

// A tone that goes on through attacks keeps its pitch: the transient resets
// take the analysis phases of the bins that rose (the pluck's) and leave the
// steady tone's bins propagating. The resets do act: the output differs from a
// run without them.
TEST(TimeStretcherRender, SteadyToneKeepsItsPitchThroughAttacks) {
    const auto input = plucks(150000);
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.pitchCents = 300;
    const StretchRun run = stretch(stretcher, input, 1.0, 0);
    EXPECT_GT(run.transientResets, 10);
    const double expected = 220.0 * std::exp2(300.0 / 1200.0);
    const double measured = measureFrequency(run.output, 30000, 88200, expected);
    EXPECT_NEAR(cents(measured, expected), 0.0, 1.0) << measured << " Hz, expected " << expected;

    TimeStretcher held(44100, 0.75f);
    held.pitchCents = 300;
    std::vector<float> withoutResets;
    for (int32_t start = 0; start < 150000; start += kBlock) {
        held.pushFrames(input.data() + static_cast<size_t>(start) * 2, std::min(kBlock, 150000 - start));
        Access::holdOffTransientResets(held);
        const auto piece = pullAll(held);
        withoutResets.insert(withoutResets.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(withoutResets.size(), run.output.size());
    EXPECT_NE(std::memcmp(withoutResets.data(), run.output.data(), run.output.size() * sizeof(float)), 0);
}

// Pairs run in lock-step: identical content gives identical outputs, and a
// second pair with null buffers leaves pair 0 as a one-pair stretcher makes it.
TEST(TimeStretcherRender, Pairs) {
    const auto input = plucks(20480);
    TimeStretcher four(44100, 0.75f);
    four.setChannelPairs(4, false);
    four.stretchRate = 0.8f;
    for (int32_t start = 0; start + kBlock <= 20480; start += kBlock) {
        BufferSlice entry{{nullptr, nullptr, nullptr, nullptr}, 0, kBlock, start, 0.0f};
        for (float*& buffer : entry.buffers) {
            buffer = BufferPool::acquire(kBlock * 8);
            ASSERT_NE(buffer, nullptr);
            std::memcpy(buffer, input.data() + static_cast<size_t>(start) * 2, kBlock * 8);
        }
        four.render(entry);
    }
    ASSERT_GT(four.outputList.entryCount(), 10);
    for (int32_t e = 0; e < four.outputList.entryCount(); ++e) {
        const BufferSlice& out = four.outputList.entry(e);
        const size_t bytes = static_cast<size_t>(out.endFrame - out.startFrame) * 8;
        for (int p = 1; p < 4; ++p) {
            ASSERT_NE(out.buffers[p], nullptr);
            ASSERT_EQ(std::memcmp(out.buffers[0] + out.startFrame * 2, out.buffers[p] + out.startFrame * 2, bytes), 0)
                << e << " " << p;
        }
    }

    TimeStretcher one(44100, 0.75f);
    TimeStretcher two(44100, 0.75f);
    two.setChannelPairs(2, false);
    for (TimeStretcher* s : {&one, &two}) {
        s->pitchCents = 300;
        for (int32_t start = 0; start + kBlock <= 20480; start += kBlock) {
            s->pushFrames(input.data() + static_cast<size_t>(start) * 2, kBlock);
        }
    }
    const auto a = pullAll(one);
    const auto b = pullAll(two);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// Sum/difference switched on and off mid-stream: the buffered input and the
// overlap tails follow, so a left-only input keeps its right channel exactly 0,
// through the return to the identity and its flush as well.
TEST(TimeStretcherRender, SoundModeSwitchKeepsTheStereoImage) {
    auto input = plucks(40000);
    for (size_t i = 1; i < input.size(); i += 2) input[i] = 0.0f;
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.stretchRate = 1.25f;
    std::vector<float> output;
    for (int32_t start = 0; start < 40000; start += kBlock) {
        if (start == 8192) stretcher.soundMode = 0;
        if (start == 16384) stretcher.soundMode = 1;
        if (start == 20480) stretcher.soundMode = 2;
        if (start == 24576) stretcher.soundMode = 7;
        if (start == 28672) stretcher.soundMode = 1;
        if (start == 32768) stretcher.stretchRate = 1.0f;
        stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, std::min(kBlock, 40000 - start));
        const auto piece = pullAll(stretcher);
        output.insert(output.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(Access::state(stretcher), StretchState::Bypass);
    ASSERT_GT(output.size(), 60000u);
    double leftEnergy = 0.0;
    for (size_t i = 0; i < output.size(); i += 2) {
        ASSERT_EQ(output[i + 1], 0.0f) << i / 2;
        leftEnergy += static_cast<double>(output[i]) * output[i];
    }
    EXPECT_GT(leftEnergy, 100.0);
}

// A NaN and an infinity in the input do not poison the processed output.
TEST(TimeStretcherRender, NonFiniteSamplesLeaveTheOutputFinite) {
    auto input = sine(440, 60000);
    input[2 * 10000] = std::numeric_limits<float>::quiet_NaN();
    input[2 * 10000 + 1] = std::numeric_limits<float>::infinity();
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.pitchCents = 300;
    const StretchRun run = stretch(stretcher, input, 1.0, 0);
    ASSERT_GT(run.output.size(), 100000u);
    for (size_t i = 0; i < run.output.size(); ++i) ASSERT_TRUE(std::isfinite(run.output[i])) << i / 2;
    // The level is back to the clean run's within 2N frames of the bad samples.
    TimeStretcher clean(44100, 0.75f);
    clean.pitchCents = 300;
    const StretchRun reference = stretch(clean, sine(440, 60000), 1.0, 0);
    EXPECT_NEAR(rmsDb(run.output, 10000 + 2 * kN, 8192), rmsDb(reference.output, 10000 + 2 * kN, 8192), 1.0);
}

// Pool buffers all come back after clear and after destruction.
TEST(TimeStretcherRender, PoolBuffersReturn) {
    BufferPool::start();
    const int64_t baseline = poolBytesInUse();
    {
        TimeStretcher stretcher(44100, 0.75f);
        stretcher.stretchRate = 0.8f;
        const auto input = plucks(20480);
        for (int32_t start = 0; start + kBlock <= 20480; start += kBlock) {
            stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, kBlock);
        }
        EXPECT_GT(poolBytesInUse(), baseline);
        stretcher.clear();
        EXPECT_EQ(poolBytesInUse(), baseline);
        for (int32_t start = 0; start + kBlock <= 20480; start += kBlock) {
            stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, kBlock);
        }
    }
    EXPECT_EQ(poolBytesInUse(), baseline);
}

// Synthesis phases stay wrapped, so a steady tone keeps its precision however
// long it runs.
TEST(TimeStretcherRender, SynthesisPhasesStayWrapped) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.pitchCents = 300;
    const auto input = sine(4000, 100000);
    stretch(stretcher, input, 1.0, 0);
    EXPECT_LE(Access::largestSynthesisPhase(stretcher), 0.5f);
}

// A start keeps the compensation mode it began with: turning compensation on
// after the first processed frame of an uncompensated start does not make the
// output skip input.
TEST(TimeStretcherRender, StartKeepsItsCompensationMode) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.pitchCents = 1200;
    stretcher.startCompensation = false;
    const auto input = sine(440, 20000);
    stretcher.pushFrames(input.data(), 2100);  // the first frame: dry copy of 512
    EXPECT_EQ(Access::state(stretcher), StretchState::Starting);
    stretcher.startCompensation = true;
    for (int32_t start = 2100; start < 20000; start += kBlock) {
        stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, std::min(kBlock, 20000 - start));
    }
    const auto output = pullAll(stretcher);
    ASSERT_GT(output.size(), 4096u);
    // 512 dry frames, then the crossfade, whose first frame is all dry.
    for (size_t i = 0; i <= 512 * 2 + 1; ++i) ASSERT_EQ(output[i], input[i]) << i / 2;
    EXPECT_EQ(Access::state(stretcher), StretchState::Stretching);
}

// A control thread writes every setting (bad values included) while the
// owner's thread renders: the settings are atomics, the output stays finite and
// the clamps hold.
TEST(TimeStretcherConcurrency, SettingsWrittenWhileRendering) {
    TimeStretcher stretcher(44100, 0.75f);
    std::atomic<bool> done{false};
    std::thread control([&] {
        const float rates[] = {0.8f, 1.0f, 1.25f, std::numeric_limits<float>::quiet_NaN(), 7.0f, 0.1f, 1.0f};
        const int32_t centsValues[] = {0, 300, -2500, 0, 1200, INT32_MIN, 0};
        uint32_t i = 0;
        while (!done.load()) {
            stretcher.stretchRate = rates[i % 7];
            stretcher.pitchCents = centsValues[(i / 3) % 7];
            stretcher.formantAmount = (i % 5 == 0) ? 2.0f : 0.3f;
            stretcher.soundMode = static_cast<uint8_t>(i % 4);
            stretcher.startCompensation = (i % 2) == 0;
            stretcher.inputSampleRate = (i % 11 == 0) ? 0u : 44100u;
            ++i;
            std::this_thread::yield();
        }
    });
    const auto input = plucks(20480);
    std::vector<float> output(1 << 20);
    for (int round = 0; round < 4; ++round) {
        for (int32_t start = 0; start + kBlock <= 20480; start += kBlock) {
            stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, kBlock);
            const int32_t available = std::min(stretcher.framesAvailable(), static_cast<int32_t>(output.size() / 2));
            if (available > 0) {
                ASSERT_TRUE(stretcher.pullFrames(output.data(), available));
                for (int32_t i = 0; i < available * 2; ++i) ASSERT_TRUE(std::isfinite(output[i]));
            }
        }
    }
    done = true;
    control.join();
    EXPECT_GE(Access::appliedRate(stretcher), 0.75f);
    EXPECT_LE(Access::appliedRate(stretcher), 4.0f);
    EXPECT_LE(std::abs(Access::appliedCents(stretcher)), 2400);
}

}  // namespace
