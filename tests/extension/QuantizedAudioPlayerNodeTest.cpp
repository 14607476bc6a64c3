// The "QuantizedAudioPlayer" node against a partner whose published values the
// test writes: a real player node without a source whose produce never runs.
// Its phase, position and duration are written through the shared block, its
// tempo through setTrackBpm / setPlaybackSpeed. The quantized node plays a
// counter source, so a start shows as the counter's frame 0 fading in.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "tests/extension/NodeTestSupport.h"
#include "tests/extension/PlayerNodeTestSupport.h"

namespace {

using namespace qt::test;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class QuantizedAudioPlayerNodeTest : public PlayerNodeTest {
public:
    void SetUp() override {
        PlayerNodeTest::SetUp();
        build();
    }
    void TearDown() override { release(); }

    // A fresh node, partner and source (the earlier ones go first).
    void build() {
        release();
        source = std::make_unique<CounterSource>(20 * kRate);
        partner = std::make_unique<AdvancedAudioPlayerNode>(48000);
        node = std::make_unique<QuantizedAudioPlayerNode>(48000);
        partner->setTrackBpm(120.0);
        node->open(source->url);
        ASSERT_TRUE(produceBlock(*node).silent());  // completes the open: nothing plays yet
        ASSERT_EQ(node->pollEvent(), 10);
        node->setSyncPartner(partner.get());
    }
    void release() {
        node.reset();
        other.reset();
        partner.reset();
        source.reset();
    }

    // The partner publishes `phase`; then one block of the node.
    NodeBlock atPhase(double phase) {
        sharedOf(*partner).trackInfo.quantumPhase = phase;
        return produceBlock(*node);
    }
    // The partner publishes a position (and a duration); then one block of the node.
    NodeBlock atPosition(double ms, double durationMs = 10000.0) {
        sharedOf(*partner).positionMs = ms;
        sharedOf(*partner).trackInfo.durationMs = durationMs;
        return produceBlock(*node);
    }
    // True when the node started its player on the block `started`: playing, the
    // request taken, and the counter's first frame fading in on that block (its
    // first read was done while it waited).
    ::testing::AssertionResult startedFromFrameZero(const NodeBlock& started) {
        if (!node->isPlaying()) return ::testing::AssertionFailure() << "not playing";
        if (node->isStartRequested()) return ::testing::AssertionFailure() << "the request is still pending";
        return fadesInCounter(started, 0);
    }

    std::unique_ptr<CounterSource> source;
    std::unique_ptr<AdvancedAudioPlayerNode> partner;
    std::unique_ptr<QuantizedAudioPlayerNode> node;
    std::unique_ptr<AdvancedAudioPlayerNode> other;  // a second partner
};

TEST_F(QuantizedAudioPlayerNodeTest, AccessorsAndTheQuantumLength) {
    EXPECT_EQ(node->getStartQuantum(), 1.0);
    EXPECT_EQ(node->getPlayingQuantum(), 0.0);
    EXPECT_EQ(node->getQuantumProgress(), 0.0);
    EXPECT_EQ(node->getMsToNextQuantum(), 0.0);
    EXPECT_FALSE(node->isStartRequested());
    EXPECT_EQ(node->getQuantumLength(), 0.25);  // 1 bar of the partner's 4
    node->setStartQuantum(2.0);
    EXPECT_EQ(node->getQuantumLength(), 0.5);
    node->setPlayingQuantum(8.0);  // applies only while started
    EXPECT_EQ(node->getQuantumLength(), 0.5);
    partner->setQuantumBeats(32.0);
    EXPECT_EQ(node->getQuantumLength(), 0.25);
    partner->setQuantumBeats(3.0);  // 0 bars: an endless quantum
    EXPECT_EQ(node->getQuantumLength(), kInf);
    node->setSyncPartner(nullptr);
    EXPECT_EQ(node->getQuantumLength(), 0.0);
}

// With 120 BPM and 4 bars a quantum of 1 bar is 0.25 of the partner's phase,
// 2000 ms. Two requests start once, on the next multiple of 0.25; the next
// boundary without a request ends the playing quantum.
TEST_F(QuantizedAudioPlayerNodeTest, ARequestStartsOnceOnTheNextBoundaryOfTheGrid) {
    atPhase(0.10);
    EXPECT_TRUE(node->requestStart());
    EXPECT_FALSE(node->requestStart());
    EXPECT_TRUE(node->isStartRequested());
    node->setPlayingQuantum(2.0);

    const struct {
        double phase, progress, ms;
    } waiting[] = {{0.15, 0.6, 800.0}, {0.20, 0.8, 400.0}, {0.2475, 0.99, 20.0}};
    double previousMs = 2000.0;
    for (const auto& w : waiting) {
        SCOPED_TRACE(w.phase);
        EXPECT_TRUE(atPhase(w.phase).silent());
        EXPECT_FALSE(node->isPlaying());
        EXPECT_NEAR(node->getQuantumProgress(), w.progress, 1e-12);
        EXPECT_NEAR(node->getMsToNextQuantum(), w.ms, 1e-9);
        EXPECT_LT(node->getMsToNextQuantum(), previousMs);
        previousMs = node->getMsToNextQuantum();
    }
    EXPECT_TRUE(startedFromFrameZero(atPhase(0.26)));

    // While started the playing quantum (2 bars = 0.5) counts from the anchor 0.25.
    EXPECT_EQ(node->getQuantumLength(), 0.5);
    int64_t next = -1;
    for (double phase : {0.40, 0.55, 0.70}) {
        const NodeBlock block = atPhase(phase);
        EXPECT_EQ(node->getQuantumLength(), 0.5);
        if (next >= 0) {
            EXPECT_EQ(block.frame(0), next);
        }
        next = block.frame(0) + kBlock;
    }
    // Passing 0.75 without a request: the playing quantum ends; the track plays on.
    const NodeBlock passed = atPhase(0.76);
    EXPECT_EQ(node->getQuantumLength(), 0.25);
    EXPECT_EQ(passed.frame(0), next);
    EXPECT_TRUE(node->isPlaying());
}

// startNow on a node that has been playing for a while: back to frame 0 on
// the same block, through the 64-frame crossfade, then the counter exactly.
TEST_F(QuantizedAudioPlayerNodeTest, StartNowAfterPlayingRestartsFromFrameZeroExactly) {
    node->play();
    ASSERT_FALSE(produceUntilAudible(*node).left.empty());
    for (int i = 0; i < 30; ++i) produceBlock(*node);
    node->startNow();
    EXPECT_FALSE(node->isStartRequested());
    EXPECT_EQ(node->getPositionMs(), 0.0);
    NodeBlock landed;
    for (int i = 0; i < 5 && landed.left.empty(); ++i) {
        const NodeBlock block = produceBlock(*node);
        if (block.frame(100) == 100) landed = block;
    }
    ASSERT_FALSE(landed.left.empty()) << "never back at frame 0";
    EXPECT_TRUE(carriesCounter(landed, 64, kBlock - 64, 64));
    EXPECT_TRUE(carriesCounter(produceBlock(*node), 0, kBlock, kBlock));
}

TEST_F(QuantizedAudioPlayerNodeTest, StartQuantumZeroStartsOnTheNextBlockAndPublishesNothing) {
    node->setStartQuantum(0.0);
    atPhase(-1.0);  // even a partner without tempo
    EXPECT_FALSE(node->isPlaying());
    EXPECT_TRUE(node->requestStart());
    EXPECT_TRUE(startedFromFrameZero(atPhase(-1.0)));
    EXPECT_EQ(node->getQuantumProgress(), 0.0);
    EXPECT_EQ(node->getMsToNextQuantum(), 0.0);
}

// The partner's phase wrapping from near 1 to near 0 is a boundary, and the
// progress runs on across it.
TEST_F(QuantizedAudioPlayerNodeTest, TheWrapOfThePartnersPhaseIsABoundary) {
    for (bool request : {false, true}) {
        SCOPED_TRACE(request ? "with a request" : "without");
        build();
        atPhase(0.90);
        EXPECT_NEAR(node->getQuantumProgress(), 0.6, 1e-12);
        atPhase(0.97);
        EXPECT_NEAR(node->getQuantumProgress(), 0.88, 1e-12);
        EXPECT_NEAR(node->getMsToNextQuantum(), 240.0, 1e-9);
        if (request) node->requestStart();
        const NodeBlock wrapped = atPhase(0.02);
        EXPECT_NEAR(node->getQuantumProgress(), 0.08, 1e-12);
        EXPECT_NEAR(node->getMsToNextQuantum(), 1840.0, 1e-9);
        if (request) {
            EXPECT_TRUE(startedFromFrameZero(wrapped));
        } else {
            EXPECT_FALSE(node->isPlaying());
        }
        atPhase(0.10);
        EXPECT_NEAR(node->getQuantumProgress(), 0.4, 1e-12);
    }
}

// A start quantum of -4 over the partner's 4 bars is a quantum length of
// exactly -1: the node follows the partner's position through its track and
// starts when the partner jumps back.
TEST_F(QuantizedAudioPlayerNodeTest, PositionModeStartsOnABackwardJumpOfThePartner) {
    node->setStartQuantum(-4.0);
    ASSERT_EQ(node->getQuantumLength(), -1.0);
    atPosition(1000.0);
    EXPECT_DOUBLE_EQ(node->getQuantumProgress(), 0.1);
    EXPECT_DOUBLE_EQ(node->getMsToNextQuantum(), 9000.0);
    node->requestStart();
    for (double ms : {2000.0, 3000.0, 3000.0}) {
        atPosition(ms);
        EXPECT_FALSE(node->isPlaying()) << ms;
        EXPECT_DOUBLE_EQ(node->getQuantumProgress(), ms / 10000.0);
        EXPECT_DOUBLE_EQ(node->getMsToNextQuantum(), 10000.0 - ms);
    }
    EXPECT_TRUE(startedFromFrameZero(atPosition(500.0)));
    EXPECT_DOUBLE_EQ(node->getQuantumProgress(), 0.05);
    // A partner without a duration gives progress 0, not a division by 0.
    atPosition(700.0, 0.0);
    EXPECT_EQ(node->getQuantumProgress(), 0.0);
    EXPECT_EQ(node->getMsToNextQuantum(), -700.0);
}

TEST_F(QuantizedAudioPlayerNodeTest, NoTempoGivesAnEndlessWaitAndZeroBarsNeverStart) {
    partner->setTrackBpm(0.0);
    atPhase(0.10);
    EXPECT_NEAR(node->getQuantumProgress(), 0.4, 1e-12);
    EXPECT_EQ(node->getMsToNextQuantum(), kInf);

    partner->setTrackBpm(120.0);
    partner->setQuantumBeats(3.0);  // 0 bars
    node->requestStart();
    for (double phase : {0.2, 0.5, 0.9, 0.1, 0.6, 0.0, 0.99}) {
        atPhase(phase);
        EXPECT_FALSE(node->isPlaying()) << phase;
        EXPECT_EQ(node->getQuantumProgress(), 0.0);
        EXPECT_EQ(node->getMsToNextQuantum(), kInf);
    }
    EXPECT_TRUE(node->isStartRequested());
}

// A start is never fired by the first look at a partner: a request made before
// the first update, a first update mid-bar, a tempo that appears mid-bar, a new
// partner, or a change of mode each wait for a real boundary.
TEST_F(QuantizedAudioPlayerNodeTest, AStartWaitsForARealBoundaryAfterEachFreshLook) {
    struct Case {
        const char* name;
        std::function<void(QuantizedAudioPlayerNodeTest&)> freshLook;  // ends with the node having looked once
    } cases[] = {
        {"a request before the first update",
         [](QuantizedAudioPlayerNodeTest& t) {
             t.node->setSyncPartner(nullptr);
             produceBlock(*t.node);
             t.node->requestStart();
             t.node->setSyncPartner(t.partner.get());
             t.atPhase(0.60);  // mid-bar, in another quantum than any earlier value
         }},
        {"a tempo appearing mid-bar",
         [](QuantizedAudioPlayerNodeTest& t) {
             t.atPhase(0.10);
             t.node->requestStart();
             for (int i = 0; i < 3; ++i) {
                 t.atPhase(-1.0);
                 EXPECT_EQ(t.node->getQuantumProgress(), 0.0);
                 EXPECT_EQ(t.node->getMsToNextQuantum(), kInf);
             }
             t.atPhase(0.60);
         }},
        {"a new partner",
         [](QuantizedAudioPlayerNodeTest& t) {
             t.atPhase(0.10);
             t.node->requestStart();
             t.other = std::make_unique<AdvancedAudioPlayerNode>(48000);
             t.other->setTrackBpm(120.0);
             sharedOf(*t.other).trackInfo.quantumPhase = 0.60;
             t.node->setSyncPartner(t.other.get());
             produceBlock(*t.node);
             t.node->setSyncPartner(t.partner.get());  // back: a change again
             t.atPhase(0.60);
         }},
        {"a change of mode",
         [](QuantizedAudioPlayerNodeTest& t) {
             t.node->setStartQuantum(-4.0);
             t.atPosition(9000.0);  // a position far above any phase
             t.node->requestStart();
             t.node->setStartQuantum(1.0);
             t.atPhase(0.60);
         }},
        {"blocks with a start quantum of 0",
         [](QuantizedAudioPlayerNodeTest& t) {
             t.atPhase(0.90);
             t.node->setStartQuantum(0.0);
             t.atPhase(0.95);
             t.node->setStartQuantum(1.0);
             t.node->requestStart();
             t.atPhase(0.60);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        c.freshLook(*this);
        EXPECT_FALSE(node->isPlaying()) << "started on the first look";
        EXPECT_NEAR(node->getQuantumProgress(), 0.4, 1e-12);
        atPhase(0.70);
        EXPECT_FALSE(node->isPlaying());
        EXPECT_TRUE(startedFromFrameZero(atPhase(0.76)));
    }
}

// Quanta that no integer grid index holds, and partners without a duration,
// run without undefined behaviour: a NaN or endless quantum never starts, a
// vanishing one starts on the next block after the first look.
TEST_F(QuantizedAudioPlayerNodeTest, ExtremeQuantaRunCleanly) {
    const struct {
        double quantum;
        bool starts;
    } cases[] = {{kNaN, false}, {kInf, false}, {-kInf, false}, {1e-300, true}, {1e300, false}, {-1e-300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quantum);
        build();
        node->setStartQuantum(c.quantum);
        node->requestStart();
        atPhase(0.30);
        EXPECT_FALSE(node->isPlaying());
        for (double phase : {0.31, 0.62, 0.93, 0.05}) atPhase(phase);
        EXPECT_EQ(node->isPlaying(), c.starts);
        EXPECT_EQ(node->isStartRequested(), !c.starts);
    }
    build();
    node->setPlayingQuantum(kNaN);
    node->setStartQuantum(-4.0);
    for (double ms : {0.0, 100.0, 50.0}) atPosition(ms, 0.0);
    EXPECT_EQ(node->getQuantumProgress(), 0.0);
}

}  // namespace
