#pragma once
// Time stretching and pitch shifting of stereo audio by a phase vocoder.
//
// `TimeStretcher` changes the tempo of one to four stereo channel pairs in
// lock-step without changing their pitch, shifts their pitch without changing
// their length, or both. Phases are reset at percussive transients so that
// attacks stay sharp; formant correction and a frequency-compression mode are
// optional.
//
// Input arrives as `BufferSlice` entries through render() (the player) or as
// interleaved stereo frames through pushFrames() (the node layer); output
// collects in `outputList` as one entry per synthesis frame, read by the owner
// directly or copied out by pullFrames(). Pushes shorter than what the next
// analysis frame still needs are gathered in a buffer of the stretcher's own
// and enter the framer together once they complete it, so that pushes of any
// size, down to one frame, take no more pool buffers than pushes of a hop, and
// give the same output as pushes of any other size. In Bypass, short pushes
// fill one output buffer after another.
//
// Settings are public `Param` fields: a control thread may write them while the
// owner's thread renders. Each render call reads each field once, applies it,
// and writes clamped values back by compare-exchange so that a newer control
// write always wins. Every other call belongs to the owner's thread.
//
// A pitch shift by the ratio p is a stretch by p played p times as fast, done
// frame by frame: the phases advance for a synthesis hop of p x H, and the
// framer plays each synthesised frame p times as fast about its middle (a
// band-limited interpolation, see spectralFramer) before the overlap-add at
// hop H. Every frequency in the frame is multiplied by p whatever the spacing
// of the partials, so harmonics of bass notes, close intervals and glides land
// where they belong, at any shift from -2400 to +2400 cents; the latency is the
// plain stretch's. While shifting, every bin keeps its own phase course; a bin
// whose frequency is its peak's follows the peak, and the foot between two
// steady partials that the analysis shows as just their two lobes is rebuilt
// from them, so no stray sounds halfway between the notes; so is the bin
// between two harmonics of a bass note that lie in every other bin (1.7 to
// 2.5 bins apart: as the two turn, that bin now and then rises above them,
// and no foot is seen there). Two steady
// partials closer than the window resolves (one peak, below bin 48 of the
// frame) are fitted as two lobes frame by frame, at places found on a grid of
// a twentieth of a bin and then between its steps by Gauss-Newton steps (a
// place a hundredth of a bin off makes the other partial wobble at their beat,
// and what a loud partial leaves on the grid hides a partner up to 30 dB
// quieter, or a third partial with its own peak two bins or more away reaches
// into the peak and is fitted with them, at the frequency its peak advanced at
// over the last frames); each goes on at its own frequency and the bins of the
// peak are made from the two (the third's part of them goes on as its peak
// does), also in frames where the pair's peak sinks into the third's flank as
// the two beat. Two steady partials closer
// still (within the pair fit's nearest places, 0.6 bin: a semitone apart in
// octaves 2 and 3), and three within the peak's five bins (C2, E2 and G2;
// A2, C3 and E3), are told apart over the last frames instead: each bin goes
// round, frame by frame, as the sum of values turning at the partials'
// frequencies, and one recursion fitted to the peak's five bins over two
// frames' length of hops gives them, and each bin's part of each (the
// partials' images below 0 Hz taken out first in the lowest bins); new ones
// are looked for where one partial does not explain the frame, and again
// four frames after a look that found none. A peak that neither one partial,
// a pair nor the view explains, and that one partial explains poorly (three
// notes that start or glide), is not moved with its peak: its five bins keep
// their own courses, each playing what it measures, mostly the nearest note.
// The harmonics of a low note 1.7 to 2.5 bins apart share every bin with a
// neighbour: where five or more of the lowest bins' partials run evenly
// spaced (or spread out as a stiff string's do), they are fitted together
// to the frame, each at its place on the curve through their frequencies
// (measured over half a frame's length of hops, where a neighbour's pull
// averages out), and each goes on at its own frequency, the bins their lobes
// reach made from them; the next frame fits them first at the frequencies
// they advanced at. A partial that
// glides into new bins is not taken for a new sound: a transient resets a
// bin's phase only when it rose above the last frame's loudest bin within
// three bins. A partial that moves, however far (vibrato of 200 cents at
// 7 Hz, the upper harmonics of a sung note, sweeps of 4 octaves a second),
// keeps its course and its level: each peak is followed to the peak it
// continues in the last frame (the frame's loudest to the last frame's loudest
// nearby, the others at their places divided by the ratio it moved by, since a
// note's harmonics move together) and goes on from that peak's output phase,
// advanced by the phase the partial advanced between the two; the bins of its
// lobe turn with it, and are not raised as noise where the peak stands 12 dB
// above the feet of its lobe. Only lone partials are followed (a lobe that
// falls over two bins or more on each side, no peak as loud within four
// bins): a low note's harmonics and close notes keep the models' courses. Formant correction reshapes the magnitudes before the
// synthesis.
//
// At rate exactly 1 with no pitch change the stretcher is in Bypass and hands
// its input through untouched. Leaving the identity, it starts with the dry
// input (start compensation hides the analysis latency) and fades into the
// processed signal; returning to it, it fades back to the dry input.
//
// render, pushFrames and pullFrames allocate nothing beyond pool buffers; the
// constructor and setChannelPairs (when it grows) allocate.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/BufferSlice.h"
#include "kit/foundation/BufferSliceList.h"
#include "kit/foundation/Param.h"
#include "kit/timestretch/formantWarp.h"
#include "kit/timestretch/spectralFramer.h"
#include "kit/timestretch/transientDetector.h"

