#pragma once
// The reference that effect-node tests compare against: a kit effect run by the
// test itself on interleaved stereo, in calls of a chosen length, the way an
// owner of the kit object would run it.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kit/effects/FX.h"

namespace qt::test {

// Runs `kit` in place over the stereo pair (left, right) in calls of at most
// `callFrames` frames, with the kit's sample rate set to `rate` before each call.
// Where a call writes nothing, the channels keep their input.
inline void runKitOnChannels(Quarrytone::FX& kit, std::vector<float>& left, std::vector<float>& right,
                             uint32_t callFrames, uint32_t rate) {
    const uint32_t frames = uint32_t(left.size());
    std::vector<float> work(size_t(std::min(callFrames, std::max(frames, 1u))) * 2);
    for (uint32_t offset = 0; offset < frames; offset += callFrames) {
        const uint32_t n = std::min(callFrames, frames - offset);
        for (uint32_t i = 0; i < n; i++) {
            work[2 * i] = left[offset + i];
            work[2 * i + 1] = right[offset + i];
        }
        kit.samplerate = rate;
        if (!kit.process(work.data(), work.data(), n)) continue;
        for (uint32_t i = 0; i < n; i++) {
            left[offset + i] = work[2 * i];
            right[offset + i] = work[2 * i + 1];
        }
    }
}

}  // namespace qt::test
