#pragma once
// ID3 tags: the size rule of ID3v2 headers and frames, and the text
// conversions of ID3v2 text frames (and of UTF-16 metadata values) to UTF-8.

#include <cstddef>
#include <cstdint>

namespace Quarrytone {

// The size held in four bytes of an ID3v2 header (tagHeader true: the tag's own
// header; false: a frame or extended header) of major `version`:
//   - plain 32-bit big-endian for version 3 frame sizes, and for version 4 sizes
//     written without syncsafe coding (a byte with its high bit set);
//   - 24-bit big-endian from the first three bytes for version 2 frame sizes;
//   - otherwise syncsafe: seven bits from each byte.
// Results above 268,435,456 (as unsigned) become 268,435,456, except the 24-bit
// version 2 frame sizes, which are smaller anyway.
int32_t readId3Size(int32_t version, const uint8_t* bytes, bool tagHeader);

// UTF-16 code units (2 x count bytes, big- or little-endian) as UTF-8: one byte
// below 0x80, two below 0x800, three otherwise. The unit 0xFFFF and the
// surrogates (0xD800 to 0xDFFF) are dropped, so characters beyond the Basic
// Multilingual Plane are lost; a zero unit ends the text. `out` holds 3 x count
// + 1 bytes; returns the bytes written before the terminator that follows them.
size_t utf16ToUtf8(const uint8_t* units, size_t count, bool bigEndian, char* out);

// Room that id3TextToUtf8 needs for `size` bytes of frame text.
inline size_t id3TextCapacity(int32_t size) { return size > 0 ? 2 * size_t(size) + 1 : 1; }

// The text of an ID3v2 text frame as terminated UTF-8 in `out` (room for
// id3TextCapacity(size) bytes): `size` bytes, the encoding byte first --
//   0 ISO-8859-1 (bytes from 0x80 become two bytes), 3 UTF-8 (copied),
//   1 UTF-16 after a byte-order mark (FE FF big-endian, anything else
//   little-endian), 2 UTF-16 big-endian; any other value reads as 0.
// A zero byte (zero unit for UTF-16) ends the text; an odd last byte of UTF-16
// is dropped. With minimumLengths (the tag reader's rule for text it hands out)
// fewer than 3 bytes give no text, UTF-16 needs 4 bytes and UTF-16 with its mark
// 6; without, any text after the encoding byte (and mark) counts.
// Returns the bytes written before the terminator, or -1 for no text.
int32_t id3TextToUtf8(const uint8_t* bytes, int32_t size, bool minimumLengths, char* out);

// The same in a new block from malloc (the caller frees it with free); null for
// no text or when out of memory.
char* id3TextToNewUtf8(const uint8_t* bytes, int32_t size, bool minimumLengths);

}  // namespace Quarrytone
