/*
 * Builds the Filter node's kit object as a LowPass at 44100 Hz; the configuration map is never
 * read.
 */
#include "extension/FilterNode.h"

namespace loomwire::extensions::quarrytone {

FilterNode::FilterNode() : EffectNode("FilterNode", Quarrytone::LowPass, uint32_t(44100)) {}

FilterNode::FilterNode(const LWAnyMap&) : FilterNode() {}

FilterNode::~FilterNode() = default;

}  // namespace loomwire::extensions::quarrytone
