// End-to-end tests of the quarrytone command-line host: the built binary is run
// as a user runs it, on files that sox makes, and its output files are read
// back with libsndfile.
#include "support/TestPaths.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Result of one host run: exit status (-1 until set), stdout and stderr as text.
struct HostRun {
    int code = -1;
    std::string out;
    std::string err;
};

// A whole audio file as libsndfile reads it, as float; ok is false when the file cannot be opened
// or fewer frames than its header announces were read.
struct Audio {
    bool ok = false;
    int sampleRate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;  // interleaved
    // A file that never opened has 0 channels and reports 0 frames instead of dividing by zero.
    sf_count_t frames() const { return channels ? static_cast<sf_count_t>(samples.size()) / channels : 0; }
};

Audio readAudio(const fs::path& path) {
    Audio audio;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return audio;
    audio.sampleRate = info.samplerate;
    audio.channels = info.channels;
    audio.format = info.format;
    audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    // ok only when every frame announced in the header was read.
    audio.ok = sf_readf_float(file, audio.samples.data(), info.frames) == info.frames;
    sf_close(file);
    return audio;
}

// Wraps text in single quotes for the shell; each quote inside becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    // getline drops each newline, and a final newline adds no empty last line.
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

// The columns of a line of "quarrytone nodes": runs of two or more spaces separate them.
std::vector<std::string> columns(const std::string& line) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < line.size()) {
        // A single space stays inside a column, as in a description; only two or more split, so
        // "Filter  Filter  Effects  Audio filter node ..." gives four fields. A line starting with
        // two spaces gives an empty first field.
        std::size_t gap = line.find("  ", start);
        if (gap == std::string::npos) gap = line.size();
        result.push_back(line.substr(start, gap - start));
        // Skips the whole run of spaces; trailing spaces end the loop without an empty last
        // column.
        start = line.find_first_not_of(' ', gap);
        if (start == std::string::npos) break;
    }
    return result;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests skip rather than fail when the host binary is not built; every file they make goes
        // in the scratch folder.
        if (!fs::exists(qt::test::hostPath())) GTEST_SKIP() << "the host is not built";
        dir = qt::test::scratchDir();
    }

    // Runs the host with `args` (already shell-quoted where needed), with
    // optional environment assignments in front.
    HostRun host(const std::string& args, const std::string& environment = "") {
        const fs::path errFile = dir / "stderr.log";
        HostRun run;
        // One shell line: optional environment assignments, the quoted host path, args, and stderr
        // redirected to a file in the scratch folder; stdout is what runCommand collects into
        // run.out.
        run.code = qt::test::runCommand(environment + (environment.empty() ? "" : " ") +
                                            quote(qt::test::hostPath().string()) + " " + args + " 2>" +
                                            quote(errFile.string()),
                                        &run.out);
        // stderr is read back and the log deleted, so the next run's errors start empty.
        std::ifstream err(errFile);
        run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
        fs::remove(errFile);
        return run;
    }

    // A test signal made by sox: sines and noise, 16-bit PCM unless told otherwise.
    fs::path makeSignal(const std::string& name, int sampleRate, int channels, double seconds) {
        const fs::path path = dir / name;
        // sox applies one type per channel: stereo gets a 440 Hz sine in the first channel and
        // pink noise in the second, mono only pink noise.
        std::string waves = "sine 440 pinknoise";
        if (channels == 1) waves = "pinknoise";
        std::ostringstream command;
        // -R makes sox's output repeatable, -n is its null input, -b 16 writes 16-bit samples and
        // vol 0.5 halves the level.
        command << "sox -R -r " << sampleRate << " -c " << channels << " -n -b 16 " << quote(path.string())
                << " synth " << seconds << " " << waves << " vol 0.5";
        // 2>&1 keeps sox's messages out of the terminal; a failing sox fails the test, but the
        // path is still returned.
        EXPECT_EQ(qt::test::runCommand(command.str() + " 2>&1"), 0) << command.str();
        return path;
    }

    // Names of files in the scratch folder that the host left behind as temporaries.
    std::vector<std::string> temporaries() const {
        // Only the top level of the scratch folder is searched, for names containing .quarrytone-.
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().find(".quarrytone-") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }

    // Exact, sample by sample: 16-bit input read as float and written as float comes through a
    // pass-through chain unchanged, so any difference is a real change.
    void expectSameAudio(const fs::path& input, const fs::path& output) {
        const Audio in = readAudio(input);
        const Audio out = readAudio(output);
        ASSERT_TRUE(in.ok);
        ASSERT_TRUE(out.ok) << output;
        EXPECT_EQ(out.sampleRate, in.sampleRate);
        EXPECT_EQ(out.channels, in.channels);
        // Asserting the size first keeps the loop from indexing past the shorter buffer; the first
        // differing sample stops the comparison.
        ASSERT_EQ(out.samples.size(), in.samples.size());
        for (std::size_t i = 0; i < in.samples.size(); ++i)
            ASSERT_EQ(out.samples[i], in.samples[i]) << "sample " << i;
    }

    bool needSox() { return qt::test::haveProgram("sox"); }

    fs::path dir;
};

// Skips the test when sox is missing; it is a bare if, so it must stand as a whole statement.
#define REQUIRE_SOX() \
    if (!needSox()) GTEST_SKIP() << "sox is not installed"

TEST_F(HostTest, NodesListsEachTypeOnOneAlignedLine) {
    const HostRun run = host("nodes");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto rows = lines(run.out);
    ASSERT_FALSE(rows.empty());
    bool sawFilter = false;
    for (const auto& line : rows) {
        const auto fields = columns(line);
        // Every line must split into exactly four columns: type, display name, category and
        // description.
        EXPECT_EQ(fields.size(), 4u) << line;
        if (!fields.empty() && fields[0] == "Filter") {
            sawFilter = true;
            EXPECT_EQ(fields, (std::vector<std::string>{
                                  "Filter", "Filter", "Effects",
                                  "Audio filter node for applying various filter types to audio signals."}));
        }
    }
    EXPECT_TRUE(sawFilter) << run.out;
    // The columns are aligned: the display name starts two places after the
    // longest type on every line.
    std::size_t typeWidth = 0;
    // A type has no spaces, so the first space ends it and the largest such index is the longest
    // type's length; with a longest type of 19 characters the display name must start at index 21
    // on every line.
    for (const auto& line : rows) typeWidth = std::max(typeWidth, line.find(' '));
    for (const auto& line : rows) {
        // Checked before indexing typeWidth + 2.
        ASSERT_GT(line.size(), typeWidth + 2) << line;
        EXPECT_EQ(line.substr(typeWidth, 2), "  ") << line;
        EXPECT_NE(line[typeWidth + 2], ' ') << line;
    }
}

