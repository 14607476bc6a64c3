/*
 * Checks the EffectNode frame that hosts a kit effect, using TestGain, a stereo gain whose process
 * records its calls, inside TestGainNode instantiated with three rule and path pairs. The
 * bus-format tests run acceptBusFormats directly and through setBusFormats. The path tests check
 * pass-through while disabled, which bus rate the kit sees, mono and extra-channel handling,
 * planar and interleaved buffers, splitting into 48000-frame pieces, empty and missing buffers,
 * and allocation-free runs. The schema tests check registered keys and accessor forms, a host
 * round trip in which the kit clamps on its next call, actions, and type errors.
 */
#include "extension/EffectNodeFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extension/FilterNode.h"
#include "support/AllocationCounter.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::InterleavedBlock;
using qt::test::PlanarBlock;
using qt::test::runBlock;

// A tiny kit effect: multiplies by `gain` (clamped to 0..2 at the next call and
// written back) while enabled; remembers the sample rate and the frame count of
// its calls (no allocation).
class TestGain : public Quarrytone::FX {
public:
    explicit TestGain(uint32_t rate) : FX(rate) {}

    // These are the kit's own starting values; the 0.25 later advertised as the schema default is
    // never applied, so the host reads 0.5.
    Quarrytone::Param<float> gain{0.5f};
    Quarrytone::Param<bool> invert{false};

    // Counts every call and stores its frame count, then clamps gain to 0..2 and writes it back
    // before checking enabled, so a disabled or empty call still clamps. It returns false while
    // disabled, on zero frames or on null buffers; otherwise it scales two interleaved channels,
    // frames x 2 samples.
    bool process(const float* input, float* output, uint32_t frames) override {
        // callFrames holds only the first eight calls, while callCount keeps counting past them.
        if (callCount < maxCalls) callFrames[callCount] = frames;
        callCount++;
        // Copied on each call so a test can see which rate the kit held while processing.
        seenRate = samplerate;
        const float seen = gain;
        const float clamped = std::clamp(seen, 0.0f, 2.0f);
        gain.writeBack(seen, clamped);
        if (!enabled || frames == 0 || !input || !output) return false;
        const float g = invert ? -clamped : clamped;
        for (uint32_t i = 0; i < frames * 2; i++) output[i] = input[i] * g;
        return true;
    }

    static constexpr uint32_t maxCalls = 8;
    uint32_t callFrames[maxCalls] = {};
    uint32_t callCount = 0;
    uint32_t seenRate = 0;
};

// A host node around TestGain: enabled uses result-form lambdas, invert and gain use plain-form
// member pointers, gain-result reaches the same kit gain through result-form lambdas, and
// double-gain is an action.
template <BusRule rule, ProcessPath path>
class TestGainNode : public EffectNode<TestGain, rule, path> {
    using Base = EffectNode<TestGain, rule, path>;

public:
    // The kit is built at 44100 Hz before any bus is known.
    TestGainNode() : Base("TestGainNode", uint32_t(44100)) {
        // Both schema helper styles, both accessor forms.
        this->registerProperty("enabled", booleanPropertySchema("Enables the test gain.", false,
                                                                AccessorForm::Result,
                                                                [this] { return this->isEnabled(); },
                                                                [this](bool v) { this->setEnabled(v); }));
        this->registerProperty("invert", booleanPropertySchema("Inverts the polarity.", false,
                                                               AccessorForm::Plain, this,
                                                               &TestGainNode::getInvert,
                                                               &TestGainNode::setInvert));
        // Advertises 0..1, narrower than the kit's 0..2 clamp, so values between 1 and 2 stay as
        // set.
        this->registerProperty("gain", floatPropertySchema("Linear gain.", 0.0f, 1.0f, 0.25f,
                                                           AccessorForm::Plain, this,
                                                           &TestGainNode::getGain, &TestGainNode::setGain));
        this->registerProperty("gain-result",
                               floatPropertySchema("Linear gain, result form.", 0.0f, 1.0f, 0.25f,
                                                   AccessorForm::Result, [this] { return getGain(); },
                                                   [this](float v) { setGain(v); }));
        // Doubles through the same setter and returns the stored value, which stays unclamped
        // until the next kit call.
        this->registerAction("double-gain",
                             actionSchema("Doubles the gain.", [this](const LWAnyMap&) -> Result<LWAny> {
                                 setGain(getGain() * 2.0f);
                                 return LWAny(getGain());
                             }));
    }

