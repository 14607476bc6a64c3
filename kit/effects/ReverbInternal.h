#pragma once
// The reverb's private state record, shared by Reverb.cpp and the reverb's
// tests. Not part of the kit's public surface.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>

#include "kit/effects/DelayLine.h"
#include "kit/effects/Filter.h"
#include "kit/effects/Reverb.h"
#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

namespace reverb_detail {

constexpr uint32_t workFrames = 1028;

// Parameter slots, in public field order.
enum Slot { Dry, Wet, Mix, Width, Damping, RoomSize, PreDelay, LowCut, SlotCount };

// A value about to be stored in a line or a store: anything that is not finite
// is stored as 0, so one bad sample cannot recirculate for ever.
inline float storable(float v) { return std::fabs(v) <= FLT_MAX ? v : 0.0f; }

struct Line {
    AlignedFloats buffer;
    int32_t position = 0;  // index of the next sample
    int32_t size = 0;
    bool written = false;  // the buffer has been filled once since the last reset

    void rewind() {
        position = 0;
        written = false;
    }
    int32_t framesToWrap() const { return size - position; }
    void advance(int32_t frames) {
        position += frames;
        if (position == size) {
            position = 0;
            written = true;
        }
    }
};

}  // namespace reverb_detail

struct Reverb::State {
    float current[reverb_detail::SlotCount] = {};
    float previous[reverb_detail::SlotCount] = {};
    bool parametersTaken = false;  // a parameter pass has run since construction
    std::unique_ptr<DelayLine> preDelay;
    std::unique_ptr<Filter> lowCut;
    reverb_detail::Line combs[16];     // left 0..7, right 8..15
    reverb_detail::Line allPasses[8];  // left 0..3, right 4..7
    float damp1 = 0.0f, damp2 = 0.0f, feedback = 0.0f;
    float combStores[16] = {};
    // Frames for which a comb line may still hold a value too large for the
    // fast store recurrence (see Reverb.cpp).
    int32_t guardFrames = 0;
    AlignedFloats work;  // left sums, right sums, mono comb input: workFrames each
    float lowCutZeros[16] = {};
    uint32_t samplerateInUse = 0;
    float wet1 = 0.0f, wet2 = 0.0f;
    float dryReached = 1.0f, wet1Reached = 0.0f, wet2Reached = 0.0f;
    float peaks[2] = {};
    FxSwitch fxSwitch;

    float* leftSums() const { return work.get(); }
    float* rightSums() const { return work.get() + reverb_detail::workFrames; }
    float* monoInput() const { return work.get() + 2 * reverb_detail::workFrames; }
};

}  // namespace Quarrytone
