#pragma once
// FlangerNode: the "Flanger" node type. One kit Flanger (disabled) on a stereo
// bus of at least 64 frames, run through the stereo path: the kit takes its
// sample rate from the input bus on every block. All eight settings, the two of
// the built-in clipper among them, are properties. The setters store values
// unchanged: the flanger limits "wet", "depth", "lfo-beats" and "bpm" on its next
// block, on or off, and writes the limited value back; the clipper settings are
// corrected inside the clipper only, so their getters return what was set.

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Flanger.h"

namespace loomwire::extensions::quarrytone {

class FlangerNode : public EffectNode<Quarrytone::Flanger, BusRule::Stereo, ProcessPath::Stereo> {
public:
    explicit FlangerNode(uint32_t samplerate);
    // The same as FlangerNode(44100); the map is not read.
    explicit FlangerNode(const LWAnyMap& config);
    ~FlangerNode() override;

    bool isStereo() const { return effect->stereo; }
    void setStereo(bool value) { effect->stereo = value; }
    float getWet() const { return effect->wet; }
    void setWet(float value) { effect->wet = value; }
    float getDepth() const { return effect->depth; }
    void setDepth(float value) { effect->depth = value; }
    float getLfoBeats() const { return effect->lfoBeats; }
    void setLfoBeats(float value) { effect->lfoBeats = value; }
    float getBpm() const { return effect->bpm; }
    void setBpm(float value) { effect->bpm = value; }
    float getClipperThreshold() const { return effect->clipperThreshold; }
    void setClipperThreshold(float value) { effect->clipperThreshold = value; }
    float getClipperMaximum() const { return effect->clipperMaximum; }
    void setClipperMaximum(float value) { effect->clipperMaximum = value; }
};

}  // namespace loomwire::extensions::quarrytone