    // The accessors read and write the kit's fields directly, with no clamping at set time.
    float getGain() const { return this->effect->gain; }
    void setGain(float v) { this->effect->gain = v; }
    bool getInvert() const { return this->effect->invert; }
    void setInvert(bool v) { this->effect->invert = v; }
    TestGain& gainKit() { return *this->effect; }
    // The channel pointer pair the view path hands the kit, left in place for inspection after a
    // block.
    float* const* channels() const { return this->stereoChannels; }
};

using StereoNode = TestGainNode<BusRule::Stereo, ProcessPath::Stereo>;
using ViewNode = TestGainNode<BusRule::AtMostStereo, ProcessPath::MonoOrStereoView>;
using MatchOnlyNode = TestGainNode<BusRule::MatchOnly, ProcessPath::MonoOrStereoView>;

// ---- Bus formats -------------------------------------------------------------------

struct BusCase {
    BusRule rule;
    AudioBusFormat in;
    // An empty out leaves its fields unset for the matcher to fill from in.
    AudioBusFormat out;
    bool accepted;
};

// Stereo takes exactly two channels and refuses 63 frames; AtMostStereo takes one or two channels
// down to a single frame; MatchOnly takes any channel and frame count. In each rule's refusing
// case, the output set differs from the input in rate, channel count or frame count.
TEST(EffectNodeFrameBusFormats, TheThreeRules) {
    const BusCase cases[] = {
        {BusRule::Stereo, {48000, 2, 64}, {}, true},
        {BusRule::Stereo, {48000, 2, 4096}, {48000, 2, 4096}, true},
        {BusRule::Stereo, {48000, 1, 64}, {}, false},
        {BusRule::Stereo, {48000, 2, 63}, {}, false},
        {BusRule::Stereo, {48000, 3, 512}, {}, false},
        {BusRule::Stereo, {48000, 2, 512}, {44100, 2, 512}, false},  // matcher refuses
        {BusRule::AtMostStereo, {44100, 1, 16}, {}, true},
        {BusRule::AtMostStereo, {44100, 2, 1}, {}, true},
        {BusRule::AtMostStereo, {44100, 3, 512}, {}, false},
        {BusRule::AtMostStereo, {44100, 1, 512}, {44100, 2, 512}, false},
        {BusRule::MatchOnly, {44100, 1, 1}, {}, true},
        {BusRule::MatchOnly, {96000, 8, 100000}, {}, true},
        {BusRule::MatchOnly, {44100, 2, 512}, {44100, 2, 256}, false},
    };
    for (const BusCase& c : cases) {
        AudioBusFormat in = c.in, out = c.out;
        EXPECT_EQ(acceptBusFormats(c.rule, in, out), c.accepted)
            << int(c.rule) << ": " << c.in.toString() << " -> " << c.out.toString();
        if (c.accepted) {
            EXPECT_EQ(out, in) << "the matcher fills the unset output fields";
        }
    }
}

