#pragma once
// The effects fuzz harness, shared by the libFuzzer target (fuzz/effects_fuzz.cpp)
// and the replay smoke test of the normal build (tests/fuzz/).
//
// A byte string is a script for one of the eight kit effects of the dynamics and
// tone set: the first bytes pick the effect and its construction rate, then each
// step is a field write (any bit pattern; switches and integers included), an
// enable toggle, a sample-rate change, a block of 0..4096 frames of arbitrary or
// generated samples (out of place, in place, with a null input, or through a
// separate side chain), or a call with a missing argument.
//
// What must hold (besides no sanitizer report and no hang):
// - a block whose input (and side chain) is finite and within +-4 gives finite
//   output whenever the call says it wrote;
// - a call that returns false writes nothing;
// - a call with a null output returns false.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "kit/effects/Bitcrusher.h"
#include "kit/effects/Compressor.h"
#include "kit/effects/Compressor2.h"
#include "kit/effects/Gate.h"
#include "kit/effects/GuitarDistortion.h"
#include "kit/effects/Limiter.h"
#include "kit/effects/ThreeBandEQ.h"
#include "kit/effects/Whoosh.h"

namespace qt::fuzz {

struct EffectsFuzzLimits {
    size_t maxSteps = 512;
    uint64_t maxFrames = 1u << 17;  // frames processed per script, all blocks together
    // The finite-output check holds while every sample rate the effect has been
    // given lies in this range (all rates by default). Narrowing it lets a fuzz
    // run look past a known fault at extreme rates.
    uint32_t finiteRateLow = 0;
    uint32_t finiteRateHigh = 0xffffffffu;
    // Likewise, when finite, the check stops for the rest of a script once a block
    // carried a sample larger than this in magnitude or one that is not finite
    // (never, by default).
    float hugeSampleLimit = std::numeric_limits<float>::infinity();
    // When set, gets one line per step (for reproducing a finding).
    void (*trace)(const std::string& line) = nullptr;
};

// True when `limit` is finite and some sample is larger than it in magnitude or
// not finite at all.
inline bool hasHugeSample(const float* samples, size_t count, float limit) {
    if (!(limit < std::numeric_limits<float>::infinity())) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!(samples[i] >= -limit && samples[i] <= limit)) return true;
    }
    return false;
}

// The sample rates a script has used, for reports, and whether all of them lay in
// the checked range.
class RateHistory {
public:
    RateHistory(uint32_t low, uint32_t high) : low(low), high(high) {}
    void saw(uint32_t rate) {
        if (rate < low || rate > high) inRange = false;
        if (rate == last && !text.empty()) return;
        last = rate;
        if (text.size() < 160) text += (text.empty() ? "" : ",") + std::to_string(rate);
    }
    bool allInRange() const { return inRange; }
    const std::string& list() const { return text; }

private:
    uint32_t low, high;
    bool inRange = true;
    uint32_t last = 0;
    std::string text;
};

inline constexpr size_t fuzzedEffectCount = 8;

using FieldRef = std::variant<Quarrytone::Param<float>*, Quarrytone::Param<bool>*,
                              Quarrytone::Param<uint32_t>*, Quarrytone::Param<uint8_t>*>;

struct FuzzedEffect {
    const char* name = "";
    std::unique_ptr<Quarrytone::FX> fx;
    std::vector<std::pair<const char*, FieldRef>> fields;  // enabled and samplerate included

    std::string describe() const {
        std::string s = name;
        for (const auto& field : fields) {
            const char* fieldName = field.first;
            const FieldRef& ref = field.second;
            char text[96];
            std::visit(
                [&](auto* p) {
                    using T = std::remove_reference_t<decltype(p->load())>;
                    if constexpr (std::is_same_v<T, float>)
                        std::snprintf(text, sizeof text, " %s=%.9g", fieldName, double(p->load()));
                    else
                        std::snprintf(text, sizeof text, " %s=%u", fieldName, unsigned(p->load()));
                },
                ref);
            s += text;
        }
        return s;
    }
};

