#pragma once
// Fuzz harnesses of the PCM readers (fuzz/wave_fuzz.cpp, fuzz/aiff_fuzz.cpp) and
// of the decoder's open (fuzz/decoder_open_fuzz.cpp), shared with the replay
// test of the normal build (tests/fuzz/MediaFuzzReplayTest.cpp).
//
// Reader input: byte 0 picks the byte source (whole; split into the blocks of a
// MemoryAudio read through the memory source; or still arriving, in short runs,
// through the scripted FakeByteSource), bytes 1 to 8 are eight operations
// (seeks and decodes of assorted sizes), and the rest is the file.
//
// What must hold (besides no sanitizer report and no hang):
// - no read outside the source, every walk ends;
// - results are -9, -10, -7 or -8; a decode writes no more frames than asked
//   (nothing past them in the buffer) and none with -7 or -8; a seek answers
//   INT32_MAX as its position only with -7 or -8, and the frame asked with -9
//   and -10; the duration never grows;
// - over a whole source, a seek back to a decode's start and the same decode
//   give the same frames.
//
// Decoder input: byte 0 holds options (metadata-only, chunk sizes, search
// limits), bytes 1 to 8 are eight operations, and the rest is an encoded file,
// opened with FileDecoder::openMemoryBlock (probe, QuickTime box walk, format
// order, hand-on, end tag); decodes and seeks follow, then the two silence
// searches. The status must be a decoder status; decode results stay within
// -3 .. max(asked, framesPerChunk), the position never passes the duration,
// and the searches answer inside the file (or pass on the -3 of a frame that
// does not decode).

#include <atomic>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/FakeByteSource.h"
#include "fuzz/FuzzBytes.h"
#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/aiffFile.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/memoryFileReader.h"
#include "kit/media/readers/waveFile.h"

