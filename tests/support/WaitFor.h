#pragma once
// Waiting for a condition in a test. No test fails on time alone: a wait gives
// up only after kHangGuard, which is no shorter than the CTest time-out of any
// pass (600 s release, 900 s under the sanitizers), so a test that would wait
// forever is reported by CTest as a hang, while a slow machine only makes the
// test slower. Check the condition the wait was for after it, not the time.

#include <chrono>
#include <thread>

namespace qt::test {

inline constexpr std::chrono::seconds kHangGuard{900};

// Polls `condition` until it holds (true) or kHangGuard has passed (false).
// Between polls the thread yields, and after the first thousand polls sleeps
// `pause`, so a long wait does not take a core from the threads it waits for.
template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::microseconds pause = std::chrono::microseconds(500)) {
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    for (long polls = 0;; ++polls) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        if (polls < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
}

}  // namespace qt::test
