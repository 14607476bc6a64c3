// VocalPitchCorrector: the target-note choice (scales, ties, hold, octave
// folding), the settings step (presets, clamps, write-backs, sample-rate
// changes), mono/stereo/in-place equivalences, bad input, no allocation, and the
// pitch accuracy on a sung-like tone measured independently in double precision.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "kit/vocal/VocalPitchCorrector.h"
#include "support/AllocationCounter.h"
#include "tests/kit/vocal/VocalPitchCorrectorTestAccess.h"

namespace Quarrytone {
namespace {

using Access = VocalPitchCorrectorTestAccess;
constexpr double kPi = 3.14159265358979323846;

// Applies the settings without audio.
void applySettings(VocalPitchCorrector& c) { c.process(nullptr, nullptr, false, 0); }

// The note the corrector targets for a locked tracker note `note`, with the hold
// out of the way (a previous target far away, no smoothing history).
float targetFor(VocalPitchCorrector& c, float note) {
    auto& s = Access::state(c);
    // A previous target of -100 is far from every tested note, so the hold can never keep it and
    // the choice depends on the scale alone.
    s.previousTarget = -100.0f;
    s.slowNote = 0.0f;
    s.smoothedNote = 0.0f;
    // chooseFromPitch reads the tracker's locked note, and it writes the chosen target into
    // previousTarget, which is where the result is read back.
    Access::setPitch(c, note, true);
    Access::chooseFromPitch(c);
    return s.previousTarget;
}

// Expected target: the rounded note when it is enabled, else the nearest enabled
// note, a tie going to the lower one.
int expectedTarget(double s, const std::set<int>& classes) {
    // Halves round up: 61.5 gives 62.
    const int e = int(std::floor(s + 0.5));
    // C++ `%` keeps the sign of a negative operand, so -1 % 12 is -1; adding 12 and taking % 12
    // again maps it to 11.
    if (classes.count(((e % 12) + 12) % 12)) return e;
    int best = 0;
    double bestDistance = 1e9;
    // Candidates run in ascending order, one octave either way of the rounded note.
    for (int g = e - 12; g <= e + 12; g++) {
        if (!classes.count(((g % 12) + 12) % 12)) continue;
        const double d = std::fabs(s - g);
        // The strict comparison keeps the first, lower note when two are equally near: for 61.0 in
        // C major, 60 and 62 are both 1.0 away and 60 is kept.
        if (d < bestDistance) {
            best = g;
            bestDistance = d;
        }
    }
    return best;
}

TEST(VocalPitchCorrectorNotes, EveryScaleGoesToTheNearestEnabledNote) {
    // Enabled note classes (C = 0) of scales 1..12, as named per tonic.
    const std::vector<std::set<int>> scales = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},  // 0 chromatic
        {0, 2, 4, 5, 7, 9, 11},                  // C
        {0, 1, 3, 5, 6, 8, 10},                  // C#
        {1, 2, 4, 6, 7, 9, 11},                  // D
        {0, 2, 3, 5, 7, 8, 10},                  // D#
        {1, 3, 4, 6, 8, 9, 11},                  // E
        {0, 2, 4, 5, 7, 9, 10},                  // F
        {1, 3, 5, 6, 8, 10, 11},                 // F#
        {0, 2, 4, 6, 7, 9, 11},                  // G
        {0, 1, 3, 5, 7, 8, 10},                  // G#
        {1, 2, 4, 6, 8, 9, 11},                  // A
        {0, 2, 3, 5, 7, 9, 10},                  // A#
        {1, 3, 4, 6, 8, 10, 11},                 // B
        {0, 4, 7, 10},                           // 13: custom C E G A#
    };
    // Scales 0..13 are tested, with index 13 picking the custom set in the table's last entry.
    for (int scale = 0; scale <= 13; scale++) {
        VocalPitchCorrector c;
        c.scale = scale;
        // Notes are written 24 semitones up to exercise mod-12 storage; they are set on every
        // corrector, yet the expected values for scales 0..12 ignore them, so those scales must
        // not read the custom mask.
        for (int note : scales[13]) c.setCustomNote(uint8_t(note + 24), true);  // mod 12
        applySettings(c);
        // One octave from middle C, and one below note 0, where the note classes
        // of negative notes must still wrap to 0..11.
        for (double base : {60.0, -12.0}) {
            // 120 steps of 0.1 cover one full octave, so every note class and every point between
            // two classes is reached.
            for (int k = 0; k < 120; k++) {
                // `s` is a float and is passed as such to both sides, so the corrector and
                // expectedTarget see exactly the same value.
                const float s = float(base + k * 0.1);
                EXPECT_EQ(targetFor(c, s), float(expectedTarget(s, scales[size_t(scale)])))
                    << "scale " << scale << " note " << s;
            }
        }
    }
}

