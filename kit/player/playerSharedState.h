#pragma once
// The block through which a player's control side (AdvancedAudioPlayer) and its
// audio side (playerEngine) meet.
//
// - A lock-free ring of 256 command slots. Any number of control threads post;
//   the engine drains at the start of each render step. A slot is claimed by a
//   compare-exchange on `writeCounter` that succeeds only while fewer than 256
//   claimed slots are still unread, so a full ring refuses a command instead of
//   overwriting one (the refusal is counted). The payload is written with plain
//   stores and the code is published last with a release store; the drain loads
//   the code with acquire, copies the payload, then clears the code.
// - The open lock word that keeps an open (control thread) and a render step
//   (audio thread) apart.
// - Flags and values that control calls and the engine publish for the getters.
//   They are relaxed atomics: each getter sees the latest value written, possibly
//   one render step old.
//
// Posting, from any thread:
//
//   playerCommand* slot = shared.claimCommand();
//   if (!slot) return;                      // full ring: the call has no effect
//   shared.playing = true;                  // flags only after a successful claim
//   slot->publish(jumpCommand{ms, false, false, false, false, false});
//
// Draining, on the render thread:
//
//   playerCommandCopy command;
//   while (shared.takeCommand(command)) {
//       switch (command.code) { case playerCommandType::jump: {
//           jumpCommand jump = command.payload<jumpCommand>(); ... } ... }
//   }

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kit/foundation/Param.h"

