#pragma once
// A plain stereo delay: interleaved stereo frames go into a ring and the same
// number of frames from `delayMs` milliseconds earlier come back.
//
// It is not an FX (no enabled flag, no virtual calls): process returns a
// pointer to frames that the line owns, valid until its next call. A change of
// `delayMs` or `samplerate` is crossfaded over one call, from the old read
// position to the new one. Ring frames that have not been written since
// construction or the last reset read as silence.
//
// The ring is followed by a spare area of maximumFrames frames, so that a read
// that wraps, or a crossfade, still comes back as one contiguous block. A read
// that neither wraps nor crossfades returns a pointer into the ring itself.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"
#include "kit/foundation/Param.h"

namespace Quarrytone {

class DelayLine {
public:
    // The delay in milliseconds. Taken over when it changes: clamped to
    // 0 .. maximumDelayMs (NaN becomes 0), the clamped value written back.
    Param<float> delayMs{0.0f};
    // The current sample rate; the owner writes it before process.
    Param<uint32_t> samplerate;

    // maximumFrames is the most frames one call may carry. The ring holds
    // trunc(maximumDelayMs x maximumSamplerate / 1000) frames, at least
    // 16 x maximumFrames, rounded up to a multiple of 15360 frames.
    // A failed allocation ends the process.
    DelayLine(uint32_t maximumDelayMs, uint32_t maximumSamplerate, int32_t maximumFrames,
              uint32_t initialSamplerate);
    ~DelayLine();

    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    // processWithFilter without an input filter.
    const float* process(const float* input, int32_t numberOfFrames);

    // Writes numberOfFrames interleaved stereo frames of input into the ring
    // (through inputFilter's process when it is given and returns true) and
    // returns numberOfFrames delayed frames, stored inside the line.
    //  - input null: the line resets (everything reads as unwritten again, the
    //    next call re-derives its read position with a crossfade); returns null.
    //  - numberOfFrames <= 0 or above maximumFrames: returns null, nothing changes.
    // A sample that is not finite is stored in the ring as 0, so it never comes
    // out again delayed.
    const float* processWithFilter(const float* input, int32_t numberOfFrames, FX* inputFilter);

private:
    friend struct DelayLineTestAccess;
    struct State;

    // Reads n frames at position p (advanced past them). With a buffer a wrapped
    // read is assembled there; without one the head is copied behind the ring.
    const float* read(int32_t& p, int32_t n, float* buffer);
    // Zero-fills ring frames [from, to) that lie at or beyond the fill level.
    void silenceUnwritten(int32_t from, int32_t to);
    void writePiece(const float* input, float* destination, int32_t frames, FX* inputFilter);

    std::unique_ptr<State> state;
};

}  // namespace Quarrytone