inline FuzzedEffect makeFuzzedEffect(size_t index, uint32_t samplerate) {
    using namespace Quarrytone;
    FuzzedEffect e;
    auto add = [&](const char* n, FieldRef r) { e.fields.emplace_back(n, r); };
    switch (index % fuzzedEffectCount) {
        case 0: {
            auto fx = std::make_unique<Whoosh>(samplerate);
            add("wet", &fx->wet);
            add("frequency", &fx->frequency);
            e.name = "Whoosh";
            e.fx = std::move(fx);
            break;
        }
        case 1: {
            auto fx = std::make_unique<ThreeBandEQ>(samplerate);
            add("low", &fx->low);
            add("mid", &fx->mid);
            add("high", &fx->high);
            e.name = "ThreeBandEQ";
            e.fx = std::move(fx);
            break;
        }
        case 2: {
            auto fx = std::make_unique<Gate>(samplerate);
            add("wet", &fx->wet);
            add("bpm", &fx->bpm);
            add("beats", &fx->beats);
            e.name = "Gate";
            e.fx = std::move(fx);
            break;
        }
        case 3: {
            auto fx = std::make_unique<Compressor>(samplerate);
            add("inputGain", &fx->inputGain);
            add("outputGain", &fx->outputGain);
            add("wet", &fx->wet);
            add("attack", &fx->attack);
            add("release", &fx->release);
            add("ratio", &fx->ratio);
            add("threshold", &fx->threshold);
            add("highPassCutoffFrequency", &fx->highPassCutoffFrequency);
            e.name = "Compressor";
            e.fx = std::move(fx);
            break;
        }
        case 4: {
            auto fx = std::make_unique<Compressor2>(samplerate);
            add("attack", &fx->attack);
            add("hold", &fx->hold);
            add("release", &fx->release);
            add("ratio", &fx->ratio);
            add("threshold", &fx->threshold);
            add("knee", &fx->knee);
            add("makeupGain", &fx->makeupGain);
            add("automaticMakeup", &fx->automaticMakeup);
            e.name = "Compressor2";
            e.fx = std::move(fx);
            break;
        }
        case 5: {
            auto fx = std::make_unique<Limiter>(samplerate);
            add("ceiling", &fx->ceiling);
            add("threshold", &fx->threshold);
            add("release", &fx->release);
            e.name = "Limiter";
            e.fx = std::move(fx);
            break;
        }
        case 6: {
            auto fx = std::make_unique<GuitarDistortion>(samplerate);
            add("gain", &fx->gain);
            add("drive", &fx->drive);
            add("bassFrequency", &fx->bassFrequency);
            add("trebleFrequency", &fx->trebleFrequency);
            add("eq80Hz", &fx->eq80Hz);
            add("eq240Hz", &fx->eq240Hz);
            add("eq750Hz", &fx->eq750Hz);
            add("eq2200Hz", &fx->eq2200Hz);
            add("eq6600Hz", &fx->eq6600Hz);
            add("distortionSound1", &fx->distortionSound1);
            add("distortionSound2", &fx->distortionSound2);
            add("marshallCabinetSimulation", &fx->marshallCabinetSimulation);
            add("adaCabinetSimulation", &fx->adaCabinetSimulation);
            add("vtwinCabinetSimulation", &fx->vtwinCabinetSimulation);
            e.name = "GuitarDistortion";
            e.fx = std::move(fx);
            break;
        }
        default: {
            auto fx = std::make_unique<Bitcrusher>(samplerate);
            add("frequency", &fx->frequency);
            add("bits", &fx->bits);
            e.name = "Bitcrusher";
            e.fx = std::move(fx);
            break;
        }
    }
    e.fields.emplace_back("enabled", &e.fx->enabled);
    e.fields.emplace_back("samplerate", &e.fx->samplerate);
    return e;
}

