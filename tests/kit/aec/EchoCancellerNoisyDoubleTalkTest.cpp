// EchoCanceller through long double talk on a microphone with a noise floor.
// The far end is German speech (espeak-ng, looped) or music, its echo one tap
// at a delay and a tail decaying 40 dB, within the reach; the near end is US
// English speech or a sung line, for 0.5 to 20 s from 4 s on; white noise is
// added at the microphone. Each scene also runs without the near end. Over every
// 1 s window of the double talk the echo loss is at least the lesser of 20 dB and
// the same window without the near end less 10 dB; from 1 s after the near end
// stops, within 6 dB of the run without it; the near end passes within 1 dB.
//
// Speech comes from espeak-ng (resampled by sox); the test skips without them.
// The long scenes run in the release build only; the sanitizer builds run two
// short ones at 16 kHz.
#include "kit/aec/EchoCanceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/aec/SpokenText.h"

namespace Quarrytone {
namespace {

constexpr int32_t lag = EchoCanceller::outputLag;
constexpr double nearFrom = 4.0;
constexpr double pi = 3.14159265358979323846;

const char* const farText =
    "Der schnelle braune Fuchs springt ueber den faulen Hund. Ein Lautsprecher in einem kleinen Zimmer spielt "
    "diese Stimme, waehrend das Mikrofon zuhoert. Die Zahlen dreiundzwanzig und zweiundvierzig werden laut "
    "vorgelesen, und das Gespraech geht weiter ueber das Wetter und den Garten hinter dem Haus.";
const char* const nearText =
    "Hello, can you hear me? I am talking at the same time as the far end, which is called double talk. The "
    "canceller should keep my voice and still remove the echo of the other side.";

const std::vector<float>& speech(uint32_t rate, const char* voice, const char* text) {
    static std::map<std::string, std::vector<float>> made;
    const std::string key = std::string(voice) + "/" + std::to_string(rate);
    const auto found = made.find(key);
    if (found != made.end()) return found->second;
    return made[key] = qt::test::spokenText(rate, voice, text, "noisy_voice", "");
}

struct Random {
    uint32_t state;
    double uniform() {  // [-1, 1)
        state = state * 1664525u + 1013904223u;
        return 2.0 * static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 1.0;
    }
    double gaussian() {  // unit variance: the sum of 12 uniforms on [-1, 1) has variance 4
        double sum = 0.0;
        for (int i = 0; i < 12; ++i) sum += uniform();
        return 0.5 * sum;
    }
};

void toPeak(std::vector<double>& x, double dbfs) {
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    const double gain = peak > 0.0 ? std::pow(10.0, dbfs / 20.0) / peak : 0.0;
    for (double& v : x) v *= gain;
}

// Chords of three notes of five harmonics each, 0.5 s each, decaying, with a little noise.
std::vector<double> music(uint32_t rate, std::size_t count) {
    const double roots[] = {220.0, 261.63, 196.0, 293.66, 246.94, 174.61};
    std::vector<double> out(count, 0.0);
    const std::size_t step = rate / 2;
    Random random{77};
    for (std::size_t start = 0, chord = 0; start < count; start += step, ++chord) {
        for (double ratio : {1.0, 1.25, 1.5}) {
            const double f0 = roots[chord % 6] * ratio;
            for (int h = 1; h <= 5; ++h) {
                if (f0 * h >= 0.45 * rate) break;
                const double phase = pi * random.uniform();
                for (std::size_t i = 0; i < step && start + i < count; ++i) {
                    const double t = static_cast<double>(i) / rate;
                    out[start + i] += std::sin(2.0 * pi * f0 * h * t + phase) / h * std::exp(-3.0 * t);
                }
            }
        }
        for (std::size_t i = 0; i < step && start + i < count; ++i)
            out[start + i] += 0.05 * random.gaussian() * std::exp(-3.0 * static_cast<double>(i) / rate);
    }
    return out;
}

// A sung line: notes of 0.4 to 0.9 s with vibrato and seven harmonics, short breaths between.
std::vector<double> singing(uint32_t rate, std::size_t count) {
    const double notes[] = {196.0, 220.0, 246.94, 261.63, 293.66, 329.63, 349.23, 392.0};
    const double amplitudes[] = {1.0, 0.6, 0.5, 0.3, 0.25, 0.15, 0.1};
    std::vector<double> out(count, 0.0);
    Random random{31};
    std::size_t at = 0;
    for (int note = 0; at < count; ++note) {
        const std::size_t length = static_cast<std::size_t>((0.65 + 0.25 * random.uniform()) * rate);
        const double base = notes[(note * 5 + 3) % 8];
        double phase = 0.0;
        for (std::size_t i = 0; i < length && at + i < count; ++i) {
            const double t = static_cast<double>(i) / rate;
            phase += 2.0 * pi * base * (1.0 + 0.01 * std::sin(2.0 * pi * 5.5 * t)) / rate;
            double v = 0.0;
            for (int h = 1; h <= 7; ++h)
                if (400.0 * h < 0.45 * rate) v += amplitudes[h - 1] * std::sin(h * phase);
            const double envelope = std::min({1.0, t / 0.04, (static_cast<double>(length) / rate - t) / 0.06});
            out[at + i] = v * std::max(0.0, envelope);
        }
        at += length + static_cast<std::size_t>((0.15 + 0.1 * random.uniform()) * rate);
    }
    return out;
}

std::vector<double> looped(const std::vector<float>& x, std::size_t count) {
    std::vector<double> out(count, 0.0);
    if (x.empty()) return out;
    for (std::size_t i = 0; i < count; ++i) out[i] = x[i % x.size()];
    return out;
}

// Reach of the default filter length (mode 0).
uint32_t reach(uint32_t rate) { return rate < 16000 ? 128 : (rate < 32000 ? 256 : 512); }

struct Case {
    uint32_t rate;
    bool music, sung;
    double farPeak, pathDb, nearPeak, noiseDbfs;  // noise NaN: none
    uint32_t delay, tail;
    double talkSeconds;
    uint32_t call;
};

std::string describe(const Case& c) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%u Hz, far %s %.0f dBFS peak, path %.0f dB, delay %u + %u taps, near %s %.0f dBFS peak for %.1f s, "
                  "noise %.0f dBFS, calls of %u",
                  c.rate, c.music ? "music" : "speech", c.farPeak, c.pathDb, c.delay, c.tail, c.sung ? "singing" : "speech",
                  c.nearPeak, c.talkSeconds, c.noiseDbfs, c.call);
    return text;
}

