// HlsReader: open, decode, seek, variant switches and the accessors, on the
// caller's thread. The downloader thread is in HlsDownloader.cpp, the segment
// steps in HlsSegmentIndex.cpp.
#include "kit/media/hls/HlsReader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/StatusTexts.h"
#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/decoder/aacDecoder.h"
#include "kit/media/decoder/mp3Decoder.h"
#include "kit/media/hls/HlsReaderState.h"
#include "kit/media/hls/HlsSegmentIndex.h"
#include "kit/media/network/WebRequest.h"
#include "kit/media/readers/localAudioFileReader.h"
#include "kit/timestretch/halfBandUpsampler.h"
#include "kit/timestretch/rateResampler.h"

namespace Quarrytone {

namespace {

constexpr int32_t kInvalidStream = DecoderInvalidHlsStream;
constexpr int32_t kEmptyStream = DecoderEmptyHlsStream;

// CodecResult values of prepareSegment.
constexpr int32_t kPrepared = -9;
constexpr int32_t kNotReady = -7;
constexpr int32_t kEnded = -10;

// The largest frame a segment may hold, in bytes.
constexpr int32_t kMaxFrameBytes = 1048576;
// Bytes an MP3 frame read asks for (the decoder takes what it needs).
constexpr int32_t kMp3ReadBytes = 2048;
// Frames decoded before a seek's target: AAC from two frames back (searching
// up to ten further back for one that decodes after a reset), MP3 from ten.
constexpr int32_t kAacPreRoll = 2;
constexpr int32_t kAacPreRollSearch = 10;
constexpr int32_t kMp3PreRoll = 10;

// The decoded frames of one coded frame.
int32_t framesPerPacket(uint32_t kind) { return kind == HlsCodecMp3 ? 1152 : kind == HlsCodecAacSbr ? 2048 : 1024; }

// The score of variant i (the rule of the master's initial choice).
int variantScore(const HlsPlaylist& master, int i) {
    const HlsVariant& v = master.variants[i];
    int score = (v.isDefault ? 10 : 0) + (v.audioOnly ? 15 : 0);
    if (v.bandwidth > 0 && master.variants[0].bandwidth > 0)
        score += int(5.0f * float(v.bandwidth) / float(master.variants[0].bandwidth));
    return score;
}

// A playlist fetched into memory and parsed; the status of the request (200 with
// a null playlist: the body is not a playlist).
struct Fetched {
    uint32_t status = 0;
    HlsPlaylist* playlist = nullptr;
    char failure[WebReply::kFailureBytes] = {};  // the reply's, when the request failed
};

Fetched fetchPlaylist(HlsReaderState& s, const char* url) {
    Fetched fetched;
    WebRequest* request =
        s.requestTemplate != nullptr ? s.requestTemplate->cloneWithUrl(url) : new (std::nothrow) WebRequest(url);
    if (request == nullptr) {
        fetched.status = DecoderOutOfMemory;
        return fetched;
    }
    const uint64_t start = s.clockMs();
    WebReply* reply = request->transfer(nullptr, nullptr, nullptr, false, nullptr);
    delete request;
    if (reply == nullptr) {
        fetched.status = DecoderOutOfMemory;
        return fetched;
    }
    fetched.status = reply->status;
    if (reply->status == 200) {
        HlsReader::updateBandwidth(&s, start, reply->bodySize);
        // Relative references resolve against where the playlist came from.
        const char* base = reply->finalUrl != nullptr ? reply->finalUrl : url;
        fetched.playlist = HlsPlaylist::parse(base, reinterpret_cast<const char*>(reply->body), reply->bodySize);
        if (fetched.playlist == nullptr) hlsNoteFailure(s, "playlist", url, 0, "the answer is not a playlist");
    } else {
        hlsNoteFailure(s, "playlist", url, reply->status, reply->failure);
        std::memcpy(fetched.failure, reply->failure, sizeof fetched.failure);
    }
    delete reply;
    return fetched;
}

// Output frames as an int32, from 0 to kLiveFrames (NaN gives 0).
int32_t clampFrames(double frames) {
    if (!(frames > 0)) return 0;
    return frames >= double(HlsReader::kLiveFrames) ? HlsReader::kLiveFrames : int32_t(frames);
}

// Playlist time to the nearest output frame. Listed durations carry a few
// decimals, so a segment's start lies a fraction of a frame off the frames
// before it: rounded, a 48 kHz segment starts at the frame a decode from the
// first segment reaches it at.
int32_t secondsToFrames(double seconds) { return clampFrames(std::round(seconds * 48000.0)); }

// The output frames a downloaded segment gives from its coded frame `from` on:
// exact at 48 kHz, else at most two more (the resampler's phase).
int64_t outputFramesFrom(const HlsSegment& record, int64_t from) {
    const int64_t coded =
        std::max<int64_t>(int64_t(record.frameCount) - from, 0) * framesPerPacket(uint32_t(record.codecKind));
    if (record.sampleRate == int32_t(HlsReader::kSampleRate) || record.sampleRate < 1) return coded;
    return (coded * HlsReader::kSampleRate + record.sampleRate - 1) / record.sampleRate + 2;
}

// The end of an on-demand stream as far as it is known once the segment at
// `index` of the current playlist is prepared at frameIndex: the position,
// what that segment still gives (outputFramesFrom, less what a seek skips),
// and the later segments by their listed durations (at least a frame). The
// reported duration grows to it, so a caller that reads to the duration
// reaches the audio's real end, however short the playlist states the
// segments; the end of the stream then settles it to the frames delivered.
// Under playlistLock.
void extendDuration(HlsReaderState& s, const HlsPlaylist& list, int index) {
    const HlsSegment& record = list.segments[index];
    const int64_t rest = std::max<int64_t>(outputFramesFrom(record, s.frameIndex) - s.skipFrames, 0);
    const double later = list.totalDuration - record.end;
    const int64_t laterFrames = index + 1 < list.segmentCount ? std::max<int32_t>(secondsToFrames(later), 1) : 0;
    const int32_t playedEnd = clampFrames(double(int64_t(s.position.load()) + rest));
    s.playedEnd.store(playedEnd);
    s.playedIndex = index;
    const int32_t end = clampFrames(double(int64_t(playedEnd) + laterFrames));
    if (end <= s.durationFrames.load()) return;
    s.durationFrames.store(end);
    s.durationSeconds.store(end / 48000.0);
    hlsUpdateBufferedRange(s);
}

}  // namespace

// ---------------------------------------------------------------- state

HlsReaderState::HlsReaderState() {
    // Failed allocations while the reader is built end the process, as in
    // every constructor of the kit.
    segmentReader = new localAudioFileReader;
    auto* mp3Frames = new mp3Decoder;
    auto* aacFrames = new aacDecoder(false);
    auto* probe = new aacDecoder(true);
    // Plain AAC-LC at 24 kHz or below decodes at its own rate, frame for frame
    // where other decoders put it (doubled as implicit SBR, it would come out
    // 962 frames of the doubled rate late, with its last 962 never out).
    aacFrames->setImplicitSbrUpsampling(false);
    probe->setImplicitSbrUpsampling(false);
    mp3 = mp3Frames;
    aac = aacFrames;
    aacSbr = &aacFrames->sbr;
    sbrProbe = probe;
    probeSbr = &probe->sbr;
    resampler = new rateResampler;
    upsampler = new halfBandUpsampler;
    probeBuffer = static_cast<uint8_t*>(alignedAllocateOrDie(16, kProbeBytes));
    resampleWork = static_cast<float*>(alignedAllocateOrDie(16, size_t(kWorkFrames) * 2 * sizeof(float)));
    resampleCapacity = kWorkFrames;
}

HlsReaderState::~HlsReaderState() {
    if (variantPlaylists != nullptr && master != nullptr) {
        for (int i = 0; i < master->variantCount; ++i) delete variantPlaylists[i];
    }
    std::free(variantPlaylists);
    delete master;  // also current when the master lists no variants
    delete mp3;
    delete aac;
    delete sbrProbe;
    if (resampler != nullptr) resampler->destroy();
    delete upsampler;
    std::free(probeBuffer);
    std::free(resampleWork);
    if (segmentReader != nullptr) segmentReader->close();
    delete segmentReader;
    freeFormatHelp(&segmentHelp);
    delete requestTemplate;
    std::free(tempFolder);
    std::free(retry.uri);
    std::free(failedUri);
    hlsForgetKeys(*this);
}

void hlsNoteFailure(HlsReaderState& s, const char* what, const char* uri, uint32_t status, const char* cause) {
    if (uri == nullptr) uri = "";
    // A query may carry a token: it stays out of the message.
    const int uriLength = int(std::strcspn(uri, "?"));
    ScopedCriticalSection hold(s.failureLock);
    if (s.failedUri != nullptr && std::strcmp(s.failedUri, uri) == 0) {
        ++s.failedAttempts;
    } else {
        std::free(s.failedUri);
        s.failedUri = strdup(uri);
        s.failedAttempts = 1;
    }
    char attempts[48] = "";
    if (s.failedAttempts > 1) std::snprintf(attempts, sizeof attempts, " after %d attempts", int(s.failedAttempts));
    char reason[256] = "";
    const bool hasCause = cause != nullptr && cause[0] != '\0';
    if (status != 0)
        std::snprintf(reason, sizeof reason, "%u %s%s%s%s", unsigned(status), networkStatusText(int32_t(status), "failed"),
                      hasCause ? " (" : "", hasCause ? cause : "", hasCause ? ")" : "");
    else
        std::snprintf(reason, sizeof reason, "%s", hasCause ? cause : "nothing usable");
    std::snprintf(s.failureText, sizeof s.failureText, "%s %.*s%s failed%s: %s", what, uriLength, uri,
                  uriLength < int(std::strlen(uri)) ? "?..." : "", attempts, reason);
}

// ---------------------------------------------------------------- the reader

HlsReader::HlsReader(const WebRequest* requestTemplate) : state(new HlsReaderState) {
    if (requestTemplate != nullptr && (state->requestTemplate = requestTemplate->cloneWithUrl(nullptr)) == nullptr)
        std::abort();
}

HlsReader::~HlsReader() {
    stop();
    // Without a thread nobody else frees the state.
    if (!threadStarted) delete state;
}

void HlsReader::setSettings(int32_t autoSwitch, int32_t failureLimit, int32_t prefetchSeconds) {
    state->autoSwitch.store(autoSwitch, std::memory_order_relaxed);
    state->failureLimit.store(failureLimit, std::memory_order_relaxed);
    state->prefetchSeconds.store(prefetchSeconds, std::memory_order_relaxed);
}

void HlsReader::stop() {
    if (!threadStarted) return;
    HlsReaderState& s = *state;
    if (s.stopRequested.load()) return;
    s.waitLock.enter();
    s.stopRequested.store(true);
    s.wakeEvent.set();
    s.waitLock.leave();
}

void HlsReader::wakeDownloader() {
    if (state->downloaderWaiting.load()) state->wakeEvent.set();
}

int32_t HlsReader::open(const char* url, int8_t liveOffset) {
    HlsReaderState& s = *state;
    s.liveOffset = liveOffset;
    if (url == nullptr || url[0] == '\0') return DecoderPathNull;
    // The temporary folder, before any request.
    const char* folder = kitGlobals.tempFolderPath.load(std::memory_order_acquire);
    if (folder == nullptr || folder[0] == '\0') return DecoderNoTempFolder;
    if ((s.tempFolder = strdup(folder)) == nullptr) return DecoderOutOfMemory;

    // The open's load counts as the first reload: the next one waits its turn.
    s.lastReloadStartMs = s.clockMs();
    s.reloadImmediate = false;
    Fetched first = fetchPlaylist(s, url);
    if (first.status != 200) {
        // The open answers with this request's status: only its reason is left to say.
        ScopedCriticalSection hold(s.failureLock);
        std::memcpy(s.failureText, first.failure, sizeof first.failure);
        return int32_t(first.status);
    }
    if (first.playlist == nullptr) return kInvalidStream;
    s.master = first.playlist;
    s.failures.store(0);

    HlsPlaylist& master = *s.master;
    if (master.variantCount == 0) {
        s.current = s.master;
    } else {
        s.variantPlaylists = static_cast<HlsPlaylist**>(std::calloc(size_t(master.variantCount), sizeof(HlsPlaylist*)));
        if (s.variantPlaylists == nullptr) return DecoderOutOfMemory;
        int32_t type = -1;
        for (int i = 0; i < master.variantCount; ++i) {
            if (master.variants[i].uri == nullptr) continue;  // refused: not loaded
            Fetched variant = fetchPlaylist(s, master.variants[i].uri);
            if (variant.playlist == nullptr) continue;
            s.variantPlaylists[i] = variant.playlist;
            ++s.loadedVariants;
            const int32_t kind = variant.playlist->type == HlsOnDemand ? 0 : 1;
            if (type < 0) type = kind;
            if (kind != type) return kInvalidStream;
        }
        if (s.loadedVariants == 0) return kEmptyStream;
        // The chosen variant, or the best-scored one that loaded.
        int chosen = master.chosenVariant;
        if (chosen < 0 || chosen >= master.variantCount || s.variantPlaylists[chosen] == nullptr) {
            int bestScore = -1;
            for (int i = 0; i < master.variantCount; ++i) {
                if (s.variantPlaylists[i] == nullptr) continue;
                const int score = variantScore(master, i);
                if (score > bestScore) {
                    bestScore = score;
                    chosen = i;
                }
            }
        }
        s.currentVariant = chosen;
        s.current = s.variantPlaylists[chosen];
        master.type = s.current->type;
    }
    s.isLive = s.current->type != HlsOnDemand;
    if (s.isLive) {
        s.durationFrames.store(INT32_MAX);
        s.durationSeconds.store(kLiveSeconds);
    } else {
        // The listed length; decode corrects it as the segments' audio comes.
        s.durationSeconds.store(s.current->totalDuration);
        s.durationFrames.store(secondsToFrames(s.current->totalDuration));
    }
    s.position.store(0);
    {
        ScopedCriticalSection lock(s.playlistLock);
        hlsApplyLiveStart(s);
    }
    if (!startKitThread(downloaderThread, state)) return DecoderOutOfMemory;
    threadStarted = true;
    return 0;
}

void HlsReader::requestReload(bool immediate) {
    HlsReaderState& s = *state;
    ScopedCriticalSection lock(s.playlistLock);
    if (s.current->endList) return;
    s.reloadTarget = s.current;
    if (immediate) s.reloadImmediate = true;
    s.wakeEvent.set();
}

int32_t HlsReader::prepareSegment() {
    HlsReaderState& s = *state;
    s.segmentFrames = 0;
    s.segmentReader->close();
    HlsSegment segment;
    {
        ScopedCriticalSection lock(s.playlistLock);
        s.frameOffsets = nullptr;
        s.preparedTable = nullptr;
        HlsPlaylist& list = *s.current;
        if (s.isLive) {
            if (s.liveStartPending) hlsApplyLiveStart(s);
            // Dropped below the first listed segment: the live start applies.
            if (list.segmentCount > 0 && s.nextSequence < list.segments[0].mediaSequence) hlsApplyLiveStart(s);
            const int index = list.indexOfSequence(s.nextSequence);
            if (index < 0 || s.liveStartPending) {
                // Not listed yet: wait for a reload, or end after the last one.
                // An ended stream's duration is what it delivered.
                if (list.endList && !s.liveStartPending) {
                    const int32_t position = s.position.load();
                    s.durationFrames.store(position);
                    s.durationSeconds.store(position / 48000.0);
                    return kEnded;
                }
                if (!list.endList) {
                    s.reloadTarget = s.current;
                    s.wakeEvent.set();
                }
                return kNotReady;
            }
            s.segmentIndex = index;
            if (index >= list.liveStartIndex(s.liveOffset) && !list.endList) {
                s.reloadTarget = s.current;
                s.wakeEvent.set();
            }
        } else if (s.segmentIndex >= list.segmentCount) {
            const int32_t position = s.position.load();
            s.durationFrames.store(position);
            s.durationSeconds.store(position / 48000.0);
            hlsUpdateBufferedRange(s);
            return kEnded;
        }
        const HlsSegment& record = list.segments[s.segmentIndex];
        if (record.localPath == nullptr) return kNotReady;
        // A copy of what decode needs; the strings stay with the record.
        segment.localPath = record.localPath;
        segment.frameOffsets = record.frameOffsets;
        segment.frameCount = record.frameCount;
        segment.dataOffset = record.dataOffset;
        segment.dataSize = record.dataSize;
        segment.sampleRate = record.sampleRate;
        segment.spf48 = record.spf48;
        segment.codecKind = record.codecKind;
        // The record keeps its file while it is the prepared one.
        s.frameOffsets = s.preparedTable = record.frameOffsets;
        freeFormatHelp(&s.segmentHelp);
        s.segmentHelp = formatHelp{};
        if (s.segmentReader->open(segment.localPath, true, &s.segmentHelp, segment.dataOffset, segment.dataSize,
                                  nullptr) != 0) {
            s.frameOffsets = s.preparedTable = nullptr;
            return kNotReady;
        }
        if (!s.isLive) extendDuration(s, list, s.segmentIndex);
    }
    s.segmentFrames = segment.frameCount;
    if (segment.codecKind != s.codecKind) {
        // Another codec: fresh decoders, whose first output is muted where it
        // has no input behind it.
        s.codecKind = segment.codecKind;
        s.aac->reset();
        s.mp3->reset();
        s.fedSinceReset = 0;
        s.mp3WasBroken = false;
        s.framesSinceReset = 0;
        s.seekMuting = false;
    }
    // Plain AAC at 24 kHz or below is doubled in rate by a windowed sinc
    // before the linear resampler, which from such rates would leave images
    // of the upper band that other decoders' resamplers do not. A stream
    // started (or sought) on it runs through both without delay, so that its
    // frames come out where other decoders put them, whatever the rate.
    const bool lowRate = segment.codecKind == HlsCodecAac && segment.sampleRate <= 24000;
    // The decoder starts again at another rate with a silent frame: a switch
    // to a low rate starts both afresh, as a stream's start does.
    const bool rateChange = uint32_t(segment.sampleRate) != s.segmentRate || lowRate != s.upsampling;
    if (s.resamplerFresh || (lowRate && rateChange)) {
        s.resamplerFresh = false;
        s.tailPending = lowRate;
        s.resampledIn = s.resampledOut = 0;
        if (lowRate) {
            s.resampler->resetWithoutDelay(false);
            s.upsampler->reset(true);
        }
    } else if (rateChange) {
        s.tailPending = false;  // another rate: the counts no longer tell where the end lies
    }
    s.upsampling = lowRate;
    s.segmentRate = uint32_t(segment.sampleRate);
    const int32_t resampledRate = lowRate ? 2 * segment.sampleRate : segment.sampleRate;
    s.resampler->ratio = resampledRate == 48000 ? 1.0f : float(resampledRate / 48000.0);
    if (s.resampleCapacity <= segment.spf48 + 2) {
        const int32_t capacity = (segment.spf48 + 2) / HlsReaderState::kWorkFrames * HlsReaderState::kWorkFrames +
                                 HlsReaderState::kWorkFrames;
        std::free(s.resampleWork);
        s.resampleWork = static_cast<float*>(alignedAllocateOrDie(16, size_t(capacity) * 2 * sizeof(float)));
        s.resampleCapacity = capacity;
    }
    s.framesPerChunk.store(uint32_t(segment.spf48));
    return kPrepared;
}

bool HlsReader::decodeAacFrame(int16_t* output, int32_t index, bool* ended) {
    HlsReaderState& s = *state;
    if (index >= s.segmentFrames) {
        *ended = true;
        return false;
    }
    int32_t size = s.frameOffsets[index + 1] - s.frameOffsets[index];
    if (size <= 0 || size > kMaxFrameBytes) return false;
    int32_t error = 0;
    const char* bytes = s.segmentReader->readPartial(s.frameOffsets[index], &size, ended, &error);
    if (bytes == nullptr || size < 4) return false;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes);
    int32_t sync = 0;
    return s.aac->decodeFrame(&sync, &data, size, output) == FlowDecoded;
}

