// Pushes of any size into the time stretcher: small pushes are gathered before
// they enter the framer, so that they give the output of 512-frame pushes, take
// no more pool buffers than those, and lose nothing when the pool runs dry.
//
// The SmallPool tests run the pool without its housekeeping threads and with its
// first block alone (512 buffers of 32 KiB), so that the outcome cannot depend
// on how fast a background thread adds blocks; the Concurrency suite runs it
// with them.

#include "kit/timestretch/TimeStretcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "TimeStretcherTestAccess.h"
#include "kit/foundation/BufferPool.h"
#include "kit/foundation/KitGlobals.h"
#include "support/AllocationCounter.h"
#include "tests/kit/foundation/PoolTestSupport.h"

using namespace Quarrytone;
using Access = Quarrytone::TimeStretcherTestAccess;

namespace {

constexpr double kSampleRate = 44100.0;

// A decaying two-note chord every 0.3 s over a steady low tone: onsets (phase
// resets) and steady partials, with different left and right channels.
std::vector<float> music(int32_t frames) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        const double t = i / kSampleRate;
        const double decay = std::exp(-12.0 * std::fmod(t, 0.3));
        const double chord = decay * (std::sin(2.0 * std::numbers::pi * 261.63 * t) +
                                      0.7 * std::sin(2.0 * std::numbers::pi * 329.63 * t));
        const double tone = 0.25 * std::sin(2.0 * std::numbers::pi * 110.0 * t);
        out[2 * static_cast<size_t>(i)] = static_cast<float>(0.3 * chord + tone);
        out[2 * static_cast<size_t>(i) + 1] = static_cast<float>(0.2 * chord - 0.6 * tone);
    }
    return out;
}

// A low bass note (41.2 Hz, harmonics 1..20 at 0.3 / h), whose harmonics share
// every bin with a neighbour and go on as one series, L = R.
std::vector<float> bassNote(int32_t frames, double sampleRate) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        double v = 0.0;
        for (int32_t h = 1; h <= 20; ++h) {
            v += 0.3 / h * std::sin(2.0 * std::numbers::pi * 41.2 * h * i / sampleRate + 0.7 * h);
        }
        out[2 * static_cast<size_t>(i)] = static_cast<float>(v);
        out[2 * static_cast<size_t>(i) + 1] = static_cast<float>(v);
    }
    return out;
}

int64_t poolBytesInUse() {
    int64_t sum = 0;
    for (int32_t k = 0; k < 64; ++k) sum += BufferPool::bytesUsed(0, k);
    return sum;
}

// The pool as the tests here need it; stopped again at the end (the next user
// starts it as usual).
class SmallPool : public ::testing::Test {
protected:
    void SetUp() override { qt::test::useFreshSeamPool(); }
    void TearDown() override { KitGlobals::tearDown(); }
};

struct PushRun {
    std::vector<float> output;
    int64_t peakPoolBytes = 0;  // pool bytes in use, the most seen after a push
    int64_t framesRefused = 0;  // frames pushFrames did not take
};

// Pushes `input` in blocks of `block` frames and pulls everything available
// after each push.
PushRun pushInBlocks(const std::vector<float>& input, int32_t block, float rate, int32_t cents,
                     float minimumRate = 0.75f, uint32_t sampleRate = 44100) {
    PushRun run;
    TimeStretcher stretcher(sampleRate, minimumRate);
    stretcher.stretchRate = rate;
    stretcher.pitchCents = cents;
    const int64_t baseline = poolBytesInUse();
    const auto frames = static_cast<int32_t>(input.size() / 2);
    std::vector<float> piece;
    for (int32_t start = 0; start < frames; start += block) {
        const int32_t n = std::min(block, frames - start);
        run.framesRefused += n - stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, n);
        run.peakPoolBytes = std::max(run.peakPoolBytes, poolBytesInUse() - baseline);
        const int32_t available = stretcher.framesAvailable();
        if (available > 0) {
            piece.resize(static_cast<size_t>(available) * 2);
            EXPECT_TRUE(stretcher.pullFrames(piece.data(), available));
            run.output.insert(run.output.end(), piece.begin(), piece.end());
        }
    }
    return run;
}

