#pragma once
// AdvancedAudioPlayerNode: the "AdvancedAudioPlayer" node type. A single-bus
// source around one kit AdvancedAudioPlayer: it plays a local file, a URL or an
// HLS stream into its one stereo output bus.
//
// Host surface: the configuration value "path" (opened and played at once when
// not empty) and the actions "open" {"path": string}, "play", "pause" and
// "status". Everything else of the kit player (seeks, loops, reverse, speed,
// tempo, the beat values) is reached through the public methods below only.
//
// "status" takes no parameters and returns a map that tells a host what
// happened to the source (one call, so the values belong together):
//   "state"       "idle", "loading", "playing", "paused", "ended" or "failed"
//                 (failed: the open failed, or the source failed while playing)
//   "errorCode"   the status code of that failure, 0 while there is none
//   "errorText"   its text ("OK" for 0)
//   "errorCause"  why the source failed while playing, when the code alone
//                 does not say (a download cut short, a time-out, an HLS
//                 segment that kept failing); "" otherwise
//   "buffering"   the last block lacked audio the player should have played:
//                 its source frames were not there in time (starvation; never
//                 the source's own silence, the wait for the first audio after
//                 an open or a jump, or the end of the track)
//   "bufferingMs" the ms of output that lacked it so, since the open
//   "reading"     a reader thread has work in hand (an open, or a read a block
//                 asked for); a host that produces a block only while this is
//                 false plays a local file the same on a busy machine as on an
//                 idle one
//   "positionMs", "durationMs"  the position and the duration (-1 live)
//
// Block sizes: the kit player reads 2 s ahead and holds at least 7/8 s of
// source ahead of the position when a block starts, and asks for one read per
// render step of at most 16384 frames, so a block of one step that fits in
// 7/8 s less 1 ms (longestFilledBlock in PlayerBlocks.h: 16384 frames at
// 48 kHz) is always filled at real time; a longer one starves whenever no read
// finished between the steps of the block before it.
//
// Bus: exactly two channels. A block is rendered by the kit player into the
// interleaved scratch and copied into the bus; when the player writes nothing
// (no source yet, paused, stopped at the end, a block under 64 frames, a bus
// rate of 0) the bus is cleared. A block longer than 48000 frames is rendered
// in pieces of at most 48000 frames, none shorter than 64 (48010 frames go as
// 47946 + 64); a piece that rendered nothing is cleared on its own. A bus of
// other than two channels is cleared and nothing is rendered.
//
// Pairing: setSyncPartner links this node to another player node. At the start
// of every block this node tells both kit players the tempo to follow (the
// master's effective tempo) and each the other's time since its last beat. The
// partner is not owned, and it reads and writes the partner's kit player from
// this node's audio thread, so paired nodes must be rendered on the same audio
// thread. Clear the link (from the audio thread, or before rendering starts)
// before deleting a partner.
//
// Threads: produce runs on the host's audio thread; the constructor, the actions
// and the public methods on control threads. The kit player's control calls post
// into its lock-free command ring, and its setting fields are relaxed atomics,
// so control calls may run while the audio thread renders. The partner link and
// the quantum bars are atomics as well.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "AudioData/AudioData.h"
#include "extension/PlayerBlocks.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "loomwire/LoomwireSDK.h"

namespace loomwire::extensions::quarrytone {

class AdvancedAudioPlayerNode : public SingleBusAudioSourceNode {
public:
    using SingleBusAudioSourceNode::produce;
    using SingleBusAudioSourceNode::setBusFormats;

    // The kit player at `sampleRate` (0: learnt from the first block). Reads the
    // host value "tempDirPath" of "loomwire" and hands it to the kit's temporary
    // folder (only the first player in a process sets it). Registers nothing.
    // Throws std::runtime_error when the host has no temporary folder; a value
    // that is not a string lets std::bad_any_cast through.
    explicit AdvancedAudioPlayerNode(int sampleRate);
    // The factory's constructor: the above at rate 0, then the configuration
    // value "path" and the actions "open", "play", "pause", "status"; opens and
    // plays a "path" that is not empty.
    explicit AdvancedAudioPlayerNode(const LWAnyMap& config);
    ~AdvancedAudioPlayerNode() override;

