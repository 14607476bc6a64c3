// Replays deterministic inputs through the fuzz harnesses of the compressed
// formats (the MP3 and AAC readers, the tag reader, the QuickTime walk, the
// frame decoders), so that the
// normal build (any compiler, with or without sanitizers) runs the same checks
// as the libFuzzer targets in fuzz/. Findings of the fuzzers stay here as
// regression inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz/AacFuzzHarness.h"
#include "fuzz/FrameDecodersFuzzHarness.h"
#include "fuzz/Id3FuzzHarness.h"
#include "fuzz/Mp3FuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"
#include "tests/kit/media/AacTestSupport.h"
#include "tests/kit/media/Mp3TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qt::test::concat;

// Changes a few bytes, cuts the file short, or leaves it whole.
void damage(std::mt19937& rng, Bytes& file) {
    if (file.empty()) return;
    switch (rng() % 5) {
        case 0:
            for (int i = 0; i < 1 + int(rng() % 6); ++i) file[rng() % file.size()] = uint8_t(rng());
            break;
        case 1:
            file.resize(rng() % file.size());
            break;
        default:
            break;
    }
}

qt::test::Mp3Spec randomSpec(std::mt19937& rng, bool sameRate, int rate) {
    qt::test::Mp3Spec s;
    s.bitRateIndex = 1 + int(rng() % 14);
    s.rateIndex = sameRate ? rate : int(rng() % 3);
    s.padding = rng() % 2;
    s.crc = rng() % 4 == 0;
    s.mono = rng() % 4 == 0;
    return s;
}

// An MP3 stream of built frames: now and then a leading tag, a Xing frame,
// junk between frames, a trailing ID3v1 or "TAG+" tag, refused headers.
Bytes craftedMp3(std::mt19937& rng) {
    Bytes file;
    const int rate = int(rng() % 3);
    const bool mixed = rng() % 5 == 0;
    if (rng() % 4 == 0) file = qt::test::id3v2Tag(uint8_t(2 + rng() % 3), 0, {}, rng() % 400);
    if (rng() % 3 == 0) {
        const uint32_t counts[] = {0, 1, 50, 0xFFFFFFFFu, uint32_t(INT32_MAX / 1152), uint32_t(INT32_MAX / 1152 + 1)};
        file = concat({file, qt::test::mp3XingFrame(counts[rng() % 6], rng() % 4 != 0, randomSpec(rng, true, rate),
                                                    rng() % 2 ? "Xing" : "Info")});
    }
    const uint32_t frames = rng() % 60;
    for (uint32_t i = 0; i < frames; ++i) {
        file = concat({file, qt::test::mp3Frame(i, randomSpec(rng, !mixed, rate))});
        if (rng() % 12 == 0) file = concat({file, Bytes(rng() % 300, uint8_t(rng() % 2 ? 0x00 : 0xFF))});
        if (rng() % 20 == 0) file = concat({file, Bytes{0xFF, 0xF3, 0x90, 0x00}});  // MPEG-2
    }
    switch (rng() % 5) {
        case 0:
            file = concat({file, qt::test::id3v1Tag("t", "a", "b")});
            break;
        case 1:
            file = concat({file, qt::test::id3v1Extended("T", "A", "B"), qt::test::id3v1Tag("t", "a", "b")});
            break;
        case 2:
            file = concat({file, Bytes{0xFF, 0xFB, 0x90}});  // a header in the last three bytes
            break;
        default:
            break;
    }
    damage(rng, file);
    return file;
}

Bytes withHeader(std::mt19937& rng, uint8_t first, const Bytes& rest) {
    Bytes input{first};
    for (int i = 0; i < 8; ++i) input.push_back(uint8_t(rng()));
    input.insert(input.end(), rest.begin(), rest.end());
    return input;
}

Bytes mp3ReaderInput(uint32_t index) {
    std::mt19937 rng(index * 7919u + 101u);
    const uint8_t mode = uint8_t(rng());
    return withHeader(rng, mode, craftedMp3(rng));
}

// A random ID3v2 text or number payload in one of the encodings.
Bytes randomText(std::mt19937& rng) {
    const uint8_t encoding = uint8_t(rng() % 6);
    Bytes text{encoding};
    if (encoding == 1) {
        text.push_back(rng() % 2 ? 0xFF : 0xFE);
        text.push_back(rng() % 2 ? 0xFE : 0xFF);
    }
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) text.push_back(rng() % 4 ? uint8_t('0' + rng() % 60) : uint8_t(rng()));
    return text;
}

