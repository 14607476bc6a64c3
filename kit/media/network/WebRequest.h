#pragma once
// The kit's HTTP/1.1 client: one request, its reply, and the blocking transfer.
//
//   WebRequest request("https://example.org/a.mp3");
//   request.appendHeader("Range", WebFieldOwnership::Borrowed, "bytes=0-999", WebFieldOwnership::Borrowed);
//   WebReply* reply = request.transfer(nullptr, nullptr, nullptr, false, nullptr);
//   if (reply && reply->status == 200) use(reply->body, reply->bodySize);
//   delete reply;
//
// A transfer connects over TCP or TLS 1.2 (the server's certificate chain and
// host name are always verified), sends one request with "Connection: Close",
// follows redirects to http(s) URLs and receives the body into memory, into a
// new temporary file, or block by block to the progress callback. "file://" URLs
// are served from the local disk. Every failure ends within the request's time
// limits with a WebStatus code; a body cut short is never reported as complete.

#include <cstdint>
#include <cstdio>

#include "kit/media/network/httpParse.h"

namespace Quarrytone {

// The transfer's own status codes; HTTP statuses share the same space. Texts
// come from networkStatusText.
enum WebStatus : uint32_t {
    WebStatusOutOfMemory = 1,       // "Out of memory."
    WebStatusFileError = 2,         // "File open/read/write error."
    WebStatusNetworkError = 3,      // "Network socket error. No internet?"
    WebStatusInvalidResponse = 4,   // "Invalid server response."
    WebStatusTooManyRedirects = 5,  // "Too many redirections."
    WebStatusCanceled = 6,          // "Canceled."
    WebStatusBuffering = 7,         // "Buffering..." (progress calls during the body)
};

// Who owns a field's text.
enum class WebFieldOwnership : uint32_t {
    Borrowed = 0,      // the caller's; never freed, must outlive the list
    Adopted = 1,       // allocated with malloc (strdup); the list frees it
    AdoptedArray = 2,  // allocated with new char[]; the list deletes it
    Copied = 3,        // the list stores a copy of its own
};

// One entry of a field list: a key and a value with their ownership.
struct WebField {
    char* key = nullptr;
    char* value = nullptr;
    uint32_t keyOwnership = 0;
    uint32_t valueOwnership = 0;
    WebField* previous = nullptr;
    WebField* next = nullptr;
};

// A doubly linked list of fields, appended at the tail; frees what it owns.
class WebFieldList {
public:
    WebFieldList() = default;
    ~WebFieldList() { clear(); }
    WebFieldList(const WebFieldList&) = delete;
    WebFieldList& operator=(const WebFieldList&) = delete;

    // Appends a field. An adopted text is owned by the list from this call on,
    // also when the call fails (it is freed then). False when memory runs out.
    bool append(const char* key, WebFieldOwnership keyOwnership, const char* value, WebFieldOwnership valueOwnership);
    // Appends copies of `length` bytes of key and value (zero-terminated).
    bool appendCopy(const char* key, size_t keyLength, const char* value, size_t valueLength);
    // Appends every field of `other`: borrowed texts stay borrowed, the others are
    // copied. False when memory runs out (what was appended stays).
    bool appendAll(const WebFieldList& other);
    // The value of the first field whose key matches without case, or null.
    const char* find(const char* key) const;
    void clear();

    WebField* first = nullptr;
    WebField* last = nullptr;
};

// What a transfer returns. Deleting it frees body, filePath and headers, never
// the temporary file.
struct WebReply {
    WebReply() = default;
    ~WebReply();
    WebReply(const WebReply&) = delete;
    WebReply& operator=(const WebReply&) = delete;

