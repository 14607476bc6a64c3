// The "AdvancedAudioPlayer" node on real files (the media fixtures): what it
// plays against a direct decode of the same file, 44.1 kHz sources on a 48 kHz
// bus, truncated files, the paths it cannot open with the codes they end in,
// and a four-stem kit player's stems and mastering.
//
// Every block is produced once the reader threads have delivered what was
// asked for (isReading), so what a node plays does not depend on how its
// threads are scheduled; nothing here waits for a time.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/foundation/SampleUtilities.h"
#include "kit/media/decoder/FileDecoder.h"
#include "tests/extension/NodeTestSupport.h"
#include "tests/extension/PlayerNodeTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qt::test;
using Quarrytone::AdvancedAudioPlayer;
using Quarrytone::FileDecoder;
using loomwire::LWAnyMap;

// Every frame the kit's decoder gives for `path`, as interleaved stereo.
std::vector<int16_t> decodeWhole(const fs::path& path) {
    FileDecoder decoder;
    const int32_t status = decoder.open(path.c_str(), false, 0, 0, 0, nullptr);
    EXPECT_EQ(status, 0) << path;
    if (status != 0) return {};
    return decodeRest(decoder, 4096);
}

// Everything a node plays from its open on, blocks of `frames`, until its
// player stops (or `limitSeconds` of output); the events seen on the way.
struct Played {
    std::vector<float> left, right;
    std::vector<int> events;
    size_t firstSound = SIZE_MAX;  // the first non-zero frame
};

Played playToEnd(AdvancedAudioPlayerNode& node, double limitSeconds, uint32_t frames = kBlock) {
    Played played;
    bool started = false;
    while (played.left.size() < limitSeconds * kRate) {
        const NodeBlock block = produceWhenRead(node, frames);
        for (int event; (event = node.pollEvent()) != 0;) played.events.push_back(event);
        if (played.firstSound == SIZE_MAX && !block.silent()) {
            for (size_t i = 0; i < block.frames(); ++i) {
                if (block.left[i] != 0.0f || block.right[i] != 0.0f) {
                    played.firstSound = played.left.size() + i;
                    break;
                }
            }
        }
        played.left.insert(played.left.end(), block.left.begin(), block.left.end());
        played.right.insert(played.right.end(), block.right.begin(), block.right.end());
        started = started || !block.silent();
        if (started && !node.isPlaying()) break;
    }
    return played;
}

class AdvancedAudioPlayerNodeFiles : public PlayerNodeTest {};

// From the block the audio starts on, every frame is the decoder's own frame x
// 3.0518509e-05 (under the 64-frame fade-in first, the fade-out last), left on
// the left: the provider pair, the engine and the node add nothing.
TEST_F(AdvancedAudioPlayerNodeFiles, EveryFormatPlaysExactlyWhatTheDecoderGives) {
    for (const char* name : {"lr48.wav", "lr48.aiff", "lr48_s24.wav", "lr48_f32.wav", "lr48_cbr.mp3",
                             "lr48_vbr.mp3", "lr48.m4a", "lr48.aac"}) {
        SCOPED_TRACE(name);
        const fs::path path = mediaFixture(name);
        if (path.empty()) return;
        const std::vector<int16_t> decoded = decodeWhole(path);
        const size_t frames = decoded.size() / 2;
        ASSERT_GT(frames, 100000u);

        AdvancedAudioPlayerNode node(LWAnyMap{});
        ASSERT_TRUE(node.callAction("open", LWAnyMap{{"path", path.string()}}).isOk());
        ASSERT_TRUE(node.callAction("play", LWAnyMap{}).isOk());
        const Played played = playToEnd(node, 5.0);
        // The player keeps its latest event only: an open that ends before the
        // first poll shows as loaded alone.
        EXPECT_TRUE(beginsWithOpen(played.events, Quarrytone::playerEvent::loaded));
        EXPECT_TRUE(node.takeEndOfFile());
        ASSERT_NE(played.firstSound, SIZE_MAX);

        // The audio starts on a block boundary: the one whose frames match.
        size_t start = SIZE_MAX;
        for (size_t block = 0; block * kBlock <= played.firstSound && start == SIZE_MAX; ++block) {
            const size_t at = block * kBlock;
            bool same = at + frames <= played.left.size();
            for (size_t i = 64; same && i < frames - 64; ++i)
                same = played.left[at + i] == counterSample(decoded[2 * i]) &&
                       played.right[at + i] == counterSample(decoded[2 * i + 1]);
            if (same) start = at;
        }
        ASSERT_NE(start, SIZE_MAX) << "no block start gives the decoder's frames";
        for (size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(played.left[start + i], counterSample(decoded[2 * i]) * Quarrytone::kFadeTable[i]) << i;
            ASSERT_EQ(played.right[start + i], counterSample(decoded[2 * i + 1]) * Quarrytone::kFadeTable[i]) << i;
        }
        for (size_t i = start + frames; i < played.left.size(); ++i) ASSERT_EQ(played.left[i], 0.0f) << i;
    }
}

