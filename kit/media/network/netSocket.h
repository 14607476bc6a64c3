#pragma once
// The kit's TCP socket layer: plain functions over POSIX sockets, used by the
// HTTP client for plain connections and by its TLS channel for record traffic.
//
// A socket is an int32 descriptor; -1 means none. Every failure is a return
// value: nothing logs, throws or raises a signal. Sends never raise SIGPIPE (the
// host's signal handling is left alone), waits use poll() (so descriptors of 1024
// and above work) and are resumed after a signal with the time that remains.
//
// Negative results of netRecv and netSend:
//   kNetWouldBlock (-1000)  the socket is non-blocking and nothing can be done now
//   kNetReset      (-1001)  the peer reset the connection (or it is gone: EPIPE)
//   kNetFailed     (-1)     any other failure; for netRecv also a time-out

#include <cstdint>

struct addrinfo;

namespace Quarrytone {

inline constexpr int32_t kNetWouldBlock = -1000;
inline constexpr int32_t kNetReset = -1001;
inline constexpr int32_t kNetFailed = -1;

// Readies the socket layer. The first call swings a process-wide flag from 0 to
// 1; every later call returns true at once. On this platform there is nothing
// else to start, so the result is always true.
bool netInit();

// Connects to `host` (a name or a numeric address) at `port` (1..65535), trying
// the resolver's addresses (any family, stream, TCP) in its order until one
// accepts; a socket that fails is closed before the next address is tried.
// With timeoutSeconds > 0 each address gets at most that long; with 0 a connect
// waits as long as the system lets it. The socket is blocking and close-on-exec.
// Returns false with *socket = -1 when nothing connected (or an argument is bad).
bool netConnect(int32_t* socket, const char* host, int32_t port, int32_t timeoutSeconds = 0);

// netConnect's second half: tries the given address list in order, as above.
// Exposed so that tests can hand in an order the resolver would not produce.
bool netConnectAddresses(int32_t* socket, const addrinfo* addresses, int32_t timeoutSeconds);

// The address resolver of netConnect and netListen, with getaddrinfo's
// signature and results. A stand-in (tests put one in, so that a failing
// lookup asks no name server) either fails with an EAI_ code or hands on a list
// from getaddrinfo itself, because the list is freed with freeaddrinfo. Null
// puts getaddrinfo back. Any thread may swap it; a lookup uses the one it found.
using NetResolver = int (*)(const char* host, const char* service, const addrinfo* hints, addrinfo** result);
void netSetResolver(NetResolver resolver);

// Receives up to `size` bytes once. With timeoutSeconds > 0 it first waits that
// long for the socket to become readable (a time-out or failed wait: -1); with
// 0 or less the receive blocks. Returns the bytes received, 0 when the peer
// closed the connection in order, or a negative code.
int32_t netRecv(int32_t socket, void* buffer, int32_t size, int32_t timeoutSeconds);

// Receives what has arrived already, without waiting: the bytes, 0 when the
// peer closed, kNetWouldBlock when nothing is there yet, or a negative code.
int32_t netRecvNow(int32_t socket, void* buffer, int32_t size);

// Sends the bytes once and returns the count sent, which may be less than
// `length`, or a negative code as for netRecv.
int32_t netSend(int32_t socket, const void* data, int32_t length);

// Waits until the socket is readable (or writable) or `timeoutMs` has passed
// (negative: no limit). Returns 1 when ready, 0 on time-out, -1 on failure. A
// closed or reset connection counts as ready (the next receive reports it).
int32_t netWaitReadable(int32_t socket, int32_t timeoutMs);
int32_t netWaitWritable(int32_t socket, int32_t timeoutMs);

// Shuts both directions down and closes the socket; a negative socket is ignored.
void netClose(int32_t socket);

// Listens on `host` (null: any local address) at `port` (0: one the system
// picks), with address reuse on and a backlog of 10. Returns false with
// *socket = -1 when no address could be bound.
bool netListen(int32_t* socket, const char* host, int32_t port);

// Accepts one connection. *client is stored whatever the outcome (-1 on
// failure). When `address` is not null it receives the peer's address bytes: 4
// for an IPv4 peer, 16 for an IPv6 one (the buffer must hold 16).
bool netAccept(int32_t listening, int32_t* client, uint8_t* address);

// The port a bound socket listens on, or -1.
int32_t netLocalPort(int32_t socket);

// Sends small writes at once instead of gathering them (TCP_NODELAY): a
// request or a TLS handshake flight of several writes does not wait for the
// peer's delayed acknowledgement. 0 on success, -1 on failure.
int netSetNoDelay(int32_t socket);

// Switch the socket's non-blocking mode off or on; 0 on success, -1 on failure.
int netSetBlocking(int32_t socket);
int netSetNonBlocking(int32_t socket);

// True when the calling thread's last socket error means "would block".
bool netWouldBlock();

}  // namespace Quarrytone
