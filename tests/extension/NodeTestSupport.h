#pragma once
// Small helpers for node tests: planar and interleaved host buffers that own
// their samples, deterministic noise, a finiteness check, a one-call block
// runner, property schema and bus rule checks, and comparisons of a node with
// the kit object it wraps.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "extension/EffectNodeFrame.h"
#include "loomwire/LoomwireSDK.h"
#include "support/TestPaths.h"
#include "tests/extension/KitEffectReference.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace qt::test {

// A planar host buffer that owns its channels.
class PlanarBlock {
public:
    PlanarBlock(uint32_t channels, uint32_t frames, uint32_t sampleRate)
        : samples(channels, std::vector<float>(frames, 0.0f)), pointers(channels) {
        for (uint32_t c = 0; c < channels; c++) pointers[c] = samples[c].data();
        buffer = loomwire::AudioBuffer<float>(channels, frames, false, sampleRate, pointers.data());
    }
    PlanarBlock(const PlanarBlock&) = delete;
    PlanarBlock& operator=(const PlanarBlock&) = delete;

    std::vector<float>& channel(uint32_t c) { return samples[c]; }
    const std::vector<float>& channel(uint32_t c) const { return samples[c]; }
    uint32_t frames() const { return buffer.getNumberOfFrames(); }

    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;
    loomwire::AudioBuffer<float> buffer;
};

// An interleaved host buffer that owns its samples.
class InterleavedBlock {
public:
    InterleavedBlock(uint32_t channels, uint32_t frames, uint32_t sampleRate)
        : samples(size_t(channels) * frames, 0.0f),
          buffer(channels, frames, sampleRate, samples.data()) {}
    InterleavedBlock(const InterleavedBlock&) = delete;
    InterleavedBlock& operator=(const InterleavedBlock&) = delete;

    float& at(uint32_t channel, uint32_t frame) {
        return samples[size_t(frame) * buffer.getNumberOfChannels() + channel];
    }

    std::vector<float> samples;
    loomwire::AudioBuffer<float> buffer;
};

// Deterministic noise in [-0.5, 0.5).
inline void fillNoise(std::vector<float>& samples, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 12345u;
    for (float& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = float(state >> 8) / float(1u << 24) - 0.5f;
    }
}

// Fills channels 0 and 1 of a planar block with noise of their own seeds.
template <typename Block>
void fillStereoNoise(Block& block, uint32_t leftSeed, uint32_t rightSeed) {
    fillNoise(block.channel(0), leftSeed);
    fillNoise(block.channel(1), rightSeed);
}

// True when every sample of channels 0 and 1 of a planar block is finite.
template <typename Block>
bool stereoIsFinite(const Block& block) {
    for (uint32_t c = 0; c < 2; c++)
        for (float v : block.channel(c))
            if (!std::isfinite(v)) return false;
    return true;
}

template <typename NodeClass, typename In, typename Out>
bool runBlock(NodeClass& node, In& in, Out& out) {
    loomwire::AudioBus inBus(&in.buffer), outBus(&out.buffer);
    return node.process(inBus, outBus);
}

// A spoken sentence from espeak-ng, converted by sox to `rate` and `channels`
// (planar: one vector per channel). Empty when either program is missing.
inline std::vector<std::vector<float>> spokenVoice(uint32_t rate, uint32_t channels) {
    if (!haveProgram("espeak-ng") || !haveProgram("sox")) return {};
    const auto dir = scratchDir();
    const std::string raw = (dir / "voice.wav").string(), converted = (dir / "converted.wav").string();
    if (runCommand("espeak-ng -w '" + raw + "' 'The quick brown fox jumps over the lazy dog, then rests.'") != 0)
        return {};
    if (runCommand("sox -D -V1 '" + raw + "' -e floating-point -b 32 -r " + std::to_string(rate) + " -c " +
                   std::to_string(channels) + " '" + converted + "'") != 0)
        return {};
    SF_INFO info;
    const std::vector<float> interleaved = effect_test::readFloatFile(converted, info);
    if (info.channels != int(channels) || interleaved.empty()) return {};
    std::vector<std::vector<float>> planar(channels, std::vector<float>(interleaved.size() / channels));
    for (size_t i = 0; i < interleaved.size(); i++) planar[i % channels][i / channels] = interleaved[i];
    return planar;
}

