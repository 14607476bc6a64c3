#pragma once
// ID3 tags: the size rule of ID3v2 headers and frames.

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

}  // namespace Quarrytone
