/*
 * Tests the node layer: a node registers named properties, configurations and actions as LWAnyMap
 * schemas, and getValue, setValue and callAction dispatch to the getter, setter and handler
 * entries of those schemas, turning wrong value types, missing entries and thrown exceptions into
 * error results. GainNode registers one of each schema form the tests need, in a fixed order that
 * the introspection test reads back. The remaining tests drive the single-bus and multi-bus node
 * bases through AudioNode references, checking how bus format lists and bus lists are handed to a
 * subclass's process, produce or consume, and what happens to the output when the subclass reports
 * failure.
 */
#include "loomwire/Node.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace loomwire;

namespace {

// A small node registering every schema form the extension uses.
class GainNode : public SingleBusAudioProcessorNode {
public:
    // Public fields that the registered accessors read and write, so each test can check the
    // effect of a dispatch directly.
    float gain = 1.0f;
    bool enabled = false;
    std::string path;
    int opened = 0;

    // path is read from config before the path configuration is registered, so that
    // configuration's value entry holds the configured path; the registration order here is the
    // order getProperties, getConfigurations and getActions report.
    explicit GainNode(const LWAnyMap& config) {
        name = "GainNode";
        // Falls back to an empty string when config has no path entry.
        path = get<std::string>(config, "path", "");
        // Result form.
        registerProperty("gain", LWAnyMap{
                                     {"description", "Linear gain."},
                                     {"type", "float"},
                                     {"min", 0.0f},
                                     {"max", 4.0f},
                                     {"default", 1.0f},
                                     {"getter", std::function<Result<LWAny>()>(
                                                    [this]() -> Result<LWAny> { return LWAny(gain); })},
                                     {"setter", std::function<Result<void>(const LWAny&)>(
                                                    [this](const LWAny& v) -> Result<void> {
                                                        // The dispatch tests expect a double, int, string or
                                                        // empty value to come back as an error naming gain,
                                                        // with gain left unchanged.
                                                        gain = v.convert<float>();
                                                        return Result<void>::success();
                                                    })},
                                 });
        // Plain form.
        registerProperty("enabled", LWAnyMap{
                                        {"type", "boolean"},
                                        {"description", "On or off."},
                                        {"default", false},
                                        {"getter", std::function<LWAny()>([this] { return LWAny(enabled); })},
                                        {"setter", std::function<void(const LWAny&)>(
                                                       [this](const LWAny& v) { enabled = v.convert<bool>(); })},
                                    });
        // A getter but no setter, marked readOnly: getValue returns -6 and setValue fails.
        registerProperty("level", LWAnyMap{{"type", "float"}, {"readOnly", true},
                                           {"getter", std::function<LWAny()>([] { return LWAny(-6.0f); })}});
        // The setter returns its own error and the getter throws, so both ways an accessor can
        // fail are covered.
        registerProperty("refusing", LWAnyMap{{"type", "float"},
                                              {"setter", std::function<Result<void>(const LWAny&)>(
                                                             [](const LWAny&) -> Result<void> {
                                                                 return Error("out of range");
                                                             })},
                                              {"getter", std::function<LWAny()>([]() -> LWAny {
                                                   throw std::runtime_error("sensor offline");
                                               })}});
        // Only a value entry, no accessors: getValue returns the stored path and setValue fails.
        registerConfiguration("path", LWAnyMap{{"name", "path"},
                                               {"type", "string"},
                                               {"description", "The path of audio file or URL."},
                                               {"value", path}});
        // Exposes gain doubled: setting 3 stores 1.5 in gain, and the getter turns 1.5 back into
        // 3.
        registerConfiguration("tuning", LWAnyMap{{"type", "float"},
                                                 {"getter", std::function<LWAny()>([this] { return LWAny(gain * 2); })},
                                                 {"setter", std::function<void(const LWAny&)>([this](const LWAny& v) {
                                                      gain = v.convert<float>() / 2;
                                                  })}});
        registerAction("open", LWAnyMap{
                                   {"description", "Opens an audio file or URL."},
                                   {"parameters", LWAnyMap{{"path", LWAnyMap{{"name", "path"}, {"type", "string"}}}}},
                                   {"handler", std::function<Result<LWAny>(const LWAnyMap&)>(
                                                   [this](const LWAnyMap& p) -> Result<LWAny> {
                                                       // at throws std::out_of_range when path is missing
                                                       // and convert throws for a non-string; both happen
                                                       // before opened is incremented, so a failing call
                                                       // leaves opened and path unchanged.
                                                       path = p.at("path").convert<std::string>();
                                                       ++opened;
                                                       // An empty LWAny is the success value; the action
                                                       // test checks that it has no value.
                                                       return LWAny();
                                                   })},
                               });
        registerAction("count", LWAnyMap{{"description", "Number of opens."},
                                         {"handler", [this](const LWAnyMap&) -> Result<LWAny> {
                                              return LWAny(static_cast<int32_t>(opened));
                                          }}});
        // Registered without a handler entry, so calling it returns an error.
        registerAction("broken", LWAnyMap{{"description", "No handler."}});
    }

