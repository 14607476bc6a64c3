#pragma once
// Conversion of uncompressed PCM from a byte source to interleaved stereo 16-bit
// frames, one block of at most pcmBlockFrames frames per call.
//
// Per sample (a mono source writes the result to both channels), in 32-bit float
// arithmetic, truncated toward zero; full scale maps to +-32767, never -32768:
//   16-bit  the sample itself
//   24-bit  s = the sample in the top three bytes of an int32;
//           float(s) * (32767 + 1/256) / 2^31
//   32-bit  float(s) * 32767 / 2^31
//   float   x * 32767 for -1 <= x <= 1; beyond that clamped to +-32767, NaN 0
// Both factors are exact 32-bit floats.
//
// Runs on the thread that decodes (the audio thread in inline provider mode):
// no allocation, no locks; the work buffer is the reader's.

#include <cstdint>

#include "kit/media/readers/musicCodec.h"

namespace Quarrytone {

class audioDataProvider;

// Frames of one conversion block: 32,768 stereo frames of 8 bytes fill the
// 262,144-byte work buffer exactly.
inline constexpr uint32_t pcmBlockFrames = 32768;
inline constexpr int32_t pcmWorkBufferBytes = 262144;

// Converts `frames` whole frames of `bytes` (little- or big-endian samples of
// `format`, one or two channels) into `output` (2 x frames int16). workBuffer
// (pcmWorkBufferBytes, 16-byte aligned) is scratch for the float layout; frames
// must not exceed pcmBlockFrames. Does nothing for pcmNone.
void convertPcmFrames(const uint8_t* bytes, int16_t* output, uint32_t frames, pcmSampleFormat format,
                      bool mono, bool bigEndian, void* workBuffer);

// One block from the source: reads min(*frames, pcmBlockFrames) frames at
// *readPosition and converts the whole frames it gets. *frames becomes the
// frames written and *readPosition advances past them.
//   CodecDone         frames written, more may follow
//   CodecEndOfStream  the read reached the end of the source (frames may be 0)
//   CodecBuffering    nothing written: the bytes, or one whole frame of them,
//                     are not there yet
//   CodecError        nothing written: the source failed, or the format is pcmNone
CodecResult convertLittleEndianPcm(int16_t* output, uint32_t* frames, audioDataProvider* source,
                                   int32_t* readPosition, pcmSampleFormat sampleFormat, bool mono,
                                   void* workBuffer);
// The big-endian twin, same arguments and results.
CodecResult convertBigEndianPcm(int16_t* output, uint32_t* frames, audioDataProvider* source,
                                int32_t* readPosition, pcmSampleFormat sampleFormat, bool mono,
                                void* workBuffer);

}  // namespace Quarrytone
