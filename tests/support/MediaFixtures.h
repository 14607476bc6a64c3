#pragma once
// Audio fixtures made at test time by tests/scripts/media_fixtures.py (sox and
// numpy), once per build tree, into <build>/test-fixtures/.
//
//   const auto path = qt::test::mediaFixture("drums:bpm=120,seconds=40,rate=48000,chords=3");
//   if (path.empty()) GTEST_SKIP() << qt::test::mediaFixtureProblem();
//
// A fixture is 16-bit WAV; readPcmStereo gives its frames as the decoders do:
// interleaved stereo 16-bit (a mono file on both sides), here converted to float
// with the kit's int16ToFloat.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qt::test {

// The fixture's path, made when missing; empty when it cannot be made (then
// mediaFixtureProblem() says why: sox or python3 with numpy is missing, or the
// recipe failed).
std::filesystem::path mediaFixture(const std::string& name);
std::string mediaFixtureProblem();

struct PcmStereo {
    unsigned sampleRate = 0;
    int64_t frames = 0;
    std::vector<float> samples;  // interleaved stereo, frames x 2
};

// Reads a 16-bit file; an empty result (frames 0) when it cannot be read.
PcmStereo readPcmStereo(const std::filesystem::path& path);

}  // namespace qt::test
