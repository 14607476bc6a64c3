// FFTW3 (single precision) behind FFTContext; built when the build found fftw3f.
#if defined(QT_FFT_HAVE_FFTW)

#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kit/foundation/AlignedMemory.h"
#include "kit/timestretch/FFT.h"
#include "kit/timestretch/FFTBackends.h"

namespace Quarrytone::fftBackends {

namespace {

// Planning: FFTW_ESTIMATE. FFTW_MEASURE times candidate algorithms while it plans:
// 0.2 to 1.4 s for one size on this project's machines, paid by the first context of
// each size (a stretcher's or an echo canceller's constructor), against a few
// hundred ns saved per transform at best (bench_timestretch_bench, BM_FftwPlanning
// and BM_FftwExecute). Estimated plans are also the same in every run, so a
// process's transforms do not depend on the machine's load while it planned.
//
// Alignment: every context's arrays are 64-byte aligned, like the arrays planned
// with here, so the plans may use FFTW's aligned SIMD code (FFTW_UNALIGNED measured
// no faster; BM_FftwExecute).
constexpr unsigned kPlannerFlags = FFTW_ESTIMATE;
constexpr size_t kAlignment = 64;

struct PlanCache {
    std::mutex planner;  // FFTW's planner is not thread-safe: every plan is made under it
    fftwf_plan forward[FFTContext::maxLogSize + 1] = {};
    fftwf_plan inverse[FFTContext::maxLogSize + 1] = {};
};

PlanCache& cache() {
    static PlanCache plans;
    return plans;
}

[[noreturn]] void planFailed(int32_t size, const char* direction) {
    std::fprintf(stderr, "Quarrytone: FFTW could not plan the %s real transform of %d points\n", direction,
                 static_cast<int>(size));
    std::abort();
}

}  // namespace

void fftwPlans(int32_t logSize, void*& forward, void*& inverse) {
    PlanCache& plans = cache();
    std::lock_guard<std::mutex> lock(plans.planner);
    const auto index = static_cast<size_t>(logSize);
    if (plans.forward[index] == nullptr) {
        const int32_t size = 1 << logSize;
        // Arrays of the contexts' alignment to plan with (untouched by an estimate).
        auto* time = static_cast<float*>(alignedAllocateOrDie(kAlignment, static_cast<size_t>(size) * sizeof(float)));
        auto* bins = static_cast<fftwf_complex*>(
            alignedAllocateOrDie(kAlignment, static_cast<size_t>(size / 2 + 1) * sizeof(fftwf_complex)));
        fftwf_plan f = fftwf_plan_dft_r2c_1d(size, time, bins, kPlannerFlags);
        if (f == nullptr) planFailed(size, "forward");
        fftwf_plan i = fftwf_plan_dft_c2r_1d(size, bins, time, kPlannerFlags);
        if (i == nullptr) planFailed(size, "inverse");
        std::free(time);
        std::free(bins);
        plans.forward[index] = f;
        plans.inverse[index] = i;
    }
    forward = plans.forward[index];
    inverse = plans.inverse[index];
}

void fftwForward(void* plan, float* time, float* bins) {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan), time, reinterpret_cast<fftwf_complex*>(bins));
}

void fftwInverse(void* plan, float* bins, float* time) {
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(plan), reinterpret_cast<fftwf_complex*>(bins), time);
}

}  // namespace Quarrytone::fftBackends

#endif
