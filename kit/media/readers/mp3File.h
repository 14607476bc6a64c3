#pragma once
// Reader of MPEG-1 Layer III streams at 32, 44.1 or 48 kHz (MPEG-2 and 2.5,
// other layers and free-format bit rates are refused).
//
// The reader finds the frames by their headers, keeps the byte offset of every
// frame in a table, and hands one frame at a time to its frame decoder, which
// turns it into 1,152 stereo frames. Three ways to open:
//   - a complete source: every frame is indexed at open;
//   - a source still arriving (or of unknown length): the first five frames
//     are indexed, the duration is estimated (a Xing/Info frame count, else
//     the source length over the average frame size, else 0 = unknown), and the
//     index grows with every decode and seek; once the whole source is indexed
//     the duration is the exact frame count x 1,152;
//   - metadata only: the duration comes from a Xing/Info frame count, an
//     estimate over up to 20 frames, or a count of every frame; no index.
//
// What is not audio is never indexed: a header found out of step with the last
// frame (after a lost sync, or in bytes after the last frame) counts only when
// the next header follows where its length says; an ID3v2 tag met in the stream
// is passed over whole; and once the source is complete, the metadata blocks
// that end it (ID3v1, APEv2, Lyrics3, ID3v2 with a footer) end the audio where
// they begin.
//
// Positions are whole MPEG frames of 1,152 output frames; a sample-exact seek
// drops the leading frames of the first decoded MPEG frame. After a seek to
// another frame the decoder restarts ten frames early (the pre-roll), so that
// the bit reservoir and the overlap are filled when the first frame is
// delivered. No gapless trimming: frame 0 always starts with 576 silent frames,
// and a Xing/Info frame decodes as a silent frame.
//
// Used by one thread at a time. After the first decode, decode and seek
// allocate nothing unless the index grows on a source that is still arriving.

#include <cstdint>

#include "kit/media/readers/musicCodec.h"
#include "kit/media/readers/trailingTags.h"

namespace Quarrytone {

class musicFlowDecoder;

class mp3File : public musicCodec {
public:
    mp3File();
    ~mp3File() override;

    bool open(audioDataProvider* source, int32_t startOffset, formatHelp* help, int32_t* durationFrames,
              int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool metadataOnly,
              bool* buffering) override;
    CodecResult seek(int32_t frame, bool exact, int32_t* newPosition) override;
    CodecResult decode(int16_t* output, int32_t* frames) override;

    // The length in bytes of the frame whose header is the 4 bytes at `bytes`,
    // or -1 when it is not an accepted MPEG-1 Layer III header (sync 0xFF 0xFB
    // or 0xFA with CRC, bit-rate index 1 to 14, sample-rate index 0 to 2).
    // Accepted: votes[sample-rate index] += 1 (votes may be null: index 0
    // 44,100 Hz, 1 48,000 Hz, 2 32,000 Hz) and *mainDataOffset (may be null) =
    // the header (4, or 6 with CRC) plus the side information (32, or 17 mono).
    static int32_t checkFrameHeader(const uint8_t* bytes, uint32_t* votes, int32_t* mainDataOffset);

    // 44,100, 48,000 or 32,000, whichever has strictly more votes than both
    // others (in that order); 44,100 on a tie for the most.
    static int32_t majoritySampleRate(const uint32_t* votes);

    // The stream's length in output frames from the Xing/Info header of the frame
    // at `frame` (`size` bytes readable there): its frame count x 1,152 when the
    // frames flag is set; else from a VBRI header (32 bytes after the frame
    // header), its frame count x 1,152; 0 without such a header, with the flag
    // clear, or with a count that would pass INT32_MAX output frames.
    static int32_t xingFrameCount(const uint8_t* frame, int32_t size);

    // The length the first frame's Xing, Info or VBRI header names, counting
    // that frame itself, which decodes as silence: (count + 1) x 1,152. Once
    // the index is complete, `held` is what its whole frames hold (a last
    // frame cut by the end of the source does not decode); an index of at
    // least `count` whole frames holds the whole stream (encoders differ in
    // whether the count takes in the header's own frame).
    headerLength lengthInHeader() const override;

