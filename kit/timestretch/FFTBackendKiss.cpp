#include <kissfft/kiss_fftr.h>

#include "kit/timestretch/FFTBackends.h"

// KISS transforms always run from one buffer into another: run in place, KISS
// allocates a temporary buffer on every call.

namespace Quarrytone::fftBackends {

void* kissPlan(int32_t size, bool inverse) { return kiss_fftr_alloc(size, inverse ? 1 : 0, nullptr, nullptr); }

void kissRelease(void* plan) {
    if (plan != nullptr) kiss_fftr_free(plan);
}

void kissForward(void* plan, const float* time, float* bins) {
    kiss_fftr(static_cast<kiss_fftr_cfg>(plan), time, reinterpret_cast<kiss_fft_cpx*>(bins));
}

void kissInverse(void* plan, const float* bins, float* time) {
    kiss_fftri(static_cast<kiss_fftr_cfg>(plan), reinterpret_cast<const kiss_fft_cpx*>(bins), time);
}

}  // namespace Quarrytone::fftBackends
