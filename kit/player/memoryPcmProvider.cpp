/*
 * Serves raw 16-bit stereo PCM held in a MemoryAudio to the engine's two providers. A path is
 * accepted only when it starts with kUrlPrefix (any case) and the rest is one bare number; open
 * then opens the Read and Shadow readers on it, fills info from the shared cursor, refuses short
 * complete objects and can measure leading and trailing silence. After commit, each poll redoes
 * the committed read: it learns blocks appended to the object, seeks, decodes into one pool buffer
 * and reports duration changes. release hands that buffer back.
 */
#include "kit/player/memoryPcmProvider.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/BufferPool.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/RawPcmReader.h"

namespace Quarrytone {

namespace {

constexpr int32_t kInvalidPath = 1001;     // "Path is NULL."
constexpr int32_t kFileTooShort = 2000;    // "File is too short."
// Length of kUrlPrefix; the address text starts right after it.
constexpr int kPrefixLength = 20;

// Folds ASCII capitals to lower case and compares against the lowercase kUrlPrefix. A zero byte
// inside the first 20 characters fails the check, so a shorter path is never read past its end.
bool hasRawPcmPrefix(const char* path) {
    if (path == nullptr) return false;
    for (int i = 0; i < kPrefixLength; ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == 0) return false;
        const int lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        if (lower != memoryPcmProviderPair::kUrlPrefix[i]) return false;
    }
    return true;
}

// A raw PCM URL whose address is a number and nothing else (decimal, 0x
// hexadecimal or octal, as the object registry reads it).
bool isRawPcmUrl(const char* path) {
    if (!hasRawPcmPrefix(path)) return false;
    const char* number = path + kPrefixLength;
    char* end = nullptr;
    // strtoull sets errno only on overflow, so it is cleared first. "…16.0x1F" passes; "…16.12abc"
    // fails because end stops at 'a'; an empty number fails because end equals number.
    errno = 0;
    std::strtoull(number, &end, 0);
    return end != number && *end == 0 && errno == 0;
}

}  // namespace

// ---- memoryPcmProvider -------------------------------------------------------------

memoryPcmProvider::memoryPcmProvider(MemoryAudioCursor* sharedCursor) : reader(new RawPcmReader(sharedCursor)) {}

memoryPcmProvider::~memoryPcmProvider() {
    release();
    delete reader;
}

// False until commit sets pending; each later poll repeats the read. The result is cleared first,
// but positionFrames keeps its previous value when no seek or decode happens.
bool memoryPcmProvider::poll() {
    if (pending == 0) return false;
    pcmReadResult& r = result;
    r.downloadedPath = nullptr;
    r.slice = BufferSlice{{nullptr, nullptr, nullptr, nullptr}, 0, 0, 0, 0.0f};
    r.durationFrames = 0;
    r.durationMs = 0.0;
    r.bufferedStart = 0.0f;
    r.downloadRate = 0;
    r.error = r.durationChanged = r.dataReady = r.stalled = r.buffering = 0;

    MemoryAudioCursor* cursor = reader->cursor;
    // Taken before refresh, so growth found by this poll shows up as durationChanged below.
    const int32_t knownDuration = cursor->durationUnits;
    if (reader->isOpen != 0) {
        // A status request (no seek, no frames) still learns appended blocks.
        cursor->refresh();
        if (readRequest.seekFrame != INT_MAX) {
            reader->seek(readRequest.seekFrame);
            r.positionFrames = reader->positionFrames;
        }
        if (readRequest.frames > 0) {
            // Four bytes per 16-bit stereo frame: 4096 frames take 16384 bytes.
            auto* buffer = BufferPool::acquire(static_cast<size_t>(readRequest.frames) * 4);
            if (buffer != nullptr) {
                r.slice.sourcePosition = reader->positionFrames;
                const int32_t got = reader->decode(reinterpret_cast<int16_t*>(buffer), readRequest.frames);
                if (got >= 1) {
                    r.slice.buffers[0] = buffer;
                    r.slice.endFrame = got;
                    r.dataReady = 1;
                } else {
                    BufferPool::release(buffer);
                }
                r.positionFrames = reader->positionFrames;
            }
        }
    }
    // Written even when the reader is closed, so a status poll still reports the cursor's buffered
    // fraction.
    r.bufferedEnd = cursor->bufferedFraction;
    if (cursor->durationUnits != knownDuration) {
        r.durationChanged = 1;
        r.durationFrames = cursor->durationUnits;
        r.durationMs = cursor->durationSeconds * 1000.0;
    }
    return true;
}