namespace Quarrytone {

class playerEngine;
class playerSharedStateTestAccess;

// ---------------------------------------------------------------------------
// Events and status codes

// What AdvancedAudioPlayer::pollEvent reports.
enum class playerEvent : int32_t {
    none = 0,
    loadStarted = 1,      // an open was handed to the engine
    loadFailed = 2,       // the open ended with an error (see the error code)
    readError = 3,        // the source failed, or stopped delivering before its end
    loaded = 10,          // the open finished; duration and track values are published
    cachedFileReady = 11, // the complete downloaded file became known after `loaded`
};

// Where the current source stands, as AdvancedAudioPlayer::state tells it.
enum class playerState : int32_t {
    idle = 0,     // nothing was opened
    loading = 1,  // an open is on its way to the engine or the reader threads
    playing = 2,  // loaded and playing (also while it waits for data)
    paused = 3,   // loaded and not playing
    ended = 4,    // playback stopped at the end of the track
    failed = 5,   // the open failed (loadFailed) or the source failed while playing (readError)
};

// The player's own codes in the one status code space (0 OK, 1..7 network,
// HTTP statuses, 1000..1015 decoder, 2000..2002 player).
struct playerStatusCode {
    static constexpr int32_t ok = 0;
    static constexpr int32_t canceled = 6;             // an open that gave up waiting
    static constexpr int32_t fileTooShort = 2000;
    static constexpr int32_t invalidHlsStream = 2001;
    static constexpr int32_t emptyHlsStream = 2002;
};

// States of the open lock word.
struct playerOpenLock {
    static constexpr uint32_t idle = 0;
    static constexpr uint32_t opening = 1;         // an open runs on a control thread
    static constexpr uint32_t openRequested = 2;   // the engine completes it in a render step
    static constexpr uint32_t rendering = 3;       // a render step runs
};

// The byte offset that marks an open as an HLS stream.
inline constexpr int32_t kHlsOffsetMarker = static_cast<int32_t>(0xFECF93E5u);

// ---------------------------------------------------------------------------
// Commands

enum class playerCommandType : int32_t {
    none = 0,
    adoptDownloadedFile = 1,
    play = 2,
    pause = 3,
    playSynced = 4,
    playSyncedFromMs = 5,
    deferredJumpReady = 6,
    jump = 7,
    setBackwards = 8,
    nudge = 9,
    endNudge = 10,
    beginScratch = 11,
    finishScratch = 12,
    scratchMove = 13,
    touchPlatter = 14,
    releasePlatter = 15,
    turnPlatter = 16,
    precache = 17,
    loop = 18,
};

inline constexpr int kCommandPayloadBytes = 32;

// One payload record per command, fields in their order in the slot. Each names
// its own code, so a payload can only be published under the code it belongs to.

struct adoptDownloadedFileCommand {
    static constexpr playerCommandType code = playerCommandType::adoptDownloadedFile;
};
struct playCommand {
    static constexpr playerCommandType code = playerCommandType::play;
};
struct pauseCommand {
    static constexpr playerCommandType code = playerCommandType::pause;
    float decelerateSeconds;
    int32_t slipMs;
};
struct playSyncedCommand {
    static constexpr playerCommandType code = playerCommandType::playSynced;
};
struct playSyncedFromMsCommand {
    static constexpr playerCommandType code = playerCommandType::playSyncedFromMs;
    double ms;
};
struct deferredJumpReadyCommand {
    static constexpr playerCommandType code = playerCommandType::deferredJumpReady;
};
struct jumpCommand {
    static constexpr playerCommandType code = playerCommandType::jump;
    double ms;
    bool stop;
    bool synchronised;
    bool ownQuantum;
    bool waitForQuantum;
    bool deferred;
};
struct setBackwardsCommand {
    static constexpr playerCommandType code = playerCommandType::setBackwards;
    int32_t slipMs;
    bool reverse;
};
struct nudgeCommand {
    static constexpr playerCommandType code = playerCommandType::nudge;
    float amount;
    int32_t ms;
    bool keepPitch;
    bool faster;
};
struct endNudgeCommand {
    static constexpr playerCommandType code = playerCommandType::endNudge;
};
struct beginScratchCommand {
    static constexpr playerCommandType code = playerCommandType::beginScratch;
    int32_t slipMs;
    bool stop;
};
struct finishScratchCommand {
    static constexpr playerCommandType code = playerCommandType::finishScratch;
    bool restorePlay;
};
struct scratchMoveCommand {
    static constexpr playerCommandType code = playerCommandType::scratchMove;
    double velocity;
    float smoothing;
};
struct touchPlatterCommand {
    static constexpr playerCommandType code = playerCommandType::touchPlatter;
    int32_t ticksPerTurn;
    int32_t slipMs;
    int32_t mode;
};
struct releasePlatterCommand {
    static constexpr playerCommandType code = playerCommandType::releasePlatter;
    float release;
    bool synchronisedRestart;
};
struct turnPlatterCommand {
    static constexpr playerCommandType code = playerCommandType::turnPlatter;
    float bendAmount;
    int32_t bendMs;
    int32_t ticks;
    bool keepPitch;
    bool parameterMode;
};
struct precacheCommand {
    static constexpr playerCommandType code = playerCommandType::precache;
    double ms;
    uint8_t id;
};
struct loopCommand {
    static constexpr playerCommandType code = playerCommandType::loop;
    int32_t startFrame;
    int32_t endFrame;
    int32_t repetitions;
    uint8_t id;
    bool synchronised;
    bool jumpToStart;
    bool ownQuantum;
    bool waitForQuantum;
    bool deferred;
};

static_assert(sizeof(adoptDownloadedFileCommand) <= kCommandPayloadBytes);
static_assert(sizeof(playCommand) <= kCommandPayloadBytes);
static_assert(sizeof(pauseCommand) <= kCommandPayloadBytes);
static_assert(sizeof(playSyncedCommand) <= kCommandPayloadBytes);
static_assert(sizeof(playSyncedFromMsCommand) <= kCommandPayloadBytes);
static_assert(sizeof(deferredJumpReadyCommand) <= kCommandPayloadBytes);
static_assert(sizeof(jumpCommand) <= kCommandPayloadBytes);
static_assert(sizeof(setBackwardsCommand) <= kCommandPayloadBytes);
static_assert(sizeof(nudgeCommand) <= kCommandPayloadBytes);
static_assert(sizeof(endNudgeCommand) <= kCommandPayloadBytes);
static_assert(sizeof(beginScratchCommand) <= kCommandPayloadBytes);
static_assert(sizeof(finishScratchCommand) <= kCommandPayloadBytes);
static_assert(sizeof(scratchMoveCommand) <= kCommandPayloadBytes);
static_assert(sizeof(touchPlatterCommand) <= kCommandPayloadBytes);
static_assert(sizeof(releasePlatterCommand) <= kCommandPayloadBytes);
static_assert(sizeof(turnPlatterCommand) <= kCommandPayloadBytes);
static_assert(sizeof(precacheCommand) <= kCommandPayloadBytes);
static_assert(sizeof(loopCommand) <= kCommandPayloadBytes);

// A command taken out of the ring (or kept by the engine to post again later).
struct playerCommandCopy {
    playerCommandType code = playerCommandType::none;
    alignas(8) unsigned char bytes[kCommandPayloadBytes] = {};

