#include "kit/media/network/WebRequest.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/foundation/FileShims.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"
#include "kit/media/network/WebConnection.h"

namespace Quarrytone {

namespace {

// The multipart boundary: each part starts with kPartBoundary, the body ends
// with kClosingText (58 bytes), and the Content-Type field names kBoundary.
constexpr char kBoundary[] = "--------------------------147378324523452346641449";
// Under the multipart format, each part's delimiter line is two hyphens followed by the boundary
// named in Content-Type, so this text is the boundary with two extra leading hyphens and a line
// break.
constexpr char kPartBoundary[] = "----------------------------147378324523452346641449\r\n";
// The final delimiter adds a trailing "--". It follows the file's bytes, so its leading CRLF ends
// the file part.
constexpr char kClosingText[] = "\r\n----------------------------147378324523452346641449--\r\n";
static_assert(sizeof kClosingText - 1 == 58, "the closing text is 58 bytes");

// The response buffer of the header exchange; upload pieces pass through it.
constexpr uint32_t kResponseBufferBytes = 16384;
// The response buffer is also the scratch buffer for upload pieces, so it must hold a whole piece.
// It must also be strictly larger than the longest accepted head, so a terminating zero still fits
// after a head of kMaxResponseHead bytes.
static_assert(kResponseBufferBytes >= WebConnection::kUploadPieceBytes && kResponseBufferBytes > kMaxResponseHead);

// Gives each temporary body file of the process its own number. mkostemp still adds random
// characters, so the number only helps keep names apart.
std::atomic<uint32_t> temporaryFileCounter{0};

// Pacing statistics, updated with relaxed ordering and read or zeroed by webPacingCounters and
// resetWebPacingCounters. They are independent totals, not a consistent snapshot.
std::atomic<uint64_t> pacingPauses{0};
std::atomic<uint64_t> pacingPauseMs{0};
// 0 means no pause has been recorded yet, so a recorded pause is always stored as at least 1 ms.
std::atomic<uint64_t> pacingShortestMs{0};
std::atomic<uint64_t> pacingReads{0};
std::atomic<uint64_t> pacingReadBytes{0};

// The ownership value says how the text was allocated. Adopted and Copied texts came from malloc
// or strdup and go to free; AdoptedArray texts came from new[]; Borrowed texts belong to the
// caller and are left alone.
void freeFieldText(char* text, uint32_t ownership) {
    switch (static_cast<WebFieldOwnership>(ownership)) {
        case WebFieldOwnership::Adopted:
        case WebFieldOwnership::Copied:
            std::free(text);
            break;
        case WebFieldOwnership::AdoptedArray:
            delete[] text;
            break;
        case WebFieldOwnership::Borrowed:
            break;
    }
}

// A CR or LF in a key, value, content type or file name would end the header line early and let
// the rest be read as a new line. Every header-bound text is therefore checked here, and null
// counts as no line break.
bool hasLineBreak(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

// Frees the texts a refused append was given to own.
void releaseAdopted(const char* key, WebFieldOwnership keyOwnership, const char* value,
                    WebFieldOwnership valueOwnership) {
    // Copied texts were never handed over, so only adopted texts are released. The caller keeps
    // its Copied and Borrowed texts.
    if (keyOwnership != WebFieldOwnership::Copied) freeFieldText(const_cast<char*>(key), uint32_t(keyOwnership));
    if (valueOwnership != WebFieldOwnership::Copied) freeFieldText(const_cast<char*>(value), uint32_t(valueOwnership));
}

// A field bound for a request: a key, and no line break that would start a
// header line of its own.
bool appendCheckedField(WebFieldList& list, const char* key, WebFieldOwnership keyOwnership, const char* value,
                        WebFieldOwnership valueOwnership) {
    // A null or empty key, or a line break in either text, refuses the field. Texts the caller
    // handed over are freed here, so the caller must not touch them after a false return either.
    if (key == nullptr || key[0] == '\0' || hasLineBreak(key) || hasLineBreak(value)) {
        releaseAdopted(key, keyOwnership, value, valueOwnership);
        return false;
    }
    return list.append(key, keyOwnership, value, valueOwnership);
}

// Matches whole names, ignoring case. A null key has length 0 and matches none of them.
// writeRequest drops headers named like this when the target is not the request's own origin.
bool isCredentialField(const char* key) {
    const size_t length = key != nullptr ? std::strlen(key) : 0;
    return equalsNoCase(key, length, "authorization") || equalsNoCase(key, length, "proxy-authorization") ||
           equalsNoCase(key, length, "cookie");
}

bool methodIs(const char* method, const char* name) {
    return method != nullptr && equalsNoCase(method, std::strlen(method), name);
}

char* copyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    if (length > 0) std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Allocates maximumLength plus 8 bytes, so longer output is cut off by vsnprintf rather than
// overrunning. An encoding error leaves an empty text. The old text is freed only after the new
// buffer exists, so a failed allocation leaves *owned untouched.
bool formatOwnedText(char** owned, uint32_t maximumLength, const char* format, va_list arguments) {
    const size_t size = static_cast<size_t>(maximumLength) + 8;
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) return false;
    if (std::vsnprintf(text, size, format, arguments) < 0) text[0] = '\0';
    std::free(*owned);
    *owned = text;
    return true;
}

// The compare-exchange loop lowers the shortest pause even when threads race. On a failed
// exchange, `shortest` reloads with the current value and the condition is tested again. Example:
// with 12 stored, a 9 ms pause replaces it and a 15 ms pause leaves it alone.
void countPause(uint64_t ms) {
    pacingPauses.fetch_add(1, std::memory_order_relaxed);
    pacingPauseMs.fetch_add(ms, std::memory_order_relaxed);
    uint64_t shortest = pacingShortestMs.load(std::memory_order_relaxed);
    while ((shortest == 0 || ms < shortest) &&
           !pacingShortestMs.compare_exchange_weak(shortest, ms == 0 ? 1 : ms, std::memory_order_relaxed)) {
    }
}

// Loops because write(2) may write only part of the buffer. An interrupted call is retried, and a
// result of 0 counts as failure so the loop cannot spin forever.
bool writeWhole(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The callback that forEachHeadField calls for each response header; `context` is the reply's
// field list. Returning false (out of memory) stops the walk.
bool collectField(void* context, const char* key, size_t keyLength, const char* value, size_t valueLength) {
    return static_cast<WebFieldList*>(context)->appendCopy(key, keyLength, value, valueLength);
}

}  // namespace

// ---------------------------------------------------------------- text helpers

bool replaceOwnedText(char** owned, const char* text) {
    // A null text clears the owned text and still succeeds. The old text is freed only after the
    // copy succeeds, so on failure *owned keeps its value.
    char* copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr) return false;
    std::free(*owned);
    *owned = copy;
    return true;
}

bool replaceOwnedTextFormat(char** owned, uint32_t maximumLength, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool ok = formatOwnedText(owned, maximumLength, format, arguments);
    va_end(arguments);
    return ok;
}

// Each counter is loaded on its own, so a pause recorded during the call can show up in some
// totals but not in others.
WebPacingCounters webPacingCounters() {
    WebPacingCounters counters;
    counters.pauses = pacingPauses.load();
    counters.pauseMs = pacingPauseMs.load();
    counters.shortestPauseMs = pacingShortestMs.load();
    counters.reads = pacingReads.load();
    counters.readBytes = pacingReadBytes.load();
    return counters;
}

void resetWebPacingCounters() {
    pacingPauses.store(0);
    pacingPauseMs.store(0);
    pacingShortestMs.store(0);
    pacingReads.store(0);
    pacingReadBytes.store(0);
}

// ---------------------------------------------------------------- fields

bool WebFieldList::append(const char* key, WebFieldOwnership keyOwnership, const char* value,
                          WebFieldOwnership valueOwnership) {
    // Copied texts are duplicated here; adopted and borrowed pointers are stored as they are. If
    // anything fails, duplicates made so far and any adopted texts are freed, so a false return
    // never leaks and never keeps what the caller handed over.
    auto* field = new (std::nothrow) WebField;
    char* storedKey = const_cast<char*>(key);
    char* storedValue = const_cast<char*>(value);
    bool ok = field != nullptr;
    // The key is duplicated before the value. If the value's duplicate then fails, the key
    // duplicate is the only copy to free, which the check on storedKey against key detects.
    if (ok && keyOwnership == WebFieldOwnership::Copied && key != nullptr) ok = (storedKey = strdup(key)) != nullptr;
    if (ok && valueOwnership == WebFieldOwnership::Copied && value != nullptr)
        ok = (storedValue = strdup(value)) != nullptr;
    if (!ok) {
        if (keyOwnership == WebFieldOwnership::Copied && storedKey != key) std::free(storedKey);
        releaseAdopted(key, keyOwnership, value, valueOwnership);
        delete field;
        return false;
    }
    field->key = storedKey;
    field->value = storedValue;
    field->keyOwnership = static_cast<uint32_t>(keyOwnership);
    field->valueOwnership = static_cast<uint32_t>(valueOwnership);
    // Fields stay in append order, doubly linked, with `last` used for constant-time appends.
    field->previous = last;
    if (last != nullptr)
        last->next = field;
    else
        first = field;
    last = field;
    return true;
}

bool WebFieldList::appendCopy(const char* key, size_t keyLength, const char* value, size_t valueLength) {
    // The value is copied only if the key copy succeeded. A null valueCopy therefore covers both
    // failures, and freeing a null keyCopy does nothing.
    char* keyCopy = copyText(key, keyLength);
    char* valueCopy = keyCopy != nullptr ? copyText(value, valueLength) : nullptr;
    if (valueCopy == nullptr) {
        std::free(keyCopy);
        return false;
    }
    return append(keyCopy, WebFieldOwnership::Adopted, valueCopy, WebFieldOwnership::Adopted);
}

// A field whose ownership value is 0 is shared as borrowed, and any other field gets a fresh copy,
// so the two lists never free the same text. A failure stops midway and keeps the fields already
// appended.
bool WebFieldList::appendAll(const WebFieldList& other) {
    for (const WebField* field = other.first; field != nullptr; field = field->next) {
        const auto keyOwnership = field->keyOwnership == 0 ? WebFieldOwnership::Borrowed : WebFieldOwnership::Copied;
        const auto valueOwnership =
            field->valueOwnership == 0 ? WebFieldOwnership::Borrowed : WebFieldOwnership::Copied;
        if (!append(field->key, keyOwnership, field->value, valueOwnership)) return false;
    }
    return true;
}

// Returns the value of the first field whose key matches ignoring case, or null when none matches.
// A field with a null key is skipped.
const char* WebFieldList::find(const char* key) const {
    for (const WebField* field = first; field != nullptr; field = field->next)
        if (field->key != nullptr && equalsNoCase(field->key, std::strlen(field->key), key)) return field->value;
    return nullptr;
}

// Frees each key and value the way it was allocated, then each node. The list is left empty and
// can be used again.
void WebFieldList::clear() {
    WebField* field = first;
    while (field != nullptr) {
        WebField* next = field->next;
        freeFieldText(field->key, field->keyOwnership);
        freeFieldText(field->value, field->valueOwnership);
        delete field;
        field = next;
    }
    first = last = nullptr;
}

WebReply::~WebReply() {
    std::free(body);
    std::free(filePath);
    std::free(finalUrl);
}

// ---------------------------------------------------------------- the request

WebRequest::WebRequest(const char* url) {
    // A failed allocation in a constructor ends the process, as everywhere in the kit.
    if (url != nullptr && (this->url = strdup(url)) == nullptr) std::abort();
}

// The URL is formatted into at most maximumLength characters; longer output is cut off. A failed
// allocation ends the process, as in the other constructor.
WebRequest::WebRequest(uint32_t maximumLength, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool ok = formatOwnedText(&url, maximumLength, format, arguments);
    va_end(arguments);
    if (!ok) std::abort();
}

WebRequest::~WebRequest() {
    std::free(url);
    std::free(uploadPath);
    std::free(uploadName);
    std::free(body);
    std::free(contentType);
}

// Copies the scalar settings, URL, upload path and name, form fields and headers into a new
// request; a null newUrl keeps the current URL. method is assigned as a pointer, so both requests
// point at the same method text. Any failed copy deletes the clone and returns null.
WebRequest* WebRequest::cloneWithUrl(const char* newUrl) const {
    auto* clone = new (std::nothrow) WebRequest(nullptr);
    if (clone == nullptr) return nullptr;
    clone->method = method;
    clone->timeoutSeconds = timeoutSeconds;
    clone->redirectLimit = redirectLimit;
    clone->receiveLimit = receiveLimit;
    clone->noCache = noCache;
    if (!replaceOwnedText(&clone->url, newUrl != nullptr ? newUrl : url) ||
        !replaceOwnedText(&clone->uploadPath, uploadPath) || !replaceOwnedText(&clone->uploadName, uploadName) ||
        !clone->formFields.appendAll(formFields) || !clone->headers.appendAll(headers)) {
        delete clone;
        return nullptr;
    }
    return clone;
}

bool WebRequest::replaceUrl(const char* newUrl) { return replaceOwnedText(&url, newUrl); }

bool WebRequest::addFormField(const char* key, WebFieldOwnership keyOwnership, const char* value,
                              WebFieldOwnership valueOwnership) {
    return appendCheckedField(formFields, key, keyOwnership, value, valueOwnership);
}

bool WebRequest::appendHeader(const char* key, WebFieldOwnership keyOwnership, const char* value,
                              WebFieldOwnership valueOwnership) {
    return appendCheckedField(headers, key, keyOwnership, value, valueOwnership);
}

// Splits at the first ':' among the first 256 characters. The key is the text before it and the
// value is everything after it, leading space included, so "Accept: text/html" gives the key
// "Accept" and the value " text/html", which writeRequest writes back unchanged after its own ':'.
bool WebRequest::appendHeaderLine(const char* text) {
    if (text == nullptr || hasLineBreak(text)) return false;
    size_t keyLength = 0;
    const char* value = nullptr;
    for (size_t i = 0; i < 256; ++i) {
        // A line that ends before any ':' has no value and is refused, as is a line that starts
        // with ':' (the key length is 0).
        if (text[i] == '\0') return false;
        if (text[i] == ':') {
            keyLength = i;
            value = text + i + 1;
            break;
        }
    }
    if (value == nullptr) {  // no ':' among the first 256 characters
        keyLength = 255;
        value = text + 256;
    }
    if (keyLength == 0) return false;
    return headers.appendCopy(text, keyLength, value, std::strlen(value));
}

// A null body clears the body and sets its length to 0; a null content type clears the type. The
// body is copied with a closing zero. The old texts are replaced only after both copies succeed.
bool WebRequest::setBody(const char* newContentType, const char* newBody, uint32_t newBodyLength) {
    if (hasLineBreak(newContentType)) return false;
    char* typeCopy = nullptr;
    if (newContentType != nullptr && (typeCopy = strdup(newContentType)) == nullptr) return false;
    char* bodyCopy = nullptr;
    if (newBody != nullptr && (bodyCopy = copyText(newBody, newBodyLength)) == nullptr) {
        std::free(typeCopy);
        return false;
    }
    std::free(contentType);
    std::free(body);
    contentType = typeCopy;
    body = bodyCopy;
    // bodyLength is used for Content-Length and to write the body, so it must stay 0 when no body
    // is stored.
    bodyLength = newBody != nullptr ? newBodyLength : 0;
    return true;
}

// Only the name is checked for line breaks, because it is written into the filename parameter of
// the multipart part. The path is only passed to openFileUtf8.
bool WebRequest::setUploadFile(const char* path, const char* name) {
    if (hasLineBreak(name)) return false;
    char* pathCopy = nullptr;
    char* nameCopy = nullptr;
    if ((path != nullptr && (pathCopy = strdup(path)) == nullptr) ||
        (name != nullptr && (nameCopy = strdup(name)) == nullptr)) {
        std::free(pathCopy);
        return false;
    }
    std::free(uploadPath);
    std::free(uploadName);
    uploadPath = pathCopy;
    uploadName = nameCopy;
    return true;
}

// Builds everything after the Host line: the header fields, the blank line and, except for an
// upload file, the body. Returns 200 on success or a WebStatus code. When an upload file is
// opened, it is left positioned at its start and handed back with its size, and the caller must
// send it and close it.
uint32_t WebRequest::writeRequest(TextBuffer& text, std::FILE** uploadFile, uint64_t* uploadSize,
                                  bool withCredentials) const {
    text.clear();
    *uploadFile = nullptr;
    *uploadSize = 0;
    for (const WebField* field = headers.first; field != nullptr; field = field->next) {
        // Credential headers are sent only when the caller says the target shares the request's
        // own origin.
        if (!withCredentials && isCredentialField(field->key)) continue;
        if (!text.append(field->key) || !text.append(":", 1) || !text.append(field->value) || !text.append("\r\n", 2))
            return WebStatusOutOfMemory;
    }
    if (noCache && !text.append("Cache-Control: no-cache, no-store, must-revalidate\r\n")) return WebStatusOutOfMemory;
    if (!text.append("Accept-Encoding: identity\r\n")) return WebStatusOutOfMemory;

    // GET and DELETE carry their form fields in the query string instead of a body. An upload file
    // below still takes precedence and sends the fields as multipart parts.
    const bool fieldsInQuery = (methodIs(method, "GET") || methodIs(method, "DELETE")) && formFields.first != nullptr;
    if (uploadPath != nullptr) {
        std::FILE* file = openFileUtf8(uploadPath, "rb");
        if (file == nullptr) return WebStatusFileError;
        off_t size = -1;
        // The size is found by seeking to the end; a file that cannot seek or report a position is
        // a file error.
        if (fseeko(file, 0, SEEK_END) == 0) size = ftello(file);
        if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) {
            std::fclose(file);
            return WebStatusFileError;
        }
        const char* name = uploadName;
        // Without an explicit name, the file's last path component after either kind of separator
        // is used: "dir/sub\\a.bin" gives "a.bin".
        if (name == nullptr) {
            name = uploadPath;
            for (const char* c = uploadPath; *c != '\0'; ++c)
                if (*c == '/' || *c == '\\') name = c + 1;
        }
        TextBuffer parts;
        bool ok = true;
        for (const WebField* field = formFields.first; field != nullptr && ok; field = field->next)
            ok = parts.append(kPartBoundary) && parts.append("Content-Disposition: form-data; name=\"") &&
                 parts.append(field->key) && parts.append("\"\r\n\r\n") && parts.append(field->value) &&
                 parts.append("\r\n", 2);
        // The file part comes last, so the file bytes that WebConnection::write streams follow its
        // head directly.
        ok = ok && parts.append(kPartBoundary) &&
             parts.append("Content-Disposition: form-data; name=\"userfile\"; filename=\"") && parts.append(name) &&
             parts.append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
        // Content-Length covers the file, every part head and the 58-byte closing text. Example: a
        // 1000-byte file with 200 bytes of parts gives 1000 + 200 + 58 = 1258.
        const uint64_t length = static_cast<uint64_t>(size) + parts.used + (sizeof kClosingText - 1);
        ok = ok && text.append("Connection: Close\r\nContent-Type: multipart/form-data; boundary=") &&
             text.append(kBoundary) && text.appendFormat(40, "\r\nContent-Length: %" PRIu64 "\r\n\r\n", length) &&
             text.append(parts.text, parts.used);
        if (!ok) {
            std::fclose(file);
            return WebStatusOutOfMemory;
        }
        *uploadFile = file;
        *uploadSize = static_cast<uint64_t>(size);
        // On success the file and its size belong to the caller, and it must close the file even
        // if the send fails.
        return 200;
    }
    bool ok;
    // A raw body needs both a body and a content type. With only one of them set, the request
    // falls through to form fields or to no body.
    if (body != nullptr && contentType != nullptr && !fieldsInQuery) {
        ok = text.append("Connection: Close\r\nContent-Type: ") && text.append(contentType) &&
             text.appendFormat(40, "\r\nContent-Length: %" PRIu32 "\r\n\r\n", bodyLength) &&
             text.append(body, bodyLength);
    } else if (formFields.first != nullptr && !fieldsInQuery) {
        TextBuffer encoded;
        // Form fields are URL-encoded into their own buffer first, because Content-Length has to
        // be known before the body is appended.
        ok = encodeFormFields(formFields.first, true, encoded) &&
             text.appendFormat(120,
                               "Connection: Close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: %" PRIu32 "\r\n\r\n",
                               encoded.used) &&
             text.append(encoded.text, encoded.used);
    } else {
        ok = text.append("Connection: Close\r\n\r\n");
    }
    return ok ? 200u : uint32_t(WebStatusOutOfMemory);
}

