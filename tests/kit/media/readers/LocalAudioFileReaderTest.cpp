// The local file byte source: opens (what the path names, its size, ranges,
// extension hints), the three modes, and a property test per mode against the
// file's own bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/localAudioFileReader.h"
#include "localAudioFileReaderTestAccess.h"
#include "support/TestPaths.h"
#include "tests/kit/media/MediaTestSupport.h"

namespace fs = std::filesystem;
using namespace Quarrytone;
using qt::test::ReadOutcome;
using qt::test::readAt;
using Access = localAudioFileReaderTestAccess;
using Mode = Access::Mode;

namespace {

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = uint8_t(rng());
    return bytes;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file of `size` bytes without writing them (sparse; reads give zeros).
void sparseFile(const fs::path& path, int64_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    ::close(fd);
}

// What the calling thread has read so far: the bytes of its read calls (rchar
// of /proc/thread-self/io; 0 where the system does not show it) and the pages
// it faulted in (how a mapped file is read).
struct ThreadReads {
    uint64_t bytes = 0;
    long pages = 0;
};

ThreadReads threadReads() {
    ThreadReads reads;
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") reads.bytes = value;
    }
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    reads.pages = usage.ru_minflt + usage.ru_majflt;
    return reads;
}

// Checks one read against the source's bytes and the result rules: 1 for a run
// that ends before the end, 2 (cut to what is left) for one that reaches it, -1
// only where `allowFail` says so (buffer mode: more than a buffer).
void checkRead(audioDataProvider& source, const std::vector<uint8_t>& content, int64_t base, int32_t offset,
               int32_t size, bool allowFail, const std::string& where) {
    const ReadOutcome r = readAt(source, offset, size);
    const int64_t length = source.length;
    if (r.result == ReadFailed) {
        EXPECT_TRUE(allowFail) << where << ": read of " << size << " at " << offset << " failed with " << r.error;
        EXPECT_EQ(r.error, DecoderReadError) << where;
        return;
    }
    if (int64_t(offset) + size < length) {
        ASSERT_EQ(r.result, ReadAvailable) << where;
        ASSERT_EQ(r.size, size) << where;
    } else {
        ASSERT_EQ(r.result, ReadAtEnd) << where;
        ASSERT_EQ(r.size, std::max<int64_t>(0, length - offset)) << where;
    }
    if (r.size > 0) {
        ASSERT_EQ(std::memcmp(r.data, content.data() + base + offset, size_t(r.size)), 0)
            << where << ": bytes differ for a read of " << size << " at " << offset;
    }
}

}  // namespace