// Runs planar `input` (with `silenceFrames` of silence after it) through `node`
// in blocks of `blockFrames`, calling `beforeBlock(frame)` before each block;
// returns the output, planar.
template <typename NodeClass, typename BeforeBlock>
std::vector<std::vector<float>> runPlanar(NodeClass& node, const std::vector<std::vector<float>>& input,
                                          uint32_t rate, uint32_t silenceFrames, uint32_t blockFrames,
                                          BeforeBlock beforeBlock) {
    const uint32_t channels = uint32_t(input.size());
    const uint32_t frames = uint32_t(input[0].size()) + silenceFrames;
    std::vector<std::vector<float>> output(channels, std::vector<float>(frames, 0.0f));
    for (uint32_t done = 0; done < frames; done += blockFrames) {
        const uint32_t n = std::min(blockFrames, frames - done);
        PlanarBlock in(channels, n, rate), out(channels, n, rate);
        for (uint32_t c = 0; c < channels; c++)
            for (uint32_t i = 0; i < n; i++)
                in.channel(c)[i] = done + i < input[c].size() ? input[c][done + i] : 0.0f;
        beforeBlock(done);
        EXPECT_TRUE(runBlock(node, in, out));
        for (uint32_t c = 0; c < channels; c++) std::copy_n(out.channel(c).begin(), n, output[c].begin() + done);
    }
    return output;
}

// The largest magnitude over all channels of planar samples, from frame `from` on.
inline float planarPeak(const std::vector<std::vector<float>>& samples, size_t from = 0) {
    float peak = 0.0f;
    for (const auto& channel : samples)
        for (size_t i = from; i < channel.size(); i++) peak = std::max(peak, std::fabs(channel[i]));
    return peak;
}

// The audio side of a concurrency test: runs a 256-frame stereo noise block
// (seeds `leftSeed`, `rightSeed`) through `node` again and again while a control
// thread calls `controlRound(i)` for i = 0, 1, ... (yielding after each round).
// It runs `minBlocks` blocks, and on (up to 200000) until the control side has
// made `minRounds` rounds. Every block must write and every output stay finite.
template <typename NodeClass, typename ControlRound>
void processWhileControlling(NodeClass& node, uint32_t leftSeed, uint32_t rightSeed, int minBlocks,
                             ControlRound controlRound, uint32_t minRounds = 0) {
    std::atomic<bool> done{false};
    std::atomic<uint32_t> rounds{0};
    std::thread control([&] {
        for (int i = 0; !done.load(); i++, rounds.fetch_add(1)) {
            controlRound(i);
            std::this_thread::yield();
        }
    });
    PlanarBlock in(2, 256, 48000), out(2, 256, 48000);
    fillStereoNoise(in, leftSeed, rightSeed);
    bool finite = true;
    for (int block = 0; block < minBlocks || (rounds.load() < minRounds && block < 200000); block++) {
        EXPECT_TRUE(runBlock(node, in, out));
        finite = finite && stereoIsFinite(out);
    }
    done = true;
    control.join();
    EXPECT_TRUE(finite);
}

// The keys of a schema map, in their order.
inline std::vector<std::string> keysOf(const loomwire::LWAnyMap& map) { return map.keys(); }

using loomwire::extensions::quarrytone::AccessorForm;

// Expects the getter and setter of `schema` to be of the accessor form `form`.
inline void expectAccessorForm(const loomwire::LWAnyMap& schema, AccessorForm form) {
    if (form == AccessorForm::Result) {
        EXPECT_TRUE(schema.at("getter").is<loomwire::LWAny::Getter>());
        EXPECT_TRUE(schema.at("setter").is<loomwire::LWAny::Setter>());
    } else {
        EXPECT_TRUE(schema.at("getter").is<loomwire::LWAny::PlainGetter>());
        EXPECT_TRUE(schema.at("setter").is<loomwire::LWAny::PlainSetter>());
    }
}

