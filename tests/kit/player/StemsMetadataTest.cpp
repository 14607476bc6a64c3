// The stem metadata of four-stem files: texts fed to the reader, and a
// four-stem MP4 (made by ffmpeg, see tests/scripts/media_fixtures.py) opened
// by the provider steps with and without the stems switch.

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "tests/kit/player/ThreadedPcmProviderTestSupport.h"

namespace {

using namespace qt::test;

// What readStemsMetadata should leave in a pcmPairInfo. The defaults must match what resetPairInfo
// writes, because rows built as Expected{false} compare every field of a reset info against them.
// Expected{false} sets only `read`, so it means "not read, everything at its reset value".
struct Expected {
    bool read = true;
    std::vector<std::string> names = {"", "", "", ""};
    std::vector<std::string> colours = {"", "", "", ""};
    bool compressor = false;
    float threshold = 0.0f, inputGain = 0.0f, outputGain = 0.0f, dryWet = 0.0f;
    float ratio = 1.5f, attack = 0.003f, release = 0.3f, hpCutoff = 1.0f;
    bool limiter = false;
    float limiterRelease = 0.05f, limiterThreshold = 0.0f, limiterCeiling = 0.0f;
};

const char* const kFourStems =
    R"("stems":[{"name":"Drums","color":"#E83F3F"},{"name":"Bass","color":"#3FA6E8"},)"
    R"({"name":"Synths","color":"#5AE83F"},{"name":"Vocals","color":"#E8D33F"}])";

// Wraps the stems fragment in braces and adds the rest after a comma. For example, withStems()
// gives {"stems":[...]} and withStems("\"a\":1") gives {"stems":[...],"a":1}.
std::string withStems(const std::string& rest = "") {
    return "{" + std::string(kFourStems) + (rest.empty() ? "" : "," + rest) + "}";
}

Expected namedStems() {
    Expected e;
    e.names = {"Drums", "Bass", "Synths", "Vocals"};
    e.colours = {"#E83F3F", "#3FA6E8", "#5AE83F", "#E8D33F"};
    return e;
}

// Floats are compared with EXPECT_EQ, so an expected value must be the same float literal the
// reader produces. The stem index is streamed into each message to show which stem failed.
void expectInfo(const pcmPairInfo& info, const Expected& e) {
    EXPECT_EQ(info.stems, e.read ? 1 : 0);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(std::string(info.stemNames[s]), e.names[s]) << s;
        EXPECT_EQ(std::string(info.stemColours[s]), e.colours[s]) << s;
    }
    EXPECT_EQ(info.compressorEnabled, e.compressor ? 1 : 0);
    EXPECT_EQ(info.compressorThreshold, e.threshold);
    EXPECT_EQ(info.compressorInputGain, e.inputGain);
    EXPECT_EQ(info.compressorOutputGain, e.outputGain);
    EXPECT_EQ(info.compressorDryWet, e.dryWet);
    EXPECT_EQ(info.compressorRatio, e.ratio);
    EXPECT_EQ(info.compressorAttack, e.attack);
    EXPECT_EQ(info.compressorRelease, e.release);
    EXPECT_EQ(info.compressorHpCutoff, e.hpCutoff);
    EXPECT_EQ(info.limiterEnabled, e.limiter ? 1 : 0);
    EXPECT_EQ(info.limiterRelease, e.limiterRelease);
    EXPECT_EQ(info.limiterThreshold, e.limiterThreshold);
    EXPECT_EQ(info.limiterCeiling, e.limiterCeiling);
}

