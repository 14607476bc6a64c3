#pragma once
// The frame shared by the single-bus effect nodes: one kit object, one
// interleaved stereo scratch, the three bus-format rules, the two ways of
// running a block through the kit object, and the property schemas.
//
// Writing an effect node on the frame:
//
//   class WhooshNode : public EffectNode<Quarrytone::Whoosh, BusRule::Stereo,
//                                        ProcessPath::MonoOrStereoView> {
//   public:
//       WhooshNode() : EffectNode("Whoosh", 44100u) {
//           registerProperty("enabled", booleanPropertySchema("Enables the whoosh effect.", false,
//               AccessorForm::Result, [this] { return isEnabled(); },
//               [this](bool v) { setEnabled(v); }));
//           registerProperty("frequency", floatPropertySchema("Low-pass filter frequency Hz.",
//               0.0f, 500.0f, 250.0f, AccessorForm::Plain, this,
//               &WhooshNode::getFrequency, &WhooshNode::setFrequency));
//       }
//       explicit WhooshNode(const LWAnyMap&) : WhooshNode() {}
//       float getFrequency() const { return effect->frequency; }
//       void setFrequency(float v) { effect->frequency = v; }
//   };
//
// The setters store the value unchanged; the kit object validates it on its
// next process call and writes the validated value back, so a getter returns
// the validated value once a block has run.
//
// A node whose block work differs (a second kit object, its own enabled flag,
// a sample rate set elsewhere) overrides process and calls runStereoPath or
// runViewPath with a kernel of its own; nodes outside the template use the free
// functions below directly.
//
// Blocks of any length: the scratch holds scratchFrames (48000) stereo frames;
// a longer block is run through the kit object in consecutive pieces of at most
// scratchFrames frames, exactly as if the host had sent those pieces as blocks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "AudioData/AudioData.h"
#include "kit/effects/FX.h"
#include "loomwire/LoomwireSDK.h"

namespace loomwire::extensions::quarrytone {

// Stereo frames of every node's scratch (two channels of this many floats).
inline constexpr uint32_t scratchFrames = 48000;

// ---- Bus formats ------------------------------------------------------------

enum class BusRule {
    Stereo,        // matched, exactly 2 input channels and at least 64 frames
    AtMostStereo,  // matched, at most 2 input channels
    MatchOnly,     // whatever AudioBusFormat::matchBusFormats accepts
};

// Runs AudioBusFormat::matchBusFormats(in, out), then the rule's own test.
bool acceptBusFormats(BusRule rule, AudioBusFormat& in, AudioBusFormat& out);

// ---- Block paths ---------------------------------------------------------------

// A non-owning reference to a callable bool(float* interleavedStereo, uint32_t frames).
// The callable works in place on frames of interleaved stereo in the scratch and
// returns true when the scratch is to be written back to the bus. It must outlive
// the call that it is passed to (a lambda written in the argument list does).
class BlockKernel {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, BlockKernel> &&
                 std::is_invocable_r_v<bool, F&, float*, uint32_t>)
    BlockKernel(F&& callable) noexcept
        : object(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call(&invoke<std::remove_reference_t<F>>) {}

    bool operator()(float* interleavedStereo, uint32_t frames) const {
        return call(object, interleavedStereo, frames);
    }

private:
    template <typename F>
    static bool invoke(void* object, float* interleavedStereo, uint32_t frames) {
        return (*static_cast<F*>(object))(interleavedStereo, frames);
    }

    void* object;
    bool (*call)(void*, float*, uint32_t);
};

// Stereo path: copy the input bus into the output bus, interleave output channels
// 0 and 1 into the scratch, run the kernel in place, deinterleave the scratch
// back (when the kernel says so). An output with one channel gives the kernel a
// silent right half and gets the scratch's left half only; channels from 2 on
// keep the copied input.
// Returns false (after the copy) only when the output bus has no usable buffer.
bool runStereoPath(AudioBus& in, AudioBus& out, AudioData<float>& scratch, BlockKernel kernel);

// Mono-or-stereo view path: copy the input bus into the output bus, point
// stereoChannels at output channels 0 and 1 (channel 0 twice for a mono output),
// interleave that two-channel view into the scratch, run the kernel in place,
// deinterleave back through the view (when the kernel says so; for a mono output
// the right half is written last and remains). Channels from 2 on keep the
// copied input. Returns false only when the output bus has no usable buffer.
bool runViewPath(AudioBus& in, AudioBus& out, AudioData<float>& scratch, float* (&stereoChannels)[2],
                 BlockKernel kernel);

// Sink path: interleaves channels 0 and 1 of `buffer` into the scratch, piece by
// piece as above, and hands each piece to the kernel; nothing is written back
// (the kernel's result is ignored). A buffer of other than two channels, or
// without usable memory, feeds nothing.
void feedStereoPath(const AudioBuffer<float>& buffer, AudioData<float>& scratch, BlockKernel kernel);

// ---- Schemas ---------------------------------------------------------------------

// Result form: getter Result<LWAny>(), setter Result<void>(const LWAny&).
// Plain form: getter LWAny(), setter void(const LWAny&).
// Either setter converts with LWAny::convert<bool> / convert<float>, so a value of
// another type throws std::bad_any_cast (the host turns it into an Error) and the
// field is left alone.
enum class AccessorForm { Result, Plain };

// "type" "boolean", "description", "default", "getter", "setter".
LWAnyMap booleanPropertySchema(const std::string& description, bool defaultValue, AccessorForm form,
                               std::function<bool()> get, std::function<void(bool)> set);
// "description", "type" "float", "min", "max", "default", "getter", "setter".
LWAnyMap floatPropertySchema(const std::string& description, float minimum, float maximum,
                             float defaultValue, AccessorForm form, std::function<float()> get,
                             std::function<void(float)> set);

// The same with a node and two of its accessor member functions.
template <typename NodeClass, typename Get, typename Set>
LWAnyMap booleanPropertySchema(const std::string& description, bool defaultValue, AccessorForm form,
                               NodeClass* node, Get get, Set set) {
    return booleanPropertySchema(
        description, defaultValue, form, [node, get]() -> bool { return std::invoke(get, node); },
        [node, set](bool value) { std::invoke(set, node, value); });
}
template <typename NodeClass, typename Get, typename Set>
LWAnyMap floatPropertySchema(const std::string& description, float minimum, float maximum,
                             float defaultValue, AccessorForm form, NodeClass* node, Get get, Set set) {
    return floatPropertySchema(
        description, minimum, maximum, defaultValue, form,
        [node, get]() -> float { return std::invoke(get, node); },
        [node, set](float value) { std::invoke(set, node, value); });
}

// An action: "description", then "parameters" when given, then "handler".
LWAnyMap actionSchema(const std::string& description, LWAny::Handler handler);
LWAnyMap actionSchema(const std::string& description, const LWAnyMap& parameters,
                      LWAny::Handler handler);

// ---- The node template --------------------------------------------------------------

enum class ProcessPath { Stereo, MonoOrStereoView };

// A single-bus processor around one kit effect (a Quarrytone::FX). Members in
// order: effect, scratch, stereoChannels; destruction therefore frees the
// scratch, then the kit object, then the host base.
template <typename Kit, BusRule busRule, ProcessPath processPath>
class EffectNode : public SingleBusAudioProcessorNode {
    static_assert(std::is_base_of_v<Quarrytone::FX, Kit>, "EffectNode wraps a kit effect");

public:
    using SingleBusAudioProcessorNode::process;
    using SingleBusAudioProcessorNode::setBusFormats;

