// Speech for the echo canceller's tests: a text spoken by espeak-ng and
// resampled by sox.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/TestPaths.h"

namespace qt::test {

// `text` spoken by espeak-ng `voice` at `rate`, mono float, through the sox
// effects `effects` (may be empty), from its first sample above -60 dBFS on;
// empty when espeak-ng or sox is missing. `name` names its scratch files.
inline std::vector<float> spokenText(uint32_t rate, const char* voice, const char* text, const std::string& name,
                                     const std::string& effects) {
    std::vector<float> samples;
    if (!haveProgram("espeak-ng") || !haveProgram("sox")) return samples;
    const std::string dir = scratchDir().string();
    const std::string wav = dir + "/" + name + ".wav";
    const std::string raw = dir + "/" + name + ".f32";
    if (runCommand("espeak-ng -v " + std::string(voice) + " -s 165 -w '" + wav + "' '" + text + "'") != 0 ||
        runCommand("sox -D -V1 '" + wav + "' -r " + std::to_string(rate) + " -c 1 -t f32 '" + raw + "'" +
                   (effects.empty() ? "" : " " + effects)) != 0)
        return samples;
    if (FILE* file = std::fopen(raw.c_str(), "rb")) {
        float buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, sizeof(float), 4096, file)) > 0) samples.insert(samples.end(), buffer, buffer + got);
        std::fclose(file);
    }
    const auto onset = std::find_if(samples.begin(), samples.end(), [](float v) { return std::fabs(v) > 1e-3f; });
    samples.erase(samples.begin(), onset);
    return samples;
}

}  // namespace qt::test