TEST_F(HostTest, InfoSaysWhenANodeRegistersNothing) {
    const HostRun run = host("info Filter");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out,
              "Filter: Filter (Effects)\n"
              "Audio filter node for applying various filter types to audio signals.\n"
              "Filter registers no properties, no configuration and no actions.\n");
}

TEST_F(HostTest, InfoWorksForEveryListedType) {
    const HostRun nodes = host("nodes");
    ASSERT_EQ(nodes.code, 0);
    for (const auto& line : lines(nodes.out)) {
        // The type is the line up to its first space.
        const std::string type = line.substr(0, line.find(' '));
        const HostRun info = host("info " + type);
        EXPECT_EQ(info.code, 0) << type << ": " << info.err;
        // rfind at 0 tests that info's output starts with "TYPE: ".
        EXPECT_EQ(info.out.rfind(type + ": ", 0), 0u) << info.out;
    }
}

TEST_F(HostTest, RenderThroughFilterGivesBackTheSameSamples) {
    REQUIRE_SOX();
    // 1.01 s at 44.1 kHz: 44541 frames, so the last block is a partial one.
    const fs::path in = makeSignal("in.wav", 44100, 2, 1.01);
    const fs::path out = dir / "out.wav";
    const HostRun run = host("render Filter " + quote(in) + " " + quote(out));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto summary = lines(run.out);
    ASSERT_EQ(summary.size(), 1u) << run.out;
    EXPECT_NE(summary[0].find(out.string()), std::string::npos) << summary[0];
    EXPECT_NE(summary[0].find("44541 frames"), std::string::npos) << summary[0];
    EXPECT_NE(summary[0].find("87 blocks of 512"), std::string::npos) << summary[0];

    expectSameAudio(in, out);
    // A .wav output is written as 32-bit float WAV, not in the input's 16-bit format.
    EXPECT_EQ(readAudio(out).format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // No file with the .quarrytone- marker remains after a successful render.
    EXPECT_TRUE(temporaries().empty());
}

// One render configuration: input layout and length, comma-separated chain, extra options, output
// name and the libsndfile major format its name must give.
struct RenderCase {
    const char* name;
    int channels;
    int sampleRate;
    double seconds;
    const char* chain;
    const char* options;
    const char* output;
    int majorFormat;
};

TEST_F(HostTest, RenderKeepsEveryLayoutAndBlockSize) {
    REQUIRE_SOX();
    // Blocks range from 1 frame to 100000, more than half of a 3 s file at 48000 Hz (144000
    // frames: one block of 100000 and a tail of 44000); the option is given both as two words and
    // with '='.
    const RenderCase cases[] = {
        {"mono, one long block and a tail", 1, 48000, 3.0, "Filter", "--block 100000", "out.wav", SF_FORMAT_WAV},
        {"stereo chain, long blocks", 2, 48000, 3.0, "Filter,Filter", "--block=100000", "out.wav", SF_FORMAT_WAV},
        {"two nodes, small blocks, FLAC", 2, 22050, 0.5, "Filter,Filter", "--block 64", "out.flac", SF_FORMAT_FLAC},
        {"three channels, one-frame blocks", 3, 8000, 0.05, "Filter,Filter,Filter", "--block 1", "out.aiff",
         SF_FORMAT_AIFF},
        {"no output extension", 2, 32000, 0.2, "Filter", "", "out", SF_FORMAT_WAV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = makeSignal("in.wav", c.sampleRate, c.channels, c.seconds);
        const fs::path out = dir / c.output;
        const HostRun run = host(std::string("render ") + c.chain + " " + quote(in) + " " + quote(out) + " " + c.options);
        ASSERT_EQ(run.code, 0) << run.err;
        expectSameAudio(in, out);
        // Only the major type is compared; the mask drops the sample encoding.
        EXPECT_EQ(readAudio(out).format & SF_FORMAT_TYPEMASK, c.majorFormat);
        EXPECT_TRUE(temporaries().empty());
        // The first two cases and the last write the same out.wav, so each case removes its
        // output.
        fs::remove(out);
    }
}

TEST_F(HostTest, EmptyInputGivesAnEmptyOutput) {
    REQUIRE_SOX();
    const fs::path in = dir / "empty.wav";
    // trim 0 0 keeps no audio, leaving a 48000 Hz stereo file with a header and 0 frames.
    ASSERT_EQ(qt::test::runCommand("sox -r 48000 -c 2 -n -b 16 " + quote(in) + " trim 0 0 2>&1"), 0);
    const fs::path out = dir / "out.wav";
    const HostRun run = host("render Filter " + quote(in) + " " + quote(out));
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio audio = readAudio(out);
    ASSERT_TRUE(audio.ok);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.sampleRate, 48000);
    // The output still carries the input's rate and channel count, with no frames.
    EXPECT_EQ(audio.frames(), 0);
}

TEST_F(HostTest, RenderReplacesAnExistingOutput) {
    REQUIRE_SOX();
    const fs::path in = makeSignal("in.wav", 48000, 2, 0.1);
    const fs::path out = dir / "out.wav";
    // The existing output is plain text, not audio, so the render has to replace it rather than
    // refuse or append.
    std::ofstream(out) << "old contents";
    const HostRun run = host("render Filter " + quote(in) + " " + quote(out));
    ASSERT_EQ(run.code, 0) << run.err;
    expectSameAudio(in, out);
}

// Most effect nodes take stereo buses only. A mono voice (espeak-ng writes
// mono) is fed to them as stereo: the output is what the same voice made stereo
// by sox renders to, with the input's length, and the summary says so.
TEST_F(HostTest, AMonoFileThroughAStereoOnlyNodeIsRenderedAsStereo) {
    REQUIRE_SOX();
    if (!qt::test::haveProgram("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
    const fs::path speech = dir / "speech.wav";
    // espeak-ng -w writes the spoken text to a file instead of playing it.
    ASSERT_EQ(qt::test::runCommand("espeak-ng -w " + quote(speech) + " 'A mono voice goes through the reverb.'"), 0);
    // -D turns dithering off and remix 1 1 copies the single channel to both, in 32-bit float, so
    // each channel holds the mono values.
    ASSERT_EQ(qt::test::runCommand("sox -D " + quote(speech) + " -e floating-point -b 32 " +
                                   quote(dir / "stereo.wav") + " remix 1 1 2>&1"),
              0);
    const HostRun run = host("render Filter,Reverb " + quote(speech) + " " + quote(dir / "out.wav") +
                             " --set Reverb.enabled=true");
    ASSERT_EQ(run.code, 0) << run.err;
    // The summary names the channel change and the node whose refusal caused it.
    EXPECT_NE(run.out.find(" ch -> 2 ch, as Reverb refused 1 ch, "), std::string::npos) << run.out;
    const HostRun reference = host("render Filter,Reverb " + quote(dir / "stereo.wav") + " " +
                                   quote(dir / "reference.wav") + " --set Reverb.enabled=true");
    ASSERT_EQ(reference.code, 0) << reference.err;

    const Audio in = readAudio(speech);
    const Audio out = readAudio(dir / "out.wav");
    const Audio expected = readAudio(dir / "reference.wav");
    ASSERT_TRUE(in.ok && out.ok && expected.ok);
    EXPECT_EQ(in.channels, 1);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.sampleRate, in.sampleRate);
    EXPECT_EQ(out.frames(), in.frames());
    // Bit-identical to the render of the stereo file, so feeding mono as stereo copies the channel
    // the same way remix 1 1 does.
    EXPECT_TRUE(out.samples == expected.samples);
    EXPECT_TRUE(out.samples != readAudio(dir / "stereo.wav").samples) << "the reverb did nothing";
    EXPECT_TRUE(temporaries().empty());
}

// --channels N runs the chain with N channels: stereo to mono averages the two
// channels, mono to stereo repeats the one. The output equals that of the file
// that sox's remix makes (exact in float for 16-bit input).
TEST_F(HostTest, ChannelsOptionMixesTheFileToTheChainsChannelCount) {
    REQUIRE_SOX();
    const fs::path stereo = makeSignal("stereo.wav", 44100, 2, 0.5);
    const fs::path mono = makeSignal("mono.wav", 44100, 1, 0.5);
    struct Case {
        fs::path input;
        int channels;
        const char* remix;
    };
    // remix 1v0.5,2v0.5 sums the two channels at half volume each, their average; remix 1 1
    // repeats the mono channel.
    const Case cases[] = {{stereo, 1, "remix 1v0.5,2v0.5"}, {mono, 2, "remix 1 1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.filename().string() + " to " + std::to_string(c.channels));
        // --set without a type prefix names a property of the chain's nodes, here Echo's enabled.
        const HostRun run = host("render Echo " + quote(c.input) + " " + quote(dir / "out.wav") + " --channels " +
                                 std::to_string(c.channels) + " --set enabled=true");
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find(" ch -> " + std::to_string(c.channels) + " ch by --channels, "), std::string::npos)
            << run.out;
        ASSERT_EQ(qt::test::runCommand("sox -D " + quote(c.input) + " -e floating-point -b 32 " +
                                       quote(dir / "mixed.wav") + " " + c.remix + " 2>&1"),
                  0);
        // The reference renders the sox-mixed file through the same chain without --channels.
        const HostRun reference =
            host("render Echo " + quote(dir / "mixed.wav") + " " + quote(dir / "reference.wav") + " --set enabled=true");
        ASSERT_EQ(reference.code, 0) << reference.err;
        const Audio out = readAudio(dir / "out.wav");
        const Audio expected = readAudio(dir / "reference.wav");
        ASSERT_TRUE(out.ok && expected.ok);
        EXPECT_EQ(out.channels, c.channels);
        // The length stays the input's whatever the channel count.
        EXPECT_EQ(out.frames(), readAudio(c.input).frames());
        EXPECT_TRUE(out.samples == expected.samples);
        EXPECT_TRUE(temporaries().empty());
    }
}

TEST_F(HostTest, HelpAndNoArgumentsPrintUsage) {
    // An empty string runs the host with no arguments; usage goes to stdout with exit 0, and
    // render --help gives the same text.
    for (const char* args : {"", "--help", "-h", "help", "render --help"}) {
        SCOPED_TRACE(args);
        const HostRun run = host(args);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out.rfind("usage: quarrytone", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("render TYPE[,TYPE...] IN OUT"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
}

// Every failure: exit status 1, exactly one line "quarrytone: ..." on stderr,
// nothing on stdout, no output file and no temporary file left behind, and an
// output that existed before is left as it was.
TEST_F(HostTest, ErrorsAreOneLineAndLeaveNoFileBehind) {
    REQUIRE_SOX();
    // The inputs exist, so each case fails for the reason it names and not for a missing file.
    const std::string in = quote(makeSignal("in.wav", 48000, 2, 0.2));
    const std::string mono = quote(makeSignal("mono.wav", 48000, 1, 0.2));
    // A .wav that holds text and, next line, a folder named like a .wav: the host must judge
    // content and kind, not the extension.
    std::ofstream(dir / "text.wav") << "this is not audio\n";
    fs::create_directory(dir / "folder.wav");
    const std::string out = quote(dir / "out.wav");
    const std::string kept = quote(dir / "kept.wav");
    // A shared library file beside the extension, which --extension must refuse as not being one.
    const std::string notALibrary = quote(qt::test::extensionPath().parent_path() / "libloomwire.so");

    struct Case {
        const char* name;
        std::string args;
        std::string environment;
        std::string fragment;
    };
    const Case cases[] = {
        {"unknown command", "frobnicate", "", "unknown command 'frobnicate'"},
        {"unknown node type", "render Nope " + in + " " + out, "", "unknown node type 'Nope'"},
        {"type ids are case-sensitive", "render filter " + in + " " + out, "", "unknown node type 'filter'"},
        {"unknown type in a chain", "render Filter,Nope " + in + " " + out, "", "unknown node type 'Nope'"},
        {"info of an unknown type", "info Nope", "", "unknown node type 'Nope'"},
        {"unknown property", "render Filter " + in + " " + out + " --set nothing=1", "",
         "no node of the chain has a property 'nothing'"},
        {"unknown property of a type", "render Filter " + in + " " + out + " --set Filter.nothing=1", "",
         "node type Filter has no property 'nothing'"},
        {"property of a type not in the chain", "render Filter " + in + " " + out + " --set Reverb.mix=0.5", "",
         "there is no Reverb node in the chain"},
        {"missing input", "render Filter " + quote(dir / "missing.wav") + " " + out, "", "no such file"},
        {"input that is not audio", "render Filter " + quote(dir / "text.wav") + " " + out, "", "not an audio file"},
        {"input that is a folder", "render Filter " + quote(dir / "folder.wav") + " " + out, "", "it is a folder"},
        {"output in a missing folder", "render Filter " + in + " " + quote(dir / "nowhere" / "out.wav"), "",
         "does not exist"},
        {"output that is a folder", "render Filter " + in + " " + quote(dir / "folder.wav"), "", "it is a folder"},
        {"unknown output type", "render Filter " + in + " " + quote(dir / "out.mp3"), "", "unknown output type '.mp3'"},
        {"missing extension", "--extension /nonexistent/libquarrytone.so nodes", "", "cannot load the extension"},
        {"extension from the environment",
         "render Filter " + in + " " + out, "QUARRYTONE_EXTENSION=/nonexistent/libquarrytone.so",
         "cannot load the extension"},
        {"a library that is not the extension", "--extension " + notALibrary + " nodes", "",
         "is not a Quarrytone extension"},
        {"failure leaves an existing output alone", "render Filter " + in + " " + kept + " --set nothing=1", "",
         "no node of the chain has a property 'nothing'"},
        // Stereo-only nodes refuse blocks of fewer than 64 frames: mono and stereo alike.
        {"a node that refuses every channel count", "render Filter,Reverb " + mono + " " + out + " --block 32", "",
         "node Reverb refused the bus format 48000 Hz, 1 ch, 32 frames; fed as stereo, node Reverb refused the "
         "bus format 48000 Hz, 2 ch, 32 frames"},
        {"a stereo file that a node refuses", "render Reverb " + in + " " + out + " --block 32", "",
         "node Reverb refused the bus format 48000 Hz, 2 ch, 32 frames"},
        {"--channels that a node refuses", "render Reverb " + in + " " + out + " --channels 1", "",
         "node Reverb refused the bus format 48000 Hz, 1 ch, 512 frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // kept.wav is rewritten before every case, so each checks that its own failure left the
        // contents alone.
        std::ofstream(dir / "kept.wav") << "old contents";
        const HostRun run = host(c.args, c.environment);
        // Every failure here exits 1, unlike the malformed command lines below, which exit 2.
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        const auto errLines = lines(run.err);
        ASSERT_EQ(errLines.size(), 1u) << run.err;
        EXPECT_EQ(errLines[0].rfind("quarrytone: ", 0), 0u) << errLines[0];
        EXPECT_NE(errLines[0].find(c.fragment), std::string::npos) << errLines[0];
        // out.wav and out.mp3 are the outputs cases name; neither may exist, not even partly
        // written.
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
        EXPECT_FALSE(fs::exists(dir / "out.mp3"));
        EXPECT_TRUE(temporaries().empty());
        std::ifstream keptFile(dir / "kept.wav");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keptFile), std::istreambuf_iterator<char>()),
                  "old contents");
    }
}

TEST_F(HostTest, MalformedCommandLinesExitTwo) {
    // The paths are bare names no test creates; since a missing input exits 1, exit 2 here shows
    // each line is refused before any file is looked at. Blocks of 0 and 5000000 and channel
    // counts of 0 and 1025 are out of range, and render's options are refused after nodes or info.
    const char* cases[] = {
        "render Filter in.wav",
        "render Filter in.wav out.wav extra.wav",
        "render Filter in.wav out.wav --block 0",
        "render Filter in.wav out.wav --block abc",
        "render Filter in.wav out.wav --block 5000000",
        "render Filter in.wav out.wav --channels 0",
        "render Filter in.wav out.wav --channels two",
        "render Filter in.wav out.wav --channels 1025",
        "render Filter in.wav out.wav --channels",
        "nodes --channels 2",
        "render Filter in.wav out.wav --block",
        "render Filter in.wav out.wav --set",
        "render Filter in.wav out.wav --set novalue",
        "render Filter in.wav out.wav --set =1",
        "render Filter,,Filter in.wav out.wav",
        "render Filter in.wav out.wav --bogus",
        "info",
        "nodes extra",
        "nodes --block 64",
        "info Filter --set a=1",
    };
    for (const char* args : cases) {
        SCOPED_TRACE(args);
        const HostRun run = host(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        const auto errLines = lines(run.err);
        ASSERT_EQ(errLines.size(), 1u) << run.err;
        EXPECT_EQ(errLines[0].rfind("quarrytone: ", 0), 0u);
    }
}

TEST_F(HostTest, ExtensionOptionWinsOverTheEnvironment) {
    // The option names the built extension while the environment names a missing file, so success
    // shows the option takes precedence.
    const HostRun fromOption = host("--extension " + quote(qt::test::extensionPath()) + " nodes",
                                "QUARRYTONE_EXTENSION=/nonexistent/libquarrytone.so");
    EXPECT_EQ(fromOption.code, 0) << fromOption.err;
    const HostRun fromEnvironment = host("nodes", "QUARRYTONE_EXTENSION=" + quote(qt::test::extensionPath()));
    EXPECT_EQ(fromEnvironment.code, 0) << fromEnvironment.err;
    // Both ways of naming the same extension list the same nodes.
    EXPECT_EQ(fromOption.out, fromEnvironment.out);
    EXPECT_NE(fromOption.out.find("Filter"), std::string::npos);
}

// Each listed node type either renders a short file (same length, rate and
// channels) or refuses it cleanly: exit 1, one line, no file. This covers the
// refused bus formats and the node types that are not effects.
TEST_F(HostTest, EveryNodeTypeRendersOrFailsCleanly) {
    REQUIRE_SOX();
    const HostRun nodes = host("nodes");
    ASSERT_EQ(nodes.code, 0);
    // 0.1 s in both layouts, 4410 frames each.
    const fs::path mono = makeSignal("mono.wav", 44100, 1, 0.1);
    const fs::path stereo = makeSignal("stereo.wav", 44100, 2, 0.1);
    for (const auto& line : lines(nodes.out)) {
        const std::string type = line.substr(0, line.find(' '));
        for (const fs::path& in : {mono, stereo}) {
            SCOPED_TRACE(type + " " + in.filename().string());
            const fs::path out = dir / "out.wav";
            const HostRun run = host("render " + type + " " + quote(in) + " " + quote(out));
            // Success and failure are both allowed; each must leave a consistent result.
            if (run.code == 0) {
                const Audio a = readAudio(in);
                const Audio b = readAudio(out);
                ASSERT_TRUE(b.ok);
                // A node that takes stereo only gets the mono file as stereo.
                if (b.channels == 2 && a.channels == 1)
                    EXPECT_NE(run.out.find("1 ch -> 2 ch, as "), std::string::npos) << run.out;
                else
                    EXPECT_EQ(b.channels, a.channels);
                EXPECT_EQ(b.sampleRate, a.sampleRate);
                EXPECT_EQ(b.frames(), a.frames());
            } else {
                EXPECT_EQ(run.code, 1);
                ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
                EXPECT_EQ(run.err.rfind("quarrytone: ", 0), 0u);
                EXPECT_FALSE(fs::exists(out));
            }
            EXPECT_TRUE(temporaries().empty());
            // Removing out.wav after each run keeps a later failure's no-file check from seeing an
            // earlier success.
            fs::remove(out);
        }
    }
}

// A value that is not of the property's schema type is refused before any
// audio is written. Needs a node type with a float property.
TEST_F(HostTest, ValueOfTheWrongTypeIsRefused) {
    REQUIRE_SOX();
    const HostRun nodes = host("nodes");
    ASSERT_EQ(nodes.code, 0);
    std::string type, property;
    // A property line of "quarrytone info": "  NAME  float, min ...".
    auto floatPropertyName = [](const std::string& line) -> std::string {
        // The line needs exactly two leading spaces, a name, spaces, then "float" followed by a
        // comma or the line's end: "  gain  float, min 0" gives gain, while a description indented
        // further or "  gain  floating" gives an empty string.
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') return "";
        const std::size_t nameEnd = line.find(' ', 2);
        if (nameEnd == std::string::npos) return "";
        const std::size_t typeStart = line.find_first_not_of(' ', nameEnd);
        if (typeStart == std::string::npos || line.compare(typeStart, 5, "float") != 0) return "";
        if (typeStart + 5 < line.size() && line[typeStart + 5] != ',') return "";
        return line.substr(2, nameEnd - 2);
    };
    for (const auto& line : lines(nodes.out)) {
        const std::string candidate = line.substr(0, line.find(' '));
        const HostRun info = host("info " + candidate);
        bool inProperties = false;
        for (const auto& infoLine : lines(info.out)) {
            // Only lines between "properties:" and the next unindented heading count, so float
            // entries under configuration or actions are skipped.
            if (infoLine == "properties:") inProperties = true;
            else if (!infoLine.empty() && infoLine[0] != ' ') inProperties = false;
            if (inProperties && !floatPropertyName(infoLine).empty()) {
                type = candidate;
                property = floatPropertyName(infoLine);
                break;
            }
        }
        // The inner break leaves only the info loop; this one stops the search at the first type
        // found.
        if (!type.empty()) break;
    }
    if (type.empty()) GTEST_SKIP() << "no built node type has a float property yet";

    const fs::path in = makeSignal("in.wav", 48000, 2, 0.1);
    const fs::path out = dir / "out.wav";
    // Text, trailing letters, nan and an empty value must each be refused with exit 1 before
    // out.wav exists.
    for (const char* value : {"abc", "1.5x", "nan", ""}) {
        SCOPED_TRACE(type + "." + property + "=" + value);
        // The whole assignment is quoted, so an empty value still reaches the host as one word.
        const HostRun run = host("render " + type + " " + quote(in) + " " + quote(out) + " --set " +
                             quote(type + "." + property + "=" + value));
        EXPECT_EQ(run.code, 1);
        ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("quarrytone: ", 0), 0u);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(temporaries().empty());
    }
}

}  // namespace

TEST_F(HostTest, NodesListsTheEffectTypesInCatalogueOrder) {
    const HostRun run = host("nodes");
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> types;
    // at(0) throws on a line with no columns instead of reading past the end.
    for (const std::string& line : lines(run.out)) types.push_back(columns(line).at(0));
    // The built rows keep their catalogue positions: Filter after GuitarDistortion.
    const std::vector<std::string> catalogueOrder = {
        "AdvancedAudioPlayer", "QuantizedAudioPlayer", "AEC", "AutomaticVocalPitchCorrection",
        "Compressor", "Echo", "Flanger", "GuitarDistortion", "Filter", "PitchShift", "Reverb",
        "ThreeBandEQ", "Whoosh"};
    // The catalogue filtered to the types present: equality means the listed types come in
    // catalogue order, and a type outside the catalogue would make types longer than expected.
    std::vector<std::string> expected;
    for (const std::string& type : catalogueOrder)
        if (std::find(types.begin(), types.end(), type) != types.end()) expected.push_back(type);
    EXPECT_EQ(types, expected);
    // These five must be built; the other catalogue entries may be absent.
    for (const char* type : {"Compressor", "GuitarDistortion", "Filter", "ThreeBandEQ", "Whoosh"})
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
}

// The player nodes' action "status", as info shows it.
constexpr const char* kStatusText =
    "Returns a map: state (idle, loading, playing, paused, ended or failed), errorCode and errorText of a failure "
    "and errorCause (its cause in the reader's words, or empty), buffering (the last block lacked audio that was not "
    "ready in time) and bufferingMs since the open, reading (a read is in hand), positionMs and durationMs.";

TEST_F(HostTest, NodesListsThePlayersFirstAndInfoShowsTheirSurfaces) {
    const HostRun nodes = host("nodes");
    ASSERT_EQ(nodes.code, 0) << nodes.err;
    const auto rows = lines(nodes.out);
    // The two players are the first two rows, in this order.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(columns(rows[0]), (std::vector<std::string>{
                                    "AdvancedAudioPlayer", "Advanced Audio Player", "Music",
                                    "Audio playback node with advanced features like time-stretching, "
                                    "pitch-shifting, scratching, and synchronization."}));
    EXPECT_EQ(columns(rows[1]), (std::vector<std::string>{"QuantizedAudioPlayer", "Quantized Audio Player", "Music",
                                                          "Audio playback node with quantized playback features."}));

    const HostRun player = host("info AdvancedAudioPlayer");
    ASSERT_EQ(player.code, 0) << player.err;
    // The whole text is compared: a section each for properties, configuration and actions, entry
    // names padded to the widest name in their section, and an action's argument indented beneath
    // it.
    EXPECT_EQ(player.out,
              "AdvancedAudioPlayer: Advanced Audio Player (Music)\n"
              "Audio playback node with advanced features like time-stretching, pitch-shifting, scratching, and "
              "synchronization.\n"
              "properties:\n"
              "  none\n"
              "configuration:\n"
              "  path  string, value \"\"\n"
              "        The path of audio file or URL.\n"
              "actions:\n"
              "  open    -\n"
              "          Opens an audio file or URL.\n"
              "      path  string\n"
              "            The path of the audio file or URL.\n"
              "  play    -\n"
              "          Starts audio playback.\n"
              "  pause   -\n"
              "          Pauses audio playback.\n"
              "  status  -\n"
              "          " +
                  std::string(kStatusText) + "\n");
    const HostRun quantized = host("info QuantizedAudioPlayer");
    ASSERT_EQ(quantized.code, 0) << quantized.err;
    // This player registers only the status action, with the same text.
    EXPECT_EQ(quantized.out,
              "QuantizedAudioPlayer: Quantized Audio Player (Music)\n"
              "Audio playback node with quantized playback features.\n"
              "properties:\n"
              "  none\n"
              "configuration:\n"
              "  none\n"
              "actions:\n"
              "  status  -\n"
              "          " +
                  std::string(kStatusText) + "\n");
}

