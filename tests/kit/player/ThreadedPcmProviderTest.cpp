// The threaded provider pair: the request states of its providers, its opens
// (inline and on the workers), and the life of its two worker threads.

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "tests/kit/player/ThreadedPcmProviderTestSupport.h"

namespace {

using namespace qt::test;
using Quarrytone::kitThreadCount;

// (kernel thread id, OS name) of every thread of the process.
std::vector<std::pair<uint64_t, std::string>> processThreads() {
    std::vector<std::pair<uint64_t, std::string>> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        threads.emplace_back(std::stoull(entry.path().filename().string()), name);
    }
    return threads;
}

bool hasThread(uint64_t id, const std::string& name) {
    for (const auto& [tid, comm] : processThreads())
        if (tid == id && comm == name) return true;
    return false;
}

bool anyThreadNamed(const std::string& name) {
    for (const auto& thread : processThreads())
        if (thread.second == name) return true;
    return false;
}

// Opens `path` and waits for the open to end; the pair's error code (-1 when
// it hangs).
int32_t openAndWait(threadedPcmProviderPair& pair, const char* path) {
    pair.open(path, nullptr);
    if (!waitFor([&] { return pair.pollOpen(); })) return -1;
    return pair.info.errorCode;
}

class ThreadedPcmProvider : public PlayerTest {};

// ---- Request states -------------------------------------------------------------

// Every call from every state, on a provider that no worker serves: the answer,
// the state after, and whether the worker's event was signalled.
TEST_F(ThreadedPcmProvider, RequestStatesForEveryCallFromEveryState) {
    enum class Call { request, cancel, commit, poll, release, releaseStalled };
    struct Row {
        Call call;
        int32_t from;
        bool answer;  // request and poll
        int32_t to;
        bool signalled;
    };
    const Row rows[] = {
        {Call::request, 0, true, 1, false},   {Call::request, 1, false, 1, false},
        {Call::request, 2, false, 2, true},   {Call::request, 3, false, 3, false},
        {Call::request, 4, false, 4, false},  {Call::request, 5, false, 5, false},
        {Call::cancel, 0, false, 0, false},   {Call::cancel, 1, false, 0, false},
        {Call::cancel, 2, false, 2, false},   {Call::cancel, 4, false, 4, false},
        {Call::commit, 0, false, 0, true},    {Call::commit, 1, false, 2, true},
        {Call::commit, 2, false, 2, true},    {Call::commit, 3, false, 3, true},
        {Call::poll, 0, false, 0, false},     {Call::poll, 2, false, 2, false},
        {Call::poll, 3, false, 3, false},     {Call::poll, 4, true, 4, false},
        {Call::poll, 5, false, 5, false},     {Call::release, 0, false, 0, false},
        {Call::release, 3, false, 3, false},  {Call::release, 4, false, 0, false},
        {Call::release, 5, false, 5, false},  {Call::releaseStalled, 4, false, 5, false},
    };
    const int64_t idle = poolBytesInUse();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "call " << int(row.call) << " from " << row.from);
        threadedPcmProvider provider(0, nullptr);
        provider.control->state.store(row.from);
        if (row.from == 4 || row.from == 3) provider.result.slice.buffers[0] = Quarrytone::BufferPool::acquire(4096);
        provider.result.stalled = row.call == Call::releaseStalled ? 1 : 0;
        bool answer = false;
        switch (row.call) {
            case Call::request: answer = provider.request(); break;
            case Call::cancel: provider.cancel(); break;
            case Call::commit: provider.commit(); break;
            case Call::poll: answer = provider.poll(); break;
            case Call::release:
            case Call::releaseStalled: provider.release(); break;
        }
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(provider.control->state.load(), row.to);
        EXPECT_EQ(provider.control->event->wait(0), row.signalled);
        // A release returns the result's buffers; in any other state they stay
        // the worker's (the destructor gives back a done result's).
        const bool released = (row.call == Call::release || row.call == Call::releaseStalled) && row.from == 4;
        EXPECT_EQ(provider.result.slice.buffers[0] == nullptr, released || (row.from != 3 && row.from != 4));
        if (row.from == 3) Quarrytone::releaseResultBuffers(provider.result);
    }
    EXPECT_EQ(poolBytesInUse(), idle);
}