// The same rules seen by the host through setBusFormats. FilterNode accepts 1 to 3 channels at 1,
// 63 and 512 frames and refuses a rate change, as in the MatchOnly cases above.
TEST(EffectNodeFrameBusFormats, NodesApplyTheirRuleThroughTheHostLists) {
    StereoNode stereo;
    ViewNode view;
    FilterNode filter;
    // Wraps the format in a one-entry input list with an unset output.
    auto accepts = [](AudioNode& node, AudioBusFormat format) {
        AudioBusFormatList ins{format}, outs{AudioBusFormat()};
        return node.setBusFormats(ins, outs);
    };
    EXPECT_FALSE(accepts(stereo, {48000, 1, 512}));
    EXPECT_FALSE(accepts(stereo, {48000, 2, 63}));
    EXPECT_TRUE(accepts(stereo, {48000, 2, 64}));
    EXPECT_TRUE(accepts(view, {48000, 1, 63}));
    EXPECT_FALSE(accepts(view, {48000, 3, 512}));
    EXPECT_TRUE(accepts(filter, {48000, 1, 1}));
    EXPECT_TRUE(accepts(filter, {48000, 3, 512}));
    EXPECT_TRUE(accepts(filter, {48000, 2, 63}));
    AudioBusFormat in{48000, 2, 512}, out{44100, 2, 512};
    EXPECT_FALSE(filter.setBusFormats(in, out));
}

// ---- Block paths ---------------------------------------------------------------------

template <typename Node>
void expectPassThrough(uint32_t channels) {
    // A fresh node is disabled, and each channel gets its own seed, so a copied-over channel would
    // show.
    Node node;
    PlanarBlock in(channels, 300, 48000), out(channels, 300, 48000);
    for (uint32_t c = 0; c < channels; c++) qt::test::fillNoise(in.channel(c), 10 + c);
    EXPECT_TRUE(runBlock(node, in, out));
    for (uint32_t c = 0; c < channels; c++) EXPECT_EQ(out.channel(c), in.channel(c)) << "channel " << c;
}

TEST(EffectNodeFramePaths, DisabledKitPassesEveryBusThroughUnchanged) {
    expectPassThrough<StereoNode>(2);
    expectPassThrough<ViewNode>(1);
    expectPassThrough<ViewNode>(2);
    expectPassThrough<MatchOnlyNode>(3);
}

TEST(EffectNodeFramePaths, StereoPathTakesTheInputRateViewPathTheOutputRate) {
    StereoNode stereo;
    ViewNode view;
    // The buses differ in rate: the stereo path hands the kit the input's 44100 Hz, and the view
    // path hands it the output's 96000 Hz.
    PlanarBlock in(2, 64, 44100), out(2, 64, 96000);
    runBlock(stereo, in, out);
    runBlock(view, in, out);
    EXPECT_EQ(stereo.gainKit().seenRate, 44100u);
    EXPECT_EQ(uint32_t(stereo.gainKit().samplerate), 44100u);
    EXPECT_EQ(view.gainKit().seenRate, 96000u);
}

TEST(EffectNodeFramePaths, EnabledKitProcessesBothChannelsOfAStereoBus) {
    StereoNode stereo;
    ViewNode view;
    // Both node types run the same check through their common base pointer.
    for (auto* node : {static_cast<SingleBusAudioProcessorNode*>(&stereo),
                       static_cast<SingleBusAudioProcessorNode*>(&view)}) {
        PlanarBlock in(2, 257, 48000), out(2, 257, 48000);
        qt::test::fillStereoNoise(in, 1, 2);
        // The comma expression enables, and sets the gain of, whichever node this pass runs.
        if (node == &stereo) stereo.setEnabled(true), stereo.setGain(0.25f);
        else view.setEnabled(true), view.setGain(0.25f);
        EXPECT_TRUE(runBlock(*node, in, out));
        for (uint32_t c = 0; c < 2; c++)
            for (uint32_t i = 0; i < 257; i++) ASSERT_EQ(out.channel(c)[i], in.channel(c)[i] * 0.25f);
    }
}

TEST(EffectNodeFramePaths, MonoBusThroughTheViewPathGetsTheProcessedSignal) {
    // A mono bus reaches the kit as both channel pointers aimed at output channel 0; gain 2 is
    // inside the kit's clamp, so the output is exactly twice the input.
    ViewNode node;
    node.setEnabled(true);
    node.setGain(2.0f);
    PlanarBlock in(1, 100, 48000), out(1, 100, 48000);
    qt::test::fillNoise(in.channel(0), 3);
    EXPECT_TRUE(runBlock(node, in, out));
    EXPECT_EQ(node.channels()[0], out.pointers[0]);
    EXPECT_EQ(node.channels()[1], out.pointers[0]);
    for (uint32_t i = 0; i < 100; i++) ASSERT_EQ(out.channel(0)[i], in.channel(0)[i] * 2.0f);
}

