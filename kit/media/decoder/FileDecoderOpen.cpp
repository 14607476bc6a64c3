// FileDecoder: choosing the byte source, probing the first bytes, choosing and
// opening the format reader, and the re-open after a download has finished.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/media/decoder/codecFactories.h"
#include "kit/media/decoder/formatScore.h"
#include "kit/media/readers/Id3.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/RawPcmReader.h"
#include "kit/media/readers/aacFile.h"
#include "kit/media/readers/appleCodec.h"
#include "kit/media/readers/audioDataProvider.h"
#include "kit/media/readers/iPodReader.h"
#include "kit/media/readers/localAudioFileReader.h"
#include "kit/media/readers/memoryFileReader.h"
#include "kit/media/readers/progressiveAudioFileReader.h"
#include "kit/media/readers/quickTimeMetadata.h"
#include "kit/media/readers/waveFile.h"

namespace Quarrytone {

namespace {

// Bytes the probe looks at: an ID3v1 tag with its extended part in front.
constexpr int32_t probeBytes = 230;
// QuickTime media data larger than this is the audio.
constexpr uint32_t quickTimeAudioMinimum = 32768;
// How far the box walk looks when the source's length is not known yet.
constexpr int64_t quickTimeUnknownLimit = 1048576;

bool hasPrefix(const char* path, const char* prefix) { return strncasecmp(path, prefix, std::strlen(prefix)) == 0; }

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

int32_t saturated(int64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

// Frees what the record owns and clears it for an open.
void prepareFormatHelp(formatHelp& help, int32_t stemIndex) {
    freeFormatHelp(&help);
    help = formatHelp{};
    help.typeHint = typeHintNone;
    help.rawSampleFormat = pcmNone;
    help.sampleOrder = 1;
    help.skipTagSearch = 0;
    help.stemIndex = stemIndex;
}

// The leading bytes the probe found, and where.
struct ProbeBytes {
    uint8_t bytes[probeBytes];
    bool present = false;
};

}  // namespace

namespace {

// The probe: where the audio data starts (id3skip) past a leading tag or inside
// a QuickTime movie, and which tag was found. 0, 7, 1003, 1004, or the error code
// of a failed download.
DecoderStatus probe(FileDecoderInternals& d) {
    audioDataProvider* source = d.currentSource;
    d.id3skip = 0;
    ProbeBytes first;
    {
        const char* data = nullptr;
        int32_t size = probeBytes;
        int32_t error = 0;
        const int32_t result = source->read(&data, 0, &size, &error);
        if (result == ReadNotYet) return DecoderBuffering;
        if (result == ReadFailed) {
            if (source == d.progressiveSource) return error;
        } else if (size >= probeBytes && data != nullptr) {
            std::memcpy(first.bytes, data, probeBytes);
            first.present = true;
        }
    }

    // A QuickTime movie: the audio is the first large media data box.
    if (first.present && std::memcmp(first.bytes + 4, "ftyp", 4) == 0 && std::memcmp(first.bytes + 8, "qt  ", 4) == 0) {
        first.present = false;
        int64_t offset = 0;
        int64_t limit = source->length > 0 ? source->length : quickTimeUnknownLimit;
        while (offset < limit && offset <= INT32_MAX - 8) {
            uint8_t box[8];
            bool wait = false;
            int32_t error = 0;
            if (!source->copyBytesOrWait(box, static_cast<int32_t>(offset), 8, &wait, &error)) {
                if (wait) return DecoderBuffering;
                break;
            }
            const uint32_t size = be32(box);
            // Sizes under 8 (0 means "to the end", 1 a 64-bit size) and sizes that
            // an int32 offset cannot follow end the walk.
            if (size < 8 || size > INT32_MAX) break;
            if (std::memcmp(box + 4, "mdat", 4) == 0 && size > quickTimeAudioMinimum) {
                const int64_t end = offset + size;
                if (!source->loading && end < INT32_MAX) {
                    quickTimeWalkState walk;
                    walk.source = source;
                    walk.artist = &d.quickTimeArtist;
                    walk.title = &d.quickTimeTitle;
                    walk.album = &d.quickTimeAlbum;
                    walk.position = static_cast<int32_t>(end);
                    readQuickTimeMetadata(&walk, source->length);
                }
                d.id3skip = static_cast<int32_t>(offset + 8);
                const char* view = source->viewBytesOrWait(d.id3skip, probeBytes, &wait, &error);
                if (view == nullptr) return wait ? DecoderBuffering : DecoderId3ReadError;
                std::memcpy(first.bytes, view, probeBytes);
                first.present = true;
                if (end < source->length) source->length = static_cast<int32_t>(end);
                break;
            }
            offset += size;
            limit = source->length > 0 ? source->length : quickTimeUnknownLimit;
        }
    }

    if (!first.present || d.help.skipTagSearch) return DecoderOk;
    const uint8_t* b = first.bytes;
    if (std::memcmp(b, "ID3", 3) == 0) {
        d.tagOffset = 0;
        const uint8_t version = b[3];
        if (version == platformDecoderChannels) {
            d.help.channels = platformDecoderChannels;
        } else if (version >= 2 && version <= 4) {
            // Byte 4 is checked as the flags byte: a tag of a later revision is
            // not one this decoder knows.
            if (b[4] != 0) return DecoderId3VersionError;
            d.tagKind = version;
            d.tagSize = readId3Size(version, b + 6, true) + 10;
            d.id3skip = saturated(int64_t(d.id3skip) + d.tagSize);
        } else {
            return DecoderId3VersionError;
        }
    } else if (std::memcmp(b, "TAG", 3) == 0) {
        d.tagKind = 1;
        d.tagSize = (b[3] == '+' && std::memcmp(b + 227, "TAG", 3) == 0) ? 355 : 128;
        d.id3skip = saturated(int64_t(d.id3skip) + d.tagSize);
    }
    return DecoderOk;
}

// A tag after the audio, at the offset the reader named.
void findEndTag(FileDecoderInternals& d) {
    audioDataProvider* source = d.currentSource;
    if (d.help.skipTagSearch || d.tagSize >= 1 || source->length <= 0) return;
    if (d.endID3Pos <= 0 || d.endID3Pos >= source->length) return;
    const int32_t savedOffset = source->lastOffset;
    int32_t size = source->length - d.endID3Pos;
    if (size > probeBytes) size = probeBytes;
    bool endReached = false;
    int32_t error = 0;
    const char* data = source->readPartial(d.endID3Pos, &size, &endReached, &error);
    if (data != nullptr && size > 6) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(data);
        // An ID3v2 header needs its ten bytes for the size field.
        if (size >= 10 && std::memcmp(b, "ID3", 3) == 0 && b[3] >= 2 && b[3] <= 4 && b[4] == 0) {
            d.tagKind = b[3];
            d.tagOffset = d.endID3Pos;
            d.tagSize = readId3Size(b[3], b + 6, true) + 10;
        } else if (std::memcmp(b, "TAG", 3) == 0) {
            d.tagKind = 1;
            d.tagOffset = d.endID3Pos;
            d.tagSize = (b[3] == '+' && size >= probeBytes && std::memcmp(b + 227, "TAG", 3) == 0) ? 355 : 128;
        }
    }
    source->viewBytes(savedOffset, 0, &error);
}

// Opens `reader` on the current source the way every candidate is opened.
bool openReader(FileDecoderInternals& d, musicCodec* reader, bool* buffering) {
    return reader->open(d.currentSource, d.id3skip, &d.help, &d.durationFrames, &d.sampleRate, &d.framesPerChunk,
                        &d.endID3Pos, d.metadataOnly, buffering);
}

void setCodec(FileDecoderInternals& d, musicCodec* codec, int32_t formatKind) {
    delete d.codec;
    d.codec = codec;
    d.formatKind = formatKind;
}

// Steps of the open from the format choice on: 0, 7 or 1005 (or the source's
// error code when the audio's first bytes cannot be read).
DecoderStatus chooseAndOpenReader(FileDecoderInternals& d) {
    audioDataProvider* source = d.currentSource;
    const bool platformOnly = d.help.channels == platformDecoderChannels || d.help.typeHint == typeHintPlatform;
    if (!platformOnly) {
        uint8_t first8[8];
        bool wait = false;
        int32_t error = 0;
        // A tag that runs to (or past) the end leaves no audio to look at.
        const bool pastEnd = source->length > 0 && !source->lengthUnknown && d.id3skip >= source->length;
        if (pastEnd || !source->copyBytesOrWait(first8, d.id3skip, 8, &wait, &error)) {
            if (wait) return DecoderBuffering;
            // A source too short to hold audio after its tag sets no code.
            return error != 0 ? error : DecoderUnknownFormat;
        }
        const auto order = scoreFormats(d.help.typeHint, first8);
        const codecSlotTable& slots = codecFactories();
        for (const formatCandidate candidate : order) {
            const codecSlot& slot = slots[candidate];
            if (!slot.create) continue;
            std::unique_ptr<musicCodec> reader = slot.create(d.stemIndex);
            if (!reader) continue;
            bool buffering = false;
            if (openReader(d, reader.get(), &buffering)) {
                setCodec(d, reader.release(), slot.formatKind);
                break;
            }
            if (const char* why = reader->openFailureCause(); why != nullptr && d.streamFailure[0] == '\0')
                std::snprintf(d.streamFailure, sizeof d.streamFailure, "%s", why);
            // A RIFF file whose data chunk holds another format (MPEG audio with
            // format tag 0x55) hands the chunk on to the readers after it.
            if (const auto* wave = dynamic_cast<const waveFile*>(reader.get()); wave && wave->dataChunkOffset > 0)
                d.id3skip = wave->dataChunkOffset;
            reader.reset();
            if (buffering || source->loading) return DecoderBuffering;
        }
    }
    if (d.codec == nullptr && source->length > 0) {
        auto platform = std::make_unique<appleCodec>();
        bool buffering = false;
        if (openReader(d, platform.get(), &buffering)) setCodec(d, platform.release(), 4);
        else if (buffering) return DecoderBuffering;
    }
    if (d.codec != nullptr) {
        // A reader tried before the one that opened may have left a cause.
        d.streamFailure[0] = '\0';
        return DecoderOk;
    }
    if (aacFile::movieAtomMissing(source, d.id3skip))
        std::snprintf(d.streamFailure, sizeof d.streamFailure,
                      "an MP4 file whose moov atom, with its sample tables, is missing: the file ends in its "
                      "media data");
    return DecoderUnknownFormat;
}

}  // namespace

DecoderStatus FileDecoder::open(const char* path, bool metadataOnly, int32_t byteOffset, int32_t byteLength,
                                int32_t stemIndex, WebRequest* request) {
    FileDecoderInternals& d = *internals;
    if (path == nullptr) return DecoderPathNull;

    setCodec(d, nullptr, 0);
    delete d.hls;
    d.hls = nullptr;
    d.metadataOnly = metadataOnly;
    std::free(d.quickTimeArtist);
    std::free(d.quickTimeTitle);
    std::free(d.quickTimeAlbum);
    d.quickTimeArtist = d.quickTimeTitle = d.quickTimeAlbum = nullptr;
    d.sampleRate = d.framesPerChunk = d.durationFrames = 0;
    d.endID3Pos = d.tagOffset = d.tagSize = d.id3skip = 0;
    d.tagKind = 0;
    d.clearTags();
    d.positionFrames = INT32_MAX;
    d.atEnd = d.lengthUnknownAtOpen = d.hasPendingSeek = false;
    d.download = hasPrefix(path, "http://") || hasPrefix(path, "https://");
    d.stemIndex = stemIndex;
    d.streamFailure[0] = '\0';

    // Raw PCM in memory is read directly. The reader takes its reference to the
    // new object before it lets go of the one it holds, and closes itself for
    // every other path.
    if (d.rawPcmReader->open(path)) return DecoderOk;

    d.bufferedStart.store(0.0f, std::memory_order_relaxed);
    audioDataProvider* chosen;
    if (hasPrefix(path, "ipod-library://")) {
        chosen = d.ipodSource;
        d.bufferedEnd.store(1.0f, std::memory_order_relaxed);
    } else if (hasPrefix(path, "http://") || hasPrefix(path, "https://")) {
        chosen = d.progressiveSource;
        d.bufferedEnd.store(0.0f, std::memory_order_relaxed);
    } else if (hasPrefix(path, MemoryAudio::audioFilePrefix)) {
        chosen = d.memorySource;
        d.bufferedEnd.store(0.0f, std::memory_order_relaxed);
    } else {
        chosen = d.localSource;
        d.bufferedEnd.store(1.0f, std::memory_order_relaxed);
    }
    if (d.substituteSource != nullptr) chosen = d.substituteSource;
    if (chosen != d.currentSource && d.currentSource != nullptr) d.currentSource->close();
    d.currentSource = chosen;

    prepareFormatHelp(d.help, stemIndex);
    // The template follows the source it is used for.
    if (request != nullptr) request->replaceUrl(path);
    DecoderStatus status = chosen->open(path, !metadataOnly, &d.help, byteOffset, byteLength, request);
    if (status == DecoderOk && metadataOnly && (!chosen->complete || chosen->length < 1)) status = DecoderSlowFileRead;
    if (status == DecoderOk) status = probe(d);
    if (status == DecoderOk) status = chooseAndOpenReader(d);
    // A source that fails for good under the open fails every read after it:
    // whichever step met the failure first (the probe, a reader's header, the
    // format choice), the open reports the source's own failure, not a format
    // it could no longer read.
    if (status != DecoderOk && status != DecoderBuffering) {
        if (const uint32_t failure = chosen->failedStatus()) status = static_cast<DecoderStatus>(failure);
    }
    if (status == DecoderOk) {
        d.lengthUnknownAtOpen = chosen->lengthUnknown;
        findEndTag(d);
        if (!metadataOnly) d.seekCodec(0, false);
    } else {
        setCodec(d, nullptr, 0);
        d.sampleRate = d.framesPerChunk = d.durationFrames = 0;
    }
    freeFormatHelp(&d.help);
    return status;
}

DecoderStatus FileDecoder::openMemoryBlock(void* block, int32_t sizeBytes, bool metadataOnly) {
    MemoryAudio* object = MemoryAudio::create(0, 0, sizeBytes < 0 ? 0 : sizeBytes, true);
    if (object == nullptr) {
        std::free(block);
        return DecoderOutOfMemory;
    }
    // A block that cannot be appended stays the caller's: free it. The object is
    // then empty, and the open below frees it with an error.
    if (!MemoryAudio::append(object, block, sizeBytes < 0 ? 0 : uint64_t(sizeBytes))) std::free(block);
    return openMemoryObject(object, metadataOnly);
}

DecoderStatus FileDecoder::openMemoryObject(MemoryAudio* memoryAudio, bool metadataOnly) {
    if (memoryAudio == nullptr) return DecoderPathNull;
    char url[128];
    std::snprintf(url, sizeof url, "memory://%s.%llu", MemoryAudio::sampleRate(memoryAudio) > 0 ? "raw_pcm_16" : "audiofile",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(memoryAudio)));
    return open(url, metadataOnly, 0, 0, 0, nullptr);
}

