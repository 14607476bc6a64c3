// The memory provider pair on its own: what an open reports, the paths and
// objects it refuses, and what a read delivers.

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

#include "kit/player/memoryPcmProvider.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"

namespace {

using namespace qt::test;
using Quarrytone::memoryPcmProvider;
using Quarrytone::memoryPcmProviderPair;
using Quarrytone::pcmReadResult;

// Each test gets a fresh pair. TearDown resets the pair before dropping the objects registered
// with keep, so no provider is still open on an object when that object goes.
class MemoryPcmProvider : public PlayerTest {
protected:
    void TearDown() override {
        pair.reset();
        for (MemoryAudio* object : objects) dropObject(object);
    }
    // Registers the object for TearDown and hands it back, so a test can create and register in
    // one expression.
    MemoryAudio* keep(MemoryAudio* object) {
        objects.push_back(object);
        return object;
    }
    // Commits one request on `provider` and polls it.
    const pcmReadResult& read(Quarrytone::pcmProvider& provider, int32_t seek, int32_t frames) {
        // Releasing first clears any slice a previous poll left, so tests can chain reads. A
        // memory source is expected to answer on the first poll after commit.
        provider.release();
        EXPECT_TRUE(provider.request());
        provider.readRequest.seekFrame = seek;
        provider.readRequest.frames = frames;
        provider.commit();
        EXPECT_TRUE(provider.poll());
        // The reference aliases provider.result, so the next read on the same provider overwrites
        // it. The seekOnly and status results below point at the same object.
        return provider.result;
    }

    std::unique_ptr<memoryPcmProviderPair> pair = std::make_unique<memoryPcmProviderPair>();
    std::vector<MemoryAudio*> objects;
};

// 441000 frames at 44100 Hz gives 10.0 seconds. A complete object reports bufferedEnd 1.0 and no
// stems.
TEST_F(MemoryPcmProvider, AnOpenReportsFramesDurationChunkAndBufferedRange) {
    MemoryAudio* object = keep(makeCounter(441000, 44100));
    pair->open(rawPcmUrl(object).c_str(), nullptr);
    EXPECT_TRUE(pair->pollOpen());
    EXPECT_EQ(pair->info.errorCode, 0);
    EXPECT_EQ(pair->info.sampleRate, 44100u);
    EXPECT_EQ(pair->info.durationFrames, 441000);
    EXPECT_EQ(pair->info.durationSeconds, 10.0);
    EXPECT_EQ(pair->info.framesPerChunk, 4096u);
    EXPECT_EQ(pair->info.bufferedEnd, 1.0f);
    EXPECT_EQ(pair->info.stems, 0);
    EXPECT_EQ(pair->info.live, 0);
}

// Each path must fail with 1001: address zero, an address never registered as a MemoryAudio, a
// number too long to fit, trailing text, an empty number, and rates of 8000 and 400000. A good
// path still opens afterwards.
TEST_F(MemoryPcmProvider, PathsAndObjectsItCannotReadFailWith1001) {
    MemoryAudio* good = keep(makeCounter(48000));
    MemoryAudio* tooSlow = keep(makeCounter(48000, 8000));
    MemoryAudio* tooFast = keep(makeCounter(48000, 400000));
    int notAnObject = 0;
    char unknown[64];
    // A real address that was never registered as a MemoryAudio, so the open has to reject the
    // address itself.
    std::snprintf(unknown, sizeof unknown, "memory://raw_pcm_16.%llu",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&notAnObject)));
    const std::string paths[] = {
        "memory://raw_pcm_16.0",
        unknown,
        "memory://raw_pcm_16.99999999999999999999999",
        rawPcmUrl(good) + "junk",
        "memory://raw_pcm_16.",
        rawPcmUrl(tooSlow),
        rawPcmUrl(tooFast),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        pair->open(path.c_str(), nullptr);
        EXPECT_TRUE(pair->pollOpen());
        EXPECT_EQ(pair->info.errorCode, 1001);
    }
    pair->open(rawPcmUrl(good).c_str(), nullptr);
    EXPECT_EQ(pair->info.errorCode, 0);
    // Upper-case prefixes are the same prefix.
    std::string upper = rawPcmUrl(good);
    for (size_t i = 0; i < 20; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    pair->open(upper.c_str(), nullptr);
    EXPECT_EQ(pair->info.errorCode, 0);
}

// The 512-frame minimum holds only for complete objects. A growing object with 100 frames so far
// still opens.
TEST_F(MemoryPcmProvider, ACompleteObjectUnder512FramesIsTooShort) {
    MemoryAudio* short511 = keep(makeCounter(511));
    MemoryAudio* enough = keep(makeCounter(512));
    MemoryAudio* growing = keep(makeGrowingCounter(100));
    pair->open(rawPcmUrl(short511).c_str(), nullptr);
    EXPECT_EQ(pair->info.errorCode, 2000);
    pair->open(rawPcmUrl(enough).c_str(), nullptr);
    EXPECT_EQ(pair->info.errorCode, 0);
    pair->open(rawPcmUrl(growing).c_str(), nullptr);
    EXPECT_EQ(pair->info.errorCode, 0);
}

