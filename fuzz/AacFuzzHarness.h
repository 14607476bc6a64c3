#pragma once
// Fuzz harness of the AAC reader (fuzz/mp4_fuzz.cpp, fuzz/adts_fuzz.cpp, which
// also runs the real decoder's sync form over the stream) and of
// the QuickTime metadata walk (fuzz/quicktime_fuzz.cpp), shared with the replay
// test of the normal build (tests/fuzz/CompressedFuzzReplayTest.cpp). The
// reader's frame decoder is the stand-in of fuzz/FakeFlowDecoder.h (raw
// framing: a frame's number is its first four bytes), so the reader's own work
// is what runs: the atom walk, the tables, the metadata and stem JSON, the ADTS
// scan, seeks with their pre-roll, decodes.
//
// Reader input: byte 0 picks the source (bits 0-1: complete; still arriving with
// its length declared, through the scripted source, in short runs; or a growing
// in-memory object without a declared length, through the memory source), a
// metadata-only open (bit 2, complete sources only), frames that fail (bit 3)
// and the stem index (bits 4-6, modulo 6); bytes 1 to 8 are eight operations
// (seeks and decodes of assorted sizes); the rest is the file.
//
// What must hold (besides no sanitizer report and no hang):
// - no read outside the source;
// - an open reports 1,024 or 2,048 frames per chunk (1 also after a
//   metadata-only open), one of the twelve MPEG-4 rates (or twice one, with
//   SBR; 0 when a metadata-only open found none), a duration of 0 or more, a
//   cover inside the source, stem JSON only with stems in it; after a
//   metadata-only open every seek and decode is an error (-8, position
//   INT32_MAX, no frames);
// - results are -9, -10, -7 or -8; a decode writes at most max(asked, one AAC
//   frame) frames (nothing past them), none with -7 or -8; a seek answers
//   INT32_MAX only with -7 or -8, and the frame asked (exact) or its frame's
//   start with -9;
// - over a complete source whose frames all decode, a seek back to a decode's
//   start and the same decode give the same frames.
//
// QuickTime input: byte 0 picks where the walk starts (x 7 bytes) and byte 1
// how much of the end it leaves out; the rest is the movie. The walk must end,
// read nothing outside the source, and leave NUL-terminated texts (or none);
// the value conversions of types 1 and 2 over the same bytes give a
// NUL-terminated text of at most the bytes (type 1) or three bytes per code
// unit (type 2) of well-formed UTF-8 without surrogates.

#include <atomic>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FakeByteSource.h"
#include "fuzz/FakeFlowDecoder.h"
#include "fuzz/FrameDecodersFuzzHarness.h"
#include "fuzz/FuzzBytes.h"
#include "fuzz/MediaReaderFuzzHarness.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/aacFile.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/memoryFileReader.h"
#include "kit/media/readers/quickTimeMetadata.h"
#include "tests/kit/media/readers/aacFileTestAccess.h"

namespace qt::fuzz {

struct AacFuzzLimits {
    size_t maxFileBytes = 1u << 20;
    int reopenTries = 8;
};

namespace detail {

// The three sources of the reader harnesses: a complete fake source, a fake one
// still arriving (its length declared) in short runs, or a memory object that
// grows in blocks without a declared length.
class ReaderFuzzSource {
public:
    ReaderFuzzSource(const std::vector<uint8_t>& file, int kind, uint32_t seed) : file(file), kind(kind), lcg{seed} {
        if (kind == 2) {
            object = Quarrytone::MemoryAudio::create(1, 0, 0, false);
            if (object == nullptr) return;
            appendSome();
            memory = std::make_unique<Quarrytone::memoryFileReader>(&bufferedEnd);
            const std::string url =
                std::string(Quarrytone::MemoryAudio::audioFilePrefix) + std::to_string(uintptr_t(object));
            if (memory->open(url.c_str(), true, nullptr, 0, 0, nullptr) != Quarrytone::DecoderOk) memory.reset();
        } else {
            fake = std::make_unique<FakeByteSource>(file);
            fake->keepLog = false;
            if (kind == 1) {
                fake->complete = false;
                fake->loading = true;
                fake->readableLimit = lcg.next() % (file.size() + 1);
            }
        }
    }
    ~ReaderFuzzSource() {
        memory.reset();
        if (object != nullptr) Quarrytone::MemoryAudio::releaseAndFree(object);
    }
    ReaderFuzzSource(const ReaderFuzzSource&) = delete;
    ReaderFuzzSource& operator=(const ReaderFuzzSource&) = delete;