namespace detail {

inline void writeField(FieldRef ref, ByteReader& bytes) {
    const uint8_t how = bytes.byte();
    std::visit(
        [&](auto* p) {
            using T = std::remove_reference_t<decltype(p->load())>;
            if constexpr (std::is_same_v<T, float>) {
                p->store(how % 2 ? pickFloat(bytes.byte()) : bytes.f32());
            } else if constexpr (std::is_same_v<T, bool>) {
                p->store(how % 2 != 0);
            } else if constexpr (std::is_same_v<T, uint32_t>) {
                if (how % 2) {
                    const uint8_t selector = bytes.byte();
                    p->store(pickRate(selector, bytes.u32()));
                } else {
                    p->store(bytes.u32());
                }
            } else {
                p->store(bytes.byte());
            }
        },
        ref);
}

// Fills `samples` as the script says. Returns whether every sample is finite and
// within +-4 (the case in which the output must be finite).
inline bool fillSignal(ByteReader& bytes, float* samples, size_t count) {
    const uint8_t kind = bytes.byte();
    static const float amplitudes[] = {0.0f, 1e-39f, 1e-3f, 0.5f, 1.0f, 2.0f, 4.0f, 4.5f};
    SignalNoise noise(bytes.u32());
    const float amplitude = amplitudes[(kind >> 2) % 8];
    size_t from = 0;
    switch (kind % 4) {
        case 0:  // raw bit patterns, as far as the script reaches
            from = bytes.floats(samples, count);
            break;
        case 3: {  // a constant, of any value
            const float v = pickFloat(bytes.byte());
            for (size_t i = 0; i < count; ++i) samples[i] = v;
            from = count;
            break;
        }
        default: break;
    }
    for (size_t i = from; i < count; ++i) samples[i] = amplitude * noise.next();
    if (kind % 4 == 2) {  // a few special values in generated noise
        for (int n = bytes.byte() % 4; n > 0; --n) {
            const uint16_t at = bytes.u16();
            const float value = pickFloat(bytes.byte());
            if (count > 0) samples[at % count] = value;
        }
    }
    return allFiniteWithin(samples, count, 4.0f);
}

}  // namespace detail

