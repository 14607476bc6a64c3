// Replays deterministic inputs through the DJ-controls fuzz harness, so that
// the normal build runs the same scripts and oracles as fuzz/player_dj_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/PlayerDjFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

// Scripts in the harness's grammar: mostly ms within the track, speeds and
// tempos in their working ranges, now and then a special value.
struct Writer : qt::fuzz::replay::ScriptWriter {
    // Each draw in the methods below comes from the ScriptWriter built from this seed.
    explicit Writer(uint32_t seed) : qt::fuzz::replay::ScriptWriter(seed, 8) {}
    // how 0 writes selector 0 with two 32-bit draws, how 1 or 2 writes selector 1 with one byte,
    // and how 3 to 9 writes selector 2 with a 16-bit draw, so seven outcomes of ten take the last
    // form.
    void number() {
        const uint32_t how = below(10);
        if (how == 0) {
            u8(0);
            u32(rng());
            u32(rng());
        } else if (how < 3) {
            u8(1);
            u8(rng());
        } else {
            u8(2);
            u16(rng());
        }
    }
    // Selector 1 with a raw byte for one draw in six, otherwise selector 2 with a value below 256.
    void smallFloat() {
        if (below(6) == 0) {
            u8(1);
            u8(rng());
        } else {
            u8(2);
            u8(below(256));
        }
    }
    // Like number but without selector 0: how 0 writes 1 and a byte, and the other seven values
    // write 2 and a 16-bit value. The payload branch tests the same how, so the selector and its
    // payload agree.
    void integer() {
        const uint32_t how = below(8);
        u8(how == 0 ? 1 : 2);
        if (how == 0) {
            u8(rng());
        } else {
            u16(rng());
        }
    }
    // how 0 gives selector 0 with a 32-bit value, how 1 gives selector 1 with no payload, and how
    // 2 to 5 give selector 2 with a 16-bit value.
    void unsignedValue() {
        const uint32_t how = below(6);
        u8(how == 0 ? 0 : how == 1 ? 1 : 2);
        if (how == 0) u32(rng());
        if (how > 1) u16(rng());
    }

    // The call id is drawn first but written after a byte below 3. Calls 0, 2, 4 and 13 fall to
    // default and carry no arguments, and calls 8 and 9 share one layout.
    void control() {
        const uint32_t call = below(22);
        u8(below(3));
        u8(call);
        switch (call) {
            case 1: smallFloat(); unsignedValue(); break;
            case 3: number(); break;
            case 5:
            case 6: number(); u8(rng()); break;
            case 7: number(); u8(rng()); u8(rng()); break;
            case 8:
            case 9: number(); number(); u8(rng()); u8(rng()); unsignedValue(); break;
            case 10: u8(rng()); break;
            case 11: u8(rng()); unsignedValue(); break;
            case 12: smallFloat(); u8(rng()); unsignedValue(); break;
            case 14: unsignedValue(); u8(rng()); break;
            case 15: number(); smallFloat(); break;
            case 16: u8(rng()); break;
            case 17: integer(); integer(); integer(); break;
            case 18: integer(); u8(rng()); smallFloat(); unsignedValue(); break;
            case 19: smallFloat(); u8(rng()); break;
            case 20: number(); break;
            case 21: number(); number(); number(); u8(rng()); break;
            default: break;
        }
    }

    // Writes 3 or 4, then a field 0..15 and its value. Fields 4, 5, 7, 8, 9 and 10 take the
    // default number.
    void setting() {
        const uint32_t field = below(16);
        u8(3 + below(2));
        u8(field);
        switch (field) {
            case 0:
            case 1:
                // Speeds 0.5 .. 2 most of the time.
                if (below(4) == 0) {
                    number();
                } else {
                    u8(1);
                    u8(below(8));
                }
                break;
            case 3:
                u8(1);
                u8(below(2) == 0 ? 21 : 23);  // 120 or 400 BPM
                break;
            case 6:
                u8(below(4) == 0 ? 3 : 0);
                // Branches on the byte just written, so an integer follows a 3 and a byte below 3
                // follows a 0.
                if (bytes.back() == 3) {
                    integer();
                } else {
                    u8(below(3));
                }
                break;
            case 2:
            case 11:
            case 12:
            case 13:
            case 15: u8(rng()); break;
            case 14: integer(); break;
            default: number(); break;
        }
    }

