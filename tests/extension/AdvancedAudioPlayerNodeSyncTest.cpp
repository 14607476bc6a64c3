// Two "AdvancedAudioPlayer" nodes in sync on click tracks that sox makes
// (120 and 126 BPM WAV files, read through the file provider pair) on a 48 kHz
// bus: B's partner is A and B is not the master, so both follow A's tempo; B
// starts with playSynced on A's beat and its clicks then land on A's. And the
// node calls that reach the DJ controls: loops, the brake, reverse with a slip
// and the time to a pending start.

#include <cmath>
#include <string>
#include <vector>

#include "tests/extension/NodeTestSupport.h"
#include "tests/extension/PlayerNodeTestSupport.h"

namespace {

using namespace qt::test;

// A stereo 16-bit 44.1 kHz WAV of `seconds`: a 2 ms 2 kHz click every beat
// (`beatFrames` frames) from `gridMs` on. Empty when sox is missing.
std::string clickTrack(const std::string& folder, const std::string& name, int beatFrames, double gridMs,
                       int seconds) {
    if (!haveProgram("sox")) return {};
    const std::string click = folder + "/" + name + "_click.wav";
    const std::string path = folder + "/" + name + ".wav";
    const int beats = static_cast<int>(seconds * 44100.0 / beatFrames);
    const std::string make = "sox -D -V1 -r 44100 -c 2 -n -b 16 '" + click + "' synth 88s sine 2000 vol 0.5 pad 0 " +
                             std::to_string(beatFrames - 88) + "s && sox -D -V1 '" + click + "' '" + path +
                             "' repeat " + std::to_string(beats - 1) + " pad " + std::to_string(gridMs / 1000.0) +
                             " 0";
    if (runCommand(make) != 0) return {};
    return path;
}

// Produces blocks until the node's open has ended; its last event.
int produceUntilLoaded(AdvancedAudioPlayerNode& node) {
    const std::vector<int> events = produceUntilOpenEnds(node);
    return events.empty() ? 0 : events.back();
}

// Onsets (ms from the start of the stream): the first frame of each click above
// half the loudest sample, clicks at least 50 ms apart.
std::vector<double> onsets(const std::vector<float>& left) {
    float peak = 0.0f;
    for (float v : left) peak = std::max(peak, std::fabs(v));
    std::vector<double> found;
    int64_t last = -100000;
    for (size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i]) > 0.5f * peak) {
            if (static_cast<int64_t>(i) - last > static_cast<int64_t>(0.05 * kRate)) {
                found.push_back(static_cast<double>(i) * 1000.0 / kRate);
            }
            last = static_cast<int64_t>(i);
        }
    }
    return found;
}

class AdvancedAudioPlayerNodeSync : public PlayerNodeTest {};

