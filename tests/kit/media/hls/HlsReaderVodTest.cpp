// The reader on demand, through FileDecoder::openStream, against nginx serving
// ffmpeg's playlists; the audio is checked against ffmpeg's decode of the same
// stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tests/kit/media/hls/HlsReaderTestAccess.h"
#include "tests/kit/media/hls/HlsTestSupport.h"

namespace {

using namespace Quarrytone;
using namespace qt::test::hls;
using Access = HlsReaderTestAccess;

class HlsReaderVod : public ::testing::Test {
protected:
    void SetUp() override {
        QT_REQUIRE_HLS_PEERS();
        temp = useTempFolder();
        ASSERT_FALSE(temp.empty());
    }
    // Serves the fixtures (made first) over nginx.
    bool serve(std::initializer_list<const char*> fixtures, bool tls = false) {
        fs::path any;
        for (const char* name : fixtures) {
            any = hlsFixture(name);
            if (any.empty()) return false;
        }
        return site.start(fixtureRoot(any), tls);
    }
    fs::path temp;
    HlsNginx site;
};

struct ReferenceCase {
    const char* name;
    const char* fixture;
    const char* playlist;   // opened
    const char* reference;  // what ffmpeg decodes (the chosen variant of a master)
    bool tls;
};

// Every kind of on-demand stream plays what ffmpeg plays.
TEST_F(HlsReaderVod, MatchesFfmpegsDecode) {
    const ReferenceCase cases[] = {
        {"AAC 44.1 kHz", "hls_aac44", "/hls_aac44/index.m3u8", "/hls_aac44/index.m3u8", false},
        {"AAC 48 kHz", "hls_aac48", "/hls_aac48/index.m3u8", "/hls_aac48/index.m3u8", false},
        {"MP3", "hls_mp3", "/hls_mp3/index.m3u8", "/hls_mp3/index.m3u8", false},
        {"explicit IV", "hls_key", "/hls_key/index.m3u8", "/hls_key/index.m3u8", false},
        {"default IV", "hls_default_iv", "/hls_default_iv/index.m3u8", "/hls_default_iv/clear.m3u8", false},
        {"single file", "hls_single", "/hls_single/index.m3u8", "/hls_single/index.m3u8", false},
        {"master", "hls_master", "/hls_master/master.m3u8", "/hls_master/v0.m3u8", false},
        {"https", "hls_aac44", "/hls_aac44/index.m3u8", "/hls_aac44/index.m3u8", true},
    };
    if (!serve({"hls_aac44", "hls_aac48", "hls_mp3", "hls_key", "hls_default_iv", "hls_single", "hls_master"}, true))
        GTEST_SKIP() << "no peers";
    setenv("SSL_CERT_FILE", (testPkiDir() / "ca.pem").c_str(), 1);
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        FileDecoder decoder;
        decoder.hlsAutoSwitch = 0;  // the chosen variant plays, however slowly the machine downloads
        const std::string url = c.tls ? site.tlsUrl(c.playlist) : site.url(c.playlist);
        ASSERT_EQ(decoder.openStream(url.c_str(), -1, nullptr), 0);
        EXPECT_EQ(decoder.formatKind(), 5);
        EXPECT_EQ(decoder.sampleRate(), 48000u);
        const DecodeRun run = decodeAll(decoder);
        EXPECT_EQ(run.last, 0);
        const std::vector<int16_t> reference = ffmpegDecode(site.url(c.reference), testDir() / "ref.raw");
        const std::string report = expectMatchesReference(run.samples, reference, 4 * 2048);
        std::printf("%s: %s\n", c.name, report.c_str());
        EXPECT_EQ(decoder.durationFrames(), int32_t(run.samples.size() / 2));
        EXPECT_EQ(decoder.bufferedEndFraction(), 1.0f);
    }
    unsetenv("SSL_CERT_FILE");
}

// 13.023322 s of 44.1 kHz AAC: the listed total to the nearest frame at open,
// the frames delivered at the end; the buffered range grows to the whole
// stream.
TEST_F(HlsReaderVod, DurationAndBufferedRange) {
    if (!serve({"hls_aac44"})) GTEST_SKIP();
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(site.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 0);
    EXPECT_EQ(decoder.durationFrames(), 625119);
    EXPECT_DOUBLE_EQ(decoder.durationSeconds(), 4.017056 + 3.993833 + 3.993833 + 1.0186);
    EXPECT_EQ(decoder.bufferedStartFraction(), 0.0f);
    const DecodeRun run = decodeAll(decoder);
    ASSERT_EQ(run.last, 0);
    EXPECT_EQ(decoder.durationFrames(), int32_t(run.samples.size() / 2));
    EXPECT_EQ(decoder.positionFrames(), int32_t(run.samples.size() / 2));
    EXPECT_DOUBLE_EQ(decoder.durationSeconds(), double(run.samples.size() / 2) / 48000.0);
    EXPECT_EQ(decoder.bufferedStartFraction(), 0.0f);
    EXPECT_EQ(decoder.bufferedEndFraction(), 1.0f);
    EXPECT_EQ(decoder.decode(std::vector<int16_t>(kDecodeRoom * 2).data(), 4096), 0);
}

