// AdvancedAudioPlayer::isReading against the reader threads: a render loop that
// runs as fast as it can, but renders only while no read is in hand, plays a
// file exactly as a direct decode gives it, however the threads are scheduled.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/player/PlayerTestSupport.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace qt::test;

class PlayerReadingConcurrency : public PlayerTest {};

// A 48 kHz 16-bit stereo WAV of counter frames [0, frames).
fs::path writeCounterWav(const fs::path& path, int32_t frames) {
    std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
    for (int32_t n = 0; n < frames; ++n) {
        samples[2 * static_cast<size_t>(n)] = counterLeft(n);
        samples[2 * static_cast<size_t>(n) + 1] = counterRight(n);
    }
    const std::vector<uint8_t> bytes = wavBytes(samples, 2, kRate);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Unpaced, blocks of several sizes: from the first block that holds audio,
// after the 64-frame fade-in, every output frame is the next counter frame up
// to the last one's fade-out, with no gap; then the player stops at the end of the track.
TEST_F(PlayerReadingConcurrency, RenderingOnlyWhenNoReadIsInHandPlaysEveryFrameInOrder) {
    constexpr int32_t kFrames = 5 * 48000 + 123;
    const fs::path path = writeCounterWav(scratchDir() / "counter.wav", kFrames);
    for (uint32_t block : {64u, 512u, 4096u}) {
        SCOPED_TRACE(block);
        auto player = makePlayer();
        player->open(path.c_str());
        player->play();
        std::vector<int64_t> frames;
        bool ended = false;
        // The track lasts kFrames / block blocks; the bound only ends a run that
        // never reaches the end.
        for (int64_t calls = 0; !ended && calls < 4 * (kFrames / block + 100); ++calls) {
            ASSERT_TRUE(waitUntil([&] { return !player->isReading(); }));
            const Block out = render(*player, block);
            // Playback starts on a block boundary, at frame 0.
            if (out.wrote || !frames.empty()) {
                for (size_t i = 0; i < block; ++i) frames.push_back(out.wrote ? out.frame(i) : 0);
            }
            ended = player->takeEndOfFile();
        }
        ASSERT_TRUE(ended);
        // The fades scale the first and the last 64 frames; between them the
        // frames count up.
        ASSERT_GE(frames.size(), static_cast<size_t>(kFrames));
        for (size_t i = 64; i < static_cast<size_t>(kFrames) - 64; ++i) ASSERT_EQ(frames[i], static_cast<int64_t>(i)) << i;
        EXPECT_FALSE(player->isReading());
    }
}

}  // namespace
