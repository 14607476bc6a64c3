// aacFile: the opens (MP4 and ADTS), seek, decode with its pre-roll, and the
// frame reads.
#include "kit/media/readers/aacFile.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kit/media/decoder/aacDecoder.h"
#include "kit/media/readers/audioDataProvider.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/stemsJson.h"

namespace Quarrytone {

namespace {

constexpr int32_t sampleRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
constexpr int64_t maxFrameBytes = 1048576;
// An ADTS table over a source still arriving covers this much.
constexpr int64_t adtsArrivingScan = 262144;
constexpr uint32_t adtsTableGrowth = 4096;
// Frames a restart decodes before the one wanted.
constexpr int32_t preRollFrames = 2;
// Frame 0 of a stream is silent: the decoder's start, before its first complete
// overlap. (The earlier rule, a test seam now, silenced frame 1 too and this
// much of frame 2.)
constexpr int32_t frame2Silence = 64;
constexpr int32_t failuresPerCall = 8;

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

template <typename T>
T* allocateTable(uint64_t entries) {
    return static_cast<T*>(std::malloc(size_t(entries) * sizeof(T)));
}

}  // namespace

aacFile::aacFile(int32_t stemIndex) : trackIndex(stemIndex) {
    decoder = new aacDecoder(false);
    // Plain AAC-LC at 24 kHz or less plays at its own rate, every sample at its
    // place in the stream's timeline and the last one included.
    decoder->setImplicitSbrUpsampling(false);
    frameDecoder = decoder;
    sbrFlag = &decoder->sbr;
}

aacFile::~aacFile() {
    std::free(artist);
    std::free(title);
    std::free(album);
    std::free(stemsJson);
    std::free(comment);
    std::free(genre);
    std::free(frameOffsets);
    std::free(frameSizes);
    if (frameDecoder != decoder) delete frameDecoder;
    delete decoder;
}

int32_t aacFile::sampleRateOfIndex(int32_t index) { return index >= 0 && index < 12 ? sampleRates[index] : 0; }

int32_t aacFile::indexOfSampleRate(int32_t rate) {
    for (int32_t i = 0; i < 12; ++i)
        if (sampleRates[i] == rate) return i;
    return -1;
}

int32_t aacFile::checkAdtsHeader(const uint8_t* b, int32_t* headerLength, int32_t* frequencyIndex) {
    if (b[0] != 0xFF || b[1] < 0xF0 || (b[1] & 6) != 0 || (b[6] & 3) != 0) return -1;
    const int32_t frequency = (b[2] >> 2) & 15;
    if (frequency >= 12) return -1;
    const int32_t length = (b[3] & 3) << 11 | b[4] << 3 | b[5] >> 5;
    const int32_t header = (b[1] & 1) ? 7 : 9;
    if (length < header) return -1;
    if (headerLength != nullptr) *headerLength = header;
    if (frequencyIndex != nullptr) *frequencyIndex = frequency;
    return length;
}

int32_t aacFile::countStems(const char* text) {
    if (text == nullptr) return 0;
    jsonValue document;
    if (!parseJson(text, std::strlen(text), &document)) return 0;
    return jsonArraySize(document, "stems", 4);
}

int32_t aacFile::clampToSource(uint32_t offset) const {
    const int64_t limit = source->length > 0 ? source->length : INT32_MAX;
    return int32_t(offset < limit ? offset : limit);
}

int64_t aacFile::frameSize(uint32_t index) const {
    if (frameSizes != nullptr) return frameSizes[index];
    return int64_t(frameOffsets[index + 1]) - int64_t(frameOffsets[index]);
}

bool aacFile::setDuration(int64_t frames) {
    if (frames > INT32_MAX || frames < 0) return false;
    *durationFrames = int32_t(frames);
    return true;
}

headerLength aacFile::lengthInHeader() const {
    headerLength length;
    if (tableFrames <= 0 || tableFrames > INT32_MAX) return length;
    length.stated = int32_t(tableFrames);
    const int64_t held = int64_t(frameCount) * frameLength;
    length.held = held < tableFrames ? int32_t(held) : length.stated;
    return length;
}

void aacFile::raiseDurationToPosition() {
    if (tableComplete || durationFrames == nullptr) return;
    const int64_t reached = int64_t(currentFrame) * frameLength;
    if (reached > *durationFrames) *durationFrames = reached > INT32_MAX ? INT32_MAX : int32_t(reached);
}

bool aacFile::open(audioDataProvider* from, int32_t startOffset, formatHelp* help, int32_t* duration,
                   int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool metadataOnly,
                   bool* buffering) {
    source = from;
    durationFrames = duration;
    *durationFrames = 0;
    *sampleRate = 0;

    mp4ParseState state;
    state.position = startOffset;
    state.sampleRate = sampleRate;
    state.metadataOnly = metadataOnly;
    bool walkBuffering = false;
    readAtoms(&state, int64_t(UINT32_MAX), &walkBuffering);
    if (walkBuffering) {
        *buffering = true;
        return false;
    }
    if (state.appleLosslessSeen && !metadataOnly) {
        if (help != nullptr) help->typeHint = typeHintPlatform;
        return false;
    }
    if (state.atomCount < 2) return openAdts(startOffset, sampleRate, framesPerChunk, tagOffset, metadataOnly, buffering);
    if (state.tableInvalid) return false;

    if (metadataOnly) {
        if (state.sampleCounts[0] == 0 || frameLength == 0) return false;
        *framesPerChunk = frameLength;
        // A four-stem file reports its layout here too (its stem metadata is
        // part of what a metadata-only open is for).
        if (state.stemCount > 0) trackLayout = state.trackCount;
        if (frameLength == 1) return setDuration(state.timingTotal);
        int64_t count = 0;
        if (state.stemCount == 0 && !durationOfSmallestTrack) {
            // The duration of the track a full open would decode: a text
            // (chapter) or video track beside it does not shorten it.
            bool contiguous = false;
            if (!chooseTrack(state, &contiguous)) return false;
            count = state.sampleCounts[contiguous ? 0 : trackIndex];
            if (count == 0) return false;
        } else {
            // A four-stem file: its shortest stem.
            count = state.sampleCounts[0];
            const int32_t tracks = state.trackCount < mp4MaxTracks ? state.trackCount : mp4MaxTracks;
            for (int32_t t = 1; t < tracks; ++t)
                if (state.sampleCounts[t] > 0 && state.sampleCounts[t] < count) count = state.sampleCounts[t];
        }
        // The rate and frame length a full open reports: its first frames
        // probed for SBR as it probes them. A table that cannot be built (a
        // file a full open refuses) keeps the rate of the atoms.
        int32_t tableEnd = 0;
        bool waited = false;
        if (buildMp4FrameTable(state, *sampleRate, &tableEnd, &waited) > 0 && probeFirstFrame() == 2) {
            frameLength = 2048;
            *framesPerChunk = frameLength;
            *sampleRate *= 2;
        }
        freeFrameTable();
        return setDuration(count * frameLength);
    }
    return openMp4(state, sampleRate, framesPerChunk, tagOffset, buffering);
}

bool aacFile::chooseTrack(const mp4ParseState& state, bool* contiguous) {
    if (state.stemCount == 0 && state.sampleToChunkCounts[0] == 0) {
        trackLayout = 1;
        trackIndex = 0;
        *contiguous = true;
        return true;
    }
    if (state.stemCount == 0) {
        trackLayout = 0;
        trackIndex = 0;
        if (state.trackCount > 1 && !state.mp4aTrack[0]) {
            const int32_t tracks = state.trackCount < mp4MaxTracks ? state.trackCount : mp4MaxTracks;
            for (int32_t t = 1; t < tracks; ++t)
                if (state.mp4aTrack[t]) {
                    trackIndex = t;
                    break;
                }
        }
    } else {
        // A stem that is not among the tracks read fails rather than play
        // the chunks of every track as one.
        trackLayout = state.trackCount;
        if (trackIndex < 0 || trackIndex >= state.trackCount || trackIndex >= mp4MaxTracks) return false;
    }
    *contiguous = state.sampleToChunkCounts[trackIndex] == 0 || state.chunkCounts[trackIndex] == 0;
    return true;
}

int64_t aacFile::buildMp4FrameTable(const mp4ParseState& state, int32_t sampleRate, int32_t* tagOffset,
                                    bool* buffering) {
    const int32_t rateIndex = indexOfSampleRate(sampleRate);
    if (rateIndex < 0 || !state.requiredSeen) return 0;
    decoder->setSampleRateIndex(rateIndex);

    // The track whose tables are read.
    bool contiguous = false;
    if (!chooseTrack(state, &contiguous)) return 0;
    const int32_t t = contiguous ? 0 : trackIndex;

    // The frames of the track read; more than the source has bytes cannot be
    // (every frame takes at least one), and the duration must stay an int32.
    const int64_t count = state.sampleCounts[t];
    if (count <= 2 || count > INT32_MAX / 1024) return 0;
    if (source->length > 0 && count > source->length) return 0;
    frameCount = uint32_t(count);
    frameOffsets = allocateTable<uint32_t>(uint64_t(frameCount) + 1);
    if (frameOffsets == nullptr) return 0;

    if (contiguous) {
        int64_t p = state.mediaStart;
        if (state.firstChunkOffsets[0] > state.mediaStart && state.firstChunkOffsets[0] < state.mediaEnd)
            p = state.firstChunkOffsets[0];
        if (!buildSampleTable(&p, frameOffsets, state.sampleSizes[0], &frameCount, buffering, source)) return 0;
        *tagOffset = int32_t(p);
        frameOffsets[frameCount] = uint32_t(p);
    } else {
        frameSizes = allocateTable<uint32_t>(frameCount);
        if (frameSizes == nullptr || !buildChunkTable(state, t, tagOffset, buffering)) return 0;
    }
    return count;
}

void aacFile::freeFrameTable() {
    std::free(frameOffsets);
    std::free(frameSizes);
    frameOffsets = nullptr;
    frameSizes = nullptr;
    frameCount = 0;
}

bool aacFile::openMp4(const mp4ParseState& state, int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset,
                      bool* buffering) {
    const int64_t count = buildMp4FrameTable(state, *sampleRate, tagOffset, buffering);
    if (count == 0) return false;
    const int32_t probe = probeFirstFrame();
    if (probe == 0) return false;
    if (probe == 2) {
        frameLength = 2048;
        *sampleRate *= 2;
    } else {
        frameLength = 1024;
    }
    if (!setDuration(count * frameLength)) return false;
    tableFrames = count * frameLength;
    *framesPerChunk = frameLength;
    decoder->limitOutputFrames(frameLength);
    tableComplete = true;
    return compactFrameTable(frameOffsets, &frameCount);
}

bool aacFile::buildChunkTable(const mp4ParseState& state, int32_t t, int32_t* tagOffset, bool* buffering) {
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    const int64_t pairCount = state.sampleToChunkCounts[t];
    const int64_t chunks = state.chunkCounts[t];
    if (pairCount + 1 > INT32_MAX / 12 || chunks > INT32_MAX / 4) return false;
    std::unique_ptr<uint32_t[], FreeDeleter> pairs(allocateTable<uint32_t>(uint64_t(pairCount + 1) * 3));
    std::unique_ptr<uint32_t[], FreeDeleter> chunkOffsets(allocateTable<uint32_t>(uint64_t(chunks) + 1));
    if (!pairs || !chunkOffsets) return false;
    const auto copy = [&](void* to, int64_t offset, int64_t bytes) {
        if (bytes == 0) return true;
        if (offset < 0 || offset + bytes > INT32_MAX) return false;
        return source->copyBytesOrWait(to, int32_t(offset), int32_t(bytes), buffering, nullptr);
    };
    // (first chunk, samples per chunk, description), then the final pair.
    if (!copy(pairs.get(), state.sampleToChunkTables[t], pairCount * 12)) return false;
    if (!copy(chunkOffsets.get(), state.chunkOffsetTables[t], chunks * 4)) return false;
    const int64_t sizes = state.sampleSizes[t];
    if (sizes > 0 && !copy(frameSizes, sizes, int64_t(frameCount) * 4)) return false;
    if (sizes == 0) return false;
    for (uint32_t i = 0; i < frameCount; ++i)
        frameSizes[i] = sizes > 0 ? be32(reinterpret_cast<const uint8_t*>(frameSizes + i)) : uint32_t(-sizes);

    const auto pairField = [&](int64_t pair, int field) -> int64_t {
        if (pair >= pairCount) return field == 0 ? chunks + 1 : 0;
        return be32(reinterpret_cast<const uint8_t*>(pairs.get() + pair * 3 + field));
    };
    // Offsets beyond the source end the table, as a truncated file does.
    const int64_t limit = source->length > 0 ? source->length : INT32_MAX;
    uint32_t n = 0;
    int64_t used = 0;  // chunk offsets taken, in order
    int64_t p = 0;
    bool done = false;
    for (int64_t i = 0; i < pairCount && !done; ++i) {
        const int64_t first = pairField(i, 0);
        const int64_t next = pairField(i + 1, 0);
        const int64_t perChunk = pairField(i, 1);
        for (int64_t chunk = first; chunk < next && !done; ++chunk) {
            if (used >= chunks || n >= frameCount) {
                done = true;
                break;
            }
            const int64_t offset = be32(reinterpret_cast<const uint8_t*>(chunkOffsets.get() + used));
            ++used;
            if (offset > limit) {
                done = true;
                break;
            }
            p = offset;
            for (int64_t s = 0; s < perChunk; ++s) {
                if (n >= frameCount || p + frameSizes[n] > limit) {
                    done = true;
                    break;
                }
                frameOffsets[n] = uint32_t(p);
                p += frameSizes[n];
                ++n;
            }
        }
    }
    for (uint32_t i = n; i < frameCount; ++i) {
        frameOffsets[i] = uint32_t(p);
        frameSizes[i] = 0;
    }
    frameOffsets[frameCount] = uint32_t(p);
    *tagOffset = int32_t(p);
    return true;
}

bool aacFile::openAdts(int32_t startOffset, int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset,
                       bool metadataOnly, bool* buffering) {
    const int32_t length = source->length;
    // A complete source is scanned to its end, also for a metadata-only open,
    // whose frame count is then the one a full open decodes.
    const bool wholeSource = source->complete && length > 0;
    tableComplete = !metadataOnly && wholeSource;
    frameCount = 0;
    uint32_t votes[12] = {};
    int64_t bytesInFrames = 0;
    // A declared length bounds the scan also while the bytes are arriving.
    int64_t limit = int64_t(startOffset) + adtsArrivingScan;
    if (wholeSource || (length > 0 && int64_t(length) - 7 < limit)) limit = int64_t(length) - 7;
    const int64_t junkLimit = (limit - startOffset) / 4;
    int64_t junk = 0;
    uint8_t firstHeader[adtsCheckBytes] = {};
    uint32_t capacity = adtsTableGrowth;
    frameOffsets = allocateTable<uint32_t>(capacity + 1);
    if (frameOffsets == nullptr) return false;
    trackLayout = 1;

    int64_t p = startOffset;
    while (p < limit && p <= INT32_MAX - adtsCheckBytes) {
        uint8_t header[adtsCheckBytes];
        if (!source->copyBytesOrWait(header, int32_t(p), adtsCheckBytes, buffering, nullptr)) {
            if (*buffering) return false;
            break;
        }
        int32_t headerLength = 0, frequency = 0;
        const int32_t frameBytes = checkAdtsHeader(header, &headerLength, &frequency);
        if (frameBytes < 0) {
            ++p;
            if (++junk > junkLimit) {
                frameCount = 0;
                break;
            }
            continue;
        }
        // A header in the source's last bytes whose frame would begin past
        // its end is no frame.
        if (length > 0 && p + headerLength > length) break;
        ++votes[frequency];
        if (frameCount == 0) std::memcpy(firstHeader, header, sizeof firstHeader);
        if (frameCount == capacity) {
            auto* grown = static_cast<uint32_t*>(
                std::realloc(frameOffsets, (size_t(capacity) + adtsTableGrowth + 1) * sizeof(uint32_t)));
            if (grown == nullptr) return false;
            frameOffsets = grown;
            capacity += adtsTableGrowth;
        }
        frameOffsets[frameCount++] = uint32_t(p + headerLength);
        bytesInFrames += frameBytes;
        p += frameBytes;
    }
    if (frameCount < 3) return false;

    int32_t best = 0;
    for (int32_t i = 1; i < 12; ++i)
        if (votes[i] > votes[best]) best = i;
    *sampleRate = sampleRates[best];
    // The stream's profile and channels from its first header, the rate by the vote.
    decoder->setAdtsConfiguration(firstHeader);
    decoder->setSampleRateIndex(best);
    int64_t total = frameCount;
    if (!wholeSource) total = length > 0 ? (int64_t(length) - startOffset) / (bytesInFrames / frameCount) : 0;
    if (total < 0) total = 0;
    frameOffsets[frameCount] = uint32_t(p);

    const int32_t probe = probeFirstFrame();
    if (probe == 0) return false;
    frameLength = probe == 2 ? 2048 : 1024;
    if (probe == 2) *sampleRate *= 2;
    *framesPerChunk = frameLength;
    decoder->limitOutputFrames(frameLength);
    if (!setDuration(total * frameLength)) return false;
    *tagOffset = startOffset > 0 ? startOffset : int32_t(p);
    if (!compactFrameTable(frameOffsets, &frameCount)) return false;
    // Duration, rate and tags only: no table to seek or decode with.
    if (metadataOnly) freeFrameTable();
    return true;
}

bool aacFile::decodeFrameAt(int16_t* output, int32_t index, bool* end, bool* buffering) {
    if (index < 0 || uint32_t(index) >= frameCount) {
        *end = tableComplete;
        *buffering = !tableComplete;
        return false;
    }
    *end = *buffering = false;
    const int64_t size = frameSize(uint32_t(index));
    if (size < 0 || size > maxFrameBytes) return false;
    const char* data = nullptr;
    int32_t got = int32_t(size);
    int32_t error = 0;
    const int32_t result = source->read(&data, int32_t(frameOffsets[index]), &got, &error);
    if (result == ReadNotYet) {
        *buffering = true;
        return false;
    }
    if (result == ReadFailed) return false;
    if (result == ReadAtEnd) *end = true;
    if (*end || got >= size || !source->loading) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        const int32_t decoded = frameDecoder->decodeFrame(nullptr, &bytes, got < size ? got : int32_t(size), output);
        if (decoded == FlowDecoded) return true;
        if (decoded == FlowNeedsMoreBytes && source->loading) *buffering = true;
        return false;
    }
    *buffering = true;
    return false;
}

