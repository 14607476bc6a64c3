// Notes after rests keep their level through a time stretch: each note of a
// short tune comes out as loud as the same note held without a break, at every
// rate band, minimum rate and sample rate the player uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "kit/timestretch/TimeStretcher.h"

using namespace Quarrytone;

namespace {

constexpr int32_t kBlock = 512;
constexpr double kNoteSeconds = 0.5;
constexpr double kRestSeconds = 0.1;
constexpr int kNotes = 3;
// A level is the RMS from this long after a note's onset to this long before
// its end, in output time.
constexpr double kEdgeSeconds = 0.02;

struct NoteCase {
    double sampleRate;
    float rate;
    float minimumRate;
    double pitch;      // Hz, the fundamental of every note of the case
    double noiseFloor;  // peak of a noise under the whole tune (0: digital silence in the rests)
};

// Interleaved stereo, L = R: a rest, then kNotes notes each followed by a rest
// (or, held, one note from the first onset to the last note's end). A note has
// eight harmonics at 1/k, a 5 ms attack and a 5 ms release.
std::vector<float> tune(const NoteCase& c, bool held) {
    const double sr = c.sampleRate;
    const double total = kRestSeconds + kNotes * (kNoteSeconds + kRestSeconds);
    const auto frames = static_cast<size_t>(total * sr);
    std::vector<float> out(frames * 2, 0.0f);
    const int notes = held ? 1 : kNotes;
    for (int n = 0; n < notes; ++n) {
        const double onset = kRestSeconds + n * (kNoteSeconds + kRestSeconds);
        const double end = held ? total - kRestSeconds : onset + kNoteSeconds;
        const auto first = static_cast<size_t>(onset * sr);
        const auto last = static_cast<size_t>(end * sr);
        // Each harmonic a phasor turned sample by sample (renormalised now and
        // then), which is far cheaper than a sine call per harmonic and sample.
        std::complex<double> phasors[8];
        std::complex<double> steps[8];
        for (int k = 0; k < 8; ++k) {
            phasors[k] = 1.0;
            steps[k] = std::polar(1.0, 2.0 * std::numbers::pi * (k + 1) * c.pitch / sr);
        }
        for (size_t i = first; i < last; ++i) {
            const double t = static_cast<double>(i - first) / sr;
            const double envelope = std::min({1.0, t / 0.005, static_cast<double>(last - i) / sr / 0.005});
            double v = 0.0;
            for (int k = 0; k < 8; ++k) {
                v += phasors[k].imag() / (k + 1);
                phasors[k] *= steps[k];
            }
            if ((i - first) % 4096 == 4095) {
                for (std::complex<double>& p : phasors) p /= std::abs(p);
            }
            out[2 * i] = out[2 * i + 1] = static_cast<float>(0.2 * envelope * v);
        }
    }
    uint32_t state = 12345;
    for (size_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const auto noise = static_cast<float>(c.noiseFloor * (static_cast<double>(state >> 8) / 8388608.0 - 1.0));
        out[2 * i] += noise;
        out[2 * i + 1] += noise;
    }
    return out;
}

std::vector<float> stretch(const NoteCase& c, const std::vector<float>& input) {
    TimeStretcher stretcher(static_cast<uint32_t>(c.sampleRate), c.minimumRate);
    stretcher.stretchRate = c.rate;
    std::vector<float> output;
    std::vector<float> piece;
    const auto frames = static_cast<int32_t>(input.size() / 2);
    for (int32_t start = 0; start < frames; start += kBlock) {
        stretcher.pushFrames(input.data() + static_cast<size_t>(start) * 2, std::min(kBlock, frames - start));
        const int32_t available = stretcher.framesAvailable();
        if (available <= 0) continue;
        piece.resize(static_cast<size_t>(available) * 2);
        EXPECT_TRUE(stretcher.pullFrames(piece.data(), available));
        output.insert(output.end(), piece.begin(), piece.end());
    }
    return output;
}

// RMS in dB of channel 0 over [from, to) seconds at the given time scale.
double levelDb(const std::vector<float>& x, double sampleRate, double from, double to) {
    const auto first = static_cast<size_t>(from * sampleRate);
    const auto last = std::min(static_cast<size_t>(to * sampleRate), x.size() / 2);
    double sum = 0.0;
    for (size_t i = first; i < last; ++i) sum += static_cast<double>(x[2 * i]) * x[2 * i];
    return 10.0 * std::log10(sum / static_cast<double>(std::max<size_t>(last - first, 1)) + 1e-30);
}

class TimeStretcherNotes : public ::testing::TestWithParam<NoteCase> {};

// Every note, the first one after the opening rest included, within 1 dB of the
// held note over the same stretch of output; the held note itself within 1.5 dB
// of the input, so that the reference is a sound one.
TEST_P(TimeStretcherNotes, NotesAfterRestsKeepTheHeldLevel) {
    const NoteCase& c = GetParam();
    const std::vector<float> notesIn = tune(c, false);
    const std::vector<float> heldIn = tune(c, true);
    const std::vector<float> notesOut = stretch(c, notesIn);
    const std::vector<float> heldOut = stretch(c, heldIn);
    const double total = kRestSeconds + kNotes * (kNoteSeconds + kRestSeconds);
    ASSERT_GE(static_cast<double>(notesOut.size() / 2), (total / c.rate - 0.1) * c.sampleRate);
    ASSERT_EQ(notesOut.size(), heldOut.size());
    for (int n = 0; n < kNotes; ++n) {
        const double onset = kRestSeconds + n * (kNoteSeconds + kRestSeconds);
        const double from = onset / c.rate + kEdgeSeconds;
        const double to = (onset + kNoteSeconds) / c.rate - kEdgeSeconds;
        const double note = levelDb(notesOut, c.sampleRate, from, to);
        const double held = levelDb(heldOut, c.sampleRate, from, to);
        EXPECT_NEAR(note, held, 1.0) << "note " << n;
        const double input = levelDb(heldIn, c.sampleRate, onset + kEdgeSeconds, onset + kNoteSeconds - kEdgeSeconds);
        EXPECT_NEAR(held, input, 1.5) << "note " << n;
    }
}

// The rates of the table: one in each hop band and at both of its ends (0.5 and
// 0.6 with the analysis hop of N/16 and N/8, 0.75 and 1.25 with N/4, 2.5 and 4
// with N/2), each with every minimum rate that allows it; the pitch changes from
// row to row.
std::vector<NoteCase> noteCases() {
    std::vector<NoteCase> cases;
#if defined(QT_SANITIZED_BUILD)
    cases.push_back({44100.0, 0.5f, 0.5f, 220.0, 0.0});
    cases.push_back({48000.0, 2.5f, 0.75f, 261.63, 0.0});
    cases.push_back({44100.0, 1.25f, 0.501f, 329.63, 1e-3});
#else
    const double pitches[] = {220.0, 261.63, 329.63, 392.0};
    int row = 0;
    for (double sampleRate : {44100.0, 48000.0}) {
        for (float rate : {0.5f, 0.6f, 0.75f, 1.25f, 2.5f, 4.0f}) {
            for (float minimumRate : {0.5f, 0.501f, 0.75f}) {
                if (rate < minimumRate) continue;
                cases.push_back({sampleRate, rate, minimumRate, pitches[row++ % 4], 0.0});
            }
        }
    }
    // Rests that are not digital silence: a noise floor some 50 dB under the notes.
    for (float rate : {0.6f, 1.25f, 4.0f}) cases.push_back({44100.0, rate, 0.5f, pitches[row++ % 4], 1e-3});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, TimeStretcherNotes, ::testing::ValuesIn(noteCases()),
                         [](const ::testing::TestParamInfo<NoteCase>& info) {
                             const NoteCase& c = info.param;
                             return "sr" + std::to_string(static_cast<int>(c.sampleRate)) + "_rate" +
                                    std::to_string(static_cast<int>(std::lround(c.rate * 1000))) + "_min" +
                                    std::to_string(static_cast<int>(std::lround(c.minimumRate * 1000))) +
                                    (c.noiseFloor > 0.0 ? "_noise" : "");
                         });

}  // namespace
