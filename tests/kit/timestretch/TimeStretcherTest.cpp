/*
 * Drives a TimeStretcher through its public settings fields and its push, pull, trim and clear
 * calls, and reads its private state through TimeStretcherTestAccess. Settings written to the
 * public fields are only checked after a later pushFrames, which is where the tests expect them to
 * be validated, clamped and written back. The tests cover clamping and non-finite settings,
 * compression mode and pitch-shift tables, hop sizes and their hysteresis, construction limits,
 * state changes, channel-pair allocation, buffer edge cases, and bit-exact pass-through.
 */
#include "kit/timestretch/TimeStretcher.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "TimeStretcherTestAccess.h"

using namespace Quarrytone;
using Access = Quarrytone::TimeStretcherTestAccess;

namespace {

// Non-finite values fed into settings to check that they are rejected.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// 100 frames of a quiet ramp: enough for one render call.
void pushSome(TimeStretcher& stretcher, int32_t frames = 100) {
    // The stretcher takes interleaved stereo, so each frame holds two floats.
    std::vector<float> block(static_cast<size_t>(frames) * 2);
    // A finite, nonzero signal of at most 0.016 that repeats every 17 samples.
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * static_cast<float>(i % 17);
    stretcher.pushFrames(block.data(), frames);
}

// Out-of-range settings are clamped, and the clamped value is stored back in the public field. The
// rate lower bound is the constructor's minimum rate (0.5 here), so 0.3 becomes 0.5, while 7.0 is
// capped at 4.0.
TEST(TimeStretcher, ClampsAreWrittenBack) {
    TimeStretcher stretcher(44100, 0.5f);
    stretcher.stretchRate = 0.3f;
    stretcher.pitchCents = 3000;
    pushSome(stretcher);
    EXPECT_EQ(static_cast<float>(stretcher.stretchRate), 0.5f);
    EXPECT_EQ(static_cast<int32_t>(stretcher.pitchCents), 2400);

    stretcher.stretchRate = 7.0f;
    stretcher.pitchCents = -2500;
    pushSome(stretcher);
    EXPECT_EQ(static_cast<float>(stretcher.stretchRate), 4.0f);
    EXPECT_EQ(static_cast<int32_t>(stretcher.pitchCents), -2400);

    // The extreme int32_t values must also land on ±2400 cents.
    stretcher.pitchCents = INT_MIN;
    stretcher.formantAmount = 2.0f;
    pushSome(stretcher);
    EXPECT_EQ(static_cast<int32_t>(stretcher.pitchCents), -2400);
    EXPECT_EQ(static_cast<float>(stretcher.formantAmount), 1.0f);
    stretcher.pitchCents = INT_MAX;
    pushSome(stretcher);
    EXPECT_EQ(static_cast<int32_t>(stretcher.pitchCents), 2400);
}

// A NaN or infinite setting is ignored: both the public field and the applied value keep the last
// finite one (0.8 rate, 0.25 formant).
TEST(TimeStretcher, NonFiniteSettingsKeepTheAppliedValue) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.stretchRate = 0.8f;
    stretcher.formantAmount = 0.25f;
    pushSome(stretcher);
    for (float bad : {kNaN, kInf, -kInf}) {
        stretcher.stretchRate = bad;
        pushSome(stretcher);
        EXPECT_EQ(static_cast<float>(stretcher.stretchRate), 0.8f) << bad;
        EXPECT_EQ(Access::appliedRate(stretcher), 0.8f);
    }
    stretcher.formantAmount = kNaN;
    pushSome(stretcher);
    EXPECT_EQ(static_cast<float>(stretcher.formantAmount), 0.25f);
    EXPECT_EQ(Access::appliedFormantAmount(stretcher), 0.25f);

    // A zero input sample rate keeps the previous rate, while UINT32_MAX is taken as given and
    // must still leave the timing gain finite.
    stretcher.inputSampleRate = 0;
    pushSome(stretcher);
    EXPECT_EQ(Access::sampleRate(stretcher), 44100.0);
    stretcher.inputSampleRate = UINT32_MAX;
    pushSome(stretcher);
    EXPECT_EQ(Access::sampleRate(stretcher), 4294967295.0);
    EXPECT_TRUE(std::isfinite(Access::timingGain(stretcher)));

