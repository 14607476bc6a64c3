#include "kit/timestretch/rateResampler.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>

#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

static_assert(rateResampler::int16Scale == 1.0f / 32767.0f,
              "the 16-bit scale is the float nearest 1/32767");

namespace {

// The working ratio a call starts from.
inline float startingRatio(float requested) {
    if (!std::isfinite(requested) || !(requested > 0.0f)) return 1.0f;
    return requested < rateResampler::minimumRatio ? rateResampler::minimumRatio : requested;
}

inline float usableIncrement(float increment) {
    if (!std::isfinite(increment)) return 0.0f;
    if (increment < -rateResampler::incrementLimit || increment > rateResampler::incrementLimit)
        return 0.0f;
    return increment;
}

// floor(frames / ratio) + 2 output frames, at most INT32_MAX; ratio is a working
// ratio (finite, at least minimumRatio).
inline int64_t boundedOutput(int32_t frames, float ratio) {
    const double bound =
        std::floor(static_cast<double>(frames) / static_cast<double>(ratio)) + 2.0;
    return bound < static_cast<double>(INT32_MAX) ? static_cast<int64_t>(bound) : INT32_MAX;
}

// The history after a block of frames: the last five frames of the sequence
// F0..F4 followed by the block, into F0..F4; F5 is left alone.
inline void shiftInFrames(float* history, const float* frames, int32_t count) {
    if (count >= 5) {
        std::memcpy(history, frames + 2 * static_cast<ptrdiff_t>(count - 5), 10 * sizeof(float));
        return;
    }
    const int32_t keep = 5 - count;
    std::memmove(history, history + 2 * count, 2 * static_cast<size_t>(keep) * sizeof(float));
    std::memcpy(history + 2 * keep, frames, 2 * static_cast<size_t>(count) * sizeof(float));
}

// The optimal 2x 6-point 5th-order interpolator in z-form; see interpolate6Point.
inline float sixPoint(float z, float y0, float y1, float y2, float y3, float y4, float y5) {
    const float even1 = y3 + y2, odd1 = y3 - y2;
    const float even2 = y4 + y1, odd2 = y4 - y1;
    const float even3 = y5 + y0, odd3 = y5 - y0;
    const float c0 = 0.40513396f * even1 + 0.09251794f * even2 + 0.002348066f * even3;
    const float c1 = 0.28342807f * odd1 + 0.21703278f * odd2 + 0.013092947f * odd3;
    const float c2 = -0.19133769f * even1 + 0.16187845f * even2 + 0.029460171f * even3;
    const float c3 = -0.16471626f * odd1 - 0.0015454721f * odd2 + 0.033992715f * odd3;
    const float c4 = 0.038457986f * even1 - 0.05712936f * even2 + 0.01866751f * even3;
    const float c5 = 0.0431795f * odd1 - 0.018028142f * odd2 + 0.0015217002f * odd3;
    return ((((c5 * z + c4) * z + c3) * z + c2) * z + c1) * z + c0;
}

// The interpolation loop, one instantiation per path so that the per-frame
// branch on the quality goes away. Reads `remaining` frames starting at `in`,
// moving by `step` samples per frame.
template <bool HighQuality>
int32_t runInterpolation(const int16_t* in, ptrdiff_t step, int32_t remaining, float* out,
                         float increment, float* history, float& phaseRef, float& ratioRef) {
    const int32_t frames = remaining;
    constexpr float k = rateResampler::int16Scale;
    float l0 = history[0], r0 = history[1], l1 = history[2], r1 = history[3];
    float l2 = history[4], r2 = history[5], l3 = history[6], r3 = history[7];
    float l4 = history[8], r4 = history[9];
    // The first frame read goes straight into F5.
    float l5 = static_cast<float>(in[0]) * k;
    float r5 = static_cast<float>(in[1]) * k;
    float phase = phaseRef;
    float ratio = ratioRef;
    const bool ramp = increment != 0.0f;
    int32_t written = 0;
    // The float phase does not advance by exactly `ratio` per output frame; at
    // ratios near the floor its rounding can add a few frames per thousand input
    // frames beyond the count the caller sized for. The output never goes past
    // that size: frames beyond it are not written (only ever at such ratios).
    float smallest = ratio;
    int64_t limit = boundedOutput(frames, smallest);

    for (;;) {
        // Consume input until the next output position lies between F4 and F5.
        // The ratio moves once per consumed frame, the block's last frame
        // included, so that a ramp does not depend on how the input is split.
        while (phase > 1.0f) {
            phase -= 1.0f;
            if (ramp) {
                const float next = ratio + increment;
                ratio = next < rateResampler::minimumRatio ? rateResampler::minimumRatio : next;
                if (ratio < smallest) {
                    smallest = ratio;
                    limit = boundedOutput(frames, smallest);
                }
            }
            if (--remaining == 0) goto finished;
            in += step;
            l0 = l1; r0 = r1;
            l1 = l2; r1 = r2;
            l2 = l3; r2 = r3;
            l3 = l4; r3 = r4;
            l4 = l5; r4 = r5;
            l5 = static_cast<float>(in[0]) * k;
            r5 = static_cast<float>(in[1]) * k;
        }
        if (written < limit) {
            if constexpr (HighQuality) {
                out[0] = sixPoint(phase, l0, l1, l2, l3, l4, l5);
                out[1] = sixPoint(phase, r0, r1, r2, r3, r4, r5);
            } else {
                out[0] = (1.0f - phase) * l4 + phase * l5;
                out[1] = (1.0f - phase) * r4 + phase * r5;
            }
            out += 2;
            ++written;
        }
        phase += ratio;
    }

finished:
    // F4 ends as the last frame read.
    history[0] = l1; history[1] = r1;
    history[2] = l2; history[3] = r2;
    history[4] = l3; history[5] = r3;
    history[6] = l4; history[7] = r4;
    history[8] = l5; history[9] = r5;
    history[10] = l5; history[11] = r5;
    phaseRef = phase;
    ratioRef = ratio;
    return written;
}

}  // namespace

