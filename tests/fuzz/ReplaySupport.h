#pragma once
// Shared pieces of the fuzz replay tests: a writer of scripts in the harnesses'
// byte grammar, the family of random-byte inputs, and the replay loop (which also
// saves every input as a seed when QT_FUZZ_SEED_DIR is set).
//
// Every input is a pure function of its index, so each replay sees the same bytes
// on every run and every compiler.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"

namespace qt::fuzz::replay {

// Writes whole operations in the harnesses' grammar (little-endian integers, rate
// selectors, generated signals), so that scripts get much further per input than
// random bytes. The order of the draws from `rng` is part of each script's
// identity: keep it when changing anything here.
struct ScriptWriter {
    std::mt19937 rng;
    std::vector<uint8_t> bytes;
    uint32_t rateAnyOneIn;

    // `rateAnyOneIn`: one rate in that many is any value rather than one of the
    // harness's table.
    ScriptWriter(uint32_t seed, uint32_t rateAnyOneIn) : rng(seed), rateAnyOneIn(rateAnyOneIn) {}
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
    void f32(float v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        u32(b);
    }
    // A rate: now and then any value (selectors 14, 15), else one from the
    // harness's table (selectors 0..13).
    void rate() {
        u8(below(rateAnyOneIn) == 0 ? 14 + below(2) : below(14));
        u32(rng());
    }
    // A generated signal of the given kind (1: tone, 2: with special values, 3:
    // noise), with a random level and seed.
    void signalOfKind(uint32_t kind) {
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
    // A field value read by `how`: 0 any bit pattern, 1 a special value, 2 a
    // value in the working range.
    void valueOfHow(uint32_t how) {
        u8(how);
        if (how == 0) u32(rng());
        else if (how == 1) u8(rng());
        else u16(rng());
    }
    // A host value of type tag `kind` in the nodes harness's any-value grammar
    // (bool, int32, float, double, text, map, rate, ...); `writeFloat` writes the
    // 32-bit float of tag 2.
    template <typename WriteFloat>
    void anyValue(uint32_t kind, WriteFloat writeFloat) {
        u8(kind);
        switch (kind) {
            case 1: u32(rng()); break;
            case 2: writeFloat(); break;
            case 4: u32(rng()); u32(rng()); break;
            case 6: {
                const uint32_t length = below(16);
                u8(length);
                for (uint32_t i = 0; i < length; ++i) u8(rng());
                break;
            }
            case 8: break;
            case 10: rate(); break;
            default: u8(rng()); break;
        }
    }
    // A frame count for the block-size grammar of the script harnesses: now and
    // then up to the maximum or 0, `smallBelow - 2` times in 20 a small count,
    // otherwise up to 3000.
    void frameCount(uint32_t smallBelow) {
        const uint32_t pick = below(20);
        if (pick == 0) {
            u8(0);  // up to the maximum block
            u32(rng());
        } else if (pick == 1) {
            u8(1);  // 0 frames
        } else if (pick < smallBelow) {
            u8(2);
            u8(rng());
        } else {
            u8(3);
            u16(below(3000));
        }
    }
};

// Input `index` of a fixed family: random bytes, 8 to 8 + `lengthSpread` - 1 of
// them, the first byte cycling through the targets so that each gets its share.
inline std::vector<uint8_t> randomBytes(uint32_t index, size_t targets, uint32_t salt, uint32_t lengthSpread) {
    std::mt19937 rng(index * 7919u + salt);
    std::vector<uint8_t> bytes(8 + rng() % lengthSpread);
    for (auto& b : bytes) b = uint8_t(rng());
    bytes[0] = uint8_t(index % targets);
    return bytes;
}

// With QT_FUZZ_SEED_DIR set, every replayed input is also written there, as a
// seed corpus for the libFuzzer targets.
inline void saveSeed(const std::vector<uint8_t>& bytes, const std::string& label, uint32_t index) {
    const char* dir = std::getenv("QT_FUZZ_SEED_DIR");
    if (dir == nullptr) return;
    const std::string path =
        std::string(dir) + "/" + label + "-" + std::to_string(index) + "-" + std::to_string(bytes.size());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// Runs inputs 0..count-1 of `make` through `run` (bytes -> FuzzOutcome) and
// reports the first few failures. Seeds are named after `label`, by default the
// current test's name.
template <typename Make, typename Run>
void replay(uint32_t count, Make make, Run run, std::string label = {}) {
    if (label.empty()) label = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int failures = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> bytes = make(i);
        saveSeed(bytes, label, i);
        const FuzzOutcome outcome = run(bytes);
        if (!outcome.ok && ++failures <= 5) ADD_FAILURE() << "input " << i << ": " << outcome.failure;
    }
    EXPECT_EQ(failures, 0) << "of " << count << " inputs";
}

}  // namespace qt::fuzz::replay
