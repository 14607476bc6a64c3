/*
 * Loads the Quarrytone extension library, builds chains of its effect nodes and runs audio through
 * them, with helpers that describe a node's schema and capture what the logger reports.
 * ExtensionLibrary opens the shared library, calls its load function, finds the extension it
 * registered, initializes it and keeps its node factory. NodeChain uses that factory to create one
 * processor per requested type; the calls go apply for settings, then prepare (which negotiates
 * bus formats and allocates planar buffers), then process once per block. LogCapture collects
 * logger messages in a shared list, so failures can add the latest one to the host's single error
 * line.
 */
#include "Host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <utility>

#ifndef QT_DEFAULT_EXTENSION_PATH
// Default handed to dlopen when neither an explicit path nor the environment names a library; a
// bare name like this is searched for on the loader's usual library path.
#define QT_DEFAULT_EXTENSION_PATH "libquarrytone.so"
#endif

namespace qthost {

using loomwire::AudioBuffer;
using loomwire::AudioBus;
using loomwire::AudioBusFormat;
using loomwire::LWAny;
using loomwire::LWAnyMap;

namespace {

// static void loomwire::extensions::quarrytone::QuarrytoneExtension::load()
constexpr const char* kLoadSymbol = "_ZN8loomwire10extensions10quarrytone19QuarrytoneExtension4loadEv";
// Name the library must register its extension under; the same name is used to look the extension
// up and to unregister it.
constexpr const char* kExtensionName = "Quarrytone";

std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

// Folds what a node logged just before a failure into the host's one line.
std::string withLogged(std::string message) { return LogCapture::withLastProblem(std::move(message)); }

// ---- log capture ----

std::mutex gLogMutex;
// Messages the capture sink has received, oldest first; gLogMutex serializes the sink with the
// readers below.
std::vector<std::pair<loomwire::LogLevel, std::string>> gLogged;

}  // namespace

// The level is set before the sink is installed, so the sink only ever sees messages logged under
// the Warning level setting.
LogCapture::LogCapture() {
    loomwire::Logger::setLevel(loomwire::LogLevel::Warning);
    loomwire::Logger::setSink([](loomwire::LogLevel level, const std::string& message) {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLogged.emplace_back(level, message);
    });
}

// Only the sink is removed; messages already collected stay in gLogged for printProblems.
LogCapture::~LogCapture() { loomwire::Logger::setSink({}); }

// Returns only the newest message, without removing it, and with newlines turned into spaces so it
// fits inside a one-line error; empty when nothing was logged.
std::string LogCapture::lastProblem() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gLogged.empty()) return {};
    std::string message = gLogged.back().second;
    std::replace(message.begin(), message.end(), '\n', ' ');
    return message;
}

// For example, "cannot create a gain node: boom" with "bad rate" as the last logged message
// becomes "cannot create a gain node: boom (bad rate)".
std::string LogCapture::withLastProblem(std::string message) {
    const std::string logged = lastProblem();
    if (!logged.empty()) message += " (" + logged + ")";
    return message;
}

// Prints every collected message in order and then empties the list, so a later call prints only
// what was logged after this one.
void LogCapture::printProblems() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    for (const auto& [level, message] : gLogged)
        std::fprintf(stderr, "quarrytone: %s: %s\n", loomwire::Logger::levelName(level), message.c_str());
    gLogged.clear();
}

// ---------------------------------------------------------------- ExtensionLibrary

std::string ExtensionLibrary::choosePath(const std::string& explicitPath) {
    // Precedence: the explicit path, then QUARRYTONE_EXTENSION, then the built-in default; a set
    // but empty variable counts as unset.
    if (!explicitPath.empty()) return explicitPath;
    const char* fromEnvironment = std::getenv("QUARRYTONE_EXTENSION");
    if (fromEnvironment && *fromEnvironment) return fromEnvironment;
    return QT_DEFAULT_EXTENSION_PATH;
}