TEST(VocalPitchCorrectorNotes, TiesGoDownEmptyMaskAndUnknownScales) {
    VocalPitchCorrector c;
    c.scale = 1;
    applySettings(c);
    // 61.0 is exactly one semitone from both neighbours, so this checks the tie rule.
    EXPECT_EQ(targetFor(c, 61.0f), 60.0f);  // C# in C major: C and D equally near
    EXPECT_EQ(targetFor(c, 61.01f), 62.0f);

    VocalPitchCorrector empty;
    empty.scale = 13;  // no custom note set: the nearest semitone
    applySettings(empty);
    // A scale with no enabled note falls back to rounding: 61.4 gives 61 and 66.6 gives 67.
    EXPECT_EQ(targetFor(empty, 61.4f), 61.0f);
    EXPECT_EQ(targetFor(empty, 66.6f), 67.0f);

    // Values below 0 or above 13 act like the chromatic scale, so the target is the rounded note.
    for (int scale : {-1, 14, 1000}) {
        VocalPitchCorrector odd;
        odd.scale = scale;
        applySettings(odd);
        EXPECT_EQ(odd.scale, scale);  // the field keeps the written value
        for (float note : {61.0f, 61.4f, 63.6f, 70.2f}) EXPECT_EQ(targetFor(odd, note), std::floor(note + 0.5f));
    }

    // Custom notes are read and written mod 12.
    VocalPitchCorrector custom;
    // 14 mod 12 is 2, and so is 26, so one write shows up under both numbers.
    custom.setCustomNote(14, true);
    EXPECT_TRUE(custom.getCustomNote(2));
    EXPECT_TRUE(custom.getCustomNote(26));
    EXPECT_FALSE(custom.getCustomNote(3));
    // reset clears the custom notes as well.
    custom.reset();
    EXPECT_FALSE(custom.getCustomNote(2));
}

TEST(VocalPitchCorrectorNotes, DefaultHoldTakesANewNoteOnlyFromOneAndThreeQuarterSemitones) {
    // With the default hold of 0.75, 58.74 is 1.74 from the target 57 and keeps it; 58.76 moves,
    // and rounds to 59, not 58.
    for (float away : {1.74f, 1.76f}) {
        VocalPitchCorrector c;
        applySettings(c);  // hold preset 1: 0.75
        auto& s = Access::state(c);
        s.previousTarget = 57.0f;
        s.slowNote = 57.0f + away;  // already there: the slow note does not move
        // A zero smoothedNote leaves no smoothing history to pull the choice.
        s.smoothedNote = 0.0f;
        Access::setPitch(c, 57.0f + away, true);
        Access::chooseFromPitch(c);
        EXPECT_EQ(s.previousTarget, away < 1.75f ? 57.0f : 59.0f) << away;
    }
    // A small step within the hold keeps the target while the slow note creeps.
    VocalPitchCorrector c;
    applySettings(c);
    auto& s = Access::state(c);
    s.previousTarget = 57.0f;
    s.slowNote = 57.0f;
    // A 0.7 step stays inside the hold, so the target stays at 57.
    Access::setPitch(c, 57.7f, true);
    Access::chooseFromPitch(c);
    EXPECT_EQ(s.previousTarget, 57.0f);
    // The slow note moves a fifth of the gap per call: 57 + 0.2 × 0.7 = 57.14.
    EXPECT_FLOAT_EQ(s.slowNote, 57.0f + 0.2f * 0.7f);
}

