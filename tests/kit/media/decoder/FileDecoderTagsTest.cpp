// The decoder's tags: ID3v2.2 to 2.4 frames in front of MP3 frames (priorities,
// encodings, numbers, pictures, unsynchronisation and frame flags, the walk over
// further frames), ID3v1 and "TAG+", QuickTime fill-in, ownership, and real
// files tagged by ffmpeg and lame.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "tests/kit/media/Mp3TestSupport.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace Quarrytone;
using qt::test::concat;
using qt::test::id3Frame;
using qt::test::id3Text;
using qt::test::id3v2Tag;
using Bytes = std::vector<uint8_t>;

// Audio behind a leading tag: MP3 frames the reader opens (not decoded here).
Bytes audio() { return qt::test::mp3Frames(6); }

// Both the decoder's answer and the case's expectation go through this, so an expected nullptr
// compares equal to a tag the decoder leaves unset.
std::string text(const char* s) { return s ? std::string(s) : std::string("(null)"); }

// A decoder over the bytes, opened (metadata only unless said) and its tags read.
struct Tagged {
    // Members initialise in declaration order: crafted is built from the bytes first, then decoder
    // binds to the decoder inside it, then status takes -1, and only then does the constructor
    // body run.
    qt::test::CraftedDecoder crafted;
    FileDecoder& decoder = crafted.decoder;
    // By default the open is metadata-only, frames up to 65,536 bytes are allowed and pictures are
    // kept. readTags runs only after a successful open, so a failed open leaves the tags unread
    // and status reports why.
    explicit Tagged(Bytes bytes, bool metadataOnly = true, int32_t maxFrameSize = 65536, bool skipPictures = false)
        : crafted(std::move(bytes)) {
        status = crafted.open("crafted", metadataOnly);
        if (status == DecoderOk) decoder.readTags(skipPictures, maxFrameSize);
    }
    // This default is overwritten in the constructor body by the open's result, so a test always
    // sees the real status.
    DecoderStatus status = -1;
};

// Each case checks which frame supplies the title and the artist when several compete: TIT2 beats
// TIT1 in either order, TIT1 beats TIT3, TPE2 beats TPE1, and TPE3 beats TPE4.
TEST(FileDecoderTags, TitleAndArtistPriorities) {
    struct Case {
        const char* what;
        uint8_t version;
        Bytes frames;
        const char* title;
        const char* artist;
    };
    // The expectations also cover two fallbacks. A TIT2 whose UTF-16 text cannot be converted
    // leaves the earlier TIT1 in place, and an oversized TIT2 is skipped so the later TIT1 wins.
    // Version 2.2 uses three-letter ids, and its TP1 here is UTF-16 with the mark FF FE.
    const Case cases[] = {
        {"TIT1 then TIT2", 3,
         concat({id3Frame(3, "TIT1", id3Text(0, "one")), id3Frame(3, "TIT2", id3Text(0, "two"))}), "two", nullptr},
        {"TIT2 then TIT1", 3,
         concat({id3Frame(3, "TIT2", id3Text(0, "two")), id3Frame(3, "TIT1", id3Text(0, "one"))}), "two", nullptr},
        {"TIT3 then TIT1", 3,
         concat({id3Frame(3, "TIT3", id3Text(0, "three")), id3Frame(3, "TIT1", id3Text(0, "one"))}), "one", nullptr},
        {"TIT1 then TIT3", 3,
         concat({id3Frame(3, "TIT1", id3Text(0, "one")), id3Frame(3, "TIT3", id3Text(0, "three"))}), "one", nullptr},
        {"TPE1 then TPE2", 4,
         concat({id3Frame(4, "TPE1", id3Text(3, "first")), id3Frame(4, "TPE2", id3Text(3, "band"))}), nullptr, "band"},
        {"TPE2 then TPE1", 4,
         concat({id3Frame(4, "TPE2", id3Text(3, "band")), id3Frame(4, "TPE1", id3Text(3, "first"))}), nullptr, "band"},
        {"TPE4 then TPE3", 3,
         concat({id3Frame(3, "TPE4", id3Text(0, "four")), id3Frame(3, "TPE3", id3Text(0, "three"))}), nullptr,
         "three"},
        {"a text that does not convert keeps the earlier one", 3,
         concat({id3Frame(3, "TIT1", id3Text(0, "one")), id3Frame(3, "TIT2", Bytes{1, 0xFF, 0xFE})}), "one", nullptr},
        {"a title over 8,191 bytes is passed over", 3,
         concat({id3Frame(3, "TIT2", id3Text(0, std::string(8191, 'x'))), id3Frame(3, "TIT1", id3Text(0, "one"))}),
         "one", nullptr},
        {"version 2.2", 2,
         concat({id3Frame(2, "TT1", id3Text(0, "one")), id3Frame(2, "TT2", id3Text(0, "two")),
                 id3Frame(2, "TP1", id3Text(1, Bytes{0xFF, 0xFE, 'A', 0, 'b', 0}))}),
         "two", "Ab"},
    };
    // Each case's frames are wrapped in an ID3v2 tag of the case's version and put in front of MP3
    // frames, so the open finds audio behind the tag.
    for (const Case& c : cases) {
        Tagged t(concat({id3v2Tag(c.version, 0, c.frames, 20), audio()}));
        ASSERT_EQ(t.status, DecoderOk) << c.what;
        EXPECT_EQ(text(t.decoder.title(false)), text(c.title)) << c.what;
        EXPECT_EQ(text(t.decoder.artist(false)), text(c.artist)) << c.what;
        // tagKind reports the tag's major version, here 2, 3 or 4.
        EXPECT_EQ(t.decoder.tagKind(), c.version) << c.what;
    }
}

