/*
 * Registers the Bitcrusher node's two host properties on a kit object built at 44100 Hz, and turns
 * a float "frequency" into the kit's unsigned 32-bit field. The map constructor ignores its
 * argument and delegates, so both constructors give the same node.
 */
#include "extension/BitcrusherNode.h"

#include <cmath>

namespace loomwire::extensions::quarrytone {

uint32_t bitcrusherFrequencyFromValue(double value) {
    // 2^63 is exact in double; everything of smaller magnitude converts to int64
    // without undefined behaviour.
    constexpr double limit = 9223372036854775808.0;
    // The magnitude test must come before the cast, because converting an out-of-range double to
    // int64 is undefined; NaN and infinities fail isfinite first. For example, 4294967296.0
    // passes, becomes int64 4294967296, and its low 32 bits give 0.
    if (!std::isfinite(value) || std::fabs(value) >= limit) return 0;
    // int64 -> uint32 is reduction modulo 2^32: the low 32 bits.
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

BitcrusherNode::BitcrusherNode() : EffectNode("Bitcrusher", uint32_t(44100)) {
    // "enabled" uses Result accessors but "frequency" uses Plain ones, so a host sees different
    // getter and setter signatures on the same node.
    registerProperty("enabled", booleanPropertySchema("Enables the bitcrusher effect.", false,
                                                      AccessorForm::Result, this, &BitcrusherNode::isEnabled,
                                                      &BitcrusherNode::setEnabled));
    registerProperty("frequency", floatPropertySchema("Low-pass filter frequency Hz.", 20.0f, 20000.0f,
                                                      1000.0f, AccessorForm::Plain, this,
                                                      &BitcrusherNode::getFrequency,
                                                      &BitcrusherNode::setFrequency));
}

BitcrusherNode::BitcrusherNode(const LWAnyMap&) : BitcrusherNode() {}

BitcrusherNode::~BitcrusherNode() = default;

}  // namespace loomwire::extensions::quarrytone
