#pragma once
// Guitar amplifier: two switchable distortion sounds, a five-band equaliser, a
// bass high-pass, a treble low-pass and three switchable loudspeaker-cabinet
// simulations, all built from 25 Filter objects.
//
// Signal flow per block: distortion sound 1, distortion sound 2, the bands at
// 80, 240, 750, 2200 and 6600 Hz, the bass high-pass, the treble low-pass, the
// Marshall, V-Twin and ADA cabinets. The five switched stages run only while
// their switch is on; any combination may be on, in series in that order.
//
// Unlike most effects, a disabled guitar amplifier copies its input to its
// output and returns true. Switching on crossfades from the dry input over the
// first 16 frames of the call, switching off back to the dry input over the last
// 16 frames (the whole call when it is shorter).
//
// Calls longer than 2048 frames are run in blocks of at most 2048 frames (the
// size of the cabinets' parallel-branch buffers), found by halving: a block
// longer than 2048 frames is split into two halves (the first one the shorter
// when the length is odd), each half again, until every block fits. So 2049
// frames run as 1024 + 1025, 3000 as 2 x 1500 and 5000 as 4 x 1250.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"

namespace Quarrytone {

class GuitarDistortion : public FX {
public:
    // Output level in dB of the last soft clip of each distortion sound; -96 .. 24.
    // Not finite: ignored (the value in use is written back).
    Param<float> gain{0.0f};
    // Drive of the first filter of each distortion sound; 0 .. 1. Not finite:
    // ignored (the value in use is written back).
    Param<float> drive{0.0f};
    // Corner of the bass high-pass in Hz; 1 .. 250. The high-pass runs only above 1.
    Param<float> bassFrequency{1.0f};
    // Corner of the treble low-pass in Hz; 6000 .. samplerate / 2 - 100 (unsigned
    // arithmetic). The low-pass runs only below the upper bound, which is also the
    // value after construction.
    Param<float> trebleFrequency;
    // Band gains in dB; -96 .. 24. A band runs only when its gain is not 0.
    Param<float> eq80Hz{0.0f};
    Param<float> eq240Hz{0.0f};
    Param<float> eq750Hz{0.0f};
    Param<float> eq2200Hz{0.0f};
    Param<float> eq6600Hz{0.0f};
    // Stage switches.
    Param<bool> distortionSound1{false};
    Param<bool> distortionSound2{false};
    Param<bool> marshallCabinetSimulation{false};
    Param<bool> adaCabinetSimulation{false};
    Param<bool> vtwinCabinetSimulation{false};

    // Frames crossfaded when switching on or off (the whole call when shorter).
    static constexpr uint32_t fadeFrames = 16;
    // The longest block the stages run at once.
    static constexpr uint32_t maxBlockFrames = 2048;

    explicit GuitarDistortion(uint32_t initialSamplerate);
    ~GuitarDistortion() override;

    // Interleaved stereo; input may equal output. Returns true and writes
    // numberOfFrames frames (a copy of the input while off); 0 frames write
    // nothing, complete a pending switch without a fade and return true. A null
    // input or output returns false and writes nothing.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

private:
    friend struct GuitarDistortionTestAccess;
    struct State;
    void applyParameters();
    void runBlock(const float* input, float* output, uint32_t frames);
    std::unique_ptr<State> state;
};

}  // namespace Quarrytone
