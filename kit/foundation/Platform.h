#pragma once
// The thin operating-system layer of the kit: sleeping, thread identity, thread
// names and priorities, a mutex and a waitable event. Everything above this file
// is written against these few calls only.

#include <atomic>
#include <cstdint>
#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#define QT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QT_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace Quarrytone {

// A full memory fence. ThreadSanitizer does not model stand-alone fences, so
// its builds use a sequentially consistent read-modify-write instead (on x86 a
// locked instruction, which is a full fence as well).
inline void fullMemoryFence() {
#if defined(QT_THREAD_SANITIZER)
    static std::atomic<int> fenceWord{0};
    fenceWord.fetch_add(0);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Sleeps the calling thread for at least ms milliseconds (0 yields).
void sleepMs(uint32_t ms);

// Milliseconds of a monotonic clock (for time-outs and intervals).
uint64_t monotonicMs();

// The kernel's id of the calling thread (what `ps -L` and /proc/self/task show).
uint64_t currentThreadId();

// The longest thread name the OS keeps, in bytes, without the terminating zero.
inline constexpr int kOsThreadNameMax = 15;

// Names the calling thread for the OS (debuggers, top, /proc). Names longer than
// kOsThreadNameMax bytes are cut to that length, since the OS refuses longer
// ones. Returns false when name is null or the OS refused.
bool setOsThreadName(const char* name);

// Reads the OS name of the calling thread into out (at least 16 bytes).
bool getOsThreadName(char* out, int outBytes);

// Scheduling levels of kit threads. Background and the lowered levels always
// work; the raised levels need privileges (or an RLIMIT_NICE allowance) and are
// best effort.
enum class ThreadPriority {
    Background,   // long housekeeping work that must not disturb audio
    Lowest,
    BelowNormal,
    Normal,
    AboveNormal,
    Highest,
    TimeCritical,
};

// The nice value a level maps to (lower runs earlier).
int niceValueFor(ThreadPriority level);

// Applies a level to the calling thread only (Linux keeps a nice value per
// thread). Returns false when the OS refused, e.g. a raised level without
// privileges; the thread then keeps its previous priority.
bool setThreadPriority(ThreadPriority level);

// The nice value of the calling thread.
int currentThreadNiceValue();

// A plain non-recursive mutex.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter();
    bool tryEnter();
    void leave();

private:
    pthread_mutex_t mutex;
};

// Holds a CriticalSection for the lifetime of the scope.
class ScopedCriticalSection {
public:
    explicit ScopedCriticalSection(CriticalSection& section) : held(section) { held.enter(); }
    ~ScopedCriticalSection() { held.leave(); }
    ScopedCriticalSection(const ScopedCriticalSection&) = delete;
    ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;

private:
    CriticalSection& held;
};

// A waitable event. An auto-reset event releases one waiter per set() and turns
// itself off again; a manual-reset event stays set, releasing every waiter, until
// reset().
class Event {
public:
    static constexpr int32_t kInfinite = -1;

    explicit Event(bool manualReset = false, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    // set() for a thread that must never wait (the audio thread): sets the event
    // unless its lock is held at this moment (a waiter entering or leaving its
    // wait), and then returns false without effect; the caller tries again later.
    bool trySet();
    void reset();
    // Waits until the event is set or timeoutMs milliseconds have passed
    // (kInfinite or any negative value: no time-out; 0: just test). Returns true
    // when the event was set (an auto-reset event is then turned off again).
    bool wait(int32_t timeoutMs = kInfinite);

private:
    // With the mutex held: marks the event set, wakes the waiters, unlocks.
    void signalAndUnlock();

    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool manual;
    bool signalled;
};

// Flushes subnormal results and operands to zero while it lives, and restores
// the caller's floating-point mode when it goes. Effects whose recursions decay
// through the subnormal range after a loud passage (where x86 arithmetic costs
// many times its normal price) hold one for the duration of a process call;
// values in the normal range (above 1.2e-38) are not affected.
class ScopedFlushDenormals {
public:
#if defined(__SSE__) || defined(__x86_64__)
    ScopedFlushDenormals() : saved(_mm_getcsr()) { _mm_setcsr(saved | flushBits); }
    ~ScopedFlushDenormals() { _mm_setcsr(saved); }

private:
    static constexpr unsigned flushBits = 0x8040u;  // flush-to-zero | denormals-are-zero
    unsigned saved;

public:
#else
    ScopedFlushDenormals() = default;
#endif
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;
};

}  // namespace Quarrytone