    template <typename Payload>
    Payload payload() const {
        static_assert(std::is_trivially_copyable_v<Payload> && sizeof(Payload) <= kCommandPayloadBytes);
        Payload value;
        std::memcpy(static_cast<void*>(&value), bytes, sizeof(Payload));
        return value;
    }

    template <typename Payload>
    void set(const Payload& value) {
        static_assert(std::is_trivially_copyable_v<Payload> && sizeof(Payload) <= kCommandPayloadBytes);
        std::memset(bytes, 0, sizeof(bytes));
        std::memcpy(bytes, static_cast<const void*>(&value), sizeof(Payload));
        code = Payload::code;
    }
};

// One ring slot: the payload, then the code (0 = empty), published last.
struct playerCommand {
    alignas(8) unsigned char bytes[kCommandPayloadBytes];
    std::atomic<int32_t> code{0};

    // Writes the payload, then publishes its code with a release store. Call it
    // once on a slot returned by claimCommand.
    template <typename Payload>
    void publish(const Payload& value) {
        static_assert(std::is_trivially_copyable_v<Payload> && sizeof(Payload) <= kCommandPayloadBytes);
        std::memset(bytes, 0, sizeof(bytes));
        std::memcpy(bytes, static_cast<const void*>(&value), sizeof(Payload));
        code.store(static_cast<int32_t>(Payload::code), std::memory_order_release);
    }

    // The same for a copied command (its code as stored, even outside 1..18).
    void publish(const playerCommandCopy& copy) {
        std::memcpy(bytes, copy.bytes, sizeof(bytes));
        code.store(static_cast<int32_t>(copy.code), std::memory_order_release);
    }
};

// ---------------------------------------------------------------------------
// Published values

// Values the engine publishes for the getters (the open writes a few, noted).
struct playerTrackInfo {
    static constexpr int kStemNameBytes = 128;
    static constexpr int kStemColorBytes = 32;
    static constexpr int kDownloadedPathBytes = 4096;
    static constexpr int kFailureCauseBytes = 1024;

    // Written by the engine before it publishes `loaded` (release); read after
    // the getter saw `loaded` or later.
    char stemNames[4][kStemNameBytes] = {};
    char stemColors[4][kStemColorBytes] = {};
    // The complete temporary file of a downloaded source: the engine copies the
    // provider's path once per open into the buffer, then publishes the pointer
    // with a release store. Null until known.
    char downloadedFilePathCopy[kDownloadedPathBytes] = {};
    std::atomic<const char*> downloadedFilePath{nullptr};
    // Why the current source failed while playing, in the reader's words (a
    // download cut short or timed out, an HLS segment that kept failing): the
    // engine copies the first such text of an open into the buffer and then
    // publishes the pointer (release), before the failure itself. Null until
    // then, and null again at every open.
    char failureCauseCopy[kFailureCauseBytes] = {};
    std::atomic<const char*> failureCause{nullptr};

