// Streaming reads: the Read provider's results join the main list, the next
// request keeps a window of source frames around the play position, and the
// read sizes follow the source's rate and length.

#include <algorithm>
#include <cmath>

#include "kit/player/AdvancedAudioPlayer.h"
#include "kit/player/pcmProvider.h"
#include "kit/player/playerEngine.h"
#include "kit/player/playerSharedState.h"
#include "kit/timestretch/rateResampler.h"

namespace Quarrytone {

void playerEngine::takeReadResult() {
    if (pair == nullptr) return;
    pcmProvider* provider = pair->readProvider;
    if (!provider->poll()) return;
    const pcmReadResult& result = provider->result;

    if (result.downloadedPath != nullptr && !downloadedPathTaken) {
        // The provider's path dies with the next open; the getters read a copy.
        downloadedPathTaken = true;
        info->publishDownloadedFilePath(result.downloadedPath);
    }
    info->bufferedStart = result.bufferedStart;
    info->bufferedEnd = result.bufferedEnd;
    bufferedEnd = result.bufferedEnd;
    info->downloadRate = result.downloadRate;
    info->buffering = result.buffering != 0;
    if (result.durationChanged != 0) setDuration(result.durationFrames, result.durationMs);
    if (result.error != 0) info->publishFailure(playerEvent::readError, result.errorCode, result.failureCause);
    // A read that asked for frames and found neither frames, nor a wait for
    // them, nor a failure met the source's end.
    if (provider->readRequest.frames > 0) {
        sourceExhausted = result.dataReady == 0 && result.buffering == 0 && result.error == 0 && result.stalled == 0;
    }

    BufferSlice slice;
    if (usableSlice(result, slice)) {
        if (mainList.lengthFrames() == 0) {
            mainList.append(slice);
            // The first read after a (re)start is kept as a cached point too.
            const int32_t slot = pickCachedSlot(255);
            fillSlot(slot, 255, nullptr);
            slotLists[slot]->append(slice);
        } else if (reverse) {
            const int64_t before = static_cast<int64_t>(mainList.startPosition()) - slice.sourcePosition;
            if (before > 0 && slice.endFrame >= before) {
                slice.endFrame = static_cast<int32_t>(before);
                mainList.prepend(slice);
            }
        } else {
            const int32_t listEnd = mainList.endPosition();
            const int64_t overlap = static_cast<int64_t>(listEnd) - slice.sourcePosition;
            if (overlap >= 0 && overlap < slice.endFrame) {
                slice.startFrame = static_cast<int32_t>(overlap);
                slice.sourcePosition = listEnd;
                mainList.append(slice);
            }
        }
    }
    if (result.stalled != 0) {
        info->publishFailure(playerEvent::readError, result.errorCode, result.failureCause);
        mainList.clear();
    }
    provider->release();
}

// The result's slice as a list may hold it. A slice that does not start at its
// buffers' first frame, or holds nothing, is not one a provider may deliver: it
// is released with the result. No frame lies beyond INT_MAX, so that the
// lists' positions stay int32.
bool playerEngine::usableSlice(const pcmReadResult& result, BufferSlice& slice) {
    slice = result.slice;
    if (result.dataReady == 0 || slice.buffers[0] == nullptr || slice.startFrame != 0 || slice.endFrame <= 0) return false;
    const int64_t room = static_cast<int64_t>(INT_MAX) - slice.sourcePosition;
    if (slice.endFrame > room) slice.endFrame = static_cast<int32_t>(std::max<int64_t>(room, 0));
    return slice.endFrame > 0;
}

void playerEngine::issueReadRequest() {
    if (pair == nullptr) return;
    pcmProvider* provider = pair->readProvider;
    if (!provider->request()) return;

    const int64_t listStart = mainList.startPosition();
    const int64_t listEnd = mainList.endPosition();
    const int64_t position = positionFrame;
    const int64_t half = readSize / 2;
    const int64_t duration = durationFrames;
    bool cleared = false;
    if (position < listStart || position > listEnd) {
        info->buffering = true;
        mainList.clear();
        cleared = true;
        // Reading starts over around the position, as after a jump.
        primed = false;
    }

    int64_t start = 0;
    int64_t length = 0;
    if (reverse) {
        start = position - half;
        length = cleared ? readSize : listStart + half - position;
    } else if (cleared) {
        length = readSize;
        start = isHls ? position : position - length / 2;
    } else {
        start = std::min(listEnd, duration);
        length = std::min(position + half, duration) - start;
    }

    bool refreshOnly = false;
    if (length < 1) {
        refreshOnly = true;
    } else if (length < minimumRead) {
        bool relaxed;
        if (reverse) {
            relaxed = (cleared ? 0 : listStart < position ? position - listStart : 0) > minimumRead ||
                      start > minimumRead;
        } else {
            relaxed = (cleared ? 0 : listEnd - position) > minimumRead || duration - start > minimumRead;
        }
        refreshOnly = relaxed;
    }
    if (refreshOnly) {
        if (bufferedEnd == 1.0f) {
            // The whole source is here: nothing to read or refresh.
            provider->cancel();
            return;
        }
        length = 0;
        start = INT_MAX;
    }

    if (start != INT_MAX) {
        const int64_t at = provider->result.positionFrames;
        if (start < at) {
            length += chunkFrames;
        } else if (start < at + chunkFrames) {
            start = INT_MAX;  // read on from where the provider is
        } else {
            length += chunkFrames;
        }
    }

    pcmReadRequest& request = provider->readRequest;
    request.seekFrame = start == INT_MAX ? INT_MAX : clampToInt32(start);
    request.frames = clampToInt32(std::max<int64_t>(length, 0));
    request.hlsAutoSwitch = player->hlsAutoSwitch ? 1 : 0;
    request.hlsFailureLimit = player->hlsFailureLimit;
    request.hlsPrefetchSeconds = player->hlsPrefetchSeconds;
    request.reopenDecoders = reopenPending[0] ? 1 : 0;
    request.waitFrames = framesToWaitFor(cleared ? 0 : reverse ? position - listStart : listEnd - position,
                                         request.frames);
    reopenPending[0] = false;
    provider->commit();
}

// A read waits in its worker for data still arriving when the frames held
// beyond the position (`held`) are fewer than a step of this size takes plus
// the smallest read: it then comes back with at least that many. So the step
// after a finished read never lacks frames that were merely late, and a host
// that renders only while no read is in hand (isReading) plays a download or
// a stream as it plays a local file. Inline providers run on this thread and
// never wait.
int32_t playerEngine::framesToWaitFor(int64_t held, int32_t length) const {
    if (inlineProviders || length <= 0) return 0;
    const double perOutputFrame = std::fabs(static_cast<double>(resamplers[0]->ratio)) * stretchRate;
    const int64_t step = static_cast<int64_t>(std::ceil(static_cast<double>(frames) * std::min(perOutputFrame, 64.0))) + 2;
    const int64_t wanted = step + minimumRead;
    if (held >= wanted) return 0;
    return clampToInt32(std::min<int64_t>(wanted - std::max<int64_t>(held, 0), length));
}

// After production: keep the window of frames around the position.
void playerEngine::trimMainList() {
    if (mainList.lengthFrames() == 0) return;
    const int64_t half = readSize / 2;
    if (reverse) {
        if (mainList.startPosition() > 0) {
            const int64_t keepTo = std::min<int64_t>(static_cast<int64_t>(positionFrame) + half, durationFrames);
            const int64_t excess = static_cast<int64_t>(mainList.endPosition()) - keepTo;
            if (excess > 0) mainList.dropBack(clampToInt32(excess));
        }
    } else if (mainList.endPosition() < durationFrames) {
        const int64_t keepFrom = static_cast<int64_t>(positionFrame) - half;
        const int64_t excess = keepFrom - mainList.startPosition();
        if (excess > 0) mainList.dropFront(clampToInt32(excess));
    }
}

void playerEngine::setDuration(int32_t newFrames, double newMs) {
    // 1. Duration. A live stream's is unbounded until its playlist ends it;
    // then it is the frames the stream delivered, and it ends there.
    if (live && (newFrames < 0 || newFrames == INT_MAX)) {
        newFrames = INT_MAX;
        newMs = -1.0;
    }
    const int32_t previousFrames = durationFrames;
    durationFrames = newFrames;
    durationMs = newMs;
    info->durationFrames = newFrames;
    info->durationMs = newMs;
    inverseDuration = !live && newMs > 0.0 && std::isfinite(newMs) ? 1.0 / newMs : 0.0;
    const double fraction = publishedPositionMs * inverseDuration;
    if (std::isfinite(fraction)) shared->positionFraction = static_cast<float>(fraction);

    // 2. Read sizes.
    const int64_t rate = sourceRate;
    const int64_t buffer = rate < 2048 ? 4096 : rate * (isHls ? 2 : static_cast<int64_t>(bufferSeconds));
    const int64_t whole = std::max<int64_t>(std::max<int64_t>(newFrames, rate / 8), 64);
    const int64_t quarter = whole / 4;
    minimumSlipRead = clampToInt32(std::min(quarter, rate / 4));
    minimumRead = clampToInt32(std::min({quarter, buffer / 4, rate / 8}));
    jumpReadyFrames = clampToInt32(std::min(quarter, rate / 2));
    readSize = clampToInt32(std::min({whole, buffer, static_cast<int64_t>(kMaxReadSize)}));

    // 3. The range end follows the duration, unless a loop set it.
    if (newFrames < rangeEnd) {
        setRange(rangeStart, newFrames);
    } else if (rangeEnd == previousFrames && !looping && !shared->looping) {
        setRange(rangeStart, newFrames);
    }
}

}  // namespace Quarrytone
