// What every provider pair promises the engine, written once over a pair
// factory: an open that completes, reads that deliver the source's frames at
// the position they report, buffers that go back to the pool, cancels, seeks
// without data and a close.
//
// A factory names a pair type and how to address a counter source for it. A
// threaded pair answers on its own threads, so every wait here polls until its
// condition holds (waitFor; only a hang ends it). The threaded pair reads files:
// its counter source is a WAV of the same frames, whose reader delivers at
// least a chunk per read, and it reports positions after reads (and failed
// seeks) only.

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "kit/player/memoryPcmProvider.h"
#include "kit/player/threadedPcmProviderPair.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"
#include "tests/kit/player/ThreadedPcmProviderTestSupport.h"

namespace {

using namespace qt::test;
using Quarrytone::pcmProvider;
using Quarrytone::pcmProviderPair;

struct MemoryPairFactory {
    static constexpr bool kExactReads = true;         // a read delivers the frames asked for
    static constexpr bool kSeekReportsPosition = true;
    static std::unique_ptr<pcmProviderPair> make() {
        return std::make_unique<Quarrytone::memoryPcmProviderPair>();
    }
    static std::string path(MemoryAudio* object) { return rawPcmUrl(object); }
};

template <bool Inline>
struct ThreadedPairFactory {
    static constexpr bool kExactReads = false;
    static constexpr bool kSeekReportsPosition = false;
    static std::unique_ptr<pcmProviderPair> make() {
        return std::make_unique<Quarrytone::threadedPcmProviderPair>(Inline);
    }
    // The object's frames as a 16-bit WAV file.
    static std::string path(MemoryAudio* object) {
        RawPcmReader reader;
        EXPECT_TRUE(reader.open(rawPcmUrl(object).c_str()));
        std::vector<int16_t> samples;
        std::vector<int16_t> chunk(2 * 4096);
        for (int32_t n; (n = reader.decode(chunk.data(), 4096)) > 0;) samples.insert(samples.end(), chunk.begin(), chunk.begin() + 2 * n);
        return writeBytes(testDir() / "counter.wav", wavBytes(samples, 2, MemoryAudio::sampleRate(object))).string();
    }
};
using InlineThreadedPairFactory = ThreadedPairFactory<true>;
using WorkerThreadedPairFactory = ThreadedPairFactory<false>;

template <typename Factory>
class PcmProviderContract : public PlayerTest {
protected:
    void SetUp() override {
        object = makeCounter(kFrames);
        pair = Factory::make();
        pair->open(Factory::path(object).c_str(), nullptr);
        ASSERT_TRUE(waitFor([&] { return pair->pollOpen(); }));
        ASSERT_EQ(pair->info.errorCode, 0);
    }
    void TearDown() override {
        pair.reset();
        dropObject(object);
    }
    // Claims, fills and commits a request, then waits for its result.
    bool read(pcmProvider& provider, int32_t seek, int32_t frames) {
        if (!waitFor([&] { return provider.request(); })) return false;
        provider.readRequest.seekFrame = seek;
        provider.readRequest.frames = frames;
        provider.commit();
        return waitFor([&] { return provider.poll(); });
    }
    // The slice holds counter frames from `first` on: exactly `frames` of them,
    // or at least that many from a pair whose reads deliver whole chunks.
    ::testing::AssertionResult holdsCounterAt(const pcmProvider& provider, int32_t first, int32_t frames) {
        const auto& slice = provider.result.slice;
        const bool lengthFits = Factory::kExactReads ? slice.endFrame == frames : slice.endFrame >= frames;
        if (slice.startFrame != 0 || !lengthFits || slice.sourcePosition != first) {
            return ::testing::AssertionFailure() << "slice " << slice.startFrame << ".." << slice.endFrame << " at "
                                                 << slice.sourcePosition;
        }
        const auto* data = reinterpret_cast<const int16_t*>(slice.buffers[0]);
        for (int32_t i = 0; i < slice.endFrame; ++i) {
            if (data[2 * i] != counterLeft(first + i) || data[2 * i + 1] != counterRight(first + i)) {
                return ::testing::AssertionFailure() << "frame " << i;
            }
        }
        return ::testing::AssertionSuccess();
    }