// Expects `schema` to describe a boolean property: its keys in order, the type,
// the description, the advertised default and the accessor form.
inline void expectBooleanSchema(const loomwire::LWAnyMap& schema, const std::string& description,
                                bool advertisedDefault = false, AccessorForm form = AccessorForm::Result) {
    EXPECT_EQ(keysOf(schema), (std::vector<std::string>{"type", "description", "default", "getter", "setter"}));
    EXPECT_EQ(schema.at("type").convert<std::string>(), "boolean");
    EXPECT_EQ(schema.at("description").convert<std::string>(), description);
    EXPECT_EQ(schema.at("default").convert<bool>(), advertisedDefault);
    expectAccessorForm(schema, form);
}

// Expects `schema` to describe a float property: its keys in order, the type, the
// description, the range, the advertised default and the accessor form.
inline void expectFloatSchema(const loomwire::LWAnyMap& schema, const std::string& description, float minimum,
                              float maximum, float advertisedDefault, AccessorForm form) {
    EXPECT_EQ(keysOf(schema),
              (std::vector<std::string>{"description", "type", "min", "max", "default", "getter", "setter"}));
    EXPECT_EQ(schema.at("description").convert<std::string>(), description);
    EXPECT_EQ(schema.at("type").convert<std::string>(), "float");
    EXPECT_EQ(schema.at("min").convert<float>(), minimum);
    EXPECT_EQ(schema.at("max").convert<float>(), maximum);
    EXPECT_EQ(schema.at("default").convert<float>(), advertisedDefault);
    expectAccessorForm(schema, form);
}

// The float value of a property as the host reads it (NaN, and a failure, when
// the read fails).
template <typename NodeClass>
float readFloat(NodeClass& node, const std::string& name) {
    loomwire::Result<loomwire::LWAny> value = node.getValue(name);
    EXPECT_TRUE(value.isOk()) << name;
    return value.isOk() ? value.value().convert<float>() : std::numeric_limits<float>::quiet_NaN();
}

// Equal, or both NaN.
inline bool sameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// One row of a bus rule table: the formats offered and whether they are taken.
struct BusCase {
    loomwire::AudioBusFormat in, out;
    bool accepted;
};

// Expects setBusFormats to accept or refuse each case. `node` is either a node,
// asked every case, or a callable that returns a new node for each case.
template <typename NodeOrFactory>
void expectBusRule(NodeOrFactory&& node, std::initializer_list<BusCase> cases) {
    for (const BusCase& c : cases) {
        loomwire::AudioBusFormat in = c.in, out = c.out;
        if constexpr (std::is_invocable_v<NodeOrFactory&>) {
            auto fresh = node();
            EXPECT_EQ(fresh.setBusFormats(in, out), c.accepted) << c.in.toString();
        } else {
            EXPECT_EQ(node.setBusFormats(in, out), c.accepted) << c.in.toString();
        }
    }
}

// Runs `blocks` mono noise blocks of `frames` frames at `rate` (seeds `firstSeed`,
// `firstSeed` + 1, ...) through `node`. Each output must equal `reference` run on
// the channel given to both of its sides (which must come out alike), in calls of
// `frames` frames at `rate`; the last output must differ from its input.
template <typename NodeClass, typename Kit>
void expectMonoBusEqualsKit(NodeClass& node, Kit& reference, uint32_t frames, uint32_t rate, uint32_t blocks,
                            uint32_t firstSeed) {
    PlanarBlock in(1, frames, rate), out(1, frames, rate);
    for (uint32_t b = 0; b < blocks; ++b) {
        fillNoise(in.channel(0), firstSeed + b);
        ASSERT_TRUE(runBlock(node, in, out));
        std::vector<float> left = in.channel(0), right = in.channel(0);
        runKitOnChannels(reference, left, right, frames, rate);
        EXPECT_EQ(left, right);
        ASSERT_EQ(out.channel(0), right) << "block " << b;
    }
    EXPECT_NE(out.channel(0), in.channel(0));
}

// Has `factory` make a node of `type` (with an empty configuration) and expects
// it to be an audio processor named `name` with `inputs` input and `outputs`
// output buses. Returns the node: null, and a failure, when the factory made none.
template <typename Factory>
std::unique_ptr<loomwire::Node> expectFactoryMakesProcessor(Factory& factory, const std::string& type,
                                                            const std::string& name, uint32_t inputs,
                                                            uint32_t outputs) {
    std::unique_ptr<loomwire::Node> node(factory.createNode(type, loomwire::LWAnyMap{}));
    EXPECT_NE(node, nullptr) << type;
    if (node == nullptr) return node;
    EXPECT_EQ(node->name, name);
    auto* processor = dynamic_cast<loomwire::AudioProcessorNode*>(node.get());
    EXPECT_NE(processor, nullptr) << type;
    if (processor != nullptr) {
        EXPECT_EQ(processor->getNumberOfInputBuses(), inputs);
        EXPECT_EQ(processor->getNumberOfOutputBuses(), outputs);
    }
    return node;
}