    // At construction a zero rate falls back to 44100, which is also written into inputSampleRate.
    TimeStretcher zeroRate(0, 0.75f);
    EXPECT_EQ(Access::sampleRate(zeroRate), 44100.0);
    EXPECT_EQ(static_cast<uint32_t>(zeroRate.inputSampleRate), 44100u);
}

TEST(TimeStretcher, CompressionMode) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.stretchRate = 1500.7f;
    pushSome(stretcher);
    EXPECT_EQ(static_cast<float>(stretcher.stretchRate), 1.0f);
    EXPECT_EQ(static_cast<int32_t>(stretcher.pitchCents), -15000);
    EXPECT_EQ(Access::compressionFrequency(stretcher), 1500);
    EXPECT_FALSE(Access::compressOnTransientsOnly(stretcher));
    // c = int(1500 x 1024 / 44100) = 34, d = int(1500 x 2048 / 44100) = 69.
    EXPECT_EQ(Access::shiftCount(stretcher), 69);
    // The 35 extra bins (69 − 34) are spread over the 990 bins from bin 34 up to 1023.
    EXPECT_FLOAT_EQ(Access::shiftRatio(stretcher), 35.0f / 990.0f);
    const int16_t* table = Access::shiftTable(stretcher);
    // Bins below the compression bin map to themselves.
    for (int k = 0; k < 34; ++k) ASSERT_EQ(table[k], k);
    EXPECT_EQ(table[34], 34);
    EXPECT_EQ(table[1023], 34 + 35 - 1);  // the accumulator reaches 35 only after the last bin
    // Above it the mapping must never go backwards.
    for (int k = 35; k < 1024; ++k) ASSERT_GE(table[k], table[k - 1]);

    // A NaN rate keeps the mode and its frequency.
    stretcher.stretchRate = kNaN;
    // The field reads 1.0 again because the NaN is rejected and the stored value is written back.
    pushSome(stretcher);
    EXPECT_EQ(static_cast<float>(stretcher.stretchRate), 1.0f);
    EXPECT_EQ(Access::compressionFrequency(stretcher), 1500);
    EXPECT_EQ(static_cast<int32_t>(stretcher.pitchCents), -15000);

    // Frequencies whose bins lie beyond the spectrum leave it unchanged, and the
    // frequency is limited so that its cents marker fits.
    struct Case {
        float rate;
        int32_t frequency;
    };
    // 705600 Hz puts the compression bin at 705600 × 1024 / 44100 = 16384, past the 1024-bin
    // spectrum. 1e12 is limited to 214748364, the largest frequency whose −10× marker fits in an
    // int32_t (2147483647 / 10, rounded down).
    for (const Case& c : {Case{705600.0f, 705600}, Case{1e12f, 214748364}}) {
        TimeStretcher big(44100, 0.75f);
        big.stretchRate = c.rate;
        // 3000 frames, more than one render call needs, so the settings are applied before the
        // checks.
        pushSome(big, 3000);
        EXPECT_EQ(Access::compressionFrequency(big), c.frequency);
        // A count of 1024 with the identity table means no bin moves.
        EXPECT_EQ(Access::shiftCount(big), 1024);
        EXPECT_EQ(static_cast<int32_t>(big.pitchCents), -10 * c.frequency);
        const int16_t* identity = Access::shiftTable(big);
        for (int k = 0; k < 1024; ++k) ASSERT_EQ(identity[k], k);
    }
}

// The ratio is 2^(cents/1200), and count is the number of bins whose shifted index stays inside
// the spectrum. For 700 cents, 1024 / 1.4983 ≈ 683.4, giving 684; downward shifts keep all 1024.
// Whole semitones within ±12 should reuse a built-in table, while fractional cents and 2400 get a
// computed one.
TEST(TimeStretcher, ShiftTables) {
    struct Case {
        int32_t cents;
        double ratio;
        int32_t count;
        bool builtIn;
    };
    const Case cases[] = {
        {700, 1.4983084, 684, true},    {750, 1.5422108, 664, false}, {-50, 0.9715319, 1024, false},
        {2400, 4.0, 256, false},        {10, 1.0057930, 1019, false}, {-1200, 0.5, 1024, true},
        {1200, 2.0, 512, true},
    };
    for (const Case& c : cases) {
        TimeStretcher stretcher(44100, 0.75f);
        stretcher.pitchCents = c.cents;
        pushSome(stretcher);
        EXPECT_NEAR(Access::shiftRatio(stretcher), c.ratio, 2e-7) << c.cents;
        EXPECT_EQ(Access::shiftCount(stretcher), c.count) << c.cents;
        // Built-in indices skip zero: −12…−1 map to 0…11 and +1…+12 to 12…23, so 700 cents uses
        // index 18.
        const int32_t q = c.cents / 100;
        // The pointer comparison runs only for cases expected to use a built-in table.
        const bool usesBuiltIn =
            c.builtIn && Access::shiftTable(stretcher) == builtInShiftTable(q < 0 ? q + 12 : q + 11).entries;
        EXPECT_EQ(usesBuiltIn, c.builtIn) << c.cents;
    }
}

