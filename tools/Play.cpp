/*
 * Runs one source through a player node and writes what it plays to a stereo file, block by block.
 * First the source is opened with the kit's file decoder. Then the player is created and given no
 * input buses and one stereo output bus, and the "open" and "play" actions are called. Each pass
 * of the loop fills the `left` and `right` planes that the bus views, reads the node's status map,
 * and hands the planes to writeFrames. The node must be destroyed before the writer commits.
 */
#include "Play.h"

#include "AudioFile.h"
#include "Decode.h"
#include "SignalCleanup.h"
#include "UserInfo.h"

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
// A source that has played this far without a sounding block has no audio.
constexpr double kFirstSoundMs = 10000.0;

// The comparison with zero is exact, so any non-zero sample in either channel counts as sound,
// however small; with 0 frames the answer is false.
bool hasSound(const float* left, const float* right, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i)
        if (left[i] != 0.0f || right[i] != 0.0f) return true;
    return false;
}

// Writes the planar stereo block [first, first + frames) to `writer`.
void writeFrames(AudioWriter& writer, const std::string& path, const float* left, const float* right,
                 std::uint32_t frames, std::vector<float>& interleaved) {
    // Interleaves into L R L R order. `interleaved` must hold at least 2 * frames floats; the
    // caller sizes it for a whole block.
    for (std::uint32_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    if (!writer.write(interleaved.data(), frames))
        throw HostError("cannot write '" + path + "': " + writer.errorText());
}

// Waits until no reader thread of the player has work in hand, so that the next
// block finds everything it asked for (see the node's "status"). The reads end
// by themselves: at their data, the source's end, a failure or a time-out of
// the source.
void waitWhileReading(loomwire::Node& node, const std::string& source) {
    // The pause doubles on each poll, from 20 µs through 40, 80 and so on up to 1280 µs, and is
    // then held at 2000 µs.
    auto pause = std::chrono::microseconds(20);
    while (readPlayerStatus(node, source).reading) {
        throwIfInterrupted();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

}  // namespace

PlayerStatus readPlayerStatus(loomwire::Node& node, const std::string& source) {
    const auto result = node.callAction("status", LWAnyMap{});
    if (!result) throw HostError(source + ": the player's status: " + result.error().message);
    PlayerStatus status;
    // Both a missing key (map.at) and a failed convert throw a std::exception, and both end in the
    // same message.
    try {
        const LWAnyMap map = result.value().convert<LWAnyMap>();
        status.state = map.at("state").convert<std::string>();
        status.errorCode = map.at("errorCode").convert<std::int32_t>();
        status.errorText = map.at("errorText").convert<std::string>();
        status.errorCause = map.at("errorCause").convert<std::string>();
        status.buffering = map.at("buffering").convert<bool>();
        status.bufferingMs = map.at("bufferingMs").convert<double>();
        status.reading = map.at("reading").convert<bool>();
        status.positionMs = map.at("positionMs").convert<double>();
        status.durationMs = map.at("durationMs").convert<double>();
    } catch (const std::exception&) {
        throw HostError(std::string(kPlayerType) + "'s status is not the map this host reads");
    }
    return status;
}

// Returns the error rather than throwing it, so callers write `throw playerFailure(...)`.
HostError playerFailure(const std::string& source, const PlayerStatus& status) {
    return HostError(sourceFailureText(source, status.errorCode, status.errorCause));
}

void playFile(const Arguments& args, const ExtensionLibrary& library) {
    const std::string& source = args.inputPath;
    // How lines name the source: without a URL's user information.
    const std::string name = hideUserInfo(source, UserInfoIn::Source);
    const std::uint32_t rate = args.sampleRate;
    const std::uint32_t block = args.blockFrames;
    const bool paced = args.pace > 0.0;
    {
        // The source must open with the kit's file decoder, as decode opens it.
        Quarrytone::FileDecoder probe;
        // The block scope ends the probe's lifetime before the player opens the same source.
        openDecoder(probe, source, false, 0);
    }
    AudioWriter writer(args.outputPath, rate, 2);

    std::unique_ptr<loomwire::Node> node = library.createNode(kPlayerType);
    auto* player = dynamic_cast<loomwire::AudioNode*>(node.get());
    if (player == nullptr || player->getNumberOfOutputBuses() != 1)
        throw HostError(std::string(kPlayerType) + " is not a node with one output bus");
    // The empty input list makes the player a source with no input buses.
    loomwire::AudioBusFormatList inputs, outputs{AudioBusFormat(rate, 2, block)};
    if (!player->setBusFormats(inputs, outputs))
        throw HostError(LogCapture::withLastProblem(std::string(kPlayerType) + " refused the bus format " +
                                                    AudioBusFormat(rate, 2, block).toString()));

    // These are allocated once; the bus views `left` and `right`, so processBlock writes straight
    // into them.
    std::vector<float> left(block), right(block), interleaved(2 * std::size_t(block));
    float* planes[2] = {left.data(), right.data()};
    AudioBuffer<float> bus(2, block, false, rate, planes);
    loomwire::AudioBusList noBuses, buses{AudioBus(&bus)};

    // For example, 2.5 s at 48000 Hz gives 120000 frames. -1 means the run has no frame limit.
    const std::int64_t target = args.seconds > 0.0 ? std::llround(args.seconds * rate) : -1;
    // This is block / rate / pace seconds: 1024 frames at 48000 Hz with a pace of 2 gives about
    // 10.67 ms. When unpaced it is 0 and is never used.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(paced ? static_cast<double>(block) / rate / args.pace : 0.0));

    // Taken before "open", so firstSoundMs includes the time the open takes.
    const Clock::time_point opened = Clock::now();
    const auto open = node->callAction("open", LWAnyMap{{"path", source}});
    if (!open) throw HostError(name + ": " + open.error().message);
    const auto play = node->callAction("play", LWAnyMap{});
    if (!play) throw HostError(name + ": " + play.error().message);

    std::int64_t written = 0;
    double firstSoundMs = -1.0;
    PlayerStatus status;
    // Each deadline is advanced from the previous one, not from now, so processing time does not
    // add drift. A late block makes sleep_until return at once, and the following blocks catch up.
    Clock::time_point deadline = opened;
    while (true) {
        throwIfInterrupted();
        if (!paced) waitWhileReading(*node, name);
        player->processBlock(noBuses, buses);
        status = readPlayerStatus(*node, name);
        // A failure is checked before the sound test, so a failed source never reports "no audio".
        if (status.state == "failed") throw playerFailure(name, status);
        if (firstSoundMs < 0.0) {
            if (hasSound(left.data(), right.data(), block)) {
                firstSoundMs = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
            } else if (status.state == "ended") {
                throw HostError(name + ": no audio");
            } else if (status.positionMs >= kFirstSoundMs) {
                throw HostError(name + ": no audio within 10 s");
            }
        }
        if (firstSoundMs >= 0.0) {
            // Everything from the first sounding block on, silent blocks included.
            const auto n = static_cast<std::uint32_t>(target < 0 ? block : std::min<std::int64_t>(block, target - written));
            writeFrames(writer, args.outputPath, left.data(), right.data(), n, interleaved);
            written += n;
            if (target >= 0 && written >= target) break;
        }
        // The block in which the track ended holds its last frames.
        if (status.state == "ended") break;
        if (paced) {
            deadline += period;
            std::this_thread::sleep_until(deadline);
        }
    }
    node.reset();  // the player and its reader threads end before OUT is committed
    // Only the status read after the last block is checked. ceil reports 0.2 ms as 1 ms.
    if (status.bufferingMs > 0.0) {
        char text[128];
        std::snprintf(text, sizeof text, "%.0f ms of audio were not ready in time (lower --pace)",
                      std::ceil(status.bufferingMs));
        throw HostError(name + ": " + text);
    }
    // Reached only when nothing above has thrown, so a failed run never commits OUT.
    writer.commit();

    // firstSoundMs is always at least 0 here: both breaks need a sounding block or an end, and an
    // end with no sound has already thrown. The "0 ms" is fixed text, because any other amount
    // threw above.
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s -> %s: first audio %.1f ms after \"open\", %lld frames written (%.3f s at %u Hz), "
                  "0 ms of audio not ready in time",
                  name.c_str(), args.outputPath.c_str(), firstSoundMs, static_cast<long long>(written),
                  static_cast<double>(written) / rate, rate);
    std::fprintf(stderr, "%s\n", line);
}

}  // namespace qthost
