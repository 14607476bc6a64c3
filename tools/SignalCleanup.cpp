#include "SignalCleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace qthost {

namespace {

// The folder the kit's player makes inside the host's temporary folder.
constexpr const char* kPlayerFolder = "/QuarrytoneAAP";

char gFile[PATH_MAX];
char gFolder[PATH_MAX];
char gPlayerFolder[PATH_MAX];
volatile std::sig_atomic_t gFileSet = 0;
volatile std::sig_atomic_t gFolderSet = 0;

extern "C" void cleanUpAndDie(int signalNumber) {
    if (gFileSet) ::unlink(gFile);
    if (gFolderSet) {
        ::rmdir(gPlayerFolder);
        ::rmdir(gFolder);
    }
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void installHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = cleanUpAndDie;
        sigemptyset(&action.sa_mask);
        ::sigaction(signalNumber, &action, nullptr);
    }
}

// Copies `text` into `buffer` while `flag` is down; false when it does not fit.
bool store(char* buffer, const std::string& text, volatile std::sig_atomic_t& flag) {
    flag = 0;
    if (text.empty() || text.size() >= PATH_MAX) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

void cleanUpFileOnSignal(const std::string& path) {
    if (!store(gFile, path, gFileSet)) return;
    installHandlers();
    gFileSet = 1;
}

void cleanUpFolderOnSignal(const std::string& path) {
    if (!store(gFolder, path, gFolderSet) || !store(gPlayerFolder, path + kPlayerFolder, gFolderSet)) return;
    installHandlers();
    gFolderSet = 1;
}

}  // namespace qthost
