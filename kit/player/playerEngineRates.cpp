// Speed, rates, beat and position values: how a speed is split between the
// stretcher and the resamplers, when the split reaches the devices, and what the
// engine publishes for the getters.

#include <algorithm>
#include <climits>
#include <cmath>

#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/playerEngine.h"
#include "kit/player/playerSharedState.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/rateResampler.h"

namespace Quarrytone {

namespace {

// The value minus its part truncated toward zero.
double fractionalPart(double value) { return value - std::trunc(value); }

}  // namespace

void playerEngine::setRates(double resampler, double stretch) {
    if (!std::isfinite(resampler) || !std::isfinite(stretch)) return;
    stretch = std::clamp(stretch, static_cast<double>(minimumStretchRate), static_cast<double>(maximumStretchRate));
    resampler = std::clamp(resampler, 0.05, 20.0);
    if (stretch != stretchRate) {
        stretchRate = stretch;
        if (!scratching) pendingStretchRate = stretch;
    }
    if (resampler != resamplerRate) {
        resamplerRate = resampler;
        if (!scratching) pendingResamplerRate = resampler;
    }
}

// The stretcher takes the reference speed as far as its limits allow and the
// resampler the rest of `speed` (for a plain speed both are the same, and the
// resampler's share is exactly 1 within the limits).
void playerEngine::splitSpeed(double reference, double speed, double& stretch, double& resampler) const {
    const double maximum = maximumStretchRate;
    const double minimum = minimumStretchRate;
    stretch = reference > maximum ? maximum : reference < minimum ? minimum : reference;
    resampler = speed / stretch;
}

// The speed setting becomes `speed` unless a control write arrived since the
// engine last read it (that write wins, and the next step applies it).
void playerEngine::writeSpeedSetting(double speed) {
    if (player->playbackSpeed.writeBack(speedSettingSeen, speed)) speedSettingSeen = speed;
}

void playerEngine::applySpeed(double speed, bool bend, const FollowValues& follow) {
    // 1.
    stretchEnabledApplied = player->stretchEnabled;
    if (!std::isfinite(speed)) speed = appliedSpeed;
    if (speed < 0.00001) speed = 0.00001;

    // 2. A running bend keeps its rates; the end of the bend applies the speed.
    if (bendFramesLeft != -1 && !bend && !scratching) {
        appliedSpeed = speed;
        writeSpeedSetting(speed);
        inverseSpeed = 1.0 / speed;
        return;
    }

    // 3. The end of a bend under phase sync keeps the phase offset it made.
    if (!bend && bendActive && player->syncKind == 2 && std::isfinite(appliedBpm) && appliedBpm > 0.0) {
        double difference = 0.0;
        if (syncedStartFrame(follow.msSinceBeat, 60000.0 / appliedBpm, follow.quantum, follow.phase, difference,
                             INT_MAX, INT_MAX, INT_MAX, false) != INT_MAX) {
            shared->syncOffsetMs = std::fabs(difference) > 2.0 ? difference : 0.0;
        }
    }
    bendActive = bend;

    // 4. The split.
    if (!scratching) {
        const double setSpeed = player->playbackSpeed;
        double stretch = 1.0;
        double resampler = 1.0;
        if (stretchEnabledApplied) {
            if (bend && bendKeepsPitch) {
                splitSpeed(speed, speed, stretch, resampler);
                setRates(resampler, stretch);
                return;
            }
            if (bend) {
                // The pitch follows the bend: the stretcher keeps the set speed.
                splitSpeed(setSpeed, speed, stretch, resampler);
                setRates(resampler, stretch);
                return;
            }
            splitSpeed(speed, speed, stretch, resampler);
            setRates(resampler, stretch);
        } else {
            if (bend && bendKeepsPitch) {
                setRates(setSpeed, speed / setSpeed);
                return;
            }
            if (bend) {
                setRates(speed, 1.0);
                return;
            }
            setRates(speed, 1.0);
        }
    } else if (bend) {
        return;
    }

    // 5.
    appliedSpeed = speed;
    writeSpeedSetting(speed);
    bendSpeed = speed;

    // 6.
    inverseSpeed = 1.0 / speed;
}

// ---- Starts and tempo sync (step 13) ------------------------------------------------------

void playerEngine::runStartAndSync(const FollowValues& follow) {
    if (scratching) return;
    if (startState == 2) runStartFromPosition();
    runTempoSync(follow);
}

// A start from a position (command 5): it plays once the target is held; until
// then each step tries again.
void playerEngine::runStartFromPosition() {
    silenceFrames = 0;
    info->msToSyncedStart = 0.0;
    clearDeferredItems();
    const bool held = seekToFrame(startFromFrame, false);
    if (held) {
        crossfadeThisStep = true;
        startState = 0;
    }
    setPlaying(held);
    shared->playIntent = held;
}

void playerEngine::runTempoSync(const FollowValues& follow) {
    const int32_t kind = player->syncKind;
    if (kind == 0) return;  // a synchronised start waits for a kind
    const double followBpm = follow.bpm;
    const double effective = appliedBpm * appliedSpeed;
    const bool valid = std::isfinite(followBpm) && followBpm > 0.0 && std::isfinite(effective) && effective > 0.0 &&
                       std::isfinite(appliedBpm) && appliedBpm > 0.0;
    if (!valid) {
        // Nothing to follow: a synchronised start starts at once.
        if (startState == 1) {
            takeUpStartState();
            dropStartState();
        }
        return;
    }

    if (followBpm != effective) {
        double ratio = followBpm / appliedBpm;
        if (player->foldDoubleHalfTempo && ratio > 0.0 && ratio < 5.0) {
            if (ratio < 0.6) {
                ratio *= 2.0;
            } else if (ratio > 1.4) {
                ratio *= 0.5;
            }
        }
        if (ratio != appliedSpeed) applySpeed(ratio, false, follow);
    }

    if (startState != 1) return;
    const bool wasPlaying = playing;
    takeUpStartState();
    // Tempo only, or a bend running: the start stays pending (only the phase
    // alignment is retried, in later steps).
    if (bendFramesLeft != -1 || kind != 2) return;

    const double beat = 60000.0 / appliedBpm;
    double difference = 0.0;
    const int32_t frame = syncedStartFrame(follow.msSinceBeat, beat, follow.quantum, follow.phase, difference, INT_MAX,
                                           INT_MAX, INT_MAX, ownQuantumThisStep);
    if (frame == INT_MAX) {
        dropStartState();
        return;
    }
    const double quantum = player->quantumBeats;
    if (!wasPlaying && -(beat * quantum * 0.5) < difference && difference < 0.0) {
        // The source is less than half a quantum ahead: wait for it. The
        // difference is in track ms; the silence is real time.
        stretcher->clear();
        declickAfterSeek = false;
        for (auto* resampler : resamplers) resampler->reset();
        silenceFrames = saturatingInt32(-difference * inverseSpeed * outputFramesPerMs);
        info->msToSyncedStart = silenceFrames * msPerOutputFrame;
        dropStartState();
        return;
    }
    const bool held = seekToFrame(frame, true);
    startTakenUp = true;
    if (held) {
        crossfadeThisStep = true;
        dropStartState();
    }
}

// The first step of a synchronisation: what was waiting for a position goes,
// and playback starts. Later steps of the same synchronisation only retry the
// alignment.
void playerEngine::takeUpStartState() {
    if (startTakenUp) return;
    startTakenUp = true;
    silenceFrames = 0;
    info->msToSyncedStart = 0.0;
    clearDeferredItems();
    setPlaying(true);
    shared->playIntent = true;
}

void playerEngine::requestSynchronisation() {
    startState = 1;
    startTakenUp = false;
}

void playerEngine::dropStartState() {
    startState = 0;
    startTakenUp = false;
}

// Commands 2, 4 and 5 end a brake that a pause began (not a hand scratch).
void playerEngine::endBrakeForPlay() {
    if (scratching && brakePerFrame != 0.0f) endScratch(true, false);
}

// The frame that puts this player in phase with its sync source, moved by
// whole quanta into [lower, upper] when those are given (INT_MAX: none), from
// `base` (INT_MAX: the rendered position). INT_MAX when there is none.
int32_t playerEngine::syncedStartFrame(double followMsSinceBeat, double beatMs, double followQuantum,
                                       double followPhase, double& msDifference, int32_t lower, int32_t upper,
                                       int32_t base, bool ownQuantum) {
    // The source's ms since its beat are real time; this player's beat is in
    // track ms, so they are turned into track ms at this speed first.
    double quantumLengthMs = 0.0;
    if (!syncPhaseDifference(player->quantumBeats, *info, followMsSinceBeat * appliedSpeed, beatMs, followQuantum,
                             followPhase, msDifference, quantumLengthMs, ownQuantum)) {
        return INT_MAX;
    }
    if (!(quantumLengthMs > 0.0) || !std::isfinite(quantumLengthMs) || !std::isfinite(msDifference)) return INT_MAX;
    double t = (base == INT_MAX ? publishedPositionMs : base * msPerFrame) - shared->syncOffsetMs + msDifference;
    if (lower != INT_MAX) {
        const double lowest = lower * msPerFrame;
        if (lowest > t) t += quantumLengthMs * std::ceil((lowest - t) / quantumLengthMs);
    } else if (!looping && t < -beatMs) {
        t += quantumLengthMs;
    }
    if (upper != INT_MAX) {
        const double highest = upper * msPerFrame;
        if (t > highest) t -= quantumLengthMs * std::ceil((t - highest) / quantumLengthMs);
    }
    if (!(t < durationMs - 2.0)) return INT_MAX;
    return saturatingInt32(t * framesPerMs);
}

// Step 16: the resamplers take a pending rate at once (a scratch glides to it
// over the first piece of the step).
void playerEngine::applyPendingResamplerRate() {
    if (pendingResamplerRate == 0.0) {
        targetRatio = resamplers[0]->ratio;
        return;
    }
    targetRatio = std::max(static_cast<float>(pendingResamplerRate * static_cast<double>(rateRatio)), 0.05f);
    if (scratching) {
        rampPending = true;
        return;
    }
    for (auto* resampler : resamplers) resampler->ratio = targetRatio;
}

void playerEngine::publishPosition(double ms) {
    if (!std::isfinite(ms)) return;
    publishedPositionMs = ms;
    shared->positionMs = ms;
    info->positionMs = ms;
    shared->positionFraction = static_cast<float>(ms * inverseDuration);
    if (!slipActive) shared->displayPositionMs = ms;
    publishBeatValues();
}

void playerEngine::publishBeatValues() {
    if (!(std::isfinite(appliedBpm) && appliedBpm > 10.0)) {
        info->quantumBeats = 0.0;
        info->quantumPhase = -1.0;
        info->beatInBar = 0.0f;
        info->msSinceBeat = -1.0;
        return;
    }
    const double grid = appliedBeatgridStartMs;
    const double beat = 60000.0 / appliedBpm;
    double quantum = player->quantumBeats;
    if (!(quantum > 0.0) || !std::isfinite(quantum)) quantum = 1.0;
    if (looping && rangeEnd != INT_MAX && rangeEnd > rangeStart) {
        quantum = std::round(static_cast<double>(static_cast<int64_t>(rangeEnd) - rangeStart) * msPerFrame / beat);
        if (!(quantum > 0.0)) quantum = 1.0;
    }
    info->quantumBeats = quantum;

    double g = publishedPositionMs - grid;
    double phase = fractionalPart(g / (beat * quantum));
    if (phase < 0.0) phase += 1.0;
    info->quantumPhase = phase;
    if (g < 0.0) g += 4.0 * beat;
    const double beats = std::floor(g / beat);
    // The time since the beat comes from the shifted g as well, so it is never
    // negative before the grid.
    const double sinceBeat = g - beats * beat;
    const double inBar = std::fmod(beats, 4.0) + 1.0 + sinceBeat / beat;
    info->beatInBar = inBar < 1.0 ? 0.0f : static_cast<float>(inBar);
    info->msSinceBeat = sinceBeat * inverseSpeed;
}

bool syncPhaseDifference(double ownQuantumBeats, const playerTrackInfo& info, double msSinceBeat,
                         double beatMs, double quantum, double phase, double& msDifference,
                         double& quantumLengthMs, bool ownQuantum) {
    msDifference = 0.0;
    if (!std::isfinite(phase) || phase < 0.0 || phase > 1.0 || !std::isfinite(quantum) || !(quantum > 0.0)) {
        if (!(msSinceBeat >= 0.0)) return false;
        phase = msSinceBeat / beatMs;
        if (!(phase <= 1.0)) return false;
        quantum = 1.0;
    }
    double length = info.quantumBeats;
    if (!(length > 0.0)) return false;
    double own = info.quantumPhase;
    if (!(own >= 0.0)) return false;
    if (ownQuantum && ownQuantumBeats > 0.0) {
        own = fractionalPart(own * length / ownQuantumBeats);
        length = ownQuantumBeats;
    }
    if (quantum < length) {
        own = fractionalPart(own * length / quantum);
    } else if (quantum > length) {
        phase = fractionalPart(phase * quantum / length);
        quantum = length;
    }
    double offset = phase - own;
    if (own < phase && offset >= 0.5) offset -= 1.0;
    if (own >= phase && own - phase >= 0.5) offset += 1.0;
    msDifference = quantum * beatMs * offset;
    quantumLengthMs = length * beatMs;
    return true;
}

}  // namespace Quarrytone
