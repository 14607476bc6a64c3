#pragma once
// The provider step fuzz harnesses, shared by the libFuzzer targets
// (fuzz/stems_metadata_fuzz.cpp, fuzz/provider_steps_fuzz.cpp) and the replay
// test of the normal build (tests/fuzz/).
//
// Stem metadata: any text goes to readStemsMetadata. What must hold: a text
// that is not read leaves the record as it was; names and colours end with a
// zero inside their fields and never end in the middle of a UTF-8 sequence;
// every number is finite; the stems flag is set exactly when the text was read.
//
// Provider steps: a script gives one to four FakeCodec scripts (durations,
// chunks, rates, scripted decode and seek results) over a complete or a
// still arriving source, then runs the engine's and the worker's calls in any
// order on one threadedPcmProvider: request, fill and commit, serve, poll and
// release, cancel, opens and closes (also of four stems), and the stop flag.
// What must hold (besides no sanitizer report and no hang): the request state
// is one of 0..5, and 3 only once stopped; a ready result holds a buffer for
// every stem and none beyond them exactly when it has data, at most the frames
// asked for plus one chunk, the first stem's frames being the reader's frames
// at the slice's position; the empty-read count stays within its limit; only
// an unfinished source stalls; and once the provider is gone the buffer pool
// is back at its baseline.

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FakeByteSource.h"
#include "fuzz/FakeCodec.h"
#include "fuzz/FuzzBytes.h"
#include "fuzz/PlayerFuzzHarness.h"
#include "kit/foundation/BufferPool.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/player/playerSharedState.h"
#include "kit/player/providerSteps.h"
#include "kit/player/threadedPcmProvider.h"

namespace qt::fuzz {

// A provider's records and control block outside any pair, for driving the
// steps by hand on one thread.
struct StepProvider {
    Quarrytone::providerControl control;
    Quarrytone::pcmReadRequest request{};
    Quarrytone::pcmReadResult result{};
    Quarrytone::pcmPairInfo info{};
    std::atomic<uint8_t> stop{0};

    StepProvider() { request.seekFrame = INT_MAX; }
    ~StepProvider() {
        if (control.state.load() == Quarrytone::providerDone) Quarrytone::releaseResultBuffers(result);
        control.deleteDecoders();
    }
    StepProvider(const StepProvider&) = delete;
    StepProvider& operator=(const StepProvider&) = delete;

