// The MP3 reader on built frames and the stand-in frame decoder: the header
// check, rate votes and Xing counts, the three opens, trailing tags, seeks with
// their pre-roll, sample-exact skips, failing frames, and a source that is still
// arriving.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/mp3File.h"
#include "tests/kit/media/Mp3TestSupport.h"
#include "tests/kit/media/readers/mp3FileTestAccess.h"

namespace {

using namespace Quarrytone;
using qt::test::FakeFlowScript;
using qt::test::Mp3Spec;
using Access = mp3FileTestAccess;

constexpr int32_t kFrame = 1152;

TEST(Mp3File, FrameHeaders) {
    struct Case {
        uint8_t b[4];
        int32_t length;
        int32_t mainDataOffset;  // checked when accepted
        int voteIndex;
    };
    const Case cases[] = {
        {{0xFF, 0xFB, 0x90, 0x00}, 417, 36, 0},   // 128 kbit/s, 44.1 kHz
        {{0xFF, 0xFB, 0x92, 0x00}, 418, 36, 0},   // with padding
        {{0xFF, 0xFB, 0x10, 0x00}, 104, 36, 0},   // 32 kbit/s, 44.1 kHz
        {{0xFF, 0xFB, 0xE8, 0x00}, 1440, 36, 2},  // 320 kbit/s, 32 kHz
        {{0xFF, 0xFB, 0xEA, 0x00}, 1441, 36, 2},  // the largest frame
        {{0xFF, 0xFB, 0x94, 0x00}, 384, 36, 1},   // 128 kbit/s, 48 kHz
        {{0xFF, 0xFA, 0x90, 0x00}, 417, 38, 0},   // CRC: 6 + 32
        {{0xFF, 0xFB, 0x90, 0xC0}, 417, 21, 0},   // mono: 4 + 17
        {{0xFF, 0xFA, 0x90, 0xC0}, 417, 23, 0},   // both
        {{0xFF, 0xF3, 0x90, 0x00}, -1, 0, -1},    // MPEG-2
        {{0xFF, 0xE3, 0x90, 0x00}, -1, 0, -1},    // MPEG-2.5
        {{0xFF, 0xFD, 0x90, 0x00}, -1, 0, -1},    // Layer II
        {{0xFF, 0xFF, 0x90, 0x00}, -1, 0, -1},    // Layer I
        {{0xFF, 0xFB, 0x00, 0x00}, -1, 0, -1},    // free format
        {{0xFF, 0xFB, 0xF0, 0x00}, -1, 0, -1},    // bit-rate index 15
        {{0xFF, 0xFB, 0x9C, 0x00}, -1, 0, -1},    // rate index 3
        {{0xFE, 0xFB, 0x90, 0x00}, -1, 0, -1},    // no sync
    };
    for (const Case& c : cases) {
        uint32_t votes[3] = {0, 0, 0};
        int32_t mainData = -1;
        EXPECT_EQ(mp3File::checkFrameHeader(c.b, votes, &mainData), c.length)
            << std::hex << int(c.b[1]) << " " << int(c.b[2]) << " " << int(c.b[3]);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(votes[i], i == c.voteIndex ? 1u : 0u);
        if (c.length > 0) EXPECT_EQ(mainData, c.mainDataOffset);
        else EXPECT_EQ(mainData, -1) << "refused headers leave the offset alone";
    }
    // The table behind the lengths: floor(144,000 x kbit/s / rate), every entry.
    const int kbits[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    const int rates[3] = {44100, 48000, 32000};
    for (int r = 0; r < 3; ++r)
        for (int b = 1; b < 15; ++b)
            EXPECT_EQ(qt::test::mp3Length({b, r}), 144000 * kbits[b] / rates[r]) << b << " " << r;
}

TEST(Mp3File, MajorityVote) {
    struct Case {
        uint32_t votes[3];
        int32_t rate;
    };
    const Case cases[] = {{{5, 5, 0}, 44100}, {{2, 7, 1}, 48000}, {{0, 0, 3}, 32000}, {{3, 3, 3}, 44100},
                          {{1, 3, 3}, 44100}, {{0, 0, 0}, 44100}, {{9, 0, 1}, 44100}};
    for (const Case& c : cases)
        EXPECT_EQ(mp3File::majoritySampleRate(c.votes), c.rate) << c.votes[0] << "/" << c.votes[1] << "/" << c.votes[2];
}

TEST(Mp3File, XingCounts) {
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        int32_t size;  // -1: the whole frame
        int32_t result;
    };
    const Mp3Spec mono{9, 0, false, false, true};
    const Case cases[] = {
        {"Xing with the frames flag", qt::test::mp3XingFrame(100, true), -1, 115200},
        {"Info", qt::test::mp3XingFrame(116, true, {}, "Info"), -1, 133632},
        {"flag clear", qt::test::mp3XingFrame(100, false), -1, 0},
        {"mono: 17 bytes of side information", qt::test::mp3XingFrame(7, true, mono), -1, 8064},
        {"mono header with the stereo offset", [&] {
             auto f = qt::test::mp3XingFrame(7, true);
             f[3] = 0xC4;
             return f;
         }(), -1, 0},
        {"the largest count that fits", qt::test::mp3XingFrame(INT32_MAX / 1152, true), -1, INT32_MAX / 1152 * 1152},
        {"a count past INT32_MAX frames", qt::test::mp3XingFrame(INT32_MAX / 1152 + 1, true), -1, 0},
        {"0xFFFFFFFF", qt::test::mp3XingFrame(0xFFFFFFFFu, true), -1, 0},
        {"cut before the count", qt::test::mp3XingFrame(100, true), 47, 0},
        {"an ordinary frame", qt::test::mp3Frame(3), -1, 0},
        {"VBRI", qt::test::mp3VbriFrame(100), -1, 115200},
        {"VBRI in a mono frame: at the same place", qt::test::mp3VbriFrame(7, mono), -1, 8064},
        {"VBRI cut before the end of its count", qt::test::mp3VbriFrame(100), 53, 0},
        {"VBRI with a count past INT32_MAX frames", qt::test::mp3VbriFrame(INT32_MAX / 1152 + 1), -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mp3File::xingFrameCount(c.frame.data(), c.size < 0 ? int32_t(c.frame.size()) : c.size), c.result)
            << c.what;
}

// An mp3File on the stand-in decoder over a scripted source of `bytes`.
template <typename Source>
struct Mp3ReaderOn {
    FakeFlowScript script;
    Source source;
    std::unique_ptr<mp3File> file;
    formatHelp help;
    int32_t duration = -5, rate = 0, chunk = 0, tagOffset = -5;
    bool buffering = false;

    explicit Mp3ReaderOn(std::vector<uint8_t> bytes) : source(std::move(bytes)), file(qt::test::fakeMp3File(script)) {}
    bool open(int32_t start = 0, bool metadataOnly = false) {
        buffering = false;
        return file->open(&source, start, &help, &duration, &rate, &chunk, &tagOffset, metadataOnly, &buffering);
    }
    CodecResult seek(int32_t frame, bool exact, int32_t* position = nullptr) {
        int32_t at = -5;
        const CodecResult r = file->seek(frame, exact, &at);
        if (position) *position = at;
        return r;
    }
    // Makes the source a download still arriving with `readable` bytes there,
    // opens it and seeks to its start: true when both succeed.
    bool openArrivingAtStart(int64_t readable = std::numeric_limits<int64_t>::max()) {
        source.complete = false;
        source.loading = true;
        source.readableLimit = readable;
        return open() && seek(0, true) == CodecDone;
    }
    // Decodes `frames` (at least one MPEG frame of room) and returns what came.
    std::vector<int16_t> decode(int32_t frames, CodecResult* result, int32_t* delivered = nullptr) {
        std::vector<int16_t> out(2 * size_t(std::max(frames, kFrame)) + 64, 0x7777);
        int32_t n = frames;
        *result = file->decode(out.data(), &n);
        if (delivered) *delivered = n;
        out.resize(2 * size_t(std::max(n, 0)));
        return out;
    }
    // Decodes `frames` a call until a call answers `until` or `calls` calls
    // were made; *result gets the last answer. Returns the frames delivered.
    int64_t decodeUntil(CodecResult until, int32_t frames, int calls, CodecResult* result) {
        int64_t total = 0;
        *result = CodecDone;
        for (int i = 0; i < calls && *result != until; ++i) {
            int32_t delivered = 0;
            decode(frames, result, &delivered);
            total += delivered;
        }
        return total;
    }
};
using Mp3Reader = Mp3ReaderOn<qt::test::FakeByteSource>;

TEST(Mp3File, OpensWithAtLeastThreeFrames) {
    {
        Mp3Reader r(qt::test::mp3Frames(3));
        ASSERT_TRUE(r.open());
        EXPECT_EQ(r.duration, 3 * kFrame);
        EXPECT_EQ(r.rate, 44100);
        EXPECT_EQ(r.chunk, kFrame);
        EXPECT_EQ(r.tagOffset, 3 * 417);
        EXPECT_TRUE(Access::indexComplete(*r.file));
        EXPECT_EQ(Access::frameCount(*r.file), 3u);
    }
    {
        Mp3Reader r(qt::test::mp3Frames(2));
        EXPECT_FALSE(r.open());
        EXPECT_FALSE(r.open(0, true));
    }
    // The rate is the majority's: two 48 kHz frames among three at 32 kHz.
    {
        Mp3Reader r(qt::test::concat({qt::test::mp3Frames(2, {9, 1}), qt::test::mp3Frames(3, {9, 2})}));
        ASSERT_TRUE(r.open());
        EXPECT_EQ(r.rate, 32000);
    }
    // Junk between frames: up to half of the first megabyte is tolerated.
    {
        const std::vector<uint8_t> junk(1200, 0x11);
        Mp3Reader some(qt::test::concat({qt::test::mp3Frames(3), junk, qt::test::mp3Frames(3, {}, 3)}));
        ASSERT_TRUE(some.open());
        EXPECT_EQ(Access::frameCount(*some.file), 6u);
        Mp3Reader most(qt::test::concat({qt::test::mp3Frames(3), std::vector<uint8_t>(3000, 0x11),
                                         qt::test::mp3Frames(3, {}, 3)}));
        EXPECT_FALSE(most.open());
    }
    // A header in the last three bytes is not read past the end.
    {
        Mp3Reader r(qt::test::concat({qt::test::mp3Frames(3), {0xFF, 0xFB, 0x90}}));
        ASSERT_TRUE(r.open());
        EXPECT_EQ(r.duration, 3 * kFrame);
        Mp3Reader m(qt::test::concat({qt::test::mp3Frames(3), {0xFF, 0xFB, 0x90}}));
        ASSERT_TRUE(m.open(0, true));
        EXPECT_EQ(m.duration, 3 * kFrame);
    }
}

TEST(Mp3File, MetadataOnlyDurations) {
    const std::vector<uint8_t> tag = qt::test::id3v2Tag(3, 0, {}, 990);  // 1,000 bytes
    const auto frames = qt::test::mp3Frames(30);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t start;
        int32_t duration;
        int32_t tagOffset;  // -5: not written
    };
    const Case cases[] = {
        // Behind a leading tag: the Xing count, else the estimate over 20 frames.
        {"tag + Xing with the frames flag", qt::test::concat({tag, qt::test::mp3XingFrame(500, true), frames}), 1000,
         500 * kFrame, -5},
        {"tag + Xing without the flag",
         qt::test::concat({tag, qt::test::mp3XingFrame(500, false), frames}), 1000, 31 * kFrame, -5},
        {"tag + Xing with a count of 0xFFFFFFFF",
         qt::test::concat({tag, qt::test::mp3XingFrame(0xFFFFFFFFu, true), frames}), 1000, 31 * kFrame, -5},
        {"tag, no Xing", qt::test::concat({tag, frames}), 1000, 30 * kFrame, -5},
        // No leading tag, no trailing tag: every frame counted.
        {"plain", frames, 0, 30 * kFrame, 30 * 417},
        {"plain with Xing", qt::test::concat({qt::test::mp3XingFrame(77, true), frames}), 0, 31 * kFrame, 31 * 417},
        // A trailing ID3v1 tag: the Xing count or the estimate up to the tag.
        {"trailing TAG + Xing", qt::test::concat({qt::test::mp3XingFrame(77, true), frames, qt::test::id3v1Tag("a", "b", "c")}), 0,
         77 * kFrame, 31 * 417},
        {"trailing TAG", qt::test::concat({frames, qt::test::id3v1Tag("a", "b", "c")}), 0, 30 * kFrame, 30 * 417},
    };
    for (const Case& c : cases) {
        Mp3Reader r(c.bytes);
        ASSERT_TRUE(r.open(c.start, true)) << c.what;
        EXPECT_EQ(r.duration, c.duration) << c.what;
        EXPECT_EQ(r.tagOffset, c.tagOffset) << c.what;
        EXPECT_EQ(r.rate, 44100) << c.what;
        // Decision: no index, so seeks and decodes are errors, not crashes.
        int32_t position = 0;
        EXPECT_EQ(r.seek(0, false, &position), CodecError) << c.what;
        EXPECT_EQ(position, INT32_MAX);
        CodecResult result;
        int32_t delivered = -1;
        r.decode(4096, &result, &delivered);
        EXPECT_EQ(result, CodecError) << c.what;
        EXPECT_EQ(delivered, 0);
    }
    // An estimate past INT32_MAX frames fails the open (positions are int32).
    {
        Mp3Reader r(qt::test::concat({tag, frames}));
        r.source.length = 2000000000;  // reads past the content give zeros
        EXPECT_FALSE(r.open(1000, true));
    }
}

TEST(Mp3File, TrailingTags) {
    const auto frames = qt::test::mp3Frames(10);
    const auto v1 = qt::test::id3v1Tag("title", "artist", "album");
    const auto extended = qt::test::id3v1Extended("more title", "more artist", "more album");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t tagOffset;
    };
    const Case cases[] = {
        {"TAG", qt::test::concat({frames, v1}), 4170},
        {"TAG+ before TAG", qt::test::concat({frames, extended, v1}), 4170},
        {"none", frames, 4170},
        // Three 104-byte frames: 312 bytes, shorter than "TAG+" and its tag; the
        // look 355 bytes before the end is not made (no read at a negative offset).
        {"a 312-byte file", qt::test::mp3Frames(3, {1, 0}), 312},
    };
    for (const Case& c : cases) {
        for (bool metadataOnly : {false, true}) {
            Mp3Reader r(c.bytes);
            ASSERT_TRUE(r.open(0, metadataOnly)) << c.what;
            EXPECT_EQ(r.tagOffset, c.tagOffset) << c.what << (metadataOnly ? " (metadata only)" : "");
            for (const auto& read : r.source.log) EXPECT_GE(read.offset, 0) << c.what;
        }
    }
}