    // True for exactly two channels; otherwise logs an error and returns false.
    bool setBusFormats(AudioBusFormat& outputFormat) override;
    // Renders one block into the bus (see the top of this file). Always true.
    bool produce(AudioBus& outputBus) override;

    // The kit player's play.
    virtual void play();
    // The tempo and beat exchange with the partner; runs at the start of every produce.
    virtual void updateSync();

    // --- the kit player's calls and fields

    void open(const std::string& path);
    void openRange(const std::string& path, int offset, int length);
    void openHlsStream(const std::string& url);
    void playSynced();
    // A negative slipMs arrives as its unsigned conversion (-1: unlimited).
    void pause(float decelerationSeconds, int slipMs);
    void togglePlay();
    bool isPlaying() const;
    bool getRepeatAtEnd() const;
    void setRepeatAtEnd(bool repeat);
    double getPlaybackSpeed() const;
    void setPlaybackSpeed(double speed);
    void setTrackBpm(double bpm);
    void setBeatgridStartMs(double ms);
    void setFollowBpm(double bpm);
    void setFollowMsSinceBeat(double ms);
    void setFollowQuantum(double beats);
    // Tempo and beat-phase sync (syncKind 2).
    void enableSync();
    // quantumBeats := beats; quantumBars := beats / 4 truncated toward zero,
    // limited to the int32 range (NaN: 0).
    void setQuantumBeats(double beats);
    int getQuantumBars() const;
    double getPositionMs() const;
    double getDurationMs() const;
    double getEffectiveBpm() const;
    double getMsSinceBeat() const;
    double getQuantumPhase() const;
    double getCurrentQuantumBeats() const;
    double getPhaseDistanceMs(double phase, double quantumBeats) const;
    double getMsToPendingStart() const;
    void seekFraction(double fraction);
    void jumpToMs(double ms, bool stop, bool synchronised, bool ownQuantum, bool waitForQuantum);
    // A negative loopCount arrives as its unsigned conversion.
    void loopFromMs(double startMs, double lengthMs, bool jumpToStart, uint8_t cachedPointId, bool synchronised,
                    int loopCount, bool ownQuantum, bool waitForQuantum);
    // No cached point, loop count 0.
    void loopRangeMs(double startMs, double endMs, bool jumpToStart, bool synchronised);
    void leaveLoop(bool synchronised);
    void setReverse(bool reverse, int slipMs);
    bool takeEndOfFile();
    // 1 loadStarted, 2 loadFailed, 3 readError, 10 loaded, 11 cachedFileReady;
    // anything else (none included) is 0.
    int pollEvent();
    // The map that the action "status" returns (see the top of this file). Any
    // thread; takes no event.
    LWAnyMap getStatus() const;

    // --- pairing

    // Null ends the exchange. Not owned.
    void setSyncPartner(AdvancedAudioPlayerNode* partner);
    bool isSyncMaster() const;
    void setSyncMaster(bool master);

    // The kit player, for tests and for C++ hosts that need more of it.
    Quarrytone::AdvancedAudioPlayer& kitPlayer() { return *player; }

    // Blocks longer than this are rendered in pieces.
    static constexpr uint32_t kMaxPieceFrames = 48000;
    // The kit player renders nothing for fewer frames.
    static constexpr uint32_t kMinPieceFrames = 64;

protected:
    // Registers the action "status" (both factory constructors).
    void registerStatusAction();

    std::unique_ptr<Quarrytone::AdvancedAudioPlayer> player;
    uint32_t numberOfChannels = 2;
    AudioData<float> scratch;
    std::atomic<AdvancedAudioPlayerNode*> syncPartner{nullptr};
    std::atomic<bool> isSyncMasterFlag{false};
    std::atomic<int32_t> quantumBars{4};
};

}  // namespace loomwire::extensions::quarrytone
