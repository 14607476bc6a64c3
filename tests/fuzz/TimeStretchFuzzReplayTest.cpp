// Replays deterministic inputs through the time-stretch fuzz harness, so that the
// normal build (any compiler, with or without sanitizers) runs the same scripts
// and oracles as fuzz/timestretch_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fuzz/TimeStretchFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

// Push-size scripts replayed: each runs two stretchers over up to 10,000 frames,
// one of them a few frames at a time; fewer under the sanitizers.
#if defined(QT_SANITIZED_BUILD)
constexpr uint32_t kPushSizeScripts = 6;
#else
constexpr uint32_t kPushSizeScripts = 40;
#endif

// Writes bytes in the harness's grammar, one whole operation at a time.
struct Writer : qt::fuzz::replay::ScriptWriter {
    explicit Writer(uint32_t seed) : qt::fuzz::replay::ScriptWriter(seed, 8) {}
    // A generated signal (fillSignal kinds 1..3), now and then with special values.
    void signal() { signalOfKind(1 + below(3)); }
};

// Builds input `index` of the stretcher family: kind byte 0, a minimum-rate byte, a rate,
// sometimes an early stretch-rate change, then 36 operations. Each index seeds its own generator,
// so each script depends only on its index.
std::vector<uint8_t> stretcherScript(uint32_t index) {
    Writer w(index * 2654435761u + 11u);
    // The first byte picks the harness's script kind. The four writers here use 0 to 3, and
    // randomBytes cycles this byte through timeStretchScriptKinds.
    w.u8(0);
    w.u8(w.below(3) == 0 ? w.below(8) : 0);  // minimum rate, mostly 0.75
    w.rate();
    // This uses the same encoding as the stretchRate case in the loop below, with `how` fixed at 2
    // and a 16-bit value.
    if (w.below(3) == 0) {  // leave the identity early
        w.u8(0);
        w.u8(2);
        w.u16(w.rng());
    }
    // The roll splits 0..99 into operation shares: 10 stretchRate, 6 pitchCents, 3 each for ops 2,
    // 3 and 4, 2 for op 5, 25 pushFrames, 18 render, 12 pullFrames, 4 op 14, 5 setChannelPairs, 3
    // op 16 and 6 trimInput.
    for (int step = 0; step < 36; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 10) {
            w.u8(0);  // stretchRate
            // `how` is 2 in nine draws of ten. Otherwise it is uniform over 0..4, so 2 comes up
            // about 92% of the time (0.9 + 0.1 × 0.2).
            const uint32_t how = w.below(10) == 0 ? w.below(5) : 2;
            w.u8(how);
            switch (how) {
                case 0: w.u32(w.rng()); break;
                case 1: w.u8(w.rng()); break;
                case 2: w.u16(w.rng()); break;
                case 3: w.u32(w.rng()); break;
                default: w.u8(w.rng()); break;
            }
        } else if (roll < 16) {
            w.u8(1);  // pitchCents
            const uint32_t how = w.below(4);
            w.u8(how);
            if (how == 0) w.u32(w.rng());
            else if (how == 1) w.u16(w.rng());
            else w.u8(w.rng());
        } else if (roll < 19) {
            w.u8(2);
            w.rate();
        } else if (roll < 22) {
            w.u8(3);
            // One time in four this is any byte, otherwise 0, 1 or 2.
            w.u8(w.below(4) == 0 ? w.rng() : w.below(3));
        } else if (roll < 25) {
            w.u8(4);
            const uint32_t how = w.below(3);
            w.u8(how);
            if (how == 0) w.u32(w.rng());
            else w.u8(w.rng());
        } else if (roll < 27) {
            w.u8(5);
        } else if (roll < 52) {
            w.u8(6);  // pushFrames
            // One shape in 20 is 3 with flag 0x80 or 0x40 set. Otherwise it is 2 in one case of
            // six, else 3. Shape 2 takes a one-byte count; every other shape takes a 16-bit count,
            // below 1500 except one time in ten, when it is up to 4096.
            const uint32_t shape = w.below(20) == 0 ? (w.below(2) ? 0x80 : 0x40) | 3 : w.below(6) == 0 ? 2 : 3;
            w.u8(shape);
            if (shape % 8 == 2) w.u8(w.rng());
            else w.u16(w.below(10) == 0 ? w.below(4097) : w.below(1500));
            w.signal();
        } else if (roll < 70) {
            w.u8(9);  // render an entry
            // The low three bits and the 0x40 flag decide the extra fields that follow. With the
            // flag set and low bits other than 1, a 16-bit value follows. Low bits 2 or 4 add a
            // byte.
            const uint32_t geometry = (w.below(2) ? 0x40 : 0) | w.below(8);
            w.u8(geometry);
            w.u16(w.below(1800));
            if ((geometry & 0x40) && geometry % 8 != 1) w.u16(w.rng());
            if (geometry % 8 == 2 || geometry % 8 == 4) w.u8(w.rng());
            // The layout packs four 2-bit port kinds, with port 0 in the lowest bits, and kinds 1
            // and 3 carry a signal. In two cases of three, port 0 is kind 1 and port 1 is
            // below(4). For example, below(4) = 3 gives 0x0D, so ports 0 and 1 each get a signal.
            const uint32_t layout = w.below(3) == 0 ? w.rng() & 0xff : 1 | (w.below(4) << 2);
            w.u8(layout);
            for (int p = 0; p < 4; ++p) {
                const uint32_t kind = (layout >> (2 * p)) & 3;
                if (kind == 1 || kind == 3) w.signal();
            }
            w.u32(w.rng());
            // The low two bits of this byte being 0 adds one byte.
            const uint32_t sel = w.rng() & 0xff;
            w.u8(sel);
            if (sel % 4 == 0) w.u8(w.rng());
        } else if (roll < 82) {
            w.u8(12);  // pullFrames
            // `how` 0 adds nothing, 1 or 2 adds a byte, and 3 to 5 adds a 32-bit value. Every case
            // then ends with one more byte.
            const uint32_t how = w.below(6);
            w.u8(how);
            if (how == 1) w.u8(w.rng());
            else if (how == 2) w.u8(w.rng());
            else if (how >= 3) w.u32(w.rng());
            w.u8(w.rng());
        } else if (roll < 86) {
            w.u8(14);
        } else if (roll < 91) {
            w.u8(15);  // setChannelPairs
            // One time in eight, 0x80 is set (with 0x40 half the time) and a 32-bit value follows.
            // Otherwise it is a 7-bit value with nothing after it.
            const uint32_t how = w.below(8) == 0 ? 0x80 | (w.rng() & 0x40) : w.rng() & 0x7f;
            w.u8(how);
            if (how & 0x80) w.u32(w.rng());
        } else if (roll < 94) {
            w.u8(16);
        } else {
            w.u8(17);  // trimInput
            const uint32_t how = w.below(3);
            w.u8(how);
            if (how == 0) w.u32(w.rng());
            else if (how == 1) w.u16(w.rng());
            else w.u8(w.rng());
        }
    }
    return w.bytes;
}

