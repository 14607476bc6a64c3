#pragma once
// Waiting for a condition in a test. No test fails on time alone: a wait gives
// up only after kHangGuard, which is no shorter than the CTest time-out of any
// pass (600 s release, 900 s under the sanitizers), so a test that would wait
// forever is reported by CTest as a hang, while a slow machine only makes the
// test slower. Check the condition the wait was for after it, not the time.

#include <chrono>
#include <cstdint>
#include <thread>

namespace qt::test {

inline constexpr std::chrono::seconds kHangGuard{900};
// The same in milliseconds, for the waits that take a count of them.
inline constexpr int32_t kHangGuardMs = 900000;
static_assert(std::chrono::milliseconds(kHangGuardMs) == kHangGuard);

// For a loop that does work of its own between its checks (feeding, decoding,
// polling a peer): `expired()` turns true once kHangGuard has passed since the
// guard was made, and only then.
//
//   for (qt::test::HangGuard guard; !done && !guard.expired();) { ... }
class HangGuard {
public:
    bool expired() const { return std::chrono::steady_clock::now() >= giveUp; }

private:
    std::chrono::steady_clock::time_point giveUp = std::chrono::steady_clock::now() + kHangGuard;
};

// Polls `condition` until it holds (true) or kHangGuard has passed (false).
// Between polls the thread yields, and after the first thousand polls sleeps
// `pause`, so a long wait does not take a core from the threads it waits for.
template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::microseconds pause = std::chrono::microseconds(500)) {
    const HangGuard guard;
    for (long polls = 0;; ++polls) {
        if (condition()) return true;
        if (guard.expired()) return false;
        if (polls < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
}

}  // namespace qt::test
