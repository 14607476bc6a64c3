/*
 * Implements the helper reads that every byte source inherits, each built on exactly one call to
 * the virtual read. readPartial passes through whatever the source gives. The copy and view
 * helpers go through readWhole, which accepts a read only when every requested byte came back, and
 * can tell the caller to wait rather than give up.
 */
#include "kit/media/readers/audioDataProvider.h"

#include <cstring>

namespace Quarrytone {

audioDataProvider::~audioDataProvider() = default;

const char* audioDataProvider::readPartial(int32_t offset, int32_t* size, bool* endReached, int32_t* error) {
    int32_t ignored = 0;
    const char* data = nullptr;
    // A null error pointer is routed to a local, so the source's read always has somewhere to
    // write its code.
    const int32_t result = read(&data, offset, size, error ? error : &ignored);
    if (endReached) *endReached = (result == ReadAtEnd);
    return (result == ReadAvailable || result == ReadAtEnd) ? data : nullptr;
}

namespace {

// One read of `count` bytes: the pointer when all of them came back. `wait` (may
// be null) is set when they are not there yet.
const char* readWhole(audioDataProvider& source, int32_t offset, int32_t count, bool* wait, int32_t* error) {
    int32_t ignored = 0;
    const char* data = nullptr;
    int32_t size = count;
    // size is both the request and, afterwards, the count available: asking 16 bytes at length -
    // 10 gives ReadAtEnd with size 10, which is refused below.
    const int32_t result = source.read(&data, offset, &size, error ? error : &ignored);
    if (result == ReadNotYet) {
        if (wait) *wait = true;
        return nullptr;
    }
    if (result != ReadAvailable && result != ReadAtEnd) return nullptr;
    // A negative count is refused here even if the source's read accepted it.
    if (size < count || count < 0) {
        // A source still loading may hold the rest later.
        if (wait && source.loading) *wait = true;
        return nullptr;
    }
    return data;
}

}  // namespace

bool audioDataProvider::copyBytes(void* destination, int32_t offset, int32_t count, int32_t* error) {
    return copyBytesOrWait(destination, offset, count, nullptr, error);
}

bool audioDataProvider::copyBytesOrWait(void* destination, int32_t offset, int32_t count, bool* wait,
                                        int32_t* error) {
    const char* data = readWhole(*this, offset, count, wait, error);
    if (!data) return false;
    // A zero count succeeds without touching destination.
    if (count > 0) std::memcpy(destination, data, size_t(count));
    return true;
}

const char* audioDataProvider::viewBytes(int32_t offset, int32_t count, int32_t* error) {
    return readWhole(*this, offset, count, nullptr, error);
}

const char* audioDataProvider::viewBytesOrWait(int32_t offset, int32_t count, bool* wait, int32_t* error) {
    return readWhole(*this, offset, count, wait, error);
}

}  // namespace Quarrytone
