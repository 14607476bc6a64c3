/*
 * Implements the shared block's command ring and its text publishing. Producers claim a slot by
 * compare-exchange on the claim counter, checked against the consumed count, and then publish a
 * payload into it. The render thread drains the slots in order, clearing each code before it
 * advances the consumed count, and only then can the slot be claimed again. Texts are copied into
 * fixed buffers and then published by pointer with a release store. The saturating helpers clamp
 * doubles into integer ranges, and every wait goes through a sleep function that can be swapped at
 * run time.
 */
#include "kit/player/playerSharedState.h"

#include <cmath>

#include "kit/foundation/Platform.h"

namespace Quarrytone {

namespace {

// Copies at most bytes - 1 characters of text and terminates (null counts as "").
void copyCut(char* destination, int bytes, const char* text) {
    // bytes must be at least 1. For example, with bytes 4 and "abcdef", three characters are
    // copied and the terminator goes at index 3. With bytes 1, only the terminator is written.
    int length = 0;
    if (text) {
        while (length < bytes - 1 && text[length] != 0) ++length;
        std::memcpy(destination, text, static_cast<size_t>(length));
    }
    destination[length] = 0;
}

void defaultSleep(uint32_t ms) { sleepMs(ms); }

std::atomic<playerSleepFunction> sleepFunction{&defaultSleep};

}  // namespace

void playerTrackInfo::setStemText(int stem, const char* name, const char* color) {
    // A stem outside 0..3 leaves every text unchanged.
    if (stem < 0 || stem > 3) return;
    copyCut(stemNames[stem], kStemNameBytes, name);
    copyCut(stemColors[stem], kStemColorBytes, color);
}

void playerTrackInfo::publishDownloadedFilePath(const char* path) {
    if (!path) {
        downloadedFilePath.store(nullptr, std::memory_order_release);
        return;
    }
    copyCut(downloadedFilePathCopy, kDownloadedPathBytes, path);
    downloadedFilePath.store(downloadedFilePathCopy, std::memory_order_release);
}

void playerTrackInfo::publishFailureCause(const char* cause) {
    // Once a cause is published, later causes are dropped until reset stores null again.
    if (cause == nullptr || cause[0] == 0 || failureCause.load(std::memory_order_relaxed) != nullptr) return;
    copyCut(failureCauseCopy, kFailureCauseBytes, cause);
    failureCause.store(failureCauseCopy, std::memory_order_release);
}

playerCommand* playerSharedState::claimCommand() { return claim(true); }

playerCommand* playerSharedState::claim(bool countRefusal) {
    for (;;) {
        // `consumed` is read first: every slot it counts was claimed before, so
        // the claim counter read after it is never behind it.
        const uint32_t taken = consumed.load(std::memory_order_acquire);
        uint32_t claimed = writeCounter.load(std::memory_order_relaxed);
        // Unsigned subtraction stays right across the 2^32 wrap. For example, with taken
        // 4294967295 and claimed 3, there are 4 unread slots. Because 2^32 is a multiple of 256,
        // claimed % 256 also stays in step across the wrap.
        if (claimed - taken >= kRingSlots) {
            if (countRefusal) refused.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        // A weak compare-exchange can fail spuriously or lose to another producer. In either case
        // the loop reads both counters again before retrying.
        if (writeCounter.compare_exchange_weak(claimed, claimed + 1, std::memory_order_relaxed,
                                               std::memory_order_relaxed))
            return &commands[claimed % kRingSlots];
    }
}

bool playerSharedState::post(const playerCommandCopy& copy) {
    playerCommand* slot = claimCommand();
    if (!slot) return false;
    slot->publish(copy);
    return true;
}

bool playerSharedState::postFromEngine(const playerCommandCopy& copy) {
    playerCommand* slot = claim(false);
    if (!slot) return false;
    slot->publish(copy);
    // Only successful engine posts are counted here.
    enginePosted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool playerSharedState::takeCommand(playerCommandCopy& out) {
    // readIndex advances in step with consumed, modulo 256. A slot that is claimed but not yet
    // published still has code 0, so the drain stops there even if later slots are published, and
    // order is kept.
    playerCommand& slot = commands[readIndex];
    const int32_t code = slot.code.load(std::memory_order_acquire);
    if (code == 0) return false;
    out.code = static_cast<playerCommandType>(code);
    std::memcpy(out.bytes, slot.bytes, sizeof(out.bytes));
    // Clearing the code means that, on the next lap, this slot reads as empty until a producer
    // publishes into it again.
    slot.code.store(0, std::memory_order_release);
    // Wraps from 255 back to 0.
    readIndex = readIndex == static_cast<int32_t>(kRingSlots) - 1 ? 0 : readIndex + 1;
    // Only the render thread (or an open holding the lock) advances it; the
    // release makes the slot free for a producer that reads the new count.
    consumed.store(consumed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return true;
}

void playerSharedState::discardPublishedCommands() {
    playerCommandCopy dropped;
    while (takeCommand(dropped)) {
    }
}

void playerSharedState::markOpenRequested() {
    fullMemoryFence();
    openLock.store(playerOpenLock::openRequested, std::memory_order_release);
    fullMemoryFence();
}

void playerSharedState::reset() {
    playerTrackInfo& t = trackInfo;
    positionMs = 0.0;
    displayPositionMs = 0.0;
    positionFraction = 0.0f;
    syncOffsetMs = 0.0;
    t.positionMs = 0.0;
    t.leadingSilenceMs = 0.0;
    t.soundEndMs = 0.0;
    t.msToSyncedStart = 0.0;
    t.msToDeferredCommand = 0.0;
    t.bufferedStart = 0.0f;
    t.bufferedEnd = 0.0f;
    t.beatInBar = 0.0f;
    t.downloadRate = 0;
    t.durationMs = 0.0;
    t.durationFrames = 0;
    // -1 is the same value as the field's initializer for msSinceBeat and quantumPhase.
    t.msSinceBeat = -1.0;
    t.quantumPhase = -1.0;
    t.quantumBeats = 0.0;
    t.bendRatio = 1.0f;
    t.rangeStartFrame = 0;
    // INT_MAX as the end leaves the range open, as in the initializer.
    t.rangeEndFrame = INT_MAX;
    t.downloadedFilePath.store(nullptr, std::memory_order_release);
    t.failureCause.store(nullptr, std::memory_order_release);
    // Texts are cleared only where set, so a reset does not write what a getter
    // of a source without stems may be reading.
    for (int stem = 0; stem < 4; ++stem) {
        if (t.stemNames[stem][0] != 0) t.stemNames[stem][0] = 0;
        if (t.stemColors[stem][0] != 0) t.stemColors[stem][0] = 0;
    }
    endOfFile.store(false, std::memory_order_relaxed);
    playing = false;
    playIntent = false;
    slipping = false;
    scratching = false;
    reverse = false;
    looping = false;
    t.buffering = false;
    t.stems = false;
    t.live = false;
    t.loaded = false;
    t.ended = false;
    t.failed = false;
    t.failureCode = 0;
    t.starving = false;
    t.starvedMs = 0.0;
}

uint32_t atomicFetchAdd(std::atomic<uint32_t>& word, uint32_t amount) {
    return word.fetch_add(amount, std::memory_order_seq_cst);
}

int32_t saturatingInt32(double value) {
    // NaN is the only value that compares unequal to itself.
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    // The cast truncates toward zero, so -3.7 gives -3 and 2.9 gives 2.
    return static_cast<int32_t>(value);
}

uint32_t saturatingUInt32(double value) {
    // NaN, zero and negatives all fail the > test and return 0.
    if (!(value > 0.0)) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

void playerSleep(uint32_t ms) { sleepFunction.load(std::memory_order_acquire)(ms); }

playerSleepFunction setPlayerSleepFunction(playerSleepFunction function) {
    // A null function puts defaultSleep back in place. The previous function is returned, so a
    // caller can restore it later.
    return sleepFunction.exchange(function ? function : &defaultSleep, std::memory_order_acq_rel);
}

}  // namespace Quarrytone
