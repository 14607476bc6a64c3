#pragma once
// The byte source for "http://" and "https://" sources: decoding starts while
// the file is still downloading.
//
// One "Progressive Download" thread per URL downloads into a temporary file in
// the kit's temporary folder (AdvancedAudioPlayer::setTempFolder). Every reader
// that opens the same URL while its download is listed attaches to the same
// record and reads the same growing file with pread, 32 KiB behind the
// downloaded end, through a 256 KiB window of its own (a growing file is never
// mapped: a map touched past the current end of a file raises SIGBUS). Once the
// download has finished, each reader switches to its owner's
// localAudioFileReader on the finished file. The temporary file is unlinked
// when the last reader has left; a reader that maps it keeps valid pages.
//
// A failed or cancelled download leaves the list at once: the readers still
// attached see its status, and the next open of the URL downloads again. A
// finished download stays listed until its thread finds no reader attached (it
// looks every 500 ms), so an open in that time reuses the file.

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "kit/foundation/Platform.h"
#include "kit/media/network/WebRequest.h"
#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

class localAudioFileReader;
struct ProgressiveDownload;

// Called with the finished download's file path, which is valid only during the
// call (copy it), on the download thread or inside open. Called with null when
// the reader leaves the download (close, another open, destruction): a path
// given before no longer names a file the reader holds.
using downloadCompleteCallback = void (*)(void* context, const char* path);

// What a reader keeps about its download.
struct progressiveReaderState {
    progressiveReaderState* next = nullptr;  // link in the record's readers (under progressiveLock)
    downloadCompleteCallback onComplete = nullptr;
    void* context = nullptr;
    ProgressiveDownload* download = nullptr;  // the attached record; written under the lock by the reader's thread
    localAudioFileReader* finishedFileReader = nullptr;  // the owner's; serves the finished file
    std::atomic<float>* bufferedStart = nullptr;         // the owner's fractions of the source
    std::atomic<float>* bufferedEnd = nullptr;
    uint8_t* readBuffer = nullptr;  // 256 KiB, 16-byte aligned, while the file grows
    char* url = nullptr;            // copy of the open URL
    std::FILE* file = nullptr;      // the growing file, read with pread
    int32_t windowStart = 0;        // readBuffer holds the source bytes [windowStart, windowEnd)
    int32_t windowEnd = 0;
    bool allowMap = false;
    bool failureReported = false;  // open or read has returned the download's failure
    // A finished download whose file cannot be a source (under 16 bytes): the
    // status its file's open gave, and why, for this reader alone.
    int32_t finishedFailure = 0;
    char finishedCause[64] = {};
};

class progressiveAudioFileReader : public audioDataProvider {
public:
    static constexpr int32_t windowBytes = 262144;
    // How far the readers stay behind the downloaded end while it grows.
    static constexpr int32_t trailingBytes = 32768;

    // Download rate in bytes per second, as the download last measured it (copied
    // at every open and read).
    int32_t bytesPerSecond = 0;

    // bufferedStart and bufferedEnd: the owner's fractions that receive the
    // buffered range (the download thread writes bufferedEnd); finishedFileReader:
    // the owner's local reader that serves the finished file; onComplete(context,
    // path) as above. Pointers may be null.
    progressiveAudioFileReader(std::atomic<float>* bufferedStart, std::atomic<float>* bufferedEnd,
                               localAudioFileReader* finishedFileReader, downloadCompleteCallback onComplete,
                               void* context);
    ~progressiveAudioFileReader() override;