TEST(StemsMetadata, TextsAndWhatTheReaderTakesFromThem) {
    struct Row {
        const char* name;
        std::string text;
        Expected expected;
    };
    std::vector<Row> rows;
    {
        Expected e = namedStems();
        e.compressor = true;
        e.threshold = -12.5f, e.inputGain = 0.5f, e.outputGain = 2.0f, e.dryWet = 100.0f;
        e.ratio = 3.0f, e.attack = 0.001f, e.release = 0.25f, e.hpCutoff = 300.0f;
        e.limiter = true;
        e.limiterRelease = 0.04f, e.limiterThreshold = -1.0f, e.limiterCeiling = -0.3f;
        // output_gain 2, dry_wet 100 and ratio 3 are JSON integers, and they must be taken just as
        // the reals are.
        rows.push_back({"everything, integers and reals",
                        withStems(R"("mastering_dsp":{"compressor":{"enabled":true,"threshold":-12.5,)"
                                  R"("input_gain":0.5,"output_gain":2,"dry_wet":100,"ratio":3,"attack":0.001,)"
                                  R"("release":0.25,"hp_cutoff":300},"limiter":{"enabled":true,"release":0.04,)"
                                  R"("threshold":-1,"ceiling":-0.3}})"),
                        e});
    }
    {
        Expected e = namedStems();
        e.compressor = true;
        e.ratio = 4.0f;
        e.limiter = true;
        e.limiterCeiling = -2.0f;
        // Keys are matched without regard to case. Only ratio and ceiling are given here, so every
        // other mastering value keeps its reset default.
        rows.push_back({"keys in any case",
                        R"({"STEMS":[{"NAME":"Drums","Color":"#E83F3F"},{"name":"Bass","COLOR":"#3FA6E8"},)"
                        R"({"Name":"Synths","color":"#5AE83F"},{"name":"Vocals","color":"#E8D33F"}],)"
                        R"("Mastering_DSP":{"Compressor":{"ENABLED":true,"Ratio":4},"LIMITER":{"enabled":true,"Ceiling":-2}}})",
                        e});
    }
    // Three stems are not enough: the call returns false and the mastering block is ignored,
    // although it is well formed.
    rows.push_back({"three stems: an ordinary file, mastering not read",
                    R"({"stems":[{"name":"a"},{"name":"b"},{"name":"c"}],)"
                    R"("mastering_dsp":{"compressor":{"enabled":true,"ratio":9}}})",
                    Expected{false}});
    {
        Expected e = namedStems();
        // Only JSON true enables a block. With 1 and "true", both blocks stay disabled, and ratio
        // 9 and ceiling -9 are not taken either.
        rows.push_back({"\"enabled\": 1 is not true",
                        withStems(R"("mastering_dsp":{"compressor":{"enabled":1,"ratio":9},)"
                                  R"("limiter":{"enabled":"true","ceiling":-9}})"),
                        e});
    }
    {
        Expected e = namedStems();
        e.compressor = true;
        e.ratio = 2.0f;
        // Only ratio 2 has the expected number type. The string, boolean, null, array and object
        // values leave their defaults in place.
        rows.push_back({"a value of another type keeps the default",
                        withStems(R"("mastering_dsp":{"compressor":{"enabled":true,"threshold":"-10",)"
                                  R"("attack":true,"release":null,"hp_cutoff":[5],"dry_wet":{},"ratio":2}})"),
                        e});
    }
    {
        Expected e = namedStems();
        e.compressor = true;
        // -1e300 clamps to -FLT_MAX and 1e39 to FLT_MAX. UINT64_MAX (about 1.8446744e19) and
        // INT64_MIN (about -9.2233720e18) fit in a float and are only rounded.
        e.threshold = -FLT_MAX, e.outputGain = FLT_MAX, e.inputGain = 1.8446744e19f, e.dryWet = -9.2233720e18f;
        rows.push_back({"numbers beyond float's range are clamped",
                        withStems(R"("mastering_dsp":{"compressor":{"enabled":true,"threshold":-1e300,)"
                                  R"("output_gain":1e39,"input_gain":18446744073709551615,)"
                                  R"("dry_wet":-9223372036854775808}})"),
                        e});
    }
    // The closing brace is missing, so the parse fails and the info stays reset.
    rows.push_back({"invalid JSON", "{\"stems\":[{},{},{},{}]", Expected{false}});
    rows.push_back({"not an object", "[1,2,3,4]", Expected{false}});
    rows.push_back({"stems not an array", R"({"stems":{"0":{},"1":{},"2":{},"3":{}}})", Expected{false}});
    rows.push_back({"an empty text", "", Expected{false}});
    // Four elements make a stem source even when none is an object; every name and colour stays
    // empty.
    rows.push_back({"elements that are not objects", R"({"stems":[1,"two",null,[]]})", Expected{}});
    {
        Expected e;
        // The long strings are cut to the kept lengths. "color":7 and "name":false are not
        // strings, so they leave empty fields.
        e.names = {std::string(127, 'n'), "Bass", "", ""};
        e.colours = {std::string(31, 'c'), "", "", ""};
        rows.push_back({"a 200-character name keeps 127, a 40-character colour 31",
                        R"({"stems":[{"name":")" + std::string(200, 'n') + R"(","color":")" + std::string(40, 'c') +
                            R"("},{"name":"Bass","color":7},{"name":false},{}]})",
                        e});
    }
    {
        // 126 ASCII bytes, then a two-byte character across the 127th byte.
        Expected e;
        e.names = {std::string(126, 'x'), "Caf\xC3\xA9", "a", "b"};
        rows.push_back({"a cut never splits a UTF-8 character; a NUL ends a name",
                        R"({"stems":[{"name":")" + std::string(126, 'x') + "\xC3\xA9" +
                            R"("},{"name":"Caf\u00e9"},{"name":"a\u0000hidden"},{"name":"b"}]})",
                        e});
    }
    // Each row starts from a fresh reset info, and SCOPED_TRACE adds the row's name to any
    // failure.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pcmPairInfo info;
        Quarrytone::resetPairInfo(&info);
        EXPECT_EQ(Quarrytone::readStemsMetadata(row.text.c_str(), &info), row.expected.read);
        expectInfo(info, row.expected);
    }
    pcmPairInfo info;
    Quarrytone::resetPairInfo(&info);
    // A null text is rejected rather than read.
    EXPECT_FALSE(Quarrytone::readStemsMetadata(nullptr, &info));
}