// Resampler scripts are kind 1, with no header and 30 operations: 25% op 0, 5% op 1, and 70% one
// of ops 2 to 7 with its own block.
std::vector<uint8_t> resamplerScript(uint32_t index) {
    Writer w(index * 40503u + 7u);
    w.u8(1);
    for (int step = 0; step < 30; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 25) {
            w.u8(0);
            const uint32_t how = w.below(6);
            w.u8(how);
            if (how == 0) w.u32(w.rng());
            else if (how == 2 || how == 3) w.u16(w.rng());
            else if (how != 4) w.u8(w.rng());
        } else if (roll < 30) {
            w.u8(1);
        } else {
            w.u8(2 + w.below(6));
            // The top five bits are random. The low three bits are 3 in seven cases of eight, else
            // 0 to 2, and they pick the count encoding: 0 a 32-bit value, 1 or 2 a byte, otherwise
            // a 16-bit count below 3000.
            const uint32_t shape = (w.rng() & 0xf8) | (w.below(8) == 0 ? w.below(3) : 3);
            w.u8(shape);
            if (shape % 8 == 0) w.u32(w.rng());
            else if (shape % 8 == 1 || shape % 8 == 2) w.u8(w.rng());
            else w.u16(w.below(3000));
            // `inc` 0 adds a 32-bit value, 1 a byte, and 2 or 3 a 16-bit value; 4 and 5 add
            // nothing.
            const uint32_t inc = w.below(6);
            w.u8(inc);
            if (inc == 0) w.u32(w.rng());
            else if (inc == 1) w.u8(w.rng());
            else if (inc <= 3) w.u16(w.rng());
            w.u8(w.rng());  // signal kind
            w.u32(w.rng());
            if (((shape >> 5) % 8) <= 3) w.u16(w.rng());  // the split of the twin's call
        }
    }
    return w.bytes;
}

