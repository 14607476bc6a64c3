/*
 * Exposes a PitchTracker's internal fields to tests, read-only through getters and writable for
 * the averages, level, held candidate and miss count, so a test can place the tracker in a known
 * state and then check one detection step. The struct is named directly in the tracker's private
 * members.
 */
#pragma once
// Reads and sets the private state of a PitchTracker in tests.

#include <algorithm>

#include "kit/vocal/PitchTracker.h"

namespace Quarrytone {

// All members are static and take the tracker by reference, so the struct holds no state of its
// own and can be used on any number of trackers.
struct PitchTrackerTestAccess {
    static float averageCoefficient(const PitchTracker& t) { return t.averageCoefficient; }
    static float smoothingCoefficient(const PitchTracker& t) { return t.smoothingCoefficient; }
    static int32_t chunkSize(const PitchTracker& t) { return t.chunkSize; }
    static int32_t bufferedCount(const PitchTracker& t) { return t.bufferedCount; }
    static int32_t missCount(const PitchTracker& t) { return t.missCount; }
    static float level(const PitchTracker& t) { return t.level; }
    static float gainTarget(const PitchTracker& t) { return t.gainTarget; }
    static const PitchCandidate& fast(const PitchTracker& t) { return t.fast; }
    static const PitchCandidate& slow(const PitchTracker& t) { return t.slow; }
    static const PitchCandidate& held(const PitchTracker& t) { return t.held; }
    // The returned pointers alias the tracker's arrays and stay valid only while that tracker
    // lives; writes go through fillAverages, setFast and setSlow.
    static const float* fastAverage(const PitchTracker& t) { return t.fastAverage; }
    static const float* slowAverage(const PitchTracker& t) { return t.slowAverage; }
    static const float* history(const PitchTracker& t) { return t.history; }
    static int32_t historyGroupIndex(const PitchTracker& t) { return t.historyGroupIndex; }

    // Averages: `value` for lags 0..503, 0 above (as the tracker keeps them).
    static void fillAverages(PitchTracker& t, float value) {
        // Clearing the whole arrays first and then overwriting the first lagCount entries leaves
        // every entry from lagCount up at zero; doing the two steps the other way round would
        // leave them at `value`.
        std::fill(t.fastAverage, t.fastAverage + PitchTracker::averageSize, 0.0f);
        std::fill(t.slowAverage, t.slowAverage + PitchTracker::averageSize, 0.0f);
        std::fill(t.fastAverage, t.fastAverage + PitchTracker::lagCount, value);
        std::fill(t.slowAverage, t.slowAverage + PitchTracker::lagCount, value);
    }
    // `lag` is not range-checked here, so it must lie in 0..averageSize-1.
    static void setFast(PitchTracker& t, int32_t lag, float value) { t.fastAverage[lag] = value; }
    static void setSlow(PitchTracker& t, int32_t lag, float value) { t.slowAverage[lag] = value; }
    static void setLevel(PitchTracker& t, float value) { t.level = value; }
    // The candidate is passed and stored by value.
    static void setHeld(PitchTracker& t, PitchCandidate c) { t.held = c; }
    static void setMissCount(PitchTracker& t, int32_t n) { t.missCount = n; }
};

}  // namespace Quarrytone
