#include "kit/media/decoder/mp3Decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kit/media/readers/mp3File.h"

namespace Quarrytone {

namespace {

constexpr int32_t minimumBytes = 6;
constexpr size_t frameBytes = size_t(mp3Decoder::outputFrames) * 4;

void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (mpg123_init() != MPG123_OK) std::abort();
    });
}

// Feed mode, one frame at a time: no read-ahead, Xing/Info decoded as a frame,
// mono duplicated, no gapless trimming, no messages; 16-bit stereo only, at the
// three MPEG-1 rates.
void configure(mpg123_handle* h) {
    const long flags = MPG123_QUIET | MPG123_FORCE_STEREO | MPG123_NO_READAHEAD | MPG123_IGNORE_INFOFRAME;
    if (mpg123_param(h, MPG123_FLAGS, flags, 0.0) != MPG123_OK) std::abort();
    mpg123_format_none(h);
    for (const long rate : {32000L, 44100L, 48000L})
        if (mpg123_format(h, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK) std::abort();
    if (mpg123_open_feed(h) != MPG123_OK) std::abort();
}

}  // namespace

mp3Decoder::mp3Decoder() {
    initialiseLibrary();
    int error = 0;
    handle = mpg123_new(nullptr, &error);
    if (handle == nullptr) std::abort();
    configure(handle);
}

mp3Decoder::~mp3Decoder() { mpg123_delete(handle); }

void mp3Decoder::reset() {
    mpg123_open_feed(handle);
    reservoirBytes = 0;
}

int32_t mp3Decoder::decodeFrame(int32_t* syncOffset, const uint8_t** data, int32_t size, int16_t* output) {
    const uint8_t* frame = *data;
    if (size < 0) size = 0;
    if (syncOffset != nullptr) {
        int32_t at = 0;
        while (at + 4 <= size && mp3File::checkFrameHeader(frame + at, nullptr, nullptr) < 0) ++at;
        if (at + 4 > size) {
            // No header start in these bytes but possibly in the last three.
            *syncOffset = size > 3 ? size - 3 : 0;
            return FlowNeedsMoreBytes;
        }
        *syncOffset = at;
        frame += at;
        size -= at;
    }
    if (size < minimumBytes) return FlowNeedsMoreBytes;
    const int32_t length = mp3File::checkFrameHeader(frame, nullptr, nullptr);
    if (length < 0) return FlowNotDecodable;
    if (length > size) return FlowNeedsMoreBytes;

    // main_data_begin: the first 9 bits of the side information, after the
    // header and its CRC.
    int32_t mainDataOffset = 0;
    mp3File::checkFrameHeader(frame, nullptr, &mainDataOffset);
    const int32_t side = frame[1] == 0xFA ? 6 : 4;
    const int32_t mainDataBegin = length > side + 1 ? (frame[side] << 1 | frame[side + 1] >> 7) : 0;
    const bool whole = mainDataBegin <= reservoirBytes;
    const int32_t mainDataBytes = length > mainDataOffset ? length - mainDataOffset : 0;

    if (mpg123_feed(handle, frame, size_t(length)) != MPG123_OK) {
        reset();
        return FlowNotDecodable;
    }
    // The first frame after a reset announces the format first.
    for (int step = 0; step < 4; ++step) {
        off_t number = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int result = mpg123_decode_frame(handle, &number, &audio, &bytes);
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || channels != 2 ||
                encoding != MPG123_ENC_SIGNED_16)
                break;
            continue;
        }
        if (result == MPG123_OK && bytes == frameBytes && audio != nullptr) {
            if (output != nullptr) std::memcpy(output, audio, frameBytes);
            *data = frame + length;
            lastWhole = whole;
            reservoirBytes = std::min(reservoirBytes + mainDataBytes, 4096);
            return FlowDecoded;
        }
        break;
    }
    // Whatever libmpg123 still holds of this frame is dropped.
    reset();
    return FlowNotDecodable;
}

}  // namespace Quarrytone
