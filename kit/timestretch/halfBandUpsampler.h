#pragma once
// Doubles the rate of 16-bit interleaved stereo: every input frame comes out
// as it is, followed by the frame halfway to the next one, interpolated by a
// Kaiser-windowed sinc over the 16 input frames on each side (linear phase;
// images of a band below 0.4 of the input rate stay under -90 dB).
//
// The interpolation needs 16 input frames past each frame it writes. After
// reset(true) the output starts at the first input frame and flush() lets the
// last 32 output frames out, so a whole stream doubles into exactly twice its
// frames, each where it belongs; after reset(false) the output simply runs 32
// frames late, starting with 32 silent ones (a stream taken up in its middle
// goes on without a gap).
//
// Allocates only in the constructor (a failure there ends the process); one
// thread at a time.

#include <cstdint>

namespace Quarrytone {

class halfBandUpsampler {
public:
    // Input frames on each side of an interpolated frame.
    static constexpr int32_t sideFrames = 16;
    // The most input frames one call takes.
    static constexpr int32_t maxInputFrames = 2048;

    halfBandUpsampler();
    ~halfBandUpsampler();
    halfBandUpsampler(const halfBandUpsampler&) = delete;
    halfBandUpsampler& operator=(const halfBandUpsampler&) = delete;

    // Silent history; `withoutDelay`: the output starts at the next input frame.
    void reset(bool withoutDelay);

    // Doubles `frames` input frames (at most maxInputFrames) into `output`,
    // which may be `input` and needs room for 2 x frames frames. Returns the
    // frames written: 2 x frames, less what a reset(true) holds back at the
    // start of a stream.
    int32_t process(const int16_t* input, int16_t* output, int32_t frames);

    // The output frames still held back (2 x sideFrames) into `output`, as if
    // silence followed the input; returns their count.
    int32_t flush(int16_t* output);

private:
    float* frames = nullptr;      // 2 x sideFrames frames of history, then the input, stereo
    int32_t pendingSkip = 0;      // output frames still to drop after reset(true)
    float weights[sideFrames] = {};  // weight of the input frames i + 1/2 away from a midpoint
};

}  // namespace Quarrytone
