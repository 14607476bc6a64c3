// Replays deterministic inputs through the two fuzz harnesses, so that the
// normal build (any compiler, with or without sanitizers) runs the same scripts
// and oracles as the libFuzzer targets in fuzz/.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/NodesFuzzHarness.h"

namespace {

// Input `index` of a fixed family: random bytes of a random length, the first
// byte cycling through the targets so that each gets its share.
std::vector<uint8_t> randomInput(uint32_t index, size_t targets, uint32_t salt) {
    std::mt19937 rng(index * 7919u + salt);
    const size_t length = 8 + rng() % 1500;
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = uint8_t(rng());
    bytes[0] = uint8_t(index % targets);
    return bytes;
}

// Writes scripts in the harnesses' grammar, so that every step is a whole
// operation with sensible sizes: many more blocks, field writes and toggles per
// input than random bytes give.
struct ScriptWriter {
    std::mt19937 rng;
    std::vector<uint8_t> bytes;

    explicit ScriptWriter(uint32_t seed) : rng(seed) {}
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
    // A rate: mostly from the harness's table, now and then any value.
    void rate() {
        u8(below(8) == 0 ? 14 + below(2) : below(14));
        u32(rng());
    }
    // A generated signal (no raw bit patterns, which would eat the script).
    void signal() {
        const uint32_t kind = 1 + below(3);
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
    uint32_t frames() { return below(10) == 0 ? below(4097) : below(1100); }
};

std::vector<uint8_t> effectsScript(uint32_t index) {
    ScriptWriter w(index * 104729u + 17u);
    const uint32_t which = index % qt::fuzz::fuzzedEffectCount;
    w.u8(which);
    w.rate();
    const qt::fuzz::FuzzedEffect e = qt::fuzz::makeFuzzedEffect(which, 48000);
    for (int step = 0; step < 40; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 35) {  // field write, of the field's own kind
            w.u8(0);
            const uint32_t field = w.below(uint32_t(e.fields.size()));
            w.u8(field);
            const uint32_t how = w.rng();
            w.u8(how);
            std::visit(
                [&](auto* p) {
                    using T = std::remove_reference_t<decltype(p->load())>;
                    if constexpr (std::is_same_v<T, float>) {
                        if (how % 2) w.u8(w.rng());
                        else w.f32(std::uniform_real_distribution<float>(-200.0f, 20000.0f)(w.rng));
                    } else if constexpr (std::is_same_v<T, uint32_t>) {
                        if (how % 2) w.rate();
                        else w.u32(w.below(30000));
                    } else if constexpr (std::is_same_v<T, uint8_t>) {
                        w.u8(w.rng());
                    }
                },
                e.fields[field].second);
        } else if (roll < 45) {
            w.u8(3);  // toggle
        } else if (roll < 52) {
            w.u8(4);  // sample rate
            w.rate();
        } else if (roll < 94) {
            w.u8(5);  // block
            w.u16(w.frames());
            w.signal();
            const uint32_t mode = w.below(4);
            w.u8(mode);
            if (mode == 3 && which == 4) w.signal();  // the side chain
        } else {
            w.u8(10);  // a call with a missing argument, or a meter
            w.u8(w.rng());
        }
    }
    return w.bytes;
}

std::vector<uint8_t> nodesScript(uint32_t index) {
    ScriptWriter w(index * 7877u + 3u);
    const uint32_t which = index % qt::fuzz::fuzzedNodeCount;
    w.u8(which);
    const size_t properties = qt::fuzz::makeFuzzedNode(which)->getProperties().size() + 1;
    for (int step = 0; step < 30; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 40) {  // a property write, of any type
            w.u8(0);
            w.u8(w.below(uint32_t(properties)));
            // Mostly the types the properties take (float, bool), the rest any.
            const uint32_t pick = w.below(100);
            const uint32_t kind = pick < 40 ? 2 : pick < 60 ? 3 : pick < 75 ? 0 : w.below(11);
            w.u8(kind);
            switch (kind) {
                case 1: w.u32(w.rng()); break;
                case 2: w.f32(std::uniform_real_distribution<float>(-100.0f, 20000.0f)(w.rng)); break;
                case 4: w.u32(w.rng()); w.u32(w.rng()); break;
                case 6: {
                    const uint32_t length = w.below(16);
                    w.u8(length);
                    for (uint32_t i = 0; i < length; ++i) w.u8(w.rng());
                    break;
                }
                case 8: break;
                case 10: w.rate(); break;
                default: w.u8(w.rng()); break;
            }
        } else if (roll < 45) {
            w.u8(3);  // read every property
        } else if (roll < 55) {
            w.u8(4);  // bus formats
            w.rate();
            w.u8(w.below(4));
            w.u16(w.below(4097));
            const bool unset = w.below(2);
            w.u8(unset ? 1 : 0);
            if (!unset) {
                w.rate();
                w.u8(w.below(4));
                w.u16(w.below(4097));
            }
        } else {
            w.u8(5);  // a block
            const uint32_t shape = w.below(64) == 0 ? 255 : w.below(253);
            w.u8(shape);
            w.u16(w.frames());
            if (shape == 255) w.u16(w.rng());
            w.rate();
            const uint32_t channels = (shape & 0x40) ? 1 : 1 + shape % 3;
            for (uint32_t c = 0; c < channels; ++c) w.signal();
        }
    }
    return w.bytes;
}

