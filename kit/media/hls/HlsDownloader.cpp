// The "HLS downloader" thread of an HlsReader: live reloads, the choice of the
// next segment, keys, segment downloads (the segment steps themselves are in
// HlsSegmentIndex.cpp), the bandwidth estimate and the end of the reader.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <mbedtls/platform_util.h>

#include "kit/foundation/KitGlobals.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/media/hls/HlsReaderState.h"
#include "kit/media/hls/HlsSegmentIndex.h"
#include "kit/media/network/WebRequest.h"
#include "kit/media/network/httpParse.h"

namespace Quarrytone {

namespace {

// Segment requests follow this many redirects.
constexpr uint32_t kSegmentRedirectLimit = 60;
// Above this, one download replaces the estimate instead of joining it.
constexpr int64_t kReplacingSampleBytes = 0xA00000;
// Paced retries of a failing segment or key (HlsRetry): the first delay, the
// longest, the window in target durations and at most, and the attempts made
// before the window may end them (a slow machine or a slow answer never makes
// one failure final).
constexpr uint64_t kRetryFirstDelayMs = 100;
constexpr uint64_t kRetryLongestDelayMs = 1000;
constexpr double kRetryWindowTargets = 3.0;
constexpr uint64_t kRetryLongestWindowMs = 30000;
constexpr int32_t kRetryLeastAttempts = 3;

WebRequest* requestFor(HlsReaderState& s, const char* url) {
    return s.requestTemplate != nullptr ? s.requestTemplate->cloneWithUrl(url) : new (std::nothrow) WebRequest(url);
}

// ---------------------------------------------------------------- keys

const HlsKey* findKey(const HlsReaderState& s, const char* uri) {
    for (const HlsKey* k = s.keys; k != nullptr; k = k->next)
        if (std::strcmp(k->uri, uri) == 0) return k;
    return nullptr;
}

void dropKey(HlsReaderState& s, const char* uri) {
    for (HlsKey** link = &s.keys; *link != nullptr; link = &(*link)->next) {
        if (std::strcmp((*link)->uri, uri) != 0) continue;
        HlsKey* gone = *link;
        *link = gone->next;
        mbedtls_platform_zeroize(gone->key, sizeof gone->key);
        std::free(gone->uri);
        delete gone;
        return;
    }
}

// The key for `uri`: from the table, else fetched into memory (its first 16
// bytes) and kept. Null when it cannot be had.
const HlsKey* keyFor(HlsReaderState& s, const char* uri) {
    if (const HlsKey* known = findKey(s, uri)) return known;
    WebRequest* request = requestFor(s, uri);
    if (request == nullptr) return nullptr;
    WebReply* reply = request->transfer(nullptr, nullptr, nullptr, false, nullptr);
    delete request;
    HlsKey* key = nullptr;
    if (reply != nullptr && reply->status == 200 && reply->bodySize >= 16 && reply->body != nullptr) {
        key = new (std::nothrow) HlsKey;
        if (key != nullptr && (key->uri = strdup(uri)) != nullptr) {
            std::memcpy(key->key, reply->body, sizeof key->key);
            key->next = s.keys;
            s.keys = key;
        } else {
            delete key;
            key = nullptr;
        }
    } else if (reply == nullptr || reply->status != 200) {
        hlsNoteFailure(s, "key", uri, reply != nullptr ? reply->status : uint32_t(WebStatusOutOfMemory),
                       reply != nullptr ? reply->failure : nullptr);
    } else {
        hlsNoteFailure(s, "key", uri, 0, "shorter than 16 bytes");
    }
    if (reply != nullptr && reply->body != nullptr) mbedtls_platform_zeroize(reply->body, reply->bodySize);
    delete reply;
    return key;
}

// ---------------------------------------------------------------- paced retries

uint64_t retryDelayMs(int32_t attempts) {
    uint64_t delay = kRetryFirstDelayMs;
    for (int32_t i = 1; i < attempts && delay < kRetryLongestDelayMs; ++i) delay *= 2;
    return std::min(delay, kRetryLongestDelayMs);
}

// The retry window of a segment of `list`: three target durations (the
// segment's own duration when the playlist gives none), 30 s at most.
uint64_t retryWindowMs(const HlsPlaylist& list, const HlsSegment& segment) {
    const double target = list.targetDuration > 0 ? list.targetDuration : segment.duration;
    const double ms = target * kRetryWindowTargets * 1000.0;
    return ms > 0 && ms < double(kRetryLongestWindowMs) ? uint64_t(ms) : kRetryLongestWindowMs;
}

// Whether `r` is the retry record of `uri`.
bool retryIsFor(const HlsRetry& r, const char* uri) {
    return r.uri != nullptr && std::strcmp(r.uri, uri) == 0;
}

// The retry record of a failed request of `uri`: the next retry's time, and the
// end of the stream once the URI has failed for its window.
void noteRetry(HlsReaderState& s, const char* uri, uint64_t windowMs) {
    HlsRetry& r = s.retry;
    const uint64_t now = s.clockMs();
    if (!retryIsFor(r, uri)) {
        char* copy = strdup(uri);
        if (copy == nullptr) {
            // Without a record the retries cannot be paced: end here.
            s.retriesExhausted.store(true);
            return;
        }
        std::free(r.uri);
        r.uri = copy;
        r.attempts = 0;
    }
    ScopedCriticalSection lock(s.playlistLock);
    if (r.attempts == 0 || r.epoch != s.failureEpoch) {
        // A new failing URI, or one a seek gave a fresh start: the pacing
        // (dueMs) carries on, the window starts again.
        r.attempts = 0;
        r.firstFailureMs = now;
        r.epoch = s.failureEpoch;
    }
    ++r.attempts;
    r.dueMs = now + retryDelayMs(r.attempts);
    if (r.attempts >= kRetryLeastAttempts && now - r.firstFailureMs >= windowMs) s.retriesExhausted.store(true);
}

// A counted failure, of a request of `uri` when one was made (null: nothing was
// requested). The count goes up last, when the retry is settled.
void countFailure(HlsReaderState& s, const char* uri = nullptr, uint64_t windowMs = 0) {
    if (uri != nullptr) noteRetry(s, uri, windowMs);
    s.failures.fetch_add(1);
}

// The URI answered: it is no longer failing.
void clearRetry(HlsReaderState& s, const char* uri) {
    if (s.retry.uri == nullptr || (uri != nullptr && !retryIsFor(s.retry, uri))) return;
    std::free(s.retry.uri);
    s.retry = HlsRetry{};
}

// How long until `uri` may be requested again (0: now).
uint64_t retryWaitMs(const HlsReaderState& s, const char* uri) {
    if (uri == nullptr || !retryIsFor(s.retry, uri)) return 0;
    const uint64_t now = s.clockMs();
    return s.retry.dueMs > now ? s.retry.dueMs - now : 0;
}

// ---------------------------------------------------------------- reloads

// Seconds between reloads of a live playlist: its target duration, else its
// last segment's duration; at least one second.
double reloadInterval(const HlsPlaylist& list) {
    double seconds = list.targetDuration;
    if (!(seconds > 0) && list.segmentCount > 0) seconds = list.segments[list.segmentCount - 1].duration;
    return seconds > 1.0 ? seconds : 1.0;
}

// Runs a due reload. True when a reload ran (the pass is over); otherwise
// *waitMs is how long until a pending reload is due (-1: none pending).
bool reload(HlsReaderState& s, int64_t* waitMs) {
    char* url = nullptr;
    HlsPlaylist* target = nullptr;
    {
        ScopedCriticalSection lock(s.playlistLock);
        target = s.reloadTarget;
        if (target != nullptr && target->endList) target = s.reloadTarget = nullptr;  // finished: no more reloads
        if (target == nullptr) return false;
        const uint64_t now = s.clockMs();
        double interval = reloadInterval(*target) * 1000.0;
        if (s.lastReloadAddedNothing) interval /= 2;
        const uint64_t due = s.lastReloadStartMs + uint64_t(interval);
        if (!s.reloadImmediate && now < due) {
            *waitMs = int64_t(due - now);
            return false;
        }
        s.reloadImmediate = false;
        s.lastReloadStartMs = now;
        url = strdup(target->url);
        if (url == nullptr) return false;
    }

    WebRequest* request = requestFor(s, url);
    WebReply* reply = request != nullptr ? request->transfer(nullptr, nullptr, nullptr, false, nullptr) : nullptr;
    delete request;
    HlsPlaylist* newer = nullptr;
    const uint32_t status = reply != nullptr ? reply->status : uint32_t(WebStatusOutOfMemory);
    if (status == 200) {
        const char* base = reply->finalUrl != nullptr ? reply->finalUrl : url;
        newer = HlsPlaylist::parse(base, reinterpret_cast<const char*>(reply->body), reply->bodySize);
    }
    if (newer == nullptr)
        hlsNoteFailure(s, "playlist", url, status == 200 ? 0 : status,
                       status == 200 ? "the answer is not a playlist" : reply != nullptr ? reply->failure : nullptr);
    delete reply;
    std::free(url);

    if (newer == nullptr) {
        // A failed reload stays pending; a live stream answers -1 while its
        // server refuses it or sends something else than a playlist.
        ScopedCriticalSection lock(s.playlistLock);
        s.lastReloadAddedNothing = false;
        if (s.isLive && (status >= 400 || status == 200)) s.reloadFailed.store(true);
        return true;
    }
    s.reloadFailed.store(false);
    {
        ScopedCriticalSection lock(s.playlistLock);
        const int64_t lastBefore =
            target->segmentCount > 0 ? target->segments[target->segmentCount - 1].mediaSequence : INT64_MIN;
        bool restarted = false;
        target->merge(*newer, &s.retired, &restarted);
        const int64_t lastAfter =
            target->segmentCount > 0 ? target->segments[target->segmentCount - 1].mediaSequence : INT64_MIN;
        s.lastReloadAddedNothing = !restarted && lastAfter == lastBefore;
        if (s.reloadTarget == target) s.reloadTarget = nullptr;
        if (target == s.current && s.isLive) {
            // A restarted stream plays from its live start; otherwise the
            // segment to play next is found again by its number.
            if (restarted) s.liveStartPending = true;
            const int index = target->indexOfSequence(s.nextSequence);
            if (index >= 0) s.segmentIndex = index;
        }
        if (target == s.current) hlsUpdateBufferedRange(s);
    }
    delete newer;
    return true;
}

// ---------------------------------------------------------------- segments

// Frees the retired records that the decode side no longer uses.
void freeRetired(HlsReaderState& s) {
    ScopedCriticalSection lock(s.playlistLock);
    for (int i = s.retired.count - 1; i >= 0; --i) {
        const HlsSegment& record = s.retired.items[i];
        if (record.frameOffsets == nullptr || record.frameOffsets != s.preparedTable) s.retired.releaseAt(i);
    }
}

// Picks the next segment to fetch into `job`. False when there is none,
// failures are at the limit or the stream gave up on a URI, or the segment's
// next request (its key's or its own) waits for its retry: then *waitMs is how
// long.
bool chooseSegment(HlsReaderState& s, HlsSegmentJob& job, int64_t* waitMs) {
    if (s.failures.load() >= s.failureLimit.load(std::memory_order_relaxed) || s.retriesExhausted.load())
        return false;
    ScopedCriticalSection lock(s.playlistLock);
    HlsPlaylist& list = *s.current;
    const int32_t prefetch = s.prefetchSeconds.load(std::memory_order_relaxed);
    const int64_t ahead = prefetch > 1 ? prefetch : 1;
    int chosen = -1;
    if (s.isLive) {
        // From the segment to play next on, however far.
        if (s.liveStartPending || (list.segmentCount > 0 && s.nextSequence < list.segments[0].mediaSequence))
            hlsApplyLiveStart(s);
        if (s.liveStartPending) return false;
        const int from = list.indexOfSequence(s.nextSequence);
        for (int i = from < 0 ? list.segmentCount : from; i < list.segmentCount; ++i) {
            if (list.segments[i].localPath == nullptr && !list.segments[i].expired) {
                chosen = i;
                break;
            }
        }
    } else {
        // Where each segment starts in the audio: after the last one prepared,
        // its real end (its frames) plus the listed lengths of the segments
        // between; before, the listed times. Segments listed longer than their
        // audio would otherwise stay beyond the window while the position
        // runs out of audio before them.
        const double limit = double(s.position.load() / 48000 + ahead);
        const int known = s.playedIndex >= 0 && s.playedIndex < list.segmentCount ? s.playedIndex : -1;
        const double knownEnd = double(s.playedEnd.load()) / 48000.0;
        for (int i = std::max(s.downloadStart, 0); i < list.segmentCount; ++i) {
            const double start =
                known >= 0 && i > known ? knownEnd + (list.segments[i].start - list.segments[known].end)
                                        : list.segments[i].start;
            if (start > limit) {
                if (i <= known) continue;  // behind the audio already prepared
                break;
            }
            if (list.segments[i].localPath == nullptr && !list.segments[i].expired) {
                chosen = i;
                break;
            }
        }
        if (chosen < 0 && ahead == 86401) {
            for (int i = 0; i < list.segmentCount && chosen < 0; ++i)
                if (list.segments[i].localPath == nullptr) chosen = i;
        }
    }
    if (chosen < 0) return false;
    const HlsSegment& segment = list.segments[chosen];
    if (!segment.refused) {
        const char* next = segment.keyUri != nullptr && findKey(s, segment.keyUri) == nullptr ? segment.keyUri
                                                                                              : segment.uri;
        const uint64_t wait = retryWaitMs(s, next);
        if (wait > 0) {
            *waitMs = int64_t(wait);
            return false;
        }
    }
    job.playlist = s.current;
    job.retryWindowMs = retryWindowMs(list, segment);
    job.mediaSequence = segment.mediaSequence;
    job.refused = segment.refused;
    job.byteOffset = segment.byteOffset;
    job.byteLength = segment.byteLength;
    job.generation = s.generation.load();
    if ((segment.uri != nullptr && (job.uri = strdup(segment.uri)) == nullptr) ||
        (segment.keyUri != nullptr && (job.keyUri = strdup(segment.keyUri)) == nullptr) ||
        (segment.iv != nullptr && (job.iv = strdup(segment.iv)) == nullptr))
        job.refused = true;  // out of memory: counted like a failure
    if (job.uri == nullptr) job.refused = true;
    return true;
}

struct ProgressContext {
    HlsReaderState* state;
    uint32_t generation;
};

// "bytes A-B/..." of a Content-Range value: A and B.
bool parseContentRange(const char* value, int64_t* first, int64_t* last) {
    if (value == nullptr) return false;
    while (*value == ' ' || *value == '\t') ++value;
    if (!startsWithNoCase(value, "bytes")) return false;
    value += 5;
    while (*value == ' ') ++value;
    char* end = nullptr;
    const long long a = std::strtoll(value, &end, 10);
    if (end == value || *end != '-') return false;
    value = end + 1;
    const long long b = std::strtoll(value, &end, 10);
    if (end == value || a < 0 || b < a) return false;
    *first = a;
    *last = b;
    return true;
}

// The downloaded file of a segment, as the kit's own file holding exactly the
// segment's bytes; null when the answer does not fit the request (the reply's
// own file is deleted then).
char* segmentFile(HlsReaderState& s, const HlsSegmentJob& job, WebReply& reply) {
    if (reply.filePath == nullptr) return nullptr;
    if (!reply.fileOwned) {
        // A local file (a file:// segment of a local playlist): never the kit's
        // to change or delete; its range is copied into the temporary folder.
        return hlsCopyRange(reply.filePath, job.byteOffset, job.byteLength, s.tempFolder);
    }
    char* path = reply.filePath;
    reply.filePath = nullptr;
    reply.fileOwned = false;
    if (job.byteLength <= 0) return path;
    int64_t first = 0, last = 0;
    const char* range = reply.headers.find("Content-Range");
    if (range != nullptr) {
        // The answer to the range asked for, and nothing else.
        if (parseContentRange(range, &first, &last) && first == job.byteOffset &&
            last - first + 1 == job.byteLength && int64_t(reply.received) == job.byteLength)
            return path;
    } else if (int64_t(reply.received) >= job.byteOffset + job.byteLength) {
        // A server that ignores Range sent the whole resource: cut it here.
        char* cut = hlsCopyRange(path, job.byteOffset, job.byteLength, s.tempFolder);
        ::unlink(path);
        std::free(path);
        return cut;
    }
    ::unlink(path);
    std::free(path);
    return nullptr;
}

void noteFirst(std::atomic<uint64_t>& time) {
    if (time.load(std::memory_order_relaxed) == 0) time.store(monotonicMs(), std::memory_order_relaxed);
}

// A request of the job's segment that failed: its cause is noted, then it counts.
void segmentFailed(HlsReaderState& s, const HlsSegmentJob& job, uint32_t status, const char* cause) {
    hlsNoteFailure(s, "segment", job.uri, status, cause);
    countFailure(s, job.uri, job.retryWindowMs);
}

void fetchSegment(HlsReaderState& s, HlsSegmentJob& job) {
    if (job.refused) {
        hlsNoteFailure(s, "segment", job.uri, 0, "its URI or its key's URI is refused (not http or https)");
        countFailure(s);
        return;
    }
    const HlsKey* key = nullptr;
    if (job.keyUri != nullptr) {
        if ((key = keyFor(s, job.keyUri)) == nullptr) {
            countFailure(s, job.keyUri, job.retryWindowMs);
            return;
        }
        clearRetry(s, job.keyUri);
    }
    WebRequest* request = requestFor(s, job.uri);
    if (request == nullptr) {
        countFailure(s);
        return;
    }
    if (job.byteLength > 0) {
        char range[64];
        std::snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, job.byteOffset,
                      job.byteOffset + job.byteLength - 1);
        request->appendHeader("Range", WebFieldOwnership::Borrowed, range, WebFieldOwnership::Copied);
    }
    request->redirectLimit = kSegmentRedirectLimit;
    ProgressContext context{&s, job.generation};
    const uint64_t start = s.clockMs();
    noteFirst(s.firstRequestMs);
    WebReply* reply = request->transfer(HlsReader::onSegmentProgress, &context, s.tempFolder, false, nullptr);
    delete request;
    noteFirst(s.firstBodyMs);
    if (reply == nullptr) {
        countFailure(s, job.uri, job.retryWindowMs);
        return;
    }
    if (reply->status != 200) {
        // A download that a seek or a switch stopped is no failure.
        const bool cancelled = reply->status == WebStatusCanceled && s.generation.load() != job.generation;
        if (!cancelled) segmentFailed(s, job, reply->status, reply->failure);
        if (reply->fileOwned && reply->filePath != nullptr) ::unlink(reply->filePath);
        delete reply;
        return;
    }
    // Chunked bodies leave bodySize at 0 in file mode: count what arrived.
    HlsReader::updateBandwidth(&s, start, reply->fileOwned ? reply->received : reply->bodySize);
    char* path = segmentFile(s, job, *reply);
    delete reply;
    if (path == nullptr) {
        segmentFailed(s, job, 0, "the answer does not match the byte range asked for");
        return;
    }
    const HlsSegmentOutcome outcome = hlsIndexAndCommit(s, job, path, key != nullptr ? key->key : nullptr);
    if (outcome == HlsSegmentOutcome::Committed) {
        noteFirst(s.firstCommitMs);
        clearRetry(s, nullptr);
    }
    if (outcome == HlsSegmentOutcome::BadKey) dropKey(s, job.keyUri);  // fetched again next time
    // A wrong key counts against the segment: the key's fetch itself went well.
    if (outcome == HlsSegmentOutcome::Failed || outcome == HlsSegmentOutcome::BadKey) {
        segmentFailed(s, job, 0,
                      outcome == HlsSegmentOutcome::BadKey ? "it does not decrypt with its key" : "no audio frames in it");
    }
}

void waitForWork(HlsReaderState& s, int64_t waitMs) {
    s.downloaderIdle.store(waitMs < 0);
    s.downloaderWaiting.store(true);
    s.wakeEvent.wait(waitMs < 0 ? Event::kInfinite : int32_t(std::min<int64_t>(waitMs, INT32_MAX)));
    s.downloaderWaiting.store(false);
    s.downloaderIdle.store(false);
}

}  // namespace

