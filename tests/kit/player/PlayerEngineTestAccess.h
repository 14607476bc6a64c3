/*
 * A test-only bridge into a player's engine, built from static members that hold no state of their
 * own. Each one finds the engine again through the player's shared state and reads or writes one
 * engine field or calls one engine step directly. None of the engine's own bookkeeping runs around
 * these writes, so a test chooses both the state and the order of steps, for example setting a
 * window and a position before issuing a read request. Use it only while the engine is not
 * rendering on another thread.
 */
#pragma once
// Reaches the engine's private state in tests: positions, read sizes, the main
// list's window, the applied rates, the silent flag, the stem count and the
// cached slots. A test can also put its own provider pair in place of the
// stream pair (every path that is not raw PCM memory then opens through it).

#include <cstdint>
#include <cstring>

#include "kit/foundation/BufferPool.h"

#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/pcmProvider.h"
#include "kit/player/playerEngine.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/rateResampler.h"
#include "tests/kit/player/PlayerSharedStateTestAccess.h"

namespace Quarrytone {

struct playerEngineTestAccess {
    static playerEngine& engine(AdvancedAudioPlayer& player) {
        // Every member below goes through this lookup, so no reference to the engine is held
        // between calls.
        return *playerSharedStateTestAccess::shared(player).engine;
    }

    // The engine takes over `pair` and deletes the stream pair it had.
    static void setStreamPair(AdvancedAudioPlayer& player, pcmProviderPair* pair) {
        playerEngine& e = engine(player);
        // Only an active stream pair is redirected. When raw PCM memory providers are active, they
        // stay active, and the new pair serves only later opens. Redirecting before the delete
        // keeps `pair` from ever pointing at the freed stream pair.
        if (e.pair == e.streamPair) e.pair = pair;
        delete e.streamPair;
        e.streamPair = pair;
    }
    static pcmProviderPair* currentPair(AdvancedAudioPlayer& player) { return engine(player).pair; }
    static bool inlineProviders(AdvancedAudioPlayer& player) { return engine(player).inlineProviders; }
    static uint32_t bufferSeconds(AdvancedAudioPlayer& player) { return engine(player).bufferSeconds; }

    // Positions.
    static int32_t positionFrame(AdvancedAudioPlayer& player) { return engine(player).positionFrame; }
    static double exactPosition(AdvancedAudioPlayer& player) { return engine(player).exactPosition; }
    static int32_t rangeStart(AdvancedAudioPlayer& player) { return engine(player).rangeStart; }
    static int32_t rangeEnd(AdvancedAudioPlayer& player) { return engine(player).rangeEnd; }
    static int32_t durationFrames(AdvancedAudioPlayer& player) { return engine(player).durationFrames; }
    // Seeks as a jump command would (stretcher cleared, resamplers reset).
    static bool seek(AdvancedAudioPlayer& player, int32_t frame) {
        playerEngine& e = engine(player);
        // Returns whatever seekToFrame reports. Unlike setPositionFrame, this runs the engine's
        // own seek path.
        return e.seekToFrame(frame, false);
    }

    // The streaming steps on their own, and the state they read.
    static void takeReadResult(AdvancedAudioPlayer& player) { engine(player).takeReadResult(); }
    static void issueReadRequest(AdvancedAudioPlayer& player) { engine(player).issueReadRequest(); }
    // Only positionFrame changes; exactPosition and the main list are left as they were, so a test
    // can make them disagree on purpose.
    static void setPositionFrame(AdvancedAudioPlayer& player, int32_t frame) { engine(player).positionFrame = frame; }
    static void setReverse(AdvancedAudioPlayer& player, bool reverse) { engine(player).reverse = reverse; }
    // Writes the raw fraction without checking it against the loaded duration.
    static void setBufferedEnd(AdvancedAudioPlayer& player, float fraction) { engine(player).bufferedEnd = fraction; }
    static void setLooping(AdvancedAudioPlayer& player, bool looping) { engine(player).looping = looping; }
    // The main list becomes one run of `frames` silent frames at `start` (0 frames: empty).
    static void setWindow(AdvancedAudioPlayer& player, int32_t start, int32_t frames) {
        BufferSliceList& list = engine(player).mainList;
        list.clear();
        // A negative count is treated like zero: the list stays cleared and the window is empty.
        if (frames <= 0) return;
        float* buffer = BufferPool::acquire(static_cast<size_t>(frames) * 4);
        // Clears frames * 4 bytes, one 4-byte float per frame; for example, 1024 frames clear 4096
        // bytes.
        std::memset(buffer, 0, static_cast<size_t>(frames) * 4);
        // Only the first channel pointer is set. The slice covers source frames start to start +
        // frames, which is what windowStart and windowEnd then report.
        list.append(BufferSlice{{buffer, nullptr, nullptr, nullptr}, 0, frames, start, 0.0f});
        // This gives back the acquire made above once the slice is in the list.
        BufferPool::release(buffer);
    }