// Album text is converted to UTF-8. Track and bpm are parsed from text, and a frame that does not
// parse leaves 0.
TEST(FileDecoderTags, TextEncodingsAndNumbers) {
    struct Case {
        const char* what;
        uint8_t version;
        Bytes frames;
        const char* album;
        int32_t track;
        float bpm;
    };
    // Worked results: ISO-8859-1 0xE9 becomes UTF-8 C3 A9. "5/12" gives 5 because parsing stops at
    // the slash. "x5" gives 0 because the digits must lead, while a leading zero byte and a space
    // are skipped before 4. "99999999999" exceeds INT32_MAX and gives 0, "-3" gives 0, and "nan"
    // is not taken as a tempo. An encoding byte of 9 falls back to ISO-8859-1.
    const Case cases[] = {
        {"album in UTF-16 with mark FE FF", 3, id3Frame(3, "TALB", Bytes{1, 0xFE, 0xFF, 0, 'H', 0, 'i'}), "Hi", 0, 0},
        {"album in ISO-8859-1", 3, id3Frame(3, "TALB", id3Text(0, Bytes{'C', 0xE9})), "C\xC3\xA9", 0, 0},
        {"track 5/12 in ISO-8859-1", 3, id3Frame(3, "TRCK", id3Text(0, "5/12")), nullptr, 5, 0},
        // Version 2.4 as ffmpeg writes it: 03 35 2F 31 32 00 (Decision: the text in its encoding).
        {"track 5/12 in UTF-8", 4, id3Frame(4, "TRCK", Bytes{3, '5', '/', '1', '2', 0}), nullptr, 5, 0},
        {"track in UTF-16", 3, id3Frame(3, "TRCK", Bytes{1, 0xFF, 0xFE, '1', 0, '1', 0}), nullptr, 11, 0},
        {"a 2-byte track frame", 3, id3Frame(3, "TRCK", id3Text(0, "9")), nullptr, 9, 0},
        {"leading spaces and zeros", 3, id3Frame(3, "TRCK", id3Text(0, Bytes{0, ' ', '4'})), nullptr, 4, 0},
        {"no number", 3, id3Frame(3, "TRCK", id3Text(0, "x5")), nullptr, 0, 0},
        {"a track past INT32_MAX", 3, id3Frame(3, "TRCK", id3Text(0, "99999999999")), nullptr, 0, 0},
        {"a negative track", 3, id3Frame(3, "TRCK", id3Text(0, "-3")), nullptr, 0, 0},
        {"version 2.2 TRK", 2, id3Frame(2, "TRK", id3Text(0, "3/9")), nullptr, 3, 0},
        {"bpm", 3, id3Frame(3, "TBPM", id3Text(0, "120")), nullptr, 0, 120.0f},
        {"bpm with a decimal point", 4, id3Frame(4, "TBPM", id3Text(3, "97.5")), nullptr, 0, 97.5f},
        {"bpm in UTF-16", 3, id3Frame(3, "TBPM", Bytes{1, 0xFF, 0xFE, '8', 0, '8', 0}), nullptr, 0, 88.0f},
        {"bpm 'nan' is not a tempo", 3, id3Frame(3, "TBPM", id3Text(0, "nan")), nullptr, 0, 0.0f},
        {"bpm over 1,023 bytes is passed over", 3, id3Frame(3, "TBPM", id3Text(0, "1" + std::string(1023, ' '))),
         nullptr, 0, 0.0f},
        {"version 2.2 TBP", 2, id3Frame(2, "TBP", id3Text(0, "140")), nullptr, 0, 140.0f},
        {"an unknown encoding reads as ISO-8859-1", 3, id3Frame(3, "TALB", Bytes{9, 'A', 0xE9}), "A\xC3\xA9", 0, 0},
    };
    // Where a case has no TALB, TRCK or TBPM frame, the decoder gives a null album, track 0 and
    // bpm 0.
    for (const Case& c : cases) {
        Tagged t(concat({id3v2Tag(c.version, 0, c.frames, 20), audio()}));
        ASSERT_EQ(t.status, DecoderOk) << c.what;
        EXPECT_EQ(text(t.decoder.album(false)), text(c.album)) << c.what;
        EXPECT_EQ(t.decoder.trackNumber(), c.track) << c.what;
        EXPECT_EQ(t.decoder.bpm(), c.bpm) << c.what;
    }
}

// The bytes step by 7 and wrap in uint8_t, so n = 3 gives 0x89, 0x90, 0x97. A shifted, truncated
// or reordered copy therefore fails the byte comparison.
Bytes pictureBytes(size_t n) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(0x89 + i * 7);
    return p;
}

