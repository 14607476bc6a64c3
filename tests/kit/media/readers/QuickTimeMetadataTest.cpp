// The QuickTime "keys"/"ilst" walk: keys matched by order, value conversions,
// the size limits, malformed entries and items, both forms of "meta", and the
// ffmpeg movies through the decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/readers/quickTimeMetadata.h"
#include "tests/kit/media/AacTestSupport.h"

using namespace Quarrytone;
using qt::test::box;
using qt::test::ByteBuilder;
using qt::test::concat;
using qt::test::textBytes;

namespace {

// A "keys" atom: entry count, then (size, "mdta", key) per key; a size given
// for an entry overrides its true size.
std::vector<uint8_t> keysAtom(const std::vector<std::string>& keys, int64_t entries = -1,
                              std::vector<int64_t> sizes = {}) {
    // The payload is built bare and box() adds the atom header. The first word is the version and
    // flags field, left zero.
    ByteBuilder b;
    // The entry count is written as given when `entries` is non-negative, so a test can claim more
    // entries than follow, such as 0xFFFFFFFF.
    b.be32(0).be32(entries >= 0 ? uint32_t(entries) : uint32_t(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
        // An entry's true size is its 4-byte size, the 4 bytes of "mdta" and the key. artistKey,
        // 26 characters, gives 34. A non-negative sizes[i] replaces it.
        const uint32_t size = i < sizes.size() && sizes[i] >= 0 ? uint32_t(sizes[i]) : uint32_t(keys[i].size() + 8);
        b.be32(size).text("mdta").text(keys[i].c_str());
    }
    return box("keys", b.bytes);
}

// An "ilst" item: (size, index, data atom (size, "data", version, type, locale, value)).
std::vector<uint8_t> item(uint32_t index, const std::vector<uint8_t>& value, uint8_t type = 1, uint8_t version = 0,
                          int64_t dataSize = -1) {
    ByteBuilder b;
    // The data atom's true size is 16 header bytes plus the value: size, "data", version, three
    // flag bytes with the type last, and locale. "Art" gives 19.
    const uint32_t d = dataSize >= 0 ? uint32_t(dataSize) : uint32_t(value.size() + 16);
    // The item adds its own size and index, so "Art" makes 24 + 3 = 27 bytes. The item size is
    // always true; only the data size can be overridden.
    b.be32(uint32_t(value.size() + 24)).be32(index).be32(d).text("data").u8(version).u8(0).u8(0).u8(type).be32(0);
    b.append(value);
    return b.bytes;
}

// Items are laid end to end in the given order, which is the order the walk matches them to keys.
std::vector<uint8_t> ilstAtom(const std::vector<std::vector<uint8_t>>& items) {
    std::vector<uint8_t> all;
    for (const auto& i : items) all.insert(all.end(), i.begin(), i.end());
    return box("ilst", all);
}

// moov/udta/meta (with version and flags unless `plain`) holding the atoms.
std::vector<uint8_t> movie(const std::vector<uint8_t>& keys, const std::vector<uint8_t>& ilst, bool plain = false) {
    ByteBuilder meta;
    // These four zero bytes are the version and flags of one form of meta. `plain` leaves them
    // out, giving the QuickTime form with children right after the header.
    if (!plain) meta.be32(0);
    // hdlr comes first, then the two atoms in argument order, so passing the ilst first puts it
    // ahead of keys.
    meta.append(box("hdlr", std::vector<uint8_t>(25, 0))).append(keys).append(ilst);
    return box("moov", box("udta", box("meta", meta.bytes)));
}

struct Found {
    std::string artist, title;
    bool hasArtist = false, hasTitle = false;
    bool result = false;
};

// Runs the walk over the bytes alone and returns what it found; the strings it hands back are
// released here with std::free.
Found walk(const std::vector<uint8_t>& bytes) {
    qt::test::FakeByteSource source(bytes);
    char* artist = nullptr;
    char* title = nullptr;
    char* album = nullptr;
    quickTimeWalkState state;
    state.source = &source;
    state.artist = &artist;
    state.title = &title;
    state.album = &album;
    Found found;
    found.result = readQuickTimeMetadata(&state, source.length);
    // No case expects an album, not even the one whose keys name com.apple.quicktime.album.
    EXPECT_EQ(album, nullptr);
    // The value is copied before the free below. hasArtist records that the pointer was set, so an
    // empty value still counts as found.
    if (artist) found.artist = artist, found.hasArtist = true;
    if (title) found.title = title, found.hasTitle = true;
    std::free(artist);
    std::free(title);
    return found;
}

const std::string artistKey = "com.apple.quicktime.artist";
const std::string nameKey = "com.apple.quicktime.displayname";

}  // namespace

TEST(QuickTimeMetadata, KeysAreMatchedToItemsByOrder) {
    // Each case names what it checks and gives the expected artist and title, null where the value
    // must stay unset. In the order case the keys are (name, artist) and the items carry indices 7
    // and 3. The first item goes to the first key, so the title is First and the artist Second.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* artist;
        const char* title;
    } cases[] = {
        {"artist then display name", movie(keysAtom({artistKey, nameKey}), ilstAtom({item(1, textBytes("Art")), item(2, textBytes("Ttl"))})),
         "Art", "Ttl"},
        {"only the display name, second", movie(keysAtom({"com.apple.quicktime.album", nameKey}),
                                                ilstAtom({item(1, textBytes("Alb")), item(2, textBytes("Ttl"))})),
         nullptr, "Ttl"},
        {"items matched by order, not by their own index",
         movie(keysAtom({nameKey, artistKey}), ilstAtom({item(7, textBytes("First")), item(3, textBytes("Second"))})),
         "Second", "First"},
        {"a longer key does not match", movie(keysAtom({artistKey + "X", nameKey}),
                                              ilstAtom({item(1, textBytes("A")), item(2, textBytes("T"))})),
         nullptr, "T"},
        {"a key entry of 8 bytes is passed over but counted",
         movie(keysAtom({"", artistKey}), ilstAtom({item(1, textBytes("zero")), item(2, textBytes("Art"))})), "Art",
         nullptr},
        {"a data atom of another version is counted, not read",
         movie(keysAtom({artistKey, nameKey}), ilstAtom({item(1, textBytes("A"), 1, 1), item(2, textBytes("T"))})),
         nullptr, "T"},
        {"UTF-16", movie(keysAtom({nameKey}), ilstAtom({item(1, {0x00, 0x43, 0x00, 0xE9, 0x00, 0x21}, 2)})), nullptr,
         "C\xC3\xA9!"},
        {"a value of another type gives nothing", movie(keysAtom({nameKey}), ilstAtom({item(1, {0, 0, 0, 7}, 21)})),
         nullptr, nullptr},
        {"meta without version and flags",
         movie(keysAtom({artistKey, nameKey}), ilstAtom({item(1, textBytes("Art")), item(2, textBytes("Ttl"))}), true),
         "Art", "Ttl"},
        {"ilst before keys is not read", movie(ilstAtom({item(1, textBytes("Art"))}), keysAtom({artistKey})), nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = walk(c.bytes);
        // The walk reports success in every case here, including those that find nothing.
        EXPECT_TRUE(f.result);
        // Comparing presence with the expected value being non-null checks that absent values stay
        // absent, not only that present ones match.
        EXPECT_EQ(f.hasArtist, c.artist != nullptr);
        if (c.artist) {
            EXPECT_EQ(f.artist, c.artist);
        }
        EXPECT_EQ(f.hasTitle, c.title != nullptr);
        if (c.title) {
            EXPECT_EQ(f.title, c.title);
        }
    }
}

TEST(QuickTimeMetadata, MalformedAtomsEndTheirLoops) {
    // Entries and items are held to their atom; none of these reads outside the
    // copied payload (AddressSanitizer) or loops without end.
    const auto art = item(1, textBytes("Art"));
    const auto good = ilstAtom({art});
    // artist says whether "Art" must still be found. The two 4,096-byte cases are sized to land
    // exactly on that total. keys is 8 header + 8 version/count + 34 for the artist entry + 8 for
    // the long entry's header, plus its key. ilst is 8 + 27 + 24 plus the second value. Both
    // expect nothing from an atom of that size.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool artist;
    } cases[] = {
        {"keys of 4 bytes", movie(box("keys", {0, 0, 0, 0}), good), false},
        {"a key size of 0", movie(keysAtom({artistKey}, -1, {0}), good), false},
        {"a key size of 7", movie(keysAtom({artistKey}, -1, {7}), good), false},
        {"a key size past the atom", movie(keysAtom({artistKey}, -1, {400}), good), false},
        {"4 billion entries", movie(keysAtom({artistKey}, 0xFFFFFFFFu), good), true},
        {"an entry header cut by the atom's end",
         movie(box("keys", ByteBuilder().be32(0).be32(2).be32(34).text("mdta").text(artistKey.c_str()).be32(40).bytes),
               good),
         true},
        {"a data size below 16", movie(keysAtom({artistKey}), ilstAtom({item(1, textBytes("Art"), 1, 0, 15)})), false},
        {"a data size past the atom", movie(keysAtom({artistKey}), ilstAtom({item(1, textBytes("Art"), 1, 0, 400)})),
         false},
        {"an item cut before its value", movie(keysAtom({artistKey}), box("ilst", std::vector<uint8_t>(art.begin(), art.begin() + 20))),
         false},
        {"keys of 4,096 bytes", movie(keysAtom({artistKey, std::string(4096 - 16 - 34 - 8, 'k')}), good), false},
        {"ilst of 4,096 bytes", movie(keysAtom({artistKey}), ilstAtom({art, item(2, std::vector<uint8_t>(4096 - 8 - 27 - 24, 'v'))})),
         false},
        {"an atom size below 8", concat({movie(keysAtom({artistKey}), good), ByteBuilder().be32(4).text("moov").bytes}),
         true},
        {"a child past its parent", box("moov", concat({ByteBuilder().be32(900).text("udta").bytes})), false},
    };
    // Only presence and the artist's value are checked here, not the walk's result. Some cases
    // damage bytes after the artist entry: 4 billion entries, a cut second entry, and a trailing
    // atom under 8 bytes. They still expect the artist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = walk(c.bytes);
        EXPECT_EQ(f.hasArtist, c.artist);
        if (c.artist) {
            EXPECT_EQ(f.artist, "Art");
        }
    }
    // Deep containers stop at 16 levels.
    std::vector<uint8_t> deep = movie(keysAtom({artistKey}), good);
    // 5,000 udta wraps put meta far below the depth the walk enters, so the artist must not be
    // reached.
    for (int i = 0; i < 5000; ++i) deep = box("udta", deep);
    EXPECT_FALSE(walk(deep).hasArtist);
}

