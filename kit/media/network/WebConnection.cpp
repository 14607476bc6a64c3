/*
 * Opens a TCP connection, optionally wrapped in TLS 1.2 through mbedTLS, and moves bytes over it
 * under millisecond time limits. connect makes the socket and, for TLS, startTls builds a
 * TlsChannel whose send and receive callbacks mbedTLS calls during the handshake, reads and
 * writes. Those callbacks obey the channel's deadline, noWait and sendTimeoutMs fields, which
 * receiveOnce, sendAll and close set before each mbedTLS call. Trusted roots are parsed once per
 * bundle path into a process-wide list shared by all connections. readMs waits for the first
 * bytes, then drains what has already arrived and keeps a close or failure in pendingResult for
 * the next call.
 */
#include "kit/media/network/WebConnection.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/foundation/Platform.h"
#include "kit/media/network/netSocket.h"

namespace Quarrytone {

namespace {

// The trusted roots, parsed once per distinct bundle path and kept for the
// life of the process. Entries are only ever added; a parsed chain is never
// written again, so connections on any thread read it without the lock.
struct TrustedRoots {
    // A strdup copy owned by the entry; lookups match it with strcmp.
    char* path = nullptr;
    mbedtls_x509_crt chain;
    TrustedRoots* next = nullptr;
};

// A function-local static, so the lock exists on first use whatever order file-scope statics are
// initialized in.
CriticalSection& trustLock() {
    static CriticalSection lock;
    return lock;
}
// Head of a singly linked list of parsed bundles; new entries are pushed at the front under
// trustLock and none is ever freed.
TrustedRoots* trustList = nullptr;

// SSL_CERT_FILE wins when set and non-empty; unset or empty, the class's system bundle path is
// used.
const char* trustBundlePath() {
    const char* named = std::getenv("SSL_CERT_FILE");
    return named != nullptr && named[0] != '\0' ? named : WebConnection::kSystemTrustBundle;
}

// The parsed roots of `path`, or null (with the reason in `why`) when the file
// cannot be read or holds no certificate that parses. A failure is not kept,
// so a bundle that appears later is picked up.
const mbedtls_x509_crt* trustedRootsFor(const char* path, char* why, size_t whySize) {
    // The lock covers both the search and the insertion, so two threads asking for the same new
    // path cannot both parse and add it.
    ScopedCriticalSection hold(trustLock());
    for (TrustedRoots* entry = trustList; entry != nullptr; entry = entry->next)
        if (std::strcmp(entry->path, path) == 0) return &entry->chain;

    auto* entry = new (std::nothrow) TrustedRoots;
    char* pathCopy = strdup(path);
    // Either allocation may fail alone; the other is released with it, and delete or free of a
    // null pointer does nothing.
    if (entry == nullptr || pathCopy == nullptr) {
        delete entry;
        std::free(pathCopy);
        std::snprintf(why, whySize, "out of memory reading the trusted roots");
        return nullptr;
    }
    entry->path = pathCopy;
    mbedtls_x509_crt_init(&entry->chain);
    // A positive result counts certificates that did not parse; the others
    // still serve as roots.
    const int result = mbedtls_x509_crt_parse_file(&entry->chain, path);
    // A version of 0 in the first chain element means no certificate was added, as with a file
    // whose certificates all fail to parse (a positive result with an empty chain).
    if (result < 0 || entry->chain.version == 0) {
        char reason[128] = "no certificate";
        if (result < 0) mbedtls_strerror(result, reason, sizeof reason);
        std::snprintf(why, whySize, "trusted roots %s unusable: %s", path, reason);
        mbedtls_x509_crt_free(&entry->chain);
        std::free(entry->path);
        delete entry;
        return nullptr;
    }
    // Linked in only after a successful parse, so readers never meet a half-built chain.
    entry->next = trustList;
    trustList = entry;
    return &entry->chain;
}

// The verification flags in a few words each, joined by ", ": the reasons a
// user can act on by name; any other flag in mbedTLS's own words.
void describeVerifyFlags(uint32_t flags, char* text, size_t size) {
    static const struct {
        uint32_t flag;
        const char* words;
    } known[] = {
        {MBEDTLS_X509_BADCERT_CN_MISMATCH, "host name mismatch"},
        {MBEDTLS_X509_BADCERT_EXPIRED, "expired"},
        {MBEDTLS_X509_BADCERT_FUTURE, "not yet valid"},
        {MBEDTLS_X509_BADCERT_NOT_TRUSTED, "unknown CA"},
        {MBEDTLS_X509_BADCERT_REVOKED, "revoked"},
    };
    // used counts characters written, capped at size - 1 so text stays terminated when cut: with
    // size 16, "host name mismatch" gives n = 18 and used = 15, and later additions get room only
    // for the terminator.
    size_t used = 0;
    auto add = [&](const char* words) {
        const int n = std::snprintf(text + used, size - used, "%s%s", used == 0 ? "" : ", ", words);
        if (n > 0) used = std::min(size - 1, used + static_cast<size_t>(n));
    };
    // With flags 0 the text stays empty.
    text[0] = '\0';
    uint32_t rest = flags;
    for (const auto& entry : known) {
        if ((flags & entry.flag) == 0) continue;
        add(entry.words);
        // rest keeps only the flags without a short wording of their own.
        rest &= ~entry.flag;
    }
    if (rest != 0) {
        char info[192];
        mbedtls_x509_crt_verify_info(info, sizeof info, "", rest);
        // The first reason only, without its line feed.
        info[std::strcspn(info, "\n")] = '\0';
        // The fallback covers an empty text from mbedTLS for the remaining bits.
        add(info[0] != '\0' ? info : "not accepted");
    }
}

// Converts an unsigned millisecond span for APIs taking int32_t; anything above INT32_MAX becomes
// INT32_MAX.
int32_t clampMs(uint64_t ms) { return ms > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(ms); }

}  // namespace

// The context pointer handed to mbedtls_ssl_set_bio; its fields are set by WebConnection before
// each mbedTLS call and steer how long the callbacks wait.
struct WebConnection::TlsChannel {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    int32_t socket = -1;
    uint64_t deadline = 0;  // monotonic ms at which waits end; 0 = none
    bool noWait = false;    // receives take only what is there already
    int32_t sendTimeoutMs = -1;
    bool established = false;
    // Bytes received but not yet handed to mbedTLS, which asks for a record's
    // header and body in two small reads: one receive serves many records.
    static constexpr int32_t kReadAheadBytes = 65536;
    // aheadStart to aheadEnd are the bytes not yet handed over; when they are equal the buffer is
    // empty and the next receive refills it from offset 0.
    int32_t aheadStart = 0;
    int32_t aheadEnd = 0;
    unsigned char ahead[kReadAheadBytes];

