/*
 * Reads MPEG-1 Layer III audio from an audioDataProvider: it finds frame headers, estimates or
 * counts the duration, and decodes frame by frame into interleaved 16-bit pairs. Opening takes one
 * of three paths: metadata only (duration and rate, no index), complete (the whole source is
 * indexed in two passes), or arriving (a few frames are indexed, then indexMoreFrames extends the
 * index from scanPosition as bytes come). Decoding and seeking run on the frameOffsets index, and
 * each call tries to extend it before it reports the end. A header found away from syncPosition
 * counts only if a same-rate header follows it, and majoritySampleRate picks the rate from the
 * headers' votes. durationFrames points into the caller's storage and must be set by open before
 * any method writes through it.
 */
#include "kit/media/readers/mp3File.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "kit/media/decoder/mp3Decoder.h"
#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

namespace {

// Output frames that one MPEG frame yields; frame counts become output frames by multiplying with
// this.
constexpr int32_t outputFrames = mp3File::framesPerMpegFrame;
// Frames the decoder is restarted before the first one delivered after a seek.
constexpr int32_t preRollFrames = 10;
// Output frames of frame 0 that are always silent.
constexpr int32_t leadingSilence = 576;
// The largest frame is 1,441 bytes (320 kbit/s at 32 kHz with padding).
constexpr int32_t frameReadBytes = 2048;
// Entries added to frameOffsets at each growth, and also its first capacity.
constexpr int32_t indexGrowth = 4096;
// Header check bytes read per position while scanning.
constexpr int32_t headerBytes = 6;
// Window of the metadata-only search: 1,024 positions and 64 bytes beyond.
constexpr int32_t searchStep = 1024;
constexpr int32_t searchView = searchStep + 64;
// How far past startOffset the metadata-only search looks for a first frame: 256 KiB, cut at four
// bytes before the audio end.
constexpr int64_t searchLimit = 262144;
// The first megabyte that openComplete checks for the junk ratio; after it the scan runs to the
// audio end without that check.
constexpr int64_t firstPassLimit = 1048576;
// How far past the source's last read offset an arriving open scans for its first frames.
constexpr int64_t arrivingLookahead = 65536;
// Frames an arriving open indexes before it returns; indexMoreFrames finds the rest.
constexpr int32_t arrivingFrames = 5;
// Headers, the first included, that estimateDuration averages.
constexpr int32_t estimateFrames = 20;
// Bytes the Xing check needs to see behind the frame header.
constexpr int32_t xingProbeBytes = 64;
// A VBRI header: where it stands in its frame, and the bytes up to its frame count.
constexpr int32_t vbriAt = 36;
constexpr int32_t vbriBytes = 18;
static_assert(vbriAt + vbriBytes <= xingProbeBytes);

// Layer III sample rates, in the order of the header's two-bit rate index; index 3 is reserved and
// rejected.
constexpr int32_t rates[3] = {44100, 48000, 32000};
// Layer III bit rates in kbit/s by index 1 to 14.
constexpr int32_t bitRates[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// Frame lengths in bytes without padding, by rate index and bit-rate index; index 0 of each row
// stays 0.
struct FrameLengths {
    int16_t bytes[3][15];
};

// Computed at compile time with the frame-length formula 144000 * kbit/s / rate. Example: index 9
// (128 kbit/s) at 44100 Hz gives 18432000 / 44100 = 417 after integer division, as the
// static_assert below checks.
constexpr FrameLengths makeFrameLengths() {
    FrameLengths table{};
    for (int r = 0; r < 3; ++r)
        for (int b = 1; b < 15; ++b) table.bytes[r][b] = int16_t(144000 * bitRates[b] / rates[r]);
    return table;
}

constexpr FrameLengths frameLengths = makeFrameLengths();
static_assert(frameLengths.bytes[0][9] == 417 && frameLengths.bytes[0][1] == 104 && frameLengths.bytes[2][14] == 1440);

// Reads four bytes as a big-endian unsigned value, the byte order of the Xing and VBRI fields.
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// Returns the frame length in bytes, padding byte included, or -1. Only MPEG-1 Layer III passes:
// 0xFB has no CRC and 0xFA has one, so the main data starts 2 bytes later. The side information is
// 17 bytes for mono (mode 3) and 32 otherwise. Example: FF FB 92 xx has bit rate 9, rate 0 and
// padding 1, giving 418. Reads four bytes at b.
int32_t mp3File::checkFrameHeader(const uint8_t* b, uint32_t* votes, int32_t* mainDataOffset) {
    if (b[0] != 0xFF || (b[1] != 0xFB && b[1] != 0xFA)) return -1;
    const int32_t bitRateIndex = b[2] >> 4;
    const int32_t rateIndex = (b[2] >> 2) & 3;
    if (bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3) return -1;
    // Votes count once per accepted header; callers pass null where a header must not vote yet.
    if (votes != nullptr) ++votes[rateIndex];
    if (mainDataOffset != nullptr) *mainDataOffset = (b[1] == 0xFA ? 6 : 4) + ((b[3] >> 6) == 3 ? 17 : 32);
    return frameLengths.bytes[rateIndex][bitRateIndex] + ((b[2] >> 1) & 1);
}

// A rate wins only with more votes than each of the other two; any tie, all-zero votes included,
// falls back to 44100. Example: {5, 5, 0} gives 44100 and {1, 4, 2} gives 48000.
int32_t mp3File::majoritySampleRate(const uint32_t* votes) {
    for (int i = 0; i < 3; ++i)
        if (votes[i] > votes[(i + 1) % 3] && votes[i] > votes[(i + 2) % 3]) return rates[i];
    return rates[0];
}

int32_t mp3File::sampleRateOfIndex(int32_t index) { return index >= 0 && index < 3 ? rates[index] : 0; }

// Returns the stream length in output frames from a Xing/Info or VBRI header in the first frame,
// or 0 when there is none, the Xing frame-count flag is clear, or size is too small. The Xing tag
// starts right after the side information, and its frame count is at tag offset 8.
int32_t mp3File::xingFrameCount(const uint8_t* frame, int32_t size) {
    const int32_t at = 4 + ((frame[3] >> 6) == 3 ? 17 : 32);
    if (size < at + 12) return 0;
    const uint8_t* tag = frame + at;
    uint32_t count = 0;
    if (std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0) {
        // Bit 0 of the last Xing flag byte says the frame-count field is present; without it the
        // next field is not a count.
        if ((tag[7] & 1) == 0) return 0;
        count = be32(tag + 8);
    } else if (size >= vbriAt + vbriBytes && std::memcmp(frame + vbriAt, "VBRI", 4) == 0) {
        // "VBRI", version, delay, quality (2 bytes each), the stream's bytes,
        // then its frames.
        count = be32(frame + vbriAt + 14);
    } else {
        // A frame without a known info header: 0 means no stated length, as for a zero count.
        return 0;
    }
    // A count whose output would not fit a frame position is no count at all.
    if (count > uint32_t(INT32_MAX / outputFrames)) return 0;
    return int32_t(count) * outputFrames;
}

// Tells whether a frame carries a Xing, Info or VBRI header and so holds stream metadata rather
// than just audio. Only the tag names are checked, not the frame-count flag.
bool mp3File::isInfoFrame(const uint8_t* frame, int32_t size) {
    if (size < 4 || checkFrameHeader(frame, nullptr, nullptr) < 0) return false;
    const int32_t at = 4 + ((frame[3] >> 6) == 3 ? 17 : 32);
    if (size >= at + 4 && (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0))
        return true;
    return size >= vbriAt + 4 && std::memcmp(frame + vbriAt, "VBRI", 4) == 0;
}

mp3File::mp3File() : decoder(new mp3Decoder()) {}

mp3File::~mp3File() {
    std::free(frameOffsets);
    delete decoder;
}

// Fails and leaves the caller's duration untouched for a negative count or one that does not fit
// int32.
bool mp3File::setDuration(int64_t frames) {
    if (frames > INT32_MAX || frames < 0) return false;
    *durationFrames = int32_t(frames);
    return true;
}

// Adds one frame offset and grows the array by indexGrowth entries when it is full. On any failure
// (range, capacity overflow, realloc) it returns false and leaves the index as it was.
bool mp3File::appendOffset(int64_t offset) {
    if (offset < 0 || offset > INT32_MAX) return false;
    if (int64_t(frameCount) >= indexCapacity) {
        if (indexCapacity > INT32_MAX - indexGrowth) return false;
        const int32_t capacity = indexCapacity + indexGrowth;
        void* grown = std::realloc(frameOffsets, size_t(capacity) * sizeof(uint32_t));
        if (grown == nullptr) return false;
        frameOffsets = static_cast<uint32_t*>(grown);
        indexCapacity = capacity;
    }
    frameOffsets[frameCount++] = uint32_t(offset);
    return true;
}

// Returns where a trailing tag starts, 0 when there is none, or -1 with *buffering set when the
// bytes are not there yet. "TAG+" is looked for 355 bytes from the end before "TAG" at 128 from
// the end. Example: length 10000 checks 9645, then 9872. A failed copy that need not wait moves on
// to the next check.
int32_t mp3File::trailingTag(bool* buffering) {
    // A source shorter than a tag has none: the offsets would lie before it.
    const int32_t length = source->length;
    char bytes[4];
    int32_t error = 0;
    if (length >= 355) {
        bool wait = false;
        if (source->copyBytesOrWait(bytes, length - 355, 4, &wait, &error)) {
            if (std::memcmp(bytes, "TAG+", 4) == 0) return length - 355;
        } else if (wait) {
            *buffering = true;
            return -1;
        }
    }
    if (length >= 128) {
        bool wait = false;
        if (source->copyBytesOrWait(bytes, length - 128, 4, &wait, &error)) {
            if (std::memcmp(bytes, "TAG", 3) == 0) return length - 128;
        } else if (wait) {
            *buffering = true;
            return -1;
        }
    }
    return 0;
}

// Averages up to estimateFrames frame lengths from p, the first frame counted as firstLength, and
// returns span / average * outputFrames. Bytes that are not headers are skipped one at a time and
// do not count. Example: 8340 bytes over 20 frames averages 417, so a span of 4170000 gives 10000
// frames times outputFrames. Fewer than 3 frames, or a wait (with *buffering set), gives -1.
int64_t mp3File::estimateDuration(int64_t p, int32_t firstLength, int64_t span, int64_t end, bool* buffering) {
    int64_t n = 1, s = firstLength;
    int32_t error = 0;
    uint8_t header[headerBytes];
    while (p < end - 4 && n < estimateFrames) {
        bool wait = false;
        if (!source->copyBytesOrWait(header, int32_t(p), headerBytes, &wait, &error)) {
            if (wait) {
                *buffering = true;
                return -1;
            }
            break;
        }
        const int32_t length = checkFrameHeader(header, nullptr, nullptr);
        if (length > 0) {
            s += length;
            ++n;
            p += length;
        } else {
            ++p;
        }
    }
    // Too few headers make the average meaningless, so there is no estimate.
    if (n < 3) return -1;
    const int64_t average = int64_t(float(s) / float(n));
    if (average < 1 || span < 0) return -1;
    // The division comes first, so a partial frame of the span is dropped.
    return span / average * outputFrames;
}

// audioEnd stays INT64_MAX until findAudioEnd runs. Until then a source length that is known
// serves, and INT64_MAX means the end is unknown.
int64_t mp3File::knownAudioEnd() const {
    if (audioEnd != INT64_MAX) return audioEnd;
    if (source->length > 0 && !source->lengthUnknown) return source->length;
    return INT64_MAX;
}

// With indexEveryHeader set no trailing metadata is looked for and the audio runs to the source
// length.
TrailingTags mp3File::findAudioEnd() {
    TrailingTags trailing;
    trailing.audioEnd = source->length;
    if (!indexEveryHeader) trailing = findTrailingTags(source, audioStart, source->length);
    audioEnd = trailing.audioEnd;
    return trailing;
}

// Confirms a candidate frame by requiring a valid header at p + length whose rate bits (0x0C of
// byte 2) match. Example: a 417-byte frame at 1000 is checked at 1417. NotYet means those four
// bytes have not arrived; Junk also covers a next header past the known end or beyond int32
// offsets.
mp3File::Found mp3File::nextHeaderFollows(int64_t p, const uint8_t* header, int32_t length) {
    const int64_t next = p + length;
    const int64_t end = knownAudioEnd();
    // A frame that fills the audio to its end has no header after it.
    if (next == end) return Found::Frame;
    if (next + 4 > end || next + 4 > INT32_MAX) return Found::Junk;
    uint8_t following[4];
    bool wait = false;
    int32_t error = 0;
    if (!source->copyBytesOrWait(following, int32_t(next), 4, &wait, &error)) return wait ? Found::NotYet : Found::Junk;
    const bool sameRate = ((following[2] ^ header[2]) & 0x0C) == 0;
    return checkFrameHeader(following, nullptr, nullptr) > 0 && sameRate ? Found::Frame : Found::Junk;
}

// Classifies the bytes at p as a Frame (size = its length), an ID3v2 Tag (size = the whole tag),
// Junk, or NotYet. A header at syncPosition, where the last accepted frame ended, is taken without
// the look-ahead. At least four bytes are needed at bytes.
mp3File::Found mp3File::scanAt(const uint8_t* bytes, int64_t p, uint32_t* votes, int64_t* size) {
    const int32_t frameLength = checkFrameHeader(bytes, nullptr, nullptr);
    if (frameLength > 0) {
        // Two headers in a row: one alone out of step is as likely a pair of
        // bytes in a picture or in the garbage of a lost sync as a frame.
        if (!indexEveryHeader && p != syncPosition) {
            const Found follows = nextHeaderFollows(p, bytes, frameLength);
            if (follows != Found::Frame) return follows;
        }
        // The vote is cast only now, so that headers rejected by the look-ahead do not sway the
        // sample rate.
        checkFrameHeader(bytes, votes, nullptr);
        *size = frameLength;
        return Found::Frame;
    }
    // ID3v2 tags are skipped whole only when not every header is indexed; otherwise they are junk.
    if (indexEveryHeader || std::memcmp(bytes, "ID3", 3) != 0) return Found::Junk;
    uint8_t header[10];
    bool wait = false;
    int32_t error = 0;
    if (p > INT32_MAX || !source->copyBytesOrWait(header, int32_t(p), 10, &wait, &error))
        return wait ? Found::NotYet : Found::Junk;
    *size = id3v2TagBytes(header);
    return *size > 0 ? Found::Tag : Found::Junk;
}

// Finds the first confirmed frame in windows of searchView bytes, takes its rate and any Xing/VBRI
// count, then sets the duration. A Xing count wins, then an estimate when the file starts past
// offset 0 or has a trailing tag, and otherwise every frame is counted. false with *buffering set
// means try again when more bytes have arrived.
bool mp3File::openMetadataOnly(int32_t startOffset, int32_t* sampleRate, int32_t* tagOffset, bool* buffering) {
    const int64_t length = source->length;
    // The audio ends where the metadata after it begins. An ID3v1 tag alone
    // stays in the span of the estimates, as it always was.
    const TrailingTags trailing = findAudioEnd();
    // The estimate spans to the source end when only an ID3v1 tag follows the audio; otherwise it
    // stops at audioEnd.
    const int64_t spanEnd = trailing.id3v1Only ? length : audioEnd;
    syncPosition = startOffset;
    int64_t limit = int64_t(startOffset) + searchLimit;
    if (limit > audioEnd - 4) limit = audioEnd - 4;
    int64_t p = startOffset;
    int32_t x = 0, firstLength = 0;
    bool found = false;
    int32_t error = 0;
    uint8_t window[searchView];
    while (p < limit && !found) {
        // The window, shorter at the end of the audio.
        const int32_t want = int32_t(audioEnd - p < searchView ? audioEnd - p : searchView);
        bool wait = false;
        if (!source->copyBytesOrWait(window, int32_t(p), want, &wait, &error)) {
            if (wait) {
                *buffering = true;
                return false;
            }
            break;
        }
        // Only positions with all four header bytes inside the window are tried. Example: 100
        // bytes left at the end give 97 positions, and a full window gives 1024.
        const int32_t positions = want - 4 + 1 < searchStep ? want - 4 + 1 : searchStep;
        for (int32_t i = 0; i < positions; ++i) {
            // Every header begins with 0xFF, so the full check is spared elsewhere.
            if (window[i] != 0xFF) continue;
            const int32_t frameLength = checkFrameHeader(window + i, nullptr, nullptr);
            if (frameLength < 0) continue;
            if (!indexEveryHeader && p + i != syncPosition) {
                const Found follows = nextHeaderFollows(p + i, window + i, frameLength);
                if (follows == Found::NotYet) {
                    *buffering = true;
                    return false;
                }
                if (follows != Found::Frame) continue;
            }
            *sampleRate = sampleRateOfIndex((window[i + 2] >> 2) & 3);
            // The Xing probe sees only the bytes from the header to the window's end.
            x = xingFrameCount(window + i, want - i);
            firstLength = frameLength;
            found = true;
            break;
        }
        // The window steps by searchStep, not by its full view, so a header in the last 64 bytes
        // is tried again in the next window.
        p += searchStep;
    }
    if (!found) return false;

    if (startOffset > 0) {
        // startOffset is past 0, so the file is not scanned for a trailing tag; the header's count
        // or an estimate serves.
        if (x > 0) return setDuration(x);
        const int64_t frames = estimateDuration(p, firstLength, spanEnd - startOffset, spanEnd, buffering);
        return frames >= 0 && setDuration(frames);
    }

    const int32_t tag = trailingTag(buffering);
    if (tag < 0) return false;
    if (tag > 0) {
        *tagOffset = tag;
        if (x > 0) return setDuration(x);
        // The span runs up to the tag or audioEnd, whichever is first.
        const int64_t frames = estimateDuration(p, firstLength, tag < audioEnd ? tag : audioEnd, spanEnd, buffering);
        return frames >= 0 && setDuration(frames);
    }

    // No tag at either end: count every frame.
    uint32_t votes[3] = {0, 0, 0};
    p = startOffset;
    int64_t n = 0, junk = 0, end = p, lastFrameEnd = p;
    // Frames must make up at least half of the bytes from the start to four before the end; more
    // junk than that before any frame fails the open.
    const int64_t junkLimit = (audioEnd - 4 - p) / 2;
    uint8_t header[headerBytes];
    while (p < audioEnd - 4) {
        bool wait = false;
        if (!source->copyBytesOrWait(header, int32_t(p), headerBytes, &wait, &error)) {
            if (wait) {
                *buffering = true;
                return false;
            }
            break;
        }
        int64_t size = 0;
        const Found what = scanAt(header, p, votes, &size);
        if (what == Found::NotYet) {
            *buffering = true;
            return false;
        }
        if (what == Found::Junk) {
            ++p;
            continue;
        }
        // Only bytes skipped since the last frame or tag count as junk; a tag itself does not.
        junk += p - end;
        if (what == Found::Frame) {
            ++n;
            if (junk > junkLimit) return false;
        }
        p += size;
        end = p;
        // Tags move syncPosition on no further: only a frame's end is trusted as the next sync
        // point.
        if (what == Found::Frame) syncPosition = lastFrameEnd = p;
    }
    if (n < 3) return false;
    *tagOffset = lastFrameEnd > INT32_MAX ? INT32_MAX : int32_t(lastFrameEnd);
    *sampleRate = majoritySampleRate(votes);
    return setDuration(n * outputFrames);
}

// Builds the full frame index of a complete source in two passes, votes on the rate, and sets the
// duration to the exact frame count. Afterwards headerFrameCount holds any Xing/VBRI count of the
// first frame and *tagOffset the end of the last frame. Returns false when the first pass finds
// fewer than 3 frames or too much junk, or when the index cannot grow.
bool mp3File::openComplete(int32_t startOffset, int32_t* tagOffset, uint32_t* votes) {
    findAudioEnd();
    int64_t p = startOffset;
    syncPosition = p;
    int64_t limit = p + firstPassLimit;
    if (limit > audioEnd - 4) limit = audioEnd - 4;
    // Half of the first pass's range: frames must outweigh junk in the first megabyte.
    const int64_t junkLimit = (limit - p) / 2;
    int64_t junk = 0, end = p;
    int32_t lastLength = 0;
    int32_t error = 0;
    uint8_t header[headerBytes];
    // The first megabyte must be mostly frames; after it only frames are looked
    // for. Tags met on the way are neither frames nor junk.
    for (int pass = 0; pass < 2; ++pass) {
        while (p < limit) {
            // The whole source is there, so there is no waiting; a copy that fails ends the pass.
            if (!source->copyBytes(header, int32_t(p), headerBytes, &error)) break;
            int64_t size = 0;
            const Found found = scanAt(header, p, votes, &size);
            // NotYet cannot mean waiting here, so it is stepped over like junk.
            if (found == Found::Junk || found == Found::NotYet) {
                ++p;
                continue;
            }
            if (pass == 0) junk += p - end;
            if (found == Found::Frame) {
                if (!appendOffset(p)) return false;
                if (pass == 0 && junk > junkLimit) return false;
                lastLength = int32_t(size);
                syncPosition = p + size;
            }
            p += size;
            end = p;
        }
        if (pass == 0 && frameCount < 3) return false;
        // The second pass runs from where the first stopped to four bytes before the audio end.
        limit = audioEnd - 4;
    }
    if (!setDuration(int64_t(frameCount) * outputFrames)) return false;
    indexComplete = true;
    {
        // The length the first frame's header names, if it names one.
        int32_t size = xingProbeBytes;
        bool endReached = false;
        // Up to xingProbeBytes of the first indexed frame; a shorter read still serves if it holds
        // a header.
        const char* first = source->readPartial(int32_t(frameOffsets[0]), &size, &endReached, &error);
        if (first != nullptr && size >= headerBytes)
            headerFrameCount = uint32_t(xingFrameCount(reinterpret_cast<const uint8_t*>(first), size) / outputFrames);
    }
    // frameCount is at least 3 here, so the last entry exists; lastLength is that frame's length.
    const int64_t lastEnd = int64_t(frameOffsets[frameCount - 1]) + lastLength;
    *tagOffset = lastEnd > INT32_MAX ? INT32_MAX : int32_t(lastEnd);
    return true;
}

// Indexes the first arrivingFrames frames of a source still arriving and estimates the duration
// from them. scanPosition keeps where the scan stopped, for indexMoreFrames. The Xing count, when
// there is one, sets the duration; otherwise the average frame size times the remaining span does,
// or 0 when the length is unknown.
bool mp3File::openArriving(int32_t startOffset, int32_t* tagOffset, bool* buffering, uint32_t* votes) {
    *tagOffset = 0;
    int64_t p = startOffset;
    // The scan looks at most arrivingLookahead bytes past the source's last read offset.
    const int64_t limit = int64_t(source->lastOffset) + arrivingLookahead;
    const int64_t junkLimit = (limit - p) / 2;
    int64_t junk = 0, end = p, bytes = 0;
    int32_t x = 0;
    int32_t error = 0;
    syncPosition = p;
    // Without a known length the scan is bounded only by the look-ahead and INT32_MAX.
    const int64_t knownEnd = source->length > 0 && !source->lengthUnknown ? source->length : INT32_MAX;
    uint8_t view[xingProbeBytes];
    while (frameCount < uint32_t(arrivingFrames) && p < limit && p < knownEnd) {
        // 64 bytes are read at each position until an info header count is found, then only six.
        const int32_t want = x == 0 ? xingProbeBytes : headerBytes;
        bool wait = false;
        if (!source->copyBytesOrWait(view, int32_t(p), want, &wait, &error)) {
            if (wait) {
                *buffering = true;
                return false;
            }
            break;
        }
        int64_t size = 0;
        const Found found = scanAt(view, p, votes, &size);
        if (found == Found::NotYet) {
            *buffering = true;
            return false;
        }
        if (found == Found::Junk) {
            ++p;
            continue;
        }
        junk += p - end;
        if (found == Found::Frame) {
            if (junk > junkLimit) return false;
            if (x == 0) x = xingFrameCount(view, want);
            if (!appendOffset(p)) return false;
            bytes += size;
            syncPosition = p + size;
        }
        p += size;
        end = p;
    }
    if (frameCount < 3) return false;
    scanPosition = p > INT32_MAX ? INT32_MAX : int32_t(p);
    headerFrameCount = uint32_t(x / outputFrames);
    if (x > 0) return setDuration(x);
    // Unknown length: unknown duration until the index raises it.
    if (source->length <= 0) return setDuration(0);
    // Example: 2085 bytes over 5 frames averages 417; a span of 4170000 bytes gives 10000 frames
    // times outputFrames.
    const int64_t average = int64_t(float(bytes) / float(frameCount));
    const int64_t span = int64_t(source->length) - startOffset;
    return setDuration(average > 0 && span > 0 ? span / average * outputFrames : 0);
}

// Sets the caller's outputs and picks the path: metadata only, complete (whole and non-empty
// source), or arriving. source, durationFrames and audioStart are stored before the offset check,
// so later calls see them even after a failed open. Returns false on failure; with *buffering set
// it can be retried once more bytes have arrived.
bool mp3File::open(audioDataProvider* provider, int32_t startOffset, formatHelp*, int32_t* duration,
                   int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool metadataOnly,
                   bool* buffering) {
    *framesPerChunk = outputFrames;
    source = provider;
    durationFrames = duration;
    audioStart = startOffset;
    if (startOffset < 0) return false;
    if (metadataOnly) return openMetadataOnly(startOffset, sampleRate, tagOffset, buffering);

    // The index starts at indexGrowth entries; a metadata-only open never allocates it, which
    // decode and seek check for.
    frameOffsets = static_cast<uint32_t*>(std::malloc(size_t(indexGrowth) * sizeof(uint32_t)));
    if (frameOffsets == nullptr) return false;
    indexCapacity = indexGrowth;
    uint32_t votes[3] = {0, 0, 0};
    const bool whole = source->complete && source->length > 0;
    if (whole ? !openComplete(startOffset, tagOffset, votes) : !openArriving(startOffset, tagOffset, buffering, votes))
        return false;
    // A trailing tag offset overrides the end of the last frame that openComplete reported.
    if (startOffset == 0 && whole) {
        const int32_t tag = trailingTag(buffering);
        if (tag < 0) return false;
        if (tag > 0) *tagOffset = tag;
    }
    *sampleRate = majoritySampleRate(votes);
    return true;
}

// stated is the Xing/VBRI frame count plus one frame, in output frames; held is cut to the whole
// frames indexed when the complete index has fewer. Example: count 1000 and 900 indexed frames
// give stated 1001 and held 900 frames' worth. Both stay at headerLength's defaults without a
// count or when stated overflows int32.
headerLength mp3File::lengthInHeader() const {
    headerLength length;
    const int64_t stated = (int64_t(headerFrameCount) + 1) * outputFrames;
    if (headerFrameCount == 0 || stated > INT32_MAX) return length;
    length.stated = length.held = int32_t(stated);
    if (!indexComplete) return length;
    // A last frame that runs past the end of the source does not decode.
    uint32_t whole = frameCount;
    // syncPosition is where the last frame ends; past the source length that frame is cut short.
    if (whole > 0 && source != nullptr && source->length > 0 && syncPosition > source->length) --whole;
    if (whole < headerFrameCount) length.held = int32_t(whole) * outputFrames;
    return length;
}

// Continues the header scan from scanPosition through source->read, adds frames to the index, and
// raises the duration. The duration only grows until the index is complete; then it becomes
// exactly frameCount output frames. The scan stops at the known end, at trailing tags, or where
// bytes are not there yet.
void mp3File::indexMoreFrames() {
    if (indexComplete || frameOffsets == nullptr) return;
    if (audioEnd == INT64_MAX && source->complete && source->length > 0 && !source->lengthUnknown) {
        // The whole source is there: the metadata at its end is not audio, and
        // frames indexed in it while it arrived go again.
        findAudioEnd();
        while (frameCount > 0 && int64_t(frameOffsets[frameCount - 1]) + 4 >= audioEnd) --frameCount;
    }
    // Trailing metadata exists only when the audio ends before the source does.
    const bool tagsAtEnd = audioEnd < source->length;
    const uint32_t before = frameCount;
    bool endReached = false;
    while (!endReached && scanPosition < INT32_MAX) {
        // A frame that ran past a known end leaves the scan beyond it: the end.
        if (source->length > 0 && !source->lengthUnknown && scanPosition >= source->length) {
            // Every byte can be there before the source knows that its
            // transfer ended; a download reader learns that on a read. A read
            // of nothing at the end lets it catch up, or the index would wait
            // for ever.
            if (!source->complete) {
                const char* data = nullptr;
                int32_t size = 0;
                int32_t error = 0;
                (void)source->read(&data, source->length, &size, &error);
            }
            endReached = true;
            break;
        }
        if (tagsAtEnd && int64_t(scanPosition) + 4 >= audioEnd) {
            endReached = true;
            break;
        }
        const char* data = nullptr;
        int32_t size = headerBytes;
        int32_t error = 0;
        const int32_t result = source->read(&data, scanPosition, &size, &error);
        // ReadNotYet or a failure stops the scan; the next call picks it up at the same
        // scanPosition.
        if (result != ReadAvailable && result != ReadAtEnd) break;
        endReached = result == ReadAtEnd;
        if (size < headerBytes) break;
        uint8_t bytes[headerBytes];
        std::memcpy(bytes, data, headerBytes);
        int64_t length = 0;
        const Found found = scanAt(bytes, scanPosition, nullptr, &length);
        if (found == Found::NotYet) {
            // Whether this header is a frame is known once more bytes are there.
            endReached = false;
            break;
        }
        if (found == Found::Junk) {
            ++scanPosition;
            continue;
        }
        // The index is what decoding runs on: without room for it nothing can go on.
        if (found == Found::Frame && !appendOffset(scanPosition)) std::abort();
        // scanPosition is int32 and saturates at INT32_MAX, which also ends the loop.
        scanPosition = int64_t(scanPosition) + length > INT32_MAX ? INT32_MAX : int32_t(scanPosition + length);
        if (found == Found::Frame) syncPosition = scanPosition;
    }
    int64_t duration = *durationFrames;
    if (frameCount > before && int64_t(frameCount) * outputFrames > duration) duration = int64_t(frameCount) * outputFrames;
    // The duration is at least the position decoding has reached, so playback never runs past it.
    if (int64_t(currentFrame) * outputFrames > duration) duration = int64_t(currentFrame) * outputFrames;
    if (source->complete && endReached) {
        // Every frame is known now: the exact length.
        indexComplete = true;
        duration = int64_t(frameCount) * outputFrames;
    }
    *durationFrames = duration > INT32_MAX ? INT32_MAX : int32_t(duration);
}

// Decodes the indexed frame index into output. Out of range, *end says the index is complete and
// *buffering says more frames may still come. For an indexed frame it reads up to frameReadBytes
// and sets *buffering only when the bytes or the decoder wait on a source still loading; other
// failures return false with both flags clear.
bool mp3File::decodeFrameAt(int16_t* output, int32_t index, bool* end, bool* buffering) {
    if (index < 0 || uint32_t(index) >= frameCount) {
        *end = indexComplete;
        // Frames not indexed yet may still come, unless the source stopped
        // arriving before it was complete (a failed download): a failure.
        *buffering = !indexComplete && (source->loading || source->complete);
        return false;
    }
    *end = *buffering = false;
    const char* data = nullptr;
    int32_t size = frameReadBytes;
    int32_t error = 0;
    const int32_t result = source->read(&data, int32_t(frameOffsets[index]), &size, &error);
    if (result == ReadNotYet) {
        *buffering = true;
        return false;
    }
    if (result != ReadAvailable && result != ReadAtEnd) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // Example: a 417-byte frame is read with the bytes after it, up to 2048 in all, and the
    // decoder takes the frame it needs from them.
    const int32_t decoded = decoder->decodeFrame(nullptr, &bytes, size, output);
    if (decoded == FlowDecoded) return true;
    if (decoded == FlowNeedsMoreBytes && source->loading) *buffering = true;
    return false;
}

// Decodes at least one frame from currentFrame into interleaved stereo int16 output, four bytes
// per output frame, and reports the output frames delivered. After a seek it first restarts the
// decoder and decodes up to preRollFrames earlier frames into output, which are then overwritten.
// skipFrames drops the leading output of an exact seek. Buffering before any output rewinds
// currentFrame and skipFrames so the call can be repeated.
CodecResult mp3File::decode(int16_t* output, int32_t* frames) {
    if (frameOffsets == nullptr) {
        // Opened for metadata only: there is no index to decode from.
        *frames = 0;
        return CodecError;
    }
    // A negative position means start over from frame 0 with a decoder restart.
    if (currentFrame < 0) {
        currentFrame = 0;
        restartPending = true;
    }
    if (uint32_t(currentFrame) >= frameCount) {
        if (!indexComplete) indexMoreFrames();
        if (uint32_t(currentFrame) >= frameCount) {
            *frames = 0;
            if (indexComplete) return CodecEndOfStream;
            if (source->loading) return CodecBuffering;
            // A source that stopped arriving before it was complete failed.
            return source->complete ? CodecEndOfStream : CodecError;
        }
    }

    bool end = false, buffering = false;
    if (restartPending) {
        restartPending = false;
        decoder->reset();
        // Pre-roll output is written into output and overwritten by the frames below; a plain
        // decode failure is passed over.
        for (int32_t k = currentFrame > preRollFrames ? currentFrame - preRollFrames : 0; k < currentFrame; ++k) {
            if (decodeFrameAt(output, k, &end, &buffering)) continue;
            if (buffering || end) {
                // On end the restart is dropped; on buffering it stays pending so the pre-roll
                // runs again next time.
                restartPending = buffering;
                *frames = 0;
                indexMoreFrames();
                return buffering ? CodecBuffering : CodecEndOfStream;
            }
        }
    }

    // At least one frame, also when fewer output frames than one were asked for.
    int32_t wanted = *frames / outputFrames > 1 ? *frames / outputFrames : 1;
    int32_t delivered = 0;
    int32_t failures = 0;
    const int32_t startFrame = currentFrame;
    const uint32_t startSkip = skipFrames;
    CodecResult result = CodecDone;
    do {
        const int32_t index = currentFrame;
        if (decodeFrameAt(output, index, &end, &buffering)) {
            if (index == 0) std::memset(output, 0, size_t(leadingSilence) * 4);
            if (skipFrames == 0) {
                delivered += outputFrames;
                output += 2 * outputFrames;
                --wanted;
            } else if (skipFrames <= uint32_t(outputFrames)) {
                const int32_t kept = outputFrames - int32_t(skipFrames);
                std::memmove(output, output + 2 * skipFrames, size_t(kept) * 4);
                delivered += kept;
                output += 2 * kept;
                --wanted;
                skipFrames = 0;
            } else {
                // The whole frame lies inside the skip and yields nothing.
                skipFrames -= outputFrames;
            }
            ++currentFrame;
            result = CodecDone;
        } else if (buffering) {
            if (delivered > 0) {
                result = CodecDone;
            } else {
                currentFrame = startFrame;
                skipFrames = startSkip;
                result = CodecBuffering;
            }
            break;
        } else if (end) {
            ++currentFrame;
            result = CodecEndOfStream;
            if (indexComplete) {
                // The stream ended before the stated duration, so the duration is cut to the
                // frames that decoded.
                if (int64_t(currentFrame) * outputFrames < *durationFrames) *durationFrames = currentFrame * outputFrames;
                *frames = delivered;
                return result;
            }
            break;
        } else {
            ++currentFrame;
            // Eight failed frames in one call, not necessarily in a row, rewind to the start and
            // force a decoder restart, so the error can be retried from the same place.
            if (++failures == 8) {
                currentFrame = startFrame;
                skipFrames = startSkip;
                restartPending = true;
                delivered = 0;
                result = CodecError;
                break;
            }
        }
    } while (wanted > 0);
    *frames = delivered;
    indexMoreFrames();
    return result;
}

// Moves to MPEG frame frame / outputFrames and marks a decoder restart when that changes the
// position. With exact, the rest within the frame goes to skipFrames, and decode drops it.
// Example: frame 2 * outputFrames + 100 gives frame 2, skip 100 and position frame. Otherwise the
// position rounds down to the frame start. A frame beyond the index gives buffering while the
// source loads, and otherwise the end at the current duration.
CodecResult mp3File::seek(int32_t frame, bool exact, int32_t* newPosition) {
    if (frameOffsets == nullptr || frame < 0) {
        *newPosition = INT32_MAX;
        return CodecError;
    }
    const int32_t m = frame / outputFrames;
    if (!indexComplete && uint32_t(m) >= frameCount) {
        indexMoreFrames();
        if (uint32_t(m) >= frameCount) {
            if (source->loading) {
                *newPosition = INT32_MAX;
                return CodecBuffering;
            }
            *newPosition = *durationFrames;
            return CodecEndOfStream;
        }
    }
    if (m != currentFrame) {
        currentFrame = m;
        restartPending = true;
    }
    if (!source->complete) {
        // The pre-roll's first byte must be there.
        int32_t first = currentFrame > preRollFrames ? currentFrame - preRollFrames : 0;
        // The frame clamps to the last indexed frame, since the target may lie past the index
        // while the stream is complete.
        if (uint32_t(first) >= frameCount) first = int32_t(frameCount) - 1;
        bool wait = false;
        int32_t error = 0;
        // A zero-length view checks only that the pre-roll's first byte has arrived, without
        // copying.
        if (source->viewBytesOrWait(int32_t(frameOffsets[first]), 0, &wait, &error) == nullptr) {
            *newPosition = INT32_MAX;
            indexMoreFrames();
            return wait ? CodecBuffering : CodecError;
        }
    }
    indexMoreFrames();
    if (exact) {
        skipFrames = uint32_t(frame - currentFrame * outputFrames);
        *newPosition = frame;
    } else {
        skipFrames = 0;
        *newPosition = currentFrame * outputFrames;
    }
    return CodecDone;
}

}  // namespace Quarrytone