// Left samples name the frame (number + 1), right samples the index in it.
void expectFrames(const std::vector<int16_t>& out, size_t from, int32_t count, int32_t frameNumber, int32_t firstIndex,
                  const char* what) {
    ASSERT_GE(out.size(), 2 * (from + size_t(count))) << what;
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[2 * (from + i)], frameNumber + 1) << what << ", frame " << from + i;
        ASSERT_EQ(out[2 * (from + i) + 1], firstIndex + i) << what << ", frame " << from + i;
    }
}

TEST(Mp3File, SeeksAndDecodes) {
    Mp3Reader r(qt::test::mp3Frames(40));
    ASSERT_TRUE(r.open());
    int32_t position = 0;
    CodecResult result;
    int32_t delivered = 0;

    // From the start: frame 0 begins with 576 silent frames.
    ASSERT_EQ(r.seek(0, false, &position), CodecDone);
    EXPECT_EQ(position, 0);
    auto out = r.decode(1152, &result, &delivered);
    EXPECT_EQ(result, CodecDone);
    ASSERT_EQ(delivered, kFrame);
    for (int i = 0; i < 2 * 576; ++i) ASSERT_EQ(out[size_t(i)], 0) << "sample " << i;
    expectFrames(out, 576, 576, 0, 576, "the rest of frame 0");

    // Exact seek to 1,000: 152 frames of frame 0, then three whole frames.
    ASSERT_EQ(r.seek(1000, true, &position), CodecDone);
    EXPECT_EQ(position, 1000);
    EXPECT_EQ(Access::currentFrame(*r.file), 0);
    EXPECT_EQ(Access::skipFrames(*r.file), 1000u);
    out = r.decode(4608, &result, &delivered);
    EXPECT_EQ(result, CodecDone);
    ASSERT_EQ(delivered, 152 + 3 * kFrame);
    expectFrames(out, 0, 152, 0, 1000, "frame 0 from 1,000");
    for (int k = 1; k <= 3; ++k) expectFrames(out, 152 + size_t(k - 1) * kFrame, kFrame, k, 0, "whole frames");

    // A seek to 11,520 (frame 10): one reset, the pre-roll frames 0 to 9, then 10.
    r.script.log.clear();
    ASSERT_EQ(r.seek(11520, true, &position), CodecDone);
    EXPECT_EQ(position, 11520);
    out = r.decode(2 * kFrame, &result, &delivered);
    ASSERT_EQ(delivered, 2 * kFrame);
    expectFrames(out, 0, kFrame, 10, 0, "frame 10");
    expectFrames(out, kFrame, kFrame, 11, 0, "frame 11");
    EXPECT_EQ(r.script.resets(), 1);
    EXPECT_EQ(r.script.decodedSinceReset(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

    // A seek inside the next frame needs no restart; one to 25 restarts at 15.
    r.script.log.clear();
    ASSERT_EQ(r.seek(12 * kFrame + 5, true, &position), CodecDone);
    r.decode(kFrame, &result, &delivered);
    EXPECT_EQ(delivered, kFrame - 5);
    EXPECT_EQ(r.script.resets(), 0);
    ASSERT_EQ(r.seek(25 * kFrame + 700, false, &position), CodecDone);
    EXPECT_EQ(position, 25 * kFrame) << "a seek that is not exact stops at the frame";
    r.script.log.clear();
    out = r.decode(kFrame, &result, &delivered);
    expectFrames(out, 0, kFrame, 25, 0, "frame 25");
    EXPECT_EQ(r.script.decodedSinceReset(), (std::vector<int64_t>{15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}));

    // To the end: the last frames with -10, then nothing.
    ASSERT_EQ(r.seek(38 * kFrame, true, &position), CodecDone);
    out = r.decode(4608, &result, &delivered);
    EXPECT_EQ(delivered, 2 * kFrame);
    EXPECT_EQ(result, CodecEndOfStream);
    out = r.decode(4608, &result, &delivered);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(result, CodecEndOfStream);
    EXPECT_EQ(r.duration, 40 * kFrame);
}

TEST(Mp3File, FailingFrames) {
    Mp3Reader r(qt::test::mp3Frames(40));
    ASSERT_TRUE(r.open());
    int32_t position = 0;
    CodecResult result;
    int32_t delivered = 0;
    // A frame that does not decode is passed over inside a call.
    r.script.failing = {3};
    ASSERT_EQ(r.seek(2 * kFrame, true, &position), CodecDone);
    auto out = r.decode(2 * kFrame, &result, &delivered);
    EXPECT_EQ(result, CodecDone);
    ASSERT_EQ(delivered, 2 * kFrame);
    expectFrames(out, 0, kFrame, 2, 0, "frame 2");
    expectFrames(out, kFrame, kFrame, 4, 0, "frame 4 (3 failed)");

    // Eight failures in one call: -8, nothing delivered, the position kept and
    // the restart marked.
    r.script.failing = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    ASSERT_EQ(r.seek(10 * kFrame + 3, true, &position), CodecDone);
    r.decode(0, &result, &delivered);  // the pre-roll decodes; frames 10 to 17 fail
    EXPECT_EQ(result, CodecError);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(Access::currentFrame(*r.file), 10);
    EXPECT_EQ(Access::skipFrames(*r.file), 3u);
    EXPECT_TRUE(Access::restartPending(*r.file));
    // Once the frames decode again, the same position comes out.
    r.script.failing.clear();
    out = r.decode(kFrame, &result, &delivered);
    EXPECT_EQ(result, CodecDone);
    expectFrames(out, 0, kFrame - 3, 10, 3, "frame 10 from 3");
}

// A source that is still arriving (its length declared) grows under the reader.
TEST(Mp3File, ArrivingSource) {
    // Five 417-byte frames then 35 of 104 bytes: the estimate at open is low;
    // 104-byte frames first and 417-byte ones after make it high.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t estimate;
    };
    const Case cases[] = {
        {"estimate low", qt::test::concat({qt::test::mp3Frames(5), qt::test::mp3Frames(35, {1, 0}, 5)}),
         (5 * 417 + 35 * 104) / 417 * kFrame},
        {"estimate high", qt::test::concat({qt::test::mp3Frames(5, {1, 0}), qt::test::mp3Frames(35, {}, 5)}),
         (5 * 104 + 35 * 417) / 104 * kFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mp3Reader r(c.bytes);
        r.source.complete = false;
        r.source.loading = true;
        r.source.readableLimit = 100;
        EXPECT_FALSE(r.open());
        EXPECT_TRUE(r.buffering) << "too few bytes: the open is repeated later";
        r.file = qt::test::fakeMp3File(r.script);
        r.source.readableLimit = 5 * 417 + 64;
        ASSERT_TRUE(r.open());
        EXPECT_EQ(Access::frameCount(*r.file), 5u);
        EXPECT_EQ(r.duration, c.estimate);
        EXPECT_FALSE(Access::indexComplete(*r.file));

        int32_t position = 0;
        ASSERT_EQ(r.seek(0, true, &position), CodecDone);
        CodecResult result;
        int32_t delivered = 0;
        int64_t total = 0;
        int32_t next = 0;  // the frame number expected next
        // Decode until the bytes run out, then let more arrive, to the end.
        for (int round = 0; round < 200; ++round) {
            auto out = r.decode(4608, &result, &delivered);
            if (result == CodecBuffering) {
                EXPECT_EQ(delivered, 0);
                ASSERT_FALSE(r.source.complete) << "buffering on a complete source";
                r.source.readableLimit += 1000;
                if (r.source.readableLimit >= int64_t(c.bytes.size())) {
                    r.source.readableLimit = INT64_MAX;
                    r.source.complete = true;
                    r.source.loading = false;
                }
                continue;
            }
            ASSERT_TRUE(result == CodecDone || result == CodecEndOfStream) << result;
            for (int32_t i = (next == 0 ? 576 : 0); i < delivered; i += kFrame)
                ASSERT_EQ(out[2 * size_t(i)], (i + int32_t(total)) / kFrame + 1);
            total += delivered;
            next = int32_t(total / kFrame);
            EXPECT_GE(r.duration, total) << "the duration follows the index";
            if (result == CodecEndOfStream) break;
        }
        EXPECT_EQ(total, 40 * kFrame);
        EXPECT_TRUE(Access::indexComplete(*r.file));
        EXPECT_EQ(r.duration, 40 * kFrame) << "the exact duration once every frame is indexed";
    }
}

TEST(Mp3File, ACutLastFrameOfAnArrivingSource) {
    // The last frame's header says 417 bytes, 200 arrive: the index must not
    // look past the end of the source for a next frame.
    const auto frames = qt::test::mp3Frames(11);
    Mp3Reader r(std::vector<uint8_t>(frames.begin(), frames.end() - 217));
    ASSERT_TRUE(r.openArrivingAtStart());
    CodecResult result = CodecDone;
    int64_t total = r.decodeUntil(CodecBuffering, 4608, 20, &result);
    EXPECT_EQ(result, CodecBuffering);
    r.source.complete = true;
    r.source.loading = false;
    total += r.decodeUntil(CodecEndOfStream, 4608, 20, &result);
    EXPECT_EQ(result, CodecEndOfStream);
    EXPECT_EQ(total, 10 * kFrame) << "the cut frame does not decode";
    EXPECT_TRUE(Access::indexComplete(*r.file));
    for (const auto& read : r.source.log) EXPECT_LE(read.offset, r.source.length);
}

// Every frame number the reader decodes from its start to the end, in order
// (the stand-in decoder names each frame; the first 576 frames are silent).
std::vector<int32_t> decodedNumbers(Mp3Reader& r) {
    std::vector<int32_t> numbers;
    int32_t position = 0;
    if (r.seek(0, true, &position) != CodecDone) return numbers;
    for (int call = 0; call < 1000; ++call) {
        CodecResult result;
        int32_t delivered = 0;
        const auto out = r.decode(kFrame, &result, &delivered);
        for (int32_t f = 0; f + kFrame <= delivered; f += kFrame) numbers.push_back(out[2 * size_t(f + kFrame - 1)] - 1);
        if (result != CodecDone) break;
    }
    return numbers;
}

std::vector<int32_t> numbersFrom(int32_t first, int32_t count) {
    std::vector<int32_t> numbers;
    for (int32_t i = 0; i < count; ++i) numbers.push_back(first + i);
    return numbers;
}

// Metadata after the last frame, each block holding two frames in a row (as the
// bytes of a picture may): the audio ends where the metadata begins, in all
// three opens, and a tag much longer than the audio does not look like junk.
TEST(Mp3File, MetadataAfterTheAudioIsNotAudio) {
    const auto frames = qt::test::mp3Frames(10);
    const auto pair = qt::test::falseFramePair();
    const auto v1 = qt::test::id3v1Tag("title", "artist", "album");
    const auto ape = qt::test::apeTag(qt::test::apeItem("Cover Art (Front)", pair), true);
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;
        int32_t tagOffset;  // for the decoder's tag search
    };
    const Case cases[] = {
        {"APEv2", ape, 4170},
        {"APEv1", qt::test::apeTag(qt::test::apeItem("Cover Art (Front)", pair), false), 4170},
        {"Lyrics3 v2.00 and ID3v1", qt::test::concat({qt::test::lyrics3v2(pair), v1}),
         int32_t(4170 + qt::test::lyrics3v2(pair).size())},
        {"ID3v2.4 with a footer", qt::test::id3v24WithFooter(pair), 4170},
        {"ID3v2.4 with a footer, then APEv2", qt::test::concat({qt::test::id3v24WithFooter(pair), ape}), 4170},
        {"ID3v2.3 without a footer", qt::test::id3v2Tag(3, 0, pair, 100), 4170},
        {"ID3v1 after APEv2", qt::test::concat({ape, v1}), int32_t(4170 + ape.size())},
        {"a tag twice as long as the audio, its frames deep inside",
         qt::test::apeTag(qt::test::apeItem("Cover Art (Front)", qt::test::falseFramePair(9000)), true), 4170},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = qt::test::concat({frames, c.tail});
        {
            Mp3Reader r(bytes);
            ASSERT_TRUE(r.open());
            EXPECT_EQ(Access::frameCount(*r.file), 10u);
            EXPECT_EQ(r.duration, 10 * kFrame);
            EXPECT_EQ(r.tagOffset, c.tagOffset);
            EXPECT_EQ(decodedNumbers(r), numbersFrom(0, 10));
        }
        {
            Mp3Reader r(bytes);
            ASSERT_TRUE(r.open(0, true));
            EXPECT_EQ(r.duration, 10 * kFrame) << "metadata only";
            EXPECT_EQ(r.tagOffset, c.tagOffset) << "metadata only";
        }
        // The rule before took the frames of the metadata for audio.
        Mp3Reader before(bytes);
        Access::indexEveryHeader(*before.file, true);
        if (before.open()) {
            EXPECT_GT(Access::frameCount(*before.file), 10u);
        }
    }
}

// A header out of step with the frame before it is a frame only when the next
// header (of its sample rate) follows where its length says, or its frame ends
// the source; a header in step needs nothing more. Full and metadata-only opens
// index alike.
TEST(Mp3File, HeadersAfterALostSync) {
    const auto five = qt::test::mp3Frames(5);
    const auto next5 = qt::test::mp3Frames(5, {}, 5);
    auto junkWith = [](std::vector<std::pair<size_t, std::vector<uint8_t>>> headers, size_t size = 300) {
        std::vector<uint8_t> junk(size, 0x11);
        for (const auto& [at, h] : headers) std::copy(h.begin(), h.end(), junk.begin() + long(at));
        return junk;
    };
    const auto header = qt::test::mp3Header();
    const auto header48 = qt::test::mp3Header({9, 1});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> numbers;  // the frames decoded
        bool beforeDiffers;            // the rule before indexed other frames
    };
    const Case cases[] = {
        {"a lost sync holding one false header", qt::test::concat({five, junkWith({{100, header}}), next5}),
         numbersFrom(0, 10), true},
        {"a false header whose next header has another rate",
         qt::test::concat({five, junkWith({{20, header}, {437, header48}}, 700), next5}), numbersFrom(0, 10), true},
        {"junk before the first frame", qt::test::concat({junkWith({}, 50), five}), numbersFrom(0, 5), false},
        {"the last frame after junk ends the source", qt::test::concat({five, junkWith({}, 50), qt::test::mp3Frame(5)}),
         numbersFrom(0, 6), false},
        {"a header after the last frame whose frame runs past the end",
         qt::test::concat({five, junkWith({{10, header}}, 200)}), numbersFrom(0, 5), true},
        {"an ID3v2 tag between frames, its frames inside",
         qt::test::concat({five, qt::test::id3v2Tag(4, 0, qt::test::falseFramePair()), next5}), numbersFrom(0, 10), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mp3Reader r(c.bytes);
        ASSERT_TRUE(r.open());
        EXPECT_EQ(decodedNumbers(r), c.numbers);
        Mp3Reader m(c.bytes);
        ASSERT_TRUE(m.open(0, true));
        EXPECT_EQ(m.duration, int32_t(c.numbers.size()) * kFrame) << "metadata only";
        Mp3Reader before(c.bytes);
        Access::indexEveryHeader(*before.file, true);
        ASSERT_TRUE(before.open());
        const bool indexDiffers = Access::frameCount(*before.file) != c.numbers.size();
        EXPECT_EQ(indexDiffers || decodedNumbers(before) != c.numbers, c.beforeDiffers);
    }
    // Two headers in a row are enough: a pair inside the junk is taken.
    Mp3Reader pair(qt::test::concat({five, qt::test::falseFramePair(100, 0, 77), next5}));
    ASSERT_TRUE(pair.open());
    std::vector<int32_t> expected = numbersFrom(0, 5);
    for (int32_t n : {77, 78, 5, 6, 7, 8, 9}) expected.push_back(n);
    EXPECT_EQ(decodedNumbers(pair), expected);
}

// Sizes that lie: the audio ends at most where the block claims to begin, and
// nothing is read outside the source.
TEST(Mp3File, MetadataSizesThatLie) {
    const auto frames = qt::test::mp3Frames(10);
    const auto pair = qt::test::falseFramePair();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t frames;  // 0: the open fails
    };
    const Case cases[] = {
        {"an APE tag that claims the whole file", qt::test::concat({frames, qt::test::apeTag(pair, true, 0xFFFFFF00u)}), 0},
        {"an ID3v2 tag in the stream sized past the end",
         qt::test::concat({frames, qt::test::id3v2Header(4, 0, 0, 0x0FFFFFFF), pair}), 10},
        {"an ID3v2 footer sized past the file", qt::test::concat({frames, qt::test::id3v24WithFooter(pair, 0x0FFFFFFF)}), 0},
        {"a Lyrics3 block that claims the last 3 frames",
         qt::test::concat({frames, qt::test::lyrics3v2(pair, pair.size() + 11 + 3 * 417)}), 7},
    };
    for (const Case& c : cases) {
        for (bool metadataOnly : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (metadataOnly ? " (metadata only)" : ""));
            Mp3Reader r(c.bytes);
            EXPECT_EQ(r.open(0, metadataOnly), c.frames > 0);
            if (c.frames > 0) {
                EXPECT_EQ(r.duration, c.frames * kFrame);
                if (!metadataOnly) {
                    EXPECT_EQ(decodedNumbers(r), numbersFrom(0, c.frames));
                }
            }
            EXPECT_EQ(r.source.outsideReads, 0u);
        }
    }
}