    bool setBusFormats(AudioBusFormat& in, AudioBusFormat& out) override {
        return acceptBusFormats(busRule, in, out);
    }

    // The stereo path takes the kit's sample rate from the input bus, the view
    // path from the output bus. Always true unless the output bus has no buffer. A disabled kit object
    // writes nothing, and the scratch, still holding the input, goes back
    // unchanged: the node passes its input through.
    bool process(AudioBus& in, AudioBus& out) override {
        if constexpr (processPath == ProcessPath::Stereo) {
            if (in.buffer) effect->samplerate = in.buffer->getSampleRate();
            return runStereoPath(in, out, scratch, effectKernel());
        } else {
            if (out.buffer) effect->samplerate = out.buffer->getSampleRate();
            return runViewPath(in, out, scratch, stereoChannels, effectKernel());
        }
    }

    bool isEnabled() const { return effect->enabled; }
    void setEnabled(bool value) { effect->enabled = value; }

    // The kit object, for tests and owners that configure it directly.
    Kit& kit() { return *effect; }

protected:
    // Builds the kit object with kitArguments, then the scratch, then sets the
    // node's name. The derived constructor registers its properties after this.
    template <typename... KitArguments>
    explicit EffectNode(const char* nodeName, KitArguments&&... kitArguments)
        : effect(std::make_unique<Kit>(std::forward<KitArguments>(kitArguments)...)),
          scratch(2, scratchFrames) {
        name = nodeName;
    }

    // The standard kernel: the kit object in place on the scratch; its result is
    // not needed (false means it wrote nothing and the scratch holds the input).
    auto effectKernel() {
        return [this](float* data, uint32_t frames) {
            effect->process(data, data, frames);
            return true;
        };
    }

    std::unique_ptr<Kit> effect;
    AudioData<float> scratch;
    float* stereoChannels[2] = {nullptr, nullptr};
};

}  // namespace loomwire::extensions::quarrytone
