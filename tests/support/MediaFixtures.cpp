/*
 * Builds named audio fixtures on demand and reads them back as float stereo. mediaFixture reuses a
 * WAV already in the fixture folder. Otherwise it checks for sox and python3 with numpy and runs
 * the fixture script, and it records the reason for any failure in a file-level string that
 * mediaFixtureProblem returns. readPcmStereo decodes with libsndfile and folds any channel count
 * into two.
 */
#include "support/MediaFixtures.h"

#include "support/TestPaths.h"

#include <sndfile.h>

#include "kit/foundation/SampleUtilities.h"

namespace qt::test {

namespace {

// Written by each failing mediaFixture call and returned by mediaFixtureProblem.
std::string problem;

std::string fileNameFor(const std::string& name) {
    std::string file;
    // Letters, digits, dots and dashes are kept and everything else becomes an underscore, so
    // "drums:bpm=120,seconds=40" gives drums_bpm_120_seconds_40.wav, a flat file name.
    for (char c : name) file += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return file + ".wav";
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    // Wraps text in single quotes for the shell and writes each embedded quote as '\'' (close,
    // escaped quote, reopen), so each name or path reaches the script as one argument.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::filesystem::path mediaFixture(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(QT_FIXTURE_DIR) / fileNameFor(name);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
    if (!haveProgram("sox")) {
        problem = "sox is not installed";
        return {};
    }
    if (runCommand("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
        problem = "python3 with numpy is not installed";
        return {};
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string output;
    const std::string script = (sourceDir() / "tests" / "scripts" / "media_fixtures.py").string();
    const int status = runCommand("/usr/bin/python3 " + quoted(script) + " " + quoted(name) + " " +
                                      quoted(path.string()),
                                  &output, true);
    // Success needs both a zero exit and the file in place; otherwise the script's merged output
    // is kept in problem.
    if (status != 0 || !std::filesystem::exists(path, ec)) {
        problem = "media_fixtures.py " + name + " failed: " + output;
        return {};
    }
    return path;
}

std::string mediaFixtureProblem() { return problem; }

PcmStereo readPcmStereo(const std::filesystem::path& path) {
    PcmStereo pcm;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return pcm;
    // libsndfile returns the channels of each frame interleaved. Channel 0 becomes left, and
    // channel 1 becomes right, or channel 0 again for mono; any further channels are dropped. The
    // frame count is the number actually read.
    std::vector<int16_t> raw(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t frames = sf_readf_short(file, raw.data(), info.frames);
    sf_close(file);
    std::vector<int16_t> stereo(static_cast<std::size_t>(frames) * 2);
    for (sf_count_t f = 0; f < frames; ++f) {
        stereo[2 * f] = raw[f * info.channels];
        stereo[2 * f + 1] = raw[f * info.channels + (info.channels > 1 ? 1 : 0)];
    }
    pcm.sampleRate = static_cast<unsigned>(info.samplerate);
    pcm.frames = frames;
    pcm.samples.resize(stereo.size());
    Quarrytone::int16ToFloat(stereo.data(), pcm.samples.data(), static_cast<uint32_t>(frames), 2);
    return pcm;
}

}  // namespace qt::test
