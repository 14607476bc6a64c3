/*
 * Plays one audio source from a file, a URL or an HLS stream through a kit AdvancedAudioPlayer
 * into a host stereo output bus. It also exposes the player's controls as methods and host
 * actions. On each produce call, the node first sets the player's render rate, then runs the tempo
 * exchange with an optional partner node. It then renders the block into the interleaved scratch
 * buffer in pieces chosen by nextPiece, and busPiece copies each piece into the matching part of
 * the bus. Control methods mostly forward straight to the player. The partner pointer, the master
 * flag and the quantum bar count are atomics shared with the audio thread.
 */
#include "extension/AdvancedAudioPlayerNode.h"

#include <stdexcept>
#include <typeinfo>

#include "extension/EffectNodeFrame.h"
#include "kit/player/playerEngine.h"
#include "kit/player/playerSharedState.h"

namespace loomwire::extensions::quarrytone {

// The build fails if the step bound used for block sizes stops matching the engine's largest
// render step.
static_assert(kPlayerStepFrames == Quarrytone::playerEngine::kMaxStepFrames,
              "the block bound of PlayerBlocks.h follows the engine's step");

namespace {

constexpr uint32_t kBusChannels = 2;

// A view of frames [first, first + frames) of a two-channel bus buffer, planar
// or interleaved. `planes` receives the offset channel pointers of a planar view
// and must outlive it.
AudioBuffer<float> busPiece(const AudioBuffer<float>& bus, uint32_t first, uint32_t frames, float* (&planes)[2]) {
    // In an interleaved bus the frames of both channels sit side by side, so the piece starts
    // `first * 2` floats in. A null data pointer stays null instead of being offset.
    if (bus.isInterleaved()) {
        float* data = bus.getWritePointer(0);
        return AudioBuffer<float>(kBusChannels, frames, bus.getSampleRate(),
                                  data ? data + size_t(first) * kBusChannels : nullptr);
    }
    // A planar piece needs one offset pointer per channel. These pointers are kept in the caller's
    // array because the returned buffer refers to them.
    for (uint32_t c = 0; c < kBusChannels; ++c) {
        float* channel = bus.getWritePointer(c);
        planes[c] = channel ? channel + first : nullptr;
    }
    return AudioBuffer<float>(kBusChannels, frames, false, bus.getSampleRate(), planes);
}

// The length of the next piece of a block with `remaining` frames left: at most
// kMaxPieceFrames, and never leaving a rest under kMinPieceFrames behind.
uint32_t nextPiece(uint32_t remaining) {
    constexpr uint32_t most = AdvancedAudioPlayerNode::kMaxPieceFrames;
    constexpr uint32_t least = AdvancedAudioPlayerNode::kMinPieceFrames;
    // The rule is to avoid leaving a tail shorter than the player can render. For example, 48010
    // frames leaves a rest of 10, which is under 64, so this piece is 47946 and the next is 64.
    // With 100000 frames the pieces are 48000, 48000 and 4000.
    if (remaining <= most) return remaining;
    const uint32_t rest = remaining - most;
    return rest < least ? remaining - least : most;
}

}  // namespace

AdvancedAudioPlayerNode::AdvancedAudioPlayerNode(int sampleRate) : scratch(2, scratchFrames) {
    const Result<LWAny> tempPathResult = Loomwire::getValue("loomwire", "tempDirPath");
    if (!tempPathResult)
        throw std::runtime_error(
            "AdvancedAudioPlayerNode initialization failed: could not get temporary directory path from Loomwire "
            "SDK");
    const std::string tempPath = tempPathResult.value().convert<std::string>();
    Quarrytone::AdvancedAudioPlayer::setTempFolder(tempPath.c_str());

    // The player is built at the given rate, and the rate is set again from the bus in every
    // produce.
    player = std::make_unique<Quarrytone::AdvancedAudioPlayer>(static_cast<uint32_t>(sampleRate), 0,
                                                               kPlayerReadAheadSeconds, 0, 0.501f, 2.0f, false);
    // HLS segments are fetched only 2 s ahead of the play position.
    player->hlsPrefetchSeconds = 2;
    // The bar count is kept equal to quantumBeats / 4, as setQuantumBeats keeps it: 16 beats give
    // 4 bars.
    quantumBars.store(4, std::memory_order_relaxed);
    player->quantumBeats = 4.0 * 4;
    name = "AdvancedAudioPlayerNode";
}

// This delegates at rate 0, so the player's rate comes from the first bus it renders.
AdvancedAudioPlayerNode::AdvancedAudioPlayerNode(const LWAnyMap& config) : AdvancedAudioPlayerNode(0) {
    const std::string pathToLoad = LWAnyMap::get<std::string>(config, "path", "");

    registerConfiguration("path", LWAnyMap{{"name", "path"},
                                           {"type", "string"},
                                           {"description", "The path of audio file or URL."},
                                           {"value", pathToLoad}});

    const LWAnyMap openParameters{
        {"path", LWAnyMap{{"name", "path"}, {"type", "string"}, {"description", "The path of the audio file or URL."}}}};
    registerAction("open", actionSchema("Opens an audio file or URL.", openParameters,
                                        [this](const LWAnyMap& parameters) -> Result<LWAny> {
                                            std::string path;
                                            try {
                                                // A missing key makes `at` throw out_of_range, and a
                                                // value that is not a string makes the conversion
                                                // throw bad_any_cast. Each of these becomes an error
                                                // result instead of escaping the action.
                                                path = parameters.at("path").convert<std::string>();
                                            } catch (const std::out_of_range&) {
                                                return Error("'path' parameter is missing.");
                                            } catch (const std::bad_any_cast&) {
                                                return Error("Could not cast 'path' parameter to string.");
                                            }
                                            // The open is posted to the player and its outcome is
                                            // not waited for, so the action returns an empty value
                                            // even for a path that later fails; "status" reports
                                            // that failure.
                                            open(path);
                                            return LWAny();
                                        }));
    registerAction("play", actionSchema("Starts audio playback.", [this](const LWAnyMap&) -> Result<LWAny> {
                       play();
                       return LWAny();
                   }));
    registerAction("pause", actionSchema("Pauses audio playback.", [this](const LWAnyMap&) -> Result<LWAny> {
                       // This pauses at once, with no deceleration and a slip of 0.
                       pause(0.0f, 0);
                       return LWAny();
                   }));

    registerStatusAction();

    // A configured path starts playing on construction. An empty path leaves the player idle until
    // "open" is called.
    if (!pathToLoad.empty()) {
        open(pathToLoad);
        play();
    }
}

void AdvancedAudioPlayerNode::registerStatusAction() {
    registerAction("status",
                   actionSchema("Returns a map: state (idle, loading, playing, paused, ended or failed), errorCode and errorText "
                                "of a failure and errorCause (its cause in the reader's words, or empty), buffering (the last block lacked audio that was not ready in time) "
                                "and bufferingMs since the open, reading (a read is in hand), positionMs and "
                                "durationMs.",
                                [this](const LWAnyMap&) -> Result<LWAny> { return LWAny(getStatus()); }));
}

LWAnyMap AdvancedAudioPlayerNode::getStatus() const {
    // Each field is read from the player by a separate call while the audio thread may be
    // rendering.
    const Quarrytone::AdvancedAudioPlayer& kit = *player;
    const int32_t code = kit.failureCode();
    return LWAnyMap{{"state", Quarrytone::playerStateName(kit.state())},
                    {"errorCode", code},
                    {"errorText", Quarrytone::AdvancedAudioPlayer::statusText(code)},
                    {"errorCause", std::string(kit.failureCause())},
                    {"buffering", kit.isStarving()},
                    {"bufferingMs", kit.starvedMs()},
                    {"reading", kit.isReading()},
                    {"positionMs", kit.positionMs()},
                    {"durationMs", kit.durationMs()}};
}


AdvancedAudioPlayerNode::~AdvancedAudioPlayerNode() = default;

bool AdvancedAudioPlayerNode::setBusFormats(AudioBusFormat& outputFormat) {
    // Only a bus with the node's fixed two channels is accepted.
    if (outputFormat.numberOfChannels == numberOfChannels) return true;
    Logger::error("[AdvancedAudioPlayerNode] Could not set bus formats. Requested number of channels (" +
                  std::to_string(outputFormat.numberOfChannels) + ") does not match node's number of channels (" +
                  std::to_string(numberOfChannels) + ").");
    return false;
}

bool AdvancedAudioPlayerNode::produce(AudioBus& outputBus) {
    AudioBuffer<float>* bus = outputBus.buffer;
    // A missing or invalid buffer is left untouched and still counts as success.
    if (bus == nullptr || !bus->isValid()) return true;
    // Only a stereo bus is rendered into: a host that skipped setBusFormats gets silence.
    if (bus->getNumberOfChannels() != kBusChannels) {
        outputBus.clear();
        return true;
    }
    const uint32_t frames = bus->getNumberOfFrames();
    const uint32_t rate = bus->getSampleRate();
    // Setting the rate on every block lets a rate of 0 from construction, or a change of host
    // rate, take effect before rendering.
    player->renderSampleRate = rate;
    // The tempo and beat exchange runs once per block, before any audio of the block is rendered.
    updateSync();

    float* const interleaved = scratch.getData();
    uint32_t done = 0;
    // A do-while loop always runs at least once, so a 0-frame block still makes one pass with a
    // piece of 0 frames.
    do {
        const uint32_t piece = nextPiece(frames - done);
        const AudioBuffer<float> interleavedStereoBuffer(kBusChannels, piece, rate, interleaved);
        float* planes[2] = {nullptr, nullptr};
        // The `planes` array is declared in the loop body so that it outlives `target` for this
        // piece.
        AudioBuffer<float> target = busPiece(*bus, done, piece, planes);
        // When the player writes nothing, only this piece of the bus is cleared, and earlier
        // pieces keep their audio.
        if (player->renderStereo(interleavedStereoBuffer.getWritePointer(0), false, piece, 1.0f)) {
            deinterleave(interleavedStereoBuffer, target);
        } else {
            AudioBus(&target).clear();
        }
        done += piece;
    } while (done < frames);
    return true;
}

void AdvancedAudioPlayerNode::play() { player->play(); }

void AdvancedAudioPlayerNode::updateSync() {
    // This acquire pairs with the release in setSyncPartner, so the partner seen here is fully
    // published.
    AdvancedAudioPlayerNode* partner = syncPartner.load(std::memory_order_acquire);
    if (partner == nullptr) return;
    // The master's tempo wins. When this node is not flagged master, the partner's tempo is taken,
    // so if neither node is flagged, each follows the other.
    const double bpm = isSyncMaster() ? getEffectiveBpm() : partner->getEffectiveBpm();
    setFollowBpm(bpm);
    partner->setFollowBpm(bpm);
    // The beat offsets cross over: each player follows the other's time since its last beat.
    setFollowMsSinceBeat(partner->getMsSinceBeat());
    partner->setFollowMsSinceBeat(getMsSinceBeat());
}

void AdvancedAudioPlayerNode::open(const std::string& path) { player->open(path.c_str(), nullptr, false, false); }

void AdvancedAudioPlayerNode::openRange(const std::string& path, int offset, int length) {
    player->openRange(path.c_str(), offset, length, nullptr, false, false);
}

void AdvancedAudioPlayerNode::openHlsStream(const std::string& url) { player->openHlsStream(url.c_str(), nullptr); }

void AdvancedAudioPlayerNode::playSynced() { player->playSynced(); }

void AdvancedAudioPlayerNode::pause(float decelerationSeconds, int slipMs) {
    // A negative slipMs wraps on conversion, for example -1 becomes 4294967295.
    player->pause(decelerationSeconds, static_cast<uint32_t>(slipMs));
}

void AdvancedAudioPlayerNode::togglePlay() { player->togglePlay(); }

bool AdvancedAudioPlayerNode::isPlaying() const { return player->isPlaybackOn(); }

bool AdvancedAudioPlayerNode::getRepeatAtEnd() const { return player->repeatAtEnd; }

void AdvancedAudioPlayerNode::setRepeatAtEnd(bool repeat) { player->repeatAtEnd = repeat; }

double AdvancedAudioPlayerNode::getPlaybackSpeed() const { return player->playbackSpeed; }

void AdvancedAudioPlayerNode::setPlaybackSpeed(double speed) { player->playbackSpeed = speed; }

void AdvancedAudioPlayerNode::setTrackBpm(double bpm) { player->trackBpm = bpm; }

void AdvancedAudioPlayerNode::setBeatgridStartMs(double ms) { player->beatgridStartMs = ms; }

void AdvancedAudioPlayerNode::setFollowBpm(double bpm) { player->followBpm = bpm; }

void AdvancedAudioPlayerNode::setFollowMsSinceBeat(double ms) { player->followMsSinceBeat = ms; }

void AdvancedAudioPlayerNode::setFollowQuantum(double beats) { player->followQuantum = beats; }

void AdvancedAudioPlayerNode::enableSync() { player->syncKind = 2; }

void AdvancedAudioPlayerNode::setQuantumBeats(double beats) {
    player->quantumBeats = beats;
    // Bars are beats / 4 truncated: 6 beats give 1 bar, and 16 give 4.
    quantumBars.store(Quarrytone::saturatingInt32(beats / 4.0), std::memory_order_relaxed);
}

int AdvancedAudioPlayerNode::getQuantumBars() const { return quantumBars.load(std::memory_order_relaxed); }

double AdvancedAudioPlayerNode::getPositionMs() const { return player->positionMs(); }

double AdvancedAudioPlayerNode::getDurationMs() const { return player->durationMs(); }

double AdvancedAudioPlayerNode::getEffectiveBpm() const { return player->effectiveBpm(); }

double AdvancedAudioPlayerNode::getMsSinceBeat() const { return player->msSinceBeat(); }

double AdvancedAudioPlayerNode::getQuantumPhase() const { return player->quantumPhase(); }

double AdvancedAudioPlayerNode::getCurrentQuantumBeats() const { return player->currentQuantumBeats(); }

double AdvancedAudioPlayerNode::getPhaseDistanceMs(double phase, double quantumBeats) const {
    return player->phaseDistanceMs(phase, quantumBeats);
}

double AdvancedAudioPlayerNode::getMsToPendingStart() const { return player->msToPendingStart(); }

void AdvancedAudioPlayerNode::seekFraction(double fraction) { player->seekFraction(fraction); }

void AdvancedAudioPlayerNode::jumpToMs(double ms, bool stop, bool synchronised, bool ownQuantum,
                                       bool waitForQuantum) {
    player->jumpToMs(ms, stop, synchronised, ownQuantum, waitForQuantum);
}

void AdvancedAudioPlayerNode::loopFromMs(double startMs, double lengthMs, bool jumpToStart, uint8_t cachedPointId,
                                         bool synchronised, int loopCount, bool ownQuantum, bool waitForQuantum) {
    // A negative loopCount wraps to a large unsigned count.
    player->loopFromMs(startMs, lengthMs, jumpToStart, cachedPointId, synchronised, static_cast<uint32_t>(loopCount),
                       ownQuantum, waitForQuantum);
}

void AdvancedAudioPlayerNode::loopRangeMs(double startMs, double endMs, bool jumpToStart, bool synchronised) {
    // This passes cached point 255, loop count 0, and false for both quantum flags.
    player->loopRangeMs(startMs, endMs, jumpToStart, 255, synchronised, 0, false, false);
}

void AdvancedAudioPlayerNode::leaveLoop(bool synchronised) { player->leaveLoop(synchronised); }

void AdvancedAudioPlayerNode::setReverse(bool reverse, int slipMs) {
    player->setBackwards(reverse, static_cast<uint32_t>(slipMs));
}

bool AdvancedAudioPlayerNode::takeEndOfFile() { return player->takeEndOfFile(); }

int AdvancedAudioPlayerNode::pollEvent() {
    using Quarrytone::playerEvent;
    // Only load and read events reach the caller as their numeric value, and any other event,
    // including none, is reported as 0.
    switch (const playerEvent event = player->pollEvent()) {
        case playerEvent::loadStarted:
        case playerEvent::loadFailed:
        case playerEvent::readError:
        case playerEvent::loaded:
        case playerEvent::cachedFileReady:
            return static_cast<int>(event);
        default:
            return 0;
    }
}

void AdvancedAudioPlayerNode::setSyncPartner(AdvancedAudioPlayerNode* partner) {
    // This release pairs with the acquire in updateSync, so the audio thread sees a fully
    // published partner.
    syncPartner.store(partner, std::memory_order_release);
}

bool AdvancedAudioPlayerNode::isSyncMaster() const { return isSyncMasterFlag.load(); }

void AdvancedAudioPlayerNode::setSyncMaster(bool master) { isSyncMasterFlag.store(master); }

}  // namespace loomwire::extensions::quarrytone