TEST(VocalPitchCorrectorNotes, OctaveJumpsFoldUntilTheFiftieth) {
    VocalPitchCorrector c;
    applySettings(c);
    PitchTracker& t = Access::tracker(c);
    // The first locked note, 57, becomes the reference for octave jumps.
    Access::setPitch(c, 57.0f, true);
    Access::chooseFromPitch(c);
    for (int jump = 1; jump <= 50; jump++) {
        // 69 is exactly 12 above 57, and 440 Hz is twice 220 Hz.
        t.pitchNote = 69.0f;  // an octave above the previous note
        t.pitchHz = 440.0f;
        Access::chooseFromPitch(c);
        if (jump < 50) {
            // Jumps 1..49 are folded back down an octave, in both note and Hz.
            ASSERT_EQ(t.pitchNote, 57.0f) << jump;
            ASSERT_EQ(t.pitchHz, 220.0f) << jump;
        } else {
            // The fiftieth jump in a row is accepted as the new note.
            EXPECT_EQ(t.pitchNote, 69.0f);
            EXPECT_EQ(t.pitchHz, 440.0f);
        }
    }
    // Any other step resets the count; a downward jump folds up.
    t.pitchNote = 69.3f;
    Access::chooseFromPitch(c);
    EXPECT_EQ(Access::state(c).octaveFoldCount, 0);
    // 57.3 is an octave below 69.3, so it is folded up: the note gains 12 and 225 Hz doubles to
    // 450 Hz.
    t.pitchNote = 57.3f;
    t.pitchHz = 225.0f;
    Access::chooseFromPitch(c);
    // Float equality with tolerance, since 57.3 + 12 need not give the same float as the literal
    // 69.3.
    EXPECT_FLOAT_EQ(t.pitchNote, 69.3f);
    EXPECT_EQ(t.pitchHz, 450.0f);
    EXPECT_EQ(Access::state(c).octaveFoldCount, 1);
}

TEST(VocalPitchCorrectorNotes, UnlockedResynthesisesAtTheDetectedPeriod) {
    struct Case {
        float before, after;
    };
    // Periods from 128 to 400 survive; 90, 401 and NaN fall outside that range and are replaced by
    // 256.
    for (const Case& c : {Case{300.0f, 300.0f}, Case{128.0f, 128.0f}, Case{400.0f, 400.0f}, Case{90.0f, 256.0f},
                          Case{401.0f, 256.0f}, Case{NAN, 256.0f}}) {
        VocalPitchCorrector corrector;
        applySettings(corrector);
        auto& s = Access::state(corrector);
        s.detectedPeriod = c.before;
        // The non-default outputPeriod and correction make it visible that both get overwritten.
        s.outputPeriod = 77.0f;
        s.correction = 0.8f;
        s.smoothedNote = 57.0f;
        s.slowNote = 57.0f;
        s.previousTarget = 57.0f;
        // An unlocked pitch clears the correction and the note history, copies the detected period
        // to the output period, and keeps previousTarget.
        Access::setPitch(corrector, 60.0f, false);
        Access::chooseFromPitch(corrector);
        EXPECT_EQ(s.detectedPeriod, c.after) << c.before;
        EXPECT_EQ(s.outputPeriod, c.after);
        EXPECT_EQ(s.correction, 0.0f);
        EXPECT_EQ(s.smoothedNote, 0.0f);
        EXPECT_EQ(s.slowNote, 0.0f);
        EXPECT_EQ(s.previousTarget, 57.0f);
    }
}

TEST(VocalPitchCorrectorNotes, LockedPeriodsFollowTheCorrection) {
    VocalPitchCorrector c;
    // The default speed preset 2 has coefficient 1.0, so the whole 0.3-semitone correction applies
    // in one call.
    applySettings(c);  // instant correction at 48 kHz
    auto& s = Access::state(c);
    Access::setPitch(c, 57.3f, true);  // 30 cents sharp of A3
    Access::chooseFromPitch(c);
    EXPECT_EQ(s.previousTarget, 57.0f);
    EXPECT_NEAR(s.correction, 0.3f, 1e-5);
    // The detected period is the rate divided by the Hz of note 57.3: about 48000 / 216.3 ≈ 221.9
    // samples.
    EXPECT_NEAR(s.detectedPeriod, 48000.0 / (440.0 * std::exp2((57.3 - 69.0) / 12.0)), 1e-3);
    // The output period is that of the target A3: 48000 / 220 ≈ 218.18 samples.
    EXPECT_NEAR(s.outputPeriod, 48000.0 / 220.0, 1e-3);
    EXPECT_TRUE(Access::chooseTargetNote(c) == false);  // no block analysed
}

