/*
 * Turns LWAny values to and from text and implements LWAnyMap as an ordered list of key/value
 * pairs with linear lookup. textOf is shared by toString and nested map printing. parse converts
 * text by a schema type name, with trimmed, lowered and parseNumber doing the lexical work.
 * LWAnyMap::set and operator[] reuse an existing key, so each key appears once and keeps its first
 * position.
 */
#include "loomwire/LWAny.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace loomwire {

namespace {

template <typename T>
std::string shortestText(T value) {
    // to_chars with no format gives the shortest text that reads back to the same value, for
    // example 0.1f → "0.1"; "?" is returned on failure.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    if (result.ec != std::errc()) return "?";
    return std::string(text, result.ptr);
}

// Only double quotes and backslashes are escaped: a"b → "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

template <typename T>
bool parseNumber(std::string_view text, T& value) {
    // from_chars rejects a leading '+', so one is stripped first; "+" alone fails. The whole text
    // must be consumed ("12x" fails), and out-of-range input sets ec and fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The checks run in a fixed order. quoteStrings affects only a top-level string; map keys and
// nested values are always quoted, e.g. {"n": 1, "s": "x"}.
std::string textOf(const LWAny& value, bool quoteStrings) {
    if (!value.has_value()) return "null";
    if (const auto* v = value.tryGet<bool>()) return *v ? "true" : "false";
    if (const auto* v = value.tryGet<int32_t>()) return std::to_string(*v);
    if (const auto* v = value.tryGet<float>()) return shortestText(*v);
    if (const auto* v = value.tryGet<double>()) return shortestText(*v);
    if (const auto* v = value.tryGet<std::string>()) return quoteStrings ? quoted(*v) : *v;
    if (const auto* v = value.tryGet<LWAnyMap>()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, entry] : *v) {
            if (!first) out += ", ";
            first = false;
            out += quoted(key);
            out += ": ";
            out += textOf(entry, true);
        }
        out += "}";
        return out;
    }
    // Callables print as a placeholder, not their contents.
    if (value.is<LWAny::Getter>() || value.is<LWAny::PlainGetter>() || value.is<LWAny::Setter>() ||
        value.is<LWAny::PlainSetter>() || value.is<LWAny::Handler>()) {
        return "<function>";
    }
    return "<unknown>";
}

}  // namespace

std::string LWAny::typeName() const {
    if (!has_value()) return "none";
    if (is<bool>()) return "boolean";
    if (is<int32_t>()) return "int";
    if (is<float>()) return "float";
    if (is<double>()) return "double";
    if (is<std::string>()) return "string";
    if (is<LWAnyMap>()) return "object";
    if (is<Getter>() || is<PlainGetter>()) return "getter";
    if (is<Setter>() || is<PlainSetter>()) return "setter";
    if (is<Handler>()) return "handler";
    return "unknown";
}

std::string LWAny::toString() const { return textOf(*this, false); }

// "string" keeps the text untrimmed; other types parse the trimmed text, and error messages quote
// the original.
Result<LWAny> LWAny::parse(const std::string& text, const std::string& typeName) {
    const std::string_view t = trimmed(text);
    if (typeName == "string") return LWAny(text);
    if (typeName == "boolean") {
        // Matching ignores case, so " Yes " gives true and "2" is an error.
        const std::string l = lowered(t);
        if (l == "true" || l == "1" || l == "yes" || l == "on") return LWAny(true);
        if (l == "false" || l == "0" || l == "no" || l == "off") return LWAny(false);
        return Error("'" + text + "' is not a boolean.");
    }
    if (typeName == "int") {
        int32_t v = 0;
        if (parseNumber(t, v)) return LWAny(v);
        return Error("'" + text + "' is not a 32-bit integer.");
    }
    if (typeName == "float") {
        float v = 0.0f;
        if (parseNumber(t, v)) return LWAny(v);
        return Error("'" + text + "' is not a float.");
    }
    if (typeName == "double") {
        double v = 0.0;
        if (parseNumber(t, v)) return LWAny(v);
        return Error("'" + text + "' is not a number.");
    }
    // Any other type name, "object" included, fails.
    return Error("Cannot parse text as type '" + typeName + "'.");
}

// For a repeated key in the initializer, the later value wins at the earlier position.
LWAnyMap::LWAnyMap(std::initializer_list<Entry> init) {
    entries.reserve(init.size());
    for (const auto& entry : init) set(entry.first, entry.second);
}

const LWAny* LWAnyMap::find(const std::string& key) const {
    for (const auto& entry : entries) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

LWAny* LWAnyMap::find(const std::string& key) {
    for (auto& entry : entries) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

const LWAny& LWAnyMap::at(const std::string& key) const {
    if (const LWAny* v = find(key)) return *v;
    throw std::out_of_range("LWAnyMap has no key '" + key + "'");
}

LWAny& LWAnyMap::at(const std::string& key) {
    if (LWAny* v = find(key)) return *v;
    throw std::out_of_range("LWAnyMap has no key '" + key + "'");
}

// A missing key is appended with an empty LWAny.
LWAny& LWAnyMap::operator[](const std::string& key) {
    if (LWAny* v = find(key)) return *v;
    entries.emplace_back(key, LWAny());
    return entries.back().second;
}

void LWAnyMap::set(const std::string& key, const LWAny& value) {
    if (LWAny* v = find(key)) {
        *v = value;
        return;
    }
    entries.emplace_back(key, value);
}

// Keys are unique, so removing the first match removes the key.
bool LWAnyMap::erase(const std::string& key) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == key) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> LWAnyMap::keys() const {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
}

}  // namespace loomwire
