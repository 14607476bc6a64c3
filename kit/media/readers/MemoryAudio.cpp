/*
 * Keeps in-memory audio objects in a process-wide registry, counts references to them, and lets
 * cursors follow their block chains as they grow. newHeader builds a header in raw malloc memory
 * and enters it in the registry. retainLive and releaseAndFree take and drop references against
 * that set under its lock. The release that reaches 0 removes the object, then frees its chain and
 * header. A cursor holds one reference while attached, and on each refresh walks on from its tail
 * along next pointers that append publishes with release stores, updating unit counts, duration
 * and buffered fraction.
 */
#include "kit/media/readers/MemoryAudio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <unordered_set>

#include "kit/foundation/Platform.h"

namespace Quarrytone {

namespace {

// The live objects. An address is looked up, and its reference taken, under the
// same lock under which the last release removes it, so an address from text is
// never dereferenced after (or without) being freed.
struct Registry {
    CriticalSection lock;
    std::unordered_set<const void*> live;
};

// Function-local static initialisation runs once even when threads race to the first call.
Registry& registry() {
    // Never destroyed: objects may outlive static destruction.
    static Registry* instance = new Registry;
    return *instance;
}

// Growing the set can throw bad_alloc. That is turned into false, so newHeader can free the header
// and report out of memory.
bool enter(MemoryAudio* object) {
    Registry& r = registry();
    ScopedCriticalSection hold(r.lock);
    try {
        r.live.insert(object);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The header is malloc memory, so each atomic member is placement-constructed. The object enters
// the registry only after every field is set, so retainLive never finds a half-built one.
MemoryAudio* newHeader(size_t bytes, int64_t referenceCount, int64_t sampleRate, int64_t size,
                       uint64_t complete, uint64_t reserved) {
    void* memory = std::malloc(bytes);
    if (!memory) return nullptr;
    MemoryAudio* object = static_cast<MemoryAudio*>(memory);
    object->reserved = reserved;
    new (&object->referenceCount) std::atomic<int64_t>(referenceCount);
    object->sampleRateHz = sampleRate;
    new (&object->declaredSize) std::atomic<int64_t>(size);
    new (&object->completeFlag) std::atomic<uint64_t>(complete);
    new (&object->chain) std::atomic<MemoryAudioBlock*>(nullptr);
    if (!enter(object)) {
        std::free(memory);
        return nullptr;
    }
    return object;
}

// Runs only once the registry entry is gone and the count hit 0, so neither a cursor nor
// retainLive can reach the object. Block data goes to free, and nodes go to delete because append
// made them with new.
void destroy(MemoryAudio* object) {
    MemoryAudioBlock* block = object->chain.load(std::memory_order_acquire);
    while (block) {
        MemoryAudioBlock* next = block->next.load(std::memory_order_acquire);
        std::free(block->data);
        delete block;
        block = next;
    }
    std::free(object);
}

}  // namespace

MemoryAudio* MemoryAudio::create(int64_t referenceCount, int64_t sampleRate, int64_t size, bool complete) {
    return newHeader(sizeof(MemoryAudio), referenceCount, sampleRate, size, complete ? 1 : 0, 0);
}

MemoryAudio* MemoryAudio::createWithData(int64_t referenceCount, int64_t sampleRate, uint64_t bytes) {
    // Keeps the 48-byte header plus the area within PTRDIFF_MAX, so neither the size_t sum nor
    // int64_t(bytes) overflows.
    if (bytes > uint64_t(PTRDIFF_MAX) - sizeof(MemoryAudio)) return nullptr;
    return newHeader(sizeof(MemoryAudio) + size_t(bytes), referenceCount, sampleRate, int64_t(bytes), 1, bytes);
}

void* MemoryAudio::data(MemoryAudio* object) {
    if (!object || object->reserved == 0) return nullptr;
    // The data area begins right after the 48-byte header.
    return reinterpret_cast<uint8_t*>(object) + sizeof(MemoryAudio);
}

void MemoryAudio::retain(MemoryAudio* object) {
    if (object) object->referenceCount.fetch_add(1, std::memory_order_relaxed);
}

void MemoryAudio::release(MemoryAudio* object) {
    // Reaching 0 here leaves the object in the registry, so retainLive and attach can still take
    // it.
    if (object) object->referenceCount.fetch_sub(1, std::memory_order_acq_rel);
}

void MemoryAudio::markComplete(MemoryAudio* object) {
    if (object) object->completeFlag.store(1, std::memory_order_release);
}

void MemoryAudio::setSize(MemoryAudio* object, int64_t size) {
    if (object) object->declaredSize.store(size, std::memory_order_release);
}

uint32_t MemoryAudio::size(const MemoryAudio* object) {
    return object ? uint32_t(object->declaredSize.load(std::memory_order_acquire)) : 0;
}

uint32_t MemoryAudio::sampleRate(const MemoryAudio* object) {
    return object ? uint32_t(object->sampleRateHz) : 0;
}

bool MemoryAudio::append(MemoryAudio* object, void* block, uint64_t size) {
    if (!object || !block) return false;
    MemoryAudioBlock* node = new (std::nothrow) MemoryAudioBlock;
    if (!node) return false;
    node->data = block;
    node->size = size;
    // One writer: the chain changes only here. The node is complete, prev
    // included, before the release store that publishes it.
    MemoryAudioBlock* last = object->chain.load(std::memory_order_acquire);
    if (!last) {
        // The first block is published through chain itself. A cursor without a head loads it from
        // there on its next refresh.
        object->chain.store(node, std::memory_order_release);
        return true;
    }
    // Each append walks the whole chain from its first node. Only this writer changes next
    // pointers, so the end found stays the end.
    for (MemoryAudioBlock* next; (next = last->next.load(std::memory_order_acquire)) != nullptr;) last = next;
    node->prev = last;
    last->next.store(node, std::memory_order_release);
    return true;
}

bool MemoryAudio::parseAddress(const char* text, const void** address) {
    if (!text || !address) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets strtoll pick the radix. end == text means no digits were read.
    const long long value = std::strtoll(text, &end, 0);
    if (end == text || value == 0 || value == LLONG_MAX || value == LLONG_MIN) return false;
    *address = reinterpret_cast<const void*>(uintptr_t(value));
    return true;
}

MemoryAudio* MemoryAudio::retainLive(const char* text) {
    const void* address = nullptr;
    if (!parseAddress(text, &address)) return nullptr;
    Registry& r = registry();
    ScopedCriticalSection hold(r.lock);
    if (r.live.find(address) == r.live.end()) return nullptr;
    MemoryAudio* object = const_cast<MemoryAudio*>(static_cast<const MemoryAudio*>(address));
    // The count is raised before the lock is dropped. A releaseAndFree that read count 1 either
    // erased the address first, so find failed above, or now sees 2 and only decrements.
    object->referenceCount.fetch_add(1, std::memory_order_acq_rel);
    return object;
}

void MemoryAudio::releaseAndFree(MemoryAudio* object) {
    if (!object) return;
    // Above 1 nothing can be freed: drop the reference without the lock.
    int64_t count = object->referenceCount.load(std::memory_order_relaxed);
    // On failure, compare_exchange_weak reloads count, so a racing change is tested again. For
    // example, 3 becomes 2 here without the lock.
    while (count > 1) {
        if (object->referenceCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
    }
    bool last = false;
    {
        Registry& r = registry();
        ScopedCriticalSection hold(r.lock);
        // The final decrement and the erase happen under one lock. A count already at 0 or below
        // only goes further down and frees nothing.
        last = object->referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1;
        if (last) r.live.erase(object);
    }
    // Freeing runs after the lock is dropped. The address is already out of the set.
    if (last) destroy(object);
}

bool MemoryAudio::isLive(const void* address) {
    Registry& r = registry();
    ScopedCriticalSection hold(r.lock);
    return r.live.find(address) != r.live.end();
}

// ---- MemoryAudioCursor ----------------------------------------------------------

MemoryAudioCursor::MemoryAudioCursor() { attach(0, nullptr); }

// Detaching drops the cursor's reference, which may free the object.
MemoryAudioCursor::~MemoryAudioCursor() { attach(0, nullptr); }

// Retaining first keeps a re-attached object alive: count 1 goes to 2, then back to 1, never
// through 0.
void MemoryAudioCursor::attach(int32_t newBytesPerUnit, MemoryAudio* newObject) {
    MemoryAudio::retain(newObject);
    attachRetained(newBytesPerUnit, newObject);
}

void MemoryAudioCursor::attachRetained(int32_t newBytesPerUnit, MemoryAudio* newObject) {
    if (object) {
        MemoryAudio* previous = object;
        // Cleared before the release, so the cursor never points at a header that may now be
        // freed.
        object = nullptr;
        MemoryAudio::releaseAndFree(previous);
    }
    fullMemoryFence();
    head = tail = nullptr;
    own.data = nullptr;
    own.size = 0;
    own.next.store(nullptr, std::memory_order_relaxed);
    own.prev = nullptr;
    bufferedFraction = 0.0f;
    lastSeenSize = 0;
    complete = 0;
    unitsPresent = 0;
    durationUnits = 0;
    durationSeconds = 0.0;
    bytesPerUnit = newBytesPerUnit;
    if (!newObject) {
        sampleRate = 0;
        secondsPerUnit = 1.0;
        return;
    }
    object = newObject;
    sampleRate = uint32_t(newObject->sampleRateHz);
    // A rate of 0 (an encoded file) gives 1.0, so durationSeconds then equals the unit count.
    secondsPerUnit = newObject->sampleRateHz >= 1 ? 1.0 / double(newObject->sampleRateHz) : 1.0;
    // Chosen only while nothing has been appended. An object with an area and a chain is walked as
    // a chain.
    if (newObject->reserved != 0 && newObject->chain.load(std::memory_order_acquire) == nullptr) {
        // Single-block form: the data area after the header is the only block.
        own.data = MemoryAudio::data(newObject);
        head = tail = &own;
        complete = 1;
        bufferedFraction = 1.0f;
    }
    // Fills counts, duration and fraction at once, so they are valid right after attaching.
    refresh();
}

namespace {

// Clamps to the int32 range: 5,000,000,000 becomes INT32_MAX.
int32_t saturate32(int64_t value) {
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : int32_t(value);
}

}  // namespace

void MemoryAudioCursor::refresh() {
    if (!object) return;
    // Complete is read before the walk: a block appended before markComplete is
    // then always among those walked.
    const bool objectComplete = object->completeFlag.load(std::memory_order_acquire) != 0;
    const int64_t size = object->declaredSize.load(std::memory_order_acquire);

    if (singleBlock()) {
        // Recomputed when the size changed, or again while nothing has been counted yet.
        if (size != lastSeenSize || unitsPresent == 0) {
            // The area bounds what can be read, whatever the size says.
            const uint64_t areaUnits = bytesPerUnit > 0 ? object->reserved / uint64_t(bytesPerUnit) : 0;
            const uint64_t units = size < 0 ? 0 : std::min<uint64_t>(uint64_t(size), areaUnits);
            own.size = units;
            lastSeenSize = size;
            unitsPresent = saturate32(int64_t(std::min<uint64_t>(units, INT32_MAX)));
            durationUnits = unitsPresent;
            durationSeconds = double(durationUnits) * secondsPerUnit;
        }
        complete = 1;
        bufferedFraction = 1.0f;
        return;
    }

    bool grown = false;
    int64_t present = unitsPresent;
    // Without a head, the chain start is loaded. Its units seed present, each block clamped to
    // INT32_MAX.
    if (!head) {
        MemoryAudioBlock* first = object->chain.load(std::memory_order_acquire);
        if (first) {
            head = tail = first;
            present = int64_t(std::min<uint64_t>(first->size, INT32_MAX));
            grown = true;
        }
    }
    // The walk resumes at tail, so a refresh visits only blocks appended since the last one.
    // present stops at INT32_MAX.
    if (tail) {
        for (MemoryAudioBlock* next; (next = tail->next.load(std::memory_order_acquire)) != nullptr;) {
            tail = next;
            present += int64_t(std::min<uint64_t>(next->size, INT32_MAX));
            if (present > INT32_MAX) present = INT32_MAX;
            grown = true;
        }
    }
    if (grown || size != lastSeenSize) {
        unitsPresent = int32_t(present);
        lastSeenSize = size;
        // The larger of declared size and units reached, so a size of 0 (not known yet) still
        // shows what has arrived.
        durationUnits = std::max(saturate32(lastSeenSize), unitsPresent);
        durationSeconds = double(durationUnits) * secondsPerUnit;
    }
    complete = objectComplete ? 1 : 0;
    if (complete) {
        bufferedFraction = 1.0f;
    } else if (lastSeenSize > 0) {
        // 300 of 1200 units give 0.25. A ratio outside (0, 3.4e38], including NaN, keeps the
        // previous fraction, and more units than declared show as 1.0.
        const float x = float(unitsPresent) / float(lastSeenSize);
        if (x > 0.0f && x <= 3.4e38f) bufferedFraction = std::min(x, 1.0f);
    }
}

}  // namespace Quarrytone
