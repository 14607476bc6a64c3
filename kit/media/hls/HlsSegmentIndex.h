#pragma once
// The steps between a downloaded HLS segment and a segment the reader can play:
// AES-128-CBC decryption with PKCS#7 padding, the container step (transport
// stream demux, a leading ID3 tag), the ADTS or MP3 frame index, the SBR probe
// and the output frames per coded frame at 48000 Hz.
//
// Every file made here is created new (O_CREAT | O_EXCL, mode 0600): an entry
// already at the path is never opened, followed or overwritten.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Quarrytone {

inline constexpr size_t kHlsKeyBytes = 16;
inline constexpr size_t kHlsIvBytes = 16;

// An IV attribute: "0x" or "0X" and exactly 32 hexadecimal digits, decoded to
// 16 bytes. False for anything else.
bool hlsParseIv(const char* text, uint8_t iv[kHlsIvBytes]);

// The IV of a segment without an IV attribute: its media sequence number as a
// 128-bit big-endian number (RFC 8216, section 5.2).
void hlsSequenceIv(int64_t sequence, uint8_t iv[kHlsIvBytes]);

// The length of PKCS#7-padded plaintext without its padding: the size must be a
// positive multiple of 16, the last byte 1 to 16, and that many bytes all
// equal to it. -1 otherwise.
int64_t hlsUnpaddedLength(const uint8_t* data, size_t size);

enum class HlsDecryptResult {
    Ok,
    SetupFailed,  // the key schedule could not be built
    FileFailed,   // a file could not be opened, read or written
    BadLength,    // the ciphertext is empty or not a multiple of 16 bytes
    BadPadding,   // the last block's padding is not PKCS#7 (a wrong key, most often)
};

// Decrypts `size` bytes of `input` into `output` (room for `size` bytes) and
// sets *outputSize to the plaintext without its padding.
HlsDecryptResult hlsDecrypt(const uint8_t* input, size_t size, uint8_t* output, const uint8_t key[kHlsKeyBytes],
                            const uint8_t iv[kHlsIvBytes], size_t* outputSize);

// Decrypts the file at `inputPath` into a new file at `outputPath`. On any
// failure the new file is removed again. *outputSize gets the plaintext size.
HlsDecryptResult hlsDecryptFile(const char* inputPath, const char* outputPath, const uint8_t key[kHlsKeyBytes],
                                const uint8_t iv[kHlsIvBytes], int64_t* outputSize);

// Creates a new file for writing ("wb"), owner-only: null when the path exists
// (whatever it is) or cannot be created.
std::FILE* hlsCreateNewFile(const char* path);

}  // namespace Quarrytone
