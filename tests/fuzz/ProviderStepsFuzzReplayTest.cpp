// Replays deterministic inputs through the provider step fuzz harnesses, so
// that the normal build (any compiler, with or without sanitizers) runs the
// same inputs and checks as fuzz/stems_metadata_fuzz.cpp and
// fuzz/provider_steps_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/ProviderStepsFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

using qt::fuzz::replay::ScriptWriter;

// ---- Stem metadata texts ----------------------------------------------------------

struct TextWriter {
    // std::mt19937 is deterministic for a given seed, so an index always rebuilds the same
    // document.
    explicit TextWriter(uint32_t seed) : rng(seed) {}
    // Plain modulo of one draw. n must not be 0, which is why document checks for an empty string
    // before changing a byte.
    uint32_t below(uint32_t n) { return rng() % n; }

    // A key in any case.
    std::string key(const char* name) {
        // Each lowercase ASCII letter is uppercased by subtracting 32, with chance one in four.
        // Underscores and other bytes stay as they are.
        std::string k = name;
        for (char& c : k)
            if (below(4) == 0 && c >= 'a' && c <= 'z') c = char(c - 32);
        return "\"" + k + "\"";
    }
    std::string text() {
        static const char* const pieces[] = {"a", "Drums", "\\u00e9", "\xC3\xA9", "\\u0000", "\\\"", "\xE2\x82\xAC",
                                             "\xF0\x9F\x8E\xB8", " ", "#FF00FF"};
        std::string t = "\"";
        // One string in five joins 40..159 pieces and the rest join 0..7, so n of 0 yields an
        // empty quoted string.
        const uint32_t n = below(5) == 0 ? 40 + below(120) : below(8);
        for (uint32_t i = 0; i < n; ++i) t += pieces[below(10)];
        return t + "\"";
    }
    std::string number() {
        // Cases 7 and 8 share the decimal form, joined without padding: -3 and 7 give "-3.7".
        switch (below(9)) {
            case 0: return "1e300";
            case 1: return "-1e39";
            case 2: return "18446744073709551615";
            case 3: return "-9223372036854775808";
            case 4: return "\"-10\"";
            case 5: return below(2) ? "true" : "null";
            case 6: return std::to_string(int(below(2000)) - 1000);
            default: return std::to_string(int(below(20000)) - 10000) + "." + std::to_string(below(1000));
        }
    }
    std::string enabled() {
        // Three draws of six give true. The others give 1, false or a quoted "true".
        switch (below(6)) {
            case 0: return "1";
            case 1: return "false";
            case 2: return "\"true\"";
            default: return "true";
        }
    }
    std::string section(const char* const* names, int count) {
        // enabled always comes first. Each named field is then kept three times in four, with a
        // number token as its value.
        std::string s = "{" + key("enabled") + ":" + enabled();
        for (int i = 0; i < count; ++i)
            if (below(4) != 0) s += "," + key(names[i]) + ":" + number();
        return s + "}";
    }
    std::string document() {
        static const char* const compressor[] = {"threshold", "input_gain", "output_gain", "dry_wet",
                                                 "ratio",     "attack",     "release",     "hp_cutoff"};
        static const char* const limiter[] = {"release", "threshold", "ceiling"};
        std::string d = "{" + key("stems") + ":[";
        // One document in four has 0..3 stems, and the rest have 4..6.
        const uint32_t stems = below(4) == 0 ? below(4) : 4 + below(3);
        for (uint32_t i = 0; i < stems; ++i) {
            if (i) d += ",";
            // One stem in eight is a bare number instead of an object. name and color are each
            // text seven times in eight.
            if (below(8) == 0) {
                d += number();
                continue;
            }
            d += "{" + key("name") + ":" + (below(8) ? text() : number()) + "," + key("color") + ":" +
                 (below(8) ? text() : number()) + "}";
        }
        d += "]";
        if (below(4) != 0) {
            d += "," + key("mastering_dsp") + ":{" + key("compressor") + ":" + section(compressor, 8) + "," +
                 key("limiter") + ":" + section(limiter, 3) + "}";
        }
        // version is appended before any damage, so an undamaged document ends with the closing
        // brace.
        d += "," + key("version") + ":1}";
        // Now and then a damaged text: cut short, or one byte changed.
        if (below(6) == 0) d.resize(below(uint32_t(d.size())));
        if (below(6) == 0 && !d.empty()) d[below(uint32_t(d.size()))] = char(rng());
        return d;
    }
    std::mt19937 rng;
};

