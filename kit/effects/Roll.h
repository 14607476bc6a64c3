#pragma once
// Beat-synchronised loop roll.
//
// From the moment it is switched on, the roll records its input into a buffer
// (a take) and plays the take back from its start in slices of `beats` beats at
// `bpm`: during the first slice the playback is the input itself (the frames just
// recorded), after that the first slice repeats for as long as the roll stays on.
// The played slice is mixed with the live input by `wet`. A new `beats` value is
// taken only at a wrap that falls within 0.05 beat after the beat grid (counted
// in four-beat bars from the switch-on), so a longer or shorter slice starts in
// time.
//
// Switching on fades from the input to the mix over the call; switching off
// fades back to the input over the call and drops the take. A null input is
// recorded as silence, so a take always lines up with the time it covers and
// never plays anything recorded before it. Samples that are not finite are
// recorded as 0.

#include <cstdint>

#include "kit/effects/FX.h"
#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

class Roll : public FX {
public:
    // Mix of slice and input; 0 .. 1, non-finite becomes 1. Applied when it
    // changed, without smoothing.
    Param<float> wet{1.0f};
    // Tempo in beats per minute; 40 .. 250, non-finite becomes 40. Taken over on
    // every call that writes output.
    Param<float> bpm{40.0f};
    // Slice length in beats; 1/64 .. 4, non-finite becomes 1. Taken over on
    // every call.
    Param<float> beats{1.0f};

    // The buffer holds four beats at 40 bpm (6 s) at maximumSamplerate, rounded
    // up past the next multiple of 1024 frames.
    Roll(uint32_t initialSamplerate, uint32_t maximumSamplerate);
    ~Roll() override;

    // Interleaved stereo; output may equal input; input may be null (recorded as
    // silence). False (nothing written) when the roll is off, output is null or
    // numberOfFrames is 0.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

private:
    friend struct RollTestAccess;

    void reset();
    void adoptBeats(double beatsNow, double bpmNow, uint32_t rate);

    AlignedFloats buffer;        // capacity stereo frames
    double beatsInUse = 1.0;     // the slice length in beats being played
    float wetSeen = 1.0f;        // wet as last applied
    float wetGain = 1.0f;        // slice gain in On
    float dryGain = 0.0f;        // input gain in On
    int64_t position = 0;        // playback position within the slice, from the take's start
    int64_t recorded = 0;        // frames recorded since the last reset
    int32_t capacity = 1024;     // buffer length in frames
    int64_t elapsed = 0;         // frames processed since the switch-on (beat grid origin)
    bool hasRecording = false;
    FxSwitch fxSwitch;
};

// The roll's buffer length for a maximum sample rate: c = ceil(rate x 6) in
// single precision, then (c / 1024 + 1) x 1024 frames.
int32_t rollCapacity(uint32_t maximumSamplerate);

// ceil(60 / bpm x samplerate x beats) frames in double precision, limited to
// 1 .. capacity (a rate above the construction maximum cannot read past the buffer;
// a rate of 0 gives one-frame slices).
int32_t rollSliceLength(double bpm, uint32_t samplerate, double beats, int32_t capacity);

// The gains of the mix rule for a limited wet (0 .. 1): the slice gain rises as
// wet / 0.95 up to 1, the input gain falls as 1 - (wet - 0.05) / 0.95 from 1;
// below 0.01 input only, above 0.99 slice only.
void rollMixGains(float wet, float& dryGain, float& wetGain);

}  // namespace Quarrytone
