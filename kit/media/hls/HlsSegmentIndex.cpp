/*
 * Turns one downloaded HLS segment file into a committed local file with a frame table.
 * hlsIndexAndCommit drives the chain: optional AES-128-CBC decryption, then demuxing a transport
 * stream or skipping a leading ID3 tag, then indexing ADTS or MP3 frames in memory and probing the
 * first AAC frame for SBR. Last, under playlistLock, it stores the file and table in the segment
 * record with the job's media sequence. Each step writes a new file whose path is the previous one
 * plus a letter and deletes the previous file, so one file per segment survives, and any failure
 * removes it and the table.
 */
#include "kit/media/hls/HlsSegmentIndex.h"

#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cmath>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/FileShims.h"
#include "kit/media/decoder/musicFlowDecoder.h"
#include "kit/media/hls/HlsPlaylist.h"
#include "kit/media/hls/HlsReaderState.h"
#include "kit/media/hls/HlsTransportStream.h"
#include "kit/media/network/WebRequest.h"
#include "kit/media/readers/Id3.h"
#include "kit/media/readers/aacFile.h"
#include "kit/media/readers/mp3File.h"

namespace Quarrytone {

namespace {

// Returns -1 for any non-hex character, including the terminating zero, which is what lets
// hlsParseIv stop early on short text.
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

    // The IV becomes the first chain value; the key is always taken as 128 bits, and false means
    // mbedtls rejected the key.
    bool setKey(const uint8_t key[kHlsKeyBytes], const uint8_t iv[kHlsIvBytes]) {
        std::memcpy(chain, iv, kHlsIvBytes);
        return mbedtls_aes_setkey_dec(&context, key, 128) == 0;
    }
    // Decrypts whole blocks, carrying the chain value from call to call.
    bool decrypt(const uint8_t* input, uint8_t* output, size_t size) {
        // mbedtls updates chain in place, so consecutive calls on whole-block sizes decrypt one
        // continuous CBC stream; a size that is not a multiple of 16 makes the call fail.
        return mbedtls_aes_crypt_cbc(&context, MBEDTLS_AES_DECRYPT, size, chain, input, output) == 0;
    }

private:
    mbedtls_aes_context context;
    // The previous ciphertext block (first the IV), zeroized with the context when the decryptor
    // is destroyed.
    uint8_t chain[kHlsIvBytes];
};

}  // namespace

// Accepts only "0x" or "0X" followed by exactly 2*kHlsIvBytes hex digits; iv is written only when
// the whole text is valid.
bool hlsParseIv(const char* text, uint8_t iv[kHlsIvBytes]) {
    if (text == nullptr || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    const char* digits = text + 2;
    for (size_t i = 0; i < 2 * kHlsIvBytes; ++i)
        if (hexValue(digits[i]) < 0) return false;  // also stops at the terminating zero
    // Rejects a 33rd character; together with the loop this requires the exact length.
    if (digits[2 * kHlsIvBytes] != '\0') return false;
    for (size_t i = 0; i < kHlsIvBytes; ++i)
        iv[i] = uint8_t(hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1]));
    return true;
}

// The sequence as a big-endian 128-bit number: eight zero bytes, then the low 64 bits, so sequence
// 5 gives fifteen zero bytes and a final 5. A negative sequence is taken as its two's complement.
void hlsSequenceIv(int64_t sequence, uint8_t iv[kHlsIvBytes]) {
    std::memset(iv, 0, kHlsIvBytes);
    const auto value = static_cast<uint64_t>(sequence);
    for (size_t i = 0; i < 8; ++i) iv[kHlsIvBytes - 1 - i] = uint8_t(value >> (8 * i));
}

// PKCS#7 check: the last byte n must be 1 to 16 and the last n bytes all equal n. A 32-byte buffer
// ending in four 0x04 bytes gives 28; a full block of sixteen 0x10 bytes gives size - 16.
int64_t hlsUnpaddedLength(const uint8_t* data, size_t size) {
    if (size == 0 || size % 16 != 0) return -1;
    const uint8_t pad = data[size - 1];
    if (pad < 1 || pad > 16) return -1;
    for (size_t i = size - pad; i < size; ++i)
        if (data[i] != pad) return -1;
    return int64_t(size - pad);
}

