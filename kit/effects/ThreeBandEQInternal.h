#pragma once
// The equaliser's private state record, shared by ThreeBandEQ.cpp and the
// equaliser's tests. Not part of the kit's public surface.

#include <cstdint>

#include "kit/effects/Filter.h"

namespace Quarrytone {

struct ThreeBandEQState {
    explicit ThreeBandEQState(uint32_t samplerate)
        : lowKill(Peaking, samplerate),
          lowBand(LowShelf, samplerate),
          midKill(Notch, samplerate),
          midBand(Peaking, samplerate),
          highKill(Peaking, samplerate),
          highBand(HighShelf, samplerate) {}

    // The six filters, all created disabled at the equaliser's rate.
    Filter lowKill;   // Peaking 350 Hz, 1 octave; ramps 0 .. +9 dB while the low band is killed
    // The two shelves cut from 1000 Hz by the falling kill filter's lift while
    // their restored band's kill filter is still on.
    Filter lowBand;   // LowShelf 200 Hz, slope 1: the low gain (40 Hz, -96 dB when killed)
    Filter midKill;   // Notch 1000 Hz; widens 0.05 .. 3 octaves while the mid band is killed
    Filter midBand;   // Peaking 1200 Hz, 4 octaves: the mid gain (1500 Hz, 0.05 octave, -96 dB)
    Filter highKill;  // Peaking 4000 Hz, 2 octaves; ramps 0 .. +18 dB while the high band is killed
    Filter highBand;  // HighShelf 5000 Hz, slope 1: the high gain (12000 Hz, -96 dB when killed)

    // The clamped gains of the last configuration.
    float lowInUse = 1.0f;
    float midInUse = 1.0f;
    float highInUse = 1.0f;
    // Kill filter ramps: 1 rising, -1 falling, 0 idle; a step is taken after each
    // call and heard from the next one.
    int32_t lowRamp = 0;
    int32_t midRamp = 0;
    int32_t highRamp = 0;
    // All three bands are killed: the output is silence.
    bool allKilled = false;
    // The bands were last set at a rate where Nyquist cuts the high band short.
    bool highCutShort = false;
    // Test seam: kill the high band at every rate as at 48 kHz (the rule before
    // the band's reach was taken into account).
    bool killStagesAsAt48k = false;
    // `enabled` as the last call saw it.
    bool enabledSeen = false;
    // Each filter's `enabled` at its last process call, in chain order (low
    // band, low kill, mid band, mid kill, high band, high kill): a filter writes
    // on a call when it is enabled now or was then (its fade-out).
    bool enabledAtLastCall[6] = {false, false, false, false, false, false};
};

}  // namespace Quarrytone
