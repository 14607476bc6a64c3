#pragma once
// A tempo-synchronised stereo flanger with its own output clipper.
//
// The input is high-passed at 180 Hz and written, with 0.6 times the tapped
// signal fed back, into a stereo delay line of 8192 frames. One read tap per
// channel trails the write position by a delay that a triangle LFO sweeps from
// (almost) nothing to twice the depth delay and back; one sweep lasts `lfoBeats`
// beats at `bpm`, and with `stereo` set the right tap runs in the opposite phase.
// The output is input x dry gain + tap x wet gain, and all of it then passes the
// flanger's Clipper.
//
// The LFO and the tap positions are evaluated once per call (the taps do not
// move within a call); each processed call advances the LFO by one increment
// more than its frame count. Parameter changes take effect at once, without a
// ramp, and are applied on every call, also while the flanger is off.
//
// Enabling ramps the dry gain from 1 and the wet gain from 0 to their targets
// over the first processed call; disabling ramps them back over one call, then
// the flanger resets. A reset clears the delay line, so nothing from before it
// is heard after it; the taps read the line as it is, and the enabling call
// feeds it with a gain rising from 0, so the delayed signal comes in without a
// step. Switched on again after more than one bar (4 beats) of frames passed to
// calls that wrote nothing, the sweep restarts at its shortest delay; after a
// shorter pause it continues where it was.

#include <cstdint>
#include <memory>

#include "kit/effects/Clipper.h"
#include "kit/effects/FX.h"
#include "kit/foundation/AlignedMemory.h"

namespace Quarrytone {

class Flanger : public FX {
public:
    // Wet gain, 0 .. 1 (not finite: 0). Also sets the dry gain, from 1 at wet 0
    // down to 0.9 at wet 1.
    Param<float> wet{0.7f};
    // Sweep depth, 0 .. 1 (not finite: 0): a centre delay of 0.3 .. 8 ms.
    Param<float> depth{0.16f};
    // Length of one sweep between the shortest and the longest delay in beats,
    // 0.25 .. 128 (not finite: 16).
    Param<float> lfoBeats{16.0f};
    // Tempo in beats per minute, 40 .. 250 (not finite: 128).
    Param<float> bpm{128.0f};
    // Copied into the clipper's thresholdDb before every processed call; the
    // clipper corrects its own copy, this field keeps what was written.
    Param<float> clipperThreshold{-3.0f};
    // Copied into the clipper's maximumDb, likewise.
    Param<float> clipperMaximum{6.0f};
    // The right tap runs in the opposite LFO phase.
    Param<bool> stereo{false};

    static constexpr uint32_t lineFrames = 8192;

    explicit Flanger(uint32_t initialSamplerate);
    ~Flanger() override;

    // Interleaved stereo; output may equal input. False (nothing written) when the
    // flanger is off, either pointer is null or numberOfFrames is 0; such calls
    // count as time off for the restart rule.
    bool process(const float* input, float* output, uint32_t numberOfFrames) override;

    // 7.7 x depth + 0.3: the centre delay in milliseconds for the current depth
    // (unclamped).
    float depthInMilliseconds() const;

private:
    friend struct FlangerTestAccess;

    struct HighPassSide {
        float x1 = 0.0f;  // the last input
        float y = 0.0f;   // the last output
        float s = 0.0f;   // b2 x the input before last + a2 x the output before last
        float t = 0.0f;   // b1 x the last input
    };

    void reset();
    void designHighPass();
    template <bool fadeIn>
    void runChunk(const float* input, float* output, uint32_t frames, uint32_t leftPosition,
                  uint32_t rightPosition);

    // The values read at the start of the call and the values in use, compared
    // bit for bit.
    struct Settings {
        float samplerate = 0.0f;
        float lfoBeats = 0.0f;
        float depth = 0.0f;
        float wet = 0.0f;
        float bpm = 0.0f;
    };
    Settings now;
    Settings inUse;

    Clipper clipper;
    // The clipper settings last copied into the clipper (bit patterns): the copy
    // is skipped while they stay the same, so a value the clipper corrected is not
    // corrected again on every call.
    uint32_t clipperThresholdCopied = 0;
    uint32_t clipperMaximumCopied = 0;
    bool clipperCopied = false;

    // Input high-pass, 180 Hz; a1 and a2 carry the sign with which they are added.
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    static constexpr float feedback = 0.6f;
    HighPassSide highPass[2];

    float dryGain = 0.0f, wetGain = 0.0f;
    float dryStep = 0.0f, wetStep = 0.0f;
    // The enabling call's gain on what goes into the line (0 rising to 1).
    float lineGain = 1.0f, lineStep = 0.0f;

    AlignedFloats line;          // lineFrames interleaved stereo frames
    uint32_t writePosition = 0;  // 0 .. lineFrames - 1
    uint32_t framesWhileOff = 0; // saturates at UINT32_MAX
    uint32_t barLength = 0;      // frames in 4 beats at the tempo of the last reset
    float lfoPhase = 0.0f;       // in cycles, kept in [0, 1)
    float lfoIncrement = 0.0f;   // per frame; 0 when it would not be finite
    float depthDelay = 0.0f;     // the LFO's centre delay in frames
    float dryTarget = 0.0f, wetTarget = 0.0f;
    uint32_t leftTapDelay = 1, rightTapDelay = 1;  // of the last processed call
    FxSwitch fxSwitch;
};

}  // namespace Quarrytone
