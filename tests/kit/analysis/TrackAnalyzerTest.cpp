// TrackAnalyzer: points and slots, array sizes and lengths (including the
// mended shorter-length and rate cases), levels against numpy on the same
// frames, notes, block-size independence, result ownership and bad input.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "kit/analysis/KeyDetection.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "kit/analysis/WaveformBuilder.h"
#include "support/AllocationCounter.h"
#include "support/TestPaths.h"
#include "tests/kit/analysis/AnalysisTestSupport.h"
#include "tests/kit/analysis/TrackAnalyzerTestAccess.h"

namespace {

using Quarrytone::TrackAnalyzer;
using Access = Quarrytone::TrackAnalyzerTestAccess;

// Keeps copies of every result of one run, so runs can be compared after their analyzers are gone.
// The arrays are read with take(false), which leaves them with the analyzer.
struct Outcome {
    float peakDb = 0, averageDb = 0, loudDb = 0, bpm = 0, firstBeat = 0;
    int32_t key = -1, points = 0, overviewBytes = 0;
    std::vector<uint8_t> peak, average, low, mid, high, notes;
    std::vector<int8_t> overview;
};

// A null array gives an empty vector. That is what a take returns for a result that was not asked
// for (the low waveform at 467) or was already taken. `count` must not exceed the array's real
// length.
template <typename T>
std::vector<T> copyOf(T* array, int32_t count) {
    return array != nullptr ? std::vector<T>(array, array + count) : std::vector<T>();
}

// Feeds `samples` in blocks of `block` frames (0: all at once) and computes
// everything, with the command's arguments.
Outcome analyse(const std::vector<float>& samples, unsigned rate, int32_t length, int64_t block = 4096,
                float minimum = 60.0f, float maximum = 200.0f) {
    TrackAnalyzer analyzer(rate, length);
    const int64_t frames = static_cast<int64_t>(samples.size() / 2);
    // A block of 0 or less means one call with all frames.
    if (block <= 0) block = frames;
    // The last block is the remainder: 3 s at 44100 Hz is 132300 frames, which is 32 blocks of
    // 4096 and one of 1228.
    for (int64_t done = 0; done < frames; done += block) {
        const int64_t n = std::min(block, frames - done);
        // -1 leaves the declared length as it is. The test at 704 passes a new length in seconds
        // in this slot instead.
        analyzer.process(samples.data() + 2 * done, static_cast<int32_t>(n), -1);
    }
    // No known tempo and no hints (the zeros). The true flags ask for the optional results, so the
    // overview, the band waveforms and the key are all filled.
    analyzer.computeResults(minimum, maximum, 0.0f, 0.0f, true, 0.0f, true, true, true);
    Outcome o;
    o.peakDb = analyzer.peakDecibels;
    o.averageDb = analyzer.averageDecibels;
    o.loudDb = analyzer.loudPartsAverageDecibels;
    o.bpm = analyzer.tempoBpm;
    o.firstBeat = analyzer.firstBeatMs;
    o.key = analyzer.dominantKey;
    // One byte per point, so each per-point array below is waveformBytes long.
    o.points = analyzer.waveformBytes;
    o.overviewBytes = analyzer.overviewBytes;
    o.peak = copyOf(analyzer.takePeakWaveform(false), o.points);
    o.average = copyOf(analyzer.takeAverageWaveform(false), o.points);
    o.low = copyOf(analyzer.takeLowWaveform(false), o.points);
    o.mid = copyOf(analyzer.takeMidWaveform(false), o.points);
    o.high = copyOf(analyzer.takeHighWaveform(false), o.points);
    o.notes = copyOf(analyzer.takeNotes(false), o.points);
    o.overview = copyOf(analyzer.takeOverview(false), o.overviewBytes);
    return o;
}


// Each second of frames is split over 150 slots. 44100/150 is exactly 294. 11025/150 is 73.5, so
// 75 slots take 74 frames and 75 take 73, since 75·74 + 75·73 = 11025. pointsPerSecond is the rate
// over slot 0's frames, 11025/74 ≈ 148.99.
TEST(TrackAnalyzer, SlotsSpreadEachSecondOverOneHundredFiftyPoints) {
    struct Case {
        unsigned rate;
        int32_t first, last;  // frames of slots 0 and 149
        int32_t longSlots;    // slots holding the extra frame
        float pointsPerSecond;
    };
    for (const Case& c : {Case{44100, 294, 294, 0, 150.0f}, Case{48000, 320, 320, 0, 150.0f},
                          Case{11025, 74, 73, 75, 11025.0f / 74.0f}, Case{150, 1, 1, 0, 150.0f}}) {
        TrackAnalyzer analyzer(c.rate, 5);
        const auto& r = Access::record(analyzer);
        int64_t total = 0;
        int32_t longSlots = 0;
        for (int32_t slot = 0; slot < 150; ++slot) {
            total += r.clock.framesPerPoint[slot];
            // Counts the slots that are longer than slot 149, where the extra frames of an uneven
            // split show up.
            if (r.clock.framesPerPoint[slot] > r.clock.framesPerPoint[149]) ++longSlots;
        }
        EXPECT_EQ(total, c.rate) << c.rate;
        EXPECT_EQ(r.clock.framesPerPoint[0], c.first) << c.rate;
        EXPECT_EQ(r.clock.framesPerPoint[149], c.last) << c.rate;
        EXPECT_EQ(longSlots, c.longSlots) << c.rate;
        EXPECT_EQ(r.pointsPerSecond, c.pointsPerSecond) << c.rate;
        // The scales are compared with EXPECT_EQ as exact float expressions of the first and last
        // slot lengths. Any change to the arithmetic shows here.
        EXPECT_EQ(r.levelScale[0], 32767.0f / float(c.first)) << c.rate;
        EXPECT_EQ(r.averageScale[149], 1.0f / float(2 * c.last)) << c.rate;
        EXPECT_EQ(r.onsetScale[0], 1.0f / float(10 * c.first)) << c.rate;
    }
}

// A declared length of 10 gives room for 11 seconds. Of the 15 s fed, only 11·150 = 1650 points
// are kept, and the overview has one byte per second.
TEST(TrackAnalyzer, ArraysHoldTheDeclaredLengthPlusOneSecond) {
    const auto signal = qt::analysis_test::stereoNoise(44100 * 15, 0.5f, 1);
    for (bool overview : {true, false}) {
        TrackAnalyzer analyzer(44100, 10);
        analyzer.process(signal.data(), 44100 * 15, -1);
        analyzer.computeResults(60, 200, 0, 0, false, 0, overview, false, false);
        EXPECT_EQ(analyzer.waveformBytes, 1650);
        EXPECT_EQ(analyzer.overviewBytes, 11);
        EXPECT_EQ(analyzer.takeOverview(false) != nullptr, overview);
        EXPECT_EQ(analyzer.takeLowWaveform(false), nullptr);
    }
    TrackAnalyzer partly(44100, 10);
    partly.process(signal.data(), 44100 * 5, -1);
    partly.computeResults(60, 200, 0, 0, false, 0, true, false, false);
    const int8_t* overview = partly.takeOverview(false);
    ASSERT_NE(overview, nullptr);
    // waveformBytes counts the stored points (5 s, 750). The overview keeps its full 11 bytes, and
    // the seconds never reached hold -128.
    EXPECT_EQ(partly.waveformBytes, 750);
    for (int k = 0; k < 5; ++k) EXPECT_GE(overview[k], -3) << k;  // steady noise: near the loudest
    for (int k = 5; k < 11; ++k) EXPECT_EQ(overview[k], -128) << k;
}

TEST(TrackAnalyzer, KnownTempoAndTheBpmRange) {
    // A click every 0.48 s (125 BPM) from 100 ms on.
    const auto clicks = qt::analysis_test::clickTrack(44100 * 30, 21168, 4410);
    TrackAnalyzer known(44100, 30);
    known.process(clicks.data(), 44100 * 30, -1);
    known.computeResults(130.0f, 200.0f, 120.0f, 0.0f, true, 0.0f, false, false, false);
    EXPECT_EQ(known.tempoBpm, 120.0f);  // outside the range, not estimated
    // The beatgrid is built on 120 BPM: its start lies within the first bar of 120.
    EXPECT_GE(known.firstBeatMs, 0.0f);
    EXPECT_LT(known.firstBeatMs, 2000.0f);

    struct Range {
        float minimum, maximum;
        float expectedMinimum, expectedMaximum;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // bpmRange keeps the range within 10..500 and makes NaN or infinite ends into those limits. A
    // minimum above the maximum gets a maximum of minimum+10 (250→260, 300→310). A range of
    // 400..450 has its minimum moved down to 300, 150 below the maximum.
    for (const Range& c : {Range{60, 200, 60, 200}, Range{250, 100, 250, 260}, Range{5, 600, 10, 500},
                           Range{400, 450, 300, 450}, Range{nan, 200, 10, 200}, Range{60, nan, 60, 500},
                           Range{nan, nan, 10, 500}, Range{-inf, inf, 10, 500}, Range{300, 10, 300, 310}}) {
        float minimum = c.minimum, maximum = c.maximum;
        Quarrytone::track_detail::bpmRange(minimum, maximum);
        EXPECT_EQ(minimum, c.expectedMinimum) << c.minimum << ".." << c.maximum;
        EXPECT_EQ(maximum, c.expectedMaximum) << c.minimum << ".." << c.maximum;
    }
    // A NaN maximum becomes 500, and a NaN minimum becomes 10. The clicks still give 125 BPM.
    for (float minimum : {60.0f, nan}) {
        TrackAnalyzer analyzer(44100, 30);
        analyzer.process(clicks.data(), 44100 * 30, -1);
        analyzer.computeResults(minimum, nan, 0, 0, false, 0, false, false, false);
        EXPECT_EQ(analyzer.tempoBpm, 125.0f) << minimum;
    }

    // A known tempo of infinity is taken as it is; the beatgrid then has none.
    TrackAnalyzer infinite(44100, 30);
    infinite.process(clicks.data(), 44100 * 30, -1);
    infinite.computeResults(60, 200, std::numeric_limits<float>::infinity(), 0, true, 0, false, false, false);
    EXPECT_TRUE(std::isinf(infinite.tempoBpm));
    EXPECT_EQ(infinite.firstBeatMs, 0.0f);
}

TEST(TrackAnalyzer, FullScaleAndSilence) {
    std::vector<float> loud = qt::analysis_test::stereoSine(44100, 440, 0.5, 44100 * 3);
    // Index 1000 is the left sample of frame 500. 500/294 rounds down to 1, so point 1 must read
    // 255.
    loud[1000] = 1.0f;
    // Beyond full scale the peak still reads 0 dB and not more.
    loud[50001] = -1.5f;  // above full scale
    const Outcome full = analyse(loud, 44100, 3);
    EXPECT_EQ(full.peakDb, 0.0f);
    EXPECT_EQ(full.peak[1000 / 2 / 294], 255);

    const std::vector<float> zeros(2 * 44100 * 4, 0.0f);
    const Outcome silent = analyse(zeros, 44100, 4);
    for (float db : {silent.peakDb, silent.averageDb, silent.loudDb}) {
        EXPECT_TRUE(std::isinf(db) && db < 0) << db;
    }
    // 4 s at 150 points a second.
    EXPECT_EQ(silent.points, 600);
    for (int32_t j = 0; j < silent.points; ++j) {
        ASSERT_EQ(silent.peak[j], 0) << j;
        ASSERT_EQ(silent.average[j], 0) << j;
        ASSERT_EQ(silent.low[j], 0) << j;
        ASSERT_EQ(silent.notes[j], 0xCC) << j;
    }
    EXPECT_EQ(silent.firstBeat, 0.0f);
    EXPECT_EQ(silent.bpm, 0.0f);
    for (int8_t second : silent.overview) EXPECT_EQ(second, -128);

    // 10921 gives 32763, three times it, while 10922 and above give the ceiling 32767.
    EXPECT_EQ(Quarrytone::track_detail::burstHighLevel(10921), 32763);
    EXPECT_EQ(Quarrytone::track_detail::burstHighLevel(10922), 32767);
    EXPECT_EQ(Quarrytone::track_detail::burstHighLevel(65535), 32767);
    // The magnitude of -2 is scaled by 32767/294 ≈ 111.45, giving 222.9, which comes out as 222. A
    // huge level saturates at 65535, and NaN gives 0.
    EXPECT_EQ(Quarrytone::track_detail::bandLevel(-2.0f, 32767.0f / 294.0f), 222);
    EXPECT_EQ(Quarrytone::track_detail::bandLevel(1e30f, 1.0f), 65535);
    EXPECT_EQ(Quarrytone::track_detail::bandLevel(std::nanf(""), 1.0f), 0);
}

// The second computeResults has other ranges, a known tempo and a hint, yet every value stays as
// it was and the same waveform pointer is returned.
TEST(TrackAnalyzer, ResultsAreComputedOnceAndOwnedUntilTaken) {
    const auto clicks = qt::analysis_test::clickTrack(44100 * 20, 22050, 0);
    TrackAnalyzer analyzer(44100, 20);
    analyzer.process(clicks.data(), 44100 * 20, -1);
    analyzer.computeResults(60, 200, 0, 0, true, 0, true, true, false);
    EXPECT_EQ(analyzer.dominantKey, -1);
    const float bpm = analyzer.tempoBpm, peak = analyzer.peakDecibels, beat = analyzer.firstBeatMs;
    uint8_t* waveform = analyzer.takePeakWaveform(false);
    analyzer.computeResults(100, 110, 77, 0, true, 500, true, true, true);
    EXPECT_EQ(analyzer.tempoBpm, bpm);
    EXPECT_EQ(analyzer.peakDecibels, peak);
    EXPECT_EQ(analyzer.firstBeatMs, beat);
    EXPECT_EQ(analyzer.dominantKey, -1);
    EXPECT_EQ(analyzer.takePeakWaveform(false), waveform);

    using Take = uint8_t* (TrackAnalyzer::*)(bool);
    // Each take follows the same ownership steps: take(false) repeats the kept pointer, take(true)
    // hands it over once, and every later take returns null.
    for (Take take : {&TrackAnalyzer::takePeakWaveform, &TrackAnalyzer::takeAverageWaveform,
                      &TrackAnalyzer::takeLowWaveform, &TrackAnalyzer::takeMidWaveform,
                      &TrackAnalyzer::takeHighWaveform, &TrackAnalyzer::takeNotes}) {
        uint8_t* kept = (analyzer.*take)(false);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ((analyzer.*take)(false), kept);
        uint8_t* taken = (analyzer.*take)(true);
        EXPECT_EQ(taken, kept);
        EXPECT_EQ((analyzer.*take)(true), nullptr);
        EXPECT_EQ((analyzer.*take)(false), nullptr);
        std::free(taken);  // the caller's now, freed with the kit's aligned free
    }
    int8_t* overview = analyzer.takeOverview(true);
    ASSERT_NE(overview, nullptr);
    EXPECT_EQ(analyzer.takeOverview(false), nullptr);
    std::free(overview);

    // Frames after computeResults are not analysed (the notes are the caller's).
    const int32_t points = analyzer.waveformBytes;
    analyzer.process(clicks.data(), 44100, 30);
    EXPECT_EQ(Access::record(analyzer).pointCount, points);
    EXPECT_EQ(Access::record(analyzer).lengthSeconds, 20);

    // Before computeResults nothing can be taken.
    TrackAnalyzer fresh(44100, 1);
    EXPECT_EQ(fresh.takeNotes(false), nullptr);
    EXPECT_EQ(fresh.takeOverview(false), nullptr);
}

// Writes the frames as raw float32 and runs the reference script on them. The peak bytes must
// match the script's output exactly; the average bytes may be off by one, and the number that are
// off is recorded as a property.
TEST(TrackAnalyzer, LevelsMatchTheirDefinitionsComputedByNumpy) {
    const auto pcm = qt::analysis_test::music("drums:bpm=120,seconds=12,chords=3,floor=1");
    // The test passes without checking anything when the generator returns no frames.
    if (pcm.frames == 0) return;
    const auto dir = qt::test::scratchDir();
    {
        std::ofstream out(dir / "frames.f32", std::ios::binary);
        out.write(reinterpret_cast<const char*>(pcm.samples.data()), std::streamsize(pcm.samples.size() * 4));
    }
    const auto script = qt::test::sourceDir() / "tests/kit/analysis/analysis_reference.py";
    std::string output;
    ASSERT_EQ(qt::test::runCommand("/usr/bin/python3 '" + script.string() + "' '" + (dir / "frames.f32").string() +
                                       "' 44100 '" + dir.string() + "'",
                                   &output, true),
              0)
        << output;
    auto readAll = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    const auto peak = readAll("peak.u8");
    const auto average = readAll("average.u8");
    const auto overviewBytes = readAll("overview.f64");
    std::vector<double> overview(overviewBytes.size() / 8);
    std::memcpy(overview.data(), overviewBytes.data(), overviewBytes.size());

    const Outcome o = analyse(pcm.samples, 44100, 12);
    ASSERT_EQ(size_t(o.points), peak.size());
    int averageOff = 0;
    for (int32_t j = 0; j < o.points; ++j) {
        ASSERT_EQ(o.peak[j], uint8_t(peak[j])) << "point " << j;
        EXPECT_NEAR(o.average[j], uint8_t(average[j]), 1) << "point " << j;
        averageOff += o.average[j] != uint8_t(average[j]);
    }
    RecordProperty("averageBytesOffByOne", averageOff);
    ASSERT_EQ(overview.size(), 12u);
    // Converting to int8 truncates toward zero. A reference value within 1e-4 of a whole number
    // could fall on either side of it, so such seconds are skipped.
    for (size_t k = 0; k < overview.size(); ++k) {
        if (std::fabs(overview[k] - std::round(overview[k])) < 1e-4) continue;
        EXPECT_EQ(o.overview[k], static_cast<int8_t>(overview[k])) << "second " << k << ": " << overview[k];
    }
    // A 12 s length gives 13 overview bytes.
    EXPECT_EQ(o.overview[12], -128);  // the capacity's last second was never reached
}

TEST(TrackAnalyzer, NotesOfAChordUnderAChord) {
    // C3 E3 G3 in the bass octave, A4 C5 E5 above: bass C (0), mid A minor's A (9).
    std::vector<float> chord(2 * 44100 * 3, 0.0f);
    qt::analysis_test::addSines(chord, 44100, {130.81, 164.81, 196.0}, 0.08);
    qt::analysis_test::addSines(chord, 44100, {440.0, 523.25, 659.26}, 0.08);
    const Outcome o = analyse(chord, 44100, 3);
    int settled = 0;
    // Starts at point 150, which skips the first second.
    for (int32_t j = 150; j < o.points; ++j) settled += o.notes[j] == 0x09;
    EXPECT_EQ(settled, o.points - 150) << "the second and third seconds";
}

TEST(TrackAnalyzer, SilenceHasNoKeyAndAnySoundKeepsTheVote) {
    // Without any energy in the note bands the chroma is empty, and the vote
    // over it would give A major (0); everything else keeps the vote, which is
    // checked against the vote over the analyzer's own chroma.
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool keyed;
    };
    std::vector<float> click(2 * 44100 * 4, 0.0f);
    // 1/32768 is one step of 16-bit audio.
    click[2 * 44100] = 1.0f / 32768.0f;  // one sample of one step, in silence
    const Case cases[] = {
        {"digital silence", std::vector<float>(2 * 44100 * 4, 0.0f), false},
        {"white noise", qt::analysis_test::stereoNoise(44100 * 4, 0.5f, 9), true},
        {"a 440 Hz sine", qt::analysis_test::stereoSine(44100, 440.0, 0.5, 44100 * 4), true},
        {"one quiet sample", click, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackAnalyzer analyzer(44100, 4);
        analyzer.process(c.samples.data(), static_cast<int32_t>(c.samples.size() / 2), -1);
        analyzer.computeResults(60, 200, 0, 0, false, 0, false, false, true);
        float chroma[12];
        // The vote is recomputed here from the analyzer's own chroma, so the key has to agree with
        // it exactly.
        std::memcpy(chroma, Access::record(analyzer).notesChroma, sizeof chroma);
        uint8_t votes[24];
        const int32_t voted = Quarrytone::voteKey(chroma, votes);
        if (c.keyed) {
            EXPECT_GE(analyzer.dominantKey, 0);
            EXPECT_EQ(analyzer.dominantKey, voted);
        } else {
            EXPECT_EQ(analyzer.dominantKey, -1);
            EXPECT_EQ(voted, 0);
        }
    }
}

TEST(TrackAnalyzer, BlockSizesGiveTheSameAnalysis) {
    const auto pcm = qt::analysis_test::music("drums:bpm=125,seconds=20,chords=17,floor=1,offset=120");
    if (pcm.frames == 0) return;
    const Outcome whole = analyse(pcm.samples, 44100, 20, 0);
    EXPECT_EQ(whole.bpm, 125.0f);
    // At 44100 Hz a point holds 294 frames. Blocks of 293 and 1 cross point boundaries mid-block,
    // and 294 lines up with them. Everything but the two averaged decibel values must match
    // exactly.
    for (int64_t block : {1, 293, 294, 4096}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        const Outcome o = analyse(pcm.samples, 44100, 20, block);
        EXPECT_EQ(o.peak, whole.peak);
        EXPECT_EQ(o.notes, whole.notes);
        EXPECT_EQ(o.bpm, whole.bpm);
        EXPECT_EQ(o.firstBeat, whole.firstBeat);
        EXPECT_EQ(o.key, whole.key);
        EXPECT_EQ(o.peakDb, whole.peakDb);
        EXPECT_NEAR(o.averageDb, whole.averageDb, 1e-4);
        EXPECT_NEAR(o.loudDb, whole.loudDb, 1e-4);
    }
}

TEST(TrackAnalyzer, LengthsRatesAndSamplesOutsideTheContract) {
    const auto noise = qt::analysis_test::stereoNoise(44100 * 60, 0.5f, 3);

    // A shorter length never takes the capacity below what is stored.
    TrackAnalyzer analyzer(44100, 100);
    Quarrytone::WaveformBuilder builder(44100, 100);
    // The builder is fed the same calls and has to agree on the stored point count.
    analyzer.process(noise.data(), 44100 * 50, -1);
    builder.process(noise.data(), 44100 * 50, -1);
    // The lengths 10 and then 20 are below the 50 s stored. The capacity stays at those 50 s (7500
    // points), so the next 10 s find no room.
    analyzer.process(nullptr, 0, 10);
    builder.process(nullptr, 0, 10);
    analyzer.process(nullptr, 0, 20);
    builder.process(nullptr, 0, 20);
    analyzer.process(noise.data() + 2 * 44100 * 50, 44100 * 10, -1);
    builder.process(noise.data() + 2 * 44100 * 50, 44100 * 10, -1);
    analyzer.computeResults(60, 200, 0, 0, true, 0, true, true, true);
    EXPECT_EQ(analyzer.waveformBytes, 7500);
    EXPECT_EQ(analyzer.overviewBytes, 50);
    EXPECT_EQ(builder.makeWaveform(), 7500);
    // Raised past what is stored, it grows and keeps every point.
    TrackAnalyzer grown(44100, 10);
    grown.process(noise.data(), 44100 * 11, -1);
    grown.process(noise.data() + 2 * 44100 * 11, 44100 * 30, 40);
    grown.computeResults(60, 200, 0, 0, false, 0, true, false, false);
    EXPECT_EQ(grown.waveformBytes, 41 * 150);
    EXPECT_EQ(grown.overviewBytes, 41);

    // Rates below 150 Hz analyse nothing; 150 Hz gives one frame per point.
    for (unsigned rate : {0u, 1u, 149u, 150u}) {
        TrackAnalyzer low(rate, 2);
        low.process(noise.data(), 1000, -1);
        low.computeResults(60, 200, 0, 0, true, 0, true, true, true);
        EXPECT_EQ(low.waveformBytes, rate == 150 ? 450 : 0) << rate;
        EXPECT_EQ(low.overviewBytes, 3) << rate;
        if (rate < 150) {
            EXPECT_EQ(low.tempoBpm, 0.0f) << rate;
        }
    }

    // A negative length counts as 0; the largest capacity keeps 150 x seconds in int32.
    TrackAnalyzer negative(44100, -5);
    negative.process(noise.data(), 44100 * 3, -1);
    negative.computeResults(60, 200, 0, 0, false, 0, true, false, false);
    EXPECT_EQ(negative.waveformBytes, 150);
    EXPECT_EQ(negative.overviewBytes, 1);
    EXPECT_EQ(Quarrytone::capacitySecondsFor(-5), 1);
    // 150 × 14316557 = 2147483550, just under INT32_MAX = 2147483647.
    EXPECT_EQ(Quarrytone::capacitySecondsFor(INT_MAX), 14316557);
    EXPECT_LE(int64_t(150) * Quarrytone::capacitySecondsFor(INT_MAX), INT32_MAX);
    // 7500 points is exactly 50 s, and one point more needs a 51st second.
    EXPECT_EQ(Quarrytone::changedCapacitySeconds(10, 7500), 50);
    EXPECT_EQ(Quarrytone::changedCapacitySeconds(10, 7501), 51);

    // Samples that are not finite count as 0; huge ones saturate the levels.
    std::vector<float> bad = qt::analysis_test::stereoNoise(44100 * 4, 0.5f, 8);
    std::vector<float> clean = bad;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Each pass puts an infinity or a NaN in a left sample and -inf in the right one. `clean` has
    // zeros at those places, and the results must match it.
    for (size_t i = 1000; i < bad.size(); i += 40000) {
        bad[i] = (i / 40000) % 2 ? nan : inf;
        bad[i + 1] = -inf;
        clean[i] = clean[i + 1] = 0.0f;
    }
    const Outcome a = analyse(bad, 44100, 4), b = analyse(clean, 44100, 4);
    EXPECT_EQ(a.peak, b.peak);
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.peakDb, b.peakDb);
    EXPECT_EQ(a.averageDb, b.averageDb);
    std::vector<float> huge = bad;
    // One sample of 1e30 every 30011 is enough to push the peak to 0 dB.
    for (size_t i = 5000; i < huge.size(); i += 30011) huge[i] = 1e30f;
    const Outcome h = analyse(huge, 44100, 4);
    EXPECT_EQ(h.peakDb, 0.0f);
    EXPECT_EQ(h.points, 600);
    for (uint8_t level : h.high) EXPECT_LE(level, 255);

    // NaN and infinite hints are no hints.
    for (float hint : {nan, inf, -inf, -100.0f, 1e12f}) {
        TrackAnalyzer hinted(44100, 4);
        hinted.process(clean.data(), 44100 * 4, -1);
        hinted.computeResults(60, 200, 0, hint, true, hint, false, false, false);
        EXPECT_FALSE(std::isnan(hinted.tempoBpm)) << hint;
        EXPECT_FALSE(std::isnan(hinted.firstBeatMs)) << hint;
    }
}

TEST(TrackAnalyzer, ProcessAllocatesNothingWithinItsLength) {
    const auto noise = qt::analysis_test::stereoNoise(44100 * 2, 0.5f, 4);
    TrackAnalyzer analyzer(44100, 5);
    // Counts allocations made from here on. 88200 frames is 172 blocks of 512 and one of 136, all
    // within the 5 s length.
    qt::test::AllocationScope scope;
    for (int64_t done = 0; done < 44100 * 2; done += 512)
        analyzer.process(noise.data() + 2 * done, int32_t(std::min<int64_t>(512, 44100 * 2 - done)), -1);
    analyzer.process(noise.data(), 100, 5);  // the same length: nothing to do
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
