/*
 * Runs banks of four-lane biquad band-pass filters over interleaved stereo input, filtering the
 * sum of the two channels, and gathers per-band magnitude sums, the input's peak and its mean
 * absolute level. The constructor copies each set's centre frequencies and widths, and rebuild
 * turns them into coefficients per group of four bands and clears the filter state. run rebuilds
 * first whenever samplerate no longer matches the rate the coefficients were made for. process
 * adds each band's |y| into bandSums until clearBandSums; processLatest keeps only the last
 * frame's |y|.
 */
#include "kit/analysis/BandFilterBank.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

namespace {

typedef int v4i __attribute__((vector_size(16)));

// Clears the sign bit of each lane, so each lane holds its magnitude.
inline v4 absolute(v4 x) { return (v4)((v4i)x & (v4i){0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}); }

// x when finite, else 0 (NaN and the infinities fail x - x == 0).
inline float finiteOrZero(float x) { return x - x == 0.0f ? x : 0.0f; }

// A band at 0 Hz gives sinW0 = 0, so 0/0 becomes NaN in every coefficient; mapping that to 0
// leaves such a band silent.
inline float finiteFloat(double x) {
    const float f = static_cast<float>(x);
    return std::isfinite(f) ? f : 0.0f;
}

template <typename T>
T* allocateArray(std::size_t count) {
    void* memory = alignedAllocateOrDie(16, count * sizeof(T));
    std::memset(memory, 0, count * sizeof(T) < 16 ? 16 : count * sizeof(T));
    return static_cast<T*>(memory);
}

}  // namespace

BandPassCoefficients bandPassCoefficients(double rate, double frequency, double widthOctaves) {
    const double w0 = 2.0 * M_PI * frequency / rate;
    const double sinW0 = std::sin(w0);
    // alpha sets the bandwidth from the width in octaves, measured at the digital centre frequency
    // w0.
    const double alpha = sinW0 * std::sinh(std::log(2.0) / 2.0 * widthOctaves * w0 / sinW0);
    BandPassCoefficients c;
    // a1 and a2 are stored negated, because run adds them: y[n] = b0 x[n] + b2 x[n-2] + a1 y[n-1]
    // + a2 y[n-2], with no x[n-1] term.
    const double b0 = alpha / (2.0 * (1.0 + alpha));
    c.b0 = finiteFloat(b0);
    c.b2 = finiteFloat(-b0);
    c.a1 = finiteFloat(2.0 * std::cos(w0) / (1.0 + alpha));
    c.a2 = finiteFloat(-(1.0 - alpha) / (1.0 + alpha));
    return c;
}

BandFilterBank::BandFilterBank(unsigned bandCount, const float* freqs, const float* widths, unsigned rate,
                               unsigned setCount)
    : samplerate(rate) {
    state = new (std::nothrow) BandFilterBankState();
    if (state == nullptr) std::abort();
    // A set count of 0 or 1 gives one set. Parameters are laid out set-major: set s, band k sits
    // at s x bandCount + k.
    state->setCount = setCount < 2 ? 1 : static_cast<int32_t>(setCount);
    state->bandCount = static_cast<int32_t>(bandCount);
    // Only whole groups of four are filtered. For example, 10 bands give 2 groups, so bands 8 and
    // 9 keep a sum of 0.
    state->groupCount = static_cast<int32_t>(bandCount / 4);
    state->groupScale = state->groupCount > 0 ? 1.0f / static_cast<float>(state->groupCount) : 0.0f;
    const std::size_t parameters = static_cast<std::size_t>(state->setCount) * bandCount;
    state->blocks = allocateArray<bandBlock>(static_cast<std::size_t>(state->setCount) * state->groupCount);
    state->widths = allocateArray<float>(parameters);
    state->frequencies = allocateArray<float>(parameters);
    state->bandSums = allocateArray<float>(bandCount);
    if (parameters > 0) {
        // A null array leaves zeros; zero frequencies give all-zero coefficients (see
        // finiteFloat).
        if (freqs) std::memcpy(state->frequencies, freqs, parameters * sizeof(float));
        if (widths) std::memcpy(state->widths, widths, parameters * sizeof(float));
    }
    rebuild(rate);
}

BandFilterBank::~BandFilterBank() {
    std::free(state->blocks);
    std::free(state->widths);
    std::free(state->frequencies);
    std::free(state->bandSums);
    delete state;
}

