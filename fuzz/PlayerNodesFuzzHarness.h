#pragma once
// The player nodes fuzz harness, shared by the libFuzzer target
// (fuzz/player_nodes_fuzz.cpp) and the replay test of the normal build
// (tests/fuzz/PlayerNodesFuzzReplayTest.cpp).
//
// A byte string is a script for three nodes of one process: an
// "AdvancedAudioPlayer" node A, a "QuantizedAudioPlayer" node Q, and a partner P
// without a source whose published phase, position, duration and tempo the
// script writes. Steps: blocks on A or Q (any frame count up to 4096, now and
// then one above the 48000-frame scratch; one to three channels, planar or
// interleaved; any rate), bus-format offers, the three actions with parameter
// values of any type, opens of counter sources held in memory, of paths that
// cannot play and of byte ranges, every setter and call with doubles of any bit
// pattern, the quantized node's requests and quanta, and partner links set and
// cleared between blocks.
//
// What must hold (besides no sanitizer report and no hang): produce returns
// true, a bus of other than two channels comes back silent, and every sample
// the nodes write is finite.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/AdvancedAudioPlayerNode.h"
#include "extension/QuantizedAudioPlayerNode.h"
#include "fuzz/FuzzBytes.h"
#include "fuzz/NodesFuzzHarness.h"
#include "kit/media/readers/MemoryAudio.h"
#include "loomwire/LoomwireSDK.h"
#include "tests/kit/player/PlayerSharedStateTestAccess.h"

namespace qt::fuzz {

struct PlayerNodesFuzzLimits {
    size_t maxSteps = 160;
    uint64_t maxFrames = 1u << 18;
    // When set, gets one line per step (for reproducing a finding).
    void (*trace)(const std::string& line) = nullptr;
};

namespace playerNodes {

using loomwire::LWAny;
using loomwire::LWAnyMap;
using loomwire::extensions::quarrytone::AdvancedAudioPlayerNode;
using loomwire::extensions::quarrytone::QuantizedAudioPlayerNode;

// Doubles worth hitting often, or any bit pattern.
inline double pickDouble(ByteReader& bytes) {
    static const double values[] = {0.0,    -0.0,    1.0,    -1.0,   0.5,     0.25,    2.0,     -4.0,
                                    16.0,   120.0,   1e-300, 1e300,  -1e300,  1e12,    -1e12,   8589934592.0,
                                    0.999,  1.0001,  300.0,  19.9,   5000.0,  -5.0,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::denorm_min()};
    const uint8_t selector = bytes.byte();
    if (selector < 200) return values[selector % (sizeof values / sizeof values[0])];
    return bytes.f64();
}

// The process's temporary folder for the nodes, made once.
inline void giveTemporaryFolder() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "player-nodes-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return std::string("/tmp");
        return pattern;
    }();
    loomwire::Loomwire::setValue("loomwire", "tempDirPath", folder);
}

// A complete object of 16-bit stereo frames (a ramp), owned by the script.
struct CounterObject {
    Quarrytone::MemoryAudio* object;
    std::string url;

    CounterObject(int32_t frames, uint32_t rate) {
        object = Quarrytone::MemoryAudio::create(1, rate, frames, true);
        auto* block = static_cast<int16_t*>(std::malloc(size_t(frames) * 4 + 4));
        for (int32_t i = 0; i < frames; ++i) {
            block[2 * i] = int16_t(i & 0x7fff);
            block[2 * i + 1] = int16_t(-(i & 0x3fff));
        }
        Quarrytone::MemoryAudio::append(object, block, uint64_t(frames));
        url = "memory://raw_pcm_16." + std::to_string(uintptr_t(object));
    }
    ~CounterObject() { Quarrytone::MemoryAudio::releaseAndFree(object); }
    CounterObject(const CounterObject&) = delete;
    CounterObject& operator=(const CounterObject&) = delete;
};

