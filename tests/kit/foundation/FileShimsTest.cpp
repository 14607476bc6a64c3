/*
 * Exercises three UTF-8 file helpers. openFileUtf8 opens a path with a stdio mode and yields a
 * FILE* or null. copyFile writes the bytes of one file over another and returns a bool. renameFile
 * moves a file and returns a bool. Small helpers read and write whole files in binary mode and
 * make seeded random bytes, so each run sees the same data; the tests check non-ASCII names,
 * shared access, refusals on bad arguments, each kind of copy failure, and that failing calls
 * leave existing data as it was.
 */
#include "kit/foundation/FileShims.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/TestPaths.h"

using namespace Quarrytone;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string randomBytes(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so a failure can be reproduced; the low 8
    // bits of each draw allow any byte value, zero included.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

}  // namespace

TEST(FileShims, OpenFileUtf8OpensNonAsciiNames) {
    const fs::path dir = qt::test::scratchDir();
    const std::string name = (dir / "t\xC3\xABst-\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.bin").string();
    std::FILE* out = openFileUtf8(name.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite("abc", 1, 3, out), 3u);
    EXPECT_EQ(std::fclose(out), 0);
    EXPECT_EQ(readAll(fs::path(name)), "abc");

    // Another handle may read the file while a writer holds it open.
    std::FILE* writer = openFileUtf8(name.c_str(), "wb+");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(std::fwrite("xyz", 1, 3, writer), 3u);
    // The flush moves the three bytes out of the writer's stdio buffer so the separate reader
    // handle can see them.
    ASSERT_EQ(std::fflush(writer), 0);
    std::FILE* reader = openFileUtf8(name.c_str(), "rb");
    ASSERT_NE(reader, nullptr);
    char got[4] = {};
    EXPECT_EQ(std::fread(got, 1, 3, reader), 3u);
    EXPECT_STREQ(got, "xyz");
    std::fclose(reader);
    std::fclose(writer);
}

TEST(FileShims, OpenFileUtf8RefusesWhatIsNotAFile) {
    const fs::path dir = qt::test::scratchDir();
    const std::string missing = (dir / "missing.bin").string();
    EXPECT_EQ(openFileUtf8(missing.c_str(), "rb"), nullptr);
    // A failed read open must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(openFileUtf8(dir.c_str(), "rb"), nullptr);  // a directory
    EXPECT_EQ(openFileUtf8(dir.c_str(), "wb"), nullptr);
    EXPECT_EQ(openFileUtf8((dir / "no/such/dir/f").c_str(), "wb"), nullptr);
    EXPECT_EQ(openFileUtf8(nullptr, "rb"), nullptr);
    EXPECT_EQ(openFileUtf8(missing.c_str(), nullptr), nullptr);
    EXPECT_EQ(openFileUtf8("", "rb"), nullptr);
    EXPECT_EQ(openFileUtf8(missing.c_str(), ""), nullptr);
    EXPECT_EQ(openFileUtf8(missing.c_str(), "q"), nullptr);  // not a mode
    // The permission check is skipped for root, whose access ignores file permission bits, so the
    // locked read would succeed there.
    if (geteuid() != 0) {
        const fs::path locked = dir / "locked.bin";
        writeAll(locked, "secret");
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(openFileUtf8(locked.c_str(), "rb"), nullptr);
    }
}

TEST(FileShims, CopyFileCopiesEveryByte) {
    const fs::path dir = qt::test::scratchDir();
    // Larger than the copy buffer, not a multiple of it, with zero bytes inside.
    const std::string data = randomBytes(100003, 1);
    writeAll(dir / "source.bin", data);
    writeAll(dir / "dest.bin", std::string(300000, 'x'));  // an existing, longer file is truncated
    ASSERT_TRUE(copyFile((dir / "source.bin").c_str(), (dir / "dest.bin").c_str()));
    EXPECT_EQ(readAll(dir / "dest.bin"), data);

    writeAll(dir / "empty.bin", "");
    // An empty source still yields a destination, created with zero bytes, here under a non-ASCII
    // name.
    ASSERT_TRUE(copyFile((dir / "empty.bin").c_str(), (dir / "copy \xC3\xA9.bin").c_str()));
    EXPECT_TRUE(fs::exists(dir / "copy \xC3\xA9.bin"));
    EXPECT_EQ(fs::file_size(dir / "copy \xC3\xA9.bin"), 0u);
}