std::vector<uint8_t> stemsText(uint32_t index) {
    TextWriter w(index * 2246822519u + 3u);
    const std::string d = w.document();
    return std::vector<uint8_t>(d.begin(), d.end());
}

// 400 generated documents here and 200 random-byte inputs in the next test go through the metadata
// harness.
TEST(ProviderStepsFuzzReplay, StemMetadataTexts) {
    qt::fuzz::replay::replay(
        400, stemsText, [](const std::vector<uint8_t>& b) { return qt::fuzz::runStemsMetadataInput(b.data(), b.size()); });
}

TEST(ProviderStepsFuzzReplay, StemMetadataRandomBytes) {
    qt::fuzz::replay::replay(
        200, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 256, 91, 300); },
        [](const std::vector<uint8_t>& b) { return qt::fuzz::runStemsMetadataInput(b.data(), b.size()); });
}

// ---- Provider step scripts ------------------------------------------------------------

// Scripts in the harness's grammar: readers that mostly open, with scripted
// results that favour data, then reads between opens, claims and stops.
struct StepWriter : ScriptWriter {
    explicit StepWriter(uint32_t seed) : ScriptWriter(seed, 8) {}
    void result() {
        // 0..6 pick from the harness's table (done, end, buffering, error, attempts used up).
        const uint32_t pick = below(16);
        // pick 0..7 maps to 0, 8..9 to 3, 10..11 to 4, 12..13 to 5, 14 to 6 and 15 to 7. Half the
        // results are 0, values 1 and 2 are never written, and a 7 carries one extra raw byte.
        u8(pick < 8 ? 0 : pick < 10 ? 3 : pick < 12 ? 4 : pick < 14 ? 5 : pick < 15 ? 6 : 7);
        if (bytes.back() == 7) u8(rng());
    }
    void frame(bool readOn = false) {
        // With readOn the selector is 0 with no payload. Otherwise pick 1 writes 2 and a value
        // below 5000, and picks 2..7 write 3 and a value below 600000.
        const uint32_t pick = readOn ? 0 : below(8);
        u8(pick == 0 ? 0 : pick == 1 ? 2 : 3);
        if (pick == 1) u16(below(5000));
        else if (pick != 0) u32(below(600000));
    }
    void frames(bool positive = false) {
        // positive limits pick to 3..9, so only selector 3 with a value below 20000 is written.
        // Otherwise 0 stands alone, 1 carries any 16 bits and 2 carries a value below 400000.
        const uint32_t pick = positive ? 3 + below(7) : below(10);
        u8(pick == 0 ? 0 : pick == 1 ? 1 : pick == 2 ? 2 : 3);
        if (pick == 1) u16(rng());
        else if (pick == 2) u32(below(400000));
        else if (pick != 0) u16(below(20000));
    }
    // A reader; a failing one answers errors to its first 110 to 209 decodes.
    void reader(bool failing) {
        // A failing reader always writes 1 here. Other readers write 0 once in twelve.
        u8(below(12) == 0 && !failing ? 0 : 1);
        u32(below(8) == 0 ? below(3000) : 50000 + below(2000000));
        const uint32_t chunks[] = {1151, 1023, 4095, 575, 0};
        const uint32_t chunk = chunks[below(5)];
        // The table's 0 entry is replaced by a raw 16-bit draw.
        u16(chunk ? chunk : rng());
        u8(below(6) == 0 ? below(14) : 8);
        u32(rng());
        const uint32_t seeks = below(4);
        u8(seeks);
        for (uint32_t i = 0; i < seeks; ++i) result();
        // Failing readers get 110..209 steps, which still fits the byte below. Other readers get
        // none one time in three and 0..47 otherwise.
        const uint32_t steps = failing ? 110 + below(100) : below(3) == 0 ? 0 : below(48);
        u8(steps);
        for (uint32_t i = 0; i < steps; ++i) {
            if (failing) {
                u8(5);  // error
                u8(1);
                u16(0);
                continue;
            }
            result();
            // Once in sixteen the value is a raw 32-bit draw behind selector 0. Otherwise it is
            // selector 1 with a 16-bit value, below 100 one time in three.
            const bool wide = below(16) == 0;
            u8(wide ? 0 : 1);
            if (wide) u32(rng());
            else u16(below(3) == 0 ? below(100) : below(9000));
        }
    }
    // An operation; `reads`: reads of frames that go on from the position.
    void op(bool reads) {
        // With reads, roll is below 60, so every op is a read. Otherwise 60 rolls in 100 read, and
        // ops 3 to 9 get 6, 4, 8, 3, 2, 7 and 10 of the rest.
        const uint32_t roll = reads ? below(60) : below(100);
        if (roll < 60) {  // a read
            u8(below(3));
            // In a reading script, nineteen reads in twenty pass readOn. frames(reads) keeps the
            // count in selector 3 form.
            frame(reads && below(20) != 0);
            frames(reads);
            u32(rng());
            u32(rng());
            u8(rng());
            u8(below(10) == 0 ? 0 : 1);
        } else if (roll < 66) {
            u8(3);
        } else if (roll < 70) {
            u8(4);
        } else if (roll < 78) {
            u8(5);
        } else if (roll < 81) {
            u8(6);
        } else if (roll < 83) {
            u8(7);
            u8(below(3) == 0 ? 0 : 1);
        } else if (roll < 90) {
            u8(8);
        } else {
            u8(9);
            u8(rng());
            frame();
            frames();
        }
    }
};

