/*
 * Mixes four interleaved stereo inputs into one stereo output. process() cuts a call into pieces
 * of at most maxFramesPerPiece frames and moves every pointer past each piece. processPiece()
 * reads the gains once, ramps each of the eight channels from its stored level to its new target,
 * and records the peaks. The levels array carries the reached gains from one piece to the next.
 */
#include "kit/foundation/FourInputStereoMixer.h"

#include <cmath>

#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

// A null input reads silenceBuffer() in its place, so that buffer must hold one whole piece of
// stereo frames (2 x 1024 floats).
static_assert(FourInputStereoMixer::maxFramesPerPiece * 2 <= silenceBufferSize,
              "an absent input reads one piece of the shared silence");

FourInputStereoMixer::FourInputStereoMixer() {
    for (auto& gain : inputGains) gain = 1.0f;
    for (auto& peak : inputPeaks) peak = 0.0f;
    for (auto& gain : outputGains) gain = 1.0f;
    for (auto& peak : outputPeaks) peak = 0.0f;
    for (float& level : levels) level = 0.0f;
}

void FourInputStereoMixer::process(const float* input0, const float* input1, const float* input2,
                                   const float* input3, float* output, uint32_t numberOfFrames) {
    // With no output, nothing is mixed and the levels and peaks keep their previous values.
    if (!output) return;
    const float* inputs[4] = {input0, input1, input2, input3};
    while (numberOfFrames > 0) {
        const uint32_t piece = numberOfFrames < maxFramesPerPiece ? numberOfFrames : maxFramesPerPiece;
        processPiece(inputs, output, piece);
        // Null inputs stay null, so every piece again substitutes silence instead of stepping
        // through the silence buffer.
        for (const float*& input : inputs)
            if (input) input += 2 * piece;
        output += 2 * piece;
        numberOfFrames -= piece;
    }
}

void FourInputStereoMixer::processPiece(const float* const inputs[4], float* output,
                                        uint32_t numberOfFrames) {
    // Each piece process() passes has at least one frame. Example: 4 frames from level 0 to target
    // 1 give inc 0.25. The frames get gains 0, 0.25, 0.5 and 0.75, and the next piece starts at 1.
    const float r = 1.0f / static_cast<float>(numberOfFrames);
    const float* in[4];
    for (int k = 0; k < 4; ++k) in[k] = inputs[k] ? inputs[k] : silenceBuffer();

    // The gains are read once per piece; a change reaches the output as a ramp.
    const float outGain[2] = {outputGains[0], outputGains[1]};
    float target[8], inc[8], c[8];
    for (int i = 0; i < 8; ++i) {
        const float t = inputGains[i] * outGain[i & 1];
        // A NaN or infinite gain product targets silence, so it never enters levels.
        target[i] = std::isfinite(t) ? t : 0.0f;
        inc[i] = (target[i] - levels[i]) * r;
        c[i] = levels[i];
    }

    float inPeak[8] = {};
    float outPeakL = 0.0f, outPeakR = 0.0f;
    for (uint32_t f = 0; f < numberOfFrames; ++f) {
        // All eight inputs are read before the frame is written: output may alias any input.
        float x[8];
        for (int k = 0; k < 4; ++k) {
            x[2 * k] = in[k][2 * f];
            x[2 * k + 1] = in[k][2 * f + 1];
        }
        for (int i = 0; i < 8; ++i) {
            const float a = std::fabs(x[i]);
            inPeak[i] = a > inPeak[i] ? a : inPeak[i];
        }
        const float left = ((x[0] * c[0] + x[2] * c[2]) + x[4] * c[4]) + x[6] * c[6];
        const float right = ((x[1] * c[1] + x[3] * c[3]) + x[5] * c[5]) + x[7] * c[7];
        const float al = std::fabs(left), ar = std::fabs(right);
        outPeakL = al > outPeakL ? al : outPeakL;
        outPeakR = ar > outPeakR ? ar : outPeakR;
        for (int i = 0; i < 8; ++i) c[i] += inc[i];
        output[2 * f] = left;
        output[2 * f + 1] = right;
    }

    // The peaks cover this piece only, so after a long call the meters show its last piece.
    for (int i = 0; i < 8; ++i) {
        inputPeaks[i] = inPeak[i];
        levels[i] = target[i];  // exactly, not the sum of the increments
    }
    outputPeaks[0] = outPeakL;
    outputPeaks[1] = outPeakR;
}

}  // namespace Quarrytone
