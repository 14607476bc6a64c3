/*
 * Player front end that owns a playerSharedState and the playerEngine built over it. Control calls
 * claim a command slot from the shared state, set the flags that readers see at once (playing,
 * playIntent, reverse, scratching, slipping, looping) and publish a command for the engine; when
 * no slot is free the call does nothing. Opening first takes an open lock that is freed only
 * inside render calls, then resets the shared state and hands the source to the engine. The render
 * calls drive engine->process. Getters read back what the shared state and its trackInfo publish.
 * Process-wide temp folder handling and beat-grid arithmetic on trackBpm and beatgridStartMs sit
 * beside the player.
 */
#include "kit/player/AdvancedAudioPlayer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/DirectoryListing.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"
#include "kit/foundation/StatusTexts.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/player/playerEngine.h"

namespace Quarrytone {

namespace {

// ---------------------------------------------------------------------------
// Temporary folder helpers

constexpr char kFolderName[] = "QuarrytoneAAP";
// setTempFolder appends this to the caller's path, and ownFolder counts back its 15 characters
// (without the NUL) to find the parent.
constexpr char kFolderSuffix[] = "/QuarrytoneAAP/";
constexpr size_t kFolderSuffixLength = sizeof(kFolderSuffix) - 1;

// Folder strings that were installed and then forgotten. Download readers may
// still hold one, so they are kept (and stay reachable) for the process's life.
struct retiredFolderPath {
    retiredFolderPath* next;
    char* path;
};
// Head of a push-only stack; nodes and their strings are never popped or freed.
std::atomic<retiredFolderPath*> retiredFolderPaths{nullptr};

// Pushes one node with a lock-free loop; a failed node allocation aborts the process instead of
// losing the string.
void retireFolderPath(char* path) {
    auto* node = static_cast<retiredFolderPath*>(std::malloc(sizeof(retiredFolderPath)));
    if (!node) std::abort();
    node->path = path;
    node->next = retiredFolderPaths.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads node->next with the current head, so each retry
    // links to the fresh top; release publishes the node's fields.
    while (!retiredFolderPaths.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
    }
}

// The folder of an installed path ("<parent>/QuarrytoneAAP/"), opened without
// following a link at its own name. Both descriptors are -1 when it is absent,
// not a directory, a link, or not owned by this user.
struct ownFolder {
    int parent = -1;
    int folder = -1;