TEST(FileDecoderTags, Pictures) {
    const Bytes png = pictureBytes(300);
    struct Case {
        const char* what;
        uint8_t version;
        Bytes frame;
        bool found;
    };
    // An APIC is laid out as encoding, MIME type with a terminating zero, picture type,
    // description with a terminator in its encoding, then the data. pictureSize must equal the
    // data alone, 300 bytes. The 130-byte MIME type pushes the terminators past 128 bytes, and an
    // APIC of 4 + 60 bytes is under the size limit; neither yields a picture. A version 2.2 PIC
    // has a fixed three-byte format instead of a terminated MIME type.
    const Case cases[] = {
        // Encoding, MIME type, picture type, description, data.
        {"APIC with a MIME type and a description", 3,
         id3Frame(3, "APIC", concat({{0}, Bytes{'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g', 0}, {3}, {'d', 0}, png})),
         true},
        {"APIC with an empty MIME type and description", 4, id3Frame(4, "APIC", concat({{0, 0, 3, 0}, png})), true},
        {"APIC with a UTF-16 description", 3,
         id3Frame(3, "APIC", concat({{1}, Bytes{'i', 0}, {3}, Bytes{0xFF, 0xFE, 'a', 0, 'b', 0, 0, 0}, png})), true},
        {"terminators beyond 128 bytes", 3,
         id3Frame(3, "APIC", concat({{0}, Bytes(130, 'm'), {0, 3, 0}, png})), false},
        {"an APIC of 64 bytes is too small", 3, id3Frame(3, "APIC", concat({{0, 0, 3, 0}, pictureBytes(60)})), false},
        {"version 2.2 PIC", 2, id3Frame(2, "PIC", concat({{0}, Bytes{'P', 'N', 'G'}, {3}, {'x', 0}, png})), true},
        {"PIC in a 2.3 tag is not a picture", 3, id3Frame(3, "PIC ", concat({{0, 0, 3, 0}, png})), false},
    };
    // Padding of 10 is used here; the frame is the whole tag body.
    for (const Case& c : cases) {
        Tagged t(concat({id3v2Tag(c.version, 0, c.frame, 10), audio()}));
        ASSERT_EQ(t.status, DecoderOk) << c.what;
        // When no picture is expected, both the pointer and the size must be empty, and the case
        // skips the data and skip-pictures checks.
        if (!c.found) {
            EXPECT_EQ(t.decoder.picture(false), nullptr) << c.what;
            EXPECT_EQ(t.decoder.pictureSize(), 0) << c.what;
            continue;
        }
        ASSERT_EQ(t.decoder.pictureSize(), int32_t(png.size())) << c.what;
        ASSERT_NE(t.decoder.picture(false), nullptr);
        EXPECT_EQ(Bytes(t.decoder.picture(false), t.decoder.picture(false) + png.size()), png) << c.what;
        // Pictures can be left out.
        Tagged skipped(concat({id3v2Tag(c.version, 0, c.frame, 10), audio()}), true, 65536, true);
        EXPECT_EQ(skipped.decoder.picture(false), nullptr) << c.what;
    }
}

