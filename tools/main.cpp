// quarrytone: a command-line host for the Quarrytone extension. It loads
// libquarrytone.so, lists its node types, renders audio files offline through
// chains of its nodes, and plays files through its player node in real time;
// its decode, tags and analyze commands run the kit's file decoder and music
// analysis directly. See usageText() in Arguments.cpp.
#include "Arguments.h"
#include "AudioFile.h"
#include "Decode.h"
#include "Host.h"
#include "Play.h"
#include "Progress.h"
#include "SignalCleanup.h"
#include "Tags.h"
#include "TempFolder.h"
#include "UserInfo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace qthost {
namespace {

void listNodes(const ExtensionLibrary& library) {
    const auto& types = library.nodeTypes();
    std::size_t typeWidth = 0, nameWidth = 0, categoryWidth = 0;
    std::vector<std::string> categories;
    for (const auto& info : types) {
        std::string joined;
        for (const auto& category : info.categories) joined += (joined.empty() ? "" : ",") + category;
        categories.push_back(joined.empty() ? "-" : joined);
        typeWidth = std::max(typeWidth, info.type.size());
        nameWidth = std::max(nameWidth, info.displayName.size());
        categoryWidth = std::max(categoryWidth, categories.back().size());
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        const auto& info = types[i];
        std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(typeWidth), info.type.c_str(),
                    static_cast<int>(nameWidth), info.displayName.c_str(), static_cast<int>(categoryWidth),
                    categories[i].c_str(), info.description.c_str());
    }
}

void interleaveBlock(float* const* planes, std::uint32_t channels, std::int64_t frames, float* interleaved) {
    for (std::uint32_t c = 0; c < channels; ++c) {
        const float* plane = planes[c];
        float* to = interleaved + c;
        for (std::int64_t f = 0; f < frames; ++f) to[f * channels] = plane[f];
    }
}

// The file's interleaved frames into the chain's planes. With as many channels
// on both sides, channel by channel. With fewer in the chain, chain channel c
// is the mean of the file's channels c, c + C, c + 2C, ... (stereo to mono:
// (L + R) / 2, computed in double and rounded once). With more, chain channel c
// repeats the file's channel c mod F (mono to stereo: each sample on both).
void fileToChain(const float* interleaved, std::uint32_t fileChannels, std::int64_t frames, float* const* planes,
                 std::uint32_t chainChannels) {
    if (chainChannels >= fileChannels) {
        for (std::uint32_t c = 0; c < chainChannels; ++c) {
            const float* from = interleaved + c % fileChannels;
            float* plane = planes[c];
            for (std::int64_t f = 0; f < frames; ++f) plane[f] = from[f * fileChannels];
        }
        return;
    }
    for (std::uint32_t c = 0; c < chainChannels; ++c) {
        const std::uint32_t count = (fileChannels - c + chainChannels - 1) / chainChannels;
        float* plane = planes[c];
        for (std::int64_t f = 0; f < frames; ++f) {
            const float* frame = interleaved + f * fileChannels;
            double sum = 0.0;
            for (std::uint32_t i = c; i < fileChannels; i += chainChannels) sum += frame[i];
            plane[f] = static_cast<float>(sum / count);
        }
    }
}

// The chain's channel count for a file of `fileChannels`: --channels when
// given, else the file's own, else stereo when a node refuses the file's and
// takes stereo. `note` tells the summary line why it differs from the file's.
std::uint32_t chooseChannels(NodeChain& chain, const Arguments& args, std::uint32_t sampleRate,
                             std::uint32_t fileChannels, std::uint32_t auxChannels, std::string& note) {
    const std::uint32_t block = args.blockFrames;
    if (args.channels != 0) {
        chain.prepare(sampleRate, args.channels, block, auxChannels);
        if (args.channels != fileChannels)
            note = " -> " + std::to_string(args.channels) + " ch by --channels";
        return args.channels;
    }
    const NodeChain::Refusal refusal = chain.negotiate(sampleRate, fileChannels, block, auxChannels);
    if (!refusal) {
        chain.prepare(sampleRate, fileChannels, block, auxChannels);
        return fileChannels;
    }
    if (fileChannels == 2) throw HostError(refusal.message);
    if (const NodeChain::Refusal stereo = chain.negotiate(sampleRate, 2, block, auxChannels))
        throw HostError(refusal.message + "; fed as stereo, " + stereo.message);
    chain.prepare(sampleRate, 2, block, auxChannels);
    note = " -> 2 ch, as " + refusal.type + " refused " + std::to_string(fileChannels) + " ch";
    return 2;
}

