// Replays deterministic inputs through the time-effects script harness, so that
// the normal build (any compiler, with or without sanitizers) runs the same
// scripts and oracles as fuzz/effects_script.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fuzz/EffectsScriptFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

// The harness's grammar with this file's rates, values, signals and frame counts.
struct Writer : qt::fuzz::replay::ScriptWriter {
    explicit Writer(uint32_t seed) : qt::fuzz::replay::ScriptWriter(seed, 6) {}
    // A field value: mostly inside the working range, now and then special.
    void value() { valueOfHow(below(10) < 2 ? below(2) : 2); }
    // Mostly generated signals; a quarter with special values among them.
    void signal() { signalOfKind(below(4) == 0 ? 2 : 1 + below(2) * 2); }
    void frames() { frameCount(5); }
};

std::vector<uint8_t> kitScript(uint32_t index) {
    Writer w(index * 2246822519u + 3u);
    const uint32_t which = index % qt::fuzz::scriptedKitCount;
    w.u8(which);
    w.rate();                            // initial rate
    w.u8(w.below(3) == 0 ? w.rng() : 2);  // maximum rate (48000 mostly)
    if (which == 1) w.u8(w.rng());       // the delay line's shape
    if (which != 4 && which != 1) w.u8(3);  // start enabled
    for (int step = 0; step < 30; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 30) {
            w.u8(0);
            w.u8(w.rng());
            w.value();
        } else if (roll < 38) {
            w.u8(3);
        } else if (roll < 44) {
            w.u8(4);
            w.rate();
        } else {
            w.u8(5);
            w.frames();
            w.signal();
            w.u8(w.below(8));
        }
    }
    return w.bytes;
}

std::vector<uint8_t> nodeScript(uint32_t index) {
    Writer w(index * 3266489917u + 9u);
    w.u8(qt::fuzz::scriptedKitCount + index % qt::fuzz::scriptedNodeCount);
    w.u8(4);  // enabled
    w.u8(1);
    for (int step = 0; step < 24; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 12) {
            w.u8(0);  // a property write of any type
            w.u8(w.rng());
            const uint32_t kind = w.below(3) ? 2 : w.below(11);
            w.anyValue(kind, [&] { w.u32(w.rng()); });
        } else if (roll < 35) {
            w.u8(2);  // an accessor
            w.u8(w.rng());
            w.value();
        } else if (roll < 42) {
            w.u8(4);
            w.u8(w.rng());
        } else if (roll < 47) {
            w.u8(5);
            w.rate();
            w.u8(w.below(4));
            w.u16(w.below(4097));
        } else {
            w.u8(6);
            const uint32_t shape = w.rng() & 0xff;
            w.u8(shape);
            w.frames();
            w.rate();
            const uint32_t channels = (shape & 0x40) ? 1 : 1 + shape % 3;
            for (uint32_t c = 0; c < channels; ++c) w.signal();
        }
    }
    return w.bytes;
}

std::vector<uint8_t> randomBytes(uint32_t index) {
    return qt::fuzz::replay::randomBytes(index, qt::fuzz::scriptedTargetCount, 21, 1500);
}

template <typename Make>
void replay(uint32_t count, Make make) {
    qt::fuzz::EffectsScriptLimits limits;
    limits.maxFrames = 1u << 16;
    qt::fuzz::replay::replay(count, make, [&](const std::vector<uint8_t>& b) {
        return qt::fuzz::runEffectsScriptFuzz(b.data(), b.size(), limits);
    });
}

TEST(EffectsScriptFuzzReplay, KitScripts) { replay(180, kitScript); }

TEST(EffectsScriptFuzzReplay, NodeScripts) { replay(100, nodeScript); }

TEST(EffectsScriptFuzzReplay, RandomBytes) { replay(110, randomBytes); }

// Found by the fuzzer: a ReverbNode, enabled, given a mono block of 3.4e38
// (finite) at 4278584848 Hz, then a silent 69-frame block, which came out
// non-finite until such samples stopped feeding the combs.
TEST(EffectsScriptFuzzReplay, Findings) {
    const std::vector<uint8_t> bytes = {0x08, 0x04, 0x01, 0x06, 0x09, 0x00, 0x00, 0x00, 0xb3, 0x6a, 0x6f, 0x10, 0x06, 0x06, 0xff, 0xff, 0xff, 0xff, 0x6a, 0x6f, 0x10, 0x06, 0x06, 0x07, 0x45};
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runEffectsScriptFuzz(bytes.data(), bytes.size());
    EXPECT_TRUE(outcome.ok) << outcome.failure;
}

TEST(EffectsScriptFuzzReplay, DegenerateScripts) {
    EXPECT_TRUE(qt::fuzz::runEffectsScriptFuzz(nullptr, 0).ok);
    for (uint8_t target = 0; target < qt::fuzz::scriptedTargetCount; ++target) {
        for (int value : {0x00, 0x05, 0x80, 0xff}) {
            std::vector<uint8_t> bytes(120, uint8_t(value));
            bytes[0] = target;
            const auto outcome = qt::fuzz::runEffectsScriptFuzz(bytes.data(), bytes.size());
            EXPECT_TRUE(outcome.ok) << int(target) << "/" << value << ": " << outcome.failure;
        }
    }
}

}  // namespace
