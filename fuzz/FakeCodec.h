#pragma once
// A stand-in format reader for tests and fuzz harnesses, with the script of
// what it reads and answers, and two ways to put it into the decoder's reader
// table: one script for a slot (ScopedCodecSlot), or a script of its own for
// every decoder that opens (ScriptedCodecs). No test framework here.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kit/media/decoder/codecFactories.h"
#include "kit/media/readers/musicCodec.h"

namespace qt::fuzz {

// ---- FakeCodec ------------------------------------------------------------------
// A stand-in format reader. Its audio: frame f has the samples (f % 30000 + 1,
// -(f % 30000 + 1)), so every frame is audible and names its own index.
// Without a script entry a decode delivers min(asked, audio left) frames and
// answers -10 once the audio is used up, else -9; each script entry instead
// gives the result and the frames of one call.
struct FakeCodecScript {
    struct Step {
        int32_t result;
        int32_t frames;
    };
    // What open reports and does.
    bool accepts = true;
    bool setsBuffering = false;
    int32_t duration = 44100;  // the stated duration (0 or less: unknown)
    int32_t audioFrames = -1;  // the decodable frames; -1: the stated duration
    int32_t chunk = 1152;
    int32_t sampleRate = 44100;
    int32_t tagOffset = 0;
    std::deque<Step> steps;
    // One entry is taken per seek: the codec's answer to it (the position moves
    // all the same). Without one a seek answers done, or the end past the audio.
    std::deque<int32_t> seekResults;
    // A script entry delivers at most the frames asked for (and none below 0),
    // as every reader must; off, it may break that promise on purpose.
    bool clampSteps = false;
    // What happened.
    int32_t opens = 0;
    int32_t startOffset = -1;
    std::vector<std::pair<int32_t, int32_t>> decodes;  // (position, frames asked)
    std::vector<std::pair<int32_t, bool>> seeks;       // (frame, exact)

    static int16_t sampleOf(int64_t frame) { return int16_t(frame % 30000 + 1); }
    int32_t frames() const { return audioFrames >= 0 ? audioFrames : duration; }
};

class FakeCodec : public Quarrytone::musicCodec {
public:
    explicit FakeCodec(FakeCodecScript& script) : script(script) {}

    bool open(Quarrytone::audioDataProvider*, int32_t startOffset, Quarrytone::formatHelp*, int32_t* durationFrames,
              int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool, bool* buffering) override {
        ++script.opens;
        script.startOffset = startOffset;
        if (script.setsBuffering) *buffering = true;
        if (!script.accepts) return false;
        *durationFrames = script.duration;
        *sampleRate = script.sampleRate;
        *framesPerChunk = script.chunk;
        *tagOffset = script.tagOffset;
        return true;
    }
    Quarrytone::CodecResult seek(int32_t frame, bool exact, int32_t* newPosition) override {
        script.seeks.push_back({frame, exact});
        position = exact ? frame : frame - frame % script.chunk;
        *newPosition = position;
        if (!script.seekResults.empty()) {
            const int32_t result = script.seekResults.front();
            script.seekResults.pop_front();
            return Quarrytone::CodecResult(result);
        }
        return position >= script.frames() ? Quarrytone::CodecEndOfStream : Quarrytone::CodecDone;
    }
    Quarrytone::CodecResult decode(int16_t* output, int32_t* frames) override {
        script.decodes.push_back({position, *frames});
        int32_t result;
        int32_t n;
        if (!script.steps.empty()) {
            result = script.steps.front().result;
            n = script.steps.front().frames;
            script.steps.pop_front();
            if (script.clampSteps) n = std::max(0, std::min(n, *frames));
        } else {
            const int32_t left = std::max(0, script.frames() - position);
            n = std::min(*frames, left);
            result = n == left ? Quarrytone::CodecEndOfStream : Quarrytone::CodecDone;
        }
        for (int32_t i = 0; i < n; ++i) {
            output[2 * i] = FakeCodecScript::sampleOf(position + i);
            output[2 * i + 1] = int16_t(-FakeCodecScript::sampleOf(position + i));
        }
        position += n;
        *frames = n;
        return Quarrytone::CodecResult(result);
    }

private:
    FakeCodecScript& script;
    int32_t position = 0;
};

// Puts a FakeCodec reading `script` into a slot of the decoder's reader table
// (0 MP3, 1 AAC/MP4, 2 WAV, 3 AIFF) while it lives; an empty script pointer
// empties the slot.
class ScopedCodecSlot {
public:
    ScopedCodecSlot(int32_t slot, FakeCodecScript* script, int32_t formatKind)
        : slot(slot), saved(Quarrytone::codecFactories()[slot]) {
        Quarrytone::codecSlot replacement;
        replacement.formatKind = formatKind;
        if (script != nullptr)
            replacement.create = [script](int32_t) -> std::unique_ptr<Quarrytone::musicCodec> {
                return std::make_unique<FakeCodec>(*script);
            };
        Quarrytone::codecFactories()[slot] = replacement;
    }
    ~ScopedCodecSlot() { Quarrytone::codecFactories()[slot] = saved; }
    ScopedCodecSlot(const ScopedCodecSlot&) = delete;
    ScopedCodecSlot& operator=(const ScopedCodecSlot&) = delete;

private:
    int32_t slot;
    Quarrytone::codecSlot saved;
};

// ---- Scripted decoders ---------------------------------------------------------------
// Puts a FakeCodec into the WAV slot of the decoder's reader table while it
// lives: every WAV the decoder opens is read by a FakeCodec with a script of its
// own, copied from the prototype for the decoder's stem index (else the
// default prototype). `scripts` holds them in the order the decoders were
// opened.
class ScriptedCodecs {
public:
    static constexpr int32_t kWavSlot = 2;
    static constexpr int32_t kWavKind = 3;

    ScriptedCodecs() : saved(Quarrytone::codecFactories()[kWavSlot]) {
        Quarrytone::codecSlot slot;
        slot.formatKind = kWavKind;
        slot.create = [this](int32_t stemIndex) -> std::unique_ptr<Quarrytone::musicCodec> {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = prototypes.find(stemIndex);
            scripts.push_back(found != prototypes.end() ? found->second : prototype);
            stems.push_back(stemIndex);
            return std::make_unique<FakeCodec>(scripts.back());
        };
        Quarrytone::codecFactories()[kWavSlot] = slot;
    }
    ~ScriptedCodecs() { Quarrytone::codecFactories()[kWavSlot] = saved; }
    ScriptedCodecs(const ScriptedCodecs&) = delete;
    ScriptedCodecs& operator=(const ScriptedCodecs&) = delete;

    size_t created() {
        std::lock_guard<std::mutex> lock(mutex);
        return scripts.size();
    }

    FakeCodecScript prototype;
    std::map<int32_t, FakeCodecScript> prototypes;
    std::deque<FakeCodecScript> scripts;  // stable addresses: the codecs hold references
    std::vector<int32_t> stems;

private:
    std::mutex mutex;
    Quarrytone::codecSlot saved;
};

}  // namespace qt::fuzz
