// aacFile: the MP4 atom walk, the sample tables, the first-frame probe and the
// frame table's compaction.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kit/media/decoder/musicFlowDecoder.h"
#include "kit/media/readers/aacFile.h"
#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

namespace {

// Bytes read for every atom: the header and the first fields of most payloads.
constexpr int32_t atomHeadBytes = 24;
// Containers entered below the top level at most.
constexpr int32_t maxDepth = 16;
constexpr int64_t maxTextAtom = 8192;
constexpr int64_t maxStemAtom = 4096;
constexpr int64_t maxFrameBytes = 1048576;
// The longest sample delta read as a timing table's own (no audio frame is
// longer; a delta with a damaged high byte is).
constexpr uint32_t maxSampleDelta = 65536;

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

bool isType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// An offset and length `source` can serve: inside its length when that is
// known (also while the bytes are still arriving), else inside int32 offsets.
bool readable(const audioDataProvider* source, int64_t offset, int64_t count) {
    const int64_t limit = source->length > 0 ? source->length : INT32_MAX;
    return offset >= 0 && count >= 0 && offset + count <= limit;
}

char* copyText(const char* bytes, int64_t size) {
    char* text = static_cast<char*>(std::malloc(size_t(size) + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, bytes, size_t(size));
    text[size] = 0;
    return text;
}

void replaceText(char** field, char* text) {
    std::free(*field);
    *field = text;
}

}  // namespace

void aacFile::checkRequiredAtoms(mp4ParseState* state) {
    if (state->mediaSeen && state->timingSeen && state->sizesSeen && state->rateSeen) state->requiredSeen = true;
    state->allMetadataSeen = state->requiredSeen && state->coverSeen && state->titleSeen && state->artistSeen &&
                             state->albumSeen && state->tempoSeen && state->genreSeen && state->commentSeen;
}

void aacFile::setSampleRate(uint32_t value, mp4ParseState* state) {
    int32_t rate = 0;
    if (value <= 11) rate = sampleRateOfIndex(int32_t(value));
    else if (value <= uint32_t(INT32_MAX) && indexOfSampleRate(int32_t(value)) >= 0) rate = int32_t(value);
    if (rate == 0) return;
    if (state->sampleRate != nullptr) *state->sampleRate = rate;
    state->rateSeen = true;
    checkRequiredAtoms(state);
}

// "stts": AAC-like when half of the samples last 1,024, or the average lies
// within 256 of 1,024 or 2,048. In a metadata-only open a table of another kind
// gives the duration in its own units (Apple Lossless), unless an AAC-like table
// was already met.
void aacFile::readTimingTable(mp4ParseState* state, int64_t payload, int64_t payloadSize, bool* buffering) {
    uint8_t head[8];
    if (payloadSize < 8 || !readable(source, payload, 8)) return;
    if (!source->copyBytesOrWait(head, int32_t(payload), 8, buffering, nullptr)) return;
    // A count beyond the entries the atom holds is read as far as they go.
    uint32_t entries = be32(head + 4);
    const uint64_t room = uint64_t(payloadSize - 8) / 8;
    if (entries > room) entries = uint32_t(room);
    const int32_t t = state->trackCount;
    // A track whose sample entry is "mp4a" and whose table names no delta an
    // audio frame can have (its one entry damaged, or counted away) has AAC's
    // timing.
    const bool aacEntry = t < mp4MaxTracks && state->mp4aTrack[t];
    if (entries == 0) {
        if (aacEntry) {
            frameLength = 1024;
            state->timingSeen = true;
            checkRequiredAtoms(state);
        }
        return;
    }
    if (!readable(source, payload + 8, int64_t(entries) * 8)) return;
    const auto* table = reinterpret_cast<const uint8_t*>(
        source->viewBytesOrWait(int32_t(payload + 8), int32_t(entries * 8), buffering, nullptr));
    if (table == nullptr) return;
    uint64_t samples = 0, aacSamples = 0, allSamples = 0;
    unsigned __int128 total = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t count = be32(table + 8 * size_t(i));
        const uint32_t delta = be32(table + 8 * size_t(i) + 4);
        allSamples += count;
        // A delta no audio frame has (one with its high bytes damaged) does
        // not weigh in the kind of timing.
        if (delta > maxSampleDelta) continue;
        samples += count;
        total += static_cast<unsigned __int128>(count) * delta;
        if (delta == 1024) aacSamples += count;
    }
    if (t < mp4MaxTracks) state->timingSamples[t] = int64_t(allSamples > INT64_MAX ? INT64_MAX : allSamples);
    if (samples == 0 && !aacEntry) return;
    const unsigned __int128 average = samples == 0 ? 0 : total / samples;
    const auto near = [&](unsigned __int128 target) {
        return average + 256 > target && average < target + 256;
    };
    if (samples == 0 || aacSamples >= samples / 2 || near(1024) || near(2048)) {
        frameLength = 1024;
        state->timingSeen = true;
        checkRequiredAtoms(state);
    } else if (state->metadataOnly && !state->timingSeen) {
        state->timingTotal = total > INT64_MAX ? INT64_MAX : int64_t(total);
        frameLength = 1;
    }
}