    // Whether the frame at `frame` (`size` bytes readable there) is an encoder's
    // information frame rather than audio: "Xing" or "Info" after the side
    // information, or "VBRI" 32 bytes after the header.
    static bool isInfoFrame(const uint8_t* frame, int32_t size);

    // The sample rate of a header's rate index (0 to 2); 0 for others.
    static int32_t sampleRateOfIndex(int32_t index);

    static constexpr int32_t framesPerMpegFrame = 1152;

private:
    friend struct mp3FileTestAccess;

    // Extends the index over the bytes that have arrived; raises the duration.
    void indexMoreFrames();
    // Decodes frame `index` into output (1,152 frames). False when it cannot:
    // *end past the last frame of a complete index, *buffering when its bytes
    // are not there yet, neither when the frame does not decode.
    bool decodeFrameAt(int16_t* output, int32_t index, bool* end, bool* buffering);

    // What the scan finds at byte p.
    enum class Found { Frame, Tag, Junk, NotYet };
    // Classifies byte p, whose first 6 bytes are `bytes`: a frame to index (its
    // length in *size; a header away from syncPosition only when the next header
    // follows it), an ID3v2 tag (its bytes in *size), junk, or a question whose
    // bytes are not there yet. A frame adds its vote to votes (may be null).
    Found scanAt(const uint8_t* bytes, int64_t p, uint32_t* votes, int64_t* size);
    // Whether an accepted header of the frame at p (`length` bytes) is followed
    // by another of its sample rate, or by the end of the audio.
    Found nextHeaderFollows(int64_t p, const uint8_t* header, int32_t length);
    // Where the audio ends as far as known now: audioEnd, else a final source
    // length, else INT64_MAX.
    int64_t knownAudioEnd() const;
    // Sets audioEnd from the metadata that ends a complete source.
    TrailingTags findAudioEnd();

    bool openMetadataOnly(int32_t startOffset, int32_t* sampleRate, int32_t* tagOffset, bool* buffering);
    bool openComplete(int32_t startOffset, int32_t* tagOffset, uint32_t* votes);
    bool openArriving(int32_t startOffset, int32_t* tagOffset, bool* buffering, uint32_t* votes);
    // Offset of an ID3v1 tag ("TAG+" extended, or "TAG") at the end of a source
    // of known length; 0 for none; -1 when the bytes are not there yet.
    int32_t trailingTag(bool* buffering);
    // Duration estimate over up to 20 frames from byte p (headers before `end`
    // - 4): `span` bytes of audio / the average frame size x 1,152; -1 when
    // fewer than 3 frames are found (or a read is not there yet: *buffering).
    int64_t estimateDuration(int64_t p, int32_t firstLength, int64_t span, int64_t end, bool* buffering);
    // Appends a frame offset, growing the table by 4,096 entries when full.
    bool appendOffset(int64_t offset);
    // Sets the caller's duration, failing (false) past INT32_MAX frames.
    bool setDuration(int64_t frames);

    audioDataProvider* source = nullptr;
    musicFlowDecoder* decoder = nullptr;  // owned
    int32_t* durationFrames = nullptr;    // the caller's duration variable
    uint32_t* frameOffsets = nullptr;     // byte offset of each indexed frame's header
    int32_t currentFrame = -1;            // index of the next frame to decode
    uint32_t frameCount = 0;
    uint32_t headerFrameCount = 0;        // the first frame's Xing, Info or VBRI count; 0: none
    uint32_t skipFrames = 0;              // output frames still to drop (sample-exact seek)
    int32_t scanPosition = 0;             // where indexMoreFrames goes on
    int32_t indexCapacity = 0;            // entries allocated in frameOffsets
    bool restartPending = false;          // the next decode resets the decoder and runs the pre-roll
    bool indexComplete = false;
    // Test seam: every accepted header is a frame, up to the end of the source
    // (the rule before lost syncs and the metadata after the audio were looked at).
    bool indexEveryHeader = false;
    int64_t audioStart = 0;               // the open's start offset
    int64_t audioEnd = INT64_MAX;         // the start of the metadata that ends the source, once known
    int64_t syncPosition = -1;            // where the next header is due: the end of the last frame indexed
};

}  // namespace Quarrytone