struct Scene {
    std::vector<float> speaker, microphone, microphoneAlone;
    std::vector<double> echo, near;
    double seconds = 0.0;
};

// The echo path changes to another at `changeAt` seconds when that is positive.
Scene makeScene(const Case& c, double changeAt = -1.0) {
    Scene s;
    const uint32_t rate = c.rate;
    s.seconds = nearFrom + c.talkSeconds + 4.0;
    const std::size_t count = static_cast<std::size_t>(s.seconds * rate);
    std::vector<double> far;
    if (c.music) {
        far = music(rate, count);
    } else {
        const std::vector<float>& voice = speech(rate, "de", farText);
        if (voice.empty()) return s;
        far = looped(voice, count);
    }
    toPeak(far, c.farPeak);
    s.speaker.assign(far.begin(), far.end());

    auto path = [&](uint32_t seed) {
        std::vector<double> taps(c.delay + c.tail + 1, 0.0);
        taps[c.delay] = 1.0;
        Random random{seed};
        for (uint32_t k = 1; k <= c.tail; ++k)
            taps[c.delay + k] = 0.5 * random.uniform() * std::pow(10.0, -2.0 * k / static_cast<double>(c.tail));
        double energy = 0.0;
        for (double t : taps) energy += t * t;
        const double gain = std::pow(10.0, c.pathDb / 20.0) / std::sqrt(energy);
        for (double& t : taps) t *= gain;
        return taps;
    };
    const std::vector<double> first = path(5), second = path(11);
    const std::size_t changeFrame = changeAt > 0.0 ? static_cast<std::size_t>(changeAt * rate) : count;
    s.echo.assign(count, 0.0);
    for (std::size_t t = 0; t < count; ++t) {
        const std::vector<double>& taps = t < changeFrame ? first : second;
        double sum = 0.0;
        for (std::size_t k = c.delay; k < taps.size() && k <= t; ++k) sum += taps[k] * far[t - k];
        s.echo[t] = changeAt > 0.0 && t >= changeFrame ? -sum : sum;
    }

    s.near.assign(count, 0.0);
    const std::size_t from = static_cast<std::size_t>(nearFrom * rate);
    const std::size_t talk = static_cast<std::size_t>(c.talkSeconds * rate);
    std::vector<double> voice;
    if (c.sung) {
        voice = singing(rate, talk);
    } else {
        const std::vector<float>& spoken = speech(rate, "en-us", nearText);
        if (spoken.empty()) return Scene{};
        voice = looped(spoken, talk);
    }
    toPeak(voice, c.nearPeak);
    std::copy(voice.begin(), voice.end(), s.near.begin() + static_cast<std::ptrdiff_t>(from));

    Random noise{12345};
    const double noiseRms = std::isnan(c.noiseDbfs) ? 0.0 : std::pow(10.0, c.noiseDbfs / 20.0);
    s.microphone.resize(count);
    s.microphoneAlone.resize(count);
    for (std::size_t t = 0; t < count; ++t) {
        const double n = noiseRms * noise.gaussian();
        s.microphone[t] = static_cast<float>(s.echo[t] + s.near[t] + n);
        s.microphoneAlone[t] = static_cast<float>(s.echo[t] + n);
    }
    return s;
}