TEST(EffectNodeFramePaths, ChannelsBeyondTheFirstTwoKeepTheInput) {
    // With three channels, only the first two go through the kit (at its 0.5 default), and channel
    // 2 is copied from the input.
    MatchOnlyNode planarNode;
    planarNode.setEnabled(true);
    PlanarBlock in(3, 80, 48000), out(3, 80, 48000);
    for (uint32_t c = 0; c < 3; c++) qt::test::fillNoise(in.channel(c), 20 + c);
    EXPECT_TRUE(runBlock(planarNode, in, out));
    EXPECT_EQ(out.channel(2), in.channel(2));
    for (uint32_t i = 0; i < 80; i++) ASSERT_EQ(out.channel(1)[i], in.channel(1)[i] * 0.5f);

    // Interleaved host buffers: the view and the stereo path take channels 0 and 1
    // of the block itself.
    MatchOnlyNode viewNode;
    StereoNode stereoNode;
    for (auto* node : {static_cast<SingleBusAudioProcessorNode*>(&viewNode),
                       static_cast<SingleBusAudioProcessorNode*>(&stereoNode)}) {
        // Enabling both nodes on each pass keeps the loop body the same for either node.
        viewNode.setEnabled(true);
        stereoNode.setEnabled(true);
        InterleavedBlock iin(3, 50, 48000), iout(3, 50, 48000);
        qt::test::fillNoise(iin.samples, 30);
        EXPECT_TRUE(runBlock(*node, iin, iout));
        // The expectations apply the 0.5 kit gain on channels 0 and 1 and keep the input on
        // channel 2.
        for (uint32_t i = 0; i < 50; i++) {
            ASSERT_EQ(iout.at(0, i), iin.at(0, i) * 0.5f);
            ASSERT_EQ(iout.at(1, i), iin.at(1, i) * 0.5f);
            ASSERT_EQ(iout.at(2, i), iin.at(2, i));
        }
    }
}

// On both paths, 100000 frames reach the kit as 48000, 48000 and 4000, and the 0.5 default gain
// covers every piece.
TEST(EffectNodeFramePaths, LongBlocksRunInPiecesOfTheScratchSize) {
    StereoNode stereo;
    ViewNode view;
    for (auto* node : {static_cast<SingleBusAudioProcessorNode*>(&stereo),
                       static_cast<SingleBusAudioProcessorNode*>(&view)}) {
        TestGain& kit = node == &stereo ? stereo.gainKit() : view.gainKit();
        // Enabled on the kit itself, not through the node's setter.
        kit.enabled = true;
        PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000);
        qt::test::fillStereoNoise(in, 4, 5);
        EXPECT_TRUE(runBlock(*node, in, out));
        ASSERT_EQ(kit.callCount, 3u);
        EXPECT_EQ(kit.callFrames[0], 48000u);
        EXPECT_EQ(kit.callFrames[1], 48000u);
        EXPECT_EQ(kit.callFrames[2], 4000u);
        for (uint32_t c = 0; c < 2; c++)
            for (uint32_t i = 0; i < 100000; i++) ASSERT_EQ(out.channel(c)[i], in.channel(c)[i] * 0.5f);
    }
}

