/*
 * Opens an AIFF or AIFC stream of 16-, 24- or 32-bit mono or stereo PCM. open checks the 12-byte
 * FORM header that beginOpen reads, then uses nextChunk to walk the chunks. It takes the format
 * and frame count from COMM and the data start and length from SSND. The sample rate is decoded
 * from COMM's 80-bit extended float, or from its top bits alone when rateFromTopBitsOnly is set.
 * After both chunks are found, the walk goes on for an ID3 chunk only while the source is
 * complete, and finishOpen receives the frame count.
 */
#include "kit/media/readers/aiffFile.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

namespace {

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A plain-PCM compression type and the sample width it requires, where 0 accepts any width.
struct Compression {
    char name[5];
    uint16_t bits;  // 0: any of 16, 24, 32
    bool littleEndian;
};
// Each byte-reversed name, such as "sowt" or "61ni", marks little-endian samples.
constexpr Compression compressions[] = {
    {"NONE", 0, false}, {"twos", 0, false}, {"sowt", 0, true},  {"in16", 16, false}, {"61ni", 16, true},
    {"in24", 24, false}, {"42ni", 24, true}, {"in32", 32, false}, {"23ni", 32, true},
};

// Whether an AIFC compression type is plain PCM of `bits` bits; sets the byte order.
bool acceptCompression(const uint8_t* type, uint16_t bits, bool* littleEndian) {
    for (const Compression& c : compressions) {
        if (std::memcmp(type, c.name, 4) == 0 && (c.bits == 0 || c.bits == bits)) {
            *littleEndian = c.littleEndian;
            return true;
        }
    }
    return false;
}

}  // namespace

// Example: 44,100 Hz has exponent 0x400E (16398) and mantissa 0xAC44 followed by 48 zero bits, so
// shift is 48 and the mantissa shifted right by 48 gives 0xAC44, which is 44100.
uint32_t aiffFile::sampleRateFromExtended(const uint8_t* bytes) {
    const bool negative = (bytes[0] & 0x80) != 0;
    const int32_t exponent = (bytes[0] & 0x7F) << 8 | bytes[1];
    const uint64_t mantissa = uint64_t(be32(bytes + 2)) << 32 | be32(bytes + 6);
    if (negative || exponent == 0x7FFF || mantissa == 0) return 0;
    // The value is mantissa x 2^(exponent - 16383 - 63).
    const int32_t shift = 16383 + 63 - exponent;
    if (shift <= 0) {
        // A rate above INT32_MAX gives 0.
        if (shift <= -63 || mantissa > (uint64_t(INT32_MAX) >> -shift)) return 0;
        return static_cast<uint32_t>(mantissa << -shift);
    }
    // Below one half it rounds to 0.
    if (shift > 64) return 0;
    const uint64_t kept = shift == 64 ? 0 : mantissa >> shift;
    // Rounds half up using the bit just below the kept ones, so a value from 0.5 to 1 (shift 64)
    // becomes 1.
    const uint64_t rate = kept + ((mantissa >> (shift - 1)) & 1);
    return rate >= 1 && rate <= uint64_t(INT32_MAX) ? static_cast<uint32_t>(rate) : 0;
}

// Uses only the low exponent byte and the top 32 mantissa bits. For 44,100 Hz, bytes[1] is 14, so
// shift is 16 and 0xAC440000 shifted right by 16 gives 44100. A byte above 30 wraps shift past 32,
// which gives 0.
uint32_t aiffFile::sampleRateFromTopBits(const uint8_t* bytes) {
    const uint32_t mantissa = be32(bytes + 2);
    const uint8_t shift = static_cast<uint8_t>(30 - bytes[1]);
    if (shift == 0) return mantissa;
    if (shift > 32) return 0;
    const uint32_t lastOut = (mantissa >> (shift - 1)) & 1u;
    const uint32_t kept = shift == 32 ? 0 : mantissa >> shift;
    return kept + lastOut;
}

