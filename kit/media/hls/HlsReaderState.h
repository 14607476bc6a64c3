#pragma once
// The private state of an HlsReader, shared by the reader (the caller's thread)
// and its "HLS downloader" thread, and read by the tests.
//
// Sharing rules:
// - playlistLock guards the playlists and their segment records, current,
//   reloadTarget, segmentIndex, downloadStart, nextSequence, liveStartPending,
//   preparedTable, the retired list, the reload pacing flags and failureEpoch;
// - values one thread writes while the other reads them without the lock are
//   atomics (the settings, position, failures, retriesExhausted, bandwidth,
//   reloadFailed, the buffered fractions, the duration, generation, the stop
//   and wait flags);
// - everything else belongs to one thread: the decode side (decoders,
//   resampler, segment reader, frame position, muting and skip counts) to the
//   caller, the key table, the probe decoder, the bandwidth history and the
//   retry record to the downloader;
// - the decode side reads the prepared segment's file and frame table without
//   the lock: the downloader writes only records without a local file and frees
//   a retired record's table only when it is not preparedTable.

#include <atomic>
#include <cstdint>

#include "kit/foundation/Platform.h"
#include "kit/media/hls/HlsPlaylist.h"
#include "kit/media/readers/formatHelp.h"

namespace Quarrytone {

class WebRequest;
class musicFlowDecoder;
class localAudioFileReader;
class rateResampler;
class halfBandUpsampler;

// One AES-128 key of the in-memory key table.
struct HlsKey {
    char* uri = nullptr;
    uint8_t key[16] = {};
    HlsKey* next = nullptr;
};

// The retries of the URI (a segment's or a key's) whose request failed last.
// A failed request is made again after 100 ms, then 200, 400, 800 and from
// then on 1000 ms, so that no server sees more than ten requests a second for
// one URI; the stream gives up on it once it has failed for three target
// durations (30 s at most) and at least three times.
struct HlsRetry {
    char* uri = nullptr;          // null: nothing is failing
    int32_t attempts = 0;         // failed requests in a row since firstFailureMs
    uint64_t firstFailureMs = 0;  // the state's clock at the first of them
    uint64_t dueMs = 0;           // not requested again before this
    uint32_t epoch = 0;           // failureEpoch when the attempts began
};

struct HlsReaderState {
    HlsReaderState();
    ~HlsReaderState();
    HlsReaderState(const HlsReaderState&) = delete;
    HlsReaderState& operator=(const HlsReaderState&) = delete;

    // The owner's settings, copied before each call.
    std::atomic<int32_t> autoSwitch{1};
    std::atomic<int32_t> failureLimit{100};
    std::atomic<int32_t> prefetchSeconds{86400};

    CriticalSection waitLock;      // orders stopRequested with the last wake-up
    CriticalSection playlistLock;  // see above
    Event wakeEvent;               // auto-reset: wakes the downloader

    HlsPlaylist* master = nullptr;
    HlsPlaylist** variantPlaylists = nullptr;  // one slot per master variant; null: not loaded
    HlsPlaylist* current = nullptr;            // the media playlist played
    HlsPlaylist* reloadTarget = nullptr;       // a reload asked for, or null
    HlsSegmentList retired;                    // records a merge removed, freed by the downloader
    WebRequest* requestTemplate = nullptr;     // every request is cloned from it
    char* tempFolder = nullptr;                // copy of the kit's temporary folder

    // Decode side.
    localAudioFileReader* segmentReader = nullptr;
    formatHelp segmentHelp;
    musicFlowDecoder* mp3 = nullptr;
    musicFlowDecoder* aac = nullptr;
    bool* aacSbr = nullptr;  // the AAC decoder's SBR flag
    rateResampler* resampler = nullptr;
    float* resampleWork = nullptr;  // stereo float frames, resampleCapacity of them
    int32_t resampleCapacity = 0;
    const int32_t* frameOffsets = nullptr;  // the prepared segment's table (its record owns it)

    // Downloader side.
    musicFlowDecoder* sbrProbe = nullptr;
    bool* probeSbr = nullptr;  // the probe decoder's SBR flag
    uint8_t* probeBuffer = nullptr;  // kProbeBytes
    HlsKey* keys = nullptr;
    int64_t lastSampleBytes = 0;
    uint64_t lastReloadStartMs = 0;
    HlsRetry retry;
    // Test seams: the clock of bandwidth intervals and reload pacing, and the
    // downloader's CPU time once every segment of the current playlist is in.
    uint64_t (*clockMs)() = monotonicMs;
    std::atomic<int64_t> cpuNanosecondsAtLastCommit{0};
    // Benchmark seam: monotonic times of the first segment's request, of its
    // body's arrival and of its commit (0 until then).
    std::atomic<uint64_t> firstRequestMs{0};
    std::atomic<uint64_t> firstBodyMs{0};
    std::atomic<uint64_t> firstCommitMs{0};