TEST(QuickTimeMetadata, ValueConversions) {
    const uint8_t utf16[] = {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3C, 0xDF, 0xB5, 0xFF, 0xFF, 0x00, 0x42, 0x00};
    // Type 2 reads big-endian 16-bit units: 15 bytes give seven units and a spare byte.
    char* text = metadataValueToUtf8(utf16, 2, sizeof utf16);
    ASSERT_NE(text, nullptr);
    // A, e-acute, euro sign; the surrogate pair and 0xFFFF dropped; B; the odd
    // last byte ignored.
    EXPECT_STREQ(text, "A\xC3\xA9\xE2\x82\xAC" "B");
    std::free(text);
    const uint8_t stop[] = {0x00, 0x41, 0x00, 0x00, 0x00, 0x42};
    // A zero unit ends the text, so the B after it is not reached.
    text = metadataValueToUtf8(stop, 2, sizeof stop);
    EXPECT_STREQ(text, "A");
    std::free(text);
    // Type 1 takes the bytes as UTF-8 and returns them unchanged.
    text = metadataValueToUtf8(reinterpret_cast<const uint8_t*>("Caf\xC3\xA9"), 1, 5);
    EXPECT_STREQ(text, "Caf\xC3\xA9");
    std::free(text);
    // A null value of length 0 still yields an empty string that must be freed, rather than null.
    text = metadataValueToUtf8(nullptr, 1, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);
    // Type 3 is not converted, and a negative length is refused; both give null.
    EXPECT_EQ(metadataValueToUtf8(utf16, 3, 4), nullptr);
    EXPECT_EQ(metadataValueToUtf8(utf16, 1, -1), nullptr);
}

TEST(QuickTimeMetadata, FfmpegMoviesThroughTheDecoder) {
    // ffmpeg's QuickTime movie: MP3 in the media data, "meta" with version and
    // flags; and the same movie with the QuickTime form of "meta".
    for (const char* name : {"qt.mov", "qt_plain.mov"}) {
        SCOPED_TRACE(name);
        const auto path = qt::test::mediaFixture(name);
        // A missing fixture ends the test early and it passes, so the remaining movie is skipped
        // too.
        if (path.empty()) return;
        FileDecoder decoder;
        ASSERT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        EXPECT_EQ(decoder.formatKind(), 0);
        decoder.readTags(true, 65536);
        ASSERT_NE(decoder.artist(false), nullptr);
        EXPECT_STREQ(decoder.artist(false), "Art");
        ASSERT_NE(decoder.title(false), nullptr);
        EXPECT_STREQ(decoder.title(false), "Ttl");
        EXPECT_EQ(decoder.album(false), nullptr);
        // 3 * 44100 - 2000 = 130300 frames, about three seconds at 44100 frames per second less a
        // margin.
        EXPECT_GT(decoder.durationFrames(), 3 * 44100 - 2000);
    }
}
