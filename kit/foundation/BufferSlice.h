#pragma once
// One run of frames inside up to four reference-counted pool buffers, with the
// stretch of source material it stands for. Slice lists carry audio between the
// decoders, the player engine and the time stretcher in these.

#include <cstdint>

namespace Quarrytone {

struct BufferSlice {
    // One pool buffer per channel pair or stem, null where absent. The same frame
    // numbers address all four.
    float* buffers[4];
    int32_t startFrame;      // first frame of the run inside the buffers
    int32_t endFrame;        // frame after the last one (exclusive)
    int32_t sourcePosition;  // source frame where the run starts
    // Source frames the run stands for; 0 means as many as its length (no rate
    // change), negative for material played backwards.
    float sourceFrames;
};
static_assert(sizeof(BufferSlice) == 48, "slices are 48-byte entries");

}  // namespace Quarrytone
