// Playlist parse, variant choice, live merge and live start; URI resolution and
// attribute lists. Pure text: every case is a table row.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/media/hls/HlsPlaylist.h"
#include "support/TestPaths.h"
#include "tests/kit/media/hls/HlsPlaylistCases.h"

namespace {

using namespace Quarrytone;
using namespace qt::test::hls;

// Takes ownership of the playlist that parse returns. The text is passed as a pointer and an
// explicit size, so it need not be zero-terminated.
std::unique_ptr<HlsPlaylist> parse(const std::string& url, const std::string& text) {
    return std::unique_ptr<HlsPlaylist>(HlsPlaylist::parse(url.c_str(), text.data(), text.size()));
}

// Maps a null C string to "", so a null field compares equal to the table's empty expectation.
std::string text(const char* s) { return s != nullptr ? s : ""; }

// Runs MatchesTheTable once for each row of parseCases().
class HlsPlaylistParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HlsPlaylistParse, MatchesTheTable) {
    const ParseCase& c = GetParam();
    // Parse a copy without a terminating zero past its length: the parser must
    // stay within the bytes it was given.
    std::vector<char> body(c.text.begin(), c.text.end());
    std::unique_ptr<HlsPlaylist> list(HlsPlaylist::parse(c.url.c_str(), body.data(), body.size()));
    // Rows that are not playlists only check that parse returned null.
    if (!c.isPlaylist) {
        EXPECT_EQ(list, nullptr);
        return;
    }
    // ASSERT rather than EXPECT, because every check below dereferences list.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, c.type);
    EXPECT_EQ(list->mediaSequence, c.mediaSequence);
    EXPECT_EQ(list->endList, c.endList);
    EXPECT_EQ(list->targetDuration, c.targetDuration);
    // A media playlist carries segments only; variants come from master playlists.
    EXPECT_EQ(list->variantCount, 0);
    ASSERT_EQ(list->segmentCount, int(c.segments.size()));
    // Running sum of durations: each segment must start where the previous one ended, beginning at
    // 0. For KeysStayInForceUntilTheNextKeyTag, a covers 0–1, b covers 1–2 and c covers 2–3, so
    // totalDuration must end at 3.
    double start = 0;
    for (size_t i = 0; i < c.segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const HlsSegment& s = list->segments[i];
        const SegmentExpect& e = c.segments[i];
        EXPECT_EQ(text(s.uri), e.uri);
        EXPECT_EQ(s.duration, e.duration);
        EXPECT_EQ(s.start, start);
        EXPECT_EQ(s.end, start + e.duration);
        EXPECT_EQ(s.mediaSequence, e.sequence);
        EXPECT_EQ(s.byteLength, e.byteLength);
        EXPECT_EQ(s.byteOffset, e.byteOffset);
        EXPECT_EQ(text(s.keyUri), e.keyUri);
        EXPECT_EQ(text(s.iv), e.iv);
        EXPECT_EQ(s.refused, e.refused);
        // Fields the parse does not fill must stay at their defaults: no local path, spf48 0,
        // sample rate 48000, not expired.
        EXPECT_EQ(s.localPath, nullptr);
        EXPECT_EQ(s.spf48, 0);
        EXPECT_EQ(s.sampleRate, 48000);
        EXPECT_FALSE(s.expired);
        start = s.end;
    }
    EXPECT_EQ(list->totalDuration, start);
}

