#pragma once
// The read-ahead of the player nodes' kit players, and the longest block a
// player node can always fill from it. Header-only, so that a host can check
// its block size before it loads the extension.
//
// The kit player reads `kPlayerReadAheadSeconds` ahead: each read asks for at
// most half of that beyond the position, and the next read is issued only once
// it would bring at least an eighth of a second. So once the reads asked for
// are in, at least (read-ahead / 2 - 1/8) s of source is held ahead of the
// position when a block starts: 7/8 s for the 2 s of the nodes, at any source
// rate. At speed 1 a block of that length takes that much source, plus up to
// two frames that the resampler looks ahead; 1 ms is kept for them (two frames
// at source rates down to 2 kHz). A longer block starves (plays silence for
// want of frames) whenever the reader has not run within it. A source shorter
// than the read-ahead is read in halves of its own length, so less is held
// ahead of a short source.

#include <cstdint>

namespace loomwire::extensions::quarrytone {

inline constexpr uint32_t kPlayerReadAheadSeconds = 2;

// The longest block, in frames at `sampleRate`, that a player node can always
// fill at real time: (read-ahead / 2 - 1/8) s less 1 ms.
constexpr uint32_t longestFilledBlock(uint32_t sampleRate) {
    const uint64_t rate = sampleRate;
    return static_cast<uint32_t>(rate * (4 * kPlayerReadAheadSeconds - 1) / 8 - rate / 1000);
}

static_assert(longestFilledBlock(48000) == 41952);

}  // namespace loomwire::extensions::quarrytone
