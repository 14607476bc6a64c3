#pragma once
// out = a x gainA + b x gainB on interleaved stereo frames, each gain moving by
// its step after every frame. A null source is silence and costs nothing; with
// both null the output is zeroed. The gains are left at their values after the
// last frame. Used where an effect mixes its input with one delayed or replayed
// signal under two ramps (Echo, Roll).

#include <cstdint>
#include <cstring>

namespace Quarrytone {

namespace rampedmix_detail {

template <bool hasA, bool hasB>
inline void mix(const float* a, float& gainA, float stepA, const float* b, float& gainB, float stepB, float* out,
                uint32_t frames) {
    float ga = gainA, gb = gainB;
    for (uint32_t f = 0; f < frames; ++f) {
        float l = 0.0f, r = 0.0f;
        if constexpr (hasA) {
            l = a[2 * f] * ga;
            r = a[2 * f + 1] * ga;
        }
        if constexpr (hasB) {
            if constexpr (hasA) {
                l += b[2 * f] * gb;
                r += b[2 * f + 1] * gb;
            } else {
                l = b[2 * f] * gb;
                r = b[2 * f + 1] * gb;
            }
        }
        out[2 * f] = l;
        out[2 * f + 1] = r;
        ga += stepA;
        gb += stepB;
    }
    gainA = ga;
    gainB = gb;
}

}  // namespace rampedmix_detail

inline void mixRampedStereo(const float* a, float& gainA, float stepA, const float* b, float& gainB, float stepB,
                            float* out, uint32_t frames) {
    if (a && b) rampedmix_detail::mix<true, true>(a, gainA, stepA, b, gainB, stepB, out, frames);
    else if (a) rampedmix_detail::mix<true, false>(a, gainA, stepA, b, gainB, stepB, out, frames);
    else if (b) rampedmix_detail::mix<false, true>(a, gainA, stepA, b, gainB, stepB, out, frames);
    else std::memset(out, 0, 2 * sizeof(float) * frames);
}

}  // namespace Quarrytone