    // Accepts only when the formats match and there are at most two channels; the bus test shows
    // an empty output format coming back equal to the input, and a three-channel input refused.
    bool setBusFormats(AudioBusFormat& in, AudioBusFormat& out) override {
        return AudioBusFormat::matchBusFormats(in, out) && in.numberOfChannels <= 2;
    }
    // Copies the input and scales each sample by gain; samples of one channel lie getStride()
    // apart, so frame f is at f * stride from the channel's write pointer. With gain 2, left
    // sample 4 becomes 8 and right sample 5 becomes 10.
    bool process(AudioBus& in, AudioBus& out) override {
        out.copyFrom(in);
        AudioBuffer<float>& b = *out.buffer;
        for (uint32_t c = 0; c < b.getNumberOfChannels(); ++c) {
            float* p = b.getWritePointer(c);
            for (uint32_t f = 0; f < b.getNumberOfFrames(); ++f) p[f * b.getStride()] *= gain;
        }
        return true;
    }
};

// Collects registration names in list order, for comparison with expected vectors.
std::vector<std::string> namesOf(const std::vector<Registration>& list) {
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r.name);
    return names;
}

}  // namespace

TEST(NodeDispatch, ResultAndPlainFormsReachTheNode) {
    GainNode node({});
    // The result-form setter and getter round-trip 2.5 through the node's field.
    ASSERT_TRUE(node.setValue("gain", LWAny(2.5f)).isOk());
    EXPECT_EQ(node.gain, 2.5f);
    const Result<LWAny> gain = node.getValue("gain");
    ASSERT_TRUE(gain.isOk());
    EXPECT_EQ(gain.value().convert<float>(), 2.5f);

    ASSERT_TRUE(node.setValue("enabled", LWAny(true)).isOk());
    EXPECT_TRUE(node.enabled);
    EXPECT_TRUE(node.getValue("enabled").value().convert<bool>());
}

TEST(NodeDispatch, UnknownNamesAreErrors) {
    GainNode node({});
    const Result<void> set = node.setValue("Gain", LWAny(1.0f));  // case-sensitive
    EXPECT_FALSE(set.isOk());
    // The error message must name the property that was asked for, as typed.
    EXPECT_NE(set.error().message.find("Gain"), std::string::npos);
    EXPECT_FALSE(node.getValue("nothing").isOk());
    const Result<LWAny> action = node.callAction("close", {});
    EXPECT_FALSE(action.isOk());
    EXPECT_NE(action.error().message.find("close"), std::string::npos);
    // A property name is not an action and vice versa.
    EXPECT_FALSE(node.callAction("gain", {}).isOk());
    EXPECT_FALSE(node.getValue("open").isOk());
}

TEST(NodeDispatch, WrongValueTypeBecomesAnErrorAndChangesNothing) {
    GainNode node({});
    node.gain = 0.75f;
    struct Case {
        const char* property;
        LWAny value;
    };
    // Each value holds a type other than the one the setter converts to; dispatch must reject it
    // without throwing and name the property in the message.
    const Case cases[] = {
        {"gain", LWAny(1.0)},           // double is not float
        {"gain", LWAny(int32_t{1})},    // nor is int
        {"gain", LWAny("1.0")},         // nor a string
        {"gain", LWAny()},              // nor nothing
        {"enabled", LWAny(1.0f)},       // plain setter: float is not bool
        {"enabled", LWAny("true")},
    };
    for (const auto& c : cases) {
        // r needs a value before the assignment inside ASSERT_NO_THROW; starting from success
        // means a case passes only if setValue really returns an error.
        Result<void> r = Result<void>::success();
        ASSERT_NO_THROW(r = node.setValue(c.property, c.value)) << c.property << " <- " << c.value.typeName();
        EXPECT_FALSE(r.isOk()) << c.property << " <- " << c.value.typeName();
        EXPECT_NE(r.error().message.find(c.property), std::string::npos) << r.error().message;
    }
    // All six cases failed, so the fields keep the values set before the loop.
    EXPECT_EQ(node.gain, 0.75f);
    EXPECT_FALSE(node.enabled);
}

