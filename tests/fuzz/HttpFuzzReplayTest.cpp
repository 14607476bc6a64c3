// Replays the parser tables and deterministic variations of them through the
// HTTP fuzz harnesses, so that every build runs the oracles of
// fuzz/http_header_fuzz.cpp and fuzz/http_chunked_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz/HttpFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"
#include "tests/kit/media/network/HttpParseCases.h"

namespace {

using qt::fuzz::replay::replay;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The tables of the parser tests as header inputs: heads, redirects carrying
// each Location case, and each URL case on its own.
std::vector<Bytes> headerSeeds() {
    std::vector<Bytes> seeds;
    for (const auto& c : qt::test::http::headCases()) seeds.push_back(bytesOf(c.head));
    for (const auto& c : qt::test::http::redirectCases())
        seeds.push_back(bytesOf(std::string("HTTP/1.1 302 Found\r\nLocation: ") + c.location + "\r\n\r\n"));
    for (const auto& c : qt::test::http::splitCases()) seeds.push_back(bytesOf(c.url));
    return seeds;
}

// The chunked table: two bytes of limit (capped to the harness's range), a seed
// byte, the body.
std::vector<Bytes> chunkedSeeds() {
    std::vector<Bytes> seeds;
    uint8_t seed = 1;
    for (const auto& c : qt::test::http::chunkedCases()) {
        const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(c.limit, 4999));
        Bytes bytes = {uint8_t(limit), uint8_t(limit >> 8), seed++};
        bytes.insert(bytes.end(), c.input.begin(), c.input.end());
        seeds.push_back(bytes);
    }
    return seeds;
}

// Variation `index` of a seed list: bytes flipped, cut, doubled or replaced by
// the separators the parsers care about.
Bytes mutated(const std::vector<Bytes>& seeds, uint32_t index, size_t keepPrefix) {
    std::mt19937 rng(index * 2654435761u + 7u);
    Bytes bytes = seeds[index % seeds.size()];
    static const char* pieces[] = {"\r\n", "\n", ":", " ", ";", ",", "0", "f", "\r\n\r\n", "chunked", "//", "../",
                                   "?", "#", "%", "Content-Length: ", "Transfer-Encoding: ", "Location: "};
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && bytes.size() > keepPrefix; ++e) {
        const size_t at = keepPrefix + rng() % (bytes.size() - keepPrefix);
        switch (rng() % 5) {
            case 0: bytes[at] = uint8_t(rng()); break;
            case 1: bytes.resize(at); break;
            case 2: bytes.insert(bytes.begin() + long(at), bytes.begin() + long(at), bytes.end()); break;
            default: {
                const std::string piece = pieces[rng() % std::size(pieces)];
                bytes.insert(bytes.begin() + long(at), piece.begin(), piece.end());
                break;
            }
        }
    }
    if (bytes.size() > qt::fuzz::kHttpHeaderFuzzMax) bytes.resize(qt::fuzz::kHttpHeaderFuzzMax);
    return bytes;
}

qt::fuzz::FuzzOutcome header(const Bytes& bytes) { return qt::fuzz::runHttpHeaderFuzz(bytes.data(), bytes.size()); }
qt::fuzz::FuzzOutcome chunked(const Bytes& bytes) { return qt::fuzz::runHttpChunkedFuzz(bytes.data(), bytes.size()); }

}  // namespace

TEST(HttpFuzzReplay, HeaderTables) {
    const std::vector<Bytes> seeds = headerSeeds();
    replay(uint32_t(seeds.size()), [&](uint32_t i) { return seeds[i]; }, header);
}

TEST(HttpFuzzReplay, HeaderVariations) {
    const std::vector<Bytes> seeds = headerSeeds();
    replay(3000, [&](uint32_t i) { return mutated(seeds, i, 0); }, header);
}

TEST(HttpFuzzReplay, ChunkedTables) {
    const std::vector<Bytes> seeds = chunkedSeeds();
    replay(uint32_t(seeds.size()), [&](uint32_t i) { return seeds[i]; }, chunked);
}

TEST(HttpFuzzReplay, ChunkedVariations) {
    const std::vector<Bytes> seeds = chunkedSeeds();
    replay(3000, [&](uint32_t i) { return mutated(seeds, i, 3); }, chunked);
}

// Inputs the fuzzers found, minimized.
TEST(HttpFuzzReplay, Findings) {
    const std::vector<std::string> headers = {
        // A Content-Length with 49 leading zeros is 551326150.
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(49, '0') + "551326150\n94\r\n\r\n",
    };
    for (const std::string& input : headers) {
        const auto outcome = header(bytesOf(input));
        EXPECT_TRUE(outcome.ok) << outcome.failure;
    }
}

TEST(HttpFuzzReplay, RandomBytes) {
    replay(500, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 1, 91, 600); }, header, "RandomHeader");
    replay(500, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 1, 92, 600); }, chunked, "RandomChunked");
}
