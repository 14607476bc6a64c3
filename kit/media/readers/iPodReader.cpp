/*
 * Byte source for the platform media library that always refuses: open returns
 * DecoderUnknownFormat for any path, close does nothing, and every read fails with
 * DecoderReadError.
 */
#include "kit/media/readers/iPodReader.h"

#include "kit/media/decoder/DecoderStatus.h"

namespace Quarrytone {

iPodReader::~iPodReader() = default;

int32_t iPodReader::open(const char*, bool, formatHelp*, int32_t, int32_t, WebRequest*) {
    return DecoderUnknownFormat;
}

void iPodReader::close() {}

int32_t iPodReader::read(const char**, int32_t, int32_t*, int32_t* error) {
    if (error) *error = DecoderReadError;
    return ReadFailed;
}

}  // namespace Quarrytone
