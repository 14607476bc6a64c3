#include "kit/player/threadedPcmProviderPair.h"

#include <cstdlib>
#include <cstring>

#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"
#include "kit/player/playerSharedState.h"
#include "kit/player/providerSteps.h"
#include "kit/player/threadedPcmProvider.h"

namespace Quarrytone {

namespace {

enum openStates : int32_t {
    openIdle = 0,
    openClaimed = 10,
    openRequested = 11,
    readOpening = 12,
    shadowRequested = 13,
    shadowOpening = 14,
};

constexpr uint32_t kOpenWaitMs = 10;
constexpr uint32_t kStopWaitMs = 10;

}  // namespace

threadedPcmProviderPair::threadedPcmProviderPair(bool inlineMode) : inlineMode(inlineMode) {
    readProvider = new threadedPcmProvider(0, inlineMode ? this : nullptr);
    shadowProvider = new threadedPcmProvider(1, inlineMode ? this : nullptr);
    if (inlineMode) return;

    // Each worker is counted before it starts, so that a pair destroyed at once
    // still waits for a worker that has not reached its loop yet.
    for (KitThreadProc worker : {&audioPlayerReadThread, &audioPlayerShadowThread}) {
        runningThreads.fetch_add(1);
        if (!startKitThread(worker, this)) {
            runningThreads.fetch_sub(1);
            workersMissing = true;
        }
    }
}

threadedPcmProviderPair::~threadedPcmProviderPair() {
    stop.store(1);
    while (runningThreads.load() > 0) {
        readThreaded()->control->event->set();
        shadowThreaded()->control->event->set();
        playerSleep(kStopWaitMs);
    }
    delete readProvider;
    delete shadowProvider;
    std::free(openParams.path);
    openParams.path = nullptr;
    delete openParams.request;
    openParams.request = nullptr;
}

threadedPcmProvider* threadedPcmProviderPair::readThreaded() const {
    return static_cast<threadedPcmProvider*>(readProvider);
}

threadedPcmProvider* threadedPcmProviderPair::shadowThreaded() const {
    return static_cast<threadedPcmProvider*>(shadowProvider);
}

void threadedPcmProviderPair::open(const char* path, WebRequest* request) {
    // A read that waits for data still arriving gives way to the open.
    readThreaded()->control->interruptWait.store(1);
    // A new open waits for the one in progress to finish.
    for (int32_t expected = openIdle; !openState.compare_exchange_strong(expected, openClaimed);
         expected = openIdle) {
        if (inlineMode) {
            readStep();
            shadowStep();
        } else {
            shadowThreaded()->control->event->set();
            readThreaded()->control->event->set();
            playerSleep(kOpenWaitMs);
        }
    }

    std::free(openParams.path);
    openParams.path = path != nullptr ? strdup(path) : nullptr;
    // The decoders get a clone of the caller's request template (its headers,
    // method, limits and time-out), addressed to the path; the caller's object
    // may go as soon as this returns.
    delete openParams.request;
    openParams.request = nullptr;
    bool cloneMissing = false;
    if (request != nullptr) {
        openParams.request = request->cloneWithUrl(nullptr);
        if (openParams.request != nullptr && openParams.path != nullptr &&
            !openParams.request->replaceUrl(openParams.path)) {
            delete openParams.request;
            openParams.request = nullptr;
        }
        cloneMissing = openParams.request == nullptr;
    }
    activeParams = openParams;

    if ((path != nullptr && openParams.path == nullptr) || cloneMissing) {
        failOpen(kOutOfMemory);
        return;
    }
    if (workersMissing) {
        failOpen(path != nullptr ? kOutOfMemory : 0);
        return;
    }
    openState.fetch_add(1);  // 10 -> 11
    readThreaded()->control->event->set();
}

void threadedPcmProviderPair::failOpen(int32_t errorCode) {
    std::memset(&info, 0, sizeof info);
    info.errorCode = errorCode;
    openState.exchange(openIdle);
}

bool threadedPcmProviderPair::isBusy() const {
    if (inlineMode) return false;
    if (openState.load() != openIdle) return true;
    for (const threadedPcmProvider* provider : {readThreaded(), shadowThreaded()}) {
        const int32_t state = provider->control->state.load();
        if (state == providerCommitted || state == providerWorking) return true;
    }
    return false;
}

bool threadedPcmProviderPair::pollOpen() {
    if (inlineMode) {
        readStep();
        shadowStep();
    }
    return openState.load() == openIdle;
}

void threadedPcmProviderPair::readStep() {
    threadedPcmProvider* read = readThreaded();
    int32_t expected = openRequested;
    if (openState.compare_exchange_strong(expected, readOpening)) {
        read->control->interruptWait.store(0);
        openProviderDecoders(&stop, &activeParams, &info, read->control, &read->readRequest, &read->result);
        if (read->control->openAgain) {
            openState.exchange(openRequested);  // inline, the source still arriving: the next poll
            return;
        }
        if (activeParams.isHls != 0 || info.errorCode != 0) {
            openState.exchange(openIdle);
        } else {
            openState.fetch_add(1);  // 12 -> 13
            shadowThreaded()->control->event->set();
        }
        return;
    }
    serveProviderRead(&stop, read->control, &read->readRequest, &read->result);
}

void threadedPcmProviderPair::shadowStep() {
    threadedPcmProvider* shadow = shadowThreaded();
    int32_t expected = shadowRequested;
    if (openState.compare_exchange_strong(expected, shadowOpening)) {
        pcmOpenParams params = activeParams;
        params.skipLeadingSilence = 0;
        params.measureTrailingSilence = 0;
        pcmPairInfo shadowInfo{};
        openProviderDecoders(&stop, &params, &shadowInfo, shadow->control, &shadow->readRequest, &shadow->result);
        if (shadow->control->openAgain) {
            openState.exchange(shadowRequested);  // inline, the source still arriving: the next poll
            return;
        }
        // A Shadow provider that cannot open fails the whole open, with its
        // cause (a download may fail for good while the shadow opens it, and
        // only the shadow's decoder saw why).
        if (shadowInfo.errorCode != 0) {
            info.errorCode = shadowInfo.errorCode;
            std::memcpy(info.failureCause, shadowInfo.failureCause, sizeof info.failureCause);
        }
        openState.exchange(openIdle);
        return;
    }
    serveProviderRead(&stop, shadow->control, &shadow->readRequest, &shadow->result);
}

int threadedPcmProviderPair::runWorker(threadedPcmProviderPair* pair, int32_t index) {
    setCurrentThreadPriority(index == 0 ? ThreadPriority::Highest : ThreadPriority::AboveNormal);
    setCurrentThreadName(index == 0 ? "AudioPlayer Read" : "AudioPlayer Shadow");
    pair->workerThreads[index].store(pthread_self());
    pair->workerThreadIds[index].store(currentThreadId());

    // runningThreads already counts this worker (the constructor raised it).
    Event* event = (index == 0 ? pair->readThreaded() : pair->shadowThreaded())->control->event;
    while (pair->stop.load() == 0) {
        if (index == 0) pair->readStep();
        else pair->shadowStep();
        if (pair->stop.load() != 0) break;
        event->wait();
    }
    // The pair may be freed from here on.
    pair->runningThreads.fetch_sub(1);
    return endKitThread();
}

int audioPlayerReadThread(void* parameter) {
    return threadedPcmProviderPair::runWorker(static_cast<threadedPcmProviderPair*>(parameter), 0);
}

int audioPlayerShadowThread(void* parameter) {
    return threadedPcmProviderPair::runWorker(static_cast<threadedPcmProviderPair*>(parameter), 1);
}

}  // namespace Quarrytone