    // Writes an id of 5, 6 or 7, then either selector 1 with a byte below 8, or selector 0 with a
    // 16-bit value. That value is below 2048 three times in four and any 16 bits otherwise.
    void render() {
        u8(5 + below(3));
        if (below(2) == 0) {
            u8(1);
            u8(below(8));
        } else {
            u8(0);
            u16(below(4) == 0 ? rng() : below(2048));
        }
    }
};

// The unsigned multiply wraps modulo 2^32, so each index has a fixed seed: index 0 gives 11, and
// index 1 gives 2246822530.
std::vector<uint8_t> djScript(uint32_t index) {
    Writer w(index * 2246822519u + 11u);
    // Six header fields, drawn below 4, 8, 2, 3, 2 and 50000, come before the play byte.
    w.u8(w.below(4));
    w.u8(w.below(8));
    w.u8(w.below(2));
    w.u8(w.below(3));
    w.u8(w.below(2));
    w.u16(w.below(50000));
    w.u8(1 + w.below(3));  // play
    for (int step = 0; step < 120; ++step) {
        // A roll of 0..39 gives a control call, 40..54 a setting and 55..99 a render, which is 40,
        // 15 and 45 chances in a hundred.
        const uint32_t roll = w.below(100);
        if (roll < 40) {
            w.control();
        } else if (roll < 55) {
            w.setting();
        } else {
            w.render();
        }
    }
    return w.bytes;
}

std::vector<uint8_t> randomBytes(uint32_t index) { return qt::fuzz::replay::randomBytes(index, 256, 91, 600); }

template <typename Make>
void replay(uint32_t count, Make make, const char* label) {
    qt::fuzz::PlayerDjFuzzLimits limits;
    limits.maxFrames = 400000;
    qt::fuzz::replay::replay(
        count, make,
        [&](const std::vector<uint8_t>& b) { return qt::fuzz::runPlayerDjScript(b.data(), b.size(), limits); },
        label);
}

TEST(PlayerDjFuzzReplay, DjScripts) { replay(80, djScript, "player_dj"); }

TEST(PlayerDjFuzzReplay, RandomBytes) { replay(40, randomBytes, "player_dj_random"); }

// QT_FUZZ_TRACE=N prints the steps of DJ script N.
TEST(PlayerDjFuzzReplay, TraceOne) {
    // std::atoi yields 0 for text with no leading number, so QT_FUZZ_TRACE=abc traces script 0,
    // and -1 wraps through the unsigned cast to index 4294967295.
    const char* which = std::getenv("QT_FUZZ_TRACE");
    if (which == nullptr) GTEST_SKIP() << "set QT_FUZZ_TRACE";
    qt::fuzz::PlayerDjFuzzLimits limits;
    limits.maxFrames = 400000;
    limits.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    const auto bytes = djScript(static_cast<uint32_t>(std::atoi(which)));
    const auto outcome = qt::fuzz::runPlayerDjScript(bytes.data(), bytes.size(), limits);
    EXPECT_TRUE(outcome.ok) << outcome.failure;
}

TEST(PlayerDjFuzzReplay, DegenerateScripts) {
    // An empty input must report ok, and so must 300 copies of each listed byte under a frame
    // limit of 200000.
    EXPECT_TRUE(qt::fuzz::runPlayerDjScript(nullptr, 0).ok);
    for (int value : {0x00, 0x01, 0x05, 0x80, 0xff}) {
        std::vector<uint8_t> bytes(300, uint8_t(value));
        qt::fuzz::PlayerDjFuzzLimits limits;
        limits.maxFrames = 200000;
        const auto outcome = qt::fuzz::runPlayerDjScript(bytes.data(), bytes.size(), limits);
        EXPECT_TRUE(outcome.ok) << value << ": " << outcome.failure;
    }
}

}  // namespace
