#pragma once
// The kit's public player.
//
// A control thread configures it by writing the public setting fields and by
// calling the control methods; one audio thread calls renderStereo (or
// renderStems) once per output block. Control calls never block: each one sets
// the shared flags that the getters read back at once and posts a command that
// the engine takes at the start of its next render step. The one exception is
// an open, which waits for the open lock (an open still pending in the engine,
// or a render step running); that wait is bounded (see openRange).
//
// A call with a non-finite argument that it checks, or one refused for an HLS or
// live source, returns without effect. So does any posting call when 256
// commands are already waiting for a render step: nothing of it happens.
//
// Open results arrive later as events (pollEvent) with a status code
// (lastErrorCode, statusText).

#include <cstdint>

#include "kit/foundation/Param.h"
#include "kit/media/network/WebRequest.h"
#include "kit/player/playerSharedState.h"

namespace Quarrytone {

struct MemoryAudio;

// "idle", "loading", "playing", "paused", "ended", "failed".
const char* playerStateName(playerState state);

class AdvancedAudioPlayer {
public:
    // --- settings, read by the engine at the start of every render step; where
    // it clamps a value it writes the clamped value back.

    Param<uint32_t> renderSampleRate;          // output rate of the next render call (Hz); 0 renders nothing
    Param<double> playbackSpeed{1.0};          // 1 = normal; the engine writes back the speed it applied
    Param<bool> stretchEnabled{true};          // false: the pitch follows the speed
    Param<float> formantAmount{0.0f};          // formant correction 0..1
    Param<double> trackBpm{0.0};               // tempo of the track; <20 -> 0 (none), >300 -> 300
    Param<bool> foldDoubleHalfTempo{false};    // tempo sync folds ratios below 0.6 / above 1.4 by 2
    Param<double> beatgridStartMs{0.0};        // position of the first beat (ms)
    Param<double> quantumBeats{1.0};           // beats per quantum
    Param<int32_t> syncKind{0};                // 0 none, 1 tempo, 2 tempo and beat phase
    Param<double> followBpm{0.0};              // the sync source's tempo
    Param<double> followMsSinceBeat{-1.0};     // ms since the sync source's last beat (<0: none)
    Param<double> followPhase{-1.0};           // the sync source's phase 0..1 in its quantum
    Param<double> followQuantum{-1.0};         // the sync source's quantum in beats
    Param<int32_t> pitchCents{0};              // -2400..2400
    Param<bool> repeatAtEnd{false};            // jump back to the start at the end of the track
    Param<bool> forwardAtStart{false};         // reverse play that reaches the start turns forwards
    Param<bool> hlsAutoSwitch{true};           // the HLS reader may switch variants by bandwidth
    Param<uint8_t> hlsLiveOffsetSeconds{255};  // handed to the HLS reader for live streams
    Param<int32_t> hlsFailureLimit{100};       // failed segment downloads the HLS reader tolerates
    Param<int32_t> hlsPrefetchSeconds{86400};  // seconds of HLS segments fetched ahead
    Param<uint8_t> stretchSound{1};            // the time stretcher's sound mode

    // --- lifetime

    // sampleRate: the first renderSampleRate. cachedPointCount: caller-named
    // cached points (the engine adds 3 of its own). bufferSeconds: read-ahead,
    // 2..60; 0 reads inline without worker threads. leadInSeconds: how far before
    // frame 0 the playable range begins (0 counts as 1). The stretch limits bound
    // the share of a speed change that the time stretcher takes; the rest goes to
    // the resampler. stems: build the master compressor and limiter for four-stem
    // sources. A failed allocation ends the process.
    AdvancedAudioPlayer(uint32_t sampleRate, uint8_t cachedPointCount, uint32_t bufferSeconds,
                        uint32_t leadInSeconds, float minimumStretchRate, float maximumStretchRate,
                        bool stems);
    // No render call may run during or after the destruction.
    ~AdvancedAudioPlayer();
    AdvancedAudioPlayer(const AdvancedAudioPlayer&) = delete;
    AdvancedAudioPlayer& operator=(const AdvancedAudioPlayer&) = delete;

    // --- temporary folder (process-wide)

    // With a path, once per process (later calls do nothing while a folder is
    // set): installs "<path without trailing '/'>/QuarrytoneAAP/", empties and
    // removes a folder left there before, and creates it (mode 0700, owned by
    // this user). A symlink, a non-directory or another user's folder at that
    // place is refused: the path is cleared again and tempFolderPath stays null.
    // With null: empties and removes the folder and forgets it (the string stays
    // allocated, as download readers may still hold it). The process's current
    // directory never changes. Safe from concurrent calls.
    static void setTempFolder(const char* path);
    // The installed folder (ending in '/'), or null.
    static const char* tempFolderPath();
    // Removes the files and links in the folder (links are removed, never
    // followed; subdirectories stay), then the folder itself when it is empty.
    // Silent on failure; does nothing for a folder that is not ours.
    static void emptyTempFolder();
    static bool makeDirectory(const char* path, uint32_t mode);
    static bool removeDirectory(const char* path);

