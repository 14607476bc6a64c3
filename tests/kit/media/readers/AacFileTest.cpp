// The AAC reader on built MP4 and ADTS files and the stand-in frame decoder
// (frame k of a track decodes to left samples k + 1): frame tables, track
// choice, rates, the stream's silent start, seeks with their pre-roll, failures,
// metadata-only opens and sources still arriving.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "kit/media/readers/aacFile.h"
#include "tests/kit/media/AacTestSupport.h"

using namespace Quarrytone;
using qt::fuzz::FakeFlowScript;
using qt::test::AacOpen;
using qt::test::FakeByteSource;
using qt::test::Mp4Layout;
using qt::test::Mp4TrackLayout;
using qt::test::fakeAacFile;
using qt::test::mp4File;
using qt::test::openAac;

namespace {

// The frame number a stand-in output frame came from (-1 for silence).
int32_t numberAt(const std::vector<int16_t>& samples, size_t frame) { return samples[2 * frame] - 1; }

Mp4TrackLayout trackOf(uint32_t frames, uint32_t perChunk, uint32_t firstNumber = 0, const char* format = "mp4a") {
    Mp4TrackLayout t;
    t.frames = frames;
    t.perChunk = perChunk;
    t.firstNumber = firstNumber;
    t.format = format;
    return t;
}

// A stream of 40 frames numbered 0 to 39: ADTS, or an MP4 in chunks of 10.
std::vector<uint8_t> fortyFrames(bool adts) {
    Mp4Layout layout;
    layout.tracks = {trackOf(40, 10)};
    return adts ? qt::test::adtsFrames(40) : mp4File(layout);
}

}  // namespace

TEST(AacFile, ChunkTablesGiveEachChunksFrames) {
    // 2,000 samples, one "stsc" entry (chunk 1 on: 100 per chunk), 20 chunk
    // offsets with gaps between the chunks: 100 offsets from each chunk's start.
    Mp4Layout layout;
    layout.tracks = {trackOf(2000, 100)};
    layout.tracks[0].frameBytes = 40;
    layout.chunkGap = 333;
    const std::vector<uint8_t> bytes = mp4File(layout);
    FakeFlowScript script;
    auto file = fakeAacFile(script);
    FakeByteSource source(bytes);
    const AacOpen r = openAac(*file, source);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(file->trackLayout, 0);
    EXPECT_EQ(r.duration, 2000 * 1024);
    EXPECT_EQ(r.chunk, 1024);
    EXPECT_EQ(r.rate, 44100);
    ASSERT_EQ(aacFileTestAccess::frameCount(*file), 2000u);
    const uint32_t mediaStart = 8 + 24;  // after "ftyp" and the "mdat" header
    for (uint32_t chunk = 0; chunk < 20; ++chunk)
        for (uint32_t i = 0; i < 100; ++i) {
            const uint32_t index = chunk * 100 + i;
            ASSERT_EQ(aacFileTestAccess::frameOffset(*file, index), mediaStart + chunk * (100 * 40 + 333) + i * 40)
                << index;
            ASSERT_EQ(aacFileTestAccess::frameSize(*file, index), 40) << index;
        }
    // The last frame's end is where a tag would be looked for.
    EXPECT_EQ(r.tagOffset, int32_t(mediaStart + 19 * (100 * 40 + 333) + 100 * 40));
}

