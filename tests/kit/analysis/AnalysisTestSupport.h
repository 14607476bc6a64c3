#pragma once
// Signals shared by the music analysis tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qt::analysis_test {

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
