// Replays deterministic inputs through the two fuzz harnesses, so that the
// normal build (any compiler, with or without sanitizers) runs the same scripts
// and oracles as the libFuzzer targets in fuzz/.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/NodesFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

using qt::fuzz::replay::randomBytes;
using qt::fuzz::replay::replay;

// The harnesses' grammar with this file's signal mix and frame counts.
struct ScriptWriter : qt::fuzz::replay::ScriptWriter {
    explicit ScriptWriter(uint32_t seed) : qt::fuzz::replay::ScriptWriter(seed, 8) {}
    // A generated signal (no raw bit patterns, which would eat the script).
    void signal() { signalOfKind(1 + below(3)); }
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
        if (roll < 40 && which == qt::fuzz::fuzzedPitchShiftNode) {  // the shift or the flag
            w.u8(0);
            const uint32_t how = w.below(4);
            w.u8(how);
            if (how == 0) w.u8(w.rng());
            else if (how == 1) w.u8(w.below(49));
            else if (how == 2) w.u32(w.below(8) == 0 ? w.rng() : w.below(4801) - 2400);
            else w.u16(w.below(4801));
        } else if (roll < 40) {  // a property write, of any type
            w.u8(0);
            w.u8(w.below(uint32_t(properties)));
            // Mostly the types the properties take (float, bool), the rest any.
            const uint32_t pick = w.below(100);
            const uint32_t kind = pick < 40 ? 2 : pick < 60 ? 3 : pick < 75 ? 0 : w.below(11);
            w.anyValue(kind, [&] { w.f32(std::uniform_real_distribution<float>(-100.0f, 20000.0f)(w.rng)); });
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
            // Half the PitchShift node's blocks go as runs of blocks of 1 to 5 frames.
            if (which == qt::fuzz::fuzzedPitchShiftNode) w.u8(w.rng());
        }
    }
    return w.bytes;
}

TEST(EffectsFuzzReplay, DeterministicScripts) {
    qt::fuzz::EffectsFuzzLimits limits;
    limits.maxFrames = 1u << 15;
    auto run = [&](const std::vector<uint8_t>& b) { return qt::fuzz::runEffectsScript(b.data(), b.size(), limits); };
    auto randomInput = [](uint32_t i) { return randomBytes(i, qt::fuzz::fuzzedEffectCount, 1, 1500); };
    replay(200, randomInput, run, "EffectsRandomBytes");
    replay(400, effectsScript, run, "EffectsScripts");
}

TEST(NodesFuzzReplay, DeterministicScripts) {
    qt::fuzz::NodesFuzzLimits limits;
    limits.maxFrames = 1u << 15;
    auto run = [&](const std::vector<uint8_t>& b) { return qt::fuzz::runNodesScript(b.data(), b.size(), limits); };
    auto randomInput = [](uint32_t i) { return randomBytes(i, qt::fuzz::fuzzedNodeCount, 2, 1500); };
    replay(150, randomInput, run, "NodesRandomBytes");
    replay(300, nodesScript, run, "NodesScripts");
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
        // Limiter, its threshold written as -infinity (-20 dB in use), rate 0,
        // enabled: a block of 160 frames of 3.4e38 (finite), then 4 silent frames.
        {"huge finite samples leaving the look-ahead at a rate of 0",
         {0x05, 0x0d, 0xa2, 0xd5, 0x36, 0x77, 0x00, 0x97, 0x89, 0x7e, 0x88, 0x00, 0x00, 0x00, 0x00, 0xb4, 0x1b,
          0xa1, 0xa1, 0x10, 0x4b, 0xaf, 0x00, 0x04, 0xa1, 0x10, 0x4b, 0xaf, 0x04}},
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
