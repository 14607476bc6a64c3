// The threaded pair against its workers, for ThreadSanitizer: pairs made and
// destroyed in quick succession, opens and closes whose parameters the caller
// writes while a worker may still serve the previous close, and workers woken
// while the engine fills a request.

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "tests/kit/player/ThreadedPcmProviderTestSupport.h"

namespace {

using namespace qt::test;
using Quarrytone::kitThreadCount;
using Quarrytone::pcmProvider;

class ThreadedPcmProviderConcurrency : public PlayerTest {};

// 1000 pairs, one of them destroyed in the middle of an open: every worker is
// counted from its start and has ended when its pair is gone.
TEST_F(ThreadedPcmProviderConcurrency, AThousandPairsLeaveNoThreadBehind) {
    const auto wav = counterWav("a.wav", 48000);
    ScopedSleepRecorder sleeps(true, 1);  // the destructor's 10 ms waits take 1 ms
    const int32_t threads = kitThreadCount.load();
    for (int i = 0; i < 1000; ++i) {
        threadedPcmProviderPair pair(false);
        if (i == 500) pair.open(wav.c_str(), nullptr);
        ASSERT_EQ(PairAccess::runningThreads(pair), 2);
    }
    EXPECT_TRUE(waitFor([&] { return kitThreadCount.load() == threads; })) << kitThreadCount.load();
}

// The engine's way: close, write the next open's parameters into the pair,
// open, and let the render thread poll and read once the open has ended.
// Stream opens (no temporary folder: 1015) alternate with file opens; the close
// before a stream open reaches the Shadow provider too.
TEST_F(ThreadedPcmProviderConcurrency, CloseAndOpenCyclesAlternatingStreams) {
    const auto wav = counterWav("a.wav", 96000);
    threadedPcmProviderPair pair(false);
    std::atomic<int> turn{0};  // 0: the control thread opens; 1: the render thread polls
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> failures{0};
    const int64_t idle = poolBytesInUse();

    std::thread render([&] {
        pcmProvider& read = *pair.readProvider;
        pcmProvider& shadow = *pair.shadowProvider;
        while (!done.load()) {
            if (turn.load() != 1) {
                std::this_thread::yield();
                continue;
            }
            if (!pair.pollOpen()) continue;
            const bool stream = pair.openParams.isHls != 0;
            // A stream fails before any request: the test gives the kit no
            // temporary folder.
            if (pair.info.errorCode != (stream ? 1015 : 0)) failures.fetch_add(1);
            if (!stream) {
                for (pcmProvider* provider : {&read, &shadow}) {
                    while (!provider->request()) std::this_thread::yield();
                    provider->readRequest.seekFrame = 1000 * reads.load();
                    provider->readRequest.frames = 2048;
                    provider->commit();
                    while (!provider->poll()) std::this_thread::yield();
                    if (provider->result.dataReady != 1) failures.fetch_add(1);
                    provider->release();
                    reads.fetch_add(1);
                }
            }
            turn.store(0);
        }
    });

    for (int cycle = 0; cycle < 60; ++cycle) {
        while (turn.load() != 0) std::this_thread::yield();
        pair.close();
        // Written while the Read worker may still be serving the close.
        pair.openParams.isHls = cycle % 2;
        pair.openParams.byteOffset = 0;
        pair.openParams.byteLength = 0;
        pair.openParams.hlsFailureLimit = cycle;
        pair.openParams.hlsPrefetchSeconds = cycle;
        pair.openParams.skipLeadingSilence = cycle % 3 == 0;
        pair.open(wav.c_str(), nullptr);
        turn.store(1);
        if (cycle % 2 == 1) {
            while (turn.load() != 0) std::this_thread::yield();
            // The close before this stream open closed the Shadow provider too.
            if (PairAccess::control(pair, 1).decoders != nullptr) failures.fetch_add(1);
        }
    }
    while (turn.load() != 0) std::this_thread::yield();
    done.store(true);
    render.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(reads.load(), 60);
    EXPECT_EQ(poolBytesInUse(), idle);
}

// The workers are woken over and over while the render thread claims, fills
// and commits requests: a worker only looks at a request once it is committed.
TEST_F(ThreadedPcmProviderConcurrency, WorkersWokenWhileTheEngineFillsRequests) {
    const auto wav = counterWav("a.wav", 96000);
    threadedPcmProviderPair pair(false);
    pair.open(wav.c_str(), nullptr);
    ASSERT_TRUE(waitFor([&] { return pair.pollOpen(); }));
    ASSERT_EQ(pair.info.errorCode, 0);
    const int64_t idle = poolBytesInUse();

    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done.load()) {
            PairAccess::control(pair, 0).event->set();
            PairAccess::control(pair, 1).event->set();
            std::this_thread::yield();
        }
    });
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        pcmProvider& provider = i % 2 ? *pair.shadowProvider : *pair.readProvider;
        ASSERT_TRUE(waitFor([&] { return provider.request(); }));
        Quarrytone::pcmReadRequest& request = provider.readRequest;
        request.hlsFailureLimit = i;
        std::this_thread::yield();
        request.hlsPrefetchSeconds = i;
        request.hlsAutoSwitch = i % 2;
        request.reopenDecoders = 0;
        request.seekFrame = (i * 997) % 90000;
        std::this_thread::yield();
        request.frames = 1024;
        provider.commit();
        ASSERT_TRUE(waitFor([&] { return provider.poll(); }));
        if (provider.result.dataReady != 1 || provider.result.slice.endFrame < 1024) ++failures;
        provider.release();
    }
    done.store(true);
    waker.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(poolBytesInUse(), idle);
    EXPECT_EQ(PairAccess::control(pair, 1).decoders[0]->hlsFailureLimit, 299);
}

}  // namespace
