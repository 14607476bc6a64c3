#pragma once
// The player's render engine.
//
// One engine belongs to one AdvancedAudioPlayer. It owns two provider pairs (the
// memory pair for "memory://raw_pcm_16." sources, the stream pair for the rest)
// and keeps the decoded 16-bit source frames in slice lists: `mainList` around
// the play position and a few cached slots for instant jumps. Each render step
// feeds source frames through one rateResampler per stem (speed and output rate)
// and the TimeStretcher (tempo and pitch), then ramps volumes and fades the block
// edges so that playback never starts, stops or jumps with a hard edge. With the
// stems switch the engine also runs a Compressor and a Limiter as the master of
// a four-stem source.
//
// Threads: `process` and `masterStems` run on the audio thread; `open` runs on
// a control thread while the player's open lock is 1, when no render step can
// touch the engine. The render step takes the open lock (0 -> 3) for its whole
// length and allocates nothing but pool buffers.
//
// The source files follow the engine's parts: playerEngine.cpp (structure, open,
// the render step, commands, cached slots and jumps), playerEngineRates.cpp
// (speed split, pending rates, beat and position values), playerEngineOutput.cpp
// (fades, volume ramps, edge fades, stems mastering), playerEngineStreaming.cpp
// (read results, read requests, window trim, read sizes).

#include <climits>
#include <cstdint>

#include "kit/foundation/BufferSliceList.h"
#include "kit/media/network/WebRequest.h"

namespace Quarrytone {

class AdvancedAudioPlayer;
class Compressor;
class Limiter;
class TimeStretcher;
class rateResampler;
class pcmProviderPair;
class playerSharedState;
struct playerTrackInfo;
struct playerCommandCopy;

// ---- Fades (playerEngineOutput.cpp) --------------------------------------------
//
// The 64-frame fade table: entries 0..63 fade in (sin^2(pi i / 128), six
// decimals), entries 64..127 fade out (cos^2(pi j / 128), six decimals, the last
// exactly 0).
extern const float kFadeTable[128];
inline constexpr int32_t kFadeFrames = 64;

// Multiplies 64 interleaved stereo frames by the fade-in or the fade-out half.
void fade64(float* frames, bool fadeIn);
// frame i := frame i x fade-in[i] + held x fade-out[i], for 64 frames.
void crossfadeFromHeld64(float* frames, float heldLeft, float heldRight);
// frame i := held x fade-out[i] for 64 frames (added when mix); held values that
// are not finite count as 0; both held values become 0.
void decayHeld64(float& heldLeft, float& heldRight, float* frames, bool mix);
// The same over n frames with a gain that starts at 1 and drops by 1/n per frame.
void decayHeldLinear(uint32_t frames, float& heldLeft, float& heldRight, float* output, bool mix);

// The phase distance between this player and a sync source, in ms (positive:
// this player is behind), and the quantum length in ms. False when either phase
// is unknown. `info` gives this player's published quantum and phase.
bool syncPhaseDifference(double ownQuantumBeats, const playerTrackInfo& info, double msSinceBeat,
                         double beatMs, double quantum, double phase, double& msDifference,
                         double& quantumLengthMs, bool ownQuantum);

class playerEngine {
public:
    // Render steps longer than this run as consecutive steps.
    static constexpr uint32_t kMaxStepFrames = 16384;
    // A streaming read must fit one pool buffer: (readSize + one chunk) x 4 bytes.
    static constexpr int32_t kMaxReadSize = 2097152;
    // Pieces fed to the stretcher are at most this many source frames.
    static constexpr int32_t kMaxPieceFrames = 4096;

    // bufferSeconds 0 selects inline providers and is stored as 1; other values
    // are clamped to 2..60. A failed allocation ends the process.
    playerEngine(AdvancedAudioPlayer* player, playerSharedState* shared, playerTrackInfo* info,
                 uint8_t cachedPoints, uint32_t bufferSeconds, float minimumStretchRate,
                 float maximumStretchRate, bool stems);
    ~playerEngine();
    playerEngine(const playerEngine&) = delete;
    playerEngine& operator=(const playerEngine&) = delete;

    // Control thread, open lock held at 1. Closes the current source and hands the
    // new one to a provider pair; a later render step completes it.
    void open(bool previousHadStems, const char* path, int32_t byteOffset, int32_t byteLength,
              WebRequest* request, bool skipLeadingSilence, bool measureTrailingSilence);

    // One render call: one output (interleaved stereo) or four (stems), with one
    // volume each. True when the outputs hold audio; false when nothing was
    // written (the caller clears them). Calls above kMaxStepFrames run in steps.
    bool process(float* const* outputs, bool mix, uint32_t frames, const float* volumes,
                 double followBpm, double followMsSinceBeat, bool stems, double followPhase,
                 double followQuantum);

