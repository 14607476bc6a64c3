// aacFile: the opens (MP4 and ADTS), seek, decode with its pre-roll, and the
// frame reads.
#include "kit/media/readers/aacFile.h"

#include <algorithm>
#include <climits>
#include <cstdio>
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
// Frames read while a table is built, and the bytes read for one: more than
// any raw AAC frame of up to 8 channels holds.
constexpr int32_t maxTableProbes = 1024;
constexpr int64_t maxProbedFrameBytes = 65536;
// Wrong sizes mended in one chunk at most.
constexpr int32_t maxMendsPerChunk = 4;
// An ADTS table over a source still arriving covers this much.
constexpr int64_t adtsArrivingScan = 262144;
constexpr uint32_t adtsTableGrowth = 4096;
// Frames a restart decodes before the one wanted.
constexpr int32_t preRollFrames = 2;
// Frame 0 of a stream is silent: the decoder's start, before its first complete
// overlap. (The earlier rule, a test seam now, silenced frame 1 too and this
// much of frame 2.)
constexpr int32_t frame2Silence = 64;
// Frames in a row that do not decode before the decode looks for a later
// frame that does.
constexpr int32_t failuresInARow = 8;
// The most bytes between the end of a raw frame and the next frame's offset in
// an ADTS table (the next frame's header, with CRC).
constexpr int64_t adtsMaxHeader = 9;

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

