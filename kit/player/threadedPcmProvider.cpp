/*
 * Implements the engine's side of each provider's state word, plus the teardown it shares with the
 * open step. request() claims an idle provider, commit() hands the filled request to the worker
 * and wakes it, poll() reports a ready result, and release() returns the result's buffers. Inline,
 * poll() first runs the pair's read or shadow step itself.
 */
#include "kit/player/threadedPcmProvider.h"

#include <climits>
#include <cstdlib>

#include "kit/foundation/BufferPool.h"
#include "kit/foundation/Platform.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/player/threadedPcmProviderPair.h"

namespace Quarrytone {

void providerControl::deleteDecoders() {
    // The path copy is freed even when no decoders were opened.
    std::free(downloadedPath);
    downloadedPath = nullptr;
    if (decoders == nullptr) return;
    for (int32_t i = 0; i < decoderCount; ++i) delete decoders[i];
    delete[] decoders;
    decoders = nullptr;
}

void releaseResultBuffers(pcmReadResult& result) {
    for (auto& buffer : result.slice.buffers) {
        BufferPool::release(buffer);
        buffer = nullptr;
    }
}

threadedPcmProvider::threadedPcmProvider(int32_t index, threadedPcmProviderPair* pair)
    : control(new providerControl()) {
    control->pair = pair;
    control->index = index;
    control->event = new Event(false, false);
    // INT_MAX means no seek; serveProviderRead checks for it before seeking.
    readRequest.seekFrame = INT_MAX;
}

threadedPcmProvider::~threadedPcmProvider() {
    control->deleteDecoders();
    // Only in state done does the result hold pool buffers that nobody else will release.
    if (control->state.load() == providerDone) releaseResultBuffers(result);
    delete control->event;
    delete control;
}

bool threadedPcmProvider::request() {
    int32_t expected = providerIdle;
    if (control->state.compare_exchange_strong(expected, providerClaimed)) return true;
    // A failed compare_exchange leaves the current state in expected.
    if (expected == providerCommitted) control->event->set();
    return false;
}

void threadedPcmProvider::cancel() {
    int32_t expected = providerClaimed;
    control->state.compare_exchange_strong(expected, providerIdle);
}

void threadedPcmProvider::commit() {
    int32_t expected = providerClaimed;
    control->state.compare_exchange_strong(expected, providerCommitted);
    control->event->set();
}

bool threadedPcmProvider::poll() {
    if (threadedPcmProviderPair* pair = control->pair) {
        if (control->index == 0) pair->readStep();
        else pair->shadowStep();
    }
    return control->state.load() == providerDone;
}

void threadedPcmProvider::release() {
    if (control->state.load() != providerDone) return;
    releaseResultBuffers(result);
    int32_t expected = providerDone;
    // A stalled result leaves the provider finished, so request() fails until the next open resets
    // it to idle.
    control->state.compare_exchange_strong(expected, result.stalled != 0 ? providerFinished : providerIdle);
}

}  // namespace Quarrytone
