#include "SignalCleanup.h"

#include "TempFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace qthost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The thread names of the kits' download threads, as the system keeps them
// (15 characters at most).
constexpr const char* kDownloadThreadNames[] = {"Progressive Dow", "HLS downloader", "Web Transfer"};

volatile std::sig_atomic_t gSignal = 0;
int gWakePipe[2] = {-1, -1};

// What the watcher removes when the main thread does not, and the main
// thread's progress through its cleanup. Never destroyed: the watcher may use
// it while the process exits.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string file;
    std::string folder;
    bool acknowledged = false;  // the main thread has seen the signal and unwinds
    // Held by whoever ends the process, so that the watcher's cleanup and the
    // main thread's exit never overlap.
    std::mutex exitMutex;
};

Shared& shared() {
    static Shared* const instance = new Shared;
    return *instance;
}

extern "C" void recordSignal(int signalNumber) {
    const int saved = errno;
    if (gSignal == 0) gSignal = signalNumber;
    if (gWakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(gWakePipe[1], &byte, 1);
    }
    errno = saved;
}

[[noreturn]] void dieOfSignal(int signalNumber) {
    std::signal(signalNumber, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signalNumber);
    // The default action ends the process; should it not, exit as a shell
    // reports a death by that signal.
    ::_exit(128 + signalNumber);
}

// Removes what is registered; a download thread that makes a file while the
// folder is being removed makes the removal fail, so it is repeated.
void removeRegistered() {
    std::string file, folder;
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        file = shared().file;
        folder = shared().folder;
    }
    if (!file.empty()) ::unlink(file.c_str());
    if (folder.empty()) return;
    for (int attempt = 0; attempt < 50 && !removeTree(folder); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void watch() {
    char byte;
    while (true) {
        const ssize_t got = ::read(gWakePipe[0], &byte, 1);
        if (got == 1 && gSignal != 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
    }
    const int signalNumber = gSignal;
    Shared& s = shared();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        // The main thread gets a moment to see the signal, then a longer one
        // to clean up; it ends the process itself when it is done.
        if (s.changed.wait_for(lock, std::chrono::milliseconds(kAcknowledgeMs), [&] { return s.acknowledged; }))
            s.changed.wait_for(lock, std::chrono::milliseconds(kCleanupMs), [] { return false; });
    }
    std::lock_guard<std::mutex> exiting(s.exitMutex);
    removeRegistered();
    dieOfSignal(signalNumber);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        shared();
        if (::pipe2(gWakePipe, O_CLOEXEC) != 0) gWakePipe[0] = gWakePipe[1] = -1;
        if (gWakePipe[0] >= 0) {
            // The watcher starts with the signals blocked: they go to the
            // other threads, the main thread among them.
            sigset_t set, previous;
            sigemptyset(&set);
            for (int signalNumber : kSignals) sigaddset(&set, signalNumber);
            pthread_sigmask(SIG_BLOCK, &set, &previous);
            std::thread(watch).detach();
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
        for (int signalNumber : kSignals) {
            // A signal the host was started to ignore (nohup, a background
            // job's SIGINT) stays ignored.
            struct sigaction before {};
            if (::sigaction(signalNumber, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = recordSignal;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            ::sigaction(signalNumber, &action, nullptr);
        }
    });
}

void remember(std::string& slot, const std::string& path) {
    if (!path.empty()) installHandlers();
    std::lock_guard<std::mutex> lock(shared().mutex);
    slot = path;
}

bool isDownloadThread(const std::string& name) {
    for (const char* download : kDownloadThreadNames)
        if (name == download) return true;
    return false;
}

// The number of this process's threads that download.
int downloadThreads() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && isDownloadThread(name)) ++count;
    }
    ::closedir(tasks);
    return count;
}

}  // namespace

void cleanUpFileOnSignal(const std::string& path) { remember(shared().file, path); }

void cleanUpFolderOnSignal(const std::string& path) { remember(shared().folder, path); }

int pendingSignal() { return gSignal; }

void throwIfInterrupted() {
    const int signalNumber = gSignal;
    if (signalNumber == 0) return;
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().acknowledged = true;
    }
    shared().changed.notify_all();
    throw Interrupted{signalNumber};
}

void exitWithSignal(int signalNumber) {
    std::lock_guard<std::mutex> exiting(shared().exitMutex);
    removeRegistered();  // what the unwinding left, if anything
    dieOfSignal(signalNumber);
}

bool waitForDownloadThreads(std::uint32_t limitMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (downloadThreads() > 0) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qthost
