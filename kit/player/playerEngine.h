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
// the render step, the command dispatch, production), playerEngineRates.cpp
// (speed split, pending rates, tempo sync, synchronised starts, beat and
// position values), playerEngineNavigation.cpp (cached points and their Shadow
// reads, jumps, loops, range ends, commands deferred to a quantum boundary),
// playerEngineMotion.cpp (scratching, jog wheel, speed bend, brake, slip),
// playerEngineOutput.cpp (fades, volume ramps, edge fades, stems mastering),
// playerEngineStreaming.cpp (read results, read requests, window trim, read
// sizes).

#include <climits>
#include <cstdint>

#include "kit/foundation/BufferSliceList.h"
#include "kit/media/network/WebRequest.h"
#include "kit/player/playerSharedState.h"

namespace Quarrytone {

class AdvancedAudioPlayer;
class Compressor;
class Limiter;
class TimeStretcher;
class rateResampler;
class pcmProvider;
class pcmProviderPair;
struct pcmReadResult;
class playerSharedState;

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
    // A render step makes at most this many production pieces (each wrap of a
    // loop ends one); a step that reaches it decays as for missing data.
    static constexpr int32_t kMaxPiecesPerStep = 200;
    // Loops shorter than this are refused.
    static constexpr int32_t kShortestLoopFrames = 64;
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

    // Any thread. True while a reader thread works for this player (see
    // AdvancedAudioPlayer::isReading).
    bool isReading() const;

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
    void runScratchAndJog(const FollowValues& follow);        // step 14
    void runBendTimer(const FollowValues& follow);            // step 15
    void applyPendingResamplerRate();                         // step 16
    void advanceSlip();                                       // step 17
    bool renderBlock(float* const* outputs, bool mix, const float* volumes);  // step 18
    bool finishStep(bool wrote);                              // step 19
    void publishStarvation();

    void completeOpen(const FollowValues& follow);
    bool endWithoutAudio(float* const* outputs, bool mix);
    void releaseOpenLock();
    void handleCommand(const playerCommandCopy& command, const FollowValues& follow);

    // Production (playerEngine.cpp).
    int32_t produce(int32_t framesWanted);
    bool feedPiece(int32_t pieceFrames, float rate, int32_t& error);
    void setOutputFactors();
    void updateRateRatio();
    void clearDeferredItems();
    void cancelBend();
    void setPlaying(bool value);
    void setReverse(bool value);
    void setRange(int32_t start, int32_t end);

    // Cached points, jumps, loops and deferred commands (playerEngineNavigation.cpp).
    int32_t pickCachedSlot(uint8_t id);
    BufferSliceList* findListFor(int32_t frame);
    void fillSlot(int32_t slot, uint8_t id, BufferSliceList* from);
    void requestCachedPoint(int32_t frame, uint8_t id, bool notify);
    cachedPointRequest* takeRequestNode(bool notify);
    void unlinkRequest(cachedPointRequest* node);
    int32_t queueLength() const;
    int32_t rangeTarget(int32_t frame) const;
    bool jumpToFrame(int32_t frame);
    bool seekToFrame(int32_t frame, bool phaseCorrection);
    void takeShadowResult();
    void issueShadowRequest();
    void postJumpNotice();
    void postFromEngine(const playerCommandCopy& command);
    void runHeldPosts(const FollowValues& follow);
    bool deferToQuantum(const playerCommandCopy& command, bool synchronised, const FollowValues& follow);
    void runDeferredCommand(bool force);
    void checkPendingLoop();
    void runDeferredJumpReady();
    void runJumpCommand(const playerCommandCopy& command, const FollowValues& follow);
    void runPrecacheCommand(const playerCommandCopy& command);
    void runLoopCommand(const playerCommandCopy& command, const FollowValues& follow);
    void setLoopRange(int32_t start, int32_t end, uint32_t repetitions, bool loop);
    void endLoopAfterLastPass();
    int32_t leadInStartFrame() const;
    bool handleRangeEnd(int32_t& error);
    bool handleRangeStart();
    double wrapIntoLoop(double position, double previous);

    // Rates, sync, beat and position (playerEngineRates.cpp).
    void setRates(double resampler, double stretch);
    void splitSpeed(double reference, double speed, double& stretch, double& resampler) const;
    void applySpeed(double speed, bool bend, const FollowValues& follow);
    void writeSpeedSetting(double speed);
    void runStartFromPosition();
    void runTempoSync(const FollowValues& follow);
    void takeUpStartState();
    void requestSynchronisation();
    void dropStartState();
    void endBrakeForPlay();
    int32_t syncedStartFrame(double followMsSinceBeat, double beatMs, double followQuantum,
                             double followPhase, double& msDifference, int32_t lower, int32_t upper,
                             int32_t base, bool ownQuantum);
    void publishPosition(double ms);
    void publishBeatValues();

    // Scratch, jog, bend and slip (playerEngineMotion.cpp).
    void resetMotion();
    void beginScratch(uint32_t slipMs, bool stop);
    void endScratch(bool restore, bool synchronised);
    void scratchVelocity(double velocity, float smoothing, int32_t distanceMs);
    void bend(float amount, bool keepPitch, bool faster, uint32_t ms, bool fromJog, const FollowValues& follow);
    void startSlip(uint32_t ms);
    void endSlip();
    void endSlipWithoutReturn();
    void clearJogCounters();
    void runPauseCommand(const playerCommandCopy& command);
    void runBackwardsCommand(const playerCommandCopy& command);
    void runMotionCommand(const playerCommandCopy& command, const FollowValues& follow);
    void releasePlatter(float release, bool synchronisedRestart, const FollowValues& follow);
    void turnPlatter(const playerCommandCopy& command, const FollowValues& follow);
    void endCoastOrBrake(const FollowValues& follow);
    void readyStoppedScratch();
    void issueSlipRead(pcmProvider& provider);
    void takeSlipResult(const pcmReadResult& result);

