#pragma once
// The JSON reader behind four-stem files' metadata (the MP4 reader's stem count
// and the player's stem names, colours and mastering settings).
//
// Texts are parsed without exceptions (a text that does not parse gives false),
// members are found without regard to the case of their keys (the first match
// in the object's order), and integers, reals, strings and booleans stay apart.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace Quarrytone {

using jsonValue = nlohmann::json;

// Parses `length` bytes of `text` (RFC 8259) into *out; false when they do not
// parse (or no memory), leaving *out null.
bool parseJson(const char* text, size_t length, jsonValue* out);

// The member `key` of `object`, compared without regard to ASCII case; null when
// `object` is not an object or has no such member.
const jsonValue* jsonMember(const jsonValue& object, const char* key);

// The member as a string, or null when missing or of another type.
const char* jsonGetString(const jsonValue& object, const char* key);

// The member's boolean value; false when missing or not a boolean.
bool jsonGetBool(const jsonValue& object, const char* key);

// An integer or real member converted to float into *out; true when it was
// one. Any other type, or a missing member, leaves *out unchanged.
bool jsonGetFloat(const jsonValue& object, const char* key, float* out);

// Elements of the member `key` when it is an array, at most `limit`; 0 otherwise.
int32_t jsonArraySize(const jsonValue& object, const char* key, int32_t limit);

}  // namespace Quarrytone
