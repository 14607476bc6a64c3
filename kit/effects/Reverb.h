#pragma once
// Stereo room reverb: eight damped feedback combs per channel fed with the
// scaled mono sum of the input, four all-passes in series per channel after
// them, a width cross-mix of the two wet signals, and the dry input added.
//
// In front of the combs sit a pre-delay (a DelayLine) and an optional low cut
// (a LowShelf Filter, -12 dB) on the reverb's input. The comb and all-pass
// lengths are fixed sample counts, the same at every rate. `mix` sets `dry` and
// `wet` through an equal-power law (applyMix).
//
// Work runs in blocks of at most 1024 frames; the switch state moves after each
// block. Disabling from On rings the tail out (Tail: the reverb is fed silence,
// the dry gain goes to 1) until a block's wet peak lies in (0, 0.0001); one
// block then fades the wet signal out and the reverb resets. Blocks of the same
// call after such a reset pass the dry source unchanged.
//
// A sample that is not finite (or an input whose left + right overflows) never
// enters the comb or all-pass lines: it is stored there as 0.

#include <cstdint>
#include <memory>

#include "kit/effects/FX.h"
#include "kit/foundation/Param.h"

namespace Quarrytone {

class Reverb : public FX {
public:
    // Parameters, validated on the next call that finds the reverb not Off (when
    // any of them changed), the validated value written back.
    Param<float> dry{0.0f};              // 0 .. 1, non-finite: 1
    Param<float> wet{0.0f};              // 0 .. 1, non-finite: 0
    Param<float> mix{0.0f};              // 0 .. 1, non-finite: 0.4; a change re-applies applyMix
    Param<float> width{1.0f};            // 0 .. 1, non-finite: 1
    Param<float> damping{0.5f};          // 0 .. 1, non-finite: 0.5
    Param<float> roomSize{0.8f};         // 0 .. 1, non-finite: 0.8
    Param<float> preDelayMs{0.0f};       // 0 .. 500, non-finite: 0
    Param<float> lowCutFrequency{0.0f};  // 20 .. samplerate / 2, non-finite: 0; active above 20 Hz

    static constexpr uint32_t blockFrames = 1024;

    // A failed allocation ends the process.
    Reverb(uint32_t initialSamplerate, uint32_t maximumSamplerate);
    ~Reverb() override;

    // Interleaved stereo; output may equal input; a null input is silence.
    // False (nothing written) when Off after the switch step, output is null or
    // numberOfFrames is 0.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

    // Sets dry, wet and mix from one control: above 0.99 fully wet (mix 1), below
    // 0.01 fully dry (mix 0); otherwise wet = cos(pi/2 (1 - mix)) and dry = 1
    // below a third, else cos(3pi/4 (mix - 1/3)). Writes the public fields only.
    void applyMix(float value);

private:
    friend struct ReverbTestAccess;
    struct State;

    void reset();
    void parameterPass();
    void runBlock(const float* drySource, const float* reverbSource, float* output, uint32_t frames);

    std::unique_ptr<State> state;
};

}  // namespace Quarrytone
