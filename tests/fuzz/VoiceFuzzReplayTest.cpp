// Replays deterministic inputs through the voice fuzz harness, so that the
// normal build (any compiler, with or without sanitizers) runs the same scripts
// and oracles as fuzz/voice_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fuzz/VoiceFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

// The harness's grammar with this file's rates, values, signals and frame counts.
struct Writer : qt::fuzz::replay::ScriptWriter {
    explicit Writer(uint32_t seed) : qt::fuzz::replay::ScriptWriter(seed, 6) {}
    // An integer preset or mode: 0 any bit pattern, 1 an extreme, 2 a small value.
    void integer() {
        const uint32_t how = below(8) == 0 ? below(2) : 2;
        u8(how);
        if (how == 0) u32(rng());
        else u8(rng());
    }
    void value() { valueOfHow(below(8) == 0 ? below(2) : 2); }
    void signal() { signalOfKind(below(5) == 0 ? 2 : 1 + below(2) * 2); }
    void frames() { frameCount(6); }
};

std::vector<uint8_t> cancellerScript(uint32_t index) {
    Writer w(index * 2654435761u + 1u);
    w.u8(0);
    for (int step = 0; step < 16; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 8) {
            w.u8(0);
            w.integer();
        } else if (roll < 14) {
            w.u8(1);
            w.rate();
        } else if (roll < 24) {
            w.u8(2 + w.below(2));
            w.value();
        } else {
            w.u8(4);
            w.frames();
            w.signal();
            w.signal();
            w.u8(w.rng());
        }
    }
    return w.bytes;
}

std::vector<uint8_t> correctorScript(uint32_t index) {
    Writer w(index * 40503u + 2u);
    w.u8(1);
    for (int step = 0; step < 16; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 16) {
            w.u8(w.below(4));  // scale, range, speed, hold
            w.integer();
        } else if (roll < 20) {
            w.u8(4);
            w.value();
        } else if (roll < 24) {
            w.u8(5);
            w.rate();
        } else if (roll < 28) {
            w.u8(6);
            w.u8(w.rng());
        } else if (roll < 30) {
            w.u8(7);
            w.u8(w.rng());
        } else {
            w.u8(8);
            w.u8(w.rng());
            w.frames();
            w.signal();
        }
    }
    return w.bytes;
}

std::vector<uint8_t> randomBytes(uint32_t index) { return qt::fuzz::replay::randomBytes(index, 2, 33, 600); }

template <typename Make>
void replay(uint32_t count, Make make) {
    qt::fuzz::VoiceFuzzLimits limits;
    limits.maxFrames = 30000;
    limits.settleFrames = 40000;
    qt::fuzz::replay::replay(count, make, [&](const std::vector<uint8_t>& b) {
        return qt::fuzz::runVoiceScript(b.data(), b.size(), limits);
    });
}

TEST(VoiceFuzzReplay, CancellerScripts) { replay(50, cancellerScript); }

TEST(VoiceFuzzReplay, CorrectorScripts) { replay(50, correctorScript); }

TEST(VoiceFuzzReplay, RandomBytes) { replay(40, randomBytes); }

