// The MP4 atom walk against hostile and unusual atoms: sizes that wrap, stall or
// overrun their parent, deep nesting, tracks past the 64 kept, counts and
// offsets that do not fit, and the metadata atoms with their size rules. Every
// case ends, reads nothing outside the source (the fake source fails the test
// otherwise; its heap copies put overreads in front of AddressSanitizer), and
// writes nothing outside the walk's record.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kit/media/readers/aacFile.h"
#include "tests/kit/media/AacTestSupport.h"

using namespace Quarrytone;
using qt::fuzz::FakeFlowScript;
using qt::test::AacOpen;
using qt::test::box;
using qt::test::box64;
using qt::test::boxSized;
using qt::test::concat;
using qt::test::FakeByteSource;
using qt::test::fakeAacFile;
using qt::test::itemBox;
using qt::test::Mp4Layout;
using qt::test::Mp4TrackLayout;
using qt::test::mp4File;
using qt::test::openAac;
using qt::test::textBytes;

namespace {

const std::vector<uint8_t> ftyp = box("ftyp", textBytes(std::string("M4A \0\0\0\0M4A mp42", 16)));

// One chunked AAC track's sample table for `frames` frames of 32 bytes in one
// chunk at `offset`, with `extra` boxes in front of the tables.
std::vector<uint8_t> stblFor(uint32_t frames, uint32_t offset, const std::vector<uint8_t>& extra = {}) {
    return box("stbl", concat({extra, qt::test::stsdBox("mp4a", 44100), qt::test::sttsBox({{frames, 1024}}),
                               qt::test::stszBox(std::vector<uint32_t>(frames, 32)), qt::test::stscBox({{1, frames}}),
                               qt::test::stcoBox({offset})}));
}

std::vector<uint8_t> trakOf(const std::vector<uint8_t>& stbl) {
    return box("trak", box("mdia", box("minf", stbl)));
}

// "ftyp", "mdat" with `frames` numbered frames of 32 bytes, then "moov" with the
// children given (built by `moovChildren` from the media offset).
template <typename Children>
std::vector<uint8_t> fileWith(uint32_t frames, Children moovChildren) {
    qt::test::ByteBuilder media;
    for (uint32_t i = 0; i < frames; ++i) media.be32(i).zeros(28);
    const uint32_t mediaOffset = uint32_t(ftyp.size() + 8);
    return concat({ftyp, box("mdat", media.bytes), box("moov", moovChildren(mediaOffset))});
}

struct Opened {
    bool ok;
    bool buffering;
    int32_t duration;
};

Opened openBytes(const std::vector<uint8_t>& bytes, int32_t stemIndex = 0, bool metadataOnly = false,
                 std::unique_ptr<aacFile>* keep = nullptr) {
    FakeFlowScript script;
    auto file = fakeAacFile(script, stemIndex);
    FakeByteSource source(bytes);
    source.keepLog = false;
    const AacOpen r = openAac(*file, source, metadataOnly);
    if (keep) *keep = std::move(file);
    return {r.ok, r.buffering, r.duration};
}

}  // namespace

