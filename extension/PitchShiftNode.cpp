#include "extension/PitchShiftNode.h"

namespace loomwire::extensions::quarrytone {

// A minimum rate of 0.75 selects 2048-point frames with an overlap of 4.
PitchShiftNode::PitchShiftNode(int samplerate)
    : effect(std::make_unique<Quarrytone::TimeStretcher>(static_cast<uint32_t>(samplerate), 0.75f)),
      scratch(2, scratchFrames) {
    name = "PitchShiftNode";
}

PitchShiftNode::PitchShiftNode(const LWAnyMap&) : PitchShiftNode(44100) {}

PitchShiftNode::~PitchShiftNode() = default;

bool PitchShiftNode::setBusFormats(AudioBusFormat& in, AudioBusFormat& out) {
    return acceptBusFormats(BusRule::AtMostStereo, in, out);
}

bool PitchShiftNode::process(AudioBus& in, AudioBus& out) {
    if (!enabled) {
        out.copyFrom(in);
        return true;
    }
    // The view path copies the input into the output first and then hands the
    // output's channel 0 and channel 1 (channel 0 twice on a mono bus) through
    // the scratch in pieces of at most scratchFrames frames.
    float* stereoContainer[2] = {nullptr, nullptr};
    bool rateSet = false;
    return runViewPath(in, out, scratch, stereoContainer, [&](float* interleaved, uint32_t frames) {
        if (!rateSet) {
            effect->inputSampleRate = out.buffer->getSampleRate();
            rateSet = true;
        }
        if (frames == 0) return false;
        effect->pushFrames(interleaved, static_cast<int32_t>(frames));
        // Too few finished frames leave the scratch alone: it still holds the
        // input, so the piece passes dry.
        effect->pullFrames(interleaved, static_cast<int32_t>(frames));
        return true;
    });
}

}  // namespace loomwire::extensions::quarrytone