// Renders 64-frame blocks until no open of `node` waits for the engine, so that
// the next open does not wait for the open lock (bounded).
inline void settleOpen(AdvancedAudioPlayerNode& node) {
    Quarrytone::playerSharedState& shared = Quarrytone::playerSharedStateTestAccess::shared(node.kitPlayer());
    detail::OwnedBuffer bus(2, 64, false, 48000);
    loomwire::AudioBus out(&bus.buffer);
    for (int i = 0; i < 400 && Quarrytone::playerSharedStateTestAccess::lock(shared) != 0; ++i) {
        node.produce(out);
        if (Quarrytone::playerSharedStateTestAccess::lock(shared) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

inline bool allZero(const detail::OwnedBuffer& b) {
    if (!b.interleaved.empty()) {
        for (float v : b.interleaved)
            if (v != 0.0f) return false;
        return true;
    }
    for (const auto& p : b.planes)
        for (float v : p)
            if (v != 0.0f) return false;
    return true;
}

}  // namespace playerNodes

inline FuzzOutcome runPlayerNodesScript(const uint8_t* data, size_t size, PlayerNodesFuzzLimits limits = {}) {
    using namespace playerNodes;
    giveTemporaryFolder();
    ByteReader bytes(data, size);
    // The sources outlive the nodes (declared first, destroyed last).
    const CounterObject sources[2] = {CounterObject(48000 * 2, 48000), CounterObject(5000, 44100)};
    AdvancedAudioPlayerNode partner(48000);
    AdvancedAudioPlayerNode a(LWAnyMap{});
    QuantizedAudioPlayerNode q(LWAnyMap{});
    Quarrytone::playerSharedState& published = Quarrytone::playerSharedStateTestAccess::shared(partner.kitPlayer());
    AdvancedAudioPlayerNode* const players[2] = {&a, &q};
    static const char* const badPaths[] = {"", "/nonexistent/x.wav", "/dev/zero", "ipod-library://x",
                                           "memory://raw_pcm_16.1", "memory://audiofile.", "hls://x"};

    FuzzOutcome outcome;
    uint64_t framesLeft = limits.maxFrames;
    for (size_t step = 0; step < limits.maxSteps && !bytes.empty() && outcome.ok; ++step) {
        const uint8_t op = bytes.byte() % 12;
        AdvancedAudioPlayerNode& node = *players[bytes.byte() % 2];
        auto trace = [&](const std::string& what) {
            if (limits.trace) limits.trace("step " + std::to_string(step) + ": " + what);
        };
        switch (op) {
            case 0:
            case 1:
            case 2: {  // a block
                const uint8_t shape = bytes.byte();
                uint32_t frames = bytes.u16() % 4097u;
                if (shape == 255) frames = 48000u + bytes.u16() % 200u;
                if (frames > framesLeft) frames = uint32_t(framesLeft);
                framesLeft -= frames;
                const uint32_t channels = (shape & 0x3) == 3 ? 2 : 1 + (shape & 0x3);
                const bool interleaved = (shape & 0x4) != 0;
                const uint8_t rateSelector = bytes.byte();
                const uint32_t rate = (rateSelector & 0x80) ? 48000 : pickRate(rateSelector, bytes.u32());
                detail::OwnedBuffer bus(channels, frames, interleaved, rate);
                if (!bus.interleaved.empty()) std::fill(bus.interleaved.begin(), bus.interleaved.end(), 0.5f);
                for (auto& p : bus.planes) std::fill(p.begin(), p.end(), 0.5f);
                loomwire::AudioBus out(&bus.buffer);
                const bool returned = node.produce(out);
                trace("produce " + std::to_string(frames) + " fr, " + std::to_string(channels) + " ch, " +
                      std::to_string(rate) + " Hz");
                if (!returned) outcome = {false, "produce returned false"};
                else if (channels != 2 && !allZero(bus)) outcome = {false, "a bus of " + std::to_string(channels) +
                                                                            " channels was not cleared"};
                else if (!bus.finite()) outcome = {false, "a non-finite sample at step " + std::to_string(step)};
                break;
            }
            case 3: {  // bus formats
                const uint8_t selector = bytes.byte();
                const uint32_t rate = pickRate(selector, bytes.u32());
                const uint32_t channels = bytes.byte() % 5;
                loomwire::AudioBusFormat format(rate, channels, bytes.u16());
                trace("setBusFormats " + format.toString());
                (void)node.setBusFormats(format);
                break;
            }
            case 4: {  // an action with a value of any type
                settleOpen(node);
                static const char* const actions[] = {"open", "play", "pause", "none", "status"};
                const char* action = actions[bytes.byte() % 5];
                LWAnyMap parameters;
                const uint8_t how = bytes.byte() % 4;
                if (how == 1) {
                    LWAny path = detail::anyValue(bytes);
                    if (const std::string* text = path.tryGet<std::string>()) path = LWAny(offlinePath(*text));
                    parameters.set("path", path);
                }
                if (how == 2) parameters.set("path", LWAny(sources[bytes.byte() % 2].url));
                if (how == 3) parameters.set("path", LWAny(std::string(badPaths[bytes.byte() % 7])));
                trace(std::string("action ") + action + " " + LWAny(parameters).toString());
                (void)node.callAction(action, parameters);
                break;
            }
            case 5: {  // opens by method
                settleOpen(node);
                const uint8_t which = bytes.byte() % 4;
                if (which == 0) node.open(sources[bytes.byte() % 2].url);
                else if (which == 1) node.open(badPaths[bytes.byte() % 7]);
                else if (which == 2) {
                    const auto offset = int32_t(bytes.u32());
                    const auto length = int32_t(bytes.u32());
                    node.openRange(sources[0].url, offset, length);
                }
                else node.openHlsStream(badPaths[bytes.byte() % 7]);
                trace("open by method " + std::to_string(which));
                break;
            }
            case 6: {  // a setter or call with a double
                const uint8_t which = bytes.byte() % 14;
                const double v = pickDouble(bytes);
                const double w = pickDouble(bytes);
                // The switches and counts, read in a fixed order.
                const uint8_t flags = bytes.byte();
                const uint8_t id = bytes.byte();
                const uint32_t count = bytes.u32();
                const auto flag = [flags](int bit) { return ((flags >> bit) & 1) != 0; };
                trace("call " + std::to_string(which) + " (" + std::to_string(v) + ", " + std::to_string(w) + ")");
                switch (which) {
                    case 0: node.setTrackBpm(v); break;
                    case 1: node.setPlaybackSpeed(v); break;
                    case 2: node.setBeatgridStartMs(v); break;
                    case 3: node.setFollowBpm(v); break;
                    case 4: node.setFollowMsSinceBeat(v); break;
                    case 5: node.setFollowQuantum(v); break;
                    case 6: node.setQuantumBeats(v); break;
                    case 7: node.seekFraction(v); break;
                    case 8: node.jumpToMs(v, flag(0), flag(1), flag(2), flag(3)); break;
                    case 9: node.loopFromMs(v, w, flag(0), id, flag(1), int(count), flag(2), flag(3)); break;
                    case 10: node.loopRangeMs(v, w, flag(0), flag(1)); break;
                    case 11: (void)node.getPhaseDistanceMs(v, w); break;
                    case 12: node.pause(float(w), int(count)); break;
                    default: node.setReverse(flag(0), int(count)); break;
                }
                break;
            }
            case 7: {  // other calls and getters
                switch (bytes.byte() % 8) {
                    case 0: node.togglePlay(); break;
                    case 1: node.playSynced(); break;
                    case 2: node.leaveLoop(bytes.byte() % 2); break;
                    case 3: node.enableSync(); break;
                    case 4: node.setRepeatAtEnd(bytes.byte() % 2); break;
                    case 5: node.setSyncMaster(bytes.byte() % 2); break;
                    case 6: (void)node.takeEndOfFile(); break;
                    default: {
                        const double sum = node.getPositionMs() + node.getDurationMs() + node.getEffectiveBpm() +
                                           node.getMsSinceBeat() + node.getQuantumPhase() +
                                           node.getCurrentQuantumBeats() + node.getMsToPendingStart();
                        (void)sum;
                        (void)node.pollEvent();
                        break;
                    }
                }
                trace("call");
                break;
            }
            case 8: {  // the quantized node's own calls
                const uint8_t which = bytes.byte() % 5;
                const double v = pickDouble(bytes);
                trace("quantized " + std::to_string(which) + " " + std::to_string(v));
                if (which == 0) (void)q.requestStart();
                else if (which == 1) q.setStartQuantum(v);
                else if (which == 2) q.setPlayingQuantum(v);
                else if (which == 3) q.startNow();
                else (void)(q.getQuantumLength() + q.getQuantumProgress() + q.getMsToNextQuantum());
                break;
            }
            case 9: {  // partner links, between blocks
                static AdvancedAudioPlayerNode* const none = nullptr;
                AdvancedAudioPlayerNode* const choices[4] = {none, &partner, &a, &q};
                AdvancedAudioPlayerNode* target = choices[bytes.byte() % 4];
                if (target == &node) target = &partner;
                trace("link");
                node.setSyncPartner(target);
                break;
            }
            case 10: {  // what the partner publishes
                const uint8_t which = bytes.byte() % 5;
                const double v = pickDouble(bytes);
                trace("partner " + std::to_string(which) + " = " + std::to_string(v));
                if (which == 0) published.trackInfo.quantumPhase = v;
                else if (which == 1) published.positionMs = v;
                else if (which == 2) published.trackInfo.durationMs = v;
                else if (which == 3) partner.setTrackBpm(v);
                else partner.setQuantumBeats(v);
                break;
            }
            default: {  // the partner's own tempo through the pair
                partner.setPlaybackSpeed(pickDouble(bytes));
                trace("partner speed");
                break;
            }
        }
    }
    // Links to nodes that go: cleared before any of them is destroyed.
    a.setSyncPartner(nullptr);
    q.setSyncPartner(nullptr);
    return outcome;
}

}  // namespace qt::fuzz
