// The segment steps: AES-128-CBC decryption against openssl and ffmpeg, the IV
// and padding rules.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "kit/media/hls/HlsPlaylist.h"
#include "kit/media/hls/HlsSegmentIndex.h"
#include "kit/media/hls/HlsTransportStream.h"
#include "tests/kit/media/hls/HlsReaderTestAccess.h"
#include "tests/kit/media/hls/HlsTestSupport.h"

namespace {

using namespace Quarrytone;
using namespace qt::test::hls;
using Bytes = std::vector<uint8_t>;
using Access = HlsReaderTestAccess;

std::unique_ptr<HlsPlaylist> parseFile(const fs::path& path) {
    const std::string text = readFileText(path);
    const std::string url = "file://" + path.string();
    return std::unique_ptr<HlsPlaylist>(HlsPlaylist::parse(url.c_str(), text.data(), text.size()));
}

// Encrypts whole blocks with AES-128-CBC (the test's own reference for crafted
// plaintext).
Bytes encrypt(const Bytes& plain, const uint8_t key[16], const uint8_t iv[16]) {
    Bytes out(plain.size());
    uint8_t chain[16];
    std::memcpy(chain, iv, 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&aes, key, 128), 0);
    EXPECT_EQ(mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), chain, plain.data(), out.data()), 0);
    mbedtls_aes_free(&aes);
    return out;
}

// Decrypts every segment of a fixture as the playlist says (its key file, its
// IV attribute or its sequence number) and compares it with the clear segment
// byte for byte: a wrong IV changes only the first block, which a decode
// comparison would not see.
void expectClearSegments(const char* fixture, int64_t firstSequence, bool explicitIv) {
    const fs::path dir = hlsFixture(fixture);
    if (dir.empty()) return;
    auto list = parseFile(dir / "index.m3u8");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->segmentCount, 4);
    const Bytes key = readFileBytes(dir / "key.bin");
    ASSERT_EQ(key.size(), 16u);
    const fs::path scratch = testDir();
    for (int i = 0; i < list->segmentCount; ++i) {
        const HlsSegment& s = list->segments[i];
        SCOPED_TRACE(s.uri);
        EXPECT_EQ(s.mediaSequence, firstSequence + i);
        ASSERT_NE(s.keyUri, nullptr);
        EXPECT_EQ(std::string(s.keyUri), "file://" + (dir / "key.bin").string());
        uint8_t iv[16];
        if (explicitIv) {
            ASSERT_NE(s.iv, nullptr);
            ASSERT_TRUE(hlsParseIv(s.iv, iv));
        } else {
            EXPECT_EQ(s.iv, nullptr);
            hlsSequenceIv(s.mediaSequence, iv);
        }
        const fs::path input = std::string(s.uri).substr(7);
        const fs::path output = scratch / ("plain" + std::to_string(i));
        int64_t size = -1;
        ASSERT_EQ(hlsDecryptFile(input.c_str(), output.c_str(), key.data(), iv, &size), HlsDecryptResult::Ok);
        char clearName[32];
        std::snprintf(clearName, sizeof clearName, "clear_%03d.ts", int(s.mediaSequence));
        const Bytes clear = readFileBytes(dir / clearName);
        ASSERT_GT(clear.size(), 10000u);
        EXPECT_EQ(size, int64_t(clear.size()));
        EXPECT_TRUE(readFileBytes(output) == clear);
        // The span form agrees.
        const Bytes cipher = readFileBytes(input);
        Bytes plain(cipher.size());
        size_t plainSize = 0;
        ASSERT_EQ(hlsDecrypt(cipher.data(), cipher.size(), plain.data(), key.data(), iv, &plainSize),
                  HlsDecryptResult::Ok);
        plain.resize(plainSize);
        EXPECT_TRUE(plain == clear);
    }
}

TEST(HlsSegment, ExplicitIvDecryptsToOpensslsPlaintext) { expectClearSegments("hls_key", 0, true); }

// Segments numbered from 7 behind a MEDIA-SEQUENCE tag that comes before the
// PLAYLIST-TYPE tag, each encrypted by openssl with its number as the IV.
TEST(HlsSegment, DefaultIvIsTheSequenceNumber) { expectClearSegments("hls_default_iv", 7, false); }

