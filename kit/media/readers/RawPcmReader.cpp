/*
 * Reads interleaved 16-bit stereo frames, 4 bytes each, from the linked blocks of a MemoryAudio
 * object through a cursor that decode, seek and both searches refresh first. open turns the URL
 * into a live object, attaches it only when the reader owns its cursor, and checks the rate.
 * decode and seek share block, blockOffset and positionFrames, so each decode copies on from where
 * the last call stopped. The two searches walk the blocks from head forward or from tail backward
 * and leave that shared position alone.
 */
#include "kit/media/readers/RawPcmReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace Quarrytone {

namespace {

constexpr int32_t prefixLength = 20;  // "memory://raw_pcm_16."
constexpr int32_t lowestRate = 8192;
constexpr int32_t highestRate = 384000;
constexpr int32_t bytesPerFrame = 4;

// Frames in a block, as an int32 (blocks beyond INT32_MAX frames are cut).
int32_t blockFrames(const MemoryAudioBlock* block) {
    return int32_t(std::min<uint64_t>(block->size, INT32_MAX));
}

bool audibleAt(const MemoryAudioBlock* block, int32_t index, int32_t threshold) {
    int16_t frame[2];
    // memcpy reads the two samples without relying on the block's data being int16-aligned; index
    // counts frames, so frame 3 starts at byte 12.
    std::memcpy(frame, static_cast<const uint8_t*>(block->data) + size_t(index) * bytesPerFrame, sizeof frame);
    return frameAudible(frame, threshold);
}

// Frames a search looks at after a refresh: `limit`, or every frame present
// when it is 0 or more than that; 0 when there is nothing to search.
int32_t searchSpan(MemoryAudioCursor& cursor, int32_t limit) {
    cursor.refresh();
    const int32_t present = cursor.unitsPresent;
    if (!cursor.head || present < 1) return 0;
    // With 500 frames present, a limit of 0 or 900 gives 500 and a limit of 100 gives 100.
    return (limit <= 0 || limit > present) ? present : limit;
}

// The number after the prefix, when `url` is a raw PCM URL of a live object.
const char* addressText(const char* url) {
    if (!url || strncasecmp(url, MemoryAudio::rawPcmPrefix, prefixLength) != 0) return nullptr;
    return url + prefixLength;
}

}  // namespace

int32_t silenceThreshold(int32_t thresholdDb) {
    if (thresholdDb >= 0) return 32;
    // Example: -20 dB gives 10^-1 x 32767 = 3276.7, so a sample must exceed 3276 to count as
    // audible.
    const float level = std::pow(10.0f, float(thresholdDb) * 0.05f) * 32767.0f;
    return int32_t(int16_t(level));
}

RawPcmReader::RawPcmReader(MemoryAudioCursor* sharedCursor) : cursor(sharedCursor) {
    if (!cursor) {
        cursor = new MemoryAudioCursor;
        ownsCursor = 1;
    }
}

RawPcmReader::~RawPcmReader() {
    if (ownsCursor) delete cursor;
}

bool RawPcmReader::open(const char* url) {
    const char* text = addressText(url);
    if (ownsCursor) {
        // The new reference is taken before the old one goes, so re-opening the
        // object this reader holds (perhaps its only holder) keeps it alive.
        MemoryAudio* object = text ? MemoryAudio::retainLive(text) : nullptr;
        if (!object) {
            close();
            return false;
        }
        // The read state is cleared before the new object is attached, so the next decode starts
        // at the new object's head block.
        block = nullptr;
        positionFrames = 0;
        blockOffset = 0;
        isOpen = 0;
        cursor->attachRetained(bytesPerFrame, object);
    } else {
        // The cursor belongs to another reader, which attaches the object.
        close();
        const void* address = nullptr;
        // The URL is only checked here; the rate test below reads whatever the cursor's owner has
        // attached.
        if (!text || !MemoryAudio::parseAddress(text, &address) || !MemoryAudio::isLive(address)) return false;
    }
    if (cursor->sampleRate < uint32_t(lowestRate) || cursor->sampleRate > uint32_t(highestRate)) {
        close();
        return false;
    }
    isOpen = 1;
    return true;
}

void RawPcmReader::close() {
    if (ownsCursor) cursor->attach(0, nullptr);
    block = nullptr;
    positionFrames = 0;
    blockOffset = 0;
    isOpen = 0;
}