namespace Quarrytone {

enum class StretchState : uint8_t {
    Bypass = 0,
    Returning = 2,
    Starting = 4,
    Stretching = 8,
};

// The built-in bin maps of whole semitone shifts from -12 to +12 (0 excluded):
// index q + 12 for q < 0, q + 11 for q > 0. Each is generated, on first use,
// from its ratio by the same rule as a computed map (see fillShiftTable).
struct ShiftTableInfo {
    const int16_t* entries;  // 1024 entries
    int16_t count;           // entries in use
    float ratio;             // frequency ratio of the shift
};
inline constexpr int32_t kBuiltInShiftTables = 24;
const ShiftTableInfo& builtInShiftTable(int32_t index);
// The stored ratio of built-in table `index`.
double builtInShiftRatio(int32_t index);

// Bin map of a frequency ratio: entry k = int(k x ratio) (in double) for as
// long as that is below 1024; the remaining entries are 0. Returns the count
// of entries made.
int16_t fillShiftTable(double ratio, int16_t* table);

class TimeStretcher {
public:
    static constexpr int32_t kMaxPairs = 4;
    static constexpr int32_t kShiftTableSize = 1024;

    // sampleRate 0 counts as 44100. The analysis frame lasts 43 to 64 ms
    // at every sample rate (64 ms at 8, 16 and 32 kHz): N = 2048 at 44.1 kHz (512 with the minimum
    // rate -1, the small frame size), halved or doubled for each octave of
    // sample rate below or above, rounded to the nearest octave, within
    // 256..8192 (frameSizeFor): 2048 from 31.2 to 62.4 kHz, 1024 at 16 to 24
    // kHz, 512 at 8 to 12 kHz, 4096 at 88.2 and 96 kHz. A later change of
    // inputSampleRate keeps N. The minimum rate is limited to 0.01..0.75.
    TimeStretcher(uint32_t sampleRate, float minimumRate);
    static int32_t frameSizeFor(uint32_t sampleRate, float minimumRate);
    // N, the analysis frame; the output follows the input by N - 1 frames.
    int32_t analysisFrameSize() const { return frameSize; }
    ~TimeStretcher();
    TimeStretcher(const TimeStretcher&) = delete;
    TimeStretcher& operator=(const TimeStretcher&) = delete;