    // --- status texts

    // 0 and 2000..2002 here; decoder, network and HTTP codes through the decoder's
    // table; "Decoder Error" for anything unknown.
    static const char* statusText(int32_t code);

    // snprintf into buffer: at most size - 1 characters and a terminating zero.
    // Returns the runtime's result (the untruncated length, or negative).
    static int printToBuffer(char* buffer, uint32_t size, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // --- opening. Every form ends in openRange.

    // Opens the whole source; the outcome arrives as loaded or loadFailed.
    void open(const char* path, WebRequest* request = nullptr, bool skipLeadingSilence = false,
              bool measureTrailingSilence = false);
    // A null path opens "-". A path beginning with "hls://" (any case) opens the
    // rest as an HLS stream. Waits for the open lock, retrying every 20 ms; gives
    // up when no render call reached the engine for 50 tries (1 s) or after 500
    // tries (10 s) in all, and then only reports loadFailed with error code 6
    // ("Canceled."). Commands posted before the open are dropped; those posted
    // after it run for the new source.
    void openRange(const char* path, int32_t byteOffset, int32_t byteLength, WebRequest* request,
                   bool skipLeadingSilence, bool measureTrailingSilence);
    void openHlsStream(const char* url, WebRequest* request = nullptr);
    // Opens a MemoryAudio by address (raw PCM when its sample rate is above 0,
    // else an encoded file). The object stays the caller's.
    void openMemoryObject(MemoryAudio* object, bool skipLeadingSilence = false,
                          bool measureTrailingSilence = false);
    // Wraps a malloc'd block (16-bit stereo frames at sampleRate, or an encoded
    // file when sampleRate is 0; size in frames or bytes) into a new MemoryAudio
    // that owns it, and opens that. When the open gives up waiting, the object and
    // the block are freed.
    void openMemoryBlock(void* data, uint32_t sampleRate, uint32_t size, bool skipLeadingSilence = false,
                         bool measureTrailingSilence = false);

    // --- transport

    void play();
    // Starts on the sync source's beat; an HLS source plays at once.
    void playSynced();
    // Refused for HLS.
    void playSyncedFromMs(double ms);
    // A non-finite deceleration counts as 0; for HLS both values are 0.
    void pause(float decelerateSeconds = 0.0f, uint32_t slipMs = 0);
    void togglePlay();
    // Clears the sync offset; asks for a synchronised start while playing.
    void resync();
    void adoptDownloadedFile();

    // --- position (ms positions are saturated into frames by the engine)

    // Refused for a non-finite fraction and a live stream. Publishes the new
    // position at once.
    void seekFraction(double fraction);
    // Refused for a non-finite ms and a live stream. Publishes the new position
    // at once; with stop, playback stops there.
    void jumpToMs(double ms, bool stop = false, bool synchronised = false, bool ownQuantum = false,
                  bool waitForQuantum = false);
    // Refused for a non-finite ms and HLS.
    void precacheMs(double ms, uint8_t cachedPointId = 255);

    // --- loops (all refused for HLS and non-finite values)

    // Loops are refused when, with the end lowered to the duration, they would
    // not reach 64 frames beyond their start (an empty or inverted loop, one
    // starting past the track's end, a tiny one).
    void loopFromMs(double startMs, double lengthMs, bool jumpToStart = false, uint8_t cachedPointId = 255,
                    bool synchronised = false, uint32_t repetitions = 0, bool ownQuantum = false,
                    bool waitForQuantum = false);
    // The end is lowered to the duration.
    void loopRangeMs(double startMs, double endMs, bool jumpToStart = false, uint8_t cachedPointId = 255,
                     bool synchronised = false, uint32_t repetitions = 0, bool ownQuantum = false,
                     bool waitForQuantum = false);
    void leaveLoop(bool synchronised = false);
    bool isLooping() const;
    // False for HLS; else whether ms lies inside the playable range.
    bool msIsInsideRange(double ms) const;

    // --- reverse, bend, scratch and jog

    void setBackwards(bool reverse, uint32_t slipMs = 0);
    void nudgeRate(float amount, bool keepPitch, bool faster, uint32_t ms);
    void endNudge();
    void beginScratch(uint32_t slipMs, bool stopPlayback);
    void scratchMove(double velocity, float smoothing);
    void finishScratch(bool restorePlay);
    void touchPlatter(int32_t ticksPerTurn, int32_t mode, int32_t slipMs);
    void turnPlatter(int32_t ticks, bool keepPitch, float bendAmount, uint32_t bendMs, bool parameterMode);
    void releasePlatter(float release, bool synchronisedRestart);

    // --- rendering (the audio thread)

    // Interleaved stereo float; mix adds into output, else overwrites it. False
    // (nothing written) for a null output, fewer than 64 frames, a non-finite
    // volume, renderSampleRate 0, a four-stem source, or no audio.
    bool renderStereo(float* output, bool mix, uint32_t frames, float volume = 1.0f);
    // One interleaved stereo output and volume per stem of a four-stem source.
    bool renderStems(float* const outputs[4], bool mix, uint32_t frames, const float volumes[4]);
    // The stems source's master compressor and limiter over the mixed stems.
    void masterStems(float* input, float* output, uint32_t frames, float volume);

    // --- published values

    // The latest event when it differs from the one this call returned last.
    playerEvent pollEvent();
    // True once after playback stopped at the end of the track.
    bool takeEndOfFile();
    bool isBuffering() const;
    // Any thread. True while a reader thread works for this player: an open in
    // progress, or a read or fill that a render step asked for and that is not
    // finished yet. A render step that starts after a false answer takes every
    // result asked for until then, so a host or test that renders only then
    // plays a local source the same on a busy machine as on an idle one (a
    // download can still answer that its bytes have not arrived). Always false
    // for inline providers and in-memory PCM.
    bool isReading() const;
    int32_t lastErrorCode() const;

    // --- the current source's state, for a host that must tell a failed or
    // starved source from a finished one. None of these takes an event.

    // failed when loadFailed or readError was raised since the open; else
    // idle before any open, loading until the open completed, then playing
    // (isPlaybackOn), ended (stopped at the end of the track) or paused.
    playerState state() const;
    // The status code of the current source's failure (statusText explains it),
    // 0 while it has not failed: the open's code for loadFailed; for readError
    // the reader's (3 when a download stopped delivering, the HLS reader's
    // failure, 1014 for a source that cannot be decoded further).
    int32_t failureCode() const;
    // Why the source failed while playing, in its reader's words, when the code
    // alone does not say: a download cut short ("the server closed the
    // connection after N of M bytes"), a time-out, a certificate, an HLS
    // segment that kept failing (as FileDecoder::failureCause gives them).
    // "" when there is nothing to add, and while the source has not failed.
    // The text stays valid until the next open.
    const char* failureCause() const;
    // True when the last render step, while playing, could not play what it
    // should have played because the source frames were not there in time (a
    // reader that was late, a download that had not arrived). Not while loading,
    // not before the first audio after an open or a jump away from the frames
    // held, not at the end of the source, never for the source's own silence.
    bool isStarving() const;
    // The output ms of such render steps since the open.
    double starvedMs() const;
    const char* downloadedFilePath() const;
    double leadingSilenceMs() const;
    double soundEndMs() const;
    double positionMs() const;
    double renderedPositionMs() const;
    // positionMs / 1000, truncated; 0 for a negative position.
    uint32_t positionSeconds() const;
    double displayPositionMs() const;
    float positionFraction() const;
    double durationMs() const;
    // floor(durationMs / 1000); 0xFFFFFFFF for a live stream.
    uint32_t durationSeconds() const;
    bool isPlaybackOn() const;
    bool isStems() const;
    // Null for an index above 3.
    const char* stemName(uint8_t index) const;
    const char* stemColor(uint8_t index) const;
    float bufferedStart() const;
    float bufferedEnd() const;
    int32_t downloadRate() const;
    // trackBpm x playbackSpeed, from the settings.
    double effectiveBpm() const;
    double msSinceBeat() const;
    float currentBeatInBar() const;
    double quantumPhase() const;
    double currentQuantumBeats() const;
    double msToPendingStart() const;
    double syncOffsetMs() const;
    float bendRatio() const;
    bool isReverse() const;
    bool isSlipping() const;
    bool isScratching() const;
    double jogMs() const;

    // --- beat calculations from the settings

    // ms from this player's phase to `phase` in a quantum of `quantumBeats`,
    // positive when the given phase lies ahead; 0 without tempo or quantum.
    double phaseDistanceMs(double phase, double quantumBeats) const;
    // The beat nearest to ms (beatNumber 0), or the nearest beat number 1..4 of a
    // bar; ms itself below 10 BPM. A tie goes to the later beat.
    double nearestBeatMs(double ms, uint8_t beatNumber) const;
    // 1..4, the beat of the bar at ms; 0 below 10 BPM.
    uint8_t beatInBar(double ms) const;

private:
    friend class playerSharedStateTestAccess;

    // openRange without its HLS branch; false when the wait for the lock gave up.
    bool openRangeWaited(const char* path, int32_t byteOffset, int32_t byteLength, WebRequest* request,
                         bool skipLeadingSilence, bool measureTrailingSilence);
    bool openMemoryObjectWaited(MemoryAudio* object, bool skipLeadingSilence, bool measureTrailingSilence);
    bool waitForOpenLock();
    void postLoopCommand(double startMs, int32_t endFrame, bool jumpToStart, uint8_t cachedPointId,
                         bool synchronised, uint32_t repetitions, bool ownQuantum, bool waitForQuantum);
    void publishSeekPosition(double ms);
    bool isHls() const;

    playerSharedState* shared;
};

}  // namespace Quarrytone