ExtensionLibrary::ExtensionLibrary(const std::string& path) : path_(path) {
    // RTLD_NOW resolves every symbol now, so an unresolved one fails here instead of in the middle
    // of a render; RTLD_LOCAL keeps the library's symbols out of the global namespace.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* reason = ::dlerror();
        // dlerror can return null, and the path is reported instead in that case.
        throw HostError("cannot load the extension: " + std::string(reason ? reason : path));
    }
    using LoadFunction = void (*)();
    // The load function is looked up by its mangled C++ name, because the library is opened at run
    // time rather than linked against.
    auto load = reinterpret_cast<LoadFunction>(::dlsym(handle_, kLoadSymbol));
    if (!load) throw HostError(inQuotes(path) + " is not a Quarrytone extension: it has no QuarrytoneExtension::load()");
    try {
        // load is expected to register the extension with the ExtensionManager; an exception
        // thrown by it becomes a HostError.
        load();
    } catch (const std::exception& e) {
        throw HostError("the extension failed to load: " + std::string(e.what()));
    }
    // The registry lookup only succeeds if load registered an extension under kExtensionName.
    extension_ = loomwire::ExtensionManager::getInstance().getExtension(kExtensionName);
    if (!extension_) throw HostError(inQuotes(path) + " did not register the extension \"Quarrytone\"");
    const auto initialized = extension_->initialize(LWAnyMap{});
    // initialize returns a result object; on failure its error message is joined with whatever the
    // extension logged last.
    if (!initialized) throw HostError(withLogged("the extension failed to initialize: " + initialized.error().message));
    factory_ = extension_->getNodeFactory();
    if (!factory_) throw HostError("the extension has no node factory");
}

// Teardown runs in the reverse order of setup: the factory is dropped, then the extension is
// deinitialized, released and unregistered.
ExtensionLibrary::~ExtensionLibrary() {
    factory_.reset();
    if (extension_) {
        extension_->deinitialize();
        extension_.reset();
        loomwire::ExtensionManager::getInstance().unregisterExtension(kExtensionName);
    }
    // The library stays mapped: kit threads it started may still be running.
}

// factory_ is non-null once construction succeeded, because the constructor throws otherwise.
const std::vector<loomwire::NodeTypeInfo>& ExtensionLibrary::nodeTypes() const { return factory_->getNodeTypes(); }

// The factory hands back a raw pointer, which the returned unique_ptr then owns; a null pointer
// means the factory does not know the type.
std::unique_ptr<loomwire::Node> ExtensionLibrary::createNode(const std::string& type) const {
    loomwire::Node* node = nullptr;
    try {
        node = factory_->createNode(type, LWAnyMap{});
    } catch (const std::exception& e) {
        throw HostError(withLogged("cannot create a " + type + " node: " + e.what()));
    }
    if (!node) throw HostError("unknown node type " + inQuotes(type) + " (see 'quarrytone nodes')");
    return std::unique_ptr<loomwire::Node>(node);
}

// ---------------------------------------------------------------- NodeChain

NodeChain::NodeChain(const ExtensionLibrary& library, const std::vector<std::string>& types) {
    // Each type is checked as it is created, so the first unusable type stops construction with
    // its own message.
    stages_.reserve(types.size());
    for (const std::string& type : types) {
        Stage stage;
        stage.type = type;
        stage.node = library.createNode(type);
        stage.processor = dynamic_cast<loomwire::AudioProcessorNode*>(stage.node.get());
        if (stage.processor) stage.inputBuses = stage.processor->getNumberOfInputBuses();
        const auto* audio = dynamic_cast<const loomwire::AudioNode*>(stage.node.get());
        // A node with outputs but no inputs that is not a processor is a source, and the error
        // points to the play command instead.
        if (!stage.processor && audio && audio->getNumberOfInputBuses() == 0 && audio->getNumberOfOutputBuses() > 0)
            throw HostError(type + " is a source node: use quarrytone play");
        // Render only accepts processors with exactly one output bus and one or two input buses;
        // the second input carries the --aux audio.
        if (!stage.processor || stage.processor->getNumberOfOutputBuses() != 1 || stage.inputBuses < 1 ||
            stage.inputBuses > 2)
            throw HostError("node type " + inQuotes(type) +
                            " is not a processor with one output and one or two inputs; render runs effect nodes "
                            "only");
        stages_.push_back(std::move(stage));
    }
}

// Returns the type of the first stage that has two inputs, or an empty string when no stage takes
// a second input.
std::string NodeChain::auxiliaryInputType() const {
    for (const Stage& stage : stages_)
        if (stage.inputBuses == 2) return stage.type;
    return {};
}

NodeChain::~NodeChain() = default;