// At 48 kHz only what a decoder gives without its input is muted at the start
// of a stream: AAC frame 0 (the library's silent one, where the encoder puts
// its priming), nothing of MP3 from its first frame. A decode of 10 frames
// gives one whole coded frame.
TEST_F(HlsReaderVod, StartUpMuting) {
    struct Case {
        const char* fixture;
        int32_t codedFrame;
        int32_t mutedFrames;
    };
    const Case cases[] = {{"hls_aac48", 1024, 1024}, {"hls_mp3_48", 1152, 0}};
    if (!serve({"hls_aac48", "hls_mp3_48"})) GTEST_SKIP();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(site.url(std::string("/") + c.fixture + "/index.m3u8").c_str(), -1, nullptr), 0);
        std::vector<int16_t> out(size_t(kDecodeRoom) * 2, 0x5555);
        int32_t n = -1;
        EXPECT_TRUE(eventually([&] { return (n = decoder.decode(out.data(), 10)) != -1; }));
        EXPECT_EQ(n, c.codedFrame);
        EXPECT_EQ(decoder.framesPerChunk(), uint32_t(c.codedFrame));
        const DecodeRun rest = decodeAll(decoder, 48000);
        std::vector<int16_t> all(out.begin(), out.begin() + 2 * n);
        all.insert(all.end(), rest.samples.begin(), rest.samples.end());
        for (int32_t i = 0; i < c.mutedFrames; ++i) {
            ASSERT_EQ(all[2 * i], 0) << "frame " << i;
            ASSERT_EQ(all[2 * i + 1], 0) << "frame " << i;
        }
        // The rest of the coded frame is the decoder's own output: not silent.
        int audible = 0;
        const int32_t frameEnd = (c.mutedFrames / c.codedFrame + 1) * c.codedFrame;
        for (int32_t i = c.mutedFrames; i < frameEnd; ++i) audible += all[2 * i] != 0 ? 1 : 0;
        EXPECT_GT(audible, (frameEnd - c.mutedFrames) / 2);
    }
}

