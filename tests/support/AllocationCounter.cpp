/*
 * Counts heap allocations per thread for tests by replacing every global operator new and delete
 * and, unless QT_SANITIZED_BUILD is defined, the C functions malloc, calloc, realloc,
 * aligned_alloc, memalign and posix_memalign, which forward to glibc's __libc_ entry points. Each
 * allocation calls note, which counts only while the calling thread's counting flag is on; frees
 * are never counted. An AllocationScope turns counting on for its lifetime, reports the
 * allocations since it began and the largest size seen, and restores the outer flag and largest
 * value when it ends, so scopes can nest.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
// Thread-local, so allocations on other threads never show up in a scope's count.
thread_local std::size_t allocations = 0;
thread_local std::size_t largestAllocation = 0;
thread_local bool counting = false;

// size defaults to 0 for callers without one; largestAllocation tracks the biggest size noted
// while counting.
inline void note(std::size_t size = 0) {
    if (!counting) return;
    ++allocations;
    if (size > largestAllocation) largestAllocation = size;
}
}  // namespace

#if !defined(QT_SANITIZED_BUILD)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    note(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    // n * size feeds only the largest-size record; the allocation itself is left to __libc_calloc.
    note(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    note(size);
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note(size);
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    note(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    note(size);
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
// operator new and delete call these glibc entry points directly rather than the replaced malloc,
// so one new is noted once, not twice.
#define QT_RAW_ALLOC(size) __libc_malloc(size)
#define QT_RAW_ALIGNED(al, size) __libc_memalign(al, size)
#define QT_RAW_FREE(p) __libc_free(p)
#else
#define QT_RAW_ALLOC(size) std::malloc(size)
// std::aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at alignment
// 64 gives (163 / 64) * 64 = 128.
#define QT_RAW_ALIGNED(al, size) std::aligned_alloc(al, ((size) + (al)-1) / (al) * (al))
#define QT_RAW_FREE(p) std::free(p)
#endif

void* operator new(std::size_t size) {
    note(size);
    // A zero-size request still allocates 1 byte; a failed allocation throws bad_alloc.
    if (void* p = QT_RAW_ALLOC(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    note(size);
    if (void* p = QT_RAW_ALLOC(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note(size);
    // The nothrow form returns the raw result, null on failure, instead of throwing.
    return QT_RAW_ALLOC(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    note(size);
    return QT_RAW_ALLOC(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t al) {
    note(size);
    if (void* p = QT_RAW_ALIGNED(static_cast<std::size_t>(al), size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t al) {
    note(size);
    if (void* p = QT_RAW_ALIGNED(static_cast<std::size_t>(al), size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { QT_RAW_FREE(p); }
void operator delete[](void* p) noexcept { QT_RAW_FREE(p); }
void operator delete(void* p, std::size_t) noexcept { QT_RAW_FREE(p); }
void operator delete[](void* p, std::size_t) noexcept { QT_RAW_FREE(p); }
void operator delete(void* p, std::align_val_t) noexcept { QT_RAW_FREE(p); }
void operator delete[](void* p, std::align_val_t) noexcept { QT_RAW_FREE(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { QT_RAW_FREE(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { QT_RAW_FREE(p); }

namespace qt::test {

// Tells tests whether C allocation calls are counted as well, which is only so without
// QT_SANITIZED_BUILD.
bool countsMalloc() {
#if defined(QT_SANITIZED_BUILD)
    return false;
#else
    return true;
#endif
}

// Saves the thread's count, flag and largest size, then starts counting with largest reset to 0 so
// largest() covers only this scope.
AllocationScope::AllocationScope() : start(allocations), previous(counting), outerLargest(largestAllocation) {
    counting = true;
    largestAllocation = 0;
}
AllocationScope::~AllocationScope() {
    counting = previous;
    // The larger of the two maxima is kept, so an enclosing scope still sees the biggest
    // allocation made inside this one.
    if (outerLargest > largestAllocation) largestAllocation = outerLargest;
}
// Allocations on this thread since construction, including those made inside nested scopes.
std::size_t AllocationScope::count() const { return allocations - start; }
std::size_t AllocationScope::largest() const { return largestAllocation; }

}  // namespace qt::test