    // Settings (see the class comment for the threading rules).
    // Tempo factor: the output lasts 1 / rate as long as the input; limited to
    // minimum rate..4. A value whose whole part is 1000 or more selects the
    // frequency-compression mode with that frequency in Hz.
    Param<float> stretchRate{1.0f};
    // Pitch shift in cents, limited to -2400..2400.
    Param<int32_t> pitchCents{0};
    // Sample rate of the input in Hz; 0 is ignored.
    Param<uint32_t> inputSampleRate{44100u};
    // 1: sum/difference processing with an adaptive phase-lock start; 2:
    // sum/difference with phase locking only at the top; other: plain L/R.
    Param<uint8_t> soundMode{1};
    // Formant correction strength, limited to 0..1.
    Param<float> formantAmount{0.0f};
    // Hide the analysis latency at the start of processing.
    Param<bool> startCompensation{true};

    // Finished output: interleaved stereo float entries, one buffer per pair.
    BufferSliceList outputList;

    // Input frames still needed before the next output frame (0 in Bypass).
    uint32_t framesNeeded() const {
        return neededFrames > static_cast<uint32_t>(gatheredFrames) ? neededFrames - static_cast<uint32_t>(gatheredFrames)
                                                                     : 0u;
    }
    // Frames waiting in outputList.
    int32_t framesAvailable() const;

    // Interleaved stereo frames in, as one-pair entries; returns the number of
    // frames taken. Nothing (0) for a null input or n <= 0. Frames that do not
    // complete the next analysis frame are gathered (up to kGatherFrames) and
    // go in with the push that completes it; a block that completes it by
    // itself goes in directly, in pieces of at most a pool buffer. While the
    // pool has no buffer, gathered frames wait for the next push; frames that
    // find neither a buffer nor room in the gather are not taken, and the count
    // returned says so (the caller still holds them).
    int32_t pushFrames(const float* input, int32_t numberOfFrames);
    // Frames a push gathers at most: as many as the smallest pool buffer holds.
    static const int32_t kGatherFrames;
    // Copies the oldest n output frames of pair 0 out and removes them. False,
    // leaving the output untouched, for a null output, n <= 0 or fewer frames
    // available.
    bool pullFrames(float* output, int32_t numberOfFrames);

    // Back to the start of a stream: the state follows the public settings,
    // the buffered input and outputList are emptied.
    void clear();
    // 1..4 channel pairs (0 counts as 1, more than 4 as 4). keepMemory keeps
    // the records of a shrink for later reuse.
    void setChannelPairs(uint32_t pairs, bool keepMemory);
    // Takes over the entry's buffer references. Buffer p holds pair p. Frames
    // gathered from pushes go in first.
    void render(const BufferSlice& entry);
    // Drops frames from the end of the buffered input (the gathered frames
    // first); nothing for frames <= 0.
    void trimInput(int32_t frames);

private:
    friend struct TimeStretcherTestAccess;

    // Per channel pair: phase state, the spectra handed to the inverse
    // transform, the analysis spectra of a pitch shift, and the saved start
    // input. Index 0 is L, 1 is R.
    struct channelPair {
        float* previousPhase[2];   // N floats: every bin's last analysis phase
        float* synthesisPhase[2];  // N floats
        float* magnitude[2];       // N floats + 512 bytes
        float* phase[2];           // N floats + 512 bytes
        float* sourceMagnitude[2]; // N floats + 512 bytes
        float* sourcePhase[2];     // N floats + 512 bytes
        float* savedStart;         // N stereo frames
        // N/2 floats: the last analysis frame's magnitudes, which tell the
        // bins that rose at a transient from those that held steady.
        float* previousMagnitude[2];
    };

    void configure(float rate, int32_t cents, float amount);
    void resetState(bool identity);
    void applySoundMode(uint8_t mode);
    void chooseHopSize(float rate);
    void updateTimingTerms();
    void makeShiftTable(int32_t cents, int16_t* table);
    void makeCompressionTable(int32_t frequency, double sampleRate, int16_t* table, int32_t frameSize);
    void allocatePair(channelPair& pair);
    void freePair(channelPair& pair);
    bool isIdentity() const { return appliedRate == 1.0f && appliedCents == 0; }
    // The first bin whose phase follows a group of four: none while the pitch
    // is shifted, since a group's bins turn with its loudest bin, and any
    // other partial among them would leave its frequency once the frame is
    // played faster.
    int32_t lockStart() const {
        return appliedCents != 0 && compressionFrequency == 0 ? frameSize / 2 : std::min(lockStartBin, frameSize / 2);
    }

