#pragma once
// Metadata that taggers write around compressed audio, found without reading
// it: the blocks appended after the last frame (APEv2, Lyrics3 v2.00, ID3v2
// with a footer, ID3v1 and "TAG+"), and an ID3v2 tag met inside the stream.

#include <cstdint>

namespace Quarrytone {

class audioDataProvider;

struct TrailingTags {
    // Where the audio ends: the start of the first metadata block of the chain
    // that ends the source (`end` when there is none). Never below `start` and
    // never above `end`; a block whose size says it begins before `start` (or
    // before its own footer) ends the audio at `start` (at its footer).
    int64_t audioEnd = 0;
    // The chain is an ID3v1 tag (and its "TAG+" part) alone, or nothing.
    bool id3v1Only = true;
};

// Walks back from `end` (the source's length) over the blocks that end the
// source: "TAG" 128 bytes before the end (with "TAG+" 227 bytes before that),
// an APEv2 or APEv1 footer "APETAGEX" in the last 32 bytes (with the header
// that its flags announce), a Lyrics3 v2.00 block ("LYRICS200" after its
// six-digit size), and an ID3v2 footer "3DI" in the last 10 bytes, in any
// order, at most 16 blocks. Reads only inside [start, end); bytes that cannot
// be read end the walk.
TrailingTags findTrailingTags(audioDataProvider* source, int64_t start, int64_t end);

// The bytes of the ID3v2 tag whose header is the 10 bytes at `header` ("ID3",
// major version 2 to 4, a revision below 0xFF, a syncsafe size), its footer
// included; 0 when they are no such header.
int64_t id3v2TagBytes(const uint8_t* header);

}  // namespace Quarrytone
