/*
 * Checks a directory reader that is opened on a path, hands out one entry at a time from next()
 * until it returns null, can be rewound to read the folder again, and is released with close().
 * The drain helper collects each name with its isDirectory flag, fails on a repeated name, and
 * checks that the end stays the end. The tests cover the dot entries, rewinding after the folder
 * changes, symlinks, trailing slashes, 255-byte names, paths that are not directories, and a
 * folder removed under an open listing.
 */
#include "kit/foundation/DirectoryListing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/TestPaths.h"

using namespace Quarrytone;
namespace fs = std::filesystem;

namespace {

// name -> isDirectory of every entry until next() returns null.
std::map<std::string, int32_t> drain(DirectoryListing* listing) {
    std::map<std::string, int32_t> entries;
    // The guard stops the loop after about 1000 entries, so a listing that never ends fails the
    // test instead of hanging; the scratch folders here hold only a few entries.
    int guard = 0;
    while (const DirectoryEntry* entry = listing->next()) {
        EXPECT_TRUE(entries.emplace(entry->name, entry->isDirectory).second) << "twice: " << entry->name;
        if (++guard > 1000) break;
    }
    EXPECT_EQ(listing->next(), nullptr) << "the end stays the end";
    return entries;
}

}  // namespace

TEST(DirectoryListing, ListsEveryEntryIncludingDotAndDotDot) {
    const fs::path dir = qt::test::scratchDir();
    std::ofstream(dir / "file.bin") << "x";
    // The dot entries count as directories (1), and a plain file counts as 0.
    const std::map<std::string, int32_t> expected{{".", 1}, {"..", 1}, {"file.bin", 0}};

    DirectoryListing* listing = DirectoryListing::open(dir.c_str());
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(drain(listing), expected);

    // After rewind the same entries come again, and the folder as it is now.
    EXPECT_EQ(listing->rewind(), listing);
    EXPECT_EQ(drain(listing), expected);
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "sub", dir / "link-to-sub");
    listing->rewind();
    auto withSub = expected;
    withSub["sub"] = 1;
    withSub["link-to-sub"] = 0;  // the link itself, not what it points to
    EXPECT_EQ(drain(listing), withSub);
    DirectoryListing::close(listing);
}

TEST(DirectoryListing, TrailingSlashesNameTheSameDirectory) {
    const fs::path dir = qt::test::scratchDir();
    std::ofstream(dir / "a") << "x";
    for (const std::string suffix : {"", "/", "//"}) {
        DirectoryListing* listing = DirectoryListing::open((dir.string() + suffix).c_str());
        ASSERT_NE(listing, nullptr) << suffix;
        EXPECT_EQ(drain(listing).count("a"), 1u) << suffix;
        DirectoryListing::close(listing);
    }
    // The root, whose whole path is a lone slash, must still open and list its entries; this check
    // expects /tmp to exist there.
    DirectoryListing* root = DirectoryListing::open("/");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(drain(root).count("tmp"), 1u);
    DirectoryListing::close(root);
}

TEST(DirectoryListing, NamesAreNeverCutShort) {
    const fs::path dir = qt::test::scratchDir();
    // The longest name a Linux file system allows (255 bytes), a UTF-8 one of the
    // same byte length, and a one-letter name after them.
    const std::string longest(255, 'n');
    // The loop adds 3-byte units while another still fits, so it stops at 85 units, exactly 255
    // bytes, since 85 * 3 = 255.
    std::string utf8;
    while (utf8.size() + 3 <= 255) utf8 += "\xE3\x83\x95";  // 3-byte characters
    for (const std::string& name : {longest, utf8, std::string("z")})
        std::ofstream(dir / name) << "x";

    // Joining an empty part with dir / "" appends a trailing separator, so this path also ends in
    // a slash.
    DirectoryListing* listing = DirectoryListing::open((dir / "").c_str());
    ASSERT_NE(listing, nullptr);
    const auto entries = drain(listing);
    EXPECT_EQ(entries.count(longest), 1u);
    EXPECT_EQ(entries.count(utf8), 1u);
    EXPECT_EQ(entries.count("z"), 1u);
    // Five entries are the three files plus . and .., so no name was split into two entries or
    // dropped.
    EXPECT_EQ(entries.size(), 5u);
    DirectoryListing::close(listing);
}

TEST(DirectoryListing, WhatIsNotADirectoryGivesNull) {
    const fs::path dir = qt::test::scratchDir();
    std::ofstream(dir / "plain.bin") << "x";
    EXPECT_EQ(DirectoryListing::open(""), nullptr);
    EXPECT_EQ(DirectoryListing::open(nullptr), nullptr);
    EXPECT_EQ(DirectoryListing::open((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(DirectoryListing::open((dir / "plain.bin").c_str()), nullptr);
    DirectoryListing::close(nullptr);  // allowed
}

TEST(DirectoryListing, AListingWhoseFolderVanishedStaysValid) {
    const fs::path dir = qt::test::scratchDir() / "gone";
    fs::create_directory(dir);
    std::ofstream(dir / "f") << "x";
    DirectoryListing* listing = DirectoryListing::open(dir.c_str());
    ASSERT_NE(listing, nullptr);
    // One entry is read before the folder goes, so the listing is part-way through when its folder
    // is removed.
    ASSERT_NE(listing->next(), nullptr);
    fs::remove_all(dir);
    listing->rewind();  // cannot reopen
    EXPECT_EQ(listing->next(), nullptr);
    EXPECT_EQ(listing->next(), nullptr);
    listing->rewind();
    EXPECT_EQ(listing->next(), nullptr);
    DirectoryListing::close(listing);
}