TEST(HlsSegment, IvText) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"0x00112233445566778899aabbccddeeff", true},
        {"0X00112233445566778899AABBCCDDEEFF", true},
        {"0x00112233445566778899aabbccddeef", false},    // 31 digits
        {"0x00112233445566778899aabbccddeeff0", false},  // 33 digits
        {"0x00112233445566778899aabbccddeefg", false},   // not hexadecimal
        {"0x0011223344556677 899aabbccddeeff", false},
        {"00112233445566778899aabbccddeeff", false},  // no prefix
        {"x00112233445566778899aabbccddeeff0", false},
        {"0x", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        uint8_t iv[16];
        std::memset(iv, 0xA5, sizeof iv);
        EXPECT_EQ(hlsParseIv(c.text, iv), c.ok);
        if (c.ok) {
            for (int i = 0; i < 16; ++i) EXPECT_EQ(iv[i], uint8_t(0x11 * i));
        }
    }
    uint8_t iv[16];
    hlsSequenceIv(7, iv);
    EXPECT_EQ(Bytes(iv, iv + 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
    hlsSequenceIv((int64_t(1) << 40) + 0x0102, iv);
    EXPECT_EQ(Bytes(iv, iv + 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 2}));
}

// Padding: PKCS#7 is stripped; anything else, and a length that is not whole
// blocks, fails.
TEST(HlsSegment, PaddingAndLength) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t iv[16] = {9};
    struct Case {
        const char* name;
        Bytes lastBlockTail;  // the plaintext's last bytes (the block is filled with 0x55 before them)
        int64_t plainLength;  // of 48 bytes; -1: bad padding
    };
    const Case cases[] = {
        {"one", {0x01}, 47},
        {"three", {0x03, 0x03, 0x03}, 45},
        {"whole block", Bytes(16, 0x10), 32},
        {"zero", {0x00}, -1},
        {"seventeen", {0x11}, -1},
        {"unequal", {0x02, 0x03, 0x03}, -1},
        {"short run", {0x55, 0x04, 0x04, 0x04}, -1},
    };
    const fs::path dir = testDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain(48, 0x55);
        std::copy(c.lastBlockTail.begin(), c.lastBlockTail.end(), plain.end() - long(c.lastBlockTail.size()));
        EXPECT_EQ(hlsUnpaddedLength(plain.data(), plain.size()), c.plainLength);
        const Bytes cipher = encrypt(plain, key, iv);
        ASSERT_TRUE(writeBytes(dir / "in", cipher));
        fs::remove(dir / "out");
        int64_t size = -1;
        const HlsDecryptResult result = hlsDecryptFile((dir / "in").c_str(), (dir / "out").c_str(), key, iv, &size);
        if (c.plainLength < 0) {
            EXPECT_EQ(result, HlsDecryptResult::BadPadding);
            EXPECT_FALSE(fs::exists(dir / "out")) << "a failed decryption leaves no file";
        } else {
            ASSERT_EQ(result, HlsDecryptResult::Ok);
            EXPECT_EQ(size, c.plainLength);
            EXPECT_TRUE(readFileBytes(dir / "out") == Bytes(plain.begin(), plain.begin() + c.plainLength));
        }
    }
    // 70,319 bytes of ciphertext (not whole blocks) and an empty file fail
    // before anything is written.
    for (size_t size : {size_t(70319), size_t(0), size_t(15)}) {
        ASSERT_TRUE(writeBytes(dir / "in", Bytes(size, 0x33)));
        fs::remove(dir / "out");
        int64_t out = -1;
        EXPECT_EQ(hlsDecryptFile((dir / "in").c_str(), (dir / "out").c_str(), key, iv, &out),
                  HlsDecryptResult::BadLength);
        EXPECT_FALSE(fs::exists(dir / "out"));
        Bytes buffer(size);
        size_t plainSize = 1;
        EXPECT_EQ(hlsDecrypt(buffer.data(), size, buffer.data(), key, iv, &plainSize), HlsDecryptResult::BadLength);
        EXPECT_EQ(plainSize, 0u);
    }
    // A wrong key almost never yields valid padding; this one does not.
    Bytes plain(64, 0x41);
    plain.back() = 0x01;
    ASSERT_TRUE(writeBytes(dir / "in", encrypt(plain, key, iv)));
    fs::remove(dir / "out");
    const uint8_t wrong[16] = {0xFF};
    int64_t size = -1;
    EXPECT_EQ(hlsDecryptFile((dir / "in").c_str(), (dir / "out").c_str(), wrong, iv, &size),
              HlsDecryptResult::BadPadding);
}