void aacFile::readMetadataText(mp4ParseState* state, const char* type, int64_t payload, int64_t payloadSize,
                               bool* buffering) {
    // The value inside the item's "data" atom (size, type, flags, locale).
    const int64_t valueSize = payloadSize - 16;
    if (!readable(source, payload + 16, valueSize)) return;
    const char* value = source->viewBytesOrWait(int32_t(payload + 16), int32_t(valueSize), buffering, nullptr);
    if (value == nullptr) return;
    char* text = copyText(value, valueSize);
    if (text == nullptr) return;
    switch (type[1]) {
        case 'A': replaceText(&artist, text), state->artistSeen = true; break;
        case 'n': replaceText(&title, text), state->titleSeen = true; break;
        case 'a': replaceText(&album, text), state->albumSeen = true; break;
        case 'c': replaceText(&comment, text), state->commentSeen = true; break;
        default: replaceText(&genre, text), state->genreSeen = true; break;
    }
    checkRequiredAtoms(state);
}

bool aacFile::readAtom(mp4ParseState* state, bool* buffering) {
    const int64_t start = state->position;
    const int32_t length = source->length;
    // The head: 24 bytes, or what is left of a source of known length (an atom
    // among its last 24 bytes, such as a final 20-byte "stco", is read too).
    int32_t headBytes = atomHeadBytes;
    if (length > 0 && start + atomHeadBytes > length) headBytes = int32_t(length - start);
    if (headBytes < 8 || !readable(source, start, headBytes)) return false;
    uint8_t head[atomHeadBytes] = {};
    if (!source->copyBytesOrWait(head, int32_t(start), headBytes, buffering, nullptr)) return false;

    uint64_t size = be32(head);
    int32_t headerLength = 8;
    if (size == 0) {
        // To the end of the source (an unknown end: as far as offsets go).
        size = uint64_t((length > 0 ? int64_t(length) : int64_t(UINT32_MAX)) - start);
    } else if (size == 1) {
        if (headBytes < 16) return false;
        size = be64(head + 8);
        headerLength = 16;
    }
    // A size below its header ends the level, as does a child that runs past
    // its parent or past a known end of the source. Only the top level may run
    // past the source (a truncated file).
    if (size < uint64_t(headerLength)) return false;
    if (size > uint64_t(INT64_MAX / 2)) return false;
    const int64_t end = start + int64_t(size);
    if (state->depth > 0 && (end > state->levelEnd || (length > 0 && end > length))) return false;

    const uint8_t* type = head + 4;
    const int64_t payload = start + headerLength;
    const int64_t payloadSize = int64_t(size) - headerLength;
    // Reads `count` payload bytes at `offset` (from the head when they are there).
    const auto field = [&](int64_t offset, int32_t count, uint8_t* out) {
        if (offset < 0 || offset + count > payloadSize) return false;
        if (headerLength + offset + count <= headBytes) {
            std::memcpy(out, head + headerLength + offset, size_t(count));
            return true;
        }
        if (!readable(source, payload + offset, count)) return false;
        return source->copyBytesOrWait(out, int32_t(payload + offset), count, buffering, nullptr);
    };
    const auto children = [&](int64_t from) {
        if (state->depth >= maxDepth) return;
        state->position = from;
        ++state->depth;
        readAtoms(state, end, buffering);
        --state->depth;
    };
    const int32_t t = state->trackCount;
    const bool trackTables = t < mp4MaxTracks;  // sample tables past the 64th track are ignored
    uint8_t b[16];
    // The time scale of a movie or media header: after 32-bit times (version 0)
    // or 64-bit ones (version 1).
    const auto timeScale = [&](uint32_t* scale) {
        if (!field(0, 1, b)) return false;
        if (!field(b[0] == 1 ? 20 : 12, 4, b)) return false;
        *scale = be32(b);
        return true;
    };

    if (isType(type, "moov") || isType(type, "mdia") || isType(type, "minf") || isType(type, "stbl") ||
        isType(type, "udta") || isType(type, "ilst")) {
        ++state->atomCount;
        children(payload);
    } else if (isType(type, "trak")) {
        ++state->atomCount;
        if (state->trackCount < mp4MaxTracks) children(payload);
        ++state->trackCount;
    } else if (isType(type, "meta")) {
        ++state->atomCount;
        // The iTunes form has version and flags (zero) before the children; the
        // QuickTime form has none.
        int64_t from = payload;
        if (field(0, 4, b) && be32(b) == 0) from = payload + 4;
        children(from);
    } else if (isType(type, "mvhd")) {
        if (payloadSize >= 16) {
            ++state->atomCount;
            uint32_t scale = 0;
            if (timeScale(&scale)) setSampleRate(scale, state);
        }
    } else if (isType(type, "mdhd")) {
        // Read only for a sample entry whose rate field is 0.
        uint32_t scale = 0;
        if (trackTables && timeScale(&scale)) state->mediaTimeScales[t] = scale;
    } else if (isType(type, "mdat")) {
        if (size > 64) {
            ++state->atomCount;
            state->mediaStart = payload;
            if (headerLength == 8 && headBytes == atomHeadBytes && isType(head + 12, "wide") && isType(head + 20, "mdat"))
                state->mediaStart += 16;
            state->mediaEnd = state->mediaStart + payloadSize;
            state->mediaSeen = true;
            checkRequiredAtoms(state);
        }
    } else if (isType(type, "stsd")) {
        ++state->atomCount;
        if (trackTables && field(4, 4, b) && be32(b) > 0 && field(12, 4, b)) {
            if (isType(b, "mp4a")) state->mp4aTrack[t] = true;
            if (isType(b, "alac")) {
                state->appleLosslessSeen = true;
                if (!state->metadataOnly) {
                    state->stopped = true;
                    return false;
                }
            }
            const int32_t rate = state->sampleRate != nullptr ? *state->sampleRate : 0;
            if (indexOfSampleRate(rate) < 0 && field(40, 4, b)) {
                uint32_t entryRate = be32(b) >> 16;
                // The 16.16 field holds no rate above 65,535 Hz (writers put 0
                // there): the track's time scale tells it, when it is a rate.
                const uint32_t scale = state->mediaTimeScales[t];
                if (entryRate == 0 && !entryRateZeroIsIndex && scale <= uint32_t(INT32_MAX) &&
                    indexOfSampleRate(int32_t(scale)) >= 0)
                    entryRate = scale;
                setSampleRate(entryRate, state);
            }
        }
    } else if (isType(type, "stts")) {
        ++state->atomCount;
        readTimingTable(state, payload, payloadSize, buffering);
    } else if (isType(type, "stsz")) {
        ++state->atomCount;
        if (trackTables && field(4, 8, b)) {
            const uint32_t constant = be32(b);
            const uint32_t count = be32(b + 4);
            // A count beyond the entries the atom holds is read as far as
            // they go (what the other tables name past them is not there).
            const uint64_t room = uint64_t(payloadSize - 12) / 4;
            state->sampleSizeRoom[t] = constant == 0 ? int64_t(room) : int64_t(count);
            state->sampleCounts[t] = constant == 0 && count > room ? int64_t(room) : int64_t(count);
            state->sampleSizes[t] = constant != 0 ? -int64_t(constant) : payload + 12;
            state->sizesSeen = true;
            checkRequiredAtoms(state);
        }
    } else if (isType(type, "stsc")) {
        if (trackTables && field(4, 4, b)) {
            const uint32_t count = be32(b);
            const uint64_t room = uint64_t(payloadSize - 8) / 12;
            state->sampleToChunkCounts[t] = count > room ? int64_t(room) : int64_t(count);
            state->sampleToChunkTables[t] = payload + 8;
        }
    } else if (isType(type, "stco") || isType(type, "co64")) {
        // 32-bit chunk offsets, or 64-bit ones (those past 4 GiB lie outside
        // any source read here).
        const int32_t width = isType(type, "co64") ? 8 : 4;
        if (trackTables && field(4, 4, b)) {
            const uint32_t count = be32(b);
            const uint64_t room = uint64_t(payloadSize - 8) / uint64_t(width);
            state->chunkCounts[t] = count > room ? int64_t(room) : int64_t(count);
            state->chunkOffsetRoom[t] = int64_t(room);
            state->chunkOffsetTables[t] = payload + 8;
            state->chunkOffsetWidths[t] = width;
            if (state->chunkCounts[t] > 0 && field(8, width, b)) {
                const uint64_t first = width == 8 ? be64(b) : be32(b);
                state->firstChunkOffsets[t] = first > UINT32_MAX ? int64_t(UINT32_MAX) : int64_t(first);
            }
        }
    } else if (type[0] == 0xA9 && (isType(type + 1, "ART") || isType(type + 1, "nam") || isType(type + 1, "alb") ||
                                    isType(type + 1, "cmt") || isType(type + 1, "gen"))) {
        if (payloadSize > 16 && size < uint64_t(maxTextAtom)) {
            ++state->atomCount;
            readMetadataText(state, reinterpret_cast<const char*>(type), payload, payloadSize, buffering);
        }
    } else if (isType(type, "tmpo")) {
        if (payloadSize == 18) {
            ++state->atomCount;
            if (field(14, 4, b)) {
                tempo = int32_t(be32(b));
                state->tempoSeen = true;
                checkRequiredAtoms(state);
            }
        }
    } else if (isType(type, "trkn")) {
        // The "data" atom's 16 bytes, then reserved 16 bits and the number.
        if (payloadSize >= 20 && field(16, 4, b)) {
            const uint32_t v = be32(b);
            if (v != UINT32_MAX) trackNumber = int32_t(v);
        }
    } else if (isType(type, "covr")) {
        if (payloadSize > 16) {
            ++state->atomCount;
            // Kept only when the image lies inside the source.
            const int64_t imageSize = payloadSize - 16;
            if (length > 0 && payload + 16 + imageSize <= length) {
                coverOffset = int32_t(payload + 16);
                coverSize = int32_t(imageSize);
            }
            state->coverSeen = true;
            checkRequiredAtoms(state);
        }
    } else if (isType(type, "stem")) {
        if (payloadSize > 0 && int64_t(size) < maxStemAtom && readable(source, payload, payloadSize)) {
            const char* json = source->viewBytesOrWait(int32_t(payload), int32_t(payloadSize), buffering, nullptr);
            if (json != nullptr) {
                char* text = copyText(json, payloadSize);
                if (text != nullptr) {
                    state->stemCount = countStems(text);
                    if (state->stemCount > 0) replaceText(&stemsJson, text);
                    else std::free(text);
                }
            }
        }
    }

    state->position = end;
    return true;
}

