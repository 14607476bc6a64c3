// Hand-controlled motions: scratching, the jog wheel, the speed bend, the
// brake of a pause and the slip timeline.
//
// A scratch drives the position at a velocity: given by scratchMove, derived
// from the jog wheel's ticks, or decaying after a release (coasting) or under
// a pause's deceleration (the brake). While it runs the resamplers carry the
// whole speed and glide to each new one over the first piece of a step. The
// wheel can instead bend the speed of a playing track, or only report its
// movement (`jogMs`). A nudge bends the speed for a while. The slip timeline
// runs on at the normal speed behind a scratch, reverse or brake, reading its
// own frames through the Shadow provider, and playback returns to it when the
// motion ends.
//
// Every clock here counts output frames in 64 bits, so none of them wraps.

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/pcmProvider.h"
#include "kit/player/playerEngine.h"
#include "kit/player/playerSharedState.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/rateResampler.h"

namespace Quarrytone {

namespace {

constexpr uint32_t kUnlimitedMs = 0xFFFFFFFFu;

int32_t addTicks(int32_t a, int32_t b) { return clampToInt32(static_cast<int64_t>(a) + b); }

}  // namespace

void playerEngine::resetMotion() {
    scratching = false;
    scratchFromCommand = false;
    lastScratchVelocity = 0.0;
    coastVelocity = 0.0f;
    brakePerFrame = 0.0f;
    syncRestartOnStop = false;

    touched = false;
    parameterMode = false;
    movedThisStep = false;
    firstMove = false;
    msPerTick = 1.0;
    anchorMs = 0.0;
    ticksSinceAnchor = 0;
    ticksThisStep = 0;
    ticksSinceBendCheck = 0;
    jogClock = 0;
    lastTickClock = 0;
    tickInterval = 0;
    releaseClock = 0;
    bendCheckClock = 0;
    jogDeadline = 0;
    sameDirectionFrames = 0;

    bendSpeed = 1.0;
    bendAmount = 0.0f;
    bendFramesLeft = -1;
    bendStartClock = 0;
    bendMs = 0;
    bendFaster = false;
    bendActive = false;
    bendKeepsPitch = true;

    slipActive = false;
    slipPosition = 0.0;
    slipRate = 1.0;
    slipFramesLeft = INT_MAX;
}

// ---- Scratch ----------------------------------------------------------------------------

void playerEngine::beginScratch(uint32_t slipMs, bool stop) {
    stretcher->startCompensation = false;
    if (!scratching) {
        shared->playIntent = playing;
        anchorMs = publishedPositionMs;
        // Nothing already inside the stretcher is heard: the scratch starts at
        // the frame the listener is at.
        stretcher->clear();
        declickAfterSeek = false;
        jumpToFrame(saturatingInt32(std::floor(exactPosition)));
    }
    if (slipMs != 0) {
        startSlip(slipMs);
    } else {
        slipFramesLeft = -1;  // a running slip ends at its next read, without returning
    }
    cancelBend();
    scratching = true;
    shared->scratching = true;
    lastScratchVelocity = 0.0;
    coastVelocity = 0.0f;
    // A brake is a scratch that command 3 began; any other scratch is none.
    brakePerFrame = 0.0f;
    if (stop) setPlaying(false);
}

void playerEngine::endScratch(bool restore, bool synchronised) {
    stretcher->startCompensation = true;
    if (!scratching) return;
    endSlip();
    scratching = false;
    shared->scratching = false;
    lastScratchVelocity = 0.0;
    coastVelocity = 0.0f;
    if (!restore) return;
    // The speed's own rates come back with the next piece.
    pendingResamplerRate = resamplerRate;
    pendingStretchRate = stretchRate;
    if (synchronised && shared->playIntent) {
        setPlaying(false);
        requestSynchronisation();
    } else {
        setPlaying(shared->playIntent);
    }
    cancelBend();
    setReverse(false);
}

void playerEngine::scratchVelocity(double velocity, float smoothing, int32_t distanceMs) {
    if (!std::isfinite(velocity) || !std::isfinite(smoothing)) return;
    cancelBend();
    if (velocity == 0.0) {
        setPlaying(false);
        lastScratchVelocity = 0.0;
        return;
    }
    double d = std::fabs(velocity);
    const bool backwards = velocity < 0.0;
    // The speed the resamplers run at now, in source terms.
    const double current = static_cast<double>(resamplers[0]->ratio) / static_cast<double>(rateRatio);
    if (distanceMs != INT_MAX) {
        // From the wheel: a steady hand near its target is smoothed heavily.
        if (backwards != reverse || d < 0.05 || d > 3.0) {
            sameDirectionFrames = 0;
        } else {
            sameDirectionFrames += frames;
            if (sameDirectionFrames >= outputRate / 16 && distanceMs < 150) d = 0.97 * current + 0.03 * d;
        }
    } else if (smoothing < 1.0f) {
        // The weight never passes 1, so a long step lands on the velocity asked
        // for rather than beyond it.
        double w = static_cast<double>(frames) * jogSmoothing;
        w = std::max(w, std::max(static_cast<double>(smoothing), 0.05));
        w = std::min(w, 1.0);
        d = (1.0 - w) * current + w * d;
    }
    d = std::clamp(d, 0.05, 20.0);
    lastScratchVelocity = d;

    if (scratchFromCommand && player->stretchEnabled && d > 0.1) {
        // The stretcher takes as much of the speed as its limits allow.
        const double maximum = maximumStretchRate;
        const double minimum = minimumStretchRate;
        if (d > maximum) {
            pendingStretchRate = maximum;
            d /= maximum;
        } else if (d < minimum) {
            pendingStretchRate = minimum;
            d /= minimum;
        } else {
            pendingStretchRate = d;
            d = 1.0;
        }
    } else {
        pendingStretchRate = 1.0;
    }
    pendingResamplerRate = d;
    setReverse(backwards);
    playing = true;
}

// Part of the output stage: a hand that stopped leaves the scratch ready for
// its next movement, which then glides up from the slowest ratio.
void playerEngine::readyStoppedScratch() {
    anchorMs = publishedPositionMs;
    ticksSinceAnchor = 0;
    for (auto* resampler : resamplers) resampler->ratio = 0.05f * rateRatio;
    stretcher->clear();
    declickAfterSeek = false;
    for (auto* resampler : resamplers) resampler->reset();
}

// ---- Commands 3 and 8 to 16 (step 12) ---------------------------------------------------

void playerEngine::runPauseCommand(const playerCommandCopy& command) {
    const pauseCommand pause = command.payload<pauseCommand>();
    const auto slipMs = static_cast<uint32_t>(pause.slipMs);
    const bool wasPlaying = playing;
    if (slipMs == 0) setPlaying(false);
    cancelBend();
    dropStartState();
    silenceFrames = 0;
    info->msToSyncedStart = 0.0;
    const float seconds = pause.decelerateSeconds;
    if (std::isfinite(seconds) && seconds > 0.0f && wasPlaying && !reverse && !scratching) {
        // The brake: a scratch whose velocity falls linearly to 0 in D seconds.
        // A track that is not playing has nothing to slow down.
        beginScratch(slipMs, false);
        brakePerFrame = static_cast<float>(appliedSpeed / (static_cast<double>(outputRate) * seconds));
        // A deceleration too long for a float step still brakes (practically
        // forever) rather than coasting.
        if (!(brakePerFrame > 0.0f)) brakePerFrame = std::numeric_limits<float>::min();
        coastVelocity = static_cast<float>(appliedSpeed);
    }
    syncRestartOnStop = false;
    if (slipMs != 0) {
        // With a slip time the engine plays on (or brakes and returns), so the
        // flags the control call cleared read as the engine has them.
        shared->playing = playing;
        shared->playIntent = playing;
    }
}

void playerEngine::runBackwardsCommand(const playerCommandCopy& command) {
    const setBackwardsCommand backwards = command.payload<setBackwardsCommand>();
    setReverse(backwards.reverse);
    const auto slipMs = static_cast<uint32_t>(backwards.slipMs);
    if (slipMs != 0) {
        startSlip(slipMs);
    } else {
        endSlip();
    }
}

void playerEngine::runMotionCommand(const playerCommandCopy& command, const FollowValues& follow) {
    switch (command.code) {
        case playerCommandType::nudge: {
            const nudgeCommand nudge = command.payload<nudgeCommand>();
            bend(nudge.amount, nudge.keepPitch, nudge.faster, static_cast<uint32_t>(nudge.ms), false, follow);
            break;
        }
        case playerCommandType::endNudge:
            bendFramesLeft = -1;
            applySpeed(appliedSpeed, false, follow);
            break;
        case playerCommandType::beginScratch: {
            const beginScratchCommand scratch = command.payload<beginScratchCommand>();
            beginScratch(static_cast<uint32_t>(scratch.slipMs), scratch.stop);
            scratchFromCommand = true;
            break;
        }
        case playerCommandType::finishScratch:
            if (scratching) scratchEndedThisStep = true;
            endScratch(command.payload<finishScratchCommand>().restorePlay, false);
            break;
        case playerCommandType::scratchMove: {
            const scratchMoveCommand move = command.payload<scratchMoveCommand>();
            scratchVelocity(move.velocity, move.smoothing, INT_MAX);
            break;
        }
        case playerCommandType::touchPlatter: {
            const touchPlatterCommand touch = command.payload<touchPlatterCommand>();
            touched = true;
            // One turn is 1800 ms of audio; a negative count turns the wheel around.
            msPerTick = touch.ticksPerTurn == 0 ? 0.0 : 1800.0 / static_cast<double>(touch.ticksPerTurn);
            clearJogCounters();
            ticksSinceAnchor = 0;
            coastVelocity = 0.0f;
            parameterMode = touch.mode == 2;
            scratchFromCommand = false;
            firstMove = true;
            sameDirectionFrames = 0;
            if (touch.mode == 0) beginScratch(static_cast<uint32_t>(touch.slipMs), true);
            break;
        }
        case playerCommandType::releasePlatter: {
            const releasePlatterCommand release = command.payload<releasePlatterCommand>();
            releasePlatter(release.release, release.synchronisedRestart, follow);
            break;
        }
        case playerCommandType::turnPlatter:
            turnPlatter(command, follow);
            break;
        default:
            break;
    }
}

void playerEngine::releasePlatter(float release, bool synchronisedRestart, const FollowValues& follow) {
    touched = false;
    movedThisStep = false;
    jogDeadline = 0;
    if (!std::isfinite(release)) release = 0.0f;
    if (release > 500.0f || release == 0.0f) {
        if (scratching && (playing || synchronisedRestart)) {
            // Let go while moving: coast on from the hand's velocity (a flick
            // throws it faster).
            double v = lastScratchVelocity;
            if (release > 500.0f) {
                if (v > 6.0) {
                    v *= 3.0;
                } else if (v > 3.0) {
                    v *= 1.5;
                }
            }
            v = std::clamp(v, 0.5, 20.0);
            if (reverse) v = -v;
            brakePerFrame = 0.0f;
            coastVelocity = static_cast<float>(v);
            syncRestartOnStop = synchronisedRestart;
        } else if (scratching) {
            endScratch(true, synchronisedRestart);
            scratchEndedThisStep = true;
            cancelBend();
            syncRestartOnStop = false;
            applySpeed(appliedSpeed, false, follow);
        } else {
            coastVelocity = 0.0f;
            syncRestartOnStop = false;
        }
    } else {
        // A value up to 500 (or negative) is the coast velocity itself.
        brakePerFrame = 0.0f;
        coastVelocity = release;
        syncRestartOnStop = synchronisedRestart;
    }
    releaseClock = jogClock;
}

void playerEngine::turnPlatter(const playerCommandCopy& command, const FollowValues& follow) {
    const turnPlatterCommand turn = command.payload<turnPlatterCommand>();
    // Right after a release the wheel still spins under the hand: ignored.
    if (jogClock - releaseClock < static_cast<int64_t>(outputRate / 32)) {
        releaseClock = jogClock;
        return;
    }
    if (!touched) {
        parameterMode = turn.parameterMode;
        if (turn.parameterMode && !movedThisStep) {
            cancelBend();
            applySpeed(appliedSpeed, false, follow);
        }
    }
    bendAmount = std::isfinite(turn.bendAmount) ? turn.bendAmount : 0.0f;
    bendKeepsPitch = turn.keepPitch;
    bendMs = static_cast<uint32_t>(turn.bendMs);
    ticksSinceBendCheck = addTicks(ticksSinceBendCheck, turn.ticks);
    ticksThisStep = addTicks(ticksThisStep, turn.ticks);
    ticksSinceAnchor = addTicks(ticksSinceAnchor, turn.ticks);
    if (movedThisStep) return;
    movedThisStep = true;
    const int64_t per60ms = outputFramesPer60ms;
    if (firstMove) {
        tickInterval = lastTickClock != 0 ? jogClock - lastTickClock : per60ms / 16;
    } else {
        tickInterval = std::max(lastTickClock != 0 ? jogClock - lastTickClock : per60ms, per60ms);
    }
    lastTickClock = jogClock;
}

void playerEngine::clearJogCounters() {
    ticksThisStep = 0;
    jogDeadline = 0;
    lastTickClock = 0;
    tickInterval = 0;
    releaseClock = 0;
    movedThisStep = false;
}

// ---- Step 14: coasting, braking and the jog wheel ------------------------------------------

void playerEngine::endCoastOrBrake(const FollowValues& follow) {
    endScratch(true, syncRestartOnStop);
    scratchEndedThisStep = true;
    stoppedThisStep = true;
    cancelBend();
    syncRestartOnStop = false;
    applySpeed(appliedSpeed, false, follow);
}

void playerEngine::runScratchAndJog(const FollowValues& follow) {
    bool coasting = false;
    if (scratching && coastVelocity != 0.0f) {
        coasting = true;
        double v = coastVelocity;
        if (brakePerFrame != 0.0f) {
            v = std::max(v - static_cast<double>(brakePerFrame) * frames, 0.0);
        } else {
            const uint32_t n = frames / 32;
            double a = v;
            double b = v;
            for (uint32_t i = 0; i <= n; ++i) {
                a *= 0.999;
                b *= 0.99;
            }
            const double magnitude = std::fabs(v);
            v = magnitude > 1.0 ? a : magnitude > 0.5 ? b : 0.0;
        }
        if (reverse && publishedPositionMs <= 500.0 - 1000.0 * static_cast<double>(info->leadInSeconds)) v = 0.0;
        coastVelocity = static_cast<float>(v);
        if (v != 0.0) {
            scratchVelocity(v, 1.0f, INT_MAX);
        } else {
            endCoastOrBrake(follow);
        }
    }

    if (!parameterMode && scratching && !coasting) {
        if (movedThisStep) {
            const double target = ticksSinceAnchor * msPerTick + anchorMs;
            const double distance = target - publishedPositionMs;
            if (target >= 0.0 && std::fabs(distance) > 900.0) {
                // Too far to scratch toward: the wheel starts over from here.
                clearJogCounters();
                ticksSinceAnchor = 0;
                anchorMs = publishedPositionMs;
            } else {
                // The velocity that reaches the target in one tick interval, in
                // real time.
                const double v =
                    tickInterval != 0 ? distance / (static_cast<double>(tickInterval) * msPerOutputFrame) : 0.0;
                // Only toward where the wheel turns (zero counts as forwards);
                // a wheel with a negative tick count turns the other way.
                if ((v >= 0.0) == (ticksThisStep * msPerTick >= 0.0)) {
                    if (firstMove) {
                        scratchVelocity(v >= 0.0 ? 0.01 : -0.01, 1.0f, INT_MAX);
                        firstMove = false;
                    } else {
                        scratchVelocity(v, 1.0f, saturatingInt32(std::fabs(distance)));
                    }
                }
                jogDeadline = jogClock + tickInterval;
            }
        } else if (jogDeadline != 0 && jogClock >= jogDeadline) {
            // The hand holds still: the position stops.
            clearJogCounters();
            scratchVelocity(0.0, 1.0f, INT_MAX);
        }
    } else if (!parameterMode && !scratching && movedThisStep && playing &&
               jogClock - releaseClock > static_cast<int64_t>(outputRate / 2)) {
        // The wheel bends the speed of the playing track.
        if (bendFramesLeft < 0) {
            bend(bendAmount * 0.1f, bendKeepsPitch, ticksSinceBendCheck >= 1, 50, true, follow);
            bendCheckClock = jogClock;
            ticksSinceBendCheck = 0;
        } else if (jogClock - bendCheckClock >= static_cast<int64_t>(outputRate / 32)) {
            const double elapsedMs = static_cast<double>(jogClock - bendCheckClock) * msPerOutputFrame;
            const auto s = static_cast<float>(ticksSinceBendCheck * msPerTick / elapsedMs);
            const float rounded = std::round(s * 10.0f) * 0.1f;
            bend(bendAmount * std::fabs(rounded), bendKeepsPitch, rounded >= 0.0f, 50, true, follow);
            bendCheckClock = jogClock;
            ticksSinceBendCheck = 0;
        }
    }
    if (parameterMode && movedThisStep) info->jogMs = ticksThisStep * msPerTick;

    ticksThisStep = 0;
    movedThisStep = false;
    jogClock += frames;
}

// ---- The speed bend ---------------------------------------------------------------------

void playerEngine::bend(float amount, bool keepPitch, bool faster, uint32_t ms, bool fromJog,
                        const FollowValues& follow) {
    if (!playing || scratching || !std::isfinite(amount)) return;
    if (ms == kUnlimitedMs) {
        amount = std::clamp(amount, 0.01f, 0.5f);
        ms = 100;
    } else {
        amount = std::clamp(amount, 0.01f, 0.3f);
    }
    if (!fromJog) bendAmount = amount;
    bendKeepsPitch = keepPitch;
    bendMs = ms;

    const int32_t length = saturatingInt32(static_cast<double>(ms) * outputFramesPerMs);
    // A short nudge repeated in the same direction while its bend runs only
    // keeps the bend going.
    if (ms < 1000 && faster == bendFaster && bendFramesLeft >= 0 && jogClock - bendStartClock < length) {
        bendFramesLeft = length;
        return;
    }

    bendFaster = faster;
    const double depth = static_cast<double>(amount);
    const double target = appliedSpeed * (faster ? 1.0 + depth : 1.0 - depth);
    const double before = bendSpeed;
    if (ms < 40) {
        bendSpeed = target;
    } else if (faster) {
        bendSpeed = std::min(target, bendSpeed + (target - appliedSpeed) * 0.04);
    } else {
        bendSpeed = std::max(target, bendSpeed - (appliedSpeed - target) * 0.04);
    }
    if (bendSpeed != before) applySpeed(bendSpeed, true, follow);

    if (ms > 999) {
        bendFramesLeft = outputFramesPer60ms;
        bendStartClock = 0;
    } else {
        bendFramesLeft = length;
        bendStartClock = jogClock;
    }
}

// Step 15: the bend timer; the ratio is published.
void playerEngine::runBendTimer(const FollowValues& follow) {
    if (bendFramesLeft >= 0) {
        bendFramesLeft = clampToInt32(static_cast<int64_t>(bendFramesLeft) - frames);
        if (bendFramesLeft < 1) {
            bendFramesLeft = -1;
            if (bendMs > 999) {
                // A long bend moves another step toward its target.
                bend(bendAmount, bendKeepsPitch, bendFaster, bendMs, false, follow);
            } else {
                applySpeed(appliedSpeed, false, follow);
            }
        }
    }
    info->bendRatio = static_cast<float>(bendSpeed / appliedSpeed);
}

// ---- The slip timeline ------------------------------------------------------------------

void playerEngine::startSlip(uint32_t ms) {
    if (slipActive) return;
    slipPosition = exactPosition;
    slipList.clear();
    mainList.appendEntriesTo(slipList);
    slipRate = stretchRate * resamplerRate * static_cast<double>(rateRatio);
    slipActive = true;
    shared->slipping = true;
    // A huge finite length saturates below INT_MAX, which stands for unlimited.
    slipFramesLeft = ms == kUnlimitedMs
                         ? INT_MAX
                         : std::min(saturatingInt32(static_cast<double>(ms) * outputFramesPerMs), INT_MAX - 1);
}

// Playback returns to where the slip timeline is.
void playerEngine::endSlip() {
    if (!slipActive) return;
    slipFramesLeft = -1;
    if (slipList.lengthFrames() > 0) {
        positionFrame = saturatingInt32(std::floor(slipPosition));
        exactPosition = slipPosition;
        stretcher->clear();
        declickAfterSeek = false;
        for (auto* resampler : resamplers) resampler->reset();
        mainList.clear();
        slipList.appendEntriesTo(mainList);
    }
    endSlipWithoutReturn();
    publishPosition(exactPosition * msPerFrame);
}

void playerEngine::endSlipWithoutReturn() {
    slipList.clear();
    slipActive = false;
    shared->slipping = false;
}

// Step 17. The budget counts output frames, whatever the speed.
void playerEngine::advanceSlip() {
    if (!slipActive) return;
    if (slipFramesLeft != INT_MAX && slipFramesLeft >= 0) {
        slipFramesLeft = static_cast<int32_t>(std::max<int64_t>(static_cast<int64_t>(slipFramesLeft) - frames, -1));
    }
    // The frames dropped are the whole frames the position passes, so that the
    // list's front keeps its distance behind the position however long the
    // slip runs (whole frames per step would lose the fractions).
    const double advance = slipRate * static_cast<double>(frames);
    const double p = slipPosition + advance;
    slipList.dropFront(saturatingInt32(std::floor(p) - std::floor(slipPosition)));
    if (p >= static_cast<double>(rangeEnd)) {
        slipPosition = static_cast<double>(rangeStart) + (p - static_cast<double>(rangeEnd));
        slipList.clear();
    } else {
        slipPosition = p;
    }
    shared->displayPositionMs = slipPosition * msPerFrame;
}

// While slipping the Shadow provider reads for the slip timeline.
void playerEngine::issueSlipRead(pcmProvider& provider) {
    // A provider that takes a new request has dropped the one it was reading.
    inFlight = nullptr;
    if (slipFramesLeft < 0) {
        endSlipWithoutReturn();
        provider.cancel();
        return;
    }
    const int32_t held = slipList.lengthFrames();
    int64_t want = static_cast<int64_t>(readSize) - held;
    if (want < minimumSlipRead) {
        provider.cancel();
        return;
    }
    const int64_t start = held > 0 ? static_cast<int64_t>(slipList.endPosition())
                                   : static_cast<int64_t>(std::floor(slipPosition));
    if (start >= durationFrames) {
        provider.cancel();
        return;
    }
    int32_t seek = INT_MAX;
    if (start != provider.result.positionFrames) {
        seek = clampToInt32(start);
        want += chunkFrames;
    }
    want = std::max<int64_t>(want, chunkFrames);
    pcmReadRequest& request = provider.readRequest;
    request.seekFrame = seek;
    request.frames = clampToInt32(want);
    request.hlsAutoSwitch = player->hlsAutoSwitch ? 1 : 0;
    request.hlsFailureLimit = player->hlsFailureLimit;
    request.hlsPrefetchSeconds = player->hlsPrefetchSeconds;
    request.reopenDecoders = reopenPending[1] ? 1 : 0;
    reopenPending[1] = false;
    provider.commit();
}

// A slip read joins the slip list where it ends (or, empty, at the slip
// position); what it holds before that is cut off, and a read that does not
// reach there is dropped.
void playerEngine::takeSlipResult(const pcmReadResult& result) {
    BufferSlice slice;
    if (!usableSlice(result, slice)) return;
    const int64_t expected = slipList.lengthFrames() > 0 ? static_cast<int64_t>(slipList.endPosition())
                                                         : static_cast<int64_t>(std::floor(slipPosition));
    const int64_t cut = expected - slice.sourcePosition;
    if (cut < 0 || cut >= slice.endFrame) return;
    slice.startFrame = static_cast<int32_t>(cut);
    slice.sourcePosition = clampToInt32(expected);
    slipList.append(slice);
}

}  // namespace Quarrytone