// Each of the 24 built-in tables must equal k × ratio truncated for k below its count, with zeros
// after that. fillShiftTable must rebuild the same entries and return the same count.
TEST(TimeStretcher, BuiltInTablesFollowTheirRatios) {
    const int16_t counts[kBuiltInShiftTables] = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
                                                 1024, 1024, 1024, 1024, 967,  913,  862,  813,
                                                 768,  725,  684,  646,  609,  575,  543,  512};
    for (int32_t i = 0; i < kBuiltInShiftTables; ++i) {
        const ShiftTableInfo& info = builtInShiftTable(i);
        const double ratio = builtInShiftRatio(i);
        // Index 12 is +1 semitone, because no table exists for a zero shift.
        const int semitones = i < 12 ? i - 12 : i - 11;
        // The stored ratios come from a rounded semitone factor: close to, not
        // exactly, the equal-tempered ones.
        EXPECT_NEAR(ratio, std::pow(2.0, semitones / 12.0), 3e-6) << i;
        // The stored float ratio is exactly the rounded double ratio.
        EXPECT_EQ(info.ratio, static_cast<float>(ratio));
        EXPECT_EQ(info.count, counts[i]) << i;
        int16_t expected[TimeStretcher::kShiftTableSize];
        EXPECT_EQ(fillShiftTable(ratio, expected), info.count);
        for (int k = 0; k < TimeStretcher::kShiftTableSize; ++k) {
            const int16_t want = k < info.count ? static_cast<int16_t>(k * ratio) : 0;
            ASSERT_EQ(info.entries[k], want) << i << " " << k;
            ASSERT_EQ(expected[k], want);
        }
    }
}

TEST(TimeStretcher, HopSizes) {
    struct Case {
        float rate;
        int32_t hop;
    };
    for (const Case& c : {Case{0.5f, 128}, Case{1.0f, 512}, Case{2.5f, 1024}, Case{0.3f, 128}, Case{0.2f, 64},
                          Case{0.6f, 256}}) {
        TimeStretcher stretcher(44100, 0.2f);
        stretcher.stretchRate = c.rate;
        stretcher.pitchCents = 100;
        pushSome(stretcher);
        EXPECT_EQ(Access::analysisHop(stretcher), c.hop) << c.rate;
        EXPECT_LE(Access::maximumSynthesisHop(stretcher), 1024);
    }

    TimeStretcher stretcher(44100, 0.75f);
    stretcher.stretchRate = 0.8f;
    pushSome(stretcher, 2048);  // one frame: the first-frame reset sets the cooldown
    EXPECT_EQ(Access::analysisHop(stretcher), 512);
    // 512 / 2048.
    EXPECT_EQ(Access::hopFraction(stretcher), 0.25f);
    // The nominal synthesis hop is the analysis hop divided by the rate: 512 / 0.8 = 640. The
    // minimum is half of that.
    EXPECT_NEAR(Access::nominalSynthesisHop(stretcher), 640.0, 1e-4);
    EXPECT_EQ(Access::minimumSynthesisHop(stretcher), 320);
    EXPECT_EQ(Access::maximumSynthesisHop(stretcher), 1024);
    // 1323 is 44100 × 0.03.
    EXPECT_DOUBLE_EQ(Access::timingGain(stretcher), 512.0 / 1323.0);
    EXPECT_EQ(Access::resetCooldown(stretcher), 12);
}