TEST(AacFile, RatesFromTheMovieHeaderTheSampleEntryAndSbr) {
    const struct {
        const char* what;
        uint32_t timescale;
        uint8_t version;
        uint32_t entryRate;
        bool sbr;
        int32_t rate, frameLength;
        uint32_t mediaTimescale = 0;  // the track's "mdhd"; 0: none
        bool earlierRule = false;     // an entry rate of 0 is index 0 whatever the track says
        uint8_t mediaVersion = 0;     // the "mdhd" version (1: 64-bit times)
    } cases[] = {
        {"time scale 44,100: taken without the sample entry", 44100, 0, 48000, false, 44100, 1024},
        {"time scale 600: the sample entry's rate", 600, 0, 48000, false, 48000, 1024},
        {"version-1 header: its time scale, not the modification time", 600, 1, 32000, false, 32000, 1024},
        {"version-1 header with a rate as time scale", 22050, 1, 48000, false, 22050, 1024},
        {"SBR: 24,000 Hz doubles, 2,048 frames each", 1000, 0, 24000, true, 48000, 2048},
        // The 16.16 entry holds no rate above 65,535 Hz: writers put 0 there.
        {"entry rate 0: the track's time scale 88,200", 1000, 0, 0, false, 88200, 1024, 88200},
        {"entry rate 0: the track's time scale 96,000", 1000, 0, 0, false, 96000, 1024, 96000},
        {"entry rate 0 under the earlier rule: index 0, 96,000", 1000, 0, 0, false, 96000, 1024, 88200, true},
        {"entry rate 0 without a media header: index 0", 1000, 0, 0, false, 96000, 1024},
        {"entry rate 0, time scale 1,000 (not a rate): index 0", 1000, 0, 0, false, 96000, 1024, 1000},
        {"entry rate 0, time scale 176,400 (not an MPEG-4 rate): index 0", 1000, 0, 0, false, 96000, 1024, 176400},
        {"entry rate 0, time scale 7 is no index", 1000, 0, 0, false, 96000, 1024, 7},
        {"entry rate 44,100 over a time scale of 88,200", 1000, 0, 44100, false, 44100, 1024, 88200},
        {"movie time scale 48,000 over an entry rate of 0", 48000, 0, 0, false, 48000, 1024, 88200},
        {"entry rate 0 with SBR: 88,200 doubles", 1000, 0, 0, true, 176400, 2048, 88200},
        {"version-1 media header: its time scale", 1000, 0, 0, false, 88200, 1024, 88200, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mp4Layout layout;
        layout.timescale = c.timescale;
        layout.mvhdVersion = c.version;
        layout.tracks = {trackOf(30, 10)};
        layout.tracks[0].rate = c.entryRate;
        layout.tracks[0].mediaTimescale = c.mediaTimescale;
        layout.tracks[0].mediaVersion = c.mediaVersion;
        FakeFlowScript script;
        if (c.sbr) script.sbrNumbers = {0};
        auto file = fakeAacFile(script);
        aacFileTestAccess::useEarlierRules(*file, {.entryRateZeroIsIndex = c.earlierRule});
        FakeByteSource source(mp4File(layout));
        const AacOpen r = openAac(*file, source);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.chunk, c.frameLength);
        EXPECT_EQ(r.duration, 30 * c.frameLength);
    }
    // The time scale is the track's own: a second track's does not count, and
    // the first sample entry sets the rate.
    {
        Mp4Layout layout;
        layout.tracks = {trackOf(30, 10), trackOf(20, 10, 100, "text")};
        layout.tracks[0].rate = 0;
        layout.tracks[0].mediaTimescale = 1000;
        layout.tracks[1].rate = 0;
        layout.tracks[1].mediaTimescale = 88200;
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(mp4File(layout));
        const AacOpen r = openAac(*file, source);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.rate, 96000);
    }
    // "stts" deltas decide whether a track is AAC-like; one that is not fails a
    // full open.
    for (const uint32_t delta : {1024u, 2048u, 1100u, 1800u, 512u, 4096u}) {
        Mp4Layout layout;
        layout.tracks = {trackOf(30, 10)};
        layout.tracks[0].delta = delta;
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(mp4File(layout));
        EXPECT_EQ(openAac(*file, source).ok, delta != 512 && delta != 4096) << delta;
    }
}