// ---- A four-stem file ----------------------------------------------------------------

// Power of a tone in interleaved stereo frames (left channel), Goertzel.
double tonePower(const int16_t* frames, int32_t count, double hz, double rate) {
    // Goertzel coefficient k = 2 cos(2π·hz/rate). Only the left sample of each frame, frames[2*i],
    // enters the recurrence.
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0.0, s2 = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        const double s0 = frames[2 * i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // This is the squared magnitude at the target frequency after the last sample. It grows with
    // the tone's amplitude and with count.
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

class StemsMetadataFile : public PlayerTest {};

TEST_F(StemsMetadataFile, AFourStemFileOpensFourDecodersWithItsNamesAndMastering) {
    // An empty path means the fixture is unavailable, and the test passes without checking
    // anything.
    const auto stems = mediaFixture("stems.m4a");
    if (stems.empty()) return;
    StepProvider p;
    pcmOpenParams params = openParams(stems.c_str());
    // The stems switch is what asks for one decoder per stem. The plain open below leaves it at
    // the openParams value.
    params.stems = 1;
    p.open(params);
    ASSERT_EQ(p.info.errorCode, 0);
    ASSERT_EQ(p.control.decoderCount, 4);
    // Decoder s carries stem index s + 1. Index 0 is reserved for the ordinary, non-stem decoder
    // checked further down.
    for (int s = 0; s < 4; ++s) EXPECT_EQ(p.control.decoders[s]->internals->stemIndex, s + 1);
    // media_fixtures.py's STEMS_JSON.
    Expected e = namedStems();
    e.compressor = true;
    // These values must equal the fixture's mastering text. limiterRelease 0.05 is listed although
    // it equals the default.
    e.ratio = 3.0f, e.outputGain = 0.5f, e.release = 0.3f, e.attack = 0.001f;
    e.inputGain = 0.5f, e.threshold = -12.5f, e.hpCutoff = 300.0f, e.dryWet = 100.0f;
    e.limiter = true;
    e.limiterRelease = 0.05f, e.limiterThreshold = -1.0f, e.limiterCeiling = -0.3f;
    expectInfo(p.info, e);

    // Stem k carries its own tone, 220 + 110 k Hz (the mix, 220 Hz, is none of them).
    p.serve(8192, 8192);
    ASSERT_EQ(p.result.dataReady, 1);
    const int32_t n = p.result.slice.endFrame;
    const double rate = p.info.sampleRate;
    for (int s = 0; s < 4; ++s) {
        // Stem index s is stem s + 1, so s = 0 expects 330 Hz. It is checked against 220 (the
        // mix), 440, 550 and 660 Hz, each of which must have under 1% of the own tone's power.
        const double own = tonePower(p.stem(s), n, 220.0 + 110.0 * (s + 1), rate);
        for (int other = 0; other < 5; ++other) {
            if (other == s + 1) continue;
            EXPECT_GT(own, 100.0 * tonePower(p.stem(s), n, 220.0 + 110.0 * other, rate)) << "stem " << s + 1;
        }
    }
    // Returns the served slice's buffers before the second provider is opened.
    p.release();

    // Without the switch the same file is one ordinary decoder: the mix.
    StepProvider plain;
    plain.open(openParams(stems.c_str()));
    ASSERT_EQ(plain.info.errorCode, 0);
    EXPECT_EQ(plain.control.decoderCount, 1);
    // Without the switch, stem index 0 and a non-stem info show that the file opened as its mix.
    EXPECT_EQ(plain.control.decoders[0]->internals->stemIndex, 0);
    expectInfo(plain.info, Expected{false});
}

TEST_F(StemsMetadataFile, TheStemsSwitchOnAnOrdinaryFileOpensOneDecoder) {
    const auto ordinary = mediaFixture("s.m4a");
    if (ordinary.empty()) return;
    StepProvider p;
    pcmOpenParams params = openParams(ordinary.c_str());
    params.stems = 1;
    p.open(params);
    ASSERT_EQ(p.info.errorCode, 0);
    EXPECT_EQ(p.control.decoderCount, 1);
    // The switch on a file without four stems still yields a single decoder, but with stem index 1
    // rather than 0. The info is not marked as stems.
    EXPECT_EQ(p.control.decoders[0]->internals->stemIndex, 1);
    expectInfo(p.info, Expected{false});
}

}  // namespace
