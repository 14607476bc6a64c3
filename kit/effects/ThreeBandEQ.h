#pragma once
// Three-band equaliser with band kill.
//
// Each band has a linear gain: 1 leaves the band alone, 8 is +18.06 dB, and
// anything below 0.01 kills the band. The bands are six owned Filters run as one
// chain: a 200 Hz low shelf, a 1200 Hz peaking filter four octaves wide and a
// 5000 Hz high shelf carry the band gains; a killed band turns its filter into a
// -96 dB cut and ramps in a second "kill" filter over the following calls (3 dB
// or half an octave per call), which rounds off the edge of the cut. Restoring
// the band ramps the kill filter back down at the same rate; a low or high kill
// filter lifts its band (+9 dB at 350 Hz, +18 dB at 4 kHz), so while it falls
// the band's shelf cuts from 1 kHz by as much as it lifts, and takes the band's
// own gain in the call that brings the kill filter to 0 dB: the band comes back
// in the ramp's steps, never louder than killed or restored. At rates up
// to 40 kHz, where Nyquist cuts the high band short, a killed high band is cut
// at the centre of what is left of it, without a kill filter (see
// configureBands). With all three bands killed the output fades to silence
// across one call and stays silent until a band comes back, which fades in
// across one call.
//
// The equaliser has no switch state of its own: enabling switches on the band
// filters that the gains need (each fades in over 16 frames), disabling switches
// all six off for one last call (each fades out over 16 frames).
//
// The gains are clamped to 0 .. 8 in a private copy only; the public fields keep
// what the caller wrote. A NaN gain leaves every band as it is.
//
// A block with NaN, infinite or absurdly large samples (beyond 1e30) is
// filtered from a cleaned copy (NaN as 0, the rest clamped to +-1e30), so that
// nothing of it stays in the filters' history past that block.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

struct ThreeBandEQState;

class ThreeBandEQ : public FX {
public:
    // Linear gain of the low band (200 Hz shelf); used clamped to 0 .. 8.
    Param<float> low{1.0f};
    // Linear gain of the mid band (1200 Hz, four octaves); used clamped to 0 .. 8.
    Param<float> mid{1.0f};
    // Linear gain of the high band (5000 Hz shelf); used clamped to 0 .. 8.
    Param<float> high{1.0f};

    explicit ThreeBandEQ(uint32_t initialSamplerate);
    ~ThreeBandEQ() override;

    // Interleaved stereo; input may equal output. False (output untouched) when
    // input or output is null or numberOfFrames is 0 (the arguments are checked
    // before anything else, so such a call does not take up a toggle of
    // `enabled`), when the equaliser is disabled, or when no band filter is on.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

private:
    friend struct ThreeBandEQTestAccess;
    bool runChain(const float* input, float* output, uint32_t numberOfFrames);
    void configureBands(float lowGain, float midGain, float highGain, uint32_t rate);
    void advanceKillRamps();
    bool highBandCutShort(uint32_t rate) const;

    std::unique_ptr<ThreeBandEQState> state;
};

}  // namespace Quarrytone
