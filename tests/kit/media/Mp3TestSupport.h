#pragma once
// Test support of the MP3 reader and the tag reader: MPEG-1 Layer III frames,
// Xing/Info frames, ID3v2 frames and tags (2.2 to 2.4), ID3v1 and "TAG+" tags,
// built byte by byte, and an mp3File or decoder running on the stand-in frame
// decoder (fuzz/FakeFlowDecoder.h).

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz/FakeFlowDecoder.h"
#include "kit/media/readers/mp3File.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/media/readers/mp3FileTestAccess.h"

namespace qt::test {

using qt::fuzz::FakeFlowDecoder;
using qt::fuzz::FakeFlowScript;

// ---- MPEG frames ----------------------------------------------------------------

struct Mp3Spec {
    int bitRateIndex = 9;  // 128 kbit/s
    int rateIndex = 0;     // 0 44.1 kHz, 1 48 kHz, 2 32 kHz
    bool padding = false;
    bool crc = false;
    bool mono = false;
};

inline std::vector<uint8_t> mp3Header(const Mp3Spec& s = {}) {
    return {0xFF, uint8_t(s.crc ? 0xFA : 0xFB),
            uint8_t(s.bitRateIndex << 4 | s.rateIndex << 2 | (s.padding ? 2 : 0)),
            uint8_t(s.mono ? 0xC4 : 0x44)};
}

// The frame's length by the reader's own rule (and the table it comes from).
inline int32_t mp3Length(const Mp3Spec& s = {}) {
    return Quarrytone::mp3File::checkFrameHeader(mp3Header(s).data(), nullptr, nullptr);
}

// A whole frame of that header's length: zeros, with `number` (big-endian) at the
// main data offset, where the stand-in decoder reads it.
inline std::vector<uint8_t> mp3Frame(uint32_t number, const Mp3Spec& s = {}) {
    std::vector<uint8_t> frame = mp3Header(s);
    int32_t mainData = 0;
    const int32_t length = Quarrytone::mp3File::checkFrameHeader(frame.data(), nullptr, &mainData);
    frame.resize(size_t(length), 0);
    for (int i = 0; i < 4; ++i) frame[size_t(mainData + i)] = uint8_t(number >> (24 - 8 * i));
    return frame;
}

// `count` frames numbered from `first`.
inline std::vector<uint8_t> mp3Frames(uint32_t count, const Mp3Spec& s = {}, uint32_t first = 0) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> frame = mp3Frame(first + i, s);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// A frame carrying a "Xing" (or "Info") header with a frame count.
inline std::vector<uint8_t> mp3XingFrame(uint32_t count, bool framesFlag, const Mp3Spec& s = {},
                                         const char* kind = "Xing") {
    std::vector<uint8_t> frame = mp3Header(s);
    frame.resize(size_t(mp3Length(s)), 0);
    const size_t at = 4 + (s.mono ? 17 : 32);
    std::memcpy(frame.data() + at, kind, 4);
    frame[at + 7] = framesFlag ? 1 : 0;
    for (int i = 0; i < 4; ++i) frame[at + 8 + i] = uint8_t(count >> (24 - 8 * i));
    return frame;
}

// A frame with a VBRI header 32 bytes after its frame header (whatever its
// channel mode): "VBRI", version 1, delay, quality, the stream's bytes, then
// `count` frames.
inline std::vector<uint8_t> mp3VbriFrame(uint32_t count, const Mp3Spec& s = {}) {
    std::vector<uint8_t> frame = mp3Header(s);
    frame.resize(size_t(mp3Length(s)), 0);
    const uint8_t vbri[18] = {'V', 'B', 'R', 'I', 0, 1, 0, 0, 0, 75, 0, 1, 0, 0,
                              uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
    std::memcpy(frame.data() + 36, vbri, sizeof vbri);
    return frame;
}

// ---- ID3v2 ----------------------------------------------------------------------

// A frame of tag `version`: ID (3 characters for 2.2), size (24-bit for 2.2,
// plain for 2.3, syncsafe for 2.4, or sizeField as given), flags (2.3/2.4).
inline std::vector<uint8_t> id3Frame(uint8_t version, const char* id, const std::vector<uint8_t>& payload,
                                     uint16_t flags = 0, int64_t sizeField = -1) {
    ByteBuilder b;
    b.text(id);
    const uint32_t size = sizeField >= 0 ? uint32_t(sizeField) : uint32_t(payload.size());
    if (version == 2) {
        b.u8(size >> 16).u8(size >> 8).u8(size);
    } else if (version == 3 || sizeField >= 0) {
        b.be32(size);
    } else {
        for (int i = 3; i >= 0; --i) b.u8((size >> (7 * i)) & 0x7f);
    }
    if (version != 2) b.be16(flags);
    return b.append(payload).bytes;
}

// A text payload: the encoding byte, then the bytes as given.
inline std::vector<uint8_t> id3Text(uint8_t encoding, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out{encoding};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}
inline std::vector<uint8_t> id3Text(uint8_t encoding, const std::string& text) {
    return id3Text(encoding, std::vector<uint8_t>(text.begin(), text.end()));
}

// A whole tag: header (flags in byte 5), the body, `padding` zero bytes.
inline std::vector<uint8_t> id3v2Tag(uint8_t version, uint8_t flags, const std::vector<uint8_t>& body,
                                     size_t padding = 0) {
    ByteBuilder b;
    b.append(id3v2Header(version, 0, flags, uint32_t(body.size() + padding))).append(body).zeros(padding);
    return b.bytes;
}

// Unsynchronisation: a zero byte after every 0xFF.
inline std::vector<uint8_t> unsynchronise(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    for (uint8_t b : bytes) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0);
    }
    return out;
}