std::string NodeChain::description() const {
    std::string text;
    // Joins the types with commas, for example "eq,gain".
    for (const Stage& stage : stages_) text += (text.empty() ? "" : ",") + stage.type;
    return text;
}

// A setting without a node type goes to every stage that has the name; one with a node type goes
// only to stages of that type. Properties are searched before configuration entries, and the value
// is parsed by the type named in the schema.
void NodeChain::apply(const std::vector<Setting>& settings) {
    for (const Setting& setting : settings) {
        // Checked first, so that a missing node type is reported apart from a node that exists but
        // lacks the property.
        if (!setting.nodeType.empty() &&
            std::none_of(stages_.begin(), stages_.end(), [&](const Stage& s) { return s.type == setting.nodeType; }))
            throw HostError("--set " + setting.text + ": there is no " + setting.nodeType + " node in the chain");
        bool applied = false;
        for (Stage& stage : stages_) {
            if (!setting.nodeType.empty() && stage.type != setting.nodeType) continue;
            const LWAnyMap* schema = stage.node->findProperty(setting.name);
            if (!schema) schema = stage.node->findConfiguration(setting.name);
            if (!schema) continue;
            const LWAny* typeEntry = schema->find("type");
            const std::string type = (typeEntry && typeEntry->is<std::string>()) ? typeEntry->convert<std::string>() : "";
            if (type.empty())
                throw HostError("--set " + setting.text + ": " + stage.type + "." + setting.name +
                                " does not say its type");
            auto value = LWAny::parse(setting.value, type);
            if (!value) {
                // Tells a bad value for a basic type apart from a type that has no command-line
                // form at all.
                if (type == "boolean" || type == "int" || type == "float" || type == "double" || type == "string")
                    throw HostError("--set " + setting.text + ": " + inQuotes(setting.value) + " is not a valid " +
                                    type + " for " + stage.type + "." + setting.name);
                throw HostError("--set " + setting.text + ": " + stage.type + "." + setting.name + " is of type " +
                                inQuotes(type) + ", which cannot be set from the command line");
            }
            const LWAny& parsed = value.value();
            // Parsing may accept non-finite text such as "nan" or "inf" for float and double, so
            // those values are rejected here.
            if ((parsed.is<float>() && !std::isfinite(parsed.convert<float>())) ||
                (parsed.is<double>() && !std::isfinite(parsed.convert<double>())))
                throw HostError("--set " + setting.text + ": " + inQuotes(setting.value) + " is not a finite number");
            const auto set = stage.node->setValue(setting.name, parsed);
            if (!set)
                throw HostError(withLogged("--set " + setting.text + ": " + stage.type + " refused it: " +
                                           set.error().message));
            applied = true;
        }
        // applied stays false when no stage in scope had the name, whichever of the two errors
        // below is then given.
        if (!applied) {
            if (!setting.nodeType.empty())
                throw HostError("--set " + setting.text + ": node type " + setting.nodeType + " has no property " +
                                inQuotes(setting.name) + " (see 'quarrytone info " + setting.nodeType + "')");
            throw HostError("--set " + setting.text + ": no node of the chain has a property " +
                            inQuotes(setting.name));
        }
    }
}

// Offers each stage the wanted format on input 0, the aux format on input 1 and a blank output. A
// node that refuses comes back as a Refusal value (empty when every stage accepts); a node that
// accepts but changes the format throws.
NodeChain::Refusal NodeChain::negotiate(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t blockFrames,
                                        std::uint32_t auxChannels) {
    const AudioBusFormat wanted(sampleRate, channels, blockFrames);
    const AudioBusFormat auxWanted(sampleRate, auxChannels, blockFrames);
    for (Stage& stage : stages_) {
        const bool twoInputs = stage.inputBuses == 2;
        loomwire::AudioBusFormatList inputs{wanted};
        if (twoInputs) inputs.addFormat(auxWanted);
        // A default-constructed output format lets the node fill in only the fields it cares
        // about.
        loomwire::AudioBusFormatList outputs{AudioBusFormat()};
        const std::string offered =
            wanted.toString() + (twoInputs ? " with a second input of " + auxWanted.toString() : "");
        if (!stage.processor->setBusFormats(inputs, outputs))
            return Refusal{stage.type, withLogged("node " + stage.type + " refused the bus format " + offered)};
        // Unset output fields follow input bus 0, as the SDK's matcher does.
        AudioBusFormat out = *outputs.getFormat(0);
        const AudioBusFormat& in = *inputs.getFormat(0);
        // For example, a node that sets only 2 channels on its output gets its rate and frame
        // count from input 0.
        if (out.sampleRate == 0) out.sampleRate = in.sampleRate;
        if (out.numberOfChannels == 0) out.numberOfChannels = in.numberOfChannels;
        if (out.numberOfFrames == 0) out.numberOfFrames = in.numberOfFrames;
        // Every stage must keep the exact same format, so that buffers of a single size can pass
        // all the way down the chain.
        if (!(in == wanted) || !(out == wanted))
            throw HostError("node " + stage.type + " asks for " + in.toString() + " in and " + out.toString() +
                            " out; the host renders " + wanted.toString() + " through the whole chain");
        if (twoInputs && !(*inputs.getFormat(1) == auxWanted))
            throw HostError("node " + stage.type + " asks for " + inputs.getFormat(1)->toString() +
                            " on its second input; the --aux file gives " + auxWanted.toString());
    }
    return {};
}

