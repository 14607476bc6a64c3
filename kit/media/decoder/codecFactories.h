#pragma once
// The format readers the decoder can try, one slot per format candidate (0 MP3,
// 1 AAC/MP4, 2 WAV, 3 AIFF). Internal to the decoder (and its tests, which put a
// stand-in reader into a slot for a while; the table is process-wide).
//
// An empty slot is skipped: a file of that format goes on to the next candidate
// and, when none opens it, to the platform decoder.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "kit/media/decoder/formatScore.h"
#include "kit/media/readers/musicCodec.h"

namespace Quarrytone {

struct codecSlot {
    // Creates a reader for the stem index given to the open (0 for ordinary files).
    std::function<std::unique_ptr<musicCodec>(int32_t stemIndex)> create;
    // What FileDecoder::formatKind reports for a file this reader opened.
    int32_t formatKind = 0;
};

using codecSlotTable = std::array<codecSlot, formatCandidateCount>;

// The table, indexed by formatCandidate. Not synchronised: it is changed only
// while no decoder is opening.
codecSlotTable& codecFactories();

// The slot of the reader that reports `formatKind`; -1 for none.
int32_t codecSlotForKind(int32_t formatKind);

}  // namespace Quarrytone
