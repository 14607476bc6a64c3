// Replays the playlist tables, the hostile transport stream table, ffmpeg's
// segments and deterministic variations of them through the HLS fuzz
// harnesses, so that every build runs the oracles of fuzz/hls_playlist_fuzz.cpp
// and fuzz/ts_demux_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz/HlsFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"
#include "tests/kit/media/hls/HlsPlaylistCases.h"
#include "tests/kit/media/hls/HlsTestSupport.h"
#include "tests/kit/media/hls/HlsTransportCases.h"

namespace {

using qt::fuzz::replay::replay;
using Bytes = std::vector<uint8_t>;
namespace hls = qt::test::hls;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A playlist input: the held playlist, then its reload, as two halves.
Bytes pair(const std::string& held, const std::string& reload) {
    // With a held text of 10 bytes and a reload of 14, a gets 4 newlines, the input is 28 bytes
    // and its middle falls at byte 14, exactly where the reload starts.
    std::string a = held, b = reload;
    // The harness cuts at the middle: pad the shorter half with blank lines.
    while (a.size() < b.size()) a += "\n";
    while (b.size() < a.size()) b += "\n";
    return bytesOf(a + b);
}

// Each parse case is paired with itself, so the reload is unchanged, then come pairs where held
// and reload differ. The last pair passes 9223372036854775805, two below the largest signed 64-bit
// value, to window.
std::vector<Bytes> playlistSeeds() {
    std::vector<Bytes> seeds;
    for (const auto& c : hls::parseCases()) seeds.push_back(pair(c.text, c.text));
    seeds.push_back(pair(hls::scoredMaster(), hls::renditionsMaster()));
    seeds.push_back(pair(hls::window(0, 10, 6), hls::window(2, 10, 6)));
    seeds.push_back(pair(hls::window(100, 5, 2), hls::window(0, 3, 2)));
    seeds.push_back(pair(hls::window(0, 3, 1), hls::window(10, 2, 1, true)));
    seeds.push_back(pair(hls::window(7, 4, 4, true), hls::window(9223372036854775805, 4, 1)));
    return seeds;
}

// Transport cases go in as their raw input bytes, with no pairing or padding.
std::vector<Bytes> transportSeeds() {
    std::vector<Bytes> seeds;
    for (const auto& c : hls::transportCases()) seeds.push_back(c.input);
    return seeds;
}

// Variation `index` of a seed list: bytes flipped, cut, doubled or replaced by
// pieces the parsers care about.
Bytes mutated(const std::vector<Bytes>& seeds, uint32_t index, const std::vector<std::string>& pieces, size_t cap) {
    // The seed depends only on index, so variation i is the same bytes on every run and a failing
    // index can be replayed alone.
    std::mt19937 rng(index * 2654435761u + 11u);
    // Indexes cycle through the seeds, so seeds must not be empty (the modulo would divide by
    // zero).
    Bytes bytes = seeds[index % seeds.size()];
    // One to four edits. The loop stops once the bytes are empty, because choosing a position
    // needs at least one byte.
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const size_t at = rng() % bytes.size();
        // Of the five outcomes, values 3 and 4 both fall to the default, so inserting a piece is
        // twice as likely as overwriting, cutting or doubling.
        switch (rng() % 5) {
            case 0: bytes[at] = uint8_t(rng()); break;
            case 1: bytes.resize(at); break;
            case 2: bytes.insert(bytes.begin() + long(at), bytes.begin() + long(at), bytes.end()); break;
            default: {
                const std::string& piece = pieces[rng() % pieces.size()];
                bytes.insert(bytes.begin() + long(at), piece.begin(), piece.end());
                break;
            }
        }
    }
    // The cap is the harness's own maximum input size, passed by the caller, so doubling and
    // insertions cannot grow an input past what the harness takes.
    if (bytes.size() > cap) bytes.resize(cap);
    return bytes;
}

// Line breaks, separators, extreme numbers, tag prefixes, relative and absolute paths and URL
// schemes, inserted at random positions in playlist variations.
const std::vector<std::string> kPlaylistPieces = {
    "\n", "\r\n", "\\\n", ",", "\"", "@", "=", "#EXTINF:", "#EXTINF:1e308,", "#EXTINF:nan,", "#EXT-X-BYTERANGE:",
    "#EXT-X-BYTERANGE:99999999999999999999@", "#EXT-X-MEDIA-SEQUENCE:", "9223372036854775807",
    "#EXT-X-KEY:METHOD=AES-128,URI=\"", "#EXT-X-STREAM-INF:BANDWIDTH=", "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"",
    "#EXT-X-ENDLIST\n", "#EXT-X-PLAYLIST-TYPE:EVENT\n", "../", "//", "/./", "file:///etc/passwd", "hls://",
    "memory://", "?q=/a", "#", "%2e%2e/"};

