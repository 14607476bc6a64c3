#pragma once
// AutomaticVocalPitchCorrectionNode: the "AutomaticVocalPitchCorrection" node
// type. A kit VocalPitchCorrector on a mono or stereo bus, pulling a sung voice
// toward the notes of a scale.
//
// The host surface is one property, "enabled", a flag of the node itself (the
// node starts enabled although the advertised default is false). The corrector's
// settings are reached only through the public methods, so in a host graph the
// corrector runs with its defaults (chromatic, instant correction).
//
// process copies the input bus to the output bus first. Disabled, it stops there
// and returns false: the output holds the input. Enabled, a mono bus is corrected
// in place in the bus; a stereo bus goes through the interleaved scratch in
// pieces of at most 48000 frames (a whole number of the corrector's 128-frame
// blocks, so the pieces give the same result as one call). A buffer of 0 or more
// than two channels is left as the copy and gives false. Switching "enabled" off
// and on does not reset the corrector.
//
// "enabled" and the public setters may be called from a control thread while the
// audio thread processes; the corrector takes a written value at its next call.

#include <atomic>
#include <cstdint>
#include <memory>

#include "extension/EffectNodeFrame.h"
#include "kit/vocal/VocalPitchCorrector.h"

namespace loomwire::extensions::quarrytone {

class AutomaticVocalPitchCorrectionNode : public SingleBusAudioProcessorNode {
public:
    using SingleBusAudioProcessorNode::process;
    using SingleBusAudioProcessorNode::setBusFormats;

    // A corrector with its defaults; registers nothing.
    AutomaticVocalPitchCorrectionNode();
    // The same, then registers "enabled". The map is not read.
    explicit AutomaticVocalPitchCorrectionNode(const LWAnyMap& config);
    ~AutomaticVocalPitchCorrectionNode() override;

    bool isEnabled() const { return enabled.load(); }
    void setEnabled(bool value) { enabled.store(value); }

    // The corrector's fields, stored unchanged; it applies them on its next block.
    int getScale() const { return effect->scale; }
    void setScale(int value) { effect->scale = value; }
    int getRangePreset() const { return effect->rangePreset; }
    void setRangePreset(int value) { effect->rangePreset = value; }
    int getSpeedPreset() const { return effect->speedPreset; }
    void setSpeedPreset(int value) { effect->speedPreset = value; }
    float getTuningReferenceHz() const { return effect->tuningReferenceHz; }
    void setTuningReferenceHz(float value) { effect->tuningReferenceHz = value; }

    // Matched formats with at most two input channels.
    bool setBusFormats(AudioBusFormat& in, AudioBusFormat& out) override;
    bool process(AudioBus& in, AudioBus& out) override;

    // The corrector, for tests.
    Quarrytone::VocalPitchCorrector& corrector() { return *effect; }

private:
    std::atomic<bool> enabled{true};
    std::unique_ptr<Quarrytone::VocalPitchCorrector> effect;
    AudioData<float> scratch;
};

}  // namespace loomwire::extensions::quarrytone