// The generator names each instance from ParseCase::name; gtest needs these names unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(HlsPlaylist, HlsPlaylistParse, ::testing::ValuesIn(parseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The Part's example: scores 5, 1 and 15 choose the audio-only variant.
TEST(HlsPlaylist, VariantsAreSortedAndScored) {
    // The expected order is by bandwidth, descending: high (2000000), mid (500000), audio
    // (100000). chosenVariant indexes that sorted array, so 2 means audio.m3u8.
    auto list = parse(kBase, scoredMaster());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->variantCount, 3);
    EXPECT_EQ(list->segmentCount, 0);
    const char* uris[] = {"http://h/x/high.m3u8", "http://h/x/mid.m3u8", "http://h/x/audio.m3u8"};
    const int32_t bandwidths[] = {2000000, 500000, 100000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text(list->variants[i].uri), uris[i]);
        EXPECT_EQ(list->variants[i].bandwidth, bandwidths[i]);
        // Only audio.m3u8 has no avc1 codec, so only index 2 is audio-only.
        EXPECT_EQ(list->variants[i].audioOnly, i == 2);
        // No stream tag carries LANGUAGE, so every language stays null.
        EXPECT_EQ(list->variants[i].language, nullptr);
    }
    EXPECT_EQ(list->chosenVariant, 2);
}

// ffmpeg's renditions master: the two variant streams score 20 each, the
// default rendition 10; equal bandwidths keep the master's order.
TEST(HlsPlaylist, RenditionsMasterChoosesItsFirstVariantStream) {
    // Four variants: the two STREAM-INF entries first, then the two EXT-X-MEDIA renditions.
    auto list = parse(kBase, renditionsMaster());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->variantCount, 4);
    EXPECT_EQ(list->chosenVariant, 0);
    EXPECT_EQ(text(list->variants[0].uri), "http://h/x/v0.m3u8");
    EXPECT_EQ(text(list->variants[1].uri), "http://h/x/v1.m3u8");
    EXPECT_EQ(text(list->variants[0].group), "group_aud");
    // codecsOrName holds CODECS for a stream entry and NAME for a rendition.
    EXPECT_EQ(text(list->variants[0].codecsOrName), "mp4a.40.2");
    // The renditions: bandwidth 0, after the streams, in their own order.
    EXPECT_EQ(list->variants[2].bandwidth, 0);
    EXPECT_TRUE(list->variants[2].isDefault);
    EXPECT_EQ(text(list->variants[2].codecsOrName), "audio_0");
    EXPECT_EQ(text(list->variants[3].codecsOrName), "audio_1");
    EXPECT_EQ(text(list->variants[3].language), "en");
    EXPECT_FALSE(list->variants[3].isDefault);
    // The default rendition is not marked audio-only, though its TYPE is AUDIO.
    EXPECT_FALSE(list->variants[2].audioOnly);
}

TEST(HlsPlaylist, VariantAttributes) {
    // Expected sorted order: av at 90000, the refused file URI at 80000, last.m3u8 at 60000 and
    // huge.m3u8 at 0.
    auto list = parse(kBase,
                      "#EXTM3U\n"
                      "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=90000,BANDWIDTH=120000,CODECS=\"MP4A.40.5\"\nav.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=2147483647,CODECS=\"mp4a.40.2,mp4a.40.5\"\nhuge.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=80000\nfile:///etc/hosts\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=70000\n#EXT-X-STREAM-INF:BANDWIDTH=60000\nlast.m3u8\n");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->variantCount, 4);
    // AVERAGE-BANDWIDTH wins; INT_MAX is not a bandwidth.
    EXPECT_EQ(text(list->variants[0].uri), "http://h/x/av.m3u8");
    EXPECT_EQ(list->variants[0].bandwidth, 90000);
    // The codec check ignores case: "MP4A.40.5" counts as audio.
    EXPECT_TRUE(list->variants[0].audioOnly);
    // A refused variant keeps its place, without a URI.
    EXPECT_EQ(list->variants[1].uri, nullptr);
    EXPECT_EQ(list->variants[1].bandwidth, 80000);
    // A stream tag that a second one replaces before its URI line.
    EXPECT_EQ(text(list->variants[2].uri), "http://h/x/last.m3u8");
    EXPECT_EQ(list->variants[2].bandwidth, 60000);
    EXPECT_EQ(text(list->variants[3].uri), "http://h/x/huge.m3u8");
    EXPECT_EQ(list->variants[3].bandwidth, 0);
    // Listing only audio codecs still leaves huge.m3u8 not audio-only in this expectation.
    EXPECT_FALSE(list->variants[3].audioOnly);
    // The choice lands on av, first in sorted order.
    EXPECT_EQ(list->chosenVariant, 0);
}

