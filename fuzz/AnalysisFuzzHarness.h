#pragma once
// The music analysis fuzz harness, shared by the libFuzzer target
// (fuzz/analysis_fuzz.cpp) and the replay test of the normal build (tests/fuzz/).
//
// The first byte picks the script:
// 0: a TrackAnalyzer stream. A rate (0..200000 Hz, often a common one) and a
//    length (negative, small, or large), then steps: blocks of 0..20000 frames
//    (now and then a negative count or a null input) of noise, tones, silence
//    or samples of any bit pattern (NaN, infinities, 1e30, subnormals), length
//    changes of any value, and finally computeResults with arguments of any
//    value (NaN and infinities included), then the result arrays are read.
// 1: the estimators called directly: series of any values and counts, any
//    BPM ranges and points per second into tempoFromIntervals (levels or
//    records) and estimateTempoAutocorrelation; tempos, counts, onsets,
//    averages, peaks and hints of any value into locateFirstBeat.
//
// What must hold (besides no sanitizer report and no hang):
// - waveformBytes points at most fill the capacity (150 per second of
//   overviewBytes); the peak, average and note arrays are there; every note
//   nibble is a pitch class or 12; the overview is there exactly when asked
//   for; dominantKey is -1..23; the tempo is a number.
// - the estimators return numbers (no NaN), and locateFirstBeat's result is
//   finite.
// Lengths above `maxLengthSeconds` are taken modulo it for the analyzer (such
// arrays would be real allocations); their sizes are checked through
// capacitySecondsFor instead.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/FuzzBytes.h"
#include "kit/analysis/AnalysisPoints.h"
#include "kit/analysis/FirstBeat.h"
#include "kit/analysis/TempoEstimation.h"
#include "kit/analysis/TrackAnalyzer.h"

