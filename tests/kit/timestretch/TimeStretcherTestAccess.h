#pragma once
// Read (and, for the hop decision, set) the private state of a TimeStretcher in
// tests.

#include "kit/timestretch/TimeStretcher.h"

namespace Quarrytone {

struct TimeStretcherTestAccess {
    static StretchState state(const TimeStretcher& s) { return s.state; }
    static int32_t frameSize(const TimeStretcher& s) { return s.frameSize; }
    static float minimumRate(const TimeStretcher& s) { return s.minimumRate; }
    static int32_t overlap(const TimeStretcher& s) { return s.framer.overlap(); }
    static int32_t analysisHop(const TimeStretcher& s) { return s.analysisHop; }
    static float hopFraction(const TimeStretcher& s) { return s.hopFraction; }
    static double nominalSynthesisHop(const TimeStretcher& s) { return s.nominalSynthesisHop; }
    static int32_t minimumSynthesisHop(const TimeStretcher& s) { return s.minimumSynthesisHop; }
    static int32_t maximumSynthesisHop(const TimeStretcher& s) { return s.maximumSynthesisHop; }
    static double timingGain(const TimeStretcher& s) { return s.timingGain; }
    static double sampleRate(const TimeStretcher& s) { return s.sampleRate; }
    static int32_t resetCooldown(const TimeStretcher& s) { return s.resetCooldown; }
    static int32_t compressionFrequency(const TimeStretcher& s) { return s.compressionFrequency; }
    static bool compressOnTransientsOnly(const TimeStretcher& s) { return s.compressOnTransientsOnly; }
    static const int16_t* shiftTable(const TimeStretcher& s) { return s.shiftTable; }
    static int16_t shiftCount(const TimeStretcher& s) { return s.shiftCount; }
    static float shiftRatio(const TimeStretcher& s) { return s.shiftRatio; }
    static float appliedRate(const TimeStretcher& s) { return s.appliedRate; }
    static int32_t appliedCents(const TimeStretcher& s) { return s.appliedCents; }
    static float appliedFormantAmount(const TimeStretcher& s) { return s.appliedFormantAmount; }
    static int32_t activePairs(const TimeStretcher& s) { return s.activePairs; }
    static int32_t allocatedPairs(const TimeStretcher& s) { return s.allocatedPairs; }
    static int32_t lockStartBin(const TimeStretcher& s) { return s.lockStartBin; }
    // Input waiting for analysis: the framer's and the gathered frames.
    static int32_t bufferedInput(const TimeStretcher& s) { return s.framer.inputList().lengthFrames() + s.gatheredFrames; }
    static int32_t gatheredFrames(const TimeStretcher& s) { return s.gatheredFrames; }
    static const formantWarp& warp(const TimeStretcher& s) { return s.warp; }

    // Holds off transient-triggered phase resets for the next many frames, so a
    // test can look at the phase propagation alone. (A pure synthetic sine makes
    // the detector fire: its far sidelobes and rounding-noise bins swing by 3 dB
    // from frame to frame.)
    static void holdOffTransientResets(TimeStretcher& s) { s.resetCooldown = 1 << 30; }
    static int32_t silentFrames(const TimeStretcher& s) { return s.silentFrames; }
    // The harmonics pair 0's channel c went on with as a series in the last
    // analysed frame.
    static int32_t seriesPartials(const TimeStretcher& s, int c) {
        const int64_t frame = s.analysisFrames - 1;
        const TimeStretcher::SeriesPartial* states =
            s.seriesPartials.get() + (static_cast<int64_t>(c) * 2 + (frame & 1)) * TimeStretcher::kOwnCourseBins;
        int32_t count = 0;
        for (int32_t k = 0; k < TimeStretcher::kOwnCourseBins; ++k) count += states[k].frame == frame ? 1 : 0;
        return count;
    }
    static double timingError(const TimeStretcher& s) { return s.timingError; }

    // Makes every configuration clear the timing error, as the stretcher once
    // did: the reference for what carrying it changes.
    static void clearTimingErrorOnConfigure(TimeStretcher& s) { s.carryTimingError = false; }

    // Pair 0's arrays (channel c: 0 is L, 1 is R) and two of the render steps on
    // them, for holding the vector forms of those steps to their plain forms.
    enum class Array { phase, magnitude, sourcePhase, sourceMagnitude, previousPhase, synthesisPhase };
    static float* array(TimeStretcher& s, Array which, int c) {
        TimeStretcher::channelPair& pair = s.pairs[0];
        switch (which) {
            case Array::phase: return pair.phase[c];
            case Array::magnitude: return pair.magnitude[c];
            case Array::sourcePhase: return pair.sourcePhase[c];
            case Array::sourceMagnitude: return pair.sourceMagnitude[c];
            case Array::previousPhase: return pair.previousPhase[c];
            case Array::synthesisPhase: return pair.synthesisPhase[c];
        }
        return nullptr;
    }
    static void setLockStartBin(TimeStretcher& s, int32_t bin) { s.lockStartBin = bin; }
    static void propagatePhases(TimeStretcher& s, float factor, bool shifting) {
        s.propagatePhases(0, factor, shifting);
    }
    static void remapSpectra(TimeStretcher& s, bool percussive) { s.remapSpectra(0, percussive); }
    // Points the remap at a table of the test's (which must outlive the calls).
    static void useShiftTable(TimeStretcher& s, const int16_t* table, int16_t count, float ratio) {
        s.shiftTable = table;
        s.shiftCount = count;
        s.shiftRatio = ratio;
    }

    // True when every propagated state of pair 0 equals its bin's last analysis
    // phase, as a full phase reset leaves them.
    static bool phasesAtAnalysis(const TimeStretcher& s) {
        const int32_t half = s.frameSize / 2;
        const int32_t lock = s.lockStartBin < half ? s.lockStartBin : half;
        for (int c = 0; c < 2; ++c) {
            const float* prev = s.pairs[0].previousPhase[c];
            const float* syn = s.pairs[0].synthesisPhase[c];
            for (int32_t k = 0; k < lock; ++k) {
                if (syn[k] != prev[k]) return false;
            }
            for (int32_t g = 0; g < (half - lock) / 4; ++g) {
                if (syn[lock + g] != prev[lock + 4 * g]) return false;
            }
        }
        return true;
    }

    // The largest |synthesis phase| (turns) over the active pairs' propagated
    // bins and group states.
    static float largestSynthesisPhase(const TimeStretcher& s) {
        float largest = 0.0f;
        for (int32_t p = 0; p < s.activePairs; ++p) {
            for (int c = 0; c < 2; ++c) {
                for (int32_t k = 0; k < s.frameSize / 2; ++k) {
                    const float v = s.pairs[p].synthesisPhase[c][k];
                    largest = v > largest ? v : (-v > largest ? -v : largest);
                }
            }
        }
        return largest;
    }

    // Runs the hop decision from a chosen previous hop and timing error, with no
    // reset pending.
    static int32_t decideHop(TimeStretcher& s, int32_t previousHop, double timingError) {
        s.previousSynthesisHop = previousHop;
        s.timingError = timingError;
        s.firstFrame = false;
        s.resetHold = 0;
        s.resetCooldown = 5;
        bool reset = false;
        return s.decideSynthesisHop(0.0f, false, s.appliedRate, reset);
    }
};

}  // namespace Quarrytone
