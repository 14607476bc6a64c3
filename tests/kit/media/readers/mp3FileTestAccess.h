#pragma once
// Puts a stand-in frame decoder into an mp3File and reads its index and
// position, for the tests and the fuzz harness (no test framework here).

#include <cstdint>

#include "kit/media/decoder/musicFlowDecoder.h"
#include "kit/media/readers/mp3File.h"

namespace Quarrytone {

struct mp3FileTestAccess {
    // The file takes `decoder` over and deletes its own.
    static void useDecoder(mp3File& file, musicFlowDecoder* decoder) {
        delete file.decoder;
        file.decoder = decoder;
    }
    static uint32_t frameCount(const mp3File& file) { return file.frameCount; }
    static uint32_t frameOffset(const mp3File& file, uint32_t index) { return file.frameOffsets[index]; }
    static bool hasIndex(const mp3File& file) { return file.frameOffsets != nullptr; }
    static int32_t currentFrame(const mp3File& file) { return file.currentFrame; }
    static uint32_t skipFrames(const mp3File& file) { return file.skipFrames; }
    static bool restartPending(const mp3File& file) { return file.restartPending; }
    static bool indexComplete(const mp3File& file) { return file.indexComplete; }
    static int32_t scanPosition(const mp3File& file) { return file.scanPosition; }
    // The rule before lost syncs and the metadata after the audio were looked at.
    static void indexEveryHeader(mp3File& file, bool on) { file.indexEveryHeader = on; }
};

}  // namespace Quarrytone
