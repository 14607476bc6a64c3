#pragma once
// Byte sources: the one interface through which the format readers read encoded
// bytes, whatever holds them (a local file, a download still in progress, an
// encoded file in memory).
//
// A source hands out read-only pointers to runs of bytes at byte offsets; the
// pointer stays valid until the next read, close or open on the same source. A
// source is used by one thread at a time and takes no locks on its own behalf.

#include <cstdint>

#include "kit/media/network/WebRequest.h"

namespace Quarrytone {

struct formatHelp;

// Results of audioDataProvider::read.
enum ByteReadResult : int32_t {
    ReadAvailable = 1,  // the bytes are there; *size says how many the pointer covers
    ReadAtEnd = 2,      // available and reaching the end: *size is cut to what is left (0 at or past the end)
    ReadNotYet = 0,     // not there yet; retry later (no error code is set)
    ReadFailed = -1,    // failure; the status code is in *error
};

class audioDataProvider {
public:
    // Length of the source in bytes; 0 (or less) while unknown.
    int32_t length = 0;
    // Offset of the last read (each source states how it sets it).
    int32_t lastOffset = 0;
    // Every byte of the source is available now.
    bool complete = true;
    // Bytes are still arriving.
    bool loading = false;
    // `length` is provisional: the final length is not known yet.
    bool lengthUnknown = false;

    virtual ~audioDataProvider();

    // Opens `path` (UTF-8: a local path, or a URL for the other sources). allowMap
    // is false for metadata-only opens. byteOffset and byteLength select a byte
    // range of a local file when byteLength is above 0. Only a source that
    // recognises the file name writes `help->typeHint` (help may be null).
    // `request` is the HTTP request template of the download source; the other
    // sources ignore it.
    // Returns 0 or a decoder status code; a failed open leaves the source closed.
    virtual int32_t open(const char* path, bool allowMap, formatHelp* help, int32_t byteOffset,
                         int32_t byteLength, WebRequest* request) = 0;

    // Releases the source.
    virtual void close() = 0;

    // Asks for *size bytes at `offset`. Returns a ByteReadResult; on 1 and 2
    // *data points at the bytes and *size says how many. A negative offset or
    // size fails with -1. Every -1 sets *error.
    virtual int32_t read(const char** data, int32_t offset, int32_t* size, int32_t* error) = 0;

    // The status of a source that has failed for good (a download whose
    // transfer broke off): every read from then on fails with it. 0 otherwise.
    virtual uint32_t failedStatus() const { return 0; }

    // Brings `complete`, `loading` and `length` up to date as a read would,
    // without reading (a reader past its last byte waits for the source to say
    // whether more comes). Pointers handed out before stay valid only where
    // the source says so.
    virtual void refresh() {}

    // One read each. `error` may be null in all of them.

    // The pointer for results 1 and 2 (*size in: wanted, out: available;
    // *endReached tells 2 from 1); null for 0 and -1.
    const char* readPartial(int32_t offset, int32_t* size, bool* endReached, int32_t* error);

    // True with exactly `count` bytes copied when the read gives 1 or 2 with at
    // least `count` bytes; otherwise false and nothing copied.
    bool copyBytes(void* destination, int32_t offset, int32_t count, int32_t* error);

    // As copyBytes; also sets *wait (never clears it) when the bytes are not
    // there yet: a read giving 0, or a loading source giving fewer than asked.
    bool copyBytesOrWait(void* destination, int32_t offset, int32_t count, bool* wait, int32_t* error);

    // The pointer when the read gives 1 or 2 with at least `count` bytes, else null.
    const char* viewBytes(int32_t offset, int32_t count, int32_t* error);

    // As viewBytes; sets *wait as copyBytesOrWait does.
    const char* viewBytesOrWait(int32_t offset, int32_t count, bool* wait, int32_t* error);

protected:
    audioDataProvider() = default;
    audioDataProvider(const audioDataProvider&) = delete;
    audioDataProvider& operator=(const audioDataProvider&) = delete;
};

}  // namespace Quarrytone