// Framer scripts are kind 2, with two header bytes and 40 operations. Pieces take 35% of the rolls
// and analyse-and-synthesise takes 30%.
std::vector<uint8_t> framerScript(uint32_t index) {
    Writer w(index * 69069u + 5u);
    w.u8(2);
    w.u8(w.below(200));  // N = 256 or 512
    w.u8(w.rng());
    for (int step = 0; step < 40; ++step) {
        const uint32_t roll = w.below(100);
        if (roll < 35) {
            w.u8(0);  // a piece
            const uint32_t geometry = w.rng() & 0xff;
            w.u8(geometry);
            w.u16(w.rng());
            if (geometry & 0x40) w.u16(w.rng());
            w.u16(w.rng());  // source position
            if (geometry % 8 == 2 || geometry % 8 == 3) w.u8(w.rng());
            // Half the time this is any byte. Otherwise port 0 is kind 1 and the other three ports
            // are random. Unlike the stretcher's render, a kind-2 port 0 also carries a signal
            // here.
            const uint32_t layout = w.below(2) ? w.rng() & 0xff : 1 | ((w.rng() & 0x3f) << 2);
            w.u8(layout);
            for (int p = 0; p < 4; ++p) {
                const uint32_t kind = (layout >> (2 * p)) & 3;
                if (kind == 1 || kind == 3 || (kind == 2 && p == 0)) w.signal();
            }
        } else if (roll < 42) {
            w.u8(4);
            w.u16(w.rng());
            w.signal();
            w.u8(w.rng());
        } else if (roll < 47) {
            w.u8(5);
            const uint32_t how = w.rng() & 0xff;
            w.u8(how);
            if (how % 2) w.u16(w.rng());
            else w.u32(w.rng());
        } else if (roll < 60) {
            w.u8(6);
            const uint32_t how = w.below(4);
            w.u8(how);
            if (how == 0) w.u8(w.rng());
            else if (how == 1) w.u32(w.rng());
            else w.u16(w.rng());
        } else if (roll < 65) {
            w.u8(7);
            const uint32_t how = w.below(8) == 0 ? 0x80 | (w.rng() & 0x40) : w.rng() & 0x7f;
            w.u8(how);
            if (how & 0x80) w.u32(w.rng());
        } else if (roll < 68) {
            w.u8(8);
            w.u8(w.rng());
        } else if (roll < 70) {
            w.u8(9);
            w.u8(w.rng());
        } else {
            w.u8(10);  // analyse and synthesise
            const uint32_t how = w.rng() & 0xff;
            w.u8(how);
            // Bits 3 and 4 of `how` choose the extra field: 1 adds a 16-bit value, 2 or 3 add a
            // byte.
            const uint32_t kind = (how >> 3) % 4;
            if (kind == 1) w.u16(w.rng());
            else if (kind >= 2) w.u8(w.rng());
        }
    }
    return w.bytes;
}

