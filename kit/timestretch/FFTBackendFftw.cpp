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
// 0.2, 0.44 and 0.62 s for one size of 512, 2048 and 8192 points on this project's
// machine (FFTW_ESTIMATE: 1 to 3 ms), paid by the first context of each size, that
// is inside a stretcher's or an echo canceller's constructor (the canceller makes
// six sizes at once). The measured plans run a forward + inverse pair faster by
// nothing at 512 points, 0.96 us (27 %) at 2048 and 4.7 us at 8192: a stretcher
// would need some 45 minutes of audio to earn its planning back. Estimated plans
// are also the same in every run, so a process's results do not depend on the
// machine's load while it planned. (bench_fftw_choices: BM_FftwPlanning,
// BM_FftwPlans.)
//
// Alignment: every context's arrays are 64-byte aligned, like the arrays planned
// with here, so the plans use FFTW's aligned SIMD code; plans made with
// FFTW_UNALIGNED ran 2.6 to 3.8 times slower (BM_FftwPlans).
//
// Layout: the split time arrays are gathered into one real-to-complex transform of
// N points. The split-complex DFT of N/2 points that the split layout also is
// (guru split interface, in place on the caller's arrays) costs more, forward and
// inverse, before the post-processing step it would still need, than the whole
// gathered pair: 6.9 against 3.8 us at 2048 points estimated, 4.5 measured
// (BM_FftwLayouts).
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