    // The source, or null when it could not be set up.
    Quarrytone::audioDataProvider* get() {
        if (fake) return fake.get();
        return memory.get();
    }
    // More bytes arrive (nothing for a complete source).
    void grow() {
        if (kind == 2) {
            if (appended < file.size()) appendSome();
            return;
        }
        if (kind != 1 || fake->complete) return;
        fake->readableLimit += 1 + lcg.next() % 20000;
        fake->maxRun = int32_t(1 + lcg.next() % 70000);
        if (fake->readableLimit >= int64_t(file.size())) {
            fake->readableLimit = INT64_MAX;
            fake->complete = true;
            fake->loading = false;
        }
    }
    // The first read outside the source, or empty.
    std::string outside() const { return fake && fake->outsideReads > 0 ? fake->firstOutside : std::string(); }

private:
    void appendSome() {
        const size_t piece = std::min<size_t>(file.size() - appended, 1 + lcg.next() % 6000);
        if (piece > 0) {
            void* block = std::malloc(piece);
            std::memcpy(block, file.data() + appended, piece);
            if (!Quarrytone::MemoryAudio::append(object, block, piece)) std::free(block);
            appended += piece;
        }
        if (appended == file.size()) Quarrytone::MemoryAudio::markComplete(object);
    }

    const std::vector<uint8_t>& file;
    int kind;
    Lcg lcg;
    std::unique_ptr<FakeByteSource> fake;
    std::unique_ptr<Quarrytone::memoryFileReader> memory;
    Quarrytone::MemoryAudio* object = nullptr;
    std::atomic<float> bufferedEnd{0.0f};
    size_t appended = 0;
};

inline bool isAacRate(int32_t rate) {
    return Quarrytone::aacFile::indexOfSampleRate(rate) >= 0 ||
           (rate % 2 == 0 && Quarrytone::aacFile::indexOfSampleRate(rate / 2) >= 0);
}

// Well-formed UTF-8 of one- to three-byte sequences, without surrogates.
inline bool isBmpUtf8(const char* text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; s[i] != 0;) {
        const uint8_t b = s[i];
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : -1;
        if (extra < 0) return false;
        uint32_t code = extra == 0 ? b : extra == 1 ? b & 0x1F : b & 0x0F;
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (s[i + k] & 0x3F);
        }
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        i += size_t(extra) + 1;
    }
    return true;
}

}  // namespace detail

