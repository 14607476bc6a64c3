// One writer grows MemoryAudio objects while readers on two other threads follow
// them through their own cursors: raw PCM through RawPcmReader, then a WAV
// file's bytes through the decoder's memory source. Both readers must get
// exactly what was written (ThreadSanitizer runs this suite).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/foundation/Platform.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/RawPcmReader.h"
#include "support/WaitFor.h"
#include "tests/kit/media/MediaTestSupport.h"

using namespace Quarrytone;

namespace {

// Makes `frames` stereo frames of 16-bit noise: the low 16 bits of each draw from an `mt19937`
// seeded with `seed`. The same seed always gives the same samples, so the expected output can be
// rebuilt and compared sample for sample.
std::vector<int16_t> noiseFrames(int32_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (auto& s : pcm) s = int16_t(rng());
    return pcm;
}

// Appends `bytes` to `object` in blocks of random sizes (some empty), with short
// pauses, setting the size now and then when `sizeEvery` > 0; marks the object
// complete last (after which the writer must not touch it: its readers may free
// it).
void writeInBlocks(MemoryAudio* object, const uint8_t* bytes, size_t count, size_t unit, uint32_t seed,
                   int sizeEvery) {
    std::mt19937 rng(seed);
    size_t at = 0;
    int blocks = 0;
    while (at < count) {
        // About one block in seven carries no units. The others carry 1 to 3000 units. The second
        // draw happens only for a non-empty block, so the sequence of sizes depends on the seed
        // alone.
        const size_t units = rng() % 7 == 0 ? 0 : 1 + rng() % 3000;
        // This clamps the last block to the bytes that remain. The tests pass counts that are
        // whole multiples of `unit`, so `take / unit` loses nothing.
        const size_t take = std::min(units * unit, count - at);
        // An empty block still gets a 1-byte allocation, because `append` with a null data pointer
        // is refused. The block is not freed here; freeing it is left to the object's last holder.
        void* block = std::malloc(take > 0 ? take : 1);
        if (take > 0) std::memcpy(block, bytes + at, take);
        MemoryAudio::append(object, block, take / unit);
        at += take;
        // The size is set in units written so far, never beyond them. For example, with
        // `sizeEvery` 5, after the fifth block holding 6000 frames in all, the size becomes 6000.
        if (sizeEvery > 0 && ++blocks % sizeEvery == 0) MemoryAudio::setSize(object, int64_t(at / unit));
        // The pauses, drawn for about a quarter of the blocks, let the readers catch up and see
        // the object between appends, not only once it is complete.
        if (rng() % 4 == 0) sleepMs(1);
    }
    MemoryAudio::markComplete(object);
}

// Starts `readers` and lets the writer go once both have opened.
template <typename Reader, typename Writer>
void runTogether(Reader reader, Writer writer) {
    // Each reader adds one after its open attempt, whether or not the attempt succeeded. Without
    // that, a failed open would leave the wait below spinning forever.
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    // `i` is copied into each thread so that each reader knows its own slot. Everything else is
    // shared by reference, and it outlives the threads because both joins come before the return.
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { reader(i, opened); });
    while (opened.load() < 2) std::this_thread::yield();
    // The writer starts only after both readers have opened. The object therefore already has both
    // holders before its first block arrives, and neither reader can miss the start.
    std::thread writing(writer);
    writing.join();
    for (auto& t : threads) t.join();
}

}  // namespace

