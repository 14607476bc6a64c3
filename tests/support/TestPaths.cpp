/*
 * Gives each test a clean scratch folder and runs shell commands for the fixture and peer helpers.
 */
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace qt::test {

std::filesystem::path scratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = info ? std::string(info->test_suite_name()) + "." + info->name() : "adhoc";
    // Parameterised test names contain '/', which would otherwise add folder levels; outside a
    // running test the folder is named adhoc.
    for (char& c : leaf)
        if (c == '/') c = '_';
    std::filesystem::path dir = std::filesystem::path(QT_TEST_TMP_DIR) / leaf;
    std::error_code ec;
    // Removing first leaves the folder empty even when an earlier run left files in it.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir;
}

int runCommand(const std::string& command, std::string* output, bool mergeStderr) {
    std::string full = command + (mergeStderr ? " 2>&1" : "");
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    // The pipe is read to its end even when no output is wanted, so the command never blocks on a
    // full pipe. A command ended by a signal returns -1, the same as one that could not start.
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        if (output) output->append(chunk.data(), n);
    int status = pclose(pipe);
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const std::string& name) {
    // command -v is the shell's own lookup, so it finds programs the same way the commands run by
    // runCommand will.
    return runCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

}  // namespace qt::test
