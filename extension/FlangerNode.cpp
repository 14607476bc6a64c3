/*
 * Registers the Flanger node's eight properties, each a schema with a description, a default, for
 * floats a minimum and maximum, and the getter and setter pair on this node that the host calls to
 * read and write it. The map constructor delegates to the sample-rate one with 44100, so both
 * forms end with the same eight properties in the same order. Both booleans default to false,
 * which matches the disabled kit Flanger.
 */
#include "extension/FlangerNode.h"

namespace loomwire::extensions::quarrytone {

// The booleans use the Result form of getter and setter, the floats the plain
// form. "min" and "max" are information for the host: the clipper's own limits
// (-100 .. 0 and -48 .. 48) are wider than the ones advertised here.
FlangerNode::FlangerNode(uint32_t samplerate) : EffectNode("FlangerNode", samplerate) {
    constexpr AccessorForm result = AccessorForm::Result;
    constexpr AccessorForm plain = AccessorForm::Plain;
    // isEnabled and setEnabled are not declared in FlangerNode itself; they come from the base.
    registerProperty("enabled", booleanPropertySchema("Enables the flanger effect.", false, result, this,
                                                      &FlangerNode::isEnabled, &FlangerNode::setEnabled));
    registerProperty("stereo", booleanPropertySchema("Enables stereo flanger effect.", false, result, this,
                                                     &FlangerNode::isStereo, &FlangerNode::setStereo));
    registerProperty(
        "wet", floatPropertySchema("Wet signal level. 0 means no wet signal, 1 means maximum wet signal.", 0.0f,
                                   1.0f, 0.7f, plain, this, &FlangerNode::getWet, &FlangerNode::setWet));
    // A default depth of 0.16 lies low in the 0 to 1 range, so a freshly enabled flanger starts
    // with a light effect.
    registerProperty("depth", floatPropertySchema("Depth of the flanger effect. 0 means no flanger effect, 1 "
                                                  "means maximum flanger effect.",
                                                  0.0f, 1.0f, 0.16f, plain, this, &FlangerNode::getDepth,
                                                  &FlangerNode::setDepth));
    // Together with "bpm" this gives the sweep time: at the defaults of 16 beats and 128 bpm, one
    // sweep lasts 16 × 60 / 128 = 7.5 seconds.
    registerProperty("lfo-beats",
                     floatPropertySchema("Length in beats between the \"lowest\" and \"highest\" jet sound. "
                                         "Depends on bpm.",
                                         0.25f, 128.0f, 16.0f, plain, this, &FlangerNode::getLfoBeats,
                                         &FlangerNode::setLfoBeats));
    registerProperty("bpm", floatPropertySchema("BPM of the current audio.", 40.0f, 250.0f, 128.0f, plain, this,
                                                &FlangerNode::getBpm, &FlangerNode::setBpm));
    // The default of -3 dB lies inside the advertised -80 to 0 range.
    registerProperty("clipper-threshold",
                     floatPropertySchema("ThresholdDb parameter of the built-in Clipper.", -80.0f, 0.0f, -3.0f,
                                         plain, this, &FlangerNode::getClipperThreshold,
                                         &FlangerNode::setClipperThreshold));
    registerProperty("clipper-maximum",
                     floatPropertySchema("MaximumDb parameter of the built-in Clipper.", -80.0f, 12.0f, 6.0f,
                                         plain, this, &FlangerNode::getClipperMaximum,
                                         &FlangerNode::setClipperMaximum));
}

// Delegating keeps a single place where the properties are registered.
FlangerNode::FlangerNode(const LWAnyMap&) : FlangerNode(uint32_t(44100)) {}

FlangerNode::~FlangerNode() = default;

}  // namespace loomwire::extensions::quarrytone
