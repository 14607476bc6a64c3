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

class HlsPlaylist;
struct HlsReaderState;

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

// `path` with one letter appended ("d" decrypted, "a" extracted audio); null
// when memory runs out.
char* hlsDerivedPath(const char* path, char letter);

// Copies `length` bytes from `offset` of the file at `source` (length 0: to its
// end) into a new file in `folder`, and returns the new file's path; null when
// the range is not all there or a file fails.
char* hlsCopyRange(const char* source, int64_t offset, int64_t length, const char* folder);

// ---------------------------------------------------------------- frame index

// The frames of a segment's audio data: byte offsets relative to the data's
// start, closed by one more entry holding the data size, so that frame i spans
// offsets[i] to offsets[i + 1].
struct HlsFrameIndex {
    int32_t* offsets = nullptr;  // count + 1 entries (malloc)
    int32_t count = 0;
    int32_t sampleRate = 0;
    uint32_t codecKind = 1;  // HlsCodecKind: 0 MP3, 1 AAC
    int32_t misses = 0;      // bytes skipped while hunting for frames
};
void hlsFreeFrameIndex(HlsFrameIndex& index);

// Indexes ADTS frames (the ADTS header check), or MPEG-1 Layer III frames when
// ADTS gives fewer than 3 frames or runs out of misses and MP3 does better. At
// most size / 10 bytes are skipped while hunting for frames. A frame whose
// stated length runs past the data is kept as the last one (it then fails to
// decode and plays as silence). An MP3 index leaves out a first frame that is
// an encoder's information frame (Xing, Info or VBRI): metadata, not audio.
// False, with an empty index, when memory runs out; an index without frames
// is no failure here.
bool hlsIndexFrames(const uint8_t* data, int32_t size, HlsFrameIndex& index);

// Output frames per coded frame after resampling to 48000 Hz: 1152 (MP3), 1024
// (AAC) or 2048 (AAC with SBR) at 48000 Hz, else floor(frames x 48000 / rate).
int32_t hlsSpf48(uint32_t codecKind, int32_t sampleRate);

// ---------------------------------------------------------------- the segment steps

// A segment download on its way to its record.
struct HlsSegmentJob {
    HlsSegmentJob() = default;
    ~HlsSegmentJob();
    HlsSegmentJob(const HlsSegmentJob&) = delete;
    HlsSegmentJob& operator=(const HlsSegmentJob&) = delete;

    HlsPlaylist* playlist = nullptr;  // the record's playlist (lives as long as the reader)
    int64_t mediaSequence = 0;        // finds the record again at the commit
    char* uri = nullptr;
    char* keyUri = nullptr;
    char* iv = nullptr;
    int64_t byteOffset = 0;
    int64_t byteLength = 0;
    uint32_t generation = 0;  // the reader's generation when the download began
    uint64_t retryWindowMs = 0;  // how long a failing URI of the job is tried (HlsRetry)
    bool refused = false;
};

enum class HlsSegmentOutcome {
    Committed,  // the record has its file and frame index
    Failed,     // a counted failure: the files are gone
    BadKey,     // decryption gave bad padding: the key is wrong (a counted failure)
    Discarded,  // the record is gone or already has a file: the files are gone, no failure
};

// Decrypts the downloaded file at `path` (the kit's own file, taken over) when
// `key` is given, extracts the audio from a transport stream or skips a leading
// ID3 tag, indexes the frames, probes the first AAC frame for SBR and commits
// the result to the job's record under playlistLock. Every file of a segment
// that is not committed is deleted at once.
HlsSegmentOutcome hlsIndexAndCommit(HlsReaderState& state, const HlsSegmentJob& job, char* path,
                                    const uint8_t* key);

}  // namespace Quarrytone
