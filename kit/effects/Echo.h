#pragma once
// Tempo-synchronised stereo echo: a feedback comb whose delay is `beats` beats at
// `bpm`.
//
// One ring of interleaved stereo frames holds the comb. Once per delay period
// each ring frame is rewritten as (the frame one delay earlier) x decay + input,
// and the output is input x dry + (the frame just written) x wet, so the wet part
// carries the current input as well as its repeats. Four gains (wet, decay, the
// input written into the ring, dry) ramp linearly over a whole call whenever
// their targets change, which also gives the enable and disable fades.
//
// Disabling from On does not cut the echo: the effect rings out in Tail, where
// no new input enters the ring and the dry signal passes at full level, until a
// call whose echo peak lies strictly between 0 and 1e-5; one more call then
// fades it out. A ring that holds exact zeros keeps the echo in Tail (passing
// the input) until it is enabled again.
//
// The ring never plays audio from before the last reset: after a reset it is
// not read until it has been written once over a whole delay period, and ring
// frames beyond what was written since the reset are cleared when the delay
// grows over them. A value that is not finite is stored in the ring as 0, so a
// bad sample or an overflow is heard once and does not recirculate.

#include <cstdint>
#include <limits>

#include "kit/effects/FX.h"
#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

class Echo : public FX {
public:
    // Gain of the input in the output; 0 .. 1, non-finite becomes 0.5.
    Param<float> dry{0.0f};
    // Gain of the ring content in the output; 0 .. 1, non-finite becomes 0.5.
    Param<float> wet{0.0f};
    // Tempo in beats per minute; 40 .. 250, non-finite becomes 128.
    Param<float> bpm{128.0f};
    // Delay length in beats; 0.03125 .. 2, non-finite becomes 0.5.
    Param<float> beats{0.5f};
    // Feedback gain per delay period; 0 .. 0.99, non-finite becomes 0.5.
    Param<float> decay{0.5f};

    // The ring holds the longest delay (2 beats at 40 bpm, 3 s) at
    // maximumSamplerate. Starts with dry 1 and wet 0.5 (applyMix(0.5)).
    Echo(uint32_t initialSamplerate, uint32_t maximumSamplerate);
    ~Echo() override;

    // Sets wet and dry from one value: mix clamped to 0 .. 1, wet = mix, dry = 1
    // up to mix 0.5 and 1.5 - mix above. A mix that is not finite is ignored.
    // Writes the public fields only; the next process call ramps to them.
    void applyMix(float mix);

    // processWithFilter without an echo filter.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

    // Interleaved stereo; output may equal input; input may be null (silence in,
    // the echo rings on; the next call with input fades it in from 0). When
    // echoFilter is given, every run of new ring frames goes through it in place,
    // so it shapes every repeat. False (output untouched) when the effect is off,
    // output is null or numberOfFrames is 0.
    bool processWithFilter(const float* input, float* output, uint32_t numberOfFrames, FX* echoFilter);

private:
    friend struct EchoTestAccess;

    void reset();
    void setDelay(int32_t frames);

    AlignedFloats ring;                 // (capacity + 256) stereo frames
    const float* inputSeen = nullptr;   // the previous call's input; compared only
    float samplerateInUse = 0.0f;
    // NaN differs from any value read, so it forces a new delay computation.
    float bpmInUse = std::numeric_limits<float>::quiet_NaN();
    float beatsInUse = 0.5f;
    float wetGain = 0.0f;               // gains reached at the end of the last call
    float decayGain = 0.0f;
    float inputGain = 0.0f;
    float dryGain = 1.0f;
    int32_t capacity = 1;               // the longest delay, in frames
    int32_t delay = 1;                  // the delay in use, 1 .. capacity
    int32_t position = 0;               // 0 <= position < delay
    int32_t writtenExtent = 0;          // ring frames [0, writtenExtent) are valid since the last reset
    FxSwitch fxSwitch;
    bool firstPass = true;              // the ring has not been filled once since the last reset
};

// The delay in frames for a tempo, a sample rate and a length in beats:
// round(60 / bpm x samplerate x beats) in single precision (halves away from
// zero), limited to 1 .. capacity. A result below one frame (a rate of a few
// tens of Hz or 0) gives 1; a rate above the construction maximum gives at most
// capacity.
int32_t echoDelayFrames(float bpm, float samplerate, float beats, int32_t capacity);

}  // namespace Quarrytone
