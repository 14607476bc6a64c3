/*
 * Runs a script, read byte by byte from one ByteReader, against one of eleven targets: six kit
 * objects wrapped in ScriptedKit, or five nodes wrapped in ScriptedNode. runEffectsScriptFuzz
 * reads the target byte and passes the same reader on, so the construction bytes and then the step
 * bytes follow in one stream. Each runner loops until maxSteps or the bytes run out, reading an op
 * byte and then its operands. Block steps check that a call which wrote nothing left its output
 * alone, using sentinels or a byte compare. The finite-output rule applies only while RateHistory
 * says every rate was in range and no huge sample has been seen.
 */
#pragma once
// The time-effects script harness, shared by the libFuzzer target
// (fuzz/effects_script.cpp) and the replay test of the normal build
// (tests/fuzz/).
//
// A byte string is a script for one of Echo, DelayLine, Reverb, Flanger, Clipper
// and Roll, or one of the nodes EchoNode, DelayNode, ReverbNode, FlangerNode and
// RollNode: field writes of any float bit pattern (setters and mix controls
// included), enabled toggles, sample-rate changes, and blocks of 0..50000 frames
// whose samples may carry NaN, infinities, huge finite values and subnormals
// (for the nodes: property writes of any type, bus-format negotiations and
// buses of one to three channels, planar or interleaved).
//
// What must hold (besides no sanitizer report and no hang):
// - a block whose input is finite and within +-1 gives finite output whatever
//   came before it (a bad sample does no lasting damage);
// - a kit call that returns false writes nothing, and a null output is refused;
// - the Clipper's output is finite for any finite input, however large (it
//   copies its input when inactive, non-finite samples included).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "extension/DelayNode.h"
#include "extension/EchoNode.h"
#include "extension/FlangerNode.h"
#include "extension/ReverbNode.h"
#include "extension/RollNode.h"
#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/FuzzBytes.h"
#include "fuzz/NodesFuzzHarness.h"
#include "kit/effects/Clipper.h"
#include "kit/effects/DelayLine.h"
#include "kit/effects/Echo.h"
#include "kit/effects/Flanger.h"
#include "kit/effects/Reverb.h"
#include "kit/effects/Roll.h"

namespace qt::fuzz {

// Limits for one script run. With the defaults every case is checked; the finite range and
// hugeSampleLimit only ever turn checks off.
struct EffectsScriptLimits {
    size_t maxSteps = 256;
    // Once this budget is spent, later block steps are cut to zero frames but still run and still
    // read their signal bytes.
    uint64_t maxFrames = 1u << 18;  // frames processed per script, all blocks together
    // Cap on a single block, passed to scriptBlockFrames as its maximum.
    uint32_t maxBlockFrames = 50000;
    // The finite-output check is skipped for the rest of a script once a block
    // carried a sample larger than this in magnitude or not finite (never, by
    // default: no input may do lasting damage). For looking past a known fault.
    float hugeSampleLimit = std::numeric_limits<float>::infinity();
    // As EffectsFuzzLimits: the check holds while every rate lies in this range.
    uint32_t finiteRateLow = 0;
    uint32_t finiteRateHigh = 0xffffffffu;
    void (*trace)(const std::string& line) = nullptr;
};

// These counts match the switch cases below: the kit switch has five cases plus default, the node
// switch four plus default, so targets are indexed 0..10.
inline constexpr size_t scriptedKitCount = 6;
inline constexpr size_t scriptedNodeCount = 5;
inline constexpr size_t scriptedTargetCount = scriptedKitCount + scriptedNodeCount;

// One kit object behind a uniform face: settable fields, an optional enabled
// flag and sample rate, and a block call on interleaved stereo.
struct ScriptedKit {
    // Used by describe and so shows up in every failure message.
    const char* name = "";
    // Keeps the kit object alive. The field and process lambdas capture raw pointers to it, so it
    // must live as long as this struct. Returning the struct by value moves the pointer, but the
    // heap object stays where it is.
    std::shared_ptr<void> owner;
    // One script-writable control. The set and get functions let the script treat params, plain
    // members and method-only controls the same way.
    struct Field {
        const char* name;
        std::function<void(float)> set;
        std::function<float()> get;  // null for write-only controls
    };
    // Indexed by a script byte modulo its size. Every kit adds at least one field (the DelayLine
    // has exactly one), so the modulo never divides by zero.
    std::vector<Field> fields;
    // Null for the DelayLine and the Clipper; a toggle step is then a no-op that is still traced.
    Quarrytone::Param<bool>* enabled = nullptr;
    // Null for the Clipper. Rate steps then still consume their bytes but add nothing to the rate
    // history.
    Quarrytone::Param<uint32_t>* samplerate = nullptr;
    // Returns whether it wrote output. `input` may be null.
    std::function<bool(const float* input, float* output, uint32_t frames)> process;
    bool finiteForAnyFinite = false;  // finite output for finite input of any size (the Clipper)
    bool nullOutputOk = false;   // DelayLine and Clipper have no output pointer check
    // When true, a null-input block that wrote is judged by its own output. When false, such a
    // block counts as clean only if it returned false, and then there is nothing to check.
    bool nullInputIsSilence = true;

