// Replays deterministic inputs through the voice fuzz harness, so that the
// normal build (any compiler, with or without sanitizers) runs the same scripts
// and oracles as fuzz/voice_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fuzz/VoiceFuzzHarness.h"

namespace {

void saveSeed(const std::vector<uint8_t>& bytes, const char* suite, uint32_t index) {
    const char* dir = std::getenv("QT_FUZZ_SEED_DIR");
    if (dir == nullptr) return;
    const std::string path = std::string(dir) + "/" + suite + "-" + std::to_string(index) + "-" +
                             std::to_string(bytes.size());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

struct Writer {
    std::mt19937 rng;
    std::vector<uint8_t> bytes;

    explicit Writer(uint32_t seed) : rng(seed) {}
    uint32_t below(uint32_t n) { return rng() % n; }
    void u8(uint32_t v) { bytes.push_back(uint8_t(v)); }
    void u16(uint32_t v) {
        u8(v);
        u8(v >> 8);
    }
    void u32(uint32_t v) {
        u16(v);
        u16(v >> 16);
    }
    void rate() {
        u8(below(6) == 0 ? 14 + below(2) : below(14));
        u32(rng());
    }
    void integer() {
        const uint32_t how = below(8) == 0 ? below(2) : 2;
        u8(how);
        if (how == 0) u32(rng());
        else u8(rng());
    }
    void value() {
        const uint32_t how = below(8) == 0 ? below(2) : 2;
        u8(how);
        if (how == 0) u32(rng());
        else if (how == 1) u8(rng());
        else u16(rng());
    }
    void signal() {
        const uint32_t kind = below(5) == 0 ? 2 : 1 + below(2) * 2;
        u8(kind | (below(8) << 2));
        u32(rng());
        if (kind == 3) u8(rng());
        if (kind == 2) {
            const uint32_t specials = below(4);
            u8(specials);
            for (uint32_t i = 0; i < specials; ++i) {
                u16(rng());
                u8(rng());
            }
        }
    }
    void frames() {
        const uint32_t pick = below(20);
        if (pick == 0) {
            u8(0);
            u32(rng());
        } else if (pick == 1) {
            u8(1);
        } else if (pick < 6) {
            u8(2);
            u8(rng());
        } else {
            u8(3);
            u16(below(3000));
        }
    }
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

std::vector<uint8_t> randomBytes(uint32_t index) {
    std::mt19937 rng(index * 7919u + 33u);
    std::vector<uint8_t> bytes(8 + rng() % 600);
    for (auto& b : bytes) b = uint8_t(rng());
    bytes[0] = uint8_t(index % 2);
    return bytes;
}

template <typename Make>
void replay(uint32_t count, Make make) {
    qt::fuzz::VoiceFuzzLimits limits;
    limits.maxFrames = 30000;
    limits.settleFrames = 40000;
    int failures = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> bytes = make(i);
        saveSeed(bytes, ::testing::UnitTest::GetInstance()->current_test_info()->name(), i);
        const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runVoiceScript(bytes.data(), bytes.size(), limits);
        if (!outcome.ok && ++failures <= 5) ADD_FAILURE() << "input " << i << ": " << outcome.failure;
    }
    EXPECT_EQ(failures, 0) << "of " << count << " inputs";
}

TEST(VoiceFuzzReplay, CancellerScripts) { replay(50, cancellerScript); }

TEST(VoiceFuzzReplay, CorrectorScripts) { replay(50, correctorScript); }

TEST(VoiceFuzzReplay, RandomBytes) { replay(40, randomBytes); }

TEST(VoiceFuzzReplay, DegenerateScripts) {
    EXPECT_TRUE(qt::fuzz::runVoiceScript(nullptr, 0).ok);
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