// A previous hop within 4 of the wanted one is kept, one 5 to 19 away moves one step toward it,
// and one 20 or more away jumps to it. A negative timing error asks for a longer hop and a
// positive one for a shorter hop, bounded by the 320 minimum and the 1024 maximum.
TEST(TimeStretcher, SynthesisHopHysteresis) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.stretchRate = 0.8f;
    pushSome(stretcher);
    // With no timing error the wanted hop is the nominal 640.
    struct Case {
        int32_t previous;
        double timingError;
        int32_t hop;
    };
    const Case cases[] = {
        {640, 0, 640},  {636, 0, 636},  {644, 0, 644},  {635, 0, 636},  {645, 0, 644},
        {621, 0, 622},  {659, 0, 658},  {620, 0, 640},  {660, 0, 640},  {0, 0, 640},
        // A large error asks for the maximum; a previous hop beyond it is
        // pulled back to it.
        {0, -10000, 1024}, {1030, -10000, 1024}, {0, 10000, 320}, {322, 10000, 322},
        // An error whose product with the gain lies beyond any int32_t (a rate
        // the frame cannot deliver, played for hours, or a hostile sample rate).
        {0, -1e10, 1024}, {0, 1e10, 320}, {0, -std::numeric_limits<double>::infinity(), 1024},
        {0, std::numeric_limits<double>::infinity(), 320},
    };
    for (const Case& c : cases) {
        // decideHop fixes the previous hop and timing error, and clears the first-frame and reset
        // state, so that only the hysteresis is measured.
        EXPECT_EQ(Access::decideHop(stretcher, c.previous, c.timingError), c.hop)
            << c.previous << " " << c.timingError;
    }
}

TEST(TimeStretcher, Construction) {
    struct Case {
        float minimumRate;
        int32_t frameSize;
        float limited;
        int32_t slots;
    };
    const Case cases[] = {
        {-1.0f, 512, 0.75f, 16}, {0.2f, 2048, 0.2f, 32},  {0.75f, 2048, 0.75f, 16}, {0.001f, 2048, 0.01f, 32},
        {0.6f, 2048, 0.6f, 16},  {2.0f, 2048, 0.75f, 16},
    };
    for (const Case& c : cases) {
        TimeStretcher stretcher(44100, c.minimumRate);
        EXPECT_EQ(Access::frameSize(stretcher), c.frameSize) << c.minimumRate;
        EXPECT_EQ(Access::minimumRate(stretcher), c.limited) << c.minimumRate;
        EXPECT_EQ(Access::overlap(stretcher), c.slots) << c.minimumRate;
        EXPECT_EQ(Access::state(stretcher), StretchState::Bypass);
        EXPECT_EQ(stretcher.framesNeeded(), 0u);
        EXPECT_EQ(stretcher.framesAvailable(), 0);
        EXPECT_EQ(Access::activePairs(stretcher), 1);
    }
}

// Changing only the formant keeps Bypass, so pushed frames are immediately available. A pitch
// shift moves to Starting, which needs a full 2048 frame before any output (2048 − 100 still to
// come).
TEST(TimeStretcher, States) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.formantAmount = 0.5f;
    pushSome(stretcher);
    EXPECT_EQ(Access::state(stretcher), StretchState::Bypass);
    EXPECT_EQ(stretcher.framesNeeded(), 0u);
    EXPECT_EQ(stretcher.framesAvailable(), 100);

    stretcher.pitchCents = 100;
    pushSome(stretcher);
    EXPECT_EQ(Access::state(stretcher), StretchState::Starting);
    EXPECT_EQ(stretcher.framesNeeded(), 2048u - 100u);

    // Back to the identity before anything was processed: Bypass again, and the
    // buffered frames come out with the next entry.
    stretcher.pitchCents = 0;
    pushSome(stretcher);
    EXPECT_EQ(Access::state(stretcher), StretchState::Bypass);
    EXPECT_EQ(stretcher.framesNeeded(), 0u);
    // Three pushes of 100 frames each.
    EXPECT_EQ(stretcher.framesAvailable(), 300);

    stretcher.pitchCents = 100;
    pushSome(stretcher, 2100);
    EXPECT_EQ(Access::state(stretcher), StretchState::Starting);
    // clear drops both queues but keeps Starting, so a whole frame is needed again.
    stretcher.clear();
    EXPECT_EQ(stretcher.framesAvailable(), 0);
    EXPECT_EQ(Access::state(stretcher), StretchState::Starting);
    EXPECT_EQ(stretcher.framesNeeded(), 2048u);
    EXPECT_EQ(Access::bufferedInput(stretcher), 0);
}