CodecResult aacFile::decode(int16_t* output, int32_t* frames) {
    if (frameOffsets == nullptr) {
        // Opened for metadata only: there is no table to decode from.
        *frames = 0;
        return CodecError;
    }
    if (currentFrame < 0) {
        currentFrame = 0;
        restartPending = true;
    }
    if (uint32_t(currentFrame) >= frameCount) {
        *frames = 0;
        if (tableComplete) return CodecEndOfStream;
        raiseDurationToPosition();
        // A read at the table's end keeps the source's state current, so that
        // the end of the arrival is seen.
        source->viewBytes(clampToSource(frameOffsets[frameCount]), 0, nullptr);
        return source->loading ? CodecBuffering : CodecEndOfStream;
    }

    CodecResult result = CodecDone;
    bool end = false, buffering = false;
    int32_t delivered = 0;
    if (restartPending) {
        restartPending = false;
        frameDecoder->reset();
        int32_t s = currentFrame > preRollFrames ? currentFrame - preRollFrames : 0;
        const int32_t floor = s > preRollSearch ? s - preRollSearch : 0;
        bool stop = false;
        // A frame that decodes from a fresh decoder, then the rest of the pre-roll.
        while (s > floor) {
            if (decodeFrameAt(output, s, &end, &buffering)) {
                end = false;  // the end of the source lies after the frames wanted
                ++s;
                break;
            }
            if (buffering || end) {
                stop = true;
                break;
            }
            --s;
            frameDecoder->reset();
        }
        for (; !stop && s < currentFrame; ++s) {
            if (decodeFrameAt(output, s, &end, &buffering)) {
                end = false;
                continue;
            }
            if (buffering || end) break;
            frameDecoder->reset();
        }
        if (buffering) {
            restartPending = true;
            result = CodecBuffering;
        } else if (end) {
            result = CodecEndOfStream;
        }
        if (buffering || end) {
            *frames = 0;
            raiseDurationToPosition();
            return result;
        }
    }

    int32_t wanted = frameLength > 0 ? *frames / frameLength : 0;
    int32_t failures = 0;
    const int32_t startFrame = currentFrame;
    const int32_t startSkip = skipFrames;
    const int32_t k = frameLength;
    for (;;) {
        const int32_t index = currentFrame;
        bool decoded = decodeFrameAt(output, index, &end, &buffering);
        if (!decoded && !buffering && !end) {
            // A frame that does not decode is tried once more from a fresh
            // decoder: a damaged frame before it may have left the decoder in
            // a state it cannot go on from (its first frame then is silence in
            // its place). Frame 0 is silent whether it decodes or not: it keeps
            // its place, so that every later frame keeps its own.
            frameDecoder->reset();
            decoded = index == 0 || decodeFrameAt(output, index, &end, &buffering);
        }
        if (decoded) {
            if (index == 0 || (silenceHead2112 && index == 1)) std::memset(output, 0, size_t(k) * 4);
            else if (silenceHead2112 && index == 2) std::memset(output, 0, size_t(frame2Silence) * 4);
            if (skipFrames == 0) {
                delivered += k;
                output += 2 * size_t(k);
                --wanted;
            } else if (skipFrames <= k) {
                const int32_t kept = k - skipFrames;
                std::memmove(output, output + 2 * size_t(skipFrames), size_t(kept) * 4);
                delivered += kept;
                output += 2 * size_t(kept);
                --wanted;
                skipFrames = 0;
            } else {
                skipFrames -= k;
            }
            ++currentFrame;
            result = CodecDone;
            if (end) {
                result = CodecEndOfStream;
                break;
            }
        } else if (buffering) {
            if (delivered > 0) {
                result = CodecDone;
            } else {
                currentFrame = startFrame;
                skipFrames = startSkip;
                result = CodecBuffering;
            }
            break;
        } else if (end) {
            ++currentFrame;
            result = CodecEndOfStream;
            if (tableComplete) {
                if (int64_t(currentFrame) * k < *durationFrames) *durationFrames = currentFrame * k;
                *frames = delivered;
                return result;
            }
            break;
        } else {
            ++currentFrame;
            frameDecoder->reset();
            if (++failures == failuresPerCall) {
                currentFrame = startFrame;
                skipFrames = startSkip;
                restartPending = true;
                delivered = 0;
                result = CodecError;
                break;
            }
        }
        if (wanted < 1) {
            result = CodecDone;
            break;
        }
    }
    *frames = delivered;
    raiseDurationToPosition();
    return result;
}

