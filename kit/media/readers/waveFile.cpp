/*
 * Opens a RIFF/WAVE source for PCM decoding. It checks the 12-byte "RIFF"…"WAVE" header that
 * beginOpen reads, then walks the chunks with nextChunk, taking the sample format and rate from
 * "fmt ", the start and size of the audio from "data", and a tag offset from "ID3 " or the end of
 * the data. The frame count from the clamped data size then goes to finishOpen.
 */
#include "kit/media/readers/waveFile.h"

#include <climits>
#include <cstring>

#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

namespace {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

constexpr uint16_t tagPcm = 1;
constexpr uint16_t tagFloat = 3;
constexpr uint16_t tagMpegLayer3 = 0x55;
constexpr uint16_t tagExtensible = 0xFFFE;

// The sample format a "fmt " payload (`n` bytes of it read) describes, or
// pcmNone when it is not one this reader decodes.
pcmSampleFormat formatOf(const uint8_t* fmt, uint32_t n) {
    const uint16_t tag = le16(fmt);
    const uint16_t channels = le16(fmt + 2);
    const uint16_t bits = le16(fmt + 14);
    // Only mono and stereo are accepted; any other channel count gives pcmNone.
    if (channels != 1 && channels != 2) return pcmNone;
    uint16_t kind = tag;
    // An extensible chunk names its real format in the sub-format; a chunk too
    // short to hold one is taken by its bits.
    if (tag == tagExtensible) kind = n >= 26 ? le16(fmt + 24) : tagPcm;
    if (kind == tagPcm) {
        if (bits == 16) return pcmInt16;
        if (bits == 24) return pcmInt24;
        if (bits == 32) return pcmInt32;
        return pcmNone;
    }
    if (kind == tagFloat && bits == 32) return pcmFloat32;
    return pcmNone;
}

}  // namespace

bool waveFile::open(audioDataProvider* provider, int32_t startOffset, formatHelp*, int32_t* duration,
                    int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool, bool* buffering) {
    uint8_t header[12];
    if (!beginOpen(provider, startOffset, duration, framesPerChunk, header, buffering)) return false;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return false;

    int32_t error = 0;
    bool formatFound = false, dataFound = false, id3Found = false, walkBuffering = false;
    int64_t dataBytes = 0;
    int64_t statedBytes = 0;  // the data size the header names
    *tagOffset = 0;
    int64_t p = int64_t(startOffset) + 12;
    uint8_t chunk[8];
    // Once the format and data are found, the walk goes on only for a complete source with no "ID3
    // " chunk yet. A partial download stops as soon as it can be played.
    while ((!formatFound || !dataFound || (source->complete && !id3Found)) && nextChunk(&p, chunk, &walkBuffering)) {
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            uint8_t fmt[40];
            // At most 40 bytes are copied, which is enough for the extensible sub-format at 24 to
            // 25.
            const uint32_t n = size < 40 ? size : 40;
            if (source->copyBytes(fmt, static_cast<int32_t>(p), static_cast<int32_t>(n), &error)) {
                const pcmSampleFormat format = formatOf(fmt, n);
                const uint32_t rate = le32(fmt + 4);
                if (format != pcmNone && rate > 0 && rate <= INT32_MAX) {
                    formatFound = true;
                    sampleFormat = format;
                    mono = le16(fmt + 2) == 1;
                    bytesPerFrame = pcmBytesPerFrame(format, mono);
                    *sampleRate = static_cast<int32_t>(rate);
                } else if (le16(fmt) == tagMpegLayer3) {
                    // This is reached only when the format is unusable; a later "data" chunk
                    // overwrites dataChunkOffset again.
                    dataChunkOffset = 0;
                }
            }
        } else if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 2) {
            uint8_t tag[2];
            if (source->copyBytes(tag, static_cast<int32_t>(p), 2, &error) && le16(tag) == tagMpegLayer3)
                dataChunkOffset = 0;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            dataFound = true;
            dataChunkOffset = dataStart = readPosition = static_cast<int32_t>(p);
            const int64_t end = p + size;
            // The tag offset falls back to the end of the data, clamped to INT32_MAX; an "ID3 "
            // chunk overrides it.
            if (*tagOffset == 0) *tagOffset = end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
            dataBytes = size;
            // A size at or above pcmCodec::placeholderBytes counts as not stated, so headerFrames
            // becomes 0.
            statedBytes = size < pcmCodec::placeholderBytes ? size : 0;
            // A provisional length (a download of unknown length) is only
            // what has arrived: the header's size holds until the length is
            // known, unless the size is a placeholder.
            if (source->length > 0 && (!source->lengthUnknown || statedBytes == 0)) {
                lengthClamped = true;
                // With data at p = 44, a size of 1,000,000 and a length of 500,044, dataBytes
                // becomes 500,000.
                if (source->length < end) dataBytes = source->length - p;
            }
        } else if (std::memcmp(chunk, "ID3 ", 4) == 0) {
            *tagOffset = static_cast<int32_t>(p);
            id3Found = true;
        }
        // Chunks are padded to even sizes, so a 9-byte chunk moves p by 10.
        p += int64_t(size) + (size & 1);
    }
    if (walkBuffering) *buffering = true;

    if (bytesPerFrame < 1 || !formatFound || !dataFound) return false;
    // With statedBytes 4,000 and 4 bytes per frame (16-bit stereo), headerFrames is 1,000.
    headerFrames = statedBytes / bytesPerFrame;
    // A data start beyond the source's length makes dataBytes negative, which gives 0 frames.
    return finishOpen((dataBytes < 0 ? 0 : dataBytes) / bytesPerFrame);
}

}  // namespace Quarrytone
