#pragma once
// DelayNode: the input plus a delayed copy of it. A DelayLine delays each block
// and a FourInputStereoMixer (default gains, all 1) sums the delayed and the
// direct signal. Mono or stereo buses, run through the mono-or-stereo view:
// the line takes its sample rate from the output bus on every block. The
// factory does not offer it.
//
// One property, "delayMs" (plain accessor form), stored unchanged: the line
// clamps it to 0 .. maxDelayMs on its next block and writes the result back.
// A change of delay crossfades the delayed copy over one block. The mixer starts
// from level 0, so the first block fades in from silence. Blocks longer than the
// scratch run in pieces of at most 48000 frames.

#include <cstdint>
#include <memory>

#include "AudioData/AudioData.h"
#include "extension/EffectNodeFrame.h"
#include "kit/effects/DelayLine.h"
#include "kit/foundation/FourInputStereoMixer.h"
#include "loomwire/LoomwireSDK.h"

namespace loomwire::extensions::quarrytone {

class DelayNode : public SingleBusAudioProcessorNode {
public:
    using SingleBusAudioProcessorNode::process;
    using SingleBusAudioProcessorNode::setBusFormats;

    DelayNode(uint32_t samplerate, uint32_t maxSamplerate, uint32_t maxDelayMs);
    // As DelayNode(44100, 48000, 5000); the map is not read.
    explicit DelayNode(const LWAnyMap& config);
    ~DelayNode() override;

    bool setBusFormats(AudioBusFormat& in, AudioBusFormat& out) override;
    // Always true unless the output bus has no buffer.
    bool process(AudioBus& in, AudioBus& out) override;

    float getDelayMs() const { return effect->delayMs; }
    void setDelayMs(float value) { effect->delayMs = value; }

    // The kit objects, for tests and owners that configure them directly.
    Quarrytone::DelayLine& delayLine() { return *effect; }
    Quarrytone::FourInputStereoMixer& mixer() { return *mix; }

private:
    std::unique_ptr<Quarrytone::DelayLine> effect;
    std::unique_ptr<Quarrytone::FourInputStereoMixer> mix;
    AudioData<float> scratch;
    float* stereoChannels[2] = {nullptr, nullptr};
};

}  // namespace loomwire::extensions::quarrytone
