#pragma once
// Small signal helpers for the dynamics tests (Compressor, Compressor2, Limiter).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "kit/effects/FX.h"
#include "tests/kit/effects/EffectTestSupport.h"

namespace dynamics_test {

using Buffer = std::vector<float>;

// Interleaved stereo sine; the right channel lags by `phase` radians.
inline Buffer sine(uint32_t frames, double amplitude, double frequency, double samplerate,
                   double phase = 0.0) {
    Buffer out(2 * static_cast<size_t>(frames));
    for (uint32_t f = 0; f < frames; ++f) {
        const double t = 2.0 * std::numbers::pi * frequency * f / samplerate;
        out[2 * f] = static_cast<float>(amplitude * std::sin(t));
        out[2 * f + 1] = static_cast<float>(amplitude * std::sin(t - phase));
    }
    return out;
}

// Interleaved stereo uniform noise in [-amplitude, amplitude].
inline Buffer noise(uint32_t frames, float amplitude, uint32_t seed) {
    return effect_test::noiseStereo(frames, amplitude, seed);
}

// Interleaved stereo pink noise (both channels alike) of about `amplitude` peak:
// white Gaussian noise through Kellet's filter (-3 dB per octave within 0.05 dB
// from 10 Hz up), the same for a seed.
inline Buffer pinkNoise(uint32_t frames, float amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    Buffer out(2 * static_cast<size_t>(frames));
    for (uint32_t f = 0; f < frames; ++f) {
        const double w = white(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        out[2 * f] = out[2 * f + 1] = static_cast<float>(pink * 0.09 * amplitude);
    }
    return out;
}

inline Buffer constant(uint32_t frames, float value) {
    return Buffer(2 * static_cast<size_t>(frames), value);
}

inline uint32_t framesOf(const Buffer& b) { return static_cast<uint32_t>(b.size() / 2); }

// Runs `in` through `fx` in blocks of `block` frames from frame `start`; returns
// false if any call did.
inline bool runBlocks(Quarrytone::FX& fx, const Buffer& in, Buffer& out, uint32_t block,
                      uint32_t start = 0) {
    bool all = true;
    const uint32_t frames = framesOf(in);
    for (uint32_t f = start; f < frames; f += block) {
        const uint32_t n = std::min(block, frames - f);
        all = fx.process(in.data() + 2 * f, out.data() + 2 * f, n) && all;
    }
    return all;
}

inline bool bitEqual(const float* a, const float* b, size_t count) {
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

inline bool allFinite(const float* a, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(a[i])) return false;
    }
    return true;
}

inline float peak(const float* a, size_t count) {
    float p = 0.0f;
    for (size_t i = 0; i < count; ++i) p = std::max(p, std::fabs(a[i]));
    return p;
}

constexpr float sentinel = -12345.5f;

}  // namespace dynamics_test
