#pragma once
// LiveAnalyzer: the tempo and key of a live signal.
//
// `process` runs on the audio thread: it drops silence and stores the signal
// in a ring of twenty two-second buffers, and never blocks, allocates or waits.
// A kit thread, "liveAnalyzer", at background priority, runs a TrackAnalyzer
// over the last 30 seconds of the ring each time a buffer completes (wake-ups
// during an analysis merge into one) and publishes the tempo, rounded to 0.1
// BPM, and the key index.
//
// Whatever the host's block size, each buffer holds exactly two seconds (300
// points) when it completes: the block that does not fit fills it to the frame
// and starts the next buffer with its rest.
//
// Tempo hint: an analysis searches again around the published tempo (the
// TrackAnalyzer's hint) only once the last two analyses since the ring was last
// cleared published tempos less than 2 BPM apart (publishedTemposAgree); until
// then it goes without a hint, so a first estimate from two seconds of audio
// cannot hold the tempo.
//
// Silence: a block below -48 dBFS peak is dropped while the analyzer is silent
// (at first, and after a rate change); a block at -48 dBFS or louder ends the
// silence, and from then on every block is stored. One second of blocks below
// -96 dBFS, or eight seconds below -48 dBFS, clear the ring and the results and
// make the analyzer silent again. Results are published only while not silent.
//
// Fields the owner reads and writes at any time (relaxed atomics):
// - currentBpm: the published tempo, 0 = none. Writing a negative value asks
//   the thread to start over: at its next wake-up it clears the ring and the
//   results (0, -1, silent). A request is never lost to a publish.
// - currentKey: the key index 0..23 (KeyDetection.h), -1 = none.
// - silence: true while the input counts as silent.
// - samplerate: the input's rate. A change clears the results at once, drops
//   the next second of audio while the thread rebuilds the ring, and leaves the
//   analyzer silent. A rate outside 150..384000 Hz stores and publishes nothing
//   until a valid rate arrives.
//
// Blocks of any length are accepted (a long block counts as consecutive blocks
// of at most two seconds).
//
// The thread meets the audio side through atomics only. Buffers being read by
// an analysis are marked; the audio side never writes a marked buffer, and
// drops (and counts) a block rather than wait for it. The ring is shared, and
// freed by whichever side lets go of it last. `stop` (any thread, any number of
// times) ends the thread after the analysis that may be running; `process`
// after it does nothing. The destructor stops the thread and waits for it to
// let go of this object (at most one analysis). When the thread cannot be
// started the analyzer stays inert.

#include <cstdint>

#include "kit/foundation/Param.h"

namespace Quarrytone {

struct LiveAnalyzerRing;

class LiveAnalyzer {
public:
    explicit LiveAnalyzer(unsigned samplerate);
    ~LiveAnalyzer();
    LiveAnalyzer(const LiveAnalyzer&) = delete;
    LiveAnalyzer& operator=(const LiveAnalyzer&) = delete;

    Param<float> currentBpm{0.0f};
    Param<int32_t> currentKey{-1};
    Param<bool> silence{true};
    Param<unsigned> samplerate;

    // Interleaved stereo from the audio thread.
    void process(const float* input, unsigned numberOfFrames);
    void stop();

    static constexpr unsigned minimumRate = 150;
    static constexpr unsigned maximumRate = 384000;
    static constexpr int32_t bufferCount = 20;

private:
    friend struct LiveAnalyzerTestAccess;

    void changeRate(unsigned rate);
    void processPiece(const float* input, uint32_t frames, unsigned rate);
    // Appends to the buffer being written; false (the frames dropped) while an
    // analysis reads it.
    bool store(const float* input, uint32_t frames);
    void clearRing();
    void requestWake();

    LiveAnalyzerRing* ring;
    bool threadRunning = false;

    // Audio-thread state.
    unsigned ringSamplerate;
    int64_t warmupFrames = 0;
    bool wakePending = false;
    int32_t writeBuffer = 0;   // buffer being written
    int32_t writeFill = 0;     // frames in it
    uint64_t deepSilenceFrames = 0;
    uint64_t silenceFrames = 0;
};

// Tempo as published: rounded to 0.1 BPM, halves away from zero.
float roundPublishedBpm(float tempo);

// Whether two consecutive published tempos agree: both found, and less than
// 2 BPM apart (the reach of the hint's own search). Only then is the latest the
// next analysis's tempo hint.
bool publishedTemposAgree(float before, float latest);

// The thread procedure; its parameter is the ring.
int liveAnalyzerThread(void* parameter);

}  // namespace Quarrytone
