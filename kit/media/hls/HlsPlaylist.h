#pragma once
// HLS playlists (RFC 8216): the parse of a master or media playlist, the merge
// of a live reload into the playlist held, the segment a live stream starts at,
// the choice of the initial variant, URI resolution and attribute lists.
//
// Pure text: nothing here does I/O or reads a clock. The one exception is the
// release of a segment record, which deletes the record's local file when the
// kit created it (HlsSegment::localOwned).
//
// Safety rules of the parse:
// - the body must begin with "#EXTM3U" (after an optional UTF-8 byte order mark);
// - every URI is resolved by RFC 3986 against the playlist's own URL, and the
//   result must be http:// or https://; file:// is taken only from a playlist
//   that was itself read from a file:// URL. A refused segment or key URI marks
//   the segment `refused` (the downloader counts it as a failure and never asks
//   for it); a refused variant keeps a null uri (it counts as not loaded);
// - durations must be finite, above 0 and at most 86,400 s; sequence numbers are
//   64-bit (up to 2^63 - 1) and rise by one from EXT-X-MEDIA-SEQUENCE, which
//   counts only before the first segment; byte ranges are 64-bit.

#include <cstddef>
#include <cstdint>

namespace Quarrytone {

// What a segment carries.
enum HlsCodecKind : uint32_t {
    HlsCodecMp3 = 0,
    HlsCodecAac = 1,
    HlsCodecAacSbr = 2,  // AAC whose frames carry SBR: twice the coded rate
};

// A playlist's type.
enum HlsPlaylistType : int32_t {
    HlsOnDemand = 0,
    HlsEvent = 1,
    HlsLive = 2,  // until a tag says otherwise
};

// A segment duration above this is ignored like a non-positive one.
inline constexpr double kHlsMaxSegmentSeconds = 86400.0;
// Attribute lists keep at most this many pairs.
inline constexpr int kHlsMaxAttributes = 32;

struct HlsSegment {
    char* uri = nullptr;        // absolute; null when the URI was refused
    char* keyUri = nullptr;     // absolute URI of the AES-128 key; null: clear
    char* iv = nullptr;         // the key tag's IV text, or null
    char* localPath = nullptr;  // the committed local file; null until downloaded
    // Byte offsets of the frames, relative to dataOffset, closed by one entry
    // holding dataSize; null until downloaded.
    int32_t* frameOffsets = nullptr;
    double duration = 0;
    double start = 0;  // playlist time, seconds; continuous over live reloads
    double end = 0;    // start + duration
    int64_t byteLength = 0;  // 0: the whole resource (no Range header)
    int64_t byteOffset = 0;
    int32_t dataSize = 0;    // audio bytes in the local file
    int32_t dataOffset = 0;  // where the audio starts in the local file (after an ID3 tag)
    int32_t frameCount = 0;
    int32_t sampleRate = 48000;
    int32_t spf48 = 0;  // output frames per coded frame at 48000 Hz; 0 until downloaded
    int64_t mediaSequence = 0;
    uint32_t codecKind = HlsCodecAac;
    bool expired = false;     // before the live start or out of the live window: never fetched
    bool refused = false;     // its URI or its key's URI was refused: never requested
    bool localOwned = false;  // localPath is the kit's own file, deleted with the record
};

// Frees what the record owns, deletes its local file when the kit owns it, and
// leaves an empty record.
void hlsReleaseSegment(HlsSegment& segment);

struct HlsVariant {
    char* uri = nullptr;           // the media playlist; null when refused
    char* codecsOrName = nullptr;  // CODECS of a variant stream, NAME of a rendition
    char* language = nullptr;      // LANGUAGE of a rendition
    char* group = nullptr;         // AUDIO of a variant stream, GROUP-ID of a rendition
    int32_t bandwidth = 0;         // AVERAGE-BANDWIDTH, else BANDWIDTH; 0 for a rendition
    bool isDefault = false;        // a rendition with DEFAULT=YES
    bool audioOnly = false;        // CODECS names one codec, beginning with "mp4a"
};

// A growable list of segment records that a merge removed (see
// HlsPlaylist::merge). The destructor releases whatever is still in it.
struct HlsSegmentList {
    HlsSegmentList() = default;
    ~HlsSegmentList();
    HlsSegmentList(const HlsSegmentList&) = delete;
    HlsSegmentList& operator=(const HlsSegmentList&) = delete;

