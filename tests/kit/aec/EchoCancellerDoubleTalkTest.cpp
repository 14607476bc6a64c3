// EchoCanceller through double talk: speech on the loudspeaker throughout, a
// second voice at the near end for 4 s in the middle. The filter must not learn
// the near end: the echo stays cancelled while both talk and right after, at
// every rate, level, echo path and block size.
//
// Speech comes from espeak-ng (resampled by sox); the test skips without them.
// The sanitizer builds run a few cases at 8 and 16 kHz.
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
    "the microphone says. Numbers like twenty three and forty two are read aloud. The call goes on, and the "
    "far end keeps talking about the weather, the trains that run late on Mondays, and the garden behind the "
    "house where the apple trees grow. Nobody at this end waits for a pause before answering.";
const char* const nearText =
    "Hello, can you hear me? I am talking at the same time as the far end, which is called double talk. The "
    "canceller should keep my voice and still remove the echo of the other side.";

// `text` spoken by `voice` at `rate`, mono float, from its first sample above
// -60 dBFS on; empty when espeak-ng or sox is missing. Cached per voice and rate.
const std::vector<float>& speech(uint32_t rate, const char* voice, const char* text) {
    static std::map<std::string, std::vector<float>> made;
    const std::string key = std::string(voice) + "/" + std::to_string(rate);
    const auto found = made.find(key);
    if (found != made.end()) return found->second;
    return made[key] = qt::test::spokenText(rate, voice, text, "voice", "");
}

double rmsDb(const std::vector<double>& x) {
    double sum = 0.0;
    for (double v : x) sum += v * v;
    return 10.0 * std::log10(sum / static_cast<double>(std::max<std::size_t>(1, x.size())));
}

constexpr double seconds = 20.0;
constexpr double nearFrom = 8.0, nearTo = 12.0;

struct Scene {
    std::vector<float> speaker, microphone;
    std::vector<double> echo, near;
};

// A small room: `delayMs`, then a direct path of sign `sign` and a decaying
// 3 ms tail drawn from `seed`.
std::vector<double> roomPath(uint32_t rate, uint32_t delayMs, double sign, uint32_t seed) {
    const std::size_t delay = rate * delayMs / 1000, tail = rate * 3 / 1000;
    std::vector<double> path(delay + tail, 0.0);
    path[delay] = sign;
    for (std::size_t k = 1; k < tail; ++k) {
        seed = seed * 1664525u + 1013904223u;
        const double r = 2.0 * static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) - 1.0;
        path[delay + k] = 0.3 * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(tail)) * r;
    }
    return path;
}

std::vector<double> convolve(const std::vector<float>& x, const std::vector<double>& path) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t t = 0; t < x.size(); ++t) {
        double sum = 0.0;
        for (std::size_t k = 0; k < path.size() && k <= t; ++k) sum += path[k] * x[t - k];
        y[t] = sum;
    }
    return y;
}