namespace qt::fuzz {

enum class PcmReaderKind { Wave, Aiff };

struct MediaReaderFuzzLimits {
    size_t maxFileBytes = 1u << 20;
    int reopenTries = 6;  // opens repeated while a growing source asks for more bytes
};

namespace detail {

inline bool isCodecResult(int32_t r) {
    return r == Quarrytone::CodecDone || r == Quarrytone::CodecEndOfStream || r == Quarrytone::CodecBuffering ||
           r == Quarrytone::CodecError;
}

// A small deterministic generator for block splits and run sizes.
struct Lcg {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// Records the first failure of an input.
inline void keepFirstFailure(FuzzOutcome& outcome, const std::string& what) {
    if (!outcome.ok) return;
    outcome.ok = false;
    outcome.failure = what;
}

// Frames asked by decode operation `op`.
inline int32_t decodeSize(uint8_t op) {
    static const int32_t sizes[] = {1, 7, 1024, 4096, 32767, 32768, 32769, 70000};
    return sizes[op % 8];
}

// The seek target of operation `op` for a source of `duration` frames.
inline int32_t seekTarget(uint8_t op, int32_t duration) {
    const int32_t step = (op >> 1) & 0x3F;
    if (step == 0x3F) return INT32_MAX;
    if (step == 0x3E) return duration + 10;
    return int32_t(int64_t(std::max(duration, 0)) * step / 61);
}

}  // namespace detail

inline FuzzOutcome runPcmReaderInput(const uint8_t* data, size_t size, PcmReaderKind kind,
                                     MediaReaderFuzzLimits limits = {}) {
    using namespace Quarrytone;
    FuzzOutcome outcome;
    auto fail = [&](const std::string& what) { detail::keepFirstFailure(outcome, what); };
    ByteReader bytes(data, size);
    const uint8_t mode = bytes.byte();
    uint8_t ops[8];
    for (uint8_t& op : ops) op = bytes.byte();
    const size_t header = std::min<size_t>(size, 9);
    std::vector<uint8_t> file(data + header, data + std::min(size, header + limits.maxFileBytes));
    detail::Lcg lcg{uint32_t(mode) * 2654435761u + uint32_t(file.size())};

    // The byte source.
    const int sourceKind = mode % 3;
    std::unique_ptr<FakeByteSource> fake;
    std::unique_ptr<memoryFileReader> memory;
    std::atomic<float> bufferedEnd{0.0f};
    audioDataProvider* source;
    if (sourceKind == 1 && !file.empty()) {
        MemoryAudio* object = MemoryAudio::create(0, 0, int64_t(file.size()), true);
        if (object == nullptr) return outcome;
        for (size_t at = 0; at < file.size();) {
            const size_t piece = std::min<size_t>(file.size() - at, 1 + lcg.next() % 5000);
            void* block = std::malloc(piece);
            std::memcpy(block, file.data() + at, piece);
            if (!MemoryAudio::append(object, block, piece)) std::free(block);
            at += piece;
        }
        memory = std::make_unique<memoryFileReader>(&bufferedEnd);
        const std::string url = std::string(MemoryAudio::audioFilePrefix) + std::to_string(uintptr_t(object));
        if (memory->open(url.c_str(), true, nullptr, 0, 0, nullptr) != DecoderOk) {
            MemoryAudio::retain(object);
            MemoryAudio::releaseAndFree(object);
            return outcome;
        }
        source = memory.get();
    } else {
        fake = std::make_unique<FakeByteSource>(file);
        fake->keepLog = false;
        if (sourceKind == 2) {
            fake->complete = false;
            fake->loading = true;
            fake->readableLimit = lcg.next() % (file.size() + 1);
        }
        source = fake.get();
    }
    // A growing source: more bytes readable, in short runs, after every step.
    auto grow = [&]() {
        if (sourceKind != 2 || fake->complete) return;
        fake->readableLimit += 1 + lcg.next() % 20000;
        fake->maxRun = int32_t(1 + lcg.next() % 70000);
        if (fake->readableLimit >= int64_t(file.size())) {
            fake->readableLimit = INT64_MAX;
            fake->complete = true;
            fake->loading = false;
        }
    };

    std::unique_ptr<pcmCodec> reader;
    int32_t duration = 0, rate = 0, chunk = 0, tagOffset = 0;
    bool opened = false;
    for (int attempt = 0; attempt < limits.reopenTries && !opened; ++attempt) {
        if (kind == PcmReaderKind::Wave) reader = std::make_unique<waveFile>();
        else reader = std::make_unique<aiffFile>();
        formatHelp help;
        bool buffering = false;
        opened = reader->open(source, 0, &help, &duration, &rate, &chunk, &tagOffset, false, &buffering);
        if (opened) {
            if (rate <= 0 || chunk != 1024 || duration < 0) fail("open reported rate " + std::to_string(rate) +
                                                                 ", chunk " + std::to_string(chunk) + ", duration " +
                                                                 std::to_string(duration));
        } else if (!buffering || sourceKind != 2) {
            break;
        }
        grow();
    }

    if (opened) {
        int32_t openedDuration = duration;
        int64_t position = 0;  // where the next decode starts; -1 when not known
        std::vector<int16_t> out, again;
        constexpr int16_t canary = 0x5A5A;
        for (int i = 0; i < 8 && outcome.ok; ++i) {
            const uint8_t op = ops[i];
            const std::string step = "op " + std::to_string(i) + " (" + std::to_string(op) + "): ";
            if (op & 0x80) {
                const int32_t frame = detail::seekTarget(op, duration);
                int32_t reached = 12345;
                const CodecResult r = reader->seek(frame, op & 1, &reached);
                if (!detail::isCodecResult(r)) fail(step + "seek answered " + std::to_string(r));
                if (reached == INT32_MAX && frame != INT32_MAX && r != CodecBuffering && r != CodecError)
                    fail(step + "seek to " + std::to_string(frame) + " reached INT32_MAX with " + std::to_string(r));
                if ((r == CodecDone || r == CodecEndOfStream) && reached != frame)
                    fail(step + "seek to " + std::to_string(frame) + " reached " + std::to_string(reached));
                position = (r == CodecDone || r == CodecEndOfStream || reached != INT32_MAX) ? reached : -1;
            } else {
                const int32_t asked = detail::decodeSize(op);
                out.assign(2 * size_t(asked) + 16, canary);
                int32_t n = asked;
                const CodecResult r = reader->decode(out.data(), &n);
                if (!detail::isCodecResult(r)) fail(step + "decode answered " + std::to_string(r));
                if (n < 0 || n > asked) fail(step + "decode of " + std::to_string(asked) + " gave " + std::to_string(n));
                if ((r == CodecBuffering || r == CodecError) && n != 0)
                    fail(step + "decode wrote " + std::to_string(n) + " frames with " + std::to_string(r));
                for (size_t k = 2 * size_t(asked); k < out.size(); ++k)
                    if (out[k] != canary) {
                        fail(step + "decode wrote past the frames asked");
                        break;
                    }
                // The same frames again, from a seek back (complete sources only).
                if (sourceKind != 2 && n > 0 && position >= 0 && position < INT32_MAX) {
                    int32_t reached = 0;
                    const int32_t start = int32_t(position);
                    if (reader->seek(start, true, &reached) == CodecDone) {
                        again.assign(out.size(), canary);
                        int32_t m = n;
                        reader->decode(again.data(), &m);
                        if (m != n || !std::equal(out.begin(), out.begin() + 2 * n, again.begin()))
                            fail(step + "decoding " + std::to_string(n) + " frames from " + std::to_string(start) +
                                 " twice gave different frames");
                    }
                }
                if (position >= 0) position += n;
            }
            if (duration > openedDuration) fail(step + "the duration grew to " + std::to_string(duration));
            openedDuration = duration;
            grow();
        }
    }
    if (fake && fake->outsideReads > 0) fail("read outside the source: " + fake->firstOutside);
    return outcome;
}

inline bool isDecoderStatus(int32_t status) {
    return status == Quarrytone::DecoderOk || status == Quarrytone::DecoderBuffering ||
           (status >= Quarrytone::DecoderOutOfMemory && status <= Quarrytone::DecoderNoTempFolder);
}

inline FuzzOutcome runDecoderOpenInput(const uint8_t* data, size_t size, MediaReaderFuzzLimits limits = {}) {
    using namespace Quarrytone;
    FuzzOutcome outcome;
    auto fail = [&](const std::string& what) { detail::keepFirstFailure(outcome, what); };
    ByteReader bytes(data, size);
    const uint8_t options = bytes.byte();
    uint8_t ops[8];
    for (uint8_t& op : ops) op = bytes.byte();
    const size_t header = std::min<size_t>(size, 9);
    const size_t fileBytes = std::min(size - header, limits.maxFileBytes);
    void* block = std::malloc(fileBytes > 0 ? fileBytes : 1);
    if (block == nullptr) return outcome;
    if (fileBytes > 0) std::memcpy(block, data + header, fileBytes);

    FileDecoder decoder;
    const bool metadataOnly = (options & 1) != 0;
    const DecoderStatus status = decoder.openMemoryBlock(block, int32_t(fileBytes), metadataOnly);
    if (!isDecoderStatus(status) || status == DecoderBuffering)
        fail("open of a complete memory block answered " + std::to_string(status));
    if (status != DecoderOk) return outcome;

    const int32_t kind = decoder.formatKind();
    const int32_t duration = decoder.durationFrames();
    const uint32_t chunk = decoder.framesPerChunk();
    if (kind < 0 || kind > 3 || decoder.sampleRate() == 0 || chunk == 0 || chunk > 1u << 16 || duration < 0)
        fail("opened as kind " + std::to_string(kind) + ", rate " + std::to_string(decoder.sampleRate()) +
             ", chunk " + std::to_string(chunk) + ", duration " + std::to_string(duration));
    // A source cut short holds fewer frames than its header gives, and no
    // fewer than none.
    int32_t held = -1, stated = -1;
    if (decoder.cutShort(&held, &stated) && (held < 0 || held >= stated || metadataOnly))
        fail("cut short at " + std::to_string(held) + " of " + std::to_string(stated) + " frames");
    if (!outcome.ok) return outcome;

    static const int32_t asks[] = {1, 100, 1024, 4096, 40000, 70000};
    std::vector<int16_t> out;
    for (int i = 0; i < 8 && outcome.ok; ++i) {
        const uint8_t op = ops[i];
        if ((op & 0xC0) == 0xC0) {
            const int32_t frame = detail::seekTarget(op, duration) - (op & 0x20 ? 3000 : 0);
            const bool ok = (op & 1) ? decoder.seekExact(frame) : decoder.seek(frame);
            if (metadataOnly && ok) fail("a seek after a metadata-only open succeeded");
            continue;
        }
        const int32_t asked = asks[(op + (options >> 1)) % 6];
        out.assign(2 * size_t(std::max<uint32_t>(uint32_t(asked), chunk)) + 16, 0);
        const int32_t n = decoder.decode(out.data(), asked);
        if (n < -3 || n == -2 || int64_t(n) > std::max<int64_t>(asked, chunk))
            fail("decode of " + std::to_string(asked) + " gave " + std::to_string(n));
        if (metadataOnly && n != -3) fail("a decode after a metadata-only open gave " + std::to_string(n));
        if (decoder.positionFrames() != INT32_MAX && decoder.positionFrames() > decoder.durationFrames() &&
            decoder.durationFrames() > 0)
            fail("position " + std::to_string(decoder.positionFrames()) + " past the duration " +
                 std::to_string(decoder.durationFrames()));
    }
    if (!metadataOnly && outcome.ok) {
        const int32_t end = decoder.durationFrames();
        const int32_t start = decoder.findSoundStart(0, (options & 0x40) ? -20 : 0);
        const int32_t last = decoder.findSoundEnd((options & 0x20) ? end / 2 : 0, (options & 0x40) ? -20 : 0);
        // A frame in [0, end], or the error (-3) of a frame that does not decode,
        // which a search passes on.
        auto answered = [end](int32_t frame) { return frame == -3 || (frame >= 0 && frame <= end); };
        if (!answered(start) || !answered(last))
            fail("sound from " + std::to_string(start) + " to " + std::to_string(last) + " in " + std::to_string(end) +
                 " frames");
    }
    return outcome;
}

}  // namespace qt::fuzz
