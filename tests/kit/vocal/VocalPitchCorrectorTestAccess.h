#pragma once
// Reach the private state and the shifter members of a VocalPitchCorrector in
// tests.

#include <cmath>

#include "kit/vocal/VocalPitchCorrector.h"

namespace Quarrytone {

struct VocalPitchCorrectorTestAccess {
    using State = VocalPitchCorrector::State;

    static State& state(VocalPitchCorrector& c) { return *c.state; }
    static PitchTracker& tracker(VocalPitchCorrector& c) { return c.state->tracker; }

    static void shiftMono(VocalPitchCorrector& c, const float* in, float* out, int32_t count) {
        c.shiftMono(in, out, count);
    }
    static void shiftStereo(VocalPitchCorrector& c, const float* inL, const float* inR, float* outL,
                            float* outR, int32_t count) {
        c.shiftStereo(inL, inR, outL, outR, count);
    }
    static GrainResynth* startGrain(VocalPitchCorrector& c) { return c.startGrain(); }
    static bool chooseTargetNote(VocalPitchCorrector& c) { return c.chooseTargetNote(); }
    static void chooseFromPitch(VocalPitchCorrector& c) { c.chooseFromPitch(); }

    // The tracker reports `note` (at A = 440), locked or not, with no octave jump
    // against the previous note.
    static void setPitch(VocalPitchCorrector& c, float note, bool locked) {
        PitchTracker& t = c.state->tracker;
        t.pitchNote = note;
        t.pitchHz = 440.0f * std::exp2((note - 69.0f) / 12.0f);
        t.pitchLocked = locked;
        c.state->previousTrackerNote = note;
    }
};

}  // namespace Quarrytone