TEST(VocalPitchCorrectorSettings, PresetsAt48k) {
    struct Speed {
        int32_t preset;
        float coefficient;
    };
    // Presets 0 and 1 give the smaller coefficients; 2 and any value outside 0..2 give 1.0, and
    // the field keeps the written value.
    for (const Speed& sp : {Speed{0, 0.081395f}, Speed{1, 0.136469f}, Speed{2, 1.0f}, Speed{7, 1.0f}, Speed{-3, 1.0f}}) {
        VocalPitchCorrector c;
        c.speedPreset = sp.preset;
        applySettings(c);
        EXPECT_NEAR(Access::state(c).speedCoefficient, sp.coefficient, 2e-6) << sp.preset;
        EXPECT_EQ(c.speedPreset, sp.preset);
    }
    struct Hold {
        int32_t preset;
        float hold;
    };
    for (const Hold& h : {Hold{0, 0.55f}, Hold{1, 0.75f}, Hold{2, 1.2f}, Hold{3, 0.55f}}) {
        VocalPitchCorrector c;
        // Before the first call, hold is 0.7, which matches no preset.
        EXPECT_EQ(Access::state(c).hold, 0.7f);  // until the first call
        c.holdPreset = h.preset;
        applySettings(c);
        EXPECT_EQ(Access::state(c).hold, h.hold) << h.preset;
    }
    struct Range {
        int32_t preset;
        float low, high;
        int32_t minLag, maxLag;
    };
    // Preset 9 falls back to preset 0. The expected lags match 24000 / Hz, truncated and capped at
    // 503: 24000 / 350 = 68.6 gives 68, and 24000 / 40 = 600 gives 503.
    for (const Range& r : {Range{0, 40, 3000, 8, 503}, Range{1, 40, 350, 68, 503}, Range{2, 100, 600, 40, 240},
                           Range{3, 150, 1400, 17, 160}, Range{4, 200, 3000, 8, 120}, Range{9, 40, 3000, 8, 503}}) {
        VocalPitchCorrector c;
        // Applying range 2 first means each case shows a change away from a non-default range, not
        // just the constructor's values.
        c.rangePreset = 2;
        applySettings(c);
        c.rangePreset = r.preset;
        applySettings(c);
        auto& s = Access::state(c);
        EXPECT_EQ(s.rangeLowHz, r.low) << r.preset;
        EXPECT_EQ(s.rangeHighHz, r.high) << r.preset;
        EXPECT_EQ(Access::tracker(c).minLag(), r.minLag) << r.preset;
        EXPECT_EQ(Access::tracker(c).maxLag(), r.maxLag) << r.preset;
        EXPECT_EQ(c.rangePreset, r.preset);
    }
}

TEST(VocalPitchCorrectorSettings, TuningReferenceIsClampedAndWrittenBack) {
    struct Case {
        float written, kept;
    };
    // The reference is clamped to 410..470 Hz, NaN becomes 440, and the result is written back to
    // the field.
    for (const Case& t : {Case{400.0f, 410.0f}, Case{470.5f, 470.0f}, Case{NAN, 440.0f}, Case{INFINITY, 470.0f},
                          Case{-INFINITY, 410.0f}, Case{442.0f, 442.0f}}) {
        VocalPitchCorrector c;
        c.tuningReferenceHz = t.written;
        applySettings(c);
        EXPECT_EQ(float(c.tuningReferenceHz), t.kept) << t.written;
        // The offset is in semitones: 442 Hz gives 12 × log2(442 / 440) ≈ 0.0785.
        EXPECT_NEAR(Access::state(c).tuningOffset, 12.0 * std::log2(t.kept / 440.0), 1e-6);
    }
    // The grid moves with the reference: a 221.0 Hz voice is on A3 at A = 442.
    VocalPitchCorrector c;
    c.tuningReferenceHz = 442.0f;
    applySettings(c);
    // 221 Hz is an octave below 442 Hz, so it sits 0.0785 above note 57 on the 440 grid, which
    // lands exactly on A3 of the shifted grid.
    Access::setPitch(c, float(69.0 + 12.0 * std::log2(221.0 / 440.0)), true);
    Access::chooseFromPitch(c);
    EXPECT_EQ(Access::state(c).previousTarget, 57.0f);
    // With no correction left, the output period is 48000 / 221 ≈ 217.19 samples.
    EXPECT_NEAR(Access::state(c).outputPeriod, 48000.0 / 221.0, 2e-3);
}

