#pragma once
// Short-time Fourier framing for the time stretcher.
//
// `spectralFramer` turns a stream of interleaved stereo slices into overlapping
// Hann-windowed frames of N = 2^L frames, transforms each channel of a frame to
// the frequency domain, and turns (modified) spectra back into audio by inverse
// transform, a second Hann window and overlap-add. Analysis and synthesis hops
// are chosen by the caller per frame; their difference is the time stretch.
//
// Per analysis frame the owner calls, in this order:
//   toFrequency(..., pair 0), then pairs 1..P-1     spectra of input frames 0..N-1
//   toTime(..., pair 0, H),   then pairs 1..P-1     H output frames per pair
//   advance(analysis hop)                           drop consumed input
//
// Input: each pair p reads buffer index p of the slice entries (interleaved
// stereo float, 8 bytes a frame). A null buffer of an active pair reads as
// silence and is never written. Samples that are not finite count as 0 in the
// analysis window, and a non-finite value out of the forward transform counts
// as 0, so one bad sample cannot poison the phase state of a stretcher.
//
// Analysis layout: frame i of the window goes to complex index
// (floor(i/2) + N/4) mod N/2 of the split transform arrays, even i to the first
// (real) array, odd i to the second (imaginary) one: the second half of the
// frame comes first, so the window's peak sits at time 0 and the phases of a
// steady partial advance smoothly from frame to frame.
//
// Synthesis: DC and Nyquist are dropped, the inverse transform is unshifted,
// multiplied by the window and by 4H / (3N^2) (which makes the overlap-add of
// Hann-squared windows at hop H unity gain after the 2N of a forward and an
// inverse transform), and overlap-added with the tails of the earlier frames
// kept in the output slots.
//
// With a playback ratio p other than 1 (setPlaybackRatio) each synthesised
// frame is played p times as fast about its middle before the overlap-add, so
// that every frequency in it is multiplied by p while the frame keeps its place
// in time: output position t of the frame reads the (periodic) inverse
// transform at c + p (t - c), c = N/2, through a six-point Lagrange
// interpolator. Bins at or above N / (2p) are cleared first, so nothing folds
// over. The frame is weighted by the analysis window at the position read
// times the synthesis window at t, and the overlap-add is divided, frame by
// frame, by the sum of the weights of the frames that overlap there (the plain
// frames of the slots counting with their Hann-squared weights), so that the
// level holds at any ratio and hop. A stretch by p followed by resampling by
// 1/p is the same operation done frame by frame: the owner advances the phases
// for a synthesis hop of p x H and gets a pitch shift by p at hop H, without a
// separate resampling stage or any latency beyond the frame's.
//
// Spectrum arrays passed in are four float arrays per pair of at least N/2
// floats each: real-or-magnitude L, real-or-magnitude R, imaginary-or-phase L,
// imaginary-or-phase R. toTime transforms them in place (they are consumed).
//
// Not synchronised: one thread uses a framer at a time. The window tables are
// shared by every framer of the process through `kitGlobals.hannWindowCache`
// and published lock-free (see windowForSize). The per-frame calls
// (toFrequency, toTime, advance, addSlice while the list has room) allocate
// nothing.

#include <cstdint>

#include "kit/foundation/BufferSlice.h"
#include "kit/foundation/BufferSliceList.h"
#include "kit/timestretch/FFT.h"

namespace Quarrytone {

// Fills `table` with the periodic Hann window of frameSize floats:
// table[i] = 0.5 (1 - cos(2 pi i / N)) for i < N/2 (computed in double),
// table[N/2] = 1 and table[N - i] = table[i]. Returns (3S + 1.5) / N with S the
// sum of the first N/2 values, which is 0.75 for every N and marks a published
// table in the window cache. Does nothing and returns 0 for a null table or a
// frameSize below 2 or odd.
double makeHannWindow(float* table, int32_t frameSize);

class spectralFramer {
public:
    static constexpr int32_t kMinLogSize = 8;
    static constexpr int32_t kMaxLogSize = 13;
    static constexpr int32_t kDefaultLogSize = 11;
    static constexpr int32_t kMaxPairs = 4;
    // Slots per pair. A synthesis hop h needs N/h busy slots; the smallest hop
    // the stretcher picks is N/16 (half the nominal N/8 at its fastest), so
    // every framer gets at least 16 whatever overlap its owner asks for.
    static constexpr int32_t kMinOverlap = 16;
    static constexpr int32_t kMaxOverlap = 64;
    static constexpr int32_t kMaxSlots = kMaxPairs * kMaxOverlap;
    // An entry whose startFrame is this marker goes to the front of the input,
    // with startFrame 0.
    static constexpr int32_t kPrependMarker = -1995;
    static constexpr int32_t kFreeSlot = -1;

    // Starts the buffer pool (a no-op when it runs), then builds the framer for
    // N = 2^logSize (a logSize outside 8..13 gives N = 2048) with
    // min(max(overlap, 16), 64) output slots per channel pair and one pair.
    // Allocation failure ends the process.
    spectralFramer(uint32_t logSize, uint32_t overlap);
    // Releases the buffered input and frees the slots.
    ~spectralFramer();
    spectralFramer(const spectralFramer&) = delete;
    spectralFramer& operator=(const spectralFramer&) = delete;