namespace {

// Writes the reason of a failure into the reply, replacing an earlier one.
__attribute__((format(printf, 2, 3))) void noteFailure(WebReply* reply, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts the message to the reply's buffer and always ends it with a zero.
    std::vsnprintf(reply->failure, sizeof reply->failure, format, arguments);
    va_end(arguments);
}

// "60 s" or "1.5 s" for a time-out in milliseconds.
struct Seconds {
    char text[24];
    // Whole seconds print without decimals: 60000 ms gives "60 s" and 1500 ms gives "1.5 s".
    explicit Seconds(int64_t ms) {
        if (ms % 1000 == 0)
            std::snprintf(text, sizeof text, "%" PRId64 " s", ms / 1000);
        else
            std::snprintf(text, sizeof text, "%.1f s", double(ms) / 1000.0);
    }
};

}  // namespace

// Sends the request and reads response heads, following redirects, until a final response arrives.
// On success it returns the open connection with only the head consumed, plus the framing of the
// body, and the caller owns and deletes the connection. On failure it returns null with
// reply->status and usually reply->failure set. reply->finalUrl is set on both paths.
WebConnection* WebRequest::exchangeHeaders(WebReply* reply, WebTraceCallback trace, void* context,
                                           WebBodyFraming* framing) {
    *framing = WebBodyFraming{};
    auto* response = static_cast<char*>(std::malloc(kResponseBufferBytes));
    TextBuffer currentUrl, nextUrl, headerText, requestText, location;
    if (response == nullptr || !currentUrl.append(url)) {
        std::free(response);
        reply->status = WebStatusOutOfMemory;
        return nullptr;
    }
    // Seconds become milliseconds without overflow: 30 gives 30000 and 0 gives 1000, and anything
    // above INT32_MAX / 1000 is clamped to INT32_MAX.
    const int32_t timeoutMs =
        timeoutSeconds > INT32_MAX / 1000 ? INT32_MAX : (timeoutSeconds > 0 ? timeoutSeconds : 1) * 1000;
    const bool fieldsInQuery = (methodIs(method, "GET") || methodIs(method, "DELETE")) && formFields.first != nullptr;
    WebConnection* connection = nullptr;
    std::FILE* upload = nullptr;
    uint32_t redirects = 0;
    uint32_t status = 0;

    // status stays 0 while the loop is working. Each pass sends one request to currentUrl, and a
    // redirect changes currentUrl and starts another pass.
    while (status == 0) {
        // A connection from an earlier pass is dropped here; each request uses its own connection
        // because every request asks for Connection: Close.
        delete connection;
        connection = nullptr;
        UrlParts parts;
        if (url == nullptr || !splitUrl(currentUrl.text, parts)) {
            // No request carries a password: such a URL is never connected to.
            if (urlHasUserInfo(currentUrl.text)) noteFailure(reply, "user information in URLs is not supported");
            status = WebStatusNetworkError;
            break;
        }
        // Credentials of the template go only to its own origin.
        uint64_t uploadSize = 0;
        // The header text is rebuilt on every pass, because a redirect to another origin must
        // leave out the credential headers.
        const uint32_t written = writeRequest(headerText, &upload, &uploadSize, sameOrigin(currentUrl.text, url));
        if (written != 200) {
            status = written;
            break;
        }
        requestText.clear();
        bool ok = requestText.append(method != nullptr ? method : "GET") && requestText.append(" ", 1) &&
                  requestText.append(parts.path.text, parts.path.used);
        // Form fields join an existing query with '&', otherwise they start one with '?'.
        if (ok && fieldsInQuery)
            ok = requestText.append(std::strchr(parts.path.text, '?') != nullptr ? "&" : "?", 1) &&
                 encodeFormFields(formFields.first, false, requestText);
        // The Host field names the port whenever it is not the scheme's own
        // (RFC 9110, 7.2): a server that builds absolute URLs from it sends the
        // client back to the same port.
        char hostPort[8] = "";
        // hostPort holds at most ":65535" plus its zero, which fits in 8 bytes. Example: https on
        // 8443 gives "Host: host:8443", while https on 443 adds nothing.
        if (parts.port != (parts.tls ? 443 : 80)) std::snprintf(hostPort, sizeof hostPort, ":%d", int(parts.port));
        ok = ok && requestText.append(" HTTP/1.1\r\nHost: ") && requestText.append(parts.host.text, parts.host.used) &&
             requestText.append(hostPort) && requestText.append("\r\n", 2) &&
             requestText.append(headerText.text, headerText.used);
        if (!ok || (connection = new (std::nothrow) WebConnection(parts.tls)) == nullptr) {
            status = WebStatusOutOfMemory;
            break;
        }
        // The trace receives the whole request text: request line, headers and any inline body,
        // but never the upload file's bytes.
        if (trace != nullptr) trace(context, requestText.text);

        const uint64_t connectStart = monotonicMs();
        // The connect is given the time-out in seconds and applies it to each address. The
        // measured time below only decides which failure message to write.
        if (!connection->connect(parts.host.text, parts.port, timeoutSeconds)) {
            if (trace != nullptr && connection->failureText()[0] != '\0') trace(context, connection->failureText());
            if (connection->failureCause()[0] != '\0')
                noteFailure(reply, "%s", connection->failureCause());
            else if (monotonicMs() - connectStart >= static_cast<uint64_t>(timeoutMs))
                noteFailure(reply, "no connection to %s:%d within %s", parts.host.text, int(parts.port),
                            Seconds(timeoutMs).text);
            else
                noteFailure(reply, "cannot connect to %s:%d", parts.host.text, int(parts.port));
            status = WebStatusNetworkError;
            break;
        }
        // The response buffer is free at this point and serves as the scratch buffer for upload
        // pieces.
        const bool sent =
            connection->write(requestText.text, requestText.used, upload, uploadSize,
                              upload != nullptr ? kClosingText : nullptr, reinterpret_cast<uint8_t*>(response));
        // The upload file is closed after each attempt; a redirect reopens it through writeRequest
        // on the next pass.
        if (upload != nullptr) std::fclose(upload);
        upload = nullptr;
        if (!sent) {
            noteFailure(reply, "the request could not be sent to %s:%d", parts.host.text, int(parts.port));
            status = WebStatusNetworkError;
            break;
        }

        // The head, one byte at a time so that no body byte is taken with it,
        // within one time-out as a whole.
        const uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs);
        // The scanner sees one byte at a time and reports the end of the head. The loop stops at
        // kMaxResponseHead bytes even when no end has been found.
        HeadEndScanner scanner;
        uint32_t headLength = 0;
        bool complete = false;
        int32_t got = 1;
        while (headLength < kMaxResponseHead && !complete) {
            const uint64_t now = monotonicMs();
            // Each read may wait only for what remains of the shared deadline; once the deadline
            // has passed, -1 stands in for a time-out without reading.
            got = now < deadline ? connection->readMs(response + headLength, 1, static_cast<int32_t>(deadline - now))
                                 : -1;
            if (got <= 0) break;
            complete = scanner.push(static_cast<uint8_t>(response[headLength++]));
        }
        if (!complete) {
            if (headLength >= kMaxResponseHead)
                noteFailure(reply, "response header longer than %u bytes", unsigned(kMaxResponseHead));
            else if (got < 0 && monotonicMs() >= deadline && headLength == 0)
                noteFailure(reply, "no response within %s", Seconds(timeoutMs).text);
            else if (got < 0 && monotonicMs() >= deadline)
                noteFailure(reply, "response header incomplete after %s (%u bytes)", Seconds(timeoutMs).text,
                            unsigned(headLength));
            else if (got == 0 && headLength == 0)
                noteFailure(reply, "the server closed the connection without a response");
            else if (got == 0)
                noteFailure(reply, "the server closed the connection after %u bytes of the response header",
                            unsigned(headLength));
            else
                noteFailure(reply, "the connection failed after %u bytes of the response header", unsigned(headLength));
            // Only an overlong head counts as an invalid response; every other break-off is a
            // network error.
            status = headLength < kMaxResponseHead ? WebStatusNetworkError : WebStatusInvalidResponse;
            break;
        }
        // The buffer is larger than kMaxResponseHead, so the zero always fits after the head.
        response[headLength] = '\0';
        if (trace != nullptr) trace(context, response);

        ResponseHead head;
        if (!parseResponseHead(response, headLength, head)) {
            status = WebStatusInvalidResponse;
            break;
        }
        const int32_t code = head.statusCode;
        // Redirects are 3xx codes other than 304. Without acceptAnyStatus only 300 to 307 are
        // followed, and 308 falls through to be returned as a status.
        const bool redirect = code >= 300 && code <= 399 && code != 304 && (acceptAnyStatus || code <= 307);
        if (redirect) {
            // The count is checked after incrementing, so a limit of 5 follows at most 4 redirects
            // and a limit of 0 or 1 follows none.
            if (++redirects >= redirectLimit) {
                status = WebStatusTooManyRedirects;
                break;
            }
            location.clear();
            // A relative Location is resolved against the URL that was just requested, not against
            // the original URL.
            if (head.location == nullptr || !location.append(head.location, head.locationLength) ||
                !resolveRedirect(currentUrl.text, location.text, nextUrl)) {
                // Whether location holds any text decides between an out-of-memory status and an
                // invalid response.
                status = location.text == nullptr ? WebStatusOutOfMemory : WebStatusInvalidResponse;
                break;
            }
            currentUrl.clear();
            if (!currentUrl.append(nextUrl.text, nextUrl.used)) {
                status = WebStatusOutOfMemory;
                break;
            }
            continue;
        }
        // Without acceptAnyStatus, any status outside 2xx becomes reply->status itself, and no
        // body is read.
        if (!acceptAnyStatus && (code < 200 || code > 299)) {
            status = static_cast<uint32_t>(code);
            break;
        }

        // The final response.
        if (!forEachHeadField(response, headLength, collectField, &reply->headers)) {
            status = WebStatusOutOfMemory;
            break;
        }
        // Without acceptAnyStatus every 2xx is reported as 200, which receiveBody later treats as
        // the status that is checked for a short body.
        reply->status = acceptAnyStatus ? static_cast<uint32_t>(code) : 200;
        // Content lengths above 32 bits are clamped for the reply's field, while framing keeps the
        // full 64-bit length.
        reply->contentLength =
            head.hasContentLength
                ? static_cast<uint32_t>(head.contentLength > UINT32_MAX ? UINT32_MAX : head.contentLength)
                : 0;
        // Responses that never carry a body, whatever their fields say.
        if (methodIs(method, "HEAD") || code < 200 || code == 204 || code == 304) {
            // These responses are framed as a body of length 0, so receiveBody reads nothing from
            // the connection.
            framing->hasLength = true;
            framing->length = 0;
        } else {
            framing->chunked = head.chunked;
            framing->hasLength = head.hasContentLength;
            framing->length = head.contentLength;
        }
        std::free(response);
        replaceOwnedText(&reply->finalUrl, currentUrl.text);
        return connection;
    }
    // Every failure path ends here. It closes any upload file still open and drops the connection;
    // a successful return has already handed over the connection.
    if (upload != nullptr) std::fclose(upload);
    delete connection;
    std::free(response);
    replaceOwnedText(&reply->finalUrl, currentUrl.text);
    reply->status = status;
    return nullptr;
}