bool aiffFile::open(audioDataProvider* provider, int32_t startOffset, formatHelp*, int32_t* duration,
                    int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool, bool* buffering) {
    uint8_t header[12];
    if (!beginOpen(provider, startOffset, duration, framesPerChunk, header, buffering)) return false;
    if (std::memcmp(header, "FORM", 4) != 0) return false;
    // By default the tag offset is the end of the FORM chunk (its size plus the 8-byte header),
    // clamped to INT32_MAX.
    const int64_t formEnd = int64_t(be32(header + 4)) + 8;
    *tagOffset = formEnd > INT32_MAX ? INT32_MAX : static_cast<int32_t>(formEnd);
    bool aifc;
    if (std::memcmp(header + 8, "AIFC", 4) == 0) aifc = true;
    else if (std::memcmp(header + 8, "AIFF", 4) == 0) aifc = false;
    else return false;

    int32_t error = 0;
    bool formatFound = false, soundFound = false, id3Found = false, walkBuffering = false;
    int64_t dataBytes = 0;
    int64_t statedBytes = 0;  // the sound data size the header names
    int64_t commFrames = 0;
    int64_t p = int64_t(startOffset) + 12;
    uint8_t chunk[8];
    // After each nextChunk call, p points at the chunk's payload.
    while ((!formatFound || !soundFound || (source->complete && !id3Found)) && nextChunk(&p, chunk, &walkBuffering)) {
        const uint32_t size = be32(chunk + 4);
        const int32_t payload = static_cast<int32_t>(p);
        // AIFC's COMM adds a compression type at payload bytes 18 to 21, so it needs 22 bytes
        // where AIFF needs 18.
        if (std::memcmp(chunk, "COMM", 4) == 0 && size >= (aifc ? 22u : 18u)) {
            uint8_t comm[8];
            uint8_t rate[10];
            if (source->copyBytes(comm, payload, 8, &error)) {
                const uint16_t channels = be16(comm);
                const uint16_t bits = be16(comm + 6);
                // Only the 10 bytes of the rate are read, so a COMM chunk that ends
                // the file is still readable.
                if ((channels == 1 || channels == 2) && (bits == 16 || bits == 24 || bits == 32) &&
                    source->copyBytes(rate, payload + 8, 10, &error)) {
                    const uint32_t hz = rateFromTopBitsOnly ? sampleRateFromTopBits(rate) : sampleRateFromExtended(rate);
                    bool little = false;
                    uint8_t type[4];
                    // Plain AIFF is always big-endian PCM.
                    const bool plain = !aifc || (source->copyBytes(type, payload + 18, 4, &error) &&
                                                 acceptCompression(type, bits, &little));
                    if (plain && hz > 0 && hz <= INT32_MAX) {
                        formatFound = true;
                        littleEndian = little;
                        mono = channels == 1;
                        sampleFormat = bits == 16 ? pcmInt16 : bits == 24 ? pcmInt24 : pcmInt32;
                        bytesPerFrame = pcmBytesPerFrame(sampleFormat, mono);
                        commFrames = be32(comm + 2);
                        *sampleRate = static_cast<int32_t>(hz);
                    }
                }
            }
        } else if (std::memcmp(chunk, "SSND", 4) == 0 && size > 512) {
            uint8_t ssnd[8];
            if (source->copyBytes(ssnd, payload, 8, &error)) {
                const uint32_t offset = be32(ssnd);
                // The samples follow SSND's 8 bytes of offset and block size, skipped by the
                // offset.
                const int64_t start = p + 8 + offset;
                // The offset must leave the sample data inside the chunk.
                if (be32(ssnd + 4) == 0 && 8 + int64_t(offset) <= size && start <= INT32_MAX) {
                    soundFound = true;
                    dataStart = readPosition = static_cast<int32_t>(start);
                    dataBytes = int64_t(size) - 8 - offset;
                    // At or above placeholderBytes, the size is not taken as the stated length, so
                    // statedBytes stays 0.
                    statedBytes = size < pcmCodec::placeholderBytes ? dataBytes : 0;
                    // The header's size holds over a provisional length, as
                    // for WAV.
                    if (source->length > 0 && (!source->lengthUnknown || statedBytes == 0)) {
                        lengthClamped = true;
                        if (dataBytes > source->length - start) dataBytes = source->length - start;
                    }
                }
            }
        } else if (std::memcmp(chunk, "ID3 ", 4) == 0) {
            *tagOffset = payload;
            id3Found = true;
        }
        // Chunks are padded to even lengths, so a 17-byte chunk advances 18 bytes.
        p += int64_t(size) + (size & 1);
    }
    if (walkBuffering) *buffering = true;

    if (!formatFound || !soundFound || bytesPerFrame < 1) return false;
    // The length the header names, and the duration, are what both chunks allow.
    headerFrames = std::min<int64_t>(commFrames, statedBytes / bytesPerFrame);
    // Clamping can make dataBytes negative when the source ends before start, and that case counts
    // as 0 frames.
    return finishOpen(std::min<int64_t>(commFrames, (dataBytes < 0 ? 0 : dataBytes) / bytesPerFrame));
}

}  // namespace Quarrytone