inline FuzzOutcome runAacReaderInput(const uint8_t* data, size_t size, AacFuzzLimits limits = {}) {
    using namespace Quarrytone;
    FuzzOutcome outcome;
    auto fail = [&](const std::string& what) { detail::keepFirstFailure(outcome, what); };
    ByteReader bytes(data, size);
    const uint8_t mode = bytes.byte();
    uint8_t ops[8];
    for (uint8_t& op : ops) op = bytes.byte();
    const size_t header = std::min<size_t>(size, 9);
    const std::vector<uint8_t> file(data + header, data + std::min(size, header + limits.maxFileBytes));

    const int sourceKind = (mode & 3) % 3;
    const bool metadataOnly = (mode & 4) && sourceKind == 0;  // the decoder asks a complete source only
    const int32_t stemIndex = ((mode >> 4) & 7) % 6;
    detail::ReaderFuzzSource sources(file, sourceKind, uint32_t(mode) * 2654435761u + uint32_t(file.size()));
    audioDataProvider* source = sources.get();
    if (source == nullptr) return outcome;

    FakeFlowScript script;
    script.keepLog = false;
    script.framing = FakeFlowScript::Framing::Raw;
    script.outputFrames = 1024;
    if (mode & 8) script.failing = {5, 6, 7, 8, 9, 10, 11, 12, 13};
    // Frame numbers of 7 in the low bits raise the SBR flag.
    for (uint32_t n = 7; n < 4096; n += 64) script.sbrNumbers.insert(n);
    std::unique_ptr<aacFile> reader;
    int32_t duration = 0, rate = 0, chunk = 0, tagOffset = 0;
    bool opened = false;
    for (int attempt = 0; attempt < limits.reopenTries && !opened; ++attempt) {
        script.sbr = false;
        reader = std::make_unique<aacFile>(stemIndex);
        aacFileTestAccess::useDecoder(*reader, new FakeFlowDecoder(script), &script.sbr);
        formatHelp help;
        help.typeHint = typeHintNone;
        bool buffering = false;
        opened = reader->open(source, 0, &help, &duration, &rate, &chunk, &tagOffset, metadataOnly, &buffering);
        if (opened) {
            const bool chunkOk = chunk == 1024 || chunk == 2048 || (metadataOnly && chunk == 1);
            const bool rateOk = detail::isAacRate(rate) || (metadataOnly && rate == 0);
            if (!chunkOk || !rateOk || duration < 0)
                fail("open reported rate " + std::to_string(rate) + ", chunk " + std::to_string(chunk) +
                     ", duration " + std::to_string(duration));
            if (reader->coverSize < 0 || (reader->coverSize > 0 && int64_t(reader->coverOffset) + reader->coverSize >
                                                                       int64_t(file.size())))
                fail("cover of " + std::to_string(reader->coverSize) + " bytes at " + std::to_string(reader->coverOffset));
            if (reader->stemsJson != nullptr && aacFile::countStems(reader->stemsJson) == 0) fail("stem JSON without stems");
            for (const char* text : {reader->artist, reader->title, reader->album, reader->comment, reader->genre})
                if (text != nullptr && std::strlen(text) >= 8192) fail("a text longer than its atom");
        } else if (!buffering || sourceKind == 0) {
            break;
        }
        sources.grow();
    }

    // As the real decoder does after the open: every frame gives the open's
    // frame length (the library's SBR state does not change within a stream),
    // and none is allowed more.
    if (opened) {
        script.maxFrames = chunk;
        script.sbrNumbers.clear();
        if (chunk == 2048) script.outputFrames = 2048;
    }
    if (opened && metadataOnly) {
        int32_t position = 0;
        const CodecResult r = reader->seek(0, false, &position);
        std::vector<int16_t> out(2 * 2048);
        int32_t n = 1024;
        const CodecResult d = reader->decode(out.data(), &n);
        if (r != CodecError || position != INT32_MAX || d != CodecError || n != 0)
            fail("after a metadata-only open: seek " + std::to_string(r) + ", decode " + std::to_string(d));
    } else if (opened) {
        static const int32_t sizes[] = {1, 1024, 4096, 2048, 0, 10000, 1025, 70000};
        int32_t position = INT32_MAX;
        reader->seek(0, false, &position);
        int64_t next = position == INT32_MAX ? -1 : position;  // where the next decode starts
        std::vector<int16_t> out, again;
        constexpr int16_t canary = 0x5A5A;
        for (int i = 0; i < 8 && outcome.ok; ++i) {
            const uint8_t op = ops[i];
            const std::string step = "op " + std::to_string(i) + " (" + std::to_string(op) + "): ";
            if (op & 0x80) {
                const int32_t frame = detail::seekTarget(op, duration);
                const bool exact = op & 1;
                int32_t reached = 12345;
                const CodecResult r = reader->seek(frame, exact, &reached);
                if (!detail::isCodecResult(r)) fail(step + "seek answered " + std::to_string(r));
                if (reached == INT32_MAX && frame != INT32_MAX && r != CodecBuffering && r != CodecError)
                    fail(step + "seek to " + std::to_string(frame) + " reached INT32_MAX with " + std::to_string(r));
                if (r == CodecDone && reached != (exact ? frame : frame - frame % chunk))
                    fail(step + "seek to " + std::to_string(frame) + " reached " + std::to_string(reached));
                next = r == CodecDone ? reached : -1;
                sources.grow();
                continue;
            }
            const int32_t asked = sizes[op % 8];
            const int32_t room = std::max(asked, chunk);
            out.assign(2 * size_t(room) + 16, canary);
            int32_t n = asked;
            const CodecResult r = reader->decode(out.data(), &n);
            if (!detail::isCodecResult(r)) fail(step + "decode answered " + std::to_string(r));
            if (n < 0 || n > room) fail(step + "decode of " + std::to_string(asked) + " gave " + std::to_string(n));
            if ((r == CodecBuffering || r == CodecError) && n != 0)
                fail(step + "decode wrote " + std::to_string(n) + " frames with " + std::to_string(r));
            for (size_t k = 2 * size_t(room); k < out.size(); ++k)
                if (out[k] != canary) {
                    fail(step + "decode wrote past its room");
                    break;
                }
            // (Not with failing frames: a frame that does not decode is passed
            // over, so later output starts earlier than its frame position.)
            if (sourceKind == 0 && script.failing.empty() && n > 0 && next >= 0 &&
                (r == CodecDone || r == CodecEndOfStream)) {
                int32_t reached = 0;
                if (reader->seek(int32_t(next), true, &reached) == CodecDone && reached == next) {
                    again.assign(out.size(), canary);
                    int32_t m = asked;
                    reader->decode(again.data(), &m);
                    if (m != n || !std::equal(out.begin(), out.begin() + 2 * n, again.begin()))
                        fail(step + "decoding from " + std::to_string(next) + " twice gave different frames");
                }
            }
            if (r == CodecDone || r == CodecEndOfStream) next = next >= 0 ? next + n : -1;
            sources.grow();
        }
    }
    const std::string outside = sources.outside();
    if (!outside.empty()) fail("read outside the source: " + outside);
    return outcome;
}