CodecResult aacFile::seek(int32_t frame, bool exact, int32_t* newPosition) {
    if (frameOffsets == nullptr || frame < 0 || frameLength <= 0) {
        *newPosition = INT32_MAX;
        return CodecError;
    }
    const int32_t m = frame / frameLength;
    if (!tableComplete && uint32_t(m) >= frameCount) {
        raiseDurationToPosition();
        if (source->loading) {
            *newPosition = INT32_MAX;
            return CodecBuffering;
        }
        *newPosition = *durationFrames;
        return CodecEndOfStream;
    }
    if (m != currentFrame) {
        currentFrame = m;
        restartPending = true;
    }
    if (!source->complete) {
        // The pre-roll's first frame must be there.
        int64_t first = currentFrame > preRollFrames ? currentFrame - preRollFrames : 0;
        if (first > frameCount) first = frameCount;
        bool wait = false;
        if (source->viewBytesOrWait(clampToSource(frameOffsets[first]), 0, &wait, nullptr) == nullptr) {
            *newPosition = INT32_MAX;
            raiseDurationToPosition();
            return wait ? CodecBuffering : CodecError;
        }
    }
    raiseDurationToPosition();
    if (exact) {
        skipFrames = frame - currentFrame * frameLength;
        *newPosition = frame;
    } else {
        skipFrames = 0;
        *newPosition = currentFrame * frameLength;
    }
    return CodecDone;
}

}  // namespace Quarrytone
