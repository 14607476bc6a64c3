#include "kit/media/readers/trailingTags.h"

#include <algorithm>
#include <cstring>

#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

namespace {

// Blocks followed back from the end at most: a chain of real tags has two or
// three; the bound keeps a file of repeated footers from being walked byte by byte.
constexpr int kMostBlocks = 16;
constexpr int64_t kId3v1Bytes = 128;
constexpr int64_t kId3v1ExtendedBytes = 227;
constexpr int64_t kApeFooterBytes = 32;
// Lyrics3 v2.00 ends with a six-digit size and "LYRICS200".
constexpr int64_t kLyricsEndBytes = 15;
constexpr int64_t kId3v2HeaderBytes = 10;

inline uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

bool syncsafeSize(const uint8_t* b, int64_t* size) {
    if (((b[0] | b[1] | b[2] | b[3]) & 0x80) != 0) return false;
    *size = int64_t(b[0]) << 21 | int64_t(b[1]) << 14 | int64_t(b[2]) << 7 | b[3];
    return true;
}

// `count` bytes at `offset`, which must lie inside [start, end).
bool bytesAt(audioDataProvider* source, int64_t offset, int32_t count, int64_t start, uint8_t* out) {
    if (offset < start) return false;
    int32_t error = 0;
    return source->copyBytes(out, static_cast<int32_t>(offset), count, &error);
}

}  // namespace

int64_t id3v2TagBytes(const uint8_t* header) {
    if (std::memcmp(header, "ID3", 3) != 0 || header[3] < 2 || header[3] > 4 || header[4] == 0xFF) return 0;
    int64_t size = 0;
    if (!syncsafeSize(header + 6, &size)) return 0;
    const bool footer = header[3] == 4 && (header[5] & 0x10) != 0;
    return kId3v2HeaderBytes + size + (footer ? kId3v2HeaderBytes : 0);
}

TrailingTags findTrailingTags(audioDataProvider* source, int64_t start, int64_t end) {
    TrailingTags found;
    if (start < 0) start = 0;
    found.audioEnd = end > start ? end : start;
    for (int block = 0; block < kMostBlocks; ++block) {
        const int64_t e = found.audioEnd;
        uint8_t b[kApeFooterBytes];
        int64_t begins;
        if (bytesAt(source, e - kId3v1Bytes, 3, start, b) && std::memcmp(b, "TAG", 3) == 0) {
            begins = e - kId3v1Bytes;
            if (bytesAt(source, begins - kId3v1ExtendedBytes, 4, start, b) && std::memcmp(b, "TAG+", 4) == 0)
                begins -= kId3v1ExtendedBytes;
            found.audioEnd = begins;
            continue;
        }
        if (bytesAt(source, e - kApeFooterBytes, int32_t(kApeFooterBytes), start, b) &&
            std::memcmp(b, "APETAGEX", 8) == 0) {
            // The size counts the items and the footer; bit 31 of the flags says
            // that a header of 32 bytes stands in front of the items.
            const bool header = (le32(b + 20) >> 31) != 0;
            begins = e - int64_t(le32(b + 12)) - (header ? kApeFooterBytes : 0);
            if (begins > e - kApeFooterBytes) begins = e - kApeFooterBytes;
        } else if (bytesAt(source, e - kLyricsEndBytes, int32_t(kLyricsEndBytes), start, b) &&
                   std::memcmp(b + 6, "LYRICS200", 9) == 0 &&
                   std::all_of(b, b + 6, [](uint8_t c) { return c >= '0' && c <= '9'; })) {
            int64_t size = 0;
            for (int i = 0; i < 6; ++i) size = size * 10 + (b[i] - '0');
            begins = e - kLyricsEndBytes - size;
        } else if (int64_t size = 0; bytesAt(source, e - kId3v2HeaderBytes, int32_t(kId3v2HeaderBytes), start, b) &&
                                     std::memcmp(b, "3DI", 3) == 0 && b[3] >= 2 && b[3] <= 4 && b[4] != 0xFF &&
                                     syncsafeSize(b + 6, &size)) {
            begins = e - 2 * kId3v2HeaderBytes - size;
        } else {
            break;
        }
        found.id3v1Only = false;
        found.audioEnd = begins > start ? begins : start;
    }
    return found;
}

}  // namespace Quarrytone