// A stream pushed in pieces of 1 to 6 frames (now and then up to 100), with
// mostly the settings a player uses.
std::vector<uint8_t> pushSizeScript(uint32_t index) {
    Writer w(index * 40503u + 7u);
    w.u8(3);
    w.u8(w.below(3) == 0 ? w.below(4) : 0);  // minimum rate, mostly 0.75
    w.rate();
    w.u8(w.rng());  // stretch rate
    const uint32_t centsHow = w.below(3);
    w.u8(centsHow);
    if (centsHow == 1) w.u8(w.rng());
    else if (centsHow == 2) w.u16(w.rng());
    w.u8(w.below(3));   // sound mode
    w.u8(w.rng());      // formant amount
    w.u8(w.rng());      // start compensation
    // One time in four this is a byte with 0x80 set, otherwise a 7-bit value.
    w.u8(w.below(4) == 0 ? 0x80 | w.rng() : w.rng() & 0x7f);  // piece sizes
    // The stream length is 4000 to 9999 frames.
    w.u16(4000 + w.below(6000));
    w.signal();
    return w.bytes;
}

// The first byte cycles through the script kinds, with salt 4 and lengths of 8 to 1207 bytes.
std::vector<uint8_t> randomBytes(uint32_t index) {
    return qt::fuzz::replay::randomBytes(index, qt::fuzz::timeStretchScriptKinds, 4, 1200);
}

// Binds the shared replay loop to this harness and `limits`. Seeds are labelled with the running
// test's name.
template <typename Make>
void replay(uint32_t count, Make make, const qt::fuzz::TimeStretchFuzzLimits& limits) {
    qt::fuzz::replay::replay(count, make, [&](const std::vector<uint8_t>& b) {
        return qt::fuzz::runTimeStretchScript(b.data(), b.size(), limits);
    });
}

// These bounds apply to every replay test here, so that each script's work stays limited.
qt::fuzz::TimeStretchFuzzLimits replayLimits() {
    qt::fuzz::TimeStretchFuzzLimits limits;
    limits.maxStretchWork = 40000;
    limits.maxResamplerFrames = 40000;
    limits.maxResamplerOutput = 1 << 17;
    limits.maxFramerAnalyses = 24;
    return limits;
}

TEST(TimeStretchFuzzReplay, StretcherScripts) { replay(60, stretcherScript, replayLimits()); }

TEST(TimeStretchFuzzReplay, ResamplerScripts) { replay(150, resamplerScript, replayLimits()); }

TEST(TimeStretchFuzzReplay, FramerScripts) { replay(120, framerScript, replayLimits()); }

TEST(TimeStretchFuzzReplay, PushSizeScripts) { replay(kPushSizeScripts, pushSizeScript, replayLimits()); }

TEST(TimeStretchFuzzReplay, RandomBytes) { replay(90, randomBytes, replayLimits()); }

// The empty script, and scripts of one repeated byte, for each kind.
TEST(TimeStretchFuzzReplay, DegenerateScripts) {
    // The empty, null input runs with the harness's default limits.
    EXPECT_TRUE(qt::fuzz::runTimeStretchScript(nullptr, 0).ok);
    for (uint8_t kind = 0; kind < qt::fuzz::timeStretchScriptKinds; ++kind) {
        // Each kind gets 200 copies of one byte. 0x06 and 0x09 repeat the stretcher's pushFrames
        // and render opcodes.
        for (int value : {0x00, 0x06, 0x09, 0x80, 0xff}) {
            std::vector<uint8_t> bytes(200, uint8_t(value));
            bytes[0] = kind;
            const auto outcome = qt::fuzz::runTimeStretchScript(bytes.data(), bytes.size(), replayLimits());
            EXPECT_TRUE(outcome.ok) << int(kind) << "/" << value << ": " << outcome.failure;
        }
    }
}

// Inputs the fuzzer found, kept as they were.
TEST(TimeStretchFuzzReplay, FoundInputs) {
    // A pitch shift whose pair of close partials, fitted about its middle,
    // lay further from it than the fit reaches (a read past the fit's table).
    const std::vector<uint8_t> farPair = {0x03, 0x01, 0x08, 0x7e, 0x7d, 0x5b, 0x13, 0x76, 0x4f, 0x2d,
                                          0x60, 0x8d, 0x07, 0x3e, 0x6d, 0x33, 0xb9, 0x00, 0xb2};
    // This is run under the same limits as the generated scripts.
    const auto outcome = qt::fuzz::runTimeStretchScript(farPair.data(), farPair.size(), replayLimits());
    EXPECT_TRUE(outcome.ok) << outcome.failure;
}

}  // namespace
