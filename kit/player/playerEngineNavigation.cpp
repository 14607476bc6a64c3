// Cached points, jumps, loops and commands that wait for a quantum boundary.
//
// A jump is instant only when the frames at its target are decoded already.
// Besides the main list around the position the engine keeps a few cached
// slots: filled by the Shadow provider at positions the caller names (cue
// points, loop starts) or that the engine expects to need (jump targets, loop
// ends). A jump whose target is held happens in the step that handles it; one
// whose target is not held waits until the Shadow provider has read it (the
// engine then posts itself command 6). Loops set the playable range; loop and
// jump commands may also wait for the next quantum boundary, and a loop that
// starts just ahead is entered when the position reaches its start.
//
// The engine's own posts (command 6, a deferred command) never get lost: when
// the ring is full they wait in an engine-side slot and run right after the
// next drain, as if they were the ring's last entries.

#include <algorithm>
#include <cmath>

#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/pcmProvider.h"
#include "kit/player/playerEngine.h"
#include "kit/player/playerSharedState.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/rateResampler.h"

namespace Quarrytone {

namespace {

constexpr uint8_t kNoId = 255;

}  // namespace

// ---- Cached slots -------------------------------------------------------------------------

int32_t playerEngine::pickCachedSlot(uint8_t id) {
    if (id != kNoId) {
        for (int32_t i = 0; i < slotCount; ++i) {
            if (slotIds[i] == id) return i;
        }
    }
    for (int32_t i = 0; i < slotCount; ++i) {
        if (slotLists[i]->lengthFrames() == 0) return i;
    }
    // The least recently used slot without an id, not used in this step. Ages
    // rather than stamps, so that the clock's wrap at 2^32 changes nothing.
    int32_t best = -1;
    uint32_t bestAge = 0;
    for (int32_t i = 0; i < slotCount; ++i) {
        if (slotIds[i] != kNoId) continue;
        const uint32_t age = clock - slotStamps[i];
        if (age == 0) continue;
        if (best < 0 || age > bestAge) {
            best = i;
            bestAge = age;
        }
    }
    return best >= 0 ? best : slotCount - 1;
}

BufferSliceList* playerEngine::findListFor(int32_t frame) {
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(frame) + jumpReadyFrames,
                                          static_cast<int64_t>(durationFrames) - 1);
    const auto serves = [&](const BufferSliceList& list) {
        if (list.lengthFrames() == 0) return false;
        const int64_t start = list.startPosition();
        return frame >= start && start + list.lengthFrames() >= end;
    };
    if (serves(mainList)) return &mainList;
    for (int32_t i = 0; i < slotCount; ++i) {
        if (serves(*slotLists[i])) {
            slotStamps[i] = clock;
            return slotLists[i];
        }
    }
    return nullptr;
}

// The slot gets the id, a fresh stamp and the entries of `from` (none for null).
void playerEngine::fillSlot(int32_t slot, uint8_t id, BufferSliceList* from) {
    slotIds[slot] = id;
    slotStamps[slot] = clock;
    if (from == slotLists[slot]) return;
    slotLists[slot]->clear();
    if (from != nullptr) from->appendEntriesTo(*slotLists[slot]);
}

// ---- The request queue ------------------------------------------------------------------

void playerEngine::requestCachedPoint(int32_t frame, uint8_t id, bool notify) {
    if (!notify) {
        BufferSliceList* list = findListFor(frame);
        if (list == &mainList) {
            fillSlot(pickCachedSlot(id), id, &mainList);
            return;
        }
        if (list != nullptr) return;
    }
    cachedPointRequest* node = takeRequestNode(notify);
    if (node == nullptr) return;
    node->id = id;
    node->notifyFrame = notify ? frame : INT_MAX;
    node->startFrame = clampToInt32(std::max<int64_t>(static_cast<int64_t>(frame) - readSize / 2, 0));
}

