// The process-wide temporary folder: where it goes, what emptying removes and
// keeps, the places it refuses (links, files, other users' folders), and a race
// of installing threads. Each test works below a fresh mkdtemp root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/player/AdvancedAudioPlayer.h"

namespace {

namespace fs = std::filesystem;
using Quarrytone::AdvancedAudioPlayer;

// Read in SetUp and again in TearDown, so every test also checks that no call left the process in
// another working directory.
std::string currentDirectory() { return fs::current_path().string(); }

// The stream is a temporary, so the file is written and closed by the end of the statement; an
// existing file is overwritten, and the default text only needs to exist.
void writeFile(const fs::path& path, const std::string& text = "data") { std::ofstream(path) << text; }

// The temporary folder setting is process-wide, so each test clears it both before and after, and
// works below its own fresh root.
class PlayerTempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        AdvancedAudioPlayer::setTempFolder(nullptr);  // a folder another test left set
        // mkdtemp rewrites the trailing six X characters in place, so it needs the writable buffer
        // of a non-const string; it returns null on failure, which stops SetUp here.
        std::string pattern = (fs::temp_directory_path() / "qt-aap-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        cwdBefore = currentDirectory();
    }
    // Clearing the setting first empties and removes the installed folder, so remove_all then
    // deletes only what the test itself made; the error_code overload keeps a failed removal from
    // throwing.
    void TearDown() override {
        AdvancedAudioPlayer::setTempFolder(nullptr);
        EXPECT_EQ(currentDirectory(), cwdBefore);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    std::string cwdBefore;
};

// "root/x///" must give "root/x/QuarrytoneAAP/": the trailing slashes collapse, and the installed
// path ends in exactly one slash.
TEST_F(PlayerTempFolder, InstallsOneOwnerOnlyFolderOnceBelowThePathWithoutTrailingSlashes) {
    ASSERT_TRUE(fs::create_directory(root / "x"));
    const std::string given = (root / "x").string() + "///";
    AdvancedAudioPlayer::setTempFolder(given.c_str());

    const std::string expected = (root / "x").string() + "/QuarrytoneAAP/";
    ASSERT_NE(AdvancedAudioPlayer::tempFolderPath(), nullptr);
    EXPECT_EQ(std::string(AdvancedAudioPlayer::tempFolderPath()), expected);
    struct stat info;
    ASSERT_EQ(lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 07777 drops the file type bits but keeps setuid, setgid and sticky, so only a
    // plain owner-only mode passes.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());

    // A file put there survives a second call, which changes nothing.
    writeFile(fs::path(expected) / "download");
    ASSERT_TRUE(fs::create_directory(root / "y"));
    // While a folder is installed, a call with another base changes nothing: the path stays the
    // same, no folder appears below y, and the earlier file survives.
    AdvancedAudioPlayer::setTempFolder((root / "y").c_str());
    EXPECT_EQ(std::string(AdvancedAudioPlayer::tempFolderPath()), expected);
    EXPECT_TRUE(fs::exists(fs::path(expected) / "download"));
    EXPECT_FALSE(fs::exists(root / "y" / "QuarrytoneAAP"));
}

// The folder is built before the player sees it: a wide mode, a plain file, a hidden file, links
// to a file and to a directory, and a subdirectory holding a file.
TEST_F(PlayerTempFolder, EmptyingRemovesFilesAndLinksButNeverFollowsOrEntersThem) {
    const fs::path folder = root / "QuarrytoneAAP";
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::all);  // left by an older run with a wide mode
    writeFile(folder / "file1");
    writeFile(folder / ".hidden");
    writeFile(root / "target", "keep me");
    fs::create_symlink(root / "target", folder / "link");
    ASSERT_TRUE(fs::create_directory(root / "linkedDir"));
    writeFile(root / "linkedDir" / "inside");
    fs::create_directory_symlink(root / "linkedDir", folder / "dirLink");
    ASSERT_TRUE(fs::create_directory(folder / "sub"));
    writeFile(folder / "sub" / "nested");

    // Installing over an existing QuarrytoneAAP below root empties it instead of making a new one.
    AdvancedAudioPlayer::setTempFolder(root.c_str());

    EXPECT_FALSE(fs::exists(folder / "file1"));
    EXPECT_FALSE(fs::exists(folder / ".hidden"));
    // is_symlink looks at the link itself, so these show the links were removed, while the next
    // two show their targets were left untouched.
    EXPECT_FALSE(fs::is_symlink(folder / "link"));
    EXPECT_FALSE(fs::is_symlink(folder / "dirLink"));
    EXPECT_TRUE(fs::exists(root / "target"));
    EXPECT_TRUE(fs::exists(root / "linkedDir" / "inside"));
    // The subdirectory and what it holds stay, and so does the folder.
    EXPECT_TRUE(fs::exists(folder / "sub" / "nested"));
    ASSERT_NE(AdvancedAudioPlayer::tempFolderPath(), nullptr);
    struct stat info;
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);  // narrowed to the owner
}

