#include "kit/media/hls/HlsSegmentIndex.h"

#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/FileShims.h"

namespace Quarrytone {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An AES-128 decryption context whose key schedule is wiped when it goes.
class AesDecryptor {
public:
    AesDecryptor() { mbedtls_aes_init(&context); }
    ~AesDecryptor() {
        mbedtls_aes_free(&context);  // wipes the key schedule
        mbedtls_platform_zeroize(chain, sizeof chain);
    }
    AesDecryptor(const AesDecryptor&) = delete;
    AesDecryptor& operator=(const AesDecryptor&) = delete;

    bool setKey(const uint8_t key[kHlsKeyBytes], const uint8_t iv[kHlsIvBytes]) {
        std::memcpy(chain, iv, kHlsIvBytes);
        return mbedtls_aes_setkey_dec(&context, key, 128) == 0;
    }
    // Decrypts whole blocks, carrying the chain value from call to call.
    bool decrypt(const uint8_t* input, uint8_t* output, size_t size) {
        return mbedtls_aes_crypt_cbc(&context, MBEDTLS_AES_DECRYPT, size, chain, input, output) == 0;
    }

private:
    mbedtls_aes_context context;
    uint8_t chain[kHlsIvBytes];
};

}  // namespace

bool hlsParseIv(const char* text, uint8_t iv[kHlsIvBytes]) {
    if (text == nullptr || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    const char* digits = text + 2;
    for (size_t i = 0; i < 2 * kHlsIvBytes; ++i)
        if (hexValue(digits[i]) < 0) return false;  // also stops at the terminating zero
    if (digits[2 * kHlsIvBytes] != '\0') return false;
    for (size_t i = 0; i < kHlsIvBytes; ++i)
        iv[i] = uint8_t(hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1]));
    return true;
}

void hlsSequenceIv(int64_t sequence, uint8_t iv[kHlsIvBytes]) {
    std::memset(iv, 0, kHlsIvBytes);
    const auto value = static_cast<uint64_t>(sequence);
    for (size_t i = 0; i < 8; ++i) iv[kHlsIvBytes - 1 - i] = uint8_t(value >> (8 * i));
}

int64_t hlsUnpaddedLength(const uint8_t* data, size_t size) {
    if (size == 0 || size % 16 != 0) return -1;
    const uint8_t pad = data[size - 1];
    if (pad < 1 || pad > 16) return -1;
    for (size_t i = size - pad; i < size; ++i)
        if (data[i] != pad) return -1;
    return int64_t(size - pad);
}

HlsDecryptResult hlsDecrypt(const uint8_t* input, size_t size, uint8_t* output, const uint8_t key[kHlsKeyBytes],
                            const uint8_t iv[kHlsIvBytes], size_t* outputSize) {
    *outputSize = 0;
    if (size == 0 || size % 16 != 0) return HlsDecryptResult::BadLength;
    AesDecryptor aes;
    if (!aes.setKey(key, iv) || !aes.decrypt(input, output, size)) return HlsDecryptResult::SetupFailed;
    const int64_t plain = hlsUnpaddedLength(output, size);
    if (plain < 0) return HlsDecryptResult::BadPadding;
    *outputSize = size_t(plain);
    return HlsDecryptResult::Ok;
}

std::FILE* hlsCreateNewFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(path);
    }
    return file;
}

HlsDecryptResult hlsDecryptFile(const char* inputPath, const char* outputPath, const uint8_t key[kHlsKeyBytes],
                                const uint8_t iv[kHlsIvBytes], int64_t* outputSize) {
    *outputSize = 0;
    std::FILE* input = openFileUtf8(inputPath, "rb");
    if (input == nullptr) return HlsDecryptResult::FileFailed;
    struct stat info {};
    if (::fstat(::fileno(input), &info) != 0) {
        std::fclose(input);
        return HlsDecryptResult::FileFailed;
    }
    const int64_t size = info.st_size;
    if (size <= 0 || size % 16 != 0) {
        std::fclose(input);
        return HlsDecryptResult::BadLength;
    }
    AesDecryptor aes;
    if (!aes.setKey(key, iv)) {
        std::fclose(input);
        return HlsDecryptResult::SetupFailed;
    }
    std::FILE* output = hlsCreateNewFile(outputPath);
    if (output == nullptr) {
        std::fclose(input);
        return HlsDecryptResult::FileFailed;
    }

    constexpr size_t kBlock = 65536;
    auto* in = static_cast<uint8_t*>(std::malloc(kBlock));
    auto* out = static_cast<uint8_t*>(std::malloc(kBlock));
    HlsDecryptResult result = in != nullptr && out != nullptr ? HlsDecryptResult::Ok : HlsDecryptResult::FileFailed;
    int64_t left = size;
    int64_t plain = 0;
    while (result == HlsDecryptResult::Ok && left > 0) {
        const size_t n = size_t(left < int64_t(kBlock) ? left : int64_t(kBlock));
        if (std::fread(in, 1, n, input) != n) {
            result = HlsDecryptResult::FileFailed;
            break;
        }
        if (!aes.decrypt(in, out, n)) {
            result = HlsDecryptResult::SetupFailed;
            break;
        }
        left -= int64_t(n);
        size_t keep = n;
        if (left == 0) {
            // The padding sits in the last block, which this run holds whole.
            const int64_t lastBlocks = hlsUnpaddedLength(out + n - 16, 16);
            if (lastBlocks < 0) {
                result = HlsDecryptResult::BadPadding;
                break;
            }
            keep = n - 16 + size_t(lastBlocks);
        }
        if (keep > 0 && std::fwrite(out, 1, keep, output) != keep) {
            result = HlsDecryptResult::FileFailed;
            break;
        }
        plain += int64_t(keep);
    }
    std::free(in);
    std::free(out);
    std::fclose(input);
    if (std::fclose(output) != 0 && result == HlsDecryptResult::Ok) result = HlsDecryptResult::FileFailed;
    if (result != HlsDecryptResult::Ok) {
        ::unlink(outputPath);
        return result;
    }
    *outputSize = plain;
    return result;
}

}  // namespace Quarrytone