inline FuzzOutcome runEffectsScript(const uint8_t* data, size_t size, EffectsFuzzLimits limits = {}) {
    using namespace Quarrytone;
    ByteReader bytes(data, size);
    const uint8_t which = bytes.byte();
    const uint8_t rateSelector = bytes.byte();
    FuzzedEffect e = makeFuzzedEffect(which, pickRate(rateSelector, bytes.u32()));
    FX& fx = *e.fx;
    RateHistory rates(limits.finiteRateLow, limits.finiteRateHigh);
    rates.saw(fx.samplerate);
    bool hugeSeen = false;
    constexpr float sentinel = -12345.5f;
    uint64_t framesLeft = limits.maxFrames;
    FuzzOutcome outcome;
    auto fail = [&](size_t step, const std::string& what) {
        outcome.ok = false;
        outcome.failure = "step " + std::to_string(step) + ": " + what + " [" + e.describe() +
                          "; rates used " + rates.list() + "]";
    };

    for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
        const uint8_t op = bytes.byte() % 12;
        auto trace = [&](const std::string& what) {
            if (limits.trace) limits.trace("step " + std::to_string(step) + ": " + what);
        };
        if (op < 3) {
            const auto& field = e.fields[bytes.byte() % e.fields.size()];
            detail::writeField(field.second, bytes);
            rates.saw(fx.samplerate);
            if (limits.trace) trace(std::string("write ") + field.first + " -> " + e.describe());
        } else if (op == 3) {
            fx.enabled = !fx.enabled;
            trace(std::string("enabled = ") + (fx.enabled ? "true" : "false"));
        } else if (op == 4) {
            const uint8_t selector = bytes.byte();
            fx.samplerate = pickRate(selector, bytes.u32());
            rates.saw(fx.samplerate);
            trace("samplerate = " + std::to_string(fx.samplerate));
        } else if (op < 10) {
            uint32_t frames = bytes.u16() % 4097u;
            if (frames > framesLeft) frames = uint32_t(framesLeft);
            framesLeft -= frames;
            const size_t count = 2 * size_t(frames);
            std::vector<float> input(count);
            const bool cleanInput = detail::fillSignal(bytes, input.data(), count);
            if (hasHugeSample(input.data(), count, limits.hugeSampleLimit)) hugeSeen = true;
            const uint8_t mode = bytes.byte() % 4;
            std::vector<float> output;
            bool wrote = false;
            bool clean = cleanInput;
            const char* how = "";
            if (mode == 1) {  // in place
                output = input;
                wrote = fx.process(output.data(), output.data(), frames);
                how = "in place";
                // Bit patterns, so that NaN samples compare too.
                if (!wrote && count > 0 &&
                    std::memcmp(output.data(), input.data(), count * sizeof(float)) != 0) {
                    fail(step, "returned false but wrote (in place, " + std::to_string(frames) + " frames)");
                    return outcome;
                }
            } else {
                output.assign(count, sentinel);
                if (mode == 2) {
                    wrote = fx.process(nullptr, output.data(), frames);
                    clean = true;  // a null input is silence or refused
                    how = "null input";
                } else if (mode == 3 && which % fuzzedEffectCount == 4) {
                    std::vector<float> sidechain(count);
                    clean = detail::fillSignal(bytes, sidechain.data(), count) && cleanInput;
                    if (hasHugeSample(sidechain.data(), count, limits.hugeSampleLimit)) hugeSeen = true;
                    wrote = static_cast<Compressor2&>(fx).processWithSidechain(input.data(), sidechain.data(),
                                                                               output.data(), frames);
                    how = "with side chain";
                } else {
                    wrote = fx.process(input.data(), output.data(), frames);
                    how = "out of place";
                }
                if (!wrote) {
                    for (float v : output) {
                        if (v != sentinel) {
                            fail(step, std::string("returned false but wrote (") + how + ", " +
                                           std::to_string(frames) + " frames)");
                            return outcome;
                        }
                    }
                }
            }
            if (limits.trace) {
                float inPeak = 0.0f;
                size_t nonFinite = 0, firstBad = count, lastBad = 0;
                for (size_t i = 0; i < count; ++i) {
                    const float v = input[i];
                    if (!(v - v == 0.0f)) {
                        ++nonFinite;
                        firstBad = std::min(firstBad, i / 2);
                        lastBad = i / 2;
                    } else if (std::fabs(v) > inPeak) {
                        inPeak = std::fabs(v);
                    }
                }
                std::string bad;
                if (nonFinite > 0)
                    bad = ", " + std::to_string(nonFinite) + " non-finite samples in frames " +
                          std::to_string(firstBad) + ".." + std::to_string(lastBad);
                trace("block of " + std::to_string(frames) + " frames " + how + (clean ? ", clean" : ", unclean") +
                      " (finite peak " + std::to_string(inPeak) + bad + "): " + (wrote ? "wrote" : "false") +
                      (wrote && !allFinite(output.data(), count) ? ", non-finite output" : ""));
            }
            if (wrote && clean && rates.allInRange() && !hugeSeen && !allFinite(output.data(), count)) {
                fail(step, std::string("non-finite output from a clean block (") + how + ", " +
                               std::to_string(frames) + " frames)");
                return outcome;
            }
        } else {
            trace("a call with a missing argument or a meter read");
            float one[2] = {sentinel, sentinel};
            const float in[2] = {0.25f, -0.25f};
            switch (bytes.byte() % 4) {
                case 0:
                    if (fx.process(in, nullptr, 1)) {
                        fail(step, "a null output was accepted");
                        return outcome;
                    }
                    break;
                case 1:
                    fx.process(in, one, 0);
                    if (one[0] != sentinel || one[1] != sentinel) {
                        fail(step, "a 0-frame call wrote");
                        return outcome;
                    }
                    break;
                case 2:
                    if (auto* k = dynamic_cast<Compressor*>(&fx)) k->readGainReductionDb();
                    if (auto* k = dynamic_cast<Compressor2*>(&fx)) k->readGainReductionDb();
                    if (auto* k = dynamic_cast<Limiter*>(&fx)) k->readGainReductionDb();
                    break;
                default:
                    if (auto* k = dynamic_cast<Compressor2*>(&fx)) {
                        if (k->processWithSidechain(in, nullptr, one, 1)) {
                            fail(step, "a null side chain was accepted");
                            return outcome;
                        }
                    }
                    break;
            }
        }
    }
    return outcome;
}

}  // namespace qt::fuzz