TEST(MemoryAudioConcurrency, TwoRawPcmReadersFollowAGrowingObject) {
    const std::vector<int16_t> pcm = noiseFrames(200000, 1);
    // Count 0: the readers hold it, the last to close frees it.
    MemoryAudio* object = MemoryAudio::create(0, 44100, 0, false);
    const std::string url = qt::test::memoryUrl(MemoryAudio::rawPcmPrefix, object);
    std::vector<int16_t> outputs[2];
    // A reader that failed to open, or that ran out its hang guard, leaves its flag false, and the
    // check below reports it.
    bool ended[2] = {false, false};

    runTogether(
        [&](int i, std::atomic<int>& opened) {
            RawPcmReader reader;
            const bool ok = reader.open(url.c_str());
            opened.fetch_add(1);
            if (!ok) return;
            // The buffer holds 3001 frames, one more than the largest request of 3000, so any
            // request fits.
            std::vector<int16_t> buffer(size_t(3001) * 2);
            std::mt19937 rng(10 + i);
            for (const qt::test::HangGuard guard; !guard.expired();) {
                // Request sizes vary from 1 to 3000 frames, seeded 10 and 11 per reader. This
                // makes the readers cut the stream at different points than the writer's blocks.
                const int32_t n = reader.decode(buffer.data(), 1 + int32_t(rng() % 3000));
                if (n > 0) {
                    outputs[i].insert(outputs[i].end(), buffer.begin(), buffer.begin() + size_t(n) * 2);
                } else if (n == -1) {
                    std::this_thread::yield();
                } else {
                    // Only 0 counts as a clean end. Any other negative answer stops the loop with
                    // `ended` still false.
                    ended[i] = (n == 0);
                    break;
                }
            }
        },
        [&] {
            // The byte count is twice the sample count, since each sample is 2 bytes. One unit is
            // 4 bytes, one stereo 16-bit frame. The writer sets the size every 5 blocks.
            writeInBlocks(object, reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2, 4, 7, 5);
        });

    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ended[i]) << "reader " << i;
        EXPECT_EQ(outputs[i].size(), pcm.size()) << "reader " << i;
        EXPECT_TRUE(outputs[i] == pcm) << "reader " << i;
    }
    // The object was created with count 0, so the second reader to close frees it.
    EXPECT_FALSE(MemoryAudio::isLive(object));
}

TEST(MemoryAudioConcurrency, TwoDecodersFollowAWavFileArrivingInBlocks) {
    const std::vector<int16_t> pcm = noiseFrames(150000, 2);
    const std::vector<uint8_t> wav = qt::test::wavBytes(pcm, 2, 48000);
    // The arguments are count 0, rate 0 and a declared size of the WAV's byte length. For an
    // encoded file, the size is in bytes, not frames.
    MemoryAudio* object = MemoryAudio::create(0, 0, int64_t(wav.size()), false);
    const std::string url = qt::test::memoryUrl(MemoryAudio::audioFilePrefix, object);
    std::vector<int16_t> outputs[2];
    // -99 is not a decoder status. It stays in place only if a thread never stored the result of
    // its open.
    int32_t opens[2] = {-99, -99};
    bool ended[2] = {false, false};

    runTogether(
        [&](int i, std::atomic<int>& opened) {
            FileDecoder decoder;
            const qt::test::HangGuard guard;
            int32_t status = decoder.open(url.c_str(), false, 0, 0, 0, nullptr);
            // The count rises after the first open attempt, so the writer starts while both
            // decoders may still be answering `DecoderBuffering`. Their retries below then run
            // while the header arrives.
            opened.fetch_add(1);
            while (status == DecoderBuffering && !guard.expired()) {
                sleepMs(1);
                status = decoder.open(url.c_str(), false, 0, 0, 0, nullptr);
            }
            opens[i] = status;
            if (status != DecoderOk) return;
            // The buffer is `framesPerChunk()` frames larger than the 4096 frames requested per
            // call.
            const int32_t chunk = int32_t(decoder.framesPerChunk()) + 4096;
            std::vector<int16_t> buffer(size_t(chunk) * 2);
            while (!guard.expired()) {
                const int32_t n = decoder.decode(buffer.data(), 4096);
                if (n > 0) {
                    outputs[i].insert(outputs[i].end(), buffer.begin(), buffer.begin() + size_t(n) * 2);
                } else if (n == -1) {
                    // -1 means the decoder needs bytes that have not arrived yet.
                    sleepMs(1);
                } else {
                    ended[i] = (n == 0);
                    break;
                }
            }
        },
        [&] { writeInBlocks(object, wav.data(), wav.size(), 1, 8, 0); });

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(opens[i], DecoderOk) << "decoder " << i;
        EXPECT_TRUE(ended[i]) << "decoder " << i;
        EXPECT_EQ(outputs[i].size(), pcm.size()) << "decoder " << i;
        EXPECT_TRUE(outputs[i] == pcm) << "decoder " << i;
    }
    EXPECT_FALSE(MemoryAudio::isLive(object));
}
