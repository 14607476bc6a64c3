#pragma once
// QuantizedAudioPlayerNode: the "QuantizedAudioPlayer" node type. A player node
// that starts its track on a musical boundary of its sync partner.
//
// On every block (at the start of produce) it follows the partner: in quantum
// mode the partner's quantum phase, cut into quanta of getQuantumLength() phase
// units; in position mode (a quantum length of exactly -1) the partner's
// position in its track. It publishes the progress through the current quantum
// and the time to the next boundary, and when a start was requested it seeks its
// own player to the beginning and plays it on the first block on which the
// partner passed a boundary (position mode: jumped backwards). A start quantum
// of 0 starts on the next block.
//
// Quanta are given in bars of the partner: startQuantum 1 with the partner's
// 4 quantum bars is a quarter of the partner's quantum phase.
//
// Priming: the node detects boundaries only between two updates that both saw
// a partner value. It starts unprimed, and again after every change of partner
// or of mode, and after blocks run with a start quantum of 0;
// in quantum mode a partner without tempo (phase outside 0..1) unprimes it too,
// and then progress 0 and an infinite time to the next quantum are published.
// So a start requested before the first update, or while the partner has no
// tempo, waits for a real boundary and never fires mid-bar.
//
// The factory's constructor registers only the action "status" of its base: a
// source is opened and a start requested through the C++ methods only. The
// node keeps the name "AdvancedAudioPlayerNode" of its base.
//
// Threads: requests, quanta and the published values are atomics (any thread);
// the rest of the state belongs to the audio thread. The partner's published
// values are read on this node's audio thread, which must be the partner's.

#include <atomic>

#include "extension/AdvancedAudioPlayerNode.h"

namespace loomwire::extensions::quarrytone {

class QuantizedAudioPlayerNode : public AdvancedAudioPlayerNode {
public:
    explicit QuantizedAudioPlayerNode(int sampleRate);
    // The map is not read: QuantizedAudioPlayerNode(0), then the action "status".
    explicit QuantizedAudioPlayerNode(const LWAnyMap& config);
    ~QuantizedAudioPlayerNode() override;

    void updateSync() override;

    // True when no start was pending before.
    bool requestStart();
    bool isStartRequested() const;
    // Bars of the partner on whose boundaries a requested start happens; 0: the next block.
    void setStartQuantum(double bars);
    double getStartQuantum() const;
    // Bars used instead of the start quantum from a start to the next boundary; 0: none.
    void setPlayingQuantum(double bars);
    double getPlayingQuantum() const;
    // Quantum mode: the part of the current quantum already passed (0 to below 1).
    // Position mode: the partner's position / its duration (0 for no duration).
    double getQuantumProgress() const;
    // Quantum mode: ms to the next boundary. Position mode: the partner's time left.
    double getMsToNextQuantum() const;
    // The current quantum in partner phase units; 0 without a partner.
    double getQuantumLength() const;
    // Seeks the player to the start and plays it; clears the request, sets started.
    void startNow();

private:
    std::atomic<double> msToNextQuantum{0.0};
    std::atomic<double> quantumProgress{0.0};
    std::atomic<bool> started{false};
    std::atomic<bool> startRequested{false};
    double lastPartnerPhase = 0.0;
    double quantumAnchor = 0.0;
    std::atomic<double> playingQuantum{0.0};
    std::atomic<double> startQuantum{1.0};
    // Audio thread only: whether lastPartnerPhase holds a value of the current
    // partner in the current mode, which partner that was, and which mode.
    bool primed = false;
    const AdvancedAudioPlayerNode* primedPartner = nullptr;
    bool primedPositionMode = false;
};

}  // namespace loomwire::extensions::quarrytone