template <typename Make, typename Run>
void replay(uint32_t count, Make make, Run run) {
    int failures = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> bytes = make(i);
        const qt::fuzz::FuzzOutcome outcome = run(bytes);
        if (!outcome.ok && ++failures <= 5) ADD_FAILURE() << "input " << i << ": " << outcome.failure;
    }
    EXPECT_EQ(failures, 0) << "of " << count << " inputs";
}

TEST(EffectsFuzzReplay, DeterministicScripts) {
    qt::fuzz::EffectsFuzzLimits limits;
    limits.maxFrames = 1u << 15;
    auto run = [&](const std::vector<uint8_t>& b) { return qt::fuzz::runEffectsScript(b.data(), b.size(), limits); };
    replay(200, [](uint32_t i) { return randomInput(i, qt::fuzz::fuzzedEffectCount, 1); }, run);
    replay(400, effectsScript, run);
}

TEST(NodesFuzzReplay, DeterministicScripts) {
    qt::fuzz::NodesFuzzLimits limits;
    limits.maxFrames = 1u << 15;
    auto run = [&](const std::vector<uint8_t>& b) { return qt::fuzz::runNodesScript(b.data(), b.size(), limits); };
    replay(150, [](uint32_t i) { return randomInput(i, qt::fuzz::fuzzedNodeCount, 2); }, run);
    replay(300, nodesScript, run);
}

// Minimised inputs of earlier fuzz findings, kept as regression cases.
TEST(EffectsFuzzReplay, Findings) {
    struct Finding {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Finding findings[] = {
        // GuitarDistortion built at 4294967295 Hz, defaults, enabled: a block of
        // 118 frames of 3.4e38 (finite), then a block of silence.
        {"a huge finite block, then silence",
         {0x06, 0xcd, 0x66, 0xb1, 0xc2, 0x9d, 0x27, 0xeb, 0x85, 0xf0, 0x0b, 0x00, 0x00, 0x87, 0xe1, 0xf1, 0x93,
          0x1e, 0xd6}},
        // GuitarDistortion built at 199 Hz, defaults, enabled: a block of 11
        // frames of NaN (not a multiple of 4 frames), then a block of silence.
        {"an 11-frame NaN block, then silence",
         {0xf6, 0xb3, 0xd2, 0x79, 0xbf, 0xd2, 0xc3, 0xa1, 0x0b, 0x00, 0x5b, 0x3d, 0xf7, 0x72, 0x45, 0x3e, 0xd3,
          0x45, 0x45}},
    };
    for (const Finding& f : findings) {
        const auto outcome = qt::fuzz::runEffectsScript(f.bytes.data(), f.bytes.size());
        EXPECT_TRUE(outcome.ok) << f.what << ": " << outcome.failure;
    }
}

TEST(NodesFuzzReplay, Findings) {
    // GuitarDistortionNode enabled, a three-channel interleaved block of
    // arbitrary bit patterns (huge finite values among them), then a clean block.
    const std::vector<uint8_t> bytes = {0x02, 0xa0, 0x80, 0x63, 0x57, 0x27, 0x5c, 0x80, 0x01, 0xfc, 0x3c, 0x43,
                                        0xcc, 0x43, 0xe7, 0x45, 0x74, 0x7a, 0x85, 0x10, 0x65, 0x74, 0x7a};
    const auto outcome = qt::fuzz::runNodesScript(bytes.data(), bytes.size());
    EXPECT_TRUE(outcome.ok) << outcome.failure;
}

// The empty script and scripts of one repeated byte.
TEST(EffectsFuzzReplay, DegenerateScripts) {
    EXPECT_TRUE(qt::fuzz::runEffectsScript(nullptr, 0).ok);
    EXPECT_TRUE(qt::fuzz::runNodesScript(nullptr, 0).ok);
    for (int value : {0x00, 0x05, 0x07, 0x80, 0xff}) {
        const std::vector<uint8_t> bytes(300, uint8_t(value));
        const auto effects = qt::fuzz::runEffectsScript(bytes.data(), bytes.size());
        EXPECT_TRUE(effects.ok) << effects.failure;
        const auto nodes = qt::fuzz::runNodesScript(bytes.data(), bytes.size());
        EXPECT_TRUE(nodes.ok) << nodes.failure;
    }
}

}  // namespace