    // Checks only the length, not the text; the path is expected to end in kFolderSuffix as
    // setTempFolder builds it. Example: "/tmp/QuarrytoneAAP/" (19) gives parentLength 19 - 14 = 5,
    // so "/tmp/".
    explicit ownFolder(const char* path) {
        const size_t length = std::strlen(path);
        if (length < kFolderSuffixLength) return;
        // Everything before "QuarrytoneAAP/" (it keeps its '/'; "/" for the root).
        const size_t parentLength = length - (kFolderSuffixLength - 1);
        char* parentPath = strndup(path, parentLength);
        if (!parentPath) return;
        parent = ::open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::free(parentPath);
        if (parent < 0) return;
        // O_NOFOLLOW makes this fail when the last component is a symbolic link, and O_DIRECTORY
        // makes it fail when it is not a directory; both leave folder at -1.
        folder = ::openat(parent, kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        // The owner is compared with the effective user id; info is read only after a successful
        // fstat.
        if (folder >= 0 && (fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())) {
            ::close(folder);
            folder = -1;
        }
        // A folder left by an earlier run may carry a wider mode.
        if (folder >= 0 && (info.st_mode & 07777) != 0700) fchmod(folder, 0700);
    }
    // Copying is deleted below, so each descriptor is closed exactly once.
    ~ownFolder() {
        if (folder >= 0) ::close(folder);
        if (parent >= 0) ::close(parent);
    }
    ownFolder(const ownFolder&) = delete;
    ownFolder& operator=(const ownFolder&) = delete;

    bool valid() const { return folder >= 0; }
};

// ---------------------------------------------------------------------------
// Number helpers

// Double to float without overflow (a value beyond the float range becomes its
// largest finite value; NaN stays NaN).
float saturatingFloat(double value) {
    // NaN fails both comparisons and reaches the cast unchanged.
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(value);
}

// Loop ends come from ms values; INT_MAX means "no loop", so a huge end stays
// just below it (and is then lowered to the duration).
int32_t loopEndFrame(double ms, double framesPerMs) {
    const int32_t frame = framesFromMs(ms, framesPerMs);
    // INT32_MAX is the end value postLoopCommand reads as leaving the loop, so a computed end must
    // never equal it.
    return frame == INT32_MAX ? INT32_MAX - 1 : frame;
}

// The nearer of two candidates to ms; a tie goes to the later one.
double nearer(double ms, double earlier, double later) { return ms - earlier < later - ms ? earlier : later; }

// Raises a negative value by whole steps until it is not negative.
double raiseByWholeSteps(double value, double step) {
    // Example: value -250, step 100: ceil(2.5) = 3 steps, giving 50.
    if (value < 0.0) value += std::ceil(-value / step) * step;
    if (value < 0.0) value += step;  // rounding may leave it a hair below 0
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifetime

AdvancedAudioPlayer::AdvancedAudioPlayer(uint32_t sampleRate, uint8_t cachedPointCount,
                                         uint32_t bufferSeconds, uint32_t leadInSeconds,
                                         float minimumStretchRate, float maximumStretchRate, bool stems)
    : renderSampleRate(sampleRate), shared(new playerSharedState()) {
    // A lead-in of 0 becomes 1 second; leaveLoop and postLoopCommand start the unlooped range at
    // -1000 ms per lead-in second.
    shared->trackInfo.leadInSeconds = leadInSeconds == 0 ? 1u : leadInSeconds;
    shared->reset();
    // The engine gets pointers into shared and its trackInfo, so shared is reset and filled before
    // the engine is built.
    shared->engine = new playerEngine(this, shared, &shared->trackInfo, cachedPointCount, bufferSeconds,
                                      minimumStretchRate, maximumStretchRate, stems);
}

// The engine goes first, since it holds pointers into shared.
AdvancedAudioPlayer::~AdvancedAudioPlayer() {
    delete shared->engine;
    delete shared;
}

// ---------------------------------------------------------------------------
// Temporary folder

void AdvancedAudioPlayer::setTempFolder(const char* path) {
    // Clearing: the folder is emptied while its path is still installed, then the path is swapped
    // out and retired, not freed, since download readers may still hold it.
    if (!path) {
        emptyTempFolder();
        char* old = kitGlobals.tempFolderPath.exchange(nullptr, std::memory_order_acq_rel);
        fullMemoryFence();
        if (old) retireFolderPath(old);
        return;
    }
    // Only the first path takes effect; a second path is ignored until a null call clears the
    // first.
    if (kitGlobals.tempFolderPath.load(std::memory_order_acquire)) return;

    // Trailing slashes are dropped before the suffix is added: "/tmp//" becomes
    // "/tmp/QuarrytoneAAP/", and "/" becomes "/QuarrytoneAAP/".
    size_t length = std::strlen(path);
    while (length > 0 && path[length - 1] == '/') --length;
    char* folder = static_cast<char*>(std::malloc(length + kFolderSuffixLength + 1));
    if (!folder) std::abort();
    std::memcpy(folder, path, length);
    // Copies the suffix together with its NUL.
    std::memcpy(folder + length, kFolderSuffix, kFolderSuffixLength + 1);

    char* expected = nullptr;
    // Another thread installed a path first; ours was never published, so it can be freed at once.
    if (!kitGlobals.tempFolderPath.compare_exchange_strong(expected, folder, std::memory_order_acq_rel)) {
        std::free(folder);
        return;
    }
    // Leftovers from an earlier run are removed first. makeDirectory's result is ignored because
    // the folder may already exist; ownFolder decides whether it is usable.
    emptyTempFolder();
    makeDirectory(folder, 0700);
    if (ownFolder(folder).valid()) return;

    // Not a folder of ours (a link, a file, another user's folder): forget it.
    expected = folder;
    // Removes the path only if it is still ours; the string is retired rather than freed because
    // it was visible to other threads.
    if (kitGlobals.tempFolderPath.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        fullMemoryFence();
        retireFolderPath(folder);
    }
}

const char* AdvancedAudioPlayer::tempFolderPath() {
    return kitGlobals.tempFolderPath.load(std::memory_order_acquire);
}

// Removes every non-directory entry through the checked folder descriptor, then tries to remove
// the folder itself through the parent descriptor.
void AdvancedAudioPlayer::emptyTempFolder() {
    const char* path = tempFolderPath();
    if (!path) return;
    ownFolder own(path);
    if (!own.valid()) return;
    // The listing only supplies names; every removal goes through the checked
    // descriptor, so nothing outside the folder is touched.
    if (DirectoryListing* listing = DirectoryListing::open(path)) {
        while (const DirectoryEntry* entry = listing->next()) {
            // Directory entries are skipped; unlinkat with flags 0 removes only non-directories.
            if (!entry->isDirectory) unlinkat(own.folder, entry->name, 0);
        }
        DirectoryListing::close(listing);
    }
    unlinkat(own.parent, kFolderName, AT_REMOVEDIR);  // stays while subdirectories remain
}

bool AdvancedAudioPlayer::makeDirectory(const char* path, uint32_t mode) {
    // False on a null path or any mkdir failure, including a path that already exists.
    return path && mkdir(path, static_cast<mode_t>(mode)) == 0;
}

bool AdvancedAudioPlayer::removeDirectory(const char* path) { return path && rmdir(path) == 0; }

// ---------------------------------------------------------------------------
// Status texts

const char* AdvancedAudioPlayer::statusText(int32_t code) {
    // The player's own codes are listed here; every other code gets the decoder's text.
    switch (code) {
        case playerStatusCode::ok: return "OK";
        case playerStatusCode::fileTooShort: return "File is too short.";
        case playerStatusCode::invalidHlsStream: return "Invalid HLS stream.";
        case playerStatusCode::emptyHlsStream: return "Empty HLS stream.";
        default: return FileDecoder::statusText(code);
    }
}

int AdvancedAudioPlayer::printToBuffer(char* buffer, uint32_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // With size 0 no buffer is passed, so vsnprintf only returns the length it would need.
    const int result = std::vsnprintf(size ? buffer : nullptr, size, format, arguments);
    va_end(arguments);
    return result;
}

// ---------------------------------------------------------------------------
// Opening

void AdvancedAudioPlayer::open(const char* path, WebRequest* request, bool skipLeadingSilence,
                               bool measureTrailingSilence) {
    // Offset 0 and length 0 open the whole source.
    openRange(path, 0, 0, request, skipLeadingSilence, measureTrailingSilence);
}

void AdvancedAudioPlayer::openRange(const char* path, int32_t byteOffset, int32_t byteLength,
                                    WebRequest* request, bool skipLeadingSilence,
                                    bool measureTrailingSilence) {
    // The waited result is dropped; a failure shows as loadFailed with canceled.
    openRangeWaited(path, byteOffset, byteLength, request, skipLeadingSilence, measureTrailingSilence);
}

bool AdvancedAudioPlayer::waitForOpenLock() {
    // The lock returns to 0 only inside a render call. Give up when render calls
    // have stopped (none for 50 waits) or the lock never frees (500 waits).
    constexpr int kIdleWaits = 50;
    constexpr int kTotalWaits = 500;
    uint32_t seenCalls = shared->renderCallCount();
    int idleWaits = 0;
    // Each loop tries to move the lock from idle to opening. The idle count starts over whenever
    // the render call count moves, so a live render thread allows up to 500 waits.
    for (int waits = 0; !shared->tryOpenLock(playerOpenLock::idle, playerOpenLock::opening); ++waits) {
        if (idleWaits >= kIdleWaits || waits >= kTotalWaits) return false;
        playerSleep(20);
        const uint32_t calls = shared->renderCallCount();
        if (calls != seenCalls) {
            seenCalls = calls;
            idleWaits = 0;
        } else {
            ++idleWaits;
        }
    }
    return true;
}

bool AdvancedAudioPlayer::openRangeWaited(const char* path, int32_t byteOffset, int32_t byteLength,
                                          WebRequest* request, bool skipLeadingSilence,
                                          bool measureTrailingSilence) {
    // A null path becomes "-".
    if (!path) path = "-";
    if (strncasecmp(path, "hls://", 6) == 0) {
        return openRangeWaited(path + 6, kHlsOffsetMarker, 0, request, false, false);
    }
    playerTrackInfo& info = shared->trackInfo;
    // Returning false lets the memory-open callers free an object that nobody took.
    if (!waitForOpenLock()) {
        info.errorCode = playerStatusCode::canceled;
        info.publishFailure(playerEvent::loadFailed, playerStatusCode::canceled);
        return false;
    }
    // Commands of the previous source end here; one claimed before this and
    // published after it runs for the new source.
    shared->discardPublishedCommands();

    // Beat data of the previous track would mislead the beat calculations for the new one.
    trackBpm = 0.0;
    beatgridStartMs = 0.0;
    // Read before reset so that the engine learns whether the previous source had stems.
    const bool previousHadStems = info.stems;
    shared->reset();

    info.publishEvent(playerEvent::loadStarted);
    // Set after reset so that the flag survives the clear.
    info.isHls = byteOffset == kHlsOffsetMarker;
    // Sets the last returned event back to 0 so that pollEvent reports the new load's events.
    shared->lastEventReturned.store(0, std::memory_order_relaxed);

    shared->engine->open(previousHadStems, path, byteOffset, byteLength, request, skipLeadingSilence,
                         measureTrailingSilence);
    shared->markOpenRequested();
    return true;
}

void AdvancedAudioPlayer::openHlsStream(const char* url, WebRequest* request) {
    openRange(url, kHlsOffsetMarker, 0, request, false, false);
}

void AdvancedAudioPlayer::openMemoryObject(MemoryAudio* object, bool skipLeadingSilence,
                                           bool measureTrailingSilence) {
    openMemoryObjectWaited(object, skipLeadingSilence, measureTrailingSilence);
}

bool AdvancedAudioPlayer::openMemoryObjectWaited(MemoryAudio* object, bool skipLeadingSilence,
                                                 bool measureTrailingSilence) {
    // An address that is not a live object is never read; it goes the raw PCM
    // way, where the registry refuses it (1001).
    const bool rawPcm = object && (!MemoryAudio::isLive(object) || MemoryAudio::sampleRate(object) > 0);
    char url[128];
    printToBuffer(url, sizeof(url), "memory://%s.%llu", rawPcm ? "raw_pcm_16" : "audiofile",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
    return openRangeWaited(url, 0, 0, nullptr, skipLeadingSilence, measureTrailingSilence);
}

void AdvancedAudioPlayer::openMemoryBlock(void* data, uint32_t sampleRate, uint32_t size,
                                          bool skipLeadingSilence, bool measureTrailingSilence) {
    MemoryAudio* object = MemoryAudio::create(0, sampleRate, size, true);
    // The block is ours from here: when the object cannot take it, it is freed
    // and the (empty or missing) object fails to open.
    if (!MemoryAudio::append(object, data, size)) {
        std::free(data);
        MemoryAudio::setSize(object, 0);
    }
    // Freed only when the open was refused (lock timeout) and an object exists.
    if (!openMemoryObjectWaited(object, skipLeadingSilence, measureTrailingSilence) && object) {
        // Nobody took the object: free it with the block it owns.
        MemoryAudio::retain(object);
        MemoryAudio::releaseAndFree(object);
    }
}

// ---------------------------------------------------------------------------
// Transport

bool AdvancedAudioPlayer::isHls() const { return shared->trackInfo.isHls; }

void AdvancedAudioPlayer::play() {
    // A null slot means no command can be queued, and the call changes nothing. The flags are set
    // before publishing so that readers see the new state at once.
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    shared->playing = true;
    // playIntent is what finishScratch and releasePlatter restore after a scratch.
    shared->playIntent = true;
    slot->publish(playCommand{});
}

void AdvancedAudioPlayer::playSynced() {
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    shared->playIntent = true;
    if (isHls()) {
        shared->playing = true;
        slot->publish(playCommand{});
    } else {
        // playing is left unchanged here; the synced start is decided by the engine. HLS falls
        // back to a plain play above.
        slot->publish(playSyncedCommand{});
    }
}

void AdvancedAudioPlayer::playSyncedFromMs(double ms) {
    if (isHls()) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    // playing stays false until the engine starts at the synced point.
    shared->playing = false;
    slot->publish(playSyncedFromMsCommand{ms});
}

void AdvancedAudioPlayer::pause(float decelerateSeconds, uint32_t slipMs) {
    // A non-finite deceleration time means an immediate stop; HLS always stops at once with no
    // slip.
    if (!std::isfinite(decelerateSeconds)) decelerateSeconds = 0.0f;
    if (isHls()) {
        decelerateSeconds = 0.0f;
        slipMs = 0;
    }
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    shared->playIntent = false;
    shared->playing = false;
    slot->publish(pauseCommand{decelerateSeconds, static_cast<int32_t>(slipMs)});
}

void AdvancedAudioPlayer::togglePlay() {
    // Decided on playing, not playIntent, so a scratch that stopped playback makes this call play.
    if (shared->playing) {
        pause(0.0f, 0);
    } else {
        play();
    }
}

void AdvancedAudioPlayer::resync() {
    // When not playing there is nothing to resync, and only the offset is cleared, without a
    // command.
    if (!shared->playing) {
        shared->syncOffsetMs = 0.0;
        return;
    }
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    shared->syncOffsetMs = 0.0;
    slot->publish(playSyncedCommand{});
}

void AdvancedAudioPlayer::adoptDownloadedFile() {
    if (playerCommand* slot = shared->claimCommand()) slot->publish(adoptDownloadedFileCommand{});
}

// ---------------------------------------------------------------------------
// Position

void AdvancedAudioPlayer::publishSeekPosition(double ms) {
    // Written at once so that readers show the target before the engine has moved. Example: 30000
    // ms of 120000 ms gives 0.25; a zero duration gives 0.
    shared->displayPositionMs = ms;
    shared->positionMs = ms;
    const double duration = shared->trackInfo.durationMs;
    shared->positionFraction = duration == 0.0 ? 0.0f : saturatingFloat(ms / duration);
}

void AdvancedAudioPlayer::seekFraction(double fraction) {
    // Live sources cannot seek. The fraction is not clamped, so 0.5 of 200000 ms targets 100000 ms
    // and values outside 0..1 pass through.
    if (!std::isfinite(fraction) || shared->trackInfo.live) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    const double ms = shared->trackInfo.durationMs * fraction;
    slot->publish(jumpCommand{ms, false, false, false, false, false});
    publishSeekPosition(ms);
}

void AdvancedAudioPlayer::jumpToMs(double ms, bool stop, bool synchronised, bool ownQuantum,
                                   bool waitForQuantum) {
    if (!std::isfinite(ms) || shared->trackInfo.live) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    // Only a stopping jump clears playing; other jumps keep the current state.
    if (stop) shared->playing = false;
    slot->publish(jumpCommand{ms, stop, synchronised, ownQuantum, waitForQuantum, false});
    publishSeekPosition(ms);
}

void AdvancedAudioPlayer::precacheMs(double ms, uint8_t cachedPointId) {
    // Precaching is refused for HLS sources.
    if (!std::isfinite(ms) || isHls()) return;
    if (playerCommand* slot = shared->claimCommand()) slot->publish(precacheCommand{ms, cachedPointId});
}

// ---------------------------------------------------------------------------
// Loops

void AdvancedAudioPlayer::loopFromMs(double startMs, double lengthMs, bool jumpToStart,
                                     uint8_t cachedPointId, bool synchronised, uint32_t repetitions,
                                     bool ownQuantum, bool waitForQuantum) {
    if (isHls() || !std::isfinite(startMs) || !std::isfinite(lengthMs)) return;
    const double framesPerMs = shared->trackInfo.framesPerMs;
    // Both terms are truncated together, as one sum, then saturated.
    const int32_t endFrame = loopEndFrame(startMs * framesPerMs + lengthMs * framesPerMs, 1.0);
    // A zero or negative length is refused.
    if (endFrame <= framesFromMs(startMs, framesPerMs)) return;
    postLoopCommand(startMs, endFrame, jumpToStart, cachedPointId, synchronised, repetitions, ownQuantum,
                    waitForQuantum);
}

void AdvancedAudioPlayer::loopRangeMs(double startMs, double endMs, bool jumpToStart, uint8_t cachedPointId,
                                      bool synchronised, uint32_t repetitions, bool ownQuantum,
                                      bool waitForQuantum) {
    if (isHls() || !std::isfinite(startMs) || !std::isfinite(endMs)) return;
    const double durationMs = shared->trackInfo.durationMs;
    // The end is clamped to the duration first, so a range that starts at or past the end is
    // refused by the next check.
    if (endMs > durationMs) endMs = durationMs;
    // Written as a negated less-than so that start equal to end is refused too.
    if (!(startMs < endMs)) return;
    postLoopCommand(startMs, loopEndFrame(endMs, shared->trackInfo.framesPerMs), jumpToStart, cachedPointId,
                    synchronised, repetitions, ownQuantum, waitForQuantum);
}

void AdvancedAudioPlayer::leaveLoop(bool synchronised) {
    if (isHls()) return;
    // The INT32_MAX end marks a loop exit; postLoopCommand forces these start and point values for
    // an exit anyway.
    postLoopCommand(-1000.0 * shared->trackInfo.leadInSeconds, INT32_MAX, false, 255, synchronised, 0, false,
                    false);
}

void AdvancedAudioPlayer::postLoopCommand(double startMs, int32_t endFrame, bool jumpToStart,
                                          uint8_t cachedPointId, bool synchronised, uint32_t repetitions,
                                          bool ownQuantum, bool waitForQuantum) {
    if (!std::isfinite(startMs)) return;
    const playerTrackInfo& info = shared->trackInfo;
    bool looping;
    // Exit: the range becomes the whole track from the lead-in, with no jump.
    if (endFrame == INT32_MAX) {
        looping = false;
        startMs = -1000.0 * info.leadInSeconds;
        jumpToStart = false;
        cachedPointId = 255;
    } else {
        looping = true;
        const int32_t durationFrames = info.durationFrames;
        // Example: a 441000-frame track clamps an end of 500000 to 441000.
        if (endFrame > durationFrames) endFrame = durationFrames;
    }
    const int32_t startFrame = framesFromMs(startMs, info.framesPerMs);
    // A loop that would end at or before its start (one starting past the
    // track's end), or one too short to play, is refused.
    if (looping && static_cast<int64_t>(endFrame) - startFrame < playerEngine::kShortestLoopFrames) return;
    // Repeating the loop already set needs no new loop command: without jumpToStart only the flag
    // is updated, and with it the player jumps back to the start.
    const bool sameRange = shared->looping && startFrame == info.rangeStartFrame && endFrame == info.rangeEndFrame;
    if (sameRange && !jumpToStart) {
        shared->looping = looping;
        return;
    }
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    shared->looping = looping;
    if (sameRange) {
        slot->publish(jumpCommand{startMs, false, synchronised, ownQuantum, waitForQuantum, false});
    } else {
        slot->publish(loopCommand{startFrame, endFrame, static_cast<int32_t>(repetitions), cachedPointId,
                                  synchronised, jumpToStart, ownQuantum, waitForQuantum, false});
    }
}

bool AdvancedAudioPlayer::isLooping() const { return shared->looping; }

// Inclusive at both ends; the range frames are turned into ms with msPerFrame. HLS sources are
// never inside a range.
bool AdvancedAudioPlayer::msIsInsideRange(double ms) const {
    if (isHls()) return false;
    const playerTrackInfo& info = shared->trackInfo;
    const double msPerFrame = info.msPerFrame;
    return static_cast<double>(info.rangeStartFrame) * msPerFrame <= ms &&
           ms <= static_cast<double>(info.rangeEndFrame) * msPerFrame;
}

// ---------------------------------------------------------------------------
// Reverse, bend, scratch and jog

void AdvancedAudioPlayer::setBackwards(bool reverse, uint32_t slipMs) {
    if (isHls()) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    shared->reverse = reverse;
    // Slipping is on exactly when slipMs is not zero.
    shared->slipping = slipMs != 0;
    slot->publish(setBackwardsCommand{static_cast<int32_t>(slipMs), reverse});
}

void AdvancedAudioPlayer::nudgeRate(float amount, bool keepPitch, bool faster, uint32_t ms) {
    // Only the amount is checked; nudging works for HLS sources too.
    if (!std::isfinite(amount)) return;
    if (playerCommand* slot = shared->claimCommand())
        slot->publish(nudgeCommand{amount, static_cast<int32_t>(ms), keepPitch, faster});
}

void AdvancedAudioPlayer::endNudge() {
    if (playerCommand* slot = shared->claimCommand()) slot->publish(endNudgeCommand{});
}

void AdvancedAudioPlayer::beginScratch(uint32_t slipMs, bool stopPlayback) {
    if (isHls()) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    shared->scratching = true;
    if (stopPlayback) shared->playing = false;
    // A zero slipMs leaves slipping as it was instead of clearing it.
    if (slipMs != 0) shared->slipping = true;
    slot->publish(beginScratchCommand{static_cast<int32_t>(slipMs), stopPlayback});
}

void AdvancedAudioPlayer::scratchMove(double velocity, float smoothing) {
    if (!std::isfinite(velocity) || !std::isfinite(smoothing) || isHls()) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    // A non-zero velocity sets the direction from its sign and counts as playing; zero means the
    // platter is held still, and the last direction is kept.
    if (velocity != 0.0) {
        shared->reverse = velocity < 0.0;
        shared->playing = true;
    } else {
        shared->playing = false;
    }
    slot->publish(scratchMoveCommand{velocity, smoothing});
}

void AdvancedAudioPlayer::finishScratch(bool restorePlay) {
    if (isHls()) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    shared->scratching = false;
    shared->slipping = false;
    // Playback goes back to what the caller last asked for with play or pause, and forward.
    if (restorePlay) {
        shared->playing = static_cast<bool>(shared->playIntent);
        shared->reverse = false;
    }
    slot->publish(finishScratchCommand{restorePlay});
}

void AdvancedAudioPlayer::touchPlatter(int32_t ticksPerTurn, int32_t mode, int32_t slipMs) {
    if (isHls()) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    // Only mode 0 changes the local flags; every mode is forwarded to the engine.
    if (mode == 0) {
        shared->scratching = true;
        shared->playing = false;
        if (slipMs != 0) shared->slipping = true;
    }
    slot->publish(touchPlatterCommand{ticksPerTurn, slipMs, mode});
}

void AdvancedAudioPlayer::turnPlatter(int32_t ticks, bool keepPitch, float bendAmount, uint32_t bendMs,
                                      bool parameterMode) {
    if (!std::isfinite(bendAmount) || isHls()) return;
    if (playerCommand* slot = shared->claimCommand())
        slot->publish(turnPlatterCommand{bendAmount, static_cast<int32_t>(bendMs), ticks, keepPitch, parameterMode});
}

void AdvancedAudioPlayer::releasePlatter(float release, bool synchronisedRestart) {
    if (!std::isfinite(release) || isHls()) return;
    playerCommand* slot = shared->claimCommand();
    if (!slot) return;
    // The flags are restored only after a scratch; otherwise the release is only forwarded.
    if (shared->scratching) {
        shared->reverse = false;
        shared->scratching = false;
        shared->playing = static_cast<bool>(shared->playIntent);
    }
    slot->publish(releasePlatterCommand{release, synchronisedRestart});
}

// ---------------------------------------------------------------------------
// Rendering

bool AdvancedAudioPlayer::renderStereo(float* output, bool mix, uint32_t frames, float volume) {
    // Fewer than 64 frames is refused without touching the output. The follow values are passed on
    // each call.
    if (!output || frames < 64) return false;
    float* const outputs[1] = {output};
    const float volumes[1] = {volume};
    return shared->engine->process(outputs, mix, frames, volumes, followBpm, followMsSinceBeat, false,
                                   followPhase, followQuantum);
}

bool AdvancedAudioPlayer::renderStems(float* const outputs[4], bool mix, uint32_t frames,
                                      const float volumes[4]) {
    // All four stem buffers must be present.
    if (!outputs || !volumes || frames < 64) return false;
    for (int stem = 0; stem < 4; ++stem) {
        if (!outputs[stem]) return false;
    }
    return shared->engine->process(outputs, mix, frames, volumes, followBpm, followMsSinceBeat, true,
                                   followPhase, followQuantum);
}

void AdvancedAudioPlayer::masterStems(float* input, float* output, uint32_t frames, float volume) {
    // Only the pointers are checked; frames goes to the engine unchanged.
    if (!input || !output) return;
    shared->engine->masterStems(input, output, frames, volume);
}

// ---------------------------------------------------------------------------
// Published values

playerEvent AdvancedAudioPlayer::pollEvent() {
    // Returns each newest event once. Only the latest value is held, so if two events arrive
    // between polls only the second is seen. The compare-exchange gives the event to one of
    // several racing pollers; the others see it returned and get none.
    const int32_t latest = shared->trackInfo.latestEvent.load(std::memory_order_acquire);
    int32_t returned = shared->lastEventReturned.load(std::memory_order_relaxed);
    while (returned != latest) {
        if (shared->lastEventReturned.compare_exchange_weak(returned, latest, std::memory_order_relaxed))
            return static_cast<playerEvent>(latest);
    }
    return playerEvent::none;
}

// Reports end of file once and clears it.
bool AdvancedAudioPlayer::takeEndOfFile() { return shared->endOfFile.exchange(false, std::memory_order_relaxed); }
bool AdvancedAudioPlayer::isBuffering() const { return shared->trackInfo.buffering; }
bool AdvancedAudioPlayer::isReading() const { return shared->engine->isReading(); }
int32_t AdvancedAudioPlayer::lastErrorCode() const { return shared->trackInfo.errorCode; }

// The order decides: failure wins over everything; no event since the last reset means idle; a
// loaded, stopped track is ended or paused.
playerState AdvancedAudioPlayer::state() const {
    const playerTrackInfo& t = shared->trackInfo;
    if (t.failed) return playerState::failed;
    if (t.event() == playerEvent::none) return playerState::idle;
    if (!t.loaded) return playerState::loading;
    if (shared->playing) return playerState::playing;
    return t.ended ? playerState::ended : playerState::paused;
}

int32_t AdvancedAudioPlayer::failureCode() const {
    // 0 unless the track has failed.
    return shared->trackInfo.failed ? int32_t(shared->trackInfo.failureCode) : 0;
}

bool AdvancedAudioPlayer::isStarving() const { return shared->trackInfo.starving; }
double AdvancedAudioPlayer::starvedMs() const { return shared->trackInfo.starvedMs; }

const char* AdvancedAudioPlayer::failureCause() const {
    const char* cause = shared->trackInfo.failureCause.load(std::memory_order_acquire);
    // Never null: "" unless a cause exists and the track has failed.
    return cause != nullptr && failureCode() != 0 ? cause : "";
}

const char* playerStateName(playerState state) {
    switch (state) {
        case playerState::idle: return "idle";
        case playerState::loading: return "loading";
        case playerState::playing: return "playing";
        case playerState::paused: return "paused";
        case playerState::ended: return "ended";
        case playerState::failed: return "failed";
    }
    // Values outside the enum fall back to "idle".
    return "idle";
}
const char* AdvancedAudioPlayer::downloadedFilePath() const {
    return shared->trackInfo.downloadedFilePath.load(std::memory_order_acquire);
}
double AdvancedAudioPlayer::leadingSilenceMs() const { return shared->trackInfo.leadingSilenceMs; }
double AdvancedAudioPlayer::soundEndMs() const { return shared->trackInfo.soundEndMs; }
// positionMs is the value publishSeekPosition writes at once; renderedPositionMs is what trackInfo
// publishes.
double AdvancedAudioPlayer::positionMs() const { return shared->positionMs; }
double AdvancedAudioPlayer::renderedPositionMs() const { return shared->trackInfo.positionMs; }
uint32_t AdvancedAudioPlayer::positionSeconds() const { return saturatingUInt32(positionMs() * 0.001); }
double AdvancedAudioPlayer::displayPositionMs() const { return shared->displayPositionMs; }
float AdvancedAudioPlayer::positionFraction() const { return shared->positionFraction; }
double AdvancedAudioPlayer::durationMs() const { return shared->trackInfo.durationMs; }

uint32_t AdvancedAudioPlayer::durationSeconds() const {
    const double ms = durationMs();
    // A negative duration gives 0xFFFFFFFF. Otherwise whole seconds are rounded down: 125999 ms
    // gives 125.
    if (ms < 0.0) return 0xFFFFFFFFu;
    return saturatingUInt32(std::floor(ms * 0.001));
}

bool AdvancedAudioPlayer::isPlaybackOn() const { return shared->playing; }
bool AdvancedAudioPlayer::isStems() const { return shared->trackInfo.stems; }

const char* AdvancedAudioPlayer::stemName(uint8_t index) const {
    // Indexes above 3 give nullptr.
    return index > 3 ? nullptr : shared->trackInfo.stemNames[index];
}

const char* AdvancedAudioPlayer::stemColor(uint8_t index) const {
    return index > 3 ? nullptr : shared->trackInfo.stemColors[index];
}

float AdvancedAudioPlayer::bufferedStart() const { return shared->trackInfo.bufferedStart; }
float AdvancedAudioPlayer::bufferedEnd() const { return shared->trackInfo.bufferedEnd; }
int32_t AdvancedAudioPlayer::downloadRate() const { return shared->trackInfo.downloadRate; }
// The track's BPM scaled by playbackSpeed.
double AdvancedAudioPlayer::effectiveBpm() const { return trackBpm * playbackSpeed; }
double AdvancedAudioPlayer::msSinceBeat() const { return shared->trackInfo.msSinceBeat; }
float AdvancedAudioPlayer::currentBeatInBar() const { return shared->trackInfo.beatInBar; }
double AdvancedAudioPlayer::quantumPhase() const { return shared->trackInfo.quantumPhase; }
double AdvancedAudioPlayer::currentQuantumBeats() const { return shared->trackInfo.quantumBeats; }

double AdvancedAudioPlayer::msToPendingStart() const {
    const double syncedStart = shared->trackInfo.msToSyncedStart;
    // A pending synced start takes precedence over a deferred command; neither pending gives 0.
    if (syncedStart > 0.0) return syncedStart;
    const double deferred = shared->trackInfo.msToDeferredCommand;
    return deferred > 0.0 ? deferred : 0.0;
}

double AdvancedAudioPlayer::syncOffsetMs() const { return shared->syncOffsetMs; }
float AdvancedAudioPlayer::bendRatio() const { return shared->trackInfo.bendRatio; }
bool AdvancedAudioPlayer::isReverse() const { return shared->reverse; }
bool AdvancedAudioPlayer::isSlipping() const { return shared->slipping; }
bool AdvancedAudioPlayer::isScratching() const { return shared->scratching; }
double AdvancedAudioPlayer::jogMs() const { return shared->trackInfo.jogMs; }

// ---------------------------------------------------------------------------
// Beat calculations

double AdvancedAudioPlayer::phaseDistanceMs(double phase, double quantum) const {
    const double bpm = trackBpm;
    // 60000 / bpm is one beat in ms (500 at 120 BPM). Bad BPM, a failed helper or a non-finite
    // result all give 0.
    if (!(bpm > 0.0) || !std::isfinite(bpm)) return 0.0;
    double difference = 0.0;
    double quantumLengthMs = 0.0;
    if (!syncPhaseDifference(quantumBeats, shared->trackInfo, 0.0, 60000.0 / bpm, quantum, phase, difference,
                             quantumLengthMs, false))
        return 0.0;
    return std::isfinite(difference) ? difference : 0.0;
}

double AdvancedAudioPlayer::nearestBeatMs(double ms, uint8_t beatNumber) const {
    const double bpm = trackBpm;
    // Below 10 BPM, or with non-finite input, ms comes back unchanged. A grid start below -1 or
    // non-finite counts as 0.
    if (!(bpm >= 10.0) || !std::isfinite(bpm) || !std::isfinite(ms)) return ms;
    double grid = beatgridStartMs;
    if (!(grid >= -1.0) || !std::isfinite(grid)) grid = 0.0;
    const double beat = 60000.0 / bpm;
    // Any beat: the beat at or before ms and the next beat compete. Example: 120 BPM, grid 0, ms
    // 1240 gives 1000 against 1500, so 1000; ms 1250 is a tie, so 1500.
    if (beatNumber == 0 || beatNumber > 4) {
        const double before = grid + beat * std::floor((ms - grid) / beat);
        return raiseByWholeSteps(nearer(ms, before, before + beat), beat);
    }
    const double bar = 240000.0 / bpm;
    // e is the wanted beat within the bar that holds ms. Example: 120 BPM (2000 ms bar), beat 2,
    // ms 2900 gives 2000 + 500 = 2500, which is nearer than 4500.
    const double e = grid + std::floor((ms - grid) / bar) * bar + (beatNumber - 1) * beat;
    double result;
    if (ms < e) {
        // When the previous bar's beat would fall before the grid, e is used: ms 200 with beat 2
        // gives e = 500, and e - bar = -1500, so 500.
        result = e - bar < grid ? e : nearer(ms, e - bar, e);
    } else {
        result = nearer(ms, e, e + bar);
    }
    // A grid start as low as -1 can give a negative result, which is moved up by whole bars.
    return raiseByWholeSteps(result, bar);
}

uint8_t AdvancedAudioPlayer::beatInBar(double ms) const {
    const double bpm = trackBpm;
    if (!(bpm >= 10.0) || !std::isfinite(bpm) || !std::isfinite(ms)) return 0;
    double grid = beatgridStartMs;
    if (!(grid >= -1.0) || !std::isfinite(grid)) grid = 0.0;
    // Whole beats since the grid start; negative before the grid.
    const double n = std::floor((ms - grid) / (60000.0 / bpm));
    if (!std::isfinite(n)) return 0;
    double beat = std::fmod(n, 4.0);
    // fmod keeps the sign, so negatives wrap. Example: 120 BPM, ms -600 gives n = -2, so beat 2
    // and a result of 3; ms 1600 gives n = 3 and a result of 4.
    if (beat < 0.0) beat += 4.0;
    return static_cast<uint8_t>(beat + 1.0);
}

}  // namespace Quarrytone
