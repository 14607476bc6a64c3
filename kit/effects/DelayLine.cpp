/*
 * Each call first writes the input into the ring, storing any sample that is not finite as 0 and
 * optionally passing it through an input filter, then returns the same number of delayed frames
 * from the read position. Writing before reading lets a zero delay return the current input. Ring
 * frames at or beyond the fill level are zero-filled only when a read reaches them, so the ring
 * needs no clearing after construction or a reset. When the delay or the sample rate changes, the
 * old and new read positions are read into their own buffers and crossfaded into the spare area
 * behind the ring.
 */
#include "kit/effects/DelayLine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/effects/DelayLineInternal.h"
#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

namespace {

constexpr int64_t capacityGranule = 15360;

int64_t ringCapacity(uint32_t maximumDelayMs, uint32_t maximumSamplerate, int32_t maximumFrames) {
    const double frames = std::trunc(static_cast<double>(maximumDelayMs) *
                                     static_cast<double>(maximumSamplerate) * 0.001);
    // Anything that would not fit a signed 32-bit frame count could never be
    // allocated either: treat it like a failed allocation.
    if (frames > 2147483647.0) std::abort();
    int64_t capacity = static_cast<int64_t>(frames);
    capacity = std::max<int64_t>(capacity, int64_t(16) * maximumFrames);
    // Rounds up to a whole granule. For example, 1000 ms at 48000 Hz with maximumFrames 512 gives
    // max(48000, 8192) = 48000, which rounds up to 4 x 15360 = 61440 frames.
    capacity = (capacity + capacityGranule - 1) / capacityGranule * capacityGranule;
    if (capacity == 0) capacity = capacityGranule;
    // The ring plus its spare area, capacity + maximumFrames frames, is indexed with int32_t
    // positions.
    if (capacity + maximumFrames > 2147483647) std::abort();
    return capacity;
}

float* allocateFrames(int64_t frames) {
    return static_cast<float*>(alignedAllocateOrDie(16, static_cast<size_t>(frames) * 2 * sizeof(float)));
}

// Copies stereo frames, storing a sample that is not finite as 0.
inline void copyScrubbed(const float* input, float* output, int32_t frames) {
    const size_t count = static_cast<size_t>(frames) * 2;
    for (size_t i = 0; i < count; ++i) {
        const float v = input[i];
        output[i] = std::fabs(v) <= FLT_MAX ? v : 0.0f;
    }
}

inline void scrubInPlace(float* samples, int32_t frames) {
    const size_t count = static_cast<size_t>(frames) * 2;
    for (size_t i = 0; i < count; ++i) {
        const float v = samples[i];
        samples[i] = std::fabs(v) <= FLT_MAX ? v : 0.0f;
    }
}

}  // namespace


DelayLine::DelayLine(uint32_t maximumDelayMs, uint32_t maximumSamplerate, int32_t maximumFrames,
                     uint32_t initialSamplerate)
    : samplerate(initialSamplerate), state(std::make_unique<State>()) {
    State& st = *state;
    // A floor of 1 keeps the capacity at least 16 frames and every buffer non-empty.
    st.maximumFrames = std::max(maximumFrames, 1);
    st.capacity = static_cast<int32_t>(ringCapacity(maximumDelayMs, maximumSamplerate, st.maximumFrames));
    // The ring is not cleared: the fill level makes unwritten frames read as 0.
    st.ring = allocateFrames(int64_t(st.capacity) + st.maximumFrames);
    st.oldBuffer = allocateFrames(st.maximumFrames);
    st.newBuffer = allocateFrames(st.maximumFrames);
    st.framesPerMs = static_cast<double>(initialSamplerate) * 0.001;
    st.maximumDelay = static_cast<float>(maximumDelayMs);
}

DelayLine::~DelayLine() = default;

const float* DelayLine::process(const float* input, int32_t numberOfFrames) {
    return processWithFilter(input, numberOfFrames, nullptr);
}

void DelayLine::silenceUnwritten(int32_t from, int32_t to) {
    // Frames below the fill level hold written samples and are kept as they are. Only frames from
    // the fill level on are zeroed.
    const int32_t start = std::max(from, state->fillLevel);
    if (start >= to) return;
    std::memset(state->ring + static_cast<size_t>(start) * 2, 0,
                static_cast<size_t>(to - start) * 2 * sizeof(float));
}

