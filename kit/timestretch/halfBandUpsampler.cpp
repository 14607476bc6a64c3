#include "kit/timestretch/halfBandUpsampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

namespace {

constexpr int32_t kHistory = 2 * halfBandUpsampler::sideFrames;

// The zeroth-order modified Bessel function of the first kind (its series).
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

int16_t toInt16(float value) {
    const float rounded = std::nearbyint(value);
    return rounded >= 32767.0f ? int16_t(32767) : rounded <= -32768.0f ? int16_t(-32768) : int16_t(rounded);
}

}  // namespace

halfBandUpsampler::halfBandUpsampler() {
    frames = static_cast<float*>(
        alignedAllocateOrDie(16, size_t(kHistory + maxInputFrames) * 2 * sizeof(float)));
    // sinc(d) under a Kaiser window reaching zero just past the 16th frame on
    // each side, scaled so that a constant comes out unchanged.
    constexpr double beta = 8.0;
    const double pi = std::acos(-1.0);
    double sum = 0.0;
    double w[sideFrames];
    for (int32_t i = 0; i < sideFrames; ++i) {
        const double d = i + 0.5;
        const double r = d / (sideFrames + 0.5);
        w[i] = std::sin(pi * d) / (pi * d) * besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta);
        sum += 2.0 * w[i];
    }
    for (int32_t i = 0; i < sideFrames; ++i) weights[i] = float(w[i] / sum);
    reset(true);
}

halfBandUpsampler::~halfBandUpsampler() { std::free(frames); }

void halfBandUpsampler::reset(bool withoutDelay) {
    std::memset(frames, 0, size_t(kHistory) * 2 * sizeof(float));
    pendingSkip = withoutDelay ? 2 * sideFrames : 0;
}

int32_t halfBandUpsampler::process(const int16_t* input, int16_t* output, int32_t count) {
    if (count <= 0 || input == nullptr || output == nullptr) return 0;
    if (count > maxInputFrames) count = maxInputFrames;
    float* in = frames + 2 * kHistory;
    for (int32_t i = 0; i < 2 * count; ++i) in[i] = float(input[i]);
    // Frame m of the buffer is written with the midpoint to m + 1, from frames
    // m - 15 to m + 16: the history's frames from the 17th on, then the input
    // up to the 16th frame before its end.
    int32_t written = 0;
    for (int32_t m = sideFrames; m < sideFrames + count; ++m) {
        float left = 0.0f, right = 0.0f;
        for (int32_t i = 0; i < sideFrames; ++i) {
            const float* before = frames + 2 * (m - i);
            const float* after = frames + 2 * (m + 1 + i);
            left += weights[i] * (before[0] + after[0]);
            right += weights[i] * (before[1] + after[1]);
        }
        const float* at = frames + 2 * m;
        const float pair[4] = {at[0], at[1], left, right};
        for (int32_t k = 0; k < 2; ++k) {
            if (pendingSkip > 0) {
                --pendingSkip;
                continue;
            }
            output[2 * written] = toInt16(pair[2 * k]);
            output[2 * written + 1] = toInt16(pair[2 * k + 1]);
            ++written;
        }
    }
    // The newest frames are the next call's history.
    std::memmove(frames, frames + 2 * count, size_t(kHistory) * 2 * sizeof(float));
    return written;
}

int32_t halfBandUpsampler::flush(int16_t* output) {
    int16_t silence[2 * sideFrames] = {};
    return process(silence, output, sideFrames);
}

}  // namespace Quarrytone
