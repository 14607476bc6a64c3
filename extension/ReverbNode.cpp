/*
 * Constructs the reverb node and publishes four of its settings as host properties. Each schema
 * names a getter and a setter of the node, together with the range and default the host is shown.
 */
#include "extension/ReverbNode.h"

namespace loomwire::extensions::quarrytone {

ReverbNode::ReverbNode(uint32_t samplerate, uint32_t maxSamplerate)
    : EffectNode("ReverbNode", samplerate, maxSamplerate) {
    registerProperty("enabled", booleanPropertySchema("Enables the reverb effect.", false, AccessorForm::Result,
                                                      this, &ReverbNode::isEnabled, &ReverbNode::setEnabled));
    // Dry, wet and mix share the range 0 to 1. Their last numbers, 0, 0.587 and 0.4, are the
    // schema defaults.
    registerProperty("dry",
                     floatPropertySchema("Dry signal level. 0 means no dry signal, 1 means maximum dry signal.",
                                         0.0f, 1.0f, 0.0f, AccessorForm::Result, this, &ReverbNode::getDry,
                                         &ReverbNode::setDry));
    registerProperty("wet",
                     floatPropertySchema("Wet signal level. 0 means no wet signal, 1 means maximum wet signal.",
                                         0.0f, 1.0f, 0.587f, AccessorForm::Result, this, &ReverbNode::getWet,
                                         &ReverbNode::setWet));
    registerProperty("mix",
                     floatPropertySchema("Mix signal level. 0 means no mix signal, 1 means maximum mix signal.",
                                         0.0f, 1.0f, 0.4f, AccessorForm::Result, this, &ReverbNode::getMix,
                                         &ReverbNode::setMix));
}

// The map is ignored: a node built from configuration gets samplerate 44100 and maxSamplerate
// 48000.
ReverbNode::ReverbNode(const LWAnyMap&) : ReverbNode(44100u, 48000u) {}

ReverbNode::~ReverbNode() = default;

}  // namespace loomwire::extensions::quarrytone