void FileDecoder::reopenWhenComplete() {
    FileDecoderInternals& d = *internals;
    if (d.mode() != DecoderMode::Codec || d.currentSource == nullptr) return;
    const int32_t oldPosition = d.positionFrames == INT32_MAX ? (d.hasPendingSeek ? d.pendingSeekFrame : 0)
                                                              : d.positionFrames;
    const int32_t target = oldPosition < 0 ? 0 : oldPosition;

    if (d.reopenDue()) {
        d.lengthUnknownAtOpen = false;
        const int32_t formatKind = d.formatKind;
        setCodec(d, nullptr, formatKind);
        d.tagSize = 0;
        d.tagKind = 0;
        d.tagOffset = 0;
        if (probe(d) != DecoderOk) return;
        std::unique_ptr<musicCodec> reader;
        if (formatKind == 4) {
            reader = std::make_unique<appleCodec>();
        } else {
            const int32_t slot = codecSlotForKind(formatKind);
            if (slot < 0 || !codecFactories()[slot].create) return;
            reader = codecFactories()[slot].create(d.stemIndex);
        }
        bool buffering = false;
        if (!reader || !openReader(d, reader.get(), &buffering)) return;
        setCodec(d, reader.release(), formatKind);
        findEndTag(d);
    } else if (d.formatKind == 4 && d.codec != nullptr) {
        auto platform = std::make_unique<appleCodec>();
        bool buffering = false;
        if (!openReader(d, platform.get(), &buffering)) return;
        setCodec(d, platform.release(), 4);
    } else {
        return;
    }
    freeFormatHelp(&d.help);
    // Back to where the old reader was, sample-exactly (at the end when the
    // stream has become shorter than that).
    d.positionFrames = INT32_MAX;
    d.seekCodec(d.durationFrames > 0 && target > d.durationFrames ? d.durationFrames : target, true);
}

