// The socket layer against real sockets on 127.0.0.1 and ::1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/foundation/Platform.h"
#include "kit/media/network/netSocket.h"
#include "tests/kit/media/network/NetworkTestSupport.h"

using namespace Quarrytone;

namespace {

// A connected pair over 127.0.0.1: the client through netConnect, the server
// side through netAccept.
struct Pair {
    int32_t listener = -1;
    int32_t client = -1;
    int32_t server = -1;
    Pair() {
        EXPECT_TRUE(netListen(&listener, "127.0.0.1", 0));
        const int32_t port = netLocalPort(listener);
        EXPECT_GT(port, 0);
        EXPECT_TRUE(netConnect(&client, "127.0.0.1", port, 5));
        uint8_t address[16] = {};
        EXPECT_TRUE(netAccept(listener, &server, address));
        EXPECT_EQ(0, std::memcmp(address, "\x7f\x00\x00\x01", 4));
    }
    ~Pair() {
        netClose(client);
        netClose(server);
        netClose(listener);
    }
};

int openDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

uint64_t elapsedMs(uint64_t start) { return monotonicMs() - start; }

}  // namespace

// How a connection's end reads: an orderly close is 0 (every time), a reset is
// -1001; a silent peer times out with -1, not before the wait is over.
TEST(NetSocket, ConnectionEndsReadAsTheirCodes) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> peerAction;
        int32_t expected;
        uint64_t minMs;
    };
    const Case cases[] = {
        {"orderly close",
         [](Pair& p) {
             netClose(p.server);
             p.server = -1;
         },
         0, 0},
        {"reset",
         [](Pair& p) {
             const linger hard{1, 0};
             setsockopt(p.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
             ::close(p.server);
             p.server = -1;
         },
         kNetReset, 0},
        {"silent peer", [](Pair&) {}, kNetFailed, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        c.peerAction(pair);
        char buffer[16];
        const uint64_t start = monotonicMs();
        EXPECT_EQ(c.expected, netRecv(pair.client, buffer, sizeof buffer, 1));
        EXPECT_GE(elapsedMs(start), c.minMs);
    }
}

TEST(NetSocket, DataArrivesWholeAndBadArgumentsFail) {
    Pair pair;
    EXPECT_EQ(5, netSend(pair.server, "hello", 5));
    char buffer[16] = {};
    EXPECT_EQ(5, netRecv(pair.client, buffer, sizeof buffer, 2));
    EXPECT_STREQ("hello", buffer);

    netClose(-1);  // nothing happens
    EXPECT_TRUE(netInit());
    EXPECT_TRUE(netInit());
    EXPECT_EQ(kNetFailed, netRecv(-1, buffer, 4, 0));
    EXPECT_EQ(kNetFailed, netSend(-1, "x", 1));

    int32_t socket = 7;
    EXPECT_FALSE(netConnect(&socket, nullptr, 80));
    EXPECT_EQ(-1, socket);
    socket = 7;
    EXPECT_FALSE(netConnect(&socket, "127.0.0.1", 0));
    EXPECT_EQ(-1, socket);
    socket = 7;
    EXPECT_FALSE(netConnect(&socket, "127.0.0.1", 70000));
    EXPECT_EQ(-1, socket);
}

// A name that does not resolve (the failure comes from a stand-in resolver, so
// no name server is asked): connect and listen fail, leave no socket, and the
// name went to the resolver as given.
TEST(NetSocket, AFailedLookupLeavesNoSocket) {
    qt::test::net::OfflineResolver offline;
    const int before = openDescriptors();
    int32_t socket = 7;
    EXPECT_FALSE(netConnect(&socket, "no-such-host.invalid", 80, 2));
    EXPECT_EQ(-1, socket);
    socket = 7;
    EXPECT_FALSE(netListen(&socket, "no-such-host.invalid", 0));
    EXPECT_EQ(-1, socket);
    EXPECT_EQ(before, openDescriptors());
    EXPECT_EQ(offline.asked(), (std::vector<std::string>{"no-such-host.invalid", "no-such-host.invalid"}));
    // Numeric addresses go on as always.
    int32_t listener = -1;
    ASSERT_TRUE(netListen(&listener, "127.0.0.1", 0));
    EXPECT_TRUE(netConnect(&socket, "127.0.0.1", netLocalPort(listener), 5));
    netClose(socket);
    netClose(listener);
}

// A refused connect fails without waiting out its time-out (one that would
// outlast the test's hang guard).
TEST(NetSocket, ConnectToAClosedPortFailsAtOnceAndLeavesNoSocket) {
    int32_t listener = -1;
    ASSERT_TRUE(netListen(&listener, "127.0.0.1", 0));
    const int32_t port = netLocalPort(listener);
    netClose(listener);
    const int before = openDescriptors();
    int32_t socket = 7;
    EXPECT_FALSE(netConnect(&socket, "127.0.0.1", port, qt::test::net::kHangSeconds));
    EXPECT_EQ(-1, socket);
    EXPECT_EQ(before, openDescriptors());
}

// A SIGPIPE would end the process; sends to a vanished peer must report instead.
TEST(NetSocket, SendsToAClosedPeerFailWithoutASignal) {
    signal(SIGPIPE, SIG_DFL);
    Pair pair;
    netClose(pair.server);
    pair.server = -1;
    std::vector<char> block(65536, 'x');
    int32_t result = 0;
    for (int i = 0; i < 200 && result >= 0; ++i) result = netSend(pair.client, block.data(), int32_t(block.size()));
    EXPECT_LT(result, 0);
    EXPECT_TRUE(result == kNetReset || result == kNetFailed) << result;
}

// The first address refuses (::1, bound but not listening), the second (127.0.0.1)
// accepts: the connect goes through the second and the first socket is closed.
TEST(NetSocket, ConnectMovesOnWhenTheFirstAddressRefuses) {
    int32_t listener = -1;
    ASSERT_TRUE(netListen(&listener, "127.0.0.1", 0));
    const int32_t port = netLocalPort(listener);
    const int refusing = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(uint16_t(port));
    six.sin6_addr = in6addr_loopback;
    if (refusing < 0 || ::bind(refusing, reinterpret_cast<sockaddr*>(&six), sizeof six) != 0) {
        if (refusing >= 0) ::close(refusing);
        netClose(listener);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(uint16_t(port));
    four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo second{};
    second.ai_family = AF_INET;
    second.ai_socktype = SOCK_STREAM;
    second.ai_protocol = IPPROTO_TCP;
    second.ai_addr = reinterpret_cast<sockaddr*>(&four);
    second.ai_addrlen = sizeof four;
    addrinfo first = second;
    first.ai_family = AF_INET6;
    first.ai_addr = reinterpret_cast<sockaddr*>(&six);
    first.ai_addrlen = sizeof six;
    first.ai_next = &second;

    const int before = openDescriptors();
    int32_t socket = -1;
    EXPECT_TRUE(netConnectAddresses(&socket, &first, 5));
    EXPECT_EQ(before + 1, openDescriptors());  // only the connected socket stays
    int32_t accepted = -1;
    uint8_t address[16];
    EXPECT_TRUE(netAccept(listener, &accepted, address));
    EXPECT_EQ(3, netSend(socket, "abc", 3));
    char buffer[4] = {};
    EXPECT_EQ(3, netRecv(accepted, buffer, 3, 2));
    netClose(accepted);
    netClose(socket);
    netClose(listener);
    ::close(refusing);
}

// The same through the resolver, where "localhost" lists ::1 first.
TEST(NetSocket, LocalhostReachesAnIpv4OnlyPeerWhenIpv6ComesFirst) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    ASSERT_EQ(0, getaddrinfo("localhost", "80", &hints, &list));
    const bool ipv6First = list->ai_family == AF_INET6 && list->ai_next != nullptr;
    freeaddrinfo(list);
    if (!ipv6First) GTEST_SKIP() << "this resolver does not list ::1 first for localhost";
    int32_t listener = -1;
    ASSERT_TRUE(netListen(&listener, "127.0.0.1", 0));
    int32_t socket = -1;
    EXPECT_TRUE(netConnect(&socket, "localhost", netLocalPort(listener), 5));
    netClose(socket);
    netClose(listener);
}

// poll(), not select(): a descriptor above 1023 still waits its time and reads.
TEST(NetSocket, WaitsWorkOnDescriptorsAbove1023) {
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur < 1400) {
        if (limit.rlim_max < 1400) GTEST_SKIP() << "the descriptor limit cannot be raised to 1400";
        limit.rlim_cur = 1400;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    std::vector<int> filler;
    for (int i = 0; i < 1100; ++i) filler.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
        Pair pair;
        ASSERT_GE(pair.client, 1024);
        char buffer[8];
        const uint64_t start = monotonicMs();
        EXPECT_EQ(kNetFailed, netRecv(pair.client, buffer, sizeof buffer, 1));
        EXPECT_GE(elapsedMs(start), 1000u);
        EXPECT_EQ(2, netSend(pair.server, "ok", 2));
        EXPECT_EQ(2, netRecv(pair.client, buffer, sizeof buffer, 1));
    }
    for (int fd : filler) ::close(fd);
}

