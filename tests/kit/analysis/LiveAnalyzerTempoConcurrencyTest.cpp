// LiveAnalyzer's tempo whatever the host's block size: every ring buffer holds
// exactly two seconds when it is analysed, a tempo becomes the next analysis's
// hint only once two analyses agree, and a minute of drums (synthesised at test
// time) ends at TrackAnalyzer's tempo of the whole track at every block size
// and rate. The audio is fed as fast as the analyses allow: after every block
// that wakes the thread the test waits, through the thread's own counts, until
// the analysis is done, never for a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kit/analysis/LiveAnalyzer.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "tests/kit/analysis/AnalysisTestSupport.h"
#include "tests/kit/analysis/LiveAnalyzerTestAccess.h"

namespace {

using Quarrytone::LiveAnalyzer;
using Access = Quarrytone::LiveAnalyzerTestAccess;

constexpr uint32_t kBlockSizes[] = {64, 256, 480, 512, 1000, 1024, 4096, 8192};
constexpr int kTempos[] = {87, 100, 128, 140, 174};
constexpr unsigned kRates[] = {44100, 48000};

// What the owner sees after each analysis: the tempo and the key.
using Published = std::vector<std::pair<float, int32_t>>;

// Waits until the thread has answered every wake-up given so far.
void settle(LiveAnalyzer& analyzer) { ASSERT_TRUE(Access::settle(analyzer)); }

// Feeds interleaved stereo in blocks of `block` frames, unpaced; after a block
// that woke the thread, waits for the analysis and notes what it published.
Published feedUnpaced(LiveAnalyzer& analyzer, const std::vector<float>& samples, uint32_t block) {
    Published published;
    const int64_t frames = static_cast<int64_t>(samples.size() / 2);
    for (int64_t done = 0; done < frames; done += block) {
        const auto n = static_cast<unsigned>(std::min<int64_t>(block, frames - done));
        const uint32_t wakes = Access::wakesGiven(analyzer);
        analyzer.process(samples.data() + 2 * done, n);
        if (Access::wakesGiven(analyzer) != wakes) {
            settle(analyzer);
            if (testing::Test::HasFatalFailure()) return published;
            published.emplace_back(analyzer.currentBpm, analyzer.currentKey);
        }
    }
    return published;
}

// Loud noise until the audio side gives its first wake-up (the first buffer
// is complete); the frames fed.
int64_t feedUntilFirstWake(LiveAnalyzer& analyzer, const std::vector<float>& noise, uint32_t block) {
    const int64_t available = static_cast<int64_t>(noise.size() / 2);
    int64_t fed = 0;
    while (Access::wakesGiven(analyzer) == 0 && fed + block <= available) {
        analyzer.process(noise.data() + 2 * fed, block);
        fed += block;
    }
    return fed;
}

qt::analysis_test::PcmStereo drums(unsigned rate, int bpm) {
    return qt::analysis_test::music("drums:bpm=" + std::to_string(bpm) + ",seconds=60,rate=" + std::to_string(rate));
}

// TrackAnalyzer's tempo of the whole track, in the live analyzer's range.
float offlineTempo(const qt::analysis_test::PcmStereo& pcm) {
    Quarrytone::TrackAnalyzer analyzer(pcm.sampleRate, static_cast<int32_t>(pcm.frames / pcm.sampleRate));
    for (int64_t done = 0; done < pcm.frames; done += 4096) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(4096, pcm.frames - done));
        analyzer.process(pcm.samples.data() + 2 * done, n, -1);
    }
    analyzer.computeResults(60.0f, 200.0f, 0.0f, 0.0f, false, 0.0f, false, false, false);
    return analyzer.tempoBpm;
}

std::string describe(const Published& published) {
    std::string text;
    for (const auto& [bpm, key] : published) text += std::to_string(bpm) + "/" + std::to_string(key) + " ";
    return text;
}