namespace qt::fuzz {

struct AnalysisFuzzLimits {
    size_t maxSteps = 48;
    uint64_t maxFrames = 1u << 21;     // frames fed per script
    uint32_t maxBlockFrames = 20000;
    int32_t maxLengthSeconds = 3600;
    uint32_t maxSeriesCount = 30000;   // points of a direct estimator call
    void (*trace)(const std::string& line) = nullptr;
};

namespace detail {

inline int32_t analysisLength(ByteReader& bytes) {
    switch (bytes.byte() % 6) {
        case 0: return int32_t(bytes.u32());
        case 1: return bytes.byte() % 2 ? INT32_MIN : INT32_MAX;
        case 2: return -int32_t(bytes.byte() % 8);
        default: return int32_t(bytes.u16() % 400);
    }
}

inline float analysisFloat(ByteReader& bytes) {
    switch (bytes.byte() % 4) {
        case 0: return bytes.f32();
        case 1: return pickFloat(bytes.byte());
        default: return float(bytes.u16()) * (600.0f / 65535.0f) - 50.0f;
    }
}

// Samples of a block: noise, a tone, silence, raw bit patterns or noise with
// special values.
inline void analysisSamples(ByteReader& bytes, std::vector<float>& out, size_t count) {
    const uint8_t kind = bytes.byte();
    const float level = float(1 + bytes.byte() % 16) / 16.0f;
    SignalNoise noise(bytes.u32());
    switch (kind % 5) {
        case 0:
            for (size_t i = 0; i < count; ++i) out[i] = noise.next() * level;
            break;
        case 1: {
            const float step = 0.001f + float(kind) * 0.003f;
            for (size_t i = 0; i < count; ++i) out[i] = level * std::sin(step * float(i / 2));
            break;
        }
        case 2: std::fill(out.begin(), out.begin() + count, 0.0f); break;
        case 3: {
            // Up to 16 samples of any bit pattern, then noise.
            const size_t got = bytes.floats(out.data(), std::min<size_t>(count, 16));
            for (size_t i = got; i < count; ++i) out[i] = noise.next();
            break;
        }
        default:
            for (size_t i = 0; i < count; ++i) out[i] = noise.next() * level;
            for (int k = bytes.byte() % 8; k > 0 && count > 0; --k) out[bytes.u32() % count] = pickFloat(bytes.byte());
            break;
    }
}

inline FuzzOutcome analyzerScript(ByteReader& bytes, const AnalysisFuzzLimits& limits) {
    FuzzOutcome outcome;
    const uint8_t rateSelector = bytes.byte();
    uint32_t rate = pickRate(rateSelector, bytes.u32());
    if (rate > 200000) rate %= 200001;
    const int32_t declared = analysisLength(bytes);
    auto capped = [&](int32_t length) {
        return length > limits.maxLengthSeconds ? length % (limits.maxLengthSeconds + 1) : length;
    };
    // The sizes of any length, without allocating them.
    const int64_t seconds = Quarrytone::capacitySecondsFor(declared);
    if (seconds < 1 || seconds * 150 > INT32_MAX) {
        outcome.ok = false;
        outcome.failure = "capacity of length " + std::to_string(declared) + " is " + std::to_string(seconds);
        return outcome;
    }
    Quarrytone::TrackAnalyzer analyzer(rate, capped(declared));
    if (limits.trace) limits.trace("analyzer " + std::to_string(rate) + " Hz, " + std::to_string(declared) + " s");
    std::vector<float> samples;
    uint64_t fed = 0;
    for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
        const uint8_t op = bytes.byte();
        if (op % 4 == 0) {
            const int32_t length = analysisLength(bytes);
            analyzer.process(nullptr, 0, capped(length));
            if (limits.trace) limits.trace("length " + std::to_string(length));
            continue;
        }
        int32_t frames = int32_t(std::min<uint64_t>(bytes.u16() % (limits.maxBlockFrames + 1), limits.maxFrames - fed));
        if (op % 16 == 1) frames = -frames;
        const size_t count = 2 * size_t(std::abs(frames));
        if (samples.size() < count) samples.resize(count);
        analysisSamples(bytes, samples, count);
        const bool nullInput = op % 16 == 2;
        analyzer.process(nullInput ? nullptr : samples.data(), frames, op % 8 == 3 ? capped(analysisLength(bytes)) : -1);
        if (frames > 0) fed += uint64_t(frames);
        if (limits.trace) limits.trace("block " + std::to_string(frames) + (nullInput ? " (null)" : ""));
        if (fed >= limits.maxFrames) break;
    }
    const float minimum = analysisFloat(bytes), maximum = analysisFloat(bytes);
    const float known = bytes.byte() % 3 == 0 ? analysisFloat(bytes) : 0.0f;
    const float hint = analysisFloat(bytes), firstBeatHint = analysisFloat(bytes) * float(1 + bytes.byte() % 100);
    const uint8_t switches = bytes.byte();
    analyzer.computeResults(minimum, maximum, known, hint, switches & 1, firstBeatHint, switches & 2, switches & 4,
                            switches & 8);