    // Active channel pairs: 0 counts as 1, above 4 as 4; unchanged does nothing.
    // With keepMemory set, a shrink keeps the surplus slot buffers for later
    // reuse. Otherwise exactly the active slots keep buffers: newly active slots
    // are free, reusing a kept buffer or getting a new zero-filled one, and
    // surplus buffers are freed. Allocates (not for the audio thread when the
    // active slot count grows past what was allocated).
    void setChannelPairs(uint32_t pairs, bool keepMemory);

    // Takes over the entry and its buffer references. startFrame kPrependMarker
    // means startFrame 0 at the front of the input; any other entry goes to the
    // end. Ignored (its references still released): a negative startFrame other
    // than the marker, an endFrame not above startFrame, or a null buffer 0.
    void addSlice(const BufferSlice& entry);

    // Copies interleaved stereo frames into pool buffers (one buffer unless the
    // block is longer than a pool buffer holds) and appends them as entries of
    // pair 0 (the other pairs read silence). False, adding nothing, for a null
    // input or frames <= 0; false when the pool had no buffer (the frames that
    // did not fit are dropped).
    bool addInterleaved(const float* input, int32_t frames);

    // Input frames still needed before the next analysis frame: N minus the
    // buffered frames, at least 0.
    int32_t framesNeeded() const;

    // Windows input frames 0..N-1 of `pair` (buffer index pair) and transforms
    // them: rectangular leaves real and imaginary spectra, otherwise magnitude
    // (first arrays) and phase (second arrays, in units where piValue stands for
    // pi). False when fewer than N frames are buffered, for a pair outside the
    // active ones, or a null array.
    bool toFrequency(float* realOrMagnitudeL, float* realOrMagnitudeR, float* imaginaryOrPhaseL,
                     float* imaginaryOrPhaseR, float piValue, bool rectangular, int32_t pair);

    // The one-channel form: analyses pair 0's mid signal 0.5 L + 0.5 R.
    bool toFrequencyMono(float* magnitudeOrReal, float* phaseOrImaginary, float piValue, bool rectangular);

    // Synthesises `frames` (H; H <= 0 means N/4) interleaved stereo frames of
    // `pair` into output from the given spectra (consumed) and the tails of the
    // earlier frames. For pair 0 a slot is chosen: the first free one of pair
    // 0, or when none is, the one furthest along (its tail is dropped); the same
    // slot index becomes busy in every pair. Call pair 0 first, then the others
    // with the same H. Output frames beyond N (H > N) are zero. A null output
    // keeps the bookkeeping and writes nothing. Returns the overlap (slots per
    // pair); 0, doing nothing, for a pair outside the active ones or a null
    // spectrum array.
    int32_t toTime(float* realOrMagnitudeL, float* realOrMagnitudeR, float* imaginaryOrPhaseL,
                   float* imaginaryOrPhaseR, float* output, float piValue, int32_t frames, bool rectangular,
                   int32_t pair);

    // Playback ratio of the synthesised frames (see the header comment):
    // limited to 0.25..4, NaN counting as 1; 1 is the plain synthesis. Sets up
    // the interpolation taps for the ratio (O(N) work, no allocation). Frames
    // already in the slots keep the ratio they were made with.
    void setPlaybackRatio(float ratio);
    float playbackRatio() const { return state->grainRatio; }
    // At the playback ratio and hop H: how much louder than the overlap-add
    // makes it content must be whose frames are unrelated to each other (they
    // add by power, not by amplitude): sqrt(S1^2 / (S2 H)) with S1 and S2 the
    // sums of the frame's weights and of their squares.
    float unrelatedGain(int32_t hop) const;
    // Drops frames (<= 0 means N/4) from the front of the input.
    void advance(int32_t frames);

    // Empties the input (releasing its buffers) and frees every active slot.
    // Pairs and allocations stay.
    void reset();

    // Converts, in place, the not yet delivered part of every busy slot between
    // (L, R) and (L + R, L - R): toSumDifference true converts to sum/difference,
    // false back. For an owner that switches its processing form mid-stream.
    void convertBusySlots(bool toSumDifference);

    // The shared window table of 2^logSize floats for logSize 1..13: built on
    // first use and published into kitGlobals.hannWindowCache by compare-and-
    // swap from null (a thread that loses the race frees its own table), read
    // with acquire loads. Returns the window's scale (0.75) and the table in
    // `window`. Returns 0 with a null window when logSize is outside 1..13 or
    // frameSize is not 2^logSize. Allocates (once per size per process); a
    // failed allocation ends the process.
    static float windowForSize(int32_t logSize, uint32_t frameSize, const float*& window);

    // The buffered input, read directly by the owner (length, positions, ranges,
    // drops). Entries added here directly follow the list's own rules only.
    BufferSliceList& inputList() { return *input; }
    const BufferSliceList& inputList() const { return *input; }

