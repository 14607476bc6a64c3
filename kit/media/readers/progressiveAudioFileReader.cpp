#include "kit/media/readers/progressiveAudioFileReader.h"

#include "kit/media/decoder/DecoderStatus.h"

namespace Quarrytone {

progressiveAudioFileReader::progressiveAudioFileReader(float* bufferedStart, float* bufferedEnd,
                                                       localAudioFileReader* finishedFileReader,
                                                       downloadCompleteCallback onComplete, void* context)
    : bufferedStart(bufferedStart),
      bufferedEnd(bufferedEnd),
      finishedFileReader(finishedFileReader),
      onComplete(onComplete),
      context(context) {}

progressiveAudioFileReader::~progressiveAudioFileReader() { close(); }

int32_t progressiveAudioFileReader::open(const char*, bool, formatHelp*, int32_t, int32_t, WebRequest*) {
    // No download source yet: nothing is fetched, nothing touches the disk.
    close();
    return DecoderUnknownFormat;
}

void progressiveAudioFileReader::close() {
    length = 0;
    lastOffset = 0;
    bytesPerSecond = 0;
}

int32_t progressiveAudioFileReader::read(const char**, int32_t, int32_t*, int32_t* error) {
    if (error) *error = DecoderReadError;
    return ReadFailed;
}

}  // namespace Quarrytone
