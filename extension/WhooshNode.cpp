#include "extension/WhooshNode.h"

namespace loomwire::extensions::quarrytone {

// The advertised "min", "max" and "default" are information for the host; the
// kit object's own values (frequency 500, wet 0.4) are in force on a new node.
WhooshNode::WhooshNode() : EffectNode("Whoosh", uint32_t(44100)) {
    registerProperty("enabled", booleanPropertySchema("Enables the whoosh effect.", false,
                                                      AccessorForm::Result, this,
                                                      &WhooshNode::isEnabled, &WhooshNode::setEnabled));
    registerProperty("frequency", floatPropertySchema("Low-pass filter frequency Hz.", 0.0f, 500.0f,
                                                      250.0f, AccessorForm::Plain, this,
                                                      &WhooshNode::getFrequency,
                                                      &WhooshNode::setFrequency));
    registerProperty("wet", floatPropertySchema("White noise signal volume.", 0.0f, 0.4f, 0.2f,
                                                AccessorForm::Plain, this, &WhooshNode::getWet,
                                                &WhooshNode::setWet));
}

WhooshNode::WhooshNode(const LWAnyMap&) : WhooshNode() {}

WhooshNode::~WhooshNode() = default;

}  // namespace loomwire::extensions::quarrytone
