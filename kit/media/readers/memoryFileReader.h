#pragma once
// The byte source for "memory://audiofile.<address>": an encoded file held in a
// MemoryAudio, complete or still growing in blocks.
//
// Reads inside one block are served in place; a read that crosses blocks is
// joined in a buffer of the reader, which grows with a 64 KiB margin and is
// reused. While the object is still loading, nothing up to the present end is
// handed out (the reader answers "not yet") until more bytes arrive or the
// object is complete.

#include <atomic>
#include <cstdint>

#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

class MemoryAudioCursor;

struct memoryReaderState {
    MemoryAudioCursor* cursor = nullptr;  // follows the object and its blocks; created detached
    uint8_t* joinBuffer = nullptr;        // 16-byte aligned, for reads that cross blocks
    std::atomic<float>* bufferedEnd = nullptr;  // the owner's fraction that receives the buffered end
    int32_t joinBufferSize = 0;
};

class memoryFileReader : public audioDataProvider {
public:
    // `bufferedEnd`: the owner's fraction (a relaxed atomic) that receives the cursor's buffered
    // fraction (0..1) at every open and read; may be null.
    explicit memoryFileReader(std::atomic<float>* bufferedEnd);
    ~memoryFileReader() override;

    // 0; 1001 for another prefix or an address that is not a live object; 1007
    // for a complete object that holds nothing or whose declared size exceeds
    // INT32_MAX bytes. allowMap, help, the range and the request are not used.
    int32_t open(const char* path, bool allowMap, formatHelp* help, int32_t byteOffset,
                 int32_t byteLength, WebRequest* request) override;
    // Lets go of the object; length and lastOffset become 0.
    void close() override;
    // -1 carries 1014 (no such bytes) or 1000 (no memory for the join buffer).
    int32_t read(const char** data, int32_t offset, int32_t* size, int32_t* error) override;

private:
    memoryReaderState* state;
};

}  // namespace Quarrytone
