#pragma once
// The AAC frame decoder (AAC-LC with SBR and parametric stereo), on FAAD2.
//
// The library is opened lazily at the first frame after construction or a
// reset, and initialised from a two-byte AudioSpecificConfig: the object type
// (AAC-LC, or the ADTS profile + 1), the sampling-frequency index and the
// channel configuration (from an ADTS header: each frame's in the sync form, the
// stream's first as the ADTS reader gives it; else 2, as for MP4, with which a
// mono stream decodes the same). Output is 16-bit, with multichannel streams
// mixed down to stereo and mono duplicated.
//
// SBR: a stream with SBR data (HE-AAC) decodes at twice its core rate into
// 2,048 frames per AAC frame and raises the SBR flag. By default FAAD also
// doubles a plain AAC-LC stream of 24 kHz or less, as if it carried implicit
// SBR (the same sound through the SBR filter banks: 962 output frames late,
// the last 962 never out), and raises the flag too; with
// setImplicitSbrUpsampling(false) such a stream decodes at its own rate into
// 1,024 frames, sample for sample as at the higher rates.
//
// The first frame after every initialisation delivers no samples from the
// library: it is answered with a frame of zeros (the readers silence the first
// frames of a stream anyway).
//
// Frames are copied into a scratch followed by zero bytes, since the library's
// bit reader reads a little past the end. The scratch grows to the largest
// frame seen (at most 1 MiB) and stays; after the first frame a decode
// allocates nothing until the next reset.

#include <cstdint>

#include "kit/media/decoder/musicFlowDecoder.h"

namespace Quarrytone {

class aacDecoder : public musicFlowDecoder {
public:
    // probeOnly: the decoder is used only to find out whether a stream carries
    // SBR; this decoder needs no separate buffers for that, so nothing differs.
    explicit aacDecoder(bool probeOnly);
    ~aacDecoder() override;

    // FlowNeedsMoreBytes under 4 bytes (raw) or for a frame longer than `size`
    // (sync form); FlowNotDecodable when the library refuses the frame, for a
    // frame above 1 MiB, or a frame of an unexpected length. A null output
    // decodes into the scratch and only updates the SBR flag. A raw frame
    // that decodes moves *data past the bytes its syntax used (bytes after
    // them are not part of the frame: a sample-table entry that is too large
    // shows here); one whose syntax needs more bytes than `size` does not
    // decode. A frame in the sync form moves it past its ADTS frame.
    int32_t decodeFrame(int32_t* syncOffset, const uint8_t** data, int32_t size, int16_t* output) override;

    // Closes the library's decoder; the next frame opens and initialises a new
    // one with the same stream settings (the overlap, the SBR and the stereo
    // state are gone).
    void reset() override;

    // The MPEG-4 sampling-frequency index (0 to 11) of raw frames; other values
    // are ignored. Takes effect at the next initialisation.
    void setSampleRateIndex(int32_t index);

    // Whether a stream of 24 kHz or less whose frames carry no SBR data is
    // decoded at twice its rate, as implicit SBR (true, the default), or at its
    // own rate (false; a frame with SBR data still doubles). Takes effect at
    // the next initialisation.
    void setImplicitSbrUpsampling(bool upsample);

    // The stream configuration of the ADTS header at `header` (7 bytes): the
    // object type (profile + 1), the sampling index and the channel
    // configuration (0, a configuration inside the stream, is set up as 2).
    // Raw frames cut from ADTS frames then decode as that stream. A header that
    // is not accepted changes nothing.
    void setAdtsConfiguration(const uint8_t* header);

    // The most frames a frame may write (2,048 until set): a reader that sized
    // its output for 1,024-frame frames sets 1,024, and a frame that would give
    // more (SBR appearing in the middle of a stream) does not decode.
    void limitOutputFrames(int32_t frames) { outputLimit = frames; }

    // The last decoded frame carried SBR (or was doubled in rate as implicit
    // SBR): its output is 2,048 frames at twice the core rate.
    bool sbr = false;

    // Sample rate and channel count of the last decoded frame (0 before one).
    int32_t outputRate() const { return lastRate; }
    int32_t sourceChannels() const { return lastChannels; }

    // The largest frame accepted.
    static constexpr int32_t maxFrameBytes = 1 << 20;
    // Zero bytes after every frame in the scratch.
    static constexpr int32_t paddingBytes = 16;

    // The two-byte AudioSpecificConfig of an object type, sampling index and
    // channel configuration (frame length 1,024, no core coder, no extension).
    static void audioSpecificConfig(int32_t objectType, int32_t frequencyIndex, int32_t channelConfiguration,
                                    uint8_t config[2]);

private:
    bool initialise();
    void close();
    bool ensureScratch(int32_t bytes);
    int32_t decodeRaw(const uint8_t* frame, int32_t size, int16_t* output);

    void* handle = nullptr;       // the library's decoder, or null until the next frame
    uint8_t* scratch = nullptr;   // frame bytes plus padding
    int32_t scratchSize = 0;
    int32_t objectType = 2;       // AAC-LC
    int32_t frequencyIndex = 4;   // 44,100 Hz
    int32_t channelConfiguration = 2;
    int32_t lastRate = 0;
    int32_t lastChannels = 0;
    int32_t outputLimit = 2048;
    int32_t lastConsumed = 0;     // bytes the last decoded raw frame used
    bool upsampleImplicitSbr = true;
    bool firstFrame = true;       // the next decoded frame is the first after an initialisation
};

}  // namespace Quarrytone
