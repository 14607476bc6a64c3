/*
 * Constructs the equaliser node at 44100 Hz, turns the effect on, then registers its on/off switch
 * and its three band gains as host properties.
 */
#include "extension/ThreeBandEQNode.h"

namespace loomwire::extensions::quarrytone {

ThreeBandEQNode::ThreeBandEQNode() : EffectNode("ThreeBandEQNode", uint32_t(44100)) {
    // This runs before registration because the "enabled" schema takes its default from
    // isEnabled() at that point.
    effect->enabled = true;
    registerProperty("enabled",
                     booleanPropertySchema("Enables the three band EQ effect.", isEnabled(),
                                           AccessorForm::Result, this, &ThreeBandEQNode::isEnabled,
                                           &ThreeBandEQNode::setEnabled));
    // Plain accessors, unlike the Result form of "enabled": each setter only stores the gain. For
    // example, 8 is about +18 dB (20·log10 8 ≈ 18.06) and 0.5 is about -6 dB.
    registerProperty("low", floatPropertySchema("Linear gain of the low band: 1 leaves it unchanged, 8 is +18 dB, below 0.01 kills it.", 0.0f, 8.0f, 1.0f,
                                                AccessorForm::Plain, this, &ThreeBandEQNode::getLow,
                                                &ThreeBandEQNode::setLow));
    registerProperty("mid", floatPropertySchema("Linear gain of the mid band: 1 leaves it unchanged, 8 is +18 dB, below 0.01 kills it.", 0.0f, 8.0f, 1.0f,
                                                AccessorForm::Plain, this, &ThreeBandEQNode::getMid,
                                                &ThreeBandEQNode::setMid));
    registerProperty("high", floatPropertySchema("Linear gain of the high band: 1 leaves it unchanged, 8 is +18 dB, below 0.01 kills it.", 0.0f, 8.0f, 1.0f,
                                                 AccessorForm::Plain, this, &ThreeBandEQNode::getHigh,
                                                 &ThreeBandEQNode::setHigh));
}

ThreeBandEQNode::ThreeBandEQNode(const LWAnyMap&) : ThreeBandEQNode() {}

ThreeBandEQNode::~ThreeBandEQNode() = default;

}  // namespace loomwire::extensions::quarrytone
