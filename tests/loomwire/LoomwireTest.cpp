/*
 * Exercises two process-wide facilities through their static interfaces: a value store keyed by an
 * object id and a key, and a logger that sends messages at or above a global level to a
 * replaceable sink. Both are shared by every test in the process, so each test puts back what it
 * changes: the logger tests save and restore the level and the sink, and LogCapture swaps the sink
 * only for its own lifetime. The last test drives the store and the logger from four threads at
 * once and uses LogCapture to count the messages that arrive.
 */
#include "loomwire/Logger.h"
#include "loomwire/Loomwire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace loomwire;

TEST(LoomwireValues, SetGetReplaceRemove) {
    // Removing first means the test does not depend on a value left under this id and key; the
    // return value is ignored because either outcome is fine here.
    Loomwire::removeValue("loomwire", "tempDirPath");
    const Result<LWAny> missing = Loomwire::getValue("loomwire", "tempDirPath");
    EXPECT_FALSE(missing.isOk());
    // The error for a missing value must name the key that was looked up.
    EXPECT_NE(missing.error().message.find("tempDirPath"), std::string::npos);

    ASSERT_TRUE(Loomwire::setValue("loomwire", "tempDirPath", std::string("/tmp/a")).isOk());
    EXPECT_TRUE(Loomwire::hasValue("loomwire", "tempDirPath"));
    EXPECT_EQ(Loomwire::getValue("loomwire", "tempDirPath").value().convert<std::string>(), "/tmp/a");
    // A plain string literal is accepted as well as std::string, and a second set replaces the
    // first value instead of failing.
    Loomwire::setValue("loomwire", "tempDirPath", "/tmp/b");
    EXPECT_EQ(Loomwire::getValue("loomwire", "tempDirPath").value().convert<std::string>(), "/tmp/b");
    // Object ids and keys are separate namespaces.
    EXPECT_FALSE(Loomwire::getValue("other", "tempDirPath").isOk());
    // Key lookup is case-sensitive, so tempdirpath is a different key.
    EXPECT_FALSE(Loomwire::getValue("loomwire", "tempdirpath").isOk());

    // Setting an empty value removes the entry.
    Loomwire::setValue("loomwire", "tempDirPath", LWAny());
    EXPECT_FALSE(Loomwire::hasValue("loomwire", "tempDirPath"));
    Loomwire::setValue("loomwire", "tempDirPath", "/tmp/c");
    // removeValue reports whether an entry existed: true the first time, false once it is gone.
    EXPECT_TRUE(Loomwire::removeValue("loomwire", "tempDirPath"));
    EXPECT_FALSE(Loomwire::removeValue("loomwire", "tempDirPath"));
}

namespace {

// Captures the logger into a vector for the life of the object.
class LogCapture {
public:
    // Installs a sink that appends each level and message under the mutex, and keeps the sink it
    // replaced so the destructor can put it back; the lambda captures this, so messages reach this
    // object only while it is alive.
    LogCapture() {
        previous = Logger::setSink([this](LogLevel level, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(level, message);
        });
    }
    ~LogCapture() { Logger::setSink(previous); }
    // The test relies on the moved-from vector being empty afterwards, so each take returns only
    // the lines logged since the previous take.
    std::vector<std::pair<LogLevel, std::string>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }

private:
    std::mutex mutex;
    std::vector<std::pair<LogLevel, std::string>> lines;
    // The sink that was active before this capture, restored by the destructor.
    Logger::Sink previous;
};

}  // namespace

TEST(Logger, SinkCapturesMessagesAtOrAboveTheLevel) {
    // The global level is saved here and restored before the second take, so later tests start
    // with the level they expect.
    const LogLevel level = Logger::getLevel();
    LogCapture capture;
    Logger::setLevel(LogLevel::Info);
    Logger::error("[AdvancedAudioPlayerNode] Could not set bus formats.");
    Logger::warning("w");
    Logger::info("i");
    Logger::debug("hidden");
    // Debug is below Info and a message at level None is not delivered, so only the error, warning
    // and info lines reach the sink.
    Logger::log(LogLevel::None, "never");
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, LogLevel::Error);
    EXPECT_EQ(lines[0].second, "[AdvancedAudioPlayerNode] Could not set bus formats.");
    EXPECT_EQ(lines[1].first, LogLevel::Warning);
    EXPECT_EQ(lines[2].first, LogLevel::Info);

    // Trace lets the trace line through; setting None then silences even an error, so the second
    // take holds only t.
    Logger::setLevel(LogLevel::Trace);
    Logger::trace("t");
    Logger::setLevel(LogLevel::None);
    Logger::error("silenced");
    Logger::setLevel(level);
    lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "t");
}

TEST(Logger, SetSinkReturnsThePreviousSinkAndLevelNamesRoundTrip) {
    int first = 0, second = 0;
    // setSink returns the sink it replaced, so original is whatever was installed before the test
    // and mine receives the first counting lambda.
    Logger::Sink original = Logger::setSink([&](LogLevel, const std::string&) { ++first; });
    Logger::Sink mine = Logger::setSink([&](LogLevel, const std::string&) { ++second; });
    Logger::error("x");
    EXPECT_EQ(second, 1);
    // Reinstalling the returned sink sends y to the first lambda, which shows the return value
    // really is the earlier sink.
    Logger::setSink(mine);
    Logger::error("y");
    EXPECT_EQ(first, 1);
    Logger::setSink(original);

    for (LogLevel l : {LogLevel::None, LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug,
                       LogLevel::Trace}) {
        // parsed starts at Info so that a parser leaving it untouched would fail for every level
        // except Info.
        LogLevel parsed = LogLevel::Info;
        ASSERT_TRUE(Logger::levelFromName(Logger::levelName(l), parsed));
        EXPECT_EQ(parsed, l);
    }
    EXPECT_STREQ(Logger::levelName(LogLevel::Warning), "warning");
    LogLevel unused;
    // An unknown name makes levelFromName return false.
    EXPECT_FALSE(Logger::levelFromName("loud", unused));
}

TEST(Logger, ASinkMayLogWithoutDeadlock) {
    std::vector<std::string> seen;
    Logger::Sink previous = Logger::setSink([&](LogLevel, const std::string& m) {
        seen.push_back(m);
        // The sink logs again while it is handling outer; if that deadlocked the test would hang,
        // and the expected order is outer then inner.
        if (m == "outer") Logger::error("inner");
    });
    Logger::error("outer");
    Logger::setSink(previous);
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

// Each of four threads writes its own key 500 times and reads it straight back; a mismatch on a
// thread's own key counts as a failure.
TEST(LoomwireConcurrency, ValuesAndLoggerFromManyThreads) {
    LogCapture capture;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string key = "k" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                Loomwire::setValue("concurrency", key, LWAny(static_cast<int32_t>(i)));
                const Result<LWAny> r = Loomwire::getValue("concurrency", key);
                if (!r.isOk() || r.value().convert<int32_t>() != i) ++failures;
                // The result is ignored; this read only adds concurrent access to k0, which thread
                // 0 keeps writing and finally removes.
                Loomwire::getValue("concurrency", "k0");
                // i % 50 == 0 holds for i = 0, 50, ..., 450, ten times per thread, so four threads
                // log the 40 messages checked at the end.
                if (i % 50 == 0) Logger::error("thread " + std::to_string(t));
            }
            Loomwire::removeValue("concurrency", key);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(capture.take().size(), 40u);
}