TEST(AacFile, TrackChoice) {
    // Video (no "mp4a" entry, 150 samples) before the audio (130 frames): the
    // audio track is read, and its own count is the duration.
    {
        Mp4Layout layout;
        layout.tracks = {trackOf(150, 25, 5000, "mp4v"), trackOf(130, 13, 0)};
        layout.tracks[0].delta = 1024;  // AAC-like timing on the video does not matter
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(mp4File(layout));
        const AacOpen r = openAac(*file, source);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(aacFileTestAccess::trackIndex(*file), 1);
        EXPECT_EQ(aacFileTestAccess::frameCount(*file), 130u);
        EXPECT_EQ(r.duration, 130 * 1024);
        int32_t position = 0;
        ASSERT_EQ(file->seek(0, false, &position), CodecDone);
        const std::vector<int16_t> all = qt::test::decodeAll(*file, 4096);
        ASSERT_EQ(all.size(), 2u * 130 * 1024);
        for (uint32_t k = 3; k < 130; ++k) ASSERT_EQ(numberAt(all, size_t(k) * 1024), int32_t(k)) << k;
    }
    // One track without "stsc": the contiguous run from the media data.
    {
        Mp4Layout layout;
        layout.tracks = {trackOf(40, 0)};
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(mp4File(layout));
        const AacOpen r = openAac(*file, source);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(file->trackLayout, 1);
        EXPECT_EQ(aacFileTestAccess::frameOffset(*file, 0), 32u);
        EXPECT_EQ(aacFileTestAccess::frameOffset(*file, 40), 32u + 40 * 32);
        EXPECT_EQ(r.tagOffset, int32_t(32 + 40 * 32));
    }
    // A constant sample size serves like a table.
    {
        Mp4Layout layout;
        layout.tracks = {trackOf(40, 8)};
        layout.tracks[0].constantSize = true;
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(mp4File(layout));
        ASSERT_TRUE(openAac(*file, source).ok);
        EXPECT_EQ(aacFileTestAccess::frameSize(*file, 39), 32);
    }
}

TEST(AacFile, AFrameSizeComesFromItsTableEvenAcrossLargeGaps) {
    // Between two audio chunks lies 1.5 MB of video. Each frame is read with its
    // own size, so no frame of the audio is lost at a chunk's end.
    Mp4Layout layout;
    layout.tracks = {trackOf(4, 2, 9000, "mp4v"), trackOf(12, 3, 0)};
    layout.tracks[0].frameBytes = 750000;
    FakeFlowScript script;
    auto file = fakeAacFile(script);
    FakeByteSource source(mp4File(layout));
    source.keepLog = false;
    ASSERT_TRUE(openAac(*file, source).ok);
    script.log.clear();
    int32_t position = 0;
    ASSERT_EQ(file->seek(0, false, &position), CodecDone);
    const std::vector<int16_t> all = qt::test::decodeAll(*file, 1024);
    ASSERT_EQ(all.size(), 2u * 12 * 1024);
    for (uint32_t k = 3; k < 12; ++k) EXPECT_EQ(numberAt(all, size_t(k) * 1024), int32_t(k)) << k;
    EXPECT_EQ(script.resets(), 1) << "only the restart at frame 0";
}

TEST(AacFile, AdtsStreamStartsSilentAndDecodesEveryFrame) {
    // 1,000 frames at 44.1 kHz: 1,024,000 frames. Frame 0 is silent (the
    // decoder's start); from frame 1 on every frame is the decoder's output,
    // at its own position. The earlier rule also silenced frame 1 and the first
    // 64 frames of frame 2, and differs nowhere else.
    const struct {
        const char* what;
        bool earlierRule;
        size_t silent;
    } cases[] = {{"frame 0 silent", false, 1024}, {"earlier rule: 2,112 frames silent", true, 2048 + 64}};
    std::vector<int16_t> outputs[2];
    for (size_t i = 0; i < 2; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        aacFileTestAccess::useEarlierRules(*file, {.head2112 = c.earlierRule});
        FakeByteSource source(qt::test::adtsFrames(1000));
        source.keepLog = false;
        const AacOpen r = openAac(*file, source);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.duration, 1024000);
        EXPECT_EQ(r.rate, 44100);
        EXPECT_EQ(file->trackLayout, 1);
        int32_t position = -1;
        ASSERT_EQ(file->seek(0, false, &position), CodecDone);
        EXPECT_EQ(position, 0);
        CodecResult last;
        const std::vector<int16_t> all = qt::test::decodeAll(*file, 4096, &last);
        EXPECT_EQ(last, CodecEndOfStream);
        ASSERT_EQ(all.size(), 2u * 1024000);
        for (size_t f = 0; f < c.silent; ++f) ASSERT_EQ(all[2 * f], 0) << f;
        EXPECT_EQ(numberAt(all, c.silent), int32_t(c.silent / 1024));
        for (uint32_t k = 3; k < 1000; ++k) ASSERT_EQ(numberAt(all, size_t(k) * 1024 + 5), int32_t(k));
        outputs[i] = all;
    }
    // Frames 1 and 2 whole, each at its place.
    for (size_t f = 1024; f < 3072; ++f) ASSERT_EQ(numberAt(outputs[0], f), int32_t(f / 1024)) << f;
    EXPECT_TRUE(std::equal(outputs[0].begin() + 2 * 2112, outputs[0].end(), outputs[1].begin() + 2 * 2112));
}

