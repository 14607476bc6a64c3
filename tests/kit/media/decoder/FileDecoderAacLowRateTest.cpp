// Plain AAC-LC at 24 kHz and below as ffmpeg's encoder writes it (M4A and ADTS,
// mono and stereo), through the decoder front-end against
// ffmpeg's untrimmed decode: a click near the start and one near the end come
// out where ffmpeg has them with their peak, every frame comes out (the last
// source sample too), a metadata-only open reports the rate and frame count
// the decode gives, and one damaged byte in AAC frame 0 changes only the first
// two AAC frames of the output, decoded from the start or after a seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/aacFile.h"
#include "tests/kit/media/AacTestSupport.h"

using namespace Quarrytone;
using qt::test::decodeRest;

namespace {

// The fixtures click<R><m|s>.<m4a|aac> of tests/scripts/media_fixtures.py.
struct ClickFile {
    std::string name;
    uint32_t rate;
    bool mono;
    std::filesystem::path path;
};

// The low rates in both containers and layouts (a few representative cases
// under the sanitizers), and with `control`, two files at 44.1 kHz beside them.
// All are made in one run of the fixture script; empty (the test skipped)
// when a tool is missing.
std::vector<ClickFile> clickFiles(bool control) {
    const struct {
        const char* tag;
        uint32_t rate;
    } rates[] = {{"8", 8000}, {"16", 16000}, {"22", 22050}, {"24", 24000}};
    std::vector<ClickFile> files;
    for (const auto& r : rates)
        for (const char* layout : {"m", "s"})
            for (const char* container : {"m4a", "aac"}) {
#if defined(QT_SANITIZED_BUILD)
                if ((layout[0] == 'm') != (r.rate == 8000) || (r.rate != 8000 && r.rate != 22050)) continue;
#endif
                files.push_back({std::string("click") + r.tag + layout + "." + container, r.rate, layout[0] == 'm', {}});
            }
    if (control) {
        files.push_back({"click44m.aac", 44100, true, {}});
        files.push_back({"click44s.m4a", 44100, false, {}});
    }
    const std::filesystem::path dir = std::filesystem::path(QT_TEST_TMP_DIR) / "media-fixtures";
    std::string missing;
    for (ClickFile& f : files) {
        f.path = dir / f.name;
        if (!std::filesystem::exists(f.path)) missing += " '" + f.name + "'";
    }
    if (!missing.empty()) {
        std::string output;
        const int status = qt::test::runCommand("/usr/bin/python3 '" +
                                                    (qt::test::sourceDir() / "tests/scripts/media_fixtures.py").string() +
                                                    "' make '" + dir.string() + "'" + missing,
                                                &output, true);
        if (status == 77) {
            [&]() { GTEST_SKIP() << output; }();
            return {};
        }
        if (status != 0) {
            ADD_FAILURE() << "cannot make the click fixtures: " << output;
            return {};
        }
    }
    return files;
}

struct ClickDecode {
    std::vector<int16_t> samples;
    int32_t status = 1;
    uint32_t rate = 0, chunk = 0;
    int32_t duration = -1;
    int32_t firstOffset = -1, firstSize = -1;  // AAC frame 0's raw bytes in the file
};

// The whole decode, or the decode from an exact seek to `seek`.
ClickDecode decodeClickFile(const std::filesystem::path& path, int32_t seek = -1) {
    ClickDecode d;
    FileDecoder decoder;
    if (decoder.open(path.c_str(), false, 0, 0, 0, nullptr) != DecoderOk) {
        ADD_FAILURE() << "cannot open " << path;
        return d;
    }
    if (const auto* aac = dynamic_cast<const aacFile*>(decoder.internals->codec)) {
        d.firstOffset = int32_t(aacFileTestAccess::frameOffset(*aac, 0));
        d.firstSize = int32_t(aacFileTestAccess::frameSize(*aac, 0));
    }
    if (seek >= 0) {
        EXPECT_TRUE(decoder.seekExact(seek));
    }
    d.samples = decodeRest(decoder, 4096, &d.status);
    d.rate = decoder.sampleRate();
    d.chunk = decoder.framesPerChunk();
    d.duration = decoder.durationFrames();
    return d;
}

// ffmpeg's decode of each file without trimming (an M4A's edit list ignored;
// ADTS has none), mono spread to both channels at full level, in one run.
std::vector<std::vector<int16_t>> ffmpegUntrimmed(const std::vector<ClickFile>& files) {
    std::string inputs, outputs;
    std::vector<std::filesystem::path> raws;
    for (size_t i = 0; i < files.size(); ++i) {
        const ClickFile& f = files[i];
        if (f.path.extension() == ".m4a") inputs += "-ignore_editlist 1 ";
        inputs += "-i '" + f.path.string() + "' ";
        raws.push_back(qt::test::scratchDir() / (f.name + ".ffmpeg.raw"));
        outputs += " -map " + std::to_string(i) + ":a " + (f.mono ? "-af 'pan=stereo|c0=c0|c1=c0'" : "-ac 2") +
                   " -f s16le -y '" + raws.back().string() + "'";
    }
    std::string output;
    std::vector<std::vector<int16_t>> decoded(files.size());
    if (qt::test::runCommand("ffmpeg -v error " + inputs + outputs, &output, true) != 0) {
        ADD_FAILURE() << "ffmpeg: " << output;
        return decoded;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const std::vector<uint8_t> bytes = qt::test::readFileBytes(raws[i]);
        decoded[i].resize(bytes.size() / 2);
        std::memcpy(decoded[i].data(), bytes.data(), decoded[i].size() * 2);
    }
    return decoded;
}

// The strongest sample (either channel) in frames [from, to): its frame and size.
struct ClickPeak {
    size_t frame = 0;
    int value = 0;
};

ClickPeak clickPeakIn(const std::vector<int16_t>& samples, size_t from, size_t to) {
    ClickPeak p;
    for (size_t f = from; f < to && 2 * f + 1 < samples.size(); ++f)
        for (int c = 0; c < 2; ++c)
            if (std::abs(int(samples[2 * f + c])) > p.value) p = {f, std::abs(int(samples[2 * f + c]))};
    return p;
}

}  // namespace

