#pragma once
// EchoCanceller: removes the loudspeaker's echo from a microphone signal.
//
// The echo path is modelled by adaptive filters of L taps, the filter length,
// in the frequency domain (overlap-save, transforms of N = 2L points): the last
// N loudspeaker samples are transformed, multiplied by a filter's spectrum and
// transformed back into an estimate of the newest L echo samples, which is
// subtracted from the microphone.
//
// Double talk: two filters. The learning filter takes a per-bin normalised step
// on every hop that a gate lets through (the gate stops the learning for a hold
// time when the microphone jumps relative to the loudspeaker); every eighth step
// its response is cut back to L taps. The output filter, which makes the output,
// never learns itself: it takes the learning filter's response only when that
// has left less of the microphone than its own, judged on the newest samples of
// each hop before either filter learnt from them, over 10 ms (by 6 dB), 100 ms
// and 500 ms (by 1 dB). While its own error has risen well above the lowest share
// of the microphone it has left lately, or above the lowest ratio to the
// loudspeaker (over a noise floor louder than the echo the near end lifts the
// microphone as much as the error), and for half a second after (near-end speech,
// or a changed echo path), it takes the learning filter's response only when
// that leaves 6 dB less over 100 ms: voiced speech at both ends, or a near end
// singing along with music, shares harmonics that the learning filter maps onto
// the near end well enough to look a dB or two better for as long as both go on.
// Those lowest values follow a lasting rise (3 dB a second) only while the error
// is not so raised, so a near end that talks for minutes keeps the protection,
// and fall at most 20 dB a second; a copy 6 dB better (a new echo path) sets them
// anew. Until the output filter has once cancelled 35 dB after a set-up, or its
// share of the microphone has not fallen by 3 dB over a second of loudspeaker
// signal (a noise floor at the microphone bounds what any filter leaves), it
// takes the learning filter's response whenever that is better over any span.
// When the learning filter's error exceeds four times the output filter's over
// 10 ms it goes back to the output filter's response, dropping what near-end
// speech taught it. So near-end speech or singing, however long and however
// loud against the echo, over a microphone's noise floor too, leaves the output
// filter as it was, and the echo stays cancelled while both talk and after; an
// echo-path change is taken within about a second and a half (after the double
// talk, when it changed while both talked). While both talk the output filter
// does not follow the echo path any closer: where nothing bounds the
// cancellation (no noise floor), the 50 to 60 dB it reached before stays, and
// the convergence beyond goes on after the double talk.
//
// Reach: the canceller removes the echo that reaches the microphone 0 to L
// samples after the loudspeaker signal it is given (the delay plus the room's
// tail); what arrives later stays in the output. A host must feed the
// loudspeaker signal aligned within that reach: delay the feed by the bulk
// latency of its output and input paths (device buffers, converters) so that
// the echo lands inside it, and never feed it later than the microphone hears it.
//
// Filter length L in taps (samples) by `filterLengthMode` and `sampleRate`, and
// the longest echo path it cancels in milliseconds at common rates:
//   mode    below 16000 Hz  16000..31999 Hz  32000 Hz and up | 8 kHz  16 kHz  44.1 kHz  48 kHz  96 kHz
//   0 (and any
//   other value)    128            256             512       |  16 ms  16 ms   11.6 ms  10.7 ms  5.3 ms
//   1               256            512            1024       |  32 ms  32 ms   23.2 ms  21.3 ms  10.7 ms
//   2               512           1024            2048       |  64 ms  64 ms   46.4 ms  42.7 ms  21.3 ms
//   3              1024           2048            4096       | 128 ms 128 ms   92.9 ms  85.3 ms  42.7 ms
// A change of either field sets the canceller up again on the next call: the
// filters, the rings and the gate restart from zero.
//
// The output is the microphone minus the output filter's echo estimate, delayed
// by a constant 32 samples (`outputLag`) whatever the call lengths. The filters
// are compared and the learning filter learns once per hop, a fixed number of
// frames: N/16 (64 frames at 48 kHz in mode 0). The gate's window is N/4 frames,
// or the block that a change of rate or mode keeps from the length before (see
// setup). Per hop the gate judges the microphone's peak over its window (or the
// hop, when longer) against the loudspeaker's over the same frames and the L
// before them (the signal that can echo in them), and the learning filter takes
// a normalised step; the step and the smoothing of the power estimates are
// scaled to the hop so that they equal one step of 0.05 x speed and a smoothing
// of 0.9 per gate window. A call is cut
// into blocks of at most a hop; a block that brings the frames not yet computed
// to 16 or more runs the transforms, and its output crossfades over the owed
// samples computed before (old filter) into its own result (new filter), so a
// filter update never clicks; shorter blocks take their output from the 32
// samples already owed. So the canceller learns the same from the same signals
// whatever the host's blocks, one frame or 48000.
//
// A hop whose loudspeaker stays below -80 dBFS over that span (far-end
// silence, with nothing to learn from) leaves both filters, their comparison,
// the power estimates and the gate's smoothed ratio as they were; only a hold
// runs down. After any
// pause the canceller goes on as before it, and after silence from the start as
// from a fresh start.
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
    // 0..3: filter lengths of 128, 256, 512 or 1024 taps below 16000 Hz, twice
    // that at 16000..31999 Hz and four times at 32000 Hz and up (the table above);
    // any other value acts as 0.
    Param<int32_t> filterLengthMode{0};
    // Sample rate of the three signals, in Hz. Any value is accepted.
    Param<uint32_t> sampleRate{48000u};
    // 0..1 (clamped; NaN becomes 0.5). The learning filter's gate: threshold
    // 1.5 + 2 p, hold 0.01 + 0.2 p seconds; 0 adapts on every hop with loudspeaker
    // signal. The output filter is protected from near-end speech at every value.
    Param<float> doubleTalkProtection{0.5f};
    // 0.1..1 (clamped; NaN becomes 0.5). Step size 0.05 x speed per gate window.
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
    // Largest transform length N (twice the filter length) the work area holds.
    static constexpr int32_t maximumTransformLength = 8192;