TEST(NodeDispatch, ReadOnlyRefusingAndThrowingAccessors) {
    GainNode node({});
    EXPECT_EQ(node.getValue("level").value().convert<float>(), -6.0f);
    EXPECT_FALSE(node.setValue("level", LWAny(0.0f)).isOk());  // no setter, read-only
    const Result<void> refused = node.setValue("refusing", LWAny(1.0f));
    EXPECT_FALSE(refused.isOk());
    EXPECT_EQ(refused.error().message, "out of range");  // the setter's own error passes unchanged
    const Result<LWAny> thrown = node.getValue("refusing");
    EXPECT_FALSE(thrown.isOk());
    // An exception from the getter becomes an error whose message contains the exception's text.
    EXPECT_NE(thrown.error().message.find("sensor offline"), std::string::npos);
}

TEST(NodeDispatch, ConfigurationValueAndConfigurationAccessors) {
    GainNode node(LWAnyMap{{"path", "song.wav"}});
    EXPECT_EQ(node.path, "song.wav");
    // No getter: the registered "value" is returned; no setter: cannot be set.
    EXPECT_EQ(node.getValue("path").value().convert<std::string>(), "song.wav");
    EXPECT_FALSE(node.setValue("path", LWAny("other.wav")).isOk());
    // A configuration with accessors is reachable through setValue/getValue.
    ASSERT_TRUE(node.setValue("tuning", LWAny(3.0f)).isOk());
    // 3.0 through the tuning setter halves to 1.5 in gain.
    EXPECT_EQ(node.gain, 1.5f);
    EXPECT_EQ(node.getValue("tuning").value().convert<float>(), 3.0f);
}

TEST(NodeDispatch, ActionsCallTheHandlerAndTurnExceptionsIntoErrors) {
    GainNode node({});
    // The handler receives the map as given and returns an empty value.
    const Result<LWAny> opened = node.callAction("open", LWAnyMap{{"path", "a.wav"}});
    ASSERT_TRUE(opened.isOk());
    EXPECT_FALSE(opened.value().has_value());
    EXPECT_EQ(node.path, "a.wav");

    // The handler lets out_of_range (missing "path") and bad_any_cast (number) pass; the boundary catches them.
    EXPECT_FALSE(node.callAction("open", {}).isOk());
    const Result<LWAny> wrongType = node.callAction("open", LWAnyMap{{"path", 5.0f}});
    EXPECT_FALSE(wrongType.isOk());
    // Both failing calls threw before ++opened, so the count and path reflect only the first
    // successful open.
    EXPECT_EQ(node.opened, 1);
    EXPECT_EQ(node.path, "a.wav");

    EXPECT_EQ(node.callAction("count", {}).value().convert<int32_t>(), 1);
    // An action registered without a handler fails rather than succeeding with nothing.
    EXPECT_FALSE(node.callAction("broken", {}).isOk());
}

TEST(NodeIntrospection, ListsRegistrationsInOrderWithSchemas) {
    GainNode node({});
    EXPECT_EQ(namesOf(node.getProperties()), (std::vector<std::string>{"gain", "enabled", "level", "refusing"}));
    EXPECT_EQ(namesOf(node.getConfigurations()), (std::vector<std::string>{"path", "tuning"}));
    EXPECT_EQ(namesOf(node.getActions()), (std::vector<std::string>{"open", "count", "broken"}));
    const LWAnyMap* gain = node.findProperty("gain");
    ASSERT_NE(gain, nullptr);
    // Schema keys keep the order they were written at registration, not sorted order.
    EXPECT_EQ(gain->keys(),
              (std::vector<std::string>{"description", "type", "min", "max", "default", "getter", "setter"}));
    EXPECT_EQ(gain->at("max").convert<float>(), 4.0f);
    // findProperty searches only properties, so an action name gives nullptr.
    EXPECT_EQ(node.findProperty("open"), nullptr);
    ASSERT_NE(node.findAction("open"), nullptr);
    EXPECT_TRUE(node.findAction("open")->at("parameters").is<LWAnyMap>());

    // Registering a name again replaces its schema in place.
    node.registerProperty("gain", LWAnyMap{{"type", "float"}});
    // Re-registering gain keeps its position in the list; the new schema has no setter, so setting
    // gain now fails.
    EXPECT_EQ(namesOf(node.getProperties()), (std::vector<std::string>{"gain", "enabled", "level", "refusing"}));
    EXPECT_FALSE(node.setValue("gain", LWAny(1.0f)).isOk());
}