// A stalled result finishes the provider: no request is granted until a new
// open returns it to idle, and that open also gives back a result still held.
TEST_F(ThreadedPcmProvider, AFinishedProviderServesAgainAfterTheNextOpen) {
    const auto wav = counterWav("a.wav", 48000);
    threadedPcmProviderPair pair(true);
    ASSERT_EQ(openAndWait(pair, wav.c_str()), 0);
    threadedPcmProvider& read = PairAccess::provider(pair, 0);
    threadedPcmProvider& shadow = PairAccess::provider(pair, 1);
    const int64_t idle = poolBytesInUse();

    // Read: a result marked stalled, released: finished.
    ASSERT_TRUE(read.request());
    read.readRequest.seekFrame = 0;
    read.readRequest.frames = 4096;
    read.commit();
    ASSERT_TRUE(read.poll());
    read.result.stalled = 1;
    read.release();
    EXPECT_EQ(PairAccess::state(pair, 0), Quarrytone::providerFinished);
    EXPECT_FALSE(read.request());
    EXPECT_FALSE(read.poll());

    // Shadow: a result that nobody took before the open.
    ASSERT_TRUE(shadow.request());
    shadow.readRequest.seekFrame = 100;
    shadow.readRequest.frames = 4096;
    shadow.commit();
    ASSERT_TRUE(shadow.poll());
    EXPECT_GT(poolBytesInUse(), idle);

    ASSERT_EQ(openAndWait(pair, wav.c_str()), 0);
    EXPECT_EQ(PairAccess::state(pair, 0), Quarrytone::providerIdle);
    EXPECT_EQ(PairAccess::state(pair, 1), Quarrytone::providerIdle);
    EXPECT_EQ(poolBytesInUse(), idle);
    EXPECT_EQ(read.result.stalled, 0);
    ASSERT_TRUE(read.request());
    read.readRequest.seekFrame = 0;
    read.readRequest.frames = 100;
    read.commit();
    ASSERT_TRUE(read.poll());
    EXPECT_EQ(read.result.dataReady, 1);
    read.release();
    EXPECT_EQ(poolBytesInUse(), idle);
}

// ---- Opens ------------------------------------------------------------------------

TEST_F(ThreadedPcmProvider, AnInlinePairStartsNoThreadAndOpensInTheFirstPoll) {
    const auto wav = counterWav("a.wav", 48000);
    const int32_t threads = kitThreadCount.load();
    threadedPcmProviderPair pair(true);
    EXPECT_TRUE(pair.isInline());
    EXPECT_EQ(kitThreadCount.load(), threads);
    EXPECT_EQ(PairAccess::workerThreadId(pair, 0), 0u);

    pair.openParams.skipLeadingSilence = 1;
    pair.open(wav.c_str(), nullptr);
    EXPECT_EQ(PairAccess::openState(pair), 11);
    EXPECT_TRUE(pair.pollOpen());
    EXPECT_EQ(pair.info.errorCode, 0);
    EXPECT_EQ(pair.info.durationFrames, 48000);
    EXPECT_EQ(pair.info.sampleRate, kRate);
    EXPECT_DOUBLE_EQ(pair.info.durationSeconds, 1.0);
    EXPECT_EQ(pair.info.bufferedEnd, 1.0f);
    EXPECT_DOUBLE_EQ(pair.info.leadingSilenceMs, 33 * 1000.0 / kRate);  // frames 0..32 are under the threshold
    EXPECT_NE(PairAccess::control(pair, 0).decoders, nullptr);
    EXPECT_NE(PairAccess::control(pair, 1).decoders, nullptr);

    // The steps one by one: the Read open hands over to the Shadow open.
    pair.open(wav.c_str(), nullptr);
    EXPECT_EQ(PairAccess::openState(pair), 11);
    pair.readStep();
    EXPECT_EQ(PairAccess::openState(pair), 13);
    EXPECT_FALSE(PairAccess::openState(pair) == 0);
    pair.shadowStep();
    EXPECT_EQ(PairAccess::openState(pair), 0);
    EXPECT_EQ(kitThreadCount.load(), threads);
}

// An inline pair runs on the engine's thread, which never waits: an object
// whose header has not arrived leaves each poll at once, without a wait, and
// the poll after its bytes came opens it (the Read and then the Shadow open).
TEST_F(ThreadedPcmProvider, AnInlinePairOpensAnArrivingSourceAtALaterPoll) {
    const std::vector<uint8_t> bytes = wavBytes(counterSamples(48000), 2, kRate);
    MemoryAudio* object = MemoryAudio::create(1, 0, int64_t(bytes.size()), false);
    const std::string url = memoryUrl(MemoryAudio::audioFilePrefix, object);
    ScopedSleepRecorder sleeps;
    {
        threadedPcmProviderPair pair(true);
        pair.open(url.c_str(), nullptr);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(pair.pollOpen());
            EXPECT_EQ(PairAccess::openState(pair), 11);
        }
        EXPECT_TRUE(sleeps.waits().empty());
        appendCopy(object, bytes.data(), bytes.size(), bytes.size());
        EXPECT_TRUE(pair.pollOpen());
        EXPECT_EQ(pair.info.errorCode, 0);
        EXPECT_EQ(pair.info.durationFrames, 48000);
        EXPECT_NE(PairAccess::control(pair, 1).decoders, nullptr);
    }
    dropObject(object);
}