// The far end at -20 dBFS (RMS) for 20 s; its echo through a 5 ms delay and a
// decaying 3 ms tail, `pathDb` below the loudspeaker (from `changeAt` seconds on,
// when given, through another room: 7 ms, the other sign, another tail); the
// near end at `nearDb` dBFS (RMS over its 4 s) from 8 to 12 s, unless NaN;
// noise 60 dB below the echo. The echo loss counts the noise as residual, so it
// tops out near 60 dB.
Scene makeScene(uint32_t rate, double pathDb, double nearDb, double changeAt = -1.0) {
    Scene s;
    const std::vector<float>& far = speech(rate, "en-us", farText);
    const std::vector<float>& nearVoice = speech(rate, "en-gb+f3", nearText);
    const std::size_t count = static_cast<std::size_t>(seconds * rate);
    const std::size_t nearCount = static_cast<std::size_t>((nearTo - nearFrom) * rate);
    if (far.size() < count || nearVoice.size() < nearCount) {
        if (!far.empty() && !nearVoice.empty())
            ADD_FAILURE() << "the speech is too short: " << far.size() << " and " << nearVoice.size() << " samples";
        return s;
    }
    std::vector<double> farEnd(far.begin(), far.begin() + static_cast<std::ptrdiff_t>(count));
    const double farGain = std::pow(10.0, (-20.0 - rmsDb(farEnd)) / 20.0);
    s.speaker.resize(count);
    for (std::size_t t = 0; t < count; ++t) s.speaker[t] = static_cast<float>(farEnd[t] * farGain);

    const double echoRms = std::pow(10.0, (-20.0 + pathDb) / 20.0);
    auto leveled = [&](std::vector<double> y) {
        const double gain = echoRms / std::pow(10.0, rmsDb(y) / 20.0);
        for (double& v : y) v *= gain;
        return y;
    };
    s.echo = leveled(convolve(s.speaker, roomPath(rate, 5, 1.0, 7)));
    if (changeAt >= 0.0) {
        const std::vector<double> other = leveled(convolve(s.speaker, roomPath(rate, 7, -1.0, 99)));
        std::copy(other.begin() + static_cast<std::ptrdiff_t>(changeAt * rate), other.end(),
                  s.echo.begin() + static_cast<std::ptrdiff_t>(changeAt * rate));
    }

    s.near.assign(count, 0.0);
    if (!std::isnan(nearDb)) {
        std::vector<double> burst(nearVoice.begin(), nearVoice.begin() + static_cast<std::ptrdiff_t>(nearCount));
        const double nearGain = std::pow(10.0, (nearDb - rmsDb(burst)) / 20.0);
        const std::size_t from = static_cast<std::size_t>(nearFrom * rate);
        for (std::size_t i = 0; i < nearCount; ++i) s.near[from + i] = burst[i] * nearGain;
    }
    const double noiseAmplitude = echoRms * 1e-3 * std::sqrt(3.0);
    uint32_t state = 12345;
    s.microphone.resize(count);
    for (std::size_t t = 0; t < count; ++t) {
        state = state * 1664525u + 1013904223u;
        const double r = 2.0 * static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 1.0;
        s.microphone[t] = static_cast<float>(s.echo[t] + s.near[t] + noiseAmplitude * r);
    }
    return s;
}

std::vector<float> run(const Scene& s, uint32_t rate, uint32_t callFrames, float protection = 0.5f) {
    EchoCanceller canceller;
    canceller.sampleRate = rate;
    canceller.doubleTalkProtection = protection;
    std::vector<float> output(s.microphone.size());
    for (std::size_t start = 0; start < output.size(); start += callFrames) {
        const uint32_t frames = static_cast<uint32_t>(std::min<std::size_t>(callFrames, output.size() - start));
        canceller.process(&s.speaker[start], &s.microphone[start], &output[start], frames);
    }
    return output;
}

// Echo over residual echo over [from, to) seconds: the residual is the output,
// read `lag` samples late, minus the near end.
double erleDb(const Scene& s, const std::vector<float>& output, uint32_t rate, double from, double to) {
    const std::size_t begin = static_cast<std::size_t>(from * rate);
    const std::size_t end = std::min(static_cast<std::size_t>(to * rate), output.size() - lag);
    double echo = 0.0, residual = 0.0;
    for (std::size_t t = begin; t < end; ++t) {
        echo += s.echo[t] * s.echo[t];
        const double r = double(output[t + lag]) - s.near[t];
        residual += r * r;
    }
    return 10.0 * std::log10(echo / std::max(residual, 1e-30));
}

struct Case {
    uint32_t rate;
    double pathDb, nearDb;
    uint32_t call;
    float protection;
};

std::string describe(const Case& c) {
    return std::to_string(c.rate) + " Hz, path " + std::to_string(static_cast<int>(c.pathDb)) + " dB, near " +
           std::to_string(static_cast<int>(c.nearDb)) + " dBFS, calls of " + std::to_string(c.call) +
           ", protection " + std::to_string(c.protection);
}

