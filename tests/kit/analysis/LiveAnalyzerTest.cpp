// LiveAnalyzer: what the owner sees. Tempo and key of music, the silence
// gates, the reset request, a rate change, the published rounding, and an
// audio side that allocates nothing. Every feed is paced by the thread's own
// counts (LiveAnalyzerTestAccess::settle), never by sleeps.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/analysis/LiveAnalyzer.h"
#include "support/AllocationCounter.h"
#include "tests/kit/foundation/PoolTestSupport.h"
#include "tests/kit/analysis/AnalysisTestSupport.h"
#include "tests/kit/analysis/LiveAnalyzerTestAccess.h"

namespace {

using Quarrytone::LiveAnalyzer;
using Access = Quarrytone::LiveAnalyzerTestAccess;
using Quarrytone::feed;

// A sine on both channels at `dbfs` peak.
std::vector<float> tone(unsigned rate, double dbfs, int64_t frames) {
    return qt::analysis_test::stereoSine(rate, 440.0, std::pow(10.0, dbfs / 20.0), frames);
}

qt::analysis_test::PcmStereo music48k() {
    return qt::analysis_test::music("drums:bpm=120,seconds=40,rate=48000,chords=3");
}

// Twelve seconds of the music, until a tempo and a key are out.
void publish(LiveAnalyzer& analyzer, const qt::analysis_test::PcmStereo& music) {
    feed(analyzer, music.samples.data(), 48000 * 12);
    ASSERT_TRUE(Access::settle(analyzer));
    ASSERT_GT(analyzer.currentBpm, 0.0f);
    ASSERT_GE(analyzer.currentKey, 0);
}

TEST(LiveAnalyzer, SilenceAlonePublishesNothing) {
    LiveAnalyzer analyzer(48000);
    ASSERT_TRUE(Access::threadRunning(analyzer));
    const std::vector<float> zeros(2 * 48000, 0.0f);
    for (int second = 0; second < 10; ++second) feed(analyzer, zeros.data(), 48000);
    const auto hush = tone(48000, -60.0, 48000 * 3);  // below -48 dB: still silent
    feed(analyzer, hush.data(), 48000 * 3);
    ASSERT_TRUE(Access::settle(analyzer));
    EXPECT_EQ(Access::analyses(analyzer), 0u);
    EXPECT_EQ(analyzer.currentBpm, 0.0f);
    EXPECT_EQ(analyzer.currentKey, -1);
    EXPECT_TRUE(analyzer.silence);
    for (int32_t b = 0; b < LiveAnalyzer::bufferCount; ++b) EXPECT_EQ(Access::fill(analyzer, b), 0) << b;
}

TEST(LiveAnalyzer, FollowsTheTempoAndKeyOfDrumsOverChords) {
    const auto pcm = music48k();
    if (pcm.frames == 0) return;
    LiveAnalyzer analyzer(48000);
    // Blocks of 10 ms; any other size gives the same buffers
    // (LiveAnalyzerTempoConcurrency).
    feed(analyzer, pcm.samples.data(), pcm.frames, 480);
    ASSERT_TRUE(Access::settle(analyzer));
    EXPECT_GE(Access::analyses(analyzer), 15u);
    EXPECT_FALSE(analyzer.silence);
    EXPECT_NEAR(analyzer.currentBpm, 120.0f, 0.1f);
    EXPECT_EQ(analyzer.currentKey, 3);  // C major
}

TEST(LiveAnalyzer, SilenceAfterMusicClearsTheResults) {
    const auto pcm = music48k();
    if (pcm.frames == 0) return;

    // One second below -96 dB.
    {
        LiveAnalyzer analyzer(48000);
        publish(analyzer, pcm);
        const auto deep = tone(48000, -100.0, 48000);
        feed(analyzer, deep.data(), 48000 - 512);
        EXPECT_FALSE(analyzer.silence);
        EXPECT_EQ(Access::deepSilenceFrames(analyzer), 48000u - 512);
        feed(analyzer, deep.data(), 512);
        EXPECT_TRUE(analyzer.silence);
        EXPECT_EQ(analyzer.currentBpm, 0.0f);
        EXPECT_EQ(analyzer.currentKey, -1);
        for (int32_t b = 0; b < LiveAnalyzer::bufferCount; ++b) EXPECT_EQ(Access::fill(analyzer, b), 0) << b;
        // Quiet blocks are then dropped; a loud one ends the silence.
        feed(analyzer, deep.data(), 48000);
        EXPECT_EQ(Access::fill(analyzer, 0), 0);
        feed(analyzer, pcm.samples.data(), 512);
        EXPECT_FALSE(analyzer.silence);
        EXPECT_EQ(Access::fill(analyzer, 0), 512);
    }
    // Half a second below -96 dB, then a block at -60 dB: the deep count
    // restarts, the -48 dB count goes on.
    {
        LiveAnalyzer analyzer(48000);
        publish(analyzer, pcm);
        const auto deep = tone(48000, -100.0, 24000);
        const auto quiet = tone(48000, -60.0, 512);
        feed(analyzer, deep.data(), 24000);
        feed(analyzer, quiet.data(), 512);
        EXPECT_EQ(Access::deepSilenceFrames(analyzer), 0u);
        EXPECT_EQ(Access::silenceFrames(analyzer), 24512u);
        EXPECT_FALSE(analyzer.silence);
    }
    // Eight seconds below -48 dB.
    {
        LiveAnalyzer analyzer(48000);
        publish(analyzer, pcm);
        const auto quiet = tone(48000, -60.0, 48000 * 8);
        feed(analyzer, quiet.data(), 48000 * 8 - 512);
        EXPECT_FALSE(analyzer.silence);
        feed(analyzer, quiet.data(), 512);
        EXPECT_TRUE(analyzer.silence);
        EXPECT_EQ(analyzer.currentBpm, 0.0f);
        EXPECT_EQ(analyzer.currentKey, -1);
    }
}

TEST(LiveAnalyzer, ResetRequestClearsAtTheNextWakeUp) {
    const auto pcm = music48k();
    if (pcm.frames == 0) return;
    LiveAnalyzer analyzer(48000);
    publish(analyzer, pcm);

    analyzer.currentBpm = -1.0f;
    const uint32_t resets = Access::resets(analyzer);
    // Music until the next buffer completes and wakes the thread.
    const uint32_t wakes = Access::wakesGiven(analyzer);
    int64_t at = 48000 * 12;
    while (Access::wakesGiven(analyzer) == wakes && at + 512 <= pcm.frames) {
        analyzer.process(pcm.samples.data() + 2 * at, 512);
        at += 512;
    }
    ASSERT_TRUE(Access::settle(analyzer));
    EXPECT_EQ(Access::resets(analyzer), resets + 1);
    EXPECT_EQ(analyzer.currentBpm, 0.0f);
    EXPECT_EQ(analyzer.currentKey, -1);
    EXPECT_TRUE(analyzer.silence);
    // The audio side clears the ring at its next block, then stores from buffer 0.
    analyzer.process(pcm.samples.data() + 2 * at, 512);
    EXPECT_EQ(Access::writeBuffer(analyzer), 0);
    EXPECT_EQ(Access::fill(analyzer, 0), 512);
    for (int32_t b = 1; b < LiveAnalyzer::bufferCount; ++b) EXPECT_EQ(Access::fill(analyzer, b), 0) << b;
    EXPECT_FALSE(analyzer.silence);
}

TEST(LiveAnalyzer, RateChangeClearsDropsASecondAndStartsSilent) {
    const auto pcm = music48k();
    if (pcm.frames == 0) return;
    LiveAnalyzer analyzer(48000);
    publish(analyzer, pcm);

    analyzer.samplerate = 44100;
    analyzer.process(pcm.samples.data(), 512);
    EXPECT_EQ(analyzer.currentBpm, 0.0f);
    EXPECT_EQ(analyzer.currentKey, -1);
    EXPECT_TRUE(analyzer.silence);
    EXPECT_FALSE(Access::ready(analyzer));
    // A second of audio is dropped; then the thread sizes the ring for 44.1 kHz.
    feed(analyzer, pcm.samples.data(), 44100);
    ASSERT_TRUE(Access::settle(analyzer));
    EXPECT_TRUE(Access::ready(analyzer));
    EXPECT_EQ(Access::framesPerBuffer(analyzer), 88200u);
    for (int32_t b = 0; b < LiveAnalyzer::bufferCount; ++b) EXPECT_EQ(Access::fill(analyzer, b), 0) << b;
    // Silent until a block of -48 dB or more.
    const auto quiet = tone(44100, -50.0, 4410);
    feed(analyzer, quiet.data(), 4410);
    EXPECT_EQ(Access::fill(analyzer, 0), 0);
    EXPECT_TRUE(analyzer.silence);
    const auto edge = tone(44100, -47.9, 441);
    feed(analyzer, edge.data(), 441);
    EXPECT_FALSE(analyzer.silence);
    EXPECT_EQ(Access::fill(analyzer, 0), 441);
}

TEST(LiveAnalyzer, ThreadNamesItselfAndRunsInTheBackground) {
    auto liveThreads = [] {
        std::vector<qt::test::OsThread> found;
        for (const auto& thread : qt::test::osThreads())
            if (thread.name == "liveAnalyzer") found.push_back(thread);
        return found;
    };
    const size_t before = liveThreads().size();
    {
        LiveAnalyzer analyzer(48000);
        ASSERT_TRUE(Quarrytone::waitFor([&] {
            const auto found = liveThreads();
            return found.size() == before + 1 && std::all_of(found.begin(), found.end(), [](const auto& t) {
                       return t.nice >= Quarrytone::niceValueFor(Quarrytone::ThreadPriority::Background);
                   });
        }));
    }
    EXPECT_TRUE(Quarrytone::waitFor([&] { return liveThreads().size() == before; }));
}

TEST(LiveAnalyzer, PublishedTempoIsRoundedToATenth) {
    EXPECT_FLOAT_EQ(Quarrytone::roundPublishedBpm(127.96f), 128.0f);
    EXPECT_FLOAT_EQ(Quarrytone::roundPublishedBpm(127.94f), 127.9f);
    EXPECT_FLOAT_EQ(Quarrytone::roundPublishedBpm(127.95f), 128.0f);  // halves away from zero
    EXPECT_EQ(Quarrytone::roundPublishedBpm(0.0f), 0.0f);
}

TEST(LiveAnalyzer, AudioSideAllocatesNothing) {
    const auto pcm = music48k();
    if (pcm.frames == 0) return;
    LiveAnalyzer analyzer(48000);
    const auto deep = tone(48000, -100.0, 48000);
    {
        qt::test::AllocationScope scope;
        // Music across several buffers, a silence clear, music again, a rate change.
        for (int64_t done = 0; done + 512 <= 48000 * 6; done += 512) analyzer.process(pcm.samples.data() + 2 * done, 512);
        for (int64_t done = 0; done + 512 <= 48000; done += 512) analyzer.process(deep.data() + 2 * done, 512);
        for (int64_t done = 0; done + 512 <= 48000 * 3; done += 512) analyzer.process(pcm.samples.data() + 2 * done, 512);
        analyzer.samplerate = 44100;
        for (int64_t done = 0; done + 512 <= 48000; done += 512) analyzer.process(pcm.samples.data() + 2 * done, 512);
        EXPECT_EQ(scope.count(), 0u);
    }
    ASSERT_TRUE(Access::settle(analyzer));
}

}  // namespace
