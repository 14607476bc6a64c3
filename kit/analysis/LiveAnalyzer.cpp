#include "kit/analysis/LiveAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/analysis/LiveAnalyzerInternal.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

namespace {

using Ring = LiveAnalyzerRing;

constexpr int32_t analysedBuffers = 15;  // 30 seconds
constexpr int32_t feedPieceFrames = 1024;

bool validRate(unsigned rate) { return rate >= LiveAnalyzer::minimumRate && rate <= LiveAnalyzer::maximumRate; }

void callHook(Ring& ring, LiveAnalyzerHookPoint point) {
    if (LiveAnalyzerHook hook = ring.hook.load(std::memory_order_acquire))
        hook(ring.hookContext.load(std::memory_order_acquire), point);
}

void freeBuffers(Ring& ring) {
    for (float*& buffer : ring.buffers) {
        std::free(buffer);
        buffer = nullptr;
    }
    ring.framesPerBuffer.store(0, std::memory_order_relaxed);
}

// Two seconds of interleaved stereo per buffer; false (and no buffer) when
// memory runs out.
bool allocateBuffers(Ring& ring, unsigned rate) {
    const std::size_t frames = 2 * std::size_t(rate);
    for (float*& buffer : ring.buffers) {
        buffer = static_cast<float*>(std::aligned_alloc(16, (frames * 2 * sizeof(float) + 15) & ~std::size_t(15)));
        if (buffer == nullptr) {
            freeBuffers(ring);
            return false;
        }
    }
    ring.framesPerBuffer.store(static_cast<uint32_t>(frames), std::memory_order_relaxed);
    return true;
}

void releaseRing(Ring* ring) {
    if (ring->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    freeBuffers(*ring);
    delete ring;
}

// Thread: the buffers for the rate of state `seen`; ready only if the state is
// still `seen` afterwards.
void rebuild(Ring& ring, uint64_t seen) {
    callHook(ring, LiveAnalyzerHookPoint::RebuildStarted);
    const unsigned rate = Ring::rateOf(seen);
    if (!validRate(rate)) return;
    freeBuffers(ring);
    if (ring.failNextRebuild.exchange(false) || !allocateBuffers(ring, rate)) return;
    for (auto& fill : ring.fills) fill.store(0, std::memory_order_relaxed);
    ring.writeIndex.store(0, std::memory_order_relaxed);
    ring.owner->silence = true;
    uint64_t expected = seen;
    ring.state.compare_exchange_strong(expected, seen | Ring::readyBit, std::memory_order_acq_rel);
    ring.rebuildsFinished.fetch_add(1, std::memory_order_release);
}

// Thread: a negative currentBpm asks for a fresh start.
void reset(Ring& ring, float request) {
    ring.resetRequested.store(true, std::memory_order_release);
    ring.state.fetch_add(Ring::generationStep, std::memory_order_acq_rel);
    LiveAnalyzer& owner = *ring.owner;
    owner.currentBpm.writeBack(request, 0.0f);
    owner.currentKey = -1;
    owner.silence = true;
    ring.resetsFinished.fetch_add(1, std::memory_order_release);
}

// Thread: the hint for an analysis of `generation`, with `bpm` the published
// tempo. A tempo is fed back only once two analyses since the last clear agree
// on it: a first estimate rests on as little as two seconds, and the hint would
// hold a wrong one for as long as the music lasts.
float tempoHint(Ring& ring, uint32_t generation, float bpm) {
    if (ring.earlierBufferRule.load(std::memory_order_relaxed)) return bpm;
    if (generation != ring.tempoGeneration) {
        ring.tempoGeneration = generation;
        ring.tempoBefore = ring.tempoLatest = 0.0f;
    }
    return publishedTemposAgree(ring.tempoBefore, ring.tempoLatest) ? bpm : 0.0f;
}

// Thread: a TrackAnalyzer over the fifteen buffers before the one being
// written, oldest first; then the publish. `bpm` is the tempo published when
// the round began.
void analyse(Ring& ring, uint64_t seen, float bpm) {
    const uint32_t generation = Ring::generationOf(seen);
    const float hint = tempoHint(ring, generation, bpm);
    ring.hintGiven.store(hint, std::memory_order_relaxed);
    callHook(ring, LiveAnalyzerHookPoint::AnalysisStarted);
    float tempo = 0.0f;
    int32_t key = -1;
    {
        TrackAnalyzer analyzer(Ring::rateOf(seen), 30);
        const uint32_t capacity = ring.framesPerBuffer.load(std::memory_order_relaxed);
        const int32_t writing = ring.writeIndex.load(std::memory_order_seq_cst);
        for (int32_t k = 0; k < analysedBuffers; ++k) {
            const int32_t b = (writing + 5 + k) % Ring::bufferCount;
            // Mark, then make sure the audio side is not in this buffer: it
            // checks the mark after announcing a move, so one of the two sees
            // the other.
            ring.readerMarks[b].store(1, std::memory_order_seq_cst);
            if (ring.writeIndex.load(std::memory_order_seq_cst) != b) {
                callHook(ring, LiveAnalyzerHookPoint::BufferMarked);
                const int32_t fill = std::min<int32_t>(ring.fills[b].load(std::memory_order_acquire),
                                                       static_cast<int32_t>(capacity));
                const float* samples = ring.buffers[b];
                for (int32_t done = 0; done < fill; done += feedPieceFrames) {
                    const int32_t piece = std::min(feedPieceFrames, fill - done);
                    analyzer.process(samples + 2 * static_cast<std::size_t>(done), piece, -1);
                }
            }
            ring.readerMarks[b].store(0, std::memory_order_release);
        }
        callHook(ring, LiveAnalyzerHookPoint::AnalysisFed);
        analyzer.computeResults(60.0f, 200.0f, 0.0f, hint, false, 0.0f, false, false, true);
        tempo = analyzer.tempoBpm;
        key = analyzer.dominantKey;
    }
    callHook(ring, LiveAnalyzerHookPoint::BeforePublish);

    LiveAnalyzer& owner = *ring.owner;
    const auto generationNow = [&ring] { return Ring::generationOf(ring.state.load(std::memory_order_seq_cst)); };
    if (!owner.silence && generationNow() == generation) {
        const float rounded = roundPublishedBpm(tempo);
        // From the value read at the start only: an owner's reset request
        // written meanwhile stays.
        const bool published = owner.currentBpm.writeBack(bpm, rounded) ||
                               (std::memcmp(&bpm, &rounded, sizeof rounded) == 0 && owner.currentBpm == rounded);
        if (published) {
            owner.currentKey = key >= 0 && key <= 23 ? key : -1;
            ring.tempoBefore = ring.tempoLatest;
            ring.tempoLatest = rounded;
            // A clear that raced the publish withdraws it.
            fullMemoryFence();
            if (generationNow() != generation) {
                owner.currentBpm.writeBack(rounded, 0.0f);
                owner.currentKey = -1;
            }
        }
    }
    ring.analysesFinished.fetch_add(1, std::memory_order_release);
}

}  // namespace

float roundPublishedBpm(float tempo) { return std::round(tempo * 10.0f) * 0.1f; }

bool publishedTemposAgree(float before, float latest) {
    return before > 0.0f && latest > 0.0f && std::fabs(latest - before) < 2.0f;
}

int liveAnalyzerThread(void* parameter) {
    Ring& ring = *static_cast<Ring*>(parameter);
    setCurrentThreadName("liveAnalyzer");
    setCurrentThreadBackground();
    while (!ring.stopRequested.load(std::memory_order_acquire)) {
        ring.wakeEvent.wait();
        if (ring.stopRequested.load(std::memory_order_acquire)) break;
        // Every wake-up given so far is answered by this round.
        const uint32_t answered = ring.wakesGiven.load(std::memory_order_relaxed);
        const uint64_t seen = ring.state.load(std::memory_order_acquire);
        const float bpm = ring.owner->currentBpm;
        if (!Ring::isReady(seen)) {
            rebuild(ring, seen);
        } else if (bpm < 0.0f) {
            reset(ring, bpm);
        } else {
            analyse(ring, seen, bpm);
        }
        ring.wakesHandled.store(answered, std::memory_order_release);
    }
    // From here on the owner may be gone.
    ring.threadDone.set();
    releaseRing(&ring);
    return endKitThread();
}

LiveAnalyzer::LiveAnalyzer(unsigned rate) : samplerate(rate), ringSamplerate(rate) {
    ring = new (std::nothrow) Ring();
    if (ring == nullptr) std::abort();
    ring->owner = this;
    const bool usable = validRate(rate);
    if (usable && !allocateBuffers(*ring, rate)) std::abort();
    ring->state.store(Ring::make(0, usable ? rate : 0, usable), std::memory_order_relaxed);
    ring->references.store(2, std::memory_order_relaxed);
    threadRunning = startKitThread(liveAnalyzerThread, ring);
    if (!threadRunning) ring->references.store(1, std::memory_order_relaxed);
}

LiveAnalyzer::~LiveAnalyzer() {
    stop();
    if (threadRunning) ring->threadDone.wait();
    releaseRing(ring);
}

void LiveAnalyzer::stop() {
    if (!ring->stopRequested.exchange(true, std::memory_order_acq_rel)) ring->wakeEvent.set();
}

void LiveAnalyzer::requestWake() {
    // Never wait for the event's lock here: a wake that cannot be given now is
    // given with a later block.
    if (!wakePending) ring->wakesGiven.fetch_add(1, std::memory_order_relaxed);
    wakePending = !ring->wakeEvent.trySet();
}

void LiveAnalyzer::changeRate(unsigned rate) {
    ringSamplerate = rate;
    warmupFrames = rate;
    wakePending = false;
    writeBuffer = 0;
    writeFill = 0;
    deepSilenceFrames = 0;
    silenceFrames = 0;
    uint64_t seen = ring->state.load(std::memory_order_relaxed);
    while (!ring->state.compare_exchange_weak(
        seen, Ring::make(Ring::generationOf(seen) + 1, validRate(rate) ? rate : 0, false),
        std::memory_order_acq_rel)) {
    }
    currentBpm = 0.0f;
    currentKey = -1;
    silence = true;
}

void LiveAnalyzer::clearRing() {
    for (auto& fill : ring->fills) fill.store(0, std::memory_order_relaxed);
    writeBuffer = 0;
    writeFill = 0;
    ring->writeIndex.store(0, std::memory_order_seq_cst);
}

void LiveAnalyzer::process(const float* input, unsigned numberOfFrames) {
    if (!threadRunning || ring->stopRequested.load(std::memory_order_relaxed)) return;
    if (wakePending) requestWake();
    const unsigned rate = samplerate;
    if (rate != ringSamplerate) {
        changeRate(rate);  // the block is dropped
        return;
    }
    if (!validRate(rate) || input == nullptr || numberOfFrames == 0) return;
    const std::size_t piece = 2 * std::size_t(rate);
    for (std::size_t done = 0; done < numberOfFrames; done += piece) {
        const auto frames = static_cast<uint32_t>(std::min<std::size_t>(piece, numberOfFrames - done));
        processPiece(input + 2 * done, frames, rate);
    }
}

void LiveAnalyzer::processPiece(const float* input, uint32_t frames, unsigned rate) {
    const uint64_t state = ring->state.load(std::memory_order_acquire);
    if (!Ring::isReady(state)) {
        // Warm-up after a rate change: a second is dropped, then the thread
        // rebuilds the ring.
        if (warmupFrames > 0) {
            warmupFrames -= frames;
            if (warmupFrames <= 0) requestWake();
        }
        return;
    }

    const float peak = peakAbs(input, 2 * frames);
    const float level = peak == 0.0f ? -1000.0f : 20.0f * std::log10(peak);
    if (level < -48.0f) {
        if (!silence && silenceFrames < 8 * uint64_t(rate)) {
            silenceFrames += frames;
            deepSilenceFrames = level < -96.0f ? deepSilenceFrames + frames : 0;
            if (deepSilenceFrames >= rate || silenceFrames >= 8 * uint64_t(rate)) {
                ring->state.fetch_add(Ring::generationStep, std::memory_order_acq_rel);
                clearRing();
                currentBpm = 0.0f;
                currentKey = -1;
                silence = true;
            }
        }
        if (silence) return;
    } else {
        silence = false;
        deepSilenceFrames = 0;
        silenceFrames = 0;
    }

    if (ring->resetRequested.exchange(false, std::memory_order_acq_rel)) clearRing();
    const uint32_t capacity =
        std::min<uint32_t>(2 * rate, ring->framesPerBuffer.load(std::memory_order_relaxed));
    // A block that does not fit first fills the buffer to exactly two seconds
    // (300 points, whatever the block size), and its rest starts the next one.
    const uint32_t room = capacity - std::min<uint32_t>(static_cast<uint32_t>(writeFill), capacity);
    if (frames > room) {
        if (room > 0 && frames <= capacity && !ring->earlierBufferRule.load(std::memory_order_relaxed)) {
            if (!store(input, room)) return;
            input += 2 * std::size_t(room);
            frames -= room;
        }
        // A buffer an analysis is reading is never written, nor moved into:
        // the block is dropped instead. The move is announced before the mark
        // is checked, and an analysis checks the announcement after marking,
        // so one of the two always sees the other.
        const int32_t next = (writeBuffer + 1) % Ring::bufferCount;
        ring->writeIndex.store(next, std::memory_order_seq_cst);
        if (ring->readerMarks[next].load(std::memory_order_seq_cst) != 0) {
            ring->writeIndex.store(writeBuffer, std::memory_order_seq_cst);
            ring->droppedBlocks.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        writeBuffer = next;
        writeFill = 0;
        ring->fills[writeBuffer].store(0, std::memory_order_relaxed);
        requestWake();
    }
    if (frames > capacity) {
        ring->droppedBlocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    store(input, frames);
}

bool LiveAnalyzer::store(const float* input, uint32_t frames) {
    if (ring->readerMarks[writeBuffer].load(std::memory_order_seq_cst) != 0) {
        ring->droppedBlocks.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::memcpy(ring->buffers[writeBuffer] + 2 * std::size_t(writeFill), input, 2 * std::size_t(frames) * sizeof(float));
    writeFill += static_cast<int32_t>(frames);
    ring->fills[writeBuffer].store(writeFill, std::memory_order_release);
    return true;
}

}  // namespace Quarrytone
