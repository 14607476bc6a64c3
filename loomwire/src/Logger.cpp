/*
 * Routes log messages through one process-wide state that holds a level threshold and an optional
 * sink, and writes to stderr when no sink is set. The level is an atomic, so `log` filters without
 * taking the lock. The sink is copied under the mutex and called after the lock is released, so a
 * sink can call `setSink` without deadlocking. `levelName` and `levelFromName` use the same
 * lower-case names, so any name printed by one is accepted by the other.
 */
#include "loomwire/Logger.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace loomwire {

namespace {

// Shared by every Logger call. The mutex guards only `sink`; `level` is an atomic so it can be
// read and written without the mutex.
struct LoggerState {
    std::mutex mutex;
    Logger::Sink sink;
    // Stored as int so a message level can be compared numerically with it; starts at Info.
    std::atomic<int> level{static_cast<int>(LogLevel::Info)};
};

// Never destroyed: logging from static destructors of other libraries stays valid.
LoggerState& state() {
    // A function-local static, so the state is created once, on first use, even if several threads
    // log at the same moment.
    static LoggerState* s = new LoggerState;
    return *s;
}

void writeToStderr(LogLevel level, const std::string& message) {
    // For example, an Error message "disk full" prints as "[loomwire] error: disk full".
    std::fprintf(stderr, "[loomwire] %s: %s\n", Logger::levelName(level), message.c_str());
}

}  // namespace

void Logger::log(LogLevel level, const std::string& message) {
    // A message tagged None is always dropped, whatever the threshold.
    if (level == LogLevel::None) return;
    LoggerState& s = state();
    // A message passes only when its level number is at or below the threshold's number.
    if (static_cast<int>(level) > s.level.load(std::memory_order_relaxed)) return;
    // The sink is copied under the lock and called after release, so a slow sink does not block
    // `setSink`, and replacing the sink mid-call does not destroy the function being run.
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        sink = s.sink;
    }
    if (sink) {
        sink(level, message);
    } else {
        writeToStderr(level, message);
    }
}

// Returns the old sink so a caller can restore it. Passing an empty Sink brings back the stderr
// output.
Logger::Sink Logger::setSink(Sink sink) {
    LoggerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Sink previous = std::move(s.sink);
    s.sink = std::move(sink);
    return previous;
}

// Relaxed ordering is enough because no other data is published along with the level.
void Logger::setLevel(LogLevel level) { state().level.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel Logger::getLevel() { return static_cast<LogLevel>(state().level.load(std::memory_order_relaxed)); }

const char* Logger::levelName(LogLevel level) {
    switch (level) {
        case LogLevel::None: return "none";
        case LogLevel::Error: return "error";
        case LogLevel::Warning: return "warning";
        case LogLevel::Info: return "info";
        case LogLevel::Debug: return "debug";
        case LogLevel::Trace: return "trace";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to LogLevel.
    return "unknown";
}

// Exact, case-sensitive match against `levelName`. When nothing matches, `level` is left unchanged
// and false is returned.
bool Logger::levelFromName(const std::string& name, LogLevel& level) {
    static const LogLevel all[] = {LogLevel::None, LogLevel::Error, LogLevel::Warning,
                                   LogLevel::Info, LogLevel::Debug, LogLevel::Trace};
    for (LogLevel l : all) {
        if (name == levelName(l)) {
            level = l;
            return true;
        }
    }
    return false;
}

}  // namespace loomwire
