#pragma once
// The provider pair for raw 16-bit stereo PCM held in a MemoryAudio
// ("memory://raw_pcm_16.<address>").
//
// Everything happens on the engine's thread: an open completes inside the call,
// and a provider performs its committed read inside poll(), copying frames from
// the object's blocks into one pool buffer. The object may keep growing while it
// plays; frames that are not there yet are asked for again.
//
// The Read provider's reader owns the cursor on the object; the Shadow provider's
// reader borrows it, so both read one object with positions of their own.

#include <cstdint>

#include "kit/player/pcmProvider.h"

namespace Quarrytone {

struct MemoryAudio;
class MemoryAudioCursor;
class RawPcmReader;

class memoryPcmProvider : public pcmProvider {
public:
    // With a cursor the provider's reader borrows it, else it owns one.
    explicit memoryPcmProvider(MemoryAudioCursor* sharedCursor);
    ~memoryPcmProvider() override;

    bool request() override { return true; }
    void cancel() override { pending = 0; }
    void commit() override { pending = 1; }
    // Performs the committed read; stays pending (each poll repeats it) until
    // the next cancel.
    bool poll() override;
    void release() override;

    RawPcmReader* reader;
    uint8_t pending = 0;
};

class memoryPcmProviderPair : public pcmProviderPair {
public:
    // 20 characters, compared without regard to case.
    static constexpr const char* kUrlPrefix = "memory://raw_pcm_16.";
    static constexpr int32_t kFramesPerChunk = 4096;
    // A complete object shorter than this is refused.
    static constexpr int32_t kShortestSource = 512;

    memoryPcmProviderPair();
    ~memoryPcmProviderPair() override;

    // Completes at once; the request template is not used. Errors: 1001 for a
    // path that is not a live raw PCM object at 8192..384000 Hz, 2000 for a
    // complete object under 512 frames.
    void open(const char* path, WebRequest* request) override;
    bool pollOpen() override { return true; }

    // A reference on the live raw PCM object a path names (null for anything
    // else), and its release, which frees the object when it was the last one.
    // Lets a source be closed and opened again without being freed in between.
    static MemoryAudio* retainObject(const char* path);
    static void releaseObject(MemoryAudio* object);

private:
    memoryPcmProvider* readMemory();
    memoryPcmProvider* shadowMemory();
};

}  // namespace Quarrytone
