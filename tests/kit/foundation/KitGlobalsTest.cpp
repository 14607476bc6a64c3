/*
 * Tests the kit's thread layer and its shared global record. Kit threads are started with
 * startKitThread, which raises kitThreadCount before returning, and end by returning
 * endKitThread(), which lowers it; nobody joins them. KitGlobals::tearDown waits for that count to
 * reach zero and a fixed 200 ms on top, frees what was stored in the kitGlobals record and zeroes
 * it, after which BufferPool::start can bring the pool and its two threads back. Further tests
 * cover thread names, nice-value priorities, the spin lock that holds back a pool start, and the
 * Event and CriticalSection primitives.
 */
#include "kit/foundation/KitGlobals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PoolTestSupport.h"
#include "kit/foundation/BufferPool.h"
#include "kit/foundation/Platform.h"

namespace {

using namespace Quarrytone;

// Parameters of the kit thread procedures below.
struct ThreadProbe {
    // A manual-reset event that starts unset, so one set() releases the thread and any later wait
    // passes at once.
    Event release{true, false};
    std::atomic<int> ran{0};
    std::atomic<uint64_t> tid{0};
    // The name to give the thread, or null to leave it unnamed; sleepFirstMs delays the thread
    // before it waits on release.
    const char* name = nullptr;
    uint32_t sleepFirstMs = 0;
};

int probeThread(void* parameter) {
    auto* probe = static_cast<ThreadProbe*>(parameter);
    if (probe->name != nullptr) setCurrentThreadName(probe->name);
    probe->tid.store(currentThreadId());
    probe->ran.fetch_add(1);
    if (probe->sleepFirstMs > 0) sleepMs(probe->sleepFirstMs);
    probe->release.wait();
    // endKitThread is the last step, so the count falls only once the thread no longer uses the
    // probe.
    return endKitThread();
}

// True when every pointer, cache slot, counter and flag in kitGlobals is null or zero, the state
// tearDown must leave behind.
bool recordIsZero() {
    const KitGlobals& g = kitGlobals;
    for (const auto& block : g.poolBlocks) {
        if (block.load() != nullptr) return false;
    }
    for (int i = 0; i < kHannWindowSizes; ++i) {
        if (g.hannWindowCache.windows[i].load() != nullptr || g.hannWindowCache.scales[i].load() != 0.0f) return false;
    }
    return g.freeRing.load() == nullptr && g.occupancyCounters.load() == nullptr &&
           g.bytesUsedCounters.load() == nullptr && g.tempFolderPath.load() == nullptr &&
           g.freeRingWriteIndex.load() == 0 && g.freeRingCount.load() == 0 && g.poolRunning.load() == 0 &&
           g.spinLock.load() == 0 && g.poolTotalBytes.load() == 0;
}

TEST(KitThreads, CountIsRaisedForTheLifeOfAThread) {
    const int32_t baseline = kitThreadCount.load();
    ThreadProbe probe;
    probe.name = "AudioPlayer Shadow";
    ASSERT_TRUE(startKitThread(probeThread, &probe));
    // The count is already raised when startKitThread returns, before the new thread has
    // necessarily run.
    EXPECT_EQ(kitThreadCount.load(), baseline + 1);
    ASSERT_TRUE(qt::test::waitUntil([&] { return probe.ran.load() == 1; }));

    // The detached thread runs under its OS name, cut to 15 bytes.
    bool named = false;
    for (const qt::test::OsThread& t : qt::test::osThreads()) {
        // Linux keeps 15 bytes of a thread name plus the terminating zero, so the 18-byte name is
        // cut.
        if (static_cast<uint64_t>(t.tid) == probe.tid.load()) named = t.name == "AudioPlayer Sha";
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(kitThreadCount.load(), baseline + 1);

    probe.release.set();
    // Nobody joins a kit thread: its end shows in the count. The probe may go
    // then, as nothing follows endKitThread in its procedure.
    EXPECT_TRUE(qt::test::waitUntil([&] { return kitThreadCount.load() == baseline; }));
}

TEST(KitThreads, AFailedCreationDoesNotLeaveTheCountRaised) {
    const int32_t baseline = kitThreadCount.load();
    ThreadProbe probe;
    probe.release.set();
    // The test hook makes the next single system thread creation fail.
    failNextSystemThreadCreations(1);
    EXPECT_FALSE(startKitThread(probeThread, &probe));
    EXPECT_EQ(kitThreadCount.load(), baseline);
    // The 20 ms pause gives a wrongly started thread time to show itself by raising ran.
    sleepMs(20);
    EXPECT_EQ(probe.ran.load(), 0);

    // The next creation goes through again.
    ASSERT_TRUE(startKitThread(probeThread, &probe));
    EXPECT_TRUE(qt::test::waitUntil([&] { return kitThreadCount.load() == baseline && probe.ran.load() == 1; }));

    pthread_t id{};
    failNextSystemThreadCreations(1);
    // The lower-level call reports failure as -1, both for an injected failure and for a null
    // procedure.
    EXPECT_EQ(createSystemThread(&id, probeThread, &probe), -1);
    EXPECT_EQ(createSystemThread(&id, nullptr, &probe), -1);
    EXPECT_FALSE(startKitThread(nullptr, nullptr));
    EXPECT_EQ(kitThreadCount.load(), baseline);
    // Clearing the hook keeps injected failures from reaching later tests.
    failNextSystemThreadCreations(0);
}

TEST(KitThreads, NamesAreCutForTheOsButKeptInFullByTheKit) {
    struct Case {
        const char* name;
        const char* osName;
    };
    const std::string longName(100, 'x');
    const Case cases[] = {
        {"AudioPlayer Read", "AudioPlayer Rea"},
        {"AudioPlayer Shadow", "AudioPlayer Sha"},
        {"Progressive Download", "Progressive Dow"},
        {"HLS downloader", "HLS downloader"},
        {"Block Handler", "Block Handler"},
        {"liveAnalyzer", "liveAnalyzer"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"", ""},
    };
    std::thread worker([&] {
        const std::string tid = std::to_string(currentThreadId());
        // A fresh std::thread has no kit name yet, so the kit reports an empty string.
        EXPECT_STREQ(currentThreadName(), "") << "unnamed at first";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            setCurrentThreadName(c.name);
            EXPECT_STREQ(currentThreadName(), c.name);
            char osName[16] = {};
            ASSERT_TRUE(getOsThreadName(osName, sizeof osName));
            EXPECT_STREQ(osName, c.osName);
            // The kernel's comm file for this thread shows the same cut name, which also needs
            // currentThreadId to be the kernel's thread id.
            EXPECT_EQ(qt::test::readLine("/proc/self/task/" + tid + "/comm"), c.osName);
        }
        setCurrentThreadName("AudioPlayer Read");
        setCurrentThreadName(nullptr);  // ignored
        EXPECT_STREQ(currentThreadName(), "AudioPlayer Read");
        setCurrentThreadName(longName.c_str());
        // A name longer than the kit's limit is kept up to kKitThreadNameMax bytes.
        EXPECT_EQ(std::string(currentThreadName()), longName.substr(0, kKitThreadNameMax));
    });
    worker.join();
    // Names belong to their thread.
    EXPECT_STRNE(currentThreadName(), "AudioPlayer Read");
}

TEST(KitThreads, PrioritiesChangeTheCallingThreadOnly) {
    const int mainNice = currentThreadNiceValue();
    std::thread worker([&] {
        const int start = currentThreadNiceValue();
        setCurrentThreadBackground();
        const int background = currentThreadNiceValue();
        // Lowering always works, unless the process already runs even lower.
        EXPECT_EQ(background, start > 10 ? start : 10);
        // Raising needs privileges: best effort, and honest about the outcome.
        const bool raised = setCurrentThreadPriority(ThreadPriority::Highest);
        // A refused raise must leave the nice value where the background call put it.
        EXPECT_EQ(currentThreadNiceValue(), raised ? niceValueFor(ThreadPriority::Highest) : background);
        const bool aboveNormal = setCurrentThreadPriority(ThreadPriority::AboveNormal);
        if (aboveNormal) {
            EXPECT_EQ(currentThreadNiceValue(), -2);
        }
    });
    worker.join();
    // Priorities act per thread, so the main thread's nice value is unchanged by the worker's
    // calls.
    EXPECT_EQ(currentThreadNiceValue(), mainNice);
    EXPECT_EQ(niceValueFor(ThreadPriority::Normal), 0);
    // Background gets a larger nice value than Lowest, and Highest a smaller one than AboveNormal.
    EXPECT_GT(niceValueFor(ThreadPriority::Background), niceValueFor(ThreadPriority::Lowest));
    EXPECT_LT(niceValueFor(ThreadPriority::Highest), niceValueFor(ThreadPriority::AboveNormal));
}

TEST(KitThreadsTearDown, BeforeThePoolStartedItFreesWhatOthersInstalled) {
    // A pool left running by an earlier test is torn down, so the record starts zeroed and no kit
    // thread is alive.
    if (BufferPool::running()) KitGlobals::tearDown();
    ASSERT_TRUE(recordIsZero());
    const int32_t threads = kitThreadCount.load();
    ASSERT_EQ(threads, 0);
    // What the framer and the player engine install; the leak checker sees
    // whether the tear-down frees them.
    kitGlobals.tempFolderPath.store(strdup("/tmp/somewhere/QuarrytoneAAP/"));
    // Slot 11 of the Hann window cache gets an aligned 2048-float buffer and a scale, which
    // tearDown must free and clear.
    float* window = static_cast<float*>(std::aligned_alloc(16, 2048 * sizeof(float)));
    kitGlobals.hannWindowCache.windows[11].store(window);
    kitGlobals.hannWindowCache.scales[11].store(0.75f);

    // The fixed 200 ms always pass. (That nothing more passes, with no thread
    // to wait for, is a figure of bench_kit_threads: a bound in time would fail
    // on a loaded machine.)
    const uint64_t started = monotonicMs();
    KitGlobals::tearDown();
    EXPECT_GE(monotonicMs() - started, 200u);
    EXPECT_TRUE(recordIsZero());
    EXPECT_EQ(kitThreadCount.load(), 0);
}

TEST(KitThreadsTearDown, ARestartedPoolCountsItsTwoThreads) {
    if (BufferPool::running()) KitGlobals::tearDown();
    ASSERT_EQ(kitThreadCount.load(), 0);
    BufferPool::start();
    // Starting the pool launches two kit threads and accounts for one block of kBlockBytes.
    EXPECT_EQ(kitThreadCount.load(), 2);
    EXPECT_TRUE(BufferPool::running());
    EXPECT_EQ(kitGlobals.poolTotalBytes.load(), BufferPool::kBlockBytes);
    BufferPool::start();  // running already: nothing more
    EXPECT_EQ(kitThreadCount.load(), 2);
    float* buffer = BufferPool::acquire(1000);
    EXPECT_NE(buffer, nullptr);
    BufferPool::release(buffer);

    KitGlobals::tearDown();
    EXPECT_EQ(kitThreadCount.load(), 0);
    EXPECT_TRUE(recordIsZero());
    BufferPool::start();
    EXPECT_EQ(kitThreadCount.load(), 2);
    // After the restart exactly one block is present again.
    EXPECT_EQ(qt::test::presentBlocks(), 1);
    KitGlobals::tearDown();
}

TEST(KitThreadsTearDown, WaitsForEveryKitThreadToEnd) {
    ThreadProbe probe;
    probe.sleepFirstMs = 300;
    probe.release.set();
    const uint64_t started = monotonicMs();
    ASSERT_TRUE(startKitThread(probeThread, &probe));
    KitGlobals::tearDown();
    EXPECT_GE(monotonicMs() - started, 500u) << "300 ms of work, then 200 ms of grace";
    EXPECT_EQ(kitThreadCount.load(), 0);
    // The probe ran once, and its 300 ms sleep shows that tearDown waited for it.
    EXPECT_EQ(probe.ran.load(), 1);
}

TEST(KitThreadsTearDown, TheSpinLockHoldsBackAPoolStart) {
    if (BufferPool::running()) KitGlobals::tearDown();
    // While this thread holds the spin lock, a pool start on another thread must block.
    KitGlobals::takeSpinLock();
    std::atomic<bool> started{false};
    std::thread starter([&] {
        BufferPool::start(false);
        started.store(true);
    });
    // 150 ms is ample for an unblocked start to finish, so both flags still being false shows it
    // is held back.
    sleepMs(150);
    EXPECT_FALSE(started.load());
    EXPECT_FALSE(BufferPool::running());
    KitGlobals::releaseSpinLock();
    starter.join();
    EXPECT_TRUE(started.load());
    EXPECT_TRUE(BufferPool::running());
    // The starter took and released the lock, leaving it at 0.
    EXPECT_EQ(kitGlobals.spinLock.load(), 0);
}

TEST(KitThreadsPlatform, AutoResetEventReleasesOneWaiterPerSet) {
    Event event;
    EXPECT_FALSE(event.wait(0));
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0)) << "turned itself off";

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (event.wait(qt::test::kHangGuardMs)) woken.fetch_add(1);
        });
    }
    sleepMs(30);
    event.set();
    // One set wakes exactly one of the two waiters; the 30 ms pause then shows the other stays
    // asleep until the second set.
    EXPECT_TRUE(qt::test::waitUntil([&] { return woken.load() == 1; }));
    sleepMs(30);
    EXPECT_EQ(woken.load(), 1);
    event.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(KitThreadsPlatform, TrySetSignalsAsSetDoesWithoutWaiting) {
    Event event;
    EXPECT_TRUE(event.trySet());  // nobody holds the event: it is set
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0));

    // A waiter is released by a trySet that went through (it may be refused for
    // the instant the waiter itself holds the event; then it is tried again).
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = event.wait(qt::test::kHangGuardMs); });
    ASSERT_TRUE(qt::test::waitUntil([&] { return event.trySet(); }));
    waiter.join();
    EXPECT_TRUE(woken.load());
    // On a manual-reset event the trySet stays in effect, so both waits pass.
    Event manual(true, false);
    EXPECT_TRUE(manual.trySet());
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
}

