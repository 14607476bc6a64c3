#pragma once
// Process-wide logger. Messages at or above the current level (default Info)
// go to the sink; the default sink writes "[loomwire] <level>: <message>" lines
// to stderr. A host or a test captures the output with setSink. Thread-safe:
// the sink is called outside the logger's lock (a sink may log itself), but
// concurrent messages may reach the sink concurrently.

#include <functional>
#include <string>

#include "loomwire/Export.h"

namespace loomwire {

// Ordered by verbosity; the names are the schema's log levels.
enum class LogLevel { None = 0, Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };

class LOOMWIRE_API Logger {
public:
    using Sink = std::function<void(LogLevel level, const std::string& message)>;

    static void error(const std::string& message) { log(LogLevel::Error, message); }
    static void warning(const std::string& message) { log(LogLevel::Warning, message); }
    static void info(const std::string& message) { log(LogLevel::Info, message); }
    static void debug(const std::string& message) { log(LogLevel::Debug, message); }
    static void trace(const std::string& message) { log(LogLevel::Trace, message); }
    // A message of level None is never delivered.
    static void log(LogLevel level, const std::string& message);

    // Installs a sink and returns the previous one (an empty Sink means the
    // default stderr sink), so a capture can be undone:
    //   auto previous = Logger::setSink([&](LogLevel l, const std::string& m) { ... });
    //   ...; Logger::setSink(previous);
    static Sink setSink(Sink sink);

    // Messages more verbose than `level` are dropped; LogLevel::None silences all.
    static void setLevel(LogLevel level);
    static LogLevel getLevel();

    // "none", "error", "warning", "info", "debug", "trace".
    static const char* levelName(LogLevel level);
    // Inverse of levelName; returns false for an unknown name.
    static bool levelFromName(const std::string& name, LogLevel& level);
};

}  // namespace loomwire
