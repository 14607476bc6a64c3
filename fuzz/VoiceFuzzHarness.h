#pragma once
// The voice fuzz harness, shared by the libFuzzer target (fuzz/voice_fuzz.cpp)
// and the replay test of the normal build (tests/fuzz/).
//
// The first byte picks the object: EchoCanceller or VocalPitchCorrector. Each
// step is a control write (any value: integer presets and modes of any value,
// floats of any bit pattern, any sample rate), a reset or custom-note change
// (corrector), or a process call of 0..200000 frames (mono or stereo, in place
// or not, with null pointers now and then) whose samples may carry NaN,
// infinities, huge finite values and subnormals.
//
// What must hold (besides no sanitizer report and no hang):
// - a call with 0 frames or a null pointer writes nothing;
// - once the input has been finite and within +-4 for `settleFrames` frames,
//   the output is finite (a bad sample does no lasting damage).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/FuzzBytes.h"
#include "kit/aec/EchoCanceller.h"
#include "kit/vocal/VocalPitchCorrector.h"

namespace qt::fuzz {

struct VoiceFuzzLimits {
    size_t maxSteps = 128;
    uint64_t maxFrames = 400000;    // frames processed per script, all calls together
    uint32_t maxCallFrames = 200000;
    // Frames of clean input after a bad one before the output must be finite
    // again: longer than every analysis window and ring of both objects.
    uint64_t settleFrames = 65536;
    void (*trace)(const std::string& line) = nullptr;
};

namespace detail {

inline int32_t voiceInteger(ByteReader& bytes) {
    switch (bytes.byte() % 4) {
        case 0: return int32_t(bytes.u32());
        case 1: return bytes.byte() % 2 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
        default: return int32_t(bytes.byte() % 18) - 2;
    }
}

inline float voiceFloat(ByteReader& bytes) {
    switch (bytes.byte() % 4) {
        case 0: return bytes.f32();
        case 1: return pickFloat(bytes.byte());
        default: return float(bytes.u16()) * (500.0f / 65535.0f) - 20.0f;
    }
}

inline uint32_t voiceCallFrames(ByteReader& bytes, uint32_t maximum) {
    const uint8_t shape = bytes.byte();
    uint32_t frames;
    switch (shape % 8) {
        case 0: frames = bytes.u32() % (maximum + 1); break;
        case 1: frames = 0; break;
        case 2: frames = 1 + bytes.byte() % 160; break;
        default: frames = bytes.u16() % 4097u; break;
    }
    return std::min(frames, maximum);
}

// Tracks how long the input has been clean.
struct Settling {
    uint64_t cleanRun = std::numeric_limits<uint64_t>::max() / 2;  // clean frames since the last bad one
    // Notes a call's input; returns whether its output must be finite.
    bool feed(bool clean, uint64_t frames, uint64_t settle) {
        if (!clean) {
            cleanRun = 0;
            return false;
        }
        const bool settled = cleanRun >= settle;
        cleanRun += frames;
        return settled;
    }
};

// What a script keeps while it runs: its outcome, the last few hundred
// characters of what it did (for the failure text), the frames its budget still
// allows and how long its input has been clean.
struct ScriptRun {
    ScriptRun(const char* objectName, uint64_t maxFrames) : object(objectName), framesLeft(maxFrames) {}

    void note(const std::string& s) {
        history += " " + s;
        if (history.size() > 500) history.erase(0, history.size() - 500);
    }
    void fail(size_t step, const std::string& what) {
        outcome.ok = false;
        outcome.failure = std::string(object) + " step " + std::to_string(step) + ": " + what + " [" + history + "]";
    }
    // A call's frames, cut to what is left of the budget (and taken from it).
    uint32_t takeFrames(uint32_t frames) {
        frames = uint32_t(std::min<uint64_t>(frames, framesLeft));
        framesLeft -= frames;
        return frames;
    }

    const char* object;
    FuzzOutcome outcome;
    std::string history;
    uint64_t framesLeft;
    Settling settling;
};

}  // namespace detail

inline FuzzOutcome runCancellerScript(ByteReader& bytes, const VoiceFuzzLimits& limits) {
    using Quarrytone::EchoCanceller;
    auto canceller = std::make_unique<EchoCanceller>();
    EchoCanceller& c = *canceller;
    detail::ScriptRun run("canceller", limits.maxFrames);
    constexpr float sentinel = -12345.5f;
    std::vector<float> speaker, microphone, output;
    for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
        const uint8_t op = bytes.byte() % 8;
        if (op == 0) {
            const int32_t v = detail::voiceInteger(bytes);
            c.filterLengthMode = v;
            run.note("mode=" + std::to_string(v));
        } else if (op == 1) {
            const uint8_t selector = bytes.byte();
            const uint32_t v = pickRate(selector, bytes.u32());
            c.sampleRate = v;
            run.note("rate=" + std::to_string(v));
        } else if (op == 2 || op == 3) {
            const float v = detail::voiceFloat(bytes);
            (op == 2 ? c.doubleTalkProtection : c.adaptationSpeed) = v;
            run.note((op == 2 ? "protection=" : "speed=") + std::to_string(v));
        } else {
            const uint32_t frames = run.takeFrames(detail::voiceCallFrames(bytes, limits.maxCallFrames));
            speaker.resize(frames);
            microphone.resize(frames);
            const bool speakerClean = detail::fillSignal(bytes, speaker.data(), frames);
            const bool microphoneClean = detail::fillSignal(bytes, microphone.data(), frames);
            const uint8_t missing = bytes.byte() % 16;  // 0 null speaker, 1 null microphone, 2 null output
            output.assign(std::max<size_t>(frames, 1), sentinel);
            c.process(missing == 0 ? nullptr : speaker.data(), missing == 1 ? nullptr : microphone.data(),
                      missing == 2 ? nullptr : output.data(), frames);
            run.note("process(" + std::to_string(frames) + (missing <= 2 ? ",null" + std::to_string(missing) : "") +
                     ")");
            if (frames == 0 || missing <= 2) {
                for (float v : output) {
                    if (v != sentinel) {
                        run.fail(step, "a call with 0 frames or a null pointer wrote");
                        return run.outcome;
                    }
                }
                continue;
            }
            const bool mustBeFinite = run.settling.feed(speakerClean && microphoneClean, frames, limits.settleFrames);
            if (mustBeFinite && !allFinite(output.data(), frames)) {
                run.fail(step, "non-finite output from settled clean input (" + std::to_string(frames) + " frames)");
                return run.outcome;
            }
        }
    }
    return run.outcome;
}