    // Shared, under playlistLock.
    const int32_t* preparedTable = nullptr;  // the decode side's frame table, for the retired frees
    int64_t nextSequence = 0;                // live: the segment to play next
    bool liveStartPending = true;            // live: the next preparation applies the live start
    bool reloadImmediate = true;             // the next reload does not wait for pacing
    bool lastReloadAddedNothing = false;
    int32_t segmentIndex = 0;
    int32_t downloadStart = 0;
    // On demand: the last segment prepared since the last seek or switch (-1:
    // none), and the position at which its audio ends (playedEnd, read by the
    // downloader, which places the later segments after it).
    int32_t playedIndex = -1;
    uint32_t failureEpoch = 0;  // bumped by seeks: the retries of a failing URI start over

    // Read without the lock.
    std::atomic<double> durationSeconds{0};
    std::atomic<int32_t> durationFrames{0};
    std::atomic<float> bufferedStart{0};
    std::atomic<float> bufferedEnd{0};
    std::atomic<int32_t> position{0};
    std::atomic<int32_t> playedEnd{0};
    std::atomic<int32_t> failures{0};
    std::atomic<bool> retriesExhausted{false};  // a URI failed for its whole retry window: -2 until a seek
    std::atomic<uint32_t> bandwidth{0};
    std::atomic<uint32_t> framesPerChunk{1024};
    std::atomic<uint32_t> generation{0};  // bumped by seeks and switches: running downloads stop
    std::atomic<bool> reloadFailed{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> downloaderWaiting{false};
    // Test seam: the downloader waits until woken, with nothing due (no reload,
    // no retry): it makes no request before the next wake-up.
    std::atomic<bool> downloaderIdle{false};
    std::atomic<bool> bandwidthSampled{false};

    // The last failed download and why, as one line for the owner's messages
    // (under failureLock; hlsNoteFailure writes it, HlsReader::failureCause reads it).
    CriticalSection failureLock;
    char failureText[512] = {};
    char* failedUri = nullptr;    // owned: the URI of the last failure
    int32_t failedAttempts = 0;   // failures of that URI in a row

    // Decode side, caller's thread only (set by open before the thread starts).
    uint32_t framesSinceReload = 0;
    int32_t loadedVariants = 0;
    int32_t frameIndex = 0;
    int32_t segmentFrames = 0;
    int32_t framesSinceReset = 0;  // coded frames output since the muting count began (an inexact seek)
    int32_t fedSinceReset = 0;     // coded frames given to the current decoder since its reset
    bool seekMuting = false;       // an inexact seek: the start-up of its first frames is muted
    bool mp3WasBroken = false;     // an MP3 frame since the reset lacked its bit reservoir
    // Plain AAC at 24 kHz or below is doubled in rate before the resampler.
    // A resampler reset (construction, seeks) is fresh until the next segment
    // is prepared; one that starts on a low-rate segment runs without delay,
    // and what went in and came out since is counted for the flush of its
    // last frames at the end of the stream.
    halfBandUpsampler* upsampler = nullptr;
    bool resamplerFresh = true;
    bool upsampling = false;
    bool tailPending = false;  // started without delay: the counts below give the stream's length
    bool tailFlushed = false;  // the end of the stream flushed the upsampler and the resampler
    int64_t resampledIn = 0;
    int64_t resampledOut = 0;
    int32_t skipFrames = 0;
    int32_t leadSilence = 0;  // frames of silence before frame 0 (a seek before it)
    int32_t currentVariant = 0;
    uint32_t codecKind = HlsCodecAac;
    uint32_t segmentRate = 48000;
    int8_t liveOffset = -1;
    bool seekPending = false;
    bool isLive = false;

    static constexpr int32_t kProbeBytes = 4096;
    static constexpr int32_t kWorkFrames = 4096;
};

// A live stream starts (again) liveOffset seconds before the end of its
// current playlist: the segments before that are expired (never fetched) and
// the first after it is the one to play next. Nothing before a segment is
// listed. Under playlistLock.
bool hlsApplyLiveStart(HlsReaderState& state);

// The downloaded range as fractions of the duration (on demand; 0 and 0 live).
// Under playlistLock.
void hlsUpdateBufferedRange(HlsReaderState& state);

// Frees the key table, wiping the keys.
void hlsForgetKeys(HlsReaderState& state);

// Notes why a download failed: `what` ("playlist", "segment", "key") at `uri`
// (its query is left out), with the request's status (0: it answered, but with
// nothing usable) and the reply's failure text or other words in `cause` (may
// be null or ""). The same URI as the last failure counts one attempt more.
void hlsNoteFailure(HlsReaderState& state, const char* what, const char* uri, uint32_t status, const char* cause);

}  // namespace Quarrytone
