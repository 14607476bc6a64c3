#pragma once
// Command line of the quarrytone host: the command, its operands and options.
#include "Analyze.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qthost {

// Every failure the host reports: main prints "quarrytone: <what()>" on one line
// and exits with exitCode (1 for failures, 2 for malformed command lines).
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message, int code = 1) : std::runtime_error(message), exitCode(code) {}
    int exitCode;
};

// One "--set [TYPE.]name=value": nodeType is empty when the value is meant for
// every node of the chain that has the property.
struct Setting {
    std::string nodeType;
    std::string name;
    std::string value;
    std::string text;  // as written, for messages
};

enum class Command { Help, Nodes, Info, Render, Decode, Tags, Analyze, Play };

struct Arguments {
    Command command = Command::Help;
    std::string extensionPath;  // --extension; empty when not given
    std::string infoType;       // info TYPE
    std::vector<std::string> chain;
    std::string inputPath;
    std::string outputPath;
    std::string auxPath;  // --aux: the second input of a two-input node; empty when not given
    std::vector<Setting> settings;
    std::uint32_t blockFrames = 512;  // render and play
    std::uint32_t channels = 0;  // --channels: the chain's channel count; 0 = as IN has
    // decode IN [OUT] [--seek FRAME] [--chunk FRAMES] [--sound[=DB]] [--stem K];
    // outputPath is empty when no OUT was given. tags IN.
    std::int32_t stemIndex = 0;
    std::int32_t seekFrame = 0;
    bool seekGiven = false;
    std::int32_t chunkFrames = 4096;
    bool soundSearch = false;
    std::int32_t soundThresholdDb = 0;
    std::string analyzePath;   // analyze FILE
    AnalyzeSettings analyze;   // analyze options
    // play SOURCE OUT [--seconds N] [--rate HZ] [--block FRAMES] [--pace FACTOR]:
    // the source is inputPath, OUT outputPath.
    double seconds = 0.0;  // 0 = until the source ends
    std::uint32_t sampleRate = 48000;
    double pace = 1.0;
};

constexpr std::uint32_t kDefaultBlockFrames = 512;
constexpr std::uint32_t kMaxBlockFrames = 1u << 20;
constexpr std::uint32_t kMaxChannels = 1024;  // the most channels libsndfile handles
constexpr std::int32_t kDefaultChunkFrames = 4096;
constexpr std::int32_t kMaxChunkFrames = 1 << 20;
constexpr std::uint32_t kMinPlayBlockFrames = 64;  // the player renders nothing for fewer
constexpr std::uint32_t kMaxSampleRate = 1u << 20;

// Throws HostError (exit code 2 for malformed command lines, 1 for an unknown command).
Arguments parseArguments(int argc, const char* const* argv);

std::string usageText();

}  // namespace qthost
