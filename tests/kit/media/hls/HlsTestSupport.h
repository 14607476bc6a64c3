#pragma once
// Shared pieces of the HLS tests (header-only: a .cpp here would become a test
// executable of its own): the HLS fixture folders and files.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/LocalServers.h"
#include "support/TestPaths.h"
#include "tests/kit/media/MediaTestSupport.h"

namespace qt::test::hls {

namespace fs = std::filesystem;
using qt::test::readFileBytes;
using qt::test::readFileText;

// The fixture folder `name` of tests/scripts/media_fixtures.py (hls_aac44,
// hls_mp3, ...), made on first use and shared by the test processes of the
// build. Skips the test when a tool it needs is missing.
inline fs::path hlsFixture(const std::string& name) { return qt::test::mediaFixture(name); }

inline bool writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The files of a fixture folder whose names start with `prefix` and end with
// `suffix`, sorted.
inline std::vector<fs::path> fixtureFiles(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace qt::test::hls