bool HlsReader::decodeMp3Frame(int16_t* output, int32_t index, bool* ended) {
    HlsReaderState& s = *state;
    if (index >= s.segmentFrames) {
        *ended = true;
        return false;
    }
    int32_t size = kMp3ReadBytes;
    int32_t error = 0;
    const char* bytes = s.segmentReader->readPartial(s.frameOffsets[index], &size, ended, &error);
    if (bytes == nullptr || size < 6) return false;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes);
    int32_t sync = 0;
    return s.mp3->decodeFrame(&sync, &data, size, output) == FlowDecoded;
}

// The prepared segment is done: the next one is the one to play.
void HlsReader::finishSegment() {
    HlsReaderState& s = *state;
    s.frameIndex = 0;
    s.segmentFrames = 0;
    ScopedCriticalSection lock(s.playlistLock);
    s.frameOffsets = s.preparedTable = nullptr;
    if (s.isLive) {
        const int index = s.current->indexOfSequence(s.nextSequence);
        s.nextSequence = index >= 0 && index + 1 < s.current->segmentCount
                             ? s.current->segments[index + 1].mediaSequence
                             : s.nextSequence + 1;
    }
    ++s.segmentIndex;
}

int32_t HlsReader::autoSwitchTarget() const {
    const HlsReaderState& s = *state;
    if (s.autoSwitch.load(std::memory_order_relaxed) == 0 || s.loadedVariants < 1 || !s.bandwidthSampled.load())
        return -1;
    const uint32_t measured = s.bandwidth.load();
    const HlsPlaylist& master = *s.master;
    if (int64_t(measured) >= int64_t(master.variants[s.currentVariant].bandwidth)) return -1;
    int32_t best = -1;
    int64_t bestDifference = INT64_MAX;
    for (int i = 0; i < master.variantCount; ++i) {
        if (s.variantPlaylists[i] == nullptr || int64_t(master.variants[i].bandwidth) > int64_t(measured)) continue;
        const int64_t difference = int64_t(measured) - master.variants[i].bandwidth;
        if (difference < bestDifference) {
            bestDifference = difference;
            best = i;
        }
    }
    return best == s.currentVariant ? -1 : best;
}