void aacFile::readAtoms(mp4ParseState* state, int64_t end, bool* buffering) {
    const int64_t outerEnd = state->levelEnd;
    state->levelEnd = end;
    bool walkBuffering = false;
    while (!walkBuffering && !state->stopped && state->position < end && readAtom(state, &walkBuffering) &&
           (!state->requiredSeen || source->complete) && (!state->metadataOnly || !state->allMetadataSeen)) {
    }
    state->levelEnd = outerEnd;
    if (walkBuffering) *buffering = true;
}

bool aacFile::movieAtomMissing(audioDataProvider* source, int32_t start) {
    const int64_t length = source->length;
    if (length <= 0 || !source->complete || source->lengthUnknown) return false;
    bool mediaSeen = false;
    int64_t p = start;
    for (int32_t atoms = 0; atoms < 64 && p + 8 <= length; ++atoms) {
        uint8_t head[16];
        const int32_t headBytes = p + 16 <= length ? 16 : 8;
        if (!source->copyBytes(head, int32_t(p), headBytes, nullptr)) return false;
        if (atoms == 0 && !isType(head + 4, "ftyp")) return false;
        if (isType(head + 4, "moov")) return false;
        if (isType(head + 4, "mdat")) mediaSeen = true;
        uint64_t size = be32(head);
        if (size == 1 && headBytes == 16) size = be64(head + 8);
        if (size == 0) break;  // to the end of the file
        if (size < 8) return false;
        if (size >= uint64_t(length - p)) break;
        p += int64_t(size);
    }
    return mediaSeen;
}

