#pragma once
// Fuzz harness of the frame decoders on their real libraries
// (fuzz/frame_decoders_fuzz.cpp), shared with the replay test of the normal
// build (tests/fuzz/CompressedFuzzReplayTest.cpp). It checks our side of the
// adapters: the sizes handed to the library, the output written, the pointer
// and sync offset given back. A crash inside the library itself is reported
// as it is (not patched here).
//
// Input: byte 0 picks the decoder (bit 0 clear: MP3, set: AAC) and options
// (bit 1: the stream starts with a valid MPEG-1 Layer III header, so that the
// library gets past its header check); bytes 1 to 8 pick, step by step, the
// bytes offered, the plain or the sync form, null output, and resets; the rest
// is the stream, walked from its start as a reader would walk it.
//
// What must hold (besides no sanitizer report and no hang): results 0, 1 or 2;
// the sync offset inside the bytes offered; on 0 the pointer moves forward
// inside the bytes offered and exactly 1,152 stereo frames are written (nothing
// past them); on 1 and 2 the pointer stays.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "fuzz/MediaReaderFuzzHarness.h"
#include "kit/media/decoder/aacDecoder.h"
#include "kit/media/decoder/mp3Decoder.h"
#include "kit/media/readers/aacFile.h"
#include "kit/media/readers/mp3File.h"