void NodeChain::prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t blockFrames,
                        std::uint32_t auxChannels) {
    if (const Refusal refusal = negotiate(sampleRate, channels, blockFrames, auxChannels))
        throw HostError(refusal.message);
    sampleRate_ = sampleRate;
    channels_ = channels;
    auxChannels_ = auxChannels;
    blockFrames_ = blockFrames;
    const std::size_t plane = blockFrames;
    // Three sides of channels times blockFrames floats each: side 0 is the input, and sides 1 and
    // 2 alternate as outputs. With 512 frames and 2 channels that is 3072 floats, and plane [1][0]
    // starts at (1*2+0)*512 = 1024.
    storage_.assign(3 * plane * channels, 0.0f);
    for (int side = 0; side < 3; ++side) {
        planes_[side].resize(channels);
        for (std::uint32_t c = 0; c < channels; ++c)
            planes_[side][c] = storage_.data() + (static_cast<std::size_t>(side) * channels + c) * plane;
    }
    auxStorage_.assign(plane * auxChannels, 0.0f);
    auxPlanes_.resize(auxChannels);
    for (std::uint32_t c = 0; c < auxChannels; ++c) auxPlanes_[c] = auxStorage_.data() + c * plane;

    // The bus lists point at each stage's views; process() only re-points the views.
    for (Stage& stage : stages_) {
        // The buses hold the addresses of the stage's buffer members, so stages_ must not be
        // reallocated after prepare.
        stage.inputs = loomwire::AudioBusList{AudioBus(&stage.inBuffer)};
        if (stage.inputBuses == 2) stage.inputs.addBus(AudioBus(&stage.auxBuffer));
        stage.outputs = loomwire::AudioBusList{AudioBus(&stage.outBuffer)};
    }
}

// Frames are clamped to blockFrames. Stage i reads from the previous output and writes to side 1 +
// i%2, so three stages go 0→1, 1→2, 2→1, and the result ends up on side 1.
float* const* NodeChain::process(std::uint32_t frames) {
    frames = std::min(frames, blockFrames_);
    float** in = planes_[0].data();
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        Stage& stage = stages_[i];
        float** out = planes_[1 + i % 2].data();
        stage.inBuffer = AudioBuffer<float>(channels_, frames, false, sampleRate_, in);
        stage.outBuffer = AudioBuffer<float>(channels_, frames, false, sampleRate_, out);
        if (stage.inputBuses == 2)
            stage.auxBuffer = AudioBuffer<float>(auxChannels_, frames, false, sampleRate_, auxPlanes_.data());
        // The node's output bus starts silent; what the node leaves in it goes on,
        // whatever it returns (a node that rejects a block leaves silence).
        stage.outputs.getBus(0)->clear();
        (void)stage.processor->process(stage.inputs, stage.outputs);
        in = out;
    }
    // These are the last stage's output planes, or side 0 itself when the chain has no stages.
    return in;
}

// ---------------------------------------------------------------- info