    // Inspection.
    int32_t logSize() const { return state->log2Size; }
    int32_t frameSize() const { return state->frameSize; }
    int32_t channelPairs() const { return state->channelPairs; }
    int32_t overlap() const { return state->overlap; }
    int32_t activeSlots() const { return state->activeSlots; }
    int32_t allocatedSlots() const { return state->allocatedSlots; }
    int32_t currentSlot() const { return state->currentSlot; }
    double outputScale() const { return state->outputScale; }
    const float* window() const { return state->window; }
    // Slot i (pair p's slots are p x overlap .. p x overlap + overlap - 1):
    // kFreeSlot or its read position; its N stereo frames (null when it has no
    // buffer).
    int32_t slotState(int32_t slot) const;
    const float* slotBuffer(int32_t slot) const;

private:
    // The delivery a set of kept gains was made for: the hop, the weight
    // generation, and per slot of pair 0 its read position (-1 when it adds
    // nothing) and weights.
    struct GainKey {
        bool valid;
        int32_t hop;
        uint32_t generation;
        int32_t positions[kMaxOverlap];
        uint64_t tags[kMaxOverlap];
    };
    struct State {
        int32_t slotStates[kMaxSlots];   // kFreeSlot, else the read position
        float* slotBuffers[kMaxSlots];   // N stereo frames each, 128-byte aligned
        const float* window;             // the shared Hann table of N floats
        double outputScale;              // 1 / (3 N^2)
        int32_t log2Size;
        int32_t frameSize;
        int32_t channelPairs;
        int32_t currentSlot;
        int32_t overlap;
        int32_t activeSlots;
        int32_t allocatedSlots;
        float* gather;                   // N stereo frames: one pair's input frame
        // The window in transform order: for complex index j (the frames 2q and
        // 2q + 1 with j = (q + N/4) mod N/2), the value of frame 2q and of frame
        // 2q + 1. N/2 floats each.
        float* windowFirst;
        float* windowSecond;
        // Frames played at another speed (setPlaybackRatio): the ratio, the
        // output positions grainFirst..grainEnd-1 that the frame reaches, per
        // position where its six stereo frames start in the unpacked frame,
        // in floats from frame 0 (N ints, twice the first frame index, from
        // -4), the
        // six interpolation taps times the synthesis window and 1 / (2N), each
        // twice for the two channels (12 N floats), then the weights (N
        // floats), and the sums of the weights and of their squares.
        float grainRatio;
        int32_t grainFirst;
        int32_t grainEnd;
        double grainWeightSum;
        double grainSquareSum;
        int32_t* grainBase;
        float* grainTaps;
        // Per slot index of pair 0: the weights of the frame it holds (N
        // floats each, used when slotWeightScale is 0) or, for a plain frame,
        // the scale of the Hann-squared window that stands for them. A frame
        // played at another speed reads the weights of the current ratio
        // (after the taps) until the ratio changes, which copies them into
        // the slot first (slotOwnWeights).
        float* slotWeights;
        float slotWeightScale[kMaxOverlap];
        bool slotOwnWeights[kMaxOverlap];
        // The output of the current frame is divided by the weight sums.
        bool normalising;
        // The weight sums of the frames being delivered (N floats), made with
        // pair 0.
        float* weightSum;
        // What the weights of each slot of pair 0 are: the weight generation
        // of a frame played at another speed, or (1 << 32 | the scale's bits)
        // for a plain frame. The generation changes with every new set of
        // weights.
        uint64_t slotTags[kMaxOverlap];
        uint32_t weightGeneration;
        // The gains (1 / the weight sums) of a delivery, kept per slot index
        // of the frame being made (N floats each) with the slots' positions
        // and weights they come from: at a steady hop the slots come round to
        // the same positions every N / hop frames, and the division reuses
        // them. `gains` points at those of the current delivery, for every
        // pair.
        GainKey* gainKeys;
        float* gainCache;
        const float* gains;
        // The inverse transforms in frame order as stereo pairs, with three
        // pairs before and five after (2N + 16 floats).
        float* unpacked;
    };
    // The resampled frame of one channel pair into `slot` (the inverse
    // transforms in the split arrays; values that are not finite play as 0).
    void playFrame(const float* firstL, const float* secondL, const float* firstR, const float* secondR, float* slot);
    // The gains of pair 0's delivery of `fresh` frames from slot `current`
    // (the other slots at their positions before this delivery), kept or
    // made afresh.
    const float* deliveryGains(int32_t current, int32_t hop, int32_t fresh);

    // Copies input frames 0..N-1 of buffer `pair` into the gather buffer, with
    // silence for null buffers and 0 for non-finite samples.
    void gatherFrame(int32_t pair);
    void analyseChannel(const float* source, int32_t stride, float* first, float* second, float piValue,
                        bool rectangular);
    // The forward transform of windowed split arrays, non-finite results as 0.
    void transformForward(float* first, float* second, float piValue, bool rectangular);
    // The inverse transform of one channel's spectrum (DC and Nyquist dropped).
    void transformInverse(float* first, float* second, float piValue, bool rectangular);

    BufferSliceList* input;
    State* state;
    FFTContext fft;
};

}  // namespace Quarrytone
