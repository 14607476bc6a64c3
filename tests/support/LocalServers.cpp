/*
 * Starts and supervises helper server processes for the network tests, and finds ports for them.
 * PeerProcess forks a child whose standard output and error go to a log file. Callers learn the
 * child's port in one of two ways: by scanning that log for an announced number (openssl, the
 * fault server), or by choosing a port up front with freeLocalPort and polling until it accepts
 * (nginx). start() and the destructor both call stop() first, so each PeerProcess has at most one
 * child at a time. The file helpers read back logs, logged requests and the shared test PKI.
 */
#include "support/LocalServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/TestPaths.h"
#include "support/WaitFor.h"

namespace qt::test {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// 127.0.0.1:port (0: any port).
sockaddr_in loopbackAddress(int port) {
    // Zeroing the struct clears sin_zero before the fields are set; port and address both go in
    // network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A name with a slash is used as given. Otherwise PATH is searched, then the sbin and bin folders
// appended after it, so nginx is found even when PATH lacks sbin. Empty PATH entries are skipped
// rather than meaning the current folder, and an empty result means nothing executable was found.
std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

int connectOnce(int port, const char* host) {
    // A colon in the host marks an IPv6 literal, which picks both the socket family and the
    // address form. The socket is closed whatever happens, because callers only need to know
    // whether connect returned 0 or -1.
    const int fd = ::socket(std::strchr(host, ':') ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result;
    if (std::strchr(host, ':')) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host, &address.sin6_addr);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &address.sin_addr);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::close(fd);
    return result;
}

// Waits until `server` accepts on 127.0.0.1:port. A peer that starts slowly on a
// loaded machine is waited for; one that has ended fails at once.
bool waitUntilServing(PeerProcess& server, int port) {
    // The port is probed before liveness, so a server that accepted and then exited still counts.
    // A server that ended returns false at once, and HangGuard bounds the loop at kHangGuard
    // rather than at a short time-out.
    for (const HangGuard guard; !guard.expired();) {
        if (connectOnce(port, "127.0.0.1") == 0) return true;
        if (!server.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

bool PeerProcess::start(const std::vector<std::string>& argv, const fs::path& workDir, const fs::path& logPath) {
    // Ending any earlier child first keeps one child per PeerProcess; logFile changes only once
    // the program has been found.
    stop();
    if (argv.empty()) return false;
    const std::string program = resolveProgram(argv[0]);
    if (program.empty()) return false;
    logFile = logPath;
    // The argument array, folder and log strings are all built before fork, because the child may
    // only make async-signal-safe calls and so must not allocate.
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const std::string dir = workDir.string();
    const std::string log = logPath.string();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never come; comparing
        // with the pid taken before fork catches that case. Exit status 126 marks a setup failure
        // and 127 a failed exec.
        if (::getppid() != parent) ::_exit(126);
        // Standard input comes from /dev/null so the server never reads the test's input. Standard
        // output and error both append to the log, so several starts with one log path keep each
        // other's output.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(program.c_str(), arguments.data());
        ::_exit(127);
    }
    child = pid;
    return true;
}

int PeerProcess::waitForAnnouncedNumber(const std::string& prefix, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each pass reopens the log and scans it from the start, so new lines are seen without
    // tracking an offset. Only a line that begins with prefix and continues with a digit counts,
    // and atoi reads the leading digits: prefix "port " and line "port 43121" give 43121. The exit
    // check comes after the scan, so a number announced just before the child ended is still
    // returned.
    while (Clock::now() < deadline) {
        std::ifstream in(logFile);
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find(prefix);
            if (at != 0) continue;
            const std::string rest = line.substr(prefix.size());
            if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) return std::atoi(rest.c_str());
        }
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool PeerProcess::running() {
    // Reaping sets child to -1, so later calls return false at once and stop() has nothing to
    // signal.
    if (child <= 0) return false;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
        child = -1;
        return false;
    }
    return true;
}

void PeerProcess::stop() {
    if (child <= 0) return;
    ::kill(child, SIGTERM);
    // After SIGTERM this polls every 5 ms for up to 3 s. waitpid returns 0 while the child still
    // runs, and any other result (reaped, or an error) ends the loop. Past the deadline, SIGKILL
    // and a blocking waitpid make sure the child is gone and reaped.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child = -1;
}

// Everything written to the log so far, or an empty string when there is no log file.
std::string PeerProcess::log() const { return readFileText(logFile); }

namespace {

// A port the kernel picked for a socket bound to port 0 (then closed).
int ephemeralPort() {
    // Binding to port 0 lets the kernel choose a port, and getsockname reads the chosen port back;
    // -1 when any step fails. The socket closes before returning, so the port was only known to be
    // free at that moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Whether 127.0.0.1:port can be bound now.
bool bindable(int port) {
    // The bind succeeds only while no other socket holds the port, and the socket closes right
    // away, so the answer holds only for that moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopbackAddress(port);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Takes the lock of test-tmp/ports/PORT for the rest of the process (the
// descriptor stays open; the lock goes with the process). False when another
// process holds it.
bool reservePort(const fs::path& dir, int port) {
    const fs::path file = dir / std::to_string(port);
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The lock is non-blocking, so a port reserved by another process fails at once instead of
    // waiting. On success the descriptor stays open and keeps the lock until the process exits.
    // flock locks belong to the open file, so a second open and lock of the same port file in this
    // process also fails.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace

int freeLocalPort() {
    // The kernel's ephemeral range (bind to port 0, outgoing connections).
    int ephemeralLow = 32768;
    {
        // The low bound of the ephemeral range is read from the kernel; 32768 stays when the file
        // is missing or unreadable.
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        int low = 0, high = 0;
        if (range >> low >> high && low > 0) ephemeralLow = low;
    }
    constexpr int kFirst = 15000;
    const int last = ephemeralLow - 1;
    // Ports are drawn from 15000 up to just below the ephemeral range. When that span is under
    // 1000 ports the kernel's own choice is used instead: ephemeralLow 16000 gives last 15999 and
    // a span of 999. With the usual 32768 the range is 15000 to 32767.
    if (last - kFirst < 1000) return ephemeralPort();
    const fs::path dir = fs::path(QT_TEST_TMP_DIR) / "ports";
    std::error_code error;
    fs::create_directories(dir, error);
    // Seeding with pid xor time gives each test process its own sequence; the generator is made
    // once per thread and then continues from where it stopped.
    thread_local std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                                     static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(kFirst, last);
    // A port locked here that then fails the bind keeps its lock, so this process does not draw it
    // again. After 1000 unsuccessful draws the fallback is a kernel-picked port, which carries no
    // lock file.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = pick(random);
        // A port this process or another test process holds is passed over;
        // one that some other program uses fails the bind.
        if (reservePort(dir, port) && bindable(port)) return port;
    }
    return ephemeralPort();
}

bool waitUntilAccepting(int port, int timeoutMs, const char* host) {
    // With no process to watch, this polls every 10 ms until the caller's deadline and nothing
    // else.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (connectOnce(port, host) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string nginxPath() { return resolveProgram("nginx"); }

bool startNginx(PeerProcess& nginx, const fs::path& dir, const std::string& serverBlocks,
                const std::vector<int>& ports) {
    const std::string program = nginxPath();
    if (program.empty()) return false;
    // The config below points logs and temp files into these folders, so they are made before
    // nginx starts.
    for (const char* sub : {"logs", "temp/body", "temp/proxy", "temp/fastcgi", "temp/uwsgi", "temp/scgi"})
        fs::create_directories(dir / sub);
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    // daemon off and master_process off keep nginx as one foreground process, so the pid in
    // PeerProcess is the server itself and stop() reaches it. When the test runs as root, the
    // config names root as the user.
    conf << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/logs/error.log warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log " << d << "/logs/access.log;\n"
         << "  client_body_temp_path " << d << "/temp/body;\n"
         << "  proxy_temp_path " << d << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/temp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << serverBlocks << "\n}\n";
    conf.close();
    // -p makes dir the prefix, -c names the config just written, and -e stderr sends error output
    // to stderr, which start() routes into nginx.out.
    if (!nginx.start({program, "-p", d, "-c", (dir / "nginx.conf").string(), "-e", "stderr"}, dir, dir / "nginx.out"))
        return false;
    for (int port : ports) {
        // Every listed port must accept before startNginx succeeds. On a failure the server is
        // stopped and both its captured output and error.log are printed.
        if (!waitUntilServing(nginx, port)) {
            nginx.stop();
            std::fprintf(stderr, "nginx did not serve 127.0.0.1:%d: %s%s\n", port, nginx.log().c_str(),
                         readFileText(dir / "logs/error.log").c_str());
            return false;
        }
    }
    return true;
}

std::vector<std::string> nginxLoggedGets(const fs::path& dir) {
    std::vector<std::string> paths;
    std::ifstream in(dir / "logs/access.log");
    std::string line;
    while (std::getline(in, line)) {
        // The path is the text after the quote and "GET " up to the next space: a line holding
        // "GET /a/b.ts HTTP/1.1" gives /a/b.ts. If no space follows, substr clamps and the rest of
        // the line is taken.
        const size_t get = line.find("\"GET ");
        if (get == std::string::npos) continue;
        const size_t end = line.find(' ', get + 5);
        paths.push_back(line.substr(get + 5, end - get - 5));
    }
    return paths;
}

fs::path faultServerLogDir(const fs::path& dir) { return dir / "peer"; }

bool startFaultServer(PeerProcess& server, const fs::path& dir, const std::string& script, int* port,
                      int* controlPort) {
    // The script goes to a file that the Python server receives as an argument, and its logs go to
    // the peer folder read by faultServerRequest and faultServerConnections.
    const fs::path logDir = faultServerLogDir(dir);
    fs::create_directories(logDir);
    const fs::path scriptPath = dir / "peer-script.json";
    std::ofstream(scriptPath) << script;
    const fs::path program = sourceDir() / "tests/kit/media/network/fault_server.py";
    if (!server.start({"/usr/bin/python3", program.string(), scriptPath.string(), logDir.string()}, dir,
                      dir / "peer.out"))
        return false;
    // The announcements come however slowly python starts; a server that ends
    // first is seen at once.
    *port = server.waitForAnnouncedNumber("port ", kHangGuardMs);
    // Each wait rescans the log from the start, so the control line is found whether it came
    // before or after the port line. Success needs a positive port and, when one was asked for, a
    // positive control port.
    if (controlPort != nullptr) *controlPort = server.waitForAnnouncedNumber("control ", kHangGuardMs);
    return *port > 0 && (controlPort == nullptr || *controlPort > 0);
}

std::string faultServerRequest(const fs::path& dir, int index) {
    return readFileText(faultServerLogDir(dir) / ("request-" + std::to_string(index) + ".bin"));
}

int faultServerConnections(const fs::path& dir) {
    std::ifstream in(faultServerLogDir(dir) / "log.txt");
    std::string line;
    int count = 0;
    while (std::getline(in, line))
        if (line.rfind("connection ", 0) == 0) ++count;
    return count;
}

bool releaseFaultServer(int controlPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopbackAddress(controlPort);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, "release\n", 8, MSG_NOSIGNAL) == 8;
    char answer[16];
    if (ok) ok = ::recv(fd, answer, sizeof answer, 0) > 0;
    ::close(fd);
    return ok;
}

bool startOpensslWww(PeerProcess& server, const fs::path& root, const fs::path& cert, const fs::path& key, int* port) {
    // s_server binds port 0 and reports the bound address on an ACCEPT line, which gives the port.
    // The server must then also accept a connection before this succeeds.
    if (!server.start(
            {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.string(), "-key", key.string(), "-WWW"},
            root, root / "s_server.out"))
        return false;
    *port = server.waitForAnnouncedNumber("ACCEPT 127.0.0.1:", kHangGuardMs);
    return *port > 0 && waitUntilServing(server, *port);
}

fs::path testPkiDir() {
    const fs::path dir = fs::path(QT_TEST_TMP_DIR) / "test-pki";
    const fs::path marker = dir / "complete";
    std::error_code error;
    // Made once and shared; remade when its certificates (30 days) may have aged.
    if (fs::exists(marker, error)) {
        // A marker younger than seven days means the existing set is reused; an error reading its
        // time leads to a rebuild.
        const auto age = fs::file_time_type::clock::now() - fs::last_write_time(marker, error);
        if (!error && age < std::chrono::hours(24 * 7)) return dir;
    }
    // The set is built in a folder named by this pid, so concurrent processes never write into the
    // same tree. The marker is written last, so only a complete build carries it.
    const fs::path building = fs::path(QT_TEST_TMP_DIR) / ("test-pki." + std::to_string(::getpid()));
    fs::remove_all(building, error);
    const fs::path script = sourceDir() / "tests/support/make_test_pki.sh";
    if (runCommand("bash '" + script.string() + "' '" + building.string() + "' >/dev/null 2>&1") != 0) {
        fs::remove_all(building, error);
        return {};
    }
    std::ofstream(building / "complete") << "ok\n";
    // Another test process may have finished first: then its copy serves.
    fs::rename(building, dir, error);
    // rename fails when the target is already a non-empty folder, because another process
    // installed its set. That set is kept if its marker is under a day old. Otherwise it is moved
    // aside, this build takes its place and the old copy is deleted; whatever remains of this
    // build is then removed.
    if (error) {
        const bool fresh = fs::exists(marker) &&
                           fs::file_time_type::clock::now() - fs::last_write_time(marker) < std::chrono::hours(24);
        if (!fresh) {
            const fs::path old = fs::path(QT_TEST_TMP_DIR) / ("test-pki.old." + std::to_string(::getpid()));
            error.clear();
            fs::rename(dir, old, error);
            error.clear();
            fs::rename(building, dir, error);
            fs::remove_all(old, error);
        }
        fs::remove_all(building, error);
    }
    // An empty path tells the caller that no complete set exists.
    return fs::exists(marker) ? dir : fs::path{};
}

bool writeRandomFile(const fs::path& path, size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    // Each 32-bit draw fills four bytes, lowest byte first, and a short tail takes only the low
    // bytes: 6 bytes use two draws, and the second gives just its low two. mt19937's sequence is
    // fixed by the standard, so one seed gives the same file everywhere.
    for (size_t i = 0; i < bytes; i += 4) {
        const uint32_t value = random();
        for (size_t k = 0; k < 4 && i + k < bytes; ++k) data[i + k] = static_cast<char>(value >> (8 * k));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The stream state after the write reports whether both opening and writing succeeded.
    return static_cast<bool>(out);
}

std::string readFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    // The whole file is streamed in as bytes; a file that cannot be opened yields an empty string.
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace qt::test
