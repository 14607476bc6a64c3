#pragma once
// Points of analysis: 150 per second. What the track analyzer and the waveform
// builder share: the slot table that spreads a second's frames over 150 points,
// and the sizes of the per-point arrays for a declared length.

#include <algorithm>
#include <cstdint>

namespace Quarrytone {

inline constexpr int32_t pointSlots = 150;

// The largest number of seconds the per-point arrays may hold, so that
// 150 x seconds fits int32.
inline constexpr int64_t maximumCapacitySeconds = INT32_MAX / pointSlots;

// Seconds held for a declared length: lengthSeconds + 1, a negative length
// counting as 0, at most maximumCapacitySeconds.
constexpr int32_t capacitySecondsFor(int64_t lengthSeconds) {
    return static_cast<int32_t>(std::clamp<int64_t>(std::max<int64_t>(lengthSeconds, 0) + 1, 1,
                                                    maximumCapacitySeconds));
}

// Seconds held after a length change once `pointCount` points are stored: never
// below what is stored (whole seconds, rounded up).
constexpr int32_t changedCapacitySeconds(int64_t lengthSeconds, int32_t pointCount) {
    const int64_t stored = (int64_t(pointCount) + pointSlots - 1) / pointSlots;
    return std::max(capacitySecondsFor(lengthSeconds), static_cast<int32_t>(stored));
}

// Frames per point of each of the 150 slots: sampleRate / 150, the remainder
// spread one frame each over the first slots, so that 150 consecutive points
// cover one second. Below 150 Hz a point would hold no frame: every slot gets 0
// and the function returns false (the caller then analyses nothing).
inline bool fillPointSlots(unsigned sampleRate, int32_t* framesPerPoint) {
    const bool usable = sampleRate >= unsigned(pointSlots);
    const int32_t quotient = usable ? static_cast<int32_t>(sampleRate / pointSlots) : 0;
    const int32_t remainder = usable ? static_cast<int32_t>(sampleRate % pointSlots) : 0;
    for (int32_t slot = 0; slot < pointSlots; ++slot) framesPerPoint[slot] = quotient + (slot < remainder ? 1 : 0);
    return usable;
}

// Where a stream of frames stands in its points: the slot of the current point
// and the frames it still misses.
struct PointClock {
    int32_t framesPerPoint[pointSlots] = {};
    int32_t slot = 0;
    int32_t framesLeftInPoint = 0;

    // Fills the slots for the rate and stands at the start of slot 0; false
    // below 150 Hz (no frame per point: nothing is to be analysed).
    bool start(unsigned sampleRate) {
        const bool usable = fillPointSlots(sampleRate, framesPerPoint);
        slot = 0;
        framesLeftInPoint = framesPerPoint[0];
        return usable;
    }

    // Frames to take from a block with `frames` left: at most the rest of the point.
    int32_t piece(int32_t frames) const { return std::min(frames, framesLeftInPoint); }

    // Counts `taken` frames (a piece) into the point. When that completes it,
    // the clock moves to the next slot and `completed` gets the finished one.
    bool advance(int32_t taken, int32_t& completed) {
        framesLeftInPoint -= taken;
        if (framesLeftInPoint > 0) return false;
        completed = slot;
        slot = slot + 1 == pointSlots ? 0 : slot + 1;
        framesLeftInPoint = framesPerPoint[slot];
        return true;
    }
};

}  // namespace Quarrytone