    static constexpr int32_t kFrames = 5 * static_cast<int32_t>(kRate);
    MemoryAudio* object = nullptr;
    std::unique_ptr<pcmProviderPair> pair;
};

using Factories = ::testing::Types<MemoryPairFactory, InlineThreadedPairFactory, WorkerThreadedPairFactory>;
TYPED_TEST_SUITE(PcmProviderContract, Factories);

TYPED_TEST(PcmProviderContract, TheOpenReportsTheSource) {
    EXPECT_EQ(this->pair->info.sampleRate, kRate);
    EXPECT_EQ(this->pair->info.durationFrames, this->kFrames);
    EXPECT_DOUBLE_EQ(this->pair->info.durationSeconds, 5.0);
    EXPECT_GT(this->pair->info.framesPerChunk, 0u);
}

TYPED_TEST(PcmProviderContract, ACommittedRequestGivesTheSourceFramesAtItsPosition) {
    pcmProvider& provider = *this->pair->readProvider;
    const int64_t idle = poolBytesInUse();
    ASSERT_TRUE(this->read(provider, 5000, 2048));
    ASSERT_EQ(provider.result.dataReady, 1);
    EXPECT_TRUE(this->holdsCounterAt(provider, 5000, 2048));
    const int32_t after = 5000 + provider.result.slice.endFrame;
    EXPECT_EQ(provider.result.positionFrames, after);
    provider.release();
    EXPECT_EQ(provider.result.slice.buffers[0], nullptr);
    EXPECT_EQ(poolBytesInUse(), idle);

    // Without a seek the next read goes on from there.
    ASSERT_TRUE(this->read(provider, INT_MAX, 100));
    EXPECT_TRUE(this->holdsCounterAt(provider, after, 100));
    provider.release();
    EXPECT_EQ(poolBytesInUse(), idle);
}

TYPED_TEST(PcmProviderContract, BothProvidersReadWithPositionsOfTheirOwn) {
    pcmProvider& readProvider = *this->pair->readProvider;
    pcmProvider& shadowProvider = *this->pair->shadowProvider;
    ASSERT_TRUE(this->read(readProvider, 0, 1000));
    const int32_t after = readProvider.result.slice.endFrame;
    ASSERT_TRUE(this->read(shadowProvider, 100000, 500));
    EXPECT_TRUE(this->holdsCounterAt(shadowProvider, 100000, 500));
    readProvider.release();
    shadowProvider.release();
    ASSERT_TRUE(this->read(readProvider, INT_MAX, 1000));
    EXPECT_TRUE(this->holdsCounterAt(readProvider, after, 1000));
    readProvider.release();
}

TYPED_TEST(PcmProviderContract, ACancelledClaimGivesNoResultAndTheNextClaimIsGranted) {
    pcmProvider& provider = *this->pair->readProvider;
    ASSERT_TRUE(waitFor([&] { return provider.request(); }));
    provider.cancel();
    // Nothing waits for this pause: it only gives a worker that wrongly served
    // the cancelled claim the time to show a result.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(provider.poll());
    EXPECT_TRUE(waitFor([&] { return provider.request(); }));
    provider.cancel();
}

TYPED_TEST(PcmProviderContract, ASeekWithoutFramesMovesThePositionOnly) {
    pcmProvider& provider = *this->pair->readProvider;
    const int64_t idle = poolBytesInUse();
    const int32_t before = provider.result.positionFrames;
    ASSERT_TRUE(this->read(provider, 3000, 0));
    EXPECT_EQ(provider.result.dataReady, 0);
    EXPECT_EQ(provider.result.positionFrames, TypeParam::kSeekReportsPosition ? 3000 : before);
    EXPECT_EQ(poolBytesInUse(), idle);
    provider.release();
    ASSERT_TRUE(this->read(provider, INT_MAX, 10));
    EXPECT_TRUE(this->holdsCounterAt(provider, 3000, 10));
    provider.release();
}

TYPED_TEST(PcmProviderContract, ACloseLetsGoOfTheSource) {
    pcmProvider& provider = *this->pair->readProvider;
    ASSERT_TRUE(this->read(provider, 0, 10));
    provider.release();
    this->pair->close();
    ASSERT_TRUE(waitFor([&] { return this->pair->pollOpen(); }));
    EXPECT_EQ(this->pair->info.errorCode, 0);
    EXPECT_EQ(this->pair->info.durationFrames, 0);
    // A read after the close is served and finds nothing to read.
    ASSERT_TRUE(waitFor([&] { return provider.request(); }));
    provider.readRequest.seekFrame = 0;
    provider.readRequest.frames = 10;
    provider.commit();
    ASSERT_TRUE(waitFor([&] { return provider.poll(); }));
    EXPECT_EQ(provider.result.dataReady, 0);
    EXPECT_EQ(provider.result.slice.buffers[0], nullptr);
    provider.release();
}

}  // namespace
