#pragma once
// Test support of the AAC reader: ADTS frames and MP4 boxes built byte by byte
// (whole files with any number of tracks, chunked or contiguous), iTunes-style
// metadata items, and an aacFile running on the stand-in frame decoder
// (fuzz/FakeFlowDecoder.h, raw framing: a frame's number is its first four
// bytes).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FakeFlowDecoder.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/readers/aacFile.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/media/Mp3TestSupport.h"
#include "tests/kit/media/readers/aacFileTestAccess.h"

namespace qt::test {

// ---- ADTS -----------------------------------------------------------------------

struct AdtsLayout {
    int frequencyIndex = 4;  // 44,100 Hz
    int profile = 1;         // AAC-LC
    int channels = 2;
    bool crc = false;
};

// A header for a frame of `frameLength` bytes (header included; 13 bits).
inline ByteBuilder& adtsHeaderInto(ByteBuilder& b, uint32_t frameLength, const AdtsLayout& s = {}) {
    b.u8(0xFF).u8(s.crc ? 0xF0 : 0xF1).u8(uint32_t(s.profile << 6 | s.frequencyIndex << 2 | (s.channels >> 2 & 1)));
    b.u8(uint32_t((s.channels & 3) << 6) | (frameLength >> 11 & 3)).u8(frameLength >> 3);
    b.u8((frameLength & 7) << 5 | 0x1F).u8(0xFC);
    if (s.crc) b.u8(0).u8(0);
    return b;
}

inline std::vector<uint8_t> adtsHeader(uint32_t frameLength, const AdtsLayout& s = {}) {
    ByteBuilder b;
    return adtsHeaderInto(b, frameLength, s).bytes;
}

// A frame whose raw data (`payload` bytes, at least 4) starts with `number`.
inline std::vector<uint8_t> adtsFrame(uint32_t number, uint32_t payload = 32, const AdtsLayout& s = {}) {
    ByteBuilder b;
    b.bytes.reserve(payload + 9);
    adtsHeaderInto(b, uint32_t(s.crc ? 9 : 7) + payload, s).be32(number).zeros(payload - 4);
    return b.bytes;
}

inline std::vector<uint8_t> adtsFrames(uint32_t count, uint32_t payload = 32, const AdtsLayout& s = {},
                                       uint32_t first = 0) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> frame = adtsFrame(first + i, payload, s);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// ---- MP4 boxes ------------------------------------------------------------------

inline std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& payload) {
    ByteBuilder b;
    b.be32(uint32_t(payload.size() + 8)).text(type).append(payload);
    return b.bytes;
}

// A box with an explicit 32-bit size field (which may lie).
inline std::vector<uint8_t> boxSized(uint32_t sizeField, const char* type, const std::vector<uint8_t>& payload) {
    ByteBuilder b;
    b.be32(sizeField).text(type).append(payload);
    return b.bytes;
}

// The 64-bit size form (size field 1).
inline std::vector<uint8_t> box64(const char* type, const std::vector<uint8_t>& payload, int64_t sizeField = -1) {
    ByteBuilder b;
    const uint64_t size = sizeField >= 0 ? uint64_t(sizeField) : payload.size() + 16;
    b.be32(1).text(type).be32(uint32_t(size >> 32)).be32(uint32_t(size)).append(payload);
    return b.bytes;
}

// A full box: version, flags, then the payload.
inline std::vector<uint8_t> fullBox(const char* type, uint8_t version, const std::vector<uint8_t>& payload) {
    ByteBuilder b;
    b.u8(version).u8(0).u8(0).u8(0).append(payload);
    return box(type, b.bytes);
}

inline std::vector<uint8_t> mvhdBox(uint32_t timescale, uint8_t version = 0) {
    ByteBuilder b;
    if (version == 1) b.zeros(16).be32(timescale).be32(0).be32(44100);
    else b.be32(0).be32(0).be32(timescale).be32(44100);
    b.zeros(80);
    return fullBox("mvhd", version, b.bytes);
}