// Seeks, for AAC and MP3 at 48 kHz: an exact seek into the middle of a coded
// frame plays what a continuous decode plays there; exact and inexact seeks to
// a coded frame's start land there and only the inexact one mutes; before
// frame 0 gives silence, then the stream; past the end fails; a seek into a
// segment not downloaded yet plays it once it is.
TEST_F(HlsReaderVod, Seeks) {
    struct Case {
        const char* fixture;
        int32_t codedFrame;
        int32_t mutedAfterInexact;
    };
    const Case cases[] = {{"hls_aac48", 1024, 2 * 1024 + 64}, {"hls_mp3_48", 1152, 1152 + 576}};
    if (!serve({"hls_aac48", "hls_mp3_48"})) GTEST_SKIP();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string url = site.url(std::string("/") + c.fixture + "/index.m3u8");
        FileDecoder continuous;
        ASSERT_EQ(continuous.openStream(url.c_str(), -1, nullptr), 0);
        const DecodeRun whole = decodeAll(continuous);
        ASSERT_EQ(whole.last, 0);
        const int32_t total = int32_t(whole.samples.size() / 2);

        auto rmsDifferenceDb = [&](const std::vector<int16_t>& got, int32_t at, int32_t frames) {
            double diff = 0, ref = 0;
            for (int32_t i = 0; i < 2 * frames; ++i) {
                const double r = whole.samples[2 * size_t(at) + i];
                diff += (got[i] - r) * (got[i] - r);
                ref += r * r;
            }
            return diff > 0 ? 10 * std::log10(diff / ref) : -200.0;
        };

        // Mid-frame, exact, in the second segment; and the same into a segment
        // not yet downloaded (prefetch 2 s keeps the later segments away).
        for (int32_t prefetch : {86400, 2}) {
            FileDecoder decoder;
            decoder.hlsPrefetchSeconds = prefetch;
            ASSERT_EQ(decoder.openStream(url.c_str(), -1, nullptr), 0);
            const int32_t target = 6 * 48000 + 517;
            ASSERT_TRUE(decoder.seekExact(target));
            EXPECT_EQ(decoder.positionFrames(), target);
            const DecodeRun after = decodeAll(decoder, 48000);
            ASSERT_GE(after.samples.size(), size_t(2 * 48000));
            EXPECT_LT(rmsDifferenceDb(after.samples, target, 48000), -40.0) << "prefetch " << prefetch;
        }

        // At a coded frame's start (from the first segment's spf48).
        const int32_t frameStart = 30 * c.codedFrame;
        for (bool exact : {true, false}) {
            FileDecoder decoder;
            ASSERT_EQ(decoder.openStream(url.c_str(), -1, nullptr), 0);
            decodeAll(decoder, 4000);  // the first segment is in
            ASSERT_TRUE(exact ? decoder.seekExact(frameStart) : decoder.seek(frameStart));
            EXPECT_EQ(decoder.positionFrames(), frameStart);
            const DecodeRun after = decodeAll(decoder, 48000);
            ASSERT_GE(after.samples.size(), size_t(2 * 48000));
            int leadingZeros = 0;
            while (leadingZeros < 2 * 48000 && after.samples[leadingZeros] == 0) ++leadingZeros;
            if (exact) {
                EXPECT_LT(leadingZeros, 8);
                EXPECT_LT(rmsDifferenceDb(after.samples, frameStart, 48000), -40.0);
            } else {
                EXPECT_GE(leadingZeros / 2, c.mutedAfterInexact);
            }
        }

        // Before frame 0 (a player's lead-in): silence, then the stream as
        // from the open.
        {
            FileDecoder lead;
            ASSERT_EQ(lead.openStream(url.c_str(), -1, nullptr), 0);
            decodeAll(lead, 4000);
            ASSERT_TRUE(lead.seekExact(-1000));
            EXPECT_EQ(lead.positionFrames(), -1000);
            const DecodeRun after = decodeAll(lead, 1000 + 48000);
            ASSERT_GE(after.samples.size(), size_t(2 * (1000 + 48000)));
            EXPECT_TRUE(
                std::all_of(after.samples.begin(), after.samples.begin() + 2000, [](int16_t v) { return v == 0; }));
            EXPECT_TRUE(std::equal(after.samples.begin() + 2000, after.samples.begin() + 2 * (1000 + 48000),
                                   whole.samples.begin()));
        }

        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(url.c_str(), -1, nullptr), 0);
        EXPECT_FALSE(decoder.seekExact(total + 48000));
        EXPECT_FALSE(decoder.seek(INT32_MAX - 1));
    }
}