    // Builds the bracketed state in failure messages. %.9g prints enough digits to reproduce each
    // float exactly; write-only fields are skipped.
    std::string describe() const {
        std::string s = name;
        for (const Field& f : fields) {
            if (!f.get) continue;
            char text[80];
            std::snprintf(text, sizeof text, " %s=%.9g", f.name, double(f.get()));
            s += text;
        }
        if (enabled) s += std::string(" enabled=") + (enabled->load() ? "1" : "0");
        if (samplerate) s += " samplerate=" + std::to_string(samplerate->load());
        return s;
    }
};

namespace detail {

// Construction rates: any initial rate, a bounded maximum (memory grows with it).
inline uint32_t constructionMaximum(uint8_t selector) {
    // The maximum is picked from these eight entries by selector modulo 8, independent of the
    // initial rate, so the initial rate can exceed it. For example, selector 13 gives 13 % 8 = 5,
    // which is 384000.
    static const uint32_t rates[] = {8000u, 44100u, 48000u, 96000u, 192000u, 384000u, 1u, 48000u};
    return rates[selector % 8];
}

// The lambdas capture the Param by reference, so the Param must outlive the Field; the kit's owner
// pointer ensures that. set assigns the float, which converts to T; get loads the value and widens
// it to float.
template <typename T>
ScriptedKit::Field paramField(const char* name, Quarrytone::Param<T>& p) {
    return {name, [&p](float v) { p = v; }, [&p] { return float(p.load()); }};
}

// Reads, in order: a rate selector byte, a u32 for pickRate, a maximum selector byte, and then for
// the DelayLine one more shape byte. The kit is chosen by index modulo scriptedKitCount.
inline ScriptedKit makeScriptedKit(size_t index, ByteReader& bytes) {
    using namespace Quarrytone;
    ScriptedKit k;
    const uint8_t rateSelector = bytes.byte();
    const uint32_t initial = pickRate(rateSelector, bytes.u32());
    const uint32_t maximum = constructionMaximum(bytes.byte());
    switch (index % scriptedKitCount) {
        case 0: {
            auto fx = std::make_shared<Echo>(initial, maximum);
            Echo* e = fx.get();
            k.name = "Echo";
            // applyMix has no getter, so describe omits it.
            k.fields = {paramField("dry", e->dry), paramField("wet", e->wet), paramField("bpm", e->bpm),
                        paramField("beats", e->beats), paramField("decay", e->decay),
                        {"applyMix", [e](float v) { e->applyMix(v); }, nullptr}};
            k.enabled = &e->enabled;
            k.samplerate = &e->samplerate;
            k.process = [e](const float* in, float* out, uint32_t n) { return e->process(in, out, n); };
            // The shared_ptr<Echo> converts to shared_ptr<void>. Its control block keeps the Echo
            // deleter, so destruction stays correctly typed.
            k.owner = fx;
            break;
        }
        case 1: {
            // The shape byte picks both the delay and the block size. For example, shape 11 gives
            // 11 % 4 = 3, so 5000, and (11 >> 2) % 4 = 2, so 1024.
            static const uint32_t delays[] = {0u, 1u, 100u, 5000u};
            static const int32_t blocks[] = {1, 64, 1024, 48000};
            const uint8_t shape = bytes.byte();
            // The DelayLine's maximum rate is capped at 192000 whatever the selector chose.
            auto line = std::make_shared<DelayLine>(delays[shape % 4], std::min<uint32_t>(maximum, 192000u),
                                                    blocks[(shape >> 2) % 4], initial);
            DelayLine* d = line.get();
            k.name = "DelayLine";
            k.fields = {paramField("delayMs", d->delayMs)};
            k.samplerate = &d->samplerate;
            // DelayLine::process returns a pointer to its own delayed samples or null. The frame
            // count is clamped to INT32_MAX to fit its int32_t parameter. The wrapper copies 2n
            // floats out only when an output is given, so a null output still returns true; that
            // is why nullOutputOk is set.
            k.process = [d](const float* in, float* out, uint32_t n) {
                const float* delayed = d->process(in, int32_t(std::min<uint32_t>(n, INT32_MAX)));
                if (delayed == nullptr) return false;
                if (out != nullptr) std::memcpy(out, delayed, size_t(n) * 2 * sizeof(float));
                return true;
            };
            k.nullOutputOk = true;
            k.nullInputIsSilence = false;  // a null input resets the line and gives nothing
            k.owner = line;
            break;
        }
        case 2: {
            auto fx = std::make_shared<Reverb>(initial, maximum);
            Reverb* r = fx.get();
            k.name = "Reverb";
            k.fields = {paramField("dry", r->dry),         paramField("wet", r->wet),
                        paramField("mix", r->mix),         paramField("width", r->width),
                        paramField("damping", r->damping), paramField("roomSize", r->roomSize),
                        paramField("preDelayMs", r->preDelayMs), paramField("lowCutFrequency", r->lowCutFrequency),
                        {"applyMix", [r](float v) { r->applyMix(v); }, nullptr}};
            k.enabled = &r->enabled;
            k.samplerate = &r->samplerate;
            k.process = [r](const float* in, float* out, uint32_t n) { return r->process(in, out, n); };
            k.owner = fx;
            break;
        }
        case 3: {
            auto fx = std::make_shared<Flanger>(initial);
            Flanger* f = fx.get();
            k.name = "Flanger";
            k.fields = {paramField("wet", f->wet),
                        paramField("depth", f->depth),
                        paramField("lfoBeats", f->lfoBeats),
                        paramField("bpm", f->bpm),
                        paramField("clipperThreshold", f->clipperThreshold),
                        paramField("clipperMaximum", f->clipperMaximum),
                        {"stereo", [f](float v) { f->stereo = v != 0.0f; }, [f] { return f->stereo ? 1.0f : 0.0f; }}};
            k.enabled = &f->enabled;
            k.samplerate = &f->samplerate;
            k.process = [f](const float* in, float* out, uint32_t n) { return f->process(in, out, n); };
            k.nullInputIsSilence = false;  // refused
            k.owner = fx;
            break;
        }
        case 4: {
            // The Clipper has no rate and no enabled flag, so only its two dB fields and blocks
            // affect it.
            auto clipper = std::make_shared<Clipper>();
            Clipper* c = clipper.get();
            k.name = "Clipper";
            k.fields = {{"thresholdDb", [c](float v) { c->thresholdDb = v; }, [c] { return c->thresholdDb; }},
                        {"maximumDb", [c](float v) { c->maximumDb = v; }, [c] { return c->maximumDb; }}};
            // The result is synthesized here. A null pointer is refused, and a 0-frame call
            // reports false, so the sentinel check then requires that nothing was written.
            k.process = [c](const float* in, float* out, uint32_t n) {
                if (in == nullptr || out == nullptr) return false;
                c->process(in, out, n);
                return n > 0;
            };
            k.finiteForAnyFinite = true;
            k.nullOutputOk = true;
            k.nullInputIsSilence = false;
            k.owner = clipper;
            break;
        }
        default: {
            auto fx = std::make_shared<Roll>(initial, maximum);
            Roll* r = fx.get();
            k.name = "Roll";
            k.fields = {paramField("wet", r->wet), paramField("bpm", r->bpm), paramField("beats", r->beats)};
            k.enabled = &r->enabled;
            k.samplerate = &r->samplerate;
            k.process = [r](const float* in, float* out, uint32_t n) { return r->process(in, out, n); };
            k.owner = fx;
            break;
        }
    }
    return k;
}

// A float for a field: any bit pattern, a value worth hitting, or one inside a
// broad working range.
inline float scriptFloat(ByteReader& bytes) {
    // Cases 2 and 3 share the linear range. For example, u16 0 gives -100, u16 65535 gives 500,
    // and u16 32768 gives about 200.005.
    switch (bytes.byte() % 4) {
        case 0: return bytes.f32();
        case 1: return pickFloat(bytes.byte());
        default: return -100.0f + float(bytes.u16()) * (600.0f / 65535.0f);
    }
}

// Choice by shape % 8: 0 is any length up to the maximum, 1 is empty, 2 is 1..64 frames, and 3 to
// 7 are 0..4096 frames. The final min matters when the maximum is below 64 or 4096.
inline uint32_t scriptBlockFrames(ByteReader& bytes, uint32_t maximum) {
    const uint8_t shape = bytes.byte();
    uint32_t frames;
    switch (shape % 8) {
        case 0: frames = bytes.u32() % (maximum + 1); break;
        case 1: frames = 0; break;
        case 2: frames = 1 + bytes.byte() % 64; break;
        default: frames = bytes.u16() % 4097u; break;
    }
    return std::min(frames, maximum);
}

// Fills `samples` as the script says; returns whether all are finite and
// within +-1.
inline bool fillScriptSignal(ByteReader& bytes, float* samples, size_t count) {
    // This is fillSignal from the other harness's detail namespace. Its verdict for +-4 is dropped
    // in favour of the stricter +-1 bound below.
    fillSignal(bytes, samples, count);
    return allFiniteWithin(samples, count, 1.0f);
}

}  // namespace detail

// Construction consumes its bytes from the shared reader before the first step, so steps start
// right after them.
inline FuzzOutcome runKitScript(ByteReader& bytes, size_t which, const EffectsScriptLimits& limits) {
    ScriptedKit k = detail::makeScriptedKit(which, bytes);
    FuzzOutcome outcome;
    RateHistory rates(limits.finiteRateLow, limits.finiteRateHigh);
    // The construction rate is recorded only when the kit exposes one; for the Clipper the history
    // stays empty and in range.
    if (k.samplerate) rates.saw(*k.samplerate);
    bool hugeSeen = false;
    uint64_t framesLeft = limits.maxFrames;
    // The output buffer is prefilled with this value. Any sample that differs afterwards proves
    // the call wrote.
    constexpr float sentinel = -12345.5f;
    auto fail = [&](size_t step, const std::string& what) {
        outcome.ok = false;
        outcome.failure = "step " + std::to_string(step) + ": " + what + " [" + k.describe() + "; rates used " +
                          rates.list() + "]";
    };
    // Reused across steps; resize and assign overwrite whatever an earlier block left behind.
    std::vector<float> input, output;
    for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
        auto trace = [&](const std::string& what) {
            if (limits.trace) limits.trace("step " + std::to_string(step) + ": " + what);
        };
        // Out of ten values: 0..2 write a field, 3 toggles enabled, 4 changes the rate, and 5..9
        // run a block, so half of all steps are blocks.
        const uint8_t op = bytes.byte() % 10;
        if (op < 3) {
            const auto& field = k.fields[bytes.byte() % k.fields.size()];
            const float v = detail::scriptFloat(bytes);
            field.set(v);
            trace(std::string("write ") + field.name + " = " + std::to_string(v));
        } else if (op == 3) {
            if (k.enabled) *k.enabled = !k.enabled->load();
            trace("toggle enabled");
        } else if (op == 4) {
            const uint8_t selector = bytes.byte();
            // The rate bytes are read even when the kit has no rate, so a script consumes the same
            // bytes whatever kit it drives.
            const uint32_t rate = pickRate(selector, bytes.u32());
            if (k.samplerate) {
                *k.samplerate = rate;
                rates.saw(rate);
            }
            trace("samplerate = " + std::to_string(rate));
        } else {
            uint32_t frames = detail::scriptBlockFrames(bytes, limits.maxBlockFrames);
            // Cut to the remaining budget, so framesLeft never underflows.
            frames = uint32_t(std::min<uint64_t>(frames, framesLeft));
            framesLeft -= frames;
            const size_t count = size_t(frames) * 2;
            input.resize(count);
            bool clean = detail::fillScriptSignal(bytes, input.data(), count);
            // Sticky: once set, the clean-block check stays off for the rest of the script.
            if (hasHugeSample(input.data(), count, limits.hugeSampleLimit)) hugeSeen = true;
            // Out of eight values: 1 runs in place, 2 gives a null input, and 3 gives a null
            // output unless the kit accepts one, in which case it falls through to out of place
            // along with 0 and 4..7.
            const uint8_t mode = bytes.byte() % 8;
            bool wrote;
            const char* how;
            if (mode == 1) {
                // The output starts as a copy of the input, so a refused in-place call must leave
                // these bytes unchanged. memcmp compares bits, so NaN samples compare equal to
                // themselves.
                output = input;
                wrote = k.process(output.data(), output.data(), frames);
                how = "in place";
                if (!wrote && count > 0 && std::memcmp(output.data(), input.data(), count * sizeof(float)) != 0) {
                    fail(step, "returned false but wrote (in place, " + std::to_string(frames) + " frames)");
                    return outcome;
                }
            } else {
                // At least two sentinels, so a 0-frame call still gets a real buffer. A write into
                // it is then caught by the loop below.
                output.assign(std::max<size_t>(count, 2), sentinel);
                if (mode == 2) {
                    wrote = k.process(nullptr, output.data(), frames);
                    // This replaces the input-derived verdict, because the filled input was never
                    // passed to the kit.
                    clean = k.nullInputIsSilence || !wrote;
                    how = "null input";
                } else if (mode == 3 && !k.nullOutputOk) {
                    // The null-output call's frames are still charged to the budget. continue
                    // skips the block trace and the finite checks, since there is no output to
                    // check.
                    if (k.process(input.data(), nullptr, frames)) {
                        fail(step, "a null output was accepted");
                        return outcome;
                    }
                    trace("null output refused");
                    continue;
                } else {
                    wrote = k.process(input.data(), output.data(), frames);
                    how = "out of place";
                }
                // Scans the whole buffer, including the spare sentinels of a 0-frame block.
                if (!wrote) {
                    for (float v : output) {
                        if (v != sentinel) {
                            fail(step, std::string("returned false but wrote (") + how + ", " + std::to_string(frames) + " frames)");
                            return outcome;
                        }
                    }
                }
            }
            // Only the first count samples are examined, and a block that wrote nothing counts as
            // finite.
            const bool finite = !wrote || allFinite(output.data(), count);
            trace(std::string("block of ") + std::to_string(frames) + " frames " + how + (clean ? ", clean" : ", unclean") +
                  ": " + (wrote ? "wrote" : "false") + (finite ? "" : ", non-finite output"));
            // The Clipper rule ignores the size of the input, hugeSeen and the rate history.
            // Null-input blocks are excluded because the input vector was not given to the kit.
            if (!finite && k.finiteForAnyFinite && mode != 2 && allFinite(input.data(), count)) {
                fail(step, std::string("non-finite output (") + how + ", " + std::to_string(frames) + " frames)");
                return outcome;
            }
            if (!finite && clean && !hugeSeen && rates.allInRange()) {
                fail(step, std::string("non-finite output from a clean block (") + how + ", " + std::to_string(frames) +
                               " frames)");
                return outcome;
            }
        }
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// The nodes.

struct ScriptedNode {
    std::unique_ptr<loomwire::Node> node;
    // These call the typed accessor methods directly, alongside the property path that
    // runNodeScript drives through setValue.
    std::vector<std::pair<const char*, std::function<void(float)>>> setters;  // accessors
};

// Reads no bytes. Every node is built from the same empty config map, so a node script's bytes
// begin with its first step.
inline ScriptedNode makeScriptedNode(size_t index) {
    using namespace loomwire::extensions::quarrytone;
    const loomwire::LWAnyMap config;
    ScriptedNode s;
    switch (index % scriptedNodeCount) {
        case 0: {
            auto n = std::make_unique<EchoNode>(config);
            EchoNode* e = n.get();
            s.setters = {{"beats", [e](float v) { e->setBeats(v); }}, {"bpm", [e](float v) { e->setBpm(v); }},
                         {"decay", [e](float v) { e->setDecay(v); }}, {"dry", [e](float v) { e->setDry(v); }},
                         {"wet", [e](float v) { e->setWet(v); }},     {"mix", [e](float v) { e->setMix(v); }}};
            s.node = std::move(n);
            break;
        }
        case 1: {
            auto n = std::make_unique<DelayNode>(config);
            DelayNode* d = n.get();
            s.setters = {{"delayMs", [d](float v) { d->setDelayMs(v); }}};
            s.node = std::move(n);
            break;
        }
        case 2: {
            auto n = std::make_unique<ReverbNode>(config);
            ReverbNode* r = n.get();
            s.setters = {{"dry", [r](float v) { r->setDry(v); }},
                         {"wet", [r](float v) { r->setWet(v); }},
                         {"mix", [r](float v) { r->setMix(v); }},
                         {"width", [r](float v) { r->setWidth(v); }},
                         {"damping", [r](float v) { r->setDamping(v); }},
                         {"roomSize", [r](float v) { r->setRoomSize(v); }},
                         {"preDelayMs", [r](float v) { r->setPreDelayMs(v); }},
                         {"lowCutFrequency", [r](float v) { r->setLowCutFrequency(v); }}};
            s.node = std::move(n);
            break;
        }
        case 3: {
            auto n = std::make_unique<FlangerNode>(config);
            FlangerNode* f = n.get();
            s.setters = {{"wet", [f](float v) { f->setWet(v); }},
                         {"depth", [f](float v) { f->setDepth(v); }},
                         {"lfoBeats", [f](float v) { f->setLfoBeats(v); }},
                         {"bpm", [f](float v) { f->setBpm(v); }},
                         {"clipperThreshold", [f](float v) { f->setClipperThreshold(v); }},
                         {"clipperMaximum", [f](float v) { f->setClipperMaximum(v); }},
                         {"stereo", [f](float v) { f->setStereo(v != 0.0f); }}};
            s.node = std::move(n);
            break;
        }
        default: {
            auto n = std::make_unique<RollNode>(config);
            RollNode* r = n.get();
            s.setters = {{"beats", [r](float v) { r->setBeats(v); }},
                         {"bpm", [r](float v) { r->setBpm(v); }},
                         {"wet", [r](float v) { r->setWet(v); }}};
            s.node = std::move(n);
            break;
        }
    }
    return s;
}

inline FuzzOutcome runNodeScript(ByteReader& bytes, size_t which, const EffectsScriptLimits& limits) {
    using namespace loomwire;
    ScriptedNode s = makeScriptedNode(which);
    Node& node = *s.node;
    // Null when the node is not an AudioNode. Bus and block steps then continue at once, but their
    // op byte is consumed and the step still counts.
    auto* audio = dynamic_cast<AudioNode*>(&node);
    std::vector<std::string> names;
    for (const auto& r : node.getProperties()) names.push_back(r.name);
    // An extra name outside the property list, so that setValue's refusal path is exercised too.
    names.push_back("no-such-property");

    uint64_t framesLeft = limits.maxFrames;
    FuzzOutcome outcome;
    // Nothing is recorded at construction; the history holds only the rates that bus and block
    // steps pass.
    RateHistory rates(limits.finiteRateLow, limits.finiteRateHigh);
    bool hugeSeen = false;
    // A rolling record of recent writes for the failure message. When it grows past 600 characters
    // the front is erased; at 650, the first 50 go.
    std::string lastSets;
    auto note = [&](const std::string& what) {
        lastSets += " " + what;
        if (lastSets.size() > 600) lastSets.erase(0, lastSets.size() - 600);
    };
    for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
        // Out of ten values: 0..1 set a property, 2..3 call an accessor, 4 sets enabled, 5
        // negotiates bus formats, and 6..9 process a block.
        const uint8_t op = bytes.byte() % 10;
        auto trace = [&](const std::string& what) {
            if (limits.trace) limits.trace("step " + std::to_string(step) + ": " + what);
        };
        if (op < 2) {
            const std::string& name = names[bytes.byte() % names.size()];
            const LWAny value = detail::anyValue(bytes);
            const Result<void> r = node.setValue(name, value);
            note(name + "=" + value.toString() + (r.isOk() ? "" : "(refused)"));
            trace("set " + name + " = " + value.toString() + (r.isOk() ? "" : ": refused"));
        } else if (op < 4) {
            const auto& setter = s.setters[bytes.byte() % s.setters.size()];
            const float v = detail::scriptFloat(bytes);
            setter.second(v);
            note(std::string(setter.first) + ":" + std::to_string(v));
            trace(std::string("accessor ") + setter.first + " = " + std::to_string(v));
        } else if (op == 4) {
            const bool on = bytes.byte() % 2;
            // Enabled goes through setValue like any property, so a refusal is noted instead of
            // being ignored.
            const Result<void> r = node.setValue("enabled", LWAny(on));
            note(std::string("enabled=") + (on ? "1" : "0") + (r.isOk() ? "" : "(refused)"));
            trace(std::string("enabled = ") + (on ? "true" : "false"));
        } else if (op == 5) {
            if (!audio) continue;
            AudioBusFormatList ins, outs;
            const uint8_t selector = bytes.byte();
            const uint32_t rate = pickRate(selector, bytes.u32());
            // Channel counts 0..3, so a zero-channel format is also offered.
            const uint32_t channels = bytes.byte() % 4;
            const uint32_t frames = bytes.u16() % 4097;
            ins.addFormat(AudioBusFormat(rate, channels, frames));
            outs.addFormat(AudioBusFormat());
            // Recorded whether or not the node accepts the format, so a refused extreme rate still
            // turns the finite check off.
            rates.saw(rate);
            const bool accepted = audio->setBusFormats(ins, outs);
            trace("setBusFormats " + std::to_string(rate) + " Hz/" + std::to_string(channels) + " ch/" +
                  std::to_string(frames) + ": " + (accepted ? "accepted" : "refused"));
        } else {
            if (!audio) continue;
            // One byte shapes the block. For example, 0xCF (207) gives 207 % 3 = 0, so 1 channel;
            // 207 % 16 = 15, so no input bus; bit 0x40 makes the input interleaved and bit 0x80
            // the output.
            const uint8_t shape = bytes.byte();
            uint32_t frames = detail::scriptBlockFrames(bytes, limits.maxBlockFrames);
            frames = uint32_t(std::min<uint64_t>(frames, framesLeft));
            framesLeft -= frames;
            const uint32_t channels = 1 + shape % 3;
            const uint8_t rateSelector = bytes.byte();
            // Each block reads its own rate, which need not match the last negotiated format, and
            // records it before processing.
            const uint32_t rate = pickRate(rateSelector, bytes.u32());
            rates.saw(rate);
            detail::OwnedBuffer in(channels, frames, (shape & 0x40) != 0, rate);
            detail::OwnedBuffer out(channels, frames, (shape & 0x80) != 0, rate);
            // Starts true, so a block with no samples counts as clean.
            bool clean = true;
            if (!in.interleaved.empty()) {
                clean = detail::fillScriptSignal(bytes, in.interleaved.data(), in.interleaved.size());
            } else {
                // The fill is evaluated before the && so that every plane consumes its bytes even
                // after an unclean one. The block is clean only if all planes are.
                for (auto& p : in.planes) clean = detail::fillScriptSignal(bytes, p.data(), p.size()) && clean;
            }
            if (in.hasHuge(limits.hugeSampleLimit)) hugeSeen = true;
            // With no input bus the buffer was still filled, and its samples still decide clean
            // and hugeSeen.
            AudioBusList ins{AudioBus(shape % 16 == 15 ? nullptr : &in.buffer)};
            AudioBusList outs{AudioBus(&out.buffer)};
            std::string inputNote;
            if (limits.trace) {
                size_t nonFinite = 0;
                float peak = 0.0f;
                auto look = [&](const std::vector<float>& v) {
                    for (float x : v) {
                        // x - x is zero only for finite x, so NaN and infinities are counted here.
                        if (!(x - x == 0.0f)) ++nonFinite;
                        else peak = std::max(peak, std::fabs(x));
                    }
                };
                if (!in.interleaved.empty()) look(in.interleaved);
                for (const auto& p : in.planes) look(p);
                inputNote = " (finite peak " + std::to_string(peak) + ", " + std::to_string(nonFinite) + " non-finite" +
                            ((shape & 0x40) ? ", interleaved" : ", planar") + (shape % 16 == 15 ? ", no input buffer" : "") + ")";
            }
            // The return value is only traced. The output is held to the finite rule whatever
            // processBlock returned, and there is no sentinel check for nodes.
            const bool processed = audio->processBlock(ins, outs);
            const bool finite = out.finite();
            trace("block " + std::to_string(channels) + " ch" + inputNote + ", " + std::to_string(frames) + " frames at " +
                  std::to_string(rate) + " Hz" + (clean ? ", clean" : ", unclean") + ": " + (processed ? "true" : "false") +
                  (finite ? "" : ", non-finite output"));
            if (clean && !finite && !hugeSeen && rates.allInRange()) {
                outcome.ok = false;
                outcome.failure = "step " + std::to_string(step) + ": non-finite output from a clean block (" +
                                  std::to_string(channels) + " channels, " + std::to_string(frames) + " frames, rate " +
                                  std::to_string(rate) + "; rates used " + rates.list() + ") [" + node.name + ":" +
                                  lastSets + "]";
                return outcome;
            }
        }
    }
    return outcome;
}

// The first byte picks the target: 0..5 the kit objects, 6..10 the nodes.
inline FuzzOutcome runEffectsScriptFuzz(const uint8_t* data, size_t size, EffectsScriptLimits limits = {}) {
    ByteReader bytes(data, size);
    // For example, a first byte of 200 gives 200 % 11 = 2, which is the Reverb kit; a first byte
    // of 17 gives 6, which is node 0, the EchoNode.
    const size_t which = bytes.byte() % scriptedTargetCount;
    if (which < scriptedKitCount) return runKitScript(bytes, which, limits);
    return runNodeScript(bytes, which - scriptedKitCount, limits);
}

}  // namespace qt::fuzz
