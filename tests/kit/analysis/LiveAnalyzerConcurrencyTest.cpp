// LiveAnalyzer across its threads: the audio side, the analysis thread held at
// named points, and the owner. Regressions of the shared ring's hazards: a rate
// change during a rebuild, a reset request during an analysis, buffers written
// while read, the ring's life at stop and destruction, and blocks and rates
// beyond the contract. ThreadSanitizer runs this suite.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "kit/analysis/LiveAnalyzer.h"
#include "kit/foundation/KitGlobals.h"
#include "tests/kit/analysis/AnalysisTestSupport.h"
#include "tests/kit/analysis/LiveAnalyzerTestAccess.h"
#include "support/WaitFor.h"

namespace {

using Quarrytone::LiveAnalyzer;
using Quarrytone::LiveAnalyzerHookPoint;
using Quarrytone::ThreadHold;
using Quarrytone::waitFor;
using Access = Quarrytone::LiveAnalyzerTestAccess;
using Quarrytone::feed;

// Loud noise: every block counts as music.
const std::vector<float>& loud() {
    static const std::vector<float> noise = qt::analysis_test::stereoNoise(96000 * 4, 0.5f, 21);
    return noise;
}

// Feeds loud noise (wrapping) until the audio side gives a wake-up; returns
// the frames fed.
int64_t feedUntilWake(LiveAnalyzer& analyzer, unsigned block = 512) {
    const auto& noise = loud();
    const int64_t available = int64_t(noise.size() / 2);
    const uint32_t wakes = Access::wakesGiven(analyzer);
    int64_t fed = 0, at = 0;
    while (Access::wakesGiven(analyzer) == wakes && fed < 96000 * 30) {
        if (at + block > available) at = 0;
        analyzer.process(noise.data() + 2 * at, block);
        at += block;
        fed += block;
    }
    return fed;
}

TEST(LiveAnalyzerConcurrency, RateChangeDuringARebuildNeverSizesTheRingWrong) {
    ThreadHold hold(LiveAnalyzerHookPoint::RebuildStarted);
    LiveAnalyzer analyzer(44100);
    hold.attach(analyzer);
    hold.arm();
    analyzer.samplerate = 48000;
    feed(analyzer, loud().data(), 512);  // the change itself
    for (int64_t done = 0; done < 48000; done += 512) analyzer.process(loud().data() + 2 * done, 512);
    ASSERT_TRUE(hold.waitArrival(analyzer));  // rebuilding for 48 kHz
    analyzer.samplerate = 96000;
    analyzer.process(loud().data(), 512);
    for (int64_t done = 0; done < 96000; done += 512) analyzer.process(loud().data() + 2 * done, 512);
    // The stale rebuild finishes, stays not ready, and the next one runs.
    // Hold that one too, and feed 96 kHz blocks of two seconds meanwhile.
    hold.arm();
    hold.release();
    ASSERT_TRUE(hold.waitArrival(analyzer));
    EXPECT_FALSE(Access::ready(analyzer));
    for (int i = 0; i < 3; ++i) analyzer.process(loud().data(), 192000);
    for (int32_t b = 0; b < LiveAnalyzer::bufferCount; ++b) EXPECT_EQ(Access::fill(analyzer, b), 0) << b;
    hold.release();
    ASSERT_TRUE(waitFor([&] { return Access::ready(analyzer); }));
    EXPECT_EQ(Access::framesPerBuffer(analyzer), 192000u);
    for (int i = 0; i < 6; ++i) analyzer.process(loud().data(), 192000);
    for (int32_t b = 0; b < LiveAnalyzer::bufferCount; ++b) EXPECT_LE(Access::fill(analyzer, b), 192000) << b;
    EXPECT_GT(Access::fill(analyzer, Access::writeBuffer(analyzer)), 0);
    ASSERT_TRUE(Access::settle(analyzer));
}

TEST(LiveAnalyzerConcurrency, ResetWrittenDuringAnAnalysisIsNeverLost) {
    ThreadHold hold(LiveAnalyzerHookPoint::BeforePublish);
    LiveAnalyzer analyzer(8000);
    hold.attach(analyzer);
    // Music until a tempo is out.
    while (analyzer.currentBpm == 0.0f && Access::analyses(analyzer) < 20) {
        feedUntilWake(analyzer);
        ASSERT_TRUE(Access::settle(analyzer));
    }
    const uint32_t analyses = Access::analyses(analyzer);
    const uint32_t resets = Access::resets(analyzer);
    hold.arm();
    feedUntilWake(analyzer);
    ASSERT_TRUE(hold.waitArrival(analyzer));
    analyzer.currentBpm = -1.0f;  // the owner asks for a fresh start meanwhile
    hold.release();
    ASSERT_TRUE(waitFor([&] { return Access::analyses(analyzer) == analyses + 1; }));
    EXPECT_EQ(analyzer.currentBpm, -1.0f);  // the publish was skipped
    feedUntilWake(analyzer);
    ASSERT_TRUE(Access::settle(analyzer));
    EXPECT_EQ(Access::resets(analyzer), resets + 1);
    EXPECT_EQ(analyzer.currentBpm, 0.0f);
    EXPECT_EQ(analyzer.currentKey, -1);
}

TEST(LiveAnalyzerConcurrency, BufferUnderAnalysisIsNeverWritten) {
    ThreadHold hold(LiveAnalyzerHookPoint::BufferMarked);
    LiveAnalyzer analyzer(8000);
    hold.attach(analyzer);
    // Fill the whole ring.
    for (int i = 0; i < 21; ++i) {
        feedUntilWake(analyzer);
        ASSERT_TRUE(Access::settle(analyzer));
    }
    hold.arm();
    feedUntilWake(analyzer);
    ASSERT_TRUE(hold.waitArrival(analyzer));
    // The analysis holds the oldest of its fifteen buffers: five ahead of the
    // one being written.
    const int32_t marked = (Access::writeBuffer(analyzer) + 5) % LiveAnalyzer::bufferCount;
    const int32_t fill = Access::fill(analyzer, marked);
    ASSERT_GT(fill, 0);
    const std::vector<float> before(Access::buffer(analyzer, marked), Access::buffer(analyzer, marked) + 2 * fill);
    const uint32_t dropped = Access::dropped(analyzer);
    // Ten seconds more: the writer reaches the held buffer after eight.
    const auto& noise = loud();
    for (int64_t done = 0; done < 8000 * 10; done += 512) {
        const int64_t at = done % (96000 * 4 - 512);
        analyzer.process(noise.data() + 2 * at, 512);
    }
    EXPECT_GT(Access::dropped(analyzer), dropped);
    EXPECT_EQ(Access::writeBuffer(analyzer), (marked + LiveAnalyzer::bufferCount - 1) % LiveAnalyzer::bufferCount);
    EXPECT_EQ(Access::fill(analyzer, marked), fill);
    EXPECT_EQ(std::memcmp(before.data(), Access::buffer(analyzer, marked), before.size() * sizeof(float)), 0);
    hold.release();
    ASSERT_TRUE(Access::settle(analyzer));
    // Once the analysis has moved on, the writer takes the buffer again.
    analyzer.process(noise.data(), 512);
    EXPECT_EQ(Access::writeBuffer(analyzer), marked);
}

TEST(LiveAnalyzerConcurrency, StopDestructionAndAFailedThreadStart) {
    // Destruction while an analysis is held: the destructor waits for it.
    {
        ThreadHold hold(LiveAnalyzerHookPoint::AnalysisFed);
        auto* analyzer = new LiveAnalyzer(8000);
        hold.attach(*analyzer);
        hold.arm();
        feedUntilWake(*analyzer);
        ASSERT_TRUE(hold.waitArrival(*analyzer));
        std::atomic<bool> destroyed{false};
        Quarrytone::LiveAnalyzerRing* ring = &Access::ring(*analyzer);
        std::thread destroyer([&] {
            delete analyzer;
            destroyed = true;
        });
        ASSERT_TRUE(waitFor([&] { return ring->stopRequested.load(); }));
        EXPECT_FALSE(destroyed.load());
        hold.release();
        destroyer.join();
        EXPECT_TRUE(destroyed.load());
    }
    // stop twice, then blocks: nothing happens.
    {
        LiveAnalyzer analyzer(48000);
        analyzer.stop();
        analyzer.stop();
        feed(analyzer, loud().data(), 48000);
        analyzer.process(loud().data(), 96000);
        EXPECT_EQ(Access::fill(analyzer, 0), 0);
    }
    // The thread cannot start: an inert analyzer, gone without waiting.
    {
        // (Threads of the analyzers above may still be ending: the count can
        // only go down meanwhile.)
        const int32_t threads = Quarrytone::kitThreadCount.load();
        Quarrytone::failNextSystemThreadCreations(1);
        LiveAnalyzer analyzer(48000);
        EXPECT_FALSE(Access::threadRunning(analyzer));
        EXPECT_LE(Quarrytone::kitThreadCount.load(), threads);
        for (int i = 0; i < 200; ++i) analyzer.process(loud().data() + 2 * 512 * i, 512);
        EXPECT_EQ(Access::fill(analyzer, 0), 0);
        EXPECT_EQ(analyzer.currentBpm, 0.0f);
    }
}

TEST(LiveAnalyzerConcurrency, LongBlocksAndRatesOutsideTheRange) {
    // One block of five seconds stores what five blocks of a second store.
    const unsigned rate = 8000;
    const auto noise = qt::analysis_test::stereoNoise(rate * 5, 0.5f, 3);
    LiveAnalyzer one(rate), five(rate);
    one.process(noise.data(), rate * 5);
    for (int i = 0; i < 5; ++i) five.process(noise.data() + 2 * size_t(rate) * i, rate);
    ASSERT_TRUE(Access::settle(one));
    ASSERT_TRUE(Access::settle(five));
    EXPECT_EQ(Access::writeBuffer(one), Access::writeBuffer(five));
    for (int32_t b = 0; b < LiveAnalyzer::bufferCount; ++b) {
        ASSERT_EQ(Access::fill(one, b), Access::fill(five, b)) << b;
        EXPECT_EQ(std::memcmp(Access::buffer(one, b), Access::buffer(five, b),
                              2 * sizeof(float) * size_t(Access::fill(one, b))),
                  0)
            << b;
    }
    EXPECT_EQ(Access::fill(one, 2), int32_t(rate));

    // Rates outside 150..384000 Hz store and publish nothing.
    for (unsigned bad : {0u, 149u, 1000000u}) {
        LiveAnalyzer changed(48000);
        changed.samplerate = bad;
        changed.process(noise.data(), rate * 5);
        changed.process(noise.data(), rate * 5);
        for (int32_t b = 0; b < LiveAnalyzer::bufferCount; ++b) EXPECT_EQ(Access::fill(changed, b), 0) << bad;
        EXPECT_EQ(changed.currentBpm, 0.0f);
        LiveAnalyzer built(bad);
        built.process(noise.data(), rate * 5);
        EXPECT_FALSE(Access::ready(built)) << bad;
        EXPECT_EQ(Access::framesPerBuffer(built), 0u) << bad;
        // A valid rate later works as a rate change.
        built.samplerate = 8000;
        built.process(noise.data(), 512);
        feed(built, noise.data(), rate);
        ASSERT_TRUE(Access::settle(built));
        EXPECT_TRUE(Access::ready(built)) << bad;
        built.process(noise.data(), 512);
        EXPECT_EQ(Access::fill(built, 0), 512) << bad;
    }
}

TEST(LiveAnalyzerConcurrency, OwnerAudioAndAnalysisSideBySide) {
    LiveAnalyzer analyzer(8000);
    std::atomic<bool> done{false};
    // The owner reads the results all the time, asks for a fresh start after
    // every second analysis and changes the rate after every third.
    std::thread owner([&] {
        float seen = 0.0f;
        uint32_t lastReset = 0, lastChange = 0;
        while (!done.load()) {
            seen += analyzer.currentBpm;
            seen += float(analyzer.currentKey);
            seen += analyzer.silence ? 1.0f : 0.0f;
            const uint32_t analyses = Access::analyses(analyzer);
            if (analyses >= lastReset + 2) {
                analyzer.currentBpm = -1.0f;
                lastReset = analyses;
            }
            if (analyses >= lastChange + 3) {
                analyzer.samplerate = analyzer.samplerate == 8000u ? 11025u : 8000u;
                lastChange = analyses;
            }
            std::this_thread::yield();
        }
        EXPECT_TRUE(std::isfinite(seen));
    });
    // Audio as fast as it comes, in blocks of varying size: two minutes, and on
    // until the thread has finished ten analyses meanwhile and the owner has had
    // a fresh start and a rate change done (however slowly the other two threads
    // run: past the two minutes the audio side yields between blocks).
    const auto& noise = loud();
    const int64_t available = int64_t(noise.size() / 2);
    int64_t at = 0;
    auto sawEverything = [&] {
        return Access::analyses(analyzer) >= 10 && Access::rebuilds(analyzer) >= 1 && Access::resets(analyzer) >= 1;
    };
    const qt::test::HangGuard guard;
    for (int64_t fed = 0; fed < 8000 * 120 || (!sawEverything() && !guard.expired());) {
        const unsigned block = 64 + unsigned(fed % 1000);
        if (at + block > available) at = 0;
        analyzer.process(noise.data() + 2 * at, block);
        at += block;
        fed += block;
        if (fed >= 8000 * 120) std::this_thread::yield();
    }
    done = true;
    owner.join();
    EXPECT_GE(Access::analyses(analyzer), 10u);
    EXPECT_GE(Access::rebuilds(analyzer), 1u);
    EXPECT_GE(Access::resets(analyzer), 1u);
    ASSERT_TRUE(Access::settle(analyzer));
    EXPECT_TRUE(analyzer.currentBpm >= 0.0f || analyzer.currentBpm == -1.0f);
}

}  // namespace