bool aacFile::buildSampleTable(int64_t* position, uint32_t* offsets, int64_t sizes, uint32_t* count, bool* buffering,
                               audioDataProvider* from) {
    if (sizes == 0) return false;
    const uint32_t n = *count;
    if (sizes > 0) {
        if (!readable(from, sizes, int64_t(n) * 4)) return false;
        if (!from->copyBytesOrWait(offsets, int32_t(sizes), int32_t(n * 4), buffering, nullptr)) return false;
    }
    const int64_t limit = from->length > 0 ? from->length : INT32_MAX;
    int64_t p = *position;
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t size = sizes > 0 ? be32(reinterpret_cast<const uint8_t*>(offsets + i)) : -sizes;
        offsets[i] = uint32_t(p);
        if (p + size > limit) {
            // The layout runs past the source: a truncated file plays the
            // whole frames it has.
            if (i < 1) return false;
            *count = i;
            break;
        }
        p += size;
    }
    *position = p;
    return true;
}

bool aacFile::compactFrameTable(uint32_t* offsets, uint32_t* count, uint32_t fewest) {
    if (frameSizes != nullptr) {
        // A chunked table keeps its empty frames: each is silence in its place
        // (its chunk lies outside the source), so that later frames keep their
        // time. The table already ends with a frame that has bytes.
        uint32_t withBytes = 0;
        for (uint32_t i = 0; i < *count; ++i) withBytes += frameSizes[i] != 0;
        return withBytes >= fewest;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < *count; ++i) {
        if (offsets[i + 1] == offsets[i]) continue;
        offsets[kept] = offsets[i];
        ++kept;
    }
    offsets[kept] = offsets[*count];
    *count = kept;
    return kept >= fewest;
}