TEST(NodeBases, SingleBusProcessorForwardsBusZero) {
    GainNode node({});
    AudioNode& audio = node;
    EXPECT_EQ(audio.getNumberOfInputBuses(), 1u);
    EXPECT_EQ(audio.getNumberOfOutputBuses(), 1u);
    EXPECT_EQ(audio.getDisplayName(), "GainNode");

    // outs starts with one default format, which setBusFormats fills from input bus 0.
    AudioBusFormatList ins{{48000, 2, 256}}, outs{{}};
    EXPECT_TRUE(audio.setBusFormats(ins, outs));
    EXPECT_EQ(*outs.getFormat(0), AudioBusFormat(48000, 2, 256));
    AudioBusFormatList wide{{48000, 3, 256}}, wideOut{{}};
    EXPECT_FALSE(audio.setBusFormats(wide, wideOut));
    AudioBusFormatList none;
    // With no input formats there is no bus 0 to forward, so setBusFormats refuses.
    EXPECT_FALSE(audio.setBusFormats(none, outs));

    float left[4] = {1, 2, 3, 4}, right[4] = {5, 6, 7, 8}, outLeft[4] = {}, outRight[4] = {};
    float* inPtrs[2] = {left, right};
    float* outPtrs[2] = {outLeft, outRight};
    // Each buffer wraps the caller's per-channel arrays, so the results are read straight from
    // outLeft and outRight.
    AudioBuffer<float> inBuf(2, 4, false, 48000, inPtrs), outBuf(2, 4, false, 48000, outPtrs);
    AudioBusList inBuses{AudioBus(&inBuf)}, outBuses{AudioBus(&outBuf)};
    node.gain = 2.0f;
    EXPECT_TRUE(audio.processBlock(inBuses, outBuses));
    EXPECT_EQ(outLeft[3], 8.0f);
    EXPECT_EQ(outRight[0], 10.0f);
    AudioBusList empty;
    // No input bus at all, so processBlock returns false.
    EXPECT_FALSE(audio.processBlock(empty, outBuses));
}

namespace {

// Writes nothing and says so.
class WritesNothing : public SingleBusAudioProcessorNode {
public:
    // Returns false without touching the output, so the test sees only what processBlock itself
    // does to the output bus.
    bool process(AudioBus&, AudioBus&) override { return false; }
};

}  // namespace

TEST(NodeBases, ForwardingStartsTheOutputSilentUnlessItIsTheInput) {
    WritesNothing node;
    float in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
    // Mono buffers over the caller's arrays; out starts as 9s so any stale data would show.
    AudioBuffer<float> inBuf(1, 4, 48000, in), outBuf(1, 4, 48000, out);
    AudioBusList inBuses{AudioBus(&inBuf)}, outBuses{AudioBus(&outBuf)};
    EXPECT_FALSE(node.processBlock(inBuses, outBuses));
    for (float v : out) EXPECT_EQ(v, 0.0f);  // not the stale 9s

    // In place: the output is the input's memory, which must survive.
    AudioBuffer<float> sameMemory(1, 4, 48000, in);
    // sameMemory wraps the same array as the input, so processBlock must not clear it; in keeps
    // its values 1 to 4.
    AudioBusList sameOut{AudioBus(&sameMemory)};
    EXPECT_FALSE(node.processBlock(inBuses, sameOut));
    EXPECT_EQ(in[0], 1.0f);
    EXPECT_EQ(in[3], 4.0f);
}