// One script in four reads on and on, up to the harness's limit; one in eight
// of those has a first reader that keeps failing, so that sources stall
// (arriving) or end with an error (complete).
std::vector<uint8_t> stepScript(uint32_t index) {
    StepWriter w(index * 2654435761u + 11u);
    // config comes from the seeded writer, while reads and failing come from the index alone.
    // Index 8 reads and fails, index 4 only reads and index 3 does neither. failing implies reads
    // because any multiple of 8 is a multiple of 4.
    const uint32_t config = w.below(4);
    const bool reads = index % 4 == 0;
    const bool failing = index % 8 == 0;
    w.u8(config);
    // Odd config values build four readers and even values one, and only the first reader may
    // fail. Reading scripts then run 300 ops, and other scripts 150.
    for (int k = 0; k < ((config & 1) ? 4 : 1); ++k) w.reader(failing && k == 0);
    for (int i = 0; i < (reads ? 300 : 150); ++i) w.op(reads);
    return w.bytes;
}

TEST(ProviderStepsFuzzReplay, ProviderStepScripts) {
    qt::fuzz::replay::replay(
        150, stepScript, [](const std::vector<uint8_t>& b) { return qt::fuzz::runProviderStepsScript(b.data(), b.size()); });
}

TEST(ProviderStepsFuzzReplay, ProviderStepRandomBytes) {
    qt::fuzz::replay::replay(
        150, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 4, 57, 600); },
        [](const std::vector<uint8_t>& b) { return qt::fuzz::runProviderStepsScript(b.data(), b.size()); });
}

TEST(ProviderStepsFuzzReplay, DegenerateInputs) {
    // Both harnesses must report ok for an empty null input and for 300 copies of each listed
    // byte.
    EXPECT_TRUE(qt::fuzz::runStemsMetadataInput(nullptr, 0).ok);
    EXPECT_TRUE(qt::fuzz::runProviderStepsScript(nullptr, 0).ok);
    for (int value : {0x00, 0x01, 0x07, 0x80, 0xff}) {
        const std::vector<uint8_t> bytes(300, uint8_t(value));
        const auto text = qt::fuzz::runStemsMetadataInput(bytes.data(), bytes.size());
        EXPECT_TRUE(text.ok) << value << ": " << text.failure;
        const auto steps = qt::fuzz::runProviderStepsScript(bytes.data(), bytes.size());
        EXPECT_TRUE(steps.ok) << value << ": " << steps.failure;
    }
}

}  // namespace
