#pragma once
// What the uncompressed readers (waveFile, aiffFile) share once their open has
// found the samples: the seek, the decode loop in blocks of at most 32,768
// frames, the end check and the clamp of the duration to the source length.
// Every frame is reachable, so seeks are always exact.
//
// Byte positions (frame x bytesPerFrame + dataStart) are computed in 64 bits; the
// stored positions stay inside the source, whose length fits an int32.
//
// Used by one thread at a time; after open, seek and decode allocate nothing.

#include <cstdint>

#include "kit/media/readers/musicCodec.h"

namespace Quarrytone {

class pcmCodec : public musicCodec {
public:
    ~pcmCodec() override;

    // Positions at `frame` (0 or more): CodecDone when the bytes there are
    // available, CodecEndOfStream at or past the end of a finished source,
    // CodecBuffering (position INT32_MAX) when they are not there yet or the end
    // is still moving, CodecError (position INT32_MAX) when the source fails or
    // the frame is negative.
    CodecResult seek(int32_t frame, bool exact, int32_t* newPosition) override;

    // Up to *frames frames, never past the duration. Blocks of up to 32,768
    // frames; a decode of more runs several blocks and either delivers what they
    // gave (CodecDone / CodecEndOfStream) or, when the bytes of its first block are
    // missing or the source fails, nothing, with the position restored.
    CodecResult decode(int16_t* output, int32_t* frames) override;

    // Once the source's length is known (and only once), lowers the duration to
    // the whole frames the source holds after dataStart. Runs after every seek
    // and every block. A provisional length (lengthUnknown) counts only when
    // the header names no size.
    void clampDurationToLength();

    // The frames the data chunk's size names, and those of them the source
    // holds whole.
    headerLength lengthInHeader() const override;

    // A data size at or above this is the placeholder of a file written to a
    // stream (0x7FFFF000, 0xFFFFFFFF and the like), not a length.
    static constexpr int64_t placeholderBytes = 0x7F000000;

protected:
    explicit pcmCodec(bool littleEndianSamples) : littleEndian(littleEndianSamples) {}

    // The start of an open: keeps the source and the caller's duration variable,
    // reports chunks of 1,024 frames and reads the 12-byte file header at
    // startOffset (copy-or-wait with the caller's flag). False when it cannot.
    bool beginOpen(audioDataProvider* provider, int32_t startOffset, int32_t* duration, int32_t* framesPerChunk,
                   uint8_t* header, bool* buffering);
    // One step of a chunk walk: reads the 8-byte chunk header at *p and moves *p
    // to the payload. False (the walk is over) at or past a known end, past
    // what an int32 offset can name, or when the header cannot be read
    // (*walkBuffering set when its bytes are not there yet).
    bool nextChunk(int64_t* p, uint8_t* chunk, bool* walkBuffering);
    // The end of an open that found its format and samples: the duration
    // (`frames`, at most INT32_MAX) and the conversion scratch.
    bool finishOpen(int64_t frames);
    // The 262,144-byte, 16-byte aligned conversion scratch; false when it cannot
    // be allocated.
    bool allocateWorkBuffer();
    // The frame the next decode starts at, from readPosition.
    int64_t currentFrame() const;
    // Byte offset of `frame`, saturated to INT32_MAX (beyond every source).
    int32_t bytePosition(int64_t frame) const;

    void* workBuffer = nullptr;
    audioDataProvider* source = nullptr;
    int32_t* durationFrames = nullptr;
    pcmSampleFormat sampleFormat = pcmNone;
    int32_t dataStart = 0;
    int32_t bytesPerFrame = 0;
    int32_t readPosition = 0;
    int64_t headerFrames = 0;  // the frames the header's data size names; 0: none
    bool mono = false;
    bool littleEndian;
    bool lengthClamped = false;

private:
    CodecResult convertBlock(int16_t* output, uint32_t* frames);
    CodecResult endCheck(CodecResult result);
};

}  // namespace Quarrytone