TEST_F(HostTest, InfoShowsTheFifteenGuitarDistortionProperties) {
    const HostRun run = host("info GuitarDistortion");
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> names = {
        "enabled", "distortion-sound-1", "distortion-sound-2", "marshall-cabinet-simulation",
        "ada-cabinet-simulation", "vtwin-cabinet-simulation", "gain", "drive", "bass-frequency",
        "treble-frequency", "eq-80hz", "eq-240hz", "eq-750hz", "eq-2200hz", "eq-6600hz"};
    // Each name is searched from just past the previous match, so all fifteen must appear in this
    // order; the leading newline and two spaces and the trailing space match a whole entry name,
    // not a prefix or description text.
    std::size_t position = 0;
    for (const std::string& name : names) {
        const std::size_t found = run.out.find("\n  " + name + " ", position);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order:\n" << run.out;
        position = found + 1;
    }
    EXPECT_NE(run.out.find("Drive amount."), std::string::npos);
    EXPECT_NE(run.out.find("Equalizer 6600Hz in decibels."), std::string::npos);
}

TEST_F(HostTest, RenderThreeBandEQMatchesSoxShelvesAndPeak) {
    REQUIRE_SOX();
    // Linear gains 2, 0.5, 2 are +-6.0206 dB; sox's bass/treble shelves and
    // peaking equaliser are the same biquad designs.
    const fs::path in = dir / "pink.wav";
    // 2 s of stereo pink noise in 32-bit float, so both renders start from the same values with no
    // 16-bit rounding.
    ASSERT_EQ(qt::test::runCommand("sox -R -r 48000 -c 2 -n -b 32 -e floating-point " + quote(in.string()) +
                                   " synth 2 pinknoise vol 0.3 2>&1"),
              0);
    const fs::path ours = dir / "ours.wav";
    // low, mid and high are linear gains: 20 × log10(2) = 6.0206 dB, so 2, 0.5 and 2 match
    // +6.0206, -6.0206 and +6.0206 dB in the sox chain.
    const HostRun run = host("render ThreeBandEQ " + quote(in) + " " + quote(ours) +
                             " --set low=2 --set mid=0.5 --set high=2");
    ASSERT_EQ(run.code, 0) << run.err;
    const fs::path theirs = dir / "sox.wav";
    // bass and treble are shelves with slope 1 at 200 Hz and 5000 Hz; equalizer is a peak at 1200
    // Hz, four octaves wide.
    ASSERT_EQ(qt::test::runCommand("sox -R " + quote(in.string()) + " -b 32 -e floating-point " +
                                   quote(theirs.string()) +
                                   " bass 6.0206 200 1s equalizer 1200 4o -6.0206 treble 6.0206 5000 1s 2>&1"),
              0);
    const Audio a = readAudio(ours);
    const Audio b = readAudio(theirs);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    // The first 0.1 s is left out: 4800 frames × 2 channels = 9600 interleaved samples.
    const std::size_t skip = static_cast<std::size_t>(0.1 * 48000) * 2;
    double worst = 0;
    for (std::size_t i = skip; i < a.samples.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(a.samples[i] - b.samples[i])));
    // After that, no sample may differ by 1e-4 or more.
    EXPECT_LT(worst, 1e-4);
}