void hlsUpdateBufferedRange(HlsReaderState& s) {
    if (s.isLive || s.current == nullptr) {
        s.bufferedStart.store(0);
        s.bufferedEnd.store(0);
        return;
    }
    const HlsPlaylist& list = *s.current;
    const double duration = s.durationSeconds.load();
    if (!(duration > 0) || s.downloadStart < 0 || s.downloadStart >= list.segmentCount) return;
    const double a = list.segments[s.downloadStart].start;
    double b = a;
    int i = s.downloadStart;
    for (; i < list.segmentCount && list.segments[i].localPath != nullptr; ++i) b = list.segments[i].end;
    // Every segment to the last is in: so is the audio to the end, which may
    // lie past the last listed end.
    if (i == list.segmentCount) b = duration;
    s.bufferedStart.store(float(std::min(a, duration) / duration));
    s.bufferedEnd.store(float(std::min(b, duration) / duration));
}

bool hlsApplyLiveStart(HlsReaderState& s) {
    if (!s.isLive || s.current == nullptr || s.current->segmentCount < 1) return false;
    HlsPlaylist& list = *s.current;
    const int index = list.liveStartIndex(s.liveOffset);
    for (int i = 0; i < index; ++i) list.segments[i].expired = true;
    s.segmentIndex = index;
    s.nextSequence = list.segments[index].mediaSequence;
    s.liveStartPending = false;
    return true;
}