// Each piece is built with an explicit length, so embedded zero bytes are kept rather than ending
// the string.
const std::vector<std::string> kTransportPieces = {
    std::string("\x47\x40\x00\x10", 4), std::string("\x47\x41\x00\x30\xb7", 5), std::string("\x00\x00\x01\xc0", 4),
    std::string("\x00\x00\x01\xc0\x00\x00\x80\x00\xc8", 9), std::string("\x02\xb3\xff", 3), std::string(188, '\xff'),
    std::string("\x47", 1)};

// These adapters let replay call each harness with a byte vector and get its outcome.
qt::fuzz::FuzzOutcome playlist(const Bytes& bytes) { return qt::fuzz::runHlsPlaylistFuzz(bytes.data(), bytes.size()); }
qt::fuzz::FuzzOutcome transport(const Bytes& bytes) { return qt::fuzz::runTsDemuxFuzz(bytes.data(), bytes.size()); }

}  // namespace

// Each seed is replayed once, unchanged.
TEST(HlsFuzzReplay, PlaylistTables) {
    const std::vector<Bytes> seeds = playlistSeeds();
    replay(uint32_t(seeds.size()), [&](uint32_t i) { return seeds[i]; }, playlist);
}

TEST(HlsFuzzReplay, PlaylistVariations) {
    const std::vector<Bytes> seeds = playlistSeeds();
    replay(
        3000, [&](uint32_t i) { return mutated(seeds, i, kPlaylistPieces, qt::fuzz::kHlsPlaylistFuzzMax); },
        playlist);
}

TEST(HlsFuzzReplay, TransportTables) {
    const std::vector<Bytes> seeds = transportSeeds();
    replay(uint32_t(seeds.size()), [&](uint32_t i) { return seeds[i]; }, transport);
}

TEST(HlsFuzzReplay, TransportVariations) {
    const std::vector<Bytes> seeds = transportSeeds();
    replay(
        2000, [&](uint32_t i) { return mutated(seeds, i, kTransportPieces, qt::fuzz::kTsDemuxFuzzMax); },
        transport);
}

// ffmpeg's own segments (AAC and MP3), whole and varied.
TEST(HlsFuzzReplay, FfmpegSegments) {
    // Segments from each fixture directory are read whole, in the order fixtureFiles returns them.
    std::vector<Bytes> seeds;
    for (const char* fixture : {"hls_aac44", "hls_mp3"}) {
        const auto dir = hls::hlsFixture(fixture);
        // When a fixture is absent (an empty path), the test returns and passes without replaying
        // anything.
        if (dir.empty()) return;
        for (const auto& segment : hls::fixtureFiles(dir, "a_", ".ts")) seeds.push_back(hls::readFileBytes(segment));
    }
    // Raw segments as ffmpeg's segment muxer cuts them (MP3 behind an ID3 tag
    // and an information frame, ADTS), and low-rate AAC in TS.
    const auto raw = hls::hlsFixture("hls_raw");
    const auto low = hls::hlsFixture("hls_low");
    // Even when the AAC and MP3 segments were already read, a missing raw or low fixture ends the
    // test before any segment is replayed.
    if (raw.empty() || low.empty()) return;
    for (const char* sub : {"mp3_44", "mp3_48", "adts_44"})
        for (const auto& segment : hls::fixtureFiles(raw / sub, "s_", "")) seeds.push_back(hls::readFileBytes(segment));
    for (const auto& segment : hls::fixtureFiles(low / "r8000_full", "s_", ".ts"))
        seeds.push_back(hls::readFileBytes(segment));
    // Every segment is replayed whole first, then 200 variations cycle through the same seed list.
    replay(uint32_t(seeds.size()), [&](uint32_t i) { return seeds[i]; }, transport, "FfmpegSegments");
    replay(
        200, [&](uint32_t i) { return mutated(seeds, i, kTransportPieces, qt::fuzz::kTsDemuxFuzzMax); }, transport,
        "FfmpegSegmentVariations");
}

// Inputs the fuzzers found, minimized.
TEST(HlsFuzzReplay, Findings) {
    // No playlist findings are listed yet, so this loop runs no input. New minimized inputs go in
    // this list as strings.
    const std::vector<std::string> playlists = {};
    for (const std::string& input : playlists) {
        const auto outcome = playlist(bytesOf(input));
        EXPECT_TRUE(outcome.ok) << outcome.failure;
    }
}

TEST(HlsFuzzReplay, RandomBytes) {
    // 500 random inputs for each harness, each replay run under its own label.
    replay(500, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 1, 171, 2000); }, playlist, "RandomPlaylist");
    replay(500, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 1, 172, 4000); }, transport,
           "RandomTransport");
}
