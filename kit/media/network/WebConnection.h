#pragma once
// One client connection of the HTTP client: plain TCP, or TLS 1.2 over it.
//
// A TLS connection always verifies the server's certificate chain against the
// trusted roots and that the certificate names the host (DNS names of the
// subjectAltName or the common name; an IP address is never matched). The roots
// come from the PEM file named by the environment variable SSL_CERT_FILE when it
// is set, else from the system bundle /etc/ssl/certs/ca-certificates.crt; each
// distinct file is parsed once per process and shared read-only. The random
// generator of every connection is seeded from the system's entropy source.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Quarrytone {

class WebConnection {
public:
    // The system's trust bundle, used when SSL_CERT_FILE is not set.
    static constexpr const char* kSystemTrustBundle = "/etc/ssl/certs/ca-certificates.crt";
    // The size of the pieces an upload file is sent in (the scratch buffer's size).
    static constexpr uint32_t kUploadPieceBytes = 16384;

    explicit WebConnection(bool useTls);
    ~WebConnection();
    WebConnection(const WebConnection&) = delete;
    WebConnection& operator=(const WebConnection&) = delete;

    // Connects to host:port, then (TLS) runs the handshake with SNI and the
    // certificate checks. Each address gets at most timeoutSeconds to connect,
    // and the handshake as long again; later sends wait at most that long each.
    // False on any failure; failureText() then says why when there is more to
    // say than "no connection" (a certificate that failed verification).
    bool connect(const char* host, int32_t port, int32_t timeoutSeconds);

    // Receives up to `length` bytes, waiting at most timeoutSeconds (or
    // timeoutMs) for the first; bytes that are already there are then taken
    // too, without waiting, until `length` is full. Returns the count, 0 when
    // the server closed the connection (a TLS close_notify or a clean TCP
    // close), or a negative value on failure or time-out. A failure that comes
    // after some bytes is reported by the next call.
    int32_t read(void* buffer, int32_t length, int32_t timeoutSeconds);
    int32_t readMs(void* buffer, int32_t length, int32_t timeoutMs);

    // Sends every byte of `data`; then, with an upload file, exactly uploadSize
    // bytes of it in pieces of kUploadPieceBytes read into `scratch` (at least
    // that big), then `closingText` (may be null). False as soon as a send or
    // a file read fails or a send waits longer than the connect's time-out.
    bool write(const void* data, size_t length, std::FILE* uploadFile, uint64_t uploadSize, const char* closingText,
               uint8_t* scratch);

    // Ends the TLS session (close_notify) and closes the socket. Safe to repeat.
    void close();

    bool isTls() const { return useTls; }
    // Why the last connect failed, "" when there is nothing to add.
    const char* failureText() const { return failure; }
    // The same in a few words for a one-line message, "" when there is nothing
    // to add: "certificate: host name mismatch", "certificate: expired",
    // "certificate: unknown CA", "TLS handshake failed: ...".
    const char* failureCause() const { return cause; }
    // The negotiated cipher suite of a TLS connection, "" otherwise.
    const char* cipherSuite() const;

    int32_t socket = -1;

private:
    struct TlsChannel;
    bool startTls(const char* host, int32_t timeoutMs);
    bool sendAll(const uint8_t* data, size_t length);
    int32_t receiveOnce(uint8_t* buffer, int32_t length, int32_t timeoutMs);

    TlsChannel* tls = nullptr;
    bool useTls;
    int32_t sendTimeoutMs = -1;
    int32_t pendingResult = 1;  // a failure seen after bytes were returned (<= 0), else 1
    char failure[256] = {};
    char cause[256] = {};
};

}  // namespace Quarrytone
