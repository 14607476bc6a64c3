/*
 * Gives tests static getters for the ring's capacity, fill level, read and write positions and the
 * delay in use.
 */
#pragma once
// Reads the private state of a DelayLine in tests.

#include "kit/effects/DelayLine.h"
#include "kit/effects/DelayLineInternal.h"

namespace Quarrytone {

struct DelayLineTestAccess {
    static int32_t capacity(const DelayLine& line) { return line.state->capacity; }
    static int32_t fillLevel(const DelayLine& line) { return line.state->fillLevel; }
    static int32_t writePosition(const DelayLine& line) { return line.state->writePosition; }
    static int32_t readPosition(const DelayLine& line) { return line.state->readPosition; }
    static float delayInUse(const DelayLine& line) { return line.state->delayInUse; }
};

}  // namespace Quarrytone
