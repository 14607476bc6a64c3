/*
 * Keeps a process-wide map of values keyed by the pair (object id, key), with every access
 * serialised by one mutex. `setValue` with an empty LWAny erases the entry instead of storing it,
 * so the map never holds an empty value and `hasValue` means "has a non-empty value".
 */
#include "loomwire/Loomwire.h"

#include <map>
#include <mutex>
#include <utility>

namespace loomwire {

namespace {

struct ValueStore {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, LWAny> values;
};

// Never destroyed (see Logger.cpp).
ValueStore& store() {
    static ValueStore* s = new ValueStore;
    return *s;
}

}  // namespace

Result<LWAny> Loomwire::getValue(const std::string& objectId, const std::string& key) {
    ValueStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.values.find({objectId, key});
    // The error names both the key and the object, for example "No value 'gain' for object 'n1'."
    if (it == s.values.end()) return Error("No value '" + key + "' for object '" + objectId + "'.");
    return it->second;
}

Result<void> Loomwire::setValue(const std::string& objectId, const std::string& key, const LWAny& value) {
    ValueStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty value means "remove": `setValue(id, k, LWAny())` behaves like `removeValue` but
    // always reports success.
    if (!value.has_value()) {
        s.values.erase({objectId, key});
    } else {
        s.values[{objectId, key}] = value;
    }
    return Result<void>::success();
}

bool Loomwire::removeValue(const std::string& objectId, const std::string& key) {
    ValueStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // `erase` returns 0 or 1 because map keys are unique, so the result tells whether anything was
    // removed.
    return s.values.erase({objectId, key}) > 0;
}

bool Loomwire::hasValue(const std::string& objectId, const std::string& key) {
    ValueStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.values.count({objectId, key}) > 0;
}

}  // namespace loomwire
