/*
 * Holds what the uncompressed readers share after their open finds the samples. An open runs
 * beginOpen, walks chunks with nextChunk, then calls finishOpen. After that, seek and decode move
 * readPosition through the data, and every read hands its bytes to the little- or big-endian
 * converter. Each seek and each converted block re-runs clampDurationToLength, so the duration
 * drops to what the source holds once its length is known. endCheck then turns reaching that
 * duration into CodecEndOfStream.
 */
#include "kit/media/readers/pcmCodec.h"

#include <climits>
#include <cstdlib>

#include "kit/media/readers/audioDataProvider.h"
#include "kit/media/readers/pcmConvert.h"

namespace Quarrytone {

pcmCodec::~pcmCodec() { std::free(workBuffer); }

bool pcmCodec::beginOpen(audioDataProvider* provider, int32_t startOffset, int32_t* duration, int32_t* framesPerChunk,
                         uint8_t* header, bool* buffering) {
    source = provider;
    durationFrames = duration;
    *framesPerChunk = 1024;
    int32_t error = 0;
    // A negative start offset fails before any read; otherwise the 12 header bytes are copied, or
    // the caller's flag is set when they have not arrived.
    return startOffset >= 0 && source->copyBytesOrWait(header, startOffset, 12, buffering, &error);
}

bool pcmCodec::nextChunk(int64_t* p, uint8_t* chunk, bool* walkBuffering) {
    // Every step moves p forward by 8 bytes at least, so every walk ends.
    if (*p > INT32_MAX - 8 || (source->length > 0 && *p >= source->length)) return false;
    int32_t error = 0;
    // The cast is exact: the check above keeps *p at or below INT32_MAX - 8.
    if (!source->copyBytesOrWait(chunk, static_cast<int32_t>(*p), 8, walkBuffering, &error)) return false;
    *p += 8;
    return true;
}

bool pcmCodec::finishOpen(int64_t frames) {
    if (frames < 0) frames = 0;
    *durationFrames = frames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(frames);
    return allocateWorkBuffer();
}

bool pcmCodec::allocateWorkBuffer() {
    // Allocates only on the first call, so later opens and calls reuse the same scratch.
    if (workBuffer == nullptr) workBuffer = std::aligned_alloc(16, pcmWorkBufferBytes);
    return workBuffer != nullptr;
}

int64_t pcmCodec::currentFrame() const {
    // With dataStart 44 and 4 bytes per frame, readPosition 444 gives frame (444 - 44) / 4 = 100.
    return bytesPerFrame > 0 ? (int64_t(readPosition) - dataStart) / bytesPerFrame : 0;
}

int32_t pcmCodec::bytePosition(int64_t frame) const {
    const int64_t position = frame * bytesPerFrame + dataStart;
    // Saturating to INT32_MAX puts the position past any source, since a source's length fits an
    // int32.
    return position > INT32_MAX ? INT32_MAX : static_cast<int32_t>(position);
}

void pcmCodec::clampDurationToLength() {
    if (lengthClamped || source == nullptr || source->length <= 0 || bytesPerFrame < 1) return;
    // A provisional length is what has arrived, not the end of the data.
    if (source->lengthUnknown && headerFrames > 0) return;
    const int32_t available = source->length - dataStart;
    if (available <= 0) return;
    // Set before the comparison, so the clamp runs at most once per reader.
    lengthClamped = true;
    // With length 1,044, dataStart 44 and 4 bytes per frame, this gives 250 frames, so a duration
    // of 300 drops to 250; a trailing partial frame is not counted.
    const int32_t frames = available / bytesPerFrame;
    if (*durationFrames > frames) *durationFrames = frames;
}

headerLength pcmCodec::lengthInHeader() const {
    headerLength length;
    if (headerFrames <= 0 || bytesPerFrame < 1 || source == nullptr) return length;
    length.stated = headerFrames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(headerFrames);
    length.held = length.stated;
    if (source->length > 0) {
        // Only whole frames after dataStart count; a cut last frame is not held.
        const int64_t whole = (int64_t(source->length) - dataStart) / bytesPerFrame;
        if (whole < length.held) length.held = whole < 0 ? 0 : static_cast<int32_t>(whole);
    }
    return length;
}

CodecResult pcmCodec::seek(int32_t frame, bool, int32_t* newPosition) {
    if (frame < 0 || source == nullptr || bytesPerFrame < 1) {
        *newPosition = INT32_MAX;
        return CodecError;
    }
    readPosition = bytePosition(frame);
    const char* data = nullptr;
    int32_t size = 0;
    int32_t error = 0;
    // Past a known end there is nothing to ask the source for.
    const int32_t result = source->length > 0 && readPosition > source->length
                               ? int32_t(ReadAtEnd)
                               : source->read(&data, readPosition, &size, &error);
    // Read results: 1 means the bytes are there, 2 means the end of a finished source, 0 means the
    // bytes have not arrived, and anything else is a failure.
    if (result == 1 || result == 2) {
        *newPosition = frame;
        clampDurationToLength();
        if (result == 1) return CodecDone;
        return source->loading ? CodecBuffering : CodecEndOfStream;
    }
    *newPosition = INT32_MAX;
    if (result == 0) {
        clampDurationToLength();
        return CodecBuffering;
    }
    return CodecError;
}

CodecResult pcmCodec::convertBlock(int16_t* output, uint32_t* frames) {
    const CodecResult result =
        littleEndian ? convertLittleEndianPcm(output, frames, source, &readPosition, sampleFormat, mono, workBuffer)
                     : convertBigEndianPcm(output, frames, source, &readPosition, sampleFormat, mono, workBuffer);
    clampDurationToLength();
    return result;
}

CodecResult pcmCodec::endCheck(CodecResult result) {
    if (result == CodecDone && currentFrame() >= *durationFrames) result = CodecEndOfStream;
    // Pins the position to the duration, so currentFrame equals it and later decodes return
    // CodecEndOfStream with 0 frames.
    if (result == CodecEndOfStream) readPosition = bytePosition(*durationFrames < 0 ? 0 : *durationFrames);
    return result;
}

CodecResult pcmCodec::decode(int16_t* output, int32_t* frames) {
    if (source == nullptr || workBuffer == nullptr || bytesPerFrame < 1) {
        *frames = 0;
        return CodecError;
    }
    int64_t wanted = *frames < 0 ? 0 : *frames;
    const int64_t current = currentFrame();
    if (current >= *durationFrames || current + wanted > *durationFrames) {
        // With duration 1,000, current 900 and 256 wanted, only 100 are asked for.
        wanted = int64_t(*durationFrames) - current;
        if (wanted <= 0) {
            *frames = 0;
            return CodecEndOfStream;
        }
    }
    if (wanted == 0) {
        *frames = 0;
        return CodecDone;
    }

    // One block passes the converter's result through unchanged, including CodecBuffering with 0
    // frames.
    if (wanted <= int64_t(pcmBlockFrames)) {
        uint32_t got = static_cast<uint32_t>(wanted);
        const CodecResult result = convertBlock(output, &got);
        *frames = static_cast<int32_t>(got);
        return endCheck(result);
    }

    const int32_t startPosition = readPosition;
    int64_t delivered = 0;
    CodecResult result = CodecDone;
    while (delivered < wanted) {
        uint32_t got = static_cast<uint32_t>(wanted - delivered);
        // Output is interleaved stereo, so frame n starts at sample 2n.
        result = convertBlock(output + 2 * delivered, &got);
        delivered += got;
        if (result != CodecDone) break;
    }
    // Bytes that stop arriving after some blocks give a short delivery rather than a retry.
    if (result == CodecBuffering && delivered > 0) result = CodecDone;
    if (result == CodecDone || result == CodecEndOfStream) {
        *frames = static_cast<int32_t>(delivered);
        return endCheck(result);
    }
    *frames = 0;
    // On buffering before any frame, or on an error, frames already converted are dropped and the
    // position goes back to where this decode began.
    readPosition = startPosition;
    return result;
}

}  // namespace Quarrytone
