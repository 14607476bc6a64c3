/*
 * Builds the expected results for the HLS playlist tests. Each ParseCase pairs a base URL and a
 * playlist text with what parsing must give: whether it is a playlist at all, its header fields,
 * and every segment's URI, timing, sequence number, byte range and key. parseCases() returns its
 * rows by value. Fields are filled by position, so a row only has to spell out fields up to the
 * last one that differs from its default. scoredMaster() and renditionsMaster() return master
 * playlist texts, and window() generates live media playlists of numbered segments for the merge
 * and live-start tests.
 */
#pragma once
// The playlist tables of the HLS tests: shared by the parser tests and, as
// seeds, by the fuzz replay (tests/fuzz/HlsFuzzReplayTest.cpp).

#include <cstdint>
#include <string>
#include <vector>

namespace qt::test::hls {

inline const char* kBase = "http://h/x/list.m3u8";

// What one segment of a parse must hold. An empty uri means refused (null).
struct SegmentExpect {
    // Expected absolute URI after resolution against the row's url. Rows fill the fields in the
    // order uri, duration, sequence, byteLength, byteOffset, keyUri, iv, refused, so trailing
    // fields can be left out.
    std::string uri;
    double duration;
    // Media sequence number. Dropped segments take none: in NonPositiveDurationsDropTheirUri, c.ts
    // is the only segment kept and gets 0.
    int64_t sequence;
    // Both stay 0 when the segment carries no usable byte range.
    int64_t byteLength = 0;
    int64_t byteOffset = 0;
    std::string keyUri = {};  // "" when clear
    std::string iv = {};      // "" when none
    // Set for a segment that stays in the list but is marked refused. In
    // RemoteFileReferencesAreRefused, "fine.ts" keeps its URI yet is refused, because the key in
    // force at that point names a file URI.
    bool refused = false;
};

// One table row. Rows initialize fields by position, so the trailing type, mediaSequence, endList
// and targetDuration keep their defaults unless a row reaches them.
struct ParseCase {
    const char* name;
    std::string url;
    std::string text;
    bool isPlaylist;  // false: parse returns null
    std::vector<SegmentExpect> segments;
    // Rows give 0 where the text ends with ENDLIST or says VOD, and 1 for EVENT without ENDLIST.
    int32_t type = 2;  // HlsLive unless a tag says otherwise
    int64_t mediaSequence = 0;
    bool endList = false;
    // Only the EVENT row sets a target duration (6); every other row expects 0.
    double targetDuration = 0;
};

// The test instantiation names each case from its name field, so names must stay unique and usable
// as test names.
inline std::vector<ParseCase> parseCases() {
    const std::string head = "#EXTM3U\n";
    // "#EXTINF:4" is nine characters, so 55 spaces put the comma at index 64 and 54 put it at
    // index 63. The rows expect a segment only from the index-63 form, and likewise only from the
    // 63-character line without a comma.
    const std::string commaAt64 = "#EXTINF:4" + std::string(55, ' ') + ",\nlate.ts\n";
    const std::string commaAt63 = "#EXTINF:4" + std::string(54, ' ') + ",\nearly.ts\n";
    const std::string noComma64 = "#EXTINF:4" + std::string(55, ' ') + "\nlong.ts\n";
    const std::string noComma63 = "#EXTINF:4" + std::string(54, ' ') + "\nshort.ts\n";
    // In the byte-range rows, a length without @offset continues right after the previous range of
    // the same resource (100@0 then 50 gives offset 100), but starts at 0 for another resource. A
    // range tag placed before its EXTINF still applies. An overflowing or zero length drops the
    // whole range, while an overflowing offset keeps the length at offset 0. A sequence past 2^63
    // - 1 stops the segment list.
    return {
        {"CrlfWithBlankLineBeforeUri", kBase, "#EXTM3U\r\n#EXTINF:4.5,\r\n\r\nseg0.ts\r\n#EXT-X-ENDLIST\r\n", true,
         {{"http://h/x/seg0.ts", 4.5, 0}}, 0, 0, true},
        {"NonPositiveDurationsDropTheirUri", kBase,
         head + "#EXTINF:0,\na.ts\n#EXTINF:-1,\nb.ts\n#EXTINF:2,\nc.ts\n", true, {{"http://h/x/c.ts", 2, 0}}},
        {"CommaAtCharacter64", kBase, head + commaAt64 + commaAt63, true, {{"http://h/x/early.ts", 4, 0}}},
        {"NoCommaAndLength64", kBase, head + noComma64 + noComma63, true, {{"http://h/x/short.ts", 4, 0}}},
        {"UnusableDurations", kBase,
         head + "#EXTINF:nan,\na.ts\n#EXTINF:inf,\nb.ts\n#EXTINF:1e308,\nc.ts\n#EXTINF:86400.5,\nd.ts\n"
                "#EXTINF:86400,\ne.ts\n#EXTINF:,\nf.ts\n#EXTINF:x,\ng.ts\n",
         true, {{"http://h/x/e.ts", 86400, 0}}},
        {"ByteRangeAtZeroThenInherited", kBase,
         head + "#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\nall.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:50\nall.ts\n", true,
         {{"http://h/x/all.ts", 1, 0, 100, 0}, {"http://h/x/all.ts", 1, 1, 50, 100}}},
        {"ByteRangeBeforeItsDuration", kBase,
         head + "#EXT-X-BYTERANGE:1000@5000\n#EXTINF:1,\nall.ts\n#EXTINF:1,\nother.ts\n", true,
         {{"http://h/x/all.ts", 1, 0, 1000, 5000}, {"http://h/x/other.ts", 1, 1, 0, 0}}},
        {"InheritedOffsetOnlyFromTheSameResource", kBase,
         head + "#EXTINF:1,\n#EXT-X-BYTERANGE:100@300\na.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:50\nb.ts\n", true,
         {{"http://h/x/a.ts", 1, 0, 100, 300}, {"http://h/x/b.ts", 1, 1, 50, 0}}},
        {"ByteRangeOverflowIsIgnored", kBase,
         head + "#EXTINF:1,\n#EXT-X-BYTERANGE:99999999999999999999@0\na.ts\n#EXTINF:1,\n"
                "#EXT-X-BYTERANGE:0@7\nb.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:8@99999999999999999999\nc.ts\n",
         true,
         {{"http://h/x/a.ts", 1, 0}, {"http://h/x/b.ts", 1, 1}, {"http://h/x/c.ts", 1, 2, 8, 0}}},
        {"KeysStayInForceUntilTheNextKeyTag", kBase,
         head + "#EXT-X-KEY:METHOD=AES-128,URI=\"../k.bin\",IV=0x0102\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
                "#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nc.ts\n",
         true,
         {{"http://h/x/a.ts", 1, 0, 0, 0, "http://h/k.bin", "0x0102"},
          {"http://h/x/b.ts", 1, 1, 0, 0, "http://h/k.bin", "0x0102"},
          {"http://h/x/c.ts", 1, 2}}},
        {"MediaSequenceBeforePlaylistType", kBase,
         head + "#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
                "#EXTINF:6,\na.ts\n#EXTINF:6,\nb.ts\n",
         true, {{"http://h/x/a.ts", 6, 7}, {"http://h/x/b.ts", 6, 8}}, 1, 7, false, 6},
        {"MediaSequenceOf2To40", kBase,
         head + "#EXT-X-MEDIA-SEQUENCE:1099511627776\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1,\na.ts\n", true,
         {{"http://h/x/a.ts", 1, 1099511627776}}, 0, 1099511627776},
        {"MediaSequenceAt2To63IsIgnored", kBase,
         head + "#EXT-X-MEDIA-SEQUENCE:9223372036854775808\n#EXTINF:1,\na.ts\n", true, {{"http://h/x/a.ts", 1, 0}}},
        {"MediaSequenceAfterASegmentIsIgnored", kBase,
         head + "#EXT-X-MEDIA-SEQUENCE:100\n#EXTINF:1,\na.ts\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:1,\nb.ts\n", true,
         {{"http://h/x/a.ts", 1, 100}, {"http://h/x/b.ts", 1, 101}}, 2, 100},
        {"SequenceNumbersStopAt2To63Minus1", kBase,
         head + "#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n", true,
         {{"http://h/x/a.ts", 1, INT64_MAX}}, 2, INT64_MAX},
        {"EndListMakesItOnDemand", kBase, head + "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n", true,
         {{"http://h/x/a.ts", 1, 0}}, 0, 0, true},
        {"BackslashContinuesALine", kBase, head + "#EXTINF:2,\\\ntitle\na.ts\n#EXTINF:3,\\\r\ntitle\r\nb.ts\n", true,
         {{"http://h/x/a.ts", 2, 0}, {"http://h/x/b.ts", 3, 1}}},
        {"TagsWithoutCase", kBase, "#extm3u\n#ext-x-media-sequence:3\n#extinf:2.5,\na.ts\n#ext-x-endlist\n", true,
         {{"http://h/x/a.ts", 2.5, 3}}, 0, 3, true},
        {"ByteOrderMark", kBase, "\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,\na.ts\n", true, {{"http://h/x/a.ts", 1, 0}}},
        {"NoHeader", kBase, "#EXTINF:1,\na.ts\n", false, {}},
        {"HtmlPage", kBase, "<!DOCTYPE html><html><body>#EXTM3U</body></html>\n", false, {}},
        {"HeaderWithTrailingText", kBase, "#EXTM3Ux\n#EXTINF:1,\na.ts\n", false, {}},
        {"EmptyBody", kBase, "", false, {}},
        {"RemoteFileReferencesAreRefused", kBase,
         head + "#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-KEY:METHOD=AES-128,URI=\"file:///tmp/key\"\n#EXTINF:1,\n"
                "fine.ts\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nmemory://audiofile.1\n#EXTINF:1,\nhls://http://h/a.m3u8\n",
         true,
         {{"", 1, 0, 0, 0, "", "", true},
          {"http://h/x/fine.ts", 1, 1, 0, 0, "", "", true},
          {"", 1, 2, 0, 0, "", "", true},
          {"", 1, 3, 0, 0, "", "", true}}},
        {"LocalPlaylistsMayNameFiles", "file:///srv/hls/list.m3u8",
         head + "#EXTINF:1,\nseg.ts\n#EXTINF:1,\nfile:///other/seg.ts\n#EXTINF:1,\nhttp://h/seg.ts\n", true,
         {{"file:///srv/hls/seg.ts", 1, 0}, {"file:///other/seg.ts", 1, 1}, {"http://h/seg.ts", 1, 2}}},
    };
}

// The masters of the variant tests.
inline std::string scoredMaster() {
    // Variants are listed out of bandwidth order so the test can check they come back sorted,
    // highest first; only audio.m3u8 lacks an avc1 codec.
    return "#EXTM3U\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=500000,CODECS=\"avc1.42e00a,mp4a.40.2\"\nmid.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=100000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.42e00a,mp4a.40.2\"\nhigh.m3u8\n";
}

// As ffmpeg writes a master with audio renditions.
inline std::string renditionsMaster() {
    // The two rendition tags reuse the stream URIs v0.m3u8 and v1.m3u8, and a blank line follows
    // each stream URI, which the parse must skip.
    return "#EXTM3U\n#EXT-X-VERSION:3\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"group_aud\",NAME=\"audio_0\",DEFAULT=YES,URI=\"v0.m3u8\"\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"group_aud\",NAME=\"audio_1\",DEFAULT=NO,LANGUAGE=\"en\",URI=\"v1.m3u8\"\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=140800,CODECS=\"mp4a.40.2\",AUDIO=\"group_aud\"\nv0.m3u8\n\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=140800,CODECS=\"mp4a.40.2\",AUDIO=\"group_aud\"\nv1.m3u8\n\n";
}

// A media playlist of `count` segments of `seconds` each, numbered from
// `first`; `end` adds ENDLIST.
inline std::string window(int64_t first, int count, double seconds, bool end = false) {
    // TARGETDURATION takes the truncated integer of seconds, while each EXTINF uses
    // std::to_string's six-decimal form, e.g. "6.000000".
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(int(seconds)) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int i = 0; i < count; ++i)
        // Unsigned: a window near 2^63 - 1 names segments past it.
        text += "#EXTINF:" + std::to_string(seconds) + ",\ns" + std::to_string(uint64_t(first) + uint64_t(i)) + ".ts\n";
    // ENDLIST goes last, after every segment.
    return end ? text + "#EXT-X-ENDLIST\n" : text;
}

}  // namespace qt::test::hls