// output must hold all `size` bytes, since the padding is removed only after the whole input is
// decrypted; *outputSize stays 0 on every failure.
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
    // O_EXCL with O_NOFOLLOW fails when anything, a symbolic link included, already exists at
    // path, so no existing file is ever opened; the new file is readable by its owner only.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    // Without a stream the empty file just created is closed and removed, so a null return leaves
    // nothing behind.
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
    // The size comes from the already opened file, and must be a positive multiple of 16 before
    // any output file exists.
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

    // 64 KiB is a multiple of 16, so every run ends on a block boundary and the chain carries into
    // the next run.
    constexpr size_t kBlock = 65536;
    auto* in = static_cast<uint8_t*>(std::malloc(kBlock));
    auto* out = static_cast<uint8_t*>(std::malloc(kBlock));
    HlsDecryptResult result = in != nullptr && out != nullptr ? HlsDecryptResult::Ok : HlsDecryptResult::FileFailed;
    int64_t left = size;
    int64_t plain = 0;
    while (result == HlsDecryptResult::Ok && left > 0) {
        // A 65552-byte file decrypts as runs of 65536 and 16 bytes; the last run is never shorter
        // than one block because the size is a positive multiple of 16.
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
            // Drops the padding from the run's end: with n = 16 and sixteen padding bytes keep is
            // 0 and nothing is written.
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
    // A failed close of the output can lose buffered data, so it turns success into FileFailed;
    // every failure unlinks the partial output and leaves *outputSize at 0.
    if (std::fclose(output) != 0 && result == HlsDecryptResult::Ok) result = HlsDecryptResult::FileFailed;
    if (result != HlsDecryptResult::Ok) {
        ::unlink(outputPath);
        return result;
    }
    *outputSize = plain;
    return result;
}

// Appends one letter to a copy of path, so "x.ts" with 'd' gives "x.tsd"; the caller frees it, and
// path must not be null.
char* hlsDerivedPath(const char* path, char letter) {
    const size_t length = std::strlen(path);
    auto* derived = static_cast<char*>(std::malloc(length + 2));
    if (derived == nullptr) return nullptr;
    std::memcpy(derived, path, length);
    derived[length] = letter;
    derived[length + 1] = '\0';
    return derived;
}

namespace {

// Keeps the names of one process distinct before mkostemp replaces the six X's.
std::atomic<uint32_t> copyCounter{0};

// A new, empty file in `folder` named "hls<N>XXXXXX"; its path, and the open
// descriptor in *fd.
char* newFolderFile(const char* folder, int* fd) {
    // 40 spare bytes hold a separator, "hls", up to ten digits of a uint32, six X's and the
    // terminator.
    const size_t length = std::strlen(folder);
    const bool separator = length > 0 && folder[length - 1] == '/';
    const size_t size = length + 40;
    auto* path = static_cast<char*>(std::malloc(size));
    if (path == nullptr) return nullptr;
    std::snprintf(path, size, "%s%shls%" PRIu32 "XXXXXX", folder, separator ? "" : "/", copyCounter.fetch_add(1));
    *fd = mkostemp(path, O_CLOEXEC);
    if (*fd < 0) {
        std::free(path);
        return nullptr;
    }
    return path;
}

// Retries on EINTR and continues after short writes; a write that returns 0 counts as failure.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// -1 for a path that cannot be stat'ed or is not a regular file.
int64_t fileSize(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return info.st_size;
}

}  // namespace

// Copies bytes offset to offset+length of source into a new file in folder, length 0 meaning to
// the end; returns its malloc'd path, and the caller owns both path and file.
char* hlsCopyRange(const char* source, int64_t offset, int64_t length, const char* folder) {
    const int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return nullptr;
    struct stat info {};
    // An offset equal to the file size passes, so with length 0 the result is a new empty file.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || offset < 0 || length < 0 || offset > info.st_size ||
        (length > 0 && length > info.st_size - offset)) {
        ::close(in);
        return nullptr;
    }
    if (length == 0) length = info.st_size - offset;
    int out = -1;
    char* path = newFolderFile(folder, &out);
    if (path == nullptr) {
        ::close(in);
        return nullptr;
    }
    constexpr size_t kBlock = 65536;
    auto* block = static_cast<uint8_t*>(std::malloc(kBlock));
    bool ok = block != nullptr;
    int64_t at = offset;
    int64_t left = length;
    while (ok && left > 0) {
        const size_t want = size_t(left < int64_t(kBlock) ? left : int64_t(kBlock));
        // pread reads at an explicit position without moving the descriptor's offset.
        const ssize_t got = ::pread(in, block, want, at);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes (the file shrank) fails the copy.
        ok = got > 0 && writeAll(out, block, size_t(got));
        at += got;
        left -= got;
    }
    std::free(block);
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) {
        ::unlink(path);
        std::free(path);
        return nullptr;
    }
    return path;
}

// ---------------------------------------------------------------- frame index

