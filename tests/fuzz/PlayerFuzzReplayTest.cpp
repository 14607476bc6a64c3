// Replays deterministic inputs through the player fuzz harness, so that the
// normal build (any compiler, with or without sanitizers) runs the same scripts
// and oracles as fuzz/player_fuzz.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/PlayerFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

// Scripts in the harness's grammar: a player, a few objects, an open and a
// play, then steps that favour render calls between control calls and settings.
struct Writer : qt::fuzz::replay::ScriptWriter {
    explicit Writer(uint32_t seed) : qt::fuzz::replay::ScriptWriter(seed, 8) {}
    // A double: mostly -2 s .. 18 s, now and then a special value or any bits.
    void number() {
        const uint32_t how = below(8);
        if (how == 0) {
            u8(0);
            u32(rng());
            u32(rng());
        } else if (how == 1) {
            u8(1);
            u8(rng());
        } else {
            u8(2);
            u16(rng());
        }
    }
    // A float 0..1.25, now and then a special value.
    void smallFloat() {
        if (below(8) == 0) {
            u8(1);
            u8(rng());
        } else {
            u8(2);
            u8(below(80));
        }
    }
    void integer() {
        u8(2);
        u16(rng());
    }
    void unsignedValue() {
        u8(below(3) == 0 ? 1 : 2);
        if (bytes.back() == 2) u16(rng());
    }
    void flagByte() { u8(rng()); }

    void render() {
        u8(9 + below(7));
        if (below(4) == 0) {  // a listed size, else 64..2111 frames
            u8(1);
            u8(rng());
        } else {
            u8(2);
            u16(rng());
        }
        const bool plain = below(3) != 0;
        const uint32_t flags = plain ? (below(4) & 2) : rng() & 0xFF;
        u8(flags);
        if (flags & 0x20) {
            for (int i = 0; i < 4; ++i) smallFloat();
        }
        if ((flags & 0x1C) == 0x1C) u8(rng());
    }

    void control() {
        static const uint8_t calls[] = {0, 0, 0, 1, 2, 7, 8, 10, 12, 13, 23};
        const uint8_t call = calls[below(sizeof calls)];
        u8(1);
        u8(call);
        switch (call) {
            case 1: smallFloat(); unsignedValue(); break;
            case 7: number(); break;
            case 8: number(); flagByte(); break;
            case 10: number(); number(); flagByte(); flagByte(); unsignedValue(); break;
            case 12: flagByte(); break;
            case 13: flagByte(); unsignedValue(); break;
            case 23: number(); flagByte(); number(); number(); integer(); break;
            default: break;
        }
    }

    void setting() {
        const uint32_t field = below(21);
        u8(4);
        u8(field);
        switch (field) {
            case 0: rate(); break;
            case 3: smallFloat(); break;
            case 8:
            case 13:
            case 18:
            case 19: integer(); break;
            case 2:
            case 5:
            case 14:
            case 15:
            case 16:
            case 17:
            case 20: flagByte(); break;
            default: number(); break;
        }
    }
};

std::vector<uint8_t> playerScript(uint32_t index) {
    Writer w(index * 2654435761u + 7u);
    // The player: 44100 or 48000 Hz, up to 3 cached points, buffer 0 or 2 s,
    // lead-in 0..2 s, the stems switch now and then.
    w.u8(w.below(3) == 0 ? 8 : 9);
    w.u32(0);
    w.u8(w.below(4));
    w.u8(1);
    w.u8(w.below(2));
    w.u8(1);
    w.u8(w.below(3));
    w.u8(w.below(4) == 0 ? 1 : 0);
    // Objects: raw PCM at 48000 or 44100, complete or growing, up to 4 s.
    const uint32_t objects = 1 + w.below(3);
    w.u8(objects);
    for (uint32_t i = 0; i < objects; ++i) {
        w.u8(2 + w.below(6));
        w.u8(w.below(5) == 0 ? 0 : 1);
        if (w.below(3) == 0) {
            w.u8(1);
            w.u8(w.rng());
        } else {
            w.u8(0);
            w.u32(w.below(200000));
        }
        w.u32(w.rng());
    }
    // Open the first object (or, now and then, a scripted pair), then play.
    w.u8(0);
    const bool scripted = w.below(5) == 0;
    w.u8(scripted ? 5 : 0);
    w.u8(1);  // no silence skip
    w.u8(1);  // no silence measurement
    if (scripted) {
        for (int i = 0; i < 48; ++i) w.u8(w.rng());
    } else {
        w.u8(0);
    }
    w.u8(1);
    w.u8(0);
    for (int step = 0; step < 60; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 50) {
            w.render();
        } else if (roll < 72) {
            w.control();
        } else if (roll < 86) {
            w.setting();
        } else if (roll < 91) {
            w.u8(6);
            w.u8(w.rng());
            w.u8(2 + w.below(2));
            w.u16(w.rng());
        } else if (roll < 94) {
            const uint32_t what = w.below(7);
            w.u8(8);
            w.u8(what);
            if (what == 3) w.integer();
            if (what == 6) w.smallFloat();
        } else if (roll < 98) {
            w.u8(7);
            w.u8(2);
            w.u16(w.rng());
            w.u32(w.rng());
            w.u8(w.rng());
            w.smallFloat();
        } else {
            w.u8(0);
            for (int i = 0; i < 8; ++i) w.u8(w.rng());
        }
    }
    return w.bytes;
}

