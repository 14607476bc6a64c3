/*
 * Mixes the microphone and loudspeaker buses to mono, runs the echo canceller over the block in
 * pieces of at most pieceFrames, and writes the mono result into every channel of the output bus.
 * process checks the buses, sets the canceller's sample rate from the microphone, then for each
 * piece calls monoSignal on both inputs, lets the canceller fill outputMono, and copies that out
 * with the output's stride. The four member buffers hold pieceFrames frames and are reused on
 * every call, which is why no piece may be longer.
 */
#include "extension/AECNode.h"

#include <algorithm>

#include "kit/foundation/SampleUtilities.h"

namespace loomwire::extensions::quarrytone {

namespace {

// True for one or two channels that either hold zero frames or report valid memory.
bool oneOrTwoChannels(const AudioBuffer<float>& buffer) {
    const uint32_t channels = buffer.getNumberOfChannels();
    // A buffer of no frames needs no memory.
    return (channels == 1 || channels == 2) && (buffer.getNumberOfFrames() == 0 || buffer.isValid());
}

}  // namespace

AECNode::AECNode()
    : AudioProcessorNode(2, 1),
      canceller(std::make_unique<Quarrytone::EchoCanceller>()),
      microphoneMono(1, pieceFrames),
      loudspeakerMono(1, pieceFrames),
      outputMono(1, pieceFrames),
      stereoScratch(2, pieceFrames) {
    name = "AECNode";
}

AECNode::AECNode(const LWAnyMap&) : AECNode() {}

AECNode::~AECNode() = default;

bool AECNode::setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) {
    return AudioBusFormatList::matchBusFormats(inputs, outputs);
}

const float* AECNode::monoSignal(const AudioBuffer<float>& buffer, uint32_t start, uint32_t frames,
                                 AudioData<float>& mono) {
    // A mono bus needs no mixdown; its own memory, offset by start, goes straight to the
    // canceller.
    if (buffer.getNumberOfChannels() == 1) return buffer.getReadPointer(0) + start;
    const float* interleaved;
    if (buffer.isInterleaved()) {
        // Interleaved stereo holds two samples per frame, so frame start begins at sample 2 *
        // start.
        interleaved = buffer.getReadPointer(0) + static_cast<std::size_t>(start) * 2u;
    } else {
        const float* channels[2] = {buffer.getReadPointer(0) + start, buffer.getReadPointer(1) + start};
        // stereoToMonoRamp reads interleaved pairs, so planar stereo is interleaved into
        // stereoScratch first; frames never exceeds pieceFrames, so it fits.
        interleaveChannels(channels, stereoScratch.getData(), 2, frames);
        interleaved = stereoScratch.getData();
    }
    // Left + right at full gain each: the sum, not the mean.
    Quarrytone::stereoToMonoRamp(interleaved, mono.getData(), 1.0f, 1.0f, 1.0f, 1.0f, frames);
    return mono.getData();
}

bool AECNode::process(AudioBusList& inputs, AudioBusList& outputs) {
    AudioBus* microphoneBus = inputs.getBus(0);
    AudioBus* loudspeakerBus = inputs.getBus(1);
    AudioBus* outputBus = outputs.getBus(0);
    if (microphoneBus == nullptr || microphoneBus->buffer == nullptr || loudspeakerBus == nullptr ||
        loudspeakerBus->buffer == nullptr || outputBus == nullptr || outputBus->buffer == nullptr)
        return false;
    const AudioBuffer<float>& microphone = *microphoneBus->buffer;
    const AudioBuffer<float>& loudspeaker = *loudspeakerBus->buffer;
    AudioBuffer<float>& output = *outputBus->buffer;
    if (!oneOrTwoChannels(microphone) || !oneOrTwoChannels(loudspeaker)) return false;
    // The loudspeaker must cover the microphone's frames, and nothing is read past either.
    const uint32_t frames = microphone.getNumberOfFrames();
    if (loudspeaker.getNumberOfFrames() != frames) return false;

    canceller->sampleRate = microphone.getSampleRate();
    const bool outputUsable = oneOrTwoChannels(output);
    const uint32_t outputFrames = outputUsable ? output.getNumberOfFrames() : 0u;
    const uint32_t outputChannels = output.getNumberOfChannels();
    const uint32_t stride = output.getStride();

    // An empty block still reaches the canceller, with null pointers and zero frames.
    if (frames == 0) {
        canceller->process(nullptr, nullptr, nullptr, 0);
        return outputUsable;
    }
    for (uint32_t start = 0; start < frames; start += pieceFrames) {
        // For example, 100000 frames run as pieces of 48000, 48000 and 4000.
        const uint32_t piece = std::min(pieceFrames, frames - start);
        const float* microphoneSignal = monoSignal(microphone, start, piece, microphoneMono);
        const float* loudspeakerSignal = monoSignal(loudspeaker, start, piece, loudspeakerMono);
        float* result = outputMono.getData();
        canceller->process(loudspeakerSignal, microphoneSignal, result, piece);
        // The canceller has already run on this piece, so its state moves on even when the output
        // is too short to receive it; an unusable output has outputFrames 0 and skips every copy.
        if (start >= outputFrames) continue;
        // Never past the output buffer; a stereo output carries the signal twice.
        const uint32_t count = std::min(piece, outputFrames - start);
        for (uint32_t c = 0; c < outputChannels; ++c) {
            // stride is the step between frames of one channel, so each frame goes to i * stride.
            float* to = output.getWritePointer(c) + static_cast<std::size_t>(start) * stride;
            for (uint32_t i = 0; i < count; ++i) to[static_cast<std::size_t>(i) * stride] = result[i];
        }
    }
    // An unusable output returns false only after every piece has gone through the canceller.
    if (!outputUsable) return false;
    // Output frames beyond the block are silenced, as a bus copy does.
    for (uint32_t c = 0; c < outputChannels; ++c) {
        float* to = output.getWritePointer(c);
        for (uint32_t f = frames; f < outputFrames; ++f) to[static_cast<std::size_t>(f) * stride] = 0.0f;
    }
    return true;
}

}  // namespace loomwire::extensions::quarrytone