void hlsFreeFrameIndex(HlsFrameIndex& index) {
    // Resetting to the defaults clears count and misses as well, so the index can be walked again.
    std::free(index.offsets);
    index = HlsFrameIndex{};
}

namespace {

// One pass over the data with a header check of `headerBytes` bytes. `check`
// returns the frame length or -1 and notes the rate.
template <typename Check>
bool walkFrames(const uint8_t* data, int32_t size, int32_t headerBytes, int32_t missLimit, int32_t initialCapacity,
                Check check, HlsFrameIndex& index) {
    // At each position a match records the offset and jumps by the frame length, a miss advances
    // one byte; the walk stops at missLimit misses or when a header no longer fits. Entry count is
    // the end sentinel `size`, so frame i spans offsets[i] to offsets[i+1].
    int32_t capacity = initialCapacity;
    // One slot more than capacity for the end sentinel.
    index.offsets = static_cast<int32_t*>(std::malloc(size_t(capacity + 1) * sizeof(int32_t)));
    if (index.offsets == nullptr) return false;
    int64_t p = 0;
    while (index.misses < missLimit && p + headerBytes <= size) {
        const int32_t length = check(data + p);
        if (length <= 0) {
            ++index.misses;
            ++p;
            continue;
        }
        if (index.count == capacity) {
            if (capacity > INT32_MAX / 2 - 64) return false;
            const int32_t larger = capacity + 32;
            auto* grown = static_cast<int32_t*>(std::realloc(index.offsets, size_t(larger + 1) * sizeof(int32_t)));
            if (grown == nullptr) return false;
            index.offsets = grown;
            capacity = larger;
        }
        index.offsets[index.count++] = int32_t(p);
        p += length;
    }
    index.offsets[index.count] = size;
    return true;
}

}  // namespace

// ADTS is tried first, MP3 second; false means only an allocation failure, and null or empty data
// gives an empty index and true.
bool hlsIndexFrames(const uint8_t* data, int32_t size, HlsFrameIndex& index) {
    hlsFreeFrameIndex(index);
    if (data == nullptr || size <= 0) return true;
    // About one frame per 512 bytes, at least 16: 100000 bytes start with 195 slots, grown 32 at a
    // time.
    const int32_t capacity = size / 512 > 16 ? size / 512 : 16;
    // One miss per ten bytes: 100000 bytes allow 10000. Below 10 bytes the limit is 0 and no frame
    // is ever found.
    const int32_t missLimit = size / 10;

    HlsFrameIndex adts;
    adts.codecKind = HlsCodecAac;
    const bool adtsOk = walkFrames(data, size, aacFile::adtsCheckBytes, missLimit, capacity,
                                   [&](const uint8_t* bytes) {
                                       int32_t frequencyIndex = 0;
                                       const int32_t length = aacFile::checkAdtsHeader(bytes, nullptr, &frequencyIndex);
                                       // The rate of the last matching header is the one kept.
                                       if (length > 0) adts.sampleRate = aacFile::sampleRateOfIndex(frequencyIndex);
                                       return length;
                                   },
                                   adts);
    if (!adtsOk) {
        hlsFreeFrameIndex(adts);
        return false;
    }
    // ADTS is taken outright with at least three frames and the walk not cut off by misses.
    if (adts.count >= 3 && adts.misses < missLimit) {
        index = adts;
        return true;
    }

    HlsFrameIndex mp3;
    mp3.codecKind = HlsCodecMp3;
    uint32_t votes[3] = {0, 0, 0};
    // Starts with room for as many frames as ADTS found, if that is more.
    const bool mp3Ok = walkFrames(data, size, 4, missLimit, adts.count > capacity ? adts.count : capacity,
                                  [&](const uint8_t* bytes) { return mp3File::checkFrameHeader(bytes, votes, nullptr); },
                                  mp3);
    if (!mp3Ok) {
        hlsFreeFrameIndex(adts);
        hlsFreeFrameIndex(mp3);
        return false;
    }
    // MP3 replaces ADTS only with strictly fewer misses and strictly more frames; otherwise the
    // ADTS table is used, even one with fewer than three frames.
    if (mp3.misses < adts.misses && mp3.count > adts.count) {
        // A tie between the first two counts gives 48000; 32000 needs the third count above both
        // others.
        mp3.sampleRate = votes[0] > votes[1] ? 44100 : 48000;
        if (votes[2] > votes[0] && votes[2] > votes[1]) mp3.sampleRate = 32000;
        hlsFreeFrameIndex(adts);
        while (mp3.count > 1 && mp3File::isInfoFrame(data + mp3.offsets[0], mp3.offsets[1] - mp3.offsets[0])) {
            // The encoder's information frame that a raw MP3 segment starts
            // with (after its ID3 tag) is metadata: decoded, it would put a
            // frame of silence between the segments and break the bit
            // reservoir that the next frame reads from the segment before.
            std::memmove(mp3.offsets, mp3.offsets + 1, size_t(mp3.count) * sizeof(int32_t));
            --mp3.count;
        }
        index = mp3;
    } else {
        hlsFreeFrameIndex(mp3);
        index = adts;
    }
    return true;
}

