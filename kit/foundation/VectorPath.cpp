/*
 * Detects once the widest vector path the processor reports and combines it with a process-wide
 * cap; vectorPath returns whichever of the two is narrower.
 */
#include "kit/foundation/VectorPath.h"

#include <atomic>

namespace Quarrytone {

namespace {

// Starts at avx2, the highest value, so nothing is capped until capVectorPath lowers it.
std::atomic<int32_t> cap{static_cast<int32_t>(VectorPath::avx2)};

VectorPath detect() {
#if defined(__x86_64__) || defined(__i386__)
#if defined(__GNUC__) || defined(__clang__)
    // Order of preference: AVX2 when the processor reports it, otherwise SSE2 in an SSE2 build,
    // otherwise scalar.
    if (__builtin_cpu_supports("avx2")) return VectorPath::avx2;
#endif
#if defined(__SSE2__)
    return VectorPath::sse2;
#endif
#endif
    return VectorPath::scalar;
}

}  // namespace

VectorPath machineVectorPath() {
    // A function-local static, so detect runs only on the first call.
    static const VectorPath machine = detect();
    return machine;
}

VectorPath vectorPath() {
    const auto widest = machineVectorPath();
    const auto allowed = static_cast<VectorPath>(cap.load(std::memory_order_relaxed));
    // Compares the enum values as integers. A cap of sse2 on an avx2 machine gives sse2, and an
    // uncapped sse2 machine gives sse2.
    return static_cast<int32_t>(allowed) < static_cast<int32_t>(widest) ? allowed : widest;
}

void capVectorPath(VectorPath widest) { cap.store(static_cast<int32_t>(widest), std::memory_order_relaxed); }

}  // namespace Quarrytone