// ---- ID3v1 ------------------------------------------------------------------------

inline void putField(std::vector<uint8_t>& tag, size_t at, const std::string& text, size_t width) {
    for (size_t i = 0; i < width && i < text.size(); ++i) tag[at + i] = uint8_t(text[i]);
}

// "TAG" + title, artist, album (30 each), year (4), comment (30 bytes as given), genre.
inline std::vector<uint8_t> id3v1Tag(const std::string& title, const std::string& artist, const std::string& album,
                                     const std::vector<uint8_t>& comment = {}, uint8_t genre = 255) {
    std::vector<uint8_t> tag(128, 0);
    std::memcpy(tag.data(), "TAG", 3);
    putField(tag, 3, title, 30);
    putField(tag, 33, artist, 30);
    putField(tag, 63, album, 30);
    putField(tag, 93, "2024", 4);
    for (size_t i = 0; i < 30 && i < comment.size(); ++i) tag[97 + i] = comment[i];
    tag[127] = genre;
    return tag;
}

// The 227-byte "TAG+" block: the next 60 bytes of title, artist and album.
inline std::vector<uint8_t> id3v1Extended(const std::string& title, const std::string& artist,
                                          const std::string& album) {
    std::vector<uint8_t> tag(227, 0);
    std::memcpy(tag.data(), "TAG+", 4);
    putField(tag, 4, title, 60);
    putField(tag, 64, artist, 60);
    putField(tag, 124, album, 60);
    return tag;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Metadata after the audio ----------------------------------------------------

// Bytes as a picture may hold them: `before` bytes of 0x11, then two accepted
// headers (128 kbit/s, 44.1 kHz) 417 bytes apart, each frame carrying `number`
// where the stand-in decoder reads it, then `after` bytes of 0x11.
inline std::vector<uint8_t> falseFramePair(size_t before = 37, size_t after = 29, uint32_t number = 900) {
    ByteBuilder b;
    b.bytes.assign(before, 0x11);
    b.append(mp3Frames(2, {}, number));
    b.bytes.insert(b.bytes.end(), after, 0x11);
    return b.bytes;
}

// One APE item: value size, flags (1 << 1: binary), key, a zero, the value.
inline std::vector<uint8_t> apeItem(const std::string& key, const std::vector<uint8_t>& value, bool binary = true) {
    ByteBuilder b;
    b.le32(uint32_t(value.size())).le32(binary ? 2 : 0).text(key.c_str()).u8(0).append(value);
    return b.bytes;
}

// An APE tag around `items`: the 32-byte header when asked (APEv2), the items,
// the 32-byte footer. The size field counts items and footer unless given.
inline std::vector<uint8_t> apeTag(const std::vector<uint8_t>& items, bool header, int64_t sizeField = -1) {
    const uint32_t size = sizeField >= 0 ? uint32_t(sizeField) : uint32_t(items.size() + 32);
    auto block = [&](bool isHeader) {
        ByteBuilder b;
        b.text("APETAGEX").le32(header ? 2000 : 1000).le32(size).le32(1);
        b.le32((header ? 1u << 31 : 0u) | (isHeader ? 1u << 29 : 0u)).zeros(8);
        return b.bytes;
    };
    ByteBuilder b;
    if (header) b.append(block(true));
    b.append(items).append(block(false));
    return b.bytes;
}

// A Lyrics3 v2.00 block: "LYRICSBEGIN", the fields as given, the six-digit
// size of both (or sizeField), "LYRICS200".
inline std::vector<uint8_t> lyrics3v2(const std::vector<uint8_t>& fields, int64_t sizeField = -1) {
    ByteBuilder b;
    b.text("LYRICSBEGIN").append(fields);
    char size[8];
    std::snprintf(size, sizeof size, "%06u", unsigned(sizeField >= 0 ? sizeField : int64_t(b.size())));
    b.text(size).text("LYRICS200");
    return b.bytes;
}

// An ID3v2.4 tag with a footer: header (footer flag), `body`, "3DI" footer; the
// syncsafe size field is the body's unless given.
inline std::vector<uint8_t> id3v24WithFooter(const std::vector<uint8_t>& body, int64_t sizeField = -1) {
    const uint32_t size = sizeField >= 0 ? uint32_t(sizeField) : uint32_t(body.size());
    std::vector<uint8_t> footer = id3v2Header(4, 0, 0x10, size);
    std::memcpy(footer.data(), "3DI", 3);
    ByteBuilder b;
    b.append(id3v2Header(4, 0, 0x10, size)).append(body).append(footer);
    return b.bytes;
}

// One block of the metadata that taggers append after the audio (APE with or
// without a header, Lyrics3 v2.00, ID3v2.4 with a footer, an ID3v2 tag without
// one, ID3v1, "TAG+" with ID3v1), often with a pair of frame headers inside (as
// the bytes of a picture hold them), now and then with a size that lies.
inline std::vector<uint8_t> randomTrailingBlock(std::mt19937& rng) {
    using Bytes = std::vector<uint8_t>;
    const Bytes inside =
        rng() % 3 ? falseFramePair(rng() % 400, rng() % 100, rng() % 1000) : Bytes(rng() % 200, 0x41);
    const int64_t lie = rng() % 6 == 0 ? int64_t(rng() % 3 == 0 ? 0xFFFFFFF0u : rng() % 4000) : -1;
    switch (rng() % 6) {
        case 0:
            return apeTag(apeItem("Cover Art (Front)", inside), rng() % 2, lie);
        case 1:
            return lyrics3v2(concat({Bytes{'L', 'Y', 'R', '0', '0', '0', '1', '0'}, inside}), lie >= 0 ? lie % 1000000 : -1);
        case 2:
            return id3v24WithFooter(inside, lie >= 0 ? lie & 0x0FFFFFFF : -1);
        case 3:
            return concat({id3v2Header(uint8_t(2 + rng() % 3), 0, 0, uint32_t(lie >= 0 ? lie & 0x0FFFFFFF : int64_t(inside.size()))),
                           inside});
        case 4:
            return id3v1Tag("t", "a", "b");
        default:
            return concat({id3v1Extended("T", "A", "B"), id3v1Tag("t", "a", "b")});
    }
}

// ---- Real files ---------------------------------------------------------------------

// The frames of an MP3 file without tags: (offset, length) of each, in order.
inline std::vector<std::pair<size_t, size_t>> mp3FrameSpans(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t p = 0;
    while (p + 4 <= bytes.size()) {
        const int32_t length = Quarrytone::mp3File::checkFrameHeader(bytes.data() + p, nullptr, nullptr);
        if (length < 0) {
            ++p;
            continue;
        }
        if (p + size_t(length) > bytes.size()) break;
        spans.push_back({p, size_t(length)});
        p += size_t(length);
    }
    return spans;
}

// The mpg123 tool's decode of a file, with gapless trimming off, the Info frame
// decoded as a frame and mono spread to both channels, as interleaved s16 stereo.
inline std::vector<int16_t> mpg123Samples(const std::filesystem::path& in, const std::filesystem::path& raw) {
    return samplesFromCommand("mpg123 -q --no-gapless --no-infoframe --stereo -e s16 -s '" + in.string() + "' > '" +
                                  raw.string() + "'",
                              raw);
}

// ---- Readers on the stand-in decoder ----------------------------------------------

// An mp3File whose frame decoder is the stand-in of `script`.
inline std::unique_ptr<Quarrytone::mp3File> fakeMp3File(FakeFlowScript& script) {
    auto file = std::make_unique<Quarrytone::mp3File>();
    Quarrytone::mp3FileTestAccess::useDecoder(*file, new FakeFlowDecoder(script));
    return file;
}

// Puts an mp3File on the stand-in decoder into the MP3 slot of the reader table
// while it lives.
class ScopedFakeMp3Slot {
public:
    explicit ScopedFakeMp3Slot(FakeFlowScript& script) : saved(Quarrytone::codecFactories()[0]) {
        Quarrytone::codecFactories()[0].create = [&script](int32_t) -> std::unique_ptr<Quarrytone::musicCodec> {
            return fakeMp3File(script);
        };
    }
    ~ScopedFakeMp3Slot() { Quarrytone::codecFactories()[0] = saved; }
    ScopedFakeMp3Slot(const ScopedFakeMp3Slot&) = delete;
    ScopedFakeMp3Slot& operator=(const ScopedFakeMp3Slot&) = delete;

private:
    Quarrytone::codecSlot saved;
};

}  // namespace qt::test
