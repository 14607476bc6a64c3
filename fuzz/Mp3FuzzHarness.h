#pragma once
// Fuzz harness of the MP3 reader (fuzz/mp3_fuzz.cpp), shared with the replay
// test of the normal build (tests/fuzz/CompressedFuzzReplayTest.cpp). The frame
// decoder is the stand-in of fuzz/FakeFlowDecoder.h, so the reader's own work
// is what runs: the header check, Xing counts, rate votes, trailing tags, the
// index and its growth, seeks with their pre-roll, decodes.
//
// Input: byte 0 picks the source (bits 0-1: complete; still arriving with its
// length declared, through the scripted source, in short runs; or a growing
// in-memory object without a declared length, through the memory source), the
// open (bits 2-3: full, metadata only, full from a start offset) and the start
// offset (bits 4-7, x 61 bytes); bytes 1 to 8 are eight operations (seeks and
// decodes of assorted sizes); the rest is the file.
//
// What must hold (besides no sanitizer report and no hang):
// - no read outside the source;
// - an open reports 1,152 frames per chunk, a rate of 32, 44.1 or 48 kHz and a
//   duration of 0 or more; after a metadata-only open every seek and decode is
//   an error (-8, position INT32_MAX, no frames);
// - results are -9, -10, -7 or -8; a decode writes at most max(asked, 1,152)
//   frames (nothing past them), none with -7 or -8; a seek answers INT32_MAX only
//   with -7 or -8, and the frame asked (exact) or its frame's start with -9;
// - over a complete source whose frames all decode, a seek back to a decode's
//   start and the same decode give the same frames;
// - over a complete source, no frame is indexed in the metadata blocks that
//   end it (findTrailingTags): every indexed header lies before their start.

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
#include "fuzz/FuzzBytes.h"
#include "fuzz/MediaReaderFuzzHarness.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/memoryFileReader.h"
#include "kit/media/readers/mp3File.h"
#include "kit/media/readers/trailingTags.h"
#include "tests/kit/media/readers/mp3FileTestAccess.h"

