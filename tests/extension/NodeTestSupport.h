#pragma once
// Small helpers for node tests: planar and interleaved host buffers that own
// their samples, deterministic noise, and a one-call block runner.

#include <cstdint>
#include <vector>

#include "loomwire/LoomwireSDK.h"

namespace qt::test {

// A planar host buffer that owns its channels.
class PlanarBlock {
public:
    PlanarBlock(uint32_t channels, uint32_t frames, uint32_t sampleRate)
        : samples(channels, std::vector<float>(frames, 0.0f)), pointers(channels) {
        for (uint32_t c = 0; c < channels; c++) pointers[c] = samples[c].data();
        buffer = loomwire::AudioBuffer<float>(channels, frames, false, sampleRate, pointers.data());
    }
    PlanarBlock(const PlanarBlock&) = delete;
    PlanarBlock& operator=(const PlanarBlock&) = delete;

    std::vector<float>& channel(uint32_t c) { return samples[c]; }
    const std::vector<float>& channel(uint32_t c) const { return samples[c]; }
    uint32_t frames() const { return buffer.getNumberOfFrames(); }

    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;
    loomwire::AudioBuffer<float> buffer;
};

// An interleaved host buffer that owns its samples.
class InterleavedBlock {
public:
    InterleavedBlock(uint32_t channels, uint32_t frames, uint32_t sampleRate)
        : samples(size_t(channels) * frames, 0.0f),
          buffer(channels, frames, sampleRate, samples.data()) {}
    InterleavedBlock(const InterleavedBlock&) = delete;
    InterleavedBlock& operator=(const InterleavedBlock&) = delete;

    float& at(uint32_t channel, uint32_t frame) {
        return samples[size_t(frame) * buffer.getNumberOfChannels() + channel];
    }

    std::vector<float> samples;
    loomwire::AudioBuffer<float> buffer;
};

// Deterministic noise in [-0.5, 0.5).
inline void fillNoise(std::vector<float>& samples, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 12345u;
    for (float& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = float(state >> 8) / float(1u << 24) - 0.5f;
    }
}

template <typename NodeClass, typename In, typename Out>
bool runBlock(NodeClass& node, In& in, Out& out) {
    loomwire::AudioBus inBus(&in.buffer), outBus(&out.buffer);
    return node.process(inBus, outBus);
}

}  // namespace qt::test