// The last 2 ms of a 44.1 kHz segment (its floored frame count at 48 kHz does
// not reach its end) land on the next segment's first frame; in the last
// segment, before the duration, within its last coded frame, and the stream
// ends after what that frame has left. Past the duration a seek fails.
TEST_F(HlsReaderVod, SegmentTailAt441) {
    if (!serve({"hls_aac44"})) GTEST_SKIP();
    FileDecoder decoder;
    ASSERT_EQ(decoder.openStream(site.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 0);
    HlsReaderState& s = Access::state(decoder);
    std::vector<Access::Record> records;
    EXPECT_TRUE(eventually([&] {
        records = Access::records(s);
        return records.size() == 4 && records[0].downloaded && records[3].downloaded;
    }));
    ASSERT_TRUE(records.size() == 4 && records[0].downloaded && records[3].downloaded);
    EXPECT_EQ(records[0].spf48, 1114);
    const int32_t base1 = int32_t(std::lround(records[1].start * 48000.0));
    const int32_t tail = int32_t(records[0].frameCount) * 1114 + 5;  // past the floored frames
    ASSERT_LT(tail, base1);
    ASSERT_TRUE(decoder.seekExact(tail));
    EXPECT_EQ(decoder.positionFrames(), base1);
    // Decoded to the end, the duration reaches past the last segment's
    // floored frames.
    ASSERT_EQ(decodeAll(decoder).last, 0);
    const int32_t lastBase = int32_t(std::lround(records[3].start * 48000.0));
    const int32_t lastTail = lastBase + records[3].frameCount * records[3].spf48 + 5;
    ASSERT_LT(lastTail, decoder.durationFrames());
    ASSERT_TRUE(decoder.seekExact(lastTail));
    EXPECT_EQ(decoder.positionFrames(), lastTail);
    const DecodeRun rest = decodeAll(decoder);
    EXPECT_EQ(rest.last, 0);
    EXPECT_LT(rest.samples.size() / 2, 1115u);
    EXPECT_EQ(decoder.durationFrames(), decoder.positionFrames());
    EXPECT_FALSE(decoder.seekExact(decoder.durationFrames() + 1));
}

// Tone streams made by ffmpeg in the test's folder, in one run: per stream,
// `seconds` of 440 Hz at -9 dBFS and `rate` Hz in 2 s segments (AAC, or MP3),
// on demand. NAME/index.m3u8 is ffmpeg's playlist, NAME/listed.m3u8 the same
// with every duration times `listedScale`.
struct ToneStream {
    const char* name;
    double seconds;
    bool mp3;
    int rate;
    double listedScale;
    fs::path playlist{};       // listed.m3u8
    double listedSeconds = 0;  // its total
};

bool makeToneStreams(std::vector<ToneStream>& streams) {
    std::string inputs, outputs;
    for (size_t i = 0; i < streams.size(); ++i) {
        const ToneStream& t = streams[i];
        fs::create_directories(testDir() / t.name);
        inputs += " -f lavfi -i sine=f=440:d=" + std::to_string(t.seconds) + ":r=" + std::to_string(t.rate);
        outputs += " -map " + std::to_string(i) + " -af volume=0.35 -ac 2 " +
                   (t.mp3 ? "-c:a libmp3lame -b:a 128k" : "-c:a aac") + " -f hls -hls_time 2 -hls_playlist_type vod '" +
                   (testDir() / t.name / "index.m3u8").string() + "'";
    }
    std::string log;
    const int status = runCommand("ffmpeg -nostdin -v error" + inputs + outputs, &log, true);
    EXPECT_EQ(status, 0) << log;
    for (ToneStream& t : streams) {
        std::ifstream in(testDir() / t.name / "index.m3u8");
        std::ofstream out(testDir() / t.name / "listed.m3u8");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("#EXTINF:", 0) == 0) {
                char text[64];
                std::snprintf(text, sizeof text, "#EXTINF:%.6f,", std::stod(line.substr(8)) * t.listedScale);
                line = text;
                t.listedSeconds += std::stod(line.substr(8));
            }
            out << line << "\n";
        }
        t.playlist = testDir() / t.name / "listed.m3u8";
    }
    return status == 0;
}

// Reads as the player does: never beyond the duration the decoder reports,
// and no further once the position reaches it (or decode gives 0). `held`
// turns false when the position passes the duration.
DecodeRun readToTheDuration(FileDecoder& decoder, bool& held) {
    DecodeRun run;
    held = true;
    std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
    const auto giveUp = std::chrono::steady_clock::now() + qt::test::kHangGuard;
    while (std::chrono::steady_clock::now() < giveUp) {
        const int32_t position = decoder.positionFrames(), duration = decoder.durationFrames();
        if (position > duration) held = false;
        if (position >= duration) break;
        const int32_t n = decoder.decode(buffer.data(), std::min(4096, duration - position));
        run.last = n;
        if (n > 0) {
            run.samples.insert(run.samples.end(), buffer.begin(), buffer.begin() + 2 * n);
        } else if (n == -1) {
            sleepMs(2);
        } else {
            break;
        }
    }
    return run;
}

