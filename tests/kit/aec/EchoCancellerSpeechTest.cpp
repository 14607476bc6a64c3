// EchoCanceller on speech (espeak-ng, resampled by sox) through a small-room
// echo path: after digital silence on the loudspeaker feed it cancels as from a
// fresh start, every call length cancels as calls of 512 do, and near-end speech
// during double talk comes through.
//
// Long signals (10 s of silence, 6 s of speech at 48 kHz, one-frame calls) run in
// the release build; the sanitizer builds run a few cases at 16 kHz.
#include "kit/aec/EchoCanceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kit/aec/SpokenText.h"
#include "support/TestPaths.h"

namespace Quarrytone {
namespace {

constexpr int32_t lag = EchoCanceller::outputLag;

const char* const farText =
    "The quick brown fox jumps over the lazy dog. A loudspeaker in a small room plays this voice while the "
    "microphone listens. Echo cancellation removes what the loudspeaker said, and keeps what the person near "
    "the microphone says. Numbers like twenty three and forty two are read aloud.";
const char* const nearText =
    "Hello, can you hear me? I am talking at the same time as the far end, which is called double talk. The "
    "canceller should keep my voice.";

// `text` spoken by `voice` at `rate`, mono float, peaks at -3 dBFS, from its first
// sample above -60 dBFS on; empty when espeak-ng or sox is missing. Cached.
const std::vector<float>& speech(uint32_t rate, const char* voice, const char* text) {
    static std::map<std::string, std::vector<float>> made;
    const std::string key = std::string(voice) + "/" + std::to_string(rate);
    const auto found = made.find(key);
    if (found != made.end()) return found->second;
    return made[key] = qt::test::spokenText(rate, voice, text, "speech-" + std::to_string(rate), "gain -n -3");
}

// The first `seconds` of the far end's speech at `rate`; empty when espeak-ng or
// sox is missing (the test skips), or when the speech is shorter (a failure).
std::vector<float> farEnd(uint32_t rate, double seconds) {
    std::vector<float> far = speech(rate, "en-us", farText);
    const std::size_t count = static_cast<std::size_t>(seconds * rate);
    if (far.size() < count) {
        if (!far.empty()) ADD_FAILURE() << "the speech lasts " << far.size() << " samples, not " << count;
        return {};
    }
    far.resize(count);
    return far;
}

// Deterministic noise in [-1, 1).
struct Random {
    uint32_t state;
    float next() {
        state = state * 1664525u + 1013904223u;
        return 2.0f * static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 1.0f;
    }
};

struct Scene {
    std::vector<float> speaker, microphone;
    std::vector<float> near;  // the near-end part of the microphone
};

// The loudspeaker: `far` after `silence` seconds of digital silence. The
// microphone: its echo, 5 ms later with a decaying 3 ms tail (6 dB below the
// loudspeaker), noise 60 dB below the echo from the start, and `nearSpeech` from
// `nearFrom` seconds after the far end's onset on.
Scene makeScene(uint32_t rate, double silence, const std::vector<float>& far,
                const std::vector<float>& nearSpeech = {}, double nearFrom = 0.0) {
    Scene s;
    s.speaker.assign(static_cast<std::size_t>(silence * rate), 0.0f);
    s.speaker.insert(s.speaker.end(), far.begin(), far.end());
    const std::size_t count = s.speaker.size();
    const std::size_t delay = rate * 5 / 1000, tail = rate * 3 / 1000;
    std::vector<double> path(delay + tail, 0.0);
    Random random{7};
    path[delay] = 0.5;
    for (std::size_t k = 1; k < tail; ++k)
        path[delay + k] = 0.15 * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(tail)) * random.next();
    std::vector<double> echo(count, 0.0);
    double echoEnergy = 0.0;
    for (std::size_t t = delay; t < count; ++t) {
        double sum = 0.0;
        for (std::size_t k = delay; k < path.size() && k <= t; ++k) sum += path[k] * s.speaker[t - k];
        echo[t] = sum;
        echoEnergy += sum * sum;
    }
    const double noiseLevel = std::sqrt(echoEnergy / static_cast<double>(count)) * 1e-3 * std::sqrt(3.0);
    s.near.assign(count, 0.0f);
    const std::size_t nearStart = static_cast<std::size_t>(silence * rate) + static_cast<std::size_t>(nearFrom * rate);
    for (std::size_t i = 0; i < nearSpeech.size() && nearStart + i < count; ++i) s.near[nearStart + i] = nearSpeech[i];
    s.microphone.resize(count);
    for (std::size_t t = 0; t < count; ++t)
        s.microphone[t] = static_cast<float>(echo[t] + noiseLevel * random.next()) + s.near[t];
    return s;
}

std::vector<float> run(const Scene& s, uint32_t rate, uint32_t callFrames) {
    EchoCanceller canceller;
    canceller.sampleRate = rate;
    std::vector<float> output(s.microphone.size());
    for (std::size_t start = 0; start < output.size(); start += callFrames) {
        const uint32_t frames = static_cast<uint32_t>(std::min<std::size_t>(callFrames, output.size() - start));
        canceller.process(&s.speaker[start], &s.microphone[start], &output[start], frames);
    }
    return output;
}

// Echo attenuation over [from, to) seconds after `onset` (a sample index): the
// microphone's energy over the output's, the output read `lag` samples late.
double attenuationDb(const Scene& s, const std::vector<float>& output, uint32_t rate, std::size_t onset, double from,
                     double to) {
    const std::size_t begin = onset + static_cast<std::size_t>(from * rate);
    const std::size_t end = std::min(onset + static_cast<std::size_t>(to * rate), output.size() - lag);
    double microphone = 0.0, residual = 0.0;
    for (std::size_t t = begin; t < end; ++t) {
        microphone += double(s.microphone[t]) * s.microphone[t];
        residual += double(output[t + lag]) * output[t + lag];
    }
    return 10.0 * std::log10(microphone / std::max(residual, 1e-30));
}

struct Window {
    double from, to;
};

#if defined(QT_SANITIZED_BUILD)
const std::vector<uint32_t> rates = {16000};
#else
const std::vector<uint32_t> rates = {16000, 48000};
#endif

// After 0.1, 1 and 10 s of digital silence on the loudspeaker feed (the
// microphone hears its own noise meanwhile), the echo attenuation after the far
// end's onset is within 3 dB of the same speech without the silence, or at least
// 40 dB in both. It used to stay near 0 dB for the first 0.5 to 1.2 s.
TEST(EchoCancellerSpeech, CancelsAfterLeadSilenceAsFromAFreshStart) {
#if defined(QT_SANITIZED_BUILD)
    const std::vector<double> leads = {1.0};
#else
    const std::vector<double> leads = {0.1, 1.0, 10.0};
#endif
    const Window windows[] = {{0.1, 0.3}, {0.3, 1.0}, {1.0, 3.0}};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        const std::vector<float> far = farEnd(rate, 3.0);
        if (far.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
        const Scene fresh = makeScene(rate, 0.0, far);
        const std::vector<float> freshOut = run(fresh, rate, 512);
        for (double lead : leads) {
            SCOPED_TRACE(::testing::Message() << lead << " s of silence");
            const Scene late = makeScene(rate, lead, far);
            const std::vector<float> lateOut = run(late, rate, 512);
            const std::size_t onset = static_cast<std::size_t>(lead * rate);
            for (const Window& w : windows) {
                const double reference = attenuationDb(fresh, freshOut, rate, 0, w.from, w.to);
                const double after = attenuationDb(late, lateOut, rate, onset, w.from, w.to);
                if (reference >= 40.0 && after >= 40.0) continue;
                EXPECT_NEAR(after, reference, 3.0) << w.from << " to " << w.to << " s after the onset";
            }
        }
    }
}

// Every call length cancels as calls of 512 do: over 0-1, 1-3 and 3-6 s the echo
// attenuation is at least the smaller of (512's - 3 dB) and 40 dB. Small calls
// used to learn once per call with the full step and smoothing, and cancelled
// 0 to 26 dB where 512 cancelled 23 to 53.
TEST(EchoCancellerSpeech, EveryCallLengthCancelsAsBlocksOf512) {
#if defined(QT_SANITIZED_BUILD)
    const std::vector<uint32_t> calls = {1, 128};
#else
    const std::vector<uint32_t> calls = {1, 3, 16, 64, 128, 441};
#endif
    const Window windows[] = {{0.0, 1.0}, {1.0, 3.0}, {3.0, 6.0}};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        const std::vector<float> far = farEnd(rate, 6.0);
        if (far.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
        const Scene s = makeScene(rate, 0.0, far);
        const std::vector<float> reference = run(s, rate, 512);
        for (uint32_t call : calls) {
            SCOPED_TRACE(::testing::Message() << "calls of " << call);
            const std::vector<float> out = run(s, rate, call);
            for (const Window& w : windows) {
                const double bound = std::min(attenuationDb(s, reference, rate, 0, w.from, w.to) - 3.0, 40.0);
                EXPECT_GE(attenuationDb(s, out, rate, 0, w.from, w.to), bound) << w.from << " to " << w.to << " s";
            }
        }
    }
}

// Double talk: another voice at the far end's level speaks from 3 s on; the
// output during it differs from that voice by at most -12 dB of it (the echo
// removed, the voice kept), at small and large calls.
TEST(EchoCancellerSpeech, NearEndSpeechComesThroughDoubleTalk) {
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        const std::vector<float> far = farEnd(rate, 5.0);
        std::vector<float> near = speech(rate, "en-gb+f3", nearText);
        if (far.empty() || near.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
        ASSERT_GE(near.size(), 2u * rate);
        near.resize(2u * rate);
        const Scene s = makeScene(rate, 0.0, far, near, 3.0);
#if defined(QT_SANITIZED_BUILD)
        const std::vector<uint32_t> calls = {16};
#else
        const std::vector<uint32_t> calls = {16, 512};
#endif
        for (uint32_t call : calls) {
            SCOPED_TRACE(::testing::Message() << "calls of " << call);
            const std::vector<float> out = run(s, rate, call);
            double nearEnergy = 0.0, difference = 0.0;
            for (std::size_t t = 3u * rate; t < 5u * rate && t + lag < out.size(); ++t) {
                nearEnergy += double(s.near[t]) * s.near[t];
                const double d = double(out[t + lag]) - s.near[t];
                difference += d * d;
            }
            EXPECT_LE(10.0 * std::log10(difference / nearEnergy), -12.0);
        }
    }
}

}  // namespace
}  // namespace Quarrytone