// An ID3v2 tag of random frames, flags and encodings, or an ID3v1 / "TAG+" tag.
Bytes craftedTag(std::mt19937& rng, uint8_t* version) {
    *version = uint8_t(2 + rng() % 3);
    const uint8_t v = *version;
    if (rng() % 6 == 0) {
        Bytes comment(30, 0);
        for (auto& c : comment) c = uint8_t(rng() % 3 ? 'a' + rng() % 26 : 0);
        Bytes tag = qt::test::id3v1Tag(std::string(rng() % 31, 'T'), "artist", "album", comment);
        if (rng() % 2) tag = concat({qt::test::id3v1Extended(std::string(rng() % 61, 'X'), "", "Y"), tag});
        return tag;
    }
    static const char* ids3[] = {"TIT1", "TIT2", "TIT3", "TPE1", "TPE2", "TPE3", "TPE4", "TALB", "TBPM",
                                 "TRCK", "APIC", "COMM", "TXXX", "PRIV", "TSSE", "TIT2"};
    static const char* ids2[] = {"TT1", "TT2", "TT3", "TP1", "TP2", "TAL", "TBP", "TRK", "PIC", "COM", "TXX"};
    Bytes body;
    const uint32_t frames = rng() % 12;
    for (uint32_t i = 0; i < frames; ++i) {
        const char* id = v == 2 ? ids2[rng() % 11] : ids3[rng() % 16];
        Bytes payload;
        const std::string name(id, v == 2 ? 3 : 4);
        if (name == "APIC" || name == "PIC") {
            payload = {uint8_t(rng() % 4)};
            if (name == "PIC") payload = concat({payload, Bytes{'P', 'N', 'G'}});
            else payload = concat({payload, Bytes(rng() % 140, 'm'), Bytes{0}});
            payload = concat({payload, Bytes{3}, Bytes(rng() % 10, 'd'), Bytes{0, 0}, Bytes(rng() % 400, 0x89)});
        } else {
            payload = randomText(rng);
        }
        uint16_t flags = 0;
        if (rng() % 4 == 0) flags = uint16_t(rng() & 0x00EF);
        if (v == 4 && (flags & 0x0002)) payload = qt::test::unsynchronise(payload);
        if (v == 4 && (flags & 0x0001)) payload = concat({Bytes{0, 0, 0, uint8_t(payload.size() & 0x7F)}, payload});
        const int64_t sizeField = rng() % 15 == 0 ? int64_t(rng() % 3 == 0 ? 0xFFFFFFFFu : rng() % 5000) : -1;
        body = concat({body, qt::test::id3Frame(v, id, payload, flags, sizeField)});
    }
    uint8_t flags = 0;
    if (rng() % 4 == 0) flags = uint8_t(rng() & 0xC0);
    if (flags & 0x40) body = concat({v == 3 ? Bytes{0, 0, 0, 6, 0, 0, 0, 0, 0, 0} : Bytes{0, 0, 0, 6, 1, 0}, body});
    if (flags & 0x80) body = qt::test::unsynchronise(body);
    return qt::test::id3v2Tag(v, flags, body, rng() % 64);
}

Bytes id3Input(uint32_t index) {
    std::mt19937 rng(index * 104729u + 7u);
    uint8_t version = 3;
    Bytes tag = craftedTag(rng, &version);
    damage(rng, tag);
    // Options: a tag at the head or the end (placements 1 and 2), now and then
    // the generated header (3) or the bytes as the whole file (0).
    uint8_t options = uint8_t(rng() & 0x4F);
    const uint32_t placement = rng() % 10 < 4 ? 1 : rng() % 10 < 7 ? 2 : rng() % 2 ? 3 : 0;
    options |= uint8_t(placement << 4);
    if (placement == 3 && tag.size() > 10) tag.erase(tag.begin(), tag.begin() + 10);
    if (placement == 0) tag = concat({tag, qt::test::mp3Frames(5, {1, 0})});
    return withHeader(rng, options, tag);
}

