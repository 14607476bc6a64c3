// MP3 decoders on several threads at once (as a player's providers run them):
// the library is set up once for the process, every decoder has its own state,
// and each thread gets the samples that one decoder alone gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "tests/kit/media/Mp3TestSupport.h"

namespace {

using namespace Quarrytone;

std::vector<int16_t> decodeWithSeeks(const std::string& path, int32_t seekTo) {
    FileDecoder decoder;
    if (decoder.open(path.c_str(), false, 0, 0, 0, nullptr) != DecoderOk) return {};
    if (!decoder.seekExact(seekTo)) return {};
    return qt::test::decodeRest(decoder, 4096);
}

TEST(Mp3DecodeConcurrency, DecodersOnFourThreads) {
    const char* names[] = {"cbr.mp3", "vbr.mp3", "mono.mp3", "r48.mp3"};
    std::vector<std::string> paths;
    for (const char* name : names) {
        const auto path = qt::test::mediaFixture(name);
        if (path.empty()) return;
        paths.push_back(path.string());
    }
    std::vector<std::vector<int16_t>> alone;
    for (size_t i = 0; i < paths.size(); ++i) alone.push_back(decodeWithSeeks(paths[i], int32_t(i) * 5000));
    std::vector<std::vector<int16_t>> together(paths.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < paths.size(); ++i)
        threads.emplace_back([&, i] { together[i] = decodeWithSeeks(paths[i], int32_t(i) * 5000); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_FALSE(alone[i].empty()) << names[i];
        EXPECT_TRUE(together[i] == alone[i]) << names[i];
    }
}

}  // namespace