TEST(KitThreadsPlatform, ManualResetEventReleasesEveryWaiterUntilReset) {
    Event event(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (event.wait()) woken.fetch_add(1);
        });
    }
    sleepMs(20);
    event.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    // A manual-reset event stays set after waking its waiters, until reset() clears it.
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(10));
    event.reset();
    EXPECT_FALSE(event.wait(0));
    Event initiallySet(true, true);
    EXPECT_TRUE(initiallySet.wait(0));
}

// A wait that times out takes at least its time. (How little more it takes is a
// figure of bench_kit_threads: a bound in time would fail on a loaded machine.)
TEST(KitThreadsPlatform, WaitTimesOut) {
    Event event;
    const uint64_t started = monotonicMs();
    EXPECT_FALSE(event.wait(60));
    EXPECT_GE(monotonicMs() - started, 60u);
    const uint64_t beforeSleep = monotonicMs();
    // sleepMs is held to the same rule: it takes at least the time asked for.
    sleepMs(30);
    EXPECT_GE(monotonicMs() - beforeSleep, 30u);
}

TEST(KitThreadsPlatform, CriticalSectionExcludes) {
    CriticalSection section;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                ScopedCriticalSection hold(section);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads of 5000 increments give 20000 only if no increment was lost to an overlap.
    EXPECT_EQ(counter, 20000);

    section.enter();
    bool entered = true;
    // tryEnter from another thread fails while this thread holds the section, instead of blocking.
    std::thread other([&] { entered = section.tryEnter(); });
    other.join();
    EXPECT_FALSE(entered);
    section.leave();
    // After leave the section is free, so tryEnter succeeds and must be matched by another leave.
    EXPECT_TRUE(section.tryEnter());
    section.leave();
}

}  // namespace