namespace qt::fuzz {

struct Mp3FuzzLimits {
    size_t maxFileBytes = 1u << 20;
    int reopenTries = 8;
};

inline FuzzOutcome runMp3ReaderInput(const uint8_t* data, size_t size, Mp3FuzzLimits limits = {}) {
    using namespace Quarrytone;
    FuzzOutcome outcome;
    auto fail = [&](const std::string& what) { detail::keepFirstFailure(outcome, what); };
    ByteReader bytes(data, size);
    const uint8_t mode = bytes.byte();
    uint8_t ops[8];
    for (uint8_t& op : ops) op = bytes.byte();
    const size_t header = std::min<size_t>(size, 9);
    const std::vector<uint8_t> file(data + header, data + std::min(size, header + limits.maxFileBytes));
    detail::Lcg lcg{uint32_t(mode) * 2654435761u + uint32_t(file.size())};

    const int sourceKind = (mode & 3) % 3;
    const int openKind = ((mode >> 2) & 3) % 3;
    const bool metadataOnly = openKind == 1 && sourceKind == 0;  // the decoder asks a complete source only
    const int32_t startOffset = openKind == 2 ? int32_t(std::min<size_t>(size_t(mode >> 4) * 61, file.size())) : 0;

    // The byte source.
    std::unique_ptr<FakeByteSource> fake;
    std::unique_ptr<memoryFileReader> memory;
    MemoryAudio* object = nullptr;
    std::atomic<float> bufferedEnd{0.0f};
    size_t appended = 0;
    audioDataProvider* source;
    auto appendSome = [&]() {
        const size_t piece = std::min<size_t>(file.size() - appended, 1 + lcg.next() % 6000);
        if (piece > 0) {
            void* block = std::malloc(piece);
            std::memcpy(block, file.data() + appended, piece);
            if (!MemoryAudio::append(object, block, piece)) std::free(block);
            appended += piece;
        }
        if (appended == file.size()) MemoryAudio::markComplete(object);
    };
    if (sourceKind == 2) {
        object = MemoryAudio::create(1, 0, 0, false);
        if (object == nullptr) return outcome;
        appendSome();
        memory = std::make_unique<memoryFileReader>(&bufferedEnd);
        const std::string url = std::string(MemoryAudio::audioFilePrefix) + std::to_string(uintptr_t(object));
        if (memory->open(url.c_str(), true, nullptr, 0, 0, nullptr) != DecoderOk) {
            memory.reset();
            MemoryAudio::releaseAndFree(object);
            return outcome;
        }
        source = memory.get();
    } else {
        fake = std::make_unique<FakeByteSource>(file);
        fake->keepLog = false;
        if (sourceKind == 1) {
            fake->complete = false;
            fake->loading = true;
            fake->readableLimit = lcg.next() % (file.size() + 1);
        }
        source = fake.get();
    }
    auto grow = [&]() {
        if (sourceKind == 2) {
            if (appended < file.size()) appendSome();
            return;
        }
        if (sourceKind != 1 || fake->complete) return;
        fake->readableLimit += 1 + lcg.next() % 20000;
        fake->maxRun = int32_t(1 + lcg.next() % 70000);
        if (fake->readableLimit >= int64_t(file.size())) {
            fake->readableLimit = INT64_MAX;
            fake->complete = true;
            fake->loading = false;
        }
    };

    FakeFlowScript script;
    script.keepLog = false;
    // Frames whose number has bit 4 set fail (a damaged frame now and then).
    if (mode & 0x40) script.failing = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
    std::unique_ptr<mp3File> reader;
    int32_t duration = 0, rate = 0, chunk = 0, tagOffset = 0;
    bool opened = false;
    for (int attempt = 0; attempt < limits.reopenTries && !opened; ++attempt) {
        reader = std::make_unique<mp3File>();
        mp3FileTestAccess::useDecoder(*reader, new FakeFlowDecoder(script));
        formatHelp help;
        bool buffering = false;
        opened = reader->open(source, startOffset, &help, &duration, &rate, &chunk, &tagOffset, metadataOnly,
                              &buffering);
        if (opened) {
            if (chunk != 1152 || (rate != 32000 && rate != 44100 && rate != 48000) || duration < 0)
                fail("open reported rate " + std::to_string(rate) + ", chunk " + std::to_string(chunk) +
                     ", duration " + std::to_string(duration));
        } else if (!buffering || sourceKind == 0) {
            break;
        }
        grow();
    }

    if (opened && !metadataOnly && sourceKind == 0) {
        const int64_t audioEnd = findTrailingTags(source, startOffset, source->length).audioEnd;
        const uint32_t frames = mp3FileTestAccess::frameCount(*reader);
        if (frames > 0 && int64_t(mp3FileTestAccess::frameOffset(*reader, frames - 1)) + 4 >= audioEnd)
            fail("a frame indexed at " + std::to_string(mp3FileTestAccess::frameOffset(*reader, frames - 1)) +
                 ", in the metadata from " + std::to_string(audioEnd));
    }

    if (opened && metadataOnly) {
        int32_t position = 0;
        const CodecResult r = reader->seek(0, false, &position);
        std::vector<int16_t> out(2 * 1152);
        int32_t n = 1152;
        const CodecResult d = reader->decode(out.data(), &n);
        if (r != CodecError || position != INT32_MAX || d != CodecError || n != 0)
            fail("after a metadata-only open: seek " + std::to_string(r) + ", decode " + std::to_string(d));
    } else if (opened) {
        static const int32_t sizes[] = {1, 1152, 4096, 4608, 0, 10000, 1153, 70000};
        int32_t position = INT32_MAX;
        reader->seek(0, false, &position);
        int64_t next = position == INT32_MAX ? -1 : position;  // where the next decode starts
        std::vector<int16_t> out, again;
        constexpr int16_t canary = 0x5A5A;
        int decodes = 0;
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
                if (r == CodecDone && reached != (exact ? frame : frame - frame % 1152))
                    fail(step + "seek to " + std::to_string(frame) + " reached " + std::to_string(reached));
                next = r == CodecDone ? reached : -1;
                continue;
            }
            if (++decodes > 8) break;
            const int32_t asked = sizes[op % 8];
            const int32_t room = std::max(asked, 1152);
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
            grow();
        }
    }
    if (fake && fake->outsideReads > 0) fail("read outside the source: " + fake->firstOutside);
    reader.reset();
    memory.reset();
    if (object != nullptr) MemoryAudio::releaseAndFree(object);
    return outcome;
}

}  // namespace qt::fuzz