    Param<double> msSinceBeat{-1.0};
    Param<double> quantumPhase{-1.0};
    Param<double> quantumBeats{0.0};
    Param<double> msToSyncedStart{0.0};
    Param<double> msToDeferredCommand{0.0};
    Param<double> positionMs{0.0};
    Param<double> leadingSilenceMs{0.0};
    Param<double> soundEndMs{0.0};
    Param<double> framesPerMs{0.0};
    Param<double> msPerFrame{0.0};
    Param<double> jogMs{2000000.0};
    Param<double> durationMs{0.0};
    Param<float> bufferedStart{0.0f};
    Param<float> bufferedEnd{0.0f};
    Param<float> beatInBar{0.0f};
    Param<float> bendRatio{1.0f};
    Param<uint32_t> leadInSeconds{1};   // written by the player's constructor (at least 1)
    Param<int32_t> downloadRate{0};
    Param<int32_t> errorCode{0};
    Param<int32_t> durationFrames{0};
    Param<int32_t> rangeStartFrame{0};
    Param<int32_t> rangeEndFrame{INT_MAX};
    // The latest playerEvent; stored with release after the values it announces.
    std::atomic<int32_t> latestEvent{0};
    Param<bool> buffering{false};
    Param<bool> stems{false};
    Param<bool> isHls{false};           // written by the open
    Param<bool> live{false};

    // The current source's state (all reset by every open). `failed` and
    // `failureCode` are written before the event that announces them.
    Param<bool> loaded{false};          // the open completed
    Param<bool> ended{false};           // playback stopped at the end of the track
    Param<bool> failed{false};          // loadFailed or readError was raised
    Param<int32_t> failureCode{0};      // the status code of that failure
    // The last render step, while playing, lacked source frames that it should
    // have played (the reader was late or the source's data had not arrived);
    // and the output ms of all such steps since the open.
    Param<bool> starving{false};
    Param<double> starvedMs{0.0};

    // Copies a stem's name and colour, cut to 127 and 31 characters plus the
    // terminator (null counts as empty). stem 0..3.
    void setStemText(int stem, const char* name, const char* color);
    // Copies `path` into the shared buffer (cut to fit) and publishes it; null
    // forgets it.
    void publishDownloadedFilePath(const char* path);
    // Keeps `cause` as the failure's cause (copied, then published); "" and
    // null keep nothing, and so does a second call since the open.
    void publishFailureCause(const char* cause);
    // Latest event with release, after everything it announces was written.
    void publishEvent(playerEvent event) {
        latestEvent.store(static_cast<int32_t>(event), std::memory_order_release);
    }
    // A failure of the current source: its cause (only the first failure's
    // since the open is kept, see publishFailureCause), its code, then the event.
    void publishFailure(playerEvent event, int32_t code, const char* cause = nullptr) {
        if (!failed) publishFailureCause(cause);
        failureCode = code;
        failed = true;
        publishEvent(event);
    }
    playerEvent event() const {
        return static_cast<playerEvent>(latestEvent.load(std::memory_order_acquire));
    }
};

// ---------------------------------------------------------------------------
// The shared block

class playerSharedState {
public:
    static constexpr uint32_t kRingSlots = 256;

    playerSharedState() = default;
    playerSharedState(const playerSharedState&) = delete;
    playerSharedState& operator=(const playerSharedState&) = delete;

    // --- the ring

    // Claims the next slot, or returns null (and counts a refusal) when 256
    // claimed slots are still unread. Lock-free, any thread.
    playerCommand* claimCommand();

    // Claims a slot and publishes a copied command in it. False when the ring
    // is full.
    bool post(const playerCommandCopy& copy);
    // The same for the engine's own posts: a full ring refuses them without
    // counting a refusal (the engine keeps such a command and runs it itself).
    bool postFromEngine(const playerCommandCopy& copy);

    // Render thread only: takes the command at the read position, if its code
    // has been published. Consumes codes outside 1..18 as well (the caller
    // ignores them). Returns false at the first empty slot.
    bool takeCommand(playerCommandCopy& out);

    // Control thread, with the open lock held at 1: takes and drops every
    // command published so far. A command claimed before and published after
    // this runs for the new source.
    void discardPublishedCommands();

    // Posts refused because the ring was full.
    uint32_t refusedCommands() const { return refused.load(std::memory_order_relaxed); }
    // Commands the engine posted itself (postFromEngine calls that succeeded).
    uint32_t enginePosts() const { return enginePosted.load(std::memory_order_relaxed); }

