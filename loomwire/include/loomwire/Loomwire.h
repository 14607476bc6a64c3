#pragma once
// Host-wide values, addressed by (objectId, key). The host sets them before it
// creates nodes; extensions read them. Known entry:
//   ("loomwire", "tempDirPath"): std::string, the folder for temporary files
//   (the player node refuses to be created without it).
// Thread-safe (one mutex); values are copied in and out.

#include <string>

#include "loomwire/Export.h"
#include "loomwire/LWAny.h"
#include "loomwire/Result.h"

namespace loomwire {

class LOOMWIRE_API Loomwire {
public:
    // The stored value, or an Error "No value '<key>' for object '<objectId>'.".
    static Result<LWAny> getValue(const std::string& objectId, const std::string& key);
    // Stores (or replaces) a value. An empty LWAny removes the entry.
    static Result<void> setValue(const std::string& objectId, const std::string& key, const LWAny& value);
    // Returns whether an entry was removed.
    static bool removeValue(const std::string& objectId, const std::string& key);
    static bool hasValue(const std::string& objectId, const std::string& key);
};

}  // namespace loomwire