void FileDecoder::onDownloadComplete(void* internals, const char* path) {
    auto* d = static_cast<FileDecoderInternals*>(internals);
    if (d == nullptr) return;
    // Null: the download source has left its download (on the decoder's own
    // thread), and the copy goes. A path is valid only during the call: the
    // first copy of one download is kept, later announcements of it dropped.
    if (path == nullptr) {
        std::free(d->downloadedFilePath.exchange(nullptr, std::memory_order_acq_rel));
        return;
    }
    char* copy = strdup(path);
    char* expected = nullptr;
    if (copy != nullptr &&
        !d->downloadedFilePath.compare_exchange_strong(expected, copy, std::memory_order_acq_rel,
                                                       std::memory_order_acquire))
        std::free(copy);
}

bool FileDecoderInternals::reopenDue() const {
    if (metadataOnly || currentSource == nullptr || mode() != DecoderMode::Codec) return false;
    if (lengthUnknownAtOpen && !currentSource->lengthUnknown) return true;
    // An ADTS table covers only what had arrived at the open.
    const auto* aac = dynamic_cast<const aacFile*>(codec);
    return aac != nullptr && !aac->isTableComplete() && currentSource->complete && currentSource->length > 0;
}

const char* FileDecoder::stemsMetadata() {
    // The JSON of a four-stem file: a mix and four stems.
    const FileDecoderInternals& d = *internals;
    if (d.mode() != DecoderMode::Codec || d.formatKind != 1) return nullptr;
    const auto* aac = dynamic_cast<const aacFile*>(d.codec);
    return aac != nullptr && aac->trackLayout == 5 ? aac->stemsJson : nullptr;
}

}  // namespace Quarrytone
