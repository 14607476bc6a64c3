#pragma once
// Reader of RIFF WAVE files with 16-, 24- or 32-bit integer or 32-bit float
// samples, one or two channels (format tags 1, 3 and 0xFFFE).
//
// The chunk walk keeps going past "data" on a complete source until it meets an
// "ID3 " chunk, so that an embedded tag is found; over a source that is still
// arriving it stops as soon as "fmt " and "data" are known. A refused file that
// had a "data" chunk (an MPEG layer III WAV, format tag 0x55) leaves its payload
// offset in dataChunkOffset for the readers tried after this one.

#include "kit/media/readers/pcmCodec.h"

namespace Quarrytone {

class waveFile : public pcmCodec {
public:
    waveFile() : pcmCodec(true) {}

    bool open(audioDataProvider* source, int32_t startOffset, formatHelp* help, int32_t* durationFrames,
              int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool metadataOnly,
              bool* buffering) override;

    // Payload offset of the last "data" chunk met; 0 after a format tag 0x55 with
    // no data chunk yet; -1 before.
    int32_t dataChunkOffset = -1;
};

}  // namespace Quarrytone
