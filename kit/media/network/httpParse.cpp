/*
 * Builds and parses HTTP/1.1 text for the transfer. TextBuffer is the growable, zero-terminated
 * buffer every builder appends to. splitUrl turns a URL into host, port and request target, and
 * resolveRedirect turns a Location value into the next URL through RFC 3986 reference resolution.
 * parseResponseHead checks the status line and walks the fields with forEachHeadField, collecting
 * Content-Length, Transfer-Encoding and Location. ChunkedDecoder is a byte-driven state machine
 * that is fed received bytes repeatedly until its state reaches Done or Failed. encodeFormFields
 * writes a field list as key=value pairs joined by '&'.
 */
#include "kit/media/network/httpParse.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/media/network/WebRequest.h"

namespace Quarrytone {

namespace {

// Only ASCII letters change, so bytes of 0x80 and above pass through untouched whatever the
// locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The -1 result lets endSizeLine stop at the first byte that is not a hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A piece of text that is not zero-terminated.
struct Span {
    const char* data = nullptr;
    size_t length = 0;
    // Set only for optional parts that were found, so a query written as a lone "?" is present
    // with length 0.
    bool present = false;  // for optional parts (a query may be present and empty)
};

// Only spaces and tabs are trimmed, not CR or LF; the pointer moves and the length shrinks in
// place.
void trim(const char*& data, size_t& length) {
    while (length > 0 && isBlank(data[0])) {
        ++data;
        --length;
    }
    while (length > 0 && isBlank(data[length - 1])) --length;
}

// Counts the bytes before the first stop character or the terminator. For example, spanTo("a/b",
// "/?#") gives 1.
size_t spanTo(const char* text, const char* stops) {
    size_t i = 0;
    while (text[i] != '\0' && std::strchr(stops, text[i]) == nullptr) ++i;
    return i;
}

// Where the host part of `url` starts: after its "://" when that comes before
// any '/', '?' or '#', else at the start.
const char* authorityStart(const char* url) {
    const char* separator = std::strstr(url, "://");
    if (separator != nullptr && static_cast<size_t>(separator - url) <= spanTo(url, "/?#")) return separator + 3;
    return url;
}

// Appends a path or query as a request line may carry it: space, control and
// non-ASCII bytes as %XX; everything else, '%' included, as it is.
bool appendRequestTarget(TextBuffer& out, const char* data, size_t length) {
    // Bytes 0x21 to 0x7e are copied in runs; each other byte flushes the pending run and is
    // written as lowercase %XX. For example, "a b" becomes "a%20b".
    static const char hex[] = "0123456789abcdef";
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte > 0x20 && byte < 0x7f) continue;
        const char escaped[3] = {'%', hex[byte >> 4], hex[byte & 15]};
        if (!out.append(data + start, i - start) || !out.append(escaped, 3)) return false;
        start = i + 1;
    }
    return out.append(data + start, length - start);
}

// The parts of a URL with "://" after a scheme, for resolution.
struct UrlPieces {
    Span scheme, authority, path, query;
};