// Built frames with metadata blocks after them (one to three, in any order),
// now and then junk holding a false header between frames, or an ID3v2 tag
// inside the stream.
Bytes mp3WithTrailingData(std::mt19937& rng) {
    const int rate = int(rng() % 3);
    Bytes file;
    const uint32_t frames = rng() % 30;
    for (uint32_t i = 0; i < frames; ++i) {
        file = concat({file, qt::test::mp3Frame(i, randomSpec(rng, true, rate))});
        if (rng() % 15 == 0) {
            Bytes junk(rng() % 400, 0x11);
            if (junk.size() > 4) {
                const Bytes header = qt::test::mp3Header(randomSpec(rng, rng() % 2, rate));
                std::copy(header.begin(), header.end(), junk.begin() + long(rng() % (junk.size() - 3)));
            }
            file = concat({file, junk});
        }
        if (rng() % 25 == 0) file = concat({file, qt::test::randomTrailingBlock(rng)});
    }
    for (uint32_t blocks = 1 + rng() % 3; blocks > 0; --blocks) file = concat({file, qt::test::randomTrailingBlock(rng)});
    damage(rng, file);
    return file;
}

Bytes mp3TrailingInput(uint32_t index) {
    std::mt19937 rng(index * 6421u + 43u);
    const uint8_t mode = uint8_t(rng());
    return withHeader(rng, mode, mp3WithTrailingData(rng));
}

// The same files as the whole input of the tag reader (placement 0).
Bytes id3TrailingInput(uint32_t index) {
    std::mt19937 rng(index * 3571u + 31u);
    const uint8_t options = uint8_t(rng() & 0x4F);
    return withHeader(rng, options, mp3WithTrailingData(rng));
}

// A stream for the frame decoders: built frames (zero payloads), frames with
// random payloads, junk, and cut frames.
Bytes frameDecoderInput(uint32_t index) {
    std::mt19937 rng(index * 15485863u + 3u);
    Bytes stream;
    const uint32_t pieces = 1 + rng() % 30;
    for (uint32_t i = 0; i < pieces; ++i) {
        Bytes frame = qt::test::mp3Frame(i, randomSpec(rng, rng() % 2, int(rng() % 3)));
        switch (rng() % 4) {
            case 0:
                for (size_t k = 4; k < frame.size(); ++k) frame[k] = uint8_t(rng());
                break;
            case 1:
                frame.resize(rng() % frame.size());
                break;
            case 2:
                frame = concat({Bytes(rng() % 50, uint8_t(rng())), frame});
                break;
            default:
                break;
        }
        stream = concat({stream, frame});
    }
    const uint8_t mode = uint8_t(rng() & ~1u);  // the MP3 adapter
    return withHeader(rng, mode, stream);
}

// ---- AAC --------------------------------------------------------------------------

// A text of random length and bytes (mostly letters).
Bytes randomBytesOf(std::mt19937& rng, size_t most) {
    Bytes text(rng() % (most + 1));
    for (auto& c : text) c = rng() % 5 ? uint8_t('a' + rng() % 26) : uint8_t(rng());
    return text;
}

// iTunes items, stem JSON, covers and junk boxes for "moov".
Bytes craftedMoovExtras(std::mt19937& rng) {
    Bytes extra;
    if (rng() % 2) {
        std::vector<Bytes> items;
        static const char* texts[] = {"\xA9nam", "\xA9" "ART", "\xA9" "alb", "\xA9" "cmt", "\xA9gen"};
        for (int i = 0; i < int(rng() % 6); ++i) items.push_back(qt::test::itemBox(texts[rng() % 5], randomBytesOf(rng, 40)));
        if (rng() % 2) items.push_back(qt::test::itemBox("tmpo", {0, uint8_t(rng())}, 21));
        if (rng() % 2) items.push_back(qt::test::itemBox("trkn", randomBytesOf(rng, 10), 0));
        if (rng() % 2) items.push_back(qt::test::itemBox("covr", randomBytesOf(rng, 300), 14));
        extra = concat({extra, qt::test::ilstMeta(items)});
    }
    if (rng() % 3 == 0) {
        static const char* json[] = {R"({"stems":[{},{},{},{}]})", R"({"STEMS":[1,2,3,4,5]})", R"({"stems":[1,2]})",
                                     R"({"stems":{}})", R"({"stems":[1,2,3,4])", R"([[[[[[[[]]]]]]]])"};
        extra = concat({extra, qt::test::box("udta", qt::test::box("stem", qt::test::textBytes(json[rng() % 6])))});
    }
    if (rng() % 4 == 0) extra = concat({extra, qt::test::boxSized(uint32_t(rng()), "free", randomBytesOf(rng, 30))});
    return extra;
}

