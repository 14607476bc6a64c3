#pragma once
// Helpers shared by the effect tests: seeded stereo noise, finiteness and
// difference checks over sample runs, reading a float sound file, running an
// effect in blocks, and checks every effect has to pass (toggles, in place).

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "kit/effects/FX.h"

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

// Runs `input` (interleaved stereo) through `effect` in calls of `block` frames
// into a copy of it (frames of calls that return false keep the input).
template <typename Effect>
std::vector<float> runBlocks(Effect& effect, const std::vector<float>& input, size_t block) {
    std::vector<float> out(input);
    const size_t frames = input.size() / 2;
    for (size_t start = 0; start < frames; start += block) {
        const auto n = static_cast<uint32_t>(std::min(block, frames - start));
        effect.process(input.data() + 2 * start, out.data() + 2 * start, n);
    }
    return out;
}

// The output peak of `input` (interleaved stereo) through `effect` in calls of
// `block` frames, with `change()` called before the call that starts at frame
// `changeAt` (a multiple of `block`). Frames of calls that write nothing count
// as the input.
template <typename Effect, typename Change>
float peakWithChange(Effect& effect, const std::vector<float>& input, uint32_t block, uint32_t changeAt,
                     Change change) {
    std::vector<float> out(2 * size_t(block));
    const uint32_t frames = static_cast<uint32_t>(input.size() / 2);
    float peak = 0.0f;
    for (uint32_t f = 0; f < frames; f += block) {
        const uint32_t n = std::min(block, frames - f);
        if (f == changeAt) change();
        const float* in = input.data() + 2 * size_t(f);
        const float* written = effect.process(in, out.data(), n) ? out.data() : in;
        for (uint32_t i = 0; i < 2 * n; ++i)
            peak = std::max(peak, std::isfinite(written[i]) ? std::fabs(written[i]) : INFINITY);
    }
    return peak;
}

// Two enabled effects of the same settings run the first `block` frames of `in`;
// then `b` is disabled and enabled again between calls. The rest of `in`, in
// calls of `block` frames, must come out of both bit for bit alike.
inline void expectTwoTogglesChangeNothing(Quarrytone::FX& a, Quarrytone::FX& b, const std::vector<float>& in,
                                          uint32_t block) {
    std::vector<float> outA(in.size()), outB(in.size());
    ASSERT_TRUE(a.process(in.data(), outA.data(), block));
    ASSERT_TRUE(b.process(in.data(), outB.data(), block));
    b.enabled = false;
    b.enabled = true;
    const uint32_t frames = static_cast<uint32_t>(in.size() / 2);
    auto runRest = [&](Quarrytone::FX& fx, std::vector<float>& out) {
        bool all = true;
        for (uint32_t f = block; f < frames; f += block) {
            const uint32_t n = std::min(block, frames - f);
            all = fx.process(in.data() + 2 * f, out.data() + 2 * f, n) && all;
        }
        return all;
    };
    EXPECT_TRUE(runRest(a, outA));
    EXPECT_TRUE(runRest(b, outB));
    EXPECT_EQ(std::memcmp(outA.data(), outB.data(), outA.size() * sizeof(float)), 0);
}

// Runs the calls of `callFrames` frames over `in` through two enabled effects of
// the same settings, `a` out of place into `outOfPlace` and `b` in place on
// `inPlace` (a copy of `in`), both set to 44.1 kHz before the fifth call and
// disabled before the tenth; each call must return the same from both. Where a
// call of `a` wrote nothing its frames keep the input, as an owner's buffer
// would. Returns the frames run.
inline uint32_t runInPlaceAndOutOfPlace(Quarrytone::FX& a, Quarrytone::FX& b, const std::vector<float>& in,
                                        std::vector<float>& outOfPlace, std::vector<float>& inPlace,
                                        std::initializer_list<uint32_t> callFrames) {
    outOfPlace.assign(in.size(), 0.0f);
    inPlace = in;
    uint32_t f = 0;
    int call = 0;
    for (uint32_t n : callFrames) {
        if (call == 4) {
            for (Quarrytone::FX* fx : {&a, &b}) fx->samplerate = 44100;
        }
        if (call == 9) {
            for (Quarrytone::FX* fx : {&a, &b}) fx->enabled = false;
        }
        const bool ra = a.process(in.data() + 2 * f, outOfPlace.data() + 2 * f, n);
        const bool rb = b.process(inPlace.data() + 2 * f, inPlace.data() + 2 * f, n);
        EXPECT_EQ(ra, rb) << "call " << call;
        if (!ra) std::copy_n(in.data() + 2 * f, 2 * size_t(n), outOfPlace.data() + 2 * f);
        f += n;
        ++call;
    }
    return f;
}

}  // namespace effect_test
