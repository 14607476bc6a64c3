#pragma once
// Fundamental-period tracker for a monophonic voice, fed block by block by the
// vocal pitch corrector.
//
// The input is emphasised (a leaky differentiator followed by a one-pole
// smoother), level-normalised and decimated to 22..44 kHz (kept at its rate below
// 22 kHz). For every lag 0..503 of the decimated signal the squared difference
// between the signal and its delayed copy is accumulated per group of 8 samples
// into two running averages: a fast one whose memory grows with the lag and a slow
// one with one coefficient. The best local minimum of each average is a period
// candidate with a score; candidates that disagree are penalised, and a
// candidate is accepted when its score passes a threshold that is higher while
// the tracker is locked.
//
// The record has a fixed size, holds no pointers and allocates nothing, so it can
// live inside another object's single state block (it may be cleared with
// memset and then `init`ed). Samples that are not finite count as 0 where they
// enter, so one bad sample cannot stop tracking for good.

#include <cstdint>

namespace Quarrytone {

struct PitchCandidate {
    float lag;         // refined to a fraction of a decimated sample
    float score;
    int32_t lagIndex;  // whole lag of the minimum; 0 when no minimum was found
};

class PitchTracker {
public:
    static constexpr int32_t historyGroups = 128;      // groups of 4 decimated samples
    static constexpr int32_t historySize = 512;        // decimated samples kept
    static constexpr int32_t lagCount = 504;           // lags 0..503 are updated
    static constexpr int32_t maxSearchLag = 503;       // no minimum is taken above this
    static constexpr int32_t averageSize = 544;        // entries above 503 stay 0
    static constexpr int32_t inputBufferSize = 320;    // 7 left over + one chunk of 256
    static constexpr int32_t decimatedChunk = 256;     // decimated samples per chunk
    static constexpr int32_t maxDecimationFactor = 16;

    // Ready for 48000 Hz.
    PitchTracker() { init(48000.0f); }

    // Clears the whole record; candidates at lag 100; `pitchHz` 440, `pitchNote` 69,
    // miss count 10, lag range 1..503, gain 1; then `setSampleRate`.
    void init(float sampleRate);

    // Decimation factor floor(rate / 22000) limited to 1..16, the coefficients that
    // depend on the rate; clears the emphasis state, the countdown and the buffered
    // decimated samples. A rate that is not a positive finite number counts as 48000.
    void setSampleRate(float sampleRate);

    // low >= 1 Hz, high >= 300 Hz and high >= 2 x low; minLag = floor(max(decimated
    // rate / high, 1)), maxLag = floor(min(decimated rate / low, 503)).
    void setRange(float lowHz, float highHz);

    // Analyse `count` mono samples, or `count` interleaved stereo frames (tracked on
    // left + right). A count of 0 or below, or a null pointer, does nothing.
    void analyseMono(const float* input, int32_t count);
    void analyseStereo(const float* interleaved, int32_t count);

    // One decision on what has been analysed so far. Returns the accepted lag (in
    // decimated samples) of the last accepted candidate.
    float decide();

    // Results. The corrector's octave folding writes `pitchHz` and `pitchNote`
    // directly (halving/doubling and moving the note by 12).
    float pitchHz;
    float pitchNote;
    bool pitchLocked;

    // Read-only views of the configuration.
    float sampleRate() const { return rate; }
    float decimatedRate() const { return decimatedSampleRate; }
    int32_t decimationFactor() const { return factor; }
    int32_t minLag() const { return minimumLag; }
    int32_t maxLag() const { return maximumLag; }
    float acceptedLag() const { return accepted; }

    // i + 0.5 (a - c) / (a + c - 2b), or i when the denominator is exactly 0.
    static float parabolicPeak(float a, float b, float c, int32_t i);

    // Best local minimum of y over the 16-lag groups from minLag (see the .cpp).
    // Fills `candidate.lagIndex` and returns the packed value of the winner (2^20
    // when none came below it). `y` must hold `averageSize` entries.
    static float findMinimum(const float* y, int32_t minLag, int32_t maxLag,
                             PitchCandidate& candidate);

private:
    friend struct PitchTrackerTestAccess;

    void decimate(const float* input, int32_t count, int32_t stride);
    void updateLags();
    void evaluateCandidates();

    // Decimated history, newest first, as 128 groups of 4, followed by a mirror of
    // the same 512 values so that 512 consecutive values can be read from any group.
    alignas(16) float history[2 * historySize];
    alignas(16) float fastAverage[averageSize];
    alignas(16) float slowAverage[averageSize];
    alignas(16) float inputBuffer[inputBufferSize];

    PitchCandidate fast;
    PitchCandidate slow;
    PitchCandidate held;

    int32_t historyGroupIndex;
    int32_t bufferedCount;
    float level;

    float rate;
    float averageCoefficient;  // 1 - 0.1^(800 / rate), the slow average's
    float accepted;

    // Emphasis state.
    float previousInput;
    float highPass;
    float lowPass;
    float smoothingCoefficient;  // 0.08 / decimation factor
    float decimatedSampleRate;

    float gainTarget;
    float gain;

    int32_t minimumLag;
    int32_t maximumLag;
    int32_t missCount;
    int32_t factor;
    int32_t chunkSize;  // 256 x factor input samples
    int32_t countdown;
};

}  // namespace Quarrytone