// On the workers: 12 while the Read decoder is made, 14 while the Shadow one
// is, then 0; the Read worker opens, the Shadow worker follows.
TEST_F(ThreadedPcmProvider, AThreadedOpenRunsThroughItsStates) {
    const auto wav = counterWav("a.wav", 48000);
    DecoderLatch latch;
    threadedPcmProviderPair pair(false);
    ASSERT_TRUE(waitFor([&] { return PairAccess::workerThreadId(pair, 1) != 0; }));
    pair.open(wav.c_str(), nullptr);
    const int32_t afterCall = PairAccess::openState(pair);
    EXPECT_TRUE(afterCall == 11 || afterCall == 12) << afterCall;
    EXPECT_FALSE(pair.pollOpen());

    ASSERT_TRUE(latch.waitForArrivals(1));
    EXPECT_EQ(PairAccess::openState(pair), 12);
    latch.allowOne();
    ASSERT_TRUE(latch.waitForArrivals(2));
    EXPECT_EQ(PairAccess::openState(pair), 14);
    EXPECT_FALSE(pair.pollOpen());
    latch.allowOne();
    ASSERT_TRUE(waitFor([&] { return pair.pollOpen(); }));
    EXPECT_EQ(pair.info.errorCode, 0);
    EXPECT_EQ(pair.info.durationFrames, 48000);
}

// A Read open that fails ends the open there; a Shadow open that fails makes
// the whole open fail although the Read open succeeded.
TEST_F(ThreadedPcmProvider, OpenFailuresOfTheReadAndTheShadowProvider) {
    const auto dir = testDir();
    {
        threadedPcmProviderPair pair(false);
        EXPECT_EQ(openAndWait(pair, (dir / "missing.wav").c_str()), 1006);
        EXPECT_EQ(PairAccess::control(pair, 0).decoders, nullptr);
        EXPECT_EQ(PairAccess::control(pair, 1).decoders, nullptr);
        EXPECT_EQ(PairAccess::openState(pair), 0);
    }
    {
        const auto wav = counterWav("vanishing.wav", 48000);
        DecoderLatch latch;
        threadedPcmProviderPair pair(false);
        pair.open(wav.c_str(), nullptr);
        latch.allowOne();  // the Read decoder opens the file
        ASSERT_TRUE(latch.waitForArrivals(2));
        std::filesystem::remove(wav);  // ... which is gone when the Shadow decoder comes
        latch.allowOne();
        ASSERT_TRUE(waitFor([&] { return pair.pollOpen(); }));
        EXPECT_EQ(pair.info.errorCode, 1006);
        EXPECT_EQ(pair.info.durationFrames, 48000);  // the rest is the Read open's
        EXPECT_NE(PairAccess::control(pair, 0).decoders, nullptr);
        EXPECT_EQ(PairAccess::control(pair, 1).decoders, nullptr);
    }
}

// A second open waits (in 10 ms steps) while the first is at 12, then runs.
// Tests that run threads of their own: the suite name puts them into the
// ThreadSanitizer pass.
using ThreadedPcmProviderOpenConcurrency = ThreadedPcmProvider;

TEST_F(ThreadedPcmProviderOpenConcurrency, ASecondOpenWaitsForTheFirstToFinish) {
    const auto first = counterWav("first.wav", 48000);
    const auto second = counterWav("second.wav", 96000);
    ScopedSleepRecorder sleeps(true);
    DecoderLatch latch;
    threadedPcmProviderPair pair(false);
    pair.open(first.c_str(), nullptr);
    ASSERT_TRUE(latch.waitForArrivals(1));
    ASSERT_EQ(PairAccess::openState(pair), 12);

    std::atomic<bool> returned{false};
    std::thread control([&] {
        pair.open(second.c_str(), nullptr);
        returned.store(true);
    });
    // Two of its waits have passed, and the first open is still held at 12.
    EXPECT_TRUE(waitFor([&] { return sleeps.count(10) >= 2; }));
    EXPECT_FALSE(returned.load());
    latch.release();
    control.join();
    ASSERT_TRUE(waitFor([&] { return pair.pollOpen(); }));
    EXPECT_EQ(pair.info.errorCode, 0);
    EXPECT_EQ(pair.info.durationFrames, 96000);
    EXPECT_EQ(latch.arrived(), 4);  // two providers, two opens
}