// The largest difference between two runs' samples.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// Pushes of 1 to 5 frames give the output of 512-frame pushes, frame for frame,
// take at most one pool buffer more at any time, and give the same output run
// after run.
TEST_F(SmallPool, PushesOfAnySizeGiveTheOutputOfHopSizedPushes) {
    struct Setting {
        float rate;
        int32_t cents;
        float minimumRate;  // -1: 512-point frames
        uint32_t sampleRate = 44100;
        bool bass = false;  // the bass note instead of the music
    };
    // Then: small frames at a fast rate, whose start drops more input than one
    // frame holds; frames longer than the pushes gathered in one pool buffer
    // (4096 points at 96 kHz, 8192 at 192 kHz); and a bass note's harmonics
    // going on as a series.
    const Setting settings[] = {{1.0f, 700, 0.75f},         {0.8f, 0, 0.75f},
                                {0.8f, 700, 0.75f},         {2.5f, -300, -1.0f},
                                {1.0f, 700, 0.75f, 96000}, {1.0f, -1200, 0.75f, 192000},
                                {1.0f, 300, 0.75f, 48000, true}};
#if defined(QT_SANITIZED_BUILD)
    const auto tune = music(30000);
    const auto low = bassNote(30000, 48000.0);
    const int32_t blocks[] = {1, 3};
#else
    const auto tune = music(3 * 44100);
    const auto low = bassNote(3 * 48000, 48000.0);
    const int32_t blocks[] = {1, 2, 3, 4, 5};
#endif
    for (const Setting& s : settings) {
        const auto& input = s.bass ? low : tune;
        const PushRun reference = pushInBlocks(input, 512, s.rate, s.cents, s.minimumRate, s.sampleRate);
        // All but the last analysis frames' worth of input came out (2048 frames
        // at least: the small frames' start drops more).
        const auto frame =
            static_cast<size_t>(std::max(TimeStretcher::frameSizeFor(s.sampleRate, s.minimumRate), int32_t{2048}));
        ASSERT_GT(reference.output.size(), static_cast<size_t>((input.size() - 2 * 2 * frame) / s.rate));
        for (int32_t block : blocks) {
            SCOPED_TRACE(testing::Message() << "rate " << s.rate << ", " << s.cents << " c, minimum rate " << s.minimumRate
                                             << ", " << s.sampleRate << " Hz, pushes of " << block
                                             << (s.bass ? ", bass note" : ""));
            const PushRun first = pushInBlocks(input, block, s.rate, s.cents, s.minimumRate, s.sampleRate);
            EXPECT_EQ(first.framesRefused, 0);
            ASSERT_EQ(first.output.size(), reference.output.size());
            EXPECT_LE(largestDifference(first.output, reference.output), 1e-6f);
            // A few buffers more at most (a buffer a push, which is what lost
            // the input when the pool could not grow fast enough, would be
            // thousands): a piece that completes a frame may leave a few
            // frames in a buffer of their own, and with the short hops of a
            // pitch shift the framer may still hold the ones before.
            EXPECT_LE(first.peakPoolBytes, reference.peakPoolBytes + 4 * BufferPool::kSmallestSlotBytes);
            const PushRun second = pushInBlocks(input, block, s.rate, s.cents, s.minimumRate, s.sampleRate);
            ASSERT_EQ(second.output.size(), first.output.size());
            EXPECT_EQ(std::memcmp(second.output.data(), first.output.data(), first.output.size() * sizeof(float)), 0);
        }
    }
}

// While the pool has no buffer, pushed frames wait in the gather and the frames
// that do not fit there are refused (the caller still has them); pushed again
// once the pool has buffers, nothing is lost: the output equals that of a run
// that never ran short.
TEST_F(SmallPool, AnEmptyPoolRefusesWhatItCannotHoldAndLosesNothing) {
    const auto input = music(40000);
    const PushRun reference = pushInBlocks(input, 3, 0.8f, 700);

    TimeStretcher stretcher(44100, 0.75f);
    stretcher.stretchRate = 0.8f;
    stretcher.pitchCents = 700;
    std::vector<float> output;
    auto pullAll = [&] {
        const int32_t available = stretcher.framesAvailable();
        if (available <= 0) return;
        std::vector<float> piece(static_cast<size_t>(available) * 2);
        ASSERT_TRUE(stretcher.pullFrames(piece.data(), available));
        output.insert(output.end(), piece.begin(), piece.end());
    };
    int32_t position = 0;
    auto push = [&](int32_t frames) {
        const int32_t taken = stretcher.pushFrames(input.data() + static_cast<size_t>(position) * 2, frames);
        position += taken;
        pullAll();
        return taken;
    };
    while (position < 10000) push(3);

    // Every buffer of the pool taken (it has no thread to grow it).
    std::vector<float*> held;
    while (float* buffer = BufferPool::acquire(16)) held.push_back(buffer);
    // Three-frame pushes are taken while the gather has room, then refused.
    const int32_t room = TimeStretcher::kGatherFrames - Access::gatheredFrames(stretcher);
    int32_t takenWhileEmpty = 0;
    for (int i = 0; i < 2000; ++i) takenWhileEmpty += push(3);
    EXPECT_EQ(takenWhileEmpty, room);
    EXPECT_EQ(Access::gatheredFrames(stretcher), TimeStretcher::kGatherFrames);
    EXPECT_EQ(push(3), 0);
    for (float* buffer : held) BufferPool::release(buffer);

    const auto frames = static_cast<int32_t>(input.size() / 2);
    while (position < frames) ASSERT_GT(push(std::min(3, frames - position)), 0);
    ASSERT_EQ(output.size(), reference.output.size());
    EXPECT_LE(largestDifference(output, reference.output), 1e-6f);
}

