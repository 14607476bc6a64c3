/*
 * Implements the platform-decoder reader for a platform that has none. open clears the buffering
 * flag and fails, seek and decode report CodecError with empty outputs, and metadata finds no
 * tags, so every call ends without a decoded frame.
 */
#include "kit/media/readers/appleCodec.h"

#include <climits>

namespace Quarrytone {

appleCodec::~appleCodec() = default;

bool appleCodec::open(audioDataProvider*, int32_t, formatHelp*, int32_t*, int32_t*, int32_t*, int32_t*, bool,
                      bool* buffering) {
    platformState = 0;
    if (buffering) *buffering = false;
    return false;
}

CodecResult appleCodec::seek(int32_t, bool, int32_t* newPosition) {
    if (newPosition) *newPosition = INT_MAX;
    return CodecError;
}

CodecResult appleCodec::decode(int16_t*, int32_t* frames) {
    if (frames) *frames = 0;
    return CodecError;
}

bool appleCodec::metadata(audioDataProvider*, char**, char**, char**) { return false; }

}  // namespace Quarrytone
