#pragma once
// The byte source for "http://" and "https://" sources.
//
// For now a stand-in: open answers 1005 ("Unknown file format.") without
// touching the disk or the network. The download source replaces its body and
// keeps this interface.

#include <cstdint>

#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

class localAudioFileReader;

// Called with the finished download's file path (owned by the source; copy it).
using downloadCompleteCallback = void (*)(void* context, const char* path);

class progressiveAudioFileReader : public audioDataProvider {
public:
    // Download rate in bytes per second.
    int32_t bytesPerSecond = 0;

    // bufferedStart and bufferedEnd: the owner's floats that receive the buffered
    // range; finishedFileReader: the owner's local reader that serves the finished
    // file; onComplete(context, path) when the download has finished.
    progressiveAudioFileReader(float* bufferedStart, float* bufferedEnd,
                               localAudioFileReader* finishedFileReader,
                               downloadCompleteCallback onComplete, void* context);
    ~progressiveAudioFileReader() override;

    int32_t open(const char* path, bool allowMap, formatHelp* help, int32_t byteOffset,
                 int32_t byteLength, WebRequest* request) override;
    void close() override;
    int32_t read(const char** data, int32_t offset, int32_t* size, int32_t* error) override;

private:
    // Kept for the download source.
    [[maybe_unused]] float* bufferedStart;
    [[maybe_unused]] float* bufferedEnd;
    [[maybe_unused]] localAudioFileReader* finishedFileReader;
    [[maybe_unused]] downloadCompleteCallback onComplete;
    [[maybe_unused]] void* context;
};

}  // namespace Quarrytone