TEST(LocalAudioFileReader, PageSizeComesFromTheSystem) {
    localAudioFileReader reader;
    EXPECT_EQ(Access::state(reader).pageSize, int32_t(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(Access::mode(reader), Mode::Closed);
}

TEST(LocalAudioFileReader, OpenRefusesWhatIsNotAUsableFile) {
    const fs::path dir = qt::test::scratchDir();
    writeFile(dir / "fifteen.wav", randomBytes(15, 1));
    writeFile(dir / "sixteen.wav", randomBytes(16, 2));
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0644), 0);
    fs::create_directory(dir / "folder.wav");
    sparseFile(dir / "huge.wav", int64_t(1) << 31);

    // The FIFO is refused without being opened: an open of a FIFO for reading
    // waits for a writer. This thread stands by as that writer: its open for
    // writing without waiting succeeds only while somebody has the FIFO open
    // for reading (a waiting open included, which it then releases).
    std::atomic<bool> done{false};
    std::atomic<bool> pipeOpened{false};
    std::thread writer([&] {
        while (!done) {
            const int fd = ::open((dir / "pipe.wav").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                pipeOpened = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    struct Case {
        const char* name;
        int32_t expected;
    } cases[] = {
        {"fifteen.wav", DecoderFileTooShort}, {"sixteen.wav", DecoderOk},
        {"missing.wav", DecoderFileOpenError}, {"folder.wav", DecoderFileOpenError},
        {"pipe.wav", DecoderFileOpenError},   {"huge.wav", DecoderLengthError},
    };
    localAudioFileReader reader;
    for (const Case& c : cases) {
        // An open looks at the file, it does not read it through (2 GiB for the
        // huge one), neither by read calls nor through a mapping.
        const ThreadReads before = threadReads();
        EXPECT_EQ(reader.open((dir / c.name).c_str(), true, nullptr, 0, 0, nullptr), c.expected) << c.name;
        const ThreadReads after = threadReads();
        EXPECT_LT(after.bytes - before.bytes, 1u << 20) << c.name;
        EXPECT_LT(after.pages - before.pages, 1024) << c.name;
        if (c.expected != DecoderOk) {
            EXPECT_EQ(reader.length, 0) << c.name;
            EXPECT_EQ(Access::mode(reader), Mode::Closed) << c.name;
        }
    }
    EXPECT_EQ(reader.open(nullptr, true, nullptr, 0, 0, nullptr), DecoderPathNull);
    done = true;
    writer.join();
    EXPECT_FALSE(pipeOpened.load()) << "the FIFO was opened for reading";
}

TEST(LocalAudioFileReader, ModeFollowsSizeAndAllowMap) {
    const fs::path dir = qt::test::scratchDir();
    sparseFile(dir / "limit.wav", localAudioFileReader::wholeMapLimit);
    sparseFile(dir / "over.wav", int64_t(localAudioFileReader::wholeMapLimit) + 1);
    writeFile(dir / "small.wav", randomBytes(5000, 3));

    localAudioFileReader reader;
    ASSERT_EQ(reader.open((dir / "limit.wav").c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(Access::mode(reader), Mode::WholeMap);
    ASSERT_EQ(reader.open((dir / "over.wav").c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(Access::mode(reader), Mode::Window);
    EXPECT_EQ(Access::state(reader).windowEnd, localAudioFileReader::initialWindowSize);
    ASSERT_EQ(reader.open((dir / "small.wav").c_str(), false, nullptr, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(Access::mode(reader), Mode::Window);
    EXPECT_EQ(Access::state(reader).windowEnd, 5000);
    Access::setMapsFail(reader, true);
    ASSERT_EQ(reader.open((dir / "small.wav").c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(Access::mode(reader), Mode::Buffer);
    reader.close();
    EXPECT_EQ(reader.length, 0);
    EXPECT_EQ(reader.lastOffset, 0);
    EXPECT_EQ(Access::mode(reader), Mode::Closed);
}

TEST(LocalAudioFileReader, RangesServeTheirBytes) {
    const fs::path dir = qt::test::scratchDir();
    const std::vector<uint8_t> content = randomBytes(100000, 4);
    writeFile(dir / "f.bin", content);
    const std::string path = (dir / "f.bin").string();

    struct Case {
        int32_t offset, length;
        int32_t expected;
        int64_t base, size;  // what the source serves
    } cases[] = {
        {0, 1000, DecoderOk, 0, 1000},
        {4096, 0, DecoderOk, 0, 100000},        // no length: the whole file
        {5000, 70000, DecoderOk, 5000, 70000},  // not on a page boundary
        {8192, 4096, DecoderOk, 8192, 4096},
        {90000, 20000, DecoderOk, 90000, 10000},  // runs past the end: cut
        {99999, 5, DecoderOk, 99999, 1},
        {100000, 10, DecoderFileTooShort, 0, 0},  // starts at the end
        {200000, 10, DecoderFileTooShort, 0, 0},
        {-5, 100, DecoderLengthError, 0, 0},
    };
    for (const bool allowMap : {true, false}) {
        for (const bool mapsFail : {false, true}) {
            localAudioFileReader reader;
            Access::setMapsFail(reader, mapsFail);
            for (const Case& c : cases) {
                const std::string where = "range (" + std::to_string(c.offset) + ", " + std::to_string(c.length) +
                                          ") allowMap " + std::to_string(allowMap) + " mapsFail " +
                                          std::to_string(mapsFail);
                ASSERT_EQ(reader.open(path.c_str(), allowMap, nullptr, c.offset, c.length, nullptr), c.expected)
                    << where;
                if (c.expected != DecoderOk) continue;
                ASSERT_EQ(reader.length, c.size) << where;
                checkRead(reader, content, c.base, 0, int32_t(c.size), false, where);
                checkRead(reader, content, c.base, int32_t(c.size) - 1, 100, false, where);
                checkRead(reader, content, c.base, 0, int32_t(c.size) + 1, false, where);
            }
        }
    }
}

TEST(LocalAudioFileReader, ReadResultsAtTheEndAndOutside) {
    const fs::path dir = qt::test::scratchDir();
    const std::vector<uint8_t> content = randomBytes(3000, 5);
    writeFile(dir / "f.bin", content);
    for (const bool mapsFail : {false, true}) {
        localAudioFileReader reader;
        Access::setMapsFail(reader, mapsFail);
        ASSERT_EQ(reader.open((dir / "f.bin").c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);

        ReadOutcome r = readAt(reader, 2900, 100);  // ends exactly at the end
        EXPECT_EQ(r.result, ReadAtEnd);
        EXPECT_EQ(r.size, 100);
        EXPECT_EQ(reader.lastOffset, 2900);
        r = readAt(reader, 3000, 10);  // at the end
        EXPECT_EQ(r.result, ReadAtEnd);
        EXPECT_EQ(r.size, 0);
        EXPECT_EQ(reader.lastOffset, 3000);
        r = readAt(reader, 5000, 10);  // past it
        EXPECT_EQ(r.result, ReadAtEnd);
        EXPECT_EQ(r.size, 0);
        r = readAt(reader, 2899, 100);
        EXPECT_EQ(r.result, ReadAvailable);

        for (const auto& [offset, size] : {std::pair{-1, 10}, std::pair{10, -1}, std::pair{INT32_MIN, 0}}) {
            r = readAt(reader, offset, size);
            EXPECT_EQ(r.result, ReadFailed) << offset << ", " << size;
            EXPECT_EQ(r.error, DecoderReadError) << offset << ", " << size;
        }

        // The helpers want every byte: 100 bytes at 50 before the end are not there.
        char destination[100];
        std::memset(destination, 0x5A, sizeof destination);
        int32_t error = 0;
        EXPECT_FALSE(reader.copyBytes(destination, 2950, 100, &error));
        EXPECT_EQ(destination[0], 0x5A);
        EXPECT_EQ(reader.viewBytes(2950, 100, &error), nullptr);
        EXPECT_TRUE(reader.copyBytes(destination, 2900, 100, &error));
        EXPECT_EQ(std::memcmp(destination, content.data() + 2900, 100), 0);
        const char* view = reader.viewBytes(10, 50, &error);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(std::memcmp(view, content.data() + 10, 50), 0);
    }
}

TEST(LocalAudioFileReader, TypeHintFromTheExtension) {
    const fs::path dir = qt::test::scratchDir();
    // The hint looks at the path as given: "a.mp3" alone is too short (five
    // characters), the same name inside a folder is not.
    struct Case {
        const char* name;
        bool relative;
        int32_t hint;
    } cases[] = {
        {"a.mp3", true, typeHintNone},  {"x.wav", true, typeHintNone},   {"a.mp3", false, typeHintMp3},
        {"song.MP3", false, typeHintMp3}, {"x.AIFF", false, typeHintAiff}, {"x.aifc", false, typeHintAiff},
        {"x.aif", false, typeHintAiff},  {"x.m4a", false, typeHintAac},    {"x.aac", false, typeHintAac},
        {"x.wav", false, typeHintWav},   {"x.WAVE", false, typeHintNone},  {"x.flac", false, typeHintNone},
        {"x.aiff.txt", false, typeHintNone},
    };
    const std::vector<uint8_t> content = randomBytes(64, 6);
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    localAudioFileReader reader;
    for (const Case& c : cases) {
        writeFile(dir / c.name, content);
        const std::string path = c.relative ? std::string(c.name) : (dir / c.name).string();
        formatHelp help;
        help.typeHint = typeHintNone;
        EXPECT_EQ(reader.open(path.c_str(), true, &help, 0, 0, nullptr), DecoderOk) << path;
        EXPECT_EQ(help.typeHint, c.hint) << path;
    }
    fs::current_path(previous);
}

TEST(LocalAudioFileReader, BufferModeServesWholeBufferReads) {
    const fs::path dir = qt::test::scratchDir();
    const std::vector<uint8_t> content = randomBytes(1000000, 7);
    writeFile(dir / "f.bin", content);
    localAudioFileReader reader;
    Access::setMapsFail(reader, true);
    ASSERT_EQ(reader.open((dir / "f.bin").c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    ASSERT_EQ(Access::mode(reader), Mode::Buffer);
    const int32_t block = localAudioFileReader::bufferSize;
    // Forward, at an offset inside the look-behind, backward, and the last block.
    for (const int32_t offset : {44, 40000, 1000000 - block, 40000, 44, 500000}) {
        checkRead(reader, content, 0, offset, block, false, "offset " + std::to_string(offset));
    }
    const ReadOutcome r = readAt(reader, 1000, block + 1);
    EXPECT_EQ(r.result, ReadFailed);
    EXPECT_EQ(r.error, DecoderReadError);
    // The reader carries on after a refused request.
    checkRead(reader, content, 0, 1000, 4096, false, "after the refusal");
}

TEST(LocalAudioFileReader, BufferModeOnAFileCutShortFailsInsteadOfServingStaleBytes) {
    const fs::path dir = qt::test::scratchDir();
    const std::vector<uint8_t> content = randomBytes(1000000, 8);
    writeFile(dir / "f.bin", content);
    localAudioFileReader reader;
    Access::setMapsFail(reader, true);
    ASSERT_EQ(reader.open((dir / "f.bin").c_str(), true, nullptr, 0, 0, nullptr), DecoderOk);
    checkRead(reader, content, 0, 0, 4096, false, "before the cut");
    fs::resize_file(dir / "f.bin", 300000);

    for (const int32_t offset : {600000, 290000, 700000}) {
        const ReadOutcome r = readAt(reader, offset, 20000);
        EXPECT_EQ(r.result, ReadFailed) << offset;
        EXPECT_EQ(r.error, DecoderReadError) << offset;
    }
    // A refill that the file still holds in full is served.
    checkRead(reader, content, 0, 10000, 20000, false, "inside what is left");
}

TEST(LocalAudioFileReader, WindowFallsBackToTheBufferWhenARemapFails) {
    const fs::path dir = qt::test::scratchDir();
    const std::vector<uint8_t> content = randomBytes(3000000, 9);
    writeFile(dir / "f.bin", content);
    localAudioFileReader reader;
    ASSERT_EQ(reader.open((dir / "f.bin").c_str(), false, nullptr, 0, 0, nullptr), DecoderOk);
    ASSERT_EQ(Access::mode(reader), Mode::Window);
    checkRead(reader, content, 0, 1000, 5000, false, "inside the first window");
    Access::setMapsFail(reader, true);
    checkRead(reader, content, 0, 2000000, 5000, false, "the remap fails");
    EXPECT_EQ(Access::mode(reader), Mode::Buffer);
    Access::setMapsFail(reader, false);
    checkRead(reader, content, 0, 1000, 5000, false, "stays in buffer mode");
    EXPECT_EQ(Access::mode(reader), Mode::Buffer);
}

// Random reads per mode: jumps, short forward steps, backward steps inside the
// look-behind, and steps that make the buffer's shift just under and just over
// 8 KiB; every read is checked against the file's bytes.
class LocalAudioFileReaderProperty : public ::testing::TestWithParam<int> {};

TEST_P(LocalAudioFileReaderProperty, EveryReadEqualsTheFileBytes) {
    const int variant = GetParam();  // 0 whole map, 1 window, 2 buffer, 3 window over a range
    const fs::path dir = qt::test::scratchDir();
    const std::vector<uint8_t> content = randomBytes(3000000, 10 + uint32_t(variant));
    writeFile(dir / "f.bin", content);
    localAudioFileReader reader;
    Access::setMapsFail(reader, variant == 2);
    const int32_t rangeOffset = variant == 3 ? 5000 : 0;
    const int32_t rangeLength = variant == 3 ? 2900000 : 0;
    ASSERT_EQ(reader.open((dir / "f.bin").c_str(), variant == 0 || variant == 2, nullptr, rangeOffset, rangeLength, nullptr),
              DecoderOk);
    const Mode expected[] = {Mode::WholeMap, Mode::Window, Mode::Buffer, Mode::Window};
    ASSERT_EQ(Access::mode(reader), expected[variant]);
    const bool buffer = variant == 2;
    const int32_t length = reader.length;

    std::mt19937 rng(99 + uint32_t(variant));
    auto below = [&](int32_t n) { return int32_t(rng() % uint32_t(n)); };
    int32_t offset = 0;
    int32_t size = 1;
    for (int step = 0; step < 4000; ++step) {
        const int kind = below(10);
        const localReaderState& s = Access::state(reader);
        if (kind < 2) {
            offset = below(length + 2000);
            size = below(4) == 0 ? below(300001) : below(70000);
        } else if (kind < 5) {
            offset += below(8192);
            size = 1 + below(16384);
        } else if (kind < 7) {
            offset -= 1 + below(localAudioFileReader::lookBehind);
            size = 1 + below(8192);
        } else if (kind < 9 && buffer && s.windowEnd > s.windowStart) {
            // Forward: gap = offset + size + 32 KiB - windowEnd, just under or over 8 KiB.
            size = 1 + below(4096);
            const int32_t gap = localAudioFileReader::shiftThreshold + (below(2) ? 1 : 0) - below(2);
            offset = s.windowEnd - size - localAudioFileReader::lookBehind + gap;
            if (below(2)) {
                // Backward: gap = windowStart - (offset - 32 KiB), inside the window.
                offset = s.windowStart + localAudioFileReader::lookBehind - gap;
                if (offset >= reader.lastOffset) offset = reader.lastOffset - 1;
            }
        } else {
            offset = length - below(70000);
            size = below(80000);
        }
        offset = std::max(0, offset);
        checkRead(reader, content, rangeOffset, offset, size, buffer && size > localAudioFileReader::bufferSize,
                  "step " + std::to_string(step));
        if (HasFatalFailure()) return;
    }
}

std::string modeName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"WholeMap", "Window", "Buffer", "WindowOverARange"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalAudioFileReaderProperty, ::testing::Values(0, 1, 2, 3), modeName);
