// FileDecoder: decoding, seeking, the silence searches, decodeWholeFile and the
// getters. Every operation first looks at the mode (raw PCM or a format reader).
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/RawPcmReader.h"
#include "kit/media/readers/audioDataProvider.h"
#include "kit/media/readers/musicCodec.h"
#include "kit/media/readers/progressiveAudioFileReader.h"

namespace Quarrytone {

namespace {

// The stream reader's "download attempts used up"; no file reader gives it.
constexpr int32_t codecAttemptsUsedUp = -6;

// Bytes of slack every decode buffer carries beyond the frames asked for.
constexpr int64_t decodeSlackBytes = 16384;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Scratch = std::unique_ptr<int16_t, FreeDeleter>;

// A scratch of one chunk plus the slack; null when out of memory.
Scratch chunkScratch(uint32_t framesPerChunk) {
    return Scratch(static_cast<int16_t*>(std::malloc(size_t(framesPerChunk) * 4 + decodeSlackBytes)));
}

}  // namespace

bool FileDecoderInternals::seekCodec(int32_t frame, bool exact) {
    hasPendingSeek = false;
    CodecResult result = CodecDone;
    if (frame < 0) {
        if (positionFrames > 0) {
            int32_t dropped = 0;
            result = codec->seek(0, true, &dropped);
        }
        positionFrames = frame;
    } else {
        result = codec->seek(frame, exact, &positionFrames);
        if (positionFrames == INT32_MAX && result == CodecBuffering) {
            hasPendingSeek = true;
            pendingSeekFrame = frame;
        }
    }
    atEnd = result == CodecEndOfStream;
    return result == CodecDone || result == CodecEndOfStream;
}

namespace {

// At the end of a length that was provisional at open (a download without a
// Content-Length): not the end of the stream while the download goes on. A
// read of nothing lets the source catch up with its download; the next decode
// re-opens the reader once the length is final. -1 while the bytes are still
// arriving, -3 when the download failed.
int32_t endOfProvisionalLength(FileDecoderInternals& d) {
    audioDataProvider* source = d.currentSource;
    if (source != nullptr && source->lengthUnknown) {
        const char* data = nullptr;
        int32_t size = 0;
        int32_t error = 0;
        if (source->read(&data, source->lastOffset, &size, &error) == ReadFailed) return -3;
    }
    return -1;
}

}  // namespace

int32_t FileDecoder::decode(int16_t* output, int32_t frames) {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return d.hlsWithSettings().decode(output, frames);
    if (d.metadataOnly) return -3;
    if (d.mode() == DecoderMode::RawPcm) return d.rawPcmReader->decode(output, frames);

    if (frames < 0) return -3;
    if (d.atEnd) {
        d.followTransfer();
        return d.endOfStream();
    }
    if (d.reopenDue()) reopenWhenComplete();
    if (d.codec == nullptr) return -3;
    if (d.positionFrames == INT32_MAX) {
        // The last seek found its bytes missing: repeat it first.
        if (!d.hasPendingSeek) return -3;
        d.seekCodec(d.pendingSeekFrame, true);
        if (d.positionFrames == INT32_MAX) return d.hasPendingSeek ? -1 : -3;
        if (d.atEnd) return d.endOfStream();
    }
    if (static_cast<uint32_t>(frames) < static_cast<uint32_t>(d.framesPerChunk)) frames = d.framesPerChunk;

    int32_t silence = 0;
    if (d.positionFrames < 0) {
        silence = -d.positionFrames < frames ? -d.positionFrames : frames;
        std::memset(output, 0, size_t(silence) * 4);
        d.positionFrames += silence;
        if (silence == frames) return silence;
        // The reader delivers a whole chunk however few frames it is asked for:
        // when the room left cannot hold one, the silence comes alone.
        if (frames - silence < d.framesPerChunk) return silence;
        output += 2 * size_t(silence);
        frames -= silence;
    }
    if (d.durationFrames > 0 && int64_t(frames) > int64_t(d.durationFrames) - d.positionFrames)
        frames = d.durationFrames - d.positionFrames;

    const int32_t durationBefore = d.durationFrames;
    int32_t delivered = frames;
    const CodecResult result = d.codec->decode(output, &delivered);
    if (delivered < 0) delivered = 0;
    d.positionFrames += delivered;
    const int32_t written = silence + delivered;

    if ((result == CodecEndOfStream || (result == CodecDone && written == 0)) && d.lengthUnknownAtOpen)
        return written > 0 ? written : endOfProvisionalLength(d);

    // A stated duration slightly longer than the decodable audio is cut to it.
    if (result == CodecEndOfStream && d.durationFrames == durationBefore && d.positionFrames < d.durationFrames &&
        int64_t(d.durationFrames) - d.positionFrames < 4 * int64_t(d.framesPerChunk))
        d.durationFrames = d.positionFrames;

    switch (result) {
        case CodecEndOfStream:
            d.atEnd = true;
            return written > 0 ? written : d.endOfStream();
        case CodecDone:
            if (written > 0) return written;
            d.atEnd = true;
            return d.endOfStream();
        case CodecBuffering:
            if (written > 0) return written;
            d.followTransfer();
            return -1;
        default:
            return result == codecAttemptsUsedUp ? -2 : -3;
    }
}

namespace {

bool seekTo(FileDecoderInternals& d, int32_t frame, bool exact) {
    if (d.mode() == DecoderMode::Hls) return d.hlsWithSettings().seek(frame, exact) != INT32_MAX;
    if (d.metadataOnly) return false;
    if (d.mode() == DecoderMode::RawPcm) return d.rawPcmReader->seek(frame);
    if (frame == d.positionFrames) return true;
    if (d.durationFrames > 0 && frame >= d.durationFrames) return true;
    if (d.codec == nullptr) return false;
    return d.seekCodec(frame, exact);
}

}  // namespace

bool FileDecoder::seek(int32_t frame) { return seekTo(*internals, frame, false); }

bool FileDecoder::seekExact(int32_t frame) { return seekTo(*internals, frame, true); }

int32_t FileDecoder::findSoundStart(int32_t limit, int32_t thresholdDb) {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::RawPcm) return d.rawPcmReader->findSoundStart(limit, thresholdDb);
    if (d.mode() == DecoderMode::Hls || d.durationFrames < 1) return 0;
    Scratch scratch = chunkScratch(d.framesPerChunk);
    if (!scratch) return -3;
    const int32_t threshold = silenceThreshold(thresholdDb);
    seek(0);
    if (limit < 1 || limit > d.durationFrames) limit = d.durationFrames;

