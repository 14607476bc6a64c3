// The ID3 text conversions to UTF-8: the four encodings, byte-order marks,
// characters beyond the Basic Multilingual Plane, terminators, and the minimum
// lengths of the tag reader's rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/media/readers/Id3.h"

namespace {

using Quarrytone::id3TextToNewUtf8;

// The encoding byte comes first: in these cases 0 is ISO-8859-1, 1 UTF-16 with a byte-order mark,
// 2 UTF-16BE and 3 UTF-8; minimumLengths turns on the tag reader's length rule.
struct TextCase {
    const char* what;
    std::vector<uint8_t> bytes;  // the encoding byte first
    bool minimumLengths;
    const char* expected;  // null: no text
};

// Writes each byte as two hex digits and a space so failure messages show the exact UTF-8 bytes; b
// holds two digits, the space and the terminator.
std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

TEST(Id3Text, Conversions) {
    // U+07FF is the largest two-byte code point (DF BF) and U+0800 the smallest three-byte one (E0
    // A0 80); with the minimum, plain text needs 3 bytes, UTF-16BE 4 and UTF-16 with a mark 6,
    // counting the encoding byte.
    const TextCase cases[] = {
        {"UTF-16, mark FF FE", {1, 0xFF, 0xFE, 'H', 0, 'i', 0}, true, "Hi"},
        {"UTF-16, mark FE FF", {1, 0xFE, 0xFF, 0, 'H', 0, 'i'}, true, "Hi"},
        {"UTF-16, another mark reads little-endian", {1, 0x00, 0x00, 'H', 0, 'i', 0}, true, "Hi"},
        {"UTF-16BE", {2, 0, 'H', 0, 'i'}, true, "Hi"},
        {"UTF-8 unchanged", {3, 0x43, 0x61, 0x66, 0xC3, 0xA9}, true, "Caf\xC3\xA9"},
        {"ISO-8859-1 E9", {0, 'C', 'a', 'f', 0xE9}, true, "Caf\xC3\xA9"},
        {"ISO-8859-1 FF", {0, 0xFF, 'x'}, true, "\xC3\xBFx"},
        {"an unknown encoding reads as ISO-8859-1", {7, 'A', 0xE9}, true, "A\xC3\xA9"},
        {"U+00E9 in UTF-16", {2, 0x00, 0xE9, 0, '!'}, true, "\xC3\xA9!"},
        {"U+07FF and U+0800", {2, 0x07, 0xFF, 0x08, 0x00}, true, "\xDF\xBF\xE0\xA0\x80"},
        {"U+FFFD", {2, 0xFF, 0xFD, 0, 'a'}, true, "\xEF\xBF\xBD" "a"},
        {"a surrogate pair is dropped", {2, 0, 'a', 0xD8, 0x3C, 0xDF, 0xB5, 0, 'b'}, true, "ab"},
        {"a lone surrogate is dropped", {1, 0xFF, 0xFE, 0x00, 0xDC, 'z', 0}, true, "z"},
        {"0xFFFF is dropped", {2, 0xFF, 0xFF, 0, 'q'}, true, "q"},
        {"an odd last byte of UTF-16 is dropped", {2, 0, 'a', 0, 'b', 'c'}, true, "ab"},
        {"a zero byte ends the text", {0, 'a', 'b', 0, 'c'}, true, "ab"},
        {"a zero unit ends the text", {1, 0xFF, 0xFE, 'a', 0, 0, 0, 'b', 0}, true, "a"},
        {"UTF-8 stops at zero", {3, 'x', 0, 'y'}, true, "x"},
        // The tag reader's minimum lengths, and the number frames' rule without them.
        {"2 bytes: no text", {0, '5'}, true, nullptr},
        {"2 bytes without the minimum", {0, '5'}, false, "5"},
        {"UTF-16 under 4 bytes", {2, 0, '5'}, true, nullptr},
        {"UTF-16 of 3 bytes without the minimum", {2, 0, '5'}, false, "5"},
        {"UTF-16 with mark under 6 bytes", {1, 0xFF, 0xFE, '5', 0}, true, nullptr},
        {"UTF-16 with mark of 5 bytes without the minimum", {1, 0xFF, 0xFE, '5', 0}, false, "5"},
        {"the encoding byte alone without the minimum", {3}, false, ""},
        {"a mark cut short", {1, 0xFF}, false, nullptr},
    };
    for (const TextCase& c : cases) {
        // The length counts the encoding byte; the returned text is released with std::free below.
        char* text = id3TextToNewUtf8(c.bytes.data(), int32_t(c.bytes.size()), c.minimumLengths);
        if (c.expected == nullptr) {
            EXPECT_EQ(text, nullptr) << c.what;
        } else if (text == nullptr) {
            ADD_FAILURE() << c.what << ": no text";
        } else {
            EXPECT_EQ(std::string(text), std::string(c.expected)) << c.what << ": " << hex(text);
        }
        std::free(text);
    }
    // A null buffer of length zero gives no text.
    EXPECT_EQ(id3TextToNewUtf8(nullptr, 0, false), nullptr);
}

TEST(Id3Text, Utf16Rule) {
    // The rule the QuickTime metadata shares: three code units of six bytes.
    const uint8_t units[] = {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC};
    // Each UTF-16 unit gives at most three UTF-8 bytes, plus the terminator: 3 x 3 + 1 = 10.
    char out[3 * 3 + 1];
    // The count leaves out the terminator: 'A' 1 + U+00E9 2 + U+20AC 3 = 6 bytes.
    EXPECT_EQ(Quarrytone::utf16ToUtf8(units, 3, true, out), 6u);
    EXPECT_EQ(std::string(out), "A\xC3\xA9\xE2\x82\xAC");
    const uint8_t little[] = {0x41, 0x00, 0xE9, 0x00};
    // false reads the units little-endian: 41 00 is 'A' and E9 00 is U+00E9, 1 + 2 = 3 bytes.
    EXPECT_EQ(Quarrytone::utf16ToUtf8(little, 2, false, out), 3u);
    EXPECT_EQ(std::string(out), "A\xC3\xA9");
    // Zero units write only the terminator.
    EXPECT_EQ(Quarrytone::utf16ToUtf8(units, 0, true, out), 0u);
    EXPECT_EQ(out[0], 0);
}

TEST(Id3Text, SyncsafeFrameSizes) {
    // As syncsafe, 02 01 is 2 x 128 + 1 = 257; read plain it is 0x0201 = 513.
    const uint8_t syncsafe[4] = {0x00, 0x00, 0x02, 0x01};
    EXPECT_EQ(Quarrytone::readId3Size(4, syncsafe, false), 257);
    EXPECT_EQ(Quarrytone::readId3Size(3, syncsafe, false), 513) << "version 2.3 frame sizes are plain";
}

}  // namespace