TEST_F(HostTest, RenderThroughEnabledEffectsGivesAFiniteFileOfTheInputLength) {
    REQUIRE_SOX();
    const fs::path in = makeSignal("in.wav", 48000, 2, 1.3);
    const fs::path out = dir / "out.wav";
    // enabled=true without a prefix goes to the chain's nodes; the other settings name their node
    // type.
    const HostRun run = host("render Compressor,GuitarDistortion,Whoosh " + quote(in) + " " + quote(out) +
                             " --set enabled=true --set GuitarDistortion.distortion-sound-1=true"
                             " --set Compressor.threshold=-20 --set Whoosh.wet=0.3");
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio a = readAudio(in);
    const Audio b = readAudio(out);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(b.frames(), a.frames());
    bool differs = false;
    for (std::size_t i = 0; i < b.samples.size(); ++i) {
        // Every sample must be finite and at least one must differ from the input.
        ASSERT_TRUE(std::isfinite(b.samples[i])) << "sample " << i;
        differs = differs || b.samples[i] != a.samples[i];
    }
    EXPECT_TRUE(differs) << "the enabled effects changed nothing";
}

// ---------------------------------------------------------------- two-input nodes (AEC, --aux)

namespace {

// Writes interleaved floats as a 32-bit float WAV, with frames = samples / channels; false when
// the file cannot be opened or not every frame is written.
bool writeAudio(const fs::path& path, int sampleRate, int channels, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
    const bool ok = sf_writef_float(file, interleaved.data(), frames) == frames;
    sf_close(file);
    return ok;
}

// The loudspeaker feed (sox white noise) and a microphone that hears it through
// a 1 ms delay and a short decaying tail.
struct EchoFiles {
    fs::path speaker, microphone;
    // The microphone samples kept in memory for the energy comparisons.
    std::vector<float> mic;
};

}  // namespace