TEST(HlsPlaylist, LiveStartIndex) {
    // Ten 6-second segments starting at 0, so the live edge is at 60 s.
    auto list = parse(kBase, window(0, 10, 6));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->liveStartIndex(20), 6);  // the segment starting at 36 s
    // A negative offset, exactly the window length (60) and anything past it all give index 0,
    // while an offset of 0 gives the last segment, 9.
    EXPECT_EQ(list->liveStartIndex(-1), 0);
    EXPECT_EQ(list->liveStartIndex(0), 9);
    EXPECT_EQ(list->liveStartIndex(60), 0);
    EXPECT_EQ(list->liveStartIndex(127), 0);
    // int8_t(255) wraps to -1, which, like any negative offset, yields 0.
    EXPECT_EQ(list->liveStartIndex(int8_t(255)), 0);
    auto empty = parse(kBase, "#EXTM3U\n");
    // A playlist with no segments yields index 0.
    EXPECT_EQ(empty->liveStartIndex(20), 0);
}

// Collects the media sequence numbers in list order for whole-list comparisons.
std::vector<int64_t> sequences(const HlsPlaylist& list) {
    std::vector<int64_t> out;
    for (int i = 0; i < list.segmentCount; ++i) out.push_back(list.segments[i].mediaSequence);
    return out;
}

// Checks time continuity after merges. The total is measured from the first segment's start, not
// from 0, since merges move the window forward.
void expectContinuous(const HlsPlaylist& list) {
    for (int i = 1; i < list.segmentCount; ++i)
        EXPECT_EQ(list.segments[i].start, list.segments[i - 1].end) << "segment " << i;
    if (list.segmentCount > 0) {
        EXPECT_EQ(list.totalDuration, list.segments[list.segmentCount - 1].end - list.segments[0].start);
    }
}

