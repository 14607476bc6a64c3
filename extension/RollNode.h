#pragma once
// RollNode: the kit Roll on a mono or stereo bus, run through the mono-or-stereo
// view: the kit takes its sample rate from the output bus on every block, and a
// mono bus is recorded and played as identical left and right. The factory does
// not offer it. One property, "enabled"; slice length, tempo and mix are set
// through the accessors, which store values unchanged for the roll to limit on
// its next block. Enabling starts a new take; disabling fades back to the input
// over one block and drops the take.

#include <cstdint>

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Roll.h"

namespace loomwire::extensions::quarrytone {

class RollNode : public EffectNode<Quarrytone::Roll, BusRule::AtMostStereo, ProcessPath::MonoOrStereoView> {
public:
    RollNode(uint32_t samplerate, uint32_t maxSamplerate);
    // The same as RollNode(44100, 48000); the map is not read.
    explicit RollNode(const LWAnyMap& config);
    ~RollNode() override;

    float getBeats() const { return effect->beats; }
    void setBeats(float value) { effect->beats = value; }
    float getBpm() const { return effect->bpm; }
    void setBpm(float value) { effect->bpm = value; }
    float getWet() const { return effect->wet; }
    void setWet(float value) { effect->wet = value; }
};

}  // namespace loomwire::extensions::quarrytone