class HostAuxTest : public HostTest {
protected:
    // A mono speaker feed of white noise from sox and a microphone computed from it: mic[t] = 0.5
    // × speaker[t − d] plus 59 decaying taps, with d = sampleRate / 1000, 48 samples at 48000 Hz.
    EchoFiles makeEchoFiles(double seconds, int sampleRate = 48000) {
        EchoFiles files;
        files.speaker = dir / "speaker.wav";
        files.microphone = dir / "mic.wav";
        std::ostringstream command;
        command << "sox -R -n -r " << sampleRate << " -c 1 -b 32 -e floating-point " << quote(files.speaker.string())
                << " synth " << seconds << " whitenoise vol 0.5 2>&1";
        EXPECT_EQ(qt::test::runCommand(command.str()), 0) << command.str();
        const Audio speaker = readAudio(files.speaker);
        EXPECT_TRUE(speaker.ok);
        const int delay = sampleRate / 1000;
        files.mic.assign(speaker.samples.size(), 0.0f);
        for (std::size_t t = 0; t < files.mic.size(); ++t) {
            double sum = 0;
            // For k ≥ 1 the tap weight is 0.2 × exp(−k/12) × ((7k mod 3) − 1), whose sign runs 0,
            // +1, −1 from k = 1; k = 2 gives 0.2 × exp(−1/6) ≈ 0.169. Taps before the start are
            // skipped, so the first 48 samples are silent.
            for (int k = 0; k < 60; ++k)
                if (t >= static_cast<std::size_t>(delay + k))
                    sum += (k == 0 ? 0.5 : 0.2 * std::exp(-k / 12.0) * ((k * 7) % 3 - 1)) * speaker.samples[t - delay - k];
            files.mic[t] = static_cast<float>(sum);
        }
        // The microphone is written as float WAV, so the host reads exactly the computed values.
        EXPECT_TRUE(writeAudio(files.microphone, sampleRate, 1, files.mic));
        return files;
    }
};

