/*
 * Implements the exported extension: load() hands a fresh instance to the host's ExtensionManager,
 * and every request for a node factory builds a new one.
 */
#include "extension/QuarrytoneExtension.h"

#include "extension/NodeCatalogue.h"
#include "extension/QuarrytoneNodeFactory.h"

namespace loomwire::extensions::quarrytone {

QuarrytoneExtension::QuarrytoneExtension() = default;

QuarrytoneExtension::~QuarrytoneExtension() = default;

void QuarrytoneExtension::load() {
    // The registered object is newly made here, separate from any instance the host already holds.
    ExtensionManager::getInstance().registerExtension(std::make_shared<QuarrytoneExtension>());
}

Result<void> QuarrytoneExtension::initialize(const LWAnyMap&) { return Result<void>(); }

std::string QuarrytoneExtension::getName() const { return quarrytoneExtensionName; }

std::shared_ptr<NodeFactory> QuarrytoneExtension::getNodeFactory() {
    return std::make_shared<QuarrytoneNodeFactory>();
}

}  // namespace loomwire::extensions::quarrytone