// An MP4 of built tracks (chunked or one run; AAC, video or Apple Lossless
// entries; assorted timing, rates and media time scales), with metadata, then
// damaged now and then.
Bytes craftedMp4(std::mt19937& rng) {
    qt::test::Mp4Layout layout;
    layout.tracks.clear();
    const uint32_t tracks = 1 + rng() % 6;
    static const char* formats[] = {"mp4a", "mp4a", "mp4a", "mp4v", "alac"};
    static const uint32_t deltas[] = {1024, 1024, 2048, 1000, 4096, 512};
    static const uint32_t rates[] = {44100, 48000, 24000, 22050, 8000, 12345, 0};
    // Media headers come from a copy of the generator, so that the draws of
    // everything else stay as they were.
    std::mt19937 side = rng;
    side.discard(7);
    static const uint32_t mediaScales[] = {0, 0, 88200, 96000, 44100, 1000, 7, 176400};
    for (uint32_t t = 0; t < tracks; ++t) {
        qt::test::Mp4TrackLayout track;
        track.frames = rng() % 80;
        track.frameBytes = 4 + rng() % 60;
        track.perChunk = rng() % 4 == 0 ? 0 : 1 + rng() % 12;
        track.format = formats[rng() % 5];
        track.delta = deltas[rng() % 6];
        track.rate = rates[rng() % 7];
        track.firstNumber = rng() % 16;
        track.constantSize = rng() % 5 == 0;
        track.mediaTimescale = mediaScales[side() % 8];
        track.mediaVersion = uint8_t(side() % 2);
        layout.tracks.push_back(track);
    }
    static const uint32_t scales[] = {1000, 44100, 600, 3, 48000};
    layout.timescale = scales[rng() % 5];
    layout.mvhdVersion = uint8_t(rng() % 2);
    layout.moovFirst = rng() % 2;
    layout.chunkGap = rng() % 3 == 0 ? rng() % 200 : 0;
    layout.moovExtra = craftedMoovExtras(rng);
    Bytes file = qt::test::mp4File(layout);
    damage(rng, file);
    return file;
}

// ADTS frames with assorted headers, junk, a leading tag, a cut end.
Bytes craftedAdts(std::mt19937& rng) {
    Bytes file;
    if (rng() % 4 == 0) file = Bytes(rng() % 400, uint8_t(rng()));
    const uint32_t frames = rng() % 120;
    qt::test::AdtsLayout stream;
    // Mostly mono or stereo at 32 to 48 kHz: at 24 kHz and below the library sets
    // up SBR, whose buffers take milliseconds at every start, more so for many
    // channels.
    stream.frequencyIndex = rng() % 4 == 0 ? int(rng() % 13) : int(3 + rng() % 3);
    stream.channels = rng() % 4 == 0 ? int(rng() % 8) : int(1 + rng() % 2);
    stream.profile = rng() % 4 ? 1 : int(rng() % 4);
    for (uint32_t i = 0; i < frames; ++i) {
        // Now and then a frame of another configuration (the decoder starts
        // again for it).
        qt::test::AdtsLayout layout = stream;
        if (rng() % 12 == 0) {
            layout.frequencyIndex = int(rng() % 16);
            layout.channels = int(rng() % 8);
            layout.profile = int(rng() % 4);
        }
        layout.crc = rng() % 6 == 0;
        Bytes frame = qt::test::adtsFrame(rng() % 20, 4 + rng() % 200, layout);
        // Behind the number the stand-in decoder reads: random payload bytes
        // (zeros would make the real library set up a channel for every
        // element it reads).
        for (size_t k = layout.crc ? 13 : 11; k < frame.size(); ++k) frame[k] = uint8_t(rng());
        file = concat({file, frame});
        if (rng() % 15 == 0) file = concat({file, Bytes(rng() % 100, uint8_t(rng() % 2 ? 0xFF : 0x00))});
        if (rng() % 30 == 0) file = concat({file, qt::test::adtsHeader(uint32_t(rng() % 16))});
    }
    damage(rng, file);
    return file;
}

Bytes mp4ReaderInput(uint32_t index) {
    std::mt19937 rng(index * 6151u + 29u);
    const uint8_t mode = uint8_t(rng());
    return withHeader(rng, mode, craftedMp4(rng));
}

Bytes adtsReaderInput(uint32_t index) {
    std::mt19937 rng(index * 12289u + 31u);
    const uint8_t mode = uint8_t(rng());
    return withHeader(rng, mode, craftedAdts(rng));
}

