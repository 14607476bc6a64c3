/*
 * Keeps three name-to-schema registries on an object (properties, configurations and actions) and
 * dispatches reads, writes and action calls through callables stored in those schemas. `setValue`
 * and `getValue` look a key up among the properties first and then among the configurations, and
 * read the schema's "setter", "getter" or "value" entry; `callAction` reads "handler". Each
 * callable is copied out of its schema before it runs and is called through `guarded`, so anything
 * it throws comes back as an Error result.
 */
#include "loomwire/LoomwireObject.h"

#include <any>
#include <exception>

namespace loomwire {

namespace {

// Linear search returning a pointer into the vector. Any later registration that appends can
// reallocate the vector and invalidate that pointer.
Registration* findIn(std::vector<Registration>& list, const std::string& name) {
    for (auto& entry : list) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

const Registration* findIn(const std::vector<Registration>& list, const std::string& name) {
    for (const auto& entry : list) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Registering a known name again replaces its schema in place, so a name never appears twice and
// keeps its position.
void registerIn(std::vector<Registration>& list, const std::string& name, const LWAnyMap& schema) {
    if (Registration* existing = findIn(list, name)) {
        existing->schema = schema;
        return;
    }
    list.push_back(Registration{name, schema});
}

// Turns whatever a setter, getter or handler throws into an Error.
template <typename R, typename F>
R guarded(const std::string& what, const std::string& key, const LWAny* value, F&& call) {
    // Catch order matters: `bad_any_cast` and `out_of_range` derive from `std::exception`, so they
    // must be caught before it or their specific messages are never produced.
    try {
        return call();
    } catch (const std::bad_any_cast&) {
        // When the offered value is known, the message names its type, for example "Value of type
        // 'T' is not accepted by property 'gain'."
        if (value != nullptr) {
            return Error("Value of type '" + value->typeName() + "' is not accepted by " + what + " '" + key + "'.");
        }
        return Error("Wrong value type in " + what + " '" + key + "'.");
    } catch (const std::out_of_range& e) {
        return Error(what + " '" + key + "' failed: missing entry (" + e.what() + ").");
    } catch (const std::exception& e) {
        return Error(what + " '" + key + "' failed: " + e.what());
    } catch (...) {
        return Error(what + " '" + key + "' failed with an unknown exception.");
    }
}

}  // namespace

LoomwireObject::~LoomwireObject() = default;

void LoomwireObject::registerProperty(const std::string& name, const LWAnyMap& schema) {
    registerIn(properties, name, schema);
}

void LoomwireObject::registerConfiguration(const std::string& name, const LWAnyMap& schema) {
    registerIn(configurations, name, schema);
}

void LoomwireObject::registerAction(const std::string& name, const LWAnyMap& schema) {
    registerIn(actions, name, schema);
}

const LWAnyMap* LoomwireObject::findProperty(const std::string& name) const {
    const Registration* r = findIn(properties, name);
    return r ? &r->schema : nullptr;
}

const LWAnyMap* LoomwireObject::findConfiguration(const std::string& name) const {
    const Registration* r = findIn(configurations, name);
    return r ? &r->schema : nullptr;
}

const LWAnyMap* LoomwireObject::findAction(const std::string& name) const {
    const Registration* r = findIn(actions, name);
    return r ? &r->schema : nullptr;
}

Result<void> LoomwireObject::setValue(const std::string& key, const LWAny& value) {
    // Properties take precedence over configurations with the same name. `what` only changes the
    // wording of the error messages.
    const char* what = "property";
    const LWAnyMap* schema = findProperty(key);
    if (schema == nullptr) {
        schema = findConfiguration(key);
        what = "configuration";
    }
    if (schema == nullptr) return Error("No property named '" + key + "'.");
    const LWAny* readOnly = schema->find("readOnly");
    // Only a bool true marks an entry read-only. A "readOnly" entry of any other type is ignored.
    if (readOnly != nullptr && readOnly->is<bool>() && readOnly->convert<bool>()) {
        return Error(std::string("The ") + what + " '" + key + "' is read-only.");
    }
    const LWAny* setter = schema->find("setter");
    if (setter == nullptr || !setter->has_value()) {
        return Error(std::string("The ") + what + " '" + key + "' cannot be set.");
    }
    // The Setter form returns its own Result, which is passed through unchanged.
    if (const auto* f = setter->tryGet<LWAny::Setter>(); f != nullptr && *f) {
        // Copy: the call may re-register and replace the schema it came from.
        const LWAny::Setter call = *f;
        return guarded<Result<void>>(what, key, &value, [&] { return call(value); });
    }
    // The PlainSetter form returns nothing, so it counts as success unless it throws.
    if (const auto* f = setter->tryGet<LWAny::PlainSetter>(); f != nullptr && *f) {
        const LWAny::PlainSetter call = *f;
        return guarded<Result<void>>(what, key, &value, [&] {
            call(value);
            return Result<void>::success();
        });
    }
    // Reached when the "setter" entry holds neither callable type, or holds an empty one.
    return Error(std::string("The ") + what + " '" + key + "' has no usable setter.");
}

Result<LWAny> LoomwireObject::getValue(const std::string& key) {
    const char* what = "property";
    const LWAnyMap* schema = findProperty(key);
    if (schema == nullptr) {
        schema = findConfiguration(key);
        what = "configuration";
    }
    if (schema == nullptr) return Error("No property named '" + key + "'.");
    const LWAny* getter = schema->find("getter");
    // A present getter takes precedence over a stored "value". If the getter is unusable, the code
    // returns an error and does not fall back to "value".
    if (getter != nullptr && getter->has_value()) {
        if (const auto* f = getter->tryGet<LWAny::Getter>(); f != nullptr && *f) {
            const LWAny::Getter call = *f;
            return guarded<Result<LWAny>>(what, key, nullptr, [&] { return call(); });
        }
        if (const auto* f = getter->tryGet<LWAny::PlainGetter>(); f != nullptr && *f) {
            const LWAny::PlainGetter call = *f;
            return guarded<Result<LWAny>>(what, key, nullptr, [&] { return Result<LWAny>(call()); });
        }
        return Error(std::string("The ") + what + " '" + key + "' has no usable getter.");
    }
    // With no getter, the schema's static "value" entry is returned as the result.
    if (const LWAny* value = schema->find("value")) return *value;
    return Error(std::string("The ") + what + " '" + key + "' cannot be read.");
}

Result<LWAny> LoomwireObject::callAction(const std::string& key, const LWAnyMap& parameters) {
    const LWAnyMap* schema = findAction(key);
    if (schema == nullptr) return Error("No action named '" + key + "'.");
    const LWAny* handler = schema->find("handler");
    // Actions accept only the Handler form, which receives the parameter map and returns its own
    // Result.
    if (handler != nullptr) {
        if (const auto* f = handler->tryGet<LWAny::Handler>(); f != nullptr && *f) {
            const LWAny::Handler call = *f;
            return guarded<Result<LWAny>>("action", key, nullptr, [&] { return call(parameters); });
        }
    }
    return Error("The action '" + key + "' has no handler.");
}

}  // namespace loomwire