// While a source arrives its end is not known: frames in the metadata after the
// audio may be indexed, and go again once the source is complete.
TEST(Mp3File, MetadataAtTheEndOfAnArrivingSource) {
    const auto tag = qt::test::apeTag(qt::test::apeItem("Cover Art (Front)", qt::test::falseFramePair()), true);
    const auto bytes = qt::test::concat({qt::test::mp3Frames(20), tag});
    Mp3Reader r(bytes);
    ASSERT_TRUE(r.openArrivingAtStart(int64_t(bytes.size()) - 32));  // all but the footer
    CodecResult result;
    int32_t delivered = 0;
    r.decode(5 * kFrame, &result, &delivered);
    ASSERT_EQ(result, CodecDone);
    EXPECT_EQ(Access::frameCount(*r.file), 22u) << "the two frames inside the tag, not known to be a tag yet";
    r.source.readableLimit = INT64_MAX;
    r.source.complete = true;
    r.source.loading = false;
    std::vector<int32_t> numbers;
    for (int call = 0; call < 100 && result == CodecDone; ++call) {
        const auto out = r.decode(kFrame, &result, &delivered);
        if (delivered == kFrame) numbers.push_back(out[0] - 1);
    }
    EXPECT_EQ(result, CodecEndOfStream);
    EXPECT_EQ(numbers, numbersFrom(5, 15));
    EXPECT_EQ(Access::frameCount(*r.file), 20u);
    EXPECT_EQ(r.duration, 20 * kFrame);
}