// The output is always a new file: an entry already at the path (a file or a
// symbolic link) is neither followed nor touched.
TEST(HlsSegment, DecryptionWritesOnlyNewFiles) {
    const uint8_t key[16] = {7};
    const uint8_t iv[16] = {0};
    const fs::path dir = testDir();
    Bytes plain(32, 0x10);
    ASSERT_TRUE(writeBytes(dir / "in", encrypt(plain, key, iv)));
    ASSERT_TRUE(writeBytes(dir / "victim", Bytes{'k', 'e', 'e', 'p'}));
    fs::create_symlink(dir / "victim", dir / "link");
    int64_t size = -1;
    for (const char* name : {"victim", "link"}) {
        EXPECT_EQ(hlsDecryptFile((dir / "in").c_str(), (dir / name).c_str(), key, iv, &size),
                  HlsDecryptResult::FileFailed);
        EXPECT_EQ(readFileText(dir / "victim"), "keep");
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(hlsDecryptFile((dir / "missing").c_str(), (dir / "out").c_str(), key, iv, &size),
              HlsDecryptResult::FileFailed);
    EXPECT_FALSE(fs::exists(dir / "out"));
    ASSERT_EQ(hlsDecryptFile((dir / "in").c_str(), (dir / "out").c_str(), key, iv, &size), HlsDecryptResult::Ok);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(fs::status(dir / "out").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// ---------------------------------------------------------------- frame index

TEST(HlsSegment, OutputFramesPerCodedFrame) {
    struct Case {
        uint32_t kind;
        int32_t rate;
        int32_t spf48;
    };
    const Case cases[] = {{HlsCodecAac, 48000, 1024},   {HlsCodecAac, 44100, 1114},   {HlsCodecAac, 22050, 2229},
                          {HlsCodecAac, 8000, 6144},    {HlsCodecAacSbr, 44100, 2229}, {HlsCodecAacSbr, 16000, 6144},
                          {HlsCodecAacSbr, 48000, 2048}, {HlsCodecMp3, 44100, 1253},   {HlsCodecMp3, 32000, 1728},
                          {HlsCodecMp3, 48000, 1152},   {HlsCodecAac, 0, 0}};
    for (const Case& c : cases) EXPECT_EQ(hlsSpf48(c.kind, c.rate), c.spf48) << c.kind << " at " << c.rate;
}

bool collectBytes(void* context, const uint8_t* data, size_t size) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

// ffmpeg's segments, demuxed: the index finds exactly the packets ffprobe
// counts, of the right kind and rate.
TEST(HlsSegment, FrameIndexCountsWhatFfprobeCounts) {
    if (!qt::test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        const char* fixture;
        uint32_t kind;
        int32_t rate;
        const char* format;
    };
    const Case cases[] = {{"hls_aac44", HlsCodecAac, 44100, "-f adts"},
                          {"hls_aac48", HlsCodecAac, 48000, "-f adts"},
                          {"hls_mp3", HlsCodecMp3, 44100, "-f mp3 -write_xing 0 -id3v2_version 0"}};
    const fs::path scratch = testDir();
    for (const Case& c : cases) {
        const fs::path dir = hlsFixture(c.fixture);
        if (dir.empty()) return;
        for (const fs::path& segment : fixtureFiles(dir, "a_", ".ts")) {
            SCOPED_TRACE(segment.string());
            const Bytes ts = readFileBytes(segment);
            Bytes es;
            ASSERT_GT(hlsDemuxTransportStream(ts.data(), ts.size(), collectBytes, &es, nullptr), 0);
            const fs::path copy = scratch / "es.raw";
            ASSERT_EQ(qt::test::runCommand("ffmpeg -nostdin -v error -y -i '" + segment.string() + "' -c copy " +
                                           c.format + " '" + copy.string() + "'"),
                      0);
            std::string packets;
            ASSERT_EQ(qt::test::runCommand("ffprobe -v error -count_packets -show_entries stream=nb_read_packets "
                                           "-of csv=p=0 '" + copy.string() + "'",
                                           &packets),
                      0);
            HlsFrameIndex index;
            ASSERT_TRUE(hlsIndexFrames(es.data(), int32_t(es.size()), index));
            EXPECT_EQ(index.count, std::stoi(packets));
            EXPECT_EQ(index.codecKind, c.kind);
            EXPECT_EQ(index.sampleRate, c.rate);
            EXPECT_EQ(index.offsets[0], 0);
            EXPECT_EQ(index.offsets[index.count], int32_t(es.size()));
            EXPECT_EQ(index.misses, 0);
            hlsFreeFrameIndex(index);
        }
    }
}

// Data that is not all frames: a frame whose length runs past the end stays
// the last frame (it plays as silence); bytes between frames count as misses,
// at most a tenth of the data; garbage gives no frame.
TEST(HlsSegment, FrameIndexOfDamagedData) {
    const fs::path dir = hlsFixture("hls_adts");
    if (dir.empty()) return;
    const Bytes stream = readFileBytes(dir / "p_000.aac");
    ASSERT_GT(stream.size(), 10000u);
    HlsFrameIndex whole;
    ASSERT_TRUE(hlsIndexFrames(stream.data(), int32_t(stream.size()), whole));
    ASSERT_EQ(whole.count, 172);

    Bytes cut(stream.begin(), stream.end() - 100);  // the last frame loses its end
    HlsFrameIndex index;
    ASSERT_TRUE(hlsIndexFrames(cut.data(), int32_t(cut.size()), index));
    EXPECT_EQ(index.count, 172);
    EXPECT_EQ(index.offsets[171], whole.offsets[171]);
    EXPECT_EQ(index.offsets[172], int32_t(cut.size()));

    Bytes gap = stream;  // 50 bytes of noise between frames 10 and 11
    gap.insert(gap.begin() + whole.offsets[11], 50, 0x00);
    ASSERT_TRUE(hlsIndexFrames(gap.data(), int32_t(gap.size()), index));
    EXPECT_EQ(index.count, 172);
    EXPECT_EQ(index.misses, 50);

    Bytes noise(20000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + (i >> 7));
    ASSERT_TRUE(hlsIndexFrames(noise.data(), int32_t(noise.size()), index));
    EXPECT_LE(index.misses, 2000);
    EXPECT_LT(index.count, 3);
    hlsFreeFrameIndex(index);
    hlsFreeFrameIndex(whole);
}

// ---------------------------------------------------------------- through the reader

class HlsSegmentReader : public ::testing::Test {
protected:
    void SetUp() override {
        QT_REQUIRE_HLS_PEERS();
        temp = useTempFolder();
        ASSERT_FALSE(temp.empty());
    }
    std::vector<Access::Record> downloadedRecords(FileDecoder& decoder) {
        HlsReaderState& s = Access::state(decoder);
        std::vector<Access::Record> records;
        eventually([&] {
            records = Access::records(s);
            bool all = !records.empty();
            for (const auto& r : records) all = all && r.downloaded;
            return all;
        });
        return records;
    }
    fs::path temp;
    HlsNginx site;
};

// Raw ADTS segments: behind a 100-byte ID3 tag the data starts at byte 110;
// without a tag, served chunked (no Content-Length), they are indexed from the
// file's own size.
TEST_F(HlsSegmentReader, RawAdtsSegments) {
    const fs::path dir = hlsFixture("hls_adts");
    if (dir.empty()) return;
    ASSERT_TRUE(site.start(fixtureRoot(dir)));
    struct Case {
        std::string url;
        int32_t dataOffset;
    };
    for (const Case& c : {Case{site.url("/hls_adts/id3.m3u8"), 110}, Case{site.url("/chunked/hls_adts/index.m3u8"), 0}}) {
        SCOPED_TRACE(c.url);
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(c.url.c_str(), -1, nullptr), 0);
        const auto records = downloadedRecords(decoder);
        ASSERT_EQ(records.size(), 4u);
        for (const auto& r : records) {
            EXPECT_TRUE(r.downloaded);
            EXPECT_EQ(r.dataOffset, c.dataOffset);
            EXPECT_EQ(r.codecKind, HlsCodecAac);
            EXPECT_EQ(r.sampleRate, 44100);
        }
        EXPECT_EQ(records[0].frameCount, 172);
        const DecodeRun run = decodeAll(decoder);
        EXPECT_EQ(run.last, 0);
        EXPECT_GT(run.samples.size(), size_t(2 * 12 * 48000));
    }
}

// The SBR probe decides the kind: a 22.05 kHz AAC segment whose first frame the
// stand-in decoder reports with SBR becomes kind 2 at 44,100 Hz with 2229
// output frames per coded frame; without SBR it stays kind 1 at 22,050 Hz.
TEST_F(HlsSegmentReader, SbrProbe) {
    const fs::path dir = hlsFixture("hls_switch");
    if (dir.empty()) return;
    ASSERT_TRUE(site.start(fixtureRoot(dir)));
    const Bytes ts = readFileBytes(dir / "v3_000.ts");
    Bytes es;
    ASSERT_GT(hlsDemuxTransportStream(ts.data(), ts.size(), collectBytes, &es, nullptr), 0);
    const uint32_t firstWord = uint32_t(es[0]) << 24 | uint32_t(es[1]) << 16 | uint32_t(es[2]) << 8 | es[3];
    for (bool sbr : {true, false}) {
        SCOPED_TRACE(sbr ? "SBR" : "no SBR");
        qt::fuzz::FakeFlowScript script;
        script.framing = qt::fuzz::FakeFlowScript::Framing::Raw;
        script.outputFrames = 1024;
        if (sbr) script.sbrNumbers = {firstWord};
        const int32_t threadsBefore = kitThreadCount.load();
        // The stand-ins go in before the downloader starts.
        auto reader = std::make_unique<HlsReader>(nullptr);
        reader->setSettings(0, 100, 1);
        Access::useFakeDecoders(Access::state(*reader), script, true);
        ASSERT_EQ(reader->open(site.url("/hls_switch/v3.m3u8").c_str(), -1), 0);
        HlsReaderState& s = Access::state(*reader);
        std::vector<Access::Record> records;
        eventually([&] {
            records = Access::records(s);
            return !records.empty() && records[0].downloaded;
        });
        ASSERT_TRUE(!records.empty() && records[0].downloaded);
        EXPECT_EQ(records[0].codecKind, sbr ? HlsCodecAacSbr : HlsCodecAac);
        EXPECT_EQ(records[0].sampleRate, sbr ? 44100 : 22050);
        EXPECT_EQ(records[0].spf48, 2229);
        // The stand-ins use the script until the downloader has freed them.
        reader.reset();
        EXPECT_TRUE(qt::test::waitUntil([&] { return kitThreadCount.load() == threadsBefore; }));
    }
}

// ---------------------------------------------------------------- bandwidth

// The estimate, with the clock injected: 100,000 bytes in 100 ms give 8 Mbit/s;
// then 300,000 bytes give 0.25 x 8 + 0.75 x 24 = 20 Mbit/s; more than 10 MiB
// replaces the estimate; no time passed (or a clock that went back) is no
// sample; 1 MB in 1 ms is clamped to INT32_MAX.
TEST(HlsBandwidth, EstimateWithAnInjectedClock) {
    HlsReaderState s;
    Access::useFakeClock(s);
    auto& now = Access::fakeNow();
    now = 500000;
    EXPECT_FALSE(s.bandwidthSampled.load());
    HlsReader::updateBandwidth(&s, now - 100, 100000);
    EXPECT_EQ(s.bandwidth.load(), 8000000u);
    EXPECT_TRUE(s.bandwidthSampled.load());
    now += 100;
    HlsReader::updateBandwidth(&s, now - 100, 300000);
    EXPECT_EQ(s.bandwidth.load(), 20000000u);
    HlsReader::updateBandwidth(&s, now, 1000000);      // no time passed
    HlsReader::updateBandwidth(&s, now + 10, 1000000);  // a start in the future
    HlsReader::updateBandwidth(&s, now - 10, 0);        // no bytes
    EXPECT_EQ(s.bandwidth.load(), 20000000u);
    HlsReader::updateBandwidth(&s, now - 1000, 0xA00001);
    EXPECT_EQ(s.bandwidth.load(), uint32_t(double(0xA00001) * 8.0));

    HlsReaderState fresh;
    Access::useFakeClock(fresh);
    HlsReader::updateBandwidth(&fresh, now - 1, 1000000);
    EXPECT_EQ(fresh.bandwidth.load(), uint32_t(INT32_MAX));
    HlsReader::updateBandwidth(&fresh, now - 1, 1000000);
    EXPECT_EQ(fresh.bandwidth.load(), uint32_t(INT32_MAX));
}

}  // namespace