void memoryPcmProvider::release() {
    // Only slot 0 is ever filled here; all four slots are cleared so the slice holds no stale
    // pointer.
    BufferPool::release(result.slice.buffers[0]);
    for (auto& buffer : result.slice.buffers) buffer = nullptr;
}

// ---- memoryPcmProviderPair -----------------------------------------------------------

memoryPcmProviderPair::memoryPcmProviderPair() {
    // The Read provider gets its own cursor; the Shadow provider is then built to borrow it.
    auto* read = new memoryPcmProvider(nullptr);
    readProvider = read;
    shadowProvider = new memoryPcmProvider(read->reader->cursor);
}

memoryPcmProviderPair::~memoryPcmProviderPair() {
    // The Shadow provider borrows the Read provider's cursor: it goes first.
    delete shadowProvider;
    delete readProvider;
}

memoryPcmProvider* memoryPcmProviderPair::readMemory() { return static_cast<memoryPcmProvider*>(readProvider); }
memoryPcmProvider* memoryPcmProviderPair::shadowMemory() { return static_cast<memoryPcmProvider*>(shadowProvider); }

void memoryPcmProviderPair::open(const char* path, WebRequest*) {
    std::memset(&info, 0, sizeof info);
    // Both providers are reset and their readers closed, and pending drops to 0, so no poll
    // answers until the engine commits for the new source.
    for (memoryPcmProvider* provider : {shadowMemory(), readMemory()}) {
        provider->readRequest.seekFrame = INT_MAX;
        provider->readRequest.frames = 0;
        provider->readRequest.reopenDecoders = 0;
        provider->release();
        provider->result = pcmReadResult{};
        provider->pending = 0;
        provider->reader->close();
    }
    if (path == nullptr) return;

    RawPcmReader* reader = readMemory()->reader;
    // Short-circuit order: the Shadow reader is opened only after the path check and the Read
    // reader's open have succeeded.
    if (!isRawPcmUrl(path) || !reader->open(path) || !shadowMemory()->reader->open(path)) {
        reader->close();
        info.errorCode = kInvalidPath;
        return;
    }
    const MemoryAudioCursor& cursor = *reader->cursor;
    info.sampleRate = cursor.sampleRate;
    info.durationFrames = cursor.durationUnits;
    info.framesPerChunk = kFramesPerChunk;
    info.bufferedEnd = cursor.bufferedFraction;
    // For example, 441000 frames at 44100 Hz give 10.0 seconds.
    info.durationSeconds = static_cast<double>(info.durationFrames) / static_cast<double>(info.sampleRate);

    // Every wrap of a repeated source this short would be a piece of its own.
    if (cursor.complete != 0 && info.durationFrames < kShortestSource) {
        shadowMemory()->reader->close();
        reader->close();
        info.errorCode = kFileTooShort;
        return;
    }

    const double rate = static_cast<double>(info.sampleRate);
    if (openParams.skipLeadingSilence != 0) {
        // The search covers the first ten seconds of frames: 441000 at 44100 Hz. A start at frame
        // 22050 gives 500 ms.
        const int32_t start = reader->findSoundStart(static_cast<int32_t>(info.sampleRate) * 10, 0);
        info.leadingSilenceMs = start > 0 ? start * 1000.0 / rate : 0.0;
    }
    if (openParams.measureTrailingSilence != 0) {
        const int32_t end = reader->findSoundEnd(0, -12);
        // Frames convert to ms at the source rate: frame 882000 at 44100 Hz gives 20000 ms.
        info.soundEndMs = end > 0 ? end * 1000.0 / rate : 0.0;
    }
}

MemoryAudio* memoryPcmProviderPair::retainObject(const char* path) {
    if (!isRawPcmUrl(path)) return nullptr;
    // Hands the registry only the address text that follows the prefix.
    return MemoryAudio::retainLive(path + kPrefixLength);
}

void memoryPcmProviderPair::releaseObject(MemoryAudio* object) {
    if (object != nullptr) MemoryAudio::releaseAndFree(object);
}

}  // namespace Quarrytone