    // --- the open lock

    // The lock state (acquire).
    uint32_t readOpenLock() const { return openLock.load(std::memory_order_acquire); }
    // Compare-and-swap from -> to; true when it took place.
    bool tryOpenLock(uint32_t from, uint32_t to) {
        return openLock.compare_exchange_strong(from, to, std::memory_order_acq_rel,
                                                std::memory_order_acquire);
    }
    // Back to idle (from 2 after an open completed, from 3 at the end of a render step).
    void releaseOpenLock() { openLock.exchange(playerOpenLock::idle, std::memory_order_acq_rel); }
    // 1 -> 2 at the end of an open, with a full fence before and after.
    void markOpenRequested();

    // --- render calls that reached the engine (an open's wait watches it)

    void countRenderCall() { renderCalls.fetch_add(1, std::memory_order_relaxed); }
    uint32_t renderCallCount() const { return renderCalls.load(std::memory_order_relaxed); }

    // Restores the published values and flags for a new source. Leaves the ring
    // (counters and codes), the open lock, the last returned event, jogMs,
    // framesPerMs, msPerFrame, leadInSeconds, errorCode, latestEvent and isHls
    // alone. Control thread with the open lock held, or before any render call.
    void reset();

    // --- published values

    Param<double> syncOffsetMs{0.0};
    Param<double> positionMs{0.0};
    Param<double> displayPositionMs{0.0};
    Param<float> positionFraction{0.0f};
    std::atomic<int32_t> lastEventReturned{0};   // what pollEvent returned last
    std::atomic<bool> endOfFile{false};          // taken by one exchange
    Param<bool> playing{false};
    Param<bool> playIntent{false};
    Param<bool> slipping{false};
    Param<bool> scratching{false};
    Param<bool> reverse{false};
    Param<bool> looping{false};
    playerTrackInfo trackInfo;

    // The engine; created and deleted by the player.
    playerEngine* engine = nullptr;

private:
    friend class playerSharedStateTestAccess;

    playerCommand* claim(bool countRefusal);

    playerCommand commands[kRingSlots];
    int32_t readIndex = 0;                        // render thread only
    // Claims so far (modulo 2^32); the slot is the value before the claim, modulo 256.
    alignas(64) std::atomic<uint32_t> writeCounter{0};
    // Slots the render thread has taken (after clearing each code).
    alignas(64) std::atomic<uint32_t> consumed{0};
    std::atomic<uint32_t> refused{0};
    std::atomic<uint32_t> enginePosted{0};
    std::atomic<uint32_t> renderCalls{0};
    alignas(64) std::atomic<uint32_t> openLock{playerOpenLock::idle};
};

// Sequentially consistent fetch-and-add; returns the previous value. Shared
// with the HTTP client's and the HLS reader's counters.
uint32_t atomicFetchAdd(std::atomic<uint32_t>& word, uint32_t amount);

// ---------------------------------------------------------------------------
// Saturating conversions for positions. Every ms -> frame and ms -> seconds
// value goes through these, so huge, negative or non-finite inputs give a
// bounded result instead of undefined behaviour.

// Truncates toward zero and clamps into int32; NaN gives 0.
int32_t saturatingInt32(double value);
// ms x framesPerMs, truncated and clamped into int32.
inline int32_t framesFromMs(double ms, double framesPerMs) { return saturatingInt32(ms * framesPerMs); }
// Clamps a 64-bit sum into int32.
inline int32_t clampToInt32(int64_t value) {
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}
// Truncates toward zero and clamps into 0..UINT32_MAX; NaN and negatives give 0.
uint32_t saturatingUInt32(double value);

// ---------------------------------------------------------------------------
// The player's waits (the open's retries; the providers' polls) sleep through
// one replaceable function, so tests can count the waits or run a render call in
// each. Default: sleepMs.

using playerSleepFunction = void (*)(uint32_t ms);
void playerSleep(uint32_t ms);
// Installs `function` (null restores the default); returns the previous one.
playerSleepFunction setPlayerSleepFunction(playerSleepFunction function);

}  // namespace Quarrytone
