#pragma once
// What crosses between the player's engine and its sources.
//
// A pcmProviderPair opens one source for two pcmProviders: the Read provider
// streams ahead of the play position, the Shadow provider serves random-access
// fills (cached points, the slip timeline). Each provider answers one request at
// a time with one slice of interleaved 16-bit stereo frames in pool buffers, one
// buffer per stem.
//
// Threads: the engine calls open and close on the control thread while the
// player's open lock is held (no render step runs then); every other call comes
// from the render thread and never blocks (an inline pair excepted, which does
// its work inside those calls). Per render step the engine polls each provider,
// takes a ready result and releases it, then requests, fills the request and
// commits it (or cancels when nothing is to be read after all).

#include <climits>
#include <cstdint>

#include "kit/foundation/BufferSlice.h"
#include "kit/media/network/WebRequest.h"

namespace Quarrytone {


// Filled by the engine between a granted request() and commit().
struct pcmReadRequest {
    int32_t seekFrame;           // frame to seek to first; INT_MAX = read on
    int32_t frames;              // frames wanted; <= 0 = no read (seek or status only)
    int32_t hlsFailureLimit;
    int32_t hlsPrefetchSeconds;
    uint8_t hlsAutoSwitch;       // 0 or 1
    uint8_t reopenDecoders;      // reopen from the finished download before reading
    // Above 0: the engine needs this many of the frames for its next steps, so
    // a read whose data is still arriving waits for them in the worker (every
    // 30 ms) instead of coming back without them. 0: come back at once.
    int32_t waitFrames;
};

// Written by the provider, read by the engine after poll() returned true.
struct pcmReadResult {
    const char* downloadedPath;  // finished download of a remote source (the provider's copy)
    BufferSlice slice;           // startFrame 0, endFrame = frames, sourceFrames 0
    double durationMs;           // valid with durationChanged
    int32_t durationFrames;      // valid with durationChanged
    int32_t positionFrames;      // source position after the read (or seek)
    float bufferedStart;         // 0..1
    float bufferedEnd;           // 0..1
    int32_t downloadRate;
    uint8_t error;               // the source failed for good
    uint8_t durationChanged;
    uint8_t dataReady;           // the slice holds frames
    uint8_t stalled;             // the source stopped delivering before its end
    uint8_t buffering;           // the data is not there yet
    int32_t errorCode;           // with error or stalled: the status code of the failure
    // With error or stalled: the decoder's words for the failure (""
    // when it has none); see FileDecoder::failureCause.
    char failureCause[1024];
};

// The open parameters; the engine writes them into the pair before open().
struct pcmOpenParams {
    WebRequest* request;
    char* path;
    int32_t byteOffset;
    int32_t byteLength;
    int32_t hlsFailureLimit;
    int32_t hlsPrefetchSeconds;
    uint8_t isHls;
    uint8_t stems;
    uint8_t skipLeadingSilence;
    uint8_t measureTrailingSilence;
    uint8_t hlsLiveOffsetSeconds;
    uint8_t hlsAutoSwitch;
};

// The result of an open, valid once pollOpen() returned true.
struct pcmPairInfo {
    char stemNames[4][128];
    char stemColours[4][32];
    float compressorThreshold;
    float compressorInputGain;
    float compressorOutputGain;
    float compressorDryWet;
    float compressorRatio;
    float compressorAttack;
    float compressorRelease;
    float compressorHpCutoff;
    uint8_t compressorEnabled;
    float limiterRelease;
    float limiterThreshold;
    float limiterCeiling;
    uint8_t limiterEnabled;
    double leadingSilenceMs;
    double soundEndMs;
    double durationSeconds;
    float bufferedStart;
    float bufferedEnd;
    uint32_t sampleRate;
    uint32_t framesPerChunk;
    int32_t downloadRate;
    int32_t errorCode;           // 0 = opened, else a player status code
    // Why the open failed, when the code alone does not say ("" when it has
    // none); see FileDecoder::failureCause.
    char failureCause[1024];
    int32_t durationFrames;      // INT_MAX for a live stream
    uint8_t live;
    uint8_t stems;
};

class pcmProvider {
public:
    pcmReadResult result{};
    pcmReadRequest readRequest{};

    pcmProvider() { readRequest.seekFrame = INT_MAX; }
    pcmProvider(const pcmProvider&) = delete;
    pcmProvider& operator=(const pcmProvider&) = delete;
    virtual ~pcmProvider() = default;

    // Claims the provider for a new request; true when granted.
    virtual bool request() = 0;
    // Gives a granted, not yet committed claim back.
    virtual void cancel() = 0;
    // Hands the filled request over.
    virtual void commit() = 0;
    // True when a result is ready in `result`.
    virtual bool poll() = 0;
    // Returns the result's buffers to the pool and readies the provider.
    virtual void release() = 0;
};

class pcmProviderPair {
public:
    pcmOpenParams openParams{};
    pcmPairInfo info{};
    pcmProvider* readProvider = nullptr;    // owned
    pcmProvider* shadowProvider = nullptr;  // owned

    pcmProviderPair() = default;
    pcmProviderPair(const pcmProviderPair&) = delete;
    pcmProviderPair& operator=(const pcmProviderPair&) = delete;
    virtual ~pcmProviderPair() = default;

    // Starts an open with the parameters already in openParams; a null path closes.
    virtual void open(const char* path, WebRequest* request) = 0;
    // open(null, null).
    virtual void close() { open(nullptr, nullptr); }
    // True when no open is in progress; `info` then holds the result.
    virtual bool pollOpen() = 0;
    // Any thread. True while a thread of the pair has work in hand (an open, or
    // a committed read not finished yet); a pair without threads never has.
    virtual bool isBusy() const { return false; }
};

}  // namespace Quarrytone
