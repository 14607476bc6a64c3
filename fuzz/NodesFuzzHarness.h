#pragma once
// The nodes fuzz harness, shared by the libFuzzer target (fuzz/nodes_fuzz.cpp)
// and the replay smoke test of the normal build (tests/fuzz/).
//
// A byte string is a script for one of the six effect nodes of the dynamics and
// tone set (Compressor, ThreeBandEQ, GuitarDistortion, Whoosh, Gate, Bitcrusher)
// or for the PitchShift node:
// property writes through Node::setValue with values of any type (booleans,
// integers, floats and doubles of any bit pattern, strings, empty values, maps),
// reads of every property, bus-format negotiations with any rate, channel count
// and length, and blocks of planar or interleaved buses (mono to three channels,
// up to 4096 frames, now and then a block above the 48000-frame scratch, and now
// and then a bus without a buffer).
//
// The PitchShift node registers no property: its writes set the shift (any
// value) or the on/off flag through its methods, and each of its blocks may go
// through as a run of blocks of 1 to 5 frames.
//
// What must hold (besides no sanitizer report and no hang): a block whose input
// is finite and within +-4 comes out finite on every output channel.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "extension/BitcrusherNode.h"
#include "extension/CompressorNode.h"
#include "extension/GateNode.h"
#include "extension/GuitarDistortionNode.h"
#include "extension/PitchShiftNode.h"
#include "extension/ThreeBandEQNode.h"
#include "extension/WhooshNode.h"
#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/FuzzBytes.h"
#include "loomwire/LoomwireSDK.h"

namespace qt::fuzz {

struct NodesFuzzLimits {
    size_t maxSteps = 256;
    uint64_t maxFrames = 1u << 18;
    // As EffectsFuzzLimits: the finite-output check holds while every rate the
    // node has seen (bus formats and buffers) lies in this range.
    uint32_t finiteRateLow = 0;
    uint32_t finiteRateHigh = 0xffffffffu;
    float hugeSampleLimit = std::numeric_limits<float>::infinity();
    // When set, gets one line per step (for reproducing a finding).
    void (*trace)(const std::string& line) = nullptr;
};

inline constexpr size_t fuzzedNodeCount = 7;
inline constexpr size_t fuzzedPitchShiftNode = 6;

inline std::unique_ptr<loomwire::Node> makeFuzzedNode(size_t index) {
    using namespace loomwire::extensions::quarrytone;
    const loomwire::LWAnyMap config;
    switch (index % fuzzedNodeCount) {
        case 0: return std::make_unique<CompressorNode>(config);
        case 1: return std::make_unique<ThreeBandEQNode>(config);
        case 2: return std::make_unique<GuitarDistortionNode>(config);
        case 3: return std::make_unique<WhooshNode>(config);
        case 4: return std::make_unique<GateNode>(config);
        case 5: return std::make_unique<BitcrusherNode>(config);
        default: return std::make_unique<PitchShiftNode>(config);
    }
}

namespace detail {

inline loomwire::LWAny anyValue(ByteReader& bytes) {
    using loomwire::LWAny;
    switch (bytes.byte() % 11) {
        case 0: return LWAny(bytes.byte() % 2 != 0);
        case 1: return LWAny(int32_t(bytes.u32()));
        case 2: return LWAny(bytes.f32());
        case 3: return LWAny(pickFloat(bytes.byte()));
        case 4: return LWAny(bytes.f64());
        case 5: return LWAny(double(pickFloat(bytes.byte())));
        case 6: return LWAny(bytes.text(bytes.byte() % 16));
        case 7: return LWAny(std::to_string(pickFloat(bytes.byte())));
        case 8: return LWAny();
        case 9: return LWAny(loomwire::LWAnyMap{{"value", LWAny(pickFloat(bytes.byte()))}});
        default: {
            const uint8_t selector = bytes.byte();
            return LWAny(double(pickRate(selector, bytes.u32())));
        }
    }
}

// A host buffer of either layout that owns its samples.
struct OwnedBuffer {
    std::vector<std::vector<float>> planes;
    std::vector<float*> pointers;
    std::vector<float> interleaved;
    loomwire::AudioBuffer<float> buffer;

    OwnedBuffer(uint32_t channels, uint32_t frames, bool isInterleaved, uint32_t rate) {
        if (isInterleaved) {
            interleaved.assign(size_t(channels) * frames, 0.0f);
            buffer = loomwire::AudioBuffer<float>(channels, frames, rate, interleaved.data());
        } else {
            planes.assign(channels, std::vector<float>(frames, 0.0f));
            for (auto& p : planes) pointers.push_back(p.data());
            buffer = loomwire::AudioBuffer<float>(channels, frames, false, rate, pointers.data());
        }
    }
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

