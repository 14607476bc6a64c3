#pragma once
// The byte-level pieces of the HTTP client, as pure functions over buffers: URL
// split, redirect resolution, the response head parser, the chunked body decoder,
// form-field encoding and the growable text buffer. Nothing here touches the
// network or the disk, so the client, the tests and the fuzz targets share it.
//
// Every function reports failure through its result; none allocates beyond the
// text buffers it is handed, and a failed allocation is a false result.

#include <cstddef>
#include <cstdint>

namespace Quarrytone {

struct WebField;

// A zero-terminated text that grows in whole KiB. `text` is null only when even
// the first 1 KiB could not be allocated; then every append fails.
class TextBuffer {
public:
    TextBuffer();
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // Makes room for `room` more bytes (and the terminating zero): when used +
    // room reaches the capacity, the capacity grows to used + room + 1 rounded up
    // to whole KiB. False when memory runs out (the text is kept).
    bool reserve(uint32_t room);
    // Appends printf-formatted text of at most `room` bytes. A text longer than
    // `room` (or a failed reserve) empties the buffer and returns false.
    bool appendFormat(uint32_t room, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Appends `length` bytes (the text may hold zeros). False when memory runs out.
    bool append(const char* data, size_t length);
    bool append(const char* text);
    // Empties the text (the capacity stays).
    void clear();

    uint32_t used = 0;
    uint32_t capacity = 0;
    char* text = nullptr;
};

// The parts of an http:// or https:// URL that a request needs.
struct UrlParts {
    bool tls = false;
    int32_t port = 0;
    TextBuffer host;  // as written in the URL, without the port
    TextBuffer path;  // the request target: path and query, percent-encoded where a
                      // request line needs it, never the fragment; "/" when empty
};

// Splits `url`. A URL may come without a scheme ("host/path", plain); with one,
// only "http" and "https" (any case) are accepted. The host runs to the first
// '/', '?' or '#'; a port follows its last ':' and must be 1 to 5 digits giving
// 1..65535 (default 80, or 443 for https). Space, control and non-ASCII bytes
// of the path go out as %XX ('%' stays as it is); the fragment is cut.
// False for a null or empty URL, another scheme, an empty host, a host holding a
// space, control byte or '@', a bad port, or when memory runs out.
bool splitUrl(const char* url, UrlParts& parts);

// Whether `url` carries user information ("http://user:password@host/"): an
// '@' in the host part that splitUrl takes, between the "://" (or the start)
// and the first '/', '?' or '#'. splitUrl refuses such a URL; the client tells
// why. False for a null URL.
bool urlHasUserInfo(const char* url);

// Whether two URLs have the same origin (scheme, host without case, port).
// False when either does not split.
bool sameOrigin(const char* a, const char* b);

// Resolves `reference` (its first `referenceLength` bytes) against `base` by
// RFC 3986 section 5.2 into `target` (replacing its text): dot segments are
// removed and never climb above the root; the query is kept; the fragment is
// kept only with keepFragment. An absolute reference of any scheme is taken
// with its dot segments removed, or as it is when it has no "//" authority
// ("urn:x"). False for a relative reference against a base without a
// "scheme://", or when memory runs out.
bool resolveReference(const char* base, const char* reference, size_t referenceLength, TextBuffer& target,
                      bool keepFragment);

// Resolves a Location value against the current URL (RFC 3986 section 5.2: the
// query is kept, dot segments are removed, the fragment is dropped) into
// `target` (replacing its text). The result must be an http:// or https:// URL.
// False for an empty location, another scheme, a relative location against a
// base without "://", or when memory runs out.
bool resolveRedirect(const char* base, const char* location, TextBuffer& target);

// Finds the end of a response head fed one byte at a time: two line feeds with
// only carriage returns between them.
struct HeadEndScanner {
    bool lineFeedSeen = false;
    // True when `byte` completes the head.
    bool push(uint8_t byte) {
        if (byte == '\n') {
            if (lineFeedSeen) return true;
            lineFeedSeen = true;
        } else if (byte != '\r') {
            lineFeedSeen = false;
        }
        return false;
    }
};

// The longest response head the client reads.
inline constexpr uint32_t kMaxResponseHead = 4096;

// What a response head says. Text fields point into the parsed block.
struct ResponseHead {
    int32_t statusCode = 0;  // 100..599
    bool hasContentLength = false;
    uint64_t contentLength = 0;      // only with hasContentLength
    bool chunked = false;            // the last transfer coding is "chunked"
    const char* location = nullptr;  // trimmed Location value, or null
    size_t locationLength = 0;
};

// Parses a response head: the status line and the field lines that follow it.
// The status line is "HTTP/1.0" or "HTTP/1.1" (any case), a space, three digits
// from 100 to 599, then a space or the line end. Fields are matched by name
// without case and their values trimmed; the field lines end at the first line
// without a ':'. Content-Length must be all digits and fit 64 bits, and every
// copy must agree; Transfer-Encoding may only hold "chunked" codings, the last
// one "chunked", and then wins over Content-Length (which is dropped).
// False (an invalid response) otherwise.
bool parseResponseHead(const char* block, size_t length, ResponseHead& head);

// Calls `visit(context, key, keyLength, value, valueLength)` for each field line
// of the head, in order, stopping at the first line without a ':'. The value is
// everything after the colon up to the line end (leading space kept, the line's
// carriage return dropped). Stops early when visit returns false; returns false
// then, true otherwise.
using HeadFieldVisitor = bool (*)(void* context, const char* key, size_t keyLength, const char* value,
                                  size_t valueLength);
bool forEachHeadField(const char* block, size_t length, HeadFieldVisitor visit, void* context);

// Decodes a chunked body fed in pieces of any size. Body bytes never exceed
// `limit`: a chunk that would pass it fails the body at once.
class ChunkedDecoder {
public:
    enum class State : uint8_t {
        SizeLine,  // reading a chunk-size line
        Data,      // inside a chunk's data
        DataEnd,   // expecting the CR LF after a chunk's data
        Trailer,   // after the last chunk, reading trailer lines
        Done,      // the body ended with its trailers' empty line
        Failed,    // malformed framing or a chunk past the limit
    };

