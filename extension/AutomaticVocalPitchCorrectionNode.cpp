/*
 * Applies a kit VocalPitchCorrector to a bus of one or two channels. process first copies the
 * input into the output, then corrects the output in place. A mono buffer is handed to the
 * corrector directly. A stereo buffer is interleaved into the scratch one piece at a time,
 * corrected there, and written back. The enabled flag is an atomic that the audio thread reads and
 * the property accessors write.
 */
#include "extension/AutomaticVocalPitchCorrectionNode.h"

#include <algorithm>

namespace loomwire::extensions::quarrytone {

AutomaticVocalPitchCorrectionNode::AutomaticVocalPitchCorrectionNode()
    : effect(std::make_unique<Quarrytone::VocalPitchCorrector>()), scratch(2, scratchFrames) {
    name = "AutomaticVocalPitchCorrectionNode";
}

AutomaticVocalPitchCorrectionNode::AutomaticVocalPitchCorrectionNode(const LWAnyMap&)
    : AutomaticVocalPitchCorrectionNode() {
    // Only the factory constructor turns the effect on; the default constructor leaves `enabled`
    // unchanged.
    enabled.store(true);
    registerProperty("enabled", booleanPropertySchema("Enables the effect.", false, AccessorForm::Result,
                                                      [this] { return isEnabled(); },
                                                      [this](bool value) { setEnabled(value); }));
}

AutomaticVocalPitchCorrectionNode::~AutomaticVocalPitchCorrectionNode() = default;

bool AutomaticVocalPitchCorrectionNode::setBusFormats(AudioBusFormat& in, AudioBusFormat& out) {
    return acceptBusFormats(BusRule::AtMostStereo, in, out);
}

bool AutomaticVocalPitchCorrectionNode::process(AudioBus& in, AudioBus& out) {
    // The copy comes first, so a disabled effect or a rejected buffer still passes the input
    // through unchanged.
    out.copyFrom(in);
    if (!enabled.load()) return false;
    if (out.buffer == nullptr) return false;
    const AudioBuffer<float>& buffer = *out.buffer;
    const uint32_t channels = buffer.getNumberOfChannels();
    const uint32_t frames = buffer.getNumberOfFrames();
    // More than two channels never reach the scratch; the bus keeps the copy.
    if (channels == 0 || channels > 2 || (frames > 0 && !buffer.isValid())) return false;

    // The rate is set from the bus on every block so that the corrector follows any rate change.
    effect->sampleRate = buffer.getSampleRate();
    if (channels == 1) {
        // One channel is contiguous in either layout: corrected in place.
        float* samples = buffer.getWritePointer(0);
        effect->process(samples, samples, false, frames);
        return true;
    }

    float* const work = scratch.getData();
    if (frames == 0) {
        effect->process(work, work, true, 0);  // applies the settings only
        return true;
    }
    const uint32_t rate = buffer.getSampleRate();
    for (uint32_t offset = 0; offset < frames;) {
        // A stereo block longer than the scratch is processed in consecutive pieces of at most
        // scratchFrames frames.
        const uint32_t n = std::min(scratchFrames, frames - offset);
        float* planes[2] = {nullptr, nullptr};
        AudioBuffer<float> piece;
        if (buffer.isInterleaved()) {
            // Interleaved frames hold two floats each, so the piece starts `offset * 2` floats in.
            piece = AudioBuffer<float>(2, n, rate, buffer.getWritePointer() + size_t(offset) * 2);
        } else {
            planes[0] = buffer.getWritePointer(0) + offset;
            planes[1] = buffer.getWritePointer(1) + offset;
            piece = AudioBuffer<float>(2, n, false, rate, planes);
        }
        AudioBuffer<float> interleavedBuffer(2, n, rate, work);
        interleave(piece, interleavedBuffer);
        effect->process(work, work, true, n);
        // The corrected samples are written back through `piece`, which points into the output
        // bus.
        deinterleave(interleavedBuffer, piece);
        offset += n;
    }
    return true;
}

}  // namespace loomwire::extensions::quarrytone