WebReply* WebRequest::transferFile(WebReply* reply, WebProgressCallback progress, void* context,
                                   const char* tempFolder) {
    const char* path = url + 7;
    uint32_t status = WebStatusFileError;
    replaceOwnedText(&reply->finalUrl, url);
    if (std::FILE* file = openFileUtf8(path, "rb")) {
        off_t size = -1;
        if (fseeko(file, 0, SEEK_END) == 0) size = ftello(file);
        // The limit is unsigned: all bits set serves any file the reply can describe.
        if (size >= 0 && static_cast<uint64_t>(size) <= receiveLimit && fseeko(file, 0, SEEK_SET) == 0) {
            const auto length = static_cast<uint32_t>(size);
            if (tempFolder != nullptr) {
                // With a temporary folder the reply points at the file itself instead of copying
                // it. fileOwned stays false, so nothing ever deletes the file.
                status = replaceOwnedText(&reply->filePath, path) ? 200u : uint32_t(WebStatusOutOfMemory);
                reply->fileOwned = false;
            } else if ((reply->body = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 1))) == nullptr) {
                status = WebStatusOutOfMemory;
            } else if (std::fread(reply->body, 1, length, file) == length) {
                reply->body[length] = 0;
                status = 200;
            }
            // received, contentLength and bodySize are set only when the whole file was read or
            // referenced.
            if (status == 200) reply->received = reply->contentLength = reply->bodySize = length;
        }
        std::fclose(file);
    }
    if (status != 200) {
        std::free(reply->body);
        reply->body = nullptr;
    }
    reply->status = status;
    // The callback is called once, with the final status.
    if (progress != nullptr) progress(context, this, reply);
    return reply;
}