// Requests are limited to between 1 and 4 pairs. With keep set, shrinking leaves the allocation in
// place, while shrinking without keep reallocates to the new count.
TEST(TimeStretcher, ChannelPairs) {
    TimeStretcher stretcher(44100, 0.75f);
    struct Case {
        uint32_t pairs;
        bool keep;
        int32_t active;
        int32_t allocated;
    };
    const Case cases[] = {
        {0, false, 1, 1}, {9, false, 4, 4}, {2, true, 2, 4}, {3, false, 3, 3}, {UINT32_MAX, false, 4, 4}, {1, false, 1, 1},
    };
    for (const Case& c : cases) {
        stretcher.setChannelPairs(c.pairs, c.keep);
        EXPECT_EQ(Access::activePairs(stretcher), c.active) << c.pairs;
        EXPECT_EQ(Access::allocatedPairs(stretcher), c.allocated) << c.pairs;
    }
}

TEST(TimeStretcher, PushAndPullEdges) {
    TimeStretcher stretcher(44100, 0.75f);
    std::vector<float> input(200);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) * 0.01f - 0.7f;
    // A null pointer, zero frames and negative frames are all ignored.
    stretcher.pushFrames(nullptr, 10);
    stretcher.pushFrames(input.data(), 0);
    stretcher.pushFrames(input.data(), -5);
    EXPECT_EQ(stretcher.framesAvailable(), 0);
    stretcher.pushFrames(input.data(), 100);
    EXPECT_EQ(stretcher.framesAvailable(), 100);

    std::vector<float> output(202, 42.0f);
    // A pull of more than is available, into null, or of zero frames fails and leaves the output
    // untouched.
    EXPECT_FALSE(stretcher.pullFrames(output.data(), 101));
    EXPECT_FALSE(stretcher.pullFrames(nullptr, 10));
    EXPECT_FALSE(stretcher.pullFrames(output.data(), 0));
    for (float v : output) ASSERT_EQ(v, 42.0f);
    // An exact pull copies 200 samples and writes nothing past them.
    EXPECT_TRUE(stretcher.pullFrames(output.data(), 100));
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(output[i], input[i]);
    EXPECT_EQ(output[200], 42.0f);
    EXPECT_EQ(stretcher.framesAvailable(), 0);

    // trimInput drops buffered input from the end; nothing for frames <= 0.
    stretcher.pitchCents = 300;
    stretcher.pushFrames(input.data(), 100);
    stretcher.trimInput(0);
    stretcher.trimInput(-3);
    EXPECT_EQ(Access::bufferedInput(stretcher), 100);
    stretcher.trimInput(30);
    EXPECT_EQ(Access::bufferedInput(stretcher), 70);
}

// With rate 1 and no pitch shift, the stretcher must return the input bit for bit, even after the
// formant setting changes partway through.
TEST(TimeStretcher, IdentityPassesFramesBitExactly) {
    TimeStretcher stretcher(44100, 0.75f);
    std::vector<float> input(2 * 3000);
    // Each of the three blocks pushes 1000 frames, which is 2000 interleaved samples.
    for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.001f * static_cast<float>(i * i % 9973)) * 0.9f;
    input[11] = kNaN;  // dry paths pass samples as given
    std::vector<float> output(input.size(), 0.0f);
    for (int block = 0; block < 3; ++block) {
        if (block == 1) stretcher.formantAmount = 0.7f;
        stretcher.pushFrames(input.data() + block * 2000, 1000);
        ASSERT_TRUE(stretcher.pullFrames(output.data() + block * 2000, 1000));
    }
    for (size_t i = 0; i < input.size(); ++i) {
        // A NaN never compares equal, so it is checked with isnan.
        if (i == 11) {
            EXPECT_TRUE(std::isnan(output[i]));
            continue;
        }
        ASSERT_EQ(output[i], input[i]) << i;
    }
    EXPECT_EQ(Access::state(stretcher), StretchState::Bypass);
    EXPECT_EQ(stretcher.framesNeeded(), 0u);
}

}  // namespace