// The picture starts and ends with 0xFF bytes followed by 0xD8, 0xE0 and 0x00, so
// unsynchronisation has escapes to insert inside it and at its end. The decoder must remove them
// to give back these exact bytes.
TEST(FileDecoderTags, UnsynchronisationAndFrameFlags) {
    const Bytes png = concat({{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, pictureBytes(200), {0xFF, 0x00, 0xFF}});
    // Written unsynchronised, this UTF-16 title starts FF 00 FE. A reader that fails to drop the
    // zero sees a broken byte-order mark.
    const Bytes title = {1, 0xFF, 0xFE, 'H', 0, 'i', 0};  // FF FE: unsynchronisation inserts a zero
    const Bytes apic = concat({{0, 0, 3, 0}, png});
    struct Case {
        const char* what;
        Bytes tag;
        const char* title;
        bool picture;
    };
    // A whole version 2.3 tag unsynchronised (flag 0x80): frame sizes count the
    // bytes before the zeros were inserted.
    const Bytes v23body = concat({id3Frame(3, "TIT2", title), id3Frame(3, "APIC", apic)});
    // The block below replaces this with a header whose size matches the unsynchronised body.
    Bytes unsync23 = qt::test::id3v2Header(3, 0, 0x80, 0);
    {
        const Bytes body = qt::test::unsynchronise(v23body);
        // Header flag 0x80 marks the whole tag as unsynchronised. The tag size covers the body as
        // stored, after the zeros were added, plus 10 zero padding bytes.
        unsync23 = concat({qt::test::id3v2Header(3, 0, 0x80, uint32_t(body.size() + 10)), body, Bytes(10, 0)});
    }
    // Version 2.4 frames carry their own flags: unsynchronisation (0x02) and a
    // data-length indicator (0x01) in front of the data.
    const Bytes unsyncTitle = qt::test::unsynchronise(title);
    const Bytes unsyncApic = qt::test::unsynchronise(apic);
    // Prepends a four-byte syncsafe data-length indicator: 7 bits per byte and only the two low
    // bytes set. The 213-byte APIC gives 00 00 01 55, since 213 >> 7 = 1 and 213 & 0x7F = 0x55.
    auto dli = [](const Bytes& data, size_t length) {
        return concat({Bytes{0, 0, uint8_t(length >> 7 & 0x7F), uint8_t(length & 0x7F)}, data});
    };
    // In the data-length case the title is not unsynchronised and carries only flag 0x0001, while
    // the APIC carries 0x0003 with unsynchronised data. Its indicator gives the size before
    // unsynchronisation. Grouping flags (0x0040 in 2.4, 0x0020 in 2.3) add one byte in front of
    // the text, and that byte must be skipped. Compressed (2.3 0x0080) and encrypted (2.4 0x0004)
    // frames are passed over, so the following TIT1 supplies the title.
    const Case cases[] = {
        {"unsynchronised 2.3 tag", unsync23, "Hi", true},
        {"2.4 frames with unsynchronisation",
         id3v2Tag(4, 0, concat({id3Frame(4, "TIT2", unsyncTitle, 0x0002), id3Frame(4, "APIC", unsyncApic, 0x0002)}),
                  10),
         "Hi", true},
        {"2.4 frames with a data-length indicator",
         id3v2Tag(4, 0,
                  concat({id3Frame(4, "TIT2", dli(title, title.size()), 0x0001),
                          id3Frame(4, "APIC", dli(unsyncApic, apic.size()), 0x0003)}),
                  10),
         "Hi", true},
        {"2.4 grouping byte", id3v2Tag(4, 0, id3Frame(4, "TIT2", concat({{7}, title}), 0x0040), 10), "Hi", false},
        {"2.3 grouping byte", id3v2Tag(3, 0, id3Frame(3, "TIT2", concat({{7}, title}), 0x0020), 10), "Hi", false},
        {"a compressed 2.3 frame is passed over",
         id3v2Tag(3, 0, concat({id3Frame(3, "TIT2", title, 0x0080), id3Frame(3, "TIT1", id3Text(0, "one"))}), 10),
         "one", false},
        {"an encrypted 2.4 frame is passed over",
         id3v2Tag(4, 0, concat({id3Frame(4, "TIT2", title, 0x0004), id3Frame(4, "TIT1", id3Text(0, "one"))}), 10),
         "one", false},
        {"a 2.4 extended header", [&] {
             // After the syncsafe size come the number of flag bytes (1) and the flag byte itself
             // (0). Six bytes in all, so the first frame starts right after them.
             const Bytes extended = {0, 0, 0, 6, 1, 0};  // syncsafe size 6, includes itself
             const Bytes body = concat({extended, id3Frame(4, "TIT2", id3Text(3, "Hi"))});
             // Header flag 0x40 announces the extended header; the tag size covers it, the frame
             // and 10 padding bytes.
             return concat({qt::test::id3v2Header(4, 0, 0x40, uint32_t(body.size() + 10)), body, Bytes(10, 0)});
         }(),
         "Hi", false},
        {"a 2.3 extended header", [&] {
             // In 2.3 the size excludes its own four bytes and is followed by two flag bytes and a
             // four-byte padding size. That makes 10 bytes before the first frame.
             const Bytes extended = {0, 0, 0, 6, 0, 0, 0, 0, 0, 0};  // size 6, excludes itself
             const Bytes body = concat({extended, id3Frame(3, "TIT2", id3Text(0, "Hi"))});
             return concat({qt::test::id3v2Header(3, 0, 0x40, uint32_t(body.size() + 10)), body, Bytes(10, 0)});
         }(),
         "Hi", false},
        {"a frame past the tag ends the walk",
         id3v2Tag(3, 0, concat({id3Frame(3, "TIT1", id3Text(0, "one")), id3Frame(3, "TIT2", id3Text(0, "two"), 0, 400)}),
                  10),
         "one", false},
        {"a frame size of 0 ends the walk",
         id3v2Tag(3, 0, concat({id3Frame(3, "TIT1", id3Text(0, "one")), id3Frame(3, "TIT2", {}),
                                id3Frame(3, "TIT2", id3Text(0, "two"))}),
                  10),
         "one", false},
    };
    for (const Case& c : cases) {
        Tagged t(concat({c.tag, audio()}));
        ASSERT_EQ(t.status, DecoderOk) << c.what;
        EXPECT_EQ(text(t.decoder.title(false)), text(c.title)) << c.what;
        // Only the cases with a picture frame compare the picture; the grouping, compression and
        // header cases check the title alone.
        if (c.picture) {
            ASSERT_EQ(t.decoder.pictureSize(), int32_t(png.size())) << c.what;
            EXPECT_EQ(Bytes(t.decoder.picture(false), t.decoder.picture(false) + png.size()), png) << c.what;
        }
    }
}

// The real cbr.mp3 bytes are placed behind the crafted tag, so the decoder must skip exactly the
// tag's stored length to find the first audio frame.
TEST(FileDecoderTags, UnsynchronisedTagInFrontOfARealFile) {
    // An unsynchronised version 2.3 tag (title with the mark FF FE, a picture
    // with FF bytes) in front of cbr.mp3: the tags read right, and the audio
    // behind the tag decodes as the untagged file does.
    const auto path = qt::test::mediaFixture("cbr.mp3");
    if (path.empty()) return;
    const Bytes mp3 = qt::test::readFileBytes(path);
    const Bytes png = concat({{0xFF, 0xD8, 0xFF, 0xE0}, pictureBytes(300), {0xFF}});
    const Bytes body = qt::test::unsynchronise(concat({id3Frame(3, "TIT2", Bytes{1, 0xFF, 0xFE, 'H', 0, 'i', 0}),
                                                       id3Frame(3, "APIC", concat({{0, 0, 3, 0}, png}))}));
    // The header's size counts the unsynchronised body plus 16 zero padding bytes.
    const Bytes tag = concat({qt::test::id3v2Header(3, 0, 0x80, uint32_t(body.size() + 16)), body, Bytes(16, 0)});
    qt::test::CraftedDecoder crafted(concat({tag, mp3}));
    ASSERT_EQ(crafted.open("tagged.mp3"), DecoderOk);
    // A maxFrameSize of 0 still lets the 300-plus-byte picture through, because the crafted source
    // is complete.
    crafted.decoder.readTags(false, 0);
    EXPECT_EQ(text(crafted.decoder.title(false)), "Hi");
    ASSERT_EQ(crafted.decoder.pictureSize(), int32_t(png.size()));
    EXPECT_TRUE(Bytes(crafted.decoder.picture(false), crafted.decoder.picture(false) + png.size()) == png);
    // The untagged file is opened from disk. Every decoded sample must match, which shows the tag
    // bytes were neither decoded as audio nor cut into the stream.
    FileDecoder plain;
    ASSERT_EQ(plain.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
    EXPECT_TRUE(qt::test::decodeRest(crafted.decoder, 4096) == qt::test::decodeRest(plain, 4096));
}

TEST(FileDecoderTags, TheWalkOverFurtherFrames) {
    // COMM layout: encoding 0, the language "eng", a description "d" with its terminator, then the
    // text "note".
    const Bytes comment = concat({{0}, Bytes{'e', 'n', 'g'}, {'d', 0}, Bytes{'n', 'o', 't', 'e'}});
    const Bytes frames = concat({id3Frame(3, "TIT2", id3Text(0, "title")), id3Frame(3, "TSSE", id3Text(0, "enc")),
                                 id3Frame(3, "COMM", comment), id3Frame(3, "PRIV", Bytes(3000, 0x42)),
                                 id3Frame(3, "TXXX", Bytes{0, 'k', 0, 'v'})});
    qt::test::CraftedDecoder crafted(concat({id3v2Tag(3, 0, frames, 30), audio()}));
    FileDecoder& decoder = crafted.decoder;
    ASSERT_EQ(crafted.open(), DecoderOk);
    // Starting the walk reads nothing yet: the title stays null until nextTagFrame moves through
    // the tag.
    decoder.startTagWalk(false, 100);
    EXPECT_EQ(decoder.title(false), nullptr);
    // TIT2 is taken into the title as the walk passes it and is not handed out. The first frame
    // returned is TSSE: 4 bytes, the encoding byte 0 plus "enc".
    ASSERT_EQ(decoder.nextTagFrame(), 4u);
    EXPECT_EQ(text(decoder.title(false)), "title") << "taken on the way";
    // The id packs the four characters with the first in the low byte, so 'T' is bits 0 to 7 and
    // 'E' bits 24 to 31.
    EXPECT_EQ(decoder.tagFrameId(), uint32_t('T' | 'S' << 8 | 'S' << 16 | 'E' << 24));
    EXPECT_EQ(decoder.tagFrameSize(), 4u);
    EXPECT_EQ(std::memcmp(decoder.tagFrameData(), "\0enc", 4), 0);
    // tagFrameText converts from the given offset, where the encoding byte is. It returns a
    // malloc'd string that the caller frees with std::free.
    char* t = decoder.tagFrameText(0);
    EXPECT_EQ(text(t), "enc");
    std::free(t);
    // Offsets outside the frame give null: -1 is before it, and 4 equals its size. Offset 2 leaves
    // two bytes, which the test also expects to be refused.
    EXPECT_EQ(decoder.tagFrameText(-1), nullptr) << "before the frame";
    EXPECT_EQ(decoder.tagFrameText(4), nullptr) << "past the frame";
    EXPECT_EQ(decoder.tagFrameText(2), nullptr) << "under 3 bytes";

    ASSERT_EQ(decoder.nextTagFrame(), uint32_t(comment.size()));
    EXPECT_EQ(decoder.tagFrameId(), uint32_t('C' | 'O' << 8 | 'M' << 16 | 'M' << 24));
    // The frame of 3,000 bytes is handed out: the source is complete.
    ASSERT_EQ(decoder.nextTagFrame(), 3000u);
    ASSERT_EQ(decoder.nextTagFrame(), 4u);
    // Once the frames run out the walk keeps returning 0 rather than starting over.
    EXPECT_EQ(decoder.nextTagFrame(), 0u);
    EXPECT_EQ(decoder.nextTagFrame(), 0u);
    // readTags after a walk reads nothing again.
    decoder.readTags(false, 100);
    EXPECT_EQ(text(decoder.title(false)), "title");

    // On a source that is not complete, frames above maxFrameSize are passed over
    // (-1: every one of them).
    for (int32_t maxFrameSize : {100, -1}) {
        qt::test::CraftedDecoder arriving(concat({id3v2Tag(3, 0, frames, 30), audio()}));
        ASSERT_EQ(arriving.open(), DecoderOk);
        // Marked incomplete after the open and before the walk, so the size limit applies during
        // the walk.
        arriving.source.complete = false;
        arriving.decoder.startTagWalk(false, maxFrameSize);
        std::vector<uint32_t> sizes;
        for (uint32_t n; (n = arriving.decoder.nextTagFrame()) != 0;) sizes.push_back(n);
        // With limit 100, only the 3,000-byte PRIV is dropped, leaving TSSE (4), COMM and TXXX
        // (4). With -1, every frame counts as too large, so nothing is handed out.
        EXPECT_EQ(sizes, maxFrameSize < 0 ? std::vector<uint32_t>{} : (std::vector<uint32_t>{4, uint32_t(comment.size()), 4}));
    }
}

TEST(FileDecoderTags, Id3v1AndExtended) {
    Bytes comment(30, 0);
    std::memcpy(comment.data(), "a comment", 9);
    // Byte 28 is already zero from the fill, so the tag is read as version 1.1 and byte 29 (7)
    // becomes the track.
    comment[29] = 7;  // ID3v1.1: byte 28 zero, byte 29 the track
    // The album's 0xE9 is a raw ISO-8859-1 byte. The ID3v1 check below expects it back
    // unconverted, unlike the UTF-8 conversion of ID3v2 text.
    const Bytes v1 = qt::test::id3v1Tag("Title One", "Artist", "Album \xE9", comment);
    {
        // The ID3v1 tag trails the audio, as the format requires.
        Tagged t(concat({audio(), v1}));
        ASSERT_EQ(t.status, DecoderOk);
        EXPECT_EQ(t.decoder.tagKind(), 1);
        EXPECT_EQ(text(t.decoder.title(false)), "Title One");
        EXPECT_EQ(text(t.decoder.artist(false)), "Artist");
        EXPECT_EQ(text(t.decoder.album(false)), "Album \xE9") << "ID3v1 text is handed out as stored";
        EXPECT_EQ(t.decoder.trackNumber(), 7);
    }
    {
        // The comment is one "COMM" frame of 29 bytes (31 without the track byte).
        qt::test::CraftedDecoder crafted(concat({audio(), v1}));
        ASSERT_EQ(crafted.open(), DecoderOk);
        crafted.decoder.startTagWalk(false, 0);
        ASSERT_EQ(crafted.decoder.nextTagFrame(), 29u);
        EXPECT_EQ(crafted.decoder.tagFrameId(), uint32_t('C' | 'O' << 8 | 'M' << 16 | 'M' << 24));
        // The zero-filled comment field ends the C string right after "a comment".
        EXPECT_EQ(std::string(crafted.decoder.tagFrameData()), "a comment");
        EXPECT_EQ(crafted.decoder.nextTagFrame(), 0u);
        // Thirty non-zero bytes leave byte 28 non-zero, so there is no track byte: the frame grows
        // to 31 and the track stays 0.
        Bytes long30(30, 'c');
        qt::test::CraftedDecoder full(concat({audio(), qt::test::id3v1Tag("t", "a", "b", long30)}));
        ASSERT_EQ(full.open(), DecoderOk);
        full.decoder.startTagWalk(false, 0);
        EXPECT_EQ(full.decoder.nextTagFrame(), 31u);
        EXPECT_EQ(full.decoder.trackNumber(), 0);
    }
    {
        // "TAG+" in front of "TAG": 90-byte fields, the ID3v1 part first.
        const Bytes extended = qt::test::id3v1Extended(std::string(60, 'T'), std::string(60, 'A'), "");
        Tagged t(concat({audio(), extended, qt::test::id3v1Tag(std::string(30, 't'), std::string(30, 'a'), "al")}));
        ASSERT_EQ(t.status, DecoderOk);
        EXPECT_EQ(text(t.decoder.title(false)), std::string(30, 't') + std::string(60, 'T'));
        EXPECT_EQ(text(t.decoder.artist(false)), std::string(30, 'a') + std::string(60, 'A'));
        EXPECT_EQ(text(t.decoder.album(false)), "al");
        EXPECT_EQ(t.decoder.trackNumber(), 0);
    }
    {
        // Empty fields stay unset; QuickTime metadata would fill them.
        Tagged t(concat({audio(), qt::test::id3v1Tag("", "", "")}));
        EXPECT_EQ(t.decoder.title(false), nullptr);
        EXPECT_EQ(t.decoder.artist(false), nullptr);
    }
}

TEST(FileDecoderTags, QuickTimeFillsWhatIsMissing) {
    qt::test::CraftedDecoder crafted(concat({id3v2Tag(3, 0, id3Frame(3, "TIT2", id3Text(0, "id3 title")), 10), audio()}));
    ASSERT_EQ(crafted.open(), DecoderOk);
    // The QuickTime strings are set on the internals directly, after the open and before readTags,
    // which is when the fill-in happens.
    FileDecoderInternals& d = *crafted.decoder.internals;
    d.quickTimeArtist = strdup("qt artist");
    d.quickTimeTitle = strdup("qt title");
    crafted.decoder.readTags(false, 0);
    // The ID3 title takes precedence over the QuickTime title. Artist has no ID3 frame, so the
    // QuickTime one fills it. Album has neither and stays null.
    EXPECT_EQ(text(crafted.decoder.title(false)), "id3 title");
    EXPECT_EQ(text(crafted.decoder.artist(false)), "qt artist");
    EXPECT_EQ(crafted.decoder.album(false), nullptr);
    // Without a tag too.
    qt::test::CraftedDecoder untagged(audio());
    ASSERT_EQ(untagged.open(), DecoderOk);
    untagged.decoder.internals->quickTimeTitle = strdup("qt title");
    untagged.decoder.readTags(false, 0);
    EXPECT_EQ(text(untagged.decoder.title(false)), "qt title");
}

TEST(FileDecoderTags, OwnershipAndRepeatedReads) {
    const Bytes tag = id3v2Tag(3, 0, concat({id3Frame(3, "TIT2", id3Text(0, "mine")),
                                              id3Frame(3, "APIC", concat({{0, 0, 3, 0}, pictureBytes(100)}))}),
                               10);
    qt::test::CraftedDecoder crafted(concat({tag, audio()}));
    FileDecoder& decoder = crafted.decoder;
    ASSERT_EQ(crafted.open(), DecoderOk);
    decoder.readTags(false, 0);
    // The source logs each read; an unchanged count after the second readTags shows the tags are
    // not read again.
    const size_t reads = crafted.source.log.size();
    decoder.readTags(false, 0);
    EXPECT_EQ(crafted.source.log.size(), reads) << "readTags twice reads once";

    // Passing true hands the string over: the caller must free it, and the decoder afterwards
    // gives null for both true and false.
    char* title = decoder.title(true);
    EXPECT_EQ(text(title), "mine");
    EXPECT_EQ(decoder.title(true), nullptr) << "handed over";
    EXPECT_EQ(decoder.title(false), nullptr);
    std::free(title);
    uint8_t* picture = decoder.picture(true);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(decoder.picture(false), nullptr);
    // Handing over the picture drops the pointer but keeps the reported size of 100.
    EXPECT_EQ(decoder.pictureSize(), 100);
    std::free(picture);
    // What the decoder still holds goes with the next open (LeakSanitizer checks).
    decoder.readTags(false, 0);
    ASSERT_EQ(crafted.open(), DecoderOk);
    // A fresh open clears the tags, and only a new readTags brings the title back from the bytes.
    EXPECT_EQ(decoder.title(false), nullptr) << "the next open starts without tags";
    decoder.readTags(false, 0);
    EXPECT_EQ(text(decoder.title(false)), "mine");
}

TEST(FileDecoderTags, NothingBeforeAnOpenOrForRawPcm) {
    // Every tag and walk accessor must give null, 0 or 0.0 when no tag source exists. readTags and
    // startTagWalk are called first so they run on that state too.
    auto expectNothing = [](FileDecoder& decoder, const char* what) {
        decoder.readTags(false, 0);
        decoder.startTagWalk(false, 0);
        EXPECT_EQ(decoder.nextTagFrame(), 0u) << what;
        EXPECT_EQ(decoder.title(true), nullptr) << what;
        EXPECT_EQ(decoder.artist(false), nullptr) << what;
        EXPECT_EQ(decoder.album(false), nullptr) << what;
        EXPECT_EQ(decoder.picture(false), nullptr) << what;
        EXPECT_EQ(decoder.pictureSize(), 0) << what;
        EXPECT_EQ(decoder.trackNumber(), 0) << what;
        EXPECT_EQ(decoder.bpm(), 0.0f) << what;
        EXPECT_EQ(decoder.tagFrameId(), 0u) << what;
        EXPECT_EQ(decoder.tagFrameData(), nullptr) << what;
        EXPECT_EQ(decoder.tagFrameSize(), 0u) << what;
        EXPECT_EQ(decoder.tagFrameText(0), nullptr) << what;
        EXPECT_EQ(decoder.tagKind(), 0) << what;
    };
    FileDecoder fresh;
    expectNothing(fresh, "before an open");
    MemoryAudio* raw = MemoryAudio::createWithData(1, 44100, 4096 * 4);
    ASSERT_NE(raw, nullptr);
    MemoryAudio::setSize(raw, 4096);
    FileDecoder pcm;
    // A memory object of raw PCM has no container, so there is nothing to read tags from.
    ASSERT_EQ(pcm.openMemoryObject(raw, false), DecoderOk);
    expectNothing(pcm, "raw PCM");
    // The status of this open is ignored; it runs before releaseAndFree frees the memory object.
    pcm.open("", false, 0, 0, 0, nullptr);
    MemoryAudio::releaseAndFree(raw);
}

TEST(FileDecoderTags, HostileTags) {
    // Each ends the walk or leaves the tag unset: nothing read outside the source
    // (the scripted source fails the test otherwise), no crash under ASan.
    const Bytes title = id3Frame(3, "TIT2", id3Text(0, "ok"));
    // These headers and frames declare sizes far beyond the data. 0x0FFFFFFF is the largest 28-bit
    // syncsafe size and 0xFFFFFFFF the largest plain 32-bit size, so any size sums must stay in
    // range. The cut APIC has only two bytes where the indicator needs four, and the odd UTF-16
    // text ends in the middle of a code unit.
    const std::vector<std::pair<const char*, Bytes>> tags = {
        {"a tag size past the file", concat({qt::test::id3v2Header(3, 0, 0, 100000), title})},
        {"the largest tag size", concat({qt::test::id3v2Header(4, 0, 0, 0x0FFFFFFF), title})},
        {"an unsynchronised tag past the file", concat({qt::test::id3v2Header(3, 0, 0x80, 0x0FFFFFFF), title})},
        {"a frame of 0xFFFFFFFF bytes", id3v2Tag(3, 0, id3Frame(3, "TIT2", id3Text(0, "x"), 0, 0xFFFFFFFF), 10)},
        {"an extended header of 0xFFFFFFFF bytes", concat({qt::test::id3v2Header(3, 0, 0x40, 40),
                                                           Bytes{0xFF, 0xFF, 0xFF, 0xFF}, title, Bytes(20, 0)})},
        {"an APIC whose data-length indicator is cut", id3v2Tag(4, 0, id3Frame(4, "APIC", Bytes{0, 0}, 0x0001), 10)},
        {"odd UTF-16", id3v2Tag(3, 0, id3Frame(3, "TIT2", Bytes{1, 0xFF, 0xFE, 'a', 0, 'b'}), 10)},
    };
    // In front of the audio (a tag past the file leaves no audio: 1005) and
    // behind it, where the tag reaches past the end of the source.
    for (const auto& [what, tag] : tags) {
        // Each tag is tried leading and trailing, with both a metadata-only and a full open: four
        // opens per tag.
        for (bool trailing : {false, true}) {
            for (bool metadataOnly : {true, false}) {
                SCOPED_TRACE(std::string(what) + (trailing ? ", trailing" : ", leading"));
                Tagged t(trailing ? concat({audio(), tag}) : concat({tag, audio()}), metadataOnly);
                // A leading tag that claims more than the file can leave no audio to find. The
                // only failure accepted is an unknown format.
                if (t.status != DecoderOk) {
                    EXPECT_EQ(t.status, DecoderUnknownFormat);
                    continue;
                }
                // A limit of -1 on a complete source still hands frames out, so the walk visits
                // everything the decoder accepts.
                t.decoder.startTagWalk(false, -1);
                int frames = 0;
                while (t.decoder.nextTagFrame() != 0) ASSERT_LT(++frames, 100);
                // Byte 3 of an ID3v2 header is the major version, so the expected tag kind is that
                // version when it is 3 or 4.
                EXPECT_EQ(t.decoder.tagKind(), tag[3] == 3 || tag[3] == 4 ? tag[3] : 0);
            }
        }
    }
    // A tag at the end of a tiny source.
    Tagged tail(concat({audio(), qt::test::id3v2Header(3, 0, 0, 30)}));
    EXPECT_EQ(tail.status, DecoderOk);
}

// ---- Real files --------------------------------------------------------------------

TEST(FileDecoderTags, FilesTaggedByFfmpegAndLame) {
    // The tagged fixtures are checked against ffmpeg's own extraction, so the test cannot run
    // without it.
    if (!qt::test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        int32_t kind;
        const char* title;
        const char* album;
        int32_t track;
        float bpm;
        bool picture;
    };
    // lame_v1.mp3 carries only ID3v1 (kind 1) and lame_v2.mp3 an ID3v2.3 tag. Only the
    // ffmpeg-written files have bpm and a picture.
    const Case cases[] = {
        {"tagged_v23.mp3", 3, "Quarry Caf\xC3\xA9", "Tests in Stone", 5, 120.0f, true},
        {"tagged_v24.mp3", 4, "Quarry Caf\xC3\xA9", "Tests in Stone", 5, 120.0f, true},
        {"lame_v1.mp3", 1, "Quarry Title", "Tests in Stone", 7, 0.0f, false},
        {"lame_v2.mp3", 3, "Quarry Title", "Tests in Stone", 7, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = qt::test::mediaFixture(c.name);
        // A missing fixture ends the whole test at that point, so later cases are not run either.
        if (path.empty()) return;
        FileDecoder decoder;
        ASSERT_EQ(decoder.open(path.c_str(), true, 0, 0, 0, nullptr), DecoderOk);
        decoder.readTags(false, 65536);
        EXPECT_EQ(decoder.tagKind(), c.kind);
        // Kind 0 is what the MP3 reader reports for all four fixtures.
        EXPECT_EQ(decoder.formatKind(), 0);
        // ID3v1 fields are handed out as stored: lame pads them with spaces or zeros.
        std::string title = text(decoder.title(false)), album = text(decoder.album(false));
        while (!title.empty() && title.back() == ' ') title.pop_back();
        while (!album.empty() && album.back() == ' ') album.pop_back();
        // Titles and albums are compared after the trailing spaces are cut. The artist below is
        // compared on its first 11 characters, so padding after it does not matter.
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(std::string(text(decoder.artist(false))).substr(0, 11), "Stone Mason");
        EXPECT_EQ(album, c.album);
        EXPECT_EQ(decoder.trackNumber(), c.track);
        EXPECT_EQ(decoder.bpm(), c.bpm);
        if (!c.picture) continue;
        // The picture equals the one ffmpeg takes out of the file.
        const auto cover = qt::test::scratchDir() / "cover.png";
        // The image stream is copied out unchanged, without re-encoding, so its bytes equal the
        // embedded picture data; exit status 0 means ffmpeg succeeded.
        ASSERT_EQ(qt::test::runCommand("ffmpeg -v error -i '" + path.string() + "' -map 0:v -c copy -f image2 -y '" +
                                       cover.string() + "'"),
                  0);
        const Bytes expected = qt::test::readFileBytes(cover);
        // The size is asserted first so the byte comparison never reads past the decoder's
        // picture.
        ASSERT_EQ(decoder.pictureSize(), int32_t(expected.size()));
        EXPECT_TRUE(Bytes(decoder.picture(false), decoder.picture(false) + expected.size()) == expected);
    }
}

}  // namespace
