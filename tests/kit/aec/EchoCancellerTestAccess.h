#pragma once
// Reads the private state of an EchoCanceller in tests.

#include <cstdint>
#include <vector>

#include "kit/aec/EchoCanceller.h"

namespace Quarrytone {

struct EchoCancellerTestAccess {
    static int32_t transformLength(const EchoCanceller& c) { return c.length; }
    static int32_t log2Length(const EchoCanceller& c) { return c.log2Length; }
    static int32_t preferredBlock(const EchoCanceller& c) { return c.preferredBlock; }
    // The block limit that process() uses, which is also the hop of the adaptation.
    static int32_t blockLimit(const EchoCanceller& c) { return c.hop; }
    static int32_t gateWindow(const EchoCanceller& c) { return c.gateWindow; }
    static float threshold(const EchoCanceller& c) { return c.threshold; }
    static float holdTime(const EchoCanceller& c) { return c.holdTime; }
    static float protectionCopy(const EchoCanceller& c) { return c.protectionCopy; }
    static float speedCopy(const EchoCanceller& c) { return c.speedCopy; }
    static float smoothedRatio(const EchoCanceller& c) { return c.smoothedRatio; }
    static float ratioCoefficient(const EchoCanceller& c) { return c.ratioCoefficient; }
    static int32_t holdCounter(const EchoCanceller& c) { return c.holdCounter; }
    static int32_t hopsSinceSetup(const EchoCanceller& c) { return c.hopsSinceSetup; }
    static int32_t uncomputedFrames(const EchoCanceller& c) { return c.uncomputedFrames; }
    static uint64_t blocksProcessed(const EchoCanceller& c) { return c.blocksProcessed; }

    // The lengths of the last `count` (at most 4) blocks, oldest first.
    static std::vector<int32_t> recentBlocks(const EchoCanceller& c, int count) {
        std::vector<int32_t> blocks;
        for (int i = count; i >= 1; --i) blocks.push_back(c.recentBlocks[(c.blocksProcessed - i) % 4]);
        return blocks;
    }

    // The learning filter's spectrum, real parts then imaginary parts.
    static std::vector<float> filter(const EchoCanceller& c) {
        std::vector<float> spectrum(c.learningReal, c.learningReal + c.length / 2);
        spectrum.insert(spectrum.end(), c.learningImaginary, c.learningImaginary + c.length / 2);
        return spectrum;
    }
    // The output filter's spectrum, alike.
    static std::vector<float> outputFilter(const EchoCanceller& c) {
        std::vector<float> spectrum(c.filterReal, c.filterReal + c.length / 2);
        spectrum.insert(spectrum.end(), c.filterImaginary, c.filterImaginary + c.length / 2);
        return spectrum;
    }
};

}  // namespace Quarrytone
