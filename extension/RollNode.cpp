/*
 * Constructs the roll node, whose only host property is the on/off switch, with 44100 and 48000 as
 * the rates of a map-built node.
 */
#include "extension/RollNode.h"

namespace loomwire::extensions::quarrytone {

RollNode::RollNode(uint32_t samplerate, uint32_t maxSamplerate) : EffectNode("RollNode", samplerate, maxSamplerate) {
    registerProperty("enabled", booleanPropertySchema("Enables the roll effect.", false, AccessorForm::Result,
                                                      this, &RollNode::isEnabled, &RollNode::setEnabled));
}

RollNode::RollNode(const LWAnyMap&) : RollNode(44100u, 48000u) {}

RollNode::~RollNode() = default;

}  // namespace loomwire::extensions::quarrytone