// A 44.1 kHz source on a 48 kHz bus lasts its frames x 48000 / 44100 (the
// tones' pitch is checked by the play_formats script test).
TEST_F(AdvancedAudioPlayerNodeFiles, A441SourceLastsItsFramesAt48kHz) {
    for (const char* name : {"lr44.wav", "lr44_cbr.mp3"}) {
        SCOPED_TRACE(name);
        const fs::path path = mediaFixture(name);
        if (path.empty()) return;
        // The sounding frames of the decode (an MP3 decode starts and ends with
        // the encoder's silent delay and padding).
        const std::vector<int16_t> decoded = decodeWhole(path);
        size_t first = 0, end = decoded.size() / 2;
        while (first < end && decoded[2 * first] == 0 && decoded[2 * first + 1] == 0) ++first;
        while (end > first && decoded[2 * end - 2] == 0 && decoded[2 * end - 1] == 0) --end;
        AdvancedAudioPlayerNode node(LWAnyMap{{"path", path.string()}});
        const Played played = playToEnd(node, 6.0);
        ASSERT_NE(played.firstSound, SIZE_MAX);
        size_t last = played.left.size();
        while (last > 0 && played.left[last - 1] == 0.0f && played.right[last - 1] == 0.0f) --last;
        // The tones never fall silent: a run of silence between the sounding
        // frames would be a gap the player made.
        size_t gaps = 0;
        for (size_t i = played.firstSound; i < last;) {
            size_t run = 0;
            while (i + run < last && played.left[i + run] == 0.0f && played.right[i + run] == 0.0f) ++run;
            if (run >= 32) gaps += run;
            i += std::max<size_t>(run, 1);
        }
        EXPECT_EQ(gaps, 0u);
        const double expected = static_cast<double>(end - first) * 48000.0 / 44100.0;
        EXPECT_NEAR(static_cast<double>(last - played.firstSound), expected, kBlock);
        EXPECT_TRUE(node.takeEndOfFile());
    }
}

// Files cut short play what is there and then end, with no hang.
TEST_F(AdvancedAudioPlayerNodeFiles, TruncatedFilesPlayWhatIsThereAndEnd) {
    const fs::path dir = scratchDir();
    // An M4A with its tables in front (an M4A with them at the end has none
    // left and is refused as an unknown format).
    for (const char* name : {"lr48_cbr.mp3", "s_faststart.m4a", "lr48.wav"}) {
        SCOPED_TRACE(name);
        const fs::path path = mediaFixture(name);
        if (path.empty()) return;
        // The first 40 % of the bytes: a WAV whose data size runs past its end,
        // an MP3 cut inside a frame, an M4A whose sample table points past it.
        std::vector<uint8_t> bytes = readFileBytes(path);
        bytes.resize(bytes.size() * 2 / 5 + 7);
        const fs::path cut = dir / (std::string("cut_") + name);
        std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
        AdvancedAudioPlayerNode node(LWAnyMap{{"path", cut.string()}});
        const Played played = playToEnd(node, 6.0);
        ASSERT_NE(played.firstSound, SIZE_MAX);
        EXPECT_FALSE(node.isPlaying());
        EXPECT_LT(played.left.size(), static_cast<size_t>(2.5 * kRate)) << "played past the bytes present";
        EXPECT_GT(played.left.size(), static_cast<size_t>(0.5 * kRate));
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(produceBlock(node).silent());
    }
}