// Scripts that play a short source to its end and on: one object of 600 to
// 20,600 frames at 44100 or 48000 Hz, opened as a memory object or through a
// scripted pair whose duration announces up to three times the frames there
// are and whose data ends at or before them (on a block boundary now and
// then); blocks of 512 to 4096 frames run past the end, then the duration is
// cut to where the data ended and more blocks run, with a play, a seek or a
// loop now and then.
std::vector<uint8_t> shortSourceScript(uint32_t index) {
    Writer w(index * 2246822519u + 11u);
    w.u8(w.below(2) == 0 ? 8 : 9);  // 44100 or 48000 Hz
    w.u32(0);
    w.u8(w.below(4));  // cached points
    w.u8(1);
    w.u8(w.below(2));  // buffer 0 or 2 s
    w.u8(1);
    w.u8(w.below(3));  // lead-in
    w.u8(0);           // no stems switch
    const uint32_t frames = 600 + w.below(20000);
    w.u8(1);  // one object, raw PCM at 48000 or 44100, complete
    w.u8(2 + w.below(6));
    w.u8(1);
    w.u8(0);
    w.u32(frames);
    w.u32(w.rng() & ~1u);  // a counter
    const bool scripted = w.below(2) == 0;
    w.u8(0);  // open
    w.u8(scripted ? 5 : 0);
    w.u8(1);  // no silence skip
    w.u8(1);  // no silence measurement
    if (scripted) {
        w.u8(0);  // one stem
        w.u8(0);  // the object
        w.u8(1);  // no offset
        w.u8(1);  // on demand
        w.u8(1);  // opens
        w.u8(w.below(4));
        w.u8(1);  // the object's rate
        w.u8(0);  // a duration
        w.u8(0);
        w.u32(frames * (1 + w.below(3)));
        for (int i = 0; i < 8; ++i) w.u8(0);  // short names
        w.u8(2);
        w.u8(0);
        w.u8(2);
        w.u8(0);
        w.u8(1);  // all of it local
    } else {
        w.u8(0);
    }
    const uint32_t end = w.below(3) == 0 ? frames / 512 * 512 : frames - w.below(frames / 2);
    const auto dataEnd = [&](uint32_t at) {
        w.u8(8);
        w.u8(7);
        w.u8(0);
        w.u32(at);
    };
    const auto durationCut = [&](uint32_t at) {
        w.u8(8);
        w.u8(3);
        w.u8(0);
        w.u32(at);
    };
    const uint32_t block = 512u << w.below(4);
    const auto blocks = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            w.u8(9);
            w.u8(2);
            w.u16(block - 64);
            w.u8(0);  // stereo, overwrite, volume 1
        }
    };
    if (scripted) dataEnd(end);
    w.u8(1);  // play
    w.u8(0);
    blocks(std::min<uint32_t>(frames / block + 4, 90));
    if (scripted) durationCut(w.below(4) == 0 ? end + w.below(3000) : end);
    blocks(20);
    switch (w.below(4)) {
        case 0: w.control(); break;
        case 1:
            w.u8(1);
            w.u8(0);  // play again
            break;
        default: break;
    }
    blocks(40);
    return w.bytes;
}

std::vector<uint8_t> randomBytes(uint32_t index) { return qt::fuzz::replay::randomBytes(index, 256, 77, 500); }

template <typename Make>
void replay(uint32_t count, Make make) {
    qt::fuzz::PlayerFuzzLimits limits;
    limits.maxFrames = 200000;
    qt::fuzz::replay::replay(count, make, [&](const std::vector<uint8_t>& b) {
        return qt::fuzz::runPlayerScript(b.data(), b.size(), limits);
    });
}

TEST(PlayerFuzzReplay, PlayerScripts) { replay(60, playerScript); }

TEST(PlayerFuzzReplay, ShortSourcesToTheirEnd) { replay(40, shortSourceScript); }

TEST(PlayerFuzzReplay, RandomBytes) { replay(60, randomBytes); }

TEST(PlayerFuzzReplay, DegenerateScripts) {
    EXPECT_TRUE(qt::fuzz::runPlayerScript(nullptr, 0).ok);
    for (int value : {0x00, 0x01, 0x07, 0x80, 0xff}) {
        std::vector<uint8_t> bytes(200, uint8_t(value));
        qt::fuzz::PlayerFuzzLimits limits;
        limits.maxFrames = 100000;
        const auto outcome = qt::fuzz::runPlayerScript(bytes.data(), bytes.size(), limits);
        EXPECT_TRUE(outcome.ok) << value << ": " << outcome.failure;
    }
}

}  // namespace
