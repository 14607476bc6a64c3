#pragma once
// The MPEG-1 Layer III frame decoder, on libmpg123 in feed mode: each call
// feeds exactly one frame and takes its 1,152 stereo frames out.
//
// libmpg123 runs without read-ahead (so one whole frame decodes at once), with
// mono spread to both channels, with the Xing/Info frame decoded as an ordinary
// (silent) frame and without gapless trimming: frame k of a stream is always
// output frames 1,152 k to 1,152 k + 1,151, as the MP3 reader counts them.
// Output: 16-bit stereo at 32, 44.1 or 48 kHz; any other format is refused.

#include <cstdint>

#include "kit/media/decoder/musicFlowDecoder.h"

struct mpg123_handle_struct;

namespace Quarrytone {

class mp3Decoder : public musicFlowDecoder {
public:
    // Creates the libmpg123 handle; a failure ends the process.
    mp3Decoder();
    ~mp3Decoder() override;

    // FlowNeedsMoreBytes under 6 bytes or when the frame runs past `size`;
    // FlowNotDecodable for a header that is not MPEG-1 Layer III (the
    // mp3File::checkFrameHeader rules) or data libmpg123 cannot decode (the
    // bytes it holds are then dropped). The sync form looks for the first
    // accepted header in the bytes.
    int32_t decodeFrame(int32_t* syncOffset, const uint8_t** data, int32_t size, int16_t* output) override;

    // Drops the decoder's history and any bytes it holds.
    void reset() override;

    // Whether the last decoded frame had all its audio: the bytes of the bit
    // reservoir it reaches back to (its main_data_begin) came with frames fed
    // since the last reset. A frame that reaches further back, the first after
    // a reset in the middle of a stream, decodes without the start of its data.
    bool lastFrameWhole() const { return lastWhole; }

    // Output frames of one MPEG-1 Layer III frame.
    static constexpr int32_t outputFrames = 1152;

private:
    mpg123_handle_struct* handle;
    int32_t reservoirBytes = 0;  // main-data bytes fed since the last reset (at most 4 KiB)
    bool lastWhole = true;
};

}  // namespace Quarrytone