void render(const Arguments& args, const ExtensionLibrary& library) {
    NodeChain chain(library, args.chain);
    chain.apply(args.settings);
    outputFormatFor(args.outputPath);  // an unknown output type fails before any work
    const std::string auxType = chain.auxiliaryInputType();
    if (!auxType.empty() && args.auxPath.empty())
        throw HostError("node " + auxType + " has a second input: give it with --aux FILE" +
                        (auxType == "AEC" ? " (the loudspeaker feed)" : ""));
    if (auxType.empty() && !args.auxPath.empty())
        throw HostError("--aux " + args.auxPath + ": no node of the chain has a second input");

    AudioReader reader(args.inputPath);
    const std::uint32_t fileChannels = reader.channels();
    const std::uint32_t block = args.blockFrames;
    std::unique_ptr<AudioReader> aux;
    if (!args.auxPath.empty()) {
        aux = std::make_unique<AudioReader>(args.auxPath);
        if (aux->sampleRate() != reader.sampleRate())
            throw HostError("the --aux file '" + args.auxPath + "' is at " + std::to_string(aux->sampleRate()) +
                            " Hz and the input at " + std::to_string(reader.sampleRate()) +
                            " Hz; convert it to the input's rate first");
    }
    std::string channelNote;
    const std::uint32_t channels =
        chooseChannels(chain, args, reader.sampleRate(), fileChannels, aux ? aux->channels() : 0, channelNote);
    AudioWriter writer(args.outputPath, reader.sampleRate(), channels);
    std::vector<float> auxInterleaved(aux ? static_cast<std::size_t>(block) * aux->channels() : 0);
    bool auxEnded = !aux;

    std::vector<float> interleaved(static_cast<std::size_t>(block) * std::max(fileChannels, channels));
    Progress progress(reader.frames(), reader.sampleRate());
    const auto started = std::chrono::steady_clock::now();
    std::int64_t done = 0;
    std::int64_t blocks = 0;
    while (true) {
        const std::int64_t frames = reader.read(interleaved.data(), block);
        if (frames < 0) throw HostError("cannot read '" + args.inputPath + "': " + reader.errorText());
        if (frames == 0) break;
        fileToChain(interleaved.data(), fileChannels, frames, chain.input(), channels);
        if (aux) {
            // A shorter aux file goes on as silence; a longer one is cut at the input's end.
            std::int64_t auxFrames = 0;
            while (!auxEnded && auxFrames < frames) {
                const std::int64_t got = aux->read(auxInterleaved.data() + auxFrames * aux->channels(),
                                                   frames - auxFrames);
                if (got < 0) throw HostError("cannot read '" + args.auxPath + "': " + aux->errorText());
                if (got == 0) auxEnded = true;
                auxFrames += got;
            }
            std::fill(auxInterleaved.begin() + auxFrames * aux->channels(),
                      auxInterleaved.begin() + frames * aux->channels(), 0.0f);
            fileToChain(auxInterleaved.data(), aux->channels(), frames, chain.auxInput(), aux->channels());
        }
        float* const* output = chain.process(static_cast<std::uint32_t>(frames));
        interleaveBlock(output, channels, frames, interleaved.data());
        if (!writer.write(interleaved.data(), frames))
            throw HostError("cannot write '" + args.outputPath + "': " + writer.errorText());
        done += frames;
        ++blocks;
        progress.update(done);
    }
    progress.finish();
    writer.commit();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const double audioSeconds = static_cast<double>(done) / reader.sampleRate();
    char speed[64] = "";
    if (seconds > 0 && done > 0) std::snprintf(speed, sizeof(speed), ", %.0fx real time", audioSeconds / seconds);
    std::printf("%s: %s -> %s (%u Hz, %u ch%s, %lld frames = %.3f s, %lld blocks of %u, %s) in %.3f s%s\n",
                chain.description().c_str(), args.inputPath.c_str(), args.outputPath.c_str(), reader.sampleRate(),
                fileChannels, channelNote.c_str(), static_cast<long long>(done), audioSeconds,
                static_cast<long long>(blocks), block, writer.format().description.c_str(), seconds, speed);
}

int run(int argc, const char* const* argv) {
    const Arguments args = parseArguments(argc, argv);
    if (args.command == Command::Help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    // Every command gets a temporary folder of its own, removed when it ends,
    // after its nodes (the library below goes first).
    const HostTemporaryFolder temporaryFolder;
    // decode, tags and analyze run the kit directly: the extension is not loaded.
    if (args.command == Command::Decode) {
        decodeFile(args);
        return 0;
    }
    if (args.command == Command::Analyze) {
        runAnalyze(args.analyzePath, args.analyze);
        return 0;
    }
    if (args.command == Command::Tags) {
        printTags(args);
        return 0;
    }
    LogCapture logCapture;
    ExtensionLibrary library(ExtensionLibrary::choosePath(args.extensionPath));
    switch (args.command) {
        case Command::Nodes:
            listNodes(library);
            break;
        case Command::Info:
            std::fputs(describeNode(library, args.infoType).c_str(), stdout);
            break;
        case Command::Render:
            render(args, library);
            break;
        case Command::Play:
            playFile(args, library);
            break;
        case Command::Help:
        case Command::Decode:
        case Command::Analyze:
        case Command::Tags:
            break;
    }
    LogCapture::printProblems();
    return 0;
}

}  // namespace
}  // namespace qthost

namespace {

// Errors are one line: "quarrytone: <message>", with no URL's user
// information in it, wherever the message took the URL from.
void printError(const std::string& text) {
    std::string message = qthost::hideUserInfo(text, qthost::UserInfoIn::Line);
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    std::fflush(stdout);
    std::fprintf(stderr, "quarrytone: %s\n", message.c_str());
}

// A signal that came while the command was ending ends the process as that
// signal.
void exitIfSignalled() {
    if (const int signalNumber = qthost::pendingSignal()) qthost::exitWithSignal(signalNumber);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int status = qthost::run(argc, argv);
        // A signal that came as the command finished still ends it as a signal.
        exitIfSignalled();
        return status;
    } catch (const qthost::Interrupted& interrupted) {
        // The unwinding has cancelled the downloads and removed what the
        // command made.
        qthost::exitWithSignal(interrupted.signalNumber);
    } catch (const qthost::HostError& e) {
        // A failure on the way out of a signal is the signal's.
        exitIfSignalled();
        printError(e.what());
        return e.exitCode;
    } catch (const std::exception& e) {
        exitIfSignalled();
        printError(e.what());
        return 1;
    }
}
