// Player nodes under concurrent use: one thread renders a playing node and its
// quantized follower, setting and clearing the partner links between blocks,
// while another calls every action and public method, writes the tempo and
// opens new sources (memory counters and a file). The two keep pace through
// counts, not time: about kPerBlock rounds of calls come with each block, and
// neither side runs more than a few blocks' worth ahead of the other.
// Run under ThreadSanitizer; every output must stay finite.

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/extension/NodeTestSupport.h"
#include "tests/extension/PlayerNodeTestSupport.h"

namespace {

using namespace qt::test;
using loomwire::AudioBus;
using loomwire::LWAny;
using loomwire::LWAnyMap;

class PlayerNodeConcurrency : public PlayerNodeTest {};

TEST_F(PlayerNodeConcurrency, ControlCallsAndOpensWhileAPairRendersAtBlockPace) {
    CounterSource first(20 * kRate), second(5 * kRate), third(30 * kRate, 44100);
    std::vector<std::string> sources = {first.url, second.url, third.url};
    const std::filesystem::path file = mediaFixture("lr48.wav");
    if (!file.empty()) sources.push_back(file.string());

    AdvancedAudioPlayerNode player(LWAnyMap{{"path", first.url}});
    QuantizedAudioPlayerNode follower(48000);
    follower.open(second.url);
    player.setTrackBpm(120.0);

    // Rounds of control calls, kPerBlock of them per block on the audio side:
    // each side waits while it is more than kLead rounds ahead of the other.
    constexpr int kRounds = 4000;
    constexpr int kPerBlock = 8;
    constexpr int kLead = 4 * kPerBlock;
    std::atomic<bool> controlDone{false};
    std::atomic<uint32_t> rounds{0};
    std::atomic<int> blocksDone{0};
    std::thread control([&] {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (uint32_t i = 0; i < kRounds; ++i, rounds.fetch_add(1)) {
            waitUntil([&] { return blocksDone.load() * kPerBlock + kLead >= static_cast<int>(i); });
            // The follower registers no actions: it is driven through its methods.
            const bool isFollower = i % 3 == 2;
            AdvancedAudioPlayerNode& node = isFollower ? static_cast<AdvancedAudioPlayerNode&>(follower) : player;
            const std::string& source = sources[(i / 64) % sources.size()];
            if (i % 64 == 63) {
                if (isFollower) {
                    node.open(source);
                } else {
                    EXPECT_TRUE(node.callAction("open", LWAnyMap{{"path", source}}).isOk());
                }
            }
            if (isFollower) {
                if (i % 5 == 0) node.pause(0.0f, 0); else node.play();
            } else {
                if (i % 17 == 0) {
                    EXPECT_FALSE(node.callAction("open", LWAnyMap{{"path", LWAny(1.0f)}}).isOk());
                }
                EXPECT_TRUE(node.callAction(i % 5 == 0 ? "pause" : "play", LWAnyMap{}).isOk());
            }
            node.setTrackBpm(i % 11 == 0 ? nan : 90.0 + (i % 40));
            node.setPlaybackSpeed(0.9 + 0.01 * (i % 20));
            node.setBeatgridStartMs(static_cast<double>(i % 500));
            node.setRepeatAtEnd(i % 2 == 0);
            node.setFollowBpm(120.0);
            node.setFollowMsSinceBeat(static_cast<double>(i % 400));
            node.setFollowQuantum(4.0);
            if (i % 13 == 0) node.enableSync();
            node.setQuantumBeats(i % 7 == 0 ? nan : static_cast<double>(4 * (1 + i % 8)));
            node.setSyncMaster(i % 4 == 0);
            switch (i % 9) {
                case 0: node.seekFraction(0.01 * (i % 100)); break;
                case 1: node.jumpToMs(static_cast<double>(i % 3000), i % 2 == 0, false, false, false); break;
                case 2: node.loopFromMs(500.0, 250.0, true, 255, false, -1, false, false); break;
                case 3: node.loopRangeMs(100.0, 900.0, false, false); break;
                case 4: node.leaveLoop(false); break;
                case 5: node.setReverse(i % 2 == 0, 0); break;
                case 6: node.togglePlay(); break;
                case 7: node.playSynced(); break;
                default: node.pause(0.1f, 0); break;
            }
            double sum = node.getPositionMs() + node.getDurationMs() + node.getEffectiveBpm() + node.getMsSinceBeat() +
                         node.getQuantumPhase() + node.getCurrentQuantumBeats() + node.getPhaseDistanceMs(0.5, 4.0) +
                         node.getMsToPendingStart() + node.getPlaybackSpeed() + node.getQuantumBars();
            (void)sum;
            (void)node.isPlaying();
            (void)node.getRepeatAtEnd();
            (void)node.isSyncMaster();
            (void)node.pollEvent();
            (void)node.takeEndOfFile();
            if (i % 8 == 0) follower.requestStart();
            follower.setStartQuantum((i % 6 == 0) ? 0.0 : (i % 6 == 1) ? -4.0 : 1.0);
            follower.setPlayingQuantum(static_cast<double>(i % 3));
            if (i % 50 == 0) follower.startNow();
            sum = follower.getQuantumProgress() + follower.getMsToNextQuantum() + follower.getQuantumLength() +
                  follower.getStartQuantum() + follower.getPlayingQuantum();
            (void)sum;
            (void)follower.isStartRequested();
        }
        controlDone = true;
    });

    // The audio side: 256-frame blocks, the links set and cleared between blocks.
    PlanarBlock busP(2, 256, kRate), busQ(2, 256, kRate);
    AudioBus outP(&busP.buffer), outQ(&busQ.buffer);
    bool finite = true;
    int blocks = 0;
    for (; !controlDone.load() || blocks < 300; ++blocks) {
        waitUntil([&] { return controlDone.load() || static_cast<int>(rounds.load()) + kLead >= blocks * kPerBlock; });
        if (blocks % 40 == 0) {
            follower.setSyncPartner(&player);
            player.setSyncPartner(&follower);
        } else if (blocks % 40 == 20) {
            player.setSyncPartner(nullptr);
            if (blocks % 80 == 20) follower.setSyncPartner(nullptr);
        }
        EXPECT_TRUE(player.produce(outP));
        EXPECT_TRUE(follower.produce(outQ));
        finite = finite && stereoIsFinite(busP) && stereoIsFinite(busQ);
        blocksDone.store(blocks + 1);
    }
    control.join();
    player.setSyncPartner(nullptr);
    follower.setSyncPartner(nullptr);
    EXPECT_TRUE(finite);
    EXPECT_GT(rounds.load(), 100u);
    EXPECT_GT(blocks, 200);
}

}  // namespace