TEST(Mp4Atoms, SizesThatWrapStallOrOverrunEndTheirLevel) {
    // A bad box in front of the sample tables ends the "stbl" level, so the
    // tables are never read and the open fails; the same box after "moov" ends
    // only the top level, and the file opens.
    const struct {
        const char* what;
        std::vector<uint8_t> bad;
    } cases[] = {
        {"size 0 (to the end of the source, past its parent)", boxSized(0, "free", std::vector<uint8_t>(24, 0))},
        {"size 1 with a 64-bit size of 0", box64("free", std::vector<uint8_t>(16, 0), 0)},
        {"size 1 with a 64-bit size of 8", box64("free", std::vector<uint8_t>(16, 0), 8)},
        {"size 1 with a 64-bit size near 2^64", box64("free", std::vector<uint8_t>(16, 0), INT64_MAX)},
        {"size 2", boxSized(2, "free", std::vector<uint8_t>(24, 0))},
        {"size 7", boxSized(7, "free", std::vector<uint8_t>(24, 0))},
        {"size 0xFFFFFFF0", boxSized(0xFFFFFFF0u, "free", std::vector<uint8_t>(24, 0))},
        {"a box running past its parent", boxSized(4000, "free", std::vector<uint8_t>(24, 0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto inside = fileWith(10, [&](uint32_t media) { return trakOf(stblFor(10, media, c.bad)); });
        EXPECT_FALSE(openBytes(inside).ok);
        const auto after = concat({fileWith(10, [&](uint32_t media) { return trakOf(stblFor(10, media)); }), c.bad});
        const Opened r = openBytes(after);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.duration, 10 * 1024);
    }
    // A 64-bit size that is right is followed like any other.
    const auto wide = fileWith(10, [&](uint32_t media) {
        return trakOf(stblFor(10, media, box64("free", std::vector<uint8_t>(40, 0))));
    });
    EXPECT_TRUE(openBytes(wide).ok);
}

TEST(Mp4Atoms, DeepNestingStopsAtSixteenLevels) {
    // 10,000 "moov" boxes inside each other (8 bytes a level) end without
    // exhausting the stack. Tables 16 containers deep are read, one level more
    // and they are not.
    std::vector<uint8_t> nested = box("free", std::vector<uint8_t>(16, 0));
    for (int i = 0; i < 10000; ++i) nested = box("moov", nested);
    EXPECT_FALSE(openBytes(concat({ftyp, nested})).ok);
    const auto shallow = fileWith(10, [&](uint32_t media) {
        std::vector<uint8_t> t = trakOf(stblFor(10, media));
        for (int i = 0; i < 11; ++i) t = box("udta", t);
        return t;
    });
    EXPECT_TRUE(openBytes(shallow).ok);
    const auto deep = fileWith(10, [&](uint32_t media) {
        std::vector<uint8_t> t = trakOf(stblFor(10, media));
        for (int i = 0; i < 12; ++i) t = box("udta", t);
        return t;
    });
    EXPECT_FALSE(openBytes(deep).ok);
}

TEST(Mp4Atoms, TracksPastTheSixtyFourthAreIgnored) {
    // 65 tracks, then a sample-size table directly in "moov": nothing of the
    // 65th track or of the trailing table lands in the record of the others.
    constexpr uint32_t tracks = 65;
    qt::test::ByteBuilder media;
    for (uint32_t t = 0; t < tracks; ++t)
        for (uint32_t i = 0; i < 10; ++i) media.be32(1000 * t + i).zeros(28);
    const uint32_t mediaOffset = uint32_t(ftyp.size() + 8);
    std::vector<uint8_t> children;
    for (uint32_t t = 0; t < tracks; ++t)
        children = concat({children, trakOf(stblFor(10 + t, mediaOffset + t * 320))});
    children = concat({children, qt::test::stszBox(std::vector<uint32_t>(50, 7))});
    const std::vector<uint8_t> bytes = concat({ftyp, box("mdat", media.bytes), box("moov", children)});

    aacFile file(0);
    FakeByteSource source(bytes);
    source.keepLog = false;
    int32_t rate = 0;
    bool buffering = false;
    const mp4ParseState state = aacFileTestAccess::walk(file, &source, 0, false, &rate, &buffering);
    EXPECT_EQ(state.trackCount, int32_t(tracks));
    for (int32_t t = 0; t < mp4MaxTracks; ++t) {
        ASSERT_EQ(state.sampleCounts[t], 10 + t) << t;
        ASSERT_EQ(state.firstChunkOffsets[t], mediaOffset + uint32_t(t) * 320) << t;
        ASSERT_EQ(state.chunkCounts[t], 1) << t;
        ASSERT_EQ(state.sampleToChunkCounts[t], 1) << t;
    }
    EXPECT_EQ(state.stemCount, 0);
    // The file still opens on track 0.
    EXPECT_TRUE(openBytes(bytes).ok);
}

TEST(Mp4Atoms, CountsAndOffsetsThatDoNotFit) {
    // (The chunk table is the file's last atom here, 20 or 24 bytes: it is read
    // although 24 bytes no longer follow its start.)
    const auto withTables = [](std::vector<uint8_t> stsz, std::vector<uint8_t> stsc, std::vector<uint8_t> stco,
                               std::vector<uint8_t> stts) {
        return fileWith(10, [&](uint32_t) {
            return trakOf(box("stbl", concat({qt::test::stsdBox("mp4a", 44100), stts, stsz, stsc, stco})));
        });
    };
    const auto counted = [](const char* type, uint32_t count, size_t entryBytes) {
        qt::test::ByteBuilder b;
        if (std::string(type) == "stsz") b.be32(0);
        b.be32(count).zeros(entryBytes);
        return qt::test::fullBox(type, 0, b.bytes);
    };
    const auto stsz = qt::test::stszBox(std::vector<uint32_t>(10, 32));
    const auto stsc = qt::test::stscBox({{1, 10}});
    const auto stts = qt::test::sttsBox({{10, 1024}});
    const auto stcoAt = [](uint32_t offset) { return qt::test::stcoBox({offset}); };
    const uint32_t media = uint32_t(ftyp.size() + 8);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } refused[] = {
        {"stsz count 0xFFFFFFFF", withTables(counted("stsz", 0xFFFFFFFFu, 40), stsc, stcoAt(media), stts)},
        {"constant size of 0xFFFFFFFF samples", withTables(qt::test::stszBox({}, 32, 0xFFFFFFFFu), stsc,
                                                           stcoAt(media), stts)},
        {"the chunk past the end", withTables(stsz, stsc, stcoAt(0x7FFFFF00u), stts)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(openBytes(c.bytes).ok);
    }
    // A count past the entries its atom holds is read as far as they go: the
    // ten frames the other tables name.
    const auto countedWith = [](const char* type, uint32_t count, const std::vector<uint32_t>& words) {
        qt::test::ByteBuilder b;
        b.be32(count);
        for (const uint32_t w : words) b.be32(w);
        return qt::test::fullBox(type, 0, b.bytes);
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } read[] = {
        {"stsc count 0xFFFFFFFF", withTables(stsz, countedWith("stsc", 0xFFFFFFFFu, {1, 10, 1}), stcoAt(media), stts)},
        {"stsc count 0xFFFFFFFF, its one entry zero",
         withTables(stsz, counted("stsc", 0xFFFFFFFFu, 12), stcoAt(media), stts)},
        {"stco count 0xFFFFFFFF", withTables(stsz, stsc, countedWith("stco", 0xFFFFFFFFu, {media}), stts)},
        {"stts count 0xFFFFFFFF", withTables(stsz, stsc, stcoAt(media), countedWith("stts", 0xFFFFFFFFu, {10, 1024}))},
        {"stts count 0xFFFFFFFF, its one entry zero",
         withTables(stsz, stsc, stcoAt(media), counted("stts", 0xFFFFFFFFu, 8))},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.what);
        const Opened opened = openBytes(c.bytes);
        EXPECT_TRUE(opened.ok);
        EXPECT_EQ(opened.duration, 10 * 1024);
    }

    // Chunks out of order: every frame is read at its own offset with its own
    // size, so the frames come in table order.
    const auto shuffled = fileWith(12, [&](uint32_t mediaOffset) {
        const std::vector<uint8_t> stbl = box(
            "stbl", concat({qt::test::stsdBox("mp4a", 44100), qt::test::sttsBox({{12, 1024}}),
                            qt::test::stszBox(std::vector<uint32_t>(12, 32)), qt::test::stscBox({{1, 4}}),
                            qt::test::stcoBox({mediaOffset + 8 * 32, mediaOffset, mediaOffset + 4 * 32})}));
        return trakOf(stbl);
    });
    std::unique_ptr<aacFile> file;
    FakeFlowScript script;
    file = fakeAacFile(script);
    FakeByteSource source(shuffled);
    ASSERT_TRUE(openAac(*file, source).ok);
    int32_t position = 0;
    ASSERT_EQ(file->seek(3 * 1024, false, &position), CodecDone);
    std::vector<int16_t> out(2 * 4096 + 64);
    int32_t n = 4096;
    ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
    // Table frames 3..6 are file frames 11, 0, 1, 2.
    EXPECT_EQ(out[0] - 1, 11);
    EXPECT_EQ(out[2 * 1024] - 1, 0);
    EXPECT_EQ(out[2 * 3072] - 1, 2);

    // A second chunk whose offset lies past the end of the source: its frames
    // are read where the first chunk ends (a file written in one run), and the
    // table keeps its count.
    const auto stblPastEnd = [](uint32_t mediaOffset) {
        return trakOf(box("stbl", concat({qt::test::stsdBox("mp4a", 44100), qt::test::sttsBox({{12, 1024}}),
                                          qt::test::stszBox(std::vector<uint32_t>(12, 32)),
                                          qt::test::stscBox({{1, 6}}), qt::test::stcoBox({mediaOffset, 0x7FFFFF00u})})));
    };
    FakeFlowScript movedScript;
    auto moved = fakeAacFile(movedScript);
    FakeByteSource movedSource(fileWith(12, stblPastEnd));
    AacOpen r = openAac(*moved, movedSource);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(aacFileTestAccess::frameCount(*moved), 12u);
    EXPECT_EQ(aacFileTestAccess::frameOffset(*moved, 6), aacFileTestAccess::frameOffset(*moved, 0) + 6 * 32);
    EXPECT_EQ(r.duration, 12 * 1024);

    // The same table over a file that ends with the first chunk's six frames
    // ("moov" first): the frames beyond the end do not count, and the duration
    // is the frames there.
    const auto moovFirst = [&](uint32_t frames) {
        qt::test::ByteBuilder media;
        for (uint32_t i = 0; i < frames; ++i) media.be32(i).zeros(28);
        const size_t moovSize = box("moov", stblPastEnd(0)).size();
        const uint32_t mediaOffset = uint32_t(ftyp.size() + moovSize + 8);
        return concat({ftyp, box("moov", stblPastEnd(mediaOffset)), box("mdat", media.bytes)});
    };
    FakeFlowScript cutScript;
    auto cut = fakeAacFile(cutScript);
    FakeByteSource cutSource(moovFirst(6));
    r = openAac(*cut, cutSource);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(aacFileTestAccess::frameCount(*cut), 6u);
    EXPECT_EQ(r.duration, 6 * 1024);
    FakeFlowScript tagsScript;
    auto tags = fakeAacFile(tagsScript);
    FakeByteSource tagsSource(moovFirst(6));
    EXPECT_EQ(openAac(*tags, tagsSource, true).duration, 6 * 1024) << "a metadata-only open counts the same";
}

TEST(Mp4Atoms, MetadataAtomsAndTheirSizeRules) {
    std::vector<uint8_t> cover(300, 0x5C);
    const std::vector<std::vector<uint8_t>> items = {
        itemBox("\xA9nam", textBytes("Quarry")),                       // 30 bytes: a 6-byte title
        itemBox("\xA9" "ART", {}),                                       // 24 bytes: passed over
        itemBox("\xA9" "alb", std::vector<uint8_t>(8192 - 24, 'a')),     // 8,192 bytes: passed over
        itemBox("\xA9" "cmt", std::vector<uint8_t>(8191 - 24, 'c')),     // 8,191 bytes: kept
        itemBox("\xA9gen", textBytes("Rockfall")),
        itemBox("tmpo", {0, 120}, 21),                                   // 26 bytes
        box("trkn", std::vector<uint8_t>{0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}),  // 20 bytes: too short
        itemBox("covr", cover, 14),
    };
    std::unique_ptr<aacFile> file;
    const auto bytes = fileWith(10, [&](uint32_t media) {
        return concat({trakOf(stblFor(10, media)), qt::test::ilstMeta(items)});
    });
    ASSERT_TRUE(openBytes(bytes, 0, false, &file).ok);
    ASSERT_NE(file->title, nullptr);
    EXPECT_STREQ(file->title, "Quarry");
    EXPECT_EQ(file->artist, nullptr);
    EXPECT_EQ(file->album, nullptr);
    ASSERT_NE(file->comment, nullptr);
    EXPECT_EQ(std::string(file->comment), std::string(8191 - 24, 'c'));
    EXPECT_STREQ(file->genre, "Rockfall");
    EXPECT_EQ(file->tempo, 120);
    EXPECT_EQ(file->trackNumber, 0);
    EXPECT_EQ(file->coverSize, 300);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + file->coverOffset, bytes.begin() + file->coverOffset + 300), cover);

    // A track number needs the whole "data" atom; an ilst in a "meta" without
    // version and flags is read as well; a cover claiming 2 GB (after "moov",
    // where nothing bounds it but the source) is not kept.
    qt::test::ByteBuilder hugeCover;
    hugeCover.be32(0x80000000u).text("covr").be32(0x7FFFFFF8u).text("data").be32(14).be32(0).zeros(16);
    const std::vector<uint8_t> list =
        box("trkn", box("data", std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 12, 0, 0}));
    const auto plainMeta = concat({fileWith(10, [&](uint32_t media) {
        return concat({trakOf(stblFor(10, media)), box("udta", box("meta", box("ilst", list)))});
    }), hugeCover.bytes});
    ASSERT_TRUE(openBytes(plainMeta, 0, false, &file).ok);
    EXPECT_EQ(file->trackNumber, 5);
    EXPECT_EQ(file->coverSize, 0);
    EXPECT_EQ(file->coverOffset, 0);

    // A "stem" atom of 4,096 bytes or more is passed over.
    std::string json = R"({"stems":[1,2,3,4],"pad":")";
    json += std::string(4096 - 8 - json.size() - 2, 'x') + "\"}";
    const auto bigStem = fileWith(10, [&](uint32_t media) {
        return concat({trakOf(stblFor(10, media)), box("udta", box("stem", textBytes(json)))});
    });
    ASSERT_TRUE(openBytes(bigStem, 0, false, &file).ok);
    EXPECT_EQ(file->stemsJson, nullptr);
    EXPECT_EQ(file->trackLayout, 0);
}

