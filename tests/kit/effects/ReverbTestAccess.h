#pragma once
// Reads the private state of a Reverb in tests and benchmarks.

#include <algorithm>
#include <cmath>

#include "kit/effects/Reverb.h"
#include "kit/effects/ReverbInternal.h"

namespace Quarrytone {

struct ReverbTestAccess {
    static float feedback(const Reverb& r) { return r.state->feedback; }
    static float damp1(const Reverb& r) { return r.state->damp1; }
    static float damp2(const Reverb& r) { return r.state->damp2; }
    static float wet1(const Reverb& r) { return r.state->wet1; }
    static float wet2(const Reverb& r) { return r.state->wet2; }
    static FxSwitchState switchState(const Reverb& r) { return r.state->fxSwitch.state; }
    static const DelayLine& preDelay(const Reverb& r) { return *r.state->preDelay; }
    // Fills every comb line (marked as filled once) and comb store with value.
    static void fillCombs(Reverb& r, float value) {
        for (int c = 0; c < 16; c++) {
            auto& line = r.state->combs[c];
            std::fill(line.buffer.get(), line.buffer.get() + line.size, value);
            line.written = true;
            r.state->combStores[c] = value;
        }
    }
    // The largest magnitude held in the comb lines (those filled once) and stores.
    static float largestCombValue(const Reverb& r) {
        float largest = 0.0f;
        for (int c = 0; c < 16; c++) {
            const auto& line = r.state->combs[c];
            largest = std::max(largest, std::fabs(r.state->combStores[c]));
            const int32_t filled = line.written ? line.size : line.position;
            for (int32_t i = 0; i < filled; i++) largest = std::max(largest, std::fabs(line.buffer[i]));
        }
        return largest;
    }
};

}  // namespace Quarrytone