void BandFilterBank::rebuild(unsigned rate) {
    state->coefficientRate = rate;
    const int32_t bands = state->bandCount;
    for (int32_t set = 0; set < state->setCount; ++set) {
        for (int32_t group = 0; group < state->groupCount; ++group) {
            bandBlock& b = state->blocks[set * state->groupCount + group];
            for (int lane = 0; lane < 4; ++lane) {
                const int32_t index = set * bands + group * 4 + lane;
                const BandPassCoefficients c =
                    bandPassCoefficients(rate, state->frequencies[index], state->widths[index]);
                b.b0[lane] = c.b0;
                b.b2[lane] = c.b2;
                b.a1[lane] = c.a1;
                b.a2[lane] = c.a2;
            }
            // Every rebuild restarts each filter from silence, including one triggered by a rate
            // change inside run.
            b.s1 = b.s2 = b.y = splat(0.0f);
        }
    }
}

template <bool latest>
void BandFilterBank::run(const float* input, unsigned frames, int32_t setIndex) {
    // An invalid call returns early and leaves frameCount, peak and the sums unchanged.
    if (input == nullptr || setIndex < 0 || setIndex >= state->setCount) return;
    if (samplerate != state->coefficientRate) rebuild(samplerate);
    state->frameCount += frames;
    float blockPeak = 0.0f;
    // In double: a float sum of thousands of positive terms drifts low (by about
    // 2e-5 of the whole over a point), which a point-by-point caller would see
    // as a level that depends on its block size.
    double blockSum = 0.0;
    // Each group walks the whole block again, so the peak and blockSum loops run once per group.
    bandBlock* blocks = state->blocks + setIndex * state->groupCount;
    for (int32_t group = 0; group < state->groupCount; ++group) {
        bandBlock& b = blocks[group];
        const v4 b0 = b.b0, b2 = b.b2, a1 = b.a1, a2 = b.a2;
        v4 s1 = b.s1, s2 = b.s2, y = b.y;
        float* sumSlot = state->bandSums + group * 4;
        v4 sums = load4(sumSlot);
        for (unsigned f = 0; f < frames; ++f) {
            const float left = finiteOrZero(input[2 * static_cast<std::size_t>(f)]);
            const float right = finiteOrZero(input[2 * static_cast<std::size_t>(f) + 1]);
            const float absLeft = std::fabs(left), absRight = std::fabs(right);
            if (absLeft > blockPeak) blockPeak = absLeft;
            if (absRight > blockPeak) blockPeak = absRight;
            blockSum += absLeft + absRight;
            const v4 x = splat(left + right);
            // Transposed form: s1 gets a1 times the previous output before the new y is made; s1
            // and s2 are then prepared for the next two frames.
            s1 = s1 + a1 * y;
            const v4 t = a2 * y;
            y = b0 * x + s1;
            s1 = s2 + t;
            s2 = b2 * x;
            if constexpr (!latest) sums += absolute(y);
        }
        if constexpr (latest) {
            // A block of zero frames keeps the previous latest magnitudes.
            if (frames > 0) sums = absolute(y);
        }
        store4(sumSlot, sums);
        b.s1 = s1;
        b.s2 = s2;
        b.y = y;
    }
    if (blockPeak > state->peak) state->peak = blockPeak;
    // blockSum holds each frame's |L| + |R| groupCount times, so groupScale undoes the repetition.
    // For example, with 3 groups, a frame with |L| + |R| = 0.6 adds 1.8 x 1/3 = 0.6. With no
    // groups, nothing is added.
    state->absoluteSum = static_cast<float>(double(state->absoluteSum) + blockSum * double(state->groupScale));
}

void BandFilterBank::process(const float* input, unsigned numberOfFrames, int32_t setIndex) {
    run<false>(input, numberOfFrames, setIndex);
}

void BandFilterBank::processLatest(const float* input, unsigned numberOfFrames, int32_t setIndex) {
    run<true>(input, numberOfFrames, setIndex);
}

void BandFilterBank::clearBandSums() {
    std::memset(state->bandSums, 0, static_cast<std::size_t>(state->bandCount) * sizeof(float));
}

// The peak is left as it was.
void BandFilterBank::resetAbsSum() {
    state->absoluteSum = 0.0f;
    state->frameCount = 0;
}

// The mean of |L| + |R| per frame since the last reset, or 0 before any frame has been counted.
double BandFilterBank::averageAbs() const {
    if (state->frameCount < 1) return 0.0;
    return static_cast<double>(state->absoluteSum) / static_cast<double>(state->frameCount);
}

}  // namespace Quarrytone
