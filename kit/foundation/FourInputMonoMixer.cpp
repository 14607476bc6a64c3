/*
 * Sums four mono inputs into one output, each scaled by its input gain times the output gain.
 * process cuts a call into pieces of at most maxFramesPerPiece frames, and processPiece ramps each
 * coefficient linearly from the level stored after the previous piece toward the new target, then
 * stores the target; a null input reads the shared silence.
 */
#include "kit/foundation/FourInputMonoMixer.h"

#include <cmath>

#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

static_assert(FourInputMonoMixer::maxFramesPerPiece <= silenceBufferSize,
              "an absent input reads one piece of the shared silence");

FourInputMonoMixer::FourInputMonoMixer() {
    for (auto& gain : inputGains) gain = 1.0f;
    outputGain = 1.0f;
    for (float& level : levels) level = 0.0f;
}

void FourInputMonoMixer::process(const float* input0, const float* input1, const float* input2,
                                 const float* input3, float* output, uint32_t numberOfFrames) {
    if (!output) return;
    const float* inputs[4] = {input0, input1, input2, input3};
    while (numberOfFrames > 0) {
        const uint32_t piece = numberOfFrames < maxFramesPerPiece ? numberOfFrames : maxFramesPerPiece;
        processPiece(inputs, output, piece);
        for (const float*& input : inputs)
            if (input) input += piece;
        output += piece;
        numberOfFrames -= piece;
    }
}

void FourInputMonoMixer::processPiece(const float* const inputs[4], float* output,
                                      uint32_t numberOfFrames) {
    // process only passes pieces of at least one frame, so r is finite. Example: level 0, target
    // 1, 4 frames give coefficients 0, 0.25, 0.5, 0.75; the next piece starts at 1.
    const float r = 1.0f / static_cast<float>(numberOfFrames);
    const float* in[4];
    for (int k = 0; k < 4; ++k) in[k] = inputs[k] ? inputs[k] : silenceBuffer();

    const float outGain = outputGain;
    float target[4], inc[4], c[4];
    for (int i = 0; i < 4; ++i) {
        const float t = inputGains[i] * outGain;
        target[i] = std::isfinite(t) ? t : 0.0f;
        inc[i] = (target[i] - levels[i]) * r;
        c[i] = levels[i];
    }

    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        const float x0 = in[0][f], x1 = in[1][f], x2 = in[2][f], x3 = in[3][f];
        const float y = ((x0 * c[0] + x1 * c[1]) + x2 * c[2]) + x3 * c[3];
        for (int i = 0; i < 4; ++i) c[i] += inc[i];
        output[f] = y;
    }

    for (int i = 0; i < 4; ++i) levels[i] = target[i];
}

}  // namespace Quarrytone