int32_t HlsReader::decode(int16_t* output, int32_t frames) {
    HlsReaderState& s = *state;
    if (s.failures.load() >= s.failureLimit.load(std::memory_order_relaxed) || s.retriesExhausted.load()) return -2;

    if (s.isLive) {
        s.framesSinceReload += frames > 0 ? uint32_t(frames) : 0;
        if (s.reloadFailed.load()) return -1;
        double window;
        {
            ScopedCriticalSection lock(s.playlistLock);
            window = s.current->totalDuration;
        }
        if (double(s.framesSinceReload) > window * 48000.0) {
            s.framesSinceReload = 0;
            requestReload(false);
        }
    }
    // Before the first frame (a seek there): silence.
    if (s.leadSilence > 0) {
        const int32_t n = std::min(s.leadSilence, std::max(frames, 1));
        std::memset(output, 0, size_t(n) * 4);
        s.leadSilence -= n;
        s.position.fetch_add(n);
        return n;
    }
    const int32_t target = autoSwitchTarget();
    if (target >= 0) switchVariant(target);

    if (s.segmentFrames < 1) {
        const int32_t prepared = prepareSegment();
        if (prepared != kPrepared) {
            wakeDownloader();
            if (prepared == kEnded && s.upsampling && !s.tailFlushed) return flushResampler(output);
            return prepared == kEnded ? 0 : -1;
        }
    }

    const bool aac = s.codecKind != HlsCodecMp3;
    auto decodeFrame = [&](int16_t* out, int32_t index, bool* ended) {
        ++s.fedSinceReset;
        return aac ? decodeAacFrame(out, index, ended) : decodeMp3Frame(out, index, ended);
    };
    auto resetDecoder = [&](musicFlowDecoder* decoder) {
        decoder->reset();
        s.fedSinceReset = 0;
        s.mp3WasBroken = false;
    };

    if (s.seekPending) {
        // Prime the decoder. AAC: from a frame that decodes after a reset
        // (searched back from two frames before the target), through the
        // frames before the target. MP3 needs its bit reservoir and three
        // frames of history after a reset: the ten frames before the target.
        s.seekPending = false;
        musicFlowDecoder* decoder = aac ? s.aac : s.mp3;
        resetDecoder(decoder);
        int32_t start = std::max(s.frameIndex - (aac ? kAacPreRoll : kMp3PreRoll), 0);
        const int32_t floor = aac ? std::max(start - kAacPreRollSearch, 0) : start;
        bool dataEnded = false;  // a frame failed because the segment's data ended
        while (start > floor && !dataEnded) {
            bool ended = false;
            if (decodeFrame(output, start, &ended)) {
                ++start;
                break;
            }
            dataEnded = ended;
            --start;
            resetDecoder(decoder);
        }
        for (int32_t i = start; i < s.frameIndex && !dataEnded; ++i) {
            bool ended = false;
            if (!decodeFrame(output, i, &ended)) {
                dataEnded = ended;
                resetDecoder(decoder);
            }
        }
        if (dataEnded) {
            finishSegment();
            wakeDownloader();
            return -1;
        }
    }

    const int32_t packet = framesPerPacket(s.codecKind);
    int32_t written = 0;
    int32_t remaining = frames;
    int16_t* write = output;
    for (;;) {
        bool ended = false;
        const bool firstAfterReset = s.fedSinceReset == 0;
        const bool decoded = decodeFrame(write, s.frameIndex, &ended);
        if (!decoded) {
            if ((ended || s.frameIndex >= s.segmentFrames - 1) && written > 0) {
                finishSegment();
                s.position.fetch_add(written);
                wakeDownloader();
                return written;
            }
            std::memset(write, 0, size_t(packet) * 4);
        }
        const int32_t doubled = s.upsampling ? s.upsampler->process(write, write, packet) : packet;
        const int32_t produced =
            s.resampler->processShortToShort(write, s.resampleWork, write, doubled, false, false, 0.0f);
        s.resampledIn += packet;
        s.resampledOut += produced;
        s.framesPerChunk.store(uint32_t(produced));

        if (s.seekMuting) {
            // After an inexact seek the decoder's start-up is muted as after a
            // restart, whatever the pre-roll gave it.
            if (aac) {
                if (s.framesSinceReset < 2)
                    std::memset(write, 0, size_t(produced) * 4);
                else if (s.framesSinceReset == 2)
                    std::memset(write, 0, size_t(produced / 16) * 4);  // a sixteenth of the frames
            } else {
                if (s.framesSinceReset == 0)
                    std::memset(write, 0, size_t(produced) * 4);
                else if (s.framesSinceReset == 1)
                    std::memset(write, 0, size_t(produced / 2) * 4);
            }
            if (s.framesSinceReset >= 2) s.seekMuting = false;
        } else if (aac) {
            // The first frame after a reset: the library holds it back (it
            // answers silence), and an encoder puts its priming there.
            if (firstAfterReset) std::memset(write, 0, size_t(produced) * 4);
        } else if (decoded) {
            // An MP3 frame whose bit reservoir reaches back before the reset
            // decodes without the start of its data: muted, and so is the first
            // granule of the next whole frame, which overlaps it.
            const bool whole = static_cast<mp3Decoder*>(s.mp3)->lastFrameWhole();
            if (!whole)
                std::memset(write, 0, size_t(produced) * 4);
            else if (s.mp3WasBroken)
                std::memset(write, 0, size_t(produced / 2) * 4);
            s.mp3WasBroken = !whole;
        }

        // Frames a seek skips.
        int32_t kept = produced;
        if (s.skipFrames > 0) {
            if (s.skipFrames < produced) {
                kept = produced - s.skipFrames;
                std::memmove(write, write + 2 * size_t(s.skipFrames), size_t(kept) * 4);
                s.skipFrames = 0;
            } else {
                kept = 0;
                s.skipFrames -= produced;
            }
        }
        write += 2 * size_t(kept);
        written += kept;
        remaining -= kept;

        ++s.frameIndex;
        ++s.framesSinceReset;
        if (s.frameIndex >= s.segmentFrames) {
            finishSegment();
            break;
        }
        if (remaining < int32_t(s.framesPerChunk.load(std::memory_order_relaxed))) break;
    }
    s.position.fetch_add(written);
    wakeDownloader();
    // A seek skipped all the segment had left: the next segment answers, or
    // the end (0 only there, with the duration settled). A skip is shorter
    // than a few coded frames, or ends in the last segment.
    if (written == 0 && s.segmentFrames == 0) return decode(output, frames);
    return written;
}

