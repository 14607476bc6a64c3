#pragma once
// EchoCanceller: removes the loudspeaker's echo from a microphone signal.
//
// The echo path is modelled as an adaptive filter of N taps in the frequency
// domain (overlap-save, unconstrained): the last N loudspeaker samples are
// transformed, multiplied by the filter's spectrum and transformed back into an
// estimate of the newest N/2 echo samples, which is subtracted from the
// microphone. The filter learns by a per-bin normalised step. A gate stops the
// learning while the microphone is loud relative to the loudspeaker (near-end
// speech) and keeps it stopped for a hold time.
//
// The output is the microphone minus the echo estimate, delayed by a constant
// 32 samples. The first min(block, 32) samples of every block crossfade from the
// previous block's result for those samples (old filter) to this block's (new
// filter), so a filter update never clicks. The lag stays 32 for every block
// length, including blocks shorter than 32 frames, so hosts with small or
// varying block sizes get a clean, continuous signal.
//
// Filter length N by `filterLengthMode` and `sampleRate`:
//   mode          below 16000 Hz   16000..31999 Hz   32000 Hz and up
//   0 (and any
//   other value)        256              512              1024
//   1                   512             1024              2048
//   2                  1024             2048              4096
//   3                  2048             4096              8192
// A change of either field sets the canceller up again on the next call: the
// filter, the rings and the gate restart from zero.
//
// Fields are written by a control thread and read once at the start of each
// `process` call; a clamped value is written back (unless the field was written
// again meanwhile). Non-finite input samples count as 0, so one bad sample never
// poisons the filter. All memory is taken by the constructor; `process`
// allocates nothing and takes no lock. One audio thread at a time.

#include <cstdint>
#include <memory>

#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/Param.h"

namespace Quarrytone {

class FFTContext;

class EchoCanceller {
public:
    // 0..3 selects base filter lengths 128, 256, 512, 1024; any other value acts as 0.
    Param<int32_t> filterLengthMode{0};
    // Sample rate of the three signals, in Hz. Any value is accepted.
    Param<uint32_t> sampleRate{48000u};
    // 0..1 (clamped; NaN becomes 0.5). Gate threshold 1.5 + 2 p, hold 0.01 + 0.2 p
    // seconds; 0 adapts on every block.
    Param<float> doubleTalkProtection{0.5f};
    // 0.1..1 (clamped; NaN becomes 0.5). Step size 0.05 x speed.
    Param<float> adaptationSpeed{0.5f};

    EchoCanceller();
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Mono float signals of numberOfFrames samples; `output` must not overlap
    // either input. Zero frames, or a null pointer, only apply the settings and
    // write nothing.
    void process(const float* speaker, const float* microphone, float* output, uint32_t numberOfFrames);

    // The constant lag of the output behind the microphone, in samples.
    static constexpr int32_t outputLag = 32;
    // Largest filter length the work area holds.
    static constexpr int32_t maximumLength = 8192;

private:
    friend struct EchoCancellerTestAccess;

    void setup();
    void processBlock(const float* speaker, const float* microphone, float* output, int32_t frames);
    bool adaptationGate(float ratio, int32_t frames);
    void adapt();
    void applyControls();

    // The work area (26 x maximumLength + 8 bytes) and its arrays for the current N.
    AlignedFloats workArea;
    float* echoSpeakerRing = nullptr;     // N
    float* echoMicrophoneRing = nullptr;  // N
    float* echoEstimate = nullptr;        // N/2
    float* error = nullptr;               // N/2
    float* speakerReal = nullptr;         // N/2 each: the speaker spectrum
    float* speakerImaginary = nullptr;
    float* workReal = nullptr;            // N/2 each: products, inverse, error spectrum
    float* workImaginary = nullptr;
    float* filterReal = nullptr;          // N/2 each: the filter spectrum
    float* filterImaginary = nullptr;
    float* power = nullptr;               // N/2 + 1 (+ 1 spare)

    // One transform context per length 256..8192, made at construction.
    std::unique_ptr<FFTContext> transforms[6];
    FFTContext* transform = nullptr;

    float smoothedRatio = 1.0f;
    float threshold = 0.0f;
    float holdTime = 0.0f;
    float protectionCopy = 0.0f;
    float echoScale = 0.0f;
    float speedCopy = 0.1f;
    float ratioCoefficient = 0.0f;
    uint32_t sampleRateCopy = 48000u;
    int32_t blocksSinceSetup = 0;
    int32_t lastBlockLength = 0;
    int32_t log2Length = 0;
    int32_t length = 0;
    int32_t preferredBlock = 0;
    int32_t holdCounter = 0;
    int32_t ringWritePosition = 0;
    int32_t modeCopy = 0;

    // Diagnostics for tests: blocks run since construction and the lengths of the
    // last four (recentBlocks[blocksProcessed % 4] is the oldest of them).
    uint64_t blocksProcessed = 0;
    int32_t recentBlocks[4] = {0, 0, 0, 0};
};

}  // namespace Quarrytone
