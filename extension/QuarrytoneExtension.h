#pragma once
// The library's one exported class. The host calls QuarrytoneExtension::load(),
// which registers the extension with the host's ExtensionManager; the host then
// asks it for its name and for node factories.

#include <memory>
#include <string>

#include "loomwire/Extension.h"

namespace loomwire::extensions::quarrytone {

class __attribute__((visibility("default"))) QuarrytoneExtension : public Extension {
public:
    QuarrytoneExtension();
    ~QuarrytoneExtension() override;

    // Registers a new QuarrytoneExtension with ExtensionManager::getInstance().
    static void load();

    // Succeeds; the configuration is not read.
    Result<void> initialize(const LWAnyMap& config) override;
    // "Quarrytone".
    std::string getName() const override;
    // A new QuarrytoneNodeFactory on every call.
    std::shared_ptr<NodeFactory> getNodeFactory() override;
};

}  // namespace loomwire::extensions::quarrytone
