#pragma once
// Real FFT of power-of-two sizes 32..8192 (logSize 5..13) with the split layout and
// the polar conventions that the spectral framer and the echo canceller rely on.
//
// Layout (N = 2^logSize, both arrays N/2 floats, transformed in place):
//   time domain      real[n] = x[2n], imaginary[n] = x[2n+1]            (n < N/2)
//   frequency domain real[k] = 2 Re X[k], imaginary[k] = 2 Im X[k]      (k = 1..N/2-1)
//                    real[0] = 2 X[0] (DC), imaginary[0] = 2 X[N/2] (Nyquist)
//   with X[k] = sum x[n] e^(-2 pi i k n / N). Neither direction normalises: a forward
//   transform followed by an inverse one gives 2N x.
//
// Polar form (bins 1..N/2-1): magnitude[k] = |2 X[k]|, phase[k] = the angle of X[k] by
// fastArctangent; element 0 of both arrays is 0 after a forward transform and is read
// as 0 by an inverse one. Angles are in units where `piValue` stands for pi: 0.5 gives
// turns, 1 half-turns, 0 radians. The angle approximations are deliberate: they shape
// the time stretcher's sound, so they are not swapped for library trigonometry.
//
// A logSize outside 5..13, or a null array, leaves the arrays untouched.
//
// Each owner (the spectral framer, the echo canceller) holds an FFTContext for its
// size, made at construction; the calls that take a context allocate nothing and may
// run on the audio thread. The context-free calls use a context of the calling thread
// that is made on the first call for each size (they allocate then); they are meant
// for tests and tools. A context is not shared between threads.
//
// Two transform libraries can sit behind a context: FFTW3 (single precision), the
// default when the build found it, and KISS FFT, which every build has (the only one
// in a build configured with -DQT_FFT=kiss). Both give the layout and scaling above;
// their results differ by float rounding only. FFTW's plans are made when a context
// is constructed (the first context of a size plans it for the whole process, under
// one lock, since FFTW's planner is not thread-safe) and never on the audio thread.

#include <cstdint>

namespace Quarrytone {

enum class FFTBackend : int32_t { kiss = 0, fftw = 1 };

// The backend a context gets when none is named: FFTW when the build has it.
FFTBackend defaultFFTBackend();
// True when the build has the backend (KISS always; FFTW unless -DQT_FFT=kiss or
// the library was not found).
bool fftBackendBuiltIn(FFTBackend backend);
// "fftw" or "kiss".
const char* fftBackendName(FFTBackend backend);

class FFTContext {
public:
    static constexpr int32_t minLogSize = 5;
    static constexpr int32_t maxLogSize = 13;

    // The transform plans and scratch for N = 2^logSize with the default backend, or
    // with `backend` (the default one when the build does not have it). A logSize
    // outside 5..13 gives a context whose transforms do nothing. Allocation failure,
    // or a plan the library cannot make, ends the process.
    explicit FFTContext(int32_t logSize);
    FFTContext(int32_t logSize, FFTBackend backend);
    ~FFTContext();
    FFTContext(const FFTContext&) = delete;
    FFTContext& operator=(const FFTContext&) = delete;

    bool valid() const { return forwardPlan != nullptr; }
    int32_t logSize() const { return log2Size; }
    int32_t size() const { return valid() ? (1 << log2Size) : 0; }
    FFTBackend backend() const { return kind; }

private:
    friend void realFFT(FFTContext&, float*, float*, bool);
    friend void polarFFT(FFTContext&, float*, float*, bool, float);

    // time -> bins and bins -> time with this context's library.
    void forward();
    void inverse();

    int32_t log2Size;
    FFTBackend kind;
    // KISS: this context's own configurations. FFTW: plans shared by every context
    // of this size in the process (executed on this context's arrays).
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
    float* time = nullptr;  // N floats, the interleaved time signal (64-byte aligned)
    float* bins = nullptr;  // N/2 + 1 complex bins as (re, im) pairs (64-byte aligned)
};

// In-place real transform with the caller's context (its size gives N). Allocates
// nothing.
void realFFT(FFTContext& context, float* real, float* imaginary, bool forward);

// In-place polar transform with the caller's context. Forward: split time signal in,
// magnitude and phase out. Inverse: magnitude and phase in, split time signal (x 2N)
// out. Allocates nothing.
void polarFFT(FFTContext& context, float* magnitude, float* phase, bool forward, float piValue);

// The same through the calling thread's context for 2^logSize.
void realFFT(float* real, float* imaginary, int32_t logSize, bool forward);
void polarFFT(float* magnitude, float* phase, int32_t logSize, bool forward, float piValue);

// Fast arctangent of (y = Im, x = Re) in the unit given by piValue:
//   c = |y| + 1e-10; x < 0: e = (c + x)/(c - x), base = 3 pi/4; else e = (x - c)/(x + c),
//   base = pi/4; angle = base + (0.1963 e^3 - 0.9817 e), negated when y < 0.
// In the chosen unit the bases are piValue/4 and 3 piValue/4 and the polynomial term is
// multiplied by piValue/pi. Error within about 0.01 radian.
float fastArctangent(float y, float x, float piValue);

// Fast sine of u half-turns (u = 1 is pi): r = u - 2 rint(u/2) lies in [-1, 1];
// s = r - r|r|; sin = s (3.1 + 3.6 |s|). Error within about 0.0011.
float fastSine(float u);

// cos(u) = sin(u + 0.5), u in half-turns.
inline float fastCosine(float u) { return fastSine(u + 0.5f); }

}  // namespace Quarrytone