// Before (6-8 s), while both talk (8-12 s) and after: the echo loss while both
// talk is at least 20 dB (or what it was before, when less); from 1 s after the
// near end stops, every 0.5 s window is within 6 dB of before; no 0.5 s window
// from 8 s on falls below 0 dB. The filter used to learn the near end within a
// fraction of a second: 5 to 26 dB while both talked, and -16 to -2 dB with a
// near end above the echo.
TEST(EchoCancellerDoubleTalk, TheEchoStaysCancelledWhileBothTalkAndAfter) {
#if defined(QT_SANITIZED_BUILD)
    const std::vector<Case> cases = {{8000, -6.0, -40.0, 80, 0.5f}, {16000, -20.0, -10.0, 160, 0.5f}};
#else
    std::vector<Case> cases;
    for (uint32_t rate : {8000u, 16000u, 32000u, 44100u, 48000u})
        for (double pathDb : {-6.0, -20.0})
            for (double nearDb : {-40.0, -30.0, -20.0, -10.0})
                cases.push_back({rate, pathDb, nearDb, rate / 100, 0.5f});
    for (uint32_t call : {1u, 37u, 512u, 4096u}) {
        cases.push_back({48000, -20.0, -10.0, call, 0.5f});
        cases.push_back({16000, -6.0, -40.0, call, 0.5f});
    }
    for (float protection : {0.0f, 1.0f}) {
        cases.push_back({48000, -20.0, -10.0, 480, protection});
        cases.push_back({16000, -6.0, -40.0, 160, protection});
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const Scene s = makeScene(c.rate, c.pathDb, c.nearDb);
        if (s.speaker.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
        const std::vector<float> out = run(s, c.rate, c.call, c.protection);
        const double before = erleDb(s, out, c.rate, 6.0, nearFrom);
        EXPECT_GE(erleDb(s, out, c.rate, nearFrom, nearTo), std::min(20.0, before)) << "while both talk";
        for (double from = nearFrom; from + 0.5 <= seconds; from += 0.5) {
            const double e = erleDb(s, out, c.rate, from, from + 0.5);
            EXPECT_GE(e, 0.0) << from << " to " << from + 0.5 << " s";
            if (from >= nearTo + 1.0) {
                EXPECT_GE(e, before - 6.0) << from << " to " << from + 0.5 << " s";
            }
        }
    }
}

// What the protection must not cost: from a fresh start the echo loss over
// 0-0.1, 0.1-0.3, 0.3-1 and 1-3 s reaches 12, 24, 30 and 40 dB (a single
// filter reached 15, 27, 34 and 49 on this speech), and after the echo path
// changes at 10 s every 0.5 s window from 13 s on is at least 20 dB.
TEST(EchoCancellerDoubleTalk, ConvergesFromAFreshStartAndAfterAnEchoPathChange) {
#if defined(QT_SANITIZED_BUILD)
    const std::vector<uint32_t> rates = {16000};
#else
    const std::vector<uint32_t> rates = {8000, 16000, 44100, 48000};
#endif
    struct Window {
        double from, to, least;
    };
    const Window fresh[] = {{0.0, 0.1, 12.0}, {0.1, 0.3, 24.0}, {0.3, 1.0, 30.0}, {1.0, 3.0, 40.0}};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        const Scene s = makeScene(rate, -6.0, std::nan(""), 10.0);
        if (s.speaker.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
        const std::vector<float> out = run(s, rate, rate / 100);
        for (const Window& w : fresh) EXPECT_GE(erleDb(s, out, rate, w.from, w.to), w.least) << w.from << " to " << w.to << " s";
        for (double from = 13.0; from + 0.5 <= seconds; from += 0.5)
            EXPECT_GE(erleDb(s, out, rate, from, from + 0.5), 20.0) << from << " to " << from + 0.5 << " s";
    }
}

}  // namespace
}  // namespace Quarrytone
