#pragma once
// The format-description record that the decoder owns, clears before each open,
// hands to the byte source's open and then to every format reader it tries.
//
// The byte sources write only typeHint; the readers derive format, rate and
// length from the data itself. The record owns three blocks (the frame-offset
// table and two byte blocks), all from malloc; copyFormatHelp deep-copies them
// and freeFormatHelp frees them.

#include <cstdint>

namespace Quarrytone {

// Values of formatHelp::typeHint.
enum formatTypeHint : int32_t {
    typeHintMp3 = 0,
    typeHintAac = 1,       // AAC in ADTS, or MP4/M4A
    typeHintWav = 2,
    typeHintAiff = 3,
    typeHintPlatform = 4,  // only the platform decoder can read it
    typeHintNone = 100,
};

// formatHelp::channels holds this to send a file straight to the platform decoder.
inline constexpr int32_t platformDecoderChannels = 122;

struct formatHelp {
    int32_t* frameOffsets = nullptr;  // frameCount + 1 entries, owned
    uint8_t* firstBlock = nullptr;    // firstBlockSize bytes, owned
    uint8_t* secondBlock = nullptr;   // secondBlockSize bytes, owned
    uint8_t inlineBytes[64] = {};
    int32_t sampleRate = 0;
    int32_t frameCount = 0;  // entries of frameOffsets less one
    int32_t channels = 0;
    int32_t firstBlockSize = 0;
    int32_t secondBlockSize = 0;
    int32_t stemIndex = 0;
    int32_t typeHint = 0;         // a formatTypeHint
    int32_t rawSampleFormat = 0;  // a pcmSampleFormat
    uint8_t sampleOrder = 0;
    uint8_t skipTagSearch = 0;  // tags are searched for only while 0
};

// Copies `source` into `destination` (whose own blocks are not freed: clear or
// free it first) with its own copies of the three blocks. A block that is
// missing or has a size of 0 is not copied; a block whose copy cannot be
// allocated is left empty (null, size 0) in the copy. Null arguments do nothing.
void copyFormatHelp(formatHelp* destination, const formatHelp* source);

// Frees the three blocks of `help` and leaves them null with sizes 0. A null
// record is ignored.
void freeFormatHelp(formatHelp* help);

}  // namespace Quarrytone
