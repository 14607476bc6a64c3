#pragma once
// EchoNode: the "Echo" node type. One kit Echo on a mono or stereo bus, run
// through the mono-or-stereo view: the kit takes its sample rate from the output
// bus on every block, and a mono bus is echoed as identical left and right.
// One property, "enabled"; tempo, length, feedback and the two levels are set
// through the accessors, which store values unchanged for the echo to clamp on
// its next processed block. Disabling lets the echo ring out before the node
// passes its input through again.

#include <cstdint>

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Echo.h"

namespace loomwire::extensions::quarrytone {

class EchoNode : public EffectNode<Quarrytone::Echo, BusRule::AtMostStereo, ProcessPath::MonoOrStereoView> {
public:
    EchoNode(uint32_t samplerate, uint32_t maxSamplerate);
    // The same as EchoNode(44100, 48000); the map is not read.
    explicit EchoNode(const LWAnyMap& config);
    ~EchoNode() override;

    float getBeats() const { return effect->beats; }
    void setBeats(float value) { effect->beats = value; }
    float getBpm() const { return effect->bpm; }
    void setBpm(float value) { effect->bpm = value; }
    float getDecay() const { return effect->decay; }
    void setDecay(float value) { effect->decay = value; }
    float getDry() const { return effect->dry; }
    void setDry(float value) { effect->dry = value; }
    float getWet() const { return effect->wet; }
    void setWet(float value) { effect->wet = value; }
    // Sets wet and dry from one mix value (Echo::applyMix).
    void setMix(float value) { effect->applyMix(value); }
};

}  // namespace loomwire::extensions::quarrytone