int32_t HlsReader::flushResampler(int16_t* output) {
    HlsReaderState& s = *state;
    s.tailFlushed = true;
    // The last input frames wait in the upsampler and the resampler for
    // frames after them: silence lets them out, up to the output length of
    // what went in when the counts tell it.
    const int64_t target =
        s.tailPending ? (s.resampledIn * HlsReader::kSampleRate + s.segmentRate - 1) / s.segmentRate : INT64_MAX;
    int32_t produced = 0;
    if (s.upsampling) {
        const int32_t doubled = s.upsampler->flush(output);
        produced = s.resampler->processShortToShort(output, s.resampleWork, output, doubled, false, false, 0.0f);
    }
    int16_t silence[2 * 2] = {};
    produced += s.resampler->processShortToShort(silence, s.resampleWork, output + 2 * size_t(produced), 2, false,
                                                 false, 0.0f);
    const int32_t kept = int32_t(std::clamp<int64_t>(target - s.resampledOut, 0, produced));
    s.resampledOut += kept;
    if (kept == 0) return 0;
    const int32_t position = s.position.fetch_add(kept) + kept;
    {
        ScopedCriticalSection lock(s.playlistLock);
        s.durationFrames.store(position);
        s.durationSeconds.store(position / 48000.0);
        hlsUpdateBufferedRange(s);
    }
    return kept;
}

