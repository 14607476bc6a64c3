#pragma once
// CompressorNode: the "Compressor" node type. The kit Compressor (built at
// 44100 Hz, disabled) on a stereo bus of at least 64 frames, run through the
// stereo path: the kit takes its sample rate from the input bus on every block.
// All nine settings are properties; the setters store values unchanged and the
// compressor clamps them on its next block that is not off, writing the clamped
// value back ("ratio" is never clamped: it picks an entry of the ratio table).

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Compressor.h"

namespace loomwire::extensions::quarrytone {

class CompressorNode
    : public EffectNode<Quarrytone::Compressor, BusRule::Stereo, ProcessPath::Stereo> {
public:
    CompressorNode();
    explicit CompressorNode(const LWAnyMap& config);
    ~CompressorNode() override;

    float getAttack() const { return effect->attack; }
    void setAttack(float value) { effect->attack = value; }
    float getHighPassCutoffFrequency() const { return effect->highPassCutoffFrequency; }
    void setHighPassCutoffFrequency(float value) { effect->highPassCutoffFrequency = value; }
    float getInputGain() const { return effect->inputGain; }
    void setInputGain(float value) { effect->inputGain = value; }
    float getOutputGain() const { return effect->outputGain; }
    void setOutputGain(float value) { effect->outputGain = value; }
    float getRatio() const { return effect->ratio; }
    void setRatio(float value) { effect->ratio = value; }
    float getRelease() const { return effect->release; }
    void setRelease(float value) { effect->release = value; }
    float getThreshold() const { return effect->threshold; }
    void setThreshold(float value) { effect->threshold = value; }
    float getWet() const { return effect->wet; }
    void setWet(float value) { effect->wet = value; }
};

}  // namespace loomwire::extensions::quarrytone
