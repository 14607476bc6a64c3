#include "kit/player/providerSteps.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kit/foundation/BufferPool.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/media/readers/stemsJson.h"
#include "kit/player/playerSharedState.h"
#include "kit/player/threadedPcmProvider.h"

namespace Quarrytone {

namespace {

constexpr int32_t kFileTooShort = 2000;
// FileDecoder::formatKind of an HLS stream.
constexpr int32_t kHlsFormatKind = 5;
// The codecs' "done" passed on as a status counts as an open.
constexpr int32_t kCodecDone = -9;
// Bytes of slack every read buffer carries beyond its frames.
constexpr int64_t kReadSlackBytes = 16384;
// Consecutive reads without progress before a source is stalled or cut.
constexpr int32_t kEmptyReadLimit = 100;

constexpr uint32_t kSourceWaitMs = 100;
constexpr uint32_t kNoDataWaitMs = 30;

FileDecoder* defaultDecoder() { return new FileDecoder(); }

std::atomic<providerDecoderFactory> decoderFactory{&defaultDecoder};

FileDecoder* createDecoder() { return decoderFactory.load()(); }

bool stopped(const std::atomic<uint8_t>* stop) { return stop->load() != 0; }

// The status code a failed read reports. The decoder answers a failed read
// without a code of its own, so it follows from how the read failed: a
// download that stopped delivering before its end failed in the HTTP client,
// which ends every interrupted or timed-out body with 3; a stream whose
// segment downloads failed too often gives 3 as well; a source whose data
// cannot be decoded further gives 1014.
int32_t readFailureCode(int32_t decoded, bool stalled) {
    if (stalled || decoded == -2) return WebStatusNetworkError;
    return DecoderReadError;
}

// A failed read's code and the decoder's words for it: the status of the
// source's failure when the decoder names one (a download cut short before
// the length its header gives, 3), else readFailureCode.
void noteReadFailure(pcmReadResult* result, FileDecoder* decoder, int32_t decoded, bool stalled) {
    const int32_t failed =
        decoder->failureCause(result->failureCause, static_cast<int32_t>(sizeof result->failureCause));
    result->errorCode = failed != 0 ? failed : readFailureCode(decoded, stalled);
}

// A read goes on until it has the frames asked for while the decoder keeps
// delivering, so that a read that comes back short has met the source's end
// (or data that has not arrived), and says which. A read the engine needs soon
// (`wanted` above 0) also waits for its first `wanted` frames: while the
// decoder answers that the data has not arrived (-1) it tries again every
// 30 ms. It stops at the source's end, a failure, the pair's stop or an open
// that wants the worker. `n` is the first decode's answer; returns the frames
// in `output` (from its start), or the last answer when there are none;
// `ended` is set when the decoder answered that its stream has ended. `output`
// holds frames plus one chunk.
int32_t readOn(const std::atomic<uint8_t>* stop, providerControl* control, FileDecoder* decoder, int16_t* output,
               int32_t frames, int32_t wanted, int32_t n, bool* ended) {
    int32_t total = std::max(n, 0);
    int32_t last = n;
    while (total < frames && (last > 0 || (last == -1 && total < wanted))) {
        if (stopped(stop) || control->interruptWait.load() != 0) break;
        if (last == -1) playerSleep(kNoDataWaitMs);
        last = decoder->decode(output + 2 * static_cast<size_t>(total), frames - total);
        if (last > 0) total += last;
    }
    *ended = last == 0;
    return total > 0 ? total : last;
}

// The source's stream has ended at `end` frames (the decoder answered 0): the
// read says so at once with the duration it really has, so that the engine
// stops at its last frame. (A download cut short of the length its header or
// sample table gives is the decoder's to tell: its decode fails there with
// that cause. A duration at open may be an estimate, which a healthy source
// can end short of.)
void noteSourceEnd(providerControl* control, FileDecoder* decoder, int32_t end, pcmReadResult* result) {
    control->emptyReads = 0;
    if (end == decoder->durationFrames() && result->durationChanged == 0) return;
    const double rate = static_cast<double>(decoder->sampleRate());
    result->durationFrames = end;
    result->durationMs = rate > 0.0 ? static_cast<double>(end) / rate * 1000.0 : 0.0;
    result->durationChanged = 1;
}

// ---- Stem metadata -----------------------------------------------------------------

// Copies at most size - 1 bytes of a string member and terminates them; a cut
// never splits a UTF-8 sequence. A missing member or another type copies nothing.
void copyText(const jsonValue& object, const char* key, char* out, size_t size) {
    const char* text = jsonGetString(object, key);
    if (text == nullptr) return;
    size_t n = strnlen(text, size - 1);
    if (text[n] != 0) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(out, text, n);
    out[n] = 0;
}

// The object member `key` when it is an object whose "enabled" is the boolean
// true; null otherwise.
const jsonValue* enabledSection(const jsonValue& object, const char* key) {
    const jsonValue* section = jsonMember(object, key);
    if (section == nullptr || !section->is_object()) return nullptr;
    return jsonGetBool(*section, "enabled") ? section : nullptr;
}

// ---- Reads -------------------------------------------------------------------------

void finishRead(providerControl* control) {
    int32_t expected = providerWorking;
    control->state.compare_exchange_strong(expected, providerDone);
}

}  // namespace

providerDecoderFactory setProviderDecoderFactory(providerDecoderFactory factory) {
    return decoderFactory.exchange(factory != nullptr ? factory : &defaultDecoder);
}

void resetPairInfo(pcmPairInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->compressorRatio = 1.5f;
    info->compressorAttack = 0.003f;
    info->compressorRelease = 0.3f;
    info->compressorHpCutoff = 1.0f;
    info->limiterRelease = 0.05f;
}

bool readStemsMetadata(const char* text, pcmPairInfo* info) {
    jsonValue root;
    if (text == nullptr || !parseJson(text, std::strlen(text), &root)) return false;
    if (jsonArraySize(root, "stems", 4) < 4) return false;
    const jsonValue& stems = *jsonMember(root, "stems");

    info->stems = 1;
    for (size_t i = 0; i < 4; ++i) {
        const jsonValue& stem = stems[i];
        copyText(stem, "name", info->stemNames[i], sizeof info->stemNames[i]);
        copyText(stem, "color", info->stemColours[i], sizeof info->stemColours[i]);
    }
    const jsonValue* mastering = jsonMember(root, "mastering_dsp");
    if (mastering == nullptr || !mastering->is_object()) return true;
    if (const jsonValue* compressor = enabledSection(*mastering, "compressor")) {
        info->compressorEnabled = 1;
        jsonGetFloat(*compressor, "threshold", &info->compressorThreshold);
        jsonGetFloat(*compressor, "input_gain", &info->compressorInputGain);
        jsonGetFloat(*compressor, "output_gain", &info->compressorOutputGain);
        jsonGetFloat(*compressor, "dry_wet", &info->compressorDryWet);
        jsonGetFloat(*compressor, "ratio", &info->compressorRatio);
        jsonGetFloat(*compressor, "attack", &info->compressorAttack);
        jsonGetFloat(*compressor, "release", &info->compressorRelease);
        jsonGetFloat(*compressor, "hp_cutoff", &info->compressorHpCutoff);
    }
    if (const jsonValue* limiter = enabledSection(*mastering, "limiter")) {
        info->limiterEnabled = 1;
        jsonGetFloat(*limiter, "release", &info->limiterRelease);
        jsonGetFloat(*limiter, "threshold", &info->limiterThreshold);
        jsonGetFloat(*limiter, "ceiling", &info->limiterCeiling);
    }
    return true;
}

// ---- Open --------------------------------------------------------------------------

void openProviderDecoders(const std::atomic<uint8_t>* stop, const pcmOpenParams* params, pcmPairInfo* info,
                          providerControl* control, pcmReadRequest* request, pcmReadResult* result) {
    // 1. Reset. No render step polls a provider while an open runs, so a result
    // still held is released here (with the decoder count it was read with),
    // and a finished provider serves the new source.
    int32_t state = control->state.load();
    if (state == providerDone) {
        releaseResultBuffers(*result);
        control->state.compare_exchange_strong(state, providerIdle);
    } else if (state == providerFinished) {
        control->state.compare_exchange_strong(state, providerIdle);
    }
    control->deleteDecoders();
    control->decoderCount = 1;
    control->emptyReads = 0;
    control->openAgain = false;
    request->seekFrame = INT_MAX;
    request->frames = 0;
    request->reopenDecoders = 0;
    request->waitFrames = 0;
    std::memset(result, 0, sizeof *result);
    resetPairInfo(info);

    // 2. A close.
    const char* path = params->path;
    if (path == nullptr) return;

    // 3. The first decoder.
    FileDecoder* first = createDecoder();
    first->hlsAutoSwitch = params->hlsAutoSwitch != 0 ? 1 : 0;
    first->hlsFailureLimit = params->hlsFailureLimit;
    first->hlsPrefetchSeconds = params->hlsPrefetchSeconds;
    const auto giveUp = [&](int32_t errorCode) {
        delete first;
        info->errorCode = errorCode;
    };
    // The decoder's open failed: its cause goes with the code (a download may
    // fail for good while the open runs, and only the decoder knows why).
    const auto openFailed = [&](int32_t errorCode) {
        first->failureCause(info->failureCause, static_cast<int32_t>(sizeof info->failureCause));
        giveUp(errorCode);
    };
    // A source still arriving: a worker waits for it; an inline provider runs
    // on the engine's thread, which must not wait, and opens again at its
    // next poll.
    const bool inlineProvider = control->pair != nullptr;
    const auto openLater = [&] {
        control->openAgain = true;
        giveUp(0);
    };
    if (stopped(stop)) return giveUp(0);

    // 4. Streams: the HLS reader's open (the live offset is a signed byte: 255
    // and every value from 128 start at the first listed segment). A live
    // stream reports INT_MAX frames.
    if (params->isHls != 0) {
        const DecoderStatus status =
            first->openStream(path, static_cast<int8_t>(params->hlsLiveOffsetSeconds), params->request);
        if (stopped(stop)) return giveUp(0);
        if (status != DecoderOk) return openFailed(status);
        if (first->durationFrames() < kShortestProviderSource) return giveUp(kFileTooShort);
        if (first->durationFrames() == INT_MAX) info->live = 1;
    } else {
        // 5. Files, memory objects and downloads; a source still arriving is
        // tried again every 100 ms for as long as it takes.
        const int32_t stemIndex = params->stems != 0 ? 1 : 0;
        DecoderStatus status;
        while ((status = first->open(path, false, params->byteOffset, params->byteLength, stemIndex,
                                     params->request)) == DecoderBuffering) {
            if (inlineProvider) return openLater();
            playerSleep(kSourceWaitMs);
            if (stopped(stop)) return giveUp(0);
        }
        if (stopped(stop)) return giveUp(0);
        if (status != DecoderOk && status != kCodecDone) return openFailed(status);
        if (first->durationFrames() < kShortestProviderSource) return giveUp(kFileTooShort);
    }

    // The searches leave the decoder where they ended; it goes back to where the
    // open left it, the position the provider's first read goes on from.
    const uint32_t sampleRate = first->sampleRate();
    const double rate = static_cast<double>(sampleRate);
    const int32_t openPosition = first->positionFrames();
    // A stream goes on with the decoder array: no searches, no stems.
    const bool stream = params->isHls != 0;
    bool searched = false;
    if (!stream && params->skipLeadingSilence != 0) {
        const int64_t tenSeconds = static_cast<int64_t>(sampleRate) * 10;
        const int32_t limit = static_cast<int32_t>(std::min<int64_t>(tenSeconds, INT_MAX));
        int32_t c;
        while ((c = first->findSoundStart(limit, 0)) == -1) {
            if (inlineProvider) return openLater();
            playerSleep(kSourceWaitMs);
            if (stopped(stop)) return giveUp(0);
        }
        if (c > 0 && rate > 0.0) info->leadingSilenceMs = static_cast<double>(c) * 1000.0 / rate;
        searched = true;
    }
    if (!stream && params->measureTrailingSilence != 0) {
        int32_t e;
        while ((e = first->findSoundEnd(0, 0)) == -1) {
            if (inlineProvider) return openLater();
            playerSleep(kSourceWaitMs);
            if (stopped(stop)) return giveUp(0);
        }
        if (e > 0 && rate > 0.0) info->soundEndMs = static_cast<double>(e) * 1000.0 / rate;
        searched = true;
    }
    if (searched) first->seekExact(openPosition);
    if (stopped(stop)) return giveUp(0);

    if (!stream && params->stems != 0 && readStemsMetadata(first->stemsMetadata(), info)) control->decoderCount = 4;

    // 6. The decoder array.
    control->decoders = new FileDecoder*[static_cast<size_t>(control->decoderCount)]();
    control->decoders[0] = first;

    // 7. The further stems open once each; a stem that is not there fails the open.
    for (int32_t i = 1; i < control->decoderCount; ++i) {
        if (stopped(stop)) break;
        control->decoders[i] = createDecoder();
        const DecoderStatus stemStatus =
            control->decoders[i]->open(path, false, params->byteOffset, params->byteLength, i + 1, params->request);
        if (stemStatus != DecoderOk && stemStatus != kCodecDone) {
            control->deleteDecoders();
            control->decoderCount = 1;
            info->errorCode = stemStatus;
            return;
        }
    }
    if (stopped(stop)) {
        control->deleteDecoders();
        control->decoderCount = 1;
        return;
    }

    // 8. What the engine learns of the source.
    info->sampleRate = sampleRate;
    info->durationFrames = first->durationFrames();
    info->durationSeconds = first->durationSeconds();
    info->framesPerChunk = first->framesPerChunk();
    info->bufferedStart = first->bufferedStartFraction();
    info->bufferedEnd = first->bufferedEndFraction();
    info->downloadRate = first->downloadRate();
}

// ---- Read --------------------------------------------------------------------------

void serveProviderRead(const std::atomic<uint8_t>* stop, providerControl* control, pcmReadRequest* request,
                       pcmReadResult* result) {
    // 1-2. Only a committed request is served; the engine is done writing it.
    int32_t expected = providerCommitted;
    if (!control->state.compare_exchange_strong(expected, providerWorking)) return;
    FileDecoder** decoders = control->decoders;
    const int32_t count = control->decoderCount;
    if (decoders != nullptr) {
        decoders[0]->hlsAutoSwitch = request->hlsAutoSwitch != 0 ? 1 : 0;
        decoders[0]->hlsFailureLimit = request->hlsFailureLimit;
        decoders[0]->hlsPrefetchSeconds = request->hlsPrefetchSeconds;
    }

    // 3. Flags of this read (stalled and buffering carry over).
    result->error = 0;
    result->durationChanged = 0;
    result->dataReady = 0;

    // 4. Nothing opened.
    if (decoders == nullptr) {
        result->bufferedStart = 0.0f;
        result->bufferedEnd = 0.0f;
        result->downloadRate = 0;
        finishRead(control);
        return;
    }
    FileDecoder* first = decoders[0];

    // 5. A finished download replaces the provisional source.
    if (request->reopenDecoders != 0) {
        for (int32_t i = 0; i < count; ++i) decoders[i]->reopenWhenComplete();
        request->reopenDecoders = 0;
    }

    // 6. Download state.
    result->bufferedEnd = first->bufferedEndFraction();
    result->bufferedStart = first->bufferedStartFraction();
    result->downloadRate = first->downloadRate();
    if (result->downloadedPath == nullptr) {
        // The decoder's path lasts until its next open; the result carries the
        // provider's own copy, which lasts until the provider's next open.
        if (control->downloadedPath == nullptr) {
            if (const char* path = first->downloadedFilePath()) control->downloadedPath = strdup(path);
        }
        result->downloadedPath = control->downloadedPath;
    }
    const int32_t durationBefore = first->durationFrames();

    // 7. The seek: every stem goes, and it fails when any stem's seek fails.
    const bool seekGiven = request->seekFrame != INT_MAX;
    if (seekGiven) {
        bool sought = true;
        for (int32_t i = 0; i < count; ++i) {
            if (stopped(stop)) return;
            if (!decoders[i]->seek(request->seekFrame)) sought = false;
        }
        if (stopped(stop)) return;
        if (!sought) {
            result->positionFrames = first->positionFrames();
            finishRead(control);
            return;
        }
    }

    // 8. The read.
    int32_t n = INT_MAX;
    bool sourceEnded = false;
    if (request->frames > 0) {
        BufferSlice& slice = result->slice;
        slice = BufferSlice{{nullptr, nullptr, nullptr, nullptr}, 0, 0, 0, 0.0f};
        // Every stem's reader may deliver a whole chunk of its own beyond the
        // request; stems of one file whose chunks differ get room for the largest.
        int64_t chunk = 0;
        for (int32_t i = 0; i < count; ++i) chunk = std::max<int64_t>(chunk, decoders[i]->framesPerChunk());
        // An HLS stream may prepare a segment of a lower rate inside this read,
        // whose coded frames give up to kLargestCodedFrame frames each.
        if (first->formatKind() == kHlsFormatKind) chunk = std::max<int64_t>(chunk, HlsReader::kLargestCodedFrame);
        const int64_t capacity = chunk + request->frames;
        const size_t bytes = static_cast<size_t>(capacity * 4 + kReadSlackBytes);
        for (int32_t i = 0; i < count; ++i) {
            slice.buffers[i] = BufferPool::acquire(bytes);
            if (slice.buffers[i] == nullptr) {
                releaseResultBuffers(*result);
                break;
            }
        }
        if (slice.buffers[0] == nullptr) {
            if (seekGiven) result->positionFrames = first->positionFrames();
            finishRead(control);
            return;
        }
        const int32_t p0 = first->positionFrames();
        n = first->decode(reinterpret_cast<int16_t*>(slice.buffers[0]), request->frames);
        sourceEnded = n == 0;
        // Stems are local files read in step: only a single decoder reads on.
        if (count == 1) {
            n = readOn(stop, control, first, reinterpret_cast<int16_t*>(slice.buffers[0]), request->frames,
                       std::min(request->waitFrames, request->frames), n, &sourceEnded);
        }
        for (int32_t j = 1; j < count; ++j) {
            if (stopped(stop)) break;
            auto* stem = reinterpret_cast<int16_t*>(slice.buffers[j]);
            const int32_t delivered = std::max(decoders[j]->decode(stem, request->frames), 0);
            // A stem that delivered fewer frames than the first is padded with silence.
            if (n > delivered) std::memset(stem + 2 * static_cast<size_t>(delivered), 0,
                                           static_cast<size_t>(n - delivered) * 4);
        }
        if (stopped(stop)) {
            releaseResultBuffers(*result);
            return;
        }
        slice.startFrame = 0;
        slice.sourceFrames = 0.0f;
        slice.sourcePosition = p0;
        slice.endFrame = std::max(n, 0);
        const int32_t position = first->positionFrames();
        result->positionFrames = position;
        // Stems that drifted from the first follow it again.
        for (int32_t j = 1; j < count; ++j) {
            if (decoders[j]->positionFrames() != position) decoders[j]->seekExact(position);
        }
    }

    // 9. A duration the read has learnt.
    const int32_t durationAfter = first->durationFrames();
    if (durationAfter != durationBefore) {
        result->durationChanged = 1;
        result->durationFrames = durationAfter;
        result->durationMs = first->durationSeconds() * 1000.0;
    }

    // 10. What the read found. The end of the stream is known at once.
    if (sourceEnded) noteSourceEnd(control, first, first->positionFrames(), result);
    if (n == -1) {
        control->emptyReads = 0;
        result->buffering = 1;
        playerSleep(kNoDataWaitMs);
    } else if (n == -2) {
        control->emptyReads = 0;
        result->buffering = 1;
        result->error = 1;
        noteReadFailure(result, first, n, false);
    } else if (n > 0) {
        control->emptyReads = 0;
        if (n != INT_MAX) {
            result->dataReady = 1;
            result->buffering = 0;
        }
    } else if (result->durationChanged != 0 || sourceEnded) {
        control->emptyReads = 0;
    } else {
        // A decoder error. An unfinished download that keeps failing is
        // stalled; a complete source that keeps failing ends where it is, as a
        // read error.
        const bool unfinished = result->bufferedEnd < 1.0f && result->downloadedPath == nullptr;
        bool countEnd = !unfinished;
        if (unfinished && control->emptyReads++ > kEmptyReadLimit) {
            result->stalled = 1;
            noteReadFailure(result, first, n, true);
            countEnd = false;
        }
        if (countEnd && control->emptyReads++ > kEmptyReadLimit) {
            const int32_t position = first->positionFrames();
            const double rate = static_cast<double>(first->sampleRate());
            result->durationFrames = position;
            result->durationMs = rate > 0.0 ? static_cast<double>(position) / rate * 1000.0 : 0.0;
            result->durationChanged = 1;
            control->emptyReads = 0;
            result->error = 1;
            noteReadFailure(result, first, n, false);
        }
    }

    // 11. Buffers without frames go back.
    if (n <= 0) releaseResultBuffers(*result);

    // 12.
    finishRead(control);
}

}  // namespace Quarrytone
