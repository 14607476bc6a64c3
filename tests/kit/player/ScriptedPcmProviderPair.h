#pragma once
// A provider pair whose source and results a test scripts.
//
// One stem, or four, each read from a MemoryAudio of raw PCM (16-bit stereo).
// Source frame f of stem s is frame f - frameOffset of object s, so a source can
// sit anywhere in the int32 range (a live stream near INT_MAX). The pair reports
// the names, colours, mastering values, duration, live flag and error code the
// test gives it; its results can carry the error and stalled flags, a duration
// change or a malformed slice once. Every request is logged.
//
// Like the memory pair it works on the engine's thread: an open completes at
// once (or after `openPolls` calls of pollOpen), a committed read is served in
// the next poll. It can also hold results back (`stalledProvider`) and refuse
// requests. The log has room for kLogCapacity entries before anything can
// allocate; later requests are counted but not logged.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kit/foundation/BufferPool.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/RawPcmReader.h"
#include "kit/player/pcmProvider.h"

namespace qt::test {

using Quarrytone::BufferPool;
using Quarrytone::BufferSlice;
using Quarrytone::MemoryAudio;
using Quarrytone::pcmPairInfo;
using Quarrytone::pcmProvider;
using Quarrytone::pcmProviderPair;
using Quarrytone::pcmReadRequest;
using Quarrytone::RawPcmReader;
using Quarrytone::WebRequest;

inline std::string rawPcmUrl(const MemoryAudio* object) {
    char text[64];
    std::snprintf(text, sizeof text, "memory://raw_pcm_16.%llu",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
    return text;
}

struct ScriptedRequestLog {
    enum class Kind { request, cancel, commit, refused };
    Kind kind;
    int provider;  // 0 Read, 1 Shadow
    pcmReadRequest request;  // as committed (commit entries only)
};

class ScriptedPcmProviderPair;

class ScriptedPcmProvider : public pcmProvider {
public:
    ScriptedPcmProvider(ScriptedPcmProviderPair& owner, int index) : pair(owner), index(index) {}
    ~ScriptedPcmProvider() override {
        release();
        closeReaders();
    }

    bool request() override;
    void cancel() override;
    void commit() override;
    bool poll() override;
    void release() override {
        for (auto& buffer : result.slice.buffers) {
            BufferPool::release(buffer);
            buffer = nullptr;
        }
    }

    void openReaders(const std::vector<MemoryAudio*>& objects) {
        closeReaders();
        for (size_t s = 0; s < objects.size(); ++s) {
            readers[s] = new RawPcmReader(nullptr);
            readers[s]->open(rawPcmUrl(objects[s]).c_str());
        }
        stemReaders = static_cast<int>(objects.size());
        position = 0;
        pending = false;
        finished = false;
    }
    void closeReaders() {
        for (auto*& reader : readers) {
            delete reader;
            reader = nullptr;
        }
        stemReaders = 0;
    }

    ScriptedPcmProviderPair& pair;
    int index;
    RawPcmReader* readers[4] = {};
    int stemReaders = 0;
    int64_t position = 0;   // source position after the last read
    bool pending = false;
    bool finished = false;  // after a stalled result no request is granted
};

class ScriptedPcmProviderPair : public pcmProviderPair {
public:
    static constexpr size_t kLogCapacity = 65536;

    // Script, set before the open (the names and values are reported by it).
    std::vector<MemoryAudio*> objects;   // 1 or 4, raw PCM; not owned
    int64_t frameOffset = 0;             // source frame of object frame 0
    uint32_t sampleRate = 0;             // 0: the first object's
    int32_t durationFrames = -1;         // -1: the first object's length (+ offset)
    bool live = false;
    int32_t errorCode = 0;
    int32_t openPolls = 0;               // pollOpen calls before the open completes
    std::string names[4];
    std::string colours[4];
    // Mastering (a four-stem source).
    float compressorThreshold = -12.0f, compressorInputGain = 1.5f, compressorOutputGain = 0.5f;
    float compressorDryWet = 80.0f, compressorRatio = 4.0f, compressorAttack = 0.01f;
    float compressorRelease = 0.25f, compressorHpCutoff = 60.0f;
    bool compressorEnabled = true;
    float limiterRelease = 0.08f, limiterThreshold = -3.0f, limiterCeiling = -0.5f;
    bool limiterEnabled = true;
    float bufferedEnd = 1.0f;

    // Result script, taken by the next result of the Read provider.
    bool nextError = false;
    bool nextStalled = false;
    bool nextBadSlice = false;            // startFrame 1: not a slice a provider may deliver
    int32_t nextDurationFrames = -1;      // >= 0: a duration change
    int32_t nextErrorCode = 3;            // the code an error or stalled result carries
    const char* nextFailureCause = "";   // and the cause it carries
    bool refuseRequests = false;
    bool holdResults = false;             // committed reads are not served while set
    // While set, reads come back without frames, saying they have not arrived.
    bool dataMissing = false;
    // >= 0: frames from here on are not delivered (no frames, no wait): the
    // source's data ends there whatever its duration says.
    int64_t dataEnd = -1;

    // What happened.
    std::vector<ScriptedRequestLog> log;
    size_t unloggedRequests = 0;
    int opens = 0;
    int closes = 0;

    ScriptedPcmProviderPair() {
        log.reserve(kLogCapacity);
        readProvider = new ScriptedPcmProvider(*this, 0);
        shadowProvider = new ScriptedPcmProvider(*this, 1);
    }
    ~ScriptedPcmProviderPair() override {
        delete readProvider;
        delete shadowProvider;
    }

    ScriptedPcmProvider& read() { return *static_cast<ScriptedPcmProvider*>(readProvider); }
    ScriptedPcmProvider& shadow() { return *static_cast<ScriptedPcmProvider*>(shadowProvider); }

    void open(const char* path, WebRequest*) override {
        std::memset(&info, 0, sizeof info);
        read().release();
        shadow().release();
        read().closeReaders();
        shadow().closeReaders();
        if (path == nullptr) {
            ++closes;
            return;
        }
        ++opens;
        pollsLeft = openPolls;
        if (errorCode != 0 || objects.empty()) {
            info.errorCode = errorCode != 0 ? errorCode : 1005;
            return;
        }
        read().openReaders(objects);
        shadow().openReaders(objects);
        info.sampleRate = sampleRate != 0 ? sampleRate : MemoryAudio::sampleRate(objects[0]);
        const int64_t length = static_cast<int64_t>(read().readers[0]->cursor->durationUnits) + frameOffset;
        info.durationFrames = live ? INT_MAX
                                   : durationFrames >= 0 ? durationFrames
                                                         : static_cast<int32_t>(std::min<int64_t>(length, INT_MAX));
        info.durationSeconds = live ? 0.0 : static_cast<double>(info.durationFrames) / info.sampleRate;
        info.framesPerChunk = 4096;
        info.bufferedEnd = bufferedEnd;
        info.live = live ? 1 : 0;
        info.stems = objects.size() == 4 ? 1 : 0;
        for (int s = 0; s < 4; ++s) {
            std::snprintf(info.stemNames[s], sizeof info.stemNames[s], "%s", names[s].c_str());
            std::snprintf(info.stemColours[s], sizeof info.stemColours[s], "%s", colours[s].c_str());
        }
        info.compressorThreshold = compressorThreshold;
        info.compressorInputGain = compressorInputGain;
        info.compressorOutputGain = compressorOutputGain;
        info.compressorDryWet = compressorDryWet;
        info.compressorRatio = compressorRatio;
        info.compressorAttack = compressorAttack;
        info.compressorRelease = compressorRelease;
        info.compressorHpCutoff = compressorHpCutoff;
        info.compressorEnabled = compressorEnabled ? 1 : 0;
        info.limiterRelease = limiterRelease;
        info.limiterThreshold = limiterThreshold;
        info.limiterCeiling = limiterCeiling;
        info.limiterEnabled = limiterEnabled ? 1 : 0;
    }

    bool pollOpen() override {
        if (pollsLeft > 0) {
            --pollsLeft;
            return false;
        }
        return true;
    }

    void note(ScriptedRequestLog::Kind kind, int provider, const pcmReadRequest& request) {
        if (log.size() < log.capacity()) {
            log.push_back({kind, provider, request});
        } else {
            ++unloggedRequests;
        }
    }

    // Committed requests of one provider, in order.
    std::vector<pcmReadRequest> commits(int provider = 0) const {
        std::vector<pcmReadRequest> out;
        for (const auto& entry : log) {
            if (entry.kind == ScriptedRequestLog::Kind::commit && entry.provider == provider) out.push_back(entry.request);
        }
        return out;
    }
    size_t count(ScriptedRequestLog::Kind kind, int provider = 0) const {
        size_t n = 0;
        for (const auto& entry : log) n += entry.kind == kind && entry.provider == provider;
        return n;
    }

private:
    int pollsLeft = 0;
};

inline bool ScriptedPcmProvider::request() {
    if (pair.refuseRequests || finished || pending) {
        pair.note(ScriptedRequestLog::Kind::refused, index, readRequest);
        return false;
    }
    pair.note(ScriptedRequestLog::Kind::request, index, readRequest);
    return true;
}

inline void ScriptedPcmProvider::cancel() { pair.note(ScriptedRequestLog::Kind::cancel, index, readRequest); }

inline void ScriptedPcmProvider::commit() {
    pair.note(ScriptedRequestLog::Kind::commit, index, readRequest);
    pending = true;
}

inline bool ScriptedPcmProvider::poll() {
    if (!pending || pair.holdResults) return false;
    pending = false;
    auto& r = result;
    r = Quarrytone::pcmReadResult{};
    r.bufferedEnd = pair.bufferedEnd;
    if (readRequest.seekFrame != INT_MAX) position = readRequest.seekFrame;
    r.positionFrames = static_cast<int32_t>(std::min<int64_t>(position, INT_MAX));
    if (index == 0 && pair.dataMissing && readRequest.frames > 0) {
        r.buffering = 1;
    } else if (readRequest.frames > 0 && stemReaders > 0) {
        const int32_t frames = readRequest.frames;
        // Frames at or beyond the end of a non-live source are not there.
        int64_t available = frames;
        if (!pair.live) available = std::min<int64_t>(available, static_cast<int64_t>(pair.info.durationFrames) - position);
        if (index == 0 && pair.dataEnd >= 0) available = std::min<int64_t>(available, pair.dataEnd - position);
        available = std::min<int64_t>(available, static_cast<int64_t>(INT_MAX) - position);
        bool ok = available > 0;
        for (int s = 0; s < stemReaders && ok; ++s) {
            r.slice.buffers[s] = BufferPool::acquire(static_cast<size_t>(available) * 4);
            ok = r.slice.buffers[s] != nullptr;
        }
        int32_t got = 0;
        for (int s = 0; s < stemReaders && ok; ++s) {
            RawPcmReader& reader = *readers[s];
            reader.seek(static_cast<int32_t>(position - pair.frameOffset));
            auto* out = reinterpret_cast<int16_t*>(r.slice.buffers[s]);
            const int32_t n = reader.decode(out, static_cast<int32_t>(available));
            // Past the object's end (a live source runs on): zeros.
            const int32_t copied = n > 0 ? n : 0;
            std::memset(out + 2 * copied, 0, 4 * static_cast<size_t>(available - copied));
            got = static_cast<int32_t>(available);
        }
        if (ok && got > 0) {
            r.slice.sourcePosition = static_cast<int32_t>(position);
            r.slice.endFrame = got;
            r.dataReady = 1;
            position += got;
            if (pair.nextBadSlice && index == 0) {
                r.slice.startFrame = 1;
                pair.nextBadSlice = false;
            }
        } else {
            release();
        }
        r.positionFrames = static_cast<int32_t>(std::min<int64_t>(position, INT_MAX));
    }
    if (index == 0) {
        if (pair.nextError || pair.nextStalled) {
            (pair.nextError ? r.error : r.stalled) = 1;
            r.errorCode = pair.nextErrorCode;
            std::snprintf(r.failureCause, sizeof r.failureCause, "%s", pair.nextFailureCause);
            pair.nextError = pair.nextStalled = false;
        }
        if (pair.nextDurationFrames >= 0) {
            r.durationChanged = 1;
            r.durationFrames = pair.nextDurationFrames;
            r.durationMs = pair.nextDurationFrames * 1000.0 / pair.info.sampleRate;
            pair.info.durationFrames = pair.nextDurationFrames;
            pair.nextDurationFrames = -1;
        }
    }
    return true;
}

}  // namespace qt::test