TEST(AacFile, ExactSeekDropsFramesAfterATwoFramePreRoll) {
    // Seek 5,000: frame 4 with 904 frames to drop; the decoder restarts two
    // frames early (2 and 3).
    FakeFlowScript script;
    auto file = fakeAacFile(script);
    FakeByteSource source(qt::test::adtsFrames(50));
    ASSERT_TRUE(openAac(*file, source).ok);
    int32_t position = 0;
    ASSERT_EQ(file->seek(5000, true, &position), CodecDone);
    EXPECT_EQ(position, 5000);
    EXPECT_EQ(aacFileTestAccess::currentFrame(*file), 4);
    EXPECT_EQ(aacFileTestAccess::skipFrames(*file), 904);
    EXPECT_TRUE(aacFileTestAccess::restartPending(*file));
    script.log.clear();
    std::vector<int16_t> out(2 * 4096 + 64);
    int32_t n = 4096;
    ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
    // 120 frames of frame 4, then frames 5 to 7 whole.
    EXPECT_EQ(n, 120 + 3 * 1024);
    EXPECT_EQ(numberAt(out, 0), 4);
    EXPECT_EQ(out[1], 904) << "the first frame delivered is frame 4's 904th";
    EXPECT_EQ(numberAt(out, 120), 5);
    EXPECT_EQ(numberAt(out, 120 + 3 * 1024 - 1), 7);
    ASSERT_FALSE(script.log.empty());
    EXPECT_EQ(script.log[0].number, -1) << "the restart resets first";
    EXPECT_EQ(script.decodedSinceReset(), (std::vector<int64_t>{2, 3, 4, 5, 6, 7}));
    // Not exact: the frame's start. The same frame again restarts nothing.
    ASSERT_EQ(file->seek(9000, false, &position), CodecDone);
    EXPECT_EQ(position, 8 * 1024);
    EXPECT_EQ(aacFileTestAccess::skipFrames(*file), 0);
    EXPECT_FALSE(aacFileTestAccess::restartPending(*file));
    // Frames 0 and 1 need no pre-roll.
    ASSERT_EQ(file->seek(1500, true, &position), CodecDone);
    script.log.clear();
    n = 1024;
    ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
    EXPECT_EQ(script.decodedSinceReset(), (std::vector<int64_t>{0, 1}));
}