// The end of an on-demand stream is where its last segment's audio ends: the
// duration is the listed total to the nearest frame at open, never below the
// position, and grows while decoding wherever the audio runs past what the
// playlist lists (the encoders' padding in the last segment, or durations
// listed short), so a reader that stops at the duration gets every frame a
// whole decode gives; at the end it is the frames delivered, and the buffered
// range is whole. Where the listing is true, a seek into the last segment's
// tail past the listed end plays that tail, from the frame a decode from the
// start reaches it at.
TEST_F(HlsReaderVod, ReadingToTheDurationReachesTheEnd) {
    std::vector<ToneStream> streams = {
#if !defined(QT_SANITIZED_BUILD)
        {"aac_0.5", 0.5, false, 48000, 1.0},
        {"mp3_0.923", 0.923, true, 48000, 1.0},
        {"mp3_listed_long", 3.1, true, 48000, 1.5},
#endif
        {"aac_7.339", 7.339, false, 48000, 1.0},
        {"aac44_listed_half", 5.0, false, 44100, 0.5},
    };
    ASSERT_TRUE(makeToneStreams(streams));
    for (const ToneStream& c : streams) {
        SCOPED_TRACE(c.name);
        const std::string url = "file://" + c.playlist.string();
        const int32_t listedFrames = int32_t(std::lround(c.listedSeconds * 48000.0));

        FileDecoder whole;
        ASSERT_EQ(whole.openStream(url.c_str(), -1, nullptr), 0);
        EXPECT_EQ(whole.durationFrames(), listedFrames);
        EXPECT_NEAR(whole.durationSeconds(), c.listedSeconds, 1e-9);
        const DecodeRun reference = decodeAll(whole);
        ASSERT_EQ(reference.last, 0);
        const int32_t total = int32_t(reference.samples.size() / 2);

        // The segments arrive as the position nears them.
        FileDecoder decoder;
        decoder.hlsPrefetchSeconds = 2;
        ASSERT_EQ(decoder.openStream(url.c_str(), -1, nullptr), 0);
        bool held = false;
        const DecodeRun run = readToTheDuration(decoder, held);
        EXPECT_TRUE(held) << "the position passed the duration";
        EXPECT_EQ(run.samples.size() / 2, size_t(total)) << "listed " << listedFrames;
        EXPECT_TRUE(run.samples == reference.samples);
        EXPECT_EQ(decoder.durationFrames(), total);
        EXPECT_EQ(decoder.positionFrames(), total);
        EXPECT_DOUBLE_EQ(decoder.durationSeconds(), total / 48000.0);
        EXPECT_EQ(decoder.bufferedEndFraction(), 1.0f);

        if (c.listedScale != 1.0 || total - listedFrames < 512) continue;
        const int32_t target = listedFrames + (total - listedFrames) / 2;
        ASSERT_TRUE(decoder.seekExact(target)) << "listed " << listedFrames << ", total " << total;
        EXPECT_EQ(decoder.positionFrames(), target);
        const DecodeRun tail = decodeAll(decoder);
        EXPECT_EQ(tail.last, 0);
        ASSERT_EQ(tail.samples.size() / 2, size_t(total - target));
        // The encoder's padding: within a step of the whole decode's.
        int difference = 0;
        for (size_t i = 0; i < tail.samples.size(); ++i)
            difference = std::max(difference, std::abs(tail.samples[i] - reference.samples[2 * size_t(target) + i]));
        EXPECT_LE(difference, 1);
        EXPECT_EQ(decoder.durationFrames(), total);
    }
}

// Through the player (2 s of read-ahead, 512-frame blocks, each rendered once
// the reader threads are idle): an on-demand stream plays to the end of the
// last segment's audio, every frame a whole decode gives from the block of
// its first sound on, and the duration becomes its length; a jump to 5 ms
// before that end plays those 5 ms and ends there again; a jump past the end
// plays the whole stream again from the lead-in before frame 0 (silence);
// with repeatAtEnd the end goes on from the start.
TEST_F(HlsReaderVod, ThePlayerPlaysToTheEnd) {
    std::vector<ToneStream> streams = {{"aac_7.339", 7.339, false, 48000, 1.0}};
    ASSERT_TRUE(makeToneStreams(streams));
    const std::string url = "file://" + streams[0].playlist.string();
    FileDecoder whole;
    ASSERT_EQ(whole.openStream(url.c_str(), -1, nullptr), 0);
    const DecodeRun reference = decodeAll(whole);
    ASSERT_EQ(reference.last, 0);
    const int32_t total = int32_t(reference.samples.size() / 2);
    int32_t firstSound = 0;
    while (reference.samples[2 * size_t(firstSound)] == 0 && reference.samples[2 * size_t(firstSound) + 1] == 0)
        ++firstSound;

    constexpr uint32_t kBlock = 512;
    AdvancedAudioPlayer player(48000, 0, 2, 0, 0.501f, 2.0f, false);
    player.open(("hls://" + url).c_str());
    std::vector<float> block(2 * kBlock);
    // Frames rendered from the first sounding block until the end (or `limit`
    // frames, or 30 s of blocks: a player that never ends fails soon).
    auto play = [&](int64_t limit) {
        int64_t heard = -1;
        int blocks = 0;
        EXPECT_TRUE(qt::test::waitUntil([&] {
            if (player.isReading()) return false;
            player.renderStereo(block.data(), false, kBlock, 1.0f);
            if (++blocks > 30 * 48000 / int(kBlock)) return true;
            bool sound = false;
            for (float v : block) sound = sound || v != 0.0f;
            if (heard < 0 && sound) heard = 0;
            if (heard >= 0) heard += kBlock;
            const playerState state = player.state();
            return state == playerState::ended || state == playerState::failed || heard >= limit;
        }));
        return heard;
    };
    ASSERT_TRUE(qt::test::waitUntil([&] {
        if (!player.isReading()) player.renderStereo(block.data(), false, kBlock, 1.0f);
        return player.state() != playerState::loading;
    }));
    player.play();
    const int64_t heard = play(INT64_MAX);
    ASSERT_EQ(player.state(), playerState::ended);
    EXPECT_EQ(player.failureCode(), 0);
    const int64_t expected = total - firstSound / kBlock * kBlock;
    EXPECT_GE(heard, expected);
    EXPECT_LT(heard, expected + kBlock);
    EXPECT_DOUBLE_EQ(player.durationMs(), total / 48.0);

    // The last 5 ms are the encoder's silent padding: counted in blocks.
    player.jumpToMs(player.durationMs() - 5.0);
    player.play();
    int blocks = 0;
    EXPECT_TRUE(qt::test::waitUntil([&] {
        if (player.isReading()) return false;
        player.renderStereo(block.data(), false, kBlock, 1.0f);
        ++blocks;
        return player.state() != playerState::playing || blocks > 1000;
    }));
    EXPECT_EQ(player.state(), playerState::ended);
    EXPECT_LE(blocks, 4);
    EXPECT_DOUBLE_EQ(player.positionMs(), player.durationMs());
    EXPECT_DOUBLE_EQ(player.durationMs(), total / 48.0);

    // Past the end: from the lead-in second before frame 0, the whole stream.
    player.jumpToMs(player.durationMs() + 500.0);
    player.play();
    const int64_t again = play(INT64_MAX);
    EXPECT_EQ(player.state(), playerState::ended);
    EXPECT_GE(again, total - firstSound);
    EXPECT_LT(again, total - firstSound + 2 * kBlock);

    player.repeatAtEnd = true;
    player.jumpToMs(player.durationMs() - 100.0);
    player.play();
    play(48000);
    EXPECT_EQ(player.state(), playerState::playing);
    EXPECT_LT(player.positionMs(), 1000.0);
}

