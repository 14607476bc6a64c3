#pragma once
// Audio held in memory: an encoded file (sample rate 0) or raw interleaved
// 16-bit stereo PCM (sample rate above 0), in one data area after the header or
// in a chain of blocks that may keep growing while it is read.
//
// Objects travel through the kit's path-based interfaces by address:
// "memory://audiofile.<address>" opens an encoded file through the memory byte
// source, "memory://raw_pcm_16.<address>" opens raw PCM through RawPcmReader. The
// address is written in decimal (hexadecimal after "0x" and octal after a leading
// 0 are read too). Only objects made by create or createWithData and still alive
// are accepted: the kit keeps a registry of them and never dereferences an
// address that is not in it.
//
// Lifetime: an object lives until the cursor that takes its reference count from
// 1 to 0 frees it, with every appended block and the header. An object created
// with count 0 therefore belongs to the first reader that opens it; a host that
// wants to keep an object creates it with count 1 (or retains it).
//
// Blocks handed to append must come from malloc (or calloc, realloc,
// aligned_alloc): the kit frees them with free.
//
// Threads: one writer may append, set the size and mark the object complete
// while readers on other threads follow it through their own cursors; nothing on
// this path takes a lock. Opening by address and freeing take one short lock
// (the registry's).

#include <atomic>
#include <cstdint>

namespace Quarrytone {

// One block of the chain. A unit is one stereo frame (4 bytes) of raw PCM, one
// byte of an encoded file.
struct MemoryAudioBlock {
    void* data = nullptr;   // the block's bytes, owned by the object once appended
    uint64_t size = 0;      // units in the block
    std::atomic<MemoryAudioBlock*> next{nullptr};
    MemoryAudioBlock* prev = nullptr;  // set by append before the block is published
};

struct MemoryAudio {
    // 0 for an object made by create; for createWithData the byte size of the
    // data area that follows the header (non-zero marks the single-block form).
    uint64_t reserved;
    std::atomic<int64_t> referenceCount;
    int64_t sampleRateHz;                // 0: an encoded file; above 0: raw PCM at this rate
    std::atomic<int64_t> declaredSize;   // expected total in units; 0 until the writer knows it
    std::atomic<uint64_t> completeFlag;  // 1: no more blocks will be appended
    std::atomic<MemoryAudioBlock*> chain;

    static constexpr const char* audioFilePrefix = "memory://audiofile.";  // 19 characters
    static constexpr const char* rawPcmPrefix = "memory://raw_pcm_16.";    // 20 characters

    // A header with an empty chain, entered in the registry; null when out of memory.
    static MemoryAudio* create(int64_t referenceCount, int64_t sampleRate, int64_t size, bool complete);

    // One allocation of the header and a data area of `bytes` bytes (not zeroed),
    // complete, with size = bytes until the writer of the area sets it in units
    // (setSize). Readers never read past the area, whatever the size says. Null
    // when out of memory.
    static MemoryAudio* createWithData(int64_t referenceCount, int64_t sampleRate, uint64_t bytes);

    // The data area of a createWithData object, null for other objects.
    static void* data(MemoryAudio* object);

    // Atomic changes of the count. release frees nothing, even at 0.
    static void retain(MemoryAudio* object);
    static void release(MemoryAudio* object);

    static void markComplete(MemoryAudio* object);
    static void setSize(MemoryAudio* object, int64_t size);

    // The fields' low 32 bits; 0 for a null object.
    static uint32_t size(const MemoryAudio* object);
    static uint32_t sampleRate(const MemoryAudio* object);

    // Appends `block` of `size` units at the end of the chain; the object owns the
    // block from then on. Returns false (and the caller keeps the block) for a
    // null object or block or when the chain node cannot be allocated.
    static bool append(MemoryAudio* object, void* block, uint64_t size);

    // Reads the number in `text` as strtoll does with base 0 (decimal, "0x"
    // hexadecimal, leading-0 octal). False for null text, no number, 0, and the
    // values an overflow gives (INT64_MAX, INT64_MIN). Says nothing about whether
    // an object lives there.
    static bool parseAddress(const char* text, const void** address);

    // Reads the address in `text` (decimal, "0x" hexadecimal or leading-0 octal,
    // as strtoll with base 0) and, when it names a live object, takes a reference
    // to it under the registry's lock and returns it. Null for null text, 0, a
    // number that overflows, or an address that is not a live object.
    static MemoryAudio* retainLive(const char* text);

    // Drops one reference; the holder that takes the count from 1 to 0 removes
    // the object from the registry and frees it. Used by the cursors.
    static void releaseAndFree(MemoryAudio* object);

    // Whether `address` is a live object (tests and diagnostics; by the time the
    // caller looks at the answer it may have changed).
    static bool isLive(const void* address);
};

static_assert(sizeof(MemoryAudio) == 48, "the header is six 64-bit fields");

// Follows one MemoryAudio for one reader: counts the units present, learns
// appended blocks without locks, and holds one reference while attached. Used by
// one thread at a time. The fields are for reading; only the cursor writes them.
class MemoryAudioCursor {
public:
    // The only block of a single-block object (ownData, ownSize, ownNext, ownPrev).
    MemoryAudioBlock own;
    MemoryAudioBlock* head = nullptr;  // first block reached
    MemoryAudioBlock* tail = nullptr;  // last block reached
    MemoryAudio* object = nullptr;
    int64_t lastSeenSize = 0;          // the object's size at the last refresh
    double durationSeconds = 0.0;      // durationUnits x secondsPerUnit
    double secondsPerUnit = 1.0;       // 1 / sample rate, 1.0 when the rate is 0
    float bufferedFraction = 0.0f;     // unitsPresent / size, 0..1; 1.0 once complete
    int32_t bytesPerUnit = 0;          // 4 raw PCM, 1 encoded file, 0 detached
    uint32_t sampleRate = 0;
    int32_t durationUnits = 0;         // max(lastSeenSize, unitsPresent)
    int32_t unitsPresent = 0;          // units in the blocks reached
    uint8_t complete = 0;

    MemoryAudioCursor();
    ~MemoryAudioCursor();
    MemoryAudioCursor(const MemoryAudioCursor&) = delete;
    MemoryAudioCursor& operator=(const MemoryAudioCursor&) = delete;

    // Takes a reference to `object` (null detaches) and drops the one it held
    // before, in that order, so re-attaching the held object is safe.
    void attach(int32_t bytesPerUnit, MemoryAudio* object);

    // As attach, for a reference the caller has already taken (retainLive): the
    // cursor takes it over.
    void attachRetained(int32_t bytesPerUnit, MemoryAudio* object);

    // Follows the blocks appended and the size set since the last call. No locks.
    void refresh();

    // True when the cursor serves a single-block object from its own node.
    bool singleBlock() const { return head == &own; }
};

}  // namespace Quarrytone