TEST(AacFile, FailingFrames) {
    // A frame that fails is tried once more from a fresh decoder; failing again
    // it is silence of its own length (later frames keep their time), and the
    // frame after it decodes as after a seek to it (the two frames before the
    // failed one as pre-roll). Eight in a row go on as silence when a later
    // frame decodes; when none does, -8 with the position kept and a restart
    // marked. ADTS and MP4 alike.
    for (const bool adts : {false, true}) {
        SCOPED_TRACE(adts ? "ADTS" : "MP4");
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(fortyFrames(adts));
        ASSERT_TRUE(openAac(*file, source).ok);
        int32_t position = 0;
        ASSERT_EQ(file->seek(5 * 1024, true, &position), CodecDone);
        script.failing = {6};
        std::vector<int16_t> out(2 * 4096 + 64);
        int32_t n = 3072;
        ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
        EXPECT_EQ(n, 3072);
        EXPECT_EQ(numberAt(out, 0), 5);
        EXPECT_EQ(numberAt(out, 1024), -1);
        EXPECT_EQ(numberAt(out, 2047), -1);
        EXPECT_EQ(numberAt(out, 2048), 7);
        EXPECT_EQ(script.decodedSinceReset(), (std::vector<int64_t>{4, 5, 7}));

        // Frames 9 to 16 fail, 17 decodes: eight frames of silence, then 17.
        script.failing = {9, 10, 11, 12, 13, 14, 15, 16};
        std::vector<int16_t> run;
        while (run.size() < 2u * 10 * 1024) {
            n = 2048;
            ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
            run.insert(run.end(), out.begin(), out.begin() + 2 * n);
        }
        EXPECT_EQ(numberAt(run, 0), 8);
        for (uint32_t k = 1; k <= 8; ++k) EXPECT_EQ(numberAt(run, size_t(k) * 1024 + 5), -1) << k;
        EXPECT_EQ(numberAt(run, 9 * 1024), 17);

        // From frame 20 on nothing decodes: the eighth failure ends the call
        // with -8, the position at its start.
        script.failing.clear();
        for (uint32_t k = 20; k < 40; ++k) script.failing.insert(k);
        ASSERT_EQ(file->seek(19 * 1024, false, &position), CodecDone);
        n = 1024;
        ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
        EXPECT_EQ(numberAt(out, 0), 19);
        CodecResult r = CodecDone;
        for (int call = 0; call < 8 && r == CodecDone; ++call) {
            n = 1024;
            r = file->decode(out.data(), &n);
        }
        EXPECT_EQ(r, CodecError);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(aacFileTestAccess::currentFrame(*file), 27);
        EXPECT_TRUE(aacFileTestAccess::restartPending(*file));
    }
}

TEST(AacFile, AChunkOutsideTheSourceIsSilenceInItsPlace) {
    // Four chunks of 10 frames with 100 bytes of filler after each (another
    // track's data, say); chunk 2's offset points past the end of the source.
    // Its frames cannot be found (the filler after chunk 1 holds no frame):
    // they are silence, and chunk 3 plays at its own offset and time.
    Mp4Layout layout;
    layout.tracks = {trackOf(40, 10)};
    layout.chunkGap = 100;
    std::vector<uint8_t> bytes = mp4File(layout);
    const std::string stco = "stco";
    const auto at = std::search(bytes.begin(), bytes.end(), stco.begin(), stco.end());
    ASSERT_NE(at, bytes.end());
    const size_t entry2 = size_t(at - bytes.begin()) + 4 + 4 + 4 + 2 * 4;
    for (int k = 0; k < 4; ++k) bytes[entry2 + k] = uint8_t(0x7FFFFF00u >> (24 - 8 * k));
    FakeFlowScript script;
    script.failing = {0};  // the filler's zeros read as frame 0, which does not decode
    auto file = fakeAacFile(script);
    FakeByteSource source(bytes);
    const AacOpen r = openAac(*file, source);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(aacFileTestAccess::frameCount(*file), 40u);
    EXPECT_EQ(r.duration, 40 * 1024);
    int32_t position = 0;
    ASSERT_EQ(file->seek(0, false, &position), CodecDone);
    CodecResult last = CodecDone;
    const std::vector<int16_t> all = qt::test::decodeAll(*file, 4096, &last);
    EXPECT_EQ(last, CodecEndOfStream);
    ASSERT_EQ(all.size(), 2u * 40 * 1024);
    for (uint32_t k = 1; k < 40; ++k)
        ASSERT_EQ(numberAt(all, size_t(k) * 1024 + 7), k >= 20 && k < 30 ? -1 : int32_t(k)) << k;
    // A seek into the silent chunk and one past it land where the linear
    // decode has them.
    ASSERT_EQ(file->seek(25 * 1024, false, &position), CodecDone);
    std::vector<int16_t> out(2 * 4096 + 64);
    int32_t n = 1024;
    ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
    EXPECT_EQ(numberAt(out, 0), -1);
    ASSERT_EQ(file->seek(31 * 1024, false, &position), CodecDone);
    n = 1024;
    ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
    EXPECT_EQ(numberAt(out, 0), 31);
}