// A pair whose workers could not all be started reports 1000 for every open
// (a close still succeeds), and leaves no count behind.
TEST_F(ThreadedPcmProvider, AFailedWorkerStartFailsEveryOpenAndLeavesNoCount) {
    const auto wav = counterWav("a.wav", 48000);
    for (int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        const int32_t threads = kitThreadCount.load();
        Quarrytone::failNextSystemThreadCreations(failures);
        {
            threadedPcmProviderPair pair(false);
            Quarrytone::failNextSystemThreadCreations(0);
            EXPECT_EQ(PairAccess::runningThreads(pair), 2 - failures);
            EXPECT_EQ(openAndWait(pair, wav.c_str()), 1000);
            EXPECT_EQ(openAndWait(pair, nullptr), 0);
        }
        EXPECT_TRUE(waitFor([&] { return kitThreadCount.load() == threads; }));
    }
}

// ---- Workers ------------------------------------------------------------------------

TEST_F(ThreadedPcmProvider, WorkersCarryTheirNamesWhileThePairLives) {
    uint64_t ids[2];
    {
        threadedPcmProviderPair pair(false);
        ASSERT_TRUE(waitFor([&] { return PairAccess::workerThreadId(pair, 1) != 0 && PairAccess::workerThreadId(pair, 0) != 0; }));
        ids[0] = PairAccess::workerThreadId(pair, 0);
        ids[1] = PairAccess::workerThreadId(pair, 1);
        EXPECT_NE(ids[0], ids[1]);
        EXPECT_TRUE(waitFor([&] { return hasThread(ids[0], "AudioPlayer Rea") && hasThread(ids[1], "AudioPlayer Sha"); }));
        EXPECT_EQ(PairAccess::runningThreads(pair), 2);
    }
    EXPECT_TRUE(waitFor([&] { return !hasThread(ids[0], "AudioPlayer Rea") && !hasThread(ids[1], "AudioPlayer Sha"); }));
    EXPECT_FALSE(anyThreadNamed("AudioPlayer Rea"));
    EXPECT_FALSE(anyThreadNamed("AudioPlayer Sha"));
}

// An open that keeps answering 7 (an object that never gets its bytes) retries
// every 100 ms; the destructor stops it within one of those waits: once the
// stop is set the worker begins at most one more of them (one that it may have
// been about to begin), and then leaves.
TEST_F(ThreadedPcmProvider, TheDestructorEndsAnOpenThatRetries) {
    MemoryAudio* object = MemoryAudio::create(1, 0, 0, false);
    const std::string url = memoryUrl(MemoryAudio::audioFilePrefix, object);
    const int32_t threads = kitThreadCount.load();
    ScopedSleepRecorder sleeps(true);
    auto pair = std::make_unique<threadedPcmProviderPair>(false);
    pair->open(url.c_str(), nullptr);
    ASSERT_TRUE(waitFor([&] { return sleeps.count(100) >= 2; }));
    EXPECT_FALSE(pair->pollOpen());
    const size_t retriesBefore = sleeps.count(100);
    pair.reset();
    EXPECT_LE(sleeps.count(100), retriesBefore + 1);
    EXPECT_TRUE(waitFor([&] { return kitThreadCount.load() == threads; }));
    dropObject(object);
}

// The destructor waits for a worker that is busy in an open.
TEST_F(ThreadedPcmProviderOpenConcurrency, TheDestructorWaitsForAWorkerHeldInAnOpen) {
    const auto wav = counterWav("a.wav", 48000);
    const int32_t threads = kitThreadCount.load();
    ScopedSleepRecorder sleeps(true);
    DecoderLatch latch;
    auto pair = std::make_unique<threadedPcmProviderPair>(false);
    pair->open(wav.c_str(), nullptr);
    ASSERT_TRUE(latch.waitForArrivals(1));

    std::atomic<bool> destroyed{false};
    std::thread deleter([&] {
        pair.reset();
        destroyed.store(true);
    });
    // The destructor is in its wait for the workers (its 10 ms steps).
    EXPECT_TRUE(waitFor([&] { return sleeps.count(10) >= 2; }));
    EXPECT_FALSE(destroyed.load());
    latch.release();
    deleter.join();
    EXPECT_EQ(latch.arrived(), 1);  // the stopped open went no further
    EXPECT_TRUE(waitFor([&] { return kitThreadCount.load() == threads; }));
}

}  // namespace