TEST_F(HostAuxTest, RenderAECRemovesTheEchoOfTheAuxFile) {
    REQUIRE_SOX();
    const EchoFiles files = makeEchoFiles(3.0);
    const fs::path out = dir / "out.wav";
    const HostRun run = host("render AEC " + quote(files.microphone) + " " + quote(out) + " --aux " +
                             quote(files.speaker));
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio result = readAudio(out);
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.channels, 1);
    ASSERT_EQ(result.samples.size(), files.mic.size());
    // The last second, the output aligned for the canceller's 32-sample lag.
    double mic = 0, residual = 0;
    // Energy of the mic against that of the output 32 samples later, over the last 48000 samples
    // except the final 32 the shift would overrun.
    for (std::size_t t = files.mic.size() - 48000; t + 32 < files.mic.size(); ++t) {
        mic += double(files.mic[t]) * files.mic[t];
        residual += double(result.samples[t + 32]) * result.samples[t + 32];
    }
    // The residual must be over 20 dB down, under 1/100 of the mic's energy.
    EXPECT_GT(10 * std::log10(mic / residual), 20.0);
}

TEST_F(HostAuxTest, AuxFileIsPaddedWithSilenceOrCutToTheInput) {
    REQUIRE_SOX();
    const EchoFiles files = makeEchoFiles(2.0);
    const Audio speaker = readAudio(files.speaker);
    ASSERT_TRUE(speaker.ok);
    // Mono, so samples are frames: 96000 for 2 s at 48000 Hz.
    const std::size_t frames = speaker.samples.size();
    // Short: the first half; its explicit padding: the same plus silence.
    std::vector<float> shortFeed(speaker.samples.begin(), speaker.samples.begin() + frames / 2);
    std::vector<float> padded = shortFeed;
    // 48000 samples of feed, then zeros up to 96000.
    padded.resize(frames, 0.0f);
    // Long: the feed plus another second; cut: the feed itself.
    std::vector<float> longFeed = speaker.samples;
    // 96000 + 48000 = 144000 samples.
    longFeed.insert(longFeed.end(), speaker.samples.begin(), speaker.samples.begin() + 48000);
    ASSERT_TRUE(writeAudio(dir / "short.wav", 48000, 1, shortFeed));
    ASSERT_TRUE(writeAudio(dir / "padded.wav", 48000, 1, padded));
    ASSERT_TRUE(writeAudio(dir / "long.wav", 48000, 1, longFeed));
    const std::pair<const char*, const char*> pairs[] = {{"short.wav", "padded.wav"}, {"long.wav", "speaker.wav"}};
    for (const auto& [given, equivalent] : pairs) {
        SCOPED_TRACE(given);
        // Both runs use the same block size of 300 frames, so they differ only in the aux file.
        const HostRun a = host("render AEC " + quote(files.microphone) + " " + quote(dir / "a.wav") + " --aux " +
                               quote(dir / given) + " --block 300");
        const HostRun b = host("render AEC " + quote(files.microphone) + " " + quote(dir / "b.wav") + " --aux " +
                               quote(dir / equivalent) + " --block 300");
        ASSERT_EQ(a.code, 0) << a.err;
        ASSERT_EQ(b.code, 0) << b.err;
        const Audio outA = readAudio(dir / "a.wav"), outB = readAudio(dir / "b.wav");
        ASSERT_TRUE(outA.ok && outB.ok);
        EXPECT_EQ(outA.frames(), static_cast<sf_count_t>(frames));
        // Equal outputs show a short aux is read as if padded with silence and a long one as if
        // cut to the input's length.
        EXPECT_EQ(outA.samples, outB.samples);
    }
}