TEST(AacFile, FramesThatDoNotDecodeAtTheStartKeepTheTimeline) {
    // One damaged frame at the start of a stream moves nothing: a frame 0 that
    // does not decode is the silence it would have been, and a frame that the
    // decoder's state keeps from decoding (left by the damaged frame before it)
    // decodes from a fresh decoder in its place. Every other frame keeps its
    // position: the output has every frame's length, from the start and after
    // a seek. (The earlier reader left both out: every later frame came 1,024
    // frames early and the stream ended short.)
    const struct {
        const char* what;
        std::set<uint32_t> failing, failingAfterOthers;
    } cases[] = {
        {"frame 0 does not decode", {0}, {}},
        {"frame 1 does not decode after frame 0", {}, {1}},
        {"frame 0 does not, frame 2 not after frame 1", {0}, {2}},
    };
    for (const bool adts : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(adts ? "ADTS: " : "MP4: ") + c.what);
            const std::vector<uint8_t> bytes = fortyFrames(adts);
            FakeFlowScript script;
            auto file = fakeAacFile(script);
            FakeByteSource source(bytes);
            const AacOpen r = openAac(*file, source);
            ASSERT_TRUE(r.ok);
            ASSERT_EQ(r.chunk, 1024);
            script.failing = c.failing;
            script.failingAfterOthers = c.failingAfterOthers;
            int32_t position = 0;
            ASSERT_EQ(file->seek(0, false, &position), CodecDone);
            CodecResult last = CodecDone;
            const std::vector<int16_t> all = qt::test::decodeAll(*file, 4096, &last);
            EXPECT_EQ(last, CodecEndOfStream);
            ASSERT_EQ(all.size(), 2u * 40 * 1024);
            EXPECT_EQ(numberAt(all, 0), -1) << "frame 0 is silent";
            for (uint32_t k = 1; k < 40; ++k) ASSERT_EQ(numberAt(all, size_t(k) * 1024), int32_t(k)) << k;
            // A seek into frame 1 restarts over frame 0 and lands where the
            // linear decode has the frame.
            ASSERT_EQ(file->seek(1500, true, &position), CodecDone);
            const std::vector<int16_t> rest = qt::test::decodeAll(*file, 4096);
            ASSERT_EQ(rest.size(), all.size() - 2 * 1500);
            EXPECT_EQ(numberAt(rest, 0), 1);
            EXPECT_EQ(numberAt(rest, 548), 2);
        }
    }
}

TEST(AacFile, SbrFromTheFirstFrameThatDecodes) {
    // The stream's SBR is probed on the first frame that decodes from a fresh
    // decoder, up to frame 10: a damaged frame 0 does not hide it. A
    // metadata-only open probes the same way and reports what a full open does
    // (rate and duration at twice the core rate with SBR).
    const struct {
        const char* what;
        std::set<uint32_t> failing, sbrNumbers;
        int32_t rate, frameLength;
    } cases[] = {
        {"SBR in every frame", {}, {0, 1, 2, 3, 4, 5}, 88200, 2048},
        {"frame 0 damaged, SBR in the others", {0}, {1, 2, 3, 4, 5}, 88200, 2048},
        {"frames 0 to 4 damaged, SBR from frame 5", {0, 1, 2, 3, 4}, {5, 6}, 88200, 2048},
        {"frame 0 damaged, no SBR", {0}, {}, 44100, 1024},
        {"the first eleven frames damaged: AAC", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11}, 44100, 1024},
        {"no SBR in frame 0, which decodes", {}, {1, 2}, 44100, 1024},
    };
    for (const bool adts : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(adts ? "ADTS: " : "MP4: ") + c.what);
            const std::vector<uint8_t> bytes = fortyFrames(adts);
            for (const bool metadataOnly : {false, true}) {
                FakeFlowScript script;
                script.failing = c.failing;
                script.sbrNumbers = c.sbrNumbers;
                auto file = fakeAacFile(script);
                FakeByteSource source(bytes);
                const AacOpen r = openAac(*file, source, metadataOnly);
                ASSERT_TRUE(r.ok) << metadataOnly;
                EXPECT_EQ(r.rate, c.rate) << metadataOnly;
                EXPECT_EQ(r.chunk, c.frameLength) << metadataOnly;
                EXPECT_EQ(r.duration, 40 * c.frameLength) << metadataOnly;
                EXPECT_EQ(aacFileTestAccess::hasTable(*file), !metadataOnly);
            }
        }
    }
}