// A free node, linked at the queue's tail. With the pool used up a request that
// waits for notification takes over the oldest queued node that is not being
// read, in its place near the head (that precache is dropped); a plain precache
// is dropped itself.
playerEngine::cachedPointRequest* playerEngine::takeRequestNode(bool notify) {
    for (int32_t i = 0; i < requestNodeCount; ++i) {
        cachedPointRequest* node = &requestNodes[i];
        if (node->inUse) continue;
        node->inUse = true;
        node->next = nullptr;
        node->previous = queueTail;
        if (queueTail != nullptr) {
            queueTail->next = node;
        } else {
            queueHead = node;
        }
        queueTail = node;
        return node;
    }
    if (!notify) return nullptr;
    for (cachedPointRequest* node = queueHead; node != nullptr; node = node->next) {
        if (node != inFlight) return node;
    }
    return nullptr;
}

void playerEngine::unlinkRequest(cachedPointRequest* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        queueHead = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        queueTail = node->previous;
    }
    node->next = node->previous = nullptr;
    node->inUse = false;
    if (inFlight == node) inFlight = nullptr;
}

int32_t playerEngine::queueLength() const {
    int32_t length = 0;
    for (const cachedPointRequest* node = queueHead; node != nullptr; node = node->next) ++length;
    return length;
}

// ---- Shadow reads -------------------------------------------------------------------------

// Step 11, after the Read result.
void playerEngine::takeShadowResult() {
    if (pair == nullptr) return;
    pcmProvider* provider = pair->shadowProvider;
    if (!provider->poll()) return;
    const pcmReadResult& result = provider->result;
    if (inFlight != nullptr) {
        cachedPointRequest* node = inFlight;
        const int32_t slot = pickCachedSlot(node->id);
        fillSlot(slot, node->id, nullptr);
        BufferSlice slice;
        if (usableSlice(result, slice)) slotLists[slot]->append(slice);
        const bool notice = node->notifyFrame != INT_MAX && deferredJumpPending && node->notifyFrame == deferredTarget;
        unlinkRequest(node);
        if (notice) postJumpNotice();
    } else if (slipActive && slipFramesLeft > 0) {
        takeSlipResult(result);
    }
    provider->release();
}

// Step 19, after the Read request.
void playerEngine::issueShadowRequest() {
    if (pair == nullptr || isHls) return;
    pcmProvider* provider = pair->shadowProvider;
    if (!provider->request()) return;
    if (slipActive) {
        issueSlipRead(*provider);
        return;
    }
    // A provider that takes a new request has dropped the one it was reading;
    // that node stays queued and is served again.
    inFlight = nullptr;

    cachedPointRequest* node = nullptr;
    if (bufferedEnd < 1.0f) {
        // Only what is downloaded can be read now: the earliest such request.
        const double limit = static_cast<double>(durationFrames) * static_cast<double>(bufferedEnd);
        for (cachedPointRequest* n = queueHead; n != nullptr; n = n->next) {
            if (n->startFrame < limit && (node == nullptr || n->startFrame < node->startFrame)) node = n;
        }
    } else {
        node = queueHead;
    }
    if (node == nullptr) {
        provider->cancel();
        return;
    }

    const int32_t centre = clampToInt32(static_cast<int64_t>(node->startFrame) + readSize / 2);
    if (BufferSliceList* list = findListFor(centre)) {
        fillSlot(pickCachedSlot(node->id), node->id, list);
        provider->cancel();
        const bool notice = node->notifyFrame != INT_MAX && deferredJumpPending && node->notifyFrame == deferredTarget;
        unlinkRequest(node);
        if (notice) postJumpNotice();
        return;
    }

    inFlight = node;
    pcmReadRequest& request = provider->readRequest;
    request.seekFrame = node->startFrame;
    request.frames = readSize;
    request.hlsAutoSwitch = player->hlsAutoSwitch ? 1 : 0;
    request.hlsFailureLimit = player->hlsFailureLimit;
    request.hlsPrefetchSeconds = player->hlsPrefetchSeconds;
    request.reopenDecoders = reopenPending[1] ? 1 : 0;
    reopenPending[1] = false;
    provider->commit();
}

