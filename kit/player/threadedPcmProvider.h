#pragma once
// One provider of the threaded pair: the engine hands it a request through a
// small state word, and the pair's worker for this provider (or, inline, the
// engine's own call) opens and reads the provider's decoders.
//
// Request states (providerControl::state):
//   0 idle        construction; release of a result
//   1 claimed     request(): the engine fills the request
//   2 committed   commit(): waiting for the worker
//   3 working     the worker's read step
//   4 done        the worker's read step: the result is ready
//   5 finished    release() of a stalled result: no request is granted any more
//                 (until the next open returns the provider to idle)
//
// The engine writes the request only in state 1 and reads the result only in
// state 4; the worker writes the result only between 2 -> 3 and 3 -> 4. Every
// change of the state word is a sequentially consistent atomic operation, and
// none of the engine's calls blocks.

#include <atomic>
#include <cstdint>

#include "kit/player/pcmProvider.h"

namespace Quarrytone {

class Event;
class FileDecoder;
class threadedPcmProviderPair;

enum providerState : int32_t {
    providerIdle = 0,
    providerClaimed = 1,
    providerCommitted = 2,
    providerWorking = 3,
    providerDone = 4,
    providerFinished = 5,
};

struct providerControl {
    Event* event = nullptr;                     // auto-reset; wakes the worker (owned)
    threadedPcmProviderPair* pair = nullptr;    // the owning pair in inline mode, else null
    FileDecoder** decoders = nullptr;           // one per stem, from the open (owned)
    int32_t decoderCount = 1;                   // 1, or 4 for a four-stem source
    int32_t emptyReads = 0;                     // consecutive reads without progress
    // Inline: the open found its source still arriving and gave the engine's
    // call back; the next poll opens again (an inline open never waits).
    bool openAgain = false;
    std::atomic<int32_t> state{providerIdle};
    int32_t index = 0;                          // 0 Read, 1 Shadow
    // The finished download's path as the results hand it to the engine: a copy
    // of the first decoder's, made once per open, freed with the decoders.
    char* downloadedPath = nullptr;
    // Set by the pair's open: a read that waits for its data (waitFrames) comes
    // back at once, so that the open gets the worker. The open step clears it.
    std::atomic<uint8_t> interruptWait{0};

    // Deletes every decoder and the array, and the download path copy.
    void deleteDecoders();
};

// Returns the slice's buffers to the pool and clears the four pointers. The
// buffers past the first decoderCount are always null, so every non-null one
// is the result's.
void releaseResultBuffers(pcmReadResult& result);

class threadedPcmProvider : public pcmProvider {
public:
    // index: 0 Read, 1 Shadow. pair: the owning pair in inline mode, null when a
    // worker serves the provider.
    threadedPcmProvider(int32_t index, threadedPcmProviderPair* pair);
    ~threadedPcmProvider() override;

    // 0 -> 1. A provider still committed (2) is signalled again, so that a
    // wake-up the worker missed is repaired; false then.
    bool request() override;
    // 1 -> 0.
    void cancel() override;
    // 1 -> 2, then wakes the worker.
    void commit() override;
    // Inline: runs the pair's step for this provider first. True in state 4.
    bool poll() override;
    // In state 4: the result's buffers go back to the pool, then 4 -> 5 when the
    // result says stalled, else 4 -> 0. Nothing in any other state (the result
    // then belongs to the worker, or was released already).
    void release() override;

    providerControl* control;  // owned
};

}  // namespace Quarrytone
