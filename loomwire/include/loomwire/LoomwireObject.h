#pragma once
// LoomwireObject: the base of nodes and extensions. It keeps the named
// properties, configuration values and actions that the object registers,
// each with its schema (an LWAnyMap using the schema vocabulary: "type",
// "description", "default", "min", "max", "value", "readOnly", "parameters",
// "getter", "setter", "handler", ...), in registration order, and dispatches
// setValue / getValue / callAction to them.
//
// Dispatch rules (the host-side boundary):
//   setValue(key, v): the property `key`, else the configuration `key`.
//     Its schema's "setter" is called: LWAny::Setter (its Result is returned)
//     or LWAny::PlainSetter (success unless it throws). No setter, or
//     "readOnly" true -> Error. Unknown key -> Error.
//   getValue(key): the property `key`, else the configuration `key`.
//     Its "getter" (LWAny::Getter or LWAny::PlainGetter) is called; without a
//     getter, the schema's "value" entry is returned when present; else Error.
//   callAction(key, params): the action's "handler" (LWAny::Handler); unknown
//     action or missing handler -> Error.
//   Any exception thrown by a setter, getter or handler (for example the
//   std::bad_any_cast of LWAny::convert on a value of the wrong type) is caught
//   here and returned as an Error; the object's code itself lets it pass.
// Registering a name again replaces its schema and keeps its position.
// Registration is not locked: register in the constructor, before the object
// is shared; afterwards concurrent setValue/getValue/callAction only read the
// registrations (the accessors themselves decide their own thread safety).

#include <string>
#include <vector>

#include "loomwire/Export.h"
#include "loomwire/LWAny.h"
#include "loomwire/Result.h"

namespace loomwire {

struct LOOMWIRE_API Registration {
    std::string name;
    LWAnyMap schema;
};

class LOOMWIRE_API LoomwireObject {
public:
    LoomwireObject() = default;
    virtual ~LoomwireObject();
    LoomwireObject(const LoomwireObject&) = delete;
    LoomwireObject& operator=(const LoomwireObject&) = delete;

    virtual Result<void> setValue(const std::string& key, const LWAny& value);
    virtual Result<LWAny> getValue(const std::string& key);
    virtual Result<LWAny> callAction(const std::string& key, const LWAnyMap& parameters);

    void registerProperty(const std::string& name, const LWAnyMap& schema);
    void registerConfiguration(const std::string& name, const LWAnyMap& schema);
    void registerAction(const std::string& name, const LWAnyMap& schema);

    // Host-side introspection, in registration order.
    const std::vector<Registration>& getProperties() const { return properties; }
    const std::vector<Registration>& getConfigurations() const { return configurations; }
    const std::vector<Registration>& getActions() const { return actions; }
    // The schema of one entry, or nullptr.
    const LWAnyMap* findProperty(const std::string& name) const;
    const LWAnyMap* findConfiguration(const std::string& name) const;
    const LWAnyMap* findAction(const std::string& name) const;

private:
    std::vector<Registration> properties;
    std::vector<Registration> configurations;
    std::vector<Registration> actions;
};

}  // namespace loomwire
