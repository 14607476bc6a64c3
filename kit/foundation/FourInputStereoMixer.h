#pragma once
// Mixes four interleaved stereo inputs into one interleaved stereo output with
// per-channel gains and peak meters.
//
// A control thread writes the gains at any time; each call of process() (or each
// piece of at most maxFramesPerPiece frames of a longer call) reads them once at
// its start and ramps linearly from the levels reached by the previous piece to
// the new ones, so gain changes never click. A new mixer starts from level 0,
// so its first call fades in. One thread calls process() at a time.

#include <cstdint>

#include "kit/foundation/Param.h"

namespace Quarrytone {

class FourInputStereoMixer {
public:
    // Longer calls are processed as consecutive pieces of this many frames.
    static constexpr uint32_t maxFramesPerPiece = 1024;

    FourInputStereoMixer();

    // Linear gain per input channel: input k's left at 2k, its right at 2k + 1.
    Param<float> inputGains[8];
    // Largest |sample| of each input channel over the last piece processed.
    Param<float> inputPeaks[8];
    // Linear gain of the output's left and right channel.
    Param<float> outputGains[2];
    // Largest |sample| of the output's left and right channel over the last piece.
    Param<float> outputPeaks[2];

    // Each input is numberOfFrames interleaved stereo frames, or null for silence.
    // The output may be the same array as any input. 0 frames does nothing.
    void process(const float* input0, const float* input1, const float* input2,
                 const float* input3, float* output, uint32_t numberOfFrames);

private:
    void processPiece(const float* const inputs[4], float* output, uint32_t numberOfFrames);

    // Effective gains reached at the end of the previous piece.
    float levels[8];
};

}  // namespace Quarrytone
