#pragma once
// WaveformBuilder: the light form of the track analyzer's peak waveform.
//
// Fed a track as interleaved stereo float, it keeps the peak |sample| of every
// point (1/150 second, the track analyzer's slots) and turns the peaks into one
// byte per point, scaled to the loudest point (which reads 255, or 254 when the
// float product (255 / loudest) x loudest falls just below 255).
//
// The limits of TrackAnalyzer apply: below 150 Hz nothing is analysed, a
// negative length counts as 0, a new length never takes the capacity below what
// is stored, and samples that are not finite count as 0. A failed allocation
// ends the process. One thread at a time.

#include <cstdint>

namespace Quarrytone {

struct WaveformBuilderRecord;

class WaveformBuilder {
public:
    WaveformBuilder(unsigned sampleRate, int32_t lengthSeconds);
    ~WaveformBuilder();
    WaveformBuilder(const WaveformBuilder&) = delete;
    WaveformBuilder& operator=(const WaveformBuilder&) = delete;

    // Points of the byte waveform, once made.
    int32_t waveformBytes = 0;

    // Adds numberOfFrames interleaved stereo frames; lengthSeconds >= 0 declares a
    // new length (the peak array grows when longer), -1 keeps it.
    void process(const float* input, int32_t numberOfFrames, int32_t lengthSeconds);
    // Makes the byte waveform of the completed points (replacing one made
    // earlier and not taken); returns the number of points.
    int32_t makeWaveform();
    // The byte waveform, or null before makeWaveform or once taken; with
    // takeOwnership the caller frees it with std::free.
    uint8_t* takeWaveform(bool takeOwnership);

private:
    friend struct WaveformBuilderTestAccess;
    WaveformBuilderRecord* record;
};

}  // namespace Quarrytone