TEST_F(MemoryPcmProvider, ReadsDeliverLeadInSilenceThenTheCounterAndSeekOnlyRequestsTakeNoBuffer) {
    MemoryAudio* object = keep(makeCounter(48000));
    pair->open(rawPcmUrl(object).c_str(), nullptr);
    auto& provider = *pair->readProvider;

    // Baseline pool usage. Requests for zero frames (seek or status only) must leave it unchanged.
    const int64_t idle = poolBytesInUse();
    const pcmReadResult& seekOnly = read(provider, 1000, 0);
    EXPECT_EQ(seekOnly.dataReady, 0);
    EXPECT_EQ(seekOnly.slice.buffers[0], nullptr);
    EXPECT_EQ(seekOnly.positionFrames, 1000);
    // A seekFrame of INT_MAX means no seek. With zero frames the read only reports status.
    const pcmReadResult& status = read(provider, INT_MAX, 0);
    EXPECT_EQ(status.dataReady, 0);
    EXPECT_EQ(status.bufferedEnd, 1.0f);
    EXPECT_EQ(poolBytesInUse(), idle);

    // Seeking to -100 for 4096 frames gives a slice covering frames 0..4096. Its first 100 frames
    // are silence standing for source frames -100..-1, followed by counter frames 0..3995. The
    // position is -100 + 4096 = 3996.
    const pcmReadResult& r = read(provider, -100, 4096);
    ASSERT_EQ(r.dataReady, 1);
    EXPECT_EQ(r.slice.startFrame, 0);
    EXPECT_EQ(r.slice.endFrame, 4096);
    EXPECT_EQ(r.slice.sourcePosition, -100);
    EXPECT_EQ(r.positionFrames, 3996);
    // Interleaved stereo int16: frame i is left at [2i] and right at [2i+1]. The OR is zero only
    // when both channels are zero.
    const auto* frames = reinterpret_cast<const int16_t*>(r.slice.buffers[0]);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(frames[2 * i] | frames[2 * i + 1], 0) << i;
    for (int i = 100; i < 4096; ++i) {
        ASSERT_EQ(frames[2 * i], counterLeft(i - 100)) << i;
        ASSERT_EQ(frames[2 * i + 1], counterRight(i - 100)) << i;
    }
    // The slice holds pool memory until release returns it.
    EXPECT_GT(poolBytesInUse(), idle);
    provider.release();
    EXPECT_EQ(poolBytesInUse(), idle);

    // Reading on (no seek) continues where the last read ended.
    const pcmReadResult& next = read(provider, INT_MAX, 10);
    EXPECT_EQ(next.slice.sourcePosition, 3996);
    provider.release();
}

// The shadow provider seeks to 50000 without moving the read provider. The read provider then
// continues at 1000, where its 0..1000 read ended.
TEST_F(MemoryPcmProvider, TheShadowProviderReadsTheSameObjectWithAPositionOfItsOwn) {
    MemoryAudio* object = keep(makeCounter(96000));
    pair->open(rawPcmUrl(object).c_str(), nullptr);
    auto& readProvider = *pair->readProvider;
    auto& shadowProvider = *pair->shadowProvider;
    EXPECT_EQ(read(readProvider, 0, 1000).slice.sourcePosition, 0);
    const pcmReadResult& shadow = read(shadowProvider, 50000, 100);
    EXPECT_EQ(shadow.slice.sourcePosition, 50000);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(shadow.slice.buffers[0])[0], counterLeft(50000));
    const pcmReadResult& onwards = read(readProvider, INT_MAX, 100);
    EXPECT_EQ(onwards.slice.sourcePosition, 1000);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(onwards.slice.buffers[0])[0], counterLeft(1000));
    readProvider.release();
    shadowProvider.release();
}

// Polling before any request returns false. A committed request stays pending, so each poll after
// a release delivers it again until cancel.
TEST_F(MemoryPcmProvider, APendingReadRepeatsUntilCancelled) {
    MemoryAudio* object = keep(makeCounter(48000));
    pair->open(rawPcmUrl(object).c_str(), nullptr);
    auto& provider = *pair->readProvider;
    EXPECT_FALSE(provider.poll());
    EXPECT_EQ(read(provider, 0, 100).slice.sourcePosition, 0);
    provider.release();
    ASSERT_TRUE(provider.poll());  // still pending: the same request again
    EXPECT_EQ(provider.result.slice.sourcePosition, 0);
    provider.release();
    // The pending request is edited in place, with no request or commit. The next poll continues
    // after the 100 frames already delivered.
    provider.readRequest.seekFrame = INT_MAX;
    ASSERT_TRUE(provider.poll());
    EXPECT_EQ(provider.result.slice.sourcePosition, 100);
    provider.release();
    provider.cancel();
    EXPECT_FALSE(provider.poll());
}

