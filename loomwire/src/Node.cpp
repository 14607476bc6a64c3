/*
 * Provides the default bus handling for node classes. Multi-bus processors pass format negotiation
 * to `AudioBusFormatList::matchBusFormats`. The single-bus processor, source and sink classes take
 * bus 0 out of the lists and forward it to their per-bus overloads, returning false before the
 * overload runs if that bus or format is missing. The single-bus processor also silences its
 * output bus before processing unless the output shares memory with the input.
 */
#include "loomwire/Node.h"

namespace loomwire {

Node::~Node() = default;

AudioNode::~AudioNode() = default;

// An empty name reads as "Node", so display text is never blank.
std::string AudioNode::getDisplayName() const { return name.empty() ? std::string("Node") : name; }

AudioProcessorNode::AudioProcessorNode(uint32_t numberOfInputs, uint32_t numberOfOutputs)
    : numberOfInputs(numberOfInputs), numberOfOutputs(numberOfOutputs) {}

AudioProcessorNode::~AudioProcessorNode() = default;

bool AudioProcessorNode::setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) {
    return AudioBusFormatList::matchBusFormats(inputs, outputs);
}

SingleBusAudioProcessorNode::SingleBusAudioProcessorNode() : AudioProcessorNode(1, 1) {}

SingleBusAudioProcessorNode::~SingleBusAudioProcessorNode() = default;

bool SingleBusAudioProcessorNode::setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) {
    AudioBusFormat* in = inputs.getFormat(0);
    AudioBusFormat* out = outputs.getFormat(0);
    // Only bus 0 of each list is used. Extra buses are ignored, and a missing one fails the call.
    if (in == nullptr || out == nullptr) return false;
    return setBusFormats(*in, *out);
}

bool SingleBusAudioProcessorNode::process(AudioBusList& inputs, AudioBusList& outputs) {
    AudioBus* in = inputs.getBus(0);
    AudioBus* out = outputs.getBus(0);
    if (in == nullptr || out == nullptr) return false;
    // The output starts silent, so a node that writes nothing leaves silence, not
    // an older block. A host that processes in place (the output is the input's
    // memory) keeps its input.
    const bool inPlace = in->buffer != nullptr && out->buffer != nullptr &&
                         (in->buffer == out->buffer ||
                          (in->buffer->getNumberOfChannels() > 0 && out->buffer->getNumberOfChannels() > 0 &&
                           in->buffer->getWritePointer(0) == out->buffer->getWritePointer(0)));
    // Two distinct buffer objects over the same memory also count as in place, detected by equal
    // channel-0 write pointers. An invalid output buffer is not cleared and is passed on as it is.
    if (!inPlace && out->buffer != nullptr && out->buffer->isValid()) out->clear();
    return process(*in, *out);
}

bool SingleBusAudioProcessorNode::setBusFormats(AudioBusFormat& in, AudioBusFormat& out) {
    return AudioBusFormat::matchBusFormats(in, out);
}

SingleBusAudioSourceNode::SingleBusAudioSourceNode() = default;

SingleBusAudioSourceNode::~SingleBusAudioSourceNode() = default;

// The input list is ignored because a source takes no inputs.
bool SingleBusAudioSourceNode::setBusFormats(AudioBusFormatList&, AudioBusFormatList& outputs) {
    AudioBusFormat* out = outputs.getFormat(0);
    if (out == nullptr) return false;
    return setBusFormats(*out);
}

bool SingleBusAudioSourceNode::produce(AudioBusList& outputs) {
    AudioBus* out = outputs.getBus(0);
    if (out == nullptr) return false;
    return produce(*out);
}

// A source block only produces; the input list plays no part.
bool SingleBusAudioSourceNode::processBlock(AudioBusList&, AudioBusList& outputs) { return produce(outputs); }

// The default accepts any format with at least one channel and checks no other field.
bool SingleBusAudioSourceNode::setBusFormats(AudioBusFormat& out) { return out.numberOfChannels > 0; }

SingleBusAudioSinkNode::SingleBusAudioSinkNode() = default;

SingleBusAudioSinkNode::~SingleBusAudioSinkNode() = default;

bool SingleBusAudioSinkNode::setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList&) {
    AudioBusFormat* in = inputs.getFormat(0);
    if (in == nullptr) return false;
    return setBusFormats(*in);
}

bool SingleBusAudioSinkNode::consume(AudioBusList& inputs) {
    AudioBus* in = inputs.getBus(0);
    if (in == nullptr) return false;
    return consume(*in);
}

bool SingleBusAudioSinkNode::processBlock(AudioBusList& inputs, AudioBusList&) { return consume(inputs); }

// The sink's default is the same rule as the source's: at least one channel, nothing else checked.
bool SingleBusAudioSinkNode::setBusFormats(AudioBusFormat& in) { return in.numberOfChannels > 0; }

}  // namespace loomwire
