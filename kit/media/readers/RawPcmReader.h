#pragma once
// Reads raw interleaved 16-bit stereo PCM held in a MemoryAudio
// ("memory://raw_pcm_16.<address>"): decode, seek and two silence searches.
//
// Frames are copied straight from the object's blocks. A negative position means
// silence still to emit before frame 0. Every operation first refreshes the
// cursor, so frames appended by a writer on another thread show up at the next
// call. Nothing here allocates or locks except open and close (which may take
// the registry's lock and free an object).

#include <cstdint>

#include "kit/media/readers/MemoryAudio.h"

namespace Quarrytone {

// The silence threshold of a search: 32 (of 32767) for thresholdDb 0 or more,
// else the integer part of 10^(thresholdDb x 0.05) x 32767 (single precision).
int32_t silenceThreshold(int32_t thresholdDb);

// A frame is audible when the magnitude of its left or right sample exceeds the
// threshold (the magnitude of -32768 being 32768).
inline bool frameAudible(const int16_t* frame, int32_t threshold) {
    const int32_t left = frame[0] < 0 ? -int32_t(frame[0]) : int32_t(frame[0]);
    const int32_t right = frame[1] < 0 ? -int32_t(frame[1]) : int32_t(frame[1]);
    return left > threshold || right > threshold;
}

class RawPcmReader {
public:
    MemoryAudioCursor* cursor;         // owned or borrowed (see the constructor)
    MemoryAudioBlock* block = nullptr; // the current block, null until the first decode or seek
    int32_t positionFrames = 0;        // negative: silence still to emit before frame 0
    int32_t blockOffset = 0;           // frames into the current block
    uint8_t ownsCursor = 0;
    uint8_t isOpen = 0;

    // With null the reader creates a cursor of its own and owns it; with a
    // cursor it borrows it (open then attaches nothing: the owner of the cursor
    // attaches the object, and this reader only checks the URL and the rate).
    explicit RawPcmReader(MemoryAudioCursor* sharedCursor = nullptr);
    ~RawPcmReader();
    RawPcmReader(const RawPcmReader&) = delete;
    RawPcmReader& operator=(const RawPcmReader&) = delete;

    // Opens "memory://raw_pcm_16.<address>" (prefix in any letter case) of a live
    // object whose sample rate is 8192..384000 Hz. Re-opening the object the
    // reader holds is safe. False for anything else, with the reader closed.
    bool open(const char* url);

    // An owned cursor lets go of its object (which may free it); position 0.
    void close();

    // Writes up to `frames` frames into output. Returns the frames written (the
    // leading silence included), 0 at the end of a complete object, -1 when the
    // frames are not there yet, -3 when a complete object cannot deliver at all
    // (no blocks, or a request of 0 frames).
    int32_t decode(int16_t* output, int32_t frames);

    // Moves the read position to `frame` (negative: that much silence first).
    // True when positioned, and also (without moving) for a frame at or beyond a
    // known duration; false when the frame is not there yet.
    bool seek(int32_t frame);

    // The first audible frame among the first `limit` frames (0 or more than
    // present: all), or the number of frames examined when none is audible.
    // Does not move the read position.
    int32_t findSoundStart(int32_t limit, int32_t thresholdDb);

    // The last audible frame among the last `limit` frames (0 or more than
    // present: all), or unitsPresent - 1 - the frames examined when none is
    // (-1 after examining every frame). Does not move the read position.
    int32_t findSoundEnd(int32_t limit, int32_t thresholdDb);
};

}  // namespace Quarrytone
