/*
 * Gives Extension its default lifecycle hooks and implements ExtensionManager, a process-wide list
 * of shared Extension pointers looked up by getName() and guarded by one mutex. Entries keep their
 * registration order. Code paths that drop an extension release it only after the mutex is
 * unlocked, so an extension's destructor may call back into the manager without deadlocking on the
 * non-recursive mutex.
 */
#include "loomwire/Extension.h"

namespace loomwire {

Extension::~Extension() = default;

// Both default hooks ignore their input and succeed.
Result<void> Extension::initialize(const LWAnyMap&) { return Result<void>::success(); }

Result<void> Extension::deinitialize() { return Result<void>::success(); }

ExtensionManager& ExtensionManager::getInstance() {
    // Intentionally never destroyed: extensions registered from libraries that
    // are finalised before this one must not be released during exit.
    static ExtensionManager* instance = new ExtensionManager;
    return *instance;
}

bool ExtensionManager::registerExtension(std::shared_ptr<Extension> extension) {
    // A null pointer is rejected. A name already present is replaced in place, keeping its
    // position.
    if (!extension) return false;
    const std::string name = extension->getName();
    // Declared before the lock_guard, it is destroyed after the guard unlocks.
    std::shared_ptr<Extension> replaced;  // released outside the lock
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& existing : extensions) {
        if (existing->getName() == name) {
            replaced = std::move(existing);
            existing = std::move(extension);
            return true;
        }
    }
    extensions.push_back(std::move(extension));
    return true;
}

// Returns the first extension with that name, or nullptr.
std::shared_ptr<Extension> ExtensionManager::getExtension(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& existing : extensions) {
        if (existing->getName() == name) return existing;
    }
    return nullptr;
}

// Returns a copy, so callers iterate it without holding the lock.
std::vector<std::shared_ptr<Extension>> ExtensionManager::getExtensions() const {
    std::lock_guard<std::mutex> lock(mutex);
    return extensions;
}

std::vector<std::string> ExtensionManager::getExtensionNames() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> names;
    names.reserve(extensions.size());
    for (const auto& existing : extensions) names.push_back(existing->getName());
    return names;
}

bool ExtensionManager::unregisterExtension(const std::string& name) {
    std::shared_ptr<Extension> removed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = extensions.begin(); it != extensions.end(); ++it) {
            if ((*it)->getName() == name) {
                removed = std::move(*it);
                extensions.erase(it);
                break;
            }
        }
    }
    return removed != nullptr;
}

void ExtensionManager::clear() {
    // The swapped-out extensions are destroyed when the function returns, after the lock scope
    // ends.
    std::vector<std::shared_ptr<Extension>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        removed.swap(extensions);
    }
}

}  // namespace loomwire
