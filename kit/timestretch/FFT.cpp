/*
 * Builds FFTContext objects that pair a transform library's plans with two aligned scratch arrays,
 * and runs the split and polar transforms on them. Each transform copies the caller's two arrays
 * into the context's time array and runs the library's real forward transform into the context's
 * bins. It then copies the bins back with the split layout's scaling and DC/Nyquist packing. The
 * inverse runs the same path the other way. The context-free overloads check the size, then use a
 * context kept per thread and per size, built on first use.
 */
#include "kit/timestretch/FFT.h"

#include <array>
#include <cstdlib>
#include <memory>

#include "kit/foundation/AlignedMemory.h"
#include "kit/timestretch/FFTBackends.h"
#include "kit/timestretch/FFTLoops.h"

namespace Quarrytone {

namespace {

// Byte alignment of both scratch arrays; the FFTW planner allocates its planning arrays with the
// same value.
constexpr size_t kAlignment = 64;

bool inRange(int32_t logSize) {
    return logSize >= FFTContext::minLogSize && logSize <= FFTContext::maxLogSize;
}

// The calling thread's contexts for the context-free calls, made on first use.
FFTContext* threadContext(int32_t logSize) {
    // Indexed directly by logSize, so callers must check inRange first: the array has slots 0..13
    // only. Each thread's contexts live until that thread ends.
    thread_local std::array<std::unique_ptr<FFTContext>, FFTContext::maxLogSize + 1> contexts;
    std::unique_ptr<FFTContext>& context = contexts[static_cast<size_t>(logSize)];
    if (!context) context = std::make_unique<FFTContext>(logSize);
    return context.get();
}

}  // namespace

FFTBackend defaultFFTBackend() {
#if defined(QT_FFT_HAVE_FFTW)
    return FFTBackend::fftw;
#else
    return FFTBackend::kiss;
#endif
}

// An enumerator value outside the switch falls through to false.
bool fftBackendBuiltIn(FFTBackend backend) {
    switch (backend) {
        case FFTBackend::kiss:
            return true;
        case FFTBackend::fftw:
#if defined(QT_FFT_HAVE_FFTW)
            return true;
#else
            return false;
#endif
    }
    return false;
}

// Any value other than fftw, including out-of-range ones, is named kiss.
const char* fftBackendName(FFTBackend backend) { return backend == FFTBackend::fftw ? "fftw" : "kiss"; }

FFTContext::FFTContext(int32_t logSize) : FFTContext(logSize, defaultFFTBackend()) {}

// An unavailable backend becomes the default before anything is allocated. An out-of-range logSize
// leaves both plans null, so valid() is false and size() is 0. Otherwise bins gets N + 2 floats,
// that is N/2 + 1 (re, im) pairs: 34 floats for N = 32.
FFTContext::FFTContext(int32_t logSize, FFTBackend backend)
    : log2Size(logSize), kind(fftBackendBuiltIn(backend) ? backend : defaultFFTBackend()) {
    if (!inRange(logSize)) return;
    const int32_t n = 1 << logSize;
    time = static_cast<float*>(alignedAllocateOrDie(kAlignment, static_cast<size_t>(n) * sizeof(float)));
    bins = static_cast<float*>(alignedAllocateOrDie(kAlignment, static_cast<size_t>(n + 2) * sizeof(float)));
#if defined(QT_FFT_HAVE_FFTW)
    if (kind == FFTBackend::fftw) {
        fftBackends::fftwPlans(logSize, forwardPlan, inversePlan);
        return;
    }
#endif
    forwardPlan = fftBackends::kissPlan(n, false);
    inversePlan = fftBackends::kissPlan(n, true);
    // A null inverse with a non-null forward would still pass valid(), so either failure ends the
    // process here.
    if (forwardPlan == nullptr || inversePlan == nullptr) std::abort();
}

// Time and bins are null for an out-of-range context, which free accepts.
FFTContext::~FFTContext() {
    // FFTW's plans belong to the whole process; KISS configurations to this context.
    if (kind == FFTBackend::kiss) {
        fftBackends::kissRelease(forwardPlan);
        fftBackends::kissRelease(inversePlan);
    }
    std::free(time);
    std::free(bins);
}

void FFTContext::forward() {
#if defined(QT_FFT_HAVE_FFTW)
    if (kind == FFTBackend::fftw) {
        fftBackends::fftwForward(forwardPlan, time, bins);
        return;
    }
#endif
    fftBackends::kissForward(forwardPlan, time, bins);
}

void FFTContext::inverse() {
#if defined(QT_FFT_HAVE_FFTW)
    if (kind == FFTBackend::fftw) {
        fftBackends::fftwInverse(inversePlan, bins, time);
        return;
    }
#endif
    fftBackends::kissInverse(inversePlan, bins, time);
}

// Both directions go through the context's own arrays: the split time signal is
// interleaved into `time`, the library transforms it into the interleaved `bins`,
// and the bins are split (or turned into polar form) into the caller's arrays; the
// inverse runs the other way round.

void realFFT(FFTContext& context, float* real, float* imaginary, bool forward) {
    if (!context.valid() || !real || !imaginary) return;
    // half = N/2 is both the length of each caller array and the number of bin pairs copied out,
    // so bin N/2 lies beyond them.
    const int32_t half = 1 << (context.log2Size - 1);
    float* bins = context.bins;
    if (forward) {
        fftLoops::interleave(real, imaginary, context.time, half);
        context.forward();
        fftLoops::deinterleave(bins, real, imaginary, half, 2.0f);
        // Im X[0] is 0 for a real signal, so its slot carries the Nyquist bin. That bin's real
        // part sits at bins[N] (bins[32] when N = 32) and is doubled like the rest.
        imaginary[0] = 2.0f * bins[2 * half];  // Nyquist beside DC
    } else {
        fftLoops::interleave(real, imaginary, bins, half);
        // interleave has just put the packed Nyquist value imaginary[0] into bins[1], DC's
        // imaginary part; these lines clear it and move it to bin N/2, leaving both end bins
        // purely real.
        bins[1] = 0.0f;
        bins[2 * half] = imaginary[0];
        bins[2 * half + 1] = 0.0f;
        context.inverse();
        // Scale 1: the doubled bins already give back 2N times the signal.
        fftLoops::deinterleave(context.time, real, imaginary, half, 1.0f);
    }
}

void polarFFT(FFTContext& context, float* magnitude, float* phase, bool forward, float piValue) {
    if (!context.valid() || !magnitude || !phase) return;
    const int32_t half = 1 << (context.log2Size - 1);
    const fftLoops::AngleUnit unit(piValue);
    float* bins = context.bins;
    if (forward) {
        fftLoops::interleave(magnitude, phase, context.time, half);
        context.forward();
        fftLoops::binsToPolar(bins, magnitude, phase, half, unit);
        // binsToPolar wrote DC's values into element 0; polar form carries bins 1..N/2-1 only, so
        // DC and Nyquist are dropped.
        magnitude[0] = 0.0f;
        phase[0] = 0.0f;
    } else {
        fftLoops::polarToBins(magnitude, phase, bins, half, unit);
        // polarToBins wrote element 0 as if it were a bin; zeroing all four end values ignores
        // whatever the caller left there.
        bins[0] = 0.0f;
        bins[1] = 0.0f;
        bins[2 * half] = 0.0f;
        bins[2 * half + 1] = 0.0f;
        context.inverse();
        fftLoops::deinterleave(context.time, magnitude, phase, half, 1.0f);
    }
}

void realFFT(float* real, float* imaginary, int32_t logSize, bool forward) {
    // The range check must come first because threadContext indexes its array by logSize.
    if (!inRange(logSize) || !real || !imaginary) return;
    realFFT(*threadContext(logSize), real, imaginary, forward);
}

void polarFFT(float* magnitude, float* phase, int32_t logSize, bool forward, float piValue) {
    if (!inRange(logSize) || !magnitude || !phase) return;
    polarFFT(*threadContext(logSize), magnitude, phase, forward, piValue);
}

float fastArctangent(float y, float x, float piValue) {
    return fftLoops::arctangent(y, x, fftLoops::AngleUnit(piValue));
}

float fastSine(float u) { return fftLoops::sineHalfTurns(u); }

}  // namespace Quarrytone