// Frames per coded frame counted at 48 kHz, floored: plain AAC at 44100 Hz gives 1024 * 48000 /
// 44100 = 1114.56, so 1114; a rate of 0 or less gives 0.
int32_t hlsSpf48(uint32_t codecKind, int32_t sampleRate) {
    const int32_t frames = codecKind == HlsCodecMp3 ? 1152 : codecKind == HlsCodecAacSbr ? 2048 : 1024;
    if (sampleRate == 48000) return frames;
    if (sampleRate <= 0) return 0;
    return int32_t(std::floor(double(frames) * 48000.0 / double(sampleRate)));
}

// ---------------------------------------------------------------- the segment steps

HlsSegmentJob::~HlsSegmentJob() {
    std::free(uri);
    std::free(keyUri);
    std::free(iv);
}

namespace {

// The output is created exclusively; success needs both a clean close and a non-negative byte
// count, and on failure the caller removes the output.
bool demuxToFile(const char* input, const char* output, int64_t* written, bool* mpegAudio) {
    std::FILE* in = openFileUtf8(input, "rb");
    if (in == nullptr) return false;
    std::FILE* out = hlsCreateNewFile(output);
    if (out == nullptr) {
        std::fclose(in);
        return false;
    }
    *written = hlsDemuxTransportStream(in, out, mpegAudio);
    std::fclose(in);
    const bool closed = std::fclose(out) == 0;
    return closed && *written >= 0;
}

// Reads `size` bytes at `offset` of a file into new memory.
uint8_t* readData(const char* path, int64_t offset, int32_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Returns null unless all `size` bytes were read, so a file shorter than offset + size fails.
    auto* data = static_cast<uint8_t*>(std::malloc(size_t(size) + 1));
    int64_t done = 0;
    while (data != nullptr && done < size) {
        const ssize_t got = ::pread(fd, data + done, size_t(size - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            std::free(data);
            data = nullptr;
            break;
        }
        done += got;
    }
    ::close(fd);
    return data;
}

// Replaces *path by `next`, deleting the file *path named.
void movePath(char** path, char* next) {
    ::unlink(*path);
    // The caller keeps only the newest derived file; the one it replaces has just been deleted.
    std::free(*path);
    *path = next;
}

// CPU time of the calling thread, the downloader; the stored value stays unchanged if the clock
// cannot be read.
void noteDownloaderCpu(HlsReaderState& state) {
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
        state.cpuNanosecondsAtLastCommit.store(int64_t(cpu.tv_sec) * 1000000000 + cpu.tv_nsec);
}

}  // namespace

// Takes ownership of path: the file is deleted on every outcome except Committed, where the
// segment record owns it. A null key means the segment is not encrypted.
HlsSegmentOutcome hlsIndexAndCommit(HlsReaderState& state, const HlsSegmentJob& job, char* path, const uint8_t* key) {
    HlsFrameIndex index;
    // Removes whatever path names at the time, which after decryption or demuxing is the derived
    // file, the earlier one having been deleted already.
    auto fail = [&](HlsSegmentOutcome outcome) {
        if (path != nullptr) {
            ::unlink(path);
            std::free(path);
        }
        hlsFreeFrameIndex(index);
        return outcome;
    };

    // Decryption: the IV attribute, else the sequence number.
    if (key != nullptr) {
        uint8_t iv[kHlsIvBytes];
        if (job.iv != nullptr) {
            // Malformed IV text fails the segment; it does not fall back to the sequence number.
            if (!hlsParseIv(job.iv, iv)) return fail(HlsSegmentOutcome::Failed);
        } else {
            hlsSequenceIv(job.mediaSequence, iv);
        }
        char* decrypted = hlsDerivedPath(path, 'd');
        if (decrypted == nullptr) return fail(HlsSegmentOutcome::Failed);
        int64_t plain = 0;
        const HlsDecryptResult result = hlsDecryptFile(path, decrypted, key, iv, &plain);
        if (result != HlsDecryptResult::Ok) {
            std::free(decrypted);
            // Only a padding failure is reported as BadKey; hlsDecryptFile has already removed its
            // own output.
            return fail(result == HlsDecryptResult::BadPadding ? HlsSegmentOutcome::BadKey : HlsSegmentOutcome::Failed);
        }
        movePath(&path, decrypted);
    }

    // The container: a transport stream, or raw audio behind an optional ID3 tag.
    uint8_t head[10];
    {
        std::FILE* file = openFileUtf8(path, "rb");
        const bool got = file != nullptr && std::fread(head, 1, sizeof head, file) == sizeof head;
        if (file != nullptr) std::fclose(file);
        if (!got) return fail(HlsSegmentOutcome::Failed);
    }
    int64_t dataOffset = 0;
    int64_t dataSize = 0;
    // 0x47 is the transport stream sync byte; the demuxed file holds only audio, so its data
    // starts at offset 0.
    if (head[0] == 0x47) {
        char* audio = hlsDerivedPath(path, 'a');
        bool mpegAudio = false;
        if (audio == nullptr || !demuxToFile(path, audio, &dataSize, &mpegAudio)) {
            if (audio != nullptr) ::unlink(audio);
            std::free(audio);
            return fail(HlsSegmentOutcome::Failed);
        }
        movePath(&path, audio);
    } else {
        // An ID3v2 header is 10 bytes; the tag size is read from bytes 3 and 6 to 9 and added to
        // it, and a tag that reaches the end of the file fails below.
        if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') dataOffset = int64_t(readId3Size(head[3], head + 6, true)) + 10;
        const int64_t size = fileSize(path);
        if (size < 0 || dataOffset >= size) return fail(HlsSegmentOutcome::Failed);
        dataSize = size - dataOffset;
    }
    // Keeps dataSize + 1 (readData's allocation) and the record's int32 fields from overflowing.
    if (dataSize <= 0 || dataSize > INT32_MAX - 1 || dataOffset > INT32_MAX) return fail(HlsSegmentOutcome::Failed);

    // The frames.
    {
        uint8_t* data = readData(path, dataOffset, int32_t(dataSize));
        const bool indexed = data != nullptr && hlsIndexFrames(data, int32_t(dataSize), index);
        // count > 0 guarantees offsets[1] exists, if only as the sentinel.
        if (indexed && index.count > 0 && index.codecKind == HlsCodecAac) {
            // SBR: the probe decoder parses the first frame.
            *state.probeSbr = false;
            const int32_t first = index.offsets[1] - index.offsets[0];
            const int32_t bytes = first < HlsReaderState::kProbeBytes ? first : HlsReaderState::kProbeBytes;
            if (bytes > 0) {
                std::memcpy(state.probeBuffer, data + index.offsets[0], size_t(bytes));
                const uint8_t* probe = state.probeBuffer;
                int32_t sync = 0;
                state.sbrProbe->reset();
                state.sbrProbe->decodeFrame(&sync, &probe, bytes, nullptr);
                if (*state.probeSbr) {
                    index.codecKind = HlsCodecAacSbr;
                    // SBR output runs at twice the ADTS rate, 24000 Hz becoming 48000.
                    index.sampleRate *= 2;
                }
            }
        }
        std::free(data);
        if (!indexed || index.count < 1 || index.sampleRate <= 0) return fail(HlsSegmentOutcome::Failed);
    }

    // The commit.
    {
        ScopedCriticalSection lock(state.playlistLock);
        // A record that is gone, or already holds a local file from another download, means this
        // result is not needed: it is discarded and its file deleted.
        const int at = job.playlist->indexOfSequence(job.mediaSequence);
        if (at < 0 || job.playlist->segments[at].localPath != nullptr) return fail(HlsSegmentOutcome::Discarded);
        HlsSegment& record = job.playlist->segments[at];
        record.localPath = path;
        record.localOwned = true;
        record.dataOffset = int32_t(dataOffset);
        record.dataSize = int32_t(dataSize);
        record.frameOffsets = index.offsets;
        record.frameCount = index.count;
        record.codecKind = index.codecKind;
        record.sampleRate = index.sampleRate;
        record.spf48 = hlsSpf48(index.codecKind, index.sampleRate);
        // The table and path now belong to the record; clearing the locals keeps fail and the
        // caller from freeing them.
        index = HlsFrameIndex{};
        path = nullptr;
        // A committed segment resets the count of failures in a row.
        state.failures.store(0);
        hlsUpdateBufferedRange(state);
    }
    // Taken after the lock is released, once the commit is done.
    noteDownloaderCpu(state);
    return HlsSegmentOutcome::Committed;
}

}  // namespace Quarrytone
