#pragma once
// The ring a LiveAnalyzer shares with its thread (LiveAnalyzer.h).
//
// `state` packs the ring's readiness, the rate the buffers are (to be) sized
// for and a generation: ready in bit 0, the rate in bits 1..31 (0 for a rate
// outside the valid range), the generation in bits 32..63. The audio side
// raises the generation on a rate change and on a silence clear, the thread on
// a reset; the thread sets `ready` only by compare-exchange from the state it
// rebuilt for, so a rebuild for a stale rate never becomes ready. A publish
// happens only when the generation is the one its analysis began with.

#include <atomic>
#include <cstdint>

#include "kit/foundation/Platform.h"

namespace Quarrytone {

class LiveAnalyzer;

// Named points of the thread, for tests that hold it there.
enum class LiveAnalyzerHookPoint {
    RebuildStarted,     // a rebuild read the state, before freeing the buffers
    AnalysisStarted,    // an analysis read the state and the tempo hint
    BufferMarked,       // an analysis marked a buffer it is about to read
    AnalysisFed,        // the buffers were read, before computing the results
    BeforePublish,      // results computed, before publishing them
};
using LiveAnalyzerHook = void (*)(void* context, LiveAnalyzerHookPoint point);

struct LiveAnalyzerRing {
    static constexpr int32_t bufferCount = 20;

    Event wakeEvent;                 // auto-reset: wakes the thread
    Event threadDone{true, false};   // manual: the thread has let go of the owner
    LiveAnalyzer* owner = nullptr;
    float* buffers[bufferCount] = {};
    std::atomic<int32_t> fills[bufferCount] = {};
    std::atomic<int32_t> readerMarks[bufferCount] = {};
    std::atomic<int32_t> writeIndex{0};
    std::atomic<uint32_t> framesPerBuffer{0};  // what each buffer really holds
    std::atomic<uint64_t> state{0};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> resetRequested{false};   // handed to the audio side
    std::atomic<int32_t> references{1};

    // The thread's own: the last two tempos published since the generation
    // `tempoGeneration` began, latest last (0 = none).
    uint32_t tempoGeneration = 0;
    float tempoBefore = 0.0f;
    float tempoLatest = 0.0f;

    // Counters and hooks for tests.
    std::atomic<uint32_t> analysesFinished{0};
    std::atomic<uint32_t> rebuildsFinished{0};
    std::atomic<uint32_t> resetsFinished{0};
    std::atomic<uint32_t> droppedBlocks{0};
    std::atomic<uint32_t> wakesGiven{0};    // wake-ups the audio side gave (or is giving)
    std::atomic<uint32_t> wakesHandled{0};  // wakesGiven as of the last round the thread finished
    std::atomic<bool> failNextRebuild{false};
    // The rule before whole buffers and confirmed hints: a block that does not
    // fit starts the next buffer, and every published tempo is the next
    // analysis's hint.
    std::atomic<bool> earlierBufferRule{false};
    std::atomic<float> hintGiven{0.0f};  // the tempo hint of the latest analysis
    std::atomic<LiveAnalyzerHook> hook{nullptr};
    std::atomic<void*> hookContext{nullptr};

    static constexpr uint64_t readyBit = 1;
    static constexpr uint64_t generationStep = uint64_t(1) << 32;
    static bool isReady(uint64_t s) { return (s & readyBit) != 0; }
    static unsigned rateOf(uint64_t s) { return static_cast<unsigned>((s >> 1) & 0x7fffffffu); }
    static uint32_t generationOf(uint64_t s) { return static_cast<uint32_t>(s >> 32); }
    static uint64_t make(uint32_t generation, unsigned rate, bool ready) {
        return (uint64_t(generation) << 32) | (uint64_t(rate & 0x7fffffffu) << 1) | (ready ? readyBit : 0);
    }
};

}  // namespace Quarrytone
