#pragma once
// Puts the process-wide buffer pool into the state a test needs, tearing it down
// only when it has to (a tear-down costs a few hundred milliseconds). Every pool
// test releases what it acquired, so that tests also pass when the whole binary
// runs in one process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <cstdint>
#include <vector>

#include "kit/foundation/BufferPool.h"
#include "kit/foundation/KitGlobals.h"
#include "tests/support/WaitFor.h"

namespace qt::test {

using Quarrytone::BufferPool;
using Quarrytone::kitGlobals;
using Quarrytone::kitThreadCount;

// True when the pool runs its "Block Handler" and "Malloc Free" threads (the
// kit tests leave no other kit thread running).
inline bool poolHasThreads() {
    return BufferPool::running() && kitThreadCount.load() >= 2;
}

// Nothing claimed: every counter of a present block is 0 and every absent root
// carries the absent mark alone.
inline bool poolIsIdle() {
    if (!BufferPool::running()) return false;
    const auto* occupancy = kitGlobals.occupancyCounters.load();
    const auto* bytes = kitGlobals.bytesUsedCounters.load();
    for (int i = 0; i < Quarrytone::kPoolTreeNodes; ++i) {
        if (bytes[i].load() != 0) return false;
        const bool absentRoot = i < Quarrytone::kPoolMaxBlocks && kitGlobals.poolBlocks[i].load() == nullptr;
        const int32_t value = occupancy[i].load();
        if (absentRoot ? value != BufferPool::kAbsent : value != 0) return false;
    }
    return true;
}

inline int presentBlocks() {
    int count = 0;
    for (const auto& block : kitGlobals.poolBlocks) count += block.load() != nullptr;
    return count;
}

// A pool without its threads, nothing claimed; blocks beyond 0 may be present.
inline void useSeamPool() {
    if (BufferPool::running() && !poolHasThreads() && poolIsIdle()) return;
    if (BufferPool::running()) Quarrytone::KitGlobals::tearDown();
    BufferPool::start(false);
}

// A pool without its threads with block 0 alone, nothing claimed.
inline void useFreshSeamPool() {
    if (BufferPool::running() && !poolHasThreads() && poolIsIdle() && presentBlocks() == 1) return;
    if (BufferPool::running()) Quarrytone::KitGlobals::tearDown();
    BufferPool::start(false);
}

// A pool with its two threads running.
inline void useThreadedPool() {
    if (poolHasThreads()) return;
    if (BufferPool::running()) Quarrytone::KitGlobals::tearDown();
    BufferPool::start(true);
}

// Copies of both counter arrays, occupancy first.
inline std::vector<int32_t> snapshotCounters() {
    std::vector<int32_t> all;
    all.reserve(2 * Quarrytone::kPoolTreeNodes);
    for (int i = 0; i < Quarrytone::kPoolTreeNodes; ++i) all.push_back(kitGlobals.occupancyCounters.load()[i].load());
    for (int i = 0; i < Quarrytone::kPoolTreeNodes; ++i) all.push_back(kitGlobals.bytesUsedCounters.load()[i].load());
    return all;
}

// Polls `condition` until it holds; true once it does. It gives up only after
// the hang guard of WaitFor.h, so that no wait fails on time alone: a slow
// machine makes the test slower, a hang is reported by CTest.
template <typename Condition>
bool waitFor(Condition condition) {
    return waitUntil(condition);
}

// What the OS shows of this process's threads (/proc/self/task).
struct OsThread {
    long tid;
    std::string name;  // as the OS keeps it
    long nice;
};

inline std::string readLine(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[1024] = {};
        if (std::fgets(buffer, sizeof buffer, file) != nullptr) text = buffer;
        std::fclose(file);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

inline std::vector<OsThread> osThreads() {
    std::vector<OsThread> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        OsThread thread{std::strtol(task.path().filename().c_str(), nullptr, 10), readLine(task.path() / "comm"), 0};
        // /proc/<tid>/stat: field 19 is the nice value, counted after the ")"
        // that closes the name (which may itself hold spaces).
        const std::string stat = readLine(task.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int field = 2;
        for (size_t i = close + 1; i < stat.size(); ++i) {
            if (stat[i] == ' ' && ++field == 19) {
                thread.nice = std::strtol(stat.c_str() + i + 1, nullptr, 10);
                break;
            }
        }
        threads.push_back(thread);
    }
    return threads;
}

}  // namespace qt::test
