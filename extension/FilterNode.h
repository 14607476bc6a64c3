#pragma once
// FilterNode: the "Filter" node type. One kit Filter (a LowPass at 1000 Hz,
// Q 5, built disabled) on a single bus of any channel count that the host's
// matcher accepts; channels 0 and 1 (channel 0 twice on a mono bus) go through
// the filter, further channels keep the input. No properties: the filter is set
// through the accessors below, which store values unchanged; the filter clamps
// them on its next block and writes the clamped values back.

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Filter.h"

namespace loomwire::extensions::quarrytone {

class FilterNode
    : public EffectNode<Quarrytone::Filter, BusRule::MatchOnly, ProcessPath::MonoOrStereoView> {
public:
    FilterNode();
    explicit FilterNode(const LWAnyMap& config);
    ~FilterNode() override;

    Quarrytone::FilterType getType() const { return effect->type; }
    void setType(Quarrytone::FilterType value) { effect->type = value; }
    float getGain() const { return effect->gain; }
    void setGain(float value) { effect->gain = value; }
    float getFrequency() const { return effect->frequency; }
    void setFrequency(float value) { effect->frequency = value; }
    float getOctaveWidth() const { return effect->octaveWidth; }
    void setOctaveWidth(float value) { effect->octaveWidth = value; }
    float getResonance() const { return effect->resonance; }
    void setResonance(float value) { effect->resonance = value; }
    float getSlope() const { return effect->slope; }
    void setSlope(float value) { effect->slope = value; }
};

}  // namespace loomwire::extensions::quarrytone