    // Render steps (TimeStretcherRender.cpp).
    // Reads every setting once and applies what changed.
    void applySettings();
    // The entry into the pass-through or the framer, and the frames it completes.
    void addEntry(const BufferSlice& entry);
    int32_t decideSynthesisHop(float transient, bool percussive, float rate, bool& reset);
    void propagatePhases(int32_t pair, float factor, bool shifting);
    void resetPhases(int32_t pair, bool shifting);
    // reach: a bin rises only above the loudest of the last frame's bins within
    // that many bins of it (0: its own).
    void resetRisingPhases(int32_t pair, bool shifting, int32_t reach);
    void keepMagnitudes(int32_t pair, bool shifting);
    void relockPhases(int32_t pair, bool shifting);
    void measureSteps(int32_t pair);
    void lockPartials(int32_t pair, int32_t hop);
    // A peak that moved to another bin since the last frame goes on from the
    // output phase of the peak it continues (TimeStretcherTracks.cpp);
    // keepPeaks keeps what the next frame follows them from.
    void followPeaks(int32_t pair, float factor);
    void keepPeaks(int32_t pair);
    // The partial models of a pitch shift, each in its own file
    // (TimeStretcherValleys.cpp, TimeStretcherPairs.cpp with the view,
    // TimeStretcherSeries.cpp).
    void modelValleys(int32_t pair, int32_t hop);
    void modelPairs(int32_t pair, int32_t hop, float factor);
    void modelSeries(int32_t pair, int32_t hop, float factor);
    // One channel's arrays as lockPartials leaves them, for the models that
    // rebuild bins after it.
    struct ModelArrays {
        float* cur;            // output phases
        float* magnitude;      // levels (bins that change raised)
        float* syn;            // synthesis phases
        const float* analysed; // analysis phases
        const float* step;     // phase advances of this frame
        const float* last;     // and of the last
        float raise;           // the raise of a bin that changes by a bin or more, less 1
        float perStep;         // 1 / a bin's phase advance
        // The level a bin was analysed at, before lockPartials raised it.
        float analysedLevel(int32_t k) const {
            return magnitude[k] / (1.0f + raise * std::min(std::fabs(step[k] - last[k]) * perStep, 1.0f));
        }
        // analysedLevel of bins 0..count-1 into levels, four bins at a time
        // where vectors are allowed, exactly as analysedLevel gives them.
        void analysedLevels(float* levels, int32_t count, bool vectors) const;
    };
    ModelArrays modelArrays(int32_t pair, int c, int32_t hop);
    void updateLockStart(float rate);
    void saveStartInput();
    void copyDryInput(float* const* outputs, int32_t frames);
    void crossfadeSavedInput(float* const* outputs, int32_t hop);
    void crossfadeDryInput(float* const* outputs, int32_t frames, float step, float dryStart,
                           float processedStart);
    void flushInput();
    void convertForm(bool toSumDifference);
    void remapSpectra(int32_t pair, bool percussive);
    void renderFrames(bool compensationWanted);
    // Pushed frames into a pool buffer and on through addEntry; false, taking
    // nothing, when the pool has no buffer.
    bool sendFrames(const float* frames, int32_t count);
    // The gathered frames on through sendFrames; true when none are left.
    bool sendGathered();
    // Pushed frames through the pass-through: into the buffer of the last push
    // while that is the output's last entry and has room, else into a new
    // buffer of at least the smallest size. Returns the frames taken (0 when
    // the pool has no buffer).
    int32_t passFrames(const float* frames, int32_t count);