namespace {

// Prints one line with the name padded to nameWidth and its fields joined by commas, then the
// description aligned under the fields, then any map under "parameters", indented four more spaces
// and recursing into map values.
void describeSchema(std::ostringstream& text, const std::string& name, const LWAnyMap& schema, int indent,
                    std::size_t nameWidth) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string fields;
    auto add = [&](const std::string& field) { fields += (fields.empty() ? "" : ", ") + field; };
    if (const LWAny* type = schema.find("type")) add(type->toString());
    for (const char* key : {"min", "max", "default", "unit", "options"})
        if (const LWAny* v = schema.find(key)) add(std::string(key) + " " + v->toString());
    if (const LWAny* v = schema.find("readOnly"); v && v->is<bool>() && v->convert<bool>()) add("read-only");
    if (const LWAny* v = schema.find("isOptional"); v && v->is<bool>() && v->convert<bool>()) add("optional");
    if (const LWAny* v = schema.find("value")) {
        // An empty text shows as "" rather than as nothing.
        const bool emptyText = v->is<std::string>() && v->convert<std::string>().empty();
        add(emptyText ? std::string("value \"\"") : "value " + v->toString());
    }
    // Anything else the schema carries, except functions and what is shown apart.
    for (const auto& entry : schema) {
        // Named references rather than a structured binding, which the lambda
        // below could not capture before C++20 compilers caught up.
        const std::string& key = entry.first;
        const LWAny& value = entry.second;
        // Keys that are shown above, shown on their own line, or left out, such as the
        // function-valued getter, setter and handler.
        static const char* const shown[] = {"type",     "min",        "max",         "default", "unit",
                                            "options",  "readOnly",   "isOptional",  "value",   "description",
                                            "getter",   "setter",     "handler",     "parameters", "name"};
        if (std::find_if(std::begin(shown), std::end(shown), [&](const char* s) { return key == s; }) !=
            std::end(shown))
            continue;
        add(key + " " + value.toString());
    }
    std::string padded = name;
    // Padding only grows a name; a name longer than nameWidth is kept whole and pushes its fields
    // to the right.
    padded.resize(std::max(nameWidth, name.size()), ' ');
    text << pad << padded << "  " << (fields.empty() ? "-" : fields) << "\n";
    if (const LWAny* description = schema.find("description"))
        text << pad << std::string(std::max(nameWidth, name.size()) + 2, ' ') << description->toString() << "\n";
    if (const LWAny* parameters = schema.find("parameters"); parameters && parameters->is<LWAnyMap>()) {
        const auto& map = parameters->convert<LWAnyMap>();
        std::size_t width = 0;
        for (const auto& [key, value] : map) width = std::max(width, key.size());
        for (const auto& [key, value] : map) {
            if (value.is<LWAnyMap>())
                describeSchema(text, key, value.convert<LWAnyMap>(), indent + 4, width);
            else
                text << pad << "    " << key << "  " << value.toString() << "\n";
        }
    }
}

// Prints the title, then either "none" or every entry, with names aligned to the longest one.
void describeSection(std::ostringstream& text, const char* title, const std::vector<loomwire::Registration>& entries) {
    text << title << ":\n";
    if (entries.empty()) {
        text << "  none\n";
        return;
    }
    std::size_t width = 0;
    for (const auto& entry : entries) width = std::max(width, entry.name.size());
    for (const auto& entry : entries) describeSchema(text, entry.name, entry.schema, 2, width);
}

}  // namespace

std::string describeNode(const ExtensionLibrary& library, const std::string& type) {
    // The node is created first, so an unknown type throws before any text is produced.
    auto node = library.createNode(type);
    std::ostringstream text;
    // Each nodeTypes entry with this type prints a header; when there is no match, no header is
    // printed.
    for (const auto& info : library.nodeTypes()) {
        if (info.type != type) continue;
        std::string categories;
        for (const auto& category : info.categories) categories += (categories.empty() ? "" : ", ") + category;
        text << info.type << ": " << info.displayName;
        if (!categories.empty()) text << " (" << categories << ")";
        text << "\n" << info.description << "\n";
    }
    const auto& properties = node->getProperties();
    const auto& configurations = node->getConfigurations();
    const auto& actions = node->getActions();
    // A node that registers nothing gets one short line instead of three sections that would each
    // say "none".
    if (properties.empty() && configurations.empty() && actions.empty()) {
        text << type << " registers no properties, no configuration and no actions.\n";
        return text.str();
    }
    describeSection(text, "properties", properties);
    describeSection(text, "configuration", configurations);
    describeSection(text, "actions", actions);
    return text.str();
}

}  // namespace qthost
