/*
 * Decodes the binary pieces of ID3v2 tags: four-byte sizes in their version-dependent codings, and
 * frame text in four encodings, turned into NUL-terminated UTF-8. id3TextToUtf8 strips the
 * encoding byte and, for encoding 1, the byte-order mark. It hands UTF-16 to utf16ToUtf8 and
 * widens single bytes itself. id3TextToNewUtf8 wraps it with a malloc'd buffer sized by
 * id3TextCapacity.
 */
#include "kit/media/readers/Id3.h"

#include <cstdlib>
#include <cstring>

namespace Quarrytone {

int32_t readId3Size(int32_t version, const uint8_t* b, bool tagHeader) {
    constexpr uint32_t cap = 268435456u;
    uint32_t value;
    // Syncsafe bytes never have their high bit set, so for version 4 a set bit marks a size
    // written as plain 32 bits.
    const bool anyHighBit = ((b[0] | b[1] | b[2] | b[3]) & 0x80) != 0;
    if ((version == 3 && !tagHeader) || (version == 4 && anyHighBit)) {
        value = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    } else if (version == 2 && !tagHeader) {
        return static_cast<int32_t>(uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]);
    } else {
        value = 0;
        // Seven bits per byte: 00 00 02 01 gives 2 x 128 + 1 = 257. In this branch a byte with its
        // high bit set still adds its full value.
        for (int i = 0; i < 4; ++i) value = value * 128u + b[i];
    }
    // The unsigned cap keeps plain 32-bit sizes from turning negative in the int32 result.
    return static_cast<int32_t>(value > cap ? cap : value);
}

size_t utf16ToUtf8(const uint8_t* units, size_t count, bool bigEndian, char* out) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = units + 2 * i;
        const uint32_t u = bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
        if (u == 0) break;
        if (u == 0xFFFF || (u >= 0xD800 && u <= 0xDFFF)) continue;
        if (u < 0x80) {
            out[n++] = char(u);
        } else if (u < 0x800) {
            // Two-byte form: 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
            out[n++] = char(0xC0 | u >> 6);
            out[n++] = char(0x80 | (u & 0x3F));
        } else {
            out[n++] = char(0xE0 | u >> 12);
            out[n++] = char(0x80 | ((u >> 6) & 0x3F));
            out[n++] = char(0x80 | (u & 0x3F));
        }
    }
    out[n] = 0;
    return n;
}

int32_t id3TextToUtf8(const uint8_t* bytes, int32_t size, bool minimumLengths, char* out) {
    // Terminated first, so every -1 return still leaves an empty string.
    out[0] = 0;
    if (size < (minimumLengths ? 3 : 1)) return -1;
    const uint8_t encoding = bytes[0];
    const uint8_t* text = bytes + 1;
    int32_t count = size - 1;
    if (encoding == 1 || encoding == 2) {
        if (minimumLengths && size < (encoding == 1 ? 6 : 4)) return -1;
        bool bigEndian = true;
        if (encoding == 1) {
            if (count < 2) return -1;
            // Only FE FF selects big-endian. The two mark bytes are skipped whatever they are.
            bigEndian = text[0] == 0xFE && text[1] == 0xFF;
            text += 2;
            count -= 2;
        }
        // Halving drops an odd byte: size 8 with a mark leaves 5 bytes, so 2 units.
        return int32_t(utf16ToUtf8(text, size_t(count) / 2, bigEndian, out));
    }
    int32_t n = 0;
    for (int32_t i = 0; i < count && text[i] != 0; ++i) {
        const uint8_t c = text[i];
        // For encoding 0 or an unknown value, a byte from 0x80 is a Latin-1 code point: 0xFC
        // becomes C3 BC.
        if (encoding == 3 || c < 0x80) {
            out[n++] = char(c);
        } else {
            out[n++] = char(0xC0 | c >> 6);
            out[n++] = char(0x80 | (c & 0x3F));
        }
    }
    out[n] = 0;
    return n;
}

char* id3TextToNewUtf8(const uint8_t* bytes, int32_t size, bool minimumLengths) {
    if (size < 1) return nullptr;
    // Two output bytes per input byte plus the terminator cover the most either branch writes.
    char* out = static_cast<char*>(std::malloc(id3TextCapacity(size)));
    if (out == nullptr) return nullptr;
    if (id3TextToUtf8(bytes, size, minimumLengths, out) < 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

}  // namespace Quarrytone
