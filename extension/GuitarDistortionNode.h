#pragma once
// GuitarDistortionNode: the "GuitarDistortion" node type. One kit
// GuitarDistortion, built at 44100 Hz and disabled, on a stereo bus of at least
// 64 frames. Every public setting of the kit object is a property: the switch,
// the two distortion sounds, the three cabinets, gain, drive, the bass and
// treble corners and the five bands. Setters store values unchanged; the kit
// object clamps them on its next block that is not off and writes the clamped
// values back.
//
// Unlike the other stereo-path nodes, the kit object's sample rate is set when a
// bus format is accepted, not on every block: until then the kit runs at 44100 Hz.

#include <cstdint>

#include "extension/EffectNodeFrame.h"
#include "kit/effects/GuitarDistortion.h"

namespace loomwire::extensions::quarrytone {

class GuitarDistortionNode
    : public EffectNode<Quarrytone::GuitarDistortion, BusRule::Stereo, ProcessPath::Stereo> {
public:
    // The kit object runs at 44100 Hz whatever sampleRate says, until a bus
    // format is accepted.
    explicit GuitarDistortionNode(uint32_t sampleRate = 44100);
    // The configuration map is not read.
    explicit GuitarDistortionNode(const LWAnyMap& config);
    ~GuitarDistortionNode() override;

    using EffectNode::process;
    using EffectNode::setBusFormats;

    // The stereo bus rule; on acceptance the kit object takes the input format's
    // sample rate. A refused pair leaves the kit's rate alone.
    bool setBusFormats(AudioBusFormat& in, AudioBusFormat& out) override;
    // The stereo path without its sample-rate step. Always true unless the output
    // bus has no buffer.
    bool process(AudioBus& in, AudioBus& out) override;

    bool getDistortionSound1() const { return effect->distortionSound1; }
    void setDistortionSound1(bool value) { effect->distortionSound1 = value; }
    bool getDistortionSound2() const { return effect->distortionSound2; }
    void setDistortionSound2(bool value) { effect->distortionSound2 = value; }
    bool getMarshallCabinetSimulation() const { return effect->marshallCabinetSimulation; }
    void setMarshallCabinetSimulation(bool value) { effect->marshallCabinetSimulation = value; }
    bool getAdaCabinetSimulation() const { return effect->adaCabinetSimulation; }
    void setAdaCabinetSimulation(bool value) { effect->adaCabinetSimulation = value; }
    bool getVtwinCabinetSimulation() const { return effect->vtwinCabinetSimulation; }
    void setVtwinCabinetSimulation(bool value) { effect->vtwinCabinetSimulation = value; }
    float getGain() const { return effect->gain; }
    void setGain(float value) { effect->gain = value; }
    float getDrive() const { return effect->drive; }
    void setDrive(float value) { effect->drive = value; }
    float getBassFrequency() const { return effect->bassFrequency; }
    void setBassFrequency(float value) { effect->bassFrequency = value; }
    float getTrebleFrequency() const { return effect->trebleFrequency; }
    void setTrebleFrequency(float value) { effect->trebleFrequency = value; }
    float getEq80Hz() const { return effect->eq80Hz; }
    void setEq80Hz(float value) { effect->eq80Hz = value; }
    float getEq240Hz() const { return effect->eq240Hz; }
    void setEq240Hz(float value) { effect->eq240Hz = value; }
    float getEq750Hz() const { return effect->eq750Hz; }
    void setEq750Hz(float value) { effect->eq750Hz = value; }
    float getEq2200Hz() const { return effect->eq2200Hz; }
    void setEq2200Hz(float value) { effect->eq2200Hz = value; }
    float getEq6600Hz() const { return effect->eq6600Hz; }
    void setEq6600Hz(float value) { effect->eq6600Hz = value; }
};

}  // namespace loomwire::extensions::quarrytone