// ---- The engine's own posts ------------------------------------------------------------

void playerEngine::postJumpNotice() {
    playerCommandCopy notice;
    notice.set(deferredJumpReadyCommand{});
    postFromEngine(notice);
}

void playerEngine::postFromEngine(const playerCommandCopy& command) {
    if (shared->postFromEngine(command)) return;
    if (command.code == playerCommandType::deferredJumpReady) {
        heldJumpNotice = true;
    } else {
        heldDeferredCopy = command;
        heldDeferredCommand = true;
    }
}

// Right after the drain: the posts the full ring refused.
void playerEngine::runHeldPosts(const FollowValues& follow) {
    if (heldJumpNotice) {
        heldJumpNotice = false;
        runDeferredJumpReady();
    }
    if (heldDeferredCommand) {
        heldDeferredCommand = false;
        const playerCommandCopy command = heldDeferredCopy;
        handleCommand(command, follow);
    }
}

// ---- Commands deferred to the next quantum boundary -------------------------------------

// Stores the command (its wait switch off, its deferred switch on) to be posted
// when the position reaches this player's next quantum boundary. False when
// the conditions for waiting do not hold.
bool playerEngine::deferToQuantum(const playerCommandCopy& command, bool synchronised, const FollowValues& follow) {
    if (command.code == playerCommandType::jump && isHls) return false;
    if (!playing || !synchronised || player->syncKind != 2) return false;
    if (!(std::isfinite(follow.phase) && follow.phase >= 0.0 && follow.phase <= 1.0)) return false;
    if (!(std::isfinite(follow.quantum) && follow.quantum > 0.0)) return false;
    if (!(std::isfinite(appliedBpm) && appliedBpm > 10.0)) return false;
    const double beats = player->quantumBeats;
    if (!(std::isfinite(beats) && beats > 0.0)) return false;

    const double quantumMs = 60000.0 / appliedBpm * beats;
    const double boundaries = std::ceil((publishedPositionMs - appliedBeatgridStartMs) / quantumMs);
    const double runFrame = (appliedBeatgridStartMs + boundaries * quantumMs) * framesPerMs;
    if (!std::isfinite(runFrame)) return false;

    deferredCopy = command;
    if (command.code == playerCommandType::jump) {
        jumpCommand jump = command.payload<jumpCommand>();
        jump.waitForQuantum = false;
        jump.deferred = true;
        deferredCopy.set(jump);
    } else {
        loopCommand loop = command.payload<loopCommand>();
        loop.waitForQuantum = false;
        loop.deferred = true;
        deferredCopy.set(loop);
    }
    deferredRunFrame = std::clamp(runFrame, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
    deferredCommand = true;
    return true;
}

// After the output of every step, and forced at a loop wrap.
void playerEngine::runDeferredCommand(bool force) {
    if (!deferredCommand) return;
    if (!force && exactPosition < deferredRunFrame) {
        // Real time: source frames in ms at this speed.
        info->msToDeferredCommand = (deferredRunFrame - exactPosition) * msPerFrame * inverseSpeed;
        return;
    }
    postFromEngine(deferredCopy);
    info->msToDeferredCommand = 0.0;
    deferredCommand = false;
}

// ---- Jumps ------------------------------------------------------------------------------

// Where a jump to `frame` lands: below the range at its start; at its end on
// the start (backwards on the last frame); beyond it on the start.
int32_t playerEngine::rangeTarget(int32_t frame) const {
    if (frame < rangeStart) return rangeStart;
    if (frame == rangeEnd) return reverse ? rangeEnd - 1 : rangeStart;
    if (frame > rangeEnd) return rangeStart;
    return frame;
}

bool playerEngine::jumpToFrame(int32_t frame) {
    frame = rangeTarget(frame);
    positionFrame = frame;
    exactPosition = frame;
    publishPosition(frame * msPerFrame);
    info->ended = false;
    BufferSliceList* list = findListFor(frame);
    if (list == &mainList) return true;
    mainList.clear();
    if (list == nullptr) {
        // Nothing held there: the wait for the read is a jump's, not starvation.
        primed = false;
        return false;
    }
    list->appendEntriesTo(mainList);
    return true;
}

bool playerEngine::seekToFrame(int32_t frame, bool phaseCorrection) {
    if (scratching) {
        clearJogCounters();
        anchorMs = frame * msPerFrame;
        ticksSinceAnchor = 0;
    }
    stretcher->clear();
    declickAfterSeek = false;
    for (auto* resampler : resamplers) resampler->reset();
    if (phaseCorrection) requestSynchronisation();
    return jumpToFrame(frame);
}

// Command 6: the target of a deferred jump has been read.
void playerEngine::runDeferredJumpReady() {
    if (!deferredJumpPending) return;
    clearDeferredItems();
    deferredJumpPending = false;
    slipFramesLeft = -1;
    if (deferredLoopEnd != INT_MAX) {
        setLoopRange(deferredLoopStart, deferredLoopEnd, deferredLoopRepetitions, deferredLoopIsLoop);
    }
    seekToFrame(deferredTarget, deferredSync);
    // Stopped meanwhile: the jump still happens, without a crossfade.
    if (!deferredSync && playing) crossfadeThisStep = true;
}

// Command 7.
void playerEngine::runJumpCommand(const playerCommandCopy& command, const FollowValues& follow) {
    const jumpCommand jump = command.payload<jumpCommand>();
    const bool wasPending = deferredJumpPending;
    clearDeferredItems();
    deferredJumpPending = false;
    slipFramesLeft = -1;
    ownQuantumThisStep = jump.ownQuantum;
    // Where the jump lands, so that a saturated target (INT_MAX stands for
    // "none" in the requests) is a frame of the track.
    const int32_t target = rangeTarget(framesFromMs(jump.ms, framesPerMs));
    if (jump.stop) {
        setPlaying(false);
        cancelBend();
        dropStartState();
        silenceFrames = 0;
        info->msToSyncedStart = 0.0;
        seekToFrame(target, false);
        stopFade = true;
        return;
    }
    if (jump.waitForQuantum && deferToQuantum(command, jump.synchronised, follow)) {
        requestCachedPoint(target, kNoId, false);
        return;
    }
    if (isHls || !playing || findListFor(target) != nullptr) {
        seekToFrame(target, jump.synchronised);
        if (!jump.synchronised) crossfadeThisStep = true;
        return;
    }
    // Played on at the old place until the Shadow provider has read the target.
    // An earlier deferred loop change survives only for a target inside it.
    if (!wasPending || deferredLoopEnd == INT_MAX || target < deferredLoopStart || target >= deferredLoopEnd) {
        deferredLoopEnd = INT_MAX;
    }
    deferredSync = jump.synchronised;
    deferredTarget = target;
    deferredJumpPending = true;
    requestCachedPoint(target, kNoId, true);
}

// Command 17. The target stays within the playable track.
void playerEngine::runPrecacheCommand(const playerCommandCopy& command) {
    const precacheCommand precache = command.payload<precacheCommand>();
    const int32_t frame = std::clamp(framesFromMs(precache.ms, framesPerMs), leadInStartFrame(),
                                     std::max(durationFrames, leadInStartFrame()));
    requestCachedPoint(frame, precache.id, false);
}

// ---- Loops ----------------------------------------------------------------------------

int32_t playerEngine::leadInStartFrame() const {
    return clampToInt32(-static_cast<int64_t>(sourceRate) * static_cast<int64_t>(static_cast<uint32_t>(info->leadInSeconds)));
}

void playerEngine::setLoopRange(int32_t start, int32_t end, uint32_t repetitions, bool loop) {
    setRange(start, end);
    loopRepetitions = repetitions;
    looping = loop;
    shared->looping = loop;
    publishBeatValues();
}

// The wrap that used up the last repetition: the range is the whole track
// again, as leaveLoop sets it, and playback runs on past the old loop end.
void playerEngine::endLoopAfterLastPass() {
    setLoopRange(leadInStartFrame(), durationFrames, 0, false);
}

// Command 18.
void playerEngine::runLoopCommand(const playerCommandCopy& command, const FollowValues& follow) {
    const loopCommand loop = command.payload<loopCommand>();
    // A loop starts within the playable range (a huge negative start would put
    // every wrap far before the track).
    const int32_t start = std::max(loop.startFrame, leadInStartFrame());
    const int32_t end = std::min(loop.endFrame, durationFrames);
    const bool isLoop = loop.endFrame != INT_MAX;
    // An empty, inverted or tiny range (the duration may have shrunk since the
    // call) changes nothing.
    if (static_cast<int64_t>(end) - start < kShortestLoopFrames) {
        shared->looping = looping;
        return;
    }

    // 1.
    const bool shortening = looping && rangeStart >= 0 && positionFrame >= rangeStart && positionFrame <= rangeEnd &&
                            start == rangeStart && end < rangeEnd;
    // 2.
    clearDeferredItems();
    deferredJumpPending = false;
    ownQuantumThisStep = loop.ownQuantum;
    // 3. A position outside the new loop, or ahead of it without the frames
    // between, goes to its start.
    bool jump = loop.jumpToStart;
    bool synchronised = loop.synchronised;
    bool wait = loop.waitForQuantum;
    if (isLoop &&
        (positionFrame >= end ||
         (positionFrame < start && (!playing || reverse || positionFrame < mainList.startPosition() ||
                                    mainList.endPosition() < start)))) {
        jump = true;
    }
    // 4. Shortened past its new end: back in phase, at the boundary with phase sync.
    if (shortening && jump && playing && positionFrame >= end) {
        synchronised = true;
        wait = player->syncKind == 2;
    }

    // 5.
    if (jump && playing) {
        int32_t target = start;
        if (synchronised && player->syncKind == 2) {
            // A command that already waited runs now, whatever its switches say.
            bool waiting = false;
            if (wait && !loop.deferred) {
                playerCommandCopy deferred;
                loopCommand decided = loop;
                decided.jumpToStart = jump;
                decided.synchronised = synchronised;
                deferred.set(decided);
                waiting = deferToQuantum(deferred, synchronised, follow);
            }
            if (!waiting && !loop.deferred) {
                double difference = 0.0;
                const int32_t aligned =
                    syncedStartFrame(follow.msSinceBeat, 60000.0 / appliedBpm, follow.quantum, follow.phase, difference,
                                     start, end, loop.ownQuantum ? start : INT_MAX, false);
                if (aligned != INT_MAX) target = aligned;
            }
        }
        if (!deferredCommand) {
            if (findListFor(target) != nullptr) {
                setLoopRange(start, end, static_cast<uint32_t>(loop.repetitions), isLoop);
                seekToFrame(target, synchronised);
                crossfadeThisStep = true;
            } else {
                deferredSync = synchronised;
                deferredTarget = target;
                deferredLoopStart = start;
                deferredLoopEnd = end;
                deferredLoopIsLoop = isLoop;
                deferredLoopRepetitions = static_cast<uint32_t>(loop.repetitions);
                deferredJumpPending = true;
                requestCachedPoint(target, kNoId, true);
            }
        }
        requestCachedPoint(start, loop.id, false);
        requestCachedPoint(end, kNoId, false);
        return;
    }

    // 6. A loop that starts less than half a beat ahead is entered when the
    // position gets there. Its points are held from now on, as for any loop:
    // the first wrap needs the start.
    if (isLoop && playing && std::isfinite(appliedBpm) && appliedBpm > 10.0) {
        const double ahead = start * msPerFrame - publishedPositionMs;
        if (ahead > 0.0 && ahead < 30000.0 / appliedBpm) {
            pendingLoop = true;
            pendingLoopStart = start;
            pendingLoopEnd = end;
            pendingLoopRepetitions = static_cast<uint32_t>(loop.repetitions);
            requestCachedPoint(start, loop.id, false);
            requestCachedPoint(end, kNoId, false);
            return;
        }
    }
    requestCachedPoint(start, loop.id, false);
    requestCachedPoint(end, kNoId, false);
    setLoopRange(start, end, static_cast<uint32_t>(loop.repetitions), isLoop);
    if (jump) {
        seekToFrame(start, synchronised);
    } else if (synchronised) {
        requestSynchronisation();
    }
}

// After the output of every step.
void playerEngine::checkPendingLoop() {
    if (!pendingLoop || exactPosition < pendingLoopStart) return;
    pendingLoop = false;
    setLoopRange(pendingLoopStart, pendingLoopEnd, pendingLoopRepetitions, true);
}

// ---- Range ends ---------------------------------------------------------------------

// Forwards at the range end; true when production continues.
bool playerEngine::handleRangeEnd(int32_t& error) {
    if (scratching) {
        const int32_t restart = std::max(rangeStart, 0);
        const bool held = jumpToFrame(restart);
        anchorMs = restart * msPerFrame;
        ticksSinceAnchor = 0;
        declickAfterSeek = true;
        if (!held) error = 6;
        return held;
    }
    if (looping) {
        runDeferredCommand(true);
        if (loopRepetitions != 0 && --loopRepetitions == 0) {
            endLoopAfterLastPass();
            if (positionFrame < rangeEnd) return true;
            // The loop ended at the track's end: the rules of the track end apply.
        } else {
            const bool held = jumpToFrame(rangeStart);
            declickAfterSeek = playing;
            if (!held) error = 8;
            return held;
        }
    }
    if (player->repeatAtEnd) {
        shared->endOfFile.store(false);
    } else {
        shared->endOfFile.store(true);
        info->ended = true;
        setPlaying(false);
        shared->playIntent = false;
        cancelBend();
        dropStartState();
    }
    if (playing) {
        const bool held = jumpToFrame(std::max(rangeStart, 0));
        declickAfterSeek = true;
        if (!held) error = 7;
        return held;
    }
    endOfTrackThisStep = true;
    return false;
}

// Backwards at or before the range start; true when production continues.
bool playerEngine::handleRangeStart() {
    if (scratching || !player->forwardAtStart) {
        if (!looping || findListFor(rangeEnd) == nullptr) return false;
        jumpToFrame(rangeEnd);  // lands on the range end - 1
        anchorMs = rangeEnd * msPerFrame;
        ticksSinceAnchor = 0;
        return true;
    }
    setReverse(false);
    return true;
}

// "Position after output": a looping position stays inside the range. A wrap
// (the position moved back against the playing direction) asks for a phase
// correction when phase sync is on. Outside a loop the position is kept within
// the range too: at high rates the stretcher's last output piece may stand for
// source frames past the range end.
double playerEngine::wrapIntoLoop(double position, double previous) {
    if (!looping || rangeEnd <= rangeStart) {
        if (rangeEnd <= rangeStart) return position;
        return std::clamp(position, static_cast<double>(rangeStart), static_cast<double>(rangeEnd));
    }
    const double start = rangeStart;
    const double end = rangeEnd;
    if (position >= end) {
        position = start + (position - end);
    } else if (position < start) {
        position = end - (start - position);
    }
    position = std::clamp(position, start, end);
    const bool wrapped = reverse ? position > previous : position < previous;
    if (wrapped && !scratching && player->syncKind == 2) requestSynchronisation();
    return position;
}

}  // namespace Quarrytone