int32_t HlsReader::seek(int32_t frame, bool exact) {
    HlsReaderState& s = *state;
    if (s.isLive) return INT32_MAX;
    if (frame == s.position.load()) return frame;
    // A frame before the first (a player's lead-in): silence up to it, then
    // the stream from its start as after the open.
    const int32_t lead = frame < 0 ? int32_t(std::min<int64_t>(-int64_t(frame), INT32_MAX)) : 0;
    if (lead > 0) {
        frame = 0;
        exact = false;
    }
    bool prepareNow = false;
    {
        ScopedCriticalSection lock(s.playlistLock);
        HlsPlaylist& list = *s.current;
        const double seconds = frame / 48000.0;
        // The last segment's audio may run past its listed end: it reaches to
        // the duration.
        const int32_t end = s.durationFrames.load();
        int index = -1;
        for (int i = 0; i < list.segmentCount; ++i) {
            const bool last = i + 1 == list.segmentCount;
            if (list.segments[i].start <= seconds && (seconds < list.segments[i].end || (last && frame < end))) {
                index = i;
                break;
            }
        }
        if (index < 0) return INT32_MAX;
        int32_t base = secondsToFrames(list.segments[index].start);
        int32_t coded = 0;
        const HlsSegment* segment = &list.segments[index];
        if (segment->spf48 > 0) {
            coded = int32_t((int64_t(frame) - base) / segment->spf48);
            if (coded >= segment->frameCount && index + 1 < list.segmentCount) {
                // The tail that floored frame counts leave out: the next
                // segment's first frame.
                ++index;
                segment = &list.segments[index];
                base = secondsToFrames(segment->start);
                coded = 0;
            } else if (coded >= segment->frameCount) {
                // In the last segment, before its end: within its last coded
                // frame, which holds what is left.
                if (frame >= end || segment->frameCount < 1) return INT32_MAX;
                coded = segment->frameCount - 1;
            }
        }
        s.segmentFrames = 0;
        s.frameOffsets = s.preparedTable = nullptr;
        s.failures.store(0);
        s.retriesExhausted.store(false);
        ++s.failureEpoch;
        s.frameIndex = coded;
        if (s.downloadStart != index) s.generation.fetch_add(1);  // a running download for elsewhere stops
        s.downloadStart = s.segmentIndex = index;
        s.playedIndex = -1;
        int32_t position = int32_t(std::min<int64_t>(int64_t(base) + int64_t(coded) * segment->spf48, INT32_MAX));
        if ((exact || frame != position) && frame > position) {
            s.skipFrames = frame - position;
            position = frame;
        } else {
            if (!exact) {
                // A start before frame 0 plays the stream as the open does.
                s.framesSinceReset = 0;
                s.seekMuting = lead == 0;
            }
            s.skipFrames = 0;
        }
        s.leadSilence = lead;
        s.position.store(lead > 0 ? -lead : position);
        s.seekPending = true;
        s.resampler->reset();
        s.resamplerFresh = true;
        s.tailFlushed = false;
        hlsUpdateBufferedRange(s);
        prepareNow = segment->localPath != nullptr;
    }
    s.wakeEvent.set();
    if (prepareNow && prepareSegment() != kPrepared) return INT32_MAX;
    return s.position.load();
}