TEST(AacFile, MetadataOnlyOpens) {
    // The duration of the track a full open decodes (or an ADTS estimate), and
    // no frame table: seek and decode answer -8.
    Mp4Layout layout;
    layout.tracks = {trackOf(150, 25, 0, "mp4v"), trackOf(130, 13)};
    FakeFlowScript script;
    auto file = fakeAacFile(script);
    FakeByteSource source(mp4File(layout));
    const AacOpen r = openAac(*file, source, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.duration, 130 * 1024);
    EXPECT_FALSE(aacFileTestAccess::hasTable(*file));
    int32_t position = 0;
    EXPECT_EQ(file->seek(0, true, &position), CodecError);
    EXPECT_EQ(position, INT32_MAX);
    std::vector<int16_t> out(2 * 2048);
    int32_t n = 1024;
    EXPECT_EQ(file->decode(out.data(), &n), CodecError);
    EXPECT_EQ(n, 0);

    // ADTS: every frame of the complete source counted.
    FakeFlowScript adtsScript;
    auto adts = fakeAacFile(adtsScript);
    FakeByteSource frames(qt::test::adtsFrames(20000, 32));  // 780,000 bytes
    frames.keepLog = false;
    const AacOpen e = openAac(*adts, frames, true);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.duration, 20000 * 1024);
    EXPECT_FALSE(aacFileTestAccess::tableComplete(*adts));
    EXPECT_EQ(adts->seek(0, false, &position), CodecError);
}

TEST(AacFile, MetadataOnlyDurationIsTheDecodedTracks) {
    // A chapter (text) or video track beside the audio does not shorten a
    // metadata-only duration: it is the track a full open decodes, whose frames
    // it counts. A four-stem file keeps its shortest track. The earlier rule
    // took the smallest sample count of any track.
    const auto stemAtom = qt::test::box("udta", qt::test::box("stem", qt::test::textBytes(R"({"stems":[1,2,3,4]})")));
    const struct {
        const char* what;
        std::vector<Mp4TrackLayout> tracks;
        std::vector<uint8_t> moovExtra;
        int32_t frames, earlierFrames;
    } cases[] = {
        {"audio, then a chapter track of 2 samples", {trackOf(130, 13), trackOf(2, 1, 900, "text")}, {}, 130, 2},
        {"video of 15 samples, then the audio", {trackOf(15, 5, 900, "mp4v"), trackOf(130, 13)}, {}, 130, 15},
        {"the audio, then video of 15 samples", {trackOf(130, 13), trackOf(15, 5, 900, "mp4v")}, {}, 130, 15},
        {"two AAC tracks: the first is played", {trackOf(130, 13), trackOf(100, 10, 500)}, {}, 130, 100},
        {"one run without chunk tables", {trackOf(40, 0)}, {}, 40, 40},
        {"four stems: the shortest", {trackOf(30, 10), trackOf(30, 10, 100), trackOf(30, 10, 200),
                                      trackOf(28, 7, 300), trackOf(30, 10, 400)}, stemAtom, 28, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mp4Layout layout;
        layout.tracks = c.tracks;
        for (auto& track : layout.tracks)
            if (track.format == "text") track.delta = 1500;  // chapters in milliseconds
        layout.moovExtra = c.moovExtra;
        const std::vector<uint8_t> bytes = mp4File(layout);
        for (const bool earlier : {false, true}) {
            FakeFlowScript script;
            auto file = fakeAacFile(script);
            aacFileTestAccess::useEarlierRules(*file, {.smallestTrackDuration = earlier});
            FakeByteSource source(bytes);
            const AacOpen r = openAac(*file, source, true);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.duration, (earlier ? c.earlierFrames : c.frames) * 1024) << (earlier ? "earlier rule" : "");
        }
        if (c.moovExtra.empty()) {
            // The full open of the same file decodes as many frames.
            FakeFlowScript script;
            auto file = fakeAacFile(script);
            FakeByteSource source(bytes);
            const AacOpen full = openAac(*file, source);
            ASSERT_TRUE(full.ok);
            EXPECT_EQ(full.duration, c.frames * 1024);
        }
    }
}