// A download that stops part way (the source no longer loads, never completes,
// and every read fails) decodes to an error, wherever the decoding stands: all
// the frames that arrived decoded, or some still to go. Never to data still
// arriving (the player would wait for ever), nor to an end (it would end the
// track as if it were whole).
TEST(Mp3File, ASourceThatStopsArrivingDecodesToAnError) {
    // INT32_MAX: every frame that can be decoded before the failure; 2: two.
    for (int decodedFirst : {INT32_MAX, 2}) {
        SCOPED_TRACE(decodedFirst);
        Mp3Reader r(qt::test::mp3Frames(40));
        ASSERT_TRUE(r.openArrivingAtStart(10 * 417 + 64));
        CodecResult result = CodecDone;
        int32_t delivered = 0;
        for (int i = 0; i < decodedFirst && i < 40; ++i) {
            r.decode(kFrame, &result, &delivered);
            if (decodedFirst == INT32_MAX && result == CodecBuffering) break;
            ASSERT_EQ(result, CodecDone) << i;
        }
        ASSERT_NE(decodedFirst == INT32_MAX, result == CodecDone) << "the bytes ran out before the failure";
        r.source.loading = false;
        r.source.scriptedErrors.assign(1000, 3);
        for (int i = 0; i < 3; ++i) {
            r.decode(4 * kFrame, &result, &delivered);
            EXPECT_EQ(result, CodecError) << i;
            EXPECT_EQ(delivered, 0) << i;
        }
    }
}