// A media header with its time scale (version 1: 64-bit times and duration).
inline std::vector<uint8_t> mdhdBox(uint32_t timescale, uint8_t version = 0) {
    ByteBuilder b;
    if (version == 1) b.zeros(16).be32(timescale).zeros(8);
    else b.be32(0).be32(0).be32(timescale).be32(0);
    b.be16(0x55C4).be16(0);
    return fullBox("mdhd", version, b.bytes);
}

// One sample entry of `format` with a 16.16 rate (the audio entry layout).
inline std::vector<uint8_t> stsdBox(const char* format, uint32_t rate) {
    ByteBuilder entry;
    entry.zeros(6).be16(1).zeros(8).be16(2).be16(16).zeros(4).be32(rate << 16);
    ByteBuilder b;
    b.be32(1).append(box(format, entry.bytes));
    return fullBox("stsd", 0, b.bytes);
}

inline std::vector<uint8_t> sttsBox(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    ByteBuilder b;
    b.be32(uint32_t(entries.size()));
    for (const auto& [count, delta] : entries) b.be32(count).be32(delta);
    return fullBox("stts", 0, b.bytes);
}

// Sizes in a table, or one constant size for `count` samples.
inline std::vector<uint8_t> stszBox(const std::vector<uint32_t>& sizes, uint32_t constant = 0, uint32_t count = 0) {
    ByteBuilder b;
    b.be32(constant).be32(constant != 0 ? count : uint32_t(sizes.size()));
    if (constant == 0)
        for (uint32_t s : sizes) b.be32(s);
    return fullBox("stsz", 0, b.bytes);
}

inline std::vector<uint8_t> stscBox(const std::vector<std::pair<uint32_t, uint32_t>>& firstChunkAndCount) {
    ByteBuilder b;
    b.be32(uint32_t(firstChunkAndCount.size()));
    for (const auto& [first, count] : firstChunkAndCount) b.be32(first).be32(count).be32(1);
    return fullBox("stsc", 0, b.bytes);
}

inline std::vector<uint8_t> stcoBox(const std::vector<uint32_t>& offsets) {
    ByteBuilder b;
    b.be32(uint32_t(offsets.size()));
    for (uint32_t o : offsets) b.be32(o);
    return fullBox("stco", 0, b.bytes);
}

// An iTunes item: `type` (an 0xA9 type is written "\xA9nam") holding a "data"
// atom of well-known type `kind` (1 UTF-8, 0 binary, 13/14 pictures).
inline std::vector<uint8_t> itemBox(const std::string& type, const std::vector<uint8_t>& value, uint32_t kind = 1) {
    ByteBuilder data;
    data.be32(kind).be32(0).append(value);
    return box(type.c_str(), box("data", data.bytes));
}

inline std::vector<uint8_t> textBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A "meta" (with version and flags, the iTunes form) holding an "ilst" of items.
inline std::vector<uint8_t> ilstMeta(const std::vector<std::vector<uint8_t>>& items) {
    std::vector<uint8_t> list;
    for (const auto& item : items) list.insert(list.end(), item.begin(), item.end());
    ByteBuilder meta;
    meta.be32(0).append(box("ilst", list));
    return box("udta", box("meta", meta.bytes));
}

// ---- Whole MP4 files ----------------------------------------------------------

struct Mp4TrackLayout {
    uint32_t frames = 20;
    uint32_t frameBytes = 32;   // every frame's size (at least 4)
    uint32_t perChunk = 5;      // frames per chunk; 0: one run without "stsc" and "stco"
    std::string format = "mp4a";
    uint32_t delta = 1024;      // "stts" delta
    uint32_t rate = 44100;      // the sample entry's rate
    uint32_t firstNumber = 0;   // the number in frame 0; frame i carries firstNumber + i
    bool constantSize = false;  // "stsz" with one constant size instead of a table
    uint32_t mediaTimescale = 0;  // an "mdhd" with this time scale ahead of "minf"; 0: none
    uint8_t mediaVersion = 0;     // that "mdhd"'s version (1: 64-bit times)
};