TEST(FileDecoderAacLowRate, ClicksKeepTheirPlaceAndPeakAndEveryFrameComesOut) {
    // At 24 kHz and below the earlier decoder played AAC-LC at twice its rate
    // through FAAD's implicit-SBR path: each click 962 output frames late, the
    // last 962 output frames lost (at 8, 16 and 24 kHz an end click 1/96 s
    // before the end came out at a peak of 221 to 960 instead of about 20,000
    // to 31,500), and a metadata-only M4A open reported half the rate and
    // frames of the decode.
    if (!qt::test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const std::vector<ClickFile> files = clickFiles(false);
    if (files.empty()) return;
    const std::vector<std::vector<int16_t>> references = ffmpegUntrimmed(files);
    for (size_t i = 0; i < files.size(); ++i) {
        const ClickFile& c = files[i];
        const std::filesystem::path& path = c.path;
        SCOPED_TRACE(c.name);
        const ClickDecode ours = decodeClickFile(path);
        ASSERT_EQ(ours.status, 0);
        EXPECT_EQ(ours.rate, c.rate);
        EXPECT_EQ(ours.chunk, 1024u);
        ASSERT_EQ(ours.samples.size() / 2, size_t(ours.duration));

        const std::vector<int16_t>& ffmpeg = references[i];
        ASSERT_EQ(ours.samples.size(), ffmpeg.size()) << "every frame, the last source sample's included";
        const size_t frames = ffmpeg.size() / 2;
        for (const auto& [from, to] : {std::pair<size_t, size_t>{0, frames / 2}, {frames / 2, frames}}) {
            const ClickPeak expected = clickPeakIn(ffmpeg, from, to);
            const ClickPeak got = clickPeakIn(ours.samples, from, to);
            ASSERT_GT(expected.value, 16000) << "the click in frames " << from << " to " << to;
            EXPECT_LE(std::abs(int64_t(got.frame) - int64_t(expected.frame)), 1)
                << "ours at " << got.frame << ", ffmpeg at " << expected.frame;
            EXPECT_NEAR(got.value, expected.value, 0.05 * expected.value) << "at frame " << expected.frame;
        }

        // What `tags` reports: a metadata-only open.
        FileDecoder metadata;
        ASSERT_EQ(metadata.open(path.c_str(), true, 0, 0, 0, nullptr), DecoderOk);
        EXPECT_EQ(metadata.sampleRate(), ours.rate);
        EXPECT_EQ(metadata.durationFrames(), ours.duration);
    }
}

TEST(FileDecoderAacLowRate, OneDamagedByteInFrameZeroChangesOnlyTheFirstTwoFrames) {
    // One byte of AAC frame 0 inverted (bytes at the start of its raw data, 30,
    // 60 and 100 where the frame has them, and its last; 44.1 kHz files beside
    // the low rates): the decode ends normally, at the clean file's rate and
    // length, equal to the clean decode from AAC frame 2 on; from an exact seek
    // into frame 1 it equals the linear decode. The earlier decoder failed such
    // files at 24 kHz and below with no frame out (frame 0's probe failed and
    // every frame was then refused at twice the rate), and elsewhere it left
    // out frame 0 or 1: every later frame came 1,024 frames early.
    for (const ClickFile& c : clickFiles(true)) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path& path = c.path;
        const ClickDecode clean = decodeClickFile(path);
        ASSERT_EQ(clean.status, 0);
        ASSERT_GT(clean.firstSize, 0);
        const std::vector<uint8_t> bytes = qt::test::readFileBytes(path);
        // An ADTS frame's table size runs to the next frame's raw data: its own
        // bytes end where the next header begins.
        int32_t payload = clean.firstSize;
        int32_t header = 0;
        if (path.extension() == ".aac") payload = aacFile::checkAdtsHeader(bytes.data(), &header, nullptr) - header;
        ASSERT_GT(payload, 0);
        std::vector<int32_t> positions = {0, 1, 2, 3, 5, 8, 13, 17, 30, 60, 100, payload - 1};
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        const std::filesystem::path damaged = qt::test::scratchDir() / ("damaged-" + c.name);
        for (const int32_t at : positions) {
            if (at >= payload) continue;
            SCOPED_TRACE("byte " + std::to_string(at) + " of frame 0");
            std::vector<uint8_t> copy = bytes;
            copy[size_t(clean.firstOffset + at)] ^= 0xFF;
            std::ofstream(damaged, std::ios::binary)
                .write(reinterpret_cast<const char*>(copy.data()), std::streamsize(copy.size()));
            const ClickDecode d = decodeClickFile(damaged);
            ASSERT_EQ(d.status, 0);
            EXPECT_EQ(d.rate, clean.rate);
            EXPECT_EQ(d.duration, clean.duration);
            ASSERT_EQ(d.samples.size(), clean.samples.size());
            ASSERT_TRUE(std::equal(d.samples.begin() + 2 * 2048, d.samples.end(), clean.samples.begin() + 2 * 2048));
            if (at == 0 || at == 17) {
                const ClickDecode sought = decodeClickFile(damaged, 1500);
                ASSERT_EQ(sought.status, 0);
                EXPECT_TRUE(std::equal(sought.samples.begin(), sought.samples.end(), d.samples.begin() + 2 * 1500,
                                       d.samples.end()));
            }
        }
    }
}
