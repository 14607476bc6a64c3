// Speed, rates, beat and position values: how a speed is split between the
// stretcher and the resamplers, when the split reaches the devices, and what the
// engine publishes for the getters.

#include <algorithm>
#include <cmath>

#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/playerEngine.h"
#include "kit/player/playerSharedState.h"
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

void playerEngine::applySpeed(double speed, bool bend, const FollowValues&) {
    // 1.
    // The setting is written back only over the value this call was given, so
    // a control write that arrived since wins.
    stretchEnabledApplied = player->stretchEnabled;
    const double requested = speed;
    if (!std::isfinite(speed)) speed = appliedSpeed;
    if (speed < 0.00001) speed = 0.00001;

    // 2. A running bend keeps its rates; the end of the bend applies the speed.
    if (bendFramesLeft != -1 && !bend && !scratching) {
        appliedSpeed = speed;
        player->playbackSpeed.writeBack(requested, speed);
        inverseSpeed = 1.0 / speed;
        return;
    }

    // 3. The phase offset a bend left behind comes with tempo sync.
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
    player->playbackSpeed.writeBack(requested, speed);
    bendSpeed = speed;

    // 6.
    inverseSpeed = 1.0 / speed;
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