TEST(EffectNodeFramePaths, EmptyBlocksAndMissingBuffers) {
    ViewNode node;
    PlanarBlock in(2, 0, 48000), out(2, 0, 48000);
    EXPECT_TRUE(runBlock(node, in, out));
    ASSERT_EQ(node.gainKit().callCount, 1u);  // the kit still sees the call (switch step)
    EXPECT_EQ(node.gainKit().callFrames[0], 0u);

    // A missing output buffer makes process return false; a missing input zeroes the output before
    // processing, seen in sample 5 going from 1 to 0.
    AudioBus noBuffer;
    PlanarBlock real(2, 64, 48000);
    AudioBus realBus(&real.buffer);
    EXPECT_FALSE(node.process(realBus, noBuffer));
    // A missing input silences the output (the host's copy), then runs as usual.
    real.channel(0)[5] = 1.0f;
    EXPECT_TRUE(node.process(noBuffer, realBus));
    EXPECT_EQ(real.channel(0)[5], 0.0f);
}

// 100000 frames force the piecewise path on both node types, and a mono block runs through the
// view; none of these may allocate.
TEST(EffectNodeFramePaths, ProcessAllocatesNothing) {
    StereoNode stereo;
    ViewNode view;
    stereo.setEnabled(true);
    view.setEnabled(true);
    PlanarBlock in(2, 100000, 48000), out(2, 100000, 48000), monoIn(1, 512, 48000), monoOut(1, 512, 48000);
    qt::test::AllocationScope scope;
    runBlock(stereo, in, out);
    runBlock(view, in, out);
    runBlock(view, monoIn, monoOut);
    EXPECT_EQ(scope.count(), 0u);
}

// ---- Schemas ----------------------------------------------------------------------------

using qt::test::keysOf;

// Properties come back in registration order. The expected key lists also fix key order: boolean
// schemas start with type, float schemas with description.
TEST(EffectNodeFrameSchemas, KeysValuesAndFormsAsRegistered) {
    ViewNode node;
    const auto& properties = node.getProperties();
    ASSERT_EQ(properties.size(), 4u);
    EXPECT_EQ(properties[0].name, "enabled");
    EXPECT_EQ(properties[1].name, "invert");
    EXPECT_EQ(properties[2].name, "gain");
    EXPECT_EQ(properties[3].name, "gain-result");

    const std::vector<std::string> booleanKeys = {"type", "description", "default", "getter", "setter"};
    const std::vector<std::string> floatKeys = {"description", "type", "min", "max", "default", "getter", "setter"};
    EXPECT_EQ(keysOf(properties[0].schema), booleanKeys);
    EXPECT_EQ(keysOf(properties[1].schema), booleanKeys);
    EXPECT_EQ(keysOf(properties[2].schema), floatKeys);
    EXPECT_EQ(keysOf(properties[3].schema), floatKeys);

    const LWAnyMap& enabled = properties[0].schema;
    EXPECT_EQ(enabled.at("type").convert<std::string>(), "boolean");
    EXPECT_EQ(enabled.at("description").convert<std::string>(), "Enables the test gain.");
    EXPECT_EQ(enabled.at("default").convert<bool>(), false);
    EXPECT_TRUE(enabled.at("getter").is<LWAny::Getter>());
    EXPECT_TRUE(enabled.at("setter").is<LWAny::Setter>());
    // Plain form stores PlainGetter and PlainSetter, and result form stores Getter and Setter, for
    // booleans and floats alike.
    EXPECT_TRUE(properties[1].schema.at("getter").is<LWAny::PlainGetter>());
    EXPECT_TRUE(properties[1].schema.at("setter").is<LWAny::PlainSetter>());

    const LWAnyMap& gain = properties[2].schema;
    EXPECT_EQ(gain.at("type").convert<std::string>(), "float");
    EXPECT_EQ(gain.at("min").convert<float>(), 0.0f);
    EXPECT_EQ(gain.at("max").convert<float>(), 1.0f);
    EXPECT_EQ(gain.at("default").convert<float>(), 0.25f);
    EXPECT_TRUE(gain.at("getter").is<LWAny::PlainGetter>());
    EXPECT_TRUE(gain.at("setter").is<LWAny::PlainSetter>());
    EXPECT_TRUE(properties[3].schema.at("getter").is<LWAny::Getter>());
    EXPECT_TRUE(properties[3].schema.at("setter").is<LWAny::Setter>());

    // An action schema holds only a description and a handler.
    ASSERT_EQ(node.getActions().size(), 1u);
    EXPECT_EQ(keysOf(node.getActions()[0].schema), (std::vector<std::string>{"description", "handler"}));
}