namespace {

class ConstantSource : public SingleBusAudioSourceNode {
public:
    // Writes 0.5 into every sample of the output bus, stepping by the stride within each channel.
    bool produce(AudioBus& out) override {
        AudioBuffer<float>& b = *out.buffer;
        for (uint32_t c = 0; c < b.getNumberOfChannels(); ++c)
            for (uint32_t f = 0; f < b.getNumberOfFrames(); ++f) b.getWritePointer(c)[f * b.getStride()] = 0.5f;
        return true;
    }
};

class SumSink : public SingleBusAudioSinkNode {
public:
    double sum = 0.0;
    // Accepts only two-channel input, so the mono format in the shapes test is refused.
    bool setBusFormats(AudioBusFormat& in) override { return in.numberOfChannels == 2; }
    // Adds every input sample to sum; eight samples of 0.5 give 4.0.
    bool consume(AudioBus& in) override {
        const AudioBuffer<float>& b = *in.buffer;
        for (uint32_t c = 0; c < b.getNumberOfChannels(); ++c)
            for (uint32_t f = 0; f < b.getNumberOfFrames(); ++f) sum += b.getReadPointer(c)[f * b.getStride()];
        return true;
    }
};

class TwoInOne : public AudioProcessorNode {
public:
    // Two input buses and one output bus.
    TwoInOne() : AudioProcessorNode(2, 1) {}
    bool process(AudioBusList& inputs, AudioBusList& outputs) override {
        // Succeeds only when input bus 1 and output bus 0 exist and there is no third input, which
        // checks that processBlock hands over the full lists; getBus yields nullptr past the end.
        return inputs.getBus(1) != nullptr && outputs.getBus(0) != nullptr && inputs.getBus(2) == nullptr;
    }
};

}  // namespace

TEST(NodeBases, SourceSinkAndMultiBusShapes) {
    ConstantSource source;
    SumSink sink;
    TwoInOne aec;
    EXPECT_EQ(source.getNumberOfInputBuses(), 0u);
    EXPECT_EQ(source.getNumberOfOutputBuses(), 1u);
    EXPECT_EQ(sink.getNumberOfInputBuses(), 1u);
    EXPECT_EQ(sink.getNumberOfOutputBuses(), 0u);
    EXPECT_EQ(aec.getNumberOfInputBuses(), 2u);
    EXPECT_EQ(aec.getNumberOfOutputBuses(), 1u);
    EXPECT_EQ(source.getDisplayName(), "Node");  // no name set

    AudioBusFormatList noFormats, stereo{{44100, 2, 64}}, mono{{44100, 1, 64}};
    AudioNode& src = source;
    AudioNode& snk = sink;
    EXPECT_TRUE(src.setBusFormats(noFormats, stereo));
    // A source needs a format for output bus 0; with none it refuses.
    EXPECT_FALSE(src.setBusFormats(noFormats, noFormats));
    EXPECT_TRUE(snk.setBusFormats(stereo, noFormats));
    EXPECT_FALSE(snk.setBusFormats(mono, noFormats));

    float data[8] = {};
    // The eight floats of data hold both channels' four frames, so data[7] is written by the
    // source whatever the layout.
    AudioBuffer<float> buf(2, 4, 44100, data);
    AudioBusList buses{AudioBus(&buf)}, noBuses;
    EXPECT_TRUE(src.processBlock(noBuses, buses));
    EXPECT_EQ(data[7], 0.5f);
    EXPECT_TRUE(snk.processBlock(buses, noBuses));
    // 8 samples × 0.5 = 4.0.
    EXPECT_DOUBLE_EQ(sink.sum, 4.0);
    EXPECT_FALSE(src.processBlock(buses, noBuses));  // a source needs output 0

    AudioBusList twoIn{AudioBus(&buf), AudioBus(&buf)};
    EXPECT_TRUE(static_cast<AudioNode&>(aec).processBlock(twoIn, buses));
    // TwoInOne does not override setBusFormats, so this checks the base behaviour: the output
    // takes input 0's format and input 1's zero frame count becomes 128.
    AudioBusFormatList aecIns{{48000, 2, 128}, {48000, 1, 0}}, aecOuts{{0, 0, 0}};
    EXPECT_TRUE(aec.setBusFormats(aecIns, aecOuts));
    EXPECT_EQ(*aecOuts.getFormat(0), AudioBusFormat(48000, 2, 128));
    EXPECT_EQ(*aecIns.getFormat(1), AudioBusFormat(48000, 1, 128));
}
