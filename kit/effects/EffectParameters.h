#pragma once
// Small helpers that the effects share for taking over their public parameter
// fields on the audio thread.

#include <atomic>
#include <cmath>

#include "kit/foundation/Param.h"

namespace Quarrytone {

struct ParameterRange {
    float min;
    float max;
};

// Clamps to the range; a value that is not finite becomes the middle of the range.
inline float clampToRange(float value, ParameterRange range) {
    if (!std::isfinite(value)) return range.min + (range.max - range.min) * 0.5f;
    if (value < range.min) return range.min;
    if (value > range.max) return range.max;
    return value;
}

// NaN-aware change test: unordered counts as changed.
inline bool differs(float value, float inUse) { return !(value == inUse); }

// Clamps the value seen in a field, writes a changed result back (a newer control
// write wins), and returns the clamped value.
inline float applyField(Param<float>& field, float seen, ParameterRange range) {
    const float clamped = clampToRange(seen, range);
    field.writeBack(seen, clamped);
    return clamped;
}

// Lowers a meter that a reader resets from another thread.
inline void lowerMinimum(std::atomic<float>& minimum, float value) {
    float current = minimum.load(std::memory_order_relaxed);
    while (value < current &&
           !minimum.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

}  // namespace Quarrytone
