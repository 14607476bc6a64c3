#pragma once
// Sample utilities: plain functions over caller-owned sample arrays.
//
// Gain ramps, crossfades, peaks, sample-format conversion, interleaving, channel
// moves, sums and a shared block of silence. None of them allocates, locks or
// fails; all are safe on the audio thread.
//
// Conventions:
// - Samples are 32-bit float with full scale 1.0 unless the name says otherwise.
// - Interleaved stereo: one frame is two floats, left then right.
// - Multichannel interleaved: channel c of frame f is element f * numberOfChannels + c.
// - A count of 0 writes nothing.
// - A null array makes a call do nothing (peakAbs and dotProduct then return 0,
//   hasNonFinite false).
// - Input and output may be the same array wherever both have the same shape;
//   functions that change shape or sample width need distinct arrays.

#include <cstdint>

namespace Quarrytone {

// ---- Gain ramps and crossfades -------------------------------------------------
//
// A ramp applies startGain to the first frame and moves by a constant step per
// frame, accumulated as a running sum. The end gain is reached by the frame after
// the last one, i.e. by the next call that starts from it. A non-finite step is
// replaced by 0, so the gain then stays at its start value.

// out = in * g over interleaved stereo; step = (endGain - startGain) / numberOfFrames.
void rampVolumeStereo(const float* input, float* output, float startGain, float endGain,
                      uint32_t numberOfFrames);
// out += in * g, same ramp.
void rampVolumeStereoAdd(const float* input, float* output, float startGain, float endGain,
                         uint32_t numberOfFrames);
// out = in * g; g starts at startGain (1.0 when non-finite) and grows by
// gainIncrement (0 when non-finite) per frame.
void stepVolumeStereo(const float* input, float* output, float startGain, float gainIncrement,
                      uint32_t numberOfFrames);
// out += in * g, same steps.
void stepVolumeStereoAdd(const float* input, float* output, float startGain, float gainIncrement,
                         uint32_t numberOfFrames);
// out = A * ga + B * gb over interleaved stereo; each gain steps by
// (end - start) * (1 / numberOfFrames) per frame.
void crossfadeStereo(const float* inputA, const float* inputB, float* output, float aStartGain,
                     float aEndGain, float bStartGain, float bEndGain, uint32_t numberOfFrames);
// The same on mono arrays.
void crossfadeMono(const float* inputA, const float* inputB, float* output, float aStartGain,
                   float aEndGain, float bStartGain, float bEndGain, uint32_t numberOfFrames);
// Mono out = L * gl + R * gr from interleaved stereo input; ramps as crossfadeStereo.
void stereoToMonoRamp(const float* input, float* output, float leftStartGain, float leftEndGain,
                      float rightStartGain, float rightEndGain, uint32_t numberOfFrames);

// ---- Peaks and tests -----------------------------------------------------------

// Largest |x| of count floats; 0 for count 0. NaN samples are skipped.
float peakAbs(const float* input, uint32_t count);
// peaks[c] = largest |x| of channel c. For 1, 2, 4, 8, 16 and 32 channels the
// peaks are computed from 0 and overwrite the array; for any other channel count
// each peaks[c] is raised from its current value (the caller sets it first).
// Does nothing when input or peaks is null.
void peakPerChannel(const float* input, uint32_t numberOfChannels, uint32_t numberOfFrames,
                    float* peaks);
// True when any of count floats is infinite or NaN.
bool hasNonFinite(const float* values, uint32_t count);
// Float sum of a[i] * b[i], accumulated over sixteen lanes in a fixed order so
// that the result is the same on every machine.
float dotProduct(const float* a, const float* b, uint32_t count);

// ---- Sample-format conversion (count = numberOfFrames * numberOfChannels) -------

// Clamp to [-1, 1], times 32767, truncate toward zero; NaN gives 0.
void floatToInt16(const float* input, int16_t* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels);
// Times the float nearest 1/32767 (so -32768 gives slightly below -1.0).
void int16ToFloat(const int16_t* input, float* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels);
// floatToInt16 of left and right into alternate slots of an interleaved output.
void interleaveStereoToInt16(const float* left, const float* right, int16_t* output,
                             uint32_t numberOfFrames);
// int16ToFloat over interleaved stereo; peaks[0] and peaks[1] end as the largest
// |x| of the converted left and right samples.
void int16StereoToFloatWithPeaks(const int16_t* input, float* output, uint32_t numberOfFrames,
                                 float* peaks);
// Times 1/128.
void int8ToFloat(const int8_t* input, float* output, uint32_t numberOfFrames,
                 uint32_t numberOfChannels);
// Times 128, truncate toward zero, saturated to [-128, 127]; NaN gives 0.
void floatToInt8(const float* input, int8_t* output, uint32_t numberOfFrames,
                 uint32_t numberOfChannels);
// Packed little-endian 24-bit (3 bytes per sample), sign-extended, times 2^-23.
void int24ToFloat(const uint8_t* input, float* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels);
// v = x * 2^31 truncated toward zero and saturated to int32 (NaN gives 0); the top
// 24 bits of v are written as 3 bytes, least significant first.
void floatToInt24(const float* input, uint8_t* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels);
// Times 2^-31.
void int32ToFloat(const int32_t* input, float* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels);
// Times 2^31, truncate toward zero, saturated to int32; NaN gives 0.
void floatToInt32(const float* input, int32_t* output, uint32_t numberOfFrames,
                  uint32_t numberOfChannels);

// ---- Interleaving and channel moves -------------------------------------------

void interleaveStereo(const float* left, const float* right, float* output,
                      uint32_t numberOfFrames);
void interleaveStereoAdd(const float* left, const float* right, float* output,
                         uint32_t numberOfFrames);
// As interleaveStereo; peaks[0] and peaks[1] end as the largest |left| and |right|.
void interleaveStereoWithPeaks(const float* left, const float* right, float* output,
                               uint32_t numberOfFrames, float* peaks);
void deinterleaveStereo(const float* input, float* left, float* right, uint32_t numberOfFrames);
void deinterleaveStereoGain(const float* input, float* left, float* right,
                            uint32_t numberOfFrames, float gain);
void deinterleaveStereoAdd(const float* input, float* left, float* right,
                           uint32_t numberOfFrames);
void deinterleaveStereoGainAdd(const float* input, float* left, float* right,
                               uint32_t numberOfFrames, float gain);

// The channel moves do nothing unless both pointers are set, numberOfChannels >= 1
// and the channel (or pair) lies inside the frame: channelIndex + 1 (or + 2)
// <= numberOfChannels.

// Mono input into channel channelIndex of a multichannel output; other channels untouched.
void writeChannel(const float* input, uint32_t channelIndex, float* output,
                  uint32_t numberOfChannels, uint32_t numberOfFrames);
// Channel channelIndex of a multichannel input into a mono output.
void readChannel(const float* input, uint32_t numberOfChannels, float* output,
                 uint32_t channelIndex, uint32_t numberOfFrames);
// Stereo input times gain into channels channelIndex and channelIndex + 1 of a
// multichannel output; other channels untouched.
void writeStereoPair(const float* input, uint32_t channelIndex, float* output,
                     uint32_t numberOfChannels, uint32_t numberOfFrames, float gain);
// Channels channelIndex and channelIndex + 1 of a multichannel input into a stereo output.
void readStereoPair(const float* input, uint32_t numberOfChannels, float* output,
                    uint32_t channelIndex, uint32_t numberOfFrames);

// ---- Sums ----------------------------------------------------------------------

// inOut[i] += input[i]
void addBuffer(const float* input, float* inOut, uint32_t count);
// output[i] = a[i] + b[i]
void addBuffers(const float* a, const float* b, float* output, uint32_t count);
// output[i] = ((a[i] + b[i]) + c[i]) + d[i]
void addFourBuffers(const float* a, const float* b, const float* c, const float* d,
                    float* output, uint32_t count);
// Interleaved (L, R) -> (L + R, L - R).
void stereoToSumDifference(const float* input, float* output, uint32_t numberOfFrames);
// Interleaved (a, b) -> ((a + b) * 0.5, (a - b) * 0.5).
void sumDifferenceToStereo(const float* input, float* output, uint32_t numberOfFrames);

// ---- Other ---------------------------------------------------------------------

// Number of floats in the silence block (1024 stereo frames).
inline constexpr uint32_t silenceBufferSize = 2048;
// A read-only, process-wide block of silenceBufferSize zero floats. Never write it.
const float* silenceBuffer();
// 440 * 2^(note / 12) in float; note counts semitones from 440 Hz.
float noteToFrequency(int note);
// The kit's version number.
int kitVersion();

}  // namespace Quarrytone