// With 2 s of prefetch, only segments starting at or before 2 s are fetched at
// position 0; more follow as the position grows. (Checked once the downloader
// waits with nothing due: it fetches nothing more until decode wakes it.)
TEST_F(HlsReaderVod, PrefetchFollowsThePosition) {
    if (!serve({"hls_aac44"})) GTEST_SKIP();
    FileDecoder decoder;
    decoder.hlsPrefetchSeconds = 2;
    ASSERT_EQ(decoder.openStream(site.url("/hls_aac44/index.m3u8").c_str(), -1, nullptr), 0);
    HlsReaderState& s = Access::state(decoder);
    auto fetched = [&]() {
        std::vector<bool> out;
        for (const auto& r : Access::records(s)) out.push_back(r.downloaded);
        return out;
    };
    EXPECT_TRUE(eventually([&] { return Access::records(s)[0].downloaded && s.downloaderIdle.load(); }));
    EXPECT_EQ(fetched(), (std::vector<bool>{true, false, false, false}));
    decodeAll(decoder, 3 * 48000);  // position 3 s: the limit is 5 s
    EXPECT_TRUE(eventually([&] { return Access::records(s)[1].downloaded && s.downloaderIdle.load(); }));
    EXPECT_EQ(fetched(), (std::vector<bool>{true, true, false, false}));
    decodeAll(decoder);
    EXPECT_EQ(fetched(), (std::vector<bool>{true, true, true, true}));
    const std::vector<std::string> paths = site.requests(5);
    ASSERT_GE(paths.size(), 5u);
    EXPECT_EQ(paths[0], "/hls_aac44/index.m3u8");
    EXPECT_EQ(paths[1], "/hls_aac44/a_000.ts");
    EXPECT_EQ(paths[2], "/hls_aac44/a_001.ts");
}

// A playlist of the hls_aac44 segments, named by absolute file:// URIs.
std::string localMediaPlaylist(const fs::path& fixture, bool live) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    if (!live) text += "#EXT-X-PLAYLIST-TYPE:VOD\n";
    const double durations[] = {4.017056, 3.993833, 3.993833, 1.0186};
    for (int i = 0; i < 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "a_%03d.ts", i);
        text += "#EXTINF:" + std::to_string(durations[i]) + ",\nfile://" + (fixture / name).string() + "\n";
    }
    return live ? text : text + "#EXT-X-ENDLIST\n";
}

std::string masterOf(const std::vector<std::pair<int, std::string>>& variants) {
    std::string text = "#EXTM3U\n";
    for (const auto& [bandwidth, uri] : variants)
        text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) + ",CODECS=\"mp4a.40.2\"\n" + uri + "\n";
    return text;
}

