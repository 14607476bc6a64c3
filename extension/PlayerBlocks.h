#pragma once
// The read-ahead of the player nodes' kit players, and the longest block a
// player node can always fill from it. Header-only, so that a host can check
// its block size before it loads the extension.
//
// The kit player reads `kPlayerReadAheadSeconds` ahead: each read asks for at
// most half of that beyond the position, and the next read is issued only once
// it would bring at least an eighth of a second. The engine takes a finished
// read at the start of a render step and asks for the next one at its end, and
// renders a call longer than `kPlayerStepFrames` as several steps, between
// which a read it asked for has rarely finished. So a block is always filled
// when it is one step long at most and fits in what is held ahead when it
// starts: at least (read-ahead / 2 - 1/8) s of source once the reads asked for
// are in, 7/8 s for the 2 s of the nodes, at any source rate. At speed 1 a
// block takes that much source, plus up to two frames that the resampler looks
// ahead; 1 ms is kept for them (two frames at source rates down to 2 kHz). A
// longer block starves (plays silence for want of frames) whenever no read
// finished between the steps of the block before it. A source shorter than
// the read-ahead is read in halves of its own length, so less is held ahead of
// a short source.

#include <algorithm>
#include <cstdint>

namespace loomwire::extensions::quarrytone {

inline constexpr uint32_t kPlayerReadAheadSeconds = 2;
// The kit engine's longest render step (playerEngine::kMaxStepFrames).
inline constexpr uint32_t kPlayerStepFrames = 16384;

// The longest block, in frames at `sampleRate`, that a player node can always
// fill at real time: one render step, and (read-ahead / 2 - 1/8) s less 1 ms.
constexpr uint32_t longestFilledBlock(uint32_t sampleRate) {
    const uint64_t rate = sampleRate;
    const uint64_t heldAhead = rate * (4 * kPlayerReadAheadSeconds - 1) / 8 - rate / 1000;
    return static_cast<uint32_t>(std::min<uint64_t>(kPlayerStepFrames, heldAhead));
}

static_assert(longestFilledBlock(48000) == 16384);
static_assert(longestFilledBlock(8000) == 6992);

}  // namespace loomwire::extensions::quarrytone
