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
        return *playerSharedStateTestAccess::shared(player).engine;
    }

    // The engine takes over `pair` and deletes the stream pair it had.
    static void setStreamPair(AdvancedAudioPlayer& player, pcmProviderPair* pair) {
        playerEngine& e = engine(player);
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
        return e.seekToFrame(frame, false);
    }

    // The streaming steps on their own, and the state they read.
    static void takeReadResult(AdvancedAudioPlayer& player) { engine(player).takeReadResult(); }
    static void issueReadRequest(AdvancedAudioPlayer& player) { engine(player).issueReadRequest(); }
    static void setPositionFrame(AdvancedAudioPlayer& player, int32_t frame) { engine(player).positionFrame = frame; }
    static void setReverse(AdvancedAudioPlayer& player, bool reverse) { engine(player).reverse = reverse; }
    static void setBufferedEnd(AdvancedAudioPlayer& player, float fraction) { engine(player).bufferedEnd = fraction; }
    static void setLooping(AdvancedAudioPlayer& player, bool looping) { engine(player).looping = looping; }
    // The main list becomes one run of `frames` silent frames at `start` (0 frames: empty).
    static void setWindow(AdvancedAudioPlayer& player, int32_t start, int32_t frames) {
        BufferSliceList& list = engine(player).mainList;
        list.clear();
        if (frames <= 0) return;
        float* buffer = BufferPool::acquire(static_cast<size_t>(frames) * 4);
        std::memset(buffer, 0, static_cast<size_t>(frames) * 4);
        list.append(BufferSlice{{buffer, nullptr, nullptr, nullptr}, 0, frames, start, 0.0f});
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
        return *engine(player).slotLists[index];
    }
    static uint8_t slotId(AdvancedAudioPlayer& player, int32_t index) { return engine(player).slotIds[index]; }
    static uint32_t slotStamp(AdvancedAudioPlayer& player, int32_t index) {
        return engine(player).slotStamps[index];
    }

    // ---- Cached points, jumps, loops and deferred commands -------------------------
    static int32_t queueLength(AdvancedAudioPlayer& player) { return engine(player).queueLength(); }
    // The queued requests from the head: start frame, notify frame, id.
    struct QueuedRequest {
        int32_t startFrame;
        int32_t notifyFrame;
        uint8_t id;
        bool inFlight;
    };
    static QueuedRequest queued(AdvancedAudioPlayer& player, int32_t index) {
        playerEngine& e = engine(player);
        auto* node = e.queueHead;
        for (int32_t i = 0; i < index && node != nullptr; ++i) node = node->next;
        if (node == nullptr) return QueuedRequest{INT32_MIN, INT32_MIN, 0, false};
        return QueuedRequest{node->startFrame, node->notifyFrame, node->id, node == e.inFlight};
    }
    static bool requestInFlight(AdvancedAudioPlayer& player) { return engine(player).inFlight != nullptr; }
    // The slot holding `id`, or -1.
    static int32_t slotWithId(AdvancedAudioPlayer& player, uint8_t id) {
        playerEngine& e = engine(player);
        for (int32_t i = 0; i < e.slotCount; ++i) {
            if (e.slotIds[i] == id) return i;
        }
        return -1;
    }
    static bool deferredJumpPending(AdvancedAudioPlayer& player) { return engine(player).deferredJumpPending; }
    static int32_t deferredTarget(AdvancedAudioPlayer& player) { return engine(player).deferredTarget; }
    static bool deferredCommand(AdvancedAudioPlayer& player) { return engine(player).deferredCommand; }
    static double deferredRunFrame(AdvancedAudioPlayer& player) { return engine(player).deferredRunFrame; }
    static bool pendingLoop(AdvancedAudioPlayer& player) { return engine(player).pendingLoop; }
    static bool looping(AdvancedAudioPlayer& player) { return engine(player).looping; }
    static uint32_t loopRepetitions(AdvancedAudioPlayer& player) { return engine(player).loopRepetitions; }
    static bool heldJumpNotice(AdvancedAudioPlayer& player) { return engine(player).heldJumpNotice; }
    static void setClock(AdvancedAudioPlayer& player, uint32_t clock) { engine(player).clock = clock; }
    // Posts a command as the engine posts its own (a full ring does not count it).
    template <typename Payload>
    static bool postAsEngine(AdvancedAudioPlayer& player, const Payload& payload) {
        playerCommandCopy copy;
        copy.set(payload);
        return playerSharedStateTestAccess::shared(player).postFromEngine(copy);
    }
    // Posts a raw command as any sender would, past the control calls' checks.
    template <typename Payload>
    static bool postRaw(AdvancedAudioPlayer& player, const Payload& payload) {
        playerCommand* slot = playerSharedStateTestAccess::shared(player).claimCommand();
        if (slot == nullptr) return false;
        slot->publish(payload);
        return true;
    }

    // ---- Start and sync -----------------------------------------------------------
    static uint8_t startState(AdvancedAudioPlayer& player) { return engine(player).startState; }
    static int32_t silenceFrames(AdvancedAudioPlayer& player) { return engine(player).silenceFrames; }
    static int32_t startFromFrame(AdvancedAudioPlayer& player) { return engine(player).startFromFrame; }
    // The frame syncedStartFrame gives for these follow values (and its ms
    // difference), from the engine's present state.
    static int32_t syncedStartFrame(AdvancedAudioPlayer& player, double msSinceBeat, double beatMs, double quantum,
                                    double phase, double& difference, int32_t lower = INT32_MAX,
                                    int32_t upper = INT32_MAX, int32_t base = INT32_MAX, bool ownQuantum = false) {
        return engine(player).syncedStartFrame(msSinceBeat, beatMs, quantum, phase, difference, lower, upper, base,
                                               ownQuantum);
    }
    // applySpeed as a bend (or not) calls it, with no follow values.
    static void applySpeed(AdvancedAudioPlayer& player, double speed, bool bend) {
        engine(player).applySpeed(speed, bend, playerEngine::FollowValues{0.0, -1.0, -1.0, -1.0});
    }
    static double speedSettingSeen(AdvancedAudioPlayer& player) { return engine(player).speedSettingSeen; }
    // Render step 7 (the speed setting) and the tempo sync of step 13 on their own.
    static void applySpeedSetting(AdvancedAudioPlayer& player) {
        engine(player).applySpeedSetting(playerEngine::FollowValues{0.0, -1.0, -1.0, -1.0});
    }
    static void runTempoSync(AdvancedAudioPlayer& player, double followBpm) {
        engine(player).runTempoSync(playerEngine::FollowValues{followBpm, -1.0, -1.0, -1.0});
    }

    // ---- Scratch, bend and slip state ------------------------------------------------
    static bool scratching(AdvancedAudioPlayer& player) { return engine(player).scratching; }
    static void setScratching(AdvancedAudioPlayer& player, bool on) { engine(player).scratching = on; }
    static int32_t bendFramesLeft(AdvancedAudioPlayer& player) { return engine(player).bendFramesLeft; }
    static void setBendFramesLeft(AdvancedAudioPlayer& player, int32_t frames) { engine(player).bendFramesLeft = frames; }
    static void setBendKeepsPitch(AdvancedAudioPlayer& player, bool keep) { engine(player).bendKeepsPitch = keep; }
    static double bendSpeed(AdvancedAudioPlayer& player) { return engine(player).bendSpeed; }
    static bool slipActive(AdvancedAudioPlayer& player) { return engine(player).slipActive; }
    static int32_t slipFramesLeft(AdvancedAudioPlayer& player) { return engine(player).slipFramesLeft; }

    // ---- Scratch, jog wheel, bend and slip (motion) ---------------------------------
    static double scratchVelocity(AdvancedAudioPlayer& player) { return engine(player).lastScratchVelocity; }
    static float coastVelocity(AdvancedAudioPlayer& player) { return engine(player).coastVelocity; }
    static float brakePerFrame(AdvancedAudioPlayer& player) { return engine(player).brakePerFrame; }
    static bool touched(AdvancedAudioPlayer& player) { return engine(player).touched; }
    static double msPerTick(AdvancedAudioPlayer& player) { return engine(player).msPerTick; }
    static double anchorMs(AdvancedAudioPlayer& player) { return engine(player).anchorMs; }
    static void setAnchorMs(AdvancedAudioPlayer& player, double ms) { engine(player).anchorMs = ms; }
    static int32_t ticksSinceAnchor(AdvancedAudioPlayer& player) { return engine(player).ticksSinceAnchor; }
    static int64_t tickInterval(AdvancedAudioPlayer& player) { return engine(player).tickInterval; }
    static bool firstMove(AdvancedAudioPlayer& player) { return engine(player).firstMove; }
    // The jog and bend clocks (output frames). Setting moves `jogClock` to
    // `clock` and every other clock that is set (not 0) by the same amount.
    static int64_t jogClock(AdvancedAudioPlayer& player) { return engine(player).jogClock; }
    static void setJogClocks(AdvancedAudioPlayer& player, int64_t clock) {
        playerEngine& e = engine(player);
        const int64_t shift = clock - e.jogClock;
        for (int64_t* c : {&e.lastTickClock, &e.releaseClock, &e.bendCheckClock, &e.bendStartClock, &e.jogDeadline}) {
            if (*c != 0) *c += shift;
        }
        e.jogClock = clock;
    }
    static void setLastTickClock(AdvancedAudioPlayer& player, int64_t clock) { engine(player).lastTickClock = clock; }
    static bool bendFaster(AdvancedAudioPlayer& player) { return engine(player).bendFaster; }
    static float bendAmount(AdvancedAudioPlayer& player) { return engine(player).bendAmount; }
    static uint32_t bendMs(AdvancedAudioPlayer& player) { return engine(player).bendMs; }
    static double slipPosition(AdvancedAudioPlayer& player) { return engine(player).slipPosition; }
    static double slipRate(AdvancedAudioPlayer& player) { return engine(player).slipRate; }
    static const BufferSliceList& slipList(AdvancedAudioPlayer& player) { return engine(player).slipList; }
    static double publishedPositionMs(AdvancedAudioPlayer& player) { return engine(player).publishedPositionMs; }

    // Stems mastering.
    static float baseCompressorThreshold(AdvancedAudioPlayer& player) {
        return engine(player).baseCompressorThreshold;
    }
    static float baseLimiterThreshold(AdvancedAudioPlayer& player) { return engine(player).baseLimiterThreshold; }
    static float baseLimiterCeiling(AdvancedAudioPlayer& player) { return engine(player).baseLimiterCeiling; }
    static Compressor* compressor(AdvancedAudioPlayer& player) { return engine(player).compressor; }
    static Limiter* limiter(AdvancedAudioPlayer& player) { return engine(player).limiter; }
};

}  // namespace Quarrytone
