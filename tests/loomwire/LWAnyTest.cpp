/*
 * Tests three types. LWAny is a tagged value holding a bool, int32, float, double, string, nested
 * LWAnyMap or one of five function forms. LWAnyMap is a map that keeps insertion order, and Result
 * carries either a value or an error. The tests pin down strict typing: convert and tryGet succeed
 * only on the exact stored type, other types give bad_any_cast or null, and string literals are
 * stored as std::string. Tables of cases check typeName, toString and the parsing of host text,
 * and each failing parse must carry a non-empty error message.
 */
#include "loomwire/LWAny.h"
#include "loomwire/Result.h"

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using namespace loomwire;

TEST(LWAny, HoldsEachTypeAsItselfAndConvertsStrictly) {
    LWAny empty;
    EXPECT_FALSE(empty.has_value());
    // An empty LWAny throws bad_any_cast on convert, the same as a failed std::any_cast.
    EXPECT_THROW(empty.convert<float>(), std::bad_any_cast);

    LWAny f = 0.5f;
    EXPECT_TRUE(f.is<float>());
    EXPECT_EQ(f.convert<float>(), 0.5f);
    // No numeric coercion in either direction.
    EXPECT_THROW(f.convert<double>(), std::bad_any_cast);
    EXPECT_THROW(f.convert<int32_t>(), std::bad_any_cast);
    EXPECT_THROW(f.convert<bool>(), std::bad_any_cast);
    EXPECT_THROW(LWAny(int32_t{3}).convert<float>(), std::bad_any_cast);
    EXPECT_THROW(LWAny(2.0).convert<float>(), std::bad_any_cast);
    EXPECT_THROW(LWAny(true).convert<float>(), std::bad_any_cast);
    EXPECT_EQ(LWAny(int32_t{-7}).convert<int32_t>(), -7);
    EXPECT_EQ(LWAny(2.5).convert<double>(), 2.5);
    EXPECT_TRUE(LWAny(true).convert<bool>());
}

TEST(LWAny, ConstCharIsStoredAsStdString) {
    // A string literal is stored as std::string, so both the is and convert checks for const char*
    // fail. A null const char* becomes an empty string.
    LWAny text = "hello";
    EXPECT_TRUE(text.is<std::string>());
    EXPECT_FALSE(text.is<const char*>());
    EXPECT_EQ(text.convert<std::string>(), "hello");
    EXPECT_THROW(text.convert<const char*>(), std::bad_any_cast);
    EXPECT_FALSE(text.is<bool>());  // a literal must not decay to bool
    const char* none = nullptr;
    EXPECT_EQ(LWAny(none).convert<std::string>(), "");
}

