#pragma once
// ReverbNode: the kit Reverb on a stereo bus of at least 64 frames, run through
// the stereo path (the kit takes its sample rate from the input bus on every
// block). Properties "enabled", "dry", "wet" and "mix"; width, damping, room
// size, pre-delay and low cut are set through the accessors. Setters store
// values unchanged: the reverb clamps them on its next block that finds it not
// off, and writes the result back.

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Reverb.h"

namespace loomwire::extensions::quarrytone {

class ReverbNode : public EffectNode<Quarrytone::Reverb, BusRule::Stereo, ProcessPath::Stereo> {
public:
    ReverbNode(uint32_t samplerate, uint32_t maxSamplerate);
    explicit ReverbNode(const LWAnyMap& config);
    ~ReverbNode() override;

    float getDry() const { return effect->dry; }
    void setDry(float value) { effect->dry = value; }
    float getWet() const { return effect->wet; }
    void setWet(float value) { effect->wet = value; }
    // Stored as it is; the reverb re-applies its mix law on its next block.
    float getMix() const { return effect->mix; }
    void setMix(float value) { effect->mix = value; }
    float getWidth() const { return effect->width; }
    void setWidth(float value) { effect->width = value; }
    float getDamping() const { return effect->damping; }
    void setDamping(float value) { effect->damping = value; }
    float getRoomSize() const { return effect->roomSize; }
    void setRoomSize(float value) { effect->roomSize = value; }
    float getPreDelayMs() const { return effect->preDelayMs; }
    void setPreDelayMs(float value) { effect->preDelayMs = value; }
    float getLowCutFrequency() const { return effect->lowCutFrequency; }
    void setLowCutFrequency(float value) { effect->lowCutFrequency = value; }
};

}  // namespace loomwire::extensions::quarrytone
