#pragma once
// Reaches the private parts of the command ring and of the player for tests:
// ring counters, slot codes and payloads, the refused count, the open lock and
// the render-call count. Published values are public fields of the shared block;
// `shared(player)` hands them out so tests can also write them.

#include <atomic>
#include <cstdint>

#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/playerSharedState.h"

namespace Quarrytone {

class playerSharedStateTestAccess {
public:
    static playerSharedState& shared(AdvancedAudioPlayer& player) { return *player.shared; }

    static uint32_t writeCounter(const playerSharedState& s) { return s.writeCounter.load(); }
    static uint32_t consumed(const playerSharedState& s) { return s.consumed.load(); }
    static int32_t readIndex(const playerSharedState& s) { return s.readIndex; }
    static uint32_t refused(const playerSharedState& s) { return s.refused.load(); }
    static uint32_t renderCalls(const playerSharedState& s) { return s.renderCalls.load(); }
    static uint32_t lock(const playerSharedState& s) { return s.openLock.load(); }
    static void setLock(playerSharedState& s, uint32_t value) { s.openLock.store(value); }

    // Moves both ring counters (and the read index with them) to `count`, as if
    // that many commands had been posted and taken.
    static void setCounters(playerSharedState& s, uint32_t count) {
        s.writeCounter.store(count);
        s.consumed.store(count);
        s.readIndex = static_cast<int32_t>(count % playerSharedState::kRingSlots);
    }

    static int32_t slotCode(const playerSharedState& s, uint32_t slot) {
        return s.commands[slot % playerSharedState::kRingSlots].code.load();
    }
    // The slot a command claimed `back` claims ago went to (1 = the latest).
    static uint32_t recentSlot(const playerSharedState& s, uint32_t back = 1) {
        return (s.writeCounter.load() - back) % playerSharedState::kRingSlots;
    }
    // The latest posted command as it sits in its slot.
    static playerCommandCopy latest(const playerSharedState& s) {
        const playerCommand& slot = s.commands[recentSlot(s)];
        playerCommandCopy copy;
        copy.code = static_cast<playerCommandType>(slot.code.load());
        std::memcpy(copy.bytes, slot.bytes, sizeof(copy.bytes));
        return copy;
    }
};

}  // namespace Quarrytone