// Splits "scheme://authority/path?query#fragment". False without "://" after a
// valid scheme.
bool splitPieces(const char* url, UrlPieces& pieces) {
    // The scheme must start with a letter and be followed directly by "://", so "mailto:x" and
    // "urn:x" are rejected here.
    const size_t schemeLength = spanTo(url, ":/?#");
    if (schemeLength == 0 || std::strncmp(url + schemeLength, "://", 3) != 0 || !isAlpha(url[0])) return false;
    for (size_t i = 0; i < schemeLength; ++i) {
        const char c = url[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    pieces.scheme = {url, schemeLength, true};
    const char* rest = url + schemeLength + 3;
    const size_t authorityLength = spanTo(rest, "/?#");
    pieces.authority = {rest, authorityLength, true};
    rest += authorityLength;
    const size_t pathLength = spanTo(rest, "?#");
    pieces.path = {rest, pathLength, true};
    rest += pathLength;
    // The fragment is left out of the pieces; resolveReference reads it from the reference itself.
    if (*rest == '?') {
        ++rest;
        pieces.query = {rest, spanTo(rest, "#"), true};
    }
    return true;
}

// RFC 3986 section 5.2.4 on `path`, appended to `out`.
bool appendWithoutDotSegments(TextBuffer& out, const char* path, size_t length) {
    // The input is copied because the "/." and "/.." cases overwrite a byte of it to turn the
    // final segment into "/".
    char* input = static_cast<char*>(std::malloc(length + 1));
    if (input == nullptr) return false;
    std::memcpy(input, path, length);
    input[length] = '\0';
    // Only what this call appends can be removed, so ".." never climbs into the scheme and
    // authority already in `out`.
    const uint32_t base = out.used;
    // Cuts back to, and including, the last '/' after base. For example, "/a/b" becomes "/a"; with
    // no '/', everything after base goes.
    auto removeLastSegment = [&]() {
        uint32_t end = out.used;
        while (end > base && out.text[end - 1] != '/') --end;
        out.used = end > base ? end - 1 : base;
        out.text[out.used] = '\0';
    };
    size_t at = 0;
    bool ok = true;
    while (at < length && ok) {
        const char* in = input + at;
        const size_t left = length - at;
        // A leading "../" or "./" is dropped without output.
        if (std::strncmp(in, "../", 3) == 0) {
            at += 3;
        } else if (std::strncmp(in, "./", 2) == 0) {
            at += 2;
        } else if (std::strncmp(in, "/./", 3) == 0) {
            at += 2;
        } else if (left == 2 && std::strncmp(in, "/.", 2) == 0) {
            // Turning "/." into "/" lets the general branch emit the trailing slash.
            input[at + 1] = '/';
            at += 1;
        } else if (std::strncmp(in, "/../", 4) == 0) {
            at += 3;
            removeLastSegment();
        } else if (left == 3 && std::strncmp(in, "/..", 3) == 0) {
            input[at + 2] = '/';
            at += 2;
            removeLastSegment();
        } else if ((left == 1 && in[0] == '.') || (left == 2 && std::strncmp(in, "..", 2) == 0)) {
            at = length;
        } else {
            // Moves one segment, with its leading '/' if it has one, to the output.
            size_t segment = in[0] == '/' ? 1 : 0;
            while (segment < left && in[segment] != '/') ++segment;
            ok = out.append(in, segment);
            at += segment;
        }
    }
    std::free(input);
    return ok;
}

}  // namespace

// ---------------------------------------------------------------- TextBuffer

TextBuffer::TextBuffer() {
    // If this allocation fails, text stays null and every later reserve, and so every append,
    // fails.
    text = static_cast<char*>(std::malloc(1024));
    if (text != nullptr) {
        capacity = 1024;
        text[0] = '\0';
    }
}

TextBuffer::~TextBuffer() { std::free(text); }

bool TextBuffer::reserve(uint32_t room) {
    if (text == nullptr) return false;
    const uint64_t needed = static_cast<uint64_t>(used) + room;
    // Strictly less, so one byte always remains for the zero terminator.
    if (needed < capacity) return true;
    // Rounds needed+1 up to a multiple of 1024. For example, used 1000 and room 100 give needed
    // 1100 and a capacity of 2048.
    const uint64_t grown = (needed + 1 + 1023) / 1024 * 1024;
    if (grown > UINT32_MAX) return false;
    char* larger = static_cast<char*>(std::realloc(text, static_cast<size_t>(grown)));
    if (larger == nullptr) return false;
    text = larger;
    capacity = static_cast<uint32_t>(grown);
    return true;
}

// `room` is the most this call may write. Unlike append, a failure here clears the whole buffer,
// including text appended before.
bool TextBuffer::appendFormat(uint32_t room, const char* format, ...) {
    if (!reserve(room)) {
        clear();
        return false;
    }
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf gets room+1 bytes so the terminator fits; a longer result is caught by the check
    // below.
    const int written = std::vsnprintf(text + used, static_cast<size_t>(room) + 1, format, arguments);
    va_end(arguments);
    if (written < 0 || static_cast<uint32_t>(written) > room) {
        clear();
        return false;
    }
    used += static_cast<uint32_t>(written);
    return true;
}

bool TextBuffer::append(const char* data, size_t length) {
    // On failure the buffer is left as it was, and a successful append keeps it zero-terminated.
    if (length > UINT32_MAX - 1u || !reserve(static_cast<uint32_t>(length))) return false;
    if (length > 0) std::memcpy(text + used, data, length);
    used += static_cast<uint32_t>(length);
    text[used] = '\0';
    return true;
}

// A null text appends nothing and succeeds.
bool TextBuffer::append(const char* data) { return append(data, data != nullptr ? std::strlen(data) : 0); }

// Capacity and allocation are kept for reuse.
void TextBuffer::clear() {
    used = 0;
    if (text != nullptr) text[0] = '\0';
}

// ---------------------------------------------------------------- text helpers

bool equalsNoCase(const char* a, size_t aLength, const char* b) {
    // True only when b has exactly aLength characters that match a without case; b's terminator
    // ends the loop, so b is never read past its end.
    for (size_t i = 0; i < aLength; ++i)
        if (b[i] == '\0' || lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return b[aLength] == '\0';
}

bool startsWithNoCase(const char* text, const char* prefix) {
    // The text must be zero-terminated: its terminator mismatches any remaining prefix character
    // and ends the loop.
    if (text == nullptr) return false;
    for (; *prefix != '\0'; ++text, ++prefix)
        if (lowerAscii(*text) != lowerAscii(*prefix)) return false;
    return true;
}

// ---------------------------------------------------------------- URLs

bool urlHasUserInfo(const char* url) {
    if (url == nullptr) return false;
    // User info is detected as an '@' before the first '/', '?' or '#' of the authority.
    const char* authority = authorityStart(url);
    return std::memchr(authority, '@', spanTo(authority, "/?#")) != nullptr;
}

// Clears `parts` first. The scheme may be http or https in any case, or absent, which means plain
// http. On failure, parts may hold partial results.
bool splitUrl(const char* url, UrlParts& parts) {
    parts.host.clear();
    parts.path.clear();
    parts.tls = false;
    parts.port = 0;
    if (url == nullptr || url[0] == '\0') return false;

    const char* rest = authorityStart(url);
    if (rest != url) {
        const size_t schemeLength = static_cast<size_t>(rest - 3 - url);
        if (equalsNoCase(url, schemeLength, "https"))
            parts.tls = true;
        else if (!equalsNoCase(url, schemeLength, "http"))
            return false;
    }

    size_t hostLength = spanTo(rest, "/?#");
    const char* portText = nullptr;
    size_t portLength = 0;
    // The port follows the last ':' of the authority. For example, "example.org:8080" gives the
    // host "example.org" and port 8080.
    for (size_t i = hostLength; i-- > 0;) {
        if (rest[i] == ':') {
            portText = rest + i + 1;
            portLength = hostLength - i - 1;
            hostLength = i;
            break;
        }
    }
    if (hostLength == 0) return false;
    for (size_t i = 0; i < hostLength; ++i) {
        const auto byte = static_cast<unsigned char>(rest[i]);
        // Since the host runs up to '/', '?' or '#', a URL with user info fails here on its '@'.
        if (byte <= 0x20 || byte == 0x7f || byte == '@') return false;
    }
    if (portText != nullptr) {
        // Five digits at most keeps the int32 sum at or below 99999; "0" and "65536" are then
        // rejected by the range check.
        if (portLength == 0 || portLength > 5) return false;
        int32_t port = 0;
        for (size_t i = 0; i < portLength; ++i) {
            if (!isDigit(portText[i])) return false;
            port = port * 10 + (portText[i] - '0');
        }
        if (port < 1 || port > 65535) return false;
        parts.port = port;
    } else {
        parts.port = parts.tls ? 443 : 80;
    }
    if (!parts.host.append(rest, hostLength)) return false;

    const char* target = rest + spanTo(rest, "/?#");
    const size_t targetLength = spanTo(target, "#");
    if (target[0] != '/' && !parts.path.append("/", 1)) return false;
    return appendRequestTarget(parts.path, target, targetLength);
}

bool sameOrigin(const char* a, const char* b) {
    UrlParts first, second;
    if (!splitUrl(a, first) || !splitUrl(b, second)) return false;
    return first.tls == second.tls && first.port == second.port &&
           equalsNoCase(first.host.text, first.host.used, second.host.text);
}

bool resolveReference(const char* base, const char* reference, size_t referenceLength, TextBuffer& target,
                      bool keepFragment) {
    target.clear();
    if (reference == nullptr) return false;
    // A zero-terminated copy: the reference may end before its text does.
    char* copy = static_cast<char*>(std::malloc(referenceLength + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, reference, referenceLength);
    copy[referenceLength] = '\0';
    reference = copy;

    Span scheme, authority, query, fragment;
    TextBuffer path;  // before dot-segment removal
    bool ok = false;
    bool opaque = false;  // an absolute reference without an authority ("urn:x"): taken as it is
    const size_t schemeLength = spanTo(reference, ":/?#");
    // A colon before any '/', '?' or '#' makes the reference absolute.
    if (schemeLength > 0 && reference[schemeLength] == ':') {
        UrlPieces absolute;
        if (splitPieces(reference, absolute)) {
            scheme = absolute.scheme;
            authority = absolute.authority;
            query = absolute.query;
            ok = path.append(absolute.path.data, absolute.path.length);
        } else {
            // An opaque reference such as "urn:x" is copied whole, fragment included; one starting
            // with a non-letter fails.
            opaque = isAlpha(reference[0]);
            ok = opaque && target.append(reference, std::strlen(reference));
        }
    } else {
        UrlPieces current;
        // A relative reference needs a base with "://"; otherwise ok stays false and the call
        // fails.
        if (base != nullptr && splitPieces(base, current)) {
            scheme = current.scheme;
            authority = current.authority;
            const char* rest = reference;
            // A network-path reference ("//host/p") replaces the authority and keeps the base's
            // scheme.
            const bool ownAuthority = std::strncmp(rest, "//", 2) == 0;
            if (ownAuthority) {
                rest += 2;
                authority = {rest, spanTo(rest, "/?#"), true};
                rest += authority.length;
            }
            const Span referencePath{rest, spanTo(rest, "?#"), true};
            Span referenceQuery;
            if (rest[referencePath.length] == '?') {
                const char* text = rest + referencePath.length + 1;
                referenceQuery = {text, spanTo(text, "#"), true};
            }
            query = referenceQuery;
            // An absolute path replaces the base path, and the base query is dropped.
            if (ownAuthority || (referencePath.length > 0 && referencePath.data[0] == '/')) {
                ok = path.append(referencePath.data, referencePath.length);
            } else if (referencePath.length == 0) {
                ok = path.append(current.path.data, current.path.length);
                if (!referenceQuery.present) query = current.query;
            } else {
                // Merge: the current path up to its last '/', then the reference.
                size_t keep = current.path.length;
                while (keep > 0 && current.path.data[keep - 1] != '/') --keep;
                ok = (keep == 0 ? path.append("/", 1) : path.append(current.path.data, keep)) &&
                     path.append(referencePath.data, referencePath.length);
            }
        }
    }
    // Only the reference's fragment is ever kept; the base's fragment is never carried over.
    if (const char* hash = std::strchr(reference, '#'); hash != nullptr) fragment = {hash + 1, std::strlen(hash + 1), true};
    if (ok && !opaque) {
        // Dot segments are removed after the authority has been written, so removal cannot reach
        // it.
        ok = target.append(scheme.data, scheme.length) && target.append("://", 3) &&
             target.append(authority.data, authority.length) && appendWithoutDotSegments(target, path.text, path.used);
        if (ok && query.present) ok = target.append("?", 1) && target.append(query.data, query.length);
        if (ok && keepFragment && fragment.present)
            ok = target.append("#", 1) && target.append(fragment.data, fragment.length);
    }
    std::free(copy);
    // Any failure leaves `target` empty.
    if (!ok) target.clear();
    return ok;
}

bool resolveRedirect(const char* base, const char* location, TextBuffer& target) {
    target.clear();
    if (location == nullptr) return false;
    // The value is trimmed of spaces and tabs, and an all-blank Location fails.
    size_t referenceLength = std::strlen(location);
    trim(location, referenceLength);
    if (referenceLength == 0) return false;
    // Only http and https may be followed.
    if (!resolveReference(base, location, referenceLength, target, false)) return false;
    if (startsWithNoCase(target.text, "http://") || startsWithNoCase(target.text, "https://")) return true;
    target.clear();
    return false;
}

// ---------------------------------------------------------------- response head

bool forEachHeadField(const char* block, size_t length, HeadFieldVisitor visit, void* context) {
    // The first line, the status line, is skipped. With no line feed at all, nothing is visited
    // and the result is true.
    const char* end = block + length;
    const char* line = static_cast<const char*>(std::memchr(block, '\n', length));
    if (line == nullptr) return true;
    ++line;
    while (line < end) {
        const char* lineFeed = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* lineEnd = lineFeed != nullptr ? lineFeed : end;
        const char* contentEnd = lineEnd;
        // A CR before the LF is removed, so bare-LF heads parse as well.
        if (contentEnd > line && contentEnd[-1] == '\r') --contentEnd;
        const auto lineLength = static_cast<size_t>(contentEnd - line);
        const char* colon = static_cast<const char*>(std::memchr(line, ':', lineLength));
        // Lines after the first one without a ':' are never visited. The result is false only when
        // the visitor refuses a field.
        if (colon == nullptr) return true;  // the blank line, or a line that is no field
        if (!visit(context, line, static_cast<size_t>(colon - line), colon + 1,
                   static_cast<size_t>(contentEnd - colon - 1)))
            return false;
        if (lineFeed == nullptr) break;
        line = lineFeed + 1;
    }
    return true;
}

namespace {

// Keys and values arrive untrimmed from forEachHeadField and are trimmed here. Returning false
// makes the whole head invalid.
bool visitResponseField(void* context, const char* key, size_t keyLength, const char* value, size_t valueLength) {
    auto& head = *static_cast<ResponseHead*>(context);
    trim(key, keyLength);
    trim(value, valueLength);
    if (equalsNoCase(key, keyLength, "content-length")) {
        if (valueLength == 0) return false;
        uint64_t number = 0;
        for (size_t i = 0; i < valueLength; ++i) {
            if (!isDigit(value[i])) return false;
            const auto digit = static_cast<uint64_t>(value[i] - '0');
            // Checks that number*10+digit stays within INT64_MAX before computing it, so a long
            // digit run fails instead of wrapping.
            if (number > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
            number = number * 10 + digit;
        }
        // Repeated Content-Length fields must agree: 10 and 10 pass, 10 and 11 fail.
        if (head.hasContentLength && head.contentLength != number) return false;
        head.hasContentLength = true;
        head.contentLength = number;
    } else if (equalsNoCase(key, keyLength, "transfer-encoding")) {
        bool anyCoding = false;
        size_t at = 0;
        // Walks the comma-separated codings, the last one included, and skips empty items. "gzip,
        // chunked" fails because every coding must be chunked.
        while (at <= valueLength) {
            size_t next = at;
            while (next < valueLength && value[next] != ',') ++next;
            const char* coding = value + at;
            size_t codingLength = next - at;
            trim(coding, codingLength);
            if (codingLength > 0) {
                if (!equalsNoCase(coding, codingLength, "chunked")) return false;
                anyCoding = true;
            }
            at = next + 1;
        }
        if (!anyCoding) return false;
        head.chunked = true;
    } else if (equalsNoCase(key, keyLength, "location") && head.location == nullptr) {
        head.location = value;
        head.locationLength = valueLength;
    }
    return true;
}

}  // namespace

bool parseResponseHead(const char* block, size_t length, ResponseHead& head) {
    head = ResponseHead{};
    // 13 bytes is the shortest status line, as in "HTTP/1.1 200 " or "HTTP/1.0 404\n".
    if (block == nullptr || length < 13) return false;
    if (!startsWithNoCase(block, "http/1.") || (block[7] != '0' && block[7] != '1') || block[8] != ' ') return false;
    if (!isDigit(block[9]) || !isDigit(block[10]) || !isDigit(block[11])) return false;
    if (block[12] != ' ' && block[12] != '\r' && block[12] != '\n') return false;
    const int32_t code = (block[9] - '0') * 100 + (block[10] - '0') * 10 + (block[11] - '0');
    // Only codes 100 to 599 are accepted. Any failure below resets the whole head.
    if (code < 100 || code > 599) return false;
    head.statusCode = code;
    if (!forEachHeadField(block, length, visitResponseField, &head)) {
        head = ResponseHead{};
        return false;
    }
    // Chunked coding overrides a Content-Length that came with it.
    if (head.chunked) {
        head.hasContentLength = false;
        head.contentLength = 0;
    }
    return true;
}

// ---------------------------------------------------------------- chunked bodies

bool ChunkedDecoder::endSizeLine() {
    // The line ends with its carriage return and holds a size of 1 to 16 hex
    // digits, optionally followed by blanks and extensions (";name=value").
    if (lineLength < 2 || line[lineLength - 1] != '\r') return false;
    // The CR is the last byte of the line, and the LF was not stored.
    const uint32_t contentLength = lineLength - 1;
    uint32_t digits = 0;
    uint64_t size = 0;
    while (digits < contentLength && hexValue(line[digits]) >= 0) {
        // A 17th hex digit fails, so the size always fits in 64 bits. For example, "1a\r" gives
        // 26.
        if (digits == 16) return false;
        size = size << 4 | static_cast<uint64_t>(hexValue(line[digits]));
        ++digits;
    }
    if (digits == 0) return false;
    uint32_t at = digits;
    while (at < contentLength && isBlank(line[at])) ++at;
    // After the digits and blanks, only a ';' extension may follow: "1a x\r" fails.
    if (at < contentLength && line[at] != ';') return false;
    for (; at < contentLength; ++at)
        if (line[at] == '\r') return false;
    lineLength = 0;
    // A size of 0 starts the trailer; previous is reset so CR tracking starts clean.
    if (size == 0) {
        lastChunkSeen = true;
        state = State::Trailer;
        previous = 0;
        return true;
    }
    // Refuses a chunk that would take the decoded total past limit.
    if (size > limit - total) return false;
    left = size;
    state = State::Data;
    return true;
}

void ChunkedDecoder::tookData(uint64_t count) {
    // Counts outside the Data state, or above what is left of the chunk, are ignored.
    if (state != State::Data || count > left) return;
    left -= count;
    total += count;
    if (left == 0) {
        // A drained chunk must be followed by exactly CR LF.
        state = State::DataEnd;
        dataEndSeen = 0;
    }
}

// Returns the bytes consumed and sets `produced` to the body bytes written to out. With the input
// "5\r\nhello…" and outRoom 3, it consumes 6 bytes and produces "hel"; the caller feeds the rest
// again.
size_t ChunkedDecoder::feed(const uint8_t* data, size_t size, uint8_t* out, size_t outRoom, size_t& produced) {
    produced = 0;
    size_t at = 0;
    while (at < size) {
        switch (state) {
            case State::SizeLine: {
                const uint8_t byte = data[at++];
                if (byte == '\n') {
                    if (!endSizeLine()) {
                        state = State::Failed;
                        return at;
                    }
                } else if (lineLength >= kMaxSizeLine) {
                    state = State::Failed;
                    return at;
                } else {
                    line[lineLength++] = static_cast<char>(byte);
                }
                break;
            }
            case State::Data: {
                uint64_t count = left;
                if (count > size - at) count = size - at;
                if (count > outRoom - produced) count = outRoom - produced;
                // A full output buffer, or outRoom 0, returns early without failing.
                if (count == 0) return at;
                std::memcpy(out + produced, data + at, static_cast<size_t>(count));
                produced += static_cast<size_t>(count);
                at += static_cast<size_t>(count);
                tookData(count);
                break;
            }
            case State::DataEnd: {
                const uint8_t byte = data[at++];
                // Only CR then LF is accepted after chunk data; a bare LF fails.
                if (byte != (dataEndSeen == 0 ? '\r' : '\n')) {
                    state = State::Failed;
                    return at;
                }
                if (++dataEndSeen == 2) state = State::SizeLine;
                break;
            }
            case State::Trailer: {
                const uint8_t byte = data[at++];
                // Trailer bytes are counted but not stored; a CR not followed by LF fails.
                if (++trailerBytes > kMaxTrailer || (previous == '\r' && byte != '\n')) {
                    state = State::Failed;
                    return at;
                }
                if (byte == '\n') {
                    if (previous != '\r') {
                        state = State::Failed;
                        return at;
                    }
                    // An empty line ends the body. Right after "0\r\n", lineLength is already 0,
                    // so the next "\r\n" means Done.
                    if (lineLength == 0) {
                        state = State::Done;
                        return at;
                    }
                    lineLength = 0;
                } else if (byte != '\r') {
                    ++lineLength;
                }
                previous = byte;
                break;
            }
            // Bytes after the final CRLF are left unconsumed for the caller to see.
            case State::Done:
            case State::Failed:
                return at;
        }
    }
    return at;
}

// ---------------------------------------------------------------- form fields

bool appendPercentEncoded(TextBuffer& out, const char* text, bool spaceAsPlus) {
    // Unreserved characters are kept; a space becomes '+' only with spaceAsPlus and %20 otherwise;
    // every other byte becomes %XX. A null text appends nothing. After a failed append, the buffer
    // may hold partial output.
    static const char hex[] = "0123456789abcdef";
    if (text == nullptr) return true;
    for (const char* c = text; *c != '\0'; ++c) {
        const char ch = *c;
        bool ok;
        if (isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            ok = out.append(c, 1);
        } else if (ch == ' ' && spaceAsPlus) {
            ok = out.append("+", 1);
        } else {
            const auto byte = static_cast<unsigned char>(ch);
            const char escaped[3] = {'%', hex[byte >> 4], hex[byte & 15]};
            ok = out.append(escaped, 3);
        }
        if (!ok) return false;
    }
    return true;
}

bool encodeFormFields(const WebField* first, bool spaceAsPlus, TextBuffer& out) {
    // Writes fields in list order. For example, (a, "b c") and (d, null) with spaceAsPlus give
    // "a=b+c&d=".
    for (const WebField* field = first; field != nullptr; field = field->next) {
        if (field != first && !out.append("&", 1)) return false;
        if (!appendPercentEncoded(out, field->key, spaceAsPlus) || !out.append("=", 1) ||
            !appendPercentEncoded(out, field->value, spaceAsPlus))
            return false;
    }
    return true;
}

}  // namespace Quarrytone