    auto fail = [&](const std::string& what) {
        outcome.ok = false;
        outcome.failure = what + " (rate " + std::to_string(rate) + ", length " + std::to_string(declared) + ")";
        return outcome;
    };
    const int32_t points = analyzer.waveformBytes;
    if (points < 0 || int64_t(points) > int64_t(analyzer.overviewBytes) * 150) return fail("points beyond capacity");
    if (analyzer.dominantKey < -1 || analyzer.dominantKey > 23) return fail("key index");
    if (std::isnan(analyzer.tempoBpm)) return fail("tempo is NaN");
    if (points > 0 && !(analyzer.peakDecibels <= 0.0f)) return fail("peak above 0 dB or NaN");
    if (!std::isfinite(analyzer.firstBeatMs)) return fail("first beat not finite");
    const uint8_t* peak = analyzer.takePeakWaveform(false);
    const uint8_t* notes = analyzer.takeNotes(false);
    if (peak == nullptr || notes == nullptr || analyzer.takeAverageWaveform(false) == nullptr)
        return fail("result array missing");
    for (int32_t j = 0; j < points; ++j)
        if ((notes[j] >> 4) > 12 || (notes[j] & 15) > 12) return fail("note byte " + std::to_string(notes[j]));
    if ((analyzer.takeOverview(false) != nullptr) != bool(switches & 2)) return fail("overview presence");
    return outcome;
}

inline std::vector<float> estimatorSeries(ByteReader& bytes, uint32_t count) {
    std::vector<float> series(std::max<uint32_t>(count, 1));
    const uint8_t kind = bytes.byte();
    SignalNoise noise(bytes.u32());
    const uint32_t period = 2 + bytes.byte();
    for (uint32_t i = 0; i < count; ++i) {
        switch (kind % 4) {
            case 0: series[i] = std::fabs(noise.next()); break;
            case 1: series[i] = i % period == 0 ? 1.0f : 0.0f; break;
            case 2: series[i] = i % period == 0 ? pickFloat(kind) : std::fabs(noise.next()) * 0.1f; break;
            default: series[i] = 0.0f; break;
        }
    }
    if (kind % 4 == 3) bytes.floats(series.data(), std::min<uint32_t>(count, 16));
    return series;
}

inline FuzzOutcome estimatorScript(ByteReader& bytes, const AnalysisFuzzLimits& limits) {
    FuzzOutcome outcome;
    for (size_t step = 0; step < 8 && !bytes.empty(); ++step) {
        const uint8_t op = bytes.byte();
        const uint32_t count = bytes.u16() % (limits.maxSeriesCount + 1);
        std::vector<float> series = estimatorSeries(bytes, count);
        const float minimum = analysisFloat(bytes), maximum = analysisFloat(bytes);
        if (op % 3 == 0) {
            int32_t whole = 0, distance = 0;
            float result;
            if (op & 8) {
                std::vector<uint8_t> records(4 * size_t(std::max<uint32_t>(count, 1)));
                for (uint32_t i = 0; i < count; ++i) records[4 * i] = uint8_t(std::min(255.0f, std::fabs(series[i]) * 255.0f));
                result = Quarrytone::tempoFromIntervals(op & 4, nullptr, records.data(), count, minimum, maximum, whole,
                                                        distance);
            } else {
                result = Quarrytone::tempoFromIntervals(op & 4, (op & 16) ? nullptr : series.data(), nullptr, count,
                                                        minimum, maximum, whole, distance);
            }
            if (std::isnan(result)) {
                outcome.ok = false;
                outcome.failure = "tempoFromIntervals gave NaN";
                return outcome;
            }
        } else if (op % 3 == 1) {
            const float pointsPerSecond = analysisFloat(bytes);
            const float result =
                Quarrytone::estimateTempoAutocorrelation(series.data(), pointsPerSecond, count, minimum, maximum);
            if (std::isnan(result)) {
                outcome.ok = false;
                outcome.failure = "estimateTempoAutocorrelation gave NaN";
                return outcome;
            }
        } else {
            std::vector<float> averages = estimatorSeries(bytes, count), peaks = estimatorSeries(bytes, count);
            const float tempo = op & 4 ? analysisFloat(bytes) : 40.0f + float(bytes.byte());
            const double hint = bytes.byte() % 2 ? double(analysisFloat(bytes)) * 1000.0 : bytes.f64();
            const double result = Quarrytone::locateFirstBeat(tempo, count, series.data(), averages.data(),
                                                              peaks.data(), hint);
            if (!std::isfinite(result)) {
                outcome.ok = false;
                outcome.failure = "locateFirstBeat gave " + std::to_string(result);
                return outcome;
            }
        }
        if (limits.trace) limits.trace("estimator op " + std::to_string(op % 3) + ", " + std::to_string(count) + " points");
    }
    return outcome;
}

}  // namespace detail

inline FuzzOutcome runAnalysisScript(const uint8_t* data, size_t size, const AnalysisFuzzLimits& limits = {}) {
    ByteReader bytes(data, size);
    if (bytes.empty()) return {};
    return bytes.byte() % 2 == 0 ? detail::analyzerScript(bytes, limits) : detail::estimatorScript(bytes, limits);
}

}  // namespace qt::fuzz
