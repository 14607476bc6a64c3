#pragma once
// Small helpers for node tests: planar and interleaved host buffers that own
// their samples, deterministic noise, a finiteness check, and a one-call block
// runner.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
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

// Fills channels 0 and 1 of a planar block with noise of their own seeds.
template <typename Block>
void fillStereoNoise(Block& block, uint32_t leftSeed, uint32_t rightSeed) {
    fillNoise(block.channel(0), leftSeed);
    fillNoise(block.channel(1), rightSeed);
}

// True when every sample of channels 0 and 1 of a planar block is finite.
template <typename Block>
bool stereoIsFinite(const Block& block) {
    for (uint32_t c = 0; c < 2; c++)
        for (float v : block.channel(c))
            if (!std::isfinite(v)) return false;
    return true;
}

template <typename NodeClass, typename In, typename Out>
bool runBlock(NodeClass& node, In& in, Out& out) {
    loomwire::AudioBus inBus(&in.buffer), outBus(&out.buffer);
    return node.process(inBus, outBus);
}

// The audio side of a concurrency test: runs a 256-frame stereo noise block
// (seeds `leftSeed`, `rightSeed`) through `node` again and again while a control
// thread calls `controlRound(i)` for i = 0, 1, ... (yielding after each round).
// It runs `minBlocks` blocks, and on (up to 200000) until the control side has
// made `minRounds` rounds. Every block must write and every output stay finite.
template <typename NodeClass, typename ControlRound>
void processWhileControlling(NodeClass& node, uint32_t leftSeed, uint32_t rightSeed, int minBlocks,
                             ControlRound controlRound, uint32_t minRounds = 0) {
    std::atomic<bool> done{false};
    std::atomic<uint32_t> rounds{0};
    std::thread control([&] {
        for (int i = 0; !done.load(); i++, rounds.fetch_add(1)) {
            controlRound(i);
            std::this_thread::yield();
        }
    });
    PlanarBlock in(2, 256, 48000), out(2, 256, 48000);
    fillStereoNoise(in, leftSeed, rightSeed);
    bool finite = true;
    for (int block = 0; block < minBlocks || (rounds.load() < minRounds && block < 200000); block++) {
        EXPECT_TRUE(runBlock(node, in, out));
        finite = finite && stereoIsFinite(out);
    }
    done = true;
    control.join();
    EXPECT_TRUE(finite);
}

}  // namespace qt::test
