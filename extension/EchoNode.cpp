/*
 * Builds the echo node at the given sample rate and maximum rate. It registers one host property,
 * "enabled", with Result accessors and an advertised default of false.
 */
#include "extension/EchoNode.h"

namespace loomwire::extensions::quarrytone {

EchoNode::EchoNode(uint32_t samplerate, uint32_t maxSamplerate) : EffectNode("EchoNode", samplerate, maxSamplerate) {
    registerProperty("enabled", booleanPropertySchema("Enables the echo effect.", false, AccessorForm::Result,
                                                      this, &EchoNode::isEnabled, &EchoNode::setEnabled));
}

EchoNode::EchoNode(const LWAnyMap&) : EchoNode(44100u, 48000u) {}

EchoNode::~EchoNode() = default;

}  // namespace loomwire::extensions::quarrytone