    // The contexts are initialized here so the destructor's free calls stay valid when set-up
    // fails partway.
    TlsChannel() {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&random);
    }
    ~TlsChannel() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
    }

    // The time a wait may take now: the smaller of `limitMs` (negative: none)
    // and what remains until the deadline. -2 when the deadline has passed.
    int32_t waitBudget(int32_t limitMs) const {
        // Without a deadline the limit stands. With 300 ms left: limit 1000 gives 300, limit -1
        // gives 300, limit 100 gives 100.
        if (deadline == 0) return limitMs;
        const uint64_t now = monotonicMs();
        if (now >= deadline) return -2;
        const int32_t remaining = clampMs(deadline - now);
        return limitMs < 0 || remaining < limitMs ? remaining : limitMs;
    }

    static int send(void* context, const unsigned char* data, size_t length) {
        auto* channel = static_cast<TlsChannel*>(context);
        const int32_t wait = channel->waitBudget(channel->sendTimeoutMs);
        // Budget -1 (no limit, no deadline) skips the wait; a passed deadline or a wait that does
        // not report writable ends the send as failed.
        if (wait == -2 || (wait >= 0 && netWaitWritable(channel->socket, wait) != 1))
            return MBEDTLS_ERR_NET_SEND_FAILED;
        const int32_t piece = length > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
        const int32_t sent = netSend(channel->socket, data, piece);
        if (sent >= 0) return sent;
        // WANT_WRITE asks mbedTLS to call again rather than fail the connection.
        if (sent == kNetWouldBlock) return MBEDTLS_ERR_SSL_WANT_WRITE;
        if (sent == kNetReset) return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }

    static int receive(void* context, unsigned char* buffer, size_t length, uint32_t timeoutMs) {
        auto* channel = static_cast<TlsChannel*>(context);
        // Only an empty read-ahead buffer touches the socket; otherwise the request is served from
        // bytes already received.
        if (channel->aheadStart == channel->aheadEnd) {
            int32_t got;
            if (channel->noWait) {
                got = netRecvNow(channel->socket, channel->ahead, kReadAheadBytes);
            } else {
                // mbedTLS passes 0 for no read timeout, which maps to -1, leaving only the
                // deadline, if any, to bound the wait.
                const int32_t wait = channel->waitBudget(timeoutMs == 0 ? -1 : clampMs(timeoutMs));
                if (wait == -2) return MBEDTLS_ERR_SSL_TIMEOUT;
                if (wait >= 0) {
                    const int32_t ready = netWaitReadable(channel->socket, wait);
                    if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
                    if (ready < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
                }
                got = netRecv(channel->socket, channel->ahead, kReadAheadBytes, 0);
            }
            if (got <= 0) {
                // A received 0 tells mbedTLS the peer closed the connection.
                if (got == 0) return 0;
                if (got == kNetWouldBlock) return MBEDTLS_ERR_SSL_WANT_READ;
                if (got == kNetReset) return MBEDTLS_ERR_NET_CONN_RESET;
                return MBEDTLS_ERR_NET_RECV_FAILED;
            }
            channel->aheadStart = 0;
            channel->aheadEnd = got;
        }
        const int32_t available = channel->aheadEnd - channel->aheadStart;
        // Hands over min(length, available): a 5-byte header request against 1200 buffered bytes
        // returns 5 and leaves 1195 for the record body.
        const int32_t count = length < static_cast<size_t>(available) ? static_cast<int32_t>(length) : available;
        std::memcpy(buffer, channel->ahead + channel->aheadStart, static_cast<size_t>(count));
        channel->aheadStart += count;
        return count;
    }
};