struct Mp4Layout {
    std::vector<Mp4TrackLayout> tracks{Mp4TrackLayout{}};
    uint32_t timescale = 1000;
    uint8_t mvhdVersion = 0;
    bool moovFirst = false;
    uint32_t chunkGap = 0;               // filler bytes after every chunk in "mdat"
    std::vector<uint8_t> moovExtra;      // further children of "moov" (udta, stem atoms)
};

// ftyp, then "mdat" and "moov" ("moov" first when asked). Chunks of the tracks
// alternate in "mdat": chunk 0 of every track, then chunk 1, and so on.
inline std::vector<uint8_t> mp4File(const Mp4Layout& layout) {
    const std::vector<uint8_t> ftyp = box("ftyp", textBytes(std::string("M4A \0\0\0\0M4A mp42", 16)));
    // The media data and where each track's chunks start inside it.
    std::vector<uint8_t> media;
    std::vector<std::vector<uint32_t>> chunkStarts(layout.tracks.size());
    std::vector<uint32_t> nextFrame(layout.tracks.size(), 0);
    for (bool more = true; more;) {
        more = false;
        for (size_t t = 0; t < layout.tracks.size(); ++t) {
            const Mp4TrackLayout& track = layout.tracks[t];
            if (nextFrame[t] >= track.frames) continue;
            const uint32_t take = track.perChunk == 0 ? track.frames : std::min(track.perChunk, track.frames - nextFrame[t]);
            chunkStarts[t].push_back(uint32_t(media.size()));
            for (uint32_t i = 0; i < take; ++i) {
                ByteBuilder frame;
                frame.be32(track.firstNumber + nextFrame[t] + i).zeros(track.frameBytes - 4);
                media.insert(media.end(), frame.bytes.begin(), frame.bytes.end());
            }
            media.insert(media.end(), layout.chunkGap, 0);
            nextFrame[t] += take;
            more = more || nextFrame[t] < track.frames;
        }
    }
    const auto moovFor = [&](uint32_t mediaOffset) {
        std::vector<uint8_t> children = mvhdBox(layout.timescale, layout.mvhdVersion);
        for (size_t t = 0; t < layout.tracks.size(); ++t) {
            const Mp4TrackLayout& track = layout.tracks[t];
            std::vector<uint8_t> stbl = concat({stsdBox(track.format.c_str(), track.rate),
                                                sttsBox({{track.frames, track.delta}})});
            if (track.constantSize) stbl = concat({stbl, stszBox({}, track.frameBytes, track.frames)});
            else stbl = concat({stbl, stszBox(std::vector<uint32_t>(track.frames, track.frameBytes))});
            if (track.perChunk > 0) {
                std::vector<uint32_t> offsets;
                for (uint32_t start : chunkStarts[t]) offsets.push_back(mediaOffset + start);
                stbl = concat({stbl, stscBox({{1, track.perChunk}}), stcoBox(offsets)});
            }
            std::vector<uint8_t> mdia = box("minf", box("stbl", stbl));
            if (track.mediaTimescale != 0) mdia = concat({mdhdBox(track.mediaTimescale, track.mediaVersion), mdia});
            children = concat({children, box("trak", box("mdia", mdia))});
        }
        return box("moov", concat({children, layout.moovExtra}));
    };
    if (layout.moovFirst) {
        const size_t moovSize = moovFor(0).size();
        const uint32_t mediaOffset = uint32_t(ftyp.size() + moovSize + 8);
        return concat({ftyp, moovFor(mediaOffset), box("mdat", media)});
    }
    const uint32_t mediaOffset = uint32_t(ftyp.size() + 8);
    return concat({ftyp, box("mdat", media), moovFor(mediaOffset)});
}

