#pragma once
// PitchShiftNode: the "PitchShift" node type. A kit TimeStretcher at normal
// speed on a mono or stereo bus, so that only the pitch changes. The node
// registers no property: the shift and the on/off flag are reached through the
// public methods only. With the defaults (enabled, no shift) the node's output
// equals its input.
//
// Turning the shift on, off or to another value while sound plays never cuts:
// - At rest (no shift, or disabled) the node hands its input through bit for
//   bit and leaves the stretcher idle; it only remembers the last
//   historyFrames frames of input.
// - Leaving the rest, it first pushes that history into the stretcher, so the
//   stretcher's analysis has already settled on the sound before the switch,
//   and crossfades, over fadeFrames frames, from its input to the stretcher's
//   output held latencyFrames frames back: the new pitch starts at the switch.
// - While shifting, the output is the stretcher's output latencyFrames frames
//   after the input. A change of shift (across 0 as well) is the stretcher's
//   own: it goes on without a break, blended by its overlapping frames.
// - Turning the shift off (or disabling the node) crossfades over fadeFrames
//   frames from the shifted output back to the input; then the stretcher is
//   cleared and the node is at rest again.
// The latency does not depend on the block size: the stretcher finishes its
// output a hop at a time once it holds a whole analysis frame of input, so at
// most stretcherFrameSize - 1 frames of input wait inside it, whatever the
// blocks. Blocks of any size, down to one frame, give the output of blocks of
// 512: the stretcher gathers short pushes until they complete its next
// analysis frame. Should the buffer pool run dry, so that the stretcher refuses
// or holds back input, the node plays its input dry and starts again from rest.
//
// Each block goes through in pieces of at most scratchFrames frames, exactly as
// if the host had sent those pieces as blocks.
//
// setEnabled and setPitchShiftCents may be called from a control thread while
// the audio thread processes; every other call belongs to the audio thread.

#include <cstdint>
#include <memory>

#include "extension/EffectNodeFrame.h"
#include "kit/foundation/Param.h"
#include "kit/timestretch/TimeStretcher.h"

namespace loomwire::extensions::quarrytone {

class PitchShiftNode : public SingleBusAudioProcessorNode {
public:
    using SingleBusAudioProcessorNode::process;
    using SingleBusAudioProcessorNode::setBusFormats;

    explicit PitchShiftNode(int samplerate);

    // Frames of the stretcher's analysis frame (a minimum rate of 0.75): 2048
    // at 32 to 48 kHz, 1024 at 16 to 24 kHz, 512 at 8 to 12 kHz, 4096 at 88.2
    // and 96 kHz, 8192 at 176.4 and 192 kHz: 43 to 46 ms at 11.025, 12, 22.05,
    // 24, 44.1, 48 kHz and above, 64 ms at 8, 16 and 32 kHz.
    const int32_t stretcherFrameSize;
    // Frames by which the shifted output follows the input.
    const int32_t latencyFrames;
    // Input frames remembered at rest and handed to the stretcher on leaving it:
    // one analysis frame, which it spends on its own dry start, and the latency,
    // so that the first output frame after the switch is fully shifted.
    const int32_t historyFrames;
    // Length of the crossfades between the input and the shifted output.
    const int32_t fadeFrames;

    // The configuration map is not read: the same as PitchShiftNode(44100).
    explicit PitchShiftNode(const LWAnyMap& config);
    ~PitchShiftNode() override;

    bool isEnabled() const { return enabled; }
    void setEnabled(bool value) { enabled = value; }
    // The value is stored unchanged; the stretcher limits it to -2400..2400 on
    // its next processed block and writes the limited value back.
    int getPitchShiftCents() const { return effect->pitchCents; }
    void setPitchShiftCents(int cents) { effect->pitchCents = cents; }

    // Matched formats with at most two input channels.
    bool setBusFormats(AudioBusFormat& in, AudioBusFormat& out) override;
    // True unless the output bus has no usable buffer (a disabled node: true).
    bool process(AudioBus& in, AudioBus& out) override;

    // The stretcher, for tests.
    Quarrytone::TimeStretcher& stretcher() { return *effect; }

private:
    // One piece of interleaved stereo, in place; true when it was changed.
    bool processPiece(float* interleaved, int32_t frames, bool shift);
    // Keeps the last historyFrames frames of input.
    void remember(const float* interleaved, int32_t frames);
    // Hands the remembered input to the stretcher, oldest frame first; false
    // when the stretcher did not take all of it.
    bool pushHistory();
    // Back to rest: the stretcher forgets everything it holds.
    void rest();

    Quarrytone::Param<bool> enabled{true};
    std::unique_ptr<Quarrytone::TimeStretcher> effect;
    AudioData<float> scratch;
    // Interleaved stereo: the remembered input (a ring) and the shifted frames
    // of a crossfade.
    std::unique_ptr<float[]> history;
    std::unique_ptr<float[]> fadeInput;
    int32_t historyWrite = 0;
    // Frames pushed into the stretcher and not yet taken out of it (0 at rest).
    int32_t backlog = 0;
    // Share of the shifted output in fadeFrames: 0 at rest, fadeFrames when
    // fully shifted.
    int32_t mix = 0;
};

}  // namespace loomwire::extensions::quarrytone