TEST(AacFile, SourcesStillArriving) {
    // MP4 with "moov" after the media data: buffering until the tables are there.
    Mp4Layout layout;
    layout.tracks = {trackOf(60, 10)};
    const std::vector<uint8_t> bytes = mp4File(layout);
    {
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(bytes);
        source.complete = false;
        source.loading = true;
        // "ftyp", "mdat" of 60 frames of 32 bytes, then "moov": 16 bytes of it.
        source.readableLimit = 24 + 8 + 60 * 32 + 16;
        const AacOpen r = openAac(*file, source);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.buffering);
    }
    // "moov" first: opens on its tables, and frames not there yet answer -7 with
    // nothing written and the position kept.
    {
        layout.moovFirst = true;
        const std::vector<uint8_t> fast = mp4File(layout);
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(fast);
        source.complete = false;
        source.loading = true;
        source.readableLimit = int64_t(fast.size() - 20 * 32);
        const AacOpen r = openAac(*file, source);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(aacFileTestAccess::tableComplete(*file));
        int32_t position = 0;
        ASSERT_EQ(file->seek(0, false, &position), CodecDone);
        std::vector<int16_t> out(2 * 4096 + 64);
        int32_t total = 0;
        CodecResult result = CodecDone;
        for (int i = 0; i < 40 && result == CodecDone; ++i) {
            int32_t n = 4096;
            result = file->decode(out.data(), &n);
            total += n;
        }
        EXPECT_EQ(result, CodecBuffering);
        EXPECT_EQ(total, 40 * 1024);
        EXPECT_EQ(aacFileTestAccess::currentFrame(*file), 40);
        source.readableLimit = INT64_MAX;
        source.complete = true;
        source.loading = false;
        int32_t n = 4096;
        EXPECT_EQ(file->decode(out.data(), &n), CodecDone);
        EXPECT_EQ(numberAt(out, 0), 40);
    }
    // ADTS: 256 KiB must be there; the table covers them, the duration is an
    // estimate that decoding raises, and past the table the answer is -7 while
    // the source arrives and -10 after.
    {
        const std::vector<uint8_t> adts = qt::test::adtsFrames(12000, 32);  // 468,000 bytes
        FakeFlowScript script;
        auto file = fakeAacFile(script);
        FakeByteSource source(adts);
        source.keepLog = false;
        source.complete = false;
        source.loading = true;
        source.readableLimit = 200000;
        AacOpen r = openAac(*file, source);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.buffering);
        source.readableLimit = 300000;
        file = fakeAacFile(script);
        r = openAac(*file, source);
        ASSERT_TRUE(r.ok);
        EXPECT_FALSE(aacFileTestAccess::tableComplete(*file));
        const uint32_t indexed = aacFileTestAccess::frameCount(*file);
        EXPECT_EQ(indexed, 262144u / 39 + 1);
        EXPECT_EQ(r.duration, 12000 * 1024);
        int32_t position = 0;
        EXPECT_EQ(file->seek(int32_t(indexed + 5) * 1024, true, &position), CodecBuffering);
        EXPECT_EQ(position, INT32_MAX);
        ASSERT_EQ(file->seek(int32_t(indexed - 2) * 1024, true, &position), CodecDone);
        std::vector<int16_t> out(2 * 4096 + 64);
        int32_t n = 4096;
        ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
        EXPECT_EQ(n, 2048);
        n = 4096;
        EXPECT_EQ(file->decode(out.data(), &n), CodecBuffering);
        EXPECT_EQ(n, 0);
        source.complete = true;
        source.loading = false;
        source.readableLimit = INT64_MAX;
        EXPECT_EQ(file->decode(out.data(), &n), CodecEndOfStream);
    }
}