    // Read sizes.
    static int32_t readSize(AdvancedAudioPlayer& player) { return engine(player).readSize; }
    static int32_t minimumRead(AdvancedAudioPlayer& player) { return engine(player).minimumRead; }
    static int32_t jumpReadyFrames(AdvancedAudioPlayer& player) { return engine(player).jumpReadyFrames; }
    static int32_t minimumSlipRead(AdvancedAudioPlayer& player) { return engine(player).minimumSlipRead; }
    static int32_t chunkFrames(AdvancedAudioPlayer& player) { return engine(player).chunkFrames; }
    static double inverseDuration(AdvancedAudioPlayer& player) { return engine(player).inverseDuration; }

    // The main list's window of source frames.
    static const BufferSliceList& mainList(AdvancedAudioPlayer& player) { return engine(player).mainList; }
    // These three are derived from the main list, not stored separately, so they reflect any
    // setWindow or streaming step at once.
    static int32_t windowStart(AdvancedAudioPlayer& player) { return engine(player).mainList.startPosition(); }
    static int32_t windowEnd(AdvancedAudioPlayer& player) { return engine(player).mainList.endPosition(); }
    static int32_t windowFrames(AdvancedAudioPlayer& player) { return engine(player).mainList.lengthFrames(); }

    // Rates.
    static double stretchRate(AdvancedAudioPlayer& player) { return engine(player).stretchRate; }
    static double resamplerRate(AdvancedAudioPlayer& player) { return engine(player).resamplerRate; }
    static double appliedSpeed(AdvancedAudioPlayer& player) { return engine(player).appliedSpeed; }
    static double appliedBpm(AdvancedAudioPlayer& player) { return engine(player).appliedBpm; }
    static int32_t appliedPitchCents(AdvancedAudioPlayer& player) { return engine(player).appliedPitchCents; }
    static float rateRatio(AdvancedAudioPlayer& player) { return engine(player).rateRatio; }
    static float resamplerRatio(AdvancedAudioPlayer& player, int stem = 0) {
        // `stem` indexes the array directly with no range check, so callers keep it below
        // stemCount; heldLeft, heldRight and reopenPending follow the same rule.
        return engine(player).resamplers[stem]->ratio;
    }
    static float stretcherRate(AdvancedAudioPlayer& player) { return engine(player).stretcher->stretchRate; }
    static int32_t stretcherPitch(AdvancedAudioPlayer& player) { return engine(player).stretcher->pitchCents; }
    static float stretcherFormant(AdvancedAudioPlayer& player) { return engine(player).stretcher->formantAmount; }
    static uint32_t stretcherInputRate(AdvancedAudioPlayer& player) {
        return engine(player).stretcher->inputSampleRate;
    }
    static double minimumStretchRate(AdvancedAudioPlayer& player) { return engine(player).minimumStretchRate; }
    static double maximumStretchRate(AdvancedAudioPlayer& player) { return engine(player).maximumStretchRate; }

    // Flags.
    static bool silent(AdvancedAudioPlayer& player) { return engine(player).silent; }
    static bool playing(AdvancedAudioPlayer& player) { return engine(player).playing; }
    static int32_t stemCount(AdvancedAudioPlayer& player) { return engine(player).stemCount; }
    static uint32_t clock(AdvancedAudioPlayer& player) { return engine(player).clock; }
    static float heldLeft(AdvancedAudioPlayer& player, int stem = 0) { return engine(player).heldLeft[stem]; }
    static float heldRight(AdvancedAudioPlayer& player, int stem = 0) { return engine(player).heldRight[stem]; }
    static bool reopenPending(AdvancedAudioPlayer& player, int provider) {
        return engine(player).reopenPending[provider];
    }

    // Cached slots.
    static int32_t slotCount(AdvancedAudioPlayer& player) { return engine(player).slotCount; }
    static int32_t requestNodeCount(AdvancedAudioPlayer& player) { return engine(player).requestNodeCount; }
    static const BufferSliceList& slot(AdvancedAudioPlayer& player, int32_t index) {
        // Dereferences the slot's list pointer as it stands; `index` must be below slotCount.
        return *engine(player).slotLists[index];
    }
    static uint8_t slotId(AdvancedAudioPlayer& player, int32_t index) { return engine(player).slotIds[index]; }
    static uint32_t slotStamp(AdvancedAudioPlayer& player, int32_t index) {
        return engine(player).slotStamps[index];
    }

    // Stems mastering.
    static float baseCompressorThreshold(AdvancedAudioPlayer& player) {
        // The base values are kept separately from the compressor and limiter objects returned
        // below, which may be null when no mastering chain exists.
        return engine(player).baseCompressorThreshold;
    }
    static float baseLimiterThreshold(AdvancedAudioPlayer& player) { return engine(player).baseLimiterThreshold; }
    static float baseLimiterCeiling(AdvancedAudioPlayer& player) { return engine(player).baseLimiterCeiling; }
    static Compressor* compressor(AdvancedAudioPlayer& player) { return engine(player).compressor; }
    static Limiter* limiter(AdvancedAudioPlayer& player) { return engine(player).limiter; }
};

}  // namespace Quarrytone
