// The engine's structure, its open, the render step in its order of work, the
// commands, the production loop, the cached slots and jumps.

#include "kit/player/playerEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/effects/Compressor.h"
#include "kit/effects/Limiter.h"
#include "kit/foundation/BufferPool.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/memoryPcmProvider.h"
#include "kit/player/playerSharedState.h"
#include "kit/player/threadedPcmProviderPair.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/rateResampler.h"

namespace Quarrytone {

namespace {

// Marks a cache slot that holds no point. Reset writes it into every slot id.
constexpr uint8_t kNoId = 255;

}  // namespace

// ---- Construction --------------------------------------------------------------------

playerEngine::playerEngine(AdvancedAudioPlayer* owner, playerSharedState* sharedState,
                           playerTrackInfo* trackInfo, uint8_t cachedPoints,
                           uint32_t bufferSecondsArgument, float minimumStretch,
                           float maximumStretch, bool stems)
    : player(owner),
      shared(sharedState),
      info(trackInfo),
      mainList(4, 1024),
      slipList(4, 256) {
    // The stretcher limits its rate to its minimum (0.01..0.75) .. 4; the split
    // of a speed uses the same limits, so that every rate it arms is one the
    // stretcher takes as it is.
    minimumStretchRate = std::isfinite(minimumStretch) ? std::clamp(minimumStretch, 0.01f, 0.75f) : 0.501f;
    // Stretch limits that are not finite fall back to 0.501 and 2. Finite ones are clamped, so the
    // maximum never falls below the minimum. For example, a minimum of 0.9 becomes 0.75, and a
    // maximum of 0.5 is then raised to 0.75.
    maximumStretchRate = std::isfinite(maximumStretch) ? std::clamp(maximumStretch, minimumStretchRate, 4.0f) : 2.0f;

    const uint32_t rate = player->renderSampleRate;
    // The stretcher is built at the render rate. Step 5 keeps its input rate equal to the output
    // rate when that changes.
    stretcher = new TimeStretcher(rate, minimumStretchRate);
    for (auto& resampler : resamplers) resampler = new rateResampler();
    // Only a stem engine gets a compressor and limiter. The rest of the engine tests compressor
    // for null to decide whether stems are possible at all (open parameters, completeOpen).
    if (stems) {
        stretcher->setChannelPairs(4, true);
        compressor = new Compressor(rate);
        limiter = new Limiter(rate);
        limiter->enabled = true;
    }

    // A buffer length of 0 selects inline providers with one second of buffer. Any other value is
    // clamped to 2..60 seconds, so 1 becomes 2 and 90 becomes 60.
    inlineProviders = bufferSecondsArgument == 0;
    bufferSeconds = inlineProviders ? 1u : std::clamp(bufferSecondsArgument, 2u, 60u);

    // The cached points get three extra slots, with four request nodes per slot. For example, 5
    // cached points give 8 slots and 32 request nodes.
    slotCount = static_cast<int32_t>(cachedPoints) + 3;
    requestNodeCount = 4 * slotCount;
    slotIds = new uint8_t[slotCount];
    slotStamps = new uint32_t[slotCount];
    slotLists = new BufferSliceList*[slotCount];
    for (int32_t i = 0; i < slotCount; ++i) slotLists[i] = new BufferSliceList(4, 32);
    requestNodes = new cachedPointRequest[requestNodeCount];

    // 512 frames stand until the first render step sets the real block size.
    frames = 512;
    stretchEnabledApplied = player->stretchEnabled;
    const double speed = player->playbackSpeed;
    // A speed of 0 gives an infinite inverse and a NaN speed gives NaN; both fall back to 1. A
    // speed of 2 gives 0.5.
    inverseSpeed = std::isfinite(1.0 / speed) ? 1.0 / speed : 1.0;
    appliedSpeed = 1.0;
    rateRatio = 1.0f;
    inverseRateRatio = 1.0f;
    outputRate = rate;
    // The output factors start from the render rate; a rate of 0 leaves them all at zero.
    setOutputFactors();

    streamPair = new threadedPcmProviderPair(inlineProviders);
    memoryPair = new memoryPcmProviderPair();
    // Reset must come after the slot arrays and request nodes exist, because it walks all of them.
    reset();
}

playerEngine::~playerEngine() {
    // The provider pairs go first, before the slot lists, main lists and stretcher are released.
    delete streamPair;
    delete memoryPair;
    for (int32_t i = 0; i < slotCount; ++i) delete slotLists[i];
    delete[] slotLists;
    delete[] slotIds;
    delete[] slotStamps;
    delete[] requestNodes;
    mainList.clear();
    slipList.clear();
    delete stretcher;
    for (auto* resampler : resamplers) delete resampler;
    delete compressor;
    delete limiter;
}

// Only the stream pair is asked, even while the memory pair is the current one.
bool playerEngine::isReading() const { return streamPair->isBusy(); }

void playerEngine::reset() {
    // Every request node and slot starts empty, and the request queue has no head, tail or request
    // in flight.
    for (int32_t i = 0; i < requestNodeCount; ++i) requestNodes[i] = cachedPointRequest{};
    queueHead = queueTail = inFlight = nullptr;
    for (int32_t i = 0; i < slotCount; ++i) {
        slotStamps[i] = 0;
        slotIds[i] = kNoId;
        slotLists[i]->clear();
    }

    resetMotion();

    // Default read sizes; setDuration in completeOpen sets them for the opened track.
    jumpReadyFrames = 4096;
    minimumRead = 2048;
    readSize = 8192;
    stretchRate = 1.0;
    resamplerRate = 1.0;
    for (int s = 0; s < 4; ++s) {
        heldLeft[s] = heldRight[s] = 0.0f;
        lastVolume[s] = 1.0f;
        declickLeft[s] = declickRight[s] = 0.0f;
    }
    silent = true;
    stopFade = false;
    lackedThisStep = false;
    primed = false;
    sourceExhausted = false;
    starvedMs = 0.0;
    lastMasterVolume = -1000.0f;
    deferredJumpPending = false;
    // INT_MAX stands for "no loop end" here, as it does for the range end below.
    deferredLoopEnd = INT_MAX;
    pendingLoop = false;
    deferredCommand = false;
    heldJumpNotice = false;
    heldDeferredCommand = false;
    mainList.clear();
    slipList.clear();
    exactPosition = 0.0;
    appliedBeatgridStartMs = 0.0;
    positionFrame = 0;
    startFromFrame = 0;
    loopRepetitions = 0;
    silenceFrames = 0;
    stemCount = 1;
    clock = 0;
    playing = false;
    reverse = false;
    declickAfterSeek = false;
    startState = 0;
    startTakenUp = false;
    // The same jog value beginStep writes at the start of every step.
    info->jogMs = 2000000.0;

    // The engine's copies of what the shared block's reset publishes.
    publishedPositionMs = 0.0;
    durationFrames = 0;
    durationMs = 0.0;
    inverseDuration = 0.0;
    rangeStart = 0;
    // The range end is set directly, so info's copy is only refreshed when completeOpen
    // republishes it through setRange.
    rangeEnd = INT_MAX;
    bufferedEnd = 0.0f;
    live = false;
    looping = false;
    reopenPending[0] = reopenPending[1] = false;
    downloadedPathTaken = false;
}

// ---- Open --------------------------------------------------------------------------------

void playerEngine::open(bool previousHadStems, const char* path, int32_t byteOffset,
                        int32_t byteLength, WebRequest* request, bool skipLeadingSilence,
                        bool measureTrailingSilence) {
    // Mastering settles only when the previous track had stems and this engine was built for them.
    if (previousHadStems && compressor != nullptr) settleMastering();

    // The object being played may be the one opened again; closing the current
    // pair would free an object nobody else holds before the new open takes it.
    MemoryAudio* keptObject = memoryPcmProviderPair::retainObject(path);

    // Reset runs before the old pair closes, so no request or slot still refers to the old source.
    reset();
    // The old source's audio leaves the stretcher now, so that its buffers go
    // back to the pool with the source (an open that fails completes nothing).
    stretcher->clear();
    if (pair != nullptr) pair->close();

    // A path with the memory prefix, in any letter case, opens the memory pair; every other path
    // opens the stream pair.
    pair = startsWithNoCase(path, memoryPcmProviderPair::kUrlPrefix) ? memoryPair : streamPair;
    // The parameters are written into the chosen pair before open reads them.
    pcmOpenParams& params = pair->openParams;
    params.byteOffset = byteOffset;
    params.byteLength = byteLength;
    params.hlsFailureLimit = player->hlsFailureLimit;
    params.hlsPrefetchSeconds = player->hlsPrefetchSeconds;
    params.isHls = info->isHls ? 1 : 0;
    params.stems = compressor != nullptr ? 1 : 0;
    params.skipLeadingSilence = skipLeadingSilence ? 1 : 0;
    params.measureTrailingSilence = measureTrailingSilence ? 1 : 0;
    params.hlsLiveOffsetSeconds = player->hlsLiveOffsetSeconds;
    params.hlsAutoSwitch = player->hlsAutoSwitch ? 1 : 0;
    isHls = params.isHls != 0;
    // The result is not read here; completeOpen polls it in a later render step while the open
    // lock shows an open as requested.
    pair->open(path, request);

    memoryPcmProviderPair::releaseObject(keptObject);
}

void playerEngine::completeOpen(const FollowValues& follow) {
    // Until the open has finished, the lock is left as it is, so every following render step polls
    // again and renders nothing.
    if (pair == nullptr || !pair->pollOpen()) return;
    const pcmPairInfo& opened = pair->info;
    int32_t error = opened.errorCode;
    // A source that reports no error but also no sample rate counts as an unknown format. This
    // also keeps the divisions by the rate below from seeing zero.
    if (error == 0 && opened.sampleRate == 0) error = threadedPcmProviderPair::kUnknownFormat;
    if (error != 0) {
        // Nothing is open: no read requests (and no buffering) until the next open.
        pair = nullptr;
        info->errorCode = error;
        info->publishFailure(playerEvent::loadFailed, error, opened.failureCause);
        shared->releaseOpenLock();
        return;
    }

    // 1. Stems and their mastering values.
    if (opened.stems != 0 && compressor != nullptr) {
        stemCount = 4;
        for (int s = 0; s < 4; ++s) info->setStemText(s, opened.stemNames[s], opened.stemColours[s]);
        takeMasteringSettings();
    } else {
        stemCount = 1;
    }

    // 2. Values of the open.
    info->leadingSilenceMs = opened.leadingSilenceMs;
    info->soundEndMs = opened.soundEndMs;
    live = opened.live != 0;
    info->live = live;
    info->stems = stemCount == 4;
    info->bufferedStart = opened.bufferedStart;
    info->bufferedEnd = opened.bufferedEnd;
    bufferedEnd = opened.bufferedEnd;
    info->downloadRate = opened.downloadRate;
    // Chunk sizes outside 1..kMaxReadSize fall back to 4096. A reported 0, for example, gives
    // 4096.
    chunkFrames = opened.framesPerChunk > 0 && opened.framesPerChunk <= static_cast<uint32_t>(kMaxReadSize)
                      ? static_cast<int32_t>(opened.framesPerChunk)
                      : 4096;
    sourceRate = opened.sampleRate;

    // 3. Duration and read sizes.
    setDuration(opened.durationFrames, opened.durationSeconds * 1000.0);

    // 4. Source frames per ms.
    framesPerMs = static_cast<double>(sourceRate) * 0.001;
    msPerFrame = 1.0 / framesPerMs;
    info->framesPerMs = framesPerMs;
    info->msPerFrame = msPerFrame;
    jogSmoothing = 1.0 / (framesPerMs * 100.0);

    // 5. Source / output rate.
    updateRateRatio();

    // 6. The playable range starts the lead-in before the track.
    const uint32_t leadIn = info->leadInSeconds;
    // The lead-in is computed in 64 bits and then clamped. For example, 2 seconds at 44100 Hz
    // start the range at -88200, and a long lead-in at a high rate cannot wrap around.
    setRange(clampToInt32(-static_cast<int64_t>(sourceRate) * static_cast<int64_t>(leadIn)), rangeEnd);

    // 7. Stretcher and resamplers start over. The stretcher's own rate follows
    // the engine's (1 after the reset), so that the split below arms any other.
    stretcher->stretchRate = static_cast<float>(stretchRate);
    stretcher->clear();
    // The stretcher gets one channel pair per stem, and only the resamplers in use get the new
    // ratio.
    stretcher->setChannelPairs(static_cast<uint32_t>(stemCount), true);
    for (auto* resampler : resamplers) resampler->reset();
    for (int s = 0; s < stemCount; ++s) resamplers[s]->ratio = rateRatio;

    // 8. The speed of the new track.
    bendFramesLeft = -1;
    speedSettingSeen = player->playbackSpeed;
    applySpeed(speedSettingSeen, false, follow);

    // 9. Loaded.
    info->buffering = true;
    info->loaded = true;
    info->publishEvent(playerEvent::loaded);
    shared->releaseOpenLock();
}

// ---- The render call ---------------------------------------------------------------------

bool playerEngine::process(float* const* outputs, bool mix, uint32_t frameCount,
                           const float* volumes, double followBpm, double followMsSinceBeat,
                           bool stems, double followPhase, double followQuantum) {
    shared->countRenderCall();
    const FollowValues follow{followBpm, followMsSinceBeat, followPhase, followQuantum};
    // A short call is a single step.
    if (frameCount <= kMaxStepFrames) return renderStep(outputs, mix, frameCount, volumes, stems, follow);

    // A long call runs as consecutive steps, so that no step leaves more entries
    // in the stretcher's output list than it was made for.
    const int outputCount = stems ? 4 : 1;
    float* stepOutputs[4] = {};
    bool wrote = false;
    uint32_t done = 0;
    while (done < frameCount) {
        uint32_t n = std::min(kMaxStepFrames, frameCount - done);
        const uint32_t rest = frameCount - done - n;
        // A remainder shorter than a fade is folded into the current step, so that no final step
        // is too short to hold a fade.
        if (rest > 0 && rest < static_cast<uint32_t>(kFadeFrames)) n += rest;
        // Outputs are interleaved stereo floats: 2 floats, or 8 bytes, per frame.
        for (int o = 0; o < outputCount; ++o) stepOutputs[o] = outputs[o] + 2 * static_cast<size_t>(done);
        const bool stepWrote = renderStep(stepOutputs, mix, n, volumes, stems, follow);
        // Without mixing, the caller's buffer must end up fully written once any step wrote. A
        // step that returns false wrote nothing, so its part is zeroed here; if no step wrote,
        // nothing is zeroed and false is returned.
        if (!mix) {
            if (stepWrote && !wrote) {
                // The first step with audio: the silent steps before it get zeros.
                for (int o = 0; o < outputCount; ++o) std::memset(outputs[o], 0, 8 * static_cast<size_t>(done));
            } else if (!stepWrote && wrote) {
                for (int o = 0; o < outputCount; ++o) std::memset(stepOutputs[o], 0, 8 * static_cast<size_t>(n));
            }
        }
        wrote = wrote || stepWrote;
        done += n;
    }
    return wrote;
}

bool playerEngine::renderStep(float* const* outputs, bool mix, uint32_t frameCount,
                              const float* volumes, bool stems, const FollowValues& follow) {
    // A busy lock ends the step before anything is touched. A pending open completes here, but no
    // audio is rendered in the same step.
    switch (takeOpenLock()) {
        case LockResult::busy:
            return false;
        case LockResult::openPending:
            completeOpen(follow);
            return false;
        case LockResult::taken:
            break;
    }
    beginStep(frameCount);
    announceCachedFile();
    applyFormant();
    // Every early exit after the lock is taken releases it again; otherwise the next call would
    // find the lock busy.
    if (!applyOutputRate()) {
        releaseOpenLock();
        return false;
    }
    applyBeatgrid();
    applySpeedSetting(follow);
    applyTempo();
    applyPitch();
    // A stem call on a track without stems, or the reverse, or any non-finite volume skips the
    // whole step.
    if (!checkCallKind(stems, volumes)) {
        releaseOpenLock();
        return false;
    }
    takeResults();
    // Commands run only after the settings and the worker results are taken in, so each command
    // sees this step's speed, tempo and read state.
    drainCommands(follow);
    runStartAndSync(follow);
    runScratchAndJog(follow);
    runBendTimer(follow);
    applyPendingResamplerRate();
    advanceSlip();
    // Rendering comes last, after every command and motion update has moved the position.
    const bool wrote = renderBlock(outputs, mix, volumes);
    return finishStep(wrote);
}

// Step 2, taken before step 1: nothing of the engine is touched before the lock.
playerEngine::LockResult playerEngine::takeOpenLock() {
    const uint32_t lock = shared->readOpenLock();
    if (lock == playerOpenLock::openRequested) return LockResult::openPending;
    if (lock != playerOpenLock::idle) return LockResult::busy;
    // The lock moves from idle to rendering only if nothing else took it in between; a lost race
    // counts as busy.
    return shared->tryOpenLock(playerOpenLock::idle, playerOpenLock::rendering) ? LockResult::taken
                                                                                 : LockResult::busy;
}

void playerEngine::releaseOpenLock() { shared->releaseOpenLock(); }

// Step 1.
void playerEngine::beginStep(uint32_t frameCount) {
    // Each step clears the flags that describe a single step. The clock advances by the output
    // frames requested.
    info->jogMs = 2000000.0;
    lackedThisStep = false;
    frames = frameCount;
    clock += frameCount;
    crossfadeThisStep = false;
    scratchEndedThisStep = false;
    stoppedThisStep = false;
    endOfTrackThisStep = false;
    ownQuantumThisStep = true;
}

// Step 3.
void playerEngine::announceCachedFile() {
    // Announced only while the last event returned was loaded and a downloaded file path has been
    // published.
    if (shared->lastEventReturned.load(std::memory_order_relaxed) == static_cast<int32_t>(playerEvent::loaded) &&
        info->downloadedFilePath.load(std::memory_order_acquire) != nullptr) {
        info->publishEvent(playerEvent::cachedFileReady);
    }
}

// Step 4.
void playerEngine::applyFormant() {
    const float wanted = player->formantAmount;
    const float applied = stretcher->formantAmount;
    if (wanted == applied) return;
    // NaN keeps the applied amount, and other values are clamped to 0..1; 1.5, for example,
    // becomes 1. The accepted value is written back in place of the one read.
    const float value = std::isnan(wanted) ? applied : std::clamp(wanted, 0.0f, 1.0f);
    player->formantAmount.writeBack(wanted, value);
    stretcher->formantAmount = value;
}

// Step 5. False at output rate 0: the step ends without draining.
bool playerEngine::applyOutputRate() {
    const uint32_t rate = player->renderSampleRate;
    if (rate == 0) return false;
    if (rate == outputRate) return true;
    outputRate = rate;
    setOutputFactors();
    updateRateRatio();
    // The new resampler rate is armed here and taken by the next piece that produce makes.
    pendingResamplerRate = resamplerRate;
    stretcher->inputSampleRate = rate;
    if (compressor != nullptr) {
        compressor->samplerate = rate;
        limiter->samplerate = rate;
    }
    return true;
}

void playerEngine::setOutputFactors() {
    if (outputRate == 0) {
        outputFramesPerMs = msPerOutputFrame = 0.0;
        outputFramesPer60ms = 0;
        return;
    }
    outputFramesPerMs = static_cast<double>(outputRate) * 0.001;
    msPerOutputFrame = 1.0 / outputFramesPerMs;
    // At 48000 Hz this gives 48 frames per ms and 2880 frames per 60 ms.
    outputFramesPer60ms = static_cast<int32_t>(static_cast<double>(outputRate) * 0.06);
}

void playerEngine::updateRateRatio() {
    // Equal rates, or either rate unknown, mean no conversion.
    if (sourceRate == outputRate || sourceRate == 0 || outputRate == 0) {
        rateRatio = inverseRateRatio = 1.0f;
        return;
    }
    const auto ratio = static_cast<float>(static_cast<double>(sourceRate) / static_cast<double>(outputRate));
    rateRatio = std::isfinite(ratio) && ratio > 0.0f ? ratio : 1.0f;
    inverseRateRatio = 1.0f / rateRatio;
}

// Step 6.
void playerEngine::applyBeatgrid() {
    const double grid = player->beatgridStartMs;
    if (grid == appliedBeatgridStartMs) return;
    // A non-finite grid start is reset to 0, and so is one that lies less than 1 ms from a fixed
    // track's end. With a 180000 ms track, for example, 179999.5 becomes 0. Live tracks have no
    // such limit.
    if (!std::isfinite(grid) || (!live && grid > durationMs - 1.0)) {
        player->beatgridStartMs.writeBack(grid, 0.0);
        appliedBeatgridStartMs = 0.0;
    } else {
        appliedBeatgridStartMs = grid;
    }
    publishBeatValues();
}

// Step 7.
void playerEngine::applySpeedSetting(const FollowValues& follow) {
    const double speed = player->playbackSpeed;
    speedSettingSeen = speed;
    const bool stretching = player->stretchEnabled;
    // A change to the speed or to the stretch switch applies the speed again.
    if (speed != appliedSpeed || stretching != stretchEnabledApplied) applySpeed(speed, false, follow);
}

// Step 8.
void playerEngine::applyTempo() {
    const double bpm = player->trackBpm;
    if (bpm == appliedBpm) return;
    // A non-finite tempo is replaced by the tempo already applied.
    if (!std::isfinite(bpm)) {
        player->trackBpm.writeBack(bpm, appliedBpm);
        return;
    }
    // Tempos above 300 become 300, and those under 20 become 0. For example, 350 becomes 300 and
    // 15 becomes 0.
    const double value = bpm > 300.0 ? 300.0 : bpm < 20.0 ? 0.0 : bpm;
    player->trackBpm.writeBack(bpm, value);
    appliedBpm = value;
    publishBeatValues();
}

// Step 9.
void playerEngine::applyPitch() {
    const int32_t cents = player->pitchCents;
    if (cents == appliedPitchCents) return;
    // Pitch is held to two octaves each way.
    const int32_t value = std::clamp(cents, -2400, 2400);
    player->pitchCents.writeBack(cents, value);
    appliedPitchCents = value;
}

// Step 10.
bool playerEngine::checkCallKind(bool stems, const float* volumes) const {
    if (stems != (stemCount == 4)) return false;
    const int count = stems ? 4 : 1;
    for (int s = 0; s < count; ++s) {
        if (!std::isfinite(volumes[s])) return false;
    }
    return true;
}

// Step 11.
void playerEngine::takeResults() {
    takeReadResult();
    takeShadowResult();
}

// Step 12.
void playerEngine::drainCommands(const FollowValues& follow) {
    playerCommandCopy command;
    while (shared->takeCommand(command)) handleCommand(command, follow);
    // Posts held back in earlier steps run after this step's new commands.
    runHeldPosts(follow);
}

void playerEngine::handleCommand(const playerCommandCopy& command, const FollowValues& follow) {
    switch (command.code) {
        case playerCommandType::adoptDownloadedFile:
            // Each provider takes it with its next request, never into a request
            // its worker may be reading.
            reopenPending[0] = reopenPending[1] = true;
            break;
        case playerCommandType::play:
            endBrakeForPlay();
            // Play starts nothing while touched, and it drops a start waiting at a given ms.
            if (!touched) setPlaying(true);
            if (startState == 2) dropStartState();
            break;
        case playerCommandType::pause:
            runPauseCommand(command);
            break;
        case playerCommandType::playSynced:
            endBrakeForPlay();
            if (touched) {
                if (startState == 2) dropStartState();
            } else {
                // An untouched synced play waits for synchronisation instead of starting at once.
                requestSynchronisation();
            }
            break;
        case playerCommandType::playSyncedFromMs:
            endBrakeForPlay();
            // The start frame is computed with the source's frames per ms, and start state 2 marks
            // it as waiting.
            startFromFrame = framesFromMs(command.payload<playSyncedFromMsCommand>().ms, framesPerMs);
            startState = 2;
            break;
        case playerCommandType::deferredJumpReady:
            runDeferredJumpReady();
            break;
        case playerCommandType::jump:
            runJumpCommand(command, follow);
            break;
        case playerCommandType::setBackwards:
            runBackwardsCommand(command);
            break;
        case playerCommandType::precache:
            runPrecacheCommand(command);
            break;
        case playerCommandType::loop:
            runLoopCommand(command, follow);
            break;
        default:
            // Bends, scratching and the jog wheel.
            runMotionCommand(command, follow);
            break;
    }
}

// Step 18: silence and fade-out decision, production, trim, output, edge fades.
bool playerEngine::renderBlock(float* const* outputs, bool mix, const float* volumes) {
    const auto blockFrames = static_cast<int32_t>(frames);
    int32_t leading = 0;
    int32_t toProduce = blockFrames;
    bool fadeOutRequested = false;
    const int outputCount = stemCount;

    // Silence that covers the whole block, or no silence at all, leaves the block to the play
    // state. Partial silence splits the block: for example, 200 silent frames in a block of 512
    // leave 312 to produce after 200 leading frames.
    if (silenceFrames >= blockFrames || silenceFrames < 1) {
        // Stopped but still sounding, the block either decays the held frame or produces one fade
        // of audio. It produces nothing when a scratch ended this step.
        if (!playing && !silent) {
            if (stopFade) {
                // A jump with stop: the held frame decays over the whole block.
                for (int s = 0; s < outputCount; ++s)
                    decayHeldLinear(frames, heldLeft[s], heldRight[s], outputs[s], mix);
                silent = true;
                stopFade = false;
                clearDeferredItems();
                return true;
            }
            fadeOutRequested = true;
            toProduce = scratchEndedThisStep ? 0 : kFadeFrames;
        }
    } else {
        toProduce = blockFrames - silenceFrames;
        if (!mix) {
            for (int s = 0; s < outputCount; ++s)
                std::memset(outputs[s], 0, 8 * static_cast<size_t>(silenceFrames));
        }
        leading = silenceFrames;
        silenceFrames = 0;
        info->msToSyncedStart = 0.0;
        // The silence ended inside this block, so the synced start is due now.
        requestSynchronisation();
    }
    stopFade = false;

    // Forwards at the range end before this step made anything: the range end
    // came to the position, as when a read finds the source's end where the
    // frames held end. Its rules apply as in production: the track ends with
    // what the stretcher still holds, or a loop or repeat goes on.
    if (playing && !reverse && positionFrame >= rangeEnd && silenceFrames < blockFrames) {
        int32_t error = 0;
        if (!handleRangeEnd(error) && error == 0) {
            const int32_t written = std::min(stretcher->framesAvailable(), blockFrames - leading);
            if (written <= 0) return endWithoutAudio(outputs, mix);
            positionBeforeProduction = exactPosition;
            writeOutput(outputs, mix, volumes, leading, written, toProduce, false);
            checkPendingLoop();
            runDeferredCommand(false);
            return true;
        }
    }

    const bool outsideRange = (reverse && positionFrame < rangeStart) || (!reverse && positionFrame >= rangeEnd);
    // Stopped without a fade, silence past the block, an empty main list or a position outside the
    // range all render nothing.
    const bool nothingToRender = (!playing && !fadeOutRequested) || silenceFrames >= blockFrames ||
                                 mainList.lengthFrames() == 0 || outsideRange;
    if (nothingToRender) {
        // Playing inside the range with nothing held: the frames are missing.
        if (playing && silenceFrames < blockFrames && !outsideRange) lackedThisStep = true;
        // Silence longer than the block counts down by the block, and the time left to the synced
        // start is published from it.
        if (silenceFrames >= blockFrames) {
            silenceFrames -= blockFrames;
            info->msToSyncedStart = silenceFrames * msPerOutputFrame;
        }
        return endWithoutAudio(outputs, mix);
    }

    silenceFrames = 0;
    info->msToSyncedStart = 0.0;
    positionBeforeProduction = exactPosition;
    const int32_t error = produce(toProduce);
    // The main list is trimmed whether or not production succeeded.
    trimMainList();
    if (error != 0) {
        // Errors 1, 2, 4 and 5: the main list did not hold the piece's frames.
        if (playing && (error == 1 || error == 2 || error == 4 || error == 5)) lackedThisStep = true;
        return endWithoutAudio(outputs, mix);
    }

    const int32_t available = stretcher->framesAvailable();
    int32_t written = 0;
    // A short stretcher is written only at the track's end, using what it holds up to the block
    // after the leading silence; otherwise nothing is written.
    if (available >= toProduce) {
        written = toProduce;
    } else if (endOfTrackThisStep) {
        // The last frames of the track are heard, faded at their end.
        written = std::min(available, blockFrames - leading);
    }
    writeOutput(outputs, mix, volumes, leading, written, toProduce, fadeOutRequested);
    // Primed once playing audio has been written; starvation counts only after that.
    if (playing && written > 0) primed = true;
    checkPendingLoop();
    runDeferredCommand(false);
    return true;
}

// A step that renders nothing: after silence it writes nothing; after audio
// the held frame decays over the block. The deferred items go either way.
bool playerEngine::endWithoutAudio(float* const* outputs, bool mix) {
    clearDeferredItems();
    // After silence there is nothing to decay. The held frames are zeroed so that a later decay
    // does not start from stale values.
    if (silent) {
        for (int s = 0; s < 4; ++s) heldLeft[s] = heldRight[s] = 0.0f;
        return false;
    }
    decayHeldBlock(outputs, mix);
    return true;
}

// Step 19.
bool playerEngine::finishStep(bool wrote) {
    publishStarvation();
    // The read requests go out while the open lock is still held, and the lock is released last.
    issueReadRequest();
    issueShadowRequest();
    releaseOpenLock();
    return wrote;
}

// A step that lacked frames starves only once the source has been heard, and
// not at the source's own end.
void playerEngine::publishStarvation() {
    const bool starving = lackedThisStep && primed && !sourceExhausted;
    info->starving = starving;
    if (starving) {
        // Each starved step adds its length; for example, 512 frames at 48000 Hz add about 10.67
        // ms.
        starvedMs += static_cast<double>(frames) * msPerOutputFrame;
        info->starvedMs = starvedMs;
    }
}

// ---- Production ------------------------------------------------------------------------

int32_t playerEngine::produce(int32_t framesWanted) {
    // A pending stretch rate is handed to the stretcher before the first piece; zero means none is
    // pending.
    if (pendingStretchRate != 0.0) stretcher->stretchRate = static_cast<float>(pendingStretchRate);
    // Scratching plays at the source's pitch.
    stretcher->pitchCents = scratching ? 0 : appliedPitchCents;
    int32_t need = framesWanted - stretcher->framesAvailable();
    // High-quality resampling is used while scratching or at resampler rates of 0.5 or less.
    const bool highQuality = scratching || resamplerRate <= 0.5;
    int32_t error = 0;
    int32_t pieces = 0;

    while (need > 0) {
        // Pieces are bounded per step: a tiny loop would otherwise fill the
        // stretcher's lists beyond their size. What this step made is dropped
        // with the block, so that no later step inherits it.
        if (++pieces > kMaxPiecesPerStep) {
            stretcher->clear();
            error = 9;
            break;
        }
        // 1. Piece size.
        const float rate = std::min(targetRatio, resamplers[0]->ratio);
        const auto needed = static_cast<int64_t>(stretcher->framesNeeded());
        const double wanted = static_cast<double>(rate) * stretchRate * static_cast<double>(need);
        int64_t pieceFrames = std::max<int64_t>(needed, static_cast<int64_t>(std::min(wanted, 1e9)));
        if (needed > 0) {
            pieceFrames = std::min<int64_t>(pieceFrames, static_cast<int64_t>(static_cast<double>(needed) * rate + 1.0));
        }
        pieceFrames = std::min<int64_t>(pieceFrames, kMaxPieceFrames);

        // 2. Not across the range end (start), and held in the main list.
        if (!reverse) {
            // A piece never crosses the range end, or the range start when reversed. It is at
            // least one frame long.
            pieceFrames = std::min<int64_t>(pieceFrames, static_cast<int64_t>(rangeEnd) - positionFrame);
        } else {
            pieceFrames = std::min<int64_t>(pieceFrames, static_cast<int64_t>(positionFrame) - rangeStart);
        }
        pieceFrames = std::max<int64_t>(pieceFrames, 1);
        const auto pieceLength = static_cast<int32_t>(pieceFrames);
        const int64_t listStart = mainList.startPosition();
        const int64_t listEnd = mainList.endPosition();
        // Reversed, the piece is the frames just before the position.
        const int64_t first = reverse ? static_cast<int64_t>(positionFrame) - pieceLength : positionFrame;
        // A piece not fully inside the main list stops production with error 1 (reverse) or 2
        // (forwards).
        if (mainList.lengthFrames() == 0 || first < listStart || first + pieceLength > listEnd) {
            error = reverse ? 1 : 2;
            break;
        }

        // 3. Output buffers.
        const int64_t capacity = rate < 1.0f ? static_cast<int64_t>(static_cast<double>(pieceLength) / rate) + 128
                                             : static_cast<int64_t>(pieceLength) + 128;
        BufferSlice slice{{nullptr, nullptr, nullptr, nullptr}, 0, 0, positionFrame, 0.0f};
        bool acquired = true;
        for (int s = 0; s < stemCount; ++s) {
            slice.buffers[s] = BufferPool::acquire(static_cast<size_t>(capacity) * 8);
            if (slice.buffers[s] == nullptr) acquired = false;
        }
        if (!acquired) {
            // Failure returns all four entries, whichever were acquired, and ends with error 3.
            for (auto* buffer : slice.buffers) BufferPool::release(buffer);
            error = 3;
            break;
        }

        // 4. Pending rates are taken with this piece.
        pendingStretchRate = 0.0;
        pendingResamplerRate = 0.0;

        // 5. Resample the piece, stem by stem.
        if (!mainList.selectRange(static_cast<int32_t>(first - listStart), pieceLength)) {
            for (auto* buffer : slice.buffers) BufferPool::release(buffer);
            error = reverse ? 4 : 5;
            break;
        }
        // A pending ramp moves the ratio linearly across the piece. For example, going from 1.0 to
        // 0.9 over 941 frames changes it by about -0.000106 per frame.
        const float increment =
            rampPending ? (targetRatio - resamplers[0]->ratio) / static_cast<float>(pieceLength) : 0.0f;
        int32_t fed = 0;
        int32_t produced = 0;
        for (int s = 0; s < stemCount; ++s) {
            // Each stem walks the same range again, from its end when reversed or from its start
            // when forwards.
            if (reverse) {
                mainList.seekRangeEnd();
            } else {
                mainList.rewindRange();
            }
            int32_t stemFed = 0;
            int32_t stemProduced = 0;
            int32_t n = 0;
            for (;;) {
                float* piece = reverse ? mainList.previousRangePiece(n, nullptr, s)
                                       : mainList.nextRangePiece(n, nullptr, s);
                if (piece == nullptr) break;
                // Source samples are 16-bit stereo, and each call appends its floats after what
                // this stem has produced so far.
                stemProduced += resamplers[s]->processShortToFloat(
                    reinterpret_cast<const int16_t*>(piece), slice.buffers[s] + 2 * static_cast<size_t>(stemProduced), n,
                    reverse, highQuality, increment);
                stemFed += n;
            }
            // Stem 0 decides how far the position moves and how long the slice is.
            if (s == 0) {
                fed = stemFed;
                produced = stemProduced;
            } else if (stemProduced < produced) {
                // A stem the provider left short stays silent for the rest.
                std::memset(slice.buffers[s] + 2 * static_cast<size_t>(stemProduced), 0,
                            8 * static_cast<size_t>(produced - stemProduced));
            }
        }
        // The position moves by the source frames consumed, not by the frames produced, and is
        // clamped to 32 bits.
        positionFrame = clampToInt32(static_cast<int64_t>(positionFrame) + (reverse ? -fed : fed));
        // After a ramp, every resampler holds the target, so the next piece starts from it.
        if (rampPending) {
            for (auto* resampler : resamplers) resampler->ratio = targetRatio;
            rampPending = false;
        }

        // 6. The slice.
        slice.endFrame = produced;
        slice.sourceFrames = static_cast<float>(reverse ? -fed : fed);
        const bool atEnd = !reverse && positionFrame >= rangeEnd;

        // 7. Declick after a wrap.
        if (produced > 0) {
            if (declickAfterSeek) {
                declickAfterSeek = false;
                const int32_t z = std::min(produced, 8);
                for (int s = 0; s < stemCount; ++s) {
                    float* out = slice.buffers[s];
                    for (int32_t k = 1; k <= z; ++k) {
                        const float w = static_cast<float>(k) / static_cast<float>(z);
                        out[2 * (k - 1)] = out[2 * (k - 1)] * w + declickLeft[s] * (1.0f - w);
                        out[2 * (k - 1) + 1] = out[2 * (k - 1) + 1] * w + declickRight[s] * (1.0f - w);
                    }
                }
            } else if (atEnd) {
                for (int s = 0; s < stemCount; ++s) {
                    declickLeft[s] = slice.buffers[s][2 * (produced - 1)];
                    declickRight[s] = slice.buffers[s][2 * (produced - 1) + 1];
                }
            }
        }

        // 8. Into the stretcher, which takes over the buffers.
        stretcher->soundMode = player->stretchSound;
        // From here on the buffers belong to the stretcher.
        stretcher->render(slice);
        need = framesWanted - stretcher->framesAvailable();

        // 9. The range ends.
        if (reverse && positionFrame <= rangeStart) {
            // When the range start or end does not go on (for example, into a loop), production
            // stops.
            if (!handleRangeStart()) break;
        } else if (!reverse && positionFrame >= rangeEnd) {
            if (!handleRangeEnd(error)) break;
        }
    }
    // A rate still pending here was never taken by a piece, so every resampler is set to the
    // target at once.
    if (pendingResamplerRate != 0.0) {
        for (auto* resampler : resamplers) resampler->ratio = targetRatio;
        pendingResamplerRate = 0.0;
    }
    return error;
}

// ---- State helpers ---------------------------------------------------------------------

void playerEngine::clearDeferredItems() {
    // The deferred command and any pending loop are dropped together.
    info->msToDeferredCommand = 0.0;
    deferredCommand = false;
    pendingLoop = false;
}

void playerEngine::cancelBend() {
    bendFramesLeft = -1;
    bendActive = false;
}

void playerEngine::setPlaying(bool value) {
    playing = value;
    // Play state and direction are mirrored into the shared block. Starting playback clears the
    // ended flag.
    shared->playing = value;
    if (value) info->ended = false;
}

void playerEngine::setReverse(bool value) {
    reverse = value;
    shared->reverse = value;
}

void playerEngine::setRange(int32_t start, int32_t end) {
    rangeStart = start;
    rangeEnd = end;
    // The range is published to the track info with each change.
    info->rangeStartFrame = start;
    info->rangeEndFrame = end;
}

}  // namespace Quarrytone
