#pragma once
// The byte source for local files: a whole file, or a byte range of one.
//
// Three modes, chosen at open and degraded when mapping fails:
// - whole map: sources up to 26,214,400 bytes (25 MiB) opened with allowMap are
//   mapped at once and every read is a pointer into the map;
// - window: a mapped window of 1 MiB that slides with the reads and doubles when
//   a read needs more;
// - buffer: a 256 KiB read buffer with 32 KiB of look-behind, refilled with
//   pread, used when a map fails (for good: a source never goes back to maps).
//
// Reads copy nothing in the map modes. A file that another program truncates
// while it is mapped raises SIGBUS when the lost pages are touched; the kit
// installs no signal handler.

#include <cstdint>
#include <cstdio>

#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

struct localReaderState {
    void* mapping = nullptr;          // the current mapping (on POSIX the view itself), or null
    std::FILE* file = nullptr;        // the open file: source of maps and buffered reads
    uint8_t* readBuffer = nullptr;    // 262,144 bytes, 16-byte aligned; only when no map serves
    const char* windowData = nullptr; // first byte of the window, in the view or readBuffer
    const char* wholeData = nullptr;  // first byte of the source when it is mapped whole
    void* viewBase = nullptr;         // start of the mapped view (what is unmapped)
    int32_t windowStart = 0;          // the window holds source bytes [windowStart, windowEnd)
    int32_t windowEnd = 0;
    int32_t rangeStart = 0;           // file offset at which the source begins
    int32_t mapDescriptor = -1;       // descriptor for window maps; -1 while the buffer serves
    int32_t pageSize = 0;             // mapping granularity
    int64_t mappedBytes = 0;          // length of the current view, lead bytes included
    int32_t windowSize = 0;           // length of a mapped window; 1 MiB after every reset

    // Unmaps the view, closes the file, frees the buffer, clears every field, then
    // windowSize = 1 MiB, mapDescriptor = -1 and pageSize = the value given.
    void reset(int32_t newPageSize);
};

class localAudioFileReader : public audioDataProvider {
public:
    static constexpr int32_t wholeMapLimit = 26214400;
    static constexpr int32_t initialWindowSize = 1048576;
    static constexpr int32_t bufferSize = 262144;
    static constexpr int32_t lookBehind = 32768;
    static constexpr int32_t shiftThreshold = 8192;  // the buffer moves only for larger steps
    static constexpr int32_t minimumFileSize = 16;

    localAudioFileReader();
    ~localAudioFileReader() override;

    // 0, or: 1001 null path; 1006 the path is not a regular file or cannot be
    // opened; 1007 the size cannot be read, exceeds INT32_MAX, or the range starts
    // before the file; 1008 a whole file under 16 bytes or a range that starts at
    // or past the end; 1000 no memory for the read buffer. A range (byteLength
    // above 0) that runs past the end of the file is cut to it. Sets
    // help->typeHint from the file name's extension.
    int32_t open(const char* path, bool allowMap, formatHelp* help, int32_t byteOffset,
                 int32_t byteLength, WebRequest* request) override;
    // Releases the file and any map; length and lastOffset become 0.
    void close() override;
    // Never answers 0. -1 carries 1013 (a window map that does not cover the
    // request) or 1014 (a negative offset or size, a request the buffer cannot
    // hold, a file that reads short).
    int32_t read(const char** data, int32_t offset, int32_t* size, int32_t* error) override;

private:
    friend struct localAudioFileReaderTestAccess;

    const char* mapView(int64_t fileOffset, int64_t bytes);
    bool refillBuffer(int64_t sourceOffset, int64_t bufferOffset, int64_t count);
    int32_t readWindow(const char** data, int32_t offset, int32_t size, int32_t result, int32_t* error);
    int32_t readBuffered(const char** data, int32_t offset, int32_t size, int32_t result, int32_t* error);

    localReaderState* state;
    bool mapsFail = false;  // tests: every map fails, as on a system without address space
};

}  // namespace Quarrytone
