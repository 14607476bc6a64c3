#pragma once
// The private state of a FileDecoder, shared by its source files (and read by
// its tests).

#include <cstdint>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/readers/formatHelp.h"

namespace Quarrytone {

class RawPcmReader;
class audioDataProvider;
class memoryFileReader;
class localAudioFileReader;
class iPodReader;
class progressiveAudioFileReader;
class musicCodec;

// What serves decode, the seeks and the getters.
enum class DecoderMode { Codec, RawPcm };

struct FileDecoderInternals {
    RawPcmReader* rawPcmReader = nullptr;     // owned, with a cursor of its own
    char* downloadedFilePath = nullptr;       // owned copy; freed at the next open
    formatHelp help;                          // cleared at every open, its blocks freed at the end
    FileDecoder* owner = nullptr;
    audioDataProvider* currentSource = nullptr;  // one of the four below, or null
    memoryFileReader* memorySource = nullptr;        // owned
    localAudioFileReader* localSource = nullptr;     // owned
    iPodReader* ipodSource = nullptr;                // owned
    progressiveAudioFileReader* progressiveSource = nullptr;  // owned
    audioDataProvider* substituteSource = nullptr;  // tests: serves every path but raw PCM (borrowed)
    char* quickTimeArtist = nullptr;          // owned; found by the probe's metadata walk
    char* quickTimeTitle = nullptr;
    char* quickTimeAlbum = nullptr;
    musicCodec* codec = nullptr;              // owned: the reader that opened the source
    int32_t sampleRate = 0;
    int32_t endID3Pos = 0;                    // where the reader says a trailing tag may start
    int32_t framesPerChunk = 0;
    float bufferedStart = 0.0f;
    float bufferedEnd = 0.0f;
    int32_t tagOffset = 0;
    int32_t tagSize = 0;                      // 0: no tag found
    int32_t id3skip = 0;                      // byte offset where the audio data starts
    int32_t durationFrames = 0;               // 0 or less: unknown
    int32_t positionFrames = INT32_MAX;       // INT32_MAX: no position; negative: silence to emit
    int32_t formatKind = 0;
    int32_t stemIndex = 0;
    int32_t pendingSeekFrame = 0;             // a seek whose bytes were not there yet
    bool metadataOnly = false;
    bool lengthUnknownAtOpen = false;
    bool atEnd = false;
    bool hasPendingSeek = false;
    uint8_t tagKind = 0;                      // 1 ID3v1, 2..4 ID3v2 major version

    DecoderMode mode() const;

    // Positions the codec at `frame` (negative: that much silence before frame 0)
    // and sets atEnd from its answer. When the bytes are not there yet the
    // position becomes INT32_MAX and the seek stays pending: the next decode
    // repeats it. True when positioned (also at the end). Needs a codec.
    bool seekCodec(int32_t frame, bool exact);
};

}  // namespace Quarrytone
