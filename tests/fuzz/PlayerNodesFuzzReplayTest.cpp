// Replays deterministic inputs through the player nodes fuzz harness, so that
// the normal build (any compiler, with or without sanitizers) runs the same
// scripts and oracle as fuzz/player_nodes_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fuzz/PlayerNodesFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

using qt::fuzz::replay::randomBytes;
using qt::fuzz::replay::replay;

// Scripts in the harness's grammar that mostly play: a source opened and
// played on each node, stereo blocks at 48 kHz, doubles from the harness's
// table, partner links and the partner's published values, quantized starts.
std::vector<uint8_t> playerNodesScript(uint32_t index) {
    qt::fuzz::replay::ScriptWriter w(index * 6151u + 29u, 8);
    for (uint32_t node = 0; node < 2; ++node) {
        w.u8(5);  // open a source by method
        w.u8(node);
        w.u8(0);
        w.u8(w.below(2));
        w.u8(4);  // play
        w.u8(node);
        w.u8(1);
        w.u8(0);
    }
    for (int step = 0; step < 60; ++step) {
        const uint32_t roll = w.below(100);
        const uint32_t node = w.below(2);
        if (roll < 45) {  // a block, mostly stereo at 48 kHz
            w.u8(0);
            w.u8(node);
            const uint32_t shape = w.below(40) == 0 ? 255 : (w.below(4) == 0 ? w.below(255) : 3 | (w.below(2) << 2));
            w.u8(shape);
            w.u16(w.below(6) == 0 ? w.below(64) : 64 + w.below(1500));
            if (shape == 255) w.u16(w.rng());
            if (w.below(5) == 0) {
                w.u8(w.below(16));
                w.u32(w.rng());
            } else {
                w.u8(0x80);
            }
        } else if (roll < 60) {  // a setter or call with doubles of the table
            w.u8(6);
            w.u8(node);
            w.u8(w.below(14));
            w.u8(w.below(200));
            w.u8(w.below(200));
            w.u8(w.rng());
            w.u8(w.rng());
            w.u32(w.rng());
        } else if (roll < 70) {  // quantized calls
            w.u8(8);
            w.u8(node);
            w.u8(w.below(5));
            w.u8(w.below(200));
        } else if (roll < 78) {  // links
            w.u8(9);
            w.u8(node);
            w.u8(w.below(4));
        } else if (roll < 90) {  // the partner's published values
            w.u8(10);
            w.u8(node);
            w.u8(w.below(5));
            const bool anyBits = w.below(6) == 0;
            w.u8(anyBits ? 200 + w.below(56) : w.below(200));
            if (anyBits) {
                w.u32(w.rng());
                w.u32(w.rng());
            }
        } else {  // actions and other calls
            w.u8(w.below(2) ? 4 : 7);
            w.u8(node);
            w.u8(w.rng());
            w.u8(w.rng());
            w.u8(w.rng());
        }
    }
    return w.bytes;
}

TEST(PlayerNodesFuzzReplay, DeterministicScripts) {
    qt::fuzz::PlayerNodesFuzzLimits limits;
    limits.maxFrames = 1u << 16;
    auto run = [&](const std::vector<uint8_t>& b) {
        return qt::fuzz::runPlayerNodesScript(b.data(), b.size(), limits);
    };
    auto randomInput = [](uint32_t i) { return randomBytes(i, 12, 3, 600); };
    replay(40, randomInput, run, "PlayerNodesRandomBytes");
    replay(80, playerNodesScript, run, "PlayerNodesScripts");
}

TEST(PlayerNodesFuzzReplay, DegenerateScripts) {
    EXPECT_TRUE(qt::fuzz::runPlayerNodesScript(nullptr, 0).ok);
    for (int value : {0x00, 0x06, 0x09, 0xff}) {
        const std::vector<uint8_t> bytes(200, uint8_t(value));
        const auto outcome = qt::fuzz::runPlayerNodesScript(bytes.data(), bytes.size());
        EXPECT_TRUE(outcome.ok) << outcome.failure;
    }
}

}  // namespace
