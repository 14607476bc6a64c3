#pragma once
// Stereo (and mono) biquad filter: seven designs and a Custom mode whose
// coefficients the owner loads with assignCoefficients.
//
// The difference equation y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + c1 y[n-1] + c2 y[n-2]
// (c1, c2 already carry the sign with which they are added) runs four frames at a
// time through a precomputed 4 x 8 matrix, so the four outputs of a step are
// independent sums instead of a serial chain. A parameter change while the filter
// runs filters the block with the old and the new coefficients and crossfades the
// two over the block; the new coefficients go on with the history between nearby
// designs. When the two designs are far apart (a tail of the old history through
// the new coefficients 4 times stronger or weaker than through the old ones, or
// outputs for white noise 4 times apart in power), the new coefficients start
// afresh instead: they run from rest over the recent input, which the filter
// keeps (the last 16384 stereo frames, 128 KB), for as long as their slowest
// pole needs to fall by 60 dB, and so take up the history they would have had
// had they run all along. Coefficients, history and kernels are double: a design
// near 0 Hz needs its poles placed more finely than float can.
// Enabling and disabling fade over at most 16 frames.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

enum FilterType : int32_t {
    LowPass = 0,
    HighPass = 1,
    BandPass = 2,
    Notch = 3,
    LowShelf = 4,
    HighShelf = 5,
    Peaking = 6,
    Custom = 7,  // and every value outside 0..6: coefficients come from assignCoefficients
};

class Filter : public FX {
public:
    // Corner, centre or shelf frequency in Hz; clamped at design time to 1 .. cap,
    // cap = samplerate / 2 - 1 (0.01 .. cap in the low-frequency mode of the pass filters).
    // The field keeps the clamped value. Where the design at that frequency would
    // leave a pole near Nyquist ringing for seconds (or put one on the unit
    // circle), the design uses the nearest frequency towards the middle of the
    // band that does not.
    Param<float> frequency;
    // Gain in dB of the shelves and Peaking; -96 .. 24.
    Param<float> gain;
    // LowPass and HighPass resonance; the design's Q is 10 x resonance; 0.01 .. 1.
    // A value below -1000 asks for the low-frequency mode for one design.
    Param<float> resonance;
    // Bandwidth in octaves of BandPass, Notch and Peaking; 0.05 .. 5.
    Param<float> octaveWidth;
    // Shelf slope; 0.001 .. 1.
    Param<float> slope;
    // The design; values outside 0..6 run as Custom.
    Param<FilterType> type;

    // Frames (stereo) of each of the two crossfade buffers; a longer block that
    // changes parameters is crossfaded in pieces of this size.
    static constexpr uint32_t crossfadePieceFrames = 2048;

    Filter(FilterType filterType, uint32_t initialSamplerate);
    ~Filter() override;

    // Interleaved stereo; input may equal output. False (output untouched) when the
    // filter is off, an argument is missing, or the crossfade buffers are missing.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;
    // The same on one channel of samples.
    bool processMono(const float* input, float* output, uint32_t numberOfFrames);

    // Loads a coefficient set (design sign convention) as pending; the next process
    // call that sees a change takes it up with a one-block crossfade. Call it from
    // the thread that runs process.
    void assignCoefficients(float b0, float b1, float b2, float c1, float c2);

private:
    friend struct FilterTestAccess;
    struct State;
    template <int Channels>
    bool run(const float* input, float* output, uint32_t numberOfFrames);
    bool detectChangeAndDesign();

    std::unique_ptr<State> state;
    // Two crossfade buffers of crossfadePieceFrames stereo frames each, then the
    // ring of recent input; null when they could not be had at construction.
    std::unique_ptr<float[]> crossfadeBuffers;
};

}  // namespace Quarrytone
