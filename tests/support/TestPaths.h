#pragma once
// Paths that the build hands to every test binary, and a scratch folder per test.
#include <filesystem>
#include <string>

namespace qt::test {

inline std::filesystem::path sourceDir() { return QT_SOURCE_DIR; }
inline std::filesystem::path extensionPath() { return QT_EXTENSION_PATH; }
inline std::filesystem::path hostPath() { return QT_HOST_PATH; }

// A fresh, empty folder for the calling test: <build>/test-tmp/<suite>.<test>.
std::filesystem::path scratchDir();

// Runs a shell command, returns its exit status (-1 when it could not run) and
// its standard output (and standard error when mergeStderr is set).
int runCommand(const std::string& command, std::string* output = nullptr, bool mergeStderr = false);

// True when the named program is on the PATH.
bool haveProgram(const std::string& name);

}  // namespace qt::test