// 1000 frames of a declared 4000 gives a duration of 4000 and bufferedEnd 1000 / 4000 = 0.25. A
// 2000-frame read stops at 1000, and the next read has no data.
TEST_F(MemoryPcmProvider, AGrowingObjectReportsItsNewDuration) {
    MemoryAudio* object = keep(makeGrowingCounter(1000));
    MemoryAudio::setSize(object, 4000);
    pair->open(rawPcmUrl(object).c_str(), nullptr);
    EXPECT_EQ(pair->info.durationFrames, 4000);
    EXPECT_EQ(pair->info.bufferedEnd, 0.25f);
    auto& provider = *pair->readProvider;
    EXPECT_EQ(read(provider, 0, 2000).slice.endFrame, 1000);
    provider.release();
    EXPECT_EQ(read(provider, INT_MAX, 2000).dataReady, 0);  // nothing there yet
    // After this append there are 4500 frames, past the declared 4000. The next status read
    // reports the change once: 4500 * 1000 / 48000 = 93.75 ms, with bufferedEnd 1.0. The read that
    // follows has durationChanged 0.
    MemoryAudio::append(object, counterBlock(1000, 3500), 3500);
    const pcmReadResult& grown = read(provider, INT_MAX, 0);
    EXPECT_EQ(grown.durationChanged, 1);
    EXPECT_EQ(grown.durationFrames, 4500);
    EXPECT_DOUBLE_EQ(grown.durationMs, 4500 * 1000.0 / 48000.0);
    EXPECT_EQ(grown.bufferedEnd, 1.0f);
    const pcmReadResult& more = read(provider, INT_MAX, 100);
    EXPECT_EQ(more.slice.sourcePosition, 1000);
    EXPECT_EQ(more.durationChanged, 0);
    provider.release();
}

// At 48000 Hz, 4800 silent frames are 100 ms of leading silence. Sound ends at the last loud
// frame, 52799, which is 52799 * 1000 / 48000 ms. With both options off, both values stay 0.
TEST_F(MemoryPcmProvider, TheOpenMeasuresLeadingSilenceAndWhereTheSoundEnds) {
    // 4800 silent frames, one second of a loud square, 4800 silent frames.
    constexpr int32_t kFrames = 4800 + 48000 + 4800;
    // Four bytes per frame: two int16 channels.
    auto* block = static_cast<int16_t*>(std::malloc(kFrames * 4));
    for (int32_t i = 0; i < kFrames; ++i) {
        const bool loud = i >= 4800 && i < 4800 + 48000;
        // A square wave of ±16000 that flips every 50 frames. Only the middle 48000 frames are
        // loud.
        block[2 * i] = static_cast<int16_t>(loud ? ((i / 50) % 2 ? 16000 : -16000) : 0);
        block[2 * i + 1] = block[2 * i];
    }
    MemoryAudio* object = keep(MemoryAudio::create(1, 48000, kFrames, true));
    MemoryAudio::append(object, block, kFrames);
    pair->openParams.skipLeadingSilence = 1;
    pair->openParams.measureTrailingSilence = 1;
    pair->open(rawPcmUrl(object).c_str(), nullptr);
    EXPECT_DOUBLE_EQ(pair->info.leadingSilenceMs, 100.0);
    EXPECT_DOUBLE_EQ(pair->info.soundEndMs, (4800 + 48000 - 1) * 1000.0 / 48000.0);
    pair->openParams.skipLeadingSilence = 0;
    pair->openParams.measureTrailingSilence = 0;
    pair->open(rawPcmUrl(object).c_str(), nullptr);
    EXPECT_EQ(pair->info.leadingSilenceMs, 0.0);
    EXPECT_EQ(pair->info.soundEndMs, 0.0);
}

// A fresh pool for each test, so exhausting it here cannot affect other tests.
class MemoryPcmProviderPool : public ::testing::Test {
protected:
    void SetUp() override { useFreshSeamPool(); }
};

// Running out of pool buffers is not an error. The poll returns no data and error 0, and once the
// buffers are back, the same pending request delivers data. The pair is scoped so it is destroyed
// before the object is dropped, after which the pool must be idle.
TEST_F(MemoryPcmProviderPool, AnExhaustedPoolGivesAResultWithoutData) {
    MemoryAudio* object = makeCounter(48000);
    {
        memoryPcmProviderPair pair;
        pair.open(rawPcmUrl(object).c_str(), nullptr);
        std::vector<float*> claimed;
        while (float* buffer = BufferPool::acquire(32768)) claimed.push_back(buffer);
        auto& provider = *pair.readProvider;
        ASSERT_TRUE(provider.request());
        provider.readRequest.seekFrame = 0;
        provider.readRequest.frames = 1000;
        provider.commit();
        ASSERT_TRUE(provider.poll());
        EXPECT_EQ(provider.result.dataReady, 0);
        EXPECT_EQ(provider.result.slice.buffers[0], nullptr);
        EXPECT_EQ(provider.result.error, 0);
        // Giving the buffers back lets the next poll retry the request already committed, with no
        // new commit.
        for (float* buffer : claimed) BufferPool::release(buffer);
        ASSERT_TRUE(provider.poll());
        EXPECT_EQ(provider.result.dataReady, 1);
        provider.release();
    }
    dropObject(object);
    EXPECT_TRUE(poolIsIdle());
}

}  // namespace