WebConnection::WebConnection(bool useTls) : useTls(useTls) {}

// Closing here sends the TLS goodbye and releases the socket when the object dies.
WebConnection::~WebConnection() { close(); }

bool WebConnection::connect(const char* host, int32_t port, int32_t timeoutSeconds) {
    // close first so a reconnect drops the previous socket and channel; pendingResult 1 marks
    // reads as allowed again.
    close();
    failure[0] = '\0';
    cause[0] = '\0';
    pendingResult = 1;
    // Seconds become milliseconds, capped where the product would overflow; 0 or negative means no
    // limit (-1). For example 30 gives 30000.
    const int32_t timeoutMs =
        timeoutSeconds > 0 ? (timeoutSeconds > INT32_MAX / 1000 ? INT32_MAX : timeoutSeconds * 1000) : -1;
    sendTimeoutMs = timeoutMs;
    if (!netConnect(&socket, host, port, timeoutSeconds)) return false;
    netSetNoDelay(socket);
    if (useTls && !startTls(host, timeoutMs)) {
        // cause falls back to failure when only failure was set, as when the trusted roots cannot
        // be read.
        if (cause[0] == '\0') std::snprintf(cause, sizeof cause, "%s", failure);
        // Deletes the half-built channel that startTls leaves in tls on failure.
        close();
        return false;
    }
    return true;
}