    // A size line holds at most this many characters before its line feed (its
    // carriage return included) and at least two (a digit and the return).
    static constexpr uint32_t kMaxSizeLine = 62;
    // Trailer lines may take at most this many bytes together.
    static constexpr uint32_t kMaxTrailer = 4096;

    explicit ChunkedDecoder(uint64_t limit) : limit(limit) {}

    // Feeds `size` bytes. Data bytes are copied to `out` (room `outRoom`), and
    // `produced` says how many. Feeding stops when a chunk's data meets a full
    // `out`, or at Done or Failed. Returns the input bytes consumed.
    size_t feed(const uint8_t* data, size_t size, uint8_t* out, size_t outRoom, size_t& produced);

    // In Data: bytes of the current chunk still to come. A caller may receive
    // them itself and report them with tookData (at most dataLeft()).
    uint64_t dataLeft() const { return state == State::Data ? left : 0; }
    void tookData(uint64_t count);

    State currentState() const { return state; }
    // True once the last (0-size) chunk has been read: the body is complete.
    bool complete() const { return lastChunkSeen; }
    // Body bytes announced by the chunks read so far and taken.
    uint64_t bodyBytes() const { return total; }

private:
    bool endSizeLine();

    State state = State::SizeLine;
    bool lastChunkSeen = false;
    uint64_t limit;
    uint64_t left = 0;
    uint64_t total = 0;
    uint32_t lineLength = 0;
    uint32_t trailerBytes = 0;
    uint8_t previous = 0;
    uint8_t dataEndSeen = 0;
    char line[kMaxSizeLine + 2] = {};
};

// Appends `text` percent-encoded per RFC 3986: A-Z a-z 0-9 - . _ ~ stay, a
// space becomes '+' when spaceAsPlus is set, every other byte is %xx (lower-case
// hex). False when memory runs out.
bool appendPercentEncoded(TextBuffer& out, const char* text, bool spaceAsPlus);

// Appends the form fields of the list that starts at `first` as
// key=value&key=value, each key and value percent-encoded (spaces as '+' in a
// body, %20 in a query). False when memory runs out.
bool encodeFormFields(const WebField* first, bool spaceAsPlus, TextBuffer& out);

// Case-insensitive comparisons of ASCII text (a null text starts with nothing).
bool equalsNoCase(const char* a, size_t aLength, const char* b);
bool startsWithNoCase(const char* text, const char* prefix);

}  // namespace Quarrytone