void hlsForgetKeys(HlsReaderState& s) {
    while (s.keys != nullptr) dropKey(s, s.keys->uri);
}

bool HlsReader::onSegmentProgress(void* context, WebRequest*, WebReply*) {
    const auto* progress = static_cast<const ProgressContext*>(context);
    return progress->state->generation.load() == progress->generation;
}

void HlsReader::updateBandwidth(HlsReaderState* s, uint64_t startMs, int64_t bytes) {
    const uint64_t now = s->clockMs();
    if (bytes < 1 || now <= startMs) return;
    double rate = double(bytes) * 8000.0 / double(now - startMs);
    rate = std::clamp(rate, 1.0, double(INT32_MAX));
    uint32_t estimate = uint32_t(rate);
    if (s->lastSampleBytes >= 1 && bytes <= kReplacingSampleBytes) {
        const double w = double(s->lastSampleBytes) / double(s->lastSampleBytes + bytes);
        estimate = uint32_t(w * double(s->bandwidth.load()) + (1.0 - w) * rate);
    }
    s->bandwidth.store(estimate);
    s->lastSampleBytes = bytes;
    s->bandwidthSampled.store(true);
}

int64_t hlsWallClockMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int HlsReader::downloaderThread(void* parameter) {
    auto* s = static_cast<HlsReaderState*>(parameter);
    setCurrentThreadBackground();
    setCurrentThreadName("HLS downloader");
    while (!s->stopRequested.load()) {
        freeRetired(*s);
        int64_t waitMs = -1;
        if (reload(*s, &waitMs)) continue;
        HlsSegmentJob job;
        int64_t retryMs = -1;
        if (!chooseSegment(*s, job, &retryMs)) {
            waitForWork(*s, waitMs < 0 ? retryMs : retryMs < 0 ? waitMs : std::min(waitMs, retryMs));
            continue;
        }
        fetchSegment(*s, job);
    }
    // stop() signals under waitLock: once it is free, stop() is done with it.
    s->waitLock.enter();
    s->waitLock.leave();
    delete s;
    return endKitThread();
}

}  // namespace Quarrytone
