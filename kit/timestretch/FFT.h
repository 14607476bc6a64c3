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

#include <cstdint>

struct kiss_fftr_state;

namespace Quarrytone {

class FFTContext {
public:
    static constexpr int32_t minLogSize = 5;
    static constexpr int32_t maxLogSize = 13;

    // The transform configurations and scratch for N = 2^logSize. A logSize outside
    // 5..13 gives a context whose transforms do nothing. Allocation failure ends the
    // process.
    explicit FFTContext(int32_t logSize);
    ~FFTContext();
    FFTContext(const FFTContext&) = delete;
    FFTContext& operator=(const FFTContext&) = delete;

    bool valid() const { return forwardConfig != nullptr; }
    int32_t logSize() const { return log2Size; }
    int32_t size() const { return valid() ? (1 << log2Size) : 0; }

private:
    friend void realFFT(FFTContext&, float*, float*, bool);
    friend void polarFFT(FFTContext&, float*, float*, bool, float);

    int32_t log2Size;
    kiss_fftr_state* forwardConfig = nullptr;
    kiss_fftr_state* inverseConfig = nullptr;
    float* time = nullptr;          // N floats, the interleaved time signal
    void* bins = nullptr;           // N/2 + 1 complex bins (kiss_fft_cpx)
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