// Found by the fuzzer: a canceller at its defaults, a 74-frame call whose
// loudspeaker carries 1e30 (finite), then long clean calls, which stayed
// non-finite until the huge samples were taken as 0.
TEST(VoiceFuzzReplay, Findings) {
    const std::vector<uint8_t> bytes = {
         0x00, 0x04, 0x03, 0x28, 0x07, 0x0f, 0x2e, 0xc9, 0x21, 0xf4, 0x1a, 0x0e, 0xbf, 0x40, 0xb1, 0xc0, 0x02,
         0x0b, 0x8d, 0x00, 0x20, 0xc9, 0x59, 0xce, 0x04, 0x00, 0x81, 0x18, 0xe1, 0x11, 0x13, 0xf8, 0x72, 0x08,
         0x80, 0xad, 0x07, 0x9c, 0x02, 0xe0, 0x83, 0x4d, 0x26, 0x04, 0x02, 0xe9, 0x06, 0xf8, 0x26, 0x20, 0x14,
         0x01, 0x6c, 0xc7, 0x8f, 0x1f, 0xe9, 0xa2, 0x16, 0xd5, 0x95, 0x79, 0x04, 0x00, 0xbc, 0x35, 0xa1, 0x8c,
         0x05, 0xb3, 0xc4, 0x99, 0x03, 0x11, 0xac, 0x86, 0xbe, 0x3c, 0x49, 0x04, 0x03, 0x43, 0x0a, 0x11, 0x71,
         0x7b, 0x73, 0xbf, 0x05, 0x99, 0x23, 0x70, 0x19, 0x9b, 0x00, 0x02, 0xb6, 0x04, 0x02, 0xe9, 0x0e, 0x2f,
         0x02, 0x3d, 0xd5, 0x00, 0x0f, 0x89, 0x9d, 0x95, 0x39, 0xe7, 0xad, 0x04, 0x03, 0x65, 0x0a, 0x09, 0x34,
         0x18, 0x5a, 0x69, 0x0a, 0xfb, 0x39, 0x6b, 0x69, 0x01, 0x27, 0x33, 0x2b, 0x5a, 0x04, 0x03, 0x0a, 0x04,
         0x0f, 0x1f, 0xf3, 0xb9, 0x0b, 0x9a, 0x19, 0xb1, 0x58, 0x42, 0x48, 0x98, 0x04, 0x03, 0xea, 0x03, 0x15,
         0x82, 0x02, 0xad, 0xcf, 0x12, 0xef, 0xa7, 0x27, 0x67, 0x03, 0x50, 0x6a, 0xbd, 0xd1, 0x0b, 0xb2, 0x56,
         0x77, 0xf1, 0x32, 0x04, 0x03, 0x14, 0x02, 0x12, 0x8e, 0xe7, 0xf1, 0x37, 0x01, 0x1a, 0x9f, 0xac, 0x07,
         0xf5, 0x11, 0xf2, 0x8a, 0xa1, 0x14, 0x04, 0x03, 0xf9, 0x01, 0x1e, 0x83, 0xd2, 0x99, 0x15, 0x01, 0xc0,
         0x1b, 0xcf, 0x01, 0xcf, 0x33, 0xbd, 0xd5, 0xb9, 0x00, 0x02, 0xdd, 0x00, 0x02, 0x36, 0x04, 0x03, 0xf1,
         0x07, 0x05, 0x1f, 0x34, 0x83, 0x38, 0x0a, 0xdc, 0xdd, 0xe8, 0x50, 0x01, 0x13, 0xe4, 0x4d, 0x7c, 0x04,
         0x02, 0x22, 0x05, 0x22, 0x25, 0x83, 0xce, 0x1b, 0x66, 0x0b, 0x9c, 0x4e, 0x8c, 0x94};
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runVoiceScript(bytes.data(), bytes.size());
    EXPECT_TRUE(outcome.ok) << outcome.failure;
}

TEST(VoiceFuzzReplay, DegenerateScripts) {
    EXPECT_TRUE(qt::fuzz::runVoiceScript(nullptr, 0).ok);
    // A corrector call in place with 0 frames: its input is empty, which once
    // had the oracle hand memcmp a null pointer (UBSan stopped the fuzzer there).
    for (uint8_t shape : {0x00, 0x01}) {
        const std::vector<uint8_t> bytes = {0x01, 0x08, shape, 0x01, 0x00};
        const auto outcome = qt::fuzz::runVoiceScript(bytes.data(), bytes.size());
        EXPECT_TRUE(outcome.ok) << int(shape) << ": " << outcome.failure;
    }
    for (uint8_t kind = 0; kind < 2; ++kind) {
        for (int value : {0x00, 0x04, 0x80, 0xff}) {
            std::vector<uint8_t> bytes(100, uint8_t(value));
            bytes[0] = kind;
            qt::fuzz::VoiceFuzzLimits limits;
            limits.maxFrames = 30000;
            const auto outcome = qt::fuzz::runVoiceScript(bytes.data(), bytes.size(), limits);
            EXPECT_TRUE(outcome.ok) << int(kind) << "/" << value << ": " << outcome.failure;
        }
    }
}

}  // namespace