// Variants that disagree on live versus on demand give 2001, none that loads
// 2002; a chosen variant that does not load gives way to the best-scored one
// that does. Local playlists (file://) may name local files.
TEST_F(HlsReaderVod, VariantPlaylists) {
    const fs::path fixture = hlsFixture("hls_aac44");
    if (fixture.empty()) return;
    const fs::path dir = testDir();
    std::ofstream(dir / "vod.m3u8") << localMediaPlaylist(fixture, false);
    std::ofstream(dir / "live.m3u8") << localMediaPlaylist(fixture, true);
    std::ofstream(dir / "mixed.m3u8") << masterOf({{200000, "vod.m3u8"}, {100000, "live.m3u8"}});
    std::ofstream(dir / "none.m3u8") << masterOf({{200000, "gone1.m3u8"}, {100000, "gone2.m3u8"}});
    std::ofstream(dir / "fallback.m3u8") << masterOf({{300000, "gone.m3u8"}, {100000, "vod.m3u8"}, {50000, "x.m3u8"}});
    std::ofstream(dir / "page.m3u8") << "<html><body>moved</body></html>\n";
    struct Case {
        const char* playlist;
        int32_t status;
    };
    for (const Case& c : {Case{"mixed.m3u8", 2001}, Case{"none.m3u8", 2002}, Case{"page.m3u8", 2001},
                          Case{"fallback.m3u8", 0}, Case{"missing.m3u8", 2}}) {
        SCOPED_TRACE(c.playlist);
        FileDecoder decoder;
        EXPECT_EQ(decoder.openStream(("file://" + (dir / c.playlist).string()).c_str(), -1, nullptr), c.status);
        if (c.status != 0) {
            EXPECT_EQ(decoder.decode(std::vector<int16_t>(kDecodeRoom * 2).data(), 100), -3);
            continue;
        }
        EXPECT_EQ(Access::currentVariant(Access::state(decoder)), 1);
        const DecodeRun run = decodeAll(decoder);
        EXPECT_EQ(run.last, 0);
        EXPECT_GT(run.samples.size(), size_t(2 * 12 * 48000));
    }
    // The local segment files are the caller's: every one survives.
    for (const char* name : {"a_000.ts", "a_001.ts", "a_002.ts", "a_003.ts"}) EXPECT_TRUE(fs::exists(fixture / name));
}

// The automatic switch goes down only, and only once bandwidth was measured:
// from 140,800 bit/s, a measured 100,000 chooses the 70,400 variant; 200,000
// and no measurement keep the current one.
TEST_F(HlsReaderVod, AutomaticSwitchGoesDownOnly) {
    if (!serve({"hls_master"})) GTEST_SKIP();
    struct Case {
        uint32_t measured;
        int32_t bandwidthAfter;
    };
    for (const Case& c : {Case{100000, 70400}, Case{200000, 140800}, Case{0, 140800}}) {
        SCOPED_TRACE(c.measured);
        FileDecoder decoder;
        ASSERT_EQ(decoder.openStream(site.url("/hls_master/master.m3u8").c_str(), -1, nullptr), 0);
        HlsReaderState& s = Access::state(decoder);
        const HlsVariant* variants = Access::reader(decoder)->variants();
        ASSERT_EQ(variants[Access::currentVariant(s)].bandwidth, 140800);
        // Once every segment is in, nothing measures any more.
        EXPECT_TRUE(eventually([&] {
            bool all = true;
            for (const auto& r : Access::records(s)) all = all && r.downloaded;
            return all;
        }));
        Access::setMeasuredBandwidth(s, c.measured);
        EXPECT_EQ(decoder.downloadRate(), int32_t(c.measured));
        decodeAll(decoder, 1);
        EXPECT_EQ(variants[Access::currentVariant(s)].bandwidth, c.bandwidthAfter);
    }
}