TEST(LiveAnalyzerTempoConcurrency, EveryBufferHoldsTwoWholeSeconds) {
    const auto noise = qt::analysis_test::stereoNoise(96000 * 9, 0.5f, 5);
    for (unsigned rate : {11025u, 44100u, 48000u, 96000u}) {
        for (uint32_t block : kBlockSizes) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, blocks of " + std::to_string(block));
            const int32_t twoSeconds = static_cast<int32_t>(2 * rate);
            LiveAnalyzer analyzer(rate);
            // The block that completes the first buffer fills it to the frame
            // and starts the second with its rest.
            const int64_t fed = feedUntilFirstWake(analyzer, noise, block);
            ASSERT_EQ(Access::wakesGiven(analyzer), 1u);
            settle(analyzer);
            EXPECT_EQ(Access::fill(analyzer, 0), twoSeconds);
            EXPECT_EQ(Access::writeBuffer(analyzer), 1);
            EXPECT_EQ(Access::fill(analyzer, 1), fed - twoSeconds);
            // And so on for the next buffers.
            const int64_t more = std::min<int64_t>(int64_t(rate) * 7, int64_t(noise.size() / 2) - fed);
            for (int64_t done = 0; done + block <= more; done += block) {
                const uint32_t wakes = Access::wakesGiven(analyzer);
                analyzer.process(noise.data() + 2 * (fed + done), block);
                if (Access::wakesGiven(analyzer) != wakes) settle(analyzer);
            }
            const int32_t writing = Access::writeBuffer(analyzer);
            EXPECT_GE(writing, 3);
            for (int32_t b = 0; b < writing; ++b) EXPECT_EQ(Access::fill(analyzer, b), twoSeconds) << "buffer " << b;
            EXPECT_EQ(Access::dropped(analyzer), 0u);
        }
    }
    // The earlier rule started the next buffer with the whole block that did
    // not fit: at 44.1 kHz in blocks of 512 the first buffer held 299 points.
    LiveAnalyzer earlier(44100);
    Access::ring(earlier).earlierBufferRule = true;
    feedUntilFirstWake(earlier, noise, 512);
    settle(earlier);
    EXPECT_EQ(Access::fill(earlier, 0), 172 * 512);
}

TEST(LiveAnalyzerTempoConcurrency, TwoTemposMustAgreeToBecomeTheHint) {
    struct Case {
        float before, latest;
        bool agree;
    };
    for (const Case& c : {Case{0.0f, 0.0f, false}, Case{0.0f, 128.0f, false}, Case{128.0f, 0.0f, false},
                          Case{128.0f, 128.0f, true}, Case{127.7f, 126.8f, true}, Case{126.1f, 128.0f, true},
                          Case{126.0f, 128.0f, false}, Case{62.5f, 125.0f, false}, Case{176.5f, 87.0f, false},
                          Case{std::nanf(""), 128.0f, false}, Case{128.0f, std::nanf(""), false}})
        EXPECT_EQ(Quarrytone::publishedTemposAgree(c.before, c.latest), c.agree) << c.before << " " << c.latest;

    // Through the thread: 120 BPM clicks at 48 kHz, in blocks of 10 ms (whole
    // buffers under either rule).
    constexpr uint32_t block = 480;
    const auto clicks = qt::analysis_test::clickTrack(48000 * 8, 24000, 0);
    const auto silence = std::vector<float>(2 * 48000, 0.0f);
    for (bool earlierRule : {false, true}) {
        SCOPED_TRACE(earlierRule ? "earlier rule" : "agreeing tempos");
        LiveAnalyzer analyzer(48000);
        Access::ring(analyzer).earlierBufferRule = earlierRule;
        const Published first = feedUnpaced(analyzer, clicks, block);
        ASSERT_GE(first.size(), 3u);
        const auto hintsAfter = [&](const std::vector<float>& samples) {
            std::vector<float> hints;
            const int64_t frames = static_cast<int64_t>(samples.size() / 2);
            for (int64_t done = 0; done < frames; done += block) {
                const uint32_t wakes = Access::wakesGiven(analyzer);
                analyzer.process(samples.data() + 2 * done,
                                 static_cast<unsigned>(std::min<int64_t>(block, frames - done)));
                if (Access::wakesGiven(analyzer) != wakes) {
                    settle(analyzer);
                    hints.push_back(Access::ring(analyzer).hintGiven.load());
                }
            }
            return hints;
        };
        ASSERT_NEAR(first[0].first, 120.0f, 0.5f);
        ASSERT_NEAR(first[1].first, 120.0f, 0.5f);
        // One second of silence clears the results; the same clicks again.
        feedUnpaced(analyzer, silence, block);
        ASSERT_TRUE(analyzer.silence);
        const std::vector<float> hints = hintsAfter(clicks);
        ASSERT_GE(hints.size(), 3u);
        if (earlierRule) {
            // Every published tempo was the next hint (0 after the clear).
            EXPECT_EQ(hints[0], 0.0f);
            EXPECT_NEAR(hints[1], 120.0f, 0.5f);
        } else {
            // The first two analyses after the clear go without a hint, the
            // third gets the tempo they agree on.
            EXPECT_EQ(hints[0], 0.0f);
            EXPECT_EQ(hints[1], 0.0f);
            EXPECT_NEAR(hints[2], 120.0f, 0.5f);
        }
    }
}

// A minute of a drum track at a rate, fed in blocks of a size.
struct DrumCase {
    unsigned rate;
    int bpm;
    uint32_t block;
};

void PrintTo(const DrumCase& c, std::ostream* out) {
    *out << c.rate << " Hz, " << c.bpm << " BPM, blocks of " << c.block;
}

