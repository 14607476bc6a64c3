#pragma once
// The format reader that hands a file to the platform's own decoder, tried last
// when no other reader accepts a source of known length. This platform has no
// such decoder: open never succeeds and, since it leaves the buffering flag
// cleared, the decoder's open does not wait and ends with 1005.

#include <cstdint>

#include "kit/media/readers/musicCodec.h"

namespace Quarrytone {

class appleCodec : public musicCodec {
public:
    appleCodec() = default;
    ~appleCodec() override;

    // Clears *buffering and returns false.
    bool open(audioDataProvider* source, int32_t startOffset, formatHelp* help, int32_t* durationFrames,
              int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool metadataOnly,
              bool* buffering) override;
    // CodecError, with *newPosition = INT32_MAX.
    CodecResult seek(int32_t frame, bool exact, int32_t* newPosition) override;
    // CodecError; *frames becomes 0.
    CodecResult decode(int16_t* output, int32_t* frames) override;

    // The platform's tags of a source: none here. Returns false and leaves every
    // output as it is.
    static bool metadata(audioDataProvider* source, char** artist, char** title, char** album);

private:
    int32_t platformState = 0;
};

}  // namespace Quarrytone