std::vector<float> run(const Scene& s, const std::vector<float>& microphone, uint32_t rate, uint32_t callFrames) {
    EchoCanceller canceller;
    canceller.sampleRate = rate;
    std::vector<float> output(microphone.size());
    for (std::size_t start = 0; start < output.size(); start += callFrames) {
        const uint32_t frames = static_cast<uint32_t>(std::min<std::size_t>(callFrames, output.size() - start));
        canceller.process(&s.speaker[start], &microphone[start], &output[start], frames);
    }
    return output;
}

// Echo over what the output leaves besides the near end, over [from, to) seconds
// (the output read `lag` samples late; the noise counts as residual).
double erleDb(const Scene& s, const std::vector<float>& output, uint32_t rate, double from, double to, bool withNear) {
    const std::size_t begin = static_cast<std::size_t>(from * rate);
    const std::size_t end = std::min(static_cast<std::size_t>(to * rate), output.size() - lag);
    double echo = 0.0, residual = 0.0;
    for (std::size_t t = begin; t < end; ++t) {
        echo += s.echo[t] * s.echo[t];
        const double r = double(output[t + lag]) - (withNear ? s.near[t] : 0.0);
        residual += r * r;
    }
    return 10.0 * std::log10(std::max(echo, 1e-30) / std::max(residual, 1e-30));
}

// The near end's level in the output against its input (its projection), dB.
double nearLevelDb(const Scene& s, const std::vector<float>& output, uint32_t rate, double from, double to) {
    const std::size_t begin = static_cast<std::size_t>(from * rate), end = static_cast<std::size_t>(to * rate);
    double cross = 0.0, own = 0.0;
    for (std::size_t t = begin; t < end; ++t) {
        cross += double(output[t + lag]) * s.near[t];
        own += s.near[t] * s.near[t];
    }
    return 20.0 * std::log10(std::fabs(cross) / own + 1e-30);
}

Case speechRow(uint32_t rate, double seconds, double noise) {
    return {rate, false, false, -6.0, -10.0, -6.0, noise, 8, 40, seconds, rate / 100};
}
Case nearTheReach(uint32_t rate, double seconds, double noise) {
    return {rate, false, false, -6.0, -10.0, -12.0, noise, reach(rate) - 12, 8, seconds, rate / 100};
}
Case musicRow(uint32_t rate, bool sung) {
    return {rate, true, sung, -9.0, 0.0, -8.0, -75.0, 8, 40, 20.0, rate / 100};
}

