#pragma once
// The host side of the Quarrytone extension: loading the library, and a chain
// of single-bus processor nodes that audio blocks run through.
#include "Arguments.h"

#include "loomwire/LoomwireSDK.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qthost {

// The extension library, opened with dlopen and registered with the SDK's
// ExtensionManager through its exported QuarrytoneExtension::load().
class ExtensionLibrary {
public:
    // The library to load: `explicitPath` when given, else $QUARRYTONE_EXTENSION,
    // else the libquarrytone.so that this host was built with.
    static std::string choosePath(const std::string& explicitPath);

    // Throws HostError when the library cannot be loaded or does not register
    // the "Quarrytone" extension. The host's temporary folder must exist first:
    // player nodes need it.
    explicit ExtensionLibrary(const std::string& path);
    ~ExtensionLibrary();
    ExtensionLibrary(const ExtensionLibrary&) = delete;
    ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<loomwire::NodeTypeInfo>& nodeTypes() const;
    // Throws HostError for a type the factory does not offer or a node that fails to build.
    std::unique_ptr<loomwire::Node> createNode(const std::string& type) const;

private:
    std::string path_;
    void* handle_ = nullptr;
    std::shared_ptr<loomwire::Extension> extension_;
    std::shared_ptr<loomwire::NodeFactory> factory_;
};

// Nodes in series: the output of one is input bus 0 of the next. A node with a
// second input bus (AEC: the loudspeaker feed) gets the auxiliary signal there.
// The buffers are allocated by prepare(); process() allocates nothing.
class NodeChain {
public:
    // Throws HostError for an unknown type or a node that is not a processor with
    // one output bus and one or two input buses ("TYPE is a source node: use
    // quarrytone play" for a player).
    NodeChain(const ExtensionLibrary& library, const std::vector<std::string>& types);
    ~NodeChain();

    // Applies "--set" values; throws HostError for an unknown property or a value
    // that is not of the property's type, or one the node refuses.
    void apply(const std::vector<Setting>& settings);

    // The type of the first node with a second input bus; empty when there is none.
    std::string auxiliaryInputType() const;

    // The first node that refused the bus formats, with the host's one-line
    // message about it; both empty when every node took them.
    struct Refusal {
        std::string type;
        std::string message;
        explicit operator bool() const { return !message.empty(); }
    };

    // Offers the bus formats to every node in turn, as lists: input bus 0 and
    // the output bus carry `channels`, a second input bus carries `auxChannels`,
    // all at `sampleRate` and `blockFrames`. Stops at the first node that
    // refuses them and returns its refusal. Throws HostError when a node
    // changes the formats. Allocates nothing; may be called again with others.
    Refusal negotiate(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t blockFrames,
                      std::uint32_t auxChannels = 0);

    // Negotiates as above and allocates the buffers. Throws HostError when a
    // node refuses the formats or changes them.
    void prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t blockFrames,
                 std::uint32_t auxChannels = 0);

    // The planar input of the next block: channels() pointers to blockFrames() samples.
    float* const* input() const { return planes_[0].data(); }
    // The planar auxiliary input of the next block: auxChannels() pointers.
    float* const* auxInput() const { return auxPlanes_.data(); }
    // Runs the first `frames` (at most blockFrames()) frames of input() through every
    // node and returns the planar output. Each output bus is cleared before its node
    // runs, and what the node left in it goes on, whatever the node returned.
    float* const* process(std::uint32_t frames);

    std::uint32_t channels() const { return channels_; }
    std::uint32_t auxChannels() const { return auxChannels_; }
    std::uint32_t blockFrames() const { return blockFrames_; }
    std::string description() const;  // "Filter,Filter"

private:
    struct Stage {
        std::string type;
        std::unique_ptr<loomwire::Node> node;
        loomwire::AudioProcessorNode* processor = nullptr;
        std::uint32_t inputBuses = 1;
        // The views and bus lists handed to the node; the views are re-pointed per block.
        loomwire::AudioBuffer<float> inBuffer, auxBuffer, outBuffer;
        loomwire::AudioBusList inputs, outputs;
    };

    std::vector<Stage> stages_;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t channels_ = 0;
    std::uint32_t auxChannels_ = 0;
    std::uint32_t blockFrames_ = 0;
    std::vector<float> storage_;
    // planes_[0]: the chain's input; planes_[1] and planes_[2]: the outputs of
    // the stages, alternately.
    std::vector<float*> planes_[3];
    std::vector<float> auxStorage_;
    std::vector<float*> auxPlanes_;
};

// The text of "quarrytone info TYPE".
std::string describeNode(const ExtensionLibrary& library, const std::string& type);

// Collects what nodes log through the SDK's Logger, so that it can be folded
// into the host's one-line error or printed after a successful run.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // The last error (or warning) message since the capture started; empty if none.
    static std::string lastProblem();
    // `message`, followed by the last problem in parentheses when there is one.
    static std::string withLastProblem(std::string message);
    // Prints the captured warnings and errors to stderr as "quarrytone: ...".
    static void printProblems();
};

}  // namespace qthost