// A movie with "keys" and "ilst" in "moov/udta/meta" (either form), entries and
// items now and then broken, then damaged.
Bytes quickTimeInput(uint32_t index) {
    std::mt19937 rng(index * 24593u + 37u);
    static const char* keys[] = {"com.apple.quicktime.artist", "com.apple.quicktime.displayname",
                                 "com.apple.quicktime.album", ""};
    qt::test::ByteBuilder k;
    const uint32_t count = rng() % 5;
    k.be32(0).be32(rng() % 8 == 0 ? uint32_t(rng()) : count);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string key = keys[rng() % 4];
        k.be32(rng() % 8 == 0 ? uint32_t(rng() % 64) : uint32_t(key.size() + 8)).text("mdta").text(key.c_str());
    }
    qt::test::ByteBuilder list;
    for (uint32_t i = 0; i < count + rng() % 2; ++i) {
        const Bytes value = randomBytesOf(rng, 20);
        const uint32_t d = rng() % 8 == 0 ? uint32_t(rng() % 64) : uint32_t(value.size() + 16);
        list.be32(uint32_t(value.size() + 24)).be32(i + 1).be32(d).text("data");
        list.u8(rng() % 6 == 0 ? 1 : 0).u8(0).u8(0).u8(1 + rng() % 2).be32(0).append(value);
    }
    qt::test::ByteBuilder meta;
    if (rng() % 2) meta.be32(0);
    meta.append(qt::test::box("keys", k.bytes)).append(qt::test::box("ilst", list.bytes));
    Bytes movie = qt::test::box("moov", qt::test::box("udta", qt::test::box("meta", meta.bytes)));
    damage(rng, movie);
    Bytes input{uint8_t(rng() % 4 == 0 ? rng() : 0), uint8_t(rng() % 4 == 0 ? rng() % 64 : 0)};
    return concat({input, movie});
}

// Real AAC frames for the AAC adapter: a slice of ffmpeg's ADTS file (when the
// tools are there), else built frames; damaged now and then.
Bytes frameDecoderAacInput(uint32_t index) {
    static const Bytes real = [] {
        const auto path = qt::test::mediaFixture("s.aac");
        return path.empty() ? Bytes{} : qt::test::readFileBytes(path);
    }();
    std::mt19937 rng(index * 49157u + 41u);
    Bytes stream;
    if (!real.empty() && rng() % 4 != 0) {
        const size_t from = rng() % (real.size() / 2);
        stream.assign(real.begin() + long(from), real.begin() + long(std::min(real.size(), from + 1 + rng() % 6000)));
    } else {
        stream = craftedAdts(rng);
    }
    damage(rng, stream);
    const uint8_t mode = uint8_t(rng() | 1u);  // the AAC adapter
    return withHeader(rng, mode, stream);
}

TEST(CompressedFuzzReplay, Mp4Reader) {
    qt::fuzz::replay::replay(400, mp4ReaderInput, [](const Bytes& b) {
        return qt::fuzz::runAacReaderInput(b.data(), b.size());
    });
    qt::fuzz::replay::replay(
        100, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 3, 61, 600); },
        [](const Bytes& b) { return qt::fuzz::runAacReaderInput(b.data(), b.size()); }, "Mp4ReaderRandom");
}