// Paths that cannot be played end in loadFailed with the reader's code; none
// hangs, and a FIFO or a device is refused: the open ends on the first block
// after the reader threads are done with it.
TEST_F(AdvancedAudioPlayerNodeFiles, PathsThatCannotPlayEndInLoadFailedWithTheirCodes) {
    const fs::path dir = scratchDir();
    const fs::path fifo = dir / "x.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir / "empty.wav").close();
    {
        std::ofstream random(dir / "random.mp3", std::ios::binary);
        uint32_t state = 7;
        for (int i = 0; i < 20000; ++i) random.put(static_cast<char>((state = state * 1664525u + 1013904223u) >> 24));
        std::ofstream text(dir / "text.wav");
        for (int i = 0; i < 40; ++i) text << "This is a text file, not audio: line " << i << "\n";
    }
    const fs::path short300 = mediaFixture("short300.wav");
    if (short300.empty()) return;
    Quarrytone::MemoryAudio* gone = Quarrytone::MemoryAudio::create(1, 48000, 0, true);
    const std::string goneUrl = memoryUrl("memory://raw_pcm_16.", gone);
    dropObject(gone);  // the number no longer names a live object

    const struct {
        std::string path;
        int32_t code;
    } cases[] = {
        {(dir / "missing.wav").string(), 1006},
        {dir.string(), 1006},
        {"", 1006},
        {fifo.string(), 1006},
        {"/dev/zero", 1006},
        {(dir / "empty.wav").string(), 1008},
        {(dir / "random.mp3").string(), 1005},
        {(dir / "text.wav").string(), 1005},
        {short300.string(), 2000},
        {goneUrl, 1001},
        {"memory://audiofile.12345", 1001},
        {"ipod-library://x", 1005},
        {"http://127.0.0.1:9/x.mp3", 3},  // nothing listens there
        {"https://127.0.0.1:9/x.mp3", 3},
        {"hls://http://127.0.0.1:9/x.m3u8", 3},  // the playlist's connection is refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        AdvancedAudioPlayerNode node(LWAnyMap{});
        ASSERT_TRUE(node.callAction("open", LWAnyMap{{"path", c.path}}).isOk()) << "open hands over; it fails later";
        // No block has run: the engine has not taken the open yet.
        EXPECT_EQ(node.pollEvent(), 1);
        EXPECT_TRUE(produceWhenRead(node).silent());
        EXPECT_EQ(node.pollEvent(), 2);
        EXPECT_EQ(node.kitPlayer().lastErrorCode(), c.code)
            << AdvancedAudioPlayer::statusText(node.kitPlayer().lastErrorCode());
        EXPECT_FALSE(node.isPlaying());
    }
}

// openRange reads a byte range of the source; ranges that do not fit give the
// reader's error, never a read outside the file.
TEST_F(AdvancedAudioPlayerNodeFiles, OpenRangeOutsideTheFileGivesTheReadersError) {
    const fs::path path = mediaFixture("lr48.wav");
    if (path.empty()) return;
    const int size = static_cast<int>(fs::file_size(path));
    // The reader's rules: a length of 0 or below reads the whole file (the
    // offset is then not used); a range that runs past the end is cut to it.
    const struct {
        int offset, length;
        int32_t code;  // 0: plays
    } cases[] = {
        {0, size, 0},
        {0, 0, 0},
        {12345, -5, 0},
        {0, size + 100000, 0},
        {-1, 100, 1007},
        {INT32_MIN, 100, 1007},
        {size, 100, 1008},
        {size + 100, 100, 1008},
        {size - 10, 1000, 1005},
        {1000, 20000, 1005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.length));
        AdvancedAudioPlayerNode node(LWAnyMap{});
        node.openRange(path.string(), c.offset, c.length);
        node.play();
        int event = 0;
        NodeBlock heard;
        // The open ends on the first block after the reader threads are done;
        // a source that plays sounds within the next few.
        for (int i = 0; i < 20 && (event <= 1 || (c.code == 0 && heard.left.empty())); ++i) {
            const NodeBlock block = produceWhenRead(node);
            if (!block.silent()) heard = block;
            const int e = node.pollEvent();
            if (e != 0) event = e;
        }
        EXPECT_EQ(event, c.code == 0 ? 10 : 2);
        EXPECT_EQ(node.kitPlayer().lastErrorCode(), c.code);
        EXPECT_EQ(heard.left.empty(), c.code != 0);
    }
}

