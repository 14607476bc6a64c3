// A source that is still arriving (an encoded file in memory that a writer
// thread keeps appending to, as a download grows) against a render loop that
// renders only while no read is in hand: a read the engine needs for its next
// steps waits in its thread for the bytes, so every frame plays in order and
// nothing starves, however late each piece comes and however the threads are
// scheduled.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace qt::test;

class PlayerWaitingReadConcurrency : public PlayerTest {};

TEST_F(PlayerWaitingReadConcurrency, ASourceStillArrivingPlaysWholeWhenRenderingWaitsForReads) {
    constexpr int32_t kFrames = 3 * 48000 + 77;
    std::vector<int16_t> samples(2 * static_cast<size_t>(kFrames));
    for (int32_t n = 0; n < kFrames; ++n) {
        samples[2 * static_cast<size_t>(n)] = counterLeft(n);
        samples[2 * static_cast<size_t>(n) + 1] = counterRight(n);
    }
    const std::vector<uint8_t> bytes = wavBytes(samples, 2, kRate);
    for (uint32_t block : {512u, 4096u}) {
        SCOPED_TRACE(block);
        MemoryAudio* object = MemoryAudio::create(1, 0, static_cast<int64_t>(bytes.size()), false);
        constexpr size_t kFirst = 65536;  // the header and the first frames
        appendCopy(object, bytes.data(), kFirst, kFirst);
        auto player = makePlayer();
        player->open(memoryUrl(MemoryAudio::audioFilePrefix, object).c_str());
        player->play();

        // The writer adds a piece whenever the player has a read in hand, as a
        // download grows while the player reads it.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (size_t at = kFirst; at < bytes.size() && !stop.load();) {
                if (!waitUntil([&] { return player->isReading() || stop.load(); })) break;
                const size_t n = std::min<size_t>(16384, bytes.size() - at);
                appendCopy(object, bytes.data() + at, n, n);
                at += n;
            }
            MemoryAudio::markComplete(object);
        });

        std::vector<int64_t> frames;
        bool ended = false;
        for (int64_t calls = 0; !ended && calls < 40 * (kFrames / block + 100); ++calls) {
            if (!waitUntil([&] { return !player->isReading(); })) {
                ADD_FAILURE() << "a read never finished";
                break;
            }
            const Block out = render(*player, block);
            if (out.wrote || !frames.empty()) {
                for (size_t i = 0; i < block; ++i) frames.push_back(out.wrote ? out.frame(i) : 0);
            }
            EXPECT_FALSE(player->isStarving());
            ended = player->takeEndOfFile();
        }
        stop.store(true);
        writer.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(player->starvedMs(), 0.0);
        EXPECT_EQ(player->failureCode(), 0);
        // The fades scale the first and the last 64 frames; between them the
        // frames count up.
        ASSERT_GE(frames.size(), static_cast<size_t>(kFrames));
        for (size_t i = 64; i < static_cast<size_t>(kFrames) - 64; ++i) ASSERT_EQ(frames[i], static_cast<int64_t>(i)) << i;
        player.reset();
        dropObject(object);
    }
}

}  // namespace