TEST(Mp4Atoms, AtomsCutByTheEndOfTheSourceAreNotReadPastIt) {
    // Each file ends 12 bytes into a "\xA9gen" item whose text would lie past
    // the end; its containers claim more than the source holds. The reader
    // reads nothing past the end, whether the source is complete or its bytes
    // are still arriving with the length declared (every byte up to that length
    // is there, so the open has nothing to wait for).
    const std::vector<uint8_t> item = itemBox("\xA9gen", textBytes("Rockfall"));
    const auto cutInItem = [&](const std::vector<uint8_t>& bytes) {
        return std::vector<uint8_t>(bytes.begin(), bytes.end() - long(item.size()) + 12);
    };
    const auto overrun = [](const char* type, const std::vector<uint8_t>& payload) {
        return boxSized(uint32_t(8 + payload.size() + 200), type, payload);
    };
    qt::test::ByteBuilder metaPayload;
    metaPayload.be32(0).append(overrun("ilst", concat({itemBox("\xA9nam", textBytes("Quarry")), item})));
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool opens;
    } cases[] = {
        {"items inside containers that overrun the source, no tables",
         cutInItem(concat({ftyp, overrun("moov", overrun("udta", overrun("meta", metaPayload.bytes)))})), false},
        {"an item at the top level", cutInItem(concat({ftyp, item})), false},
        {"a playable file whose trailing metadata is cut",
         cutInItem(fileWith(10, [&](uint32_t media) {
             return concat({trakOf(stblFor(10, media)),
                            qt::test::ilstMeta({itemBox("\xA9nam", textBytes("Quarry")), item})});
         })),
         true},
    };
    for (const auto& c : cases) {
        for (const bool arriving : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (arriving ? ", arriving" : ", complete"));
            FakeFlowScript script;
            auto file = fakeAacFile(script);
            FakeByteSource source(c.bytes);
            source.keepLog = false;
            if (arriving) {
                source.complete = false;
                source.loading = true;
            }
            const AacOpen r = openAac(*file, source);
            EXPECT_FALSE(r.buffering);
            EXPECT_EQ(r.ok, c.opens);
            EXPECT_EQ(file->genre, nullptr);
            if (c.opens) {
                EXPECT_EQ(r.duration, 10 * 1024);
            }
        }
    }
}
