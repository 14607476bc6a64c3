// The metadata blocks that end a source, followed back from its end (APEv2 and
// APEv1, Lyrics3 v2.00, ID3v2 with a footer, ID3v1 and "TAG+", in chains), with
// sizes that lie; and the ID3v2 header rule of the scan.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/media/readers/trailingTags.h"
#include "tests/kit/media/Mp3TestSupport.h"

namespace {

using namespace Quarrytone;
using qt::test::concat;
using Bytes = std::vector<uint8_t>;

// Each tail is appended to 5000 bytes of audio and scanned from offset 100 to the source's end.
// The audio should end where the chain's earliest block begins. For "TAG+ and ID3v1" the 355 bytes
// are 227 of TAG+ and 128 of ID3v1, so audioEnd = 5000 + 355 - 355 = 5000.
TEST(TrailingTags, ChainsEndTheAudioWhereTheirFirstBlockBegins) {
    const Bytes audio(5000, 0x11);
    const Bytes ape = qt::test::apeTag(qt::test::apeItem("Cover Art (Front)", qt::test::falseFramePair()), true);
    const Bytes apeV1 = qt::test::apeTag(qt::test::apeItem("Title", {'Q', 'T'}, false), false);
    const Bytes lyrics = qt::test::lyrics3v2({'I', 'N', 'D', '0', '0', '0', '0', '2', '1', '0'});
    const Bytes v1 = qt::test::id3v1Tag("t", "a", "b");
    const Bytes plus = qt::test::id3v1Extended("t", "a", "b");
    const Bytes v2 = qt::test::id3v24WithFooter(qt::test::falseFramePair());
    struct Case {
        const char* what;
        Bytes tail;
        int64_t tagBytes;  // bytes of metadata at the end
        // Expected true when the only blocks found are ID3v1 and TAG+, and also when none is
        // found. Any APE, Lyrics3 or ID3v2 block makes it false.
        bool id3v1Only;
    };
    const Case cases[] = {
        {"nothing", {}, 0, true},
        {"ID3v1", v1, 128, true},
        {"TAG+ and ID3v1", concat({plus, v1}), 355, true},
        {"APEv2 with header", ape, int64_t(ape.size()), false},
        {"APEv1 (no header)", apeV1, int64_t(apeV1.size()), false},
        {"Lyrics3 v2.00", lyrics, int64_t(lyrics.size()), false},
        {"ID3v2 with footer", v2, int64_t(v2.size()), false},
        {"ID3v1 after APEv2", concat({ape, v1}), int64_t(ape.size() + 128), false},
        {"APEv2, Lyrics3, TAG+, ID3v1", concat({ape, lyrics, plus, v1}), int64_t(ape.size() + lyrics.size() + 355), false},
        {"ID3v2 footer, APEv1, ID3v1", concat({v2, apeV1, v1}), int64_t(v2.size() + apeV1.size() + 128), false},
        // Lyrics3 v1 ends in "LYRICSEND": not one of the blocks followed.
        {"Lyrics3 v1 is not followed", {'L', 'Y', 'R', 'I', 'C', 'S', 'E', 'N', 'D'}, 0, true},
        {"LYRICS200 after a size that is no number", {'0', '0', '1', 'x', '0', '0', 'L', 'Y', 'R', 'I', 'C', 'S', '2', '0', '0'}, 0, true},
    };
    for (const Case& c : cases) {
        qt::test::FakeByteSource source(concat({audio, c.tail}));
        const TrailingTags found = findTrailingTags(&source, 100, source.length);
        EXPECT_EQ(found.audioEnd, int64_t(audio.size()) + int64_t(c.tail.size()) - c.tagBytes) << c.what;
        EXPECT_EQ(found.id3v1Only, c.id3v1Only) << c.what;
    }
}

// A size that says the block begins before the audio (or inside its own footer)
// ends the audio there, never later, and no read leaves [start, end).
TEST(TrailingTags, SizesThatLie) {
    // The scan starts at 1000, inside the audio. A size that reaches before that point must clamp
    // the result to 1000 rather than report an earlier end.
    const Bytes audio(3000, 0x11);
    const int64_t start = 1000;
    struct Case {
        const char* what;
        Bytes tail;
        int64_t audioEnd;  // -1: where the tail begins
    };
    const Bytes item = qt::test::apeItem("Cover Art (Front)", Bytes(200, 0x22));
    // Only its length is used, as the default-sized block the size-0 case is measured against.
    // There the 15 bytes taken off are the six-digit size field plus the nine bytes of
    // "LYRICS200".
    const Bytes lyrics = qt::test::lyrics3v2(Bytes(50, 'x'));
    // The APE cases without a header have a tail of the item plus a 32-byte footer. A size of item
    // + 31 puts the block start at 3000 + item + 32 - (item + 31) = 3001, one byte into the item.
    // A size of 0 takes off the footer alone.
    const Case cases[] = {
        {"APE size past the file", qt::test::apeTag(item, true, 0xFFFFFFF0u), start},
        {"APE size reaching before the audio", qt::test::apeTag(item, false, 3000), start},
        {"APE size 0: the footer alone", qt::test::apeTag(item, false, 0), int64_t(audio.size() + item.size())},
        {"APE size one byte short", qt::test::apeTag(item, false, item.size() + 31), int64_t(audio.size() + 1)},
        {"Lyrics3 size 999999", qt::test::lyrics3v2(Bytes(50, 'x'), 999999), start},
        {"Lyrics3 size 0", qt::test::lyrics3v2(Bytes(50, 'x'), 0), int64_t(audio.size() + lyrics.size() - 15)},
        {"ID3v2 footer size past the file", qt::test::id3v24WithFooter(Bytes(100, 0x22), 0x0FFFFFFF), start},
        {"ID3v2 footer that is not syncsafe", [] {
             // The last footer byte is a size byte. Setting its high bit makes the size not
             // syncsafe, so the whole 120-byte tail (10 header, 100 payload, 10 footer) stays
             // audio.
             Bytes tag = qt::test::id3v24WithFooter(Bytes(100, 0x22));
             tag[tag.size() - 1] |= 0x80;
             return tag;
         }(), int64_t(audio.size() + 120)},  // no footer: nothing ends the audio
    };
    for (const Case& c : cases) {
        qt::test::FakeByteSource source(concat({audio, c.tail}));
        const TrailingTags found = findTrailingTags(&source, start, source.length);
        EXPECT_EQ(found.audioEnd, c.audioEnd) << c.what;
        EXPECT_GE(found.audioEnd, start) << c.what;
        // Every logged read must lie inside [start, length), whatever the sizes claim.
        for (const auto& read : source.log) {
            EXPECT_GE(read.offset, start) << c.what;
            EXPECT_LE(int64_t(read.offset) + read.size, source.length) << c.what;
        }
    }
    // A source of nothing but footers is followed 16 blocks back, no further.
    Bytes footers;
    // Forty empty APE blocks with no header, each 32 bytes of footer alone. The scan follows 16 of
    // them, so the audio ends 16 × 32 = 512 bytes before the end, with at most four reads per
    // block.
    for (int i = 0; i < 40; ++i) {
        const Bytes empty = qt::test::apeTag({}, false);
        footers.insert(footers.end(), empty.begin(), empty.end());
    }
    qt::test::FakeByteSource source(footers);
    EXPECT_EQ(findTrailingTags(&source, 0, source.length).audioEnd, int64_t(footers.size()) - 16 * 32);
    EXPECT_LE(source.log.size(), 16u * 4);
}

TEST(TrailingTags, Id3v2HeadersOfTheScan) {
    struct Case {
        const char* what;
        Bytes header;
        int64_t bytes;
    };
    // Copies a header and overwrites one byte, so each bad case differs from a valid 2.3 header in
    // one field. Byte 0 is the first magic byte, byte 3 the major version, byte 4 the revision and
    // byte 8 a size byte.
    auto with = [](Bytes h, size_t at, uint8_t value) {
        h[at] = value;
        return h;
    };
    // A 2.3 header with no flags and size 1000. The tag spans the 10-byte header plus the size,
    // 1010 bytes.
    const Bytes v3 = qt::test::id3v2Header(3, 0, 0, 1000);
    const Case cases[] = {
        {"2.3", v3, 1010},
        {"2.2", qt::test::id3v2Header(2, 0, 0, 1000), 1010},
        {"2.4 with a footer", qt::test::id3v2Header(4, 0, 0x10, 1000), 1020},
        {"2.3 with the footer flag (2.4 only)", qt::test::id3v2Header(3, 0, 0x10, 1000), 1010},
        {"the largest syncsafe size", qt::test::id3v2Header(4, 0, 0, 0x0FFFFFFF), 0x0FFFFFFF + 10},
        {"version 5", with(v3, 3, 5), 0},
        {"version 1", with(v3, 3, 1), 0},
        {"revision 0xFF", with(v3, 4, 0xFF), 0},
        {"a size byte with its high bit", with(v3, 8, 0x80), 0},
        {"not ID3", with(v3, 0, 'X'), 0},
    };
    // id3v2TagBytes gives 0 for any header it refuses. The footer flag 0x10 adds 10 bytes only
    // under version 4, and the largest syncsafe size still comes back as its plain sum with the
    // header.
    for (const Case& c : cases) EXPECT_EQ(id3v2TagBytes(c.header.data()), c.bytes) << c.what;
}

}  // namespace