TEST(VocalPitchCorrectorSettings, SampleRateIsClampedOnceAndAChangeKeepsTheNoteChoice) {
    // Every value below 8000 Hz, including 0, is raised to 8000.
    for (uint32_t written : {4000u, 0u, 1u}) {
        VocalPitchCorrector c;
        std::vector<float> block(128, 0.1f);
        c.sampleRate = written;
        c.process(block.data(), block.data(), false, 128);
        EXPECT_EQ(uint32_t(c.sampleRate), 8000u);
        EXPECT_EQ(Access::tracker(c).sampleRate(), 8000.0f);
        // The node writes the raw rate before every call: one change, not one per call.
        for (int i = 0; i < 5; i++) {
            c.sampleRate = written;
            c.process(block.data(), block.data(), false, 128);
        }
        // 768 is six blocks of 128 with no reset between them, so writing the same out-of-range
        // value again after the first clamp is not taken as a new rate.
        EXPECT_EQ(Access::state(c).ringWritePosition, 6 * 128);
    }
    VocalPitchCorrector high;
    // The largest uint32 value is clamped down to 384000.
    high.sampleRate = 4294967295u;
    applySettings(high);
    EXPECT_EQ(uint32_t(high.sampleRate), 384000u);

    VocalPitchCorrector c;
    std::vector<float> block(256, 0.25f);
    c.process(block.data(), block.data(), false, 256);
    auto& s = Access::state(c);
    s.previousTarget = 57.0f;
    s.correction = 0.25f;
    s.detectedPeriod = 210.0f;
    // A real rate change keeps the note choice (target, correction and detected period) but clears
    // the ring buffer, the grain timer and the grains, and passes the new rate to the tracker.
    c.sampleRate = 44100;
    applySettings(c);
    EXPECT_EQ(s.previousTarget, 57.0f);
    EXPECT_EQ(s.correction, 0.25f);
    EXPECT_EQ(s.detectedPeriod, 210.0f);
    EXPECT_EQ(s.ringWritePosition, 0);
    // Index 10 is a ring slot inside the 256 samples already written, so a zero there shows the
    // ring was cleared.
    EXPECT_EQ(s.ringLeft[10], 0.0f);
    EXPECT_EQ(s.timeToNextGrain, 0.0f);
    for (const GrainResynth& g : s.grains) EXPECT_EQ(g.active, 0);
    EXPECT_EQ(Access::tracker(c).sampleRate(), 44100.0f);
    // A zero tolerance makes this an exact check of coefficient 1.0 for speed preset 2 at the new
    // rate.
    EXPECT_NEAR(s.speedCoefficient, 1.0f, 0.0f);
}

TEST(VocalPitchCorrectorSettings, ResetRestoresPresetsButNotTuningOrRate) {
    VocalPitchCorrector c;
    c.scale = 5;
    c.rangePreset = 3;
    c.speedPreset = 0;
    c.holdPreset = 2;
    c.tuningReferenceHz = 450.0f;
    c.sampleRate = 44100;
    std::vector<float> block(128, 0.1f);
    c.process(block.data(), block.data(), false, 128);
    // reset returns the four presets to their constructor values; tuningReferenceHz and sampleRate
    // are left as written.
    c.reset();
    EXPECT_EQ(c.scale, 0);
    EXPECT_EQ(c.rangePreset, 0);
    EXPECT_EQ(c.speedPreset, 2);
    EXPECT_EQ(c.holdPreset, 1);
    EXPECT_EQ(float(c.tuningReferenceHz), 450.0f);
    EXPECT_EQ(uint32_t(c.sampleRate), 44100u);
    auto& s = Access::state(c);
    // The internal rate copy, periods, hold and ring position go back to the values a fresh
    // corrector has.
    EXPECT_EQ(s.sampleRateCopy, 0u);
    EXPECT_EQ(s.detectedPeriod, 100.0f);
    EXPECT_EQ(s.outputPeriod, 100.0f);
    EXPECT_EQ(s.hold, 0.7f);
    EXPECT_EQ(s.ringWritePosition, 0);
}

// ---- Audio paths ------------------------------------------------------------------------