TEST_F(HostAuxTest, StereoMicrophoneAndAuxInAChainWithAnEffect) {
    REQUIRE_SOX();
    const EchoFiles files = makeEchoFiles(1.0);
    const Audio speaker = readAudio(files.speaker);
    ASSERT_TRUE(speaker.ok);
    // Stereo microphone of two equal halves and a stereo feed of two equal halves:
    // the node's left + right mixdowns give back the mono files.
    std::vector<float> mic2, speaker2;
    // Each half is 0.5 × v, so left + right gives back v exactly in float.
    for (float v : files.mic) mic2.insert(mic2.end(), {0.5f * v, 0.5f * v});
    for (float v : speaker.samples) speaker2.insert(speaker2.end(), {0.5f * v, 0.5f * v});
    ASSERT_TRUE(writeAudio(dir / "mic2.wav", 48000, 2, mic2));
    ASSERT_TRUE(writeAudio(dir / "speaker2.wav", 48000, 2, speaker2));
    const HostRun mono = host("render AEC " + quote(files.microphone) + " " + quote(dir / "mono.wav") + " --aux " +
                              quote(files.speaker));
    // Filter after AEC must leave the samples as they are for the comparison below to hold.
    const HostRun stereo = host("render AEC,Filter " + quote(dir / "mic2.wav") + " " + quote(dir / "stereo.wav") +
                                " --aux " + quote(dir / "speaker2.wav"));
    ASSERT_EQ(mono.code, 0) << mono.err;
    ASSERT_EQ(stereo.code, 0) << stereo.err;
    const Audio a = readAudio(dir / "mono.wav"), b = readAudio(dir / "stereo.wav");
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(b.channels, 2);
    ASSERT_EQ(b.frames(), a.frames());
    // Both output channels equal the mono output sample for sample.
    for (sf_count_t t = 0; t < a.frames(); ++t) {
        ASSERT_EQ(b.samples[2 * t], a.samples[t]) << t;
        ASSERT_EQ(b.samples[2 * t + 1], a.samples[t]) << t;
    }
}