void HlsReader::switchVariant(int32_t index) {
    HlsReaderState& s = *state;
    if (s.master == nullptr || s.variantPlaylists == nullptr || index < 0 || index >= s.master->variantCount ||
        index == s.currentVariant || s.variantPlaylists[index] == nullptr)
        return;
    {
        ScopedCriticalSection lock(s.playlistLock);
        s.currentVariant = index;
        s.current = s.variantPlaylists[index];
        s.generation.fetch_add(1);
        s.playedIndex = -1;
        if (s.isLive) {
            // The segment to play next stays, when the new variant lists it.
            if (s.current->indexOfSequence(s.nextSequence) < 0) s.liveStartPending = true;
            if (!s.current->endList) {
                s.reloadTarget = s.current;
                s.reloadImmediate = true;
            }
        } else {
            // The segment being decoded finishes from the old variant; the
            // downloader goes on from the next one.
            s.downloadStart = s.segmentFrames > 0 ? s.segmentIndex + 1 : s.segmentIndex;
            hlsUpdateBufferedRange(s);
        }
    }
    s.wakeEvent.set();
}

int32_t HlsReader::durationFrames() const { return state->durationFrames.load(); }
double HlsReader::durationSeconds() const { return state->durationSeconds.load(); }
uint32_t HlsReader::framesPerChunk() const { return state->framesPerChunk.load(); }
int32_t HlsReader::positionFrames() const { return state->position.load(); }
float HlsReader::bufferedStartFraction() const { return state->bufferedStart.load(); }
float HlsReader::bufferedEndFraction() const { return state->bufferedEnd.load(); }
uint32_t HlsReader::bandwidth() const { return state->bandwidth.load(); }
const HlsVariant* HlsReader::variants() const { return state->master != nullptr ? state->master->variants : nullptr; }
int32_t HlsReader::variantCount() const { return state->master != nullptr ? state->master->variantCount : 0; }

void HlsReader::failureCause(char* text, size_t capacity) const {
    if (text == nullptr || capacity == 0) return;
    ScopedCriticalSection hold(state->failureLock);
    std::snprintf(text, capacity, "%s", state->failureText);
}

}  // namespace Quarrytone
