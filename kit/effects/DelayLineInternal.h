#pragma once
// The delay line's private state record, shared by DelayLine.cpp and the
// line's tests. Not part of the kit's public surface.

#include <cstdint>
#include <cstdlib>

#include "kit/effects/DelayLine.h"

namespace Quarrytone {

struct DelayLine::State {
    float* ring = nullptr;       // capacity + maximumFrames frames; the tail is the spare area
    float* oldBuffer = nullptr;  // maximumFrames frames
    float* newBuffer = nullptr;  // maximumFrames frames
    double framesPerMs = 0.0;
    float delayInUse = -1.0f;    // the clamped delay in use (-1 before the first call)
    bool rederive = true;        // the next call takes delayMs over and derives a new read position
    float maximumDelay = 0.0f;
    int32_t capacity = 0;
    int32_t maximumFrames = 0;
    int32_t writePosition = 0;   // 0 .. capacity
    int32_t readPosition = 0;    // 0 .. capacity
    int32_t fillLevel = 0;       // frames written since the last reset, at most capacity
    uint32_t samplerateInUse = 0;

    ~State() {
        std::free(ring);
        std::free(oldBuffer);
        std::free(newBuffer);
    }
    float* spare() const { return ring + static_cast<size_t>(capacity) * 2; }
};

}  // namespace Quarrytone
