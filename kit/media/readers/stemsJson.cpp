/*
 * Wraps nlohmann::json so that parsing reports syntax errors as false instead of exceptions, and
 * gives member lookups that check types. Each getter finds its member through jsonMember, a
 * case-insensitive scan in the object's order, and returns null, false or 0 when the member is
 * missing or of another type.
 */
#include "kit/media/readers/stemsJson.h"

#include <strings.h>

#include <limits>
#include <string>

namespace Quarrytone {

bool parseJson(const char* text, size_t length, jsonValue* out) {
    *out = nullptr;
    if (text == nullptr) return false;
    try {
        // With allow_exceptions false, a syntax error gives a discarded value instead of throwing.
        jsonValue parsed = jsonValue::parse(text, text + length, nullptr, false);
        if (parsed.is_discarded()) return false;
        *out = std::move(parsed);
        return true;
    } catch (...) {
        // Only an allocation can throw with exceptions off for syntax errors.
        *out = nullptr;
        return false;
    }
}

const jsonValue* jsonMember(const jsonValue& object, const char* key) {
    if (!object.is_object() || key == nullptr) return nullptr;
    for (const auto& item : object.items())
        if (strcasecmp(item.key().c_str(), key) == 0 && item.key().size() == std::char_traits<char>::length(key))
            return &item.value();
    return nullptr;
}

const char* jsonGetString(const jsonValue& object, const char* key) {
    const jsonValue* member = jsonMember(object, key);
    if (member == nullptr || !member->is_string()) return nullptr;
    // The pointer points into the string held by `object` and lives only as long as that member is
    // unchanged.
    return member->get_ref<const std::string&>().c_str();
}

bool jsonGetBool(const jsonValue& object, const char* key) {
    const jsonValue* member = jsonMember(object, key);
    return member != nullptr && member->is_boolean() && member->get<bool>();
}

bool jsonGetFloat(const jsonValue& object, const char* key, float* out) {
    const jsonValue* member = jsonMember(object, key);
    if (member == nullptr) return false;
    if (member->is_number_integer()) {
        *out = member->is_number_unsigned() ? float(member->get<uint64_t>()) : float(member->get<int64_t>());
        return true;
    }
    if (member->is_number_float()) {
        // Reals beyond float's range become its largest finite values.
        const double value = member->get<double>();
        const double limit = std::numeric_limits<float>::max();
        *out = float(value > limit ? limit : value < -limit ? -limit : value);
        return true;
    }
    return false;
}

int32_t jsonArraySize(const jsonValue& object, const char* key, int32_t limit) {
    const jsonValue* member = jsonMember(object, key);
    if (member == nullptr || !member->is_array()) return 0;
    // A larger array is reported as `limit`, so callers can loop over the result without checking
    // it again.
    return member->size() < size_t(limit) ? int32_t(member->size()) : limit;
}

}  // namespace Quarrytone
