// Levels of the track analyzer against libebur128 on the same float frames:
// the sample peak exactly, and the gating of quiet passages side by side (the
// absolute levels differ by design: R128 weights and squares, the analyzer
// averages |x|).
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kit/analysis/TrackAnalyzer.h"
#include "tests/kit/analysis/AnalysisTestSupport.h"

namespace {

struct Levels {
    float peakDb, averageDb, loudDb;
};

Levels analyse(const std::vector<float>& frames, unsigned rate) {
    Quarrytone::TrackAnalyzer analyzer(rate, int32_t(frames.size() / 2 / rate) + 1);
    analyzer.process(frames.data(), int32_t(frames.size() / 2), -1);
    analyzer.computeResults(60, 200, 0, 0, false, 0, false, false, false);
    return {analyzer.peakDecibels, analyzer.averageDecibels, analyzer.loudPartsAverageDecibels};
}

struct Reference {
    double peakDb;
    double globalLoudness;
};

Reference ebur128(const std::vector<float>& frames, unsigned rate) {
    ebur128_state* state = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    EXPECT_NE(state, nullptr);
    EXPECT_EQ(ebur128_add_frames_float(state, frames.data(), frames.size() / 2), EBUR128_SUCCESS);
    double peak = 0.0;
    for (unsigned channel = 0; channel < 2; ++channel) {
        double p = 0.0;
        ebur128_sample_peak(state, channel, &p);
        peak = std::max(peak, p);
    }
    double loudness = 0.0;
    ebur128_loudness_global(state, &loudness);
    ebur128_destroy(&state);
    return {20.0 * std::log10(peak), loudness};
}

TEST(AnalysisLoudnessEbur128, SamplePeakMatches) {
    const unsigned rate = 48000;
    std::vector<std::pair<std::vector<float>, unsigned>> signals;
    signals.emplace_back(qt::analysis_test::stereoSine(rate, 997, std::pow(10.0, -6.0 / 20.0), rate * 5), rate);
    signals.emplace_back(qt::analysis_test::stereoNoise(rate * 5, 0.3f, 4), rate);
    auto right = qt::analysis_test::stereoSine(rate, 440, 0.05, rate * 5);
    right[2 * 70001 + 1] = -0.9f;  // a lone peak on the right channel
    signals.emplace_back(right, rate);
    const auto path = qt::analysis_test::musicFixture("drums:bpm=120,seconds=10,chords=3,floor=1");
    if (!path.empty()) signals.emplace_back(qt::analysis_test::readPcmStereo(path).samples, 44100);
    for (const auto& [frames, signalRate] : signals)
        EXPECT_NEAR(analyse(frames, signalRate).peakDb, ebur128(frames, signalRate).peakDb, 1e-4) << signalRate;
}

TEST(AnalysisLoudnessEbur128, BothGatesDropAQuietHalf) {
    // White noise: 10 s at -6 dBFS peak, then 10 s at -40 dBFS.
    const unsigned rate = 48000;
    const auto loud = qt::analysis_test::stereoNoise(rate * 10, float(std::pow(10.0, -6.0 / 20.0)), 1);
    const auto quiet = qt::analysis_test::stereoNoise(rate * 10, float(std::pow(10.0, -40.0 / 20.0)), 2);
    std::vector<float> whole(loud);
    whole.insert(whole.end(), quiet.begin(), quiet.end());

    const Levels ours = analyse(whole, rate);
    const Levels loudHalf = analyse(loud, rate);
    EXPECT_NEAR(ours.loudDb, loudHalf.averageDb, 0.05);
    EXPECT_LT(ours.averageDb, loudHalf.averageDb - 2.5);  // the plain average sees both halves

    const Reference reference = ebur128(whole, rate);
    const Reference referenceLoud = ebur128(loud, rate);
    EXPECT_NEAR(reference.globalLoudness, referenceLoud.globalLoudness, 0.2);
}

}  // namespace