// The cases the canceller used to fail: after 11 to 14 s of double talk it learnt
// the near end (down to -2 dB); with a noise floor of -60 dBFS it never settled
// and learnt it at once (-0 to 17 dB against 24 to 28 without the near end);
// a near end singing along with music was learnt after 8 s; over a noise floor
// louder than the echo, the near end was learnt to -26 dB.
TEST(EchoCancellerNoisyDoubleTalk, LongDoubleTalkOverANoiseFloorLeavesTheEchoCancelled) {
#if defined(QT_SANITIZED_BUILD)
    Case sung = musicRow(16000, true);
    sung.talkSeconds = 5.0;
    sung.noiseDbfs = -60.0;
    const std::vector<Case> cases = {nearTheReach(16000, 5.0, -60.0), sung};
#else
    std::vector<Case> cases;
    for (uint32_t rate : {8000u, 16000u, 32000u, 44100u, 48000u, 96000u}) cases.push_back(speechRow(rate, 20.0, -75.0));
    for (uint32_t rate : {8000u, 16000u, 48000u, 96000u}) cases.push_back(nearTheReach(rate, 5.0, -60.0));
    cases.push_back(nearTheReach(44100, 20.0, -50.0));
    cases.push_back(nearTheReach(32000, 0.5, -60.0));
    cases.push_back(speechRow(48000, 0.5, -50.0));
    cases.push_back(nearTheReach(48000, 5.0, std::nan("")));
    cases.push_back(musicRow(16000, false));
    cases.push_back(musicRow(48000, true));
    // Echo below the microphone's noise floor: the near end lifts the microphone
    // and the output filter's error alike.
    cases.push_back({48000, true, true, -18.0, -14.0, -7.0, -56.0, 11, 232, 8.0, 480});
    cases.push_back({44100, false, true, -16.0, -17.0, -12.0, -54.0, 11, 100, 3.0, 128});
    for (uint32_t call : {1u, 37u, 4096u}) {
        Case c = speechRow(48000, 20.0, -75.0);
        c.call = call;
        cases.push_back(c);
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const Scene s = makeScene(c);
        if (s.speaker.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
        const std::vector<float> out = run(s, s.microphone, c.rate, c.call);
        const std::vector<float> alone = run(s, s.microphoneAlone, c.rate, c.call);
        const double nearTo = nearFrom + c.talkSeconds;
        for (double from = nearFrom; from < nearTo - 0.25; from += 1.0) {
            const double to = std::min(from + 1.0, nearTo);
            const double without = erleDb(s, alone, c.rate, from, to, false);
            EXPECT_GE(erleDb(s, out, c.rate, from, to, true), std::min(20.0, without - 10.0))
                << "while both talk, " << from << " to " << to << " s (" << without << " dB without the near end)";
        }
        for (double from = nearTo + 1.0; from + 1.0 <= s.seconds - 0.1; from += 1.0) {
            const double without = erleDb(s, alone, c.rate, from, from + 1.0, false);
            EXPECT_GE(erleDb(s, out, c.rate, from, from + 1.0, true), without - 6.0)
                << "after, " << from << " to " << from + 1.0 << " s";
        }
        EXPECT_NEAR(nearLevelDb(s, out, c.rate, nearFrom, nearTo), 0.0, 1.0) << "the near end's level";
    }
}

// An echo-path change is taken within 1.5 s: every 0.5 s window from then on
// cancels 20 dB or more; when it comes during double talk, counted from the end
// of the double talk.
TEST(EchoCancellerNoisyDoubleTalk, AnEchoPathChangeIsTakenWithinASecondAndAHalf) {
#if defined(QT_SANITIZED_BUILD)
    const std::vector<uint32_t> rates = {16000};
#else
    const std::vector<uint32_t> rates = {8000, 16000, 44100, 48000};
#endif
    for (uint32_t rate : rates) {
        for (bool duringTalk : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (duringTalk ? " Hz, during double talk" : " Hz, far end alone"));
            const Case c = speechRow(rate, 5.0, -75.0);
            const Scene s = makeScene(c, nearFrom + 2.0);
            if (s.speaker.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
            const std::vector<float> out = run(s, duringTalk ? s.microphone : s.microphoneAlone, rate, c.call);
            const double from = duringTalk ? nearFrom + c.talkSeconds : nearFrom + 2.0;
            for (double t = from + 1.5; t + 0.5 <= s.seconds; t += 0.5)
                EXPECT_GE(erleDb(s, out, rate, t, t + 0.5, duringTalk), 20.0) << t << " to " << t + 0.5 << " s";
        }
    }
}

}  // namespace
}  // namespace Quarrytone