// A node that refuses a block leaves its output bus as the host cleared it:
// the AEC node refuses a three-channel microphone, so the file is silent.
TEST_F(HostAuxTest, RejectedBusGivesSilence) {
    REQUIRE_SOX();
    // AEC is given a three-channel microphone, which it refuses; the run still exits 0.
    const fs::path mic = makeSignal("mic3.wav", 48000, 3, 0.2);
    const fs::path speaker = makeSignal("speaker.wav", 48000, 1, 0.2);
    const fs::path out = dir / "out.wav";
    const HostRun run = host("render AEC " + quote(mic) + " " + quote(out) + " --aux " + quote(speaker));
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio result = readAudio(out);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.channels, 3);
    EXPECT_EQ(result.frames(), readAudio(mic).frames());
    // Every sample zero: the output is the cleared bus.
    for (float v : result.samples) ASSERT_EQ(v, 0.0f);
}

TEST_F(HostAuxTest, AuxErrorsAreOneLineAndLeaveNoFile) {
    REQUIRE_SOX();
    const std::string mic = quote(makeSignal("mic.wav", 48000, 1, 0.2));
    const std::string speaker = quote(makeSignal("speaker.wav", 48000, 1, 0.2));
    const std::string slow = quote(makeSignal("slow.wav", 44100, 1, 0.2));
    const std::string out = quote(dir / "out.wav");
    struct Case {
        const char* name;
        std::string args;
        int code;
        std::string fragment;
    };
    // Exit 1 for problems found at render time, 2 for a command line that cannot be parsed: --aux
    // without a value, or given to info.
    const Case cases[] = {
        {"AEC without --aux", "render AEC " + mic + " " + out, 1, "--aux"},
        {"AEC later in a chain without --aux", "render Filter,AEC " + mic + " " + out, 1, "node AEC"},
        {"aux at another rate", "render AEC " + mic + " " + out + " --aux " + slow, 1, "44100 Hz"},
        {"missing aux file", "render AEC " + mic + " " + out + " --aux " + quote(dir / "none.wav"), 1,
         "no such file"},
        {"aux without a two-input node", "render Filter " + mic + " " + out + " --aux " + speaker, 1,
         "no node of the chain has a second input"},
        {"aux needs a value", "render AEC " + mic + " " + out + " --aux", 2, "--aux"},
        {"aux belongs to render", "info AEC --aux " + speaker, 2, "--aux belongs to render"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = host(c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, "");
        const auto errLines = lines(run.err);
        ASSERT_EQ(errLines.size(), 1u) << run.err;
        EXPECT_EQ(errLines[0].rfind("quarrytone: ", 0), 0u) << errLines[0];
        EXPECT_NE(errLines[0].find(c.fragment), std::string::npos) << errLines[0];
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
        EXPECT_TRUE(temporaries().empty());
    }
}

TEST_F(HostAuxTest, InfoAECShowsThatTheNodeRegistersNothing) {
    const HostRun run = host("info AEC");
    ASSERT_EQ(run.code, 0) << run.err;
    // The full text is compared, including the one line that replaces the empty sections.
    EXPECT_EQ(run.out,
              "AEC: Acoustic Echo Cancellation (Effects)\n"
              "Acoustic Echo Cancellation node for removing echo from microphone signals.\n"
              "AEC registers no properties, no configuration and no actions.\n");
}

// The corrector's node registers one flag, advertised as off although a new node
// starts enabled.
TEST_F(HostAuxTest, InfoAutomaticVocalPitchCorrectionShowsTheEnabledFlag) {
    const HostRun run = host("info AutomaticVocalPitchCorrection");
    ASSERT_EQ(run.code, 0) << run.err;
    // Compared exactly, so a changed default or description fails the test.
    EXPECT_EQ(run.out,
              "AutomaticVocalPitchCorrection: Automatic Vocal Pitch Correction (Effects)\n"
              "Applies automatic vocal pitch correction on the incoming audio.\n"
              "properties:\n"
              "  enabled  boolean, default false\n"
              "           Enables the effect.\n"
              "configuration:\n"
              "  none\n"
              "actions:\n"
              "  none\n");
}
