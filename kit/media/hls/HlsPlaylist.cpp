/*
 * Turns HLS playlist text into an HlsPlaylist: its segments, with durations, running start and end
 * times, media sequence numbers, byte ranges and keys, and its variants, both stream entries and
 * audio renditions. parse copies the text, joins continued lines, strips carriage returns and
 * passes each line to an HlsPlaylistParser. The parser holds tag state (a duration, a range, the
 * key in force, a stream entry) until the URI line that uses it, then finish picks one variant.
 * Records own malloc'd strings, and ownership moves by a bitwise copy followed by resetting the
 * source. merge folds a reloaded live playlist into the held one and hands dropped records to a
 * retired list.
 */
#include "kit/media/hls/HlsPlaylist.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/media/network/httpParse.h"

namespace Quarrytone {

namespace {

// Initial and growth sizes of the record arrays, counted in records: segments grow 32 at a time,
// variants 16.
constexpr int kInitialCapacity = 16;
constexpr int kSegmentGrowth = 32;
constexpr int kVariantGrowth = 16;
// Byte ranges beyond this are ignored, so that offset + length always fits.
constexpr int64_t kMaxRangeValue = int64_t(1) << 62;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` (of `length` bytes) begins with `prefix`, without case.
bool beginsNoCase(const char* text, size_t length, const char* prefix) {
    // Matches only as many bytes as the prefix has, so an empty prefix always matches and a text
    // shorter than the prefix never does.
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i)
        if (i >= length || lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
    return true;
}

char* copySpan(const char* text, size_t length) {
    // Always NUL-terminates, so a zero length gives an empty string.
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    if (length > 0) std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A decimal integer after optional blanks, up to the first non-digit: 0 to
// `maximum`. False without a digit or above the maximum.
bool parseDecimal(const char* text, size_t length, int64_t maximum, int64_t* value) {
    size_t i = 0;
    while (i < length && isBlank(text[i])) ++i;
    if (i >= length || text[i] < '0' || text[i] > '9') return false;
    int64_t number = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Checks for overflow before multiplying. With maximum 100, "100" passes: after 10, the
        // check is 10 > (100 - 0) / 10, which fails, so the result is 100. "101" is refused,
        // because 10 > (100 - 1) / 10 = 9.
        if (number > (maximum - digit) / 10) return false;
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

// A decimal floating-point number after optional blanks and '+', in the C
// locale whatever the process's locale is.
bool parseNumber(const char* text, size_t length, double* value) {
    size_t i = 0;
    while (i < length && isBlank(text[i])) ++i;
    // std::from_chars does not take a leading '+', so it is skipped here. Any text after the
    // number is ignored.
    if (i < length && text[i] == '+') ++i;
    double number = 0;
    // from_chars also reads "inf" and "nan"; callers filter these out through usableDuration.
    const auto result = std::from_chars(text + i, text + length, number, std::chars_format::general);
    if (result.ec != std::errc()) return false;
    *value = number;
    return true;
}

// A segment duration the playlist may use.
bool usableDuration(double seconds) { return std::isfinite(seconds) && seconds > 0 && seconds <= kHlsMaxSegmentSeconds; }

// Frees the owned strings and resets the record, so calling it twice, or on an empty record, does
// nothing more.
void freeVariant(HlsVariant& variant) {
    std::free(variant.uri);
    std::free(variant.codecsOrName);
    std::free(variant.language);
    std::free(variant.group);
    variant = HlsVariant{};
}

bool schemeIs(const char* url, const char* scheme) {
    const size_t length = std::strlen(scheme);
    return url != nullptr && beginsNoCase(url, std::strlen(url), scheme) && std::strncmp(url + length, "://", 3) == 0;
}

}  // namespace

// ---------------------------------------------------------------- records

void hlsReleaseSegment(HlsSegment& segment) {
    // Frees each owned string. The reset at the end makes a second release harmless.
    std::free(segment.uri);
    std::free(segment.keyUri);
    std::free(segment.iv);
    std::free(segment.frameOffsets);
    // Deletes the downloaded file only when the record owns it; a local file it points to is left
    // alone.
    if (segment.localPath != nullptr && segment.localOwned) ::unlink(segment.localPath);
    std::free(segment.localPath);
    segment = HlsSegment{};
}

HlsSegmentList::~HlsSegmentList() {
    // Only the first count slots hold records; slots beyond count are never released.
    for (int i = 0; i < count; ++i) hlsReleaseSegment(items[i]);
    std::free(items);
}

bool HlsSegmentList::reserve(int more) {
    // Grows to exactly count + more, not by a step, so each reserve that cannot be met from spare
    // room reallocates.
    if (more <= capacity - count) return true;
    const int64_t wanted = int64_t(count) + more;
    // Keeps the byte size of the array within INT32_MAX.
    if (wanted > INT32_MAX / int64_t(sizeof(HlsSegment))) return false;
    auto* larger = static_cast<HlsSegment*>(std::realloc(items, size_t(wanted) * sizeof(HlsSegment)));
    if (larger == nullptr) return false;
    items = larger;
    capacity = int(wanted);
    return true;
}

bool HlsSegmentList::append(HlsSegment& segment) {
    if (!reserve(1)) return false;
    // A bitwise move: the list takes over the record's strings, and the caller's copy is reset so
    // they are not freed twice.
    std::memcpy(static_cast<void*>(&items[count++]), &segment, sizeof segment);
    segment = HlsSegment{};
    return true;
}

void HlsSegmentList::releaseAt(int i) {
    if (i < 0 || i >= count) return;
    hlsReleaseSegment(items[i]);
    --count;
    // Fills the hole with the last record, so removal is constant time but does not keep order.
    // Callers that release while walking must go from the end.
    if (i != count) std::memcpy(static_cast<void*>(&items[i]), &items[count], sizeof(HlsSegment));
}

// ---------------------------------------------------------------- URIs and attributes

HlsUriResult hlsResolveUriChecked(const char* base, const char* reference, size_t length, char** resolved) {
    *resolved = nullptr;
    TextBuffer target;
    // An empty TextBuffer whose allocation failed shows up as a null text.
    if (target.text == nullptr) return HlsUriResult::OutOfMemory;
    if (!resolveReference(base, reference, length, target, true)) return HlsUriResult::Refused;
    // Only http and https targets are accepted, plus file targets when the base is itself a file
    // URL. This lets a local playlist name local segments, while a web playlist cannot reach the
    // local disk.
    const bool web = schemeIs(target.text, "http") || schemeIs(target.text, "https");
    const bool local = schemeIs(target.text, "file") && schemeIs(base, "file");
    if (!web && !local) return HlsUriResult::Refused;
    *resolved = copySpan(target.text, target.used);
    return *resolved != nullptr ? HlsUriResult::Ok : HlsUriResult::OutOfMemory;
}

// Folds Refused and OutOfMemory together: either gives null.
char* hlsResolveUri(const char* base, const char* reference) {
    if (reference == nullptr) return nullptr;
    char* resolved = nullptr;
    hlsResolveUriChecked(base, reference, std::strlen(reference), &resolved);
    return resolved;
}

// Compares by prefix, so a name that begins with `prefix` but runs longer still matches.
bool HlsAttribute::named(const char* prefix) const { return beginsNoCase(name, nameLength, prefix); }

// Splits NAME=VALUE pairs starting at `start` into `attributes`, which must have room for
// kHlsMaxAttributes. Names and values point into `text` and are not copied.
int hlsParseAttributes(const char* text, size_t length, size_t start, HlsAttribute* attributes) {
    int count = 0;
    size_t at = start;
    while (at < length && count < kHlsMaxAttributes) {
        const auto* equals = static_cast<const char*>(std::memchr(text + at, '=', length - at));
        if (equals == nullptr) break;
        size_t nameStart = at;
        while (nameStart < length && isBlank(text[nameStart])) ++nameStart;
        const size_t nameEnd = size_t(equals - text);
        HlsAttribute& attribute = attributes[count++];
        attribute.name = text + nameStart;
        attribute.nameLength = nameEnd > nameStart ? nameEnd - nameStart : 0;
        size_t valueStart = nameEnd + 1;
        // A quoted value runs to the closing quote and may contain commas. An unclosed quote runs
        // to the end of the text.
        if (valueStart < length && text[valueStart] == '"') {
            ++valueStart;
            const auto* quote = static_cast<const char*>(std::memchr(text + valueStart, '"', length - valueStart));
            const size_t valueEnd = quote != nullptr ? size_t(quote - text) : length;
            attribute.value = text + valueStart;
            attribute.valueLength = valueEnd - valueStart;
            const size_t after = valueEnd < length ? valueEnd + 1 : length;
            const auto* comma = static_cast<const char*>(std::memchr(text + after, ',', length - after));
            // Text between the closing quote and the next comma is dropped.
            at = comma != nullptr ? size_t(comma - text) + 1 : length;
        } else {
            const auto* comma = static_cast<const char*>(std::memchr(text + valueStart, ',', length - valueStart));
            const size_t valueEnd = comma != nullptr ? size_t(comma - text) : length;
            attribute.value = text + valueStart;
            attribute.valueLength = valueEnd >= valueStart ? valueEnd - valueStart : 0;
            at = comma != nullptr ? valueEnd + 1 : length;
        }
    }
    return count;
}

// ---------------------------------------------------------------- the parse

class HlsPlaylistParser {
public:
    explicit HlsPlaylistParser(HlsPlaylist& playlist) : list(playlist) {}
    // Frees only the state that no segment or variant took over: the key in force and a stream
    // entry that never got its URI line.
    ~HlsPlaylistParser() {
        std::free(keyUri);
        std::free(iv);
        freeVariant(pendingVariant);
    }

    // Handles one line (without its line ending); `fullLength` counts a removed
    // carriage return. False ends the parse (memory ran out).
    bool line(const char* text, size_t length, size_t fullLength);
    void finish();

private:
    bool uriLine(const char* text, size_t length);
    bool extinf(const char* text, size_t length, size_t fullLength);
    void byteRange(const char* text, size_t length);
    bool key(const char* text, size_t length);
    bool rendition(const char* text, size_t length);
    bool streamInf(const char* text, size_t length);
    bool addVariant(HlsVariant& variant);

    HlsPlaylist& list;
    // The duration tag waiting for its URI line.
    bool segmentExpected = false;
    // Kept after a failed #EXTINF so that the record reflects the last parse attempt. Only
    // segmentExpected decides whether the next URI line becomes a segment.
    double pendingDuration = 0;
    // The byte range waiting for the next segment URI.
    bool rangePending = false;
    bool rangeHasOffset = false;
    int64_t rangeLength = 0;
    int64_t rangeOffset = 0;
    // The key in force: its resolved URI (null: clear), refusal and IV text.
    char* keyUri = nullptr;
    bool keyRefused = false;
    char* iv = nullptr;
    // The stream tag waiting for its URI line.
    bool variantExpected = false;
    HlsVariant pendingVariant;
};

bool HlsPlaylist::growSegments() {
    // Grows while fewer than two free slots remain, so segments[segmentCount] always exists for
    // the caller to fill.
    if (segmentCount + 1 < segmentCapacity) return true;
    if (segmentCapacity > INT32_MAX / int32_t(sizeof(HlsSegment)) - kSegmentGrowth) return false;
    const int capacity = segmentCapacity + kSegmentGrowth;
    auto* larger = static_cast<HlsSegment*>(std::realloc(segments, size_t(capacity) * sizeof(HlsSegment)));
    if (larger == nullptr) return false;
    // New slots are value-initialized, so each unused slot holds an empty record.
    for (int i = segmentCapacity; i < capacity; ++i) new (&larger[i]) HlsSegment();
    segments = larger;
    segmentCapacity = capacity;
    return true;
}

bool HlsPlaylist::growVariants() {
    // Unlike growSegments, this grows only when the array is full.
    if (variantCount < variantCapacity) return true;
    if (variantCapacity > INT32_MAX / int32_t(sizeof(HlsVariant)) - kVariantGrowth) return false;
    const int capacity = variantCapacity + kVariantGrowth;
    auto* larger = static_cast<HlsVariant*>(std::realloc(variants, size_t(capacity) * sizeof(HlsVariant)));
    if (larger == nullptr) return false;
    for (int i = variantCapacity; i < capacity; ++i) new (&larger[i]) HlsVariant();
    variants = larger;
    variantCapacity = capacity;
    return true;
}

bool HlsPlaylistParser::line(const char* text, size_t length, size_t fullLength) {
    // Blanks around a URI line are not part of it; a line of blanks is empty.
    size_t begin = 0, end = length;
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // Empty and all-blank lines are skipped. Any line not starting with '#' after its blanks is a
    // URI line.
    if (begin == end) return true;
    if (text[begin] != '#') return uriLine(text + begin, end - begin);

    struct Tag {
        const char* prefix;
        size_t minimum;
    };
    // The minimum is compared with fullLength, which counts a removed carriage return. Each tag
    // that carries a value needs at least one byte past its prefix; #EXT-X-ENDLIST needs only its
    // own 14 bytes.
    auto is = [&](const Tag& tag) { return fullLength >= tag.minimum && beginsNoCase(text, length, tag.prefix); };
    if (is({"#EXTINF:", 9})) return extinf(text, length, fullLength);
    if (is({"#EXT-X-ENDLIST", 14})) {
        list.type = HlsOnDemand;
        list.endList = true;
    } else if (is({"#EXT-X-PLAYLIST-TYPE:", 22})) {
        // 21 is the length of "#EXT-X-PLAYLIST-TYPE:". Unknown values leave the type unchanged.
        const char* value = text + 21;
        const size_t left = length - 21;
        if (left >= 3 && beginsNoCase(value, left, "VOD"))
            list.type = HlsOnDemand;
        else if (left >= 5 && beginsNoCase(value, left, "EVENT"))
            list.type = HlsEvent;
    } else if (is({"#EXT-X-MEDIA-SEQUENCE:", 23})) {
        // Only before the first segment (RFC 8216 4.3.3.2): later ones would
        // number the segments out of order.
        int64_t sequence = 0;
        if (list.segmentCount == 0 && parseDecimal(text + 22, length - 22, INT64_MAX, &sequence))
            list.mediaSequence = sequence;
    } else if (is({"#EXT-X-TARGETDURATION:", 23})) {
        double seconds = 0;
        // A target duration that is not finite, not positive, or above kHlsMaxSegmentSeconds keeps
        // the previous value.
        if (parseNumber(text + 22, length - 22, &seconds) && usableDuration(seconds)) list.targetDuration = seconds;
    } else if (is({"#EXT-X-BYTERANGE:", 18})) {
        byteRange(text + 17, length - 17);
    } else if (is({"#EXT-X-KEY:", 12})) {
        return key(text, length);
    } else if (is({"#EXT-X-MEDIA:TYPE=AUDIO", 24})) {
        return rendition(text, length);
    } else if (is({"#EXT-X-STREAM-INF:", 19})) {
        return streamInf(text, length);
    }
    return true;
}

bool HlsPlaylistParser::extinf(const char* text, size_t length, size_t fullLength) {
    constexpr size_t kPrefix = 8;
    const auto* comma = static_cast<const char*>(std::memchr(text + kPrefix, ',', length - kPrefix));
    const size_t numberEnd = comma != nullptr ? size_t(comma - text) : length;
    // The number must end within the first 64 bytes of the line. For example, "#EXTINF:10.0," ends
    // at byte 12. Without a comma, the whole line must be shorter than 64 bytes.
    const bool inReach = comma != nullptr ? numberEnd < 64 : fullLength < 64;
    double seconds = 0;
    // A refused duration clears segmentExpected, so the next URI line is skipped instead of
    // becoming a segment without a length.
    segmentExpected = inReach && parseNumber(text + kPrefix, numberEnd - kPrefix, &seconds) && usableDuration(seconds);
    pendingDuration = seconds;
    // A duration tag cancels a pending stream entry: the next URI line is a segment.
    if (segmentExpected) variantExpected = false;
    return true;
}

void HlsPlaylistParser::byteRange(const char* text, size_t length) {
    const auto* at = static_cast<const char*>(std::memchr(text, '@', length));
    const size_t lengthEnd = at != nullptr ? size_t(at - text) : length;
    int64_t value = 0;
    // "1000@500" gives length 1000 and offset 500. A length of zero or one above 2^62 drops the
    // whole tag, along with any earlier range that was still pending.
    if (!parseDecimal(text, lengthEnd, kMaxRangeValue, &value) || value <= 0) return;
    rangePending = true;
    rangeLength = value;
    rangeHasOffset = false;
    int64_t offset = 0;
    // Without a usable "@offset", uriLine places the range right after the previous one.
    if (at != nullptr && parseDecimal(at + 1, length - lengthEnd - 1, kMaxRangeValue, &offset)) {
        rangeHasOffset = true;
        rangeOffset = offset;
    }
}

bool HlsPlaylistParser::key(const char* text, size_t length) {
    HlsAttribute attributes[kHlsMaxAttributes];
    // 11 is the length of "#EXT-X-KEY:".
    const int count = hlsParseAttributes(text, length, 11, attributes);
    const HlsAttribute* uri = nullptr;
    const HlsAttribute* ivText = nullptr;
    for (int i = 0; i < count; ++i) {
        if (uri == nullptr && attributes[i].named("URI")) uri = &attributes[i];
        if (ivText == nullptr && attributes[i].named("IV")) ivText = &attributes[i];
    }
    // Each KEY tag replaces the key in force. A tag without a URI leaves segments unencrypted from
    // here on.
    std::free(keyUri);
    std::free(iv);
    keyUri = iv = nullptr;
    keyRefused = false;
    if (uri != nullptr) {
        const HlsUriResult result = hlsResolveUriChecked(list.url, uri->value, uri->valueLength, &keyUri);
        if (result == HlsUriResult::OutOfMemory) return false;
        // A refused key URI marks every following segment as refused until the next KEY tag.
        keyRefused = result == HlsUriResult::Refused;
    }
    if (ivText != nullptr && (iv = copySpan(ivText->value, ivText->valueLength)) == nullptr) return false;
    return true;
}

bool HlsPlaylistParser::addVariant(HlsVariant& variant) {
    if (!list.growVariants()) {
        freeVariant(variant);
        return false;
    }
    // A bitwise handover of the strings; the source is reset so they are owned once.
    list.variants[list.variantCount++] = variant;
    variant = HlsVariant{};
    return true;
}

bool HlsPlaylistParser::rendition(const char* text, size_t length) {
    HlsAttribute attributes[kHlsMaxAttributes];
    // Attributes are read from byte 24, one past the matched "#EXT-X-MEDIA:TYPE=AUDIO".
    const int count = hlsParseAttributes(text, length, 24, attributes);
    const HlsAttribute* uri = nullptr;
    for (int i = 0; i < count; ++i)
        if (uri == nullptr && attributes[i].named("URI")) uri = &attributes[i];
    // A rendition without a URI adds no variant. A refused URI still adds one, with a null uri.
    if (uri == nullptr) return true;
    HlsVariant variant;
    if (hlsResolveUriChecked(list.url, uri->value, uri->valueLength, &variant.uri) == HlsUriResult::OutOfMemory)
        return false;
    bool ok = true;
    // The first occurrence of each attribute wins. After a failed copy, the remaining copies are
    // skipped and the whole variant is freed.
    auto copyInto = [&](char** field, const HlsAttribute& attribute) {
        if (*field == nullptr && ok) ok = (*field = copySpan(attribute.value, attribute.valueLength)) != nullptr;
    };
    for (int i = 0; i < count; ++i) {
        const HlsAttribute& a = attributes[i];
        if (a.named("NAME")) copyInto(&variant.codecsOrName, a);
        else if (a.named("LANGUAGE")) copyInto(&variant.language, a);
        else if (a.named("GROUP-ID")) copyInto(&variant.group, a);
        else if (a.named("DEFAULT")) variant.isDefault = beginsNoCase(a.value, a.valueLength, "YES");
    }
    if (!ok) {
        freeVariant(variant);
        return false;
    }
    return addVariant(variant);
}

bool HlsPlaylistParser::streamInf(const char* text, size_t length) {
    HlsAttribute attributes[kHlsMaxAttributes];
    const int count = hlsParseAttributes(text, length, 18, attributes);
    // A stream tag that never got its URI line is replaced by this one.
    freeVariant(pendingVariant);
    int64_t bandwidth = 0, average = 0;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        const HlsAttribute& a = attributes[i];
        int64_t value = 0;
        if (a.named("AVERAGE-BANDWIDTH")) {
            // Capped at INT32_MAX - 1 so that the int32_t bandwidth below always fits.
            // AVERAGE-BANDWIDTH wins over BANDWIDTH when both are usable.
            if (parseDecimal(a.value, a.valueLength, INT32_MAX - 1, &value) && value > 0) average = value;
        } else if (a.named("BANDWIDTH")) {
            if (parseDecimal(a.value, a.valueLength, INT32_MAX - 1, &value) && value > 0) bandwidth = value;
        } else if (a.named("CODECS") && pendingVariant.codecsOrName == nullptr) {
            ok = (pendingVariant.codecsOrName = copySpan(a.value, a.valueLength)) != nullptr;
        } else if (a.named("AUDIO") && pendingVariant.group == nullptr) {
            ok = (pendingVariant.group = copySpan(a.value, a.valueLength)) != nullptr;
        }
    }
    if (!ok) return false;
    const char* codecs = pendingVariant.codecsOrName;
    // Audio-only means a single codec that starts with "mp4a": "mp4a.40.2" qualifies, but
    // "mp4a.40.2,avc1.4d401f" does not.
    pendingVariant.audioOnly = codecs != nullptr && beginsNoCase(codecs, std::strlen(codecs), "mp4a") &&
                               std::strchr(codecs + 4, ',') == nullptr;
    pendingVariant.bandwidth = int32_t(average > 0 ? average : bandwidth);
    // The next URI line completes this entry. A later #EXTINF with a usable duration cancels it.
    variantExpected = true;
    segmentExpected = false;
    return true;
}

bool HlsPlaylistParser::uriLine(const char* text, size_t length) {
    // A byte range applies only to the next URI line, whether or not that line becomes a segment.
    const bool hadRange = rangePending;
    rangePending = false;
    if (variantExpected) {
        variantExpected = false;
        // A refused stream URI still adds the variant, with a null uri; only running out of memory
        // ends the parse.
        if (hlsResolveUriChecked(list.url, text, length, &pendingVariant.uri) == HlsUriResult::OutOfMemory) {
            freeVariant(pendingVariant);
            return false;
        }
        return addVariant(pendingVariant);
    }
    // URI lines without a pending duration or stream tag are ignored.
    if (!segmentExpected) return true;
    segmentExpected = false;

    const int64_t sequence = list.mediaSequence;
    // Stops numbering before mediaSequence + segmentCount would pass INT64_MAX. The segment is
    // skipped, not failed.
    if (list.segmentCount > INT64_MAX - sequence) return true;  // numbers past 2^63 - 1
    if (!list.growSegments()) return false;
    HlsSegment segment;
    const HlsUriResult result = hlsResolveUriChecked(list.url, text, length, &segment.uri);
    if (result == HlsUriResult::OutOfMemory) return false;
    // A segment is refused if its own URI or its key's URI is not allowed. It is still kept, so
    // numbering and timing continue past it.
    segment.refused = result == HlsUriResult::Refused || keyRefused;
    // Each segment gets its own copies of the key URI and IV, because the parser's copies change
    // with the next KEY tag.
    if ((keyUri != nullptr && (segment.keyUri = copySpan(keyUri, std::strlen(keyUri))) == nullptr) ||
        (iv != nullptr && (segment.iv = copySpan(iv, std::strlen(iv))) == nullptr)) {
        hlsReleaseSegment(segment);
        return false;
    }
    if (hadRange) {
        segment.byteLength = rangeLength;
        if (rangeHasOffset) {
            segment.byteOffset = rangeOffset;
        } else if (list.segmentCount > 0) {
            // Without an offset a range follows the previous one, when that was
            // a range of the same resource.
            const HlsSegment& previous = list.segments[list.segmentCount - 1];
            // Example: a previous range of 1000@500 on the same URI puts this one at offset 1500.
            // The result is capped at kMaxRangeValue.
            if (previous.byteLength > 0 && previous.uri != nullptr && segment.uri != nullptr &&
                std::strcmp(previous.uri, segment.uri) == 0)
                segment.byteOffset = std::min(previous.byteOffset + previous.byteLength, kMaxRangeValue);
        }
    }
    segment.duration = pendingDuration;
    // Times add up from zero. Durations 6 and 4 give segments at 0-6 and 6-10, and totalDuration
    // becomes 10.
    segment.start = list.totalDuration;
    segment.end = segment.start + segment.duration;
    // Numbers count on from #EXT-X-MEDIA-SEQUENCE, which is read only before the first segment.
    segment.mediaSequence = sequence + list.segmentCount;
    list.totalDuration = segment.end;
    list.segments[list.segmentCount++] = segment;
    return true;
}

void HlsPlaylistParser::finish() {
    if (list.variantCount == 0) return;
    // Sorts by bandwidth, highest first. The stable sort keeps playlist order among equal
    // bandwidths.
    std::stable_sort(list.variants, list.variants + list.variantCount,
                     [](const HlsVariant& a, const HlsVariant& b) { return a.bandwidth > b.bandwidth; });
    const float top = float(list.variants[0].bandwidth);
    int best = 0, bestScore = 0;
    for (int i = 0; i < list.variantCount; ++i) {
        const HlsVariant& v = list.variants[i];
        // Score: 10 for DEFAULT=YES, 15 for audio-only, and up to 5 in proportion to the top
        // bandwidth. Example: with a top of 256000, an audio-only 128000 entry scores 15 +
        // int(2.5) = 17, which beats the top entry's 5. Ties keep the earlier, higher-bandwidth
        // entry. When every score is 0, entry 0 is chosen.
        int score = (v.isDefault ? 10 : 0) + (v.audioOnly ? 15 : 0);
        if (v.bandwidth > 0) score += int(5.0f * float(v.bandwidth) / top);
        if (score > bestScore) {
            bestScore = score;
            best = i;
        }
    }
    list.chosenVariant = best;
}

HlsPlaylist* HlsPlaylist::parse(const char* url, const char* text, size_t length) {
    if (text == nullptr) return nullptr;
    // The first line must be "#EXTM3U", after an optional byte order mark.
    size_t at = 0;
    // Skips a UTF-8 byte order mark.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) at = 3;
    if (!beginsNoCase(text + at, length - at, "#EXTM3U")) return nullptr;
    // Only blanks and a carriage return may follow "#EXTM3U" on its line.
    for (size_t i = at + 7; i < length && text[i] != '\n'; ++i)
        if (!isBlank(text[i]) && text[i] != '\r') return nullptr;

    // A failed allocation of the playlist, its URL or its first arrays is fatal.
    auto* list = new HlsPlaylist;
    list->url = copySpan(url != nullptr ? url : "", url != nullptr ? std::strlen(url) : 0);
    list->segments = static_cast<HlsSegment*>(std::malloc(kInitialCapacity * sizeof(HlsSegment)));
    list->variants = static_cast<HlsVariant*>(std::malloc(kInitialCapacity * sizeof(HlsVariant)));
    // A writable copy of the text, because continuations are blanked and line ends are overwritten
    // with NUL.
    char* lines = static_cast<char*>(std::malloc(length + 1));
    if (list->url == nullptr || list->segments == nullptr || list->variants == nullptr || lines == nullptr)
        std::abort();
    for (int i = 0; i < kInitialCapacity; ++i) {
        new (&list->segments[i]) HlsSegment();
        new (&list->variants[i]) HlsVariant();
    }
    list->segmentCapacity = list->variantCapacity = kInitialCapacity;
    if (length > 0) std::memcpy(lines, text, length);
    lines[length] = '\0';

    HlsPlaylistParser parser(*list);
    size_t begin = at;
    while (begin < length) {
        // A line feed after a backslash (and a carriage return) continues the
        // line: the three become blanks.
        size_t feed = begin;
        // Joins lines ending in a backslash, with or without a carriage return. The backslash,
        // carriage return and line feed become blanks, so "a\\\nb" reads as "a  b".
        for (;;) {
            const auto* found = static_cast<char*>(std::memchr(lines + feed, '\n', length - feed));
            feed = found != nullptr ? size_t(found - lines) : length;
            if (feed == length) break;
            if (feed > begin && lines[feed - 1] == '\\') {
                lines[feed - 1] = lines[feed] = ' ';
            } else if (feed > begin + 1 && lines[feed - 1] == '\r' && lines[feed - 2] == '\\') {
                lines[feed - 2] = lines[feed - 1] = lines[feed] = ' ';
            } else {
                break;
            }
            ++feed;
        }
        // fullLength includes a trailing carriage return, which the tag minimums in line() count.
        const size_t fullLength = feed - begin;
        size_t lineLength = fullLength;
        if (lineLength > 0 && lines[begin + lineLength - 1] == '\r') --lineLength;
        lines[begin + lineLength] = '\0';
        // When a line runs out of memory, the lines parsed so far are kept and the partial
        // playlist is still returned.
        if (lineLength > 0 && !parser.line(lines + begin, lineLength, fullLength)) break;
        begin = feed + 1;
    }
    // Runs even after an early stop, so chosenVariant always refers to an existing entry when any
    // exist.
    parser.finish();
    std::free(lines);
    return list;
}

HlsPlaylist::~HlsPlaylist() {
    // Only the first segmentCount and variantCount slots own strings; unused slots are empty.
    for (int i = 0; i < segmentCount; ++i) hlsReleaseSegment(segments[i]);
    for (int i = 0; i < variantCount; ++i) freeVariant(variants[i]);
    std::free(segments);
    std::free(variants);
    std::free(url);
}

// ---------------------------------------------------------------- live playlists

int HlsPlaylist::merge(HlsPlaylist& newer, HlsSegmentList* retired, bool* restarted) {
    if (restarted != nullptr) *restarted = false;
    // New segments continue the held timeline from its last end, not the newer playlist's times.
    double heldEnd = segmentCount > 0 ? segments[segmentCount - 1].end : 0;
    // Moves the first `count` records out, keeping the rest at the front.
    auto removeFront = [&](int count) {
        // When the retired list cannot make room, nothing is removed and 0 is returned. The
        // records stay held, as the decode side may still use them.
        if (count <= 0 || (retired != nullptr && !retired->reserve(count))) return 0;
        for (int i = 0; i < count; ++i) {
            if (retired != nullptr)
                retired->append(segments[i]);
            else
                hlsReleaseSegment(segments[i]);
        }
        // Shifts the remaining records to the front and resets the vacated tail slots, so no
        // string is owned twice.
        std::memmove(static_cast<void*>(segments), segments + count, size_t(segmentCount - count) * sizeof(HlsSegment));
        for (int i = segmentCount - count; i < segmentCount; ++i) new (&segments[i]) HlsSegment();
        segmentCount -= count;
        return count;
    };

    int removed = 0;
    // A restart: the newer playlist's last number is below the held first number. Example: the
    // held list is 500-502 and the newer list is 0-3.
    const bool restart = segmentCount > 0 && newer.segmentCount > 0 &&
                         newer.segments[newer.segmentCount - 1].mediaSequence < segments[0].mediaSequence;
    if (restart) {
        removed = removeFront(segmentCount);
        // When the held records cannot be retired, the merge is abandoned without taking anything
        // from `newer`.
        if (removed == 0) return 0;
        if (restarted != nullptr) *restarted = true;
    } else {
        // Segments numbered below the newer playlist's first number have left the server's window
        // and are marked expired.
        if (newer.mediaSequence > mediaSequence)
            for (int i = 0; i < segmentCount && segments[i].mediaSequence < newer.mediaSequence; ++i)
                segments[i].expired = true;
        int firstLive = 0;
        while (firstLive < segmentCount && segments[firstLive].expired) ++firstLive;
        // Removes only the expired records at the front. When every held record is expired, all
        // are kept until a live one follows.
        if (firstLive < segmentCount) removed = removeFront(firstLive);
    }

    for (int j = 0; j < newer.segmentCount; ++j) {
        HlsSegment& incoming = newer.segments[j];
        // Skips numbers already held or older. Example: with 10-12 held and 11-14 newer, only 13
        // and 14 are taken.
        if (segmentCount > 0 && incoming.mediaSequence <= segments[segmentCount - 1].mediaSequence) continue;
        if (!growSegments()) break;
        HlsSegment& record = segments[segmentCount++];
        record = incoming;
        incoming = HlsSegment{};
        // Example: with 12 ending at 18 s and durations of 6, segment 13 gets 18-24 and segment 14
        // gets 24-30.
        record.start = heldEnd;
        record.end = heldEnd + record.duration;
        heldEnd = record.end;
    }
    // With no segments left, mediaSequence never moves backwards.
    mediaSequence = segmentCount > 0 ? segments[0].mediaSequence : std::max(mediaSequence, newer.mediaSequence);
    totalDuration = segmentCount > 0 ? segments[segmentCount - 1].end - segments[0].start : 0;
    if (newer.targetDuration > 0) targetDuration = newer.targetDuration;
    if (newer.endList) endList = true;
    return removed;
}

int HlsPlaylist::liveStartIndex(int8_t offset) const {
    // A negative offset, or an empty list, starts at the first segment.
    if (offset < 0 || segmentCount == 0) return 0;
    // Counts offset seconds back from the last end. Example: segments at 0-6, 6-12 and 12-18 with
    // offset 10 give t = 8, and the last start at or before 8 is index 1. Offset 0 gives index 2.
    const double t = segments[segmentCount - 1].end - offset;
    if (t <= segments[0].start) return 0;
    int index = 0;
    for (int i = 0; i < segmentCount; ++i)
        if (segments[i].start <= t) index = i;
    return index;
}

int HlsPlaylist::indexOfSequence(int64_t sequence) const {
    // A linear search by number. -1 means the number is no longer, or not yet, in the list.
    for (int i = 0; i < segmentCount; ++i)
        if (segments[i].mediaSequence == sequence) return i;
    return -1;
}

}  // namespace Quarrytone
