#include "kit/effects/Clipper.h"

#include <cmath>
#include <cstring>

namespace Quarrytone {

namespace {

// The NaN-aware change test: a NaN never equals the value in use.
inline bool differs(float value, float inUse) { return !(value == inUse); }

}  // namespace

Clipper::Clipper() { updateCoefficients(); }

Clipper::~Clipper() = default;

void Clipper::updateCoefficients() {
    float threshold = thresholdDb;
    if (!std::isfinite(threshold) || threshold > 0.0f) {
        threshold = 0.0f;
    } else if (threshold < -100.0f) {
        threshold = -100.0f;
    } else {
        threshold = std::round(threshold);  // halves away from zero
    }
    thresholdDb = threshold;
    thresholdDbInUse = threshold;

    float maximum = maximumDb;
    if (!std::isfinite(maximum)) {
        maximum = 6.0f;
    } else if (maximum > 48.0f) {
        maximum = 48.0f;
    } else if (maximum < -48.0f) {
        maximum = -48.0f;
    }
    maximumDb = maximum;
    maximumDbInUse = maximum;

    // With the maximum at or below full scale the line through (t, t) and (m, 1)
    // rises faster than the signal and lies below it under the threshold: it would
    // turn silence into a negative level and crush quiet input. Such a setting
    // asks for no limiting at all, so the clipper passes its input.
    if (maximum > 0.0f && maximum > threshold) {
        const float m = std::pow(10.0f, maximum * 0.05f);
        const float t = std::pow(10.0f, threshold * 0.05f);
        slope = (t - 1.0f) / (t - m);
        offset = (t - m * t) / (t - m);
        active = true;
    } else {
        active = false;
    }
}

void Clipper::process(const float* input, float* output, uint32_t numberOfFrames) {
    if (numberOfFrames == 0 || input == nullptr || output == nullptr) return;
    if (differs(thresholdDb, thresholdDbInUse) || differs(maximumDb, maximumDbInUse)) updateCoefficients();
    const size_t samples = 2 * static_cast<size_t>(numberOfFrames);
    if (!active) {
        if (input != output) std::memmove(output, input, samples * sizeof(float));
        return;
    }
    const float s = slope, o = offset;
    for (size_t i = 0; i < samples; ++i) {
        const float x = input[i];
        const float a = std::fabs(x);
        const float v = s * a + o;
        // Below the threshold the line lies above the signal, which then passes;
        // a NaN compares false and takes the line (and becomes 0 below).
        const float m = v > a ? a : v;
        const float y = std::copysign(m, x);
        output[i] = std::isfinite(y) ? y : 0.0f;
    }
}

}  // namespace Quarrytone
