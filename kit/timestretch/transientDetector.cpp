#include "kit/timestretch/transientDetector.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Quarrytone {

namespace {

// A bin whose summed magnitude is at or below this level is silent.
constexpr float silenceLevel = 1e-8f;
// Above this share of rising bins the frame is percussive.
constexpr float percussiveShare = 0.35f;
constexpr float onsetPeakValue = 0.5f;

inline float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

// ---- runningPercentile ------------------------------------------------------

runningPercentile::runningPercentile(float percent) {
    // In double and limited before the conversion, so that any percent is defined.
    const double r = static_cast<double>(windowSize) * static_cast<double>(percent) / 100.0;
    if (!(r >= 0.0)) {
        rankIndex = 0;
    } else if (r >= static_cast<double>(windowSize - 1)) {
        rankIndex = windowSize - 1;
    } else {
        rankIndex = static_cast<int32_t>(r);
    }
    reset();
}

void runningPercentile::reset() {
    writeIndex = windowSize - 1;
    for (int32_t i = 0; i < windowSize; ++i) {
        ring[i] = 0.0f;
        sorted[i] = 0.0f;
    }
}

float runningPercentile::push(float value) {
    constexpr int32_t last = windowSize - 1;
    // A NaN compares false with everything and would never be found again when it
    // leaves the window, which would corrupt the ordering for good.
    const float x = std::isnan(value) ? 0.0f : value;

    // The oldest value leaves the ordered copy.
    const float oldest = ring[writeIndex];
    int32_t at = last;
    for (int32_t i = 0; i < last; ++i) {
        if (sorted[i] >= oldest) {
            at = i;
            break;
        }
    }
    for (int32_t i = at; i < last; ++i) sorted[i] = sorted[i + 1];
    sorted[last] = 0.0f;

    // The new value takes its place in the order.
    at = last;
    for (int32_t i = 0; i < last; ++i) {
        if (sorted[i] >= x) {
            at = i;
            break;
        }
    }
    for (int32_t i = last; i > at; --i) sorted[i] = sorted[i - 1];
    sorted[at] = x;

    ring[writeIndex] = x;
    writeIndex = (writeIndex + 1 == static_cast<uint32_t>(windowSize)) ? 0 : writeIndex + 1;
    return sorted[rankIndex];
}

// ---- transientDetector ------------------------------------------------------

transientDetector::transientDetector(uint32_t N)
    : p85(85.0f), p90(90.0f), previous(makeAlignedFloats(N / 4)), binCount(static_cast<int32_t>(N / 4)) {}

transientDetector::~transientDetector() = default;

float transientDetector::analyse(const float* magnitudesL, const float* magnitudesR, bool& silent,
                                 bool& percussive) {
    if (firstFrame) {
        firstFrame = false;
        secondFrame = true;
        percussive = true;
        return 1.0f;
    }
    // The second frame has no meaningful predecessor: every bin counts as rising.
    const float factor = secondFrame ? 0.0f : transientDetector::riseFactor;
    secondFrame = false;

    float* prev = previous.get();
    int32_t nonSilent = 0;
    int32_t rising = 0;
    float weightedSum = 0.0f;
    for (int32_t k = 0; k < binCount; ++k) {
        const float l = magnitudesL != nullptr ? finiteOrZero(std::fabs(magnitudesL[k])) : 0.0f;
        const float r = magnitudesR != nullptr ? finiteOrZero(std::fabs(magnitudesR[k])) : 0.0f;
        const float m = finiteOrZero(l + r);
        if (m > silenceLevel) ++nonSilent;
        if (m >= prev[k] * factor) ++rising;
        weightedSum += m * static_cast<float>(k);
        prev[k] = m;
    }
    weightedSum = finiteOrZero(weightedSum);

    silent = (nonSilent == 0);
    const float ratio =
        silent ? 0.0f : static_cast<float>(rising) / static_cast<float>(nonSilent);

    const float diff = finiteOrZero(weightedSum - previousSum);
    const float level85 = p85.push(weightedSum);
    const float level90 = p90.push(diff);
    const float onset = (weightedSum - level85 > 0.0f) ? finiteOrZero(diff - level90) : 0.0f;

    float peak = 0.0f;
    if (onset < previousOnsetValue) {
        if (riseCount > 3 && previousOnsetValue > 0.0f) peak = onsetPeakValue;
        riseCount = 0;
    } else {
        ++riseCount;
    }
    previousOnsetValue = onset;
    previousSum = weightedSum;

    if (ratio > percussiveShare) {
        percussive = true;
        return ratio;
    }
    percussive = false;
    return peak;
}

void transientDetector::reset() {
    if (firstFrame) return;
    p85.reset();
    p90.reset();
    previousOnsetValue = 0.0f;
    previousSum = 0.0f;
    firstFrame = true;
}

}  // namespace Quarrytone
