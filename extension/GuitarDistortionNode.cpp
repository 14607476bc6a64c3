/*
 * Binds fifteen properties to the kit GuitarDistortion: the switch, two distortion sounds, three
 * cabinet simulations, gain, drive, the bass and treble corners and five equaliser bands. The node
 * replaces the frame's bus acceptance and processing with its own pair: setBusFormats checks the
 * stereo rule and copies the input's sample rate into the kit object, and process runs the stereo
 * path with the node's scratch and the effect kernel. A bus format has to be accepted before the
 * kit object runs at any rate other than 44100 Hz.
 */
#include "extension/GuitarDistortionNode.h"

namespace loomwire::extensions::quarrytone {

GuitarDistortionNode::GuitarDistortionNode(uint32_t) : EffectNode("GuitarDistortionNode", uint32_t(44100)) {
    using Self = GuitarDistortionNode;
    // All fifteen properties, booleans and floats alike, use the Result accessor form, unlike
    // FlangerNode, whose floats use the plain form.
    constexpr AccessorForm form = AccessorForm::Result;
    registerProperty("enabled", booleanPropertySchema("Enables the guitar distortion effect.", false, form,
                                                      this, &Self::isEnabled, &Self::setEnabled));
    // Each switch defaults to false, so a new node is off and runs no distortion sound or cabinet.
    registerProperty("distortion-sound-1",
                     booleanPropertySchema("Enables the first distortion sound, that is similar to Boss DS-1.",
                                           false, form, this, &Self::getDistortionSound1,
                                           &Self::setDistortionSound1));
    registerProperty("distortion-sound-2",
                     booleanPropertySchema("Enables the second distortion sound, that is similar to Boss DS-2.",
                                           false, form, this, &Self::getDistortionSound2,
                                           &Self::setDistortionSound2));
    // The three cabinet switches are separate properties, and the setters store each value as
    // given, so nothing here stops more than one from being on at once.
    registerProperty("marshall-cabinet-simulation",
                     booleanPropertySchema("Enables Marshall cabinet simulation.", false, form, this,
                                           &Self::getMarshallCabinetSimulation,
                                           &Self::setMarshallCabinetSimulation));
    registerProperty("ada-cabinet-simulation",
                     booleanPropertySchema("Enables ADA cabinet simulation.", false, form, this,
                                           &Self::getAdaCabinetSimulation, &Self::setAdaCabinetSimulation));
    registerProperty("vtwin-cabinet-simulation",
                     booleanPropertySchema("Enables V-Twin cabinet simulation.", false, form, this,
                                           &Self::getVtwinCabinetSimulation,
                                           &Self::setVtwinCabinetSimulation));
    // Gain and the five bands share the range -96 to 24 dB with a default of 0 dB, which is unity
    // gain.
    registerProperty("gain", floatPropertySchema("Gain in decibels.", -96.0f, 24.0f, 0.0f, form, this,
                                                 &Self::getGain, &Self::setGain));
    // Drive defaults to the middle of its 0 to 1 range.
    registerProperty("drive", floatPropertySchema("Drive amount.", 0.0f, 1.0f, 0.5f, form, this,
                                                  &Self::getDrive, &Self::setDrive));
    // The bass corner ranges from 1 to 250 Hz with a default of 100 Hz, and the treble corner
    // ranges from 6000 to 23900 Hz with a default of 12000 Hz.
    registerProperty("bass-frequency", floatPropertySchema("Bass frequency in Hz.", 1.0f, 250.0f, 100.0f, form,
                                                           this, &Self::getBassFrequency,
                                                           &Self::setBassFrequency));
    registerProperty("treble-frequency",
                     floatPropertySchema("Treble frequency in Hz.", 6000.0f, 23900.0f, 12000.0f, form, this,
                                         &Self::getTrebleFrequency, &Self::setTrebleFrequency));
    registerProperty("eq-80hz", floatPropertySchema("Equalizer 80Hz in decibels.", -96.0f, 24.0f, 0.0f, form,
                                                    this, &Self::getEq80Hz, &Self::setEq80Hz));
    registerProperty("eq-240hz", floatPropertySchema("Equalizer 240Hz in decibels.", -96.0f, 24.0f, 0.0f, form,
                                                     this, &Self::getEq240Hz, &Self::setEq240Hz));
    registerProperty("eq-750hz", floatPropertySchema("Equalizer 750Hz in decibels.", -96.0f, 24.0f, 0.0f, form,
                                                     this, &Self::getEq750Hz, &Self::setEq750Hz));
    registerProperty("eq-2200hz", floatPropertySchema("Equalizer 2200Hz in decibels.", -96.0f, 24.0f, 0.0f,
                                                      form, this, &Self::getEq2200Hz, &Self::setEq2200Hz));
    registerProperty("eq-6600hz", floatPropertySchema("Equalizer 6600Hz in decibels.", -96.0f, 24.0f, 0.0f,
                                                      form, this, &Self::getEq6600Hz, &Self::setEq6600Hz));
}

// Passes 44100 to a constructor that ignores its argument, so the map form gets the same fifteen
// properties and the same 44100 Hz kit rate.
GuitarDistortionNode::GuitarDistortionNode(const LWAnyMap&) : GuitarDistortionNode(uint32_t(44100)) {}

GuitarDistortionNode::~GuitarDistortionNode() = default;

bool GuitarDistortionNode::setBusFormats(AudioBusFormat& in, AudioBusFormat& out) {
    // This override applies the same stereo rule as the class's template argument itself, because
    // it does not call the base setBusFormats.
    if (!acceptBusFormats(BusRule::Stereo, in, out)) return false;
    // A plain store through the parameter wrapper: the audio side takes the new
    // rate at the start of its next block. A format that leaves the rate unset
    // (0 on both sides) keeps the rate the kit object runs at.
    if (in.sampleRate != 0) effect->samplerate = in.sampleRate;
    // The result is true only after the rule accepts the pair; the rate store cannot turn an
    // accepted pair into a refusal.
    return true;
}

bool GuitarDistortionNode::process(AudioBus& in, AudioBus& out) {
    // The kit object processes this block at whatever rate setBusFormats last stored, or at 44100
    // Hz if no format has been accepted yet.
    return runStereoPath(in, out, scratch, effectKernel());
}

}  // namespace loomwire::extensions::quarrytone