// toString prints floats without trailing zeros, so 44100.0f appears as 44100. A string prints
// without quotes on its own but with quotes inside an object, and a map prints as JSON-like text
// in insertion order.
TEST(LWAny, TypeNameToStringAndTryGet) {
    struct Case {
        LWAny value;
        const char* type;
        const char* text;
    };
    const Case cases[] = {
        {LWAny(), "none", "null"},
        {LWAny(true), "boolean", "true"},
        {LWAny(false), "boolean", "false"},
        {LWAny(int32_t{-12}), "int", "-12"},
        {LWAny(0.1f), "float", "0.1"},
        {LWAny(44100.0f), "float", "44100"},
        {LWAny(-3.25), "double", "-3.25"},
        {LWAny("a b"), "string", "a b"},
        {LWAny(LWAnyMap{{"k", 1.5f}, {"s", "x"}}), "object", "{\"k\": 1.5, \"s\": \"x\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.typeName(), c.type) << c.text;
        EXPECT_EQ(c.value.toString(), c.text);
    }
    LWAny f = 1.0f;
    // tryGet returns a pointer to the stored value, or null when the type does not match, where
    // convert would throw.
    ASSERT_NE(f.tryGet<float>(), nullptr);
    EXPECT_EQ(*f.tryGet<float>(), 1.0f);
    EXPECT_EQ(f.tryGet<double>(), nullptr);
}

// Getter returns Result<LWAny> and PlainGetter returns a bare LWAny. Setter takes a value and
// returns Result<void>, while PlainSetter returns nothing. Handler takes a parameter map.
// PlainGetter reports "getter" like Getter, yet the two are distinct stored types.
TEST(LWAny, StoresTheFiveSchemaFunctionForms) {
    float stored = 0.0f;
    LWAny getter = LWAny::Getter([] { return Result<LWAny>(LWAny(1.0f)); });
    LWAny plainGetter = LWAny::PlainGetter([] { return LWAny(2.0f); });
    LWAny setter = LWAny::Setter([&](const LWAny& v) {
        stored = v.convert<float>();
        return Result<void>::success();
    });
    LWAny plainSetter = LWAny::PlainSetter([&](const LWAny& v) { stored = v.convert<float>(); });
    // The handler returns the size of the map as an int32, so a one-entry map gives 1.
    LWAny handler = LWAny::Handler([](const LWAnyMap& p) { return Result<LWAny>(LWAny(int32_t(p.size()))); });
    EXPECT_EQ(getter.typeName(), "getter");
    EXPECT_EQ(plainGetter.typeName(), "getter");
    EXPECT_EQ(setter.typeName(), "setter");
    EXPECT_EQ(handler.typeName(), "handler");
    EXPECT_EQ(getter.convert<LWAny::Getter>()().value().convert<float>(), 1.0f);
    EXPECT_EQ(plainGetter.convert<LWAny::PlainGetter>()().convert<float>(), 2.0f);
    EXPECT_TRUE(setter.convert<LWAny::Setter>()(LWAny(3.0f)).isOk());
    EXPECT_EQ(stored, 3.0f);
    plainSetter.convert<LWAny::PlainSetter>()(LWAny(4.0f));
    EXPECT_EQ(stored, 4.0f);
    EXPECT_EQ(handler.convert<LWAny::Handler>()(LWAnyMap{{"a", 1.0f}}).value().convert<int32_t>(), 1);
    // Functions have no printable value and all show as "<function>".
    EXPECT_EQ(getter.toString(), "<function>");
    // The getter form is not the plain one.
    EXPECT_THROW(getter.convert<LWAny::PlainGetter>(), std::bad_any_cast);
}

// Bare lambdas, with no named function type, end up in the function form that matches their
// parameters and return type. The plain getter returns a float, so it is stored as a PlainGetter
// and its result comes back as an LWAny holding 2.0f.
TEST(LWAny, PlainLambdasAreStoredAsTheMatchingFunctionType) {
    float stored = 0.0f;
    LWAny getter = [] { return Result<LWAny>(LWAny(1.0f)); };
    LWAny plainGetter = [] { return 2.0f; };
    LWAny setter = [&](const LWAny& v) {
        stored = v.convert<float>();
        return Result<void>::success();
    };
    LWAny plainSetter = [&](const LWAny& v) { stored = v.convert<float>(); };
    LWAny handler = [](const LWAnyMap&) { return Result<LWAny>(LWAny()); };
    EXPECT_TRUE(getter.is<LWAny::Getter>());
    EXPECT_TRUE(plainGetter.is<LWAny::PlainGetter>());
    EXPECT_TRUE(setter.is<LWAny::Setter>());
    EXPECT_TRUE(plainSetter.is<LWAny::PlainSetter>());
    EXPECT_TRUE(handler.is<LWAny::Handler>());
    EXPECT_EQ(plainGetter.convert<LWAny::PlainGetter>()().convert<float>(), 2.0f);
}

// parse turns text into the named type. For booleans, "true" and "OFF" are accepted and "maybe" is
// refused. Ints reject fractions and values beyond 32 bits, such as 3000000000. Floats trim spaces
// and accept a leading plus, and doubles accept exponents. Strings are kept exactly as given,
// spaces included, while an unknown type name or empty number text fails.
TEST(LWAny, ParseHostText) {
    struct Case {
        const char* text;
        const char* type;
        const char* expected;  // toString of the result, nullptr for an error
    };
    const Case cases[] = {
        {"true", "boolean", "true"}, {"OFF", "boolean", "false"}, {"maybe", "boolean", nullptr},
        {"-42", "int", "-42"},       {"1.5", "int", nullptr},     {"3000000000", "int", nullptr},
        {" 0.25 ", "float", "0.25"}, {"+2", "float", "2"},        {"1e3", "double", "1000"},
        {"abc", "float", nullptr},   {"", "float", nullptr},      {" x y ", "string", " x y "},
        {"1", "array", nullptr},
    };
    for (const auto& c : cases) {
        const Result<LWAny> r = LWAny::parse(c.text, c.type);
        if (c.expected == nullptr) {
            EXPECT_FALSE(r.isOk()) << c.text << " as " << c.type;
            EXPECT_FALSE(r.error().message.empty());
        } else {
            ASSERT_TRUE(r.isOk()) << c.text << " as " << c.type;
            EXPECT_EQ(r.value().toString(), c.expected);
            EXPECT_EQ(r.value().typeName(), c.type);
        }
    }
    // "nan" parses to a float NaN. It is checked with isnan because NaN never compares equal to
    // itself.
    const Result<LWAny> nan = LWAny::parse("nan", "float");
    ASSERT_TRUE(nan.isOk());
    EXPECT_TRUE(std::isnan(nan.value().convert<float>()));
}

// Setting an existing key, through set or operator[], replaces its value in the same slot, while a
// new key goes to the end. Iteration, keys() and size() all follow that order.
TEST(LWAnyMap, KeepsInsertionOrderAndReplacesInPlace) {
    LWAnyMap map{{"zeta", 1.0f}, {"alpha", "a"}, {"mid", true}};
    map.set("beta", int32_t{2});
    map["alpha"] = "b";  // replaced, keeps its position
    map.set("zeta", 9.0f);
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "beta"}));
    EXPECT_EQ(map.keys(), keys);
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at("alpha").convert<std::string>(), "b");
    EXPECT_EQ(map.at("zeta").convert<float>(), 9.0f);

    // When an initializer list repeats a key, the key keeps its first position and takes the last
    // value.
    LWAnyMap repeated{{"k", 1.0f}, {"other", 0.0f}, {"k", 2.0f}};
    EXPECT_EQ(repeated.keys(), (std::vector<std::string>{"k", "other"}));
    EXPECT_EQ(repeated.at("k").convert<float>(), 2.0f);

    // erase reports whether the key was present, so a second erase of "mid" returns false.
    EXPECT_TRUE(map.erase("mid"));
    EXPECT_FALSE(map.erase("mid"));
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"zeta", "alpha", "beta"}));
}

