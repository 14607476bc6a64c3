#pragma once
// Sample-rate and bit-depth reducer.
//
// A phasor running at `frequency` decides when a new input frame is sampled;
// between those instants the output holds the last sampled frame. Every sampled
// value is quantised to steps of 1 / 2^bits. At 16 bits and the highest allowed
// frequency the signal passes untouched and process writes nothing. Switching on
// crossfades from the dry input over the first 64 frames of the call; switching
// off crossfades back to the dry input over the last 64 frames.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

class Bitcrusher : public FX {
public:
    // Sample-and-hold rate in Hz; limited to 20 .. min(samplerate / 2 - 1, 20000)
    // (the upper limit in unsigned arithmetic, so a rate of 0 or 1 allows 20000).
    Param<uint32_t> frequency{8000};
    // Bit depth of the quantiser; 1 .. 16 (0 becomes 1).
    Param<uint8_t> bits{8};

    // Frames crossfaded when switching on or off (the whole call when shorter).
    static constexpr uint32_t fadeFrames = 64;

    explicit Bitcrusher(uint32_t initialSamplerate);
    ~Bitcrusher() override;

    // Interleaved stereo; input may equal output. False (output untouched) when the
    // effect is off, in pass-through, or input or output is null. A 0-frame call
    // that is neither writes nothing, completes a pending switch and returns true.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

private:
    struct State;
    void updateParameters();
    std::unique_ptr<State> state;
};

// Quantiser level of one sample: trunc(x x steps + 0.5), toward zero. A NaN gives
// 0 and a scaled value outside the 32-bit range saturates, so every sample has a
// defined level.
int32_t bitcrusherLevel(float x, float steps);

}  // namespace Quarrytone
