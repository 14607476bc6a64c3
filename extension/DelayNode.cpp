#include "extension/DelayNode.h"

namespace loomwire::extensions::quarrytone {

DelayNode::DelayNode(uint32_t samplerate, uint32_t maxSamplerate, uint32_t maxDelayMs)
    : effect(std::make_unique<Quarrytone::DelayLine>(maxDelayMs, maxSamplerate, int32_t(scratchFrames), samplerate)),
      mix(std::make_unique<Quarrytone::FourInputStereoMixer>()),
      scratch(2, scratchFrames) {
    name = "DelayNode";
    registerProperty("delayMs", floatPropertySchema("The delay time in milliseconds.", 0.0f, 5000.0f, 0.0f,
                                                    AccessorForm::Plain, this, &DelayNode::getDelayMs,
                                                    &DelayNode::setDelayMs));
}

DelayNode::DelayNode(const LWAnyMap&) : DelayNode(44100u, 48000u, 5000u) {}

DelayNode::~DelayNode() = default;

bool DelayNode::setBusFormats(AudioBusFormat& in, AudioBusFormat& out) {
    return acceptBusFormats(BusRule::AtMostStereo, in, out);
}

bool DelayNode::process(AudioBus& in, AudioBus& out) {
    if (out.buffer) effect->samplerate = out.buffer->getSampleRate();
    // The block runs in pieces of at most one scratch-full, which is also the
    // most frames the delay line takes in one call. When the line gives nothing
    // back (0 frames), the bus keeps the copied input.
    return runViewPath(in, out, scratch, stereoChannels, [this](float* data, uint32_t frames) {
        const float* delayed = effect->process(data, int32_t(frames));
        if (!delayed) return false;
        mix->process(delayed, data, nullptr, nullptr, data, frames);
        return true;
    });
}

}  // namespace loomwire::extensions::quarrytone
