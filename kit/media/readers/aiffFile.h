#pragma once
// Reader of AIFF files and of AIFC files whose compression type names plain PCM
// in either byte order, with 16-, 24- or 32-bit integer samples, one or two
// channels. It takes the format from "COMM" and the samples from "SSND", and
// otherwise behaves exactly as waveFile (the shared pcmCodec: same seek, decode
// loop, end check and duration clamp).
//
// Compression types accepted in AIFC files:
//   16, 24 or 32 bits  "NONE", "twos" (big-endian)   "sowt" (little-endian)
//   16 bits            "in16"                        "61ni"
//   24 bits            "in24"                        "42ni"
//   32 bits            "in32"                        "23ni"

#include "kit/media/readers/pcmCodec.h"

namespace Quarrytone {

class aiffFile : public pcmCodec {
public:
    aiffFile() : pcmCodec(false) {}

    bool open(audioDataProvider* source, int32_t startOffset, formatHelp* help, int32_t* durationFrames,
              int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool metadataOnly,
              bool* buffering) override;

    // The sample rate of a big-endian 80-bit extended value (10 bytes: sign and
    // 15-bit exponent, 64-bit mantissa), rounded to nearest with halves up; 0 (no
    // rate) for infinity and NaN (exponent 0x7FFF), a negative value, zero, and
    // a value that rounds outside 1 .. INT32_MAX.
    static uint32_t sampleRateFromExtended(const uint8_t* bytes);

    // Test seam: the rate from bytes 1 to 5 alone (the top 32 mantissa bits
    // shifted right by 30 - byte 1 as an unsigned 8-bit count, rounded), the
    // rule before the sign and the whole exponent were read.
    bool rateFromTopBitsOnly = false;

private:
    static uint32_t sampleRateFromTopBits(const uint8_t* bytes);
};

}  // namespace Quarrytone