    int32_t n = 0;
    while (d.positionFrames < limit) {
        n = decode(scratch.get(), d.framesPerChunk);
        if (n < 1) break;
        const int16_t* frames = scratch.get();
        for (int32_t i = 0; i < n; ++i) {
            if (frameAudible(frames + 2 * i, threshold)) {
                return d.positionFrames - (n - i);
            }
        }
    }
    return n <= -1 ? n : 0;
}

int32_t FileDecoder::findSoundEnd(int32_t limit, int32_t thresholdDb) {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::RawPcm) return d.rawPcmReader->findSoundEnd(limit, thresholdDb);
    if (d.mode() == DecoderMode::Hls || d.durationFrames < 1) return 0;
    const uint32_t chunk = static_cast<uint32_t>(d.framesPerChunk);
    Scratch scratch = chunkScratch(chunk);
    if (!scratch || chunk == 0) return -3;
    const int32_t threshold = silenceThreshold(thresholdDb);

    // Five seconds in whole chunks, and at least one chunk.
    uint32_t step = (static_cast<uint32_t>(d.sampleRate) * 5u / chunk) * chunk;
    if (step < chunk) step = chunk;
    int32_t end = d.durationFrames;
    const int32_t floor = (limit <= 0 || limit >= d.durationFrames) ? 0 : d.durationFrames - limit;

    int32_t n = 0;
    while (true) {
        bool found = false;
        int32_t result = floor;
        const int32_t blockEnd = end;
        int64_t start = int64_t(end) - step;
        if (start < floor) start = floor;
        seekExact(static_cast<int32_t>(start));
        while (d.positionFrames < blockEnd) {
            n = decode(scratch.get(), static_cast<int32_t>(chunk));
            if (n < 1) {
                start = floor;
                break;
            }
            // The chunk's first frame, before any part past the block is cut off.
            const int32_t chunkStart = d.positionFrames - n;
            int32_t usable = n;
            if (d.positionFrames > blockEnd) usable -= d.positionFrames - blockEnd;
            if (usable <= 0) {
                n = 0;
                break;
            }
            const int16_t* frames = scratch.get();
            for (int32_t k = usable - 1; k >= 0; --k) {
                if (frameAudible(frames + 2 * k, threshold)) {
                    result = chunkStart + k;
                    found = true;
                    break;
                }
            }
        }
        if (n <= -1) return n;
        if (found) return result + 1;
        if (start > floor) {
            end = static_cast<int32_t>(start);
            continue;
        }
        return floor;
    }
}

