#pragma once
// LWAny: the dynamically typed value that crosses the host/extension boundary
// (property values, configuration values, action parameters and results,
// schema entries). LWAnyMap: an insertion-ordered string-keyed map of LWAny.
//
// Held types (each stored as itself, never coerced):
//   nothing, bool, int32_t, float, double, std::string (also from const char*),
//   LWAnyMap, and the schema function types LWAny::Getter, LWAny::PlainGetter,
//   LWAny::Setter, LWAny::PlainSetter, LWAny::Handler.
// convert<T>() is strict: it throws std::bad_any_cast unless T is exactly the
// held type (no float<->int<->double coercion, no bool<->number).

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "loomwire/Export.h"
#include "loomwire/Result.h"

namespace loomwire {

class LWAnyMap;

class LOOMWIRE_API LWAny {
public:
    // Schema function types: a property's "getter" / "setter" and an action's "handler".
    using Getter = std::function<Result<LWAny>()>;
    using PlainGetter = std::function<LWAny()>;
    using Setter = std::function<Result<void>(const LWAny&)>;
    using PlainSetter = std::function<void(const LWAny&)>;
    using Handler = std::function<Result<LWAny>(const LWAnyMap&)>;

    LWAny() = default;
    LWAny(const LWAny&) = default;
    LWAny(LWAny&&) noexcept = default;
    LWAny& operator=(const LWAny&) = default;
    LWAny& operator=(LWAny&&) noexcept = default;
    ~LWAny() = default;

    LWAny(bool v) : value(v) {}
    LWAny(int32_t v) : value(v) {}
    LWAny(float v) : value(v) {}
    LWAny(double v) : value(v) {}
    LWAny(const char* v) : value(std::string(v ? v : "")) {}
    LWAny(const std::string& v) : value(v) {}
    LWAny(std::string&& v) : value(std::move(v)) {}
    LWAny(const LWAnyMap& map);
    LWAny(LWAnyMap&& map);
    LWAny(Getter f) : value(std::move(f)) {}
    LWAny(PlainGetter f) : value(std::move(f)) {}
    LWAny(Setter f) : value(std::move(f)) {}
    LWAny(PlainSetter f) : value(std::move(f)) {}
    LWAny(Handler f) : value(std::move(f)) {}

    // Convenience: any other callable (e.g. a lambda) whose signature matches one
    // of the five schema forms is stored as that std::function type:
    //   () -> Result<LWAny>                  => Getter
    //   () -> anything convertible to LWAny  => PlainGetter
    //   (const LWAny&) -> Result<void>       => Setter
    //   (const LWAny&) -> void               => PlainSetter
    //   (const LWAnyMap&) -> Result<LWAny>   => Handler
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, LWAny> &&
                 !std::is_same_v<std::remove_cvref_t<F>, Getter> &&
                 !std::is_same_v<std::remove_cvref_t<F>, PlainGetter> &&
                 !std::is_same_v<std::remove_cvref_t<F>, Setter> &&
                 !std::is_same_v<std::remove_cvref_t<F>, PlainSetter> &&
                 !std::is_same_v<std::remove_cvref_t<F>, Handler> &&
                 !std::is_pointer_v<std::remove_cvref_t<F>> &&
                 (std::is_invocable_v<F&> || std::is_invocable_v<F&, const LWAny&> ||
                  std::is_invocable_v<F&, const LWAnyMap&>))
    LWAny(F&& f);

    bool has_value() const { return value.has_value(); }
    bool hasValue() const { return value.has_value(); }
    void reset() { value.reset(); }

    // True when the held type is exactly T.
    template <typename T>
    bool is() const {
        return value.has_value() && value.type() == typeid(T);
    }
    const std::type_info& type() const { return value.type(); }

    // Strict conversion: the held value when T is exactly its type, otherwise
    // throws std::bad_any_cast (also for an empty LWAny).
    template <typename T>
    T convert() const {
        return std::any_cast<T>(value);
    }
    // Non-throwing access: a pointer to the held value, or nullptr on a mismatch.
    template <typename T>
    const T* tryGet() const {
        return std::any_cast<T>(&value);
    }

    // Name of the held type in the schema vocabulary: "none", "boolean", "int",
    // "float", "double", "string", "object" (an LWAnyMap), "getter",
    // "setter", "handler", or "unknown".
    std::string typeName() const;

    // Text form for hosts: "true"/"false", decimal ints, floats and doubles in
    // their shortest round-trip form ("0.5", "44100", "-3.25"), strings as they
    // are, maps as {"key": value, ...} (strings quoted inside maps), "null" for
    // an empty LWAny, "<function>" for the function types.
    std::string toString() const;

