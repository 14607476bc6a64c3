// The transport stream demux: byte for byte against ffmpeg's stream copy of
// ffmpeg's own segments, and the hostile packet table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/media/hls/HlsTransportStream.h"
#include "tests/kit/media/hls/HlsTestSupport.h"
#include "tests/kit/media/hls/HlsTransportCases.h"

namespace {

using namespace Quarrytone;
using namespace qt::test::hls;

bool collect(void* context, const uint8_t* data, size_t size) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

Bytes demux(const Bytes& input, bool* mpegAudio) {
    Bytes out;
    const int64_t written = hlsDemuxTransportStream(input.data(), input.size(), collect, &out, mpegAudio);
    EXPECT_EQ(written, int64_t(out.size()));
    return out;
}

// The file form through real files, as the downloader runs it.
Bytes demuxFile(const fs::path& input, const fs::path& output, bool* mpegAudio) {
    std::FILE* in = std::fopen(input.c_str(), "rb");
    std::FILE* out = std::fopen(output.c_str(), "wb");
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    if (in == nullptr || out == nullptr) return {};
    const int64_t written = hlsDemuxTransportStream(in, out, mpegAudio);
    std::fclose(in);
    std::fclose(out);
    const Bytes bytes = readFileBytes(output);
    EXPECT_EQ(written, int64_t(bytes.size()));
    return bytes;
}

struct PeerCase {
    const char* fixture;
    const char* format;  // ffmpeg's output format for the elementary stream
    bool mpegAudio;
};

// Every segment of an AAC and an MP3 playlist: the elementary stream equals
// ffmpeg's stream copy byte for byte.
TEST(HlsTransportStream, EqualsFfmpegStreamCopy) {
    if (!qt::test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const PeerCase cases[] = {
        {"hls_aac44", "-f adts", false},
        {"hls_aac48", "-f adts", false},
        {"hls_mp3", "-f mp3 -write_xing 0 -id3v2_version 0", true},
    };
    const fs::path scratch = testDir();
    for (const PeerCase& c : cases) {
        const fs::path dir = hlsFixture(c.fixture);
        if (dir.empty()) return;
        const auto segments = fixtureFiles(dir, "a_", ".ts");
        ASSERT_EQ(segments.size(), 4u) << c.fixture;
        for (const fs::path& segment : segments) {
            SCOPED_TRACE(segment.string());
            const fs::path reference = scratch / (segment.stem().string() + "-" + c.fixture + ".es");
            ASSERT_EQ(qt::test::runCommand("ffmpeg -nostdin -v error -y -i '" + segment.string() + "' -c copy " +
                                           c.format + " '" + reference.string() + "'"),
                      0);
            const Bytes expected = readFileBytes(reference);
            ASSERT_GT(expected.size(), 1000u);
            bool mpegAudio = !c.mpegAudio;
            EXPECT_TRUE(demux(readFileBytes(segment), &mpegAudio) == expected);
            EXPECT_EQ(mpegAudio, c.mpegAudio);
            mpegAudio = !c.mpegAudio;
            EXPECT_TRUE(demuxFile(segment, scratch / "ours.es", &mpegAudio) == expected);
            EXPECT_EQ(mpegAudio, c.mpegAudio);
        }
    }
}

// Crafted packets: each gives exactly the payload bytes that belong to the
// stream, and never more output than input.
TEST(HlsTransportStream, HostilePackets) {
    for (const TransportCase& c : transportCases()) {
        SCOPED_TRACE(c.name);
        bool mpegAudio = !c.mpegAudio;
        const Bytes out = demux(c.input, &mpegAudio);
        EXPECT_LE(out.size(), c.input.size());
        EXPECT_TRUE(out == c.expected) << out.size() << " bytes, expected " << c.expected.size();
        if (!c.expected.empty()) {
            EXPECT_EQ(mpegAudio, c.mpegAudio);
        }
        // Fed packet by packet, the demux keeps its state between calls.
        Bytes pieces;
        HlsTransportStreamDemuxer demuxer(collect, &pieces);
        for (size_t at = 0; at < c.input.size(); at += kTransportPacketBytes)
            demuxer.feed(c.input.data() + at, std::min(kTransportPacketBytes, c.input.size() - at));
        EXPECT_TRUE(pieces == c.expected);
    }
}

// A sink that fails stops the demux with -1.
TEST(HlsTransportStream, AFailingSinkStopsTheDemux) {
    const Bytes input = transportCases()[0].input;
    int calls = 0;
    const int64_t written = hlsDemuxTransportStream(
        input.data(), input.size(),
        [](void* context, const uint8_t*, size_t) {
            ++*static_cast<int*>(context);
            return false;
        },
        &calls, nullptr);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(calls, 1);
}

}  // namespace
