// AAC files as ffmpeg's encoder writes them, through the decoder front-end,
// against the faad tool and ffprobe: the head of a stream (loud from its first
// sample) is not silenced, an M4A above 65,535 Hz plays at its rate, and a
// metadata-only open reports the duration of the track that plays beside
// chapter and video tracks. Each case also runs under the reader's earlier
// rule (a test seam) in the same run: the figure it gave, and that nothing
// else changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "tests/kit/media/AacTestSupport.h"

using namespace Quarrytone;
using qt::test::decodeRest;
using qt::test::mediaFixture;
using qt::test::ScopedAacRules;
using EarlierRules = Quarrytone::aacFileTestAccess::EarlierRules;

namespace {

struct Decoded {
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    int32_t duration = -1;
    uint32_t chunk = 0;
};

Decoded decodeWhole(const std::filesystem::path& path) {
    Decoded d;
    FileDecoder decoder;
    if (decoder.open(path.c_str(), false, 0, 0, 0, nullptr) != DecoderOk) {
        ADD_FAILURE() << "cannot open " << path;
        return d;
    }
    int32_t status = 1;
    d.samples = decodeRest(decoder, 4096, &status);
    EXPECT_EQ(status, 0) << path;
    d.rate = decoder.sampleRate();
    d.duration = decoder.durationFrames();
    d.chunk = decoder.framesPerChunk();
    return d;
}

// A file's decode, and its decode under some of the reader's earlier rules.
struct NowAndEarlier {
    Decoded now, earlier;
};

NowAndEarlier decodeNowAndEarlier(const std::filesystem::path& path, const EarlierRules& rules) {
    NowAndEarlier d;
    d.now = decodeWhole(path);
    ScopedAacRules earlier(rules);
    d.earlier = decodeWhole(path);
    return d;
}

std::vector<int16_t> faadOf(const std::filesystem::path& path) {
    return qt::test::faadSamples(path, qt::test::scratchDir() / (path.filename().string() + ".raw"));
}

// ffprobe's view of the first audio stream: "sample_rate", "duration",
// "nb_frames" (packets), as text.
std::map<std::string, std::string> probe(const std::filesystem::path& path) {
    std::string output;
    const int status = qt::test::runCommand(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,duration,nb_frames -of default=nw=1 '" +
            path.string() + "'",
        &output);
    EXPECT_EQ(status, 0) << output;
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// The first output frame where `ours` differs from faad's decode shifted by
// `shift` frames (ours[n] = faad[n - shift] from n = shift), or -1.
int64_t firstDifference(const std::vector<int16_t>& ours, const std::vector<int16_t>& faad, size_t shift) {
    for (size_t i = 0; i < faad.size(); ++i)
        if (ours[2 * shift + i] != faad[i]) return int64_t(shift + i / 2);
    return -1;
}

bool silent(const std::vector<int16_t>& samples, size_t fromFrame, size_t toFrame) {
    return std::all_of(samples.begin() + 2 * fromFrame, samples.begin() + 2 * toFrame, [](int16_t s) { return s == 0; });
}

// The signal-to-noise ratio (dB) of `ours` against `reference` from frame `from` on.
double snrDb(const std::vector<int16_t>& ours, const std::vector<int16_t>& reference, size_t from) {
    double signal = 0, noise = 0;
    for (size_t i = 2 * from; i < reference.size() && i < ours.size(); ++i) {
        signal += double(reference[i]) * reference[i];
        noise += (double(ours[i]) - reference[i]) * (double(ours[i]) - reference[i]);
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 200;
}

int peak(const std::vector<int16_t>& samples, size_t fromFrame, size_t toFrame) {
    int p = 0;
    for (size_t i = 2 * fromFrame; i < 2 * toFrame; ++i) p = std::max(p, std::abs(int(samples[i])));
    return p;
}

}  // namespace

TEST(FileDecoderAacAsEncoded, HeadEqualsFaadFromItsFirstFrame) {
    // faad writes nothing for AAC frame 0, whose output is silent in ours: from
    // there on ours equals faad's, one AAC frame later, bit for bit. At 24 kHz
    // and below faad plays AAC-LC at twice its rate (as if it carried implicit
    // SBR) and ours at the file's: there ffmpeg's decode (untrimmed, as ADTS
    // is) is the reference, frame for frame from AAC frame 1 on, within what
    // two decoders differ by (its noise substitution: at least 40 dB SNR). The
    // earlier rule silenced 2,112 frames (two AAC frames and 64 frames): real
    // audio, since the source is loud from its first sample. It differs nowhere
    // else, and no frame moves.
    if (!qt::test::haveProgram("faad") || !qt::test::haveProgram("ffmpeg")) GTEST_SKIP() << "faad or ffmpeg missing";
    const struct {
        const char* name;
        uint32_t rate;
        bool mono;
    } cases[] = {
        {"head44.m4a", 44100, false}, {"head44m.aac", 44100, true}, {"head48m.m4a", 48000, true},
        {"head48.aac", 48000, false}, {"head22.aac", 22050, false}, {"head8m.aac", 8000, true},
    };
    constexpr size_t frame = 1024;  // output frames per AAC frame
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = mediaFixture(c.name);
        if (path.empty()) return;
        const auto [ours, earlier] = decodeNowAndEarlier(path, {.head2112 = true});
        ASSERT_EQ(ours.rate, c.rate);
        ASSERT_EQ(ours.chunk, frame);
        ASSERT_EQ(ours.samples.size() / 2, size_t(ours.duration));
        EXPECT_TRUE(silent(ours.samples, 0, frame)) << "AAC frame 0";
        if (c.rate > 24000) {
            const std::vector<int16_t> faad = faadOf(path);
            ASSERT_EQ(ours.samples.size(), faad.size() + 2 * frame);
            EXPECT_EQ(firstDifference(ours.samples, faad, frame), -1);
            if (c.mono) {
                for (size_t f = 0; f < faad.size() / 2; ++f) ASSERT_EQ(faad[2 * f], faad[2 * f + 1]) << f;
            }
        } else {
            const std::vector<int16_t> ffmpeg =
                qt::test::ffmpegSamples(path, qt::test::scratchDir() / (path.filename().string() + ".raw"), c.mono);
            ASSERT_EQ(ours.samples.size(), ffmpeg.size());
            EXPECT_GT(snrDb(ours.samples, ffmpeg, frame), 40.0);
            if (c.mono) {
                for (size_t f = 0; f < ours.samples.size() / 2; ++f)
                    ASSERT_EQ(ours.samples[2 * f], ours.samples[2 * f + 1]) << f;
            }
        }

        const size_t earlierSilence = 2 * frame + 64;
        ASSERT_EQ(earlier.samples.size(), ours.samples.size());
        EXPECT_EQ(earlier.duration, ours.duration);
        EXPECT_TRUE(silent(earlier.samples, 0, earlierSilence));
        EXPECT_GT(peak(ours.samples, frame, earlierSilence), 8000) << "what the earlier rule silenced";
        EXPECT_TRUE(std::equal(ours.samples.begin() + 2 * earlierSilence, ours.samples.end(),
                               earlier.samples.begin() + 2 * earlierSilence));
    }
}

TEST(FileDecoderAacAsEncoded, M4aAbove65535HzPlaysAtItsRate) {
    // The sample entry of an 88.2 or 96 kHz M4A holds 0 as its rate: the
    // track's time scale gives it. Rate and packet count are ffprobe's, the
    // duration (which keeps the priming and the padding: less than two AAC
    // frames more than ffprobe's) is within one AAC frame of ffprobe's once the
    // first frame that the decoders drop is left out, and the samples are
    // faad's; the ADTS copy of the same frames decodes the same. The earlier
    // rule read the entry's 0 as index 0 (96 kHz: 88.2 kHz played 8.8 % fast)
    // with the same samples; files at 44.1 and 48 kHz do not change at all.
    if (!qt::test::haveProgram("faad") || !qt::test::haveProgram("ffprobe")) GTEST_SKIP() << "faad or ffprobe missing";
    const struct {
        const char* name;
        uint32_t rate;
        uint32_t earlierRate;
        const char* adtsCopy;
    } cases[] = {
        {"r88.m4a", 88200, 96000, "r88.aac"},
        {"r96.m4a", 96000, 96000, nullptr},
        {"s.m4a", 44100, 44100, nullptr},
        {"s48.m4a", 48000, 48000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = mediaFixture(c.name);
        if (path.empty()) return;
        const auto [ours, earlier] = decodeNowAndEarlier(path, {.entryRateZeroIsIndex = true});
        auto fields = probe(path);
        const uint32_t probeRate = uint32_t(std::stoul(fields["sample_rate"]));
        const int64_t packets = std::stoll(fields["nb_frames"]);
        const double probeSeconds = std::stod(fields["duration"]);
        EXPECT_EQ(probeRate, c.rate);
        EXPECT_EQ(ours.rate, c.rate);
        EXPECT_EQ(ours.chunk, 1024u);
        EXPECT_EQ(ours.duration, packets * 1024);
        const double probeFrames = probeSeconds * c.rate;
        EXPECT_LT(std::abs(double(ours.duration - 1024) - probeFrames), 1024.0)
            << ours.duration << " frames, ffprobe " << probeSeconds << " s";

        const std::vector<int16_t> faad = faadOf(path);
        ASSERT_EQ(ours.samples.size(), faad.size() + 2 * 1024);
        EXPECT_EQ(firstDifference(ours.samples, faad, 1024), -1);
        if (c.adtsCopy != nullptr) {
            const auto copy = mediaFixture(c.adtsCopy);
            if (copy.empty()) return;
            const Decoded adts = decodeWhole(copy);
            EXPECT_EQ(adts.rate, c.rate);
            EXPECT_EQ(adts.samples, ours.samples);
        }

        EXPECT_EQ(earlier.rate, c.earlierRate);
        EXPECT_EQ(earlier.duration, ours.duration);
        EXPECT_EQ(earlier.samples, ours.samples);
    }
}

TEST(FileDecoderAacAsEncoded, MetadataOnlyDurationIsThePlayedTracks) {
    // Chapters (a text track of two samples) and a video track with fewer
    // samples than the audio (5 fps) do not shorten a metadata-only duration:
    // it equals the full open's (within one AAC frame; here exactly). The
    // earlier rule took the smallest track: 2 or 15 AAC frames.
    const struct {
        const char* name;
        int32_t earlierFrames;  // 0: the same as now
    } cases[] = {
        {"chapters.m4a", 2 * 1024},
        {"video5.mp4", 15 * 1024},
        {"video.mp4", 0},
        {"s.m4a", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = mediaFixture(c.name);
        if (path.empty()) return;
        FileDecoder full;
        ASSERT_EQ(full.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        FileDecoder metadata;
        ASSERT_EQ(metadata.open(path.c_str(), true, 0, 0, 0, nullptr), DecoderOk);
        EXPECT_LE(std::abs(metadata.durationFrames() - full.durationFrames()), 1024);
        EXPECT_EQ(metadata.durationFrames(), full.durationFrames());
        EXPECT_EQ(metadata.sampleRate(), full.sampleRate());
        EXPECT_NEAR(metadata.durationSeconds(), 3.0, 0.05);

        ScopedAacRules rules(EarlierRules{.smallestTrackDuration = true});
        FileDecoder before;
        ASSERT_EQ(before.open(path.c_str(), true, 0, 0, 0, nullptr), DecoderOk);
        EXPECT_EQ(before.durationFrames(), c.earlierFrames != 0 ? c.earlierFrames : full.durationFrames());
    }
}
