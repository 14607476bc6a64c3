// FileDecoder: the tags. One walk per open over the tag the probe found (ID3v2,
// ID3v1 or "TAG+"), or over an MP4 file's metadata atoms, then QuickTime
// metadata for what is still missing; and the getters that hand the results out.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/Id3.h"
#include "kit/media/readers/aacFile.h"
#include "kit/media/readers/audioDataProvider.h"
#include "kit/media/readers/musicCodec.h"

namespace Quarrytone {

namespace {

// Tags of this many bytes or less hold no frame.
constexpr int32_t smallestTag = 32;
// An unsynchronised tag is walked as a de-unsynchronised copy up to this size.
constexpr int64_t unsyncCopyLimit = 16 * 1048576;
// Upper bound on the size of a title, artist or album frame; larger ones are skipped by the frame
// walk.
constexpr uint32_t textMaximum = 8191;
// Upper bound on the size of a BPM frame; larger ones are skipped.
constexpr uint32_t bpmMaximum = 1023;
// Picture frames below this size are skipped.
constexpr uint32_t pictureMinimum = 65;
// Picture frames above this size are skipped, and an MP4 cover larger than this is not copied.
constexpr uint32_t pictureMaximum = 1048575;
// Bytes of a picture frame in which its MIME type and description must end.
constexpr int32_t pictureLookahead = 128;
// Bytes of a track or BPM frame that are read as a number.
constexpr int32_t numberBytes = 64;
// Length of the ID3v1 comment field copied into commentText, and the byte count at which an MP4
// comment or genre is cut.
constexpr int32_t commentCharacters = 30;

// Frame format flags.
constexpr uint16_t v3Compressed = 0x0080, v3Encrypted = 0x0040, v3Grouped = 0x0020;
// ID3v2.4 moves grouping to a different bit and adds per-frame unsynchronisation and a data-length
// indicator, which frameContent handles.
constexpr uint16_t v4Grouped = 0x0040, v4Compressed = 0x0008, v4Encrypted = 0x0004, v4Unsynchronised = 0x0002,
                   v4DataLength = 0x0001;
// Tag header flags (byte 5).
constexpr uint8_t tagUnsynchronised = 0x80, tagExtendedHeader = 0x40;

// Packs a zero-terminated ID with its first character in the lowest byte, e.g. "PIC" gives 'P' |
// 'I' << 8 | 'C' << 16. The IDs used here have three or four characters, so they fit in 32 bits.
constexpr uint32_t packId(const char* id) {
    uint32_t v = 0;
    for (int i = 0; id[i] != 0; ++i) v |= uint32_t(uint8_t(id[i])) << (8 * i);
    return v;
}
// Packs header bytes in the same order as the literal overload, so an ID read from a frame header
// compares equal to packId("TALB") and the like.
uint32_t packId(const uint8_t* id, int32_t length) {
    uint32_t v = 0;
    for (int32_t i = 0; i < length; ++i) v |= uint32_t(id[i]) << (8 * i);
    return v;
}

// Returns a malloc'd, zero-terminated copy that the caller frees with free, or nullptr when
// allocation fails. All length bytes are copied, so a zero inside the text ends the C string
// early; ID3v1 fields padded with zeros end there.
char* copyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Takes ownership of value after freeing the old text. A nullptr value clears the field, which
// startMp4 relies on for absent MP4 fields.
void replace(char*& field, char* value) {
    std::free(field);
    field = value;
}

// Drops the zero byte after every 0xFF; returns the bytes written to out.
int64_t deUnsynchronise(const uint8_t* in, int64_t size, uint8_t* out) {
    // The output never grows past the input, so out needs only size bytes. Example: FF 00 E0
    // becomes FF E0.
    int64_t n = 0;
    for (int64_t i = 0; i < size; ++i) {
        out[n++] = in[i];
        // The i + 1 < size test keeps the look-ahead in bounds, so a trailing 0xFF is kept as is.
        if (in[i] == 0xFF && i + 1 < size && in[i + 1] == 0) ++i;
    }
    return n;
}

// The text of a number frame (Decision: read from its text in its encoding, so
// that "5/12" in UTF-8 or UTF-16 counts), leading spaces skipped. Leading zero
// bytes of single-byte text read as spaces.
template <typename Number>
bool parseNumberFrame(const uint8_t* content, int32_t size, Number* value) {
    // An empty frame has no encoding byte and gives no number.
    if (size < 1) return false;
    uint8_t bytes[numberBytes];
    // At most the first 64 bytes are read, which is enough for a track or tempo.
    const int32_t n = size < numberBytes ? size : numberBytes;
    std::memcpy(bytes, content, size_t(n));
    // Encodings 1 and 2 are UTF-16, where zero bytes belong to characters, so only single-byte
    // text gets its leading zeros turned into spaces. The loop starts at 1 to leave the encoding
    // byte alone.
    if (bytes[0] != 1 && bytes[0] != 2)
        for (int32_t i = 1; i < n && bytes[i] == 0; ++i) bytes[i] = ' ';
    char text[2 * numberBytes + 1];
    const int32_t length = id3TextToUtf8(bytes, n, false, text);
    if (length < 0) return false;
    const char* p = text;
    const char* end = text + length;
    while (p < end && *p == ' ') ++p;
    Number parsed{};
    // from_chars stops at the first character that is not part of a number, so "5/12" yields 5.
    const auto [stop, error] = std::from_chars(p, end, parsed);
    // On failure, or when no character was consumed, *value keeps what the caller put there.
    if (error != std::errc() || stop == p) return false;
    *value = parsed;
    return true;
}

// Bytes [position, position + count) of the walk: from the de-unsynchronised
// copy, or from the source (valid until its next read).
const uint8_t* walkView(FileDecoderInternals& d, int64_t position, int64_t count) {
    // Returns nullptr for any range that cannot be served, and every caller treats that as the end
    // of the walk or a skipped frame.
    if (position < 0 || count < 0) return nullptr;
    // Inside the copy, positions start at 0 and must lie within tagCopySize.
    if (d.tagCopy != nullptr) return position + count <= d.tagCopySize ? d.tagCopy + position : nullptr;
    // viewBytes takes 32-bit offsets, so a range ending past INT32_MAX is refused.
    if (d.currentSource == nullptr || position + count > INT32_MAX) return nullptr;
    int32_t error = 0;
    return reinterpret_cast<const uint8_t*>(d.currentSource->viewBytes(int32_t(position), int32_t(count), &error));
}

// Moves the source's window back to where it was before the walk.
void restoreWindow(FileDecoderInternals& d) {
    // Viewing zero bytes at the saved offset puts the window back without reading data. It must
    // run after any walk step that read through the source.
    if (d.currentSource == nullptr) return;
    int32_t error = 0;
    d.currentSource->viewBytes(d.savedReadOffset, 0, &error);
}

// The end of the tag in walk positions.
int64_t tagEnd(const FileDecoderInternals& d) {
    // With a copy, positions are relative to the copy; without one, they are absolute offsets in
    // the source.
    return d.tagCopy != nullptr ? d.tagCopySize : int64_t(d.tagOffset) + d.tagSize;
}

// A frame's content: past its grouping byte and data-length indicator,
// de-unsynchronised when its flag says so (into the frame scratch). False when
// the frame is too short for what its flags announce or out of memory.
bool frameContent(FileDecoderInternals& d, const uint8_t* data, uint32_t size, uint16_t flags, const uint8_t** content,
                  int32_t* contentSize) {
    // Bytes in front of the content: one for a grouping byte (v2.3 or v2.4) and four for a v2.4
    // data-length indicator. Example: v2.4 flags 0x0041 skip 5 bytes.
    uint32_t skip = 0;
    if (d.tagKind == 3 && (flags & v3Grouped)) skip += 1;
    if (d.tagKind == 4) {
        if (flags & v4Grouped) skip += 1;
        if (flags & v4DataLength) skip += 4;
    }
    // A frame shorter than its announced prefix is refused, rather than letting size wrap below
    // zero.
    if (skip > size) return false;
    data += skip;
    size -= skip;
    if (d.tagKind == 4 && (flags & v4Unsynchronised)) {
        // The scratch buffer only grows. It is reused for later frames and freed by clearTags, so
        // content taken from it is valid only until the next unsynchronised frame.
        if (int64_t(size) > d.frameScratchSize) {
            // realloc gets at least one byte, so a zero-sized frame still leaves a real buffer.
            void* grown = std::realloc(d.frameScratch, size > 0 ? size : 1);
            if (grown == nullptr) return false;
            d.frameScratch = static_cast<uint8_t*>(grown);
            d.frameScratchSize = int32_t(size);
        }
        // De-unsynchronising never lengthens the data, so a scratch of size bytes is enough.
        size = uint32_t(deUnsynchronise(data, size, d.frameScratch));
        data = d.frameScratch;
    }
    *content = data;
    *contentSize = int32_t(size);
    return true;
}

// The end of a picture's description that starts at `at` in `bytes` (`limit`
// bytes looked at): the first zero byte, or for UTF-16 text the first zero unit.
// -1 when it does not end within the limit.
int32_t descriptionEnd(const uint8_t* bytes, int32_t at, int32_t limit, uint8_t encoding) {
    // UTF-16 text ends on a zero pair aligned to the description start. Example: at = 5 with bytes
    // 5..6 equal to 00 00 returns 7, the first picture byte.
    if (encoding == 1 || encoding == 2) {
        for (int32_t i = at; i + 1 < limit; i += 2)
            if (bytes[i] == 0 && bytes[i + 1] == 0) return i + 2;
        return -1;
    }
    // In single-byte encodings the first zero byte ends the description.
    for (int32_t i = at; i < limit; ++i)
        if (bytes[i] == 0) return i + 1;
    return -1;
}

// The picture of an APIC or (threeCharacterFormat) PIC frame's content.
void takePicture(FileDecoderInternals& d, const uint8_t* content, int32_t size, bool threeCharacterFormat) {
    // Fewer than two bytes leaves no room for an encoding byte and any picture data.
    if (size < 2) return;
    const uint8_t encoding = content[0];
    // bytes and n skip the encoding byte, so every offset below counts from the byte after it.
    const uint8_t* bytes = content + 1;
    const int32_t n = size - 1;
    // The MIME type and description must end within the first 128 bytes, otherwise the frame is
    // ignored.
    const int32_t limit = n < pictureLookahead ? n : pictureLookahead;
    int32_t description;
    if (threeCharacterFormat) {
        // PIC has a three-byte image format and a picture type byte, so its description starts at
        // 4.
        description = 4;  // image format, picture type
    } else {
        int32_t mimeEnd = -1;
        // APIC's MIME type is single-byte text ending at its first zero, whatever the frame's
        // encoding.
        for (int32_t i = 0; i < limit; ++i)
            if (bytes[i] == 0) {
                mimeEnd = i + 1;
                break;
            }
        // A MIME type with no terminator within the look-ahead drops the frame.
        if (mimeEnd < 0) return;
        description = mimeEnd + 1;  // the picture type byte
    }
    // With fewer bytes than the fixed fields need, there is no description to search.
    if (description > limit) return;
    const int32_t start = descriptionEnd(bytes, description, limit, encoding);
    // start == n means the frame holds no image bytes, so nothing is taken.
    if (start < 0 || start >= n) return;
    const int32_t length = n - start;
    uint8_t* picture = static_cast<uint8_t*>(std::malloc(size_t(length)));
    if (picture == nullptr) return;
    std::memcpy(picture, bytes + start, size_t(length));
    // Each accepted picture frame replaces the previous one, so the last one in the tag is kept.
    std::free(d.picture);
    d.picture = picture;
    d.pictureSize = length;
}

// A title or artist frame: the main frame (digit 2) wins, else the lowest digit.
void takePrioritised(char*& field, uint8_t& priority, uint8_t digit, const uint8_t* content, int32_t size) {
    // Priority starts at 255. Digit 2 replaces any other digit, and once held nothing replaces it.
    // Other digits replace only a higher one, so a repeated digit keeps its first frame. Example:
    // TIT3, then TIT1 (1 replaces 3), then TIT2 (2 replaces 1).
    if (priority == 2 || (digit != 2 && digit >= priority)) return;
    // The priority moves only when the text converted, so a frame that fails leaves room for a
    // later one.
    if (char* text = id3TextToNewUtf8(content, size, true)) {
        replace(field, text);
        priority = digit;
    }
}

// Reads the whole ID3v1 tag in one view and sets walkState to 1, so the next nextTagFrame hands
// the comment out as a COMM frame.
void startId3v1(FileDecoderInternals& d) {
    const uint8_t* tag = walkView(d, d.tagOffset, d.tagSize);
    if (tag == nullptr) return;
    // A field whose first byte is zero is empty and leaves the target unchanged.
    auto field = [&](char*& target, int32_t at, int32_t extendedAt) {
        if (tag[at] == 0) return;
        // 91 holds the longest joined field of 90 bytes plus a terminator.
        char text[91];
        std::memcpy(text, tag + at, 30);
        size_t length = 30;
        if (extendedAt >= 0) {
            std::memcpy(text + 30, tag + extendedAt, 60);
            length = 90;
        }
        if (char* copy = copyText(text, length)) replace(target, copy);
    };
    // In this layout the plain tag starts 227 bytes in, so its title, artist and album sit at 230,
    // 260 and 290. Each is joined with 60 bytes from the extension, and no comment or track is
    // read.
    if (d.tagSize == 355) {
        // "TAG+" holds the next 60 bytes of each field; its "TAG" follows it.
        field(d.title, 230, 4);
        field(d.artist, 260, 64);
        field(d.album, 290, 124);
        return;
    }
    field(d.title, 3, -1);
    field(d.artist, 33, -1);
    field(d.album, 63, -1);
    // The 30 comment bytes are copied and terminated, whatever they hold.
    std::memcpy(d.commentText, tag + 97, commentCharacters);
    d.commentText[commentCharacters] = 0;
    const uint8_t* comment = tag + 97;
    // A zero at comment byte 28 followed by a nonzero byte 29 of at most 127 is read as a track
    // number.
    if (comment[28] == 0 && comment[29] >= 1 && comment[29] <= 127) d.trackNumber = comment[29];
    // commentText now holds the pending COMM frame, and walkState 1 makes nextTagFrame return it
    // once.
    d.frameData = d.commentText;
    d.frameId = packId("COMM");
    d.walkState = 1;
}

// Copies the aacFile's strings, so an absent MP4 field clears the decoder's value before QuickTime
// metadata fills the gaps.
void startMp4(FileDecoder& decoder, FileDecoderInternals& d, const aacFile& mp4) {
    auto copyOf = [](const char* text) { return text != nullptr ? copyText(text, std::strlen(text)) : nullptr; };
    replace(d.artist, copyOf(mp4.artist));
    replace(d.album, copyOf(mp4.album));
    replace(d.title, copyOf(mp4.title));
    // The genre stands in for the comment when there is no comment.
    if (const char* comment = mp4.comment != nullptr ? mp4.comment : mp4.genre) {
        // Clearing the whole buffer first leaves the copied text zero-terminated.
        std::memset(d.commentText, 0, sizeof d.commentText);
        size_t length = std::strlen(comment);
        if (length > size_t(commentCharacters)) {
            // Whole UTF-8 characters only.
            length = commentCharacters;
            while (length > 0 && (uint8_t(comment[length]) & 0xC0) == 0x80) --length;
        }
        // Example: if byte 30 is a UTF-8 continuation byte, length steps back to the start of that
        // character, so the split character is left out entirely.
        std::memcpy(d.commentText, comment, length);
        d.frameData = d.commentText;
        d.frameId = packId("COMM");
        d.walkState = 1;
    }
    // The track and tempo are copied without range checks.
    d.trackNumber = mp4.trackNumber;
    d.bpm = float(mp4.tempo);
    // Only artist, title and album still null after the MP4 copy are filled.
    decoder.fillTagsFromMetadata();
    // The cover is read only when pictures are wanted, its size is within pictureMaximum and there
    // is a source to read it from.
    if (!d.skipPictures && mp4.coverSize > 0 && uint32_t(mp4.coverSize) <= pictureMaximum && d.currentSource) {
        uint8_t* picture = static_cast<uint8_t*>(std::malloc(size_t(mp4.coverSize)));
        int32_t error = 0;
        // copyBytes moves the source's window, so restoreWindow runs whether or not the copy
        // worked.
        if (picture != nullptr && d.currentSource->copyBytes(picture, mp4.coverOffset, mp4.coverSize, &error)) {
            std::free(d.picture);
            d.picture = picture;
            d.pictureSize = mp4.coverSize;
        } else {
            std::free(picture);
        }
        restoreWindow(d);
    }
}

// Sets up the frame walk of an ID3v2 tag; false when the tag cannot be read.
bool startId3v2(FileDecoderInternals& d) {
    // Sets walkPosition and walkEnd in walk positions and resets the title and artist priorities.
    // Returns false when even the ten-byte header cannot be viewed.
    uint8_t header[14];
    const uint8_t* view = walkView(d, d.tagOffset, 10);
    if (view == nullptr) return false;
    std::memcpy(header, view, 10);
    const int32_t version = d.tagKind;
    const uint8_t flags = header[5];
    const int64_t tagLength = d.tagSize;
    int64_t base = d.tagOffset;
    // Whole-tag unsynchronisation is handled here only for versions 2 and 3; version 4 marks it
    // per frame, which frameContent handles.
    if (version <= 3 && (flags & tagUnsynchronised)) {
        // The whole tag was unsynchronised: walk a copy without the inserted zeros.
        int64_t available = tagLength;
        // When the source length is known, a tag claiming to run past it is cut to what exists.
        if (d.currentSource->length > 0 && d.tagOffset + available > d.currentSource->length)
            available = int64_t(d.currentSource->length) - d.tagOffset;
        // A copy is made only for tags of 10 bytes up to 16 MiB.
        if (available > unsyncCopyLimit || available < 10) return false;
        const uint8_t* tag = walkView(d, d.tagOffset, available);
        if (tag == nullptr) return false;
        d.tagCopy = static_cast<uint8_t*>(std::malloc(size_t(available)));
        if (d.tagCopy == nullptr) return false;
        // From here on, positions are offsets into the copy, so base becomes 0.
        d.tagCopySize = int32_t(deUnsynchronise(tag, available, d.tagCopy));
        base = 0;
    }
    // Version 2 frames have six-byte headers with three-character IDs; later versions have
    // ten-byte headers with four-character IDs.
    d.frameHeaderSize = version == 2 ? 6 : 10;
    d.frameIdLength = version == 2 ? 3 : 4;
    d.frameIdLastIndex = d.frameIdLength - 1;
    d.walkPosition = base + 10;
    if (version >= 3 && (flags & tagExtendedHeader)) {
        const uint8_t* sizeBytes = walkView(d, base + 10, 4);
        if (sizeBytes == nullptr) return false;
        int64_t extended = readId3Size(version, sizeBytes, false);
        // The extended header size is clamped to between 0 and the tag length minus 24, so a bad
        // size cannot push the walk past the tag.
        if (extended > tagLength - 24) extended = tagLength - 24;
        if (extended < 0) extended = 0;
        // For version 3 the size read does not count its own four bytes, so they are added;
        // version 4's size includes them.
        d.walkPosition += extended + (version == 3 ? 4 : 0);
    }
    // walkEnd is the last start position with room for a frame header plus one data byte. Example:
    // a tag ending at 1000 with 10-byte headers gives 989.
    d.walkEnd = tagEnd(d) - d.frameHeaderSize - 1;
    if (d.tagCopy == nullptr && d.currentSource->length > 0 &&
        int64_t(d.currentSource->length) - d.frameHeaderSize - 1 < d.walkEnd)
        d.walkEnd = int64_t(d.currentSource->length) - d.frameHeaderSize - 1;
    d.artistPriority = d.titlePriority = 255;
    d.walkState = 0;
    return true;
}

}  // namespace

// Frees every buffer the tags own and resets the walk to done (walkState 2). tagsRead is cleared,
// so the next readTags or startTagWalk walks again.
void FileDecoderInternals::clearTags() {
    std::free(artist);
    std::free(title);
    std::free(album);
    std::free(picture);
    std::free(tagCopy);
    std::free(frameScratch);
    artist = title = album = nullptr;
    picture = tagCopy = frameScratch = nullptr;
    std::memset(commentText, 0, sizeof commentText);
    frameData = nullptr;
    frameText = nullptr;
    frameTextSize = tagCopySize = frameScratchSize = 0;
    bpm = 0.0f;
    maxFrameSize = pictureSize = trackNumber = 0;
    frameId = frameSize = 0;
    savedReadOffset = 0;
    walkPosition = walkEnd = 0;
    frameHeaderSize = frameIdLength = frameIdLastIndex = 0;
    skipPictures = tagsRead = false;
    walkState = 2;
    artistPriority = titlePriority = 255;
}

// Walks at most once per open because of tagsRead. Frames that nextTagFrame would hand to a caller
// are dropped here, and only the fields it fills are kept.
void FileDecoder::readTags(bool skipPictures, int32_t maxFrameSize) {
    FileDecoderInternals& d = *internals;
    if (d.mode() != DecoderMode::Codec || d.tagsRead) return;
    startTagWalk(skipPictures, maxFrameSize);
    while (nextTagFrame() != 0) {
    }
}

// Prepares a walk that nextTagFrame then steps through. Known fields are filled as the walk passes
// them; other frames come back one at a time.
void FileDecoder::startTagWalk(bool skipPictures, int32_t maxFrameSize) {
    FileDecoderInternals& d = *internals;
    if (d.mode() != DecoderMode::Codec) return;
    d.skipPictures = skipPictures;
    d.maxFrameSize = maxFrameSize;
    // The read offset saved here is where restoreWindow puts the window back after the walk.
    d.savedReadOffset = d.currentSource != nullptr ? d.currentSource->lastOffset : 0;
    d.walkState = 2;
    d.frameData = nullptr;
    d.frameText = nullptr;
    d.frameTextSize = 0;
    d.frameId = d.frameSize = 0;
    // A copy left from an earlier walk is dropped before a new one can be made.
    std::free(d.tagCopy);
    d.tagCopy = nullptr;
    d.tagCopySize = 0;
    // Set before the checks, so a start that finds nothing still counts as read.
    d.tagsRead = true;

    // A tag under 32 bytes is treated as no ID3 tag at all.
    const bool noId3 = d.tagSize < smallestTag;
    // With formatKind 1, no ID3 tag, and a codec that is an aacFile, the MP4 atoms supply the
    // tags; any other codec falls back to QuickTime metadata.
    if (d.formatKind == 1 && d.codec != nullptr && noId3) {
        if (const auto* mp4 = dynamic_cast<const aacFile*>(d.codec)) startMp4(*this, d, *mp4);
        else fillTagsFromMetadata();
        return;
    }
    // The platform decoder's metadata: nothing on this platform.
    if (d.formatKind == 4 && d.codec != nullptr && noId3) return;
    // With no usable ID3 tag or source, QuickTime metadata is all there is, and walkState stays 2.
    if ((!d.metadataOnly && d.codec == nullptr) || noId3 || d.currentSource == nullptr) {
        fillTagsFromMetadata();
        return;
    }
    // tagKind 1 is the ID3v1 or "TAG+" layout; 2 to 4 are the ID3v2 versions and feed the frame
    // walk.
    if (d.tagKind == 1) {
        startId3v1(d);
        restoreWindow(d);
    } else if (d.tagKind >= 2 && d.tagKind <= 4) {
        // A failed start frees any partial copy and ends the walk before any frame is read.
        if (!startId3v2(d)) {
            std::free(d.tagCopy);
            d.tagCopy = nullptr;
            d.tagCopySize = 0;
            d.walkState = 2;
            fillTagsFromMetadata();
            restoreWindow(d);
        }
    }
}

// Returns the size of the next frame handed to the caller, or 0 when the walk is over. walkState 1
// means a pending comment, 0 means walking ID3v2 frames, and 2 means done.
uint32_t FileDecoder::nextTagFrame() {
    FileDecoderInternals& d = *internals;
    if (d.mode() != DecoderMode::Codec) return 0;
    if (d.walkState == 1) {
        d.walkState = 2;
        // The comment frame is 29 bytes when byte 28 is zero, as in the track-number layout,
        // otherwise 31.
        d.frameSize = d.commentText[28] == 0 ? 29 : 31;
        d.frameData = d.commentText;
        d.frameText = reinterpret_cast<const uint8_t*>(d.commentText);
        d.frameTextSize = int32_t(d.frameSize);
        d.frameId = packId("COMM");
        return d.frameSize;
    }
    if (d.walkState != 0) return 0;

    const int32_t version = d.tagKind;
    const int64_t end = tagEnd(d);
    while (d.walkPosition < d.walkEnd) {
        const uint8_t* view = walkView(d, d.walkPosition, d.frameHeaderSize);
        if (view == nullptr) break;
        uint8_t header[10];
        std::memcpy(header, view, size_t(d.frameHeaderSize));
        // The size is read from the bytes right after the frame ID in the header.
        const uint32_t size = uint32_t(readId3Size(version, header + d.frameIdLength, false));
        // A zero size marks padding, so the walk ends there.
        if (size == 0) break;
        const int64_t dataPosition = d.walkPosition + d.frameHeaderSize;
        const int64_t frameEnd = dataPosition + size;
        // A frame past the tag, or past the known end of the source, ends the walk.
        if (frameEnd > end) break;
        if (d.tagCopy == nullptr && d.currentSource->length > 0 && frameEnd > d.currentSource->length) break;
        // The position moves past the frame before any filtering, so every skipped frame is
        // stepped over.
        d.walkPosition = frameEnd;

        const uint32_t id = packId(header, d.frameIdLength);
        // Version 2 headers carry no flags.
        const uint16_t flags = version >= 3 ? uint16_t(header[8] << 8 | header[9]) : 0;
        // Compressed or encrypted frames are passed over because their content cannot be read
        // directly.
        if ((version == 3 && (flags & (v3Compressed | v3Encrypted))) ||
            (version == 4 && (flags & (v4Compressed | v4Encrypted))))
            continue;

        // The ID's last character picks the title (1–3) or artist (1–4) variant that
        // takePrioritised ranks.
        const char last = char(header[d.frameIdLastIndex]);
        const bool titleFrame = (version == 2 ? (std::memcmp(header, "TT", 2) == 0)
                                              : (std::memcmp(header, "TIT", 3) == 0)) &&
                                last >= '1' && last <= '3';
        const bool artistFrame = (version == 2 ? (std::memcmp(header, "TP", 2) == 0)
                                               : (std::memcmp(header, "TPE", 3) == 0)) &&
                                 last >= '1' && last <= '4';
        // Album frames are taken only from version 3 and later.
        const bool albumFrame = version >= 3 && id == packId("TALB");
        const bool bpmFrame = id == (version == 2 ? packId("TBP") : packId("TBPM"));
        const bool trackFrame = id == (version == 2 ? packId("TRK") : packId("TRCK"));
        const bool apicFrame = version >= 3 && id == packId("APIC");
        const bool picFrame = version == 2 && id == packId("PIC");

        bool wanted = false;
        // Each known frame type has its own size range, and title or artist frames stop being read
        // once a main frame has been taken.
        if (titleFrame) wanted = size >= 2 && size <= textMaximum && d.titlePriority != 2;
        else if (artistFrame) wanted = size >= 2 && size <= textMaximum && d.artistPriority != 2;
        else if (albumFrame) wanted = size >= 2 && size <= textMaximum;
        else if (bpmFrame) wanted = size >= 2 && size <= bpmMaximum;
        else if (trackFrame) wanted = true;
        else if (apicFrame || picFrame) wanted = !d.skipPictures && size >= pictureMinimum && size <= pictureMaximum;

        if (titleFrame || artistFrame || albumFrame || bpmFrame || trackFrame || apicFrame || picFrame) {
            // Known frames are kept internally and never reach the caller, even when their size or
            // flags make them unwanted.
            if (!wanted) continue;
            const uint8_t* data = walkView(d, dataPosition, size);
            const uint8_t* content = nullptr;
            int32_t contentSize = 0;
            // A frame that cannot be viewed or decoded is skipped, and the walk goes on.
            if (data == nullptr || !frameContent(d, data, size, flags, &content, &contentSize)) continue;
            if (titleFrame) {
                takePrioritised(d.title, d.titlePriority, uint8_t(last - '0'), content, contentSize);
            } else if (artistFrame) {
                takePrioritised(d.artist, d.artistPriority, uint8_t(last - '0'), content, contentSize);
            } else if (albumFrame) {
                if (char* text = id3TextToNewUtf8(content, contentSize, true)) replace(d.album, text);
            } else if (bpmFrame) {
                float bpm = 0.0f;
                if (parseNumberFrame(content, contentSize, &bpm) && std::isfinite(bpm)) d.bpm = bpm;
            } else if (trackFrame) {
                int32_t track = -1;
                if (parseNumberFrame(content, contentSize, &track) && track >= 0 && track < INT32_MAX)
                    d.trackNumber = track;
            } else {
                takePicture(d, content, contentSize, picFrame);
            }
            // A known frame has been used, so the walk moves on without returning.
            continue;
        }

        // Any other frame goes to the caller, whole, through the frame getters.
        if (!d.currentSource->complete && int64_t(size) > d.maxFrameSize) continue;
        const uint8_t* data = walkView(d, dataPosition, size);
        const uint8_t* content = nullptr;
        int32_t contentSize = 0;
        if (data == nullptr || !frameContent(d, data, size, flags, &content, &contentSize)) continue;
        d.frameId = id;
        d.frameSize = size;
        // frameData points at the raw frame, including any grouping or length prefix, while
        // frameText points at the decoded content. Both stay valid only until the next source read
        // or unsynchronised frame.
        d.frameData = reinterpret_cast<const char*>(data);
        d.frameText = content;
        d.frameTextSize = contentSize;
        // The returned size is the frame's size in the tag, not contentSize.
        return size;
    }
    // At the end of the walk the window goes back and QuickTime metadata fills the fields still
    // null.
    restoreWindow(d);
    fillTagsFromMetadata();
    d.walkState = 2;
    return 0;
}

// Fills only fields that are still null, so tag values always win over QuickTime metadata.
void FileDecoder::fillTagsFromMetadata() {
    FileDecoderInternals& d = *internals;
    auto fill = [](char*& field, const char* from) {
        if (field == nullptr && from != nullptr) field = copyText(from, std::strlen(from));
    };
    fill(d.artist, d.quickTimeArtist);
    fill(d.title, d.quickTimeTitle);
    fill(d.album, d.quickTimeAlbum);
}

// The frame getters return 0 or nullptr outside Codec mode.
uint32_t FileDecoder::tagFrameId() { return internals->mode() == DecoderMode::Codec ? internals->frameId : 0; }

const char* FileDecoder::tagFrameData() {
    return internals->mode() == DecoderMode::Codec ? internals->frameData : nullptr;
}

uint32_t FileDecoder::tagFrameSize() { return internals->mode() == DecoderMode::Codec ? internals->frameSize : 0; }

// Converts the current frame's content from offset on into a new UTF-8 string, which the caller
// frees as the tag fields are. An offset outside the content gives nullptr.
char* FileDecoder::tagFrameText(int32_t offset) {
    FileDecoderInternals& d = *internals;
    if (d.mode() != DecoderMode::Codec || d.frameText == nullptr || offset < 0 || offset >= d.frameTextSize)
        return nullptr;
    return id3TextToNewUtf8(d.frameText + offset, d.frameTextSize - offset, true);
}

namespace {

// With takeOwnership the field is cleared, so clearTags will not free it and the caller must free
// it. Without it, the pointer stays owned by the decoder until the next clearTags or replacement.
template <typename T>
T* handOut(FileDecoderInternals& d, T*& field, bool takeOwnership) {
    if (d.mode() != DecoderMode::Codec) return nullptr;
    T* value = field;
    if (takeOwnership) field = nullptr;
    return value;
}

}  // namespace

char* FileDecoder::artist(bool takeOwnership) { return handOut(*internals, internals->artist, takeOwnership); }
char* FileDecoder::title(bool takeOwnership) { return handOut(*internals, internals->title, takeOwnership); }
char* FileDecoder::album(bool takeOwnership) { return handOut(*internals, internals->album, takeOwnership); }

// The picture follows the same ownership rule as the text fields; pictureSize still reports its
// length after ownership has been taken.
uint8_t* FileDecoder::picture(bool takeOwnership) { return handOut(*internals, internals->picture, takeOwnership); }

int32_t FileDecoder::pictureSize() { return internals->mode() == DecoderMode::Codec ? internals->pictureSize : 0; }
int32_t FileDecoder::trackNumber() { return internals->mode() == DecoderMode::Codec ? internals->trackNumber : 0; }
float FileDecoder::bpm() { return internals->mode() == DecoderMode::Codec ? internals->bpm : 0.0f; }
// Reports the kind of tag found (1 for ID3v1, 2 to 4 for ID3v2 versions), or 0 outside Codec mode.
int32_t FileDecoder::tagKind() { return internals->mode() == DecoderMode::Codec ? internals->tagKind : 0; }

}  // namespace Quarrytone