MemoryAudio* FileDecoder::decodeWholeFile(void* block, int32_t sizeBytes) {
    auto decoder = std::make_unique<FileDecoder>();
    if (decoder->openMemoryBlock(block, sizeBytes, false) != DecoderOk) return nullptr;
    FileDecoderInternals& d = *decoder->internals;
    if (d.mode() != DecoderMode::Codec) return nullptr;

    // Settle the exact duration: decode the last three chunks to the end.
    const int32_t tail = 3 * d.framesPerChunk;
    {
        Scratch scratch(static_cast<int16_t*>(std::malloc(size_t(tail) * 4 + decodeSlackBytes)));
        if (!scratch || d.durationFrames < 1) return nullptr;
        decoder->seekExact(d.durationFrames > tail ? d.durationFrames - tail : 0);
        int32_t n;
        do n = decoder->decode(scratch.get(), tail);
        while (n > 0);
        if (n < 0) return nullptr;
    }
    const int64_t bytes = int64_t(d.durationFrames) * 4 + decodeSlackBytes;
    if (d.durationFrames < 1 || bytes > INT32_MAX) return nullptr;

    decoder->seekExact(0);
    MemoryAudio* object = MemoryAudio::createWithData(0, d.sampleRate, static_cast<uint64_t>(bytes));
    if (object == nullptr) return nullptr;
    const int32_t frames = decoder->decode(static_cast<int16_t*>(MemoryAudio::data(object)), d.durationFrames);
    decoder.reset();
    if (frames < 0) {
        // Nobody holds the new object yet: take a reference and drop it.
        MemoryAudio::retain(object);
        MemoryAudio::releaseAndFree(object);
        return nullptr;
    }
    MemoryAudio::setSize(object, frames);
    return object;
}

namespace {

bool sourceCutShort(const FileDecoderInternals& d, int32_t* framesHeld, int32_t* framesStated) {
    if (d.mode() != DecoderMode::Codec || d.metadataOnly || d.codec == nullptr || d.currentSource == nullptr)
        return false;
    const audioDataProvider& source = *d.currentSource;
    if (!source.complete || source.loading || source.lengthUnknown || source.length <= 0) return false;
    const headerLength length = d.codec->lengthInHeader();
    if (length.stated <= 0 || length.held >= length.stated) return false;
    if (framesHeld != nullptr) *framesHeld = length.held;
    if (framesStated != nullptr) *framesStated = length.stated;
    return true;
}

}  // namespace

bool FileDecoderInternals::downloadCutShort(int32_t* framesHeld, int32_t* framesStated) const {
    return download && sourceCutShort(*this, framesHeld, framesStated);
}

void FileDecoderInternals::followTransfer() {
    if (download && currentSource != nullptr && currentSource->loading) currentSource->refresh();
}

int32_t FileDecoderInternals::endOfStream() const {
    // The audio of a download can end while its transfer is still finishing:
    // with the length known, the last frame can be read before the source is
    // marked complete. Whether it was cut short is known only then, so while
    // bytes still arrive and the header gives more than the source holds, the
    // end waits (-1) instead of being taken for a whole file.
    if (download && currentSource != nullptr && currentSource->loading && codec != nullptr) {
        const headerLength length = codec->lengthInHeader();
        if (length.stated > 0 && length.held < length.stated) return -1;
    }
    return downloadCutShort(nullptr, nullptr) ? -3 : 0;
}