bool WebConnection::startTls(const char* host, int32_t timeoutMs) {
    static const char personalization[] = "Quarrytone web connection";
    tls = new (std::nothrow) TlsChannel;
    if (tls == nullptr) return false;
    tls->socket = socket;
    tls->sendTimeoutMs = timeoutMs;

    const char* bundle = trustBundlePath();
    const mbedtls_x509_crt* roots = trustedRootsFor(bundle, failure, sizeof failure);
    if (roots == nullptr) return false;

    if (mbedtls_ctr_drbg_seed(&tls->random, mbedtls_entropy_func, &tls->entropy,
                              reinterpret_cast<const unsigned char*>(personalization),
                              sizeof personalization - 1) != 0 ||
        mbedtls_ssl_config_defaults(&tls->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        std::snprintf(failure, sizeof failure, "TLS set-up failed");
        return false;
    }
    // Minimum and maximum both 3.3: the handshake offers TLS 1.2 only.
    mbedtls_ssl_conf_min_version(&tls->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&tls->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&tls->config, MBEDTLS_SSL_VERIFY_REQUIRED);
    // The chain is only read during verification.
    mbedtls_ssl_conf_ca_chain(&tls->config, const_cast<mbedtls_x509_crt*>(roots), nullptr);
    mbedtls_ssl_conf_rng(&tls->config, mbedtls_ctr_drbg_random, &tls->random);
    // A read timeout of 0 means none to mbedTLS.
    mbedtls_ssl_conf_read_timeout(&tls->config, timeoutMs > 0 ? static_cast<uint32_t>(timeoutMs) : 0);
    // The host name goes out as SNI and turns the certificate's name check on.
    if (mbedtls_ssl_setup(&tls->ssl, &tls->config) != 0 || mbedtls_ssl_set_hostname(&tls->ssl, host) != 0) {
        std::snprintf(failure, sizeof failure, "TLS set-up failed");
        return false;
    }
    // No plain receive callback is given, so mbedTLS always uses the one taking a timeout.
    mbedtls_ssl_set_bio(&tls->ssl, tls, TlsChannel::send, nullptr, TlsChannel::receive);

    // One deadline bounds the whole handshake, not each wait within it.
    tls->deadline = timeoutMs > 0 ? monotonicMs() + static_cast<uint64_t>(timeoutMs) : 0;
    int result;
    while ((result = mbedtls_ssl_handshake(&tls->ssl)) != 0) {
        // WANT_READ and WANT_WRITE are retried until the deadline passes; waitBudget(-1) returns
        // -2 only then.
        if ((result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) && tls->waitBudget(-1) != -2)
            continue;
        const uint32_t flags = mbedtls_ssl_get_verify_result(&tls->ssl);
        // A value of -1 as uint32_t is what mbedTLS reports when no verification result exists.
        if (result == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != static_cast<uint32_t>(-1)) {
            char info[192];
            mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
            // One line: the verification texts end with line feeds.
            for (char* c = info; *c != '\0'; ++c)
                if (*c == '\n') *c = (c[1] == '\0') ? '\0' : ';';
            std::snprintf(failure, sizeof failure, "TLS certificate of %s not accepted: %s", host, info);
            char words[128];
            describeVerifyFlags(flags, words, sizeof words);
            std::snprintf(cause, sizeof cause, "certificate: %s", words);
        } else {
            char reason[128];
            mbedtls_strerror(result, reason, sizeof reason);
            std::snprintf(failure, sizeof failure, "TLS handshake with %s failed: %s", host, reason);
            std::snprintf(cause, sizeof cause, "TLS handshake failed: %s", reason);
        }
        return false;
    }
    // Cleared so later sends and reads are not bounded by the handshake's deadline.
    tls->deadline = 0;
    tls->established = true;
    return true;
}

// Empty until the handshake has completed.
const char* WebConnection::cipherSuite() const {
    if (tls == nullptr || !tls->established) return "";
    const char* name = mbedtls_ssl_get_ciphersuite(&tls->ssl);
    return name != nullptr ? name : "";
}

// waitMs 0 takes only what is there, positive waits up to that long, negative waits without limit;
// on a plain socket a timed-out wait reads as kNetFailed.
int32_t WebConnection::receiveOnce(uint8_t* buffer, int32_t length, int32_t waitMs) {
    if (tls == nullptr) {
        if (waitMs == 0) return netRecvNow(socket, buffer, length);
        if (waitMs > 0) {
            const int32_t ready = netWaitReadable(socket, waitMs);
            if (ready == 0) return kNetFailed;
            if (ready < 0) return kNetFailed;
        }
        return netRecv(socket, buffer, length, 0);
    }
    // The receive callback reads these two fields, so they must be set before mbedtls_ssl_read.
    tls->noWait = waitMs == 0;
    tls->deadline = waitMs > 0 ? monotonicMs() + static_cast<uint64_t>(waitMs) : 0;
    mbedtls_ssl_conf_read_timeout(&tls->config, waitMs > 0 ? static_cast<uint32_t>(waitMs) : 0);
    for (;;) {
        const int result = mbedtls_ssl_read(&tls->ssl, buffer, static_cast<size_t>(length));
        if (result > 0) return result;
        // A close_notify alert and a bare end of stream both read as 0, the caller's closed
        // signal.
        if (result == 0 || result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || result == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
        if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // Without waiting, nothing buffered means kNetWouldBlock, which ends readMs's drain
            // loop.
            if (tls->noWait) return kNetWouldBlock;
            if (tls->waitBudget(-1) == -2) return kNetFailed;
            continue;
        }
        // A timeout while not waiting is only an empty socket, not a failure.
        if (result == MBEDTLS_ERR_SSL_TIMEOUT) return tls->noWait ? kNetWouldBlock : kNetFailed;
        if (result == MBEDTLS_ERR_NET_CONN_RESET) return kNetReset;
        return kNetFailed;
    }
}

int32_t WebConnection::read(void* buffer, int32_t length, int32_t timeoutSeconds) {
    // 0 or negative seconds give 0, which readMs turns into a wait without limit.
    const int32_t timeoutMs =
        timeoutSeconds > 0 ? (timeoutSeconds > INT32_MAX / 1000 ? INT32_MAX : timeoutSeconds * 1000) : 0;
    return readMs(buffer, length, timeoutMs);
}

int32_t WebConnection::readMs(void* buffer, int32_t length, int32_t timeoutMs) {
    if (socket < 0 || buffer == nullptr || length <= 0) return kNetFailed;
    // A close (0) or failure (negative) recorded earlier is returned again on every later call.
    if (pendingResult <= 0) return pendingResult;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // timeoutMs of 0 or less waits without limit for the first bytes.
    const int32_t first = receiveOnce(bytes, length, timeoutMs > 0 ? timeoutMs : -1);
    if (first <= 0) {
        // After a reset the socket reads as closed: keep the first answer.
        pendingResult = first;
        return first;
    }
    // Take what has arrived meanwhile as well, without waiting for more. A close
    // or failure met here belongs to the next call, after these bytes.
    int32_t total = first;
    while (total < length) {
        // Each further receive waits 0 ms, so the call returns once the socket has nothing
        // buffered.
        const int32_t more = receiveOnce(bytes + total, length - total, 0);
        if (more == kNetWouldBlock) break;
        if (more <= 0) {
            pendingResult = more;
            break;
        }
        total += more;
    }
    return total;
}

bool WebConnection::sendAll(const uint8_t* data, size_t length) {
    // Sends in pieces of at most INT32_MAX bytes; a partial send advances data and retries the
    // rest.
    while (length > 0) {
        const int32_t piece = length > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
        int32_t sent;
        if (tls != nullptr) {
            // No deadline and waiting allowed: the send callback waits up to sendTimeoutMs alone.
            tls->noWait = false;
            tls->deadline = 0;
            sent = mbedtls_ssl_write(&tls->ssl, data, static_cast<size_t>(piece));
            // mbedTLS wants the same call repeated with the same data, so the loop goes round
            // without advancing.
            if (sent == MBEDTLS_ERR_SSL_WANT_WRITE || sent == MBEDTLS_ERR_SSL_WANT_READ) continue;
        } else {
            // The plain path waits up to sendTimeoutMs (-1: no limit) before each send.
            if (netWaitWritable(socket, sendTimeoutMs) != 1) return false;
            sent = netSend(socket, data, piece);
            if (sent == kNetWouldBlock) continue;
        }
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool WebConnection::write(const void* data, size_t length, std::FILE* uploadFile, uint64_t uploadSize,
                          const char* closingText, uint8_t* scratch) {
    if (socket < 0) return false;
    if (!sendAll(static_cast<const uint8_t*>(data), length)) return false;
    if (uploadFile != nullptr) {
        // scratch must hold kUploadPieceBytes, the most read at once.
        if (scratch == nullptr) return false;
        uint64_t left = uploadSize;
        while (left > 0) {
            const size_t want = left < kUploadPieceBytes ? static_cast<size_t>(left) : kUploadPieceBytes;
            const size_t got = std::fread(scratch, 1, want, uploadFile);
            // The length was announced: a file that shrank cannot be sent.
            if (got != want) return false;
            if (!sendAll(scratch, got)) return false;
            left -= got;
        }
    }
    // The closing text goes after the request and any file body, in that order.
    if (closingText != nullptr && !sendAll(reinterpret_cast<const uint8_t*>(closingText), std::strlen(closingText)))
        return false;
    return true;
}

void WebConnection::close() {
    if (tls != nullptr) {
        // A close_notify is sent only after a completed handshake on a live socket.
        if (tls->established && socket >= 0) {
            // A short, bounded goodbye: the peer may be gone already.
            tls->noWait = false;
            // The goodbye waits at most 1000 ms: a negative or larger send timeout becomes 1000,
            // so 30000 gives 1000 and 250 stays 250.
            tls->sendTimeoutMs = sendTimeoutMs < 0 || sendTimeoutMs > 1000 ? 1000 : sendTimeoutMs;
            mbedtls_ssl_close_notify(&tls->ssl);
        }
        delete tls;
        tls = nullptr;
    }
    netClose(socket);
    socket = -1;
}

}  // namespace Quarrytone
