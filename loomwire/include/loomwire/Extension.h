#pragma once
// Extension and ExtensionManager.
//
// An extension library's entry point registers one Extension:
//   ExtensionManager::getInstance().registerExtension(std::make_shared<MyExtension>());
// The host then looks it up by name, calls initialize(config), asks
// getNodeFactory() for a factory, and calls deinitialize() when done.
// The manager is one process-wide instance living in libloomwire.so, never
// destroyed (so process exit does not depend on library unload order). A host
// that dlclose()s an extension library must first drop every object that came
// from it: nodes, factories and the registered extension (unregisterExtension).
// All manager calls are thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loomwire/Export.h"
#include "loomwire/LWAny.h"
#include "loomwire/LoomwireObject.h"
#include "loomwire/NodeFactory.h"
#include "loomwire/Result.h"

namespace loomwire {

class LOOMWIRE_API Extension : public LoomwireObject {
public:
    Extension() = default;
    ~Extension() override;

    // Default: success.
    virtual Result<void> initialize(const LWAnyMap& config);
    // Default: success.
    virtual Result<void> deinitialize();
    virtual std::string getName() const = 0;
    virtual std::shared_ptr<NodeFactory> getNodeFactory() = 0;
};

class LOOMWIRE_API ExtensionManager {
public:
    static ExtensionManager& getInstance();

    // Keeps the extension. An extension with the same getName() replaces the
    // earlier one at its position. Returns false (and keeps nothing) for null.
    bool registerExtension(std::shared_ptr<Extension> extension);
    // nullptr when no extension has that name.
    std::shared_ptr<Extension> getExtension(const std::string& name) const;
    // In registration order.
    std::vector<std::shared_ptr<Extension>> getExtensions() const;
    std::vector<std::string> getExtensionNames() const;
    bool unregisterExtension(const std::string& name);
    void clear();

    ExtensionManager(const ExtensionManager&) = delete;
    ExtensionManager& operator=(const ExtensionManager&) = delete;

private:
    ExtensionManager() = default;
    ~ExtensionManager() = default;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Extension>> extensions;
};

}  // namespace loomwire