WebReply* WebRequest::transfer(WebProgressCallback progress, void* context, const char* tempFolder, bool flushEachBlock,
                               WebTraceCallback trace) {
    (void)flushEachBlock;  // blocks are written with write(2): each one is in the file at once
    auto* reply = new (std::nothrow) WebReply;
    if (reply == nullptr) return nullptr;
    if (url != nullptr && startsWithNoCase(url, "file://")) return transferFile(reply, progress, context, tempFolder);
    // A non-positive time-out is replaced with 1 second, and this changes the request itself, so
    // receiveBody sees it too.
    if (timeoutSeconds <= 0) timeoutSeconds = 1;

    WebBodyFraming framing;
    WebConnection* connection = exchangeHeaders(reply, trace, context, &framing);
    // bodySize starts as the announced length, so the callback sees the expected size while the
    // body is still arriving.
    reply->bodySize = reply->contentLength;
    if (connection == nullptr) {
        if (progress != nullptr) progress(context, this, reply);
        return reply;
    }
    // receiveBody sets the final status and makes the final progress call, then the connection is
    // released here.
    receiveBody(reply, *connection, framing, progress, context, tempFolder);
    delete connection;
    return reply;
}

void WebRequest::receiveBody(WebReply* reply, WebConnection& connection, const WebBodyFraming& framing,
                             WebProgressCallback progress, void* context, const char* tempFolder) {
    enum class Mode { Memory, File, Discard };
    // A temporary folder selects file mode even when discardBody is set.
    const Mode mode = tempFolder != nullptr ? Mode::File : (discardBody ? Mode::Discard : Mode::Memory);
    const uint32_t acceptedStatus = reply->status;
    const uint64_t limit = receiveLimit;
    // transfer has already raised timeoutSeconds to at least 1, so no clamp to 1 is needed here.
    const int32_t timeoutMs = timeoutSeconds > INT32_MAX / 1000 ? INT32_MAX : timeoutSeconds * 1000;
    // Only plain TCP reads are paced with pauses; TLS reads are never paused.
    const bool paced = !connection.isTls();

    uint32_t status = WebStatusBuffering;  // 7 while the body runs
    bool failedWhileReceiving = false;
    auto fail = [&](uint32_t code) {
        status = code;
        failedWhileReceiving = true;
    };

    uint64_t received = 0;
    uint64_t capacity = 0;     // memory mode: bytes of reply->body
    uint8_t* block = nullptr;  // file and discard modes
    int fd = -1;

    // A Content-Length past the limit is refused before anything is allocated.
    if (framing.hasLength && framing.length > limit) {
        fail(WebStatusNetworkError);
        noteFailure(reply, "the body of %" PRIu64 " bytes is longer than the limit of %" PRIu64 " bytes",
                    framing.length, limit);
    }

    if (status == WebStatusBuffering && mode == Mode::File) {
        const size_t folderLength = std::strlen(tempFolder);
        const bool separator =
            folderLength > 0 && (tempFolder[folderLength - 1] == '/' || tempFolder[folderLength - 1] == '\\');
        // A number is taken even when the folder name is empty or the file cannot be made, so
        // numbers can skip.
        const uint32_t number = temporaryFileCounter.fetch_add(1);
        if (folderLength == 0) {
            fail(WebStatusFileError);
        } else if (!replaceOwnedTextFormat(&reply->filePath, static_cast<uint32_t>(folderLength) + 64,
                                           "%s%sfile%" PRIu32 "XXXXXX", tempFolder, separator ? "" : "/", number)) {
            fail(WebStatusOutOfMemory);
        } else if ((fd = mkostemp(reply->filePath, O_CLOEXEC)) < 0) {
            fail(WebStatusFileError);
            noteFailure(reply, "cannot make a file in the temporary folder: %s", std::strerror(errno));
        } else {
            // The reply now owns the file. A later failure unlinks it, and a success leaves it for
            // the caller.
            reply->fileOwned = true;
        }
    }
    if (status == WebStatusBuffering && mode != Mode::Memory) {
        block = static_cast<uint8_t*>(std::malloc(kBlockBytes));
        if (block == nullptr) fail(WebStatusOutOfMemory);
        // In discard mode the reply's body points at the reusable block, so each progress call
        // sees the last block received, with bodySize giving its length. The pointer is taken back
        // before returning.
        if (mode == Mode::Discard) reply->body = block;
    }
    // Memory mode grows the body to hold `needed` bytes and the closing zero;
    // `wanted` is the size asked for (a whole run and 4 KiB more); it at least doubles.
    auto reserveBody = [&](uint64_t needed, uint64_t wanted) {
        // needed < capacity keeps one byte spare for the closing zero. Example with a large limit:
        // an empty body asked for 1000 bytes with 5096 wanted gets 5096; a later request for 6000
        // bytes would be 6001, but doubling gives 10192 and is used while it stays within the
        // limit plus 4096.
        if (needed < capacity) return true;
        uint64_t size = wanted > needed + 1 ? wanted : needed + 1;
        if (capacity * 2 > size && capacity * 2 <= limit + 4096) size = capacity * 2;
        auto* larger = static_cast<uint8_t*>(std::realloc(reply->body, static_cast<size_t>(size)));
        if (larger == nullptr) return false;
        reply->body = larger;
        capacity = size;
        return true;
    };
    // With a known length, the whole body and 4096 bytes more are reserved up front: 10000 bytes
    // gives a capacity of 14096, so the read loop never grows the buffer.
    if (status == WebStatusBuffering && mode == Mode::Memory && framing.hasLength &&
        !reserveBody(framing.length, framing.length + 4096))
        fail(WebStatusOutOfMemory);

    // The decoder is given the same limit, so chunk sizes that would pass it can be refused while
    // the chunk head is parsed.
    ChunkedDecoder chunks(limit);
    while (status == WebStatusBuffering) {
        // The next run: a chunk's data, the rest of a Content-Length body, or
        // (without either) whatever comes until the peer closes or the limit.
        uint64_t runLeft;
        if (framing.chunked) {
            bool timedOut = false;  // the chunk's head stalled for the whole time-out
            // Chunk heads, chunk endings and trailers are read one byte at a time, and each byte
            // gets the full time-out, until the decoder reaches data, the end or a failure.
            while (chunks.currentState() != ChunkedDecoder::State::Data &&
                   chunks.currentState() != ChunkedDecoder::State::Done &&
                   chunks.currentState() != ChunkedDecoder::State::Failed) {
                uint8_t byte;
                const uint64_t readStart = monotonicMs();
                const int32_t got = connection.readMs(&byte, 1, timeoutMs);
                if (got != 1) {
                    timedOut = got < 0 && monotonicMs() - readStart >= static_cast<uint64_t>(timeoutMs);
                    break;
                }
                size_t produced;
                // No output buffer is given, because only head bytes are fed here; the data bytes
                // are read straight into the body and reported through tookData.
                chunks.feed(&byte, 1, nullptr, 0, produced);
            }
            // Trailers that end oddly do not undo a whole body; an empty one is
            // nothing received.
            if (chunks.complete()) {
                if (received == 0) fail(WebStatusNetworkError);
                break;
            }
            if (chunks.currentState() != ChunkedDecoder::State::Data) {
                fail(WebStatusNetworkError);
                if (timedOut)
                    noteFailure(reply, "no data for %s after %" PRIu64 " bytes of the body", Seconds(timeoutMs).text,
                                received);
                else
                    noteFailure(reply, "the chunked body broke off after %" PRIu64 " bytes", received);
                break;
            }
            // A run covers the rest of the current chunk's data, so a chunk larger than one block
            // takes several reads.
            runLeft = chunks.dataLeft();
            // Memory mode grows the body once per chunk, so the reads inside the chunk rarely
            // reallocate.
            if (mode == Mode::Memory && !reserveBody(received + runLeft, received + runLeft + 4096)) {
                fail(WebStatusOutOfMemory);
                break;
            }
        } else if (framing.hasLength) {
            runLeft = framing.length - received;
        } else {
            // A body with neither framing runs until the peer closes or the limit is reached.
            runLeft = limit - received;
        }

        bool closed = false;
        while (runLeft > 0) {
            // Each read asks for at most one block, even in memory mode, so progress calls and
            // pauses come at least once per block.
            const uint32_t want = static_cast<uint32_t>(runLeft < kBlockBytes ? runLeft : kBlockBytes);
            // Without a known length, this reserve is what grows the buffer while the body
            // arrives.
            if (mode == Mode::Memory && !reserveBody(received + want, received + want)) {
                fail(WebStatusOutOfMemory);
                break;
            }
            uint8_t* destination = mode == Mode::Memory ? reply->body + received : block;
            const uint64_t readStart = monotonicMs();
            // A read may return fewer bytes than asked for; the loop adds up whatever arrives.
            const int32_t got = connection.readMs(destination, static_cast<int32_t>(want), timeoutMs);
            if (got < 0) {
                fail(WebStatusNetworkError);
                if (monotonicMs() - readStart >= static_cast<uint64_t>(timeoutMs))
                    noteFailure(reply, "no data for %s after %" PRIu64 " bytes of the body", Seconds(timeoutMs).text,
                                received);
                else
                    noteFailure(reply, "the connection failed after %" PRIu64 " bytes of the body", received);
                break;
            }
            if (got == 0) {
                closed = true;
                break;
            }
            pacingReads.fetch_add(1, std::memory_order_relaxed);
            pacingReadBytes.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
            // In file mode each block is written before the next read, so the block can be reused.
            if (mode == Mode::File && !writeWhole(fd, block, static_cast<size_t>(got))) {
                fail(WebStatusFileError);
                noteFailure(reply, "cannot write the temporary file: %s", std::strerror(errno));
                break;
            }
            if (mode == Mode::Discard) reply->bodySize = static_cast<uint32_t>(got);
            received += static_cast<uint64_t>(got);
            runLeft -= static_cast<uint64_t>(got);
            reply->received = static_cast<uint32_t>(received);
            // Tells the decoder how much chunk data was consumed, so it knows when to expect the
            // chunk's closing line.
            if (framing.chunked) chunks.tookData(static_cast<uint64_t>(got));
            // A close-delimited body that reaches the limit ends there.
            if (!framing.chunked && !framing.hasLength && received >= limit) break;
            // The callback sees WebStatusBuffering while the body is still arriving; returning
            // false cancels the transfer.
            reply->status = WebStatusBuffering;
            if (progress != nullptr && !progress(context, this, reply)) {
                fail(WebStatusCanceled);
                break;
            }
            // The pause comes only between reads of one run, and its measured length is recorded
            // in the pacing counters.
            if (runLeft > 0 && paced) {
                const uint64_t start = monotonicMs();
                sleepMs(kPlainReadPauseMs);
                countPause(monotonicMs() - start);
            }
        }
        // A close ends a close-delimited body; a Content-Length body that ends
        // early is caught by the final check, a chunked one fails here.
        if (status != WebStatusBuffering || !framing.chunked) break;
        // A close inside a chunk always fails, because a chunked body must end with its
        // terminating chunk.
        if (closed) {
            fail(WebStatusNetworkError);
            noteFailure(reply, "the server closed the connection inside a chunk after %" PRIu64 " bytes", received);
        }
    }

    // The connection is closed in every case. The caller still deletes the object.
    connection.close();
    if (fd >= 0) ::close(fd);
    // In memory mode block stays null, and the body buffer belongs to the reply.
    if (mode == Mode::File) std::free(block);
    if (mode == Mode::Discard) {
        std::free(block);
        reply->body = nullptr;
    }

    if (status == WebStatusBuffering) {
        status = acceptedStatus;
        if (mode == Mode::Memory) {
            // Reserving received + 1 makes sure the closing zero fits even when the body exactly
            // fills the buffer.
            if (!reserveBody(received, received + 1)) {
                fail(WebStatusOutOfMemory);
            } else {
                reply->body[received] = 0;
                reply->bodySize = static_cast<uint32_t>(received);
            }
        } else if (mode == Mode::Discard) {
            reply->bodySize = static_cast<uint32_t>(received);
        }
        // A body that ended before its announced length is not complete; the
        // caller keeps what arrived.
        if (!failedWhileReceiving && status == 200 && framing.hasLength && framing.length > received) {
            // This check runs only when the accepted status is 200 and nothing failed earlier, and
            // the bytes that did arrive are kept.
            status = WebStatusNetworkError;
            noteFailure(reply, "the server closed the connection after %" PRIu64 " of %" PRIu64 " bytes", received,
                        framing.length);
        }
    }
    // A failure removes the partial temporary file and clears filePath ownership. Memory mode
    // keeps what arrived, with bodySize saying how much.
    if (failedWhileReceiving) {
        if (mode == Mode::File && reply->fileOwned) {
            ::unlink(reply->filePath);
            reply->fileOwned = false;
        }
        if (mode == Mode::Memory) reply->bodySize = static_cast<uint32_t>(received);
    }
    reply->status = status;
    // No final call after a cancel, because the callback itself asked for the cancel.
    if (progress != nullptr && status != WebStatusCanceled) progress(context, this, reply);
}

