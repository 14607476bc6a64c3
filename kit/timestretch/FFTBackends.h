#pragma once
// The transform libraries behind FFTContext (kit/timestretch/FFT.h): a forward
// real-to-complex transform of N floats into N/2 + 1 interleaved complex bins, and
// the inverse complex-to-real one, both unnormalised (X[k] = sum x[n] e^(-2 pi i k n
// / N); the inverse of X gives N x). The inverse may overwrite its bins. Arrays are
// the context's own, 64-byte aligned. Executing allocates nothing.

#include <cstdint>

namespace Quarrytone::fftBackends {

// KISS FFT: configurations of one context (they hold scratch, so they are not
// shared). Null when the library has no memory.
void* kissPlan(int32_t size, bool inverse);
void kissRelease(void* plan);
void kissForward(void* plan, const float* time, float* bins);
void kissInverse(void* plan, const float* bins, float* time);

#if defined(QT_FFT_HAVE_FFTW)
// FFTW: the forward and inverse plans of 2^logSize for the whole process, made by
// the first call for that size (under the kit's planner lock) and kept until the
// process ends. Executed through FFTW's new-array calls on any arrays of the same
// alignment, from any number of threads at once. A plan FFTW cannot make ends the
// process with a message.
void fftwPlans(int32_t logSize, void*& forward, void*& inverse);
void fftwForward(void* plan, float* time, float* bins);
void fftwInverse(void* plan, float* bins, float* time);
#endif

}  // namespace Quarrytone::fftBackends