    // 0 (also while the bytes are still arriving: `loading` is set), 1008 once
    // the download has finished with a body under 16 bytes, or 1015
    // without a temporary folder, 1001 for a null URL, 1012 when allowMap is
    // false (a metadata-only open never starts a download), 1000 or 1 when
    // memory or a thread cannot be had, or the status of a failed download (an
    // HTTP status or a WebStatus code). The same URL again on a reader whose
    // download has not failed returns 0 and changes nothing; on a reader whose
    // download failed it returns that failure if neither open nor read has
    // reported it yet (an open repeated while the bytes arrive ends with the
    // failure instead of downloading again), and downloads again otherwise. The
    // format record,
    // the range and the template's URL are not used; the template (may be null)
    // gives the request's method, limits and fields.
    int32_t open(const char* url, bool allowMap, formatHelp* help, int32_t byteOffset, int32_t byteLength,
                 WebRequest* request) override;
    // Leaves the download; closes the finished file's reader when this reader
    // opened it. length, lastOffset and the flags stay.
    void close() override;
    // While the download runs a read is answered whole or not at all: 1 with
    // exactly the bytes asked for, 2 when they reach the final length, or 0 while
    // they are not yet 32 KiB behind the downloaded end (always 0 for more than
    // 256 KiB, until the finished file serves them). -1 carries the download's
    // failure, 1006 when the growing file cannot be opened, 1014 for a negative
    // offset or size or a reader that is not open.
    int32_t read(const char** data, int32_t offset, int32_t* size, int32_t* error) override;

    // Why the attached download failed, in a few words, when its status alone
    // does not say (WebReply::failure: a certificate's verification reason, a
    // time-out, a body cut short; the size of a whole body too short to be a
    // source); "" otherwise. Valid until the next open or close of this reader.
    const char* failureCause() const;
    // The status of the attached download when it failed (an HTTP status or a
    // WebStatus code), 1008 when it finished with a body under 16 bytes (as
    // such a file on disk fails), else 0.
    uint32_t failedStatus() const override;
    // A download that finished since the last read is read from its finished
    // file from now on, as the next read would do (ending the pointers of
    // earlier reads).
    void refresh() override;
    // The body bytes the attached download has received so far (the length
    // once the reader serves the finished file); 0 when not attached.
    int32_t receivedBytes() const;

private:
    // Copies the download's published values into this reader's fields.
    void followDownload();
    // Sets the owner's buffered range from the download.
    void publishBufferedRange();
    bool switchToFinishedFile();
    void releaseGrowingFile();

    progressiveReaderState* state;
};

// The shared record of one URL's download. The readers read the atomics
// without the lock; a stale value only delays a read by one call.
struct ProgressiveDownload {
    ProgressiveDownload* next = nullptr;            // in progressiveDownloads (under the lock)
    progressiveReaderState* readers = nullptr;      // newest first (under the lock)
    WebRequest* requestTemplate = nullptr;          // clone of the opening reader's template, or null
    char* folder = nullptr;                         // the temporary folder when the record was made
    char* url = nullptr;                            // compared exactly
    std::atomic<char*> filePath{nullptr};           // set once, before downloadedBytes first rises
    std::atomic<float> downloadedFraction{0.0f};    // received bytes / Content-Length
    std::atomic<int32_t> contentLength{0};          // 0 while unknown (no Content-Length)
    std::atomic<int32_t> downloadedBytes{0};        // capped at contentLength when it is known
    std::atomic<uint32_t> errorStatus{0};           // 0, an HTTP status, a WebStatus code, or 500
    std::atomic<int32_t> bytesPerSecond{0};
    std::atomic<bool> finished{false};              // ended with 200 and a file
    char failure[WebReply::kFailureBytes] = {};     // why it failed; written before errorStatus
    // Download thread only.
    float inverseLength = 0.0f;
    uint64_t lastSampleMs = 0;
    int64_t bytesAtLastSample = 0;
    bool ownsFile = false;  // the transfer created filePath in the folder
    // Under the lock.
    bool listed = false;

    // Detaches `state` from any record, then joins the listed record of `url` or
    // creates one and starts its thread. 0, or 1000 (memory), 1015 (the folder
    // went away) or 1 (no thread could be started: nothing stays listed).
    static int32_t attach(progressiveReaderState* state, const char* url, WebRequest* requestTemplate);
    // Removes `state` from its record's readers (takes the lock).
    static void detach(progressiveReaderState* state);
    // The procedure of the "Progressive Download" thread.
    static int thread(void* record);
    // The transfer's progress callback: publishes the progress; false (cancel)
    // once no reader is attached.
    static bool onProgress(void* record, WebRequest* request, WebReply* reply);
};

// The list of downloads and the lock that guards it, every record's readers
// and the publishing of progress into readers.
extern ProgressiveDownload* progressiveDownloads;
CriticalSection& progressiveLock();

// Test seam: the records listed now.
int32_t progressiveDownloadsListed();

}  // namespace Quarrytone
