#pragma once
// Reads the state of a LiveAnalyzer and its ring in tests, and holds its thread
// at named points. Every wait is for a condition (the thread's own counts, an
// arrival at a point); none fails on time alone (support/WaitFor.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "kit/analysis/LiveAnalyzer.h"
#include "kit/analysis/LiveAnalyzerInternal.h"
#include "support/WaitFor.h"

namespace Quarrytone {

// Waits until `done()` holds (false only after the hang guard).
inline bool waitFor(const std::function<bool()>& done) { return qt::test::waitUntil(done); }

struct LiveAnalyzerTestAccess {
    static LiveAnalyzerRing& ring(LiveAnalyzer& a) { return *a.ring; }
    static bool threadRunning(const LiveAnalyzer& a) { return a.threadRunning; }
    static uint64_t deepSilenceFrames(const LiveAnalyzer& a) { return a.deepSilenceFrames; }
    static uint64_t silenceFrames(const LiveAnalyzer& a) { return a.silenceFrames; }
    static int32_t writeBuffer(const LiveAnalyzer& a) { return a.writeBuffer; }
    static uint32_t analyses(LiveAnalyzer& a) { return a.ring->analysesFinished.load(); }
    static uint32_t rebuilds(LiveAnalyzer& a) { return a.ring->rebuildsFinished.load(); }
    static uint32_t resets(LiveAnalyzer& a) { return a.ring->resetsFinished.load(); }
    static uint32_t dropped(LiveAnalyzer& a) { return a.ring->droppedBlocks.load(); }
    static int32_t fill(LiveAnalyzer& a, int32_t buffer) { return a.ring->fills[buffer].load(); }
    static const float* buffer(LiveAnalyzer& a, int32_t index) { return a.ring->buffers[index]; }
    static uint32_t framesPerBuffer(LiveAnalyzer& a) { return a.ring->framesPerBuffer.load(); }
    static bool ready(LiveAnalyzer& a) { return LiveAnalyzerRing::isReady(a.ring->state.load()); }
    static uint32_t wakesGiven(LiveAnalyzer& a) { return a.ring->wakesGiven.load(); }
    static uint32_t wakesHandled(LiveAnalyzer& a) { return a.ring->wakesHandled.load(); }
    // Waits until the thread has handled every wake-up given so far (a wake that
    // could not be given at once is given by the empty calls meanwhile).
    static bool settle(LiveAnalyzer& a);
};

// Holds the analyzer's thread when it reaches `point` (once armed), until
// released. Declare it before the analyzer, so that it outlives the thread,
// and release it before the analyzer goes. All waits end at the hang guard.
class ThreadHold {
public:
    explicit ThreadHold(LiveAnalyzerHookPoint point) : target(point) {}
    void attach(LiveAnalyzer& analyzer) {
        LiveAnalyzerRing& ring = LiveAnalyzerTestAccess::ring(analyzer);
        ring.hookContext.store(this);
        ring.hook.store(&ThreadHold::hook);
    }
    ~ThreadHold() { release(); }
    // Holds the next arrival at the point.
    void arm() {
        std::lock_guard<std::mutex> lock(mutex);
        armed = true;
        arrived = false;
    }
    // True once the thread has arrived (false only after the hang guard).
    // Meanwhile `audio` gets empty blocks (from the caller, its audio thread),
    // which give a wake-up that could not be given at once.
    bool waitArrival(LiveAnalyzer& audio) {
        const qt::test::HangGuard guard;
        std::unique_lock<std::mutex> lock(mutex);
        while (!arrived) {
            if (guard.expired()) return false;
            changed.wait_for(lock, std::chrono::milliseconds(1));
            lock.unlock();
            audio.process(nullptr, 0);
            lock.lock();
        }
        return true;
    }
    // Lets a held thread go on (an armed hold stays armed).
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        ++releases;
        changed.notify_all();
    }

private:
    static void hook(void* context, LiveAnalyzerHookPoint point) {
        auto* self = static_cast<ThreadHold*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        if (!self->armed || point != self->target) return;
        self->armed = false;
        self->arrived = true;
        const uint64_t waitingFor = self->releases + 1;
        self->changed.notify_all();
        self->changed.wait_for(lock, qt::test::kHangGuard, [self, waitingFor] { return self->releases >= waitingFor; });
    }

    LiveAnalyzerHookPoint target;
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, arrived = false;
    uint64_t releases = 0;
};

inline bool LiveAnalyzerTestAccess::settle(LiveAnalyzer& a) {
    return waitFor([&a] {
        a.process(nullptr, 0);
        return !a.wakePending && a.ring->wakesHandled.load() >= a.ring->wakesGiven.load();
    });
}

// Feeds interleaved stereo in blocks, letting the thread finish each wake-up
// before the next block.
inline void feed(LiveAnalyzer& analyzer, const float* samples, int64_t frames, uint32_t block = 512) {
    for (int64_t done = 0; done < frames; done += block) {
        const auto n = static_cast<unsigned>(std::min<int64_t>(block, frames - done));
        const uint32_t before = LiveAnalyzerTestAccess::wakesGiven(analyzer);
        analyzer.process(samples + 2 * done, n);
        if (LiveAnalyzerTestAccess::wakesGiven(analyzer) != before) {
            ASSERT_TRUE(LiveAnalyzerTestAccess::settle(analyzer));
        }
    }
}

}  // namespace Quarrytone