// Switches AAC 128k -> AAC 64k -> MP3 -> AAC 22.05 kHz, one per segment: each
// part plays what ffmpeg plays of its own variant, the codec changes start
// muted, and no variant is asked for a segment before the one switched to.
TEST_F(HlsReaderVod, SwitchesAtSegmentBoundaries) {
    if (!serve({"hls_switch"})) GTEST_SKIP();
    FileDecoder decoder;
    decoder.hlsPrefetchSeconds = 2;
    decoder.hlsAutoSwitch = 0;
    ASSERT_EQ(decoder.openStream(site.url("/hls_switch/master.m3u8").c_str(), -1, nullptr), 0);
    HlsReader& reader = *Access::reader(decoder);
    ASSERT_EQ(reader.variantCount(), 4);
    // Master order after sorting: 140800 (v0), 105600 (v2, MP3), 70400 (v1), 52800 (v3).
    const char* playlists[] = {"v0", "v1", "v2", "v3"};
    std::vector<int32_t> byName(4, -1);
    for (int i = 0; i < 4; ++i)
        for (int v = 0; v < 4; ++v)
            if (std::string(reader.variants()[i].uri).find(std::string("/") + playlists[v] + ".m3u8") !=
                std::string::npos)
                byName[v] = i;
    ASSERT_EQ(Access::currentVariant(Access::state(decoder)), byName[0]);

    std::vector<int16_t> all;
    std::vector<int32_t> boundaries = {0};  // output frame where each segment began
    std::vector<int16_t> buffer(size_t(kDecodeRoom) * 2);
    int32_t segment = 0;
    const auto giveUp = std::chrono::steady_clock::now() + qt::test::kHangGuard;
    while (std::chrono::steady_clock::now() < giveUp) {
        const int32_t n = decoder.decode(buffer.data(), 4096);
        if (n == 0) break;
        if (n < 0) {
            ASSERT_EQ(n, -1);
            sleepMs(2);
            continue;
        }
        all.insert(all.end(), buffer.begin(), buffer.begin() + 2 * n);
        HlsReaderState& s = Access::state(decoder);
        int32_t index;
        {
            ScopedCriticalSection lock(s.playlistLock);
            index = s.segmentIndex;
        }
        if (index != segment && index < 4) {
            segment = index;
            boundaries.push_back(int32_t(all.size() / 2));
        }
        // One second into each segment, switch to the next variant.
        if (segment < 3 && int32_t(all.size() / 2) > boundaries.back() + 48000 &&
            Access::currentVariant(s) != byName[segment + 1])
            reader.switchVariant(byName[segment + 1]);
    }
    ASSERT_EQ(boundaries.size(), 4u);
    boundaries.push_back(int32_t(all.size() / 2));
    const std::vector<std::string> requests = site.requests(9);  // ours, before ffmpeg's

    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(playlists[k]);
        const std::vector<int16_t> reference =
            ffmpegDecode(site.url(std::string("/hls_switch/") + playlists[k] + ".m3u8"), testDir() / "ref.raw");
        const int32_t from = boundaries[size_t(k)], to = boundaries[size_t(k) + 1];
        std::vector<int16_t> part(all.begin() + 2 * from, all.begin() + 2 * to);
        const int32_t refFrom = std::max(0, from - 8192);
        std::vector<int16_t> referencePart(reference.begin() + 2 * refFrom,
                                           reference.begin() + std::min<size_t>(reference.size(), 2 * (to + 8192)));
        // The reference part starts up to 8192 frames earlier: the check's lag covers it.
        std::printf("%s: %s\n", playlists[k],
                    expectMatchesReference(part, referencePart, 4 * 2229, "--max-lag 16384").c_str());
    }
    // The codec changes mute what the new decoder gives without its input:
    // MP3 taken up in the middle of a stream, the frames whose bit reservoir
    // lies in the segment before (at least the first); AAC at 22.05 kHz, its
    // first frame (the library's silent one, less the 32 frames at 44.1 kHz
    // that the rate doubling starts with). The AAC frame after it sounds.
    for (int32_t i = 0; i < 1152; ++i) ASSERT_EQ(all[2 * size_t(boundaries[2] + i)], 0) << i;
    const int32_t firstAac = 2229 - 2229 * 32 / 2048;
    for (int32_t i = 0; i < firstAac; ++i) ASSERT_EQ(all[2 * size_t(boundaries[3] + i)], 0) << i;
    int sounding = 0;
    for (int32_t i = firstAac + 8; i < firstAac + 2229; ++i) sounding += all[2 * size_t(boundaries[3] + i)] != 0;
    EXPECT_GT(sounding, 2000);
    // No earlier segment of a variant switched to.
    EXPECT_EQ(requests.size(), 9u) << "the master, four playlists and one segment of each variant";
    for (const std::string& path : requests) {
        for (int v = 1; v < 4; ++v)
            for (int earlier = 0; earlier < v; ++earlier) {
                char name[32];
                std::snprintf(name, sizeof name, "/v%d_%03d.ts", v, earlier);
                EXPECT_EQ(path.find(name), std::string::npos) << path;
            }
    }
}

}  // namespace
