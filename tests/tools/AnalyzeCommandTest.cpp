// `quarrytone analyze`: the command line, the analysis driven from decoded
// 16-bit chunks (against a TrackAnalyzer fed by hand), decode failures, and the
// text and JSON output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Analyze.h"
#include "Arguments.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "kit/foundation/SampleUtilities.h"

namespace qthost {
namespace {

// Builds an argv with the program name first, as a process receives it; the pointers come from
// c_str of the strings in words, which stay alive until parseArguments returns.
Arguments parse(std::vector<std::string> words) {
    std::vector<const char*> argv{"quarrytone"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    return parseArguments(int(argv.size()), argv.data());
}

// Gives the exit code a command line would end with: 0 when parseArguments returns normally,
// otherwise the exitCode of the HostError it throws.
int exitCodeOf(std::vector<std::string> words) {
    try {
        parse(std::move(words));
    } catch (const HostError& e) {
        return e.exitCode;
    }
    return 0;
}

TEST(AnalyzeCommand, CommandLine) {
    const Arguments plain = parse({"analyze", "song.wav"});
    EXPECT_EQ(plain.command, Command::Analyze);
    EXPECT_EQ(plain.analyzePath, "song.wav");
    EXPECT_FALSE(plain.analyze.json);
    // With no options, the BPM search runs from 60 to 200, and the known BPM, BPM hint and
    // first-beat hint are all 0.
    EXPECT_EQ(plain.analyze.minimumBpm, 60.0f);
    EXPECT_EQ(plain.analyze.maximumBpm, 200.0f);
    EXPECT_EQ(plain.analyze.knownBpm, 0.0f);
    EXPECT_EQ(plain.analyze.bpmHint, 0.0f);
    EXPECT_EQ(plain.analyze.firstBeatHintMs, 0.0f);

    // Options may come before or after the path and take their value as the next word or after
    // '='; --known-bpm 0 parses, so 0 is an accepted value and not only the default.
    const Arguments all = parse({"analyze", "--json", "a.wav", "--min-bpm", "70", "--max-bpm=140.5", "--known-bpm",
                                 "0", "--bpm-hint", "121.25", "--first-beat-hint-ms", "500"});
    EXPECT_TRUE(all.analyze.json);
    EXPECT_EQ(all.analyzePath, "a.wav");
    EXPECT_EQ(all.analyze.minimumBpm, 70.0f);
    EXPECT_EQ(all.analyze.maximumBpm, 140.5f);
    EXPECT_EQ(all.analyze.bpmHint, 121.25f);
    EXPECT_EQ(all.analyze.firstBeatHintMs, 500.0f);

    // Malformed command lines exit with 2.
    const std::vector<std::vector<std::string>> malformed = {
        {"analyze"},
        {"analyze", "a.wav", "b.wav"},
        {"analyze", "a.wav", "--min-bpm"},
        {"analyze", "a.wav", "--min-bpm", "fast"},
        {"analyze", "a.wav", "--max-bpm", "12x"},
        {"analyze", "a.wav", "--known-bpm", "nan"},
        {"analyze", "a.wav", "--bpm-hint", "inf"},
        {"analyze", "a.wav", "--first-beat-hint-ms", ""},
        {"analyze", "a.wav", "--tempo", "120"},
        {"render", "Filter", "in.wav", "out.wav", "--json"},
        {"nodes", "--min-bpm", "80"},
    };
    for (const auto& words : malformed) {
        // The words are joined with spaces so that a failing expectation names its command line.
        std::string line;
        for (const auto& w : words) line += w + " ";
        EXPECT_EQ(exitCodeOf(words), 2) << line;
    }
    // A misspelt command is not a malformed command line: it ends with 1, not 2.
    EXPECT_EQ(exitCodeOf({"analyse", "a.wav"}), 1);  // an unknown command
}

// Interleaved stereo 16-bit clicks every `beat` frames, handed out in chunks.
class ClickSource final : public PcmChunkSource {
public:
    // Fills samples at construction. durationFrames reports declared, which may differ from
    // frames, and framesPerChunk reports chunk. With the default beat of 21168 frames at 44100 Hz,
    // a click starts every 0.48 s, which is 60 / 0.48 = 125 BPM.
    ClickSource(uint32_t rate, int64_t frames, int64_t declared, uint32_t chunk, int64_t beat = 21168)
        : rate(rate), declared(declared), chunk(chunk), samples(2 * size_t(frames)) {
        uint32_t state = 5;
        for (int64_t f = 0; f < frames; ++f) {
            // A linear congruential generator seeded with 5, so every source built with the same
            // arguments holds the same samples; the top 16 bits minus 32768 span the whole int16
            // range.
            state = state * 1664525u + 1013904223u;
            const int16_t noise = int16_t(int32_t(state >> 16) - 32768);
            // The first 1000 frames of each beat carry the noise at half scale and the rest at
            // 1/300 of it, so each beat opens with a loud burst over a quiet floor.
            const int16_t value = f % beat < 1000 ? int16_t(noise / 2) : int16_t(noise / 300);
            samples[2 * f] = value;
            // The right channel is the left inverted at half level.
            samples[2 * f + 1] = int16_t(-value / 2);
        }
    }
    uint32_t sampleRate() const override { return rate; }
    int64_t durationFrames() const override { return declared; }
    uint32_t framesPerChunk() const override { return chunk; }
    // Hands out up to maxFrames frames from position and returns 0 once all are given out; it
    // records the largest request so the test can check the chunk size analyzeSource asks for.
    int64_t decode(int16_t* out, uint32_t maxFrames) override {
        largestAsk = std::max(largestAsk, maxFrames);
        // With failAt set, every call from that frame on throws, so a failure can be placed
        // mid-stream after some chunks succeeded.
        if (failAt >= 0 && position >= failAt) throw HostError("clicks: decode error at frame " + std::to_string(position));
        const int64_t n = std::min<int64_t>(maxFrames, int64_t(samples.size() / 2) - position);
        std::copy(samples.begin() + 2 * position, samples.begin() + 2 * (position + n), out);
        // The decoders may write whole chunks past what was asked: so do we.
        std::fill(out + 2 * n, out + 2 * n + 16384 / 2, int16_t(12345));
        position += n;
        return n;
    }

    // The same frames as floats, as the analysis sees them.
    std::vector<float> floats() const {
        // Uses the kit's own int16ToFloat with samples.size() / 2 frames of two channels, the same
        // conversion the analysis of decoded chunks is compared against.
        std::vector<float> out(samples.size());
        Quarrytone::int16ToFloat(samples.data(), out.data(), uint32_t(samples.size() / 2), 2);
        return out;
    }

    uint32_t rate;
    int64_t declared;
    uint32_t chunk;
    std::vector<int16_t> samples;
    // Next frame to hand out; decode advances it by the frames it returns.
    int64_t position = 0;
    // -1 means decode never throws.
    int64_t failAt = -1;
    uint32_t largestAsk = 0;
};

TEST(AnalyzeCommand, AnalysisOfDecodedChunksEqualsTheKitFedDirectly) {
    // 44100 × 40 + 1234 = 1,765,234 frames, which leaves a partial last chunk for every chunk size
    // tried.
    const int64_t frames = 44100 * 40 + 1234;
    // The length known, unknown, and declared far too short; chunks of the
    // decoder's own size when above 4096 frames.
    struct Case {
        int64_t declared;
        uint32_t chunk, expectedAsk;
    };
    // Largest request per case: a chunk size of 1152 or 0 gives 4096, while 10000 and 4608 are
    // asked for as they are; the declared lengths are exact, 0, -1 and only 5 s.
    for (const Case& c : {Case{frames, 1152, 4096}, Case{0, 0, 4096}, Case{-1, 10000, 10000}, Case{44100 * 5, 4608, 4608}}) {
        SCOPED_TRACE(testing::Message() << "declared " << c.declared << ", chunk " << c.chunk);
        ClickSource source(44100, frames, c.declared, c.chunk);
        AnalyzeSettings settings;
        const AnalysisReport report = analyzeSource("clicks.wav", source, settings);
        EXPECT_EQ(source.largestAsk, c.expectedAsk);
        // report.frames counts the frames actually decoded, not the declared length, even when
        // only 5 s were declared.
        EXPECT_EQ(report.frames, frames);
        EXPECT_EQ(report.sampleRate, 44100u);

        // The reference gets the whole track in one process call, in floats converted the same
        // way.
        Quarrytone::TrackAnalyzer reference(44100, 41);
        const auto floats = source.floats();
        reference.process(floats.data(), int32_t(frames), -1);
        // 60 and 200 are the default minimum and maximum BPM checked in the CommandLine test.
        reference.computeResults(60, 200, 0, 0, true, 0, true, true, true);
        EXPECT_EQ(report.peakDb, reference.peakDecibels);
        // Only the average is compared within a tolerance of 1e-5; every other result must match
        // exactly.
        EXPECT_NEAR(report.averageDb, reference.averageDecibels, 1e-5);
        EXPECT_EQ(report.bpm, reference.tempoBpm);
        // 125 follows from the click spacing: 60 × 44100 / 21168 = 125.
        EXPECT_EQ(report.bpm, 125.0f);
        EXPECT_EQ(report.firstBeatMs, reference.firstBeatMs);
        EXPECT_EQ(report.key, reference.dominantKey);
    }
    // The settings reach computeResults.
    ClickSource source(44100, frames, frames, 0);
    AnalyzeSettings known;
    known.knownBpm = 99.5f;
    // A known BPM comes back as the tempo instead of the 125 the clicks give.
    EXPECT_EQ(analyzeSource("clicks.wav", source, known).bpm, 99.5f);
}

TEST(AnalyzeCommand, DecodeFailuresAndNoAudio) {
    ClickSource failing(44100, 44100 * 10, 44100 * 10, 0);
    // Decoding fails at frame 132300, three seconds into ten.
    failing.failAt = 44100 * 3;
    try {
        analyzeSource("clicks.wav", failing, AnalyzeSettings());
        FAIL() << "no error";
    } catch (const HostError& e) {
        EXPECT_EQ(e.exitCode, 1);
        // The decoder's own message, with its frame number, reaches the caller.
        EXPECT_NE(std::string(e.what()).find("decode error at frame"), std::string::npos) << e.what();
    }
    // At 44100 Hz one point is 44100 / 150 = 294 frames, so 100 frames fall short of it.
    for (int64_t frames : {0, 100}) {  // nothing, and less than one point (1/150 s)
        ClickSource empty(44100, frames, frames, 0);
        try {
            analyzeSource("empty.wav", empty, AnalyzeSettings());
            FAIL() << "no error for " << frames << " frames";
        } catch (const HostError& e) {
            EXPECT_EQ(std::string(e.what()), "empty.wav: no audio");
            EXPECT_EQ(e.exitCode, 1);
        }
    }
    // A silent file is valid.
    ClickSource silent(44100, 44100 * 3, 44100 * 3, 0);
    // Zeroing after construction keeps the length and the declared duration.
    std::fill(silent.samples.begin(), silent.samples.end(), int16_t(0));
    const AnalysisReport report = analyzeSource("silent.wav", silent, AnalyzeSettings());
    // Silence has no finite level, so peakDb is infinite and the text prints -inf.
    EXPECT_TRUE(std::isinf(report.peakDb));
    EXPECT_EQ(report.bpm, 0.0f);
    EXPECT_EQ(report.key, -1);  // silence has no key
    EXPECT_NE(analysisText(report).find("Peak: -inf dBFS\n"), std::string::npos);
    EXPECT_NE(analysisText(report).find("Key: none\n"), std::string::npos);
}

TEST(AnalyzeCommand, TextAndJson) {
    AnalysisReport report;
    report.file = "music/track one.wav";
    report.sampleRate = 44100;
    report.frames = 44100 * 60;
    report.peakDb = -0.01f;
    report.averageDb = -18.32f;
    report.loudPartsAverageDb = -17.9f;
    report.bpm = 120.0f;
    report.firstBeatMs = 246.67f;
    // The key index is rendered in three notations; index 3 gives C, 8B and 1d.
    report.key = 3;
    // Duration is frames over rate, 2,646,000 / 44100 = 60.000 s with three decimals; levels, BPM
    // and first beat use two, so -17.9 prints as -17.90.
    EXPECT_EQ(analysisText(report),
              "File: music/track one.wav (44100 Hz, 60.000 s)\n"
              "Peak: -0.01 dBFS\n"
              "Average: -18.32 dBFS (loud parts -17.90 dBFS)\n"
              "BPM: 120.00\n"
              "First beat: 246.67 ms\n"
              "Key: C (8B, 1d)\n");
    // The JSON is parsed back rather than compared as text, so field order and spacing do not
    // matter.
    const nlohmann::json json = nlohmann::json::parse(analysisJson(report));
    EXPECT_EQ(json["file"], "music/track one.wav");
    EXPECT_EQ(json["sampleRate"], 44100);
    EXPECT_EQ(json["durationSeconds"], 60.0);
    EXPECT_EQ(json["peakDb"], -0.01);
    EXPECT_EQ(json["averageDb"], -18.32);
    EXPECT_EQ(json["loudPartsAverageDb"], -17.9);
    EXPECT_EQ(json["bpm"], 120.0);
    EXPECT_EQ(json["firstBeatMs"], 246.67);
    EXPECT_EQ(json["key"], nlohmann::json({{"index", 3}, {"musical", "C"}, {"wheel", "8B"}, {"open", "1d"}}));

    // Levels at -infinity, BPM 0 and key -1 are what a silent track gives.
    report.peakDb = report.averageDb = report.loudPartsAverageDb = -std::numeric_limits<float>::infinity();
    report.bpm = 0.0f;
    report.key = -1;
    report.firstBeatMs = 0.0f;
    // In text, infinite levels print as -inf and a zero BPM or a key of -1 as none, while a first
    // beat of 0 stays a number.
    EXPECT_EQ(analysisText(report),
              "File: music/track one.wav (44100 Hz, 60.000 s)\n"
              "Peak: -inf dBFS\n"
              "Average: -inf dBFS (loud parts -inf dBFS)\n"
              "BPM: none\n"
              "First beat: 0.00 ms\n"
              "Key: none\n");
    const nlohmann::json empty = nlohmann::json::parse(analysisJson(report));
    // In JSON the same values become null, since JSON has no infinity; firstBeatMs 0 stays 0.
    for (const char* field : {"peakDb", "averageDb", "loudPartsAverageDb", "bpm", "key"})
        EXPECT_TRUE(empty[field].is_null()) << field;
    EXPECT_EQ(empty["firstBeatMs"], 0.0);
    // Minor keys use the same table: index 23 gives G#m.
    report.key = 23;
    EXPECT_EQ(nlohmann::json::parse(analysisJson(report))["key"]["musical"], "G#m");
}

TEST(AnalyzeCommand, OnlyLocalFilesAreOpened) {
    for (const char* url : {"http://example.invalid/a.mp3", "https://example.invalid/a.mp3", "file:///tmp/a.wav",
                            "hls://example.invalid/list.m3u8"}) {
        try {
            openPcmSource(url);
            FAIL() << url;
        } catch (const HostError& e) {
            EXPECT_EQ(e.exitCode, 1);
            EXPECT_NE(std::string(e.what()).find("local"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace qthost
