#pragma once
// Signals and fixtures shared by the music analysis tests.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kit/foundation/SampleUtilities.h"
#include "tests/kit/media/MediaTestSupport.h"

namespace qt::analysis_test {

// A music fixture of tests/scripts/media_fixtures.py (KIND:PARAMS, see there),
// as the decoders deliver it: interleaved stereo 16-bit (a mono file on both
// sides), converted to float with the kit's int16ToFloat. Empty (frames 0), and
// the test marked skipped, when a tool the fixture needs is missing.
struct PcmStereo {
    unsigned sampleRate = 0;
    int64_t frames = 0;
    std::vector<float> samples;  // interleaved stereo, frames x 2
};

inline PcmStereo readPcmStereo(const std::filesystem::path& path) {
    PcmStereo pcm;
    SF_INFO info{};
    SNDFILE* file = path.empty() ? nullptr : sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return pcm;
    std::vector<int16_t> raw(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t frames = sf_readf_short(file, raw.data(), info.frames);
    sf_close(file);
    std::vector<int16_t> stereo(static_cast<std::size_t>(frames) * 2);
    for (sf_count_t f = 0; f < frames; ++f) {
        stereo[2 * f] = raw[f * info.channels];
        stereo[2 * f + 1] = raw[f * info.channels + (info.channels > 1 ? 1 : 0)];
    }
    pcm.sampleRate = static_cast<unsigned>(info.samplerate);
    pcm.frames = frames;
    pcm.samples.resize(stereo.size());
    Quarrytone::int16ToFloat(stereo.data(), pcm.samples.data(), static_cast<uint32_t>(frames), 2);
    return pcm;
}

inline std::filesystem::path musicFixture(const std::string& name) { return qt::test::mediaFixture(name + ".wav"); }

inline PcmStereo music(const std::string& name) { return readPcmStereo(musicFixture(name)); }

// Interleaved stereo, the same sine on both channels (computed in double).
inline std::vector<float> stereoSine(double rate, double frequency, double amplitude, int64_t frames,
                                     double phase = 0.0) {
    std::vector<float> out(2 * static_cast<std::size_t>(frames));
    for (int64_t n = 0; n < frames; ++n) {
        const float x = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * n / rate + phase));
        out[2 * n] = out[2 * n + 1] = x;
    }
    return out;
}

// Adds sines of the given frequencies (amplitude each) to both channels.
inline void addSines(std::vector<float>& stereo, double rate, const std::vector<double>& frequencies,
                     double amplitude) {
    const std::size_t frames = stereo.size() / 2;
    for (double f : frequencies)
        for (std::size_t n = 0; n < frames; ++n) {
            const float x = static_cast<float>(amplitude * std::sin(2.0 * M_PI * f * double(n) / rate));
            stereo[2 * n] += x;
            stereo[2 * n + 1] += x;
        }
}

// Uniform white noise in [-amplitude, amplitude), independent per channel.
inline std::vector<float> stereoNoise(int64_t frames, float amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(2 * static_cast<std::size_t>(frames));
    for (float& x : out) x = dist(rng);
    return out;
}

// Clicks: `clickFrames` frames of noise every `beatFrames` frames, from `offset`.
inline std::vector<float> clickTrack(int64_t frames, int64_t beatFrames, int64_t offset, int64_t clickFrames = 1102,
                                     uint32_t seed = 7) {
    std::vector<float> out(2 * static_cast<std::size_t>(frames), 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.8f, 0.8f);
    for (int64_t start = offset; start < frames; start += beatFrames)
        for (int64_t i = 0; i < clickFrames && start + i < frames; ++i) {
            const float fade = 1.0f - float(i) / float(clickFrames);
            out[2 * (start + i)] = out[2 * (start + i) + 1] = dist(rng) * fade;
        }
    return out;
}

// Frequency of pitch `semitones` above A2 (110 Hz).
inline double noteFrequency(int semitones) { return 110.0 * std::pow(2.0, semitones / 12.0); }

}  // namespace qt::analysis_test