// At the identity the stretcher hands pushes through: one-frame pushes fill one
// buffer after another instead of taking one each, and come out bit for bit,
// also when the output is read only now and then.
TEST_F(SmallPool, OneFramePushesAtTheIdentityShareBuffers) {
    const auto input = music(20000);
    TimeStretcher stretcher(44100, 0.75f);
    const int64_t baseline = poolBytesInUse();
    std::vector<float> output;
    for (int32_t i = 0; i < 20000; ++i) {
        ASSERT_EQ(stretcher.pushFrames(input.data() + static_cast<size_t>(i) * 2, 1), 1) << i;
        // Buffers of 4092 frames, one of them partly filled.
        ASSERT_LE(poolBytesInUse() - baseline, (i / 4092 + 1) * BufferPool::kSmallestSlotBytes) << i;
        if (i % 5000 == 4999) {
            std::vector<float> piece(static_cast<size_t>(stretcher.framesAvailable()) * 2);
            ASSERT_TRUE(piece.empty() || stretcher.pullFrames(piece.data(), stretcher.framesAvailable()));
            output.insert(output.end(), piece.begin(), piece.end());
        }
    }
    ASSERT_EQ(output.size(), input.size());
    EXPECT_EQ(std::memcmp(output.data(), input.data(), input.size() * sizeof(float)), 0);
    EXPECT_EQ(Access::state(stretcher), StretchState::Bypass);
}

// Gathering takes no allocation: after warm-up, one-frame pushes and their pulls
// allocate nothing.
TEST_F(SmallPool, OneFramePushesAllocateNothing) {
    TimeStretcher stretcher(44100, 0.75f);
    stretcher.stretchRate = 0.8f;
    stretcher.pitchCents = 700;
    const auto input = music(20000);
    std::vector<float> output(2 * 8192);
    for (int32_t i = 0; i < 8192; ++i) {
        stretcher.pushFrames(input.data() + static_cast<size_t>(i) * 2, 1);
        stretcher.pullFrames(output.data(), std::min(stretcher.framesAvailable(), 8192));
    }
    qt::test::AllocationScope scope;
    for (int32_t i = 8192; i < 20000; ++i) {
        stretcher.pushFrames(input.data() + static_cast<size_t>(i) * 2, 1);
        stretcher.pullFrames(output.data(), std::min(stretcher.framesAvailable(), 8192));
    }
    EXPECT_EQ(scope.count(), 0u);
}

// The pool with its housekeeping threads, which add and give back blocks while
// the stretcher takes and returns buffers: one-frame pushes give the output of
// 512-frame pushes on every run, whatever the threads' timing.
TEST(TimeStretcherPushConcurrency, OneFramePushesBesideThePoolThreads) {
    qt::test::useThreadedPool();
#if defined(QT_SANITIZED_BUILD)
    const auto input = music(20000);
    constexpr int kRuns = 2;
#else
    const auto input = music(2 * 44100);
    constexpr int kRuns = 4;
#endif
    const PushRun reference = pushInBlocks(input, 512, 0.8f, 700);
    ASSERT_GT(reference.output.size(), input.size() / 2);
    for (int run = 0; run < kRuns; ++run) {
        const PushRun ones = pushInBlocks(input, 1, 0.8f, 700);
        EXPECT_EQ(ones.framesRefused, 0) << "run " << run;
        ASSERT_EQ(ones.output.size(), reference.output.size()) << "run " << run;
        EXPECT_LE(largestDifference(ones.output, reference.output), 1e-6f) << "run " << run;
    }
}

}  // namespace
