/*
 * Wraps POSIX and Linux calls for sleeping, clocks, thread ids, names and nice values, plus a
 * mutex and an event. Event keeps its state in a flag guarded by its mutex, and the condition
 * variable only wakes waiters to recheck that flag.
 */
#include "kit/foundation/Platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quarrytone {

void sleepMs(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    // Example: 1500 ms becomes 1 s and 500000000 ns. On EINTR, nanosleep has written the unslept
    // rest into left, so the loop sleeps only that.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Signals interrupt nanosleep; go on sleeping for what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t currentThreadId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

bool setOsThreadName(const char* name) {
    if (name == nullptr) return false;
    // pthread_setname_np fails on names longer than 15 bytes, so the name is cut into a local copy
    // first.
    char cut[kOsThreadNameMax + 1];
    size_t length = strnlen(name, kOsThreadNameMax);
    std::memcpy(cut, name, length);
    cut[length] = '\0';
    return pthread_setname_np(pthread_self(), cut) == 0;
}

bool getOsThreadName(char* out, int outBytes) {
    // The buffer must fit the longest OS name plus its terminating zero.
    if (out == nullptr || outBytes < kOsThreadNameMax + 1) return false;
    return pthread_getname_np(pthread_self(), out, static_cast<size_t>(outBytes)) == 0;
}

int niceValueFor(ThreadPriority level) {
    switch (level) {
        case ThreadPriority::Background: return 10;
        case ThreadPriority::Lowest: return 5;
        case ThreadPriority::BelowNormal: return 2;
        case ThreadPriority::Normal: return 0;
        case ThreadPriority::AboveNormal: return -2;
        case ThreadPriority::Highest: return -5;
        case ThreadPriority::TimeCritical: return -10;
    }
    // This is reached only for a value outside the enumerators, which maps to normal priority.
    return 0;
}

bool setThreadPriority(ThreadPriority level) {
    // On Linux the nice value belongs to the thread (its tid), not the process,
    // so this changes the calling thread alone. A real-time or idle scheduling
    // class is deliberately not used: an idle-class housekeeping thread can be
    // starved for ever by busy threads, and real-time classes need privileges.
    const id_t tid = static_cast<id_t>(currentThreadId());
    return setpriority(PRIO_PROCESS, tid, niceValueFor(level)) == 0;
}

int currentThreadNiceValue() {
    // getpriority can legitimately return -1, so errno is cleared first. A caller can then tell an
    // error from a nice value of -1.
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId()));
}

CriticalSection::CriticalSection() {
    pthread_mutex_init(&mutex, nullptr);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(&mutex);
}

void CriticalSection::enter() {
    pthread_mutex_lock(&mutex);
}

bool CriticalSection::tryEnter() {
    return pthread_mutex_trylock(&mutex) == 0;
}

void CriticalSection::leave() {
    pthread_mutex_unlock(&mutex);
}

Event::Event(bool manualReset, bool initiallySet) : manual(manualReset), signalled(initiallySet) {
    pthread_mutex_init(&mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Time-outs are measured on the monotonic clock, so a wall-clock change does
    // not stretch or cut a wait.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

Event::~Event() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
}

void Event::signalAndUnlock() {
    signalled = true;
    // A manual-reset event wakes every waiter; an auto-reset event wakes one, which clears the
    // flag in wait().
    if (manual) {
        pthread_cond_broadcast(&condition);
    } else {
        pthread_cond_signal(&condition);
    }
    pthread_mutex_unlock(&mutex);
}

void Event::set() {
    pthread_mutex_lock(&mutex);
    signalAndUnlock();
}

bool Event::trySet() {
    // A held lock means no effect, so the caller never blocks.
    if (pthread_mutex_trylock(&mutex) != 0) return false;
    signalAndUnlock();
    return true;
}

void Event::reset() {
    pthread_mutex_lock(&mutex);
    signalled = false;
    pthread_mutex_unlock(&mutex);
}

bool Event::wait(int32_t timeoutMs) {
    pthread_mutex_lock(&mutex);
    if (timeoutMs < 0) {
        while (!signalled) pthread_cond_wait(&condition, &mutex);
    } else if (!signalled && timeoutMs > 0) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // Example: the clock reads 5 s 900 ms and the timeout is 250 ms. tv_nsec becomes
        // 1150000000, and the carry below makes it 6 s 150000000 ns.
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        // The loop absorbs spurious wakeups; only the flag or the deadline ends it.
        while (!signalled) {
            if (pthread_cond_timedwait(&condition, &mutex, &deadline) == ETIMEDOUT) break;
        }
    }
    const bool wasSet = signalled;
    // An auto-reset event is consumed by the waiter that saw it; a manual one stays set until
    // reset().
    if (wasSet && !manual) signalled = false;
    pthread_mutex_unlock(&mutex);
    return wasSet;
}

}  // namespace Quarrytone