rateResampler::rateResampler() : state(std::make_unique<State>()) {
    state->filter.enabled = true;
    reset();
}

rateResampler::~rateResampler() = default;

void rateResampler::destroy() { delete this; }

void rateResampler::reset() {
    State& st = *state;
    std::memset(st.history, 0, sizeof(st.history));
    st.phase = 0.0f;
    // Eight silent frames clear the filter's memory.
    float silence[16] = {};
    st.filter.process(silence, silence, 8);
}

void rateResampler::resetWithoutDelay(bool highQuality) {
    reset();
    // The linear path writes between F4 and F5 at phase, the polynomial path
    // half a frame past F2 plus phase, F5 being the newest frame read: these
    // phases consume the frames up to where the first input frame is the one
    // written.
    state->phase = highQuality ? 2.5f : 1.0f;
}

int64_t rateResampler::outputFramesBound(int32_t numberOfFrames, float smallestRatio) {
    if (numberOfFrames <= 0) return 0;
    return boundedOutput(numberOfFrames, startingRatio(smallestRatio));
}

float rateResampler::interpolate6Point(float z, float y0, float y1, float y2, float y3, float y4,
                                       float y5) {
    return sixPoint(z, y0, y1, y2, y3, y4, y5);
}

int32_t rateResampler::interpolate(const int16_t* input, float* output, int32_t numberOfFrames,
                                   bool reverse, bool highQuality, float increment) {
    State& st = *state;
    const int16_t* first = reverse ? input + 2 * static_cast<ptrdiff_t>(numberOfFrames - 1) : input;
    const ptrdiff_t step = reverse ? -2 : 2;
    return highQuality ? runInterpolation<true>(first, step, numberOfFrames, output, increment,
                                                st.history, st.phase, st.currentRatio)
                       : runInterpolation<false>(first, step, numberOfFrames, output, increment,
                                                 st.history, st.phase, st.currentRatio);
}

void rateResampler::takeHistory(const float* frames, int32_t numberOfFrames) {
    shiftInFrames(state->history, frames, numberOfFrames);
}

void rateResampler::sanitize() {
    State& st = *state;
    for (float& v : st.history)
        if (!std::isfinite(v)) v = 0.0f;
    if (!std::isfinite(st.currentRatio)) st.currentRatio = 1.0f;
    if (!std::isfinite(st.phase)) st.phase = 0.0f;
}

int32_t rateResampler::processShortToFloat(const int16_t* input, float* output,
                                           int32_t numberOfFrames, bool reverse, bool highQuality,
                                           float increment) {
    if (numberOfFrames <= 0 || input == nullptr || output == nullptr) return 0;
    increment = usableIncrement(increment);
    State& st = *state;
    st.currentRatio = startingRatio(ratio);

    if (!reverse && increment == 0.0f && st.currentRatio == 1.0f) {
        const uint32_t n = static_cast<uint32_t>(numberOfFrames);
        int16ToFloat(input, output, n, 2);
        takeHistory(output, numberOfFrames);
        sanitize();
        st.phase = 1.0f;
        return numberOfFrames;
    }

    const int32_t written = interpolate(input, output, numberOfFrames, reverse, highQuality, increment);
    sanitize();
    ratio = st.currentRatio;
    return written;
}

int32_t rateResampler::processShortToShort(const int16_t* input, float* work, int16_t* output,
                                           int32_t numberOfFrames, bool reverse, bool highQuality,
                                           float increment) {
    if (numberOfFrames <= 0 || input == nullptr || output == nullptr) return 0;
    increment = usableIncrement(increment);
    State& st = *state;
    const float current = startingRatio(ratio);

    if (!reverse && increment == 0.0f && current == 1.0f) {
        st.currentRatio = current;
        if (output != input)
            std::memmove(output, input, 2 * static_cast<size_t>(numberOfFrames) * sizeof(int16_t));
        // Only the last five frames matter to the history.
        const int32_t tail = numberOfFrames < 5 ? numberOfFrames : 5;
        float frames[10];
        int16ToFloat(output + 2 * static_cast<ptrdiff_t>(numberOfFrames - tail), frames,
                     static_cast<uint32_t>(tail), 2);
        takeHistory(frames, tail);
        sanitize();
        st.phase = 1.0f;
        return numberOfFrames;
    }

    if (work == nullptr) return 0;
    st.currentRatio = current;
    const int32_t written = interpolate(input, work, numberOfFrames, reverse, highQuality, increment);
    floatToInt16(work, output, static_cast<uint32_t>(written), 2);
    sanitize();
    ratio = st.currentRatio;
    return written;
}

}  // namespace Quarrytone