    // The stems master: compressor in place on input, then limiter into output,
    // thresholds following the volume. Does nothing without a stems source, or
    // while an open or a render step holds the open lock.
    void masterStems(float* input, float* output, uint32_t frames, float volume);

    // Back to the state after construction (control thread, lock held).
    void reset();

private:
    friend struct playerEngineTestAccess;

    struct FollowValues {
        double bpm;
        double msSinceBeat;
        double phase;
        double quantum;
    };

    // A queued cached-point read (the Shadow provider's work).
    struct cachedPointRequest {
        cachedPointRequest* next;
        cachedPointRequest* previous;
        int32_t startFrame;
        int32_t notifyFrame;
        uint8_t id;
        bool inUse;
    };

    // What the open lock allowed at the start of a step.
    enum class LockResult { busy, openPending, taken };

    // ---- The render step, in order (playerEngine.cpp) --------------------------
    bool renderStep(float* const* outputs, bool mix, uint32_t frames, const float* volumes,
                    bool stems, const FollowValues& follow);
    LockResult takeOpenLock();                                // step 2 (runs first)
    void beginStep(uint32_t frames);                          // step 1
    void announceCachedFile();                                // step 3
    void applyFormant();                                      // step 4
    bool applyOutputRate();                                   // step 5
    void applyBeatgrid();                                     // step 6
    void applySpeedSetting(const FollowValues& follow);       // step 7
    void applyTempo();                                        // step 8
    void applyPitch();                                        // step 9
    bool checkCallKind(bool stems, const float* volumes) const;  // step 10
    void takeResults();                                       // step 11
    void drainCommands(const FollowValues& follow);           // step 12
    void runStartAndSync(const FollowValues& follow);         // step 13
    void runScratchAndJog();                                  // step 14
    void runBendTimer();                                      // step 15
    void applyPendingResamplerRate();                         // step 16
    void advanceSlip();                                       // step 17
    bool renderBlock(float* const* outputs, bool mix, const float* volumes);  // step 18
    bool finishStep(bool wrote);                              // step 19

    void completeOpen(const FollowValues& follow);
    bool endWithoutAudio(float* const* outputs, bool mix);
    void releaseOpenLock();
    void handleCommand(const playerCommandCopy& command, const FollowValues& follow);
    void runJumpCommand(const playerCommandCopy& command);

    // Production (playerEngine.cpp).
    int32_t produce(int32_t framesWanted);
    bool feedPiece(int32_t pieceFrames, float rate, int32_t& error);
    bool handleRangeEnd(int32_t& error);
    void setOutputFactors();
    void updateRateRatio();
    void clearDeferredItems();
    void cancelBend();
    void setPlaying(bool value);
    void setReverse(bool value);
    void setRange(int32_t start, int32_t end);

    // Cached slots and jumps.
    int32_t pickCachedSlot(uint8_t id);
    BufferSliceList* findListFor(int32_t frame);
    bool jumpToFrame(int32_t frame);
    bool seekToFrame(int32_t frame, bool phaseCorrection);
    void takeShadowResult();
    void issueShadowRequest();
    void runDeferredCommand(bool force);
    void checkPendingLoop();

    // Rates, beat and position (playerEngineRates.cpp).
    void setRates(double resampler, double stretch);
    void splitSpeed(double reference, double speed, double& stretch, double& resampler) const;
    void applySpeed(double speed, bool bend, const FollowValues& follow);
    void publishPosition(double ms);
    void publishBeatValues();

    // Output (playerEngineOutput.cpp).
    void writeOutput(float* const* outputs, bool mix, const float* volumes, int32_t leading,
                     int32_t written, int32_t rampFrames, bool fadeOutRequested);
    void decayHeldBlock(float* const* outputs, bool mix);
    void settleMastering();
    void takeMasteringSettings();

    // Streaming (playerEngineStreaming.cpp).
    void takeReadResult();
    void issueReadRequest();
    void trimMainList();
    void setDuration(int32_t durationFrames, double durationMs);
    void publishDownloadedPath(const char* path);

    // ---- Links ------------------------------------------------------------------
    AdvancedAudioPlayer* player;
    playerSharedState* shared;
    playerTrackInfo* info;

    // ---- Providers ----------------------------------------------------------------
    pcmProviderPair* streamPair = nullptr;   // owned
    pcmProviderPair* memoryPair = nullptr;   // owned
    pcmProviderPair* pair = nullptr;         // the current one, or null
    bool inlineProviders = false;
    bool reopenPending[2] = {false, false};  // adopt a finished download on the next request
    bool downloadedPathTaken = false;