private:
    friend struct EchoCancellerTestAccess;

    void setup();
    void processBlock(const float* speaker, const float* microphone, float* output, int32_t frames);
    // Once per hop: whether the filter learns from it (and the gate's bookkeeping).
    bool adaptationGate();
    // The peak of the newest `count` (at most N) samples of a ring.
    float ringPeak(const float* ring, int32_t count) const;
    // Once per hop with loudspeaker signal: the learning filter's error, the
    // comparison of the two filters (and a copy either way), then, when `adapts`,
    // the learning filter's step.
    void learn(bool adapts);
    void adapt();
    void applyControls();

    // The work area (32 x maximumTransformLength + 8 bytes) and its arrays for the current N.
    AlignedFloats workArea;
    float* echoSpeakerRing = nullptr;     // N
    float* echoMicrophoneRing = nullptr;  // N
    float* echoEstimate = nullptr;        // N/2
    float* error = nullptr;               // N/2: microphone minus echo estimate, newest last
    float* speakerReal = nullptr;         // N/2 each: the speaker spectrum
    float* speakerImaginary = nullptr;
    float* workReal = nullptr;            // N/2 each: products, inverse, error spectrum
    float* workImaginary = nullptr;
    float* filterReal = nullptr;          // N/2 each: the output filter's spectrum
    float* filterImaginary = nullptr;
    float* power = nullptr;               // N/2 + 1 (+ 1 spare)
    float* learningReal = nullptr;        // N/2 each: the learning filter's spectrum
    float* learningImaginary = nullptr;
    float* learningError = nullptr;       // N/2: microphone minus the learning filter's estimate

    // One transform context per length 256..8192, made at construction.
    std::unique_ptr<FFTContext> transforms[6];
    FFTContext* transform = nullptr;

    float smoothedRatio = 1.0f;
    float threshold = 0.0f;
    float holdTime = 0.0f;
    float protectionCopy = 0.0f;
    float echoScale = 0.0f;
    float speedCopy = 0.1f;
    float ratioCoefficient = 0.0f;  // for hops of lastHopLength frames
    uint32_t sampleRateCopy = 48000u;
    int32_t hopsSinceSetup = 0;     // hops the gate judged, counted to warmUpHops (silent ones not)
    int32_t lastHopLength = 0;
    int32_t log2Length = 0;
    int32_t length = 0;             // the transform length N, twice the filter length
    int32_t preferredBlock = 0;
    int32_t gateWindow = 0;         // frames the gate judges: N/4, or the preferred block
    int32_t hop = 0;                // the longest block, and the adaptation's hop
    int32_t warmUpHops = 0;
    float warmUpCoefficient = 0.5f;
    float stepScale = 1.0f;         // hop / gateWindow
    float powerKeep = 0.9f;         // power smoothing per hop
    float powerGain = 0.025f;
    int32_t holdCounter = 0;
    // The two filters' comparison (see learn): the energies, per hop, of the
    // newest errors of the output filter and of the learning filter before either
    // learns from them, smoothed over three spans (energyKeep: the smoothing per
    // hop); the microphone's over the middle span; the lowest share of it that the
    // output filter has left lately (rising by floorRise per hop); and whether the
    // output filter has once cancelled well since the set-up.
    float outputErrorEnergy[3] = {0.0f, 0.0f, 0.0f};
    float learningErrorEnergy[3] = {0.0f, 0.0f, 0.0f};
    float energyKeep[3] = {0.0f, 0.0f, 0.0f};
    float microphoneEnergy = 0.0f;
    float residualFloor = 0.0f;
    float speakerEnergy = 0.0f;     // the loudspeaker's over the middle span, and the
    float speakerFloor = 0.0f;      // lowest ratio of the output filter's error to it
    int64_t disturbedFrames = 0;    // frames the disturbance still lasts
    float floorRise = 1.0f;
    float floorFall = 0.0f;
    bool settled = false;
    float bestShare = 0.0f;         // the lowest share before settling, and the frames since it fell
    int64_t stallFrames = 0;
    int32_t judgedFrames = 0;       // frames of the hop the gate judged last
    bool silentHop = false;         // whether that hop's loudspeaker was silent
    int32_t stepsSinceTrim = 0;     // learning steps since its response was cut to L taps
    int32_t ringWritePosition = 0;
    int32_t modeCopy = 0;

    // The 32 output samples owed: the error (or crossfade) of the newest 32 input
    // samples, oldest first; the newest uncomputedFrames of them wait for the
    // next computing block.
    float owedOutput[outputLag] = {};
    int32_t uncomputedFrames = 0;
    // The hop under way: frames since the gate last judged, and the frames owed
    // to the hop schedule.
    int32_t hopFrames = 0;
    int32_t hopCredit = 0;

    // Diagnostics for tests: blocks run since construction and the lengths of the
    // last four (recentBlocks[blocksProcessed % 4] is the oldest of them).
    uint64_t blocksProcessed = 0;
    int32_t recentBlocks[4] = {0, 0, 0, 0};
};

}  // namespace Quarrytone
