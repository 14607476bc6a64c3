#pragma once
// What the host does when SIGINT, SIGTERM or SIGHUP ends a command: nothing of
// the command stays on disk, and the process ends with the signal.
//
// The handler only records the signal (and wakes a watcher thread through a
// pipe; the watcher itself never takes the signals). A signal the host was
// started to ignore stays ignored. The main thread sees it at its next check (throwIfInterrupted: every
// wait of a source and every block written) and throws Interrupted. The
// unwinding closes the decoders and nodes, which cancels their downloads,
// abandons the temporary output file, and the temporary folder's destructor
// waits a bounded time for the download threads (waitForDownloadThreads)
// before it removes the folder recursively, never following a link. main()
// then ends the process with the signal (exitWithSignal).
//
// A main thread that does not reach a check within kAcknowledgeMs of the
// signal (it is blocked in a network call), or does not finish its cleanup
// within kCleanupMs, is not waited for: the watcher removes the registered
// output file and folder itself and ends the process with the signal.
#include <cstdint>
#include <string>

namespace qthost {

// Thrown by throwIfInterrupted; not a std::exception, so that no handler of
// ordinary errors catches it on its way to main().
struct Interrupted {
    int signalNumber;
};

constexpr std::uint32_t kAcknowledgeMs = 2000;
constexpr std::uint32_t kCleanupMs = 20000;
// How long the cleanup waits for download threads to end once their decoders
// have let them go (a thread stuck in a stalled transfer is not waited for).
constexpr std::uint32_t kDownloadThreadsWaitMs = 3000;

// The temporary output file; an empty path forgets it.
void cleanUpFileOnSignal(const std::string& path);
// The host's temporary folder; an empty path forgets it.
void cleanUpFolderOnSignal(const std::string& path);

// The signal that asked the command to stop, 0 while none did.
int pendingSignal();
// Throws Interrupted once a signal asked the command to stop.
void throwIfInterrupted();
// Ends the process with `signalNumber` as the signal would have (default
// action), after the watcher's cleanup if it is running.
[[noreturn]] void exitWithSignal(int signalNumber);

// Waits until no download thread of either copy of the kit runs ("Progressive
// Download", "HLS downloader", "Web Transfer", by their thread names), for at
// most `limitMs`. True when none is left.
bool waitForDownloadThreads(std::uint32_t limitMs);

}  // namespace qthost
