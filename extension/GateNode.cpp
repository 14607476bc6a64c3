/*
 * Registers the gate's single "enabled" property, defaulting to false, and lets the map
 * constructor reuse the default one.
 */
#include "extension/GateNode.h"

namespace loomwire::extensions::quarrytone {

GateNode::GateNode() : EffectNode("GateNode", uint32_t(44100)) {
    registerProperty("enabled", booleanPropertySchema("Enables the gate effect.", false, AccessorForm::Result,
                                                      this, &GateNode::isEnabled, &GateNode::setEnabled));
}

// The map is not read.
GateNode::GateNode(const LWAnyMap&) : GateNode() {}

GateNode::~GateNode() = default;

}  // namespace loomwire::extensions::quarrytone
