// Replays deterministic inputs through the fuzz harnesses of the compressed
// formats (the MP3 reader, the tag reader, the frame decoders), so that the
// normal build (any compiler, with or without sanitizers) runs the same checks
// as the libFuzzer targets in fuzz/. Findings of the fuzzers stay here as
// regression inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz/FrameDecodersFuzzHarness.h"
#include "fuzz/Id3FuzzHarness.h"
#include "fuzz/Mp3FuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"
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

TEST(CompressedFuzzReplay, Mp3Reader) {
    qt::fuzz::replay::replay(400, mp3ReaderInput, [](const Bytes& b) {
        return qt::fuzz::runMp3ReaderInput(b.data(), b.size());
    });
    qt::fuzz::replay::replay(
        100, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 3, 53, 600); },
        [](const Bytes& b) { return qt::fuzz::runMp3ReaderInput(b.data(), b.size()); }, "Mp3ReaderRandom");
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
