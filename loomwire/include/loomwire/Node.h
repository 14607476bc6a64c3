#pragma once
// Node bases.
//
//   Node                          name + the LoomwireObject surface
//   AudioNode                     bus counts, list-level setBusFormats and the
//                                 host's generic per-block entry processBlock
//   AudioProcessorNode(ins, outs) process(AudioBusList&, AudioBusList&)
//   SingleBusAudioProcessorNode   1 in / 1 out; list-level calls forward to the
//                                 per-bus setBusFormats(in, out) / process(in, out)
//   SingleBusAudioSourceNode      0 in / 1 out; produce(outputs) -> produce(bus)
//   SingleBusAudioSinkNode        1 in / 0 out; consume(inputs) -> consume(bus)
//
// A host calls, per node: getNumberOfInputBuses / getNumberOfOutputBuses,
// setBusFormats(inputFormats, outputFormats) once (lists sized as the bus
// counts; the node may fill unset fields), then processBlock(inputs, outputs)
// per block. A single-bus base's list-level call returns false when the list it
// needs has no bus 0.
//
// Note for derived classes: overriding only the per-bus setBusFormats/process/
// produce/consume hides the list-level overloads in the derived class's scope
// (C++ name hiding); add e.g. `using SingleBusAudioProcessorNode::setBusFormats;`
// if code calls the list-level form on the derived type. Calls through a base
// pointer are unaffected.

#include <cstdint>
#include <string>

#include "loomwire/AudioBus.h"
#include "loomwire/Export.h"
#include "loomwire/LoomwireObject.h"

namespace loomwire {

class LOOMWIRE_API Node : public LoomwireObject {
public:
    Node() = default;
    ~Node() override;

    std::string name;
};

class LOOMWIRE_API AudioNode : public Node {
public:
    ~AudioNode() override;

    // `name`, or "Node" when it is empty.
    virtual std::string getDisplayName() const;

    virtual uint32_t getNumberOfInputBuses() const = 0;
    virtual uint32_t getNumberOfOutputBuses() const = 0;

    virtual bool setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) = 0;
    // The host's one per-block entry for every kind of node: a processor's
    // process(inputs, outputs), a source's produce(outputs), a sink's consume(inputs).
    virtual bool processBlock(AudioBusList& inputs, AudioBusList& outputs) = 0;
};

class LOOMWIRE_API AudioProcessorNode : public AudioNode {
public:
    AudioProcessorNode(uint32_t numberOfInputs, uint32_t numberOfOutputs);
    ~AudioProcessorNode() override;

    uint32_t getNumberOfInputBuses() const override { return numberOfInputs; }
    uint32_t getNumberOfOutputBuses() const override { return numberOfOutputs; }

    // Default: AudioBusFormatList::matchBusFormats(inputs, outputs).
    bool setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) override;
    virtual bool process(AudioBusList& inputs, AudioBusList& outputs) = 0;
    bool processBlock(AudioBusList& inputs, AudioBusList& outputs) override { return process(inputs, outputs); }

private:
    uint32_t numberOfInputs;
    uint32_t numberOfOutputs;
};

class LOOMWIRE_API SingleBusAudioProcessorNode : public AudioProcessorNode {
public:
    SingleBusAudioProcessorNode();
    ~SingleBusAudioProcessorNode() override;

    // Forward input 0 / output 0 to the per-bus forms; false when either is missing.
    bool setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) override;
    bool process(AudioBusList& inputs, AudioBusList& outputs) override;

    // Default: AudioBusFormat::matchBusFormats(in, out).
    virtual bool setBusFormats(AudioBusFormat& in, AudioBusFormat& out);
    virtual bool process(AudioBus& in, AudioBus& out) = 0;
};

class LOOMWIRE_API SingleBusAudioSourceNode : public AudioNode {
public:
    SingleBusAudioSourceNode();
    ~SingleBusAudioSourceNode() override;

    uint32_t getNumberOfInputBuses() const override { return 0; }
    uint32_t getNumberOfOutputBuses() const override { return 1; }

    // Forward output 0 (inputs are ignored); false when it is missing.
    bool setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) override;
    virtual bool produce(AudioBusList& outputs);
    bool processBlock(AudioBusList& inputs, AudioBusList& outputs) override;

    // Default: true when the format has at least one channel.
    virtual bool setBusFormats(AudioBusFormat& out);
    virtual bool produce(AudioBus& out) = 0;
};

class LOOMWIRE_API SingleBusAudioSinkNode : public AudioNode {
public:
    SingleBusAudioSinkNode();
    ~SingleBusAudioSinkNode() override;

    uint32_t getNumberOfInputBuses() const override { return 1; }
    uint32_t getNumberOfOutputBuses() const override { return 0; }

    // Forward input 0 (outputs are ignored); false when it is missing.
    bool setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) override;
    virtual bool consume(AudioBusList& inputs);
    bool processBlock(AudioBusList& inputs, AudioBusList& outputs) override;

    // Default: true when the format has at least one channel.
    virtual bool setBusFormats(AudioBusFormat& in);
    virtual bool consume(AudioBus& in) = 0;
};

}  // namespace loomwire
