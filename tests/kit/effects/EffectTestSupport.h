#pragma once
// Helpers shared by the effect tests: seeded stereo noise, finiteness and
// difference checks over sample runs, and reading a float sound file.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace effect_test {

// `count` samples of uniform noise in [-amplitude, amplitude], the same for a seed.
inline std::vector<float> noiseSamples(size_t count, float amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// Interleaved stereo uniform noise in [-amplitude, amplitude], the same for a seed.
inline std::vector<float> noiseStereo(size_t frames, float amplitude, uint32_t seed) {
    return noiseSamples(2 * frames, amplitude, seed);
}

inline bool allFinite(const float* p, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(p[i])) return false;
    return true;
}

inline float maxAbsDifference(const float* a, const float* b, size_t count) {
    float worst = 0.0f;
    for (size_t i = 0; i < count; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// The samples of a sound file as interleaved floats (empty when it cannot be
// opened); `info` receives its format.
inline std::vector<float> readFloatFile(const std::string& path, SF_INFO& info) {
    info = SF_INFO();
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<float> samples(size_t(info.frames) * info.channels);
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

}  // namespace effect_test