    // ---- Cached slots -------------------------------------------------------------
    int32_t slotCount = 0;
    BufferSliceList** slotLists = nullptr;
    uint8_t* slotIds = nullptr;
    uint32_t* slotStamps = nullptr;
    int32_t requestNodeCount = 0;
    cachedPointRequest* requestNodes = nullptr;
    cachedPointRequest* queueHead = nullptr;
    cachedPointRequest* queueTail = nullptr;
    cachedPointRequest* inFlight = nullptr;

    BufferSliceList mainList;
    BufferSliceList slipList;

    // ---- DSP ----------------------------------------------------------------------
    TimeStretcher* stretcher = nullptr;
    rateResampler* resamplers[4] = {};
    Compressor* compressor = nullptr;
    Limiter* limiter = nullptr;

    // ---- Read sizes (source frames) -------------------------------------------------
    int32_t jumpReadyFrames = 4096;
    int32_t minimumRead = 2048;
    int32_t readSize = 8192;
    int32_t minimumSlipRead = 0;
    int32_t chunkFrames = 4096;
    uint32_t bufferSeconds = 1;
    double inverseDuration = 0.0;
    int32_t durationFrames = 0;
    double durationMs = 0.0;
    float bufferedEnd = 0.0f;
    bool live = false;
    bool isHls = false;

    // ---- Rates ----------------------------------------------------------------------
    uint32_t outputRate = 0;
    uint32_t sourceRate = 0;
    double outputFramesPerMs = 0.0;
    double msPerOutputFrame = 0.0;
    int32_t outputFramesPer60ms = 0;
    float rateRatio = 1.0f;          // source rate / output rate
    float inverseRateRatio = 1.0f;
    double framesPerMs = 0.0;        // source frames per ms
    double msPerFrame = 0.0;
    double jogSmoothing = 0.0;

    double appliedSpeed = 1.0;
    double inverseSpeed = 1.0;
    bool stretchEnabledApplied = true;
    double stretchRate = 1.0;
    double resamplerRate = 1.0;
    double pendingStretchRate = 0.0;
    double pendingResamplerRate = 0.0;
    float targetRatio = 1.0f;        // resampler ratio of this step (step 16)
    bool rampPending = false;
    float minimumStretchRate;
    float maximumStretchRate;
    double appliedBpm = 0.0;
    int32_t appliedPitchCents = 0;
    double appliedBeatgridStartMs = 0.0;

    // ---- Position -------------------------------------------------------------------
    int32_t positionFrame = 0;
    double exactPosition = 0.0;
    double publishedPositionMs = 0.0;
    int32_t rangeStart = 0;
    int32_t rangeEnd = INT_MAX;

    // ---- Per stem -------------------------------------------------------------------
    float heldLeft[4] = {};
    float heldRight[4] = {};
    float lastVolume[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float declickLeft[4] = {};
    float declickRight[4] = {};

    // ---- Flags and counters --------------------------------------------------------
    bool silent = true;
    bool stopFade = false;
    bool declickAfterSeek = false;
    bool crossfadeThisStep = false;
    bool scratchEndedThisStep = false;
    bool stoppedThisStep = false;
    bool endOfTrackThisStep = false;
    bool repeatWrapThisStep = false;
    bool ownQuantumThisStep = true;
    int32_t stemCount = 1;
    uint32_t frames = 512;
    uint32_t clock = 0;
    bool playing = false;
    bool reverse = false;
    bool looping = false;
    uint32_t loopRepetitions = 0;

    // Start and sync (set by later commands; cleared here).
    uint8_t startState = 0;
    int32_t startFromFrame = 0;
    int32_t silenceFrames = 0;

    // Scratch, jog and bend state read by the render step.
    bool scratching = false;
    bool touched = false;
    double anchorMs = 0.0;
    int32_t ticksSinceAnchor = 0;
    double msPerTick = 1.0;
    double bendSpeed = 1.0;
    int32_t bendFramesLeft = -1;
    bool bendActive = false;
    bool bendKeepsPitch = true;
    bool syncRestartOnStop = false;

    // Slip state read by the render step.
    bool slipActive = false;
    double slipRate = 1.0;
    int32_t slipFramesLeft = INT_MAX;

    // Deferred jump, pending loop and deferred command (later commands set them).
    bool deferredJumpPending = false;
    bool pendingLoop = false;
    bool deferredCommand = false;

    // Stems mastering.
    float lastMasterVolume = -1000.0f;
    float baseCompressorThreshold = 0.0f;
    float baseLimiterThreshold = 0.0f;
    float baseLimiterCeiling = 0.0f;
};

}  // namespace Quarrytone