// ---- Readers on the stand-in decoder ----------------------------------------------

// The stand-in decoder for raw AAC frames (1,024 output frames each).
inline void useRawFraming(FakeFlowScript& script) {
    script.framing = FakeFlowScript::Framing::Raw;
    script.outputFrames = 1024;
}

inline std::unique_ptr<Quarrytone::aacFile> fakeAacFile(FakeFlowScript& script, int32_t stemIndex = 0) {
    useRawFraming(script);
    auto file = std::make_unique<Quarrytone::aacFile>(stemIndex);
    Quarrytone::aacFileTestAccess::useDecoder(*file, new FakeFlowDecoder(script), &script.sbr);
    return file;
}

// What an open reports.
struct AacOpen {
    bool ok = false;
    bool buffering = false;
    int32_t duration = -1, rate = -1, chunk = -1, tagOffset = -1;
    Quarrytone::formatHelp help;
};

// (The reader keeps a pointer to its duration variable: each open gets one that
// outlives the test.)
inline AacOpen openAac(Quarrytone::aacFile& file, Quarrytone::audioDataProvider& source, bool metadataOnly = false,
                       int32_t startOffset = 0) {
    static std::deque<int32_t> durations;
    int32_t* duration = &durations.emplace_back(-1);
    AacOpen r;
    r.help.typeHint = Quarrytone::typeHintNone;
    r.ok = file.open(&source, startOffset, &r.help, duration, &r.rate, &r.chunk, &r.tagOffset, metadataOnly,
                     &r.buffering);
    r.duration = *duration;
    return r;
}

// Every frame the reader delivers from its position, `chunk` frames asked per
// call, with the result that ended it.
inline std::vector<int16_t> decodeAll(Quarrytone::musicCodec& codec, int32_t chunk,
                                      Quarrytone::CodecResult* last = nullptr) {
    std::vector<int16_t> all, buffer(2 * size_t(std::max(chunk, 2048)) + 4096);
    Quarrytone::CodecResult r = Quarrytone::CodecDone;
    for (int guard = 0; guard < 100000; ++guard) {
        int32_t n = chunk;
        r = codec.decode(buffer.data(), &n);
        all.insert(all.end(), buffer.begin(), buffer.begin() + 2 * n);
        if (r != Quarrytone::CodecDone) break;
    }
    if (last) *last = r;
    return all;
}

// The decoder's AAC/MP4 reader follows some of its earlier rules while this
// lives (the reader table is process-wide: single-threaded tests only).
class ScopedAacRules {
public:
    explicit ScopedAacRules(const Quarrytone::aacFileTestAccess::EarlierRules& rules)
        : saved(Quarrytone::codecFactories()[Quarrytone::candidateAacMp4]) {
        Quarrytone::codecSlot slot = saved;
        slot.create = [rules](int32_t stemIndex) -> std::unique_ptr<Quarrytone::musicCodec> {
            auto file = std::make_unique<Quarrytone::aacFile>(stemIndex);
            Quarrytone::aacFileTestAccess::useEarlierRules(*file, rules);
            return file;
        };
        Quarrytone::codecFactories()[Quarrytone::candidateAacMp4] = slot;
    }
    ~ScopedAacRules() { Quarrytone::codecFactories()[Quarrytone::candidateAacMp4] = saved; }
    ScopedAacRules(const ScopedAacRules&) = delete;
    ScopedAacRules& operator=(const ScopedAacRules&) = delete;

private:
    Quarrytone::codecSlot saved;
};

// The faad tool's decode of an ADTS or MP4 file as interleaved s16 stereo (it
// writes nothing for the first frame).
inline std::vector<int16_t> faadSamples(const std::filesystem::path& in, const std::filesystem::path& raw) {
    return samplesFromCommand("faad -q -g -b 1 -f 2 -w '" + in.string() + "' > '" + raw.string() + "'", raw);
}

}  // namespace qt::test