// A voice-like test tone: `harmonics` partials of f0 weighted by formants.
std::vector<double> voiceMono(double f0, uint32_t rate, double seconds) {
    const size_t n = size_t(seconds * rate);
    const double formants[3] = {700.0, 1220.0, 2600.0};
    const double widths[3] = {130.0, 70.0, 160.0};
    const double gains[3] = {1.0, 0.5, 0.25};
    // Index 0 is unused, so partial k is at amp[k].
    std::vector<double> amp(21, 0.0);
    for (int k = 1; k <= 20; k++) {
        // Each partial gets a 0.05/k floor plus one bump per formant of height gain / (1 + x²),
        // where x is the distance in widths. For example, the 3rd partial of 220 Hz is at 660 Hz,
        // x = (660 − 700) / 130 ≈ −0.31, and that formant adds about 0.91.
        double a = 0.05 / k;
        for (int j = 0; j < 3; j++) {
            const double x = (k * f0 - formants[j]) / widths[j];
            a += gains[j] / (1.0 + x * x);
        }
        amp[size_t(k)] = a;
    }
    std::vector<double> y(n, 0.0);
    double peak = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / rate;
        double v = 0.0;
        // The 0.7·k² phase offsets keep the partials from all peaking together.
        for (int k = 1; k <= 20; k++) v += amp[size_t(k)] * std::sin(2.0 * kPi * k * f0 * t + 0.7 * k * k);
        // A linear fade-in over the first 0.02 s, which is 960 samples at 48 kHz.
        v *= std::min(1.0, t / 0.02);  // 20 ms attack
        y[i] = v;
        peak = std::max(peak, std::fabs(v));
    }
    // The tone is scaled so its peak is exactly 0.5.
    for (double& v : y) v *= 0.5 / peak;
    return y;
}

// f0 by autocorrelation over [start, start + length), the lag searched within
// three semitones of `expected`, refined by a parabola through the peak.
double measureF0(const std::vector<double>& x, size_t start, size_t length, uint32_t rate, double expected) {
    const double period = rate / expected;
    // For 220 Hz at 48 kHz the period is 218.18, giving lo = floor(183.5) = 183 and hi =
    // ceil(259.5) = 260.
    const int lo = int(std::floor(period * std::exp2(-3.0 / 12.0)));
    const int hi = int(std::ceil(period * std::exp2(3.0 / 12.0)));
    // Sized hi + 2 so that index hi + 1, the right neighbour needed by the parabola, exists.
    std::vector<double> r(size_t(hi + 2), 0.0);
    // One extra lag on each side supplies the neighbours for a peak at lo or at hi.
    for (int tau = lo - 1; tau <= hi + 1; tau++) {
        double acc = 0.0;
        // The products reach x[start + length − 1 + hi + 1], so the caller must leave hi + 1
        // samples after the window.
        for (size_t i = start; i < start + length; i++) acc += x[i] * x[i + size_t(tau)];
        r[size_t(tau)] = acc;
    }
    int best = lo;
    for (int tau = lo; tau <= hi; tau++)
        if (r[size_t(tau)] > r[size_t(best)]) best = tau;
    const double a = r[size_t(best - 1)], b = r[size_t(best)], c = r[size_t(best + 1)];
    // The vertex of the parabola through the three values shifts the integer peak by a fraction;
    // when b is the largest of the three, that shift stays within ±0.5.
    const double lag = best + 0.5 * (a - c) / (a - 2.0 * b + c);
    return rate / lag;
}

// A ratio of 2 gives 1200 cents.
double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