    // Fills every channel; returns whether all samples are finite and within +-4.
    bool fill(ByteReader& bytes) {
        bool clean = true;
        if (!interleaved.empty()) return fillSignal(bytes, interleaved.data(), interleaved.size());
        for (auto& p : planes) clean = fillSignal(bytes, p.data(), p.size()) && clean;
        return clean;
    }
    bool hasHuge(float limit) const {
        if (!interleaved.empty()) return hasHugeSample(interleaved.data(), interleaved.size(), limit);
        for (const auto& p : planes) {
            if (hasHugeSample(p.data(), p.size(), limit)) return true;
        }
        return false;
    }
    bool finite() const {
        if (!interleaved.empty()) return allFinite(interleaved.data(), interleaved.size());
        for (const auto& p : planes) {
            if (!allFinite(p.data(), p.size())) return false;
        }
        return true;
    }
};

}  // namespace detail

inline FuzzOutcome runNodesScript(const uint8_t* data, size_t size, NodesFuzzLimits limits = {}) {
    using namespace loomwire;
    ByteReader bytes(data, size);
    const std::unique_ptr<Node> node = makeFuzzedNode(bytes.byte());
    auto* audio = dynamic_cast<AudioNode*>(node.get());
    auto* pitch = dynamic_cast<extensions::quarrytone::PitchShiftNode*>(node.get());
    std::vector<std::string> names;
    for (const auto& r : node->getProperties()) names.push_back(r.name);
    names.push_back("no-such-property");

    uint64_t framesLeft = limits.maxFrames;
    FuzzOutcome outcome;
    RateHistory rates(limits.finiteRateLow, limits.finiteRateHigh);
    bool hugeSeen = false;
    std::string lastSets;  // the latest property writes, for the report
    for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
        const uint8_t op = bytes.byte() % 8;
        auto trace = [&](const std::string& what) {
            if (limits.trace) limits.trace("step " + std::to_string(step) + ": " + what);
        };
        if (op < 3 && pitch != nullptr) {
            const uint8_t how = bytes.byte();
            if (how % 4 == 0) {
                pitch->setEnabled(bytes.byte() % 2 != 0);
                lastSets += std::string(" enabled=") + (pitch->isEnabled() ? "1" : "0");
            } else {
                int32_t cents;
                if (how % 4 == 1) cents = (int32_t(bytes.byte() % 49) - 24) * 100;
                else if (how % 4 == 2) cents = int32_t(bytes.u32());
                else cents = int32_t(bytes.u16() % 4801) - 2400;
                pitch->setPitchShiftCents(cents);
                lastSets += " cents=" + std::to_string(cents);
            }
            trace("pitch shift node:" + lastSets.substr(lastSets.rfind(' ')));
            if (lastSets.size() > 600) lastSets.erase(0, lastSets.size() - 600);
        } else if (op < 3) {
            const std::string& name = names[bytes.byte() % names.size()];
            const LWAny value = detail::anyValue(bytes);
            const Result<void> r = node->setValue(name, value);
            lastSets += " " + name + "=" + value.toString() + (r.isOk() ? "" : "(refused)");
            trace("set " + name + " = " + value.toString() + " (" + value.typeName() + ")" + (r.isOk() ? "" : ": refused"));
            if (lastSets.size() > 600) lastSets.erase(0, lastSets.size() - 600);
        } else if (op == 3) {
            std::string values;
            for (const std::string& name : names) {
                const Result<LWAny> r = node->getValue(name);
                if (r.isOk()) values += " " + name + "=" + r.value().toString();
            }
            trace("read" + values);
        } else if (op == 4) {
            if (!audio) continue;
            AudioBusFormatList ins, outs;
            const uint8_t selector = bytes.byte();
            const uint32_t inRate = pickRate(selector, bytes.u32());
            const uint32_t inChannels = bytes.byte() % 4;
            ins.addFormat(AudioBusFormat(inRate, inChannels, bytes.u16() % 4097));
            rates.saw(inRate);
            if (bytes.byte() % 2) {
                outs.addFormat(AudioBusFormat());
            } else {
                const uint8_t outSelector = bytes.byte();
                const uint32_t outRate = pickRate(outSelector, bytes.u32());
                const uint32_t outChannels = bytes.byte() % 4;
                outs.addFormat(AudioBusFormat(outRate, outChannels, bytes.u16() % 4097));
                rates.saw(outRate);
            }
            const bool accepted = audio->setBusFormats(ins, outs);
            if (limits.trace) {
                const AudioBusFormat& i = *ins.getFormat(0);
                const AudioBusFormat& o = *outs.getFormat(0);
                trace("setBusFormats in " + std::to_string(i.sampleRate) + " Hz/" + std::to_string(i.numberOfChannels) +
                      " ch/" + std::to_string(i.numberOfFrames) + " fr, out " + std::to_string(o.sampleRate) + " Hz/" +
                      std::to_string(o.numberOfChannels) + " ch/" + std::to_string(o.numberOfFrames) + " fr: " +
                      (accepted ? "accepted" : "refused"));
            }
        } else {
            if (!audio) continue;
            const uint8_t shape = bytes.byte();
            uint32_t frames = bytes.u16() % 4097u;
            if (shape == 255) frames = 48000u + bytes.u16() % 4000u;  // above the scratch
            if (frames > framesLeft) frames = uint32_t(framesLeft);
            framesLeft -= frames;
            const uint32_t inChannels = 1 + shape % 3;
            const uint32_t outChannels = (shape & 0x8) ? 1 + (shape >> 4) % 3 : inChannels;
            const uint32_t outFrames = (shape & 0xf0) == 0xf0 ? frames / 2 : frames;
            const uint8_t rateSelector = bytes.byte();
            const uint32_t rate = pickRate(rateSelector, bytes.u32());
            rates.saw(rate);
            detail::OwnedBuffer in(inChannels, frames, (shape & 0x40) != 0, rate);
            detail::OwnedBuffer out(outChannels, outFrames, (shape & 0x80) != 0, rate);
            const bool clean = in.fill(bytes);
            if (in.hasHuge(limits.hugeSampleLimit)) hugeSeen = true;
            // The PitchShift node may take the block as a run of blocks of 1 to
            // 5 frames (planar, matched buses), its output checked as one.
            const uint8_t run = pitch != nullptr ? bytes.byte() : 0;
            if ((run & 1) && shape < 253 && frames > 0) {
                const uint32_t size = 1 + (run >> 1) % 5;
                bool finite = true;
                for (uint32_t done = 0; done < frames; done += size) {
                    const uint32_t n = std::min(size, frames - done);
                    detail::OwnedBuffer small(inChannels, n, false, rate), smallOut(inChannels, n, false, rate);
                    for (uint32_t c = 0; c < inChannels; ++c) {
                        for (uint32_t i = 0; i < n; ++i) {
                            small.planes[c][i] = (shape & 0x40) ? in.interleaved[size_t(done + i) * inChannels + c]
                                                                : in.planes[c][done + i];
                        }
                    }
                    AudioBusList smallIns{AudioBus(&small.buffer)};
                    AudioBusList smallOuts{AudioBus(&smallOut.buffer)};
                    audio->processBlock(smallIns, smallOuts);
                    finite = finite && smallOut.finite();
                }
                trace("a run of " + std::to_string(inChannels) + "-channel blocks of " + std::to_string(size) +
                      " frames, " + std::to_string(frames) + " frames in all" + (clean ? ", clean" : ", unclean") +
                      (finite ? "" : ", non-finite output"));
                if (clean && rates.allInRange() && !hugeSeen && !finite) {
                    outcome.ok = false;
                    outcome.failure = "step " + std::to_string(step) + ": non-finite output from a clean run of " +
                                      std::to_string(size) + "-frame blocks (" + std::to_string(inChannels) +
                                      " channels, rate " + std::to_string(rate) + "; rates used " + rates.list() +
                                      ") [" + node->name + ":" + lastSets + "]";
                    return outcome;
                }
                continue;
            }
            AudioBusList ins{AudioBus(shape == 254 ? nullptr : &in.buffer)};
            AudioBusList outs{AudioBus(shape == 253 ? nullptr : &out.buffer)};
            const bool processed = audio->processBlock(ins, outs);
            trace("block " + std::to_string(inChannels) + " -> " + std::to_string(outChannels) + " ch, " +
                  std::to_string(frames) + " frames" + ((shape & 0x40) ? " interleaved" : " planar") + " at " +
                  std::to_string(rate) + " Hz" + (clean ? ", clean" : ", unclean") + ": " +
                  (processed ? "true" : "false") + (out.finite() ? "" : ", non-finite output"));
            if (clean && rates.allInRange() && !hugeSeen && !out.finite()) {
                outcome.ok = false;
                outcome.failure = "step " + std::to_string(step) + ": non-finite output from a clean block (" +
                                  std::to_string(inChannels) + " -> " + std::to_string(outChannels) +
                                  " channels, " + std::to_string(frames) + " frames, rate " +
                                  std::to_string(rate) + "; rates used " + rates.list() + ") [" + node->name +
                                  ":" + lastSets + "]";
                return outcome;
            }
        }
    }
    return outcome;
}

}  // namespace qt::fuzz