bool FileDecoder::cutShort(int32_t* framesHeld, int32_t* framesStated) {
    return sourceCutShort(*internals, framesHeld, framesStated);
}

bool FileDecoder::framesLost(int32_t* frames, int32_t* first, int32_t* end) {
    const FileDecoderInternals& d = *internals;
    if (d.mode() != DecoderMode::Codec || d.codec == nullptr) return false;
    const lostFrames lost = d.codec->lostSoFar();
    if (lost.frames <= 0) return false;
    if (frames != nullptr) *frames = lost.frames;
    if (first != nullptr) *first = lost.first;
    if (end != nullptr) *end = lost.end;
    return true;
}

int64_t FileDecoder::arrivedBytes() {
    FileDecoderInternals& d = *internals;
    if (d.mode() != DecoderMode::Codec || d.currentSource == nullptr) return 0;
    if (d.currentSource == d.progressiveSource) return d.progressiveSource->receivedBytes();
    return d.currentSource->length > 0 ? d.currentSource->length : 0;
}

int32_t FileDecoder::durationFrames() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return d.hls->durationFrames();
    if (d.mode() == DecoderMode::RawPcm) {
        d.rawPcmReader->cursor->refresh();
        return d.rawPcmReader->cursor->durationUnits;
    }
    // A download cut short lasts what its header gives; its reads fail where
    // its audio ends.
    int32_t stated = 0;
    if (d.downloadCutShort(nullptr, &stated)) return stated;
    return d.durationFrames;
}

double FileDecoder::durationSeconds() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return d.hls->durationSeconds();
    if (d.mode() == DecoderMode::RawPcm) {
        d.rawPcmReader->cursor->refresh();
        return d.rawPcmReader->cursor->durationSeconds;
    }
    const int32_t frames = durationFrames();
    if (frames <= 0 || d.sampleRate <= 0) return 0.0;  // unknown
    return double(frames) / double(uint32_t(d.sampleRate));
}

uint32_t FileDecoder::sampleRate() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return d.hls->sampleRate();
    if (d.mode() == DecoderMode::RawPcm) return d.rawPcmReader->cursor->sampleRate;
    return static_cast<uint32_t>(d.sampleRate);
}

int32_t FileDecoder::formatKind() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return 5;
    return d.mode() == DecoderMode::RawPcm ? 3 : d.formatKind;
}

uint32_t FileDecoder::framesPerChunk() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return d.hls->framesPerChunk();
    return d.mode() == DecoderMode::RawPcm ? 4096u : static_cast<uint32_t>(d.framesPerChunk);
}

int32_t FileDecoder::positionFrames() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return d.hls->positionFrames();
    return d.mode() == DecoderMode::RawPcm ? d.rawPcmReader->positionFrames : d.positionFrames;
}

float FileDecoder::bufferedStartFraction() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return d.hls->bufferedStartFraction();
    return d.mode() == DecoderMode::RawPcm ? 0.0f : d.bufferedStart.load(std::memory_order_relaxed);
}

float FileDecoder::bufferedEndFraction() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) return d.hls->bufferedEndFraction();
    if (d.mode() == DecoderMode::RawPcm) {
        d.rawPcmReader->cursor->refresh();
        return d.rawPcmReader->cursor->bufferedFraction;
    }
    return d.bufferedEnd.load(std::memory_order_relaxed);
}

const char* FileDecoder::downloadedFilePath() {
    FileDecoderInternals& d = *internals;
    return d.mode() == DecoderMode::Codec ? d.downloadedFilePath.load(std::memory_order_acquire) : nullptr;
}

int32_t FileDecoder::downloadRate() {
    FileDecoderInternals& d = *internals;
    if (d.mode() == DecoderMode::Hls) {
        const uint32_t bitsPerSecond = d.hls->bandwidth();
        return bitsPerSecond > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(bitsPerSecond);
    }
    if (d.mode() == DecoderMode::Codec && d.currentSource != nullptr && d.currentSource == d.progressiveSource)
        return d.progressiveSource->bytesPerSecond;
    return 0;
}

}  // namespace Quarrytone
