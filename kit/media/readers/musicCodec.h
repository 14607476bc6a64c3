#pragma once
// The interface of the format readers.
//
// The decoder front-end opens a byte source, creates readers in the order of its
// format scores, calls open on each until one accepts the data, and from then on
// positions and decodes through seek and decode only. A reader reads the encoded
// bytes only through the byte source it was given (borrowed: it never closes or
// deletes it) and always delivers interleaved stereo signed 16-bit frames, left
// first, whatever the source's sample width or channel count; a mono source puts
// the same sample in both channels. A reader is used by one thread at a time.

#include <cstdint>

namespace Quarrytone {

class audioDataProvider;
struct formatHelp;

// Result of musicCodec::seek and musicCodec::decode. The stream reader adds -6
// (download attempts used up) to the same space; no file reader produces it.
enum CodecResult : int32_t {
    CodecDone = -9,          // positioned, or frames written
    CodecEndOfStream = -10,  // at or past the end; a decode may still have written its last frames
    CodecBuffering = -7,     // bytes not there yet: nothing written, position kept; retry later
    CodecError = -8,
};

// Sample layout of uncompressed data.
enum pcmSampleFormat : int32_t {
    pcmInt16 = 0,    // 2 / 4 bytes per mono / stereo frame
    pcmInt24 = 1,    // packed in 3 bytes: 3 / 6
    pcmInt32 = 2,    // 4 / 8
    pcmFloat32 = 3,  // IEEE float: 4 / 8
    pcmNone = 4,     // not decided
};

// Bytes of one frame of `format` with one or two channels; 0 for pcmNone or any
// other value.
constexpr int32_t pcmBytesPerFrame(pcmSampleFormat format, bool mono) {
    switch (format) {
        case pcmInt16: return mono ? 2 : 4;
        case pcmInt24: return mono ? 3 : 6;
        case pcmInt32:
        case pcmFloat32: return mono ? 4 : 8;
        default: return 0;
    }
}

// What the data's own header or sample table says its length is (a WAV or
// AIFF data size, an MP3 Xing, Info or VBRI frame count, an MP4 sample table),
// and how much of that length the source holds as it is now.
struct headerLength {
    int32_t stated = 0;  // output frames; 0: the data names no length
    int32_t held = 0;    // output frames of `stated` the source holds (at most stated)
};

// Output frames a reader gave as silence in place of data it could not
// decode (damaged frames, frames whose bytes lie outside the source), over
// the stream decoded so far: how many, and the span they lie in.
struct lostFrames {
    int32_t frames = 0;
    int32_t first = 0;  // the first lost frame
    int32_t end = 0;    // the frame after the last lost one
};

class musicCodec {
public:
    virtual ~musicCodec() = default;

    // Opens the data that starts at byte startOffset of source (past a leading
    // tag, inside a container, or a WAV data chunk handed on).
    //   durationFrames: out, the duration (0 or less = unknown). The reader keeps
    //                   the pointer and may lower the same variable later.
    //   sampleRate:     out, in Hz.
    //   framesPerChunk: out, frames of one decoding unit; the caller asks every
    //                   decode for at least this many.
    //   tagOffset:      out, where the caller looks for a trailing or embedded tag
    //                   (0 or the source length: none).
    //   metadataOnly:   the caller wants duration, rate and tags only.
    //   buffering:      out, set (never cleared) when bytes were not there yet; the
    //                   caller then repeats the open later with a new reader.
    // True when the data is in this reader's format and decoding can start.
    virtual bool open(audioDataProvider* source, int32_t startOffset, formatHelp* help,
                      int32_t* durationFrames, int32_t* sampleRate, int32_t* framesPerChunk,
                      int32_t* tagOffset, bool metadataOnly, bool* buffering) = 0;

    // Positions the next decode at `frame` (0 or more). exact false lets a reader
    // stop at the start of its decoding unit at or before the target. newPosition
    // receives the frame the next decode starts at, or INT32_MAX with
    // CodecBuffering and CodecError.
    virtual CodecResult seek(int32_t frame, bool exact, int32_t* newPosition) = 0;

    // Writes up to *frames frames (in: wanted, out: written) into output, which
    // holds at least that many frames (and one decoding unit for the compressed
    // formats).
    virtual CodecResult decode(int16_t* output, int32_t* frames) = 0;

    // The length the data names and what the source holds of it. `held` is
    // final once the source is complete; a reader that cannot tell yet says
    // held = stated. A placeholder size (of a file written without seeking
    // back) names no length.
    virtual headerLength lengthInHeader() const { return {}; }

    // After an open that failed: why, when the code alone does not say (a
    // file cut before its first frame); null otherwise.
    virtual const char* openFailureCause() const { return nullptr; }

    // The frames given as silence so far; none for readers that give none.
    virtual lostFrames lostSoFar() const { return {}; }

protected:
    musicCodec() = default;
    musicCodec(const musicCodec&) = delete;
    musicCodec& operator=(const musicCodec&) = delete;
};

}  // namespace Quarrytone