const float* DelayLine::read(int32_t& p, int32_t n, float* buffer) {
    State& st = *state;
    // A read that ended exactly at the end of the ring leaves p at capacity, which wraps here.
    if (p >= st.capacity) p = 0;
    const int32_t tail = st.capacity - p;
    if (tail >= n) {
        silenceUnwritten(p, p + n);
        const float* frames = st.ring + static_cast<size_t>(p) * 2;
        p += n;
        return frames;
    }
    const int32_t head = n - tail;
    silenceUnwritten(p, st.capacity);
    silenceUnwritten(0, head);
    const float* frames;
    if (buffer) {
        std::memcpy(buffer, st.ring + static_cast<size_t>(p) * 2, static_cast<size_t>(tail) * 2 * sizeof(float));
        std::memcpy(buffer + static_cast<size_t>(tail) * 2, st.ring, static_cast<size_t>(head) * 2 * sizeof(float));
        frames = buffer;
    } else {
        // The spare area follows the ring's last frame, so copying the head there makes n frames
        // contiguous from ring + p. With capacity 15360, p 15000 and n 512, the tail is 360 frames
        // and the 152-frame head is copied.
        std::memcpy(st.spare(), st.ring, static_cast<size_t>(head) * 2 * sizeof(float));
        frames = st.ring + static_cast<size_t>(p) * 2;
    }
    p = head;
    return frames;
}

void DelayLine::writePiece(const float* input, float* destination, int32_t frames, FX* inputFilter) {
    // A filter that returns false has not written the destination, so the raw input is copied
    // instead. Filtered output is scrubbed as well.
    if (inputFilter && inputFilter->process(input, destination, static_cast<uint32_t>(frames))) {
        scrubInPlace(destination, frames);
    } else {
        copyScrubbed(input, destination, frames);
    }
}

const float* DelayLine::processWithFilter(const float* input, int32_t numberOfFrames, FX* inputFilter) {
    State& st = *state;
    if (!input) {
        st.fillLevel = 0;
        st.writePosition = 0;
        st.delayInUse = -1.0f;
        st.rederive = true;
        return nullptr;
    }
    if (numberOfFrames <= 0 || numberOfFrames > st.maximumFrames) return nullptr;
    const int32_t n = numberOfFrames;

    // Write, wrapping at the end of the ring.
    if (st.writePosition >= st.capacity) st.writePosition = 0;
    const int32_t room = st.capacity - st.writePosition;
    // With capacity 61440, writePosition 61000 and n 512, 440 frames go at the end and 72 at the
    // start, leaving writePosition at 72.
    if (room < n) {
        writePiece(input, st.ring + static_cast<size_t>(st.writePosition) * 2, room, inputFilter);
        writePiece(input + static_cast<size_t>(room) * 2, st.ring, n - room, inputFilter);
        st.writePosition = n - room;
    } else {
        writePiece(input, st.ring + static_cast<size_t>(st.writePosition) * 2, n, inputFilter);
        st.writePosition += n;
    }
    // Once the fill level reaches capacity it stays there, and silenceUnwritten has nothing more
    // to zero.
    if (st.fillLevel < st.capacity) st.fillLevel = std::min(st.fillLevel + n, st.capacity);

    const uint32_t rate = samplerate;
    if (rate != st.samplerateInUse) {
        st.samplerateInUse = rate;
        st.framesPerMs = static_cast<double>(rate) * 0.001;
        st.delayInUse = -1.0f;
        st.rederive = true;
    }

    const float seen = delayMs;
    // The delay is compared bit for bit, not with ==. delayInUse starts at -1, and no clamped
    // delay is ever -1.
    if (st.rederive || std::memcmp(&seen, &st.delayInUse, sizeof(float)) != 0) {
        st.rederive = false;
        float clamped = seen;
        if (std::isnan(clamped) || clamped < 0.0f) clamped = 0.0f;
        if (clamped > st.maximumDelay) clamped = st.maximumDelay;
        st.delayInUse = clamped;
        delayMs.writeBack(seen, clamped);

        // The delay in frames is kept below capacity - maximumFrames, so that one
        // addition of the capacity brings every read position back into the ring
        // (a rate above the design maximum would otherwise ask for more).
        const double wanted = std::trunc(static_cast<double>(clamped) * st.framesPerMs);
        const double limit = static_cast<double>(st.capacity - st.maximumFrames);
        const int32_t delayFrames = static_cast<int32_t>(std::min(wanted, std::max(limit, 0.0)));
        // This is the start of the block just written, minus the delay. The lowest possible value
        // is -maximumFrames - (capacity - maximumFrames) = -capacity, so a single addition of the
        // capacity is always enough.
        int32_t newRead = st.writePosition - n - delayFrames;
        if (newRead < 0) newRead += st.capacity;

        // Separate buffers keep both reads contiguous and leave the spare area free to receive the
        // crossfade output.
        const float* oldFrames = read(st.readPosition, n, st.oldBuffer);
        const float* newFrames = read(newRead, n, st.newBuffer);
        crossfadeStereo(oldFrames, newFrames, st.spare(), 1.0f, 0.0f, 0.0f, 1.0f, static_cast<uint32_t>(n));
        st.readPosition = newRead;
        return st.spare();
    }
    // In the steady state the read advances by n per call, just as the write does, so the distance
    // between them stays at the delay.
    return read(st.readPosition, n, nullptr);
}

}  // namespace Quarrytone