TEST(EffectNodeFrameSchemas, HostRoundTripInBothForms) {
    ViewNode node;
    // Goes through the Node base reference, as a host would.
    Node& host = node;
    // Advertised values are not applied: the kit's own 0.5 is in force.
    EXPECT_EQ(host.getValue("gain").value().convert<float>(), 0.5f);
    EXPECT_EQ(host.getValue("gain-result").value().convert<float>(), 0.5f);
    EXPECT_EQ(host.getValue("enabled").value().convert<bool>(), false);

    // gain and gain-result share the kit's one field, so the second pass starts from the 1.5 left
    // by the first.
    for (const char* property : {"gain", "gain-result"}) {
        // Out of the advertised range and of the kit's: stored unchanged, clamped by
        // the kit on the next block, then read back clamped.
        ASSERT_TRUE(host.setValue(property, LWAny(3.0f)).isOk()) << property;
        EXPECT_EQ(node.getGain(), 3.0f);
        EXPECT_EQ(host.getValue(property).value().convert<float>(), 3.0f);
        PlanarBlock in(2, 64, 48000), out(2, 64, 48000);
        runBlock(node, in, out);
        EXPECT_EQ(host.getValue(property).value().convert<float>(), 2.0f);
        // Outside the advertised range, inside the kit's: stays as set.
        ASSERT_TRUE(host.setValue(property, LWAny(1.5f)).isOk());
        runBlock(node, in, out);
        EXPECT_EQ(host.getValue(property).value().convert<float>(), 1.5f);
    }
    // Both boolean forms round-trip true and reach the kit.
    for (const char* property : {"enabled", "invert"}) {
        ASSERT_TRUE(host.setValue(property, LWAny(true)).isOk()) << property;
        EXPECT_EQ(host.getValue(property).value().convert<bool>(), true);
    }
    EXPECT_TRUE(node.isEnabled());
    EXPECT_TRUE(node.getInvert());

    // Gain is 1.5 after the loop, so the action stores and returns 3.0 without a clamp; calling a
    // property name as an action is an error.
    Result<LWAny> doubled = host.callAction("double-gain", LWAnyMap());
    ASSERT_TRUE(doubled.isOk());
    EXPECT_EQ(doubled.value().convert<float>(), 3.0f);
    EXPECT_EQ(node.getGain(), 3.0f);
    EXPECT_TRUE(host.callAction("gain", LWAnyMap()).isError());
}

// A double, an int32, a string and an empty value are refused by every property; gain keeps the
// kit's 0.5 and both booleans stay false.
TEST(EffectNodeFrameSchemas, AValueOfTheWrongTypeIsAnErrorAndChangesNothing) {
    ViewNode node;
    Node& host = node;
    const LWAny wrong[] = {LWAny(1.0), LWAny(int32_t(1)), LWAny(std::string("1")), LWAny()};
    for (const LWAny& value : wrong) {
        for (const char* property : {"gain", "gain-result"}) {
            EXPECT_TRUE(host.setValue(property, value).isError()) << property << " " << value.typeName();
            EXPECT_EQ(node.getGain(), 0.5f);
        }
        for (const char* property : {"enabled", "invert"}) {
            EXPECT_TRUE(host.setValue(property, value).isError()) << property << " " << value.typeName();
        }
        EXPECT_FALSE(node.isEnabled());
        EXPECT_FALSE(node.getInvert());
    }
    // A bool for a float property and a float for a boolean one are refused as well.
    EXPECT_TRUE(host.setValue("gain", LWAny(true)).isError());
    EXPECT_TRUE(host.setValue("enabled", LWAny(1.0f)).isError());
    EXPECT_FALSE(node.isEnabled());
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
