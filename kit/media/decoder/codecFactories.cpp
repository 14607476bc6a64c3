/*
 * Builds the process-wide reader table on its first call and maps a reported formatKind back to
 * its slot. Slots follow formatCandidate order while formatKind follows the decoder's own
 * numbering, so WAV sits in slot 2 with kind 3 and AIFF in slot 3 with kind 2.
 */
#include "kit/media/decoder/codecFactories.h"

#include "kit/media/readers/aacFile.h"
#include "kit/media/readers/aiffFile.h"
#include "kit/media/readers/mp3File.h"
#include "kit/media/readers/waveFile.h"

namespace Quarrytone {

codecSlotTable& codecFactories() {
    static codecSlotTable table = {
        codecSlot{[](int32_t) -> std::unique_ptr<musicCodec> { return std::make_unique<mp3File>(); }, 0},
        codecSlot{[](int32_t stemIndex) -> std::unique_ptr<musicCodec> { return std::make_unique<aacFile>(stemIndex); },
                  1},
        codecSlot{[](int32_t) -> std::unique_ptr<musicCodec> { return std::make_unique<waveFile>(); }, 3},
        codecSlot{[](int32_t) -> std::unique_ptr<musicCodec> { return std::make_unique<aiffFile>(); }, 2},
    };
    return table;
}

// A linear search returning the first matching slot; for example, kind 3 gives slot 2.
int32_t codecSlotForKind(int32_t formatKind) {
    const codecSlotTable& table = codecFactories();
    for (int32_t slot = 0; slot < formatCandidateCount; ++slot)
        if (table[slot].formatKind == formatKind) return slot;
    return -1;
}

}  // namespace Quarrytone