// A download's bytes can all be there before its transfer is known to have
// ended, and its reader learns the end on its next read (then it switches to
// the finished file). Indexed up to the end first, the decode still ends
// instead of waiting for ever.
class SourceThatLearnsItsEndOnARead : public qt::test::FakeByteSource {
public:
    using qt::test::FakeByteSource::FakeByteSource;
    bool transferEnded = false;
    int32_t read(const char** data, int32_t offset, int32_t* size, int32_t* error) override {
        if (transferEnded) {
            complete = true;
            loading = false;
        }
        return qt::test::FakeByteSource::read(data, offset, size, error);
    }
};

TEST(Mp3File, EveryByteThereBeforeTheTransferEndsStillEnds) {
    Mp3ReaderOn<SourceThatLearnsItsEndOnARead> r(qt::test::mp3Frames(10));
    ASSERT_TRUE(r.openArrivingAtStart());
    CodecResult result = CodecDone;
    const int64_t total = r.decodeUntil(CodecBuffering, kFrame, 40, &result);
    ASSERT_EQ(result, CodecBuffering) << "at the end of the bytes, the transfer still running";
    EXPECT_EQ(total, 10 * kFrame);
    int32_t delivered = -1;
    r.source.transferEnded = true;
    for (int i = 0; i < 3 && result == CodecBuffering; ++i) r.decode(kFrame, &result, &delivered);
    EXPECT_EQ(result, CodecEndOfStream);
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(Access::indexComplete(*r.file));
}