TEST(FileShims, CopyFileReportsEveryFailure) {
    const fs::path dir = qt::test::scratchDir();
    const std::string data = randomBytes(5000, 2);
    writeAll(dir / "source.bin", data);
    const std::string source = (dir / "source.bin").string();

    // Missing or unusable source: false, and no destination appears.
    EXPECT_FALSE(copyFile((dir / "missing").c_str(), (dir / "d1").c_str()));
    EXPECT_FALSE(copyFile(dir.c_str(), (dir / "d2").c_str()));
    EXPECT_FALSE(copyFile(nullptr, (dir / "d3").c_str()));
    EXPECT_FALSE(fs::exists(dir / "d1") || fs::exists(dir / "d2") || fs::exists(dir / "d3"));

    // Unusable destination.
    EXPECT_FALSE(copyFile(source.c_str(), (dir / "no/such/dir/d").c_str()));
    // Here the destination is the scratch directory itself.
    EXPECT_FALSE(copyFile(source.c_str(), dir.c_str()));
    EXPECT_FALSE(copyFile(source.c_str(), nullptr));

    // A full device accepts the open but not the bytes.
    if (fs::exists("/dev/full")) {
        // Writes to /dev/full fail for lack of space, so copyFile must check its writes and not
        // only its opens.
        EXPECT_FALSE(copyFile(source.c_str(), "/dev/full"));
    }

    // A read error part-way: reading this process's memory from offset 0 fails.
    if (std::FILE* probe = std::fopen("/proc/self/mem", "rb")) {
        std::fclose(probe);
        EXPECT_FALSE(copyFile("/proc/self/mem", (dir / "mem.bin").c_str()));
    }

    // Copying a file onto itself, by its name or another link to it, would
    // truncate the source: refused, data intact.
    EXPECT_FALSE(copyFile(source.c_str(), source.c_str()));
    // A hard link shares the source's data under another name, so comparing the two path strings
    // alone would not catch it.
    fs::create_hard_link(dir / "source.bin", dir / "link.bin");
    EXPECT_FALSE(copyFile(source.c_str(), (dir / "link.bin").c_str()));
    fs::create_symlink(dir / "source.bin", dir / "symlink.bin");
    // Here the symlink is the source and the real file the destination, the reverse of the
    // hard-link case.
    EXPECT_FALSE(copyFile((dir / "symlink.bin").c_str(), source.c_str()));
    // All three refusals must leave the 5000 random source bytes exactly as written.
    EXPECT_EQ(readAll(dir / "source.bin"), data);
}

TEST(FileShims, RenameFileReportsTheOutcome) {
    const fs::path dir = qt::test::scratchDir();
    writeAll(dir / "a.bin", "alpha");
    // The target name is non-ASCII, so the UTF-8 bytes must reach the file system unchanged.
    EXPECT_TRUE(renameFile((dir / "a.bin").c_str(), (dir / "\xC3\xBC.bin").c_str()));
    EXPECT_FALSE(fs::exists(dir / "a.bin"));
    EXPECT_EQ(readAll(dir / "\xC3\xBC.bin"), "alpha");

    // An existing target is replaced.
    writeAll(dir / "b.bin", "beta");
    EXPECT_TRUE(renameFile((dir / "b.bin").c_str(), (dir / "\xC3\xBC.bin").c_str()));
    EXPECT_EQ(readAll(dir / "\xC3\xBC.bin"), "beta");

    EXPECT_FALSE(renameFile((dir / "missing").c_str(), (dir / "c.bin").c_str()));
    EXPECT_FALSE(renameFile((dir / "\xC3\xBC.bin").c_str(), (dir / "no/such/dir/c").c_str()));
    EXPECT_FALSE(renameFile(nullptr, (dir / "c.bin").c_str()));
    EXPECT_FALSE(renameFile((dir / "\xC3\xBC.bin").c_str(), nullptr));
    // The four failed renames leave the earlier target and its content in place.
    EXPECT_EQ(readAll(dir / "\xC3\xBC.bin"), "beta");
}