const char* aacFile::openFailureCause() const { return failureText[0] != '\0' ? failureText : nullptr; }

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
        const int64_t built = buildMp4FrameTable(state, *sampleRate, &tableEnd, &waited);
        if (framesNamedWithoutAny > 0 && state.stemCount == 0 && !durationOfSmallestTrack) {
            freeFrameTable();
            return false;
        }
        // The frames a full open finds in a file cut short.
        if (built > 0 && state.stemCount == 0 && !durationOfSmallestTrack) count = built;
        if (built > 0 && probeFirstFrame() == 2) {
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
    int64_t count = state.sampleCounts[t];
    // A size count below the samples the timing table names reads the sizes
    // the atom still holds after it.
    if (state.timingSamples[t] > count && state.sampleSizeRoom[t] > count)
        count = std::min(state.timingSamples[t], state.sampleSizeRoom[t]);
    if (count <= 2 || count > INT32_MAX / 1024) return 0;
    if (source->length > 0 && count > source->length) return 0;
    frameCount = uint32_t(count);
    tableSamples = count;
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
    // Entries whose frames lie beyond the end of a source whose length is
    // final (a local file cut short) do not count: the duration ends with the
    // last frame there. A length that is still provisional cuts nothing.
    if (source->length > 0 && source->complete && !source->lengthUnknown) {
        // A file cut before its first whole frame holds no audio.
        if (frameCount == 0) {
            framesNamedWithoutAny = count;
            std::snprintf(failureText, sizeof failureText,
                          "an MP4 file cut before its first whole AAC frame: its sample table names %lld",
                          static_cast<long long>(count));
            return 0;
        }
        return frameCount;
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
    tableFrames = tableSamples * frameLength;
    *framesPerChunk = frameLength;
    decoder->limitOutputFrames(frameLength);
    tableComplete = true;
    return compactFrameTable(frameOffsets, &frameCount, 1);
}

bool aacFile::buildChunkTable(const mp4ParseState& state, int32_t t, int32_t* tagOffset, bool* buffering) {
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    const int64_t pairCount = state.sampleToChunkCounts[t];
    int64_t chunks = state.chunkCounts[t];
    // Entries past the chunk count that the atom still holds, read when the
    // other tables name frames beyond the counted chunks.
    const int64_t room = std::max(state.chunkOffsetRoom[t], chunks);
    const int64_t width = state.chunkOffsetWidths[t] == 8 ? 8 : 4;
    if (pairCount + 1 > INT32_MAX / 12 || room > INT32_MAX / 16) return false;
    std::unique_ptr<uint32_t[], FreeDeleter> pairs(allocateTable<uint32_t>(uint64_t(pairCount + 1) * 3));
    std::unique_ptr<uint32_t[], FreeDeleter> chunkOffsets(allocateTable<uint32_t>(uint64_t(room) * (width / 4) + 1));
    std::unique_ptr<uint32_t[], FreeDeleter> sortedOffsets(allocateTable<uint32_t>(uint64_t(room) + 1));
    std::unique_ptr<uint32_t[], FreeDeleter> chunkFrames(allocateTable<uint32_t>(uint64_t(room) + 1));
    if (!pairs || !chunkOffsets || !sortedOffsets || !chunkFrames) return false;
    const auto copy = [&](void* to, int64_t offset, int64_t bytes) {
        if (bytes == 0) return true;
        if (offset < 0 || offset + bytes > INT32_MAX) return false;
        return source->copyBytesOrWait(to, int32_t(offset), int32_t(bytes), buffering, nullptr);
    };
    // (first chunk, samples per chunk, description), then the final pair.
    if (!copy(pairs.get(), state.sampleToChunkTables[t], pairCount * 12)) return false;
    if (!copy(chunkOffsets.get(), state.chunkOffsetTables[t], room * width)) return false;
    const int64_t sizes = state.sampleSizes[t];
    if (sizes > 0 && !copy(frameSizes, sizes, int64_t(frameCount) * 4)) return false;
    if (sizes == 0) return false;
    for (uint32_t i = 0; i < frameCount; ++i)
        frameSizes[i] = sizes > 0 ? be32(reinterpret_cast<const uint8_t*>(frameSizes + i)) : uint32_t(-sizes);
    const auto* offsetBytes = reinterpret_cast<const uint8_t*>(chunkOffsets.get());
    for (int64_t c = 0; c < room; ++c) {
        // (In place: entry c is read before entries below it are written.)
        uint64_t offset = be32(offsetBytes + c * width);
        if (width == 8) offset = offset << 32 | be32(offsetBytes + c * width + 4);
        chunkOffsets[c] = offset > UINT32_MAX ? UINT32_MAX : uint32_t(offset);
    }

    const auto pairField = [&](int64_t pair, int field) -> int64_t {
        return be32(reinterpret_cast<const uint8_t*>(pairs.get() + pair * 3 + field));
    };
    // The frames of each chunk. The sample-to-chunk entries give them when
    // they start at chunk 1 and rise, their samples per chunk are counts the
    // table can hold, and they name the track's frames (reading the chunk
    // entries past the count that the atom still holds when the counted
    // chunks fall short).
    bool rising = pairCount > 0 && pairField(0, 0) == 1;
    for (int64_t i = 0; rising && i < pairCount; ++i) {
        if (i > 0 && pairField(i, 0) <= pairField(i - 1, 0)) rising = false;
        if (pairField(i, 1) > frameCount) rising = false;
    }
    // The samples per chunk of chunk c (from 0) by the entries that rise from
    // the first one (whose first chunk is read as 1), for a chunk whose
    // frames the layout does not tell; asked for chunks in rising order.
    int64_t listedPair = 0, listedFirst = 1;
    int64_t listedValue = pairCount > 0 ? pairField(0, 1) : 0;
    const auto listed = [&](int64_t c) -> int64_t {
        for (; listedPair + 1 < pairCount; ++listedPair) {
            const int64_t first = pairField(listedPair + 1, 0);
            if (first <= listedFirst) continue;  // does not rise: passed over
            if (first > c + 1) break;
            listedFirst = first;
            listedValue = pairField(listedPair + 1, 1);
        }
        return std::min<int64_t>(listedValue, frameCount);
    };
    int64_t named = 0;
    if (rising) {
        int64_t pair = 0;
        for (int64_t c = 0; c < room && (c < chunks || named < frameCount); ++c) {
            while (pair + 1 < pairCount && pairField(pair + 1, 0) <= c + 1) ++pair;
            chunkFrames[c] = uint32_t(pairField(pair, 1));
            named += chunkFrames[c];
            if (c >= chunks) chunks = c + 1;
        }
    }
    if (!rising || named != int64_t(frameCount)) {
        // The layout the chunk offsets and sizes give: a chunk holds the
        // frames that end exactly where the next chunk starts; one that ends
        // nowhere such (a gap, or the last chunk) holds what the entries
        // above say, the last chunk the frames left.
        // (The sizes walked over all chunks are bounded: offsets that name no
        // layout cost no more than a few passes over the table.)
        int64_t walk = 8 * int64_t(frameCount) + 4096;
        uint32_t n = 0;
        for (int64_t c = 0; c < chunks; ++c) {
            const uint32_t left = frameCount - n;
            uint32_t count = 0;
            if (c + 1 == chunks) {
                count = left;
            } else {
                const int64_t next = chunkOffsets[c + 1];
                int64_t p = chunkOffsets[c];
                uint32_t k = 0;
                while (next > chunkOffsets[c] && k < left && p < next && walk-- > 0) p += frameSizes[n + k++];
                count = next > chunkOffsets[c] && p == next ? k : uint32_t(std::min<int64_t>(listed(c), left));
            }
            chunkFrames[c] = count;
            n += count;
        }
    }
    for (int64_t c = 0; c < chunks; ++c) sortedOffsets[c] = chunkOffsets[c];
    std::sort(sortedOffsets.get(), sortedOffsets.get() + chunks);
    // Where a chunk's bytes must end: the track's next chunk in the file, or
    // the end of the media data that holds it.
    const auto chunkBoundary = [&](int64_t offset) -> int64_t {
        const uint32_t* next = std::upper_bound(sortedOffsets.get(), sortedOffsets.get() + chunks, uint32_t(offset));
        int64_t boundary = next != sortedOffsets.get() + chunks ? int64_t(*next) : INT64_MAX;
        if (offset >= state.mediaStart && offset < state.mediaEnd && state.mediaEnd < boundary)
            boundary = state.mediaEnd;
        return boundary;
    };
    const int64_t limit = source->length > 0 ? source->length : INT32_MAX;
    uint32_t n = 0;
    int64_t end = 0;   // the end of the last frame whose bytes are all in the source
    uint32_t present = 0;  // frames up to the last one whose bytes are in the source
    bool lastChunkWhole = false;  // every frame of the chunk before was found
    // Frames read to check a table's entries: a few damaged ones cost a frame
    // each, and a table that is damaged throughout costs no more than these.
    probesLeft = maxTableProbes;
    for (int64_t used = 0; used < chunks && n < frameCount; ++used) {
        const uint32_t last = chunkFrames[used] < frameCount - n ? n + chunkFrames[used] : frameCount;
        int64_t offset = chunkOffsets[used];
        int64_t boundary = chunkBoundary(offset);
        // A chunk whose offset holds no frame of its first size while the
        // end of the chunk before it does (the layout of a file written
        // in one run): the offset is damaged and the frames follow on.
        if (n < last && end > 0 && offset != end && lastChunkWhole && probesLeft > 0 &&
            rawFrameBytes(offset, frameSizes[n]) != int64_t(frameSizes[n]) &&
            rawFrameBytes(end, frameSizes[n]) == int64_t(frameSizes[n])) {
            offset = end;
            boundary = INT64_MAX;  // its end is not known
        }
        const int64_t chunkEnd = boundary < limit ? boundary : limit;
        if (n < last && probesLeft > 0) mendChunkEntries(offset, n, last, chunkEnd, boundary <= limit);
        int64_t p = offset;
        lastChunkWhole = true;
        // The entries' bytes after the frame at hand, for repairedSize.
        int64_t rest = 0;
        for (uint32_t k = n; k < last; ++k) rest += frameSizes[k];
        for (; n < last; ++n) {
            int64_t size = frameSizes[n];
            rest -= size;
            if (p + size > chunkEnd) {
                if (probesLeft > 0) size = repairedSize(p, size, chunkEnd, boundary <= limit, rest);
                else if (p + size > limit) size = -1;
            }
            if (size < 0) break;  // the rest of the chunk cannot be found
            frameOffsets[n] = uint32_t(p);
            frameSizes[n] = uint32_t(size);
            p += size;
            if (size > 0) {
                end = p;
                present = n + 1;
            }
        }
        // Frames whose bytes lie outside the source: silence in their place
        // when a later chunk has its frames, dropped at the end.
        if (n < last) lastChunkWhole = false;
        for (; n < last; ++n) {
            frameOffsets[n] = uint32_t(offset < limit ? offset : limit);
            frameSizes[n] = 0;
        }
    }
    for (uint32_t i = n; i < frameCount; ++i) {
        frameOffsets[i] = uint32_t(end);
        frameSizes[i] = 0;
    }
    frameCount = present;
    frameOffsets[frameCount] = uint32_t(end);
    *tagOffset = int32_t(end);
    return true;
}

bool aacFile::frameFits(int64_t offset, int64_t size) {
    return size > 0 && rawFrameBytes(offset, size) == size;
}

void aacFile::mendChunkEntries(int64_t offset, uint32_t first, uint32_t last, int64_t chunkEnd, bool endIsBoundary) {
    // The start of frame k of the chunk by the entries before it.
    const auto startOf = [&](uint32_t k) {
        int64_t p = offset;
        for (uint32_t i = first; i < k; ++i) p += frameSizes[i];
        return p;
    };
    for (int32_t round = 0; round < maxMendsPerChunk && probesLeft > 0; ++round) {
        // The last frame whose bytes the entries put before the chunk's end.
        int64_t p = offset;
        uint32_t fitting = first;
        for (uint32_t k = first; k < last && p + frameSizes[k] <= chunkEnd; ++k) {
            p += frameSizes[k];
            fitting = k + 1;
        }
        if (fitting == first) return;
        uint32_t check = fitting - 1;
        bool placed = false;  // the frames before `check` are known to be in place
        if (fitting == last && endIsBoundary && p == chunkEnd) {
            // Entries that fill the chunk to its boundary are right, unless
            // two wrong ones make up for each other: a long chunk has a frame
            // of every 64 checked, at most 7, evenly spread.
            const uint32_t spread = std::min<uint32_t>((last - first) / 64, 7);
            bool whole = true;
            for (uint32_t i = 1; i <= spread && whole; ++i) {
                check = first + uint32_t(uint64_t(last - first) * i / (spread + 1));
                whole = frameFits(startOf(check), frameSizes[check]);
            }
            if (whole) return;
        } else if (frameFits(startOf(check), frameSizes[check])) {
            // Every frame up to this one is in place (entries that end before
            // the chunk's end leave a gap, as interleaved tracks do): the
            // entry after it, whose bytes run past the end, is the one to
            // mend. (A frame cut by the source's end finds no next frame.)
            if (fitting == last) return;
            check = fitting;
            placed = true;
        }
        // The first frame whose entry does not match its bytes: every frame
        // before it decodes at its place with its size, and every one after it
        // is out of place. (A chunk whose first frame decodes at its offset
        // with other bytes than its entry's is that; one where no frame
        // decodes at its offset is not mended here.)
        uint32_t good = first, bad = check;
        if (!placed) {
            if (!frameFits(offset, frameSizes[first])) {
                if (rawFrameBytes(offset, std::min<int64_t>(chunkEnd, INT32_MAX) - offset) <= 0) return;
                bad = first;
            } else if (check == first) {
                return;
            }
        }
        while (!placed && bad - good > 1) {
            const uint32_t middle = good + (bad - good) / 2;
            if (frameFits(startOf(middle), frameSizes[middle])) good = middle;
            else bad = middle;
        }
        const int64_t start = startOf(bad);
        // Where the next frame starts: before the chunk's boundary by the
        // sizes after it, or after the bytes the frame's own syntax uses.
        int64_t candidates[2];
        int32_t count = 0;
        if (endIsBoundary) {
            int64_t rest = 0;
            for (uint32_t i = bad + 1; i < last; ++i) rest += frameSizes[i];
            if (chunkEnd - rest > start) candidates[count++] = chunkEnd - rest;
        }
        const int64_t used = rawFrameBytes(start, std::min<int64_t>(chunkEnd, INT32_MAX) - start);
        if (used > 0 && (count == 0 || start + used != candidates[0])) candidates[count++] = start + used;
        bool mended = false;
        for (int32_t i = 0; i < count && !mended; ++i) {
            const int64_t size = candidates[i] - start;
            if (size <= 0 || size > maxProbedFrameBytes) continue;
            mended = bad + 1 < last ? frameFits(candidates[i], frameSizes[bad + 1]) : frameFits(start, size);
            if (mended) frameSizes[bad] = uint32_t(size);
        }
        if (!mended) return;
    }
}

int64_t aacFile::rawFrameBytes(int64_t offset, int64_t size) {
    const int64_t limit = source->length > 0 ? source->length : INT32_MAX;
    int64_t available = limit - offset;
    if (available > size) available = size;
    if (available > maxProbedFrameBytes) available = maxProbedFrameBytes;
    if (offset < 0 || available <= 0 || probesLeft <= 0) return -1;
    --probesLeft;
    const char* data = nullptr;
    int32_t got = int32_t(available);
    int32_t error = 0;
    const int32_t result = source->read(&data, int32_t(offset), &got, &error);
    if ((result != ReadAvailable && result != ReadAtEnd) || got <= 0) return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const auto* from = bytes;
    frameDecoder->reset();
    const int32_t decoded = frameDecoder->decodeFrame(nullptr, &bytes, got, nullptr);
    frameDecoder->reset();
    const int64_t used = bytes - from;
    return decoded == FlowDecoded && used > 0 && used <= got ? used : -1;
}

int64_t aacFile::repairedSize(int64_t offset, int64_t size, int64_t chunkEnd, bool chunkEndIsBoundary,
                              int64_t rest) {
    const int64_t limit = source->length > 0 ? source->length : INT32_MAX;
    if (offset >= limit) return -1;
    // The raw frame that starts here: the bytes its syntax uses are its size
    // (all of the entry's: the entry is right and the chunk's end is not).
    const int64_t used = rawFrameBytes(offset, size);
    if (used > 0 && used <= size) return used;
    // A frame that does not decode: the bytes left between it and a boundary
    // after the chunk's other frames.
    if (chunkEndIsBoundary) {
        const int64_t left = chunkEnd - offset - rest;
        if (left > 0 && left < size) return left;
    }
    // Its bytes run past the source: this frame and the chunk's others are not
    // there. Otherwise the entry stays (its frame may still decode).
    return offset + size > limit ? -1 : size;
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
        // Nor, in a source of final length, one cut short by its end.
        if (wholeSource && !source->lengthUnknown && p + frameBytes > length) break;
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
    if (!compactFrameTable(frameOffsets, &frameCount, 4)) return false;
    // Duration, rate and tags only: no table to seek or decode with.
    if (metadataOnly) freeFrameTable();
    return true;
}

bool aacFile::decodeFrameAt(int16_t* output, int32_t index, bool* end, bool* buffering) {
    if (index < 0 || uint32_t(index) >= frameCount) {
        lastFrameCut = true;  // no frame there
        *end = tableComplete;
        *buffering = !tableComplete;
        return false;
    }
    *end = *buffering = false;
    lastFrameBytesUsed = 0;
    lastFrameCut = false;
    const int64_t size = frameSize(uint32_t(index));
    if (size < 0 || size > maxFrameBytes) return false;
    // A frame whose chunk lies outside the source has no bytes to read.
    if (size == 0 && frameSizes != nullptr) return false;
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
        const auto* from = bytes;
        lastFrameCut = got < size;
        const int32_t decoded = frameDecoder->decodeFrame(nullptr, &bytes, got < size ? got : int32_t(size), output);
        if (decoded == FlowDecoded) {
            lastFrameBytesUsed = int32_t(bytes - from);
            return true;
        }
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
        failureRun = 0;
        silentUntil = 0;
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
    const int32_t startFrame = currentFrame;
    const int32_t startSkip = skipFrames;
    const int32_t k = frameLength;
    for (;;) {
        const int32_t index = currentFrame;
        if (index >= undecodableFrom) {
            // Nothing from here on decodes: the frames before go out, then
            // every call here fails (rather than giving another run of
            // silence before it finds the same again).
            if (delivered == 0) result = CodecError;
            break;
        }
        bool decoded = false;
        bool silent = false;
        if (frameSizes != nullptr && uint32_t(index) < frameCount && frameSizes[index] == 0) {
            // A frame whose chunk lies outside the source: silence in its place.
            end = buffering = false;
            silent = true;
        } else {
            decoded = decodeFrameAt(output, index, &end, &buffering);
            if (!decoded && !buffering && !end) {
                // A frame that does not decode is tried once more from a fresh
                // decoder: a damaged frame before it may have left the decoder
                // in a state it cannot go on from (its first frame then is
                // silence in its place). Frame 0 is silent whether it decodes
                // or not: it keeps its place, so that every later frame keeps
                // its own.
                frameDecoder->reset();
                decoded = index == 0 || decodeFrameAt(output, index, &end, &buffering);
            }
            // A frame whose bytes are all there but do not decode is silence of
            // its own length, so that later frames keep their time.
            silent = !decoded && !buffering && (!end || !lastFrameCut);
        }
        if (decoded) failureRun = 0;
        if (silent && (frameSizes == nullptr || frameSizes[index] != 0)) {
            // Many in a row go on only when a later frame decodes: the rest
            // of a stream that does not is an error.
            if (++failureRun >= failuresInARow && index >= silentUntil) {
                const int32_t next = nextDecodableFrame(index + 1, output);
                if (next < 0) {
                    undecodableFrom = std::max(index - failureRun + 1, 0);
                    currentFrame = startFrame;
                    skipFrames = startSkip;
                    restartPending = true;
                    delivered = 0;
                    result = CodecError;
                    break;
                }
                silentUntil = next;
            }
            // The frame after it decodes as after a seek to it.
            primeDecoder(index, output);
        }
        if (silent && index >= lostCountedTo) {
            // Counted once: a seek back decodes the same frames again.
            const int32_t at = index * k;
            if (lost.frames == 0) lost.first = at;
            lost.frames += k;
            lost.end = at + k;
            lostCountedTo = index + 1;
        }
        if (decoded || silent) {
            if (silent || index == 0 || (silenceHead2112 && index == 1)) std::memset(output, 0, size_t(k) * 4);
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
        } else {
            // The source ends inside this frame: the stream ends before it.
            ++currentFrame;
            result = CodecEndOfStream;
            if (tableComplete) {
                if (int64_t(index) * k < *durationFrames) *durationFrames = index * k;
                *frames = delivered;
                return result;
            }
            break;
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

void aacFile::primeDecoder(int32_t failed, int16_t* scratch) {
    frameDecoder->reset();
    bool end = false, buffering = false;
    for (int32_t i = failed > preRollFrames ? failed - preRollFrames : 0; i < failed; ++i)
        if (!decodeFrameAt(scratch, i, &end, &buffering)) frameDecoder->reset();
}

int32_t aacFile::nextDecodableFrame(int32_t from, int16_t* scratch) {
    int32_t found = -1;
    for (int32_t i = from; i >= 0 && uint32_t(i) < frameCount; ++i) {
        if (frameSizes != nullptr && frameSizes[i] == 0) continue;
        frameDecoder->reset();
        bool end = false, buffering = false;
        const bool decoded = decodeFrameAt(scratch, i, &end, &buffering);
        // Bytes not there yet: no verdict while they arrive.
        if (buffering) {
            found = i;
            break;
        }
        // A frame found by chance in damaged bytes seldom uses exactly the
        // bytes its table gives (all but the next ADTS header's).
        const int64_t size = frameSize(uint32_t(i));
        if (decoded && lastFrameBytesUsed <= size && lastFrameBytesUsed + adtsMaxHeader >= size) {
            found = i;
            break;
        }
        if (end) break;
    }
    frameDecoder->reset();
    return found;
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
