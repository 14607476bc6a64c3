#pragma once
// Fuzz harness of the tag reader (fuzz/id3_fuzz.cpp), shared with the replay
// test of the normal build (tests/fuzz/CompressedFuzzReplayTest.cpp): an open
// through FileDecoder::openMemoryBlock (or, still arriving, through the scripted
// source), readTags, then the whole frame walk again with the frame getters and
// tagFrameText at assorted offsets; besides, the ID3v2 size rule and the text
// conversions on the raw bytes.
//
// Input: byte 0 holds the options (bit 0 metadata only, bit 1 no pictures, bits
// 2-3 maxFrameSize -1 / 0 / 100 / 65,536, bits 4-5 where the bytes go, bit 6 a
// source that is not complete); bytes 1 to 8 pick text offsets and the version
// and flags of a generated header; the rest is the data:
//   placement 0: the whole file (a tagged MP3 as it stands);
//   placement 1: a tag in front of eight MP3 frames;
//   placement 2: a tag behind them (where an ID3v1, "TAG+" or ID3v2 tag is
//                looked for);
//   placement 3: an ID3v2 body behind a generated header (version 2 to 4,
//                flags from the input), in front of the frames.
//
// What must hold (besides no sanitizer report and no hang): the open answers a
// decoder status; the walk ends within a bound; a frame handed out has data;
// tagFrameText gives null for offsets outside the frame; the texts end; the
// picture has a size within 1 to 1,048,575 bytes; the size rule stays within
// its cap.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FakeByteSource.h"
#include "fuzz/FuzzBytes.h"
#include "fuzz/MediaReaderFuzzHarness.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/Id3.h"