// Minimised inputs of earlier fuzz findings, kept as regression cases.
TEST(CompressedFuzzReplay, Findings) {
    struct Finding {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Finding mp4Findings[] = {
        // A source still arriving, its length (48) declared. "moov" > "udta" >
        // "meta" > "ilst" all claim 200 bytes more than the source holds; the
        // file ends 12 bytes into a 32-byte "\xA9gen" item, whose text would
        // lie past the end.
        {"a metadata item cut by the end of an arriving source",
         {0x85, 0xfd, 0x06, 0x9f, 0xe6, 0xcd, 0x9f, 0xe2, 0xeb, 0x00, 0x00, 0x01, 0x0c, 0x6d, 0x6f, 0x6f,
          0x76, 0x00, 0x00, 0x01, 0x04, 0x75, 0x64, 0x74, 0x61, 0x00, 0x00, 0x00, 0xfc, 0x6d, 0x65, 0x74,
          0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x69, 0x6c, 0x73, 0x74, 0x00, 0x00, 0x00,
          0x20, 0xa9, 0x67, 0x65, 0x6e, 0x00, 0x00, 0x00, 0x18}},
    };
    for (const Finding& f : mp4Findings) {
        const auto outcome = qt::fuzz::runAacReaderInput(f.bytes.data(), f.bytes.size());
        EXPECT_TRUE(outcome.ok) << f.what << ": " << outcome.failure;
    }
    const Finding adtsFindings[] = {
        // The source's last 8 bytes hold an ADTS header with CRC (9 bytes), whose
        // frame would begin one byte past the end: it was read there.
        {"an ADTS header in the last bytes, its frame past the end",
         {0x20, 0x28, 0xf7, 0xc7, 0x2a, 0x4a, 0x81, 0x6c, 0x1b, 0xff, 0xf8, 0x0e, 0x00, 0x02, 0x00, 0x00, 0xf8,
          0x0e, 0xff, 0xff, 0xff, 0x70, 0x1b, 0x70, 0x1b, 0xff, 0xf8, 0x0e, 0x00, 0x04, 0x1b, 0x00, 0x63, 0xff,
          0xff, 0xff, 0xff, 0xff, 0xf8, 0x0e, 0xff, 0x1b, 0xff, 0x74, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf8, 0x0e,
          0xff, 0xff, 0xff, 0x70, 0x1b, 0x1b, 0xff, 0xf8, 0x0e, 0x00, 0x04, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x70, 0x1b, 0xff, 0xff, 0xff, 0xff, 0xf8, 0x0e, 0x01, 0x00, 0x00, 0x11, 0x1b, 0xff, 0x74,
          0xff, 0xff, 0xff, 0xff, 0xff, 0xf8, 0x0e, 0xff, 0xff, 0xff, 0x70, 0x1b}},
    };
    for (const Finding& f : adtsFindings) {
        const auto outcome = qt::fuzz::runAdtsInput(f.bytes.data(), f.bytes.size());
        EXPECT_TRUE(outcome.ok) << f.what << ": " << outcome.failure;
    }
}

TEST(CompressedFuzzReplay, AdtsReader) {
    qt::fuzz::replay::replay(300, adtsReaderInput, [](const Bytes& b) {
        return qt::fuzz::runAdtsInput(b.data(), b.size());
    });
}

TEST(CompressedFuzzReplay, QuickTime) {
    qt::fuzz::replay::replay(400, quickTimeInput, [](const Bytes& b) {
        return qt::fuzz::runQuickTimeInput(b.data(), b.size());
    });
}

TEST(CompressedFuzzReplay, FrameDecodersAac) {
    qt::fuzz::replay::replay(200, frameDecoderAacInput, [](const Bytes& b) {
        return qt::fuzz::runFrameDecodersInput(b.data(), b.size());
    });
}

TEST(CompressedFuzzReplay, Mp3Reader) {
    qt::fuzz::replay::replay(400, mp3ReaderInput, [](const Bytes& b) {
        return qt::fuzz::runMp3ReaderInput(b.data(), b.size());
    });
    qt::fuzz::replay::replay(
        100, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 3, 53, 600); },
        [](const Bytes& b) { return qt::fuzz::runMp3ReaderInput(b.data(), b.size()); }, "Mp3ReaderRandom");
}

TEST(CompressedFuzzReplay, Mp3TrailingData) {
    qt::fuzz::replay::replay(300, mp3TrailingInput, [](const Bytes& b) {
        return qt::fuzz::runMp3ReaderInput(b.data(), b.size());
    });
}

TEST(CompressedFuzzReplay, Id3TagsAfterTheAudio) {
    qt::fuzz::replay::replay(300, id3TrailingInput, [](const Bytes& b) {
        return qt::fuzz::runId3Input(b.data(), b.size());
    });
}

TEST(CompressedFuzzReplay, Id3Tags) {
    qt::fuzz::replay::replay(400, id3Input, [](const Bytes& b) { return qt::fuzz::runId3Input(b.data(), b.size()); });
    qt::fuzz::replay::replay(
        100, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 4, 59, 700); },
        [](const Bytes& b) { return qt::fuzz::runId3Input(b.data(), b.size()); }, "Id3TagsRandom");
}

TEST(CompressedFuzzReplay, FrameDecodersMp3) {
    qt::fuzz::replay::replay(200, frameDecoderInput, [](const Bytes& b) {
        return qt::fuzz::runFrameDecodersInput(b.data(), b.size());
    });
}

}  // namespace