namespace qt::fuzz {

struct FrameDecodersFuzzLimits {
    size_t maxStreamBytes = 1u << 19;
    int maxSteps = 400;
};

inline FuzzOutcome runMp3FrameInput(const uint8_t* data, size_t size, FrameDecodersFuzzLimits limits = {}) {
    using namespace Quarrytone;
    FuzzOutcome outcome;
    auto fail = [&](const std::string& what) { detail::keepFirstFailure(outcome, what); };
    ByteReader bytes(data, size);
    const uint8_t mode = bytes.byte();
    uint8_t ops[8];
    for (uint8_t& op : ops) op = bytes.byte();
    const size_t header = std::min<size_t>(size, 9);
    std::vector<uint8_t> stream(data + header, data + std::min(size, header + limits.maxStreamBytes));
    if ((mode & 2) && stream.size() >= 4) {
        // 128 kbit/s at 44.1, 48 or 32 kHz, padding and channel mode from the input.
        stream[0] = 0xFF;
        stream[1] = (ops[0] & 1) ? 0xFA : 0xFB;
        stream[2] = uint8_t(0x90 | (ops[0] >> 1) % 3 << 2 | (ops[0] & 2));
        stream[3] = uint8_t(ops[1]);
    }

    mp3Decoder decoder;
    constexpr int16_t canary = 0x5A5A;
    const size_t samples = 2 * size_t(mp3Decoder::outputFrames);
    std::vector<int16_t> out(samples + 32, canary);
    static const int32_t offers[8] = {INT32_MAX, 2048, 6, 5, 417, 100, 1441, 3000};
    size_t p = 0;
    for (int step = 0; step < limits.maxSteps && p < stream.size() && outcome.ok; ++step) {
        const uint8_t op = ops[step % 8] ^ uint8_t(step / 8);
        const int32_t n = int32_t(std::min<size_t>(size_t(offers[op % 8]), stream.size() - p));
        const bool sync = op & 0x08;
        const bool nullOutput = (op & 0x70) == 0x70;
        if ((op & 0xC0) == 0xC0) decoder.reset();
        const uint8_t* start = stream.data() + p;
        const uint8_t* at = start;
        int32_t offset = -1;
        std::fill(out.begin(), out.end(), canary);
        const int32_t r = decoder.decodeFrame(sync ? &offset : nullptr, &at, n, nullOutput ? nullptr : out.data());
        const std::string where = "step " + std::to_string(step) + " at byte " + std::to_string(p) + ", " +
                                  std::to_string(n) + " bytes" + (sync ? " (sync)" : "") + ": ";
        if (r != FlowDecoded && r != FlowNotDecodable && r != FlowNeedsMoreBytes) fail(where + "result " + std::to_string(r));
        if (sync && (offset < 0 || offset > n)) fail(where + "sync offset " + std::to_string(offset));
        if (r == FlowDecoded) {
            const int32_t frameStart = sync ? offset : 0;
            const int32_t length = mp3File::checkFrameHeader(start + frameStart, nullptr, nullptr);
            if (length < 0 || at != start + frameStart + length || frameStart + length > n)
                fail(where + "the pointer moved by " + std::to_string(at - start));
            for (size_t k = samples; k < out.size(); ++k)
                if (out[k] != canary) {
                    fail(where + "output past 1,152 frames");
                    break;
                }
            if (nullOutput && out[0] != canary) fail(where + "wrote through a null output");
            p = size_t(at - stream.data());
        } else {
            if (at != start) fail(where + "the pointer moved on result " + std::to_string(r));
            // On as a reader would: past the header that was tried, or a byte.
            p += size_t(sync && offset > 0 ? offset : 1);
        }
    }
    return outcome;
}

// The AAC adapter's half. Byte 0: bit 1 walks the stream as ADTS (the sync
// form, or now and then the raw payload of the frame at hand), else as raw
// frames of the sizes offered; bits 2-5 the sampling index given for raw frames
// (12 to 15 are ignored); bit 6 the probe-only decoder; bit 7 limits frames to
// 1,024 output frames, as a reader of a stream without SBR does. What must hold
// beyond the MP3 half's rules: on 0 exactly 1,024 frames, or 2,048 with the SBR
// flag (never more than the limit), and the pointer past the bytes the raw
// frame used (inside those given) or past the ADTS frame found.
inline FuzzOutcome runAacFrameInput(const uint8_t* data, size_t size, FrameDecodersFuzzLimits limits = {}) {
    using namespace Quarrytone;
    FuzzOutcome outcome;
    auto fail = [&](const std::string& what) { detail::keepFirstFailure(outcome, what); };
    ByteReader bytes(data, size);
    const uint8_t mode = bytes.byte();
    uint8_t ops[8];
    for (uint8_t& op : ops) op = bytes.byte();
    const size_t header = std::min<size_t>(size, 9);
    const std::vector<uint8_t> stream(data + header, data + std::min(size, header + limits.maxStreamBytes));
    const bool adts = mode & 2;
    // Fewer steps and resets than MP3: a reset re-creates the library's decoder,
    // which clears its buffers for every channel.
    const int maxSteps = std::min(limits.maxSteps, 300);

    aacDecoder decoder(mode & 0x40);
    decoder.setSampleRateIndex((mode >> 2) & 15);
    const int32_t limit = (mode & 0x80) ? 1024 : 2048;
    if (mode & 0x80) decoder.limitOutputFrames(limit);
    constexpr int16_t canary = 0x5A5A;
    std::vector<int16_t> out(2 * 2048 + 32, canary);
    static const int32_t offers[8] = {INT32_MAX, 8191, 4, 3, 300, 100, 1536, 700};
    size_t p = 0;
    for (int step = 0; step < maxSteps && p < stream.size() && outcome.ok; ++step) {
        const uint8_t op = ops[step % 8] ^ uint8_t(step / 8);
        int32_t n = int32_t(std::min<size_t>(size_t(offers[op % 8]), stream.size() - p));
        const bool nullOutput = (op & 0x70) == 0x70;
        if ((op & 0xE0) == 0xE0) decoder.reset();
        bool sync = adts && !(op & 0x08);
        const uint8_t* start = stream.data() + p;
        // ADTS without the sync form: the raw payload of the frame here.
        int32_t skip = 0;
        if (adts && !sync) {
            int32_t headerLength = 0;
            const int32_t length = stream.size() - p >= 7 ? aacFile::checkAdtsHeader(start, &headerLength, nullptr) : -1;
            if (length >= 0 && size_t(length) <= stream.size() - p) {
                skip = headerLength;
                n = length - headerLength;
            } else {
                sync = true;
            }
        }
        start += skip;
        const uint8_t* at = start;
        int32_t offset = -1;
        std::fill(out.begin(), out.end(), canary);
        const int32_t r = decoder.decodeFrame(sync ? &offset : nullptr, &at, n, nullOutput ? nullptr : out.data());
        const std::string where = "step " + std::to_string(step) + " at byte " + std::to_string(p) + ", " +
                                  std::to_string(n) + " bytes" + (sync ? " (sync)" : "") + ": ";
        if (r != FlowDecoded && r != FlowNotDecodable && r != FlowNeedsMoreBytes) fail(where + "result " + std::to_string(r));
        if (sync && (offset < 0 || offset > n)) fail(where + "sync offset " + std::to_string(offset));
        if (r == FlowDecoded) {
            if (sync) {
                const int32_t length = aacFile::checkAdtsHeader(start + offset, nullptr, nullptr);
                if (length < 0 || offset + length > n) fail(where + "decoded a frame that is not all there");
                if (at != start + offset + length) fail(where + "the pointer moved by " + std::to_string(at - start));
            } else if (at <= start || at > start + n) {
                // A raw frame: past the bytes its syntax used, inside those given.
                fail(where + "the pointer moved by " + std::to_string(at - start));
            }
            const int32_t frames = decoder.sbr ? 2048 : 1024;
            if (frames > limit) fail(where + std::to_string(frames) + " frames past the limit");
            for (size_t k = 2 * size_t(frames); k < out.size(); ++k)
                if (out[k] != canary) {
                    fail(where + "output past " + std::to_string(frames) + " frames");
                    break;
                }
            if (nullOutput && out[0] != canary) fail(where + "wrote through a null output");
            p = size_t(at - stream.data());
        } else {
            if (at != start) fail(where + "the pointer moved on result " + std::to_string(r));
            if (sync) p += size_t(skip + (offset > 0 ? offset : 1));
            else p += size_t(skip) + size_t(std::max(n, 1));
        }
    }
    return outcome;
}

inline FuzzOutcome runFrameDecodersInput(const uint8_t* data, size_t size, FrameDecodersFuzzLimits limits = {}) {
    if (size > 0 && (data[0] & 1)) return runAacFrameInput(data, size, limits);
    return runMp3FrameInput(data, size, limits);
}

}  // namespace qt::fuzz
