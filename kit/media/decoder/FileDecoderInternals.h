#pragma once
// The private state of a FileDecoder, shared by its source files (and read by
// its tests).

#include <atomic>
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
class HlsReader;

// What serves decode, the seeks and the getters.
enum class DecoderMode { Codec, RawPcm, Hls };

struct FileDecoderInternals {
    RawPcmReader* rawPcmReader = nullptr;     // owned, with a cursor of its own
    HlsReader* hls = nullptr;                 // owned: the stream reader after openStream, else null
    // Owned copy of the finished download's path. Published by compare-and-swap
    // from null (the completion may run on the download thread); freed only on
    // the decoder's thread, once the download source has left the download.
    std::atomic<char*> downloadedFilePath{nullptr};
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
    // The buffered range as fractions of the source; the download thread writes
    // bufferedEnd while the decoder's thread reads it.
    std::atomic<float> bufferedStart{0.0f};
    std::atomic<float> bufferedEnd{0.0f};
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
    bool download = false;                    // the path is an http(s) URL
    uint8_t tagKind = 0;                      // 1 ID3v1, 2..4 ID3v2 major version
    char streamFailure[512] = {};             // why the last openStream or file open failed ("" otherwise)

    // ---- Tags (FileDecoderTags.cpp), freed and cleared at every open ----
    char commentText[31] = {};                // the ID3v1 or MP4 comment (30 characters)
    char* artist = nullptr;                   // owned (malloc): UTF-8 from ID3v2 and MP4, raw ID3v1 bytes
    char* title = nullptr;
    char* album = nullptr;
    uint8_t* picture = nullptr;               // owned (malloc)
    const char* frameData = nullptr;          // the current frame's data as stored (a view, or commentText)
    const uint8_t* frameText = nullptr;       // its content: past grouping byte and data-length indicator,
    int32_t frameTextSize = 0;                //   de-unsynchronised; what tagFrameText converts
    float bpm = 0.0f;
    int32_t maxFrameSize = 0;
    int32_t pictureSize = 0;
    uint32_t frameId = 0;                     // ID characters, the first in the low byte
    uint32_t frameSize = 0;
    int32_t trackNumber = 0;
    int32_t savedReadOffset = 0;              // the source's read offset before the walk
    int64_t walkPosition = 0;                 // next frame header: a file offset, or an offset in tagCopy
    int64_t walkEnd = 0;
    int32_t frameHeaderSize = 0;              // 6 (version 2.2) or 10
    int32_t frameIdLength = 0;                // 3 or 4
    int32_t frameIdLastIndex = 0;
    bool skipPictures = false;
    bool tagsRead = false;
    uint8_t walkState = 2;                    // 0 walking ID3v2 frames, 1 a comment pending, 2 done
    uint8_t artistPriority = 255;
    uint8_t titlePriority = 255;
    uint8_t* tagCopy = nullptr;               // owned: a de-unsynchronised copy of the whole tag, walked instead
    int32_t tagCopySize = 0;
    uint8_t* frameScratch = nullptr;          // owned: the de-unsynchronised data of one frame
    int32_t frameScratchSize = 0;

    // Frees the tag texts, the picture and the walk's copies; clears the tag state.
    void clearTags();

    DecoderMode mode() const;

    // The stream reader with the owner's three stream settings copied into it
    // (done before every call, so its thread never reads the owner).
    HlsReader& hlsWithSettings() const;

    // Positions the codec at `frame` (negative: that much silence before frame 0)
    // and sets atEnd from its answer. When the bytes are not there yet the
    // position becomes INT32_MAX and the seek stays pending: the next decode
    // repeats it. True when positioned (also at the end). Needs a codec.
    bool seekCodec(int32_t frame, bool exact);

    // The reader must be opened again over the source as it is now: its length
    // was provisional at the open and is final now, or an ADTS table was built
    // over a source that was still arriving and the source is complete.
    bool reopenDue() const;

    // A download whose transfer ended before the length its header gives:
    // true with what it holds and that length.
    bool downloadCutShort(int32_t* framesHeld, int32_t* framesStated) const;

    // What decode gives at the end of the stream: 0, or -3 for a download cut
    // short.
    int32_t endOfStream() const;

    // A download's last bytes can be read before its transfer is marked
    // finished, and a codec that knows the length (a Content-Length) then
    // reaches its end, or waits at it, without reading again: where decode is
    // about to wait, the source is asked whether the transfer has ended since.
    void followTransfer();
};

}  // namespace Quarrytone
