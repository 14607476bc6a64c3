#pragma once
// Mixes four mono inputs into one mono output with per-input gains and one output
// gain. Gain changes ramp over the next call (or piece of at most
// maxFramesPerPiece frames) exactly as in FourInputStereoMixer; there are no
// meters. A new mixer starts from level 0, so its first call fades in.

#include <cstdint>

#include "kit/foundation/Param.h"

namespace Quarrytone {

class FourInputMonoMixer {
public:
    static constexpr uint32_t maxFramesPerPiece = 1024;

    FourInputMonoMixer();

    // Linear gain per input.
    Param<float> inputGains[4];
    // Linear gain of the output.
    Param<float> outputGain;

    // Each input is numberOfFrames mono samples, or null for silence. The output
    // may be the same array as any input. 0 frames does nothing.
    void process(const float* input0, const float* input1, const float* input2,
                 const float* input3, float* output, uint32_t numberOfFrames);

private:
    void processPiece(const float* const inputs[4], float* output, uint32_t numberOfFrames);

    // Effective gains reached at the end of the previous piece.
    float levels[4];
};

}  // namespace Quarrytone
