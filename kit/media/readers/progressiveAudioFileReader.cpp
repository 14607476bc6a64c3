/*
 * Shares one web download per URL among any number of readers and lets each read the file while it
 * grows. A global list of ProgressiveDownload records, guarded by progressiveLock, maps URLs to
 * records. attach either joins a listed record or creates one and starts its thread, which runs
 * the transfer, publishes progress through the record's atomics from onProgress, and on success
 * notifies the attached readers. The reader side follows those atomics and fills a window with
 * pread from the growing file; once the record is finished it hands reads to a
 * localAudioFileReader on the whole file. The thread waits until every reader has detached, then
 * unlists the record, deletes the file if it owns it, and frees the record.
 */
#include "kit/media/readers/progressiveAudioFileReader.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/foundation/FileShims.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/localAudioFileReader.h"

namespace Quarrytone {

// Head of the singly linked list of listed records, joined through next; read or changed only with
// progressiveLock held.
ProgressiveDownload* progressiveDownloads = nullptr;

CriticalSection& progressiveLock() {
    // Never destroyed: a download thread may still take it while the process exits.
    static CriticalSection* lock = new CriticalSection;
    return *lock;
}

// Counts the listed records under the lock. Records still lingering after a failure or cancel are
// already unlisted and are not counted.
int32_t progressiveDownloadsListed() {
    ScopedCriticalSection hold(progressiveLock());
    int32_t count = 0;
    for (const ProgressiveDownload* record = progressiveDownloads; record != nullptr; record = record->next) ++count;
    return count;
}

namespace {

// How often, in milliseconds, a finished or failed download thread checks whether any reader is
// still attached.
constexpr uint32_t kLingerCheckMs = 500;
constexpr int32_t kRequestTimeoutSeconds = 60;
constexpr uint32_t kRequestRedirectLimit = 20;
// "No limit" for a download: every byte offset of a source is an int32.
constexpr uint32_t kDownloadLimit = INT32_MAX;
// Status given to readers when the transfer reported 200 but produced no file on disk.
constexpr uint32_t kNoFileStatus = 500;

// With the lock held: takes the record out of progressiveDownloads.
void unlistLocked(ProgressiveDownload* record) {
    // Unlisting twice is harmless: failRecord, the cancel path and the linger loop may each reach
    // the same record.
    if (!record->listed) return;
    // Walks the links rather than the records so that the head and inner nodes are removed the
    // same way.
    for (ProgressiveDownload** link = &progressiveDownloads; *link != nullptr; link = &(*link)->next) {
        if (*link == record) {
            *link = record->next;
            break;
        }
    }
    record->next = nullptr;
    record->listed = false;
}

// With the lock held: removes the state from its record's reader list and clears state->download.
// It does nothing for a state that is not attached.
void detachLocked(progressiveReaderState* state) {
    ProgressiveDownload* record = state->download;
    if (record == nullptr) return;
    for (progressiveReaderState** link = &record->readers; *link != nullptr; link = &(*link)->next) {
        if (*link == state) {
            *link = state->next;
            break;
        }
    }
    state->next = nullptr;
    state->download = nullptr;
}

// Frees everything the record owns. The thread first sets requestTemplate to null when it takes
// the request over, so the request is deleted only once.
void freeRecord(ProgressiveDownload* record) {
    delete record->requestTemplate;
    std::free(record->folder);
    std::free(record->url);
    std::free(record->filePath.load(std::memory_order_relaxed));
    delete record;
}

// Marks a failed or cancelled record and takes it out of the list at once, so
// that the next open of its URL downloads again. `cause` (may be null) says
// why, when the status alone does not.
void failRecord(ProgressiveDownload* record, uint32_t status, const char* cause = nullptr) {
    ScopedCriticalSection hold(progressiveLock());
    // Written once, before the status is published (a cancel publishes 6 first
    // and has no reader left to read it).
    if (cause != nullptr && record->errorStatus.load(std::memory_order_relaxed) == 0)
        std::snprintf(record->failure, sizeof record->failure, "%s", cause);
    // The release store pairs with the readers' acquire loads in failedStatus and failureCause, so
    // a reader that sees the status also sees failure.
    record->errorStatus.store(status, std::memory_order_release);
    unlistLocked(record);
}

// Byte counts arrive as uint64 and are stored as int32. For example, 5,000,000,000 becomes
// INT32_MAX.
int32_t clampToInt32(uint64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

}  // namespace

// ---------------------------------------------------------------- the record

int32_t ProgressiveDownload::attach(progressiveReaderState* state, const char* url, WebRequest* requestTemplate) {
    // One lock covers lookup, joining and listing, so two opens of one URL cannot both create a
    // record.
    ScopedCriticalSection hold(progressiveLock());
    // A state moving to another URL first leaves its old record, which may then linger with no
    // readers and end.
    detachLocked(state);
    for (ProgressiveDownload* record = progressiveDownloads; record != nullptr; record = record->next) {
        if (std::strcmp(record->url, url) == 0) {
            state->next = record->readers;
            record->readers = state;
            state->download = record;
            return DecoderOk;
        }
    }

    // The folder is copied into the record, so a later change of the global does not affect this
    // download.
    const char* folder = kitGlobals.tempFolderPath.load(std::memory_order_acquire);
    if (folder == nullptr) return DecoderNoTempFolder;
    auto* record = new (std::nothrow) ProgressiveDownload;
    if (record == nullptr) return DecoderOutOfMemory;
    record->url = strdup(url);
    record->folder = strdup(folder);
    // cloneWithUrl gives the record its own request, which the thread takes over; the caller keeps
    // its template.
    if (requestTemplate != nullptr) record->requestTemplate = requestTemplate->cloneWithUrl(url);
    if (record->url == nullptr || record->folder == nullptr ||
        (requestTemplate != nullptr && record->requestTemplate == nullptr)) {
        freeRecord(record);
        return DecoderOutOfMemory;
    }
    // The first reader is linked here, but state->download is set only after the thread has
    // started. A failed start therefore leaves the state unattached.
    record->readers = state;
    state->next = nullptr;
    // New records go to the tail. The URL search stops at the first match, so an older listed
    // record with the same URL would be found before this one.
    ProgressiveDownload** tail = &progressiveDownloads;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = record;
    record->listed = true;
    // Started with the lock held, so that no other reader can join a record
    // whose thread never came.
    if (!startKitThread(&ProgressiveDownload::thread, record)) {
        unlistLocked(record);
        freeRecord(record);
        return WebStatusOutOfMemory;
    }
    state->download = record;
    return DecoderOk;
}

void ProgressiveDownload::detach(progressiveReaderState* state) {
    ScopedCriticalSection hold(progressiveLock());
    detachLocked(state);
}

bool ProgressiveDownload::onProgress(void* context, WebRequest*, WebReply* reply) {
    // Runs on the download thread for each progress report from the transfer. It writes the
    // published atomics first and takes the lock only for the reader list.
    auto* record = static_cast<ProgressiveDownload*>(context);
    // The path is published before the first byte count, so that a reader that
    // sees bytes also finds the file.
    if (reply->filePath != nullptr && record->filePath.load(std::memory_order_relaxed) == nullptr) {
        if (char* copy = strdup(reply->filePath)) record->filePath.store(copy, std::memory_order_release);
    }
    // Plain field, written only by this thread and read by it after the transfer.
    record->ownsFile = reply->fileOwned;
    // The length is set once, from the first report with a positive length. Its inverse turns each
    // later fraction into a multiply; for example, a length of 4,000,000 with 1,000,000 received
    // gives 0.25.
    if (record->contentLength.load(std::memory_order_relaxed) <= 0 && reply->contentLength > 0) {
        const int32_t length = clampToInt32(reply->contentLength);
        record->inverseLength = 1.0f / static_cast<float>(length);
        record->contentLength.store(length, std::memory_order_release);
    }
    const int32_t received = clampToInt32(reply->received);
    const int32_t length = record->contentLength.load(std::memory_order_relaxed);
    const float fraction = static_cast<float>(received) * record->inverseLength;
    record->downloadedFraction.store(fraction, std::memory_order_relaxed);
    // Bytes are counted only once a file exists and never past a known length. With a length of
    // 1,000 and 1,200 received, readers see 1,000.
    if (record->filePath.load(std::memory_order_relaxed) != nullptr)
        record->downloadedBytes.store(length > 0 && received > length ? length : received, std::memory_order_release);

    const uint64_t now = monotonicMs();
    // The rate is re-sampled at most once a second. For example, 100,000 bytes at the last sample
    // and 300,000 received 2,000 ms later give 200,000 × 1000 / 2000 = 100,000 bytes per second; a
    // count that did not grow gives 0.
    if (record->lastSampleMs == 0) {
        record->lastSampleMs = now;
        record->bytesAtLastSample = received;
    } else if (now - record->lastSampleMs >= 1000) {
        const int64_t bytes = received - record->bytesAtLastSample;
        const uint64_t rate = bytes > 0 ? static_cast<uint64_t>(bytes) * 1000 / (now - record->lastSampleMs) : 0;
        record->bytesPerSecond.store(clampToInt32(rate), std::memory_order_relaxed);
        record->lastSampleMs = now;
        record->bytesAtLastSample = received;
    }

    // The reader list is read under the lock because readers attach and detach from other threads.
    ScopedCriticalSection hold(progressiveLock());
    if (record->readers == nullptr) {
        // Nobody reads any more: the transfer is cancelled, and the record leaves
        // the list now rather than being found by the next open of its URL.
        if (reply->status == WebStatusBuffering) {
            record->errorStatus.store(WebStatusCanceled, std::memory_order_release);
            unlistLocked(record);
        }
        return false;
    }
    // Each attached reader's buffered-end indicator follows the same fraction.
    for (progressiveReaderState* reader = record->readers; reader != nullptr; reader = reader->next)
        if (reader->bufferedEnd != nullptr) reader->bufferedEnd->store(fraction, std::memory_order_relaxed);
    return true;
}

int ProgressiveDownload::thread(void* parameter) {
    auto* record = static_cast<ProgressiveDownload*>(parameter);
    setCurrentThreadBackground();
    setCurrentThreadName("Progressive Download");

    // Takes ownership of the cloned request; with no template, a request is built with the default
    // timeout, redirect limit and receive limit.
    WebRequest* request = record->requestTemplate;
    record->requestTemplate = nullptr;
    if (request == nullptr && (request = new (std::nothrow) WebRequest(nullptr)) != nullptr) {
        request->timeoutSeconds = kRequestTimeoutSeconds;
        request->redirectLimit = kRequestRedirectLimit;
        request->receiveLimit = kDownloadLimit;
    }
    // replaceUrl failing is handled like an allocation failure: the request is dropped and the
    // record fails with WebStatusOutOfMemory.
    if (request != nullptr && !request->replaceUrl(record->url)) {
        delete request;
        request = nullptr;
    }
    if (request == nullptr) {
        failRecord(record, WebStatusOutOfMemory);
    } else {
        // A template may carry a larger receive limit; it is capped so that every offset still
        // fits an int32.
        if (request->receiveLimit > kDownloadLimit) request->receiveLimit = kDownloadLimit;
        request->discardBody = false;
        request->acceptAnyStatus = false;
        // Blocks until the transfer ends, calling onProgress along the way with record as context
        // and writing the body under record->folder.
        WebReply* reply = request->transfer(&ProgressiveDownload::onProgress, record, record->folder, true, nullptr);
        if (reply == nullptr) {
            failRecord(record, WebStatusOutOfMemory);
        } else {
            // A transfer that ended before any progress report may only now have a file path to
            // publish.
            if (reply->filePath != nullptr && record->filePath.load(std::memory_order_relaxed) == nullptr) {
                if (char* copy = strdup(reply->filePath)) record->filePath.store(copy, std::memory_order_release);
            }
            record->ownsFile = reply->fileOwned;
            const char* path = record->filePath.load(std::memory_order_relaxed);
            // Any status other than 200 fails the record, with the reply's failure text as the
            // cause.
            if (reply->status != 200) {
                failRecord(record, reply->status, reply->failure);
            } else if (reply->filePath == nullptr || path == nullptr) {
                failRecord(record, kNoFileStatus);
            } else {
                // The final byte count replaces any advertised length, so readers see exactly the
                // bytes that are on disk.
                const int32_t received = clampToInt32(reply->received);
                record->contentLength.store(received, std::memory_order_release);
                record->downloadedBytes.store(received, std::memory_order_release);
                record->downloadedFraction.store(1.0f, std::memory_order_relaxed);
                // finished is published after the counts, so a reader that acquires it also sees
                // the final length.
                record->finished.store(true, std::memory_order_release);
                ScopedCriticalSection hold(progressiveLock());
                for (progressiveReaderState* reader = record->readers; reader != nullptr; reader = reader->next) {
                    if (reader->bufferedEnd != nullptr) reader->bufferedEnd->store(1.0f, std::memory_order_relaxed);
                    // onComplete runs on this thread with progressiveLock held. Readers that
                    // attach later get their notification from open instead.
                    if (reader->onComplete != nullptr) reader->onComplete(reader->context, path);
                }
            }
            delete reply;
        }
        delete request;
    }

    // Linger until no reader is attached; a finished record stays listed
    // meanwhile, so that an open of its URL reuses the file.
    for (;;) {
        {
            ScopedCriticalSection hold(progressiveLock());
            // The record is unlisted and left in the same locked step. A reader that attaches
            // after this gets a new record and a new download.
            if (record->readers == nullptr) {
                unlistLocked(record);
                break;
            }
        }
        // The lock is released while sleeping so that readers can detach.
        sleepMs(kLingerCheckMs);
    }
    // Deleting is unlinking: a reader that still maps the file keeps its pages.
    if (record->ownsFile) {
        if (const char* path = record->filePath.load(std::memory_order_relaxed)) ::unlink(path);
    }
    // The ProgressiveDownload is freed here, on its own thread. Readers reach it only through
    // state->download, which detach clears under the lock.
    freeRecord(record);
    return endKitThread();
}

// ---------------------------------------------------------------- the reader

progressiveAudioFileReader::progressiveAudioFileReader(std::atomic<float>* bufferedStart,
                                                       std::atomic<float>* bufferedEnd,
                                                       localAudioFileReader* finishedFileReader,
                                                       downloadCompleteCallback onComplete, void* context)
    : state(new progressiveReaderState) {
    // The indicators, the finished-file reader and the callback are not owned: the caller keeps
    // them alive for the reader's lifetime.
    state->bufferedStart = bufferedStart;
    state->bufferedEnd = bufferedEnd;
    state->finishedFileReader = finishedFileReader;
    state->onComplete = onComplete;
    state->context = context;
}

progressiveAudioFileReader::~progressiveAudioFileReader() {
    close();
    delete state;
}

// Copies the record's progress into the reader's own fields. It stops once the reader has switched
// to the finished file, whose length then holds.
void progressiveAudioFileReader::followDownload() {
    const ProgressiveDownload* record = state->download;
    if (record == nullptr || complete) return;
    const int32_t downloaded = record->downloadedBytes.load(std::memory_order_acquire);
    const int32_t contentLength = record->contentLength.load(std::memory_order_acquire);
    const bool finished = record->finished.load(std::memory_order_acquire);
    // With no advertised length, the length so far is the bytes received. It counts as unknown
    // until the transfer finishes.
    lengthUnknown = contentLength <= 0 && !finished;
    length = contentLength > 0 ? contentLength : downloaded;
    bytesPerSecond = record->bytesPerSecond.load(std::memory_order_relaxed);
}

// The buffered start is always 0, since a progressive download fills from the first byte.
void progressiveAudioFileReader::publishBufferedRange() {
    const ProgressiveDownload* record = state->download;
    if (state->bufferedStart != nullptr) state->bufferedStart->store(0.0f, std::memory_order_relaxed);
    if (state->bufferedEnd != nullptr && record != nullptr)
        state->bufferedEnd->store(complete ? 1.0f : record->downloadedFraction.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
}

// Drops the growing-file window and handle. It is used on close, on the switch to the finished
// file and when the window allocation fails.
void progressiveAudioFileReader::releaseGrowingFile() {
    std::free(state->readBuffer);
    state->readBuffer = nullptr;
    if (state->file != nullptr) std::fclose(state->file);
    state->file = nullptr;
    state->windowStart = state->windowEnd = 0;
}

// Opens the whole downloaded file through finishedFileReader. It returns true only when that open
// succeeds, after which every read goes there.
bool progressiveAudioFileReader::switchToFinishedFile() {
    const ProgressiveDownload* record = state->download;
    if (record == nullptr || state->finishedFileReader == nullptr) return false;
    const char* path = record->filePath.load(std::memory_order_acquire);
    if (path == nullptr) return false;
    formatHelp scratch;
    // The format output is not kept; a scratch block is filled and freed at once.
    const int32_t status = state->finishedFileReader->open(path, state->allowMap, &scratch, 0, 0, nullptr);
    freeFormatHelp(&scratch);
    // Only a too-short body becomes a lasting failure, and only its first occurrence is recorded.
    // Other open errors leave the reader on the growing file so that a later refresh can try
    // again.
    if (status == DecoderFileTooShort && state->finishedFailure == 0) {
        // The whole body is there and too short to be a source: it fails as
        // the same bytes on disk do, and says how many there were.
        state->finishedFailure = status;
        std::snprintf(state->finishedCause, sizeof state->finishedCause, "the whole download is %d bytes",
                      int(record->downloadedBytes.load(std::memory_order_acquire)));
        loading = false;
    }
    // After a DecoderFileTooShort, loading is already false and the caller reads the failure
    // through failedStatus.
    if (status != DecoderOk) return false;
    length = state->finishedFileReader->length;
    complete = true;
    loading = false;
    lengthUnknown = false;
    bytesPerSecond = record->bytesPerSecond.load(std::memory_order_relaxed);
    if (state->bufferedEnd != nullptr) state->bufferedEnd->store(1.0f, std::memory_order_relaxed);
    releaseGrowingFile();
    return true;
}

int32_t progressiveAudioFileReader::open(const char* url, bool allowMap, formatHelp*, int32_t, int32_t,
                                         WebRequest* request) {
    // Checked here and again in attach, because a record cannot be created without a temp folder.
    if (kitGlobals.tempFolderPath.load(std::memory_order_acquire) == nullptr) return DecoderNoTempFolder;
    if (url == nullptr) return DecoderPathNull;
    if (!allowMap) return DecoderMapRequired;
    // The same URL again: nothing changes. A failed download is reported once
    // (a decoder repeats its open while the first bytes arrive); an open after
    // that retries it.
    if (state->download != nullptr && state->url != nullptr && std::strcmp(state->url, url) == 0) {
        // A repeated open of the current URL keeps the attachment and its file. While the download
        // is healthy, it only refreshes the length and the buffered range.
        const uint32_t failure = failedStatus();
        if (failure == 0) {
            followDownload();
            publishBufferedRange();
            return DecoderOk;
        }
        if (!state->failureReported) {
            state->failureReported = true;
            loading = false;
            return static_cast<int32_t>(failure);
        }
    }

    // Any other open starts over: it detaches from the old record, which may then end, and clears
    // every per-open field.
    close();
    state->failureReported = false;
    state->finishedFailure = 0;
    state->finishedCause[0] = '\0';
    lastOffset = 0;
    length = 0;
    complete = false;
    lengthUnknown = false;
    bytesPerSecond = 0;
    state->allowMap = allowMap;
    state->url = strdup(url);
    if (state->url == nullptr) return DecoderOutOfMemory;
    loading = true;
    // Either joins a running or finished download of this URL or starts a new one.
    const int32_t attached = ProgressiveDownload::attach(state, url, request);
    if (attached != DecoderOk) {
        loading = false;
        return attached;
    }
    const ProgressiveDownload* record = state->download;
    publishBufferedRange();
    followDownload();
    // A joined record may already have failed but not yet left the list. Its status is returned at
    // once and counts as reported.
    if (const uint32_t failure = record->errorStatus.load(std::memory_order_acquire)) {
        loading = false;
        state->failureReported = true;
        return static_cast<int32_t>(failure);
    }
    // A finished record no longer reports progress, so the switch to the whole file happens here
    // rather than in the thread.
    if (record->finished.load(std::memory_order_acquire)) switchToFinishedFile();
    if (state->finishedFailure != 0) {
        state->failureReported = true;
        return state->finishedFailure;
    }
    // Still loading means the file is not complete yet; the thread will call onComplete when it
    // is.
    if (loading) return DecoderOk;
    // The thread's completion call reached only the readers attached at that time, so a reader
    // that joined a finished download is notified here.
    if (state->onComplete != nullptr)
        state->onComplete(state->context, record->filePath.load(std::memory_order_acquire));
    return DecoderOk;
}

// The record's own failure text wins; the finished-file cause applies only when the transfer
// itself succeeded.
const char* progressiveAudioFileReader::failureCause() const {
    const ProgressiveDownload* record = state->download;
    if (record == nullptr) return "";
    if (record->errorStatus.load(std::memory_order_acquire) == 0)
        return state->finishedFailure != 0 ? state->finishedCause : "";
    return record->failure;
}

// Returns 0 while nothing has failed. A transfer failure takes precedence over a too-short
// finished file.
uint32_t progressiveAudioFileReader::failedStatus() const {
    const ProgressiveDownload* record = state->download;
    if (record == nullptr) return 0;
    const uint32_t failure = record->errorStatus.load(std::memory_order_acquire);
    return failure != 0 ? failure : static_cast<uint32_t>(state->finishedFailure);
}

// Once complete, the finished file's length counts; before that, the bytes published so far.
int32_t progressiveAudioFileReader::receivedBytes() const {
    if (complete) return length;
    const ProgressiveDownload* record = state->download;
    return record != nullptr ? record->downloadedBytes.load(std::memory_order_acquire) : 0;
}

// Detaching first means the thread can no longer call onComplete for this reader. The null-path
// call that follows is therefore its last notification.
void progressiveAudioFileReader::close() {
    if (state->download != nullptr) {
        ProgressiveDownload::detach(state);
        // The thread calls onComplete only for attached readers: from here on
        // nothing else reaches the owner.
        if (state->onComplete != nullptr) state->onComplete(state->context, nullptr);
        // complete is not reset here; open resets it before the next attach.
        if (complete && state->finishedFileReader != nullptr) state->finishedFileReader->close();
    }
    releaseGrowingFile();
    std::free(state->url);
    state->url = nullptr;
}

// Called at the start of each read, so the switch happens on the first read after the download
// finishes.
void progressiveAudioFileReader::refresh() {
    const ProgressiveDownload* record = state->download;
    if (record != nullptr && !complete && record->finished.load(std::memory_order_acquire)) switchToFinishedFile();
}

// Returns whole ranges only: either every wanted byte comes back contiguous in *data, or nothing
// does with ReadNotYet.
int32_t progressiveAudioFileReader::read(const char** data, int32_t offset, int32_t* size, int32_t* error) {
    const ProgressiveDownload* record = state->download;
    refresh();
    // After the switch, every read goes to the finished-file reader, which sets *data, *size and
    // *error itself.
    if (complete && record != nullptr) {
        loading = false;
        lengthUnknown = false;
        const int32_t result = state->finishedFileReader->read(data, offset, size, error);
        lastOffset = state->finishedFileReader->lastOffset;
        return result;
    }
    // A reader that is not attached, or a negative range, fails with DecoderReadError.
    if (record == nullptr || offset < 0 || *size < 0) {
        if (error != nullptr) *error = DecoderReadError;
        return ReadFailed;
    }
    followDownload();
    // A failed download ends every read, even of bytes already received.
    if (const uint32_t failure = failedStatus()) {
        loading = false;
        state->failureReported = true;
        if (error != nullptr) *error = static_cast<int32_t>(failure);
        return ReadFailed;
    }

    // Every byte is there once the transfer has finished, or has received the
    // whole of a known length; until then the readers stay behind its end.
    const int32_t downloaded = record->downloadedBytes.load(std::memory_order_acquire);
    // Once everything is there, reads run to the real end. Until then they stop trailingBytes
    // short of the received end.
    const bool allThere = record->finished.load(std::memory_order_acquire) || (!lengthUnknown && downloaded >= length);
    const int32_t limit = allThere ? downloaded : downloaded - trailingBytes;
    int32_t wanted = *size;
    int32_t result = ReadAvailable;
    // A range that reaches the end is cut to the length and marked ReadAtEnd. For example, with a
    // length of 5,000, offset 4,000 and size 2,000, 1,000 bytes come back with ReadAtEnd.
    if (allThere && length > 0) {
        if (offset >= length) {
            *size = 0;
            lastOffset = length;
            return ReadAtEnd;
        }
        if (wanted >= length - offset) {
            wanted = length - offset;
            result = ReadAtEnd;
        }
    }
    // Whole or not at all.
    if (offset >= limit || wanted > limit - offset || wanted > windowBytes) return ReadNotYet;

    // A range inside the window filled by an earlier read is served from memory, without I/O.
    if (state->readBuffer != nullptr && offset >= state->windowStart && offset + wanted <= state->windowEnd) {
        *data = reinterpret_cast<const char*>(state->readBuffer) + (offset - state->windowStart);
        *size = wanted;
        lastOffset = offset;
        return result;
    }

    if (state->file == nullptr) {
        const char* path = record->filePath.load(std::memory_order_acquire);
        bool vanished = false;
        // With nothing readable yet, or no published path, the file is not opened. That case falls
        // through to DecoderFileOpenError.
        if (limit > 0 && path != nullptr) {
            state->file = openFileUtf8(path, "rb");
            if (state->file == nullptr) {
                vanished = errno == ENOENT;
            } else {
                // The window buffer lives as long as the file handle; on failure,
                // releaseGrowingFile also closes the file.
                state->readBuffer = static_cast<uint8_t*>(std::aligned_alloc(16, windowBytes));
                if (state->readBuffer == nullptr) releaseGrowingFile();
            }
        }
        if (state->file == nullptr) {
            // A transfer that fails deletes its file, then the download
            // publishes why (maybe since the look above): the next read gives
            // the cause, or the finished file.
            if (vanished && !record->finished.load(std::memory_order_acquire)) return ReadNotYet;
            // The file is missing after the download finished, the open failed for some other
            // reason, or the buffer could not be allocated.
            if (error != nullptr) *error = DecoderFileOpenError;
            return ReadFailed;
        }
    }

    // The file grows under us: read it with pread, never through a map.
    const int32_t count = limit - offset < windowBytes ? limit - offset : windowBytes;
    const int fd = fileno(state->file);
    int32_t got = 0;
    // Fills up to windowBytes from offset, or up to the read limit if that is nearer. More than
    // the wanted bytes are read so that following reads hit the window. For example, with a limit
    // of 96,000, offset 90,000 and size 8,000, the range ends past the limit and ReadNotYet was
    // returned above.
    while (got < count) {
        const ssize_t n = ::pread(fd, state->readBuffer + got, static_cast<size_t>(count - got), off_t(offset) + got);
        // A read interrupted by a signal is retried. An error or end of file stops the loop, and
        // the short count is handled below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<int32_t>(n);
    }
    lastOffset = offset;
    // Bytes counted as downloaded may not be on disk yet. The window is emptied so that a partly
    // filled buffer is never served later.
    if (got != count) {
        state->windowStart = state->windowEnd = 0;
        return ReadNotYet;
    }
    // The window now covers [offset, offset + count), and later reads inside it are served from
    // memory.
    state->windowStart = offset;
    state->windowEnd = offset + count;
    *data = reinterpret_cast<const char*>(state->readBuffer);
    *size = wanted;
    return result;
}

}  // namespace Quarrytone