TEST(HlsPlaylist, MergeMovedByTwoRemovesTwoAndAppendsEachSegmentOnce) {
    auto held = parse(kBase, window(0, 10, 6));
    auto reload = parse(kBase, window(2, 10, 6));
    HlsSegmentList retired;
    // Starts true so the check below proves merge writes false.
    bool restarted = true;
    // Reload 2..11 against held 0..9: merge returns 2 for removing segments 0 and 1, passes them
    // to retired, and appends 10 and 11.
    EXPECT_EQ(held->merge(*reload, &retired, &restarted), 2);
    EXPECT_FALSE(restarted);
    EXPECT_EQ(sequences(*held), (std::vector<int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(held->mediaSequence, 2);
    EXPECT_EQ(retired.count, 2);
    EXPECT_EQ(retired.items[0].mediaSequence, 0);
    // Held time carries on: segment 2 keeps its start at 2 × 6 = 12 s, and the tenth segment ends
    // at 12 + 10 × 6 = 72 s.
    EXPECT_EQ(held->segments[0].start, 12.0);
    EXPECT_EQ(held->segments[9].end, 72.0);
    EXPECT_EQ(text(held->segments[9].uri), "http://h/x/s11.ts");
    expectContinuous(*held);
    // The same reload again changes nothing.
    auto again = parse(kBase, window(2, 10, 6));
    // No restarted pointer is passed; an identical reload removes and adds nothing.
    EXPECT_EQ(held->merge(*again, &retired), 0);
    EXPECT_EQ(held->segmentCount, 10);
}

TEST(HlsPlaylist, FiveMergesOfAWindowMovedByOneKeepTimeContinuous) {
    auto held = parse(kBase, window(0, 5, 6));
    for (int k = 1; k <= 5; ++k) {
        auto reload = parse(kBase, window(k, 5, 6));
        // Each reload moves the window by one, so one segment leaves and one arrives.
        EXPECT_EQ(held->merge(*reload, nullptr), 1);
        EXPECT_EQ(sequences(*held), (std::vector<int64_t>{k, k + 1, k + 2, k + 3, k + 4}));
        expectContinuous(*held);
        // Five 6-second segments always total 30 s, while the first start grows by 6 s with each
        // merge.
        EXPECT_EQ(held->totalDuration, 30.0);
        EXPECT_EQ(held->segments[0].start, 6.0 * k);
        // 20 s before the live edge: the second of five 6-second segments.
        EXPECT_EQ(held->liveStartIndex(20), 1);
    }
}

TEST(HlsPlaylist, AWindowRestartedAtZeroReplacesTheHeldSegments) {
    // Held segments 100..104, 2 s each, end at 10 s.
    auto held = parse(kBase, window(100, 5, 2));
    auto reload = parse(kBase, window(0, 3, 2));
    HlsSegmentList retired;
    bool restarted = false;
    // A reload numbered below the held window counts as a restart: all five held segments are
    // retired, and the reload's three take their place.
    EXPECT_EQ(held->merge(*reload, &retired, &restarted), 5);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(sequences(*held), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(retired.count, 5);
    EXPECT_EQ(held->segments[0].start, 10.0);  // time goes on from the held end
    expectContinuous(*held);
    // After the restart, a negative live offset still gives index 0.
    EXPECT_EQ(held->liveStartIndex(-1), 0);
}

TEST(HlsPlaylist, MergeCarriesEndListAndKeepsAllExpiredSegmentsUntilOneIsLive) {
    auto held = parse(kBase, window(0, 3, 1));
    // Set explicitly so the last check can show that merge leaves the type alone.
    held->type = HlsLive;
    auto jump = parse(kBase, window(10, 2, 1));
    // Every held segment lies below the reload: all expire, none is removed.
    EXPECT_EQ(held->merge(*jump, nullptr), 0);
    // The expired held segments stay in place, followed by the reload's 10 and 11.
    EXPECT_EQ(sequences(*held), (std::vector<int64_t>{0, 1, 2, 10, 11}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(held->segments[i].expired);
    auto last = parse(kBase, window(11, 2, 1, true));
    // The ENDLIST reload starts at 11, so merge removes the three expired segments and segment 10,
    // four in all.
    EXPECT_EQ(held->merge(*last, nullptr), 4);
    EXPECT_EQ(sequences(*held), (std::vector<int64_t>{11, 12}));
    EXPECT_TRUE(held->endList);
    EXPECT_EQ(held->type, HlsLive);  // the type stays; the end is what ENDLIST says
}

// Segments leave a playlist with their local file only when the kit owns it.
TEST(HlsPlaylist, ReleasedSegmentsDeleteOnlyTheirOwnFiles) {
    // scratchDir gives the directory for the two empty files created below.
    const auto dir = qt::test::scratchDir();
    const std::string owned = (dir / "owned").string(), foreign = (dir / "foreign").string();
    // Opening with "wb" and closing at once leaves an empty file at each path.
    for (const std::string& path : {owned, foreign}) std::fclose(std::fopen(path.c_str(), "wb"));
    {
        auto held = parse(kBase, window(0, 2, 1));
        // Both segments get heap copies of their paths, but only segment 0 is marked as owning its
        // file.
        held->segments[0].localPath = strdup(owned.c_str());
        held->segments[0].localOwned = true;
        held->segments[1].localPath = strdup(foreign.c_str());
        HlsSegmentList retired;
        auto reload = parse(kBase, window(1, 2, 1));
        // Reload 1..2 retires segment 0 only, moving it into retired.
        EXPECT_EQ(held->merge(*reload, &retired), 1);
        EXPECT_TRUE(std::filesystem::exists(owned)) << "a retired segment keeps its file until released";
        // Releasing the retired segment that owns its file deletes that file.
        retired.releaseAt(0);
        EXPECT_FALSE(std::filesystem::exists(owned));
    }
    // Segment 1 left along with held at the end of the block, but it did not own its file, so the
    // file survives.
    EXPECT_TRUE(std::filesystem::exists(foreign));
}

// ---------------------------------------------------------------- URIs

struct ResolveCase {
    const char* base;
    const char* reference;
    const char* expected;  // null: refused
};

TEST(HlsResolveUri, Table) {
    // rfc has a path parameter ;p and a query ?q, so "?y" keeps the path and replaces the query,
    // while "#s" keeps both and adds a fragment.
    const char* rfc = "http://a/b/c/d;p?q";
    const ResolveCase cases[] = {
        // RFC 3986 section 5.4.1, the normal examples ("g:h" is another scheme).
        {rfc, "g:h", nullptr},
        {rfc, "g", "http://a/b/c/g"},
        {rfc, "./g", "http://a/b/c/g"},
        {rfc, "g/", "http://a/b/c/g/"},
        {rfc, "/g", "http://a/g"},
        {rfc, "//g", "http://g"},
        {rfc, "?y", "http://a/b/c/d;p?y"},
        {rfc, "g?y", "http://a/b/c/g?y"},
        {rfc, "#s", "http://a/b/c/d;p?q#s"},
        {rfc, "g#s", "http://a/b/c/g#s"},
        {rfc, "g?y#s", "http://a/b/c/g?y#s"},
        {rfc, ";x", "http://a/b/c/;x"},
        {rfc, "g;x", "http://a/b/c/g;x"},
        {rfc, "g;x?y#s", "http://a/b/c/g;x?y#s"},
        {rfc, "", "http://a/b/c/d;p?q"},
        {rfc, ".", "http://a/b/c/"},
        {rfc, "./", "http://a/b/c/"},
        {rfc, "..", "http://a/b/"},
        {rfc, "../", "http://a/b/"},
        {rfc, "../g", "http://a/b/g"},
        {rfc, "../..", "http://a/"},
        {rfc, "../../", "http://a/"},
        {rfc, "../../g", "http://a/g"},
        // The Part's two cases.
        {"http://h/x/y/list.m3u8", "../a/seg.ts", "http://h/x/a/seg.ts"},
        {"http://h/x/", "seg.ts", "http://h/x/seg.ts"},
        // Root-relative, authority-relative, a query holding '/', no path, above the root.
        {"http://h/x/list.m3u8", "/seg.ts", "http://h/seg.ts"},
        {"http://h/x/list.m3u8", "//cdn/x.ts", "http://cdn/x.ts"},
        {"https://h/x/list.m3u8", "//cdn/x.ts", "https://cdn/x.ts"},
        {"http://h/x/list.m3u8?token=a/b/c", "seg.ts", "http://h/x/seg.ts"},
        {"http://h", "seg.ts", "http://h/seg.ts"},
        {"http://h:8080?q=1", "seg.ts", "http://h:8080/seg.ts"},
        {"http://h/x/list.m3u8", "../../../../seg.ts", "http://h/seg.ts"},
        {"http://h/x/list.m3u8", "a/./b/../seg.ts", "http://h/x/a/seg.ts"},
        // Scheme policy.
        {"http://h/x/list.m3u8", "https://cdn/x.ts", "https://cdn/x.ts"},
        {"https://h/x/list.m3u8", "HTTP://cdn/x.ts", "HTTP://cdn/x.ts"},
        {"http://h/x/list.m3u8", "file:///etc/passwd", nullptr},
        {"http://h/x/list.m3u8", "FILE:///etc/passwd", nullptr},
        {"http://h/x/list.m3u8", "memory://audiofile.1234", nullptr},
        {"http://h/x/list.m3u8", "hls://http://h/a.m3u8", nullptr},
        {"http://h/x/list.m3u8", "http:seg.ts", nullptr},
        {"http://h/x/list.m3u8", "data:text/plain,x", nullptr},
        {"file:///srv/hls/list.m3u8", "seg.ts", "file:///srv/hls/seg.ts"},
        {"file:///srv/hls/list.m3u8", "../../etc/x.ts", "file:///etc/x.ts"},
        {"file:///srv/hls/list.m3u8", "file:///tmp/x.ts", "file:///tmp/x.ts"},
        {"file:///srv/hls/list.m3u8", "http://h/x.ts", "http://h/x.ts"},
        {"file:///srv/hls/list.m3u8", "memory://audiofile.1", nullptr},
        {"memory://x/list.m3u8", "seg.ts", nullptr},
        {"not a url", "seg.ts", nullptr},
    };
    // Each base and reference pair goes through hlsResolveUri; a null expectation means the
    // reference must be refused.
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        // The result is a heap string that the caller frees with std::free, as done below for null
        // results too.
        char* resolved = hlsResolveUri(c.base, c.reference);
        if (c.expected == nullptr) {
            EXPECT_EQ(resolved, nullptr) << resolved;
        } else {
            ASSERT_NE(resolved, nullptr);
            EXPECT_STREQ(resolved, c.expected);
        }
        std::free(resolved);
    }
}

// ---------------------------------------------------------------- attributes

struct AttributeCase {
    std::string text;
    std::vector<std::pair<std::string, std::string>> pairs;
};

TEST(HlsPlaylistAttributes, Table) {
    // Builds 33 pairs, K0=0 through K32=32; only the first 32 are expected back, so the parse must
    // stop after 32 attributes and drop K32.
    std::string many;
    std::vector<std::pair<std::string, std::string>> first32;
    for (int i = 0; i < 33; ++i) {
        many += (i ? "," : "") + std::string("K") + std::to_string(i) + "=" + std::to_string(i);
        if (i < 32) first32.push_back({"K" + std::to_string(i), std::to_string(i)});
    }
    // A quoted value keeps its comma, and an unclosed quote runs to the end of the text. Leading
    // spaces are skipped, and text after a closing quote is skipped up to the next comma. Empty
    // values and an empty name are kept. Text without '=' gives no pairs, and a trailing comma
    // adds none.
    const AttributeCase cases[] = {
        {"METHOD=AES-128,URI=\"a,b.bin\",IV=0x01", {{"METHOD", "AES-128"}, {"URI", "a,b.bin"}, {"IV", "0x01"}}},
        {many, first32},
        {"NAME=\"open,ended", {{"NAME", "open,ended"}}},
        {"  NAME=\"x\",   LANGUAGE=\"en\"", {{"NAME", "x"}, {"LANGUAGE", "en"}}},
        {"A=\"x\"junk,B=2", {{"A", "x"}, {"B", "2"}}},
        {"A=,B=", {{"A", ""}, {"B", ""}}},
        {"no pairs here", {}},
        {"", {}},
        {"A=1,", {{"A", "1"}}},
        {"=1", {{"", "1"}}},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The text is given without a terminating zero: values are bounded by it.
        std::vector<char> bytes(c.text.begin(), c.text.end());
        HlsAttribute attributes[kHlsMaxAttributes];
        // Each attribute is a pointer plus a length, so it is compared below through
        // std::string(pointer, length).
        const int count = hlsParseAttributes(bytes.data(), bytes.size(), 0, attributes);
        ASSERT_EQ(count, int(c.pairs.size()));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(std::string(attributes[i].name, attributes[i].nameLength), c.pairs[i].first);
            EXPECT_EQ(std::string(attributes[i].value, attributes[i].valueLength), c.pairs[i].second);
        }
    }
    HlsAttribute a;
    const char name[] = "urix";
    a.name = name;
    a.nameLength = 4;
    EXPECT_TRUE(a.named("URI"));  // matched by its leading characters, without case
    // With length 2, only "ur" is in view, which is shorter than "URI", so the match fails: the
    // whole wanted word must fit within the name.
    a.nameLength = 2;
    EXPECT_FALSE(a.named("URI"));
}

}  // namespace
