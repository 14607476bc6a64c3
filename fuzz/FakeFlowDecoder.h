#pragma once
// A stand-in frame decoder for the compressed readers' tests and fuzz harnesses
// (no test framework here). It decodes nothing: it finds the frame the reader
// hands over, reads the frame's number from its payload, and writes into every
// output frame the left sample number + 1 (so that silence stands out) and the
// right sample the frame's index inside the output (0, 1, 2, ...), so a test sees
// which frame and which part of it a reader delivered. It logs every call and
// reset, and fails on cue.
//
// Framing of what a reader hands over:
//   Mp3: an MPEG-1 Layer III frame (mp3File::checkFrameHeader rules, with its
//        results: under 6 bytes or a frame longer than the bytes given -> 2, a
//        refused header -> 1); the number is the big-endian uint32 at the
//        frame's main data offset (header + CRC + side information).
//   Raw: the whole `size` bytes are one frame (a raw AAC frame); under 4 bytes
//        -> 2; the number is the big-endian uint32 at byte 0.
// The sync form (syncOffset given) searches for the first MP3 header (Mp3
// framing) as the real decoder does; Raw framing takes the bytes as they are.

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "kit/media/decoder/musicFlowDecoder.h"
#include "kit/media/readers/mp3File.h"

namespace qt::fuzz {

// What the stand-in does, and what it saw. Shared by every decoder made on it.
struct FakeFlowScript {
    enum class Framing { Mp3, Raw };
    struct Call {
        int64_t number;  // the frame's number; -1 for a reset
        int32_t result;  // decodeFrame's answer (0 for a reset)
    };

    Framing framing = Framing::Mp3;
    int32_t outputFrames = 1152;     // frames written per decoded frame
    std::set<uint32_t> failing;      // frame numbers that answer 1 (not decodable)
    // Frame numbers that answer 1 unless they are the first decoded since a
    // reset (a frame the decoder's state, not its bytes, keeps from decoding).
    std::set<uint32_t> failingAfterOthers;
    bool failAll = false;
    std::set<uint32_t> sbrNumbers;   // frame numbers that raise the SBR flag
    bool sbr = false;                // raised by a frame of sbrNumbers
    int32_t maxFrames = 0;           // > 0: a frame with more output frames answers 1
    bool keepLog = true;
    std::vector<Call> log;

    int32_t resets() const {
        int32_t n = 0;
        for (const Call& c : log) n += c.number < 0;
        return n;
    }
    // The numbers of the frames decoded (answer 0) since the last reset.
    std::vector<int64_t> decodedSinceReset() const {
        std::vector<int64_t> numbers;
        for (const Call& c : log) {
            if (c.number < 0) numbers.clear();
            else if (c.result == 0) numbers.push_back(c.number);
        }
        return numbers;
    }
};

class FakeFlowDecoder : public Quarrytone::musicFlowDecoder {
public:
    explicit FakeFlowDecoder(FakeFlowScript& script) : script(script) {}

    int32_t decodeFrame(int32_t* syncOffset, const uint8_t** data, int32_t size, int16_t* output) override {
        const uint8_t* frame = *data;
        if (size < 0) size = 0;
        if (syncOffset != nullptr) {
            *syncOffset = 0;
            if (script.framing == FakeFlowScript::Framing::Mp3) {
                int32_t at = 0;
                while (at + 4 <= size && Quarrytone::mp3File::checkFrameHeader(frame + at, nullptr, nullptr) < 0) ++at;
                if (at + 4 > size) {
                    *syncOffset = size > 3 ? size - 3 : 0;
                    return Quarrytone::FlowNeedsMoreBytes;
                }
                *syncOffset = at;
                frame += at;
                size -= at;
            }
        }
        int32_t length = size;
        uint32_t number = 0;
        if (script.framing == FakeFlowScript::Framing::Mp3) {
            if (size < 6) return Quarrytone::FlowNeedsMoreBytes;
            int32_t mainData = 0;
            length = Quarrytone::mp3File::checkFrameHeader(frame, nullptr, &mainData);
            if (length < 0) return note(-2, Quarrytone::FlowNotDecodable);
            if (length > size) return Quarrytone::FlowNeedsMoreBytes;
            number = be32(frame + mainData);
        } else {
            if (size < 4) return Quarrytone::FlowNeedsMoreBytes;
            number = be32(frame);
        }
        if (script.failAll || script.failing.count(number) || (!fresh && script.failingAfterOthers.count(number)))
            return note(number, Quarrytone::FlowNotDecodable);
        fresh = false;
        int32_t frames = script.outputFrames;
        if (script.sbrNumbers.count(number)) {
            script.sbr = true;
            frames *= 2;
        }
        if (script.maxFrames > 0 && frames > script.maxFrames) return note(number, Quarrytone::FlowNotDecodable);
        if (output != nullptr) {
            for (int32_t i = 0; i < frames; ++i) {
                output[2 * i] = int16_t(number + 1);
                output[2 * i + 1] = int16_t(i);
            }
        }
        *data = frame + length;
        return note(number, Quarrytone::FlowDecoded);
    }

    void reset() override {
        fresh = true;
        note(-1, 0);
    }

private:
    static uint32_t be32(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    int32_t note(int64_t number, int32_t result) {
        if (script.keepLog) script.log.push_back({number, result});
        return result;
    }

    FakeFlowScript& script;
    bool fresh = true;  // nothing decoded since construction or the last reset
};

}  // namespace qt::fuzz