    void open(const Quarrytone::pcmOpenParams& params) {
        Quarrytone::openProviderDecoders(&stop, &params, &info, &control, &request, &result);
    }
    // Commits a request and serves it.
    void serve(int32_t seekFrame, int32_t frames) {
        request.seekFrame = seekFrame;
        request.frames = frames;
        control.state.store(Quarrytone::providerCommitted);
        Quarrytone::serveProviderRead(&stop, &control, &request, &result);
    }
    // The engine's part after a poll: the buffers go back, the provider is idle.
    void release() {
        Quarrytone::releaseResultBuffers(result);
        control.state.store(Quarrytone::providerIdle);
    }
    const int16_t* stem(int s) const { return reinterpret_cast<const int16_t*>(result.slice.buffers[s]); }
};

// ---- Stem metadata ---------------------------------------------------------------------

namespace detail {

inline bool fieldIsText(const char* field, size_t size, std::string& why) {
    const size_t n = strnlen(field, size);
    if (n == size) {
        why = "no terminating zero";
        return false;
    }
    // A cut must not leave the start of a multi-byte sequence without its end.
    size_t i = n;
    size_t continuation = 0;
    while (i > 0 && (static_cast<unsigned char>(field[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i > 0) {
        const unsigned char lead = static_cast<unsigned char>(field[i - 1]);
        const size_t needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (needed > continuation) {
            why = "ends inside a UTF-8 sequence";
            return false;
        }
    }
    return true;
}

}  // namespace detail

inline FuzzOutcome runStemsMetadataInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Quarrytone::pcmPairInfo info;
    Quarrytone::resetPairInfo(&info);
    const Quarrytone::pcmPairInfo before = info;
    const bool read = Quarrytone::readStemsMetadata(text.c_str(), &info);
    FuzzOutcome outcome;
    auto fail = [&](const std::string& why) {
        if (outcome.ok) outcome = FuzzOutcome{false, why};
    };
    if (!read && std::memcmp(&info, &before, sizeof info) != 0) fail("a text that was not read changed the record");
    if ((info.stems != 0) != read) fail("the stems flag differs from the answer");
    std::string why;
    for (int s = 0; s < 4; ++s) {
        if (!detail::fieldIsText(info.stemNames[s], sizeof info.stemNames[s], why))
            fail("stem name " + std::to_string(s) + ": " + why);
        if (!detail::fieldIsText(info.stemColours[s], sizeof info.stemColours[s], why))
            fail("stem colour " + std::to_string(s) + ": " + why);
    }
    const float values[] = {info.compressorThreshold, info.compressorInputGain, info.compressorOutputGain,
                            info.compressorDryWet,   info.compressorRatio,     info.compressorAttack,
                            info.compressorRelease,  info.compressorHpCutoff,  info.limiterRelease,
                            info.limiterThreshold,   info.limiterCeiling};
    for (float value : values)
        if (!std::isfinite(value)) fail("a mastering value is not finite");
    if (!read && (info.compressorEnabled || info.limiterEnabled)) fail("mastering enabled from a text not read");
    return outcome;
}

// ---- Provider steps ----------------------------------------------------------------------

struct ProviderStepsLimits {
    size_t maxOps = 300;
    int64_t maxFrames = 2000000;  // frames asked for per script, all reads together
    void (*trace)(const std::string& line) = nullptr;  // one line per operation
};

namespace detail {

// Decoders over a source of their own that starts like a WAV file, so that the
// FakeCodec in the WAV slot reads them.
struct StepDecoders {
    std::vector<std::unique_ptr<FakeByteSource>> sources;  // outlive the decoders

    static StepDecoders*& current() {
        static StepDecoders* c = nullptr;
        return c;
    }
    static Quarrytone::FileDecoder* make() {
        std::vector<uint8_t> bytes(256, 0);
        std::memcpy(bytes.data(), "RIFF\xF8\0\0\0WAVE", 12);
        auto source = std::make_unique<FakeByteSource>(std::move(bytes));
        source->keepLog = false;
        auto* decoder = new Quarrytone::FileDecoder();
        decoder->internals->substituteSource = source.get();
        current()->sources.push_back(std::move(source));
        return decoder;
    }
};

inline int32_t pickResult(ByteReader& in) {
    static const int32_t results[] = {-9, -9, -9, -10, -7, -8, -6};
    const uint8_t b = in.byte();
    return b % 8 < 7 ? results[b % 8] : int32_t(int8_t(in.byte()));
}

inline int32_t pickFrame(ByteReader& in) {
    switch (in.byte() % 6) {
        case 0: return INT_MAX;
        case 1: return int32_t(in.u32());
        case 2: return -int32_t(in.u16() % 5000);
        default: return int32_t(in.u32() % 600000);
    }
}

inline int32_t pickFrames(ByteReader& in) {
    switch (in.byte() % 8) {
        case 0: return 0;
        case 1: return -int32_t(in.u16());
        case 2: return int32_t(in.u32() % 3000000);
        default: return int32_t(in.u16() % 20000);
    }
}

class StepScript {
public:
    StepScript(ByteReader& in, const ProviderStepsLimits& limits) : in(in), limits(limits) {}

    FuzzOutcome run() {
        const uint8_t config = in.byte();
        stems = (config & 1) != 0;
        path = (config & 2) != 0 ? "memory://audiofile.1" : "fuzz.wav";  // a memory source counts as arriving
        for (int32_t key : {0, 2, 3, 4}) {
            if (key > 0 && !stems) break;
            FakeCodecScript script;
            script.clampSteps = true;
            script.accepts = in.byte() % 8 != 0;
            script.duration = int32_t(in.u32() % 3000000) - 1000;
            script.chunk = 1 + in.u16() % 8192;
            script.sampleRate = int32_t(pickRate(in.byte(), in.u32()));
            for (uint32_t k = in.byte() % 4; k > 0; --k) script.seekResults.push_back(pickResult(in));
            for (uint32_t k = in.byte(); k > 0; --k) {
                const int32_t result = pickResult(in);
                const int32_t frames = in.byte() % 4 == 0 ? int32_t(in.u32()) : int32_t(in.u16());
                script.steps.push_back({result, frames});
            }
            codecs.prototypes[key] = script;
        }
        open();
        for (size_t op = 0; op < limits.maxOps && !in.empty() && outcome.ok; ++op) {
            const uint8_t code = in.byte() % 10;
            step(code);
            check();
            if (limits.trace) {
                const Quarrytone::pcmReadResult& r = p.result;
                limits.trace("op " + std::to_string(code) + ": state " + std::to_string(p.control.state.load()) +
                             " seek " + std::to_string(p.request.seekFrame) + " frames " +
                             std::to_string(p.request.frames) + " data " + std::to_string(r.dataReady) + " end " +
                             std::to_string(r.slice.endFrame) + " stalled " + std::to_string(r.stalled) +
                             " cut " + std::to_string(r.durationChanged) + " stop " +
                             std::to_string(p.stop.load()) + " buffers " +
                             std::to_string(detail::poolBytesInUse()));
            }
        }
        return outcome;
    }

private:
    void fail(const std::string& why) {
        if (!outcome.ok) return;
        outcome.ok = false;
        outcome.failure = why + " (state " + std::to_string(p.control.state.load()) + ", decoders " +
                          std::to_string(p.control.decoderCount) + ", asked " + std::to_string(p.request.frames) + ")";
    }

    void open(bool close = false) {
        Quarrytone::pcmOpenParams params{};
        params.path = close ? nullptr : const_cast<char*>(path);
        params.hlsAutoSwitch = 1;
        p.open(params);
        if (p.info.errorCode != 0 || close || !stems || p.control.decoders == nullptr) return;
        // Four stems, as the open makes them for a four-stem file.
        auto** four = new Quarrytone::FileDecoder*[4]();
        four[0] = p.control.decoders[0];
        delete[] p.control.decoders;
        p.control.decoders = four;
        p.control.decoderCount = 4;
        for (int32_t i = 1; i < 4; ++i) {
            four[i] = StepDecoders::make();
            if (four[i]->open(path, false, 0, 0, i + 1, nullptr) != 0) {
                p.control.deleteDecoders();
                p.control.decoderCount = 1;
                return;
            }
        }
    }

    void serve() {
        Quarrytone::serveProviderRead(&p.stop, &p.control, &p.request, &p.result);
        if (p.control.state.load() == Quarrytone::providerDone) checkResult();
    }

    // Every operation reads all of its bytes before it acts, so that a script
    // means the same whatever state the provider is in.
    void step(uint8_t op) {
        Quarrytone::providerControl& c = p.control;
        switch (op) {
            case 0:
            case 1:
            case 2: {  // the engine's request, then the worker, then the engine's poll
                Quarrytone::pcmReadRequest next{};
                next.seekFrame = pickFrame(in);
                next.frames = pickFrames(in);
                next.hlsFailureLimit = int32_t(in.u32());
                next.hlsPrefetchSeconds = int32_t(in.u32());
                next.hlsAutoSwitch = in.byte();
                next.reopenDecoders = in.byte() % 8 == 0;
                int32_t expected = Quarrytone::providerIdle;
                if (!c.state.compare_exchange_strong(expected, Quarrytone::providerClaimed)) break;
                if (next.frames > 0 && (framesAsked += next.frames) > limits.maxFrames) next.frames = 0;
                p.request = next;
                c.state.store(Quarrytone::providerCommitted);
                serve();
                release();
                break;
            }
            case 3: serve(); break;  // nothing committed, or a claim committed earlier
            case 4: {
                int32_t expected = Quarrytone::providerClaimed;
                c.state.compare_exchange_strong(expected, Quarrytone::providerIdle);
                break;
            }
            case 5:
            case 6: {
                const int32_t state = c.state.load();
                if (state != Quarrytone::providerClaimed && state != Quarrytone::providerWorking) open(op == 6);
                break;
            }
            case 7:
                if (in.byte() % 4 == 0) p.stop.store(1);
                break;
            case 8: release(); break;
            default: {  // a claim, committed now or left for a later cancel
                const bool commit = in.byte() % 2 != 0;
                const int32_t seekFrame = pickFrame(in);
                const int32_t frames = std::min<int32_t>(pickFrames(in), 4096);
                int32_t expected = Quarrytone::providerIdle;
                if (!c.state.compare_exchange_strong(expected, Quarrytone::providerClaimed) || !commit) break;
                p.request.seekFrame = seekFrame;
                p.request.frames = frames;
                c.state.store(Quarrytone::providerCommitted);
                break;
            }
        }
    }

    // The provider's release: the buffers go back, a stalled provider finishes.
    void release() {
        int32_t expected = Quarrytone::providerDone;
        if (p.control.state.load() != expected) return;
        Quarrytone::releaseResultBuffers(p.result);
        p.control.state.compare_exchange_strong(
            expected, p.result.stalled != 0 ? Quarrytone::providerFinished : Quarrytone::providerIdle);
    }

    void checkResult() {
        const Quarrytone::pcmReadResult& r = p.result;
        const int32_t count = p.control.decoders != nullptr ? p.control.decoderCount : 1;
        for (int s = 0; s < 4; ++s) {
            const bool present = r.slice.buffers[s] != nullptr;
            if (present != (r.dataReady != 0 && s < count)) {
                fail("buffer of stem " + std::to_string(s) + (present ? " present" : " missing"));
                return;
            }
        }
        if (r.stalled && std::strcmp(path, "fuzz.wav") == 0) fail("a complete source stalled");
        if (r.dataReady == 0) return;
        if (p.control.decoders == nullptr) return fail("data without decoders");
        const int64_t chunk = p.control.decoders[0]->framesPerChunk();
        if (r.slice.startFrame != 0 || r.slice.endFrame < 1 || r.slice.endFrame > int64_t(p.request.frames) + chunk) {
            return fail("slice " + std::to_string(r.slice.startFrame) + ".." + std::to_string(r.slice.endFrame));
        }
        const int16_t* frames = p.stem(0);
        for (int32_t i = 0; i < r.slice.endFrame; ++i) {
            const int64_t at = int64_t(r.slice.sourcePosition) + i;
            const int16_t left = at < 0 ? 0 : FakeCodecScript::sampleOf(at);
            if (frames[2 * i] != left || frames[2 * i + 1] != int16_t(-left)) {
                return fail("frame " + std::to_string(i) + " of the slice at " + std::to_string(r.slice.sourcePosition) +
                            " holds " + std::to_string(frames[2 * i]));
            }
        }
    }

    void check() {
        const Quarrytone::providerControl& c = p.control;
        const int32_t state = c.state.load();
        if (state < 0 || state > 5) return fail("state out of range");
        if (state == Quarrytone::providerWorking && p.stop.load() == 0) fail("left working without a stop");
        if (c.decoderCount != 1 && c.decoderCount != 4) fail("decoder count");
        if (c.decoders != nullptr)
            for (int32_t i = 0; i < c.decoderCount; ++i)
                if (c.decoders[i] == nullptr) fail("a missing decoder");
        if (c.emptyReads < 0 || c.emptyReads > 102) fail("empty reads " + std::to_string(c.emptyReads));
        if (state != Quarrytone::providerDone) {
            for (float* buffer : p.result.slice.buffers)
                if (buffer != nullptr) fail("a buffer held outside a ready result");
        }
    }

    ByteReader& in;
    const ProviderStepsLimits& limits;
    ScriptedCodecs codecs;  // outlives the provider's decoders, which read its scripts
    StepProvider p;
    FuzzOutcome outcome;
    bool stems = false;
    const char* path = "fuzz.wav";
    int64_t framesAsked = 0;
};

}  // namespace detail

inline FuzzOutcome runProviderStepsScript(const uint8_t* data, size_t size, const ProviderStepsLimits& limits = {}) {
    Quarrytone::BufferPool::start();
    const Quarrytone::playerSleepFunction previousSleep = Quarrytone::setPlayerSleepFunction(&detail::noSleep);
    detail::StepDecoders decoders;
    detail::StepDecoders::current() = &decoders;
    const Quarrytone::providerDecoderFactory previousFactory =
        Quarrytone::setProviderDecoderFactory(&detail::StepDecoders::make);
    const int64_t baseline = detail::poolBytesInUse();
    ByteReader bytes(data, size);
    FuzzOutcome outcome;
    {
        detail::StepScript script(bytes, limits);
        outcome = script.run();
    }
    Quarrytone::setProviderDecoderFactory(previousFactory);
    Quarrytone::setPlayerSleepFunction(previousSleep);
    detail::StepDecoders::current() = nullptr;
    const int64_t after = detail::poolBytesInUse();
    if (outcome.ok && after != baseline) {
        outcome.ok = false;
        outcome.failure = "pool bytes in use " + std::to_string(after) + " after the provider, baseline " +
                          std::to_string(baseline);
    }
    return outcome;
}

}  // namespace qt::fuzz