// Clearing the setting empties the folder, removes it and resets the path to null, after which a
// new install works again.
TEST_F(PlayerTempFolder, NullEmptiesAndRemovesTheFolderAndForgetsIt) {
    AdvancedAudioPlayer::setTempFolder(root.c_str());
    ASSERT_NE(AdvancedAudioPlayer::tempFolderPath(), nullptr);
    const std::string installed = AdvancedAudioPlayer::tempFolderPath();
    writeFile(fs::path(installed) / "file");
    AdvancedAudioPlayer::setTempFolder(nullptr);
    EXPECT_EQ(AdvancedAudioPlayer::tempFolderPath(), nullptr);
    EXPECT_FALSE(fs::exists(root / "QuarrytoneAAP"));
    // With no folder set, emptying does nothing and another folder may follow.
    AdvancedAudioPlayer::emptyTempFolder();
    // root / "" ends in a slash, so this install also goes through the trailing-slash trimming.
    AdvancedAudioPlayer::setTempFolder((root / "").c_str());
    ASSERT_NE(AdvancedAudioPlayer::tempFolderPath(), nullptr);
    EXPECT_TRUE(fs::is_directory(root / "QuarrytoneAAP"));
}

// In both cases nothing is installed, the entry in the folder's place stays as it was, and the
// directory it could reach keeps its file.
TEST_F(PlayerTempFolder, RefusesALinkOrAFileInThePlaceOfTheFolder) {
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case& c : {Case{"symlink to a directory", true}, Case{"regular file", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path base = root / (c.link ? "a" : "b");
        ASSERT_TRUE(fs::create_directory(base));
        const fs::path victim = root / (c.link ? "victimA" : "victimB");
        ASSERT_TRUE(fs::create_directory(victim));
        writeFile(victim / "precious");
        if (c.link) {
            fs::create_directory_symlink(victim, base / "QuarrytoneAAP");
        } else {
            writeFile(base / "QuarrytoneAAP", "not a folder");
        }

        AdvancedAudioPlayer::setTempFolder(base.c_str());

        EXPECT_EQ(AdvancedAudioPlayer::tempFolderPath(), nullptr);
        EXPECT_TRUE(fs::exists(victim / "precious"));
        EXPECT_TRUE(c.link ? fs::is_symlink(base / "QuarrytoneAAP") : fs::is_regular_file(base / "QuarrytoneAAP"));
        // Clearing with nothing installed must not remove anything through the link.
        AdvancedAudioPlayer::setTempFolder(nullptr);
        EXPECT_TRUE(fs::exists(victim / "precious"));
    }
}

TEST_F(PlayerTempFolder, RefusesAnotherUsersFolder) {
    // Giving a folder to another user with chown is only permitted to root, so other runs skip
    // this test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const fs::path folder = root / "QuarrytoneAAP";
    ASSERT_TRUE(fs::create_directory(folder));
    writeFile(folder / "theirs");
    ASSERT_EQ(chown(folder.c_str(), 54321, 54321), 0);
    ASSERT_EQ(chown((folder / "theirs").c_str(), 54321, 54321), 0);

    // The existing folder belongs to another user: it is neither used nor emptied, and its file
    // stays.
    AdvancedAudioPlayer::setTempFolder(root.c_str());

    EXPECT_EQ(AdvancedAudioPlayer::tempFolderPath(), nullptr);
    EXPECT_TRUE(fs::exists(folder / "theirs"));
}

// Threaded: the suite name puts it into the ThreadSanitizer pass.
using PlayerTempFolderConcurrency = PlayerTempFolder;

// Every thread spins on go, so the eight calls start as close together as possible; exactly one of
// them may install a folder.
TEST_F(PlayerTempFolderConcurrency, EightThreadsAtOnceInstallExactlyOneFolder) {
    constexpr int kThreads = 8;
    std::vector<fs::path> bases;
    for (int i = 0; i < kThreads; ++i) {
        bases.push_back(root / ("base" + std::to_string(i)));
        ASSERT_TRUE(fs::create_directory(bases.back()));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop variable changes; bases is captured by reference
        // and is not modified once the threads run.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            AdvancedAudioPlayer::setTempFolder(bases[i].c_str());
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();

    ASSERT_NE(AdvancedAudioPlayer::tempFolderPath(), nullptr);
    const std::string installed = AdvancedAudioPlayer::tempFolderPath();
    int folders = 0;
    for (const fs::path& base : bases) {
        if (fs::exists(base / "QuarrytoneAAP")) {
            ++folders;
            // The installed path must name the one base whose folder exists.
            EXPECT_EQ(installed, (base / "QuarrytoneAAP").string() + "/");
        }
    }
    EXPECT_EQ(folders, 1);
}

// Both helpers return true only when the system call succeeds: an existing directory, a null path
// or a non-empty directory each give false.
TEST_F(PlayerTempFolder, MakeAndRemoveDirectoryReportTheSystemsAnswer) {
    const std::string made = (root / "made").string();
    EXPECT_TRUE(AdvancedAudioPlayer::makeDirectory(made.c_str(), 0700));
    EXPECT_FALSE(AdvancedAudioPlayer::makeDirectory(made.c_str(), 0700));  // exists
    EXPECT_FALSE(AdvancedAudioPlayer::makeDirectory(nullptr, 0700));
    writeFile(fs::path(made) / "f");
    EXPECT_FALSE(AdvancedAudioPlayer::removeDirectory(made.c_str()));  // not empty
    fs::remove(fs::path(made) / "f");
    EXPECT_TRUE(AdvancedAudioPlayer::removeDirectory(made.c_str()));
    EXPECT_FALSE(AdvancedAudioPlayer::removeDirectory(nullptr));
}

}  // namespace