// at throws std::out_of_range for a missing key on a const or a non-const map, while find returns
// null. Indexing a missing key with operator[] inserts it with an empty value.
TEST(LWAnyMap, AtThrowsOutOfRangeAndFindReturnsNull) {
    const LWAnyMap map{{"path", "x"}};
    EXPECT_THROW(map.at("missing"), std::out_of_range);
    EXPECT_EQ(map.find("missing"), nullptr);
    EXPECT_TRUE(map.contains("path"));
    EXPECT_FALSE(map.contains("Path"));  // case-sensitive
    LWAnyMap mutableMap;
    EXPECT_THROW(mutableMap.at("x"), std::out_of_range);
    mutableMap["x"];
    EXPECT_TRUE(mutableMap.contains("x"));
    EXPECT_FALSE(mutableMap.at("x").has_value());
}

// Wrapping the map in an LWAny makes an independent copy: changing schema afterwards leaves copy's
// description as it was.
TEST(LWAnyMap, NestedMapsAndCopies) {
    LWAnyMap schema{{"description", "Opens an audio file or URL."},
                    {"parameters", LWAnyMap{{"path", LWAnyMap{{"name", "path"}, {"type", "string"}}}}}};
    const LWAnyMap params = schema.at("parameters").convert<LWAnyMap>();
    EXPECT_EQ(params.at("path").convert<LWAnyMap>().at("type").convert<std::string>(), "string");
    LWAny copy = LWAny(schema);
    schema.set("description", "changed");
    EXPECT_EQ(copy.convert<LWAnyMap>().at("description").convert<std::string>(), "Opens an audio file or URL.");
}

// get returns the default when the key is missing or holds an empty LWAny. It throws bad_any_cast
// when the stored type differs from T, and a float is not widened to a double.
TEST(LWAnyMap, GetReturnsDefaultWhenMissingAndThrowsOnTypeMismatch) {
    const LWAnyMap config{{"path", "song.wav"}, {"rate", 48000.0f}, {"empty", LWAny()}};
    EXPECT_EQ(get<std::string>(config, "path", ""), "song.wav");
    EXPECT_EQ(get<std::string>(config, "absent", "fallback"), "fallback");
    EXPECT_EQ(LWAnyMap::get<std::string>(config, "absent", ""), "");
    EXPECT_EQ(get<float>(config, "empty", 1.5f), 1.5f);
    EXPECT_EQ(get<float>(config, "rate", 0.0f), 48000.0f);
    EXPECT_THROW(get<std::string>(config, "rate", ""), std::bad_any_cast);
    EXPECT_THROW(get<double>(config, "rate", 0.0), std::bad_any_cast);
}

// A Result can be built implicitly from a value or from an Error. A success has an empty error
// message, and value() on a failure throws logic_error. Result<void> starts out as a success, and
// its value() returns nothing but throws when the Result holds an error.
TEST(Result, HoldsAValueOrAnError) {
    Result<LWAny> ok = LWAny(2.0f);
    EXPECT_TRUE(ok.isOk());
    EXPECT_TRUE(ok.ok());
    EXPECT_TRUE(static_cast<bool>(ok));
    EXPECT_EQ(ok.value().convert<float>(), 2.0f);
    EXPECT_TRUE(ok.error().message.empty());

    Result<LWAny> failed = Error("'path' parameter is missing.");
    EXPECT_FALSE(failed.isOk());
    EXPECT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().message, "'path' parameter is missing.");
    EXPECT_EQ(failed.error().getMessage(), "'path' parameter is missing.");
    EXPECT_THROW(failed.value(), std::logic_error);

    EXPECT_TRUE(Result<LWAny>::success(LWAny()).isOk());
    EXPECT_FALSE(Result<LWAny>::success(LWAny()).value().has_value());
    EXPECT_EQ(Result<LWAny>::failure("x").error().message, "x");

    Result<void> done;
    EXPECT_TRUE(done.isOk());
    EXPECT_NO_THROW(done.value());
    EXPECT_TRUE(Result<void>::success().ok());
    const Result<void> bad = Result<void>::failure(Error("nope"));
    EXPECT_FALSE(bad.isOk());
    EXPECT_EQ(bad.error().message, "nope");
    EXPECT_THROW(bad.value(), std::logic_error);
    const Result<void> implicitBad = Error(std::string("implicit"));
    EXPECT_EQ(implicitBad.error().message, "implicit");
}