inline FuzzOutcome runCorrectorScript(ByteReader& bytes, const VoiceFuzzLimits& limits) {
    using Quarrytone::VocalPitchCorrector;
    auto corrector = std::make_unique<VocalPitchCorrector>();
    VocalPitchCorrector& v = *corrector;
    detail::ScriptRun run("corrector", limits.maxFrames);
    constexpr float sentinel = -12345.5f;
    std::vector<float> input, output;
    for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
        const uint8_t op = bytes.byte() % 12;
        switch (op) {
            case 0:
            case 1:
            case 2:
            case 3: {  // a preset of any value
                Quarrytone::Param<int32_t>* const presets[] = {&v.scale, &v.rangePreset, &v.speedPreset,
                                                               &v.holdPreset};
                static constexpr const char* names[] = {"scale=", "range=", "speed=", "hold="};
                const int32_t x = detail::voiceInteger(bytes);
                *presets[op] = x;
                run.note(names[op] + std::to_string(x));
                break;
            }
            case 4: {
                const float x = detail::voiceFloat(bytes);
                v.tuningReferenceHz = x;
                run.note("tuning=" + std::to_string(x));
                break;
            }
            case 5: {
                const uint8_t selector = bytes.byte();
                const uint32_t x = pickRate(selector, bytes.u32());
                v.sampleRate = x;
                run.note("rate=" + std::to_string(x));
                break;
            }
            case 6: {
                const uint8_t which = bytes.byte();
                v.setCustomNote(which, (which & 0x80) != 0);
                run.note("custom" + std::to_string(which));
                break;
            }
            case 7:
                if (bytes.byte() % 4 == 0) {
                    v.reset();
                    run.note("reset");
                }
                break;
            default: {
                const uint8_t shape = bytes.byte();
                const bool stereo = (shape & 1) != 0;
                const uint32_t frames = run.takeFrames(detail::voiceCallFrames(bytes, limits.maxCallFrames));
                const size_t count = size_t(frames) * (stereo ? 2 : 1);
                input.resize(count);
                const bool clean = detail::fillSignal(bytes, input.data(), count);
                const uint8_t mode = (shape >> 1) % 8;  // 0 in place, 1 null input, 2 null output, else out of place
                output.assign(std::max<size_t>(count, 1), sentinel);
                if (mode == 0) {
                    output.assign(input.begin(), input.end());
                    if (output.empty()) output.push_back(sentinel);
                    v.process(output.data(), output.data(), stereo, frames);
                } else {
                    v.process(mode == 1 ? nullptr : input.data(), mode == 2 ? nullptr : output.data(), stereo, frames);
                }
                run.note(std::string("process(") + std::to_string(frames) + (stereo ? ",stereo" : "") + ",mode" +
                     std::to_string(mode) + ")");
                if (frames == 0 || mode == 1 || mode == 2) {
                    // In place with 0 frames, the buffer is the lone sentinel (input is
                    // empty, and memcmp must not be handed its null data pointer).
                    const bool untouched =
                        mode != 0    ? std::all_of(output.begin(), output.end(), [](float x) { return x == sentinel; })
                        : count == 0 ? output.size() == 1 && output[0] == sentinel
                                     : std::memcmp(output.data(), input.data(), count * sizeof(float)) == 0;
                    if (!untouched) {
                        run.fail(step, "a call with 0 frames or a null pointer wrote");
                        return run.outcome;
                    }
                    break;
                }
                const bool mustBeFinite = run.settling.feed(clean, frames, limits.settleFrames);
                if (mustBeFinite && !allFinite(output.data(), count)) {
                    run.fail(step,
                             "non-finite output from settled clean input (" + std::to_string(frames) + " frames)");
                    return run.outcome;
                }
                break;
            }
        }
    }
    return run.outcome;
}

inline FuzzOutcome runVoiceScript(const uint8_t* data, size_t size, VoiceFuzzLimits limits = {}) {
    ByteReader bytes(data, size);
    if (bytes.byte() % 2 == 0) return runCancellerScript(bytes, limits);
    return runCorrectorScript(bytes, limits);
}

}  // namespace qt::fuzz
