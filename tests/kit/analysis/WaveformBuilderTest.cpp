// WaveformBuilder: the byte waveform against the track analyzer's peak
// waveform, its scale, ownership, and the limits it shares with the analyzer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "kit/analysis/TrackAnalyzer.h"
#include "kit/analysis/WaveformBuilder.h"
#include "support/AllocationCounter.h"
#include "tests/kit/analysis/AnalysisTestSupport.h"

namespace {

using Quarrytone::TrackAnalyzer;
using Quarrytone::WaveformBuilder;

// The analyzer and builder get the same audio in 1000-frame blocks and must give byte-for-byte the
// same waveform at each rate; at 11025 Hz the 6 seconds are 66150 frames, so the last block holds
// 150.
TEST(WaveformBuilder, EqualsTheAnalyzersPeakWaveformWithinFullScale) {
    for (unsigned rate : {44100u, 48000u, 11025u}) {
        auto signal = qt::analysis_test::stereoNoise(rate * 6, 0.9f, rate);
        // A swell, so that the bytes vary.
        for (size_t i = 0; i < signal.size(); ++i) signal[i] *= float(i) / float(signal.size());
        TrackAnalyzer analyzer(rate, 6);
        WaveformBuilder builder(rate, 6);
        for (int64_t done = 0; done < int64_t(rate) * 6; done += 1000) {
            const int32_t n = int32_t(std::min<int64_t>(1000, int64_t(rate) * 6 - done));
            // Samples are interleaved stereo, so frame done starts at float 2 * done.
            analyzer.process(signal.data() + 2 * done, n, -1);
            builder.process(signal.data() + 2 * done, n, -1);
        }
        analyzer.computeResults(60, 200, 0, 0, false, 0, false, false, false);
        const int32_t points = builder.makeWaveform();
        // ASSERT rather than EXPECT, because a count mismatch would let the comparison loop below
        // read past the shorter array.
        ASSERT_EQ(points, analyzer.waveformBytes) << rate;
        EXPECT_EQ(builder.waveformBytes, points);
        const uint8_t* ours = builder.takeWaveform(false);
        const uint8_t* reference = analyzer.takePeakWaveform(false);
        for (int32_t j = 0; j < points; ++j) ASSERT_EQ(ours[j], reference[j]) << rate << " Hz, point " << j;
        uint8_t loudest = 0;
        for (int32_t j = 0; j < points; ++j) loudest = std::max(loudest, ours[j]);
        // The highest point must reach 254 or 255 whatever the signal's raw level, which checks
        // the scaling to full scale.
        EXPECT_GE(loudest, 254) << rate;
    }
}

TEST(WaveformBuilder, SilenceGivesZerosAndTakingHandsTheWaveformOver) {
    WaveformBuilder builder(44100, 2);
    // Before any audio is processed there is nothing to take.
    EXPECT_EQ(builder.takeWaveform(false), nullptr);
    const std::vector<float> zeros(2 * 44100, 0.0f);
    builder.process(zeros.data(), 44100, -1);
    // One second at 44100 Hz gives 150 points.
    EXPECT_EQ(builder.makeWaveform(), 150);
    uint8_t* waveform = builder.takeWaveform(false);
    ASSERT_NE(waveform, nullptr);
    for (int j = 0; j < 150; ++j) EXPECT_EQ(waveform[j], 0) << j;
    // Taking with false keeps ownership in the builder and returns the same buffer each time; true
    // hands it over, after which the builder holds none and the caller frees it with std::free.
    EXPECT_EQ(builder.takeWaveform(false), waveform);
    uint8_t* taken = builder.takeWaveform(true);
    EXPECT_EQ(taken, waveform);
    EXPECT_EQ(builder.takeWaveform(true), nullptr);
    std::free(taken);
    // A new waveform may be made after more audio.
    builder.process(zeros.data(), 44100, -1);
    // The frame count carries on past the handover, so the second second of audio brings the total
    // to 300.
    EXPECT_EQ(builder.makeWaveform(), 300);
    EXPECT_NE(builder.takeWaveform(false), nullptr);
}

TEST(WaveformBuilder, BadSamplesRatesAndLengths) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto signal = qt::analysis_test::stereoNoise(44100, 0.5f, 2);
    signal[0] = 0.75f;
    auto bad = signal;
    bad[500] = nan;
    bad[9001] = inf;
    bad[30000] = -inf;
    WaveformBuilder clean(44100, 1), poisoned(44100, 1);
    clean.process(signal.data(), 44100, -1);
    // zeroed gets the signal with 0 at the three places bad poisons, the result bad must match if
    // its NaN and infinities count as silence.
    signal[500] = signal[9001] = signal[30000] = 0.0f;
    WaveformBuilder zeroed(44100, 1);
    zeroed.process(signal.data(), 44100, -1);
    poisoned.process(bad.data(), 44100, -1);
    ASSERT_EQ(poisoned.makeWaveform(), zeroed.makeWaveform());
    const uint8_t* a = poisoned.takeWaveform(false);
    const uint8_t* b = zeroed.takeWaveform(false);
    for (int j = 0; j < 150; ++j) EXPECT_EQ(a[j], b[j]) << j;

    // Rates 0, 1 and 149 all give no points from a full 44100 frames; 149 is one under the 150
    // points each second gives at 44100 Hz.
    for (unsigned rate : {0u, 1u, 149u}) {
        WaveformBuilder low(rate, 2);
        low.process(signal.data(), 44100, -1);
        EXPECT_EQ(low.makeWaveform(), 0) << rate;
    }
    // A negative length in seconds still yields 150 points for one second of audio.
    WaveformBuilder negative(44100, -5);
    negative.process(signal.data(), 44100, -1);
    EXPECT_EQ(negative.makeWaveform(), 150);
    // A null buffer, a zero count and a negative count each add nothing, so the count stays 150.
    negative.process(nullptr, 100, -1);
    negative.process(signal.data(), 0, -1);
    negative.process(signal.data(), -7, -1);
    EXPECT_EQ(negative.makeWaveform(), 150);
}

// The builder is sized for one second at 48000 Hz, so two 4096-frame calls stay within its length
// and must not allocate.
TEST(WaveformBuilder, ProcessAllocatesNothingWithinItsLength) {
    const auto signal = qt::analysis_test::stereoNoise(4096, 0.5f, 5);
    WaveformBuilder builder(48000, 1);
    qt::test::AllocationScope scope;
    builder.process(signal.data(), 4096, -1);
    builder.process(signal.data(), 4096, 1);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
