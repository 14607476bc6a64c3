// The JSON reader of stem metadata: the stem count of the MP4 reader and the
// member lookups the player's stem reader uses.
#include <gtest/gtest.h>

#include <string>

#include "kit/media/readers/aacFile.h"
#include "kit/media/readers/stemsJson.h"

using namespace Quarrytone;

TEST(StemsJson, CountStems) {
    const struct {
        const char* text;
        int32_t count;
    } cases[] = {
        {R"({"stems":[{},{},{},{}]})", 4},
        {R"({"stems":[1,2,3,4,5,6]})", 4},
        {R"({"stems":[1,2,3]})", 3},
        {R"({"stems":[]})", 0},
        {R"({"STEMS":[1,2]})", 2},
        {R"({"Stems":[1,2,3,4],"stems":[1]})", 4},  // the first match in the object's order
        {R"({"stems":{"a":1,"b":2}})", 0},           // only an array counts
        {R"({"stems":"four"})", 0},
        {R"({"stem":[1,2,3,4]})", 0},
        {R"({"stemsx":[1,2,3,4]})", 0},
        {R"([{"stems":[1,2,3,4]}])", 0},             // not an object
        {R"({"other":{"stems":[1,2,3,4]}})", 0},      // direct members only
        {R"({"stems":[1,2,3,4])", 0},                // does not parse
        {R"({"stems":[1,2,3,4]} trailing)", 0},
        {"{\"stems\":[\"\xff\"]}", 0},               // not UTF-8
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(aacFile::countStems(c.text), c.count) << c.text;
    EXPECT_EQ(aacFile::countStems(nullptr), 0);
    // Deep nesting parses or fails without harm.
    std::string deep = "{\"stems\":[1,2],\"x\":";
    for (int i = 0; i < 2000; ++i) deep += "[";
    for (int i = 0; i < 2000; ++i) deep += "]";
    deep += "}";
    EXPECT_EQ(aacFile::countStems(deep.c_str()), 2);
    deep.pop_back();
    EXPECT_EQ(aacFile::countStems(deep.c_str()), 0);
}

TEST(StemsJson, MemberLookups) {
    jsonValue document;
    const std::string text =
        R"({"Stems":[{"Name":"Drums","COLOR":"#E83F3F"}],"mastering_dsp":{"compressor":{"Enabled":true,)"
        R"("ratio":3,"threshold":-12.5,"release":"slow","attack":1e300,"big":18446744073709551615},"limiter":{"enabled":1}}})";
    ASSERT_TRUE(parseJson(text.data(), text.size(), &document));
    const jsonValue* stems = jsonMember(document, "stems");
    ASSERT_NE(stems, nullptr);
    ASSERT_TRUE(stems->is_array());
    EXPECT_STREQ(jsonGetString((*stems)[0], "name"), "Drums");
    EXPECT_STREQ(jsonGetString((*stems)[0], "color"), "#E83F3F");
    EXPECT_EQ(jsonGetString((*stems)[0], "missing"), nullptr);
    const jsonValue* dsp = jsonMember(document, "MASTERING_DSP");
    ASSERT_NE(dsp, nullptr);
    const jsonValue* compressor = jsonMember(*dsp, "compressor");
    ASSERT_NE(compressor, nullptr);
    EXPECT_TRUE(jsonGetBool(*compressor, "enabled"));
    // A number is not a boolean, and a string is not a number.
    EXPECT_FALSE(jsonGetBool(*jsonMember(*dsp, "limiter"), "enabled"));
    float value = 7.0f;
    EXPECT_TRUE(jsonGetFloat(*compressor, "ratio", &value));
    EXPECT_EQ(value, 3.0f);
    EXPECT_TRUE(jsonGetFloat(*compressor, "threshold", &value));
    EXPECT_EQ(value, -12.5f);
    value = 7.0f;
    EXPECT_FALSE(jsonGetFloat(*compressor, "release", &value));
    EXPECT_FALSE(jsonGetFloat(*compressor, "missing", &value));
    EXPECT_EQ(value, 7.0f);
    // Numbers beyond float's range stay finite; the largest unsigned converts.
    EXPECT_TRUE(jsonGetFloat(*compressor, "attack", &value));
    EXPECT_EQ(value, std::numeric_limits<float>::max());
    EXPECT_TRUE(jsonGetFloat(*compressor, "big", &value));
    EXPECT_EQ(value, 18446744073709551615.0f);
    EXPECT_EQ(jsonArraySize(document, "stems", 4), 1);
    EXPECT_EQ(jsonArraySize(document, "mastering_dsp", 4), 0);
    // Lookups on values that are not objects find nothing.
    EXPECT_EQ(jsonMember(*stems, "name"), nullptr);

    EXPECT_FALSE(parseJson("{", 1, &document));
    EXPECT_TRUE(document.is_null());
    EXPECT_FALSE(parseJson(nullptr, 0, &document));
}
