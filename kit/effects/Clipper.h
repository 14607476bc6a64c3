#pragma once
// A piecewise-linear output limiter on interleaved stereo.
//
// Levels up to the threshold pass unchanged; from there the magnitude follows
// one straight line that meets the threshold at the threshold and reaches full
// scale (1.0) at the maximum level, so everything between the two is squeezed
// into the range from the threshold to full scale and levels above the maximum
// carry on along the same line beyond 1.0. The sign of every sample is kept.
//
// Only the Flanger creates one: it copies its own clipper settings into the
// fields below on the audio thread before each call, so the fields are plain
// values. The clipper corrects what it finds there (and writes the corrected
// values back into its own fields only).

#include <cstdint>

namespace Quarrytone {

class Clipper {
public:
    // Level in dBFS up to which the signal passes unchanged. Rounded to whole
    // decibels (halves away from zero) and limited to -100 .. 0; a value that is
    // not finite becomes 0.
    float thresholdDb = 0.0f;
    // Input level in dBFS that maps to full scale; -48 .. 48, a value that is not
    // finite becomes 6. The clipper only works when this is above 0 dB (and so
    // above the threshold); otherwise it passes its input through unchanged.
    float maximumDb = 6.0f;

    // A hard clip at 1.0 (threshold 0 dB, maximum 6 dB).
    Clipper();
    ~Clipper();

    Clipper(const Clipper&) = delete;
    Clipper& operator=(const Clipper&) = delete;

    // Interleaved stereo; output may equal input. Nothing happens for 0 frames.
    // A result that is not finite (an infinite or NaN input) becomes 0.
    void process(const float* input, float* output, uint32_t numberOfFrames);

private:
    friend struct ClipperTestAccess;

    // Corrects thresholdDb and maximumDb and derives the line from them.
    void updateCoefficients();

    float slope = 0.0f;
    float offset = 1.0f;
    float thresholdDbInUse = 0.0f;
    float maximumDbInUse = 6.0f;
    bool active = true;
};

}  // namespace Quarrytone