TEST(VocalPitchCorrectorAccuracy, SungToneLandsWithinTwoCentsOfTheNote) {
    struct Case {
        double offsetCents;
        int32_t scale;
        float tuning;
        double expectedHz;
    };
    // Chromatic offsets up to ±45 cents round to A3; +70 cents rounds to A#3, 220·2^(1/12) ≈
    // 233.08 Hz. In C major (scale 1), ±70 cents gives 57.7 or 56.3, whose rounded notes A# and G#
    // are disabled, and A at 0.7 away beats B or G at 1.3. At A = 442, +40 cents is 0.32 from the
    // shifted A3 at 221 Hz.
    const Case cases[] = {
        {30, 0, 440.0f, 220.0},   {45, 0, 440.0f, 220.0},  {-45, 0, 440.0f, 220.0},
        {70, 0, 440.0f, 233.0819}, {70, 1, 440.0f, 220.0}, {-70, 1, 440.0f, 220.0},
        {40, 0, 442.0f, 221.0},
    };
    constexpr uint32_t rate = 48000;
    for (const Case& c : cases) {
        const double f0 = 220.0 * std::exp2(c.offsetCents / 1200.0);
        const std::vector<double> voice = voiceMono(f0, rate, 3.0);
        // The input is measured over its second second, 48000 samples from sample 48000.
        const double inputF0 = measureF0(voice, rate, rate, rate, f0);
        // Checking the measurement against the known f0 first keeps an error in measureF0 from
        // being blamed on the corrector.
        ASSERT_NEAR(cents(inputF0, f0), 0.0, 0.2);  // the measurement itself
        std::vector<float> interleaved(voice.size() * 2);
        // Both channels carry the same signal.
        for (size_t i = 0; i < voice.size(); i++) interleaved[2 * i] = interleaved[2 * i + 1] = float(voice[i]);
        for (int32_t speed : {0, 1, 2}) {
            VocalPitchCorrector corrector;
            corrector.scale = c.scale;
            corrector.speedPreset = speed;
            corrector.tuningReferenceHz = c.tuning;
            std::vector<float> out(interleaved.size());
            // Blocks of 480 frames are 10 ms at 48 kHz.
            for (size_t f = 0; f < voice.size(); f += 480) {
                const uint32_t n = uint32_t(std::min<size_t>(480, voice.size() - f));
                corrector.process(interleaved.data() + 2 * f, out.data() + 2 * f, true, n);
            }
            std::vector<double> left(voice.size());
            for (size_t i = 0; i < voice.size(); i++) left[i] = out[2 * i];
            for (size_t second : {1u, 2u}) {
                // The 3-second signal ends at sample 144000, so a full second starting at 96000
                // would leave no samples for the lag products; 600 samples cover hi + 1 for every
                // expected note here.
                const size_t length = second == 2 ? rate - 600 : rate;  // room for the lags
                const double got = measureF0(left, second * rate, length, rate, c.expectedHz);
                EXPECT_NEAR(cents(got, c.expectedHz), 0.0, 2.0)
                    << "offset " << c.offsetCents << " scale " << c.scale << " tuning " << c.tuning << " speed "
                    << speed << " second " << second << ": " << got << " Hz";
            }
        }
    }
}

TEST(VocalPitchCorrectorAudio, InPlaceMonoStereoAndChannelEquivalences) {
    const std::vector<double> voice = voiceMono(223.85, 48000, 0.5);
    std::vector<float> mono(voice.begin(), voice.end());
    VocalPitchCorrector separate, inPlace, stereo, halves;
    std::vector<float> separateOut(mono.size()), inPlaceBuffer = mono;
    std::vector<float> interleaved(mono.size() * 2), halfInterleaved(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); i++) {
        interleaved[2 * i] = interleaved[2 * i + 1] = mono[i];
        halfInterleaved[2 * i] = halfInterleaved[2 * i + 1] = 0.5f * mono[i];
    }
    std::vector<float> stereoOut(interleaved.size());
    // The sizes straddle 128 and include 1 and 3000; the k % 7 cycle makes the four correctors see
    // the same block boundaries.
    const uint32_t sizes[] = {1, 127, 128, 129, 500, 64, 3000};
    for (size_t f = 0, k = 0; f < mono.size(); k++) {
        const uint32_t n = uint32_t(std::min<size_t>(sizes[k % 7], mono.size() - f));
        separate.process(mono.data() + f, separateOut.data() + f, false, n);
        inPlace.process(inPlaceBuffer.data() + f, inPlaceBuffer.data() + f, false, n);
        stereo.process(interleaved.data() + 2 * f, stereoOut.data() + 2 * f, true, n);
        halves.process(halfInterleaved.data() + 2 * f, halfInterleaved.data() + 2 * f, true, n);
        f += n;
    }
    EXPECT_EQ(inPlaceBuffer, separateOut);
    bool channelsEqual = true, halvesExact = true;
    for (size_t i = 0; i < mono.size(); i++) {
        channelsEqual = channelsEqual && stereoOut[2 * i] == stereoOut[2 * i + 1];
        // Left + right of the halves is the mono signal, and the shifter is linear
        // with power-of-two scaling exact: each half channel is half the mono output.
        halvesExact = halvesExact && halfInterleaved[2 * i] == 0.5f * separateOut[i] &&
                      halfInterleaved[2 * i + 1] == 0.5f * separateOut[i];
    }
    EXPECT_TRUE(channelsEqual);
    EXPECT_TRUE(halvesExact);
    // A peak above 0.1 shows the output is not silent, so the equalities above are not trivially
    // true.
    EXPECT_GT(*std::max_element(separateOut.begin(), separateOut.end()), 0.1f);
}

