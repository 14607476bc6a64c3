#include "Play.h"

#include "AudioFile.h"
#include "Decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"

namespace qthost {

namespace {

using Clock = std::chrono::steady_clock;
using loomwire::AudioBuffer;
using loomwire::AudioBus;
using loomwire::AudioBusFormat;
using loomwire::LWAnyMap;

constexpr const char* kPlayerType = "AdvancedAudioPlayer";
constexpr double kSilenceSeconds = 1.0;     // exact zeros after sound that end the run
constexpr double kFirstSoundSeconds = 10.0;  // play time allowed before the first sound

bool hasSound(const float* left, const float* right, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i)
        if (left[i] != 0.0f || right[i] != 0.0f) return true;
    return false;
}

// Writes the planar stereo block [first, first + frames) to `writer`.
void writeFrames(AudioWriter& writer, const std::string& path, const float* left, const float* right,
                 std::uint32_t frames, std::vector<float>& interleaved) {
    for (std::uint32_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    if (!writer.write(interleaved.data(), frames))
        throw HostError("cannot write '" + path + "': " + writer.errorText());
}

}  // namespace

void playFile(const Arguments& args, const ExtensionLibrary& library) {
    const std::string& source = args.inputPath;
    const std::uint32_t rate = args.sampleRate;
    const std::uint32_t block = args.blockFrames;
    {
        // The source must open with the kit's file decoder, as decode opens it.
        Quarrytone::FileDecoder probe;
        openDecoder(probe, source, false, 0);
    }
    AudioWriter writer(args.outputPath, rate, 2);

    std::unique_ptr<loomwire::Node> node = library.createNode(kPlayerType);
    auto* player = dynamic_cast<loomwire::AudioNode*>(node.get());
    if (player == nullptr || player->getNumberOfOutputBuses() != 1)
        throw HostError(std::string(kPlayerType) + " is not a node with one output bus");
    loomwire::AudioBusFormatList inputs, outputs{AudioBusFormat(rate, 2, block)};
    if (!player->setBusFormats(inputs, outputs))
        throw HostError(LogCapture::withLastProblem(std::string(kPlayerType) + " refused the bus format " +
                                                    AudioBusFormat(rate, 2, block).toString()));

    std::vector<float> left(block), right(block), silence(block, 0.0f), interleaved(2 * std::size_t(block));
    float* planes[2] = {left.data(), right.data()};
    AudioBuffer<float> bus(2, block, false, rate, planes);
    loomwire::AudioBusList noBuses, buses{AudioBus(&bus)};

    const std::int64_t target = args.seconds > 0.0 ? std::llround(args.seconds * rate) : -1;
    const std::int64_t silenceLimit = std::llround(kSilenceSeconds * rate);
    const std::int64_t firstSoundLimit = std::llround(kFirstSoundSeconds * rate);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(block) / rate / args.pace));

    const Clock::time_point opened = Clock::now();
    const auto open = node->callAction("open", LWAnyMap{{"path", source}});
    if (!open) throw HostError(source + ": " + open.error().message);
    const auto play = node->callAction("play", LWAnyMap{});
    if (!play) throw HostError(source + ": " + play.error().message);

    std::int64_t produced = 0;  // frames of play time
    std::int64_t written = 0;
    std::int64_t pendingZeros = 0;  // silent frames since the last sounding block
    std::int64_t gaps = 0;          // silent blocks between sounding ones
    double firstSoundMs = -1.0;
    Clock::time_point deadline = opened;
    while (true) {
        player->processBlock(noBuses, buses);
        produced += block;
        const bool sound = hasSound(left.data(), right.data(), block);
        if (firstSoundMs < 0.0) {
            if (sound) {
                firstSoundMs = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
            } else if (produced >= firstSoundLimit) {
                throw HostError(source + ": no audio within 10 s");
            }
        }
        if (firstSoundMs >= 0.0) {
            if (sound) {
                // The silence inside the sound is written as it was heard.
                gaps += pendingZeros / block;
                for (std::int64_t remaining = pendingZeros; remaining > 0;) {
                    const auto n = static_cast<std::uint32_t>(
                        std::min<std::int64_t>({remaining, block, target < 0 ? remaining : target - written}));
                    if (n == 0) break;
                    writeFrames(writer, args.outputPath, silence.data(), silence.data(), n, interleaved);
                    written += n;
                    remaining -= n;
                }
                pendingZeros = 0;
                const auto n = static_cast<std::uint32_t>(
                    target < 0 ? block : std::min<std::int64_t>(block, target - written));
                writeFrames(writer, args.outputPath, left.data(), right.data(), n, interleaved);
                written += n;
            } else {
                pendingZeros += block;
                if (pendingZeros >= silenceLimit) break;
            }
            if (target >= 0 && written + pendingZeros >= target) {
                // --seconds counts the output's play time, a silence at its end included.
                while (written < target) {
                    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(block, target - written));
                    writeFrames(writer, args.outputPath, silence.data(), silence.data(), n, interleaved);
                    written += n;
                }
                break;
            }
        }
        deadline += period;
        std::this_thread::sleep_until(deadline);
    }
    node.reset();  // the player and its reader threads end before OUT is committed
    writer.commit();

    char line[512];
    std::snprintf(line, sizeof line,
                  "%s -> %s: first audio %.1f ms after \"open\", %lld frames written (%.3f s at %u Hz), %lld gaps%s",
                  source.c_str(), args.outputPath.c_str(), firstSoundMs, static_cast<long long>(written),
                  static_cast<double>(written) / rate, rate, static_cast<long long>(gaps),
                  gaps > 0 ? " (silent blocks between sounding ones: lower --pace)" : "");
    std::fprintf(stderr, "%s\n", line);
}

}  // namespace qthost