// A four-stem kit player, built as the nodes build theirs but with stems on:
// the stems of stems.m4a (sines at 220 + 110 k Hz for track k) come out on
// their own outputs, with their names and colours, and the master runs.
TEST_F(AdvancedAudioPlayerNodeFiles, AFourStemKitPlayerRendersEachStemOnItsOwnOutput) {
    const fs::path path = mediaFixture("stems.m4a");
    if (path.empty()) return;
    AdvancedAudioPlayer player(48000, 0, 2, 0, 0.501f, 2.0f, true);
    player.open(path.c_str());
    player.play();
    ASSERT_EQ(renderUntilOpenEnds(player), Quarrytone::playerEvent::loaded);
    EXPECT_TRUE(player.isStems());
    const char* names[] = {"Drums", "Bass", "Synths", "Vocals"};
    const char* colors[] = {"#E83F3F", "#3FA6E8", "#5AE83F", "#E8D33F"};
    for (uint8_t s = 0; s < 4; ++s) {
        EXPECT_STREQ(player.stemName(s), names[s]);
        EXPECT_STREQ(player.stemColor(s), colors[s]);
    }
    EXPECT_EQ(player.stemName(4), nullptr);

    // Half a second of each output, after the first sound.
    std::vector<float> stems[4];
    std::vector<float> block[4];
    float* outputs[4];
    for (int s = 0; s < 4; ++s) {
        block[s].assign(2 * kBlock, 0.0f);
        outputs[s] = block[s].data();
    }
    const float volumes[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    bool started = false;
    std::vector<float> mix(2 * kBlock), mastered(2 * kBlock);
    for (int i = 0; i < 400 && stems[0].size() < 2 * 24000; ++i) {
        waitForReads(player);
        const bool wrote = player.renderStems(outputs, false, kBlock, volumes);
        if (!wrote) continue;
        if (!started) {  // skip the fade-in block
            started = true;
            continue;
        }
        for (int s = 0; s < 4; ++s) stems[s].insert(stems[s].end(), block[s].begin(), block[s].end());
        for (size_t k = 0; k < mix.size(); ++k) mix[k] = block[0][k] + block[1][k] + block[2][k] + block[3][k];
        player.masterStems(mix.data(), mastered.data(), kBlock, 1.0f);
        for (float v : mastered) ASSERT_TRUE(std::isfinite(v));
    }
    ASSERT_GE(stems[0].size(), 2u * 24000);

    // Goertzel power of the left channel at `hz`.
    auto power = [](const std::vector<float>& x, double hz) {
        const double w = 2.0 * M_PI * hz / 48000.0, coefficient = 2.0 * std::cos(w);
        double s1 = 0.0, s2 = 0.0;
        for (size_t i = 0; i < x.size(); i += 2) {
            const double s0 = x[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    };
    for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE(s);
        const double own = power(stems[s], 220.0 + 110.0 * (s + 1));
        for (int other = 0; other < 5; ++other) {
            if (other == s + 1) continue;
            EXPECT_GT(own, 1000.0 * power(stems[s], 220.0 + 110.0 * other)) << "tone of track " << other;
        }
    }
    EXPECT_GT(Quarrytone::peakAbs(mastered.data(), 2 * kBlock), 0.0f);
}

}  // namespace
