#include "kit/media/network/netSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kit/foundation/Platform.h"

namespace Quarrytone {

namespace {

std::atomic<int32_t> socketLayerStarted{0};
thread_local int lastSocketError = 0;
std::atomic<NetResolver> resolver{nullptr};  // null: getaddrinfo

int32_t mapSocketError(int error) {
    lastSocketError = error;
    if (error == EAGAIN || error == EWOULDBLOCK) return kNetWouldBlock;
    if (error == ECONNRESET || error == EPIPE) return kNetReset;
    return kNetFailed;
}

// poll() for `events`, resumed after a signal with the time that remains.
// 1 ready, 0 time-out, -1 failure.
int32_t waitFor(int fd, short events, int32_t timeoutMs) {
    if (fd < 0) return -1;
    const uint64_t deadline = timeoutMs >= 0 ? monotonicMs() + static_cast<uint64_t>(timeoutMs) : 0;
    int32_t wait = timeoutMs;
    for (;;) {
        pollfd entry{fd, events, 0};
        const int result = ::poll(&entry, 1, wait);
        if (result > 0) {
            if (entry.revents & POLLNVAL) return -1;
            return 1;  // ready, or an error/hang-up that the next call reports
        }
        if (result == 0) return 0;
        if (errno != EINTR) {
            lastSocketError = errno;
            return -1;
        }
        if (timeoutMs >= 0) {
            const uint64_t now = monotonicMs();
            if (now >= deadline) return 0;
            wait = static_cast<int32_t>(deadline - now);
        }
    }
}

// Resolves host and port (0..65535) for stream sockets over TCP of any family;
// a null host with `passive` means any local address.
addrinfo* resolve(const char* host, int32_t port, bool passive) {
    if (port < 0 || port > 65535) return nullptr;
    char portText[8];
    std::snprintf(portText, sizeof portText, "%d", static_cast<int>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* addresses = nullptr;
    const NetResolver lookup = resolver.load();
    const int result = lookup != nullptr ? lookup(host, portText, &hints, &addresses)
                                         : ::getaddrinfo(host, portText, &hints, &addresses);
    return result == 0 ? addresses : nullptr;
}

// One connect on a fresh non-blocking socket, finished within timeoutMs
// (negative: no limit of our own). Leaves the socket blocking on success.
bool connectOne(int fd, const sockaddr* address, socklen_t length, int32_t timeoutMs) {
    if (netSetNonBlocking(fd) != 0) return false;
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            lastSocketError = errno;
            return false;
        }
        if (waitFor(fd, POLLOUT, timeoutMs) != 1) return false;
        int error = 0;
        socklen_t errorLength = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) {
            lastSocketError = error;
            return false;
        }
    }
    return netSetBlocking(fd) == 0;
}

}  // namespace

void netSetResolver(NetResolver lookup) { resolver.store(lookup); }

bool netInit() {
    int32_t expected = 0;
    socketLayerStarted.compare_exchange_strong(expected, 1);
    return true;
}

bool netConnectAddresses(int32_t* socket, const addrinfo* addresses, int32_t timeoutSeconds) {
    if (socket == nullptr) return false;
    *socket = -1;
    const int32_t timeoutMs =
        timeoutSeconds > 0 ? (timeoutSeconds > INT32_MAX / 1000 ? INT32_MAX : timeoutSeconds * 1000) : -1;
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) continue;
        if (connectOne(fd, entry->ai_addr, entry->ai_addrlen, timeoutMs)) {
            *socket = fd;
            return true;
        }
        ::close(fd);
    }
    return false;
}

bool netConnect(int32_t* socket, const char* host, int32_t port, int32_t timeoutSeconds) {
    if (socket == nullptr) return false;
    *socket = -1;
    if (!netInit() || host == nullptr || host[0] == '\0' || port <= 0) return false;
    addrinfo* addresses = resolve(host, port, false);
    if (addresses == nullptr) return false;
    const bool connected = netConnectAddresses(socket, addresses, timeoutSeconds);
    ::freeaddrinfo(addresses);
    return connected;
}

int32_t netRecv(int32_t socket, void* buffer, int32_t size, int32_t timeoutSeconds) {
    if (socket < 0 || size < 0 || (buffer == nullptr && size > 0)) return kNetFailed;
    if (timeoutSeconds > 0) {
        const int32_t timeoutMs = timeoutSeconds > INT32_MAX / 1000 ? INT32_MAX : timeoutSeconds * 1000;
        if (waitFor(socket, POLLIN, timeoutMs) != 1) return kNetFailed;
    }
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, static_cast<size_t>(size), 0);
        if (got >= 0) return static_cast<int32_t>(got);
        if (errno != EINTR) return mapSocketError(errno);
    }
}

int32_t netRecvNow(int32_t socket, void* buffer, int32_t size) {
    if (socket < 0 || size < 0 || (buffer == nullptr && size > 0)) return kNetFailed;
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        if (got >= 0) return static_cast<int32_t>(got);
        if (errno != EINTR) return mapSocketError(errno);
    }
}

int32_t netSend(int32_t socket, const void* data, int32_t length) {
    if (socket < 0 || length < 0 || (data == nullptr && length > 0)) return kNetFailed;
    for (;;) {
        const ssize_t sent = ::send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int32_t>(sent);
        if (errno != EINTR) return mapSocketError(errno);
    }
}

int32_t netWaitReadable(int32_t socket, int32_t timeoutMs) { return waitFor(socket, POLLIN, timeoutMs); }

int32_t netWaitWritable(int32_t socket, int32_t timeoutMs) { return waitFor(socket, POLLOUT, timeoutMs); }

void netClose(int32_t socket) {
    if (socket < 0) return;
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

bool netListen(int32_t* socket, const char* host, int32_t port) {
    if (socket == nullptr) return false;
    *socket = -1;
    if (!netInit()) return false;
    addrinfo* addresses = resolve(host, port, host == nullptr);
    if (addresses == nullptr) return false;
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) continue;
        const int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && ::listen(fd, 10) == 0) {
            *socket = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(addresses);
    return *socket >= 0;
}

bool netAccept(int32_t listening, int32_t* client, uint8_t* address) {
    if (client == nullptr) return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    *client = fd;
    if (fd < 0) {
        lastSocketError = errno;
        return false;
    }
    if (address != nullptr) {
        if (peer.ss_family == AF_INET)
            std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
        else
            std::memcpy(address, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, 16);
    }
    return true;
}

int32_t netLocalPort(int32_t socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return -1;
}

int netSetNoDelay(int32_t socket) {
    const int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

int netSetBlocking(int32_t socket) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) return -1;
    return ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -1 : 0;
}

int netSetNonBlocking(int32_t socket) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) return -1;
    return ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

bool netWouldBlock() { return lastSocketError == EAGAIN || lastSocketError == EWOULDBLOCK; }

}  // namespace Quarrytone
