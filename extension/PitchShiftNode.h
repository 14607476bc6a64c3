#pragma once
// PitchShiftNode: the "PitchShift" node type. A kit TimeStretcher at normal
// speed on a mono or stereo bus, so that only the pitch changes. The node
// registers no property: the shift and the on/off flag are reached through the
// public methods only. With the defaults (enabled, no shift) the stretcher is
// in its pass-through state and the node's output equals its input.
//
// Each block goes through the stretcher in pieces of at most scratchFrames
// frames: a piece is pushed, then as many frames are pulled back. While the
// stretcher does not yet hold that many finished frames (its first analysis
// frames after leaving pass-through) the piece leaves the node dry, so every
// piece is either fully processed or fully dry.
//
// setEnabled and setPitchShiftCents may be called from a control thread while
// the audio thread processes; every other call belongs to the audio thread.

#include <cstdint>
#include <memory>

#include "extension/EffectNodeFrame.h"
#include "kit/foundation/Param.h"
#include "kit/timestretch/TimeStretcher.h"

namespace loomwire::extensions::quarrytone {

class PitchShiftNode : public SingleBusAudioProcessorNode {
public:
    using SingleBusAudioProcessorNode::process;
    using SingleBusAudioProcessorNode::setBusFormats;

    explicit PitchShiftNode(int samplerate);
    // The configuration map is not read: the same as PitchShiftNode(44100).
    explicit PitchShiftNode(const LWAnyMap& config);
    ~PitchShiftNode() override;

    bool isEnabled() const { return enabled; }
    void setEnabled(bool value) { enabled = value; }
    // The value is stored unchanged; the stretcher limits it to -2400..2400 on
    // its next processed block and writes the limited value back.
    int getPitchShiftCents() const { return effect->pitchCents; }
    void setPitchShiftCents(int cents) { effect->pitchCents = cents; }

    // Matched formats with at most two input channels.
    bool setBusFormats(AudioBusFormat& in, AudioBusFormat& out) override;
    // True unless the output bus has no usable buffer.
    bool process(AudioBus& in, AudioBus& out) override;

    // The stretcher, for tests.
    Quarrytone::TimeStretcher& stretcher() { return *effect; }

private:
    Quarrytone::Param<bool> enabled{true};
    std::unique_ptr<Quarrytone::TimeStretcher> effect;
    AudioData<float> scratch;
};

}  // namespace loomwire::extensions::quarrytone
