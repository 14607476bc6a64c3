/*
 * Serves a local file, or a byte range of one, as a byte source, using one of three modes: a
 * single read-only map of the whole range, a sliding mapped window, or a read buffer filled by
 * pread. open picks the mode. read clips each request at the source length and dispatches to the
 * mode in use. readWindow remaps around the request and drops to the buffer for good when a map
 * fails; readBuffered refills or shifts the buffer around the request. All mode state lives in
 * localReaderState, which reset releases and empties before every open, at close and on
 * destruction.
 */
#include "kit/media/readers/localAudioFileReader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/FileShims.h"
#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/formatHelp.h"

namespace Quarrytone {

namespace {

// A read-only view of `length` bytes of the open file at file offset `offset`
// (a multiple of the page size), or null. A failure leaves nothing mapped.
void* mapFileRange(int64_t length, int descriptor, int64_t offset) {
    // Lengths that do not fit size_t are refused, as a 64-bit length can on a 32-bit system.
    if (length <= 0 || descriptor < 0 || uint64_t(length) > SIZE_MAX) return nullptr;
    // The offset must be page-aligned; callers round it down and skip the lead bytes themselves.
    void* view = mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, descriptor, off_t(offset));
    return view == MAP_FAILED ? nullptr : view;
}

void unmapFileRange(void* view, int64_t length) {
    if (view && length > 0) munmap(view, size_t(length));
}

int32_t systemPageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    // Falls back to 4096 when sysconf fails or reports more than 1 GiB, so the offset rounding
    // always has a positive divisor.
    return size > 0 && size <= (1L << 30) ? int32_t(size) : 4096;
}

int32_t failWith(int32_t* error, int32_t code) {
    if (error) *error = code;
    return ReadFailed;
}

