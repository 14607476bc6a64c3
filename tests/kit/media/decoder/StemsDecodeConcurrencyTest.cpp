// Five decoders of one four-stem file on five threads, as a stems player opens
// them (each thread opens, seeks and decodes its own stem), give the samples
// that each gives alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "tests/kit/media/MediaTestSupport.h"

using namespace Quarrytone;

namespace {

// Opens stem `k`, decodes 5,000 frames from a sample-exact seek, then goes back
// to the start and decodes everything.
std::vector<int16_t> decodeStem(const std::string& path, int32_t k) {
    FileDecoder decoder;
    if (decoder.open(path.c_str(), false, 0, 0, k, nullptr) != DecoderOk) return {};
    std::vector<int16_t> samples, out(2 * 4096 + 8192);
    if (!decoder.seekExact(12345)) return {};
    for (int32_t got = 0; got < 5000;) {
        const int32_t n = decoder.decode(out.data(), 1000);
        if (n <= 0) return {};
        samples.insert(samples.end(), out.begin(), out.begin() + 2 * n);
        got += n;
    }
    if (!decoder.seekExact(0)) return {};
    const std::vector<int16_t> rest = qt::test::decodeRest(decoder, 4096);
    samples.insert(samples.end(), rest.begin(), rest.end());
    if (decoder.stemsMetadata() == nullptr) return {};
    return samples;
}

}  // namespace

TEST(StemsDecodeConcurrency, FiveStemDecodersOnFiveThreads) {
    const auto path = qt::test::mediaFixture("stems.m4a");
    if (path.empty()) return;
    std::vector<std::vector<int16_t>> alone(5);
    for (int32_t k = 0; k < 5; ++k) {
        alone[k] = decodeStem(path, k);
        ASSERT_FALSE(alone[k].empty()) << k;
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<int16_t>> together(5);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int32_t k = 0; k < 5; ++k)
            threads.emplace_back([&, k] {
                ready.fetch_add(1);
                while (ready.load() < 5) std::this_thread::yield();
                together[k] = decodeStem(path, k);
            });
        for (auto& t : threads) t.join();
        for (int32_t k = 0; k < 5; ++k) EXPECT_EQ(together[k], alone[k]) << "stem " << k << ", round " << round;
    }
}
