#pragma once
// The interface of the compressed-frame decoders (mp3Decoder, aacDecoder). The
// format readers and the stream reader find the frames themselves and hand them
// over one at a time; a decoder turns one frame into interleaved stereo signed
// 16-bit frames (left first; a mono stream is duplicated into both channels).
//
// A decoder is used by one thread at a time. After its first frame it allocates
// nothing: its scratch grows to the largest frame seen and stays.

#include <cstdint>

namespace Quarrytone {

// Results of musicFlowDecoder::decodeFrame.
enum flowDecodeResult : int32_t {
    FlowDecoded = 0,         // the frame was decoded into output
    FlowNotDecodable = 1,    // no valid header, bad data, or missing bit-reservoir bytes
    FlowNeedsMoreBytes = 2,  // too few bytes for a header, or the frame runs past `size`
};

class musicFlowDecoder {
public:
    virtual ~musicFlowDecoder() = default;

    // Decodes one frame from the `size` bytes at *data into output.
    //   syncOffset null: *data starts at a frame (an MPEG audio header for MP3, a
    //       raw AAC frame without ADTS header for AAC).
    //   syncOffset given: the decoder searches the bytes for the first frame
    //       header (an ADTS header for AAC, which also sets the sampling index)
    //       and stores its offset from *data in *syncOffset, with every result:
    //       for FlowNeedsMoreBytes without a header it is the offset from which a
    //       later search must start (the bytes before it hold no header start).
    // On FlowDecoded *data moves past the decoded frame; on the other results it
    // stays. output receives 1,152 frames (MP3), or 1,024 (AAC), 2,048 when the
    // AAC stream carries SBR. A null output decodes and discards (AAC: parses,
    // and raises the SBR flag when the frame carries SBR data).
    virtual int32_t decodeFrame(int32_t* syncOffset, const uint8_t** data, int32_t size, int16_t* output) = 0;

    // Forgets the history (overlap, bit reservoir, SBR and stereo state): the next
    // frame decodes as after a seek.
    virtual void reset() = 0;

protected:
    musicFlowDecoder() = default;
    musicFlowDecoder(const musicFlowDecoder&) = delete;
    musicFlowDecoder& operator=(const musicFlowDecoder&) = delete;
};

}  // namespace Quarrytone
