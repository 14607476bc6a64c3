#pragma once
// Automatic vocal pitch correction: pulls a sung voice toward the notes of a
// scale in real time.
//
// Three parts share one private state block, allocated by the constructor:
// - the pitch tracker (PitchTracker), which analyses every block of at most 128
//   frames and decides the current pitch and whether it is locked on a voice;
// - the target-note choice, which turns the tracker's note into a note of the
//   selected scale with hysteresis ("hold") and smoothing, and derives the input's
//   period (`detectedPeriod`) and the period to produce (`outputPeriod`);
// - the grain shifter, a pitch-synchronous overlap-add resynthesis: the input is
//   kept in a mirrored ring, grains two detected periods long are read from it at
//   whole-period steps behind the newest input, and a new grain starts in the
//   output every `outputPeriod` samples. Stereo uses two rings and the same
//   grains, so both channels are shifted identically.
//
// Settings are public fields that a control thread may write while `process`
// runs; each call reads every field once at its start, applies the changed ones
// (clamping and writing back `tuningReferenceHz` and `sampleRate`) and then
// corrects the audio. Nothing is allocated, locked or reported after
// construction. Non-finite input samples count as 0.

#include <cstdint>
#include <memory>

#include "kit/foundation/Param.h"
#include "kit/vocal/GrainResynth.h"
#include "kit/vocal/PitchTracker.h"

namespace Quarrytone {

class VocalPitchCorrector {
public:
    VocalPitchCorrector();
    ~VocalPitchCorrector();
    VocalPitchCorrector(const VocalPitchCorrector&) = delete;
    VocalPitchCorrector& operator=(const VocalPitchCorrector&) = delete;

    // 0: chromatic; 1..12: the major scale whose tonic lies scale - 1 semitones
    // above C; 13: the custom mask. Any other value acts as 0 and stays in the field.
    Param<int32_t> scale{0};
    // Detection range: 1: 40..350 Hz, 2: 100..600, 3: 150..1400, 4: 200..3000,
    // any other value 40..3000.
    Param<int32_t> rangePreset{0};
    // Correction speed: 0: 0.3, 1: 0.5, any other value 1.0 (instant).
    Param<int32_t> speedPreset{2};
    // Hold distance in semitones: 1: 0.75, 2: 1.2, any other value 0.55.
    Param<int32_t> holdPreset{1};
    // Frequency of A that defines the note grid; clamped to 410..470 and written
    // back, NaN becomes 440.
    Param<float> tuningReferenceHz{440.0f};
    // Clamped to 8000..384000 and written back. A change clears the rings, the
    // grains and the tracker (not the note choice).
    Param<uint32_t> sampleRate{48000u};

    // Restores the preset defaults (not the tuning or the sample rate), clears the
    // whole private state and the custom mask; the next call applies everything.
    void reset();

    // Mono: numberOfFrames samples; stereo: interleaved left/right frames, pitch
    // tracked on left + right. `input` may equal `output`. A call with 0 frames or
    // a null buffer only applies the settings.
    void process(const float* input, float* output, bool stereo, uint32_t numberOfFrames);

    // Entry note mod 12 of the custom mask (0 = C) used by scale 13.
    void setCustomNote(uint8_t note, bool enabled);
    bool getCustomNote(uint8_t note) const;

    // The C-major pattern twice; scale s in 1..12 takes the 12 entries from 13 - s.
    static const uint8_t majorScalePattern[24];

    static constexpr int32_t blockFrames = 128;
    static constexpr int32_t ringSize = 32768;
    static constexpr int32_t ringMask = ringSize - 1;
    static constexpr int32_t ringMirror = 512;
    static constexpr int32_t ringStorage = ringSize + 544;  // mirror plus 32 spare
    static constexpr int32_t scratchSize = 160;             // 128 frames + room for 31 more
    static constexpr int32_t grainCount = 8;

private:
    friend struct VocalPitchCorrectorTestAccess;

    // The whole private state: one block, cleared to zero by reset.
    struct State {
        PitchTracker tracker;

        // Shifter.
        alignas(16) float ringLeft[ringStorage];  // left or mono
        alignas(16) float ringRight[ringStorage];
        alignas(16) float windowScratch[scratchSize];
        alignas(16) float outputLeft[scratchSize];
        alignas(16) float outputRight[scratchSize];
        GrainResynth grains[grainCount];
        int32_t ringWritePosition;
        int32_t ringReference;
        float lastGrainPosition;
        int32_t nextGrainSlot;
        float timeToNextGrain;

        // Settings copies (all 0 after reset, so the next call applies everything).
        int32_t scaleCopy;
        uint8_t customMaskCopy[12];  // taken with the scale at the start of each call
        int32_t rangePresetCopy;
        int32_t speedPresetCopy;
        int32_t holdPresetCopy;
        float tuningReferenceCopy;
        uint32_t sampleRateCopy;

        float rangeLowHz;
        float rangeHighHz;
        float speed;
        float speedCoefficient;
        float hold;
        float tuningOffset;  // 12 log2(A / 440), semitones

        // Note choice.
        int32_t octaveFoldCount;
        float previousTrackerNote;
        float smoothedNote;
        float slowNote;
        float previousTarget;
        float correction;  // semitones the input lies above the target

        float detectedPeriod;
        float outputPeriod;
        bool blockAnalysed;
    };

    // The settings step at the start of every call.
    void applySettings();
    // Clears the shifter's rings, grains and schedule (a sample-rate change).
    void resetShifter();

    // Target-note choice, once per analysed block: runs the tracker's decision,
    // then chooseFromPitch. False when no block was analysed since the last call.
    bool chooseTargetNote();
    // Octave folding, smoothing, nearest enabled note, hold, correction, periods,
    // from the tracker's current pitch and lock.
    void chooseFromPitch();
    // The enabled-note mask of the current scale, or null for chromatic.
    const uint8_t* scaleMask() const;

    // Grain shifter: one block of at most 128 frames. `output` needs count + 31
    // values (mono) or count + 15 (stereo); stereo may run in place.
    void shiftMono(const float* input, float* output, int32_t count);
    void shiftStereo(const float* inputLeft, const float* inputRight, float* outputLeft,
                     float* outputRight, int32_t count);
    GrainResynth* startGrain();
    void addGrainMono(float* output, int32_t count, GrainResynth* grain);
    void addGrainStereo(float* outputLeft, float* outputRight, int32_t count, GrainResynth* grain);
    // Starts the grains due in this block and adds them from their start.
    void scheduleGrains(float* outputLeft, float* outputRight, int32_t count);

    std::unique_ptr<State> state;
    // Written by setCustomNote from any thread; copied at the start of each call.
    Param<bool> customMask[12];
};

}  // namespace Quarrytone
