#pragma once
// GateNode: the kit Gate (built at 44100 Hz, disabled) on a mono or stereo bus,
// run through the mono-or-stereo view: the kit takes its sample rate from the
// output bus on every block, and a mono bus is gated as identical left and right.
// The factory does not offer it. One property, "enabled"; tempo, phase length and
// depth are set through the accessors, which store values unchanged for the gate
// to clamp on its next block.

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Gate.h"

namespace loomwire::extensions::quarrytone {

class GateNode : public EffectNode<Quarrytone::Gate, BusRule::AtMostStereo, ProcessPath::MonoOrStereoView> {
public:
    GateNode();
    explicit GateNode(const LWAnyMap& config);
    ~GateNode() override;

    float getBeats() const { return effect->beats; }
    void setBeats(float value) { effect->beats = value; }
    float getBpm() const { return effect->bpm; }
    void setBpm(float value) { effect->bpm = value; }
    float getWet() const { return effect->wet; }
    void setWet(float value) { effect->wet = value; }
};

}  // namespace loomwire::extensions::quarrytone
