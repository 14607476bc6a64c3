#pragma once
// The provider pair for files, memory objects, URLs and HLS streams.
//
// Each provider is served by a worker thread of its own: "AudioPlayer Read"
// (highest priority) decodes ahead of the play position, "AudioPlayer Shadow"
// (above normal) serves the random-access reads. The engine posts requests and
// picks up results through the providers' state words and never waits on a
// worker. In inline mode (a player without read-ahead buffer) no thread is
// started and the same steps run inside the engine's own calls.
//
// Open states (openState):
//   0   no open in progress; `info` holds the last result
//   10  open claimed: the caller takes its copies of the path and parameters
//   11  open requested: waiting for the Read step
//   12  the Read provider's decoders are opening
//   13  Shadow open requested
//   14  the Shadow provider's decoders are opening
// A failed Read open, and every stream open, go from 12 straight to 0.
//
// Threads: open and close run on a control thread while the player's open lock
// keeps render steps out; pollOpen and the providers' calls run on the render
// thread; the destructor runs on the thread that deletes the player. The steps
// read a private copy of `openParams` taken by open, so the engine may write
// the public record at any time.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kit/player/pcmProvider.h"

namespace Quarrytone {

class threadedPcmProvider;

class threadedPcmProviderPair : public pcmProviderPair {
public:
    // What an open reports when the source opened but delivered no format.
    static constexpr int32_t kUnknownFormat = 1005;
    // What every open reports when a worker thread could not be started.
    static constexpr int32_t kOutOfMemory = 1000;

    // inlineMode: no worker threads; the steps run inside the engine's calls.
    explicit threadedPcmProviderPair(bool inlineMode);
    // Stops the workers (an open that is retrying ends within one of its 100 ms
    // waits) and waits for both to leave; then frees the providers.
    ~threadedPcmProviderPair() override;

    // Waits until no open is in progress (inline: runs the steps meanwhile),
    // takes copies of path and openParams and hands the open to the Read step.
    // A null path closes. A request template is cloned (addressed to the path)
    // and kept until the next open or the pair's destruction.
    void open(const char* path, WebRequest* request) override;
    // Inline: runs the Read step, then the Shadow step. True when no open is in
    // progress.
    bool pollOpen() override;

    // One unit of work of each worker: an open that is due, else the provider's
    // committed read.
    void readStep();
    void shadowStep();

    bool isInline() const { return inlineMode; }

    // Any thread. True while a worker has work in hand for this pair: an open in
    // progress, or a provider's committed read that is not finished yet. Always
    // false inline, where the work runs inside the engine's own calls.
    bool isBusy() const override;

private:
    friend struct threadedPcmProviderPairTestAccess;
    friend int audioPlayerReadThread(void* parameter);
    friend int audioPlayerShadowThread(void* parameter);

    threadedPcmProvider* readThreaded() const;
    threadedPcmProvider* shadowThreaded() const;
    // Ends the open claimed by `open` at once with `errorCode`.
    void failOpen(int32_t errorCode);
    // A worker's life: priority and name, then steps until the pair stops.
    static int runWorker(threadedPcmProviderPair* pair, int32_t index);

    std::atomic<int32_t> runningThreads{0};   // workers started and not yet gone
    std::atomic<int32_t> openState{0};
    std::atomic<uint8_t> stop{0};             // set by the destructor only
    bool inlineMode;
    bool workersMissing = false;              // a worker could not be started
    pcmOpenParams activeParams{};             // the open's own copy of openParams
    std::atomic<uint64_t> workerThreadIds[2] = {};  // kernel ids, 0 until a worker runs
    std::atomic<pthread_t> workerThreads[2] = {};   // their handles (CPU clocks), set with the ids
};

// The worker procedures (kit threads), given the pair.
int audioPlayerReadThread(void* parameter);
int audioPlayerShadowThread(void* parameter);

}  // namespace Quarrytone