    // Output (playerEngineOutput.cpp).
    void writeOutput(float* const* outputs, bool mix, const float* volumes, int32_t leading,
                     int32_t written, int32_t rampFrames, bool fadeOutRequested);
    void decayHeldBlock(float* const* outputs, bool mix);
    void settleMastering();
    void takeMasteringSettings();

    // Streaming (playerEngineStreaming.cpp).
    void takeReadResult();
    static bool usableSlice(const pcmReadResult& result, BufferSlice& slice);
    void issueReadRequest();
    int32_t framesToWaitFor(int64_t held, int32_t length) const;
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

    // ---- Starvation (published as playerTrackInfo::starving and starvedMs) ---------
    // A step lacked source frames while playing, whether the host heard audio
    // from the source since the open or the last jump away from the frames
    // held, and whether the last read that asked for frames found the source's
    // end (its own end is not starvation). Audio thread only.
    bool lackedThisStep = false;
    bool primed = false;
    bool sourceExhausted = false;
    double starvedMs = 0.0;

    // ---- Flags and counters --------------------------------------------------------
    bool silent = true;
    bool stopFade = false;
    bool declickAfterSeek = false;
    bool crossfadeThisStep = false;
    bool scratchEndedThisStep = false;
    bool stoppedThisStep = false;
    bool endOfTrackThisStep = false;
    bool repeatWrapThisStep = false;
    double positionBeforeProduction = 0.0;     // exactPosition before this step's pieces
    bool ownQuantumThisStep = true;
    int32_t stemCount = 1;
    uint32_t frames = 512;
    // Output frames rendered, modulo 2^32: the slots' stamp clock. Stamps are
    // compared by age (clock - stamp), so the wrap changes nothing.
    uint32_t clock = 0;
    bool playing = false;
    bool reverse = false;
    bool looping = false;              // the range is a loop
    uint32_t loopRepetitions = 0;      // passes left; 0 = unlimited

    // ---- Start and sync (playerEngineRates.cpp) --------------------------------------
    uint8_t startState = 0;            // 0 none, 1 synchronise, 2 start from a position
    int32_t startFromFrame = 0;
    int32_t silenceFrames = 0;         // output frames of silence before a synchronised start
    bool startTakenUp = false;         // this state 1 already cleared and started playback
    double speedSettingSeen = 1.0;     // playbackSpeed as the engine last read or wrote it

    // ---- Cached points, deferred jump, pending loop, deferred command ---------------
    // (playerEngineNavigation.cpp)
    int32_t deferredTarget = 0;
    int32_t deferredLoopStart = 0;
    int32_t deferredLoopEnd = INT_MAX;         // INT_MAX: the deferred jump changes no loop
    bool deferredLoopIsLoop = false;           // the range change is a loop (else the whole track)
    uint32_t deferredLoopRepetitions = 0;
    bool deferredSync = false;
    bool deferredJumpPending = false;
    int32_t pendingLoopStart = 0;
    int32_t pendingLoopEnd = 0;
    uint32_t pendingLoopRepetitions = 0;
    bool pendingLoop = false;
    double deferredRunFrame = 0.0;             // source frame at which the command is posted
    playerCommandCopy deferredCopy;
    bool deferredCommand = false;
    // Engine posts the full ring refused; they run right after the next drain.
    bool heldJumpNotice = false;
    playerCommandCopy heldDeferredCopy;
    bool heldDeferredCommand = false;

    // ---- Scratch, jog, bend and slip (playerEngineMotion.cpp) -------------------------
    // Scratch.
    bool scratching = false;
    bool scratchFromCommand = false;   // began with command 11 (the stretcher may take the speed)
    double lastScratchVelocity = 0.0;  // the last applied speed magnitude
    float coastVelocity = 0.0f;        // signed; != 0 while coasting or braking
    float brakePerFrame = 0.0f;        // 0: no brake running
    bool syncRestartOnStop = false;
    // Jog wheel. The clocks count output frames in 64 bits, so that none wraps.
    bool touched = false;
    bool parameterMode = false;
    bool movedThisStep = false;
    bool firstMove = false;
    double msPerTick = 1.0;
    double anchorMs = 0.0;
    int32_t ticksSinceAnchor = 0;
    int32_t ticksThisStep = 0;
    int32_t ticksSinceBendCheck = 0;
    int64_t jogClock = 0;
    int64_t lastTickClock = 0;
    int64_t tickInterval = 0;
    int64_t releaseClock = 0;
    int64_t bendCheckClock = 0;
    int64_t jogDeadline = 0;
    int64_t sameDirectionFrames = 0;
    // Speed bend.
    double bendSpeed = 1.0;
    float bendAmount = 0.0f;
    int32_t bendFramesLeft = -1;
    int64_t bendStartClock = 0;
    uint32_t bendMs = 0;
    bool bendFaster = false;
    bool bendActive = false;
    bool bendKeepsPitch = true;
    // Slip timeline.
    bool slipActive = false;
    double slipPosition = 0.0;         // source frames
    double slipRate = 1.0;             // source frames per output frame
    int32_t slipFramesLeft = INT_MAX;  // output frames; INT_MAX unlimited, < 0 ends without return

    // Stems mastering.
    float lastMasterVolume = -1000.0f;
    float baseCompressorThreshold = 0.0f;
    float baseLimiterThreshold = 0.0f;
    float baseLimiterCeiling = 0.0f;
};

}  // namespace Quarrytone
