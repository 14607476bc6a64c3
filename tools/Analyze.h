#pragma once
// `quarrytone analyze FILE`: the kit's TrackAnalyzer over a decoded file, its
// results as text or JSON.
//
// The analysis is fed by a PcmChunkSource, decoded interleaved stereo 16-bit
// chunks, exactly as the AnalyzerNode feeds it (length argument -1, except to
// raise the capacity when the decoded frames near it), and computed with
// computeResults(min, max, known, hint, beatgrid on, first-beat hint, overview,
// band waveforms and key on).
#include <cstdint>
#include <memory>
#include <string>

namespace qthost {

struct AnalyzeSettings {
    bool json = false;
    float minimumBpm = 60.0f;
    float maximumBpm = 200.0f;
    float knownBpm = 0.0f;
    float bpmHint = 0.0f;
    float firstBeatHintMs = 0.0f;
};

// Decoded audio: interleaved stereo signed 16-bit frames, chunk by chunk.
class PcmChunkSource {
public:
    virtual ~PcmChunkSource() = default;
    virtual std::uint32_t sampleRate() const = 0;
    // Frames the source says it holds; 0 or less when it does not know.
    virtual std::int64_t durationFrames() const = 0;
    // The source's natural chunk in frames (0: none).
    virtual std::uint32_t framesPerChunk() const = 0;
    // Decodes up to maxFrames frames into `out`, which has room for maxFrames
    // frames plus 16384 bytes. Returns the frames decoded, 0 at the end; throws
    // HostError (exit code 1) on a decode error.
    virtual std::int64_t decode(std::int16_t* out, std::uint32_t maxFrames) = 0;
};

// Opens a local file for analysis with the kit's FileDecoder, as `decode` does;
// throws HostError (exit code 1) for a URL or a file the decoder cannot open.
std::unique_ptr<PcmChunkSource> openPcmSource(const std::string& path);

struct AnalysisReport {
    std::string file;
    std::uint32_t sampleRate = 0;
    std::int64_t frames = 0;  // decoded
    float peakDb = 0.0f;
    float averageDb = 0.0f;
    float loudPartsAverageDb = 0.0f;
    float bpm = 0.0f;
    float firstBeatMs = 0.0f;
    std::int32_t key = -1;
};

// Decodes the whole source into a TrackAnalyzer and computes the results.
// Throws HostError("FILE: no audio") when not a single analysis point (1/150 s)
// was decoded.
AnalysisReport analyzeSource(const std::string& file, PcmChunkSource& source, const AnalyzeSettings& settings);

// One field per line:
//   File: NAME (44100 Hz, 60.000 s)
//   Peak: -0.01 dBFS
//   Average: -18.32 dBFS (loud parts -17.90 dBFS)
//   BPM: 120.00               ("none" for 0)
//   First beat: 246.67 ms
//   Key: C (8B, 1d)           ("none" for -1)
// A level that is not finite reads "-inf dBFS".
std::string analysisText(const AnalysisReport& report);

// One JSON object: file, sampleRate, durationSeconds, peakDb, averageDb,
// loudPartsAverageDb, bpm, firstBeatMs and key {index, musical, wheel, open};
// levels that are not finite, a bpm of 0 and a key of -1 are null.
std::string analysisJson(const AnalysisReport& report);

// The analyze command: open, analyse, print to stdout.
void runAnalyze(const std::string& path, const AnalyzeSettings& settings);

}  // namespace qthost