int32_t RawPcmReader::decode(int16_t* output, int32_t frames) {
    if (!isOpen || !output) return -3;
    cursor->refresh();
    const bool complete = cursor->complete != 0;
    if (!block) {
        block = cursor->head;
        blockOffset = 0;
        // A null head means no blocks yet: -1 while a writer may still append, -3 once the object
        // is complete.
        if (!block) return complete ? -3 : -1;
    }
    if (frames < 0) frames = 0;

    int32_t silence, toCopy, available;
    if (positionFrames < 0) {
        // Example: position -300 and 1024 frames requested give 300 frames of silence and at most
        // 724 copied frames, capped by the frames present.
        silence = int32_t(std::min<int64_t>(-int64_t(positionFrames), frames));
        toCopy = frames - silence;
        available = cursor->unitsPresent;
    } else {
        // Example: 5000 present, position 4800 and 1024 requested leave 200 frames to copy.
        available = cursor->unitsPresent - positionFrames;
        if (complete && available < 1) return 0;
        silence = 0;
        toCopy = frames;
    }
    toCopy = std::max(0, std::min(toCopy, available));
    // A request of 0 frames, or one with nothing yet to copy, ends here without touching the
    // output.
    if (silence + toCopy < 1) return complete ? -3 : -1;

    std::memset(output, 0, size_t(silence) * bytesPerFrame);
    positionFrames += silence;
    uint8_t* out = reinterpret_cast<uint8_t*>(output) + size_t(silence) * bytesPerFrame;

    int32_t copied = 0;
    while (copied < toCopy) {
        const int32_t inBlock = blockFrames(block) - blockOffset;
        if (inBlock <= 0) {
            MemoryAudioBlock* next = block->next.load(std::memory_order_acquire);
            // The next block is not linked yet, so the call returns fewer frames than toCopy and
            // the next call continues from this block.
            if (!next) break;
            block = next;
            blockOffset = 0;
            continue;
        }
        const int32_t n = std::min(inBlock, toCopy - copied);
        std::memcpy(out, static_cast<const uint8_t*>(block->data) + size_t(blockOffset) * bytesPerFrame,
                    size_t(n) * bytesPerFrame);
        out += size_t(n) * bytesPerFrame;
        copied += n;
        blockOffset += n;
        positionFrames += n;
    }
    return silence + copied;
}

bool RawPcmReader::seek(int32_t frame) {
    if (!isOpen) return false;
    cursor->refresh();
    if (frame == positionFrames) return true;
    // A frame at or beyond a known duration reports success but leaves the position where it was.
    if (cursor->durationUnits >= 1 && frame >= cursor->durationUnits) return true;
    if (frame > cursor->unitsPresent) return false;
    block = cursor->head;
    blockOffset = 0;
    // For a negative frame, the head block at offset 0 lets decode copy from frame 0 once the
    // silence has been emitted.
    if (frame <= 0) {
        positionFrames = frame;
        return true;
    }
    const int32_t target = std::min(frame, cursor->unitsPresent - 1);
    int64_t sum = 0;
    for (MemoryAudioBlock* b = cursor->head; b;) {
        const int32_t size = blockFrames(b);
        // Example: blocks of 1000 frames and target 2500 stop in the third block, with sum 2000
        // and blockOffset 500, giving position 2500.
        if (target < sum + size) {
            block = b;
            blockOffset = int32_t(target - sum);
            break;
        }
        // Blocks after the tail are not counted, so the walk stops on the tail's last frame.
        if (b == cursor->tail) {
            block = b;
            blockOffset = std::max(0, size - 1);
            break;
        }
        sum += size;
        b = b->next.load(std::memory_order_acquire);
    }
    positionFrames = int32_t(std::min<int64_t>(sum + blockOffset, INT32_MAX));
    return true;
}

int32_t RawPcmReader::findSoundStart(int32_t limit, int32_t thresholdDb) {
    limit = searchSpan(*cursor, limit);
    if (limit == 0) return 0;
    const int32_t threshold = silenceThreshold(thresholdDb);
    int32_t examined = 0;
    for (const MemoryAudioBlock* b = cursor->head; b && examined < limit;) {
        const int32_t n = std::min(blockFrames(b), limit - examined);
        for (int32_t i = 0; i < n; ++i) {
            // The index counts from the first frame of the object.
            if (audibleAt(b, i, threshold)) return examined + i;
        }
        examined += n;
        if (b == cursor->tail) break;
        b = b->next.load(std::memory_order_acquire);
    }
    return examined;
}

int32_t RawPcmReader::findSoundEnd(int32_t limit, int32_t thresholdDb) {
    limit = searchSpan(*cursor, limit);
    if (limit == 0) return 0;
    const int32_t present = cursor->unitsPresent;
    const int32_t threshold = silenceThreshold(thresholdDb);
    int32_t examined = 0;
    for (const MemoryAudioBlock* b = cursor->tail; b && examined < limit; b = b->prev) {
        for (int32_t i = blockFrames(b) - 1; i >= 0 && examined < limit; --i, ++examined) {
            // Example: 1000 frames present with the last audible one at 990: nine frames are
            // examined first, so the result is 1000 - 1 - 9 = 990.
            if (audibleAt(b, i, threshold)) return present - 1 - examined;
        }
    }
    return present - 1 - examined;
}

}  // namespace Quarrytone