    // Parses host text into the type named by a schema "type" entry:
    // "boolean" (true/false/1/0/yes/no/on/off), "int" (int32), "float", "double",
    // "string" (text unchanged). Anything unparsable or another type name gives
    // an Error.
    static Result<LWAny> parse(const std::string& text, const std::string& typeName);

    const std::any& raw() const { return value; }

private:
    std::any value;
};

// Insertion-ordered map of (key, LWAny). Keys are unique: set() and
// operator[] on an existing key replace its value in place (the key keeps its
// position); an initializer list with a repeated key keeps the first position
// and the last value.
class LOOMWIRE_API LWAnyMap {
public:
    using Entry = std::pair<std::string, LWAny>;
    using Entries = std::vector<Entry>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    LWAnyMap() = default;
    LWAnyMap(std::initializer_list<Entry> init);

    // Throws std::out_of_range when the key is missing.
    const LWAny& at(const std::string& key) const;
    LWAny& at(const std::string& key);
    // Inserts an empty LWAny at the end when the key is missing.
    LWAny& operator[](const std::string& key);

    bool contains(const std::string& key) const { return find(key) != nullptr; }
    // nullptr when missing.
    const LWAny* find(const std::string& key) const;
    LWAny* find(const std::string& key);

    void set(const std::string& key, const LWAny& value);
    bool erase(const std::string& key);
    void clear() { entries.clear(); }

    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    std::vector<std::string> keys() const;

    iterator begin() { return entries.begin(); }
    iterator end() { return entries.end(); }
    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }

    // Same as the free function loomwire::get below.
    template <typename T>
    static T get(const LWAnyMap& map, const std::string& key, const std::type_identity_t<T>& defaultValue);

private:
    Entries entries;
};

// The value of `key` converted to T, or `defaultValue` when the key is missing
// or holds an empty LWAny. A present value of another type is an error of the
// caller: it throws std::bad_any_cast (strict, like LWAny::convert).
template <typename T>
T get(const LWAnyMap& map, const std::string& key, const std::type_identity_t<T>& defaultValue) {
    const LWAny* v = map.find(key);
    if (v == nullptr || !v->has_value()) return defaultValue;
    return v->convert<T>();
}

template <typename T>
T LWAnyMap::get(const LWAnyMap& map, const std::string& key, const std::type_identity_t<T>& defaultValue) {
    return loomwire::get<T>(map, key, defaultValue);
}

// ---------------------------------------------------------------------------
// Inline definitions that need LWAnyMap complete.

inline LWAny::LWAny(const LWAnyMap& map) : value(map) {}
inline LWAny::LWAny(LWAnyMap&& map) : value(std::move(map)) {}

template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, LWAny> &&
             !std::is_same_v<std::remove_cvref_t<F>, LWAny::Getter> &&
             !std::is_same_v<std::remove_cvref_t<F>, LWAny::PlainGetter> &&
             !std::is_same_v<std::remove_cvref_t<F>, LWAny::Setter> &&
             !std::is_same_v<std::remove_cvref_t<F>, LWAny::PlainSetter> &&
             !std::is_same_v<std::remove_cvref_t<F>, LWAny::Handler> &&
             !std::is_pointer_v<std::remove_cvref_t<F>> &&
             (std::is_invocable_v<F&> || std::is_invocable_v<F&, const LWAny&> ||
              std::is_invocable_v<F&, const LWAnyMap&>))
LWAny::LWAny(F&& f) {
    if constexpr (std::is_invocable_v<F&>) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_same_v<std::remove_cvref_t<R>, Result<LWAny>>) {
            value = Getter(std::forward<F>(f));
        } else {
            static_assert(std::is_convertible_v<R, LWAny>, "a getter must return Result<LWAny> or a value convertible to LWAny");
            value = PlainGetter(std::forward<F>(f));
        }
    } else if constexpr (std::is_invocable_v<F&, const LWAny&>) {
        using R = std::invoke_result_t<F&, const LWAny&>;
        if constexpr (std::is_same_v<std::remove_cvref_t<R>, Result<void>>) {
            value = Setter(std::forward<F>(f));
        } else {
            static_assert(std::is_void_v<R>, "a setter must return Result<void> or void");
            value = PlainSetter(std::forward<F>(f));
        }
    } else {
        using R = std::invoke_result_t<F&, const LWAnyMap&>;
        static_assert(std::is_same_v<std::remove_cvref_t<R>, Result<LWAny>>, "a handler must return Result<LWAny>");
        value = Handler(std::forward<F>(f));
    }
}

}  // namespace loomwire
