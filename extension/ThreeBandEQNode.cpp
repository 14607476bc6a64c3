#include "extension/ThreeBandEQNode.h"

namespace loomwire::extensions::quarrytone {

ThreeBandEQNode::ThreeBandEQNode() : EffectNode("ThreeBandEQNode", uint32_t(44100)) {
    effect->enabled = true;
    registerProperty("enabled",
                     booleanPropertySchema("Enables the three band EQ effect.", isEnabled(),
                                           AccessorForm::Result, this, &ThreeBandEQNode::isEnabled,
                                           &ThreeBandEQNode::setEnabled));
    registerProperty("low", floatPropertySchema("The low gain decibels.", -8.0f, 8.0f, 0.0f,
                                                AccessorForm::Plain, this, &ThreeBandEQNode::getLow,
                                                &ThreeBandEQNode::setLow));
    registerProperty("mid", floatPropertySchema("The mid gain decibels.", -8.0f, 8.0f, 0.0f,
                                                AccessorForm::Plain, this, &ThreeBandEQNode::getMid,
                                                &ThreeBandEQNode::setMid));
    registerProperty("high", floatPropertySchema("The high gain decibels.", -8.0f, 8.0f, 0.0f,
                                                 AccessorForm::Plain, this, &ThreeBandEQNode::getHigh,
                                                 &ThreeBandEQNode::setHigh));
}

ThreeBandEQNode::ThreeBandEQNode(const LWAnyMap&) : ThreeBandEQNode() {}

ThreeBandEQNode::~ThreeBandEQNode() = default;

}  // namespace loomwire::extensions::quarrytone