    const int16_t* shiftTable = nullptr;
    int16_t* ownShiftTable = nullptr;
    double timingError = 0.0;
    double sampleRate;
    double timingGain = 0.0;
    double nominalSynthesisHop = 0.0;
    float inverseRate = 1.0f;
    float hopFraction = 0.25f;
    float previousTransient = 0.0f;
    float shiftRatio = 1.0f;
    float minimumRate;
    float appliedRate = 1.0f;
    float appliedFormantAmount = 0.0f;
    int32_t appliedCents = 0;
    int32_t resetHold = 0;
    int32_t resetCooldown = 0;
    int32_t previousSynthesisHop = 0;
    int32_t analysisHop = 0;
    int32_t silentFrames = 0;
    int32_t frameSize;
    uint32_t log2FrameSize;
    int32_t minimumSynthesisHop = 0;
    int32_t maximumSynthesisHop = 0;
    int32_t activePairs = 0;
    int32_t compressionFrequency = 0;
    int32_t returnCountdown = 0;
    int32_t lockStartBin = 64;
    uint32_t neededFrames = 0;
    int32_t startPosition = 0;
    int32_t allocatedPairs = 0;
    int16_t shiftCount = 0;
    StretchState state = StretchState::Bypass;
    uint8_t appliedSoundMode = 1;
    bool firstFrame = true;
    bool compressOnTransientsOnly = false;
    bool sumDifference = true;
    bool adaptiveLockStart = true;
    bool startPending = false;
    // The start compensation mode of the current start, taken at its first
    // processed frame and kept to its end.
    bool startWithCompensation = true;
    // The startCompensation setting as applySettings last read it.
    bool wantCompensation = true;
    // Keep the timing error across configuration (tests turn it off to compare
    // with a stretcher that clears it there).
    bool carryTimingError = true;
    // Analysis frames until relockPhases runs next: a frame's worth of hops
    // from every phase reset and from the first sounding frame after silence,
    // two frames' worth from the last relock.
    int32_t relockCountdown = 0;
    // N/2 each: every bin's rotation from its analysis phase to its output
    // phase, and the peak that each bin belongs to.
    AlignedFloats peakRotation;
    // Per pair 2N: per channel N/2 for every bin's phase advance over the
    // analysis hop in the current frame, unwrapped around its bin's, and N/2
    // for the last frame's (a pitch shift's partial lock).
    AlignedFloats binSteps;
    std::unique_ptr<int32_t[], FreeDeleter> peakOwner;
    // Two partials closer than the window resolves, modelled at the peak bin
    // they share (modelPairs): per pair, channel and frame parity, an entry
    // for each bin below kPairModelBins.
    struct PairModel {
        int64_t frame;      // the analysis frame that wrote it; -1: none
        float low, high;    // the partials' frequencies in bins
        float lowPhase, highPhase;    // their analysis phases (turns)
        float lowOutput, highOutput;  // their output phases (turns)
        // Frames for which the peak is left alone: two places that fit one
        // frame but do not advance at their own frequencies (a single partial
        // that swells or decays has a broader lobe, which two places fit).
        int32_t refused;
        // Left alone as more than one partial and more than a pair: its bins
        // go on their own courses while it is refused.
        bool crowded;
        // Told apart over the last frames (viewPartials).
        bool viewed;
        // Partials: 2, or 3 with the middle one's frequency and phases here
        // (told apart over the view only).
        int32_t partials;
        float mid, midPhase, midOutput;
    };
    std::unique_ptr<PairModel[], FreeDeleter> pairModels;
    // Per channel kOwnCourseBins: the output phases the lowest bins took on
    // their own courses, or turning with a followed peak, before lockPartials
    // moved them with their peaks (modelPairs gives them back to a peak that
    // holds more than a pair).
    AlignedFloats ownCourses;
    // Two notes a semitone apart lie 6 % of their frequency apart, closer than
    // the 2.4 bins the pair fit reaches below bin 40 at every frame size
    // (860 Hz at 44.1 kHz); a whole tone below bin 20.
    static constexpr int32_t kPairModelBins = 48;
    static constexpr int32_t kOwnCourseBins = kPairModelBins + 4;
    // Two notes closer than the pair fit's nearest places (a semitone apart
    // in octaves 2 and 3: 0.18 and 0.36 bins) are told apart over the last
    // frames instead (viewPartials): per pair and channel, the
    // analysed bins (real and imaginary parts) below kOwnCourseBins of each
    // of the last kViewFrames frames, and per pair the frame each slot holds
    // and the analysis hop that led to it.
    static constexpr int32_t kViewFrames = 16;
    AlignedFloats viewBins;
    int64_t viewFrame[kMaxPairs][kViewFrames] = {};
    int32_t viewAdvance[kMaxPairs][kViewFrames] = {};
    // The analysis hop the framer last advanced by; 0 after a reset, so that
    // no view reaches back across it.
    int32_t lastAdvance = 0;
    // Per pair, channel and bin below kPairModelBins: the frame from which the
    // view looks for new partials there again.
    std::unique_ptr<int64_t[], FreeDeleter> viewRetry;
    // The harmonics of a low note closer than the window resolves (1.7 to
    // 2.5 bins apart), fitted together each frame (modelSeries): per pair,
    // channel and frame parity, an entry for each bin below kOwnCourseBins,
    // written at the bin nearest each harmonic.
    struct SeriesPartial {
        int64_t frame;  // the analysis frame that wrote it; -1: none
        float place;    // frequency in bins (the one it advanced at, where it did)
        float phase;    // analysis phase (turns)
        float output;   // output phase (turns)
    };
    std::unique_ptr<SeriesPartial[], FreeDeleter> seriesPartials;
    // What followPeaks follows peaks from: per pair and channel, the last
    // frame's levels (as analysed), analysis phases and output phases, N/2
    // each, and per pair the frame that kept them (-1: none).
    AlignedFloats peakTracks;
    int64_t peakTrackFrame[kMaxPairs] = {-1, -1, -1, -1};
    // The peaks followPeaks found (bins, ascending) and their places: per pair
    // and channel two slots of N/4 (peaks lie two bins apart at least), this
    // frame's in slot analysisFrames & 1, and the count of the last found.
    std::unique_ptr<int32_t[], FreeDeleter> trackLists;
    AlignedFloats trackPlaces;
    // Beside each of those peaks: 0 where followPeaks left it, 1 where it
    // followed it as one partial that held within a bin of its last place,
    // 2 as one that moved farther, 3 through a turn of its sweep.
    AlignedFloats trackFollowed;
    int32_t trackCount[kMaxPairs][2] = {};
    // Scratch for followPeaks: each peak's match (its index among the last
    // frame's) and the list of the matched peaks (N/4 each), for each bin the
    // peak that continues it (N/2, -1 between frames), and the list of the
    // peaks that hold still (N/4).
    std::unique_ptr<int32_t[], FreeDeleter> trackPeaks;
    float* viewBinsOf(int32_t pair, int c, int64_t frame);
    void keepView(int32_t pair, float* const* re, float* const* im);
    // The window's spectrum every 1/kLobeSteps of a bin over -4..4 (the grid
    // of the pair fit).
    static constexpr int32_t kLobeSteps = 20;
    static constexpr int32_t kLobeTableSize = 8 * kLobeSteps + 1;
    // The places a partial of a pair may take: within 1.6 bins of the peak.
    static constexpr int32_t kPairReach = 32;
    static constexpr int32_t kPairPlaces = 2 * kPairReach + 1;
    AlignedFloats lobeTable;
    // The five bins around a peak seen from each place: the window's spectrum
    // there, dotted with itself for every two places (kPairPlaces squared).
    AlignedFloats pairGram;
    int64_t analysisFrames = 0;
    channelPair pairs[kMaxPairs] = {};
    AlignedFloats magnitudeSumL;
    AlignedFloats magnitudeSumR;
    // Pushed frames (interleaved stereo, kGatherFrames) not yet handed on:
    // fewer than the next analysis frame needs, or frames the pool had no
    // buffer for. They always follow everything in the framer's input.
    AlignedFloats gather;
    int32_t gatheredFrames = 0;
    // Input frames the start compensation still drops as they arrive.
    int32_t pendingDrop = 0;
    // The buffer of the last push passed through while it has room for more
    // (the stretcher holds a reference on it), or null.
    float* passBuffer = nullptr;
    spectralFramer framer;
    transientDetector detector;
    formantWarp warp;
};

}  // namespace Quarrytone
