#include "extension/QuantizedAudioPlayerNode.h"

#include <cmath>
#include <limits>

namespace loomwire::extensions::quarrytone {

namespace {

// The partner's quantum phase runs from 0 to below 1; -1 stands for no tempo.
bool phaseInRange(double phase) { return phase >= 0.0 && phase <= 1.0; }

// The partner's quantum in beats with the player node's default quantumBeats.
constexpr double kPartnerQuantumBeats = 16.0;

}  // namespace

QuantizedAudioPlayerNode::QuantizedAudioPlayerNode(int sampleRate) : AdvancedAudioPlayerNode(sampleRate) {}

QuantizedAudioPlayerNode::QuantizedAudioPlayerNode(const LWAnyMap&) : QuantizedAudioPlayerNode(0) {
    registerStatusAction();
}

QuantizedAudioPlayerNode::~QuantizedAudioPlayerNode() = default;

bool QuantizedAudioPlayerNode::requestStart() { return !startRequested.exchange(true); }

bool QuantizedAudioPlayerNode::isStartRequested() const { return startRequested.load(); }

void QuantizedAudioPlayerNode::setStartQuantum(double bars) { startQuantum.store(bars); }

double QuantizedAudioPlayerNode::getStartQuantum() const { return startQuantum.load(); }

void QuantizedAudioPlayerNode::setPlayingQuantum(double bars) { playingQuantum.store(bars); }

double QuantizedAudioPlayerNode::getPlayingQuantum() const { return playingQuantum.load(); }

double QuantizedAudioPlayerNode::getQuantumProgress() const { return quantumProgress.load(); }

double QuantizedAudioPlayerNode::getMsToNextQuantum() const { return msToNextQuantum.load(); }

double QuantizedAudioPlayerNode::getQuantumLength() const {
    const AdvancedAudioPlayerNode* partner = syncPartner.load(std::memory_order_acquire);
    if (partner == nullptr) return 0.0;
    bool isStarted = started.load();
    const double playing = playingQuantum.load();
    const double start = startQuantum.load();
    if (playing == 0.0) isStarted = false;
    // A partner with 0 bars gives an infinite quantum: no boundary is ever passed.
    return (isStarted ? playing : start) / static_cast<double>(partner->getQuantumBars());
}

void QuantizedAudioPlayerNode::startNow() {
    player->seekFraction(0.0);
    player->play();
    startRequested.store(false);
    started.store(true);
}

void QuantizedAudioPlayerNode::updateSync() {
    const AdvancedAudioPlayerNode* partner = syncPartner.load(std::memory_order_acquire);
    if (partner != primedPartner) {
        primed = false;
        primedPartner = partner;
    }
    if (partner == nullptr) return;

    const bool requested = startRequested.load();
    if (startQuantum.load() == 0.0) {
        // Nothing is followed meanwhile, so the last partner value goes stale.
        primed = false;
        if (requested) startNow();
        return;
    }

    const double q = getQuantumLength();
    const bool positionMode = q == -1.0;
    // A phase and a position in ms do not compare: a change of mode starts afresh.
    if (positionMode != primedPositionMode) {
        primed = false;
        primedPositionMode = positionMode;
    }
    if (positionMode) {
        // Position mode: a backward jump of the partner (a loop, a restart) is the boundary.
        const double position = partner->getPositionMs();
        if (primed && lastPartnerPhase > position) {
            started.store(false);
            if (requested) startNow();
        }
        const double partnerPosition = partner->getPositionMs();
        const double partnerDuration = partner->getDurationMs();
        quantumProgress.store(partnerDuration > 0.0 ? partnerPosition / partnerDuration : 0.0);
        msToNextQuantum.store(partnerDuration - partnerPosition);
        lastPartnerPhase = position;
        primed = true;
        return;
    }

    // Quantum mode.
    const double bpm = partner->getEffectiveBpm();
    setFollowBpm(bpm);
    double phase = partner->getQuantumPhase();
    if (!phaseInRange(phase)) {
        // No tempo: no grid to count boundaries on.
        primed = false;
        quantumProgress.store(0.0);
        msToNextQuantum.store(std::numeric_limits<double>::infinity());
        return;
    }
    if (primed && lastPartnerPhase > phase) phase += 1.0;  // wrapped past the end of the quantum

    // The quantum index stays a double: a NaN or tiny quantum gives quotients
    // that no integer holds, and a non-finite index is no boundary.
    const double k = std::floor((phase - quantumAnchor) / q);
    const double kPrevious = std::floor((lastPartnerPhase - quantumAnchor) / q);
    const double remaining = (k + 1.0) - (phase - quantumAnchor) / q;
    quantumProgress.store(1.0 - remaining);
    msToNextQuantum.store(remaining * q * (60000.0 / bpm) * kPartnerQuantumBeats);

    if (primed && std::isfinite(k) && std::isfinite(kPrevious) && k != kPrevious) {
        if (requested) {
            startNow();
            if (quantumAnchor == 0.0) quantumAnchor = k * q;
        } else {
            started.store(false);
            quantumAnchor = 0.0;
        }
    }
    lastPartnerPhase = partner->getQuantumPhase();
    primed = true;
}

}  // namespace loomwire::extensions::quarrytone