TEST(VocalPitchCorrectorAudio, ZeroFramesAndNullBuffersOnlyApplySettings) {
    VocalPitchCorrector c;
    c.tuningReferenceHz = 500.0f;
    std::vector<float> out(256, 7.0f);
    std::vector<float> in(256, 0.3f);
    // Zero frames still apply the settings, clamping 500 to 470, yet write no output.
    c.process(in.data(), out.data(), true, 0);
    EXPECT_EQ(float(c.tuningReferenceHz), 470.0f);
    EXPECT_EQ(out, std::vector<float>(256, 7.0f));
    // A null input or a null output also leaves the buffer and the ring untouched.
    c.process(nullptr, out.data(), false, 256);
    c.process(in.data(), nullptr, true, 256);
    EXPECT_EQ(out, std::vector<float>(256, 7.0f));
    EXPECT_EQ(Access::state(c).ringWritePosition, 0);
}

TEST(VocalPitchCorrectorAudio, NonFiniteInputRecovers) {
    const std::vector<double> voice = voiceMono(233.0, 48000, 2.0);
    std::vector<float> x(voice.begin(), voice.end());
    // 100 samples at 0.5 s cycle through NaN, +infinity and −infinity.
    for (size_t i = 24000; i < 24100; i++) x[i] = (i % 3 == 0) ? NAN : (i % 3 == 1 ? INFINITY : -INFINITY);
    VocalPitchCorrector c;
    std::vector<float> y(x.size());
    for (size_t f = 0; f < x.size(); f += 512) {
        const uint32_t n = uint32_t(std::min<size_t>(512, x.size() - f));
        c.process(x.data() + f, y.data() + f, false, n);
    }
    for (size_t i = 0; i < y.size(); i++) ASSERT_TRUE(std::isfinite(y[i])) << i;
    // The tracker must be locked again after the burst.
    EXPECT_TRUE(Access::tracker(c).pitchLocked);
    // The window runs from 1.0 s to about 1.83 s, well after the burst; 233 Hz is nearest A#3,
    // 233.08 Hz, which the chromatic default should land on.
    EXPECT_NEAR(cents(measureF0(std::vector<double>(y.begin(), y.end()), 48000, 40000, 48000, 233.08), 233.08),
                0.0, 2.0);
}

TEST(VocalPitchCorrectorAudio, LongCallsAndOddControlsStayFinite) {
    VocalPitchCorrector c;
    c.scale = 99;
    c.rangePreset = -5;
    c.speedPreset = 1;
    c.holdPreset = 42;
    c.tuningReferenceHz = NAN;
    // A rate of 1 is clamped to 8000 Hz, which matches the rate of the tone made below.
    c.sampleRate = 1;
    const std::vector<double> voice = voiceMono(180.0, 8000, 12.5);
    std::vector<float> x(voice.begin(), voice.end());  // 100000 samples = 50000 stereo frames
    // The mono samples are read as interleaved pairs, so one call handles 50000 stereo frames in
    // place.
    c.process(x.data(), x.data(), true, uint32_t(x.size() / 2));
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(float(c.tuningReferenceHz), 440.0f);
}

TEST(VocalPitchCorrectorAudio, ProcessAllocatesNothing) {
    VocalPitchCorrector c;
    const std::vector<double> voice = voiceMono(200.0, 48000, 0.2);
    std::vector<float> x(voice.begin(), voice.end()), y(x.size());
    std::vector<float> stereo(x.size() * 2);
    // All buffers are created before the scope, so only allocations made during the calls below
    // are counted.
    qt::test::AllocationScope scope;
    c.process(x.data(), y.data(), false, uint32_t(x.size()));
    // The stereo buffer holds 2 × x.size() floats, enough for x.size() frames.
    c.process(stereo.data(), stereo.data(), true, uint32_t(x.size()));
    // The rate, speed, range and tuning changes are applied inside the scope, so applying them,
    // including the ring clear on a rate change, must not allocate either.
    c.sampleRate = 44100;
    c.speedPreset = 0;
    c.rangePreset = 3;
    c.tuningReferenceHz = NAN;
    c.process(x.data(), x.data(), false, 1000);
    c.process(x.data(), x.data(), false, 0);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace Quarrytone