TEST(Mp3File, ArrivingSourceSeeks) {
    Mp3Reader r(qt::test::mp3Frames(40));
    r.source.complete = false;
    r.source.loading = true;
    r.source.readableLimit = 10 * 417;
    ASSERT_TRUE(r.open());
    int32_t position = 0;
    // Past the frames that have arrived: not yet.
    EXPECT_EQ(r.seek(30 * kFrame, true, &position), CodecBuffering);
    EXPECT_EQ(position, INT32_MAX);
    // Within them: positioned.
    EXPECT_EQ(r.seek(5 * kFrame, true, &position), CodecDone);
    EXPECT_EQ(position, 5 * kFrame);
    // Once the source is complete, the whole index is there.
    r.source.readableLimit = INT64_MAX;
    r.source.complete = true;
    r.source.loading = false;
    EXPECT_EQ(r.seek(30 * kFrame, true, &position), CodecDone);
    EXPECT_EQ(position, 30 * kFrame);
    EXPECT_TRUE(Access::indexComplete(*r.file));
    // Past the end of the complete index: positioned, and the decode ends.
    EXPECT_EQ(r.seek(50 * kFrame, true, &position), CodecDone);
    CodecResult result;
    int32_t delivered = 0;
    r.decode(kFrame, &result, &delivered);
    EXPECT_EQ(result, CodecEndOfStream);
    EXPECT_EQ(delivered, 0);
}

}  // namespace