    // Room for `more` further records. False when memory runs out.
    bool reserve(int more);
    // Moves the record in (leaving it empty). False when memory runs out.
    bool append(HlsSegment& segment);
    // Releases record i and removes it (the last one takes its place).
    void releaseAt(int i);

    HlsSegment* items = nullptr;
    int count = 0;
    int capacity = 0;
};

class HlsPlaylist {
public:
    ~HlsPlaylist();
    HlsPlaylist(const HlsPlaylist&) = delete;
    HlsPlaylist& operator=(const HlsPlaylist&) = delete;

    // Parses `length` bytes of `text` (read, never written) as the playlist at
    // `url`, the base of its relative URIs. Null when the text is not a playlist
    // (no "#EXTM3U" first line). Running out of memory for the URL copy or the
    // initial arrays ends the process; later it ends the parse, keeping what was
    // parsed so far.
    static HlsPlaylist* parse(const char* url, const char* text, size_t length);

    // Merges a reload of this playlist:
    // - a reload whose last sequence number lies below this playlist's first one
    //   is a restarted stream: every held segment is removed and all of newer's
    //   are appended (*restarted is set);
    // - otherwise held segments below newer's first sequence number expire, the
    //   expired ones at the front are removed (none when all are expired), and
    //   newer's segments numbered above the last held one are appended.
    // Appended records are moved out of `newer`; each starts at the held end,
    // and totalDuration becomes the last end minus the first start. Removed
    // records move to `retired` (null: released at once); when `retired` cannot
    // take them, none is removed. ENDLIST and the target duration carry over.
    // Returns the number of records removed from the front.
    int merge(HlsPlaylist& newer, HlsSegmentList* retired, bool* restarted = nullptr);

    // The index at which a live stream starts, `offset` seconds before the end
    // of the last segment: the highest index whose start is at or before that
    // time; 0 for a negative offset, an empty playlist or a time at or before
    // the first start.
    int liveStartIndex(int8_t offset) const;

    // The index of the segment numbered `sequence`, or -1.
    int indexOfSequence(int64_t sequence) const;

    char* url = nullptr;
    HlsSegment* segments = nullptr;
    HlsVariant* variants = nullptr;
    double totalDuration = 0;   // last end - first start, seconds
    double targetDuration = 0;  // EXT-X-TARGETDURATION; 0 when absent
    int32_t segmentCount = 0;
    int32_t variantCount = 0;
    int32_t chosenVariant = 0;  // the best-scored variant after sorting
    int64_t mediaSequence = 0;  // of the first segment
    int32_t type = HlsLive;     // HlsPlaylistType
    int32_t segmentCapacity = 0;
    int32_t variantCapacity = 0;
    bool endList = false;  // EXT-X-ENDLIST seen: the stream ends after its last segment

private:
    HlsPlaylist() = default;
    bool growSegments();
    bool growVariants();
    friend class HlsPlaylistParser;
};

// Resolves `reference` against `base` (RFC 3986 section 5.2). Null when the
// result is refused (not http:// or https://, nor file:// from a file:// base)
// or memory runs out. The caller frees the result.
char* hlsResolveUri(const char* base, const char* reference);

enum class HlsUriResult {
    Ok,
    Refused,
    OutOfMemory,
};
// The same for the first `length` bytes of `reference`, into *resolved.
HlsUriResult hlsResolveUriChecked(const char* base, const char* reference, size_t length, char** resolved);

// One NAME=VALUE pair of an attribute list; both point into the text.
struct HlsAttribute {
    const char* name = nullptr;
    size_t nameLength = 0;
    const char* value = nullptr;
    size_t valueLength = 0;

    // The name matched without case by its first length(prefix) characters.
    bool named(const char* prefix) const;
};

// Splits the attribute list in text[start, length) into at most
// kHlsMaxAttributes pairs and returns their count. A name runs to the next '='
// (leading spaces dropped). A value in double quotes runs to the next quote, or
// to the end of the text when there is none, and the rest up to the next comma
// is skipped; any other value runs to the next comma.
int hlsParseAttributes(const char* text, size_t length, size_t start, HlsAttribute* attributes);

}  // namespace Quarrytone