// The ADTS target: the reader over the input as above, then the real AAC
// decoder's sync form over the same stream (the frame harness's AAC half with
// the ADTS walk).
inline FuzzOutcome runAdtsInput(const uint8_t* data, size_t size) {
    FuzzOutcome outcome = runAacReaderInput(data, size);
    if (!outcome.ok || size == 0) return outcome;
    std::vector<uint8_t> input(data, data + size);
    input[0] = uint8_t((input[0] & 0xC0) | 0x03);
    // The first frames: garbage frames make the library set up buffers for
    // every new channel layout, which is slow and says nothing about our side.
    FrameDecodersFuzzLimits limits;
    limits.maxSteps = 64;
    return runAacFrameInput(input.data(), input.size(), limits);
}

inline FuzzOutcome runQuickTimeInput(const uint8_t* data, size_t size) {
    using namespace Quarrytone;
    FuzzOutcome outcome;
    auto fail = [&](const std::string& what) { detail::keepFirstFailure(outcome, what); };
    ByteReader bytes(data, size);
    const uint8_t start = bytes.byte();
    const uint8_t cut = bytes.byte();
    const size_t header = std::min<size_t>(size, 2);
    const std::vector<uint8_t> movie(data + header, data + size);

    FakeByteSource source(movie);
    source.keepLog = false;
    char* artist = nullptr;
    char* title = nullptr;
    char* album = nullptr;
    quickTimeWalkState state;
    state.source = &source;
    state.artist = &artist;
    state.title = &title;
    state.album = &album;
    state.position = int64_t(start) * 7;
    readQuickTimeMetadata(&state, int64_t(movie.size()) - cut);
    for (char* text : {artist, title})
        if (text != nullptr && std::strlen(text) > 3 * movie.size()) fail("a text longer than the movie allows");
    if (album != nullptr) fail("the walk wrote the album");
    std::free(artist);
    std::free(title);
    if (source.outsideReads > 0) fail("read outside the source: " + source.firstOutside);

    const int32_t length = int32_t(std::min<size_t>(movie.size(), 4096));
    if (char* text = metadataValueToUtf8(movie.data(), 1, length)) {
        if (std::strlen(text) > size_t(length)) fail("type 1 gave more than its bytes");
        std::free(text);
    } else {
        fail("type 1 gave nothing");
    }
    if (char* text = metadataValueToUtf8(movie.data(), 2, length)) {
        if (std::strlen(text) > 3 * size_t(length / 2)) fail("type 2 gave more than three bytes a code unit");
        if (!detail::isBmpUtf8(text)) fail("type 2 gave malformed UTF-8");
        std::free(text);
    } else {
        fail("type 2 gave nothing");
    }
    if (metadataValueToUtf8(movie.data(), 3 + start % 20, length) != nullptr) fail("another type gave a text");
    return outcome;
}

}  // namespace qt::fuzz