class DrumMinute : public testing::TestWithParam<DrumCase> {
protected:
    void SetUp() override { pcm = drums(GetParam().rate, GetParam().bpm); }
    qt::analysis_test::PcmStereo pcm;  // empty (and the test skipped) without the fixture's tools
};

std::string caseName(const testing::TestParamInfo<DrumCase>& info) {
    return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.bpm) + "Bpm" +
           std::to_string(info.param.block) + "Frames";
}

// The table: each drum track at each rate and block size ends within 0.1 BPM
// (the published step, with float rounding) of TrackAnalyzer's tempo.
class LiveAnalyzerTempoTableConcurrency : public DrumMinute {};

TEST_P(LiveAnalyzerTempoTableConcurrency, EndsAtTheOfflineTempo) {
    const DrumCase c = GetParam();
    if (pcm.frames == 0) return;
    // The reference: the fixture's beat is a whole number of frames. The
    // analyzer's tempo preference (highest at 130 BPM) counts 174 in halves.
    const double beat = std::round(60.0 * c.rate / c.bpm);
    const double played = 60.0 * c.rate / beat;
    const float offline = offlineTempo(pcm);
    EXPECT_NEAR(offline, c.bpm > 160 ? played / 2 : played, 0.05);

    LiveAnalyzer live(c.rate);
    const Published published = feedUnpaced(live, pcm.samples, c.block);
    if (HasFatalFailure()) return;
    EXPECT_GE(published.size(), 28u);
    EXPECT_EQ(Access::dropped(live), 0u);
    EXPECT_NEAR(live.currentBpm, offline, 0.1 + 1e-3) << describe(published);
}

// Every case runs the same exchange between the feeding thread and the
// analyzer's: under the sanitizers, where a minute of analysis costs tens of
// seconds, a few cases where the earlier rule failed stand for the table.
std::vector<DrumCase> tableCases() {
    std::vector<DrumCase> cases;
#if defined(QT_SANITIZED_BUILD)
    cases = {{44100, 128, 512}, {44100, 140, 4096}, {48000, 128, 1024}, {48000, 87, 480}};
#else
    for (unsigned rate : kRates)
        for (int bpm : kTempos)
            for (uint32_t block : kBlockSizes) cases.push_back({rate, bpm, block});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Drums, LiveAnalyzerTempoTableConcurrency, testing::ValuesIn(tableCases()), caseName);

// Where whole buffers arrived anyway (blocks of 10 ms divide two seconds) and
// the first estimates were right, every analysis publishes what it published
// under the earlier rule, bit for bit.
class LiveAnalyzerEarlierRuleConcurrency : public DrumMinute {};

TEST_P(LiveAnalyzerEarlierRuleConcurrency, WholeBuffersPublishAsBefore) {
    const DrumCase c = GetParam();
    if (pcm.frames == 0) return;
    LiveAnalyzer now(c.rate);
    const Published ours = feedUnpaced(now, pcm.samples, c.block);
    LiveAnalyzer before(c.rate);
    Access::ring(before).earlierBufferRule = true;
    const Published earlier = feedUnpaced(before, pcm.samples, c.block);
    ASSERT_GE(ours.size(), 28u);
    ASSERT_EQ(ours.size(), earlier.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(std::memcmp(&ours[i].first, &earlier[i].first, sizeof(float)), 0)
            << "analysis " << i << ": " << ours[i].first << " against " << earlier[i].first;
        EXPECT_EQ(ours[i].second, earlier[i].second) << "analysis " << i;
    }
}

std::vector<DrumCase> tenMillisecondCases() {
    std::vector<DrumCase> cases;
#if defined(QT_SANITIZED_BUILD)
    cases = {{44100, 128, 441}, {48000, 174, 480}};  // as for the table
#else
    for (unsigned rate : kRates)
        for (int bpm : kTempos) cases.push_back({rate, bpm, rate / 100});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Drums, LiveAnalyzerEarlierRuleConcurrency, testing::ValuesIn(tenMillisecondCases()),
                         caseName);

// The earlier rule, where the table's fault shows: at 44.1 kHz in blocks of
// 1024 the first buffer held 299 points, its autocorrelation half the lags,
// and the hint kept the half tempo of a 128 BPM track for the whole minute.
TEST(LiveAnalyzerTempoConcurrency, EarlierRuleKeptHalfTheTempo) {
    const auto pcm = drums(44100, 128);
    if (pcm.frames == 0) return;
    LiveAnalyzer before(44100);
    Access::ring(before).earlierBufferRule = true;
    const Published published = feedUnpaced(before, pcm.samples, 1024);
    ASSERT_FALSE(published.empty());
    EXPECT_NEAR(published.back().first, 64.0f, 0.1f) << describe(published);
}

}  // namespace