// Runs `blocks` 512-frame stereo noise blocks (seeds 100 + 2b, 101 + 2b) through
// `node`, the input bus at 48 kHz and the output bus at 22050 Hz for the first
// half, the other way round for the second. Each output must equal `reference`
// run on the same block at the rate of the bus the node takes its rate from (the
// input bus when `rateFromInputBus`); `otherBus`, run at the other bus's rate,
// must differ somewhere (so the rate matters), and so must the output from the
// input.
template <typename NodeClass, typename Kit>
void expectEqualsKitAtTheRateOfItsBus(NodeClass& node, Kit& reference, Kit& otherBus, uint32_t blocks,
                                      bool rateFromInputBus) {
    constexpr uint32_t blockFrames = 512;
    bool changedTheSignal = false, rateMatters = false;
    for (uint32_t b = 0; b < blocks; b++) {
        const uint32_t inRate = b < blocks / 2 ? 48000 : 22050;
        const uint32_t outRate = b < blocks / 2 ? 22050 : 48000;
        PlanarBlock in(2, blockFrames, inRate), out(2, blockFrames, outRate);
        fillStereoNoise(in, 100 + 2 * b, 101 + 2 * b);
        ASSERT_TRUE(runBlock(node, in, out));

        std::vector<float> left = in.channel(0), right = in.channel(1);
        runKitOnChannels(reference, left, right, blockFrames, rateFromInputBus ? inRate : outRate);
        ASSERT_EQ(out.channel(0), left) << "block " << b;
        ASSERT_EQ(out.channel(1), right) << "block " << b;

        std::vector<float> otherLeft = in.channel(0), otherRight = in.channel(1);
        runKitOnChannels(otherBus, otherLeft, otherRight, blockFrames, rateFromInputBus ? outRate : inRate);
        rateMatters = rateMatters || otherLeft != left;
        changedTheSignal = changedTheSignal || left != in.channel(0);
    }
    EXPECT_TRUE(changedTheSignal);
    EXPECT_TRUE(rateMatters);
}

// Sets "enabled" of `node` to `enabled` and `property` to `value`, expects the
// value to read back unchanged, runs one 256-frame stereo noise block (seeds 1,
// 2) at 48 kHz into `out` and expects the property then to read `afterBlock`
// (NaN matching NaN).
template <typename NodeClass>
void expectStoredUnchangedThenAfterABlock(NodeClass& node, bool enabled, const char* property, float value,
                                          float afterBlock, PlanarBlock& out) {
    ASSERT_TRUE(node.setValue("enabled", loomwire::LWAny(enabled)).isOk());
    ASSERT_TRUE(node.setValue(property, loomwire::LWAny(value)).isOk());
    EXPECT_TRUE(sameFloat(readFloat(node, property), value)) << "stored unchanged";
    PlanarBlock in(2, 256, 48000);
    fillStereoNoise(in, 1, 2);
    ASSERT_TRUE(runBlock(node, in, out));
    EXPECT_TRUE(sameFloat(readFloat(node, property), afterBlock)) << readFloat(node, property);
}

// Enables `node` and `reference` (the latter at 48 kHz), runs one 100000-frame
// stereo noise block (seeds `leftSeed`, `rightSeed`) at 48 kHz through the node
// and expects it to equal the reference run in calls of 48000 frames.
template <typename NodeClass, typename Kit>
void expectEnabledLongBlockEqualsKit(NodeClass& node, Kit& reference, uint32_t leftSeed, uint32_t rightSeed) {
    node.setEnabled(true);
    reference.enabled = true;
    reference.samplerate = 48000;
    PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000);
    fillStereoNoise(in, leftSeed, rightSeed);
    ASSERT_TRUE(runBlock(node, in, out));
    expectStereoEqualsKit(in, out, reference, 48000);
}

}  // namespace qt::test
