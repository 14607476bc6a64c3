#pragma once
// The reference that effect-node tests compare against: a kit effect run by the
// test itself on interleaved stereo, in calls of a chosen length, the way an
// owner of the kit object would run it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kit/effects/FX.h"

namespace qt::test {

// Runs `kit` in place over the stereo pair (left, right) in calls of at most
// `callFrames` frames, interleaved, with `beforeCall()` before each call. Where a
// call writes nothing, the channels keep their input.
template <typename Kit, typename BeforeCall>
void runKitOnChannelsWith(Kit& kit, std::vector<float>& left, std::vector<float>& right, uint32_t callFrames,
                          BeforeCall beforeCall) {
    const uint32_t frames = uint32_t(left.size());
    std::vector<float> work(size_t(std::min(callFrames, std::max(frames, 1u))) * 2);
    for (uint32_t offset = 0; offset < frames; offset += callFrames) {
        const uint32_t n = std::min(callFrames, frames - offset);
        for (uint32_t i = 0; i < n; i++) {
            work[2 * i] = left[offset + i];
            work[2 * i + 1] = right[offset + i];
        }
        beforeCall();
        if (!kit.process(work.data(), work.data(), n)) continue;
        for (uint32_t i = 0; i < n; i++) {
            left[offset + i] = work[2 * i];
            right[offset + i] = work[2 * i + 1];
        }
    }
}

// As above, the kit's own sample rate left as it is: the way the owner of the
// kit object would run it.
template <typename Kit>
void runKitOnChannels(Kit& kit, std::vector<float>& left, std::vector<float>& right, uint32_t callFrames) {
    runKitOnChannelsWith(kit, left, right, callFrames, [] {});
}

// As above, with the kit's sample rate set to `rate` before each call.
inline void runKitOnChannels(Quarrytone::FX& kit, std::vector<float>& left, std::vector<float>& right,
                             uint32_t callFrames, uint32_t rate) {
    runKitOnChannelsWith(kit, left, right, callFrames, [&] { kit.samplerate = rate; });
}

// Expects channels 0 and 1 of the planar block `out` to equal those of `in` run
// through `reference` in calls of at most `callFrames` frames (its own rate kept).
template <typename Kit, typename Block>
void expectStereoEqualsKit(const Block& in, const Block& out, Kit& reference, uint32_t callFrames) {
    std::vector<float> left = in.channel(0), right = in.channel(1);
    runKitOnChannels(reference, left, right, callFrames);
    EXPECT_EQ(out.channel(0), left);
    EXPECT_EQ(out.channel(1), right);
}

// As above, with the kit's sample rate set to `rate` before each call.
template <typename Block>
void expectStereoEqualsKit(const Block& in, const Block& out, Quarrytone::FX& reference, uint32_t callFrames,
                           uint32_t rate) {
    std::vector<float> left = in.channel(0), right = in.channel(1);
    runKitOnChannels(reference, left, right, callFrames, rate);
    EXPECT_EQ(out.channel(0), left);
    EXPECT_EQ(out.channel(1), right);
}

}  // namespace qt::test