// The type hint of a file name's extension, or -1 for none.
int32_t hintFromName(const char* path) {
    const size_t length = std::strlen(path);
    // Names of five characters or fewer get no hint; longer ones always have the five-character
    // tail read below.
    if (length <= 5) return -1;
    char tail[6];
    for (int i = 0; i < 5; ++i) {
        const char c = path[length - 5 + i];
        // Only ASCII capitals are lowered, so ".MP3" and ".Aiff" match.
        tail[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    tail[5] = '\0';
    // last4 holds the final four characters for the four-character extensions; the full tail
    // serves ".aiff" and ".aifc".
    const char* last4 = tail + 1;
    if (std::strcmp(last4, ".mp3") == 0) return typeHintMp3;
    if (std::strcmp(last4, ".m4a") == 0 || std::strcmp(last4, ".aac") == 0) return typeHintAac;
    if (std::strcmp(last4, ".wav") == 0) return typeHintWav;
    if (std::strcmp(last4, ".aif") == 0 || std::strcmp(tail, ".aiff") == 0 || std::strcmp(tail, ".aifc") == 0) {
        return typeHintAiff;
    }
    return -1;
}

}  // namespace

void localReaderState::reset(int32_t newPageSize) {
    // Everything is released before the assignment wipes the pointers that say what to release.
    unmapFileRange(viewBase, mappedBytes);
    if (file) std::fclose(file);
    std::free(readBuffer);
    *this = localReaderState{};
    // windowSize restarts at 1 MiB, so a window doubled for an earlier source does not carry over.
    windowSize = localAudioFileReader::initialWindowSize;
    mapDescriptor = -1;
    pageSize = newPageSize;
}

localAudioFileReader::localAudioFileReader() : state(new localReaderState) { state->reset(systemPageSize()); }

localAudioFileReader::~localAudioFileReader() {
    // Passing the current page size keeps it while releasing the file and any map.
    state->reset(state->pageSize);
    delete state;
}

const char* localAudioFileReader::mapView(int64_t fileOffset, int64_t bytes) {
    // mapsFail makes every map fail, so the window and buffer paths run on any system.
    if (mapsFail || !state->file) return nullptr;
    void* view = mapFileRange(bytes, fileno(state->file), fileOffset);
    if (!view) return nullptr;
    state->viewBase = view;
    state->mapping = view;
    // The previous view is not unmapped here: readWindow unmaps first, and open starts from a
    // reset state.
    state->mappedBytes = bytes;
    return static_cast<const char*>(view);
}

int32_t localAudioFileReader::open(const char* path, bool allowMap, formatHelp* help, int32_t byteOffset,
                                   int32_t byteLength, WebRequest*) {
    if (!path) return DecoderPathNull;
    localReaderState& s = *state;
    // Every open starts from a released state, so reopening drops the previous file and maps.
    s.reset(s.pageSize);
    length = 0;
    lastOffset = 0;

    // Only a regular file is opened: a FIFO or a device would block or never end.
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return DecoderFileOpenError;
    s.file = openFileUtf8(path, "rb");
    if (!s.file) return DecoderFileOpenError;
    // Checked again on the opened descriptor, since the path could name a different file between
    // stat and open.
    if (fstat(fileno(s.file), &info) != 0 || !S_ISREG(info.st_mode)) {
        s.reset(s.pageSize);
        return DecoderLengthError;
    }
    const int64_t fileSize = int64_t(info.st_size);

    int64_t size;
    // byteLength 0 or below means the whole file.
    if (byteLength <= 0) {
        if (fileSize > INT32_MAX) {
            s.reset(s.pageSize);
            return DecoderLengthError;
        }
        if (fileSize < minimumFileSize) {
            s.reset(s.pageSize);
            return DecoderFileTooShort;
        }
        size = fileSize;
        s.rangeStart = 0;
    } else {
        if (byteOffset < 0) {
            s.reset(s.pageSize);
            return DecoderLengthError;
        }
        if (byteOffset >= fileSize) {
            s.reset(s.pageSize);
            return DecoderFileTooShort;
        }
        // A range is cut at the end of the file: offset 100 with length 500 in a 400-byte file
        // gives 300 bytes.
        size = std::min<int64_t>(byteLength, fileSize - byteOffset);
        s.rangeStart = byteOffset;
    }

    if (help) {
        const int32_t hint = hintFromName(path);
        // The hint is written only for a recognised extension; otherwise the record keeps what it
        // held.
        if (hint >= 0) help->typeHint = hint;
    }
    length = int32_t(size);

    // Maps start on a page boundary, so the map begins at the page below rangeStart and lead bytes
    // are skipped: rangeStart 5000 with 4096-byte pages maps from 4096 with a lead of 904.
    const int64_t base = int64_t(s.rangeStart) / s.pageSize * s.pageSize;
    const int64_t lead = s.rangeStart - base;
    // A whole map is tried only when allowed and for at most 25 MiB; otherwise, or when it fails,
    // a window of up to 1 MiB from offset 0 is tried.
    if (allowMap && size <= wholeMapLimit) {
        if (const char* view = mapView(base, lead + size)) s.wholeData = view + lead;
    }
    if (!s.wholeData) {
        s.windowStart = 0;
        s.windowEnd = int32_t(std::min<int64_t>(size, s.windowSize));
        if (const char* view = mapView(base, lead + s.windowEnd)) {
            s.windowData = view + lead;
            // A non-negative mapDescriptor is what routes later reads to readWindow.
            s.mapDescriptor = fileno(s.file);
        } else {
            s.windowEnd = 0;
            s.mapDescriptor = -1;
        }
    }
    if (!s.wholeData && !s.windowData) {
        // With no map, the buffer is allocated here, and the empty window (start = end = 0) makes
        // the first read fill it.
        s.readBuffer = static_cast<uint8_t*>(std::aligned_alloc(16, bufferSize));
        if (!s.readBuffer) {
            s.reset(s.pageSize);
            // reset leaves the base-class length alone, so it is cleared here.
            length = 0;
            return DecoderOutOfMemory;
        }
        s.windowData = reinterpret_cast<const char*>(s.readBuffer);
        s.windowStart = s.windowEnd = 0;
    }
    return DecoderOk;
}

void localAudioFileReader::close() {
    state->reset(state->pageSize);
    length = 0;
    lastOffset = 0;
}

int32_t localAudioFileReader::read(const char** data, int32_t a, int32_t* size, int32_t* error) {
    int32_t b = *size;
    if (a < 0 || b < 0) return failWith(error, DecoderReadError);
    int32_t result = ReadAvailable;
    // A request reaching or crossing the end is clipped and reported as ReadAtEnd: with length
    // 1000, offset 900 and size 200 give size 100, and offset 900 with size 100 is also at end.
    if (int64_t(a) + b >= length) {
        const int64_t rest = int64_t(length) - a;
        if (rest <= 0) {
            // At or past the end a static byte gives a non-null pointer with size 0.
            static const char nothing[1] = {0};
            *data = nothing;
            *size = 0;
            lastOffset = length;
            return ReadAtEnd;
        }
        b = int32_t(rest);
        *size = b;
        result = ReadAtEnd;
    }
    localReaderState& s = *state;
    // A whole map already covers every offset below length, so no window work remains.
    if (s.wholeData) {
        lastOffset = a;
        *data = s.wholeData + a;
        return result;
    }
    if (s.mapDescriptor >= 0) return readWindow(data, a, b, result, error);
    return readBuffered(data, a, b, result, error);
}

int32_t localAudioFileReader::readWindow(const char** data, int32_t a, int32_t b, int32_t result, int32_t* error) {
    localReaderState& s = *state;
    // The request lies wholly inside the current window: no remap.
    if (s.windowStart <= a && int64_t(a) + b <= s.windowEnd) {
        lastOffset = a;
        *data = s.windowData + (a - s.windowStart);
        return result;
    }
    // The old view is dropped before a new one is made, so at most one view exists at a time.
    unmapFileRange(s.viewBase, s.mappedBytes);
    s.viewBase = nullptr;
    s.mapping = nullptr;
    s.mappedBytes = 0;
    s.windowData = nullptr;

    // The window grows to hold the request, never past the source.
    while (s.windowSize < b && s.windowSize < length) s.windowSize = int32_t(std::min<int64_t>(int64_t(s.windowSize) * 2, length));
    // Reading backward, the window ends at the request's end and reaches behind it; reading
    // forward, it starts near the request and reaches ahead.
    int64_t end = (a < lastOffset) ? int64_t(a) + b : int64_t(a) + s.windowSize;
    end = std::min<int64_t>(end, length);
    // start is pulled back to keep a full window, but never past the request or below 0: a forward
    // read at 9.5 MiB of a 10 MiB source gets end cut to 10 MiB and start moved to 9 MiB.
    int64_t start = end - s.windowSize;
    if (start > a) start = a;
    if (start < 0) start = 0;
    end = std::min<int64_t>(start + s.windowSize, length);
    // Same page rounding as at open, measured in file offsets.
    const int64_t base = (s.rangeStart + start) / s.pageSize * s.pageSize;
    const int64_t lead = s.rangeStart + start - base;
    if (const char* view = mapView(base, lead + (end - start))) {
        s.windowData = view + lead;
        s.windowStart = int32_t(start);
        s.windowEnd = int32_t(end);
        lastOffset = a;
        if (start <= a && int64_t(a) + b <= end) {
            *data = s.windowData + (a - start);
            return result;
        }
        return failWith(error, DecoderMapReadError);
    }

    // Mapping has failed: the buffer serves this source from now on.
    s.mapDescriptor = -1;
    s.windowStart = s.windowEnd = 0;
    // Allocated here because open made no buffer while a map served.
    s.readBuffer = static_cast<uint8_t*>(alignedAllocateOrDie(16, bufferSize));
    s.windowData = reinterpret_cast<const char*>(s.readBuffer);
    return readBuffered(data, a, b, result, error);
}

bool localAudioFileReader::refillBuffer(int64_t sourceOffset, int64_t bufferOffset, int64_t count) {
    // Bytes at or past the end of the source are never handed out, so only those
    // before it must arrive; a file cut short under the reader fails the refill.
    localReaderState& s = *state;
    // Refilling 256 KiB at length - 1000 needs only 1000 bytes, so a pread cut short at end of
    // file still succeeds.
    const int64_t needed = std::max<int64_t>(0, std::min<int64_t>(count, int64_t(length) - sourceOffset));
    const int descriptor = fileno(s.file);
    int64_t got = 0;
    while (got < count) {
        // File offsets add rangeStart, since source offsets count from the start of the range.
        const ssize_t n = pread(descriptor, s.readBuffer + bufferOffset + got, size_t(count - got),
                                off_t(s.rangeStart + sourceOffset + got));
        // An interrupted pread is retried; any other error or end of file stops the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    return got >= needed;
}

int32_t localAudioFileReader::readBuffered(const char** data, int32_t a, int32_t b, int32_t result,
                                           int32_t* error) {
    localReaderState& s = *state;
    if (!s.readBuffer) {
        s.readBuffer = static_cast<uint8_t*>(alignedAllocateOrDie(16, bufferSize));
        s.windowData = reinterpret_cast<const char*>(s.readBuffer);
        s.windowStart = s.windowEnd = 0;
    }
    if (!s.file) return failWith(error, DecoderReadError);
    const int64_t requestEnd = int64_t(a) + b;
    bool filled = true;
    // Refill when the buffer is empty, or the request starts before it or ends after it.
    if (s.windowEnd <= s.windowStart || a < s.windowStart || s.windowEnd < requestEnd) {
        // Refill with 32 KiB of look-behind, or from as far back as a request of
        // up to a whole buffer needs.
        int64_t start = std::max<int64_t>(0, int64_t(a) - lookBehind);
        // A read at 100,000 starts the refill at 67,232; if that request ran to 340,000, past
        // 67,232 + 262,144 = 329,376, start moves to 77,856.
        if (start + bufferSize < requestEnd) start = std::max<int64_t>(0, requestEnd - bufferSize);
        const int64_t end = std::min<int64_t>(start + bufferSize, length);
        // The refill goes to the buffer's start. A request over 256 KiB leaves start above a and
        // fails the cover check below.
        filled = refillBuffer(start, 0, end - start);
        s.windowStart = int32_t(start);
        s.windowEnd = int32_t(end);
    } else if (a < lastOffset) {
        // Backward inside the window: keep 32 KiB before the request, moving the
        // buffer only for a step above 8 KiB.
        const int64_t wanted = std::max<int64_t>(0, int64_t(a) - lookBehind);
        const int64_t gap = s.windowStart - wanted;
        if (gap > shiftThreshold) {
            // With a window at 200,000 and a read at 210,000: wanted is 177,232 and gap 22,768
            // (over 8192), so held bytes move up by gap and the freed front is read from wanted.
            std::memmove(s.readBuffer + gap, s.readBuffer, size_t(bufferSize - gap));
            filled = refillBuffer(wanted, 0, gap);
            s.windowStart = int32_t(wanted);
            s.windowEnd = int32_t(std::min<int64_t>(wanted + bufferSize, INT32_MAX));
        }
    } else {
        // Forward inside the window: keep the request and 32 KiB after it. A
        // window that already reaches the end of the source has nothing to add
        // (and is not a full buffer, so it must not be shifted).
        const int64_t ahead = int64_t(b) + lookBehind;
        // Shift only when the request plus 32 KiB fits in a buffer, the source goes on past the
        // window, and the window stops short of that span.
        if (ahead <= bufferSize && s.windowEnd < length && s.windowEnd < int64_t(a) + ahead) {
            const int64_t gap = int64_t(a) + ahead - s.windowEnd;
            if (gap > shiftThreshold) {
                // For window [0, 262,144) and a 4,000-byte read at 250,000: gap is 24,624, bytes
                // move down by it, the window becomes [24,624, 286,768), and the last 24,624
                // buffer bytes are read from 262,144.
                std::memmove(s.readBuffer, s.readBuffer + gap, size_t(bufferSize - gap));
                s.windowStart = int32_t(s.windowStart + gap);
                s.windowEnd = int32_t(std::min<int64_t>(int64_t(s.windowStart) + bufferSize, INT32_MAX));
                filled = refillBuffer(int64_t(s.windowStart) + bufferSize - gap, bufferSize - gap, gap);
            }
        }
    }
    // A short refill empties the window, so the next read refills from scratch rather than using
    // partly read bytes.
    if (!filled) {
        s.windowStart = s.windowEnd = 0;
        return failWith(error, DecoderReadError);
    }
    lastOffset = a;
    // Requests the buffer could not place, such as one over 256 KiB, end below with 1014.
    if (s.windowStart <= a && requestEnd <= s.windowEnd) {
        *data = s.windowData + (a - s.windowStart);
        return result;
    }
    return failWith(error, DecoderReadError);
}

}  // namespace Quarrytone