    // Memory mode: the body and one zero byte after it. Discard mode: the latest
    // block while the transfer runs (null at the end). "file://" without a
    // folder: the file's bytes.
    uint8_t* body = nullptr;
    // File mode: the temporary file holding the body. A "file://" URL fetched
    // with a folder: the local path itself.
    char* filePath = nullptr;
    // The URL of the last attempt: the request's URL, or where its redirects led.
    // Relative references in the body resolve against it. Null only when memory
    // ran out (or no attempt was made).
    char* finalUrl = nullptr;
    uint32_t bodySize = 0;
    uint32_t status = 0;         // the HTTP status, a WebStatus code, or 200
    uint32_t contentLength = 0;  // the response's Content-Length; 0 when absent
    uint32_t received = 0;       // body bytes received so far
    WebFieldList headers;        // the response's fields (value keeps its leading space)
    // True only when filePath names a file this transfer created in the
    // temporary folder, which then belongs to the caller to delete. False for
    // a "file://" path and after a failure deleted the file.
    bool fileOwned = false;
    // Why a transfer that ended with a WebStatus code failed, in a few words,
    // when the code alone does not say: the certificate's verification reason,
    // a time-out and how long it lasted, a connection closed early. "" when
    // there is nothing to add (always for HTTP statuses). Holds no header,
    // URL query or body text.
    static constexpr size_t kFailureBytes = 192;
    char failure[kFailureBytes] = {};
};

class WebRequest;
class WebConnection;

// Called on the transfer's thread after every body block (status 7) and once at
// the end with the final status (not after a cancel). Returning false during the
// body cancels the transfer (status 6); the final call's result is ignored.
using WebProgressCallback = bool (*)(void* context, WebRequest* request, WebReply* reply);
// Called with the whole request text before each connection is opened, with
// the response head once it is read, and with the reason when a TLS connection
// fails its checks.
using WebTraceCallback = void (*)(void* context, const char* text);

// How the body of an accepted response is framed.
struct WebBodyFraming {
    bool chunked = false;
    bool hasLength = false;  // Content-Length given (and no chunked coding)
    uint64_t length = 0;
};

// Replace an owned text (malloc'd) by a copy of `text` (null frees it), or by
// printf-formatted text cut to `maximumLength` bytes. False when memory runs out
// (the old text is kept).
bool replaceOwnedText(char** owned, const char* text);
bool replaceOwnedTextFormat(char** owned, uint32_t maximumLength, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Test and benchmark seam: the pauses between reads of a run on plain
// connections, and the body reads, counted over every transfer of the process.
struct WebPacingCounters {
    uint64_t pauses = 0;
    uint64_t pauseMs = 0;          // monotonic time spent in the pauses
    uint64_t shortestPauseMs = 0;  // 0 when there was none
    uint64_t reads = 0;            // body reads that returned bytes
    uint64_t readBytes = 0;
};
WebPacingCounters webPacingCounters();
void resetWebPacingCounters();

class WebRequest {
public:
    static constexpr int32_t kDefaultTimeoutSeconds = 60;
    static constexpr uint32_t kDefaultRedirectLimit = 20;
    static constexpr uint32_t kDefaultReceiveLimit = 104857600;  // 100 MiB
    // The pause between reads of one run on a plain connection.
    static constexpr uint32_t kPlainReadPauseMs = 50;
    // The largest body read, and the block buffer of file and discard modes.
    static constexpr uint32_t kBlockBytes = 1048576;

    // A request for a copy of `url` (null: none yet).
    explicit WebRequest(const char* url);
    // A request for the URL formatted into at most maximumLength bytes.
    WebRequest(uint32_t maximumLength, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ~WebRequest();
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    // A new request for `url` (null: this request's URL) with this request's
    // method, time-out, limits, noCache, upload file, form fields and headers
    // (borrowed texts stay borrowed, the others are copied). The body, its type
    // and length, discardBody and acceptAnyStatus keep their defaults. Null when
    // memory runs out.
    WebRequest* cloneWithUrl(const char* url) const;
    // Stores a copy of `url`. False when memory runs out (the old URL stays).
    bool replaceUrl(const char* url);

    // Append a form field or a header field. False, appending nothing, when a key
    // or value holds a carriage return or line feed, a key is empty, or memory
    // runs out; adopted texts are freed then.
    bool addFormField(const char* key, WebFieldOwnership keyOwnership, const char* value,
                      WebFieldOwnership valueOwnership);
    bool appendHeader(const char* key, WebFieldOwnership keyOwnership, const char* value,
                      WebFieldOwnership valueOwnership);
    // Splits "Key:value" at its first ':' and appends copies. The key holds at
    // most 255 characters: with no ':' among the first 256, the first 255 are the
    // key and the value starts at the 257th. False, appending nothing, when the
    // text ends before a ':', the key is empty, or it holds CR or LF.
    bool appendHeaderLine(const char* text);
    // Sends `bodyLength` bytes of `body` with the given content type (copies).
    bool setBody(const char* contentType, const char* body, uint32_t bodyLength);
    // Sends the file as a multipart upload, announced as `name` (null: the base
    // name of the path). False when the name holds CR or LF.
    bool setUploadFile(const char* path, const char* name);

    // Builds the header fields that follow the request line and Host into `text`:
    // the extra headers, Cache-Control, Accept-Encoding and the body part. With
    // an upload, opens the file into *uploadFile and its size into *uploadSize.
    // Without credentials, Authorization, Proxy-Authorization and Cookie are left
    // out. Returns 200, 1 (out of memory) or 2 (upload file).
    uint32_t writeRequest(TextBuffer& text, std::FILE** uploadFile, uint64_t* uploadSize,
                          bool withCredentials = true) const;

    // Sends the request, follows redirects and reads the response head into
    // `reply` (status, contentLength, headers). Returns the open connection, with
    // the body's framing, when the status is 200 (or any, with acceptAnyStatus);
    // otherwise null with reply->status set. The caller deletes the connection.
    WebConnection* exchangeHeaders(WebReply* reply, WebTraceCallback trace, void* context, WebBodyFraming* framing);

    // The blocking transfer. With a temporary folder the body goes into a new
    // file "<folder>/file<N>XXXXXX" (mode 0600); with discardBody it is shown
    // block by block; otherwise it is kept in memory. `flushEachBlock` is kept for
    // callers that read the growing file: every block is written straight through
    // to the file either way. Returns the reply (the caller deletes it), or null
    // only when not even the reply could be allocated.
    WebReply* transfer(WebProgressCallback progress, void* context, const char* tempFolder, bool flushEachBlock,
                       WebTraceCallback trace);

    // Runs the transfer on a kit thread, which owns this request from now on and
    // deletes it (it must come from new). The result reaches the caller only
    // through `progress`; when no thread can be started, progress is called once,
    // at once, with status 1 and the request is deleted.
    void transferInBackground(WebProgressCallback progress, void* context, const char* tempFolder, bool flushEachBlock,
                              WebTraceCallback trace);

    char* url = nullptr;
    char* uploadPath = nullptr;
    char* uploadName = nullptr;
    char* body = nullptr;  // bodyLength bytes (and a zero after them)
    char* contentType = nullptr;
    const char* method = "GET";  // sent as given; not owned
    WebFieldList formFields;
    WebFieldList headers;
    int32_t timeoutSeconds = kDefaultTimeoutSeconds;  // 0 becomes 1 when a transfer starts
    uint32_t redirectLimit = kDefaultRedirectLimit;   // this count of redirects gives 5
    uint32_t receiveLimit = kDefaultReceiveLimit;     // all bits set: no limit
    uint32_t bodyLength = 0;
    bool noCache = true;
    bool discardBody = false;
    bool acceptAnyStatus = false;

private:
    WebReply* transferFile(WebReply* reply, WebProgressCallback progress, void* context, const char* tempFolder);
    void receiveBody(WebReply* reply, WebConnection& connection, const WebBodyFraming& framing,
                     WebProgressCallback progress, void* context, const char* tempFolder);
};

}  // namespace Quarrytone
