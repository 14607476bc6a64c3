#pragma once
// WhooshNode: the "Whoosh" node type. One kit Whoosh (built at 44100 Hz,
// disabled) on a stereo bus of at least 64 frames; each block runs at the output
// bus's sample rate. Properties "enabled", "frequency" and "wet" read and write
// the kit object's fields unchanged; the kit object clamps a value on its next
// block, enabled or not, and writes the clamped value back.

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Whoosh.h"

namespace loomwire::extensions::quarrytone {

class WhooshNode
    : public EffectNode<Quarrytone::Whoosh, BusRule::Stereo, ProcessPath::MonoOrStereoView> {
public:
    WhooshNode();
    explicit WhooshNode(const LWAnyMap& config);
    ~WhooshNode() override;

    float getFrequency() const { return effect->frequency; }
    void setFrequency(float value) { effect->frequency = value; }
    float getWet() const { return effect->wet; }
    void setWet(float value) { effect->wet = value; }
};

}  // namespace loomwire::extensions::quarrytone