// With the listener's accept queue full, the SYN goes unanswered: the connect's
// own time-out ends the wait, not before it is over.
TEST(NetSocket, ConnectTimeOutEndsAWaitOnAFullAcceptQueue) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 0));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    const int port = ntohs(address.sin_port);

    // The listener's queue: connections waiting to be accepted (tcpi_unacked)
    // above its backlog (tcpi_sacked) make it full.
    auto queueFull = [&] {
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    };
    tcp_info probe{};
    socklen_t probeSize = sizeof probe;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &probe, &probeSize) != 0) {
        ::close(listener);
        GTEST_SKIP() << "no TCP_INFO for a listening socket here";
    }
    // Fill the queue: connect without accepting, each connect done before the
    // next, until the queue is full.
    std::vector<int> fillers;
    for (int i = 0; i < 16 && !queueFull(); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
        ASSERT_TRUE(qt::test::waitUntil([&] { return queueFull() || netWaitWritable(fd, 0) == 1; }));
    }
    ASSERT_TRUE(queueFull()) << "the accept queue never filled";

    int32_t socket = 7;
    const uint64_t start = monotonicMs();
    EXPECT_FALSE(netConnect(&socket, "127.0.0.1", port, 1));
    EXPECT_EQ(-1, socket);
    EXPECT_GE(elapsedMs(start), 1000u);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

// A wait without a time-out blocks until the data comes; a signal during a
// timed wait does not end it early.
TEST(NetSocketConcurrency, BlockingReceiveWaitsForDataAndSignalsDoNotCutWaits) {
    Pair pair;
    // The data leaves 300 ms after `start` at the earliest.
    const uint64_t start = monotonicMs();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        netSend(pair.server, "late", 4);
    });
    char buffer[8] = {};
    EXPECT_EQ(4, netRecv(pair.client, buffer, sizeof buffer, 0));
    EXPECT_GE(elapsedMs(start), 300u);
    sender.join();

    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: poll sees EINTR
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        for (int i = 0; i < 10 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pthread_kill(waiter, SIGUSR1);
        }
    });
    const uint64_t timed = monotonicMs();
    EXPECT_EQ(kNetFailed, netRecv(pair.client, buffer, sizeof buffer, 2));
    done = true;
    interrupter.join();
    EXPECT_GE(elapsedMs(timed), 2000u);
}
