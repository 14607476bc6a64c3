#pragma once
// The HLS stream reader (RFC 8216) behind FileDecoder::openStream.
//
// open fetches the playlist at the URL and, for a master playlist, every variant
// playlist, then starts the reader's "HLS downloader" thread, which fetches,
// decrypts, demultiplexes and indexes the media segments ahead of the play
// position, retries a failed segment or key at a pace that no server minds,
// and reloads live playlists. decode runs on the caller's thread: it
// decodes the downloaded segments frame by frame (MP3, AAC, AAC with SBR),
// resamples every frame to 48000 Hz and delivers interleaved 16-bit stereo.
//
// Calling order: constructor, open once, then decode, seek, switchVariant and
// the accessors from one thread, then stop (the destructor calls it). Once open
// has started the thread, the thread owns the reader's state and frees it when it
// ends, so the object itself may go at any time after stop.
//
// Outside input (playlists, keys, segments, HTTP answers) gives a status, a
// counted failure or -1/-2, never a crash or a file touched outside the kit's
// temporary folder: references from a remote playlist must be http(s), every
// file the reader creates is new (O_EXCL, 0600) inside the temporary folder, and
// only such files are ever deleted.

#include <cstddef>
#include <cstdint>

namespace Quarrytone {

class WebRequest;
struct WebReply;
struct HlsVariant;
struct HlsReaderState;

class HlsReader {
public:
    // The output rate.
    static constexpr uint32_t kSampleRate = 48000;
    // The duration a live stream reports (frames: 44,739 s at 48 kHz).
    static constexpr double kLiveSeconds = 44739.0;
    static constexpr int32_t kLiveFrames = 2147472000;
    // The most output frames one coded frame gives (AAC at 8 kHz, or SBR at
    // 16 kHz): a decode call's output needs this much room beyond the frames
    // asked for.
    static constexpr int32_t kLargestCodedFrame = 6144;

    // `requestTemplate` may be null; every request is a clone of it. The
    // settings start as FileDecoder's defaults.
    explicit HlsReader(const WebRequest* requestTemplate);
    ~HlsReader();
    HlsReader(const HlsReader&) = delete;
    HlsReader& operator=(const HlsReader&) = delete;

    // The owner's three settings, copied before every call (the downloader
    // thread reads the copies, never the owner): switch variants by measured
    // bandwidth (non-zero), failed downloads tolerated, seconds fetched ahead.
    void setSettings(int32_t autoSwitch, int32_t failureLimit, int32_t prefetchSeconds);

    // Opens the playlist at `url` (http://, https:// or file://). liveOffset: the
    // seconds before the live edge at which a live stream starts (negative: at
    // the first listed segment). Returns 0; the first playlist request's HTTP
    // status or WebStatus code; 1000 out of memory or no thread; 1001 no URL;
    // 1015 no temporary folder; 2001 not a playlist, or variants that disagree
    // on live versus on demand; 2002 no variant playlist loaded.
    int32_t open(const char* url, int8_t liveOffset);

    // Writes at least one whole coded frame (output must hold frames plus
    // kLargestCodedFrame frames) and returns the frames written; 0 at the end
    // of the stream, -1 when no audio is ready yet, -2 when downloads failed as
    // often as the failure limit allows, or one segment or key kept failing for
    // three target durations (30 s at most; its requests come 100 ms, then 200,
    // 400, 800 and 1000 ms after each failure). A seek lets it go on.
    int32_t decode(int16_t* output, int32_t frames);

    // Moves to `frame` (exact: that frame; else the coded frame's start when the
    // frame is one). A negative frame gives silence up to frame 0, then the
    // stream from its start. The last segment reaches to the duration. Returns
    // the new position, or INT32_MAX for a live stream, a frame outside every
    // segment, or a segment that cannot be prepared.
    int32_t seek(int32_t frame, bool exact);

    // Makes the loaded variant `index` (in the master's sorted order) current at
    // the next segment boundary; nothing for an index not loaded.
    void switchVariant(int32_t index);

    // Asks the downloader to end; nothing else may be called afterwards.
    void stop();

    // Live: INT32_MAX frames, kLiveSeconds. On demand: at open the listed
    // total (frames rounded to the nearest); it grows while decoding where the
    // segments' audio reaches further than listed, and at the end of the
    // stream it is the frames delivered.
    int32_t durationFrames() const;
    double durationSeconds() const;
    uint32_t sampleRate() const { return kSampleRate; }
    uint32_t framesPerChunk() const;
    int32_t positionFrames() const;
    float bufferedStartFraction() const;
    float bufferedEndFraction() const;
    // Measured download bandwidth, bits per second (0 before a sample).
    uint32_t bandwidth() const;
    // The master's variant records (sorted), null before open; variantCount
    // gives their number.
    const HlsVariant* variants() const;
    int32_t variantCount() const;
    // Why the stream's last download failed, as one line ("segment URI failed
    // after 3 attempts: 404 Not found."), copied into `text` (capacity bytes,
    // at least 1); "" when none failed.
    void failureCause(char* text, size_t capacity) const;

    // Feeds one download of `bytes` bytes that began at `startMs` (the
    // state's monotonic clock) into the bandwidth estimate.
    static void updateBandwidth(HlsReaderState* state, uint64_t startMs, int64_t bytes);

    // The progress callback of segment downloads: false (cancel) once a seek or
    // a switch happened after the download began.
    static bool onSegmentProgress(void* context, WebRequest* request, WebReply* reply);

private:
    friend struct HlsReaderTestAccess;
    friend struct HlsReaderBenchAccess;

    // The "HLS downloader" thread (HlsDownloader.cpp).
    static int downloaderThread(void* parameter);

    int32_t prepareSegment();
    bool decodeAacFrame(int16_t* output, int32_t index, bool* ended);
    bool decodeMp3Frame(int16_t* output, int32_t index, bool* ended);
    void finishSegment();
    // At the end of a stream whose resampler ran without delay: its last
    // frames into output; the frames written (0 when none are left).
    int32_t flushResampler(int16_t* output);
    void requestReload(bool immediate);
    void wakeDownloader();
    int32_t autoSwitchTarget() const;

    HlsReaderState* state;
    bool threadStarted = false;
};

// Milliseconds since 1970-01-01 UTC from the system clock.
int64_t hlsWallClockMs();

}  // namespace Quarrytone