namespace qt::fuzz {

struct Id3FuzzLimits {
    size_t maxDataBytes = 1u << 18;
    int maxFrames = 20000;  // frames one walk may hand out
};

inline FuzzOutcome runId3Input(const uint8_t* data, size_t size, Id3FuzzLimits limits = {}) {
    using namespace Quarrytone;
    FuzzOutcome outcome;
    auto fail = [&](const std::string& what) { detail::keepFirstFailure(outcome, what); };
    ByteReader bytes(data, size);
    const uint8_t options = bytes.byte();
    uint8_t ops[8];
    for (uint8_t& op : ops) op = bytes.byte();
    const size_t header = std::min<size_t>(size, 9);
    const std::vector<uint8_t> payload(data + header, data + std::min(size, header + limits.maxDataBytes));

    // The size rule and the conversions on the raw bytes.
    if (payload.size() >= 4) {
        for (int32_t version = 2; version <= 4; ++version)
            for (bool tagHeader : {false, true}) {
                const int32_t n = readId3Size(version, payload.data(), tagHeader);
                if (n < 0 || n > (version == 2 && !tagHeader ? 0xFFFFFF : 268435456))
                    fail("readId3Size(" + std::to_string(version) + ") gave " + std::to_string(n));
            }
    }
    {
        const int32_t n = int32_t(std::min<size_t>(payload.size(), 300));
        for (bool minimum : {false, true}) {
            char* text = id3TextToNewUtf8(payload.data(), n, minimum);
            if (text != nullptr && std::strlen(text) >= id3TextCapacity(n)) fail("a text longer than its room");
            std::free(text);
        }
    }

    // Eight 104-byte MP3 frames (32 kbit/s, 44.1 kHz) as the audio.
    std::vector<uint8_t> audio;
    for (int i = 0; i < 8; ++i) {
        const uint8_t frame[4] = {0xFF, 0xFB, 0x10, 0x44};
        audio.insert(audio.end(), frame, frame + 4);
        audio.insert(audio.end(), 100, 0);
    }
    std::vector<uint8_t> file;
    const int placement = (options >> 4) & 3;
    if (placement == 0) {
        file = payload;
    } else if (placement == 1) {
        file = payload;
        file.insert(file.end(), audio.begin(), audio.end());
    } else if (placement == 2) {
        file = audio;
        file.insert(file.end(), payload.begin(), payload.end());
    } else {
        const uint32_t bodySize = uint32_t(payload.size());
        const uint8_t tagHeader[10] = {'I', 'D', '3', uint8_t(2 + ops[0] % 3), 0, ops[1],
                                       uint8_t(bodySize >> 21 & 0x7F), uint8_t(bodySize >> 14 & 0x7F),
                                       uint8_t(bodySize >> 7 & 0x7F), uint8_t(bodySize & 0x7F)};
        file.assign(tagHeader, tagHeader + 10);
        file.insert(file.end(), payload.begin(), payload.end());
        file.insert(file.end(), audio.begin(), audio.end());
    }

    const bool metadataOnly = options & 1;
    const bool arriving = (options & 0x40) && !metadataOnly;
    const bool skipPictures = options & 2;
    static const int32_t frameSizes[4] = {-1, 0, 100, 65536};
    const int32_t maxFrameSize = frameSizes[(options >> 2) & 3];

    FileDecoder decoder;
    std::unique_ptr<FakeByteSource> fake;
    DecoderStatus status;
    if (arriving) {
        // Every byte readable, but the source says more may come.
        fake = std::make_unique<FakeByteSource>(file);
        fake->keepLog = false;
        fake->complete = false;
        decoder.internals->substituteSource = fake.get();
        status = decoder.open("fuzz", false, 0, 0, 0, nullptr);
    } else {
        void* block = std::malloc(file.size() > 0 ? file.size() : 1);
        if (block == nullptr) return outcome;
        if (!file.empty()) std::memcpy(block, file.data(), file.size());
        status = decoder.openMemoryBlock(block, int32_t(file.size()), metadataOnly);
    }
    if (!isDecoderStatus(status)) fail("open answered " + std::to_string(status));
    if (status != DecoderOk) return outcome;

    auto checkTags = [&](const char* when) {
        for (const char* text : {decoder.title(false), decoder.artist(false), decoder.album(false)})
            if (text != nullptr && std::strlen(text) > file.size() * 3 + 100) fail(std::string(when) + ": a text too long");
        const int32_t pictureSize = decoder.pictureSize();
        if ((decoder.picture(false) != nullptr) != (pictureSize > 0) || pictureSize < 0 || pictureSize > 1048575)
            fail(std::string(when) + ": picture of " + std::to_string(pictureSize) + " bytes");
        if (decoder.tagKind() < 0 || decoder.tagKind() > 4) fail(std::string(when) + ": tag kind " + std::to_string(decoder.tagKind()));
    };
    decoder.readTags(skipPictures, maxFrameSize);
    checkTags("readTags");

    // The walk again, with the frame getters.
    decoder.startTagWalk(skipPictures, maxFrameSize);
    int frames = 0;
    for (uint32_t n; (n = decoder.nextTagFrame()) != 0;) {
        if (++frames > limits.maxFrames) {
            fail("the walk does not end");
            break;
        }
        if (decoder.tagFrameSize() != n || decoder.tagFrameData() == nullptr)
            fail("frame " + std::to_string(frames) + ": size " + std::to_string(decoder.tagFrameSize()) + " for " +
                 std::to_string(n));
        const int32_t offsets[] = {0, 1, int32_t(ops[2] % 16), -1, int32_t(n), int32_t(n) + 1, INT32_MIN,
                                   int32_t(n) - 3};
        for (int32_t offset : offsets) {
            char* text = decoder.tagFrameText(offset);
            if (text != nullptr && (offset < 0 || offset >= int32_t(n)))
                fail("tagFrameText(" + std::to_string(offset) + ") of a " + std::to_string(n) + "-byte frame gave text");
            if (text != nullptr && std::strlen(text) > 2 * size_t(n) + 1) fail("a frame text too long");
            std::free(text);
        }
    }
    checkTags("the walk");
    char* title = decoder.title(true);
    if (decoder.title(false) != nullptr) fail("title(true) kept the title");
    std::free(title);
    decoder.readTags(skipPictures, maxFrameSize);
    if (fake && fake->outsideReads > 0) fail("read outside the source: " + fake->firstOutside);
    return outcome;
}

}  // namespace qt::fuzz