// ---------------------------------------------------------------- background transfers

namespace {

// A background job: the request it now owns, the callback with its context, an owned copy of the
// temporary folder, and the trace callback.
struct BackgroundTransfer {
    WebRequest* request;
    WebProgressCallback progress;
    void* context;
    char* folder;
    bool flushEachBlock;
    WebTraceCallback trace;
};

// A reply on the stack reports the failure, so the callback must not keep the reply pointer after
// it returns.
void reportOutOfMemory(WebRequest* request, WebProgressCallback progress, void* context) {
    WebReply failed;
    failed.status = WebStatusOutOfMemory;
    if (progress != nullptr) progress(context, request, &failed);
}

// Runs on its own kit thread and frees everything the job owns: the reply, the request, the folder
// copy and the job.
int runBackgroundTransfer(void* parameter) {
    auto* job = static_cast<BackgroundTransfer*>(parameter);
    setCurrentThreadName("Web Transfer");
    setCurrentThreadBackground();
    // transfer returns null only when the reply itself could not be allocated; that case is
    // reported as out of memory.
    WebReply* reply = job->request->transfer(job->progress, job->context, job->folder, job->flushEachBlock, job->trace);
    if (reply == nullptr) reportOutOfMemory(job->request, job->progress, job->context);
    delete reply;
    delete job->request;
    std::free(job->folder);
    delete job;
    return endKitThread();
}

}  // namespace

void WebRequest::transferInBackground(WebProgressCallback progress, void* context, const char* tempFolder,
                                      bool flushEachBlock, WebTraceCallback trace) {
    // Like any allocation failure of the kit's set-up steps, a job that cannot
    // be allocated ends the process.
    auto* job = new BackgroundTransfer{this, progress, context, nullptr, flushEachBlock, trace};
    // The folder is copied because the caller's text may not outlive the thread.
    if (tempFolder != nullptr && (job->folder = strdup(tempFolder)) == nullptr) std::abort();
    // If the thread cannot start, the callback is told right away with an out-of-memory reply.
    if (!startKitThread(runBackgroundTransfer, job)) {
        reportOutOfMemory(this, progress, context);
        std::free(job->folder);
        delete job;
        // The request is deleted on this path too, so after transferInBackground returns the
        // caller must never use the request again, whether or not the thread started.
        delete this;
    }
}

}  // namespace Quarrytone
