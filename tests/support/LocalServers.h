#pragma once
// Peers for the network tests: nginx, openssl s_server and python3 servers,
// each started as a child process on 127.0.0.1 and stopped by its pid.
//
//   qt::test::PeerProcess server;
//   int port = 0;
//   ASSERT_TRUE(qt::test::startFaultServer(server, dir, R"({"connections": [[{"send": "..."}]]})", &port));
//   ... http://127.0.0.1:<port>/ ...
//   // the destructor stops it
//
// A child also dies with the test process (PR_SET_PDEATHSIG), so a crashed
// test leaves no server behind.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qt::test {

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts the program argv[0] (a path, or a name looked up on the PATH) in
    // `workDir`, its standard output and error going to `logPath`.
    bool start(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
               const std::filesystem::path& logPath);
    // Waits up to timeoutMs for a line of the log that starts with `prefix` and
    // returns the decimal number that follows it; -1 when none came in time or
    // the process ended.
    int waitForAnnouncedNumber(const std::string& prefix, int timeoutMs) const;
    bool running();
    // SIGTERM, then SIGKILL after 3 s; reaps the child. Safe to repeat.
    void stop();
    pid_t pid() const { return child; }
    std::string log() const;

private:
    pid_t child = -1;
    std::filesystem::path logFile;
};

// A port on 127.0.0.1 for a server that cannot announce the port it bound
// (nginx): free a moment ago, below the kernel's ephemeral range, so that no
// socket bound to port 0 and no outgoing connection takes it before the server
// binds it, and reserved for the rest of the test process (a lock on
// test-tmp/ports/PORT, shared with the script tests), so that no other test
// picks it meanwhile, nor this process twice.
int freeLocalPort();
// True once host:port accepts a connection, polled until timeoutMs.
bool waitUntilAccepting(int port, int timeoutMs, const char* host = "127.0.0.1");

// nginx's path ("" when it is not installed; it lives in sbin, often off the PATH).
std::string nginxPath();
// Starts nginx with `serverBlocks` (the server { } blocks of its http section)
// inside a config written to dir/nginx.conf: prefix, pid, logs and temp paths in
// `dir`, no daemon, one process. Waits until every port in `ports` accepts.
bool startNginx(PeerProcess& nginx, const std::filesystem::path& dir, const std::string& serverBlocks,
                const std::vector<int>& ports);
// The paths of the GET requests that nginx started in `dir` has logged, in
// order. nginx writes a request's line after it has sent the response, so a
// client can be done before its line is there: wait for the lines expected.
std::vector<std::string> nginxLoggedGets(const std::filesystem::path& dir);

// The scripted fault server (tests/kit/media/network/fault_server.py) with
// the JSON script `script`; its logs go to dir/peer. *controlPort gets the
// control port when the script asks for one.
bool startFaultServer(PeerProcess& server, const std::filesystem::path& dir, const std::string& script, int* port,
                      int* controlPort = nullptr);
// The folder of the fault server's logs.
std::filesystem::path faultServerLogDir(const std::filesystem::path& dir);
// The raw request of connection `index` as the fault server logged it.
std::string faultServerRequest(const std::filesystem::path& dir, int index);
// How many connections the fault server accepted.
int faultServerConnections(const std::filesystem::path& dir);
// Sends "release" to the fault server's control port.
bool releaseFaultServer(int controlPort);

// `openssl s_server -WWW` serving files of `root` over TLS with cert/key.
bool startOpensslWww(PeerProcess& server, const std::filesystem::path& root, const std::filesystem::path& cert,
                     const std::filesystem::path& key, int* port);

// The test PKI (tests/support/make_test_pki.sh), made once per build and
// shared by the test processes; "" when openssl failed.
std::filesystem::path testPkiDir();

// Writes `bytes` pseudo-random bytes (a fixed function of `seed`) to path.
bool writeRandomFile(const std::filesystem::path& path, size_t bytes, unsigned seed);
std::string readFileText(const std::filesystem::path& path);

}  // namespace qt::test