TEST_F(AdvancedAudioPlayerNodeSync, APairPlaysItsClicksTogether) {
    const std::string folder = scratchDir().string();
    const std::string pathA = clickTrack(folder, "a120", 22050, 250.0, 20);
    const std::string pathB = clickTrack(folder, "b126", 21000, 100.0, 20);
    if (pathA.empty() || pathB.empty()) GTEST_SKIP() << "sox is needed";

    AdvancedAudioPlayerNode a(static_cast<int>(kRate));
    AdvancedAudioPlayerNode b(static_cast<int>(kRate));
    a.open(pathA);
    b.open(pathB);
    ASSERT_EQ(produceUntilLoaded(a), 10);
    ASSERT_EQ(produceUntilLoaded(b), 10);
    // An open clears the tempo and the grid.
    a.setTrackBpm(120.0);
    a.setBeatgridStartMs(250.0);
    b.setTrackBpm(126.0);
    b.setBeatgridStartMs(100.0);
    b.setSyncPartner(&a);
    b.enableSync();
    // Without the stretcher B's clicks keep their edges (it smears an onset by
    // up to about a millisecond); the phase itself is the same either way.
    b.kitPlayer().stretchEnabled = false;
    a.play();

    std::vector<float> outA, outB;
    std::vector<double> pending;  // B's time to its start, after each cycle until it sounds
    bool called = false, sounding = false;
    for (int cycle = 0; cycle < static_cast<int>(15.0 * kRate / kBlock); ++cycle) {
        // A 300 ms past its beat is 200 ms before its next one; B, paused at 0,
        // is about 105 ms before its own first beat: B waits.
        if (!called && a.getPositionMs() >= 550.0) {
            b.playSynced();
            called = true;
        }
        // Each block once its reader threads are done: both play their files
        // the same however the threads are scheduled.
        waitForReads(a);
        waitForReads(b);
        const NodeBlock blockB = produceBlock(b);
        const NodeBlock blockA = produceBlock(a);
        outA.insert(outA.end(), blockA.left.begin(), blockA.left.end());
        outB.insert(outB.end(), blockB.left.begin(), blockB.left.end());
        sounding = sounding || !blockB.silent();
        if (called && !sounding) pending.push_back(b.getMsToPendingStart());
    }
    ASSERT_TRUE(called);
    ASSERT_TRUE(sounding);

    // The wait counted down in real time, a block at a time.
    ASSERT_GE(pending.size(), 2u);
    EXPECT_GT(pending.front(), 0.0);
    for (size_t i = 1; i < pending.size(); ++i) {
        EXPECT_NEAR(pending[i], std::max(0.0, pending[i - 1] - 1000.0 * kBlock / kRate), 1e-6) << i;
    }

    EXPECT_NEAR(b.getPlaybackSpeed(), 120.0 / 126.0, 1e-12);
    const std::vector<double> clicksA = onsets(outA);
    const std::vector<double> clicksB = onsets(outB);
    ASSERT_GT(clicksA.size(), 25u);
    ASSERT_GT(clicksB.size(), 25u);
    double worst = 0.0;
    for (double t : clicksB) {
        double nearest = 1e9;
        for (double s : clicksA) nearest = std::min(nearest, std::fabs(s - t));
        worst = std::max(worst, nearest);
    }
    EXPECT_LT(worst, 1.0) << clicksB.size() << " clicks of B, the first at " << clicksB.front() << " ms";
}

// The node calls on a counter: a loop through the node repeats, the brake
// stops within about a second, reverse with a slip returns to the timeline.
TEST_F(AdvancedAudioPlayerNodeSync, NodeCallsReachLoopsBrakeAndSlip) {
    CounterSource source(20 * static_cast<int32_t>(kRate));
    {
        AdvancedAudioPlayerNode node(static_cast<int>(kRate));
        node.open(source.url);
        produceBlock(node);
        node.loopRangeMs(1000.0, 1500.0, true, false);
        produceBlock(node);
        node.play();
        const NodeBlock first = produceUntilAudible(node);
        EXPECT_TRUE(fadesInCounter(first, 48000));
        EXPECT_TRUE(node.kitPlayer().isLooping());
        for (int i = 0; i < 100; ++i) {
            produceBlock(node);
            ASSERT_GE(node.getPositionMs(), 1000.0) << i;
            ASSERT_LE(node.getPositionMs(), 1500.0) << i;
        }
        node.leaveLoop(false);
        produceBlock(node);
        EXPECT_FALSE(node.kitPlayer().isLooping());
    }
    {
        AdvancedAudioPlayerNode node(static_cast<int>(kRate));
        node.open(source.url);
        produceBlock(node);
        node.play();
        produceUntilAudible(node);
        for (int i = 0; i < 20; ++i) produceBlock(node);
        const double before = node.getPositionMs();
        node.pause(2.0f, 0);
        // The brake takes 2 s (188 blocks); a few more show that it stays.
        for (int i = 0; i < 200; ++i) produceBlock(node);
        EXPECT_FALSE(node.isPlaying());
        // Linear from speed 1 to 0 over 2 s: 1 s of frames, within a block.
        EXPECT_NEAR(node.getPositionMs() - before, 1000.0, 1000.0 * kBlock / kRate + 1.0);
    }
    {
        AdvancedAudioPlayerNode node(static_cast<int>(kRate));
        node.open(source.url);
        produceBlock(node);
        node.play();
        produceUntilAudible(node);
        for (int i = 0; i < 40; ++i) produceBlock(node);
        const double start = node.getPositionMs();
        node.setReverse(true, 1000);
        for (int i = 0; i < 20; ++i) produceBlock(node);
        EXPECT_LT(node.getPositionMs(), start);
        node.setReverse(false, 0);
        produceBlock(node);
        // Back on the timeline the track would have followed: 21 blocks on.
        EXPECT_NEAR(node.getPositionMs(), start + 21 * 1000.0 * kBlock / kRate, 1000.0 * kBlock / kRate + 1.0);
    }
}

}  // namespace
