#pragma once
// Variable-rate resampler for 16-bit interleaved stereo.
//
// Reads input frames at `ratio` input frames per output frame, forwards or
// backwards, optionally moving the ratio by a fixed increment per consumed input
// frame (speed ramps), and interpolates linearly or with a 6-point 5th-order
// polynomial. History, phase and ratio carry over from call to call, so
// consecutive blocks join without clicks: one call over a block gives the same
// output, bit for bit, as any split of that block into consecutive calls (for
// reverse play, the pieces go in from the end of the block).
//
// Every call consumes exactly numberOfFrames input frames and writes at most
// outputFramesBound(numberOfFrames, r) frames, r being the smallest working ratio
// of the call: `ratio` itself when the increment is 0 or positive, otherwise the
// ratio reached at the end of the call, which is never below minimumRatio (so
// outputFramesBound(numberOfFrames, minimumRatio) is always enough). That bound
// is enforced, not just expected: at ratios near the floor the float phase can
// run a few frames per thousand input frames ahead of it, and those frames are
// not written. A call writes at most INT32_MAX frames.
//
// Runs on the caller's thread; it allocates nothing, locks nothing and never
// fails after construction. Not safe for concurrent calls on one object.

#include <cstdint>
#include <memory>

#include "kit/effects/Filter.h"

namespace Quarrytone {

class rateResampler {
public:
    // Input frames consumed per output frame. The caller writes it before a call;
    // after an interpolating call it holds the ratio reached after the call's
    // increments (the copy path leaves it as written). A value that is not finite
    // or not above 0 plays at 1; a positive value below minimumRatio plays at
    // minimumRatio. Plain field: written and read on the thread that processes.
    float ratio = 1.0f;

    // The floor of the working ratio: no increment takes it lower, and a smaller
    // positive `ratio` is raised to it.
    static constexpr float minimumRatio = 0.001f;
    // 16-bit sample to float: the float nearest 1/32767.
    static constexpr float int16Scale = 3.0518509e-05f;
    // Increments outside -incrementLimit..incrementLimit count as 0.
    static constexpr float incrementLimit = 100.0f;

    rateResampler();
    ~rateResampler();
    rateResampler(const rateResampler&) = delete;
    rateResampler& operator=(const rateResampler&) = delete;

    // Destructor, then frees the object. Only for objects made with `new`.
    void destroy();

    // History and phase back to 0 and the low-pass filter flushed. `ratio` is kept.
    // The output then runs one input frame behind the input on the linear path
    // and two and a half on the polynomial path (the history it starts from).
    void reset();

    // reset(), with the phase set so that the next call's first output frame
    // lies on that call's first input frame and every later one where the
    // ratio puts it: no delay on the path named (polynomial when highQuality).
    // The interpolation then needs one (linear) or three (polynomial) input
    // frames past each output frame before it writes it.
    void resetWithoutDelay(bool highQuality);

    // Resamples numberOfFrames frames of interleaved stereo int16 `input` into
    // interleaved stereo float `output` (full scale 1.0). Returns the frames
    // written. numberOfFrames <= 0 or a null pointer: returns 0 and changes nothing.
    //
    // Forward play at ratio exactly 1 with increment 0 is a plain conversion (the
    // output is input x int16Scale, numberOfFrames frames). Anything else
    // interpolates: linearly, or with interpolate6Point when highQuality. An
    // increment that is not finite or outside +-incrementLimit counts as 0.
    int32_t processShortToFloat(const int16_t* input, float* output, int32_t numberOfFrames,
                                bool reverse, bool highQuality, float increment);

    // The same with int16 output. On the plain path the input frames are copied
    // unchanged; otherwise the interpolated floats go to `work` (float scratch of
    // two floats per output frame) and leave through floatToInt16. `output` may be
    // `input` (in place) provided it has room for the output. `work` may be null
    // when the call takes the plain path; otherwise a null `work` returns 0.
    int32_t processShortToShort(const int16_t* input, float* work, int16_t* output,
                                int32_t numberOfFrames, bool reverse, bool highQuality,
                                float increment);

    // The output room a call needs, in frames: floor(numberOfFrames / r) + 2, with
    // r = smallestRatio (raised to minimumRatio; 1 when not finite or not above
    // 0). 0 for numberOfFrames <= 0.
    static int64_t outputFramesBound(int32_t numberOfFrames, float smallestRatio);

private:
    friend struct RateResamplerTestAccess;

    struct State {
        // Six stereo frames F0..F5 (F5 newest), L/R interleaved, scale 1/32767.
        float history[12] = {};
        // The working copy of `ratio`, moved by the increment.
        float currentRatio = 1.0f;
        // Position of the next output frame: between F4 and F5 on the linear
        // path, the z of interpolate6Point on the polynomial path.
        float phase = 0.0f;
        // Low-pass at 48 kHz, enabled. Kept for an anti-aliasing stage; nothing
        // runs audio through it except the flush in reset.
        Filter filter{LowPass, 48000};
    };

    // The interpolating path; returns the frames written to out.
    int32_t interpolate(const int16_t* input, float* output, int32_t numberOfFrames, bool reverse,
                        bool highQuality, float increment);
    // The plain path's history update from the n float frames just written.
    void takeHistory(const float* frames, int32_t numberOfFrames);
    // Non-finite history values to 0, ratio to 1, phase to 0.
    void sanitize();

    // The optimal 2x 6-point 5th-order interpolator in z-form (z from 0 to 1,
    // centred between y2 and y3 at z = 0).
    static float interpolate6Point(float z, float y0, float y1, float y2, float y3, float y4,
                                   float y5);

    std::unique_ptr<State> state;
};

}  // namespace Quarrytone
