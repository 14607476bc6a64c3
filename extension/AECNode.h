#pragma once
// AECNode: the "AEC" node type, acoustic echo cancellation. Input bus 0 carries
// the microphone, input bus 1 the loudspeaker feed (what is played into the
// room); the output bus gets the microphone minus the echo that the kit's
// EchoCanceller predicts from the loudspeaker, in mono or in both channels of a
// stereo bus.
//
// Each stereo input is mixed down to left + right (not their mean). The
// canceller's sample rate follows the microphone bus on every block. The node
// registers no property: the canceller's settings are reached through the
// public methods only, so in a host graph it runs with its defaults.
//
// Reach: with those defaults (filter length mode 0) the node cancels an echo
// path of up to 128 samples below 16 kHz, 256 at 16 to 32 kHz and 512 from
// 32 kHz: 16 ms at 8 and 16 kHz, 11.6 ms at 44.1 kHz, 10.7 ms at 48 kHz and
// 5.3 ms at 96 kHz (kit/aec/EchoCanceller.h has the other modes). Echo that
// reaches the microphone later than that after the loudspeaker bus carried the
// sound stays in the output, so a host must feed the loudspeaker bus aligned
// within that reach: delayed by the bulk latency between what it plays and what
// it records, never later than the microphone hears it. The node's blocks may
// be of any length; it cancels the same whatever their size. Near-end speech
// (double talk) is not learnt as echo, at any level (see EchoCanceller.h).
//
// process returns false, and writes nothing, when an input bus has other than
// one or two channels or the two inputs differ in length; an output bus of
// other than one or two channels also gives false, after the canceller has run
// on the block (the canceller's state moves on, as for any block it heard).
// Blocks longer than 48000 frames run in consecutive pieces of 48000.
//
// The setters may be called from a control thread while the audio thread
// processes: they store into the canceller's atomic fields, which it reads once
// per call.

#include <cstdint>
#include <memory>

#include "AudioData/AudioData.h"
#include "kit/aec/EchoCanceller.h"
#include "loomwire/LoomwireSDK.h"

namespace loomwire::extensions::quarrytone {

class AECNode : public AudioProcessorNode {
public:
    AECNode();
    // The configuration map is not read.
    explicit AECNode(const LWAnyMap& config);
    ~AECNode() override;

    // AudioBusFormatList::matchBusFormats, nothing more.
    bool setBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) override;
    bool process(AudioBusList& inputs, AudioBusList& outputs) override;

    // Stored unchanged; the canceller applies its own limits on its next block.
    int getFilterLengthMode() const { return canceller->filterLengthMode; }
    void setFilterLengthMode(int mode) { canceller->filterLengthMode = mode; }
    float getDoubleTalkProtection() const { return canceller->doubleTalkProtection; }
    void setDoubleTalkProtection(float value) { canceller->doubleTalkProtection = value; }
    float getAdaptationSpeed() const { return canceller->adaptationSpeed; }
    void setAdaptationSpeed(float value) { canceller->adaptationSpeed = value; }

    // The canceller, for tests.
    Quarrytone::EchoCanceller& kit() { return *canceller; }

    // Frames per piece of a long block (the buffers' size).
    static constexpr uint32_t pieceFrames = 48000;

private:
    // The mono signal of `frames` frames from `start` of a one- or two-channel
    // bus: the bus memory itself for a planar or mono bus, else a mixdown into `mono`.
    const float* monoSignal(const AudioBuffer<float>& buffer, uint32_t start, uint32_t frames,
                            AudioData<float>& mono);

    std::unique_ptr<Quarrytone::EchoCanceller> canceller;
    AudioData<float> microphoneMono;
    AudioData<float> loudspeakerMono;
    AudioData<float> outputMono;
    AudioData<float> stereoScratch;
};

}  // namespace loomwire::extensions::quarrytone
