#include "Analyze.h"

#include "Arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/analysis/AnalysisPoints.h"
#include "kit/analysis/KeyDetection.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "kit/foundation/SampleUtilities.h"

namespace qthost {

namespace {

// The decoders deliver whole chunks and may write this far past the frames asked for.
constexpr std::size_t kDecodeSlackBytes = 16384;
constexpr std::uint32_t kMinimumChunkFrames = 4096;
// Length assumed until the source's own is known (seconds).
constexpr std::int64_t kUnknownLengthSeconds = 60;

std::int32_t secondsFor(std::int64_t frames, std::uint32_t rate) {
    const std::int64_t seconds = rate > 0 ? (frames + rate - 1) / rate : 0;
    return static_cast<std::int32_t>(std::min<std::int64_t>(seconds, Quarrytone::maximumCapacitySeconds - 1));
}

std::string decibels(float value) {
    if (!std::isfinite(value)) return "-inf dBFS";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f dBFS", static_cast<double>(value));
    return text;
}

// A float as the shortest decimal that reads back as the same float, so that
// JSON shows -0.01 rather than -0.009999999776482582.
nlohmann::json number(float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return nlohmann::json(std::strtod(std::string(text, result.ptr).c_str(), nullptr));
}

nlohmann::json decibelsJson(float value) { return std::isfinite(value) ? number(value) : nlohmann::json(); }

}  // namespace

AnalysisReport analyzeSource(const std::string& file, PcmChunkSource& source, const AnalyzeSettings& settings) {
    AnalysisReport report;
    report.file = file;
    report.sampleRate = source.sampleRate();
    const std::uint32_t rate = report.sampleRate;
    const std::int64_t duration = source.durationFrames();
    std::int32_t declared = duration > 0 ? secondsFor(duration, rate) : kUnknownLengthSeconds;
    Quarrytone::TrackAnalyzer analyzer(rate, declared);

    const std::uint32_t chunk = std::max(kMinimumChunkFrames, source.framesPerChunk());
    std::vector<std::int16_t> pcm(2 * static_cast<std::size_t>(chunk) + kDecodeSlackBytes / sizeof(std::int16_t));
    std::vector<float> samples(2 * static_cast<std::size_t>(chunk));
    std::int64_t decoded = 0;
    while (true) {
        const std::int64_t frames = std::min<std::int64_t>(source.decode(pcm.data(), chunk), chunk);
        if (frames <= 0) break;
        // Near the capacity (an unknown or too short length): declare more.
        std::int32_t length = -1;
        const std::int64_t needed = decoded + frames + chunk;
        if (rate > 0 && needed > (std::int64_t(declared) + 1) * rate) {
            declared = std::max(std::min<std::int32_t>(declared, INT32_MAX / 2) * 2, secondsFor(needed, rate));
            declared = std::min<std::int32_t>(declared, static_cast<std::int32_t>(Quarrytone::maximumCapacitySeconds - 1));
            length = declared;
        }
        Quarrytone::int16ToFloat(pcm.data(), samples.data(), static_cast<std::uint32_t>(frames), 2);
        analyzer.process(samples.data(), static_cast<std::int32_t>(frames), length);
        decoded += frames;
    }
    report.frames = decoded;
    // The length of what was decoded (it chooses the tempo search window).
    analyzer.process(nullptr, 0, secondsFor(decoded, rate));
    analyzer.computeResults(settings.minimumBpm, settings.maximumBpm, settings.knownBpm, settings.bpmHint, true,
                            settings.firstBeatHintMs, true, true, true);
    if (analyzer.waveformBytes <= 0) throw HostError(file + ": no audio");
    report.peakDb = analyzer.peakDecibels;
    report.averageDb = analyzer.averageDecibels;
    report.loudPartsAverageDb = analyzer.loudPartsAverageDecibels;
    report.bpm = analyzer.tempoBpm;
    report.firstBeatMs = analyzer.firstBeatMs;
    report.key = analyzer.dominantKey;
    return report;
}

std::string analysisText(const AnalysisReport& report) {
    using Quarrytone::keyName;
    char line[512];
    std::string text;
    const double seconds = report.sampleRate > 0 ? double(report.frames) / report.sampleRate : 0.0;
    std::snprintf(line, sizeof line, "File: %s (%u Hz, %.3f s)\n", report.file.c_str(), report.sampleRate, seconds);
    text += line;
    text += "Peak: " + decibels(report.peakDb) + "\n";
    text += "Average: " + decibels(report.averageDb) + " (loud parts " + decibels(report.loudPartsAverageDb) + ")\n";
    if (report.bpm > 0.0f) {
        std::snprintf(line, sizeof line, "BPM: %.2f\n", static_cast<double>(report.bpm));
        text += line;
    } else {
        text += "BPM: none\n";
    }
    std::snprintf(line, sizeof line, "First beat: %.2f ms\n", static_cast<double>(report.firstBeatMs));
    text += line;
    if (report.key >= 0 && report.key <= 23) {
        text += "Key: " + keyName(Quarrytone::keyNamesMusical, report.key) + " (" +
                keyName(Quarrytone::keyNamesWheel, report.key) + ", " +
                keyName(Quarrytone::keyNamesOpen, report.key) + ")\n";
    } else {
        text += "Key: none\n";
    }
    return text;
}

std::string analysisJson(const AnalysisReport& report) {
    using Quarrytone::keyName;
    nlohmann::json out = nlohmann::json::object();
    out["file"] = report.file;
    out["sampleRate"] = report.sampleRate;
    out["durationSeconds"] = report.sampleRate > 0 ? double(report.frames) / report.sampleRate : 0.0;
    out["peakDb"] = decibelsJson(report.peakDb);
    out["averageDb"] = decibelsJson(report.averageDb);
    out["loudPartsAverageDb"] = decibelsJson(report.loudPartsAverageDb);
    out["bpm"] = report.bpm > 0.0f && std::isfinite(report.bpm) ? number(report.bpm) : nlohmann::json();
    out["firstBeatMs"] = number(report.firstBeatMs);
    if (report.key >= 0 && report.key <= 23) {
        out["key"] = {{"index", report.key},
                      {"musical", keyName(Quarrytone::keyNamesMusical, report.key)},
                      {"wheel", keyName(Quarrytone::keyNamesWheel, report.key)},
                      {"open", keyName(Quarrytone::keyNamesOpen, report.key)}};
    } else {
        out["key"] = nullptr;
    }
    return out.dump(2) + "\n";
}

void runAnalyze(const std::string& path, const AnalyzeSettings& settings) {
    std::unique_ptr<PcmChunkSource> source = openPcmSource(path);
    const AnalysisReport report = analyzeSource(path, *source, settings);
    const std::string text = settings.json ? analysisJson(report) : analysisText(report);
    std::fputs(text.c_str(), stdout);
}

}  // namespace qthost
