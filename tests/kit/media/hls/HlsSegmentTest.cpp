// The segment steps: AES-128-CBC decryption against openssl and ffmpeg, the IV
// and padding rules.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/media/hls/HlsPlaylist.h"
#include "kit/media/hls/HlsSegmentIndex.h"
#include "tests/kit/media/hls/HlsTestSupport.h"

namespace {

using namespace Quarrytone;
using namespace qt::test::hls;
using Bytes = std::vector<uint8_t>;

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
    const fs::path scratch = qt::test::scratchDir();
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
    const fs::path dir = qt::test::scratchDir();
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
    const fs::path dir = qt::test::scratchDir();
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

}  // namespace