int32_t aacFile::probeFirstFrame() {
    // A damaged frame 0 does not hide the stream's SBR: the probe goes on to
    // the next frames (as far as a restart searches back) until one decodes.
    const uint32_t probeFrames = 1 + preRollSearch;
    const uint32_t tried = frameCount < probeFrames ? frameCount : probeFrames;
    int32_t found = frameCount == 0 ? 0 : 1;
    for (uint32_t i = 0; i < tried; ++i) {
        // Frame 0 must be readable; a later frame that is not ends the search.
        const int32_t unreadable = i == 0 ? 0 : found;
        const int64_t size = frameSize(i);
        if (size < 0 || size > maxFrameBytes) return unreadable;
        const char* data = nullptr;
        int32_t got = int32_t(size);
        int32_t error = 0;
        const int32_t result = source->read(&data, int32_t(frameOffsets[i]), &got, &error);
        if (result == ReadNotYet || result == ReadFailed) return unreadable;
        if (result == ReadAvailable && got < size && source->loading) return unreadable;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        const bool decoded =
            frameDecoder->decodeFrame(nullptr, &bytes, got < size ? got : int32_t(size), nullptr) == FlowDecoded;
        if (decoded) found = *sbrFlag ? 2 : 1;
        frameDecoder->reset();
        if (decoded) break;
    }
    return found;
}

}  // namespace Quarrytone
