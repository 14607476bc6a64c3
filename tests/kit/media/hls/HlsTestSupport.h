#pragma once
// Shared pieces of the HLS tests (header-only: a .cpp here would become a test
// executable of its own): the fixtures made by hls_fixtures.py, and file bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestPaths.h"

namespace qt::test::hls {

namespace fs = std::filesystem;

// The fixture folder `name` (see tests/kit/media/hls/hls_fixtures.py), made on
// first use and shared by the test processes of the build. Skips the test when a
// tool it needs is missing; an empty path after a failure.
inline fs::path hlsFixture(const std::string& name) {
    const fs::path dir = fs::path(QT_TEST_TMP_DIR) / "hls-fixtures";
    const fs::path path = dir / name;
    if (fs::is_directory(path)) return path;
    std::string output;
    const int status = runCommand("/usr/bin/python3 '" + (sourceDir() / "tests/kit/media/hls/hls_fixtures.py").string() +
                                      "' make '" + dir.string() + "' '" + name + "'",
                                  &output, true);
    if (status == 77) {
        [&]() { GTEST_SKIP() << output; }();
        return {};
    }
    if (status != 0 || !fs::is_directory(path)) {
        ADD_FAILURE() << "cannot make the fixture " << name << ": " << output;
        return {};
    }
    return path;
}

inline std::vector<uint8_t> fileBytes(const fs::path& path) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

inline bool writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

inline std::string fileText(const fs::path& path) {
    const std::vector<uint8_t> bytes = fileBytes(path);
    return std::string(bytes.begin(), bytes.end());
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
